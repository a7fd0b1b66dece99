#pragma once

// What the playback engine needs of the media cache to read a finite network file through it.
// The engine only sees these interfaces; the media cache side implements them over its
// service and its cache-backed readers, so the engine never depends on how the cache works.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vantoli/core/cancel_token.h"
#include "vantoli/core/errors.h"

namespace vantoli {

// A source of bytes that FFmpeg reads through a custom input.
class EngineByteInput {
public:
    virtual ~EngineByteInput() = default;
    // Reads up to `size` bytes into `buf`; 0 means the end of the input. Throws on a failure,
    // with a text that says what went wrong.
    virtual std::int64_t read(std::uint8_t* buf, std::int64_t size) = 0;
    // The same, but with what has arrived: it waits for the first byte only, so a demuxer reads
    // a slow source as it comes instead of a buffer's worth at a time.
    virtual std::int64_t read_some(std::uint8_t* buf, std::int64_t size) { return read(buf, size); }
    // Only a seekable input is offered seeks.
    virtual bool seekable() const = 0;
    // whence: 0 from the start, 1 from the current position, 2 from the end. Returns the new
    // position. Throws on a failure.
    virtual std::int64_t seek(std::int64_t offset, int whence) = 0;
    // Total size in bytes, 0 when unknown.
    virtual std::int64_t size() const = 0;
};

// A seekable reader of one network file over the media cache.
class EngineRangeReader : public EngineByteInput {
public:
    bool seekable() const override { return true; }
    virtual std::int64_t chunk_size() const = 0;
    // Whether the bytes start .. end are all in the cache. May throw.
    virtual bool is_range_cached(std::int64_t start, std::int64_t end) = 0;
    // True while a read waits for bytes that are being fetched in the foreground.
    virtual bool has_pending_foreground_read() = 0;
    // Starts fetching ahead of the read position in the background (once).
    virtual void start_prefetch() = 0;
    // Ends the reader's waits and releases its hold on the cache. Safe to call twice.
    virtual void close() = 0;
    // True once a read failed or ended early because the server kept breaking off, cutting
    // short or not answering the cache's transfers: reading the address directly meets the same
    // server, and FFmpeg's own reconnects would ask it again without end.
    virtual bool server_failed() const { return false; }
    // A short description of what is cached, for log lines only.
    virtual std::string cache_status_text() { return {}; }
};

// The cache refused a URL because it is a live stream; the engine then opens the URL itself.
class EngineLiveStreamError : public IoError {
public:
    EngineLiveStreamError() : IoError("live HTTP streams are not cacheable") {}
    using IoError::IoError;
};

// The engine's access to the one media cache of the process.
class EngineMediaCache {
public:
    virtual ~EngineMediaCache() = default;
    // Path of the complete cached copy of `url`, or none. May throw (the engine treats a
    // failure as none).
    virtual std::optional<std::string> complete_file(const std::string& url) = 0;
    // Opens a reader of `url` whose waits for missing data end once `stop` is cancelled. Its
    // background prefetch stays off until start_prefetch(). Throws EngineLiveStreamError for a
    // live stream, another error when the cache cannot serve the URL.
    virtual std::shared_ptr<EngineRangeReader> open_range_reader(
        const std::string& url, const CancelToken& stop, bool prime_first_chunk) = 0;
    // Byte offsets (start, end) of a playback position in a file of `size` bytes that lasts
    // `duration_sec` seconds.
    virtual std::pair<std::int64_t, std::int64_t> byte_window_for_position(
        std::int64_t size, double position_sec, double duration_sec, double window_sec,
        double pre_window_sec, std::int64_t chunk_size) = 0;
};

using EngineMediaCachePtr = std::shared_ptr<EngineMediaCache>;

// A forward-only view of a reader that starts at `start_offset`: the demuxer reads on from
// there and is offered no seeks. Closing is done on the reader, not on the view.
class EngineRangeStreamView : public EngineByteInput {
public:
    EngineRangeStreamView(std::shared_ptr<EngineRangeReader> reader, std::int64_t start_offset)
        : _reader(std::move(reader)), _whole(start_offset <= 0) {
        _reader->seek(start_offset < 0 ? 0 : start_offset, 0);
    }
    std::int64_t read(std::uint8_t* buf, std::int64_t size) override {
        return _reader->read(buf, size);
    }
    std::int64_t read_some(std::uint8_t* buf, std::int64_t size) override {
        return _reader->read_some(buf, size);
    }
    bool seekable() const override { return false; }
    std::int64_t seek(std::int64_t, int) override { throw IoError("stream view cannot seek"); }
    // The file's size for a view of all of it. A view from inside the file has none: a demuxer
    // would take the file's size for the length of what it reads and make up a duration.
    std::int64_t size() const override { return _whole ? _reader->size() : 0; }

private:
    std::shared_ptr<EngineRangeReader> _reader;
    bool _whole;
};

}  // namespace vantoli
