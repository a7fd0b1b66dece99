#include <gtest/gtest.h>

#include "support/bus_tap.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

TEST(AppContextTransport, TransportAnswersOnItsTargetAndStopsAtTheQuit) {
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    {
        AppContext ctx("qt", bus);
        ASSERT_TRUE(ctx.transport_service);
        ASSERT_TRUE(ctx.backend_manager);
        EXPECT_DOUBLE_EQ(ctx.transport_service->progress_period_sec(), 0.05);
        // A file that is not there: the transport reports an error to the coordinator and the
        // user interfaces and stays stopped.
        bus->post(BusMessage(T_TRANSPORT, TR_CMD_PLAY,
                             QVariantList{1, 2, QStringLiteral("/nonexistent/vantoli/ch01.wav")}, 0, 0,
                             T_PLAYBACK));
        ASSERT_TRUE(tap.wait_count(
            [](const BusMessage& m) { return m.target == T_PLAYBACK && m.opcode == TRE_ERROR; }, 1));
        EXPECT_EQ(ctx.transport_service->playback().state, TR_STATE_STOPPED);
        ctx.shutdown_gracefully(0.5);
        EXPECT_EQ(ctx.transport_service->playback().state, TR_STATE_STOPPED);
    }
    bus->shutdown(1.0);
}

}  // namespace
}  // namespace vantoli
