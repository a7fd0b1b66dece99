// Bookmark plays, the end of a track and transport errors.

#include <QVariantMap>
#include <functional>

#include "services/coordinator/coordinator_fixture.h"

namespace vantoli {
namespace {

using test::ScriptedBookmarks;
using CoordinatorAnswers = CoordinatorFixture;

TEST_F(CoordinatorAnswers, ABookmarkPlayResumesAtItsPosition) {
    struct Case {
        QVariant position;
        double start;
    };
    const std::vector<Case> cases = {{0.25, 0.25}, {1.7, 1.0}, {-0.2, 0.0}, {"x", 0.0}, {QVariant(), 0.0}, {0.0, 0.0}};
    QVariantMap meta{{"dur_ms", 2000}, {"sample_rate", 48000}, {"bitrate", 0}, {"channels", 2}};
    qlonglong bid = 10;
    for (const Case& c : cases) {
        QVariantMap rec = ScriptedBookmarks::record(bid, 3, 8, 0.0, "/book/ch02.wav");
        rec.insert("position", c.position);
        bookmarks.put(bid, rec);
        const auto from = sent_count();
        cmd(PB_CMD_PLAY_BOOKMARK, L({bid}));
        ASSERT_TRUE(wait_sent(PL_RESOLVE_TRACK, static_cast<std::size_t>(bid - 9)));
        const auto q = sent(PL_RESOLVE_TRACK).back();
        EXPECT_EQ(q->payload.toList(), L({3, 8, "/book/ch02.wav"}));
        // With playback facts the position still comes fourth.
        answer(q->corr_id, bid % 2 ? L({3, 8, "/book/ch02.wav", meta}) : L({3, 8, "/book/ch02.wav"}));
        ASSERT_TRUE(wait_sent(TR_CMD_PLAY, static_cast<std::size_t>(bid - 9)));
        EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP, BM_RESOLVE, PL_RESOLVE_TRACK, BM_RESTORE,
                                                             PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}));
        const QVariantList play = sent(TR_CMD_PLAY).back()->payload.toList();
        QVariantList expected = L({3, 8, "/book/ch02.wav", c.start});
        if (bid % 2) expected.append(meta);
        EXPECT_EQ(play, expected) << bid;
        EXPECT_EQ(bookmarks.received(BM_RESTORE).back()->payload.toList(), L({bid}));
        ++bid;
    }
}

TEST_F(CoordinatorAnswers, BookmarkRecordsFindTheirTrackByPathAndPlaylistZero) {
    // The path comes from the track's metadata, else from the record itself; playlist 0 is valid,
    // and the last-playing bookmark is resolved like any other.
    const qlonglong last_playing = 4294967295LL;
    QVariantMap rec = ScriptedBookmarks::record(last_playing, 0, 4, 0.5, "");
    rec.remove("track_metadata");
    rec.insert("path", "/top/level.wav");
    bookmarks.put(last_playing, rec);
    cmd(PB_CMD_PLAY_BOOKMARK, L({last_playing}));
    ASSERT_TRUE(wait_sent(PL_RESOLVE_TRACK));
    const auto q = sent(PL_RESOLVE_TRACK).back();
    EXPECT_EQ(q->payload.toList(), L({0, 4, "/top/level.wav"}));
    answer(q->corr_id, L({0, 4, "/top/level.wav"}));
    ASSERT_TRUE(wait_sent(TR_CMD_PLAY));
    EXPECT_EQ(sent(PL_SET_ACTIVE).back()->payload.toList(), L({0}));
    EXPECT_EQ(bookmarks.received(BM_RESTORE).back()->payload.toList(), L({last_playing}));

    // Without any path the lookup goes by ids alone.
    QVariantMap bare = ScriptedBookmarks::record(5, 2, 6, 0.1, "");
    bookmarks.put(5, bare);
    cmd(PB_CMD_PLAY_BOOKMARK, L({5}));
    ASSERT_TRUE(wait_sent(PL_RESOLVE_TRACK, 2));
    EXPECT_EQ(sent(PL_RESOLVE_TRACK).back()->payload.toList(), L({2, 6}));
}

