// The level meter on the real widget (offscreen): its settings and setters, the level frames,
// the dB-to-segment mapping, the segments at every width (pixel checks on grabbed images), the
// scale, its settings menu, and bad spans, thicknesses and frames.

#include "vantoli/ui/widgets/peek_widget.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QCursor>
#include <QImage>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QSet>
#include <QTest>
#include <cmath>
#include <functional>
#include <limits>

#include "support/desktop_widgets.h"
#include "vantoli/ui/menus/peek_context_menu.h"
#include "vantoli/ui/windows/main_window_styles.h"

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

// ---------------------------------------------------------------- the bars' drawing

// The bars as the plain drawing paints them, segment by segment: every segment unlit, again at the
// peak's opacity below the peak's count and at the RMS's below the RMS's, then the peak hold and
// the RMS hold markers (a segment with no pixel of its own marks one).
void paint_bars_plainly(QPainter& p, const StereoLevelMeter& m) {
    p.setRenderHint(QPainter::Antialiasing, false);
    const MeterStyle& st = m.style();
    for (int bar = 0; bar < 2; ++bar) {
        const std::vector<QRectF>& rects = m.segment_rects(bar);
        const int segs = static_cast<int>(rects.size());
        const int peak_cnt = m._lit_count(m.peak_db(bar)), rms_cnt = m._lit_count(m.rms_db(bar));
        for (const QRectF& r : rects) p.fillRect(r, st.inactive);
        p.save();
        p.setOpacity(st.peak_opacity);
        for (int i = 0; i < std::min(peak_cnt, segs); ++i) p.fillRect(rects[static_cast<std::size_t>(i)], st.peak_fill);
        p.restore();
        p.save();
        p.setOpacity(st.rms_opacity);
        for (int i = 0; i < std::min(rms_cnt, segs); ++i) p.fillRect(rects[static_cast<std::size_t>(i)], st.rms_fill);
        p.restore();
        const auto marker = [&](int idx, const QColor& color) {
            if (idx < 0 || idx >= segs) return;
            QRectF r = rects[static_cast<std::size_t>(idx)];
            if (r.width() < 1.0) r.setWidth(1.0);
            p.fillRect(r, color);
        };
        marker(m._index_from_db(m.peak_hold_db(bar)), st.peak_hold_color);
        marker(m._index_from_db(m.rms_hold_db(bar)), st.rms_hold_color);
    }
}

QString style_sheet(const char* id) {
    return read_style_sheet(style_path_for_id(QString::fromLatin1(id), QString())).text;
}

// The meter in a host styled as the window is, rendered into an image of `format` at `scale`;
// with `plain`, the meter is hidden and the plain drawing painted where it stands.
QImage meter_in_host(QWidget& host, StereoLevelMeter& m, QImage::Format format, qreal scale, bool plain) {
    QImage img((QSizeF(host.size()) * scale).toSize(), format);
    img.setDevicePixelRatio(scale);
    img.fill(Qt::magenta);
    m.setVisible(!plain);
    host.render(&img);
    if (plain) {
        QPainter p(&img);
        p.translate(m.pos());
        p.setClipRect(m.rect());  // as a widget's own painter is
        paint_bars_plainly(p, m);
    }
    m.setVisible(true);
    return img;
}

struct MeterLevels {
    std::array<double, 2> rms, peak, rms_hold, peak_hold;
};

void show_levels(StereoLevelMeter& m, const MeterLevels& l) {
    m.on_levels_frame(2, QVariantList{l.rms[0], l.rms[1]}, QVariantList{l.peak[0], l.peak[1]},
                      QVariantList{l.rms_hold[0], l.rms_hold[1]}, QVariantList{l.peak_hold[0], l.peak_hold[1]});
}

