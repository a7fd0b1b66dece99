// The BASS back end playing through the stand-in library to the exact-sample sink: local files,
// cached remote files and live streams, seeking, the mixer, the meter and the effects chain.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/chain_printers.h"
#include "support/engine_probe.h"
#include "support/fake_bass_control.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/backend/ffav/ffav_playback_backend.h"
#include "backend/bass/bass_fixture.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;


// Value of frame `frame` of the position-telling ramp (t / 100 on both channels).
double ramp_value(std::int64_t frame) { return static_cast<double>(frame) / test::kRate / 100.0; }

class BassPlaybackTest : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    test::FakeBass fake;
    QTemporaryDir dir;
    PlaybackBackendSettingsSlotPtr settings = [] {
        PlaybackBackendSettings s;
        s.options["bass_dll"] = test::FakeBass::library_path();
        return std::make_shared<PlaybackBackendSettingsSlot>(std::move(s));
    }();

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
    // The ramp that tells its position in every sample.
    std::string ramp(const std::string& name, double seconds) const {
        const std::string p = path(name);
        make_audio(p, "aevalsrc=t/100|t/100:s=48000:d=" + std::to_string(seconds));
        return p;
    }
    std::unique_ptr<BassPlaybackBackend> make(std::shared_ptr<MediaCacheService> cache = nullptr) {
        return std::make_unique<BassPlaybackBackend>(settings, BackendDependencies{std::move(cache), {}});
    }
    static PlaybackRequest request(const std::string& source, double start = 0.0) {
        PlaybackRequest r;
        r.source = source;
        r.start_position_sec = start;
        return r;
    }
    // Plays to the end, stops, and returns what the device got.
    std::vector<float> play_to_end(PlaybackBackend& b, const PlaybackRequest& r) {
        sink.remove_file();
        b.start(r);
        EXPECT_TRUE(wait_until([&] { return b.snapshot().done; }));
        b.stop();
        return sink.read_samples();
    }
    // The FFmpeg back end's output runs ahead of the file: wait for what it played to arrive.
    std::vector<float> play_ffav_to_end(FfavPlaybackBackend& b, const PlaybackRequest& r) {
        sink.remove_file();
        b.start(r);
        EXPECT_TRUE(wait_until([&] { return b.snapshot().done; }));
        const std::int64_t pos = engine_sample_pos(b.engine());
        EXPECT_TRUE(wait_until([&] { return sink.file_size() >= (pos + (1 << 16)) * 8; }));
        b.stop();
        return sink.read_samples();
    }
    // Waits until the device has taken exactly the held frames.
    static bool wait_held_at(PlaybackBackend& b, double position) {
        return wait_until([&] { return b.snapshot().position_sec == position; });
    }
    // Checks frames [from, from + count) of `w` against the ramp from `source_frame` on, faded in
    // as a new epoch. With `across_gaps` the sound's gaps of silence were taken out: the fade-in
    // runs on the device's final mix, so a gap inside it moves it on without sound, and the frames
    // after the gap play at a gain between their own step of the fade and full.
    static void expect_ramp(const std::vector<float>& w, std::size_t from, std::int64_t source_frame,
                            std::size_t count, float gain = 1.0f, bool across_gaps = false) {
        ASSERT_GE(w.size() / 2, from + count);
        for (std::size_t k = 0; k < count; ++k) {
            const double full = gain * ramp_value(source_frame + static_cast<std::int64_t>(k));
            const double expected = test::fade(k) * full;
            for (std::size_t c = 0; c < 2; ++c) {
                const double v = w[(from + k) * 2 + c];
                if (across_gaps) {
                    ASSERT_GE(v, expected - 1e-7) << "frame " << from + k;
                    ASSERT_LE(v, full + 1e-7) << "frame " << from + k;
                } else {
                    ASSERT_NEAR(v, expected, 1e-7) << "frame " << from + k;
                }
            }
        }
    }
};