TEST_F(CoordinatorAnswers, RefusedAndBadBookmarksAreReportedAndMarked) {
    struct Case {
        qlonglong command_id;
        std::function<void()> script;
        QVariantList report;
        QVariantList invalidate;  // empty: none
    };
    const std::vector<Case> cases = {
        {7, [&] { bookmarks.refuse(7, "BOOKMARK_NOT_FOUND", ""); }, L({7, "BOOKMARK_NOT_FOUND", ""}),
         L({7, "BOOKMARK_NOT_FOUND"})},
        {8, [&] { bookmarks.refuse(8, "", "gone"); }, L({8, "RESOLVE_FAILED", "gone"}), L({8, "RESOLVE_FAILED"})},
        {11, [&] { bookmarks.put(11, ScriptedBookmarks::record(11, 3, 0, 0.5, "/a.wav")); },
         L({11, "BAD_BOOKMARK", "Bookmark has no playlist/track"}), L({11, "BAD_BOOKMARK"})},
        {12, [&] { bookmarks.put(12, ScriptedBookmarks::record(12, -1, 4, 0.5, "/a.wav")); },
         L({12, "BAD_BOOKMARK", "Bookmark has no playlist/track"}), L({12, "BAD_BOOKMARK"})},
        {13,
         [&] {
             QVariantMap r = ScriptedBookmarks::record(13, 3, 4, 0.5, "/a.wav");
             r.insert("playlist_id", "three");
             bookmarks.put(13, r);
         },
         L({13, "BAD_BOOKMARK", "Bookmark has no playlist/track"}), L({13, "BAD_BOOKMARK"})},
    };
    for (const Case& c : cases) {
        c.script();
        const auto from = sent_count();
        const auto invalidations = bookmarks.received(BM_INVALIDATE).size();
        const auto pauses = sent(TR_CMD_PAUSE).size();
        cmd(PB_CMD_PLAY_BOOKMARK, L({c.command_id}));
        cmd(PB_CMD_PAUSE);  // runs once the report is out
        ASSERT_TRUE(wait_sent(TR_CMD_PAUSE, pauses + 1));
        const auto report = sent(PBE_PLAYBACK_START_FAILED).back();
        EXPECT_EQ(report->payload.toList(), c.report) << c.command_id;
        EXPECT_EQ(report->corr_id, sent(BM_RESOLVE).back()->corr_id);
        EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP, BM_RESOLVE, PBE_PLAYBACK_START_FAILED,
                                                             BM_INVALIDATE, TR_CMD_PAUSE}));
        settle();
        ASSERT_EQ(bookmarks.received(BM_INVALIDATE).size(), invalidations + 1);
        EXPECT_EQ(bookmarks.received(BM_INVALIDATE).back()->payload.toList(), c.invalidate);
    }
}

TEST_F(CoordinatorAnswers, ARefusalWithoutAnIdNamesTheBookmarkAskedFor) {
    // An answer that names bookmark 0 with nothing else is reported for the bookmark asked for.
    bookmarks.ignore(21);
    cmd(PB_CMD_PLAY_BOOKMARK, L({21}));
    ASSERT_TRUE(wait_sent(BM_RESOLVE));
    const auto corr = sent(BM_RESOLVE).back()->corr_id;
    bus->post(BusMessage(T_PLAYBACK, BME_RESOLVE_FAILED, L({"x", "CODE", ""}), corr, 0, T_BOOKMARKS_SERVICE));
    bus->post(BusMessage(T_PLAYBACK, BME_RESOLVE_FAILED, L({0, "", ""}), corr, 0, T_BOOKMARKS_SERVICE));
    ASSERT_TRUE(wait_sent(PBE_PLAYBACK_START_FAILED));
    settle();
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).size(), 1u);
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).back()->payload.toList(), L({21, "RESOLVE_FAILED", ""}));
    EXPECT_EQ(bookmarks.received(BM_INVALIDATE).back()->payload.toList(), L({21, "RESOLVE_FAILED"}));
}

