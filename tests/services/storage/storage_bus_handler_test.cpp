#include "vantoli/services/storage/storage_bus_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "support/address_space_limit.h"
#include "support/bus_tap.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/full_bus.h"
#include "support/file_replacements.h"
#include "support/recording_logger.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::BusTap;

QVariantList args(const BusMessagePtr& m) { return m->payload.toList(); }

// A storage gateway on a state file in a folder of its own, or, for a start after another,
// in the folder of that one.
struct StorageRig {
    QTemporaryDir own;
    QString folder;
    QString path = folder + "/data/state.bin";
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<StorageService> svc = std::make_shared<StorageService>(path);
    BusTap tap{*bus};
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    StorageBusHandler handler{bus, svc, log};

    explicit StorageRig(const QString& in = {}) : folder(in.isEmpty() ? own.path() : in) {}
    ~StorageRig() { bus->shutdown(1.0); }

    void store(const bs::Store& s) { bs::save_store(path.toStdString(), s); }
    // Waits until every worker has posted and every posted message has been delivered.
    void settle() {
        ASSERT_TRUE(tap.settle());  // the requests have reached the handler
        handler.shutdown(HANG_GUARD_SEC);  // waits for every worker; later requests are still served
        ASSERT_EQ(handler.inflight(), 0u);
        ASSERT_TRUE(tap.settle());
    }
    std::vector<BusMessagePtr> sent_by_storage() {
        return tap.matching([](const BusMessage& m) { return m.sender == T_STORAGE; });
    }
    void write_raw(const QByteArray& bytes) {
        QDir().mkpath(folder + "/data");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }
    // The files beside the state file, by name, but for the one kept from the save before.
    std::map<QString, QByteArray> beside() const {
        std::map<QString, QByteArray> out;
        for (const QFileInfo& f : QDir(folder + "/data").entryInfoList(QDir::Files | QDir::Hidden)) {
            if (f.fileName() == "state.bin" || f.fileName() == "state-previous.bin") continue;
            QFile in(f.filePath());
            out[f.fileName()] = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
        }
        return out;
    }
    // What storage told the user interfaces it put aside, as (key, path).
    std::vector<std::pair<int, QString>> announced() const {
        std::vector<std::pair<int, QString>> out;
        for (const auto& m : tap.with_opcode(STE_SET_ASIDE)) {
            EXPECT_EQ(m->target, T_UI);
            EXPECT_EQ(m->sender, T_STORAGE);
            out.emplace_back(args(m).at(0).toInt(), args(m).at(1).toString());
        }
        return out;
    }
    // The same, whole.
    std::vector<wire::SetAside> announced_entries() const {
        std::vector<wire::SetAside> out;
        for (const auto& m : tap.with_opcode(STE_SET_ASIDE)) out.push_back(wire::SetAside::decode(m->payload));
        return out;
    }
    QByteArray file(const QString& p) const {
        QFile f(p);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // The import each owner was handed, by target.
    std::map<std::int64_t, wire::StoredImport> imports() const {
        std::map<std::int64_t, wire::StoredImport> out;
        for (const auto& m : tap.matching([](const BusMessage& m) { return m.sender == T_STORAGE && m.target != T_STORAGE && m.target != T_UI; }))
            out[m->target] = wire::StoredImport::decode(m->payload);
        return out;
    }
    // What storage told the user interfaces of a state file it cannot read or replace, as
    // (reason, path).
    std::vector<std::pair<int, QString>> told_not_saving() const {
        std::vector<std::pair<int, QString>> out;
        for (const auto& m : tap.with_opcode(STE_NOT_SAVING)) {
            EXPECT_EQ(m->sender, T_STORAGE);
            EXPECT_EQ(wire::NotSaving::decode(m->payload).round, 1) << "the first time saving stopped";
            EXPECT_FALSE(args(m).value(2).toString().isEmpty()) << "the system's words";
            out.emplace_back(args(m).at(0).toInt(), args(m).at(1).toString());
        }
        return out;
    }
    void load_all() {
        for (int key = 1; key <= 5; ++key) bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{key}, key));
        settle();
    }
};

struct StorageBusHandlerTest : ::testing::Test, StorageRig {
    QTemporaryDir& tmp = own;
};

// Everything storage sends someone waits for: the owner its stored state and the report of its
// load (it holds its requests until then), the quit a save's report, the listener the news of a
// copy kept. Its workers wait for room on a full bus, and each message arrives once there is.
TEST_F(StorageBusHandlerTest, OnAFullBusTheWorkersWaitAndEveryAnswerArrives) {
    store({{STORE_KEY_PLAYLISTS, QByteArray("stored playlists")}});
    struct Case {
        const char* name;
        BusMessage trigger;
        std::vector<std::int64_t> opcodes;  // what must arrive, in this order
    };
    const Case cases[] = {
        {"a load hands the owner its state, then reports it",
         BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{STORE_KEY_PLAYLISTS}, 401, 0, 0),
         {PL_IMPORT_STATE_BYTES, STE_BLOB_LOADED}},
        {"a save reports each key",
         BusMessage(T_STORAGE, ST_SAVE_BLOBS, QVariantList{QVariant(QVariantList{STORE_KEY_WAVEFORM, QByteArray("w")})}, 402, 0, 0),
         {STE_BLOB_SAVED}},
        {"a blob an owner could not read is kept and announced",
         BusMessage(T_STORAGE, ST_SET_ASIDE_BLOB, QVariantList{STORE_KEY_BOOKMARKS, QByteArray("unreadable")}, 403, 0,
                    T_BOOKMARKS_SERVICE),
         {STE_SET_ASIDE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t from = tap.all().size();
        const auto last = [&c](const BusMessage& m) { return m.sender == T_STORAGE && m.opcode == c.opcodes.back(); };
        const std::size_t before = tap.matching(last).size();
        {
            test::FullBus full(*bus);
            ASSERT_TRUE(full.fill(c.trigger));
            EXPECT_TRUE(full.posts_waiting(1)) << "the worker did not wait for room";
            full.release();
            EXPECT_TRUE(tap.wait_count(last, before + 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
            ASSERT_TRUE(full.drained());
        }
        settle();
        std::vector<std::int64_t> got;
        const auto all = tap.all();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]->sender == T_STORAGE) got.push_back(all[i]->opcode);
        EXPECT_EQ(got, c.opcodes) << "lost on the full bus";
    }
}

TEST_F(StorageBusHandlerTest, LoadOfMissingKeyAnnouncesAnEmptyBlobOnly) {
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{1}, 1, 10, 30));
    settle();
    const auto out = sent_by_storage();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->target, T_STORAGE);
    EXPECT_EQ(out[0]->opcode, STE_BLOB_LOADED);
    EXPECT_EQ(out[0]->corr_id, 1);
    EXPECT_EQ(out[0]->reply_to, 0);
    EXPECT_EQ(args(out[0]), (QVariantList{1, QByteArray("")}));
}

