// The bookmarks panel over the whole application in the test's private HOME: a bookmark made
// while a tagged chapter plays is listed by the real bookmarks service, the search text filters
// it, a double click resumes playback at its position, its remove button deletes it, and an
// error of the service shows in the "Bookmarks" box.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "desktop_app_fixture.h"
#include "playlists_window_fixture.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/desktop_widgets.h"
#include "vantoli/app/app_context.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {
namespace {

class DesktopBookmarksE2e : public test::DesktopAppTest<test::BookmarksTestWindow> {
protected:
    void SetUp() override {
        start_application();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(w.settle());
        QApplication::processEvents();
    }
};

TEST_F(DesktopBookmarksE2e, ABookmarkIsListedFilteredResumedAndRemoved) {
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 60.0;
    wanted.tags.artist = QStringLiteral("Sea Tales");
    wanted.tags.title = QStringLiteral("Storm");
    wanted.file_name = QStringLiteral("storm.mp3");
    const QString path = generate_audio(dir.path(), wanted);
    BookmarksMainWidget* panel = w.win.panel;
    w.win.window.resize(900, 600);
    w.win.window.show();
    ASSERT_TRUE(test::wait_exposed(&w.win.window));

    w.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{0, QStringList{path}, QString()}));
    ASSERT_TRUE(w.tap->wait_opcode(PLE_TRACKS_ADDED, 1));
    const QVariantList added = w.tap->with_opcode(PLE_TRACKS_ADDED).back()->payload.toList();
    const qlonglong pid = added.at(0).toLongLong();
    const qlonglong tid = added.at(1).toList().at(0).toList().at(0).toLongLong();
    Q_EMIT w.win.tabs->playlist_context_action_signal(
        QStringLiteral("CMD_TRACK_PLAY"), QVariantMap{{"PIDS", QVariantList{pid}}, {"TIDS", QVariantList{tid}}});
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->get_play_position() > 0.05; }));

    // The add button makes a bookmark of the playing chapter where it plays; the service's state
    // lists it.
    const double shown_at_add = w.win.wave->get_play_position();
    QTest::mouseClick(w.win.add, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 1; }));
    BookmarkItemWidget* row = panel->list()->row_widget(0);
    EXPECT_TRUE(row->title->text().contains(QStringLiteral("Storm"))) << row->title->text().toStdString();
    const double stored = row->bookmark_view()->position;
    EXPECT_NEAR(stored, shown_at_add, 1e-9);
    // The transport's own position when the request left: its last progress before it. The
    // window is at most a few progress periods (50 ms, under 0.001 of this chapter each) behind.
    double transport_at_add = -1.0;
    for (const BusMessagePtr& m : w.tap->all()) {
        if (m->opcode == BM_CREATE && m->sender == T_UI) break;
        if (m->opcode == TRE_PROGRESS && m->target == T_UI) transport_at_add = m->payload.toList().value(0).toDouble();
    }
    ASSERT_GT(transport_at_add, 0.0);
    EXPECT_NEAR(stored, transport_at_add, 0.01);
    EXPECT_GE(transport_at_add, stored);

    QTest::keyClicks(w.win.bm_search, QStringLiteral("storm sea"));
    EXPECT_EQ(panel->list()->count(), 1);
    test::save_screenshot(&w.win.window, QStringLiteral("desktop_bookmarks_filtered"));
    QTest::keyClicks(w.win.bm_search, QStringLiteral("x"));
    EXPECT_EQ(panel->list()->count(), 0);
    w.win.bm_search->clear();
    ASSERT_EQ(panel->list()->count(), 1);

    // Stopped, a double click resumes at the stored position.
    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !w.win.wave->media_active(); }));
    QTest::mouseDClick(panel->list()->row_widget(0), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return w.win.wave->media_active() && w.win.wave->get_play_position() > 0.0; }));
    EXPECT_NEAR(w.win.wave->get_play_position(), stored, 0.05);

    // The remove button deletes it.
    QTest::mouseClick(panel->list()->row_widget(0)->remove_btn, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->count() == 0; }));

    // An error of the service shows in the "Bookmarks" box.
    QString shown;
    test::with_next_dialog([&](QDialog* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        shown = box ? box->windowTitle() + "|" + box->text() : QString("?");
        d->accept();
    });
    w.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_DELETE, QVariantList{999}, T_UI));
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Bookmarks|Bookmark not found: 999"));

    QTest::mouseClick(w.win.stop, Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([&] { return !w.win.wave->media_active(); }));
}

}  // namespace
}  // namespace vantoli
