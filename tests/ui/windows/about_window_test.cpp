// The about window's face and the presentation token that decides when it shows by itself.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QImage>
#include <cstdlib>

#include "support/desktop_widgets.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

TEST(AboutWindow, FramelessFixedAndShowingVersionAndBuild) {
    AboutWindow w("4.5.6");
    EXPECT_EQ(w.windowTitle(), "VANTOLI - About");
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(w.size(), QSize(525, 760));
    EXPECT_EQ(w.minimumSize(), w.maximumSize());
    EXPECT_EQ(w.label_version->text(), "Version: 4.5.6");
    EXPECT_EQ(w.label_build->text(), "Build: " + _read_build_date());
    w.show();
    EXPECT_TRUE(w.isVisible());  // shown without blocking
    EXPECT_FALSE(test::save_screenshot(&w, "about_window").isEmpty());
    w.pushButton_close->click();
    EXPECT_FALSE(w.isVisible());
}

// A child window of the styled main window takes the main window's background with its text
// colour, so the text stays readable in every style.
TEST(AboutWindow, TakesTheBackgroundOfEachStyle) {
    for (const char* style : {STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        QWidget main;
        main.setObjectName("MAIN");
        main.setAttribute(Qt::WA_StyledBackground, true);
        main.setStyleSheet(read_style_sheet(style_path_for_id(style, QString())).text);
        auto* about = new AboutWindow("1.0", &main);
        about->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(about));
        main.resize(10, 10);
        main.show();
        const QImage main_image = main.grab().toImage();
        const QImage about_image = about->grab().toImage();
        EXPECT_EQ(about_image.pixelColor(5, 700), main_image.pixelColor(5, 5));
        const QColor text = about->label_version->palette().color(QPalette::WindowText);
        const QColor back = about_image.pixelColor(5, 700);
        EXPECT_GT(std::abs(text.lightness() - back.lightness()), 80);
        test::save_screenshot(about, QString("about_window_") + style);
    }
}

TEST(PresentationToken, NamesVersionDateAndTheInstallMarkerAndIsStable) {
    // No build-information file lies beside the test program: the marker is the executable.
    const QString token = build_presentation_token("1.0");
    EXPECT_EQ(token, build_presentation_token("1.0"));
    EXPECT_NE(token, build_presentation_token("1.1"));
    const QStringList fields = token.split('|');
    ASSERT_EQ(fields.size(), 5);
    EXPECT_EQ(fields[0], "1.0");
    EXPECT_EQ(fields[1], "unknown");
    EXPECT_EQ(QFileInfo(fields[2]).canonicalFilePath(), QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath());
    EXPECT_EQ(fields[4].toLongLong(), QFileInfo(fields[2]).lastModified().toSecsSinceEpoch());
    QStringList candidates = _candidate_build_info_paths();
    ASSERT_FALSE(candidates.isEmpty());
    EXPECT_EQ(candidates.removeDuplicates(), 0);
    EXPECT_TRUE(candidates.first().endsWith("/vantoli_build_info.json"));
}

}  // namespace
}  // namespace vantoli
