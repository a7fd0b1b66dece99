// The track list: its model's rows and index through appends, removals, metadata and sort
// chunks, and the commands the widget sends for plays, the Delete key, drops and its menu.
#include <gtest/gtest.h>

#include <QItemSelectionModel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/playlist_widget.h"

namespace vantoli {
namespace {

TrackRow track(std::int64_t id, const QString& title = QString(), std::int64_t meta_ver = 0) {
    TrackRow r;
    r.track_id = id;
    r.path = QStringLiteral("/music/%1.mp3").arg(id);
    r.title = title.isEmpty() ? QStringLiteral("Track %1").arg(id) : title;
    r.meta_ver = meta_ver;
    r.dur_ms = 61000 * id;
    return r;
}

std::vector<TrackRow> tracks(std::initializer_list<std::int64_t> ids) {
    std::vector<TrackRow> out;
    for (auto id : ids) out.push_back(track(id));
    return out;
}

std::vector<std::int64_t> ids_of(const TrackListModel& m) {
    std::vector<std::int64_t> out;
    for (const TrackRow& r : m.rows()) out.push_back(r.track_id);
    return out;
}

// The index always names each held row's position.
void expect_index_matches(const TrackListModel& m) {
    ASSERT_EQ(m._index.size(), static_cast<qsizetype>(m.rows().size()));
    for (size_t i = 0; i < m.rows().size(); ++i) EXPECT_EQ(m._index.value(m.rows()[i].track_id, -1), static_cast<int>(i));
}

TEST(TrackListModel, AppendsInOneInsertionAndLeavesOutIdsAlreadyHeld) {
    TrackListModel m;
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsInserted);
    m.append_rows(tracks({1, 2, 3}));
    m.append_rows(tracks({3, 4, 4, 5}));
    EXPECT_EQ(ids_of(m), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(inserted.count(), 2);
    expect_index_matches(m);
    m.append_rows(tracks({1, 2}));  // nothing new: no insertion at all
    EXPECT_EQ(inserted.count(), 2);
}

TEST(TrackListModel, RemovalAndMetadataKeepTheIndexAndRespectNewerMetadata) {
    TrackListModel m;
    m.append_rows(tracks({1, 2, 3, 4}));
    m.remove_ids({2, 9});
    EXPECT_EQ(ids_of(m), (std::vector<std::int64_t>{1, 3, 4}));
    expect_index_matches(m);

    m.update_rows({track(3, QStringLiteral("Chapter Three"), 2)});
    EXPECT_EQ(m.row_by_id(3)->title, QStringLiteral("Chapter Three"));
    m.update_rows({track(3, QStringLiteral("stale"), 1), track(77, QStringLiteral("absent"), 5)});
    EXPECT_EQ(m.row_by_id(3)->title, QStringLiteral("Chapter Three"));
    EXPECT_EQ(m.row_by_id(77), nullptr);
}

TEST(TrackListModel, SortChunksPlaceTheLoadedRows) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> rows;
        std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> chunks;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {"chunks in order", {1, 2, 3, 4, 5}, {{0, {3, 1}}, {2, {5, 2}}, {4, {4}}}, {3, 1, 5, 2, 4}},
        {"ids not loaded are skipped", {1, 2, 3, 4}, {{0, {7, 3, 9, 1}}}, {3, 1, 2, 4}},
        {"rows before the cursor shift it", {1, 2, 3, 4, 5, 6}, {{3, {2, 6}}}, {1, 3, 2, 6, 4, 5}},
        {"a repeated id counts once", {1, 2, 3}, {{0, {3, 3, 2}}}, {3, 2, 1}},
        {"a chunk past the loaded rows is not applied", {1, 2, 3}, {{3, {1}}}, {1, 2, 3}},
        {"a negative cursor counts as 0", {1, 2, 3}, {{-4, {2}}}, {2, 1, 3}},
        {"an empty chunk changes nothing", {1, 2}, {{0, {}}}, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackListModel m;
        std::vector<TrackRow> rows;
        for (auto id : c.rows) rows.push_back(track(id));
        m.append_rows(rows);
        for (const auto& [cursor, ids] : c.chunks) m.apply_sort_chunk(cursor, ids);
        EXPECT_EQ(ids_of(m), c.expected);
        expect_index_matches(m);
    }
}

TEST(TrackListModel, ThePlayingMarkFollowsItsTrackThroughASort) {
    TrackListModel m;
    m.append_rows(tracks({1, 2, 3}));
    m.set_playing_id(2);
    m.apply_sort_chunk(0, {2});
    EXPECT_EQ(m.position_of(2), 0);
    EXPECT_TRUE(m.data(m.index(0, TrackListModel::ColTitle), Qt::FontRole).value<QFont>().bold());
    EXPECT_FALSE(m.data(m.index(1, TrackListModel::ColTitle), Qt::FontRole).isValid());
}

class PlaylistWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        w.resize(520, 260);
        w.append_tracks(tracks({11, 12, 13, 14}));
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
    QRect row_rect(int row) const {
        return w.view()->visualRect(w.view()->model()->index(row, TrackListModel::ColTitle));
    }
    PlaylistWidget w{5};
};

