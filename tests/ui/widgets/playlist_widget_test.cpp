// The track list: rows and index, the playing mark, base names, the duration and size texts, sort
// chunks, the filter, the gliding wheel, drags and drops, and the commands the widget sends for
// plays, the Delete key and its menu, driven with real input on real widgets.
#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QActionGroup>
#include <QApplication>
#include <QDrag>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMimeData>
#include <QPaintEvent>
#include <QPropertyAnimation>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <functional>
#include <limits>
#include <memory>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/playlist_fast.h"
#include "vantoli/ui/widgets/playlist_widget.h"

namespace vantoli {
namespace {

using Ids = std::vector<std::int64_t>;

TrackRow track(std::int64_t id, const QString& title = QString(), std::int64_t meta_ver = 0) {
    TrackRow r;
    r.track_id = id;
    r.path = QStringLiteral("/music/%1.mp3").arg(id);
    r.title = title.isNull() ? QStringLiteral("Track %1").arg(id) : title;
    r.meta_ver = meta_ver;
    r.dur_ms = 61000 * id;
    return r;
}

std::vector<TrackRow> tracks(const Ids& ids) {
    std::vector<TrackRow> out;
    for (auto id : ids) out.push_back(track(id));
    return out;
}

Ids ids_of(const TrackListModel& m) {
    Ids out;
    for (const TrackRow& r : m.rows()) out.push_back(r.track_id);
    return out;
}

// The index names each held row's position.
void expect_index_matches(const TrackListModel& m) {
    ASSERT_EQ(m._index.size(), static_cast<qsizetype>(m.rows().size()));
    for (size_t i = 0; i < m.rows().size(); ++i) EXPECT_EQ(m._index.value(m.rows()[i].track_id, -1), static_cast<int>(i));
}

// The placement as the rule states it, on plain ids: the reference the fast path is held to.
Ids reference_sort_chunk(Ids rows, std::int64_t cursor, const Ids& chunk) {
    if (cursor < 0) cursor = 0;
    if (chunk.empty() || cursor >= static_cast<std::int64_t>(rows.size())) return rows;
    Ids ordered, seen;
    std::int64_t before = 0;
    for (auto id : chunk) {
        const auto at = std::find(rows.begin(), rows.end(), id);
        if (at == rows.end() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        ordered.push_back(id);
        if (at - rows.begin() < cursor) ++before;
    }
    if (ordered.empty()) return rows;
    Ids rest;
    for (auto id : rows)
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) rest.push_back(id);
    const auto at = std::min<std::int64_t>(std::max<std::int64_t>(0, cursor - before), static_cast<std::int64_t>(rest.size()));
    rest.insert(rest.begin() + at, ordered.begin(), ordered.end());
    return rest;
}

TEST(TrackListModel, AnswersEachRoleAndKeepsItsRowsAndIndexThroughUpdates) {
    TrackListModel m;
    QAbstractItemModelTester tester(&m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    QSignalSpy inserted(&m, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
    EXPECT_EQ(m.rowCount(), 0);
    m.append_items(std::vector<TrackRow>{});
    EXPECT_EQ(inserted.count(), 0);

    m.append_items(tracks({1, 2, 3, 4, 5}));
    m.append_items(tracks({6, 7, 8}));
    ASSERT_EQ(inserted.count(), 2);
    EXPECT_EQ(inserted.at(1).at(1).toInt(), 5);
    EXPECT_EQ(inserted.at(1).at(2).toInt(), 7);
    EXPECT_EQ(m.rowCount(m.index(0, 0)), 0);

    const QModelIndex first = m.index(0, 0);
    EXPECT_EQ(m.data(first).toString(), QStringLiteral("Track 1"));
    EXPECT_EQ(m.data(first, TrackListModel::TrackIdRole).toLongLong(), 1);
    EXPECT_EQ(m.data(first, TrackListModel::PathRole).toString(), QStringLiteral("/music/1.mp3"));
    EXPECT_EQ(m.data(first, TrackListModel::MetaVerRole).typeId(), QMetaType::LongLong);
    EXPECT_EQ(m.data(first, TrackListModel::PlayingRole).typeId(), QMetaType::Bool);
    EXPECT_FALSE(m.data(first, Qt::ToolTipRole).isValid());
    EXPECT_FALSE(m.data(m.index(-1, 0)).isValid());
    EXPECT_EQ(m.get_row(-1), nullptr);
    EXPECT_EQ(m.get_row(8), nullptr);
    EXPECT_EQ(m.roleNames().value(TrackListModel::PlayingRole), QByteArray("playing"));
    EXPECT_EQ(m.roleNames().value(Qt::DisplayRole), QByteArray("display"));
    const auto all = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
    EXPECT_EQ(m.flags(QModelIndex()), Qt::ItemIsDropEnabled);
    EXPECT_EQ(m.flags(first), all);

    // Metadata: rows 9, 2, 10, 3, 4 in item order are two runs; an older version is ignored.
    m.append_items(tracks({9, 10}));
    changed.clear();
    m.update_items({track(9, "a", 1), track(2, "b", 1), track(10, "c", 1), track(3, "d", 1), track(4, "e", 1),
                    track(5, "stale", -1), track(77, "absent", 5)});
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(0).at(1).toModelIndex().row(), 3);
    EXPECT_EQ(changed.at(1).at(0).toModelIndex().row(), 8);
    EXPECT_EQ(changed.at(1).at(1).toModelIndex().row(), 9);
    EXPECT_EQ(m.get_row_by_track_id(5)->title, QStringLiteral("Track 5"));
    EXPECT_EQ(m.get_row_by_track_id(77), nullptr);

    // A repeated id becomes a second row and the index names the newest.
    m.append_items(tracks({3}));
    EXPECT_EQ(m.position_of(3), 10);

    // Removal: one reset, every row of the id goes; nothing at all for no ids.
    m.remove_ids({3, 99});
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(ids_of(m), (Ids{1, 2, 4, 5, 6, 7, 8, 9, 10}));
    expect_index_matches(m);
    m.remove_ids({});
    EXPECT_EQ(resets.count(), 1);

    m.clear();
    EXPECT_EQ(resets.count(), 2);
    m.clear();
    EXPECT_EQ(resets.count(), 2);
}

// The search reads every row's technical line: rows get theirs while the GUI thread is idle, in
// slices that leave the loop between them, so the first keystroke makes none.
TEST(TrackListModel, RowsGetTheirTechnicalLinesInIdleSlicesAndAgainAfterAnUpdate) {
    TrackListModel m;
    Ids ids;
    for (std::int64_t id = 1; id <= 20000; ++id) ids.push_back(id);
    m.append_items(tracks(ids));
    EXPECT_FALSE(m.info_lines_ready());
    int turns = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        ++turns;
        return m.info_lines_ready();
    }));
    EXPECT_GT(turns, 1) << "the lines were made in one go, holding the loop";
    for (const TrackRow& r : m.rows()) {
        ASSERT_FALSE(r._info.isNull()) << r.track_id;
        TrackRow fresh = r;
        fresh._info = QString();
        ASSERT_EQ(r._info, fmt_info(fresh)) << r.track_id;
    }
    // A rewritten row is made again with its new fields; a sort keeps the lines with their rows.
    TrackRow louder = track(7);
    louder.meta_ver = 5;
    louder.bitrate = 320000;
    m.update_items({louder});
    m.apply_sort_chunk(0, {7, 3});
    ASSERT_TRUE(test::run_gui_until([&] { return m.info_lines_ready(); }));
    EXPECT_TRUE(m.get_row_by_track_id(7)->_info.contains(QStringLiteral("320kbps"))) << m.get_row_by_track_id(7)->_info.toStdString();
    EXPECT_EQ(m.get_row(0)->track_id, 7);
    for (const TrackRow& r : m.rows()) ASSERT_FALSE(r._info.isNull()) << r.track_id;
}

