#pragma once

// UI<->BUS Router for WaveForm: the waveform settings of an interface go to the waveform
// service, and the service's settings, wave starts, chunks, ends and errors come back to the
// waveform view, unchanged.

#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class WaveFormUIRouter : public DomainRouter {
public:
    // `adapter` is the view that receives the events.
    explicit WaveFormUIRouter(std::shared_ptr<WaveFormView> adapter);

    bool op_filter(std::int64_t op) const override;
    void request_initial_state() override;
    // Calls the view's operations without asking whether it has them (an empty view is a
    // TypeError); only is_stream_mode is optional.
    void on_bus_msg(const BusMessage& msg) override;

    // A size that does not convert to an integer, or is 0 or less, is not sent; the service
    // brings the others into its own range and answers with the setting it keeps.
    void request_cache_size(const UiArg& cache_max_mb);
    void request_wave_size(const UiArg& wave_points);
    void request_chunk_size(const UiArg& chunk_points);
    void request_cache_clear();

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;
    void _publish_size(std::int64_t opcode, const QVariant& value) const;
    WaveFormView& _required_view() const;

    std::shared_ptr<WaveFormView> _view;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
