#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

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
    int wm_state = -1;               // as x_wm_state reads it
};

// The top-level windows of the current display, bottom of the stack first; empty when the
// display cannot be opened.
std::vector<XTopLevel> x_top_level_windows();

// The client windows a window manager manages on the current display (those with a WM_STATE:
// each top-level window that has one, else the first window inside it that has one, as the
// manager's frame holds the client), bottom of the stack first; their place is the frame's.
std::vector<XTopLevel> x_client_windows();

// The windows inside `window` on the current display (its children, theirs and so on, a few
// levels deep), depth first; their place is relative to their parent. A tray host's panel holds
// the icons docked in it so: each client's own window, which says the client's process.
std::vector<XTopLevel> x_windows_inside(std::uintptr_t window);

// Asks the client that made `window` (another process's, a window it offers _NET_WM_PING on) to
// answer a ping, and tells when the answer came back. A client answers once it has handled every
// event the X server queued to it before the ping, and whatever it sent while handling them has
// reached the server before the answer: for a window that is viewable when the ping goes out,
// the program has handled its own window's map (and what it does on it, such as Qt's deferred
// activation of a modal window). Only for clients other than this process, which would have to
// run its own events to answer.
class XPing {
public:
    explicit XPing(std::uintptr_t window);
    ~XPing();
    XPing(const XPing&) = delete;
    XPing& operator=(const XPing&) = delete;

    // False when the display or the ping could not be sent.
    bool sent() const { return _sent; }
    // Whether the answer has come; reads what has arrived without waiting.
    bool answered();

private:
    void* _display = nullptr;
    std::uintptr_t _window = 0;
    long _serial = 0;
    bool _sent = false;
    bool _answered = false;
};

// Whether a window manager runs on the current display: it has announced itself on the root
// window (_NET_SUPPORTING_WM_CHECK), as it does once it manages windows.
bool x_window_manager_running();

// Whether the window manager has handled every request the X server passed it before this call
// (another client's move, raise or activation sent before this call): it answers a question of
// the test's own, which comes behind them. False when the display cannot be opened or no answer
// came within `bound_ms` (which only limits a failing test).
bool x_window_manager_caught_up(int bound_ms = HANG_GUARD_MS);

// The ICCCM state the window manager gave a top-level window (WM_STATE: 0 withdrawn, 1 normal,
// 3 iconic); -1 when it gave none.
int x_wm_state(std::uintptr_t window);

// Every window of the current display that names itself, says its state or its process, and
// every top-level one: "0x400005 in 0x200003 'VANTOLI' pid 123 WM_STATE 1 viewable 10,20 600x400"
// a line each, depth first, for a failure's message (what the X server held when a wait ran
// out).
std::string x_windows_report();

// Where a window's top-left corner lies on the root window, as the X server has it (after a
// window manager's reparenting and placement); false when the window or the display is gone.
bool x_root_position(std::uintptr_t window, int* x, int* y);

// A window's place and size as the X server has it: its inner area, in root coordinates (a window
// manager's frame around it left out); none when there is no such window.
struct XGeometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const XGeometry&) const = default;
};
std::optional<XGeometry> x_window_geometry(std::uintptr_t window);

// The real pointer as the X server has it: its place on the root window, and the windows that
// contain it from the root's child down to the deepest one (a press goes to the deepest that
// takes it, unless a grab holds the pointer); none when the display cannot be opened.
struct XPointer {
    int x = 0, y = 0;
    std::vector<std::uintptr_t> windows;
};
std::optional<XPointer> x_pointer();

// The window that has the X server's input focus, where typed keys go (0 for none, 1 for the
// pointer's root); none when the display cannot be opened.
std::optional<std::uintptr_t> x_input_focus();

// The atom that names the test's own client message (see `x_send_marker`); 0 when the display
// cannot be opened.
std::uint32_t x_marker_atom();

// Sends a client message of that type, carrying `serial`, to `window` (a window of this process's
// own X connection), from a connection of its own, and waits until the X server has handled it:
// the server queues it to the window's client behind every event it made before. False when the
// display cannot be opened.
bool x_send_marker(std::uintptr_t window, long serial);

// Records the X errors of this process's Xlib connections while it lives, in place of the error
// handler that was installed (Xlib keeps one per process; the default one ends the process); that
// handler comes back after. Whoever calls XSetErrorHandler meanwhile replaces the recorder.
class XErrorRecorder {
public:
    struct Error {
        int error_code = 0;
        int request_code = 0;
        unsigned long resource = 0;
    };
    XErrorRecorder();
    ~XErrorRecorder();
    XErrorRecorder(const XErrorRecorder&) = delete;
    XErrorRecorder& operator=(const XErrorRecorder&) = delete;

    std::vector<Error> errors() const;
    // "BadWindow (request 4) on 0x400005; ..." for a failure's message.
    std::string describe() const;

private:
    // Xlib's handler type, kept without Xlib's header.
    using Handler = void (*)();
    Handler _previous = nullptr;
};

}  // namespace vantoli::test