TEST(TrackListModel, ThePlayingMarkSignalsAtMostTwoRowsAndFollowsItsTrack) {
    TrackListModel m;
    m.append_items(tracks({7, 8, 9}));
    m.set_playing_track_id(8);
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.set_playing_track_id(9);
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(1).at(0).toModelIndex().row(), 2);
    EXPECT_EQ(changed.at(1).at(2).value<QList<int>>(), (QList<int>{TrackListModel::PlayingRole}));
    m.set_playing_track_id(9);
    EXPECT_EQ(changed.count(), 2);
    m.set_playing_track_id(std::nullopt);
    EXPECT_EQ(changed.count(), 3);

    // A playing id no row carries marks its row once it arrives, through removals and sorts.
    m.set_playing_track_id(42);
    m.append_items(tracks({42}));
    EXPECT_TRUE(m.data(m.index(3, 0), TrackListModel::PlayingRole).toBool());
    m.apply_sort_chunk(0, {42});
    EXPECT_TRUE(m.data(m.index(0, 0), TrackListModel::PlayingRole).toBool());
    m.remove_ids({42});
    EXPECT_EQ(m.playing_track_id(), 42);
    m.clear();
    EXPECT_EQ(m.playing_track_id(), 42);
}

TEST(TrackListModel, AFailedMarkFollowsItsTrackUntilThatTrackPlays) {
    TrackListModel m;
    m.append_items(tracks({7, 8, 9}));
    QSignalSpy changed(&m, &QAbstractItemModel::dataChanged);
    m.set_track_failed(8, QStringLiteral("fflib.open failed: Invalid argument"));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(0).at(2).value<QList<int>>(), (QList<int>{TrackListModel::FailedRole}));
    EXPECT_EQ(m.data(m.index(1, 0), TrackListModel::FailedRole).toString(), QStringLiteral("fflib.open failed: Invalid argument"));
    EXPECT_FALSE(m.data(m.index(0, 0), TrackListModel::FailedRole).isValid());
    m.set_track_failed(8, QStringLiteral("fflib.open failed: Invalid argument"));
    EXPECT_EQ(changed.count(), 1) << "the same failure again changes nothing";

    // Held by id: it comes back with its row, through a sort and a fresh load.
    m.apply_sort_chunk(0, {8});
    EXPECT_TRUE(m.data(m.index(0, 0), TrackListModel::FailedRole).isValid());
    m.clear();
    m.append_items(tracks({7, 8, 9}));
    EXPECT_TRUE(m.data(m.index(1, 0), TrackListModel::FailedRole).isValid());

    // Another track playing leaves it; the track itself playing takes it away, in one change of
    // its row.
    m.set_playing_track_id(9);
    EXPECT_TRUE(m.failure_of(8));
    changed.clear();
    m.set_playing_track_id(8);
    EXPECT_FALSE(m.failure_of(8));
    EXPECT_FALSE(m.data(m.index(1, 0), TrackListModel::FailedRole).isValid());
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toModelIndex().row(), 1);
    EXPECT_EQ(changed.at(1).at(2).value<QList<int>>(), (QList<int>{TrackListModel::PlayingRole, TrackListModel::FailedRole}));
}

TEST(TrackListModel, BaseNamesFollowTheWindowsRulesOnEveryPlatform) {
    const std::vector<std::pair<QString, QString>> cases{
        {"C:\\Books\\Ch 01.mp3", "Ch 01.mp3"},
        {"D:/audio/part2.ogg", "part2.ogg"},
        {"C:part3.mp3", "part3.mp3"},
        {"C:\\Books\\", ""},
        {"\\\\server\\share", ""},
        {"\\\\server\\share\\book\\a.mp3", "a.mp3"},
        {"\\\\?\\UNC\\server\\share", ""},
        {"\\\\?\\UNC\\server\\share\\b.flac", "b.flac"},
        {"//server/share/c.mp3", "c.mp3"},
        {"C:", ""},
        {"", ""},
        {"/home/me/book/mixed\\sep.mp3", "sep.mp3"},
        {"https://example.org/a%20b.mp3?x=1&y=2", "a%20b.mp3?x=1&y=2"},
        {"plain.mp3", "plain.mp3"},
    };
    for (const auto& [path, base] : cases) EXPECT_EQ(_basename(path), base) << path.toStdString();

    TrackListModel m;
    TrackRow untitled = track(1, QString(""));
    untitled.path = QStringLiteral("C:\\Books\\Ch 01.mp3");
    m.append_items({untitled});
    EXPECT_EQ(m.data(m.index(0, 0)).toString(), QStringLiteral("Ch 01.mp3"));
}

TEST(PlaylistFast, DurationAndSizeTexts) {
    const std::vector<std::pair<std::int64_t, QString>> times{
        {0, "0:00"},        {999, "0:00"},           {59999, "0:59"},          {60000, "1:00"},
        {3599999, "59:59"}, {3600000, "1:00:00"},    {36000000, "10:00:00"},   {90061000, "25:01:01"},
        {-5, "0:00"},       {std::numeric_limits<std::int64_t>::min(), "0:00"},
        {std::numeric_limits<std::int64_t>::max(), "2562047788015:12:55"},
    };
    for (const auto& [ms, text] : times) EXPECT_EQ(playlist_fast::fmt_ms(ms), text) << ms;
    const std::vector<std::pair<std::int64_t, QString>> sizes{
        {0, "0 B"},           {-1, "0 B"},           {1, "1 B"},          {512, "512 B"},
        {1023, "1023 B"},     {1024, "1.0 KB"},      {1536, "1.5 KB"},    {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},  {1LL << 50, "1024.0 TB"}, {std::numeric_limits<std::int64_t>::max(), "8388608.0 TB"},
    };
    for (const auto& [n, text] : sizes) EXPECT_EQ(playlist_fast::fmt_size(n), text) << n;
}

