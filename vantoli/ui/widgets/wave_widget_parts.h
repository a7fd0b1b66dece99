#pragma once

// Small helpers the waveform view's source files share.

#include <QAction>
#include <QBrush>
#include <QGraphicsLineItem>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionGraphicsItem>
#include <QPen>
#include <QTimer>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "vantoli/core/text_rules.h"
#include "vantoli/ui/widgets/wave_column_raster.h"

namespace vantoli::wave_parts {

// One column of the waveform: a line whose outline is its pen's width around it. The stock line
// item strokes its whole path to find its bounds, and a repaint asks every column in view for
// them, several times over, each time the progress moves.
class WaveColumnItem : public QGraphicsLineItem {
public:
    using QGraphicsLineItem::QGraphicsLineItem;
    QRectF boundingRect() const override {
        const qreal half = pen().widthF() / 2.0;
        const QLineF l = line();
        return QRectF(l.p1(), l.p2()).normalized().adjusted(-half, -half, half, half);
    }
    QPainterPath shape() const override {
        QPainterPath outline;
        outline.addRect(boundingRect());
        return outline;
    }
};

// Paints every column of the waveform in one pass: the columns are line items that stay out of
// the scene, holding each column's ends, pen and opacity, and this one item in the scene draws them.
// A scene of a thousand line items walks, sorts and stacks them all at every repaint, however small
// (the progress moving, the time changing), and marks each dirty on its own at every grow step;
// here a repaint draws only the columns in the exposed rectangle, and a step marks one stretch.
// Where the engine's stroke is the one modelled there, the columns' pixels are kept in images
// (WaveColumnRaster) in which a step redraws only what it moved, and a repaint lays them over the
// view; elsewhere the columns are stroked.
class WaveColumnsItem : public QGraphicsItem {
public:
    WaveColumnsItem(const std::vector<QGraphicsLineItem*>& columns, QGraphicsItem* parent)
        : QGraphicsItem(parent), _columns(columns) {
        setFlag(QGraphicsItem::ItemUsesExtendedStyleOption, true);
        setAcceptedMouseButtons(Qt::NoButton);
    }
    // The area the columns can reach: `width` columns of `height`, with a pixel round for the pen.
    void set_extent(int width, int height) {
        const QRectF r(-2, -2, width + 4, height + 4);
        if (r == _extent) return;
        prepareGeometryChange();
        _extent = r;
    }
    // Columns `first` to `last` have changed: their ends, opacity or pen. Every change of a column
    // is told here (or by all_changed), which repaints it and has its look read again.
    void columns_changed(int first, int last) { columns_changed(first, last, _extent.top(), _extent.bottom()); }
    // The same where every changed column lay and lies between rows `top` and `bottom`: only that
    // band is repainted (a grow step moves the lines' ends, not the rows above and below them).
    void columns_changed(int first, int last, double top, double bottom) {
        if (last < first) return;
        _changed_first = std::min(_changed_first, first);
        _changed_last = std::max(_changed_last, last);
        const double from = std::max(_extent.top(), top - 2), to = std::min(_extent.bottom(), bottom + 2);
        if (to < from) return;
        update(QRectF(first - 2, from, last - first + 4, to - from));
    }
    // The same, repainted at the next `paint_deferred`: while the frame clock runs, a change
    // that does not come from a frame waits for it, so it adds no paint of its own. Its look is
    // read again at any paint before that.
    void columns_changed_later(int first, int last) {
        if (last < first) return;
        _changed_first = std::min(_changed_first, first);
        _changed_last = std::max(_changed_last, last);
        _later_first = std::min(_later_first, first);
        _later_last = std::max(_later_last, last);
    }
    void paint_deferred() {
        if (_later_last < _later_first) return;
        const int first = _later_first, last = _later_last;
        _later_first = std::numeric_limits<int>::max();
        _later_last = -1;
        columns_changed(first, last);
    }
    void all_changed() {
        _changed_first = 0;
        _changed_last = std::numeric_limits<int>::max();
        update();
    }
    QRectF boundingRect() const override { return _extent; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*) override {
        if (_columns.empty()) return;
        const QRectF exposed = option ? option->exposedRect : _extent;
        if (paint_cached(painter, exposed)) return;
        stroke(painter, exposed);
    }

private:
    // The columns' pixels from the cached images, each drawn again only when its look changed;
    // false where the engine's stroke is not the one modelled there.
    bool paint_cached(QPainter* painter, const QRectF& exposed) {
        const QPen pen = _columns.front()->pen();
        if (!WaveColumnRaster::supports(painter, pen)) return false;
        const qreal base = painter->opacity();
        if (_looks.size() != _columns.size() || base != _looks_base) {
            _looks.resize(_columns.size());
            _looks_base = base;
            _changed_first = 0;
            _changed_last = std::numeric_limits<int>::max();
        }
        // Only the columns told changed are read again: reading a thousand items scattered in
        // memory at every frame cost more than drawing them.
        const int n = static_cast<int>(_columns.size());
        const int from = std::max(0, _changed_first), to = std::min(n - 1, _changed_last);
        for (int i = from; i <= to; ++i) {
            const QGraphicsLineItem* column = _columns[static_cast<std::size_t>(i)];
            const QPen own = column->pen();
            if (own != pen && !WaveColumnRaster::supports(painter, own)) return false;
            const QLineF l = column->line();
            if (l.x1() != l.x2()) return false;
            const qreal opacity = column->isVisible() ? column->opacity() : 0.0;
            _looks[static_cast<std::size_t>(i)] =
                ColumnLook{l.x1(), l.y1(), l.y2(), own.color().rgba64(), own.widthF(),
                           opacity > 0.0 ? std::min<qreal>(1.0, base * opacity) : 0.0};
        }
        _changed_first = std::numeric_limits<int>::max();
        _changed_last = -1;
        _raster.update(_looks, painter->deviceTransform(), _extent);
        painter->setOpacity(1.0);
        _raster.draw(painter, exposed);
        painter->setOpacity(base);
        return true;
    }
    void stroke(QPainter* painter, const QRectF& exposed) {
        const int n = static_cast<int>(_columns.size());
        const int from = std::max(0, static_cast<int>(std::floor(exposed.left())) - 2);
        const int to = std::min(n - 1, static_cast<int>(std::ceil(exposed.right())) + 2);
        const qreal base = painter->opacity();
        // Neighbours drawn with the same pen and opacity (the painter's, clamped to 1: most grown
        // columns) go out in one call, each line stroked as a call of its own strokes it; a call per
        // column set the stroker up again for each.
        _run.clear();
        qreal run_opacity = -1;
        QPen run_pen;
        const auto flush = [&] {
            if (_run.empty()) return;
            painter->setOpacity(run_opacity);
            painter->setPen(run_pen);
            painter->drawLines(_run.data(), static_cast<int>(_run.size()));
            _run.clear();
        };
        for (int x = from; x <= to; ++x) {
            const QGraphicsLineItem* column = _columns[static_cast<std::size_t>(x)];
            if (!column->isVisible()) continue;
            const qreal opacity = column->opacity();
            if (opacity <= 0.0) continue;
            const qreal drawn = std::min<qreal>(1.0, base * opacity);
            QPen pen = column->pen();
            if (drawn != run_opacity || pen != run_pen) {
                flush();
                run_opacity = drawn;
                run_pen = std::move(pen);
            }
            _run.push_back(column->line());
        }
        flush();
        painter->setOpacity(base);
    }

private:
    const std::vector<QGraphicsLineItem*>& _columns;
    std::vector<QLineF> _run;
    std::vector<ColumnLook> _looks;
    qreal _looks_base = -1;
    int _changed_first = 0, _changed_last = std::numeric_limits<int>::max();
    int _later_first = std::numeric_limits<int>::max(), _later_last = -1;
    WaveColumnRaster _raster;
    QRectF _extent;
};

// The progress rectangle, drawn as the stock rectangle item draws it. As the position moves, the
// stock item repaints all of its old and new area, the whole played part of the wave, several
// times a second; this one repaints only the stretch between its old and new right edges (with a
// margin for the pen and the antialiasing), which is all that changes there.
class ProgressRectItem : public QGraphicsItem {
public:
    explicit ProgressRectItem(QGraphicsItem* parent = nullptr) : QGraphicsItem(parent) {
        setAcceptedMouseButtons(Qt::NoButton);
    }
    QRectF rect() const { return _rect; }
    void setRect(qreal x, qreal y, qreal w, qreal h) { setRect(QRectF(x, y, w, h)); }
    void setRect(const QRectF& r) {
        if (r == _rect) return;
        const QRectF old = _rect;
        const QRectF reach = r.normalized().united(old.normalized()).adjusted(-kMargin, -kMargin, kMargin, kMargin);
        if (!_bounds.contains(reach)) {
            prepareGeometryChange();
            _bounds = _bounds.united(reach);
        }
        _rect = r;
        if (old.top() == r.top() && old.height() == r.height() && old.left() == r.left() && old.width() >= 0 &&
            r.width() >= 0) {
            const qreal lo = std::min(old.right(), r.right()), hi = std::max(old.right(), r.right());
            update(QRectF(lo - kMargin, r.top() - kMargin, hi - lo + 2 * kMargin, r.height() + 2 * kMargin));
        } else {
            update(reach);
        }
    }
    QBrush brush() const { return _brush; }
    void setBrush(const QBrush& b) {
        if (b == _brush) return;
        _brush = b;
        update(_rect.normalized().adjusted(-kMargin, -kMargin, kMargin, kMargin));
    }
    QPen pen() const { return _pen; }
    void setPen(const QPen& p) {
        if (p == _pen) return;
        _pen = p;
        update(_rect.normalized().adjusted(-kMargin, -kMargin, kMargin, kMargin));
    }
    // The area the rectangle may take, the view's: set once per layout, so that a move of the
    // edge never grows the bounds (growing them repaints all they cover).
    void set_extent(const QRectF& area) {
        const QRectF reach = area.normalized().adjusted(-kMargin, -kMargin, kMargin, kMargin);
        if (_bounds.contains(reach)) return;
        prepareGeometryChange();
        _bounds = _bounds.united(reach);
    }
    QRectF boundingRect() const override { return _bounds; }
    void paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*) override {
        painter->setPen(_pen);
        painter->setBrush(_brush);
        painter->drawRect(_rect);
    }

private:
    // Half the pen and the antialiasing's pixel beside it, rounded up.
    static constexpr qreal kMargin = 2.0;
    QRectF _rect;
    QRectF _bounds;
    QBrush _brush;
    QPen _pen;
};

