/*
 * Starts a private Xvfb server on first use and asks it directly, through Xlib, what windows,
 * pointer, focus and window manager it has. Starting the server sets DISPLAY, and every later
 * XOpenDisplay(nullptr) here follows that variable, so private_x_display has to run before the
 * queries for them to reach the private server. The query functions each open a connection of
 * their own and close it before returning; XTestWindow and XPing keep theirs for as long as they
 * live. Xlib's error handler is shared by the whole process, so code that may meet a window
 * already gone swaps in a silent handler and puts the former one back.
 */
#include "support/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vantoli::test {

namespace {

// Forks and runs Xvfb, then blocks until it has written its display number to the pipe; "99" and a
// newline come back as ":99". Throws when the pipe, the fork or the server's start fails.
std::string start_xvfb() {
    int fds[2];
    // Close-on-exec keeps the pipe's own ends out of the Xvfb program, which gets only the copy
    // made below as descriptor 3.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb failed");
    // Read before the fork, so the child can compare it with the parent it finds later.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork for Xvfb failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The death signal covers only a parent that ends after prctl. If it ended between fork
        // and prctl, the child already has another parent and leaves here instead of staying
        // behind as an orphan.
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
        // Keeps the server's own messages out of the test output; when /dev/null does not open,
        // they go where the parent's go.
        const int devnull = ::open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-noreset",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts clients; EOF means it died.
    std::string number;
    // The parent's write end is closed by now, so the read returns 0 once the child is gone,
    // instead of waiting for ever.
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    return ":" + number;
}

}  // namespace

// The static's initialiser runs once, even with several threads calling, so one server serves the
// whole process. DISPLAY is overwritten even if the environment already had one, which keeps tests
// off the user's desktop. If the start throws, the static stays unset and the next call tries
// again.
const std::string& private_x_display() {
    static const std::string display = [] {
        std::string d = start_xvfb();
        ::setenv("DISPLAY", d.c_str(), 1);
        return d;
    }();
    return display;
}

}  // namespace vantoli::test

// Xlib's macros (Status, Bool, None...) clash with Qt and gtest, so it stays in this file.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace vantoli::test {

// Makes and maps a plain window at 0,0 on a connection of its own, starting the private server
// first if need be. Throws when the display does not open.
XTestWindow::XTestWindow(int width, int height) {
    private_x_display();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the private X display");
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, 0);
    XMapWindow(dpy, w);
    // Without this the requests could still sit in Xlib's buffer when another connection looks for
    // the window.
    XSync(dpy, False);
    _display = dpy;
    _window = w;
}

XTestWindow::~XTestWindow() {
    auto* dpy = static_cast<Display*>(_display);
    XDestroyWindow(dpy, static_cast<Window>(_window));
    XCloseDisplay(dpy);
}

// The parent's id, or 0 when the query fails; the root window has no parent and gives 0 too. A
// window manager that puts windows in frames makes this the frame.
std::uintptr_t XTestWindow::parent_of(std::uintptr_t window) const {
    auto* dpy = static_cast<Display*>(_display);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, static_cast<Window>(window), &root, &parent, &children, &n)) return 0;
    // XQueryTree allocates the list of children even though only the parent is wanted here.
    if (children) XFree(children);
    return parent;
}

// Direct children only, in the server's stacking order from bottom to top. Empty when the display
// does not open, the query fails or there are none.
std::vector<std::uintptr_t> x_children_of(std::uintptr_t window) {
    std::vector<std::uintptr_t> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, static_cast<Window>(window), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) out.push_back(children[i]);
        if (children) XFree(children);
    }
    XCloseDisplay(dpy);
    return out;
}

namespace {
// Defined with the other property readers below.
std::string window_name(Display* dpy, Window w, Atom net_name, Atom utf8);
long cardinal_property(Display* dpy, Window w, Atom property, Atom property_type);
}  // namespace

