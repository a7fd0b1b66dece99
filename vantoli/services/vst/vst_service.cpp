/*
 * Holds the part of the service that does not edit the chain: the claim on the control thread,
 * effects-bridge connections, format changes, lookups and hand-offs to the scanner. The shared
 * state sits in one Core held by shared_ptr, so queued tasks and the release worker can outlive
 * the service object. Core's `lock` guards slots, bridges, format and presets; `cleanup_lock`
 * guards only the clean-up queue and its callback. A format change is recorded on the caller's
 * thread, then carried by the control submitter to the control thread, which updates the plug-ins
 * and swaps the chain if the channel count differs.
 */
#include "vantoli/services/vst/vst_service.h"

#include <QUuid>
#include <algorithm>
#include <filesystem>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

QVariantMap PluginView::to_dict() const {
    return {{"id", QString::fromStdString(plugin_id)},
            {"name", QString::fromStdString(name)},
            {"path", QString::fromStdString(path)}};
}

// Without braces the id is 36 characters, hyphens included.
std::string new_plugin_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(); }

// Control work calls this before it changes anything, so a call on the wrong thread throws with
// the chain untouched.
void VstService::Core::claim_control_thread() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard guard(lock);
    if (!control_thread) {
        control_thread = me;
        return;
    }
    if (*control_thread != me) throw Error("native VST operation executed outside its control thread");
}

// False while no thread has claimed control yet: the caller may then still become the control
// thread itself.
bool VstService::control_thread_is_other() const {
    std::lock_guard guard(_core->lock);
    return _core->control_thread && *_core->control_thread != std::this_thread::get_id();
}

// The caller holds `lock`. With two slots, 0 and 1 give a slot, while -1 and 2 give null; the sign
// is tested before the cast, which would turn -1 into a huge index.
SlotPtr VstService::Core::slot_at(int index) const {
    if (index < 0 || index >= static_cast<int>(_slots.size())) return nullptr;
    return _slots[static_cast<std::size_t>(index)];
}

std::shared_ptr<Hostling> VstService::Core::make_plugin() const {
    return factory ? factory() : std::make_shared<Hostling>();
}

VstService::VstService(LoggerPtr logger, VstScanConfig scan_config) : _core(std::make_shared<Core>(logger)) {
    // 44100 and 1024 are the format the probes run with; set_processing_format does not alter
    // them.
    _scanner = std::make_unique<VstScanService>(std::move(scan_config), 10, 44100, 1024, logger);
}

VstService::~VstService() {
    disconnect_effects_bridge();
    // Nothing of the service may run on once it is gone, least of all a plug-in's close while the
    // process exits.
    _core->stop_releases(1.0);
}

void VstService::set_control_submit(ControlSubmit submit) {
    if (!submit) throw TypeError("VST control submitter must be callable");
    std::lock_guard guard(_core->lock);
    _core->control_submit = std::move(submit);
}

// Uses `cleanup_lock` because enqueue_cleanup copies the callback under it. The release worker
// gets there with the service lock already held, so the order is service lock first, then this
// one.
void VstService::set_cleanup_queued(std::function<void()> fn) {
    std::lock_guard guard(_core->cleanup_lock);
    _core->cleanup_queued = std::move(fn);
}

void VstService::connect_effects_bridge(SetChainHandle set_chain_handle, GetChainHandleInUse get_chain_handle_in_use,
                                        const void* backend) {
    Core& c = *_core;
    // Held across the clear and the attach, so no chain swap can run between them.
    // attach_effects_bridge locks again on the same thread, which requires a recursive mutex.
    std::lock_guard guard(c.lock);
    c.bridges.clear();
    attach_effects_bridge(std::move(set_chain_handle), std::move(get_chain_handle_in_use), backend);
}

void VstService::attach_effects_bridge(SetChainHandle set_chain_handle, GetChainHandleInUse get_chain_handle_in_use,
                                       const void* backend) {
    Core& c = *_core;
    std::lock_guard guard(c.lock);
    if (!set_chain_handle || !get_chain_handle_in_use) {
        // Operations missing: no back end to hand chains to, nor to ask.
        if (set_chain_handle) set_chain_handle(c.chain ? c.chain->rt_ptr() : 0);
        return;
    }
    // Shared and const: the records of chains handed out earlier keep their own reference to a
    // bridge, so replacing its entry in `bridges` leaves them able to ask the old operations.
    auto bridge = std::make_shared<const EffectsBridgeOps>(
        EffectsBridgeOps{std::move(set_chain_handle), std::move(get_chain_handle_in_use), backend});
    // A null backend matches nothing. Attaching A, null and A again leaves two entries, the first
    // with A's newer operations.
    const auto same = std::find_if(c.bridges.begin(), c.bridges.end(),
                                   [&](const BridgePtr& b) { return backend && b->backend == backend; });
    if (same != c.bridges.end())
        *same = bridge;
    else
        c.bridges.push_back(bridge);
    // Comes after the bridge is stored: if the back end's setter throws, the caller gets the
    // exception but later swaps still reach this bridge.
    c.give_chain_locked(bridge);
}

void VstService::disconnect_effects_bridge() {
    std::lock_guard guard(_core->lock);
    // Only this list is emptied; the `given` lists hold their own references, which the release
    // worker goes on asking.
    _core->bridges.clear();
}

