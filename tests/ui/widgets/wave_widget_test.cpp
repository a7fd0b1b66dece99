// The waveform view on the real widget (offscreen): its frame and labels, the play position and
// time label, the grow animation on a clock the test moves, the display columns, the status
// messages, media switching with the cache overlay, re-layout after resizes, seeking, the menu
// and its settings in the INI file of the test's private home, and bad input of every kind.

#include "vantoli/ui/widgets/wave_widget.h"

#include <gtest/gtest.h>

#include <QContextMenuEvent>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QImage>
#include <QMenu>
#include <QPaintEvent>
#include <QSettings>
#include <QSignalSpy>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>
#include <cmath>
#include <functional>
#include <limits>

#include "support/desktop_widgets.h"
#include "support/recording_logger.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

// The inner steps the tests drive one at a time.
struct WaveWidgetProbe {
    WaveWidget& w;
    void flush(bool force = false) { w._flush_pending_chunks(force); }
    void tick() { w._animate_wave_lines(); }
    void pulse() { w._animate_loading_pulse(w.loading_timer); }
    void resized() { w._on_resize_finished(); }
    std::size_t queued() const { return w._pending_chunks.size(); }
    float base_min(int i) const { return w._base_min[static_cast<std::size_t>(i)]; }
    float disp_max(int i) const { return w._disp_max[static_cast<std::size_t>(i)]; }
    int text_width_corr() const { return w._text_width_corr; }
    QBrush background() const { return w.scene->backgroundBrush(); }
    QFont status_font() const { return w._status_label->text_item->font(); }
    QRectF scene_rect() const { return w.scene->sceneRect(); }
    QGraphicsLineItem* line(int x) const { return w._disp_lines[static_cast<std::size_t>(x)]; }
    double opacity_for(double y1, double y2) {
        w._apply_wave_line_opacity(w._disp_lines.at(0), y1, y2);
        return w._disp_lines.at(0)->opacity();
    }
    bool flush_active() const { return w._flush_timer->isActive(); }
    bool animation_active() const { return w.animation_timer->isActive(); }
    bool loading_active() const { return w.loading_timer->isActive(); }
    int pulse_alpha() const { return w.loading_alpha; }
    std::uint64_t frames() const { return w._frame_pace->frames(); }
    bool frames_running() const { return w._frame_pace->isActive(); }
    int frame_interval() const { return w._frame_pace->interval(); }
    std::vector<QRectF> bands() const {
        std::vector<QRectF> out;
        for (auto* r : w._cache_rects) out.push_back(r->rect());
        return out;
    }
    void center(QGraphicsItem* item, int ady) { w._center_graphics_item(item, ady); }
    QGraphicsScene* scene() const { return w.scene; }
    QString last_status_text() const { return w._status_last_text; }
    QString cache_state() const { return w._cache_state; }
    QString cache_message() const { return w._cache_message; }
    std::vector<QGraphicsRectItem*> band_items() const { return w._cache_rects; }
    void fire_status_update() { w._apply_pending_status_text(); }
    void fire_debounce() { w._start_status_fade_out(); }
    void end_quick_fade() {
        w._status_quick_fade_out->setCurrentTime(w._status_quick_fade_out->duration());
    }
};

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const QColor kLine(255, 255, 255, 224);

// A clock the test moves by hand.
struct ManualClock {
    double t = 100.0;
    WaveWidget::Clock fn() {
        return [this] { return t; };
    }
};

QVariantList list(std::initializer_list<double> v) {
    QVariantList out;
    for (double d : v) out << d;
    return out;
}

void wipe_settings() {
    auto s = qsettings();
    s->remove(QLatin1String(WAVE_QSETTINGS_GROUP));
    s->sync();
}

// A widget of exactly `width` x `height` with one source current and seeking on, lines placed at
// once unless the test sets a duration.
struct Fixture {
    explicit Fixture(int width = 648, int height = 60, bool compact = false)
        : w(kLine, nullptr, WaveWidgetOptions{compact, width, width, height}), probe{w} {
        w.set_clock(clock.fn());
        w.set_wave_animation_speed_ms(0, false);
    }
    void media(const QString& path = QStringLiteral("/books/a.mp3")) {
        w.prepare_media(path);
        w.set_stream_mode(false);
    }
    // A wave of `points`, with chunks applied and finished.
    void wave(int points, const QVariantList& mins, const QVariantList& maxs, int duration_ms = 90000) {
        w.begin_wave("w1", w.current_media(), points, duration_ms);
        w.apply_chunk("w1", 0, mins, maxs);
        w.finish_wave("w1");
    }
    // Shown, exposed and laid out once, with a medium prepared: where the repaint tests start.
    bool show_with_media() {
        w.show();
        if (!test::wait_exposed(&w) || !test::run_gui_until([&] { return w.layouts_done() >= 1; }))
            return false;
        media();
        return true;
    }
    // Posted events, including those the delivery itself posts (a repaint's follow-ups).
    static void deliver() {
        for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
    }
    QImage on_screen() { return w.screen()->grabWindow(w.winId()).toImage(); }
    // Whatever is still to paint from the set-up is painted now, so later paints are the test's.
    void settle() {
        deliver();
        w.viewport()->repaint();
        deliver();
    }
    ManualClock clock;
    WaveWidget w;
    WaveWidgetProbe probe;
};

// ---------------------------------------------------------------- frame and labels

TEST(LabeledRectItem, PaddingElisionColoursAndLayout) {
    LabeledRectItem plain(QStringLiteral("abc"));
    EXPECT_EQ(plain.childItems().size(), 1);
    EXPECT_EQ(plain.zValue(), 6);
    EXPECT_EQ(plain.boundingRect(), plain.text_item->boundingRect());
    plain.setColors(QColor(Qt::red));
    EXPECT_EQ(plain.text_item->brush().color(), QColor(Qt::red));

    struct Case {
        double padding;
        int stored;
    };
    for (const Case c : {Case{-3, 0}, Case{2.9, 2}, Case{8, 8}, Case{kNaN, 0}, Case{1e308, 1000000000}}) {
        LabeledRectItem item(QStringLiteral("x"), std::nullopt, QColor(Qt::white), std::nullopt, c.padding);
        EXPECT_EQ(item.padding(), c.stored) << c.padding;
    }

    LabeledRectItem elided(QStringLiteral("a long text that cannot fit"));
    for (double m : {0.0, -5.0, 16.0, kNaN}) {
        elided.setText(QStringLiteral("a long text that cannot fit"), m);
        EXPECT_LE(QFontMetrics(elided.text_item->font()).horizontalAdvance(elided.text()), 12) << m;
    }
    elided.setText(QStringLiteral("fits"), 400);
    EXPECT_EQ(elided.text(), QStringLiteral("fits"));
    const QString huge(10000, QLatin1Char('w'));
    elided.setText(huge);
    EXPECT_EQ(elided.text(), huge);  // without a width the text stays whole
    const double before = LabeledRectItem(QStringLiteral("ab")).boundingRect().width();
    elided.setText(QStringLiteral("ab"));
    elided.setText(QStringLiteral("abcdefgh"));
    EXPECT_GT(elided.boundingRect().width(), before);

    LabeledRectItem boxed(QStringLiteral("label"), std::nullopt, QColor(Qt::white), QColor(10, 20, 30));
    EXPECT_EQ(boxed.text_item->pos(), QPointF(0, 0));  // laid out only by setPadding
    const QRectF r = boxed.text_item->boundingRect();
    boxed.setPadding(4);
    EXPECT_EQ(boxed.text_item->pos(), QPointF(4 - r.left(), 4 - r.top()));
    EXPECT_EQ(boxed.bg_item->rect(), QRectF(0, 4, r.width() + 8, r.height() + 2));
    EXPECT_EQ(boxed.bg_item->pen().color(), QColor(10, 20, 30));
}

