#pragma once

// Two decorative widgets that fill their whole rectangle with an opaque vertical grey gradient:
// lightest at the top for GradientOverlay, a light band at mid-height over the darkest bottom for
// GradientInvertOverlay. Rebuilt at every paint, so the stops follow the height.

#include <QWidget>

namespace vantoli {

class GradientOverlay : public QWidget {
    Q_OBJECT
public:
    explicit GradientOverlay(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class GradientInvertOverlay : public QWidget {
    Q_OBJECT
public:
    explicit GradientInvertOverlay(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace vantoli
