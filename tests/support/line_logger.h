/*
 * Collects log lines in memory behind one mutex, so threads may log while a test looks on. Readers
 * take the same lock, either to copy the list or to count matches in it.
 */
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli::test {

// Keeps every line a component logs, with its level.
struct LineLogger : Logger {
    void log(LogLevel level, const std::string& line) override {
        std::lock_guard g(m);
        lines.emplace_back(level, line);
    }
    // Returns a copy, which the caller can walk without the lock while logging goes on.
    std::vector<std::pair<LogLevel, std::string>> snapshot() const {
        std::lock_guard g(m);
        return lines;
    }
    // Lines at `level` that contain `part`.
    std::size_t count(LogLevel level, const std::string& part) const {
        // A line holding `part` twice counts once, and an empty `part` matches every line at the
        // level.
        std::lock_guard g(m);
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
            return l.first == level && l.second.find(part) != std::string::npos;
        }));
    }
    std::size_t warnings() const {
        std::lock_guard g(m);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.first == LogLevel::Warning; }));
    }
    // Mutable so that the const readers can lock it.
    mutable std::mutex m;
    std::vector<std::pair<LogLevel, std::string>> lines;
};

}  // namespace vantoli::test
