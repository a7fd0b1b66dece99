#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"
#include "vantoli/domain/folder_walk.h"

// Launch requests between instances: a later start of the program that finds the single-
// instance lock taken hands its files to the running instance over a local socket in the
// per-user dot folder, one request per connection.
// A frame is a 4-byte big-endian body length, then a UTF-8 JSON object {"mode", "paths"}. Once
// the frame is read the server answers with one byte, IPC_REPLY_TAKEN or IPC_REPLY_QUITTING, and
// closes; a frame it cannot use gets no answer.
namespace vantoli {

class EventBus;

inline constexpr std::size_t IPC_MAX_BODY = 5000000;
// The sender of the CLI_CMD_APPLY that carries the running program's own command line; a later
// start's request, forwarded by the instance server, comes with sender 0.
inline constexpr int CLI_OWN_COMMAND_LINE_SENDER = T_APP_CONTEXT;
// How long a sender keeps trying: the running instance may still be building its services, and
// its server listens only once they all exist.
inline constexpr double IPC_SEND_GIVE_UP_SEC = 10.0;
// The whole frame of one connection must arrive within this time from its accept; a sender that
// drips its bytes cannot hold the server longer.
inline constexpr double IPC_CONNECTION_DEADLINE_SEC = 2.0;
// Connections the server reads side by side; one more waits in the listening queue until a
// connection in hand ends (at its deadline at the latest).
inline constexpr std::size_t IPC_MAX_CONNECTIONS = 32;
// How long a sender waits, once its frame is written, for the server to close the connection,
// which it does once it has read the frame. Connections are read side by side, so this covers
// a wait in the queue while the server holds as many as it takes, as well as our own deadline.
inline constexpr double IPC_SEND_CONFIRM_SEC = 2 * IPC_CONNECTION_DEADLINE_SEC + 1.0;
// The server's answer to a frame it has read. Taken: the request is on its way to the launch
// workflow, and a quit that begins now adds its files before it saves. Quitting: the instance is
// ending and took nothing; the sender may try again, and once the quit has let the instance lock
// go it becomes the running instance itself.
inline constexpr char IPC_REPLY_TAKEN = '+';
inline constexpr char IPC_REPLY_QUITTING = '-';
// How long a sender waits for an instance that answers it is quitting, from its first such
// answer: a quit saves everything and stops every service, which a loaded machine may make slow.
inline constexpr double IPC_QUIT_WAIT_SEC = 60.0;

// How a hand-over to the running instance ended.
enum class IpcHandOver {
    // The running instance took the request.
    Taken,
    // Nothing to send: no mode, or no path once normalised.
    Nothing,
    // The caller's check between two attempts said to stop: it took the instance lock, so the
    // instance it was trying to reach has ended.
    Stopped,
    // No server took a connection and its frame within the time given.
    Unreached,
    // The frame was written but the server did not answer that it took it: it may take it
    // later, so it is not sent again.
    Unanswered,
    // The instance answered that it was quitting until the wait for its end ran out.
    StillQuitting,
    // The request is larger than a server takes (IPC_MAX_BODY); nothing was sent.
    TooLarge,
};

// Forwards one launch request to the running instance. Paths are made absolute here, in the
// sender's own environment; folders go as folders, for the running instance to expand off its bus
// thread. Attempts go on, IPC_SEND_GIVE_UP_SEC long (`give_up_after_sec`), while no server takes
// the connection, and while the server answers that it is quitting (IPC_QUIT_WAIT_SEC from its
// first such answer, `quit_wait_sec`); before each attempt after the first `stop_before_attempt`,
// when given, is asked whether to stop (Stopped). A frame written but not answered is not sent
// again.
IpcHandOver hand_over_ipc(const QString& mode, const QStringList& paths,
                          const std::function<bool()>& stop_before_attempt = {},
                          double give_up_after_sec = IPC_SEND_GIVE_UP_SEC, double quit_wait_sec = IPC_QUIT_WAIT_SEC);
// The same without a check between attempts; true when the running instance took the request.
bool try_send_ipc(const QString& mode, const QStringList& paths,
                  double give_up_after_sec = IPC_SEND_GIVE_UP_SEC);

// The local socket path in the per-user dot folder (created when missing).
QString _user_ipc_path();
// The TCP port derived from the home folder text, 20000 to 39999, for platforms without local
// sockets.
int _user_ipc_tcp_port();
int _ipc_tcp_port_for_home(const QString& home);

// The JSON body as the sender writes it: pure ASCII, ", " and ": " separators.
QByteArray _ipc_request_body(const QString& mode, const QStringList& paths);
// Length header and body.
QByteArray _ipc_frame(const QByteArray& body);

// The limits of one connection's receives: a deadline for all of them together, and a token
// checked between them. The reader notes why it stopped early.
struct IpcReceive {
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(IPC_CONNECTION_DEADLINE_SEC));
    CancelToken cancel;
    bool timed_out = false;
    bool cancelled = false;
};

// One frame read from a connection's bytes as they come, in pieces of any size: the 4-byte
// length, then the body. A length of 0 or above IPC_MAX_BODY makes the frame unusable before any
// of its body is taken; a body the peer cuts short by closing is kept as it came.
class IpcFrameReader {
public:
    enum class Status { reading, done, unusable };

