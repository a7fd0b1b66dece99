#include "vantoli/core/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QFile>
#include <algorithm>
#include <cerrno>
#include <utility>

#include "vantoli/core/cancel_token.h"

namespace vantoli {

namespace {

// A read's or an open's result with nothing to show but why (the two share these fields).
template <class Result>
Result with_outcome(RegularFileRead::Outcome o, int error = 0, qint64 size = 0) {
    Result r;
    r.outcome = o;
    r.error = error;
    r.size = size;
    return r;
}

RegularFileRead outcome(RegularFileRead::Outcome o, int error = 0, qint64 size = 0) {
    return with_outcome<RegularFileRead>(o, error, size);
}

RegularFileOpen refused(RegularFileRead::Outcome o, int error = 0, qint64 size = 0) {
    return with_outcome<RegularFileOpen>(o, error, size);
}

}  // namespace

RegularFileOpen::RegularFileOpen(RegularFileOpen&& other) noexcept
    : outcome(other.outcome), fd(std::exchange(other.fd, -1)), size(other.size), error(other.error) {}

RegularFileOpen::~RegularFileOpen() {
    if (fd >= 0) ::close(fd);
}

RegularFileOpen open_regular_file(QStringView path, qint64 max_bytes, const CancelToken* lease_wait) {
    using O = RegularFileRead::Outcome;
    if (path.isEmpty()) return refused(O::Missing);
    const QByteArray native = QFile::encodeName(path.toString());
    if (native.contains('\0')) return refused(O::Missing);

    // The type first, from the name: a FIFO is never opened, so no open waits for its writer.
    struct stat st {};
    if (::stat(native.constData(), &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? refused(O::Missing, errno) : refused(O::Failed, errno);
    if (!S_ISREG(st.st_mode)) return refused(O::NotRegular);
    if (st.st_size > max_bytes) return refused(O::TooLarge, 0, st.st_size);

    // The name may stand for something else by now: the open does not wait, and the file it
    // opened is asked again. An open refused for a lease has asked its holder to let go; the
    // next one gets through once it has (or once the kernel's break time is over).
    RegularFileOpen f;
    for (;;) {
        f.fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (f.fd >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || !lease_wait) break;
        if (lease_wait->wait_for(0.05)) return refused(O::Failed, ECANCELED);
    }
    if (f.fd < 0) return errno == ENOENT ? refused(O::Missing, errno) : refused(O::Failed, errno);
    if (::fstat(f.fd, &st) != 0) return refused(O::Failed, errno);
    if (!S_ISREG(st.st_mode)) return refused(O::NotRegular);
    if (st.st_size > max_bytes) return refused(O::TooLarge, 0, st.st_size);
    f.outcome = O::Read;
    f.size = st.st_size;
    return f;
}

RegularFileRead read_regular_file(QStringView path, qint64 max_bytes, const CancelToken* lease_wait) {
    using O = RegularFileRead::Outcome;
    RegularFileOpen f = open_regular_file(path, max_bytes, lease_wait);
    if (f.outcome != O::Read) return outcome(f.outcome, f.error, f.size);
    const qint64 size = f.size;

    // One byte past the limit tells a file that grew too large.
    QByteArray bytes(static_cast<qsizetype>(std::min<qint64>(size, max_bytes) + 1),
                     Qt::Uninitialized);
    qint64 got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > max_bytes) return outcome(O::TooLarge, 0, got);
            bytes.resize(static_cast<qsizetype>(
                std::min<qint64>(max_bytes + 1, std::max<qint64>(2 * got, 4096))));
        }
        const ssize_t n =
            ::read(f.fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return outcome(O::Failed, errno);
        }
        if (n == 0) break;
        got += n;
    }
    if (got > max_bytes) return outcome(O::TooLarge, 0, got);
    bytes.truncate(static_cast<qsizetype>(got));
    RegularFileRead r = outcome(O::Read, 0, got);
    r.bytes = std::move(bytes);
    return r;
}

}  // namespace vantoli
