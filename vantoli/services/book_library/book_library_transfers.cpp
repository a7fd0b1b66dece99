// The book library's HTTP side: requests with the service's headers, whole-body and file
// transfers with retries, cancellation and progress, and the chapter size probe.

#include <QDir>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/task_group.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/worker_thread.h"
#include "vantoli/services/book_library/book_library_core.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {

using namespace book_library_detail;

namespace {

// A network failure (no answer, an error status, a time-out, a reset) waits longer before the
// next attempt than any other failure.
bool is_network_failure(const std::exception& e) {
    if (dynamic_cast<const HttpCanceledError*>(&e)) return false;
    if (dynamic_cast<const HttpStatusError*>(&e) || dynamic_cast<const HttpTimeoutError*>(&e))
        return true;
    if (dynamic_cast<const HttpError*>(&e))
        return std::string_view(e.what()).starts_with("HTTP request failed");
    return false;
}

void call_progress(const TransferProgress& progress, std::int64_t done, std::int64_t total) {
    if (!progress) return;
    try {
        progress(done, total);
    } catch (...) {
        // The caller's progress report never ends a transfer.
    }
}

void remove_quietly(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);  // nothing to do about a file that cannot be removed
}

}  // namespace

HttpRequest BookLibraryService::Core::make_request(const QString& url) const {
    HttpRequest req(url.toStdString());
    for (const auto& [name, value] : http_headers) {
        HttpRequest probe;
        probe.url = "http://127.0.0.1/";
        probe.add_header(name, value);
        try {
            validate_http_request(probe);
        } catch (const std::exception&) {
            continue;
        }
        req.add_header(name, value);
    }
    return req;
}

void BookLibraryService::Core::backoff(double seconds, const CancelToken& cancel) const {
    if (sleeper) {
        sleeper(seconds, cancel);
        return;
    }
    cancel.wait_for(seconds);
}

QByteArray BookLibraryService::Core::download_bytes_with_retry(const QString& url,
                                                               double timeout_sec, int attempts) {
    const int n_attempts = std::max(1, attempts);
    const CancelToken never;
    std::exception_ptr last_err;
    for (int n = 0; n < n_attempts; ++n) {
        try {
            HttpRequest req = make_request(url);
            req.set_timeout(timeout_sec);
            return http_fetch(req, BookLibraryService::MAX_COVER_BYTES).body;
        } catch (const std::exception& e) {
            last_err = std::current_exception();
            backoff((is_network_failure(e) ? 0.4 : 0.2) * (n + 1), never);
        }
    }
    std::rethrow_exception(last_err);
}

void BookLibraryService::Core::download_file_with_retry(const QString& url,
                                                        const std::filesystem::path& out_path,
                                                        double timeout_sec, int attempts,
                                                        const CancelToken* cancel,
                                                        const TransferProgress& progress,
                                                        std::int64_t expected_size) {
    if (media_cache && is_http_media_cache_candidate_url(url)) {
        try {
            MaterializeOptions o;
            if (cancel) o.cancel = cancel->child();
            o.timeout_sec = timeout_sec;
            o.progress = progress;
            if (expected_size > 0) o.known_size = expected_size;
            media_cache->materialize(url.toStdString(), out_path, o);
            return;
        } catch (const InterruptedError&) {
            throw DownloadCanceled();
        } catch (const std::exception& e) {
            log_line(logger, LogLevel::Warning, "[BOOKLIB] ",
                     std::string("media cache transfer failed, fetching directly: ") + e.what());
        }
    }

    // The body goes to a temporary beside the chapter file (the atomic writer's), renamed over it
    // only when whole, so a chapter cut off by a crash, a kill or a cancellation never counts as
    // downloaded.
    const int n_attempts = std::max(1, attempts);
    const CancelToken never;
    const CancelToken& stop = cancel ? *cancel : never;
    std::exception_ptr last_err;
    for (int n = 0; n < n_attempts; ++n) {
        try {
            if (stop.cancelled()) throw DownloadCanceled();
            HttpRequest req = make_request(url);
            req.set_timeout(timeout_sec);
            req.cancel = stop.child();  // a cancellation also ends a blocked read at once
            auto response = HttpResponse::open(req);
            const std::int64_t total = response->content_length().value_or(0);
            std::int64_t downloaded = 0;
            call_progress(progress, 0, total);
            AtomicFileWriter file(out_path);
            std::vector<char> buf(BookLibraryService::CHUNK_BYTES);
            for (;;) {
                if (stop.cancelled()) throw DownloadCanceled();
                const std::size_t got = response->read(buf.data(), buf.size());
                if (got == 0) break;
                file.write(buf.data(), got);
                downloaded += std::int64_t(got);
                call_progress(progress, downloaded, total);
            }
            response->close();
            file.commit();
            return;
        } catch (const DownloadCanceled&) {
            remove_quietly(out_path);
            throw;
        } catch (const std::exception& e) {
            remove_quietly(out_path);
            if (stop.cancelled()) throw DownloadCanceled();
            last_err = std::current_exception();
            backoff((is_network_failure(e) ? 0.6 : 0.3) * (n + 1), stop);
        }
    }
    if (stop.cancelled()) throw DownloadCanceled();
    std::rethrow_exception(last_err);
}

