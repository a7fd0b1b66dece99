#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantoli::test {

// A private X server for this test process: Xvfb on a display number it picks itself (so runs side
// by side never meet), started on first use, ended with the thread that started it (call it from
// the test's main thread). Sets DISPLAY for the process and returns it; throws when Xvfb cannot be
// started.
const std::string& private_x_display();

// A top-level window on the private display, for plug-in editors to open inside.
class XTestWindow {
public:
    XTestWindow(int width, int height);
    ~XTestWindow();
    XTestWindow(const XTestWindow&) = delete;
    XTestWindow& operator=(const XTestWindow&) = delete;

    std::uintptr_t id() const { return _window; }
    // The parent of another window on the same display; 0 when there is none.
    std::uintptr_t parent_of(std::uintptr_t window) const;

private:
    void* _display = nullptr;
    std::uintptr_t _window = 0;
};

// The child windows of a window on the current display (XQueryTree), bottom first; empty when
// the window has none or the display cannot be opened.
std::vector<std::uintptr_t> x_children_of(std::uintptr_t window);

// A top-level window of the current display as the X server has it (another process's too).
struct XTopLevel {
    std::uintptr_t id = 0;
    std::string name;  // WM_NAME, empty when it has none
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    bool override_redirect = false;  // popups: menus, tooltips
    long pid = 0;                    // _NET_WM_PID, 0 when the window does not say
};

// The top-level windows of the current display, bottom of the stack first; empty when the
// display cannot be opened.
std::vector<XTopLevel> x_top_level_windows();

}  // namespace vantoli::test
