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
    EXPECT_EQ(file_bytes(path()).at(4), '\x01');  // always written compressed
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

TEST_F(StorageServiceTest, EmptyFileReadsAsMissingAndIsReplaced) {
    QDir().mkpath(tmp.path() + "/data");
    write_bytes(path(), {});
    StorageService svc(path());
    EXPECT_TRUE(svc.read_blob(2).isEmpty());
    EXPECT_TRUE(svc.write_blob(2, "x"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{2, "x"}}));
}

TEST_F(StorageServiceTest, UndecodableFileIsNeverRewritten) {
    QDir().mkpath(tmp.path() + "/data");
    for (const QByteArray& bad : {QByteArray("NOPE\x01garbage"), QByteArray("BST1\x00\x04\x02", 7),
                                  QByteArray("BST1\x01\x78\x5e\x01", 8)}) {
        write_bytes(path(), bad);
        const QDateTime mtime = QFileInfo(path()).lastModified();
        StorageService svc(path());
        for (int key = 1; key <= 5; ++key) EXPECT_ANY_THROW(svc.read_blob(key));
        EXPECT_ANY_THROW(svc.write_blob(3, "new"));
        EXPECT_EQ(file_bytes(path()), bad);
        EXPECT_EQ(QFileInfo(path()).lastModified(), mtime);
    }
}

// What lies beside the state file, by name, apart from the state file itself.
std::map<QString, QByteArray> beside(const QString& state_path) {
    std::map<QString, QByteArray> out;
    const QFileInfo state(state_path);
    for (const QFileInfo& f : QDir(state.path()).entryInfoList(QDir::Files | QDir::Hidden))
        if (f.fileName() != state.fileName()) out[f.fileName()] = file_bytes(f.filePath());
    return out;
}

// A file that does not decode is moved aside under a dated name beside it, so the state can
// start again; each damaged file gets a name of its own, and one that decodes, or cannot be
// read at all, stays where it is.
TEST_F(StorageServiceTest, AnUndecodableFileIsMovedAsideAndTheStateStartsAgain) {
    QDir().mkpath(tmp.path() + "/data");
    const QByteArray whole = bs::dumps({{1, QByteArray(3000, 'p')}, {2, "bookmarks"}});
    const QByteArray cases[] = {QByteArray("NOPE\x01garbage"), whole.left(whole.size() / 2),
                                QByteArray("BST1\x00\x04\x02", 7)};
    const QRegularExpression dated(R"(^state-unreadable-\d{4}-\d\d-\d\d-\d{6}(-\d+)?\.bin$)");
    StorageService svc(path());
    std::set<QString> names;
    for (const QByteArray& bad : cases) {
        write_bytes(path(), bad);
        EXPECT_ANY_THROW(svc.read_blob(1));
        const auto moved = svc.set_aside_undecodable_file();
        ASSERT_TRUE(moved);
        const QString name = QString::fromStdString(moved->filename().string());
        EXPECT_TRUE(dated.match(name).hasMatch()) << name.toStdString();
        EXPECT_EQ(QString::fromStdString(moved->parent_path().string()), tmp.path() + "/data");
        EXPECT_EQ(file_bytes(QString::fromStdString(moved->string())), bad);
        EXPECT_FALSE(QFileInfo::exists(path()));
        names.insert(name);
        // The key that failed is read and written again from the new start.
        EXPECT_FALSE(svc.set_aside_undecodable_file());
        EXPECT_TRUE(svc.read_blob(1).isEmpty());
        EXPECT_TRUE(svc.write_blob(1, "new"));
        EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "new"}}));
    }
    EXPECT_EQ(names.size(), std::size(cases));
    EXPECT_EQ(beside(path()).size(), std::size(cases));

    // A file that decodes, and one that cannot be read (a folder at its path), stay.
    EXPECT_FALSE(svc.set_aside_undecodable_file());
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "new"}}));
    QFile::remove(path());
    ASSERT_TRUE(QDir().mkpath(path()));
    EXPECT_THROW(svc.set_aside_undecodable_file(), IoError);
    EXPECT_TRUE(QFileInfo(path()).isDir());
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
    QDir().mkpath(tmp.path() + "/data");
    write_bytes(path(), "BST1\x00\x05");
    StorageService svc(path());
    EXPECT_ANY_THROW(svc.read_blob(1));
    bs::save_store(std_path(path()), {{1, "precious"}, {2, "two"}});
    EXPECT_EQ(svc.read_blob(2), QByteArray("two"));
    EXPECT_ANY_THROW(svc.write_blob(1, "defaults"));
    EXPECT_TRUE(svc.write_blob(2, "two-new"));
    EXPECT_EQ(bs::load_store(std_path(path())), (bs::Store{{1, "precious"}, {2, "two-new"}}));
    // A later successful read of the key lifts the refusal.
    EXPECT_EQ(svc.read_blob(1), QByteArray("precious"));
    EXPECT_TRUE(svc.write_blob(1, "changed"));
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
        ASSERT_TRUE(child.waitForStarted(-1));
        QByteArray out;
        while (!out.contains("saving") && child.waitForReadyRead(-1)) out += child.readAllStandardOutput();
        ASSERT_TRUE(out.contains("saving"));
        QThread::msleep(5 + QRandomGenerator::global()->bounded(60));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(-1));
        if (!QFileInfo::exists(path)) continue;
        ++saw_file;
        const bs::Store store = bs::load_store(std_path(path));  // throws if the file is broken
        for (const auto& [key, value] : store) EXPECT_TRUE(blob_is_whole(value)) << "key " << key;
    }
    EXPECT_GT(saw_file, 0);
}

}  // namespace
}  // namespace vantoli
