#include "vantoli/app/app_context.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>

#include "support/bus_tap.h"
#include "support/file_replacements.h"
#include "support/set_aside_files.h"
#include "support/stderr_capture.h"
#include "support/stored_blobs.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/app/single_instance.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/services/book_library/book_library_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_bus_handler.h"
#include "vantoli/services/storage/storage_service.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::BusTap;


// A context whose state owners are stand-ins: each answers its export request with a blob,
// the way the real services answer.
struct ContextWithOwners : AppContext {
    ContextWithOwners(std::shared_ptr<EventBus> bus, const std::vector<int>& keys)
        : AppContext("qt", std::move(bus)) {
        for (int k : keys) _owns_state(k);
    }
};

struct FakeOwner {
    std::int64_t target, export_opcode, answer_opcode, key;
};
const FakeOwner OWNERS[] = {
    {T_PLAYLISTS_SERVICE, PL_EXPORT_STATE_BYTES, PLE_STATE_BYTES, STORE_KEY_PLAYLISTS},
    {T_BOOKMARKS_SERVICE, BM_EXPORT_STATE_BYTES, BME_STATE_BYTES, STORE_KEY_BOOKMARKS},
    {T_TRANSPORT, TR_EXPORT_STATE_BYTES, TR_STATE_BYTES, STORE_KEY_TRANSPORT},
    {T_WAVEFORM_SERVICE, WF_EXPORT_STATE_BYTES, WFE_STATE_BYTES, STORE_KEY_WAVEFORM},
    {T_BOOK_LIBRARY, BL_EXPORT_STATE_BYTES, BLE_STATE_BYTES, STORE_KEY_BOOK_LIBRARY},
};

// The playlists, the bookmarks, the transport, the waveform service and the book library are real
// in every context and answer for their own keys. A stored blob its owner cannot read ("old",
// "kept", "stored transport") is kept in a copy beside the state file, and the owner's state is
// saved as it is.
const QByteArray WAVEFORM_DEFAULTS = R"({"version":1,"cache_max_mb":32,"wave_points":2048,"chunk_points":16})";
const QByteArray NO_BOOKMARKS = R"({"version":2,"next_id":1,"bookmarks":[],"last_playing_bookmark":null})";

void answer_exports(EventBus& bus, const std::set<std::int64_t>& silent = {}) {
    for (const FakeOwner& o : OWNERS) {
        if (silent.count(o.key) || o.key == STORE_KEY_PLAYLISTS || o.key == STORE_KEY_BOOKMARKS ||
            o.key == STORE_KEY_TRANSPORT ||
            o.key == STORE_KEY_WAVEFORM || o.key == STORE_KEY_BOOK_LIBRARY)
            continue;
        bus.subscribe(o.target, [&bus, o](const BusMessagePtr& m) {
            if (m->opcode != o.export_opcode) return;
            const QByteArray blob = "state of " + QByteArray::number(static_cast<qlonglong>(o.key));
            bus.post(BusMessage(m->reply_to ? m->reply_to : T_STORAGE, o.answer_opcode,
                                QVariantList{QVariant::fromValue<qlonglong>(o.key), blob}, m->corr_id, 0, o.target));
        });
    }
}

using test::data_folder;
using test::set_aside_files;

// The copies kept of one owner's blobs (`stem` as "playlists"), by name.
std::map<QString, QByteArray> copies_of(const QString& stem) {
    std::map<QString, QByteArray> out;
    for (const auto& [name, bytes] : set_aside_files())
        if (name.startsWith(stem + "-unreadable-")) out.emplace(name, bytes);
    return out;
}

// The playlists a quit saved after stored ones it could not read: the Default playlist alone,
// with what was stored in a copy beside the state file.
void expect_fresh_playlists_and_a_copy(const bs::Store& saved, const QByteArray& unreadable) {
    ASSERT_TRUE(saved.count(STORE_KEY_PLAYLISTS));
    const PlaylistsState st = decode_playlists_state(saved.at(STORE_KEY_PLAYLISTS));
    ASSERT_EQ(st._playlists.size(), 1u);
    EXPECT_TRUE(st._playlists[0]->tracks.empty());
    const auto files = copies_of("playlists");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second, unreadable);
}

