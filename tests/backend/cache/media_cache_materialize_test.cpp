#include "vantoli/backend/cache/media_cache_service.h"

#include <gtest/gtest.h>

#include "support/media_cache_fixture.h"
#include "support/wait.h"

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

}  // namespace
}  // namespace vantoli
