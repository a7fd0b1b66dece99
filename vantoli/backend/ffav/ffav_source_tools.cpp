/*
 * Builds FFmpeg's open options for a media address, reads a source's audio facts, and pulls the
 * start of a remote file through the media cache. options_for_source fills one option list, then
 * drops or replaces entries by the kind of address. probe opens the source itself with that list
 * turned into a map, while warm_cache puts FFmpeg on top of a cache-backed reader and passes none
 * of these options. Nothing is kept between calls. The two differ on failure: probe answers with
 * an empty result, warm_cache closes its reader first and then throws.
 */
#include "vantoli/backend/ffav/ffav_source_tools.h"

#include <QString>
#include <algorithm>
#include <cctype>
#include <map>

#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/backend/cache/media_cache_reader.h"
#include "vantoli/backend/cache/media_source.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

bool has_control_char(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // compare below 0x20 and count as a control character.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// "scheme://netloc" of a URL in the generic URI way, or empty when it has no such origin.
std::string origin_of(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return {};
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        // The test and the lower-casing share one pass, so a single odd character rejects the
        // whole address; the host part below keeps its case.
        if (!(std::isalnum(u) || c == '+' || c == '-' || c == '.')) return {};
        c = static_cast<char>(std::tolower(u));
    }
    const std::string rest = url.substr(colon + 1);
    if (rest.rfind("//", 0) != 0) return {};
    // The search starts after the two slashes, or it would stop at them. For "//host/a" it stops
    // at 6, and 6 - 2 gives the four characters of "host"; with no stop character the rest is
    // taken whole.
    const auto stop = rest.find_first_of("/?#", 2);
    const std::string netloc = rest.substr(2, stop == std::string::npos ? std::string::npos : stop - 2);
    if (netloc.empty()) return {};
    // An unbalanced bracket makes the address unsplittable.
    const bool open = netloc.find('[') != std::string::npos;
    const bool close = netloc.find(']') != std::string::npos;
    if (open != close) return {};
    if (has_control_char(netloc)) return {};
    return scheme + "://" + netloc;
}

void remove_key(FfmpegOptionList& options, const std::string& key) {
    options.erase(std::remove_if(options.begin(), options.end(),
                                 [&](const auto& kv) { return kv.first == key; }),
                  options.end());
}

// Replaces the value where it stands, so the list keeps its order and gains no second entry for
// the key; an unknown key goes to the end.
void set_key(FfmpegOptionList& options, const std::string& key, const std::string& value) {
    for (auto& kv : options)
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    options.emplace_back(key, value);
}

// No options become an empty map, and a key listed twice would keep its later value.
std::map<std::string, std::string> as_map(const std::optional<FfmpegOptionList>& options) {
    std::map<std::string, std::string> out;
    if (options)
        for (const auto& [k, v] : *options) out[k] = v;
    return out;
}

}  // namespace

std::string FfavSourceTools::_browser_headers(const std::string& url) {
    std::string block =
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
        "Gecko) Chrome/121.0.0.0 Safari/537.36\r\n"
        "Accept: */*\r\n"
        "Accept-Language: en-US,en;q=0.9\r\n";
    // The Referer is just the origin with a slash, so the path and query of the address are not
    // repeated in it.
    const std::string origin = origin_of(url);
    if (!origin.empty()) {
        block += "Origin: " + origin + "\r\n";
        block += "Referer: " + origin + "/\r\n";
    }
    return block;
}

std::optional<FfmpegOptionList> FfavSourceTools::options_for_source(const std::string& source) const {
    const std::string value = trim_ascii_space(source);
    if (value.empty()) return std::nullopt;
    const QString q = QString::fromStdString(value);
    if (!is_network_media_source(q)) return std::nullopt;
    // FFmpeg takes rw_timeout and analyzeduration in microseconds, so these are 10 s and 5 s;
    // reconnect_delay_max is in seconds and probesize in bytes.
    FfmpegOptionList options = {
        {"rw_timeout", "10000000"},   {"stimeout", "10000000"},
        {"reconnect", "1"},           {"reconnect_streamed", "1"},
        {"reconnect_at_eof", "1"},    {"reconnect_delay_max", "5"},
        {"probesize", "5000000"},     {"analyzeduration", "5000000"},
        {"headers", _browser_headers(value)},
    };
    // With reconnect_at_eof FFmpeg answers the end of the input by connecting again, so a file
    // that simply ends would not be seen to end.
    if (is_http_media_cache_candidate_url(q)) remove_key(options, "reconnect_at_eof");
    if (is_pubarchive_ogg_like_url(q)) {
        for (const char* key : {"reconnect", "reconnect_streamed", "reconnect_at_eof",
                                "reconnect_delay_max"})
            remove_key(options, key);
        // Both keys are already in the list and are overwritten: detection may now read 32 KB and
        // 0.1 s of media instead of 5 MB and 5 s.
        set_key(options, "probesize", "32768");
        set_key(options, "analyzeduration", "100000");
    }
    return options;
}

