#pragma once

namespace vantoli {

// Whether the X display named by DISPLAY accepts a connection now.
bool x_display_opens();

}  // namespace vantoli
