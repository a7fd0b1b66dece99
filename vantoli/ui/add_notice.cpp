/*
 * Builds the translated texts of a notice about items that could not be added: a lead sentence,
 * one line per name and a count of those not named.
 */
#include "vantoli/ui/add_notice.h"

#include <QCoreApplication>
#include <algorithm>
#include <limits>

namespace vantoli {

namespace {

// The default of -1 means no plural form; a count picks the form and replaces %n.
QString notice_tr(const char* text, int n = -1) { return QCoreApplication::translate("AddNotice", text, nullptr, n); }

}  // namespace

QString add_notice_title() { return notice_tr("Not added"); }

QString add_notice_ok() { return notice_tr("OK"); }

QString add_notice_text(std::int64_t count, const QStringList& names, const std::vector<LeftOutWhy>& whys) {
    QString text = count == 1 ? notice_tr("This could not be opened and was not added:")
                              : notice_tr("These could not be opened and were not added:");
    for (qsizetype i = 0; i < names.size(); ++i) {
        // `whys` may be shorter than `names`; a name without a reason is listed plainly.
        const bool no_text = static_cast<std::size_t>(i) < whys.size() &&
                             whys[static_cast<std::size_t>(i)] == LeftOutWhy::NameNotText;
        text += QLatin1Char('\n') +
                (no_text ? notice_tr("%1 (its name cannot be read in this system's file names)").arg(names.at(i))
                         : names.at(i));
    }
    // With a count of 12 and 10 names the last line says 2 more; with equal numbers there is none.
    const std::int64_t more = count - names.size();
    if (more > 0) {
        const int form = static_cast<int>(std::min<std::int64_t>(more, std::numeric_limits<int>::max()));
        text += QLatin1Char('\n') + notice_tr("and %n more", form);
    }
    return text;
}

}  // namespace vantoli
