#include "support/wait.h"
#include "vantoli/services/storage/storage_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <functional>

#include "support/address_space_limit.h"
#include "support/child_process.h"
#include "support/file_size_limit.h"
#include "support/small_file_system.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;

std::filesystem::path std_path(const QString& p) { return p.toStdString(); }

QByteArray file_bytes(const QString& p) {
    QFile f(p);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void write_bytes(const QString& p, const QByteArray& data) {
    QFile f(p);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

// The file a name stands for; 0 when there is none.
ino_t inode_of(const QString& p) {
    struct stat st {};
    return ::stat(p.toLocal8Bit().constData(), &st) == 0 ? st.st_ino : 0;
}

struct StorageServiceTest : ::testing::Test {
    QTemporaryDir tmp;
    QString path() const { return tmp.path() + "/data/state.bin"; }
};

TEST_F(StorageServiceTest, MissingFileThenFirstWriteCreatesFolderAndFile) {
    StorageService svc(path());
    EXPECT_EQ(svc.path(), path());
    EXPECT_TRUE(svc.read_blob(1).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/data"));
    EXPECT_TRUE(svc.write_blob(1, "abc"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "abc"}}));
}

// The file a save writes has a body that is not compressed again, which every reader of the
// container has always taken (the flag says so), and a check of every record under a key of its
// own, which every such reader takes for one more blob: the reader of earlier versions decodes it
// to the very store beside that record, and a file an earlier version wrote (compressed, or over
// a checked file with that record carried along unread) is read as before.
TEST_F(StorageServiceTest, WhatIsWrittenIsReadTheWayEarlierVersionsRead) {
    const QByteArray big = bs::dumps({{1, QByteArray(300000, 'z')}});  // compressed already, as the playlists are
    const bs::Store stores[] = {
        {{1, "abc"}},
        {{1, big}, {2, R"({"version":2,"bookmarks":[]})"}, {3, ""}, {4, QByteArray("\0\x80\xff", 3)}, {5, "x"}},
        {{-3, "negative"}, {0, "zero"}, {1LL << 40, "far"}},
    };
    for (const bs::Store& store : stores) {
        QDir(tmp.path() + "/data").removeRecursively();
        StorageService svc(path());
        svc.write_blobs(store);
        const QByteArray bytes = file_bytes(path());
        EXPECT_EQ(bytes.left(5), QByteArray("BST1\x02", 5)) << "not compressed, checked";
        bs::Store earlier = bs::loads(bytes);  // as every earlier version reads it
        ASSERT_EQ(earlier.count(bs::CHECKS_KEY), 1u);
        const QByteArray checks = earlier.at(bs::CHECKS_KEY);
        earlier.erase(bs::CHECKS_KEY);
        EXPECT_EQ(earlier, store);
        EXPECT_LT(bytes.size(), big.size() + 1000);
        // An earlier version saves a blob of its own, carries the check record along and writes
        // without the flag: read as it wrote it, its blob no damage.
        bs::Store theirs = store;
        theirs[bs::CHECKS_KEY] = checks;
        theirs[1] = "written by an earlier version";
        write_bytes(path(), bs::dumps(theirs, false));
        StorageService later(path());
        EXPECT_EQ(later.read_blob(1), QByteArray("written by an earlier version"));
        EXPECT_TRUE(later.take_notes().empty());
        EXPECT_TRUE(later.read_blob(bs::CHECKS_KEY).isEmpty()) << "the old checks are no blob";
        EXPECT_TRUE(later.write_blob(2, "after"));
        theirs.erase(bs::CHECKS_KEY);
        theirs[2] = "after";
        EXPECT_EQ(bs::load_store(std_path(path())), theirs) << "checked again, every record whole";
    }
    // Written the old way, compressed: every key reads, and the next save keeps the others.
    QDir(tmp.path() + "/data").removeRecursively();
    const bs::Store old = {{1, big}, {2, "bookmarks"}, {5, "library"}};
    bs::save_store(std_path(path()), old);
    ASSERT_EQ(file_bytes(path()).at(4), '\x01');
    StorageService svc(path());
    for (const auto& [key, blob] : old) EXPECT_EQ(svc.read_blob(key), blob) << key;
    EXPECT_TRUE(svc.write_blob(2, "moved on"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, big}, {2, "moved on"}, {5, "library"}}));
}

TEST_F(StorageServiceTest, WriteKeepsOtherKeysAndEmptyBlobsStay) {
    bs::save_store(std_path(path()), {{1, "one"}, {2, QByteArray("\0two", 4)}, {4, "four"}, {5, "five"}});
    StorageService svc(path());
    EXPECT_TRUE(svc.write_blob(3, "three"));
    EXPECT_TRUE(svc.write_blob(4, QByteArray()));
    EXPECT_EQ(bs::load_store(std_path(path())),
              (bs::Store{{1, "one"}, {2, QByteArray("\0two", 4)}, {3, "three"}, {4, ""}, {5, "five"}}));
    EXPECT_EQ(svc.read_blob(3), QByteArray("three"));
    EXPECT_TRUE(svc.read_blob(4).isEmpty());
}

// Without a save before, an empty file is no state yet, as a missing one: a first start, told
// nothing, and the next write replaces it with a well-formed file.
TEST_F(StorageServiceTest, WithoutASaveBeforeAnEmptyFileIsAFirstStart) {
    QDir().mkpath(tmp.path() + "/data");
    write_bytes(path(), {});
    StorageService svc(path());
    EXPECT_TRUE(svc.read_blob(2).isEmpty());
    EXPECT_TRUE(svc.take_notes().empty());
    EXPECT_TRUE(svc.write_blob(2, "x"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{2, "x"}}));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(svc.previous_path().string()))) << "nothing kept of it";
}

