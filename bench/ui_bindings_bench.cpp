// The user interface's bus side. The bus thread's processor time for handing a message to the
// GUI thread through the gateway, set against a bare queued invokeMethod of an empty lambda
// (on this thread, and from a plain bus handler, which adds the bus's own delivery); a playlists snapshot of 1,000 and 100,000 tracks reaching the view;
// and the placeholder rows of a 512-track add.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <memory>

#include "bench_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {
namespace {

constexpr int MESSAGES = 10000;
constexpr std::int64_t START_MARKER = 987653;
constexpr std::int64_t END_MARKER = 987654;

QObject& gui_context() {
    bench::ensure_core_app("ui_bindings_bench");
    static QObject* context = new QObject();
    return *context;
}

void drain_gui_events() {
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents();
}

// The reference: what the bench thread pays for one queued call of an empty lambda.
void BM_BareInvokeMethod(benchmark::State& state) {
    QObject& ctx = gui_context();
    for (auto _ : state) {
        for (int i = 0; i < MESSAGES; ++i) QMetaObject::invokeMethod(&ctx, [] {}, Qt::QueuedConnection);
        state.PauseTiming();
        drain_gui_events();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * MESSAGES);
}
BENCHMARK(BM_BareInvokeMethod)->Unit(benchmark::kMillisecond);

// Measures the bus thread's own processor time between two markers around the messages.
struct BusClock {
    std::mutex m;
    std::condition_variable cv;
    double start = 0.0, end = 0.0;
    bool done = false;

    void watch(EventBus& bus) {
        bus.subscribe(T_ALL, [this](const BusMessagePtr& msg) {
            if (msg->opcode == START_MARKER) {
                start = bench::thread_cpu_seconds();
            } else if (msg->opcode == END_MARKER) {
                const double now = bench::thread_cpu_seconds();
                std::lock_guard g(m);
                end = now;
                done = true;
                cv.notify_all();
            }
        });
    }
};

// Posts MESSAGES to the UI target between two markers and takes the bus thread's processor time
// for them; the GUI thread (this one) runs none of the queued calls meanwhile.
void run_through_bus(benchmark::State& state, EventBus& bus, BusClock& clock) {
    for (auto _ : state) {
        {
            std::lock_guard g(clock.m);
            clock.done = false;
        }
        bus.post(BusMessage(T_ALL, START_MARKER));
        for (int i = 0; i < MESSAGES; ++i) bus.post(BusMessage(T_UI, PBE_ERROR, QVariantList{}));
        bus.post(BusMessage(T_ALL, END_MARKER));
        {
            std::unique_lock g(clock.m);
            clock.cv.wait(g, [&] { return clock.done; });
        }
        state.SetIterationTime(clock.end - clock.start);
        drain_gui_events();
    }
    state.SetItemsProcessed(state.iterations() * MESSAGES);
}

// A bus handler that does nothing but the bare queued call: the bus's own share of the cost.
void BM_BusThreadBareInvokeMethod(benchmark::State& state) {
    QObject& ctx = gui_context();
    auto bus = std::make_shared<EventBus>(MESSAGES * 2);
    BusClock clock;
    bus->subscribe(T_UI, [&ctx](const BusMessagePtr&) { QMetaObject::invokeMethod(&ctx, [] {}, Qt::QueuedConnection); });
    clock.watch(*bus);
    run_through_bus(state, *bus, clock);
    bus->shutdown(2.0);
}
BENCHMARK(BM_BusThreadBareInvokeMethod)->Unit(benchmark::kMillisecond)->UseManualTime();

// The gateway with the Qt dispatcher, its callback set as the main router sets it.
void BM_BusThreadGatewayQtDispatcher(benchmark::State& state) {
    QObject& ctx = gui_context();
    auto bus = std::make_shared<EventBus>(MESSAGES * 2);
    BusClock clock;
    UiBusHandler gw(bus, T_UI, nullptr, qt_gui_dispatcher(&ctx));
    std::int64_t delivered = 0;
    gw.set_callback([&delivered](const BusMessage&) { ++delivered; });
    clock.watch(*bus);
    run_through_bus(state, *bus, clock);
    benchmark::DoNotOptimize(delivered);
    bus->shutdown(2.0);
}
BENCHMARK(BM_BusThreadGatewayQtDispatcher)->Unit(benchmark::kMillisecond)->UseManualTime();

class NullPlaylistsView : public PlaylistsView {
public:
    bool offers(Op) const override { return true; }
    void apply_snapshot(const QVariant& playlists, std::int64_t, std::int64_t, std::int64_t) override {
        benchmark::DoNotOptimize(playlists.constData());
    }
    void append_tracks(std::int64_t, const QList<TrackListItem>& items) override {
        benchmark::DoNotOptimize(items.constData());
    }
};

QVariant rows_of(int n) {
    QList<TrackListItem> rows;
    rows.reserve(n);
    for (int i = 1; i <= n; ++i) {
        TrackListItem r;
        r.track_id = i;
        r.path = QString("/books/book-%1/chapter-%2.mp3").arg(i / 50).arg(i % 50);
        r.title = QString("Chapter %1").arg(i);
        r.dur_ms = 600000;
        rows.append(r);
    }
    return QVariant::fromValue(rows);
}

// A snapshot's rows pass to the view as they came: the size of the playlist must not matter.
void BM_SnapshotToView(benchmark::State& state) {
    const int tracks = static_cast<int>(state.range(0));
    const QVariantList playlists{QVariantList{0, "Default", rows_of(tracks)}};
    const BusMessage msg(T_UI, PLE_SNAPSHOT, QVariantList{0, 0, 0, playlists});
    PlaylistsUIRouter router(std::make_shared<NullPlaylistsView>());
    for (auto _ : state) router.on_bus_msg(msg);
}
BENCHMARK(BM_SnapshotToView)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TracksAddedPlaceholders(benchmark::State& state) {
    QVariantList pairs;
    for (int i = 1; i <= 512; ++i) pairs.append(QVariant(QVariantList{payload::qint(i), QString("/books/a/ch-%1.mp3").arg(i)}));
    const BusMessage msg(T_UI, PLE_TRACKS_ADDED, QVariantList{3, pairs});
    PlaylistsUIRouter router(std::make_shared<NullPlaylistsView>());
    for (auto _ : state) router.on_bus_msg(msg);
}
BENCHMARK(BM_TracksAddedPlaceholders)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantoli
