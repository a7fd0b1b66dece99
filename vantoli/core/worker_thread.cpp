#include "vantoli/core/worker_thread.h"

#include <pthread.h>

#include "vantoli/core/event.h"

namespace vantoli {

void set_current_thread_name(const std::string& name) {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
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
    _thread = std::thread([done, recorded, name, body = std::move(body), logger = std::move(logger)]() {
        set_current_thread_name(name);
        recorded->wait();
        try {
            body();
        } catch (const std::exception& e) {
            log_line(logger, LogLevel::Error, "[" + name + "] ", std::string("thread ended by an error: ") + e.what());
        } catch (...) {
            log_line(logger, LogLevel::Error, "[" + name + "] ", "thread ended by an error");
        }
        done->set();
    });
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
