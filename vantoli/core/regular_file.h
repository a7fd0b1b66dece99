#pragma once

// Reading a file a listener named (a cover picture, a style sheet) so that what the name stands
// for can neither hold the reader nor flood it: only a regular file is read, and at most a limit
// of it. A FIFO, a device or a folder is refused before anything is read, and opened, if at all,
// without waiting for a writer; a file larger than the limit is refused on its size. No QFile is
// made: a worker may read before the application object exists, and Qt would take the first
// thread that makes one of its objects for its main thread.

#include <QByteArray>
#include <QStringView>

namespace vantoli {

class CancelToken;

struct RegularFileRead {
    enum class Outcome {
        Read,        // `bytes` holds the whole file
        Missing,     // nothing at the path (or a path with a NUL in it)
        NotRegular,  // a folder, a FIFO, a device, a socket
        TooLarge,    // more than the limit (`size` says how much, when the system told)
        Failed,      // the system refused: `error` is its errno
    };
    Outcome outcome = Outcome::Missing;
    QByteArray bytes;
    qint64 size = 0;
    int error = 0;
};

// A regular file opened for reading (closed with its holder), or the outcome that stopped it:
// `outcome` is Read once `fd` is open.
struct RegularFileOpen {
    RegularFileRead::Outcome outcome = RegularFileRead::Outcome::Missing;
    int fd = -1;
    qint64 size = 0;  // as the open file told
    int error = 0;
    RegularFileOpen() = default;
    RegularFileOpen(RegularFileOpen&& other) noexcept;
    RegularFileOpen& operator=(RegularFileOpen&&) = delete;
    RegularFileOpen(const RegularFileOpen&) = delete;
    RegularFileOpen& operator=(const RegularFileOpen&) = delete;
    ~RegularFileOpen();
};

// The opening half of read_regular_file: the same refusals, a file larger than `max_bytes` on
// its size before it is opened. Where another program holds a lease on the file, the open is
// refused at once (Failed with EWOULDBLOCK); with `lease_wait` it waits instead until the lease
// is let go, trying again every 50 ms, and a cancel of that token ends the wait (Failed with
// ECANCELED).
RegularFileOpen open_regular_file(QStringView path, qint64 max_bytes, const CancelToken* lease_wait = nullptr);

// Any thread. A file that grows past the limit while it is read is refused as too large.
RegularFileRead read_regular_file(QStringView path, qint64 max_bytes, const CancelToken* lease_wait = nullptr);

}  // namespace vantoli
