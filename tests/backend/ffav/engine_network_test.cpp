// Network sources of the engine: finite files through the media cache (a cache of the test's own
// over local files), addresses opened directly from the test HTTP server, and their failures.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/audio_gen.h"
#include "support/wait.h"
#include "support/alsa_file_sink.h"
#include "support/engine_probe.h"
#include "support/tone_analysis.h"
#include "support/recording_logger.h"
#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/ffav_media_cache.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

using namespace std::chrono_literals;

// What a reader does from its next seek on (the in-place seek's first move), once armed.
enum class AfterSeek { Nothing, Stall, Fail };

// Reads held back from a byte on, until the test lets them go on (or the run is stopped): the
// decode run cannot get past that byte, however fast the output takes what came before it.
struct ReadHold {
    std::int64_t from = -1;
    Event reached;
    CancelToken go_on;
};

// A reader over a local file, standing in for the cache-backed reader. A read from `stall_from`
// on waits until the run is stopped and then fails, and so does every read after it, as the
// cache's reader does once its run is stopped. `after_seek`, armed by the test, does the same (or
// fails at once) for the reads after the reader's next seek. A `hold` keeps reads waiting from its
// byte on until it is let go.
class FileReader : public EngineRangeReader {
public:
    std::atomic<AfterSeek> after_seek{AfterSeek::Nothing};

    FileReader(const std::string& path, std::int64_t fail_after, std::string fail_text,
               std::int64_t stall_from = -1, CancelToken stop = {}, Event* stalled = nullptr,
               std::shared_ptr<ReadHold> hold = nullptr)
        : _in(path, std::ios::binary), _size(static_cast<std::int64_t>(std::filesystem::file_size(path))),
          _fail_after(fail_after), _fail_text(std::move(fail_text)), _stall_from(stall_from), _stop(std::move(stop)),
          _stalled(stalled), _hold(std::move(hold)) {}
    std::int64_t read(std::uint8_t* buf, std::int64_t size) override {
        if (_fail_after >= 0 && _pos + size > _fail_after) throw IoError(_fail_text);
        if (_hold && _hold->from >= 0 && _pos + size > _hold->from && !_hold->go_on.cancelled()) {
            _hold->reached.set();
            CancelToken either = _hold->go_on.child();
            CancelCallback stop_too(_stop, [either] { either.cancel(); });
            either.wait_for(HANG_GUARD_SEC);
            if (_stop.cancelled()) throw InterruptedError("read interrupted");
        }
        if (_seeked.load()) {
            if (_stalled) _stalled->set();
            if (after_seek.load() == AfterSeek::Fail) throw IoError("the cache lost its copy");
            _stop.wait_for(HANG_GUARD_SEC);
            throw InterruptedError("read interrupted");
        }
        if (_stall_from >= 0 && (_pos >= _stall_from || _stop.cancelled())) {
            if (_stalled) _stalled->set();
            _stop.wait_for(HANG_GUARD_SEC);
            throw InterruptedError("read interrupted");
        }
        _in.seekg(_pos);
        _in.read(reinterpret_cast<char*>(buf), size);
        const std::int64_t n = _in.gcount();
        _in.clear();
        _pos += n;
        return n;
    }
    std::int64_t seek(std::int64_t offset, int whence) override {
        if (after_seek.load() != AfterSeek::Nothing) _seeked = true;
        const std::int64_t base = whence == 1 ? _pos : whence == 2 ? _size : 0;
        _pos = std::clamp<std::int64_t>(base + offset, 0, _size);
        return _pos;
    }
    std::int64_t size() const override { return _size; }
    std::int64_t chunk_size() const override { return 131072; }
    bool is_range_cached(std::int64_t, std::int64_t) override { return false; }
    bool has_pending_foreground_read() override { return false; }
    void start_prefetch() override { prefetch_started = true; }
    void close() override { closed = true; }

    std::atomic<bool> prefetch_started{false};
    std::atomic<bool> closed{false};

private:
    std::ifstream _in;
    std::int64_t _size;
    std::int64_t _fail_after;
    std::string _fail_text;
    std::int64_t _stall_from;
    CancelToken _stop;
    Event* _stalled;
    std::shared_ptr<ReadHold> _hold;
    std::int64_t _pos = 0;
    std::atomic<bool> _seeked{false};
};

