#pragma once

// Small helpers the waveform view's source files share.

#include <QAction>
#include <QGraphicsLineItem>
#include <QMenu>
#include <QPainterPath>
#include <QPen>
#include <QVariant>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "vantoli/core/text_rules.h"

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
