#pragma once

// A domain router on a real bus behind a real gateway and main router, the way the browser
// remote wires it (no dispatcher: deliveries run on the bus thread): what the router posts is
// read off the bus, events are posted to the UI target, and what a failing message leaves is
// the gateway's error line.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/bus_tap.h"
#include "support/recording_logger.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli::test {

class RouterBusTest : public ::testing::Test {
protected:
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    BusTap tap{*bus};
    std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
    std::shared_ptr<UiBusHandler> gateway = std::make_shared<UiBusHandler>(bus, T_UI, log);
    UiBusRouter main{gateway, log};

    ~RouterBusTest() override { bus->shutdown(2.0); }

    // Posts one event to the UI target and waits until it has been handled.
    void event(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) {
        bus->post(BusMessage(T_UI, opcode, payload, corr_id));
        ASSERT_TRUE(tap.settle());
    }
    // What the interface posted to `target` since the last take, in order.
    std::vector<BusMessagePtr> take_sent(std::int64_t target) {
        EXPECT_TRUE(tap.settle());
        const auto all = tap.matching(
            [target](const BusMessage& m) { return m.target == target && m.sender == T_UI; });
        std::vector<BusMessagePtr> out(all.begin() + static_cast<std::ptrdiff_t>(_taken[target]), all.end());
        _taken[target] = all.size();
        return out;
    }
    // The messages that failed in the router (each logged once by the gateway).
    std::vector<std::string> failures() const {
        return log->matching(LogLevel::Error, "UiBusGateway callback failed");
    }

private:
    std::map<std::int64_t, std::size_t> _taken;
};

}  // namespace vantoli::test
