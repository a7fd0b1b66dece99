/*
 * Opens a source just long enough to read the channel count, sample rate and length of its audio,
 * and answers a failed open or a missing audio stream with a default probe instead of an
 * exception.
 */
#include "vantoli/services/transport/transport_source_tools.h"

#include <algorithm>

#include "vantoli/backend/ffmpeg_io.h"
#include "vantoli/backend/media_source.h"

namespace vantoli {

TransportMediaProbe FfmpegTransportSourceTools::probe(const std::string& source) {
    TransportMediaProbe out;
    try {
        FfmpegOpenSettings settings;
        // rw_timeout counts microseconds, so a stalled server fails the probe after 10 seconds
        // instead of blocking it.
        if (is_network_media_source(QString::fromStdString(source)))
            settings.options = {{"rw_timeout", "10000000"}, {"probesize", "5000000"},
                                {"analyzeduration", "5000000"}};
        auto input = FfmpegInput::open(source, settings);
        AVFormatContext* fmt = input->ctx();
        // FFmpeg picks the stream it rates best, which need not be the first.
        const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (idx < 0) return out;
        const AVStream* st = fmt->streams[idx];
        out.channels = st->codecpar->ch_layout.nb_channels;
        out.sample_rate = st->codecpar->sample_rate;
        double duration = 0.0;
        // The container's length wins; otherwise stream ticks are scaled, so 441000 ticks at
        // 1/44100 give 10 seconds. With neither known it stays 0.
        if (fmt->duration > 0 && fmt->duration != AV_NOPTS_VALUE)
            duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
        else if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
            duration = static_cast<double>(st->duration) * av_q2d(st->time_base);
        out.duration_sec = std::max(0.0, duration);
    } catch (...) {
        return TransportMediaProbe{};
    }
    return out;
}

void FfmpegTransportSourceTools::warm_cache(const std::string&, std::shared_ptr<Event>) {}

}  // namespace vantoli
