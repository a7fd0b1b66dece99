/*
 * Turns a log call into one line on standard error. A line below the logger's threshold is dropped
 * first; otherwise the calling thread's name is looked up and the finished text goes out. The
 * threshold may be taken from VANTOLI_LOG.
 */
#include "vantoli/core/stderr_logger.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vantoli {

namespace {

const char* level_letter(LogLevel level) {
    switch (level) {
        case LogLevel::Debug: return "D";
        case LogLevel::Info: return "I";
        case LogLevel::Warning: return "W";
        case LogLevel::Error: return "E";
    }
    return "?";
}

std::string current_thread_name() {
    char name[64] = {};
    // A failed lookup still gives a name, so the line is written all the same.
    if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return "?";
    return name;
}

}  // namespace

LogLevel StderrLogger::level_from_environment() {
    const char* v = std::getenv("VANTOLI_LOG");
    if (!v) return LogLevel::Warning;
    // The match is exact: "DEBUG" or an empty value falls through to Warning.
    if (std::strcmp(v, "debug") == 0) return LogLevel::Debug;
    if (std::strcmp(v, "info") == 0) return LogLevel::Info;
    if (std::strcmp(v, "error") == 0) return LogLevel::Error;
    return LogLevel::Warning;
}

std::string StderrLogger::format(LogLevel level, const std::string& thread, const std::string& line) {
    return std::string(level_letter(level)) + " [" + thread + "] " + line;
}

void StderrLogger::log(LogLevel level, const std::string& line) {
    // Checked first, so a refused line costs no name lookup and no string.
    if (!offers(level)) return;
    const std::string text = format(level, current_thread_name(), line) + "\n";
    // One write per line, so lines of threads that log at once never interleave.
    std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace vantoli