struct AppContextTest : ::testing::Test {
    void SetUp() override {
        test::remove_state_files();
        // No save before this test's first: a damaged state file has nothing to fall back on.
        QFile::remove(data_folder() + "/state-previous.bin");
        for (const auto& [name, bytes] : set_aside_files()) QFile::remove(data_folder() + "/" + name);
    }
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    BusTap tap{*bus};
    ~AppContextTest() override { bus->shutdown(1.0); }
};

TEST_F(AppContextTest, FreshProfileAsksForTheFiveBlobsAndGetsEmptyOnes) {
    AppContext ctx("web", bus);
    EXPECT_EQ(ctx._instance_guard, nullptr);
    EXPECT_EQ(ctx.event_bus, bus);
    EXPECT_TRUE(std::filesystem::is_directory(UserDirectories::DATA::STORAGE_PATH().parent_path()));
    ASSERT_TRUE(tap.wait_opcode(STE_BLOB_LOADED, 5));
    const auto loads = tap.with_opcode(ST_LOAD_BLOB);
    ASSERT_EQ(loads.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(loads[i]->target, T_STORAGE);
        EXPECT_EQ(loads[i]->corr_id, i + 1);
        EXPECT_EQ(loads[i]->sender, 0);
        EXPECT_EQ(loads[i]->reply_to, 0);
        EXPECT_EQ(loads[i]->payload.toList(), QVariantList{i + 1});
    }
    ASSERT_TRUE(tap.settle());
    for (const auto& m : tap.with_opcode(STE_BLOB_LOADED)) EXPECT_TRUE(m->payload.toList().at(1).toByteArray().isEmpty());
    EXPECT_TRUE(tap.matching([](const BusMessage& m) { return m.sender == T_STORAGE && m.target != T_STORAGE; }).empty());
    EXPECT_FALSE(std::filesystem::exists(UserDirectories::DATA::STORAGE_PATH()));  // loading writes nothing
}

TEST(AppContextBus, OwnBusKeepsTheDefaultCapacity) {
    AppContext ctx;
    EXPECT_EQ(ctx.event_bus->max_size(), 10000);
    EXPECT_EQ(ctx.event_bus->name(), "BusDispatcher");
    ctx.shutdown_gracefully(0.1);
}

