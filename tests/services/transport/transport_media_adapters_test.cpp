// The transport's view of the media cache service, over the local test HTTP server.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <thread>

#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/transport/transport_media_cache.h"

namespace vantoli {
namespace {

TEST(TransportMediaCacheAdapter, WindowsFillsAndCancellation) {
    TestHttpServer server;
    // Three MiB is large enough that buffering one window leaves the file incomplete, which the
    // partial status checks below rely on.
    const QByteArray body = TestHttpServer::pattern_bytes(3 * 1024 * 1024);
    server.serve_bytes("/book/ch01.mp3", body, "\"v1\"");
    const std::string url = server.url("/book/ch01.mp3");
    auto service = std::make_shared<MediaCacheService>();
    auto cache = make_transport_media_cache(service);

    EXPECT_FALSE(cache->status(url).complete);
    const TransportCacheWindow window{4.0, 1.0, 1048576};
    EXPECT_FALSE(cache->is_position_window_cached(url, 50.0, 100.0, window));
    // This call blocks until the window is stored, so the check after it needs no wait. Position
    // 50 of 100 lies halfway, about 1.5 MiB into the body.
    cache->buffer_position_window(url, 50.0, 100.0, window, CancelToken(), TransportCachePriority::FOREGROUND);
    EXPECT_TRUE(cache->is_position_window_cached(url, 50.0, 100.0, window));
    const auto partial = cache->status(url);
    // The full size is known as soon as part of the file is cached.
    EXPECT_EQ(partial.size, body.size());
    EXPECT_GT(partial.cached_bytes, 0);
    EXPECT_FALSE(partial.complete);

    // The fill runs in the background over the whole byte range, including what the window already
    // cached, so its end has to be polled for.
    auto fill = cache->start_background_fill(url, 0, body.size());
    ASSERT_NE(fill, nullptr);
    EXPECT_EQ(fill->url(), url);
    EXPECT_TRUE(wait_until([&] { return fill->is_done(); }));
    EXPECT_TRUE(cache->status(url).complete);
    cache->retry_pending_deletions();

    // A cancelled stop ends a wait for a window that is not cached.
    server.serve_bytes("/book/ch02.mp3", body);
    // The token is cancelled before the call, so no second thread is needed. The file is served
    // but not yet cached, so the throw cannot come from a missing file.
    CancelToken stop;
    stop.cancel();
    EXPECT_ANY_THROW(cache->buffer_position_window(server.url("/book/ch02.mp3"), 90.0, 100.0, window,
                                                   stop, TransportCachePriority::FOREGROUND));
    service->close();
}

TEST(TransportMediaCacheAdapter, UnreachableServerFailsTheWindow) {
    auto service = std::make_shared<MediaCacheService>();
    auto cache = make_transport_media_cache(service);
    // The token here is never cancelled, so the exception has to come from the failed connection.
    EXPECT_ANY_THROW(cache->buffer_position_window("http://127.0.0.1:9/gone.mp3", 10.0, 100.0,
                                                   TransportCacheWindow{}, CancelToken(),
                                                   TransportCachePriority::FOREGROUND));
    service->close();
    // A null service is refused when the adapter is made, not at its first use.
    EXPECT_THROW(make_transport_media_cache(nullptr), ValueError);
}

}  // namespace
}  // namespace vantoli
