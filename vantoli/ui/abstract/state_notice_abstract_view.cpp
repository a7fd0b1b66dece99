#include "vantoli/ui/abstract/state_notice_abstract_view.h"

#include <QLabel>
#include <QLayout>
#include <algorithm>

#include "vantoli/ui/state_notice.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

namespace {

// The height its wrapped text needs at the dialog's width, measured with the window's style
// sheet already applied (its font decides the lines).
void fit_to_text(QDialog* d) {
    d->ensurePolished();
    if (QLayout* l = d->layout()) l->activate();
    const int w = std::max(d->width(), d->minimumWidth());
    const int h = d->hasHeightForWidth() ? d->heightForWidth(w) : d->sizeHint().height();
    d->resize(w, std::max(h, d->minimumSizeHint().height()));
}

}  // namespace

// The dialog belongs to the window (its Qt parent) and deletes itself once closed.
StateNoticeAbstractView::~StateNoticeAbstractView() = default;

ChoiceDialog* StateNoticeAbstractView::dialog() const { return _dialog.data(); }

void StateNoticeAbstractView::show_set_aside(std::int64_t key, const QString& path, const QVariantMap& lost) {
    show_text(state_notice_text(key, path, lost));
}

void StateNoticeAbstractView::show_not_saving(std::int64_t reason, const QString& path, const QString& detail) {
    show_text(not_saving_text(reason, path, detail));
}

void StateNoticeAbstractView::show_text(const QString& text) {
    if (_dialog && _dialog->text_label) {
        _dialog->text_label->setText(_dialog->text_label->text() + QStringLiteral("\n\n") + text);
        fit_to_text(_dialog);
        return;
    }
    auto* dialog = new ChoiceDialog(_owner.owner_widget(), state_notice_title(), text,
                                    {{QStringLiteral("ok"), state_notice_ok()}}, QStringLiteral("ok"));
    // A path is shown as it is, never read as markup.
    if (dialog->text_label) dialog->text_label->setTextFormat(Qt::PlainText);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    // Shown, not run: the listener reads it when they like, and the delivery returns at once.
    dialog->setWindowModality(Qt::NonModal);
    _dialog = dialog;
    fit_to_text(dialog);
    dialog->show();
}

}  // namespace vantoli
