// The built program with its window on the private X server and the browser remote beside it
// (--ui both): the window is mapped as "VANTOLI", the remote answers and drives playback, and
// SIGTERM runs the ordinary quit, which saves the playlist.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <functional>
#include <optional>

#include "support/audio_gen.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/tone_analysis.h"
#include "support/xvfb.h"
#include "support/web_server_fixture.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;
using test::poll_until;

// Sends one request to the remote on the loopback address. An empty optional means the request
// threw, for example on a refused connection; a response with an error status still comes back as
// a result, so callers have to check status themselves.
std::optional<HttpFetchResult> fetch(int port, const std::string& method, const std::string& path,
                                     const std::string& body = {}) {
    HttpRequest r("http://127.0.0.1:" + std::to_string(port) + path, method);
    r.body = body;
    if (!body.empty()) r.add_header("Content-Type", "application/json");
    r.fail_on_error_status = false;
    r.set_timeout(20);
    try {
        return http_fetch(r, 64 * 1024 * 1024);
    } catch (const std::exception&) {
        return std::nullopt;  // not listening yet
    }
}

// No answer and any status but 200 both give an empty object, so the polls below can call this
// before the remote is up.
OrderedJson state_of(int port) {
    const auto a = fetch(port, "GET", "/api/v1/state");
    if (!a || a->status != 200) return OrderedJson::object();
    // The view points into the body held by a, which stays alive until parsing is done.
    return parse_json_text(std::string_view(a->body.constData(), static_cast<std::size_t>(a->body.size())));
}

// Both lookups have defaults, so an empty report yields -1 and a poll simply goes round again.
std::int64_t play_state(int port) {
    return state_of(port).value("transport", OrderedJson::object()).value("play_state", std::int64_t{-1});
}

// The names of the top-level windows mapped on the display, as xwininfo lists them.
QString mapped_windows() {
    QProcess x;
    x.start("xwininfo", {"-root", "-tree"});
    // If xwininfo can't start or doesn't finish in time, the text is empty and the caller's poll
    // finds no window in it.
    if (!x.waitForFinished(HANG_GUARD_MS)) return {};
    return QString::fromLocal8Bit(x.readAllStandardOutput());
}

TEST(DesktopProgram, BothInterfacesRunSideBySideAndSigtermSavesThePlaylist) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("books"));
    AudioParams params;
    params.seconds = 30.0;
    params.sample_rate = 22050;
    params.channels = 1;
    params.file_name = "01 chapter.wav";
    const QString chapter = generate_audio(p.path("books"), params);
    // Port 0 lets the system pick a free port, so the number must be read back from the running
    // program before any request.
    ProgramRun run(p, {"--ui", "both", "--host", "127.0.0.1", "--port", "0", "--play_file", chapter},
                   {.env = {{"QT_QPA_PLATFORM", "xcb"}}});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    ASSERT_TRUE(run.wait_for_output("the desktop window is open")) << run.out.constData() << run.err.constData();
    // xwininfo prints window names in double quotes; searching with them keeps a longer title that
    // merely contains the word from matching.
    ASSERT_TRUE(poll_until([&] { return mapped_windows().contains("\"VANTOLI\""); })) << mapped_windows().toStdString();
    ASSERT_TRUE(poll_until([&] {
        const auto a = fetch(port, "GET", "/api/v1/ping");
        return a && a->status == 200;
    }));
    // The command line's chapter plays.
    ASSERT_TRUE(poll_until([&] { return play_state(port) == TR_STATE_PLAYING; }))
        << state_of(port).dump() << run.err.constData();

    const auto answer = fetch(port, "POST", "/api/v1/command", R"({"cmd": "CMD_PAUSE", "data": {}})");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // The 200 above only answers the command, so the pause itself is confirmed by polling the
    // reported state.
    ASSERT_TRUE(poll_until([&] { return play_state(port) == TR_STATE_PAUSED; })) << state_of(port).dump();

    // Started before the signal, so the ten-second limit covers the whole shutdown up to the
    // process's exit.
    QElapsedTimer quit;
    quit.start();
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
    EXPECT_LT(quit.elapsed(), 10000);
    // Read only after the program has ended, since the quit is what saves the playlist.
    const bs::Store saved = bs::load_store(p.state_file().toStdString());
    // Has to stop the test here: at() below would throw on a missing key.
    ASSERT_TRUE(saved.count(STORE_KEY_PLAYLISTS));
    const PlaylistsState st = decode_playlists_state(saved.at(STORE_KEY_PLAYLISTS));
    QStringList tracks;
    // Tracks of all playlists go into one list, so a second copy of the chapter in any playlist
    // would fail the comparison too.
    for (const auto& pl : st._playlists)
        for (const auto& t : pl->tracks) tracks << QFileInfo(t->path).fileName();
    EXPECT_EQ(tracks, QStringList{"01 chapter.wav"});
}

// The default start with a file: the file plays whatever the window is doing (the play goes out
// with the added track), and the window comes up beside it; what it shows of the playing track is
// window_after_play_test's.
TEST(DesktopProgram, AFileOnTheCommandLineSoundsAndTheWindowShowsItPlaying) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("books"));
    AudioParams params;
    params.seconds = 30.0;
    params.sample_rate = 48000;
    params.frequency = 440.0;
    params.file_name = "01 chapter.wav";
    const QString chapter = generate_audio(p.path("books"), params);
    // Recording begins before the program starts, so the beginning of the sound is not missed.
    test::PulseSink::Recorder recorder(p.path("monitor.f32"));
    ASSERT_TRUE(recorder.start());

    ProgramRun run(p, {chapter}, {.env = {{"QT_QPA_PLATFORM", "xcb"}}});
    // Kept outside the poll so that the last measurement is still there for the frequency check.
    test::HeardTone heard;
    ASSERT_TRUE(poll_until([&] {
        heard = test::heard_tone(recorder.samples(), 2, 48000);
        // 24000 frames at 48000 per second are half a second of tone, enough to measure; the pitch
        // must then lie between 435 and 445 Hz.
        return heard.frames >= 24000;
    })) << run.out.constData() << run.err.constData();
    EXPECT_NEAR(heard.frequency, 440.0, 5.0);
    ASSERT_TRUE(run.wait_for_output("the desktop window is open")) << run.out.constData() << run.err.constData();
    std::optional<test::XTopLevel> window;
    ASSERT_TRUE(poll_until([&] {
        for (const test::XTopLevel& t : test::x_top_level_windows())
            if (t.name == "VANTOLI" && t.viewable) window = t;
        return window.has_value();
    }));
    // Unlike the test above, nothing pauses the chapter first, and the exit code must still be 0.
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
}

}  // namespace
}  // namespace vantoli