TEST_F(CoordinatorAnswers, ABookmarkWhoseTrackIsGoneIsReportedAndMarked) {
    bookmarks.put(9, ScriptedBookmarks::record(9, 2, 5, 0.5, "/gone.wav"));
    cmd(PB_CMD_PLAY_BOOKMARK, L({9}));
    ASSERT_TRUE(wait_sent(PL_RESOLVE_TRACK));
    const auto corr = sent(PL_RESOLVE_TRACK).back()->corr_id;
    const auto from = sent_count();
    answer(corr, L({0, 0, ""}));
    ASSERT_TRUE(wait_sent(PBE_PLAYBACK_START_FAILED));
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP, BM_INVALIDATE, PBE_PLAYBACK_START_FAILED}));
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).back()->payload.toList(), L({9, "TRACK_NOT_FOUND", "Track not found"}));
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).back()->corr_id, corr);
    EXPECT_EQ(bookmarks.received(BM_INVALIDATE).back()->payload.toList(), L({9, "TRACK_NOT_FOUND"}));
    // Unreadable bookmark answers leave the lookup to its time-out.
    bookmarks.ignore(4);
    cmd(PB_CMD_PLAY_BOOKMARK, L({4}));
    ASSERT_TRUE(wait_sent(BM_RESOLVE, 2));
    const auto lookup = sent(BM_RESOLVE).back()->corr_id;
    const auto before = sent_count();
    bus->post(BusMessage(T_PLAYBACK, BME_RESOLVED, L({}), lookup, 0, T_BOOKMARKS_SERVICE));
    bus->post(BusMessage(T_PLAYBACK, BME_RESOLVED, L({QVariantMap{}, 1}), lookup, 0, T_BOOKMARKS_SERVICE));
    bus->post(BusMessage(T_PLAYBACK, BME_RESOLVE_FAILED, L({4, "X"}), lookup, 0, T_BOOKMARKS_SERVICE));
    settle();
    EXPECT_EQ(sent_count(), before);
    ASSERT_TRUE(coord->active());
    EXPECT_EQ(coord->active()->corr_id, lookup);
}

TEST_F(CoordinatorAnswers, OnlyTheEndOfTheTrackLastStartedMovesOn) {
    play(2, 9);
    EXPECT_EQ(coord->playing(), std::make_pair(std::int64_t{2}, std::int64_t{9}));
    const auto from = sent_count();
    finished(2, 8);  // another track
    finished(3, 9);
    bus->post(BusMessage(T_PLAYBACK, TRE_FINISHED, L({2}), 0, 0, T_TRANSPORT));
    bus->post(BusMessage(T_PLAYBACK, TRE_FINISHED, L({"two", 9, ""}), 0, 0, T_TRANSPORT));
    settle();
    EXPECT_EQ(sent_count(), from);
    finished(2, 9);
    finished(2, 9);  // a second report of the same end
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{PL_PICK_NEXT_AUTO}));
    EXPECT_FALSE(coord->playing());
}

// A plain play keeps the listener's place: while the track the coordinator started is still the
// transport's (playing or paused), it is resumed, not picked and started over. Once that track
// has ended, been stopped or failed, a plain play picks one again.
TEST_F(CoordinatorAnswers, APlainPlayResumesTheTrackItStartedInsteadOfStartingOver) {
    auto plain_play = [&] {
        const auto from = sent_count();
        cmd(PB_CMD_PLAY_CURRENT_OR_FIRST);
        settle();
        return sent_ops(from);
    };
    const std::vector<std::int64_t> resume{TR_CMD_RESUME};
    const std::vector<std::int64_t> pick{TR_CMD_STOP, PL_PICK_CURRENT_OR_FIRST};
    auto no_track = [&] {
        const auto query = last_query();
        ASSERT_TRUE(query);
        answer(query->corr_id, L({0, 0, ""}));
        settle();
    };

    const struct {
        const char* what;
        std::function<void()> end;
    } endings[] = {
        {"stopped", [&] { cmd(PB_CMD_STOP); }},
        {"finished", [&] { finished(2, 9); }},
        {"failed", [&] { bus->post(BusMessage(T_PLAYBACK, TRE_ERROR, L({"gone"}), 0, 0, T_TRANSPORT)); }},
    };
    for (const auto& e : endings) {
        SCOPED_TRACE(e.what);
        play(2, 9);
        cmd(PB_CMD_PAUSE);
        settle();
        EXPECT_EQ(plain_play(), resume) << "paused";
        EXPECT_EQ(plain_play(), resume) << "playing";
        EXPECT_FALSE(coord->active());
        ASSERT_FALSE(sent(TR_CMD_RESUME).empty());
        EXPECT_EQ(sent(TR_CMD_RESUME).back()->target, T_TRANSPORT);
        e.end();
        settle();
        if (coord->active()) no_track();  // the advance after a finish finds nothing
        EXPECT_EQ(plain_play(), pick);
        no_track();
    }
}