TEST_F(StorageBusHandlerTest, StoredBlobsGoToTheirOwners) {
    store({{1, "pls"}, {2, "bm"}, {3, "trs"}, {4, "wf"}, {5, "bl"}, {7, "seven"}});
    const struct {
        int key;
        std::int64_t target, opcode;
        QByteArray blob;
    } cases[] = {{1, T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES, "pls"},
                 {2, T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, "bm"},
                 {3, T_TRANSPORT, TR_IMPORT_STATE_BYTES, "trs"},
                 {4, T_WAVEFORM_SERVICE, WF_IMPORT_STATE_BYTES, "wf"},
                 {5, T_BOOK_LIBRARY, BL_IMPORT_STATE_BYTES, "bl"}};
    for (const auto& c : cases) bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{c.key}, 40 + c.key));
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{7}, 47));
    settle();
    for (const auto& c : cases) {
        const auto mine = tap.matching([&](const BusMessage& m) { return m.sender == T_STORAGE && m.corr_id == 40 + c.key; });
        ASSERT_EQ(mine.size(), 2u) << c.key;
        // The owner has its copy before the load is reported: what acts on the report (a
        // quit's export, files from the command line) must find the stored state in place.
        EXPECT_EQ(mine[0]->target, c.target);
        EXPECT_EQ(mine[0]->opcode, c.opcode);
        EXPECT_EQ(args(mine[0]), (QVariantList{c.blob}));
        EXPECT_EQ(mine[1]->opcode, STE_BLOB_LOADED);
        EXPECT_EQ(args(mine[1]), (QVariantList{c.key, c.blob}));
    }
    const auto seven = tap.matching([](const BusMessage& m) { return m.sender == T_STORAGE && m.corr_id == 47; });
    ASSERT_EQ(seven.size(), 1u);
    EXPECT_EQ(args(seven[0]), (QVariantList{7, QByteArray("seven")}));
}

TEST_F(StorageBusHandlerTest, MalformedRequestsPostNothing) {
    const QVariant bad_payloads[] = {QVariant(), QVariantList{}, QVariantList{1, 2}, QVariantList{"x"}};
    for (const auto& p : bad_payloads) bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, p, 1));
    const QVariant bad_saves[] = {QVariantList{1}, QVariantList{1, QByteArray("a"), 3},
                                  QVariantList{1, QString("text")}, QVariantList{"k", QByteArray("a")}};
    for (const auto& p : bad_saves) bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOB, p, 1));
    // A batch with one entry that is no pair saves none of its entries.
    const QVariant bad_batches[] = {QVariant(QByteArray("x")),
                                    QVariantList{QVariantList{1, QByteArray("a")}, QVariantList{2}},
                                    QVariantList{QVariantList{1, QByteArray("a")}, QByteArray("b")},
                                    QVariantList{QVariantList{"k", QByteArray("a")}}};
    for (const auto& p : bad_batches) bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, p, 1));
    bus->post(BusMessage(T_STORAGE, 12345, QVariantList{1}, 1));
    settle();
    EXPECT_TRUE(sent_by_storage().empty());
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(StorageBusHandlerTest, EverySaveOpcodeStoresUnderThePayloadKey) {
    const struct {
        std::int64_t opcode;
        int key;
        QVariant blob;
        QByteArray stored;
    } cases[] = {{PLE_STATE_BYTES, 2, QByteArray("from-playlists-opcode"), "from-playlists-opcode"},
                 {ST_SAVE_BLOB, 4, QVariant(), ""},
                 {BME_STATE_BYTES, 1, QByteArray("b"), "b"},
                 {TR_STATE_BYTES, 3, QByteArray("t"), "t"},
                 {WFE_STATE_BYTES, 5, QByteArray("w"), "w"},
                 {BLE_STATE_BYTES, 9, QByteArray("l"), "l"}};
    int corr = 100;
    for (const auto& c : cases)
        bus->post(BusMessage(T_STORAGE, c.opcode, QVariantList{c.key, c.blob}, corr++, 10, 30));
    settle();
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), std::size(cases));
    for (const auto& m : saved) {
        EXPECT_EQ(m->target, T_STORAGE);
        EXPECT_EQ(args(m).at(1), QVariant(1));
    }
    bs::Store expected;
    for (const auto& c : cases) expected[c.key] = c.stored;
    EXPECT_EQ(bs::load_store(path.toStdString()), expected);

    // An empty stored blob is announced but handed to no owner.
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{4}, 4));
    settle();
    EXPECT_TRUE(tap.with_opcode(WF_IMPORT_STATE_BYTES).empty());
    EXPECT_EQ(tap.with_opcode(STE_BLOB_LOADED).size(), 1u);
}

// Each save runs on a worker of its own, and the workers reach the file in any order; the
// save posted last for a key is the one the file keeps, and the older one still reports success.
TEST_F(StorageBusHandlerTest, NewestSaveOfAKeyWins) {
    constexpr int KEYS = 300;
    for (int key = 1; key <= KEYS; ++key) {
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOB, QVariantList{key, QByteArray("older")}, key));
        bus->post(BusMessage(T_STORAGE, PLE_STATE_BYTES, QVariantList{key, QByteArray("newer")}, key));
    }
    settle();
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 2u * KEYS);
    for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(1));
    const bs::Store stored = bs::load_store(path.toStdString());
    ASSERT_EQ(stored.size(), std::size_t{KEYS});
    int older = 0;
    for (const auto& [key, blob] : stored) older += blob == "older" ? 1 : 0;
    EXPECT_EQ(older, 0) << "keys left with the older blob";
}