// A status text is laid out to be read whole: one line when it fits, else two lines of even
// length, at a smaller size when the two lines would not hold it at the item's own; a text that
// fits at no size ends in an ellipsis at the smallest and is whole in the tool tip.
TEST(LabeledRectItem, FittedTextsWrapShrinkAndElideOnlyWhatCannotFit) {
    const QString online = QStringLiteral(
        "Could not open the online source: the server is unreachable or did not answer in time.");
    const QString german = QStringLiteral("Die Online-Quelle konnte nicht geöffnet werden: Der Server ist nicht erreichbar "
                                          "oder hat nicht rechtzeitig geantwortet.");
    struct Case {
        const char* name;
        QString text;
        double width, height;
        int lines;        // lines shown
        bool smaller;     // at a size below the item's own
        bool whole;
    };
    const Case cases[] = {
        {"short", QStringLiteral("Chapter One"), 488, 56, 1, false, true},
        {"the online source", online, 488, 56, 2, false, true},
        {"German", german, 488, 56, 2, true, true},
        {"two lines too low", online, 488, 24, 1, true, false},
        {"endless", QString(600, QLatin1Char('m')), 488, 56, 2, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LabeledRectItem item(QString(), QFont(QStringLiteral("MS Shell Dlg 2"), 14), QColor(Qt::white), QColor(0, 0, 0, 0), 0);
        item.text_item->setToolTip(QStringLiteral("stale"));
        item.fitText(c.text, c.width, c.height, 2, 9);
        const QStringList lines = item.text().split(QLatin1Char('\n'));
        EXPECT_EQ(lines.size(), c.lines) << item.text().toStdString();
        EXPECT_EQ(item.shows_whole_text(), c.whole);
        EXPECT_EQ(item.text_item->font().pointSize() < 14, c.smaller) << item.text_item->font().pointSize();
        EXPECT_GE(item.text_item->font().pointSize(), 9);
        EXPECT_LE(item.boundingRect().width(), c.width);
        EXPECT_LE(item.boundingRect().height(), c.height);
        if (c.whole) {
            EXPECT_EQ(lines.join(QLatin1Char(' ')), c.text);
            EXPECT_TRUE(item.text_item->toolTip().isEmpty());
        } else {
            EXPECT_TRUE(item.text().endsWith(QChar(0x2026)));
            EXPECT_EQ(item.text_item->toolTip(), c.text);
        }
        if (c.whole && lines.size() == 2) {
            // Even lines: neither is more than half as long again as the other.
            const QFontMetricsF m(item.text_item->font());
            const double a = m.horizontalAdvance(lines[0]), b = m.horizontalAdvance(lines[1]);
            EXPECT_LT(std::max(a, b), 1.5 * std::min(a, b)) << lines.join(QStringLiteral(" | ")).toStdString();
        }
        // The next text starts again from the item's own size.
        item.fitText(QStringLiteral("ok"), c.width, c.height, 2, 9);
        EXPECT_EQ(item.text_item->font().pointSize(), 14);
        EXPECT_TRUE(item.shows_whole_text());
    }
}

TEST(WaveWidgetFrame, TheTwoModesAndTheirSizeOptions) {
    wipe_settings();
    struct Case {
        WaveWidgetOptions o;
        int min_w, max_w, h, corr, font;
        int bg_alpha;
    };
    const Case cases[] = {
        {{}, 648, 2048, 60, 160, 14, 192},
        {{true, std::nullopt, std::nullopt, std::nullopt}, 260, 520, 36, 0, 12, 0},
        {{true, 300, std::nullopt, std::nullopt}, 300, 520, 36, 0, 12, 0},
        {{false, std::nullopt, std::nullopt, 48}, 648, 2048, 48, 160, 14, 192},
    };
    for (const Case& c : cases) {
        WaveWidget w(kLine, nullptr, c.o);
        WaveWidgetProbe p{w};
        EXPECT_EQ(w.minimumSize(), QSize(c.min_w, c.h));
        EXPECT_EQ(w.maximumSize(), QSize(c.max_w, c.h));
        EXPECT_EQ(p.text_width_corr(), c.corr);
        EXPECT_EQ(p.status_font().pointSize(), c.font);
        EXPECT_EQ(p.background().color(), QColor(48, 48, 48, c.bg_alpha));
        EXPECT_EQ(p.scene_rect(), QRectF(0, 0, w.width(), w.height()));
        EXPECT_EQ(w.objectName(), QStringLiteral("WaveWidget"));
        EXPECT_EQ(w.renderHints(), QPainter::Antialiasing);
        EXPECT_EQ(w.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        EXPECT_FALSE(w.is_stream_mode());
        EXPECT_EQ(w.get_play_position(), 0.0);
        EXPECT_TRUE(w.loading_visible());  // the start-up pulse
        EXPECT_EQ(w.anim_easing(), QStringLiteral("InOutBounce"));
        EXPECT_EQ(w.anim_duration_ms(), 8000);
    }
    // The window's form of the constructor keeps its callers.
    WaveWidget mini(nullptr, true);
    EXPECT_EQ(mini.maximumSize(), QSize(520, 36));
    EXPECT_TRUE(mini.compact());
}

TEST(WaveWidgetFrame, TheStartUpPulseRisesFallsAndHides) {
    Fixture f;
    for (int i = 0; i < 127; ++i) f.probe.pulse();
    EXPECT_TRUE(f.w.loading_visible());
    f.probe.pulse();
    EXPECT_FALSE(f.w.loading_visible());
    EXPECT_FALSE(f.probe.loading_active());
}

TEST(WaveWidgetFrame, CentringPutsTheItemAtTheViewsCentre) {
    Fixture f;
    f.w.show();
    ASSERT_TRUE(test::wait_exposed(&f.w));
    auto* item = f.probe.scene()->addRect(0, 0, 40, 10);
    f.probe.center(item, 0);
    EXPECT_EQ(item->sceneBoundingRect().center(), QPointF(324, 30));
    f.probe.center(item, -2);
    const QPointF once = item->pos();
    EXPECT_EQ(item->sceneBoundingRect().center(), QPointF(324, 28));
    f.probe.center(item, -2);
    EXPECT_EQ(item->pos(), once);  // a second call does not move it again
    item->setScale(2);
    f.probe.center(item, 0);
    EXPECT_EQ(item->sceneBoundingRect().center(), QPointF(324, 30));
}

// ---------------------------------------------------------------- play position and time label

TEST(WaveWidgetPosition, PositionsClampAndTheCursorTakesTheColumnsExtent) {
    Fixture f(600);
    f.media();
    f.w.set_duration_ms(3725900);
    struct Case {
        double pos, stored, x;
    };
    for (const Case c : {Case{1.7, 1.0, 599.5}, Case{-0.3, 0.0, -0.5}, Case{kNaN, 1.0, 599.5}, Case{0.5, 0.5, 299.5}}) {
        f.w.set_play_position(c.pos);
        EXPECT_EQ(f.w.get_play_position(), c.stored) << c.pos;
        EXPECT_EQ(f.w.progress_rect(), QRectF(0, 0, std::max(0.0, c.x + 0.5), 60)) << c.pos;
        EXPECT_EQ(f.w.cursor_line(), QLineF(c.x, 0, c.x, 60)) << c.pos;
    }
    EXPECT_EQ(f.w.time_text(), QStringLiteral("31:02 | 1:02:05"));  // 1862.95 and 3725.9 s truncated

    // With lines the cursor spans column 299's line.
    QVariantList mins, maxs;
    for (int i = 0; i < 600; ++i) {
        mins << -0.5;
        maxs << 0.25;
    }
    f.wave(600, mins, maxs, 3725900);
    f.w.set_play_position(0.5, true);
    EXPECT_EQ(f.w.cursor_line(), QLineF(299.5, 30 - 13, 299.5, 30 + 6.5));

    // Less than a pixel moves nothing but the stored position.
    const QRectF before = f.w.progress_rect();
    f.w.set_play_position(0.5005);
    EXPECT_EQ(f.w.progress_rect(), before);
    EXPECT_EQ(f.w.get_play_position(), 0.5005);
}

// The regions the view's viewport was asked to paint.
struct ViewportPaints : QObject {
    std::vector<QRegion> regions;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) regions.push_back(static_cast<QPaintEvent*>(e)->region());
        return QObject::eventFilter(o, e);
    }
    // What the viewport painted for `step`, in one region.
    QRegion painted_by(const std::function<void()>& step) {
        regions.clear();
        step();
        QRegion all;
        for (const QRegion& r : regions) all += r;
        return all;
    }
};

// A move of the played part repaints the stretch between its old and new edges, not all that was
// played, and the screen then shows what a full repaint draws, forward by a pixel or a few and
// back again.
TEST(WaveWidgetPosition, AMoveRepaintsOnlyTheStretchTheEdgeCrossed) {
    Fixture f(648, 60);
    ASSERT_TRUE(f.show_with_media());
    QVariantList mins, maxs;
    for (int i = 0; i < 648; ++i) {
        const double a = 0.2 + 0.7 * std::abs(std::sin(i / 7.0));
        mins << -a;
        maxs << a;
    }
    // 0.1 s a pixel: the moves below stay within one second, so the time label keeps its text.
    f.wave(648, mins, maxs, 64800);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w.loading_visible(); }, HANG_GUARD_MS));
    f.w.set_play_position(200.5 / 648);
    f.deliver();
    // Whatever is still to paint from the start is painted now.
    f.w.viewport()->repaint();
    f.deliver();
    ViewportPaints paints;
    f.w.viewport()->installEventFilter(&paints);
    struct Move {
        int to;
        bool same_second;
    };
    int from = 200;
    for (const Move m : {Move{201, true}, Move{203, true}, Move{209, true}, Move{60, false}, Move{61, true}}) {
        SCOPED_TRACE(m.to);
        paints.regions.clear();
        f.w.set_play_position((m.to + 0.5) / 648);
        ASSERT_EQ(f.w.progress_rect().width(), m.to);
        f.deliver();
        ASSERT_FALSE(paints.regions.empty());
        if (m.same_second) {
            QRegion painted;
            for (const QRegion& r : paints.regions) painted += r;
            const QRect strip(std::min(from, m.to) - 8, 0, std::abs(m.to - from) + 16, 60);
            EXPECT_TRUE(strip.contains(painted.boundingRect())) << "painted " << painted.boundingRect().x()
                                                                           << " + " << painted.boundingRect().width();
        }
        const QImage shown = f.on_screen();
        f.w.viewport()->repaint();
        EXPECT_EQ(shown, f.on_screen());
        from = m.to;
    }
    f.w.viewport()->removeEventFilter(&paints);
}

TEST(WaveWidgetPosition, DurationsAndStreamTimes) {
    Fixture f;
    f.media();
    for (const QVariant& bad : {QVariant(0), QVariant(-5), QVariant(), QVariant(QStringLiteral("abc")), QVariant(kNaN),
                                QVariant(std::numeric_limits<double>::infinity())}) {
        f.w.set_duration_ms(bad);
        EXPECT_EQ(f.w.duration_seconds(), 0.0) << bad.toString().toStdString();
        EXPECT_FALSE(f.w.time_label_visible());
    }
    f.w.set_duration_ms(125000);
    f.w.set_play_position(0.5);
    EXPECT_EQ(f.w.time_text(), QStringLiteral("1:02 | 2:05"));
    f.w.set_duration_ms(125000.4);
    EXPECT_EQ(f.w.duration_seconds(), 125.0);
    f.w.set_duration_ms(125001);
    EXPECT_EQ(f.w.duration_seconds(), 125.001);
    f.w.set_duration_ms(1e308);  // a huge duration shows, and no double is cast out of range
    EXPECT_TRUE(f.w.time_label_visible());

    f.w.set_stream_mode(true);
    EXPECT_FALSE(f.w.seek_enabled());
    EXPECT_FALSE(f.w.progress_visible());
    struct Case {
        QVariant sec;
        QString text;
    };
    for (const Case& c : {Case{12.9, "0:12"}, Case{12.2, "0:12"}, Case{-3, "0:00"}, Case{QStringLiteral("x"), "0:00"},
                          Case{3725.0, "1:02:05"}, Case{1e300, ""}}) {
        f.w.set_stream_position_seconds(c.sec);
        if (!c.text.isEmpty()) {
            EXPECT_EQ(f.w.time_text(), c.text) << c.sec.toString().toStdString();
        }
    }
    // While seeking is off the position stays.
    f.w.set_play_position(0.9, true);
    EXPECT_EQ(f.w.get_play_position(), 0.5);
}

// ---------------------------------------------------------------- grow animation

TEST(WaveWidgetAnimation, OpacityFollowsTheLinesHeight) {
    Fixture f(10);
    f.media();
    f.wave(10, list({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), list({0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_DOUBLE_EQ(f.probe.opacity_for(30, 30.5), 0.01);
    EXPECT_NEAR(f.probe.opacity_for(30, 30.51), 0.15 + 0.51 * 0.51 / 60, 1e-9);
    EXPECT_DOUBLE_EQ(f.probe.opacity_for(30, 38), 1.0);
}

TEST(WaveWidgetAnimation, NewColumnsGrowFromTheCentreAlongTheEasing) {
    Fixture f(4);
    f.w.set_wave_animation_speed_ms(8000, false);
    f.w.set_wave_animation_easing(QStringLiteral("Linear"), false);
    f.media();
    f.w.begin_wave("w1", "/books/a.mp3", 4, 4000);
    f.w.apply_chunk("w1", 0, list({-1, -0.5, 0, 0}), list({1, 0.5, 0, 0.5}));
    f.probe.flush();
    EXPECT_EQ(f.w.pending_animations(), 4);  // a flat column gets its entry too
    EXPECT_EQ(*f.w.line_ends(0), qMakePair(30.0, 30.0));
    f.clock.t += 4.0;
    f.probe.tick();
    EXPECT_EQ(*f.w.line_ends(0), qMakePair(17.0, 43.0));  // half way
    // A retarget keeps the start and the clock.
    f.w.apply_chunk("w1", 0, list({-0.5}), list({0.5}));
    f.probe.flush();
    EXPECT_EQ(f.w.pending_animations(), 4);
    f.probe.tick();
    EXPECT_EQ(*f.w.line_ends(0), qMakePair(23.5, 36.5));
    f.clock.t += 4.0;
    f.probe.tick();
    EXPECT_EQ(f.w.pending_animations(), 0);
    EXPECT_EQ(*f.w.line_ends(0), qMakePair(17.0, 43.0));
    EXPECT_EQ(*f.w.line_ends(3), qMakePair(30.0, 43.0));

    // A duration of 0 places every pending line at the next tick.
    f.w.apply_chunk("w1", 1, list({-1}), list({1}));
    f.probe.flush();
    EXPECT_EQ(f.w.pending_animations(), 1);
    f.w.set_wave_animation_speed_ms(0, false);
    f.probe.tick();
    EXPECT_EQ(f.w.pending_animations(), 0);
    EXPECT_EQ(*f.w.line_ends(1), qMakePair(4.0, 56.0));
}

// A grow step repaints only the columns that moved in it: flat columns, which stay on the centre
// line, and a step whose clock has not moved repaint nothing; the screen then shows what a full
// repaint draws at each step.
TEST(WaveWidgetAnimation, AStepRepaintsOnlyTheColumnsThatMoved) {
    Fixture f(648, 60);
    f.w.set_wave_animation_speed_ms(8000, false);
    f.w.set_wave_animation_easing(QStringLiteral("OutCubic"), false);
    ASSERT_TRUE(f.show_with_media());
    QVariantList mins, maxs;
    for (int i = 0; i < 648; ++i) {
        const double a = i >= 300 && i < 340 ? 0.3 + 0.6 * std::abs(std::sin(i / 5.0)) : 0.0;
        mins << -a;
        maxs << a;
    }
    f.wave(648, mins, maxs);
    ASSERT_EQ(f.w.pending_animations(), 648);  // the flat columns get their entries too
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w.loading_visible(); }, HANG_GUARD_MS));
    f.settle();
    ViewportPaints paints;
    f.w.viewport()->installEventFilter(&paints);
    for (const double dt : {0.5, 0.0, 2.0, 0.033, 5.5}) {
        SCOPED_TRACE(dt);
        const QRegion painted = paints.painted_by([&] {
            f.clock.t += dt;
            f.probe.tick();
            f.deliver();
        });
        if (dt == 0.0) {
            EXPECT_TRUE(painted.isEmpty()) << "painted " << painted.boundingRect().x() << " + "
                                           << painted.boundingRect().width();
            continue;
        }
        ASSERT_FALSE(painted.isEmpty());
        const QRect growing(300 - 8, 0, 40 + 16, 60);
        EXPECT_TRUE(growing.contains(painted.boundingRect()))
            << "painted " << painted.boundingRect().x() << " + " << painted.boundingRect().width();
        const QImage shown = f.on_screen();
        f.w.viewport()->repaint();
        EXPECT_EQ(shown, f.on_screen());
    }
    EXPECT_EQ(f.w.pending_animations(), 0);
    f.w.viewport()->removeEventFilter(&paints);
}

// A grow step repaints only the rows its lines took and take: a quiet wave grows in a band
// around the centre line, and the screen then shows what a full repaint draws.
TEST(WaveWidgetAnimation, AGrowStepRepaintsOnlyTheRowsItsLinesTake) {
    Fixture f(648, 60);
    f.w.set_wave_animation_speed_ms(8000, false);
    f.w.set_wave_animation_easing(QStringLiteral("OutBack"), false);  // overshoots its targets
    ASSERT_TRUE(f.show_with_media());
    QVariantList mins, maxs;
    for (int i = 0; i < 648; ++i) {
        const double a = 0.1 + 0.1 * std::abs(std::sin(i / 11.0));
        mins << -a;
        maxs << a;
    }
    f.wave(648, mins, maxs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w.loading_visible(); }, HANG_GUARD_MS));
    f.settle();
    ViewportPaints paints;
    f.w.viewport()->installEventFilter(&paints);
    for (const double dt : {0.4, 1.0, 2.0, 5.0}) {
        SCOPED_TRACE(dt);
        const QRegion painted = paints.painted_by([&] {
            f.clock.t += dt;
            f.probe.tick();
            f.deliver();
        });
        ASSERT_FALSE(painted.isEmpty());
        // Ends at most 0.2 of the 26 px half-height from the centre, and OutBack's overshoot.
        EXPECT_TRUE(QRect(0, 30 - 11, 648, 22).contains(painted.boundingRect()))
            << "painted rows " << painted.boundingRect().y() << " + " << painted.boundingRect().height();
        const QImage shown = f.on_screen();
        f.w.viewport()->repaint();
        EXPECT_EQ(shown, f.on_screen());
    }
    f.w.viewport()->removeEventFilter(&paints);
}

// A chunk pass repaints only the columns it moved: one that brings the values already shown
// repaints nothing, one that changes ten columns repaints those (with the pen's margin), and the
// screen then shows what a full repaint draws.
TEST(WaveWidgetAnimation, AChunkPassRepaintsOnlyTheColumnsItMoved) {
    Fixture f(648, 60);
    ASSERT_TRUE(f.show_with_media());
    QVariantList mins, maxs;
    for (int i = 0; i < 648; ++i) {
        mins << -0.2 - 0.5 * std::abs(std::sin(i / 7.0));
        maxs << 0.3 + 0.4 * std::abs(std::cos(i / 5.0));
    }
    f.wave(648, mins, maxs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w.loading_visible(); }, HANG_GUARD_MS));
    f.settle();
    ViewportPaints paints;
    f.w.viewport()->installEventFilter(&paints);
    const auto painted = [&] {
        QRegion all;
        for (const QRegion& r : paints.regions) all += r;
        paints.regions.clear();
        return all;
    };
    f.w.apply_chunk("w1", 200, mins.mid(200, 10), maxs.mid(200, 10));
    f.probe.flush(true);
    f.deliver();
    EXPECT_TRUE(painted().isEmpty());
    f.w.apply_chunk("w1", 200, list({-0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9, -0.9}),
                    list({0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9}));
    f.probe.flush(true);
    f.deliver();
    const QRegion moved = painted();
    ASSERT_FALSE(moved.isEmpty());
    EXPECT_TRUE(QRect(200 - 8, 0, 10 + 16, 60).contains(moved.boundingRect()))
        << "painted " << moved.boundingRect().x() << " + " << moved.boundingRect().width();
    const QImage shown = f.on_screen();
    f.w.viewport()->repaint();
    EXPECT_EQ(shown, f.on_screen());
    f.w.viewport()->removeEventFilter(&paints);
}

// While a wave is built, the pulse, the grow, the chunks' new lines and a status fade all show on
// the same frames, so the real event loop paints the view once per frame (clocks out of step
// painted it two to three times as often): the pulse tints the whole view and the growing columns
// move in the same paint.
TEST(WaveWidgetAnimation, EachFrameOfABuildPaintsTheViewOnce) {
    Fixture f(648, 60);
    f.w.set_clock({});  // the real clock: the grow moves at every frame
    f.w.set_wave_animation_speed_ms(8000, false);
    f.w.set_wave_animation_easing(QStringLiteral("Linear"), false);
    ASSERT_TRUE(f.show_with_media());
    QVariantList mins, maxs;
    for (int i = 0; i < 648; ++i) {
        mins << -0.8;
        maxs << 0.8;
    }
    f.w.begin_wave("w1", f.w.current_media(), 648, 90000);
    f.w.apply_chunk("w1", 0, mins, maxs);
    ASSERT_TRUE(test::run_gui_until([&] { return !f.probe.flush_active(); }));
    ASSERT_EQ(f.w.pending_animations(), 648);
    ASSERT_TRUE(f.probe.loading_active());
    ASSERT_TRUE(f.probe.animation_active());
    // One timer of the view runs the frames, at the pulse's pace while it runs (the flush's is
    // idle once its queue is empty).
    int running = 0;
    for (const QTimer* t : f.w.findChildren<QTimer*>()) running += t->isActive() ? 1 : 0;
    EXPECT_EQ(running, 1);
    EXPECT_EQ(f.probe.frame_interval(), 32);
    // A title fading in, whose animation clock runs at 60 a second, steps with the frames too.
    f.w.show_message(QStringLiteral("Chapter one"));
    f.settle();
    ViewportPaints paints;
    f.w.viewport()->installEventFilter(&paints);
    const std::uint64_t from = f.probe.frames();
    const double title_from = f.w.status_opacity();
    const auto ends_before = *f.w.line_ends(320);
    ASSERT_TRUE(QTest::qWaitFor([&] { return f.probe.frames() >= from + 40; }, HANG_GUARD_MS));
    const std::uint64_t frames = f.probe.frames() - from;
    f.w.viewport()->removeEventFilter(&paints);
    ASSERT_FALSE(paints.regions.empty());
    EXPECT_LE(paints.regions.size(), frames);
    for (const QRegion& r : paints.regions) EXPECT_TRUE(r.contains(f.w.viewport()->rect()));
    EXPECT_NE(*f.w.line_ends(320), ends_before);
    EXPECT_TRUE(f.w.loading_visible());
    EXPECT_GT(f.w.status_opacity(), title_from);
}