std::int64_t BookLibraryService::Core::content_length_for_url(const QString& url,
                                                              double timeout_sec,
                                                              const CancelToken& cancel) {
    const QString u = strip_blanks(url);
    // Only web addresses are sized; a catalogue never makes the program look at local files.
    if (!is_http_address(u) || has_control_char(u)) return 0;
    if (media_cache) {
        const std::int64_t known = media_cache->status(u.toStdString()).size;
        if (known > 0) return known;
    }
    try {
        HttpRequest head = make_request(u);
        head.method = "HEAD";
        head.set_timeout(timeout_sec);
        head.cancel = cancel;
        auto response = HttpResponse::open(head);
        const std::int64_t size = response->content_length().value_or(0);
        response->close();
        if (size > 0) return size;
    } catch (const std::exception&) {
        // A server that refuses or fails HEAD is asked for one byte instead.
    }
    try {
        HttpRequest req = make_request(u);
        req.add_header("Range", "bytes=0-0");
        req.set_timeout(timeout_sec);
        req.cancel = cancel;
        auto response = HttpResponse::open(req);
        const QString cr = QString::fromStdString(response->headers().value_or("content-range"));
        const int status = response->status();
        const std::int64_t length = response->content_length().value_or(0);
        response->close();
        if (cr.contains(u'/')) {
            const QString tail = strip_blanks(cr.mid(cr.lastIndexOf(u'/') + 1));
            std::int64_t size = 0;
            if (!tail.isEmpty()) {
                const auto n = parse_whole_number(tail);
                if (!n) return 0;  // "*": the server does not know the size either
                size = *n;
            }
            if (size > 0) return size;
        }
        if (status != 206 && length > 0) return length;
        return 0;
    } catch (const std::exception&) {
        return 0;
    }
}

std::vector<std::int64_t> BookLibraryService::Core::estimate_chapter_sizes(
    const QList<BookChapter>& chapters, double timeout_sec, const CancelToken* cancel) {
    const std::size_t n = static_cast<std::size_t>(chapters.size());
    if (n == 0) return {};
    // Everything the queries touch is theirs, so one still waiting for its server after the
    // download was cancelled touches nothing of this call.
    struct Queries {
        Queries(const QList<BookChapter>& c, std::size_t n) : chapters(c), sizes(n, 0), errors(n) {}
        // Const: the probes read it side by side, and a non-const QList would detach on access.
        const QList<BookChapter> chapters;
        std::vector<std::int64_t> sizes;
        std::vector<std::exception_ptr> errors;
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
    };
    auto q = std::make_shared<Queries>(chapters, n);
    const std::shared_ptr<Core> self = shared_from_this();
    const CancelToken never;
    TaskGroup pool(cancel ? *cancel : never, logger);
    std::exception_ptr start_error;
    const std::size_t width = std::min<std::size_t>(8, n);
    for (std::size_t i = 0; i < width; ++i) {
        const bool started = pool.start("book-size-" + std::to_string(i), [q, self, timeout_sec](const CancelToken& stop) {
            for (;;) {
                // No query starts once the download is cancelled or one query failed for good.
                if (q->failed.load() || stop.cancelled()) return;
                const std::size_t k = q->next.fetch_add(1);
                if (k >= q->sizes.size()) return;
                try {
                    const QString url = strip_blanks(q->chapters[qsizetype(k)].url);
                    q->sizes[k] =
                        url.isEmpty() ? 0 : std::max<std::int64_t>(0, self->content_length_for_url(url, timeout_sec, stop));
                } catch (...) {
                    q->errors[k] = std::current_exception();
                    q->failed.store(true);
                }
            }
        });
        if (!started) {
            if (!pool.token().cancelled())
                start_error = std::make_exception_ptr(Error("cannot start the thread book-size-" + std::to_string(i)));
            q->failed.store(true);
            break;
        }
    }
    // Each query ends within its own time-outs; after a cancel none starts, so the one in flight
    // is the most there is to wait for.
    while (!pool.join_for(0.1)) {
        if (pool.token().cancelled()) {
            if (!pool.join_for(2.0 * timeout_sec + 1.0)) throw DownloadCanceled();
            break;
        }
    }
    for (const auto& e : q->errors)
        if (e) std::rethrow_exception(e);
    if (start_error) std::rethrow_exception(start_error);
    return q->sizes;
}

// ---------------------------------------------------------------------------------------------

QByteArray BookLibraryService::_download_bytes_with_retry(const QString& url, double timeout_sec,
                                                          int attempts) {
    return _core->download_bytes_with_retry(url, timeout_sec, attempts);
}

void BookLibraryService::_download_file_with_retry(const QString& url,
                                                   const std::filesystem::path& out_path,
                                                   double timeout_sec, int attempts,
                                                   const CancelToken* cancel,
                                                   TransferProgress progress,
                                                   std::int64_t expected_size) {
    _core->download_file_with_retry(url, out_path, timeout_sec, attempts, cancel, progress,
                                    expected_size);
}

std::int64_t BookLibraryService::_content_length_for_url(const QString& url, double timeout_sec) {
    return _core->content_length_for_url(url, timeout_sec);
}

std::vector<std::int64_t> BookLibraryService::_estimate_chapter_sizes(
    const QList<BookChapter>& chapters, double timeout_sec, const CancelToken* cancel) {
    return _core->estimate_chapter_sizes(chapters, timeout_sec, cancel);
}

std::int64_t BookLibraryService::_file_size(const QString& path) {
    QString p = path;
    if (p == u"~" || p.startsWith(u"~/")) p = QDir::homePath() + p.mid(1);
    if (p.isEmpty()) return 0;
    return regular_file_size(to_path(p));
}

}  // namespace vantoli
