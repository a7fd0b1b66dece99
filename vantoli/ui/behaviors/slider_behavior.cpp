/*
 * Puts a slider back to its stored default on a double click while the left button is held, and
 * lets other events through to the base class.
 */
#include "vantoli/ui/behaviors/slider_behavior.h"

#include <QEvent>
#include <QMouseEvent>
#include <algorithm>

namespace vantoli {

SliderBehavior::SliderBehavior(QSlider* slider_, int default_value)
    : QObject(nullptr), slider(slider_), _default_value(std::clamp(default_value, 0, 200)) {
    if (slider_) slider_->installEventFilter(this);
}

bool SliderBehavior::eventFilter(QObject* watched, QEvent* event) {
    // The QPointer turns null once the slider is destroyed.
    if (!slider || watched != slider.data()) return QObject::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonDblClick &&
        (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton)) {
        slider->setValue(_default_value);
        return true;
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoli
