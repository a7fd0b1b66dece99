/*
 * Builds the application context on a shared bus and checks that media cache paths lie in the
 * user's streams directory and that a state request is answered before the quit.
 */
#include <gtest/gtest.h>

#include "support/bus_tap.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

TEST(AppContextMediaCache, AnswersOnItsTargetUntilTheQuit) {
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    {
        AppContext ctx("qt", bus);
        ASSERT_TRUE(ctx.media_cache_service);
        EXPECT_EQ(default_media_cache_dir(), UserDirectories::CACHE::MEDIA_STREAMS_DIR());
        EXPECT_EQ(cache_paths("http://h/a.mp3").first.parent_path(),
                  UserDirectories::CACHE::MEDIA_STREAMS_DIR());
        // The answer must carry 77 back, so a state event with another correlation cannot satisfy
        // the wait.
        bus->post(BusMessage(T_MEDIA_CACHE, MC_CMD_REQUEST_STATE, QVariant(), 77, 0, T_UI));
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.opcode == MCE_STATE && m.corr_id == 77; }, 1));
        ctx.shutdown_gracefully(0.5);
    }
    // The context is already destroyed here, so its teardown still had a running bus.
    bus->shutdown(1.0);
}

}  // namespace
}  // namespace vantoli
