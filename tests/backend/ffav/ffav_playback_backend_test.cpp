// The FFmpeg back end under the back-end contract.
#include "vantoli/backend/ffav/ffav_playback_backend.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <thread>

#include "support/wait.h"
#include "support/chain_printers.h"
#include "support/alsa_file_sink.h"
#include "support/engine_probe.h"
#include "support/audio_gen.h"
#include "support/test_http_server.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/pa_stream.h"

namespace vantoli {
namespace {

using namespace std::chrono_literals;

// The configuration is worked out from the settings alone, so no engine or audio device is needed
// here. The first half pins the defaults; the second changes each field and checks that it lands
// in the result.
TEST(FfavBackendConfig, EngineConfigurationComesFromTheSettings) {
    PlaybackBackendSettings s;
    auto cfg = FfavPlaybackBackend::engine_config_for(s);
    // Ring capacity is seconds times output rate: the default 768000 frames are 16 s at 48000 Hz,
    // and further down 3 s at 44100 Hz give 132300. Changing either setting resizes the ring.
    EXPECT_EQ(cfg.ring_capacity_frames, 768000);
    EXPECT_EQ(cfg.portaudio_dll, "libportaudio64bit-asio.dll");
    EXPECT_EQ(cfg.channels, 2);
    EXPECT_EQ(cfg.decode_channels, 2);
    EXPECT_EQ(cfg.device_index, -1);
    EXPECT_EQ(cfg.output_sample_rate, std::optional<int>(48000));
    EXPECT_TRUE(cfg.resample_enabled);

    s.buffer_capacity_seconds = 3;
    s.output_sample_rate = 44100;
    s.frames_per_buffer = 1024;
    s.device_index = 4;
    s.resample_enabled = false;
    s.options["portaudio_dll"] = "";
    cfg = FfavPlaybackBackend::engine_config_for(s);
    EXPECT_EQ(cfg.ring_capacity_frames, 132300);
    EXPECT_EQ(cfg.portaudio_dll, "") << "a present value is used unchanged, even when empty";
    EXPECT_EQ(cfg.frames_per_buffer, 1024);
    EXPECT_EQ(cfg.device_index, 4);
    EXPECT_EQ(cfg.output_sample_rate, std::optional<int>(44100));
    EXPECT_FALSE(cfg.resample_enabled);
}

TEST(FfavBackendDevices, LooselyKeyedEntriesBecomeDeviceRecords) {
    // Seven entries go in, and the two that are not mappings must vanish without a placeholder,
    // which leaves five records. The first two describe the same device under different key names,
    // so they must compare equal.
    const QVariantList entries = {
        QVariantMap{{"index", 3}, {"name", "Speakers"}, {"hostapi_name", "ALSA"}, {"max_channels", 2}},
        QVariantMap{{"device_index", 3}, {"name", "Speakers"}, {"api_name", "ALSA"}, {"max_output_channels", 2}},
        QVariantMap{{"device_index", QVariant()}, {"name", "No index"}},
        QVariantMap{{"device_index", 5}, {"max_output_channels", 0}, {"max_channels", 6}},
        QVariantMap{{"device_index", "not a number"}, {"name", "Odd"}, {"max_output_channels", "many"}},
        QVariant(QStringLiteral("not a mapping")),
        QVariant(42),
    };
    const auto devices = FfavPlaybackBackend::output_devices_from(entries);
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0], (OutputDevice{3, "Speakers", "ALSA", 2}));
    EXPECT_EQ(devices[1], devices[0]);
    // A null index and one that does not parse both become -1, while a missing name or API becomes
    // an empty string and an unusable channel count becomes 0.
    EXPECT_EQ(devices[2], (OutputDevice{-1, "No index", "", 0}));
    // A max_output_channels of 0 does not settle the matter: the count falls through to
    // max_channels, which gives 6.
    EXPECT_EQ(devices[3], (OutputDevice{5, "", "", 6}));
    EXPECT_EQ(devices[4], (OutputDevice{-1, "Odd", "", 0}));
}

