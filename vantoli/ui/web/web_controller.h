#pragma once

// The browser remote as one more user interface on the UI target: its gateway, routers, views
// and broadcaster, and the fixed table of commands a page may send. Nothing outside that table
// reaches the bus from a page.
//
// Threads. The gateway's deliveries on the bus thread only hand each event over: the routers and
// views run on two threads of the remote's own, in the order the bus delivered the events, as the
// desktop window's run on its GUI thread. The playlists (whose events may carry a whole library:
// a snapshot of 200,000 tracks takes a tenth of a second to take in) have one, "VantoliWebLists";
// every other area (the transport, the coordinator, bookmarks, waveform, the notices) has the
// other, "VantoliWebViews", so a Pause's new state reaches the pages at once whatever the
// playlists are taking in. The requests go out from whichever thread makes them (the server's
// loop, or a router following an answer).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vantoli/core/control_thread.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/logger.h"
#include "vantoli/ui/web/web_frames.h"
#include "vantoli/ui/web/web_views.h"
#include "vantoli/ui_bindings/core/bookmarks_router.h"
#include "vantoli/ui_bindings/core/coordinator_router.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/core/add_notice_router.h"
#include "vantoli/ui_bindings/core/state_notice_router.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/waveform_router.h"

namespace vantoli {

// The browser remote as one more user interface on the UI target: its gateway, routers, views
// and broadcaster, and the fixed table of commands a page may send.
class WebUiController {
public:
    // Follows the bus at once and asks the services for their state, so the views hold it before
    // any page connects.
    explicit WebUiController(std::shared_ptr<EventBus> event_bus, LoggerPtr logger = nullptr, WebLimits limits = {});
    // Stops the remote's two threads first (see stop_views), then lets go of the rest.
    ~WebUiController();
    WebUiController(const WebUiController&) = delete;
    WebUiController& operator=(const WebUiController&) = delete;

    // Asks the playlists, transport, bookmarks and waveform services for their state, each at most
    // once at a time: an area asked already is not asked again until its answer has come (or
    // ANSWER_WAIT has passed without one). The playlists are asked only when the view's record may
    // have fallen behind the service (before the first snapshot, and after changes that reach no
    // view), since each answer rebuilds the record and goes to every page.
    void request_initial_state();
    static constexpr int ANSWER_WAIT_MS = 5000;
    // Carries out one command of the table; any other name does nothing. `data` is an object
    // (none or empty counts as {}). Throws ValueError or TypeError, before posting anything, for
    // an argument that does not convert.
    void dispatch_cmd(const std::string& cmd, const OrderedJson& data);

    // Ends the views' threads: events from now on are dropped, those not begun too, and the one in
    // hand is waited for at most `seconds` on each thread (a thread still in it ends on its own
    // once it returns; it holds only its queue and what the events hold). Several calls are one.
    void stop_views(double seconds = 1.0);

    std::shared_ptr<EventBus> event_bus;
    std::shared_ptr<WebBroadcaster> broadcaster;
    // Which parts of the stored library the views hold (see WebStateLoad).
    std::shared_ptr<WebStateLoad> state_load;
    std::shared_ptr<UiBusHandler> bus_handler;
    std::unique_ptr<UiBusRouter> bus_router;
    std::shared_ptr<WebPlaylistsView> playlists_view;
    std::shared_ptr<WebTransportView> transport_view;
    std::shared_ptr<WebBookmarksView> bookmarks_view;
    std::shared_ptr<WebWaveformView> waveform_view;
    std::shared_ptr<WebCoordinatorView> coordinator_view;
    std::shared_ptr<WebStateNoticeView> state_notice_view;
    std::shared_ptr<WebAddNoticeView> add_notice_view;
    std::shared_ptr<PlaylistsUIRouter> playlists_router;
    std::shared_ptr<TransportUIRouter> transport_router;
    std::shared_ptr<CoordinatorUIRouter> coordinator_router;
    std::shared_ptr<BookmarksUIRouter> bookmarks_router;
    std::shared_ptr<WaveFormUIRouter> waveform_router;
    std::shared_ptr<StateNoticeUIRouter> state_notice_router;
    std::shared_ptr<AddNoticeUIRouter> add_notice_router;

    // Which requests are under way and whether the playlists record is current; shared with the
    // router that follows the answers on the remote's views thread.
    struct Asked;

private:
    std::shared_ptr<Asked> _asked;
    std::unique_ptr<ControlTaskThread> _lists, _views;
};

// The command and its arguments a page's message or POST body names ("cmd"/"CMD",
// "data"/"DATA"; a bare value becomes {"VALUE": value}); none when it names no command. Throws
// TypeError for a value that is no JSON object.
struct WebCommand {
    std::string cmd;
    OrderedJson data;
};
std::optional<WebCommand> normalise_command(const OrderedJson& message);

}  // namespace vantoli
