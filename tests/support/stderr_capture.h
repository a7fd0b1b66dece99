#pragma once

#include <string>

namespace vantoli::test {

// Sends everything written to the standard error stream (by any thread) into a temporary file
// while it lives, then puts the stream back.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // What was written so far.
    std::string text() const;

private:
    int _saved = -1;
    int _file = -1;
};

}  // namespace vantoli::test
