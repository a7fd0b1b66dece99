#include "vantoli/backend/ffav/ffmpeg_io.h"

#include <QString>
#include <QUrl>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <optional>

#include "vantoli/backend/ffav/engine_cache_input.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// The lower-cased scheme of an address, empty for a plain path.
std::string scheme_of(const std::string& source) {
    const std::string s = trim_ascii_space(source);
    const auto colon = s.find(':');
    if (colon == std::string::npos || colon < 2) return {};  // "C:" is a drive, not a scheme
    std::string scheme = s.substr(0, colon);
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return {};
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return {};
        c = static_cast<char>(std::tolower(u));
    }
    return scheme;
}

// The protocols each network scheme needs, and nothing more.
const std::map<std::string, std::string>& network_whitelists() {
    static const std::map<std::string, std::string> table = {
        {"http", "http,https,tcp,tls,crypto"},
        {"https", "http,https,tcp,tls,crypto"},
        {"tcp", "tcp"},
        {"udp", "udp"},
        {"rtsp", "rtsp,rtp,udp,tcp"},
        {"rtsps", "rtsps,rtsp,rtp,srtp,udp,tcp,tls"},
        {"ftp", "ftp,tcp"},
        {"mms", "mmsh,mmst,http,tcp"},
        {"icy", "http,tcp"},
    };
    return table;
}

bool is_network(const std::string& source) {
    return network_whitelists().count(scheme_of(source)) > 0;
}

std::string local_path_of(const std::string& source) {
    if (scheme_of(source) == "file") {
        const QUrl url(QString::fromStdString(trim_ascii_space(source)));
        if (url.isLocalFile()) return url.toLocalFile().toStdString();
    }
    return source;
}

AVDictionary* make_dict(const std::map<std::string, std::string>& options) {
    AVDictionary* d = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&d, k.c_str(), v.c_str(), 0);
    return d;
}

}  // namespace

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    if (av_strerror(err, buf, sizeof buf) < 0) return "FFmpeg error " + std::to_string(err);
    return buf;
}

std::string ffmpeg_protocol_whitelist(const std::string& source) {
    const auto& table = network_whitelists();
    const auto it = table.find(scheme_of(source));
    return it == table.end() ? std::string("file") : it->second;
}

std::string ffmpeg_open_url(const std::string& source) {
    if (is_network(source)) return trim_ascii_space(source);
    std::error_code ec;
    const std::string path = local_path_of(source);
    auto abs = std::filesystem::absolute(std::filesystem::path(path), ec);
    return "file:" + (ec ? path : abs.lexically_normal().string());
}

FfmpegInput::~FfmpegInput() {
    if (_fmt) avformat_close_input(&_fmt);
    if (_avio) {
        av_freep(&_avio->buffer);
        avio_context_free(&_avio);
    }
}

