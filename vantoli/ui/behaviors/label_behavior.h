#pragma once

// Makes a label clickable like a toggle button: a left press, then a release inside the label,
// flips its checked flag and emits `clicked` with the new flag. The press and that release are
// consumed; a double click, other buttons' presses and everything else go on to the label. As a Qt object it carries a
// "payload" property, which makes it a command source.

#include <QLabel>
#include <QObject>
#include <QPointer>

namespace vantoli {

class LabelClickBehavior : public QObject {
    Q_OBJECT

public:
    // Watches `label` (and is its child); with `hover_cursor` the label shows a pointing hand.
    explicit LabelClickBehavior(QLabel* label, bool hover_cursor = false);

    bool isChecked() const { return _checked; }

    // The label watched.
    QPointer<QLabel> label;

Q_SIGNALS:
    void pressed();
    void released();
    void clicked(bool checked);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool _pressed = false;
    bool _checked = false;
};

}  // namespace vantoli
