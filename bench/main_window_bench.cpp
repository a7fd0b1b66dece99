// The main window under a private X server (xcb): its construction as the program builds it (the
// form, the run-time widgets, behaviours, menus and sub-windows; target under 150 ms), the same
// with the first show until exposed; the cover from a large JPEG; the desktop start with 10,000
// stored tracks, from the window's construction and from run_qt_ui (first show under 500 ms); and
// the GUI thread's share of a core while a chapter plays (under 10 %). Medians are reported.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "vantoli/ui/resources/resource_icon_engine.h"
#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/private_home.h"
#include "support/pulse_sink.h"
#include "support/xvfb.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/background_load.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/now_playing_cover.h"

// The resource tree lives in a static library: registered by hand, outside any namespace.
static void register_resources() {
    Q_INIT_RESOURCE(main_rc);
    vantoli::install_resource_icon_engine();
}

namespace vantoli {
namespace {

// The window's settings and the application's state live in a home of the benchmark's own.
test::PrivateHome g_home;

void ensure_x11_app() {
    static int argc = 1;
    static char name[] = "main_window_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        test::private_x_display();
        qputenv("QT_QPA_PLATFORM", "xcb");
        register_resources();
        new QApplication(argc, argv);
    }
}

void report(benchmark::State& state, const std::vector<double>& wall, const std::vector<double>& cpu) {
    state.counters["wall_ms_median"] = bench::median_of(wall) * 1e3;
    state.counters["wall_ms_p90"] = bench::quantile_of(wall, 0.9) * 1e3;
    state.counters["cpu_ms_median"] = bench::median_of(cpu) * 1e3;
}

void BM_MainWindowConstruction(benchmark::State& state) {
    ensure_x11_app();
    {
        Main_Window warm("bench");  // first use loads fonts, icons and styles once
    }
    std::vector<double> wall, cpu;
    for (auto _ : state) {
        QElapsedTimer t;
        const double c0 = bench::thread_cpu_seconds();
        t.start();
        auto w = std::make_unique<Main_Window>("bench");
        const double c1 = bench::thread_cpu_seconds();
        wall.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        cpu.push_back(c1 - c0);
        state.PauseTiming();
        w.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    report(state, wall, cpu);
}
BENCHMARK(BM_MainWindowConstruction)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_MainWindowConstructionAndFirstShow(benchmark::State& state) {
    ensure_x11_app();
    std::vector<double> wall, cpu;
    for (auto _ : state) {
        QElapsedTimer t;
        const double c0 = bench::thread_cpu_seconds();
        t.start();
        auto w = std::make_unique<Main_Window>("bench");
        w->show();
        if (!QTest::qWaitForWindowExposed(w.get(), 5000)) state.SkipWithError("the window was never exposed");
        const double c1 = bench::thread_cpu_seconds();
        wall.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        cpu.push_back(c1 - c0);
        state.PauseTiming();
        w.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        state.ResumeTiming();
    }
    report(state, wall, cpu);
}
BENCHMARK(BM_MainWindowConstructionAndFirstShow)->Unit(benchmark::kMillisecond)->Iterations(15);

// The now-playing cover from a 3000 x 3000 JPEG (a scanned book cover), read and composed as the
// window does (the read on a worker, the composing on the GUI thread; both timed here in one
// thread), beside a plain QImage load and smooth scale to the cover's size, in turns.
void BM_CoverFromLargeJpeg(benchmark::State& state) {
    ensure_x11_app();
    QTemporaryDir dir;
    const QString path = dir.filePath("cover.jpg");
    {
        QImage art(3000, 3000, QImage::Format_RGB32);
        QPainter p(&art);
        QLinearGradient g(0, 0, 3000, 3000);
        g.setColorAt(0, QColor(40, 60, 140));
        g.setColorAt(1, QColor(230, 190, 90));
        p.fillRect(art.rect(), g);
        for (int i = 0; i < 3000; i += 37) p.drawLine(0, i, 3000, 3000 - i);
        p.end();
        if (!art.save(path, "JPEG", 90)) state.SkipWithError("cannot write the JPEG");
    }
    const QSize area(COVER_WIDTH, COVER_HEIGHT);
    std::vector<double> ours, plain;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const QPixmap cover = compose_track_cover(read_picture_file(path, area), area);
        ours.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        if (cover.isNull()) state.SkipWithError("no cover");

        t.start();
        const QImage scaled = QImage(path).scaled(area, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        plain.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        benchmark::DoNotOptimize(scaled.constBits());
    }
    state.counters["cover_ms_median"] = bench::median_of(ours) * 1e3;
    state.counters["plain_ms_median"] = bench::median_of(plain) * 1e3;
    state.counters["ratio"] = bench::median_of(ours) / bench::median_of(plain);
}
BENCHMARK(BM_CoverFromLargeJpeg)->Unit(benchmark::kMillisecond)->Iterations(15);

constexpr int TRACKS = 10000;

// The stored state with 10,000 tracks in the Default playlist, made once by the application itself
// from 10,000 links to a short MP3 and kept beside the state file, so every run that wants it starts
// from the same state, and every run that wants none starts from no state at all.
std::filesystem::path seeded_state_copy() { return UserDirectories::DATA::STORAGE_PATH().string() + ".bench-seeded"; }

bool seed_ten_thousand_tracks(benchmark::State& state) {
    static QTemporaryDir media(QDir::tempPath() + "/vantoli-start-bench-XXXXXX");
    static bool seeded = false;
    if (seeded) return true;
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    const std::filesystem::path lib = media.filePath("lib").toStdString();
    std::filesystem::create_directories(lib);
    const std::string one = media.filePath("one.mp3").toStdString();
    try {
        make_audio(one, "sine=f=440:d=1", "-ac 1 -ar 22050 -b:a 32k");
    } catch (...) {
        state.SkipWithError("cannot make the chapter");
        return false;
    }
    QVariantList paths;
    char name[32];
    for (int i = 1; i <= TRACKS; ++i) {
        std::snprintf(name, sizeof name, "t%05d.mp3", i);
        std::filesystem::create_hard_link(one, lib / name);
        paths << QString::fromStdString((lib / name).string());
    }
    auto bus = std::make_shared<EventBus>(100000);
    test::BusTap tap(*bus);
    auto ctx = std::make_unique<AppContext>("qt", bus);
    if (!tap.wait_count([](const BusMessage& m) { return m.opcode == STE_BLOB_LOADED; }, 1, 60.0)) {
        state.SkipWithError("the stored state never loaded");
        return false;
    }
    bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{QVariant(qint64(0)), QVariant(paths)}, 0, 0, T_UI));
    bool listed = false;
    for (int tries = 0; tries < 600 && !listed; ++tries) {
        const auto before = tap.with_opcode(PLE_PLAYLIST_STATS).size();
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_GET_PLAYLIST_STATS, QVariantList{QVariant(qint64(0))}, 0, 0, T_UI));
        tap.wait_count([](const BusMessage& m) { return m.opcode == PLE_PLAYLIST_STATS; }, before + 1, 10.0);
        const auto stats = tap.with_opcode(PLE_PLAYLIST_STATS);
        listed = !stats.empty() && stats.back()->payload.toList().value(1).toLongLong() == TRACKS;
        if (!listed) QThread::msleep(100);
    }
    if (!listed) {
        state.SkipWithError("the tracks were never added");
        return false;
    }
    if (!ctx->shutdown_gracefully(30.0)) {
        state.SkipWithError("the state was not saved");
        return false;
    }
    ctx.reset();
    bus->shutdown(2.0);
    std::filesystem::copy_file(UserDirectories::DATA::STORAGE_PATH(), seeded_state_copy(),
                               std::filesystem::copy_options::overwrite_existing);
    seeded = true;
    return true;
}

