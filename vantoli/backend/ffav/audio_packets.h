#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/frame.h>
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

// What a damaged stretch ends the chapter as: the decodable audio ended this long before the end
// of its input. Shorter tails are the last frame or two of a file, cut or padded, which every
// player loses; a longer one is audio the listener is told they did not hear.
inline constexpr double kUndecodableTailSec = 1.0;
// Decoded frames in a row that show the decoder has found its footing again after a stretch it
// could not decode. A damaged stretch often yields a lone frame now and then among the rejected
// packets (the decoder took its bytes for a frame): that is no audio of the chapter.
inline constexpr int kSoundRunFrames = 3;

// A demuxer's read error that damaged input causes (a broken Ogg page, bytes where a page should
// begin): the demuxer looks for the next page at its next read, so the error is passed over as a
// packet the decoder rejected is. The end of the input, a read of the source that failed and any
// other error are not.
bool is_damaged_input_read_error(int error);

// A decoded frame whose samples no stream can hold: a float sample that is not finite or lies far
// beyond full scale, or a frame FFmpeg flagged as damaged. A decoder fed misaligned bytes can take
// them for a frame, and its samples then reach thousands of times full scale: played, that is a
// burst of the loudest noise the output can make. Lossy decoders overshoot full scale a little on
// loud masters; a frame beyond kDamagedFrameLevel never comes from a sound stream.
bool is_damaged_frame(const AVFrame* frame);
inline constexpr float kDamagedFrameLevel = 2.0f;  // +6 dBFS

// The packets a decoder rejected: how many were passed over, and how long the stretch of input
// since the last decoded frame is, by the packets' times (in `time_base`), else by their places
// in the input and its byte rate (0 when unknown), else by their count. A read error of the
// demuxer that damaged input causes counts as a rejected packet at the input's place.
class UndecodablePackets {
public:
    UndecodablePackets(AVRational time_base, double bytes_per_sec)
        : _time_base(time_base), _bytes_per_sec(bytes_per_sec) {}

    // Notes a packet the decoder rejected with `error`; true when the stretch it ends is now
    // longer than kUndecodableStretchSec.
    bool rejected(const AVPacket* packet, int error);
    // Notes a read error of the demuxer at `input_pos` (the input's byte position after the
    // failed read, -1 when unknown); true when the stretch is now too long, or when the demuxer
    // failed again where it failed before, having read no packet since: it would for good.
    bool read_failed(std::int64_t input_pos, int error);
    // Notes a packet the demuxer read.
    void packet_read() { _failed_at = -1; }
    // Notes a decoded frame: the stretch of rejected packets, if any, is over. Once
    // kSoundRunFrames have decoded in a row, the decoder is back on sound input.
    void decoded() {
        _stretch = Stretch{};
        if (++_run >= kSoundRunFrames) {
            _sound = true;
            _since_sound = Stretch{};
        }
    }

    // Notes that the input moved (a seek): a stretch under way ends there, undecided.
    void moved() {
        _stretch = Stretch{};
        _since_sound = Stretch{};
        _run = 0;
        _failed_at = -1;
    }

    std::int64_t passed_over() const { return _passed_over; }
    // True when packets were rejected and not one run of kSoundRunFrames decoded: lone frames
    // among rejected packets are the decoder's guesses at damaged bytes, no audio of the source.
    bool nothing_decoded() const { return _passed_over > 0 && !_sound; }
    // The error of the first rejected packet, 0 before there is one.
    int first_error() const { return _first_error; }
    // Seconds into the stream of the first rejected packet; negative when unknown.
    double first_at_sec() const { return _first_at_sec; }
    // The length of the stretch under way; 0 when the last packet decoded.
    double stretch_sec() const { return _stretch.sec; }
    // How much input was passed over since the decoder last found its footing (kSoundRunFrames
    // in a row), lone frames among it included; 0 when nothing was passed over since. At the end
    // of the input, this is the chapter's end that could not be played.
    double since_sound_sec() const { return _since_sound.sec; }

private:
    // A run of input passed over: its first entry's time and place, and its entries.
    struct Stretch {
        std::int64_t packets = 0;
        std::int64_t ts = 0;
        std::int64_t pos = -1;
        bool timed = false;
        double sec = 0.0;
    };
    // Extends `s` by an entry at time `ts` (AV_NOPTS_VALUE: none) lasting `duration` ticks, at
    // byte `pos` (-1: none) holding `size` bytes; true when it is now over the bound.
    bool extend(Stretch& s, std::int64_t ts, std::int64_t duration, std::int64_t pos, std::int64_t size) const;
    // Notes one entry passed over in both stretches.
    bool pass_over(std::int64_t ts, std::int64_t duration, std::int64_t pos, std::int64_t size, int error);

    AVRational _time_base;
    double _bytes_per_sec;
    std::int64_t _passed_over = 0;
    bool _sound = false;  // a run of kSoundRunFrames decoded
    int _first_error = 0;
    double _first_at_sec = -1.0;
    Stretch _stretch;
    Stretch _since_sound;
    int _run = 0;  // frames decoded in a row
    // Where the input stood after the last read error, while no packet has been read since.
    std::int64_t _failed_at = -1;
};

}  // namespace vantoli
