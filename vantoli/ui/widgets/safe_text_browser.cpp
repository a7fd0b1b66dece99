/*
 * Shows rich text with both load hooks, the browser's and its document's, answering with an empty
 * value and with the source setters doing nothing. A clicked anchor goes to open_web_link, which
 * tests it with is_web_link and hands it to one opener function shared by the whole process.
 */
#include "vantoli/ui/widgets/safe_text_browser.h"

#include <QDesktopServices>
#include <QTextDocument>
#include <string>

namespace vantoli {

namespace {

WebLinkOpener& opener() {
    static WebLinkOpener fn = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return fn;
}

// The document of a text browser falls back to reading a local file itself when the browser
// loads nothing; this one loads nothing either.
class SafeTextDocument : public QTextDocument {
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int, const QUrl&) override { return {}; }
};

}  // namespace

bool is_web_link(const QUrl& url) {
    // Having a scheme is not enough: "http:page" is not relative, yet it has no host and is
    // refused.
    if (!url.isValid() || url.isRelative() || url.host().isEmpty()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

void set_web_link_opener(WebLinkOpener fn) {
    // An empty function brings the desktop handler back, so open_web_link always has something to
    // call.
    opener() = fn ? std::move(fn) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

bool open_web_link(const QUrl& url, const LoggerPtr& logger) {
    if (!is_web_link(url)) {
        log_line(logger, LogLevel::Warning, "Links: ",
                 "refused to open a link that is no web address: " + url.toDisplayString().toStdString());
        return false;
    }
    return opener()(url);
}

SafeTextBrowser::SafeTextBrowser(QWidget* parent) : QTextBrowser(parent) {
    setDocument(new SafeTextDocument(this));
    // With link opening off, the browser still emits anchorClicked, which the connection below
    // relies on.
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) { open_web_link(url, _logger); });
}

QVariant SafeTextBrowser::loadResource(int, const QUrl&) { return {}; }

void SafeTextBrowser::setSource(const QUrl&, QTextDocument::ResourceType) {}

void SafeTextBrowser::doSetSource(const QUrl&, QTextDocument::ResourceType) {}

}  // namespace vantoli
