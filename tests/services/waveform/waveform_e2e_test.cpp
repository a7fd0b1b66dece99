// The waveform service with the real transport, FFmpeg back end, media cache and its gateway, on
// one bus: the transport's own playing events drive it, a local file and a chapter from the
// local HTTP test server, held back at set bytes so the cached prefix grows in steps. Audio
// plays into the PulseAudio null sink, or, without a PulseAudio server, into the exact-sample
// ALSA file sink.

#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>

#include "services/transport/transport_fakes.h"
#include "services/waveform/wave_tap.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/services/media_cache/media_cache_bus_handler.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_cache.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using waveform_test::Wave;
using waveform_test::WaveTap;

class WaveformEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute("pactl", {"info"}) != 0) test::AlsaFileSink::install();
    }

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        set_default_media_cache_dir(fs::path(dir.path().toStdString()) / "streams");
        media_cache = std::make_shared<MediaCacheService>();
        media_cache_bus = std::make_unique<MediaCacheBusHandler>(bus, media_cache);
        manager = std::make_shared<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                           BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        transport = TransportService::create(*bus, o);
        waveform = WaveformService::create(bus, nullptr, waves_dir());
    }
    void TearDown() override {
        if (waveform) waveform->bus_handler().shutdown();
        transport_test::release(transport);
        media_cache_bus->shutdown();
        media_cache->close();
        bus->shutdown(2.0);
    }

    QString waves_dir() const { return dir.path() + "/waves"; }
    // The cache's entries, as the cache itself counts them: a save in progress has a hidden
    // temporary there for an instant, which is none.
    std::vector<fs::path> entries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(waves_dir().toStdString()))
            if (waveform_cache::is_entry_name(e.path().filename().string())) out.push_back(e.path());
        return out;
    }
    void command(std::int64_t opcode, const QVariantList& payload) {
        bus->post(BusMessage(T_TRANSPORT, opcode, payload, 0, 0, T_PLAYBACK));
    }
    // The transport's playback events to the waveform service so far.
    std::size_t playback_events(int state) const {
        return waves.tap()
            .matching([state](const BusMessage& m) {
                return m.target == T_WAVEFORM_SERVICE && m.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                       m.payload.toList().value(3).toInt() == state;
            })
            .size();
    }
    // Waits until the waveform worker handled everything before this call. Asked as the user
    // interface asks, the shown wave would be sent again, which the tap would count as new.
    void drain_waveform() {
        static std::int64_t corr = 5000;
        const std::int64_t c = ++corr;
        bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_REQUEST_STATE, QVariantList{}, c, 0, T_PLAYBACK));
        ASSERT_TRUE(waves.tap().wait_count([c](const BusMessage& m) { return m.opcode == WFE_STATE && m.corr_id == c; }, 1));
    }
    QString flac(double seconds, double burst_from, double burst_to, const QString& name) {
        AudioParams s;
        s.codec = AudioCodec::FLAC;
        s.seconds = seconds;
        s.sample_rate = 44100;
        s.channels = 1;
        s.expression = QString("if(between(t,%1,%2),0.9,0.05)*sin(2*PI*441*t)").arg(burst_from).arg(burst_to);
        s.file_name = name;
        return generate_audio(dir.path(), s);
    }

    QTemporaryDir dir;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    WaveTap waves{*bus};
    std::shared_ptr<MediaCacheService> media_cache;
    std::unique_ptr<MediaCacheBusHandler> media_cache_bus;
    std::shared_ptr<PlaybackBackendManager> manager;
    std::shared_ptr<TransportService> transport;
    std::shared_ptr<WaveformService> waveform;
};

