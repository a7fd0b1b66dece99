#pragma once

// Text from outside (a remote catalogue's book descriptions and page links) shown without letting
// it reach anything: the browser loads no resource at all (no local file such as /dev/zero, no
// remote image) and opens no link by itself; a link is handed to open_web_link, which opens only
// http and https addresses with the desktop's browser.

#include <QTextBrowser>
#include <QUrl>
#include <QVariant>
#include <functional>

#include "vantoli/core/logger.h"

namespace vantoli {

// Opens `url` with the desktop's default handler when it is an absolute http or https address
// with a host; anything else (file:, smb:, javascript:, custom schemes, relative links) is refused
// and logged as a warning through `logger`. Returns whether it was handed on.
bool open_web_link(const QUrl& url, const LoggerPtr& logger = nullptr);

// Who opens an accepted address: the desktop's handler, unless a test puts its own in place.
using WebLinkOpener = std::function<bool(const QUrl&)>;
void set_web_link_opener(WebLinkOpener opener);

// Whether `url` is one open_web_link hands on.
bool is_web_link(const QUrl& url);

class SafeTextBrowser : public QTextBrowser {
    Q_OBJECT
public:
    explicit SafeTextBrowser(QWidget* parent = nullptr);

    // Where a refused link is reported.
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    // Nothing is ever loaded: images and style sheets of the document stay empty.
    QVariant loadResource(int type, const QUrl& name) override;
    // The browser never navigates to a link.
    void setSource(const QUrl& name, QTextDocument::ResourceType type = QTextDocument::UnknownResource);

protected:
    void doSetSource(const QUrl& name, QTextDocument::ResourceType type) override;

private:
    LoggerPtr _logger;
};

}  // namespace vantoli
