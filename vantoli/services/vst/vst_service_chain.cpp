// The chain: adding, removing, moving and clearing plug-ins, the swap of the native chain under
// the running audio, the release of replaced chains and the deferred closing of removed plug-ins.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/services/vst/vst_service_core.h"

namespace vantoli {

namespace {

// The release asks every 5 ms for the first 400 questions about a chain and then more slowly: a
// chain is never released while its back end may still run it.
constexpr int kFastPolls = 400;
constexpr double kFastPollSec = 0.005;
constexpr double kSlowPollSec = 0.05;

void run_cleanups_now(const std::vector<VstService::CleanupFn>& fns, const LoggerPtr& logger) {
    for (const auto& fn : fns) {
        try {
            if (fn) fn();
        } catch (const std::exception& e) {
            // A failing clean-up must not keep the next one from running.
            log_line(logger, LogLevel::Warning, "[VST] ", std::string("an effects clean-up failed: ") + e.what());
        }
    }
}

void close_quietly(VstChain& chain) noexcept { chain.close(); }

// Chains the audio may still run when their service goes: never freed, and so their plug-ins
// never closed, before the process ends. Reachable to the end, and never destroyed.
void keep_to_the_end(std::vector<RetiredChain> records) {
    static auto* m = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<VstChain>>;
    std::lock_guard guard(*m);
    for (RetiredChain& r : records) kept->push_back(std::move(r.chain));
}

struct Answer {
    bool may_run = true;
    std::string failure;  // why a back end could not answer
};

// Whether any back end that was given the chain at `address` may still run it; one that fails to
// answer may. Never waits: a back end answers from atomics.
Answer ask_back_ends(const std::vector<BridgePtr>& given, std::uintptr_t address) {
    Answer a{false, {}};
    for (const BridgePtr& b : given) {
        try {
            a.may_run = b->in_use().may_use(address);
        } catch (const std::exception& e) {
            a = Answer{true, e.what()};
        } catch (...) {
            a = Answer{true, "unknown error"};
        }
        if (a.may_run) break;
    }
    return a;
}

// The release worker: one round of questions after another until no chain is left; after a
// cancel, one last round, and what is still maybe in use is kept to the end.
void release_loop(const std::shared_ptr<VstService::Core>& core, const CancelToken& token) {
    for (;;) {
        const bool last_round = token.cancelled();
        std::vector<std::tuple<std::shared_ptr<VstChain>, std::uintptr_t, std::vector<BridgePtr>>> asks;
        {
            std::lock_guard guard(core->lock);
            if (core->retired.empty()) {
                core->release_running = false;
                return;
            }
            for (const RetiredChain& r : core->retired) asks.emplace_back(r.chain, r.address, r.given);
        }
        // Asked outside the service lock: no answer waits for a change of the chain, nor holds one up.
        std::vector<std::pair<std::shared_ptr<VstChain>, Answer>> answers;
        for (auto& [chain, address, given] : asks) answers.emplace_back(chain, ask_back_ends(given, address));
        asks.clear();

        std::vector<RetiredChain> released, abandoned;
        std::vector<std::string> failures;
        bool fast = false, done = false;
        {
            std::lock_guard guard(core->lock);
            auto& r = core->retired;
            for (auto it = r.begin(); it != r.end();) {
                const auto found = std::find_if(answers.begin(), answers.end(),
                                                [&](const auto& x) { return x.first == it->chain; });
                const Answer* a = found != answers.end() ? &found->second : nullptr;
                if (a && !a->may_run) {
                    // The chain leaves the retired list and its clean-ups join the queue in one
                    // step under the service lock: whoever sees either change also sees the other.
                    close_quietly(*it->chain);
                    if (!it->cleanups.empty()) core->enqueue_cleanup(std::move(it->cleanups));
                    released.push_back(std::move(*it));
                    it = r.erase(it);
                    continue;
                }
                if (a && !a->failure.empty() && !it->failure_logged) {
                    it->failure_logged = true;
                    failures.push_back(a->failure);
                }
                ++it->polls;
                fast = fast || it->polls < kFastPolls;
                ++it;
            }
            if (last_round) {
                abandoned = std::move(r);
                r.clear();
            }
            done = r.empty();
            if (done) core->release_running = false;
        }
        // Outside the lock: a record may hold the last reference to its back end.
        released.clear();
        for (const std::string& f : failures)
            log_line(core->logger, LogLevel::Warning, "[VST] ",
                     "the back end cannot tell whether a replaced effects chain is still in use (" + f +
                         "); it stays loaded until it can");
        if (!abandoned.empty()) {
            log_line(core->logger, LogLevel::Warning, "[VST] ",
                     std::to_string(abandoned.size()) +
                         " replaced effects chain(s) may still be in use as the effects service ends; they stay "
                         "loaded until the process ends");
            keep_to_the_end(std::move(abandoned));
        }
        if (done) return;
        token.wait_for(fast ? kFastPollSec : kSlowPollSec);
    }
}

}  // namespace

void VstService::Core::retire_locked(RetiredChain r) {
    retired.push_back(std::move(r));
    if (release_running) return;
    std::shared_ptr<Core> self = shared_from_this();
    // Refused only once the service is going, or when no thread can be made (the group logs
    // that): the chain then stays until the next retirement starts a worker, or to the end.
    release_running = releases.start("VstChainRelease", [self](const CancelToken& token) { release_loop(self, token); });
}

void VstService::Core::stop_releases(double limit_sec) {
    releases.cancel_all();
    if (!releases.join_for(limit_sec))
        log_line(logger, LogLevel::Warning, "[VST] ",
                 "the effects chain release did not end in time; it ends on its own");
}

void VstService::Core::enqueue_cleanup(std::vector<CleanupFn> fns) {
    std::function<void()> queued;
    {
        std::lock_guard guard(cleanup_lock);
        for (auto& fn : fns) cleanup_q.push_back(std::move(fn));
        queued = cleanup_queued;
    }
    if (queued) queued();
}

void VstService::Core::give_chain_locked(const BridgePtr& bridge) {
    const std::uintptr_t address = chain ? chain->rt_ptr() : 0;
    if (address != 0) {
        const bool known = std::any_of(given.begin(), given.end(), [&](const BridgePtr& b) {
            return b == bridge || (bridge->backend && b->backend == bridge->backend);
        });
        if (!known) given.push_back(bridge);
    }
    bridge->set_chain_handle(address);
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
    std::vector<BridgePtr> old_given;
    old_given.swap(given);
    chain = fresh;
    chain_address.store(fresh_address);

    // Every connected back end hears of the new chain, also when one before it fails to take it.
    std::exception_ptr failure;
    const std::vector<BridgePtr> connected = bridges;
    for (const BridgePtr& b : connected) {
        try {
            give_chain_locked(b);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    const auto done = [&] {
        if (failure) std::rethrow_exception(failure);
    };
    if (!old || old_address == 0) {
        run_cleanups_now(cleanup_on_drop, logger);
        return done();
    }
    // Free at once what no back end was given, and, with none connected any more, what none of
    // those that were given it may still run: a back end closed normally has let go of it, one
    // whose output would not close (its control thread hung) has not.
    const bool free_now = old_given.empty() || (connected.empty() && !ask_back_ends(old_given, old_address).may_run);
    if (free_now) {
        run_cleanups_now(cleanup_on_drop, logger);
        close_quietly(*old);
        return done();
    }
    if (connected.empty())
        log_line(logger, LogLevel::Warning, "[VST] ",
                 "a replaced effects chain may still run in an output that did not close; it stays loaded until "
                 "that output lets go of it");
    // Kept until none of the back ends given it reports it; one that failed to take the new
    // address above may well still run it.
    RetiredChain r;
    r.chain = old;
    r.address = old_address;
    r.cleanups = std::move(cleanup_on_drop);
    r.given = std::move(old_given);
    retire_locked(std::move(r));
    done();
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

    // The load runs without the service lock: a plug-in may take seconds to load, and the bus
    // thread reads the chain (and the transport connects its back ends) under that lock. Only this
    // thread changes the slots, so nothing else can add or remove one meanwhile.
    std::shared_ptr<Hostling> plugin;
    int loaded_rate = 0, loaded_block = 0;
    {
        std::lock_guard guard(c.lock);
        plugin = c.make_plugin();
        loaded_rate = c.sample_rate;
        loaded_block = c.block_size;
    }
    plugin->load(path, static_cast<double>(loaded_rate), loaded_block);

    std::lock_guard guard(c.lock);
    // A format that changed during the load reached the plug-ins already in the chain (or only the
    // record, with none); the new one hears of it here.
    try {
        if (c.sample_rate != loaded_rate) plugin->update_sample_rate(static_cast<double>(c.sample_rate));
        if (c.block_size != loaded_block) plugin->update_block_size(c.block_size);
    } catch (const std::exception& e) {
        // It keeps the format it was loaded with, as a plug-in that refuses a change does.
        log_line(c.logger, LogLevel::Warning, "[VST] ", path + " keeps the format it was loaded with: " + e.what());
    }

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
    } catch (const std::exception& e) {
        // Without its kind the plug-in has no presets.
        log_line(c.logger, LogLevel::Warning, "[VST] ", path + " does not tell its kind: " + e.what());
        slot->type_key.clear();
    }
    try {
        slot->default_params = plugin->get_params_bulk();
    } catch (const std::exception& e) {
        // Without them the empty preset cannot bring the load-time values back.
        log_line(c.logger, LogLevel::Warning, "[VST] ", path + " does not tell its values: " + e.what());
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
        } catch (const std::exception& e) {
            // A failing clean-up must not keep the next one from running.
            log_line(c.logger, LogLevel::Warning, "[VST] ", std::string("an effects clean-up failed: ") + e.what());
        }
    }
}

}  // namespace vantoli
