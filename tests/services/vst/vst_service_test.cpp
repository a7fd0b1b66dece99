// The effects service's frame and chain over real test plug-ins: the control thread, adding,
// removing, moving and clearing, the swap under a back end, the release of replaced chains and the
// deferred closing of removed plug-ins, the processing format.
#include <QRegularExpression>
#include <deque>

#include "support/wait.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vst_service_support.h"

namespace vantoli {
namespace {

using test::VstServiceTest;


// Accepts lowercase version 4 UUIDs: the third group has to start with 4 and the fourth with 8, 9,
// a or b. An id in capitals fails. The expression is static, so it is compiled on the first call
// and reused.
bool is_uuid(const std::string& s) {
    static const QRegularExpression re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return re.match(QString::fromStdString(s)).hasMatch();
}

TEST_F(VstServiceTest, AddPluginRefusesWhatIsNoPluginFile) {
    const std::string folder = dir.path().toStdString();
    const std::string no_entry = test::copy_vst_fixture("vst_no_entry", dir.path());
    // Each case pairs a path with the exact message it must raise. A blank path counts as empty
    // and the padded one is reported without its spaces, so trimming comes before both checks. A
    // folder exists but is no file, and gets the same answer as a missing path.
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "dll_path is empty"},
        {"  \t ", "dll_path is empty"},
        {folder, "VST plugin file not found: " + folder},
        {"  " + folder + "/missing.so ", "VST plugin file not found: " + folder + "/missing.so"},
        {no_entry, "Failed to create AEffect (VSTPluginMain/main not found or returned NULL)"},
    };
    for (const Case& c : cases) {
        try {
            svc.add_plugin(c.path);
            ADD_FAILURE() << c.path;
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // None of the refused adds may leave a slot behind or install a chain, not even the one whose
    // file exists but has no entry point.
    EXPECT_TRUE(svc.list_views().isEmpty());
    EXPECT_EQ(svc.chain_ptr(), 0u);
}

TEST_F(VstServiceTest, PluginIdsAreTheGivenOnesTrimmedOrNewUuids) {
    EXPECT_EQ(svc.add_plugin(gain, std::nullopt, "  eq-1 "), "eq-1");
    // The id is already held by the first plug-in, so the request is not refused but answered with
    // a new UUID. Ids therefore stay unique within the chain.
    const std::string taken = svc.add_plugin(gain, std::nullopt, "eq-1");
    const std::string none = svc.add_plugin(gain);
    const std::string blank = svc.add_plugin(gain, std::nullopt, "   ");
    for (const std::string& id : {taken, none, blank}) EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_NE(none, blank);
    EXPECT_EQ(svc.index_by_id(std::string(" eq-1\n")), 0);
    EXPECT_EQ(svc._index_by_id(" eq-1"), -1) << "the inner look-up takes the id as it is";
    EXPECT_EQ(svc.index_by_id(std::nullopt), -1);
    EXPECT_EQ(svc.index_by_id(std::string("")), -1);
    // Four plug-ins were added, so 3 is the last position. 4 and -1 lie just outside and give an
    // empty id instead of throwing.
    EXPECT_EQ(svc.get_plugin_id_at(3), blank);
    EXPECT_EQ(svc.get_plugin_id_at(4), "");
    EXPECT_EQ(svc.get_plugin_id_at(-1), "");
}

// Traced: a, then -1 and 7 append b and c; 0 gives d a b c; 4 equals the current size, so e is
// appended; 2 puts f before b, giving d a f b c e.
TEST_F(VstServiceTest, APositionInsideTheChainInsertsAndAnyOtherAppends) {
    svc.add_plugin(gain, std::nullopt, "a");
    svc.add_plugin(gain, -1, "b");
    svc.add_plugin(gain, 7, "c");
    svc.add_plugin(gain, 0, "d");
    svc.add_plugin(gain, 4, "e");
    svc.add_plugin(gain, 2, "f");
    EXPECT_EQ(ids(), (std::vector<std::string>{"d", "a", "f", "b", "c", "e"}));
    const QVariantMap view = svc.list_views().front().toMap();
    // QVariantMap sorts its keys, so this list does not depend on the order of insertion.
    // Comparing the whole list also fails when a view gains a field.
    EXPECT_EQ(view.keys(), (QStringList{"id", "name", "path"}));
    EXPECT_EQ(view.value("name").toString().toStdString(), "vst_gain.so");
    EXPECT_EQ(view.value("path").toString().toStdString(), gain);
}

TEST_F(VstServiceTest, ASlotKnowsItsTypeAndItsLoadTimeValues) {
    svc.set_processing_format(44100, 256);  // no plug-ins yet: only recorded, no submitter needed
    svc.add_plugin(gain);
    const auto s = svc.slot_state(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type_key, "vst2:56674E31");
    EXPECT_EQ(s->default_params, (std::vector<double>{1.0, 0.25, 0.5}));
    EXPECT_FALSE(s->selected_preset);
    // rt_ptr() hands out the runtime block's address as an integer. Reading the host record
    // through it shows that the format recorded before the add was the one used for loading.
    auto* rt = reinterpret_cast<PluginRT*>(s->plugin->rt_ptr());
    EXPECT_EQ(rt->host->sample_rate, 44100.0);
    EXPECT_EQ(rt->host->block_size, 256);
}

// The last path part is trimmed, and when nothing is left of it, as after a trailing slash, the
// name falls back to VST.
TEST(VstServiceNames, DisplayNamesComeFromThePathsLastPart) {
    EXPECT_EQ(VstService::_name_for_path("/usr/lib/vst/Eq.so"), "Eq.so");
    EXPECT_EQ(VstService::_name_for_path("/usr/lib/vst/ Eq Two.so "), "Eq Two.so");
    EXPECT_EQ(VstService::_name_for_path(""), "VST");
    EXPECT_EQ(VstService::_name_for_path("/usr/lib/vst/"), "VST");
    EXPECT_EQ(VstService::_name_for_path("plain.so"), "plain.so");
}

// The cases run on one chain, so each starts from the order the previous one left: a b c becomes b
// c a when 0 goes past the end, and a b c again when 2 goes below the start.
TEST_F(VstServiceTest, MovingClampsTheTargetAndAlwaysInstallsANewChain) {
    for (const char* id : {"a", "b", "c"}) svc.add_plugin(gain, std::nullopt, id);
    bridge.connect(svc);
    const struct {
        int from, to;
        std::vector<std::string> order;
    } cases[] = {
        {0, 99, {"b", "c", "a"}},
        {2, -5, {"a", "b", "c"}},
        {1, 1, {"a", "b", "c"}},
    };
    for (const auto& c : cases) {
        const std::uintptr_t before = svc.chain_ptr();
        const std::size_t sets = bridge.sets().size();
        svc.move_plugin(c.from, c.to);
        EXPECT_EQ(ids(), c.order);
        // Exactly one more address is pushed per move. This includes the move from 1 to 1, which
        // leaves the order alone but still builds and installs a chain.
        EXPECT_EQ(bridge.sets().size(), sets + 1);
        EXPECT_EQ(bridge.last(), svc.chain_ptr());
        EXPECT_NE(svc.chain_ptr(), before);
    }
    // Unlike the target, the source position is not clamped: 3 and -1 are outside a chain of
    // three, so these calls return without building or pushing anything.
    const std::size_t sets = bridge.sets().size();
    svc.move_plugin(3, 0);
    svc.move_plugin(-1, 0);
    svc.remove_plugin(3);
    svc.remove_plugin(-1);
    EXPECT_EQ(bridge.sets().size(), sets) << "positions outside the chain change nothing";
    EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(VstServiceTest, ConnectingPushesTheCurrentChainAndClearingAnEmptyOneInstallsNothing) {
    bridge.connect(svc);
    svc.clear_chain();
    // One 0 comes from connecting while there is no chain, the other from the clear. Clearing an
    // empty chain still tells the back end, with address 0.
    EXPECT_EQ(bridge.sets(), (std::vector<std::uintptr_t>{0, 0}));
    svc.add_plugin(gain);
    test::FakeBridge other;
    other.connect(svc);
    EXPECT_EQ(other.sets(), std::vector<std::uintptr_t>{svc.chain_ptr()});
    // The second back end is a local that is destroyed before the fixture's service, so it is
    // disconnected while it still exists.
    svc.disconnect_effects_bridge();
    svc.add_plugin(gain);
    EXPECT_EQ(other.sets().size(), 1u) << "a disconnected back end hears nothing more";
    // Both back ends report 0 as the address in use, so the chain replaced by the last add needs
    // no waiting and is gone when the call returns.
    EXPECT_EQ(svc.retired_chain_count(), 0u);
}

TEST_F(VstServiceTest, WithoutABackEndARemovedPluginIsClosedBeforeRemoveReturns) {
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    // The shared pointer keeps the instance object alive after its slot is gone, so the test can
    // still ask whether it was closed.
    const auto removed = svc.slot_state(0)->plugin;
    svc.remove_plugin(0);
    EXPECT_FALSE(removed->is_loaded());
    EXPECT_EQ(lib.open_instances(), 1);
    EXPECT_EQ(svc.cleanup_queue_size(), 0u);
    svc.clear_chain();
    EXPECT_EQ(lib.open_instances(), 0);
    EXPECT_EQ(svc.chain_ptr(), 0u);
}

TEST_F(VstServiceTest, AReplacedChainIsReleasedOnceTheBackEndMovesOffIt) {
    svc.add_plugin(gain, std::nullopt, "a");
    svc.add_plugin(gain, std::nullopt, "b");
    bridge.connect(svc);
    const std::uintptr_t old = svc.chain_ptr();
    // Set before the removal: with 0 here the release would find the old chain free at its first
    // poll, and the waiting below would not be tested.
    bridge.in_use = old;
    const auto removed = svc.slot_state(0)->plugin;
    svc.remove_plugin(0);
    EXPECT_EQ(bridge.last(), svc.chain_ptr());
    EXPECT_EQ(svc.retired_chain_count(), 1u);

    // Past the 400 quick polls the back end still plays the old chain: it stays.
    ASSERT_TRUE(wait_until([&] { return bridge.polls.load() >= 410; }));
    EXPECT_EQ(svc.retired_chain_count(), 1u);
    EXPECT_EQ(svc.cleanup_queue_size(), 0u);
    EXPECT_TRUE(removed->is_loaded());

    bridge.in_use = svc.chain_ptr();
    ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));
    // Read without waiting, so the service has to queue the closing before it lets the retired
    // count fall to 0. The release thread only queues; the plug-in is still loaded at this point.
    EXPECT_EQ(svc.cleanup_queue_size(), 1u);
    EXPECT_TRUE(removed->is_loaded()) << "closed only on the control thread";
    svc.run_deferred_cleanup();
    EXPECT_FALSE(removed->is_loaded());
    EXPECT_EQ(lib.open_instances(), 1);
}

// A back end that cannot tell, or fails to answer, may still run the old chain: it stays. So it does
// after the back end was disconnected or another connected, until the one that was given it lets go.
TEST_F(VstServiceTest, AReleaseWaitsWhileTheBackEndThatHadTheChainMayStillRunIt) {
    // What happens to the back end after the removal, while the release is already waiting. The
    // first two cases also set the address to 0, so a release that trusted the address and ignored
    // the doubt would free the chain too early.
    const struct {
        const char* what;
        std::function<void(test::FakeBridge& other)> meanwhile;
    } cases[] = {
        {"it cannot tell",
         [&](test::FakeBridge&) {
             bridge.unknown = true;
             bridge.in_use = 0;
         }},
        {"it fails to answer",
         [&](test::FakeBridge&) {
             bridge.fail_polls = true;
             bridge.in_use = 0;
         }},
        {"it was disconnected", [&](test::FakeBridge&) { svc.disconnect_effects_bridge(); }},
        {"another back end was connected", [&](test::FakeBridge& other) { other.connect(svc); }},
    };
    // This plug-in stays through all rounds. Each round adds one more at the end and removes it
    // again, so the removal replaces one real chain with another and does not empty it.
    svc.add_plugin(gain);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        svc.add_plugin(gain);
        bridge.connect(svc);
        bridge.in_use = svc.chain_ptr();
        const int last = static_cast<int>(svc.list_views().size()) - 1;
        const auto removed = svc.slot_state(last)->plugin;
        svc.remove_plugin(last);
        ASSERT_EQ(svc.retired_chain_count(), 1u);
        test::FakeBridge other;
        c.meanwhile(other);
        // Counted from after the change, so the six further polls were made under the new
        // condition. The fake counts a poll before it throws or answers, so failing polls count as
        // well.
        const int polls = bridge.polls.load();
        ASSERT_TRUE(wait_until([&] { return bridge.polls.load() >= polls + 6; }));
        EXPECT_EQ(svc.retired_chain_count(), 1u);
        EXPECT_EQ(svc.cleanup_queue_size(), 0u);
        EXPECT_TRUE(removed->is_loaded());

        // Clears whatever the case set, so the back end now plainly reports that it runs nothing.
        // In the last two cases it is no longer connected, yet its answer is still what ends the
        // wait.
        bridge.unknown = false;
        bridge.fail_polls = false;
        bridge.in_use = 0;
        ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));
        ASSERT_EQ(svc.cleanup_queue_size(), 1u);
        svc.run_deferred_cleanup();
        EXPECT_FALSE(removed->is_loaded());
        // The other back end lives inside the loop body and may be connected at this point, so it
        // is detached before it is destroyed.
        svc.disconnect_effects_bridge();
    }
}

