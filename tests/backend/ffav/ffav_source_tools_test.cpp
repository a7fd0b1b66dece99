/*
 * Checks FfavSourceTools from the text of an address up to real decoding. The first tests compare
 * header text, option lists and probe results with fixed expectations and need no server. The
 * later ones generate short audio files, offer them through a local HTTP server and read them back
 * through a CachedHttpRangeReader that keeps its chunks in a MediaCacheService, judging the
 * outcome by decoded bytes, bytes sent and leases still held. An input reads through its reader,
 * so it is let go before the reader is closed, and the service is closed after both.
 */
#include "vantoli/backend/ffav/ffav_source_tools.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <filesystem>
#include <future>

#include "support/audio_gen.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/backend/cache/media_cache_reader.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

// The order of the list is kept, so a comparison with the result checks the order of the options
// as well as their names.
std::vector<std::string> keys(const FfmpegOptionList& o) {
    std::vector<std::string> out;
    for (const auto& kv : o) out.push_back(kv.first);
    return out;
}

// The first entry with the key wins. A missing key gives a marker text, which keeps it apart from
// an option that is present but empty.
std::string value(const FfmpegOptionList& o, const std::string& key) {
    for (const auto& kv : o)
        if (kv.first == key) return kv.second;
    return "<absent>";
}

// Each line, the last one included, ends in CRLF, so further header lines can be appended
// directly.
const std::string FIXED =
    "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/121.0.0.0 Safari/537.36\r\nAccept: */*\r\nAccept-Language: en-US,en;q=0.9\r\n";

TEST(FfavSourceTools, BrowserHeadersCarryOnlyTheOriginOfTheAddress) {
    struct Case {
        std::string url, extra;
    };
    // The first case shows what is kept: the scheme becomes lower case, the host keeps its capital
    // and the port stays, while path, query and fragment go. An address that yields no usable
    // origin, such as one with an unclosed IPv6 bracket, adds nothing.
    for (const Case& c : {
             Case{"HTTPS://Host.example:8443/a/b.mp3?x=1#f",
                  "Origin: https://Host.example:8443\r\nReferer: https://Host.example:8443/\r\n"},
             Case{"http://user@h/x", "Origin: http://user@h\r\nReferer: http://user@h/\r\n"},
             Case{"mailto:someone", ""},
             Case{"file:///tmp/a.mp3", ""},
             Case{"http://[::1/x", ""},
             Case{"", ""},
             // A host with a line break would add a header line of its own.
             Case{"http://h\r\nX-Evil: 1/a.mp3", ""},
             Case{"http://h\x01/a.mp3", ""},
         }) {
        // The fixed lines are expected in all cases, even for an empty address; only the Origin
        // and Referer pair depends on the URL.
        EXPECT_EQ(FfavSourceTools::_browser_headers(c.url), FIXED + c.extra) << c.url;
    }
}

TEST(FfavSourceTools, OptionsByKindOfSource) {
    FfavSourceTools t;
    // Blank text and local files, a file address included, give no option list at all, which is
    // not the same as an empty list.
    for (const std::string s : {"", "   ", "C:\\books\\a.mp3", "/books/a.mp3", "file:///b/a.mp3"})
        EXPECT_FALSE(t.options_for_source(s).has_value()) << s;

    // The spaces around the address are deliberate: the headers checked below must equal those of
    // the trimmed address.
    const auto mp3 = t.options_for_source("  https://h.example/a/b.mp3  ");
    ASSERT_TRUE(mp3);
    EXPECT_EQ(keys(*mp3), (std::vector<std::string>{"rw_timeout", "stimeout", "reconnect",
                                                    "reconnect_streamed", "reconnect_delay_max",
                                                    "probesize", "analyzeduration", "headers"}));
    EXPECT_EQ(value(*mp3, "headers"), FfavSourceTools::_browser_headers("https://h.example/a/b.mp3"));
    // FFmpeg counts rw_timeout in microseconds, so this is 10 seconds.
    EXPECT_EQ(value(*mp3, "rw_timeout"), "10000000");

    for (const std::string s : {"http://h/live.m3u8", "http://h/stream", "rtsp://h/cam"}) {
        const auto all = t.options_for_source(s);
        ASSERT_TRUE(all) << s;
        // One more than the eight options of the .mp3 address above, whose list has no
        // reconnect_at_eof.
        EXPECT_EQ(all->size(), 9u) << s;
        EXPECT_EQ(value(*all, "reconnect_at_eof"), "1");
        EXPECT_NE(value(*all, "headers"), "<absent>");
    }
}