// Once the wave is built the pulse completes the swing it is in, a step a frame, stops at its next
// bottom and hides, and leaves the frames to the grow at the grow's own pace.
TEST(WaveWidgetAnimation, ThePulseCompletesItsSwingOnceTheWaveIsBuiltThenTheGrowGoesOnAlone) {
    struct Case {
        const char* name;
        int steps;  // pulse steps after the start, from alpha 0 brightening
        int frames;  // steps to the next bottom
    };
    const Case cases[] = {{"at the bottom", 0, 128}, {"brightening", 30, 98}, {"at the peak", 64, 64}, {"fading", 64 + 54, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(8, 60);
        f.w.set_wave_animation_speed_ms(8000, false);
        f.media();
        f.w.begin_wave("w1", f.w.current_media(), 8, 90000);
        f.w.apply_chunk("w1", 0, list({-1, -1, -1, -1, -1, -1, -1, -1}), list({1, 1, 1, 1, 1, 1, 1, 1}));
        f.probe.flush(true);
        for (int i = 0; i < c.steps; ++i) f.probe.pulse();
        f.w.finish_wave("w1");
        int prev = f.probe.pulse_alpha(), frames = 0;
        while (f.w.loading_visible() && frames <= 200) {
            f.probe.pulse();
            ++frames;
            EXPECT_EQ(std::abs(f.probe.pulse_alpha() - prev), 1) << "at frame " << frames;
            prev = f.probe.pulse_alpha();
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_FALSE(f.w.loading_visible());
        EXPECT_EQ(f.probe.pulse_alpha(), 0);
        EXPECT_FALSE(f.probe.loading_active());
        EXPECT_TRUE(f.probe.animation_active());
        EXPECT_EQ(f.probe.frame_interval(), 33);
    }
}

// What the pulse shows: the whole view tinted orange at the pulse's alpha over what is under it,
// and once it has faded after the build, exactly the view without it.
TEST(WaveWidgetPictures, ThePulseTintsTheWholeViewAndLeavesNoTrace) {
    Fixture f(648, 60);
    ASSERT_TRUE(f.show_with_media());
    f.w.begin_wave("w1", f.w.current_media(), 648, 90000);
    f.settle();
    while (f.probe.pulse_alpha() != 0) f.probe.pulse();
    const QImage bare = f.w.grab().toImage();
    for (int i = 0; i < 64; ++i) f.probe.pulse();
    ASSERT_EQ(f.probe.pulse_alpha(), 64);
    const QImage tinted = f.w.grab().toImage();
    const auto blend = [](int under, int over) { return under + (over - under) * 64 / 255.0; };
    for (const QPoint p : {QPoint(5, 5), QPoint(324, 30), QPoint(640, 55)}) {
        SCOPED_TRACE(p.x());
        const QColor u = bare.pixelColor(p), t = tinted.pixelColor(p);
        EXPECT_NEAR(t.red(), blend(u.red(), 217), 2);
        EXPECT_NEAR(t.green(), blend(u.green(), 116), 2);
        EXPECT_NEAR(t.blue(), blend(u.blue(), 52), 2);
    }
    f.w.finish_wave("w1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !f.w.loading_visible(); }, HANG_GUARD_MS));
    EXPECT_EQ(f.w.grab().toImage(), bare);
}

// The columns painted together, runs of one opacity in one call, give the pixels of each column
// drawn on its own: grown (full opacity), flat, growing, hidden and transparent neighbours, under a
// full and a half painter opacity.
TEST(WaveWidgetAnimation, ColumnsPaintedTogetherMatchEachDrawnOnItsOwn) {
    const std::vector<double> opacities = {1, 1, 1, 0.01, 0.01, 0.4, 0.41, 1, 0, 1, 0.7, 0.7, 1, 1, -1, 1, 0.2, 1};
    std::vector<QGraphicsLineItem*> columns;
    const QPen pen(kLine, 1);
    const auto make = [&](int x, double y1, double y2, double opacity) {
        auto* c = new wave_parts::WaveColumnItem(x, y1, x, y2);
        c->setPen(pen);
        c->setOpacity(opacity < 0 ? 1 : opacity);
        c->setVisible(opacity >= 0);
        columns.push_back(c);
    };
    for (int x = 0; x < 64; ++x) {
        const double op = opacities[static_cast<std::size_t>(x) % opacities.size()];
        const double h = op == 0.01 ? 0 : 3 + 20 * std::abs(std::sin(x / 3.0)) + 0.37 * (x % 5);
        make(x, 30 - h, 30 + h * 0.9, op);
    }
    wave_parts::WaveColumnsItem item(columns, nullptr);
    item.set_extent(64, 60);
    for (const double base : {1.0, 0.5}) {
        SCOPED_TRACE(base);
        QImage together(70, 64, QImage::Format_ARGB32_Premultiplied), alone = together;
        together.fill(QColor(48, 48, 48, 192));
        alone.fill(QColor(48, 48, 48, 192));
        {
            QPainter p(&together);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(2.5, 1.25);
            p.setOpacity(base);
            QStyleOptionGraphicsItem option;
            option.exposedRect = item.boundingRect();
            item.paint(&p, &option, nullptr);
        }
        {
            QPainter p(&alone);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(2.5, 1.25);
            for (const QGraphicsLineItem* c : columns) {
                if (!c->isVisible() || c->opacity() <= 0) continue;
                p.setOpacity(base * c->opacity());
                p.setPen(c->pen());
                p.drawLine(c->line());
            }
        }
        EXPECT_EQ(together, alone);
    }
    for (QGraphicsLineItem* c : columns) delete c;
}

// The columns drawn from their cached pixels give what the engine's antialiased stroke of each
// column gives, to within one level per channel: heights from none through a fraction of a pixel
// to the full view, ends on whole, half and odd fractions, upside-down columns, faint to opaque
// opacities, three pens, at device scales 1 and 2, on whole and fractional offsets, under a
// clip of two rectangles; and again after some columns changed, which redraws only those.
TEST(WaveWidgetAnimation, CachedColumnsMatchTheEnginesStroke) {
    struct Shape {
        double y1, y2;
    };
    const std::vector<Shape> shapes = {
        {30, 30},         {30, 30.3},        {29.8, 30.1},     {30.25, 30.75},  {4, 56},        {4.5, 55.5},
        {10.3, 20.7},     {10.995, 12.995},  {17.0001, 43.9},  {22.6, 22.6},    {40.2, 12.9},   {-3.7, 70.2},
        {29.49, 30.51},   {12.125, 47.875},  {3.999, 4.001},   {30.0, 31.0},    {25.75, 26.25}, {8.3333, 51.6667},
    };
    const std::vector<double> opacities = {1, 0.01, 0.154, 0.5, 0.3, 1, 0.999, 0.7, 0.05, 1, 0.42, 0, 1, 0.88};
    const std::vector<QColor> pens = {kLine, QColor(255, 255, 255, 192), QColor(200, 90, 30, 255)};
    const int n = 72;
    const auto column_at = [&](int x, int shift) {
        const Shape& s = shapes[static_cast<std::size_t>(x + shift) % shapes.size()];
        return std::pair{s, opacities[static_cast<std::size_t>(x * 5 + shift) % opacities.size()]};
    };
    for (const QColor& color : pens) {
        for (const double scale : {1.0, 2.0}) {
            for (const QPointF offset : {QPointF(0, 0), QPointF(3, 2), QPointF(2.5, 1.25), QPointF(0.3, 0.7)}) {
                SCOPED_TRACE(testing::Message() << color.name(QColor::HexArgb).toStdString() << " scale " << scale
                                                << " offset " << offset.x() << "," << offset.y());
                const QPen pen(color, 1);
                std::vector<QGraphicsLineItem*> columns;
                for (int x = 0; x < n; ++x) {
                    auto* c = new wave_parts::WaveColumnItem();
                    c->setPen(pen);
                    columns.push_back(c);
                }
                const auto shape_columns = [&](int shift) {
                    for (int x = 0; x < n; ++x) {
                        const auto [s, op] = column_at(x, shift);
                        columns[static_cast<std::size_t>(x)]->setLine(x, s.y1, x, s.y2);
                        columns[static_cast<std::size_t>(x)]->setOpacity(op);
                    }
                };
                wave_parts::WaveColumnsItem item(columns, nullptr);
                item.set_extent(n, 60);
                const QRegion clip = QRegion(0, 0, 30, 64) + QRegion(36, 10, 40, 50);
                const auto canvas = [&] {
                    QImage img(static_cast<int>((n + 8) * scale), static_cast<int>(68 * scale),
                               QImage::Format_ARGB32_Premultiplied);
                    img.setDevicePixelRatio(scale);
                    img.fill(QColor(48, 48, 48, 192));
                    return img;
                };
                // Within the item's bounds, which the view's repaints keep to (a column may reach
                // past them, past the view's edge).
                const auto begin = [&](QPainter& p, bool clipped) {
                    p.setRenderHint(QPainter::Antialiasing);
                    if (clipped) p.setClipRegion(clip);
                    p.translate(offset);
                    p.setClipRect(item.boundingRect(), clipped ? Qt::IntersectClip : Qt::ReplaceClip);
                };
                const auto cached = [&](QImage& img, bool clipped) {
                    QPainter p(&img);
                    begin(p, clipped);
                    QStyleOptionGraphicsItem option;
                    option.exposedRect = item.boundingRect();
                    item.paint(&p, &option, nullptr);
                };
                const auto stroked = [&](bool clipped) {
                    QImage img = canvas();
                    QPainter p(&img);
                    begin(p, clipped);
                    for (const QGraphicsLineItem* c : columns) {
                        if (c->opacity() <= 0) continue;
                        p.setOpacity(c->opacity());
                        p.setPen(c->pen());
                        p.drawLine(c->line());
                    }
                    return img;
                };
                const auto worst_level = [](const QImage& a, const QImage& b) {
                    int worst = 0;
                    for (int y = 0; y < a.height(); ++y)
                        for (int x = 0; x < a.width(); ++x) {
                            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                              std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
                        }
                    return worst;
                };
                // Drawn, drawn again unchanged, after a few columns changed (one of them to a point,
                // two side by side), and after all of them changed.
                for (const int step : {0, 1, 2, 3}) {
                    SCOPED_TRACE(step);
                    if (step == 0) shape_columns(0);
                    if (step == 2) {
                        columns[3]->setLine(3, 30, 3, 30);
                        item.columns_changed(3, 3);
                        columns[40]->setOpacity(0.25);
                        columns[41]->setLine(41, 15.5, 41, 47.25);
                        item.columns_changed(40, 41);
                    }
                    if (step == 3) {
                        shape_columns(7);
                        item.columns_changed(0, n - 1);
                    }
                    for (const bool clipped : {false, true}) {
                        QImage mine = canvas();
                        cached(mine, clipped);
                        EXPECT_LE(worst_level(mine, stroked(clipped)), 1) << (clipped ? "clipped" : "whole");
                    }
                }
                for (QGraphicsLineItem* c : columns) delete c;
            }
        }
    }
}

// ---------------------------------------------------------------- display columns

TEST(WaveWidgetDisplay, ColumnsReduceOrInterpolateTheBasePoints) {
    struct Case {
        int columns, points;
        QVariantList maxs;
        std::vector<double> shown;  // each column's maximum, NaN for a column not drawn
    };
    const Case cases[] = {
        {3, 3, list({0.1, 0.2, 0.3}), {0.1, 0.2, 0.3}},
        {3, 10, list({0.1, 0.9, 0.2, 0.3, 0.4, 0.8, 0.5, 0.1, 0.7, 0.6}), {0.9, 0.8, 0.7}},
        {5, 1, list({0.4}), {0.4, 0.4, 0.4, 0.4, 0.4}},
        {3, 2, list({0.2, 0.6}), {0.2, 0.4, 0.6}},
        {3, 2, QVariantList{kNaN, 0.6}, {0.6, 0.6, 0.6}},
        {4, 2, QVariantList{kNaN, kNaN}, {kNaN, kNaN, kNaN, kNaN}},
        {2, 4, QVariantList{QStringLiteral("0.5"), kNaN, kNaN, QStringLiteral("abc")}, {0.5, kNaN}},
        {3, 3, list({1.7, -3, 0.5}), {1.0, -1.0, 0.5}},
    };
    for (const Case& c : cases) {
        Fixture f(c.columns);
        f.media();
        QVariantList mins;
        for (int i = 0; i < c.points; ++i) mins << -0.1;
        f.wave(c.points, mins, c.maxs);
        ASSERT_EQ(f.w.line_count(), c.columns);
        for (int x = 0; x < c.columns; ++x) {
            const double want = c.shown[static_cast<std::size_t>(x)];
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(f.probe.disp_max(x))) << c.columns << "/" << c.points << " col " << x;
                EXPECT_EQ(*f.w.line_ends(x), qMakePair(30.0, 30.0));
            } else {
                EXPECT_NEAR(f.probe.disp_max(x), want, 1e-6) << c.columns << "/" << c.points << " col " << x;
                EXPECT_NEAR(f.w.line_ends(x)->second, 30 + want * 26, 1e-4);
            }
        }
    }
}

TEST(WaveWidgetDisplay, HalfAPixelMovesNothingAndClearingKeepsTheData) {
    Fixture f(2, 72);  // a full scale of 32 px, so half a pixel is exact in float32
    f.media();
    f.wave(2, list({-0.5, -0.5}), list({0.5, 0.5}));
    // 0.5 px off is left alone; 0.51 px moves the line.
    f.w.apply_chunk("w1", 0, list({-0.5, -0.5}), QVariantList{0.5 + 0.5 / 32, 0.5 + 0.51 / 32});
    f.probe.flush();
    EXPECT_EQ(f.w.line_ends(0)->second, 52.0);
    EXPECT_NEAR(f.w.line_ends(1)->second, 52.51, 1e-4);

    f.w.set_duration_ms(90000);
    f.w.clear_wave(0.25, true);
    EXPECT_EQ(f.w.line_count(), 0);
    EXPECT_EQ(f.w.base_points(), 2);
    EXPECT_TRUE(f.w.progress_visible());
    EXPECT_TRUE(f.w.time_label_visible());
    f.w.clear_wave();
    EXPECT_EQ(f.w.get_play_position(), 0.0);
    EXPECT_FALSE(f.w.progress_visible());
}

// ---------------------------------------------------------------- wave intake

TEST(WaveWidgetIntake, PassesAreBoundedAndFinishAppliesTheRest) {
    Fixture f(10);
    f.media();
    f.w.begin_wave("w1", "/books/a.mp3", 10, 4000);
    for (int i = 0; i < 10; ++i) f.w.apply_chunk("w1", i, list({-0.5}), list({0.5}));
    EXPECT_EQ(f.probe.queued(), 10u);
    EXPECT_TRUE(std::isnan(f.probe.base_min(0)));  // nothing applied before a pass
    f.probe.flush();
    EXPECT_EQ(f.probe.queued(), 6u);
    EXPECT_TRUE(f.probe.flush_active());
    f.w.finish_wave("w1");
    EXPECT_EQ(f.probe.queued(), 0u);
    EXPECT_TRUE(f.w.wave_complete());
    EXPECT_EQ(f.w.line_ends(9)->second, 43.0);
    f.probe.flush();
    EXPECT_FALSE(f.probe.flush_active());

    // A pass stops starting chunks once its budget is spent (a clock that moves 4 ms per read).
    f.w.set_clock([&f] { return f.clock.t += 0.004; });
    for (int i = 0; i < 3; ++i) f.w.apply_chunk("w1", i, list({-0.1}), list({0.1}));
    f.probe.flush();
    EXPECT_EQ(f.probe.queued(), 2u);
}

TEST(WaveWidgetIntake, RepeatedStartsKeepOrRestartTheData) {
    Fixture f(4);
    f.media();
    f.w.set_duration_ms(90000);
    f.wave(4, list({-0.5, -0.5, -0.5, -0.5}), list({0.5, 0.5, 0.5, 0.5}), 4000);
    // Same points, duration within 0.05 s: the data stay, chunks of the old id are dropped.
    f.w.apply_chunk("w1", 0, list({-0.9}), list({0.9}));
    f.w.begin_wave("w2", "/BOOKS/../books/a.mp3", 4, 4040);
    EXPECT_EQ(f.w.wave_id().toString(), QStringLiteral("w2"));
    EXPECT_EQ(f.probe.queued(), 0u);
    EXPECT_EQ(f.probe.base_min(0), -0.5f);
    EXPECT_EQ(f.w.line_ends(0)->second, 43.0);
    f.w.apply_chunk("w1", 1, list({-0.9}), list({0.9}));
    EXPECT_EQ(f.probe.queued(), 0u);
    // 0.05 s off: the arrays start again.
    f.w.begin_wave("w3", "/books/a.mp3", 4, 4100);
    EXPECT_TRUE(std::isnan(f.probe.base_min(0)));
    EXPECT_TRUE(f.w.loading_visible());
    // Another path, or no media: nothing changes.
    f.w.begin_wave("w4", "/books/b.mp3", 4, 4000);
    EXPECT_EQ(f.w.wave_id().toString(), QStringLiteral("w3"));
    // A late chunk of a finished wave is still applied.
    f.w.finish_wave("w3");
    f.w.apply_chunk("w3", 2, list({-1}), list({1}));
    f.probe.flush();
    EXPECT_EQ(f.w.line_ends(2)->second, 56.0);
}

// The waveform service hears that a track plays before the window does, so its wave may come
// first (at once from its cache): the wave waits and is drawn when its source becomes current.
TEST(WaveWidgetIntake, AWaveThatComesBeforeItsSourceIsDrawnOnceTheSourceIsCurrent) {
    const QString a = QStringLiteral("/books/a.mp3");
    const auto first_half = [](Fixture& f, const char* id, const QString& path) {
        f.w.begin_wave(id, path, 4, 4000);
        f.w.apply_chunk(id, 0, list({-0.5, -0.5}), list({0.5, 0.5}));
    };
    const auto second_half = [](Fixture& f, const char* id) {
        f.w.apply_chunk(id, 2, list({-1, -1}), list({1, 1}));
        f.w.finish_wave(id);
    };
    const auto drawn = [](const Fixture& f, const char* id) {
        return f.w.wave_id().toString() == QLatin1String(id) && f.w.wave_complete() && f.w.line_count() == 4 &&
               f.w.line_ends(1)->second == 43.0 && f.w.line_ends(3)->second == 56.0;
    };
    struct Case {
        const char* name;
        std::function<void(Fixture&)> before;
    };
    const Case cases[] = {
        {"nothing current yet", [](Fixture&) {}},
        {"the previous track still current", [](Fixture& f) { f.media(QStringLiteral("/books/b.mp3")); }},
        {"after a stop", [](Fixture& f) {
             f.media(QStringLiteral("/books/b.mp3"));
             f.w.reset();
         }},
    };
    for (const Case& c : cases) {
        Fixture f(4);
        c.before(f);
        first_half(f, "w1", a);
        second_half(f, "w1");
        EXPECT_FALSE(f.w.wave_complete()) << c.name;
        f.media(a);
        EXPECT_TRUE(drawn(f, "w1")) << c.name;
    }
    {
        // A wave still coming: its first half waits, the rest arrives as usual.
        Fixture f(4);
        first_half(f, "w1", a);
        f.media(a);
        EXPECT_FALSE(f.w.wave_complete());
        EXPECT_TRUE(f.probe.flush_active());
        f.probe.flush();
        EXPECT_EQ(f.w.line_ends(1)->second, 43.0);
        second_half(f, "w1");
        f.probe.flush(true);
        EXPECT_TRUE(drawn(f, "w1"));
    }
    {
        // Only the latest early wave waits; the chunks of one it replaced are dropped.
        Fixture f(4);
        first_half(f, "w1", a);
        first_half(f, "w2", a);
        second_half(f, "w1");
        second_half(f, "w2");
        f.media(a);
        EXPECT_TRUE(drawn(f, "w2"));
    }
    {
        // Another source becoming current, or a stop, drops the waiting wave.
        Fixture f(4);
        first_half(f, "w1", a);
        second_half(f, "w1");
        f.media(QStringLiteral("/books/c.mp3"));
        f.media(a);
        EXPECT_FALSE(f.w.wave_id().isValid());
        EXPECT_EQ(f.w.line_count(), 0);
        first_half(f, "w2", QStringLiteral("/books/d.mp3"));
        second_half(f, "w2");
        f.w.reset();
        f.media(QStringLiteral("/books/d.mp3"));
        EXPECT_FALSE(f.w.wave_id().isValid());
    }
}

TEST(WaveWidgetIntake, BadWaveCallsDrawNothingOrWhatFits) {
    Fixture f(4);
    f.media();
    const double huge = std::ldexp(1.0, 40);
    for (const QVariant& points : {QVariant(huge), QVariant(-5), QVariant(kNaN), QVariant(QStringLiteral("x")),
                                   QVariant(1048577), QVariant()}) {
        f.w.begin_wave("big", "/books/a.mp3", points, 1000);
        EXPECT_EQ(f.w.base_points(), 0) << points.toString().toStdString();
        f.w.apply_chunk("big", 0, list({-1}), list({1}));
        EXPECT_EQ(f.probe.queued(), 0u);
    }
    f.w.begin_wave("w", "/books/a.mp3", 4, 1000);
    struct Case {
        QVariant id, start, mins, maxs;
    };
    const Case cases[] = {
        {"other", 0, list({-1}), list({1})},                      // a foreign id
        {QVariantList{}, 0, list({-1}), list({1})},               // an id that is no text
        {"w", huge, list({-1}), list({1})},                       // past the end
        {"w", QStringLiteral("zz"), list({-1}), list({1})},       // a start that is no number
        {"w", kNaN, list({-1}), list({1})},                       // nor is this
        {"w", 0, QVariant(7), list({1})},                         // no list
        {"w", 0, QVariantList{}, list({1})},                      // empty
    };
    for (const Case& c : cases) f.w.apply_chunk(c.id, c.start, c.mins, c.maxs);
    f.probe.flush(true);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(*f.w.line_ends(x), qMakePair(30.0, 30.0)) << x;
    // Unequal lists write the shorter; a negative start writes from 0; the end is cut off.
    f.w.apply_chunk("w", -3, list({-0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5}),
                    QVariantList{0.5, QStringLiteral("0.5"), kNaN, 0.5, 0.5, 0.5, 0.5});
    f.w.apply_chunk("w", 3, list({-1, -1}), list({1, 1}));
    f.probe.flush(true);
    EXPECT_EQ(f.w.line_ends(0)->second, 43.0);
    EXPECT_EQ(f.w.line_ends(1)->second, 43.0);
    EXPECT_EQ(*f.w.line_ends(2), qMakePair(30.0, 30.0));  // its maximum was NaN
    EXPECT_EQ(f.w.line_ends(3)->second, 56.0);
    f.w.finish_wave(QVariantMap{});
    EXPECT_FALSE(f.w.wave_complete());
}

// ---------------------------------------------------------------- status messages

TEST(WaveWidgetStatus, OrdinaryInstantStickyAndHidden) {
    Fixture f;
    struct Case {
        bool sticky, instant;
        double opacity;
    };
    for (const Case c : {Case{false, false, 0.0}, Case{false, true, 1.0}, Case{true, false, 0.0}, Case{true, true, 1.0}}) {
        f.w.show_message(QStringLiteral(" Hello "), QStringLiteral(" ERROR "), 100, c.sticky, false, false, c.instant);
        EXPECT_EQ(f.w.status_text(), QStringLiteral("Hello"));
        EXPECT_EQ(f.w.status_kind(), QStringLiteral("error"));
        EXPECT_EQ(f.w.status_sticky(), c.sticky);
        EXPECT_EQ(f.w.status_opacity(), c.opacity);
    }
    f.w.show_message(QStringLiteral("   "), QStringLiteral("info"), 0, false, true);
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Hello"));  // a blank text changes nothing
    f.w.show_message(QStringLiteral("x"), QStringLiteral("   "));
    EXPECT_EQ(f.w.status_kind(), QString());
    f.w.hide_message(false);
    EXPECT_TRUE(f.w.status_text().isEmpty());
    EXPECT_FALSE(f.w.status_sticky());

    // A markup-looking text is shown as it stands, and a long one is elided at the right.
    f.w.show_message(QStringLiteral("<b>bold</b> ") + QString(10000, QLatin1Char('m')), QStringLiteral("info"), 0,
                     false, false, false, true);
    EXPECT_TRUE(f.w.status_text().startsWith(QStringLiteral("<b>bold</b>")));
    EXPECT_TRUE(f.w.status_text().endsWith(QChar(0x2026)));
}

TEST(WaveWidgetStatus, FadeOnlyTextsAreTakenAtMostOncePerUpdate) {
    Fixture f;
    for (const char* t : {"Volume: 10%", "Volume: 11%", "Volume: 12%"})
        f.w.show_message(QString::fromLatin1(t), QStringLiteral("volume"), 500, false, false, true);
    EXPECT_TRUE(f.w.status_text().isEmpty());  // until the update time-out
    f.probe.fire_status_update();
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Volume: 12%"));
    EXPECT_EQ(f.w.status_opacity(), 1.0);
    f.probe.fire_debounce();
    f.probe.end_quick_fade();
    EXPECT_TRUE(f.w.status_text().isEmpty());
    f.w.show_message(QStringLiteral("Volume: 12%"), QStringLiteral("volume"), 500, false, false, true);
    f.probe.fire_status_update();
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Volume: 12%"));  // shown again after it went
}

TEST(WaveWidgetStatus, AnErrorStopsTheWaveAndAStickyErrorGoesWithTheNextWave) {
    Fixture f;
    f.media();
    f.wave(4, list({-1, -1, -1, -1}), list({1, 1, 1, 1}));
    f.w.show_error(QString());
    EXPECT_EQ(f.w.line_count(), 648);
    f.w.show_error(QStringLiteral("Cannot decode"), true);
    EXPECT_EQ(f.w.line_count(), 0);
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Cannot decode"));
    f.w.begin_wave("w2", "/books/a.mp3", 8, 1000);
    EXPECT_TRUE(f.w.status_text().isEmpty());
}

// ---------------------------------------------------------------- media and cache overlay

TEST(WaveWidgetMedia, PathKeys) {
    struct Case {
        QString a, b;
        bool same;
    };
    const Case cases[] = {
        {" /books/a.mp3 ", "/books/a.mp3", true},
        {"/books//x/../a.mp3", "/books/a.mp3", true},
        {"/Books/a.mp3", "/books/a.mp3", false},  // Linux names keep their case
        {"/books/a\\b.mp3", "/books/a/b.mp3", false},
        {"http://Host/A.mp3", "http://host/a.mp3", false},
        {"http://host/a.mp3 ", "http://host/a.mp3", true},
        {"http://host/x/../a.mp3", "http://host/a.mp3", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WaveWidget::_media_path_key(c.a) == WaveWidget::_media_path_key(c.b), c.same) << c.a.toStdString();
}

TEST(WaveWidgetMedia, ANewSourceClearsTheOldOnesDrawing) {
    Fixture f;
    EXPECT_FALSE(f.w.prepare_media(QStringLiteral("  ")));
    EXPECT_FALSE(f.w.media_active());
    f.media();
    f.w.set_duration_ms(90000);
    f.w.set_media_cache_status("caching", 1, 100, QVariantList{QVariant(list({0.1, 0.2}))}, {}, {});
    f.wave(2, list({-1, -1}), list({1, 1}));
    EXPECT_FALSE(f.w.prepare_media(QStringLiteral("/books/./a.mp3")));
    EXPECT_EQ(f.w.current_media(), QStringLiteral("/books/./a.mp3"));
    EXPECT_EQ(f.w.line_count(), 648);
    EXPECT_TRUE(f.w.prepare_media(QStringLiteral("/books/b.mp3")));
    EXPECT_EQ(f.w.line_count(), 0);
    EXPECT_EQ(f.w.cache_band_count(), 0);
    EXPECT_FALSE(f.w.progress_visible());
    EXPECT_FALSE(f.w.time_label_visible());
    EXPECT_FALSE(f.w.seek_enabled());
    EXPECT_FALSE(f.w.stream_mode().has_value());
    f.w.reset();
    EXPECT_TRUE(f.w.prepare_media(QStringLiteral("/books/b.mp3")));
}

TEST(WaveWidgetMedia, CacheStatusesDrawBandsAndBufferingNotices) {
    Fixture f;
    const QString url = QStringLiteral("http://127.0.0.1/ch.mp3");
    f.w.set_media_cache_status("caching", 1, 100, {}, {}, url);
    EXPECT_FALSE(f.w.media_active());
    f.w.set_media_cache_status("buffering_start", 0, 100, {}, {}, url);
    EXPECT_EQ(f.w.current_media(), url);
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Buffering..."));
    EXPECT_EQ(f.w.status_opacity(), 1.0);

    const QVariantList ranges{QVariant(list({-0.5, 0.2})), QVariant(list({0.3, 0.3})), QVariant(list({0.9, 1.7})),
                              QVariant(QVariantList{QStringLiteral("abc"), 0.5}), QVariant(list({0.6, 0.4}))};
    f.w.set_media_cache_status("caching", 50, 100, ranges, {}, url);
    EXPECT_EQ(f.w.cached_ranges(), (QList<QPair<double, double>>{{0.0, 0.2}, {0.9, 1.0}}));
    const auto bands = f.probe.bands();
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_EQ(bands[0], QRectF(0, 0, 129.6, 60));
    EXPECT_NEAR(bands[1].x(), 583.2, 1e-9);
    EXPECT_NEAR(bands[1].width(), 64.8, 1e-9);
    EXPECT_TRUE(f.w.status_sticky() == false);  // the buffering notice fades out

    f.w.set_media_cache_status("caching", 50, 100, QVariantList{QVariant(list({0.5, 0.5001}))}, {}, url);
    EXPECT_EQ(f.probe.bands().at(0), QRectF(324, 0, 1, 60));
    f.w.set_media_cache_status("caching", 50, 100, QVariantList{QVariant(QVariantList{kNaN, 0.5}), QVariant(list({0.2, kNaN}))},
                               {}, url);
    EXPECT_EQ(f.w.cached_ranges(), (QList<QPair<double, double>>{{0.2, 1.0}}));
    f.w.set_media_cache_status("caching", 50, 0, QVariantList{QVariant(list({0.1, 0.2}))}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 0);
    f.w.set_media_cache_status("buffering_seek", 50, 0, QVariantList{QVariant(list({0.1, 0.2}))}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 1);
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Buffering..."));
    // A range that is no pair stops the status there: the bands stay as they were.
    f.w.set_media_cache_status("caching", 50, 100, QVariantList{QVariant(list({0.1, 0.2, 0.3}))}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 1);
    f.w.set_media_cache_status("caching", 50, 100, QVariantList{QVariant(7)}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 1);
    f.w.set_media_cache_status("buffering_error", 50, 100, {}, {}, url);
    EXPECT_EQ(f.w.status_text(), QStringLiteral("Could not cache this position"));
    EXPECT_EQ(f.w.status_kind(), QStringLiteral("error"));
    // Unknown states act as caching; another source's status is ignored.
    f.w.set_media_cache_status(" Caching", 50, 100, QVariantList{QVariant(list({0.0, 0.5}))}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 1);
    f.w.set_media_cache_status("caching", 50, 100, QVariantList{QVariant(list({0.0, 0.1})), QVariant(list({0.2, 0.3}))},
                               {}, QStringLiteral("http://127.0.0.1/other.mp3"));
    EXPECT_EQ(f.w.cache_band_count(), 1);
    f.w.set_media_cache_status("complete", 100, 100, {}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 0);
    EXPECT_EQ(f.w.status_kind(), QStringLiteral("error"));  // an error message stays

    // 100,000 ranges are all kept, and drawn with at most one band per pixel column.
    QVariantList many;
    for (int i = 0; i < 100000; ++i) many << QVariant(list({i / 100000.0, (i + 0.5) / 100000.0}));
    f.w.set_media_cache_status("caching", 50, 100, many, {}, url);
    EXPECT_EQ(f.w.cached_ranges().size(), 100000);
    EXPECT_GE(f.w.cache_band_count(), 1);
    EXPECT_LE(f.w.cache_band_count(), 648);
    f.w.set_media_cache_status("disabled", 0, 0, {}, {}, url);
    EXPECT_EQ(f.w.cache_band_count(), 0);
}

// A range that is no (start, end) pair is the caller's fault: the status stops there, after its
// state and message are stored and before the ranges, the bands and the notice change; the
// widget logs it and throws nothing. Well-formed statuses log nothing.
TEST(WaveWidgetMedia, ARangeThatIsNoPairStopsTheStatusWithALogLine) {
    const QString url = QStringLiteral("http://127.0.0.1/ch.mp3");
    const std::string line = "WaveWidget: a cached range is not a (start, end) pair";
    struct Case {
        const char* name;
        QVariant bad;  // invalid: a well-formed status
    };
    const Case cases[] = {
        {"a number", QVariant(7)},
        {"three values", QVariant(list({0.1, 0.2, 0.3}))},
        {"one value", QVariant(list({0.1}))},
        {"no values", QVariant(QVariantList{})},
        {"a text", QVariant(QStringLiteral("0.1, 0.2"))},
        {"a mapping", QVariant(QVariantMap{{"start", 0.1}, {"end", 0.2}})},
        {"none", QVariant::fromValue(nullptr)},
        {"well formed, numbers as texts and NaN", QVariant()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto log = std::make_shared<test::RecordingLogger>();
        f.w.set_logger(log);
        f.w.set_media_cache_status("buffering_start", 0, 100, QVariantList{QVariant(list({0.1, 0.2}))}, {}, url);
        ASSERT_EQ(f.probe.bands().size(), 1u);
        f.w.show_message(QStringLiteral("before"), QStringLiteral("info"), 0, true, false, false, true);
        QVariantList ranges{QVariant(list({0.5, 0.6}))};
        const bool bad = c.bad.isValid();
        ranges << (bad ? c.bad : QVariant(QVariantList{QStringLiteral("0.7"), kNaN}));
        EXPECT_NO_THROW(f.w.set_media_cache_status("buffering_seek", 20, 100, ranges, QStringLiteral("Waiting"), url));
        EXPECT_EQ(f.probe.cache_state(), QStringLiteral("buffering_seek"));
        EXPECT_EQ(f.probe.cache_message(), QStringLiteral("Waiting"));
        if (bad) {
            EXPECT_EQ(f.w.cached_ranges(), (QList<QPair<double, double>>{{0.1, 0.2}}));
            ASSERT_EQ(f.probe.bands().size(), 1u);
            EXPECT_NEAR(f.probe.bands()[0].x(), 64.8, 1e-9);
            EXPECT_EQ(f.w.status_text(), QStringLiteral("before"));
            EXPECT_EQ(log->matching(LogLevel::Warning, "WaveWidget: "), std::vector<std::string>{line});
        } else {
            EXPECT_EQ(f.w.cached_ranges(), (QList<QPair<double, double>>{{0.5, 0.6}, {0.7, 1.0}}));
            EXPECT_EQ(f.probe.bands().size(), 2u);
            EXPECT_EQ(f.w.status_text(), QStringLiteral("Waiting"));
            EXPECT_TRUE(log->lines().empty());
        }
        // The next status is taken as usual.
        f.w.set_media_cache_status("caching", 30, 100, QVariantList{QVariant(list({0.0, 0.3}))}, {}, url);
        EXPECT_EQ(f.w.cached_ranges(), (QList<QPair<double, double>>{{0.0, 0.3}}));
        EXPECT_EQ(log->lines().size(), bad ? 1u : 0u);
    }
}

// The bands as the widget draws them look exactly as one rectangle item per range would: the
// same picture for a few ranges, fractional edges, a range under a pixel wide and one at the end.
// Ranges that share a pixel column are drawn as one band; the columns they tint stay the same.
TEST(WaveWidgetMedia, TheCachedBandsLookAsOneRectanglePerRange) {
    struct Scene {
        Fixture f{648, 60};
        // The same widget with one plain rectangle item per range in place of its own bands.
        QImage per_range(const QList<QPair<double, double>>& ranges) {
            std::vector<QGraphicsRectItem*> added;
            for (QGraphicsRectItem* band : f.probe.band_items()) band->hide();
            for (const auto& [a, b] : ranges) {
                auto* r = new QGraphicsRectItem(a * 648.0, 0.0, std::max(1.0, (b - a) * 648.0), 60.0);
                r->setBrush(QColor(74, 163, 255, 46));
                r->setPen(Qt::NoPen);
                r->setZValue(2);
                f.probe.scene()->addItem(r);
                added.push_back(r);
            }
            const QImage shot = f.w.grab().toImage();
            for (QGraphicsRectItem* r : added) delete r;
            for (QGraphicsRectItem* band : f.probe.band_items()) band->show();
            return shot;
        }
    };
    const QString url = QStringLiteral("http://127.0.0.1/ch.mp3");
    {
        Scene s;
        s.f.w.show();
        ASSERT_TRUE(test::wait_exposed(&s.f.w));
        s.f.w.prepare_media(url);
        const QVariantList ranges{QVariant(list({0.0, 0.1})), QVariant(list({0.25, 0.31337})),
                                  QVariant(list({0.5, 0.5001})), QVariant(list({0.9012, 1.0})),
                                  QVariant(list({0.6, 0.64}))};
        s.f.w.set_media_cache_status("caching", 50, 100, ranges, {}, url);
        ASSERT_EQ(s.f.w.cache_band_count(), 5);
        const QImage drawn = s.f.w.grab().toImage();
        EXPECT_EQ(drawn, s.per_range(s.f.w.cached_ranges()));
        // Tinted beside the background, so the comparison sees the bands at all.
        EXPECT_NE(drawn.pixelColor(30, 50), drawn.pixelColor(100, 50));
    }
    {
        // Two ranges a fifth of a column wide in each of two columns out of four: each is drawn
        // a column wide, so it reaches into the next column. One band per run of touched
        // columns, tinting exactly the columns the rectangles would.
        Scene s;
        s.f.w.show();
        ASSERT_TRUE(test::wait_exposed(&s.f.w));
        s.f.w.prepare_media(url);
        QVariantList many;
        for (int c = 0; c < 648; ++c)
            if (c % 4 < 2)
                for (double off : {0.1, 0.5}) many << QVariant(list({(c + off) / 648.0, (c + off + 0.2) / 648.0}));
        s.f.w.set_media_cache_status("caching", 50, 100, many, {}, url);
        EXPECT_EQ(s.f.w.cache_band_count(), 162);
        const QImage drawn = s.f.w.grab().toImage();
        const QImage reference = s.per_range(s.f.w.cached_ranges());
        const QImage bare = s.per_range({});
        for (int x = 0; x < 648; ++x) {
            const QColor background = bare.pixelColor(x, 50);
            EXPECT_EQ(drawn.pixelColor(x, 50) != background, reference.pixelColor(x, 50) != background) << x;
            EXPECT_EQ(drawn.pixelColor(x, 50) != background, x % 4 < 3) << x;
        }
    }
}

// ---------------------------------------------------------------- layout and stream mode

TEST(WaveWidgetLayout, AResizeBurstLaysOutOnceAndTheOverlayLooksNormalAfter) {
    wipe_settings();
    WaveWidget w(kLine, nullptr, WaveWidgetOptions{});
    w.resize(700, 60);
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    ASSERT_TRUE(test::run_gui_until([&] { return w.layouts_done() >= 1; }));
    // A source whose wave never begins.
    w.prepare_media(QStringLiteral("/books/a.mp3"));
    w.set_stream_mode(false);
    w.set_duration_ms(90000);
    w.set_play_position(0.5);
    const int bursts = w.resize_bursts(), layouts = w.layouts_done();
    for (int width : {800, 900, 1000}) {
        w.resize(width, 60);
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(w.progress_has_normal_look());
    ASSERT_TRUE(test::run_gui_until([&] { return w.layouts_done() > layouts; }));
    EXPECT_EQ(w.resize_bursts(), bursts + 1);
    EXPECT_EQ(w.layouts_done(), layouts + 1);
    EXPECT_EQ(w.width(), 1000);
    EXPECT_TRUE(w.progress_has_normal_look());
    EXPECT_TRUE(w.progress_visible());
    EXPECT_EQ(w.progress_rect(), QRectF(0, 0, 500, 60));
}

TEST(WaveWidgetLayout, StreamModeAndAWaveThatArrivesWhileHidden) {
    Fixture f(4);
    f.media();
    f.w.set_stream_mode(true);
    EXPECT_FALSE(f.w.seek_enabled());
    EXPECT_TRUE(f.w.time_label_visible());
    f.w.set_stream_mode(true);  // no change
    f.w.set_stream_mode(false);
    EXPECT_TRUE(f.w.seek_enabled());
    EXPECT_EQ(f.w.duration_seconds(), 0.0);
    f.wave(4, list({-1, -1, -1, -1}), list({1, 1, 1, 1}));
    EXPECT_EQ(f.w.line_count(), 4);
}

// ---------------------------------------------------------------- seeking and the menu

TEST(WaveWidgetInput, ClicksSeekWhereTheyLand) {
    struct Case {
        bool compact;
        int x;
        double fraction;
    };
    for (const Case c : {Case{false, 0, 2.0 / 648}, Case{false, 323, 325.0 / 648}, Case{false, 646, 1.0},
                         Case{false, 647, 1.0}, Case{true, 0, 2.0 / 260}, Case{true, 258, 1.0}}) {
        Fixture f(c.compact ? 260 : 648, c.compact ? 36 : 60, c.compact);
        QSignalSpy seeks(&f.w, &WaveWidget::controls_emited);
        QTest::mouseClick(f.w.viewport(), Qt::LeftButton, {}, QPoint(c.x, 10));
        EXPECT_EQ(seeks.count(), 0);  // seeking is off until the mode is decided
        f.media();
        f.w.set_duration_ms(90000);
        QTest::mouseClick(f.w.viewport(), Qt::RightButton, {}, QPoint(c.x, 10));
        QTest::mouseClick(f.w.viewport(), Qt::MiddleButton, {}, QPoint(c.x, 10));
        QTest::mouseClick(f.w.viewport(), Qt::LeftButton, {}, QPoint(c.x, 10));
        ASSERT_EQ(seeks.count(), 1);
        EXPECT_EQ(seeks.at(0).at(0).toString(), QStringLiteral("CMD_SEEK"));
        EXPECT_DOUBLE_EQ(seeks.at(0).at(1).toMap().value("position").toDouble(), c.fraction);
        EXPECT_DOUBLE_EQ(f.w.get_play_position(), c.fraction);
        f.w.reset(QStringLiteral("Stopped badly"));
        EXPECT_EQ(f.w.status_kind(), QStringLiteral("error"));
        QTest::mouseClick(f.w.viewport(), Qt::LeftButton, {}, QPoint(c.x, 10));
        EXPECT_EQ(seeks.count(), 1);
    }
}

QAction* menu_entry(QMenu* menu, const QString& cmd, const QVariant& value = QVariant()) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = menu_entry(a->menu(), cmd, value)) return found;
            continue;
        }
        const QVariantList pair = a->data().toList();
        if (pair.size() == 2 && pair.at(0).toString() == cmd && pair.at(1).toMap().value("VALUE") == value) return a;
        if (!value.isValid() && a->data().toString() == cmd) return a;
    }
    return nullptr;
}

