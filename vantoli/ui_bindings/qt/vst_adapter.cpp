/*
 * Maps the effects chain commands to requests of the router, apart from adding by dialog, which
 * the chain window handles itself. Commands on one plug-in get its id from `_resolve`, and moves
 * get row and id from `_move_selected`. The selection is read from the window whenever a command
 * needs it and is not stored here. When the window cannot give one, the helpers report nothing
 * selected and the command ends without a request.
 */
#include "vantoli/ui_bindings/qt/vst_adapter.h"

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/abstract/vst_abstract_view.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {

using namespace adapter_args;

namespace {

// A missing key yields an invalid QVariant, treated like an empty value. The text is not trimmed,
// unlike the ids that pass through `_resolve`.
QString text_of_key(const QVariantMap& a, const char* key) {
    const QVariant v = a.value(QString::fromLatin1(key));
    return counts_as_empty(v) ? QString() : payload::to_text(v);
}

}  // namespace

VstViewAdapter::VstViewAdapter(std::shared_ptr<VstAbstractView> view, VSTWindow& owner)
    : _owner(owner), _view(std::move(view)) {
    name = QStringLiteral("VstViewAdapter");
    router = std::make_shared<VstUIRouter>(this, _view);
    // The handlers capture this local by value because they run after the constructor has
    // returned.
    const QString PID = QStringLiteral("plugin_id");
    _handlers = {
        {QStringLiteral("CMD_VST_REQUEST_STATE"), [this](const QVariantMap&) { router->request_initial_state(); }},
        {QStringLiteral("CMD_VST_ADD_FROM_DIALOG"), [this](const QVariantMap&) { _owner.ui_add_from_dialog(); }},
        {QStringLiteral("CMD_VST_ADD_PLUGIN"),
         [this](const QVariantMap& a) { router->request_add_plugin(text_of_key(a, "PATH"), -1); }},
        {QStringLiteral("CMD_VST_REMOVE_SELECTED"),
         [this, PID](const QVariantMap& a) {
             const QString id = _resolve(a.value(PID));
             if (!id.isEmpty()) router->request_remove_plugin(id);
         }},
        {QStringLiteral("CMD_VST_MOVE_UP"), [this](const QVariantMap&) { _move_selected(-1); }},
        {QStringLiteral("CMD_VST_MOVE_DOWN"), [this](const QVariantMap&) { _move_selected(1); }},
        {QStringLiteral("CMD_VST_OPEN_EDITOR"),
         [this, PID](const QVariantMap& a) {
             // Both keys are read before the selection is consulted. A plugin_id that is present
             // but empty still falls back to the selected row.
             const QVariant given = need(a, PID);
             const QVariant hwnd = need(a, QStringLiteral("hwnd"));
             const QString id = _resolve(given);
             if (!id.isEmpty()) router->request_open_editor(id, hwnd);
         }},
        {QStringLiteral("CMD_VST_CLOSE_EDITOR"),
         [this, PID](const QVariantMap& a) {
             const QVariant given = need(a, PID);
             // The correlation id is optional; 0 is passed when the command has none.
             const std::int64_t corr = payload::to_int_or(a.value(QStringLiteral("corr_id")), 0);
             const QString id = _resolve(given);
             if (!id.isEmpty()) router->request_close_editor(id, corr);
         }},
        {QStringLiteral("CMD_VST_QUERY_EDITOR_RECT"),
         [this, PID](const QVariantMap& a) {
             const QString id = _resolve(a.value(PID));
             if (!id.isEmpty()) router->request_query_editor_rect(id);
         }},
        {QStringLiteral("CMD_VST_LIST_PRESETS"),
         [this](const QVariantMap& a) { router->request_list_presets(text_of_key(a, "plugin_id")); }},
        {QStringLiteral("CMD_VST_SAVE_PRESET"),
         [this](const QVariantMap& a) {
             // Preset commands bypass `_resolve`: the id goes to the router as given, even when
             // empty, and the selected row is not used in its place.
             router->request_save_preset(text_of_key(a, "plugin_id"), text_of_key(a, "preset_name"));
         }},
        {QStringLiteral("CMD_VST_DELETE_PRESET"),
         [this](const QVariantMap& a) {
             router->request_delete_preset(text_of_key(a, "plugin_id"), text_of_key(a, "preset_name"));
         }},
        {QStringLiteral("CMD_VST_APPLY_PRESET"),
         [this](const QVariantMap& a) {
             router->request_apply_preset(text_of_key(a, "plugin_id"), text_of_key(a, "preset_name"));
         }},
        {QStringLiteral("CMD_VST_RESCAN"), [this](const QVariantMap&) { router->request_scan_start(QVariantList{}); }},
    };
    _wire(_view->sources);
}

// An exception from the window becomes -1, which `_move_selected` takes as no selection, so it
// does not leave the command handler.
int VstViewAdapter::_selected_index() {
    try {
        return _owner.get_selected_chain_index();
    } catch (...) {
        return -1;
    }
}

// Failure gives an empty id here, the counterpart of -1 for the index.
QString VstViewAdapter::_selected_plugin_id() {
    try {
        return _owner.get_selected_chain_plugin_id();
    } catch (...) {
        return QString();
    }
}

// Trimming comes before the emptiness test, so an id of blanks alone also falls back to the
// selection, while " eq " becomes "eq" and is used.
QString VstViewAdapter::_resolve(const QVariant& plugin_id) {
    QString id = counts_as_empty(plugin_id) ? QString() : payload::to_text(plugin_id).trimmed();
    if (id.isEmpty()) id = _selected_plugin_id().trimmed();
    return id;
}

// The router is given the target row, not the step: row 2 with delta 1 asks for row 3. Row 0 with
// delta -1 gives -1 and stops here, so moving the first plug-in up does nothing.
void VstViewAdapter::_move_selected(int delta) {
    const int i = _selected_index();
    if (i < 0) return;
    const int j = i + delta;
    if (j < 0) return;
    // Index and id come from two separate reads of the window, and a request needs both.
    const QString id = _selected_plugin_id();
    if (id.isEmpty()) return;
    router->request_move_plugin(id, j);
}

}  // namespace vantoli