// The period of the saves while the program runs, as the environment gives it: a number of
// seconds (0 turns them off); anything else keeps the default and says so once.
TEST(AppContextSavePeriod, FromTheEnvironment) {
    const QByteArray before = qgetenv("VANTOLI_SAVE_PERIOD_SEC");
    const bool was_set = qEnvironmentVariableIsSet("VANTOLI_SAVE_PERIOD_SEC");
    struct Case {
        const char* value;  // nullptr: unset
        double seconds;
        bool warned;
    };
    const Case cases[] = {
        {nullptr, 30.0, false}, {"", 30.0, false},    {"  12.5 ", 12.5, false}, {"0", 0.0, false},
        {"1e1", 10.0, false},   {"abc", 30.0, true},  {"12s", 30.0, true},      {"-3", 30.0, true},
        {"nan", 30.0, true},    {"inf", 30.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            qputenv("VANTOLI_SAVE_PERIOD_SEC", c.value);
        else
            qunsetenv("VANTOLI_SAVE_PERIOD_SEC");
        test::StderrCapture err;
        EXPECT_EQ(AppContext::save_period_from_environment(), c.seconds);
        const std::string said = err.text();
        const std::string warning = "] VANTOLI_SAVE_PERIOD_SEC is not a number of seconds; the state is saved every 30 s\n";
        if (c.warned) {
            // One line: "W [<thread>] ..."
            EXPECT_EQ(said.rfind("W [", 0), 0u) << said;
            EXPECT_TRUE(said.size() > warning.size() && said.ends_with(warning)) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        } else {
            EXPECT_EQ(said, "");
        }
    }
    if (was_set)
        qputenv("VANTOLI_SAVE_PERIOD_SEC", before);
    else
        qunsetenv("VANTOLI_SAVE_PERIOD_SEC");
}

TEST_F(AppContextTest, QuitSavesEveryOwnersStateAndReleasesEverything) {
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_PLAYLISTS, "old"}, {9, "unowned"}});
    ContextWithOwners ctx(bus, {1, 2, 3, 4, 5});
    answer_exports(*bus);
    auto guard = std::make_unique<SingleInstanceGuard>("ctx-test");
    ASSERT_TRUE(guard->acquire());
    ctx._instance_guard = std::move(guard);
    // The blob names the digest the catalogue's read fills in.
    ASSERT_TRUE(ctx.book_library_service->wait_catalogue_loaded(HANG_GUARD_SEC));
    const QByteArray books_blob = ctx.book_library_service->export_state_bytes();

    test::FileReplacements renames(UserDirectories::DATA::STORAGE_PATH());
    ASSERT_TRUE(renames.ok());

    // With an hour to wait, only the fifth save report can end the quit's wait in the test's
    // time: a wait that ran to its limit would not return before the test is cut off.
    EXPECT_TRUE(ctx.shutdown_gracefully(3600.0));
    EXPECT_FALSE(ctx.state_lost_at_quit());

    // The owners hand their state to the context, which hands storage all of it as one write:
    // the file is replaced once, so a kill during the quit leaves all of it or none.
    const auto exports = tap.matching([](const BusMessage& m) { return m.reply_to == T_APP_CONTEXT && m.sender == 0; });
    ASSERT_EQ(exports.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(exports[i]->target, OWNERS[i].target);
        EXPECT_EQ(exports[i]->opcode, OWNERS[i].export_opcode);
        EXPECT_EQ(exports[i]->corr_id, i + 1);
        EXPECT_TRUE(exports[i]->payload.toList().isEmpty());
    }
    const auto batches = tap.with_opcode(ST_SAVE_BLOBS);
    ASSERT_EQ(batches.size(), 1u);
    QList<qlonglong> batched;
    for (const QVariant& entry : batches[0]->payload.toList()) batched << entry.toList().value(0).toLongLong();
    EXPECT_EQ(batched, (QList<qlonglong>{1, 2, 3, 4, 5}));
    EXPECT_EQ(renames.count(), 1);
    bs::Store saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    EXPECT_TRUE(saved[STORE_KEY_TRANSPORT].startsWith("TRS3"));
    saved.erase(STORE_KEY_TRANSPORT);
    expect_fresh_playlists_and_a_copy(saved, "old");
    saved.erase(STORE_KEY_PLAYLISTS);
    EXPECT_EQ(saved, (bs::Store{{2, NO_BOOKMARKS}, {4, WAVEFORM_DEFAULTS}, {5, books_blob}, {9, "unowned"}}));
    SingleInstanceGuard next("ctx-test");
    EXPECT_TRUE(next.acquire());  // released by the shutdown
    // The bus is stopped: nothing is delivered any more.
    const auto before = tap.all().size();
    bus->post(BusMessage(T_UI, 1));
    EXPECT_FALSE(tap.wait_opcode(1, 1, 0.3));
    EXPECT_EQ(tap.all().size(), before);
}

TEST_F(AppContextTest, StateNotYetHandedToItsOwnerIsNeverAskedBackOverTheStoredCopy) {
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_PLAYLISTS, "old"}, {STORE_KEY_TRANSPORT, "stored transport"}});
    // The bus stalls on the first load request, so no owner has its state yet.
    Event stalled, go_on;
    std::atomic<bool> first{true};
    bus->subscribe(T_STORAGE, [&](const BusMessagePtr& m) {
        if (m->opcode != ST_LOAD_BLOB || !first.exchange(false)) return;
        stalled.set();
        go_on.wait();
    });
    ContextWithOwners ctx(bus, {1, 2, 3, 4, 5});
    answer_exports(*bus);
    ASSERT_TRUE(stalled.wait_for(HANG_GUARD_SEC));
    ctx.request_persist();
    go_on.set();
    ASSERT_TRUE(tap.wait_opcode(STE_BLOB_LOADED, 5));
    ASSERT_TRUE(tap.settle_all());
    EXPECT_TRUE(tap.matching([](const BusMessage& m) { return m.reply_to == T_APP_CONTEXT && m.sender == 0; }).empty())
        << "no owner is asked for state it has not been given";
    EXPECT_EQ(bs::load_store(UserDirectories::DATA::STORAGE_PATH()).at(STORE_KEY_PLAYLISTS), QByteArray("old"));

    // Once the loads have landed, the owners answer with what they hold.
    ctx.shutdown_gracefully(HANG_GUARD_SEC);
    const bs::Store s = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    expect_fresh_playlists_and_a_copy(s, "old");
    EXPECT_TRUE(s.at(STORE_KEY_TRANSPORT).startsWith("TRS3"));
    ASSERT_EQ(copies_of("transport").size(), 1u);
    EXPECT_EQ(copies_of("transport").begin()->second, QByteArray("stored transport"));
}