// A back end prepared while another plays is attached besides it: both hear of every new chain,
// and a replaced chain stays until neither may run it. Connecting one again hands later chains to
// it alone, and the other is still asked about the chain it had.
TEST_F(VstServiceTest, AnAttachedBackEndHearsOfEveryChainAndIsAskedToo) {
    for (int i = 0; i < 3; ++i) svc.add_plugin(gain);
    bridge.connect(svc);
    test::FakeBridge prepared;
    prepared.attach(svc);
    const std::uintptr_t first = svc.chain_ptr();
    // Attaching pushes the current chain at once, as connecting does, so a back end prepared late
    // starts with the chain the first one plays.
    EXPECT_EQ(prepared.sets(), std::vector<std::uintptr_t>{first});
    bridge.in_use = first;
    prepared.in_use = first;
    const auto removed_first = svc.slot_state(0)->plugin;
    svc.remove_plugin(0);
    const std::uintptr_t second = svc.chain_ptr();
    EXPECT_EQ(bridge.last(), second);
    EXPECT_EQ(prepared.last(), second);
    // The two back ends now differ: the connected one has moved on while the attached one still
    // reports the first chain. One of them letting go must not be enough.
    bridge.in_use = second;
    int polls = prepared.polls.load();
    ASSERT_TRUE(wait_until([&] { return prepared.polls.load() >= polls + 6; }));
    EXPECT_EQ(svc.retired_chain_count(), 1u) << "the attached back end may still run it";
    EXPECT_TRUE(removed_first->is_loaded());
    prepared.in_use = second;
    ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));

    // Connecting replaces the whole set of back ends, which drops the attached one from later
    // pushes. It still has the second chain in use, so the release below has to go on asking it.
    bridge.connect(svc);
    const auto removed_second = svc.slot_state(0)->plugin;
    svc.remove_plugin(0);
    EXPECT_EQ(bridge.last(), svc.chain_ptr());
    EXPECT_EQ(prepared.last(), second) << "no longer attached";
    bridge.in_use = svc.chain_ptr();
    polls = prepared.polls.load();
    ASSERT_TRUE(wait_until([&] { return prepared.polls.load() >= polls + 6; }));
    EXPECT_EQ(svc.retired_chain_count(), 1u) << "still asked about the chain it had";
    prepared.in_use = 0;
    ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));
    svc.run_deferred_cleanup();
    EXPECT_FALSE(removed_first->is_loaded());
    EXPECT_FALSE(removed_second->is_loaded());
    // Three plug-ins were added and two removed and closed, so one instance is left.
    EXPECT_EQ(lib.open_instances(), 1);
    svc.disconnect_effects_bridge();
}