TEST_F(WaveformEndToEnd, PlayingFileGetsItsWaveformOnceAndFromTheCacheAfterARestart) {
    const QString first = flac(8.0, 2.0, 3.0, "first.flac");
    const QString second = flac(3.0, 1.0, 1.5, "second.flac");
    command(TR_CMD_PLAY, {1, 7, first});
    const QString id = waves.wait_any_end();
    ASSERT_FALSE(id.isEmpty());
    const Wave w = waves.wave(id);
    ASSERT_TRUE(w.done) << w.error.toStdString();
    EXPECT_EQ(w.path, first);
    EXPECT_EQ(w.points, 2048);
    EXPECT_EQ(w.duration_ms, 8000);
    ASSERT_EQ(w.chunks.size(), 128u);
    for (std::size_t i = 0; i < w.chunks.size(); ++i)
        EXPECT_EQ(w.chunks[i], std::make_pair(static_cast<qint64>(16 * i), qint64{16}));
    // 172 samples a column: the burst from 2 s to 3 s fills columns 513 to 768.
    const auto loud = w.columns_above(0.5);
    ASSERT_FALSE(loud.empty());
    EXPECT_NEAR(loud.front(), 513, 1);
    EXPECT_NEAR(loud.back(), 768, 1);

    // Pause, resume and seek: the transport announces playing again, and nothing starts.
    const std::size_t playing = playback_events(TR_STATE_PLAYING);
    command(TR_CMD_PAUSE, {});
    ASSERT_TRUE(wait_until([&] { return playback_events(TR_STATE_PAUSED) >= 1; }));
    command(TR_CMD_PAUSE, {});
    ASSERT_TRUE(wait_until([&] { return playback_events(TR_STATE_PLAYING) >= playing + 1; }));
    command(TR_CMD_SEEK, {0.5});
    ASSERT_TRUE(wait_until([&] { return playback_events(TR_STATE_PLAYING) >= playing + 2; }));
    drain_waveform();
    EXPECT_EQ(waves.started_ids().size(), 1u);

    // The next track: its waveform, and nothing more of the first one after it started.
    command(TR_CMD_PLAY, {1, 8, second});
    const QString id2 = waves.wait_any_end(2);
    ASSERT_FALSE(id2.isEmpty());
    EXPECT_NE(id2, id);
    EXPECT_EQ(waves.wave(id2).path, second);
    bool second_started = false;
    for (const auto& m : waves.wave_events()) {
        if (m->opcode == WFE_WAVE_STARTED && waveform_test::wave_id_of(*m) == id2) second_started = true;
        if (second_started) {
            EXPECT_NE(waveform_test::wave_id_of(*m), id);
        }
    }

    // A new service over the same cache folder answers the first file at once, in one chunk.
    waveform->bus_handler().shutdown();
    std::weak_ptr<WaveformService> gone = waveform;
    waveform.reset();
    ASSERT_TRUE(wait_until([&] { return gone.expired(); }));
    waveform = WaveformService::create(bus, nullptr, waves_dir());
    command(TR_CMD_PLAY, {1, 7, first});
    ASSERT_EQ(waves.wait_any_end(3), id);
    const Wave hit = waves.wave(id);
    EXPECT_EQ(hit.starts, 2) << "the same wave id begins a fresh picture";
    ASSERT_TRUE(hit.done);
    ASSERT_EQ(hit.chunks.size(), 1u);
    EXPECT_EQ(hit.chunks[0], std::make_pair(qint64{0}, qint64{2048}));
    EXPECT_EQ(hit.maxs, w.maxs);
    EXPECT_EQ(hit.duration_ms, 8000);
}

