#pragma once

// The VST effects service: owns the chain of VST2 effect plug-ins that processes the playing
// audio, the native chain built from them, the presets of every plug-in type, the editors' state
// and the plug-in scanner.
//
// Every operation that reaches into a plug-in's own code runs on one control thread: the first
// thread that does such work becomes it for good, and such an operation from any other thread
// fails with "native VST operation executed outside its control thread" before anything changes.
// The owner carries work there through the control submitter (the control executor's submit).
//
// The audio thread never enters the service: it only runs the chain whose address the service
// hands to the back ends through their effects bridges. Every chain change builds a new chain and
// swaps the address in one step; a replaced chain is released, and removed plug-ins are closed on
// the control thread, only once every back end that was given it reports another chain or none.
// An "unknown" answer, or one that fails, keeps it. One release worker at a time ("VstChainRelease")
// asks for every replaced chain; the service's destructor ends it (for at most 1 s) after one last
// round of questions, and a chain still maybe in use then stays loaded until the process ends.
//
// The service remembers every back end a chain was handed to (through the bridge's operations,
// which keep it alive) until that chain is released: disconnecting a back end, or connecting
// another, does not make it forget one that may still run the chain, such as an output whose close
// hung. A chain replaced while no back end is connected is freed at once only when none of those
// back ends may still run it. The service's destructor disconnects the bridges.

#include <QByteArray>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hostling/hostling.h"
#include "vantoli/backend/effects_chain_rt.h"
#include "vantoli/core/json_text.h"
#include "vantoli/core/logger.h"
#include "vantoli/services/vst/control_executor.h"
#include "vantoli/services/vst/vst_scan.h"

namespace vantoli {

// "UI-safe representation of a loaded plugin."
struct PluginView {
    std::string plugin_id;
    std::string name;
    std::string path;
    // {"id", "name", "path"}.
    QVariantMap to_dict() const;
};

class VstService {
public:
    using ControlSubmit = std::function<void(ControlTask)>;
    using SetChainHandle = std::function<void(std::uintptr_t)>;
    // The chain the back end's real-time path may still run: an address, none or unknown.
    using GetChainHandleInUse = std::function<ChainInUse()>;
    // Makes the instance add_plugin loads; tests give failing ones.
    using PluginFactory = std::function<std::shared_ptr<Hostling>()>;
    using CleanupFn = std::function<void()>;

    // The scanner is built with a load time-out of 10 s over `scan_config` and reads its cache now.
    explicit VstService(LoggerPtr logger = nullptr, VstScanConfig scan_config = {});
    ~VstService();
    VstService(const VstService&) = delete;
    VstService& operator=(const VstService&) = delete;

    // --- frame ---
    // True once a thread other than the caller has become the control thread: control work must
    // then be handed to it.
    bool control_thread_is_other() const;
    // TypeError "VST control submitter must be callable" for an empty one (the old one stays).
    void set_control_submit(ControlSubmit submit);
    // Called whenever clean-ups join the queue run_deferred_cleanup works through, on the thread
    // that queues them, maybe under the service lock: it must be cheap and take no lock but its
    // own leaf. Whoever schedules the clean-ups learns through it that there is work again.
    void set_cleanup_queued(std::function<void()> fn);
    // Stores the back end's two effects-bridge operations in place of those of every back end
    // connected or attached before, and pushes the current chain address to it at once, on the
    // caller's thread. `backend` names the back end the operations reach, so the same one
    // connected again (every start does) counts once; null counts as a back end of its own.
    void connect_effects_bridge(SetChainHandle set_chain_handle, GetChainHandleInUse get_chain_handle_in_use,
                                const void* backend = nullptr);
    // As connect, but besides the back ends connected already: for a back end being prepared while
    // another may still play and start again. It hears of every chain until the next connect or
    // disconnect; the chain it is handed is read under the service's lock, so it is never one
    // replaced meanwhile.
    void attach_effects_bridge(SetChainHandle set_chain_handle, GetChainHandleInUse get_chain_handle_in_use,
                               const void* backend = nullptr);
    // Hands no further chain to any back end. Those that were given a chain are still asked
    // before it is freed.
    void disconnect_effects_bridge();
    // Records the format. With plug-ins loaded it queues one control task that tells them (rate,
    // then block size) and rebuilds the chain when the channel count changed; RuntimeError "VST
    // control executor is not configured" without a submitter (the format stays recorded).
    void set_processing_format(int sample_rate, int block_size, int channels = 2);
    int index_by_id(const std::optional<std::string>& plugin_id) const;
    int _index_by_id(const std::string& plugin_id) const;
    QVariantList list_views() const;
    static std::string _name_for_path(const std::string& path);