// What lies beside the state file, by name, apart from the state file itself.
std::map<QString, QByteArray> beside(const QString& state_path) {
    std::map<QString, QByteArray> out;
    const QFileInfo state(state_path);
    for (const QFileInfo& f : QDir(state.path()).entryInfoList(QDir::Files | QDir::Hidden))
        if (f.fileName() != state.fileName()) out[f.fileName()] = file_bytes(f.filePath());
    return out;
}

using Kind = StorageService::FileNote::Kind;

// Ways a state file is found damaged on disk.
struct Damage {
    const char* name;
    QByteArray (*of)(const QByteArray& good);
};
const Damage DAMAGES[] = {
    {"cut in half", [](const QByteArray& good) { return good.left(good.size() / 2); }},
    {"garbage", [](const QByteArray&) { return QByteArray("NOPE\x01garbage"); }},
    {"bad varint", [](const QByteArray&) { return QByteArray("BST1\x00\x04\x02", 7); }},
    {"not zlib", [](const QByteArray&) { return QByteArray("BST1\x01\x78\x5e\x01", 8); }},
};

const QRegularExpression DATED(R"(^state-unreadable-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.bin$)");

// Each replacement keeps the file it replaces beside it, one generation: the state of the save
// before, whole, under one name, replaced in one step as the state file is.
TEST_F(StorageServiceTest, EachReplacementKeepsTheFileItReplacesAsThePreviousOne) {
    StorageService svc(path());
    const QString previous = QString::fromStdString(svc.previous_path().string());
    EXPECT_EQ(previous, tmp.path() + "/data/state-previous.bin");
    QByteArray before;
    for (int round = 1; round <= 4; ++round) {
        if (round % 2)
            svc.write_blob(2, "bookmarks " + QByteArray::number(round));
        else
            svc.write_blobs({{1, QByteArray(5000, char('a' + round))}, {2, "both " + QByteArray::number(round)}});
        if (round == 1) {
            EXPECT_FALSE(QFileInfo::exists(previous)) << "the first file replaces none";
        } else {
            EXPECT_EQ(file_bytes(previous), before) << round;
        }
        EXPECT_EQ(beside(path()).size(), round == 1 ? 0u : 1u) << "one generation, no temporary left";
        before = file_bytes(path());
    }
    // A file that was no state file to begin with (empty, with no save before to take) is not kept.
    QFile::remove(previous);
    write_bytes(path(), {});
    StorageService fresh(path());
    fresh.write_blob(1, "one");
    EXPECT_FALSE(QFileInfo::exists(previous));
}

// A state file that does not decode at start is set aside (never lost) and the previous one,
// the state of the save before, is taken in its place: read, and written back as the state file.
TEST_F(StorageServiceTest, ADamagedFileFallsBackOnTheSaveBefore) {
    for (const Damage& d : DAMAGES) {
        SCOPED_TRACE(d.name);
        QDir(tmp.path() + "/data").removeRecursively();
        {
            StorageService earlier(path());
            earlier.write_blobs({{1, QByteArray(4000, 'p')}, {2, "older bookmarks"}, {7, "other"}});
            earlier.write_blobs({{2, "newest bookmarks"}});
        }
        const QByteArray older = file_bytes(QString::fromStdString(StorageService(path()).previous_path().string()));
        const QByteArray damaged = d.of(file_bytes(path()));
        write_bytes(path(), damaged);

        StorageService svc(path());
        EXPECT_EQ(svc.read_blob(2), QByteArray("older bookmarks"));
        EXPECT_EQ(svc.read_blob(1), QByteArray(4000, 'p'));
        EXPECT_EQ(file_bytes(path()), older) << "the save before is the state file again";
        const auto notes = svc.take_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].kind, Kind::RestoredPrevious);
        EXPECT_EQ(notes[0].from, svc.previous_path());
        EXPECT_FALSE(notes[0].why.empty());
        const QString kept = QString::fromStdString(notes[0].where.string());
        EXPECT_TRUE(DATED.match(QFileInfo(kept).fileName()).hasMatch()) << kept.toStdString();
        EXPECT_EQ(QFileInfo(kept).path(), tmp.path() + "/data");
        EXPECT_EQ(file_bytes(kept), damaged);
        // Saving goes on from there, and the restored file is now the one kept before.
        EXPECT_TRUE(svc.write_blob(2, "after"));
        EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, QByteArray(4000, 'p')}, {2, "after"}, {7, "other"}}));
        EXPECT_EQ(file_bytes(QString::fromStdString(svc.previous_path().string())), older);
        EXPECT_TRUE(svc.take_notes().empty());
    }
}

