// The back-end manager with the real FFmpeg back end and the BASS back end over the stand-in:
// switching while a file plays, in both directions, and switches that must roll back.
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/fake_bass_control.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/bass/bass_playback_backend.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/stderr_logger.h"
#include "backend/bass/bass_fixture.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;


class BassSwitchTest : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    test::FakeBass fake;
    QTemporaryDir dir;
    std::string file;

    void SetUp() override {
        if (const char* old = std::getenv("VANTOLI_BASS_DLL")) _old_env = old;
        file = path("ramp.wav");
        make_audio(file, "aevalsrc=t/100|t/100:s=48000:d=20");
    }
    void TearDown() override {
        if (_old_env)
            ::setenv("VANTOLI_BASS_DLL", _old_env->c_str(), 1);
        else
            ::unsetenv("VANTOLI_BASS_DLL");
    }
    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }

    // A manager over the default registry, which looks for the library named now.
    std::unique_ptr<PlaybackBackendManager> manager_with_library(const std::optional<std::string>& library) {
        if (library)
            ::setenv("VANTOLI_BASS_DLL", library->c_str(), 1);
        else
            ::unsetenv("VANTOLI_BASS_DLL");
        // Warnings of the back ends reach the test's output, so a failure shows what they met.
        return std::make_unique<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                        BackendDependencies{nullptr, logger}, "ffav");
    }
    static PlaybackRequest request(const std::string& source, double start) {
        PlaybackRequest r;
        r.source = source;
        r.start_position_sec = start;
        return r;
    }
    // Switches with a resume request at `position` and waits for the outcome.
    BackendSwitchResult switch_to(PlaybackBackendManager& m, const std::string& id, double position) {
        auto outcome = std::make_shared<std::promise<BackendSwitchResult>>();
        auto done = outcome->get_future();
        SwitchOptions o;
        o.resume_request = request(file, position);
        o.completed = [outcome](const BackendSwitchResult& r) { outcome->set_value(r); };
        EXPECT_TRUE(m.switch_async(id, std::move(o)));
        return done.get();
    }
    // Where the FFmpeg back end's output starts, read from its first sample: it fades in only at
    // a seek, and each sample says where it came from (silence before it is the device's own).
    double ffav_resumed_at() {
        std::vector<float> w;
        std::size_t first = 0;
        EXPECT_TRUE(wait_until(
            [&] {
                w = sink.read_samples();
                first = test::first_audible_frame(w, 2);
                return first < w.size() / 2;
            }))
            << "no sound reached the sink; it holds " << w.size() / 2 << " silent frames";
        if (first >= w.size() / 2) return -1.0;
        std::ostringstream seen;
        seen << "the sound begins at frame " << first << " of " << w.size() / 2 << " with";
        for (std::size_t k = first; k < std::min(first + 4, w.size() / 2); ++k) seen << ' ' << w[k * 2] * 100.0;
        resumed_seen = seen.str();
        return w[first * 2] * 100.0;
    }
    std::optional<std::string> _old_env;
    LoggerPtr logger = std::make_shared<StderrLogger>();
    std::string resumed_seen;  // what ffav_resumed_at read, for a failure's message
};

TEST_F(BassSwitchTest, SwitchesWhilePlayingAndResumesWhereItWasBothWays) {
    auto m = manager_with_library(test::FakeBass::library_path());
    m->start(request(file, 1.0));
    const double at = m->snapshot().position_sec;
    ASSERT_GE(at, 1.0);

    // To BASS: the device gets the file from that frame on, faded in over 12 ms. The device is
    // held after a second; of that, the first half is surely through the sink's own buffer.
    fake.script("hold_after_frames", test::kRate);
    sink.remove_file();
    const BackendSwitchResult to_bass = switch_to(*m, "bass", at);
    ASSERT_TRUE(to_bass.success) << to_bass.error;
    EXPECT_EQ(m->selected_backend_id(), "bass");
    ASSERT_TRUE(wait_until([&] { return m->snapshot().position_sec > at; }));
    ASSERT_TRUE(wait_until([&] { return sink.file_size() >= test::kRate / 2 * 8; }));
    const auto w = sink.read_samples();
    const auto first = static_cast<std::int64_t>(std::llround(at * test::kRate));
    for (std::size_t k = 0; k < test::kRate / 2; ++k) {
        const double expected = test::fade(k) * static_cast<double>(first + static_cast<std::int64_t>(k)) / test::kRate / 100.0;
        ASSERT_NEAR(w[k * 2], expected, 1e-7) << "frame " << k;
    }

    // And back: FFmpeg resumes where BASS was held.
    ASSERT_TRUE(wait_until([&] { return m->snapshot().position_sec == static_cast<double>(first + test::kRate) / test::kRate; }));
    const double bass_at = m->snapshot().position_sec;
    sink.remove_file();
    const BackendSwitchResult back = switch_to(*m, "ffav", bass_at);
    ASSERT_TRUE(back.success) << back.error;
    EXPECT_EQ(m->selected_backend_id(), "ffav");
    EXPECT_NEAR(ffav_resumed_at(), bass_at, 0.0005) << resumed_seen;
    EXPECT_EQ(fake.query("initialized"), 0) << "the BASS back end was closed";
    m->close();
}