TEST(TrackListModel, SortChunksPlaceTheLoadedRowsAndAnUnchangedOrderSignalsNothing) {
    struct Case {
        const char* name;
        Ids rows;
        std::vector<std::pair<std::int64_t, Ids>> chunks;
        Ids expected;
        int resets;
    };
    const std::vector<Case> cases{
        {"chunks in order", {1, 2, 3, 4, 5}, {{0, {3, 1}}, {2, {5, 2}}, {4, {4}}}, {3, 1, 5, 2, 4}, 2},
        {"ids not loaded are skipped", {1, 2, 3, 4}, {{0, {7, 3, 9, 1}}}, {3, 1, 2, 4}, 1},
        {"rows before the cursor shift it", {1, 2, 3, 4, 5, 6}, {{3, {2, 6}}}, {1, 3, 2, 6, 4, 5}, 1},
        {"a repeated id counts at its first mention", {1, 2, 3}, {{0, {3, 2, 3}}}, {3, 2, 1}, 1},
        {"a chunk past the loaded rows", {1, 2, 3}, {{3, {1}}, {1LL << 62, {2}}}, {1, 2, 3}, 0},
        {"a negative cursor counts as 0", {1, 2, 3}, {{-4, {2}}, {std::numeric_limits<std::int64_t>::min(), {3}}}, {3, 2, 1}, 2},
        {"no ids, or none held", {1, 2}, {{0, {}}, {0, {8, 9}}}, {1, 2}, 0},
        {"an order already in place", {1, 2, 3}, {{1, {2, 3}}}, {1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackListModel m;
        m.append_items(tracks(c.rows));
        QSignalSpy resets(&m, &QAbstractItemModel::modelReset);
        for (const auto& chunk : c.chunks) m.apply_sort_chunk(chunk.first, chunk.second);
        EXPECT_EQ(ids_of(m), c.expected);
        EXPECT_EQ(resets.count(), c.resets);
        expect_index_matches(m);
    }
}

TEST(PlaylistFast, ThePlacementMatchesTheRuleOnRandomChunks) {
    QRandomGenerator rng(20261218);
    for (int round = 0; round < 300; ++round) {
        const int n = 1 + static_cast<int>(rng.bounded(40));
        // Ids in a run, as the service numbers them, and ids far apart or below zero, which the
        // index keeps outside its flat table.
        const std::int64_t stride = round % 3 == 0 ? 1 : (round % 3 == 1 ? (std::int64_t{1} << 40) : -7);
        const auto id_at = [&](std::int64_t i) { return 100 + i * stride; };
        Ids ids;
        for (int i = 0; i < n; ++i) ids.push_back(id_at(i));
        std::vector<TrackRow> rows = tracks(ids);
        playlist_fast::TrackIndex index;
        for (int i = 0; i < n; ++i) index.insert(ids[static_cast<size_t>(i)], i);
        Ids chunk;
        const int k = static_cast<int>(rng.bounded(12));
        for (int j = 0; j < k; ++j) chunk.push_back(id_at(static_cast<std::int64_t>(rng.bounded(n + 10)) - 5));
        const std::int64_t cursor = static_cast<std::int64_t>(rng.bounded(n + 4)) - 2;
        const Ids expected = reference_sort_chunk(ids, cursor, chunk);
        // The same plan carried out on rows kept in blocks: a first block and rows added after it.
        playlist_fast::RowStore<TrackRow> store;
        const int head = static_cast<int>(rng.bounded(n + 1));
        store = tracks(Ids(ids.begin(), ids.begin() + head));
        for (int i = head; i < n; ++i) store.push_back(track(ids[static_cast<size_t>(i)]));
        playlist_fast::TrackIndex store_index = index;
        playlist_fast::apply_sort_plan(store, store_index, playlist_fast::plan_sort_chunk(store.size(), store_index, cursor, chunk));
        const bool changed = playlist_fast::apply_sort_chunk(rows, index, cursor, chunk);
        Ids got, got_store;
        for (const TrackRow& r : rows) got.push_back(r.track_id);
        for (const TrackRow& r : store) got_store.push_back(r.track_id);
        ASSERT_EQ(got, expected) << "round " << round;
        ASSERT_EQ(got_store, expected) << "round " << round;
        EXPECT_EQ(changed, expected != ids);
        for (int i = 0; i < n; ++i) ASSERT_EQ(index.value(got[static_cast<size_t>(i)]), i);
        for (int i = 0; i < n; ++i) ASSERT_EQ(store_index.value(got[static_cast<size_t>(i)]), i);
    }
}

// Rows kept in blocks keep their order through additions and removals, and a row once placed is
// never moved by rows added after it (a list that grows a page at a time would otherwise move
// all it holds at every doubling).
TEST(PlaylistFast, RowsInBlocksKeepTheirOrderAndStayWhereTheyAre) {
    constexpr int B = static_cast<int>(playlist_fast::RowStore<TrackRow>::BLOCK_ROWS);
    struct Case {
        const char* name;
        int first;  // rows handed over at once
        int added;  // rows added one at a time after them
        int drop_every;  // every such row removed (0: none)
    };
    const Case cases[] = {
        {"added to an empty list", 0, 2 * B + 5, 3},
        {"a whole list, then more", 300, B + 1, 2},
        {"removals that end inside the first block", 5000, 7, 1},
        {"removals that end in a later block", 10, 3 * B, 5},
        {"nothing removed", B, B, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        playlist_fast::RowStore<TrackRow> store;
        Ids all;
        for (int i = 0; i < c.first; ++i) all.push_back(i + 1);
        store = tracks(all);
        const TrackRow* first_row = store.empty() ? nullptr : &store[0];
        const TrackRow* marked = nullptr;
        for (int i = 0; i < c.added; ++i) {
            all.push_back(c.first + i + 1);
            store.push_back(track(c.first + i + 1));
            if (i == 1) marked = &store[store.size() - 1];
        }
        if (first_row) {
            EXPECT_EQ(&store[0], first_row);
        }
        if (marked) {
            EXPECT_EQ(store[static_cast<size_t>(c.first + 1)].track_id, c.first + 2);
            EXPECT_EQ(&store[static_cast<size_t>(c.first + 1)], marked);
        }
        ASSERT_EQ(store.size(), all.size());
        ASSERT_FALSE(store.empty());
        EXPECT_EQ(store.back().track_id, all.back());

        const auto dropped = [&](std::int64_t id) { return c.drop_every > 0 && id % c.drop_every == 0; };
        const std::size_t gone = store.erase_if([&](const TrackRow& r) { return dropped(r.track_id); });
        Ids kept;
        for (std::int64_t id : all)
            if (!dropped(id)) kept.push_back(id);
        EXPECT_EQ(gone, all.size() - kept.size());
        Ids got;
        for (const TrackRow& r : store) got.push_back(r.track_id);
        EXPECT_EQ(got, kept);
        // Rows added after a removal follow the kept ones.
        store.push_back(track(1'000'000));
        EXPECT_EQ(store.back().track_id, 1'000'000);
        EXPECT_EQ(store.size(), kept.size() + 1);
        store.clear();
        EXPECT_TRUE(store.empty());
    }
}

TEST(PlaylistFast, TheTrackIndexNamesEveryIdItHoldsWhereverTheIdLies) {
    playlist_fast::TrackIndex index;
    const std::vector<std::pair<std::int64_t, int>> held{
        {500, 0}, {501, 1}, {499, 2}, {-3, 3}, {std::int64_t{1} << 50, 4}, {std::numeric_limits<std::int64_t>::min(), 5},
        {std::numeric_limits<std::int64_t>::max(), 6}, {600, 7}, {0, 8}, {9000, 9}};
    for (const auto& [id, at] : held) index.insert(id, at);
    EXPECT_EQ(index.size(), static_cast<qsizetype>(held.size()));
    for (const auto& [id, at] : held) EXPECT_EQ(index.value(id), at) << id;
    for (std::int64_t absent : {498LL, 502LL, 1LL, -4LL, (1LL << 50) + 1, 8999LL}) {
        EXPECT_EQ(index.value(absent, -9), -9) << absent;
        EXPECT_FALSE(index.contains(absent)) << absent;
    }
    // A new position replaces the old one and counts once.
    index.insert(499, 40);
    index.insert(-3, 41);
    EXPECT_EQ(index.value(499), 40);
    EXPECT_EQ(index.value(-3), 41);
    EXPECT_EQ(index.size(), static_cast<qsizetype>(held.size()));
    index.clear();
    EXPECT_EQ(index.size(), 0);
    EXPECT_FALSE(index.contains(500));
    // After a clear the first id starts the flat table again.
    index.insert(7, 0);
    EXPECT_EQ(index.value(7), 0);
    EXPECT_FALSE(index.contains(500));
}

TEST(TrackFilterProxyModel, MatchesTitleArtistAlbumPathFormatAndTheTechnicalLine) {
    TrackListModel m;
    TrackRow hobbit = track(1, "The Hobbit, Chapter 2");
    hobbit.artist = QStringLiteral("Tolkien");
    hobbit.bitrate = 128000;
    TrackRow untitled = track(2, QString(""));
    untitled.path = QStringLiteral("C:\\Books\\Dune-part07.ogg");
    TrackRow album = track(3, "Intro");
    album.album = QStringLiteral("Moby Dick");
    album.ext = QStringLiteral("opus");
    TrackRow web = track(4, "Radio");
    web.path = QStringLiteral("https://example.org/live");
    TrackRow long_title = track(5, QString(10000, QLatin1Char('x')) + QStringLiteral("<b>needle</b>"));
    // Outside ASCII the case rule is still Qt's: the Kelvin sign folds to "k".
    const TrackRow umlaut = track(6, QStringLiteral("\u00c4rger im Paradies"));
    const TrackRow kelvin = track(7, QStringLiteral("\u212aettle drum"));
    m.append_items({hobbit, untitled, album, web, long_title, umlaut, kelvin});
    TrackFilterProxyModel proxy;
    proxy.setSourceModel(&m);
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
    const auto shown = [&] {
        Ids out;
        for (int i = 0; i < proxy.rowCount(); ++i) out.push_back(proxy.index(i, 0).data(TrackListModel::TrackIdRole).toLongLong());
        return out;
    };
    const std::vector<std::pair<QString, Ids>> cases{
        {"   ", {1, 2, 3, 4, 5, 6, 7}},    {"  HOBBIT ", {1}},  {"tolk", {1}},    {"dune-PART", {2}},
        {"moby dick", {3}},                {"OPUS", {3}},       {"kbps", {1}},    {"local", {1, 2, 3, 5, 6, 7}},
        {"url", {4}},                      {"<b>needle", {5}},  {"nothing", {}},  {"\u00e4RGER IM", {6}},
        {"arger", {}},                     {"KETTLE", {7}},     {"e drum", {7}},
    };
    for (const auto& [text, ids] : cases) {
        proxy.set_filter_text(text);
        EXPECT_EQ(shown(), ids) << text.toStdString();
    }
    // A refresh keeps a row's visibility until the text is set again, even the same text.
    proxy.set_filter_text(QStringLiteral("kbps"));
    TrackRow richer = album;
    richer.meta_ver = 1;
    richer.bitrate = 64000;
    m.update_items({richer});
    EXPECT_EQ(shown(), (Ids{1}));
    proxy.set_filter_text(QStringLiteral("kbps"));
    EXPECT_EQ(shown(), (Ids{1, 3}));
}

// A list of `n` rows in a shown widget, with real input helpers.
// The paint regions a viewport receives.
struct PaintRegions : QObject {
    QRegion painted;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted += static_cast<QPaintEvent*>(e)->region();
        return QObject::eventFilter(o, e);
    }
};

// ---------------------------------------------------------------- TrackListView's places

// The list view set up as the track list sets itself up, with the list's painter, so that it lays
// its rows out itself: the reference for the places the track list works out from the row height.
template <class View>
struct Exposed : View {
    // The cursor moves a key can ask for.
    static std::vector<int> moves() {
        return {View::MoveUp, View::MoveDown, View::MovePageUp, View::MovePageDown, View::MoveHome, View::MoveEnd,
                View::MoveNext, View::MovePrevious};
    }
    int move(int action) {
        const QModelIndex to = View::moveCursor(static_cast<typename View::CursorAction>(action), {});
        return to.isValid() ? to.row() : -1;
    }
    void select(const QRect& rect, bool dragging) {
        View::setState(dragging ? View::DragSelectingState : View::NoState);
        View::setSelection(rect, QItemSelectionModel::ClearAndSelect);
        View::setState(View::NoState);
    }
};
struct ReferenceListView : Exposed<QListView> {
    ReferenceListView() {
        setSelectionMode(QAbstractItemView::ExtendedSelection);
        setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setUniformItemSizes(true);
    }
};
using ExposedTrackListView = Exposed<TrackListView>;

// Every question about a place, a scroll and a cursor move gets the answer the list view's own
// layout gives, at the top, in the middle and at the end of a list longer than the screen.
TEST(TrackListView, PlacesScrollsAndMovesAgreeWithTheListViewsOwnLayout) {
    TrackListModel m;
    Ids ids;
    for (int i = 1; i <= 300; ++i) ids.push_back(i);
    m.append_items(tracks(ids));
    TrackItemDelegate painter_a, painter_b;
    QWidget box;  // outlives the views, which leave it as they go
    ReferenceListView ref;
    ExposedTrackListView ours;
    ref.setItemDelegate(&painter_a);
    ours.setItemDelegate(&painter_b);
    auto* row = new QHBoxLayout(&box);
    for (QListView* v : {static_cast<QListView*>(&ref), static_cast<QListView*>(&ours)}) {
        v->setModel(&m);
        v->setFixedSize(400, 301);  // not a whole number of rows
        row->addWidget(v);
    }
    box.show();
    ASSERT_TRUE(test::wait_exposed(&box));
    ref.doItemsLayout();
    ours.doItemsLayout();
    QScrollBar* rb = ref.verticalScrollBar();
    QScrollBar* ob = ours.verticalScrollBar();
    ASSERT_EQ(ours.viewport()->size(), ref.viewport()->size());
    EXPECT_EQ(ob->maximum(), rb->maximum());
    EXPECT_EQ(ob->singleStep(), rb->singleStep());
    EXPECT_EQ(ob->pageStep(), rb->pageStep());
    const int w = ref.viewport()->width(), h = ref.viewport()->height();
    const auto at = [&](int r) { return m.index(r, 0); };
    const auto row_of = [](const QModelIndex& i) { return i.isValid() ? i.row() : -1; };

    for (int scroll : {0, 1000, 2345, rb->maximum()}) {
        SCOPED_TRACE(testing::Message() << "scrolled to " << scroll);
        rb->setValue(scroll);
        ob->setValue(scroll);
        for (int r : {0, 1, 22, 29, 53, 60, 150, 299}) EXPECT_EQ(ours.visualRect(at(r)), ref.visualRect(at(r))) << "row " << r;
        for (const QPoint p : {QPoint(5, 0), QPoint(5, 43), QPoint(5, 44), QPoint(w - 1, h - 1), QPoint(w, 10),
                               QPoint(-1, 10), QPoint(200, h / 2), QPoint(5, -3)})
            EXPECT_EQ(row_of(ours.indexAt(p)), row_of(ref.indexAt(p))) << p.x() << "," << p.y();
        for (int r : {0, 40, 299}) {
            for (auto hint : {QAbstractItemView::EnsureVisible, QAbstractItemView::PositionAtTop,
                              QAbstractItemView::PositionAtBottom, QAbstractItemView::PositionAtCenter}) {
                rb->setValue(scroll);
                ob->setValue(scroll);
                ref.scrollTo(at(r), hint);
                ours.scrollTo(at(r), hint);
                EXPECT_EQ(ob->value(), rb->value()) << "row " << r << ", hint " << hint;
            }
        }
        rb->setValue(scroll);
        ob->setValue(scroll);
        for (int current : {0, 3, 57, 299}) {
            ref.setCurrentIndex(at(current));
            ours.setCurrentIndex(at(current));
            rb->setValue(scroll);
            ob->setValue(scroll);
            for (int action : ReferenceListView::moves())
                EXPECT_EQ(ours.move(action), ref.move(action)) << "from " << current << ", action " << action;
        }
        // A press, a shift press from one row's middle to a point, and a drag over rows.
        const QRect presses[] = {QRect(10, 50, 1, 1), QRect(QPoint(10, 200), QPoint(30, 20)),
                                 QRect(QPoint(10, 20), QPoint(30, 250)), QRect(10, 290, 1, 1)};
        for (bool drag : {false, true}) {
            for (const QRect& r : presses) {
                ref.select(r, drag);
                ours.select(r, drag);
                const auto rows = [](QListView& v) {
                    std::vector<int> out;
                    for (const QModelIndex& i : v.selectionModel()->selectedIndexes()) out.push_back(i.row());
                    std::sort(out.begin(), out.end());
                    return out;
                };
                EXPECT_EQ(rows(ours), rows(ref)) << (drag ? "drag " : "press ") << r.top() << ".." << r.bottom();
            }
        }
    }
}

// The model's rows as the view asks for them, those outside a window of rows counted.
struct CountingProxy : TrackFilterProxyModel {
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override {
        if (counting && (row < lo || row > hi) && row > 0) ++asked_elsewhere;
        return TrackFilterProxyModel::index(row, column, parent);
    }
    bool counting = false;
    int lo = 0, hi = 0;
    mutable int asked_elsewhere = 0;
};

// A long list in the middle of an import: a page of new rows comes in, then a merge of scanned
// tags for a thousand rows around the screen, then the playing mark moves. The rows on screen are
// repainted with their new titles, and no row far from the screen is asked for: nothing lays out
// the whole list.
TEST(TrackListView, ALongListTakesPagesAndTagsWithoutALayoutOfEveryRow) {
    constexpr int N = 100000;
    TrackListModel m;
    std::vector<TrackRow> rows;
    rows.reserve(N);
    for (int i = 0; i < N; ++i) rows.push_back(track(i + 1));
    m.append_items(std::move(rows));
    CountingProxy proxy;
    proxy.setSourceModel(&m);
    TrackItemDelegate painter;
    TrackListView view;
    view.setModel(&proxy);
    view.setItemDelegate(&painter);
    view.resize(400, 600);
    view.show();
    ASSERT_TRUE(test::wait_exposed(&view));
    QScrollBar* bar = view.verticalScrollBar();
    const auto laid_out_for = [&](int count) {
        return test::run_gui_until([&] { return bar->maximum() == count * 44 - view.viewport()->height(); });
    };
    ASSERT_TRUE(laid_out_for(N));
    bar->setValue(50000 * 44);
    const auto [first, last] = view.rows_on_screen();
    EXPECT_EQ(first, 50000);
    EXPECT_EQ(last, 50000 + (view.viewport()->height() - 1) / 44);
    PaintRegions paints;
    view.viewport()->installEventFilter(&paints);
    ASSERT_TRUE(test::posted_events_delivered());
    proxy.lo = first;
    proxy.hi = last;
    proxy.counting = true;

    std::vector<TrackRow> page;
    for (int i = N; i < N + 512; ++i) page.push_back(track(i + 1));
    m.append_items(std::move(page));
    ASSERT_TRUE(laid_out_for(N + 512));
    ASSERT_TRUE(test::posted_events_delivered());  // the page's repaint, before the merge's
    std::vector<TrackRow> tags;
    for (int i = 49500; i < 50500; ++i) tags.push_back(track(i + 1, QStringLiteral("Tagged %1").arg(i + 1), 1));
    paints.painted = QRegion();
    m.update_items(tags);
    m.set_playing_track_id(3);
    m.set_playing_track_id(first + 2);
    const QRect shown_row = view.visualRect(proxy.index(first + 1, 0));
    EXPECT_TRUE(test::run_gui_until([&] { return paints.painted.contains(shown_row); }));
    EXPECT_EQ(proxy.asked_elsewhere, 0);
    EXPECT_EQ(view.indexAt(shown_row.center()).data().toString(), QStringLiteral("Tagged %1").arg(first + 2));
    view.viewport()->removeEventFilter(&paints);
}

class PlaylistWidgetTest : public ::testing::Test {
protected:
    void SetUp() override {
        w.set_playlist_id(5);
        w.resize(520, 300);
        w.apply_tracks_page(tracks({11, 12, 13, 14, 15}), 5, 1);
        w.show();
        ASSERT_TRUE(test::wait_exposed(&w));
    }
    QWidget* port() const { return w.view()->viewport(); }
    QRect row_rect(int row) const { return w.view()->visualRect(w.view()->model()->index(row, 0)); }
    void click(int row, Qt::KeyboardModifiers mods = {}) {
        QTest::mouseClick(port(), Qt::LeftButton, mods, row_rect(row).center());
    }
    // The drop as the window system delivers it: enter, move, drop at `at` of the viewport.
    bool drop(QMimeData* mime, const QPoint& at, Qt::DropAction action = Qt::MoveAction) {
        QDragEnterEvent enter(at, action, mime, Qt::LeftButton, {});
        QApplication::sendEvent(port(), &enter);
        QDragMoveEvent move(at, action, mime, Qt::LeftButton, {});
        QApplication::sendEvent(port(), &move);
        QDropEvent dropped(at, action, mime, Qt::LeftButton, {});
        dropped.setDropAction(action);
        QApplication::sendEvent(port(), &dropped);
        return dropped.isAccepted();
    }
    // The gap above `row`: its top edge, where the view reads "above this row".
    QPoint gap_above(int row) const { return row_rect(row).topLeft() + QPoint(20, 1); }
    std::unique_ptr<QMimeData> dragged_selection() const {
        const QModelIndexList sel = w.view()->selectionModel()->selectedIndexes();
        QModelIndexList src;
        for (const QModelIndex& i : sel) src << w._proxy_model->mapToSource(i);
        return std::unique_ptr<QMimeData>(w._model->mimeData(src));
    }
    PlaylistWidget w;
};

TEST_F(PlaylistWidgetTest, ANewPlayingMarkOrTitleRepaintsItsRowsWhereTheyStand) {
    w.view()->doItemsLayout();
    QApplication::processEvents();
    const QRect second = row_rect(1), fourth = row_rect(3);
    PaintRegions paints;
    port()->installEventFilter(&paints);
    const auto repainted = [&](const QRect& row) {
        return test::run_gui_until([&] { return paints.painted.contains(row); });
    };
    w.set_now_playing(12, QStringLiteral("none"));
    EXPECT_TRUE(repainted(second));
    paints.painted = QRegion();
    w.set_now_playing(14, QStringLiteral("none"));
    EXPECT_TRUE(repainted(second));  // the mark leaves the old row
    EXPECT_TRUE(repainted(fourth));
    paints.painted = QRegion();
    TrackRow renamed = track(14, QStringLiteral("A much longer title than the row had before"), 1);
    w.apply_tracks_meta({renamed});
    EXPECT_TRUE(repainted(fourth));
    // Rows keep their places and the list its height.
    EXPECT_EQ(row_rect(1), second);
    EXPECT_EQ(row_rect(3), fourth);
    EXPECT_EQ(w.view()->indexAt(fourth.center()).data(TrackListModel::TrackIdRole).toLongLong(), 14);
    port()->removeEventFilter(&paints);
}

TEST_F(PlaylistWidgetTest, DoubleClickAndEnterPlayTheRowAskedForAndDeleteAsksForRemoval) {
    QSignalSpy plays(&w, &PlaylistWidget::play_requested_signal);
    QSignalSpy cmds(&w, &PlaylistWidget::tracks_context_action_signal);
    EXPECT_FALSE(w.consume_suppress_scroll_once());
    test::double_click(port(), row_rect(1).center());
    ASSERT_EQ(plays.count(), 1);
    EXPECT_EQ(plays.at(0).at(0).toLongLong(), 12);
    EXPECT_TRUE(w.consume_suppress_scroll_once());
    EXPECT_FALSE(w.consume_suppress_scroll_once());

    // Ctrl+Down moves the current row without selecting it: Enter plays the current row.
    w.view()->setFocus();
    QTest::keyClick(w.view(), Qt::Key_Down, Qt::ControlModifier);
    QTest::keyClick(w.view(), Qt::Key_Down, Qt::ControlModifier);
    EXPECT_EQ(w.get_selected_track_ids(), (Ids{12}));
    QTest::keyClick(w.view(), Qt::Key_Enter, Qt::KeypadModifier);
    ASSERT_EQ(plays.count(), 2);
    EXPECT_EQ(plays.at(1).at(0).toLongLong(), 14);

    // Delete sends the selection and removes nothing itself; with nothing selected, nothing.
    QTest::keyClick(w.view(), Qt::Key_Delete);
    ASSERT_EQ(cmds.count(), 1);
    EXPECT_EQ(cmds.at(0).at(0).toString(), QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"));
    EXPECT_EQ(cmds.at(0).at(1).toMap().value("PIDS").toList(), (QVariantList{5LL}));
    EXPECT_EQ(cmds.at(0).at(1).toMap().value("TIDS").toList(), (QVariantList{12LL}));
    EXPECT_EQ(cmds.at(0).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/music/12.mp3"}));
    EXPECT_EQ(w._model->rowCount(), 5);
    w.clear_all_selections();
    QTest::keyClick(w.view(), Qt::Key_Delete);
    QTest::keyClick(w.view(), Qt::Key_Return);
    EXPECT_EQ(cmds.count(), 1);
    EXPECT_EQ(plays.count(), 2);

    // In a filtered list the row clicked is the row played.
    w.set_filter_text(QStringLiteral("Track 15"));
    test::double_click(port(), row_rect(0).center());
    ASSERT_EQ(plays.count(), 3);
    EXPECT_EQ(plays.at(2).at(0).toLongLong(), 15);
}

TEST_F(PlaylistWidgetTest, TheMenuSendsItsChoiceWithTheSelectionTakenBeforeItOpened) {
    QSignalSpy cmds(&w, &PlaylistWidget::tracks_context_action_signal);
    auto* group = w.playlist_track_menu->findChild<QActionGroup*>(QStringLiteral("group_track_ops"));
    auto* sort = w.playlist_track_menu->findChild<QMenu*>(QStringLiteral("sub_sort_tracks"));
    ASSERT_TRUE(group && sort);

    // Nothing selected: the track entries are off, adding files is on.
    bool group_on = true, sort_on = true;
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget*) {
        group_on = group->isEnabled();
        sort_on = sort->isEnabled();
    });
    test::pick_from_next_menu(QStringLiteral("CMD_ADD_FILES"));
    test::right_click(port(), QPoint(40, port()->height() - 3));
    ASSERT_EQ(cmds.count(), 1);
    EXPECT_FALSE(group_on);
    EXPECT_FALSE(sort_on);
    EXPECT_EQ(cmds.at(0).at(0).toString(), QStringLiteral("CMD_ADD_FILES"));
    EXPECT_EQ(cmds.at(0).at(1).toMap().value("TIDS").toList(), QVariantList{});

    test::pick_from_next_menu(QStringLiteral("CMD_TRACK_OPEN_FOLDER"));
    test::right_click(port(), row_rect(3).center());
    ASSERT_EQ(cmds.count(), 2);
    EXPECT_EQ(cmds.at(1).at(1).toMap().value("PATHS").toStringList(), (QStringList{"/music/14.mp3"}));
    EXPECT_TRUE(group->isEnabled());

    test::pick_from_next_menu(QString());  // dismissed: nothing
    test::right_click(port(), row_rect(3).center());
    EXPECT_EQ(cmds.count(), 2);
    EXPECT_TRUE(w.playlist_track_menu->signalsBlocked());
}

// The playing mark moving on from a selected row, or the playback stopping, clears the selection.
// While the track menu is open that clear waits until the chosen entry's command has gone out:
// its handler reads the selection then, and must find the rows the menu was opened on.
TEST_F(PlaylistWidgetTest, ASelectionClearWhileTheMenuIsOpenComesAfterTheChosenCommand) {
    Ids selected_then, unselected_then;
    QObject::connect(&w, &PlaylistWidget::tracks_context_action_signal, &w, [&] {
        selected_then = w.get_selected_track_ids();
        unselected_then = w.get_visible_unselected_track_ids();
    });
    const std::pair<const char*, std::function<void()>> clears[] = {
        {"the playing track moved on", [&] { w.set_now_playing(15, QStringLiteral("none"), true); }},
        {"the playback stopped", [&] { w.clear_all_selections(); }},
    };
    for (const auto& c : clears) {
        SCOPED_TRACE(c.first);
        const std::function<void()>& clear = c.second;
        selected_then = unselected_then = Ids{0};
        w.set_now_playing(14, QStringLiteral("none"));
        click(3);
        ASSERT_EQ(w.get_selected_track_ids(), (Ids{14}));
        Ids selected_in_menu;
        test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget* popup) {
            clear();
            selected_in_menu = w.get_selected_track_ids();
            auto* menu = qobject_cast<QMenu*>(popup);
            QAction* entry = menu ? test::menu_entry(menu, QStringLiteral("CMD_TRACKS_REMOVE_UNSELECTED")) : nullptr;
            if (!entry) {
                popup->close();
                return;
            }
            menu->setActiveAction(entry);
            QTest::keyClick(menu, Qt::Key_Return);
        });
        test::right_click(port(), row_rect(3).center());
        EXPECT_EQ(selected_in_menu, (Ids{14}));
        EXPECT_EQ(selected_then, (Ids{14}));
        EXPECT_EQ(unselected_then, (Ids{11, 12, 13, 15}));
        // Then the clear asked for meanwhile.
        EXPECT_TRUE(w.get_selected_track_ids().empty());
        EXPECT_FALSE(w.view()->currentIndex().isValid());
    }
}