// The test's media cache: each address maps to a local file.
class FakeCache : public EngineMediaCache {
public:
    enum class Mode { Reader, Complete, Live, Refuse };
    Mode mode = Mode::Reader;
    std::string file;
    std::int64_t fail_after = -1;
    std::string fail_text;
    std::shared_ptr<FileReader> last_reader;
    std::optional<bool> last_prime;
    std::int64_t stall_from = -1;
    Event stalled;
    std::shared_ptr<ReadHold> hold;

    std::optional<std::string> complete_file(const std::string&) override {
        if (mode == Mode::Complete) return file;
        return std::nullopt;
    }
    std::shared_ptr<EngineRangeReader> open_range_reader(const std::string&, const CancelToken& stop,
                                                         bool prime_first_chunk) override {
        last_prime = prime_first_chunk;
        if (mode == Mode::Live) throw EngineLiveStreamError();
        if (mode == Mode::Refuse) throw IoError("HTTP source does not support byte ranges");
        last_reader = std::make_shared<FileReader>(file, fail_after, fail_text, stall_from, stop, &stalled, hold);
        return last_reader;
    }
    // Bytes proportional to time, as the cache's own rule.
    std::pair<std::int64_t, std::int64_t> byte_window_for_position(std::int64_t size, double position_sec,
                                                                   double duration_sec, double window_sec,
                                                                   double pre_window_sec, std::int64_t) override {
        const double pos = std::clamp(position_sec, 0.0, duration_sec);
        const auto byte = std::min<std::int64_t>(size - 1, static_cast<std::int64_t>(size * pos / duration_sec));
        const auto start = std::max<std::int64_t>(0, byte - static_cast<std::int64_t>(size * pre_window_sec / duration_sec));
        const auto end = std::min<std::int64_t>(size, byte + static_cast<std::int64_t>(size * window_sec / duration_sec));
        return {start, end};
    }
};

std::size_t audible_frames(const std::vector<float>& p) { return p.size() / 2; }

class EngineNetworkTest : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    // PortAudio held from before the first start, as the program's keeper holds it, so no
    // start waits for the device scan (seconds under the thread sanitizer).
    const PortAudioLeasePtr portaudio = acquire_portaudio();
    QTemporaryDir dir;
    TestHttpServer server;
    std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }

    static AudioEngineConfig config() {
        AudioEngineConfig cfg;
        cfg.decode_channels = 2;
        cfg.ring_capacity_frames = 48000;
        return cfg;
    }
    static AudioEngineStartRequest request(const std::string& source, double start = 0.0) {
        AudioEngineStartRequest r;
        r.source = source;
        r.output_sample_rate = 48000;
        r.frames_per_buffer = 256;
        r.decode_channels = 2;
        r.start_pos_sec = start;
        return r;
    }
    std::vector<float> play(AudioEngine& e, const AudioEngineStartRequest& r) {
        sink.remove_file();
        e.start(r);
        EXPECT_TRUE(wait_until([&] { return e.is_done(); })) << "engine never finished";
        const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
        EXPECT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        e.stop();
        return test::played(sink.read_samples());
    }

    // Two seconds of 440 Hz, then two of 1000 Hz: the frequency tells which half plays.
    void make_two_tone_mp3(const std::string& p) {
        make_audio(p, "aevalsrc=0.5*sin(2*PI*if(lt(t\\,2)\\,440\\,1000)*t):s=44100:d=4",
                   "-c:a libmp3lame -b:a 128k");
    }
};

TEST_F(EngineNetworkTest, CompleteCachedCopyIsPlayedFromTheCache) {
    make_audio(path("a.wav"), "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1");
    cache->mode = FakeCache::Mode::Complete;
    cache->file = path("a.wav");
    AudioEngine e(config(), cache);
    const auto w = play(e, request("http://127.0.0.1:1/book/a.wav"));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_EQ(e.media_cache_active(), std::optional<bool>(true));
    EXPECT_EQ(cache->last_reader, nullptr) << "no reader for a complete copy";
    EXPECT_NEAR(static_cast<double>(audible_frames(w)), 48000.0, 48.0);
}

