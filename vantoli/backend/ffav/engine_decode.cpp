// The engine's decode thread: source preparation and opening, decoding, resampling, channel
// adaptation and ring writing, with in-place seeks served between two packets.

#include <QString>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <thread>

#include "vantoli/backend/ffav/audio_packets.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/core/numeric.h"
#include "vantoli/core/text_rules.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace vantoli {

namespace {

using Clock = std::chrono::steady_clock;

// A full ring is refilled once the output has played it down to this share of its capacity: the
// decode thread then wakes once every few seconds of audio (8 s with the 16 s ring of the default
// settings), not for every block the output takes.
constexpr double kRingRefillLevel = 0.5;
// How much longer than the ring takes to play down to that level a wait may last. Every event that
// matters (the level reached, a stop, a seek) ends the wait at once; the bound is a guard only.
constexpr double kRingWaitSlackSec = 1.0;
// How far a run decodes ahead of the output from a new place (its start, each seek): the read-ahead
// then doubles each time the output has played half of it, up to the whole ring. A listener who
// skips about throws away what was decoded ahead of the place left; a ring filled at once from
// each new place decoded its whole length again for every seek (16 s with the default settings),
// where this decodes about twice what was played since, and the ring is full within seconds.
constexpr double kFirstReadAheadSec = 1.0;
// The least step of the stream's times past the frames written that counts as a hole the position
// jumps over: more than the longest frame of the common codecs (FLAC's 4608 samples), so a stream
// whose frames follow one another never jumps.
constexpr double kHoleSec = 0.15;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// Whether an Ogg source that starts at its beginning is read through a forward-only view:
// yes unless its last chunk is already cached, so that probing the tail costs no wait.
bool _use_sequential_ogg_cache_view(const std::string& source, double start_position_sec,
                                    EngineRangeReader* range_reader) {
    if (!is_ogg_like_url(q(source)) || start_position_sec > 0.0) return false;
    if (!range_reader) return true;
    try {
        const std::int64_t size = range_reader->size();
        const std::int64_t chunk = range_reader->chunk_size();
        if (size <= 0 || chunk <= 0) return true;
        const std::int64_t tail_start = std::max<std::int64_t>(0, size - chunk);
        return !range_reader->is_range_cached(tail_start, size);
    } catch (...) {
        // Not knowing what is cached is answered as for a tail that is not: the forward view
        // never waits for the tail, the seekable reader might.
        return true;
    }
}

// What the demuxer is opened on: a path or address, or a custom byte input.
struct PreparedInput {
    std::string text;
    std::shared_ptr<EngineByteInput> bytes;
    const char* kind() const {
        if (!bytes) return "path";
        return bytes->seekable() ? "reader" : "stream-view";
    }
};

void close_reader(const std::shared_ptr<EngineRangeReader>& r) {
    if (!r) return;
    try {
        r->close();
    } catch (...) {
        // The reader is done with either way; a close that fails leaves nothing to act on.
    }
}

struct Opened {
    std::unique_ptr<FfmpegInput> container;
    std::shared_ptr<EngineRangeReader> range_reader;
    bool native_fallback = false;
};

// The settings for opening the address itself: the caller's source options only.
FfmpegOpenSettings plain_open_settings(const std::optional<SourceOptions>& source_options) {
    FfmpegOpenSettings plain;
    if (source_options) plain.options = *source_options;
    return plain;
}

// Opens a prepared cache input, retrying the address itself when the cache input fails: a
// server may answer the discovery and only refuse byte ranges when the demuxer first reads.
// Not when the server failed the cache's transfers (broke them off, cut them short, fell
// silent): the address read directly is the same server, whose reads FFmpeg's reconnects would
// go on asking again, a few bytes at a time, without end. The open fails with the reads' reason.
Opened _open_container_with_native_fallback(const std::string& source, const PreparedInput& input,
                                            const FfmpegOpenSettings& open_kwargs,
                                            const std::optional<SourceOptions>& source_options,
                                            std::shared_ptr<EngineRangeReader> range_reader,
                                            const std::function<bool()>& interrupt) {
    try {
        Opened o;
        o.container = input.bytes ? FfmpegInput::open_bytes(input.bytes, source, open_kwargs, interrupt)
                                   : FfmpegInput::open(input.text, open_kwargs, interrupt);
        o.range_reader = std::move(range_reader);
        return o;
    } catch (...) {
        if (!range_reader || range_reader->server_failed()) throw;
    }
    close_reader(range_reader);
    Opened o;
    o.container = FfmpegInput::open(source, plain_open_settings(source_options), interrupt);
    o.native_fallback = true;
    return o;
}

}  // namespace

