// The coordinator's queue, commands, queries and time-outs, and its bus gateway.

#include <QVariantMap>

#include "services/coordinator/coordinator_fixture.h"
#include "vantoli/services/coordinator/coordinator_bus_handler.h"

namespace vantoli {
namespace {

using Coordinator = CoordinatorFixture;

TEST_F(Coordinator, GatewayTakesTheCommandRangeAndTheAnswersAndStampsItsSender) {
    // 518 (the internal advance) and 519 lie outside the command range.
    cmd(PB_CMD_NEXT_AUTO);
    cmd(519);
    settle();
    EXPECT_EQ(sent_count(), 0u);
    cmd(PB_CMD_PLAY_SELECTED, L({1, 5}));
    settle();
    EXPECT_EQ(sent_ops(), (std::vector<std::int64_t>{TR_CMD_STOP, PL_RESOLVE_TRACK}));
    for (const auto& m : sent()) EXPECT_EQ(m->sender, T_PLAYBACK);
    const auto q = last_query();
    EXPECT_EQ(q->target, T_PLAYLISTS_SERVICE);
    EXPECT_EQ(q->reply_to, T_PLAYBACK);
    EXPECT_EQ(q->payload.toList(), L({1, 5}));
    // A time-out message from anyone but the coordinator itself ends nothing.
    bus->post(BusMessage(T_PLAYBACK, PB_INTERNAL_QUERY_TIMEOUT, L({qlonglong(q->corr_id)}), q->corr_id, 0, T_UI));
    settle();
    ASSERT_TRUE(coord->active());
    EXPECT_EQ(coord->active()->corr_id, q->corr_id);
    cmd(PB_CMD_PLAY_BOOKMARK, L({3}));  // 517 is a command too: it waits behind the query
    settle();
    EXPECT_EQ(coord->queued_count(), 1u);
}

TEST_F(Coordinator, CorrelationIdsStartAtTwoAndWrapToOne) {
    cmd(PB_CMD_NEXT);
    settle();
    EXPECT_EQ(last_query()->corr_id, 2);
    cmd(PB_CMD_STOP);
    coord->_set_last_corr(2147483646);
    cmd(PB_CMD_NEXT);
    settle();
    EXPECT_EQ(last_query()->corr_id, 2147483647);
    cmd(PB_CMD_NEXT);  // waits behind the query
    cmd(PB_CMD_STOP);
    cmd(PB_CMD_PREV);
    settle();
    EXPECT_EQ(last_query()->corr_id, 1);
    EXPECT_EQ(last_query()->opcode, PL_PICK_PREV);
}

TEST_F(Coordinator, FullQueueLosesItsNewestWaitingCommand) {
    cmd(PB_CMD_NEXT);
    for (int i = 1; i <= 33; ++i) cmd(PB_CMD_SEEK, L({i / 100.0}));
    settle();
    EXPECT_EQ(coord->queued_count(), 32u);
    const auto seeks_before = sent(TR_CMD_SEEK).size();
    answer(last_query()->corr_id, L({0, 0, ""}));  // nothing found; the queue runs
    ASSERT_TRUE(wait_sent(TR_CMD_SEEK, seeks_before + 32));
    std::vector<double> positions;
    for (const auto& m : sent(TR_CMD_SEEK)) positions.push_back(m->payload.toList().at(0).toDouble());
    std::vector<double> expected;
    for (int i = 1; i <= 31; ++i) expected.push_back(i / 100.0);
    expected.push_back(0.33);
    EXPECT_EQ(positions, expected);

    for (int asked : {0, 1, 2, 3, 4, 7}) {
        make(asked);
        EXPECT_EQ(coord->fifo_max(), std::max(4, asked)) << asked;
    }
}

TEST_F(Coordinator, StopIsNeverQueuedAndEmptiesTheQueue) {
    cmd(PB_CMD_NEXT);
    for (int i = 0; i < 32; ++i) cmd(PB_CMD_PAUSE);
    settle();
    const auto stale = last_query()->corr_id;
    const auto before = sent_count();
    cmd(PB_CMD_STOP);
    settle();
    EXPECT_EQ(coord->queued_count(), 0u);
    EXPECT_FALSE(coord->active());
    EXPECT_EQ(sent_ops(before), (std::vector<std::int64_t>{TR_CMD_STOP}));
    // The dropped query's late answer plays nothing and runs nothing.
    answer(stale, L({1, 2, "/x.wav"}));
    settle();
    EXPECT_EQ(sent_count(), before + 1);
    // Idle, a stop still stops the transport.
    cmd(PB_CMD_STOP);
    settle();
    EXPECT_EQ(sent_ops(before), (std::vector<std::int64_t>{TR_CMD_STOP, TR_CMD_STOP}));
}

TEST_F(Coordinator, SeekClampsItsPositionAndFallsBackToTheStart) {
    struct Case {
        QVariant payload;
        double sent;
    };
    const std::vector<Case> cases = {
        {L({1.7}), 1.0}, {L({-0.2}), 0.0},        {L({0.25}), 0.25},      {L({"0.5"}), 0.5}, {L({}), 0.0},
        {L({0.3, 0.4}), 0.0}, {L({"half"}), 0.0}, {QVariant(), 0.0},      {L({QVariantMap{}}), 0.0},
    };
    for (const auto& c : cases) cmd(PB_CMD_SEEK, c.payload);
    ASSERT_TRUE(wait_sent(TR_CMD_SEEK, cases.size()));
    const auto seeks = sent(TR_CMD_SEEK);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_EQ(seeks[i]->payload.toList().size(), 1);
        EXPECT_DOUBLE_EQ(seeks[i]->payload.toList().at(0).toDouble(), cases[i].sent) << i;
        EXPECT_EQ(seeks[i]->target, T_TRANSPORT);
    }
}

TEST_F(Coordinator, PlayCommandsWithoutATargetAreIgnoredAndTheNextCommandRuns) {
    // Each ignored play is followed by a pause, which must still go out.
    const std::vector<std::pair<std::int64_t, QVariant>> ignored = {
        {PB_CMD_PLAY_SELECTED, L({3, 0})},  {PB_CMD_PLAY_SELECTED, L({3})},     {PB_CMD_PLAY_SELECTED, L({})},
        {PB_CMD_PLAY_SELECTED, L({3, "7"})}, {PB_CMD_PLAY_SELECTED, L({3, -2})}, {PB_CMD_PLAY_SELECTED, QVariant(5)},
        {PB_CMD_PLAY_BOOKMARK, L({0})},     {PB_CMD_PLAY_BOOKMARK, L({-5})},    {PB_CMD_PLAY_BOOKMARK, L({})},
        {PB_CMD_PLAY_BOOKMARK, L({"x"})},   {PB_CMD_PLAY_BOOKMARK, L({1, 2})},
    };
    for (const auto& [op, payload] : ignored) {
        cmd(op, payload);
        cmd(PB_CMD_PAUSE);
    }
    settle();
    EXPECT_EQ(sent_ops(), std::vector<std::int64_t>(ignored.size(), TR_CMD_PAUSE));

    // Playlist 0 is a playlist like any other; a bookmark id given as text is read.
    cmd(PB_CMD_PLAY_SELECTED, L({0, 7}));
    settle();
    EXPECT_EQ(last_query()->payload.toList(), L({0, 7}));
    cmd(PB_CMD_STOP);
    cmd(PB_CMD_PLAY_BOOKMARK, L({"12"}));
    ASSERT_TRUE(wait_sent(BM_RESOLVE));
    const auto lookup = sent(BM_RESOLVE).back();
    EXPECT_EQ(lookup->payload.toList(), L({12}));
    EXPECT_EQ(lookup->reply_to, T_PLAYBACK);
    EXPECT_EQ(lookup->target, T_BOOKMARKS_SERVICE);
}

TEST_F(Coordinator, NavigationStopsTheTransportFirstExceptTheAutomaticAdvance) {
    struct Case {
        std::int64_t op;
        std::int64_t query;
    };
    for (const Case& c : {Case{PB_CMD_NEXT, PL_PICK_NEXT}, Case{PB_CMD_PREV, PL_PICK_PREV},
                          Case{PB_CMD_PLAY_CURRENT_OR_FIRST, PL_PICK_CURRENT_OR_FIRST}}) {
        const auto from = sent_count();
        cmd(c.op);
        settle();
        EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{TR_CMD_STOP, c.query})) << c.op;
        EXPECT_EQ(last_query()->payload.toList(), L({}));
        answer(last_query()->corr_id, L({0, 0, ""}));
        settle();
    }
    play(2, 9);
    const auto from = sent_count();
    finished(2, 9);
    settle();
    EXPECT_EQ(sent_ops(from), (std::vector<std::int64_t>{PL_PICK_NEXT_AUTO}));
}

