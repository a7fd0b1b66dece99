// The bookmarks panel, facade and adapter over a real bus: which track and position a new
// bookmark or the resume point names, the panel's commands, and the service's state and errors
// on the panel.

#include "vantoli/ui_bindings/qt/bookmarks_adapter.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "playlists_window_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/ui/abstract/bookmarks_abstract_view.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"

namespace vantoli {
namespace {

using test::DesktopWiring;

// Builds n tracks with consecutive ids, and puts each id into its path and title, so a check can
// tell which track it got. rows(31, 3) gives ids 31, 32 and 33, with titles "Chapter 31" to
// "Chapter 33". The QVariant holds a QList<TrackListItem>, not a QVariantList.
QVariant rows(std::int64_t first, int n) {
    QList<TrackListItem> out;
    for (int i = 0; i < n; ++i) {
        TrackListItem t;
        t.track_id = first + i;
        t.path = QStringLiteral("/books/%1.mp3").arg(first + i);
        t.title = QStringLiteral("Chapter %1").arg(first + i);
        t.artist = QStringLiteral("Reader");
        // 61000 ms is 61 s, which the snapshot's metadata later shows as "1:01".
        t.dur_ms = 61000;
        t.ext = QStringLiteral("mp3");
        t.bitrate = 128000;
        out << t;
    }
    return QVariant::fromValue(out);
}

struct BookmarksAdapterTest : ::testing::Test {
    DesktopWiring<test::BookmarksTestWindow> w;

