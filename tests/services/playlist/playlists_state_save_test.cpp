// The state handed to storage and taken from it: copies taken in steps, the encoding on the save
// worker, saved bytes handed out again while nothing changed, and stored blobs that cannot be read.

#include "services/playlist/playlists_gateway_fixture.h"
#include "support/stored_blobs.h"
#include "vantoli/services/playlist/playlists_state_codec.h"

namespace vantoli {
namespace {

// A save's copy of many tracks is taken over several deliveries, and is still the state of the
// moment it was asked for: a change right behind the request is in the next save only.
TEST_F(PlaylistsGateway, ALongSavesCopyIsTakenInStepsAndHoldsTheStateAsItWasAskedFor) {
    const auto pid = new_playlist("Long");
    on_bus([&] {
        QStringList a;
        for (int i = 0; i < 40000; ++i) a << QString("/books/Long/Chapter %1.mp3").arg(i);
        model->add_tracks(pid, a);
    });
    const auto t = ids(pid);
    const auto encoded_now = [&] {
        QByteArray blob;
        on_bus([&] { blob = svc->export_state_bytes(); });
        return blob;
    };
    const auto answer = [&](std::int64_t corr) {
        const auto a = out_op(PLE_STATE_BYTES);
        for (const auto& m : a)
            if (m->corr_id == corr) return m->payload.toList().value(1).toByteArray();
        return QByteArray();
    };
    const QByteArray before = encoded_now();
    const auto all_from = tap.all().size();
    post(PL_EXPORT_STATE_BYTES, QVariant(), 81, T_STORAGE);
    post(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(t[7]), test::I(t[39000])})}));
    settle();
    EXPECT_EQ(answer(81), before);
    std::size_t steps = 0;
    const auto all = tap.all();
    for (std::size_t i = all_from; i < all.size(); ++i)
        if (all[i]->opcode == PL_INTERNAL_REPLY_STEP) ++steps;
    EXPECT_GE(steps, 2u);
    EXPECT_EQ(ids(pid).size(), t.size() - 2);
    const QByteArray after = encoded_now();
    EXPECT_NE(after, before);
    post(PL_EXPORT_STATE_BYTES, QVariant(), 82, T_STORAGE);
    settle();
    EXPECT_EQ(answer(82), after);
}

// Where each look at the clock finds 3 ms gone, a delivery of the copy ends on its time, after its
// third slice, short of its count: the copy takes more deliveries and is the same.
TEST_F(PlaylistsGateway, ASlowSavesCopyStepEndsOnItsTimeWithTheSameBytes) {
    const auto pid = new_playlist("Long");
    on_bus([&] {
        QStringList a;
        for (int i = 0; i < 5000; ++i) a << QString("/books/Long/Chapter %1.mp3").arg(i);
        model->add_tracks(pid, a);
    });
    QByteArray now;
    on_bus([&] { now = svc->export_state_bytes(); });
    const auto steps_of_export = [&](std::int64_t corr) {
        const auto from = tap.all().size();
        post(PL_EXPORT_STATE_BYTES, QVariant(), corr, T_STORAGE);
        settle();
        std::size_t steps = 0;
        QByteArray bytes;
        const auto all = tap.all();
        for (std::size_t i = from; i < all.size(); ++i) {
            if (all[i]->opcode == PL_INTERNAL_REPLY_STEP) ++steps;
            if (all[i]->opcode == PLE_STATE_BYTES && all[i]->corr_id == corr) bytes = all[i]->payload.toList().value(1).toByteArray();
        }
        EXPECT_EQ(bytes, now) << corr;
        return steps;
    };
    // Counted: 4,096 tracks, then the rest. Timed: 3 slices of 512 a delivery.
    EXPECT_EQ(steps_of_export(91), 1u);
    // A change of tracks, so the next save copies every track again.
    post(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(ids(pid).at(3))})}));
    settle();
    on_bus([&] { now = svc->export_state_bytes(); });
    step_ns_per_look->store(3'000'000);
    EXPECT_EQ(steps_of_export(92), 3u);
}

