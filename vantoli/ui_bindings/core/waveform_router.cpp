/*
 * Passes waveform settings out to T_WAVEFORM_SERVICE and unpacks the service's events into
 * positional calls on the view. The three size requests share one check in _publish_size, so an
 * unusable size is dropped before anything is posted. Incoming payloads are picked by opcode and
 * must hold a fixed number of values; only WFE_ERROR accepts another shape. The payload is
 * unpacked before the view is fetched, so the view is not touched when unpacking throws.
 */
#include "vantoli/ui_bindings/core/waveform_router.h"

#include <QVariantList>
#include <algorithm>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"

namespace vantoli {

using namespace payload;

// op_filter answers from this list, while on_bus_msg has its own switch: a new event needs an
// entry in both.
WaveFormUIRouter::WaveFormUIRouter(std::shared_ptr<WaveFormView> adapter)
    : _view(std::move(adapter)),
      _op_filter{WFE_STATE, WFE_ERROR, WFE_WAVE_STARTED, WFE_WAVE_CHUNK, WFE_WAVE_DONE, WFE_WAVE_ERROR,
                 WFE_STATE_BYTES} {}

bool WaveFormUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

bool WaveFormUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_WAVEFORM_SERVICE, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void WaveFormUIRouter::request_initial_state() { _publish(WF_REQUEST_STATE, QVariantList{}); }

void WaveFormUIRouter::_publish_size(std::int64_t opcode, const QVariant& value) const {
    std::int64_t n = 0;
    try {
        n = to_int(value);
    } catch (const Error&) {
        n = 0;  // a size that is no number is no size: nothing to send
    }
    // Zero and negative sizes stop here together with the failed conversions: 0 and -5 send
    // nothing, 256 goes out as a one-element list.
    if (n <= 0) return;
    _publish(opcode, QVariantList{qint(n)});
}

void WaveFormUIRouter::request_cache_size(const UiArg& cache_max_mb) {
    _publish_size(WF_SET_CACHE_MAX_MB, cache_max_mb.value());
}

void WaveFormUIRouter::request_wave_size(const UiArg& wave_points) {
    _publish_size(WF_SET_WAVE_POINTS, wave_points.value());
}

void WaveFormUIRouter::request_chunk_size(const UiArg& chunk_points) {
    _publish_size(WF_SET_CHUNK_POINTS, chunk_points.value());
}

void WaveFormUIRouter::request_cache_clear() { _publish(WF_CLEAR_CACHE, QVariantList{}); }

// ---------------------------------------------------------------- events

WaveFormView& WaveFormUIRouter::_required_view() const {
    // The constructor accepts a null view and the requests never use it, so a router without a
    // view can still send; only handling an event throws.
    if (!_view) throw TypeError("the waveform view is missing");
    return *_view;
}

void WaveFormUIRouter::on_bus_msg(const BusMessage& msg) {
    const QVariant& pl = msg.payload;
    switch (msg.opcode) {
        case WFE_STATE: {
            const QVariantList t = exactly(pl, 2);
            _required_view().set_state(t.at(0), t.at(1));
            return;
        }
        case WFE_WAVE_STARTED: {
            const QVariantList t = exactly(pl, 4);
            _required_view().begin_wave(t.at(0), t.at(1), t.at(2), t.at(3));
            return;
        }
        case WFE_WAVE_CHUNK: {
            const QVariantList t = exactly(pl, 4);
            _required_view().apply_chunk(t.at(0), t.at(1), t.at(2), t.at(3));
            return;
        }
        case WFE_WAVE_DONE: {
            const QVariant wave_id = exactly(pl, 1).at(0);
            _required_view().finish_wave(wave_id);
            return;
        }
        case WFE_WAVE_ERROR: {
            // Of the two values only the second, the message, reaches the view.
            const QVariant message = exactly(pl, 2).at(1);
            // Fetched before the try block, so that the TypeError for a missing view is not
            // swallowed by the catch below.
            WaveFormView& view = _required_view();
            if (view.offers(WaveFormView::Op::is_stream_mode)) {
                try {
                    if (view.is_stream_mode()) return;  // a stream has no wave to fail
                } catch (const std::exception&) {
                    // Not knowing the mode, the error is shown.
                }
            }
            view.show_error(message);
            return;
        }
        case WFE_ERROR: {
            QVariant message;
            try {
                // The try covers the unpacking alone; a missing view still throws below.
                message = exactly(pl, 1).at(0);
            } catch (const Error&) {
                message = pl;
            }
            // Rendered to text here, whereas WFE_WAVE_ERROR hands its value over as it came.
            _required_view().show_error(ui_values::render(message));
            return;
        }
        default:
            // WFE_STATE_BYTES is for storage; nothing to show.
            return;
    }
}

}  // namespace vantoli
