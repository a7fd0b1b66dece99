// The transport's effects side: the control executor bound to a GUI thread by a bus command, the
// effects chain handed to the back end it starts, the periodic clean-up, and the two-phase end.
// The "GUI thread" is a Qt thread with an event loop whose dispatcher queues tasks to it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QVariantMap>
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <QThread>

#include "support/control_thread.h"
#include "vantoli/core/control_thread.h"
#include "services/transport/transport_fakes.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "vantoli/backend/rt_bridge.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

#include <QTemporaryDir>

namespace vantoli {
namespace {

using namespace transport_test;
using test::ControlThread;


class TransportVstTest : public ::testing::Test {
protected:
    void SetUp() override {
        TransportService::Options o;
        o.progress_period_ms = 20;
        o.media_cache = std::make_shared<MediaCacheService>();
        o.media_cache_view = std::make_shared<FakeMediaCache>();
        manager = make_fake_manager(script);
        o.backend_manager = manager;
        o.media_source_tools = tools;
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        if (svc) release(svc);
        bus.shutdown(2.0);
    }
    std::vector<std::string> chain_calls() {
        std::vector<std::string> out;
        for (const auto& c : script->with([](BackendScript& s) { return s.calls; }))
            if (c.rfind("set_effects_chain", 0) == 0) out.push_back(c);
        return out;
    }

    QTemporaryDir dir;
    std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    ControlThread gui;
    EventBus bus;
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<FakeSourceTools> tools = std::make_shared<FakeSourceTools>();
    std::shared_ptr<PlaybackBackendManager> manager;
    std::shared_ptr<TransportService> svc;
};

TEST_F(TransportVstTest, EffectsWorkWaitsForTheDispatcherAndThenRunsOnTheGuiThread) {
    // The progress loop keeps one clean-up waiting while no dispatcher is bound.
    ASSERT_TRUE(wait_until([&] { return svc->vst_control().pending_count() == 1; }));
    EXPECT_EQ(svc->vst_control().pending_count(), 1u);
    EXPECT_FALSE(svc->vst_control().bound());

    bus.post(BusMessage(T_TRANSPORT, TR_CMD_SET_GUI_DISPATCHER, QVariantList{QVariant::fromValue(gui.dispatcher())}, 0,
                        0, T_UI));
    ASSERT_TRUE(wait_until([&] { return svc->vst_control().bound(); }));
    EXPECT_EQ(svc->vst_control().pending_count(), 0u);
    // The kept clean-up ran first on the GUI thread, which is now the control thread.
    EXPECT_EQ(gui.run([&] { svc->vst().run_deferred_cleanup(0); }), "");
    try {
        svc->vst().run_deferred_cleanup(0);
        ADD_FAILURE() << "the test thread is no control thread";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), test::OFF_THREAD);
    }
    EXPECT_EQ(gui.run([&] { svc->vst().add_plugin(gain); }), "");
}

TEST_F(TransportVstTest, AnEmptyDispatcherIsRefused) {
    EXPECT_THROW(svc->set_gui_dispatcher(nullptr), TypeError);
    bus.post(BusMessage(T_TRANSPORT, TR_CMD_SET_GUI_DISPATCHER, QVariantList{QStringLiteral("not a dispatcher")}, 0, 0,
                        T_UI));
    svc->set_gui_dispatcher(gui.dispatcher());  // a later good one still binds
    EXPECT_TRUE(svc->vst_control().bound());
}

TEST_F(TransportVstTest, TheStartedBackEndRunsTheChainAndHearsOfEveryChange) {
    svc->set_gui_dispatcher(gui.dispatcher());
    ASSERT_EQ(gui.run([&] { svc->vst().add_plugin(gain); }), "");
    const std::uintptr_t first = svc->vst().chain_ptr();
    svc->cmd_play(1, 1, "/music/a.mp3");
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return chain_calls().size() >= 2; }));
    EXPECT_EQ(chain_calls()[0], "set_effects_chain " + std::to_string(first)) << "prepared with the chain";
    EXPECT_EQ(chain_calls()[1], "set_effects_chain " + std::to_string(first)) << "connected after the start";

    ASSERT_EQ(gui.run([&] { svc->vst().add_plugin(gain); }), "");
    EXPECT_EQ(chain_calls().back(), "set_effects_chain " + std::to_string(svc->vst().chain_ptr()));
    EXPECT_NE(svc->vst().chain_ptr(), first);
}

