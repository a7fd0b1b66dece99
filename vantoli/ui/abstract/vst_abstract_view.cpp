#include "vantoli/ui/abstract/vst_abstract_view.h"

#include "vantoli/ui/windows/vst_window.h"

namespace vantoli {

VSTWindow& VstAbstractView::_window() { return need(_owner.vst_window(), "vst_window"); }

void VstAbstractView::set_chain_items(const QVariantList& items) { _window().set_chain_items(items); }
void VstAbstractView::show_error(const QString& msg) { _window().show_error(msg); }
void VstAbstractView::set_scan_status(const QString& text) { _window().set_scan_status(text); }
void VstAbstractView::set_scan_items(const QVariantList& items) { _window().set_scan_items(items); }
void VstAbstractView::on_editor_rect(const QString& pid, std::int64_t w, std::int64_t h) {
    _window().on_editor_rect(pid, w, h);
}
void VstAbstractView::on_editor_closed(const QString& pid, std::int64_t corr_id) {
    // The main window keeps a closed editor's window until now: the plug-in may use its native
    // container until its editor has closed.
    _owner.plugin_editor_closed(pid);
    _window().on_editor_closed(pid, corr_id);
}
void VstAbstractView::on_presets(const QString& pid, const QString& selected, const QVariantList& presets) {
    QStringList names;
    for (const QVariant& p : presets) names << (p.isValid() && !p.isNull() ? p.toString() : QString());
    _window().on_presets(pid, selected, names);
}

}  // namespace vantoli