// The periodic save asks for the state every half minute. While nothing changed the answer is
// the very buffer of the last export (no encoding of every track again, and storage knows it at
// once); after any change it is the state as it is now, whether the change touched tracks or
// only what lies around them (a name, the modes, the current track), where the save shares the
// tracks of the save before.
TEST_F(PlaylistsGateway, TheStateIsEncodedAgainOnlyAfterAChange) {
    const std::int64_t pid = new_playlist("Mine");
    add(pid, files(4));
    const std::vector<std::int64_t> t = ids(pid);
    ASSERT_EQ(t.size(), 4u);
    const auto exported = [&] {
        const auto a = ask(PL_EXPORT_STATE_BYTES, QVariant(), 1, T_STORAGE);
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? QByteArray() : a[0]->payload.toList().value(1).toByteArray();
    };
    const auto encoded_now = [&] {
        QByteArray blob;
        on_bus([&] { blob = svc->export_state_bytes(); });
        return blob;
    };
    const QByteArray first = exported();
    ASSERT_TRUE(first.startsWith("PLS4"));

    struct Change {
        const char* what;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"rename", [&] { ask(PL_RENAME_PLAYLIST, L({test::I(pid), "Renamed"})); }},
        {"add", [&] { add(pid, files(1, "more")); }},
        {"remove", [&] { ask(PL_REMOVE_TRACKS, L({test::I(pid), L({test::I(t[3])})})); }},
        {"reorder", [&] { ask(PL_MOVE_TRACKS, L({test::I(pid), L({test::I(t[2])}), 0})); }},
        {"select", [&] {
             // The selection's cover is looked for on the cover pump, and shown when found.
             const std::size_t shown = out_op(PLE_NOW_PLAYING_COVER).size();
             ask(PL_SELECT_TRACK, L({test::I(pid), test::I(t[1])}));
             ASSERT_TRUE(wait_op(PLE_NOW_PLAYING_COVER, shown + 1));
             settle();
         }},
        {"repeat mode", [&] { ask(PL_SET_REPEAT_MODE, L({1})); }},
        {"play order", [&] { ask(PL_SET_PLAY_ORDER, L({1})); }},
        {"active playlist", [&] { ask(PL_SET_ACTIVE, L({0})); }},
        {"metadata", [&] {
             ListMetaItem m;
             m.track_id = t[0];
             m.ver = 1;
             m.title = "Chapter One";
             SortKeysItem k;
             k.track_id = t[0];
             k.ver = 1;
             scanner->store(m, k);
             post(PL_INTERNAL_META_FLUSH);
             settle();
         }},
        {"new playlist", [&] { new_playlist("Other"); }},
        {"state import", [&] { ask(PL_IMPORT_STATE_BYTES, L({first})); }},
    };
    for (const Change& c : changes) {
        const QByteArray before = exported();
        // Reading the playlists, as a window or the remote does while nothing plays, changes nothing.
        ask(PL_GET_SNAPSHOT);
        ask(PL_GET_TRACKS_PAGE, L({test::I(pid), 0, 10}));
        ask(PL_GET_TRACK_ROW, L({test::I(pid), test::I(t[0])}));
        const QByteArray again = exported();
        EXPECT_TRUE(again.isSharedWith(before)) << c.what;
        EXPECT_EQ(before, encoded_now()) << c.what;
        c.apply();
        const QByteArray after = exported();
        EXPECT_NE(after, before) << c.what;
        EXPECT_EQ(after, encoded_now()) << c.what;
    }
    // The state file's playlists, imported back, are what is saved.
    EXPECT_EQ(exported(), first);
}