// The state the next application context loads: the seeded one, or none.
void restore_state(bool with_tracks) {
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    if (with_tracks)
        std::filesystem::copy_file(seeded_state_copy(), UserDirectories::DATA::STORAGE_PATH(),
                                   std::filesystem::copy_options::overwrite_existing);
}

bool start_answers_applied(VantoliWindow* window) {
    MultiPlaylistsWidget* tabs = window->playlist_tabs();
    PlaylistWidget* list = tabs ? tabs->_get_widget_by_pid(tabs->get_active_playlist_id().toLongLong()) : nullptr;
    BookmarksMainWidget* marks = window->bookmarks_widget();
    return window->_qt_ready_sent && list && list->_model->rows().size() == static_cast<std::size_t>(TRACKS) && marks &&
           marks->pinned_item && !marks->pinned_item->info->text().isEmpty();
}

// The desktop start once its application context exists, with 10,000 tracks in the stored Default
// playlist, timed from the window's construction: to its first show, and to every start-up answer
// applied (the rows listed, the bookmarks panel filled, the ready event sent).
void BM_DesktopStartWithTenThousandTracks(benchmark::State& state) {
    ensure_x11_app();
    // Nothing plays, but the device list comes from the test sound server, never the real one.
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no test sound server runs (scripts/start-test-audio.sh)");
    if (!seed_ten_thousand_tracks(state)) return;

    std::vector<double> first_show, applied;
    for (auto _ : state) {
        state.PauseTiming();
        restore_state(true);
        auto bus = std::make_shared<EventBus>(100000);
        auto ctx = std::make_unique<AppContext>("qt", bus);
        state.ResumeTiming();
        QElapsedTimer t;
        t.start();
        auto window = std::make_unique<VantoliWindow>(bus, "bench");
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get(), 10000)) state.SkipWithError("the window was never exposed");
        first_show.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        const bool done = test::run_gui_until([&] { return start_answers_applied(window.get()); });
        applied.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        if (!done) state.SkipWithError("the start-up answers were not all applied");
        state.PauseTiming();
        window->prepare_for_quit();
        ctx->shutdown_gracefully(30.0);
        window.reset();
        ctx.reset();
        bus->shutdown(2.0);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["first_show_ms_median"] = bench::median_of(first_show) * 1e3;
    state.counters["all_applied_ms_median"] = bench::median_of(applied) * 1e3;
    state.counters["all_applied_ms_p90"] = bench::quantile_of(applied, 0.9) * 1e3;
}
BENCHMARK(BM_DesktopStartWithTenThousandTracks)->Unit(benchmark::kMillisecond)->Iterations(7);