int AudioEngine::_adapt_channels_to_interleaved(const float* const* planes, int in_ch, int frames,
                                                int out_ch, std::vector<float>& out) {
    if (!planes || in_ch <= 0 || frames <= 0) return 0;
    const int k = out_ch == 1 ? 1 : out_ch == 2 ? 2 : 4;
    if (k == 4 && in_ch == 3) return 0;
    for (int c = 0; c < std::min(in_ch, 8); ++c)
        if (!planes[c]) return 0;
    try {
        out.resize(static_cast<std::size_t>(frames) * k);
    } catch (...) {
        // No memory for the block: it is dropped, as a block that cannot be adapted is.
        return 0;
    }
    float* o = out.data();
    const float* p0 = planes[0];
    if (k == 1) {
        if (in_ch == 1) {
            std::copy(p0, p0 + frames, o);
        } else {
            const float* p1 = planes[1];
            for (int f = 0; f < frames; ++f) o[f] = (p0[f] + p1[f]) / 2.0f;
        }
        return 1;
    }
    if (k == 2) {
        if (in_ch == 1) {
            for (int f = 0; f < frames; ++f) o[2 * f] = o[2 * f + 1] = p0[f];
        } else if (in_ch == 2) {
            const float* p1 = planes[1];
            for (int f = 0; f < frames; ++f) {
                o[2 * f] = p0[f];
                o[2 * f + 1] = p1[f];
            }
        } else {
            // Fold down by parity alone: even rows make the left channel, odd rows the right.
            const int n_even = (in_ch + 1) / 2;
            const int n_odd = in_ch / 2;
            for (int f = 0; f < frames; ++f) {
                float l = 0.0f, r = 0.0f;
                for (int c = 0; c < in_ch; c += 2) l += planes[c][f];
                for (int c = 1; c < in_ch; c += 2) r += planes[c][f];
                l /= static_cast<float>(n_even);
                o[2 * f] = l;
                o[2 * f + 1] = n_odd > 0 ? r / static_cast<float>(n_odd) : l;
            }
        }
        return 2;
    }
    // Four channels: two stereo pairs for the output's mixer.
    if (in_ch >= 4) {
        const float *p1 = planes[1], *p2 = planes[2], *p3 = planes[3];
        for (int f = 0; f < frames; ++f) {
            o[4 * f] = p0[f];
            o[4 * f + 1] = p1[f];
            o[4 * f + 2] = p2[f];
            o[4 * f + 3] = p3[f];
        }
    } else {
        const float* p1 = in_ch == 2 ? planes[1] : p0;
        for (int f = 0; f < frames; ++f) {
            o[4 * f] = p0[f];
            o[4 * f + 1] = p1[f];
            o[4 * f + 2] = 0.0f;
            o[4 * f + 3] = 0.0f;
        }
    }
    return 4;
}

std::optional<std::string> AudioEngine::complete_cached_source(const Shared& s,
                                                               const std::string& source) {
    if (!is_http_media_cache_candidate_url(q(source))) return std::nullopt;
    if (!s.media_cache) return std::nullopt;
    try {
        auto path = s.media_cache->complete_file(source);
        if (path && !path->empty()) return path;
    } catch (const std::exception& e) {
        s.warn(std::string("complete cached copy not found: ") + e.what());
    }
    return std::nullopt;
}

namespace {

// The work of one decode run after its source is open.
class Decoder {
public:
    Decoder(const std::shared_ptr<AudioEngine::Shared>& s, const DecodeRunConfig& run,
            const std::string& source, const CancelToken& stop, RingBuffer& rb,
            const std::shared_ptr<const void>& token, FfmpegInput& container,
            bool using_cached_seekable_source, std::optional<double> cached_mp3_preroll_sec,
            std::int64_t demux_source_size, int out_sr, int want_ch, Clock::time_point t0)
        : _s(s),
          _run(run),
          _source(source),
          _stop(stop),
          _rb(rb),
          _token(token),
          _in(container),
          _ctx(container.ctx()),
          _using_cached(using_cached_seekable_source),
          _cached_mp3_preroll_sec(cached_mp3_preroll_sec),
          _demux_size(demux_source_size),
          _out_sr(out_sr),
          _want_ch(want_ch),
          _t0(t0) {}

    // Returns normally at the end of the input, on a stop and when the rest is padding;
    // throws for any other failure.
    void run(const std::shared_ptr<EngineRangeReader>& range_reader) {
        // 1. The stream.
        _si = first_audio_stream_index(_ctx);
        if (_si < 0) {
            _s->set_error_if_active(_token, std::string("No audio stream found"));
            _rb.set_eof(true);
            return;
        }
        _stream = _ctx->streams[_si];
        // Only the audio stream is demuxed; the others (a cover, a video) are never read.
        for (unsigned i = 0; i < _ctx->nb_streams; ++i)
            if (static_cast<int>(i) != _si) _ctx->streams[i]->discard = AVDISCARD_ALL;

        // 2. The duration.
        double detected = 0.0;
        if (_ctx->duration != AV_NOPTS_VALUE && _ctx->duration > 0) {
            detected = static_cast<double>(_ctx->duration) / 1000000.0;
        } else if (_stream->duration != AV_NOPTS_VALUE && _stream->duration > 0 &&
                   _stream->time_base.num > 0 && _stream->time_base.den > 0) {
            detected = static_cast<double>(_stream->duration) * av_q2d(_stream->time_base);
        }
        if (detected > 0.0) _s->set_duration_if_active(_token, detected);
        _rejects.emplace(_stream->time_base, bytes_per_sec(detected));
        // The stream's own times place what is written; not those of an MP3 read from a window of
        // its bytes, whose demuxer counts from the window, nor a source of no known length (a
        // live stream), whose times can begin anywhere.
        _duration_sec = detected > 0.0 ? detected : _run.source_duration_sec;
        _follow_times = !_cached_mp3_preroll_sec && _duration_sec > 0.0 && _stream->time_base.num > 0 &&
                        _stream->time_base.den > 0;
        if (_stream->start_time != AV_NOPTS_VALUE && _stream->time_base.num > 0 && _stream->time_base.den > 0)
            _stream_start_sec = std::max(0.0, static_cast<double>(_stream->start_time) * av_q2d(_stream->time_base));

        open_decoder();

        // 3. Start seek; an MP3 stream view already begins at its window.
        begin_epoch(_run.epoch, _run.start_pos_sec, _run.start_pos_sec <= 0.0);
        _began_at_place = _run.start_pos_sec > 0.0 && _cached_mp3_preroll_sec.has_value();
        if (_run.start_pos_sec > 0.0 && !_cached_mp3_preroll_sec) {
            try {
                if (_do_seek(_run.start_pos_sec) == SeekLanding::Sought) {
                    _began_at_place = true;
                    begin_trim(_run.start_pos_sec);
                } else {
                    _s->warn("start position " + format_fixed(_run.start_pos_sec, 3) +
                             " s not found: the source plays from its start");
                    begin_epoch(_run.epoch, _run.start_pos_sec, true);
                }
            } catch (const std::exception& e) {
                // A file without a seek table (FFmpeg's FLAC files have none) is searched by
                // reading it, and a stop ends those reads on purpose: the run ends, nothing failed.
                if (_stop.cancelled()) {
                    _rb.set_eof(true);
                    return;
                }
                // The source plays from its beginning, as a source that cannot seek does.
                _s->warn(std::string("start position not reached: ") + e.what());
            }
        }
        // 4. Prefetch.
        if (range_reader) range_reader->start_prefetch();
        restart_read_ahead();
        // 6. The MP3 drop, ties to the even neighbour.
        _mp3_preroll_frames = static_cast<std::int64_t>(
            std::nearbyint(_cached_mp3_preroll_sec.value_or(0.0) * _out_sr));

        AvPacketPtr pkt(av_packet_alloc());
        AvFramePtr frame(av_frame_alloc());
        if (!pkt || !frame) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));