QVariantList batch(std::initializer_list<std::pair<int, QByteArray>> entries) {
    QVariantList out;
    for (const auto& [key, blob] : entries) out.append(QVariant(QVariantList{key, blob}));
    return out;
}

// A batch is one round of the program's state: it reaches the file in one replacement, so a
// kill leaves all of it or none of it; a blob the file holds already is not written again, and
// each key is reported under the batch's correlation.
TEST_F(StorageBusHandlerTest, ABatchReplacesTheFileOnceWithEveryChangedBlob) {
    store({{1, "playlists"}, {2, "bookmarks"}, {3, "transport"}, {9, "unowned"}});
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{3}, 3));
    settle();
    test::FileReplacements renames(path.toStdString());
    ASSERT_TRUE(renames.ok());

    bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS,
                         batch({{1, "new playlists"}, {2, "new bookmarks"}, {3, "transport"}}), 70));
    settle();
    EXPECT_EQ(renames.count(), 1);
    EXPECT_EQ(bs::load_store(path.toStdString()),
              (bs::Store{{1, "new playlists"}, {2, "new bookmarks"}, {3, "transport"}, {9, "unowned"}}));
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 3u);
    for (std::size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(args(saved[i]), (QVariantList{static_cast<qlonglong>(i + 1), 1})) << i;
        EXPECT_EQ(saved[i]->corr_id, 70);
    }

    // Nothing changed: nothing written, every key reported saved.
    bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "new playlists"}, {2, "new bookmarks"}}), 71));
    settle();
    EXPECT_EQ(renames.count(), 1);
    EXPECT_EQ(tap.matching([](const BusMessage& m) { return m.opcode == STE_BLOB_SAVED && m.corr_id == 71; }).size(), 2u);
}

// Single saves and batches of one key reach the file in any order, each on a worker of its own;
// whichever was posted last for a key is the one the file keeps.
TEST_F(StorageBusHandlerTest, TheNewestSaveOfAKeyWinsBetweenBatchesAndSingleSaves) {
    constexpr int ROUNDS = 150;
    for (int i = 1; i <= ROUNDS; ++i) {
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{i, "older"}, {1000 + i, "older"}}), i));
        bus->post(BusMessage(T_STORAGE, PLE_STATE_BYTES, QVariantList{i, QByteArray("newer")}, i));
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1000 + i, "newer"}}), i));
    }
    settle();
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 4u * ROUNDS);
    for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(1));
    const bs::Store stored = bs::load_store(path.toStdString());
    ASSERT_EQ(stored.size(), std::size_t{2 * ROUNDS});
    int older = 0;
    for (const auto& [key, blob] : stored) older += blob == "older" ? 1 : 0;
    EXPECT_EQ(older, 0) << "keys left with the older blob";
}

// A key whose stored blob could not be read at start is kept out of a batch; the batch's other
// blobs are written all the same.
TEST_F(StorageBusHandlerTest, ABatchLeavesOutAKeyWhoseLoadFailedAndWritesTheRest) {
    QDir().mkpath(tmp.path() + "/data");
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0700), 0);  // unreadable: a folder at the path
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{1}, 1));
    settle();
    QDir(path).removeRecursively();
    store({{1, "listener's playlists"}});
    bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "defaults"}, {2, "bookmarks"}}), 5));
    settle();
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(args(saved[0]), (QVariantList{1, 0}));
    EXPECT_EQ(args(saved[1]), (QVariantList{2, 1}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "listener's playlists"}, {2, "bookmarks"}}));

    // A file that cannot be replaced fails every blob of the batch, and leaves the file whole.
    QFile::remove(path);
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0700), 0);
    bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, "later"}, {3, "transport"}}), 6));
    settle();
    const auto failed = tap.matching([](const BusMessage& m) { return m.opcode == STE_BLOB_SAVED && m.corr_id == 6; });
    ASSERT_EQ(failed.size(), 2u);
    for (const auto& m : failed) EXPECT_EQ(args(m).at(1), QVariant(0));
}

// A state file that does not decode at start, with no save before it to fall back on, is moved
// aside once, whichever load meets it first, and the state starts again: every key loads empty,
// every save succeeds, and the listener's interfaces hear where the old file went, both as it
// happens and when they ask later.
TEST(StorageBusHandlerStart, AnUndecodableFileIsMovedAsideOnceAndEverySaveSucceeds) {
    const QByteArray whole = bs::dumps({{1, QByteArray(5000, 'x')}, {2, "bookmarks"}});
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"not zlib", QByteArray("BST1\x01not zlib at all", 20)},
                 {"cut short", whole.left(whole.size() - 7)},
                 {"bad magic", QByteArray("PK\x03\x04 something else")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageRig r;
        r.write_raw(c.bytes);
        r.load_all();
        const auto loaded = r.tap.with_opcode(STE_BLOB_LOADED);
        ASSERT_EQ(loaded.size(), 5u);
        for (const auto& m : loaded) EXPECT_TRUE(args(m).at(1).toByteArray().isEmpty());
        ASSERT_EQ(r.announced().size(), 1u);
        const auto [key, where] = r.announced().back();
        EXPECT_EQ(key, SET_ASIDE_STATE_FILE);
        EXPECT_EQ(QFileInfo(where).path(), r.folder + "/data");
        QFile moved(where);
        ASSERT_TRUE(moved.open(QIODevice::ReadOnly));
        EXPECT_EQ(moved.readAll(), c.bytes);
        EXPECT_FALSE(QFile::exists(r.path));
        EXPECT_EQ(r.log->matching(LogLevel::Warning, "[STORE-GW] the state file does not decode (").size(), 1u);

        for (int key = 1; key <= 5; ++key)
            r.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOB, QVariantList{key, QByteArray("default")}, key));
        r.settle();
        const auto saved = r.tap.with_opcode(STE_BLOB_SAVED);
        ASSERT_EQ(saved.size(), 5u);
        for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(1));
        EXPECT_EQ(bs::load_store(r.path.toStdString()),
                  (bs::Store{{1, "default"}, {2, "default"}, {3, "default"}, {4, "default"}, {5, "default"}}));
        EXPECT_EQ(r.beside().size(), 1u);
        EXPECT_TRUE(r.log->matching(LogLevel::Error, "").empty());
        EXPECT_TRUE(r.told_not_saving().empty());

        // An interface that starts later asks, and hears of the file put aside.
        r.bus->post(BusMessage(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 77, T_UI, T_UI));
        r.settle();
        const auto lists = r.tap.with_opcode(STE_SET_ASIDE_LIST);
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0]->target, T_UI);
        EXPECT_EQ(lists[0]->corr_id, 77);
        EXPECT_EQ(args(lists[0]).at(0).toList(), (QVariantList{QVariant(QVariantList{key, where})}));
    }
}

