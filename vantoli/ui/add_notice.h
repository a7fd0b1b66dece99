#pragma once

// What the listener is told when an add left out files or folders it could not open: how many
// and which (the first few). One text for the desktop window and the browser remote alike.

#include <QString>
#include <QStringList>
#include <cstdint>

namespace vantoli {

QString add_notice_title();
// The one button of the desktop window's notice.
QString add_notice_ok();
// `count` left out, `names` the first of them; a line each, then how many more there were.
QString add_notice_text(std::int64_t count, const QStringList& names);

}  // namespace vantoli
