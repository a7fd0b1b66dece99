// The level meter on the real widget (offscreen): its settings and setters, the level frames,
// the dB-to-segment mapping, the segments at every width (pixel checks on grabbed images), the
// scale, its settings menu, and bad spans, thicknesses and frames.

#include "vantoli/ui/widgets/peek_widget.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QSet>
#include <QTest>
#include <cmath>
#include <limits>

#include "support/desktop_widgets.h"
#include "vantoli/ui/menus/peek_context_menu.h"

namespace vantoli {
namespace {

constexpr double kMeterNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMeterInf = std::numeric_limits<double>::infinity();

// Pixels of row `y` painted in the lit colour (solid orange), from the left.
int meter_lit_pixels(const QImage& img, int y) {
    int lit = 0;
    for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.red() > 200 && c.green() > 100 && c.green() < 170 && c.blue() < 60) ++lit;
    }
    return lit;
}

// The meter alone over black: it fills no background of its own.
QImage meter_painted(StereoLevelMeter& m) {
    QImage img(m.size(), QImage::Format_ARGB32);
    img.fill(Qt::black);
    m.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img;
}

TEST(StereoLevelMeterSettings, SettersStoreSnapAndReportTheWholeSettings) {
    StereoLevelMeter m;
    std::vector<QVariantMap> reports;
    m.set_settings_change_callback([&](const QVariantMap& s) { reports.push_back(s); });
    m.setRmsWindowMode(QStringLiteral("nonsense"));
    EXPECT_EQ(m._rms_window_mode, QStringLiteral("medium"));
    EXPECT_EQ(m.export_state().value("rms_window_n").toInt(), 100);
    m.setRmsWindowMode(QStringLiteral("instant"));
    EXPECT_EQ(m.export_state().value("rms_window_n").toInt(), 10);
    m.setRmsSmoothingMode(QString());
    EXPECT_EQ(m._rms_smoothing_mode, QStringLiteral("medium"));
    m.setPeakSmoothingMode(QStringLiteral("slow"));
    m.setPeakSmoothingMode(QStringLiteral("bogus"));
    EXPECT_EQ(m._peak_smoothing_mode, QStringLiteral("fast"));
    m.setSpanDb(36);
    EXPECT_EQ(m.min_db(), -36.0);
    m.setBarThickness(2.9);
    EXPECT_EQ(m.style().bar_thickness, 2.0);
    EXPECT_EQ(m.minimumHeight(), 8);
    EXPECT_EQ(m.maximumHeight(), 8);
    m.setEnable(false);
    ASSERT_EQ(reports.size(), 8u);
    for (const auto& r : reports) EXPECT_EQ(r.size(), 11);
    EXPECT_EQ(reports[6].value("span_db").toDouble(), 36.0);
    EXPECT_FALSE(reports.back().value("enable").toBool());

    // A callback that throws changes nothing for the meter; none set reports nothing.
    m.set_settings_change_callback([](const QVariantMap&) { throw std::runtime_error("gone"); });
    m.setSpanDb(72);
    EXPECT_EQ(m.min_db(), -72.0);
    m.set_settings_change_callback(nullptr);
    m.setBarThickness(10);
    EXPECT_EQ(m.height(), 24);
}

TEST(StereoLevelMeterSettings, BadSpansAndThicknessesChangeNothing) {
    StereoLevelMeter m;
    int reports = 0;
    m.set_settings_change_callback([&](const QVariantMap&) { ++reports; });
    m.resize(340, 14);
    for (const QVariant& bad : {QVariant(kMeterNaN), QVariant(kMeterInf), QVariant(-kMeterInf), QVariant(-5.0),
                                QVariant(QStringLiteral("abc")), QVariant(QVariantList{1})}) {
        m.setSpanDb(bad);
        m.setBarThickness(bad);
        m.apply_state(QVariantMap{{"span_db", bad}, {"bar_thickness", bad}});
    }
    m.setBarThickness(1e308);
    m.apply_state(QVariantMap{{"bar_thickness", 1e308}});
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(m.style().span_db, 144.0);
    EXPECT_EQ(m.style().bar_thickness, 5.0);
    EXPECT_EQ(m.height(), 14);
    // A huge span is taken and shows: nothing lit but 0 dB, and no labels without end.
    m.apply_state(QVariantMap{{"span_db", 1e308}});
    EXPECT_EQ(m.min_db(), -1e308);
    EXPECT_TRUE(m.scale_labels().isEmpty());
    m.setScaleOpacity(0.9);
    meter_painted(m);  // draws, and ends
    m.apply_state(QVariantList{});  // not a mapping: nothing changes
    EXPECT_EQ(m.min_db(), -1e308);
}