// The state file damaged with the program closed: the next start sets it aside and takes the
// state of the save before it, which every owner receives as its stored state; the interfaces
// hear that the save before was restored, and where the damaged file lies.
TEST(StorageBusHandlerStart, ADamagedFileFallsBackOnTheSaveBefore) {
    StorageRig first;
    first.load_all();
    first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS,
                               batch({{1, QByteArray(8000, 'p')}, {2, "bookmarks at 24.8 s"}, {3, "transport"}}), 1));
    first.settle();
    first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, "bookmarks at 54.5 s"}}), 2));
    first.settle();
    QFile f(first.path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(f.size() / 2));
    f.close();
    QFile cut_file(first.path);
    ASSERT_TRUE(cut_file.open(QIODevice::ReadOnly));
    const QByteArray cut = cut_file.readAll();

    StorageRig next(first.folder);
    next.load_all();
    const struct {
        std::int64_t target, opcode;
        QByteArray blob;
    } owners[] = {{T_PLAYLISTS_SERVICE, PL_IMPORT_STATE_BYTES, QByteArray(8000, 'p')},
                  {T_BOOKMARKS_SERVICE, BM_IMPORT_STATE_BYTES, "bookmarks at 24.8 s"},
                  {T_TRANSPORT, TR_IMPORT_STATE_BYTES, "transport"}};
    for (const auto& o : owners) {
        const auto got = next.tap.matching([&](const BusMessage& m) { return m.target == o.target && m.opcode == o.opcode; });
        ASSERT_EQ(got.size(), 1u) << o.opcode;
        EXPECT_EQ(args(got[0]), (QVariantList{o.blob}));
    }
    ASSERT_EQ(next.announced().size(), 1u);
    const auto [key, where] = next.announced()[0];
    EXPECT_EQ(key, SET_ASIDE_STATE_FILE_RESTORED);
    QFile kept(where);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), cut);
    const auto said = next.log->matching(LogLevel::Warning, "[STORE-GW] the state file does not decode (");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("' and the state of the save before, '" + next.svc->previous_path().string() + "', was restored"),
              std::string::npos)
        << said[0];
    EXPECT_EQ(bs::load_store(next.path.toStdString()),
              (bs::Store{{1, QByteArray(8000, 'p')}, {2, "bookmarks at 24.8 s"}, {3, "transport"}}));
}

// The state file damaged while the program runs: the next round, whether it changes a blob or
// not, sets the damaged file aside and writes the state the session holds in its place; every
// key is reported saved, and the interfaces hear of it once.
TEST(StorageBusHandlerRunning, AFileDamagedWhileRunningIsReplacedByTheSessionsState) {
    const bs::Store stored = {{1, QByteArray(9000, 'p')}, {2, "bookmarks"}, {3, "transport"}, {4, "wave"}, {5, "library"}};
    for (const bool changes : {false, true}) {
        for (const char* damage : {"cut in half", "garbage"}) {
            SCOPED_TRACE(std::string(damage) + (changes ? ", the resume point moved" : ", nothing changed"));
            StorageRig r;
            r.write_raw(bs::dumps(stored));
            r.load_all();
            QFile f(r.path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            const QByteArray whole = f.readAll();
            f.close();
            const QByteArray bad = std::string(damage) == "garbage" ? QByteArray(whole.size(), '\x7f') : whole.left(whole.size() / 2);
            r.write_raw(bad);
            const QByteArray bookmarks = changes ? QByteArray("bookmarks, moved on") : QByteArray("bookmarks");
            r.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS,
                                   batch({{1, stored.at(1)}, {2, bookmarks}, {3, "transport"}, {4, "wave"}, {5, "library"}}), 9));
            r.settle();
            const auto saved = r.tap.with_opcode(STE_BLOB_SAVED);
            ASSERT_EQ(saved.size(), 5u);
            for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(1));
            bs::Store expected = stored;
            expected[2] = bookmarks;
            EXPECT_EQ(bs::load_store(r.path.toStdString()), expected);
            ASSERT_EQ(r.announced().size(), 1u);
            EXPECT_EQ(r.announced()[0].first, SET_ASIDE_STATE_FILE_REPLACED);
            QFile kept(r.announced()[0].second);
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), bad);
            // The next round finds the file as it left it: nothing more to tell.
            r.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, bookmarks}}), 10));
            r.settle();
            EXPECT_EQ(r.announced().size(), 1u);
            EXPECT_TRUE(r.log->matching(LogLevel::Error, "").empty());
        }
    }
}

