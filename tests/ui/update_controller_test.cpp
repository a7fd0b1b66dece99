/*
 * Takes the update controller from the check for a release to the start of its installer, against
 * a local TLS server that serves the manifest and the installer. The fixture points the manifest
 * address at that server, clears the settings and the download folder, and catches addresses sent
 * to the desktop. Tests queue their answers, then start a check; a timer finds each choice dialog
 * as it appears, records it and presses the queued button while the event loop runs. The
 * assertions then read the recorded dialogs, the server's request counts, the settings and the
 * files left behind.
 */
#include "vantoli/ui/update_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDesktopServices>
#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <QTranslator>
#include <QWidget>

#include <deque>
#include <memory>

#include "support/desktop_widgets.h"
#include "support/test_http_server.h"
#include "support/test_tls.h"
#include "support/url_catcher.h"
#include "vantoli/app/ui_startup.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {
namespace {

// One answered choice dialog (offers, questions and messages alike).
struct SeenDialog {
    QString title;
    QString text;
    QStringList keys;    // its buttons' keys, in order
    QString default_key;
};

// Answers the choice dialogs as they come, each with the next key of the script (an empty key
// closes it without a button), and records what each showed.
class DialogScript {
public:
    // A modal dialog can hold the test inside the call that opened it, in an event loop of its
    // own. Timers still fire in that loop, so polling can answer the dialog and let the call
    // return.
    DialogScript() {
        _timer.setInterval(2);
        QObject::connect(&_timer, &QTimer::timeout, [this] { poll(); });
        _timer.start();
    }
    void answer(const QString& key) { _keys.push_back(key); }

    std::vector<SeenDialog> seen;

private:
    void poll() {
        auto* d = qobject_cast<ChoiceDialog*>(QApplication::activeModalWidget());
        // An answered dialog may still be the active modal widget at the next tick. It is
        // remembered in _current and passed over, since answering it twice would use up the key
        // meant for the next dialog.
        if (!d || !d->isVisible() || d == _current) return;
        _current = d;
        SeenDialog s;
        s.title = d->label_title ? d->label_title->text() : QString();
        s.text = d->text_label ? d->text_label->text() : QString();
        for (QPushButton* b : d->findChildren<QPushButton*>()) {
            const QString name = b->objectName();
            if (!name.startsWith(QLatin1String("choice_"))) continue;
            // The prefix choice_ and the suffix _button are 7 characters each. For
            // choice_page_button, 18 characters long, this takes 18 - 7 - 7 = 4 characters from
            // position 7: page.
            const QString key = name.mid(7, name.size() - 7 - 7);
            s.keys << key;
            if (b->isDefault()) s.default_key = key;
        }
        // Recorded before the dialog is answered, so seen grows while the dialog is still open. A
        // test that needs the effect of an answer must also wait for something else, such as
        // _check_running turning false.
        seen.push_back(s);
        const QString key = _keys.empty() ? QString() : _keys.front();
        if (!_keys.empty()) _keys.pop_front();
        if (key.isEmpty()) {
            d->reject();
            return;
        }
        // A key without a button of its own closes the dialog too, so a wrong script ends in a
        // failed expectation and not in a dialog that stays open.
        if (auto* b = d->findChild<QPushButton*>(QStringLiteral("choice_") + key + QStringLiteral("_button")))
            QTest::mouseClick(b, Qt::LeftButton);
        else
            d->reject();
    }

    QTimer _timer;
    // Turns null when the dialog is deleted, so a later dialog created at the same address is not
    // taken for the one already answered.
    QPointer<ChoiceDialog> _current;
    std::deque<QString> _keys;
};

UpdateInfo make_release(const QString& version, const QString& download_url) {
    UpdateInfo info;
    info.version = version;
    info.download_url = download_url;
    return info;
}

QString sha_hex(const QByteArray& b) {
    return QString::fromLatin1(QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex());
}

class UpdateControllerTest : public ::testing::Test {
protected:
    // A QSettings made without arguments finds its store by these two names, so they must be set
    // before SetUp clears it.
    static void SetUpTestSuite() {
        QCoreApplication::setOrganizationName(QStringLiteral("vantoli"));
        QCoreApplication::setApplicationName(QStringLiteral("vantoli"));
    }