TEST_F(TransportVstTest, ThePlayingFormatReachesThePluginsOnTheGuiThread) {
    svc->set_gui_dispatcher(gui.dispatcher());
    ASSERT_EQ(gui.run([&] { svc->vst().add_plugin(gain); }), "");
    test::FixtureLib lib(gain);
    lib.reset();
    manager->update_settings({}, [](PlaybackBackendSettings& s) {
        s.resample_enabled = true;
        s.output_sample_rate = 44100;
        s.frames_per_buffer = 1024;
    });
    svc->cmd_play(1, 1, "/music/a.mp3");
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 1; }));
    // The format task is queued to the GUI thread; one more task there runs after it.
    ASSERT_EQ(gui.run([] {}), "");
    std::vector<std::pair<std::int32_t, double>> seen;
    for (const auto& c : lib.calls())
        if (c.opcode == vst2::effSetSampleRate || c.opcode == vst2::effSetBlockSize)
            seen.emplace_back(c.opcode, c.opcode == vst2::effSetSampleRate ? c.opt : c.value);
    EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, double>>{{vst2::effSetSampleRate, 44100},
                                                                    {vst2::effSetBlockSize, 1024}}));
}

// Without resampling the effects run at the source's own rate: the track's when it is known, else
// what a probe of a local file finds, else the output rate; a network file is never probed. The
// rate shows in what the plug-ins are told whenever an output setting changes while paused.
TEST_F(TransportVstTest, SampleRateRules) {
    svc->set_gui_dispatcher(gui.dispatcher());
    ASSERT_EQ(gui.run([&] { svc->vst().add_plugin(gain); }), "");
    test::FixtureLib lib(gain);
    const auto told_rate = [&] {
        // Format changes are queued to the GUI thread; one more task there runs after them.
        EXPECT_EQ(gui.run([] {}), "");
        double rate = 0.0;
        for (const auto& c : lib.calls())
            if (c.opcode == vst2::effSetSampleRate) rate = c.opt;
        return rate;
    };
    const auto request = [&] { return script->with([](BackendScript& s) { return s.requests.back(); }); };
    const std::string local = "/music/a.mp3";
    const QString net = QStringLiteral("http://127.0.0.1:9/book/ch01.mp3");

    manager->update_settings({}, [](PlaybackBackendSettings& s) { s.resample_enabled = false; });
    tools->facts[local] = {2, 10.0, 44100};
    svc->cmd_play(1, 1, QString::fromStdString(local));
    svc->cmd_pause();
    EXPECT_EQ(told_rate(), 44100);
    svc->cmd_set_resample_enabled(true);
    EXPECT_EQ(told_rate(), 48000) << "resampled to the output rate";
    svc->cmd_set_resample_enabled(false);
    EXPECT_EQ(told_rate(), 44100) << "the track's own rate";

    // A local file whose rate the play did not learn is probed again.
    tools->facts[local] = {2, 10.0, 0};
    svc->cmd_play(1, 2, QString::fromStdString(local));
    svc->cmd_pause();
    EXPECT_EQ(told_rate(), 48000);
    tools->facts[local] = {2, 10.0, 22050};
    svc->cmd_set_block_size(1024);
    EXPECT_EQ(told_rate(), 22050);
    svc->cmd_pause();
    EXPECT_FALSE(request().resample_enabled);

    int starts = script->start_count();
    svc->cmd_play(1, 3, net);
    ASSERT_TRUE(wait_until([&] { return script->start_count() == starts + 1; }));
    EXPECT_TRUE(request().resample_enabled) << "a network file of unknown rate is always resampled";
    svc->cmd_pause();
    svc->cmd_set_block_size(2048);
    EXPECT_EQ(told_rate(), 48000) << "a network source is never probed";
    {
        std::lock_guard g(tools->m);
        EXPECT_EQ(std::count(tools->probes.begin(), tools->probes.end(), net.toStdString()), 0);
    }
    starts = script->start_count();
    svc->cmd_play(1, 4, net, 0.0, QVariantMap{{"sample_rate", 44100}});
    ASSERT_TRUE(wait_until([&] { return script->start_count() == starts + 1; }));
    EXPECT_FALSE(request().resample_enabled);
}

