#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
}

namespace vantoli {

// Some media files end in a run of zero bytes after their last real frame; the demuxer hands
// that padding to the decoder, which rejects it as invalid data. True only when a rejected
// packet is all zero bytes and reaches the end of a source of `source_size` bytes (unknown:
// none or 0); every unreadable value gives false, so the rejection stays a decoding error.
bool is_zero_padding_at_eof(const AVPacket* packet, std::optional<std::int64_t> source_size);

// The same test on a packet's parts: its byte position (-1 when unknown), its declared size,
// and the data bytes it really holds.
bool is_zero_padding_at_eof(std::int64_t position, std::int64_t size, const std::uint8_t* data,
                            std::size_t data_len, std::optional<std::int64_t> source_size);

}  // namespace vantoli