// A state file that can be neither read nor replaced: the interfaces are told once that the state
// is not being saved, and why, however many saves fail, and again when one asks later.
TEST(StorageBusHandlerTrouble, AStateFileThatCanBeNeitherReadNorReplacedIsToldOnce) {
    const struct {
        const char* name;
        bool before_loads;  // else after the loads, as the session runs
        int reason;
        std::function<QString(StorageRig&)> block;  // returns the path the reason is about
    } cases[] = {
        {"a folder at the state file's path at start", true, NOT_SAVING_FOLDER_IN_PLACE,
         [](StorageRig& r) {
             QDir().mkpath(r.path + "/inside");
             return r.path;
         }},
        {"a folder at the state file's path later", false, NOT_SAVING_FOLDER_IN_PLACE,
         [](StorageRig& r) {
             QFile::remove(r.path);
             QDir().mkpath(r.path);
             return r.path;
         }},
        {"a file where the data folder belongs", true, NOT_SAVING_NO_FOLDER,
         [](StorageRig& r) {
             QFile blocker(r.folder + "/data");
             EXPECT_TRUE(blocker.open(QIODevice::WriteOnly));
             return r.folder + "/data";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageRig r;
        QString about;
        if (c.before_loads) {
            about = c.block(r);
        } else {
            r.write_raw(bs::dumps({{1, "playlists"}}));
        }
        r.load_all();
        if (!c.before_loads) about = c.block(r);
        for (int i = 0; i < 3; ++i) {
            r.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists " + QByteArray::number(i)}, {2, "b"}}), 20 + i));
            r.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists " + QByteArray::number(i)}}), 30 + i));
        }
        r.settle();
        for (const auto& m : r.tap.with_opcode(STE_BLOB_SAVED)) EXPECT_EQ(args(m).at(1), QVariant(0)) << m->corr_id;
        ASSERT_EQ(r.told_not_saving(), (std::vector<std::pair<int, QString>>{{c.reason, about}}));
        EXPECT_EQ(r.tap.with_opcode(STE_NOT_SAVING)[0]->target, T_UI);
        EXPECT_EQ(r.log->matching(LogLevel::Warning, "[STORE-GW] the state is not being saved: ").size(), 1u);
        EXPECT_TRUE(r.announced().empty());

        // An interface that starts later hears it in the answer to its question.
        r.bus->post(BusMessage(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 88, T_UI, T_UI));
        r.settle();
        const auto told = r.tap.with_opcode(STE_NOT_SAVING);
        ASSERT_EQ(told.size(), 2u);
        EXPECT_EQ(told[1]->corr_id, 88);
        EXPECT_EQ(args(told[1]), args(told[0]));
    }
}

// Two sessions saved, and the state file then found empty, missing, or with a folder in its place:
// the owners get the state of the save before and the interfaces hear of it; a folder stays, and
// every save fails (told once) until it is moved away, when saving goes on by itself and the
// interfaces hear that it does. The save before is not written over by the first save after.
TEST(StorageBusHandlerStart, WithoutAGoodStateFileTheSaveBeforeIsLoadedAndSavingResumes) {
    const struct {
        const char* name;
        int key;
        std::function<void(const QString&)> spoil;
    } cases[] = {
        {"empty", SET_ASIDE_STATE_FILE_RESTORED, [](const QString& p) { QFile(p).resize(0); }},
        {"missing", SET_ASIDE_STATE_FILE_MISSING_RESTORED, [](const QString& p) { QFile::remove(p); }},
        {"a folder in its place", SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED, [](const QString& p) {
             QFile::remove(p);
             QDir().mkpath(p + "/inside");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StorageRig first;
        first.load_all();
        first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists"}, {2, "bookmarks at 24.8 s"}}), 1));
        first.settle();
        first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, "bookmarks at 54.5 s"}}), 2));
        first.settle();
        const QString previous = QString::fromStdString(first.svc->previous_path().string());
        const QByteArray before = first.file(previous);
        c.spoil(first.path);

        StorageRig next(first.folder);
        next.load_all();
        const auto imports = next.imports();
        EXPECT_EQ(imports.at(T_PLAYLISTS_SERVICE).blob, QByteArray("playlists"));
        EXPECT_EQ(imports.at(T_BOOKMARKS_SERVICE).blob, QByteArray("bookmarks at 24.8 s"));
        const auto told = next.announced_entries();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].key, c.key);
        const bool folder = c.key == SET_ASIDE_STATE_FILE_UNREADABLE_RESTORED;
        if (c.key == SET_ASIDE_STATE_FILE_RESTORED)
            EXPECT_TRUE(QFileInfo(told[0].path).fileName().startsWith("state-unreadable-")) << told[0].path.toStdString();
        else
            EXPECT_EQ(told[0].path, next.path);
        EXPECT_EQ(next.told_not_saving().size(), folder ? 1u : 0u);

        const auto round = [&](int corr, const char* bookmarks) {
            next.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists"}, {2, bookmarks}}), corr));
            next.settle();
            return next.tap.matching([corr](const BusMessage& m) { return m.opcode == STE_BLOB_SAVED && m.corr_id == corr; });
        };
        if (folder) {
            for (const auto& m : round(3, "while the folder stands")) EXPECT_EQ(args(m).at(1), QVariant(0));
            EXPECT_TRUE(next.tap.with_opcode(STE_SAVING_AGAIN).empty());
            QDir(next.path).removeRecursively();
        }
        for (const auto& m : round(4, "first of the session")) EXPECT_EQ(args(m).at(1), QVariant(1));
        EXPECT_EQ(bs::load_store(next.path.toStdString()), (bs::Store{{1, "playlists"}, {2, "first of the session"}}));
        EXPECT_EQ(next.file(previous), before) << "the save before stays";
        const auto again = next.tap.with_opcode(STE_SAVING_AGAIN);
        ASSERT_EQ(again.size(), folder ? 1u : 0u);
        if (folder) {
            EXPECT_EQ(again[0]->target, T_UI);
            EXPECT_EQ(wire::SavingAgain::decode(again[0]->payload).round, 1);
            // One that asks now hears nothing of it.
            next.bus->post(BusMessage(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 88, T_UI, T_UI));
            next.settle();
            EXPECT_EQ(next.tap.with_opcode(STE_NOT_SAVING).size(), 1u);
        }
    }
}

