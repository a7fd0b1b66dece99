// Stream facts that the tag reader cannot give: FFmpeg probes, the Monkey's Audio header, and
// the average bit rate from size and duration.

#include <QFile>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <system_error>

#include "vantoli/backend/cache/http_client.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {

namespace {

// Fills the sample rate, channels, duration and bit rate of an entry from a file's own bytes,
// either by parsing a fixed-size header or by letting FFmpeg open the source. The header path
// reads the head locally or over HTTP, parses it and applies it; its false result tells the caller
// to go on to FFmpeg. The FFmpeg path only fills fields still at zero or below, so it can follow
// any other source of facts. Both take their stop token from the calling thread's current scan, so
// they must run on the thread that holds it.
constexpr int kMonkeysHeaderSize = 76;

// The bytes are read as unsigned, since a plain char of 0x80 or more could be sign-extended and
// spoil the higher bits. No bounds check is made here: the caller must have four bytes from the
// offset on.
std::uint32_t le_u32(const QByteArray& b, int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData()) + at;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

std::uint16_t le_u16(const QByteArray& b, int at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.constData()) + at;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// a * b / c rounded to the nearest integer, halves to even, without overflow for 64-bit inputs.
std::int64_t mul_div_half_even(std::int64_t a, std::int64_t b, std::int64_t c) {
    // Needs a positive c and a product that is not negative. With c = 2, a product of 5 leaves a
    // tie on the even 2 and stays 2, while 7 ties on 3 and becomes 4. A quotient beyond 64 bits is
    // capped at the maximum.
    const __int128 num = static_cast<__int128>(a) * b;
    __int128 q = num / c;
    const __int128 r = num % c;
    const __int128 twice = r * 2;
    if (twice > c || (twice == c && (q % 2) != 0)) ++q;
    constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(q > kMax ? kMax : q);
}

QByteArray read_local_head(const QString& source, int max) {
    // Checked before the open, because opening a FIFO could block the scan. An empty or short
    // result is no error here; the header parser rejects it by its size.
    if (!metadata_detail::is_regular_file(source)) return {};
    QFile f(QFile::decodeName(QByteArray::fromStdString(metadata_detail::local_file_path(source))));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.read(max);
}

// Lets connection and status errors escape; _apply_monkeys_audio_facts turns them into false.
QByteArray read_remote_head(const QString& source, int max) {
    HttpRequest request(source.toStdString());
    request.add_header("User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)")
        .add_header("Accept", "*/*")
        .add_header("Range", "bytes=0-75")
        .set_timeout(4.0);
    request.cancel = current_scan_stop();  // the scanner's stop closes the response
    const auto response = HttpResponse::open(request);
    QByteArray head(max, '\0');
    std::size_t got = 0;
    // A single read may return less than asked, so it repeats until max bytes or the end. A server
    // that ignores the range and sends the whole file costs no more reads than this.
    while (got < static_cast<std::size_t>(max)) {
        const std::size_t n = response->read(head.data() + got, std::size_t(max) - got);
        if (n == 0) break;
        got += n;
    }
    response->close();
    head.resize(static_cast<qsizetype>(got));
    return head;
}

// Missing, unreadable and negative values all give 0, which the caller takes as unknown and moves
// on to the next source of a rate.
std::int64_t stream_bps_tag(const AVStream* s) {
    // Matroska and some muxers carry the stream's own rate as a "BPS" tag.
    const AVDictionaryEntry* t = av_dict_get(s->metadata, "BPS", nullptr, 0);
    if (!t || !t->value) return 0;
    return std::max<std::int64_t>(0, parse_whole_number(QString::fromUtf8(t->value)).value_or(0));
}

}  // namespace

namespace metadata_detail {

// Goes through the same URL rule as FFmpeg's opening, then cuts the five characters of a leading
// "file:", so "file:/a/b.ape" becomes "/a/b.ape" for the file system calls.
std::string local_file_path(const QString& source) {
    const std::string url = ffmpeg_open_url(source.toStdString());
    return url.rfind("file:", 0) == 0 ? url.substr(5) : url;
}

bool is_regular_file(const QString& source) {
    if (strip_blanks(source).isEmpty()) return false;
    std::error_code ec;
    // With an error code the test does not throw on a missing path but gives false. Links are
    // followed, so a link to a regular file counts as one.
    return std::filesystem::is_regular_file(std::filesystem::path(local_file_path(source)), ec);
}

std::function<bool()> probe_interrupt(bool network) {
    // Read here and copied into the callback, because the current stop is thread-local and the
    // callback may outlive the scope that set it.
    const CancelToken stop = current_scan_stop();
    if (!network) return [stop] { return stop.cancelled(); };
    // Fixed once when the callback is made, so the opening and all later reads share one time
    // budget. Local probes have no deadline and end early only through the stop.
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(REMOTE_PROBE_DEADLINE_SEC));
    return [stop, deadline] {
        return stop.cancelled() || std::chrono::steady_clock::now() >= deadline;
    };
}

}  // namespace metadata_detail

// Timeouts and analyzeduration are in microseconds, 30 and 3 seconds here, and probesize is in
// bytes. Other probes pick or drop entries by key, such as "probesize" and "reconnect_at_eof", so
// renaming a key changes them too.
FfmpegOptionList TamselExtractor::_ffav_options_for_url(const QString& url) {
    return {
        {"rw_timeout", "30000000"},
        {"stimeout", "30000000"},
        {"reconnect", "1"},
        {"reconnect_streamed", "1"},
        {"reconnect_at_eof", "1"},
        {"reconnect_delay_max", "3"},
        {"probesize", "3000000"},
        {"analyzeduration", "3000000"},
        {"headers", FfavSourceTools::_browser_headers(url.toStdString())},
    };
}

