#include "vantoli/ui/behaviors/label_behavior.h"

#include <QEvent>
#include <QMouseEvent>

namespace vantoli {

LabelClickBehavior::LabelClickBehavior(QLabel* label_, bool hover_cursor) : QObject(label_), label(label_) {
    if (!label_) return;
    label_->installEventFilter(this);
    if (hover_cursor) label_->setCursor(Qt::PointingHandCursor);
}

bool LabelClickBehavior::eventFilter(QObject* watched, QEvent* event) {
    if (watched != label.data()) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) {
            _pressed = true;
            Q_EMIT pressed();
        }
    } else if (event->type() == QEvent::MouseButtonRelease) {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton && _pressed) {
            _pressed = false;
            Q_EMIT released();
            if (label && label->rect().contains(e->position().toPoint())) {
                _checked = !_checked;
                Q_EMIT clicked(_checked);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoli
