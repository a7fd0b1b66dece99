#pragma once

#include <string>

#include "vantoli/core/logger.h"

namespace vantoli {

// The program's logger: one line per call on the standard error stream, with the level and the
// name of the thread that logged it ("W [TransportProgress] ..."). Warnings and errors are
// written; debug and info lines only from `least` down.
class StderrLogger : public Logger {
public:
    explicit StderrLogger(LogLevel least = LogLevel::Warning) : _least(least) {}

    // The level the environment asks for: VANTOLI_LOG=debug, info, warning or error; warnings
    // and errors when it is unset or names no level.
    static LogLevel level_from_environment();

    bool offers(LogLevel level) const override { return level >= _least; }
    void log(LogLevel level, const std::string& line) override;

    // The line as written, without its newline.
    static std::string format(LogLevel level, const std::string& thread, const std::string& line);

private:
    LogLevel _least;
};

}  // namespace vantoli