// Lists the root's direct children, so under a manager that frames windows these are the frames;
// x_client_windows looks inside them for the program's own windows.
std::vector<XTopLevel> x_top_level_windows() {
    std::vector<XTopLevel> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    // True asks for the atom only if it exists already. None then means no client has ever named
    // it, so no window can have the property, and the readers below skip the request.
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", True);
    const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", True);
    const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", True);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes attrs{};
            if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
            XTopLevel w;
            w.id = children[i];
            w.x = attrs.x;
            w.y = attrs.y;
            w.width = attrs.width;
            w.height = attrs.height;
            w.viewable = attrs.map_state == IsViewable;
            w.override_redirect = attrs.override_redirect;
            w.name = window_name(dpy, children[i], net_name, utf8);
            // The reader gives -1 for a missing property, which becomes a pid of 0 here.
            w.pid = std::max(0L, cardinal_property(dpy, children[i], pid_atom, XA_CARDINAL));
            out.push_back(std::move(w));
        }
        if (children) XFree(children);
    }
    XCloseDisplay(dpy);
    return out;
}

namespace {

// The window a window's _NET_SUPPORTING_WM_CHECK names; 0 when it names none.
Window wm_check_of(Display* dpy, Window w, Atom check) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window named = 0;
    if (XGetWindowProperty(dpy, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success) {
        // Xlib hands over format 32 items as longs, 8 bytes each on a 64-bit system, so the value
        // is read at the size of a Window and not as 32 bits.
        if (type == XA_WINDOW && format == 32 && count == 1) named = *reinterpret_cast<Window*>(data);
        if (data) XFree(data);
    }
    return named;
}

// Xlib's default handler ends the process on an error such as BadWindow; with this one the failed
// call just returns its failure. Callers sync before installing it, so earlier errors on that
// connection go to the former handler, and sync again before restoring, so late ones still land
// here.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

// Checks in two steps: the root names a window, and that window has to name itself. If the root
// names 0x400001, the answer is true only when 0x400001 still exists and its own property also
// says 0x400001.
bool x_window_manager_running() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", True);
    bool running = false;
    if (check != None) {
        // The root keeps the property after a manager ended; its own window names itself only
        // while it lives (a window that is gone reads as no property).
        const Window named = wm_check_of(dpy, DefaultRootWindow(dpy), check);
        if (named != 0) {
            XSync(dpy, False);
            const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
            running = wm_check_of(dpy, named, check) == named;
            XSync(dpy, False);
            XSetErrorHandler(previous);
        }
    }
    XCloseDisplay(dpy);
    return running;
}

// Sends the manager a question and waits for its answer; a manager that takes its events in order
// has by then taken those that reached it earlier. With no manager, or one that does not answer
// this request, it returns false after the whole bound.
bool x_window_manager_caught_up(int bound_ms) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    const Window root = DefaultRootWindow(dpy);
    // The question: the frame a window not yet shown would get, which the manager writes on it.
    const Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    // Selected before the question is sent, so the answer cannot come before this connection
    // listens for it.
    XSelectInput(dpy, probe, PropertyChangeMask);
    const Atom extents = XInternAtom(dpy, "_NET_FRAME_EXTENTS", False);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = probe;
    e.xclient.message_type = XInternAtom(dpy, "_NET_REQUEST_FRAME_EXTENTS", False);
    e.xclient.format = 32;
    // Sent to the root with these masks, the message reaches the client that has selected
    // substructure redirection there, which is the window manager.
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(dpy);
    bool answered = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    while (!answered) {
        // Empties Xlib's own queue before sleeping: XPending may already have read the answer from
        // the socket, and poll would then see nothing new and wait out the time left.
        while (!answered && XPending(dpy) > 0) {
            XEvent in{};
            XNextEvent(dpy, &in);
            answered = in.type == PropertyNotify && in.xproperty.atom == extents;
        }
        // Computed anew each round, so unrelated events do not stretch the bound: with 1000 ms and
        // an event after 300, the next poll waits at most 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (answered || left.count() <= 0) break;
        pollfd pf{ConnectionNumber(dpy), POLLIN, 0};
        ::poll(&pf, 1, static_cast<int>(left.count()));
    }
    XDestroyWindow(dpy, probe);
    XCloseDisplay(dpy);
    return answered;
}