TEST_F(Coordinator, CommandsWithoutAQueryRunInOrderAndWaitBehindAQuery) {
    cmd(PB_CMD_PAUSE);
    cmd(PB_CMD_NEXT);
    cmd(PB_CMD_PAUSE);
    cmd(PB_CMD_SEEK, L({0.5}));
    settle();
    EXPECT_EQ(sent_ops(), (std::vector<std::int64_t>{TR_CMD_PAUSE, TR_CMD_STOP, PL_PICK_NEXT}));
    answer(last_query()->corr_id, L({1, 4, "/b.wav"}));
    ASSERT_TRUE(wait_sent(TR_CMD_SEEK));
    EXPECT_EQ(sent_ops(), (std::vector<std::int64_t>{TR_CMD_PAUSE, TR_CMD_STOP, PL_PICK_NEXT, PL_SET_ACTIVE,
                                                     PL_SELECT_TRACK, TR_CMD_PLAY, TR_CMD_PAUSE, TR_CMD_SEEK}));
}

TEST_F(Coordinator, AnswersMatchOnlyTheQueryInFlight) {
    cmd(PB_CMD_PLAY_SELECTED, L({1, 5}));
    cmd(PB_CMD_PAUSE);
    settle();
    const auto corr = last_query()->corr_id;
    const auto before = sent_count();
    answer(corr + 1, L({1, 5, "/a.wav"}));  // foreign
    answer(0, L({1, 5, "/a.wav"}));         // no correlation at all
    settle();
    EXPECT_EQ(sent_count(), before);
    EXPECT_EQ(coord->queued_count(), 1u);
    answer(corr, L({1, 5, "/a.wav"}));
    answer(corr, L({1, 5, "/a.wav"}));  // the second copy finds nothing
    ASSERT_TRUE(wait_sent(TR_CMD_PAUSE));
    settle();
    EXPECT_EQ(sent(TR_CMD_PLAY).size(), 1u);
    // The first play after a start asks for the resume point (there is none) before it plays.
    EXPECT_EQ(sent_ops(before),
              (std::vector<std::int64_t>{BM_RESOLVE, PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY, TR_CMD_PAUSE}));
}

