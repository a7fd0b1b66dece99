#pragma once

// The state of VstService, shared with what may outlive a call: the release threads of replaced
// chains, the format task queued for the control thread and the clean-ups of removed plug-ins.

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "vantoli/backend/vst/vst_chain.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

// One loaded plug-in of the chain. Every field is guarded by Core::lock.
struct PluginSlot {
    std::string plugin_id;
    std::string path;
    std::shared_ptr<Hostling> plugin;  // null once its removal clean-up ran
    std::string type_key;
    std::optional<std::string> selected_preset;
    std::optional<std::vector<double>> default_params;
    std::uintptr_t editor_parent_hwnd = 0;
    bool editor_open = false;
    bool editor_opening = false;
};

using SlotPtr = std::shared_ptr<PluginSlot>;

struct VstService::Core : std::enable_shared_from_this<VstService::Core> {
    LoggerPtr logger;
    // Guards every field below but the clean-up queue. Re-entrant: the state import calls the
    // chain operations, which take it again.
    mutable std::recursive_mutex lock;
    std::vector<SlotPtr> _slots;
    // Type key -> list of {"name", "params"}, in the order types were first given a preset.
    OrderedJson presets = OrderedJson::object();
    std::shared_ptr<VstChain> chain;
    // The address of `chain`, readable without the lock: a plug-in load holds the lock for as
    // long as the plug-in takes, and the transport asks for the address under its own lock.
    std::atomic<std::uintptr_t> chain_address{0};
    std::vector<std::shared_ptr<VstChain>> retired;
    ControlSubmit control_submit;
    std::optional<std::thread::id> control_thread;
    SetChainHandle set_chain_handle;
    GetChainHandleInUse get_chain_handle_in_use;
    int sample_rate = 48000;
    int block_size = 512;
    int channels = 2;
    PluginFactory factory;
    // The saved state: the last document exported, and the bytes of an import that failed, which
    // are exported unchanged until the chain or the presets change.
    QByteArray last_good_export;
    std::optional<QByteArray> refused_import;

    mutable std::mutex cleanup_lock;
    std::deque<CleanupFn> cleanup_q;

    // RuntimeError "native VST operation executed outside its control thread" off the control
    // thread; the first caller becomes it.
    void claim_control_thread();
    // The chain or the presets changed: the state to save is ours again.
    void state_changed() { refused_import.reset(); }
    // Builds the chain from the slots and swaps it in; the caller holds `lock`.
    void swap_chain_locked(std::vector<CleanupFn> cleanup_on_drop = {});
    void enqueue_cleanup(std::vector<CleanupFn> fns);
    SlotPtr slot_at(int index) const;
    std::shared_ptr<Hostling> make_plugin() const;
};

// Closes a removed slot's plug-in on the control thread, then lets the instance go. A plug-in the
// audio thread did not let go of in time stays loaded; the clean-up then queues itself again.
struct CloseSlotCleanup {
    std::weak_ptr<VstService::Core> core;
    SlotPtr slot;
    void operator()() const;
};

std::string new_plugin_uuid();

}  // namespace vantoli
