// The launch workflow against a scripted playlists service on a real bus, and the IPC server on
// real local sockets.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <thread>

#include "support/bus_tap.h"
#include "support/full_bus.h"
#include "support/line_logger.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/services/cli/cli_ipc_server.h"
#include "vantoli/services/cli/cli_launch_service.h"
#include "vantoli/services/cli/cli_socket_address.h"

namespace vantoli {
namespace {

using test::BusTap;
using test::LineLogger;

QVariantList texts(const QStringList& l) {
    QVariantList out;
    for (const QString& s : l) out << s;
    return out;
}

QStringList as_texts(const QVariant& v) {
    QStringList out;
    for (const QVariant& x : v.toList()) out << x.toString();
    return out;
}

// Answers the playlists requests of the launch workflow the way the playlists gateway does;
// each answer can be held back so a test can send its own.
class ScriptedPlaylists {
public:
    explicit ScriptedPlaylists(EventBus& bus) : _bus(bus) {
        _id = bus.subscribe(T_PLAYLISTS_SERVICE, [this](const BusMessagePtr& m) { on_msg(*m); });
    }
    ~ScriptedPlaylists() { _bus.unsubscribe_and_wait(T_PLAYLISTS_SERVICE, _id); }

    std::atomic<bool> answer_snapshot{true}, answer_add{true};
    // Active ids of the snapshots to come; the last one repeats.
    void set_active_ids(std::deque<long long> ids) {
        std::lock_guard g(_m);
        _active_ids = std::move(ids);
    }
    std::atomic<long long> new_playlist_id{7};
    std::atomic<long long> foreign_playlist_id{-1};

private:
    void on_msg(const BusMessage& m) {
        if (m.opcode == PL_GET_SNAPSHOT && answer_snapshot) {
            long long id;
            {
                std::lock_guard g(_m);
                id = _active_ids.front();
                if (_active_ids.size() > 1) _active_ids.pop_front();
            }
            const std::int64_t to = m.reply_to ? m.reply_to : T_UI;
            _bus.post(BusMessage(to, PLE_SNAPSHOT, QVariantList{id, 0, 0, QVariantList{}}, m.corr_id, 0, T_PLAYLISTS_SERVICE));
            _bus.post(BusMessage(to, PLE_PLAYLIST_STATS, QVariantList{}, m.corr_id, 0, T_PLAYLISTS_SERVICE));
        } else if (m.opcode == PL_ADD_PLAYLIST) {
            // A playlist that another client asked for, announced just before this one.
            if (const long long other = foreign_playlist_id.exchange(-1); other >= 0)
                _bus.post(BusMessage(T_UI, PLE_PLAYLIST_ADDED, QVariantList{other, "Mine"}, 0, 0, T_PLAYLISTS_SERVICE));
            _bus.post(BusMessage(T_UI, PLE_PLAYLIST_ADDED, QVariantList{new_playlist_id.load(), "New Playlist"}, m.corr_id,
                                 0, T_PLAYLISTS_SERVICE));
        } else if (m.opcode == PL_ADD_TRACKS && answer_add) {
            const QVariantList p = m.payload.toList();
            QVariantList items;
            for (const QVariant& path : p.at(1).toList()) items << QVariant(QVariantList{_next_tid++, path});
            _bus.post(BusMessage(T_UI, PLE_TRACKS_ADDED, QVariantList{p.at(0), items}, m.corr_id, 0, T_PLAYLISTS_SERVICE));
        }
    }

    EventBus& _bus;
    EventBus::HandlerId _id = 0;
    std::mutex _m;
    std::deque<long long> _active_ids{0};
    long long _next_tid = 15;
};

bool to_playlists(const BusMessage& m) { return m.target == T_PLAYLISTS_SERVICE; }

// The stages are what most tests here follow: the paths they name are not on disk, so they go on
// as named (made absolute, placeholders dropped), past the walk that leaves out what is not there.
CliLaunchService::Options staged(CliLaunchService::Options o = {}) {
    if (!o.prepare_paths)
        o.prepare_paths = [](const QStringList& paths, const CancelToken&, WalkLeftOut&) { return _normalize_paths(paths); };
    return o;
}

struct Launch : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    BusTap tap{*bus};
    ScriptedPlaylists playlists{*bus};
    std::shared_ptr<LineLogger> logger = std::make_shared<LineLogger>();
    std::unique_ptr<CliLaunchService> svc;

    // `walk`: the paths go through the real walk, which keeps only what is there.
    void make(CliLaunchService::Options o = {}, bool walk = false) {
        svc = std::make_unique<CliLaunchService>(bus, logger, false, walk ? o : staged(o));
    }
    void apply(const QString& mode, const QStringList& paths) {
        bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{mode, texts(paths)}));
    }
    // Requests are taken on the service's own worker: waits until `n` of them have been.
    bool accepted(std::size_t n) {
        return wait_until([&] { return logger->count(LogLevel::Debug, "enqueue ok: ") >= n; });
    }
    void playlists_absent() { bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray()}, 1)); }

    std::vector<std::int64_t> playlist_opcodes() {
        std::vector<std::int64_t> out;
        for (const auto& m : tap.matching(to_playlists)) out.push_back(m->opcode);
        return out;
    }
    BusMessagePtr last(std::int64_t opcode) {
        auto all = tap.with_opcode(opcode);
        return all.empty() ? nullptr : all.back();
    }
};