// Damaged blobs of every owner that had none of its own copied before: each is kept in a copy
// beside the state file, announced once with what of it was left out, and the owners' state is
// saved as it is, the parts they could read included.
TEST_F(AppContextTest, WhatAnOwnerCannotReadOfItsBlobIsCopiedAndTheRestIsSaved) {
    const QByteArray bookmarks = test::stored_bookmarks(
        9, {test::stored_bookmark(8, 1),
            test::stored_bookmark(7, 2).replace("\"track_metadata\":{}", "\"track_metadata\":17"),
            test::stored_bookmark(6, 3)});
    const QByteArray transport = QByteArray("TRS3\x07{broken\x00", 13);
    const QByteArray waveform = R"({"wave_points":512,"later":)";
    const QByteArray books = "[1";
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_BOOKMARKS, bookmarks},
                                                           {STORE_KEY_TRANSPORT, transport},
                                                           {STORE_KEY_WAVEFORM, waveform},
                                                           {STORE_KEY_BOOK_LIBRARY, books}});
    AppContext ctx("qt", bus);
    ASSERT_TRUE(tap.wait_opcode(STE_SET_ASIDE, 4));
    std::map<qlonglong, QVariantList> announced;
    for (const auto& m : tap.with_opcode(STE_SET_ASIDE)) announced[m->payload.toList().at(0).toLongLong()] = m->payload.toList();
    const struct {
        std::int64_t key;
        const char* stem;
        QByteArray stored;
        QVariantMap lost;
    } owners[] = {
        {STORE_KEY_BOOKMARKS, "bookmarks", bookmarks, {{"records", 1}}},
        {STORE_KEY_TRANSPORT, "transport", transport, {{"settings", true}}},
        {STORE_KEY_WAVEFORM, "waveform", waveform, {}},
        {STORE_KEY_BOOK_LIBRARY, "book-library", books, {}},
    };
    for (const auto& o : owners) {
        SCOPED_TRACE(o.stem);
        const auto copies = copies_of(o.stem);
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies.begin()->second, o.stored);
        QVariantList want{qlonglong(o.key), data_folder() + "/" + copies.begin()->first};
        if (!o.lost.isEmpty()) want.append(QVariant(o.lost));
        EXPECT_EQ(announced[o.key], want);
    }
    EXPECT_TRUE(ctx.shutdown_gracefully(HANG_GUARD_SEC));
    EXPECT_EQ(tap.with_opcode(STE_SET_ASIDE).size(), 4u) << "each is announced once";
    const bs::Store s = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    const QByteArray saved_bookmarks = s.at(STORE_KEY_BOOKMARKS);
    EXPECT_TRUE(saved_bookmarks.contains(R"("bookmarks":[{"bookmark_id":8,)")) << saved_bookmarks.constData();
    EXPECT_TRUE(saved_bookmarks.contains(R"({"bookmark_id":6,)")) << saved_bookmarks.constData();
    EXPECT_FALSE(saved_bookmarks.contains(R"("bookmark_id":7)")) << saved_bookmarks.constData();
    EXPECT_TRUE(s.at(STORE_KEY_TRANSPORT).startsWith("TRS3"));
    EXPECT_NE(s.at(STORE_KEY_TRANSPORT), transport);
    EXPECT_EQ(s.at(STORE_KEY_WAVEFORM), WAVEFORM_DEFAULTS);
    EXPECT_NE(s.at(STORE_KEY_BOOK_LIBRARY), books);

    // What was saved reads whole: the next start has nothing to set aside, and says nothing. Each
    // owner answers the quit's export after its import, so by the end of the quit every word
    // about the import has been delivered.
    auto next_bus = std::make_shared<EventBus>();
    BusTap next_tap(*next_bus);
    {
        AppContext next("qt", next_bus);
        EXPECT_TRUE(next.shutdown_gracefully(HANG_GUARD_SEC));
    }
    EXPECT_EQ(next_tap.with_opcode(STE_BLOB_SAVED).size(), 5u);
    EXPECT_TRUE(next_tap.with_opcode(ST_SET_ASIDE_BLOB).empty());
    EXPECT_TRUE(next_tap.with_opcode(STE_SET_ASIDE).empty());
    for (const auto& o : owners) EXPECT_EQ(copies_of(o.stem).size(), 1u) << o.stem;
}