// A start that finds the state file empty, missing, damaged or unreadable (a folder in its place)
// takes the save before when it decodes, and says so. An empty or damaged file is set aside; the
// save before's bytes get the state file's name again, so any reader finds a whole state file;
// a file that cannot be read is never written over, and the saves go on once it is gone. The save
// before is never replaced by what a session writes before it has itself been kept.
TEST_F(StorageServiceTest, AStartWithoutAGoodStateFileTakesTheSaveBefore) {
    using Found = StorageService::FileNote::Found;
    const struct {
        const char* name;
        Found found;
        std::function<void(const QString&)> spoil;
    } cases[] = {
        {"empty", Found::Empty, [](const QString& p) { write_bytes(p, {}); }},
        {"missing", Found::Missing, [](const QString& p) { QFile::remove(p); }},
        {"damaged", Found::Damaged, [](const QString& p) { write_bytes(p, file_bytes(p).left(file_bytes(p).size() / 2)); }},
        {"a folder in its place", Found::Unreadable, [](const QString& p) {
             QFile::remove(p);
             QDir().mkpath(p + "/inside");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tmp.path() + "/data").removeRecursively();
        {
            StorageService earlier(path());
            earlier.write_blobs({{1, QByteArray(3000, 'p')}, {2, "older bookmarks"}});
            earlier.write_blobs({{2, "newest bookmarks"}});
        }
        const QString previous = tmp.path() + "/data/state-previous.bin";
        const QByteArray before = file_bytes(previous);
        ASSERT_EQ(::chmod(previous.toLocal8Bit().constData(), 0600), 0);  // a private state
        const QByteArray spoilt = [&] {
            c.spoil(path());
            return QFileInfo(path()).isFile() ? file_bytes(path()) : QByteArray();
        }();

        StorageService svc(path());
        EXPECT_EQ(svc.read_blob(2), QByteArray("older bookmarks"));
        EXPECT_EQ(svc.read_blob(1), QByteArray(3000, 'p'));
        const auto notes = svc.take_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].kind, Kind::RestoredPrevious);
        EXPECT_EQ(notes[0].found, c.found);
        EXPECT_EQ(notes[0].from, svc.previous_path());
        EXPECT_TRUE(notes[0].not_kept.empty());
        if (c.found == Found::Empty || c.found == Found::Damaged) {
            const QString kept = QString::fromStdString(notes[0].where.string());
            EXPECT_TRUE(DATED.match(QFileInfo(kept).fileName()).hasMatch()) << kept.toStdString();
            EXPECT_EQ(file_bytes(kept), spoilt);
            EXPECT_TRUE(QFileInfo(kept).isFile());
        } else {
            EXPECT_TRUE(notes[0].where.empty());
        }
        if (c.found == Found::Unreadable) {
            EXPECT_TRUE(QFileInfo(path() + "/inside").isDir()) << "left where it is";
            EXPECT_THROW(svc.write_blob(2, "while the folder stands"), IoError);
            EXPECT_THROW(svc.keep_file_current(), IoError);
            QDir(path()).removeRecursively();
        } else {
            EXPECT_EQ(file_bytes(path()), before) << "the save before is the state file again";
            EXPECT_NE(inode_of(path()), inode_of(previous)) << "a file of its own, which a write into it leaves the save before";
            struct stat st {};
            ASSERT_EQ(::stat(path().toLocal8Bit().constData(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u) << "as private as the state it holds";
        }
        EXPECT_TRUE(svc.write_blob(2, "first of the session"));
        EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, QByteArray(3000, 'p')}, {2, "first of the session"}}));
        EXPECT_EQ(file_bytes(previous), before) << "the save before stays until the session's own file is kept";
        EXPECT_TRUE(svc.write_blob(2, "second"));
        EXPECT_EQ(bs::load_store(svc.previous_path()), (bs::Store{{1, QByteArray(3000, 'p')}, {2, "first of the session"}}));
        EXPECT_TRUE(svc.take_notes().empty());
        EXPECT_EQ(beside(path()).size(), c.found == Found::Empty || c.found == Found::Damaged ? 2u : 1u)
            << "the save before and what was set aside, no temporary left";
    }
}

// What a start told of the state file itself (set aside, and the save before restored or a new
// state begun) is told again by every later start until a save comes after it: a start killed
// before then leaves a state file that reads well, or none, and would say nothing. A notices file
// that does not read is told of and goes at that save too.
TEST_F(StorageServiceTest, ANoticeOfTheStateFileIsToldAgainUntilASaveComesAfterIt) {
    const struct {
        const char* name;
        std::int64_t key;
        bool previous;
        bool missing;
    } cases[] = {
        {"damaged, the save before restored", SET_ASIDE_STATE_FILE_RESTORED, true, false},
        {"missing, the save before restored", SET_ASIDE_STATE_FILE_MISSING_RESTORED, true, true},
        {"damaged, nothing to restore", SET_ASIDE_STATE_FILE, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(tmp.path() + "/data").removeRecursively();
        {
            StorageService earlier(path());
            earlier.write_blobs({{2, "older bookmarks"}});
            earlier.write_blobs({{2, "newest bookmarks"}});
        }
        if (!c.previous) QFile::remove(tmp.path() + "/data/state-previous.bin");
        if (c.missing)
            QFile::remove(path());
        else
            write_bytes(path(), "damaged");
        std::filesystem::path told;
        {
            StorageService first(path());
            first.read_blob(2);
            for (const auto& n : first.take_notes())
                if (n.kind == Kind::RestoredPrevious || n.kind == Kind::StartedAfresh) told = c.missing ? std_path(path()) : n.where;
            ASSERT_FALSE(told.empty());
            ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(first.notices_path().string())));
            // Killed here: no save.
        }
        for (int start = 0; start < 2; ++start) {
            StorageService next(path());
            EXPECT_EQ(next.read_blob(2), QByteArray(c.previous ? "older bookmarks" : ""));
            const auto notes = next.take_notes();
            ASSERT_EQ(notes.size(), 1u) << start;
            EXPECT_EQ(notes[0].kind, Kind::EarlierUntold);
            EXPECT_EQ(notes[0].key, c.key);
            EXPECT_EQ(notes[0].where, told);
        }
        StorageService shown(path());
        shown.read_blob(2);
        EXPECT_EQ(shown.take_notes().size(), 1u);
        shown.keep_file_current();  // a save that changes nothing
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(shown.notices_path().string())));
        StorageService after(path());
        after.read_blob(2);
        EXPECT_TRUE(after.take_notes().empty());
    }
    // Notices that do not read: told, and gone at the next save; the state is read as it is.
    const QString notices = tmp.path() + "/data/state-notices.bin";
    write_bytes(notices, QByteArray("BST1\x00\x02\x02", 7));
    StorageService svc(path());
    EXPECT_TRUE(svc.read_blob(2).isEmpty());
    const auto notes = svc.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Kind::NoticesTrouble);
    EXPECT_TRUE(svc.write_blob(2, "saved"));
    EXPECT_FALSE(QFileInfo::exists(notices));
}