// The encoder writes FLAC files without a seek table, so FFmpeg finds a start position by reading
// through the file. A stop during that search ends its reads on purpose: the run ends quietly,
// with no word of a start position not reached.
TEST_F(EngineNetworkTest, AStopDuringTheStartSeekIsNoFailureOfTheStart) {
    make_audio(path("long.flac"), "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=120", "-sample_fmt s16");
    cache->file = path("long.flac");
    // Far past what opening the file reads: only the search for the start position gets there.
    cache->stall_from = static_cast<std::int64_t>(std::filesystem::file_size(path("long.flac")) / 4);
    auto logger = std::make_shared<test::RecordingLogger>();
    AudioEngine e(config(), cache, logger);
    sink.remove_file();
    e.start(request("http://127.0.0.1:1/book/long.flac", 90.0));
    ASSERT_TRUE(cache->stalled.wait_for(HANG_GUARD_SEC)) << "the start never searched the file";
    e.stop();
    ASSERT_TRUE(wait_until([&] { return cache->last_reader->closed.load(); })) << "the run never ended";
    for (const auto& [level, line] : logger->lines())
        EXPECT_EQ(line.find("start position not reached"), std::string::npos) << line;
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
}

// An in-place seek whose reads fail is reported as not done (the transport then starts again at
// the target) and logged; one whose reads a stop ends is no failure, and nothing is logged.
//
// The seek is to find the decode run still going: the output takes the whole file in a moment, so
// the reads are held back a quarter in, the output is stopped once it has played what came before,
// and the reads then go on until the run fills the ring and waits for room.
TEST_F(EngineNetworkTest, AnInPlaceSeekThatFailsIsReportedAndOneAStopEndsIsNot) {
    make_audio(path("long.flac"), "aevalsrc=0.5*sin(2*PI*440*t):s=48000:d=120", "-sample_fmt s16");
    cache->file = path("long.flac");
    struct Case {
        const char* what;
        AfterSeek trouble;
        bool logged;
    };
    const Case cases[] = {
        {"the reads fail", AfterSeek::Fail, true},
        {"a stop ends the reads", AfterSeek::Stall, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto logger = std::make_shared<test::RecordingLogger>();
        AudioEngine e(config(), cache, logger);
        cache->stalled.clear();
        cache->hold = std::make_shared<ReadHold>();
        cache->hold->from = static_cast<std::int64_t>(std::filesystem::file_size(path("long.flac")) / 4);
        sink.remove_file();
        e.start(request("http://127.0.0.1:1/book/long.flac"));
        ASSERT_TRUE(cache->hold->reached.wait_for(HANG_GUARD_SEC)) << "the run never read a quarter in";
        ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
        e.pa_thread().call("stop", [](PaStreamOut& pa) { pa.stop(true); }, 5.0);
        cache->hold->go_on.cancel();
        ASSERT_TRUE(wait_until([&] { return AudioEngineProbe::ring(e)->free_frames() == 0; }))
            << "the run never filled the ring";
        cache->last_reader->after_seek = c.trouble;
        // A failed seek says so at once; a stalled one is given up after the engine's wait.
        EXPECT_FALSE(e.request_seek(90.0));
        ASSERT_TRUE(cache->stalled.wait_for(HANG_GUARD_SEC)) << "the seek never read the file";
        e.stop();
        ASSERT_TRUE(wait_until([&] { return cache->last_reader->closed.load(); })) << "the run never ended";
        std::vector<std::pair<LogLevel, std::string>> told;
        for (const auto& line : logger->lines())
            if (line.second.find("in-place seek failed") != std::string::npos) told.push_back(line);
        if (c.logged) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, LogLevel::Warning);
            EXPECT_NE(told[0].second.find("the cache lost its copy"), std::string::npos) << told[0].second;
        } else {
            EXPECT_TRUE(told.empty()) << told[0].second;
        }
    }
}

