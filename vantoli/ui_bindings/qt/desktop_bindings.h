#pragma once

// How the desktop window joins its widgets to the services: it builds the view facades in a
// fixed order, each given its command sources before the next is made, then the command adapters
// over them (each wires its facade's sources once and builds its router), then the media cache
// router and the routers of the stored state's and the adds' notices, and attaches the routers to the main router in the order they are offered every
// message. The main window calls this once, after its widgets exist; tests call it over a window
// of their own.
//
// The facades keep a reference to the window: whoever owns the result must drop the main router
// (or stop its deliveries) before the window's widgets go.

#include <memory>
#include <vector>

#include "vantoli/core/logger.h"
#include "vantoli/ui/abstract/command_source.h"
#include "vantoli/ui_bindings/core/add_notice_router.h"
#include "vantoli/ui_bindings/core/media_cache_router.h"
#include "vantoli/ui_bindings/core/state_notice_router.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

class AddNoticeAbstractView;
class BookLibraryAbstractView;
class BookLibraryViewAdapter;
class BookmarksAbstractView;
class BookmarksViewAdapter;
class CoordinatorAbstractView;
class CoordinatorViewAdapter;
class PlaylistsAbstractView;
class PlaylistsViewAdapter;
class DesktopViewOwner;
class StateNoticeAbstractView;
class KnownCommands;
class TransportAbstractView;
class TransportViewAdapter;
class VstAbstractView;
class VstViewAdapter;
class WaveFormAbstractView;
class WaveFormViewAdapter;

struct DesktopBindings {
    DesktopBindings();
    ~DesktopBindings();
    DesktopBindings(const DesktopBindings&) = delete;
    DesktopBindings& operator=(const DesktopBindings&) = delete;

    std::shared_ptr<CoordinatorAbstractView> coordinator_abstract_view;
    std::shared_ptr<TransportAbstractView> transport_abstract_view;
    std::shared_ptr<PlaylistsAbstractView> playlists_abstract_view;
    std::shared_ptr<BookLibraryAbstractView> book_library_abstract_view;
    std::shared_ptr<BookmarksAbstractView> bookmarks_abstract_view;
    std::shared_ptr<WaveFormAbstractView> waveform_abstract_view;
    // None when the window has no effects chain window.
    std::shared_ptr<VstAbstractView> vst_abstract_view;

    std::unique_ptr<CoordinatorViewAdapter> coordinator_adapter;
    std::unique_ptr<TransportViewAdapter> transport_adapter;
    std::unique_ptr<VstViewAdapter> vst_adapter;
    std::unique_ptr<PlaylistsViewAdapter> playlists_adapter;
    std::unique_ptr<BookLibraryViewAdapter> book_library_adapter;
    std::unique_ptr<BookmarksViewAdapter> bookmarks_adapter;
    std::unique_ptr<WaveFormViewAdapter> waveform_adapter;

    std::shared_ptr<MediaCacheUIRouter> media_cache_router;
    // Stored state put aside because it could not be read.
    std::shared_ptr<StateNoticeAbstractView> state_notice_view;
    std::shared_ptr<StateNoticeUIRouter> state_notice_router;
    // Files and folders an add could not open: the window's own adds and the command line's.
    std::shared_ptr<AddNoticeAbstractView> add_notice_view;
    std::shared_ptr<AddNoticeUIRouter> add_notice_router;
    // The commands the adapters handle together; the window adds those of the adapters' sources
    // it handles itself.
    std::shared_ptr<KnownCommands> known_commands;

    // The routers in the order they are attached and offered every message.
    std::vector<DomainRouterPtr> routers() const;
};

// The command sources each facade gets from the window, in list order; a member the window
// lacks is a none entry.
CommandSources coordinator_sources(DesktopViewOwner& owner);
CommandSources transport_sources(DesktopViewOwner& owner);
CommandSources playlists_sources(DesktopViewOwner& owner);
CommandSources book_library_sources(DesktopViewOwner& owner);
CommandSources bookmarks_sources(DesktopViewOwner& owner);
CommandSources waveform_sources(DesktopViewOwner& owner);

// Builds everything and attaches the routers to `main_router`. A failure propagates: the window
// is then not wired. `logger` receives the adapters' handler failures.
std::unique_ptr<DesktopBindings> build_desktop_bindings(DesktopViewOwner& owner, UiBusRouter& main_router,
                                                        LoggerPtr logger = nullptr);

}  // namespace vantoli