TEST_F(Launch, EachModeReachesItsPlaylistAndPlaysTheFirstAddedTrack) {
    const struct {
        QString mode;
        long long active_id;
        std::vector<std::int64_t> opcodes;
        long long pid;
    } cases[] = {
        {"play_file", 4, {PL_GET_SNAPSHOT, PL_CLEAR_PLAYLIST, PL_SET_ACTIVE, PL_ADD_TRACKS}, 0},
        {"add_to_active_playlist_and_play", 3, {PL_GET_SNAPSHOT, PL_SET_ACTIVE, PL_ADD_TRACKS}, 3},
        {"add_to_new_playlist_and_play", 3, {PL_GET_SNAPSHOT, PL_ADD_PLAYLIST, PL_SET_ACTIVE, PL_ADD_TRACKS}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.toStdString());
        auto b = std::make_shared<EventBus>();
        BusTap t(*b);
        ScriptedPlaylists pl(*b);
        pl.set_active_ids({c.active_id});
        CliLaunchService s(b, nullptr, false, staged());
        b->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"  " + c.mode + " ", texts({"/b/1.mp3", " /b/2.mp3", "%1"})}));
        b->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray()}, 1));
        ASSERT_TRUE(t.wait_opcode(PB_CMD_PLAY_SELECTED));
        std::vector<std::int64_t> ops;
        for (const auto& m : t.matching(to_playlists)) ops.push_back(m->opcode);
        EXPECT_EQ(ops, c.opcodes);
        for (const auto& m : t.matching(to_playlists)) {
            EXPECT_EQ(m->sender, T_CLI);
            if (m->opcode == PL_ADD_PLAYLIST) {
                EXPECT_EQ(m->payload.toList(), QVariantList{QString()});
            }
            if (m->opcode == PL_CLEAR_PLAYLIST || m->opcode == PL_SET_ACTIVE) {
                EXPECT_EQ(m->payload.toList().at(0).toLongLong(), c.pid);
            }
        }
        const auto add = t.with_opcode(PL_ADD_TRACKS).at(0);
        EXPECT_EQ(add->payload.toList().at(0).toLongLong(), c.pid);
        EXPECT_EQ(as_texts(add->payload.toList().at(1)), (QStringList{"/b/1.mp3", "/b/2.mp3"}));
        EXPECT_NE(add->corr_id, 0);
        const auto play = t.with_opcode(PB_CMD_PLAY_SELECTED).at(0);
        EXPECT_EQ(play->target, T_PLAYBACK);
        EXPECT_EQ(play->payload.toList(), (QVariantList{c.pid, 15LL}));
        // The play goes out once the target playlist holds the tracks, so after the clear and the
        // add, never before them.
        const auto seen = t.all();
        const auto at = [&](std::int64_t opcode) {
            return std::find_if(seen.begin(), seen.end(), [&](const BusMessagePtr& m) { return m->opcode == opcode; }) -
                   seen.begin();
        };
        EXPECT_GT(at(PB_CMD_PLAY_SELECTED), at(PLE_TRACKS_ADDED));
    }
}

// Only the three modes are taken: any other text, one that differs in letter case included,
// changes no playlist and plays nothing.
// Once the snapshot names the playlist, the launch sends its steps from the bus thread: on a full
// bus they go in beyond its bound, never waiting and never lost, and the files are added and
// played.
TEST_F(Launch, OnAFullBusTheStepsFromTheBusThreadStillArrive) {
    playlists.answer_snapshot = false;
    make();
    playlists_absent();
    apply("play_file", {"/b/1.mp3"});
    ASSERT_TRUE(tap.wait_opcode(PL_GET_SNAPSHOT));
    const auto ask = last(PL_GET_SNAPSHOT);
    {
        test::FullBus full(*bus);
        ASSERT_TRUE(full.fill(BusMessage(ask->reply_to, PLE_SNAPSHOT, QVariantList{4, 0, 0, QVariantList{}}, ask->corr_id, 0,
                                         T_PLAYLISTS_SERVICE)));
        full.release();
        ASSERT_TRUE(full.drained());
    }
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED, 1, test::FullBus::HANG_GUARD_SEC));
    EXPECT_EQ(playlist_opcodes(), (std::vector<std::int64_t>{PL_GET_SNAPSHOT, PL_CLEAR_PLAYLIST, PL_SET_ACTIVE, PL_ADD_TRACKS}));
}

TEST_F(Launch, AnUnknownModeIsRefused) {
    make();
    playlists_absent();
    for (const char* mode : {"Play_File", "shuffle", "play_file_and_more"}) apply(mode, {"/a.mp3"});
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(logger->count(LogLevel::Warning, "launch request refused: unknown mode="), 3u);
    apply("play_file", {"/b.mp3"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    ASSERT_EQ(tap.with_opcode(PL_ADD_TRACKS).size(), 1u);
    EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)), QStringList{"/b.mp3"});
}

// A playlist that someone else creates while the request waits for its own is left alone.
TEST_F(Launch, OnlyThePlaylistItAskedForIsAdopted) {
    make();
    playlists.new_playlist_id = 9;
    playlists.foreign_playlist_id = 4;
    playlists_absent();
    apply("add_to_new_playlist_and_play", {"/a.mp3"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    const auto added = tap.with_opcode(PLE_PLAYLIST_ADDED);
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[0]->payload.toList().at(0).toLongLong(), 4);
    EXPECT_EQ(last(PL_ADD_PLAYLIST)->corr_id, added[1]->corr_id);
    EXPECT_EQ(last(PL_SET_ACTIVE)->payload.toList(), QVariantList{9LL});
    EXPECT_EQ(last(PL_ADD_TRACKS)->payload.toList().at(0).toLongLong(), 9);
    EXPECT_EQ(last(PB_CMD_PLAY_SELECTED)->payload.toList(), (QVariantList{9LL, 15LL}));
}

// A large folder is walked off the bus thread: while the walk is held, the bus still answers.
TEST_F(Launch, FoldersAreWalkedOffTheBusThread) {
    QTemporaryDir tmp;
    const QString book = QFileInfo(tmp.path()).canonicalFilePath() + "/book";
    QDir().mkpath(book + "/cd1");
    for (const char* f : {"/02.mp3", "/01.mp3", "/cd1/03.mp3"}) QFile(book + f).open(QIODevice::WriteOnly);
    auto entered = std::make_shared<Event>();
    auto gate = std::make_shared<Event>();
    CliLaunchService::Options o;
    o.prepare_paths = [entered, gate](const QStringList& paths, const CancelToken& cancel, WalkLeftOut& left_out) {
        entered->set();
        while (!gate->wait_for(0.05))
            if (cancel.cancelled()) return QStringList{};
        return _expand_folders_to_media(_normalize_paths(paths), cancel, &left_out);
    };
    make(o);
    playlists_absent();
    apply("play_file", {book});
    ASSERT_TRUE(entered->wait_for(HANG_GUARD_SEC));
    ASSERT_TRUE(tap.settle());  // delivered while the walk waits
    EXPECT_TRUE(tap.matching(to_playlists).empty());
    gate->set();
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)),
              (QStringList{book + "/01.mp3", book + "/02.mp3", book + "/cd1/03.mp3"}));
}

