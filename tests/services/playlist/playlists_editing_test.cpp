// Editing a playlist's tracks: adding, removing, reordering, moving and sorting, and where
// playback goes on afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "playlists_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

struct PlaylistEditing : PlaylistsFixture {
    std::int64_t pid = 0;
    std::map<QString, QString> path_of;  // letter -> path

    // A playlist of existing files named by the letters, in order.
    void make(const QString& letters) {
        QStringList paths;
        for (QChar c : letters) {
            path_of[c] = file(QString(c) + ".mp3");
            paths << path_of[c];
        }
        pid = playlist_with(paths);
        ASSERT_TRUE(svc->set_active(pid));
    }
    QString letters() {
        QString out;
        for (const auto& t : pl(pid).tracks) out += QFileInfo(t->path).baseName();
        return out;
    }
    std::int64_t id(QChar letter) {
        for (const auto& t : pl(pid).tracks)
            if (QFileInfo(t->path).baseName() == letter) return t->track_id;
        ADD_FAILURE() << "no track " << QString(letter).toStdString();
        return 0;
    }
    std::vector<std::int64_t> ids_of(const QString& letters_) {
        std::vector<std::int64_t> out;
        for (QChar c : letters_) out.push_back(id(c));
        return out;
    }
    QString letter(const ResolvedTrack& r) { return r.found() ? QFileInfo(r.path).baseName() : QString("-"); }
    // Plays the letter: resolves it, which latches it as the playing track, and makes it current.
    void play(QChar c) {
        const std::int64_t tid = id(c);
        ASSERT_TRUE(svc->set_current_track(tid, pid));
        ASSERT_TRUE(svc->resolve_track(tid, pid).found());
    }
    QString current() {
        const auto ci = pl(pid).current_index;
        return ci < 0 ? QString("<") : QFileInfo(pl(pid).tracks.at(static_cast<std::size_t>(ci))->path).baseName();
    }
    // What the automatic steps play from here on, until playback ends.
    QString rest_of_auto() {
        QString out;
        for (int i = 0; i < 30; ++i) {
            const ResolvedTrack r = svc->pick_next_auto();
            if (!r.found()) break;
            out += letter(r);
            svc->set_current_track(r.track_id, r.playlist_id);
        }
        return out;
    }
};

TEST_F(PlaylistEditing, AddingSkipsEmptyEntriesAndGivesConsecutiveIds) {
    const auto p = svc->add_playlist("N");
    const auto next = st()._next_tid;
    const auto added = core().add_tracks(p, {"/a.mp3", "", "/b.mp3"});
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0], (TrackPathPair{next, "/a.mp3"}));
    EXPECT_EQ(added[1], (TrackPathPair{next + 1, "/b.mp3"}));
    EXPECT_EQ(pl(p).current_index, 0);
    EXPECT_EQ(index_ids().back(), next + 1);

    EXPECT_TRUE(core().add_tracks(99, {"/c.mp3"}).empty());
    EXPECT_EQ(st()._next_tid, next + 2);

    // Duplicates stay, each with its own id.
    const auto dup = svc->add_tracks(p, {"/a.mp3", "  /a.mp3 "});
    ASSERT_EQ(dup.size(), 2u);
    EXPECT_EQ(dup[1].second, "/a.mp3");
    EXPECT_NE(dup[0].first, dup[1].first);
    expect_index_consistent();
}