TEST_F(PlaylistWidgetTest, SelectionQueriesAndThePlayingMarkWithItsScrollPolicies) {
    click(2);
    click(0, Qt::ControlModifier);
    EXPECT_EQ(w.get_selected_track_ids(), (Ids{13, 11}));
    EXPECT_EQ(w.get_selected_track_path(), (QStringList{"/music/13.mp3", "/music/11.mp3"}));
    EXPECT_EQ(w.get_visible_unselected_track_ids(), (Ids{12, 14, 15}));
    EXPECT_TRUE(w._is_track_selected(11));
    EXPECT_FALSE(w._is_track_selected(12));
    // With a search, the unselected are only the rows shown.
    w.clear_all_selections();
    w.set_filter_text(QStringLiteral("track 13"));
    EXPECT_EQ(w.get_visible_unselected_track_ids(), (Ids{13}));
    EXPECT_EQ(w.get_tracks_ids(), (Ids{11, 12, 13, 14, 15}));
    w.set_filter_text(QString());

    // The previously playing row selected: a new mark clears the selection when asked to.
    w.set_now_playing(11, QStringLiteral(" NONE "));
    click(0);
    w.set_now_playing(12, QString(), true);
    EXPECT_TRUE(w.get_selected_track_ids().empty());
    EXPECT_TRUE(w._model->data(w._model->index(1, 0), TrackListModel::PlayingRole).toBool());
    w.set_now_playing(0);
    EXPECT_EQ(w.get_now_playing(), 0);
    EXPECT_FALSE(w._model->playing_track_id().has_value());

    // A long list: "ensure_visible" brings a row below into view at the bottom edge, leaves a
    // visible one alone; "center" centres it.
    std::vector<TrackRow> more;
    for (int i = 100; i < 400; ++i) more.push_back(track(i));
    w.append_tracks(std::move(more));
    w.view()->doItemsLayout();
    QScrollBar* bar = w.view()->verticalScrollBar();
    bar->setValue(0);
    w.set_now_playing(12, QStringLiteral("ensure_visible"));
    EXPECT_EQ(bar->value(), 0);
    w.set_now_playing(200);
    const QRect shown = w.view()->visualRect(w._proxy_model->mapFromSource(w._model->index(w._model->position_of(200), 0)));
    EXPECT_TRUE(port()->rect().contains(shown));
    EXPECT_LE(port()->rect().bottom() - shown.bottom(), 2);
    w.set_now_playing(300, QStringLiteral("Center"));
    const QRect centred = w.view()->visualRect(w._proxy_model->mapFromSource(w._model->index(w._model->position_of(300), 0)));
    EXPECT_LE(std::abs(centred.center().y() - port()->rect().center().y()), 44);

    const auto view = w.get_track_view_by_id(QStringLiteral("300"));
    ASSERT_TRUE(view && view->first);
    EXPECT_EQ(view->first->path, QStringLiteral("/music/300.mp3"));
    EXPECT_TRUE(view->second.startsWith(QStringLiteral("LOCAL :: ")));
    const auto missing = w.get_track_view_by_id(QStringLiteral("9999"));
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->first, nullptr);
    EXPECT_TRUE(missing->second.isEmpty());
    for (const char* bad : {"x", "", "7.5x"}) EXPECT_FALSE(w.get_track_view_by_id(QString::fromLatin1(bad)).has_value()) << bad;
}