// With no back end connected (the quit's final clear), a replaced chain is freed at once only when
// no back end that had it may still run it: an output whose close hung still may.
TEST_F(VstServiceTest, WithNoBackEndConnectedAChainIsFreedAtOnceOnlyWhenNoneThatHadItMayRunIt) {
    const struct {
        const char* back_end;
        std::function<void()> reports;
        // Runs before the disconnect and the clear, so the chain address it reads is the one about
        // to be dropped.
        bool freed_at_once;
    } cases[] = {
        {"let go of it", [&] { bridge.in_use = 0; }, true},
        {"still runs it", [&] { bridge.in_use = svc.chain_ptr(); }, false},
        {"cannot tell", [&] { bridge.unknown = true; }, false},
        {"fails to answer", [&] { bridge.fail_polls = true; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.back_end);
        svc.add_plugin(gain);
        svc.add_plugin(gain);
        bridge.connect(svc);
        c.reports();
        svc.disconnect_effects_bridge();
        svc.clear_chain();
        EXPECT_EQ(svc.chain_ptr(), 0u);
        if (c.freed_at_once) {
            EXPECT_EQ(svc.retired_chain_count(), 0u);
            EXPECT_EQ(lib.open_instances(), 0) << "closed before the clear returns";
            continue;
        }
        EXPECT_EQ(svc.retired_chain_count(), 1u);
        // Both plug-ins belong to the retired chain, so neither may be closed while that chain
        // might still be running.
        EXPECT_EQ(lib.open_instances(), 2);
        const int polls = bridge.polls.load();
        ASSERT_TRUE(wait_until([&] { return bridge.polls.load() >= polls + 6; }));
        EXPECT_EQ(svc.retired_chain_count(), 1u);
        // Ends the wait and drains the clean-up queue, so the next round starts with no open
        // instance and a back end that reports 0.
        bridge.unknown = false;
        bridge.fail_polls = false;
        bridge.in_use = 0;
        ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));
        svc.run_deferred_cleanup();
        EXPECT_EQ(lib.open_instances(), 0);
    }
}