    void SetUp() override {
        const QVariantList lists{QVariant(QVariantList{0, "Default", rows(1, 2)}),
                                 QVariant(QVariantList{3, "Dune", rows(31, 3)}),
                                 QVariant(QVariantList{7, "Emma", rows(71, 2)})};
        w.deliver(PLE_SNAPSHOT, QVariantList{3, 0, 0, QVariant(lists)});
        // The wave view has a position before anything plays. A snapshot that took it without
        // asking whether its track is the playing one would give 0.4 where the first test expects
        // 0.
        w.win.wave->set_play_position(0.4, true);
    }
    BookmarksAbstractView& view() { return *w.bindings->bookmarks_abstract_view; }
    // Replaces the selection in the given playlist's tab. The rows count from 0 and are selected
    // one by one in the order given, which the order of a selection may depend on; an empty list
    // leaves nothing selected. The tab has to become active first, because the view is then
    // fetched from the active widget.
    void select(std::int64_t pid, std::vector<int> rows_) {
        w.win.tabs->set_active_playlist(pid);
        auto* v = w.win.tabs->active_widget()->view();
        v->clearSelection();
        for (int r : rows_) v->selectionModel()->select(v->model()->index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // (playlist, track, position) of the snapshot; none when there is none.
    std::optional<std::tuple<qint64, qint64, double>> snap(bool last_playing) {
        const auto s = view().build_snapshot_from_active_playlist_selection(last_playing);
        if (!s) return std::nullopt;
        // A key missing from the map would read as 0 here, so the expected ids are all non-zero.
        return std::make_tuple(s->value("playlist_id").toLongLong(), s->value("track_id").toLongLong(),
                               s->value("position").toDouble());
    }
    // Settles first, so that messages still on their way are counted. The result is not limited to
    // what is new since the last call: a BM_CREATE from early in a test is still there at its end.
    std::vector<BusMessagePtr> sent(std::int64_t op) {
        w.settle();
        return w.tap->with_opcode(op);
    }
};

using Snap = std::optional<std::tuple<qint64, qint64, double>>;

TEST_F(BookmarksAdapterTest, TheSnapshotNamesTheSelectionOrThePlayingTrackByItsRules) {
    EXPECT_EQ(snap(false), Snap());  // nothing selected, nothing playing
    EXPECT_EQ(snap(true), Snap());
    select(3, {1});
    EXPECT_EQ(snap(false), Snap(std::make_tuple(3, 32, 0.0)));  // selected, not playing: at 0

    // The track id comes first, then the playlist id, both as text: track 32 of playlist 3.
    w.win.tabs->set_now_playing("32", "3");
    // The wave view follows the position of the source playing.
    w.win.wave->prepare_media(QStringLiteral("/books/32.mp3"));
    w.win.wave->set_stream_mode(false);
    w.win.wave->set_play_position(0.4, true);
    // The same row as before, but its track is now the playing one, so the expected position
    // changes from 0 to 0.4.
    select(3, {1});
    EXPECT_EQ(snap(false), Snap(std::make_tuple(3, 32, 0.4)));  // the playing one: its position
    // Two rows are selected and the snapshot names one track, the first, 71. Its position is 0
    // because the wave's 0.4 belongs to track 32.
    select(7, {0, 1});
    EXPECT_EQ(snap(false), Snap(std::make_tuple(7, 71, 0.0)));  // another track elsewhere
    EXPECT_EQ(snap(true), Snap(std::make_tuple(3, 32, 0.4)));   // the resume point ignores it
    select(7, {});
    EXPECT_EQ(snap(false), Snap(std::make_tuple(3, 32, 0.4)));  // no selection: the playing track

    const auto full = view().build_snapshot_from_active_playlist_selection(true);
    ASSERT_TRUE(full.has_value());
    const QVariantMap meta = full->value("track_metadata").toMap();
    EXPECT_EQ(meta.size(), 10);
    EXPECT_EQ(meta.value("title").toString(), QStringLiteral("Chapter 32"));
    EXPECT_EQ(meta.value("duration").toString(), QStringLiteral("1:01"));
    EXPECT_EQ(meta.value("bitrate").toLongLong(), 128000);
    // The bound has the size of milliseconds since the epoch; a time in seconds would be about a
    // thousand times too small and fail.
    EXPECT_GT(full->value("created_at").toLongLong(), 1700000000000LL);

    // The playing tab closed: no add from the playing track; the resume point keeps the ids
    // without metadata.
    w.deliver(PLE_PLAYLIST_REMOVED, QVariantList{3});
    // With no selection in the remaining tab, the playing track is the only candidate left.
    select(7, {});
    EXPECT_EQ(snap(false), Snap());
    const auto orphan = view().build_snapshot_from_active_playlist_selection(true);
    ASSERT_TRUE(orphan.has_value());
    EXPECT_EQ(orphan->value("track_id").toLongLong(), 32);
    EXPECT_TRUE(orphan->value("track_metadata").toMap().isEmpty());

    w.win.tabs->clear_selections();  // a stop
    EXPECT_EQ(snap(true), Snap());
}

TEST_F(BookmarksAdapterTest, ThePanelsCommandsAndTheResumePointReachTheBookmarksService) {
    QTest::mouseClick(w.win.add, Qt::LeftButton);  // nothing to bookmark
    EXPECT_TRUE(sent(BM_CREATE).empty());
    w.bindings->bookmarks_adapter->request_update_last_playing();
    EXPECT_TRUE(sent(BM_UPDATE_LAST_PLAYING).empty());

    w.win.tabs->set_now_playing("72", "7");
    w.win.wave->prepare_media(QStringLiteral("/books/72.mp3"));
    w.win.wave->set_stream_mode(false);
    w.win.wave->set_play_position(0.25, true);
    // Row 2 is selected first, so the selection's order (33, 31, 32) differs from the row order
    // (31, 32, 33). The bookmark has to name 33, where row order would give 31. Track 72 plays in
    // another playlist meanwhile, so the new bookmark and the resume point must name different
    // tracks.
    select(3, {2, 0, 1});
    // The track menu's entry: one bookmark, for the first track of the selection.
    Q_EMIT w.win.tabs->playlist_tracks_context_action_signal(
        QStringLiteral("CMD_TRACK_ADD_BOOKMARK"),
        QVariantMap{{"PIDS", QVariantList{3}}, {"TIDS", QVariantList{33, 31, 32}}, {"PATHS", QStringList{}}});
    auto created = sent(BM_CREATE);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0]->target, T_BOOKMARKS_SERVICE);
    const QVariantMap s = created[0]->payload.toList().at(0).toMap();
    EXPECT_EQ(s.value("track_id").toLongLong(), 33);
    // Track 33 is not the one playing, so the wave's 0.25 must not end up in its bookmark.
    EXPECT_EQ(s.value("position").toDouble(), 0.0);

