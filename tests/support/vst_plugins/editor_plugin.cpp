// A plug-in with an editor: effEditOpen makes an Xlib child window inside the host's window and,
// from a thread of its own, asks the host to resize it to 320 x 240. Its editor rectangle is
// top 10, left 20, bottom 110, right 220.
#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <thread>

#include "plugin_common.h"

namespace {

audioMasterCallback g_host = nullptr;
std::mutex g_threads_lock;
std::map<AEffect*, std::thread> g_threads;
ERect g_rect{10, 20, 110, 220};

// The host's window may be gone before the editor is closed (it takes its children along); an
// editor must not take the host down for that.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

void open_editor(AEffect* e, void* parent) {
    FixtureInstance* in = fixture::instance_of(e);
    XSetErrorHandler(&ignore_x_errors);
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy) {
        const auto parent_window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent));
        const Window w = XCreateSimpleWindow(dpy, parent_window, 0, 0, 200, 100, 0, 0, 0);
        XMapWindow(dpy, w);
        XSync(dpy, False);
        in->editor_window = w;
        in->editor_display = dpy;
    }
    std::lock_guard lock(g_threads_lock);
    g_threads[e] = std::thread([e] { g_host(e, vst2::audioMasterSizeWindow, 320, 240, nullptr, 0.0f); });
}

void close_editor(AEffect* e) {
    FixtureInstance* in = fixture::instance_of(e);
    {
        std::lock_guard lock(g_threads_lock);
        auto it = g_threads.find(e);
        if (it != g_threads.end()) {
            it->second.join();
            g_threads.erase(it);
        }
    }
    if (auto* dpy = static_cast<Display*>(in->editor_display)) {
        XDestroyWindow(dpy, static_cast<Window>(in->editor_window));
        XCloseDisplay(dpy);
    }
    in->editor_window = 0;
    in->editor_display = nullptr;
}

VstIntPtr dispatcher(AEffect* e, std::int32_t opcode, std::int32_t index, VstIntPtr value, void* ptr, float opt) {
    fixture::log_call(e, opcode, index, value, opt);
    switch (opcode) {
        case vst2::effEditOpen:
            open_editor(e, ptr);
            return 1;
        case vst2::effEditClose:
            close_editor(e);
            return 1;
        case vst2::effEditGetRect:
            if (ptr) *static_cast<ERect**>(ptr) = &g_rect;
            return 1;
        case vst2::effClose:
            if (fixture::instance_of(e)->editor_display) close_editor(e);
            break;
        default:
            break;
    }
    VstIntPtr result = 0;
    fixture::common_dispatch(e, opcode, index, value, ptr, result);
    return result;
}

void process(AEffect* e, float** inputs, float** outputs, std::int32_t frames) {
    fixture::instance_of(e)->process_calls.fetch_add(1);
    for (std::int32_t c = 0; c < e->numOutputs; ++c)
        for (std::int32_t i = 0; i < frames; ++i) outputs[c][i] = inputs[c][i];
}

}  // namespace

FIXTURE_COMMON_EXPORTS("Vantoli Editor", "Editor Fixture", 0x56454431,
                       (fixture::g_config.num_params = 1, fixture::g_config.flags |= vst2::effFlagsHasEditor))

FIXTURE_EXPORT AEffect* VSTPluginMain(audioMasterCallback host) {
    g_host = host;
    return fixture::make_instance(&dispatcher, &process);
}
