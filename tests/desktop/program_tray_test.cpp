// The built program hidden to the real tray on the private X server, with a real window manager
// (openbox) and a real tray host (trayer): when the tray host dies, the program shows its window
// again and plays on, as often as a host comes back and dies again, and its ordinary quit still
// ends it.

#include <gtest/gtest.h>
#include <signal.h>

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <optional>

#include "support/audio_gen.h"
#include "support/program_windows.h"
#include "support/pulse_sink.h"
#include "support/wait.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"

namespace vantoli {
namespace {

// A helper program on the private display while the test lives: ended by the test or, at the
// latest, when it goes. What it says is kept for a failure's message.
struct DisplayHelper {
    QProcess p;
    QByteArray said;
    bool start(const QString& program, const QStringList& args) {
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args);
        return p.waitForStarted(HANG_GUARD_MS);
    }
    std::string output() {
        said += p.readAll();
        return said.toStdString();
    }
    void kill() {
        if (p.state() == QProcess::NotRunning) return;
        p.kill();
        p.waitForFinished(HANG_GUARD_MS);
    }
    ~DisplayHelper() {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(HANG_GUARD_MS)) kill();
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
// window manager shows it; 0 until then. Only the main window has that very name (the program's
// untitled windows are called "vantoli", the others "VANTOLI - ...").
std::uintptr_t program_main_window(long pid) {
    for (const test::XTopLevel& w : test::x_client_windows())
        if (w.pid == pid && w.name == "VANTOLI" && w.wm_state == 1 && w.viewable) return w.id;
    return 0;
}

// Whether the program's tray icon is docked in the tray host's panel and shown there.
bool icon_docked(long program_pid, long host_pid) {
    for (const test::XTopLevel& panel : test::x_client_windows()) {
        if (panel.pid != host_pid) continue;
        for (const test::XTopLevel& w : test::x_windows_inside(panel.id))
            if (w.pid == program_pid && w.viewable) return true;
    }
    return false;
}

// The WM_STATE values a window went through while a wait polled it, for a failure's message.
struct StateTrace {
    std::uintptr_t window = 0;
    std::vector<int> seen;
    int now() {
        const int state = test::x_wm_state(window);
        if (seen.empty() || seen.back() != state) seen.push_back(state);
        return state;
    }
    std::string text() const {
        std::string out;
        for (const int s : seen) out += (out.empty() ? "" : " -> ") + std::to_string(s);
        return out;
    }
};

// Two losses of the tray host in a row, each after the window was hidden to it: Qt makes a new
// window for the icon in each host that comes, and each must be watched.
TEST(ProgramTray, EachTimeTheTrayHostDiesTheHiddenWindowComesBackAndThePlayerPlaysOn) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    DisplayHelper wm, tray;
    // With its debug lines, a line at a time: what it did with the window (iconified, activated)
    // explains a failure.
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("openbox")).isEmpty()) << "openbox is missing";
    ASSERT_TRUE(wm.start(QStringLiteral("stdbuf"), {"-oL", "openbox", "--sm-disable", "--debug"}));
    ASSERT_TRUE(test::run_gui_until([] { return test::x_window_manager_running(); }));
    const QStringList tray_args{"--edge", "top", "--align", "right", "--widthtype", "pixel",
                                "--width", "64", "--heighttype", "pixel", "--height", "24"};
    ASSERT_TRUE(tray.start(QStringLiteral("trayer"), tray_args)) << "trayer is missing";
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
    // The remote on a port the program's own listen picks: a port found free beforehand may be
    // taken by another test's program before this one listens, and the test then asks that one.
    test::ProgramRun run(p, {"--ui", "both", "--host", "127.0.0.1", "--port", "0", "--play_file", chapter},
                         {.env = {{"QT_QPA_PLATFORM", "xcb"}}});
    const long pid = run.proc->processId();
    // What the X server holds, what the window manager did and what the program said so far.
    const auto explain = [&] {
        run.out += run.proc->readAllStandardOutput();
        run.err += run.proc->readAllStandardError();
        return "windows:\n" + test::x_windows_report() + "window manager:\n" + wm.output() + "program's output:\n" +
               run.out.toStdString() + "program's errors:\n" + run.err.toStdString();
    };
    int port = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        run.out += run.proc->readAllStandardOutput();
        port = test::printed_remote_port(run.out);
        return port > 0 || run.proc->state() == QProcess::NotRunning;
    }));
    ASSERT_GT(port, 0) << explain();
    std::uintptr_t window = 0;
    ASSERT_TRUE(test::run_gui_until([&] { return (window = program_main_window(pid)) != 0; }))
        << explain() << "the program's threads:\n" << test::process_stacks(pid);
    ASSERT_TRUE(test::run_gui_until([&] { return remote_transport(port).play_state == TR_STATE_PLAYING; }))
        << explain();

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("tray host " + std::to_string(round));
        if (round > 1) {
            // A host again, and the program's icon docked in it: the program knows its tray.
            ASSERT_TRUE(tray.start(QStringLiteral("trayer"), tray_args));
            const long host = tray.p.processId();
            ASSERT_TRUE(test::run_gui_until([&] { return icon_docked(pid, host); })) << explain();
        }
        // The window manager shows the window before the program has handled its own window's
        // map, and on that map Qt activates a modal window (the main window is one), which brings
        // back a window minimised meanwhile: the minimise goes once the program has answered a
        // ping sent after the map, and so has asked for that activation before the minimise is sent.
        test::XPing ping(window);
        ASSERT_TRUE(ping.sent());
        ASSERT_TRUE(test::run_gui_until([&] { return ping.answered(); })) << "no answer to a ping\n" << explain();

        // Minimised: hidden to the tray, withdrawn once the window manager is done with it.
        StateTrace minimised{window, {}};
        minimised.now();
        ASSERT_TRUE(test::xdotool({"windowminimize", QString::number(window)}));
        ASSERT_TRUE(test::run_gui_until([&] {
            const int state = minimised.now();
            return state != 1 && state != 3;
        })) << "window 0x" << std::hex << window << std::dec << " went " << minimised.text() << "\n" << explain();

        const double before = remote_transport(port).pos_norm;
        tray.kill();
        ASSERT_TRUE(test::run_gui_until([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }));
        StateTrace shown{window, {}};
        ASSERT_TRUE(test::run_gui_until([&] { return shown.now() == 1; }))
            << "the window stayed hidden to a tray that is gone; it went " << shown.text() << "\n" << explain();
        EXPECT_TRUE(test::running(pid));
        // Still playing: the position moves on from where it stood before the tray went.
        EXPECT_TRUE(test::run_gui_until([&] {
            const RemoteTransport now = remote_transport(port);
            return now.play_state == TR_STATE_PLAYING && now.pos_norm > before;
        })) << remote_transport(port).play_state << " at " << remote_transport(port).pos_norm << ", before " << before
            << "\n" << explain();
        // The screen as the listener sees it then, once the window has painted itself again.
        QImage screen;
        EXPECT_TRUE(test::run_gui_until([&] {
            screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
            for (int y = 0; y < screen.height(); y += 16)
                for (int x = 0; x < screen.width(); x += 16)
                    if (qGray(screen.pixel(x, y)) > 40) return true;
            return false;
        }));
        screen.save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/program_after_tray_host_died_%1.png")
                        .arg(round));
    }

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << explain();
}

}  // namespace
}  // namespace vantoli