TEST_F(BassPlaybackTest, PlaysALocalFileSampleForSampleFromAnyStartPosition) {
    const std::string file = ramp("ramp.wav", 2.0);
    auto b = make();
    for (const double start : {0.0, 1.25}) {
        SCOPED_TRACE(start);
        const auto w = play_to_end(*b, request(file, start));
        const auto first = static_cast<std::int64_t>(start * test::kRate);
        const std::size_t frames = static_cast<std::size_t>(2 * test::kRate - first);
        // Two epochs begin before the first audio of a start with a position: one fade.
        expect_ramp(w, 0, first, frames);
        for (std::size_t i = frames * 2; i < w.size(); ++i) ASSERT_EQ(w[i], 0.0f) << "nothing after the end";
    }
    const PlaybackSnapshot s = b->snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.done) << "stopped, not finished";
    EXPECT_NEAR(s.position_sec, 2.0, 1e-9);
    EXPECT_NEAR(s.source_duration_sec, 2.0, 1e-9);
    EXPECT_EQ(s.media_cache_active, std::optional<bool>(false));
    EXPECT_FALSE(s.live_stream);
    EXPECT_EQ(s.error, "");
}

TEST_F(BassPlaybackTest, AFinishedStreamIsDoneAtItsEndAndATruncatedFilePlaysWhatItHolds) {
    const std::string file = ramp("ramp.wav", 1.0);
    const auto bytes = fs::file_size(file);
    fs::copy_file(file, path("cut.wav"));
    fs::resize_file(path("cut.wav"), bytes / 2);
    auto b = make();
    for (const auto& [source, seconds] : std::vector<std::pair<std::string, double>>{{file, 1.0}, {path("cut.wav"), 0.5}}) {
        sink.remove_file();
        auto r = request(source);
        r.source_duration_sec = 3600.0;  // a known duration stays
        b->start(r);
        ASSERT_TRUE(wait_until([&] { return b->snapshot().done; }));
        const PlaybackSnapshot s = b->snapshot();
        EXPECT_FALSE(s.running);
        EXPECT_TRUE(s.done) << "done stays until the next start or stop";
        EXPECT_NEAR(s.position_sec, seconds, 0.01) << source;
        EXPECT_DOUBLE_EQ(s.source_duration_sec, 3600.0);
        EXPECT_EQ(s.error, "");
        b->stop();
        EXPECT_FALSE(b->snapshot().done);
    }
}

// A damaged stretch of a chapter is passed over, as the FFmpeg back end passes over it: the chapter
// plays to its end, as long as what the ffmpeg tool decodes from it, and is done without an error.
TEST_F(BassPlaybackTest, ADamagedChapterPlaysOnToItsEnd) {
    auto b = make();
    for (const BookFormat& k : kBookFormats) {
        const std::string whole = path(k.file);
        make_audio(whole, "sine=frequency=440:sample_rate=44100:duration=12", k.args);
        const auto size = static_cast<std::int64_t>(fs::file_size(whole));
        for (Damage damage : {Damage::Zeros, Damage::RandomBytes}) {
            SCOPED_TRACE(std::string(k.name) + (damage == Damage::Zeros ? ", zeros" : ", random bytes"));
            const QString damaged = damaged_copy(QString::fromStdString(whole),
                                                 QString::fromStdString(path(std::string("damaged-") + k.file)),
                                                 size / 2, 4096, damage);
            const double reference = ffmpeg_decoded_seconds(damaged, test::kRate);
            const auto w = test::played(play_to_end(*b, request(damaged.toStdString())));
            EXPECT_NEAR(static_cast<double>(w.size() / 2) / test::kRate, reference, 1.0);
            EXPECT_EQ(b->snapshot().error, "");
        }
    }
}

