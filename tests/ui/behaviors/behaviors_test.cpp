// The click behaviour of the volume icons, the tinted icon button, the level meter's settings and
// the mini player's play button, on real widgets.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cmath>

#include "support/desktop_widgets.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/peek_widget.h"

namespace vantoli {
namespace {

TEST(LabelClickBehavior, OnlyAReleaseInsideTheLabelClicksAndEachClickFlipsTheFlag) {
    QLabel label;
    label.resize(20, 20);
    auto* b = new LabelClickBehavior(&label, true);
    EXPECT_EQ(b->label, &label);
    EXPECT_EQ(label.cursor().shape(), Qt::PointingHandCursor);
    QSignalSpy pressed(b, &LabelClickBehavior::pressed), released(b, &LabelClickBehavior::released),
        clicked(b, &LabelClickBehavior::clicked);
    QTest::mousePress(&label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(&label, Qt::LeftButton, {}, QPoint(50, 50));  // dragged out: no click
    QTest::mouseClick(&label, Qt::RightButton, {}, QPoint(5, 5));      // not the left button
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(pressed.count(), 3);
    EXPECT_EQ(released.count(), 3);
    ASSERT_EQ(clicked.count(), 2);
    EXPECT_TRUE(clicked.at(0).at(0).toBool());
    EXPECT_FALSE(clicked.at(1).at(0).toBool());
}

TEST(IconButtonBehavior, TintsFollowTheRevertedColoursAndAMissingIconGivesNone) {
    QPushButton button;
    button.resize(22, 22);
    IconButtonBehavior b(&button, QStringLiteral("play_order"));
    EXPECT_FALSE(button.icon().isNull());
    EXPECT_EQ(b.tint(), QColor("#989898"));
    b.revert_colors(true);
    EXPECT_EQ(b.color_normal, QColor("#D97400"));
    EXPECT_EQ(b.color_pressed, QColor("#989898"));
    EXPECT_EQ(b.tint(), QColor("#D97400"));
    // The drawn icon is the glyph in the tint: its opaque pixels are the accent colour.
    const QImage img = button.icon().pixmap(64, 64).toImage();
    bool tinted = false;
    for (int y = 0; y < img.height() && !tinted; ++y)
        for (int x = 0; x < img.width() && !tinted; ++x)
            if (qAlpha(img.pixel(x, y)) == 255) tinted = QColor(img.pixel(x, y)) == QColor("#D97400");
    EXPECT_TRUE(tinted);
    b.revert_colors(false);
    b.reset_to_default();
    EXPECT_EQ(b.tint(), QColor("#989898"));

    QPushButton other;
    IconButtonBehavior none(&other, QStringLiteral("no_such_icon"));
    EXPECT_TRUE(other.icon().isNull());
}

TEST(StereoLevelMeter, SettingsApplyWhatTheyHoldAndReportOnlySetterChanges) {
    StereoLevelMeter meter;
    int reported = 0;
    QVariantMap last;
    meter.set_settings_change_callback([&](const QVariantMap& s) {
        ++reported;
        last = s;
    });
    meter.apply_state(QVariantMap{{"enable", QVariant()},
                                  {"span_db", QStringLiteral("90")},
                                  {"bar_thickness", QVariantList{1}},
                                  {"rms_window_mode", QString()},
                                  {"rms_window_n", 12.9},
                                  {"peak_hold_s", std::nan("")},
                                  {"rms_fall_dbps", 1e300}});
    EXPECT_EQ(reported, 0);
    const QVariantMap s = meter.export_state();
    EXPECT_EQ(s.size(), 11);
    EXPECT_FALSE(s.value("enable").toBool());
    EXPECT_FALSE(meter._running);
    EXPECT_DOUBLE_EQ(s.value("span_db").toDouble(), 90.0);
    EXPECT_DOUBLE_EQ(s.value("bar_thickness").toDouble(), 5.0);
    EXPECT_EQ(s.value("rms_window_mode").toString(), QStringLiteral("medium"));
    EXPECT_EQ(s.value("rms_window_n").toInt(), 12);
    EXPECT_DOUBLE_EQ(s.value("peak_hold_s").toDouble(), 0.6);
    EXPECT_DOUBLE_EQ(s.value("rms_fall_dbps").toDouble(), 1e300);
    meter.setEnable(true);
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(last.value("enable").toBool());

    // Levels outside the range are clamped; text and nothing give the lowest level.
    meter.on_levels_frame(2, QVariantList{12.0, QStringLiteral("x")}, QVariantList{-500.0, std::nan("")},
                          QVariantList{}, QVariant(), 1);
    EXPECT_DOUBLE_EQ(meter.rms_db(0), 0.0);
    EXPECT_DOUBLE_EQ(meter.rms_db(1), -90.0);
    EXPECT_DOUBLE_EQ(meter.peak_db(0), -90.0);
    EXPECT_DOUBLE_EQ(meter.peak_db(1), -90.0);
    EXPECT_DOUBLE_EQ(meter.peak_hold_db(0), -90.0);
}

TEST(MiniPlayerWindow, ThePlayButtonFollowsThePlayingState) {
    MiniPlayerWindow mini;
    struct Case {
        int state;
        const char* cmd;
        const char* tip;
    };
    for (const Case& c : {Case{1, "CMD_PAUSE", "Pause"}, Case{2, "CMD_PAUSE", "Play"}, Case{0, "CMD_PLAY", "Play"},
                          Case{7, "CMD_PLAY", "Play"}}) {
        mini.set_playback_state(c.state);
        EXPECT_EQ(mini.btn_play->property("payload").toList().at(0).toString(), QString::fromLatin1(c.cmd));
        EXPECT_EQ(mini.btn_play->toolTip(), QString::fromLatin1(c.tip));
    }
    mini.track_info_update(QStringLiteral(" Author "), QStringLiteral(" Book "), QString(), QStringLiteral("info"));
    EXPECT_EQ(mini.title_line(), QStringLiteral("Author"));
    EXPECT_EQ(mini.second_line(), QStringLiteral("Book"));
    mini.show();
    test::save_screenshot(&mini, QStringLiteral("mini_player"));
}

}  // namespace
}  // namespace vantoli
