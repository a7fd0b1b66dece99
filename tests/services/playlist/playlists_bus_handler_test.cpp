// The playlists gateway: reply routing, the requests, their payload rules, and bad input.

#include <QVariantMap>

#include "services/playlist/playlists_gateway_fixture.h"

namespace vantoli {
namespace {

// The answers of one opcode among `msgs`.
std::vector<BusMessagePtr> of(const std::vector<BusMessagePtr>& msgs, std::int64_t opcode) {
    // The order of msgs is kept, so index 0 is the earliest match. No match gives an empty vector,
    // so callers check the size before they index.
    std::vector<BusMessagePtr> r;
    for (const auto& m : msgs)
        if (m->opcode == opcode) r.push_back(m);
    return r;
}

TEST_F(PlaylistsGateway, AnswersAndEventsGoWhereTheyBelong) {
    const std::int64_t pid = new_playlist("Books");
    // One target and one correlation stand for all the answers of a case. A request whose answers
    // differ in correlation, such as PL_ADD_PLAYLIST, cannot be a row here and is checked by hand
    // after the loop.
    struct Case {
        std::int64_t op;
        QVariant payload;
        std::int64_t reply_to;
        std::int64_t corr;
        std::vector<std::int64_t> opcodes;  // the answers, in order
        std::int64_t target;
        std::int64_t corr_out;
    };
    // With reply_to 0 an answer goes to the default target of its request: T_UI for most,
    // T_STORAGE for the state export, T_TRANSPORT for the peek and T_PLAYBACK for the selection. A
    // nonzero reply_to redirects most of the queries. The two page requests still answer T_UI, and
    // with correlation 0, while the state export and import keep their target and repeat the
    // correlation.
    const std::vector<Case> cases = {
        {PL_GET_LAST_ADD_DIR, L({test::I(pid)}), 0, 3, {PLE_LAST_ADD_DIR}, T_UI, 3},
        {PL_GET_LAST_ADD_DIR, L({test::I(pid)}), 90, 3, {PLE_LAST_ADD_DIR}, 90, 3},
        {PL_GET_SNAPSHOT, QVariant(), 90, 7, {PLE_SNAPSHOT, PLE_PLAYLIST_STATS}, 90, 7},
        {PL_GET_SNAPSHOT, L({1, 2}), 0, 0, {PLE_SNAPSHOT, PLE_PLAYLIST_STATS}, T_UI, 0},
        {PL_GET_PLAYLISTS_PAGE, L({0, 10}), 30, 5, {PLE_PLAYLISTS_PAGE}, T_UI, 0},
        {PL_GET_TRACKS_PAGE, L({test::I(pid), 0, 10}), 30, 5, {PLE_TRACKS_PAGE}, T_UI, 0},
        {PL_GET_PLAYLIST_STATS, L({test::I(pid)}), 30, 5, {PLE_PLAYLIST_STATS}, 30, 5},
        {PL_GET_TRACK_ROW, L({test::I(pid), 1}), 30, 5, {PLE_TRACK_ROW}, 30, 5},
        {PL_GET_TRACK_ROW, L({test::I(pid), 1}), 0, 5, {PLE_TRACK_ROW}, T_UI, 5},
        {PL_EXPORT_STATE_BYTES, L({"ignored"}), 0, 1, {PLE_STATE_BYTES}, T_STORAGE, 1},
        {PL_EXPORT_STATE_BYTES, QVariant(), 100, 1, {PLE_STATE_BYTES}, T_STORAGE, 1},
        {PL_IMPORT_STATE_BYTES, L({QByteArray()}), 90, 4, {PLE_STATE_IMPORTED}, T_UI, 4},
        {PL_RESOLVE_TRACK, L({}), 30, 4, {PLE_TRACK_RESOLVED}, 30, 4},
        {PL_PICK_NEXT, QVariant(), 0, 0, {PLE_TRACK_RESOLVED}, T_UI, 0},
        {PL_PEEK_NEXT_AUTO, L({5}), 0, 6, {PLE_NEXT_PEEKED}, T_TRANSPORT, 6},
        {PL_SELECT_TRACK, L({5, 9}), 0, 8, {PLE_TRACK_SELECTED}, T_PLAYBACK, 8},
        {PL_SELECT_TRACK, L({5, 9}), 30, 8, {PLE_TRACK_SELECTED}, 30, 8},
    };
    for (const Case& c : cases) {
        // ask takes the correlation before reply_to, the reverse of the field order in Case. Both
        // are integers, so swapping them would compile and only show as wrong targets.
        const auto got = ask(c.op, c.payload, c.corr, c.reply_to);
        std::vector<std::int64_t> ops;
        for (const auto& m : got) ops.push_back(m->opcode);
        // The whole list of opcodes is compared first, because the loop below checks nothing when
        // no answer came. It also catches a surplus answer or a changed order.
        EXPECT_EQ(ops, c.opcodes) << c.op;
        for (const auto& m : got) {
            EXPECT_EQ(m->target, c.target) << c.op;
            EXPECT_EQ(m->corr_id, c.corr_out) << c.op;
            // An answer asks for no answer itself, so its own reply_to stays 0 even when the
            // request carried one.
            EXPECT_EQ(m->reply_to, 0) << c.op;
        }
    }
    // PL_ADD_PLAYLIST: the announcement repeats the request's correlation, so the one who asked
    // knows its playlist; the change of the active playlist carries none.
    const auto made = ask(PL_ADD_PLAYLIST, L({"Audiobooks"}), 7, 90);
    // The request named 90 as reply_to, yet both messages go to T_UI: they are announcements to
    // the user interfaces, not a private answer.
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0]->opcode, PLE_PLAYLIST_ADDED);
    EXPECT_EQ(made[0]->target, T_UI);
    EXPECT_EQ(made[0]->corr_id, 7);
    EXPECT_EQ(made[1]->opcode, PLE_PLAYLIST_ACTIVE_CHANGED);
    EXPECT_EQ(made[1]->target, T_UI);
    EXPECT_EQ(made[1]->corr_id, 0);
    // PL_SET_ACTIVE: the change carries no correlation, the statistics repeat the request's.
    const auto act = ask(PL_SET_ACTIVE, L({test::I(pid)}), 12);
    ASSERT_EQ(act.size(), 2u);
    EXPECT_EQ(act[0]->opcode, PLE_PLAYLIST_ACTIVE_CHANGED);
    EXPECT_EQ(act[0]->corr_id, 0);
    EXPECT_EQ(act[1]->opcode, PLE_PLAYLIST_STATS);
    EXPECT_EQ(act[1]->corr_id, 12);
    // The value after the playlist id is the track count, 0 for this empty playlist.
    EXPECT_EQ(act[1]->payload.toList(), L({test::I(pid), 0, 0, 0}));
}

