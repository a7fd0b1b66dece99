/*
 * Exercises the static probe helpers of TamselExtractor directly, with no scanner or playlist
 * service around them. The inputs are hand-built headers, generated audio files and routes on a
 * local HTTP server; a helper gets a MetadataEntry or an address, and the test compares what it
 * filled in or returned. Many entries are given odd values beforehand, which shows whether a
 * helper overwrites a field, fills it only when unset, or leaves the entry alone on failure. The
 * request log of the server shows what a remote probe cost.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "support/audio_gen.h"
#include "support/metadata_printers.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {
namespace {

// Compared byte for byte, so order and line ends count. The text ends in a line break, which lets
// the Origin and Referer lines be appended directly.
const std::string FIXED_HEADERS =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\n";

// Low byte first: 3990 is 0x0F96 and is stored as 96 0F. The array must already reach past at + 1.
void put_le16(QByteArray& b, int at, std::uint16_t v) {
    b[at] = char(v & 0xFF);
    b[at + 1] = char(v >> 8);
}
// Low byte first as well: 44100 is 0xAC44 and is stored as 44 AC 00 00.
void put_le32(QByteArray& b, int at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xFF);
}

struct MacFields {
    int version = 3990;
    int channels = 2;
    std::uint32_t sample_rate = 44100;
    std::uint32_t blocks_per_frame = 73728;  // new layout only
    std::uint32_t total_frames = 10;
    std::uint32_t final_blocks = 1000;
    int compression = 2000;  // old layout only
};

// A Monkey's Audio header in the layout its version uses.
QByteArray mac_header(const MacFields& f) {
    // Both layouts fit in 76 bytes, the new one exactly, since its last field covers bytes 72 to
    // 75. Bytes that no field sets stay zero.
    QByteArray b(76, '\0');
    b.replace(0, 4, "MAC ");
    put_le16(b, 4, std::uint16_t(f.version));
    // Version 3980 is where the layout changes. The new one stores the blocks per frame; the old
    // one does not, so a reader has to derive them from version and compression.
    if (f.version >= 3980) {
        put_le32(b, 56, f.blocks_per_frame);
        put_le32(b, 60, f.final_blocks);
        put_le32(b, 64, f.total_frames);
        put_le16(b, 68, 16);
        put_le16(b, 70, std::uint16_t(f.channels));
        put_le32(b, 72, f.sample_rate);
    } else {
        put_le16(b, 6, std::uint16_t(f.compression));
        put_le16(b, 10, std::uint16_t(f.channels));
        put_le32(b, 12, f.sample_rate);
        put_le32(b, 24, f.total_frames);
        put_le32(b, 28, f.final_blocks);
    }
    return b;
}

// Returns an empty path if the file cannot be opened. The QFile closes as it goes out of scope, so
// the bytes are on disk before the caller reads them.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes) {
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(bytes);
    return path;
}

std::string option(const FfmpegOptionList& o, const std::string& key) {
    for (const auto& kv : o)
        if (kv.first == key) return kv.second;
    // A marker instead of an empty string, so that a missing key cannot be mistaken for an empty
    // value.
    return "<absent>";
}

TEST(MetadataProbeOptions, NineEntriesInOrderWithOriginFromTheAddress) {
    const FfmpegOptionList o =
        TamselExtractor::_ffav_options_for_url("https://Host.example:8443/a/b.mp3?x=1#f");
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"rw_timeout", "stimeout", "reconnect",
                                              "reconnect_streamed", "reconnect_at_eof",
                                              "reconnect_delay_max", "probesize",
                                              "analyzeduration", "headers"}));
    EXPECT_EQ(option(o, "rw_timeout"), "30000000");
    EXPECT_EQ(option(o, "reconnect_delay_max"), "3");
    EXPECT_EQ(option(o, "probesize"), "3000000");
    EXPECT_EQ(option(o, "analyzeduration"), "3000000");
    // The origin keeps the host's capitals and the port but drops path, query and fragment; the
    // referer is the same with a closing slash.
    EXPECT_EQ(option(o, "headers"), FIXED_HEADERS +
                                        "Origin: https://Host.example:8443\r\n"
                                        "Referer: https://Host.example:8443/\r\n");
    // Without both a scheme and a valid host there is no origin to name, so only the fixed headers
    // remain. The last address has an unclosed IPv6 bracket.
    for (const QString& url : {QString(), QString(""), QString("/books/a.mp3"),
                               QString("//host/a.mp3"), QString("http://[::1/a.mp3")})
        EXPECT_EQ(option(TamselExtractor::_ffav_options_for_url(url), "headers"), FIXED_HEADERS)
            << url.toStdString();
}

TEST(MetadataProbeAverageBitrate, SizeOverDurationRoundedHalfToEven) {
    struct Case {
        std::int64_t size, dur_ms, bitrate_before, bitrate_after;
    };
    // The rate is size * 8000 / dur_ms: 1000000 * 8000 / 62500 = 128000. Halves go to the even
    // neighbour, so 1.5 gives 2, 0.5 gives 0 and 2.5 gives 2. A rate already set stays, as the 5
    // does, and a zero size or duration gives 0. In the last case the true result is about twice
    // INT64_MAX, so it is capped there.
    for (const Case& c : {Case{1000000, 62500, 0, 128000}, Case{3, 16000, 0, 2},
                          Case{1, 16000, 0, 0}, Case{5, 16000, 0, 2}, Case{1000000, 62500, 5, 5},
                          Case{1000000, 0, 0, 0}, Case{0, 1000, 0, 0},
                          // Sizes far past 32 bits neither overflow nor lose precision.
                          Case{INT64_MAX / 4, 1000, 0, INT64_MAX}}) {
        MetadataEntry e;
        e.file_size = c.size;
        e.dur_ms = c.dur_ms;
        e.bitrate = c.bitrate_before;
        TamselExtractor::_fill_average_bitrate(e);
        EXPECT_EQ(e.bitrate, c.bitrate_after) << c.size << " / " << c.dur_ms;
    }
}

TEST(MetadataProbeMonkeysAudio, HeaderLayoutsByVersion) {
    struct Case {
        MacFields fields;
        std::int64_t dur_ms;  // -1: keeps the entry's value
        bool result;
    };
    MacFields zero_frames;
    // With no frames the length is unknown, yet the call succeeds: rate and channels are taken and
    // the old duration stays.
    zero_frames.total_frames = 0;
    MacFields no_rate;
    // A zero rate makes the call return false, but the entry still receives the header's rate and
    // channels, unlike with a faulty header.
    no_rate.sample_rate = 0;
    const auto old = [](int version, int compression, std::uint32_t frames, std::uint32_t last) {
        MacFields f;
        f.version = version;
        f.compression = compression;
        f.total_frames = frames;
        f.final_blocks = last;
        return f;
    };
    // The duration is (frames - 1) * blocks per frame + final blocks, over the sample rate,
    // rounded to the nearest ms. For 3970 that is 2 * 294912 + 5000 = 594824 blocks, or 13488 ms;
    // for 3920 one frame of 73728 gives 1671.8, so 1672. Compression 4 raises 3850 from 9216 to
    // 73728 blocks but does nothing for 3700.
    for (const Case& c : {
             // 9 * 73728 + 1000 = 664552 blocks at 44100 Hz, which is 15069 ms.
             Case{MacFields{}, 15069, true},
             Case{zero_frames, -1, true},
             Case{no_rate, -1, false},
             Case{old(3970, 2000, 3, 5000), 13488, true},          // 294912 blocks per frame
             Case{old(3920, 2000, 2, 0), 1672, true},              // 73728
             Case{old(3850, 2000, 2, 0), 209, true},               // 9216
             Case{old(3850, 4, 2, 0), 1672, true},                 // 73728 at level 4
             Case{old(3700, 4, 2, 0), 209, true},                  // 9216
         }) {
        QTemporaryDir dir;
        // The 1000 filler bytes make the file 1076 bytes long, the size used in the bit rate check
        // below.
        QByteArray file = mac_header(c.fields) + QByteArray(1000, 'z');
        const QString path = write_file(dir, "x.ape", file);
        MetadataEntry e(1, path);
        // Values that no case produces: 8000 has to be replaced by the header's rate, while 777
        // shows when the duration was kept.
        e.sample_rate = 8000;
        e.dur_ms = 777;
        EXPECT_EQ(TamselExtractor::_apply_monkeys_audio_facts(e, path), c.result) << c.fields.version;
        EXPECT_EQ(e.sample_rate, c.fields.sample_rate);
        EXPECT_EQ(e.channels, 2);
        EXPECT_EQ(e.dur_ms, c.dur_ms < 0 ? 777 : c.dur_ms) << c.fields.version;
        if (c.dur_ms > 0) {
            // Adding half the divisor rounds to nearest: 1076 * 8000 / 15069 is 571.2, so 571.
            // Cases marked -1 have no duration to divide by.
            EXPECT_EQ(e.bitrate, (1076 * 8000 + c.dur_ms / 2) / c.dur_ms);
        }
    }
}

TEST(MetadataProbeMonkeysAudio, FaultyHeadersLeaveTheEntryAlone) {
    QTemporaryDir dir;
    QByteArray wrong_magic = mac_header(MacFields{});
    wrong_magic.replace(0, 4, "ID3\x03");
    // One byte short of a full header, a wrong magic at full length, an empty file, a missing one
    // and a directory.
    for (const QString& path : {write_file(dir, "short.ape", mac_header(MacFields{}).first(75)),
                                write_file(dir, "magic.ape", wrong_magic),
                                write_file(dir, "empty.ape", {}), dir.filePath("missing.ape"),
                                dir.path()}) {
        MetadataEntry e(1, path);
        e.sample_rate = 1;
        // Comparing with a whole copy catches a write to any field, not just to the rate.
        const MetadataEntry before = e;
        EXPECT_FALSE(TamselExtractor::_apply_monkeys_audio_facts(e, path)) << path.toStdString();
        EXPECT_EQ(e, before);
    }
}

TEST(MetadataProbeMonkeysAudio, RemoteHeaderTakesOneSmallRangedRequest) {
    TestHttpServer server;
    // The long body after the header would show up in the byte count if the client read further
    // than it needs.
    const QByteArray file = mac_header(MacFields{}) + TestHttpServer::pattern_bytes(500000);
    server.serve_bytes("/a.ape", file);
    TestHttpRoute whole;
    whole.body = file;
    whole.ignore_ranges = true;
    server.serve("/whole.ape", whole);
    // The length and the fields stay as they were and only the first three letters change, so the
    // magic alone causes the refusal.
    server.serve_bytes("/tag.ape", "ID3" + file.sliced(3));
    server.serve_status("/gone.ape", 404);

    MetadataEntry e(1, QString::fromStdString(server.url("/a.ape")));
    EXPECT_TRUE(TamselExtractor::_apply_monkeys_audio_facts(e, e.path, true));
    EXPECT_EQ(e.sample_rate, 44100);
    EXPECT_EQ(e.dur_ms, 15069);
    const auto reqs = server.requests("/a.ape");
    ASSERT_EQ(reqs.size(), 1u);
    // Range ends are inclusive, so 0-75 is exactly the 76 header bytes.
    EXPECT_EQ(reqs[0].range, "bytes=0-75");
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    EXPECT_EQ(reqs[0].header("accept").value_or(""), "*/*");
    // The server counts what it sent once the send returns, which may be after the client has
    // read the bytes and gone on.
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/a.ape") >= 76; }));
    EXPECT_EQ(server.bytes_sent("/a.ape"), 76);

    // A server that ignores the range serves as well: only the first bytes are read.
    MetadataEntry w(1, QString::fromStdString(server.url("/whole.ape")));
    EXPECT_TRUE(TamselExtractor::_apply_monkeys_audio_facts(w, w.path, true));
    EXPECT_EQ(w.channels, 2);

    for (const char* p : {"/tag.ape", "/gone.ape"}) {
        MetadataEntry f(1, QString::fromStdString(server.url(p)));
        EXPECT_FALSE(TamselExtractor::_apply_monkeys_audio_facts(f, f.path, true)) << p;
        EXPECT_EQ(f.sample_rate, 0);
    }
}

