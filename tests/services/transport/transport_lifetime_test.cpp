// The transport's threads against a back end that hangs, and what is left running around close:
// a hung back-end call holds up only the thread that made it, a thread that outlives its join
// keeps the service alive until it lets go, and nothing starts once the transport is closed.

#include <gtest/gtest.h>

#include <future>

#include "services/transport/transport_fakes.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;

class TransportLifetimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TransportService::Options o;
        o.progress_period_ms = 20;
        o.media_cache = std::make_shared<MediaCacheService>();
        o.media_cache_view = cache;
        o.backend_manager = manager;
        o.media_source_tools = tools;
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        if (svc) release(svc);
        bus.shutdown(2.0);
    }
    bool wait_playing() {
        return rec.wait_for([](const std::vector<BusRecorder::Rec>& rs) {
            for (const auto& r : rs)
                if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                    r.list().at(3).toInt() == TR_STATE_PLAYING)
                    return true;
            return false;
        });
    }
    // Runs `f` on a thread of its own and tells whether it returned while the back end hangs.
    template <class F>
    static bool returns(F f, std::future<void>& done) {
        done = std::async(std::launch::async, std::move(f));
        return done.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)) == std::future_status::ready;
    }

    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<PlaybackBackendManager> manager = make_fake_manager(script);
    std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
    std::shared_ptr<FakeSourceTools> tools = std::make_shared<FakeSourceTools>();
    std::shared_ptr<TransportService> svc;
};

TEST_F(TransportLifetimeTest, AHungBackEndHoldsUpOnlyTheProgressThread) {
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_playing());
    std::future<void> reader, stop, close;
    OpenOnExit hang;  // opened before the futures wait for their threads
    script->with([&](auto& s) { s.snapshot_gate = hang.gate; return 0; });
    ASSERT_TRUE(script->snapshot_entered.wait_for(HANG_GUARD_SEC)) << "the progress tick never asked the back end";
    // The tick now waits in the back end. State readers, commands and close go on.
    ASSERT_TRUE(returns([&] { EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING); }, reader))
        << "reading the state waited for the back end";
    ASSERT_TRUE(returns([&] { svc->cmd_stop(); }, stop)) << "a command waited for the back end";
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    ASSERT_TRUE(returns([&] { svc->close(); }, close)) << "close waited for the back end";
    EXPECT_EQ(manager->active_backend(), nullptr);
}

TEST_F(TransportLifetimeTest, ASlowProbeHoldsUpOnlyTheCommandThatAsked) {
    // Each command probes a local file: a play learns its format, and a new output rate without
    // resampling needs the rate of a file whose rate is still unknown.
    struct Case {
        const char* name;
        std::function<void()> before;
        std::function<void()> command;
    };
    const std::vector<Case> cases = {
        {"play", [] {}, [&] { svc->cmd_play(1, 2, LOCAL); }},
        {"output rate without resampling",
         [&] {
             tools->default_facts = {2, 100.0, 0};
             manager->update_settings({}, [](auto& s) { s.resample_enabled = false; });
             svc->cmd_play(1, 3, LOCAL);
         },
         [&] { svc->cmd_set_output_sample_rate(44100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        std::future<void> command, reader;
        OpenOnExit slow;  // opened before the futures wait for their threads
        tools->probe_entered.clear();
        {
            std::lock_guard g(tools->m);
            tools->probe_gate = slow.gate;
        }
        command = std::async(std::launch::async, c.command);
        ASSERT_TRUE(tools->probe_entered.wait_for(HANG_GUARD_SEC)) << "the command never probed the file";
        ASSERT_TRUE(returns([&] { svc->playback(); }, reader)) << "reading the state waited for the probe";
        slow.gate->set();
        command.get();
        std::lock_guard g(tools->m);
        tools->probe_gate.reset();
    }
}

TEST_F(TransportLifetimeTest, ATickThatOutlivesCloseKeepsTheServiceAliveUntilItEnds) {
    svc->cmd_play(1, 2, LOCAL);
    ASSERT_TRUE(wait_playing());
    std::future<void> close;
    OpenOnExit hang;
    script->with([&](auto& s) { s.snapshot_gate = hang.gate; return 0; });
    ASSERT_TRUE(script->snapshot_entered.wait_for(HANG_GUARD_SEC));
    ASSERT_TRUE(returns([&] { svc->close(); }, close)) << "close waited for the back end";
    svc->bus_handler().shutdown();
    std::weak_ptr<TransportService> alive = svc;
    svc.reset();
    EXPECT_FALSE(alive.expired()) << "the tick still in the back end lost the service it works on";
    hang.gate->set();
    EXPECT_TRUE(wait_until([&] { return alive.expired(); })) << "the tick never let the service go";
}

TEST_F(TransportLifetimeTest, ACommandThatOutlivesTheGatewayKeepsTheServiceAliveUntilItEnds) {
    OpenOnExit hang;
    script->with([&](auto& s) { s.start_gate = hang.gate; return 0; });
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{1, 2, LOCAL}, 0, 0, T_PLAYBACK));
    ASSERT_TRUE(script->start_entered.wait_for(HANG_GUARD_SEC)) << "the command never reached the back end";
    // The gateway gives up waiting for its command thread, which still waits in the back end.
    svc->bus_handler().shutdown();
    std::weak_ptr<TransportService> alive = svc;
    std::future<void> dropped;
    const bool returned = returns([&] { svc.reset(); }, dropped);
    if (!returned) hang.gate->set();
    ASSERT_TRUE(returned) << "letting go of the service waited for the command";
    EXPECT_FALSE(alive.expired()) << "the running command lost the service it works on";
    hang.gate->set();
    EXPECT_TRUE(wait_until([&] { return alive.expired(); })) << "the command never let the service go";
}

TEST_F(TransportLifetimeTest, WorkWaitingForTheEffectsControlThreadIsLetGoWithTheService) {
    // Without a desktop window the effects control thread never runs: the progress tick's
    // clean-up and anything else handed to it waits. A closed service that is let go must take
    // that work with it, not keep it, and through it the service's memory, for good.
    ASSERT_TRUE(wait_until([&] { return svc->vst_control().pending_count() >= 1; }))
        << "the progress tick never handed over its clean-up";
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> kept = token;
    svc->vst_control().submit([token = std::move(token)] {});
    std::weak_ptr<TransportService> gone = svc;
    release(svc);
    ASSERT_TRUE(gone.expired());
    EXPECT_TRUE(kept.expired()) << "work handed to the control thread outlived the service";
}

TEST_F(TransportLifetimeTest, NothingStartsOnceClosed) {
    svc->close();
    EXPECT_TRUE(svc->closed());
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{1, 2, LOCAL}, 0, 0, T_PLAYBACK));
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PAUSE, QVariant(), 0, 0, T_PLAYBACK));
    rec.sync();
    Event drained;
    ASSERT_TRUE(svc->bus_handler().enqueue([&] { drained.set(); }));
    ASSERT_TRUE(drained.wait_for(HANG_GUARD_SEC));
    svc->cmd_play(1, 3, NET);
    svc->cmd_seek(0.5);
    svc->handle_next_prefetch_candidate(1, 3, 1, 4, "http://127.0.0.1:9/book/ch02.mp3");
    EXPECT_TRUE(svc->wait_workers(HANG_GUARD_SEC));
    EXPECT_EQ(script->start_count(), 0);
    EXPECT_EQ(manager->active_backend(), nullptr) << "a command after close made a back end";
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    EXPECT_TRUE(cache->buffers.empty());
    rec.sync();
    EXPECT_TRUE(rec.records().empty()) << "a closed transport posts nothing";
}