// The state number the manager wrote on the window (in ICCCM 0 is withdrawn, 1 normal, 3 iconic),
// or -1 when the window has none, is gone, or the display does not open.
int x_wm_state(std::uintptr_t window) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return -1;
    const Atom wm_state = XInternAtom(dpy, "WM_STATE", True);
    int state = -1;
    if (wm_state != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        XSync(dpy, False);
        const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
        // The property's type is the WM_STATE atom itself, so the same atom is passed as name and
        // as type.
        if (XGetWindowProperty(dpy, static_cast<Window>(window), wm_state, 0, 2, False, wm_state, &type, &format,
                               &count, &after, &data) == Success) {
            if (type == wm_state && format == 32 && count >= 1) state = static_cast<int>(*reinterpret_cast<long*>(data));
            if (data) XFree(data);
        }
        XSync(dpy, False);
        XSetErrorHandler(previous);
    }
    XCloseDisplay(dpy);
    return state;
}

namespace {

// Prefers the UTF-8 _NET_WM_NAME and falls back to the older WM_NAME when that is missing or
// empty. The length of 1024 counts 32-bit units, so a name is cut after 4096 bytes. Empty when the
// window has neither.
std::string window_name(Display* dpy, Window w, Atom net_name, Atom utf8) {
    std::string out;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (net_name != None && utf8 != None &&
        XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data) {
        if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    char* name = nullptr;
    if (out.empty() && XFetchName(dpy, w, &name) && name) {
        out = name;
        XFree(name);
    }
    return out;
}

// The first 32-bit item of a property, or -1 when it is missing or has another type or format.
// That keeps a real 0, such as a withdrawn WM_STATE, apart from no property at all.
long cardinal_property(Display* dpy, Window w, Atom property, Atom property_type) {
    long out = -1;
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (property != None && XGetWindowProperty(dpy, w, property, 0, 1, False, property_type, &type, &format, &count,
                                               &after, &data) == Success &&
        data) {
        if (format == 32 && count >= 1) out = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return out;
}

// Writes one line for a window and then walks into its children. The caller has to have the silent
// error handler in place, since a window may go between the listing and the questions about it.
void report_window(Display* dpy, Window w, Window parent, int depth, std::ostringstream& out) {
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(dpy, w, &attrs)) return;
    const std::string name =
        window_name(dpy, w, XInternAtom(dpy, "_NET_WM_NAME", True), XInternAtom(dpy, "UTF8_STRING", True));
    const long pid = cardinal_property(dpy, w, XInternAtom(dpy, "_NET_WM_PID", True), XA_CARDINAL);
    const Atom wm_state_atom = XInternAtom(dpy, "WM_STATE", True);
    const long state = cardinal_property(dpy, w, wm_state_atom, wm_state_atom);
    // Root children are written whatever they hold, deeper windows only when they have a name, a
    // pid or a state. A window left out is still walked into, so a client below a nameless one
    // appears, indented by its real depth: 4 spaces at depth 3.
    if (depth == 1 || !name.empty() || pid >= 0 || state >= 0) {
        out << std::string(static_cast<std::size_t>(2 * (depth - 1)), ' ') << "0x" << std::hex << w << " in 0x"
            << parent << std::dec << " '" << name << "'";
        if (pid >= 0) out << " pid " << pid;
        if (state >= 0) out << " WM_STATE " << state;
        out << (attrs.map_state == IsViewable ? " viewable" : attrs.map_state == IsUnviewable ? " unviewable" : " unmapped");
        if (attrs.override_redirect) out << " override-redirect";
        out << " " << attrs.x << "," << attrs.y << " " << attrs.width << "x" << attrs.height << "\n";
    }
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (depth < 4 && XQueryTree(dpy, w, &root, &up, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) report_window(dpy, children[i], w, depth + 1, out);
    }
    if (children) XFree(children);
}

}  // namespace

namespace {

// The window at or inside `w` that has a WM_STATE, depth first; 0 when none has.
Window client_inside(Display* dpy, Window w, Atom wm_state, int depth) {
    // The window itself is tried before its children, so an unframed client is found at once and a
    // framed one further in.
    if (cardinal_property(dpy, w, wm_state, wm_state) >= 0) return w;
    // Called with depth 1 for a child of the root, this looks at that window and two levels below
    // it.
    if (depth >= 3) return 0;
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(dpy, w, &root, &up, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) found = client_inside(dpy, children[i], wm_state, depth + 1);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

// One entry for each root child that is, or holds, a window with a WM_STATE; the first one found
// inside stands for it. Menus and other windows the manager does not handle have no such property
// and are left out.
std::vector<XTopLevel> x_client_windows() {
    std::vector<XTopLevel> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    const Atom wm_state = XInternAtom(dpy, "WM_STATE", True);
    XSync(dpy, False);
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (wm_state != None && XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes frame{}, attrs{};
            const Window client = client_inside(dpy, children[i], wm_state, 1);
            if (!client || !XGetWindowAttributes(dpy, children[i], &frame) ||
                !XGetWindowAttributes(dpy, client, &attrs))
                continue;
            XTopLevel w;
            w.id = client;
            w.name = window_name(dpy, client, XInternAtom(dpy, "_NET_WM_NAME", True),
                                 XInternAtom(dpy, "UTF8_STRING", True));
            // The place comes from the root's child, because a framed client's own x and y count
            // from its frame, while the size is the client's. A frame at 100,80 holding a 300x200
            // client at 4,24 is listed as 100,80 300x200.
            w.x = frame.x;
            w.y = frame.y;
            w.width = attrs.width;
            w.height = attrs.height;
            w.viewable = attrs.map_state == IsViewable;
            w.override_redirect = attrs.override_redirect;
            w.pid = std::max(0L, cardinal_property(dpy, client, XInternAtom(dpy, "_NET_WM_PID", True), XA_CARDINAL));
            w.wm_state = static_cast<int>(cardinal_property(dpy, client, wm_state, wm_state));
            out.push_back(std::move(w));
        }
        if (children) XFree(children);
    }
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out;
}

namespace {

// Adds the children of a window, each followed by its own descendants, so a parent stands before
// what is inside it. Started at depth 1 it lists four levels; the call for the fifth returns at
// once.
void collect_inside(Display* dpy, Window w, int depth, std::vector<XTopLevel>& out) {
    Window root = 0, up = 0, *children = nullptr;
    unsigned int n = 0;
    if (depth > 4 || !XQueryTree(dpy, w, &root, &up, &children, &n)) return;
    for (unsigned int i = 0; i < n; ++i) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(dpy, children[i], &attrs)) continue;
        XTopLevel c;
        c.id = children[i];
        c.name = window_name(dpy, children[i], XInternAtom(dpy, "_NET_WM_NAME", True),
                             XInternAtom(dpy, "UTF8_STRING", True));
        // Relative to the direct parent, not to the screen.
        c.x = attrs.x;
        c.y = attrs.y;
        c.width = attrs.width;
        c.height = attrs.height;
        c.viewable = attrs.map_state == IsViewable;
        c.override_redirect = attrs.override_redirect;
        c.pid = std::max(0L, cardinal_property(dpy, children[i], XInternAtom(dpy, "_NET_WM_PID", True), XA_CARDINAL));
        const Atom wm_state = XInternAtom(dpy, "WM_STATE", True);
        c.wm_state = static_cast<int>(cardinal_property(dpy, children[i], wm_state, wm_state));
        out.push_back(std::move(c));
        collect_inside(dpy, children[i], depth + 1, out);
    }
    if (children) XFree(children);
}

}  // namespace