// The bars copied from their strips put every pixel the plain drawing puts, in each style, at
// every size and thickness, span and device scale, for silence, full scale, RMS below and above
// the peak, holds on lit and unlit segments and both holds on one segment.
TEST(StereoLevelMeterDrawing, TheStripsPaintWhatTheSegmentByTheSegmentDrawingPaints) {
    const MeterLevels levels[] = {
        {{-144, -144}, {-144, -144}, {-144, -144}, {-144, -144}},
        {{0, 0}, {0, 0}, {0, 0}, {0, 0}},
        {{-20, -34}, {-10, -24}, {-18, -30}, {-4, -14}},
        {{-6, -60}, {-12, -70}, {-6, -50}, {-3, -65}},   // RMS above the peak
        {{-40, -40}, {-30, -30}, {-25, -25}, {-25, -25}},  // both holds on one segment
        {{-72, -1}, {-71.9, -0.5}, {-72, -0.1}, {-100, -0.2}},
        {{-143, -144}, {-142.5, -200}, {-143, -144}, {-142.5, -144}},
    };
    struct Size {
        int width;
        QVariant thickness;
        double span;
    };
    const Size sizes[] = {{862, 5, 144}, {340, 5, 72}, {1000, 10, 36}, {1400, 15, 144}, {200, 2, 12},
                          {878, 5.5, 144}, {431, 5, 0}};
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        QWidget host;
        host.setObjectName(QStringLiteral("centralwidget"));
        host.setAttribute(Qt::WA_StyledBackground);
        host.setStyleSheet(style_sheet(style));
        auto* m = new StereoLevelMeter(&host);
        for (const Size& size : sizes) {
            m->apply_state(QVariantMap{{"span_db", size.span}, {"bar_thickness", size.thickness}});
            m->setGeometry(3, 2, size.width, m->minimumHeight());
            host.resize(size.width + 6, m->minimumHeight() + 4);
            for (std::size_t k = 0; k < std::size(levels); ++k) {
                show_levels(*m, levels[k]);
                for (const auto format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied})
                    for (const qreal scale : {1.0, 2.0}) {
                        SCOPED_TRACE(QStringLiteral("%1, %2 px, thickness %3, span %4, levels %5, format %6, scale %7")
                                         .arg(style)
                                         .arg(size.width)
                                         .arg(size.thickness.toString())
                                         .arg(size.span)
                                         .arg(k)
                                         .arg(format)
                                         .arg(scale)
                                         .toStdString());
                        const QImage strips = meter_in_host(host, *m, format, scale, false);
                        const QImage plain = meter_in_host(host, *m, format, scale, true);
                        ASSERT_EQ(strips, plain);
                    }
            }
        }
    }
}

// Paint events of the meter, with the region each was asked to paint.
struct PaintLog : QObject {
    std::vector<QRegion> regions;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return QObject::eventFilter(o, e);
    }
};

// Delivers the repaints asked for so far (the window's update request is a posted event).
void deliver_paints() {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// A frame that shows what is shown already paints nothing; one that moves bar 0's levels
// repaints only the columns of bar 0 between the old and the new counts and the two markers that
// moved, and the meter then shows what the plain drawing shows.
TEST(StereoLevelMeterDrawing, OnlyWhatAFrameChangesIsRepainted) {
    QWidget host;
    host.resize(880, 20);
    auto* m = new StereoLevelMeter(&host);
    m->setGeometry(3, 2, 862, 14);
    host.show();
    ASSERT_TRUE(test::wait_exposed(&host));
    PaintLog log;
    m->installEventFilter(&log);
    const MeterLevels a{{-30, -40}, {-20, -35}, {-25, -38}, {-10, -30}};
    show_levels(*m, a);
    deliver_paints();
    ASSERT_FALSE(log.regions.empty());

    // The same levels, and levels that move by less than a segment: nothing to paint.
    log.regions.clear();
    show_levels(*m, a);
    show_levels(*m, MeterLevels{{-30.05, -40}, {-20.05, -35}, {-25, -38}, {-10, -30}});
    deliver_paints();
    EXPECT_TRUE(log.regions.empty());

    // Bar 0's peak and RMS rise a few segments and its peak hold moves; bar 1 stays.
    log.regions.clear();
    const MeterLevels b{{-27, -40}, {-17, -35}, {-25, -38}, {-5, -30}};
    show_levels(*m, b);
    deliver_paints();
    ASSERT_EQ(log.regions.size(), 1u);
    const QRegion painted = log.regions.front();
    const QRect bar0(0, 1, m->width(), 5);
    // QRect's contains (QRegion's asks for an overlap only).
    EXPECT_TRUE(bar0.contains(painted.boundingRect())) << "painted beyond bar 0";
    const auto& segs = m->segment_rects(0);
    const auto columns = [&](int first, int end) {
        return QRect(static_cast<int>(segs[static_cast<std::size_t>(first)].left()), 1,
                     static_cast<int>(segs[static_cast<std::size_t>(end)].left() - segs[static_cast<std::size_t>(first)].left()), 5);
    };
    // What changed (RMS -30 to -27: counts 341 to 350; peak -20 to -17: 371 to 380; peak hold
    // -10 to -5: markers 400 and 415) is repainted, and little else.
    const int rms_from = m->_lit_count(-30), rms_to = m->_lit_count(-27);
    const int peak_from = m->_lit_count(-20), peak_to = m->_lit_count(-17);
    QRegion changed = QRegion(columns(rms_from, rms_to)) + columns(peak_from, peak_to);
    for (const double hold : {-10.0, -5.0}) {
        const QRectF r = segs[static_cast<std::size_t>(m->_index_from_db(hold))];
        changed += QRect(static_cast<int>(r.left()), 1, static_cast<int>(std::max(1.0, r.width())), 5);
    }
    EXPECT_EQ(painted, changed);
    // What the window shows after the partial repaint (its backing store, as the platform hands
    // it to the screen) is what the plain drawing shows.
    const QImage window =
        host.screen()->grabWindow(host.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    const QImage plain = meter_in_host(host, *m, QImage::Format_RGB32, 1.0, true);
    EXPECT_EQ(window.copy(m->geometry()), plain.copy(m->geometry()));
}

// What the window shows of the meter (its backing store, as the platform hands it to the screen),
// and what it would show were the meter hidden and its bars painted plainly over the window.
QImage meter_on_screen(QWidget& window, StereoLevelMeter& m) {
    const QImage shot = window.screen()->grabWindow(window.winId()).toImage().convertToFormat(QImage::Format_RGB32);
    return shot.copy(QRect(m.mapTo(&window, QPoint()), m.size()));
}
QImage meter_plainly_over(QWidget& window, StereoLevelMeter& m) {
    QImage img(window.size(), QImage::Format_RGB32);
    img.fill(Qt::magenta);
    m.setVisible(false);
    window.render(&img);
    m.setVisible(true);
    QPainter p(&img);
    p.translate(m.mapTo(&window, QPoint()));
    p.setClipRect(m.rect());
    paint_bars_plainly(p, m);
    p.end();
    return img.copy(QRect(m.mapTo(&window, QPoint()), m.size()));
}

// The largest difference of one channel between two images of one size; 256 for other sizes.
int largest_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size()) return 256;
    int most = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            most = std::max({most, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                             std::abs(qBlue(p) - qBlue(q))});
        }
    return most;
}

