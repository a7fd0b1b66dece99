#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantoli/core/logger.h"

namespace vantoli {

class Event;

// Names the calling thread for debuggers and `top`; the system keeps the first 15 bytes.
void set_current_thread_name(const std::string& name);

// The threads of WorkerThread and TaskGroup whose body has not ended yet (with what it held), by
// name, whether or not anyone still waits for them; waits up to `seconds` for them to end first.
// At the process's end one of them, left behind by a join that gave up, may still read static
// objects that the exit destroys (see main_entry).
std::vector<std::string> threads_still_running(double seconds = 0.0);

// Counts a thread of ours from before it starts until its body and what that held are gone.
class RunningThreadMark {
public:
    explicit RunningThreadMark(std::string name);
    ~RunningThreadMark();
    RunningThreadMark(const RunningThreadMark&) = delete;
    RunningThreadMark& operator=(const RunningThreadMark&) = delete;

private:
    std::string _name;
};

// A background thread that can be joined with a time-out. A thread that does not end in time
// is detached, so its body must own (through shared pointers) everything it still touches.
class WorkerThread {
public:
    WorkerThread() = default;
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;
    WorkerThread(WorkerThread&&) noexcept = default;
    WorkerThread& operator=(WorkerThread&&) noexcept;
    // Detaches a thread that is still running; it never blocks.
    ~WorkerThread();

    // Starts `body` on a new thread named `name`. An exception leaving `body` ends the thread
    // and is logged as an error when a logger is given. Throws std::system_error when the
    // thread cannot be created.
    void start(const std::string& name, std::function<void()> body, LoggerPtr logger = {});

    // Waits up to `seconds` for the thread to end. Returns true when it ended (or never ran);
    // on time-out the thread is detached and false is returned.
    bool join_for(double seconds);

    // Waits with no limit for the thread to end. Only for a body that ends soon after its stop
    // and works on its caller's own frame, so it must never outlive the call that started it.
    // False, without waiting, when called from the worker's own thread.
    bool join();

    // Waits up to `seconds` for the body to end, whether the thread is still attached or was
    // detached by an earlier time-out. True when it ended (or never ran). Never joins.
    bool wait_ended(double seconds) const;

    // True while the body runs.
    bool running() const;
    bool started() const { return static_cast<bool>(_done); }
    const std::string& name() const { return _name; }
    // True when called from this worker's own thread.
    bool is_current() const;

private:
    std::thread _thread;
    std::shared_ptr<Event> _done;
    std::string _name;
    std::thread::id _id;
};

}  // namespace vantoli
