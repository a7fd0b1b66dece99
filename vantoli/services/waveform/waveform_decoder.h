#pragma once

// Audio decoding for waveforms: a track path, or a time range of one ("<path>#t=<start>,<end>"),
// becomes a lazily decoded sequence of mono 32-bit float blocks. A network track that is still
// downloading is read through BoundedFileReader, which shows FFmpeg only the completed prefix of
// the media cache's preallocated data file.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "vantoli/backend/ffav/engine_cache_input.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/media_ref.h"

namespace vantoli {

// The first `limit` bytes of a file as a seekable byte input: reads stop at the limit (or at the
// file's own end when that comes first), seeks are clamped to 0 .. limit, and seeks from the end
// measure from the limit. FFmpeg is told the limit as the input's size.
class BoundedFileReader : public EngineByteInput {
public:
    // Opens `path` for reading; throws IoError with the system's text when it cannot. A
    // negative limit counts as 0.
    BoundedFileReader(const std::string& path, std::int64_t limit);
    ~BoundedFileReader() override;
    BoundedFileReader(const BoundedFileReader&) = delete;
    BoundedFileReader& operator=(const BoundedFileReader&) = delete;

    std::int64_t read(std::uint8_t* buf, std::int64_t size) override;
    bool seekable() const override { return true; }
    bool readable() const { return true; }
    // whence 0, 1 or 2; any other throws ValueError "invalid whence" and moves nothing.
    std::int64_t seek(std::int64_t offset, int whence) override;
    std::int64_t size() const override { return _limit; }
    std::int64_t tell() const { return _pos; }
    void close();

private:
    int _fd = -1;
    std::int64_t _limit = 0;
    std::int64_t _pos = 0;
};

// Decodes one audio stream block by block. It owns the opened input, the bounded reader (if any),
// the decoder and the resampler; they are closed when the iteration ends, fails, or the iterator
// is destroyed, the input always before the reader. One thread pulls at a time.
class WaveformBlockIterator {
public:
    ~WaveformBlockIterator();
    WaveformBlockIterator(const WaveformBlockIterator&) = delete;
    WaveformBlockIterator& operator=(const WaveformBlockIterator&) = delete;

    // Replaces `block` with the next block of mono samples (never empty) and returns true, or
    // returns false at the end. A failure closes everything and is thrown.
    bool next(std::vector<float>& block);
    // Where the block the last next() gave begins, in samples from the first sample of the
    // waveform. Blocks follow one another without a gap, except where the stream's timestamps
    // show that audio is missing before a block (a damaged stretch that did not decode): that
    // block begins where its timestamp places it, and the missing stretch is a gap.
    std::int64_t block_at() const { return _block_at; }
    // Closes the input and then the reader; safe to call again.
    void close();

    struct Parts;

private:
    friend struct WaveformDecodeSetup;
    explicit WaveformBlockIterator(std::unique_ptr<Parts> parts);
    bool pull(std::vector<float>& block);
    bool rejected(const AVPacket* pkt, int err);
    bool read_failed(int err);
    bool end_of_input() const;
    bool resample(const AVFrame* frame, std::vector<float>& block);
    bool past_segment_end(const AVFrame* frame) const;
    std::optional<double> frame_time_sec(const AVFrame* frame) const;
    void place(const AVFrame* frame, std::int64_t samples);
    void finish();

    std::unique_ptr<Parts> _p;
    bool _finished = false;
    std::int64_t _block_at = 0;
};

// What opening the source yields, the decoding not yet begun.
struct WaveformAudio {
    int sample_rate = 48000;             // always above 0
    std::int64_t est_total_samples = 0;  // 0: no estimate
    double seg_start_sec = 0.0;
    double seg_end_sec = 0.0;  // as parsed, 0.0 without an end
    std::unique_ptr<WaveformBlockIterator> iterator;
};

// The opened input of `display_path`: the reference, the input and the bounded reader (only
// when `max_bytes` > 0). Throws ValueError "empty path" for an empty base path and ValueError
// "waveform for streams is not supported" for a network address (nothing is opened then), the
// reader's IoError, or FfmpegError with FFmpeg's text. `interrupt`, when given, is asked during
// blocking reads whether to give up.
struct OpenedWaveformInput {
    MediaRef ref;
    std::shared_ptr<BoundedFileReader> reader;  // declared first: destroyed after the input
    std::unique_ptr<FfmpegInput> container;
};
OpenedWaveformInput _open_container(const QString& display_path, std::int64_t max_bytes = 0,
                                    std::function<bool()> interrupt = {});

// Opens the source and prepares the decoding of its first audio stream into mono blocks at the
// stream's rate (48000 Hz when it reports none): seeks to the reference's start, estimates the
// samples to come (from `duration_override_ms` when that is above 0) and returns the iterator.
// Throws what _open_container throws, Error "No audio stream", or the decoder's FfmpegError;
// nothing stays open after a failure.
WaveformAudio _iter_audio_mono_f32_ffav(const QString& display_path, std::int64_t max_bytes = 0,
                                        std::int64_t duration_override_ms = 0,
                                        std::function<bool()> interrupt = {});

}  // namespace vantoli
