#include "support/private_dev_shm.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantoli::test {

namespace {

// Set by a test program once its /dev/shm is its own: the mount namespace it made, which every
// program it starts inherits along with this variable.
constexpr const char* kNamespaceVariable = "VANTOLI_TEST_DEV_SHM_NAMESPACE";

std::string& failure_text() {
    static auto* text =
        new std::string("no test program's start has asked for a /dev/shm of its own");
    return *text;
}

// The mount namespace of this process, as /proc names it ("mnt:[4026531841]"), or empty.
std::string mount_namespace() {
    char link[64] = {};
    const ssize_t n = ::readlink("/proc/self/ns/mnt", link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The rest of this namespace is async-signal-safe: it also runs between fork and exec.

bool write_whole(const char* path, const char* text) noexcept {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::size_t n = std::strlen(text);
    const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

// "<id> <id> 1": the id maps to itself, and only it.
void format_self_map(char (&out)[32], unsigned id) noexcept {
    std::snprintf(out, sizeof out, "%u %u 1\n", id, id);
}

// A mount namespace of this process's own whose mounts reach no other: as root a plain one,
// elsewhere (or where root may not have one) inside a user namespace that maps the user and the
// group to themselves.
bool enter_mount_namespace(const char* uid_map, const char* gid_map) noexcept {
    bool entered = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0;
    if (!entered) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // The group map needs the right to drop groups given up first.
        if (!write_whole("/proc/self/setgroups", "deny") ||
            !write_whole("/proc/self/uid_map", uid_map) ||
            !write_whole("/proc/self/gid_map", gid_map))
            return false;
        entered = true;
    }
    // Mounts made from here on stay in this namespace.
    return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace

namespace {
unsigned long long machine_device = 0;
}  // namespace

std::string enter_private_dev_shm() {
    const std::string current = mount_namespace();
    const char* made = std::getenv(kNamespaceVariable);
    if (made && !current.empty() && current == made) return failure_text() = std::string();
    struct stat before {};
    const bool seen = ::stat("/dev/shm", &before) == 0;
    char uid_map[32];
    char gid_map[32];
    format_self_map(uid_map, ::geteuid());
    format_self_map(gid_map, ::getegid());
    if (!enter_mount_namespace(uid_map, gid_map)) {
        const std::string why = std::strerror(errno);
        return failure_text() = "no mount namespace of its own (" + why +
                                "): it needs root or unprivileged user namespaces, and one thread";
    }
    if (::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failure_text() = std::string("no tmpfs on /dev/shm: ") + std::strerror(errno);
    ::setenv(kNamespaceVariable, mount_namespace().c_str(), 1);
    if (seen) machine_device = before.st_dev;
    return failure_text() = std::string();
}

const std::string& private_dev_shm_failure() {
    return failure_text();
}

unsigned long long machine_dev_shm_device() {
    return machine_device;
}

DevShmBinding::DevShmBinding(const QString& folder) : _folder(QFile::encodeName(folder)) {
    format_self_map(_uid_map, ::geteuid());
    format_self_map(_gid_map, ::getegid());
}

bool DevShmBinding::enter_in_child() const noexcept {
    return enter_mount_namespace(_uid_map, _gid_map) &&
           ::mount(_folder.constData(), "/dev/shm", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace vantoli::test
