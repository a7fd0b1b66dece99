#include "vantoli/services/waveform/waveform_decoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>

#include "vantoli/backend/cache/media_source.h"
#include "vantoli/backend/ffav/audio_packets.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace vantoli {

// ---------------------------------------------------------------- bounded reader

BoundedFileReader::BoundedFileReader(const std::string& path, std::int64_t limit)
    : _limit(std::max<std::int64_t>(0, limit)) {
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (_fd < 0) throw IoError(std::string(std::strerror(errno)) + ": '" + path + "'");
}

BoundedFileReader::~BoundedFileReader() { close(); }

void BoundedFileReader::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

std::int64_t BoundedFileReader::read(std::uint8_t* buf, std::int64_t size) {
    if (_fd < 0) throw IoError("read of closed file");
    const std::int64_t remaining = std::max<std::int64_t>(0, _limit - _pos);
    const std::int64_t want = size < 0 ? remaining : std::min(remaining, size);
    std::int64_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(_fd, buf + got, static_cast<std::size_t>(want - got), _pos + got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw IoError(std::strerror(errno));
        }
        if (n == 0) break;  // the physical end of the file
        got += n;
    }
    _pos += got;
    return got;
}

std::int64_t BoundedFileReader::seek(std::int64_t offset, int whence) {
    std::int64_t target;
    switch (whence) {
        case 0: target = offset; break;
        case 1: target = _pos + offset; break;
        case 2: target = _limit + offset; break;
        default: throw ValueError("invalid whence");
    }
    _pos = std::clamp<std::int64_t>(target, 0, _limit);
    return _pos;
}

// ---------------------------------------------------------------- opening

