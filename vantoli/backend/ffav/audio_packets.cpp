#include "vantoli/backend/ffav/audio_packets.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/samplefmt.h>
}

namespace vantoli {

bool is_zero_padding_at_eof(std::int64_t position, std::int64_t size, const std::uint8_t* data,
                            std::size_t data_len, std::optional<std::int64_t> source_size) {
    const std::int64_t total = source_size.value_or(0);
    if (total <= 0 || position < 0 || size <= 0) return false;
    // A packet that ends before the last byte of the source is not the tail.
    if (position + size < total) return false;
    // Only now read the data: most rejected packets are not at the very end.
    if (!data || data_len != static_cast<std::size_t>(size)) return false;
    return std::all_of(data, data + data_len, [](std::uint8_t b) { return b == 0; });
}

bool is_zero_padding_at_eof(const AVPacket* packet, std::optional<std::int64_t> source_size) {
    if (!packet || packet->size < 0) return false;
    return is_zero_padding_at_eof(packet->pos, packet->size, packet->data,
                                  static_cast<std::size_t>(packet->size), source_size);
}

namespace {

std::int64_t packet_time(const AVPacket* p) { return p->pts != AV_NOPTS_VALUE ? p->pts : p->dts; }

template <class T>
bool samples_beyond(const AVFrame* f, int planes, int per_plane) {
    for (int p = 0; p < planes; ++p) {
        const T* d = reinterpret_cast<const T*>(f->extended_data[p]);
        if (!d) return true;
        for (int i = 0; i < per_plane; ++i) {
            const T v = d[i];
            // Also true for a sample that is not a number.
            if (!(v >= -static_cast<T>(kDamagedFrameLevel) && v <= static_cast<T>(kDamagedFrameLevel))) return true;
        }
    }
    return false;
}

}  // namespace

bool is_damaged_input_read_error(int error) { return error == AVERROR_INVALIDDATA; }

bool is_damaged_frame(const AVFrame* f) {
    if (!f) return false;
    if (f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT)) return true;
    if (f->nb_samples <= 0 || !f->extended_data) return false;
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    // Integer samples cannot leave their range; only a float decoder can make up any value.
    if (fmt != AV_SAMPLE_FMT_FLT && fmt != AV_SAMPLE_FMT_FLTP && fmt != AV_SAMPLE_FMT_DBL &&
        fmt != AV_SAMPLE_FMT_DBLP)
        return false;
    const int channels = f->ch_layout.nb_channels;
    if (channels <= 0) return false;
    const bool planar = av_sample_fmt_is_planar(fmt) != 0;
    const int planes = planar ? channels : 1;
    const int per_plane = planar ? f->nb_samples : f->nb_samples * channels;
    if (fmt == AV_SAMPLE_FMT_FLT || fmt == AV_SAMPLE_FMT_FLTP) return samples_beyond<float>(f, planes, per_plane);
    return samples_beyond<double>(f, planes, per_plane);
}

bool UndecodablePackets::extend(Stretch& st, std::int64_t ts, std::int64_t duration, std::int64_t pos,
                                std::int64_t size) const {
    const bool timed = _time_base.num > 0 && _time_base.den > 0 && ts != AV_NOPTS_VALUE;
    if (st.packets == 0) {
        st.ts = ts;
        st.timed = timed;
        st.pos = pos;
    }
    ++st.packets;

    // The first measure that both ends of the stretch allow; times that run backwards (a
    // damaged packet can claim any) are no measure.
    double sec = -1.0;
    if (st.timed && timed && ts >= st.ts) {
        const std::int64_t end = ts + std::max<std::int64_t>(0, duration);
        sec = static_cast<double>(end - st.ts) * av_q2d(_time_base);
    }
    if (sec < 0.0 && st.pos >= 0 && pos >= st.pos && _bytes_per_sec > 0.0)
        sec = static_cast<double>(pos + std::max<std::int64_t>(0, size) - st.pos) / _bytes_per_sec;
    if (sec < 0.0) sec = static_cast<double>(st.packets) * kUnmeasuredPacketSec;
    st.sec = sec;
    return sec > kUndecodableStretchSec;
}

bool UndecodablePackets::pass_over(std::int64_t ts, std::int64_t duration, std::int64_t pos, std::int64_t size,
                                   int error) {
    ++_passed_over;
    if (_first_error == 0) _first_error = error;
    if (_first_at_sec < 0.0 && ts != AV_NOPTS_VALUE && _time_base.num > 0 && _time_base.den > 0)
        _first_at_sec = std::max(0.0, static_cast<double>(ts) * av_q2d(_time_base));
    _run = 0;
    extend(_since_sound, ts, duration, pos, size);
    return extend(_stretch, ts, duration, pos, size);
}

bool UndecodablePackets::rejected(const AVPacket* packet, int error) {
    if (!packet) return pass_over(AV_NOPTS_VALUE, 0, -1, 0, error);
    return pass_over(packet_time(packet), packet->duration, packet->pos >= 0 ? packet->pos : -1, packet->size, error);
}

bool UndecodablePackets::read_failed(std::int64_t input_pos, int error) {
    const std::int64_t pos = input_pos >= 0 ? input_pos : -1;
    // Each read a demuxer makes over damaged input moves on by the bytes it searched.
    const bool stuck = pos >= 0 && pos == _failed_at;
    _failed_at = pos;
    const bool too_long = pass_over(AV_NOPTS_VALUE, 0, pos, 0, error);
    return too_long || stuck;
}

}  // namespace vantoli