TEST_F(BassPlaybackTest, SeeksInPlaceToTheExactFrameWithAFadeIn) {
    const std::string file = ramp("ramp.wav", 4.0);
    fake.script("hold_after_frames", test::kRate / 2);  // the device takes 0.5 s, then waits
    auto b = make();
    sink.remove_file();
    b->start(request(file));
    ASSERT_TRUE(wait_held_at(*b, 0.5));
    EXPECT_TRUE(b->snapshot().running);
    fake.clear_log();
    ASSERT_TRUE(b->seek(2.0));
    EXPECT_EQ(fake.calls("BASS_ChannelSetPosition"),
              std::vector<std::string>{"BASS_ChannelSetPosition(65537,768000,16777216)=1 e0"});
    EXPECT_DOUBLE_EQ(b->snapshot().position_sec, 2.0);
    fake.script("hold_after_frames", -1);
    ASSERT_TRUE(wait_until([&] { return b->snapshot().done; }));
    b->stop();
    const auto w = sink.read_samples();
    expect_ramp(w, 0, 0, test::kRate / 2);
    expect_ramp(w, test::kRate / 2, 2 * test::kRate, 2 * test::kRate);
    EXPECT_EQ(fake.calls("BASS_StreamCreate"), std::vector<std::string>{}) << "the stream was never made again";
}

TEST_F(BassPlaybackTest, MixesStereoAndFourChannelFilesAsTheFfmpegBackEndDoes) {
    // Offset signals never cross zero, so every frame carries sound.
    make_audio(path("stereo.wav"), "aevalsrc=0.3+0.1*sin(2*PI*301*t)|0.2+0.1*sin(2*PI*457*t):s=48000:d=1");
    make_audio(path("quad.wav"),
               "aevalsrc=0.3+0.1*sin(2*PI*301*t)|0.3+0.1*sin(2*PI*303*t)|0.15+0.05*sin(2*PI*1999*t)|"
               "0.15+0.05*sin(2*PI*2001*t):s=48000:d=1");
    FfavPlaybackBackend ffav(std::make_shared<PlaybackBackendSettingsSlot>(), BackendDependencies{});
    auto bass = make();
    const struct {
        const char* file;
        int channels;
        double gain_a, gain_b;
        bool mute_a, mute_b;
    } cases[] = {
        {"stereo.wav", 2, 0.5, 1.5, false, false},
        {"quad.wav", 4, 0.5, 1.5, false, false},
        {"quad.wav", 4, 0.7, 1.2, true, false},
        {"quad.wav", 4, 0.7, 1.2, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.gain_a) + (c.mute_a ? " A muted" : "") +
                     (c.mute_b ? " B muted" : ""));
        auto r = request(path(c.file));
        r.decode_channels = c.channels;
        for (MixerProvider* m : {static_cast<MixerProvider*>(&ffav), static_cast<MixerProvider*>(bass.get())}) {
            m->set_pair_gains(c.gain_a, c.gain_b);
            m->set_pair_mutes(c.mute_a, c.mute_b);
        }
        const auto expected = test::played(play_ffav_to_end(ffav, r));
        const auto got = test::played(play_to_end(*bass, r));
        ASSERT_EQ(got.size(), expected.size());
        ASSERT_EQ(got.size(), 2u * test::kRate);
        // The FFmpeg back end fades in only at a seek; this one at every start, then the same samples.
        double worst = 0.0;
        for (std::size_t i = 0; i < got.size(); ++i)
            worst = std::max(worst, std::fabs(double(got[i]) - test::fade(i / 2) * double(expected[i])));
        EXPECT_LT(worst, 1e-6);
    }
}

TEST_F(BassPlaybackTest, TheMeterReadsTheTonesLevel) {
    make_audio(path("tone.wav"), "aevalsrc=0.5*sin(2*PI*997*t)|0.25*sin(2*PI*997*t):s=48000:d=4");
    fake.script("hold_after_frames", 2 * test::kRate);
    auto b = make();
    b->meter_apply_state(MeterState{{"rms_attack_dbps", 1000.0}, {"peak_attack_dbps", 1000.0}});
    b->start(request(path("tone.wav")));
    ASSERT_TRUE(wait_held_at(*b, 2.0));
    const MeterFrame frame = b->meter_get_frame();
    ASSERT_EQ(frame.channels, 2);
    EXPECT_NEAR(frame.peak[0], 20 * std::log10(0.5), 0.1);
    EXPECT_NEAR(frame.peak[1], 20 * std::log10(0.25), 0.1);
    EXPECT_NEAR(frame.rms[0], 20 * std::log10(0.5 / std::sqrt(2.0)), 0.2);
    EXPECT_NEAR(frame.rms[1], 20 * std::log10(0.25 / std::sqrt(2.0)), 0.2);
    EXPECT_GT(frame.frame_index, 0);
}