        bool ended = false;    // a real end of input: drain the decoder
        bool at_end = false;   // the input ended, really or in padding
        while (!_stop.cancelled()) {
            bool restart = false;
            for (;;) {
                const int ret = av_read_frame(_ctx, pkt.get());
                if (ret == AVERROR_EOF) {
                    // A read error of the input can surface as the end of the file; only a
                    // clean end of input ends the track normally.
                    if (_in.io_failed() && !_stop.cancelled())
                        throw FfmpegError(AVERROR(EIO), _in.io_error_text());
                    ended = !_stop.cancelled();
                    break;
                }
                if (ret < 0) {
                    if (_stop.cancelled()) break;
                    // Damaged input the demuxer could not read (a broken Ogg page): it looks for
                    // the next place it can read at its next call, as the decoder goes on after
                    // a packet it rejected, within the same bound.
                    if (!_in.io_failed() && is_damaged_input_read_error(ret) &&
                        !_rejects->read_failed(_ctx->pb ? avio_tell(_ctx->pb) : -1, ret)) {
                        drop_held();
                        continue;
                    }
                    throw FfmpegError(ret, _in.error_text(ret));
                }
                _rejects->packet_read();
                if (pkt->stream_index != _si) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                if (_stop.cancelled()) {
                    av_packet_unref(pkt.get());
                    break;
                }
                if (_s->seek_evt.is_set()) {
                    av_packet_unref(pkt.get());
                    apply_seek();
                    restart = true;
                    break;
                }
                const bool padding = decode_packet(pkt.get(), frame.get());
                av_packet_unref(pkt.get());
                if (padding) {
                    at_end = !_stop.cancelled();
                    break;
                }
            }
            if (!restart) break;
        }

        if (ended) {
            at_end = true;
            // The decoder gives up the frames it still holds.
            if (avcodec_send_packet(_dec.get(), nullptr) >= 0) {
                while (!_stop.cancelled() && avcodec_receive_frame(_dec.get(), frame.get()) >= 0) {
                    if (is_damaged_frame(frame.get())) {
                        _rejects->rejected(nullptr, AVERROR_INVALIDDATA);
                        drop_held();
                    } else {
                        _rejects->decoded();
                        take_frame(frame.get());
                    }
                    av_frame_unref(frame.get());
                }
            }
        }
        // Frames still held after a damaged stretch at the end never became a run of sound.
        drop_held();
        // A source from which not one packet decoded is not played at all: it fails as a source
        // the decoder cannot read. Not where the audio ended before the place a start or a seek
        // asked for: the frames dropped on the way to it decoded, however few (a seek that lands
        // on the last whole frame of a cut file finds one before the cut), and the chapter
        // played to its end. Nor in a run that began at a place found in the chapter (a seek
        // that restarts the run, a resume): what lies before it is not this run's to judge, and
        // a damaged end from there on ends the chapter as it does after a seek in place.
        const bool ended_before_target = _pending_trim > 0;
        if (at_end && !_stop.cancelled() && _rejects->nothing_decoded() && !ended_before_target && !_began_at_place)
            throw FfmpegError(_rejects->first_error(), av_error_text(_rejects->first_error()));
        if (at_end && !_stop.cancelled()) report_undecodable_tail();
        // 8. Drain the resampler; its writes stop at once after a stop.
        try {
            drain_resampler();
        } catch (const std::exception& e) {
            // The last few milliseconds are lost; the end mark still follows.
            _s->warn(std::string("resampler drain failed: ") + e.what());
        }
        report_passed_over();
        // 9. The end mark.
        _rb.set_eof(true);
    }

