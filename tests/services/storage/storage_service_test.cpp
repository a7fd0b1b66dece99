#include "vantoli/services/storage/storage_service.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>
#include <cstdio>
#include <thread>

#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;

std::filesystem::path fs(const QString& p) { return p.toStdString(); }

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
    EXPECT_EQ(bs::load_store(fs(path())), (bs::Store{{1, "abc"}}));
    EXPECT_EQ(file_bytes(path()).at(4), '\x01');  // always written compressed
}

TEST_F(StorageServiceTest, WriteKeepsOtherKeysAndEmptyBlobsStay) {
    bs::save_store(fs(path()), {{1, "one"}, {2, QByteArray("\0two", 4)}, {4, "four"}, {5, "five"}});
    StorageService svc(path());
    EXPECT_TRUE(svc.write_blob(3, "three"));
    EXPECT_TRUE(svc.write_blob(4, QByteArray()));
    EXPECT_EQ(bs::load_store(fs(path())),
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
    EXPECT_EQ(bs::load_store(fs(path())), (bs::Store{{2, "x"}}));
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

// A key whose stored blob could not be read must not be overwritten by a state built without
// it, even once the file has become readable again.
TEST_F(StorageServiceTest, KeyWithFailedReadIsNotOverwritten) {
    QDir().mkpath(tmp.path() + "/data");
    write_bytes(path(), "BST1\x00\x05");
    StorageService svc(path());
    EXPECT_ANY_THROW(svc.read_blob(1));
    bs::save_store(fs(path()), {{1, "precious"}, {2, "two"}});
    EXPECT_EQ(svc.read_blob(2), QByteArray("two"));
    EXPECT_ANY_THROW(svc.write_blob(1, "defaults"));
    EXPECT_TRUE(svc.write_blob(2, "two-new"));
    EXPECT_EQ(bs::load_store(fs(path())), (bs::Store{{1, "precious"}, {2, "two-new"}}));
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
    EXPECT_EQ(bs::load_store(fs(tmp.path() + "/bare.bin")), (bs::Store{{1, "b"}}));
}

TEST_F(StorageServiceTest, ConcurrentWritesOfDifferentKeysKeepBoth) {
    StorageService svc(path());
    for (int round = 0; round < 20; ++round) {
        const QByteArray a = "a" + QByteArray::number(round), b = "b" + QByteArray::number(round);
        std::thread t1([&] { svc.write_blob(1, a); });
        std::thread t2([&] { svc.write_blob(2, b); });
        t1.join();
        t2.join();
        ASSERT_EQ(bs::load_store(fs(path())), (bs::Store{{1, a}, {2, b}}));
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

// The body of the child process that the kill test below starts: it saves forever.
TEST(StorageServiceChild, SaveLoop) {
    const QByteArray target = qgetenv("VANTOLI_SAVE_LOOP_FILE");
    if (target.isEmpty()) GTEST_SKIP() << "runs only as the child of the kill test";
    StorageService svc(QString::fromUtf8(target));
    std::puts("saving");
    std::fflush(stdout);
    for (quint32 i = 1;; ++i) svc.write_blob(1 + i % 5, seeded_blob(i * 7919u));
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
        // The child reports when it saves; a slow start (a sanitizer build, a busy machine) only
        // delays that report, and a child that ends without it ends the wait.
        ASSERT_TRUE(child.waitForStarted(-1));
        QByteArray out;
        while (!out.contains("saving") && child.waitForReadyRead(-1)) out += child.readAllStandardOutput();
        ASSERT_TRUE(out.contains("saving"));
        QThread::msleep(5 + QRandomGenerator::global()->bounded(60));
        child.kill();
        ASSERT_TRUE(child.waitForFinished(-1));
        if (!QFileInfo::exists(path)) continue;
        ++saw_file;
        const bs::Store store = bs::load_store(fs(path));  // throws if the file is broken
        for (const auto& [key, value] : store) EXPECT_TRUE(blob_is_whole(value)) << "key " << key;
    }
    EXPECT_GT(saw_file, 0);
}

}  // namespace
}  // namespace vantoli