TEST_F(TransportVstTest, CloseKeepsThePluginsForTheSaveAndTheFinalStepReleasesThem) {
    svc->set_gui_dispatcher(gui.dispatcher());
    std::shared_ptr<Hostling> a, b;
    ASSERT_EQ(gui.run([&] {
                  svc->vst().add_plugin(gain);
                  svc->vst().add_plugin(gain);
                  a = svc->vst().slot_state(0)->plugin;
                  b = svc->vst().slot_state(1)->plugin;
              }),
              "");
    svc->cmd_play(1, 1, "/music/a.mp3");
    ASSERT_TRUE(wait_until([&] { return script->start_count() == 1; }));
    svc->close();
    EXPECT_TRUE(a->is_loaded() && b->is_loaded()) << "the state export still lists them";
    EXPECT_NE(svc->vst().export_state_json().find("vst_gain.so"), std::string::npos);

    // The quit runs on another thread than the control thread: the release goes there, after
    // what was handed to it before, and the quit waits for it.
    svc->finalize_vst_shutdown();
    EXPECT_FALSE(a->is_loaded());
    EXPECT_FALSE(b->is_loaded());
    EXPECT_EQ(svc->vst().chain_ptr(), 0u);
    EXPECT_EQ(svc->vst().retired_chain_count(), 0u) << "no back end to wait for after close";
    ASSERT_EQ(gui.run([&] { svc->finalize_vst_shutdown(); }), "") << "an empty chain: nothing to do";
}

// A control thread that does not get to the release in the quit's time (a plug-in call in hand):
// the quit goes on without it, and the plug-ins stay loaded until that thread comes to it.
TEST_F(TransportVstTest, TheQuitDoesNotWaitLongerThanItsTimeForABusyControlThread) {
    svc->set_gui_dispatcher(gui.dispatcher());
    std::shared_ptr<Hostling> a;
    ASSERT_EQ(gui.run([&] {
                  svc->vst().add_plugin(gain);
                  a = svc->vst().slot_state(0)->plugin;
              }),
              "");
    svc->close();
    Event busy_entered, go_on;
    gui.dispatcher()([&] {
        busy_entered.set();
        go_on.wait();
    });
    ASSERT_TRUE(busy_entered.wait_for(HANG_GUARD_SEC));
    svc->finalize_vst_shutdown(0.05);
    EXPECT_TRUE(a->is_loaded());
    go_on.set();
    ASSERT_EQ(gui.run([] {}), "");
    EXPECT_FALSE(a->is_loaded()) << "released once the control thread got to it";
}

// The desktop window stops its effects control thread before the quit's last step: the release
// handed over then is refused, and the quit goes on at once rather than waiting out its time for a
// thread that will never run it (the wait given here is longer than the test's own time limit).
// What was refused goes with the service, and the plug-ins with it, rather than holding the service
// that holds it.
TEST_F(TransportVstTest, AReleaseRefusedByAStoppedControlThreadGoesWithTheService) {
    auto control = std::make_unique<ControlTaskThread>("VstControl");
    svc->set_gui_dispatcher(control->dispatcher());
    std::weak_ptr<Hostling> plugin;
    std::string failure;
    Event added;
    control->post([&] {
        try {
            svc->vst().add_plugin(gain);
            plugin = svc->vst().slot_state(0)->plugin;
        } catch (const std::exception& e) {
            failure = e.what();
        }
        added.set();
    });
    ASSERT_TRUE(added.wait_for(HANG_GUARD_SEC));
    ASSERT_EQ(failure, "");
    control.reset();
    svc->close();
    svc->finalize_vst_shutdown(3600.0);
    ASSERT_FALSE(plugin.expired()) << "no thread was left to release it on";
    release(svc);
    EXPECT_TRUE(wait_until([&] { return plugin.expired(); })) << "the kept release held the plug-ins for good";
}

// Back ends whose real-time side the test plays: each runs the chain it holds for one block at the
// end of its start, as a callback's first block does, and the test learns which chain that was.
// A hook runs where a chain change can meet the hand-over: in a back end's creation, before its
// preparation, and in its start, after it.
struct ChainWorld {
    std::mutex m;
    std::map<std::string, std::function<void()>> at_create, at_start;  // by back end, run once
    std::string fail_start_of;
    std::vector<std::pair<std::string, std::uintptr_t>> first_blocks;  // back end, chain it ran

    void run_hook(std::map<std::string, std::function<void()>>& hooks, const std::string& id) {
        std::function<void()> hook;
        {
            std::lock_guard g(m);
            auto it = hooks.find(id);
            if (it == hooks.end()) return;
            hook = std::move(it->second);
            hooks.erase(it);
        }
        hook();
    }
    std::vector<std::pair<std::string, std::uintptr_t>> blocks() {
        std::lock_guard g(m);
        return first_blocks;
    }
};