// A start with neither file is a first start: nothing to tell, nothing set aside.
TEST_F(StorageServiceTest, AStartWithNeitherFileIsSilent) {
    StorageService svc(path());
    EXPECT_TRUE(svc.read_blob(1).isEmpty());
    EXPECT_TRUE(svc.take_notes().empty());
    EXPECT_FALSE(QFileInfo::exists(tmp.path() + "/data"));
}

// One changed byte in a blob (the resume point's 0.75 read as 0.95) fails that blob's check: the
// blob comes from the save before, the others from the file, and the damaged bytes go to the
// caller to keep. Without a good blob in the save before the key reads as nothing, and the
// damaged blob stays damaged in the file (never written again with a check that would pass)
// until the key itself is written.
TEST_F(StorageServiceTest, ABlobThatFailsItsCheckComesFromTheSaveBeforeAlone) {
    for (const bool previous_good : {true, false}) {
        SCOPED_TRACE(previous_good ? "a good save before" : "no save before");
        QDir(tmp.path() + "/data").removeRecursively();
        {
            StorageService earlier(path());
            earlier.write_blobs({{1, QByteArray(2000, 'p')}, {2, R"({"position": 0.55})"}, {3, "transport"}});
            earlier.write_blobs({{2, R"({"position": 0.75})"}, {3, "transport 2"}});
        }
        if (!previous_good) QFile::remove(tmp.path() + "/data/state-previous.bin");
        QByteArray bytes = file_bytes(path());
        const qsizetype at = bytes.indexOf("0.75");
        ASSERT_GT(at, 0);
        bytes[at + 2] = '9';
        write_bytes(path(), bytes);

        StorageService svc(path());
        const StorageService::Stored bookmarks = svc.read_stored(2);
        EXPECT_EQ(bookmarks.blob, previous_good ? QByteArray(R"({"position": 0.55})") : QByteArray());
        EXPECT_FALSE(bookmarks.in_file) << "the file holds the damaged blob";
        EXPECT_EQ(svc.read_blob(3), QByteArray("transport 2")) << "the others from the file";
        EXPECT_EQ(svc.read_blob(1), QByteArray(2000, 'p'));
        const auto notes = svc.take_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].kind, previous_good ? Kind::KeyRestored : Kind::KeyDamaged);
        EXPECT_EQ(notes[0].key, 2);
        EXPECT_EQ(notes[0].blob, QByteArray(R"({"position": 0.95})"));

        EXPECT_TRUE(svc.write_blob(3, "transport 3"));
        const bs::CheckedStore after = bs::loads_checked(file_bytes(path()));
        const QString previous = QString::fromStdString(svc.previous_path().string());
        if (previous_good) {
            EXPECT_TRUE(after.damaged.empty());
            EXPECT_EQ(after.store.at(2), QByteArray(R"({"position": 0.55})"));
            // The file that held the damaged blob is not the save before: the good one stays, and
            // the same blob damaged again comes from it again.
            const bs::CheckedStore kept = bs::loads_checked(file_bytes(previous));
            EXPECT_TRUE(kept.damaged.empty());
            EXPECT_EQ(kept.store.at(2), QByteArray(R"({"position": 0.55})"));
            EXPECT_EQ(kept.store.at(3), QByteArray("transport"));
            QByteArray again = file_bytes(path());
            again[again.indexOf("0.55") + 2] = '9';
            write_bytes(path(), again);
            StorageService next(path());
            EXPECT_EQ(next.read_blob(2), QByteArray(R"({"position": 0.55})"));
            EXPECT_EQ(next.read_blob(3), QByteArray("transport 3"));
            const auto second = next.take_notes();
            ASSERT_EQ(second.size(), 1u);
            EXPECT_EQ(second[0].kind, Kind::KeyRestored);
            // Once the session has written a whole file, that one is the save before.
            EXPECT_TRUE(next.write_blob(3, "transport 4"));
            EXPECT_EQ(bs::loads_checked(file_bytes(previous)).store.at(3), QByteArray("transport"));
            EXPECT_TRUE(next.write_blob(3, "transport 5"));
            EXPECT_EQ(bs::loads_checked(file_bytes(previous)).store.at(3), QByteArray("transport 4"));
        } else {
            EXPECT_EQ(after.damaged.count(2), 1u) << "still damage, not data";
            EXPECT_EQ(after.store.at(2), QByteArray(R"({"position": 0.95})"));
            EXPECT_TRUE(svc.read_blob(2).isEmpty());
            EXPECT_TRUE(svc.write_blob(2, "written again"));
            EXPECT_EQ(bs::load_store(std_path(path())).at(2), QByteArray("written again"));
        }
        EXPECT_EQ(after.store.at(3), QByteArray("transport 3"));
    }
}

// Beside each blob the save before's blob of the same key, when it passed its check and differs,
// for an owner that cannot read the blob to fall back on; handed out once.
TEST_F(StorageServiceTest, TheSaveBeforesBlobOfAKeyIsHandedOutBesideItOnce) {
    {
        StorageService earlier(path());
        earlier.write_blobs({{1, "playlists"}, {2, "bookmarks 1"}});
        earlier.write_blobs({{2, "bookmarks 2"}});
    }
    StorageService svc(path());
    const StorageService::Stored playlists = svc.read_stored(1);
    EXPECT_EQ(playlists.blob, QByteArray("playlists"));
    EXPECT_TRUE(playlists.previous.isEmpty()) << "the same blob is nothing to fall back on";
    const StorageService::Stored bookmarks = svc.read_stored(2);
    EXPECT_EQ(bookmarks.blob, QByteArray("bookmarks 2"));
    EXPECT_EQ(bookmarks.previous, QByteArray("bookmarks 1"));
    EXPECT_TRUE(bookmarks.in_file);
    EXPECT_TRUE(svc.read_stored(2).previous.isEmpty());
}

// The writer's temporaries that a kill left beside the state file are removed at start: only
// those of the state file's own writes (the state file, the save before, the copies set aside),
// and only those written before the service began; another program's files stay.
TEST_F(StorageServiceTest, StaleTemporariesOfTheStateFilesWritesAreRemovedAtStart) {
    const QString dir = tmp.path() + "/data";
    QDir().mkpath(dir);
    const QStringList ours = {".state.bin.a1b2c3d4e5.tmp", ".state-previous.bin.0000000000.tmp",
                              ".state-unreadable-2024-03-09-070502.bin.zzzzzzzzzz.tmp",
                              ".bookmarks-unreadable-2024-03-09-070502.bin.k2k2k2k2k2.tmp"};
    const QStringList others = {".cover.bin.a1b2c3d4e5.tmp", ".state.bin.short.tmp", "state.bin.a1b2c3d4e5.tmp",
                                ".state.json.a1b2c3d4e5.tmp"};
    // Last written an hour ago, and one written while the service runs (dated an hour ahead).
    const auto dated = [](const QString& file, int seconds_from_now) {
        struct timespec t[2] = {{::time(nullptr) + seconds_from_now, 0}, {::time(nullptr) + seconds_from_now, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.toLocal8Bit().constData(), t, 0), 0);
    };
    for (const QString& name : ours + others) {
        write_bytes(dir + "/" + name, "x");
        dated(dir + "/" + name, -3600);
    }
    StorageService svc(path());
    const QString fresh = dir + "/.state.bin.9999999999.tmp";
    write_bytes(fresh, "a write under way");
    dated(fresh, 3600);
    EXPECT_TRUE(svc.read_blob(1).isEmpty());
    for (const QString& name : ours) EXPECT_FALSE(QFileInfo::exists(dir + "/" + name)) << name.toStdString();
    for (const QString& name : others) EXPECT_TRUE(QFileInfo::exists(dir + "/" + name)) << name.toStdString();
    EXPECT_TRUE(QFileInfo::exists(fresh));
    const auto notes = svc.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Kind::TemporariesRemoved);
    EXPECT_EQ(notes[0].count, static_cast<std::size_t>(ours.size()));
}

// Without a good previous file the damaged one is moved aside and the state starts afresh; each
// damaged file gets a name of its own, and a previous file that is no good stays as it is.
TEST_F(StorageServiceTest, WithoutAGoodPreviousFileTheStateStartsAfresh) {
    QDir().mkpath(tmp.path() + "/data");
    const QString previous = tmp.path() + "/data/state-previous.bin";
    const QByteArray whole = bs::dumps({{1, QByteArray(3000, 'p')}, {2, "bookmarks"}});
    const struct {
        const char* name;
        std::function<void()> previous;
    } cases[] = {
        {"none", [&] { QFile::remove(previous); }},
        {"damaged too", [&] { write_bytes(previous, whole.left(whole.size() - 3)); }},
        {"empty", [&] { write_bytes(previous, {}); }},
        {"a folder", [&] { QFile::remove(previous); QDir().mkpath(previous + "/inside"); }},
    };
    std::set<QString> names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.previous();
        const bool folder = QFileInfo(previous).isDir();
        const QByteArray prev_before = folder ? QByteArray() : file_bytes(previous);
        const QByteArray bad = DAMAGES[names.size() % std::size(DAMAGES)].of(whole);
        write_bytes(path(), bad);
        StorageService svc(path());
        EXPECT_TRUE(svc.read_blob(1).isEmpty());
        EXPECT_FALSE(QFileInfo::exists(path()));
        const auto notes = svc.take_notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].kind, Kind::StartedAfresh);
        const QString moved = QString::fromStdString(notes[0].where.string());
        EXPECT_TRUE(DATED.match(QFileInfo(moved).fileName()).hasMatch()) << moved.toStdString();
        EXPECT_EQ(file_bytes(moved), bad);
        names.insert(moved);
        if (folder)
            EXPECT_TRUE(QFileInfo(previous + "/inside").isDir());
        else
            EXPECT_EQ(file_bytes(previous), prev_before);
        // Read and written again from the new start.
        EXPECT_TRUE(svc.write_blob(1, "new"));
        EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "new"}}));
        QFile::remove(path());
        QDir(previous).removeRecursively();
    }
    EXPECT_EQ(names.size(), std::size(cases));
}