TEST_F(PlaylistsGateway, UnreadablePayloadsGetNoAnswerAndChangeNothing) {
    const std::int64_t pid = new_playlist("Keep");
    // Real tracks are needed so that a request applied in part, up to its first bad value, would
    // show in the final comparison of ids.
    add(pid, files(3));
    const auto tids = ids(pid);
    QVariantList many_ids;
    // The list repeats the three real ids, and the one bad entry sits deep inside it. A reader
    // that checked only the beginning, or that removed ids while reading, would already have
    // removed all three tracks before reaching index 54321. The list has to be refused as a whole.
    for (int i = 0; i < 100000; ++i) many_ids << test::I(tids[static_cast<std::size_t>(i % 3)]);
    many_ids[54321] = "not an id";
    // The entries cover too few values, too many, values of the wrong type and a payload that is
    // no list at all. Text is not wrong in itself: ids written as digits are read elsewhere, so
    // the bad ids here are words. A bare QVariant("1") fails because the id must be inside a list.
    const std::vector<std::pair<std::int64_t, QVariant>> bad = {
        {PL_ADD_PLAYLIST, L({})},
        {PL_ADD_PLAYLIST, L({"a", "b"})},
        {PL_ADD_PLAYLIST, QVariant()},
        {PL_ADD_PLAYLIST, L({L({"a"})})},
        {PL_REMOVE_PLAYLIST, L({test::I(pid), 2})},
        {PL_REMOVE_PLAYLIST, L({"one"})},
        {PL_RENAME_PLAYLIST, L({test::I(pid)})},
        {PL_RENAME_PLAYLIST, L({"x", "Name"})},
        {PL_SET_ACTIVE, L({})},
        {PL_SET_ACTIVE, L({QVariant()})},
        {PL_CLEAR_PLAYLIST, L({"x"})},
        {PL_CLEAR_PLAYLIST, QVariant("1")},
        {PL_REMOVE_TRACKS, L({test::I(pid)})},
        {PL_REMOVE_TRACKS, L({test::I(pid), QVariant()})},
        {PL_REMOVE_TRACKS, L({test::I(pid), 5})},
        {PL_REMOVE_TRACKS, L({test::I(pid), many_ids})},
        {PL_REORDER_TRACKS, L({test::I(pid)})},
        {PL_REORDER_TRACKS, L({test::I(pid), L({test::I(tids[2]), "b", test::I(tids[0])})})},
        {PL_MOVE_TRACKS, L({test::I(pid), L({test::I(tids[0])})})},
        {PL_MOVE_TRACKS, L({test::I(pid), L({test::I(tids[0])}), "end"})},
        {PL_SORT, L({test::I(pid)})},
        {PL_SORT, L({test::I(pid), 3, 1})},
        {PL_SORT, L({"x", 1})},
        {PL_RESCAN_ALL_TAG_METADATA, L({})},
        {PL_GET_PLAYLISTS_PAGE, L({0})},
        {PL_GET_TRACKS_PAGE, L({test::I(pid), 0})},
        {PL_GET_TRACKS_PAGE, L({test::I(pid), "a", 10})},
        {PL_GET_PLAYLIST_STATS, L({})},
        {PL_GET_TRACK_ROW, L({test::I(pid)})},
        {PL_GET_TRACK_ROW, L({"one", "two"})},
        {PL_GET_LAST_ADD_DIR, L({"x"})},
        {PL_SELECT_TRACK, L({test::I(pid), test::I(tids[0]), 1})},
        {PL_SELECT_TRACK, L({"a", test::I(tids[0])})},
        {PL_IMPORT_STATE_BYTES, L({})},
        {PL_IMPORT_STATE_BYTES, L({QByteArray("a"), QByteArray("b")})},
        {PL_IMPORT_STATE_BYTES, L({"text is no blob"})},
        {PL_EXPORT_PLAYLIST_BYTES, L({test::I(pid)})},
        {PL_EXPORT_PLAYLIST_BYTES, L({"x", "m3u"})},
        {PL_PEEK_NEXT_AUTO, L({"x", 1})},
        {PL_RESOLVE_TRACK, L({"x", 1})},
        {PL_RESOLVE_TRACK, L({QVariant()})},
        {PL_CLEAR_MEDIA_CACHE, L({"x"})},
        {PL_ADD_TRACKS, L({test::I(pid), 5})},
        {PL_ADD_TRACKS, L({test::I(pid), "/a/bare/text.wav"})},
        {PL_SET_REPEAT_MODE, L({"x"})},
        {PL_SET_PLAY_ORDER, L({L({1})})},
        // Events and opcodes of other families posted here, and internal messages from others.
        {PLE_TRACKS_ADDED, L({test::I(pid), L({})})},
        {BME_RESOLVED, L({})},
        {9999, L({})},
        {MCE_CLEARED, L({QVariantMap{}})},
        {MCE_ERROR, L({"boom"})},
        {PL_INTERNAL_ADD_CHUNK, QVariant()},
        {PL_INTERNAL_COVER_FOUND, L({0, test::I(pid), test::I(tids[0]), "/evil.png", true})},
        {PL_INTERNAL_IMPORT_READ, L({1})},
        {PL_INTERNAL_SORT_STEP, L({1, 1})},
        {PL_INTERNAL_REPLY_STEP, QVariant()},
    };
    // The snapshot is the first of the two answers, the statistics the second. Its values are the
    // active playlist, the repeat mode, the play order and the list of playlists.
    const auto snap_before = ask(PL_GET_SNAPSHOT).front()->payload.toList();
    for (const auto& [op, payload] : bad) {
        const auto got = ask(op, payload);
        std::vector<std::int64_t> ops;
        // PLE_PROGRESS is not counted as an answer, so one that arrives while a bad request is
        // handled does not fail the case.
        for (const auto& m : got)
            if (m->opcode != PLE_PROGRESS) ops.push_back(m->opcode);
        EXPECT_TRUE(ops.empty()) << "opcode " << op << " answered " << (ops.empty() ? 0 : ops.front());
    }
    const auto snap_after = ask(PL_GET_SNAPSHOT).front()->payload.toList();
    EXPECT_EQ(snap_after.at(0), snap_before.at(0));
    EXPECT_EQ(snap_after.at(1), snap_before.at(1));
    // Only the number of playlists is compared here; the tracks of this playlist and their order
    // are compared through ids below.
    EXPECT_EQ(snap_after.at(3).toList().size(), snap_before.at(3).toList().size());
    EXPECT_EQ(ids(pid), tids);
    // The repeat mode starts at -1, a value the model is not expected to hold, so a read that did
    // not happen fails the check for 0. The cover is read because PL_INTERNAL_COVER_FOUND above
    // named this very track, and a cover accepted from an outside sender would show in it.
    std::int64_t repeat = -1;
    QString cover;
    on_bus([&] {
        repeat = model->state()._repeat_mode;
        cover = model->state()._track_index.find(tids[0])->cover_ref;
    });
    EXPECT_EQ(repeat, 0);
    EXPECT_TRUE(cover.isEmpty());
}

