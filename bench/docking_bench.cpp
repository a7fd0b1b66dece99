// Docked plug-in editor windows under a private X server (xcb), the main window built as the
// program builds it:
// - a docked editor following a 100-step drag of the main window (one 1-pixel-per-step move by
//   geometry, as the title drag moves it): for each step the time from the main window's move to
//   the editor standing at its new place, against one fast docking tick (10 ms);
// - the idle desktop window, wired to the bus and the real services as the program starts it, with
//   four docked plug-in editor windows (one on each side): the GUI thread's and the process's CPU
//   time as a share of one core over 10 s of the window's own event loop (target for the GUI
//   thread under 0.2 %), beside the same window without editors. The loop sleeps until a timer
//   or an event is due, as the program's does, so what it uses is the window's own wake-ups.
// Nothing here fails on a figure: the counters report (`within_target` 1 when the median meets it).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTest>
#include <QTimer>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "support/private_home.h"
#include "support/xvfb.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/base_window.h"
#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/main_window.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

// The window's settings and the services' state live in a home of the benchmark's own.
test::PrivateHome g_home;

// Runs the GUI thread's event loop for `ms`, sleeping between events.
void run_loop_for(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
}

void ensure_x11_app() {
    static int argc = 1;
    static char name[] = "docking_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        test::private_x_display();
        qputenv("QT_QPA_PLATFORM", "xcb");
        register_resources();
        new QApplication(argc, argv);
    }
}

double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct DockedScene {
    explicit DockedScene(int editors) : main(std::make_unique<Main_Window>("bench")) {
        main->setGeometry(250, 200, 867, 640);
        main->show();
        exposed = QTest::qWaitForWindowExposed(main.get(), 5000);
        const char* sides[] = {"bottom", "right", "left", "top"};
        for (int i = 0; i < editors; ++i) {
            auto* w = new BaseWindow(std::nullopt, QStringLiteral("EDITOR %1").arg(i), main.get());
            w->resize(240, 160);
            w->_is_docked = true;
            w->_dock_side = QString::fromLatin1(sides[i % 4]);
            w->show();
            const QString id = QString::number(i + 1);
            main->hostling_windows.insert(id, w);
            main->start_docking_sync(id);
            windows.push_back(w);
        }
        // Each docked window is at its place once the first ticks have run.
        run_loop_for(700);
    }
    QPoint bottom_place() const { return QPoint(main->geometry().left(), main->geometry().bottom()); }
    std::unique_ptr<Main_Window> main;
    std::vector<BaseWindow*> windows;
    bool exposed = false;
};

void BM_DockedEditorFollowsA100StepDrag(benchmark::State& state) {
    ensure_x11_app();
    std::vector<double> lag;
    int within_one_tick = 0, steps = 0;
    for (auto _ : state) {
        DockedScene scene(1);
        if (!scene.exposed) state.SkipWithError("the window was never exposed");
        BaseWindow* editor = scene.windows.front();
        for (int i = 0; i < 100; ++i) {
            QElapsedTimer t;
            t.start();
            scene.main->move(scene.main->pos() + QPoint(1, 0));
            const QPoint target = scene.bottom_place();
            while (editor->pos() != target && t.elapsed() < 1000)
                QApplication::processEvents(QEventLoop::WaitForMoreEvents, 1);
            const double ms = static_cast<double>(t.nsecsElapsed()) * 1e-6;
            lag.push_back(ms);
            ++steps;
            // One fast tick: 10 ms, with a millisecond for the timer's own slack.
            if (ms <= scene.main->_dock_fast_ms + 1.0) ++within_one_tick;
        }
    }
    state.counters["lag_ms_median"] = bench::median_of(lag);
    state.counters["lag_ms_p90"] = bench::quantile_of(lag, 0.9);
    state.counters["lag_ms_max"] = bench::quantile_of(lag, 1.0);
    state.counters["steps_within_one_tick_pct"] = steps ? 100.0 * within_one_tick / steps : 0.0;
}
BENCHMARK(BM_DockedEditorFollowsA100StepDrag)->Unit(benchmark::kMillisecond)->Iterations(3);

// The desktop window as the program starts it (bus, services, window), shown, with `editors`
// plug-in editor windows docked one to each side.
struct WiredIdleScene {
    explicit WiredIdleScene(int editors) : bus(std::make_shared<EventBus>(100000)) {
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "bench");
        window->setGeometry(250, 200, 867, 640);
        window->show();
        exposed = QTest::qWaitForWindowExposed(window.get(), 10000);
        const char* sides[] = {"bottom", "right", "left", "top"};
        for (int i = 0; i < editors; ++i) {
            const QString id = QString::number(i + 1);
            auto* w = new HostlingWindow(QStringLiteral("EDITOR %1").arg(i), id, window.get());
            w->resize(240, 160);
            w->_is_docked = true;
            w->_dock_side = QString::fromLatin1(sides[i % 4]);
            w->show();
            window->hostling_windows.insert(id, w);
            window->start_docking_sync(id);
        }
    }
    ~WiredIdleScene() {
        window->prepare_for_quit();
        ctx->shutdown_gracefully(30.0);
        window.reset();
        ctx.reset();
        bus->shutdown(2.0);
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
    bool exposed = false;
};

// Argument: the number of docked editors; 0 gives the window's own idle cost beside.
void BM_IdleMainWindowWithDockedEditors(benchmark::State& state) {
    ensure_x11_app();
    std::vector<double> gui_pct, process_pct;
    for (auto _ : state) {
        WiredIdleScene scene(static_cast<int>(state.range(0)));
        if (!scene.exposed) return state.SkipWithError("the window was never exposed");
        // The start's answers, the first docking ticks and their fast cadence are over.
        run_loop_for(3000);
        QElapsedTimer t;
        const double p0 = process_cpu_seconds();
        const double g0 = bench::thread_cpu_seconds();
        t.start();
        run_loop_for(10000);
        const double wall = static_cast<double>(t.nsecsElapsed()) * 1e-9;
        gui_pct.push_back(100.0 * (bench::thread_cpu_seconds() - g0) / wall);
        process_pct.push_back(100.0 * (process_cpu_seconds() - p0) / wall);
    }
    state.counters["gui_cpu_pct_of_core_median"] = bench::median_of(gui_pct);
    state.counters["gui_cpu_pct_of_core_max"] = bench::quantile_of(gui_pct, 1.0);
    state.counters["process_cpu_pct_of_core_median"] = bench::median_of(process_pct);
    state.counters["within_target"] = bench::median_of(gui_pct) < 0.2 ? 1 : 0;
}
BENCHMARK(BM_IdleMainWindowWithDockedEditors)->Arg(0)->Arg(4)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
}  // namespace vantoli
