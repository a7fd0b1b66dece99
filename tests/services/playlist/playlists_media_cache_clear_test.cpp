// Clearing a playlist's cached remote files through the media cache, with the real media cache
// and a local HTTP server, and the matching of the cache's answers.

#include <QVariantMap>

#include "services/playlist/playlists_gateway_fixture.h"
#include "support/test_http_server.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/services/media_cache/media_cache_bus_handler.h"

namespace vantoli {
namespace {

using CacheClear = PlaylistsGateway;

TEST_F(CacheClear, ARealClearReportsWhatTheCacheRemoved) {
    QTemporaryDir cache_dir;
    set_default_media_cache_dir(cache_dir.path().toStdString());
    auto cache = std::make_shared<MediaCacheService>();
    MediaCacheBusHandler cache_gw(bus, cache);
    TestHttpServer http;
    const QByteArray body(300000, 'a');
    http.serve_bytes("/book/ch1.mp3", body);
    const QString url = QString::fromStdString(http.url("/book/ch1.mp3"));
    {
        auto lease = cache->open(url.toStdString());
        lease->ensure_range(0, lease->size() - 1);
        lease->close();
    }
    ASSERT_GT(cache->size_bytes(), 0);

    const auto pid = new_playlist("Remote");
    add(pid, {url, url + "#t=1.000,2.000", file("local.mp3")});
    const auto from = mark();
    post(PL_CLEAR_MEDIA_CACHE, L({test::I(pid)}), 5, 60);
    ASSERT_TRUE(wait_op(PLE_MEDIA_CACHE_CLEARED));
    settle();
    const auto command = tap.matching([](const BusMessage& m) { return m.opcode == MC_CMD_CLEAR; });
    ASSERT_EQ(command.size(), 1u);
    EXPECT_EQ(command[0]->payload.toList(), L({L({url}), L({})}));  // the address once, no local file
    EXPECT_EQ(command[0]->reply_to, T_PLAYLISTS_SERVICE);
    EXPECT_EQ(command[0]->sender, T_PLAYLISTS_SERVICE);
    EXPECT_EQ(command[0]->corr_id, 1);
    const auto answer = out_op(PLE_MEDIA_CACHE_CLEARED, from);
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(answer[0]->target, 60);
    EXPECT_EQ(answer[0]->corr_id, 5);
    const QVariantList p = answer[0]->payload.toList();
    EXPECT_EQ(p.at(0).toLongLong(), pid);
    EXPECT_EQ(p.at(1).toLongLong(), 1);
    EXPECT_GE(p.at(2).toLongLong(), 300000);
    EXPECT_EQ(cache->size_bytes(), 0);

    // A playlist without remote tracks clears nothing, answered to the user interfaces.
    const auto local = new_playlist("Local");
    add(local, {file("other.mp3")});
    post(PL_CLEAR_MEDIA_CACHE, L({test::I(local)}));
    ASSERT_TRUE(wait_op(PLE_MEDIA_CACHE_CLEARED, 2));
    const auto second = out_op(PLE_MEDIA_CACHE_CLEARED).back();
    EXPECT_EQ(second->payload.toList(), L({test::I(local), 0, 0}));
    EXPECT_EQ(second->target, T_UI);
    EXPECT_EQ(gw().pending_cache_requests(), 0u);
    cache_gw.shutdown();
    cache->close();
}

TEST_F(CacheClear, AnswersAreMatchedByRequestAndSender) {
    // No media cache listens here: the test answers as it would.
    const auto p3 = new_playlist("Three");
    const auto p5 = new_playlist("Five");
    post(PL_CLEAR_MEDIA_CACHE, L({test::I(p3)}), 11, 60);
    post(PL_CLEAR_MEDIA_CACHE, L({test::I(p5)}), 12);
    post(PL_CLEAR_MEDIA_CACHE, L({}), 13, 70);
    post(PL_CLEAR_MEDIA_CACHE, L({QVariant()}), 14, 70);
    settle();
    EXPECT_EQ(gw().pending_cache_requests(), 4u);
    auto cache_says = [&](std::int64_t op, std::int64_t id, const QVariant& payload, std::int64_t sender = T_MEDIA_CACHE) {
        const auto from = mark();
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, id, 0, sender));
        settle();
        return answers(from);
    };
    const QVariantMap result{{"removed_entries", 4}, {"removed_bytes", 1048576}};
    // Another sender is never matched, and leaves the request waiting.
    EXPECT_TRUE(cache_says(MCE_CLEARED, 2, L({result}), T_UI).empty());
    auto a = cache_says(MCE_CLEARED, 2, L({result}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(p5), 4, 1048576}));
    EXPECT_EQ(a[0]->target, T_UI);
    EXPECT_EQ(a[0]->corr_id, 12);
    EXPECT_TRUE(cache_says(MCE_CLEARED, 2, L({result})).empty());  // answered already
    EXPECT_TRUE(cache_says(MCE_CLEARED, 99, L({result})).empty());  // never asked
    a = cache_says(MCE_CLEARED, 1, L({QVariantMap{{"removed_entries", 2}}}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({test::I(p3), 2, 0}));
    EXPECT_EQ(a[0]->target, 60);
    EXPECT_EQ(a[0]->corr_id, 11);
    // An error text goes back as the cache's own error; an unreadable one as the standard text.
    a = cache_says(MCE_ERROR, 3, L({"Media cache command queue is full"}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->opcode, MCE_ERROR);
    EXPECT_EQ(a[0]->payload.toList(), L({"Media cache command queue is full"}));
    EXPECT_EQ(a[0]->target, 70);
    EXPECT_EQ(a[0]->corr_id, 13);
    a = cache_says(MCE_ERROR, 4, L({}));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0]->payload.toList(), L({"Media cache operation failed"}));
    // The cleared requests' playlist 0 came from payloads that named none.
    EXPECT_EQ(gw().pending_cache_requests(), 0u);
    const auto commands = tap.matching([](const BusMessage& m) { return m.opcode == MC_CMD_CLEAR; });
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[2]->corr_id, 3);
    EXPECT_EQ(commands[2]->payload.toList(), L({L({}), L({})}));
}

}  // namespace
}  // namespace vantoli