// A book of linked chapters is added whole; what a request names or holds that cannot be opened
// (a dead link, a name that is no UTF-8, a folder that is not there) is said once in the log and
// to every user interface, including one that asks only later, and never becomes a track: a
// request of nothing but a missing folder leaves the Default playlist alone.
TEST_F(Launch, WhatCannotBeOpenedIsSaidOnceAndNeverAdded) {
    QTemporaryDir tmp;
    const QString canon = QFileInfo(tmp.path()).canonicalFilePath();
    const QString book = canon + "/book", store = canon + "/store";
    QDir().mkpath(book);
    QDir().mkpath(store);
    for (const char* f : {"/1.mp3", "/2.mp3", "/3.mp3"}) QFile(store + f).open(QIODevice::WriteOnly);
    QFile(book + "/4.mp3").open(QIODevice::WriteOnly);
    for (const char* f : {"1.mp3", "2.mp3", "3.mp3"})
        ASSERT_TRUE(QFile::link(store + "/" + f, book + "/0" + f));
    ASSERT_TRUE(QFile::link(store + "/gone.mp3", book + "/05.mp3"));
    const std::string latin1 = (book + "/caf").toStdString() + "\xe9.mp3";
    { std::FILE* f = std::fopen(latin1.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    make({}, true);
    playlists_absent();
    const QString e = QString(QChar(0xFFFD));
    // The same file named on a command line whose bytes are no UTF-8: it comes decoded, with a
    // replacement character where its name could not be read.
    apply("play_file", {book, canon + "/no such folder/", book + "/caf" + e + ".mp3"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)),
              (QStringList{book + "/01.mp3", book + "/02.mp3", book + "/03.mp3", book + "/4.mp3"}));
    const QVariantList names{book + "/05.mp3", book + "/caf" + e + ".mp3", canon + "/no such folder",
                             book + "/caf" + e + ".mp3"};
    ASSERT_TRUE(tap.wait_opcode(CLIE_LEFT_OUT));
    const auto told = tap.with_opcode(CLIE_LEFT_OUT);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0]->target, T_UI);
    const QVariantList first = told[0]->payload.toList();
    ASSERT_EQ(first.size(), 4);
    EXPECT_EQ(first.at(1).toLongLong(), 4);
    EXPECT_EQ(first.at(2).toList(), names);
    // The Latin-1 name is said to be one this system's file names cannot hold, found in the
    // folder or named alone.
    EXPECT_EQ(first.at(3).toList(), (QVariantList{"", LEFT_OUT_NAME_NOT_TEXT, "", LEFT_OUT_NAME_NOT_TEXT}));
    EXPECT_EQ(logger->count(LogLevel::Warning, "launch request: 4 names could not be opened: "), 1u);
    EXPECT_EQ(logger->count(LogLevel::Warning, "caf" + e.toStdString() + ".mp3 (a name that is no UTF-8)"), 1u);

    // Nothing there at all: nothing is cleared or added, and it is said all the same.
    apply("play_file", {canon + "/missing book"});
    ASSERT_TRUE(tap.wait_opcode(CLIE_LEFT_OUT, 2));
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(tap.with_opcode(PL_CLEAR_PLAYLIST).size(), 1u);
    EXPECT_EQ(tap.with_opcode(PL_ADD_TRACKS).size(), 1u);

    // An interface that starts now asks, and hears of both.
    bus->post(BusMessage(T_CLI, CLI_REQUEST_LEFT_OUT, QVariantList{}, 0, T_UI, T_UI));
    ASSERT_TRUE(tap.wait_opcode(CLIE_LEFT_OUT_LIST));
    const auto list = tap.with_opcode(CLIE_LEFT_OUT_LIST).at(0);
    EXPECT_EQ(list->target, T_UI);
    const QVariantList entries = list->payload.toList().at(0).toList();
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries.at(0).toList(), first);
    EXPECT_EQ(entries.at(1).toList().at(2).toList(), QVariantList{canon + "/missing book"});
    EXPECT_NE(entries.at(0).toList().at(0), entries.at(1).toList().at(0));
    std::remove(latin1.c_str());
}

TEST_F(Launch, SameModeRequestsMergeUntilTheSnapshotAndOthersQueue) {
    make();
    apply("play_file", {"/a", "/b"});
    apply("add_to_active_playlist_and_play", {"/x"});
    apply("play_file", {"/b", "/c"});  // joins the active request, not the queued one
    apply("add_to_active_playlist_and_play", {"/y", "/x"});  // joins the queued one
    ASSERT_TRUE(accepted(4));
    playlists_absent();
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED, 2));
    const auto adds = tap.with_opcode(PL_ADD_TRACKS);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(as_texts(adds[0]->payload.toList().at(1)), (QStringList{"/a", "/b", "/c"}));
    EXPECT_EQ(as_texts(adds[1]->payload.toList().at(1)), (QStringList{"/x", "/y"}));
    EXPECT_NE(adds[0]->corr_id, adds[1]->corr_id);
    // The second request asks for its snapshot only after the first one's tracks came.
    const auto all = tap.all();
    std::size_t first_added = 0, second_snapshot = 0, snapshots = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i]->opcode == PLE_TRACKS_ADDED && !first_added) first_added = i;
        if (all[i]->opcode == PL_GET_SNAPSHOT && ++snapshots == 2) second_snapshot = i;
    }
    EXPECT_LT(first_added, second_snapshot);
}

