// The about window's face and links, the build date it finds, and the presentation token that
// decides when it shows by itself.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <cstdlib>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/safe_text_browser.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

TEST(AboutWindow, AShellOnTheAboutPageWithVersionBuildAndTheSupportRows) {
    AboutWindow w("4.5.6");
    EXPECT_EQ(w.windowTitle(), "Vantoli - VANTOLI - About");
    EXPECT_EQ(w.label_title->text(), "VANTOLI - About");
    EXPECT_EQ(w.windowFlags(), Qt::FramelessWindowHint | Qt::Window);
    EXPECT_EQ(w.size(), QSize(525, 760));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.label_version->text(), "Version: 4.5.6");
    EXPECT_EQ(w.label_build->text(), "Build: " + _read_build_date());
    // The section lies in the frame's page slot, under the page.
    ASSERT_EQ(w.vertical_layout->count(), 2);
    EXPECT_EQ(w.vertical_layout->itemAt(1)->widget(), w.int_widget_bg);
    const QList<SupportRow>& rows = support_rows();
    ASSERT_EQ(rows.size(), 6);
    EXPECT_TRUE(rows[0].target.startsWith("https://"));
    for (int r = 0; r < rows.size(); ++r) {
        auto* value = w.int_widget->findChild<QLabel*>(QString("support_value_%1").arg(r));
        ASSERT_NE(value, nullptr);
        EXPECT_TRUE(value->text().contains(QString("href=\"%1\"").arg(rows[r].target)));
        if (r > 0) {
            EXPECT_EQ(rows[r].target, "copy:" + rows[r].target.mid(5));
            EXPECT_EQ(w._support_copy_values.value(rows[r].target.mid(5)), rows[r].value);
        }
    }
    w.show();
    ASSERT_TRUE(test::wait_exposed(&w));
    EXPECT_FALSE(test::save_screenshot(&w, "about_window").isEmpty());
    w.pushButton_close->click();
    EXPECT_FALSE(w.isVisible());
}

TEST(AboutWindow, CopyLinksFillTheClipboardAndOnlyWebAddressesOpen) {
    AboutWindow w("1.0");
    QList<QUrl> opened;
    set_web_link_opener([&opened](const QUrl& url) {
        opened << url;
        return true;
    });
    QGuiApplication::clipboard()->setText("before");
    const QString key = w._support_copy_values.keys().first();
    w._handle_support_link("copy:" + key);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), w._support_copy_values.value(key));
    QGuiApplication::clipboard()->setText("before");
    w._support_copy_values.insert("empty", QString());
    for (const char* ignored : {"copy:nope", "copy:", "copy:empty", "file:///etc/passwd", "javascript:alert(1)"})
        w._handle_support_link(QString::fromLatin1(ignored));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
    EXPECT_TRUE(opened.isEmpty());
    w._handle_support_link(support_rows().first().target);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened.first(), QUrl(support_rows().first().target));
    set_web_link_opener(nullptr);
}