class FfavBackendTest : public ::testing::Test {
protected:
    // Fixture members are initialised before the test body runs, so the sink is installed before
    // any test constructs a back end.
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    QTemporaryDir dir;
    PlaybackBackendSettingsSlotPtr settings = std::make_shared<PlaybackBackendSettingsSlot>();

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }
    // Plays a request to its end and returns the interleaved stereo samples that reached the sink.
    // It checks with EXPECT because gtest's ASSERT macros can't be used in a function that returns
    // a value.
    std::vector<float> play(FfavPlaybackBackend& b, const PlaybackRequest& r) {
        sink.remove_file();
        b.start(r);
        EXPECT_TRUE(wait_until([&] { return b.snapshot().done; }));
        const std::int64_t pos = engine_sample_pos(b.engine());
        // A frame is 8 bytes, two channels of 4-byte floats. Waiting for 65536 frames beyond the
        // engine's position makes sure the tail has left the buffers before the stop: at position
        // 96000 the file must hold 161536 * 8 = 1292288 bytes.
        EXPECT_TRUE(wait_until([&] { return sink.file_size() >= (pos + (1 << 16)) * 8; }));
        b.stop();
        return test::played(sink.read_samples());
    }
};

TEST_F(FfavBackendTest, StartRequestFollowsTheRequestAndTheLiveSettings) {
    std::vector<std::string> asked;
    FfavPlaybackBackend b(settings, BackendDependencies{}, nullptr, [&](const std::string& s) {
        asked.push_back(s);
        // rfind with position 0 can match only at the start, so this is a prefix test: the http
        // source gets options, the /books path gets none.
        return s.rfind("http", 0) == 0 ? std::optional<SourceOptions>(SourceOptions{{"rw_timeout", "10000000"}})
                                       : std::nullopt;
    });
    settings->update([](auto& s) { s.device_index = 7; });  // read again at every start
    b.set_effects_chain(0x1234);
    PlaybackRequest pr;
    pr.source = "http://127.0.0.1/a.mp3";
    pr.start_position_sec = 12.5;
    pr.output_sample_rate = std::nullopt;
    pr.output_channels = 6;
    pr.buffer_capacity_frames = 100;
    pr.decode_channels = 4;
    pr.frames_per_buffer = 1024;
    pr.resample_enabled = false;
    pr.source_sample_rate = 44100;
    pr.source_duration_sec = 3600.0;
    // Building the start request opens no stream, so the made-up chain address is only carried
    // along and never called.
    const auto r = b.start_request_for(pr);
    EXPECT_EQ(r.source, pr.source);
    EXPECT_EQ(r.device_index, 7);
    // An unset rate in the request stays unset; it is not filled in from the settings, whose
    // default is 48000.
    EXPECT_EQ(r.output_sample_rate, std::nullopt);
    EXPECT_EQ(r.frames_per_buffer, 1024);
    EXPECT_EQ(r.decode_channels, 4);
    EXPECT_EQ(r.chain_ptr, 0x1234);
    EXPECT_DOUBLE_EQ(r.start_pos_sec, 12.5);
    EXPECT_FALSE(r.resample_enabled);
    EXPECT_EQ(r.source_options, std::optional<SourceOptions>(SourceOptions{{"rw_timeout", "10000000"}}));
    EXPECT_EQ(r.source_sample_rate, std::optional<int>(44100));
    EXPECT_DOUBLE_EQ(r.source_duration_sec, 3600.0);
    EXPECT_DOUBLE_EQ(r.cache_seek_preroll_sec, 0.1);
    EXPECT_EQ(r.mixer, std::optional<PairMixer>(PairMixer{})) << "gains of 1, no mutes until set";
    pr.source = "/books/a.mp3";
    EXPECT_EQ(b.start_request_for(pr).source_options, std::nullopt);
    EXPECT_EQ(b.engine().cfg().ring_capacity_frames, 768000) << "the request's capacity is not used";
}

TEST_F(FfavBackendTest, StoppedBackEndAnswersNeutrally) {
    FfavPlaybackBackend b(settings, BackendDependencies{});
    const PlaybackSnapshot s = b.snapshot();
    EXPECT_FALSE(s.running);
    EXPECT_TRUE(s.done);
    EXPECT_EQ(s.error, "");
    // With no cache among the dependencies the answer is unset, which differs from the false
    // reported when a cache exists but is not in use.
    EXPECT_EQ(s.media_cache_active, std::nullopt);
    EXPECT_FALSE(b.seek(3.0));
    b.set_effects_chain(0x5678);
    // This reports the chain that is running, not the one last set, so a stopped back end answers
    // none even though an address has just been stored.
    EXPECT_EQ(b.effects_chain_in_use(), ChainInUse::none());
    b.close();
    // Closing must be repeatable, so a second call has to pass without effect.
    b.close();
}