TEST_F(BassPlaybackTest, TheEffectsChainProcessesTheFinalMixAndIsLetGo) {
    const std::string file = ramp("ramp.wav", 1.0);
    test::CountingGain chain;
    auto b = make();
    b->set_effects_chain(chain.address());  // set while idle: in force from the first block
    EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::none()) << "no output, no chain in use";
    fake.script("hold_after_frames", test::kRate / 4);
    sink.remove_file();
    b->start(request(file));
    ASSERT_TRUE(wait_held_at(*b, 0.25));
    EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::of(chain.address()));
    EXPECT_GT(chain.calls.load(), 0);
    fake.script("hold_after_frames", -1);
    ASSERT_TRUE(wait_until([&] { return b->snapshot().done; }));
    b->stop();
    EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::none()) << "a stopped back end holds no chain: its owner may free it";
    expect_ramp(sink.read_samples(), 0, 0, test::kRate, 0.5f);
}

class BassNetworkTest : public BassPlaybackTest {
protected:
    static constexpr std::int64_t CHUNK = DEFAULT_MEDIA_CACHE_CHUNK_BYTES;
    TestHttpServer server;
    QTemporaryDir cache_dir;
    std::shared_ptr<MediaCacheService> cache;

    void SetUp() override {
        set_default_media_cache_dir(cache_dir.path().toStdString() + "/cache");
        MediaCacheServiceOptions o;
        o.startup_transfer_bytes = CHUNK;
        o.background_transfer_bytes = CHUNK;
        cache = std::make_shared<MediaCacheService>(o);
    }
    void TearDown() override { cache->close(); }
};

TEST_F(BassNetworkTest, ACachedRemoteFilePlaysItsLocalCopyAndSeeksInPlace) {
    server.serve_file("/book.wav", ramp("ramp.wav", 2.0));
    fake.script("hold_after_frames", test::kRate / 2);
    auto b = make(cache);
    sink.remove_file();
    b->start(request(server.url("/book.wav")));
    ASSERT_TRUE(wait_held_at(*b, 0.5));
    EXPECT_EQ(b->snapshot().media_cache_active, std::optional<bool>(true));
    EXPECT_NEAR(b->snapshot().source_duration_sec, 2.0, 1e-9);
    ASSERT_TRUE(b->seek(1.5));
    fake.script("hold_after_frames", -1);
    ASSERT_TRUE(wait_until([&] { return b->snapshot().done; }));
    b->stop();

    // A stall while the cache fetched left gaps of silence; the sound is the file's, in order.
    const auto w = test::played(sink.read_samples());
    const std::size_t before = test::kRate / 2 - 1;  // frame 0 is silent
    ASSERT_EQ(w.size() / 2, before + test::kRate / 2);
    std::vector<float> head(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(before * 2));
    head.insert(head.begin(), {0.0f, 0.0f});
    expect_ramp(head, 0, 0, test::kRate / 2, 1.0f, true);
    const std::vector<float> after(w.begin() + static_cast<std::ptrdiff_t>(before * 2), w.end());
    expect_ramp(after, 0, 3 * test::kRate / 2, test::kRate / 2, 1.0f, true);

    // One exact seek, never a scan through the cache; the file callbacks ran on the thread that
    // created the stream (the log keeps the first call on each thread) and on the stream's own.
    EXPECT_EQ(fake.calls("BASS_ChannelSetPosition"),
              std::vector<std::string>{"BASS_ChannelSetPosition(65537,576000,16777216)=1 e0"});
    bool read_by_creator = false, read_elsewhere = false;
    for (const auto& line : fake.calls_with_threads()) {
        if (line.find("callback read") == std::string::npos) continue;
        const bool mine = line.rfind("[" + std::to_string(test::current_thread_id()) + "]", 0) == 0;
        (mine ? read_by_creator : read_elsewhere) = true;
    }
    EXPECT_TRUE(read_by_creator);
    EXPECT_TRUE(read_elsewhere) << "and on the stream's own thread";
}

