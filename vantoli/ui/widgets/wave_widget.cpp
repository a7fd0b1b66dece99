// The waveform view's frame: the labelled text item, the constructor with its two sizes, the
// scene and its fixed items, the timers and status animations, and the centring of an item.

#include "vantoli/ui/widgets/wave_widget.h"

#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QMenu>
#include <QPauseAnimation>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextOption>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

namespace {

// Turns a pixel measure into an int that later sums can use: fractions are cut (2.9 gives 2), and
// NaN, infinities, zero and negatives give 0. The cap of 1000000000 keeps both the cast and the
// later `2 * _padding` inside a 32-bit int, since twice the cap is still below 2147483647.
int whole_non_negative(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    return v >= 1e9 ? 1000000000 : static_cast<int>(v);
}

// The process's monotonic clock in seconds.
double steady_seconds() {
    // Started once, at the first call, so the seconds count from that call. Only differences
    // between two readings mean anything.
    static const QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return static_cast<double>(started.nsecsElapsed()) / 1e9;
}

}  // namespace

// ---------------------------------------------------------------- LabeledRectItem

LabeledRectItem::LabeledRectItem(const QString& text, const std::optional<QFont>& font, const QColor& text_color,
                                 const std::optional<QColor>& bg_color, double padding)
    : QGraphicsItemGroup(nullptr) {
    // Set before anything else because setText() already subtracts it from any width limit.
    _padding = whole_non_negative(padding);
    const QFont f = font ? *font : QFont(QStringLiteral("MS Shell Dlg 2"), 9, QFont::Normal);
    // The background item exists only when a colour is given here; setColors() never creates one
    // later. It joins the group before the text so that, at equal z, it is painted beneath it.
    if (bg_color) {
        bg_item = new QGraphicsRectItem(QRectF());
        addToGroup(bg_item);
    }
    text_item = new QGraphicsSimpleTextItem(QString());
    text_item->setBrush(text_color);
    text_item->setFont(f);
    // The font at its full size. fitText() starts its search from this copy, since it may leave a
    // smaller font on text_item.
    _font = f;
    addToGroup(text_item);
    setZValue(6);
    setText(text);
    setColors(text_color, bg_color);
}

// Worked out from the children at every call, because their text, position and rectangle change
// after they joined the group and the group's own stored rectangle would not follow. Whatever
// alters a child must therefore call prepareGeometryChange() first, or the scene keeps using the
// old area.
QRectF LabeledRectItem::boundingRect() const {
    QRectF r;
    for (const QGraphicsItem* child : childItems()) r |= child->mapRectToParent(child->boundingRect());
    return r.normalized();
}

QString LabeledRectItem::text() const { return text_item->text(); }

// Shows the text on one line, cut with an ellipsis if a width is given and the text is too long
// for it. The width includes the padding on both sides: 100 with a padding of 8 leaves 84 for the
// text. It is measured in text_item's current font, which an earlier fitText() may have made
// smaller than _font.
void LabeledRectItem::setText(const QString& text, std::optional<double> max_width_px) {
    QString shown = text;
    if (max_width_px) {
        const int m = whole_non_negative(*max_width_px);
        const int available = std::max(0, m - 2 * _padding);
        shown = QFontMetrics(text_item->font()).elidedText(text, Qt::ElideRight, available);
    }
    _whole = shown == text;
    prepareGeometryChange();
    text_item->setText(shown);
    // Drops the full text that a shortened fitText() may have left as the tool tip.
    text_item->setToolTip(QString());
}

namespace {

// The lines of `text` broken to `width` pixels of `font`, blanks at their ends dropped.
QStringList wrapped_lines(const QString& text, const QFont& font, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    // Breaks between words where it can, and inside a word only when the word alone is wider than
    // the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A line has to be given its width before the next one is created, as that decides where
        // the next one starts. The floor of 1 keeps a zero width from reaching the layout.
        line.setLineWidth(std::max(1.0, width));
        lines << text.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    // A null string compares equal to an empty one, so this also removes lines that trimming left
    // empty. Blank text thus gives an empty list.
    lines.removeAll(QString());
    return lines;
}

double widest_line(const QStringList& lines, const QFont& font) {
    const QFontMetricsF metrics(font);
    double w = 0;
    for (const QString& l : lines) w = std::max(w, metrics.horizontalAdvance(l));
    return w;
}

}  // namespace