// Uses no fixture because the service has to be destroyed inside the body. It is declared after
// the back end and the library, so both still exist while its release threads finish.
TEST(VstServiceEnd, AReleaseUnderWayEndsBeforeTheServiceIsGone) {
    const struct {
        const char* back_end;
        bool lets_go;
        // Instances left open once the service is gone. Two were loaded and both were in the old
        // chain: when the back end lets go both are closed, and when it does not, both stay loaded
        // so that nothing is closed under a running chain.
        int open_after;
    } cases[] = {{"lets go of the old chain", true, 0}, {"still runs the old chain", false, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.back_end);
        QTemporaryDir dir;
        const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
        test::FixtureLib lib(gain);
        test::FakeBridge bridge;
        auto svc = std::make_unique<VstService>();
        svc->add_plugin(gain);
        svc->add_plugin(gain);
        bridge.connect(*svc);
        bridge.in_use = svc->chain_ptr();
        svc->remove_plugin(0);
        ASSERT_EQ(svc->retired_chain_count(), 1u);
        // Three polls prove that the release thread is already in its wait, so the reset below has
        // to end a release under way and not one that has yet to start.
        ASSERT_TRUE(wait_until([&] { return bridge.polls.load() >= 3; })) << "the release waits";
        if (c.lets_go) bridge.in_use = 0;
        svc.reset();
        EXPECT_EQ(lib.open_instances(), c.open_after);
    }
}