TEST_F(Coordinator, TrackAnswersShapeThePlayCommand) {
    QVariantMap meta{{"dur_ms", 1000}, {"sample_rate", 44100}, {"bitrate", 0}, {"channels", 2}};
    struct Case {
        QVariant answer;
        std::vector<std::int64_t> ops;  // after the answer
        QVariantList play;              // empty: no play
    };
    const std::vector<Case> cases = {
        {L({4, 9, "/a.wav"}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({4, 9, "/a.wav"})},
        {L({4, 9, "/a.wav", QVariantMap{}}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({4, 9, "/a.wav"})},
        {L({4, 9, "/a.wav", "not a map"}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({4, 9, "/a.wav"})},
        {L({4, 9, "/a.wav", meta, "x"}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({4, 9, "/a.wav", 0.0, meta})},
        {L({0, 9, "/a.wav"}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({0, 9, "/a.wav"})},
        {L({"4", "9", "/a.wav"}), {PL_SET_ACTIVE, PL_SELECT_TRACK, TR_CMD_PLAY}, L({4, 9, "/a.wav"})},
        // A path with no playlist or track to select is played all the same.
        {L({-1, 9, "/a.wav"}), {TR_CMD_PLAY}, L({-1, 9, "/a.wav"})},
        {L({4, 0, "/a.wav"}), {TR_CMD_PLAY}, L({4, 0, "/a.wav"})},
        // No path, or too few values: nothing found, which for Next is the end of the playlist.
        {L({3, 9}), {TR_CMD_STOP}, {}},
        {L({0, 0, ""}), {TR_CMD_STOP}, {}},
        {QVariant("x"), {TR_CMD_STOP}, {}},
    };
    for (const Case& c : cases) {
        cmd(PB_CMD_NEXT);
        settle();
        const auto corr = last_query()->corr_id;
        const auto from = sent_count();
        answer(corr, c.answer);
        settle();
        EXPECT_EQ(sent_ops(from), c.ops) << c.answer.toList().size();
        if (!c.play.isEmpty()) {
            EXPECT_EQ(sent(TR_CMD_PLAY).back()->payload.toList(), c.play);
            if (c.ops.size() == 3) {
                EXPECT_EQ(sent(PL_SET_ACTIVE).back()->payload.toList(), L({c.play[0]}));
                EXPECT_EQ(sent(PL_SELECT_TRACK).back()->payload.toList(), L({c.play[0], c.play[1]}));
            }
        }
        EXPECT_FALSE(coord->active());
    }
    // Ids that are no integers make the answer unreadable: the query stays for its time-out.
    cmd(PB_CMD_NEXT);
    settle();
    const auto from = sent_count();
    answer(last_query()->corr_id, L({"four", 9, "/a.wav"}));
    answer(last_query()->corr_id, L({4, QVariant(), "/a.wav"}));
    settle();
    EXPECT_EQ(sent_count(), from);
    EXPECT_TRUE(coord->active());
}

// A play that finds nothing: the end of the playlist (or an empty one) stops playback without a
// word, whichever command asked; a track the listener chose that has left its playlist is said
// not to be found, in a text of its own and no number; a chosen track whose file is gone (named
// by its ids, without a path) was told of by the playlists service, so nothing more is said,
// though a bookmark on it is still marked.
TEST_F(Coordinator, NothingToPlayStopsQuietlyAndOnlyAChosenTrackNotFoundIsSaid) {
    struct Case {
        const char* what;
        std::int64_t op;
        QVariantList payload;
        QVariantList answer;
        std::vector<std::int64_t> ops;  // after the answer
        QVariantList said;              // the PBE_ERROR's payload, when one is sent
    };
    const std::vector<Case> cases = {
        {"next at the last track", PB_CMD_NEXT, {}, L({0, 0, ""}), {TR_CMD_STOP}, {}},
        {"previous at the first", PB_CMD_PREV, {}, L({0, 0, ""}), {TR_CMD_STOP}, {}},
        {"play in an empty playlist", PB_CMD_PLAY_CURRENT_OR_FIRST, {}, L({0, 0, ""}), {TR_CMD_STOP}, {}},
        {"a chosen track that left its playlist", PB_CMD_PLAY_SELECTED, L({4, 9}), L({0, 0, ""}),
         {TR_CMD_STOP, PBE_ERROR}, L({"Track not found"})},
        {"a chosen track whose file is gone", PB_CMD_PLAY_SELECTED, L({4, 9}), L({4, 9, ""}), {TR_CMD_STOP}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmd(c.op, c.payload);
        settle();
        const auto corr = last_query()->corr_id;
        const auto from = sent_count();
        answer(corr, c.answer);
        settle();
        EXPECT_EQ(sent_ops(from), c.ops);
        if (!c.said.isEmpty()) {
            EXPECT_EQ(sent(PBE_ERROR).back()->payload.toList(), c.said);
            EXPECT_EQ(sent(PBE_ERROR).back()->target, T_UI);
        }
        EXPECT_FALSE(coord->active());
    }

    // The end of the book: the last chapter finishes, the automatic step finds nothing.
    play(4, 9);
    finished(4, 9);
    ASSERT_TRUE(wait_sent(PL_PICK_NEXT_AUTO));
    settle();
    const auto from = sent_count();
    answer(sent(PL_PICK_NEXT_AUTO).back()->corr_id, L({0, 0, ""}));
    settle();
    EXPECT_EQ(sent_ops(from), std::vector<std::int64_t>{TR_CMD_STOP});
    EXPECT_EQ(sent(PBE_ERROR).size(), 1u) << "only the chosen track that left its playlist was said";

    // A bookmark on a track whose file is gone is marked, and nothing more is said of it.
    bookmarks.put(9, test::ScriptedBookmarks::record(9, 4, 9, 0.5, "/gone.wav"));
    cmd(PB_CMD_PLAY_BOOKMARK, L({9}));
    ASSERT_TRUE(wait_sent(PL_RESOLVE_TRACK, 4));
    settle();
    const auto before = sent_count();
    answer(sent(PL_RESOLVE_TRACK).back()->corr_id, L({4, 9, ""}));
    settle();
    EXPECT_EQ(sent_ops(before), (std::vector<std::int64_t>{TR_CMD_STOP, BM_INVALIDATE}));
    EXPECT_EQ(bookmarks.received(BM_INVALIDATE).back()->payload.toList(), L({9, "TRACK_NOT_FOUND"}));
}

TEST_F(Coordinator, UnansweredQueriesTimeOutAndTheQueueMovesOn) {
    make(32, 0.05);
    bookmarks.ignore(9);
    cmd(PB_CMD_PLAY_SELECTED, L({1, 5}));
    cmd(PB_CMD_PAUSE);
    ASSERT_TRUE(wait_sent(TR_CMD_PAUSE));
    settle();
    EXPECT_EQ(sent_ops(), (std::vector<std::int64_t>{TR_CMD_STOP, PL_RESOLVE_TRACK, TR_CMD_STOP, PBE_ERROR,
                                                     TR_CMD_PAUSE}));
    const auto err = sent(PBE_ERROR).back();
    EXPECT_EQ(err->payload.toList(), L({"Track resolution timeout"}));
    EXPECT_EQ(err->corr_id, 2);
    // The late answer is stale.
    const auto before = sent_count();
    answer(2, L({1, 5, "/a.wav"}));
    settle();
    EXPECT_EQ(sent_count(), before);

    // A bookmark lookup that goes unanswered: a failure report, and the bookmark is left alone.
    cmd(PB_CMD_PLAY_BOOKMARK, L({9}));
    ASSERT_TRUE(wait_sent(PBE_PLAYBACK_START_FAILED));
    settle();
    EXPECT_EQ(sent_ops(before), (std::vector<std::int64_t>{TR_CMD_STOP, BM_RESOLVE, TR_CMD_STOP,
                                                           PBE_PLAYBACK_START_FAILED}));
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).back()->payload.toList(),
              L({9, "RESOLVE_TIMEOUT", "Bookmark resolution timeout"}));
    EXPECT_TRUE(bookmarks.received(BM_INVALIDATE).empty());
}

TEST_F(Coordinator, TheTrackQueryOfABookmarkTimesOutAsABookmarkPlay) {
    make(32, 0.05);
    bookmarks.put(9, test::ScriptedBookmarks::record(9, 2, 5, 0.5, "/b.wav"));
    cmd(PB_CMD_PLAY_BOOKMARK, L({9}));
    ASSERT_TRUE(wait_sent(PBE_PLAYBACK_START_FAILED));
    settle();
    EXPECT_EQ(sent_ops(), (std::vector<std::int64_t>{TR_CMD_STOP, BM_RESOLVE, PL_RESOLVE_TRACK, TR_CMD_STOP,
                                                     PBE_PLAYBACK_START_FAILED}));
    const auto q = sent(PL_RESOLVE_TRACK).back();
    EXPECT_EQ(q->payload.toList(), L({2, 5, "/b.wav"}));
    EXPECT_EQ(sent(PBE_PLAYBACK_START_FAILED).back()->corr_id, q->corr_id);
    EXPECT_TRUE(bookmarks.received(BM_INVALIDATE).empty());
}

TEST(CoordinatorTimer, ATimeOutIsPostedAgainUntilItsQueryEnds) {
    // The timer alone, on a bus with no coordinator: nothing ends the query, so its time-out
    // keeps coming, and a cancelled entry stops it.
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    auto timer = std::make_unique<QueryTimer>(bus, 0.05);
    timer->schedule(7, 0.0);
    auto is_timeout = [](std::int64_t corr) {
        return [corr](const BusMessage& m) {
            return m.opcode == PB_INTERNAL_QUERY_TIMEOUT && m.sender == T_PLAYBACK && m.corr_id == corr &&
                   m.target == T_PLAYBACK;
        };
    };
    EXPECT_TRUE(tap.wait_count(is_timeout(7), 3));
    timer->cancel(7);
    // Another entry keeps the thread busy; the cancelled one is not posted again meanwhile.
    timer->schedule(8, 0.0);
    ASSERT_TRUE(tap.wait_count(is_timeout(8), 2));
    const auto after_cancel = tap.matching(is_timeout(7)).size();
    ASSERT_TRUE(tap.wait_count(is_timeout(8), 5));
    EXPECT_EQ(tap.matching(is_timeout(7)).size(), after_cancel);
    timer.reset();
    bus->shutdown(1.0);
}

TEST(CoordinatorTimer, AnEntryCancelledWhileTheTimerWaitsForItLeavesTheTimerWorking) {
    // The timer waits for the earliest entry; cancelling that very entry and then scheduling
    // another wakes it with the entry gone (a fault the address sanitizer shows).
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    auto timer = std::make_unique<QueryTimer>(bus, 30.0);
    auto is_timeout = [](std::int64_t corr) {
        return [corr](const BusMessage& m) { return m.opcode == PB_INTERNAL_QUERY_TIMEOUT && m.corr_id == corr; };
    };
    timer->schedule(1, 20.0);
    timer->schedule(3, 0.0);
    // Once 3 has fired (and is due again only in 30 s) the timer waits for entry 1.
    ASSERT_TRUE(tap.wait_count(is_timeout(3), 1));
    timer->cancel(1);
    timer->schedule(2, 0.0);
    ASSERT_TRUE(tap.wait_count(is_timeout(2), 1));
    EXPECT_TRUE(tap.matching(is_timeout(1)).empty());
    timer.reset();
    bus->shutdown(1.0);
}

TEST_F(Coordinator, UnknownOpcodesAreLoggedAndSkipped) {
    coord->on_command(600, QVariant());
    const auto lines = logger->lines();
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.first == LogLevel::Warning && l.second == "[COORD] ignore unknown op=600";
    });
    EXPECT_TRUE(logged);
    EXPECT_EQ(sent_count(), 0u);
    // The gateway logs what it receives and sends under its own tag.
    cmd(PB_CMD_PAUSE);
    settle();
    const auto after = logger->lines();
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& l) {
        return l.second.rfind("[COORD-GW <-] target=40 opcode=515", 0) == 0;
    }));
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [](const auto& l) {
        return l.second.rfind("[COORD-GW ->] target=50 opcode=1002 sender=40", 0) == 0;
    }));
}

}  // namespace
}  // namespace vantoli
