#include "vantoli/core/worker_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "vantoli/core/event.h"

namespace vantoli {

namespace {

struct Running {
    std::mutex m;  // leaf
    std::condition_variable ended;
    std::map<std::string, int> by_name;
    int count = 0;
};

// Never destroyed: the threads it counts may end after the exit has begun.
Running& running_threads() {
    static Running* r = new Running;
    return *r;
}

}  // namespace

void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

RunningThreadMark::RunningThreadMark(std::string name) : _name(std::move(name)) {
    Running& r = running_threads();
    std::lock_guard g(r.m);
    ++r.by_name[_name];
    ++r.count;
}

RunningThreadMark::~RunningThreadMark() {
    Running& r = running_threads();
    {
        std::lock_guard g(r.m);
        if (--r.by_name[_name] <= 0) r.by_name.erase(_name);
        --r.count;
    }
    r.ended.notify_all();
}

std::vector<std::string> threads_still_running(double seconds) {
    Running& r = running_threads();
    std::unique_lock g(r.m);
    r.ended.wait_for(g, std::chrono::duration<double>(std::max(0.0, seconds)), [&r] { return r.count == 0; });
    std::vector<std::string> names;
    for (const auto& [name, n] : r.by_name)
        for (int i = 0; i < n; ++i) names.push_back(name);
    return names;
}

WorkerThread& WorkerThread::operator=(WorkerThread&& other) noexcept {
    if (this != &other) {
        if (_thread.joinable()) _thread.detach();
        _thread = std::move(other._thread);
        _done = std::move(other._done);
        _name = std::move(other._name);
        _id = other._id;
    }
    return *this;
}

WorkerThread::~WorkerThread() {
    if (_thread.joinable()) {
        if (_thread.get_id() == std::this_thread::get_id() || running())
            _thread.detach();
        else
            _thread.join();
    }
}

void WorkerThread::start(const std::string& name, std::function<void()> body, LoggerPtr logger) {
    if (_thread.joinable()) _thread.detach();
    auto done = std::make_shared<Event>();
    // The new thread may run before this call has recorded it; a body that asks its worker
    // whether it is current (a stop from inside the body) must see the answer of its own thread.
    auto recorded = std::make_shared<Event>();
    _name = name;
    // Counted from here, so nothing that asks after this call misses it.
    auto mark = std::make_unique<RunningThreadMark>(name);
    _thread = std::thread([done, recorded, name, mark = std::move(mark), body = std::move(body),
                           logger = std::move(logger)]() mutable {
        set_current_thread_name(name);
        recorded->wait();
        try {
            body();
        } catch (const std::exception& e) {
            log_line(logger, LogLevel::Error, "[" + name + "] ", std::string("thread ended by an error: ") + e.what());
        } catch (...) {
            log_line(logger, LogLevel::Error, "[" + name + "] ", "thread ended by an error");
        }
        // What the body held goes before the thread counts as ended.
        body = nullptr;
        mark.reset();
        done->set();
    });
    // Named from here as well: until its own naming runs, a new thread carries its creator's name,
    // and whoever looks right after this call would count it under that.
    ::pthread_setname_np(_thread.native_handle(), name.substr(0, 15).c_str());
    _id = _thread.get_id();
    _done = std::move(done);
    recorded->set();
}

bool WorkerThread::join_for(double seconds) {
    if (!_thread.joinable()) return true;
    if (_thread.get_id() == std::this_thread::get_id()) return false;
    if (_done->wait_for(seconds)) {
        _thread.join();
        return true;
    }
    _thread.detach();
    return false;
}

bool WorkerThread::join() {
    if (!_thread.joinable()) return true;
    if (_thread.get_id() == std::this_thread::get_id()) return false;
    _thread.join();
    return true;
}

bool WorkerThread::wait_ended(double seconds) const {
    if (!_done) return true;
    if (_id == std::this_thread::get_id()) return false;
    return _done->wait_for(seconds);
}

bool WorkerThread::running() const { return _done && !_done->is_set(); }

bool WorkerThread::is_current() const { return _done && _id == std::this_thread::get_id(); }

}  // namespace vantoli