// The program's own command line is whole: it goes on as soon as the playlists are ready, with no
// debounce, while the files of later starts still wait for theirs and join one another.
TEST_F(Launch, TheOwnCommandLineSkipsTheDebounceWhileLaterStartsStillMerge) {
    CliLaunchService::Options o;
    o.debounce_sec = 3600.0;  // a request that waits for it never gets further in this test
    make(o);
    bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"play_file", texts({"/own.mp3"})}, 0, 0,
                         CLI_OWN_COMMAND_LINE_SENDER));
    ASSERT_TRUE(accepted(1));
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.with_opcode(PL_GET_SNAPSHOT).empty());  // the playlists are not ready yet
    playlists_absent();
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)), QStringList{"/own.mp3"});

    apply("play_file", {"/a.mp3"});
    apply("play_file", {"/b.mp3"});
    ASSERT_TRUE(accepted(3));
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(tap.with_opcode(PL_GET_SNAPSHOT).size(), 1u);
    EXPECT_EQ(tap.with_opcode(PB_CMD_PLAY_SELECTED).size(), 1u);
    EXPECT_EQ(logger->count(LogLevel::Debug, "merged=True"), 1u);
}

TEST_F(Launch, LateRequestsJoinWhileTheSnapshotIsAwaitedAndQueueAfterTheAdd) {
    make();
    playlists.answer_snapshot = false;
    playlists.answer_add = false;
    playlists_absent();
    apply("play_file", {"/a"});
    ASSERT_TRUE(tap.wait_opcode(PL_GET_SNAPSHOT));
    apply("play_file", {"/late"});
    ASSERT_TRUE(accepted(2));
    bus->post(BusMessage(T_CLI, PLE_SNAPSHOT, QVariantList{0, 0, 0, QVariantList{}}));
    ASSERT_TRUE(tap.wait_opcode(PL_ADD_TRACKS));
    EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)), (QStringList{"/a", "/late"}));

    apply("play_file", {"/after"});  // the first request is past its snapshot: a request of its own
    ASSERT_TRUE(accepted(3));
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(tap.with_opcode(PL_GET_SNAPSHOT).size(), 1u);
    const auto add = last(PL_ADD_TRACKS);
    bus->post(BusMessage(T_UI, PLE_TRACKS_ADDED, QVariantList{0, QVariantList{QVariant(QVariantList{21, "/a"})}}, add->corr_id));
    ASSERT_TRUE(tap.wait_opcode(PL_GET_SNAPSHOT, 2));
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(last(PB_CMD_PLAY_SELECTED)->payload.toList(), (QVariantList{0LL, 21LL}));
}

TEST_F(Launch, OnlyTheAnswerToItsOwnAddPicksTheTrack) {
    make();
    playlists.answer_add = false;
    playlists_absent();
    apply("play_file", {"/a", "/b"});
    ASSERT_TRUE(tap.wait_opcode(PL_ADD_TRACKS));
    const std::int64_t corr = last(PL_ADD_TRACKS)->corr_id;
    auto item = [](long long tid, const char* path) { return QVariant(QVariantList{tid, path}); };
    const struct {
        QVariant payload;
        std::int64_t corr;
    } ignored[] = {
        {QVariantList{0, QVariantList{item(90, "/other.mp3")}}, 1},           // another add to the same playlist
        {QVariantList{0, QVariantList{item(91, "/other.mp3")}}, 0},
        {QVariantList{5, QVariantList{item(92, "/a")}}, corr},                // another playlist
        {QVariantList{0, QVariantList{}}, corr},                              // nothing added
        {QVariantList{0, QVariant()}, corr},
        {QVariantList{0, QVariantList{item(93, "/a")}, 1}, corr},             // wrong shape
        {QVariantList{"zero", QVariantList{item(94, "/a")}}, corr},
        {QVariantList{0, "not items"}, corr},
        {QVariantList{0, QVariantList{QVariant("x")}}, corr},
        {QVariant("junk"), corr},
    };
    for (const auto& c : ignored) bus->post(BusMessage(T_UI, PLE_TRACKS_ADDED, c.payload, c.corr));
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.with_opcode(PB_CMD_PLAY_SELECTED).empty());
    bus->post(BusMessage(T_UI, PLE_TRACKS_ADDED, QVariantList{0, QVariantList{item(15, "/a"), item(16, "/b")}}, corr));
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(last(PB_CMD_PLAY_SELECTED)->payload.toList(), (QVariantList{0LL, 15LL}));
}

TEST_F(Launch, ANegativeActiveIdIsAskedAgain) {
    make();
    playlists.set_active_ids({-1, -1, 3});
    playlists_absent();
    apply("add_to_active_playlist_and_play", {"/a"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    EXPECT_EQ(tap.with_opcode(PL_GET_SNAPSHOT).size(), 3u);
    EXPECT_EQ(last(PL_SET_ACTIVE)->payload.toList(), QVariantList{3LL});
    EXPECT_EQ(logger->count(LogLevel::Warning, "playlist id not resolved; retry snapshot"), 2u);
}

TEST_F(Launch, AStageWithoutAnswerEndsAndTheNextRequestGoesOn) {
    CliLaunchService::Options o;
    o.stage_limit_sec = 0.3;
    make(o);
    const struct {
        const char* what;
        std::function<void()> hold;
    } cases[] = {
        {"snapshot", [&] { playlists.answer_snapshot = false; }},
        {"new playlist id", [&] { playlists.new_playlist_id = -1; }},
        {"tracks added", [&] { playlists.answer_add = false; }},
    };
    playlists_absent();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        playlists.answer_snapshot = true;
        playlists.answer_add = true;
        playlists.new_playlist_id = 7;
        const std::size_t plays = tap.with_opcode(PB_CMD_PLAY_SELECTED).size();
        const std::size_t warned = logger->count(LogLevel::Warning, "launch request dropped");
        c.hold();
        apply("add_to_new_playlist_and_play", {"/held"});
        apply("play_file", {"/next"});
        ASSERT_TRUE(wait_until([&] { return logger->count(LogLevel::Warning, "launch request dropped") > warned; }));
        playlists.answer_snapshot = true;
        playlists.answer_add = true;
        playlists.new_playlist_id = 7;
        ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED, plays + 1));
        EXPECT_EQ(as_texts(last(PL_ADD_TRACKS)->payload.toList().at(1)), QStringList{"/next"});
    }
}

