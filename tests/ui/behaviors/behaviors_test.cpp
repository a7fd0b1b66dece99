// The click behaviour of the volume icons, the tinted icon button, the level meter's settings and
// the mini player's play button, on real widgets.

#include <gtest/gtest.h>

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSlider>
#include <QEnterEvent>
#include <QApplication>
#include <QCursor>
#include <QSignalSpy>
#include <QTest>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "support/desktop_widgets.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/behaviors/slider_behavior.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/peek_widget.h"

namespace vantoli {
namespace {

TEST(LabelClickBehavior, OnlyAReleaseInsideTheLabelClicksAndEachClickFlipsTheFlag) {
    QLabel label;
    label.resize(20, 20);
    auto* b = new LabelClickBehavior(&label, true);
    EXPECT_EQ(b->label, &label);
    EXPECT_EQ(b->parent(), &label);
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
    EXPECT_FALSE(b->isChecked());
}

TEST(LabelClickBehavior, ConsumesOnlyTheLeftPressAndTheReleaseThatEndsIt) {
    // The label's own event() sees only what the behaviour lets through.
    struct Probe : QLabel {
        QList<QEvent::Type> seen;
        bool event(QEvent* e) override {
            if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease ||
                e->type() == QEvent::MouseButtonDblClick)
                seen.append(e->type());
            return QLabel::event(e);
        }
    } probe;
    probe.resize(20, 20);
    auto* pb = new LabelClickBehavior(&probe);
    QSignalSpy clicked(pb, &LabelClickBehavior::clicked), released(pb, &LabelClickBehavior::released);
    // A quick double click toggles once: the second press comes as a double click and passes on,
    // and so does its release, with no press pending.
    const auto post = [&probe](QEvent::Type type, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(5, 5), probe.mapToGlobal(QPointF(5, 5)), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(&probe, &e);
    };
    post(QEvent::MouseButtonPress, Qt::LeftButton);
    post(QEvent::MouseButtonRelease, Qt::NoButton);
    post(QEvent::MouseButtonDblClick, Qt::LeftButton);
    post(QEvent::MouseButtonRelease, Qt::NoButton);
    EXPECT_EQ(clicked.count(), 1);
    EXPECT_EQ(released.count(), 1);
    // A right press passes on; with a left press pending, the right release completes the click.
    QTest::mousePress(&probe, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mousePress(&probe, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseRelease(&probe, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseRelease(&probe, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 2);
    EXPECT_FALSE(clicked.at(1).at(0).toBool());
    // What the label saw: from the double click its double-click event and the release after it
    // (no press pending then); the right press; the left release (no press pending).
    const QList<QEvent::Type> want{QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease,
                                   QEvent::MouseButtonPress, QEvent::MouseButtonRelease};
    EXPECT_EQ(probe.seen, want);
    EXPECT_EQ(probe.cursor().shape(), Qt::ArrowCursor);  // no hover cursor unless asked
}

TEST(SliderBehavior, ALeftDoubleClickResetsToTheBoundedDefaultAndIsConsumed) {
    struct Case {
        int given, bounded, on_100, on_200;
    };
    for (const Case c : {Case{50, 50, 50, 50}, Case{100, 100, 100, 100}, Case{250, 200, 100, 200},
                         Case{-5, 0, 0, 0}}) {
        for (const int max : {100, 200}) {
            SCOPED_TRACE(testing::Message() << "default " << c.given << " max " << max);
            QSlider slider(Qt::Horizontal);
            slider.setRange(0, max);
            slider.setValue(max / 3);
            slider.resize(200, 20);
            SliderBehavior b(&slider, c.given);
            EXPECT_EQ(b.default_value(), c.bounded);
            EXPECT_EQ(b.parent(), nullptr);
            QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(3, 10), slider.mapToGlobal(QPointF(3, 10)),
                            Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QSignalSpy changed(&slider, &QSlider::valueChanged);
            QApplication::sendEvent(&slider, &dbl);
            EXPECT_TRUE(dbl.isAccepted());
            EXPECT_EQ(slider.value(), max == 100 ? c.on_100 : c.on_200);
            // Already at the reset value: nothing is emitted, and the double click is still eaten.
            changed.clear();
            QMouseEvent again(QEvent::MouseButtonDblClick, QPointF(3, 10), slider.mapToGlobal(QPointF(3, 10)),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(&slider, &again);
            EXPECT_EQ(changed.count(), 0);
        }
    }
    // A right double click resets nothing.
    QSlider slider(Qt::Horizontal);
    slider.setRange(0, 200);
    slider.setValue(7);
    SliderBehavior b(&slider, 100);
    QMouseEvent right(QEvent::MouseButtonDblClick, QPointF(3, 10), QPointF(3, 10), Qt::RightButton,
                      Qt::RightButton, Qt::NoModifier);
    QApplication::sendEvent(&slider, &right);
    EXPECT_EQ(slider.value(), 7);
}

// The colour of the most opaque pixel of what the button shows, overlay included: the glyph's.
QColor centre_colour(QPushButton& button) {
    const QImage img = button.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    QRgb best = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) > qAlpha(best)) best = img.pixel(x, y);
    return QColor(qRed(best), qGreen(best), qBlue(best));
}

void send(QObject* to, QEvent::Type type) {
    if (type == QEvent::Enter) {
        QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(to, &e);
    } else if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
        QMouseEvent e(type, QPointF(5, 5), QPointF(5, 5), Qt::RightButton,
                      type == QEvent::MouseButtonPress ? Qt::RightButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(to, &e);
    } else {
        QEvent e(type);
        QApplication::sendEvent(to, &e);
    }
}

TEST(IconButtonBehavior, TheOverlayFadesTheTintFromWhereverItIsAndTheButtonKeepsEveryEvent) {
    QPushButton button;
    button.setIconSize(QSize(22, 22));
    button.resize(40, 40);
    button.setStyleSheet(QStringLiteral("QPushButton { color: red; }"));
    IconButtonBehavior b(&button, QStringLiteral("stop"));
    // Shown away from the pointer: a release tests where the pointer is, not the event's position.
    button.move(300, 300);
    button.show();
    QCursor::setPos(5, 5);
    // The button's own icon is gone and its style sheet replaced; the overlay covers it.
    EXPECT_TRUE(button.icon().isNull());
    EXPECT_TRUE(button.isFlat());
    EXPECT_TRUE(button.styleSheet().contains(QStringLiteral("menu-indicator")));
    IconTintOverlay* o = b.overlay();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->geometry(), button.rect());
    EXPECT_TRUE(o->testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_EQ(o->icon_size(), QSize(22, 22));
    EXPECT_FALSE(o->base_pixmap().isNull());
    EXPECT_EQ(b.tint(), QColor("#989898"));
    EXPECT_EQ(o->animation()->duration(), 500);
    EXPECT_EQ(centre_colour(button), QColor("#989898"));

    QPropertyAnimation* anim = o->animation();
    const auto finish = [&] { anim->setCurrentTime(anim->totalDuration()); };
    struct Step {
        QEvent::Type type;
        const char* to;
    };
    // A press with any button heads for the pressed colour; the release, with the pointer not over
    // the button (it never was: the events are sent), heads for rest.
    for (const Step s : {Step{QEvent::Enter, "#FFFFFF"}, Step{QEvent::MouseButtonPress, "#D97400"},
                         Step{QEvent::MouseButtonRelease, "#989898"}, Step{QEvent::Enter, "#FFFFFF"},
                         Step{QEvent::Leave, "#989898"}}) {
        send(&button, s.type);
        EXPECT_EQ(anim->state(), QAbstractAnimation::Running);
        EXPECT_EQ(anim->endValue().value<QColor>(), QColor(s.to));
        finish();
        EXPECT_EQ(b.tint(), QColor(s.to));
    }
    EXPECT_EQ(centre_colour(button), QColor("#989898"));

    // A leave halfway through the press's fade starts a full-length fade from the tint it reached.
    send(&button, QEvent::Enter);
    finish();
    send(&button, QEvent::MouseButtonPress);
    anim->setCurrentTime(250);
    const QColor midway = b.tint();
    EXPECT_NE(midway, QColor("#FFFFFF"));
    EXPECT_NE(midway, QColor("#D97400"));
    send(&button, QEvent::Leave);
    EXPECT_EQ(anim->currentTime(), 0);
    EXPECT_EQ(anim->startValue().value<QColor>(), midway);
    EXPECT_EQ(anim->endValue().value<QColor>(), QColor("#989898"));

    // The current tint with nothing running: nothing starts. An invalid colour: ignored.
    finish();
    o->animate_to_color(QColor("#989898"));
    EXPECT_NE(anim->state(), QAbstractAnimation::Running);
    o->animate_to_color(QColor());
    EXPECT_NE(anim->state(), QAbstractAnimation::Running);

    // A double click is no press; a reset snaps to rest and stops the fade.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    QApplication::sendEvent(&button, &dbl);
    EXPECT_NE(anim->state(), QAbstractAnimation::Running);
    send(&button, QEvent::Enter);
    b.reset_to_default();
    EXPECT_NE(anim->state(), QAbstractAnimation::Running);
    EXPECT_EQ(b.tint(), QColor("#989898"));

    // A resize re-centres the overlay and a new icon size is taken on the next reset.
    button.resize(60, 30);
    EXPECT_EQ(o->geometry(), QRect(0, 0, 60, 30));
    button.setIconSize(QSize(16, 16));
    b.reset_to_default();
    EXPECT_EQ(o->icon_size(), QSize(16, 16));
}

TEST(IconButtonBehavior, RevertedColoursAnEmptyIconSizeAndAMissingIcon) {
    QPushButton button;
    button.resize(22, 22);
    button.setIconSize(QSize(0, 0));
    IconButtonBehavior b(&button, QStringLiteral("play_order"), QColor("#112233"));
    EXPECT_EQ(button.iconSize(), QSize(24, 24));
    EXPECT_EQ(b.overlay()->icon_size(), QSize(24, 24));
    EXPECT_EQ(b.tint(), QColor("#112233"));
    b.revert_colors(true);
    EXPECT_EQ(b.color_normal, QColor("#D97400"));
    EXPECT_EQ(b.color_pressed, QColor("#989898"));
    EXPECT_EQ(b.tint(), QColor("#D97400"));
    // The drawn icon is the glyph in the tint: its opaque pixels are the accent colour.
    const QImage img = button.grab().toImage();
    bool tinted = false;
    for (int y = 0; y < img.height() && !tinted; ++y)
        for (int x = 0; x < img.width() && !tinted; ++x)
            if (qAlpha(img.pixel(x, y)) == 255) tinted = QColor(img.pixel(x, y)) == QColor("#D97400");
    EXPECT_TRUE(tinted);
    // false gives the default set, not the constructor's colours.
    b.revert_colors(false);
    b.reset_to_default();
    EXPECT_EQ(b.tint(), QColor("#989898"));
    // setIcon swaps the image that is tinted.
    b.setIcon(QIcon());
    EXPECT_TRUE(b.overlay()->base_pixmap().isNull());
    b.setIcon(QIcon(QStringLiteral(":/icons/icons/pause_normal.png")));
    EXPECT_FALSE(b.overlay()->base_pixmap().isNull());

    QPushButton other;
    IconButtonBehavior none(&other, QStringLiteral("no_such_icon"));
    EXPECT_TRUE(other.icon().isNull());
    EXPECT_TRUE(none.overlay()->base_pixmap().isNull());
}

// The tint as a second painter makes it: the icon drawn, then the colour filled source-in.
QImage source_in_tint(const QPixmap& base, const QSize& size, const QColor& colour) {
    QImage out(size, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(0, 0, base);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), colour);
    return out;
}

int largest_channel_gap(const QImage& a, const QImage& b) {
    int gap = a.size() == b.size() ? 0 : 255;
    for (int y = 0; y < a.height() && gap < 255; ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            gap = std::max({gap, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                            std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return gap;
}

TEST(IconButtonBehavior, TheTintedIconIsTheSourceInFillAndIsMadeAgainOnlyWhenIconSizeOrColourChange) {
    QPushButton button;
    button.setIconSize(QSize(22, 22));
    button.resize(30, 30);
    IconButtonBehavior b(&button, QStringLiteral("play"));
    IconTintOverlay* o = b.overlay();
    for (const QColor& c : {QColor("#989898"), QColor("#FFFFFF"), QColor("#D97400"), QColor(0, 0, 0),
                            QColor(217, 116, 0, 128), QColor(40, 200, 90, 1)}) {
        SCOPED_TRACE(c.name(QColor::HexArgb).toStdString());
        o->setTintColor(c);
        const QImage& made = o->tinted_image();
        EXPECT_LE(largest_channel_gap(made, source_in_tint(o->base_pixmap(), o->icon_size(), c)), 1);
    }
    // The same colour again, or the same icon handed again (as a resize does), keeps the image.
    o->setTintColor(QColor("#FFFFFF"));
    const qint64 white = o->tinted_image().cacheKey();
    o->setTintColor(QColor("#FFFFFF"));
    o->set_base_pixmap(o->base_pixmap());
    EXPECT_EQ(o->tinted_image().cacheKey(), white);
    // Any of the three changed: made again, at the icon's size.
    o->setTintColor(QColor("#D97400"));
    EXPECT_NE(o->tinted_image().cacheKey(), white);
    o->setTintColor(QColor("#FFFFFF"));
    const qint64 again = o->tinted_image().cacheKey();
    o->set_icon_size(QSize(12, 12));
    EXPECT_EQ(o->tinted_image().size(), QSize(12, 12));
    EXPECT_LE(largest_channel_gap(o->tinted_image(), source_in_tint(o->base_pixmap(), QSize(12, 12), QColor("#FFFFFF"))), 1);
    o->set_icon_size(QSize(22, 22));
    const QPixmap pause = QIcon(QStringLiteral(":/icons/icons/pause_normal.png")).pixmap(QSize(22, 22));
    o->set_base_pixmap(pause);
    EXPECT_NE(o->tinted_image().cacheKey(), again);
    EXPECT_LE(largest_channel_gap(o->tinted_image(), source_in_tint(pause, QSize(22, 22), QColor("#FFFFFF"))), 1);
    // No icon: nothing to draw.
    o->set_base_pixmap(QPixmap());
    EXPECT_TRUE(o->tinted_image().isNull());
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

    // Levels outside the range are clamped, NaN and nothing give the lowest level; a frame with a
    // text that is no number is not shown.
    meter.on_levels_frame(2, QVariantList{12.0, QStringLiteral("x")}, QVariantList{}, QVariantList{}, QVariant(), 1);
    EXPECT_EQ(meter.frames_seen(), 0);
    meter.on_levels_frame(2, QVariantList{12.0, -20.0}, QVariantList{-500.0, std::nan("")}, QVariantList{}, QVariant(), 1);
    EXPECT_DOUBLE_EQ(meter.rms_db(0), 0.0);
    EXPECT_DOUBLE_EQ(meter.rms_db(1), -20.0);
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
