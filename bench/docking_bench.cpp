// Docked plug-in editor windows under a private X server (xcb), the main window built as the
// program builds it:
// - a docked editor following a 100-step drag of the main window (one 1-pixel-per-step move by
//   geometry, as the title drag moves it): for each step the time from the main window's move to
//   the editor standing at its new place, against one fast docking tick (10 ms);
// - the idle main window with four docked editors (one on each side): the process's CPU time as
//   a share of one core over a 10 s window (target under 0.2 %), beside the main window alone.
// Nothing here fails on a figure: the counters report.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "support/xvfb.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/base_window.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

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
        QTest::qWait(700);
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

// Argument: the number of docked editors; 0 gives the main window's own idle cost beside.
void BM_IdleMainWindowWithDockedEditors(benchmark::State& state) {
    ensure_x11_app();
    std::vector<double> pct;
    for (auto _ : state) {
        DockedScene scene(static_cast<int>(state.range(0)));
        if (!scene.exposed) state.SkipWithError("the window was never exposed");
        QTest::qWait(1000);  // the fast cadence of the start is over
        QElapsedTimer t;
        const double c0 = process_cpu_seconds();
        t.start();
        QTest::qWait(10000);
        const double cpu = process_cpu_seconds() - c0;
        pct.push_back(100.0 * cpu / (static_cast<double>(t.nsecsElapsed()) * 1e-9));
    }
    state.counters["cpu_pct_of_core_median"] = bench::median_of(pct);
    state.counters["cpu_pct_of_core_max"] = bench::quantile_of(pct, 1.0);
}
BENCHMARK(BM_IdleMainWindowWithDockedEditors)->Arg(0)->Arg(4)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace
}  // namespace vantoli
