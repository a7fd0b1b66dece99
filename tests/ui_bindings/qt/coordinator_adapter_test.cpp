// Playback commands of the desktop window reach the coordinator's target over a real bus, and the
// construction wires each facade's sources to its adapter; the coordinator's errors are shown.

#include "vantoli/ui_bindings/qt/coordinator_adapter.h"

#include <gtest/gtest.h>

#include <QTest>

#include "desktop_window_fixture.h"
#include "vantoli/ui/abstract/coordinator_abstract_view.h"

namespace vantoli {
namespace {

using test::DesktopWiring;

// Drives the desktop window's controls and the adapter's command dispatch, then reads what arrived
// on a real bus. The wiring in `w` supplies window, bindings, bus tap and routers. A test acts
// first and calls `sent()` afterwards, which settles the bus and returns the commands addressed to
// the coordinator that earlier calls have not returned. Errors take the opposite path: they are
// delivered as bus events and read back from the wave views. Two tests at the end use no fixture
// and check how the bindings are constructed.
struct CoordinatorAdapterTest : ::testing::Test {
    DesktopWiring<> w;

    CoordinatorViewAdapter& adapter() { return *w.bindings->coordinator_adapter; }
    // Every message sent to the coordinator since the last call.
    std::vector<BusMessagePtr> sent() {
        // Settling comes first, because a command still in transit would be missing here and turn
        // up in the next call's result.
        w.settle();
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_PLAYBACK; });
        // `_seen` is an offset into the filtered list, not into all bus traffic, so it fits only
        // this same T_PLAYBACK filter. With 2 messages already returned and 3 now matching, the
        // result holds just the third.
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    std::size_t _seen = 0;
};

TEST_F(CoordinatorAdapterTest, ButtonsMenusAndWaveViewsOfBothWindowsReachTheCoordinator) {
    QTest::mouseClick(w.win.play, Qt::LeftButton);
    QTest::mouseClick(w.win.mini->btn_next, Qt::LeftButton);
    // The same button yields a different command depending on this state, so it must be set before
    // the click for PAUSE to be expected below.
    w.win.mini->set_playback_state(1);  // the mini play button now pauses
    QTest::mouseClick(w.win.mini->btn_play, Qt::LeftButton);
    // The action is picked by position: the second tray entry has to be the one that sends STOP,
    // so reordering the menu breaks this test.
    w.win.tray_menu->actions().at(1)->trigger();
    // A click on a wave view with media seeks there.
    w.win.wave->prepare_media(QStringLiteral("/music/a.flac"));
    w.win.wave->set_stream_mode(false);
    // The seek fraction depends on the width, so a layout change stops the test here instead of
    // showing up as an unexplained wrong position. With 648, the click at x = 160 gives 162 / 648
    // = 0.25.
    ASSERT_EQ(w.win.wave->width(), 648);
    QTest::mouseClick(w.win.wave->viewport(), Qt::LeftButton, {}, QPoint(160, 30));  // (160 + 2) / 648
    const auto got = sent();
    // Must be fatal, since the lines below index up to `got[4]`.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0]->opcode, PB_CMD_PLAY_CURRENT_OR_FIRST);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{});
    EXPECT_EQ(got[0]->sender, T_UI);
    EXPECT_EQ(got[1]->opcode, PB_CMD_NEXT);
    EXPECT_EQ(got[2]->opcode, PB_CMD_PAUSE);
    EXPECT_EQ(got[3]->opcode, PB_CMD_STOP);
    EXPECT_EQ(got[4]->opcode, PB_CMD_SEEK);
    EXPECT_DOUBLE_EQ(got[4]->payload.toList().at(0).toDouble(), 0.25);
}

TEST_F(CoordinatorAdapterTest, TheTabsPlayATrackFromADoubleClickAndFromTheTrackMenu) {
    const QVariantMap selection{{"PIDS", QVariantList{3}}, {"TIDS", QVariantList{17, 18}}, {"PATHS", QVariantList{}}};
    Q_EMIT w.win.tabs->playlist_context_action_signal(QStringLiteral("CMD_TRACK_PLAY"), selection);
    Q_EMIT w.win.tabs->playlist_tracks_context_action_signal(QStringLiteral("CMD_TRACK_PLAY"), selection);
    // This command goes through the same signal but must not reach the coordinator, which is why
    // three emissions give two messages.
    Q_EMIT w.win.tabs->playlist_context_action_signal(QStringLiteral("CMD_SET_ACTIVE"), {{"PID", 3}});
    const auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    for (const auto& m : got) {
        EXPECT_EQ(m->opcode, PB_CMD_PLAY_SELECTED);
        // The payload is the playlist id followed by the first selected track only: TIDS {17, 18}
        // gives {3, 17}, and 18 is dropped.
        EXPECT_EQ(m->payload.toList(), (QVariantList{3, 17}));
    }
}

TEST_F(CoordinatorAdapterTest, TheCommandTableReadsItsKeysAndAFailingCommandSendsNothing) {
    struct Case {
        const char* cmd;
        QVariantMap args;
        std::int64_t opcode;  // 0: nothing sent
        QVariantList payload;
    };
    // Seek positions are clamped to 0..1, so 1.7 becomes 1.0 and -0.2 becomes 0.0, while text that
    // is no number counts as 0.0. A missing key or an empty track list sends nothing at all;
    // CMD_PREV needs no argument and ignores the one given.
    const std::vector<Case> cases = {
        {"CMD_TRACK_PLAY", {{"PIDS", QVariantList{3}}, {"TIDS", QVariantList{17, 18, 19}}}, PB_CMD_PLAY_SELECTED,
         {3, 17}},
        {"CMD_TRACK_PLAY", {{"PIDS", QVariantList{3}}, {"TIDS", QVariantList{}}}, 0, {}},
        {"CMD_TRACK_PLAY", {{"TIDS", QVariantList{4}}}, 0, {}},
        {"CMD_SEEK", {{"position", 1.7}}, PB_CMD_SEEK, {1.0}},
        {"CMD_SEEK", {{"position", -0.2}}, PB_CMD_SEEK, {0.0}},
        {"CMD_SEEK", {{"position", QStringLiteral("x")}}, PB_CMD_SEEK, {0.0}},
        {"CMD_SEEK", {{"VALUE", 0.5}}, 0, {}},
        {"CMD_BOOKMARK_PLAY", {{"ID", 42}}, PB_CMD_PLAY_BOOKMARK, {42}},
        {"CMD_BOOKMARK_PLAY", {}, 0, {}},
        {"CMD_PREV", {{"VALUE", false}}, PB_CMD_PREV, {}},
        {"CMD_SET_ACTIVE", {{"PID", 2}}, 0, {}},  // another adapter's command
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cmd) + " " + QVariant(c.args).toString().toStdString());
        // Calls the dispatcher directly, so the argument maps can take shapes that the widgets
        // need not produce.
        adapter()._dispatch_evt(QString::fromLatin1(c.cmd), c.args);
        // Reading after each case also moves the mark forward, so one case's message is not
        // counted for the next.
        const auto got = sent();
        if (c.opcode == 0) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0]->opcode, c.opcode);
        const QVariantList p = got[0]->payload.toList();
        ASSERT_EQ(p.size(), c.payload.size());
        // Compared as doubles, so ids match by value whatever integer type the payload carries.
        for (qsizetype i = 0; i < p.size(); ++i) EXPECT_EQ(p[i].toDouble(), c.payload[i].toDouble());
    }
}