TEST_F(WaveformEndToEnd, HttpChapterShowsPartialWaveformsThenTheFullOne) {
    // 40 s of stereo 16-bit PCM, about 7 MB. The server holds the download at 1 MiB, then at
    // 3 MiB, a growth step of 2 MiB further, each time until the partial waveform of what came
    // has ended, then lets the rest go. How many partial waveforms a free download gets depends
    // on how far it got when the track began to play; these two follow from its bytes alone.
    AudioParams s;
    s.codec = AudioCodec::WAV;
    s.seconds = 40.0;
    s.sample_rate = 44100;
    s.channels = 2;
    const QString chapter = generate_audio(dir.path(), s);
    const auto size = static_cast<std::int64_t>(fs::file_size(chapter.toStdString()));
    TestHttpServer server;
    TestHttpRoute route;
    route.file_path = chapter.toStdString();
    route.content_type = "audio/wav";
    server.serve("/book/ch01.wav", route);
    constexpr std::int64_t first_hold = 1 << 20, second_hold = 3 << 20;
    server.hold_body_at("/book/ch01.wav", first_hold);
    const QString url = QString::fromStdString(server.url("/book/ch01.wav"));

    command(TR_CMD_PLAY, {1, 3, url});
    ASSERT_TRUE(wait_until([&] { return playback_events(TR_STATE_PLAYING) >= 1; }));
    const auto reports = waves.tap().with_opcode(TRE_MEDIA_CACHE_PROGRESS);
    if (!reports.empty() && reports.back()->payload.toList().value(1).toString() == "disabled")
        GTEST_SKIP() << "the FFmpeg back end of this build reads network files without the media cache";

    // A partial waveform lays the points its prefix fills over the whole track, so they end
    // where the bytes that came end.
    const auto points_within = [size](std::int64_t bytes) {
        return static_cast<std::size_t>(2048 * bytes / size) + 1;
    };
    const QString first = waves.wait_any_end(1);
    ASSERT_FALSE(first.isEmpty());
    const Wave p1 = waves.wave(first);
    ASSERT_TRUE(p1.done);
    EXPECT_LE(p1.maxs.size(), points_within(first_hold));

    // Two more MiB: the prefix has grown by the step, and the next partial waveform covers more.
    server.hold_body_at("/book/ch01.wav", second_hold);
    const QString second = waves.wait_any_end(2);
    ASSERT_FALSE(second.isEmpty());
    EXPECT_NE(second, first);
    const Wave p2 = waves.wave(second);
    ASSERT_TRUE(p2.done);
    EXPECT_GT(p2.maxs.size(), p1.maxs.size());
    EXPECT_LE(p2.maxs.size(), points_within(second_hold));
    EXPECT_TRUE(entries().empty()) << "a partial waveform is never stored";

    server.release_body("/book/ch01.wav");
    // The full waveform is the one that is stored.
    ASSERT_TRUE(wait_until([&] { return entries().size() == 1; }));
    const QString full_id = QString::fromStdString(entries()[0].stem().string()).mid(5);
    ASSERT_TRUE(waves.wait_end(full_id));
    const Wave full = waves.wave(full_id);
    ASSERT_TRUE(full.done);
    EXPECT_EQ(full.path, url);
    EXPECT_EQ(full.points, 2048);
    EXPECT_EQ(full.duration_ms, 40000);
    EXPECT_EQ(full.chunks.size(), 128u);

    // Before it: the partial waveforms of the growing download, each laid over the whole track
    // (one more may have started while the rest came).
    const auto ids = waves.started_ids();
    ASSERT_EQ(ids.back(), full_id);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids[0], first);
    EXPECT_EQ(ids[1], second);
    std::size_t previous_points = 0;
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) {
        const Wave p = waves.wave(ids[i]);
        EXPECT_EQ(p.path, url);
        EXPECT_EQ(p.duration_ms, 40000);
        EXPECT_FALSE(p.failed);
        // A later prefix covers more of the track, unless its build was superseded early.
        if (p.done) {
            EXPECT_GT(p.maxs.size(), previous_points);
            EXPECT_LT(p.maxs.size(), 2048u);
            previous_points = p.maxs.size();
        }
    }
    EXPECT_TRUE(waves.tap().with_opcode(WFE_WAVE_ERROR).empty());

    // The array tools read the stored entry.
    QProcess py;
    py.setWorkingDirectory(waves_dir());
    const QString name = QString::fromStdString(entries()[0].filename().string());
    py.start("/usr/bin/python3", {"-c", "import numpy as np; d = np.load('" + name +
                                            "'); print(d['min_values'].shape, d['max_values'].shape, "
                                            "int(d['duration_ms']))"});
    ASSERT_TRUE(py.waitForFinished(HANG_GUARD_MS));
    EXPECT_EQ(QString::fromUtf8(py.readAllStandardOutput()).trimmed(), "(2048,) (2048,) 40000")
        << py.readAllStandardError().toStdString();
    command(TR_CMD_STOP, {});
}

}  // namespace
}  // namespace vantoli
