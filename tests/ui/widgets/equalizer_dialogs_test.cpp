// The default equaliser's manager on the real dialog shell: its question page with the third
// button, the download through the progress page from the test server, a cancel that installs
// nothing, and Choose opening the file chooser.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "support/desktop_widgets.h"
#include "support/test_http_server.h"
#include "support/vst_fixtures.h"
#include "support/zip_writer.h"
#include "vantoli/app/equalizer_default.h"
#include "vantoli/app/equalizer_dialogs.h"
#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {
namespace {

// A file that cannot be opened reads as empty, so a missing install shows up as a failed
// comparison with the plug-in's bytes.
QByteArray read_all(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The dialog shell on the given page that is the active modal window now.
QWidget* shell_on(const char* child) {
    // The named child tells the shell's pages apart: pushButton_choose picks out the question,
    // progressBar the download. Null means no modal window, a window of another type, or a shell
    // without that child, so the result can serve directly as the condition given to when_shown.
    auto* d = qobject_cast<BaseDialog*>(test::active_modal_window());
    return d && d->child<QObject>(QString::fromLatin1(child)) ? d : nullptr;
}

class EqualizerShellTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Built from dir, and zip below from plugin, so the members must stay in this order. Nothing
    // in the fixture creates this folder.
    QString plugins_dir = dir.path() + "/data/hostlings";
    TestHttpServer server;
    QByteArray plugin = read_all(QString::fromStdString(test::vst_fixture("vst_gain")));
    QByteArray zip = test::make_zip({{"EQDEF/noise.bin", TestHttpServer::pattern_bytes(100000)},
                                     {"EQDEF/bin/EqDef_x64.so", plugin}},
                                    "tiger");
    // Puts the archive on the server and describes it to a new manager. The SHA-256 is taken from
    // the very bytes served, so the archive's contents can change without a checksum to update
    // here.
    std::unique_ptr<DefaultEQPluginManager> manager() {
        server.serve_bytes("/eq.zip", zip);
        const EqualizerDeployment d{"EQDEF", QString::fromStdString(server.url("/eq.zip")), "http://127.0.0.1/page",
                                    "tiger", QCryptographicHash::hash(zip, QCryptographicHash::Sha256).toHex()};
        return std::make_unique<DefaultEQPluginManager>(plugins_dir, nullptr, d);
    }
};

TEST_F(EqualizerShellTest, DownloadInstallsThroughTheProgressPage) {
    // The hold has to be in place before the download starts. It stops the body at 20000 bytes,
    // which keeps the progress page up long enough to be examined.
    server.hold_body_at("/eq.zip", 20000);
    auto m = manager();
    QSignalSpy done(m.get(), &DefaultEQPluginManager::done);
    // Both page handlers are set up before get_default_plugin, because that call returns only
    // after the dialogs have been answered.
    test::when_shown([] { return shell_on("pushButton_choose"); },
                     [](QWidget* w) {
                         auto* d = qobject_cast<BaseDialog*>(w);
                         EXPECT_EQ(d->pushButton_ok->text(), QStringLiteral("Download"));
                         EXPECT_EQ(d->child<QPushButton>("pushButton_choose")->text(), QStringLiteral("Choose plugin"));
                         EXPECT_TRUE(d->child<QLabel>("text_label")->text().contains(QStringLiteral("EQDEF")));
                         // Each answer sits inside its button with room to spare, at the common size.
                         for (QPushButton* b : {d->pushButton_ok, d->pushButton_cancel, d->child<QPushButton>("pushButton_choose")}) {
                             EXPECT_GE(b->width(), DIALOG_BUTTON_MIN_WIDTH) << b->text().toStdString();
                             // The 16 pixels are on top of the text's own width: a caption 100
                             // pixels wide needs a button of at least 116, and of at least the
                             // common minimum.
                             EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 16) << b->text().toStdString();
                             EXPECT_EQ(b->height(), DIALOG_BUTTON_HEIGHT);
                         }
                         test::save_screenshot(d, QStringLiteral("dialog_equalizer_question"));
                         QTest::mouseClick(d->pushButton_ok, Qt::LeftButton);
                     });
    test::when_shown([] { return shell_on("progressBar"); },
                     [this](QWidget* w) {
                         auto* bar = qobject_cast<BaseDialog*>(w)->child<QProgressBar>("progressBar");
                         // Held back part-way: the page shows how far it got, then the rest comes.
                         EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->value() > 0; }, HANG_GUARD_MS));
                         // No empty band between the title bar and the bar: the page's unused lines
                         // take no room.
                         auto* title = qobject_cast<BaseDialog*>(w)->child<QWidget>("title_widget");
                         // Both edges are mapped into the shell's own coordinates, so they compare
                         // correctly whatever the widgets' parents are. With the title ending at y
                         // = 40, the bar may start at 56 at the latest.
                         const int title_bottom = title->mapTo(w, QPoint(0, title->height())).y();
                         EXPECT_LE(bar->mapTo(w, QPoint(0, 0)).y() - title_bottom, 16);
                         test::save_screenshot(w, QStringLiteral("dialog_equalizer_progress"));
                         // Only now can the body be completed, and with it the get_default_plugin
                         // call that is still waiting below.
                         server.release_body("/eq.zip");
                     });
    const std::optional<HostlingInfo> info = m->get_default_plugin();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->valid);
    // The library lands directly in the plug-in folder, without the EQDEF/bin path it has in the
    // archive.
    EXPECT_EQ(read_all(plugins_dir + "/EqDef_x64.so"), plugin);
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST_F(EqualizerShellTest, CancelOnTheProgressPageInstallsNothing) {
    server.hold_body_at("/eq.zip", 20000);
    auto m = manager();
    test::when_shown([] { return shell_on("pushButton_choose"); },
                     [](QWidget* w) { QTest::mouseClick(qobject_cast<BaseDialog*>(w)->pushButton_ok, Qt::LeftButton); });
    test::when_shown([] { return shell_on("progressBar"); },
                     [this](QWidget* w) {
                         QTest::mouseClick(qobject_cast<BaseDialog*>(w)->pushButton_cancel, Qt::LeftButton);
                         // Released after the click, so the download cannot have completed before
                         // it was cancelled.
                         server.release_body("/eq.zip");
                     });
    EXPECT_FALSE(m->get_default_plugin());
    // The worker may outlive the cancelled call. The files are checked once it has been destroyed,
    // when it can no longer write them; a worker already gone gives a null pointer and passes the
    // wait at once.
    const QPointer<PluginDownloadWorker> worker = m->_download_worker();
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, HANG_GUARD_MS));
    EXPECT_FALSE(QFileInfo::exists(plugins_dir + "/EqDef_x64.so"));
    EXPECT_FALSE(QFileInfo::exists(m->default_marker));
}