TEST(FfavSourceTools, ProbeNeverFails) {
    QTemporaryDir tmp;
    FfavSourceTools t;
    // A failed probe is told by a default-constructed MediaProbe, not by an exception.
    EXPECT_EQ(t.probe(tmp.path().toStdString() + "/missing.mp3"), MediaProbe());
    EXPECT_EQ(t.probe("gopher://127.0.0.1/x.mp3"), MediaProbe());
    const std::string junk = tmp.path().toStdString() + "/junk.mp3";
    QFile f(QString::fromStdString(junk));
    // Without this file the probe below would only repeat the missing-file case and still pass,
    // hence the hard stop.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(5000, 'x'));
    // Closing flushes Qt's buffer; the probe opens the file by its path and has to find the 5000
    // bytes there.
    f.close();
    EXPECT_EQ(t.probe(junk), MediaProbe());

    struct Case {
        AudioCodec codec;
        int sample_rate, channels;
        double tolerance_sec;
    };
    // MP3 gets the wider tolerance because it stores whole frames of 1152 samples, about 26 ms at
    // 44100 Hz, and encoders add padding, so its length is not exactly 2 s.
    for (const Case c : {Case{AudioCodec::FLAC, 22050, 1, 0.05}, Case{AudioCodec::WAV, 22050, 4, 0.05},
                         Case{AudioCodec::MP3, 44100, 1, 0.1}}) {
        AudioParams wanted;
        wanted.codec = c.codec;
        wanted.seconds = 2.0;
        wanted.sample_rate = c.sample_rate;
        wanted.channels = c.channels;
        const std::string file = generate_audio(tmp.path(), wanted).toStdString();
        SCOPED_TRACE(file);
        const MediaProbe p = t.probe(file);
        EXPECT_EQ(p.channels, c.channels);
        EXPECT_EQ(p.sample_rate, c.sample_rate);
        EXPECT_NEAR(p.duration_sec, 2.0, c.tolerance_sec);
    }
}

// Every sample an input decodes to, as raw bytes of its frames.
QByteArray decode_all(FfmpegInput& in) {
    AVFormatContext* fmt = in.ctx();
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (idx < 0) throw IoError("no audio");
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[idx]->codecpar->codec_id);
    AvCodecContextPtr dec(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(dec.get(), fmt->streams[idx]->codecpar);
    if (avcodec_open2(dec.get(), codec, nullptr) < 0) throw IoError("no decoder");
    AvPacketPtr pkt(av_packet_alloc());
    AvFramePtr frame(av_frame_alloc());
    QByteArray out;
    // One packet can yield no frame or several, so frames are taken until the decoder answers with
    // a negative code, which means it wants more input or has reached its end.
    auto drain = [&] {
        while (avcodec_receive_frame(dec.get(), frame.get()) >= 0) {
            const int bps = av_get_bytes_per_sample(static_cast<AVSampleFormat>(frame->format));
            const int ch = frame->ch_layout.nb_channels;
            // Planar formats hold each channel in a plane of its own, so a frame is appended
            // channel after channel. The result is not playable interleaved audio, but two decodes
            // of the same stream are laid out alike and can be compared byte by byte.
            if (av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format))) {
                for (int c = 0; c < ch; ++c)
                    out.append(reinterpret_cast<const char*>(frame->extended_data[c]),
                               frame->nb_samples * bps);
            } else {
                // Interleaved samples all lie in the first plane, so the channel count goes into
                // the length: 1152 stereo samples of 2 bytes make 1152 * 2 * 2 = 4608 bytes.
                out.append(reinterpret_cast<const char*>(frame->extended_data[0]),
                           frame->nb_samples * bps * ch);
            }
            av_frame_unref(frame.get());
        }
    };
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == idx) avcodec_send_packet(dec.get(), pkt.get());
        av_packet_unref(pkt.get());
        drain();
    }
    // A null packet puts the decoder into draining mode; the frames it still holds back come out
    // in the last drain, and without it the tail of the audio could be lost.
    avcodec_send_packet(dec.get(), nullptr);
    drain();
    return out;
}

// The order of the members matters: dir is built from tmp, and destruction runs backwards, so the
// service goes before the temporary folder and the server it may still use.
class CachedDecodeTest : public ::testing::Test {
protected:
    TestHttpServer srv;
    QTemporaryDir tmp;
    fs::path dir{tmp.path().toStdString() + "/cache"};
    MediaCacheService svc;
    void TearDown() override { svc.close(); }
};

TEST_F(CachedDecodeTest, ARemoteFileDecodesThroughTheReaderExactlyLikeTheLocalCopy) {
    for (const AudioCodec codec : {AudioCodec::MP3, AudioCodec::FLAC, AudioCodec::VORBIS}) {
        AudioParams wanted;
        wanted.codec = codec;
        wanted.seconds = 3.0;
        const QString path = generate_audio(tmp.path(), wanted);
        const std::string name = "/" + fs::path(path.toStdString()).filename().string();
        srv.serve_file(name, path.toStdString());
        SCOPED_TRACE(name);

        auto local = FfmpegInput::open(path.toStdString(), {});
        const QByteArray want = decode_all(*local);
        // Two empty decodes would compare equal, so the reference must hold real audio first.
        ASSERT_GT(want.size(), 10000);

        CachedHttpRangeReaderOptions o;
        o.cache_dir = dir;
        o.prefetch = false;
        auto reader = std::make_shared<CachedHttpRangeReader>(srv.url(name), svc, o);
        auto remote = FfmpegInput::open_bytes(reader, srv.url(name), {});
        EXPECT_EQ(decode_all(*remote), want);
        // The input reads through the reader, so it is destroyed before the reader is closed.
        remote.reset();
        reader->close();
    }
}