TEST_F(PlaylistWidgetTest, TheWheelGlidesByTheStepAndForgedDeltasStayInRange) {
    std::vector<TrackRow> more;
    for (int i = 100; i < 600; ++i) more.push_back(track(i));
    w.append_tracks(std::move(more));
    w.view()->doItemsLayout();
    QScrollBar* bar = w.view()->verticalScrollBar();
    bar->setSingleStep(44);
    bar->setValue(500);
    const auto wheel = [&](int dy) {
        QWheelEvent e(QPointF(50, 50), w.view()->mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, dy), Qt::NoButton, {},
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(port(), &e);
        return e.isAccepted();
    };
    QPropertyAnimation* anim = w.view()->wheel_animation();
    EXPECT_TRUE(wheel(120));
    EXPECT_EQ(anim->endValue().toInt(), 407);
    anim->stop();
    bar->setValue(500);
    EXPECT_TRUE(wheel(-240));
    EXPECT_EQ(anim->endValue().toInt(), 686);
    anim->stop();
    bar->setValue(500);
    EXPECT_TRUE(wheel(60));  // less than a notch: one pixel
    EXPECT_EQ(anim->endValue().toInt(), 499);
    anim->stop();
    // At the top, turning up moves nothing and starts no glide.
    bar->setValue(0);
    EXPECT_TRUE(wheel(120));
    EXPECT_NE(anim->state(), QAbstractAnimation::Running);
    // Forged deltas of 2^31 - 1 either way, again and again: clamped to the list, no wrap.
    bar->setValue(bar->maximum() / 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(wheel(std::numeric_limits<int>::max()));
        EXPECT_EQ(anim->endValue().toInt(), bar->minimum()) << i;
        anim->stop();
        bar->setValue(bar->maximum() / 2);
        EXPECT_TRUE(wheel(-std::numeric_limits<int>::max()));
        EXPECT_EQ(anim->endValue().toInt(), bar->maximum()) << i;
        anim->stop();
        bar->setValue(bar->maximum() / 2);
    }
}