TEST_F(PlaylistWidgetTest, SelectionQueriesFollowTheClickedRows) {
    QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, row_rect(2).center());
    QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, Qt::ControlModifier, row_rect(0).center());
    EXPECT_EQ(w.get_selected_track_ids(), (std::vector<std::int64_t>{13, 11}));
    EXPECT_EQ(w.get_unselected_track_ids(), (std::vector<std::int64_t>{12, 14}));
    EXPECT_EQ(w.get_selected_paths(), (QStringList{"/music/13.mp3", "/music/11.mp3"}));
}

TEST_F(PlaylistWidgetTest, ADoubleClickOrEnterPlaysAndDeleteRemovesTheSelection) {
    QSignalSpy actions(&w, &PlaylistWidget::track_action_signal);
    QSignalSpy menu_cmds(&w, &PlaylistWidget::tracks_context_action_signal);
    QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, row_rect(1).center());
    QTest::mouseDClick(w.view()->viewport(), Qt::LeftButton, {}, row_rect(1).center());
    ASSERT_GE(actions.count(), 1);
    EXPECT_EQ(actions.last().at(0).toString(), QStringLiteral("CMD_TRACK_PLAY"));
    const QVariantMap args = actions.last().at(1).toMap();
    EXPECT_EQ(args.value("PIDS").toList(), (QVariantList{5LL}));
    EXPECT_EQ(args.value("TIDS").toList(), (QVariantList{12LL}));

    actions.clear();
    QTest::keyClick(w.view(), Qt::Key_Down);
    QTest::keyClick(w.view(), Qt::Key_Return);
    ASSERT_EQ(actions.count(), 1);
    EXPECT_EQ(actions.at(0).at(1).toMap().value("TIDS").toList(), (QVariantList{13LL}));

    QTest::keyClick(w.view(), Qt::Key_Delete);
    ASSERT_EQ(menu_cmds.count(), 1);
    EXPECT_EQ(menu_cmds.at(0).at(0).toString(), QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"));
    EXPECT_EQ(menu_cmds.at(0).at(1).toMap().value("TIDS").toList(), (QVariantList{13LL}));
    EXPECT_EQ(menu_cmds.at(0).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/music/13.mp3"}));
}

TEST_F(PlaylistWidgetTest, TheTrackMenuSendsItsChoiceWithTheSelection) {
    QSignalSpy menu_cmds(&w, &PlaylistWidget::tracks_context_action_signal);
    QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, row_rect(3).center());
    test::pick_from_next_menu(QStringLiteral("CMD_TRACK_OPEN_FOLDER"));
    Q_EMIT w.view()->customContextMenuRequested(row_rect(3).center());
    ASSERT_EQ(menu_cmds.count(), 1);
    EXPECT_EQ(menu_cmds.at(0).at(0).toString(), QStringLiteral("CMD_TRACK_OPEN_FOLDER"));
    EXPECT_EQ(menu_cmds.at(0).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/music/14.mp3"}));

    test::pick_from_next_menu(QString());  // dismissed: nothing
    Q_EMIT w.view()->customContextMenuRequested(row_rect(3).center());
    EXPECT_EQ(menu_cmds.count(), 1);
}

TEST_F(PlaylistWidgetTest, DroppedFilesAndDraggedTracksBecomeCommands) {
    QSignalSpy actions(&w, &PlaylistWidget::track_action_signal);
    QMimeData files;
    files.setUrls({QUrl::fromLocalFile("/books/a.mp3"), QUrl(QStringLiteral("https://example.org/x.mp3")),
                   QUrl::fromLocalFile("/books/CD2")});
    EXPECT_TRUE(w.view()->handle_drop(&files, row_rect(0).center(), nullptr));
    ASSERT_EQ(actions.count(), 1);
    EXPECT_EQ(actions.at(0).at(0).toString(), QStringLiteral("CMD_DROP"));
    EXPECT_EQ(actions.at(0).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/books/a.mp3", "/books/CD2"}));
    EXPECT_EQ(actions.at(0).at(1).toMap().value("PIDS").toList(), (QVariantList{5LL}));

    // The list's own rows dragged onto the third row, then below the last one: moves are asked
    // for, and the rows stay until the service reports them.
    QTest::mouseClick(w.view()->viewport(), Qt::LeftButton, {}, row_rect(0).center());
    std::unique_ptr<QMimeData> own(w._model->mimeData({w._model->index(0, 0)}));
    EXPECT_TRUE(w.view()->handle_drop(own.get(), row_rect(2).center(), w.view()));
    EXPECT_TRUE(w.view()->handle_drop(own.get(), QPoint(5, w.view()->viewport()->height() - 2), w.view()));
    ASSERT_EQ(actions.count(), 3);
    EXPECT_EQ(actions.at(1).at(0).toString(), QStringLiteral("CMD_TRACKS_MOVE"));
    EXPECT_EQ(actions.at(1).at(1).toMap().value("TIDS").toList(), (QVariantList{11LL}));
    EXPECT_EQ(actions.at(1).at(1).toMap().value("DEST").toInt(), 2);
    EXPECT_EQ(actions.at(2).at(1).toMap().value("DEST").toInt(), 4);
    // Rows dragged from another list are no move of this one, and carry no files.
    EXPECT_FALSE(w.view()->handle_drop(own.get(), row_rect(2).center(), nullptr));
    EXPECT_EQ(actions.count(), 3);
    EXPECT_EQ(ids_of(*w._model), (std::vector<std::int64_t>{11, 12, 13, 14}));
}

TEST_F(PlaylistWidgetTest, TheFilterNarrowsTheListAndTheSelectionQueriesFollowIt) {
    w.apply_tracks_meta({track(12, QStringLiteral("The Hobbit, Chapter 2"), 1)});
    w.set_filter_text(QStringLiteral("  HOBBIT "));
    EXPECT_EQ(w.view()->model()->rowCount(), 1);
    w.set_filter_text(QString());
    EXPECT_EQ(w.view()->model()->rowCount(), 4);

    w.set_now_playing(13, true);
    const QString shot = test::save_screenshot(&w, QStringLiteral("playlist_widget"));
    EXPECT_FALSE(shot.isEmpty());
    const auto info = w.get_track_by_id(13);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->first.path, QStringLiteral("/music/13.mp3"));
    EXPECT_FALSE(w.get_track_by_id(99).has_value());
}

}  // namespace
}  // namespace vantoli