TEST_F(PlaylistEditing, RemovingKeepsPlaybackOnTheRightTrack) {
    struct Case {
        const char* remove;
        const char* left;
        const char* current;  // "<" for before the first track
        const char* plays_on;
    };
    // Five tracks, D playing.
    const Case cases[] = {
        {"A", "BCDE", "D", "E"},  // tracks before it: D stays current
        {"AB", "CDE", "D", "E"},
        {"D", "ABCE", "C", "E"},    // the playing track: its follower plays next
        {"DE", "ABC", "C", ""},     // nothing followed it: the playlist ends
        {"ABCD", "E", "<", "E"},    // its follower is first now
        {"BE", "ACD", "D", ""},
        {"ABCDE", "", "<", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remove);
        make("ABCDE");
        play('D');
        EXPECT_EQ(svc->remove_tracks(pid, ids_of(c.remove)), static_cast<std::int64_t>(strlen(c.remove)));
        EXPECT_EQ(letters(), c.left);
        EXPECT_EQ(current(), c.current);
        EXPECT_EQ(rest_of_auto(), c.plays_on);
        expect_index_consistent();
    }
}

TEST_F(PlaylistEditing, RemovingNothingOrFromAStoredPositionPastTheEnd) {
    make("ABC");
    play('B');
    EXPECT_EQ(svc->remove_tracks(pid, {}), 0);
    EXPECT_EQ(svc->remove_tracks(pid, {999}), 0);
    EXPECT_EQ(svc->remove_tracks(99, ids_of("A")), 0);
    EXPECT_EQ(letters(), "ABC");
    EXPECT_EQ(current(), "B");

    pl(pid).current_index = 10;  // as a stored state may hold it
    EXPECT_EQ(svc->remove_tracks(pid, ids_of("A")), 1);
    EXPECT_EQ(current(), "C");
}

TEST_F(PlaylistEditing, AddingAfterThePlayingFirstTrackWasRemovedStillPlaysItsFollower) {
    make("ABC");
    play('A');
    svc->remove_tracks(pid, ids_of("A"));
    ASSERT_EQ(current(), "<");
    svc->add_tracks(pid, {file("D.mp3")});
    EXPECT_EQ(current(), "<");
    EXPECT_EQ(rest_of_auto(), "BCD");
}

TEST_F(PlaylistEditing, Reorder) {
    make("ABCDE");
    play('B');
    EXPECT_TRUE(svc->reorder_tracks(pid, ids_of("EDCBA")));
    EXPECT_EQ(letters(), "EDCBA");
    EXPECT_EQ(current(), "B");
    EXPECT_EQ(rest_of_auto(), "A");
    expect_index_consistent();
    // The rebuilt playlist's entries come last in the index, in its new order.
    const auto tail = index_ids();
    EXPECT_EQ(std::vector<std::int64_t>(tail.end() - 5, tail.end()), ids_of("EDCBA"));

    const std::vector<std::int64_t> refused[] = {
        ids_of("ABCD"), {id('A'), id('B'), id('C'), id('D'), 999}, ids_of("AABCD"), ids_of("ABCDEA")};
    for (const auto& order : refused) {
        EXPECT_FALSE(svc->reorder_tracks(pid, order));
        EXPECT_EQ(letters(), "EDCBA");
    }
    EXPECT_FALSE(svc->reorder_tracks(99, ids_of("ABCDE")));
}

