// The desktop window's view side, offscreen, in GUI-thread processor time:
// - one TRE_PROGRESS through the transport router and facade into both waveform views and the
//   level meter, the call alone and with the repaints it causes (window shown);
// - sync_audio_menu_state with 64 output devices and 3 back ends, once the menu holds them (the
//   rebuild every transport state event causes); it must create no action after the first call.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMenu>
#include <cmath>

#include "bench_support.h"
#include "ui_bindings/qt/desktop_window_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"
#include "vantoli/ui_bindings/core/transport_router.h"

namespace vantoli {
namespace {

void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "desktop_views_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

struct TransportSide {
    test::TestWindow win;
    std::shared_ptr<TransportAbstractView> view = std::make_shared<TransportAbstractView>(win);
    TransportUIRouter router{view};
};

BusMessage progress_event(int i) {
    const double rms = -20.0 - (i % 10);
    return BusMessage(T_UI, TRE_PROGRESS,
                      QVariantList{0.001 * (i % 1000), qlonglong(3600000), 2, QVariantList{rms, rms - 1.0},
                                   QVariantList{rms + 12.0, rms + 11.0}, QVariantList{rms + 2.0, rms + 1.0},
                                   QVariantList{rms + 14.0, rms + 13.0}, qlonglong(i)});
}

void run_progress(benchmark::State& state, bool paint) {
    ensure_gui_app();
    TransportSide side;
    side.win.window.resize(900, 300);
    side.win.window.show();
    side.win.mini->show();
    side.win.wave->prepare_media(QStringLiteral("/books/chapter.mp3"));
    side.win.mini->wave_widget->prepare_media(QStringLiteral("/books/chapter.mp3"));
    std::vector<BusMessage> events;
    for (int i = 0; i < 1000; ++i) events.push_back(progress_event(i));
    QApplication::processEvents();
    std::size_t n = 0;
    for (auto _ : state) {
        const BusMessage& msg = events[n++ % events.size()];
        const double t0 = bench::thread_cpu_seconds();
        side.router.on_bus_msg(msg);
        if (paint) QApplication::processEvents();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["frames"] = static_cast<double>(side.win.meter->frames_seen());
}

void BM_ProgressIntoWaveViewsAndMeter(benchmark::State& state) { run_progress(state, false); }
void BM_ProgressIntoWaveViewsAndMeterWithRepaint(benchmark::State& state) { run_progress(state, true); }
BENCHMARK(BM_ProgressIntoWaveViewsAndMeter)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressIntoWaveViewsAndMeterWithRepaint)->UseManualTime()->Unit(benchmark::kMicrosecond);

int count_actions(const QObject& root) { return static_cast<int>(root.findChildren<QAction*>().size()); }

void BM_SyncAudioMenuState64Devices3Backends(benchmark::State& state) {
    ensure_gui_app();
    TransportSide side;
    AudioMenuState full;
    QVariantList devices;
    for (int i = 0; i < 64; ++i)
        devices << QVariant(QVariantList{QStringLiteral("Output device %1").arg(i), QStringLiteral("ALSA"), 2, i});
    full.devices = QVariant(devices);
    full.device_index = 5;
    full.samplerate = 48000;
    full.resample_enabled = 1;
    QVariantList backends;
    for (const char* id : {"ffav", "bass", "null"})
        backends << QVariantMap{{"backend_id", id}, {"display_name", QString::fromLatin1(id).toUpper()},
                                {"available", std::string(id) != "bass"}, {"unavailable_reason", "not installed"}};
    full.backends = backends;
    full.selected_backend_id = QStringLiteral("ffav");
    full.backend_switching = false;
    side.view->sync_audio_menu_state(full);
    const int actions = count_actions(side.win.window);
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        side.view->sync_audio_menu_state(full);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    const int created = count_actions(side.win.window) - actions;
    state.counters["actions_created_after_first"] = created;
    if (created != 0) state.SkipWithError("the rebuild created actions");
}
BENCHMARK(BM_SyncAudioMenuState64Devices3Backends)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantoli
