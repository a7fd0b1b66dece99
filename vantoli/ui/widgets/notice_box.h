#pragma once

// A notice in a box of its own that does not block: shown, never run, so no event loop is nested
// inside the delivery that brings the news; news that comes while the box is open is added to
// its text, so the listener is never handed a pile of boxes.

#include <QPointer>
#include <QString>
#include <QStringList>

class QWidget;

namespace vantoli {

class ChoiceDialog;

class NoticeBox {
public:
    // A new box over `parent` with `title`, the text and one `ok` button; while one is open, the
    // text is added to it instead. The box belongs to `parent` and deletes itself once closed.
    void show(QWidget* parent, const QString& title, const QString& text, const QString& ok);
    // Takes `text` out of the open box, news that no longer holds; a box left with nothing to say
    // closes. Nothing when no box is open or it does not hold the text.
    void withdraw(const QString& text);

    // The box while it is open; null once closed.
    ChoiceDialog* dialog() const;

private:
    QPointer<ChoiceDialog> _dialog;
    QStringList _texts;  // what the open box says, in order
};

}  // namespace vantoli