    Status status() const { return _status; }
    // How many more bytes the frame takes (0 once it is no longer reading).
    std::size_t wanted() const;
    // Takes the next bytes, at most `wanted()` of them.
    Status take(const char* bytes, std::size_t n);
    // The peer closed (or the connection failed): what arrived is all there is.
    Status end();
    // The body, once done.
    QByteArray take_body() { return std::move(_body); }

private:
    Status _status = Status::reading;
    unsigned char _head[4] = {};
    std::size_t _head_bytes = 0;
    std::size_t _length = 0;
    QByteArray _body;
};

// Receiving side of the frame, on a connected socket: bytes up to n (fewer when the peer closed
// first, a receive failed, the deadline passed or the token was cancelled), and the body of one
// frame (empty when the header is short or the length is 0 or above IPC_MAX_BODY).
// The forms without limits give the connection its usual deadline from now.
QByteArray _recv_exact(int fd, std::size_t n, IpcReceive& limits);
QByteArray _recv_framed(int fd, IpcReceive& limits);
QByteArray _recv_exact(int fd, std::size_t n);
QByteArray _recv_framed(int fd);

// One request as the server takes it from a frame body: the body decoded as UTF-8 (invalid
// sequences replaced), parsed as a JSON object; a missing or false "mode" gives the empty text, a
// non-text one its JSON text; "paths" must be an array of texts (or missing or false: none).
// Nothing when the body is no such object.
struct IpcLaunchRequest {
    QString mode;
    QStringList paths;
};
std::optional<IpcLaunchRequest> _parse_ipc_body(const QByteArray& body);

// Launch request paths.
bool _is_url_like(const QString& s);
QStringList _normalize_paths(const QStringList& paths);
// Resolves each path and replaces a folder by its media files, walked as the desktop window
// walks one (`walk_media_folder`: natural order, links to files taken, links to folders not
// entered). A path that is not there, a folder that cannot be listed and whatever a walk finds
// but cannot open are left out and go to `left_out` when given, never added as a track that can
// never play. Slow for a large tree, so never on the bus thread. A cancelled token ends the walk
// at once, with what was found so far.
QStringList _expand_folders_to_media(const QStringList& paths, const CancelToken& cancel = CancelToken(),
                                     WalkLeftOut* left_out = nullptr);
// The items of `existing`, then those of `incoming`, trimmed, without empty texts and repeats.
QStringList _merge_paths(const QStringList& existing, const QStringList& incoming);

// The bus service of the launch target: takes launch requests (the first instance's own command
// line, and those the IPC server receives from later starts), merges close requests of one mode,
// waits for the playlists state, finds or creates the target playlist, adds the files and plays
// the first added track as soon as the playlists report it added.
//
// A request's paths are made absolute and its folders walked on the service's own worker
// ("cli-expand"), one request after the other, never on the bus thread. What a request names or
// its folders hold that cannot be opened is logged once and announced to the user interfaces
// (CLIE_LEFT_OUT); an interface that starts later asks for the announcements so far. Only the three launch
// modes are taken; any other is refused. Requests then move through stages on the bus thread
// and on the service's timer thread. A later start's request waits out a 0.2 s debounce, so
// that the files of starts that follow closely join it; the program's own command line
// (sender CLI_OWN_COMMAND_LINE_SENDER) is whole and skips it. Each stage after the debounce
// has a time limit, after which the request is dropped with a warning and the next one starts,
// so a lost reply never holds later requests. Replies are taken by their correlation id only:
// a playlist that someone else created is never adopted. The destructor detaches from the bus
// and stops the expansion, the server and the timer.
class CliLaunchService {
public:
    // Turns a request's paths into what is added: `_normalize_paths`, then
    // `_expand_folders_to_media`, unless a test gives its own; what could not be opened goes to
    // `left_out`.
    using PathPreparer =
        std::function<QStringList(const QStringList& paths, const CancelToken& cancel, WalkLeftOut& left_out)>;

    struct Options {
        double debounce_sec = 0.2;
        double snapshot_retry_sec = 0.15;
        double stage_limit_sec = 10.0;
        // The local socket the server listens on; empty: the per-user one.
        QString ipc_path;
        PathPreparer prepare_paths;
    };

    enum class IpcState { Off, Starting, Listening, Failed, Ended };

    CliLaunchService(std::shared_ptr<EventBus> bus, LoggerPtr logger = {}, bool start_ipc_server = true);
    CliLaunchService(std::shared_ptr<EventBus> bus, LoggerPtr logger, bool start_ipc_server, Options options);
    ~CliLaunchService();
    CliLaunchService(const CliLaunchService&) = delete;
    CliLaunchService& operator=(const CliLaunchService&) = delete;

    // Accepts one launch request and hands it to the expansion worker; the bus handler calls it
    // for each CLI_CMD_APPLY. A request whose mode is none of the three is refused here.
    void enqueue(const QString& mode, const QStringList& paths);

    // The server's endpoint (empty before the server starts or without one) and its state;
    // `wait_ipc_settled` waits until the server listens or has failed.
    QString ipc_address() const;
    IpcState ipc_state() const;
    bool wait_ipc_settled(double seconds) const;

    // The quit's first step: from now on the instance server answers every later start that the
    // program is quitting, and the requests it took before are carried out at once (no debounce,
    // nothing played), each of its files added to its playlist before the quit takes the
    // playlists' state. Waits up to `seconds` for them; false (with each request still unfinished
    // logged) when they did not all end in time.
    bool close_intake(double seconds);
    // Stops the instance server and removes its socket: done by the quit before it lets the
    // instance lock go, so a later start that takes the lock never finds the old server's socket
    // in place of its own.
    void stop_ipc_server();

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace vantoli