TEST_F(BassNetworkTest, AFailingCachedReadEndsInAnErrorNotAFinish) {
    const std::string file = ramp("ramp.wav", 2.0);
    // Discovery and the first range work; every later range is refused, or its connection drops
    // part of the way through.
    auto refused = std::make_shared<TestHttpRoute>();
    refused->status = 404;
    auto dropped = std::make_shared<TestHttpRoute>();
    dropped->file_path = file;
    dropped->drop_after = 1000;
    const struct {
        const char* path;
        std::shared_ptr<TestHttpRoute> later;
        const char* error_part;
    } cases[] = {
        {"/refused.wav", refused, "404"},
        {"/dropped.wav", dropped, "Connection reset by peer"},
    };
    auto b = make(cache);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        TestHttpRoute first;
        first.file_path = file;
        first.then = c.later;
        first.switch_after_requests = 2;
        server.serve(c.path, first);
        b->start(request(server.url(c.path)));
        ASSERT_TRUE(wait_until([&] { return !b->snapshot().error.empty(); }));
        ASSERT_TRUE(wait_until([&] { return !b->snapshot().running; }));
        const PlaybackSnapshot s = b->snapshot();
        EXPECT_FALSE(s.done) << "a failed read is no finished chapter";
        EXPECT_NE(s.error.find(c.error_part), std::string::npos) << s.error;
        b->stop();
        EXPECT_EQ(b->snapshot().error, s.error) << "the error stays until the next start";
        EXPECT_EQ(fake.query("streams"), 0);
    }
}

TEST_F(BassNetworkTest, ALiveStreamPlaysFromNowWhateverTheStartPosition) {
    make_audio(path("live.mp3"), "aevalsrc=0.5*sin(2*PI*1000*t):s=48000:d=30", "-c:a libmp3lame -b:a 128k");
    TestHttpRoute live;
    live.file_path = path("live.mp3");
    live.content_type = "audio/mpeg";
    live.no_content_length = true;
    live.bytes_per_second = 64000;
    live.extra_headers = {{"icy-name", "Test Radio"}};
    server.serve("/radio.mp3", live);
    auto b = make(cache);
    b->start(request(server.url("/radio.mp3"), 5.0));
    const PlaybackSnapshot s = b->snapshot();
    EXPECT_TRUE(s.live_stream);
    EXPECT_EQ(s.media_cache_active, std::optional<bool>(false));
    EXPECT_DOUBLE_EQ(s.source_duration_sec, 0.0) << "a live stream has no length";
    EXPECT_LT(s.position_sec, 1.0) << "the start position does not apply";
    EXPECT_EQ(s.error, "");
    ASSERT_TRUE(wait_until([&] { return b->snapshot().position_sec > 0.1; }));
    fake.clear_log();
    EXPECT_FALSE(b->seek(1.0));
    EXPECT_EQ(fake.calls(), std::vector<std::string>{}) << "a live stream is never repositioned";
    b->stop();
    EXPECT_EQ(fake.query("streams"), 0);
}

TEST_F(BassNetworkTest, ACachedFileBassCannotReadOpensByItsAddressInstead) {
    server.serve_file("/direct.wav", ramp("ramp.wav", 0.5));
    fake.script("refuse_file_user", 0, 41);
    auto b = make(cache);
    b->start(request(server.url("/direct.wav")));
    const PlaybackSnapshot s = b->snapshot();
    EXPECT_FALSE(s.live_stream);
    EXPECT_EQ(s.media_cache_active, std::optional<bool>(false));
    EXPECT_EQ(s.error, "") << "the refusal of the cached stream is not reported";
    EXPECT_EQ(fake.calls("BASS_StreamCreateURL").size(), 1u);
    ASSERT_TRUE(wait_until([&] { return b->snapshot().done; }));
    b->stop();
}

