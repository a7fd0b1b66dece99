// Plug-in editors through the service: the editor plug-in opening inside windows of a private X
// server, the editor fields across open, re-open and close, failures of the plug-in's calls, and
// the plug-ins' UI events.
#include <algorithm>

#include "support/wait.h"
#include "support/xvfb.h"
#include "vantoli/core/errors.h"
#include "vst_service_support.h"

namespace vantoli {
namespace {

using test::VstServiceTest;

// Checks the service's editor bookkeeping against what the plug-in was really asked to do. The
// first group of tests loads an editor plug-in and compares the slot's state with the opcodes that
// plug-in recorded and with the window tree of an X server. The second group replaces the plug-in
// factory, so the same service calls meet an object that throws or calls back when a test tells it
// to. Both address plug-ins by their place in the chain and read the outcome through slot_state().
class VstEditorsTest : public VstServiceTest {
protected:
    // Member order matters: the copy goes into the base fixture's directory, and elib is then
    // built from this path.
    std::string editor = test::copy_vst_fixture("vst_editor", dir.path());
    test::FixtureLib elib{editor};

    // Counts calls that reached the plug-in, not what the service believes it sent. The index must
    // name a loaded plug-in, because its rt_ptr() is read as a PluginRT.
    long count(int index, std::int32_t opcode) {
        const auto ops = elib.opcodes(reinterpret_cast<PluginRT*>(plugin_at(index).rt_ptr())->effect);
        return std::count(ops.begin(), ops.end(), opcode);
    }
};

TEST_F(VstEditorsTest, AParentWindowIsRequiredBeforeAnythingElse) {
    for (std::int64_t parent : {0LL, -5LL}) {
        try {
            svc.open_editor(3, parent);
            ADD_FAILURE();
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "VST editor requires a valid parent window handle");
        }
    }
    // The parent is acceptable now, but the chain is empty, so a missing slot gives false or a
    // zero size where a bad parent threw.
    EXPECT_FALSE(svc.open_editor(3, 77));
    EXPECT_FALSE(svc.close_editor(3));
    EXPECT_EQ(svc.get_editor_rect(3), (std::pair<int, int>{0, 0}));
    EXPECT_EQ(svc.get_editor_rect(-1), (std::pair<int, int>{0, 0}));
}

TEST_F(VstEditorsTest, APluginWithoutAnEditorStaysClosed) {
    svc.add_plugin(gain);
    EXPECT_FALSE(svc.open_editor(0, 77));
    const auto s = svc.slot_state(0);
    EXPECT_FALSE(s->editor_open);
    // An opening flag left set here would look like an open still under way.
    EXPECT_FALSE(s->editor_opening);
    EXPECT_EQ(s->editor_parent_hwnd, 0u);
    EXPECT_EQ(svc.get_editor_rect(0), (std::pair<int, int>{0, 0}));
}

TEST_F(VstEditorsTest, TheEditorOpensOnceMovesToAnotherWindowAndCloses) {
    test::XTestWindow p(300, 200), q(300, 200);
    svc.add_plugin(editor);
    // The size can be read before the editor was ever opened.
    EXPECT_EQ(svc.get_editor_rect(0), (std::pair<int, int>{200, 100}));
    EXPECT_FALSE(svc.close_editor(0));
    EXPECT_EQ(count(0, vst2::effEditClose), 0) << "a closed editor is not closed again";

    EXPECT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(p.id())));
    // Asking again for the window it is already in succeeds without reaching the plug-in, so the
    // open count stays at 1.
    EXPECT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(p.id())));
    EXPECT_EQ(count(0, vst2::effEditOpen), 1);
    auto* inst = test::fixture_instance(plugin_at(0).rt_ptr());
    EXPECT_EQ(p.parent_of(inst->editor_window), p.id());
    // The editor asks, from a thread of its own, to be resized.
    std::vector<HostlingUiEvent> events;
    // The resize comes from another thread and may arrive after the open has returned. Each poll
    // empties the queue, so the events are gathered over several polls.
    ASSERT_TRUE(wait_until([&] {
        for (auto& e : svc.poll_ui_events()) events.push_back(e);
        return !events.empty();
    }));
    EXPECT_EQ(events, (std::vector<HostlingUiEvent>{{"size_window", 320, 240}}));

    // A move to another window is a close followed by an open: one close so far, and two opens,
    // one in p and one in q.
    EXPECT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(q.id())));
    EXPECT_EQ(count(0, vst2::effEditClose), 1);
    EXPECT_EQ(count(0, vst2::effEditOpen), 2);
    EXPECT_EQ(q.parent_of(inst->editor_window), q.id());
    EXPECT_EQ(svc.slot_state(0)->editor_parent_hwnd, q.id());

    EXPECT_TRUE(svc.close_editor(0));
    // The instance pointer taken earlier still holds, since closing the editor does not unload the
    // plug-in.
    EXPECT_EQ(inst->editor_window, 0u);
    EXPECT_EQ(svc.slot_state(0)->editor_parent_hwnd, 0u);
    EXPECT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(q.id())));
    EXPECT_EQ(count(0, vst2::effEditOpen), 3);
}

TEST_F(VstEditorsTest, APresetChangeRedrawsAnOpenEditorInItsWindow) {
    test::XTestWindow p(300, 200);
    svc.add_plugin(editor);
    svc.save_preset(0, "Look");
    svc.apply_preset(0, "Look");
    EXPECT_EQ(count(0, vst2::effEditOpen), 0) << "no editor open, nothing to redraw";
    ASSERT_TRUE(svc.open_editor(0, static_cast<std::int64_t>(p.id())));
    // Each change to an open editor costs one close and one open. The first open makes 1, the
    // apply brings that to 2 opens and 1 close, and deleting the selected preset to 3 opens and 2
    // closes.
    svc.apply_preset(0, "Look");
    svc.delete_preset(0, "Look");
    EXPECT_EQ(count(0, vst2::effEditClose), 2);
    EXPECT_EQ(count(0, vst2::effEditOpen), 3);
    const auto s = svc.slot_state(0);
    EXPECT_TRUE(s->editor_open);
    EXPECT_EQ(s->editor_parent_hwnd, p.id());
}