TEST_F(EngineNetworkTest, Mp3ThroughTheCacheStartsWhereThePositionSays) {
    make_two_tone_mp3(path("b.mp3"));
    cache->file = path("b.mp3");
    AudioEngine e(config(), cache);
    // The back end's preroll and a longer one; without a duration no view is used.
    for (const auto& [duration, preroll] : {std::pair{4.0, 0.1}, std::pair{4.0, 1.0}, std::pair{0.0, 0.1}}) {
        SCOPED_TRACE(testing::Message() << duration << " s, preroll " << preroll << " s");
        auto r = request("http://127.0.0.1:1/book/b.mp3", 3.0);
        r.source_duration_sec = duration;
        r.cache_seek_preroll_sec = preroll;
        const auto w = play(e, r);
        EXPECT_EQ(e.last_decode_error(), std::nullopt);
        EXPECT_EQ(e.media_cache_active(), std::optional<bool>(true));
        ASSERT_TRUE(cache->last_reader);
        EXPECT_TRUE(cache->last_reader->prefetch_started);
        EXPECT_TRUE(cache->last_reader->closed);
        EXPECT_EQ(cache->last_prime, std::optional<bool>(false));
        // One second remains, and all of it is the second tone.
        EXPECT_NEAR(static_cast<double>(audible_frames(w)), 48000.0, 4800.0);
        EXPECT_NEAR(test::crossing_frequency(w, 2, 48000, 2400, 36000), 1000.0, 10.0);
    }
}

// The view from the start is the whole file: its size lets the demuxer keep the Info header's
// frame count, so a chapter whose duration nothing else knew gets one (and can be seeked). The
// reader is not primed: the demuxer starts on the first bytes, not on a whole first chunk.
TEST_F(EngineNetworkTest, Mp3FromTheStartReadsAForwardViewAndCannotSeekInPlace) {
    make_two_tone_mp3(path("b.mp3"));
    cache->file = path("b.mp3");
    AudioEngine e(config(), cache);
    sink.remove_file();
    auto r = request("http://127.0.0.1:1/book/b.mp3");
    r.source_duration_sec = 0.0;
    e.start(r);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    EXPECT_FALSE(e.request_seek(1.0)) << "a forward-only view is not offered seeks";
    EXPECT_EQ(cache->last_prime, std::optional<bool>(false));
    EXPECT_NEAR(e.source_duration_sec(), 4.0, 0.1);
    e.stop();
}

