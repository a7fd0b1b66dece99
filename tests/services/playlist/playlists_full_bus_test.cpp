// What the playlists gateway posts that someone waits for, or that work goes on from, arrives
// through a full bus: its workers wait for room, and its bus thread never waits and still gets
// its message in.

#include "services/playlist/playlists_gateway_fixture.h"
#include "support/full_bus.h"

namespace vantoli {
namespace {

using PlaylistsOnAFullBus = PlaylistsGateway;

// A handler of the tests' own that runs a step on the bus thread when its trigger comes.
constexpr std::int64_t RUN_TARGET = 990002;

TEST_F(PlaylistsOnAFullBus, WhatMustArriveArrives) {
    std::function<void()> run_on_bus;
    const auto run_id = bus->subscribe(RUN_TARGET, [&run_on_bus](const BusMessagePtr&) {
        if (run_on_bus) run_on_bus();
    });
    const auto from_gateway = [](std::int64_t opcode, std::int64_t corr = -1) {
        return [opcode, corr](const BusMessage& m) { return m.opcode == opcode && (corr < 0 || m.corr_id == corr); };
    };

    struct Case {
        const char* name;
        std::function<void()> prepare;        // on a bus with room
        std::function<BusMessage()> trigger;  // delivered with the queue full
        bool worker;  // the message comes from a worker, which waits for room; else from the bus thread
        std::function<bool(const BusMessage&)> arrived;
        std::function<void()> after = [] {};  // once the bus has settled again
    };
    const QByteArray unreadable("not a playlists state");
    std::int64_t pid = 0, tid = 0;
    QString cover, m3u;
    QStringList many;
    const Case cases[] = {
        {"a stored blob it cannot read goes back to storage, to be kept", [] {},
         [&] { return BusMessage(T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES, L({unreadable}), 5, 0, T_STORAGE); }, false,
         [&](const BusMessage& m) {
             return m.opcode == ST_SET_ASIDE_BLOB && m.target == T_STORAGE &&
                    m.payload.toList() == L({test::I(STORE_KEY_PLAYLISTS), unreadable});
         }},
        {"the state a save asks for, from the save worker", [] {},
         [] { return BusMessage(T_PLAYLISTS_SERVICE, PL_EXPORT_STATE_BYTES, QVariant(), 71, T_APP_CONTEXT, 0); }, true,
         from_gateway(PLE_STATE_BYTES, 71)},
        {"the state a save asks for, answered at once while nothing changed",
         [&] { ask(PL_EXPORT_STATE_BYTES, QVariant(), 72, T_APP_CONTEXT); },
         [] { return BusMessage(T_PLAYLISTS_SERVICE, PL_EXPORT_STATE_BYTES, QVariant(), 73, T_APP_CONTEXT, 0); }, false,
         from_gateway(PLE_STATE_BYTES, 73)},
        {"a playlist file read for its import",
         [&] {
             m3u = file("import/list.m3u");
             playlist_files[m3u] = {ImportItem{file("import/01.mp3"), "One", "", "", 0, ""}};
         },
         [&] { return BusMessage(T_PLAYLISTS_SERVICE, PL_IMPORT_PLAYLIST_FILE, L({"Imported", m3u}), 74, 0, T_UI); }, true,
         from_gateway(PL_INTERNAL_IMPORT_READ),
         [&] {
             const auto added = out_op(PLE_PLAYLIST_ADDED);
             ASSERT_FALSE(added.empty());
             EXPECT_EQ(ids(added.back()->payload.toList().at(0).toLongLong()).size(), 1u) << "the import was not done";
         }},
        {"the playing track's cover, found off the bus thread",
         [&] {
             pid = new_playlist("Covers");
             add(pid, {file("covered/01.mp3")});
             cover = file("covered/cover.jpg");
             tid = ids(pid).at(0);
         },
         [&] { return BusMessage(T_PLAYLISTS_SERVICE, PL_SELECT_TRACK, L({test::I(pid), test::I(tid)}), 0, 0, T_UI); },
         true,
         [&](const BusMessage& m) {
             return m.opcode == PLE_NOW_PLAYING_COVER && m.payload.toList() == L({test::I(pid), test::I(tid), cover});
         }},
        {"the next step of a long add",
         [&] {
             pid = new_playlist("Long");
             many = files(PlaylistsRuntime::ADD_CHUNK + 40, "long");
         },
         [&] { return BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, L({test::I(pid), as_list(many)}), 75, 0, T_UI); },
         false, from_gateway(PL_INTERNAL_ADD_CHUNK),
         [&] { EXPECT_EQ(ids(pid).size(), static_cast<std::size_t>(many.size())) << "the add did not end"; }},
        {"the flush of what the scanner read",
         [&] {
             pid = new_playlist("Scanned");
             add(pid, {file("scanned/01.mp3")});
             tid = ids(pid).at(0);
             run_on_bus = [&] {
                 ListMetaItem list;
                 list.track_id = tid;
                 list.ver = 1;
                 list.title = "Read";
                 SortKeysItem keys;
                 keys.track_id = tid;
                 scanner->store(list, keys);  // its signal wakes the pump, which asks for a flush
             };
         },
         [] { return BusMessage(RUN_TARGET, 1); }, true, from_gateway(PL_INTERNAL_META_FLUSH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        settle();
        const auto match = [&c](const BusMessage& m) { return m.sender == T_PLAYLISTS_SERVICE && c.arrived(m); };
        const std::size_t before = tap.matching(match).size();
        {
            test::FullBus full(*bus);
            // The dispatcher stops again only past the trigger: a bus thread that waited for room
            // would never get there.
            ASSERT_TRUE(full.fill(c.trigger()));
            if (c.worker) {
                EXPECT_TRUE(full.posts_waiting(1)) << "the worker did not wait for room";
            }
            full.release();
            EXPECT_TRUE(tap.wait_count(match, before + 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
            ASSERT_TRUE(full.drained());
        }
        run_on_bus = nullptr;
        settle();
        c.after();
    }
    bus->unsubscribe_and_wait(RUN_TARGET, run_id);
}

}  // namespace
}  // namespace vantoli