TEST_F(CachedDecodeTest, ProbingABigMp3ReadsOnlyTheChunksItNeeds) {
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 5.0;
    const QString small = generate_audio(tmp.path(), wanted);
    const fs::path big = tmp.path().toStdString() + "/big.mp3";
    fs::copy_file(small.toStdString(), big);
    fs::resize_file(big, 100 * 1024 * 1024);  // sparse: the rest reads as zeros
    srv.serve_file("/big.mp3", big.string());

    CachedHttpRangeReaderOptions o;
    o.cache_dir = dir;
    o.prefetch = false;
    // One chunk of budget per wait, so the count shows what the demuxer asked for.
    MediaCacheServiceOptions so;
    so.startup_transfer_bytes = 65536;
    MediaCacheService lean(so);
    {
        auto reader = std::make_shared<CachedHttpRangeReader>(srv.url("/big.mp3"), lean, o);
        auto input = FfmpegInput::open_bytes(reader, srv.url("/big.mp3"), {});
        EXPECT_EQ(std::string(input->ctx()->iformat->name), "mp3");
        input.reset();
        reader->close();
    }
    // At most 16 pieces of 65536 bytes fit in this bound, against a file of 100 MiB, so a scan of
    // the whole file cannot pass.
    EXPECT_LT(srv.bytes_sent("/big.mp3"), 1024 * 1024);

    // The warm-up of the next track reads the start only.
    srv.reset_counters();
    FfavSourceTools t;
    // Chunks left from the open above could answer the warm-up without any request, and the wait
    // below for a sent byte would then fail.
    lean.clear(std::nullopt, dir);
    t.warm_cache(srv.url("/big.mp3"), lean, {});
    // The server counts a piece once its send has returned, which may be after the reader has it.
    EXPECT_TRUE(wait_until([&] { return srv.bytes_sent("/big.mp3") > 0; }));
    EXPECT_LT(srv.bytes_sent("/big.mp3"), 8 * 1024 * 1024);
    lean.close();
}

TEST_F(CachedDecodeTest, WarmUpCachesTheStartAndClosesItsReader) {
    for (const AudioCodec codec : {AudioCodec::MP3, AudioCodec::OPUS, AudioCodec::FLAC}) {
        AudioParams wanted;
        wanted.codec = codec;
        wanted.seconds = 2.0;
        const QString path = generate_audio(tmp.path(), wanted);
        std::string name = "/" + fs::path(path.toStdString()).filename().string();
        if (codec == AudioCodec::MP3) name += "?x=1.MP3";  // the hint ignores case
        // The server is given the path without the query. Where the name has no question mark,
        // find returns npos and substr keeps the whole name.
        srv.serve_file(name.substr(0, name.find('?')), path.toStdString());
        SCOPED_TRACE(name);
        FfavSourceTools t;
        t.warm_cache(srv.url(name), svc, {});
        EXPECT_GT(svc.status(srv.url(name)).cached_bytes, 0);
        EXPECT_TRUE(svc.active_urls().empty());  // the lease was released
    }
}

TEST_F(CachedDecodeTest, WarmUpFailuresReachTheCallerAfterCleanUp) {
    FfavSourceTools t;
    srv.serve_bytes("/noise.mp3", TestHttpServer::pattern_bytes(300000));
    srv.serve_bytes("/noise.flac", TestHttpServer::pattern_bytes(300000));
    srv.serve_icy("/live");
    srv.serve_status("/missing.ogg", 404);
    // Random-looking content under a known audio extension has to fail in the open, not be
    // accepted for its name.
    EXPECT_THROW(t.warm_cache(srv.url("/noise.flac"), svc, {}), Error);
    EXPECT_THROW(t.warm_cache(srv.url("/live"), svc, {}), LiveMediaStreamError);
    EXPECT_THROW(t.warm_cache(srv.url("/missing.ogg"), svc, {}), Error);
    EXPECT_TRUE(svc.active_urls().empty());

    // Cancelled before it starts: it ends promptly, one way or the other, and lets go.
    auto f = std::async(std::launch::async, [&] {
        try {
            CancelToken cancelled;
            cancelled.cancel();
            t.warm_cache(srv.url("/noise.mp3"), svc, cancelled);
        } catch (const Error&) {
            // Ending with an error is one of the ways allowed; only the prompt end is checked.
        }
    });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(svc.active_urls().empty());
}

}  // namespace
}  // namespace vantoli
