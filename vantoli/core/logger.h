#pragma once

#include <memory>
#include <string>

namespace vantoli {

enum class LogLevel { Debug, Info, Warning, Error };

// What a component logs through, when it is given one. Components take an optional logger and
// stay silent without it; the application passes its StderrLogger to every component.
class Logger {
public:
    virtual ~Logger() = default;
    // A logger may leave out levels; a component logs a line only at a level offered here.
    virtual bool offers(LogLevel level) const { return true; }
    virtual void log(LogLevel level, const std::string& line) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// Logs `tag + text` when a logger is given and offers the level; never throws.
inline void log_line(const LoggerPtr& logger, LogLevel level, const std::string& tag,
                     const std::string& text) noexcept {
    if (!logger) return;
    try {
        if (logger->offers(level)) logger->log(level, tag + text);
    } catch (...) {
        // A logger that fails has no place left to report to, and logging must never be what
        // makes its caller fail.
    }
}

}  // namespace vantoli
