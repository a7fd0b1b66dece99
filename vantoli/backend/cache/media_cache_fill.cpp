#include <algorithm>

#include "vantoli/backend/cache/media_cache_io.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_service_internal.h"

// Background fill: a task that holds a lease and fills a file independently of playback, from
// its start offset to the end and then from the beginning, backing off on failures.
//
// Threads: each task runs on "MediaCacheFill-xxxx", which owns the task (and through it the
// service's core) while it runs, so a task cancelled without a join touches nothing freed.

namespace vantoli {

using namespace media_cache_detail;

bool is_permanent_http_failure(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const HttpStatusError& e) {
        return e.status() >= 400 && e.status() < 500 && e.status() != 408 && e.status() != 429;
    } catch (...) {
        return false;  // any other failure may mend
    }
}

MediaCacheBackgroundTask::MediaCacheBackgroundTask(std::shared_ptr<MediaCacheServiceCore> service,
                                                   std::string url_,
                                                   const BackgroundFillOptions& o)
    : url(std::move(url_)),
      _service(std::move(service)),
      _start_offset(std::max<std::int64_t>(0, o.start_offset)),
      _cache_dir(o.cache_dir),
      _chunk_size(std::max<std::int64_t>(65536, o.chunk_size)),
      _timeout_sec(std::max(1.0, o.timeout_sec)),
      _opener(o.opener),
      _known_size(o.known_size),
      _cancel(_service->token.child()) {}

MediaCacheBackgroundTask::~MediaCacheBackgroundTask() { _cancel.cancel(); }

std::exception_ptr MediaCacheBackgroundTask::error() const {
    std::lock_guard g(_error_lock);
    return _error;
}

void MediaCacheBackgroundTask::cancel(double join_timeout_sec) {
    _cancel.cancel();
    if (join_timeout_sec > 0.0 && !_thread.is_current()) _done.wait_for(join_timeout_sec);
}

bool MediaCacheBackgroundTask::wait(double timeout_sec) const {
    if (timeout_sec < 0) {
        _done.wait();
        return true;
    }
    return _done.wait_for(timeout_sec);
}

void MediaCacheBackgroundTask::_start() {
    auto self = shared_from_this();
    _thread.start("MediaCacheFill-" + url_hex4(url), [self] { self->_run(); });
}

void MediaCacheBackgroundTask::_run() {
    auto set_error = [this](std::exception_ptr e) {
        std::lock_guard g(_error_lock);
        _error = std::move(e);
    };
    std::unique_ptr<MediaCacheLease> lease;
    try {
        MediaCacheOpenOptions o;
        o.cache_dir = _cache_dir;
        o.chunk_size = _chunk_size;
        o.timeout_sec = _timeout_sec;
        o.opener = _opener;
        o.known_size = _known_size;
        o.cancel = _cancel;
        lease = _service->open(url, o);
        std::int64_t cursor = std::min(_start_offset, lease->size());
        bool wrapped = cursor <= 0;
        double delay = FIRST_RETRY_DELAY_SEC;
        while (!_cancel.cancelled()) {
            const MediaCacheStatus st = lease->status();
            if (st.complete) break;
            const auto missing = next_uncached_offset(st, cursor);
            if (!missing) {
                if (wrapped) break;
                cursor = 0;
                wrapped = true;
                continue;
            }
            // The budget is an option, so it may be anything: added only up to the file's end.
            const std::int64_t end =
                *missing + std::min(lease->size() - *missing, _service->background_transfer_bytes);
            try {
                MediaCacheRangeOptions ro;
                ro.priority = MediaCachePriority::BACKGROUND;
                ro.transfer_bytes = _service->background_transfer_bytes;
                ro.cancel = _cancel;
                lease->ensure_range(*missing, end, ro);
            } catch (const InterruptedError&) {
                break;
            } catch (...) {
                const auto e = std::current_exception();
                set_error(e);
                // An address that answers "gone" or "forbidden" will not mend by asking again.
                if (is_permanent_http_failure(e)) break;
                _cancel.wait_for(delay);
                delay = std::min(MAX_RETRY_DELAY_SEC, delay * 2);
                continue;
            }
            set_error(nullptr);
            delay = FIRST_RETRY_DELAY_SEC;
            cursor = end;
        }
    } catch (const InterruptedError&) {
        // Cancelled: the task ends without an error of its own.
    } catch (...) {
        set_error(std::current_exception());
    }
    if (lease) {
        try {
            lease->close();
        } catch (const std::exception& e) {
            log_line(_service->logger, LogLevel::Warning, "media cache fill: ", e.what());
        }
    }
    _done.set();
    _service->task_finished(this);
}

std::shared_ptr<MediaCacheBackgroundTask> MediaCacheServiceCore::start_fill(
    std::string_view url, const BackgroundFillOptions& o) {
    std::shared_ptr<MediaCacheBackgroundTask> task(
        new MediaCacheBackgroundTask(shared_from_this(), strip_text(url), o));
    {
        std::lock_guard g(_lock);
        _background_tasks.insert(task);
    }
    task->_start();
    return task;
}

void MediaCacheServiceCore::task_finished(const MediaCacheBackgroundTask* task) {
    std::lock_guard g(_lock);
    for (auto it = _background_tasks.begin(); it != _background_tasks.end(); ++it)
        if (it->get() == task) {
            _background_tasks.erase(it);
            break;
        }
}

std::shared_ptr<MediaCacheBackgroundTask> MediaCacheService::start_background_fill(
    std::string_view url, const BackgroundFillOptions& options) {
    return _core->start_fill(url, options);
}

std::size_t MediaCacheService::background_task_count() const {
    std::lock_guard g(_core->_lock);
    return _core->_background_tasks.size();
}

}  // namespace vantoli