TEST_F(PlaylistsGateway, PlaylistsAreCreatedRenamedActivatedAndRemoved) {
    auto a = ask(PL_ADD_PLAYLIST, L({"Audiobooks"}));
    ASSERT_EQ(a.size(), 2u);
    // The first value of the announcement is the new playlist's id, which the requests below use.
    const auto pid = a[0]->payload.toList().at(0).toLongLong();
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(pid), "Audiobooks"}));
    EXPECT_EQ(a[1]->payload.toList(), L({test::I(pid)}));

    // The name is trimmed before it is looked up, so "  Default " means the existing Default
    // playlist. No second one is made: the announcement carries id 0, and that playlist becomes
    // active.
    a = ask(PL_ADD_PLAYLIST, L({"  Default "}));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->payload.toList(), L({0, "Default"}));
    EXPECT_EQ(a[1]->payload.toList(), L({0}));
    // An empty name is not refused but replaced by a standard one.
    a = ask(PL_ADD_PLAYLIST, L({""}));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->payload.toList().at(1), "New Playlist");

    // The rename event carries the name as asked; the service keeps it trimmed.
    a = ask(PL_RENAME_PLAYLIST, L({test::I(pid), "  Sci-Fi  "}));
    // A single message: a rename does not touch the active playlist and brings no statistics.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(pid), "  Sci-Fi  "}));
    QString stored;
    // The model is read through on_bus rather than from the test directly, as the gateway works on
    // the same model.
    on_bus([&] { stored = model->find_playlist(pid)->name; });
    EXPECT_EQ(stored, "Sci-Fi");
    // Four refusals, all silent: a name that is blank once trimmed, a rename of the Default
    // playlist, the name Default for another playlist, and an id that no playlist has.
    for (const QVariantList& refused : {L({test::I(pid), "   "}), L({0, "Any"}), L({test::I(pid), "Default"}), L({999, "X"})})
        EXPECT_TRUE(ask(PL_RENAME_PLAYLIST, refused).empty());

    // The two messages are the change of the active playlist and its statistics. An unknown id
    // brings neither.
    EXPECT_EQ(ask(PL_SET_ACTIVE, L({test::I(pid)})).size(), 2u);
    EXPECT_EQ(ask(PL_SET_ACTIVE, L({test::I(pid)})).size(), 2u);  // again, though already active
    EXPECT_TRUE(ask(PL_SET_ACTIVE, L({999})).empty());

    // The Default playlist cannot be removed, and the refusal is silent.
    EXPECT_TRUE(ask(PL_REMOVE_PLAYLIST, L({0})).empty());
    // The playlist removed here is the active one, made so just above, yet the only answer is the
    // removal itself. No separate message announces which playlist is active now.
    a = ask(PL_REMOVE_PLAYLIST, L({test::I(pid)}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->opcode, PLE_PLAYLIST_REMOVED);
    // The payload is not read for this request, so a surplus value does not make it unreadable.
    // The event carries an empty list, not the ids of what went.
    a = ask(PL_REMOVE_ALL_PLAYLIST, L({"ignored"}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->opcode, PLE_PLAYLIST_ALL_REMOVED);
    EXPECT_EQ(a[0]->payload.toList(), L({}));
}

TEST_F(PlaylistsGateway, TracksAreRemovedReorderedMovedAndCleared) {
    const auto pid = new_playlist();
    add(pid, files(3));
    // The ids are taken once, in the order of adding, and not read again. Every t[i] below
    // therefore means the track added at place i, wherever it stands by then.
    auto t = ids(pid);
    // Reordered to (t2, t0, t1), then cleared: the event lists the ids in playlist order.
    auto a = ask(PL_REORDER_TRACKS, L({test::I(pid), L({test::I(t[2]), test::I(t[0]), test::I(t[1])})}));
    // Only the reorder event is counted, so other messages may accompany it.
    ASSERT_EQ(of(a, PLE_TRACKS_REORDERED).size(), 1u);
    EXPECT_TRUE(ask(PL_REORDER_TRACKS, L({test::I(pid), L({test::I(t[2])})})).empty());  // refused: too few

    // An empty or null list of ids moves nothing and gives no event. Only a list with ids in it is
    // announced.
    EXPECT_TRUE(ask(PL_MOVE_TRACKS, L({test::I(pid), L({}), 0})).empty());
    EXPECT_TRUE(ask(PL_MOVE_TRACKS, L({test::I(pid), QVariant(), 0})).empty());
    a = ask(PL_MOVE_TRACKS, L({test::I(pid), L({test::I(t[1])}), 0}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(pid), L({test::I(t[1])}), 0}));
    // The order was (t2, t0, t1) after the reordering. Moving t1 to position 0 gives (t1, t2, t0),
    // and the other two keep their order.
    EXPECT_EQ(ids(pid), (std::vector<std::int64_t>{t[1], t[2], t[0]}));

    // Ids given as text are read; the event lists every id asked for, also one of another playlist.
    const auto other = new_playlist("Other");
    // The second playlist supplies an id that exists but belongs elsewhere, which is a different
    // case from an id nobody has.
    add(other, files(1, "x"));
    const auto stranger = ids(other).at(0);
    a = ask(PL_REMOVE_TRACKS, L({test::I(pid), L({QString::number(t[2]), test::I(stranger)})}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->opcode, PLE_TRACKS_REMOVED);
    // The event repeats the request's ids and is no list of what really went: the stranger is
    // named in it but stays in its own playlist, as the next check shows. A listener must cope
    // with ids it does not hold.
    EXPECT_EQ(as_ids(a[0]->payload.toList().at(1)), (std::vector<std::int64_t>{t[2], stranger}));
    EXPECT_EQ(ids(other).size(), 1u);
    EXPECT_TRUE(ask(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(stranger)})})).empty());  // nothing removed

    a = ask(PL_CLEAR_PLAYLIST, L({test::I(pid)}));
    ASSERT_EQ(a.size(), 1u);
    // After the removal of t2 the playlist is (t1, t0). The event follows that order and not the
    // order of adding, which would be (t0, t1).
    EXPECT_EQ(as_ids(a[0]->payload.toList().at(1)), (std::vector<std::int64_t>{t[1], t[0]}));
    EXPECT_TRUE(ask(PL_CLEAR_PLAYLIST, L({test::I(pid)})).empty());  // already empty
}

