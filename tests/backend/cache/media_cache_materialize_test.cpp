#include "vantoli/backend/cache/media_cache_service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "support/media_cache_fixture.h"
#include "support/text_files.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_io.h"
#include "vantoli/core/atomic_file.h"

namespace vantoli {
namespace {

using namespace cache_test;

TEST_F(CacheEngineTest, MaterializedCopyIsByteIdentical) {
    const QByteArray body = serve("/book/ch1.mp3", 3 * 1024 * 1024 + 123);
    const fs::path dest = fs::path(tmp.path().toStdString()) / "out" / "deep" / "ch1.mp3";
    MaterializeOptions mo;
    mo.cache_dir = dir;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    mo.progress = [&](std::int64_t a, std::int64_t b) { progress.emplace_back(a, b); };
    EXPECT_EQ(svc->materialize(srv.url("/book/ch1.mp3"), dest, mo), dest);
    EXPECT_EQ(sha256(file_bytes(dest)), sha256(body));
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front().first, 0);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>(body.size(), body.size())));

    // Complete already: no range request, (size, size) reported twice.
    progress.clear();
    srv.reset_counters();
    const fs::path again = dest.parent_path() / "again.mp3";
    svc->materialize(srv.url("/book/ch1.mp3"), again, mo);
    EXPECT_EQ(srv.request_count(), 0);
    EXPECT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[0], progress[1]);
    EXPECT_EQ(sha256(file_bytes(again)), sha256(body));
}

struct stat stat_of(const fs::path& p) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) sb.st_ino = 0;
    return sb;
}

// A materialised file lies in the listener's folder, where a tag editor may rewrite it in place:
// it is a file of its own, never another name of the cache's image, so such a write leaves what
// the cache serves for the address (and the size and ranges it records) as they were. Both a
// copy made while the download runs and one made from a complete entry, on the cache's own file
// system, where a second name could be given.
TEST_F(CacheEngineTest, AMaterializedFileIsItsOwnFile) {
    const QByteArray body = serve("/s.mp3", 2 * 1024 * 1024 + 5);
    const fs::path out = fs::path(tmp.path().toStdString()) / "books";
    write_text(out / "s.mp3", "previous");
    MaterializeOptions mo;
    mo.cache_dir = dir;
    svc->materialize(srv.url("/s.mp3"), out / "s.mp3", mo);
    svc->materialize(srv.url("/s.mp3"), out / "again.mp3", mo);
    const fs::path image = cache_paths(srv.url("/s.mp3"), dir).first;
    ASSERT_EQ(stat_of(image).st_dev, stat_of(out).st_dev) << "the test needs one file system";
    EXPECT_EQ(stat_of(image).st_nlink, 1u);
    for (const char* name : {"s.mp3", "again.mp3"}) {
        SCOPED_TRACE(name);
        const fs::path dest = out / name;
        EXPECT_NE(stat_of(dest).st_ino, stat_of(image).st_ino);
        EXPECT_EQ(stat_of(dest).st_nlink, 1u);
        ASSERT_EQ(file_bytes(dest), body);
        // A rewrite in place: a new start and a tag appended at the end.
        media_cache_detail::Fd w{::open(dest.c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_GE(w.fd, 0);
        media_cache_detail::write_all_at(w.fd, "XXXX", 4, 0, dest);
        media_cache_detail::write_all_at(w.fd, "TAG", 3, body.size(), dest);
    }
    EXPECT_EQ(file_bytes(image), body);
    srv.reset_counters();
    auto lease = svc->open(srv.url("/s.mp3"), opts());
    EXPECT_EQ(lease->size(), body.size());
    EXPECT_TRUE(lease->status().complete);
    EXPECT_EQ(lease->read_at(0, lease->size()), body);
    EXPECT_EQ(srv.request_count(), 0) << "served from the cache";
}

TEST_F(CacheEngineTest, FailedMaterializationLeavesNoPartialFile) {
    serve("/m.mp3", 500000);
    const fs::path dest = fs::path(tmp.path().toStdString()) / "m.mp3";
    write_text(dest, "previous");
    MaterializeOptions mo;
    mo.cache_dir = dir;
    mo.cancel.cancel();
    EXPECT_EQ(error_text<InterruptedError>([&] { svc->materialize(srv.url("/m.mp3"), dest, mo); }),
              "media cache request canceled");
    EXPECT_EQ(read_text(dest), "previous");
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));

    TestHttpRoute drop;
    drop.body = TestHttpServer::pattern_bytes(500000);
    drop.drop_after = 1000;
    srv.serve("/d.mp3", drop);
    mo.cancel = CancelToken();
    EXPECT_NE(error_text<HttpError>([&] { svc->materialize(srv.url("/d.mp3"), dest, mo); }),
              "no error");
    EXPECT_EQ(read_text(dest), "previous");
    EXPECT_FALSE(fs::exists(fs::path(dest.string() + ".part")));
    srv.serve_icy("/live.mp3");
    EXPECT_EQ(error_text<LiveMediaStreamError>(
                  [&] { svc->materialize(srv.url("/live.mp3"), dest, mo); }),
              "live HTTP streams are not cacheable");
    EXPECT_EQ(read_text(dest), "previous");
}

