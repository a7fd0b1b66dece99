// A page choosing an output device the transport does not list: the real transport, on the bus
// the remote serves, refuses the number and the page is shown why.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "services/transport/transport_fakes.h"
#include "support/web_server_fixture.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using test::WsClient;

// A back end with two output devices.
class TwoDevices : public ScriptedBackend, public OutputDeviceProvider {
public:
    using ScriptedBackend::ScriptedBackend;
    std::vector<OutputDevice> list_output_devices() override {
        return {{0, "Speakers", "ALSA", 2}, {3, "Headset", "ALSA", 2}};
    }
    int get_default_output_device() override { return 0; }
    bool check_output_settings(int, int, double) override { return true; }
};

using WebDeviceSelect = test::WebServerTest;

TEST_F(WebDeviceSelect, ANumberTheDeviceListLacksReachesThePageAsAnError) {
    auto registry = std::make_shared<PlaybackBackendRegistry>();
    auto script = std::make_shared<BackendScript>();
    registry->register_backend(FAKE_DESCRIPTOR, [script](PlaybackBackendSettingsSlotPtr, const BackendDependencies&) {
        return std::make_unique<TwoDevices>(script);
    });
    TransportService::Options o;
    o.backend_manager = std::make_shared<PlaybackBackendManager>(registry, BackendDependencies{}, "fake");
    o.media_cache = std::make_shared<MediaCacheService>();
    o.media_cache_view = std::make_shared<FakeMediaCache>();
    o.media_source_tools = std::make_shared<FakeSourceTools>();
    auto transport = TransportService::create(*bus, o);

    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    // One the list lacks, and one no device can have.
    for (const char* index : {"42", "-5"})
        page.ws.sendTextMessage(QString(R"({"cmd": "CMD_AUDIO_DEVICE_SELECT", "data": {"DEVICE_INDEX": %1}})").arg(index));
    ASSERT_TRUE(page.wait_frames("playback_error", 2));
    const auto errors = page.of_type("playback_error");
    EXPECT_EQ(errors[0]["data"]["message"], "There is no output device number 42; the output stays on the default device.");
    EXPECT_EQ(errors[1]["data"]["message"], "There is no output device number -5; the output stays on the default device.");
    EXPECT_EQ(o.backend_manager->settings()->device_index, -1);

    // A listed one is taken, and the page is told which.
    page.ws.sendTextMessage(R"({"cmd": "CMD_AUDIO_DEVICE_SELECT", "data": {"DEVICE_INDEX": 3}})");
    ASSERT_TRUE(page.wait_for([&] {
        const auto states = page.of_type("transport_state");
        return !states.empty() && states.back()["data"]["device_index"] == 3;
    }));
    EXPECT_EQ(page.of_type("playback_error").size(), 2u);
    release(transport);
}

}  // namespace
}  // namespace vantoli
