#pragma once

// The transport's router for the output side of playback: devices, back ends, the output sample
// rate, the two volume pairs with their mutes and the meter settings go to the transport; its
// state, progress, playing state, media-cache progress and errors come back to the transport
// view, and so do the chapters the playlists service could not offer because their file is gone
// (PLE_TRACKS_MISSING), each as a chapter that could not be played. Play, pause, stop and seek go
// through the coordinator's router instead.

#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

// Why a chapter whose file is gone could not be played, in English: the desktop window
// translates it in the context "TransportService", as it does the transport's own reasons.
inline constexpr const char* TRACK_FILE_MISSING_TEXT = QT_TRANSLATE_NOOP("TransportService", "the file is missing");

class TransportUIRouter : public DomainRouter {
public:
    explicit TransportUIRouter(std::shared_ptr<TransportView> view);

    bool op_filter(std::int64_t op) const override;
    // Asks for the back ends, the devices and the state, in that order.
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    // Values go to the transport unclamped; it brings them into range. An argument that does not
    // convert to an integer raises before anything is posted.
    void request_rescan_audiodevices();
    void request_select_device_index(const UiArg& device_index);
    void request_select_backend(const UiArg& backend_id);
    // 0 plays at the source rate; any other rate turns resampling on and then sets the rate (an
    // argument that does not convert raises after resampling was turned on).
    void request_set_samplerate(const UiArg& samplerate);
    // True when the message was queued: false while no publish function is set or when the
    // full bus dropped it.
    bool request_set_volume(const UiArg& value);
    bool request_set_volume_back(const UiArg& value);
    // A negative state toggles the mute.
    void request_set_mute(const UiArg& state);
    void request_set_mute_back(const UiArg& state);
    // Posts a copy of the settings.
    void request_set_meter_settings(const UiArg& settings);

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    bool _has(TransportView::Op op) const { return ui_values::offers(_view, op); }

    std::shared_ptr<TransportView> _view;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