TEST_F(PlaylistsGateway, QueriesAndSettingsAnswerWithTheServiceValues) {
    const auto pid = new_playlist("Books");
    const QStringList paths = files(3);
    // The optional third value is the folder the files were chosen from. It comes back below as
    // the answer to PL_GET_LAST_ADD_DIR.
    post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths), "/chosen/folder"}));
    // The snapshot must not be taken before all three tracks are in, so the test waits here.
    settle();
    const auto snap = ask(PL_GET_SNAPSHOT);
    ASSERT_EQ(snap.size(), 2u);
    const QVariantList s = snap[0]->payload.toList();
    ASSERT_EQ(s.size(), 4);
    EXPECT_EQ(s.at(0).toLongLong(), pid);
    const QVariantList lists = s.at(3).toList();
    // The Default playlist is always listed, at index 0, so the one created here is at index 1. An
    // entry begins with the playlist's id, its name and its rows.
    ASSERT_EQ(lists.size(), 2);
    EXPECT_EQ(lists.at(1).toList().at(1), "Books");
    const auto rows = lists.at(1).toList().at(2).value<QList<TrackListItem>>();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows.at(2).path, paths.at(2));
    EXPECT_EQ(snap[1]->payload.toList(), L({test::I(pid), 3, 0, 0}));

    // The two numbers are the offset and the limit. Offset 1 with limit 1 gives the one row of the
    // second track, while the last value checked is the length of the whole playlist, 3, and not
    // of the page.
    auto a = ask(PL_GET_TRACKS_PAGE, L({test::I(pid), 1, 1}));
    ASSERT_EQ(of(a, PLE_TRACKS_PAGE).size(), 1u);
    const QVariantList page = of(a, PLE_TRACKS_PAGE)[0]->payload.toList();
    EXPECT_EQ(page.at(0).toLongLong(), pid);
    EXPECT_EQ(page.at(2).value<QList<TrackListItem>>().at(0).path, paths.at(1));
    EXPECT_EQ(page.at(4).toLongLong(), 3);
    // The shown row, never scanned, is queued for a scan ahead of plain adds.
    const auto queued = scanner->enqueued();
    // The last request in the queue is the one this page caused. It holds one item because the
    // page showed one row, so the other two tracks are not moved forward with it.
    ASSERT_FALSE(queued.empty());
    EXPECT_EQ(queued.back().priority, -10);
    EXPECT_EQ(queued.back().items.size(), 1u);

    a = ask(PL_GET_PLAYLISTS_PAGE, L({0, 1}));
    ASSERT_EQ(a.size(), 1u);
    // Two playlists exist, so a single row proves that the limit of 1 is kept.
    EXPECT_EQ(a[0]->payload.toList().at(1).value<QList<PlaylistRow>>().size(), 1);

    EXPECT_EQ(ask(PL_GET_LAST_ADD_DIR, L({test::I(pid)}))[0]->payload.toList(), L({test::I(pid), "/chosen/folder"}));
    // A null id is read as 0 by these two queries, which means the Default playlist. PL_SET_ACTIVE
    // refuses the same null, so the rule is per request and not general.
    EXPECT_EQ(ask(PL_GET_LAST_ADD_DIR, L({QVariant()}))[0]->payload.toList(), L({0, ""}));
    EXPECT_EQ(ask(PL_GET_PLAYLIST_STATS, L({QVariant()}))[0]->payload.toList(), L({0, 0, 0, 0}));

    auto repeat = [&] {
        // The settings give no answer of their own, so their effect is read back from a snapshot.
        return ask(PL_GET_SNAPSHOT)[0]->payload.toList().at(1).toLongLong();
    };
    EXPECT_TRUE(ask(PL_SET_REPEAT_MODE, L({3})).empty());
    EXPECT_EQ(repeat(), 3);
    // The mode is stored as given, without being limited to a range: 9 comes back as 9. An empty
    // payload sets it to 0, while text that is no number is refused, as the test of unreadable
    // payloads shows.
    ask(PL_SET_REPEAT_MODE, L({9}));
    EXPECT_EQ(repeat(), 9);
    ask(PL_SET_REPEAT_MODE, L({}));
    EXPECT_EQ(repeat(), 0);
    ask(PL_SET_PLAY_ORDER, L({1}));
    EXPECT_EQ(ask(PL_GET_SNAPSHOT)[0]->payload.toList().at(2).toLongLong(), 1);
}