private:
    void open_decoder() {
        const AVCodec* codec = avcodec_find_decoder(_stream->codecpar->codec_id);
        if (!codec)
            throw FfmpegError(AVERROR_DECODER_NOT_FOUND, av_error_text(AVERROR_DECODER_NOT_FOUND));
        _dec.reset(avcodec_alloc_context3(codec));
        if (!_dec) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
        int ret = avcodec_parameters_to_context(_dec.get(), _stream->codecpar);
        if (ret < 0) throw FfmpegError(ret, av_error_text(ret));
        _dec->pkt_timebase = _stream->time_base;
        reject_damaged_frames(_dec.get());
        ret = avcodec_open2(_dec.get(), codec, nullptr);
        if (ret < 0) throw FfmpegError(ret, av_error_text(ret));
    }

    // The container seek: in microseconds for an address read directly (more reliable for
    // many HTTP sources), otherwise in the audio stream's own time base. It lands at or before
    // the target; the frames before the target are then dropped, so the seek is exact.
    // A seek target far past any file (a position from the bus can be anything) asks for the
    // largest timestamp instead of an undefined conversion.
    static std::int64_t to_timestamp(double t) {
        return clamp_to_int<std::int64_t>(t, 0, std::numeric_limits<std::int64_t>::max() / 2);
    }

    // FFmpeg's search of a file without a seek table gives up where it probes a hole of damaged
    // input; a search by bytes then finds a place before the target, and where that fails too the
    // stream plays from its start (the landing says which). An input whose reads fail is neither
    // searched nor rewound: the failure is the answer, and so is a failed seek of an address read
    // directly. Throws when the input could not be moved.
    SeekLanding _do_seek(double sec) {
        const double s = std::max(0.0, sec);
        constexpr int flags = AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD;
        const AVRational tb = _stream->time_base;
        const bool direct_network = is_network_media_source(q(_source)) && !_using_cached;
        if (direct_network || tb.num <= 0 || tb.den <= 0) {
            const int ret = av_seek_frame(_ctx, -1, to_timestamp(s * 1000000.0), flags);
            if (ret < 0) throw FfmpegError(ret, _in.error_text(ret));
            return SeekLanding::Sought;
        }
        const SeekLanding landed = seek_or_rewind(_ctx, _si, to_timestamp(s / av_q2d(tb)), flags,
                                                  [this] { return _stop.cancelled() || _in.io_failed(); });
        if (landed != SeekLanding::Nowhere) return landed;
        if (_in.io_failed()) throw FfmpegError(AVERROR(EIO), _in.io_error_text());
        throw IoError("no seek found the position, nor the stream's start");
    }

    void apply_seek() {
        bool applied = false;
        try {
            _s->seek_evt.clear();
            const double sec = _s->seek_req_sec.load();
            const std::uint64_t epoch = _s->seek_epoch.load();
            const SeekLanding landed = _do_seek(sec);
            _rejects->moved();
            avcodec_flush_buffers(_dec.get());
            _swr.reset();  // made again at the next frame: nothing of the old position survives
            _rb.clear();
            drop_held();
            _holding = false;
            _trim_target.reset();
            _pending_trim = 0;
            begin_epoch(epoch, sec, landed == SeekLanding::StreamStart);
            if (landed == SeekLanding::Sought) {
                begin_trim(sec);
            } else {
                _s->warn("seek to " + format_fixed(sec, 3) + " s found no place: the source plays from its start");
            }
            restart_read_ahead();
            applied = true;
        } catch (const std::exception& e) {
            // The seek is reported as not applied, and the caller restarts at the target. A stop
            // that ended the seek's reads is no failure of the seek.
            if (!_stop.cancelled()) _s->warn(std::string("in-place seek failed: ") + e.what());
            _rb.clear();
        }
        _s->seek_applied.store(applied);
        _s->seek_applied_evt.set();
    }

public:
    // One line for the run, however many packets it passed over.
    void report_passed_over() const {
        if (!_rejects || _rejects->passed_over() == 0) return;
        std::string where;
        if (_rejects->first_at_sec() >= 0.0) where = " at " + format_fixed(_rejects->first_at_sec(), 2) + " s";
        _s->warn("passed over " + std::to_string(_rejects->passed_over()) +
                 " packet(s) that did not decode, the first" + where + ": " +
                 av_error_text(_rejects->first_error()));
    }

    // A run that reached the end of its input in a damaged stretch played its chapter only in
    // part: what could not be played is told in the log and to the engine's status.
    void report_undecodable_tail() {
        const double tail = _rejects->since_sound_sec();
        if (tail < kUndecodableTailSec) return;
        _s->warn("the last " + format_fixed(tail, 1) +
                 " s of the source could not be decoded: the chapter ends where its audio does");
        _s->set_undecodable_tail_if_active(_token, tail);
    }

