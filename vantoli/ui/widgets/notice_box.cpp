#include "vantoli/ui/widgets/notice_box.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLayout>
#include <algorithm>

#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

namespace {

// The height its wrapped text needs at the dialog's width, measured with the window's style
// sheet already applied (its font decides the lines).
void fit_to_text(QDialog* d) {
    d->ensurePolished();
    // A text that shrank leaves the measures of the longer one in place until each widget on the
    // way up asks anew.
    for (QWidget* w : d->findChildren<QWidget*>()) w->updateGeometry();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* l = d->layout()) l->activate();
    const int w = std::max(d->width(), d->minimumWidth());
    const int h = d->hasHeightForWidth() ? d->heightForWidth(w) : d->sizeHint().height();
    d->resize(w, std::max(h, d->minimumSizeHint().height()));
}

}  // namespace

ChoiceDialog* NoticeBox::dialog() const { return _dialog.data(); }

void NoticeBox::show(QWidget* parent, const QString& title, const QString& text, const QString& ok) {
    if (_dialog && _dialog->text_label) {
        _texts << text;
        _dialog->text_label->setText(_texts.join(QStringLiteral("\n\n")));
        fit_to_text(_dialog);
        return;
    }
    _texts = QStringList{text};
    auto* dialog = new ChoiceDialog(parent, title, text, {{QStringLiteral("ok"), ok}}, QStringLiteral("ok"));
    // A name or a path is shown as it is, never read as markup.
    if (dialog->text_label) dialog->text_label->setTextFormat(Qt::PlainText);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    // Shown, not run: the listener reads it when they like, and the delivery returns at once.
    dialog->setWindowModality(Qt::NonModal);
    _dialog = dialog;
    fit_to_text(dialog);
    dialog->show();
}

void NoticeBox::withdraw(const QString& text) {
    if (!_dialog || !_dialog->text_label || !_texts.removeOne(text)) return;
    if (_texts.isEmpty()) {
        _dialog->close();
        return;
    }
    _dialog->text_label->setText(_texts.join(QStringLiteral("\n\n")));
    fit_to_text(_dialog);
}

}  // namespace vantoli