    void SetUp() override {
        set_default_http_ca_file(test_tls_certificates().ca_file);
        qputenv(UPDATE_MANIFEST_URL_ENV, QByteArray::fromStdString(https.url("/latest.json")));
        QSettings().clear();
        QDir(UpdateController::download_folder()).removeRecursively();
        parent.resize(400, 300);
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &urls, "open");
        // Caught as well, so that a javascript address handed to QDesktopServices would be
        // recorded in urls and fail the test that expects none.
        QDesktopServices::setUrlHandler(QStringLiteral("javascript"), &urls, "open");
    }
    void TearDown() override {
        // Handlers are registered for the whole process but point at urls, which belongs to this
        // one test, so they are taken back before it goes.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("javascript"));
        qunsetenv(UPDATE_MANIFEST_URL_ENV);
        set_default_http_ca_file({});
    }

    // A manifest of release 2.0.0 whose installer is `installer`; `sha` overrides the digest
    // ("" leaves it out).
    void publish(const QByteArray& installer, std::optional<QString> sha = std::nullopt, const QString& extra = {}) {
        // The manifest gives a relative address, which has to be resolved against its own:
        // d/Vantoli_2.0.0_setup.exe beside /latest.json becomes /d/Vantoli_2.0.0_setup.exe, the
        // path served here.
        https.serve_bytes("/d/Vantoli_2.0.0_setup.exe", installer);
        // No sha means the true digest, while a string that is given but empty means no sha256
        // field at all. Any other text goes in as it stands, right or wrong.
        const QString digest = sha.value_or(sha_hex(installer));
        QString manifest = QStringLiteral(R"({"version":"2.0.0","download_url":"d/Vantoli_2.0.0_setup.exe")");
        if (!digest.isEmpty()) manifest += QStringLiteral(R"(,"sha256":")") + digest + u'"';
        // The object stays open up to here so that extra can add fields; extra must begin with a
        // comma or the JSON breaks.
        manifest += extra + u'}';
        https.serve_bytes("/latest.json", manifest.toUtf8());
    }

    std::unique_ptr<UpdateController> make(UpdateController::InstallerLauncher launcher =
                                               UpdateController::default_installer_launcher()) {
        return std::make_unique<UpdateController>(&parent, QStringLiteral("1.1.2"), nullptr, std::move(launcher));
    }

    // Hidden files are listed too, so a partial download under a dot name would show. A folder
    // that does not exist gives an empty list.
    QStringList cached_files() const {
        return QDir(UpdateController::download_folder()).entryList(QDir::Files | QDir::Hidden);
    }

    TestHttpServer https{test_tls_certificates()};
    QWidget parent;
    test::UrlCatcher urls;
    DialogScript script;
};

TEST_F(UpdateControllerTest, ManualCheckOffersDownloadsVerifiesAndStartsTheInstaller) {
    const QByteArray installer = TestHttpServer::pattern_bytes(900000, 11);
    publish(installer, std::nullopt, QStringLiteral(R"(,"build_date":"2025-01-31","description":"  Faster start.\n")"));
    QStringList launched;
    auto c = make([&](const QString& path) {
        launched << path;
        return true;
    });
    script.answer(QStringLiteral("install"));  // the offer
    script.answer(QStringLiteral("install"));  // the question once it is downloaded
    c->check_now(true);
    // check_now returns before the server's answer has been handled, so the busy dialog is still
    // open here; the offer comes only once the loop runs below.
    ASSERT_TRUE(c->_check_dialog);  // the busy dialog of a check the listener asked for
    ASSERT_TRUE(test::run_gui_until([&] { return !launched.isEmpty(); }));

    ASSERT_EQ(script.seen.size(), 2u);
    EXPECT_EQ(script.seen[0].title, QStringLiteral("Update available"));
    EXPECT_EQ(script.seen[0].text, QStringLiteral("Vantoli 2.0.0 is available.\n\nInstalled version: 1.1.2\nBuild: 2025-01-31"
                                                  "\n\nWhat's new:\nFaster start."));
    EXPECT_EQ(script.seen[0].keys, (QStringList{"install", "page", "later"}));
    EXPECT_EQ(script.seen[0].default_key, QStringLiteral("install"));
    EXPECT_EQ(script.seen[1].title, QStringLiteral("Install update"));
    EXPECT_EQ(script.seen[1].keys, (QStringList{"later", "install"}));
    EXPECT_EQ(script.seen[1].default_key, QStringLiteral("install"));

    const QString expected = QDir(UpdateController::download_folder()).filePath(QStringLiteral("Vantoli_2.0.0_setup.exe"));
    EXPECT_EQ(launched, QStringList{expected});
    QFile f(expected);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), installer);
    EXPECT_FALSE(c->_download_running);
    EXPECT_FALSE(c->_progress_dialog);
    EXPECT_FALSE(c->_download_cancel->load());  // finished, not cancelled
    // UTC to the second, with the offset written as +00:00; fractions of a second or a closing Z
    // would not match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00$"))
                    .match(QSettings().value(QStringLiteral("updates/last_check_utc")).toString())
                    .hasMatch());
}