// Finds the largest font size, from _font's down to min_point_size, at which the whole text wraps
// into the given box and line limit. If no size will do, it takes the smallest one and shortens
// the last line. Both maxima include the padding, and a negative remainder counts as 0.
void LabeledRectItem::fitText(const QString& text, double max_width_px, double max_height_px, int max_lines,
                              int min_point_size) {
    const double width = std::max(0.0, max_width_px - 2 * _padding);
    const double height = std::max(0.0, max_height_px - 2 * _padding);
    const int most_lines = std::max(1, max_lines);
    // pointSize() is -1 for a font sized in pixels; the floor of 1 keeps the range below valid,
    // and the clamp keeps the smallest size from exceeding the largest.
    const int top_size = std::max(1, _font.pointSize());
    const int least_size = std::clamp(min_point_size, 1, top_size);
    QFont font = _font;
    QStringList lines;
    bool whole = false;
    // Stops at the first size that fits. `font` is set inside the loop and not touched by the
    // final decrement, so afterwards it still holds the size that fitted.
    for (int size = top_size; size >= least_size && !whole; --size) {
        font.setPointSize(size);
        const QFontMetricsF metrics(font);
        // Whole lines only: a height of 40 with a line spacing of 16 gives floor(2.5) = 2 lines,
        // fewer if max_lines is lower. A smaller size has a smaller spacing, so having no room at
        // this size does not end the search.
        const int room = std::min(most_lines, static_cast<int>(std::floor(height / metrics.lineSpacing())));
        if (room < 1) continue;
        lines = wrapped_lines(text, font, width);
        if (lines.size() > room) continue;
        // The line count alone does not prove a fit: a single character wider than the box cannot
        // be broken, so the widest line is measured too.
        whole = widest_line(lines, font) <= width;
        if (whole && lines.size() > 1) {
            // Lines of even length read better under one another than a full line over a stub:
            // the narrowest width that still takes no more lines.
            double lo = width / static_cast<double>(lines.size()), hi = width;
            // Halves the range until it is within a pixel. With a width of 300 and two lines it
            // starts at 150 to 300 and tries 225; if that still takes two lines, the next try is
            // 187.5, otherwise 262.5. `hi` is at all times a width known to need no more lines,
            // which is why the final wrap uses it and not `mid`.
            for (int i = 0; i < 12 && hi - lo > 1; ++i) {
                const double mid = (lo + hi) / 2;
                if (wrapped_lines(text, font, mid).size() <= lines.size()) hi = mid;
                else lo = mid;
            }
            lines = wrapped_lines(text, font, hi);
        }
    }
    if (lines.isEmpty()) lines << QString();
    if (!whole) {
        // At the smallest size: the lines that fit, the last one holding the rest, shortened.
        font.setPointSize(least_size);
        const QFontMetricsF metrics(font);
        // At least one line is kept even when the height is less than one line's spacing, so the
        // text is cut rather than dropped.
        const int room = std::clamp(static_cast<int>(std::floor(height / metrics.lineSpacing())), 1, most_lines);
        lines = wrapped_lines(text, font, width);
        if (lines.size() > room) {
            // With room for 2 and four wrapped lines, the first stays and the other three are
            // joined by spaces into the second, which is then shortened. With room for 1,
            // everything is joined into that one line.
            QStringList kept = lines.mid(0, room - 1);
            kept << lines.mid(room - 1).join(QLatin1Char(' '));
            lines = kept;
        }
        // A pixel short of the room: the drawn line may reach a fraction beyond its advance.
        lines.last() = QFontMetricsF(font).elidedText(lines.last(), Qt::ElideRight, std::max(0.0, width - 1));
    }
    _whole = whole;
    prepareGeometryChange();
    text_item->setFont(font);
    text_item->setText(lines.join(QLatin1Char('\n')));
    // Only a shortened text gets a tool tip, and it holds the full wording.
    text_item->setToolTip(whole ? QString() : text);
}

// The two absent values differ: no text colour leaves the text as it is, while no background
// colour makes an existing background fully transparent. A label built without a background
// ignores the second argument.
void LabeledRectItem::setColors(const std::optional<QColor>& text_color, const std::optional<QColor>& bg_color) {
    if (text_color) text_item->setBrush(*text_color);
    if (!bg_item) return;
    const QColor c = bg_color.value_or(QColor(0, 0, 0, 0));
    bg_item->setBrush(QBrush(c));
    bg_item->setPen(QPen(c, 1));
}

void LabeledRectItem::setPadding(double padding) {
    _padding = whole_non_negative(padding);
    _recalc_layout();
}

