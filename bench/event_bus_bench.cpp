// Throughput of the bus: posting and delivering to one handler, and a post to a full queue.
#include <benchmark/benchmark.h>

#include <atomic>

#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"

namespace vantoli {

static void BM_PostAndDeliver(benchmark::State& state) {
    EventBus bus(0);
    std::atomic<long long> delivered{0};
    bus.subscribe(20, [&](const BusMessagePtr&) { delivered.fetch_add(1, std::memory_order_relaxed); });
    long long posted = 0;
    for (auto _ : state) {
        bus.post(BusMessage(20, 1));
        ++posted;
    }
    // Ends only when the handler has counted each post, so it relies on the bus dropping none.
    while (delivered.load() < posted) {
    }
    state.SetItemsProcessed(posted);
    bus.shutdown(1.0);
}
BENCHMARK(BM_PostAndDeliver)->UseRealTime();

static void BM_PostToFullQueue(benchmark::State& state) {
    EventBus bus(100);
    Event release;
    Event entered;
    bus.subscribe(20, [&](const BusMessagePtr&) {
        entered.set();
        release.wait_for(60.0);
    });
    // This first message parks the handler in its wait. Waiting for entered shows it has left the
    // queue, so the next 100 posts take all 100 places and the timed posts meet a full queue.
    bus.post(BusMessage(20, 1));
    entered.wait_for(5.0);
    for (int i = 0; i < 100; ++i) bus.post(BusMessage(20, 2));
    auto msg = make_message(20, 3);
    for (auto _ : state) bus.post(msg);
    // Frees the parked handler before shutdown, which otherwise could find it blocked for up to 60
    // s.
    release.set();
    bus.shutdown(1.0);
}
BENCHMARK(BM_PostToFullQueue);

}  // namespace vantoli
