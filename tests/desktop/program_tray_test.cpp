// The built program hidden to the real tray on the private X server, with a real window manager
// (openbox) and a real tray host (trayer): when the tray host dies, the program shows its window
// again and plays on, and its ordinary quit still ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <optional>

#include "support/audio_gen.h"
#include "support/program_windows.h"
#include "support/pulse_sink.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"

namespace vantoli {
namespace {

// A helper program on the private display while the test lives: ended by the test or, at the
// latest, when it goes.
struct DisplayHelper {
    QProcess p;
    bool start(const QString& program, const QStringList& args) {
        p.start(program, args);
        return p.waitForStarted(10000);
    }
    void kill() {
        if (p.state() == QProcess::NotRunning) return;
        p.kill();
        p.waitForFinished(5000);
    }
    ~DisplayHelper() {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(5000)) kill();
    }
};

// The program's transport as its browser remote reports it: play state (-1 while the remote does
// not answer) and position.
struct RemoteTransport {
    std::int64_t play_state = -1;
    double pos_norm = 0.0;
};
RemoteTransport remote_transport(int port) {
    HttpRequest r("http://127.0.0.1:" + std::to_string(port) + "/api/v1/state", "GET");
    r.fail_on_error_status = false;
    r.set_timeout(20);
    try {
        const HttpFetchResult a = http_fetch(r, 64 * 1024 * 1024);
        if (a.status != 200) return {};
        const OrderedJson st =
            parse_json_text(std::string_view(a.body.constData(), static_cast<std::size_t>(a.body.size())));
        const OrderedJson t = st.value("transport", OrderedJson::object());
        return {t.value("play_state", std::int64_t{-1}), t.value("pos_norm", 0.0)};
    } catch (const std::exception&) {
        return {};
    }
}

// The program's main window (the client window, inside the window manager's frame) once the
// window manager shows it; 0 until then. (xdotool's search ignores case, so the program's other
// windows named "vantoli" come with it; only the main window is managed.)
std::uintptr_t program_main_window(long pid) {
    QProcess x;
    x.start(QStringLiteral("xdotool"), {"search", "--pid", QString::number(pid), "--name", "^VANTOLI$"});
    if (!x.waitForFinished(20000)) return 0;
    const QString listed = QString::fromLatin1(x.readAllStandardOutput());
    for (const QString& id : listed.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto window = static_cast<std::uintptr_t>(id.toULongLong());
        if (test::x_wm_state(window) == 1) return window;
    }
    return 0;
}

TEST(ProgramTray, WhenTheTrayHostDiesTheHiddenWindowComesBackAndThePlayerPlaysOn) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    DisplayHelper wm, tray;
    ASSERT_TRUE(wm.start(QStringLiteral("openbox"), {"--sm-disable"})) << "openbox is missing";
    ASSERT_TRUE(test::run_gui_until([] { return test::x_window_manager_running(); }));
    ASSERT_TRUE(tray.start(QStringLiteral("trayer"), {"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                                      "--width", "64", "--heighttype", "pixel", "--height", "24"}))
        << "trayer is missing";
    ASSERT_TRUE(test::run_gui_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }));

    test::Profile p;
    test::seed_program_settings(p, QStringLiteral("en_US"));
    test::EndProfileProcesses end{p};
    QDir().mkpath(p.path("books"));
    AudioParams params;
    params.seconds = 120.0;
    params.sample_rate = 22050;
    params.channels = 1;
    params.file_name = "01 chapter.wav";
    const QString chapter = generate_audio(p.path("books"), params);
    const int port = test::free_loopback_port();
    test::ProgramRun run(
        p, {"--ui", "both", "--host", "127.0.0.1", "--port", QString::number(port), "--play_file", chapter}, {},
        {{"QT_QPA_PLATFORM", "xcb"}});
    const long pid = run.proc->processId();
    std::uintptr_t window = 0;
    ASSERT_TRUE(test::run_gui_until([&] { return (window = program_main_window(pid)) != 0; }))
        << run.proc->readAllStandardError().constData();
    ASSERT_TRUE(test::run_gui_until([&] { return remote_transport(port).play_state == TR_STATE_PLAYING; }));

    // Minimised: hidden to the tray, withdrawn once the window manager is done with it.
    ASSERT_TRUE(test::xdotool({"windowminimize", QString::number(window)}));
    ASSERT_TRUE(test::run_gui_until([&] {
        const int state = test::x_wm_state(window);
        return state != 1 && state != 3;
    })) << "state " << test::x_wm_state(window);

    const double before = remote_transport(port).pos_norm;
    tray.kill();
    ASSERT_TRUE(test::run_gui_until([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
    EXPECT_TRUE(test::run_gui_until([&] { return test::x_wm_state(window) == 1; }))
        << "the window stayed hidden to a tray that is gone; state " << test::x_wm_state(window);
    EXPECT_TRUE(test::running(pid));
    // Still playing: the position moves on from where it stood before the tray went.
    EXPECT_TRUE(test::run_gui_until([&] {
        const RemoteTransport now = remote_transport(port);
        return now.play_state == TR_STATE_PLAYING && now.pos_norm > before;
    })) << remote_transport(port).play_state << " at " << remote_transport(port).pos_norm << ", before " << before;
    // The screen as the listener sees it then, once the window has painted itself again.
    QImage screen;
    EXPECT_TRUE(test::run_gui_until([&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        for (int y = 0; y < screen.height(); y += 16)
            for (int x = 0; x < screen.width(); x += 16)
                if (qGray(screen.pixel(x, y)) > 40) return true;
        return false;
    }));
    screen.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/program_after_tray_host_died.png"));

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(20000), 0) << run.err.constData();
}

}  // namespace
}  // namespace vantoli