TEST_F(UpdateControllerTest, AReleaseWithoutAVerifiableInstallerIsOfferedByItsPageOnly) {
    // A null QString still fills the optional, so publish leaves the digest out instead of
    // computing it; abc goes in as it is, far short of the 64 hex digits of a SHA-256. The last
    // case needs the x delimiter because the bracket and quote after alert(1 would end a plain raw
    // string.
    struct Case {
        std::optional<QString> sha;
        QString extra;
        QString opened;  // empty: nothing may be opened
    } cases[] = {
        {QString(), QStringLiteral(R"(,"page_url":"https://example.org/r/2.0.0")"), QStringLiteral("https://example.org/r/2.0.0")},
        {QStringLiteral("abc"), QStringLiteral(R"(,"page_url":"https://example.org/r")"), QStringLiteral("https://example.org/r")},
        {QString(), QStringLiteral(R"x(,"page_url":"javascript:alert(1)")x"), QString()},
    };
    for (const auto& k : cases) {
        urls.opened.clear();
        publish(QByteArray("MZ"), k.sha, k.extra);
        auto c = make();
        script.answer(QStringLiteral("page"));
        // The record grows over the whole loop, so each round waits for one dialog more than it
        // began with.
        const std::size_t before = script.seen.size();
        c->check_now(true);
        ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() > before; }));
        EXPECT_EQ(script.seen.back().keys, (QStringList{"page", "later"}));
        EXPECT_EQ(script.seen.back().default_key, QStringLiteral("page"));
        if (k.opened.isEmpty())
            EXPECT_TRUE(urls.opened.isEmpty());
        else
            EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(k.opened)});
    }
    EXPECT_EQ(https.request_count("/d/Vantoli_2.0.0_setup.exe"), 0);
    EXPECT_TRUE(cached_files().isEmpty());
}

TEST_F(UpdateControllerTest, AWrongDigestLeavesNoFileAndSaysWhy) {
    // Sixty-four zeros have the form of a digest, so the release is still offered with its install
    // button; the mismatch comes out only once the file is downloaded.
    publish(TestHttpServer::pattern_bytes(300000, 12), QString(64, u'0'));
    auto c = make([](const QString&) {
        ADD_FAILURE() << "an unverified installer was started";
        return true;
    });
    script.answer(QStringLiteral("install"));
    script.answer(QStringLiteral("ok"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return script.seen.size() == 2 && !c->_download_running; }));
    EXPECT_EQ(script.seen[1].title, QStringLiteral("Updates"));
    EXPECT_EQ(script.seen[1].text,
              QStringLiteral("Failed to download the update:\nDownloaded installer checksum does not match the manifest."));
    EXPECT_TRUE(cached_files().isEmpty());
}

TEST_F(UpdateControllerTest, OnLinuxAVerifiableReleaseIsOfferedByItsPageAndNothingIsDownloaded) {
    const QByteArray installer = TestHttpServer::pattern_bytes(1000, 13);
    publish(installer, std::nullopt, QStringLiteral(R"(,"page_url":"https://example.org/r/2.0.0")"));
    auto c = make();  // this system's own launcher: there is none
    // The default launcher is an empty function here. The digest is right, so the missing launcher
    // alone takes the install button out of the offer.
    EXPECT_FALSE(c->installer_launcher);
    script.answer(QStringLiteral("page"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 1; }));
    EXPECT_EQ(script.seen[0].keys, (QStringList{"page", "later"}));
    EXPECT_EQ(script.seen[0].default_key, QStringLiteral("page"));
    EXPECT_EQ(urls.opened, QList<QUrl>{QUrl(QStringLiteral("https://example.org/r/2.0.0"))});
    EXPECT_EQ(https.request_count("/d/Vantoli_2.0.0_setup.exe"), 0);
    EXPECT_TRUE(cached_files().isEmpty());
}

TEST_F(UpdateControllerTest, CancellingTheDownloadEndsItSilentlyAndAFreshOneRuns) {
    const QByteArray installer = TestHttpServer::pattern_bytes(2000000, 14);
    publish(installer);
    // The server stops after 600000 of 2000000 bytes, 30 percent, which leaves the download
    // waiting in the middle of the body until the hold is lifted.
    https.hold_body_at("/d/Vantoli_2.0.0_setup.exe", 600000);
    QStringList launched;
    auto c = make([&](const QString& p) {
        launched << p;
        return true;
    });
    script.answer(QStringLiteral("install"));
    c->check_now(true);
    // A value above zero shows that part of the body has arrived, so the cancel hits a running
    // transfer and not one still connecting.
    ASSERT_TRUE(test::run_gui_until([&] { return c->_progress_dialog && c->_progress_dialog->progressBar->value() > 0; }));
    // Cancelled while the server holds the body back: the read waiting on it ends at once, as a
    // cancel, and not at the read time-out (which would end it as a failure with a message).
    QPointer<VantoliProgressDialog> dialog = c->_progress_dialog;
    QTest::mouseClick(dialog->pushButton_cancel, Qt::LeftButton);
    EXPECT_TRUE(c->_download_cancel->load());
    // A second start while the first has not reported opens nothing.
    c->_start_download(make_release(QStringLiteral("2.0.0"), QStringLiteral("https://x/y.exe")));
    EXPECT_EQ(https.request_count("/d/Vantoli_2.0.0_setup.exe"), 1);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_download_running; }));
    EXPECT_EQ(script.seen.size(), 1u);  // no message
    EXPECT_TRUE(cached_files().isEmpty());
    EXPECT_TRUE(test::run_gui_until([&] { return dialog.isNull(); }));
    // The hold was set for the path, and the next download asks for the same path, so it has to be
    // lifted before that one starts.
    https.release_body("/d/Vantoli_2.0.0_setup.exe");

    // The flag is cleared for the next download, which runs to its end.
    script.answer(QStringLiteral("install"));
    script.answer(QStringLiteral("install"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !launched.isEmpty(); }));
}