class MetadataFfavFacts : public ::testing::Test {
protected:
    // Created on first use and shared by the fixture's tests; it is removed when the process ends.
    static QTemporaryDir& dir() {
        static QTemporaryDir d;
        return d;
    }
    // 32000 Hz, mono and 64 kb/s are unlike the usual 44100 Hz stereo, so a matching value has to
    // come from the file.
    static QString make(AudioCodec codec) {
        AudioParams s;
        s.codec = codec;
        s.sample_rate = 32000;
        s.channels = 1;
        s.bitrate_kbps = 64;
        return generate_audio(dir().path(), s);
    }
};

std::int64_t container_bitrate(const QString& path) {
    // The opened input is a temporary that lives to the end of this statement, so the rate is read
    // before it closes.
    return FfmpegInput::open(path.toStdString(), {})->ctx()->bit_rate;
}

TEST_F(MetadataFfavFacts, FillsOnlyWhatIsNotSet) {
    const QString mp3 = make(AudioCodec::MP3);
    MetadataEntry e(1, mp3);
    TamselExtractor::_apply_ffav_audio_facts(e, mp3);
    EXPECT_EQ(e.sample_rate, 32000);
    EXPECT_EQ(e.channels, 1);
    EXPECT_EQ(e.bitrate, 64000);
    EXPECT_EQ(e.dur_ms, 0);  // the probe never sets a duration

    MetadataEntry kept(1, mp3);
    // None of these three match the file, so a helper that overwrote a set field would be noticed.
    kept.sample_rate = 7;
    kept.channels = 3;
    kept.bitrate = 128000;
    TamselExtractor::_apply_ffav_audio_facts(kept, mp3, FfmpegOptionList{});
    EXPECT_EQ(kept.sample_rate, 7);
    EXPECT_EQ(kept.channels, 3);
    EXPECT_EQ(kept.bitrate, 128000);
}