TEST_F(PlaylistsGateway, TracksResolveWithTheirPlaybackFacts) {
    const auto p3 = new_playlist("Three");
    const auto p4 = new_playlist("Four");
    const QString wav = file("book.wav");
    add(p3, {file("a.wav")});
    // Two tracks share one file: the whole of it and a segment from 1.000 to 3.500 seconds. They
    // differ only in the part after "#", so a lookup by path has to compare that too.
    add(p4, {wav, wav + "#t=1.000,3.500"});
    const auto t4 = ids(p4);

    auto resolved = [&](const QVariant& payload) {
        const auto a = ask(PL_RESOLVE_TRACK, payload);
        // No answer is reported here as a failure, and an empty list is returned so that the
        // caller's comparison fails as well instead of reading past the end.
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? QVariantList() : a[0]->payload.toList();
    };
    // By id alone, across playlists; only in the playlist named; the segment's own length as
    // its duration; a hint before the id; extra values ignored.
    EXPECT_EQ(resolved(L({test::I(t4[0])})), L({test::I(p4), test::I(t4[0]), wav}));
    // The playlist named limits the search: the track exists in the other one, but the answer is
    // no track.
    EXPECT_EQ(resolved(L({test::I(p3), test::I(t4[0])})), L({0, 0, ""}));
    // The duration is that of the segment, 3500 - 1000 = 2500 ms, known without a scan. The other
    // facts are not known yet and are given as 0. The whole-file track, with nothing known at all,
    // is answered above with three values and no map.
    const QVariantMap facts{{"dur_ms", test::I(2500)}, {"sample_rate", test::I(0)}, {"bitrate", test::I(0)}, {"channels", test::I(0)}};
    EXPECT_EQ(resolved(L({test::I(p4), test::I(t4[1])})), L({test::I(p4), test::I(t4[1]), wav + "#t=1.000,3.500", facts}));
    // The id is 0 here, so the track is found by the path alone. The path without a segment
    // matches the whole-file track, not the segment cut from the same file. In the next line a
    // null hint counts as none and the id decides.
    EXPECT_EQ(resolved(L({test::I(p4), 0, wav, "x"})), L({test::I(p4), test::I(t4[0]), wav}));
    EXPECT_EQ(resolved(L({test::I(p4), test::I(t4[0]), QVariant()})), L({test::I(p4), test::I(t4[0]), wav}));
    EXPECT_EQ(resolved(L({})), L({0, 0, ""}));

    // The Default playlist answers with playlist id 0.
    const QString d = file("default.wav");
    add(0, {d});
    EXPECT_EQ(resolved(L({0, test::I(ids(0).at(0))})), L({0, test::I(ids(0).at(0)), d}));

    // A file that is gone resolves as no track, by its ids: the user interfaces were told of it.
    QFile::remove(wav);
    // The ids stay in the answer and only the path is empty. That tells a track whose file is gone
    // from a track that does not exist, which is answered with (0, 0, "").
    const auto gone = ask(PL_RESOLVE_TRACK, L({test::I(p4), test::I(t4[0])}));
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[0]->opcode, PLE_TRACK_RESOLVED);
    EXPECT_EQ(gone[0]->payload.toList(), L({test::I(p4), test::I(t4[0]), ""}));
    EXPECT_EQ(gone[1]->opcode, PLE_TRACKS_MISSING);
}

