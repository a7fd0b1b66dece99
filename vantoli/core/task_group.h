#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/logger.h"

namespace vantoli {

// Short-lived workers that belong to one owner. Each runs with a child of the group's token, so
// `cancel_all` reaches every worker, and `join_for` tells the owner (and tests, and the quit)
// whether they are all gone. A worker that outlives `join_for` keeps running detached, so its
// body must own what it touches; the group's own state is shared with it for that reason.
class TaskGroup {
public:
    explicit TaskGroup(CancelToken parent = CancelToken(), LoggerPtr logger = {});
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Cancels what still runs and detaches it; never blocks.
    ~TaskGroup();

    // Starts `body` on a thread named `name` with its own child token. Returns false (and runs
    // nothing) once the group is cancelled, or when no thread can be made. An exception leaving
    // the body is logged as an error and ends that worker only.
    bool start(const std::string& name, std::function<void(const CancelToken&)> body);

    // Cancels every running worker and refuses new ones.
    void cancel_all();

    // Waits up to `seconds` in all for every worker started so far to end; true when none runs.
    bool join_for(double seconds);

    // Workers still running.
    int running() const;

    const CancelToken& token() const { return _token; }

    struct Shared;

private:
    CancelToken _token;
    LoggerPtr _logger;
    std::shared_ptr<Shared> _shared;
};

}  // namespace vantoli
