// Where the browser remote's views do their work: off the bus thread, the playlists apart from
// every other area, each area's events in the order the bus delivered them.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/web_server_fixture.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

using test::WsClient;

// A logger that holds the thread logging a view's failure until the test lets it go: a delivery
// that takes as long as the test wants.
class HoldingLogger : public Logger {
public:
    void log(LogLevel, const std::string& line) override {
        if (line.find("UiBusGateway callback failed") == std::string::npos) return;
        held.set();
        release.wait();
    }
    Event held, release;
};

class WebViewsThreads : public test::WebServerTest {};

// A playlists event whose delivery takes long holds neither the bus nor the other areas: a Pause's
// state reaches the page while the playlists' thread is still busy, and the playlists' events
// behind it wait for it and come in their order once it ends.
TEST_F(WebViewsThreads, ALongPlaylistsDeliveryHoldsNeitherTheBusNorTheTransport) {
    auto holding = std::make_shared<HoldingLogger>();
    // Let go whatever becomes of the test, so the remote can end.
    struct LetGo {
        HoldingLogger& l;
        ~LetGo() { l.release.set(); }
    } let_go{*holding};
    logger = holding;
    start();
    WsClient page(ws_url());
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));

    // A snapshot whose playlist has four values fails in the view, and its failure is logged.
    const QVariantList malformed{QVariant(QVariantList{qlonglong(0), QString("Default"), QVariantList{}, 1})};
    bus->post(BusMessage(T_UI, PLE_SNAPSHOT, QVariantList{qlonglong(0), qlonglong(0), qlonglong(0), malformed}));
    ASSERT_TRUE(holding->held.wait_for(HANG_GUARD_SEC));
    bus->post(BusMessage(T_UI, PLE_PLAYLIST_ADDED, QVariantList{qlonglong(4), QString("Held back")}));
    bus->post(BusMessage(T_UI, TRE_PLAYBACK_STATE_CHANGED,
                         QVariantList{qlonglong(0), qlonglong(7), QString("/books/a.mp3"), qlonglong(TR_STATE_PAUSED), 0.5,
                                      qlonglong(60000)}));
    // The bus goes on, and the transport's frame comes while the playlists' delivery still runs.
    ASSERT_TRUE(tap.settle()) << "the remote's views hold the bus thread";
    ASSERT_TRUE(page.wait_frames("transport_playback_state", 1));
    EXPECT_EQ(page.of_type("transport_playback_state").back()["data"]["state"], TR_STATE_PAUSED);
    const auto snapshots_before = page.of_type("playlists_snapshot").size();

    holding->release.set();
    ASSERT_TRUE(page.wait_for([&] {
        for (const auto& f : page.of_type("playlists_snapshot"))
            for (const auto& pl : f["data"]["playlists"])
                if (pl["name"] == "Held back") return true;
        return false;
    }));
    EXPECT_EQ(page.of_type("playlists_snapshot").size(), snapshots_before + 1);
}

}  // namespace
}  // namespace vantoli