TEST_F(FfavBackendTest, MixerValuesSetWhileStoppedReachTheNextStart) {
    // Offset signals never cross zero, so every frame of the mixes below carries sound.
    make_audio(path("quad.wav"),
               "aevalsrc=0.3+0.1*sin(2*PI*301*t)|0.3+0.1*sin(2*PI*301*t)|0.15+0.05*sin(2*PI*1999*t)|"
               "0.15+0.05*sin(2*PI*1999*t):s=48000:d=2");
    FfavPlaybackBackend b(settings, BackendDependencies{});
    PlaybackRequest pr;
    pr.source = path("quad.wav");
    // Four decoded channels keep the two stereo pairs apart up to the mixer; folded to stereo
    // earlier, they could no longer be given separate gains.
    pr.decode_channels = 4;
    // Every frame, the first one included, plays at the values set before the start.
    const auto worst_error = [](const std::vector<float>& w, double ga, double gb) {
        double worst = 0.0;
        for (std::size_t i = 0; i < w.size() / 2; ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            const double expect =
                ga * (0.3 + 0.1 * std::sin(2 * M_PI * 301 * t)) + gb * (0.15 + 0.05 * std::sin(2 * M_PI * 1999 * t));
            worst = std::max({worst, std::fabs(w[i * 2] - expect), std::fabs(w[i * 2 + 1] - expect)});
        }
        return worst;
    };

    b.set_pair_gains(0.5, 1.5);
    b.set_pair_mutes(false, false);
    EXPECT_EQ(b.start_request_for(pr).mixer, std::optional<PairMixer>(PairMixer{0.5, 1.5, false, false}));
    auto w = play(b, pr);
    // The exact count, 2 s at 48000 Hz, has to hold before the samples are compared: the expected
    // wave is computed from the frame index, so one lost or added leading frame would shift every
    // later one.
    ASSERT_EQ(w.size() / 2, 96000u);
    EXPECT_LT(worst_error(w, 0.5, 1.5), 1e-5);

    // Only the mutes change here. The gains of 0.5 and 1.5 must survive from the first run, and
    // the muted pair then counts as gain 0.
    b.set_pair_mutes(true, false);
    w = play(b, pr);
    ASSERT_EQ(w.size() / 2, 96000u);
    EXPECT_LT(worst_error(w, 0.0, 1.5), 1e-5) << "pair A muted";
}

// A chain of the test's own: it halves pair A.
struct HalvingChain {
    EffectsChainRT rt{&HalvingChain::process};
    static void process(EffectsChainRT*, float* const* channels, std::uint32_t num_channels,
                        std::uint32_t frames) noexcept {
        // Samples are planar, channels[c][f] being frame f of channel c, and are scaled in place.
        for (std::uint32_t c = 0; c < num_channels; ++c)
            for (std::uint32_t f = 0; f < frames; ++f) channels[c][f] *= 0.5f;
    }
};

TEST_F(FfavBackendTest, EffectsChainSetWhileStoppedRunsFromTheNextStart) {
    make_audio(path("t.wav"), "aevalsrc=0.5*sin(2*PI*997*t):s=48000:d=3");
    // Declared before the back end so that it is destroyed after it; the back end is given only a
    // raw address and does not own the chain.
    HalvingChain chain;
    const auto address = reinterpret_cast<std::uintptr_t>(&chain.rt);
    FfavPlaybackBackend b(settings, BackendDependencies{});
    b.set_effects_chain(address);
    PlaybackRequest pr;
    pr.source = path("t.wav");
    sink.remove_file();
    b.start(pr);
    // Let a good part of the file play through the chain first.
    ASSERT_TRUE(wait_until([&] { return b.snapshot().position_sec >= 0.5; }));
    EXPECT_EQ(b.effects_chain_in_use(), ChainInUse::of(address));
    b.set_effects_chain(0);
    // Removing a chain during playback takes effect some time after the call, so the test polls
    // until the chain is no longer in use.
    ASSERT_TRUE(wait_until([&] { return b.effects_chain_in_use() == ChainInUse::none(); }));
    b.stop();
    const auto w = test::played(sink.read_samples());
    ASSERT_GT(w.size(), 4000u);
    double p = 0.0;
    // Takes the left-channel peak over the first 2000 frames, about 42 ms or 41 periods of the
    // tone. They lie far ahead of the 0.5 s mark (frame 24000) where the chain was removed, so the
    // peak must be 0.5 * 0.5 = 0.25 and not 0.5.
    for (std::size_t i = 0; i < 2000; ++i) p = std::max(p, std::fabs(static_cast<double>(w[i * 2])));
    EXPECT_NEAR(p, 0.25, 0.01) << "the chain halved the first audio";
}