void LabeledRectItem::_recalc_layout() {
    prepareGeometryChange();
    const QRectF r = text_item->boundingRect().normalized();
    // Subtracting the text rectangle's own origin puts its visible corner at (padding, padding)
    // even when that rectangle does not start at 0.
    text_item->setPos(_padding - r.left(), _padding - r.top());
    if (bg_item) {
        const double w = r.width() + 2 * _padding, h = r.height() + 2 * _padding;
        // The box is 4 pixels short at the top and 2 at the bottom. Text of 80 by 20 with a
        // padding of 5 gives w = 90 and h = 30, so the box runs from y = 4 to y = 28.
        bg_item->setRect(0, 4, w, h - 6);
    }
}

// ---------------------------------------------------------------- WaveWidget frame

WaveWidget::WaveWidget(QWidget* parent, bool compact)
    : WaveWidget(compact ? QColor(255, 255, 255, 192) : QColor(255, 255, 255, 224), parent,
                 WaveWidgetOptions{compact, std::nullopt, std::nullopt, std::nullopt}) {}

WaveWidget::WaveWidget(const QColor& color, QWidget* parent, const WaveWidgetOptions& options)
    : QGraphicsView(parent), _clock(steady_seconds) {
    _stream_mode.reset();
    _resize_started = false;
    _seek_enabled = false;
    _compact = options.compact;
    setObjectName(QStringLiteral("WaveWidget"));

    _resize_finish_timer = new QTimer(this);
    _resize_finish_timer->setSingleShot(true);
    connect(_resize_finish_timer, &QTimer::timeout, this, [this] { _on_resize_finished(); });

    horizontalScrollBar()->setEnabled(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalScrollBar()->setEnabled(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    int min_w = options.min_width.value_or(648), max_w = options.max_width.value_or(2048);
    // This local hides QWidget::height(), so the rest of the constructor has to write
    // this->height() for the widget's real height.
    int height = options.fixed_height.value_or(60);
    _text_width_corr = 160;
    if (_compact) {
        min_w = options.min_width.value_or(260);
        max_w = options.max_width.value_or(520);
        height = options.fixed_height.value_or(36);
        _text_width_corr = 0;
    }
    // The same height as minimum and maximum fixes it. Both setters also resize the widget into
    // their limits at once, so the width and height read below for the scene and its items already
    // respect them.
    setMinimumSize(min_w, height);
    setMaximumSize(max_w, height);

    setRenderHints(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setLineWidth(0);
    setMidLineWidth(0);

    scene = new QGraphicsScene(0, 0, width(), this->height(), this);
    // One flat list: the items are few and fixed, and a spatial index would only be rebuilt as
    // two thousand lines move at every animation tick.
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    scene->setBackgroundBrush(QBrush(_compact ? QColor(48, 48, 48, 0) : QColor(48, 48, 48, 192)));
    setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
    // Every item here sets the pen and brush it draws with and restores what else it changes, so
    // the view need not save and restore the painter around each one.
    setOptimizationFlag(QGraphicsView::DontSavePainterState, true);
    setScene(scene);

    line_pen = QPen(color, 1);
    _wave_zero_line_opacity = 0.05;
    line_pos_pen = QPen(QColor(255, 255, 255, 96), 2);

    waveform_group = new QGraphicsItemGroup();
    scene->addItem(waveform_group);

    _cache_brush = QBrush(QColor(74, 163, 255, 46));
    _cache_pen = QPen(Qt::NoPen);

    play_rect = new wave_parts::ProgressRectItem();
    play_rect->set_extent(QRectF(0, 0, width(), this->height()));
    play_rect->setRect(0, 0, 0, 0);
    play_rect->setPos(0, 0);
    // The normal brush and pen are kept as members because progress_has_normal_look() compares the
    // item's current ones with them.
    _play_rect_brush = QBrush(QColor(217, 116, 0, 64));
    _play_rect_pen = QPen(QColor(217, 116, 0, 32), 1);
    play_rect->setBrush(_play_rect_brush);
    play_rect->setPen(_play_rect_pen);
    play_rect->setZValue(4);
    scene->addItem(play_rect);
    play_rect_width = 0;

    line_pos = new QGraphicsLineItem(0, 0, 0, this->height());
    line_pos->setPen(line_pos_pen);
    line_pos->setZValue(5);
    scene->addItem(line_pos);
    line_pos->hide();

    time_label = new LabeledRectItem(QStringLiteral("0:00 | 0:00"));
    scene->addItem(time_label);
    time_label->hide();
    _last_time_value = 0;

    loading_rect = new QGraphicsRectItem(0, 0, width(), this->height());
    loading_rect->setBrush(QBrush(QColor(217, 116, 0, 0)));
    loading_rect->setPen(Qt::NoPen);
    // The same z as the cursor line; being added to the scene later, this rectangle is painted
    // over it. The time label (6) and the status label (10) stay above both.
    loading_rect->setZValue(5);
    scene->addItem(loading_rect);

    loading_alpha = 0;
    loading_direction = 1;
    loading_is_done = false;
    animate_pulse_cycles = 0;
    animated_lines.clear();
    _frame_pace = std::make_unique<wave_parts::FramePace>(this);
    // Runs at the start of a frame. The check is needed because _disp_columns may not exist yet:
    // the pulse timer is started in this constructor, before any columns are made here.
    _frame_pace->set_frame_start([this] {
        if (_disp_columns) _disp_columns->paint_deferred();
        _settle_status_opacity();
    });
    // The pulse steps before the grow in a frame; both only mark what they change.
    loading_timer = _frame_pace->add([this] { _animate_loading_pulse(loading_timer); });
    animation_timer = _frame_pace->add([this] { _animate_wave_lines(); });

    wave_anim_duration_ms = 8000;
    _wave_easing_name = QStringLiteral("InOutBounce");
    wave_easing = QEasingCurve(QEasingCurve::OutCubic);

    _flush_timer = new QTimer(this);
    connect(_flush_timer, &QTimer::timeout, this, [this] { _flush_pending_chunks(false); });
    _max_chunks_per_flush = 4;
    _max_flush_ms = 6;

    // Shown from the start but with a brush of alpha 0, matching loading_alpha, so
    // loading_visible() is true before anything can be seen.
    loading_rect->show();
    animate_pulse_cycles = 0;
    loading_timer->start(26);

    _width = width();
    _height = this->height();

    const int font_size = _compact ? 12 : 14;
    _status_label_bg_color = QColor(0, 0, 0, 0);
    // A transparent colour is passed, not an absent one, so that the label gets a background item
    // and setColors() can tint it later.
    _status_label = new LabeledRectItem(QString(), QFont(QStringLiteral("MS Shell Dlg 2"), font_size, QFont::Normal),
                                        QColor(255, 255, 255, 255), _status_label_bg_color, 0);
    _status_label->setZValue(10);
    scene->addItem(_status_label);
    _status_label->hide();
    _status_label->setOpacity(0.0);
    _status_label->setScale(1);
    _status_kind = QStringLiteral("info");
    _status_sticky = false;

    _status_anim = new QSequentialAnimationGroup(this);
    _status_fade_in = new QVariantAnimation(this);
    _status_fade_in->setDuration(3000);
    _status_fade_in->setStartValue(0.0);
    _status_fade_in->setEndValue(1.0);
    // Quick at first, then settling: halfway through, at 1500 ms, the opacity is already 0.875.
    // The fade-out's InCubic mirrors this and is also still at 0.875 at its half, so the text
    // stays readable for longer.
    _status_fade_in->setEasingCurve(QEasingCurve::OutCubic);
    connect(_status_fade_in, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { _apply_status_anim(v); });
    _status_pause = new QPauseAnimation(1000, this);
    _status_fade_out = new QVariantAnimation(this);
    _status_fade_out->setDuration(2000);
    _status_fade_out->setStartValue(1.0);
    _status_fade_out->setEndValue(0.0);
    _status_fade_out->setEasingCurve(QEasingCurve::InCubic);
    connect(_status_fade_out, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { _apply_status_anim(v); });
    connect(_status_fade_out, &QVariantAnimation::finished, this, [this] { _on_status_fade_out_finished(); });
    // Kept outside the sequence so that it can run on its own. It has no start or end value here;
    // both must be set before it is started.
    _status_quick_fade_out = new QVariantAnimation(this);
    _status_quick_fade_out->setDuration(2000);
    _status_quick_fade_out->setEasingCurve(QEasingCurve::InCubic);
    connect(_status_quick_fade_out, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { _apply_status_anim(v); });
    connect(_status_quick_fade_out, &QVariantAnimation::finished, this, [this] { _on_status_fade_out_finished(); });
    // Played in this order: 3000 ms in, 1000 ms held, 2000 ms out, 6000 ms in all. The group takes
    // over ownership of the three from the widget.
    _status_anim->addAnimation(_status_fade_in);
    _status_anim->addAnimation(_status_pause);
    _status_anim->addAnimation(_status_fade_out);

    _status_last_text.clear();
    // No interval is set here, so the delay has to be given when the timer is started.
    _status_debounce_timer = new QTimer(this);
    _status_debounce_timer->setSingleShot(true);
    connect(_status_debounce_timer, &QTimer::timeout, this, [this] { _start_status_fade_out(); });
    _status_pending_text.reset();
    _status_update_timer = new QTimer(this);
    _status_update_timer->setSingleShot(true);
    _status_update_timer->setInterval(25);
    connect(_status_update_timer, &QTimer::timeout, this, [this] { _apply_pending_status_text(); });

    context_menu = MenuBuilder::build_waveform_menu(this);
    context_menu->setObjectName(QStringLiteral("WaveWidgetContextMenu"));
    // One connection serves the whole menu, since QMenu also reports the actions of its submenus
    // through this signal.
    connect(context_menu, &QMenu::triggered, this, [this](QAction* a) {
        const auto [cmd, args] = _decode_menu_action(a);
        _apply_local_menu_command(cmd, args);
    });

    // Comes last, when the items, timers, animations and menu have all been created.
    _load_local_settings();
    _sync_wave_anim_menu_checks();
}

WaveWidget::~WaveWidget() {
    // The columns stay out of the scene, so the scene does not delete them.
    for (QGraphicsLineItem* line : _disp_lines) delete line;
    // The vector holds plain pointers; emptying it leaves none to the deleted lines for the rest
    // of the teardown.
    _disp_lines.clear();
    // The animations and timers are children and go after this body; none may call back into a
    // half-destroyed widget.
    _status_anim->stop();
    // Not part of the group, so stopping _status_anim does not stop it. A stopped animation does
    // not emit finished(), so the fade-out handler is not run from here.
    _status_quick_fade_out->stop();
}

// An empty clock brings back the monotonic one, so _clock can be called at any time without a
// check.
void WaveWidget::set_clock(Clock clock) { _clock = clock ? std::move(clock) : Clock(steady_seconds); }

// Moves the item by the distance between the two centres, then `ady` pixels further down. In a
// view of 648 by 60 an item of 100 by 20 at the origin moves by 274 and 20. Because the distance
// is measured from where the item now stands, a repeated call leaves it in place. The distance is
// in scene units, so the item's parent, if any, must not scale or rotate.
void WaveWidget::_center_graphics_item(QGraphicsItem* item, int ady) {
    const QRectF view_rect = mapToScene(viewport()->rect()).boundingRect();
    const QRectF item_rect = item->sceneBoundingRect().normalized();
    const double dx = view_rect.center().x() - item_rect.center().x();
    const double dy = view_rect.center().y() - item_rect.center().y();
    item->moveBy(dx, dy + ady);
}

// ---------------------------------------------------------------- read-outs

QString WaveWidget::status_text() const { return _status_label->isVisible() ? _status_label->text() : QString(); }

// Answers for the last text set, even while the label is hidden, unlike status_text().
bool WaveWidget::status_shown_whole() const { return _status_label->shows_whole_text(); }

// In the viewport's coordinates, not the scene's; a null rectangle while the label is hidden.
QRect WaveWidget::status_rect() const {
    return _status_label->isVisible() ? mapFromScene(_status_label->sceneBoundingRect()).boundingRect() : QRect();
}

QString WaveWidget::status_tool_tip() const { return _status_label->text_item->toolTip(); }

// A value waiting in _status_opacity_later takes precedence over the one the label is drawn with
// now.
double WaveWidget::status_opacity() const { return _status_opacity_later.value_or(_status_label->opacity()); }

QString WaveWidget::time_text() const { return time_label->isVisible() ? time_label->text() : QString(); }

bool WaveWidget::time_label_visible() const { return time_label->isVisible(); }

bool WaveWidget::loading_visible() const { return loading_rect->isVisible(); }

QRectF WaveWidget::progress_rect() const { return play_rect->rect(); }

QLineF WaveWidget::cursor_line() const { return line_pos->line(); }

bool WaveWidget::progress_visible() const { return play_rect->isVisible() && line_pos->isVisible(); }

bool WaveWidget::progress_has_normal_look() const {
    return play_rect->brush() == _play_rect_brush && play_rect->pen() == _play_rect_pen && line_pos->pen() == line_pos_pen;
}

// `x` is an index into the columns, not checked by the caller: a negative or too large one, or a
// view with no columns yet, gives nullopt. The ends come back as the line stores them, in no
// guaranteed order.
std::optional<QPair<double, double>> WaveWidget::line_ends(int x) const {
    if (x < 0 || x >= static_cast<int>(_disp_lines.size())) return std::nullopt;
    const QLineF l = _disp_lines[static_cast<std::size_t>(x)]->line();
    return QPair<double, double>(l.y1(), l.y2());
}

}  // namespace vantoli
