#pragma once

// Dialogs that a bus delivery or a command opens are shown without an event loop of their own:
// the call that opens one returns at once, and the answer comes with the dialog's `finished`. A
// modal loop run inside a delivery would run every later delivery one loop deeper for as long as
// the dialog is up, and a second request of the same kind would open a second dialog over the
// first. One `DialogKind` per kind keeps it to one dialog at a time.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <functional>

#include "vantoli/core/logger.h"

class QObject;
class QWidget;

namespace vantoli {

// Shows `dialog` application-modal, as a modal loop would, and returns at once. Once it has
// closed, `done(result)` runs (on the event that closed it) unless `context` is gone by then, and
// the dialog is deleted after; `done` may read the dialog's answer until it returns. A failure of
// `done` ends that answer only and is logged as a warning naming the dialog.
void open_loopless(QDialog* dialog, QObject* context, const LoggerPtr& logger,
                   std::function<void(int result)> done);

class DialogKind {
public:
    // Whether a dialog of this kind is open (shown, not answered yet).
    bool is_open() const { return _dialog && _dialog->isVisible(); }
    // The open dialog brought to the front; false when none is open.
    bool raise_open();
    // The open dialog; none when none is open.
    QDialog* dialog() const { return is_open() ? _dialog.data() : nullptr; }

    // Opens `dialog` as this kind's one, as open_loopless does; the kind is free again once it
    // has closed, before `done` runs. `context` must be the kind's owner (or go with it).
    void open(QDialog* dialog, QObject* context, const LoggerPtr& logger, std::function<void(int result)> done);

private:
    QPointer<QDialog> _dialog;
};

// A warning of `kind` in a message box over `parent`, shown as plain text without a loop. A
// warning that comes while the kind's box is up is added to its text, unless the box says it
// already: one box holds them all. `context` is the kind's owner, as for DialogKind::open.
void show_warning_box(DialogKind& kind, QObject* context, QWidget* parent, const QString& title,
                      const QString& text, const LoggerPtr& logger);

// Closes every modal dialog and popup menu that is open, the topmost first, as their Escape
// would: each gives its "no" answer and leaves the modal loop it may run. So a quit that must
// not wait for the listener (a quit signal) is not held by a box on screen.
void close_modal_windows();

}  // namespace vantoli