TEST_F(UpdateControllerTest, ResultsReachOnlyAListenerWhoAsked) {
    auto c = make();
    // Nothing newer.
    https.serve_bytes("/latest.json", QByteArray(R"({"version":"1.1.2","download_url":"https://h/x.exe"})"));
    script.answer(QStringLiteral("ok"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 1; }));
    EXPECT_EQ(script.seen[0].text, QStringLiteral("You already have the latest version (1.1.2)."));
    // No answer is queued, but a dialog shown now would still be recorded. The count of two at the
    // end therefore covers this check and the automatic one that meets the 404.
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running; }));

    // A failure: its text for the listener who asked, nothing for the automatic check.
    https.serve_status("/latest.json", 404);
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running; }));
    script.answer(QStringLiteral("ok"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 2; }));
    // The build's placeholder page is no source that failed: only the manifest that answered is named.
    EXPECT_EQ(script.seen[1].text, QStringLiteral("Failed to check for updates:\n") +
                                       QString::fromStdString(https.url("/latest.json")) + QStringLiteral(": HTTP 404"));
    EXPECT_EQ(script.seen.size(), 2u);
}

TEST_F(UpdateControllerTest, ABuildWithoutUpdateAddressesSaysSoAndAsksNobody) {
    auto c = make();
    // Taken away after the controller was built: the address is looked up when a check runs, so
    // the change still counts.
    qunsetenv(UPDATE_MANIFEST_URL_ENV);
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running; }));
    EXPECT_TRUE(script.seen.empty());
    script.answer(QStringLiteral("ok"));
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 1; }));
    EXPECT_EQ(script.seen[0].text,
              QStringLiteral("This build of Vantoli has no update address, so it cannot look for new versions."));
    EXPECT_FALSE(script.seen[0].text.contains(QLatin1String(".invalid")));
    EXPECT_EQ(https.request_count("/latest.json"), 0);
}

// The update dialogs read in the window's language, from the catalogue the program ships.
TEST_F(UpdateControllerTest, ItsTextsReadInTheWindowsLanguage) {
    auto c = make();
    ASSERT_TRUE(load_translation(QCoreApplication::instance(), QStringLiteral("de")));
    // Undoes the translation when the test body ends, also when an ASSERT returns early. The
    // translators sit on the application, so later tests that compare English texts would
    // otherwise read German.
    struct Restore {
        ~Restore() {
            QCoreApplication* app = QCoreApplication::instance();
            for (const char* key : {"translator", "qt_translator"}) {
                if (auto* t = qobject_cast<QTranslator*>(app->property(key).value<QObject*>())) {
                    QCoreApplication::removeTranslator(t);
                    delete t;
                }
                app->setProperty(key, QVariant());
            }
        }
    } restore;
    script.answer(QStringLiteral("ok"));
    script.answer(QStringLiteral("ok"));
    // SetUp provides an address, so the result of a build without one is handed in directly
    // instead of coming from a check.
    c->_on_check_finished(QVariant(), QStringLiteral("this build has no update address"), true, true);
    https.serve_status("/latest.json", 404);
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 2; }));
    EXPECT_EQ(script.seen[0].text, QString::fromUtf8("Dieser Build von Vantoli hat keine Update-Adresse und kann daher "
                                                     "nicht nach neuen Versionen suchen."));
    // The expected start comes from the catalogue: section cuts the translated pattern at its
    // first brace, so only the part before the error's own text is compared.
    EXPECT_TRUE(script.seen[1].text.startsWith(
        QCoreApplication::translate("UpdateController", "Failed to check for updates:\n{err}").section(u'{', 0, 0)));
    // translate gives back the source text when it finds no translation, and then the comparison
    // above would hold in English too; this rules that out.
    EXPECT_FALSE(script.seen[1].text.startsWith(QStringLiteral("Failed to check"))) << script.seen[1].text.toStdString();
}