// After a start, the first plain play of the track listening stopped in (the resume point's
// playlist, track id and file), from the play button, the tray, the mini player, the remote or a
// double click on its row, starts where the resume point stands. Any other track, or another
// file that has taken the track's id, starts at its beginning, and so does every play once a
// track has played or the listener has sought (until the listener's next Stop, below).
TEST_F(CoordinatorAnswers, TheFirstPlainPlayAfterAStartResumesTheTrackTheResumePointNames) {
    const qlonglong LAST = 4294967295LL;
    const QString chapter = "/book/ch03.wav";
    const QVariantMap meta{{"dur_ms", 60000}, {"sample_rate", 48000}, {"bitrate", 0}, {"channels", 2}};
    struct Case {
        const char* what;
        std::int64_t op;
        QVariantList resolved;  // the playlists' answer
        std::function<void(CoordinatorAnswers&)> before;
        bool asks;  // the resume point is asked for
        std::optional<double> start;
    };
    const auto resume_point = [&](CoordinatorAnswers& t) {
        t.bookmarks.put(LAST, ScriptedBookmarks::record(LAST, 0, 8, 0.54, chapter));
    };
    const std::vector<Case> cases = {
        {"play, the current track", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}), resume_point, true, 0.54},
        {"a double click on its row", PB_CMD_PLAY_SELECTED, L({0, 8, chapter, meta}), resume_point, true, 0.54},
        {"another track", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 9, "/book/ch04.wav"}), resume_point, true, {}},
        {"another file under its id", PB_CMD_PLAY_SELECTED, L({0, 8, "/elsewhere/ch03.wav"}), resume_point, true, {}},
        {"the same file in another playlist", PB_CMD_PLAY_SELECTED, L({4, 8, chapter}), resume_point, true, {}},
        {"a resume point without its file", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [&](CoordinatorAnswers& t) { t.bookmarks.put(LAST, ScriptedBookmarks::record(LAST, 0, 8, 0.54, "")); }, true,
         {}},
        {"after a seek", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [&](CoordinatorAnswers& t) {
             resume_point(t);
             t.cmd(PB_CMD_SEEK, L({0.3}));
         },
         false, {}},
        {"after another track played", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [&](CoordinatorAnswers& t) {
             resume_point(t);
             t.play(0, 2, "/book/ch01.wav");
             t.transport_error();
         },
         false, {}},
        // Last: the refusal stays for the peer's life.
        {"no resume point", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [&](CoordinatorAnswers& t) { t.bookmarks.refuse(LAST, "BOOKMARK_NOT_FOUND", ""); }, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make();  // a new start
        ASSERT_TRUE(coord->resume_armed());
        c.before(*this);
        settle();
        const auto lookups = bookmarks.received(BM_RESOLVE).size();
        const auto plays = sent(TR_CMD_PLAY).size();
        cmd(c.op, c.op == PB_CMD_PLAY_SELECTED ? L({0, 8}) : L({}));
        settle();
        const auto from = sent_count();
        answer(last_query()->corr_id, c.resolved);
        ASSERT_TRUE(wait_sent(TR_CMD_PLAY, plays + 1));
        settle();
        const std::vector<std::int64_t> played{PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY};
        std::vector<std::int64_t> ops = played;
        if (c.asks) ops.insert(ops.begin(), BM_RESOLVE);
        EXPECT_EQ(sent_ops(from), ops);
        ASSERT_EQ(bookmarks.received(BM_RESOLVE).size(), lookups + (c.asks ? 1 : 0));
        if (c.asks) {
            EXPECT_EQ(bookmarks.received(BM_RESOLVE).back()->payload.toList(), L({LAST}));
        }
        QVariantList expected = c.resolved.mid(0, 3);
        if (c.start) expected.append(*c.start);
        else if (c.resolved.size() > 3) expected.append(0.0);
        if (c.resolved.size() > 3) expected.append(meta);
        EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), expected);
        // A missing resume point is no failure of the play, and no bookmark is marked.
        EXPECT_TRUE(sent(PBE_PLAYBACK_START_FAILED).empty());
        EXPECT_TRUE(bookmarks.received(BM_INVALIDATE).empty());
        EXPECT_TRUE(bookmarks.received(BM_RESTORE).empty());

        // From then on a plain play is what it always is, until the listener stops.
        EXPECT_FALSE(coord->resume_armed());
        transport_error();
        cmd(PB_CMD_PLAY_SELECTED, L({0, 8}));
        settle();
        answer(last_query()->corr_id, L({0, 8, chapter}));
        ASSERT_TRUE(wait_sent(TR_CMD_PLAY, plays + 2));
        EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), L({0, 8, chapter}));
        EXPECT_EQ(bookmarks.received(BM_RESOLVE).size(), lookups + (c.asks ? 1 : 0));
    }
}