// A request that chooses what plays tells the user interfaces, after its answer, of the tracks
// whose file is gone that it landed on or passed over, once each and in the order met; a peek and
// a selection tell nothing. The automatic step of the end of the playlist, with nothing missing,
// tells nothing either.
TEST_F(PlaylistsGateway, TracksWithoutTheirFileAreToldAfterTheAnswerThatMetThem) {
    const auto pid = new_playlist();
    // Of the five files the second, third and last are removed after the tracks were added, so the
    // playlist still lists them. This leaves t[0] and t[3] playable, with two gone in between and
    // one at the end.
    const QStringList paths = files(5);
    add(pid, paths);
    const auto t = ids(pid);
    QFile::remove(paths[1]);
    QFile::remove(paths[2]);
    QFile::remove(paths[4]);
    // The answers but the cover a selection brings when it is found, which may come later.
    const auto answered = [&](std::int64_t op, const QVariant& payload = QVariant()) {
        std::vector<BusMessagePtr> got;
        for (const auto& m : ask(op, payload))
            if (m->opcode != PLE_NOW_PLAYING_COVER) got.push_back(m);
        return got;
    };
    // Their opcodes, and what was told.
    const auto told = [&](const std::vector<BusMessagePtr>& got) {
        // Each message adds its opcode, so a second PLE_TRACKS_MISSING would show in the list even
        // though only the tracks of the last one are kept.
        std::vector<std::int64_t> ops;
        QVariantList tracks;
        for (const auto& m : got) {
            ops.push_back(m->opcode);
            if (m->opcode == PLE_TRACKS_MISSING) {
                EXPECT_EQ(m->target, T_UI);
                tracks = m->payload.toList();
            }
        }
        return std::make_pair(ops, tracks);
    };
    // The outer QVariant keeps a triple together as one entry of the expected list, in the order
    // playlist id, track id, path.
    const auto triple = [&](int i) { return QVariant(L({test::I(pid), test::I(t[i]), paths[i]})); };

    struct Case {
        const char* what;
        std::int64_t op;
        QVariant payload;
        std::vector<std::int64_t> ops;
        QVariantList answer;  // the start of the first message's payload
        QVariantList missing;
    };
    // The cases share one gateway and depend on their order. Selecting t[0] makes it current. The
    // peek looks ahead to t[3] without moving, so the automatic step starts from t[0] again,
    // passes t[1] and t[2] and lands on t[3]. The next step starts there, meets t[4], which is
    // gone, and ends with no track. Moving or removing a row changes what the later ones must
    // answer.
    const std::vector<Case> cases = {
        {"the first chapter plays", PL_RESOLVE_TRACK, L({test::I(pid), test::I(t[0])}), {PLE_TRACK_RESOLVED},
         L({test::I(pid), test::I(t[0]), paths[0]}), {}},
        {"and is selected", PL_SELECT_TRACK, L({test::I(pid), test::I(t[0])}), {PLE_TRACK_SELECTED},
         L({test::I(pid), test::I(t[0]), paths[0]}), {}},
        {"a peek passes over the gone ones and tells nothing", PL_PEEK_NEXT_AUTO, L({test::I(pid), test::I(t[0])}),
         {PLE_NEXT_PEEKED}, L({test::I(pid), test::I(t[0]), test::I(pid), test::I(t[3]), paths[3]}), {}},
        {"the automatic step passes over two", PL_PICK_NEXT_AUTO, QVariant(), {PLE_TRACK_RESOLVED, PLE_TRACKS_MISSING},
         L({test::I(pid), test::I(t[3]), paths[3]}), {triple(1), triple(2)}},
        {"the end of the playlist comes past the last one, gone", PL_PICK_NEXT_AUTO, QVariant(),
         {PLE_TRACK_RESOLVED, PLE_TRACKS_MISSING}, L({0, 0, ""}), {triple(4)}},
        {"a chapter asked for whose file is gone", PL_RESOLVE_TRACK, L({test::I(pid), test::I(t[2])}),
         {PLE_TRACK_RESOLVED, PLE_TRACKS_MISSING}, L({test::I(pid), test::I(t[2]), ""}), {triple(2)}},
        {"a selection of it tells nothing", PL_SELECT_TRACK, L({test::I(pid), test::I(t[2])}), {PLE_TRACK_SELECTED},
         L({0, 0, ""}), {}},
        {"a track no playlist holds is no track", PL_RESOLVE_TRACK, L({test::I(pid), 999}), {PLE_TRACK_RESOLVED},
         L({0, 0, ""}), {}},
        {"the last chapter is selected", PL_SELECT_TRACK, L({test::I(pid), test::I(t[3])}), {PLE_TRACK_SELECTED},
         L({test::I(pid), test::I(t[3]), paths[3]}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = answered(c.op, c.payload);
        const auto [ops, missing] = told(got);
        EXPECT_EQ(ops, c.ops);
        EXPECT_EQ(missing, c.missing);
        ASSERT_FALSE(got.empty());
        // Only the beginning is compared, since an answer may carry further values after those
        // given in the case.
        EXPECT_EQ(got[0]->payload.toList().mid(0, c.answer.size()), c.answer);
    }

    // With every file there, the end of the playlist tells nothing.
    file(QFileInfo(paths[4]).fileName());
    // Only the last file is put back; the second and third stay missing. They do not matter here,
    // because the step starts at the last track and goes forward, straight to the end of the
    // playlist.
    ask(PL_SELECT_TRACK, L({test::I(pid), test::I(t[4])}));
    ask(PL_RESOLVE_TRACK, L({test::I(pid), test::I(t[4])}));
    const auto end = told(answered(PL_PICK_NEXT_AUTO));
    EXPECT_EQ(end.first, std::vector<std::int64_t>{PLE_TRACK_RESOLVED});
}

// One track's row, by its playlist and id, as the snapshot would show it; nothing for a playlist
// that does not hold it. Reading it makes nothing current or playing.
TEST_F(PlaylistsGateway, ATracksRowIsReadByItsPlaylistAndId) {
    const auto p3 = new_playlist("Three");
    const auto p4 = new_playlist("Four");
    const QString wav = file("book.wav");
    add(p3, {file("a.wav")});
    add(p4, {wav, wav + "#t=1.000,3.500"});
    const auto t4 = ids(p4);
    // The answer repeats the two ids in either case, and the row is a third value that is there
    // only when the playlist holds the track. Its absence therefore means no row, not a failed
    // request.
    const auto row = [&](std::int64_t pid, std::int64_t tid) -> std::optional<TrackListItem> {
        const auto a = ask(PL_GET_TRACK_ROW, L({test::I(pid), test::I(tid)}));
        EXPECT_EQ(a.size(), 1u);
        if (a.empty()) return std::nullopt;
        const QVariantList p = a[0]->payload.toList();
        EXPECT_EQ(p.mid(0, 2), L({test::I(pid), test::I(tid)}));
        if (p.size() < 3) return std::nullopt;
        return p.at(2).value<TrackListItem>();
    };
    const auto segment = row(p4, t4[1]);
    ASSERT_TRUE(segment);
    EXPECT_EQ(segment->track_id, t4[1]);
    EXPECT_EQ(segment->path, wav + "#t=1.000,3.500");
    EXPECT_EQ(row(p4, t4[0])->path, wav);
    const auto snapshot = ask(PL_GET_SNAPSHOT);
    ASSERT_FALSE(snapshot.empty());
    std::optional<TrackListItem> shown;
    // The same track is looked up in the snapshot by playlist id and then by track id. If it were
    // not found, shown would stay empty and the comparison with the row read above would fail.
    for (const QVariant& entry : snapshot[0]->payload.toList().value(3).toList())
        if (entry.toList().value(0).toLongLong() == p4)
            for (const TrackListItem& r : entry.toList().value(2).value<QList<TrackListItem>>())
                if (r.track_id == t4[1]) shown = r;
    EXPECT_EQ(segment, shown);
    EXPECT_FALSE(row(p3, t4[0])) << "another playlist's track";
    EXPECT_FALSE(row(p4, 999)) << "no such track";
    EXPECT_FALSE(row(77, t4[0])) << "no such playlist";
    // None of the reads above may have caused a selection, so this checks the messages sent so
    // far, not a single answer.
    EXPECT_TRUE(out_op(PLE_TRACK_SELECTED).empty());
}

TEST_F(PlaylistsGateway, PeekingMovesNothingAndSelectionMakesTheTrackCurrent) {
    const auto pid = new_playlist();
    add(pid, files(3));
    const auto t = ids(pid);
    // A surplus value after the two ids is ignored. The answer gives the track asked about, then
    // the one that would follow it: (pid, t0, pid, t1).
    auto first = ask(PL_PEEK_NEXT_AUTO, L({test::I(pid), test::I(t[0]), "extra"}));
    auto second = ask(PL_PEEK_NEXT_AUTO, L({test::I(pid), test::I(t[0])}));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]->payload.toList().mid(0, 4), L({test::I(pid), test::I(t[0]), test::I(pid), test::I(t[1])}));
    // Had the first peek moved the current track or used up a step, the second one would answer
    // differently.
    EXPECT_EQ(first[0]->payload, second[0]->payload);

    // The cover of a selection may come later from the cover pump; only the answers count here.
    auto answer = [&](std::int64_t op, const QVariant& payload, std::int64_t of_op) {
        // The selection's cover would otherwise make the count depend on timing, so the messages
        // are filtered by the expected opcode before exactly one is demanded.
        const auto got = of(ask(op, payload), of_op);
        EXPECT_EQ(got.size(), 1u) << op;
        return got.empty() ? QVariantList() : got[0]->payload.toList();
    };
    EXPECT_EQ(answer(PL_SELECT_TRACK, L({test::I(pid), test::I(t[1])}), PLE_TRACK_SELECTED).mid(0, 2), L({test::I(pid), test::I(t[1])}));
    // The automatic step goes on from the selected track; the peeks moved nothing.
    EXPECT_EQ(answer(PL_PICK_NEXT_AUTO, QVariant(), PLE_TRACK_RESOLVED).mid(0, 2), L({test::I(pid), test::I(t[2])}));
    // Running off the end answers with no track but leaves t[2] current, which is why the step
    // back below arrives at t[1] and not at t[2].
    EXPECT_EQ(answer(PL_PICK_NEXT_AUTO, QVariant(), PLE_TRACK_RESOLVED), L({0, 0, ""}));  // stops at the end
    EXPECT_EQ(answer(PL_PICK_PREV, QVariant(), PLE_TRACK_RESOLVED).mid(0, 2), L({test::I(pid), test::I(t[1])}));

    // A track of another playlist: (0, 0, "").
    EXPECT_EQ(answer(PL_SELECT_TRACK, L({0, test::I(t[1])}), PLE_TRACK_SELECTED), L({0, 0, ""}));
}

