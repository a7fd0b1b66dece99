// Reading a named file that may be anything: only a regular file is read, a FIFO or a device is
// refused without waiting for what it gives, and a file past the limit is refused, also one that
// grows past it.
#include "vantoli/core/regular_file.h"

#include "support/file_lease.h"
#include "support/wait.h"
#include "vantoli/core/cancel_token.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cerrno>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

namespace vantoli {
namespace {

using O = RegularFileRead::Outcome;

TEST(RegularFileRead, EachKindOfNameGivesItsOutcome) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name);
    };
    const QString small = write("small.txt", "twelve bytes");
    const QString empty = write("empty.txt", "");
    const QString sparse = write("sparse.bin", "");
    ASSERT_TRUE(QFile::resize(sparse, 1024 * 1024 + 1));
    const QString fifo = dir.filePath("fifo");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString link = dir.filePath("link.txt");
    ASSERT_TRUE(QFile::link(small, link));
    const QString locked = write("locked.txt", "secret");
    QFile::setPermissions(locked, QFileDevice::Permissions());

    struct Case {
        QString path;
        O outcome;
        QByteArray bytes;
    };
    const Case cases[] = {
        {small, O::Read, "twelve bytes"},
        {link, O::Read, "twelve bytes"},
        {empty, O::Read, ""},
        {dir.filePath("none.txt"), O::Missing, ""},
        {dir.filePath("small.txt/below"), O::Missing, ""},
        {QString(), O::Missing, ""},
        {small + QChar(0) + "x", O::Missing, ""},
        {dir.path(), O::NotRegular, ""},
        {fifo, O::NotRegular, ""},
        {"/dev/zero", O::NotRegular, ""},
        {sparse, O::TooLarge, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        const RegularFileRead r = read_regular_file(c.path, 1024 * 1024);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.bytes, c.bytes);
    }
    EXPECT_EQ(read_regular_file(sparse, 1024 * 1024).size, 1024 * 1024 + 1);
    // Exactly the limit is read whole.
    const RegularFileRead at_limit = read_regular_file(sparse, 1024 * 1024 + 1);
    EXPECT_EQ(at_limit.outcome, O::Read);
    EXPECT_EQ(at_limit.bytes.size(), 1024 * 1024 + 1);
    // A file whose size the system gives as 0 and that holds more than the limit (as one growing
    // while it is read): refused once the read passes the limit.
    EXPECT_EQ(read_regular_file(u"/proc/self/status", 16).outcome, O::TooLarge);
    EXPECT_EQ(read_regular_file(u"/proc/self/status", 1024 * 1024).outcome, O::Read);
    if (::geteuid() != 0) {
        const RegularFileRead r = read_regular_file(locked, 1024);
        EXPECT_EQ(r.outcome, O::Failed);
        EXPECT_EQ(r.error, EACCES);
    }
}

// Another program's lease on the file: without a token the read is refused at once; with one it
// waits until the lease is let go and then reads the file, or until the token is cancelled.
TEST(RegularFileRead, ALeaseIsWaitedOutOnlyWithATokenAndACancelEndsTheWait) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("leased.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("held back");
    }
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "let go");
        test::FileLease lease(path.toStdString());
        ASSERT_TRUE(lease.held());
        const RegularFileRead at_once = read_regular_file(path, 1024);
        EXPECT_EQ(at_once.outcome, O::Failed);
        EXPECT_EQ(at_once.error, EWOULDBLOCK);

        CancelToken token;
        auto read = std::async(std::launch::async, [&] { return read_regular_file(path, 1024, &token); });
        ASSERT_TRUE(wait_until([&] { return lease.asked(); }));
        if (cancel)
            token.cancel();
        else
            lease.release();
        ASSERT_EQ(read.wait_for(std::chrono::milliseconds(HANG_GUARD_MS)), std::future_status::ready);
        EXPECT_TRUE(!cancel || lease.within_break_time());
        const RegularFileRead r = read.get();
        EXPECT_EQ(r.outcome, cancel ? O::Failed : O::Read);
        EXPECT_EQ(r.error, cancel ? ECANCELED : 0);
        EXPECT_EQ(r.bytes, cancel ? QByteArray() : QByteArray("held back"));
    }
}

}  // namespace
}  // namespace vantoli