// A chapter begun while the cache held only part of it is read forward from its start, through a
// view that cannot seek. Once the cache holds all of it, a seek replaces the run by one that reads
// the copy from the target, behind the same output stream: the stream that played the start goes
// on (its file starts afresh with each stream, and still holds the start), and the new epoch
// begins at the target frame, faded in, with no frame skipped after it. Each sample tells its
// frame: the left channel counts 1 to 32767 and starts over, the right one counts the rounds, in
// sixteen-bit steps that Ogg FLAC, the decoder and the float output carry exactly. The run is held
// a quarter into the file, so it is still reading when the seek comes.
TEST_F(EngineNetworkTest, AForwardViewOverAWholeCopySeeksWithANewRunBehindTheSameOutput) {
    constexpr int kRate = 48000, kPeriod = 32767;
    constexpr double kTarget = 25.5;
    const auto frame_at = [](const std::vector<float>& w, std::size_t i) {
        return (std::lround(w[i * 2 + 1] * 32768.0) - 1) * kPeriod + std::lround(w[i * 2] * 32768.0) - 1;
    };
    make_audio(path("long.ogg"), "aevalsrc=(mod(n\\,32767)+1)/32768|(floor(n/32767)+1)/32768:s=48000:d=40",
               "-c:a flac -sample_fmt s16");
    cache->file = path("long.ogg");
    cache->hold = std::make_shared<ReadHold>();
    cache->hold->from = static_cast<std::int64_t>(std::filesystem::file_size(path("long.ogg")) / 4);
    AudioEngine e(config(), cache);
    sink.remove_file();
    e.start(request("http://127.0.0.1:1/book/long.ogg"));
    ASSERT_TRUE(cache->hold->reached.wait_for(HANG_GUARD_SEC)) << "the run never read a quarter in";
    ASSERT_TRUE(wait_until([&] { return e.output_started() && AudioEngineProbe::ring(e)->available_frames() == 0; }));
    const std::int64_t before = engine_sample_pos(e);
    ASSERT_TRUE(wait_until([&] { return sink.file_size() >= (before + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float)); }));
    EXPECT_FALSE(e.request_seek(kTarget)) << "the cache does not hold all of it yet";

    cache->mode = FakeCache::Mode::Complete;
    ASSERT_TRUE(e.request_seek(kTarget));
    EXPECT_GE(e.position_sec(), kTarget);
    ASSERT_TRUE(wait_until([&] { return e.position_sec() >= kTarget + 1.5; }));
    const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
    ASSERT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
    e.stop();
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_TRUE(cache->last_reader->closed) << "the forward view's run never ended";

    const auto w = test::played(sink.read_samples());
    const int fade = e._transition_frames();
    const auto first = static_cast<std::size_t>(before);
    ASSERT_GE(audible_frames(w), first + kRate);
    std::size_t breaks = 0;
    for (std::size_t i = 0; i < first; ++i)
        if (frame_at(w, i) != static_cast<long>(i)) ++breaks;
    EXPECT_EQ(breaks, 0u) << "the start is not in the stream that plays the target";
    const long target_frame = std::lround(kTarget * kRate);
    const float target_left = static_cast<float>(target_frame % kPeriod + 1) / 32768.0f;
    EXPECT_NEAR(w[first * 2], target_left / static_cast<float>(fade), 1e-6) << "the new epoch begins elsewhere or unfaded";
    EXPECT_EQ(frame_at(w, first + fade - 1), target_frame + fade - 1) << "the new epoch begins elsewhere";
    for (std::size_t i = first + fade; i < audible_frames(w); ++i)
        if (frame_at(w, i) != frame_at(w, i - 1) + 1) ++breaks;
    EXPECT_EQ(breaks, 0u) << "the new epoch skips or repeats frames";
}

// A chapter from a slow server sounds on its first kilobytes, through the real cache: the reader
// is opened unprimed (no whole first chunk), the demuxer takes the bytes of the chunk still
// downloading, and its analysis stops after the first frames. The server holds the body back at
// 12 KB (0.75 s of audio) until the output has started; the one request is the reader's own.
TEST_F(EngineNetworkTest, AChapterThroughTheRealCacheSoundsOnItsFirstKilobytes) {
    make_audio(path("ch.mp3"), "aevalsrc=0.5*sin(2*PI*440*t):s=44100:d=20", "-c:a libmp3lame -b:a 128k");
    server.serve_file("/ch.mp3", path("ch.mp3"));
    server.hold_body_at("/ch.mp3", 12000);
    auto service = std::make_shared<MediaCacheService>();
    AudioEngine e(config(), std::make_shared<FfavMediaCache>(service));
    e.start(request(server.url("/ch.mp3")));
    const bool sounded = wait_until([&] { return e.output_started(); });
    server.release_body("/ch.mp3");
    EXPECT_TRUE(sounded) << "the start waited for more than the first 12 KB";
    std::vector<std::string> gets;
    for (const auto& r : server.requests("/ch.mp3"))
        if (r.method == "GET") gets.push_back(r.range);
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets.front().rfind("bytes=0-", 0), 0u);
    EXPECT_NE(gets.front(), "bytes=0-131071") << "a primed open asks for the whole first chunk";
    e.stop();
    service->close();
}

// Only a real end of input ends a track normally: a read failure whose text mentions an end of
// file is still an error, so the rest of a chapter is never skipped silently.
TEST_F(EngineNetworkTest, ReadErrorMentioningEofIsAnError) {
    make_audio(path("c.wav"), "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=2");
    cache->file = path("c.wav");
    cache->fail_after = static_cast<std::int64_t>(std::filesystem::file_size(path("c.wav")) / 2);
    cache->fail_text = "TLS error: unexpected eof while reading";
    AudioEngine e(config(), cache);
    const auto w = play(e, request("http://127.0.0.1:1/book/c.wav"));
    EXPECT_EQ(e.last_decode_error(), std::optional<std::string>("decode_loop error: TLS error: unexpected eof while reading"));
    EXPECT_LT(audible_frames(w), 96000u);
    EXPECT_TRUE(cache->last_reader->closed);
}

