#pragma once

// What the listener is told when an add left out files or folders it could not open: how many
// and which (the first few). One text for the desktop window and the browser remote alike.

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "vantoli/domain/folder_walk.h"

namespace vantoli {

QString add_notice_title();
// The one button of the desktop window's notice.
QString add_notice_ok();
// `count` left out, `names` the first of them; a line each, with why beside it when `whys` (beside
// `names`) says more than that it could not be opened, then how many more there were.
QString add_notice_text(std::int64_t count, const QStringList& names, const std::vector<LeftOutWhy>& whys = {});

}  // namespace vantoli
