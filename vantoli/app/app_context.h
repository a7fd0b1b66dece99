#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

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

// The composition root of the primary instance: creates the bus and every service in a fixed
// order, asks storage for the saved state, and at quit saves it all and stops everything in
// order. Its one subscription watches the state loads, so that a quit never asks an owner for
// state it has not been given yet.
class AppContext {
public:
    // `bus` replaces the context's own bus (a test watches the bus from the first message).
    explicit AppContext(const QString& ui_mode = "qt", std::shared_ptr<EventBus> bus = nullptr);
    ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    // Asks every state owner to export its state to storage.
    void request_persist();
    // The whole quit sequence in one blocking call; no error leaves it. Unless a desktop window
    // has posted the resume point, the quit takes it from the transport and the playlists first.
    void shutdown_gracefully(double timeout_sec = 2.5);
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
    void _post_exports(const std::vector<std::int64_t>& keys);

    struct LoadWatch;
    QString _ui_mode;
    std::vector<std::int64_t> _state_keys;
    std::shared_ptr<LoadWatch> _loads;
    std::optional<EventBus::HandlerId> _loads_sub;
    std::atomic<bool> _resume_point_posted{false};
};

}  // namespace vantoli
