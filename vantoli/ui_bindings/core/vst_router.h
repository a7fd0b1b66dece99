#pragma once

// The effects chain's router: the effects chain window's requests (plug-ins added, moved and
// removed, editors opened and closed, presets, the plug-in scan) go to the transport, which
// carries out every effects command; its effects events come back to the VST view. A plug-in is
// always named by its id, as text.

#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <vector>

#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class VstUIRouter : public DomainRouter {
public:
    // `adapter` is the command adapter that owns the router; it is kept for what it is and never
    // called. Either argument may be null.
    VstUIRouter(const void* adapter, std::shared_ptr<VstView> view);

    bool op_filter(std::int64_t op) const override;
    // Asks for the chain, then for the plug-in list of the last scan.
    void request_initial_state() override;
    void on_bus_msg(const BusMessage& msg) override;

    const void* adapter() const { return _adapter; }

    // Ids, paths and preset names travel as text (none, 0 and "" as ""); indexes, the window id
    // and the correlation id must convert to whole numbers, else ValueError or TypeError and
    // nothing is posted. An index of -1 appends at the end of the chain.
    void request_add_plugin(const UiArg& dll_path, const UiArg& index = -1);
    void request_move_plugin(const UiArg& plugin_id, const UiArg& new_index);
    void request_remove_plugin(const UiArg& plugin_id);
    // `parent_hwnd`: the native id of the window that hosts the editor (a 64-bit number; the
    // X11 window id under xcb).
    void request_open_editor(const UiArg& plugin_id, const UiArg& parent_hwnd);
    // `corr_id` travels as the message's correlation id and comes back with the closed event.
    void request_close_editor(const UiArg& plugin_id, const UiArg& corr_id = 0);
    void request_query_editor_rect(const UiArg& plugin_id);
    void request_list_presets(const UiArg& plugin_id);
    void request_save_preset(const UiArg& plugin_id, const UiArg& preset_name);
    void request_delete_preset(const UiArg& plugin_id, const UiArg& preset_name);
    void request_apply_preset(const UiArg& plugin_id, const UiArg& preset_name);
    // `folders`: a sequence of folder paths; none or empty scans the default folders. TypeError
    // for anything that is no sequence.
    void request_scan_start(const UiArg& folders = UiArg());

private:
    bool _publish(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) const;

    const void* _adapter;
    std::shared_ptr<VstView> _view;
    std::vector<std::int64_t> _op_filter;
};

}  // namespace vantoli
