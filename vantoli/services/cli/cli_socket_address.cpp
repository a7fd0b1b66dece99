/*
 * Builds a Unix socket address from a path, going through an open folder descriptor when the path
 * does not fit.
 */
#include "vantoli/services/cli/cli_socket_address.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace vantoli {

namespace {

// The strict bound keeps a zero byte after the path, supplied by the zero-initialised address.
bool fill(sockaddr_un& addr, const std::string& path) {
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

}  // namespace

UnixSocketAddress::UnixSocketAddress(const QByteArray& native_path) {
    _addr.sun_family = AF_UNIX;
    const std::string path = native_path.toStdString();
    if (fill(_addr, path)) {
        _valid = true;
        return;
    }
    const auto slash = path.rfind('/');
    if (path.empty() || slash == std::string::npos || slash + 1 == path.size()) return;
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    _folder = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (_folder < 0) return;
    // The slash stays with the name: descriptor 5 and "/long/sock" give "/proc/self/fd/5/sock". A
    // name still too long leaves the address invalid.
    _valid = fill(_addr, "/proc/self/fd/" + std::to_string(_folder) + path.substr(slash));
}

UnixSocketAddress::~UnixSocketAddress() {
    if (_folder >= 0) ::close(_folder);
}

}  // namespace vantoli