// A state file that does not decode is moved aside under a dated name, never deleted; the state
// starts again, the quit saves every owner's state, and the standard error stream says where the
// old file went, through the context's logger with the name of the thread that met it.
TEST_F(AppContextTest, AnUndecodableStateFileIsMovedAsideAndTheQuitSavesANewOne) {
    std::filesystem::create_directories(UserDirectories::DATA::STORAGE_PATH().parent_path());
    const QByteArray corrupt("BST1\x00\x07", 6);
    bs::write_file_atomic(UserDirectories::DATA::STORAGE_PATH(), corrupt);
    test::StderrCapture err;
    {
        ContextWithOwners ctx(bus, {1, 2, 3, 4, 5});
        ASSERT_TRUE(ctx.logger);
        ASSERT_TRUE(tap.wait_opcode(STE_BLOB_LOADED, 5));
        EXPECT_TRUE(ctx.shutdown_gracefully(3600.0));
        EXPECT_FALSE(ctx.state_lost_at_quit());
    }
    const auto files = set_aside_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->first.startsWith("state-unreadable-")) << files.begin()->first.toStdString();
    EXPECT_EQ(files.begin()->second, corrupt);
    const bs::Store saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    EXPECT_EQ(saved.size(), 5u);
    for (const auto& m : tap.with_opcode(STE_BLOB_SAVED)) EXPECT_EQ(m->payload.toList().at(1), QVariant(1));
    const auto announced = tap.with_opcode(STE_SET_ASIDE);
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0]->payload.toList(), (QVariantList{0, data_folder() + "/" + files.begin()->first}));
    const std::string log = err.text();
    const std::string said = "W [StorageLoad] [STORE-GW] the state file does not decode (negative count); it was "
                             "moved to '" + (data_folder() + "/" + files.begin()->first).toStdString() +
                             "' and a new one is started\n";
    ASSERT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said, log.find(said) + 1), std::string::npos) << log;
    EXPECT_EQ(log.find("E ["), std::string::npos) << log;
}

// A state file that cannot be read at all (a folder at its path) stays as it is: nothing is saved
// over what it may hold, and the quit names what it could not save.
TEST_F(AppContextTest, AStateFileThatCannotBeReadIsLeftAloneAtQuit) {
    const std::string path = UserDirectories::DATA::STORAGE_PATH().string();
    std::filesystem::create_directories(path);
    test::StderrCapture err;
    {
        ContextWithOwners ctx(bus, {1, 2, 3, 4, 5});
        answer_exports(*bus);
        ASSERT_TRUE(tap.wait_opcode(STE_BLOB_LOADED, 5));
        // Failed saves end the wait and the retry as soon as they are reported: with an hour to
        // wait, nothing else ends them in the test's time.
        EXPECT_FALSE(ctx.shutdown_gracefully(3600.0));
        EXPECT_TRUE(ctx.state_lost_at_quit());
    }
    EXPECT_TRUE(std::filesystem::is_directory(path));
    EXPECT_TRUE(set_aside_files().empty());
    EXPECT_TRUE(tap.with_opcode(STE_SET_ASIDE).empty());
    // Every key was asked for twice, and failed twice.
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 10u);
    for (const auto& m : saved) EXPECT_EQ(m->payload.toList().at(1), QVariant(0));
    EXPECT_EQ(tap.matching([](const BusMessage& m) { return m.opcode == PL_EXPORT_STATE_BYTES; }).size(), 2u);
    const std::string log = err.text();
    EXPECT_NE(log.find("E [StorageLoad] [STORE-GW] load failed key=1: "), std::string::npos) << log;
    // A failure that repeats is logged once.
    const std::string failed5 = "E [StorageSave] [STORE-GW] save failed key=5: ";
    ASSERT_NE(log.find(failed5), std::string::npos) << log;
    EXPECT_EQ(log.find(failed5, log.find(failed5) + 1), std::string::npos) << log;
    const std::string keys = "playlists (1), bookmarks (2), transport (3), waveform (4), book library (5)\n";
    EXPECT_NE(log.find("[SHUTDOWN] saving again: " + keys), std::string::npos) << log;
    EXPECT_NE(log.find("[SHUTDOWN] not every state blob was saved in time; not saved: " + keys), std::string::npos) << log;
    EXPECT_EQ(log.find("[STORE-GW <-]"), std::string::npos) << "debug lines are not written by default";
    std::filesystem::remove(path);
}