TEST_F(PlaylistWidgetTest, ADraggedRowLandsWhereItIsDroppedAndTheMoveSaysSo) {
    QSignalSpy moves(&w, &PlaylistWidget::move_requested_signal);
    // A real drag start: press on row 0 and move past the drag distance; the offscreen platform
    // ends the drag at once, and the drop is then delivered as the window system would.
    QTest::mousePress(port(), Qt::LeftButton, {}, row_rect(0).center());
    QTest::mouseMove(port(), row_rect(0).center() + QPoint(0, QApplication::startDragDistance() + 20));
    QTest::mouseRelease(port(), Qt::LeftButton, {}, row_rect(0).center() + QPoint(0, QApplication::startDragDistance() + 20));
    click(0);
    auto mime = dragged_selection();
    EXPECT_EQ(mime->data(TrackListModel::MIME), QByteArray("11"));
    ASSERT_TRUE(drop(mime.get(), gap_above(3)));  // onto the gap above row D (the fourth)
    EXPECT_EQ(ids_of(*w._model), (Ids{12, 13, 11, 14, 15}));
    ASSERT_EQ(moves.count(), 1);
    EXPECT_EQ(moves.at(0).at(0).value<QList<qlonglong>>(), (QList<qlonglong>{11}));
    EXPECT_EQ(moves.at(0).at(1).toInt(), 2);

    // Upwards: E onto the gap above B.
    click(4);
    mime = dragged_selection();
    ASSERT_TRUE(drop(mime.get(), gap_above(1)));
    EXPECT_EQ(ids_of(*w._model), (Ids{12, 15, 13, 11, 14}));
    EXPECT_EQ(moves.at(1).at(1).toInt(), 1);

    // Two rows to the empty space below the last: the payload's order.
    click(0);
    click(2, Qt::ControlModifier);
    mime = dragged_selection();
    ASSERT_TRUE(drop(mime.get(), QPoint(30, port()->height() - 3)));
    EXPECT_EQ(ids_of(*w._model), (Ids{15, 11, 14, 12, 13}));
    EXPECT_EQ(moves.at(2).at(1).toInt(), 3);
    expect_index_matches(*w._model);

    // The service's echo of the list's own move changes nothing; its different order is taken.
    QSignalSpy resets(w._model, &QAbstractItemModel::modelReset);
    w.apply_tracks_moved({12, 13}, 3);
    EXPECT_EQ(resets.count(), 0);
    w.apply_tracks_moved({15}, 4);
    EXPECT_EQ(ids_of(*w._model), (Ids{11, 14, 12, 13, 15}));
    w.apply_tracks_reordered({13, 12, 77});
    EXPECT_EQ(ids_of(*w._model), (Ids{13, 12, 11, 14, 15}));
}

