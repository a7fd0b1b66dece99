// Application updates on the real program's window, on the private X server, over https from the
// loopback TLS server: the main menu's "Check for updates" offers the published release, its
// installer downloads under the progress dialog and is verified, and "Install" starts it (a stub
// of a shell script, published as the installer, which records how it was started) and the
// program quits through the window's own quit. Screenshots of the offer and the progress dialog.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "support/alsa_file_sink.h"
#include "support/desktop_widgets.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "vantoli/app/app_context.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/update_controller.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

ChoiceDialog* shown_choice() {
    auto* d = qobject_cast<ChoiceDialog*>(QApplication::activeModalWidget());
    return d && d->isVisible() ? d : nullptr;
}

void click(QWidget* w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

class UpdateCheckWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("info")}) != 0) test::AlsaFileSink::install();
    }

    void SetUp() override {
        set_default_http_ca_file(test_tls_certificates().ca_file);
        qputenv(UPDATE_MANIFEST_URL_ENV, QByteArray::fromStdString(https.url("/latest.json")));
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("1.1.2"));
        QSettings().clear();
        QSettings().setValue(QStringLiteral("updates/check_on_startup"), false);
        QDir(UpdateController::download_folder()).removeRecursively();

        // The "installer": a script that records how it was started, then ends.
        record = dir.filePath(QStringLiteral("started.txt"));
        installer = QByteArray("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$#\" > '") + record.toUtf8() + "'\n";
        https.serve_bytes("/dl/Vantoli_2.0.0_setup.exe", installer);

        bus = std::make_shared<EventBus>();
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, QStringLiteral("1.1.2"));
        window->resize(900, 600);
        window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        ASSERT_TRUE(window->update_controller);
        // The test's stand-in for the Windows start: the verified file, run detached, no arguments.
        window->update_controller->installer_launcher = [](const QString& path) {
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
            return QProcess::startDetached(path, {});
        };
    }

    void TearDown() override {
        if (window) window->prepare_for_quit();
        if (ctx) ctx->shutdown_gracefully(10.0);
        window.reset();
        ctx.reset();
        bus->shutdown(2.0);
        qunsetenv(UPDATE_MANIFEST_URL_ENV);
        set_default_http_ca_file({});
        QFile::remove(qsettings()->fileName());
    }

    void publish(const QString& digest) {
        QString manifest = QStringLiteral(R"({"version":"2.0.0","download_url":"dl/Vantoli_2.0.0_setup.exe",)"
                                          R"("page_url":"https://example.org/vantoli/2.0.0","build_date":"2025-01-31",)"
                                          R"("description":"Faster start.\nThe library window groups by genre.")");
        if (!digest.isEmpty()) manifest += QStringLiteral(R"(,"sha256":")") + digest + u'"';
        https.serve_bytes("/latest.json", (manifest + u'}').toUtf8());
    }

    // The main menu's "Check for updates", as a listener picks it.
    void check_from_main_menu() {
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [](QWidget* w) {
                             auto* menu = qobject_cast<QMenu*>(w);
                             for (QAction* a : menu->actions()) {
                                 if (a->text() == QLatin1String("Check for updates")) {
                                     menu->setActiveAction(a);
                                     QTest::keyClick(menu, Qt::Key_Return);
                                     return;
                                 }
                             }
                             menu->close();
                         });
        click(window->main_menu_button);
    }

    TestHttpServer https{test_tls_certificates()};
    QTemporaryDir dir;
    QString record;
    QByteArray installer;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

// A choice dialog runs its own loop: each is answered from inside it, once shown.
void when_choice_shown(std::function<void(ChoiceDialog*)> act) {
    test::when_shown([]() -> QWidget* { return shown_choice(); },
                     [act = std::move(act)](QWidget* w) { act(qobject_cast<ChoiceDialog*>(w)); });
}

TEST_F(UpdateCheckWindow, TheOfferedReleaseDownloadsVerifiesAndItsInstallerStartsAsTheProgramQuits) {
    publish(QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()));
    https.hold_body_at("/dl/Vantoli_2.0.0_setup.exe", installer.size() / 2);
    bool offered = false;
    when_choice_shown([&](ChoiceDialog* offer) {
        offered = true;
        EXPECT_EQ(offer->label_title->text(), QStringLiteral("Update available"));
        EXPECT_TRUE(offer->text_label->text().startsWith(QStringLiteral("Vantoli 2.0.0 is available.\n\nInstalled version: 1.1.2")));
        QTest::qWait(100);
        EXPECT_FALSE(test::save_screenshot(offer, QStringLiteral("update_offer")).isEmpty());
        auto* install = offer->findChild<QPushButton*>(QStringLiteral("choice_install_button"));
        if (install) click(install);
        else offer->reject();
    });
    check_from_main_menu();

    // Held half way: the bar shows what came.
    UpdateController* c = window->update_controller;
    ASSERT_TRUE(test::run_gui_until([&] { return c->_progress_dialog && c->_progress_dialog->progressBar->value() > 0; }, 30000));
    EXPECT_TRUE(offered);
    EXPECT_EQ(c->_progress_dialog->progressBar->maximum(), installer.size());
    QTest::qWait(100);
    EXPECT_FALSE(test::save_screenshot(c->_progress_dialog, QStringLiteral("update_progress")).isEmpty());

    bool asked = false;
    when_choice_shown([&](ChoiceDialog* question) {
        asked = true;
        EXPECT_EQ(question->label_title->text(), QStringLiteral("Install update"));
        click(question->findChild<QPushButton*>(QStringLiteral("choice_install_button")));
    });
    https.release_body("/dl/Vantoli_2.0.0_setup.exe");
    ASSERT_TRUE(test::run_gui_until([&] { return QFile::exists(record); }, 30000));
    EXPECT_TRUE(asked);

    // The program quits through its own quit: tray marked, quit prepared.
    EXPECT_TRUE(window->tray->is_quitting);
    EXPECT_TRUE(window->_quit_prepared);
    ASSERT_TRUE(test::run_gui_until([&] {
        QFile f(record);
        return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('\n');
    }, 30000));
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString expected = QDir(UpdateController::download_folder()).filePath(QStringLiteral("Vantoli_2.0.0_setup.exe"));
    EXPECT_EQ(QString::fromUtf8(f.readAll()), expected + QStringLiteral("\n0\n"));  // the verified file, no arguments
}

TEST_F(UpdateCheckWindow, AManifestWithoutDigestOffersOnlyThePage) {
    publish(QString());
    bool offered = false;
    when_choice_shown([&](ChoiceDialog* offer) {
        offered = true;
        EXPECT_FALSE(offer->findChild<QPushButton*>(QStringLiteral("choice_install_button")));
        auto* page = offer->findChild<QPushButton*>(QStringLiteral("choice_page_button"));
        EXPECT_TRUE(page && page->isDefault());
        EXPECT_FALSE(offer->findChild<QPushButton*>(QStringLiteral("choice_skip_button")));  // asked for: no skipping
        QTest::qWait(100);
        EXPECT_FALSE(test::save_screenshot(offer, QStringLiteral("update_offer_page_only")).isEmpty());
        click(offer->findChild<QPushButton*>(QStringLiteral("choice_later_button")));
    });
    check_from_main_menu();
    ASSERT_TRUE(test::run_gui_until([&] { return offered && shown_choice() == nullptr && !window->update_controller->_check_running; }, 30000));
    EXPECT_EQ(https.request_count("/dl/Vantoli_2.0.0_setup.exe"), 0);
    EXPECT_FALSE(window->tray->is_quitting);
}

}  // namespace
}  // namespace vantoli