// With 70 closings queued, limits of 0 and -3 do nothing, the default limit takes 64 and leaves 6,
// and a limit above what is left empties the queue.
TEST_F(VstServiceTest, DeferredCleanupRunsTheOldestUpToItsLimit) {
    for (int i = 0; i < 70; ++i) svc.add_plugin(gain);
    std::vector<std::shared_ptr<Hostling>> plugins;
    for (int i = 0; i < 70; ++i) plugins.push_back(svc.slot_state(i)->plugin);
    bridge.connect(svc);
    bridge.in_use = 1;  // some other chain: the release does not wait
    svc.clear_chain();
    ASSERT_TRUE(wait_until([&] { return svc.cleanup_queue_size() == 70; }));
    svc.run_deferred_cleanup(0);
    svc.run_deferred_cleanup(-3);
    EXPECT_EQ(svc.cleanup_queue_size(), 70u);
    svc.run_deferred_cleanup();
    EXPECT_EQ(svc.cleanup_queue_size(), 6u);
    // The first 64 in chain order are closed and the last six are still loaded, so the queue is
    // worked from its oldest entry.
    for (int i = 0; i < 70; ++i) EXPECT_EQ(plugins[i]->is_loaded(), i >= 64) << i;
    svc.run_deferred_cleanup(2048);
    EXPECT_EQ(lib.open_instances(), 0);
}