TEST_F(EqualizerShellTest, CancelOnTheQuestionDoesNothingAndChooseOpensTheFileChooser) {
    auto m = manager();
    test::with_next_dialog([](QDialog* d) { QTest::mouseClick(qobject_cast<BaseDialog*>(d)->pushButton_cancel, Qt::LeftButton); });
    EXPECT_FALSE(m->get_default_plugin());
    // Building the manager and showing the question fetch nothing; a request would mean the
    // download began without consent.
    EXPECT_EQ(server.request_count(), 0);

    // Choose ends the question with the custom code, and the file chooser opens; the picked
    // plug-in is copied in and remembered.
    const QString own = dir.path() + "/mine/MyEq.so";
    QDir().mkpath(QFileInfo(own).absolutePath());
    QFile f(own);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(plugin);
    // Closing flushes the bytes to disk before the chooser hands this path to the manager.
    f.close();
    test::when_shown([] { return shell_on("pushButton_choose"); },
                     [](QWidget* w) {
                         QTest::mouseClick(qobject_cast<BaseDialog*>(w)->child<QPushButton>("pushButton_choose"),
                                           Qt::LeftButton);
                     });
    // This condition stays null while the question is up, since that is not a QFileDialog, so the
    // two handlers act in turn.
    test::when_shown([] { return qobject_cast<QFileDialog*>(test::active_modal_window()); },
                     [own](QWidget* w) {
                         test::type_into_file_dialog(qobject_cast<QDialog*>(w), QFileInfo(own).absolutePath(),
                                                     QStringLiteral("MyEq.so"));
                     });
    const std::optional<HostlingInfo> info = m->get_default_plugin();
    ASSERT_TRUE(info);
    EXPECT_EQ(read_all(plugins_dir + "/MyEq.so"), plugin);
}

TEST(ShellEqualizerDialogs, TheQuestionEndsWithTheCustomCodeOnChoose) {
    ShellEqualizerDialogs dialogs;
    // Closing by the title bar's button counts as Cancel, both giving 0, while 1001 is simply the
    // code passed to ask below.
    for (const auto& [button, want] : std::vector<std::pair<const char*, int>>{
             {"pushButton_ok", 1}, {"pushButton_cancel", 0}, {"pushButton_close", 0}, {"pushButton_choose", 1001}}) {
        SCOPED_TRACE(button);
        // The handler is armed anew for each button because ask blocks until the dialog ends. The
        // init-capture copies the pointer, as a structured binding cannot be captured by name
        // before C++20.
        test::with_next_dialog([b = button](QDialog* d) {
            QTest::mouseClick(qobject_cast<BaseDialog*>(d)->child<QPushButton>(QString::fromLatin1(b)), Qt::LeftButton);
        });
        EXPECT_EQ(dialogs.ask("T", "text", "Download", "Cancel", "Choose plugin", 1001), want);
    }
}

}  // namespace
}  // namespace vantoli