// The window itself is not in the list. One that has gone gives an empty list, as does a display
// that does not open.
std::vector<XTopLevel> x_windows_inside(std::uintptr_t window) {
    std::vector<XTopLevel> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
    XSync(dpy, False);
    // Windows may go while the walk runs: a window gone is left out.
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    collect_inside(dpy, static_cast<Window>(window), 1, out);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out;
}

// Sends the window's client a _NET_WM_PING and keeps the connection open, since the answer comes
// back to it as an event; answered() looks for it later. A client answers by sending the same
// message on to the root window.
XPing::XPing(std::uintptr_t window) : _window(window) {
    // Apart from the serials a window manager gives its own pings (it sees every answer too).
    static long next_serial = 0x56540000;
    // Each ping has its own number, so a late answer to an earlier one is not taken for this
    // one's.
    _serial = ++next_serial;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    _display = dpy;
    const Window root = DefaultRootWindow(dpy);
    // The answer goes to the root window, to those who listen to its own changes or its
    // children's (the manager's redirect besides; Qt sends it with the first, others with the
    // second).
    XSelectInput(dpy, root, StructureNotifyMask | SubstructureNotifyMask);
    // Has the server carry out the selection before the ping leaves, so even a quick answer finds
    // this connection listening.
    XSync(dpy, False);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(window);
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "_NET_WM_PING", False));
    e.xclient.data.l[1] = _serial;
    e.xclient.data.l[2] = static_cast<long>(window);
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    // No event mask: the message goes to the client that made the window.
    _sent = XSendEvent(dpy, static_cast<Window>(window), False, NoEventMask, &e) != 0;
    // XSendEvent only reports whether the message could be encoded. A window that is gone shows up
    // as an error in this sync, where it is ignored, and the ping then simply stays unanswered.
    XSync(dpy, False);
    XSetErrorHandler(previous);
}

