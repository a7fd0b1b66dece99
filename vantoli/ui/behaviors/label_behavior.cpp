/*
 * Turns a left press and the release that follows it on a label into a toggle, by an event filter
 * that remembers the pending press between the two events.
 */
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
        if (static_cast<QMouseEvent*>(event)->button() != Qt::LeftButton) return QObject::eventFilter(watched, event);
        _pressed = true;
        Q_EMIT pressed();
        return true;
    }
    if (event->type() == QEvent::MouseButtonRelease && _pressed) {
        // Any button's release completes a pending press: the label saw none of it.
        auto* e = static_cast<QMouseEvent*>(event);
        // Cleared before the signals, so a slot that runs an event loop finds no press pending.
        _pressed = false;
        Q_EMIT released();
        // On a label 80 pixels wide x runs from 0 to 79, so a release at 80 ends the press without
        // a click.
        if (label && label->rect().contains(e->position().toPoint())) {
            _checked = !_checked;
            Q_EMIT clicked(_checked);
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoli
