// Application updates on the real program's window, on the private X server, over https from the
// loopback TLS server, driven by the X server's own pointer (xdotool, from another process): the
// main menu's "Check for updates" offers the published release, its installer downloads under the
// progress dialog and is verified, and "Install" starts it (the test programs' argv recorder,
// published as the installer, which records how it was started) and the program quits through
// the window's own quit; an installer served with another digest than the manifest's leaves
// nothing in the cache and says why; a build without an update address says so. Screenshots of
// the offer, the progress dialog and the failures.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QProcess>
#include <QProcessEnvironment>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

#include "support/desktop_app_window.h"
#include "support/alsa_file_sink.h"
#include "support/desktop_widgets.h"
#include "support/text_files.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "support/url_catcher.h"
#include "support/xdotool.h"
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

// A click of the real pointer, once its window has settled and the pointer is over `w`; a
// failure's message when it could not be made.
void click(QWidget* w) {
    const QString why = test::xdotool_placed_click(w);
    ASSERT_TRUE(why.isEmpty()) << why.toStdString();
}

// A picture of a dialog once it is laid out where it stays.
void screenshot(QWidget* w, const QString& name) {
    const QString why = test::wait_settled(w);
    EXPECT_TRUE(why.isEmpty()) << why.toStdString();
    EXPECT_FALSE(test::save_screenshot(w, name).isEmpty());
}

class UpdateCheckWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute(QStringLiteral("pactl"), {QStringLiteral("info")}) != 0) test::AlsaFileSink::install();
    }

    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        set_default_http_ca_file(test_tls_certificates().ca_file);
        qputenv(UPDATE_MANIFEST_URL_ENV, QByteArray::fromStdString(https.url("/latest.json")));
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("1.1.2"));
        QSettings().clear();
        QSettings().setValue(QStringLiteral("updates/check_on_startup"), false);
        QDir(UpdateController::download_folder()).removeRecursively();

        // The "installer": the program that records how it was started (its arguments, each ended
        // by a NUL byte, then its descriptors) into the file its environment names, then ends.
        record = dir.filePath(QStringLiteral("started.rec"));
        installer = whole_file_bytes(QStringLiteral(VANTOLI_TEST_BIN_DIR "/argv_recorder"));
        ASSERT_FALSE(installer.isEmpty()) << "the argv recorder was not built";
        https.serve_bytes("/dl/Vantoli_2.0.0_setup.exe", installer);

        bus = std::make_shared<EventBus>();
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, QStringLiteral("1.1.2"));
        window->resize(900, 600);
        window->show();
        ASSERT_TRUE(test::wait_exposed(window.get()));
        ASSERT_TRUE(window->update_controller);
        // The test's stand-in for the Windows start: the verified file, run detached, no arguments
        // (told only where to leave its record).
        window->update_controller->installer_launcher = [record = record](const QString& path) {
            QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
            QProcess p;
            p.setProgram(path);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("VANTOLI_ARGV_RECORD"), record);
            p.setProcessEnvironment(env);
            return p.startDetached();
        };
    }

    void TearDown() override {
        test::quit_wired_program(window, ctx, nullptr, bus);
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

    // The main menu's "Check for updates", as a listener picks it: the menu button, then the
    // entry, each clicked (a click that leaves the menu open fails and closes it).
    void check_from_main_menu() {
        test::xdotool_pick_path_in_next_popup({QStringLiteral("Check for updates")});
        click(window->main_menu_button);
    }

    // The files of the cache's "updates" folder, hidden ones (a partial file) included.
    static QStringList cached_files() {
        return QDir(UpdateController::download_folder()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

    TestHttpServer https{test_tls_certificates()};
    QTemporaryDir dir;
    QString record;
    QByteArray installer;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

// A choice dialog runs its own loop: each is answered from inside it, once shown (the one of
// that title, when given: a dialog being closed by a click is still shown for a moment).
void when_choice_shown(std::function<void(ChoiceDialog*)> act, const QString& title = {}) {
    test::when_shown(
        [title]() -> QWidget* {
            ChoiceDialog* d = shown_choice();
            return d && (title.isEmpty() || d->label_title->text() == title) ? d : nullptr;
        },
        [act = std::move(act)](QWidget* w) { act(qobject_cast<ChoiceDialog*>(w)); });
}

// The button of that key in a choice dialog, clicked; a dialog without it, or a click that did not
// close it, is a failure, and the dialog is closed without a choice (so a failing test never
// hangs in its loop).
void press(ChoiceDialog* d, const char* key) {
    auto* b = d->findChild<QPushButton*>(QStringLiteral("choice_%1_button").arg(QLatin1String(key)));
    if (!b) {
        ADD_FAILURE() << "the dialog has no button " << key;
        d->reject();
        return;
    }
    test::xdotool_click_closing(b);
}

TEST_F(UpdateCheckWindow, TheOfferedReleaseDownloadsVerifiesAndItsInstallerStartsAsTheProgramQuits) {
    publish(QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()));
    https.hold_body_at("/dl/Vantoli_2.0.0_setup.exe", installer.size() / 2);
    bool offered = false;
    when_choice_shown([&](ChoiceDialog* offer) {
        offered = true;
        EXPECT_EQ(offer->label_title->text(), QStringLiteral("Update available"));
        EXPECT_TRUE(offer->text_label->text().startsWith(QStringLiteral("Vantoli 2.0.0 is available.\n\nInstalled version: 1.1.2")));
        screenshot(offer, QStringLiteral("update_offer"));
        press(offer, "install");
    });
    check_from_main_menu();

    // Held half way: the bar shows what came.
    UpdateController* c = window->update_controller;
    ASSERT_TRUE(test::run_gui_until([&] { return c->_progress_dialog && c->_progress_dialog->progressBar->value() > 0; }));
    EXPECT_TRUE(offered);
    EXPECT_EQ(c->_progress_dialog->progressBar->maximum(), installer.size());
    screenshot(c->_progress_dialog, QStringLiteral("update_progress"));

    bool asked = false;
    when_choice_shown([&](ChoiceDialog* question) {
        asked = true;
        press(question, "install");
    }, QStringLiteral("Install update"));
    https.release_body("/dl/Vantoli_2.0.0_setup.exe");
    ASSERT_TRUE(test::run_gui_until([&] { return QFile::exists(record); }));
    EXPECT_TRUE(asked);

    // The program quits through its own quit: tray marked, quit prepared.
    EXPECT_TRUE(window->tray->is_quitting);
    EXPECT_TRUE(window->_quit_prepared);
    // The verified file ran, without arguments: the record (written whole) holds its path as the
    // one argument, then the descriptors it had.
    const QByteArray started = whole_file_bytes(record);
    const QString expected = QDir(UpdateController::download_folder()).filePath(QStringLiteral("Vantoli_2.0.0_setup.exe"));
    EXPECT_TRUE(started.startsWith(expected.toUtf8() + '\0')) << started.left(200).toStdString();
    EXPECT_EQ(started.count('\0'), 1) << "arguments were passed";
    EXPECT_EQ(whole_file_bytes(expected), installer);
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
        screenshot(offer, QStringLiteral("update_offer_page_only"));
        press(offer, "later");
    });
    check_from_main_menu();
    ASSERT_TRUE(test::run_gui_until([&] { return offered && shown_choice() == nullptr && !window->update_controller->_check_running; }));
    EXPECT_EQ(https.request_count("/dl/Vantoli_2.0.0_setup.exe"), 0);
    EXPECT_FALSE(window->tray->is_quitting);
}

