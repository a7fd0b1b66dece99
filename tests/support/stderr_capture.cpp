/*
 * Points the standard error descriptor at an unlinked temporary file, from which the text is read
 * back.
 */
#include "support/stderr_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vantoli::test {

StderrCapture::StderrCapture() {
    char name[] = "/tmp/vantoli-stderr-XXXXXX";
    _file = ::mkstemp(name);
    if (_file < 0) throw std::runtime_error("cannot create a file for the standard error stream");
    ::unlink(name);
    // Text buffered earlier goes to the old stream, not into the capture.
    std::fflush(stderr);
    _saved = ::dup(STDERR_FILENO);
    ::dup2(_file, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
    std::fflush(stderr);
    ::dup2(_saved, STDERR_FILENO);
    ::close(_saved);
    ::close(_file);
}

std::string StderrCapture::text() const {
    std::fflush(stderr);
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
        // pread leaves alone the offset that dup2 shares with the stream, so later writes still
        // append.
        const ssize_t n = ::pread(_file, buf, sizeof buf, at);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

}  // namespace vantoli::test
