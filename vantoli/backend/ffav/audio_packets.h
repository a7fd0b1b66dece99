#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/rational.h>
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

// A packet that does not decode is passed over, as FFmpeg's own tools do, and the next one goes
// on: a damaged block or a lost download chunk costs the audio it held and no more. Only this
// much of the stream in a row in which not one packet decodes makes the source undecodable. Holes
// of that kind lose seconds to tens of seconds (200 KB of a 32 kbit/s book is 50 s); a stretch
// longer than a minute is no longer a hole in a good file, but a file that is not what it claims
// to be (encrypted, mislabelled, overwritten), and the listener is told instead of hearing parts.
inline constexpr double kUndecodableStretchSec = 60.0;
// What a rejected packet counts for when neither its time nor its place in the input is known:
// less than a frame of any common codec, so such a stretch is reported late rather than early.
inline constexpr double kUnmeasuredPacketSec = 0.02;

// The packets a decoder rejected: how many were passed over, and how long the stretch of input
// since the last decoded frame is, by the packets' times (in `time_base`), else by their places
// in the input and its byte rate (0 when unknown), else by their count.
class UndecodablePackets {
public:
    UndecodablePackets(AVRational time_base, double bytes_per_sec)
        : _time_base(time_base), _bytes_per_sec(bytes_per_sec) {}

    // Notes a packet the decoder rejected with `error`; true when the stretch it ends is now
    // longer than kUndecodableStretchSec.
    bool rejected(const AVPacket* packet, int error);
    // Notes a decoded frame: the stretch of rejected packets, if any, is over.
    void decoded() {
        _decoded = true;
        _stretch_packets = 0;
        _stretch_sec = 0.0;
    }

    // Notes that the input moved (a seek): a stretch under way ends there, undecided.
    void moved() {
        _stretch_packets = 0;
        _stretch_sec = 0.0;
    }

    std::int64_t passed_over() const { return _passed_over; }
    // True when packets were rejected and not one frame decoded.
    bool nothing_decoded() const { return _passed_over > 0 && !_decoded; }
    // The error of the first rejected packet, 0 before there is one.
    int first_error() const { return _first_error; }
    // Seconds into the stream of the first rejected packet; negative when unknown.
    double first_at_sec() const { return _first_at_sec; }
    // The length of the stretch under way; 0 when the last packet decoded.
    double stretch_sec() const { return _stretch_sec; }

private:
    AVRational _time_base;
    double _bytes_per_sec;
    std::int64_t _passed_over = 0;
    bool _decoded = false;
    int _first_error = 0;
    double _first_at_sec = -1.0;
    // The stretch under way: its first packet's time and place, and its packets.
    std::int64_t _stretch_packets = 0;
    std::int64_t _stretch_ts = 0;
    std::int64_t _stretch_pos = -1;
    bool _stretch_timed = false;
    double _stretch_sec = 0.0;
};

}  // namespace vantoli
