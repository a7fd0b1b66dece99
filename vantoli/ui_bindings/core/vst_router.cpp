#include "vantoli/ui_bindings/core/vst_router.h"

#include <QVariantList>
#include <algorithm>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

using namespace payload;

namespace {

// Ids, names and paths: empty values give "", anything else its readable form; never fails.
QString text_of(const QVariant& v) {
    return counts_as_empty(v) ? QString() : ui_values::render(v);
}

// Exactly `n` values, or nothing when the payload is anything else.
std::optional<QVariantList> read_exactly(const QVariant& pl, qsizetype n) {
    auto t = as_tuple(pl);
    if (!t || t->size() != n) return std::nullopt;
    return t;
}

// A one-value event's value, or the whole payload's readable form when it is not one value.
QString single_text(const QVariant& pl) {
    if (auto t = read_exactly(pl, 1)) return text_of(t->at(0));
    return text_of(pl);
}

// Items for the chain or scan list: none or empty give no items; TypeError for anything else
// that is no sequence.
QVariantList items_of(const QVariant& v) {
    if (counts_as_empty(v)) return {};
    return ui_values::to_list(v);
}

}  // namespace

VstUIRouter::VstUIRouter(const void* adapter, std::shared_ptr<VstView> view)
    : _adapter(adapter),
      _view(std::move(view)),
      _op_filter{VST_EV_STATE_CHANGED, VST_EV_ERROR,        VST_EV_SCAN_STATUS, VST_EV_SCAN_LIST,
                 VST_EV_EDITOR_RECT,   VST_EV_EDITOR_CLOSED, VST_EV_PRESETS} {}

bool VstUIRouter::op_filter(std::int64_t op) const {
    return std::find(_op_filter.begin(), _op_filter.end(), op) != _op_filter.end();
}

bool VstUIRouter::_publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id) const {
    return _publish_to(T_TRANSPORT, opcode, payload, corr_id);
}

// ---------------------------------------------------------------- requests

void VstUIRouter::request_initial_state() {
    _publish(VST_CMD_REQUEST_STATE, QVariantList{});
    _publish(VST_CMD_SCAN_REQUEST_CACHED, QVariantList{});
}

void VstUIRouter::request_add_plugin(const UiArg& dll_path, const UiArg& index) {
    const QVariantList p{text_of(dll_path.value()), qint(to_int(index.value()))};
    _publish(VST_CMD_ADD_PLUGIN, p);
}

void VstUIRouter::request_move_plugin(const UiArg& plugin_id, const UiArg& new_index) {
    const QVariantList p{text_of(plugin_id.value()), qint(to_int(new_index.value()))};
    _publish(VST_CMD_MOVE_PLUGIN, p);
}

void VstUIRouter::request_remove_plugin(const UiArg& plugin_id) {
    _publish(VST_CMD_REMOVE_PLUGIN, QVariantList{text_of(plugin_id.value())});
}

void VstUIRouter::request_open_editor(const UiArg& plugin_id, const UiArg& parent_hwnd) {
    const QVariantList p{text_of(plugin_id.value()), qint(to_int(parent_hwnd.value()))};
    _publish(VST_CMD_OPEN_EDITOR, p);
}

void VstUIRouter::request_close_editor(const UiArg& plugin_id, const UiArg& corr_id) {
    const QVariantList p{text_of(plugin_id.value())};
    _publish(VST_CMD_CLOSE_EDITOR, p, to_int(corr_id.value()));
}

void VstUIRouter::request_query_editor_rect(const UiArg& plugin_id) {
    _publish(VST_CMD_QUERY_EDITOR_RECT, QVariantList{text_of(plugin_id.value())});
}

void VstUIRouter::request_list_presets(const UiArg& plugin_id) {
    _publish(VST_CMD_LIST_PRESETS, QVariantList{text_of(plugin_id.value())});
}

void VstUIRouter::request_save_preset(const UiArg& plugin_id, const UiArg& preset_name) {
    _publish(VST_CMD_SAVE_PRESET, QVariantList{text_of(plugin_id.value()), text_of(preset_name.value())});
}

void VstUIRouter::request_delete_preset(const UiArg& plugin_id, const UiArg& preset_name) {
    _publish(VST_CMD_DELETE_PRESET, QVariantList{text_of(plugin_id.value()), text_of(preset_name.value())});
}

void VstUIRouter::request_apply_preset(const UiArg& plugin_id, const UiArg& preset_name) {
    _publish(VST_CMD_APPLY_PRESET, QVariantList{text_of(plugin_id.value()), text_of(preset_name.value())});
}

void VstUIRouter::request_scan_start(const UiArg& folders) {
    // Always one value: the empty list asks for the default folders.
    _publish(VST_CMD_SCAN_START, QVariantList{QVariant(items_of(folders.value()))});
}

// ---------------------------------------------------------------- events

// A payload of the wrong shape never raises: its branch falls back (no items, the payload's own
// text, or no call). Values that are there but do not convert raise, before the view is called.
void VstUIRouter::on_bus_msg(const BusMessage& msg) {
    const QVariant& pl = msg.payload;
    switch (msg.opcode) {
        case VST_EV_STATE_CHANGED: {
            if (!ui_values::offers(_view, VstView::Op::set_chain_items)) return;
            const auto t = read_exactly(pl, 1);
            const QVariantList items = t ? items_of(t->at(0)) : QVariantList{};
            _view->set_chain_items(items);
            return;
        }
        case VST_EV_ERROR:
            if (ui_values::offers(_view, VstView::Op::show_error)) _view->show_error(single_text(pl));
            return;
        case VST_EV_SCAN_STATUS:
            if (ui_values::offers(_view, VstView::Op::set_scan_status)) _view->set_scan_status(single_text(pl));
            return;
        case VST_EV_SCAN_LIST: {
            if (!ui_values::offers(_view, VstView::Op::set_scan_items)) return;
            const auto t = read_exactly(pl, 1);
            const QVariantList items = t ? items_of(t->at(0)) : QVariantList{};
            _view->set_scan_items(items);
            return;
        }
        case VST_EV_EDITOR_RECT: {
            const auto t = read_exactly(pl, 4);
            if (!t || !ui_values::offers(_view, VstView::Op::on_editor_rect)) return;
            // The chain index (value 1) is not passed on.
            const QString pid = text_of(t->at(0));
            const std::int64_t w = to_int(t->at(2));
            const std::int64_t h = to_int(t->at(3));
            _view->on_editor_rect(pid, w, h);
            return;
        }
        case VST_EV_EDITOR_CLOSED:
            if (ui_values::offers(_view, VstView::Op::on_editor_closed)) _view->on_editor_closed(single_text(pl), msg.corr_id);
            return;
        case VST_EV_PRESETS: {
            const auto t = read_exactly(pl, 3);
            if (!t || !ui_values::offers(_view, VstView::Op::on_presets)) return;
            const QString pid = text_of(t->at(0));
            const QString selected = text_of(t->at(1));
            const QVariantList presets = items_of(t->at(2));
            _view->on_presets(pid, selected, presets);
            return;
        }
        default:
            return;
    }
}

}  // namespace vantoli