TEST(StereoLevelMeterSettings, AppliedStatesKeepWhatDoesNotConvertAndDoNotReport) {
    StereoLevelMeter m;
    int reports = 0;
    m.set_settings_change_callback([&](const QVariantMap&) { ++reports; });
    m.apply_state(QVariantMap{{"span_db", QStringLiteral("abc")}, {"bar_thickness", 10}, {"rms_window_mode", "odd"},
                              {"rms_window_n", 12.7}, {"enable", QVariant()}, {"peak_fall_dbps", "40.5"}});
    const QVariantMap s = m.export_state();
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(s.value("span_db").toDouble(), 144.0);
    EXPECT_EQ(s.value("bar_thickness").toDouble(), 10.0);
    EXPECT_EQ(m.height(), 24);
    EXPECT_EQ(s.value("rms_window_mode").toString(), QStringLiteral("odd"));
    EXPECT_EQ(s.value("rms_window_n").toInt(), 12);
    EXPECT_FALSE(s.value("enable").toBool());
    EXPECT_EQ(s.value("peak_fall_dbps").toDouble(), 40.5);
    EXPECT_EQ(m.sizeHint(), QSize(340, 24));
}

TEST(StereoLevelMeterFrames, ChannelsSequencesAndBadValues) {
    struct Case {
        QVariant channels;
        QVariantList rms, peak, rms_hold, peak_hold;
        std::array<double, 8> want;  // peak0 peak1 rms0 rms1 peakhold0 peakhold1 rmshold0 rmshold1
    };
    const double lo = -144.0;
    const Case cases[] = {
        {0, {}, {}, {}, {}, {lo, lo, lo, lo, lo, lo, lo, lo}},
        {1, {-6.0, -30.0}, {-3.0, -20.0}, {}, {}, {-3, -3, -6, -6, -3, -3, -6, -6}},
        {2, {-6.0}, {-3.0}, {-5.0}, {-2.0}, {-3, -3, -6, -6, -2, -2, -5, -5}},
        {3, {-6.0, -12.0, -1.0}, {-3.0, -9.0, 0.0}, {}, {}, {-3, -9, -6, -12, -3, -3, -6, -6}},
        {8, {-1.0, -2.0, -3, -4, -5, -6, -7, -8}, {0.0, 0.0}, {}, {}, {0, 0, -1, -2, 0, 0, -1, -1}},
        {2, {kMeterNaN, -200.0}, {3.0, kMeterInf}, {}, {}, {0, 0, lo, lo, 0, 0, lo, lo}},
        {QStringLiteral("two"), {QStringLiteral("-6")}, {}, {}, {}, {lo, lo, -6, -6, lo, lo, -6, -6}},
    };
    for (const Case& c : cases) {
        StereoLevelMeter m;
        m.on_levels_frame(c.channels, c.rms, c.peak, c.rms_hold, c.peak_hold, 7);
        const std::array<double, 8> got{m.peak_db(0),      m.peak_db(1),      m.rms_db(0),      m.rms_db(1),
                                        m.peak_hold_db(0), m.peak_hold_db(1), m.rms_hold_db(0), m.rms_hold_db(1)};
        EXPECT_EQ(got, c.want) << c.channels.toString().toStdString();
    }
    // A value that is no number, or a level list that is no list, drops the whole frame.
    StereoLevelMeter m;
    m.on_levels_frame(2, QVariantList{-6.0, -6.0}, QVariantList{-3.0, -3.0});
    m.on_levels_frame(2, QVariantList{-60.0, QStringLiteral("x")}, QVariantList{-30.0, -30.0});
    m.on_levels_frame(2, QVariant(5), QVariantList{-30.0, -30.0});
    EXPECT_EQ(m.rms_db(0), -6.0);
    EXPECT_EQ(m.frames_seen(), 1);
    m.on_levels_frame();  // no arguments: silence
    EXPECT_EQ(m.peak_db(1), -144.0);
}