TEST_F(FfavBackendTest, SnapshotCarriesTheDecodeError) {
    FfavPlaybackBackend b(settings, BackendDependencies{});
    PlaybackRequest pr;
    pr.source = path("missing.mp3");
    b.start(pr);
    // A source that can't be opened does not make start fail. The error shows up in the snapshot
    // once playback is done, so the text is read only after this wait.
    ASSERT_TRUE(wait_until([&] { return b.snapshot().done; }));
    EXPECT_EQ(b.snapshot().error, "fflib.open failed: No such file or directory");
    b.stop();
}

// What FFmpeg opens by its address goes out with the source tools' browser headers, never with
// FFmpeg's own: a stream that the cache refuses as live, and an address the cache never takes.
TEST_F(FfavBackendTest, AddressesOpenedDirectlyCarryTheBrowserHeaders) {
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 10.0;
    wanted.bitrate_kbps = 64;
    TestHttpRoute live;
    live.file_path = generate_audio(dir.path(), wanted).toStdString();
    live.content_type = "audio/mpeg";
    // At 64 kbit/s the audio needs 8000 bytes per second, so this rate delivers it at twice
    // playing speed, and the 10 s file takes about 5 s to send.
    live.bytes_per_second = 16000;
    // Copied before the icy header is added, so the two routes differ in that header alone.
    TestHttpRoute plain = live;
    live.extra_headers = {{"icy-name", "Test Radio"}};
    TestHttpServer server;
    server.serve("/radio/live.mp3", live);
    server.serve("/radio/stream", plain);
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());

    auto media_cache = std::make_shared<MediaCacheService>();
    std::shared_ptr<PlaybackBackend> b = create_default_playback_backend_registry()->create(
        "ffav", settings, BackendDependencies{media_cache, nullptr});
    for (const std::string path : {"/radio/live.mp3", "/radio/stream"}) {
        SCOPED_TRACE(path);
        PlaybackRequest pr;
        pr.source = server.url(path);
        b->start(pr);
        ASSERT_TRUE(wait_until([&] {
            const auto s = b->snapshot();
            // Accepting done as well ends the wait early when playback fails, and the error check
            // below then names the cause.
            return s.output_started || s.done;
        }));
        EXPECT_EQ(b->snapshot().error, "");
        EXPECT_EQ(b->snapshot().media_cache_active, std::optional<bool>(false));
        b->stop();
        int from_ffmpeg = 0;
        for (const auto& r : server.requests(path)) {
            const std::string agent = r.header("User-Agent").value_or("");
            if (agent.find("Vantoli/1.0") != std::string::npos) continue;  // the cache's own
            ++from_ffmpeg;
            const std::string block = FfavSourceTools::_browser_headers(server.url(path));
            // The agent is compared with the block the source tools build for the same address.
            // Including the line ending makes the whole value match, not just its beginning.
            EXPECT_NE(block.find("User-Agent: " + agent + "\r\n"), std::string::npos) << agent;
            EXPECT_EQ(r.header("Accept"), std::optional<std::string>("*/*"));
            EXPECT_EQ(r.header("Accept-Language"), std::optional<std::string>("en-US,en;q=0.9"));
            EXPECT_EQ(r.header("Origin"), std::optional<std::string>(origin));
            EXPECT_EQ(r.header("Referer"), std::optional<std::string>(origin + "/"));
        }
        // Without this count the loop could pass having checked nothing, if every request had come
        // from the cache.
        EXPECT_GT(from_ffmpeg, 0);
    }
    // The back end holds the cache as a dependency, so it is closed first.
    b->close();
    media_cache->close();
}

// The dependencies are empty here, so each capability must be present even without a media cache.
TEST(FfavBackendRegistry, TheRegistryMakesItWithEveryCapability) {
    auto registry = create_default_playback_backend_registry();
    std::shared_ptr<PlaybackBackend> b =
        registry->create("ffav", std::make_shared<PlaybackBackendSettingsSlot>(), BackendDependencies{});
    // Stops the test on a null result, since the closing call below dereferences it.
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::dynamic_pointer_cast<FfavPlaybackBackend>(b));
    EXPECT_TRUE(as_capability<OutputDeviceProvider>(b));
    EXPECT_TRUE(as_capability<MeterProvider>(b));
    EXPECT_TRUE(as_capability<EffectsBridge>(b));
    EXPECT_TRUE(as_capability<MixerProvider>(b));
    EXPECT_TRUE(as_capability<BufferTuningProvider>(b));
    b->close();
}

}  // namespace
}  // namespace vantoli