// The state file damaged, or removed, while the service holds the state: the next save (one
// that changes a blob, or one that changes nothing) sets the damaged file aside and writes the
// state it holds in its place; the previous file, the last good one, stays as it was.
TEST_F(StorageServiceTest, AFileDamagedOrGoneWhileTheStateIsHeldIsReplacedByIt) {
    const bs::Store held = {{1, QByteArray(6000, 'p')}, {2, "bookmarks"}, {3, "transport"}};
    for (const bool changes : {true, false}) {
        for (const Damage* d : {&DAMAGES[0], &DAMAGES[1], static_cast<const Damage*>(nullptr)}) {
            SCOPED_TRACE(std::string(d ? d->name : "removed") + (changes ? ", a save that changes" : ", nothing changed"));
            QDir(tmp.path() + "/data").removeRecursively();
            StorageService svc(path());
            svc.write_blobs(held);
            svc.write_blob(3, "transport");  // now a previous file exists
            const QString previous = QString::fromStdString(svc.previous_path().string());
            const QByteArray last_good = file_bytes(previous);
            const QByteArray damaged = d ? d->of(file_bytes(path())) : QByteArray();
            if (d)
                write_bytes(path(), damaged);
            else
                QFile::remove(path());
            bs::Store expected = held;
            if (changes) {
                EXPECT_TRUE(svc.write_blob(2, "moved on"));
                expected[2] = "moved on";
            } else {
                svc.keep_file_current();
            }
            EXPECT_EQ(bs::load_store(std_path(path())), expected);
            EXPECT_EQ(file_bytes(previous), last_good) << "a damaged file is never kept as the previous one";
            const auto notes = svc.take_notes();
            if (!d) {
                EXPECT_TRUE(notes.empty());
                EXPECT_EQ(beside(path()).size(), 1u);
                continue;
            }
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_EQ(notes[0].kind, Kind::ReplacedBySession);
            EXPECT_EQ(file_bytes(QString::fromStdString(notes[0].where.string())), damaged);
            EXPECT_EQ(beside(path()).size(), 2u);
        }
    }
}

QByteArray seeded_blob(quint32 seed);

// A replacement of a damaged file that fails (a full disk) is tried again at the next save, and
// the damaged file is copied aside once, not at every save that fails.
TEST_F(StorageServiceTest, AFailedReplacementOfADamagedFileIsTriedAgainWithOneCopy) {
    StorageService svc(path());
    const bs::Store held = {{1, seeded_blob(11)}};  // incompressible, 40 KB or more
    svc.write_blobs(held);
    const QByteArray whole = file_bytes(path());
    const QByteArray cut = whole.left(whole.size() / 2);
    write_bytes(path(), cut);
    {
        test::FileSizeLimit full(static_cast<rlim_t>(cut.size() + 1024));
        ASSERT_TRUE(full.ok());
        EXPECT_THROW(svc.keep_file_current(), IoError);
        EXPECT_THROW(svc.write_blob(2, "small"), IoError);
        EXPECT_THROW(svc.keep_file_current(), IoError);
    }
    EXPECT_TRUE(svc.take_notes().empty()) << "nothing is in place yet";
    EXPECT_EQ(file_bytes(path()), cut);
    svc.keep_file_current();
    EXPECT_EQ(bs::load_store(std_path(path())), held);
    const auto notes = svc.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Kind::ReplacedBySession);
    const auto files = beside(path());
    ASSERT_EQ(files.size(), 1u) << "one copy";
    EXPECT_EQ(files.at(QFileInfo(QString::fromStdString(notes[0].where.string())).fileName()), cut);
}

// A disk with room for the state file and its replacement but not for the save before besides:
// the replacement gives up the save before and is made all the same, and the file it replaced is
// kept as the save before again (a second name, which takes no room). Only when even that finds
// no room does the save fail, the state file as it was.
TEST(StorageServiceFullDisk, AReplacementWithoutRoomGivesUpTheSaveBefore) {
    test::SmallFileSystem disk(1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const QString path = disk.path() + "/data/state.bin";
    StorageService svc(path);
    svc.write_blobs({{1, seeded_blob(120000)}, {2, "bookmarks 1"}});
    svc.write_blobs({{2, "bookmarks 2"}});  // the state and the save before: two states' room
    const QString previous = QString::fromStdString(svc.previous_path().string());
    ASSERT_TRUE(QFileInfo::exists(previous));
    const QByteArray state = file_bytes(path);
    ASSERT_TRUE(disk.leave_free(state.size() - 40000)) << "no room for a third state";

    EXPECT_TRUE(svc.write_blobs({{2, "bookmarks 3"}}).empty());
    EXPECT_EQ(bs::load_store(std_path(path)).at(2), QByteArray("bookmarks 3"));
    EXPECT_EQ(file_bytes(previous), state) << "the file replaced is the save before now";
    auto notes = svc.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Kind::PreviousGivenUp);

    // Not room enough even without the save before: the save fails, and the state file stays whole.
    const QByteArray last = file_bytes(path);
    const std::map<std::int64_t, QByteArray> larger = {{1, seeded_blob(159999)}, {3, seeded_blob(159998)}};
    EXPECT_THROW(svc.write_blobs(larger), NoRoomError);
    EXPECT_EQ(file_bytes(path), last);
    disk.release();
    EXPECT_TRUE(svc.write_blobs(larger).empty());
    EXPECT_EQ(bs::load_store(std_path(path)).at(3), seeded_blob(159998));
}