// One blob of the state file fails its check. With a good one in the save before, its owner gets
// that one, the others come from the file, and the interfaces hear which part was restored and
// where the damaged one was copied; without, the owner gets nothing and the copy is kept as for a
// blob its owner could not read. The next round writes that key again, whole.
TEST(StorageBusHandlerStart, ABlobThatFailsItsCheckIsTakenFromTheSaveBefore) {
    for (const bool previous_good : {true, false}) {
        SCOPED_TRACE(previous_good ? "a good save before" : "none");
        StorageRig first;
        first.load_all();
        first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists"}, {2, R"({"position": 0.55})"}}), 1));
        first.settle();
        first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, R"({"position": 0.75})"}}), 2));
        first.settle();
        if (!previous_good) QFile::remove(QString::fromStdString(first.svc->previous_path().string()));
        QByteArray bytes = first.file(first.path);
        bytes[bytes.indexOf("0.75") + 2] = '9';
        first.write_raw(bytes);

        StorageRig next(first.folder);
        next.load_all();
        const auto imports = next.imports();
        EXPECT_EQ(imports.at(T_PLAYLISTS_SERVICE).blob, QByteArray("playlists"));
        if (previous_good) {
            ASSERT_EQ(imports.count(T_BOOKMARKS_SERVICE), 1u);
            EXPECT_EQ(imports.at(T_BOOKMARKS_SERVICE).blob, QByteArray(R"({"position": 0.55})"));
            EXPECT_TRUE(imports.at(T_BOOKMARKS_SERVICE).previous.isEmpty());
        } else {
            EXPECT_EQ(imports.count(T_BOOKMARKS_SERVICE), 0u) << "nothing to read";
        }
        const auto told = next.announced_entries();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].key, STORE_KEY_BOOKMARKS);
        EXPECT_EQ(told[0].restored, previous_good);
        EXPECT_TRUE(told[0].not_kept.isEmpty());
        EXPECT_EQ(next.file(told[0].path), QByteArray(R"({"position": 0.95})"));

        const QByteArray owners_state = previous_good ? QByteArray(R"({"position": 0.55})") : QByteArray("{}");
        next.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists"}, {2, owners_state}}), 3));
        next.settle();
        for (const auto& m : next.tap.with_opcode(STE_BLOB_SAVED)) EXPECT_EQ(args(m).at(1), QVariant(1));
        EXPECT_EQ(bs::load_store(next.path.toStdString()), (bs::Store{{1, "playlists"}, {2, owners_state}}));
    }
}

// Beside a stored blob the owner gets the save before's blob of the key, when that one is another;
// an owner that took it hands the stored one back marked so, and the interfaces hear that the
// part was restored.
TEST(StorageBusHandlerStart, TheSaveBeforesBlobGoesBesideTheStoredOneAndItsUseIsTold) {
    StorageRig first;
    first.load_all();
    first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "playlists"}, {2, "bookmarks 1"}}), 1));
    first.settle();
    first.bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, R"({"position": 1e400})"}}), 2));
    first.settle();

    StorageRig next(first.folder);
    next.load_all();
    const auto imports = next.imports();
    EXPECT_EQ(imports.at(T_BOOKMARKS_SERVICE).blob, QByteArray(R"({"position": 1e400})"));
    EXPECT_EQ(imports.at(T_BOOKMARKS_SERVICE).previous, QByteArray("bookmarks 1"));
    EXPECT_TRUE(imports.at(T_PLAYLISTS_SERVICE).previous.isEmpty()) << "the same in both";
    const auto bm = next.tap.matching([](const BusMessage& m) { return m.target == T_BOOKMARKS_SERVICE; });
    ASSERT_EQ(bm.size(), 1u);
    EXPECT_EQ(args(bm[0]).size(), 2);

    next.bus->post(BusMessage(T_STORAGE, ST_SET_ASIDE_BLOB,
                              wire::SetAsideBlob{2, R"({"position": 1e400})", std::nullopt, true}.encode(), 2, 0,
                              T_BOOKMARKS_SERVICE));
    next.settle();
    const auto told = next.announced_entries();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].key, STORE_KEY_BOOKMARKS);
    EXPECT_TRUE(told[0].restored);
    EXPECT_EQ(next.file(told[0].path), QByteArray(R"({"position": 1e400})"));
}

// An owner that keeps its stored blob unread this session (memory failed it) says so; the
// interfaces hear it once, and again when one asks.
TEST_F(StorageBusHandlerTest, APartItsOwnerKeepsUnreadIsToldOnce) {
    for (int i = 0; i < 2; ++i)
        bus->post(BusMessage(T_STORAGE, ST_KEY_WITHHELD, wire::KeyWithheld{1, "std::bad_alloc"}.encode(), 1, 0,
                             T_PLAYLISTS_SERVICE));
    settle();
    ASSERT_EQ(tap.with_opcode(STE_KEY_NOT_SAVED).size(), 1u);
    EXPECT_EQ(tap.with_opcode(STE_KEY_NOT_SAVED)[0]->target, T_UI);
    EXPECT_EQ(wire::KeyNotSaved::decode(tap.with_opcode(STE_KEY_NOT_SAVED)[0]->payload).key, 1);
    bus->post(BusMessage(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 88, T_UI, T_UI));
    settle();
    ASSERT_EQ(tap.with_opcode(STE_KEY_NOT_SAVED).size(), 2u);
    EXPECT_EQ(tap.with_opcode(STE_KEY_NOT_SAVED)[1]->corr_id, 88);
    EXPECT_EQ(log->matching(LogLevel::Warning, "[STORE-GW] the stored blob of key=1 is kept unread this session").size(), 1u);
}