MediaProbe FfavSourceTools::probe(const std::string& source) {
    std::unique_ptr<FfmpegInput> input;
    try {
        input = FfmpegInput::open(source, FfmpegOpenSettings{{}, as_map(options_for_source(source))});
    } catch (...) {
        return MediaProbe();
    }
    try {
        const AVFormatContext* fmt = input->ctx();
        const int si = first_audio_stream_index(fmt);
        // Without an audio stream the channels and sample rate stay 0, but the container's
        // duration is still reported.
        const AVStream* audio = si < 0 ? nullptr : fmt->streams[si];
        MediaProbe out;
        if (audio) {
            out.channels = std::max(0, audio->codecpar->ch_layout.nb_channels);
            out.sample_rate = std::max(0, audio->codecpar->sample_rate);
        }
        double duration = 0.0;
        // The container counts in microseconds, so 1500000 is 1.5 s. Failing that, the stream's
        // own ticks are scaled by its time base: 441000 ticks of 1/44100 s make 10 s.
        if (fmt->duration != AV_NOPTS_VALUE)
            duration = static_cast<double>(fmt->duration) / 1000000.0;
        else if (audio && audio->duration != AV_NOPTS_VALUE && audio->time_base.den != 0)
            duration = static_cast<double>(audio->duration) * av_q2d(audio->time_base);
        // A negative duration is reported as 0, the same as an unknown one.
        out.duration_sec = std::max(0.0, duration);
        return out;
    } catch (...) {
        return MediaProbe();
    }
}

void FfavSourceTools::warm_cache(const std::string& source, MediaCacheService& media_cache,
                                 const CancelToken& cancel) {
    CachedHttpRangeReaderOptions ro;
    ro.cancel = cancel;
    ro.prefetch = false;
    // A failure here reaches the caller with nothing to close.
    auto reader = std::make_shared<CachedHttpRangeReader>(source, media_cache, ro);
    std::unique_ptr<FfmpegInput> input;
    // A failure is held here instead of leaving at once, so that the input and the reader are
    // released on every path.
    std::exception_ptr failure;
    try {
        const QString q = QString::fromStdString(source);
        std::shared_ptr<EngineByteInput> bytes = reader;
        FfmpegOpenSettings settings;
        if (is_mp3_like_url(q)) {
            // The MP3 demuxer is offered no seeking at all, so it reads only the start.
            bytes = std::make_shared<CachedHttpRangeStream>(reader, 0);
            settings.format = "mp3";
        } else if (is_ogg_like_url(q)) {
            // A named format makes FFmpeg use that demuxer without guessing; for other addresses
            // it stays empty and FFmpeg detects the format from the bytes.
            settings.format = "ogg";
        }
        input = FfmpegInput::open_bytes(bytes, source, settings, cancel.as_predicate());
        AVFormatContext* fmt = input->ctx();
        const int stream_index = first_audio_stream_index(fmt);
        // A file with no audio stream is not an error: nothing is decoded, and whatever the open
        // has read is all the warm-up does.
        if (stream_index >= 0) {
            const AVCodecParameters* par = fmt->streams[stream_index]->codecpar;
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            if (!codec) throw IoError("no decoder for the audio stream");
            AvCodecContextPtr dec(avcodec_alloc_context3(codec));
            if (!dec) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
            int ret = avcodec_parameters_to_context(dec.get(), par);
            if (ret >= 0) ret = avcodec_open2(dec.get(), codec, nullptr);
            if (ret < 0) throw FfmpegError(ret, av_error_text(ret));
            AvPacketPtr pkt(av_packet_alloc());
            AvFramePtr frame(av_frame_alloc());
            if (!pkt || !frame) throw FfmpegError(AVERROR(ENOMEM), av_error_text(AVERROR(ENOMEM)));
            bool decoded = false;
            // Ends at the first decoded frame, at the end of the file or on a cancel; the last two
            // return without an error.
            while (!decoded) {
                ret = av_read_frame(fmt, pkt.get());
                if (ret == AVERROR_EOF) break;
                if (ret < 0) {
                    // A read that fails once the token is cancelled counts as the cancel, not as a
                    // failure of the source.
                    if (cancel.cancelled()) break;
                    throw FfmpegError(ret, input->error_text(ret));
                }
                if (pkt->stream_index != stream_index) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                if (cancel.cancelled()) break;
                ret = avcodec_send_packet(dec.get(), pkt.get());
                av_packet_unref(pkt.get());
                if (ret < 0 && ret != AVERROR(EAGAIN)) throw FfmpegError(ret, av_error_text(ret));
                // The frames are thrown away, as only the fact that one decoded matters. EAGAIN
                // ends this loop when the decoder wants more input, and the outer loop then reads
                // another packet if none has decoded yet.
                while ((ret = avcodec_receive_frame(dec.get(), frame.get())) >= 0) {
                    decoded = true;
                    av_frame_unref(frame.get());
                }
                if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                    throw FfmpegError(ret, av_error_text(ret));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // FFmpeg reads through the reader, so its input goes first and nothing can call into a closed
    // reader.
    input.reset();
    try {
        reader->close();
    } catch (const std::exception& e) {
        // What the warm-up cached stays cached; a reader that cannot let go is worth a line.
        log_line(media_cache.logger(), LogLevel::Warning, "media cache warm-up: ", e.what());
    } catch (...) {
        log_line(media_cache.logger(), LogLevel::Warning, "media cache warm-up: ", "reader close failed");
    }
    // Thrown only now, after the close; a close that failed was just logged and cannot take the
    // place of the first error.
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vantoli
