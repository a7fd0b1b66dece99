#pragma once

// The effects chain's facade: the chain, the scan's status and results, editor sizes and
// closings, presets and errors go on to the effects chain window.

#include "vantoli/ui/abstract/abstract_view.h"
#include "vantoli/ui_bindings/core/views.h"

namespace vantoli {

class VSTWindow;

class VstAbstractView : public AbstractView, public VstView {
public:
    // The chain window is the window's `vst_window`, looked up at each call.
    explicit VstAbstractView(DesktopViewOwner& owner) : AbstractView(owner) {}

    bool offers(Op) const override { return true; }

    void set_chain_items(const QVariantList& items) override;
    void show_error(const QString& msg) override;
    void set_scan_status(const QString& text) override;
    void set_scan_items(const QVariantList& items) override;
    void on_editor_rect(const QString& pid, std::int64_t w, std::int64_t h) override;
    void on_editor_closed(const QString& pid, std::int64_t corr_id) override;
    void on_presets(const QString& pid, const QString& selected, const QVariantList& presets) override;

private:
    VSTWindow& _window();
};

}  // namespace vantoli