class ChainRunningBackend : public PlaybackBackend, public EffectsBridge {
public:
    ChainRunningBackend(std::string id, std::shared_ptr<ChainWorld> world) : _id(std::move(id)), _w(std::move(world)) {
        _w->run_hook(_w->at_create, _id);
    }
    void start(const PlaybackRequest&) override {
        _w->run_hook(_w->at_start, _id);
        {
            std::lock_guard g(_w->m);
            if (_w->fail_start_of == _id) throw Error("device busy");
        }
        _rt.set_output_attached(true);
        const std::uintptr_t chain = _rt.take_chain();
        {
            std::lock_guard g(_w->m);
            _w->first_blocks.emplace_back(_id, chain);
        }
        std::vector<float> block(2 * 64, 0.25f), left(64), right(64);
        if (chain != 0) RtBridge::run_chain(chain, block.data(), 64, 2, left.data(), right.data());
        _running = true;
    }
    void stop() override {
        _running = false;
        _rt.set_output_attached(false);
    }
    bool seek(double) override { return false; }
    PlaybackSnapshot snapshot() override {
        PlaybackSnapshot s;
        s.running = _running.load();
        s.done = !s.running;
        s.output_started = s.running;
        return s;
    }
    void close() override { stop(); }
    void set_effects_chain(std::uintptr_t handle) override { _rt.set_chain(handle); }
    ChainInUse effects_chain_in_use() override { return _rt.chain_in_use(); }

private:
    std::string _id;
    std::shared_ptr<ChainWorld> _w;
    RtBridge _rt;
    std::atomic<bool> _running{false};
};

// A chain replaced between the transport's preparation of a back end and that back end's first
// block, on the first start and in a switch: the block runs the chain in place by then, never the
// replaced one, which may be freed already.
TEST(TransportVstHandOver, ABackEndRunsTheChainInPlaceWhenItsFirstBlockPlays) {
    const struct {
        const char* what;
        const char* hook_in;  // "create" or "start"
        bool switch_first;    // play on "one", then switch to "two", where the hook runs
        bool switch_fails;    // "two" fails to start: "one" plays again
    } cases[] = {
        {"the chain changes as the first back end is created", "create", false, false},
        {"the chain changes as the first back end starts", "start", false, false},
        {"the chain changes as the switch's back end starts", "start", true, false},
        {"the chain changes in a switch that fails and rolls back", "start", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
        ControlThread gui;
        EventBus bus;
        auto world = std::make_shared<ChainWorld>();
        auto registry = std::make_shared<PlaybackBackendRegistry>();
        for (const char* id : {"one", "two"}) {
            BackendDescriptor d = FAKE_DESCRIPTOR;
            d.backend_id = id;
            registry->register_backend(d, [world, id](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) {
                return std::make_unique<ChainRunningBackend>(id, world);
            });
        }
        TransportService::Options o;
        o.progress_period_ms = 20;
        o.media_cache = std::make_shared<MediaCacheService>();
        o.media_cache_view = std::make_shared<FakeMediaCache>();
        o.backend_manager = std::make_shared<PlaybackBackendManager>(registry, BackendDependencies{}, "one");
        o.media_source_tools = std::make_shared<FakeSourceTools>();
        auto svc = TransportService::create(bus, o);
        svc->set_gui_dispatcher(gui.dispatcher());
        ASSERT_EQ(gui.run([&] {
                      for (int i = 0; i < 3; ++i) svc->vst().add_plugin(gain);
                  }),
                  "");

        // The change: a plug-in removed on the effects control thread, as the listener does.
        std::uintptr_t in_place = 0;
        const auto change = [&] {
            ASSERT_EQ(gui.run([&] {
                          svc->vst().remove_plugin(0);
                          in_place = svc->vst().chain_ptr();
                      }),
                      "");
        };
        const std::string target = c.switch_first ? "two" : "one";
        if (c.switch_first) {
            svc->cmd_play(1, 1, "/music/a.mp3");
            ASSERT_TRUE(wait_until([&] { return world->blocks().size() == 1; }));
        }
        {
            std::lock_guard g(world->m);
            (std::string(c.hook_in) == "create" ? world->at_create : world->at_start)[target] = change;
            if (c.switch_fails) world->fail_start_of = "two";
        }
        const std::size_t before = world->blocks().size();
        if (c.switch_first)
            svc->cmd_set_backend("two");
        else
            svc->cmd_play(1, 1, "/music/a.mp3");
        ASSERT_TRUE(wait_until([&] { return world->blocks().size() == before + 1; }));
        ASSERT_NE(in_place, 0u) << "the change ran";
        const auto [ran_on, chain] = world->blocks().back();
        EXPECT_EQ(ran_on, c.switch_fails ? "one" : target);
        EXPECT_EQ(chain, in_place) << "the first block ran a chain replaced before it";
        ASSERT_TRUE(wait_until([&] { return !o.backend_manager->switching(); }));
        release(svc);
        bus.shutdown(2.0);
    }
}

}  // namespace
}  // namespace vantoli