// Opens the widget's menu with a right-click event and picks `a` in it with the keyboard, through
// its sub-menu (nothing when null).
void pick_in_context_menu(WaveWidget& w, QAction* a) {
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [a, top = w.context_menu](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         if (!a || !menu) {
                             popup->close();
                             return;
                         }
                         if (top->actions().contains(a)) {
                             menu->setActiveAction(a);
                             QTest::keyClick(menu, Qt::Key_Return);
                             return;
                         }
                         for (QAction* sub : top->actions()) {
                             if (!sub->menu() || !sub->menu()->actions().contains(a)) continue;
                             menu->setActiveAction(sub);
                             test::when_shown([sub] { return QApplication::activePopupWidget() == sub->menu() ? sub->menu() : nullptr; },
                                              [a](QWidget* submenu) {
                                                  static_cast<QMenu*>(submenu)->setActiveAction(a);
                                                  QTest::keyClick(submenu, Qt::Key_Return);
                                              });
                             QTest::keyClick(menu, Qt::Key_Right);
                             return;
                         }
                     });
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), w.mapToGlobal(QPoint(5, 5)));
    QApplication::sendEvent(w.viewport(), &e);
}

TEST(WaveWidgetInput, TheMenuEmitsServiceCommandsAndKeepsTheAnimationsOwn) {
    wipe_settings();
    WaveWidget w(kLine, nullptr);
    QSignalSpy emitted(&w, &WaveWidget::controls_emited);
    pick_in_context_menu(w, menu_entry(w.context_menu, "CMD_WAVEFORM_CACHE_SIZE", 128));
    pick_in_context_menu(w, menu_entry(w.context_menu, "CMD_WAVEFORM_CACHE_CLEAR"));
    pick_in_context_menu(w, menu_entry(w.context_menu, "LOCAL_WAVE_ANIM_EASING", QStringLiteral("InBack")));
    pick_in_context_menu(w, menu_entry(w.context_menu, "LOCAL_WAVE_ANIM_SPEED", 4));
    pick_in_context_menu(w, nullptr);
    ASSERT_EQ(emitted.count(), 2);
    EXPECT_EQ(emitted.at(0).at(0).toString(), QStringLiteral("CMD_WAVEFORM_CACHE_SIZE"));
    EXPECT_EQ(emitted.at(0).at(1).toMap(), (QVariantMap{{"VALUE", 128}}));
    EXPECT_EQ(emitted.at(1).at(0).toString(), QStringLiteral("CMD_WAVEFORM_CACHE_CLEAR"));
    EXPECT_EQ(emitted.at(1).at(1).toMap(), QVariantMap{});
    EXPECT_EQ(w.anim_easing(), QStringLiteral("InBack"));
    EXPECT_EQ(w.anim_duration_ms(), 4000);
    auto s = qsettings();
    EXPECT_EQ(s->value("WaveWidget/wave_easing").toString(), QStringLiteral("InBack"));
    EXPECT_EQ(s->value("WaveWidget/wave_anim_duration_ms").toInt(), 4000);
    EXPECT_TRUE(menu_entry(w.context_menu, "LOCAL_WAVE_ANIM_EASING", QStringLiteral("InBack"))->isChecked());

    // The compact view shows no menu.
    WaveWidget mini(nullptr, true);
    QSignalSpy none(&mini, &WaveWidget::controls_emited);
    QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(5, 5), QPoint(5, 5));
    QApplication::sendEvent(mini.viewport(), &e);
    EXPECT_EQ(none.count(), 0);
    wipe_settings();
}