TEST_F(AppContextTest, TheQuitSavesOnlyTheOwnedStateAndKeepsTheRest) {
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_PLAYLISTS, "kept"}, {STORE_KEY_TRANSPORT, "transport kept"}});
    AppContext ctx("qt", bus);
    // The blob names the digest the catalogue's read fills in.
    ASSERT_TRUE(ctx.book_library_service->wait_catalogue_loaded(HANG_GUARD_SEC));
    const QByteArray books_blob = ctx.book_library_service->export_state_bytes();
    // The saves' reports end the quit's wait, not its hour.
    EXPECT_TRUE(ctx.shutdown_gracefully(3600.0));
    bs::Store saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    expect_fresh_playlists_and_a_copy(saved, "kept");
    saved.erase(STORE_KEY_PLAYLISTS);
    EXPECT_TRUE(saved[STORE_KEY_TRANSPORT].startsWith("TRS3"));
    saved.erase(STORE_KEY_TRANSPORT);
    EXPECT_EQ(saved, (bs::Store{{STORE_KEY_BOOKMARKS, NO_BOOKMARKS}, {STORE_KEY_WAVEFORM, WAVEFORM_DEFAULTS},
                                {STORE_KEY_BOOK_LIBRARY, books_blob}}));
    // The playlists and the transport were asked; storage kept a copy of the transport's
    // unreadable blob before the transport's own state was written over it.
    const auto transport_copies = copies_of("transport");
    ASSERT_EQ(transport_copies.size(), 1u);
    EXPECT_EQ(transport_copies.begin()->second, QByteArray("transport kept"));
    EXPECT_EQ(tap.with_opcode(PL_EXPORT_STATE_BYTES).size(), 1u);
    EXPECT_EQ(tap.with_opcode(TR_EXPORT_STATE_BYTES).size(), 1u);
}