// The system refuses the kernel copy from here on, for this thread and those it starts, with
// `err`, as a sandbox or an older kernel does.
void refuse_kernel_copy(int err) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_copy_file_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
        std::_Exit(3);
}

// Where the system will not copy between the files in the kernel, the copy is read and written
// instead: the destination is still the exact body, and nothing is left beside it. Each refusal
// runs in a child process of its own, which the filter cannot outlive.
TEST_F(CacheEngineTest, MaterializedCopyWhereTheKernelCopyIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const QByteArray body = serve("/r.mp3", 3 * 1024 * 1024 + 77);
    const fs::path out = fs::path(tmp.path().toStdString()) / "out";
    fs::create_directories(out);
    for (const int err : {ENOSYS, EOPNOTSUPP, EINVAL, EXDEV}) {
        SCOPED_TRACE(err);
        const fs::path dest = out / ("r" + std::to_string(err) + ".mp3");
        EXPECT_EXIT(
            {
                write_text(dest, "previous");
                refuse_kernel_copy(err);
                MaterializeOptions mo;
                mo.cache_dir = dir;
                svc->materialize(srv.url("/r.mp3"), dest, mo);
                const bool copied = stat_of(dest).st_ino != stat_of(cache_paths(srv.url("/r.mp3"), dir).first).st_ino;
                const bool exact = file_bytes(dest) == body && leftover_temporaries(out, ".mp3").empty() &&
                                   read_text(dest) != "previous" && copied;
                // The child made its own folders and ends without the destructors that remove them.
                svc->close();
                tmp.remove();
                std::_Exit(exact ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// A cache on another file system (memory here, the destination on the disk): the copy crosses
// file systems, and the destination keeps its old content until the whole new one replaces it.
TEST_F(CacheEngineTest, MaterializedCopyAcrossFileSystemsReplacesTheFileWhole) {
    QTemporaryDir shm("/dev/shm/vantoli-cache-XXXXXX");
    struct stat a {}, b {};
    if (!shm.isValid() || ::stat(shm.path().toLocal8Bit().constData(), &a) != 0 ||
        ::stat(tmp.path().toLocal8Bit().constData(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system for the cache";
    const QByteArray body = serve("/x.mp3", 5 * 1024 * 1024 + 3);
    const fs::path dest = fs::path(tmp.path().toStdString()) / "out" / "x.mp3";
    fs::create_directories(dest.parent_path());
    write_text(dest, "previous");
    srv.hold_body_at("/x.mp3", 2 * 1024 * 1024);
    MaterializeOptions mo;
    mo.cache_dir = fs::path(shm.path().toStdString()) / "cache";
    std::atomic<std::int64_t> seen{0};
    mo.progress = [&](std::int64_t done, std::int64_t) { seen = done; };
    std::atomic<bool> ok{false};
    std::thread run([&] {
        try {
            svc->materialize(srv.url("/x.mp3"), dest, mo);
            ok = true;
        } catch (const std::exception&) {
            // `ok` stays false, which the test checks.
        }
    });
    // Half-way: the copy has begun, the destination is still the old file.
    EXPECT_TRUE(wait_until([&] { return seen.load() >= 1024 * 1024; }));
    EXPECT_EQ(read_text(dest), "previous");
    srv.release_body("/x.mp3");
    run.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(file_bytes(dest), body);
    EXPECT_TRUE(leftover_temporaries(dest.parent_path(), ".mp3").empty());
}

}  // namespace
}  // namespace vantoli