TEST_F(CoordinatorAdapterTest, ACoordinatorErrorShowsOnBothWaveViews) {
    w.deliver(PBE_ERROR, QVariantList{QStringLiteral("Cannot open file")});
    EXPECT_EQ(w.win.wave->status_text(), QStringLiteral("Cannot open file"));
    EXPECT_EQ(w.win.wave->status_kind(), QStringLiteral("error"));
    EXPECT_EQ(w.win.mini->wave_widget->status_text(), QStringLiteral("Cannot open file"));
    // The first error's text is still on both views, so this also shows that a later error
    // replaces it.
    w.deliver(PBE_PLAYBACK_START_FAILED, QVariantList{1, 2});  // no message: the default text
    EXPECT_EQ(w.win.wave->status_text(), QStringLiteral("Playback error"));
    EXPECT_EQ(w.win.mini->wave_widget->status_text(), QStringLiteral("Playback error"));
    w.win.window.show();
    test::save_screenshot(&w.win.window, QStringLiteral("coordinator_error"));
    test::save_screenshot(w.win.mini, QStringLiteral("mini_player_error"));
}

TEST(DesktopBindingsConstruction, FacadesGetTheirSourcesAndRoutersAreAttachedInOrder) {
    DesktopWiring<> w;
    const auto& sources = w.bindings->coordinator_abstract_view->sources;
    // Fatal because `front()` on an empty list is undefined.
    ASSERT_FALSE(sources.empty());
    EXPECT_EQ(std::get<QObject*>(sources.front()), w.win.prev);
    const auto routers = w.main_router->routers();
    // The main router must hold the same routers in the same order as the bindings list them; the
    // checks below pin the first and the last three.
    ASSERT_EQ(routers, w.bindings->routers());
    EXPECT_EQ(routers.front(), w.bindings->coordinator_adapter->router);
    // Keeps the unsigned `size() - 3` below from wrapping around.
    ASSERT_GE(routers.size(), 3u);
    EXPECT_EQ(routers[routers.size() - 3], w.bindings->media_cache_router);
    EXPECT_EQ(routers[routers.size() - 2], w.bindings->state_notice_router);
    EXPECT_EQ(routers.back(), w.bindings->add_notice_router);
}