private:
    // The input's bytes per second of audio, for measuring a stretch by its bytes; 0 when unknown.
    double bytes_per_sec(double duration_sec) const {
        if (_stream->codecpar->bit_rate > 0) return static_cast<double>(_stream->codecpar->bit_rate) / 8.0;
        if (_ctx->bit_rate > 0) return static_cast<double>(_ctx->bit_rate) / 8.0;
        if (_demux_size > 0 && duration_sec > 0.0) return static_cast<double>(_demux_size) / duration_sec;
        return 0.0;
    }

    // A packet the decoder rejected: true when it was zero padding at the end of the input, which
    // ends the input there. Any other such packet is passed over, and decoding goes on with the
    // next one, unless it ends a stretch too long to be a hole in a good file.
    bool reject(const AVPacket* pkt, int err) {
        // No memory is no fault of the packet.
        if (err == AVERROR(ENOMEM)) throw FfmpegError(err, av_error_text(err));
        if (err == AVERROR_INVALIDDATA && pkt && is_zero_padding_at_eof(pkt, _demux_size)) return true;
        if (_rejects->rejected(pkt, err)) throw FfmpegError(err, av_error_text(err));
        drop_held();
        return false;
    }

    // A decoded frame plays, unless it comes after input the decoder could not decode: then it is
    // held until kSoundRunFrames in a row have decoded, and dropped if another rejection comes
    // first. A frame the decoder made of damaged bytes between rejected packets is noise, often
    // far louder than the chapter; audio after a hole decodes frame after frame, and the held
    // frames play with the run.
    void take_frame(AVFrame* f) {
        if (!_holding) {
            process_frame(f, true);
            return;
        }
        if (_held_count + 1 < kSoundRunFrames) {
            if (static_cast<int>(_held.size()) <= _held_count) {
                _held.emplace_back(av_frame_alloc());
                if (!_held.back()) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
            }
            av_frame_move_ref(_held[_held_count++].get(), f);
            return;
        }
        _holding = false;
        for (int i = 0; i < _held_count; ++i) {
            process_frame(_held[i].get(), true);
            av_frame_unref(_held[i].get());
        }
        _held_count = 0;
        process_frame(f, true);
    }
    // Input that did not decode: the frames held since the last rejection go, and the next ones
    // wait for a run.
    void drop_held() {
        for (int i = 0; i < _held_count; ++i) av_frame_unref(_held[i].get());
        _held_count = 0;
        _holding = true;
    }

    // Returns true when the packet was zero padding at the end of the input.
    bool decode_packet(AVPacket* pkt, AVFrame* frame) {
        int ret = avcodec_send_packet(_dec.get(), pkt);
        if (ret < 0 && ret != AVERROR(EAGAIN)) return reject(pkt, ret);
        for (;;) {
            ret = avcodec_receive_frame(_dec.get(), frame);
            if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
            if (ret < 0) return reject(pkt, ret);
            if (is_damaged_frame(frame)) {
                av_frame_unref(frame);
                if (reject(pkt, AVERROR_INVALIDDATA)) return true;
                continue;
            }
            _rejects->decoded();
            if (!_first_frame_logged) {
                _first_frame_logged = true;
                _s->log("first decoded frame after " + format_fixed(ms_since(_t0), 1) + " ms");
            }
            if (!_stop.cancelled()) take_frame(frame);
            av_frame_unref(frame);
        }
        return false;
    }

    bool ensure_resampler(const AVFrame* f) {
        const int in_rate = f->sample_rate > 0 ? f->sample_rate : _dec->sample_rate;
        if (in_rate <= 0) return false;
        AVChannelLayout in_layout{};
        if (f->ch_layout.nb_channels > 0) {
            if (av_channel_layout_copy(&in_layout, &f->ch_layout) < 0) return false;
        } else if (_dec->ch_layout.nb_channels > 0) {
            if (av_channel_layout_copy(&in_layout, &_dec->ch_layout) < 0) return false;
        } else {
            return false;
        }
        if (in_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
            const int n = in_layout.nb_channels;
            av_channel_layout_uninit(&in_layout);
            av_channel_layout_default(&in_layout, n);
        }
        const auto fmt = static_cast<AVSampleFormat>(f->format);
        const bool same = _swr && _swr_in_rate == in_rate && _swr_in_fmt == fmt &&
                          av_channel_layout_compare(&_swr_in_layout, &in_layout) == 0;
        if (same) {
            av_channel_layout_uninit(&in_layout);
            return true;
        }
        _swr.reset();
        const int out_rate = _run.resample_enabled ? _out_sr : in_rate;
        SwrContext* swr = nullptr;
        int ret = swr_alloc_set_opts2(&swr, &in_layout, AV_SAMPLE_FMT_FLTP, out_rate, &in_layout,
                                      fmt, in_rate, 0, nullptr);
        if (ret < 0 || !swr) {
            swr_free(&swr);
            av_channel_layout_uninit(&in_layout);
            return false;
        }
        if (swr_init(swr) < 0) {
            swr_free(&swr);
            av_channel_layout_uninit(&in_layout);
            return false;
        }
        _swr.reset(swr);
        av_channel_layout_uninit(&_swr_in_layout);
        _swr_in_layout = in_layout;
        _swr_in_rate = in_rate;
        _swr_in_fmt = fmt;
        _swr_out_rate = out_rate;
        _channels = in_layout.nb_channels;
        return true;
    }

    bool ensure_planes(int samples) {
        if (samples <= 0) return false;
        if (static_cast<int>(_planes.size()) != _channels) _planes.assign(_channels, {});
        _plane_ptrs.resize(_channels);
        for (int c = 0; c < _channels; ++c) {
            if (static_cast<int>(_planes[c].size()) < samples) _planes[c].resize(samples);
            _plane_ptrs[c] = _planes[c].data();
        }
        return true;
    }

    void process_frame(const AVFrame* f, bool with_drop) {
        if (!f || f->nb_samples <= 0) return;
        if (!ensure_resampler(f)) return;
        const int max_out = swr_get_out_samples(_swr.get(), f->nb_samples);
        if (!ensure_planes(max_out)) return;
        auto** out = reinterpret_cast<std::uint8_t**>(_plane_ptrs.data());
        const int n = swr_convert(_swr.get(), out, max_out,
                                  const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
        if (_trim_target) plan_trim(f);
        if (n <= 0) return;
        write_planes(n, with_drop, frame_time_sec(f));
    }

    // The stream's own time of a frame's start; NaN when it has none.
    double frame_time_sec(const AVFrame* f) const {
        const AVRational tb = _stream->time_base;
        if (f->best_effort_timestamp == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0)
            return std::numeric_limits<double>::quiet_NaN();
        return static_cast<double>(f->best_effort_timestamp) * av_q2d(tb);
    }

    // A new output epoch: the engine counts its frames from `engine_sec` on. Where the input was
    // rewound to the stream's start instead, its audio counts from there: the epoch begins with a
    // jump back to the start.
    void begin_epoch(std::uint64_t epoch, double engine_sec, bool from_start) {
        _epoch = epoch;
        _epoch_sec = std::max(0.0, engine_sec);
        _epoch_written = 0;
        _epoch_jump = 0.0;
        // The stream's own time of the place the engine calls its start: a stream may begin
        // its times anywhere.
        _clock_offset = from_start ? _stream_start_sec : 0.0;
        _s->begin_jumps(epoch);
        if (from_start && _epoch_sec > 0.0) {
            _epoch_jump = -_epoch_sec;
            _s->add_jump(_epoch, 0, _epoch_jump);
        }
    }

    // `frames` are about to be written, the first of them from the stream's time `at_sec` (NaN:
    // unknown). Where the stream's times say they lie further on than the epoch's count (a hole
    // was passed over before them), the engine is told of the jump, so the position follows the
    // sound. Times that run backwards, or beyond the stream's end, are no measure, and a step
    // shorter than a frame or two is no hole.
    void place(double at_sec, std::int64_t frames) {
        if (_follow_times && std::isfinite(at_sec)) {
            const double expected = _epoch_sec + _clock_offset + _epoch_jump +
                                    static_cast<double>(_epoch_written) / _swr_out_rate;
            const double gap = at_sec - expected;
            if (gap > kHoleSec && at_sec - _clock_offset <= _duration_sec + kHoleSec) {
                _epoch_jump += gap;
                _s->add_jump(_epoch, _epoch_written, _epoch_jump);
            }
        }
        _epoch_written += frames;
    }

    // Where the audio after a seek begins: the frames before the target are dropped. The first
    // frame after the seek says how much by its own time; a later frame that begins after the one
    // before it ended (the decoder passed over a hole between them) takes off what the hole held,
    // which never comes, so the audio still begins at the target.
    void begin_trim(double target_sec) {
        _trim_target = std::max(0.0, target_sec);
        _trim_started = false;
        _pending_trim = 0;
    }
    void plan_trim(const AVFrame* f) {
        if (_trim_started && _pending_trim <= 0) {
            _trim_target.reset();
            return;
        }
        const AVRational tb = _stream->time_base;
        const std::int64_t pts = f->best_effort_timestamp;
        if (pts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) {
            // Without a time the frames cannot be placed; what is planned stands.
            if (!_trim_started) _trim_target.reset();
            return;
        }
        const double frame_sec = static_cast<double>(pts) * av_q2d(tb);
        const int in_rate = f->sample_rate > 0 ? f->sample_rate : _dec->sample_rate;
        const double frame_len = in_rate > 0 ? static_cast<double>(f->nb_samples) / in_rate : 0.0;
        if (!_trim_started) {
            _trim_started = true;
            const double gap = *_trim_target - frame_sec;
            // A gap of more than a minute means the timestamps cannot be trusted.
            if (gap > 0.0 && gap < 60.0) _pending_trim = std::llround(gap * _swr_out_rate);
        } else if (frame_sec > _trim_next_sec + frame_len / 2.0) {
            const std::int64_t hole = std::llround((frame_sec - _trim_next_sec) * _swr_out_rate);
            _pending_trim = std::max<std::int64_t>(0, _pending_trim - hole);
        }
        _trim_next_sec = frame_sec + frame_len;
        if (_pending_trim <= 0) _trim_target.reset();
    }

    void drain_resampler() {
        if (!_swr) return;
        const int max_out = swr_get_out_samples(_swr.get(), 0);
        if (max_out <= 0 || !ensure_planes(max_out)) return;
        auto** out = reinterpret_cast<std::uint8_t**>(_plane_ptrs.data());
        const int n = swr_convert(_swr.get(), out, max_out, nullptr, 0);
        if (n > 0) write_planes(n, false, std::numeric_limits<double>::quiet_NaN());
    }

    void write_planes(int frames, bool with_drop, double at_sec) {
        int offset = 0;
        if (_pending_trim > 0) {
            const auto d = std::min<std::int64_t>(frames, _pending_trim);
            offset += static_cast<int>(d);
            _pending_trim -= d;
        }
        if (with_drop && _mp3_preroll_frames > 0) {
            const auto d = std::min<std::int64_t>(frames - offset, _mp3_preroll_frames);
            offset += static_cast<int>(d);
            _mp3_preroll_frames -= d;
        }
        const int count = frames - offset;
        if (count <= 0) return;
        _offset_ptrs.resize(_channels);
        for (int c = 0; c < _channels; ++c) _offset_ptrs[c] = _plane_ptrs[c] + offset;
        const int k = AudioEngine::_adapt_channels_to_interleaved(_offset_ptrs.data(), _channels,
                                                                  count, _want_ch, _inter);
        if (k <= 0) return;
        place(at_sec + static_cast<double>(offset) / _swr_out_rate, count);
        std::int64_t off = 0;
        for (;;) {
            // Taken before the checks, so a stop or a seek that comes after them ends the wait.
            const std::uint32_t ticket = _rb.wake_ticket();
            if (off >= count || _stop.cancelled()) break;
            const std::int64_t remain = count - off;
            // The reader only lowers the level meanwhile: the room is never overstated.
            const std::int64_t room = _read_ahead - _rb.available_frames();
            const std::int64_t n =
                room > 0 ? _rb.write_from_buffer(_inter.data() + off * k, std::min(remain, room)) : 0;
            if (n > 0) {
                off += n;
                continue;
            }
            // The read-ahead is full: sleep until the output has played it down to the refill
            // level, then fill it again in one go, further ahead once the output has played its
            // half (a wake for a stop or a seek, or the guard's, plays nothing).
            const std::int64_t low =
                static_cast<std::int64_t>(static_cast<double>(_read_ahead) * kRingRefillLevel);
            // The guard is only a guard (the output's wake, a stop and a seek end the wait): it
            // counts the whole ring's play-down, so a paused run that read only a little ahead
            // does not wake more often than one that filled the ring.
            const double guard_sec =
                static_cast<double>(_rb.capacity_frames()) * (1.0 - kRingRefillLevel) / _out_sr + kRingWaitSlackSec;
            _rb.wait_for_level(low, ticket, guard_sec);
            if (_rb.available_frames() <= low) _read_ahead = std::min(_rb.capacity_frames(), 2 * _read_ahead);
        }
    }

    // From a new place the run decodes only a little ahead of the output at first.
    void restart_read_ahead() {
        const auto first = static_cast<std::int64_t>(std::llround(kFirstReadAheadSec * _out_sr));
        _read_ahead = std::clamp<std::int64_t>(std::max(first, _run.min_read_ahead_frames), 1, _rb.capacity_frames());
    }

public:
    ~Decoder() { av_channel_layout_uninit(&_swr_in_layout); }

private:
    std::shared_ptr<AudioEngine::Shared> _s;
    const DecodeRunConfig& _run;
    const std::string& _source;
    const CancelToken& _stop;
    RingBuffer& _rb;
    std::shared_ptr<const void> _token;
    FfmpegInput& _in;
    AVFormatContext* _ctx;
    bool _using_cached;
    std::optional<double> _cached_mp3_preroll_sec;
    std::int64_t _demux_size;
    int _out_sr;
    int _want_ch;
    Clock::time_point _t0;

    int _si = -1;
    AVStream* _stream = nullptr;
    AvCodecContextPtr _dec;
    SwrContextPtr _swr;
    AVChannelLayout _swr_in_layout{};
    int _swr_in_rate = 0;
    int _swr_out_rate = 0;
    AVSampleFormat _swr_in_fmt = AV_SAMPLE_FMT_NONE;
    int _channels = 0;
    std::vector<std::vector<float>> _planes;
    std::vector<float*> _plane_ptrs;
    std::vector<const float*> _offset_ptrs;
    std::vector<float> _inter;
    std::int64_t _mp3_preroll_frames = 0;
    // How many frames the run keeps decoded ahead of the output, at most the ring's capacity.
    std::int64_t _read_ahead = 0;
    std::optional<double> _trim_target;
    bool _trim_started = false;
    // The run began at a place in the chapter that its start found, not at the chapter's start.
    bool _began_at_place = false;
    double _trim_next_sec = 0.0;  // where the frame after the last one placed begins
    std::int64_t _pending_trim = 0;
    bool _first_frame_logged = false;
    std::optional<UndecodablePackets> _rejects;
    // The output epoch under way (Shared::jumps): where the engine takes it to begin, the stream's
    // time of the place the engine calls 0, the frames written in it and its jumps so far.
    std::uint64_t _epoch = 0;
    double _epoch_sec = 0.0;
    double _clock_offset = 0.0;
    std::int64_t _epoch_written = 0;
    double _epoch_jump = 0.0;
    bool _follow_times = false;
    double _duration_sec = 0.0;
    double _stream_start_sec = 0.0;
    // Frames held after a rejection until a run shows the decoder is on sound input again.
    std::vector<AvFramePtr> _held;
    int _held_count = 0;
    bool _holding = false;
};

}  // namespace

