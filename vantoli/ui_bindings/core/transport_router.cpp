/*
 * Translates between the interface's output settings and the transport's bus messages. Requests
 * convert their arguments and post positional lists through _publish, without waiting for an
 * answer or remembering what was asked. Events return through on_bus_msg, which picks values out
 * of the payload by position, converts them and calls the view. Apart from progress, a view call
 * is made only if the view offers it. The router stores no playback state, so each event must
 * carry what its call needs.
 */
#include "vantoli/ui_bindings/core/transport_router.h"

#include <QVariantList>
#include <QVariantMap>
#include <algorithm>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

namespace {


// A value that counts as empty becomes an empty list and never reaches to_list, so an absent list
// of back ends or cached ranges does not stop the rest of the event.
QVariantList list_or_none(const QVariant& v) {
    if (counts_as_empty(v)) return {};
    return ui_values::to_list(v);
}

// The first element of a payload that must have one.
QVariant first_of(const QVariant& payload) {
    const QVariantList t = ui_values::to_list(payload);
    // QList::at requires a valid index, so emptiness is turned into an exception first. Elements
    // after the first are ignored.
    if (t.isEmpty()) throw IndexError("tuple index out of range");
    return t.at(0);
}

}  // namespace

// The list answers op_filter only; on_bus_msg switches on the opcode without consulting it. A new
// event therefore needs an entry here as well as a case there. PLE_TRACKS_MISSING is the one entry
// that comes from the playlists service.
TransportUIRouter::TransportUIRouter(std::shared_ptr<TransportView> view)
    : _view(std::move(view)),
      _op_filter{TRE_STATE,          TRE_METER_SETTINGS,         TRE_DEVICES_LIST, TRE_DEVICE_SELECTED,
                 TRE_CONTROLS_CHANGED, TRE_PLAYBACK_STATE_CHANGED, TRE_PROGRESS,     TRE_MEDIA_CACHE_PROGRESS,
                 TRE_BACKENDS_CHANGED, TRE_ERROR,          TRE_PLAYBACK_FAILED, PLE_TRACKS_MISSING} {}

bool TransportUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

// Fixes the topic for every request in this class. The result is handed on by the two volume
// requests; the others discard it.
bool TransportUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_TRANSPORT, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void TransportUIRouter::request_initial_state() {
    _publish(TR_CMD_REQUEST_BACKENDS, QVariantList{});
    _publish(TR_CMD_REQUEST_DEVICES, QVariantList{});
    _publish(TR_CMD_REQUEST_STATE, QVariantList{});
}

void TransportUIRouter::request_rescan_audiodevices() { _publish(TR_CMD_REQUEST_DEVICES, QVariantList{}); }

void TransportUIRouter::request_select_device_index(const UiArg& device_index) {
    _publish(TR_CMD_SELECT_DEVICE, QVariantList{qint(to_int(device_index.value()))});
}

void TransportUIRouter::request_select_backend(const UiArg& backend_id) {
    _publish(TR_CMD_SET_BACKEND, QVariantList{to_text_or_empty(backend_id.value())});
}

void TransportUIRouter::request_set_samplerate(const UiArg& samplerate) {
    const QVariant& v = samplerate.value();
    const bool source_rate = number_kind(v) != NumberKind::None && v.toDouble() == 0.0;
    if (source_rate) {
        // The source rate needs this one message; no output rate is posted with it.
        _publish(TR_CMD_SET_RESAMPLE_ENABLED, QVariantList{qint(0)});
        return;
    }
    // Two messages, in this order: 48000 posts a list holding 1 to enable resampling, then a list
    // holding 48000 as the rate.
    _publish(TR_CMD_SET_RESAMPLE_ENABLED, QVariantList{qint(1)});
    _publish(TR_CMD_SET_OUTPUT_SAMPLE_RATE, QVariantList{qint(to_int(v))});
}

bool TransportUIRouter::request_set_volume(const UiArg& value) {
    return _publish(TR_CMD_SET_VOLUME, QVariantList{qint(to_int(value.value()))});
}