TEST(WaveWidgetInput, TheServicesSettingsMoveTheSizeMarks) {
    WaveWidget w(kLine, nullptr);
    auto checked = [&](const char* cmd, int v) { return menu_entry(w.context_menu, cmd, v)->isChecked(); };
    EXPECT_FALSE(checked("CMD_WAVEFORM_WAVE_SIZE", 1024));  // nothing until the first state
    w.set_state(QVariantMap{{"version", 1}, {"cache_max_mb", 32}, {"wave_points", 2048}, {"chunk_points", 16}});
    EXPECT_TRUE(checked("CMD_WAVEFORM_CACHE_SIZE", 32));
    EXPECT_TRUE(checked("CMD_WAVEFORM_WAVE_SIZE", 2048));
    EXPECT_TRUE(checked("CMD_WAVEFORM_CHUNK_SIZE", 16));
    struct Case {
        QVariant state;
        int cache, points, chunk;
    };
    const Case cases[] = {
        {QVariantMap{{"cache_max_mb", 0}}, 32, 2048, 16},
        {QVariant(), 32, 2048, 16},
        {QVariant(QStringLiteral("not a mapping")), 32, 2048, 16},
        {QVariantMap{{"wave_points", "abc"}}, 32, 2048, 16},
        {QVariantMap{{"chunk_points", 12.9}}, 32, 2048, 12},
        {QVariantMap{{"wave_points", 1000}}, 32, 1000, 12},
        {QVariantMap{{"wave_points", 1e30}, {"cache_max_mb", kNaN}}, 32, 1000, 12},
        {QVariantMap{{"wave_points", QVariant(4294967295u)}}, 32, 1000, 12},
    };
    for (const Case& c : cases) {
        w.set_state(c.state);
        EXPECT_EQ(w.cache_max_mb(), c.cache);
        EXPECT_EQ(w.wave_points(), c.points);
        EXPECT_EQ(w.chunk_points(), c.chunk);
    }
    EXPECT_TRUE(checked("CMD_WAVEFORM_WAVE_SIZE", 2048));  // 1000 has no entry: the mark stays
}

