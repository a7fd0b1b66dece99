#include "support/private_dev_shm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cerrno>
#include <cstring>
#include <string>

#include "support/child_process.h"

namespace vantoli {
namespace {

// Where the system lets a process have a mount namespace of its own (a forked child tries), the
// test program's /dev/shm is another file system than that of the program that started it (CTest,
// a shell), and the programs a test starts share the test program's.
TEST(TestProgramDevShm, IsTheTestProgramsOwnAndThatOfWhatItStarts) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const test::DevShmBinding binding(folder.path());
    errno = 0;
    const int tried = run_in_child([&binding] { return binding.enter_in_child() ? 0 : errno; });
    if (tried != 0)
        GTEST_SKIP()
            << "this system gives a process no mount namespace of its own (" << std::strerror(tried)
            << "): the suite needs root or unprivileged user namespaces for a /dev/shm of its own";
    EXPECT_EQ(test::private_dev_shm_failure(), "");

    struct stat ours {};
    ASSERT_EQ(::stat("/dev/shm", &ours), 0);
    // The starting program's own view where this process may look at it (not from inside a user
    // namespace), else the one this program had before it made its own.
    const std::string parent_shm = "/proc/" + std::to_string(::getppid()) + "/root/dev/shm";
    struct stat parents {};
    const bool parent_seen = ::stat(parent_shm.c_str(), &parents) == 0;
    const unsigned long long theirs = parent_seen ? parents.st_dev : test::machine_dev_shm_device();
    EXPECT_NE(static_cast<unsigned long long>(ours.st_dev), theirs)
        << "the test program shares /dev/shm with " << parent_shm;

    const QString name = QStringLiteral("vantoli-test-shm-%1").arg(::getpid());
    QFile mark("/dev/shm/" + name);
    ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
    mark.close();
    QProcess sh;
    sh.start("/bin/sh", {"-c", "test -e /dev/shm/" + name});
    ASSERT_TRUE(sh.waitForFinished(-1));
    EXPECT_EQ(sh.exitCode(), 0) << "a program the test starts sees another /dev/shm";
    if (parent_seen) {
        EXPECT_FALSE(QFile::exists(QString::fromStdString(parent_shm) + "/" + name));
    }
    mark.remove();
}

}  // namespace
}  // namespace vantoli