// The application builds the playlists before storage has read the state file, and the user
// interfaces may already send requests. A change that came first would be replaced by the stored
// playlists: it waits for them and applies on top, whether a stored state comes or not.
TEST_F(PlaylistsGateway, ChangesBeforeTheStoredStateWaitForItAndApplyOnTop) {
    // The gateway of the fixture first makes a real state to be stored. Its exported bytes are
    // then given back to a new one, as storage would.
    const std::int64_t stored_pid = new_playlist("Stored");
    add(stored_pid, files(2));
    const auto exported = ask(PL_EXPORT_STATE_BYTES, QVariant(), 1, T_STORAGE);
    ASSERT_EQ(exported.size(), 1u);
    const QByteArray stored = exported[0]->payload.toList().value(1).toByteArray();
    ASSERT_TRUE(stored.startsWith("PLS4"));

    struct Case {
        const char* what;
        QByteArray blob;  // what storage found; empty: no stored state
        QStringList names;
    };
    const Case cases[] = {
        {"a stored state", stored, {"Default", "Stored", "Mine"}},
        {"none stored", QByteArray(), {"Default", "Mine"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh gateway that waits for the stored state. The position in
        // the output is marked right after it, so that only messages of this case are counted.
        make(true);
        const auto from = mark();
        post(PL_ADD_PLAYLIST, L({"Mine"}));
        post(PL_SET_REPEAT_MODE, L({2}));
        // The snapshot request changes nothing but has to wait too: answered at once it would show
        // neither the stored playlists nor the changes queued before it.
        post(PL_GET_SNAPSHOT);
        settle();
        EXPECT_TRUE(answers_but_scan(from).empty()) << "nothing is answered before the stored state";
        bool holding = false;
        on_bus([&] { holding = gw().holding_for_stored_state(); });
        EXPECT_TRUE(holding);

        // The stored bytes are imported first and the end of loading is announced after that.
        // Without a stored state the announcement comes alone, with empty bytes, and must be
        // enough to end the waiting. If the import were posted second, the held requests would be
        // released before the stored playlists are in.
        if (!c.blob.isEmpty()) post(PL_IMPORT_STATE_BYTES, L({c.blob}), 1, 0, T_STORAGE);
        bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, L({test::I(STORE_KEY_PLAYLISTS), c.blob}), 1, 0, T_STORAGE));
        settle();
        QStringList names;
        // Both start at -1, so a playlist that was not found differs from one found empty.
        std::int64_t repeat = -1, tracks_stored = -1;
        on_bus([&] {
            holding = gw().holding_for_stored_state();
            for (const auto& p : model->state()._playlists) {
                names << p->name;
                if (p->name == "Stored") tracks_stored = static_cast<std::int64_t>(p->tracks.size());
            }
            repeat = model->state()._repeat_mode;
        });
        EXPECT_FALSE(holding);
        // The stored playlists come first and the held one is added after them. An import applied
        // last would have dropped "Mine".
        EXPECT_EQ(names, c.names);
        if (!c.blob.isEmpty()) {
            EXPECT_EQ(tracks_stored, 2);
        }
        // The state was exported before a repeat mode was set, so the 2 can only come from the
        // held request, applied after the import.
        EXPECT_EQ(repeat, 2);
        // The requests were answered in the order they came, once the stored state was in.
        std::vector<std::int64_t> ops;
        for (const auto& m : answers_but_scan(from))
            if (m->opcode == PLE_PLAYLIST_ADDED || m->opcode == PLE_STATE_IMPORTED || m->opcode == PLE_SNAPSHOT)
                ops.push_back(m->opcode);
        // PL_SET_REPEAT_MODE gives no answer, so the three held requests leave two opcodes. The
        // import was posted last of all but is answered first, because the others wait for it.
        std::vector<std::int64_t> want{PLE_PLAYLIST_ADDED, PLE_SNAPSHOT};
        if (!c.blob.isEmpty()) want.insert(want.begin(), PLE_STATE_IMPORTED);
        EXPECT_EQ(ops, want);
    }
}