// A state file cut in half on a full disk: the save before is still taken, the damaged file set
// aside by a new name (which needs no room), and the state file is the save before again: with no
// room for a file of its own, a second name for it, told, until the next save writes it anew.
TEST(StorageServiceFullDisk, ADamagedFileOnAFullDiskStillFallsBackOnTheSaveBefore) {
    test::SmallFileSystem disk(768);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    const QString path = disk.path() + "/data/state.bin";
    {
        StorageService earlier(path);
        earlier.write_blobs({{1, seeded_blob(90000)}, {2, "older bookmarks"}});
        earlier.write_blobs({{2, "newest bookmarks"}});
    }
    const QString previous = disk.path() + "/data/state-previous.bin";
    const QByteArray before = file_bytes(previous);
    const QByteArray whole = file_bytes(path);
    write_bytes(path, whole.left(whole.size() / 2));
    ASSERT_TRUE(disk.leave_free(0));
    ASSERT_LT(disk.free_bytes(), 4096);

    StorageService svc(path);
    EXPECT_EQ(svc.read_blob(2), QByteArray("older bookmarks"));
    EXPECT_EQ(svc.read_blob(1), seeded_blob(90000));
    std::map<Kind, StorageService::FileNote> notes;
    for (StorageService::FileNote& n : svc.take_notes()) notes.emplace(n.kind, std::move(n));
    ASSERT_EQ(notes.size(), 3u);
    ASSERT_EQ(notes.count(Kind::RestoredPrevious), 1u);
    const StorageService::FileNote& restored = notes.at(Kind::RestoredPrevious);
    EXPECT_TRUE(restored.not_kept.empty()) << restored.not_kept;
    EXPECT_EQ(file_bytes(QString::fromStdString(restored.where.string())), whole.left(whole.size() / 2));
    EXPECT_EQ(file_bytes(path), before);
    ASSERT_EQ(notes.count(Kind::RestoreShared), 1u);
    EXPECT_TRUE(notes.at(Kind::RestoreShared).not_kept.empty()) << "a second name, which needs no room";
    EXPECT_EQ(notes.count(Kind::NoticesTrouble), 1u) << "no room for the notice either";
    EXPECT_EQ(inode_of(path), inode_of(previous));
    disk.release();
    EXPECT_TRUE(svc.write_blob(2, "moved on"));
    EXPECT_EQ(bs::load_store(std_path(path)).at(2), QByteArray("moved on"));
    EXPECT_EQ(file_bytes(previous), before);
    EXPECT_NE(inode_of(path), inode_of(previous));
}

// A file someone else wrote that decodes is taken as found, every key of it kept, as a save that
// read the file each time would have done.
TEST_F(StorageServiceTest, AFileWrittenFromOutsideIsTakenAsFound) {
    StorageService svc(path());
    svc.write_blobs({{1, "mine"}, {2, "mine too"}});
    bs::save_store(std_path(path()), {{1, "theirs"}, {9, "unknown"}});
    EXPECT_TRUE(svc.write_blob(2, "new"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "theirs"}, {2, "new"}, {9, "unknown"}}));
    const auto notes = svc.take_notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].kind, Kind::TakenAsFound);
    EXPECT_EQ(svc.read_blob(9), QByteArray("unknown"));
}

TEST_F(StorageServiceTest, ABlobItsOwnerCouldNotReadIsCopiedBesideTheStateFile) {
    bs::save_store(std_path(path()), {{2, "stored"}});
    const QByteArray before = file_bytes(path());
    StorageService svc(path());
    const auto first = svc.keep_unreadable_copy(2, QByteArray("{\"bookmarks\":", 13));
    const auto second = svc.keep_unreadable_copy(2, "again");
    const auto other = svc.keep_unreadable_copy(1, QByteArray("\0\x01", 2));
    EXPECT_NE(first, second);
    EXPECT_TRUE(QString::fromStdString(first.filename().string()).startsWith("bookmarks-unreadable-"));
    EXPECT_TRUE(QString::fromStdString(other.filename().string()).startsWith("playlists-unreadable-"));
    const auto files = beside(path());
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files.at(QString::fromStdString(first.filename().string())), QByteArray("{\"bookmarks\":"));
    EXPECT_EQ(files.at(QString::fromStdString(second.filename().string())), QByteArray("again"));
    EXPECT_EQ(files.at(QString::fromStdString(other.filename().string())), QByteArray("\0\x01", 2));
    EXPECT_EQ(file_bytes(path()), before);  // the state file is not touched
}

// A key whose stored blob could not be read must not be overwritten by a state built without
// it, even once the file has become readable again.
TEST_F(StorageServiceTest, KeyWithFailedReadIsNotOverwritten) {
    QDir().mkpath(path());  // unreadable: a folder at the path
    StorageService svc(path());
    EXPECT_THROW(svc.read_blob(1), IoError);
    EXPECT_TRUE(svc.take_notes().empty()) << "a file that cannot be read is no damaged file";
    QDir(path()).removeRecursively();
    bs::save_store(std_path(path()), {{1, "precious"}, {2, "two"}});
    EXPECT_EQ(svc.read_blob(2), QByteArray("two"));
    EXPECT_THROW(svc.write_blob(1, "defaults"), UnreadKeyError);
    EXPECT_TRUE(svc.write_blob(2, "two-new"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "precious"}, {2, "two-new"}}));
    // A later successful read of the key lifts the refusal.
    EXPECT_EQ(svc.read_blob(1), QByteArray("precious"));
    EXPECT_TRUE(svc.write_blob(1, "changed"));
}