TEST(StereoLevelMeterDrawing, LevelsMapToLitSegmentsAndHoldMarkers) {
    StereoLevelMeter m;
    struct Case {
        double span, db;
        int lit, hold;
    };
    for (const Case c : {Case{144, -144, 0, -1}, Case{144, -200, 0, -1}, Case{144, 0, 431, 430},
                         Case{144, -72, 216, 215}, Case{72, -12, 359, 358}, Case{72, -6, 395, 394},
                         Case{72, -3, 413, 412}, Case{0, -3, 0, -1}}) {
        m.apply_state(QVariantMap{{"span_db", c.span}});
        EXPECT_EQ(m._lit_count(c.db), c.lit) << c.span << " " << c.db;
        EXPECT_EQ(m._index_from_db(c.db), c.hold) << c.span << " " << c.db;
    }
}

// At every width the 431 segments span the bar's pixels exactly, on whole pixels (fractional
// edges blend unevenly into a moire), in order, with a 1 px gap where the bar has room for one.
TEST(StereoLevelMeterDrawing, TheSegmentsSpanTheBarOnWholePixelsAtEveryWidth) {
    struct Case {
        int width;
        bool gaps;
    };
    for (const Case c : {Case{862, true}, Case{878, true}, Case{1000, true}, Case{1400, true}, Case{340, false},
                         Case{600, false}, Case{861, true}, Case{860, false}}) {
        SCOPED_TRACE(c.width);
        StereoLevelMeter m;
        m.resize(c.width, 14);
        m.show();
        const auto& segs = m.segment_rects(0);
        ASSERT_EQ(segs.size(), 431u);
        EXPECT_EQ(segs.front().left(), 0.0);
        EXPECT_EQ(segs.back().right(), c.width);
        EXPECT_EQ(m.segment_rects(1).front().top(), 8.0);
        for (std::size_t i = 0; i < segs.size(); ++i) {
            const QRectF& r = segs[i];
            EXPECT_EQ(r.left(), std::round(r.left())) << i;
            EXPECT_EQ(r.width(), std::round(r.width())) << i;
            if (c.gaps) {
                EXPECT_GE(r.width(), 1.0) << i;
            }
            if (i + 1 < segs.size()) {
                EXPECT_EQ(segs[i + 1].left() - r.right(), c.gaps ? 1.0 : 0.0) << i;
            }
        }
    }
}

// The scale over a fully lit meter: every light figure of its labels is ringed by the dark halo
// (none touches the orange), no figure reaches the top or bottom row (nothing is cut), and every
// label, its minus signs included, shows.
TEST(StereoLevelMeterDrawing, ScaleLabelsReadOverLitSegmentsAndAreNotCut) {
    for (const int width : {340, 878}) {
        SCOPED_TRACE(width);
        StereoLevelMeter m;
        m.resize(width, 14);
        m.on_levels_frame(2, QVariantList{0.0, -50.0}, QVariantList{0.0, -40.0});
        const QImage bars = meter_painted(m);
        m.setScaleOpacity(0.9);
        const QImage scaled = meter_painted(m);
        // A light pixel the scale put there (the hold markers are light grey too).
        const auto is_figure = [&](int x, int y) {
            const QColor c = scaled.pixelColor(x, y);
            return c != bars.pixelColor(x, y) && c.red() > 170 && c.green() > 170 && c.blue() > 170;
        };
        const auto is_bare_orange = [&](int x, int y) {
            const QColor c = scaled.pixelColor(x, y);
            return c == bars.pixelColor(x, y) && c.red() > 200 && c.blue() < 60;
        };
        int figures = 0;
        QSet<int> columns;
        for (int y = 0; y < scaled.height(); ++y)
            for (int x = 0; x < scaled.width(); ++x) {
                if (!is_figure(x, y)) continue;
                ++figures;
                columns.insert(x / 4);
                EXPECT_TRUE(y > 0 && y < scaled.height() - 1) << x << "," << y;
                for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint q(x + d.x(), y + d.y());
                    if (scaled.rect().contains(q)) {
                        EXPECT_FALSE(is_bare_orange(q.x(), q.y())) << x << "," << y;
                    }
                }
            }
        // 13 labels of two to four figures.
        EXPECT_GT(figures, 13 * 12);
        EXPECT_GT(columns.size(), 13 * 3);
    }
}

