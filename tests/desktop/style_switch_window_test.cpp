// The styles on the real window, on the private X server, chosen from the main menu with the X
// server's own pointer (xdotool): going back to a style looks as a start in it does; the light
// style's level meter keeps its scale figures off the lit segments; the mini player's logo keeps
// clear of its Previous button in every style. Screenshots of each.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include "support/audio_gen.h"
#include "support/desktop_app_window.h"
#include "support/window_styles.h"
#include "support/xdotool.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/peek_widget.h"

namespace vantoli {
namespace {

using test::choose_style;

// The transport controls where the window's centring puts them.
QPoint centred_controls(const VantoliWindow& w) {
    const int x = static_cast<int>(std::floor((w.width() - 228) / 2.0)) - 315;
    return {x, 7};
}

struct Look {
    QPoint controls;
    QImage controls_image;
    QImage tabs_image;
};

// What the window shows once the style's layouts have settled: the transport controls centred,
// as the centring after each show and change of style places them.
std::optional<Look> settled_look(test::DesktopAppWindow& app) {
    VantoliWindow& w = *app.window;
    if (!test::run_gui_until([&] { return w.play_control_widget->pos() == centred_controls(w); }))
        return std::nullopt;
    QApplication::processEvents();
    return Look{w.play_control_widget->pos(), w.play_control_widget->grab().toImage(),
                app.tabs()->grab().toImage()};
}

TEST(StylesOnTheDesktop, BackToTheDefaultStyleTheWindowLooksAsAtAFirstStart) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::wipe_program_home();
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    const std::optional<Look> first = settled_look(app);
    ASSERT_TRUE(first) << "the transport controls were not centred after the start";
    app.screenshot(QStringLiteral("style_default_first_start"));

    ASSERT_TRUE(choose_style(app, QStringLiteral("Dark theme"), QStringLiteral("dark")));
    ASSERT_TRUE(settled_look(app)) << "the transport controls were not centred in the dark style";
    app.screenshot(QStringLiteral("style_dark"));
    ASSERT_TRUE(choose_style(app, QStringLiteral("Default"), QStringLiteral("default")));
    const std::optional<Look> again = settled_look(app);
    ASSERT_TRUE(again) << "the transport controls stayed at " << app.window->play_control_widget->x() << " instead of "
                       << centred_controls(*app.window).x();
    app.screenshot(QStringLiteral("style_default_again"));

    EXPECT_EQ(again->controls, first->controls);
    EXPECT_TRUE(again->controls_image == first->controls_image) << "the transport controls look otherwise";
    EXPECT_TRUE(again->tabs_image == first->tabs_image) << "the playlist tabs look otherwise";
    if (again->tabs_image != first->tabs_image) {
        test::save_screenshot(app.tabs(), QStringLiteral("style_default_again_tabs"));
    }
}

// The colour of a pixel, as an exact value.
QRgb at(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000u; }

TEST(StylesOnTheDesktop, TheLightStylesMeterScaleStandsClearOfTheLitSegments) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::use_test_audio();
    test::wipe_program_home();
    QTemporaryDir dir;
    AudioParams loud;
    loud.seconds = 60;
    loud.amplitude = 0.9;
    loud.file_name = QStringLiteral("loud.wav");
    const QString track = generate_audio(dir.path(), loud);

    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    ASSERT_TRUE(choose_style(app, QStringLiteral("Light theme"), QStringLiteral("light")));
    ASSERT_TRUE(app.add_through_service({track}, 1));
    ASSERT_TRUE(test::xdotool_click(app.port(), app.row_rect(0).center(), 2));
    StereoLevelMeter* meter = app.window->meter_widget();
    // The tone lights both bars well past the middle of the scale.
    ASSERT_TRUE(test::run_gui_until([&] { return meter->rms_db(0) > -12.0 && meter->rms_db(1) > -12.0; }))
        << app.playback_story();
    // The pointer over the meter brings its scale in.
    const QPoint over = meter->mapToGlobal(QPoint(meter->width() / 2, meter->height() / 2));
    ASSERT_TRUE(test::xdotool({"mousemove", QString::number(over.x()), QString::number(over.y())}));
    ASSERT_TRUE(test::run_gui_until(
        [&] { return std::abs(meter->getScaleOpacity() - meter->style().scale_minimum_opacity) < 1e-6; }));
    QApplication::processEvents();
    const QImage shot = meter->grab().toImage();
    test::save_screenshot(meter, QStringLiteral("style_light_meter_scale"));
    QImage zoom = shot.copy(0, 0, std::min(shot.width(), 320), shot.height());
    zoom.scaled(zoom.width() * 4, zoom.height() * 4).save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/style_light_meter_scale_zoom.png"));

