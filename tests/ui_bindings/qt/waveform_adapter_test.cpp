// The waveform side over a real bus: the main waveform view's settings menu reaches the waveform
// service, and the service's settings, waves and errors reach both waveform views.

#include "vantoli/ui_bindings/qt/waveform_adapter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>

#include "desktop_window_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/ui/abstract/waveform_abstract_view.h"

namespace vantoli {
namespace {

using test::DesktopWiring;

// The entry of the waveform menu whose command and value are these.
QAction* entry(QMenu* menu, const QString& cmd, const QVariant& value) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = entry(a->menu(), cmd, value)) return found;
            continue;
        }
        const QVariantList pair = a->data().toList();
        if (pair.size() == 2 && pair.at(0).toString() == cmd && pair.at(1).toMap().value("VALUE") == value) return a;
        if (!value.isValid() && a->data().toString() == cmd) return a;
    }
    return nullptr;
}

struct WaveFormAdapterTest : ::testing::Test {
    DesktopWiring<> w;
    std::vector<BusMessagePtr> sent() {
        w.tap->settle();
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_WAVEFORM_SERVICE; });
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    // A pick in the menu or one of its submenus (the top menu reports both).
    void pick(const char* cmd, const QVariant& value = QVariant()) {
        QAction* a = entry(w.win.wave->context_menu, QString::fromLatin1(cmd), value);
        ASSERT_NE(a, nullptr) << cmd;
        a->trigger();
    }
    std::size_t _seen = 0;
};

TEST_F(WaveFormAdapterTest, MenuPicksPostTheirSettingAndTheAnimationStaysWithTheView) {
    pick("CMD_WAVEFORM_CACHE_SIZE", 64);
    pick("CMD_WAVEFORM_WAVE_SIZE", 768);
    pick("CMD_WAVEFORM_CHUNK_SIZE", 8);
    pick("CMD_WAVEFORM_CACHE_CLEAR");
    pick("LOCAL_WAVE_ANIM_EASING", QStringLiteral("OutBounce"));
    pick("LOCAL_WAVE_ANIM_SPEED", 4);
    const auto got = sent();
    ASSERT_EQ(got.size(), 4u);
    const std::vector<std::pair<std::int64_t, QVariantList>> expected{
        {WF_SET_CACHE_MAX_MB, {64}}, {WF_SET_WAVE_POINTS, {768}}, {WF_SET_CHUNK_POINTS, {8}}, {WF_CLEAR_CACHE, {}}};
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i]->opcode, expected[i].first);
        EXPECT_EQ(got[i]->payload.toList(), expected[i].second);
        EXPECT_EQ(got[i]->sender, T_UI);
    }
    EXPECT_EQ(w.win.wave->anim_easing(), QStringLiteral("OutBounce"));
    EXPECT_EQ(w.win.wave->anim_speed_seconds(), 4);

    // Values the service could not take are not sent.
    auto& adapter = *w.bindings->waveform_adapter;
    for (const QVariant& v : {QVariant(0), QVariant(), QVariant(-5), QVariant(QStringLiteral("abc"))})
        adapter._dispatch_evt(QStringLiteral("CMD_WAVEFORM_WAVE_SIZE"), QVariantMap{{"VALUE", v}});
    adapter._dispatch_evt(QStringLiteral("CMD_WAVEFORM_CHUNK_SIZE"), QVariantMap{});
    EXPECT_TRUE(sent().empty());
    adapter._dispatch_evt(QStringLiteral("CMD_WAVEFORM_CACHE_SIZE"), QVariantMap{{"VALUE", "32"}});
    const auto text = sent();
    ASSERT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0]->payload.toList(), QVariantList{32});
}