TEST_F(VstEditorsTest, UiEventsOfEveryPluginComeInChainOrder) {
    svc.add_plugin(gain);
    svc.add_plugin(gain);
    auto* a = reinterpret_cast<PluginRT*>(plugin_at(0).rt_ptr());
    auto* b = reinterpret_cast<PluginRT*>(plugin_at(1).rt_ptr());
    // Pushed in the reverse of the chain order, so a result sorted by time of arrival would fail.
    uiq_push(b->ui_queue, UiEvent{1, 30, 40, {}});
    uiq_push(a->ui_queue, UiEvent{1, 10, 20, {}});
    EXPECT_EQ(svc.poll_ui_events(), (std::vector<HostlingUiEvent>{{"size_window", 10, 20}, {"size_window", 30, 40}}));
    EXPECT_TRUE(svc.poll_ui_events().empty());
}

// A plug-in with an editor whose calls fail as the test says; its open can also call back into
// the service, as a request arriving while the open is under way would.
struct EditorHostling : Hostling {
    // The flags are read at each call, so a test can let one open succeed and make the next one
    // fail.
    bool fail_open = false, fail_close = false, fail_rect = false, fail_poll = false;
    std::function<void()> during_open;
    // The library loaded underneath is the gain plug-in, which has no editor, so without this
    // override the service would refuse before calling open_editor().
    bool has_editor() override { return true; }
    // The handle is ignored, which lets the tests use plain numbers such as 11 as parents. The
    // callback runs before the failure check.
    void open_editor(std::uintptr_t) override {
        if (during_open) during_open();
        if (fail_open) throw std::runtime_error("editor open failed");
    }
    void close_editor() override {
        if (fail_close) throw std::runtime_error("editor close failed");
    }
    std::pair<int, int> get_editor_rect() override {
        if (fail_rect) throw std::runtime_error("no rect");
        return {640, 480};
    }
    std::vector<HostlingUiEvent> poll_ui_events() override {
        if (fail_poll) throw std::runtime_error("no events");
        return {{"size_window", 1, 2}};
    }
};

class VstEditorFailuresTest : public VstServiceTest {
protected:
    // Shared with the service, so a test can still change the flags after the plug-ins are in the
    // chain. made[0] is the plug-in in slot 0.
    std::vector<std::shared_ptr<EditorHostling>> made;
    void SetUp() override {
        svc.set_plugin_factory([this] {
            made.push_back(std::make_shared<EditorHostling>());
            return made.back();
        });
        svc.add_plugin(gain);
        svc.add_plugin(gain);
    }
};

TEST_F(VstEditorFailuresTest, AFailedOpenLeavesTheEditorClosedAndReportsTheError) {
    // The failing open is a move from window 11 to 12. The old window's editor is closed by then,
    // so the parent has to end as 0, neither 11 nor 12.
    ASSERT_TRUE(svc.open_editor(0, 11));
    made[0]->fail_open = true;
    try {
        svc.open_editor(0, 12);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "editor open failed");
    }
    const auto s = svc.slot_state(0);
    EXPECT_FALSE(s->editor_open);
    EXPECT_FALSE(s->editor_opening);
    EXPECT_EQ(s->editor_parent_hwnd, 0u);
}

TEST_F(VstEditorFailuresTest, AFailedCloseKeepsTheEditorCountedAsOpen) {
    ASSERT_TRUE(svc.open_editor(0, 11));
    made[0]->fail_close = true;
    EXPECT_THROW(svc.close_editor(0), std::runtime_error);
    const auto s = svc.slot_state(0);
    EXPECT_TRUE(s->editor_open);
    EXPECT_EQ(s->editor_parent_hwnd, 11u);
    // Because the slot still counted as open, the close can be tried again and now goes through.
    made[0]->fail_close = false;
    EXPECT_TRUE(svc.close_editor(0));
}

TEST_F(VstEditorFailuresTest, AnOpenArrivingDuringAnotherOpenIsTurnedAway) {
    std::optional<bool> inner;
    VstService::SlotState during;
    // This runs inside the outer open, so the service must not hold a plain lock that slot_state()
    // or open_editor() needs while it calls the plug-in, or the test would deadlock.
    made[0]->during_open = [&] {
        during = *svc.slot_state(0);
        inner = svc.open_editor(0, 99);
    };
    EXPECT_TRUE(svc.open_editor(0, 11));
    // An empty optional does not equal false, so this also fails if the callback never ran.
    EXPECT_EQ(inner, false);
    EXPECT_TRUE(during.editor_opening);
    EXPECT_EQ(svc.slot_state(0)->editor_parent_hwnd, 11u);
}

TEST_F(VstEditorFailuresTest, SizeAndEventFailuresCostOnlyTheFailingPlugin) {
    EXPECT_EQ(svc.get_editor_rect(0), (std::pair<int, int>{640, 480}));
    made[0]->fail_rect = true;
    EXPECT_EQ(svc.get_editor_rect(0), (std::pair<int, int>{0, 0}));
    made[0]->fail_poll = true;
    // Two plug-ins are loaded but one event is expected: slot 0 throws, and slot 1 still delivers
    // its own.
    EXPECT_EQ(svc.poll_ui_events(), (std::vector<HostlingUiEvent>{{"size_window", 1, 2}}));
}

}  // namespace
}  // namespace vantoli
