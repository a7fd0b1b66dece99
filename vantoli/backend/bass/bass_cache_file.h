#pragma once

// Seekable BASS callbacks backed by the shared media-cache reader. BASS plays a finite remote file
// through four user file callbacks; this adapter answers them from a cache-backed range reader, so
// BASS decodes from the local cache image while the cache downloads the ranges BASS asks for, and
// a seek in BASS becomes a seek in the reader.
//
// The callbacks are plain C functions: the owner passes `user_value()` as the BASS user value
// when it creates the stream, and keeps the adapter alive until the stream has been freed.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vantoli/backend/bass/bass_api.h"
#include "vantoli/backend/cache/media_cache_reader.h"
#include "vantoli/core/event.h"
#include "vantoli/core/shared_slot.h"

namespace vantoli {

class BassCachedFile {
public:
    // Opens a reader on the URL with prefetch off, watching this adapter's stop flag. Opening
    // may contact the server (up to the network time-out). Errors of the reader's construction
    // (LiveMediaStreamError, HttpRangeNotSupportedError, network errors) leave unchanged.
    // `service` must outlive the adapter. Cancelling `parent` cancels the adapter, the opening
    // included (which then ends with InterruptedError).
    BassCachedFile(MediaCacheService& service, std::string_view url, const CancelToken& parent = CancelToken());
    ~BassCachedFile();
    BassCachedFile(const BassCachedFile&) = delete;
    BassCachedFile& operator=(const BassCachedFile&) = delete;

    // The reader's file size in bytes; 0 once closed.
    std::int64_t size() const;
    // The message of the latest failed read or seek; empty until one fails, never cleared.
    std::string last_error() const;

    // The callbacks in BASS's order, valid for the program's life.
    const BASS_FILEPROCS procs;
    // The user value BASS hands back to the callbacks: this adapter.
    void* user_value() { return this; }

    // Releases a read or seek waiting in the cache; later reads and seeks return 0. Never blocks.
    void cancel();
    // Cancels, waits for a read or seek in progress, detaches the reader and closes it.
    // Repeatable; BASS's close callback calls it too.
    void close();

private:
    // What the C callbacks (in the source file) call on the adapter named by the user value.
    friend struct BassCachedFileCallbacks;
    void _close_from_bass();
    std::uint64_t _length() const;
    std::uint32_t _read(void* buffer, std::uint32_t length);
    std::int32_t _seek(std::uint64_t offset);
    void set_last_error(std::string text);

    // The reader's parent token: cancelling it ends the reader's waits and requests.
    const CancelToken _stop;
    // Present from construction until the first close.
    SharedSlot<CachedHttpRangeReader> _reader;
    std::recursive_mutex _io_lock;
    mutable std::mutex _error_lock;
    std::string _last_error;
};

}  // namespace vantoli
