#pragma once

// An extractor run by a test: it records every read and the thread it ran on, answers through
// `answer` (by default an entry titled with the path), and holds the tracks named by `hold` and
// the paths named by `hold_path` until the test releases them.

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

class ScriptedExtractor : public Extractor {
public:
    std::function<MetadataEntry(std::int64_t, const QString&)> answer;

    MetadataEntry extract(std::int64_t id, const QString& path) override {
        char name[16] = {0};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::unique_lock lk(_m);
            _calls.emplace_back(id, path);
            _threads.insert(name);
            ++_entered[id];
            _cv.notify_all();
            _cv.wait(lk, [&] { return !_held.count(id) && !_held_paths.count(path); });
        }
        if (answer) return answer(id, path);
        MetadataEntry e(id, path);
        e.title = path;
        return e;
    }
    void hold(std::int64_t id) {
        std::lock_guard lk(_m);
        _held.insert(id);
    }
    void release(std::int64_t id) {
        std::lock_guard lk(_m);
        _held.erase(id);
        _cv.notify_all();
    }
    void hold_path(const QString& path) {
        std::lock_guard lk(_m);
        _held_paths.insert(path);
    }
    void release_path(const QString& path) {
        std::lock_guard lk(_m);
        _held_paths.erase(path);
        _cv.notify_all();
    }
    // Waits until the track's scan has started `times` times.
    void wait_entered(std::int64_t id, int times = 1) {
        std::unique_lock lk(_m);
        _cv.wait(lk, [&] { return _entered[id] >= times; });
    }
    std::vector<ScanItem> calls() const {
        std::lock_guard lk(_m);
        return _calls;
    }
    std::set<std::string> threads() const {
        std::lock_guard lk(_m);
        return _threads;
    }

private:
    mutable std::mutex _m;
    std::condition_variable _cv;
    std::vector<ScanItem> _calls;
    std::set<std::string> _threads;
    std::set<std::int64_t> _held;
    std::set<QString> _held_paths;
    std::map<std::int64_t, int> _entered;
};

}  // namespace vantoli