namespace {

QString base_path_of(const MediaRef& ref) { return strip_blanks(ref.base_path); }

std::int64_t file_size_or_zero(const QString& path) {
    struct stat st {};
    if (::stat(path.toStdString().c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

OpenedWaveformInput _open_container(const QString& display_path, std::int64_t max_bytes,
                                    std::function<bool()> interrupt) {
    OpenedWaveformInput out;
    out.ref = parse_media_ref(display_path);
    const QString base = base_path_of(out.ref);
    if (base.isEmpty()) throw ValueError("empty path");
    if (is_network_media_source(base)) throw ValueError("waveform for streams is not supported");
    const std::string path = base.toStdString();
    // No format and no options: FFmpeg probes what it is given.
    if (max_bytes > 0) {
        out.reader = std::make_shared<BoundedFileReader>(path, max_bytes);
        try {
            out.container = FfmpegInput::open_bytes(out.reader, path, {}, std::move(interrupt));
        } catch (...) {
            out.reader->close();
            throw;
        }
    } else {
        out.container = FfmpegInput::open(path, {}, std::move(interrupt));
    }
    return out;
}

// ---------------------------------------------------------------- the iterator

struct WaveformBlockIterator::Parts {
    // Destruction runs bottom up: the decoder state, then the input, then the reader.
    std::shared_ptr<BoundedFileReader> reader;
    std::unique_ptr<FfmpegInput> container;
    AvCodecContextPtr dec;
    SwrContextPtr swr;
    AVChannelLayout swr_in_layout{};
    int swr_in_rate = 0;
    int swr_in_fmt = -1;
    AvPacketPtr pkt;
    AvFramePtr frame;
    const AVStream* stream = nullptr;
    int stream_index = -1;
    int out_rate = 48000;
    double seg_end = 0.0;
    std::int64_t source_size = 0;
    std::int64_t prefix_limit = 0;  // bytes visible of a bounded prefix; 0: the whole file
    bool packet_held = false;    // `pkt` is the packet whose frames are being received
    bool decoder_has_input = false;
    bool draining = false;
    std::optional<UndecodablePackets> rejects;
    // The placement of blocks: the stream time of the waveform's first sample, once a block with
    // a timestamp has fixed it; where the stream should begin (the segment's start, or the
    // stream's own start); the samples expected in all (0: unknown); where the next block begins.
    bool anchored = false;
    double anchor_sec = 0.0;
    double expected_start_sec = 0.0;
    std::int64_t est_total = 0;
    std::int64_t next_at = 0;

    ~Parts() { av_channel_layout_uninit(&swr_in_layout); }
};

WaveformBlockIterator::WaveformBlockIterator(std::unique_ptr<Parts> parts) : _p(std::move(parts)) {}

WaveformBlockIterator::~WaveformBlockIterator() { close(); }

void WaveformBlockIterator::close() {
    if (!_p) return;
    _p->swr.reset();
    _p->dec.reset();
    _p->container.reset();
    if (_p->reader) _p->reader->close();
    _p.reset();
}

void WaveformBlockIterator::finish() {
    _finished = true;
    close();
}

bool WaveformBlockIterator::next(std::vector<float>& block) {
    if (_finished || !_p) return false;
    try {
        if (pull(block)) return true;
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return false;
}

std::optional<double> WaveformBlockIterator::frame_time_sec(const AVFrame* f) const {
    if (f->pts == AV_NOPTS_VALUE) return std::nullopt;
    AVRational tb = f->time_base;
    if (tb.num <= 0 || tb.den <= 0) tb = _p->stream->time_base;
    if (tb.num <= 0 || tb.den <= 0) return std::nullopt;
    const double t = static_cast<double>(f->pts) * av_q2d(tb);
    if (!std::isfinite(t)) return std::nullopt;
    return t;
}

bool WaveformBlockIterator::past_segment_end(const AVFrame* f) const {
    if (_p->seg_end <= 0.0) return false;
    const std::optional<double> t = frame_time_sec(f);
    return t && *t >= 0.0 && *t > _p->seg_end;
}

namespace {
// How far a block's timestamp may run ahead of the samples decoded before it and still count as
// their continuation: timestamps of sound input run with the samples to within a few
// milliseconds (an encoder's delay, a resampler's), while a stretch that did not decode leaves a
// hole of its own length. A hole shorter than this is drawn closed.
constexpr double kPlacementSlackSec = 0.1;
}  // namespace

// Blocks run on from one another; a block stamped later than that by more than the slack follows
// audio that did not decode, and is placed by its stamp, so the peaks after a hole stand where
// that audio is heard and the hole stays a gap. A stamp never moves a block back (overlapping
// audio is drawn once, in decoding order), and a stamp beyond the expected end is no measure.
void WaveformBlockIterator::place(const AVFrame* f, std::int64_t samples) {
    Parts& p = *_p;
    std::int64_t at = p.next_at;
    if (const std::optional<double> t = frame_time_sec(f)) {
        const auto rate = static_cast<double>(p.out_rate);
        const auto within = [&](double sec) { return p.est_total <= 0 || sec * rate < static_cast<double>(p.est_total); };
        if (!p.anchored) {
            p.anchored = true;
            // A first block well after the stream's start follows a hole at the start.
            const double lead = *t - p.expected_start_sec;
            const bool hole_first = at == 0 && lead > kPlacementSlackSec && within(lead);
            p.anchor_sec = hole_first ? p.expected_start_sec : *t - static_cast<double>(at) / rate;
        }
        const double sec = *t - p.anchor_sec;
        const double stamped = std::round(sec * rate);
        if (stamped > static_cast<double>(at) + kPlacementSlackSec * rate && within(sec))
            at = static_cast<std::int64_t>(stamped);
    }
    _block_at = at;
    p.next_at = at + samples;
}

bool WaveformBlockIterator::resample(const AVFrame* f, std::vector<float>& block) {
    Parts& p = *_p;
    if (f->nb_samples <= 0) return false;
    const int in_rate = f->sample_rate > 0 ? f->sample_rate : p.dec->sample_rate;
    if (in_rate <= 0) throw FfmpegError(AVERROR(EINVAL), "frame without a sample rate");
    AVChannelLayout in_layout{};
    const AVChannelLayout& src = f->ch_layout.nb_channels > 0 ? f->ch_layout : p.dec->ch_layout;
    if (src.nb_channels <= 0) throw FfmpegError(AVERROR(EINVAL), "frame without channels");
    if (src.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&in_layout, src.nb_channels);
    else if (av_channel_layout_copy(&in_layout, &src) < 0)
        throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
    const bool same = p.swr && p.swr_in_rate == in_rate && p.swr_in_fmt == f->format &&
                      av_channel_layout_compare(&p.swr_in_layout, &in_layout) == 0;
    if (!same) {
        p.swr.reset();
        // FFmpeg's own down-mix to one planar float channel at the stream's rate.
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* swr = nullptr;
        int ret = swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLTP, p.out_rate, &in_layout,
                                      static_cast<AVSampleFormat>(f->format), in_rate, 0, nullptr);
        if (ret >= 0 && swr) ret = swr_init(swr);
        if (ret < 0 || !swr) {
            swr_free(&swr);
            av_channel_layout_uninit(&in_layout);
            throw FfmpegError(ret < 0 ? ret : AVERROR(ENOMEM), av_error_text(ret < 0 ? ret : AVERROR(ENOMEM)));
        }
        p.swr.reset(swr);
        av_channel_layout_uninit(&p.swr_in_layout);
        p.swr_in_layout = in_layout;
        p.swr_in_rate = in_rate;
        p.swr_in_fmt = f->format;
    } else {
        av_channel_layout_uninit(&in_layout);
    }
    const int max_out = swr_get_out_samples(p.swr.get(), f->nb_samples);
    if (max_out <= 0) return false;
    block.resize(static_cast<std::size_t>(max_out));
    std::uint8_t* out[1] = {reinterpret_cast<std::uint8_t*>(block.data())};
    const int n = swr_convert(p.swr.get(), out, max_out, const_cast<const std::uint8_t**>(f->extended_data),
                              f->nb_samples);
    if (n < 0) throw FfmpegError(n, av_error_text(n));
    block.resize(static_cast<std::size_t>(n));
    return n > 0;
}

bool WaveformBlockIterator::end_of_input() const {
    // A source from which not one packet decoded has no waveform: it fails as it fails to play.
    if (_p->rejects->nothing_decoded()) {
        const int err = _p->rejects->first_error();
        throw FfmpegError(err, _p->container->error_text(err));
    }
    return false;
}

// A packet the decoder rejected with `err`. Zero bytes at the physical end of the source end
// the input there; so does a packet that the end of a bounded prefix cut short (the bytes after
// the prefix are not there yet, so its tail is missing, not damaged). Any other such packet is
// passed over, as the playback engine passes over it, unless it ends a stretch too long to be a
// hole in a good file. True when the input ends with the packet.
bool WaveformBlockIterator::rejected(const AVPacket* pkt, int err) {
    Parts& p = *_p;
    if (err == AVERROR(ENOMEM)) throw FfmpegError(err, av_error_text(err));
    if (pkt && err == AVERROR_INVALIDDATA) {
        if (is_zero_padding_at_eof(pkt, p.source_size)) return true;
        if (p.prefix_limit > 0 && pkt->pos >= 0 && pkt->size > 0 && pkt->pos + pkt->size >= p.prefix_limit) return true;
    }
    if (p.rejects->rejected(pkt, err)) throw FfmpegError(err, p.container->error_text(err));
    return false;
}

// A read error of the demuxer. Invalid data is damaged input of which the demuxer made no packet
// (a broken Ogg page, bytes where a page should begin): it is passed over as a rejected packet
// is, the demuxer looking for the next packet from where it stopped, within the same bound for a
// stretch in which nothing decodes. Any other error, and any read of the source that failed (a
// lost or unreadable file, a cancel), fails the waveform. True when the input ends there.
bool WaveformBlockIterator::read_failed(int err) {
    Parts& p = *_p;
    if (!is_damaged_input_read_error(err) || p.container->io_failed())
        throw FfmpegError(err, p.container->error_text(err));
    AVIOContext* pb = p.container->ctx()->pb;
    const std::int64_t at = pb ? avio_tell(pb) : -1;
    // The end of a bounded prefix cut a page short: its tail is not there yet.
    if (p.prefix_limit > 0 && at >= p.prefix_limit) return true;
    if (p.rejects->read_failed(at, err)) throw FfmpegError(err, p.container->error_text(err));
    return false;
}

bool WaveformBlockIterator::pull(std::vector<float>& block) {
    Parts& p = *_p;
    for (;;) {
        if (p.decoder_has_input) {
            const int r = avcodec_receive_frame(p.dec.get(), p.frame.get());
            if (r == 0) {
                p.rejects->decoded();
                const bool ended = past_segment_end(p.frame.get());
                const bool got = !ended && resample(p.frame.get(), block);
                if (got) place(p.frame.get(), static_cast<std::int64_t>(block.size()));
                av_frame_unref(p.frame.get());
                if (ended) return false;
                if (got) return true;
                continue;
            }
            if (r == AVERROR_EOF) return end_of_input();
            if (r == AVERROR(EAGAIN)) {
                p.decoder_has_input = false;
                if (p.draining) return end_of_input();
            } else if (p.draining) {
                // What the decoder still held does not decode: the input has ended all the same.
                return end_of_input();
            } else {
                p.decoder_has_input = false;
                if (rejected(p.packet_held ? p.pkt.get() : nullptr, r)) return end_of_input();
            }
        }
        if (p.packet_held) {
            av_packet_unref(p.pkt.get());
            p.packet_held = false;
        }
        if (p.draining) return end_of_input();
        int r = av_read_frame(p.container->ctx(), p.pkt.get());
        if (r == AVERROR_EOF) {
            // A read error of the source can surface as the end of the input: only a clean end
            // ends the waveform, never a lost file drawn as a short one.
            if (p.container->io_failed()) throw FfmpegError(AVERROR(EIO), p.container->io_error_text());
            // The decoder gives up what it still holds.
            r = avcodec_send_packet(p.dec.get(), nullptr);
            p.draining = true;
            if (r < 0) return end_of_input();
            p.decoder_has_input = true;
            continue;
        }
        if (r < 0) {
            if (read_failed(r)) return end_of_input();
            continue;
        }
        p.rejects->packet_read();
        p.packet_held = true;
        if (p.pkt->stream_index != p.stream_index) continue;
        r = avcodec_send_packet(p.dec.get(), p.pkt.get());
        if (r < 0 && r != AVERROR(EAGAIN)) {
            if (rejected(p.pkt.get(), r)) return end_of_input();
            continue;
        }
        p.decoder_has_input = true;
    }
}

// ---------------------------------------------------------------- setting up

struct WaveformDecodeSetup {
    static std::unique_ptr<WaveformBlockIterator> make(std::unique_ptr<WaveformBlockIterator::Parts> parts) {
        return std::unique_ptr<WaveformBlockIterator>(new WaveformBlockIterator(std::move(parts)));
    }
};

namespace {

// Seconds of the stream (or, failing that, of the container); 0.0 when neither says.
double known_duration_sec(const AVFormatContext* ctx, const AVStream* st) {
    double d = 0.0;
    if (st->duration != AV_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0)
        d = static_cast<double>(st->duration) * av_q2d(st->time_base);
    if (!(d > 0.0) && ctx->duration != AV_NOPTS_VALUE && ctx->duration > 0)
        d = static_cast<double>(ctx->duration) / 1000000.0;
    return std::isfinite(d) ? d : 0.0;
}

// Samples in `seconds` at `rate`, truncated; bounded before the conversion, so a header that
// claims an absurd length gives a large estimate, never an overflow.
std::int64_t samples_in(double seconds, int rate) {
    const double s = seconds * static_cast<double>(rate);
    if (!(s > 0.0)) return 0;
    constexpr double kMax = 4.0e18;
    return static_cast<std::int64_t>(std::min(s, kMax));
}

}  // namespace

WaveformAudio _iter_audio_mono_f32_ffav(const QString& display_path, std::int64_t max_bytes,
                                        std::int64_t duration_override_ms,
                                        std::function<bool()> interrupt) {
    OpenedWaveformInput opened = _open_container(display_path, max_bytes, std::move(interrupt));
    // From here the parts close themselves (input before reader) on any failure.
    auto parts = std::make_unique<WaveformBlockIterator::Parts>();
    parts->reader = std::move(opened.reader);
    parts->container = std::move(opened.container);
    WaveformBlockIterator::Parts& p = *parts;
    AVFormatContext* ctx = p.container->ctx();

    p.source_size = max_bytes > 0 ? max_bytes : file_size_or_zero(base_path_of(opened.ref));
    // Only a prefix shorter than the file cuts a packet; one past the file's end cuts nothing.
    if (max_bytes > 0 && max_bytes <= file_size_or_zero(base_path_of(opened.ref))) p.prefix_limit = max_bytes;

    p.stream_index = first_audio_stream_index(ctx);
    if (p.stream_index < 0) throw Error("No audio stream");
    AVStream* st = ctx->streams[p.stream_index];
    p.stream = st;
    // Only the chosen stream's packets are wanted.
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != p.stream_index) ctx->streams[i]->discard = AVDISCARD_ALL;

    const double seg_start = opened.ref.start_sec;
    const double seg_end = opened.ref.end_sec;
    p.seg_end = seg_end;

    const int rate = st->codecpar->sample_rate;
    p.out_rate = rate > 0 ? rate : 48000;
    if (seg_start > 0.0)
        p.expected_start_sec = seg_start;
    else if (st->start_time != AV_NOPTS_VALUE && st->time_base.num > 0 && st->time_base.den > 0)
        p.expected_start_sec = static_cast<double>(st->start_time) * av_q2d(st->time_base);

    if (seg_start > 0.0 && st->time_base.num > 0 && st->time_base.den > 0) {
        const double ticks = round_half_even(seg_start / av_q2d(st->time_base));
        if (std::isfinite(ticks) && std::fabs(ticks) < 9.0e18) {
            const auto target = static_cast<std::int64_t>(ticks);
            // Where no seek finds the start, decoding begins at the stream's beginning, as for a
            // file that cannot seek at all.
            seek_or_rewind(ctx, p.stream_index, target, AVSEEK_FLAG_BACKWARD);
        }
    }

    double duration = known_duration_sec(ctx, st);
    double bytes_per_sec = 0.0;
    if (st->codecpar->bit_rate > 0) bytes_per_sec = static_cast<double>(st->codecpar->bit_rate) / 8.0;
    else if (ctx->bit_rate > 0) bytes_per_sec = static_cast<double>(ctx->bit_rate) / 8.0;
    else if (p.source_size > 0 && duration > 0.0) bytes_per_sec = static_cast<double>(p.source_size) / duration;
    p.rejects.emplace(st->time_base, bytes_per_sec);
    if (seg_end > 0.0 && seg_end > seg_start)
        duration = seg_end - seg_start;
    else if (seg_start > 0.0 && duration > 0.0)
        duration = std::max(0.0, duration - seg_start);
    std::int64_t est = duration > 0.0 ? samples_in(duration, p.out_rate) : 0;
    if (duration_override_ms > 0) est = samples_in(static_cast<double>(duration_override_ms) / 1000.0, p.out_rate);
    p.est_total = est;

    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) throw FfmpegError(AVERROR_DECODER_NOT_FOUND, av_error_text(AVERROR_DECODER_NOT_FOUND));
    p.dec.reset(avcodec_alloc_context3(codec));
    if (!p.dec) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
    int ret = avcodec_parameters_to_context(p.dec.get(), st->codecpar);
    if (ret < 0) throw FfmpegError(ret, av_error_text(ret));
    p.dec->pkt_timebase = st->time_base;
    reject_damaged_frames(p.dec.get());
    ret = avcodec_open2(p.dec.get(), codec, nullptr);
    if (ret < 0) throw FfmpegError(ret, av_error_text(ret));
    p.pkt.reset(av_packet_alloc());
    p.frame.reset(av_frame_alloc());
    if (!p.pkt || !p.frame) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));

    WaveformAudio out;
    out.sample_rate = p.out_rate;
    out.est_total_samples = est;
    out.seg_start_sec = seg_start;
    out.seg_end_sec = seg_end;
    out.iterator = WaveformDecodeSetup::make(std::move(parts));
    return out;
}

}  // namespace vantoli