TEST_F(MetadataFfavFacts, ContainerRateStandsInForTheDecoders) {
    const QString flac = make(AudioCodec::FLAC);
    const QString png = generate_image(dir().path(), ImageSpec{});
    MetadataEntry f(1, flac);
    TamselExtractor::_apply_ffav_audio_facts(f, flac);
    EXPECT_EQ(f.sample_rate, 32000);
    // Rules out that the next comparison passes merely because both sides are 0.
    EXPECT_GT(f.bitrate, 0);
    EXPECT_EQ(f.bitrate, container_bitrate(flac));

    // No audio stream at all: rate and channels 0, bit rate the container's.
    MetadataEntry p(1, png);
    TamselExtractor::_apply_ffav_audio_facts(p, png);
    EXPECT_EQ(p.sample_rate, 0);
    EXPECT_EQ(p.channels, 0);
    EXPECT_EQ(p.bitrate, container_bitrate(png));
}

TEST_F(MetadataFfavFacts, UnopenableSourcesChangeNothing) {
    const QString mp3 = make(AudioCodec::MP3);
    TestHttpServer server;
    server.serve_status("/gone.mp3", 404);
    // The concat address names a file that exists, so an unchanged entry means the address form
    // itself was refused. FFmpeg would take pipe:0 as standard input.
    for (const QString& src : {dir().filePath("missing.mp3"), QString("concat:" + mp3 + "|" + mp3),
                               QString("pipe:0"), QString("-x"),
                               QString::fromStdString(server.url("/gone.mp3"))}) {
        MetadataEntry e(1, src);
        const MetadataEntry before = e;
        TamselExtractor::_apply_ffav_audio_facts(e, src, TamselExtractor::_ffav_options_for_url(src));
        EXPECT_EQ(e, before) << src.toStdString();
    }
}

