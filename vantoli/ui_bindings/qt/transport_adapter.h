#pragma once

// The audio output and volume controls of the desktop window to the transport: device and
// back-end choices, the sample rate, the rescan button, both volume pairs from the main window
// and the mini player, the mute icons, and every settings change of the level meter.

#include <QTimer>
#include <cstdint>
#include <memory>
#include <optional>

#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class DesktopViewOwner;
class TransportAbstractView;

class TransportViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    // How long a volume the full bus refused waits before it is posted again.
    static constexpr int VOLUME_RETRY_MS = 50;

    // Builds the router, wires the facade's sources and registers the meter's settings callback
    // (TypeError when the window has no meter).
    TransportViewAdapter(std::shared_ptr<TransportAbstractView> view, DesktopViewOwner& owner);

    // The facade first (notice and twin slider), then the request. A value the full bus refuses
    // is kept and posted again every VOLUME_RETRY_MS until it goes through; a newer value, queued
    // or refused, takes its place.
    void _set_volume(std::int64_t value, bool main = true);
    void _set_back_volume(std::int64_t value, bool main = true);

    std::shared_ptr<TransportUIRouter> router;

private:
    struct Retry {
        QTimer timer;
        std::optional<std::int64_t> value;
    };
    void _post_volume(Retry& retry, bool back, std::int64_t value);

    DesktopViewOwner& _owner;
    std::shared_ptr<TransportAbstractView> _view;
    Retry _retry_a;
    Retry _retry_b;
};

}  // namespace vantoli