// ---------------------------------------------------------------- from run_qt_ui

// The same start as the program makes it, from run_qt_ui on: the application object, the font
// substitutions, the translation, the window, its first show and the start-up answers. Only one
// Qt application may exist in a process, and this benchmark's own holds the display, so each run
// is a fresh process of this program (its probe below), which reports its figures in a file.
const char* const kProbeOutput = "VANTOLI_BENCH_START_PROBE_OUT";

struct StartProbe {
    std::chrono::steady_clock::time_point t0;
    double app_made = -1, exposed = -1, first_paint = -1, applied = -1;
    QPointer<VantoliWindow> window;
    bool quitting = false;

    double since_start() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
};
StartProbe g_probe;

// Sees the window's first expose and paint wherever they are delivered.
struct ProbeFilter : QObject {
    bool eventFilter(QObject* o, QEvent* e) override {
        if (g_probe.window) {
            if (g_probe.exposed < 0 && e->type() == QEvent::Expose && o == g_probe.window->windowHandle())
                g_probe.exposed = g_probe.since_start();
            if (g_probe.first_paint < 0 && e->type() == QEvent::Paint && o == g_probe.window.data())
                g_probe.first_paint = g_probe.since_start();
        }
        return QObject::eventFilter(o, e);
    }
};

// Runs in the application object's constructor, before anything of the program's start.
void probe_on_application() {
    g_probe.app_made = g_probe.since_start();
    auto* filter = new ProbeFilter;
    filter->setParent(qApp);
    qApp->installEventFilter(filter);
    auto* poll = new QTimer(qApp);
    QObject::connect(poll, &QTimer::timeout, qApp, [poll] {
        if (!g_probe.window) {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* v = qobject_cast<VantoliWindow*>(w)) g_probe.window = v;
            return;
        }
        if (g_probe.first_paint >= 0 && g_probe.applied < 0 && start_answers_applied(g_probe.window))
            g_probe.applied = g_probe.since_start();
        if (!g_probe.quitting && (g_probe.applied >= 0 || g_probe.since_start() > 60)) {
            g_probe.quitting = true;
            poll->stop();
            g_probe.window->quit_application();
        }
    });
    poll->start(2);
}

