#include "vantoli/services/cli/cli_launch_service.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/core/errors.h"
#include "vantoli/core/json_text.h"
#include "vantoli/domain/folder_walk.h"
#include "vantoli/services/cli/cli_socket_address.h"

namespace vantoli {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int SOCKET_TIMEOUT_MS = 350;
constexpr int ATTEMPT_PAUSE_MS = 100;

QString home_text() { return QDir::homePath(); }

QStringList dedupe(const QStringList& in) {
    QStringList out;
    std::set<QString> seen;
    for (const QString& s : in)
        if (seen.insert(s).second) out.push_back(s);
    return out;
}

// "~" and "~user" at the start, as a shell would.
QString expand_user(const QString& s) {
    if (!s.startsWith('~')) return s;
    const qsizetype slash = s.indexOf('/');
    const QString user = s.mid(1, slash < 0 ? -1 : slash - 1);
    QString home;
    if (user.isEmpty()) {
        home = home_text();
    } else {
        const passwd* pw = ::getpwnam(user.toLocal8Bit().constData());
        if (!pw || !pw->pw_dir) return s;
        home = QFile::decodeName(pw->pw_dir);
    }
    if (home.size() > 1 && home.endsWith('/')) home.chop(1);
    return slash < 0 ? home : home + s.mid(slash);
}

QString absolute_normalised(const QString& s) {
    return QDir::cleanPath(QDir::current().absoluteFilePath(s));
}

fs::path to_fs(const QString& s) { return fs::path(QFile::encodeName(s).toStdString()); }
QString from_fs(const fs::path& p) { return QFile::decodeName(QByteArray::fromStdString(p.native())); }

std::string json_text(const QString& s) {
    return nlohmann::json(s.toStdString()).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Connects a non-blocking socket within the time-out; returns the socket or -1.
int connect_with_timeout(int domain, const sockaddr* addr, socklen_t len) {
    const int fd = ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, addr, len) == 0) return fd;
    if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, SOCKET_TIMEOUT_MS) == 1) {
            int err = 0;
            socklen_t elen = sizeof err;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) return fd;
        }
    }
    ::close(fd);
    return -1;
}

// Writes the whole frame within one time-out for the whole write.
bool send_all(int fd, const QByteArray& data) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(SOCKET_TIMEOUT_MS);
    const char* p = data.constData();
    std::size_t left = static_cast<std::size_t>(data.size());
    while (left > 0) {
        const ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (ms <= 0) return false;
            pollfd pf{fd, POLLOUT, 0};
            if (::poll(&pf, 1, static_cast<int>(ms)) <= 0) return false;
            continue;
        }
        return false;
    }
    return true;
}

enum class SendResult { NotConnected, Taken, Quitting, Unanswered };

// Waits up to `seconds` for the server's answer to the frame. A reset says the server closed
// without reading all of it: it took nothing, as when it answers that it is quitting. A close
// without an answer, or no answer in time, leaves it open whether the request was taken.
SendResult wait_answer(int fd, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    char got[256];
    for (;;) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (ms <= 0) return SendResult::Unanswered;
        pollfd pf{fd, POLLIN, 0};
        const int r = ::poll(&pf, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return SendResult::Unanswered;
        const ssize_t n = ::recv(fd, got, sizeof got, MSG_DONTWAIT);
        if (n == 0) return SendResult::Unanswered;
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return errno == ECONNRESET ? SendResult::Quitting : SendResult::Unanswered;
        for (ssize_t i = 0; i < n; ++i) {
            if (got[i] == IPC_REPLY_TAKEN) return SendResult::Taken;
            if (got[i] == IPC_REPLY_QUITTING) return SendResult::Quitting;
        }
        // Nothing else is ever written; whatever a peer sends besides is read past.
    }
}