XPing::~XPing() {
    if (_display) XCloseDisplay(static_cast<Display*>(_display));
}

// Does not wait: it takes the events that have arrived and returns, so callers ask again until it
// is true. Once true it stays true, and a ping that could not be sent stays false.
bool XPing::answered() {
    auto* dpy = static_cast<Display*>(_display);
    if (!dpy || !_sent || _answered) return _answered;
    const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
    while (XPending(dpy) > 0) {
        XEvent e{};
        XNextEvent(dpy, &e);
        // The root also passes on other windows' changes and other pings' answers, so the serial
        // and the window both have to match; what does not match is dropped.
        if (e.type == ClientMessage && e.xclient.message_type == protocols && e.xclient.format == 32 &&
            static_cast<Atom>(e.xclient.data.l[0]) == ping && e.xclient.data.l[1] == _serial &&
            static_cast<std::uintptr_t>(e.xclient.data.l[2]) == _window)
            _answered = true;
    }
    return _answered;
}

// The window tree as text for a failure message, one line for each window report_window chooses to
// show. It gives a line saying so when the display does not open.
std::string x_windows_report() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return "(the display does not open)\n";
    std::ostringstream out;
    XSync(dpy, False);
    // Windows may go while the walk runs: a window gone is left out.
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) report_window(dpy, children[i], root, 1, out);
        if (children) XFree(children);
    }
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out.str();
}

// Translates the window's own 0,0 to root coordinates, so frames and nested parents are counted
// in. False when the window is gone or the display does not open; x and y have to point to real
// ints.
bool x_root_position(std::uintptr_t window, int* x, int* y) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    XSync(dpy, False);
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    Window child = 0;
    const bool ok = XTranslateCoordinates(dpy, static_cast<Window>(window), DefaultRootWindow(dpy), 0, 0, x, y, &child);
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return ok;
}

// The position is translated to the root because the attributes give it relative to the parent: a
// client at 4,24 in a borderless frame at 100,80 gives 104,104. Both calls have to succeed, so a
// window that goes between them gives nothing rather than half an answer.
std::optional<XGeometry> x_window_geometry(std::uintptr_t window) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    XSync(dpy, False);
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    std::optional<XGeometry> out;
    XWindowAttributes attrs{};
    Window child = 0;
    int x = 0, y = 0;
    if (XGetWindowAttributes(dpy, static_cast<Window>(window), &attrs) &&
        XTranslateCoordinates(dpy, static_cast<Window>(window), DefaultRootWindow(dpy), 0, 0, &x, &y, &child))
        out = XGeometry{x, y, attrs.width, attrs.height};
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out;
}

// Follows the pointer from the root down, asking each window which of its children holds it. The
// windows are listed from the outermost inwards without the root, so a pointer over the bare root
// gives a position and an empty list.
std::optional<XPointer> x_pointer() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    XSync(dpy, False);
    const XErrorHandler previous = XSetErrorHandler(&ignore_x_error);
    std::optional<XPointer> out;
    Window at = DefaultRootWindow(dpy);
    for (int depth = 0; depth < 64; ++depth) {
        Window root = 0, child = 0;
        int root_x = 0, root_y = 0, x = 0, y = 0;
        unsigned int mask = 0;
        // A window that went during the walk ends it here, and what was found above it is still
        // returned.
        if (!XQueryPointer(dpy, at, &root, &child, &root_x, &root_y, &x, &y, &mask)) break;
        // Set on the first round only, so the position is the one the root's query gave and the
        // list grows across the rounds.
        if (!out) out = XPointer{root_x, root_y, {}};
        if (child == None) break;
        out->windows.push_back(static_cast<std::uintptr_t>(child));
        at = child;
    }
    XSync(dpy, False);
    XSetErrorHandler(previous);
    XCloseDisplay(dpy);
    return out;
}

