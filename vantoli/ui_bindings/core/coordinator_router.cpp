/*
 * Posts playback commands and reduces two error events to a single message for the view. The
 * events differ only in where the text sits, the first value for PBE_ERROR and the third for
 * PBE_PLAYBACK_START_FAILED. message_at fills in a standard text when that value is absent, so
 * both then share one call at the end of on_bus_msg.
 */
#include "vantoli/ui_bindings/core/coordinator_router.h"

#include <QVariantList>
#include <algorithm>
#include <cmath>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// Element `index` of a non-empty payload as text; the default for an empty one or one too short
// (a payload of another kind is an error).
QString message_at(const QVariant& payload, qsizetype index) {
    if (counts_as_empty(payload)) return ui_values::PLAYBACK_ERROR;
    const QVariantList t = ui_values::to_list(payload);
    // The index counts from 0: a start failure asks for index 2, so a payload of two values (2 <=
    // 2) gets the standard text and one of three gives its last value.
    if (t.size() <= index) return ui_values::PLAYBACK_ERROR;
    return ui_values::render(t.at(index));
}

}  // namespace

CoordinatorUIRouter::CoordinatorUIRouter(std::shared_ptr<CoordinatorView> view)
    : _view(std::move(view)), _op_filter{PBE_ERROR, PBE_PLAYBACK_START_FAILED} {}

bool CoordinatorUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

bool CoordinatorUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_PLAYBACK, opcode, payload, corr_id);
}

void CoordinatorUIRouter::request_play() { _publish(PB_CMD_PLAY_CURRENT_OR_FIRST, QVariantList{}); }

void CoordinatorUIRouter::request_play_track(const UiArg& pid, const UiArg& tid) {
    _publish(PB_CMD_PLAY_SELECTED, QVariantList{pid.value(), tid.value()});
}

void CoordinatorUIRouter::request_play_bookmark(const UiArg& bid) {
    _publish(PB_CMD_PLAY_BOOKMARK, QVariantList{bid.value()});
}

void CoordinatorUIRouter::request_pause() { _publish(PB_CMD_PAUSE, QVariantList{}); }
void CoordinatorUIRouter::request_stop() { _publish(PB_CMD_STOP, QVariantList{}); }
void CoordinatorUIRouter::request_next() { _publish(PB_CMD_NEXT, QVariantList{}); }
void CoordinatorUIRouter::request_prev() { _publish(PB_CMD_PREV, QVariantList{}); }

void CoordinatorUIRouter::request_seek(const UiArg& pos_norm) {
    double pos = 0.0;
    const QVariant& v = pos_norm.value();
    if (number_kind(v) != NumberKind::None) {
        // For example 1.7 is cut to 1.0 by the min, and -0.2 passes the min and is raised to 0.0
        // by the max.
        const double d = v.toDouble();
        // NaN compares false with everything: it ends as the upper bound.
        pos = std::isnan(d) ? 1.0 : std::max(0.0, std::min(1.0, d));
    }
    _publish(PB_CMD_SEEK, QVariantList{pos});
}

void CoordinatorUIRouter::on_bus_msg(const BusMessage& msg) {
    QString message;
    if (msg.opcode == PBE_ERROR)
        message = message_at(msg.payload, 0);
    else if (msg.opcode == PBE_PLAYBACK_START_FAILED)
        message = message_at(msg.payload, 2);
    else
        return;
    // The text is read before the view is checked, so a payload of the wrong kind throws even when
    // there is no view to show it.
    if (ui_values::offers(_view, CoordinatorView::Op::on_transport_error)) _view->on_transport_error(message);
}

}  // namespace vantoli
