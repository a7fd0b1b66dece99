#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/core/worker_thread.h"

namespace vantoli {

class SingleInstanceGuard;
class MediaCacheService;
class PlaybackBackendManager;
class TransportService;
class CoordinatorService;
class PlaylistsService;
class MediaCacheBusHandler;
class StorageService;
class StorageBusHandler;
class WaveformService;
class BookmarksService;
class BookLibraryService;
class BookLibraryBusHandler;
class CliLaunchService;
class PortAudioKeeper;
class PlaybackWatch;
struct AutosaveClock;

// The composition root of the primary instance: creates the bus and every service in a fixed
// order, asks storage for the saved state, saves it again every little while as the program
// runs (sooner after the listening place moved), and at quit saves it all and stops everything
// in order. Each save hands storage the state of every owner at once, in one write. It watches
// the state loads, so that no save ever asks an owner for state it has not been given yet, and
// the transport's reports, for the resume point, which a Stop keeps at once.
class AppContext {
public:
    // How often the state is saved while the program runs, unless VANTOLI_SAVE_PERIOD_SEC says
    // otherwise (seconds; 0 turns the periodic save off).
    static constexpr double DEFAULT_SAVE_PERIOD_SEC = 30.0;
    // After the listening place moved (a start, another track, a pause or a resume, a seek, a
    // Stop), the state is saved once the new place is known and no further move has come for
    // MOVE_QUIET_SEC, so a burst of seeks or skips costs one save once it settles (a burst that
    // goes on is saved MOVED_SAVE_PACE_SEC after its first move all the same); then, while a track
    // plays, at this pace until a period has passed since the move (paused or stopped, the place
    // stands, and the next round comes at the period). Rounds are never closer than the gap.
    static constexpr double MOVE_QUIET_SEC = 0.5;
    static constexpr double MOVED_SAVE_PACE_SEC = 5.0;
    static constexpr double MIN_SAVE_GAP_SEC = 1.0;
    // How long request_persist waits for the owners' state.
    static constexpr double PERSIST_WAIT_SEC = 2.5;
    static double save_period_from_environment();

    // `bus` replaces the context's own bus (a test watches the bus from the first message).
    // `save_period_sec` replaces the environment's period; 0 or less: no periodic save.
    explicit AppContext(const QString& ui_mode = "qt", std::shared_ptr<EventBus> bus = nullptr,
                        std::optional<double> save_period_sec = std::nullopt);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // Asks every state owner for its state and hands storage all of it as one write; waits for
    // the owners (at most PERSIST_WAIT_SEC), not for the write.
    void request_persist();
    // The whole quit sequence in one blocking call; no error leaves it. Unless a desktop window
    // has posted the resume point, the quit takes it from the transport and the playlists first.
    // True when storage reported every owned blob saved; a blob whose save failed or was not
    // reported in time is asked for once more, and the keys still unsaved are logged.
    bool shutdown_gracefully(double timeout_sec = 2.5);
    // A quit has run and left state unsaved: the program then ends with a failure status.
    bool state_lost_at_quit() const { return _state_lost_at_quit; }
    // The period the context saves at; 0 when it does not.
    double save_period_sec() const { return _save_period_sec; }
    // The desktop window's quit has posted the resume point (BM_UPDATE_LAST_PLAYING): the quit
    // then leaves it alone.
    void note_resume_point_posted() { _resume_point_posted = true; }

    const QString& ui_mode() const { return _ui_mode; }

    LoggerPtr logger;
    std::unique_ptr<SingleInstanceGuard> _instance_guard;
    std::shared_ptr<EventBus> event_bus;
    std::shared_ptr<MediaCacheService> media_cache_service;
    std::unique_ptr<MediaCacheBusHandler> media_cache_bus;
    std::shared_ptr<PlaybackBackendManager> backend_manager;
    std::shared_ptr<CoordinatorService> coordinator_service;  // owns its gateway
    std::shared_ptr<TransportService> transport_service;  // owns its gateway
    std::shared_ptr<PlaylistsService> playlists_service;  // owns its gateway and runtime
    std::shared_ptr<BookmarksService> bookmarks_service;  // owns its gateway
    std::shared_ptr<WaveformService> waveform_service;    // owns its gateway
    std::shared_ptr<BookLibraryService> book_library_service;
    std::unique_ptr<BookLibraryBusHandler> book_library_bus;
    std::shared_ptr<StorageService> storage_service;
    std::unique_ptr<StorageBusHandler> storage_bus;
    // Last: it is built after every other service and goes first.
    std::shared_ptr<CliLaunchService> cli_launch_service;

protected:
    // Marks the state of `store_key` as owned by a service that exists: it is exported and
    // waited for at quit.
    void _owns_state(std::int64_t store_key);

private:
    void _logger_init();
    void _create_services(std::shared_ptr<EventBus> bus);
    void _request_state_load();
    // The owned keys whose stored state has reached its owner (or was never asked for); an
    // owner still waiting for its state would hand back an empty one over the stored copy.
    std::vector<std::int64_t> _loaded_state_keys() const;
    void _start_autosave();
    void _stop_autosave();

    struct LoadWatch;
    struct Autosave;
    QString _ui_mode;
    std::vector<std::int64_t> _state_keys;
    std::shared_ptr<LoadWatch> _loads;
    std::optional<EventBus::HandlerId> _loads_sub;
    std::atomic<bool> _resume_point_posted{false};
    double _save_period_sec = 0.0;
    // The listening place, followed from the start whatever the period (a Stop keeps it, and the
    // quit saves it), and when the periodic save runs next.
    std::shared_ptr<AutosaveClock> _clock;
    std::shared_ptr<PlaybackWatch> _watch;
    std::shared_ptr<Autosave> _autosave;
    std::unique_ptr<WorkerThread> _autosave_thread;
    // The program's hold on PortAudio, from the start to the end of the quit.
    std::unique_ptr<PortAudioKeeper> _portaudio;
    bool _state_lost_at_quit = false;
};

}  // namespace vantoli