const char* const kProbeHome = "VANTOLI_BENCH_START_PROBE_HOME";

void BM_StartProbe(benchmark::State& state) {
    const QByteArray out = qgetenv(kProbeOutput);
    // The home, and so the stored state, of the benchmark that started this run, not the one this
    // process made for itself.
    const QByteArray home = qgetenv(kProbeHome);
    if (home.isEmpty()) return state.SkipWithError("no home was handed over");
    ::setenv("HOME", home.constData(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").constData(), 1);
    for (auto _ : state) {
        register_resources();
        auto bus = std::make_shared<EventBus>(100000);
        auto ctx = std::make_unique<AppContext>("qt", bus);
        qAddPreRoutine(&probe_on_application);
        g_probe.t0 = std::chrono::steady_clock::now();
        const int rc = run_qt_ui(*ctx, "bench");
        ctx.reset();
        bus->shutdown(2.0);
        std::FILE* f = std::fopen(out.constData(), "w");
        if (!f) return state.SkipWithError("cannot write the probe's figures");
        std::fprintf(f, "%d %.6f %.6f %.6f %.6f\n", rc, g_probe.app_made, g_probe.exposed, g_probe.first_paint,
                     g_probe.applied);
        std::fclose(f);
    }
}

void BM_DesktopStartFromRunQtUi(benchmark::State& state) {
    ensure_x11_app();
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no test sound server runs (scripts/start-test-audio.sh)");
    if (!seed_ten_thousand_tracks(state)) return;
    QTemporaryDir dir;
    const QString out = dir.filePath("probe.txt");
    std::vector<double> app_made, exposed, first_paint, applied;
    for (auto _ : state) {
        restore_state(true);
        QFile::remove(out);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kProbeOutput), out);
        env.insert(QString::fromLatin1(kProbeHome), g_home.dir.path());
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--benchmark_filter=^BM_StartProbe/"), QStringLiteral("--benchmark_format=json")});
        if (!child.waitForFinished(120000)) {
            child.kill();
            child.waitForFinished();
            return state.SkipWithError("the probe never ended");
        }
        QFile f(out);
        if (!f.open(QIODevice::ReadOnly)) return state.SkipWithError("the probe wrote no figures");
        const QList<QByteArray> v = f.readAll().trimmed().split(' ');
        if (v.size() != 5 || v[0] != "0" || v[4].toDouble() < 0)
            return state.SkipWithError("the probe's start did not complete");
        app_made.push_back(v[1].toDouble());
        exposed.push_back(v[2].toDouble());
        first_paint.push_back(v[3].toDouble());
        applied.push_back(v[4].toDouble());
        state.SetIterationTime(applied.back());
    }
    state.counters["application_ms_median"] = bench::median_of(app_made) * 1e3;
    state.counters["exposed_ms_median"] = bench::median_of(exposed) * 1e3;
    state.counters["first_paint_ms_median"] = bench::median_of(first_paint) * 1e3;
    state.counters["all_applied_ms_median"] = bench::median_of(applied) * 1e3;
    state.counters["all_applied_ms_p90"] = bench::quantile_of(applied, 0.9) * 1e3;
}

// The probe is this program run again by the benchmark above; in an ordinary run it is not listed.
const bool g_registered = [] {
    if (qEnvironmentVariableIsSet(kProbeOutput))
        benchmark::RegisterBenchmark("BM_StartProbe", BM_StartProbe)->Iterations(1);
    else
        benchmark::RegisterBenchmark("BM_DesktopStartFromRunQtUi", BM_DesktopStartFromRunQtUi)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    return true;
}();