TEST_F(Launch, PlaylistsReadinessComesFromStorageOrTheImport) {
    make();
    apply("play_file", {"/a"});
    bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{2, QByteArray()}, 2));  // another key
    bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1}, 1));               // wrong shape
    bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray("PLS4...")}, 1));
    ASSERT_TRUE(tap.settle());
    // Stored playlists: nothing moves before their import is reported, whatever its result.
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.with_opcode(PL_GET_SNAPSHOT).empty());
    bus->post(BusMessage(T_UI, PLE_STATE_IMPORTED, QVariant("unusable")));
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
}

// No user interface is waited for: the play follows the added tracks whether the interfaces
// reported ready before the request, only after the play, or never (a window still being built,
// a remote that could not listen); a ready report that comes later starts nothing more.
TEST_F(Launch, ThePlayFollowsTheTracksWhateverTheUserInterfacesReport) {
    const std::vector<BusMessage> ready = {BusMessage(T_UI, UI_EV_QT_READY), BusMessage(T_UI, UI_EV_WEB_READY),
                                           BusMessage(T_UI, UI_EV_READY, QVariantList{1, 1})};
    const struct {
        const char* what;
        bool ready_before, ready_after;
    } cases[] = {
        {"never ready", false, false},
        {"ready before the request", true, false},
        {"ready only after the play", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = std::make_shared<EventBus>();
        BusTap t(*b);
        ScriptedPlaylists pl(*b);
        CliLaunchService s(b, nullptr, false, staged());
        if (c.ready_before)
            for (const BusMessage& m : ready) b->post(m);
        b->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray()}, 1));
        b->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"play_file", texts({"/a", "/b"})}));
        ASSERT_TRUE(t.wait_opcode(PB_CMD_PLAY_SELECTED));
        if (c.ready_after)
            for (const BusMessage& m : ready) b->post(m);
        ASSERT_TRUE(t.settle_all());
        const auto plays = t.with_opcode(PB_CMD_PLAY_SELECTED);
        ASSERT_EQ(plays.size(), 1u);
        EXPECT_EQ(plays.front()->payload.toList(), (QVariantList{0LL, 15LL}));
        EXPECT_EQ(t.with_opcode(PL_ADD_TRACKS).size(), 1u);
    }
}

TEST_F(Launch, RequestsOfTheWrongShapeOrWithoutMediaChangeNothing) {
    QTemporaryDir tmp;
    QDir().mkpath(tmp.path() + "/no-media/sub");
    QFile(tmp.path() + "/no-media/sub/notes.txt").open(QIODevice::WriteOnly);
    QFile(tmp.path() + "/works.mp3").open(QIODevice::WriteOnly);
    make({}, true);
    playlists_absent();
    ASSERT_TRUE(tap.settle());
    const QVariant bad[] = {
        QVariant(),
        QVariant("play_file"),
        QVariantList{"play_file"},
        QVariantList{"play_file", texts({"/a"}), 3},
        QVariantList{"play_file", "/a"},
        QVariantList{"play_file", QVariantMap{{"a", 1}}},
        QVariantList{"", texts({"/a"})},
        QVariantList{QVariant(), texts({"/a"})},
        QVariantList{"play_file", QVariant()},
        QVariantList{"play_file", QVariantList{}},
        QVariantList{"play_file", texts({"%1", "  ", "%L", ""})},
        QVariantList{"play_file", texts({tmp.path() + "/no-media"})},
    };
    for (const QVariant& p : bad) bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, p));
    // Playlists replies of the wrong shape, with no request waiting for them.
    bus->post(BusMessage(T_CLI, PLE_SNAPSHOT, QVariantList{0, 0}));
    bus->post(BusMessage(T_UI, PLE_PLAYLIST_ADDED, QVariantList{"x", "y"}));
    ASSERT_TRUE(tap.settle());
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.matching(to_playlists).empty());
    apply("play_file", {tmp.path() + "/works.mp3"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    // Requests are taken in order, so the ones before it have all been turned down by now.
    EXPECT_EQ(logger->count(LogLevel::Warning, "enqueue ignored (mode/paths empty)"), 6u);
    EXPECT_EQ(tap.with_opcode(PL_ADD_TRACKS).size(), 1u);
}

TEST_F(Launch, DestroyingTheServiceStopsItsTimer) {
    make();
    playlists_absent();
    apply("play_file", {"/a"});
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    apply("add_to_active_playlist_and_play", {"/b"});  // armed debounce
    ASSERT_TRUE(accepted(2));
    svc.reset();
    ASSERT_TRUE(tap.settle_all());
    EXPECT_EQ(tap.with_opcode(PB_CMD_PLAY_SELECTED).size(), 1u);
    EXPECT_EQ(tap.with_opcode(PL_GET_SNAPSHOT).size(), 1u);
}

// The quit's close carries out at once what the service took before it: a later start's request
// without waiting out its debounce, and one still on the bus. Their files are added, nothing is
// played while the program ends, and the close returns once they are in.
TEST_F(Launch, TheQuitAddsTheRequestsTakenBeforeItAndPlaysNothing) {
    CliLaunchService::Options o;
    o.debounce_sec = 600.0;  // never over while the test runs
    make(o);
    playlists.set_active_ids({3});
    playlists_absent();
    apply("add_to_active_playlist_and_play", {"/late/1.mp3"});
    ASSERT_TRUE(accepted(1));
    apply("play_file", {"/late/2.mp3"});
    EXPECT_TRUE(svc->close_intake(HANG_GUARD_SEC));
    const auto adds = tap.with_opcode(PL_ADD_TRACKS);
    ASSERT_EQ(adds.size(), 2u);
    EXPECT_EQ(adds[0]->payload.toList().at(0).toLongLong(), 3);
    EXPECT_EQ(as_texts(adds[0]->payload.toList().at(1)), QStringList{"/late/1.mp3"});
    EXPECT_EQ(adds[1]->payload.toList().at(0).toLongLong(), 0);
    EXPECT_EQ(as_texts(adds[1]->payload.toList().at(1)), QStringList{"/late/2.mp3"});
    // The service had both answers when the close returned; the tap hears them on a delivery of
    // its own, which a loaded machine may run later.
    EXPECT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED, 2));
    ASSERT_TRUE(tap.settle());
    EXPECT_EQ(tap.with_opcode(PLE_TRACKS_ADDED).size(), 2u);
    EXPECT_TRUE(tap.with_opcode(PB_CMD_PLAY_SELECTED).empty());
}