TEST_F(MetadataFfavFacts, RemoteSourceIsProbedWithTheOptions) {
    const QString mp3 = make(AudioCodec::MP3);
    TestHttpServer server;
    server.serve_file("/a.mp3", mp3.toStdString());
    const QString url = QString::fromStdString(server.url("/a.mp3"));
    MetadataEntry e(1, url);
    FfmpegOptionList options = TamselExtractor::_ffav_options_for_url(url);
    // This option makes FFmpeg treat the end of the data as a lost connection and ask again, which
    // does not suit a finite file. The list is the test's own copy.
    std::erase_if(options, [](const auto& kv) { return kv.first == "reconnect_at_eof"; });
    TamselExtractor::_apply_ffav_audio_facts(e, url, options);
    EXPECT_EQ(e.sample_rate, 32000);
    EXPECT_EQ(e.channels, 1);
    const auto reqs = server.requests("/a.mp3");
    ASSERT_FALSE(reqs.empty());
    // The Origin header exists only in the option list, so finding it in the first request shows
    // that the options reached FFmpeg's HTTP code.
    EXPECT_EQ(reqs[0].header("origin").value_or(""), "http://127.0.0.1:" + std::to_string(server.port()));
}

TEST(MetadataSourceProfile, ClassifiesTheServersAnswer) {
    TestHttpServer server;
    const QByteArray body = TestHttpServer::pattern_bytes(5000);
    server.serve_bytes("/ranged.mp3", body);
    TestHttpRoute whole;
    whole.body = body;
    whole.ignore_ranges = true;
    server.serve("/whole.mp3", whole);
    TestHttpRoute live;
    live.icy_stream = true;
    live.extra_headers = {{"icy-sr", "22050"}};
    server.serve("/live", live);
    TestHttpRoute no_length;
    no_length.body = body;
    no_length.no_length = true;
    server.serve("/nolength", no_length);
    server.serve_status("/gone.mp3", 404);
    server.serve_bytes("/empty.mp3", {});
    server.redirect("/moved.mp3", "/ranged.mp3");

    struct Case {
        std::string path;
        HttpMediaSourceProfile want;
    };
    using K = HttpMediaSourceKind;
    // Only one byte is asked for, so a ranged reply gives the full 5000 in its Content-Range,
    // while a server that ignores the range gives it as the content length. The live stream's
    // 22050 is its icy-sr header. Replies with no length or an error status give the default
    // profile, and a redirect is followed to its target.
    for (const Case& c : {
             Case{"/ranged.mp3", {K::FINITE, 5000, true, 0, 0, 0}},
             Case{"/whole.mp3", {K::FINITE, 5000, false, 0, 0, 0}},
             Case{"/live", {K::LIVE, 0, false, 22050, 128000, 0}},
             Case{"/nolength", {}},
             Case{"/gone.mp3", {}},
             Case{"/empty.mp3", {}},  // 416: nothing to range over
             Case{"/moved.mp3", {K::FINITE, 5000, true, 0, 0, 0}},
         }) {
        EXPECT_EQ(TamselExtractor::_http_source_profile(QString::fromStdString(server.url(c.path))),
                  c.want)
            << c.path;
    }
    // The redirected case also ends at this path, so the first request is the one from the direct
    // case.
    const auto reqs = server.requests("/ranged.mp3");
    ASSERT_FALSE(reqs.empty());
    const auto& h = reqs[0].headers;
    ASSERT_GE(h.size(), 5u);
    EXPECT_EQ(reqs[0].header("user-agent").value_or(""), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    EXPECT_EQ(reqs[0].header("accept").value_or(""), "*/*");
    EXPECT_EQ(reqs[0].range, "bytes=0-0");
    EXPECT_EQ(reqs[0].header("icy-metadata").value_or(""), "1");
}

TEST(MetadataSourceProfile, DeadOrSilentServersGiveUnknownAndBadAddressesThrow) {
    TestHttpServer server;
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent", silent);
    // The server accepts the request but never answers, so the call returns only once the helper
    // itself gives up.
    EXPECT_EQ(TamselExtractor::_http_source_profile(QString::fromStdString(server.url("/silent"))),
              HttpMediaSourceProfile{});
    std::uint16_t closed_port = 0;
    {
        TestHttpServer gone;
        // The server is destroyed at the end of this block, leaving a port number where nothing
        // listens.
        closed_port = gone.port();
    }
    EXPECT_EQ(TamselExtractor::_http_source_profile(
                  QString("http://127.0.0.1:%1/a.mp3").arg(closed_port)),
              HttpMediaSourceProfile{});
    // A malformed address or a scheme other than HTTP is an error of the caller and throws,
    // whereas a server that fails gives the default profile. Callers have to handle both outcomes.
    EXPECT_ANY_THROW(TamselExtractor::_http_source_profile("http://host with space/a.mp3"));
    EXPECT_ANY_THROW(TamselExtractor::_http_source_profile("ftp://host/a.mp3"));
}

}  // namespace
}  // namespace vantoli
