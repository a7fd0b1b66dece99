/*
 * Both paint events pass one helper the ends of a vertical line and a list of grey stops; its
 * painter is gone before the base paintEvent runs.
 */
#include "vantoli/ui/widgets/gradient_widget.h"

#include <QLinearGradient>
#include <QPainter>
#include <initializer_list>
#include <utility>

namespace vantoli {

namespace {

// A stop's position is a fraction of the way from start to end, its grey a level from 0 to 255.
void paint_gradient(QWidget* w, QPointF start, QPointF end, std::initializer_list<std::pair<qreal, int>> stops) {
    QPainter p(w);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(start, end);
    for (const auto& [at, grey] : stops) g.setColorAt(at, QColor(grey, grey, grey, 255));
    p.fillRect(w->rect(), g);
}

}  // namespace

GradientOverlay::GradientOverlay(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void GradientOverlay::paintEvent(QPaintEvent* event) {
    const qreal h = height();
    paint_gradient(this, QPointF(0, 0), QPointF(0, h), {{0.0, 73}, {0.2, 65}, {0.8, 55}, {1.0, 55}});
    QWidget::paintEvent(event);
}

GradientInvertOverlay::GradientInvertOverlay(QWidget* parent) : QWidget(parent) { setAutoFillBackground(false); }

void GradientInvertOverlay::paintEvent(QPaintEvent* event) {
    const qreal h = height();
    // Runs upwards, so 0.0 is the bottom edge: at height 200, grey 40 lies at y 200 and 55 at y 0.
    paint_gradient(this, QPointF(0, h), QPointF(0, 0), {{0.0, 40}, {0.2, 65}, {0.5, 73}, {0.8, 60}, {1.0, 55}});
    QWidget::paintEvent(event);
}

}  // namespace vantoli
