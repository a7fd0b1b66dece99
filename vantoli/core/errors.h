#pragma once

#include <stdexcept>
#include <string>

namespace vantoli {

// The project's failures. Each carries the exact text the caller is meant to see.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that has the right kind but cannot be used (a text that is no number, a bad range).
class ValueError : public Error {
public:
    using Error::Error;
};

// A value of the wrong kind altogether.
class TypeError : public Error {
public:
    using Error::Error;
};

// A position outside the valid range.
class IndexError : public Error {
public:
    using Error::Error;
};

// A file or stream operation that failed.
class IoError : public Error {
public:
    using Error::Error;
};

// A file that does not exist where one was named.
class FileNotFoundError : public IoError {
public:
    using IoError::IoError;
};

// A file that exists where a new one was to be made; nothing was replaced.
class FileExistsError : public IoError {
public:
    using IoError::IoError;
};

// A write that failed because the disk or the listener's quota had no room left (ENOSPC, EDQUOT).
class NoRoomError : public IoError {
public:
    using IoError::IoError;
};

// The machine could not provide what an operation needed (memory, a library's set-up): no fault
// of the data at hand, which a caller keeps as it is rather than treating it as damaged.
class ResourceError : public Error {
public:
    using Error::Error;
};

// A wait that ran out of time.
class TimeoutError : public Error {
public:
    using Error::Error;
};

// An operation on something that has been closed or shut down.
class ClosedError : public Error {
public:
    using Error::Error;
};

// A wait that was abandoned on request (a stop flag, a shutdown). Callers tell a cancellation
// from a failure by this kind.
class InterruptedError : public Error {
public:
    using Error::Error;
};

}  // namespace vantoli