void TamselExtractor::_apply_ffav_audio_facts(MetadataEntry& e, const QString& source,
                                              const std::optional<FfmpegOptionList>& options) {
    const bool network = describe_media_source(source).is_network();
    // Leaves the entry untouched for a missing local file, a directory or a device, before FFmpeg
    // could try to open it.
    if (!network && !metadata_detail::is_regular_file(source)) return;
    FfmpegOpenSettings settings;
    if (options)
        for (const auto& [k, v] : *options) settings.options[k] = v;
    std::unique_ptr<FfmpegInput> input;
    try {
        input = FfmpegInput::open(source.toStdString(), settings,
                                  metadata_detail::probe_interrupt(network));
    } catch (const std::exception&) {
        return;  // no connection, no file, no format: the entry keeps what it has
    }
    // Borrowed from input, which must stay alive until the last field is read.
    const AVFormatContext* fmt = input->ctx();
    const int si = first_audio_stream_index(fmt);
    const AVStream* audio = si < 0 ? nullptr : fmt->streams[si];
    const AVCodecParameters* dec = audio ? audio->codecpar : nullptr;
    if (e.sample_rate <= 0) e.sample_rate = dec ? std::max(0, dec->sample_rate) : 0;
    if (e.channels <= 0) e.channels = dec ? std::max(0, dec->ch_layout.nb_channels) : 0;
    if (e.bitrate <= 0) {
        // The rate of the audio stream itself comes first, then its tag. The container's rate
        // comes last because it also counts other streams, such as a cover or video.
        std::int64_t rate = dec ? std::max<std::int64_t>(0, dec->bit_rate) : 0;
        if (rate == 0 && audio) rate = stream_bps_tag(audio);
        if (rate == 0) rate = std::max<std::int64_t>(0, fmt->bit_rate);
        e.bitrate = rate;
    }
}

std::optional<MonkeysAudioHeader> parse_monkeys_audio_header(const QByteArray& head) {
    // This size check covers every offset read below; the furthest, the sample rate at 72, ends
    // exactly at byte 76.
    if (head.size() < kMonkeysHeaderSize || !head.startsWith("MAC ")) return std::nullopt;
    const int version = le_u16(head, 4);
    std::uint64_t blocks_per_frame = 0;
    std::uint64_t final_blocks = 0;
    std::uint64_t total_frames = 0;
    MonkeysAudioHeader out;
    if (version >= 3980) {
        blocks_per_frame = le_u32(head, 56);
        final_blocks = le_u32(head, 60);
        total_frames = le_u32(head, 64);
        out.channels = le_u16(head, 70);
        out.sample_rate = le_u32(head, 72);
    } else {
        // Matters only for versions 3800 to 3899, where level 4 selects the larger frame; older
        // versions get 9216 whatever the level.
        const int compression = le_u16(head, 6);
        out.channels = le_u16(head, 10);
        out.sample_rate = le_u32(head, 12);
        total_frames = le_u32(head, 24);
        final_blocks = le_u32(head, 28);
        if (version >= 3950)
            blocks_per_frame = 73728 * 4;
        else if (version >= 3900)
            blocks_per_frame = 73728;
        else if (version >= 3800 && compression == 4)
            blocks_per_frame = 73728;
        else
            blocks_per_frame = 9216;
    }
    // Both guards are needed: a zero rate would divide by zero, and zero frames minus one would
    // wrap to a huge unsigned count. The last frame has its own length: 10 frames of 73728 blocks
    // with 1000 in the last give 9 * 73728 + 1000 = 664552 blocks, about 15.07 s at 44100 Hz.
    if (out.sample_rate != 0 && total_frames > 0) {
        const double blocks = static_cast<double>(total_frames - 1) *
                                  static_cast<double>(blocks_per_frame) +
                              static_cast<double>(final_blocks);
        out.length_sec = blocks / static_cast<double>(out.sample_rate);
    }
    return out;
}

bool TamselExtractor::_apply_monkeys_audio_facts(MetadataEntry& e, const QString& source,
                                                 bool remote) {
    QByteArray head;
    try {
        head = remote ? read_remote_head(source, kMonkeysHeaderSize)
                      : read_local_head(source, kMonkeysHeaderSize);
    } catch (const std::exception&) {
        return false;  // no connection, time-out, an error status, a bad address
    }
    const auto header = parse_monkeys_audio_header(head);
    return header && apply_monkeys_audio_header(e, *header);
}

// Overwrites rate and channels even with zeros, and returns false then, so that a following FFmpeg
// probe can fill them. The file size should be set before the call, or no average bit rate
// results.
bool apply_monkeys_audio_header(MetadataEntry& e, const MonkeysAudioHeader& header) {
    e.sample_rate = header.sample_rate;
    e.channels = header.channels;
    if (header.length_sec > 0) {
        const double ms = round_half_even(header.length_sec * 1000.0);
        // The bound comes before the cast, as converting a double outside the 64-bit range is
        // undefined behaviour.
        if (std::isfinite(ms) && ms < 9.2e18) e.dur_ms = static_cast<std::int64_t>(ms);
    }
    TamselExtractor::_fill_average_bitrate(e);
    return e.sample_rate > 0 && e.channels > 0;
}

void TamselExtractor::_fill_average_bitrate(MetadataEntry& e) {
    if (e.bitrate > 0) return;
    // Bytes times 8 over milliseconds / 1000 is bytes * 8000 / ms: 5000000 bytes in 200000 ms give
    // 200000 bit/s. The size counts tags and pictures too, so the result can lie above the true
    // audio rate. An unknown size or duration leaves the rate as it was.
    if (e.dur_ms > 0 && e.file_size > 0) e.bitrate = mul_div_half_even(e.file_size, 8000, e.dur_ms);
}

}  // namespace vantoli
