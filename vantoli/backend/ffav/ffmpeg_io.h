#pragma once

// FFmpeg objects with owners, and the one safe way this program opens a media input: a local
// path is opened as "file:" plus its absolute path with only the file protocol allowed, a
// network address only with the protocols its scheme needs, so no text can make FFmpeg open
// something else (another protocol, a nested playlist entry, a device).

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vantoli/core/errors.h"

namespace vantoli {

class EngineByteInput;

struct AvCodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct AvFrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct AvPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwrContextFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using SwrContextPtr = std::unique_ptr<SwrContext, SwrContextFree>;

// FFmpeg's text for an error code.
std::string av_error_text(int err);

// An FFmpeg failure with its code and text.
class FfmpegError : public IoError {
public:
    FfmpegError(int code, const std::string& text) : IoError(text), _code(code) {}
    int code() const { return _code; }

private:
    int _code;
};

// The protocols FFmpeg may use for `source`: "file" for a local path, and for a network
// address only those of its scheme ("http,https,tcp,tls,crypto" for http and https).
std::string ffmpeg_protocol_whitelist(const std::string& source);

// The address FFmpeg is given: "file:" plus the absolute path for a local source, the
// address itself for a network source.
std::string ffmpeg_open_url(const std::string& source);

// How an input is opened.
struct FfmpegOpenSettings {
    std::string format;                          // forced input format, empty to probe
    std::map<std::string, std::string> options;  // protocol and demuxer options
};

// An opened input container. It owns the format context and, for a custom byte input, the
// I/O context over it; the byte input itself is shared with whoever made it.
class FfmpegInput {
public:
    ~FfmpegInput();
    FfmpegInput(const FfmpegInput&) = delete;
    FfmpegInput& operator=(const FfmpegInput&) = delete;

    // Opens a local path or network address in the safe form, reads the stream facts, and
    // throws FfmpegError with FFmpeg's text on failure. `interrupt` (may be empty) is asked
    // during blocking I/O whether to give up.
    static std::unique_ptr<FfmpegInput> open(const std::string& source,
                                             const FfmpegOpenSettings& settings,
                                             std::function<bool()> interrupt = {});
    // Opens a custom byte input. `source` is the address the bytes come from; it settles the
    // protocols any nested open may use.
    static std::unique_ptr<FfmpegInput> open_bytes(std::shared_ptr<EngineByteInput> input,
                                                   const std::string& source,
                                                   const FfmpegOpenSettings& settings,
                                                   std::function<bool()> interrupt = {});

    AVFormatContext* ctx() const { return _fmt; }
    // The byte size of the input as its I/O context reports it, 0 when unknown.
    std::int64_t io_size() const;
    // The text for an FFmpeg error code met while reading this input: the byte input's own
    // failure text where that caused it.
    std::string error_text(int err) const;
    // True when the byte input (custom or protocol) reported a read error.
    bool io_failed() const;
    // The text of that read error.
    std::string io_error_text() const;

private:
    FfmpegInput() = default;
    static int read_cb(void* opaque, std::uint8_t* buf, int size);
    static std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence);
    static int interrupt_cb(void* opaque);
    void finish_open(const std::string& url, const FfmpegOpenSettings& settings,
                     const std::string& whitelist);

    AVFormatContext* _fmt = nullptr;
    AVIOContext* _avio = nullptr;
    std::shared_ptr<EngineByteInput> _input;
    std::function<bool()> _interrupt;
    std::string _input_error;
    bool _input_failed = false;
};

// Index of the first audio stream of an opened input; -1 when it has none.
int first_audio_stream_index(const AVFormatContext* ctx);

// Settings of a decoder context before it is opened, so that a damaged frame is rejected, and
// passed over, rather than played: a FLAC frame carries a checksum of its samples, and one whose
// checksum fails would otherwise be played as the loud noise its damaged samples make.
void reject_damaged_frames(AVCodecContext* dec);

// Moves `ctx` to the last place at or before `target_ts` (in the time base of stream
// `stream_index`) that a search by byte position finds, for when FFmpeg's own seek gave up: its
// search of a file without a seek table fails where a probe lands in a hole of damaged input,
// with frames before and after it. Each probe moves by bytes and reads the time of the first frame
// after the probe; a probe that finds none (it lies in the hole, or at the end) counts as lying
// after the target. True when the input stands at such a place (at the start of the stream when
// the target comes before every probe). False, with the input wherever the probes left it, when
// the input cannot be moved by bytes, or the times the probes read do not rise with their places
// (a format whose frames do not carry their own time).
bool seek_by_byte_search(AVFormatContext* ctx, int stream_index, std::int64_t target_ts);

// Where `seek_or_rewind` left an input.
enum class SeekLanding {
    Sought,       // FFmpeg's own seek, or the search by bytes, placed it at or before the target
    StreamStart,  // neither could: it stands at the stream's start, and what follows counts from there
    Nowhere,      // not even the start could be sought: it stands wherever the attempts left it
};

// The one seek of both decoders: FFmpeg's own seek of stream `stream_index` to `target_ts` (in
// the stream's time base) with `flags`, else the search by bytes (`seek_by_byte_search`), else the
// stream's start. A decoder that goes on from wherever a failed search's probes left the input
// would play audio from somewhere in the middle while counting its place from the target. Where
// `give_up` (may be empty) answers true after FFmpeg's own seek failed (a stop, an input whose
// reads fail), nothing more is tried: Nowhere.
SeekLanding seek_or_rewind(AVFormatContext* ctx, int stream_index, std::int64_t target_ts, int flags,
                           const std::function<bool()>& give_up = {});

// Sample rate of the first audio stream of `source`, 0 when it has none or cannot be opened.
int ffmpeg_probe_sample_rate(const std::string& source,
                             const std::map<std::string, std::string>& options);

}  // namespace vantoli