// A plug-in instance whose calls fail as the test says.
struct FailingHostling : Hostling {
    // With all flags off the instance behaves like the real one. A set flag throws before the base
    // call, so a failing close leaves the plug-in loaded.
    bool fail_close = false, fail_type_key = false, fail_params = false, fail_close_editor = false,
         fail_open_editor = false, fail_rect = false, fail_poll = false;
    void close() override {
        if (fail_close) throw std::runtime_error("close failed");
        Hostling::close();
    }
    std::string type_key() override {
        if (fail_type_key) throw std::runtime_error("no type");
        return Hostling::type_key();
    }
    std::vector<double> get_params_bulk() override {
        if (fail_params) throw std::runtime_error("no params");
        return Hostling::get_params_bulk();
    }
    void close_editor() override {
        if (fail_close_editor) throw std::runtime_error("editor close failed");
        Hostling::close_editor();
    }
    void open_editor(std::uintptr_t parent) override {
        if (fail_open_editor) throw std::runtime_error("editor open failed");
        Hostling::open_editor(parent);
    }
    std::pair<int, int> get_editor_rect() override {
        if (fail_rect) throw std::runtime_error("no rect");
        return Hostling::get_editor_rect();
    }
    std::vector<HostlingUiEvent> poll_ui_events() override {
        if (fail_poll) throw std::runtime_error("no events");
        return Hostling::poll_ui_events();
    }
};

TEST_F(VstServiceTest, FailingPluginCallsCostOnlyWhatTheyTouch) {
    std::deque<std::shared_ptr<FailingHostling>> made;
    svc.set_plugin_factory([&] {
        made.push_back(std::make_shared<FailingHostling>());
        return made.back();
    });
    svc.add_plugin(gain);  // made[0]
    // Set after the add, as the factory makes the instance inside add_plugin. The second factory
    // sets its flags before returning, because type and default values are read during the add.
    made[0]->fail_close = true;
    svc.set_plugin_factory([&] {
        auto p = std::make_shared<FailingHostling>();
        p->fail_type_key = p->fail_params = true;
        made.push_back(p);
        return p;
    });
    svc.add_plugin(gain);
    const auto s = svc.slot_state(1);
    EXPECT_EQ(s->type_key, "") << "a type that cannot be read is the empty one";
    EXPECT_FALSE(s->default_params);
    svc.clear_chain();  // no back end: both clean-ups run now; the first one's failure stops nothing
    EXPECT_FALSE(made[1]->is_loaded());
}

TEST_F(VstServiceTest, ACloseTheAudioThreadHoldsOffIsTriedAgainLater) {
    svc.add_plugin(gain);
    const auto p = svc.slot_state(0)->plugin;
    auto* rt = reinterpret_cast<PluginRT*>(p->rt_ptr());
    // Stands in for the audio thread in the middle of processing. The clean-up must try the lock
    // and not wait for it: this same thread holds it, so a blocking close would hang the test.
    ASSERT_TRUE(hostling_try_lock(rt));
    svc.remove_plugin(0);  // no back end: the clean-up runs now and finds the plug-in busy
    EXPECT_TRUE(p->is_loaded());
    // The closing went back into the queue, to be done by the next clean-up after the unlock.
    EXPECT_EQ(svc.cleanup_queue_size(), 1u);
    hostling_unlock(rt);
    svc.run_deferred_cleanup();
    EXPECT_FALSE(p->is_loaded());
    EXPECT_EQ(svc.cleanup_queue_size(), 0u);
}

TEST_F(VstServiceTest, AChainThatCannotBeBuiltKeepsThePreviousOneInstalled) {
    svc.add_plugin(gain);
    bridge.connect(svc);
    const std::uintptr_t before = svc.chain_ptr();
    // Set after the first plug-in is in, so the first chain is built normally and it is the next
    // rebuild that throws.
    lib.config().num_outputs = 100000;
    EXPECT_THROW(svc.add_plugin(gain), Error);
    EXPECT_EQ(svc.list_views().size(), 2) << "the slot list keeps the change";
    EXPECT_EQ(svc.chain_ptr(), before);
    EXPECT_EQ(bridge.last(), before);
}

