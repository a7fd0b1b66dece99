#include "vantoli/backend/ffav/audio_packets.h"

#include <algorithm>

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

}  // namespace vantoli