TEST_F(PlaylistWidgetTest, AFilteredDragKeepsTheHiddenRowsInPlace) {
    // A B C D E = 11 .. 15; the filter hides B and D.
    w.apply_tracks_meta({track(12, "hidden", 1), track(14, "hidden too", 1)});
    w.set_filter_text(QStringLiteral("Track"));
    ASSERT_EQ(w._proxy_model->rowCount(), 3);
    click(2);  // E
    auto mime = dragged_selection();
    ASSERT_TRUE(drop(mime.get(), gap_above(1)));  // above C
    EXPECT_EQ(ids_of(*w._model), (Ids{11, 12, 15, 13, 14}));
}

TEST_F(PlaylistWidgetTest, BadPayloadsForeignDropsAndFilesFromOutside) {
    QSignalSpy moves(&w, &PlaylistWidget::move_requested_signal);
    QSignalSpy files(&w, &PlaylistWidget::add_tracks_requested_signal);
    const auto payload = [](const QByteArray& raw) {
        auto m = std::make_unique<QMimeData>();
        m->setData(TrackListModel::MIME, raw);
        return m;
    };
    // The model's own parse: pieces with spaces and a leading zero count, the others not.
    auto mixed = payload(" 21, 7,,x,-3,08,+4");
    w.append_tracks(tracks({21, 7, 8}));
    EXPECT_TRUE(w._model->dropMimeData(mixed.get(), Qt::MoveAction, 0, 0, QModelIndex()));
    EXPECT_EQ(moves.last().at(0).value<QList<qlonglong>>(), (QList<qlonglong>{21, 7, 8}));
    for (const QByteArray& bad : {QByteArray("x,,-1"), QByteArray(), QByteArray(1 << 20, ','),
                                  QByteArray("99999999999999999999999")}) {
        auto m = payload(bad);
        EXPECT_FALSE(w._model->dropMimeData(m.get(), Qt::MoveAction, 0, 0, QModelIndex()));
    }
    // A megabyte of digits and commas: parsed, names nothing held, changes no row.
    QByteArray big;
    while (big.size() < (1 << 20)) big += "123456789,";
    const Ids before = ids_of(*w._model);
    auto huge = payload(big);
    EXPECT_TRUE(w._model->dropMimeData(huge.get(), Qt::MoveAction, -1, 0, QModelIndex()));
    EXPECT_EQ(ids_of(*w._model), before);
    // A copy, plain text and web addresses alone change nothing.
    auto copy = payload("11");
    EXPECT_FALSE(drop(copy.get(), gap_above(2), Qt::CopyAction));
    QMimeData text;
    text.setText(QStringLiteral("11"));
    EXPECT_FALSE(drop(&text, gap_above(2)));
    QMimeData web;
    web.setUrls({QUrl(QStringLiteral("https://example.org/a.mp3"))});
    drop(&web, gap_above(2));
    EXPECT_EQ(files.count(), 0);
    EXPECT_EQ(ids_of(*w._model), before);
    const int moved_before = static_cast<int>(moves.count());

    QMimeData outside;
    outside.setUrls({QUrl::fromLocalFile("/books/a.mp3"), QUrl(QStringLiteral("https://example.org/x.mp3")),
                     QUrl::fromLocalFile("/books/CD2")});
    EXPECT_TRUE(drop(&outside, gap_above(1)));
    ASSERT_EQ(files.count(), 1);
    EXPECT_EQ(files.at(0).at(0).toStringList(), (QStringList{"/books/a.mp3", "/books/CD2"}));
    QList<QUrl> many;
    for (int i = 0; i < 10000; ++i) many << QUrl::fromLocalFile(QStringLiteral("/books/%1.mp3").arg(i));
    QMimeData lots;
    lots.setUrls(many);
    EXPECT_TRUE(drop(&lots, gap_above(1)));
    EXPECT_EQ(files.last().at(0).toStringList().size(), 10000);
    EXPECT_EQ(moves.count(), moved_before);
}

