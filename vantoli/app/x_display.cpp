#include "vantoli/app/x_display.h"

// Xlib's macros (Status, Bool, None...) clash with Qt, so it stays alone in this file.
#include <X11/Xlib.h>

namespace vantoli {

bool x_display_opens() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XCloseDisplay(dpy);
    return true;
}

}  // namespace vantoli