// A request the quit's time cannot see through is named in the log, and the close returns.
TEST_F(Launch, ARequestTheQuitCannotFinishIsNamed) {
    playlists.answer_add = false;
    make();
    playlists_absent();
    apply("play_file", {"/stuck.mp3"});
    ASSERT_TRUE(tap.wait_opcode(PL_ADD_TRACKS));
    EXPECT_FALSE(svc->close_intake(0.2));
    EXPECT_EQ(logger->count(LogLevel::Warning, "launch request not carried out before the quit: mode=play_file "
                                               "paths=[/stuck.mp3] stage=wait_tracks_added"),
              1u);
}

// ---------------------------------------------------------------------------- IPC server

// A connection to the socket at `path`, reached as the program reaches it however long the path
// is; -1 when none is made.
int connect_to(const QString& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixSocketAddress addr(QFile::encodeName(path));
    if (!addr.valid() || ::connect(fd, addr.addr(), addr.size()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void send_raw(const QString& path, const QByteArray& bytes) {
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
    ::close(fd);
}

bool is_apply(const BusMessage& m) { return m.target == T_CLI && m.opcode == CLI_CMD_APPLY; }

struct IpcServer : ::testing::Test {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    BusTap tap{*bus};
    std::shared_ptr<LineLogger> logger = std::make_shared<LineLogger>();
    std::unique_ptr<CliLaunchService> svc;

    void start(CliLaunchService::Options o = {}) {
        svc = std::make_unique<CliLaunchService>(bus, logger, true, o);
        ASSERT_TRUE(svc->wait_ipc_settled(HANG_GUARD_SEC));
    }
    // Sends a good request with this mode and waits until it is posted: everything sent before it
    // has been handled by then.
    void sentinel(const QString& mode) {
        send_raw(svc->ipc_address(), _ipc_frame(_ipc_request_body(mode, {"/s"})));
        ASSERT_TRUE(tap.wait_count([&](const BusMessage& m) { return is_apply(m) && m.payload.toList().at(0) == mode; }, 1));
    }
};

TEST_F(IpcServer, RequestsFromTheSenderReachTheLaunchTargetInOrder) {
    start();
    EXPECT_EQ(svc->ipc_state(), CliLaunchService::IpcState::Listening);
    EXPECT_EQ(svc->ipc_address(), _user_ipc_path());
    EXPECT_TRUE(try_send_ipc("play_file", {"/one.mp3"}));
    EXPECT_TRUE(try_send_ipc("add_to_new_playlist_and_play", {"/two.mp3", "https://h/three.mp3"}));
    ASSERT_TRUE(tap.wait_count(is_apply, 2));
    const auto got = tap.matching(is_apply);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{"play_file", QVariantList{"/one.mp3"}}));
    EXPECT_EQ(got[1]->payload.toList(),
              (QVariantList{"add_to_new_playlist_and_play", QVariantList{"/two.mp3", "https://h/three.mp3"}}));
    EXPECT_EQ(got[0]->corr_id, 0);
    EXPECT_EQ(got[0]->sender, 0);
    // Only its owner may reach the socket.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(svc->ipc_address()).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat(QFile::encodeName(QDir::homePath() + "/.vantoli").constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(IpcServer, BadFramesAreDroppedAndTheServerGoesOn) {
    start();
    const QString path = svc->ipc_address();
    const QString fffd = QString(QChar(0xFFFD));
    const struct {
        const char* what;
        QByteArray bytes;
        std::optional<QVariantList> posted;
        bool warns;
    } cases[] = {
        {"empty body", QByteArray::fromHex("00000000") + "{}", std::nullopt, false},
        {"body too large", QByteArray::fromHex("004c4b41") + "{}", std::nullopt, false},
        {"three header bytes", QByteArray::fromHex("000000"), std::nullopt, false},
        {"nothing", QByteArray(), std::nullopt, false},
        {"cut body", QByteArray::fromHex("00000064") + QByteArray(R"({"mode": "play_file", "paths": ["/a)"), std::nullopt, true},
        {"array", _ipc_frame(R"(["play_file", ["/a"]])"), std::nullopt, true},
        {"paths a text", _ipc_frame(R"({"mode": "play_file", "paths": "/a"})"), std::nullopt, true},
        {"paths not texts", _ipc_frame(R"({"mode": "play_file", "paths": [1, {}]})"), std::nullopt, true},
        {"not json", _ipc_frame("mode=play_file"), std::nullopt, true},
        {"no mode", _ipc_frame(R"({"paths": []})"), QVariantList{"", QVariantList{}}, false},
        {"invalid utf-8", _ipc_frame("{\"mode\":\"play_file\",\"paths\":[\"/a\xc3(.mp3\"]}"),
         QVariantList{"play_file", QVariantList{"/a" + fffd + "(.mp3"}}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = tap.matching(is_apply).size();
        const std::size_t warned = logger->count(LogLevel::Warning, "IPC handling failed (malformed request or bus post error)");
        send_raw(path, c.bytes);
        sentinel("sentinel-" + QString::number(++n));
        const auto applies = tap.matching(is_apply);
        ASSERT_EQ(applies.size(), before + (c.posted ? 2 : 1));
        if (c.posted) {
            EXPECT_EQ(applies[before]->payload.toList(), *c.posted);
        }
        EXPECT_EQ(logger->count(LogLevel::Warning, "IPC handling failed (malformed request or bus post error)"),
                  warned + (c.warns ? 1 : 0));
    }
}

// Whether the server has ended the connection, waiting for that at most 20 s.
bool server_ended(int fd) {
    pollfd pf{fd, POLLIN, 0};
    char b;
    return ::poll(&pf, 1, 20000) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
}

// Connections are read side by side: one that sends nothing, or stops in the middle of its body,
// holds up no other, and is ended at its own deadline.
TEST_F(IpcServer, ASilentSenderHoldsUpNoOtherAndIsEndedAtItsDeadline) {
    start();
    const int silent = connect_to(svc->ipc_address());
    ASSERT_GE(silent, 0);
    const int half = connect_to(svc->ipc_address());
    const QByteArray part = QByteArray::fromHex("00000020") + "{\"mode\":";
    ASSERT_EQ(::write(half, part.constData(), static_cast<std::size_t>(part.size())), part.size());
    sentinel("beside-them");
    EXPECT_TRUE(server_ended(silent));
    EXPECT_TRUE(server_ended(half));
    ::close(silent);
    ::close(half);
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC request not received in time; connection dropped"), 2u);
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC handling failed"), 0u);
}

// With as many silent connections as it reads at once, the server takes the next one only once
// one of them has reached its deadline.
TEST_F(IpcServer, PastItsCapTheNextConnectionWaitsForOneToEnd) {
    start();
    std::vector<int> silent;
    for (std::size_t i = 0; i < IPC_MAX_CONNECTIONS; ++i) {
        silent.push_back(connect_to(svc->ipc_address()));
        ASSERT_GE(silent.back(), 0);
    }
    ASSERT_TRUE(wait_until([&] { return logger->count(LogLevel::Debug, "IPC connection accepted") == IPC_MAX_CONNECTIONS; }));
    sentinel("after-a-slot");
    EXPECT_GE(logger->count(LogLevel::Warning, "IPC request not received in time; connection dropped"), 1u);
    EXPECT_EQ(logger->count(LogLevel::Debug, "IPC connection accepted"), IPC_MAX_CONNECTIONS + 1);
    for (const int fd : silent) ::close(fd);
}

// A peer that announces a large body and then sends it one byte at a time, each byte well within
// any wait for one receive, until the server ends the connection (or the hang guard has passed).
struct DrippingPeer {
    int fd = -1;
    std::atomic<bool> ended_by_server{false};
    Event done;
    std::thread thread;

    explicit DrippingPeer(const QString& path) : fd(connect_to(path)) {
        EXPECT_GE(fd, 0);
        const QByteArray head = QByteArray::fromHex("000f4240");  // 1,000,000 bytes to come
        EXPECT_EQ(::write(fd, head.constData(), 4), 4);
        thread = std::thread([this] {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_GUARD_MS);
            while (std::chrono::steady_clock::now() < until) {
                if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) {
                    ended_by_server = true;
                    break;
                }
                pollfd pf{fd, POLLIN, 0};
                char b;
                if (::poll(&pf, 1, 100) == 1 && ::recv(fd, &b, 1, MSG_DONTWAIT) <= 0) {
                    ended_by_server = true;
                    break;
                }
            }
            done.set();
        });
    }
    ~DrippingPeer() {
        thread.join();
        ::close(fd);
    }
};

TEST_F(IpcServer, ADrippingSenderIsCutOffAtTheConnectionDeadline) {
    start();
    DrippingPeer peer(svc->ipc_address());
    sentinel("beside-the-drip");  // served while the dripping one goes on
    ASSERT_TRUE(peer.done.wait_for(HANG_GUARD_SEC));
    EXPECT_TRUE(peer.ended_by_server.load());
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC request not received in time; connection dropped"), 1u);
}

// A stop while a dripping peer is served ends that connection between two receives and the
// thread with it: nothing is left running.
TEST(IpcServerStop, EndsTheConnectionInHandAndTheThread) {
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    const QString path = dir.path() + "/ipc.sock";
    auto bus = std::make_shared<EventBus>();
    auto logger = std::make_shared<LineLogger>();
    CliIpcServer server(bus, logger, path);
    server.start();
    ASSERT_TRUE(server.wait_settled(HANG_GUARD_SEC));
    ASSERT_EQ(server.state(), CliIpcServer::State::Listening);
    DrippingPeer peer(path);
    ASSERT_TRUE(wait_until([&] { return logger->count(LogLevel::Debug, "IPC connection accepted") == 1; }));
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(server.state(), CliIpcServer::State::Ended);
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC server thread did not end in time"), 0u);
    ASSERT_TRUE(peer.done.wait_for(HANG_GUARD_SEC));
    EXPECT_TRUE(peer.ended_by_server.load());
    EXPECT_FALSE(QFileInfo::exists(path));
}

// The answer a sender waits for, to `bytes` sent on a connection of its own: the server's one byte,
// or 0 when it closes without one.
char answer_to(const QString& path, const QByteArray& bytes) {
    const int fd = connect_to(path);
    EXPECT_GE(fd, 0);
    if (fd < 0) return 0;
    EXPECT_EQ(::write(fd, bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
    ::shutdown(fd, SHUT_WR);
    char b = 0;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, HANG_GUARD_MS) != 1 || ::recv(fd, &b, 1, 0) != 1) b = 0;
    ::close(fd);
    return b;
}

// A request is answered as taken once it is on the bus, a frame it cannot use not at all. Once
// the quit has closed the intake, every request is answered that the program is quitting and none
// reaches the bus; the stop answers the same to a connection still in hand.
TEST(IpcServerIntake, AnswersTakenUntilTheQuitThenQuitting) {
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    const QString path = dir.path() + "/ipc.sock";
    auto bus = std::make_shared<EventBus>();
    BusTap tap(*bus);
    auto logger = std::make_shared<LineLogger>();
    CliIpcServer server(bus, logger, path);
    server.start();
    ASSERT_TRUE(server.wait_settled(HANG_GUARD_SEC));
    EXPECT_EQ(answer_to(path, _ipc_frame(_ipc_request_body("play_file", {"/a.mp3"}))), IPC_REPLY_TAKEN);
    ASSERT_TRUE(tap.wait_count(is_apply, 1));
    EXPECT_EQ(answer_to(path, _ipc_frame("not json")), 0);
    const int in_hand = connect_to(path);
    const QByteArray part = QByteArray::fromHex("00000020") + "{\"mode\":";
    ASSERT_EQ(::write(in_hand, part.constData(), static_cast<std::size_t>(part.size())), part.size());
    ASSERT_TRUE(wait_until([&] { return logger->count(LogLevel::Debug, "IPC connection accepted") == 3; }, HANG_GUARD_SEC));

    EXPECT_TRUE(server.close_intake(HANG_GUARD_SEC));
    EXPECT_EQ(answer_to(path, _ipc_frame(_ipc_request_body("play_file", {"/b.mp3"}))), IPC_REPLY_QUITTING);
    EXPECT_TRUE(server.stop());
    char b = 0;
    EXPECT_EQ(::recv(in_hand, &b, 1, 0), 1);
    EXPECT_EQ(b, IPC_REPLY_QUITTING);
    ::close(in_hand);
    ASSERT_TRUE(tap.settle());
    ASSERT_EQ(tap.matching(is_apply).size(), 1u);
    EXPECT_EQ(tap.matching(is_apply)[0]->payload.toList(), (QVariantList{"play_file", QVariantList{"/a.mp3"}}));
}

TEST_F(IpcServer, AStaleSocketFileIsReplaced) {
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    const QString path = dir.path() + "/ipc.sock";
    {  // a socket left behind by an instance that ended without removing it
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        const UnixSocketAddress addr(QFile::encodeName(path));
        ASSERT_TRUE(addr.valid());
        ASSERT_EQ(::bind(fd, addr.addr(), addr.size()), 0);
        ::close(fd);
    }
    CliLaunchService::Options o;
    o.ipc_path = path;
    start(o);
    ASSERT_EQ(svc->ipc_state(), CliLaunchService::IpcState::Listening);
    sentinel("after-stale");
    // Stopping the server removes its file again.
    svc.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
}

// A socket address holds about a hundred bytes of path; a home folder longer than that still
// gets its second starts' files, through the same socket file in the same dot folder.
TEST_F(IpcServer, AHomeFolderTooLongForASocketAddressStillGetsTheRequests) {
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    const QString home = dir.path() + "/" + QString(120, QChar('h'));
    ASSERT_TRUE(QDir().mkpath(home));
    const QByteArray old_home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    struct RestoreHome {
        QByteArray value;
        ~RestoreHome() { qputenv("HOME", value); }
    } restore{old_home};
    const QString path = _user_ipc_path();
    ASSERT_GT(QFile::encodeName(path).size(), 108);
    start();
    ASSERT_EQ(svc->ipc_state(), CliLaunchService::IpcState::Listening);
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC server failed to start: "), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    EXPECT_TRUE(try_send_ipc("play_file", {"/long/home.mp3"}));
    ASSERT_TRUE(tap.wait_count(is_apply, 1));
    EXPECT_EQ(tap.matching(is_apply)[0]->payload.toList(), (QVariantList{"play_file", QVariantList{"/long/home.mp3"}}));
    svc.reset();
    EXPECT_FALSE(QFileInfo::exists(path));
}

TEST_F(IpcServer, AServerThatCannotListenLeavesTheServiceWorking) {
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    QFile blocker(dir.path() + "/.vantoli");  // a file where the dot folder belongs
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CliLaunchService::Options o = staged();
    o.ipc_path = dir.path() + "/.vantoli/ipc.sock";
    o.debounce_sec = 0.0;
    ScriptedPlaylists playlists(*bus);
    start(o);
    EXPECT_EQ(svc->ipc_state(), CliLaunchService::IpcState::Failed);
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC server failed to start: "), 1u);
    bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray()}, 1));
    bus->post(BusMessage(T_CLI, CLI_CMD_APPLY, QVariantList{"play_file", texts({"/a"})}));
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
}

