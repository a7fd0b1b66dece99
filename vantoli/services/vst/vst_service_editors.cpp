// Plug-in editors: opened inside a native window the user interface supplies, moved to another
// window, closed, sized; and the plug-ins' UI events.
#include "vantoli/core/errors.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

// Splits the work in three: the slot is claimed under the lock, the plug-in's own window calls run
// outside it, and the result is recorded under it again. Asking for the window the editor is
// already in returns true without touching the plug-in; another window means a close followed by a
// fresh open.
bool VstService::open_editor(int index, std::int64_t parent_hwnd) {
    Core& c = *_core;
    c.claim_control_thread();
    if (parent_hwnd <= 0) throw ValueError("VST editor requires a valid parent window handle");
    const auto parent = static_cast<std::uintptr_t>(parent_hwnd);
    SlotPtr s;
    bool reopen = false;
    {
        std::lock_guard guard(c.lock);
        s = c.slot_at(index);
        if (!s || !s->plugin) return false;
        if (s->editor_opening) return false;
        if (s->editor_open && s->editor_parent_hwnd == parent) return true;
        reopen = s->editor_open;
        // Set before the lock is let go, so a second call for this slot while the plug-in is still
        // opening returns false above. Each way out below has to clear it, or the slot could not
        // be opened again.
        s->editor_opening = true;
    }
    const std::shared_ptr<Hostling> plugin = s->plugin;
    try {
        if (!plugin->has_editor()) {
            std::lock_guard guard(c.lock);
            s->editor_opening = false;
            return false;
        }
        if (reopen) plugin->close_editor();
        plugin->open_editor(parent);
    } catch (...) {
        // With a reopen the old window may already be gone, so the slot counts as closed,
        // whichever of the calls threw.
        std::lock_guard guard(c.lock);
        s->editor_parent_hwnd = 0;
        s->editor_open = false;
        s->editor_opening = false;
        throw;
    }
    std::lock_guard guard(c.lock);
    s->editor_parent_hwnd = parent;
    s->editor_open = true;
    s->editor_opening = false;
    return true;
}

bool VstService::close_editor(int index) {
    Core& c = *_core;
    c.claim_control_thread();
    SlotPtr s;
    {
        std::lock_guard guard(c.lock);
        s = c.slot_at(index);
        if (!s) return false;
        if (!s->editor_open && !s->editor_opening) {
            s->editor_parent_hwnd = 0;
            return false;
        }
    }
    // A close that fails leaves the editor counted as open.
    if (s->plugin) s->plugin->close_editor();
    std::lock_guard guard(c.lock);
    s->editor_parent_hwnd = 0;
    s->editor_open = false;
    s->editor_opening = false;
    return true;
}

std::pair<int, int> VstService::get_editor_rect(int index) {
    Core& c = *_core;
    c.claim_control_thread();
    // Copied under the lock, so the instance outlives the call below even if the slot lets go of
    // it.
    std::shared_ptr<Hostling> plugin;
    {
        std::lock_guard guard(c.lock);
        const SlotPtr s = c.slot_at(index);
        if (!s) return {0, 0};
        plugin = s->plugin;
    }
    if (!plugin) return {0, 0};
    try {
        return plugin->get_editor_rect();
    } catch (const std::exception&) {
        // A failing plug-in reports the same empty size as a missing slot.
        return {0, 0};
    }
}

std::vector<HostlingUiEvent> VstService::poll_ui_events() {
    Core& c = *_core;
    c.claim_control_thread();
    // Held for the whole round, so the slot list stays put; events come out in chain order.
    std::lock_guard guard(c.lock);
    std::vector<HostlingUiEvent> out;
    for (const SlotPtr& s : c._slots) {
        if (!s->plugin) continue;
        try {
            for (auto& e : s->plugin->poll_ui_events()) out.push_back(std::move(e));
        } catch (const std::exception&) {
            // That instance contributes nothing this time; the others are still drained.
        }
    }
    return out;
}

}  // namespace vantoli
