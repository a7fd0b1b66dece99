#pragma once

// The waveform settings of the main waveform view's menu (cache size, wave size, chunk size,
// clearing the cache) to the waveform service. The animation entries are the view's own.

#include <memory>

#include "vantoli/ui_bindings/core/waveform_router.h"
#include "vantoli/ui_bindings/qt/base_adapter.h"

namespace vantoli {

class WaveFormAbstractView;

class WaveFormViewAdapter : public BaseAdapter {
    Q_OBJECT

public:
    explicit WaveFormViewAdapter(std::shared_ptr<WaveFormAbstractView> abstract_view);

    std::shared_ptr<WaveFormAbstractView> abstract_view;
    std::shared_ptr<WaveFormUIRouter> router;
};

}  // namespace vantoli
