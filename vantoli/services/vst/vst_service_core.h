#pragma once

// The state of VstService, shared with what may outlive a call: the release worker of replaced
// chains, the format task queued for the control thread and the clean-ups of removed plug-ins.

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "vantoli/backend/vst/vst_chain.h"
#include "vantoli/core/task_group.h"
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

// One back end's effects bridge: its two operations (which hold the back end) and the back end
// they reach, null for one of its own.
struct EffectsBridgeOps {
    VstService::SetChainHandle set_chain_handle;
    VstService::GetChainHandleInUse in_use;
    const void* backend = nullptr;
};

using BridgePtr = std::shared_ptr<const EffectsBridgeOps>;

// A replaced chain the audio may still run, with the clean-ups that wait for its release.
struct RetiredChain {
    std::shared_ptr<VstChain> chain;
    std::uintptr_t address = 0;
    std::vector<VstService::CleanupFn> cleanups;
    // Every back end that was given the chain: after a switch or a disconnect the ones connected
    // now may not be those still running it.
    std::vector<BridgePtr> given;
    int polls = 0;
    bool failure_logged = false;
};

struct VstService::Core : std::enable_shared_from_this<VstService::Core> {
    explicit Core(LoggerPtr log) : logger(std::move(log)), releases(CancelToken(), logger) {}

    LoggerPtr logger;
    // Guards every field below but the clean-up queue. Re-entrant: the state import calls the
    // chain operations, which take it again.
    mutable std::recursive_mutex lock;
    std::vector<SlotPtr> _slots;
    // Type key -> list of {"name", "params"}, in the order types were first given a preset.
    OrderedJson presets = OrderedJson::object();
    std::shared_ptr<VstChain> chain;
    // The address of `chain`, readable without the lock: the transport asks for the address under
    // its own lock.
    std::atomic<std::uintptr_t> chain_address{0};
    std::vector<RetiredChain> retired;
    // The release worker: at most one runs, and it asks about every retired chain in turn.
    TaskGroup releases;
    bool release_running = false;  // under `lock`
    ControlSubmit control_submit;
    std::optional<std::thread::id> control_thread;
    // The connected back ends: each new chain is handed to every one.
    std::vector<BridgePtr> bridges;
    // Every back end `chain` was handed to, connected or not any more; each is asked before the
    // chain is freed.
    std::vector<BridgePtr> given;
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
    std::function<void()> cleanup_queued;  // under cleanup_lock; called outside it

    // RuntimeError "native VST operation executed outside its control thread" off the control
    // thread; the first caller becomes it.
    void claim_control_thread();
    // The chain or the presets changed: the state to save is ours again.
    void state_changed() { refused_import.reset(); }
    // Builds the chain from the slots and swaps it in; the caller holds `lock`.
    void swap_chain_locked(std::vector<CleanupFn> cleanup_on_drop = {});
    // Hands the current chain to the back end and counts it among those given it (first: the back
    // end may take the address and still fail); the caller holds `lock`.
    void give_chain_locked(const BridgePtr& bridge);
    void enqueue_cleanup(std::vector<CleanupFn> fns);
    // Keeps the chain until its back end lets go of it; the caller holds `lock`.
    void retire_locked(RetiredChain r);
    // Ends the release worker after one last round, waiting at most `limit_sec`.
    void stop_releases(double limit_sec);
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