// The GUI thread's share of a core while a chapter plays in the shown window (waveform, progress
// and level meter moving), over 10 s of the window's own event loop, beside the whole process's;
// with the chapter alone in the Default playlist (0), and after the stored 10,000 tracks (10000).
void BM_GuiThreadWhilePlaying(benchmark::State& state) {
    ensure_x11_app();
    if (!test::PulseSink::use_in_this_process())
        return state.SkipWithError("no test sound server runs (scripts/start-test-audio.sh)");
    const bool with_tracks = state.range(0) > 0;
    if (with_tracks && !seed_ten_thousand_tracks(state)) return;
    QTemporaryDir media(QDir::tempPath() + "/vantoli-gui-bench-XXXXXX");
    const QString chapter = media.filePath("chapter.mp3");
    try {
        make_audio(chapter.toStdString(), "sine=f=440:d=120", "-ac 2 -ar 44100 -b:a 128k");
    } catch (...) {
        return state.SkipWithError("cannot make the chapter");
    }
    std::vector<double> gui_pct, process_pct;
    for (auto _ : state) {
        restore_state(with_tracks);
        auto bus = std::make_shared<EventBus>(100000);
        test::BusTap tap(*bus);
        auto ctx = std::make_unique<AppContext>("qt", bus);
        auto window = std::make_unique<VantoliWindow>(bus, "bench");
        window->show();
        if (!QTest::qWaitForWindowExposed(window.get(), 10000)) return state.SkipWithError("no window");
        if (!test::run_gui_until([&] { return window->_qt_ready_sent; })) return state.SkipWithError("not ready");
        if (with_tracks && !test::run_gui_until([&] { return start_answers_applied(window.get()); }))
            return state.SkipWithError("the stored tracks were not listed");
        const std::size_t listed_before = with_tracks ? TRACKS : 0;
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS,
                             QVariantList{QVariant(qint64(0)), QVariant(QVariantList{chapter})}, 0, 0, T_UI));
        const auto playing = [&] {
            const auto seen = tap.with_opcode(TRE_PLAYBACK_STATE_CHANGED);
            return !seen.empty() && seen.back()->payload.toList().value(3).toLongLong() == TR_STATE_PLAYING;
        };
        if (!test::run_gui_until([&] {
                MultiPlaylistsWidget* tabs = window->playlist_tabs();
                PlaylistWidget* list = tabs ? tabs->_get_widget_by_pid(tabs->get_active_playlist_id().toLongLong()) : nullptr;
                return list && list->_model->rows().size() > listed_before;
            }))
            return state.SkipWithError("the chapter was not listed");
        // The chapter is the last row: a double click plays it, as the listener would start it.
        {
            MultiPlaylistsWidget* tabs = window->playlist_tabs();
            PlaylistWidget* list = tabs->_get_widget_by_pid(tabs->get_active_playlist_id().toLongLong());
            const std::int64_t id = list->_model->rows().back().track_id;
            Q_EMIT list->play_requested_signal(id);
        }
        if (!test::run_gui_until(playing)) return state.SkipWithError("the chapter did not play");
        // A second in, so the waveform has come and the meter runs.
        QEventLoop settle;
        QTimer::singleShot(1000, &settle, &QEventLoop::quit);
        settle.exec();

        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        QElapsedTimer wall;
        const double gui0 = bench::thread_cpu_seconds();
        std::clock_t proc0 = std::clock();
        wall.start();
        loop.exec();
        const double seconds = static_cast<double>(wall.nsecsElapsed()) * 1e-9;
        gui_pct.push_back((bench::thread_cpu_seconds() - gui0) / seconds * 100.0);
        process_pct.push_back(static_cast<double>(std::clock() - proc0) / CLOCKS_PER_SEC / seconds * 100.0);
        if (!playing()) state.SkipWithError("playback stopped during the measurement");

        window->prepare_for_quit();
        ctx->shutdown_gracefully(30.0);
        window.reset();
        ctx.reset();
        bus->shutdown(2.0);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["gui_thread_pct_median"] = bench::median_of(gui_pct);
    state.counters["process_pct_median"] = bench::median_of(process_pct);
}
BENCHMARK(BM_GuiThreadWhilePlaying)->Arg(0)->Arg(TRACKS)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantoli
