/*
 * Bridges BASS's C file callbacks to a cache-backed HTTP range reader. A call from BASS arrives at
 * a C function, goes through `BassCachedFileCallbacks`, which casts the user pointer back to the
 * adapter, and ends in a method that uses the reader held in `_reader`. `_io_lock` serialises
 * reads, seeks and the detaching of the reader, while `_stop` ends waits inside the reader.
 * Failures become a 0 result plus a stored message, because the C side cannot take an exception.
 */
#include "vantoli/backend/bass/bass_cache_file.h"

#include <exception>
#include <limits>
#include <utility>

#include "vantoli/core/errors.h"

namespace vantoli {

// The adapter befriends this struct so that the free C functions can reach its private methods. A
// null user pointer yields 0 rather than a dereference.
struct BassCachedFileCallbacks {
    static BassCachedFile* of(void* user) { return static_cast<BassCachedFile*>(user); }
    static void close(void* user) {
        if (user) of(user)->_close_from_bass();
    }
    static std::uint64_t length(void* user) { return user ? of(user)->_length() : 0; }
    static std::uint32_t read(void* buffer, std::uint32_t length, void* user) {
        return user ? of(user)->_read(buffer, length) : 0;
    }
    static std::int32_t seek(std::uint64_t offset, void* user) {
        return user ? of(user)->_seek(offset) : 0;
    }
};

// BASS is a C library: its callbacks get C linkage, and no exception may ever reach it (the
// adapter's methods catch everything they can raise).
extern "C" {
static void VANTOLI_BASS_CALLBACK bass_cached_file_close(void* user) {
    BassCachedFileCallbacks::close(user);
}
static std::uint64_t VANTOLI_BASS_CALLBACK bass_cached_file_length(void* user) {
    return BassCachedFileCallbacks::length(user);
}
static std::uint32_t VANTOLI_BASS_CALLBACK bass_cached_file_read(void* buffer,
                                                                 std::uint32_t length,
                                                                 void* user) {
    return BassCachedFileCallbacks::read(buffer, length, user);
}
static std::int32_t VANTOLI_BASS_CALLBACK bass_cached_file_seek(std::uint64_t offset,
                                                                void* user) {
    return BassCachedFileCallbacks::seek(offset, user);
}
}

namespace {

std::shared_ptr<CachedHttpRangeReader> open_reader(MediaCacheService& service,
                                                   std::string_view url,
                                                   const CancelToken& stop) {
    CachedHttpRangeReaderOptions options;
    // The stop token goes in before construction, so cancelling can already end the requests made
    // while opening.
    options.cancel = stop;
    options.prefetch = false;
    return std::make_shared<CachedHttpRangeReader>(url, service, options);
}

}  // namespace

// `_stop` is declared ahead of `_reader` in the class and so is initialised first; `open_reader`
// needs it ready. Swapping the declarations would pass an unbuilt token.
BassCachedFile::BassCachedFile(MediaCacheService& service, std::string_view url, const CancelToken& parent)
    : procs{&bass_cached_file_close, &bass_cached_file_length, &bass_cached_file_read,
            &bass_cached_file_seek},
      _stop(parent.child()),
      _reader(open_reader(service, url, _stop)) {}

BassCachedFile::~BassCachedFile() { close(); }

std::int64_t BassCachedFile::size() const {
    const auto reader = _reader.load();
    return reader ? reader->size() : 0;
}

std::string BassCachedFile::last_error() const {
    std::lock_guard lock(_error_lock);
    return _last_error;
}

void BassCachedFile::set_last_error(std::string text) {
    std::lock_guard lock(_error_lock);
    _last_error = std::move(text);
}

void BassCachedFile::cancel() { _stop.cancel(); }

// Cancels before taking `_io_lock`: a read waiting in the cache holds that lock, and without the
// cancel this would wait as long as the read does.
void BassCachedFile::close() {
    cancel();
    std::shared_ptr<CachedHttpRangeReader> reader;
    {
        // Waits for a read or seek in progress; only the first close finds a reader.
        std::lock_guard lock(_io_lock);
        reader = _reader.exchange(nullptr);
    }
    // Outside the lock: closing joins the prefetch thread, and a callback need not wait for that.
    if (reader) reader->close();
}

void BassCachedFile::_close_from_bass() { close(); }

std::uint64_t BassCachedFile::_length() const { return static_cast<std::uint64_t>(size()); }

std::uint32_t BassCachedFile::_read(void* buffer, std::uint32_t length) {
    // A reference of our own: a close in between leaves us a closed reader, which reads nothing.
    const auto reader = _reader.load();
    if (!reader || _stop.cancelled()) return 0;
    try {
        std::lock_guard lock(_io_lock);
        const auto got = reader->read(static_cast<std::uint8_t*>(buffer),
                                      static_cast<std::int64_t>(length));
        if (got <= 0) return 0;
        // Prefetch was off at opening and starts once a read has delivered bytes.
        reader->start_prefetch();
        return static_cast<std::uint32_t>(got);
    } catch (const InterruptedError&) {
        // Cancellation is no failure, so no message is stored and the backend's snapshot does not
        // report an error for it.
        return 0;
    } catch (const std::exception& e) {
        set_last_error(e.what());
        return 0;
    } catch (...) {
        set_last_error("unknown error while reading the cached file");
        return 0;
    }
}

std::int32_t BassCachedFile::_seek(std::uint64_t offset) {
    try {
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return 0;
        const auto position = static_cast<std::int64_t>(offset);
        // The end itself is a valid target: with a size of 1000, offset 1000 is accepted and 1001
        // refused. After a close the size is 0.
        if (position > size()) return 0;
        if (_stop.cancelled()) return 0;
        std::lock_guard lock(_io_lock);
        const auto reader = _reader.load();
        if (!reader) return 0;
        reader->seek(position, 0);
        return 1;
    } catch (const std::exception& e) {
        set_last_error(e.what());
        return 0;
    } catch (...) {
        set_last_error("unknown error while seeking in the cached file");
        return 0;
    }
}

}  // namespace vantoli
