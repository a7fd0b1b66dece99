#pragma once

// Reading a file a listener named (a cover picture, a style sheet) so that what the name stands
// for can neither hold the reader nor flood it: only a regular file is read, and at most a limit
// of it. A FIFO, a device or a folder is refused before anything is read, and opened, if at all,
// without waiting for a writer; a file larger than the limit is refused on its size.

#include <QByteArray>
#include <QStringView>

namespace vantoli {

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

// Any thread. A file that grows past the limit while it is read is refused as too large.
RegularFileRead read_regular_file(QStringView path, qint64 max_bytes);

}  // namespace vantoli