TEST_F(PlaylistsGateway, APlaylistIsExportedInTheAskedFormat) {
    const std::int64_t pid = new_playlist("Book");
    const QStringList paths = files(2);
    add(pid, paths);
    const auto a = ask(PL_EXPORT_PLAYLIST_BYTES, L({test::I(pid), "m3u8"}), 7, 40);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->opcode, PLE_PLAYLIST_BYTES);
    // The export honours reply_to, so the bytes go to the one who asked and not to T_UI.
    EXPECT_EQ(a[0]->target, 40);
    EXPECT_EQ(a[0]->corr_id, 7);
    const QVariantList p = a[0]->payload.toList();
    ASSERT_EQ(p.size(), 4);
    // The format comes back as it was asked for, followed by the playlist's name, which the
    // receiver can use without a second request. The file's bytes are the fourth value.
    EXPECT_EQ(p.mid(0, 3), L({test::I(pid), "m3u8", "Book"}));
    const QByteArray bytes = p[3].toByteArray();
    EXPECT_TRUE(bytes.startsWith("#EXTM3U"));
    // The paths stand in the list unescaped and as UTF-8, so the plain bytes of each can be
    // searched for.
    for (const QString& path : paths) EXPECT_TRUE(bytes.contains(path.toUtf8())) << path.toStdString();
}

TEST_F(PlaylistsGateway, ShutdownEndsBothPumpsAndStopsTheScanner) {
    // Both pumps and the scanner run from the moment the gateway is built, without any request.
    EXPECT_TRUE(gw().meta_pump_running());
    EXPECT_TRUE(gw().cover_pump_running());
    EXPECT_EQ(scanner->starts(), 1);
    gw().shutdown(5.0);
    EXPECT_FALSE(gw().meta_pump_running());
    EXPECT_FALSE(gw().cover_pump_running());
    // At least one stop is required and no exact number, as the first shutdown may stop the
    // scanner more than once. The count is kept so that the second call can be measured exactly.
    EXPECT_GE(scanner->stops(), 1);
    const auto stops = scanner->stops();
    gw().shutdown(0);  // again: only the signals and one more stop
    EXPECT_EQ(scanner->stops(), stops + 1);
    // Requests still delivered are handled.
    EXPECT_EQ(ask(PL_GET_PLAYLIST_STATS, L({0})).size(), 1u);
}

}  // namespace
}  // namespace vantoli
