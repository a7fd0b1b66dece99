#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace vantoli::test {

namespace {

std::string start_xvfb() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe for Xvfb failed");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork for Xvfb failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(fds[1], 3);  // dup2 clears close-on-exec on the copy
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
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    return ":" + number;
}

}  // namespace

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
#include <X11/Xlib.h>
#include <X11/Xatom.h>

namespace vantoli::test {

XTestWindow::XTestWindow(int width, int height) {
    private_x_display();
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) throw std::runtime_error("cannot open the private X display");
    const Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, static_cast<unsigned>(width),
                                         static_cast<unsigned>(height), 0, 0, 0);
    XMapWindow(dpy, w);
    XSync(dpy, False);
    _display = dpy;
    _window = w;
}

XTestWindow::~XTestWindow() {
    auto* dpy = static_cast<Display*>(_display);
    XDestroyWindow(dpy, static_cast<Window>(_window));
    XCloseDisplay(dpy);
}

std::uintptr_t XTestWindow::parent_of(std::uintptr_t window) const {
    auto* dpy = static_cast<Display*>(_display);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, static_cast<Window>(window), &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    return parent;
}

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

std::vector<XTopLevel> x_top_level_windows() {
    std::vector<XTopLevel> out;
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return out;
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
            // The UTF-8 name where the window gives one, else the plain WM_NAME.
            if (net_name != 0 && utf8 != 0) {
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(dpy, children[i], net_name, 0, 1024, False, utf8, &type, &format, &count,
                                       &after, &data) == Success &&
                    data) {
                    if (format == 8) w.name.assign(reinterpret_cast<const char*>(data), count);
                    XFree(data);
                }
            }
            char* name = nullptr;
            if (w.name.empty() && XFetchName(dpy, children[i], &name) && name) {
                w.name = name;
                XFree(name);
            }
            if (pid_atom != 0) {
                Atom type = 0;
                int format = 0;
                unsigned long count = 0, after = 0;
                unsigned char* data = nullptr;
                if (XGetWindowProperty(dpy, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                                       &after, &data) == Success &&
                    data) {
                    if (format == 32 && count == 1) w.pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
                    XFree(data);
                }
            }
            out.push_back(std::move(w));
        }
        if (children) XFree(children);
    }
    XCloseDisplay(dpy);
    return out;
}

}  // namespace vantoli::test
