// Resolving a track, picking the next one by the repeat and order modes over real files, and the
// peek ahead that predicts the automatic step.
#include <gtest/gtest.h>

#include <set>

#include "playlists_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

struct Navigation : PlaylistsFixture {
    std::map<QString, QString> path_of;  // letter -> path
    std::map<QString, std::int64_t> pid_of;

    // Tabs of existing files: each string holds one tab's letters, in order.
    std::vector<std::int64_t> tabs(const QStringList& tab_letters) {
        std::vector<std::int64_t> out;
        for (const QString& letters : tab_letters) {
            QStringList paths;
            for (QChar c : letters) {
                path_of[c] = file(QString(c) + ".mp3");
                paths << path_of[c];
            }
            out.push_back(playlist_with(paths, "tab " + letters));
            for (QChar c : letters) pid_of[c] = out.back();
        }
        EXPECT_TRUE(svc->set_active(out.front()));
        return out;
    }
    void remove_letters(const QString& letters) {
        for (QChar c : letters) remove(path_of[c]);
    }
    void restore_letters(const QString& letters) {
        for (QChar c : letters) restore(path_of[c]);
    }
    QString letter(const ResolvedTrack& r) { return r.found() ? QFileInfo(r.path).baseName() : QString("-"); }
    std::int64_t id(QChar c) {
        for (const auto& t : pl(pid_of[c]).tracks)
            if (t->path == path_of[c]) return t->track_id;
        return 0;
    }
    // What the coordinator does with a found track: make its tab active, select it, resolve it.
    void select(const ResolvedTrack& r) {
        ASSERT_TRUE(svc->set_active(r.playlist_id));
        ASSERT_TRUE(svc->set_current_track(r.track_id, r.playlist_id));
        ASSERT_EQ(svc->resolve_track(r.track_id, r.playlist_id), r);
    }
    // From the current-or-first pick on, what playback plays by itself, at most `limit`
    // tracks; at every step the peek must name the track the automatic step then picks.
    QString run(int limit = 12) {
        QString out;
        ResolvedTrack r = svc->pick_current_or_first(true);
        while (r.found() && out.size() < limit) {
            out += letter(r);
            select(r);
            const ResolvedTrack peeked = svc->peek_next_auto(r.playlist_id, r.track_id);
            const ResolvedTrack next = svc->pick_next_auto();
            EXPECT_EQ(peeked, next) << "after " << out.toStdString();
            r = next;
        }
        return out;
    }
};

TEST_F(Navigation, PathKeysFollowThePlatform) {
    const QString home = QDir::homePath();
    const QString cwd = QDir::currentPath();
    const std::pair<QString, QString> cases[] = {
        {"", ""},
        {"   ", ""},
        {" /a/b.mp3 ", "/a/b.mp3"},
        {"/a/./b/../c.mp3", "/a/c.mp3"},
        {"/a//b.mp3", "/a/b.mp3"},
        {"~", home},
        {"~/x.mp3", home + "/x.mp3"},
        {"~x/y", cwd + "/~x/y"},
        {"rel/x.mp3", cwd + "/rel/x.mp3"},
        {"/A/B.MP3", "/A/B.MP3"},
        {"http://Host/A.mp3", "http://Host/A.mp3"},
        {"  https://h/x  ", "https://h/x"},
        {"C:\\Books\\a.mp3", cwd + "/C:\\Books\\a.mp3"},
    };
    for (const auto& [path, key] : cases) EXPECT_EQ(PlaylistsCore::_path_key(path), key) << path.toStdString();
    EXPECT_FALSE(PlaylistsCore::_same_track_path("", ""));
    EXPECT_TRUE(PlaylistsCore::_same_track_path(" /a ", "/a"));
    EXPECT_TRUE(PlaylistsCore::_same_track_path("~/x", home + "/x"));
    EXPECT_FALSE(PlaylistsCore::_same_track_path("/a/B.mp3", "/a/b.mp3"));
    EXPECT_FALSE(PlaylistsCore::_same_track_path("http://h/A", "http://h/a"));
}

// A hint looked for over all playlists finds the track placed first in the index: the one added
// first, until a reorder or sort puts its playlist's tracks after every other.
TEST_F(Navigation, AHintOverAllPlaylistsFindsTheTrackPlacedFirst) {
    const QString shared = file("Books/shared.mp3");
    const QString own = file("Books/own.mp3");
    const auto p = playlist_with({own, shared}, "P");
    const auto o = playlist_with({shared}, "O");
    const auto first_p = id_at(p, 0), in_p = id_at(p, 1), in_o = id_at(o, 0);
    EXPECT_EQ(svc->resolve_track(0, std::nullopt, shared), (ResolvedTrack{p, in_p, shared}));
    ASSERT_TRUE(svc->reorder_tracks(p, {in_p, first_p}));
    EXPECT_EQ(svc->resolve_track(0, std::nullopt, shared), (ResolvedTrack{o, in_o, shared}));
    // A move, even of a playlist's only track to where it is, places that playlist's tracks last.
    ASSERT_TRUE(svc->move_tracks(o, {in_o}, 0));
    EXPECT_EQ(svc->resolve_track(0, std::nullopt, shared), (ResolvedTrack{p, in_p, shared}));
}

TEST_F(Navigation, ResolutionPrefersTheHintAndNeverAnswersAMissingFile) {
    const QString a = file("Books/a.mp3");
    const QString b = file("Books/b.mp3");
    const QString flac = file("Books/image.flac");
    const QString seg1 = flac + "#t=0.000,754.120";
    const QString seg2 = flac + "#t=754.120,1502.300";
    const QString url = "http://127.0.0.1:9/book/Ch1.mp3";
    const auto p = playlist_with({a, b, seg1, seg2, url}, "P");
    const auto other = playlist_with({file("other.mp3")}, "O");
    const auto ia = id_at(p, 0), ib = id_at(p, 1), is1 = id_at(p, 2), is2 = id_at(p, 3), iu = id_at(p, 4);
    const QString rel_b = "~/" + QDir::home().relativeFilePath(b);  // another spelling of b

    struct Case {
        std::int64_t tid;
        std::optional<std::int64_t> pid;
        QString hint;
        ResolvedTrack want;
    };
    const Case cases[] = {
        {ia, p, rel_b, {p, ib, b}},              // the hint wins over the id
        {ia, p, a + " ", {p, ia, a}},
        {ia, p, "", {p, ia, a}},
        {ia, p, "/nowhere/x.mp3", {p, ia, a}},  // no track has the hinted path: the id decides
        {ia, other, "", {}},                     // the id lives in another playlist
        {ia, 999, a, {}},
        {ia, std::nullopt, "", {p, ia, a}},
        {0, std::nullopt, rel_b, {p, ib, b}},
        {0, p, "", {}},
        {-3, std::nullopt, "", {}},
        {is2, p, seg1, {p, is1, seg1}},          // a segment hint names only that segment
        {is1, p, flac, {p, is1, seg1}},          // the bare file matches no segment: the id decides
        {0, p, flac, {}},
        {iu, p, "", {p, iu, url}},                // an address is always playable
        {0, p, "HTTP://127.0.0.1:9/book/Ch1.mp3", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(svc->resolve_track(c.tid, c.pid, c.hint), c.want)
            << c.tid << " " << c.pid.value_or(-1) << " " << c.hint.toStdString();

    // A found track is latched as playing; a miss leaves the latch alone.
    svc->resolve_track(ib, p);
    EXPECT_EQ(st()._playing_pid, p);
    EXPECT_EQ(st()._playing_tid, ib);
    remove(a);
    EXPECT_EQ(svc->resolve_track(ia, p), ResolvedTrack{});
    EXPECT_EQ(svc->resolve_track(ia, std::nullopt, a), ResolvedTrack{});
    EXPECT_EQ(st()._playing_tid, ib);
    remove(flac);
    EXPECT_EQ(svc->resolve_track(is1, p), ResolvedTrack{});
    restore(a);
    EXPECT_EQ(svc->resolve_track(ia, p).track_id, ia);

    EXPECT_TRUE(svc->playlist_track_ids(999).empty());
    EXPECT_TRUE(svc->playlist_track_ids(0).empty());
}

TEST_F(Navigation, AutomaticPlayByRepeatModeOverMissingAndRestoredFiles) {
    tabs({"ABCDE", "FG", "H"});
    struct Case {
        std::int64_t repeat;
        const char* missing;
        const char* plays;
    };
    const Case cases[] = {
        {PL_REPEAT_STOP, "", "ABCDE"},
        {PL_REPEAT_STOP, "BD", "ACE"},
        {PL_REPEAT_STOP, "AE", "BCD"},
        {PL_REPEAT_NEXT_PLAYLIST, "", "ABCDEFGH"},
        {PL_REPEAT_NEXT_PLAYLIST, "CFG", "ABDE"},  // the next tab has nothing to play: stop there
        {PL_REPEAT_NEXT_PLAYLIST, "G", "ABCDEFH"},
        {PL_REPEAT_PLAYLIST, "", "ABCDEABCDEAB"},
        {PL_REPEAT_PLAYLIST, "ACE", "BDBDBDBDBDBD"},
        {PL_REPEAT_PLAYLIST, "ABCDE", ""},
        {PL_REPEAT_TRACK, "", "AAAAAAAAAAAA"},
        {PL_REPEAT_TRACK, "A", "BBBBBBBBBBBB"},
        {7, "", "ABCDE"},  // an unknown mode stops at the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "repeat " << c.repeat << " missing " << c.missing);
        for (std::int64_t p : {pid_of["A"], pid_of["F"], pid_of["H"]}) pl(p).current_index = -1;
        ASSERT_TRUE(svc->set_active(pid_of["A"]));
        core().latch_playing_context(0, 0);
        svc->set_repeat_mode(c.repeat);
        remove_letters(c.missing);
        EXPECT_EQ(run(), c.plays);
        restore_letters(c.missing);
    }
}

TEST_F(Navigation, AutomaticStepEdges) {
    tabs({"ABCDE", "FG", "", "H"});
    const auto p1 = pid_of["A"];
    svc->set_repeat_mode(PL_REPEAT_TRACK);
    pl(p1).current_index = 4;
    core().latch_playing_context(p1, id('E'));
    EXPECT_EQ(letter(svc->pick_next_auto()), "E");
    remove_letters("E");
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");  // the current track is gone and it was the last
    EXPECT_EQ(pl(p1).current_index, 4);             // the automatic step never parks
    restore_letters("E");

    // Repeat 1 from the second tab of a row whose third tab is empty: no track.
    svc->set_repeat_mode(PL_REPEAT_NEXT_PLAYLIST);
    const auto p2 = pid_of["F"];
    pl(p2).current_index = 1;
    core().latch_playing_context(p2, id('G'));
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");
    // From the last tab: no track, never back to the first.
    const auto p4 = pid_of["H"];
    pl(p4).current_index = 0;
    core().latch_playing_context(p4, id('H'));
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");
    // A next tab of missing files: no track, and the playing context names it with no track.
    pl(p1).current_index = 4;
    core().latch_playing_context(p1, id('E'));
    remove_letters("FG");
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");
    EXPECT_EQ(st()._playing_pid, p2);
    EXPECT_EQ(st()._playing_tid, 0);
    EXPECT_EQ(pl(p2).current_index, -1);
    restore_letters("FG");

    // Repeat 2 over a playlist of missing files: no track, left before its first track.
    svc->set_repeat_mode(PL_REPEAT_PLAYLIST);
    core().latch_playing_context(p1, id('E'));
    remove_letters("ABCDE");
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");
    EXPECT_EQ(pl(p1).current_index, -1);
    restore_letters("ABCDE");
}

TEST_F(Navigation, UsersNextPreviousAndCurrentOrFirst) {
    const auto p = tabs({"ABCDE"}).front();
    core().latch_playing_context(p, id('C'));
    pl(p).current_index = 2;
    EXPECT_EQ(letter(svc->pick_next()), "D");
    EXPECT_EQ(pl(p).current_index, 3);
    EXPECT_EQ(letter(svc->pick_prev()), "C");

    pl(p).current_index = 4;
    EXPECT_EQ(letter(svc->pick_next()), "-");
    EXPECT_EQ(pl(p).current_index, 4);
    svc->set_repeat_mode(PL_REPEAT_STOP);
    EXPECT_EQ(letter(svc->pick_next_auto()), "-");
    EXPECT_EQ(pl(p).current_index, 4);

    remove_letters("B");
    pl(p).current_index = 2;
    EXPECT_EQ(letter(svc->pick_prev()), "A");  // the missing file is passed over
    EXPECT_EQ(letter(svc->pick_prev()), "-");  // before the first: parks on it
    EXPECT_EQ(pl(p).current_index, 0);
    pl(p).current_index = 9;  // a stored position past the end
    EXPECT_EQ(letter(svc->pick_prev()), "E");
    pl(p).current_index = 2;
    remove_letters("CDE");
    EXPECT_EQ(letter(svc->pick_next()), "-");  // parks on the last track
    EXPECT_EQ(pl(p).current_index, 4);
    restore_letters("BCDE");

    // Current or first: from the current position on, in list order, never before it.
    remove_letters("AB");
    pl(p).current_index = -1;
    core().latch_playing_context(0, 0);
    EXPECT_EQ(letter(svc->pick_current_or_first(true)), "C");
    EXPECT_EQ(pl(p).current_index, 2);
    EXPECT_EQ(st()._playing_tid, id('C'));
    pl(p).current_index = 5;
    EXPECT_EQ(letter(svc->pick_current_or_first(true)), "-");
    EXPECT_EQ(pl(p).current_index, 5);
    restore_letters("AB");
    pl(p).current_index = 0;
    core().latch_playing_context(0, 0);
    EXPECT_EQ(letter(svc->pick_current_or_first(false)), "A");
    EXPECT_EQ(st()._playing_tid, 0);

    // Stored positions far out of range never break navigation.
    for (std::int64_t ci : {INT64_MIN, std::int64_t{-7}, INT64_MAX}) {
        pl(p).current_index = ci;
        svc->pick_next();
        pl(p).current_index = ci;
        svc->pick_prev();
        pl(p).current_index = ci;
        svc->pick_next_auto();
        pl(p).current_index = ci;
        svc->peek_next_auto(p, id('A'));
    }
}

TEST_F(Navigation, OneTrackEmptyPlaylistsAndARemovedPlayingPlaylist) {
    const auto tabs_ = tabs({"A", "BC"});
    const auto one = tabs_[0], two = tabs_[1];
    core().latch_playing_context(one, id('A'));
    pl(one).current_index = 0;
    EXPECT_EQ(letter(svc->pick_next()), "-");
    EXPECT_EQ(letter(svc->pick_prev()), "-");
    EXPECT_EQ(pl(one).current_index, 0);
    for (auto repeat : {PL_REPEAT_PLAYLIST, PL_REPEAT_TRACK}) {
        svc->set_repeat_mode(repeat);
        EXPECT_EQ(letter(svc->pick_next_auto()), "A");
    }

    const auto empty = svc->add_playlist("E");
    ASSERT_TRUE(svc->set_active(empty));
    core().latch_playing_context(empty, 0);
    for (int order : {0, 1}) {
        svc->set_play_order(order);
        EXPECT_EQ(svc->pick_current_or_first(true), ResolvedTrack{});
        EXPECT_EQ(svc->pick_next(), ResolvedTrack{});
        EXPECT_EQ(svc->pick_prev(), ResolvedTrack{});
        EXPECT_EQ(svc->pick_next_auto(), ResolvedTrack{});
    }
    EXPECT_EQ(pl(empty).current_index, -1);
    svc->set_play_order(0);

    // The playing playlist is removed: next, previous and auto find nothing until a track is
    // resolved; the current-or-first pick works on the active playlist.
    ASSERT_TRUE(svc->set_active(one));
    ASSERT_TRUE(svc->resolve_track(id('B'), two).found());
    ASSERT_TRUE(svc->remove_playlist(two));
    EXPECT_EQ(svc->pick_next(), ResolvedTrack{});
    EXPECT_EQ(svc->pick_prev(), ResolvedTrack{});
    EXPECT_EQ(svc->pick_next_auto(), ResolvedTrack{});
    EXPECT_EQ(letter(svc->pick_current_or_first(true)), "A");

    EXPECT_FALSE(svc->set_current_track(id('A'), empty));  // another playlist's track
    EXPECT_FALSE(svc->set_current_track(id('A'), 999));
    EXPECT_TRUE(svc->set_current_track(id('A'), one));
}

TEST_F(Navigation, AddressesAreNeverPassedOverAndAnImageTakesItsSegmentsWithIt) {
    const QString image = file("book.flac");
    const QString url = "https://127.0.0.1:9/unreachable.mp3";
    const auto p = playlist_with({image + "#t=0.000,10.000", image + "#t=10.000,20.000", url, file("z.mp3")});
    ASSERT_TRUE(svc->set_active(p));
    remove(image);
    EXPECT_EQ(svc->pick_current_or_first(true).path, url);
    EXPECT_TRUE(PlaylistsService::is_path_playable("rtsp://h/x"));
    EXPECT_TRUE(PlaylistsService::is_path_playable("  ftp://h/x  "));
    EXPECT_FALSE(PlaylistsService::is_path_playable(""));
    EXPECT_FALSE(PlaylistsService::is_path_playable("   "));
    EXPECT_TRUE(PlaylistsService::is_path_playable(dir.path()));  // a folder counts
    // A NUL would cut the path short where the system reads it.
    EXPECT_FALSE(PlaylistsService::is_path_playable(dir.path() + QChar(0) + "/gone.mp3"));
    EXPECT_FALSE(PlaylistsService::is_path_playable(dir.path() + QChar(0) + QString::fromUtf8("/é.mp3")));
    EXPECT_FALSE(PlaylistsService::is_path_playable(image + "#t=1.000,2.000"));
    restore(image);
    EXPECT_TRUE(PlaylistsService::is_path_playable(image + "#t=1.000,2.000"));
    EXPECT_TRUE(PlaylistsService::is_path_playable(" " + image + " "));
    EXPECT_FALSE(PlaylistsService::is_path_playable(image + "#t=x,2"));  // not a segment: no such file
}

struct Shuffle : Navigation {
    std::int64_t p = 0;
    void SetUp() override {
        Navigation::SetUp();
        p = tabs({"ABCD"}).front();
        svc->set_play_order(PL_ORDER_SHUFFLE);
    }
    void draw(std::vector<std::int64_t> order) {
        pl(p).shuffle_order = std::move(order);
        pl(p).shuffle_pos = -1;
    }
    void play_by_hand(QChar c) {
        const auto tid = id(c);
        select(svc->resolve_track(tid, p));
    }
};

TEST_F(Shuffle, WalksTheDrawnOrderAndStopsAtItsEnd) {
    draw({2, 0, 3, 1});
    play_by_hand('C');
    QString played;
    for (int i = 0; i < 3; ++i) {
        const ResolvedTrack r = svc->pick_next();
        played += letter(r);
        select(r);
    }
    EXPECT_EQ(played, "ADB");
    EXPECT_EQ(letter(svc->pick_next()), "-");
    EXPECT_EQ(pl(p).shuffle_pos, 3);
    EXPECT_EQ(pl(p).current_index, 1);
    svc->set_repeat_mode(PL_REPEAT_PLAYLIST);
    EXPECT_EQ(letter(svc->pick_next_auto()), "C");  // the same order again
    EXPECT_EQ(pl(p).shuffle_order, (std::vector<std::int64_t>{2, 0, 3, 1}));

    play_by_hand('A');
    EXPECT_EQ(letter(svc->pick_next()), "D");  // after A's place in the order
    EXPECT_EQ(letter(svc->pick_prev()), "A");
    EXPECT_EQ(letter(svc->pick_prev()), "C");
    EXPECT_EQ(letter(svc->pick_prev()), "-");
    EXPECT_EQ(pl(p).shuffle_pos, 0);
    EXPECT_EQ(pl(p).current_index, 2);

    pl(p).current_index = -1;
    pl(p).shuffle_pos = -1;
    EXPECT_EQ(letter(svc->pick_prev()), "C");  // no place yet: the order's first entry

    // Entries out of range and missing files are passed over.
    draw({7, 3, -1, 1, 0, 2});  // a stale order of the wrong length is drawn anew...
    play_by_hand('A');
    svc->pick_next();
    EXPECT_EQ(pl(p).shuffle_order.size(), 4u);
    pl(p).shuffle_order = {9, 3, 1, 0};  // ...one of the right length is walked as it is
    pl(p).current_index = -1;
    pl(p).shuffle_pos = -1;
    remove_letters("D");
    EXPECT_EQ(letter(svc->pick_next()), "B");
    restore_letters("D");
}

TEST_F(Shuffle, AnAddedTrackDrawsANewOrderThatGoesOnAfterTheCurrentTrack) {
    draw({2, 0, 3, 1});
    play_by_hand('B');
    svc->add_tracks(p, {file("E.mp3")});
    pid_of["E"] = p;
    path_of["E"] = dir.path() + "/E.mp3";
    const ResolvedTrack next = svc->pick_next();
    const auto& order = pl(p).shuffle_order;
    ASSERT_EQ(order.size(), 5u);
    const auto b_place = std::find(order.begin(), order.end(), 1) - order.begin();
    if (b_place + 1 < 5) {
        EXPECT_EQ(next.track_id, pl(p).tracks[static_cast<std::size_t>(order[static_cast<std::size_t>(b_place + 1)])]->track_id);
    } else {
        EXPECT_FALSE(next.found());
    }
}

TEST_F(Shuffle, PeekDrawsTheOrderTheAutomaticStepThenWalks) {
    play_by_hand('A');
    pl(p).shuffle_order.clear();
    const ResolvedTrack first = svc->peek_next_auto(p, id('A'));
    const auto drawn = pl(p).shuffle_order;
    ASSERT_EQ(drawn.size(), 4u);
    const ResolvedTrack again = svc->peek_next_auto(p, id('A'));
    EXPECT_EQ(first, again);
    EXPECT_EQ(pl(p).shuffle_order, drawn);
    EXPECT_EQ(pl(p).current_index, 0);
    EXPECT_EQ(svc->pick_next_auto(), first);
}

TEST_F(Shuffle, RoundsRepeatTheSameOrderWithEveryPlayableTrackOnce) {
    svc->set_repeat_mode(PL_REPEAT_PLAYLIST);
    remove_letters("C");
    const QString played = run(13);
    ASSERT_EQ(played.size(), 13);
    // The first pick is the list's first track and the rest of its round follows; from the
    // first restart on, every round is the same order over the playable tracks.
    const QString tail = played.right(6);
    EXPECT_EQ(tail.left(3), tail.right(3)) << played.toStdString();
    EXPECT_EQ(std::set<QChar>(tail.begin(), tail.end()), (std::set<QChar>{'A', 'B', 'D'})) << played.toStdString();
    restore_letters("C");
}

TEST_F(Navigation, PeekAnswers) {
    const auto t = tabs({"ABC", "DE"});
    const auto p1 = t[0], p2 = t[1];
    struct Case {
        std::int64_t repeat;
        QChar at;
        const char* missing;
        const char* peek;
    };
    const Case cases[] = {
        {PL_REPEAT_STOP, 'B', "", "C"},  {PL_REPEAT_STOP, 'C', "", "-"},  {PL_REPEAT_PLAYLIST, 'C', "", "A"},
        {PL_REPEAT_PLAYLIST, 'C', "A", "B"}, {PL_REPEAT_TRACK, 'B', "", "B"}, {PL_REPEAT_TRACK, 'B', "B", "-"},
        {PL_REPEAT_NEXT_PLAYLIST, 'C', "", "D"}, {PL_REPEAT_NEXT_PLAYLIST, 'C', "D", "E"},
        {PL_REPEAT_NEXT_PLAYLIST, 'E', "", "-"}, {PL_REPEAT_STOP, 'A', "B", "C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.repeat << " at " << QString(c.at).toStdString() << " missing " << c.missing);
        svc->set_repeat_mode(c.repeat);
        remove_letters(c.missing);
        pl(p2).current_index = 1;
        const ResolvedTrack peeked = svc->peek_next_auto(pid_of[c.at], id(c.at));
        EXPECT_EQ(letter(peeked), c.peek);
        EXPECT_EQ(pl(p2).current_index, 1);  // the next tab is not reset by a peek
        restore_letters(c.missing);
    }
    // With repeat 3 and the track deleted, the peek says nothing while the automatic step
    // goes on with the next playable track.
    svc->set_repeat_mode(PL_REPEAT_TRACK);
    select(svc->resolve_track(id('A'), p1));
    remove_letters("A");
    EXPECT_EQ(letter(svc->peek_next_auto(p1, id('A'))), "-");
    EXPECT_EQ(letter(svc->pick_next_auto()), "B");
    restore_letters("A");

    const auto b = id('B');
    svc->remove_tracks(p1, {b});
    EXPECT_EQ(svc->peek_next_auto(p1, b), ResolvedTrack{});
    EXPECT_EQ(svc->peek_next_auto(0, 0), ResolvedTrack{});
    EXPECT_EQ(svc->peek_next_auto(999, id('A')), ResolvedTrack{});
}

}  // namespace
}  // namespace vantoli