TEST_F(BassSwitchTest, ALibraryThatVanishedOrCannotLoadFailsTheSwitchAndFfmpegResumes) {
    const fs::path copy = path("copy/libbass.so");
    fs::create_directories(copy.parent_path());
    fs::copy_file(test::FakeBass::library_path(), copy);
    const fs::path text = path("text/libbass.so");
    fs::create_directories(text.parent_path());
    std::ofstream(text) << "not a library";

    const struct {
        fs::path library;
        bool vanish;
        std::string error_part;
    } cases[] = {
        {copy, true, "libbass.so was not found"},
        {text, false, text.string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.library.string());
        auto m = manager_with_library(c.library.string());
        const auto descriptors = m->descriptors();
        ASSERT_EQ(descriptors.size(), 2u);
        EXPECT_TRUE(descriptors[1].available) << "offered: only the file was looked for";
        if (c.vanish) fs::remove(c.library);
        m->start(request(file, 2.0));
        const PlaybackBackendPtr playing = m->active_backend();
        const double at = m->snapshot().position_sec;
        const BackendSwitchResult r = switch_to(*m, "bass", at);
        EXPECT_FALSE(r.success);
        EXPECT_NE(r.error.find(c.error_part), std::string::npos) << r.error;
        EXPECT_EQ(r.error.find("rollback failed"), std::string::npos) << r.error;
        // The BASS back end could not be made, so FFmpeg was never stopped: it plays on from
        // where it was.
        EXPECT_EQ(m->selected_backend_id(), "ffav");
        EXPECT_EQ(m->active_backend(), playing);
        EXPECT_GE(m->snapshot().position_sec, at);
        EXPECT_EQ(m->snapshot().error, "");
        m->close();
    }
}

TEST_F(BassSwitchTest, WithoutTheLibraryBassIsUnavailableAndFfmpegPlays) {
    auto m = manager_with_library(std::nullopt);
    const auto descriptors = m->descriptors();
    ASSERT_EQ(descriptors.size(), 2u);
    EXPECT_EQ(descriptors[1].backend_id, "bass");
    EXPECT_FALSE(descriptors[1].available);
    EXPECT_EQ(descriptors[1].unavailable_reason, "libbass.so was not found");
    EXPECT_EQ(m->available_backend_ids(), std::vector<std::string>{"ffav"});
    EXPECT_FALSE(m->switch_async("bass"));
    sink.remove_file();
    m->start(request(file, 0.5));
    EXPECT_NEAR(ffav_resumed_at(), 0.5, 0.0005) << resumed_seen;
    m->close();
}

// A stop while a start waits on a server that never answers: the manager passes the
// interruption on without its switch lock, and the stop then follows at once.
TEST_F(BassSwitchTest, AnInterruptionReachesAStartThatHoldsTheSwitchLock) {
    TestHttpServer server;
    TestHttpRoute silent;
    silent.silent = true;
    server.serve("/silent.mp3", silent);
    QTemporaryDir cache_dir;
    set_default_media_cache_dir(cache_dir.path().toStdString() + "/cache");
    auto cache = std::make_shared<MediaCacheService>();
    ::setenv("VANTOLI_BASS_DLL", test::FakeBass::library_path().c_str(), 1);
    PlaybackBackendManager m(create_default_playback_backend_registry(), BackendDependencies{cache, {}}, "bass");
    ASSERT_EQ(m.selected_backend_id(), "bass");

    auto starting = std::async(std::launch::async, [&] { m.start(request(server.url("/silent.mp3"), 0.0)); });
    ASSERT_TRUE(server.wait_for_requests(1));
    EXPECT_FALSE(m.snapshot().done) << "the snapshot does not wait for the start";
    m.interrupt_start();
    EXPECT_THROW(starting.get(), InterruptedError);
    m.stop();
    EXPECT_EQ(fake.query("streams"), 0);
    m.close();
    cache->close();
}

}  // namespace
}  // namespace vantoli