int FfmpegInput::interrupt_cb(void* opaque) {
    auto* self = static_cast<FfmpegInput*>(opaque);
    try {
        return self->_interrupt && self->_interrupt() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int FfmpegInput::read_cb(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<FfmpegInput*>(opaque);
    try {
        const std::int64_t n = self->_input->read_some(buf, size);
        if (n <= 0) return AVERROR_EOF;
        return static_cast<int>(std::min<std::int64_t>(n, size));
    } catch (const std::exception& e) {
        self->_input_error = e.what();
    } catch (...) {
        self->_input_error = "read failed";
    }
    self->_input_failed = true;
    return AVERROR(EIO);
}

std::int64_t FfmpegInput::seek_cb(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<FfmpegInput*>(opaque);
    try {
        if (whence & AVSEEK_SIZE) {
            const std::int64_t n = self->_input->size();
            return n > 0 ? n : AVERROR(ENOSYS);
        }
        if (!self->_input->seekable()) return AVERROR(ENOSYS);
        whence &= ~AVSEEK_FORCE;
        if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
        return self->_input->seek(offset, whence);
    } catch (const std::exception& e) {
        self->_input_error = e.what();
    } catch (...) {
        self->_input_error = "seek failed";
    }
    return AVERROR(EIO);
}

void FfmpegInput::finish_open(const std::string& url, const FfmpegOpenSettings& settings,
                              const std::string& whitelist) {
    if (!_fmt) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
    _fmt->interrupt_callback.callback = &FfmpegInput::interrupt_cb;
    _fmt->interrupt_callback.opaque = this;

    const AVInputFormat* fmt = nullptr;
    if (!settings.format.empty()) {
        fmt = av_find_input_format(settings.format.c_str());
        if (!fmt) throw FfmpegError(AVERROR_DEMUXER_NOT_FOUND, "unknown input format " + settings.format);
    }
    std::map<std::string, std::string> options = settings.options;
    // The whitelist is ours alone; a caller's option never widens it.
    options["protocol_whitelist"] = whitelist;
    AVDictionary* dict = make_dict(options);
    int ret = avformat_open_input(&_fmt, url.c_str(), fmt, &dict);
    av_dict_free(&dict);
    if (ret < 0) {
        // avformat_open_input frees the context on failure.
        _fmt = nullptr;
        throw FfmpegError(ret, error_text(ret));
    }
    ret = avformat_find_stream_info(_fmt, nullptr);
    if (ret < 0) throw FfmpegError(ret, error_text(ret));
}

std::unique_ptr<FfmpegInput> FfmpegInput::open(const std::string& source,
                                               const FfmpegOpenSettings& settings,
                                               std::function<bool()> interrupt) {
    std::unique_ptr<FfmpegInput> in(new FfmpegInput());
    in->_interrupt = std::move(interrupt);
    in->_fmt = avformat_alloc_context();
    in->finish_open(ffmpeg_open_url(source), settings, ffmpeg_protocol_whitelist(source));
    return in;
}

std::unique_ptr<FfmpegInput> FfmpegInput::open_bytes(std::shared_ptr<EngineByteInput> input,
                                                     const std::string& source,
                                                     const FfmpegOpenSettings& settings,
                                                     std::function<bool()> interrupt) {
    if (!input) throw IoError("no input");
    std::unique_ptr<FfmpegInput> in(new FfmpegInput());
    in->_interrupt = std::move(interrupt);
    in->_input = std::move(input);
    constexpr int kBufSize = 64 * 1024;
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kBufSize));
    if (!buf) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
    const bool seekable = in->_input->seekable();
    // A forward-only input still tells its size: without it the MP3 demuxer drops the frame
    // count of the file's Info header, and the file has no duration.
    in->_avio = avio_alloc_context(buf, kBufSize, 0, in.get(), &FfmpegInput::read_cb, nullptr,
                                   &FfmpegInput::seek_cb);
    if (!in->_avio) {
        av_free(buf);
        throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
    }
    in->_avio->seekable = seekable ? AVIO_SEEKABLE_NORMAL : 0;
    in->_fmt = avformat_alloc_context();
    if (in->_fmt) {
        in->_fmt->pb = in->_avio;
        in->_fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    // The bytes come from the address, so nested opens get no more than its scheme allows.
    in->finish_open("", settings, ffmpeg_protocol_whitelist(source));
    return in;
}

std::int64_t FfmpegInput::io_size() const {
    if (!_fmt || !_fmt->pb) return 0;
    const std::int64_t n = avio_size(_fmt->pb);
    return n > 0 ? n : 0;
}

bool FfmpegInput::io_failed() const {
    if (_input_failed) return true;
    return _fmt && _fmt->pb && _fmt->pb->error < 0 && _fmt->pb->error != AVERROR_EOF;
}

std::string FfmpegInput::io_error_text() const {
    if (_input_failed && !_input_error.empty()) return _input_error;
    if (_fmt && _fmt->pb && _fmt->pb->error < 0) return av_error_text(_fmt->pb->error);
    return av_error_text(AVERROR(EIO));
}

std::string FfmpegInput::error_text(int err) const {
    if (_input_failed && !_input_error.empty()) return _input_error;
    return av_error_text(err);
}

int ffmpeg_probe_sample_rate(const std::string& source,
                             const std::map<std::string, std::string>& options) {
    std::unique_ptr<FfmpegInput> in;
    try {
        in = FfmpegInput::open(source, FfmpegOpenSettings{{}, options});
    } catch (const std::exception&) {
        return 0;
    }
    const int si = first_audio_stream_index(in->ctx());
    return si < 0 ? 0 : std::max(0, in->ctx()->streams[si]->codecpar->sample_rate);
}

void reject_damaged_frames(AVCodecContext* dec) {
    if (dec && dec->codec_id == AV_CODEC_ID_FLAC) dec->err_recognition |= AV_EF_CRCCHECK | AV_EF_EXPLODE;
}

namespace {

// The search ends once it knows the place to within this many bytes: a few frames of any audio
// codec, which the decoder then reads and the caller drops up to the target.
constexpr std::int64_t kByteSearchSlack = 16 * 1024;
// Packets a probe reads to find one with a time, and probes in all (enough for any file size).
constexpr int kProbePackets = 32;
constexpr int kMaxProbes = 64;

// The time of the first packet of the stream from byte `pos` on; none when no packet with a time
// follows within a few packets, or the input cannot be moved there.
std::optional<std::int64_t> first_time_after(AVFormatContext* ctx, int stream_index, std::int64_t pos,
                                             AVPacket* pkt) {
    if (av_seek_frame(ctx, -1, pos, AVSEEK_FLAG_BYTE) < 0) return std::nullopt;
    for (int i = 0; i < kProbePackets; ++i) {
        if (av_read_frame(ctx, pkt) < 0) return std::nullopt;
        const bool ours = pkt->stream_index == stream_index;
        const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        av_packet_unref(pkt);
        if (ours && ts != AV_NOPTS_VALUE) return ts;
    }
    return std::nullopt;
}

}  // namespace

bool seek_by_byte_search(AVFormatContext* ctx, int stream_index, std::int64_t target_ts) {
    if (!ctx || !ctx->pb || stream_index < 0 || stream_index >= static_cast<int>(ctx->nb_streams)) return false;
    if (ctx->iformat && (ctx->iformat->flags & AVFMT_NO_BYTE_SEEK)) return false;
    const std::int64_t size = avio_size(ctx->pb);
    if (size <= 0) return false;
    std::unique_ptr<AVPacket, void (*)(AVPacket*)> pkt(av_packet_alloc(), [](AVPacket* p) { av_packet_free(&p); });
    if (!pkt) return false;

    const AVStream* st = ctx->streams[stream_index];
    const std::int64_t start_ts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    // Where the stream's first packet lies: a probe before it reads the start's time, rightly.
    if (av_seek_frame(ctx, stream_index, start_ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    std::int64_t first_pos = -1;
    for (int i = 0; i < kProbePackets && first_pos < 0; ++i) {
        if (av_read_frame(ctx, pkt.get()) < 0) return false;
        if (pkt->stream_index == stream_index) first_pos = pkt->pos;
        av_packet_unref(pkt.get());
    }
    if (first_pos < 0) return false;
    // low: the last probe known to lie at or before the target, with the time it read; high:
    // from here on every place lies after the target, as far as the probes know (with the time
    // read there, if any). Two probes may read the same frame (both before it, or in one hole),
    // never times in the wrong order.
    std::optional<std::int64_t> low;
    std::int64_t low_ts = start_ts;
    std::int64_t low_bound = 0, high = size;
    std::optional<std::int64_t> high_ts;
    int probes = 0;
    const auto probe = [&](std::int64_t pos) {
        ++probes;
        return first_time_after(ctx, stream_index, pos, pkt.get());
    };
    // A frame past the first that reads as the start (or earlier) carries no time of its own:
    // its demuxer counts from wherever it was moved to.
    const auto out_of_order = [&](std::int64_t pos, std::int64_t ts) {
        return ts < start_ts || (ts == start_ts && pos > first_pos) || ts < low_ts || (high_ts && ts > *high_ts);
    };
    while (probes < kMaxProbes && high - low_bound > kByteSearchSlack) {
        const std::int64_t mid = low_bound + (high - low_bound) / 2;
        std::int64_t at = mid;
        auto ts = probe(mid);
        // A probe in a hole tells nothing of the target: the places above it say whether the
        // target lies beyond the hole.
        while (!ts && probes < kMaxProbes && high - at > kByteSearchSlack) {
            at += (high - at) / 2;
            ts = probe(at);
        }
        if (ts && out_of_order(at, *ts)) return false;
        if (ts && *ts <= target_ts) {
            low = at;
            low_ts = *ts;
            low_bound = at;
        } else if (ts) {
            high = at;
            high_ts = ts;
        } else {
            high = mid;
        }
    }
    if (low) return av_seek_frame(ctx, -1, *low, AVSEEK_FLAG_BYTE) >= 0;
    // No probe read a time: nothing says where anything lies (or the input fails).
    if (!high_ts) return false;
    // Before every probe: the stream's start, which the stream's own seek always finds.
    return av_seek_frame(ctx, stream_index, start_ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

SeekLanding seek_or_rewind(AVFormatContext* ctx, int stream_index, std::int64_t target_ts, int flags,
                           const std::function<bool()>& give_up) {
    if (!ctx || stream_index < 0 || stream_index >= static_cast<int>(ctx->nb_streams)) return SeekLanding::Nowhere;
    if (av_seek_frame(ctx, stream_index, target_ts, flags) >= 0) return SeekLanding::Sought;
    if (give_up && give_up()) return SeekLanding::Nowhere;
    if (seek_by_byte_search(ctx, stream_index, target_ts)) return SeekLanding::Sought;
    if (give_up && give_up()) return SeekLanding::Nowhere;
    const AVStream* st = ctx->streams[stream_index];
    const std::int64_t start_ts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    if (av_seek_frame(ctx, stream_index, start_ts, flags | AVSEEK_FLAG_BACKWARD) >= 0) return SeekLanding::StreamStart;
    return SeekLanding::Nowhere;
}

int first_audio_stream_index(const AVFormatContext* ctx) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar && st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace vantoli