// A peer of another user is dropped even where the socket's folder would let it in.
TEST(IpcPeer, AnotherUsersRequestIsDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs a second user id";
    QTemporaryDir dir("/tmp/vt-ipc-XXXXXX");
    ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
    const QByteArray path = QFile::encodeName(dir.path() + "/open.sock");
    const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const UnixSocketAddress addr(path);
    ASSERT_TRUE(addr.valid());
    ASSERT_EQ(::bind(lfd, addr.addr(), addr.size()), 0);
    ::chmod(path.constData(), 0777);
    ASSERT_EQ(::listen(lfd, 5), 0);
    const QByteArray frame = _ipc_frame(_ipc_request_body("play_file", {"/foreign.mp3"}));
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, addr.addr(), addr.size()) != 0) ::_exit(3);
        if (::write(fd, frame.constData(), static_cast<std::size_t>(frame.size())) != frame.size()) ::_exit(4);
        ::close(fd);
        ::_exit(0);
    }
    const int conn = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto bus = std::make_shared<EventBus>();
    BusTap tap(*bus);
    auto logger = std::make_shared<LineLogger>();
    _serve_ipc_connection(conn, *bus, logger);
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.matching(is_apply).empty());
    EXPECT_EQ(logger->count(LogLevel::Warning, "IPC connection of another user dropped"), 1u);
    ::close(lfd);
}

// The whole hand-over: a sender in this process, the server, the workflow and the play.
TEST_F(IpcServer, ForwardedFilesAreAddedAndPlayed) {
    ScriptedPlaylists playlists(*bus);
    start();
    bus->post(BusMessage(T_STORAGE, STE_BLOB_LOADED, QVariantList{1, QByteArray()}, 1));
    QTemporaryDir tmp;
    QDir().mkpath(tmp.path() + "/book");
    for (const char* f : {"/book/02.mp3", "/book/01.mp3"}) QFile(tmp.path() + f).open(QIODevice::WriteOnly);
    EXPECT_TRUE(try_send_ipc("play_file", {tmp.path() + "/book"}));
    ASSERT_TRUE(tap.wait_opcode(PB_CMD_PLAY_SELECTED));
    const QString canon = QFileInfo(tmp.path()).canonicalFilePath();
    EXPECT_EQ(as_texts(tap.with_opcode(PL_ADD_TRACKS).back()->payload.toList().at(1)), (QStringList{canon + "/book/01.mp3", canon + "/book/02.mp3"}));
}

}  // namespace
}  // namespace vantoli