void VstService::set_processing_format(int sample_rate, int block_size, int channels) {
    std::shared_ptr<Core> core = _core;
    bool rate_changed = false, size_changed = false, channels_changed = false;
    ControlSubmit submit;
    {
        std::lock_guard guard(core->lock);
        rate_changed = sample_rate != core->sample_rate;
        size_changed = block_size != core->block_size;
        channels_changed = channels != core->channels;
        core->sample_rate = sample_rate;
        core->block_size = block_size;
        core->channels = channels;
        // Going from 44100/512/2 to 48000/512/2 sets only `rate_changed`, so the plug-ins get a
        // new rate and the chain is not rebuilt.
        if (!rate_changed && !size_changed && !channels_changed) return;
        // With no slots there is no plug-in code to reach, so this runs on the caller's thread and
        // needs no submitter.
        if (core->_slots.empty()) {
            if (channels_changed) core->swap_chain_locked();
            return;
        }
        submit = core->control_submit;
    }
    // Called on a copy after the lock is released: the task takes the same lock on the control
    // thread, so a submitter that waited for it would otherwise deadlock.
    if (!submit) throw Error("VST control executor is not configured");
    // The task carries this call's values, not the fields, which later calls may change.
    submit([core, sample_rate, block_size, rate_changed, size_changed, channels_changed] {
        core->claim_control_thread();
        std::lock_guard guard(core->lock);
        if (rate_changed || size_changed) {
            for (const SlotPtr& slot : core->_slots) {
                if (!slot->plugin) continue;
                if (rate_changed) {
                    try {
                        slot->plugin->update_sample_rate(static_cast<double>(sample_rate));
                    } catch (const std::exception& e) {
                        // One plug-in refusing the rate keeps its old one; the others still get it.
                        log_line(core->logger, LogLevel::Warning, "[VST] ",
                                 slot->plugin_id + " keeps its sample rate: " + e.what());
                    }
                }
                if (size_changed) {
                    try {
                        slot->plugin->update_block_size(block_size);
                    } catch (const std::exception& e) {
                        // As above.
                        log_line(core->logger, LogLevel::Warning, "[VST] ",
                                 slot->plugin_id + " keeps its block size: " + e.what());
                    }
                }
            }
        }
        // The rebuild reads the `channels` field as it stands now, so of two queued changes both
        // build with the latest count.
        if (channels_changed) core->swap_chain_locked();
    });
}

// The index holds only until the next chain change, since the lock is released on return.
int VstService::_index_by_id(const std::string& plugin_id) const {
    std::lock_guard guard(_core->lock);
    for (std::size_t i = 0; i < _core->_slots.size(); ++i)
        if (_core->_slots[i]->plugin_id == plugin_id) return static_cast<int>(i);
    return -1;
}

int VstService::index_by_id(const std::optional<std::string>& plugin_id) const {
    // A missing or blank id becomes the empty text, which add_plugin never gives a slot, rather
    // than an error.
    return _index_by_id(strip_blanks_utf8(plugin_id.value_or("")));
}

// "/usr/lib/vst/Reverb.so" gives "Reverb.so", extension kept; a path ending in "/" leaves nothing
// after the cut and gives "VST".
std::string VstService::_name_for_path(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');
    const std::string last = cut == std::string::npos ? path : path.substr(cut + 1);
    const std::string name = strip_blanks_utf8(last);
    return name.empty() ? "VST" : name;
}

// Rows follow chain order, so a row number is the index the other calls take.
QVariantList VstService::list_views() const {
    std::lock_guard guard(_core->lock);
    QVariantList out;
    for (const SlotPtr& s : _core->_slots) out.append(PluginView{s->plugin_id, _name_for_path(s->path), s->path}.to_dict());
    return out;
}

std::vector<OrderedJson> VstService::scan_get_cached() const { return _scanner->get_cached(); }

void VstService::scan_start(VstScanService::ProgressFn on_progress, VstScanService::FinishedFn on_finished,
                            VstScanService::ErrorFn on_error) {
    _scanner->start(std::move(on_progress), std::move(on_finished), std::move(on_error));
}

void VstService::scan_stop() { _scanner->stop(); }

std::string VstService::get_plugin_id_at(int index) const {
    std::lock_guard guard(_core->lock);
    const SlotPtr s = _core->slot_at(index);
    return s ? s->plugin_id : std::string();
}

void VstService::set_plugin_factory(PluginFactory factory) {
    std::lock_guard guard(_core->lock);
    _core->factory = std::move(factory);
}

// The release worker takes a released chain off this list and queues its clean-ups under one hold
// of this lock.
std::size_t VstService::retired_chain_count() const {
    std::lock_guard guard(_core->lock);
    return _core->retired.size();
}

std::size_t VstService::cleanup_queue_size() const {
    std::lock_guard guard(_core->cleanup_lock);
    return _core->cleanup_q.size();
}

std::optional<VstService::SlotState> VstService::slot_state(int index) const {
    std::lock_guard guard(_core->lock);
    const SlotPtr s = _core->slot_at(index);
    if (!s) return std::nullopt;
    // Filled by position, so the order must match SlotState's declaration; swapped strings would
    // still compile. `plugin` shares the live instance and keeps it alive after the slot is gone.
    return SlotState{s->plugin_id,      s->path,           s->type_key,           s->plugin,      s->selected_preset,
                     s->default_params, s->editor_parent_hwnd, s->editor_open, s->editor_opening};
}

OrderedJson VstService::presets_snapshot() const {
    std::lock_guard guard(_core->lock);
    return _core->presets;
}

}  // namespace vantoli
