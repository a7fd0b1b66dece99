#include "vantoli/ui/abstract/add_notice_abstract_view.h"

#include <QLabel>
#include <QLayout>
#include <QTextBoundaryFinder>
#include <algorithm>

#include "vantoli/ui/add_notice.h"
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

// The name with a break allowed between any two of its characters (a zero-width space): a path
// is one long word to the label, and a folder name without blanks would run out of the box.
QString breakable(const QString& name) {
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    QString out;
    qsizetype from = 0;
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (from > 0) out += QChar(0x200B);
        out += QStringView(name).sliced(from, at - from);
        from = at;
    }
    return out;
}

}  // namespace

// The dialog belongs to the window (its Qt parent) and deletes itself once closed.
AddNoticeAbstractView::~AddNoticeAbstractView() = default;

ChoiceDialog* AddNoticeAbstractView::dialog() const { return _dialog.data(); }

void AddNoticeAbstractView::show_left_out(std::int64_t count, const QStringList& names) {
    if (count <= 0) return;
    QStringList shown;
    for (const QString& name : names) shown << breakable(name);
    const QString text = add_notice_text(count, shown);
    if (_dialog && _dialog->text_label) {
        _dialog->text_label->setText(_dialog->text_label->text() + QStringLiteral("\n\n") + text);
        fit_to_text(_dialog);
        return;
    }
    auto* dialog = new ChoiceDialog(_owner.owner_widget(), add_notice_title(), text,
                                    {{QStringLiteral("ok"), add_notice_ok()}}, QStringLiteral("ok"));
    // A file name is shown as it is, never read as markup.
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