TEST_F(TransportLifetimeTest, AStopOrAPlayCutsShortANetworkStartThatWaitsInTheBackEnd) {
    const auto errors = [&] {
        rec.sync();
        int n = 0;
        for (const auto& r : rec.records()) n += r.opcode == TRE_ERROR;
        return n;
    };
    // The command that comes while the start waits, and what plays afterwards.
    struct Case {
        const char* name;
        std::function<void()> command;
        int state_after;
    };
    const std::vector<Case> cases = {
        {"stop", [&] { svc->cmd_stop(); }, TR_STATE_STOPPED},
        {"play", [&] { svc->cmd_play(1, 3, LOCAL); }, TR_STATE_PLAYING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::future<void> done;
        OpenOnExit hang;  // only an interruption opens it; on a failure, before `done` waits
        script->start_entered.clear();
        script->with([&](auto& s) { s.start_gate = hang.gate; s.interrupts = 0; return 0; });
        svc->cmd_play(1, 2, NET);
        ASSERT_TRUE(script->start_entered.wait_for(HANG_GUARD_SEC)) << "the network start never reached the back end";
        ASSERT_TRUE(returns(c.command, done)) << "the command waited for the start";
        EXPECT_EQ(script->with([](auto& s) { return s.interrupts; }), 1);
        EXPECT_EQ(svc->playback().state, c.state_after);
        EXPECT_TRUE(svc->wait_workers(HANG_GUARD_SEC));
        EXPECT_EQ(errors(), 0) << "the start given up for a newer command was reported as failed";
        svc->cmd_stop();
        script->with([&](auto& s) { s.start_gate.reset(); return 0; });
    }
}

TEST_F(TransportLifetimeTest, CloseCancelsTheWorkInFlight) {
    svc->cmd_play(1, 2, NET, 0.0, QVariantMap{{"dur_ms", 100000}});
    ASSERT_TRUE(wait_playing());
    // Paused, so the seek buffers its window (playing, the back end starts at the target).
    svc->cmd_pause();
    OpenOnExit never;  // the cache never delivers the seek target
    cache->buffer_gate = never.gate;
    svc->cmd_seek(0.5);
    ASSERT_TRUE(cache->buffer_entered.wait_for(HANG_GUARD_SEC));
    svc->close();
    EXPECT_TRUE(cache->buffer_cancelled.is_set()) << "close left the seek buffer waiting for the cache";
    EXPECT_TRUE(svc->wait_workers(0));
    EXPECT_EQ(script->start_count(), 1);
}

}  // namespace
}  // namespace vantoli