SendResult send_unix(const QString& path, const QByteArray& frame) {
    const UnixSocketAddress addr(QFile::encodeName(path));
    if (!addr.valid()) return SendResult::NotConnected;
    const int fd = connect_with_timeout(AF_UNIX, addr.addr(), addr.size());
    if (fd < 0) return SendResult::NotConnected;
    // A frame not written whole was never read whole: no request came of it, and it may go again.
    SendResult result = SendResult::NotConnected;
    if (send_all(fd, frame)) {
        ::shutdown(fd, SHUT_WR);
        result = wait_answer(fd, IPC_SEND_CONFIRM_SEC);
    }
    ::close(fd);
    return result;
}

}  // namespace

bool _is_url_like(const QString& s) {
    static const QRegularExpression re("^[A-Za-z][A-Za-z0-9+.\\-]*://");
    return re.match(s.trimmed()).hasMatch();
}

QStringList _normalize_paths(const QStringList& paths) {
    static const std::set<QString> placeholders = {"%1", "%l", "%v", "%*"};
    QStringList out;
    for (const QString& item : paths) {
        const QString s = item.trimmed();
        if (s.isEmpty() || placeholders.count(s.toLower())) continue;
        out.push_back(_is_url_like(s) ? s : absolute_normalised(expand_user(s)));
    }
    return dedupe(out);
}

QStringList _expand_folders_to_media(const QStringList& paths, const CancelToken& cancel, WalkLeftOut* left_out) {
    WalkLeftOut unused;
    WalkLeftOut& lost = left_out ? *left_out : unused;
    QStringList out;
    for (const QString& item : paths) {
        if (cancel.cancelled()) break;
        const QString s = item.trimmed();
        if (s.isEmpty()) continue;
        if (_is_url_like(s)) {
            out.push_back(s);
            continue;
        }
        const QString absolute = absolute_normalised(expand_user(s));
        std::error_code ec;
        fs::path resolved = fs::weakly_canonical(to_fs(absolute), ec);
        const QString p = ec ? absolute : from_fs(resolved);
        std::error_code sec;
        const fs::file_status st = fs::status(to_fs(p), sec);
        if (sec || !fs::exists(st)) {
            // Nothing there (or a link that leads nowhere): a track of it could never play, and in
            // "play_file" it would have emptied the Default playlist for nothing. Said instead, by
            // the name the listener gave. A name the command line could not read as text arrives
            // with replacement characters and so names no file: that is why it cannot be opened.
            lost.add(absolute, absolute.contains(QChar::ReplacementCharacter) ? LeftOutWhy::NameNotText
                                                                               : LeftOutWhy::Unopenable);
            continue;
        }
        if (fs::is_directory(st)) {
            // The window's walk, so that one folder gives one order however it is added.
            try {
                walk_media_folder(p, out, true, cancel, &lost);
            } catch (const IoError& e) {
                // What it held could not be listed: a folder is no track, so it is said, not added.
                lost.add(p);
                lost.errors << QString::fromUtf8(e.what());
            }
            continue;
        }
        out.push_back(p);
    }
    return dedupe(out);
}

QString _user_ipc_path() {
    // The folder holds the instance lock and the socket: only its owner may enter it, so no
    // other local user can reach the socket or put one of their own in its place.
    const QString dir = home_text() + "/.vantoli";
    const QByteArray native = QFile::encodeName(dir);
    QDir().mkpath(QFileInfo(dir).path());
    if (::mkdir(native.constData(), 0700) != 0 && errno == EEXIST) {
        struct stat st {};
        if (::lstat(native.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0)
            ::chmod(native.constData(), st.st_mode & 0700);
    }
    return dir + "/ipc.sock";
}

int _ipc_tcp_port_for_home(const QString& home) {
    std::uint32_t h = 0;
    for (const char32_t c : home.toUcs4()) h = h * 131u + static_cast<std::uint32_t>(c);
    return 20000 + static_cast<int>(h % 20000u);
}

int _user_ipc_tcp_port() { return _ipc_tcp_port_for_home(home_text()); }

QByteArray _ipc_request_body(const QString& mode, const QStringList& paths) {
    std::string body = "{\"mode\": " + json_text(mode) + ", \"paths\": [";
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (i) body += ", ";
        body += json_text(paths[i]);
    }
    body += "]}";
    return QByteArray::fromStdString(body);
}

