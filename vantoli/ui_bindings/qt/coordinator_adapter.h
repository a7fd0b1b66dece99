#pragma once

// Playback commands of the desktop window (play, pause, stop, next, previous, seek, play a track,
// play a bookmark) to the playback coordinator. Fire and forget: no state, no answers awaited.

#include <memory>

#include "vantoli/ui_bindings/core/coordinator_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class CoordinatorAbstractView;

class CoordinatorViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    // Builds the router over the facade and wires the facade's sources once.
    explicit CoordinatorViewAdapter(std::shared_ptr<CoordinatorAbstractView> abstract_view);

    std::shared_ptr<CoordinatorAbstractView> abstract_view;
    std::shared_ptr<CoordinatorUIRouter> router;
};

}  // namespace vantoli