bool TransportUIRouter::request_set_volume_back(const UiArg& value) {
    return _publish(TR_CMD_SET_VOLUME_BACK, QVariantList{qint(to_int(value.value()))});
}

void TransportUIRouter::request_set_mute(const UiArg& state) {
    _publish(TR_CMD_SET_MUTE, QVariantList{qint(to_int(state.value()))});
}

void TransportUIRouter::request_set_mute_back(const UiArg& state) {
    _publish(TR_CMD_SET_BACK_MUTE, QVariantList{qint(to_int(state.value()))});
}

void TransportUIRouter::request_set_meter_settings(const UiArg& settings) {
    const QVariant& v = settings.value();
    QVariantMap copy;
    // Empty settings are posted as an empty map, while a non-empty value of another type throws
    // before anything is posted.
    if (!counts_as_empty(v)) {
        if (!is_map(v)) throw TypeError(std::string("meter settings must be a dictionary, not '") + v.typeName() + "'");
        copy = map_copy(v);
    }
    // The map travels as the single element of a list, the same shape the TRE_METER_SETTINGS
    // branch unpacks.
    _publish(TR_CMD_SET_METER_SETTINGS, QVariantList{copy});
}

// ---------------------------------------------------------------- events

void TransportUIRouter::on_bus_msg(const BusMessage& msg) {
    const QVariant& pl = msg.payload;
    switch (msg.opcode) {
        case TRE_PROGRESS: {
            // Every view has it: it is called without asking.
            const QVariantList t = exactly(pl, 8);
            // No offers check stands before this call, so a null view has to be caught here. The
            // eight values are passed on in payload order without to_int or to_real.
            if (!_view) throw TypeError("the transport view is missing: no set_play_progress");
            _view->set_play_progress(t.at(0), t.at(1), t.at(2), t.at(3), t.at(4), t.at(5), t.at(6), t.at(7));
            return;
        }
        case TRE_STATE: {
            // Read whole before either call, whatever the view offers.
            const QVariantList t = ui_values::to_list(pl);
            // Twelve is a minimum: a longer list is accepted and its extra values are ignored.
            // Positions 1, 2, 5 and 6 are not used here.
            if (t.size() < 12) throw IndexError("transport state needs 12 values, got " + std::to_string(t.size()));
            AudioMenuState menu;
            // Each event that updates the audio menu starts from a fresh AudioMenuState and fills
            // in just the fields it carries; here these are the device, the rate and the
            // resampling switch.
            menu.device_index = to_int(t.at(0));
            menu.samplerate = to_int(t.at(3));
            menu.resample_enabled = to_int(t.at(4));
            const double gain_a = ui_values::to_real(t.at(7));
            const double gain_b = ui_values::to_real(t.at(8));
            const std::int64_t mute_a = to_int(t.at(9)), mute_b = to_int(t.at(10)), decode = to_int(t.at(11));
            if (_has(TransportView::Op::sync_audio_menu_state)) _view->sync_audio_menu_state(menu);
            // The two calls are checked separately, so a view may take the controls without having
            // an audio menu, or the other way round.
            if (_has(TransportView::Op::set_controls)) _view->set_controls(gain_a, gain_b, mute_a, mute_b, decode);
            return;
        }
        case TRE_DEVICES_LIST: {
            // Asked before the payload is read: a view without this call ignores the event, even
            // one whose payload would not decode. The later branches follow the same order.
            if (!_has(TransportView::Op::sync_audio_menu_state)) return;
            AudioMenuState menu;
            menu.devices = first_of(pl);
            _view->sync_audio_menu_state(menu);
            return;
        }
        case TRE_DEVICE_SELECTED: {
            if (!_has(TransportView::Op::sync_audio_menu_state)) return;
            AudioMenuState menu;
            menu.device_index = to_int(first_of(pl));
            _view->sync_audio_menu_state(menu);
            return;
        }
        case TRE_BACKENDS_CHANGED: {
            if (!_has(TransportView::Op::sync_audio_menu_state)) return;
            const QVariantList t = exactly(pl, 3);
            AudioMenuState menu;
            menu.backends = list_or_none(t.at(0));
            menu.selected_backend_id = to_text_or_empty(t.at(1));
            // Any value that does not count as empty means a switch is under way; the value itself
            // is not converted to a number.
            menu.backend_switching = !counts_as_empty(t.at(2));
            _view->sync_audio_menu_state(menu);
            return;
        }
        case TRE_PLAYBACK_STATE_CHANGED: {
            if (!_has(TransportView::Op::on_playback_state_changed)) return;
            const QVariantList t = exactly(pl, 6);
            // Converting into locals first means a bad value throws before the view is called. It
            // also fixes the order of the conversions, which C++ leaves open between the arguments
            // of one call.
            const std::int64_t pid = to_int(t.at(0)), tid = to_int(t.at(1));
            const QString path = to_text_or_empty(t.at(2));
            const std::int64_t state = to_int(t.at(3));
            const double position = ui_values::to_real(t.at(4));
            const std::int64_t duration = to_int(t.at(5));
            _view->on_playback_state_changed(pid, tid, path, state, position, duration);
            return;
        }
        case TRE_METER_SETTINGS: {
            if (!_has(TransportView::Op::apply_meter_settings)) return;
            const QVariant s = exactly(pl, 1).at(0);
            // Settings that are not a map reach the view as an empty map, whereas
            // request_set_meter_settings throws for a non-empty value of that sort.
            _view->apply_meter_settings(is_map(s) ? map_copy(s) : QVariantMap());
            return;
        }
        case TRE_MEDIA_CACHE_PROGRESS: {
            if (!_has(TransportView::Op::on_media_cache_progress)) return;
            const QVariantList t = exactly(pl, 6);
            const QString path = to_text_or_empty(t.at(0));
            const QString state = to_text_or_empty(t.at(1));
            // The two counts fall back to 0, unlike the ids in the playback events, which go
            // through to_int without a fallback.
            const std::int64_t cached = to_int_or(t.at(2), 0), total = to_int_or(t.at(3), 0);
            const QVariantList ranges = list_or_none(t.at(4));
            const QString message = to_text_or_empty(t.at(5));
            _view->on_media_cache_progress(path, state, cached, total, ranges, message);
            return;
        }
        case TRE_ERROR: {
            if (!_has(TransportView::Op::on_transport_error)) return;
            const QVariant m = exactly(pl, 1).at(0);
            // An empty message is replaced by the general playback error text, so the view has
            // something to show.
            _view->on_transport_error(counts_as_empty(m) ? ui_values::PLAYBACK_ERROR : ui_values::render(m));
            return;
        }
        case TRE_PLAYBACK_FAILED: {
            if (!_has(TransportView::Op::on_playback_failed)) return;
            const QVariantList t = exactly(pl, 4);
            const std::int64_t pid = to_int(t.at(0)), tid = to_int(t.at(1));
            const QString path = to_text_or_empty(t.at(2));
            const QVariant& m = t.at(3);
            _view->on_playback_failed(pid, tid, path, counts_as_empty(m) ? ui_values::PLAYBACK_ERROR : ui_values::render(m));
            return;
        }
        case PLE_TRACKS_MISSING: {
            // Chapters the playlists could not offer for want of their file fail as any other
            // chapter that cannot be played.
            if (!_has(TransportView::Op::on_playback_failed)) return;
            // QT_TRANSLATE_NOOP only marks the text for translation, so the view receives the
            // English source string. It is converted once and shared by all the tracks.
            const QString why = QString::fromUtf8(TRACK_FILE_MISSING_TEXT);
            // One call per track, in decoded order, and none for an empty list. The loop's
            // reference to the tracks member keeps the decoded temporary alive until the loop
            // ends.
            for (const auto& t : wire::TracksMissing::decode(pl).tracks)
                _view->on_playback_failed(t.playlist_id, t.track_id, t.path, why);
            return;
        }
        default:
            // TRE_CONTROLS_CHANGED is accepted and has nothing to show.
            return;
    }
}

}  // namespace vantoli