TEST_F(WaveFormAdapterTest, TheServicesSettingsWavesAndErrorsReachBothViews) {
    WaveWidget* views[] = {w.win.wave, w.win.mini->wave_widget};
    // The answer to a pick marks the setting in both views' menus.
    w.deliver(WFE_STATE, QVariantList{QVariantMap{{"version", 1}, {"cache_max_mb", 64}, {"wave_points", 768},
                                                  {"chunk_points", 8}},
                                      "set_cache"});
    for (WaveWidget* v : views) {
        EXPECT_TRUE(entry(v->context_menu, "CMD_WAVEFORM_CACHE_SIZE", 64)->isChecked());
        EXPECT_FALSE(entry(v->context_menu, "CMD_WAVEFORM_CACHE_SIZE", 128)->isChecked());
        EXPECT_TRUE(entry(v->context_menu, "CMD_WAVEFORM_WAVE_SIZE", 768)->isChecked());
        EXPECT_TRUE(entry(v->context_menu, "CMD_WAVEFORM_CHUNK_SIZE", 8)->isChecked());
    }
    // A wave is taken for the source playing.
    for (WaveWidget* v : views) v->prepare_media(QStringLiteral("/books/1.mp3"));
    w.deliver(WFE_WAVE_STARTED, QVariantList{"w1", "/books/1.mp3", 4, 4000});
    w.deliver(WFE_WAVE_CHUNK, QVariantList{"w1", 0, QVariantList{-0.5, -0.2}, QVariantList{0.5, 0.2}});
    w.deliver(WFE_WAVE_CHUNK, QVariantList{"w1", 2, QVariantList{-0.9, -0.1}, QVariantList{0.9, 0.1}});
    w.deliver(WFE_WAVE_DONE, QVariantList{"w1"});
    for (WaveWidget* v : views) {
        EXPECT_EQ(v->wave_id().toString(), QStringLiteral("w1"));
        EXPECT_TRUE(v->wave_complete());
    }
    w.win.window.show();
    test::save_screenshot(w.win.wave, QStringLiteral("waveform_view"));
    for (WaveWidget* v : views) v->set_stream_mode(true);
    w.deliver(WFE_WAVE_ERROR, QVariantList{"w1", "Cannot decode"});
    for (WaveWidget* v : views) {
        EXPECT_EQ(v->status_text(), QStringLiteral("Cannot decode"));
        EXPECT_EQ(v->status_kind(), QStringLiteral("error"));
    }
}

// The transport tells the waveform service that a track plays before it tells the window, and the
// service may answer at once from its cache: the whole wave then reaches the window before the
// playing state does, on a start and on a change of track alike.
TEST_F(WaveFormAdapterTest, AWaveThatReachesTheWindowBeforeItsPlayingStateIsShownInBothViews) {
    WaveWidget* views[] = {w.win.wave, w.win.mini->wave_widget};
    const auto wave_then_playing = [&](const char* id, const QString& path, std::int64_t track_id) {
        w.deliver(WFE_WAVE_STARTED, QVariantList{id, path, 4, 4000});
        w.deliver(WFE_WAVE_CHUNK, QVariantList{id, 0, QVariantList{-0.5, -0.2, -0.9, -0.1},
                                               QVariantList{0.5, 0.2, 0.9, 0.1}});
        w.deliver(WFE_WAVE_DONE, QVariantList{id});
        w.deliver(TRE_PLAYBACK_STATE_CHANGED, QVariantList{0, qlonglong(track_id), path, TR_STATE_PLAYING, 0.0, 4000});
    };
    wave_then_playing("w1", QStringLiteral("/books/1.mp3"), 5);
    for (WaveWidget* v : views) {
        EXPECT_TRUE(v->media_active());
        EXPECT_EQ(v->wave_id().toString(), QStringLiteral("w1"));
        EXPECT_TRUE(v->wave_complete());
        EXPECT_GT(v->line_count(), 0);
    }
    wave_then_playing("w2", QStringLiteral("/books/2.mp3"), 6);
    for (WaveWidget* v : views) {
        EXPECT_EQ(v->current_media(), QStringLiteral("/books/2.mp3"));
        EXPECT_EQ(v->wave_id().toString(), QStringLiteral("w2"));
        EXPECT_TRUE(v->wave_complete());
        EXPECT_GT(v->line_count(), 0);
    }
}

}  // namespace
}  // namespace vantoli