TEST_F(BassNetworkTest, BadServersFailTheStartAndLeaveNothingBehind) {
    server.serve_status("/gone.mp3", 404);
    server.serve_status("/gone", 404);
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent", silent);
    settings->update([](PlaybackBackendSettings& s) {
        s.options["network_timeout_ms"] = 300;
        s.options["network_read_timeout_ms"] = 300;
    });
    auto b = make(cache);
    const struct {
        std::string path;
        std::string error_part;
    } cases[] = {
        {"/gone.mp3", "404"},  // the media cache's first contact
        {"/gone", "BASS_StreamCreateURL failed: BASS_ERROR_FILEOPEN (2)"},
        {"/silent", "BASS_StreamCreateURL failed: BASS_ERROR_TIMEOUT (40)"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            b->start(request(server.url(c.path)));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.path << ": " << error;
        EXPECT_EQ(b->snapshot().error, error);
        EXPECT_EQ(fake.query("streams"), 0);
        EXPECT_EQ(fake.query("dsps"), 0);
    }
}

TEST_F(BassNetworkTest, AStopEndsAStreamStalledOnItsServer) {
    const std::string file = ramp("ramp.wav", 4.0);
    auto stalled = std::make_shared<TestHttpRoute>();
    stalled->file_path = file;
    // The fill after the first range sends two more chunks, then nothing: the head the stream
    // is opened from arrives, and the play runs dry a little later.
    stalled->stall_after = 2 * CHUNK;
    TestHttpRoute first;
    first.file_path = file;
    first.then = stalled;
    first.switch_after_requests = 2;  // discovery and the first range
    server.serve("/stall.wav", first);
    auto b = make(cache);
    b->start(request(server.url("/stall.wav")));
    // The stream plays what it has, then waits for data the server no longer sends.
    ASSERT_TRUE(wait_until([&] { return b->snapshot().position_sec > 0.0; }));
    ASSERT_TRUE(wait_until([&] { return server.bytes_sent("/stall.wav") >= 3 * CHUNK; }));
    ASSERT_TRUE(wait_until(
        [&] {
            fake.clear_log();  // each look reads only its own calls
            b->snapshot();
            return !fake.calls("BASS_ChannelIsActive(65537)=2 ").empty();
        }))
        << "stalled while the file callbacks wait";
    const PlaybackSnapshot s = b->snapshot();
    EXPECT_FALSE(s.done);
    b->stop();  // returns: the stop cancels the waiting read
    EXPECT_EQ(fake.query("streams"), 0);
    EXPECT_EQ(b->snapshot().error, "") << "being stopped is no failure";
    EXPECT_LT(b->snapshot().position_sec, 3.0) << "stopped where the data ran out";
}

// A start waiting on a server that never answers: the snapshot answers at once from what it
// knew, the capabilities never wait, and an interruption ends the start.
TEST_F(BassNetworkTest, AStartWaitingOnTheNetworkNeitherBlocksTheSnapshotNorResistsAnInterruption) {
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent.mp3", silent);
    auto b = make(cache);
    const int requests = server.request_count();
    auto starting = std::async(std::launch::async, [&] { b->start(request(server.url("/silent.mp3"), 3.0)); });
    ASSERT_TRUE(server.wait_for_requests(requests + 1));
    for (int i = 0; i < 20; ++i) {
        const PlaybackSnapshot s = b->snapshot();
        EXPECT_FALSE(s.done);
        EXPECT_FALSE(s.running);
        EXPECT_DOUBLE_EQ(s.position_sec, 3.0) << "the start's own position, published before it waits";
    }
    b->meter_tick(0.05);
    b->set_pair_gains(0.5, 0.5);
    b->set_effects_chain(0);
    EXPECT_EQ(b->effects_chain_in_use(), ChainInUse::none());

    b->interrupt_start();
    EXPECT_THROW(starting.get(), InterruptedError);
    EXPECT_FALSE(b->snapshot().error.empty());
    EXPECT_EQ(fake.query("streams"), 0);
    // An interruption belongs to the start it cut short: the next one plays.
    b->interrupt_start();
    b->start(request(ramp("ramp2.wav", 0.2)));
    EXPECT_EQ(b->snapshot().error, "");
}

}  // namespace
}  // namespace vantoli