// ---------------------------------------------------------------- animation settings

TEST(WaveWidgetSettings, StoredValuesAreNormalisedAndNotWrittenBack) {
    struct Case {
        QVariant easing, duration;
        QString name;
        int ms;
    };
    const Case cases[] = {
        {QVariant(), QVariant(), "InOutBounce", 8000},
        {"inbounce", 3000, "OutCubic", 2000},
        {" InBack ", 500, "InBack", 0},
        {"OutQuad", 1500, "OutQuad", 1000},
        {"Linear", 6000, "Linear", 4000},
        {"Linear", -5, "Linear", 0},
        {"Linear", 100000, "Linear", 8000},
        {"Linear", "abc", "Linear", 8000},
        {"Linear", "1e30", "Linear", 8000},
        {"Linear", "2.5", "Linear", 8000},
    };
    for (const Case& c : cases) {
        wipe_settings();
        {
            auto s = qsettings();
            if (c.easing.isValid()) s->setValue("WaveWidget/wave_easing", c.easing);
            if (c.duration.isValid()) s->setValue("WaveWidget/wave_anim_duration_ms", c.duration);
            s->sync();
        }
        WaveWidget w(kLine, nullptr);
        EXPECT_EQ(w.anim_easing(), c.name) << c.easing.toString().toStdString();
        EXPECT_EQ(w.anim_duration_ms(), c.ms) << c.duration.toString().toStdString();
        auto s = qsettings();
        EXPECT_EQ(s->value("WaveWidget/wave_easing"), c.easing);
    }
    wipe_settings();
}