QByteArray _ipc_frame(const QByteArray& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    QByteArray frame;
    frame.reserve(body.size() + 4);
    frame.append(static_cast<char>((n >> 24) & 0xff));
    frame.append(static_cast<char>((n >> 16) & 0xff));
    frame.append(static_cast<char>((n >> 8) & 0xff));
    frame.append(static_cast<char>(n & 0xff));
    frame.append(body);
    return frame;
}

QByteArray _recv_exact(int fd, std::size_t n, IpcReceive& limits) {
    // A cancel is seen within this long even while the peer sends nothing.
    constexpr std::int64_t CANCEL_CHECK_MS = 50;
    QByteArray out;
    out.reserve(static_cast<qsizetype>(std::min<std::size_t>(n, 1 << 20)));
    char buf[65536];
    while (static_cast<std::size_t>(out.size()) < n) {
        if (limits.cancel.cancelled()) {
            limits.cancelled = true;
            break;
        }
        const std::int64_t left_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - Clock::now()).count();
        if (left_ms <= 0) {
            limits.timed_out = true;
            break;
        }
        pollfd pf{fd, POLLIN, 0};
        const int ready = ::poll(&pf, 1, static_cast<int>(std::min(left_ms, CANCEL_CHECK_MS)));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        const std::size_t want = std::min(sizeof buf, n - static_cast<std::size_t>(out.size()));
        const ssize_t got = ::recv(fd, buf, want, MSG_DONTWAIT);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) break;
        out.append(buf, static_cast<qsizetype>(got));
    }
    return out;
}

std::size_t IpcFrameReader::wanted() const {
    if (_status != Status::reading) return 0;
    return _head_bytes < 4 ? 4 - _head_bytes : _length - static_cast<std::size_t>(_body.size());
}

IpcFrameReader::Status IpcFrameReader::take(const char* bytes, std::size_t n) {
    while (_status == Status::reading && n > 0) {
        const std::size_t k = std::min(n, wanted());
        if (_head_bytes < 4) {
            std::memcpy(_head + _head_bytes, bytes, k);
            _head_bytes += k;
            if (_head_bytes == 4) {
                _length = (std::size_t(_head[0]) << 24) | (std::size_t(_head[1]) << 16) | (std::size_t(_head[2]) << 8) |
                          std::size_t(_head[3]);
                if (_length == 0 || _length > IPC_MAX_BODY) {
                    _status = Status::unusable;
                    break;
                }
                // Grown as the bytes come: an announced length alone reserves at most 1 MiB.
                _body.reserve(static_cast<qsizetype>(std::min<std::size_t>(_length, 1 << 20)));
            }
        } else {
            _body.append(bytes, static_cast<qsizetype>(k));
        }
        bytes += k;
        n -= k;
        if (_head_bytes == 4 && static_cast<std::size_t>(_body.size()) == _length) _status = Status::done;
    }
    return _status;
}

IpcFrameReader::Status IpcFrameReader::end() {
    if (_status == Status::reading) _status = _head_bytes < 4 ? Status::unusable : Status::done;
    return _status;
}

QByteArray _recv_framed(int fd, IpcReceive& limits) {
    IpcFrameReader frame;
    while (frame.status() == IpcFrameReader::Status::reading) {
        const std::size_t want = frame.wanted();
        const QByteArray part = _recv_exact(fd, want, limits);
        frame.take(part.constData(), static_cast<std::size_t>(part.size()));
        if (static_cast<std::size_t>(part.size()) < want) frame.end();
    }
    return frame.status() == IpcFrameReader::Status::done ? frame.take_body() : QByteArray();
}

QByteArray _recv_exact(int fd, std::size_t n) {
    IpcReceive limits;
    return _recv_exact(fd, n, limits);
}

