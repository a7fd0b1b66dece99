/*
 * Checks a named lock through guards living in one process: who gets it, what handles stay open,
 * and what happens when the home directory is unusable. Handle counts come from the process's own
 * descriptor table, so the tests need Linux's /proc.
 */
#include "vantoli/app/single_instance.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>

namespace vantoli {
namespace {

// Compares link targets as text, so the path must be absolute and free of symlinks. An entry that
// vanishes before it is read, such as a descriptor just closed, is skipped through the error code.
int open_handles_to(const QString& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = std::filesystem::read_symlink(e.path(), ec);
        if (!ec && target == path.toStdString()) ++n;
    }
    return n;
}

TEST(SingleInstanceGuard, SecondHolderIsRefusedUntilRelease) {
    SingleInstanceGuard first("guard-a");
    SingleInstanceGuard second("guard-a");
    SingleInstanceGuard other("guard-b");
    EXPECT_EQ(first.path(), QDir::homePath() + "/.vantoli/guard-a.lock");
    EXPECT_TRUE(first.acquire());
    EXPECT_FALSE(second.acquire());
    EXPECT_TRUE(other.acquire());  // different names never block each other
    EXPECT_EQ(open_handles_to(first.path()), 2);  // the refused guard keeps its handle
    // Releasing twice must be harmless, and the empty lock file stays on disk.
    first.release();
    first.release();
    EXPECT_TRUE(QFileInfo::exists(first.path()));
    EXPECT_EQ(QFileInfo(first.path()).size(), 0);
    EXPECT_TRUE(second.acquire());
    EXPECT_EQ(open_handles_to(first.path()), 1);  // the refused handle was replaced
    EXPECT_FALSE(first.acquire());
    second.release();
    // The refused acquire above left a handle open here too, so the final count reaches 0 only
    // after this release.
    first.release();
    other.release();
    EXPECT_EQ(open_handles_to(first.path()), 0);
}

TEST(SingleInstanceGuard, ReleaseWithoutAcquireAndDestructionFreeTheLock) {
    {
        SingleInstanceGuard g("guard-c");
        g.release();
        EXPECT_TRUE(g.acquire());
    }
    // The first guard went out of scope still holding the lock, so only its destructor can have
    // freed it.
    SingleInstanceGuard again("guard-c");
    EXPECT_TRUE(again.acquire());
}

TEST(SingleInstanceGuard, BrokenHomeNeverBlocksTheStart) {
    QTemporaryDir tmp;
    QFile blocker(tmp.path() + "/home-is-a-file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QByteArray saved = qgetenv("HOME");
    qputenv("HOME", blocker.fileName().toUtf8());
    SingleInstanceGuard a("vantoli");
    SingleInstanceGuard b("vantoli");
    // Both guards were built while HOME pointed at a regular file, so no directory can be created
    // beneath it. With a usable home, the second acquire of the same name would be refused.
    qputenv("HOME", saved);
    EXPECT_TRUE(a.acquire());
    EXPECT_TRUE(b.acquire());
}

}  // namespace
}  // namespace vantoli