// Between its segments the meter shows the window's background. Standing on the window itself
// it paints that background from its own copy, so a frame does not have the window paint first;
// the copy follows the window's style, size and the meter's place. Inside a panel it leaves the
// background to the window and is no opaque widget.
TEST(StereoLevelMeterDrawing, BetweenTheSegmentsTheWindowsBackgroundShowsAsItIsNow) {
    const QString gradient = QStringLiteral(
        "QWidget#meter_host { background: qlineargradient(spread:repeat, x1:0, y1:0, x2:0.023, y2:0.3, "
        "stop:0 #%1, stop:1 #%2); }");
    QWidget window;
    window.setObjectName(QStringLiteral("meter_host"));
    window.setAttribute(Qt::WA_StyledBackground);
    window.setStyleSheet(gradient.arg(QStringLiteral("102a44"), QStringLiteral("c0a070")));
    window.resize(900, 40);
    auto* panel = new QWidget(&window);
    panel->setGeometry(0, 20, 900, 20);
    auto* m = new StereoLevelMeter(&window);
    m->setGeometry(3, 2, 862, m->minimumHeight());
    // The pointer away from the window: over the meter it fades the scale in, an animation whose
    // labels the plain drawing does not have and whose stage at a grab depends on the clock.
    QCursor::setPos(window.screen(), window.screen()->geometry().bottomRight());
    window.show();
    ASSERT_TRUE(test::wait_exposed(&window));
    const MeterLevels a{{-30, -40}, {-20, -35}, {-25, -38}, {-10, -30}};
    const MeterLevels b{{-27, -44}, {-14, -33}, {-25, -36}, {-5, -31}};
    struct Step {
        const char* what;
        std::function<void()> change;
        bool on_window;
    };
    const Step steps[] = {
        {"shown", [] {}, true},
        {"restyled", [&] { window.setStyleSheet(gradient.arg(QStringLiteral("6a1020"), QStringLiteral("20e0a0"))); }, true},
        {"moved", [&] { m->move(9, 3); }, true},
        {"window resized", [&] { window.resize(1000, 40); }, true},
        {"in a panel", [&] { m->setParent(panel); m->move(5, 1); m->show(); }, false},
        {"panel restyled", [&] { window.setStyleSheet(gradient.arg(QStringLiteral("303030"), QStringLiteral("f0f0f0"))); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // A frame after the change and one after that, which repaints only what moved.
        show_levels(*m, a);
        deliver_paints();
        show_levels(*m, b);
        deliver_paints();
        EXPECT_EQ(m->testAttribute(Qt::WA_OpaquePaintEvent), step.on_window);
        ASSERT_FALSE(m->underMouse()) << "the scale fades in under the pointer";
        // Within 2 of each channel: Qt steps a gradient along each painted span, so a repaint
        // that starts elsewhere rounds a pixel differently; a stale background differs by far more.
        if (step.on_window) {
            EXPECT_LE(largest_difference(meter_on_screen(window, *m), meter_plainly_over(window, *m)), 2);
        }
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