QByteArray _recv_framed(int fd) {
    IpcReceive limits;
    return _recv_framed(fd, limits);
}

QStringList _merge_paths(const QStringList& existing, const QStringList& incoming) {
    QStringList out;
    std::set<QString> seen;
    for (const QStringList* list : {&existing, &incoming})
        for (const QString& item : *list) {
            const QString s = item.trimmed();
            if (!s.isEmpty() && seen.insert(s).second) out.push_back(s);
        }
    return out;
}

std::optional<IpcLaunchRequest> _parse_ipc_body(const QByteArray& body) {
    // Invalid UTF-8 becomes U+FFFD first, so the parser sees valid text only.
    const std::string text = QString::fromUtf8(body).toStdString();
    nlohmann::json j;
    try {
        j = parse_json_text(text, JsonSyntax::Standard);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    if (!j.is_object()) return std::nullopt;
    auto falsy = [](const nlohmann::json& v) {
        return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0) ||
               ((v.is_string() || v.is_array() || v.is_object()) && v.empty());
    };
    IpcLaunchRequest out;
    if (auto it = j.find("mode"); it != j.end() && !falsy(*it))
        out.mode = QString::fromStdString(it->is_string() ? it->get<std::string>()
                                                          : it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (auto it = j.find("paths"); it != j.end() && !falsy(*it)) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& e : *it) {
            if (!e.is_string()) return std::nullopt;
            out.paths.push_back(QString::fromStdString(e.get<std::string>()));
        }
    }
    return out;
}

IpcHandOver hand_over_ipc(const QString& mode_in, const QStringList& paths_in,
                          const std::function<bool()>& stop_before_attempt, double give_up_after_sec,
                          double quit_wait_sec) {
    const QString mode = mode_in.trimmed();
    const QStringList paths = _normalize_paths(paths_in);
    if (mode.isEmpty() || paths.isEmpty()) return IpcHandOver::Nothing;
    const QByteArray body = _ipc_request_body(mode, paths);
    if (static_cast<std::size_t>(body.size()) > IPC_MAX_BODY) return IpcHandOver::TooLarge;
    const QByteArray frame = _ipc_frame(body);
    const bool debug = !qEnvironmentVariable("VANTOLI_IPC_DEBUG").isEmpty();
    const QString path = _user_ipc_path();
    const auto after = [](double sec) {
        return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, sec)));
    };
    auto give_up_at = after(give_up_after_sec);
    bool quitting = false;
    for (bool first = true;; first = false) {
        if (!first) {
            if (Clock::now() >= give_up_at) return quitting ? IpcHandOver::StillQuitting : IpcHandOver::Unreached;
            std::this_thread::sleep_for(std::chrono::milliseconds(ATTEMPT_PAUSE_MS));
            if (stop_before_attempt && stop_before_attempt()) return IpcHandOver::Stopped;
        }
        // Where local sockets exist the running instance listens on nothing else, so the
        // request never goes to a TCP port that another local user could have taken.
        switch (send_unix(path, frame)) {
            case SendResult::Taken:
                if (debug) {
                    std::printf("[VANTOLI][IPC] forwarded to unix socket: %s\n", path.toUtf8().constData());
                    std::fflush(stdout);
                }
                return IpcHandOver::Taken;
            case SendResult::Unanswered:
                // Written, but the server never said it took it: sending it again could add the
                // files twice once a slow server wakes up.
                return IpcHandOver::Unanswered;
            case SendResult::Quitting:
                // The instance ends; its quit, however slow, is waited for from its first such answer.
                if (!quitting) give_up_at = std::max(give_up_at, after(quit_wait_sec));
                quitting = true;
                break;
            case SendResult::NotConnected:
                break;
        }
    }
}

bool try_send_ipc(const QString& mode, const QStringList& paths, double give_up_after_sec) {
    return hand_over_ipc(mode, paths, {}, give_up_after_sec) == IpcHandOver::Taken;
}

}  // namespace vantoli