// Storage itself cannot take the state file into memory (the file's size in one piece, more than
// the machine has): the key is kept unread, and the interfaces hear of it as of a part an owner
// keeps unread, once, and again when one asks; the file is not touched.
TEST(StorageBusHandlerMemory, AKeyStorageCannotReadForWantOfMemoryIsTold) {
#if defined(VANTOLI_ADDRESS_SPACE_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves the sanitizers no room";
#else
    QTemporaryDir own;
    const QString path = own.path() + "/data/state.bin";
    QDir().mkpath(own.path() + "/data");
    // An old-form file whose records are whole at its start, then a hole that takes no disk: its
    // size asks for far more memory than the child is given.
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bs::dumps({{STORE_KEY_BOOKMARKS, "200 bookmarks"}}, false));
        ASSERT_TRUE(f.resize(qint64(1) << 30));
    }
    const int code = run_in_child_with_memory_room(256u << 20, [&] {
        StorageRig rig(own.path());
        rig.bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{STORE_KEY_BOOKMARKS}, 7));
        rig.settle();
        const auto loaded = rig.tap.with_opcode(STE_BLOB_LOADED);
        if (loaded.size() != 1 || !wire::BlobLoaded::decode(loaded[0]->payload).blob.isEmpty()) return 3;
        if (rig.log->matching(LogLevel::Error, "[STORE-GW] load failed key=2").size() != 1) return 4;
        const auto told = rig.tap.with_opcode(STE_KEY_NOT_SAVED);
        if (told.size() != 1) return 5;
        if (told[0]->target != T_UI || wire::KeyNotSaved::decode(told[0]->payload).key != STORE_KEY_BOOKMARKS) return 6;
        rig.bus->post(BusMessage(T_STORAGE, ST_REQUEST_SET_ASIDE, QVariantList{}, 88, T_UI, T_UI));
        rig.settle();
        const auto again = rig.tap.with_opcode(STE_KEY_NOT_SAVED);
        if (again.size() != 2 || again[1]->corr_id != 88) return 7;
        if (!rig.tap.with_opcode(STE_SET_ASIDE).empty()) return 8;
        return 1;
    });
    ASSERT_NE(code, 125) << "no memory limit could be set";
    EXPECT_EQ(code, 1);
    EXPECT_EQ(QFileInfo(path).size(), qint64(1) << 30) << "the file stays as it was";
    EXPECT_EQ(QDir(own.path() + "/data").entryList(QDir::Files | QDir::Hidden), QStringList{"state.bin"});
#endif
}

// An owner hands back a stored blob it could not read and then saves its own state as usual:
// the copy is written before the key is written again, whatever order the workers run in, and
// a copy that cannot be written keeps the key from being written over until it can.
TEST_F(StorageBusHandlerTest, ABlobItsOwnerCouldNotReadIsCopiedBeforeTheKeyIsWrittenAgain) {
    const QByteArray unreadable = "{\"version\":2,\"bookmarks\":[" + QByteArray(64 * 1024, ' ');
    store({{1, "playlists"}, {2, unreadable}});
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{2}, 2));
    settle();
    {
        // As a full disk would: the copy does not fit, the owner's small state would.
        test::FileSizeLimit full(16 * 1024);
        ASSERT_TRUE(full.ok());
        bus->post(BusMessage(T_STORAGE, ST_SET_ASIDE_BLOB, QVariantList{2, unreadable}, 2, 0, T_BOOKMARKS_SERVICE));
        bus->post(BusMessage(T_STORAGE, BME_STATE_BYTES, QVariantList{2, QByteArray("fresh")}, 3, 0, T_BOOKMARKS_SERVICE));
        settle();
    }
    ASSERT_EQ(tap.with_opcode(STE_BLOB_SAVED).size(), 1u);
    EXPECT_EQ(args(tap.with_opcode(STE_BLOB_SAVED)[0]), (QVariantList{2, 0}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "playlists"}, {2, unreadable}}));
    EXPECT_TRUE(announced().empty());
    EXPECT_TRUE(beside().empty());
    EXPECT_FALSE(log->matching(LogLevel::Error, "[STORE-GW] save failed key=2: a copy of the stored blob").empty());

    // Room again: the next save writes the copy, then the state.
    bus->post(BusMessage(T_STORAGE, BME_STATE_BYTES, QVariantList{2, QByteArray("fresher")}, 4, 0, T_BOOKMARKS_SERVICE));
    settle();
    EXPECT_EQ(args(tap.with_opcode(STE_BLOB_SAVED).back()), (QVariantList{2, 1}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "playlists"}, {2, "fresher"}}));
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_EQ(announced()[0].first, STORE_KEY_BOOKMARKS);
    const auto files = beside();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files.begin()->first.startsWith("bookmarks-unreadable-")) << files.begin()->first.toStdString();
    EXPECT_EQ(files.begin()->second, unreadable);
    EXPECT_EQ(announced()[0].second, tmp.path() + "/data/" + files.begin()->first);
    EXPECT_EQ(log->matching(LogLevel::Warning, "[STORE-GW] the stored blob of key=2 could not be read by its owner; "
                                               "a copy of it was kept in '").size(), 1u);

    // The same when nothing stands in the way: one copy, announced once, the owner's state saved.
    bus->post(BusMessage(T_STORAGE, ST_SET_ASIDE_BLOB, QVariantList{1, QByteArray("damaged playlists")}, 5));
    bus->post(BusMessage(T_STORAGE, PLE_STATE_BYTES, QVariantList{1, QByteArray("new playlists")}, 6));
    settle();
    EXPECT_EQ(args(tap.with_opcode(STE_BLOB_SAVED).back()), (QVariantList{1, 1}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "new playlists"}, {2, "fresher"}}));
    ASSERT_EQ(announced().size(), 2u);
    EXPECT_EQ(announced()[1].first, STORE_KEY_PLAYLISTS);
    QFile copy(announced()[1].second);
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), QByteArray("damaged playlists"));
    EXPECT_EQ(beside().size(), 2u);

    // In a batch, as the quit and the periodic save write: a copy owed comes before its key, and
    // one that does not fit keeps only its own key out of the batch.
    const QByteArray damaged = "{\"bookmarks\": [" + QByteArray(64 * 1024, ' ');
    {
        test::FileSizeLimit full(16 * 1024);
        ASSERT_TRUE(full.ok());
        bus->post(BusMessage(T_STORAGE, ST_SET_ASIDE_BLOB, QVariantList{2, damaged}, 7, 0, T_BOOKMARKS_SERVICE));
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{1, "batched playlists"}, {2, "batched bookmarks"}}), 8));
        settle();
    }
    const auto of = [&](std::int64_t corr) {
        return tap.matching([corr](const BusMessage& m) { return m.opcode == STE_BLOB_SAVED && m.corr_id == corr; });
    };
    ASSERT_EQ(of(8).size(), 2u);
    EXPECT_EQ(args(of(8)[0]), (QVariantList{1, 1}));
    EXPECT_EQ(args(of(8)[1]), (QVariantList{2, 0}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "batched playlists"}, {2, "fresher"}}));
    EXPECT_EQ(beside().size(), 2u);

    bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOBS, batch({{2, "batched bookmarks"}}), 9));
    settle();
    ASSERT_EQ(of(9).size(), 1u);
    EXPECT_EQ(args(of(9)[0]), (QVariantList{2, 1}));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "batched playlists"}, {2, "batched bookmarks"}}));
    ASSERT_EQ(beside().size(), 3u);
    EXPECT_EQ(announced().back().first, STORE_KEY_BOOKMARKS);
    QFile second(announced().back().second);
    ASSERT_TRUE(second.open(QIODevice::ReadOnly));
    EXPECT_EQ(second.readAll(), damaged);
}