TEST_F(PlaylistEditing, Move) {
    struct Case {
        const char* moved;
        std::int64_t dest;
        bool ok;
        const char* after;
    };
    const Case cases[] = {
        {"BD", 1, true, "ABDCE"},  {"DB", 0, true, "DBACE"}, {"E", 10, true, "ABCDE"},
        {"A", 0, true, "ABCDE"},   {"BD", -4, true, "BDACE"}, {"BB", 0, true, "BACDE"},
        {"CAC", 2, true, "BDCAE"}, {"", 0, false, "ABCDE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        make("ABCDE");
        play('C');
        EXPECT_EQ(svc->move_tracks(pid, ids_of(c.moved), c.dest), c.ok);
        EXPECT_EQ(letters(), c.after);
        EXPECT_EQ(current(), "C");
        expect_index_consistent();
    }
    make("ABC");
    EXPECT_FALSE(svc->move_tracks(pid, {999}, 0));
    EXPECT_FALSE(svc->move_tracks(99, ids_of("A"), 0));
}

// The byte-key sort decides most comparisons on a key's first eight bytes: keys that end before,
// at or after the eighth byte, share a longer start, hold zeros or bytes above 0x7f keep the
// order of an unsigned comparison of the whole key, a prefix first, equal keys as they were.
TEST_F(PlaylistEditing, ByteKeysSortAsWholeUnsignedBytesAroundTheirFirstEight) {
    const std::vector<QByteArray> keys = {
        "abcdefgh",           "abcdefg",
        QByteArray("abcdefg\0", 8), QByteArray("abcdefg\0\0", 9),
        "abcdefghi",          "abcdefgh",  // the same as the first: stays behind it
        "abcdefghij",         "abcdefghia",
        QByteArray("abcdefgh\xff", 9), QByteArray("abcdefgh\x01", 9),
        "",                   QByteArray("\0", 1),
        QByteArray("\xff\xfe", 2), "b",
        "abcdefghijklmnop",   "abcdefghijklmnoa",
        "abc",                QByteArray("abc\0\0\0\0\0\0x", 10),
    };
    QString names;
    for (std::size_t i = 0; i < keys.size(); ++i) names += QChar(u'A' + static_cast<char16_t>(i));
    make(names);
    for (std::size_t i = 0; i < keys.size(); ++i) pl(pid).tracks[i]->sk_title = keys[i];
    std::vector<std::size_t> expected(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(), [&keys](std::size_t a, std::size_t b) {
        return std::string_view(keys[a].constData(), static_cast<std::size_t>(keys[a].size())) <
               std::string_view(keys[b].constData(), static_cast<std::size_t>(keys[b].size()));
    });
    QString want;
    for (std::size_t i : expected) want += names[static_cast<qsizetype>(i)];
    ASSERT_TRUE(svc->force_sort_playlist(pid, PL_SORT_MODE_TITLE));
    EXPECT_EQ(letters(), want);
    expect_index_consistent();
}

TEST_F(PlaylistEditing, SortByScannedKeys) {
    make("ABCD");
    const char* artist_keys[] = {"c", "a", "b", "a"};
    for (std::size_t i = 0; i < 4; ++i) pl(pid).tracks[i]->sk_artist_title = artist_keys[i];
    play('A');
    EXPECT_FALSE(svc->sort_playlist_if_ready(pid, PL_SORT_MODE_TRACKNO));  // no track-number keys
    EXPECT_TRUE(svc->sort_playlist_if_ready(pid, PL_SORT_MODE_ARTIST));
    EXPECT_EQ(letters(), "BDCA");  // equal keys keep their order
    EXPECT_EQ(current(), "A");
    expect_index_consistent();

    // Bytes compare unsigned; a prefix sorts first.
    pl(pid).tracks[0]->sk_title = QByteArray("\xff", 1);
    pl(pid).tracks[1]->sk_title = "ab";
    pl(pid).tracks[2]->sk_title = "a";
    pl(pid).tracks[3]->sk_title = QByteArray("\x01", 1);
    EXPECT_TRUE(svc->sort_playlist_if_ready(pid, PL_SORT_MODE_TITLE));
    EXPECT_EQ(letters(), "ACDB");

    // An unscanned track: only the forced sort runs, with it first.
    pl(pid).tracks[2]->sk_trackno = "2";
    pl(pid).tracks[3]->sk_trackno = "1";
    pl(pid).tracks[0]->sk_trackno = "3";
    EXPECT_FALSE(svc->sort_playlist_if_ready(pid, PL_SORT_MODE_TRACKNO));
    EXPECT_TRUE(svc->force_sort_playlist(pid, PL_SORT_MODE_TRACKNO));
    EXPECT_EQ(letters(), "CBDA");

    const auto one = playlist_with({file("solo.mp3")}, "one");
    pl(one).tracks[0]->sk_artist_title = "x";
    EXPECT_FALSE(svc->sort_playlist_if_ready(one, 2));
    EXPECT_FALSE(svc->force_sort_playlist(one, 2));
    EXPECT_FALSE(svc->force_sort_playlist(99, 2));
}

TEST_F(PlaylistEditing, SortByNameAndFolderNeedsNoScan) {
    const QStringList paths = {
        "/b/Chapter 10.mp3", "/a/chapter 2.mp3", "/b/Chapter 9.mp3", "/a/Chapter 02.mp3",
        "/c/x.flac#t=60.000,120.000", "/c/x.flac#t=0.000,60.000", "http://h/z/Chapter 1.mp3",
    };
    const auto p = playlist_with(paths, "S");
    auto order = [&] {
        QStringList out;
        for (const auto& t : pl(p).tracks) out << t->path;
        return out;
    };
    EXPECT_TRUE(svc->sort_playlist_if_ready(p, PL_SORT_MODE_NAME));
    EXPECT_EQ(order(), (QStringList{"http://h/z/Chapter 1.mp3", "/a/chapter 2.mp3", "/a/Chapter 02.mp3",
                                    "/b/Chapter 9.mp3", "/b/Chapter 10.mp3", "/c/x.flac#t=0.000,60.000",
                                    "/c/x.flac#t=60.000,120.000"}));
    EXPECT_TRUE(svc->sort_playlist_if_ready(p, PL_SORT_MODE_FOLDER_AND_NAME));
    EXPECT_EQ(order(), (QStringList{"/a/chapter 2.mp3", "/a/Chapter 02.mp3", "/b/Chapter 9.mp3",
                                    "/b/Chapter 10.mp3", "/c/x.flac#t=0.000,60.000", "/c/x.flac#t=60.000,120.000",
                                    "http://h/z/Chapter 1.mp3"}));
    expect_index_consistent();

    struct Less {
        const char* a;
        const char* b;
    };
    const Less less[] = {{"/x/part2", "/x/part10"}, {"/x/A", "/x/b"}, {"/x/a 1 b", "/x/a 01 c"},
                         {"/x/a", "/x/a1"},          {"/x/1", "/x/a"}, {"/x/track 9x", "/x/track 10"},
                         {"C:\\Books\\9.mp3", "C:\\Books\\10.mp3"}};
    for (const auto& c : less)
        EXPECT_LT(PlaylistsCore::path_sort_key(c.a, PL_SORT_MODE_NAME), PlaylistsCore::path_sort_key(c.b, PL_SORT_MODE_NAME))
            << c.a << " < " << c.b;
    EXPECT_LT(PlaylistsCore::path_sort_key("/a/z.mp3", PL_SORT_MODE_FOLDER_AND_NAME),
              PlaylistsCore::path_sort_key("/a b/a.mp3", PL_SORT_MODE_FOLDER_AND_NAME));
}

// The name keys are built the first time a sort needs them (an add or a load builds none) and
// only compared after that: they must be the keys of the path the track holds now, also when the
// path changed after they were built.
TEST_F(PlaylistEditing, PathKeysFollowTheTrackPath) {
    const auto keys_match = [](TrackRef& t) {
        return t.path_keys().text(true) == PlaylistsCore::path_sort_key(t.path, PL_SORT_MODE_FOLDER_AND_NAME) &&
               t.path_keys().text(false) == PlaylistsCore::path_sort_key(t.path, PL_SORT_MODE_NAME);
    };
    const auto p = playlist_with({"/книги/Том 2/Глава 10.mp3", "/книги/Том 2/глава 9.mp3", "C:\\Books\\Part 3.mp3",
                                  "/c/x.flac#t=60.000,120.000", "relative 1.mp3"},
                                 "K");
    const auto track = [&](const QString& path) -> TrackRef& {
        for (const auto& t : pl(p).tracks)
            if (t->path == path) return *t;
        ADD_FAILURE() << "no track " << path.toStdString();
        return *pl(p).tracks.front();
    };
    for (const auto& t : pl(p).tracks) EXPECT_FALSE(t->has_path_keys()) << t->path.toStdString();
    EXPECT_TRUE(svc->sort_playlist_if_ready(p, PL_SORT_MODE_NAME));
    for (const auto& t : pl(p).tracks) {
        EXPECT_TRUE(t->has_path_keys()) << t->path.toStdString();
        EXPECT_TRUE(keys_match(*t)) << t->path.toStdString();
    }
    // The sort built them along the list: the tracks of one folder share its key.
    EXPECT_EQ(track("/книги/Том 2/Глава 10.mp3").path_keys().folder.constData(),
              track("/книги/Том 2/глава 9.mp3").path_keys().folder.constData());
    EXPECT_EQ(track("/c/x.flac#t=60.000,120.000").path_keys().start, 60.0);

    // A changed path lets the old path's keys go, and the next sort orders by the new path.
    TrackRef& moved = track("/книги/Том 2/Глава 10.mp3");
    moved.set_path("/a/Глава 1.mp3");
    EXPECT_FALSE(moved.has_path_keys());
    TrackRef& segment = track("/c/x.flac#t=60.000,120.000");
    segment.set_path("/c/x.flac#t=0.000,60.000");
    EXPECT_TRUE(svc->sort_playlist_if_ready(p, PL_SORT_MODE_FOLDER_AND_NAME));
    QStringList order;
    for (const auto& t : pl(p).tracks) order << t->path;
    // A bare name has an empty folder, which comes first.
    EXPECT_EQ(order, (QStringList{"relative 1.mp3", "/a/Глава 1.mp3", "/c/x.flac#t=0.000,60.000",
                                  "/книги/Том 2/глава 9.mp3", "C:\\Books\\Part 3.mp3"}));
    EXPECT_TRUE(keys_match(moved));
    EXPECT_EQ(segment.path_keys().start, 0.0);
}

// A folder's key that begins another's ("a" and "a\0b") is settled by the whole keys, as the
// key texts compare.
TEST_F(PlaylistEditing, FolderKeysThatBeginOneAnotherCompareAsWholeKeys) {
    const QString nul(QChar(u'\0'));
    const QStringList paths = {"/a" + nul + "/z.mp3", "/a/z.mp3", "/a" + nul + "b/a.mp3", "/a/" + nul + ".mp3",
                               "/ab/a.mp3", "/a/a.mp3"};
    for (const QString& x : paths) {
        for (const QString& y : paths) {
            PathSortKeyMaker mx, my;
            const int whole = QStringView(PlaylistsCore::path_sort_key(x, PL_SORT_MODE_FOLDER_AND_NAME))
                                  .compare(PlaylistsCore::path_sort_key(y, PL_SORT_MODE_FOLDER_AND_NAME));
            const int parts = compare_path_sort_keys(mx.make(x), my.make(y), true);
            EXPECT_EQ(whole < 0, parts < 0) << x.toStdString() << " ? " << y.toStdString();
            EXPECT_EQ(whole == 0, parts == 0) << x.toStdString() << " ? " << y.toStdString();
        }
    }
}

// The sort by folder and name gives the order of the whole key texts (the segment start after
// them, the earlier position after that), whatever copies of a folder's key the tracks hold: the
// tracks of one folder added in several requests, folders that begin one another, folders that
// come and go along the list. A folder holding a '\0' is ordered by the whole keys as well.
TEST_F(PlaylistEditing, SortByFolderAndNameFollowsTheWholeKeys) {
    const QString nul(QChar(u'\0'));
    const std::vector<std::pair<const char*, std::vector<QStringList>>> cases = {
        {"plain",
         {{"/a b/2.mp3", "/a/10.mp3", "/ab/1.mp3", "/a/2.mp3", "/a/b/1.mp3", "x.mp3"},
          {"/a/1.mp3", "/a b/1.mp3", "/ab/1.mp3", "/a/b/0.mp3"},
          {"/c/x.flac#t=60.000,120.000", "/a/3.mp3", "/c/x.flac#t=0.000,60.000", "/A/1.mp3", "/a/02.mp3"}}},
        {"with a nul", {{"/a" + nul + "/z.mp3", "/a/z.mp3", "/a" + nul + "b/a.mp3"}, {"/a/" + nul + ".mp3", "/ab/a.mp3", "/a/a.mp3"}}},
    };
    for (const auto& [what, adds] : cases) {
        SCOPED_TRACE(what);
        const std::int64_t p = svc->add_playlist(what);
        for (const QStringList& add : adds) svc->add_tracks(p, add);
        struct Expected {
            QString key;
            double start;
            std::size_t pos;
            QString path;
        };
        std::vector<Expected> expected;
        for (std::size_t i = 0; i < pl(p).tracks.size(); ++i) {
            TrackRef& t = *pl(p).tracks[i];
            expected.push_back({PlaylistsCore::path_sort_key(t.path, PL_SORT_MODE_FOLDER_AND_NAME), t.path_keys().start, i, t.path});
        }
        std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
            if (const int c = QStringView(a.key).compare(b.key); c != 0) return c < 0;
            return a.start != b.start ? a.start < b.start : a.pos < b.pos;
        });
        ASSERT_TRUE(svc->force_sort_playlist(p, PL_SORT_MODE_FOLDER_AND_NAME));
        QStringList got, want;
        for (const auto& t : pl(p).tracks) got << t->path;
        for (const Expected& e : expected) want << e.path;
        EXPECT_EQ(got, want);
    }
}

