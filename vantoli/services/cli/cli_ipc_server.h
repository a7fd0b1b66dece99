#pragma once

// The server half of the instance channel; used by the launch service only.

#include <QString>
#include <memory>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {

class EventBus;

// Listens on a local socket that only its owner may use, on a thread of its own ("cli-ipc"),
// reading up to IPC_MAX_CONNECTIONS connections side by side: a peer of another user is dropped,
// a connection whose frame has not arrived IPC_CONNECTION_DEADLINE_SEC after its own accept is
// dropped, a stop ends every connection in hand at once (answered that the instance is
// quitting), and each usable request becomes one CLI_CMD_APPLY on the bus, answered
// IPC_REPLY_TAKEN once it is queued there. Once the intake is closed every request is answered
// IPC_REPLY_QUITTING and nothing more is posted. A connection is closed once its frame is read
// and answered.
class CliIpcServer {
public:
    using State = CliLaunchService::IpcState;

    // Cancelling `parent` ends the loop as stop() does, without the wait.
    CliIpcServer(std::shared_ptr<EventBus> bus, LoggerPtr logger, QString path, CancelToken parent = CancelToken());
    // Stops the thread (see stop()).
    ~CliIpcServer();
    CliIpcServer(const CliIpcServer&) = delete;
    CliIpcServer& operator=(const CliIpcServer&) = delete;

    void start();
    // Ends the loop and every connection in hand at once, closes the listening socket and
    // removes its file; true when the thread ended in time (it is left to end alone otherwise).
    bool stop();
    // From now on no request is posted; each is answered that the instance is quitting. Waits up
    // to `seconds` for a post under way to end; true when none is left, so that every request
    // this server has taken is on the bus before anything the caller posts next.
    bool close_intake(double seconds);

    QString address() const;
    State state() const;
    bool wait_settled(double seconds) const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    WorkerThread _thread;
};

// Handles one accepted connection alone, as the server handles each of its own with its intake
// open: the peer check, one frame within the deadline of `limits`, the bus post and the answer.
// Closes `fd`.
void _serve_ipc_connection(int fd, EventBus& bus, const LoggerPtr& logger, IpcReceive limits = IpcReceive());

}  // namespace vantoli