// A child window of the styled main window takes the main window's background, and every text
// of the page reads on it: the wordmark, the captions and values, the links and the support
// block, also after the main window changes to a style of the other brightness.
TEST(AboutWindow, TakesTheBackgroundOfEachStyleAndItsTextsReadOnIt) {
    struct Case {
        const char* style;
        bool light;  // the page is drawn for a light background
    };
    QWidget main;
    main.setObjectName("MAIN");
    main.setAttribute(Qt::WA_StyledBackground, true);
    auto* about = new AboutWindow("1.0", &main);
    for (const Case& c : {Case{STYLE_DEFAULT, false}, Case{STYLE_LIGHT, true}, Case{STYLE_DARK, false},
                          Case{"none", true}, Case{STYLE_LIGHT, true}}) {
        SCOPED_TRACE(c.style);
        about->hide();
        main.hide();
        main.setStyleSheet(QString(c.style) == "none" ? QString()
                                                       : read_style_sheet(style_path_for_id(c.style, QString())).text);
        about->show();
        ASSERT_TRUE(test::wait_exposed(about));
        main.resize(10, 10);
        main.show();
        ASSERT_TRUE(test::run_gui_until([&] { return about->_on_light_background == c.light; }));
        QApplication::processEvents();
        const QImage main_image = main.grab().toImage();
        const QImage image = about->grab().toImage();
        const QColor background = image.pixelColor(5, 700);
        if (QString(c.style) != "none") {
            EXPECT_EQ(background, main_image.pixelColor(5, 5));
        }
        auto area = [about](QWidget* w) { return QRect(w->mapTo(about, QPoint(0, 0)), w->size()); };
        // The wordmark's letters, right of its emblem.
        const QRect logo = area(about->child<QLabel>("label_app_name"));
        EXPECT_GE(test::ink_contrast(image, logo.adjusted(logo.width() * 3 / 10, 0, 0, 0), background), 4.5);
        for (const char* name : {"label_version", "label_author_value", "label_site_value", "label_license_value",
                                 "label_license_caption", "label_support_heading", "label_support_intro",
                                 "support_value_0", "support_value_5", "label_support_closing"}) {
            SCOPED_TRACE(name);
            auto* label = about->findChild<QLabel*>(name);
            ASSERT_NE(label, nullptr);
            EXPECT_FALSE(label->text().isEmpty());
            EXPECT_GE(test::ink_contrast(image, area(label), background), 4.5);
        }
        test::save_screenshot(about, QString("about_window_") + c.style);
    }
}

// The support block and the license line are English texts, translated like the rest of the page.
TEST(AboutWindow, SupportTextsAreEnglishAndTheLicenseLineIsFilled) {
    AboutWindow about("1.0");
    EXPECT_EQ(about.findChild<QLabel*>("label_support_heading")->text(), "Support the project");
    EXPECT_TRUE(about.findChild<QLabel*>("label_support_closing")->text().endsWith("Thank you!"));
    const QString license = about.child<QLabel>("label_license_value")->text();
    EXPECT_FALSE(license.trimmed().isEmpty());
    for (QLabel* label : about.findChildren<QLabel*>()) {
        for (const QChar ch : label->text()) EXPECT_FALSE(ch.script() == QChar::Script_Cyrillic) << label->objectName().toStdString();
    }
}

