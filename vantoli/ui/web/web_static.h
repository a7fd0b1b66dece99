#pragma once

// The browser remote's two pages, compiled into the program: each a self-contained HTML document
// served unchanged, with nothing filled in.

#include <QByteArray>

namespace vantoli {

// The page for large screens ("/" by default, "/?view=d").
const QByteArray& INDEX_HTML_DESKTOP();
// The page for phones and tablets ("/m", "/?view=m", or "/" for a mobile browser).
const QByteArray& INDEX_HTML_MOBILE();

}  // namespace vantoli
