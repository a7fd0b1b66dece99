#pragma once

// Playback commands to the playback coordinator, and its two error events to the view.

#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class CoordinatorUIRouter : public DomainRouter {
public:
    // The view may be empty (the browser remote has none): the errors are then dropped.
    explicit CoordinatorUIRouter(std::shared_ptr<CoordinatorView> view);

    bool op_filter(std::int64_t op) const override;
    // The coordinator has no state to ask for.
    void request_initial_state() override {}
    void on_bus_msg(const BusMessage& msg) override;

    // Fire-and-forget commands with correlation id 0. The identifiers go out as given: the
    // coordinator judges them.
    void request_play();
    void request_play_track(const UiArg& pid, const UiArg& tid);
    void request_play_bookmark(const UiArg& bid);
    // Toggles between pausing and resuming.
    void request_pause();
    void request_stop();
    void request_next();
    void request_prev();
    // Clamped to 0..1; NaN gives 1.0 and a value that is no number 0.0.
    void request_seek(const UiArg& pos_norm);

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;

    std::shared_ptr<CoordinatorView> _view;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