    w.bindings->bookmarks_adapter->request_update_last_playing();
    auto last = sent(BM_UPDATE_LAST_PLAYING);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0]->payload.toList().at(0).toMap().value("track_id").toLongLong(), 72);
    EXPECT_DOUBLE_EQ(last[0]->payload.toList().at(0).toMap().value("position").toDouble(), 0.25);

    QTest::mouseClick(w.win.clear, Qt::LeftButton);
    EXPECT_EQ(sent(BM_CLEAR).size(), 1u);

    // The service's state on the panel; a row's remove button and double click.
    const QVariantMap b7{{"bookmark_id", 7}, {"playlist_id", 3}, {"track_id", 32}, {"position", 0.5},
                         {"track_metadata", QVariantMap{{"title", "Chapter 32"}, {"artist", "Reader"},
                                                        {"album", "Dune"}, {"duration", "1:01"}, {"path", "/books/32.mp3"}}}};
    // This bookmark has no artist, album or duration, so the panel also has to show a row with
    // partial metadata. It serves as a list entry and as the last playing bookmark at once; the
    // pinned item is separate and does not add to the list's count of 2.
    const QVariantMap b8{{"bookmark_id", 8}, {"playlist_id", 7}, {"track_id", 71}, {"position", 0.1},
                         {"track_metadata", QVariantMap{{"title", "Emma 1"}, {"path", "/books/71.mp3"}}}};
    w.deliver(BME_STATE_CHANGED, QVariantList{QVariantMap{{"version", 2}, {"next_id", 9},
                                                         {"bookmarks", QVariantList{b7, b8}},
                                                         {"last_playing_bookmark", b8}},
                                              QString()});
    ASSERT_EQ(w.win.panel->list()->count(), 2);
    EXPECT_EQ(w.win.panel->pinned_item->title->text(), QStringLiteral("Emma 1"));
    w.win.panel->resize(320, 240);
    test::save_screenshot(w.win.panel, QStringLiteral("bookmarks_panel"));
    // Row 0 is b7, so the request must carry bookmark id 7, not its playlist id 3 or track id 32.
    // The click only sends the request: the row stays, and the double click below still finds b8
    // at row 1.
    QTest::mouseClick(w.win.panel->list()->row_widget(0)->remove_btn, Qt::LeftButton);
    auto deleted = sent(BM_DELETE);
    ASSERT_EQ(deleted.size(), 1u);
    EXPECT_EQ(deleted[0]->payload.toList().at(0).toLongLong(), 7);
    QTest::mouseDClick(w.win.panel->list()->row_widget(1), Qt::LeftButton);
    auto played = sent(PB_CMD_PLAY_BOOKMARK);
    ASSERT_EQ(played.size(), 1u);
    EXPECT_EQ(played[0]->payload.toList().at(0).toLongLong(), 8);

    // The filter text is trimmed and lower-cased, "  DUNE" becoming "dune". Only b7 matches, and
    // only through its album, as neither its title nor its artist contains the word.
    QTest::keyClicks(w.win.bm_search, QStringLiteral("  DUNE"));
    EXPECT_EQ(w.win.panel->filter_text(), QStringLiteral("dune"));
    EXPECT_EQ(w.win.panel->list()->count(), 1);
    EXPECT_TRUE(sent(BM_CREATE).size() == 1u);  // searching posts nothing

    // An error in a warning box titled "Bookmarks".
    QString shown;
    // The handler is set up before the error is delivered, so that it is ready when the box opens.
    // A dialog that is no message box gives "?", which ends the wait below and then fails the
    // comparison instead of running into a timeout.
    test::with_next_dialog([&](QDialog* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        shown = box ? box->windowTitle() + "|" + box->text() : QString("?");
        d->accept();
    });
    w.deliver(BME_ERROR, QVariantList{"Invalid bookmark delete"});
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Bookmarks|Invalid bookmark delete"));
    // A state that is no map: an empty panel.
    w.deliver(BME_STATE_CHANGED, QVariantList{QStringLiteral("junk"), QString()});
    EXPECT_EQ(w.win.panel->list()->count(), 0);
}

}  // namespace
}  // namespace vantoli
