// The chain: adding, removing, moving and clearing plug-ins, the swap of the native chain under
// the running audio, the release of replaced chains and the deferred closing of removed plug-ins.
#include <algorithm>
#include <chrono>
#include <filesystem>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

namespace {

// The release waits for the back end to move off the old chain, every 5 ms for 400 polls and then
// more slowly: a chain is never released while the back end reports it in use.
constexpr int kFastPolls = 400;
constexpr auto kFastPoll = std::chrono::milliseconds(5);
constexpr auto kSlowPoll = std::chrono::milliseconds(50);

void run_cleanups_now(const std::vector<VstService::CleanupFn>& fns) {
    for (const auto& fn : fns) {
        try {
            if (fn) fn();
        } catch (const std::exception&) {
            // A failing clean-up must not keep the next one from running.
        }
    }
}

void close_quietly(VstChain& chain) noexcept { chain.close(); }

// On its own thread; holds the core so that it can finish after the service is gone.
void reclaim(std::shared_ptr<VstService::Core> core, std::uintptr_t address, std::shared_ptr<VstChain> old,
             std::vector<VstService::CleanupFn> cleanups) {
    for (int polls = 1;; ++polls) {
        bool in_use = false;
        {
            std::lock_guard guard(core->lock);
            // Looked up afresh for every poll: a back end disconnected meanwhile ends the wait.
            if (!core->get_chain_handle_in_use) break;
            try {
                in_use = core->get_chain_handle_in_use() == address;
            } catch (const std::exception&) {
                break;
            }
        }
        if (!in_use) break;
        std::this_thread::sleep_for(polls < kFastPolls ? kFastPoll : kSlowPoll);
    }
    // The chain leaves the retired list and its clean-ups join the queue in one step under the
    // service lock: whoever sees either change also sees the other.
    std::lock_guard guard(core->lock);
    auto& r = core->retired;
    r.erase(std::remove(r.begin(), r.end(), old), r.end());
    close_quietly(*old);
    if (!cleanups.empty()) core->enqueue_cleanup(std::move(cleanups));
}

}  // namespace

void VstService::Core::enqueue_cleanup(std::vector<CleanupFn> fns) {
    std::lock_guard guard(cleanup_lock);
    for (auto& fn : fns) cleanup_q.push_back(std::move(fn));
}

void VstService::Core::swap_chain_locked(std::vector<CleanupFn> cleanup_on_drop) {
    std::vector<std::shared_ptr<Hostling>> plugins;
    for (const SlotPtr& s : _slots)
        if (s->plugin) plugins.push_back(s->plugin);
    std::shared_ptr<VstChain> fresh;
    std::uintptr_t fresh_address = 0;
    if (!plugins.empty()) {
        auto built = std::make_shared<VstChain>();
        built->build(plugins, channels);
        fresh_address = built->rt_ptr();
        fresh = std::move(built);
    }
    std::shared_ptr<VstChain> old = chain;
    const std::uintptr_t old_address = old ? old->rt_ptr() : 0;
    chain = fresh;
    chain_address.store(fresh_address);

    if (!set_chain_handle || !get_chain_handle_in_use) {
        run_cleanups_now(cleanup_on_drop);
        if (old) close_quietly(*old);
        return;
    }
    const auto retire = [&] {
        retired.push_back(old);
        std::thread(reclaim, shared_from_this(), old_address, old, std::move(cleanup_on_drop)).detach();
    };
    try {
        set_chain_handle(fresh_address);
    } catch (...) {
        // Whether the back end took the new address is unknown: the old chain is released only
        // once it no longer reports it.
        if (old && old_address != 0) retire();
        throw;
    }
    if (!old || old_address == 0) {
        run_cleanups_now(cleanup_on_drop);
        return;
    }
    retire();
}

void CloseSlotCleanup::operator()() const {
    const std::shared_ptr<Hostling> plugin = slot->plugin;
    if (!plugin) return;
    bool failed = false;
    try {
        plugin->close();
    } catch (const std::exception&) {
        // close does not fail; an instance whose close does is given up as closed.
        failed = true;
    }
    if (!failed && plugin->is_loaded()) {
        if (auto c = core.lock()) c->enqueue_cleanup({*this});
        return;
    }
    slot->plugin.reset();
}