TEST_F(PlaylistWidgetTest, PagesAddUpAndTheViewKnowsWhetherMoreAreComing) {
    QSignalSpy resets(w._model, &QAbstractItemModel::modelReset);
    w.apply_tracks_page(tracks({21, 22}), 10, 0);
    EXPECT_TRUE(w.view()->has_more());
    w.apply_tracks_page(tracks({23}), 10, 1);
    EXPECT_FALSE(w.view()->has_more());
    EXPECT_EQ(w._model->rowCount(), 8);
    w.clear_tracks();
    EXPECT_EQ(w._model->rowCount(), 0);
    w.clear_tracks();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_FALSE(w.view()->has_more());
}

TEST_F(PlaylistWidgetTest, RowsArePaintedInTheLightAndDarkStyle) {
    QSettings settings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("vantoli"), QStringLiteral("vantoli"));
    TrackRow net = track(16, "Evening radio <i>live</i>");
    net.path = QStringLiteral("https://example.org/stream");
    net.dur_ms = 0;
    TrackRow untitled = track(17, QString(""));
    untitled.path = QStringLiteral("C:\\Books\\Dune\\Chapter 17 - The Desert Botanical Testing Station.mp3");
    untitled.artist = QStringLiteral("Frank Herbert");
    TrackRow rich = track(18, QString(10000, QChar(0x05D0)));  // right-to-left, far too long
    rich.sample_rate = 44100;
    rich.bitrate = 128000;
    rich.channels = 2;
    rich.file_size = 6400000;
    rich.ext = QStringLiteral("mp3");
    w.append_tracks({net, untitled, rich});
    w.resize(560, 400);
    click(1);
    w.set_now_playing(13, QStringLiteral("none"));
    for (const char* style : {"default", "dark"}) {
        settings.setValue(QStringLiteral("ui/style_id"), QString::fromLatin1(style));
        settings.sync();
        w.settings->sync();
        w.set_style_colors();
        EXPECT_FALSE(test::save_screenshot(&w, QStringLiteral("track_list_%1").arg(QLatin1String(style))).isEmpty());
        // The selected row's title and information line read on its fill.
        const QImage image = w.view()->viewport()->grab().toImage();
        const QRect row = w.view()->visualRect(w.view()->model()->index(1, 0));
        const QColor fill = image.pixelColor(row.left() + 2, row.top() + 2);
        EXPECT_GE(test::ink_contrast(image, QRect(row.left(), row.top(), row.width(), 20), fill), 4.5) << style;
        EXPECT_GE(test::ink_contrast(image, QRect(row.left() + 40, row.top() + 22, row.width() - 40, 18), fill), 4.5)
            << style;
    }
    EXPECT_EQ(w._delegate->_back_color, QColor(QStringLiteral("#303030")));
    // An unknown id, or a capital letter, keeps the palette.
    settings.setValue(QStringLiteral("ui/style_id"), QStringLiteral("Dark-ish"));
    settings.sync();
    w.settings->sync();
    w.set_style_colors();
    EXPECT_EQ(w._delegate->_back_color, QColor(QStringLiteral("#303030")));
    settings.setValue(QStringLiteral("ui/style_id"), QStringLiteral("default"));
    settings.sync();
    w.settings->sync();
    w.set_style_colors();
    EXPECT_EQ(w._delegate->_back_color, QColor(QStringLiteral("#ededed")));
    w.set_filter_text(QStringLiteral("track 1"));
    EXPECT_EQ(w._proxy_model->rowCount(), 5);
    w.view()->doItemsLayout();
    EXPECT_FALSE(test::save_screenshot(&w, QStringLiteral("track_list_filtered")).isEmpty());
    EXPECT_EQ(w._delegate->sizeHint(QStyleOptionViewItem(), QModelIndex()).height(), 44);
}

}  // namespace
}  // namespace vantoli
