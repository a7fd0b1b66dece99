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
// dropped, a stop ends every connection in hand at once, and each usable request becomes one
// CLI_CMD_APPLY on the bus. Nothing is ever written back; a connection is closed once its frame
// is read.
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

    QString address() const;
    State state() const;
    bool wait_settled(double seconds) const;

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
    WorkerThread _thread;
};

// Handles one accepted connection alone, as the server handles each of its own: the peer check,
// one frame within the deadline of `limits`, the bus post. Closes `fd`.
void _serve_ipc_connection(int fd, EventBus& bus, const LoggerPtr& logger, IpcReceive limits = IpcReceive());

}  // namespace vantoli
