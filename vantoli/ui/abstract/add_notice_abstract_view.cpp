#include "vantoli/ui/abstract/add_notice_abstract_view.h"

#include <QTextBoundaryFinder>

#include "vantoli/ui/add_notice.h"

namespace vantoli {

namespace {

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

AddNoticeAbstractView::~AddNoticeAbstractView() = default;

ChoiceDialog* AddNoticeAbstractView::dialog() const { return _box.dialog(); }

void AddNoticeAbstractView::show_left_out(std::int64_t count, const QStringList& names,
                                          const std::vector<LeftOutWhy>& whys) {
    if (count <= 0) return;
    QStringList shown;
    for (const QString& name : names) shown << breakable(name);
    _box.show(_owner.owner_widget(), add_notice_title(), add_notice_text(count, shown, whys), add_notice_ok());
}

}  // namespace vantoli
