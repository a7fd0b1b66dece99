#include "vantoli/backend/ffav/audio_packets.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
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

}  // namespace

bool UndecodablePackets::rejected(const AVPacket* packet, int error) {
    ++_passed_over;
    if (_first_error == 0) _first_error = error;
    const bool timed_base = _time_base.num > 0 && _time_base.den > 0;
    const std::int64_t ts = packet ? packet_time(packet) : AV_NOPTS_VALUE;
    const bool timed = timed_base && ts != AV_NOPTS_VALUE;
    const std::int64_t pos = packet && packet->pos >= 0 ? packet->pos : -1;
    if (_first_at_sec < 0.0 && timed) _first_at_sec = std::max(0.0, static_cast<double>(ts) * av_q2d(_time_base));
    if (_stretch_packets == 0) {
        _stretch_ts = ts;
        _stretch_timed = timed;
        _stretch_pos = pos;
    }
    ++_stretch_packets;

    // The first measure that both ends of the stretch allow; times that run backwards (a
    // damaged packet can claim any) are no measure.
    double sec = -1.0;
    if (_stretch_timed && timed && ts >= _stretch_ts) {
        const std::int64_t end = ts + std::max<std::int64_t>(0, packet->duration);
        sec = static_cast<double>(end - _stretch_ts) * av_q2d(_time_base);
    }
    if (sec < 0.0 && _stretch_pos >= 0 && pos >= _stretch_pos && _bytes_per_sec > 0.0)
        sec = static_cast<double>(pos + std::max(0, packet->size) - _stretch_pos) / _bytes_per_sec;
    if (sec < 0.0) sec = static_cast<double>(_stretch_packets) * kUnmeasuredPacketSec;
    _stretch_sec = sec;
    return sec > kUndecodableStretchSec;
}

}  // namespace vantoli
