// Text from a remote catalogue: the browser loads nothing it names (no local file, no remote
// image) and a link opens only when it is an http or https address.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <vector>

#include "support/desktop_widgets.h"
#include "support/test_http_server.h"
#include "vantoli/ui/widgets/safe_text_browser.h"

namespace vantoli {
namespace {

// Checks that web addresses reach the link opener and that everything else a page names is neither
// loaded nor opened. A spy stands in for the process-wide opener and records each URL handed to
// it, so no real program starts. One test feeds addresses straight to open_web_link; the other
// renders a hostile page in a real widget, then clicks its links and reads the same record.
struct OpenerSpy {
    std::vector<QUrl> opened;
    OpenerSpy() {
        // The callback captures this, so the destructor has to unregister it before the vector it
        // writes to is gone.
        set_web_link_opener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
    }
    ~OpenerSpy() { set_web_link_opener(nullptr); }
};

TEST(OpenWebLink, OnlyAbsoluteHttpAndHttpsAddressesAreOpened) {
    OpenerSpy spy;
    struct Case {
        const char* url;
        bool opens;
    };
    for (const Case c : {Case{"https://books.example.org/b/1", true}, Case{"http://books.example.org/", true},
                         Case{"HTTPS://books.example.org/x", true}, Case{"file:///etc/passwd", false},
                         Case{"smb://host/share", false}, Case{"javascript:alert(1)", false},
                         Case{"vantoli-custom://run", false}, Case{"/dev/zero", false}, Case{"relative/page", false},
                         Case{"http:///nohost", false}, Case{"", false}, Case{"mailto:a@b.c", false}}) {
        SCOPED_TRACE(c.url);
        // The spy is shared by all cases; without this, an earlier opened address would add to the
        // next count.
        spy.opened.clear();
        EXPECT_EQ(open_web_link(QUrl(QString::fromLatin1(c.url))), c.opens);
        EXPECT_EQ(spy.opened.size(), c.opens ? 1u : 0u);
    }
}

TEST(SafeTextBrowser, LoadsNoResourceAndHandsLinksToTheWebOpener) {
    OpenerSpy spy;
    TestHttpServer server;
    server.serve_bytes("/cover.png", TestHttpServer::pattern_bytes(1000));
    SafeTextBrowser browser;
    // With both off, QTextBrowser only emits its anchorClicked signal on a click and neither
    // navigates nor launches anything itself.
    EXPECT_FALSE(browser.openLinks());
    EXPECT_FALSE(browser.openExternalLinks());
    const QString remote = QString::fromStdString(server.url("/cover.png"));
    // arg() replaces both %1 markers, so the stylesheet and the last image point at the counting
    // server.
    browser.setHtml(QStringLiteral("<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"%1\"/></head><body>"
                                   "<p>A book.</p><img src=\"/dev/zero\"><img src=\"file:///etc/passwd\">"
                                   "<img src=\"%1\">"
                                   "<p><a href=\"javascript:alert(1)\">bad</a> <a href=\"file:///etc/passwd\">file</a> "
                                   "<a href=\"https://books.example.org/b/1\">page</a></p></body></html>")
                        .arg(remote));
    browser.resize(400, 200);
    browser.show();
    QApplication::processEvents();
    for (const char* src : {"/dev/zero", "file:///etc/passwd"})
        EXPECT_FALSE(browser.loadResource(QTextDocument::ImageResource, QUrl(QString::fromLatin1(src))).isValid());
    // Asks through the document, the route layout takes for images, where the loop above calls the
    // override directly.
    for (const QString& src : {remote, QStringLiteral("/dev/zero"), QStringLiteral("file:///etc/passwd"),
                               QStringLiteral("/etc/passwd")})
        EXPECT_FALSE(browser.document()->resource(QTextDocument::ImageResource, QUrl(src)).isValid()) << src.toStdString();
    EXPECT_EQ(server.request_count(), 0);
    // Setting a source navigates nowhere and reads nothing.
    const QString before = browser.toPlainText();
    browser.setSource(QUrl(QStringLiteral("file:///etc/passwd")));
    EXPECT_EQ(browser.toPlainText(), before);

    // Each link clicked as a listener does: only the web address is opened.
    for (const char* word : {"bad", "file", "page"}) {
        QTextCursor at = browser.document()->find(QString::fromLatin1(word));
        ASSERT_FALSE(at.isNull()) << word << " in " << browser.toPlainText().toStdString();
        // Drops the selection and sits after the word's first letter, so the click lands inside
        // the link, not on its edge.
        at.setPosition(at.selectionStart() + 1);
        QTest::mouseClick(browser.viewport(), Qt::LeftButton, {}, browser.cursorRect(at).center());
    }
    // Fatal on mismatch, because the next line indexes the first entry.
    ASSERT_EQ(spy.opened.size(), 1u);
    EXPECT_EQ(spy.opened[0], QUrl(QStringLiteral("https://books.example.org/b/1")));
    EXPECT_EQ(browser.toPlainText(), before);
    test::save_screenshot(&browser, QStringLiteral("safe_text_browser"));
}

}  // namespace
}  // namespace vantoli