// One frame clock for the view's animations. The loading pulse and the grow each keep a pace of
// their own that starts and stops like a timer, and every frame steps each running one, so the
// items they touch are marked in one pass and the view paints once per frame: two timers out of
// step painted the whole view twice as often. A frame comes at the shortest running pace.
class FramePace;
class FrameTimer {
public:
    void start(int interval_ms);
    void stop();
    bool isActive() const { return _active; }
    int interval() const { return _interval_ms; }

private:
    friend class FramePace;
    FrameTimer(FramePace& pace, std::function<void()> step) : _pace(pace), _step(std::move(step)) {}
    FramePace& _pace;
    std::function<void()> _step;
    int _interval_ms = 0;
    bool _active = false;
};

class FramePace {
public:
    // The clock's timer is a child of `owner` (the view), among its other timers.
    explicit FramePace(QObject* owner) : _timer(new QTimer(owner)) {
        QObject::connect(_timer, &QTimer::timeout, [this] { frame(); });
    }
    ~FramePace() { delete _timer; }
    FramePace(const FramePace&) = delete;
    FramePace& operator=(const FramePace&) = delete;
    // A pace stepped by `step` at each frame while it runs; it lives as long as this clock.
    FrameTimer* add(std::function<void()> step) {
        _paces.push_back(std::unique_ptr<FrameTimer>(new FrameTimer(*this, std::move(step))));
        return _paces.back().get();
    }
    bool isActive() const { return _timer->isActive(); }
    int interval() const { return _timer->interval(); }
    std::uint64_t frames() const { return _frames; }
    // Runs first in every frame, before the paces step.
    void set_frame_start(std::function<void()> start) { _frame_start = std::move(start); }
    // One frame at once, as the clock would run it.
    void frame() {
        ++_frames;
        _in_frame = true;
        if (_frame_start) _frame_start();
        // A step may stop or start any pace; one stopped before its turn is not stepped.
        for (const auto& p : _paces)
            if (p->_active) p->_step();
        _in_frame = false;
        retime();
    }

private:
    friend class FrameTimer;
    void retime() {
        if (_in_frame) return;
        int shortest = 0;
        for (const auto& p : _paces)
            if (p->_active && (shortest == 0 || p->_interval_ms < shortest)) shortest = p->_interval_ms;
        if (shortest == 0) {
            // What waited for a frame that will not come is shown now.
            if (_timer->isActive() && _frame_start) _frame_start();
            _timer->stop();
            return;
        }
        // A pace that joins at the running interval leaves the frames where they fall.
        if (!_timer->isActive() || _timer->interval() != shortest) _timer->start(shortest);
    }
    QTimer* _timer;
    std::function<void()> _frame_start;
    std::vector<std::unique_ptr<FrameTimer>> _paces;
    bool _in_frame = false;
    std::uint64_t _frames = 0;
};

