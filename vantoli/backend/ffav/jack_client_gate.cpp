#include "vantoli/backend/ffav/jack_client_gate.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

namespace vantoli {

namespace {

// Both JACK implementations keep their sockets here on Linux.
constexpr const char* kJackServerDir = "/dev/shm";

using JackClientOpen = void* (*)(const char* client_name, int options, int* status, ...);

// JACK's own `jack_client_open`: the next definition after the program's, in the library loaded
// with PortAudio; or, when only a plug-in of ALSA's loaded JACK's library (outside the global
// scope), that library's. Null when no JACK library is loaded, and so no caller of it either.
JackClientOpen jack_library_open() {
    static const JackClientOpen next = []() -> JackClientOpen {
        if (void* f = ::dlsym(RTLD_NEXT, "jack_client_open"))
            return reinterpret_cast<JackClientOpen>(f);
        void* lib = ::dlopen("libjack.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return nullptr;
        // The plug-in keeps the library loaded, so this reference goes again at once.
        void* f = ::dlsym(lib, "jack_client_open");
        ::dlclose(lib);
        return reinterpret_cast<JackClientOpen>(f);
    }();
    return next;
}

std::string default_server_name(const char* server_name) {
    if (server_name) return server_name;
    const char* env = std::getenv("JACK_DEFAULT_SERVER");
    return env ? env : "default";
}

// The client opens passed on to JACK's library that have not returned, oldest first.
struct OpensUnderWay {
    std::mutex m;  // leaf
    // Each open's server socket.
    std::list<std::string> opens;
};

OpensUnderWay& opens_under_way() {
    // Never destroyed: an open may still be under way on a thread left behind as the process ends.
    static auto* opens = new OpensUnderWay;
    return *opens;
}

// Marks one open as under way for as long as it lives.
class OpenMark {
public:
    explicit OpenMark(std::string server_socket) {
        OpensUnderWay& o = opens_under_way();
        std::lock_guard g(o.m);
        _it = o.opens.insert(o.opens.end(), std::move(server_socket));
    }
    ~OpenMark() {
        OpensUnderWay& o = opens_under_way();
        std::lock_guard g(o.m);
        o.opens.erase(_it);
    }
    OpenMark(const OpenMark&) = delete;
    OpenMark& operator=(const OpenMark&) = delete;

private:
    std::list<std::string>::iterator _it;
};

// The socket of a server that listens under either library's naming, or none.
std::optional<std::string> listening_server(const char* server_name) {
    for (const std::string& path :
         {jack_server_socket_path(server_name), jack1_server_socket_path(server_name)})
        if (jack_server_listens(path)) return path;
    return std::nullopt;
}

}  // namespace

std::string jack_server_socket_path(const char* server_name) {
    std::string name = default_server_name(server_name);
    // JACK 2 writes a name's path separators as underscores.
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    // Cut to what a socket address holds, as the library's own formatting cuts it.
    char path[sizeof(sockaddr_un::sun_path)];
    if (std::getenv("JACK_PROMISCUOUS_SERVER"))
        std::snprintf(path, sizeof path, "%s/jack_%s_%d", kJackServerDir, name.c_str(), 0);
    else
        std::snprintf(path, sizeof path, "%s/jack_%s_%d_%d", kJackServerDir, name.c_str(),
                      static_cast<int>(::geteuid()), 0);
    return path;
}

std::string jack1_server_socket_path(const char* server_name) {
    const std::string name = default_server_name(server_name);
    char path[sizeof(sockaddr_un::sun_path)];
    if (std::getenv("JACK_PROMISCUOUS_SERVER"))
        std::snprintf(path, sizeof path, "%s/jack/%s/jack_%d", kJackServerDir, name.c_str(), 0);
    else
        std::snprintf(path, sizeof path, "%s/jack-%d/%s/jack_%d", kJackServerDir,
                      static_cast<int>(::getuid()), name.c_str(), 0);
    return path;
}

std::string jack_database_folder() {
    return std::string(kJackServerDir) + "/jack_db-" + std::to_string(::geteuid());
}

bool jack_server_listens(const std::string& socket_path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Without a socket of its own the question has no answer here: JACK's library is asked.
    if (fd < 0) return true;
    const int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    // A full queue refuses a connect that does not wait; the server is there all the same. Any
    // other failure is the one JACK's own connect would meet.
    return r == 0 || err == EAGAIN || err == EINPROGRESS;
}

std::optional<JackOpenUnderWay> jack_open_under_way() {
    OpensUnderWay& o = opens_under_way();
    std::lock_guard g(o.m);
    if (o.opens.empty()) return std::nullopt;
    return JackOpenUnderWay{o.opens.front()};
}

}  // namespace vantoli

// The program's own `jack_client_open`, found before JACK's by every library of the process.
extern "C" __attribute__((visibility("default"))) void* jack_client_open(const char* client_name,
                                                                         int options, int* status,
                                                                         ...) {
    using namespace vantoli;
    // What the caller passed after `status`, in the order JACK's library reads it, so that the
    // open can be passed on as it came.
    const char* extra[4] = {nullptr, nullptr, nullptr, nullptr};
    const char* server_name = nullptr;
    {
        std::va_list ap;
        va_start(ap, status);
        int n = 0;
        if (options & JACK_SERVER_NAME) server_name = extra[n++] = va_arg(ap, const char*);
        if (options & JACK_LOAD_NAME) extra[n++] = va_arg(ap, const char*);
        if (options & JACK_LOAD_INIT) extra[n++] = va_arg(ap, const char*);
        if (options & JACK_SESSION_ID) extra[n++] = va_arg(ap, const char*);
        va_end(ap);
    }
    const JackClientOpen next = jack_library_open();
    try {
        // JACK's library starts a server of its own only when asked to by the environment and
        // not told otherwise by the caller or the environment: then it is the one to ask.
        const bool may_start_server = !(options & JACK_NO_START_SERVER) &&
                                      std::getenv("JACK_START_SERVER") &&
                                      !std::getenv("JACK_NO_START_SERVER");
        std::optional<std::string> server;
        if (!may_start_server) {
            server = listening_server(server_name);
            if (!server || !next) {
                if (status) *status = JACK_FAILURE | JACK_SERVER_FAILED;
                return nullptr;
            }
        }
        const OpenMark mark(server.value_or(std::string()));
        return next(client_name, options, status, extra[0], extra[1], extra[2], extra[3]);
    } catch (...) {
        // No memory for the question: JACK's library answers it, as it did before this gate.
        if (!next) {
            if (status) *status = JACK_FAILURE | JACK_SERVER_FAILED;
            return nullptr;
        }
        return next(client_name, options, status, extra[0], extra[1], extra[2], extra[3]);
    }
}