std::string VstService::add_plugin(const std::string& dll_path, std::optional<int> index,
                                   std::optional<std::string> plugin_id) {
    Core& c = *_core;
    c.claim_control_thread();
    const std::string path = strip_blanks_utf8(dll_path);
    if (path.empty()) throw ValueError("dll_path is empty");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw FileNotFoundError("VST plugin file not found: " + path);

    std::lock_guard guard(c.lock);
    std::shared_ptr<Hostling> plugin = c.make_plugin();
    plugin->load(path, static_cast<double>(c.sample_rate), c.block_size);

    std::string id = strip_blanks_utf8(plugin_id.value_or(""));
    if (id.empty()) id = new_plugin_uuid();
    for (const SlotPtr& s : c._slots)
        if (s->plugin_id == id) {
            id = new_plugin_uuid();
            break;
        }

    auto slot = std::make_shared<PluginSlot>();
    slot->plugin_id = id;
    slot->path = path;
    slot->plugin = plugin;
    try {
        slot->type_key = strip_blanks_utf8(plugin->type_key());
    } catch (const std::exception&) {
        slot->type_key.clear();
    }
    try {
        slot->default_params = plugin->get_params_bulk();
    } catch (const std::exception&) {
        slot->default_params.reset();
    }
    const int n = static_cast<int>(c._slots.size());
    if (!index || *index < 0 || *index > n)
        c._slots.push_back(slot);
    else
        c._slots.insert(c._slots.begin() + *index, slot);
    c.state_changed();
    c.swap_chain_locked();
    return id;
}

void VstService::remove_plugin(int index) {
    Core& c = *_core;
    c.claim_control_thread();
    std::lock_guard guard(c.lock);
    const SlotPtr slot = c.slot_at(index);
    if (!slot) return;
    c._slots.erase(c._slots.begin() + index);
    c.state_changed();
    if (slot->plugin) {
        try {
            slot->plugin->close_editor();
        } catch (const std::exception&) {
            // The plug-in is closed later all the same, which closes its editor.
        }
    }
    c.swap_chain_locked({CloseSlotCleanup{_core, slot}});
}

void VstService::move_plugin(int old_index, int new_index) {
    Core& c = *_core;
    c.claim_control_thread();
    std::lock_guard guard(c.lock);
    const int n = static_cast<int>(c._slots.size());
    if (old_index < 0 || old_index >= n) return;
    const int target = std::max(0, std::min(n - 1, new_index));
    SlotPtr slot = c._slots[static_cast<std::size_t>(old_index)];
    c._slots.erase(c._slots.begin() + old_index);
    c._slots.insert(c._slots.begin() + target, slot);
    c.state_changed();
    c.swap_chain_locked();
}

void VstService::clear_chain() {
    Core& c = *_core;
    c.claim_control_thread();
    std::lock_guard guard(c.lock);
    std::vector<SlotPtr> taken;
    taken.swap(c._slots);
    if (!taken.empty()) c.state_changed();
    std::vector<CleanupFn> cleanups;
    for (const SlotPtr& s : taken) cleanups.emplace_back(CloseSlotCleanup{_core, s});
    c.swap_chain_locked(std::move(cleanups));
}

std::uintptr_t VstService::chain_ptr() const { return _core->chain_address.load(); }

void VstService::run_deferred_cleanup(int limit) {
    Core& c = *_core;
    c.claim_control_thread();
    for (int i = 0; i < std::max(0, limit); ++i) {
        CleanupFn fn;
        {
            std::lock_guard guard(c.cleanup_lock);
            if (c.cleanup_q.empty()) return;
            fn = std::move(c.cleanup_q.front());
            c.cleanup_q.pop_front();
        }
        try {
            if (fn) fn();
        } catch (const std::exception&) {
            // A failing clean-up must not keep the next one from running.
        }
    }
}

}  // namespace vantoli