// A folder standing for an installation: the executable, maybe a build-information file beside
// it and one in its "build" folder.
struct Install {
    Install() { QDir(dir.path()).mkdir("build"); }
    QString path(const QString& name) const { return dir.path() + "/" + name; }
    QString write(const QString& name, const QByteArray& bytes) const {
        QFile f(path(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return f.fileName();
    }
    QTemporaryDir dir;
};

TEST(BuildDate, TheFirstUsableFileGivesItElseUnknownAndAnExeDateOnlyOnWindows) {
    struct Case {
        const char* name;
        QByteArray beside;    // beside the executable; empty: no file
        QByteArray in_build;  // in build/ under the executable's folder
        const char* exe;
        QString expected;  // "exe-date": the executable's local modification date
    };
    QByteArray huge = "{\"build_date\": \"2031-01-01\"";
    huge.append(QByteArray(2 * 1024 * 1024, ' '));
    huge.append('}');
    const Case cases[] = {
        {"trimmed", "{\"build_date\": \"  2026-02-14 \"}", {}, "vantoli", "2026-02-14"},
        {"empty date falls through", "{\"build_date\": \"\"}", "{\"build_date\": \"2026-03-01\"}", "vantoli", "2026-03-01"},
        {"invalid json", "{build_date:", "{\"build_date\": \"2026-03-02\"}", "vantoli", "2026-03-02"},
        {"array", "[\"2026-01-01\"]", "{\"build_date\": \"2026-03-03\"}", "vantoli", "2026-03-03"},
        {"null false zero", "{\"build_date\": null}", "{\"build_date\": 0}", "vantoli", "unknown"},
        {"a number is its text", "{\"build_date\": 20260214}", {}, "vantoli", "20260214"},
        {"over a MiB is not read", huge, {}, "vantoli", "unknown"},
#ifdef _WIN32
        {"exe upper case", {}, {}, "VANTOLI.EXE", "exe-date"},
        {"exe", "{}", {}, "vantoli.exe", "exe-date"},
#else
        // An executable's date is a Windows build's stand-in only.
        {"exe upper case", {}, {}, "VANTOLI.EXE", "unknown"},
        {"exe", "{}", {}, "vantoli.exe", "unknown"},
#endif
        {"no exe, no file", {}, {}, "vantoli", "unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Install install;
        const QString exe = install.write(c.exe, "#!/bin/sh\n");
        if (!c.beside.isEmpty()) install.write(BUILD_INFO_NAME, c.beside);
        if (!c.in_build.isEmpty()) install.write(QString("build/") + BUILD_INFO_NAME, c.in_build);
        const QString expected = c.expected == "exe-date"
                                     ? QFileInfo(exe).lastModified().toLocalTime().toString("yyyy-MM-dd")
                                     : c.expected;
        EXPECT_EQ(_read_build_date(exe, exe), expected);
    }
}

TEST(BuildDate, CandidatesAreBesideTheStartedPathTheExecutableAndInItsBuildFolder) {
    Install install, other;
    const QString exe = install.write("vantoli", "x");
    const QString link = other.path("vantoli");
    ASSERT_TRUE(QFile::link(exe, link));
    // The same folder once; a relative start path resolves against the working folder.
    EXPECT_EQ(_candidate_build_info_paths(exe, exe),
              QStringList({install.path(BUILD_INFO_NAME), install.path(QString("build/") + BUILD_INFO_NAME)}));
    // A link to the executable resolves to it.
    EXPECT_EQ(_candidate_build_info_paths(link, exe).size(), 2);
    const QString elsewhere = other.write("starter", "x");
    EXPECT_EQ(_candidate_build_info_paths(elsewhere, exe),
              QStringList({other.path(BUILD_INFO_NAME), install.path(BUILD_INFO_NAME),
                           install.path(QString("build/") + BUILD_INFO_NAME)}));
}

TEST(PresentationToken, NamesVersionDateAndMarkerAndChangesWithTheMarker) {
    Install install;
    const QString exe = install.write("vantoli", "x");
    // No file: the executable is the marker, without an extension test.
    QString token = build_presentation_token("1.0", exe, exe);
    QStringList fields = token.split('|');
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[0], "1.0");
    EXPECT_EQ(fields[1], "unknown");
    EXPECT_EQ(fields[2], exe);
    EXPECT_EQ(fields[4].toLongLong(), QFileInfo(exe).lastModified().toSecsSinceEpoch());
    EXPECT_EQ(token, build_presentation_token("1.0", exe, exe));
    EXPECT_EQ(build_presentation_token("1|0", exe, exe), "1|0|" + token.section('|', 1));

    // A build-information file becomes the marker; touching it makes a new token.
    const QString info = install.write(BUILD_INFO_NAME, "{\"build_date\": \"2026-02-14\"}");
    token = build_presentation_token("1.0", exe, exe);
    EXPECT_TRUE(token.startsWith("1.0|2026-02-14|" + info + "|"));
    QFile f(info);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addDays(-3), QFileDevice::FileModificationTime));
    f.close();
    EXPECT_NE(build_presentation_token("1.0", exe, exe), token);

    // Neither a file nor an executable: "unknown".
    Install empty;
    EXPECT_EQ(build_presentation_token("2.0", empty.path("gone"), empty.path("gone")), "2.0|unknown|unknown");
}

}  // namespace
}  // namespace vantoli
