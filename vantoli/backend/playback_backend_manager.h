#pragma once

// Owns the selected playback back end and performs serialized transactional switches.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "vantoli/backend/playback_backend.h"

namespace vantoli {

// The outcome of one switch, handed to the completion callback.
struct BackendSwitchResult {
    bool success = false;
    std::string previous_backend_id;
    std::string selected_backend_id;
    std::string error{};

    bool operator==(const BackendSwitchResult&) const = default;
};

// Run on every freshly created back end before it becomes active (or the switch goes on). It gets
// the back end as the manager holds it, so it may hand out a hold on it.
using PrepareBackend = std::function<void(const PlaybackBackendPtr& backend)>;
// Receives a switch's outcome on the switch thread, with no manager lock held.
using SwitchCompleted = std::function<void(const BackendSwitchResult&)>;

struct CapabilityOptions {
    bool activate = true;  // create and prepare the selected back end when none is active
    PrepareBackend prepare{};
};

struct SwitchOptions {
    // Given while playing: the old back end is stopped and the target started with this request.
    std::optional<PlaybackRequest> resume_request{};
    // Restarts the old back end after a failure; the resume request serves when absent.
    std::optional<PlaybackRequest> rollback_request{};
    PrepareBackend prepare{};
    SwitchCompleted completed{};
};

// Lock order: the caller's lock, then the switch lock (held while back ends are created, driven,
// replaced or closed), then the short field lock, then a settings slot's own lock. `snapshot`,
// `active_backend`, the settings operations and a capability query without activation take only
// the short locks, so polling never waits behind an activation or a switch.
class PlaybackBackendManager {
public:
    // Selects `initial_backend_id` when it is available, else the first available back end.
    // Throws Error "no playback backend is available" when there is none. Creates no back end.
    PlaybackBackendManager(std::shared_ptr<const PlaybackBackendRegistry> registry,
                           BackendDependencies dependencies, std::string_view initial_backend_id = "ffav");
    virtual ~PlaybackBackendManager();
    PlaybackBackendManager(const PlaybackBackendManager&) = delete;
    PlaybackBackendManager& operator=(const PlaybackBackendManager&) = delete;

    std::string selected_backend_id() const;
    bool switching() const;
    std::vector<BackendDescriptor> descriptors() const;
    std::vector<std::string> available_backend_ids() const;

    PlaybackBackendPtr active_backend() const;
    // The active back end, created and prepared first when there is none. A failing preparation
    // closes the candidate and passes its failure on; nothing becomes active.
    PlaybackBackendPtr ensure_active(const PrepareBackend& prepare = {});
    // A failing back-end start passes to the caller; the back end stays active.
    void start(const PlaybackRequest& request, const PrepareBackend& prepare = {});
    // Never creates a back end.
    void stop();
    // The active back end's pause (none without one): the position it holds, if it does.
    std::optional<double> pause();
    // The active back end's resume; with none active, a start as `start` makes it.
    void resume(const PlaybackRequest& request, const PrepareBackend& prepare = {});
    // Cuts short the waits of the back-end start now running, if any (an activation's, a
    // switch's or its rollback's), so that the stop or start the caller is about to queue
    // comes sooner. Takes only the field lock, never the switch lock; never waits.
    void interrupt_start();
    // False without an active back end or when the back end leaves the seek to the caller.
    bool seek(double position_sec);
    // Never fails: a failing back end yields a default snapshot carrying the failure's text.
    PlaybackSnapshot snapshot() const;

    // The back end as capability `T`, or null when there is none or it does not offer `T`.
    template <class T>
    std::shared_ptr<T> capability(const CapabilityOptions& options = {}) {
        return as_capability<T>(options.activate ? ensure_active(options.prepare) : active_backend());
    }

    // Waits for a running activation or switch, then closes the active back end. The manager
    // stays usable: the next activation creates the selected back end again.
    void close();

    // Accepts (true) or refuses (false) at once; the switch then runs on its own thread and ends
    // with `options.completed`, always, with a failure result when anything goes wrong. Refused:
    // an unavailable or unknown identifier, the selected one, a switch already running, or a
    // switch thread that cannot be started.
    bool switch_async(std::string_view backend_id, SwitchOptions options = {});

    // The current settings of a back end, as a snapshot that later changes leave as it is;
    // empty: the selected one. Throws ValueError "unknown playback backend: <id>".
    PlaybackBackendSettingsPtr settings(std::string_view backend_id = {}) const;
    // Changes a back end's settings (empty: the selected one's): `change` edits a copy of the
    // current snapshot, which then replaces it; the back end reads it at its next start. Returns
    // the new snapshot. Throws like settings(), and passes on what `change` throws, with nothing
    // changed.
    PlaybackBackendSettingsPtr update_settings(std::string_view backend_id,
                                               const std::function<void(PlaybackBackendSettings&)>& change);
    // Identifier to settings mapping, for every registered back end in registration order.
    nlohmann::ordered_json export_settings() const;
    // Replaces the settings of each back end named in `values` by the stored ones; unknown
    // identifiers and values that are not mappings are skipped. A value that cannot be converted stops the import with its error; the entries
    // before it stay applied.
    void import_settings(const nlohmann::ordered_json& values);
    // Chooses the back end while none is active and no switch runs; false otherwise.
    bool select_before_activation(std::string_view backend_id);

protected:
    // Starts the switch thread; throws when it cannot be started.
    virtual void start_switch_thread(const std::string& name, std::function<void()> body);

private:
    struct State;
    // Held by the switch thread too, which nobody joins.
    std::shared_ptr<State> _s;
};

}  // namespace vantoli