    // Each figure's room, as the scale places its labels across the widget.
    const QFontMetrics fm(meter->scale_font());
    const double pad = meter->style().scale_pad_x;
    const double left = pad, right = meter->width() - pad;
    struct Box {
        int x0, x1;
    };
    std::vector<Box> boxes;
    for (const QString& text : meter->scale_labels()) {
        const double tw = fm.horizontalAdvance(text);
        double tx = left + meter->_norm(text.toDouble()) * (right - left) - tw / 2;
        tx = std::clamp(tx, left, right - tw);
        boxes.push_back({static_cast<int>(std::round(tx)), static_cast<int>(std::round(tx + tw))});
    }
    ASSERT_GE(boxes.size(), 3u);
    const QRectF bar = meter->segment_rects(0).front();
    const int y_mid = static_cast<int>(bar.center().y());
    // The lit colour: a segment between the first two figures, where nothing is drawn over it.
    const int probe_x = (boxes[0].x1 + boxes[1].x0) / 2;
    const QRgb lit = at(shot, probe_x, y_mid);
    ASSERT_NE(lit, QColor(meter->style().inactive).rgb() | 0xFF000000u) << "the meter is not lit there";

    // Over the lit part of the bars, no pixel inside a figure's room shows the lit segments.
    int checked = 0;
    for (const Box& b : boxes) {
        if (b.x1 + 3 >= shot.width() || at(shot, b.x1 + 3, y_mid) != lit) continue;  // not lit past it
        ++checked;
        int seen = 0;
        for (const auto& rects : {meter->segment_rects(0), meter->segment_rects(1)})
            for (int y = static_cast<int>(rects.front().top()); y < static_cast<int>(rects.front().bottom()); ++y)
                for (int x = b.x0; x < b.x1; ++x)
                    if (at(shot, x, y) == lit) ++seen;
        EXPECT_EQ(seen, 0) << "lit pixels within the figures at x " << b.x0;
    }
    EXPECT_GE(checked, 2);
}

TEST(StylesOnTheDesktop, TheMiniPlayersLogoKeepsClearOfItsPreviousButtonInEveryStyle) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
    test::wipe_program_home();
    test::DesktopAppWindow app;
    ASSERT_TRUE(app.started);
    MiniPlayerWindow* mini = app.window->tray_mini();
    ASSERT_NE(mini, nullptr);
    for (const test::WindowStyle& s : test::WINDOW_STYLES) {
        SCOPED_TRACE(s.id);
        ASSERT_TRUE(choose_style(app, s));
        mini->show_bottom_right();
        ASSERT_TRUE(test::wait_exposed(mini));
        QApplication::processEvents();
        test::save_screenshot(mini, QStringLiteral("style_%1_mini_player").arg(QLatin1String(s.id)));
        // The logo picture, and the button's own frame (its glyph sits within).
        const QRect logo = mini->lbl_icon->geometry();
        const QRect prev = mini->btn_prev->geometry();
        EXPECT_GE(prev.left() - logo.right() - 1, 6) << "logo ends at " << logo.right() << ", Previous starts at "
                                                     << prev.left();
        for (QPushButton* b : {mini->btn_prev, mini->btn_stop, mini->btn_play, mini->btn_next})
            EXPECT_TRUE(mini->rect().contains(b->geometry().translated(b->parentWidget()->mapTo(mini, QPoint())))) << "a button leaves the player";
        mini->hide();
    }
}

}  // namespace
}  // namespace vantoli