TEST(DesktopBindingsConstruction, AWindowWithoutTheMembersFacadesNeedCannotBeWired) {
    // An owner whose widgets start out null, so the test can add them step by step. It is declared
    // before the router and the bindings and therefore destroyed after them.
    struct Bare : DesktopViewOwner {
        StereoLevelMeter* meter_widget() override { return meter.get(); }
        WaveWidget* wave_widget() override { return wave.get(); }
        MiniPlayerWindow* tray_mini() override { return mini.get(); }
        void track_image_set(const QString&) override {}
        void track_info_update(const QString&, const QString&, const QString&, const QString&) override {}
        void track_info_clear() override {}
        std::unique_ptr<StereoLevelMeter> meter;
        std::unique_ptr<WaveWidget> wave;
        std::unique_ptr<MiniPlayerWindow> mini;
    } bare;
    auto bus = std::make_shared<EventBus>(100);
    auto gw = std::make_shared<UiBusHandler>(bus, T_UI);
    UiBusRouter main_router(gw);
    EXPECT_THROW(build_desktop_bindings(bare, main_router), TypeError);  // no meter
    bare.meter = std::make_unique<StereoLevelMeter>();
    // The meter alone is not enough: the build still throws while `wave` and `mini` are null.
    EXPECT_THROW(build_desktop_bindings(bare, main_router), TypeError);  // no waveform views
    bare.wave = std::make_unique<WaveWidget>();
    bare.mini = std::make_unique<MiniPlayerWindow>();
    // Uses the same owner and router as the two failed attempts, so a build that throws must leave
    // both fit for another try.
    auto b = build_desktop_bindings(bare, main_router);
    b->coordinator_abstract_view->on_transport_error(QStringLiteral("x"));
    EXPECT_EQ(bare.wave->status_text(), QStringLiteral("x"));
    bus->shutdown(2.0);
}

}  // namespace
}  // namespace vantoli