// The value need not be a window: X uses 0 for no focus and 1 for focus that follows the pointer.
// Nothing is returned only when the display does not open.
std::optional<std::uintptr_t> x_input_focus() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    XCloseDisplay(dpy);
    return static_cast<std::uintptr_t>(focus);
}

// Asked for once and kept, 0 when the display did not open. The number outlives the connection
// that made it because the server runs with -noreset; otherwise it would forget its atoms when its
// last client left. Atoms are 32 bits in the X protocol, so the cast loses nothing.
std::uint32_t x_marker_atom() {
    static const std::uint32_t atom = [] {
        Display* dpy = XOpenDisplay(nullptr);
        if (!dpy) return std::uint32_t{0};
        const Atom a = XInternAtom(dpy, "VANTOLI_TEST_MARKER", False);
        XCloseDisplay(dpy);
        return static_cast<std::uint32_t>(a);
    }();
    return atom;
}

// Sends the marker to the client that made the window, with the serial in its first data item for
// the receiver to recognise. The window has to exist: the error handler is not swapped here, so a
// BadWindow goes to whichever is installed.
bool x_send_marker(std::uintptr_t window, long serial) {
    const std::uint32_t atom = x_marker_atom();
    Display* dpy = atom ? XOpenDisplay(nullptr) : nullptr;
    if (!dpy) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = static_cast<Window>(window);
    e.xclient.message_type = static_cast<Atom>(atom);
    e.xclient.format = 32;
    e.xclient.data.l[0] = serial;
    // No event mask: the message goes to the client that made the window.
    const bool sent = XSendEvent(dpy, static_cast<Window>(window), False, NoEventMask, &e) != 0;
    // On return the server has put the marker in the receiving client's stream, behind the events
    // it had already sent there.
    XSync(dpy, False);
    XCloseDisplay(dpy);
    return sent;
}

namespace {

// An X error handler is a plain function without a context argument, so what it records has to be
// global. The lock is there because Xlib calls it on whichever thread is reading the connection.
std::mutex g_x_errors_lock;
std::vector<XErrorRecorder::Error> g_x_errors;

int record_x_error(Display*, XErrorEvent* e) {
    std::lock_guard lock(g_x_errors_lock);
    g_x_errors.push_back({e->error_code, e->request_code, e->resourceid});
    return 0;
}

}  // namespace

// Empties the shared list, then installs the recording handler, so only errors from now on count.
// The list belongs to all recorders: making a second one while the first lives also clears the
// first one's errors. Queries that swap in the silent handler keep their own errors out of it and
// put this handler back.
XErrorRecorder::XErrorRecorder() {
    {
        std::lock_guard lock(g_x_errors_lock);
        g_x_errors.clear();
    }
    _previous = reinterpret_cast<Handler>(XSetErrorHandler(&record_x_error));
}

// Puts back the handler found at construction, so nested recorders have to end in the reverse
// order of their making.
XErrorRecorder::~XErrorRecorder() { XSetErrorHandler(reinterpret_cast<XErrorHandler>(_previous)); }

// Returns a copy made under the lock, so a caller can go through it while further errors are
// recorded.
std::vector<XErrorRecorder::Error> XErrorRecorder::errors() const {
    std::lock_guard lock(g_x_errors_lock);
    return g_x_errors;
}

std::string XErrorRecorder::describe() const {
    std::ostringstream out;
    for (const Error& e : errors()) {
        // Only the resource is written in hex; without the switch back to decimal the next error's
        // codes would come out in hex too.
        out << "error " << e.error_code << (e.error_code == BadWindow ? " (BadWindow)" : "") << " of request "
            << e.request_code << " on 0x" << std::hex << e.resource << std::dec << "; ";
    }
    return out.str();
}

}  // namespace vantoli::test