// The listener's Stop keeps the place: the program hands the stopped place to the bookmarks as the
// Stop passes, and the first plain play of that track after it starts there, as the first one
// after a start does. Another track starts at its beginning; a seek after the Stop, or a stop that
// is no Stop of the listener's (a failure, the end of the track), leaves plays as they are.
TEST_F(CoordinatorAnswers, AfterTheListenersStopTheFirstPlainPlayOfTheStoppedTrackResumesThere) {
    const qlonglong LAST = 4294967295LL;
    const QString chapter = "/book/ch03.wav";
    struct Case {
        const char* what;
        std::int64_t op;
        QVariantList resolved;
        std::function<void(CoordinatorAnswers&)> end;  // how the track that played ends
        bool asks;
        std::optional<double> start;
    };
    const auto stop = [](CoordinatorAnswers& t) { t.cmd(PB_CMD_STOP); };
    const std::vector<Case> cases = {
        {"play", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}), stop, true, 0.8},
        {"a double click on its row", PB_CMD_PLAY_SELECTED, L({0, 8, chapter}), stop, true, 0.8},
        {"another track", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 9, "/book/ch04.wav"}), stop, true, {}},
        {"a seek after the stop", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [](CoordinatorAnswers& t) {
             t.cmd(PB_CMD_STOP);
             t.cmd(PB_CMD_SEEK, L({0.2}));
         },
         false, {}},
        {"a failure", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [](CoordinatorAnswers& t) { t.transport_error(); }, false, {}},
        {"its end", PB_CMD_PLAY_CURRENT_OR_FIRST, L({0, 8, chapter}),
         [](CoordinatorAnswers& t) {
             t.finished(0, 8, "/book/ch03.wav");
             t.settle();
             t.answer(t.last_query()->corr_id, L({0, 0, ""}));
         },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        make();
        // The start's plain play has played the chapter: from then on plays start where they say.
        play(0, 8, chapter);
        ASSERT_FALSE(coord->resume_armed());
        // Where the program put the resume point as the track stopped.
        bookmarks.put(LAST, ScriptedBookmarks::record(LAST, 0, 8, 0.8, chapter));
        c.end(*this);
        settle();
        EXPECT_EQ(coord->resume_armed(), c.asks);
        const auto lookups = bookmarks.received(BM_RESOLVE).size();
        const auto plays = sent(TR_CMD_PLAY).size();
        cmd(c.op, c.op == PB_CMD_PLAY_SELECTED ? L({0, 8}) : L({}));
        settle();
        answer(last_query()->corr_id, c.resolved);
        ASSERT_TRUE(wait_sent(TR_CMD_PLAY, plays + 1));
        settle();
        EXPECT_EQ(bookmarks.received(BM_RESOLVE).size(), lookups + (c.asks ? 1 : 0));
        QVariantList expected = c.resolved.mid(0, 3);
        if (c.start) expected.append(*c.start);
        EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), expected);
        EXPECT_FALSE(coord->resume_armed());
    }
}

