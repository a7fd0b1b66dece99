#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli::test {

// Keeps every line logged to it, from any thread.
class RecordingLogger : public Logger {
public:
    void log(LogLevel level, const std::string& line) override {
        std::lock_guard g(_lock);
        _lines.emplace_back(level, line);
    }
    std::vector<std::pair<LogLevel, std::string>> lines() const {
        std::lock_guard g(_lock);
        return _lines;
    }
    // Lines at `level` that start with `prefix`.
    std::vector<std::string> matching(LogLevel level, const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : lines())
            if (l == level && text.rfind(prefix, 0) == 0) out.push_back(text);
        return out;
    }

private:
    mutable std::mutex _lock;
    std::vector<std::pair<LogLevel, std::string>> _lines;
};

}  // namespace vantoli::test