TEST_F(EngineNetworkTest, CacheRefusalOpensTheAddressDirectly) {
    make_audio(path("d.wav"), "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1");
    server.serve_file("/d.wav", path("d.wav"));
    cache->mode = FakeCache::Mode::Refuse;
    AudioEngine e(config(), cache);
    const auto w = play(e, request(server.url("/d.wav")));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_FALSE(e.live_stream_detected());
    EXPECT_EQ(e.media_cache_active(), std::optional<bool>(false));
    EXPECT_NEAR(static_cast<double>(audible_frames(w)), 48000.0, 2.0);
}

// A live stream is opened by its address and asked to reconnect at its end, as a stream that
// has no end should be.
TEST_F(EngineNetworkTest, LiveStreamIsOpenedByItsAddress) {
    make_audio(path("live.mp3"), "aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=30", "-c:a libmp3lame -b:a 128k");
    TestHttpRoute live;
    live.file_path = path("live.mp3");
    live.content_type = "audio/mpeg";
    live.bytes_per_second = 64000;
    server.serve("/live.mp3", live);
    cache->mode = FakeCache::Mode::Live;
    AudioEngine e(config(), cache);
    e.start(request(server.url("/live.mp3")));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    EXPECT_TRUE(e.live_stream_detected());
    EXPECT_EQ(e.media_cache_active(), std::optional<bool>(false));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    const auto t0 = std::chrono::steady_clock::now();
    e.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "a stop waits for no network read";
}

// A reader that prepares fine but fails at the demuxer's first read: the address itself is
// opened instead, and the reader is closed.
TEST_F(EngineNetworkTest, CacheInputThatFailsToOpenFallsBackToTheAddress) {
    make_audio(path("e.wav"), "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=1");
    server.serve_file("/e.wav", path("e.wav"));
    cache->file = path("e.wav");
    cache->fail_after = 0;
    cache->fail_text = "range refused";
    AudioEngine e(config(), cache);
    const auto w = play(e, request(server.url("/e.wav")));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_EQ(e.media_cache_active(), std::optional<bool>(false));
    EXPECT_TRUE(cache->last_reader->closed);
    EXPECT_NEAR(static_cast<double>(audible_frames(w)), 48000.0, 48.0);
}

TEST_F(EngineNetworkTest, DirectAddressPlaysAndABrokenOffOneIsAnError) {
    make_audio(path("f.mp3"), "aevalsrc=0.5*sin(2*PI*1000*t):s=44100:d=3", "-c:a libmp3lame -b:a 128k");
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path("f.mp3")));
    server.serve_file("/f.mp3", path("f.mp3"));
    TestHttpRoute dropped;
    dropped.file_path = path("f.mp3");
    dropped.drop_after = size / 2;
    server.serve("/dropped.mp3", dropped);
    TestHttpRoute short_body;
    short_body.file_path = path("f.mp3");
    short_body.short_body_at = size / 2;
    server.serve("/short.mp3", short_body);

    AudioEngine e(config());  // no media cache: addresses are opened directly
    auto w = play(e, request(server.url("/f.mp3")));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_NEAR(static_cast<double>(audible_frames(w)), 144000.0, 2400.0);
    for (const char* p : {"/dropped.mp3", "/short.mp3"}) {
        SCOPED_TRACE(p);
        w = play(e, request(server.url(p)));
        const auto err = e.last_decode_error();
        ASSERT_TRUE(err.has_value()) << "a broken-off source ended as if complete";
        EXPECT_EQ(err->rfind("decode_loop error: ", 0), 0u) << *err;
        EXPECT_LT(audible_frames(w), 120000u);
    }
    w = play(e, request(server.url("/f.mp3")));
    EXPECT_EQ(e.last_decode_error(), std::nullopt) << "the next start plays normally";
}

}  // namespace
}  // namespace vantoli