// A build that names no release address (its defaults lie under ".invalid") says so when the
// listener asks, instead of a failure that shows the placeholders; nothing is asked of anyone.
TEST_F(UpdateCheckWindow, ABuildWithoutAnUpdateAddressSaysSo) {
    qunsetenv(UPDATE_MANIFEST_URL_ENV);
    QString said;
    when_choice_shown([&](ChoiceDialog* box) {
        said = box->text_label->text();
        screenshot(box, QStringLiteral("update_no_address"));
        press(box, "ok");
    }, QStringLiteral("Updates"));
    check_from_main_menu();
    ASSERT_TRUE(test::run_gui_until([&] { return !said.isEmpty() && shown_choice() == nullptr && !window->update_controller->_check_running; }));
    EXPECT_EQ(said, QStringLiteral("This build of Vantoli has no update address, so it cannot look for new versions."));
    EXPECT_EQ(https.request_count(), 0);
}

TEST_F(UpdateCheckWindow, AnInstallerOfAnotherDigestLeavesNoFileAndTheListenerSeesWhy) {
    // The manifest vouches for other bytes than the server sends.
    publish(QString::fromLatin1(QCryptographicHash::hash("another installer", QCryptographicHash::Sha256).toHex()));
    bool offered = false;
    QString said;
    when_choice_shown([&](ChoiceDialog* offer) {
        offered = true;
        // The failure's message comes once the download has been checked.
        when_choice_shown([&](ChoiceDialog* box) {
            said = box->text_label->text();
            EXPECT_TRUE(cached_files().isEmpty()) << cached_files().join(u' ').toStdString();
            screenshot(box, QStringLiteral("update_wrong_digest"));
            press(box, "ok");
        }, QStringLiteral("Updates"));
        press(offer, "install");
    });
    check_from_main_menu();
    UpdateController* c = window->update_controller;
    ASSERT_TRUE(test::run_gui_until([&] { return !said.isEmpty() && shown_choice() == nullptr && !c->_download_running; }));
    EXPECT_TRUE(offered);
    EXPECT_EQ(https.request_count("/dl/Vantoli_2.0.0_setup.exe"), 1);
    EXPECT_EQ(said, QStringLiteral("Failed to download the update:\nDownloaded installer checksum does not match the manifest."));
    // Nothing is left in the cache's folder, a partial file neither, and nothing ran.
    EXPECT_TRUE(cached_files().isEmpty()) << cached_files().join(u' ').toStdString();
    EXPECT_FALSE(QFile::exists(record));
    EXPECT_FALSE(window->tray->is_quitting);
    EXPECT_FALSE(window->_quit_prepared);
}

// On this system no installer can run: a verifiable release is offered by its download page
// alone, the page button the default, and its click opens the page; nothing is downloaded.
TEST_F(UpdateCheckWindow, WhereNoInstallerCanRunAVerifiableReleaseIsOfferedByItsPageOnly) {
    window->update_controller->installer_launcher = UpdateController::default_installer_launcher();
    publish(QString::fromLatin1(QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex()));
    test::UrlCatcher urls;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
    bool offered = false;
    when_choice_shown([&](ChoiceDialog* offer) {
        offered = true;
        EXPECT_FALSE(offer->findChild<QPushButton*>(QStringLiteral("choice_install_button")));
        auto* page = offer->findChild<QPushButton*>(QStringLiteral("choice_page_button"));
        EXPECT_TRUE(page && page->isDefault());
        screenshot(offer, QStringLiteral("update_offer_no_installer"));
        press(offer, "page");
    });
    check_from_main_menu();
    const bool answered = test::run_gui_until(
        [&] { return offered && shown_choice() == nullptr && !window->update_controller->_check_running; });
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    ASSERT_TRUE(answered);
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/vantoli/2.0.0"))});
    EXPECT_EQ(https.request_count("/dl/Vantoli_2.0.0_setup.exe"), 0);
    EXPECT_TRUE(cached_files().isEmpty()) << cached_files().join(u' ').toStdString();
    EXPECT_FALSE(window->update_controller->_download_running);
    EXPECT_FALSE(window->tray->is_quitting);
}

}  // namespace
}  // namespace vantoli