inline void FrameTimer::start(int interval_ms) {
    _interval_ms = std::max(1, interval_ms);
    _active = true;
    _pace.retime();
}

inline void FrameTimer::stop() {
    if (!_active) return;
    _active = false;
    _pace.retime();
}

// NaN marks a peak not received yet and a column not drawn yet.
inline constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// A value read as a whole number; nothing where it reads as none.
inline std::optional<std::int64_t> whole(const QVariant& v) {
    try {
        return whole_number_of(v);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A value read as a whole number, a finite real of any size cut toward zero and held within 64
// bits; nothing where it reads as none.
inline std::optional<std::int64_t> whole_clamped(const QVariant& v) {
    if (number_kind(v) == NumberKind::Real) {
        const double d = v.toDouble();
        if (!std::isfinite(d)) return std::nullopt;
        if (d >= 9.2e18) return std::int64_t{9200000000000000000};
        if (d <= -9.2e18) return -std::int64_t{9200000000000000000};
        return static_cast<std::int64_t>(d);
    }
    return whole(v);
}

// The leaf actions of a menu, depth first, in menu order.
inline void walk_actions(QMenu* menu, std::vector<QAction*>& out) {
    for (QAction* a : menu->actions()) {
        if (a->menu())
            walk_actions(a->menu(), out);
        else
            out.push_back(a);
    }
}

}  // namespace vantoli::wave_parts
