#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>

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

// The text of the exception being handled, for a log line; only called inside a catch block.
inline std::string current_error_text() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Logs `tag + what + ": " + the text of the exception being handled`, for a catch block that
// goes on after a failure; never throws. The line is built here, so texts given as they stand
// cost the catch block nothing that could fail.
inline void log_current_error(const LoggerPtr& logger, LogLevel level, std::string_view tag,
                              std::string_view what) noexcept {
    if (!logger) return;
    try {
        std::string text(what);
        text += ": ";
        text += current_error_text();
        log_line(logger, level, std::string(tag), text);
    } catch (...) {
        // Building the line needs memory; without it there is nothing left to log with.
    }
}

}  // namespace vantoli
