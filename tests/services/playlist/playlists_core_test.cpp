// Playlists and the Default playlist, the views and the automatic naming rules.
#include <gtest/gtest.h>

#include "playlists_fixture.h"

namespace vantoli {
namespace {

using PlaylistsCoreTest = PlaylistsFixture;

// Returns the ids in stored order, so a comparison with it checks position as well as membership.
std::vector<std::int64_t> pids(const PlaylistsState& s) {
    std::vector<std::int64_t> out;
    for (const auto& p : s._playlists) out.push_back(p->playlist_id);
    return out;
}

// A stored state, before the Default rules ran: playlists of (id, name, track count).
void load(PlaylistsState& s, std::initializer_list<std::tuple<std::int64_t, const char*, int>> lists,
          std::int64_t active, std::int64_t next_pid) {
    // Each call throws away the whole previous state, which lets one test run several unrelated
    // cases in a row.
    s._playlists.clear();
    s._track_index.clear();
    // The counter is raised before use and runs on across playlists, so track ids start at 101 and
    // do not repeat within one load: {3, "Default", 2} gets 101 and 102.
    std::int64_t tid = 100;
    for (const auto& [id, name, n] : lists) {
        auto p = std::make_unique<Playlist>(id, name);
        // Tracks are stamped with the id from the table, so a repair that changes a playlist's id
        // has to re-stamp them too.
        for (int i = 0; i < n; ++i) p->tracks.push_back(std::make_unique<TrackRef>(++tid, id, "/x"));
        s._playlists.push_back(std::move(p));
    }
    // The tracks were pushed straight into the playlists, so the index has to be rebuilt by hand,
    // and only once every playlist is in place.
    s.reindex();
    // Both values are stored unchecked, so a case can start from an active id with no playlist or
    // a counter that lags behind the ids.
    s._active_pid = active;
    s._next_pid = next_pid;
}

TEST_F(PlaylistsCoreTest, EnsureDefaultRepairsStoredStates) {
    // [3 "Default" with tracks, 5], active 3: the legacy Default becomes 0, tracks re-stamped.
    load(st(), {{3, "Default", 2}, {5, "B", 0}}, 3, 1);
    core().ensure_default();
    EXPECT_EQ(pids(st()), (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(st()._active_pid, 0);
    // The stored counter was 1 while id 5 is in use. Handing out anything below 6 could repeat an
    // existing id.
    EXPECT_GE(st()._next_pid, 6);
    for (const auto& t : st()._playlists[0]->tracks) EXPECT_EQ(t->playlist_id, 0);
    expect_index_consistent();

    // [5, 0 named otherwise]: id 0 takes the name and moves to the front.
    load(st(), {{5, "B", 0}, {0, "Other", 0}}, 5, 1);
    core().ensure_default();
    EXPECT_EQ(pids(st()), (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(st()._playlists[0]->name, "Default");
    // Id 5 still names a playlist, so moving id 0 to the front must leave the active choice alone.
    EXPECT_EQ(st()._active_pid, 5);

    // Two legacy Defaults: only the first is re-identified.
    load(st(), {{5, "Default", 0}, {9, "Default", 0}}, 0, 1);
    core().ensure_default();
    // Id 9 keeps its own id and its name, so two playlists called "Default" may coexist, and only
    // one of them has id 0.
    EXPECT_EQ(pids(st()), (std::vector<std::int64_t>{0, 9}));
    EXPECT_EQ(st()._playlists[1]->name, "Default");

    // Ids 0, 2, 9 with a stored counter of 4: the counter goes above the highest id.
    load(st(), {{0, "Default", 0}, {2, "A", 0}, {9, "B", 0}}, 42, 4);
    core().ensure_default();
    EXPECT_EQ(st()._next_pid, 10);
    EXPECT_EQ(st()._active_pid, 0);  // an active id naming no playlist falls back

    // An empty list gets a new Default.
    load(st(), {}, 7, 1);
    // This goes through ensure_active instead of ensure_default: asking for a valid active
    // playlist must also create the missing Default, and the stale active id 7 becomes 0.
    core().ensure_active();
    EXPECT_EQ(pids(st()), (std::vector<std::int64_t>{0}));
    EXPECT_EQ(svc->get_active_id(), 0);
}

// The lookup reports the Default as it is stored, without repairing it: a legacy one answers with
// its own id 7. The match is case-sensitive, so "default" alone gives -1.
TEST_F(PlaylistsCoreTest, DefaultPidAnswers) {
    load(st(), {{0, "Default", 0}, {1, "A", 0}}, 0, 2);
    EXPECT_EQ(core().default_pid(), 0);
    load(st(), {{7, "Default", 0}}, 7, 8);
    EXPECT_EQ(core().default_pid(), 7);
    load(st(), {{3, "default", 0}}, 3, 4);
    EXPECT_EQ(core().default_pid(), -1);
}

TEST_F(PlaylistsCoreTest, AddingPlaylists) {
    // Pinning the counter makes the next id predictable: the new playlist takes 3 and the counter
    // moves to 4.
    st()._next_pid = 3;
    const auto blank = svc->add_playlist("   ");
    EXPECT_EQ(blank, 3);
    EXPECT_EQ(pl(3).name, "New Playlist");
    EXPECT_TRUE(pl(3).auto_name);
    EXPECT_EQ(st()._next_pid, 4);
    EXPECT_EQ(st()._active_pid, 0);  // a new playlist is not made active here
    EXPECT_EQ(pids(st()).back(), 3);

    const auto named = svc->add_playlist("New Playlist");
    // The flag follows what the caller passed, not the name that results. Typing the placeholder
    // text is a chosen name, while blank input that ends up with the same text stays automatic.
    EXPECT_FALSE(pl(named).auto_name);
    const auto lower = svc->add_playlist("default");
    // Only the exact spelling "Default" is reserved, so the lower-case form makes an ordinary
    // playlist.
    EXPECT_EQ(pl(lower).name, "default");

    const auto before = pids(st());
    // The name is trimmed before the check, so this matches the reserved name and returns the
    // existing Default's id instead of adding a second one.
    EXPECT_EQ(svc->add_playlist("  Default "), 0);
    EXPECT_EQ(pids(st()), before);

    // With no Default at all, the name "Default" brings it back at the left.
    st()._playlists.erase(st()._playlists.begin());
    EXPECT_EQ(svc->add_playlist("Default"), 0);
    EXPECT_EQ(pids(st()).front(), 0);
}

TEST_F(PlaylistsCoreTest, RemovingPlaylists) {
    const auto a = playlist_with({"/a1", "/a2"}, "A");
    const auto b = playlist_with({"/b1"}, "B");
    // The track ids are copied now because the playlist they are read from is gone by the time
    // they are checked.
    const auto a_ids = ids(a);
    ASSERT_TRUE(svc->set_active(a));

    // The Default cannot be removed, and an id that names no playlist is refused the same way.
    EXPECT_FALSE(svc->remove_playlist(0));
    EXPECT_FALSE(svc->remove_playlist(99));
    EXPECT_TRUE(svc->remove_playlist(b));
    EXPECT_EQ(st()._active_pid, a);  // another playlist's removal keeps the active one
    EXPECT_TRUE(svc->remove_playlist(a));
    EXPECT_EQ(st()._active_pid, 0);
    // A removed track must no longer resolve; the answer for an id that is gone has track_id 0.
    for (auto id : a_ids) EXPECT_EQ(svc->resolve_track(id).track_id, 0);
    expect_index_consistent();

    // Remove all: an empty Default, counters kept.
    playlist_with({"/c"}, "C");
    svc->add_tracks(0, {"/d"});
    const auto next_pid = st()._next_pid;
    const auto next_tid = st()._next_tid;
    // The playing context is set before the removal to show that emptying the lists does not reset
    // it: _playing_tid is still 5 afterwards.
    core().latch_playing_context(0, 5);
    EXPECT_TRUE(svc->remove_all_playlist());
    EXPECT_EQ(pids(st()), (std::vector<std::int64_t>{0}));
    EXPECT_TRUE(st()._playlists[0]->tracks.empty());
    EXPECT_TRUE(st()._track_index.empty());
    EXPECT_EQ(st()._active_pid, 0);
    EXPECT_EQ(st()._playing_tid, 5);
    // The new playlist continues from the saved counter, so ids of removed playlists are not
    // handed out again. Adding it uses up no track id, which is why the next line can still
    // compare the track counter.
    EXPECT_EQ(svc->add_playlist("E"), next_pid);
    EXPECT_EQ(st()._next_tid, next_tid);
}

TEST_F(PlaylistsCoreTest, RenameAndActivate) {
    const auto p = svc->add_playlist("");
    ASSERT_TRUE(pl(p).auto_name);
    struct Case {
        std::int64_t pid;
        QString name;
        bool ok;
        QString stored;
    };
    // The rows run in order against the same playlist, so each stored name depends on the rows
    // before it. Unpaired surrogates and U+FEFF are dropped before trimming and checking: a lone
    // 0xD800 leaves nothing and is refused, U+FEFF plus "Default" becomes the reserved name and is
    // refused, and the last row leaves " Shelf ", stored as "Shelf". Renaming to the current name
    // succeeds.
    const Case cases[] = {
        {p, "  Books  ", true, "Books"}, {p, "   ", false, "Books"}, {p, QString(), false, "Books"},
        {p, "Default", false, "Books"},  {p, "default", true, "default"}, {p, "default", true, "default"},
        {0, "Mine", false, "Books"},     {77, "X", false, "Books"},
        // What the state file cannot hold is not kept: it would read back as another name.
        {p, QString(QChar(0xD800)), false, "default"},
        {p, QString(QChar(0xFEFF)) + "Default", false, "default"},
        {p, QString(QChar(0xFEFF)) + " Shelf " + QChar(0xDC00), true, "Shelf"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(svc->rename_playlist(c.pid, c.name), c.ok) << c.name.toStdString();
        // The stored column counts only for rows that rename p; in the rows for 0 and 77 it is not
        // read.
        if (c.pid == p) {
            EXPECT_EQ(pl(p).name, c.stored);
        }
    }
    // A successful rename is the user's choice, so it ends automatic naming.
    EXPECT_FALSE(pl(p).auto_name);
    EXPECT_EQ(pl(0).name, "Default");

    EXPECT_FALSE(svc->set_active(77));
    // A refused id must leave the previous active playlist in place.
    EXPECT_EQ(st()._active_pid, 0);
    EXPECT_TRUE(svc->set_active(p));
    EXPECT_TRUE(svc->set_active(0));
}

TEST_F(PlaylistsCoreTest, PagesAndStats) {
    const auto a = svc->add_playlist("A");
    const auto b = svc->add_playlist("B");
    ASSERT_TRUE(svc->set_active(b));
    struct Case {
        std::int64_t cursor, limit, next;
        std::vector<std::int64_t> rows;
        int done;
    };
    // There are three rows: 0, a, b. Limit 0 returns them all, and a negative cursor starts at the
    // beginning. The next cursor stops at the end, so {2, 2} gives 3 and not 4, while a cursor
    // already past the end comes back unchanged. With INT64_MAX, adding cursor and limit directly
    // would overflow.
    const Case cases[] = {
        {0, 0, 3, {0, a, b}, 1}, {0, 2, 2, {0, a}, 0}, {2, 2, 3, {b}, 1},
        {-5, 1, 1, {0}, 0},      {7, 10, 7, {}, 1},    {1, INT64_MAX, 3, {a, b}, 1},
    };
    for (const auto& c : cases) {
        const PlaylistsPage page = svc->playlists_page(c.cursor, c.limit);
        std::vector<std::int64_t> rows;
        for (const auto& r : page.rows) rows.push_back(r.playlist_id);
        EXPECT_EQ(page.next_cursor, c.next) << c.cursor << "," << c.limit;
        EXPECT_EQ(rows, c.rows) << c.cursor << "," << c.limit;
        EXPECT_EQ(page.done, c.done) << c.cursor << "," << c.limit;
        // Each page carries the active id, even one without rows.
        EXPECT_EQ(page.active_id, b);
    }
    EXPECT_EQ(svc->playlists_page(0, 0).rows[1], (PlaylistRow{a, "A", 0}));

    QStringList many;
    // 450 tracks are more than the 200 that limit 0 yields here, so that default page ends before
    // the list does.
    for (int i = 0; i < 450; ++i) many << QString("/t/%1.mp3").arg(i);
    svc->add_tracks(a, many);
    struct TrackCase {
        std::int64_t cursor, limit, next;
        std::size_t first, count;
        int done;
    };
    // The first column after next is an index into many. {440, 5} ends at 445 with five tracks
    // left, so done is 0, while {400, 0} reaches 450 and is done. Cursors at or past the end
    // return no rows and come back as given: 9999 is not pulled back to 450.
    const TrackCase tcases[] = {{0, 0, 200, 0, 200, 0}, {400, 0, 450, 400, 50, 1}, {440, 5, 445, 440, 5, 0},
                                {-1, 1, 1, 0, 1, 0},    {450, 5, 450, 0, 0, 1},    {9999, 5, 9999, 0, 0, 1}};
    for (const auto& c : tcases) {
        const TracksPage page = svc->tracks_page(a, c.cursor, c.limit);
        EXPECT_EQ(page.next_cursor, c.next) << c.cursor;
        ASSERT_EQ(page.rows.size(), c.count) << c.cursor;
        // An empty page has no front row to read, so first is ignored when count is 0.
        if (c.count) {
            EXPECT_EQ(page.rows.front().path, many[static_cast<qsizetype>(c.first)]);
        }
        EXPECT_EQ(page.done, c.done) << c.cursor;
        EXPECT_EQ(page.total, 450);
    }
    // An unknown playlist gives an empty page that is already done, so a caller that loops until
    // done stops at once.
    const TracksPage unknown = svc->tracks_page(99, 0, 10);
    EXPECT_EQ(unknown.next_cursor, 0);
    EXPECT_TRUE(unknown.rows.empty());
    EXPECT_EQ(unknown.done, 1);
    EXPECT_EQ(unknown.total, 0);
    const TracksPage empty = svc->tracks_page(b, 0, 20);
    EXPECT_EQ(empty.next_cursor, 0);
    EXPECT_EQ(empty.done, 1);

    svc->add_tracks(b, {"/s1", "/s2", "/s3"});
    const std::int64_t durs[] = {1000, 0, 2500}, sizes[] = {10, 20, 0};
    for (int i = 0; i < 3; ++i) {
        pl(b).tracks[static_cast<std::size_t>(i)]->dur_ms = durs[i];
        pl(b).tracks[static_cast<std::size_t>(i)]->file_size = sizes[i];
    }
    // Zero values still count as tracks: three tracks, 1000 + 0 + 2500 = 3500 and 10 + 20 + 0 =
    // 30.
    EXPECT_EQ(svc->playlist_stats(b), (PlaylistStats{3, 3500, 30}));
    EXPECT_EQ(svc->playlist_stats(99), (PlaylistStats{}));
}

TEST_F(PlaylistsCoreTest, SnapshotCarriesRowsModesAndARepairedActiveId) {
    const auto a = playlist_with({"/a.mp3"}, "A");
    TrackRef& t = *pl(a).tracks[0];
    // These ten values reappear in the same order in the expected row below, after the track id
    // and path. The empty second value must come through empty, not filled in from the path.
    t.set_list_meta(2, "", "Ar", "Al", 0, 44100, 0, 2, 99, "MP3");
    svc->set_repeat_mode(2);
    svc->set_play_order(1);
    st()._active_pid = 55;
    const PlaylistsSnapshot snap = svc->snapshot();
    EXPECT_EQ(snap.active_id, 0);
    // The repair is written back to the state, not just to the returned snapshot.
    EXPECT_EQ(st()._active_pid, 0);
    EXPECT_EQ(snap.repeat_mode, 2);
    EXPECT_EQ(snap.order_mode, 1);
    ASSERT_EQ(snap.playlists.size(), 2u);
    EXPECT_EQ(snap.playlists[0].playlist_id, 0);
    EXPECT_TRUE(snap.playlists[0].rows.empty());
    EXPECT_EQ(snap.playlists[1].name, "A");
    EXPECT_EQ(snap.playlists[1].rows.at(0),
              (TrackListItem{t.track_id, "/a.mp3", 2, "", "Ar", "Al", 0, 44100, 0, 2, 99, "MP3"}));
}

TEST(PlaylistsCoreNaming, ParentPartsAndDeepestCommonFolder) {
    struct Parts {
        const char* path;
        QStringList parts;
    };
    // The last segment is always dropped, along with any "#t=" suffix on it. Empty and "."
    // segments vanish but ".." stays, so "a/../c.mp3" gives "a", "..". Exactly two leading slashes
    // form their own root, and three collapse to one. Drive roots keep their letter's case but end
    // in a backslash, and a server with its share is a single root part.
    const Parts parts[] = {
        {"/music/x/a.mp3", {"/", "music", "x"}},
        {"/a.mp3", {"/"}},
        {"/", {"/"}},
        {"//srv/a/b.mp3", {"//", "srv", "a"}},
        {"///srv/b.mp3", {"/", "srv"}},
        {"a.mp3", {}},
        {"a/./b//c.mp3", {"a", "b"}},
        {"a/../c.mp3", {"a", ".."}},
        {"http://host/dir/f.mp3", {"http:", "host", "dir"}},
        {"C:\\Books\\A\\x.mp3", {"C:\\", "Books", "A"}},
        {"c:/books/x.mp3", {"c:\\", "books"}},
        {"D:x.mp3", {"D:"}},
        {"\\\\srv\\share\\dir\\x.mp3", {"\\\\srv\\share\\", "dir"}},
        {"\\top\\x.mp3", {"\\", "top"}},
        {"/b/x.flac#t=1.000,2.000", {"/", "b"}},
    };
    for (const auto& c : parts) EXPECT_EQ(PlaylistsCore::as_parent_parts(c.path), c.parts) << c.path;

    struct Common {
        QStringList paths;
        const char* name;
    };
    // The result is the last part shared by all parent folders. If they share nothing, or just "/"
    // or a drive root, the first path's own folder is used: "/x/1.mp3" and "/y/2.mp3" share only
    // "/", giving "x". A shared server root or "http:" is returned as it is. If the first path has
    // no folder at all, the name is empty.
    const Common common[] = {
        {{}, ""},
        {{"", ""}, ""},
        {{"a.mp3", "b.mp3"}, ""},
        {{"/music/x/1.mp3", "/music/y/2.mp3"}, "music"},
        {{"/x/1.mp3", "/y/2.mp3"}, "x"},
        {{"/1.mp3", "/2.mp3"}, "/"},
        {{"/Author/Book1/a.mp3", "/Author/Book2/b.mp3"}, "Author"},
        {{"/books/A/1.mp3", "/books/A/2.mp3"}, "A"},
        {{"C:\\Books\\A\\1.mp3", "C:\\Books\\A\\2.mp3"}, "A"},
        {{"C:\\A\\1.mp3", "C:\\B\\2.mp3"}, "A"},
        {{"C:\\A\\1.mp3", "D:\\B\\2.mp3"}, "A"},
        {{"C:\\A\\1.mp3", "c:\\A\\2.mp3"}, "A"},
        {{"C:\\1.mp3", "C:\\2.mp3"}, "C:\\"},
        {{"\\\\srv\\share\\A\\1.mp3", "\\\\srv\\share\\B\\2.mp3"}, "\\\\srv\\share\\"},
        {{"http://one/a/1.mp3", "http://two/b/2.mp3"}, "http:"},
        {{"http://host/1.mp3"}, "host"},
        {{"a.mp3", "/x/b.mp3"}, ""},
        {{"/x/b.mp3", "C:\\x\\b.mp3"}, "x"},
    };
    for (const auto& c : common)
        EXPECT_EQ(PlaylistsCore::deepest_common_parent_basename(c.paths), c.name) << c.paths.join(" | ").toStdString();
}

TEST_F(PlaylistsCoreTest, AutomaticNames) {
    // Builds an auto-named playlist, then lets fill set tags on each track, which is possible only
    // after add_tracks has created them. All paths lie in /lib/Author/Book, so a result of "Book"
    // shows that the folder rule was used and not the tags.
    auto named = [&](int count, auto&& fill) {
        const auto pid = svc->add_playlist("");
        QStringList paths;
        for (int i = 0; i < count; ++i) paths << QString("/lib/Author/Book/%1.mp3").arg(i);
        svc->add_tracks(pid, paths);
        for (std::size_t i = 0; i < pl(pid).tracks.size(); ++i) fill(i, *pl(pid).tracks[i]);
        return std::pair{pid, ids(pid)};
    };
    auto same = [](std::size_t, TrackRef& t) {
        t.artist = "A";
        t.album = "B";
    };
    {
        // 49 tracks is the largest count that still takes its name from the tags; from 50 on the
        // folder decides, even when the tags all agree.
        auto [pid, tids] = named(49, same);
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, tids), "A - B");
    }
    {
        auto [pid, tids] = named(50, same);
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, tids), "Book");
    }
    {
        // Tags are trimmed before they are compared, so "A " and " A" are the same artist.
        auto [pid, tids] = named(3, [](std::size_t i, TrackRef& t) {
            t.artist = i == 0 ? "A " : " A";
            t.album = "B";
        });
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, tids), "A - B");
    }
    {
        // The comparison is case-sensitive: "A" and "a" differ, so the folder name is used.
        auto [pid, tids] = named(2, [](std::size_t i, TrackRef& t) {
            t.artist = i == 0 ? "A" : "a";
            t.album = "B";
        });
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, tids), "Book");
    }
    {
        // An artist without an album is not enough for a tag name.
        auto [pid, tids] = named(2, [](std::size_t, TrackRef& t) { t.artist = "A"; });
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, tids), "Book");
    }
    {
        const QString long_artist(150, u'x');
        auto [pid, tids] = named(1, [&](std::size_t, TrackRef& t) {
            t.artist = long_artist;
            t.album = QString::fromUtf8("\xF0\x9F\x8E\xB5");  // one character, two code units
        });
        const QString name = svc->resolve_playlist_auto_name(pid, tids);
        // The joined text is 150 x's, " - " and the symbol. Cutting it to 128 leaves nothing but
        // x's.
        EXPECT_EQ(name, QString(128, u'x'));
    }
    {
        // Bare file names give no folder: the current name.
        const auto pid = playlist_with({"a.mp3", "b.mp3"}, "  Mine ");
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, ids(pid)), "Mine");
        const auto blank = svc->add_playlist("");
        svc->add_tracks(blank, {"c.mp3"});
        // The name is set directly because rename_playlist refuses a blank one. With neither a
        // folder nor a current name, the placeholder is the last resort.
        pl(blank).name = " ";
        EXPECT_EQ(svc->resolve_playlist_auto_name(blank, ids(blank)), "New Playlist");
        // Ids of another playlist or gone from the index are ignored.
        EXPECT_EQ(svc->resolve_playlist_auto_name(blank, ids(pid)), "");
        EXPECT_EQ(svc->resolve_playlist_auto_name(99, ids(pid)), "");
    }
    {
        // A folder name is trimmed, then cut.
        const QString folder = QString("  ") + QString(140, u'f');
        const auto pid = playlist_with({"/x/" + folder + "/1.mp3"}, "Q");
        // The order matters: cutting the 142 characters first and trimming afterwards would leave
        // only 126 f's.
        EXPECT_EQ(svc->resolve_playlist_auto_name(pid, ids(pid)), QString(128, u'f'));
    }
}

TEST_F(PlaylistsCoreTest, AutoNameFlagAndReadiness) {
    const auto pid = playlist_with({"/a.mp3", "/b.mp3"}, "");
    ASSERT_TRUE(svc->playlist_auto_name_enabled(pid));
    EXPECT_FALSE(svc->playlist_auto_name_enabled(99));
    const auto tids = ids(pid);
    // An empty list has nothing to wait for, so it counts as ready.
    EXPECT_TRUE(svc->metadata_ready_for_tracks({}));
    EXPECT_FALSE(svc->metadata_ready_for_tracks(tids));
    for (auto& t : pl(pid).tracks) t->meta_ver = 1;
    EXPECT_TRUE(svc->metadata_ready_for_tracks(tids));
    svc->remove_tracks(pid, {tids[0]});
    // One id that no longer resolves makes the whole list not ready, although the remaining track
    // has its metadata.
    EXPECT_FALSE(svc->metadata_ready_for_tracks(tids));
    svc->disable_playlist_auto_name(pid);
    // An id that names no playlist is accepted without effect.
    svc->disable_playlist_auto_name(99);
    EXPECT_FALSE(svc->playlist_auto_name_enabled(pid));
}

}  // namespace
}  // namespace vantoli
