// The main window's construction under a private X server (xcb), as the program builds it: the
// form, the run-time widgets, behaviours, menus and sub-windows (target under 150 ms), then the
// same with the first show until the window is exposed. Wall time and GUI-thread CPU time of
// each construction are reported as medians.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "support/xvfb.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/now_playing_cover.h"

// The resource tree lives in a static library: registered by hand, outside any namespace.
static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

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
        const QPixmap cover = compose_track_cover(load_cover_image(path, area), area);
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

}  // namespace
}  // namespace vantoli
