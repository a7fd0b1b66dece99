/*
 * Creates, drives and replaces the one active playback back end. The calls that start, stop,
 * pause, resume, seek or close it take the switch lock first, while the short field lock covers
 * just the reads and writes of the shared State. A switch is accepted by switch_async, which
 * raises the switching flag, and then runs as run_switch on the switch thread, where transaction
 * either commits the new back end or goes back to the old one. Settings live in per-back-end slots
 * that outlast the back ends created from them.
 */
#include "vantoli/backend/playback_backend_manager.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "vantoli/core/errors.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

using Json = nlohmann::ordered_json;

namespace {

// Turns a caught exception into text by throwing it again and sorting it by type. The pointer must
// not be null; the callers here pass std::current_exception() from inside a handler.
std::string describe(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// Shared rather than owned by the manager alone, so a switch still running keeps its locks and
// fields alive after the manager is destroyed.
struct PlaybackBackendManager::State {
    // Set in the constructor and not reassigned afterwards, which is why it is read without the
    // field lock.
    std::shared_ptr<const PlaybackBackendRegistry> registry;
    BackendDependencies dependencies;

    mutable std::mutex lock;                  // guards the four fields below; never held across calls out
    // Recursive because start and resume hold it while they call ensure_active, which takes it
    // again on the same thread.
    std::recursive_mutex switch_lock;         // serialises everything that drives the back end
    std::string selected_backend_id;
    // One slot per registered back end, fixed at construction; each slot guards its own snapshot.
    std::vector<std::pair<std::string, PlaybackBackendSettingsSlotPtr>> settings;
    // Null before the first activation and after close(); selected_backend_id then names the back
    // end that the next activation creates.
    PlaybackBackendPtr active;
    PlaybackBackendPtr starting;  // the back end whose start runs now, for interrupt_start
    bool switching = false;

    // Kept apart from the field lock so that launching a thread does not hold up callers that only
    // read state.
    std::mutex thread_lock;
    WorkerThread switch_thread;

    void warn(const std::string& text) const {
        log_line(dependencies.logger, LogLevel::Warning, "[PLAYBACK-BACKEND] ", text);
    }

    // Compares exactly, so the identifier must already be normalised. The registry is asked anew
    // on each call.
    bool is_available(const std::string& id) const {
        const auto ids = registry->available_backend_ids();
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

    // The caller holds the field lock. The slot comes back as a shared pointer, so it can be used
    // after that lock is released.
    PlaybackBackendSettingsSlotPtr settings_locked(const std::string& key) const {
        for (const auto& [id, s] : settings)
            if (id == key) return s;
        throw ValueError("unknown playback backend: " + key);
    }

    // An empty identifier means the selected back end, resolved under the same lock as the lookup
    // so the selection cannot change in between.
    PlaybackBackendSettingsSlotPtr settings_for(std::string_view backend_id) const {
        std::lock_guard g(lock);
        const std::string key =
            backend_id.empty() ? selected_backend_id : normalize_backend_id(backend_id);
        return settings_locked(key);
    }

    // Returns its own hold on the back end, so the object stays alive for the caller even if a
    // switch or close() drops it meanwhile.
    PlaybackBackendPtr active_backend() const {
        std::lock_guard g(lock);
        return active;
    }

    // Runs `begin` (a start, or a resume that may start anew) while `backend` is known as the one
    // starting, so interrupt_start reaches it.
    template <typename Begin>
    void while_starting(const PlaybackBackendPtr& backend, Begin&& begin) {
        {
            std::lock_guard g(lock);
            starting = backend;
        }
        // A destructor does the clearing so that a start that throws does not leave a stale back
        // end for interrupt_start to find. The field lock is free while begin() runs; otherwise
        // interrupt_start would wait for the very start it is meant to cut short.
        struct ClearStarting {
            State* s;
            ~ClearStarting() {
                std::lock_guard g(s->lock);
                s->starting.reset();
            }
        } clear{this};
        begin();
    }
    void start_backend(const PlaybackBackendPtr& backend, const PlaybackRequest& request) {
        while_starting(backend, [&] { backend->start(request); });
    }
    void resume_backend(const PlaybackBackendPtr& backend, const PlaybackRequest& request) {
        while_starting(backend, [&] { backend->resume(request); });
    }

    // Holds the switch lock from the check to the publication, so of two threads arriving together
    // one creates the back end and the other finds it active. Creation and preparation run without
    // the field lock, which lets snapshot polling go on.
    PlaybackBackendPtr ensure_active(const PrepareBackend& prepare) {
        std::lock_guard sl(switch_lock);
        std::string id;
        PlaybackBackendSettingsSlotPtr s;
        {
            std::lock_guard g(lock);
            if (active) return active;
            id = selected_backend_id;
            s = settings_locked(id);
        }
        PlaybackBackendPtr candidate = registry->create(id, s, dependencies);
        if (prepare) {
            try {
                prepare(candidate);
            } catch (...) {
                candidate->close();  // a failing close replaces the preparation's failure
                throw;
            }
        }
        std::lock_guard g(lock);
        active = candidate;
        return candidate;
    }

    // Runs with the switch lock held. The target is created and prepared first, so a failure there
    // leaves the old back end playing undisturbed. Suppose "a" is playing and the start of "b"
    // throws: "a" was already stopped, so "b" is closed, "a" is started again, and the result is
    // {false, "a", "a", error}. Without a resume request nothing is stopped or started; the target
    // merely takes the old one's place.
    BackendSwitchResult transaction(const std::string& requested, const std::string& previous_id,
                                    const SwitchOptions& options) {
        PlaybackBackendPtr candidate;
        PlaybackBackendPtr old = active_backend();
        bool old_stopped = false;
        try {
            candidate = registry->create(requested, settings_for(requested), dependencies);
            if (options.prepare) options.prepare(candidate);
            if (options.resume_request && old) {
                // Counted as stopped before the call: a failing stop still gets the rollback start.
                old_stopped = true;
                old->stop();
            }
            if (options.resume_request) start_backend(candidate, *options.resume_request);
            {
                // The commit point. Both fields change under one lock, so no holder of the lock
                // sees the new back end beside the old identifier.
                std::lock_guard g(lock);
                active = candidate;
                selected_backend_id = requested;
            }
            // The active field holds the back end now. Letting go here keeps the handler below
            // from closing what has just become active.
            candidate.reset();
            if (old) {
                try {
                    old->close();
                } catch (...) {
                    // The switch stands; the old back end is let go whatever its close says.
                    warn("closing the previous back end failed: " + describe(std::current_exception()));
                }
            }
            return BackendSwitchResult{true, previous_id, requested, ""};
        } catch (...) {
            std::string error = describe(std::current_exception());
            // Null when the creation itself threw, in which case there is nothing to close.
            if (candidate) {
                try {
                    candidate->close();
                } catch (...) {
                    // The switch's own failure is what the caller hears.
                    warn("closing the refused back end failed: " + describe(std::current_exception()));
                }
                candidate.reset();
            }
            // Tells a stopped old back end from one that was never touched: starting the latter
            // again would disturb its playback.
            if (old_stopped && old && options.resume_request) {
                try {
                    start_backend(old, options.rollback_request ? *options.rollback_request : *options.resume_request);
                } catch (...) {
                    // The first failure stays in front, as in "no device; rollback failed: busy",
                    // so the caller sees both.
                    error += "; rollback failed: " + describe(std::current_exception());
                }
            }
            return BackendSwitchResult{false, previous_id, previous_id, error};
        }
    }

    void clear_switching() {
        std::lock_guard g(lock);
        switching = false;
    }

    // Body of the switch thread. It waits for the switch lock, so a switch accepted during a start
    // or stop begins once that call has returned.
    void run_switch(const std::string& requested, const std::string& previous_id, const SwitchOptions& options) {
        BackendSwitchResult result{false, previous_id, previous_id, ""};
        try {
            std::lock_guard sl(switch_lock);
            // Cleared before the switch lock is released, so a caller that waited on it sees the end.
            struct ClearOnExit {
                State* s;
                ~ClearOnExit() { s->clear_switching(); }
            } clear_on_exit{this};
            result = transaction(requested, previous_id, options);
        } catch (...) {
            // Whatever escapes still ends the switch, as a failure, with the old back end kept.
            result = BackendSwitchResult{false, previous_id, previous_id, describe(std::current_exception())};
        }
        clear_switching();
        if (options.completed) {
            try {
                options.completed(result);
            } catch (...) {
                // The caller's callback cannot disturb the manager; its state is final already.
                warn("the caller was not told the switch's end: " + describe(std::current_exception()));
            }
        }
    }
};

// When the wanted back end is unavailable, the first available one is selected instead: asking for
// "x" with "b" and "c" available selects "b".
PlaybackBackendManager::PlaybackBackendManager(std::shared_ptr<const PlaybackBackendRegistry> registry,
                                               BackendDependencies dependencies,
                                               std::string_view initial_backend_id)
    : _s(std::make_shared<State>()) {
    if (!registry) throw ValueError("registry is required");
    _s->registry = std::move(registry);
    _s->dependencies = std::move(dependencies);
    _s->selected_backend_id = normalize_backend_id(initial_backend_id);
    if (!_s->is_available(_s->selected_backend_id)) {
        const auto ids = _s->registry->available_backend_ids();
        if (ids.empty()) throw Error("no playback backend is available");
        _s->selected_backend_id = ids.front();
    }
    // Slots are made for all descriptors, not just the available back ends, so settings can be
    // read and imported for one that cannot run at present.
    for (const auto& d : _s->registry->descriptors())
        _s->settings.emplace_back(d.backend_id, std::make_shared<PlaybackBackendSettingsSlot>());
}

PlaybackBackendManager::~PlaybackBackendManager() = default;

std::string PlaybackBackendManager::selected_backend_id() const {
    std::lock_guard g(_s->lock);
    return _s->selected_backend_id;
}

bool PlaybackBackendManager::switching() const {
    std::lock_guard g(_s->lock);
    return _s->switching;
}

std::vector<BackendDescriptor> PlaybackBackendManager::descriptors() const { return _s->registry->descriptors(); }

std::vector<std::string> PlaybackBackendManager::available_backend_ids() const {
    return _s->registry->available_backend_ids();
}

PlaybackBackendPtr PlaybackBackendManager::active_backend() const { return _s->active_backend(); }

PlaybackBackendPtr PlaybackBackendManager::ensure_active(const PrepareBackend& prepare) {
    return _s->ensure_active(prepare);
}

// One hold of the switch lock spans activation and start, so no switch can replace the back end
// between the two. If the preparation throws, no start is attempted.
void PlaybackBackendManager::start(const PlaybackRequest& request, const PrepareBackend& prepare) {
    std::lock_guard sl(_s->switch_lock);
    _s->start_backend(ensure_active(prepare), request);
}

void PlaybackBackendManager::stop() {
    std::lock_guard sl(_s->switch_lock);
    if (auto backend = active_backend()) backend->stop();
}

std::optional<double> PlaybackBackendManager::pause() {
    std::lock_guard sl(_s->switch_lock);
    auto backend = active_backend();
    return backend ? backend->pause() : std::nullopt;
}

// An active back end was prepared when it was created, so the preparation is passed on only when a
// new one has to be made.
void PlaybackBackendManager::resume(const PlaybackRequest& request, const PrepareBackend& prepare) {
    std::lock_guard sl(_s->switch_lock);
    if (auto backend = active_backend()) return _s->resume_backend(backend, request);
    _s->start_backend(ensure_active(prepare), request);
}

// The call is made after the field lock is released, on a held copy. The start may end in between,
// so the interrupt can reach a back end that has already finished starting.
void PlaybackBackendManager::interrupt_start() {
    PlaybackBackendPtr backend;
    {
        std::lock_guard g(_s->lock);
        backend = _s->starting;
    }
    if (backend) backend->interrupt_start();
}

bool PlaybackBackendManager::seek(double position_sec) {
    std::lock_guard sl(_s->switch_lock);
    auto backend = active_backend();
    return backend ? backend->seek(position_sec) : false;
}

// Takes no switch lock, so the back end may be asked for its snapshot while another thread is
// starting or stopping it.
PlaybackSnapshot PlaybackBackendManager::snapshot() const {
    auto backend = active_backend();
    if (!backend) return PlaybackSnapshot{};
    try {
        return backend->snapshot();
    } catch (...) {
        PlaybackSnapshot failed;
        failed.error = describe(std::current_exception());
        return failed;
    }
}

void PlaybackBackendManager::close() {
    std::lock_guard sl(_s->switch_lock);
    PlaybackBackendPtr old;
    {
        std::lock_guard g(_s->lock);
        // Taken out before it is closed, so readers find no back end rather than a closing one,
        // and a close that throws still leaves the manager ready for a new activation. The
        // selection is kept.
        old = std::move(_s->active);
        _s->active.reset();
    }
    if (old) old->close();
}

bool PlaybackBackendManager::switch_async(std::string_view backend_id, SwitchOptions options) {
    const std::string requested = normalize_backend_id(backend_id);
    if (!_s->is_available(requested)) return false;
    std::string previous_id;
    {
        std::lock_guard g(_s->lock);
        // Test and set share one lock hold, so of two simultaneous requests only one gets through.
        if (_s->switching || requested == _s->selected_backend_id) return false;
        _s->switching = true;
        previous_id = _s->selected_backend_id;
    }
    const std::string name = "PlaybackBackendSwitch-" + previous_id + "-to-" + requested;
    try {
        std::shared_ptr<State> state = _s;
        // The thread gets its own copies of the identifiers and takes over the options, so nothing
        // it uses depends on the caller's stack or on the manager object.
        start_switch_thread(name, [state, requested, previous_id, options = std::move(options)] {
            state->run_switch(requested, previous_id, options);
        });
    } catch (...) {
        // No thread, no switch: leave the manager able to accept the next request.
        _s->clear_switching();
        // The return value alone reports this refusal; the completion callback is not called here.
        return false;
    }
    return true;
}

void PlaybackBackendManager::start_switch_thread(const std::string& name, std::function<void()> body) {
    std::lock_guard g(_s->thread_lock);
    _s->switch_thread.start(name, std::move(body));
}

PlaybackBackendSettingsPtr PlaybackBackendManager::settings(std::string_view backend_id) const {
    return _s->settings_for(backend_id)->get();
}

PlaybackBackendSettingsPtr PlaybackBackendManager::update_settings(
    std::string_view backend_id, const std::function<void(PlaybackBackendSettings&)>& change) {
    return _s->settings_for(backend_id)->update(change);
}

Json PlaybackBackendManager::export_settings() const {
    Json out = Json::object();
    // The list of slots is fixed after construction, so it is walked without the field lock; each
    // slot hands out its own snapshot.
    for (const auto& [id, s] : _s->settings) out[id] = s->get()->to_dict();
    return out;
}

void PlaybackBackendManager::import_settings(const Json& values) {
    // Null counts as nothing stored and leaves the current settings as they are.
    if (values.is_null()) return;
    if (!values.is_object())
        throw TypeError(std::string("backend settings must be a mapping, not ") + values.type_name());
    for (const auto& [key, value] : values.items()) {
        // Keys that normalise to the same identifier share one slot, so the later entry replaces
        // the earlier.
        const std::string id = normalize_backend_id(key);
        PlaybackBackendSettingsSlotPtr slot;
        for (const auto& [sid, s] : _s->settings)
            if (sid == id) slot = s;
        if (!slot || !value.is_object()) continue;
        // A whole new snapshot: whoever still reads the old one keeps a consistent record.
        slot->set(PlaybackBackendSettings::from_dict(value));
    }
}

// Refused while a back end is active, since changing the identifier alone would not replace it;
// close() makes this usable again. Choosing the already selected back end succeeds here, whereas
// switch_async refuses it.
bool PlaybackBackendManager::select_before_activation(std::string_view backend_id) {
    const std::string id = normalize_backend_id(backend_id);
    if (!_s->is_available(id)) return false;
    std::lock_guard g(_s->lock);
    if (_s->active || _s->switching) return false;
    _s->selected_backend_id = id;
    return true;
}

}  // namespace vantoli