TEST_F(PlaylistEditing, AShuffledRoundSurvivesEditsWithoutRepeatOrSkip) {
    using Edit = std::function<void(PlaylistEditing&)>;
    const std::pair<const char*, Edit> edits[] = {
        {"reorder", [](PlaylistEditing& f) { f.svc->reorder_tracks(f.pid, f.ids_of("HGFEDCBA")); }},
        {"move", [](PlaylistEditing& f) { f.svc->move_tracks(f.pid, f.ids_of("AH"), 3); }},
        {"sort", [](PlaylistEditing& f) {
             const char keys[] = "hgfedcba";
             for (std::size_t i = 0; i < 8; ++i) f.pl(f.pid).tracks[i]->sk_title = QByteArray(1, keys[i]);
             f.svc->sort_playlist_if_ready(f.pid, PL_SORT_MODE_TITLE);
         }},
        {"sort by name", [](PlaylistEditing& f) { f.svc->sort_playlist_if_ready(f.pid, PL_SORT_MODE_FOLDER_AND_NAME); }},
    };
    for (const auto& [name, edit] : edits) {
        SCOPED_TRACE(name);
        make("ABCDEFGH");
        svc->set_play_order(PL_ORDER_SHUFFLE);
        QString played;
        pl(pid).current_index = -1;  // a round from the start of the shuffled order
        for (int i = 0; i < 4; ++i) {
            const ResolvedTrack r = svc->pick_next_auto();
            ASSERT_TRUE(r.found());
            played += letter(r);
            svc->set_current_track(r.track_id, r.playlist_id);
        }
        if (name == std::string("sort by name")) svc->reorder_tracks(pid, ids_of("HGFEDCBA"));
        auto order_ids = [&] {
            std::vector<std::int64_t> out;
            for (auto pos : pl(pid).shuffle_order) out.push_back(pl(pid).tracks.at(static_cast<std::size_t>(pos))->track_id);
            return out;
        };
        const auto before = order_ids();
        edit(*this);
        EXPECT_EQ(order_ids(), before);
        played += rest_of_auto();
        EXPECT_EQ(played.size(), 8) << played.toStdString();
        EXPECT_EQ(std::set<QChar>(played.begin(), played.end()).size(), 8u) << played.toStdString();
    }
}

}  // namespace
}  // namespace vantoli