// A restart is a new context on the same state file.
TEST_F(AppContextTest, PlaylistsSurviveARestartAndADamagedBlobIsKeptInACopy) {
    const std::filesystem::path books = UserDirectories::DATA::STORAGE_PATH().parent_path() / "books";
    std::filesystem::create_directories(books);
    QVariantList paths;
    for (const char* name : {"one.wav", "two.wav"}) {
        const std::filesystem::path f = books / name;
        QFile(QString::fromStdString(f.string())).open(QIODevice::WriteOnly);
        paths << QString::fromStdString(f.string());
    }
    {
        AppContext ctx("qt", bus);
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QString::fromUtf8("Книга")}));
        ASSERT_TRUE(tap.wait_opcode(PLE_PLAYLIST_ADDED));
        const qlonglong pid = tap.with_opcode(PLE_PLAYLIST_ADDED).front()->payload.toList().at(0).toLongLong();
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{pid, paths}));
        ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED));
        ctx.shutdown_gracefully(HANG_GUARD_SEC);
    }
    const QByteArray saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH()).at(STORE_KEY_PLAYLISTS);
    const auto playlists_of = [](const QByteArray& blob) {
        std::vector<std::pair<QString, QStringList>> out;
        const PlaylistsState st = decode_playlists_state(blob);
        for (const auto& p : st._playlists) {
            QStringList tracks;
            for (const auto& t : p->tracks) tracks << t->path;
            out.emplace_back(p->name, tracks);
        }
        return std::make_pair(st._active_pid, out);
    };
    const auto before = playlists_of(saved);
    ASSERT_EQ(before.second.size(), 2u);
    EXPECT_EQ(before.second[1].first, QString::fromUtf8("Книга"));
    EXPECT_EQ(before.second[1].second.size(), 2);

    const auto restart = [&](int import_answer) {
        auto own_bus = std::make_shared<EventBus>();  // a quit stops its bus
        BusTap own_tap(*own_bus);
        AppContext ctx("qt", own_bus);
        EXPECT_TRUE(own_tap.wait_opcode(PLE_STATE_IMPORTED));
        EXPECT_EQ(own_tap.with_opcode(PLE_STATE_IMPORTED).front()->payload.toList(), QVariantList{import_answer});
        ctx.shutdown_gracefully(HANG_GUARD_SEC);
        return bs::load_store(UserDirectories::DATA::STORAGE_PATH()).at(STORE_KEY_PLAYLISTS);
    };
    EXPECT_EQ(playlists_of(restart(1)), before);

    // One flipped byte: the playlists start empty, the stored bytes are kept in a copy beside the
    // state file, and the playlists are saved as they are; the start after reads them.
    QByteArray damaged = bs::load_store(UserDirectories::DATA::STORAGE_PATH()).at(STORE_KEY_PLAYLISTS);
    damaged[damaged.size() - 2] = static_cast<char>(damaged[damaged.size() - 2] ^ 0x5A);
    bs::Store store = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    store[STORE_KEY_PLAYLISTS] = damaged;
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), store);
    // No save before to fall back on: whether the restart's quit wrote one depends on what its
    // scan had found by then.
    QFile::remove(data_folder() + "/state-previous.bin");
    const QByteArray fresh = restart(0);
    expect_fresh_playlists_and_a_copy(bs::load_store(UserDirectories::DATA::STORAGE_PATH()), damaged);
    EXPECT_EQ(restart(1), fresh);
    EXPECT_EQ(set_aside_files().size(), 1u);
}

TEST_F(AppContextTest, WaveformSettingsRoundTripThroughTheStateFile) {
    struct Case {
        QByteArray stored;
        std::int64_t import_reply;
        std::int64_t wave_points;
    };
    const Case cases[] = {
        {R"({"version":1,"cache_max_mb":64,"wave_points":512,"chunk_points":8})", WFE_STATE, 512},
        // A blob this version cannot read is not applied; a copy of it is kept and the
        // settings in use are saved.
        {R"({"wave_points":512,"later":)", WFE_ERROR, 2048},
    };
    for (const Case& c : cases) {
        bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_WAVEFORM, c.stored}});
        // No save before to fall back on: what this build makes of the blob itself.
        QFile::remove(QString::fromStdString(StorageService(QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().string())).previous_path().string()));
        auto own_bus = std::make_shared<EventBus>();  // a quit stops its bus
        BusTap own_tap(*own_bus);
        AppContext ctx("qt", own_bus);
        ASSERT_TRUE(own_tap.wait_opcode(c.import_reply));
        EXPECT_EQ(ctx.waveform_service->wave_points(), c.wave_points);
        ctx.shutdown_gracefully(HANG_GUARD_SEC);
        // The book library, the bookmarks, the playlists and the transport save their state
        // beside it.
        bs::Store saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
        EXPECT_EQ(saved.erase(STORE_KEY_BOOK_LIBRARY), 1u);
        EXPECT_EQ(saved.erase(STORE_KEY_TRANSPORT), 1u);
        EXPECT_EQ(saved.erase(STORE_KEY_BOOKMARKS), 1u);
        EXPECT_EQ(saved.erase(STORE_KEY_PLAYLISTS), 1u);
        const bool read = c.import_reply == WFE_STATE;
        EXPECT_EQ(saved, (bs::Store{{STORE_KEY_WAVEFORM, read ? c.stored : WAVEFORM_DEFAULTS}}));
        const auto copies = copies_of("waveform");
        ASSERT_EQ(copies.size(), read ? 0u : 1u);
        if (!read) {
            EXPECT_EQ(copies.begin()->second, c.stored);
        }
    }
}

}  // namespace
}  // namespace vantoli