TEST_F(VstServiceTest, ABackEndThatFailsToTakeANewChainStillHoldsTheOldOneSafe) {
    svc.add_plugin(gain);
    // Atomic because the release thread reads the address while the test changes it. The back
    // end's functions capture these locals by reference, hence the disconnect at the end.
    std::atomic<std::uintptr_t> in_use{0};
    std::atomic<bool> fail{false};
    svc.connect_effects_bridge(
        [&](std::uintptr_t) {
            if (fail) throw std::runtime_error("device gone");
        },
        [&] { return ChainInUse::of(in_use.load()); });
    const std::uintptr_t old = svc.chain_ptr();
    in_use = old;
    // The first push, made on connecting, has to succeed so that the back end holds a chain. The
    // failure concerns the next push only.
    fail = true;
    EXPECT_THROW(svc.add_plugin(gain), std::runtime_error);
    EXPECT_EQ(svc.retired_chain_count(), 1u) << "maybe still in use: kept until the back end moves off it";
    in_use = 0;
    ASSERT_TRUE(wait_until([&] { return svc.retired_chain_count() == 0; }));
    svc.disconnect_effects_bridge();
}

// A load that takes its time: it waits in the plug-in's load until the test lets it go.
struct SlowLoadHostling : Hostling {
    // The load sets the first event to show that it has begun, then blocks on the second. It has
    // to announce itself before it waits, as the reader opens the second only after seeing the
    // first.
    Event entered, go;
    void load(const std::string& path, double sample_rate, std::int32_t block_size) override {
        entered.set();
        go.wait();
        Hostling::load(path, sample_rate, block_size);
    }
};

TEST_F(VstServiceTest, TheChainAddressIsReadWhileAPluginLoads) {
    // The transport asks for the address under its own lock: it must not wait for a plug-in
    // that takes long to load on the control thread.
    svc.add_plugin(gain);
    const std::uintptr_t before = svc.chain_ptr();
    auto slow = std::make_shared<SlowLoadHostling>();
    svc.set_plugin_factory([slow] { return slow; });
    // This thread is the control thread: the slow load runs here, the reader on another thread.
    std::uintptr_t read = 0;
    // If reading the address needed a lock held during the load, this thread would block, the load
    // would not be let go and the test would hang instead of failing.
    std::thread reader([&] {
        slow->entered.wait();
        read = svc.chain_ptr();
        slow->go.set();
    });
    svc.add_plugin(gain);
    // Joined before the result is compared, as it is a plain integer written by the reader.
    reader.join();
    EXPECT_EQ(read, before) << "the old chain until the new one is in";
    EXPECT_NE(svc.chain_ptr(), before);
}

TEST_F(VstServiceTest, OnlyTheFirstThreadMayTouchPlugins) {
    svc.add_plugin(gain);  // this thread becomes the control thread
    // Position 0 exists, so the remove, move and editor calls have a valid slot and the thread is
    // what gets them refused. The message must be the same for each.
    const std::vector<std::function<void()>> calls = {
        [&] { svc.add_plugin(gain); },
        [&] { svc.remove_plugin(0); },
        [&] { svc.move_plugin(0, 0); },
        [&] { svc.clear_chain(); },
        [&] { svc.run_deferred_cleanup(); },
        [&] { svc.save_preset(0, "x"); },
        [&] { svc.delete_preset(0, "x"); },
        [&] { svc.apply_preset(0, "x"); },
        [&] { svc.open_editor(0, 5); },
        [&] { svc.close_editor(0); },
        [&] { svc.get_editor_rect(0); },
        [&] { svc.poll_ui_events(); },
    };
    for (const auto& call : calls) EXPECT_EQ(error_on_other_thread(call), test::OFF_THREAD);
    svc.set_control_submit([](ControlTask) {});
    EXPECT_EQ(error_on_other_thread([&] { svc.clear_chain(); }), test::OFF_THREAD) << "a new submitter frees nothing";
    // Checks that a refused call had no effect before it threw: the removes and clears above left
    // the plug-in in place.
    EXPECT_EQ(svc.list_views().size(), 1);
    std::uintptr_t seen = 0;
    // The reading calls are open to other threads: address, preset list, selected preset, id and
    // exported state must all come back without an error.
    std::string presets_error = error_on_other_thread([&] {
        seen = svc.chain_ptr();
        svc.list_presets(0);
        svc.get_selected_preset(0);
        svc.get_plugin_id_at(0);
        svc.export_state_bytes();
    });
    EXPECT_EQ(presets_error, "");
    EXPECT_EQ(seen, svc.chain_ptr());
}