TEST(WaveWidgetSettings, SettersSnapSaveAndMarkTheMenu) {
    wipe_settings();
    WaveWidget w(kLine, nullptr);
    struct Case {
        QVariant seconds;
        int ms;
    };
    for (const Case& c : {Case{1.9, 1000}, Case{3, 2000}, Case{QStringLiteral("x"), 2000}, Case{5, 4000},
                          Case{-1, 0}, Case{1e300, 8000}, Case{kNaN, 2000}}) {
        w.set_wave_animation_speed(c.seconds);
        EXPECT_EQ(w.anim_duration_ms(), c.ms) << c.seconds.toString().toStdString();
        EXPECT_TRUE(menu_entry(w.context_menu, "LOCAL_WAVE_ANIM_SPEED", c.ms / 1000)->isChecked());
    }
    EXPECT_EQ(WaveWidget::_nearest_allowed_duration_ms(1500), 1000);
    EXPECT_EQ(WaveWidget::_nearest_allowed_duration_ms(3001), 4000);
    EXPECT_EQ(WaveWidget::_nearest_allowed_duration_ms(std::numeric_limits<std::int64_t>::min()), 0);

    w.set_wave_animation_easing(QStringLiteral("InBounce"));
    EXPECT_TRUE(menu_entry(w.context_menu, "LOCAL_WAVE_ANIM_EASING", QStringLiteral("InBounce"))->isChecked());
    w.set_wave_animation_easing(QString());
    EXPECT_EQ(w.anim_easing(), QStringLiteral("OutCubic"));
    EXPECT_EQ(qsettings()->value("WaveWidget/wave_easing").toString(), QStringLiteral("OutCubic"));
    for (QAction* a : w.context_menu->actions()) {
        if (!a->menu() || a->text() != QStringLiteral("Wave Animation")) continue;
        for (QAction* item : a->menu()->actions()) {
            EXPECT_FALSE(item->isChecked()) << item->text().toStdString();
        }
    }
    wipe_settings();
}

// ---------------------------------------------------------------- pictures

// Columns of the grabbed image that show more than the background, for a picture check.
int lit_columns(const QImage& img, int y) {
    int lit = 0;
    for (int x = 0; x < img.width(); ++x) {
        const QColor c = img.pixelColor(x, y);
        if (c.lightness() > 120) ++lit;
    }
    return lit;
}

TEST(WaveWidgetPictures, GrowingInPlayingAndBufferingANetworkChapter) {
    wipe_settings();
    ManualClock clock;
    WaveWidget w(kLine, nullptr);
    w.set_clock(clock.fn());
    w.set_wave_animation_easing(QStringLiteral("Linear"), false);
    w.resize(1000, 60);
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    ASSERT_TRUE(test::run_gui_until([&] { return w.layouts_done() >= 1; }));
    w.prepare_media(QStringLiteral("/books/tone.mp3"));
    w.set_stream_mode(false);
    w.set_duration_ms(90000);
    w.begin_wave("w1", "/books/tone.mp3", 1024, 90000);
    QVariantList mins, maxs;
    for (int i = 0; i < 1024; ++i) {
        const double a = (i < 512 ? 0.8 : 0.08) * (0.6 + 0.4 * std::sin(i / 9.0) * std::sin(i / 9.0));
        mins << -a;
        maxs << a;
    }
    w.apply_chunk("w1", 0, mins, maxs);
    w.finish_wave("w1");
    clock.t += 4.0;  // half of the 8 s grow
    WaveWidgetProbe{w}.tick();
    const QImage half = w.grab().toImage();
    test::save_screenshot(&w, QStringLiteral("wave_widget_growing"));
    clock.t += 4.0;
    WaveWidgetProbe{w}.tick();
    w.set_play_position(5.0 / 90);
    w.set_play_position(0.4);
    const QImage full = w.grab().toImage();
    test::save_screenshot(&w, QStringLiteral("wave_widget_playing"));
    EXPECT_EQ(w.time_text(), QStringLiteral("0:36 | 1:30"));
    // At 6 px above the centre the loud half is lit once grown, not before; the quiet half never.
    EXPECT_LT(lit_columns(half, 30 - 10), lit_columns(full, 30 - 10));
    EXPECT_GT(lit_columns(full, 30 - 10), 400);
    int quiet_lit = 0;
    for (int x = 600; x < 1000; ++x) quiet_lit += full.pixelColor(x, 30 - 6).lightness() > 120 ? 1 : 0;
    EXPECT_EQ(quiet_lit, 0);

    // What the screen shows after each grow step and progress move, repainted only where they
    // changed, is what a full repaint then draws: no column is left stale.
    const auto on_screen = [&] { return w.screen()->grabWindow(w.winId()).toImage(); };
    const auto deliver_updates = [] {
        // The scene reports its changes by a queued call, the view asks for a repaint by a posted
        // event: a few rounds of the posted events deliver both.
        for (int i = 0; i < 4; ++i) QCoreApplication::sendPostedEvents();
    };
    w.clear_wave();
    w.begin_wave("w2", "/books/tone.mp3", 1024, 90000);
    w.apply_chunk("w2", 0, mins, maxs);
    w.finish_wave("w2");
    // Once the loading pulse, which repaints the whole view, has faded.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.loading_visible(); }, HANG_GUARD_MS));
    deliver_updates();
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE(step);
        clock.t += 1.5;
        WaveWidgetProbe{w}.tick();
        w.set_play_position(0.1 * step);
        deliver_updates();
        const QImage shown = on_screen();
        w.viewport()->repaint();
        EXPECT_EQ(shown, on_screen());
    }

    WaveWidget net(kLine, nullptr);
    net.resize(1000, 60);
    net.show();
    ASSERT_TRUE(test::wait_exposed(&net));
    ASSERT_TRUE(test::run_gui_until([&] { return net.layouts_done() >= 1; }));
    const QString url = QStringLiteral("http://127.0.0.1/chapter.mp3");
    net.set_media_cache_status("buffering_start", 0, 1000, QVariantList{QVariant(list({0.0, 0.1}))}, {}, url);
    net.set_media_cache_status("buffering_seek", 0, 1000,
                               QVariantList{QVariant(list({0.0, 0.1})), QVariant(list({0.45, 0.6}))}, {}, url);
    test::save_screenshot(&net, QStringLiteral("wave_widget_buffering"));
    const QImage buffering = net.grab().toImage();
    // Bands over 0 to 100 and 450 to 600 px, none beside them.
    EXPECT_NE(buffering.pixelColor(50, 55), buffering.pixelColor(300, 55));
    EXPECT_EQ(buffering.pixelColor(50, 55), buffering.pixelColor(550, 55));
    wipe_settings();
}

}  // namespace
}  // namespace vantoli