void AudioEngine::_decode_loop(const std::shared_ptr<Shared>& s, const DecodeRunConfig& run,
                               const std::string& source, const CancelToken& stop,
                               const std::shared_ptr<RingBuffer>& rb,
                               const std::shared_ptr<const void>& decode_token) {
    const auto t0 = Clock::now();
    s->log("decode thread entered source='" + source + "'");
    if (stop.cancelled() || !rb) return;

    const int out_sr = run.output_sample_rate.value_or(0) > 0 ? *run.output_sample_rate : 48000;
    const int want_ch =
        (run.decode_channels == 1 || run.decode_channels == 2 || run.decode_channels == 4)
            ? run.decode_channels
            : 4;

    std::shared_ptr<EngineRangeReader> range_reader;
    bool using_cached_seekable_source = false;
    std::optional<double> cached_mp3_preroll_sec;
    std::int64_t demux_source_size = 0;
    std::unique_ptr<FfmpegInput> container;
    const std::function<bool()> interrupt = stop.as_predicate();

    // Phase one: prepare and open the source.
    try {
        PreparedInput input{source, nullptr};
        FfmpegOpenSettings open_kwargs = plain_open_settings(run.source_options);

        // Whatever the cache cannot do, the address is opened directly.
        const auto open_address_directly = [&] {
            close_reader(range_reader);
            range_reader.reset();
            using_cached_seekable_source = false;
            cached_mp3_preroll_sec.reset();
            input = PreparedInput{source, nullptr};
            demux_source_size = 0;
            open_kwargs = plain_open_settings(run.source_options);
        };
        if (is_http_media_cache_candidate_url(q(source)) && s->media_cache) {
            try {
                const double start = run.start_pos_sec;
                if (auto path = complete_cached_source(*s, source)) {
                    input = PreparedInput{*path, nullptr};
                    std::error_code ec;
                    const auto n = std::filesystem::file_size(*path, ec);
                    demux_source_size = ec ? 0 : static_cast<std::int64_t>(n);
                    s->log("complete cache resolved in " + format_fixed(ms_since(t0), 1) + " ms path='" +
                           *path + "'");
                } else {
                    const auto t_reader = Clock::now();
                    // Not primed: a primed open waits for a whole first chunk, which a slow
                    // server takes seconds to send, while the demuxer starts on its first bytes.
                    range_reader = s->media_cache->open_range_reader(source, stop, false);
                    if (!range_reader) throw IoError("media cache gave no reader");
                    input = PreparedInput{source, range_reader};
                    demux_source_size = range_reader->size();
                    if (s->logger)
                        s->log("range reader opened in " + format_fixed(ms_since(t_reader), 1) +
                               " ms " + range_reader->cache_status_text());
                    const double duration = run.source_duration_sec;
                    if (is_mp3_like_url(q(source)) && !(start > 0.0 && duration <= 0.0)) {
                        // An MP3 is read forward from the byte window of its start position,
                        // with a little audio before it that is decoded and dropped.
                        double preroll = 0.0;
                        std::int64_t view_start = 0;
                        if (start > 0.0 && duration > 0.0) {
                            preroll = std::min(start, std::max(0.0, run.cache_seek_preroll_sec));
                            view_start = s->media_cache
                                             ->byte_window_for_position(
                                                 range_reader->size(), start, duration, 1.0,
                                                 preroll, range_reader->chunk_size())
                                             .first;
                        }
                        input.bytes = std::make_shared<EngineRangeStreamView>(range_reader, view_start);
                        demux_source_size = std::max<std::int64_t>(0, range_reader->size() - view_start);
                        cached_mp3_preroll_sec = preroll;
                    } else if (_use_sequential_ogg_cache_view(source, start, range_reader.get())) {
                        input.bytes = std::make_shared<EngineRangeStreamView>(range_reader, 0);
                    }
                    // An MP3 from a start position whose duration is unknown has no byte
                    // window; it is read through the seekable reader and seeked like a file,
                    // so the audio begins where the position says.
                }
                using_cached_seekable_source = true;
                open_kwargs = FfmpegOpenSettings{};
                if (is_ogg_like_url(q(source))) {
                    open_kwargs.format = "ogg";
                    open_kwargs.options = {{"probesize", "32768"}, {"analyzeduration", "100000"}};
                } else if (cached_mp3_preroll_sec) {
                    open_kwargs.format = "mp3";
                    // The first frame tells all an MP3 stream has to tell; FFmpeg's default of
                    // 5 s of analysis reads 50 frames first, seconds from a slow server.
                    open_kwargs.options = {{"analyzeduration", "100000"}};
                }
            } catch (const EngineLiveStreamError&) {
                s->set_live_if_active(decode_token);
                open_address_directly();
                open_kwargs.options["reconnect_at_eof"] = "1";
            } catch (const std::exception& e) {
                s->log(std::string("media cache cannot serve the source, opening it directly: ") + e.what());
                open_address_directly();
            }
        }

        if (stop.cancelled()) {
            close_reader(range_reader);
            return;
        }

        const auto t_open = Clock::now();
        Opened opened = _open_container_with_native_fallback(
            source, input, open_kwargs, run.source_options, range_reader, interrupt);
        container = std::move(opened.container);
        range_reader = opened.range_reader;
        s->log("fflib.open completed in " + format_fixed(ms_since(t_open), 1) + " ms total=" +
               format_fixed(ms_since(t0), 1) + " ms input=" + input.kind() +
               " native_fallback=" + (opened.native_fallback ? "True" : "False"));
        if (opened.native_fallback) {
            using_cached_seekable_source = false;
            cached_mp3_preroll_sec.reset();
            demux_source_size = 0;
        }
        if (demux_source_size <= 0) demux_source_size = container->io_size();
        s->set_cache_active_if_active(decode_token, using_cached_seekable_source);
        bool input_seekable = true;
        if (input.bytes) {
            try {
                input_seekable = input.bytes->seekable();
            } catch (...) {
                // An input that cannot say is not offered in-place seeks; seeks restart instead.
                input_seekable = false;
            }
        }
        {
            std::lock_guard lock(s->seek_state_lock);
            if (s->active_decode_token == decode_token) {
                s->active_range_reader = range_reader;
                s->inplace_seek_supported = input_seekable;
            }
        }
    } catch (const std::exception& e) {
        if (!stop.cancelled())
            s->set_error_if_active(decode_token, std::string("fflib.open failed: ") + e.what());
        close_reader(range_reader);
        rb->set_eof(true);
        return;
    } catch (...) {
        if (!stop.cancelled())
            s->set_error_if_active(decode_token, std::string("fflib.open failed: unknown error"));
        close_reader(range_reader);
        rb->set_eof(true);
        return;
    }

    // Phase two: decode into the ring until the end, a stop or an error.
    try {
        Decoder dec(s, run, source, stop, *rb, decode_token, *container,
                    using_cached_seekable_source, cached_mp3_preroll_sec, demux_source_size,
                    out_sr, want_ch, t0);
        try {
            dec.run(range_reader);
        } catch (...) {
            dec.report_passed_over();
            throw;
        }
    } catch (const std::exception& e) {
        // A stop interrupts reads on purpose; that is no error of the source. A failing read
        // often shows as a broken packet: the read's own failure is the error to report.
        if (!stop.cancelled())
            s->set_error_if_active(decode_token, std::string("decode_loop error: ") +
                                                     (container->io_failed() ? container->io_error_text()
                                                                             : std::string(e.what())));
        rb->set_eof(true);
    } catch (...) {
        if (!stop.cancelled())
            s->set_error_if_active(decode_token, std::string("decode_loop error: unknown error"));
        rb->set_eof(true);
    }

    // Clean-up: withdraw the registration of this run only, then close what it opened.
    {
        std::lock_guard lock(s->seek_state_lock);
        if (s->active_decode_token == decode_token) {
            s->active_decode_token.reset();
            s->active_range_reader.reset();
            s->inplace_seek_supported = false;
        }
    }
    container.reset();
    close_reader(range_reader);
}

}  // namespace vantoli
