// The desktop window's playlist side over the whole application in the test's private HOME:
// files added through the add dialog become rows and the next dialog opens in their folder; an
// export is read back through the service; a playlist file opened while another playlist is being
// created meanwhile fills its own tab; the gain fixture added from the effects chain window shows
// as a row of the chain.

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "playlists_window_fixture.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/vst_fixtures.h"
#include "vantoli/app/app_context.h"
#include "vantoli/ui/abstract/playlist_abstract_view.h"
#include "vantoli/ui_bindings/qt/playlists_adapter.h"
#include "support/recording_vst_host.h"
#include "vantoli/ui/windows/vst_window.h"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>

namespace vantoli {
namespace {

// The playlist side with the effects chain window, whose editor windows this test has none of.
class PlaylistsAndEffectsWindow : public test::PlaylistsTestWindow {
public:
    PlaylistsAndEffectsWindow() {
        host = new test::RecordingVstHost(&window);
        vst = new VSTWindow(host);
    }
    VSTWindow* vst_window() override { return vst; }
    test::RecordingVstHost* host = nullptr;
    VSTWindow* vst = nullptr;
};

class DesktopPlaylistsE2e : public test::DesktopAppTest<PlaylistsAndEffectsWindow> {
protected:
    void SetUp() override {
        start_application();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::run_gui_until([&] { return tabs()->get_tab_name_by_pid(0).has_value(); }));
    }

    MultiPlaylistsWidget* tabs() { return w.win.tabs; }
    void command(const char* cmd, const QVariantMap& args = {}) {
        w.bindings->playlists_adapter->_dispatch_evt(QString::fromLatin1(cmd), args);
    }
    std::size_t rows_of(std::int64_t pid) {
        PlaylistWidget* p = tabs()->_get_widget_by_pid(pid);
        return p ? p->_model->rows().size() : 0;
    }
    // The id of the tab with this caption; -1 when there is none.
    std::int64_t pid_named(const QString& name) {
        for (const QString& id : tabs()->tab_playlist_ids())
            if (tabs()->get_tab_name_by_pid(id.toLongLong()) == name) return id.toLongLong();
        return -1;
    }
};

TEST_F(DesktopPlaylistsE2e, AddedFilesBecomeRowsExportsReadBackAndAnOpenedFileFillsItsOwnTab) {
    const QString book = dir.path() + "/Book";
    QDir().mkpath(book);
    QStringList chapters;
    for (int i = 1; i <= 3; ++i) {
        AudioParams p;
        p.seconds = 0.5;
        p.file_name = QStringLiteral("chapter%1.wav").arg(i);
        chapters << generate_audio(book, p);
    }
    const std::size_t before = rows_of(0);

    // "Add Files": the last folder is asked for first; the dialog opens on the answer.
    test::with_next_dialog([&](QDialog* d) {
        test::type_into_file_dialog(d, book, "\"chapter1.wav\" \"chapter2.wav\" \"chapter3.wav\"");
    });
    for (QAction* a : w.win.add_files->actions())
        if (a->data().toString() == QLatin1String("CMD_ADD_FILES")) a->trigger();
    ASSERT_TRUE(test::run_gui_until([&] { return rows_of(0) == before + 3; }));
    const auto asked = w.tap->with_opcode(PL_GET_LAST_ADD_DIR);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]->corr_id, 1001);
    EXPECT_EQ(asked[0]->payload.toList(), QVariantList{0});

    // The next dialog opens in their folder.
    QString opened_at;
    test::with_next_dialog([&](QDialog* d) {
        opened_at = qobject_cast<QFileDialog*>(d)->directory().absolutePath();
        d->reject();
    });
    command("CMD_ADD_FILES");
    ASSERT_TRUE(test::run_gui_until([&] { return !opened_at.isEmpty(); }));
    EXPECT_EQ(opened_at, book);

    // Export the Default playlist; the file names the three chapters.
    const QString exported = dir.path() + "/Book.m3u8";
    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, dir.path(), "Book.m3u8"); });
    command("CMD_SAVE");
    ASSERT_TRUE(test::run_gui_until([&] { return QFile::exists(exported); }));
    QFile f(exported);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    for (const QString& c : chapters) EXPECT_TRUE(text.contains(QFileInfo(c).fileName().toUtf8())) << text.toStdString();

    // Open it as a playlist while another interface creates a playlist of its own meanwhile.
    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, dir.path(), "Book.m3u8"); });
    command("CMD_OPEN");
    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{"Other"}, 0, T_UI, T_CLI));
    ASSERT_TRUE(test::run_gui_until([&] {
        const std::int64_t opened = pid_named("Book");
        return opened > 0 && rows_of(opened) == 3 && pid_named("Other") > 0;
    }));
    EXPECT_EQ(rows_of(pid_named("Other")), 0u);
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_playlists"));
}

TEST_F(DesktopPlaylistsE2e, TheGainFixtureAddedFromTheChainWindowShowsAsARow) {
    // Qt's own file dialog, which the test can type into.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    const std::string plugin = test::copy_vst_fixture("vst_gain", dir.path(), "gain_fixture.so");
    VSTWindow* vst = w.win.vst;
    auto* chain = vst->child<QTableWidget>("table_widget_processes");
    ASSERT_EQ(chain->rowCount(), 0);
    test::with_next_dialog([&](QDialog* d) { test::type_into_file_dialog(d, dir.path(), "gain_fixture.so"); });
    Q_EMIT vst->command("CMD_VST_ADD_FROM_DIALOG", {});
    ASSERT_TRUE(test::run_gui_until([&] { return chain->rowCount() == 1; }));
    ASSERT_EQ(vst->_chain_items.size(), 1);
    EXPECT_EQ(vst->_chain_items[0].toList().value(2).toString(), QString::fromStdString(plugin));
    vst->show();
    test::save_screenshot(vst, QStringLiteral("vst_window_with_gain"));
    // Removed again through the window: the chain is empty once the transport says so.
    chain->setCurrentCell(0, 0);
    QTest::mouseClick(vst->child<QPushButton>("button_remove_selected_vst"), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return chain->rowCount() == 0; }));
}

}  // namespace
}  // namespace vantoli
