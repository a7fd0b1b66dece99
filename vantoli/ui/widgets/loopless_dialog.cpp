#include "vantoli/ui/widgets/loopless_dialog.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QWidget>
#include <exception>
#include <string>
#include <utility>

namespace vantoli {

void open_loopless(QDialog* dialog, QObject* context, const LoggerPtr& logger,
                   std::function<void(int result)> done) {
    if (!dialog) return;
    QPointer<QDialog> guard(dialog);
    QObject::connect(dialog, &QDialog::finished, context ? context : dialog,
                     [guard, logger, done = std::move(done)](int result) {
                         // Nothing may leave a Qt signal: a failure ends this answer only.
                         try {
                             if (done) done(result);
                         } catch (const std::exception& e) {
                             const std::string title = guard ? guard->windowTitle().toStdString() : std::string();
                             log_line(logger, LogLevel::Warning, "Dialog '" + title + "': ",
                                      std::string("its answer failed: ") + e.what());
                         }
                         if (guard) guard->deleteLater();
                     });
    // Application-modal as a modal loop would make it, so the windows behind take no input while
    // it waits; but no loop: the caller returns now.
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

bool DialogKind::raise_open() {
    if (!is_open()) return false;
    _dialog->raise();
    _dialog->activateWindow();
    return true;
}

void DialogKind::open(QDialog* dialog, QObject* context, const LoggerPtr& logger,
                      std::function<void(int result)> done) {
    if (!dialog) return;
    _dialog = dialog;
    // A kind outlives its dialog (it is a member of the dialog's opener), but the kind's owner
    // may go first: the context guards the hand-back.
    open_loopless(dialog, context, logger, [this, dialog, done = std::move(done)](int result) {
        if (_dialog == dialog) _dialog = nullptr;
        if (done) done(result);
    });
}

void show_warning_box(DialogKind& kind, QObject* context, QWidget* parent, const QString& title, const QString& text,
                      const LoggerPtr& logger) {
    const QString message = text.trimmed();
    if (message.isEmpty()) return;
    if (auto* open = qobject_cast<QMessageBox*>(kind.dialog())) {
        const QString nl(QLatin1Char('\n'));
        if (!(nl + open->text() + nl).contains(nl + message + nl)) open->setText(open->text() + nl + message);
        kind.raise_open();
        return;
    }
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Ok, parent);
    box->setTextFormat(Qt::PlainText);
    kind.open(box, context, logger, nullptr);
}

void close_modal_windows() {
    // Popups first: a menu's own loop ends with its close.
    for (int guard = 0; guard < 64; ++guard) {
        QWidget* popup = QApplication::activePopupWidget();
        if (!popup) break;
        popup->close();
        if (QApplication::activePopupWidget() == popup) popup->hide();
        if (QApplication::activePopupWidget() == popup) break;
    }
    // The modal stack's dialogs, the topmost first (a loop inside another ends first); only
    // dialogs: the main window itself may be in that stack, and stays.
    for (int guard = 0; guard < 64; ++guard) {
        auto* top = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!top || !top->isVisible()) break;
        top->reject();
        if (QApplication::activeModalWidget() == top) break;
    }
    QList<QPointer<QDialog>> open;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* d = qobject_cast<QDialog*>(w);
        if (d && d->isVisible() && d->windowModality() != Qt::NonModal) open.append(d);
    }
    for (const QPointer<QDialog>& d : std::as_const(open))
        if (d && d->isVisible()) d->reject();
}

}  // namespace vantoli