// The save worker encodes a copy taken when the save was asked for, while the bus thread goes on
// with the requests behind it: each answer holds the playlists as they were at its request or at
// a later save (the newest wins), never a change made after the last request, and the answers
// come in the order of the requests.
TEST_F(PlaylistsGateway, ASaveHoldsThePlaylistsAsTheyWereWhenItWasAskedFor) {
    const std::int64_t pid = new_playlist("Name 0");
    add(pid, files(300));
    const auto name_in = [pid](const QByteArray& blob) {
        const PlaylistsState st = decode_playlists_state(blob);
        for (const auto& p : st._playlists)
            if (p->playlist_id == pid) return p->name;
        return QString();
    };
    const auto from = mark();
    constexpr int ROUNDS = 6;
    for (int k = 1; k <= ROUNDS; ++k) {
        post(PL_RENAME_PLAYLIST, L({test::I(pid), QString("Name %1").arg(k)}));
        post(PL_EXPORT_STATE_BYTES, QVariant(), 100 + k, T_STORAGE);
        // The same state again: the save under way (or waiting) answers it too.
        post(PL_EXPORT_STATE_BYTES, QVariant(), 200 + k, T_STORAGE);
    }
    // Made after the last request: no save holds it.
    post(PL_RENAME_PLAYLIST, L({test::I(pid), "Too late"}));
    settle();
    const auto saves = out_op(PLE_STATE_BYTES, from);
    ASSERT_EQ(saves.size(), 2u * ROUNDS);
    for (int k = 1; k <= ROUNDS; ++k) {
        const BusMessage& first = *saves[2 * (k - 1)];
        const BusMessage& second = *saves[2 * (k - 1) + 1];
        EXPECT_EQ(first.corr_id, 100 + k);
        EXPECT_EQ(second.corr_id, 200 + k);
        for (const BusMessage* m : {&first, &second}) {
            EXPECT_EQ(m->target, T_STORAGE);
            const QByteArray blob = m->payload.toList().value(1).toByteArray();
            const QString name = name_in(blob);
            ASSERT_TRUE(name.startsWith("Name ")) << name.toStdString();
            EXPECT_GE(name.mid(5).toInt(), k) << "an answer older than its request";
        }
        EXPECT_TRUE(second.payload.toList().value(1).toByteArray().isSharedWith(first.payload.toList().value(1).toByteArray()));
    }
    EXPECT_EQ(name_in(saves.back()->payload.toList().value(1).toByteArray()), "Name 6");
    // The next save has the change.
    const auto a = ask(PL_EXPORT_STATE_BYTES, QVariant(), 1, T_STORAGE);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(name_in(a[0]->payload.toList().value(1).toByteArray()), "Too late");
}

// Stored playlists that cannot be read are never lost and never stop the saves: the gateway hands
// them back to storage, which keeps a copy beside the state file, and the playlists are saved as
// they are from then on. A file the listener imports is refused and goes nowhere.
TEST_F(PlaylistsGateway, AStoredBlobThatCannotBeReadGoesBackToStorageAndTheSavesGoOn) {
    const std::int64_t pid = new_playlist("Mine");
    add(pid, files(2));
    const auto saved = [&] {
        const auto a = ask(PL_EXPORT_STATE_BYTES, QVariant(), 1, T_STORAGE);
        EXPECT_EQ(a.size(), 1u);
        return a.empty() ? QByteArray() : a[0]->payload.toList().value(1).toByteArray();
    };
    const QByteArray mine = saved();
    ASSERT_TRUE(mine.startsWith("PLS4"));
    const QByteArray damaged("PLS4 damaged");

    auto a = ask(PL_IMPORT_STATE_BYTES, L({damaged}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({0}));
    EXPECT_EQ(saved(), mine);
    EXPECT_EQ(ask(PL_IMPORT_STATE_BYTES, L({QVariant()}))[0]->payload.toList(), L({0}));

    const auto from = mark();
    post(PL_IMPORT_STATE_BYTES, L({damaged}), 9, 0, T_STORAGE);
    settle();
    a = answers_but_scan(from);
    // Handed back first: storage has it before anything reports the import.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0]->target, T_STORAGE);
    EXPECT_EQ(a[0]->opcode, ST_SET_ASIDE_BLOB);
    EXPECT_EQ(a[0]->corr_id, 9);
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(STORE_KEY_PLAYLISTS), damaged}));
    EXPECT_EQ(a[1]->opcode, PLE_STATE_IMPORTED);
    EXPECT_EQ(a[1]->payload.toList(), L({0}));
    EXPECT_EQ(saved(), mine);
    EXPECT_EQ(tap.with_opcode(ST_SET_ASIDE_BLOB).size(), 1u);
}

