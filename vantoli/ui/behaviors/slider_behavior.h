#pragma once

// A volume slider snaps back to its default on a left double click. The filter consumes only that
// double click; the first click of it reaches the slider as an ordinary press.

#include <QObject>
#include <QPointer>
#include <QSlider>

namespace vantoli {

class SliderBehavior : public QObject {
    Q_OBJECT

public:
    // `default_value` is bounded to 0..200 whatever the slider's range; the slider bounds it again.
    // Not the slider's child: its owner destroys it.
    explicit SliderBehavior(QSlider* slider, int default_value = 100);

    int default_value() const { return _default_value; }

    QPointer<QSlider> slider;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int _default_value;
};

}  // namespace vantoli
