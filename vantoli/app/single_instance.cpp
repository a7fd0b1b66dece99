#include "vantoli/app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <cerrno>

namespace vantoli {

SingleInstanceGuard::SingleInstanceGuard(const QString& name) {
    const QString dir = QDir::homePath() + "/.vantoli";
    QDir().mkpath(dir);
    _path = dir + "/" + name + ".lock";
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

bool SingleInstanceGuard::acquire() {
    // O_CLOEXEC: a child process started later must not inherit, and so hold, the lock.
    const int fd = ::open(QFile::encodeName(_path).constData(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    if (_fh >= 0) ::close(_fh);
    _fh = fd;
    // flock belongs to the open file description: a second guard, even in this process, is
    // refused, and closing some other descriptor of the file never drops it.
    int rc;
    do {
        rc = ::flock(_fh, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    // No locking on this file system: run as the only instance.
    return true;
}

void SingleInstanceGuard::release() {
    if (_fh < 0) return;
    ::flock(_fh, LOCK_UN);
    ::close(_fh);
    _fh = -1;
}

}  // namespace vantoli
