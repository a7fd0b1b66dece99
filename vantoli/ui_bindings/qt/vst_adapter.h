#pragma once

// The effects chain's commands, from the chain window's buttons and its `command` signal (which
// the plug-in editor windows and the default equaliser use too), to the transport, which runs the
// chain. A remove or editor command that names no plug-in acts on the chain window's selected
// row; a move always does.

#include <memory>

#include "vantoli/ui_bindings/core/vst_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class VSTWindow;
class VstAbstractView;

class VstViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    VstViewAdapter(std::shared_ptr<VstAbstractView> view, VSTWindow& owner);

    VSTWindow& _owner;
    std::shared_ptr<VstAbstractView> _view;
    std::shared_ptr<VstUIRouter> router;

private:
    int _selected_index();
    QString _selected_plugin_id();
    // The given id, trimmed; else the selected row's; empty when neither names one.
    QString _resolve(const QVariant& plugin_id);
    void _move_selected(int delta);
};

}  // namespace vantoli