TEST_F(UpdateControllerTest, SkippedVersionsSilenceOnlyTheAutomaticCheck) {
    publish(QByteArray("MZ"));
    auto c = make([](const QString&) { return true; });
    script.answer(QStringLiteral("skip"));
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return script.seen.size() == 1; }));
    EXPECT_EQ(script.seen[0].keys, (QStringList{"install", "page", "skip", "later"}));
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running; }));
    EXPECT_EQ(QSettings().value(QStringLiteral("updates/skipped_version")).toString(), QStringLiteral("2.0.0"));

    QSettings().setValue(QStringLiteral("updates/skipped_version"), QStringLiteral("  2.0.0 "));
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running; }));
    EXPECT_EQ(script.seen.size(), 1u);

    for (const char* other : {"v2.0.0", "2.0.0.0", ""}) {
        QSettings().setValue(QStringLiteral("updates/skipped_version"), QString::fromUtf8(other));
        EXPECT_FALSE(c->_is_version_skipped(QStringLiteral("2.0.0"))) << other;
    }
    QSettings().setValue(QStringLiteral("updates/skipped_version"), QStringLiteral("2.0.0"));
    script.answer(QStringLiteral("later"));  // a manual check never consults it
    c->check_now(true);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 2; }));

    // Closing the offer without a button skips nothing.
    QSettings().remove(QStringLiteral("updates/skipped_version"));
    script.answer(QString());
    c->check_now(false);
    ASSERT_TRUE(test::run_gui_until([&] { return !c->_check_running && script.seen.size() == 3; }));
    EXPECT_FALSE(QSettings().contains(QStringLiteral("updates/skipped_version")));
}

TEST_F(UpdateControllerTest, OneCheckAtATimeAndTheDestructorEndsTheWorkers) {
    TestHttpRoute silent;
    silent.silent = true;
    https.serve("/latest.json", silent);
    QSettings().setValue(QStringLiteral("updates/check_on_startup"), false);
    auto c = make();
    c->schedule_startup_check(0);
    // A check scheduled with no delay would be a queued call: one queued now comes after it.
    ASSERT_TRUE(test::posted_events_delivered());
    EXPECT_FALSE(c->_check_running);  // switched off: nothing scheduled
    // With no stored value the startup check is on, so removing the key is enough to allow it.
    QSettings().remove(QStringLiteral("updates/check_on_startup"));
    c->schedule_startup_check(0);
    ASSERT_TRUE(test::run_gui_until([&] { return c->_check_running; }));
    ASSERT_TRUE(https.wait_for_requests(1));
    const QString first_stamp = QSettings().value(QStringLiteral("updates/last_check_utc")).toString();

    script.answer(QStringLiteral("ok"));
    c->check_now(true);
    // No event loop runs between the call and this line, so check_now itself showed the message
    // and returned only after the script had answered it.
    EXPECT_EQ(script.seen.size(), 1u);
    EXPECT_EQ(script.seen[0].text, QStringLiteral("Update check is already running."));
    EXPECT_EQ(https.request_count("/latest.json"), 1);  // still the first check
    EXPECT_EQ(QSettings().value(QStringLiteral("updates/last_check_utc")).toString(), first_stamp);

    // Gone while its check waits on a silent server: the request ends at once, nothing arrives.
    c.reset();
    // The server sends no answer, so the connections fall to zero because the worker gives up its
    // request, not because the check came to an end.
    ASSERT_TRUE(test::run_gui_until([&] { return https.open_connections() == 0; }));
    // An answer queued to this thread before the controller went runs now; the closed mailbox
    // takes none after.
    ASSERT_TRUE(test::posted_events_delivered());
    EXPECT_EQ(script.seen.size(), 1u);
}

}  // namespace
}  // namespace vantoli

