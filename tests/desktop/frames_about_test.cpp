// The about window on the real desktop window: it shows the date the build wrote beside the
// program, a click on a copy link fills the clipboard, and it opens by itself once per new
// presentation token.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QSettings>
#include <QTest>

#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

struct AboutSettings {
    AboutSettings() { QFile::remove(path); }
    ~AboutSettings() { QFile::remove(path); }
    QString path = qsettings()->fileName();
};

QList<AboutWindow*> visible_about_windows(QWidget* main) {
    QList<AboutWindow*> out;
    for (AboutWindow* a : main->findChildren<AboutWindow*>())
        if (a->isVisible()) out << a;
    return out;
}

// Shows a new window on the bus and gives the about windows it opened by itself.
int about_windows_at_show(const std::shared_ptr<EventBus>& bus, AboutWindow** shown = nullptr,
                          std::unique_ptr<VantoliWindow>* keep = nullptr) {
    auto window = std::make_unique<VantoliWindow>(bus);
    window->show();
    EXPECT_TRUE(test::wait_exposed(window.get()));
    // The check runs on a zero-delay timer after the first show: a call queued now comes after it.
    EXPECT_TRUE(test::posted_events_delivered());
    const QList<AboutWindow*> about = visible_about_windows(window.get());
    if (shown && !about.isEmpty()) *shown = about.first();
    if (keep) *keep = std::move(window);
    return static_cast<int>(about.size());
}

TEST(AboutOnTheWindow, ShowsTheBuildDateCopiesAndAppearsOncePerNewToken) {
    AboutSettings settings;
    auto bus = std::make_shared<EventBus>(10000);
    {
        // The date the build wrote beside the program (the test program lies there too).
        QFile info(QCoreApplication::applicationDirPath() + "/" + BUILD_INFO_NAME);
        ASSERT_TRUE(info.open(QIODevice::ReadOnly)) << "the build writes " << BUILD_INFO_NAME;
        const QString date = QJsonDocument::fromJson(info.readAll()).object().value("build_date").toString();
        ASSERT_FALSE(date.isEmpty());

        AboutWindow* about = nullptr;
        std::unique_ptr<VantoliWindow> window;
        ASSERT_EQ(about_windows_at_show(bus, &about, &window), 1);  // a new token: shown once
        EXPECT_EQ(about->label_build->text(), "Build: " + date);
        EXPECT_EQ(about->label_version->text(), "Version: " + window->version);
        ASSERT_TRUE(test::wait_exposed(about));
        test::save_screenshot(about, "about_window_on_x11");

        // A click on the first copy row's value copies it.
        QGuiApplication::clipboard()->setText("before");
        auto* value = about->int_widget->findChild<QLabel*>("support_value_1");
        ASSERT_NE(value, nullptr);
        QTest::mouseClick(value, Qt::LeftButton, {}, QPoint(6, value->height() / 2));
        ASSERT_TRUE(test::run_gui_until([&] { return QGuiApplication::clipboard()->text() != "before"; }));
        EXPECT_EQ(QGuiApplication::clipboard()->text(), support_rows().at(1).value);

        // Closing deletes it; showing the window again opens nothing.
        QPointer<AboutWindow> gone = about;
        about->close();
        ASSERT_TRUE(test::run_gui_until([&] { return gone.isNull(); }));
        window->hide();
        window->show();
        ASSERT_TRUE(test::posted_events_delivered());
        EXPECT_TRUE(visible_about_windows(window.get()).isEmpty());
    }
    // The token is stored: a new window on the same settings stays quiet, until the token changes.
    EXPECT_EQ(QSettings(settings.path, QSettings::IniFormat).value("ui/about_install_token").toString(),
              build_presentation_token("dev"));
    EXPECT_EQ(about_windows_at_show(bus), 0);
    qsettings()->setValue("ui/about_install_token", "1.0|2020-01-01|elsewhere");
    EXPECT_EQ(about_windows_at_show(bus), 1);
    bus->shutdown(2.0);
}

}  // namespace
}  // namespace vantoli
