#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

// Launch requests between instances: a later start of the program that finds the single-
// instance lock taken hands its files to the running instance over a local socket in the
// per-user dot folder, one request per connection, nothing written back.
// A frame is a 4-byte big-endian body length, then a UTF-8 JSON object {"mode", "paths"}.
namespace vantoli {

inline constexpr std::size_t IPC_MAX_BODY = 5000000;

// Forwards one launch request to the running instance; true once the whole frame was written.
// Paths are made absolute and folders expanded here, in the sender's own environment.
bool try_send_ipc(const QString& mode, const QStringList& paths);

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

// Receiving side of the frame, on a connected socket whose receive time-out the caller has set:
// bytes up to n (fewer when the peer closed first or a receive failed), and the body of one
// frame (empty when the header is short or the length is 0 or above IPC_MAX_BODY).
QByteArray _recv_exact(int fd, std::size_t n);
QByteArray _recv_framed(int fd);

// Launch request paths.
bool _is_url_like(const QString& s);
QStringList _normalize_paths(const QStringList& paths);
QStringList _expand_folders_to_media(const QStringList& paths);

}  // namespace vantoli