// The control thread as the desktop gives it: tasks run one by one when the test says.
struct ManualControlThread {
    std::vector<ControlTask> tasks;
    VstService::ControlSubmit submit() {
        return [this](ControlTask t) { tasks.push_back(std::move(t)); };
    }
    void run_all() {
        // The list is moved out before it runs, so a task that submits another does not change the
        // vector being walked. The new one waits for the next run.
        auto t = std::move(tasks);
        tasks.clear();
        for (auto& task : t) task();
    }
};

TEST_F(VstServiceTest, AFormatChangeReachesThePluginsThroughOneTaskEach) {
    ManualControlThread control;
    svc.add_plugin(gain, std::nullopt, "a");
    svc.add_plugin(gain, std::nullopt, "b");
    bridge.connect(svc);
    const std::uintptr_t handle = svc.chain_ptr();

    svc.set_processing_format(48000, 512, 2);  // as recorded: nothing to do, no submitter needed
    try {
        svc.set_processing_format(44100, 512, 2);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "VST control executor is not configured");
    }
    // The failed call had already stored 44100, so this one compares equal and returns before it
    // would need a submitter.
    svc.set_processing_format(44100, 512, 2);  // recorded by the failed call: no change now

    EXPECT_THROW(svc.set_control_submit(nullptr), TypeError);
    svc.set_control_submit(control.submit());
    svc.set_processing_format(32000, 512, 2);
    svc.set_processing_format(32000, 256, 2);
    ASSERT_EQ(control.tasks.size(), 2u);
    // Marks where the calls made while loading end, so the comparison below sees just what the two
    // tasks sent.
    const std::size_t calls_before = lib.calls().size();
    control.run_all();
    const auto calls = lib.calls();
    std::vector<std::pair<std::int32_t, double>> seen;
    // The sample rate travels in the call's float argument and the block size in its integer one,
    // so the field to compare depends on the opcode.
    for (std::size_t i = calls_before; i < calls.size(); ++i)
        seen.emplace_back(calls[i].opcode, calls[i].opcode == vst2::effSetSampleRate ? calls[i].opt : calls[i].value);
    // Two plug-ins, two tasks: the first changed the rate from 44100 to 32000, the second the
    // block size from 512 to 256. Each task sends both plug-ins just the value that changed.
    EXPECT_EQ(seen, (std::vector<std::pair<std::int32_t, double>>{{vst2::effSetSampleRate, 32000},
                                                                    {vst2::effSetSampleRate, 32000},
                                                                    {vst2::effSetBlockSize, 256},
                                                                    {vst2::effSetBlockSize, 256}}));
    EXPECT_EQ(svc.chain_ptr(), handle) << "rate and block size keep the chain";

    svc.set_processing_format(32000, 256, 1);
    const std::size_t before = lib.calls().size();
    control.run_all();
    EXPECT_EQ(lib.calls().size(), before) << "a channel change only rebuilds";
    EXPECT_NE(svc.chain_ptr(), handle);
    EXPECT_EQ(bridge.last(), svc.chain_ptr());
}

TEST_F(VstServiceTest, AChannelChangeOfAnEmptyChainPushesNoChainAgain) {
    bridge.connect(svc);
    svc.set_processing_format(44100, 256, 2);
    svc.set_processing_format(44100, 256, 1);
    // One 0 is from connecting and one from the change to a single channel. The rate and block
    // size change before it pushes nothing, and with no plug-ins no submitter is needed.
    EXPECT_EQ(bridge.sets(), (std::vector<std::uintptr_t>{0, 0}));
}

TEST_F(VstServiceTest, TheFormatTaskRefusesAnotherThread) {
    ManualControlThread control;
    svc.set_control_submit(control.submit());
    svc.add_plugin(gain);
    svc.set_processing_format(22050, 512, 2);
    EXPECT_EQ(error_on_other_thread([&] { control.run_all(); }), test::OFF_THREAD);
    // The task checks its thread before it touches a plug-in, so the instance keeps the 48000 it
    // was loaded with although 22050 is already recorded.
    EXPECT_EQ(reinterpret_cast<PluginRT*>(plugin_at(0).rt_ptr())->host->sample_rate, 48000.0);
}

}  // namespace
}  // namespace vantoli
