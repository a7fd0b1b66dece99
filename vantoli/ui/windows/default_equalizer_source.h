#pragma once

// Where the main window's equaliser button gets the default equaliser when the effects chain is
// empty. The program's source is the default equaliser manager, which lives with the program
// (it downloads and installs); the window knows it only through this interface, so the window
// needs nothing above its own layer.

#include <optional>

#include "vantoli/backend/vst/hostling_info.h"

namespace vantoli {

class DefaultEqualizerSource {
public:
    virtual ~DefaultEqualizerSource() = default;
    // The installed default equaliser, or the one the listener now downloads or picks; nothing
    // when they decline. Runs on the GUI thread and may hold it in modal dialogs before it returns.
    virtual std::optional<HostlingInfo> get_default_plugin() = 0;
};

}  // namespace vantoli