TEST(StereoLevelMeterDrawing, AtTheSizeHintALevelLightsItsShareOfTheBar) {
    // Span 144 at 340 px: -87 dB lights 171 of 431 segments, about 135 px; -6 dB about 326 px.
    struct Case {
        double rms;
        int px;
    };
    for (const Case c : {Case{-87.0, 135}, Case{-6.0, 326}, Case{-144.0, 0}, Case{0.0, 340}}) {
        StereoLevelMeter m;
        m.resize(m.sizeHint());
        ASSERT_EQ(m.width(), 340);
        m.on_levels_frame(2, QVariantList{c.rms, c.rms}, QVariantList{c.rms, c.rms});
        const QImage img = meter_painted(m);
        EXPECT_NEAR(meter_lit_pixels(img, 3), c.px, 2) << c.rms;
        EXPECT_NEAR(meter_lit_pixels(img, 10), c.px, 2) << c.rms;
    }
}

TEST(StereoLevelMeterDrawing, ScaleLabelsAndFont) {
    struct Case {
        double span;
        QStringList labels;
    };
    const Case cases[] = {
        {72, {"0", "-12", "-24", "-36", "-48", "-60", "-72"}},
        {12, {"0", "-12"}},
        {100.5, {"0", "-12", "-24", "-36", "-48", "-60", "-72", "-84", "-96"}},
        {0, {"0"}},
    };
    for (const Case& c : cases) {
        StereoLevelMeter m;
        m.apply_state(QVariantMap{{"span_db", c.span}});
        EXPECT_EQ(m.scale_labels(), c.labels) << c.span;
    }
    StereoLevelMeter m;
    EXPECT_EQ(m.scale_labels().size(), 13);
    for (const auto& [thickness, px] : std::vector<std::pair<int, int>>{{5, 12}, {2, 7}, {10, 14}, {15, 14}}) {
        m.setBarThickness(thickness);
        m.resize(340, m.minimumHeight());
        m.show();
        EXPECT_EQ(m.scale_font().pixelSize(), px) << thickness;
    }
}

QAction* meter_action(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->text() == text) return a;
        if (a->menu())
            if (QAction* found = meter_action(a->menu(), text)) return found;
    }
    return nullptr;
}

TEST(StereoLevelMeterMenu, TheMenuShowsTheSettingsAndItsPicksCallTheSetters) {
    QWidget window;
    auto* m = new StereoLevelMeter(&window);
    m->apply_state(QVariantMap{{"span_db", 72.0}, {"rms_window_mode", "instant"}});
    std::vector<QVariantMap> reports;
    m->set_settings_change_callback([&](const QVariantMap& s) { reports.push_back(s); });
    std::unique_ptr<QMenu> menu(m->context_menu_controller->menu.build());
    EXPECT_EQ(menu->objectName(), QStringLiteral("meterMenu"));
    EXPECT_EQ(menu->parentWidget(), &window);
    QStringList titles;
    for (QAction* a : menu->actions()) titles << a->text();
    EXPECT_EQ(titles.mid(1), (QStringList{"Enabled", "Indicator height", "Scale", "RMS window",
                                          "RMS response (Attack/Release)", "PEAK response (Attack/Release)"}));
    EXPECT_TRUE(meter_action(menu.get(), "Enabled")->isChecked());
    EXPECT_TRUE(meter_action(menu.get(), "5 px")->isChecked());
    EXPECT_TRUE(meter_action(menu.get(), QStringLiteral("-72…0 dB"))->isChecked());
    EXPECT_FALSE(meter_action(menu.get(), QStringLiteral("-144…0 dB"))->isChecked());
    EXPECT_TRUE(meter_action(menu.get(), "Momentary")->isChecked());
    meter_action(menu.get(), QStringLiteral("-36…0 dB"))->trigger();
    meter_action(menu.get(), "Enabled")->trigger();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].value("span_db").toDouble(), 36.0);
    EXPECT_FALSE(reports[1].value("enable").toBool());

    window.resize(400, 40);
    window.show();
    m->setGeometry(10, 10, 340, 14);
    m->on_levels_frame(2, QVariantList{-20.0, -34.0}, QVariantList{-10.0, -24.0}, QVariantList{-18.0, -30.0},
                       QVariantList{-4.0, -14.0});
    m->setScaleOpacity(0.9);
    test::save_screenshot(m, QStringLiteral("level_meter_scale"));
    menu->popup(QPoint(0, 0));
    meter_action(menu.get(), "Scale")->menu()->popup(QPoint(200, 40));
    test::save_screenshot(menu.get(), QStringLiteral("level_meter_menu"));
    test::save_screenshot(meter_action(menu.get(), "Scale")->menu(), QStringLiteral("level_meter_menu_scale"));
}

}  // namespace
}  // namespace vantoli