// A state file that holds a key's blob which could not be read must not lose it to the
// owner's default state at quit, even once the file reads again.
TEST_F(StorageBusHandlerTest, SaveOfAKeyWhoseLoadFailedIsRefused) {
    QDir().mkpath(tmp.path() + "/data");
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0700), 0);  // unreadable: a folder at the path
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{1}, 1));
    settle();
    QDir(path).removeRecursively();
    store({{1, "listener's playlists"}});
    bus->post(BusMessage(T_STORAGE, PLE_STATE_BYTES, QVariantList{1, QByteArray("defaults")}, 1));
    bus->post(BusMessage(T_STORAGE, BME_STATE_BYTES, QVariantList{2, QByteArray("bookmarks")}, 2));
    settle();
    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 2u);
    for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(m->corr_id == 1 ? 0 : 1));
    EXPECT_EQ(bs::load_store(path.toStdString()),
              (bs::Store{{1, "listener's playlists"}, {2, "bookmarks"}}));
}

// The state is saved every little while as the program runs: a blob the file already holds,
// as it was loaded or last saved, is not written again (the file is not replaced), and the save
// is reported done all the same.
TEST_F(StorageBusHandlerTest, ABlobTheFileHoldsAlreadyIsNotWrittenAgain) {
    store({{1, "playlists"}, {2, "bookmarks"}});
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.toUtf8().constData(), &st), 0);
        return st.st_ino;
    };
    const auto save = [&](int key, const QByteArray& blob) {
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOB, QVariantList{key, blob}, key));
        settle();
    };
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{1}, 1));
    settle();
    const auto loaded = inode();

    save(1, "playlists");  // as loaded
    EXPECT_EQ(inode(), loaded);
    save(2, "bookmarks");  // never loaded: the handler does not know what the file holds
    const auto written = inode();
    EXPECT_NE(written, loaded);
    save(2, "bookmarks");  // as last saved
    EXPECT_EQ(inode(), written);
    save(1, "changed");
    EXPECT_NE(inode(), written);

    const auto saved = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(saved.size(), 4u);
    for (const auto& m : saved) EXPECT_EQ(args(m).at(1), QVariant(1));
    EXPECT_EQ(bs::load_store(path.toStdString()), (bs::Store{{1, "changed"}, {2, "bookmarks"}}));
}

// A save that keeps failing the same way is logged once, not at every periodic save; after a
// save of that key succeeds, the next failure is logged again.
TEST(StorageBusHandlerLog, ARepeatedFailureIsLoggedOnceUntilASaveSucceeds) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/state.bin";
    auto bus = std::make_shared<EventBus>();
    BusTap tap(*bus);
    auto log = std::make_shared<test::RecordingLogger>();
    StorageBusHandler handler(bus, std::make_shared<StorageService>(path), log);
    int saves = 0;
    const auto save = [&](const QByteArray& blob) {
        bus->post(BusMessage(T_STORAGE, ST_SAVE_BLOB, QVariantList{1, blob}, 1));
        ASSERT_TRUE(tap.wait_opcode(STE_BLOB_SAVED, ++saves));
    };
    const auto failures = [&] { return log->matching(LogLevel::Error, "[STORE-GW] save failed key=1: ").size(); };
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0700), 0);  // a folder where the file belongs
    save("a");
    save("b");
    save("c");
    EXPECT_EQ(failures(), 1u);
    ASSERT_TRUE(QDir(path).removeRecursively());
    save("d");
    EXPECT_EQ(log->matching(LogLevel::Warning, "[STORE-GW] save of key=1 succeeded again").size(), 1u);
    QFile::remove(path);
    ASSERT_EQ(::mkdir(path.toUtf8().constData(), 0700), 0);
    save("e");
    EXPECT_EQ(failures(), 2u);
    const auto reports = tap.with_opcode(STE_BLOB_SAVED);
    ASSERT_EQ(reports.size(), 5u);
    for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(args(reports[i]).at(1), QVariant(i == 3 ? 1 : 0)) << i;
    bus->shutdown(1.0);
}

TEST_F(StorageBusHandlerTest, ShutdownWaitsBoundedAndWorkersFinishLater) {
    handler.shutdown(0.0);  // nothing in flight: returns at once
    QDir().mkpath(tmp.path() + "/data");
    // A FIFO at the path holds the load worker in open() until a writer appears.
    ASSERT_EQ(::mkfifo(path.toUtf8().constData(), 0600), 0);
    bus->post(BusMessage(T_STORAGE, ST_LOAD_BLOB, QVariantList{1}, 1));
    ASSERT_TRUE(tap.settle());  // the worker is registered before the request's delivery ends
    ASSERT_EQ(handler.inflight(), 1u);
    handler.shutdown(0.1);
    EXPECT_EQ(handler.inflight(), 1u);
    {
        QFile w(path);
        ASSERT_TRUE(w.open(QIODevice::WriteOnly));
    }
    settle();
    ASSERT_EQ(tap.with_opcode(STE_BLOB_LOADED).size(), 1u);
    EXPECT_TRUE(args(tap.with_opcode(STE_BLOB_LOADED)[0]).at(1).toByteArray().isEmpty());
}

}  // namespace
}  // namespace vantoli