// The resume point's lookup is a query like any other: a stop drops it, and one that gets no
// answer ends as a play's time-out does. Neither plays anything, so the next plain play still
// resumes.
TEST_F(CoordinatorAnswers, AResumePointLookupThatEndsWithoutAnAnswerKeepsTheNextPlainPlayResuming) {
    const qlonglong LAST = 4294967295LL;
    bookmarks.ignore(LAST);
    const auto unanswered_lookup = [&] {
        cmd(PB_CMD_PLAY_CURRENT_OR_FIRST);
        settle();
        answer(last_query()->corr_id, L({3, 8, "/book/ch03.wav"}));
        settle();
        EXPECT_TRUE(coord->active());
        return static_cast<qlonglong>(bookmarks.received(BM_RESOLVE).back()->corr_id);
    };
    // Its time is up, as the coordinator's own timer says it.
    const auto corr = unanswered_lookup();
    bus->post(BusMessage(T_PLAYBACK, PB_INTERNAL_QUERY_TIMEOUT, L({corr}), corr, 0, T_PLAYBACK));
    ASSERT_TRUE(wait_sent(PBE_ERROR));
    settle();
    EXPECT_EQ(sent(PBE_ERROR).back()->payload.toList(), L({QString("Track resolution timeout")}));
    EXPECT_FALSE(coord->active());
    EXPECT_TRUE(coord->resume_armed());

    unanswered_lookup();
    cmd(PB_CMD_STOP);
    settle();
    EXPECT_FALSE(coord->active());
    EXPECT_TRUE(sent(TR_CMD_PLAY).empty());
    EXPECT_TRUE(coord->resume_armed());
}

TEST_F(CoordinatorAnswers, AFinishRacingAPlayOrAStopMovesNothing) {
    // The listener picks another track just as the playing one ends: the chosen track plays and
    // the late finish does not skip it.
    play(2, 9);
    cmd(PB_CMD_PLAY_SELECTED, L({2, 11}));
    finished(2, 9);
    settle();
    const auto from = sent_count();
    answer(last_query()->corr_id, L({2, 11, "/c.wav"}));
    ASSERT_TRUE(wait_sent(TR_CMD_PLAY, 2));
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}));
    EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), L({2, 11, "/c.wav"}));

    // Stop, then the finish of the track that was playing: nothing starts.
    cmd(PB_CMD_STOP);
    finished(2, 11);
    settle();
    EXPECT_EQ(sent(PL_PICK_NEXT_AUTO).size(), 0u);
    EXPECT_FALSE(coord->active());
}

TEST_F(CoordinatorAnswers, TheAdvanceWaitsBehindQueuedCommandsAndDropsTheNewestWhenFull) {
    play(1, 3);
    // The finish is accepted while idle; queue 32 pauses behind its query by holding the answer.
    finished(1, 3);
    settle();
    const auto advance = last_query();
    ASSERT_EQ(advance->opcode, PL_PICK_NEXT_AUTO);
    for (int i = 0; i < 32; ++i) cmd(PB_CMD_SEEK, L({i / 100.0}));
    settle();
    EXPECT_EQ(coord->queued_count(), 32u);
    answer(advance->corr_id, L({1, 4, "/d.wav"}));
    ASSERT_TRUE(wait_sent(TR_CMD_SEEK, 32));
    // The track started by the advance is the one whose end counts next.
    EXPECT_EQ(coord->playing(), std::make_pair(std::int64_t{1}, std::int64_t{4}));
    EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), L({1, 4, "/d.wav"}));
}

TEST_F(CoordinatorAnswers, ATransportErrorStopsEverything) {
    play(1, 3);
    cmd(PB_CMD_NEXT);
    cmd(PB_CMD_PAUSE);
    cmd(PB_CMD_PAUSE);
    settle();
    const auto stale = last_query()->corr_id;
    auto error = [&](const QVariant& payload) {
        bus->post(BusMessage(T_PLAYBACK, TRE_ERROR, payload, 0, 0, T_TRANSPORT));
    };
    // A report that does not hold exactly one message changes nothing.
    auto from = sent_count();
    error(L({}));
    error(L({"a", "b"}));
    settle();
    EXPECT_EQ(sent_count(), from);
    EXPECT_EQ(coord->queued_count(), 2u);

    error(L({"Не удалось открыть аудиофайл"}));
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP}));
    EXPECT_EQ(coord->queued_count(), 0u);
    EXPECT_FALSE(coord->active());
    answer(stale, L({1, 4, "/d.wav"}));
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP}));
    const auto lines = logger->lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.first == LogLevel::Error && l.second == "[COORD] transport error: 'Не удалось открыть аудиофайл'";
    }));

    // Idle, an error still stops the transport.
    error(L({"again"}));
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP, TR_CMD_STOP}));
}

}  // namespace
}  // namespace vantoli