    std::vector<OrderedJson> scan_get_cached() const;
    void scan_start(VstScanService::ProgressFn on_progress = {}, VstScanService::FinishedFn on_finished = {},
                    VstScanService::ErrorFn on_error = {});
    void scan_stop();
    VstScanService& scanner() { return *_scanner; }

    // --- chain (control thread) ---
    // Loads the plug-in and inserts it before `index` (appended when there is none, it is negative
    // or beyond the end). The load holds no lock of the service, so the chain's readers never wait
    // for a plug-in that takes long to load. Returns the id used: `plugin_id` trimmed, or a new UUID when that is empty
    // or taken. ValueError "dll_path is empty", FileNotFoundError "VST plugin file not found: <path>",
    // or the load's own error.
    std::string add_plugin(const std::string& dll_path, std::optional<int> index = std::nullopt,
                           std::optional<std::string> plugin_id = std::nullopt);
    void remove_plugin(int index);
    void move_plugin(int old_index, int new_index);
    void clear_chain();
    // Any thread, without waiting for a change of the chain: the installed chain's address, 0 for
    // none.
    std::uintptr_t chain_ptr() const;
    // Runs at most max(0, limit) queued clean-ups, oldest first.
    void run_deferred_cleanup(int limit = 64);

    // --- presets ---
    std::vector<std::string> list_presets(int plugin_index) const;
    std::optional<std::string> get_selected_preset(int plugin_index) const;
    // Control thread. ValueError "preset_name is empty", IndexError "plugin_index out of range".
    std::string save_preset(int plugin_index, const std::optional<std::string>& preset_name);
    void delete_preset(int plugin_index, const std::optional<std::string>& preset_name);
    void apply_preset(int plugin_index, const std::optional<std::string>& preset_name = std::nullopt);

    // --- editors ---
    // Control thread. ValueError "VST editor requires a valid parent window handle" for a parent
    // of 0 or less.
    bool open_editor(int index, std::int64_t parent_hwnd = 0);
    bool close_editor(int index);
    std::pair<int, int> get_editor_rect(int index);
    std::string get_plugin_id_at(int index) const;
    std::vector<HostlingUiEvent> poll_ui_events();

    // --- saved state ---
    std::string export_state_json() const;
    // The document's bytes. A failed export gives the last good document; after an import that
    // failed, the bytes it was given, until the chain or the presets change.
    QByteArray export_state_bytes();
    // Throws when the text is no JSON object or "plugins" cannot be listed (see the .cpp).
    void import_state_json(const std::string& blob);
    // Control thread. False for empty data and for anything the import refused; then nothing
    // changed. A failure of memory (std::bad_alloc, ResourceError) is passed on, the data kept as
    // a refused one is.
    bool import_state_bytes(const QByteArray& data);
    // Whether import_state_bytes would take the document in at all (a JSON object whose plugins
    // can be listed), without touching the chain: any thread. A failure of memory is passed on.
    static bool state_document_readable(const QByteArray& data);
    // The document last refused is no longer what to export (a copy of it is kept elsewhere):
    // the chain as it stands is exported from now on.
    void forget_refused_import();

    // --- for tests ---
    void set_plugin_factory(PluginFactory factory);
    std::size_t retired_chain_count() const;
    std::size_t cleanup_queue_size() const;  // clean-ups waiting for run_deferred_cleanup
    // The fields of the slot at `index`, copied under the lock.
    struct SlotState {
        std::string plugin_id;
        std::string path;
        std::string type_key;
        std::shared_ptr<Hostling> plugin;
        std::optional<std::string> selected_preset;
        std::optional<std::vector<double>> default_params;
        std::uintptr_t editor_parent_hwnd = 0;
        bool editor_open = false;
        bool editor_opening = false;
    };
    std::optional<SlotState> slot_state(int index) const;
    OrderedJson presets_snapshot() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
    std::unique_ptr<VstScanService> _scanner;
};

}  // namespace vantoli