// A state is decoded off the bus thread and handed back to it in a step of its own; the requests
// that came behind the import wait for its playlists and apply to them, their events after its
// answer, as if the import had run in one delivery.
TEST_F(PlaylistsGateway, AnImportedStateIsDecodedAsideAndTheRequestsBehindItApplyToIt) {
    const auto pid = new_playlist("Long");
    on_bus([&] {
        QStringList a;
        for (int i = 0; i < 30000; ++i) a << QString("/books/Long/Chapter %1.mp3").arg(i);
        model->add_tracks(pid, a);
    });
    QByteArray stored;
    on_bus([&] { stored = svc->export_state_bytes(); });
    ask(PL_REMOVE_PLAYLIST, L({test::I(pid)}));
    ASSERT_TRUE(ids(pid).empty());

    const QString extra = file("extra.wav");
    const auto from = mark();
    post(PL_IMPORT_STATE_BYTES, L({stored}), 6, 0, T_STORAGE);
    post(PL_ADD_TRACKS, L({test::I(pid), L({extra})}));
    post(PL_RENAME_PLAYLIST, L({test::I(pid), "Renamed"}));
    settle();
    const auto seen = out(from);
    const auto at = [&](std::int64_t opcode) {
        for (std::size_t i = 0; i < seen.size(); ++i)
            if (seen[i]->opcode == opcode) return i;
        return seen.size();
    };
    const std::size_t handed_back = at(PL_INTERNAL_REPLY_STEP), imported = at(PLE_STATE_IMPORTED);
    ASSERT_LT(imported, seen.size());
    EXPECT_EQ(seen[imported]->payload.toList(), L({1}));
    EXPECT_EQ(seen[imported]->corr_id, 6);
    EXPECT_LT(handed_back, imported) << "the playlists come back to the bus thread in a step";
    EXPECT_EQ(seen[handed_back]->target, T_PLAYLISTS_SERVICE);
    EXPECT_GT(at(PLE_TRACKS_ADDED), imported);
    EXPECT_GT(at(PLE_PLAYLIST_RENAMED), at(PLE_TRACKS_ADDED));
    EXPECT_EQ(ids(pid).size(), 30001u);
    QString name;
    on_bus([&] { name = model->find_playlist(pid)->name; });
    EXPECT_EQ(name, "Renamed");
}

// A stored blob of one playlist, "Book", of three tracks whose middle one names a path the blob
// does not hold (damage: only a track with no path is written with path id 0), in the newest form
// (with ids) or in the older form that has none.
QByteArray blob_with_a_track_of_no_path(const QStringList& paths, bool newest) {
    QByteArray b;
    const auto v = [&b](std::uint64_t n) { b.append(test::stored_varint(n)); };
    const auto s = [&](const QByteArray& text) {
        v(static_cast<std::uint64_t>(text.size()));
        b.append(text);
    };
    v(0), v(1), v(0), v(0);  // the first playlist active, one playlist, the modes
    v(3), s("Book"), s(paths.at(0).toUtf8()), s(paths.at(1).toUtf8());
    if (newest) v(7);  // playlist 7
    v(1), v(0), v(0), v(3);  // named by text 1, current track 0, no folder, three tracks
    const std::uint64_t path_ids[] = {2, 40, 3};
    for (int i = 0; i < 3; ++i) {
        if (newest) v(static_cast<std::uint64_t>(i + 1));
        v(path_ids[i]);
        for (int field = 0; field < 11; ++field) v(0);
        s(""), s(""), s(""), v(0);
    }
    return QByteArray(newest ? "PLS4" : "PLS3") + QByteArray(1, '\0') + b;
}

// A track an older form cannot name costs that track alone: the rest loads, and the blob goes back
// to storage with the count of what was left out, for a copy and a word to the listener. The newest
// form is this program's own and numbers its texts as its records first name them, so a text named
// out of that order is damage of the whole blob: the fields read after it may be out of step. It
// goes back whole and nothing of it is loaded.
TEST_F(PlaylistsGateway, AStoredTrackThatNamesNoPathCostsTheTrackInAnOlderFormAndTheBlobInTheNewest) {
    const QStringList paths = files(2);
    for (const bool newest : {false, true}) {
        SCOPED_TRACE(newest ? "PLS4" : "PLS3");
        const QByteArray stored = blob_with_a_track_of_no_path(paths, newest);
        const auto from = mark();
        post(PL_IMPORT_STATE_BYTES, L({stored}), 9, 0, T_STORAGE);
        settle();
        const auto a = answers_but_scan(from);
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0]->target, T_STORAGE);
        EXPECT_EQ(a[0]->opcode, ST_SET_ASIDE_BLOB);
        EXPECT_EQ(a[0]->payload.toList(), newest ? L({test::I(STORE_KEY_PLAYLISTS), stored})
                                                 : L({test::I(STORE_KEY_PLAYLISTS), stored, QVariantMap{{"records", 1}}}));
        EXPECT_EQ(a[1]->opcode, PLE_STATE_IMPORTED);
        EXPECT_EQ(a[1]->payload.toList(), L({newest ? 0 : 1}));
        std::vector<QString> books;
        on_bus([&] {
            for (const auto& p : model->state()._playlists) {
                if (p->name != "Book") continue;
                for (const auto& t : p->tracks) books.push_back(t->path);
            }
        });
        // The newest form's import leaves the playlists of the older one's as they were.
        EXPECT_EQ(books, (std::vector<QString>{paths.at(0), paths.at(1)}));
    }
}

}  // namespace
}  // namespace vantoli