// Memory running out while the file is decoded says nothing of the file: it stays where it is,
// byte for byte, nothing is set aside, and the key is neither read nor written over; once memory
// is there again, the other keys load and save around it.
TEST_F(StorageServiceTest, AFailureOfMemoryLeavesTheFileAndTheKeyAlone) {
#if defined(VANTOLI_ADDRESS_SPACE_SANITIZED)
    GTEST_SKIP() << "an address-space limit leaves the sanitizers no room";
#else
    // A body that inflates to 96 MiB, far more than the room the child is given.
    const qsizetype huge = 96 * 1024 * 1024;
    QByteArray body = bs::_enc_varint(2) + bs::_enc_varint(1) + bs::_enc_varint(huge);
    const QByteArray tail = bs::_enc_varint(2) + bs::_enc_varint(9) + "bookmarks";
    QByteArray stream;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 1), Z_OK);
        const QByteArray zeros(1 << 20, '\0');
        QByteArray out(1 << 20, Qt::Uninitialized);
        const auto feed = [&](const QByteArray& in, int flush) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.constData()));
            z.avail_in = static_cast<uInt>(in.size());
            do {
                z.next_out = reinterpret_cast<Bytef*>(out.data());
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                stream.append(out.constData(), out.size() - z.avail_out);
            } while (z.avail_out == 0);
        };
        feed(body, Z_NO_FLUSH);
        for (qsizetype done = 0; done < huge; done += zeros.size()) feed(zeros, Z_NO_FLUSH);
        feed(tail, Z_FINISH);
        deflateEnd(&z);
    }
    QDir().mkpath(tmp.path() + "/data");
    const QByteArray file = QByteArray("BST1\x01", 5) + stream;
    write_bytes(path(), file);
    const int code = run_in_child_with_memory_room(32u << 20, [&] {
        StorageService svc(path());
        int failed = 0;
        try {
            svc.read_blob(2);
        } catch (const ResourceError&) {
            failed = 1;
        } catch (const std::bad_alloc&) {
            failed = 1;
        } catch (...) {
            return 3;
        }
        if (!failed) return 4;
        if (!svc.take_notes().empty()) return 5;
        if (!lift_memory_limit()) return 6;
        // The key that failed is not written over; another is written, and the first kept.
        try {
            svc.write_blob(2, "defaults");
            return 7;
        } catch (const UnreadKeyError&) {
            // refused, as it must be
        }
        if (!svc.write_blob(5, "library")) return 8;
        const bs::Store after = bs::load_store(std_path(path()));
        if (after.size() != 3 || after.at(2) != "bookmarks" || after.at(1).size() != huge) return 9;
        return 1;
    });
    ASSERT_NE(code, 125) << "no memory limit could be set";
    // The read failed for want of memory, the file stayed (a 7 to 9 means the writes went wrong).
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(beside(path()).size() <= 1u) << "nothing set aside";
    for (const auto& [name, bytes] : beside(path())) EXPECT_EQ(name, "state-previous.bin");
#endif
}

TEST_F(StorageServiceTest, BareFileNameWritesInTheCurrentFolder) {
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(tmp.path()));
    {
        StorageService svc("bare.bin");
        EXPECT_TRUE(svc.write_blob(1, "b"));
    }
    QDir::setCurrent(old);
    EXPECT_EQ(bs::load_store(std_path(tmp.path() + "/bare.bin")), (bs::Store{{1, "b"}}));
}

TEST_F(StorageServiceTest, ConcurrentWritesOfDifferentKeysKeepBoth) {
    StorageService svc(path());
    for (int round = 0; round < 20; ++round) {
        const QByteArray a = "a" + QByteArray::number(round), b = "b" + QByteArray::number(round);
        std::thread t1([&] { svc.write_blob(1, a); });
        std::thread t2([&] { svc.write_blob(2, b); });
        t1.join();
        t2.join();
        ASSERT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, a}, {2, b}}));
    }
}

// Incompressible content that can be checked: a seed, then bytes that follow from it.
QByteArray seeded_blob(quint32 seed) {
    QByteArray out(static_cast<qsizetype>(40000 + seed % 160000), Qt::Uninitialized);
    quint32 x = seed | 1u;
    for (qsizetype i = 0; i < out.size(); ++i) {
        x = x * 1664525u + 1013904223u;
        out[i] = static_cast<char>(x >> 24);
    }
    return QByteArray::number(seed) + ":" + out;
}

bool blob_is_whole(const QByteArray& blob) {
    const qsizetype colon = blob.indexOf(':');
    return colon > 0 && seeded_blob(blob.left(colon).toUInt()) == blob;
}

// The body of the child process that the kill test below starts: it saves forever, and says so
// once its first save is on disk (a kill before that leaves no file to check, however long the
// first save takes on a busy disk).
TEST(StorageServiceChild, SaveLoop) {
    const QByteArray target = qgetenv("VANTOLI_SAVE_LOOP_FILE");
    if (target.isEmpty()) GTEST_SKIP() << "runs only as the child of the kill test";
    StorageService svc(QString::fromUtf8(target));
    svc.write_blob(1 + 1 % 5, seeded_blob(7919u));
    std::puts("saving");
    std::fflush(stdout);
    for (quint32 i = 2;; ++i) svc.write_blob(1 + i % 5, seeded_blob(i * 7919u));
}

TEST(StorageServiceKill, KilledDuringSavesNeverLeavesABrokenFile) {
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/data/state.bin";
    int saw_file = 0;
    int saw_previous = 0;
    for (int round = 0; round < 20; ++round) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VANTOLI_SAVE_LOOP_FILE", path);
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--gtest_filter=StorageServiceChild.SaveLoop"});
        // The child reports once it has saved and goes on saving; a slow start or first save (a
        // sanitizer build, a busy machine) only delays that report, and a child that ends without
        // it ends the wait.
        ASSERT_TRUE(child.waitForStarted(HANG_GUARD_MS));
        QByteArray out;
        while (!out.contains("saving") && child.waitForReadyRead(HANG_GUARD_MS)) out += child.readAllStandardOutput();
        ASSERT_TRUE(out.contains("saving"));
        QThread::msleep(5 + QRandomGenerator::global()->bounded(60));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(HANG_GUARD_MS));
        if (!QFileInfo::exists(path)) continue;
        ++saw_file;
        // Neither the state file nor the one kept before it is ever broken.
        const bs::Store store = bs::load_store(std_path(path));  // throws if the file is broken
        for (const auto& [key, value] : store) EXPECT_TRUE(blob_is_whole(value)) << "key " << key;
        const std::filesystem::path previous = StorageService(path).previous_path();
        if (!std::filesystem::exists(previous)) continue;
        ++saw_previous;
        for (const auto& [key, value] : bs::load_store(previous)) EXPECT_TRUE(blob_is_whole(value)) << "key " << key;
    }
    EXPECT_GT(saw_file, 0);
    EXPECT_GT(saw_previous, 0);
}

}  // namespace
}  // namespace vantoli
