/*
 * Assembles the desktop window's command wiring. The source functions collect the widgets, menus
 * and signals each facade listens to, and build_desktop_bindings gives them to the facades, builds
 * the adapters on top and attaches the resulting routers last. Sources must be set before an
 * adapter is made, because the adapters wire them in their constructors. Several signals are
 * shared between facades, so one command can reach several adapters; a common table of known names
 * tells a command meant for another adapter from an unknown one.
 */
#include "vantoli/ui_bindings/qt/desktop_bindings.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QSlider>
#include <QLineEdit>
#include <QMenu>

#include "vantoli/ui/abstract/add_notice_abstract_view.h"
#include "vantoli/ui/abstract/book_library_abstract_view.h"
#include "vantoli/ui/abstract/bookmarks_abstract_view.h"
#include "vantoli/ui/abstract/coordinator_abstract_view.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/abstract/state_notice_abstract_view.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"
#include "vantoli/ui/abstract/vst_abstract_view.h"
#include "vantoli/ui/abstract/waveform_abstract_view.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/abstract/playlist_abstract_view.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/vst_window.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/qt/book_library_adapter.h"
#include "vantoli/ui_bindings/qt/bookmarks_adapter.h"
#include "vantoli/ui_bindings/qt/coordinator_adapter.h"
#include "vantoli/ui_bindings/qt/transport_adapter.h"
#include "vantoli/ui_bindings/qt/vst_adapter.h"
#include "vantoli/ui_bindings/qt/waveform_adapter.h"
#include "vantoli/ui_bindings/qt/playlists_adapter.h"

namespace vantoli {

namespace {

// A missing object becomes an empty source instead of being left out, so a list keeps its length
// and order whatever the window has.
CommandSource bindings_obj(QObject* o) { return o ? CommandSource(o) : CommandSource(); }

// A template, so the main window's wave widget and the mini player's go through the same null test
// before the signal is bound.
template <typename W>
CommandSource bindings_wave_signal(W* wave) {
    if (!wave) return {};
    return CommandSignalSource(wave, &WaveWidget::controls_emited);
}

// Carries the commands of the playlist tabs' menu; the coordinator's list takes the same signal.
CommandSource bindings_tabs_signal(MultiPlaylistsWidget* tabs) {
    if (!tabs) return {};
    return CommandSignalSource(tabs, &MultiPlaylistsWidget::playlist_context_action_signal);
}

// Shared by the coordinator, playlists, book library and bookmarks lists, so every track menu
// command reaches all four adapters and each acts only on the names in its own table.
CommandSource bindings_tracks_signal(MultiPlaylistsWidget* tabs) {
    if (!tabs) return {};
    return CommandSignalSource(tabs, &MultiPlaylistsWidget::playlist_tracks_context_action_signal);
}

CommandSource bindings_bookmarks_signal(BookmarksMainWidget* panel) {
    if (!panel) return {};
    return CommandSignalSource(panel, &BookmarksMainWidget::bookmark_action_signal);
}

}  // namespace

// Constructor and destructor are defined here because the adapters are held by unique_ptr to types
// the header only declares. Destroying them needs the complete types, which the includes above
// bring in.
DesktopBindings::DesktopBindings() = default;
DesktopBindings::~DesktopBindings() = default;

// The push order is the order in which the routers are offered messages, so moving a line changes
// who sees a message first. Adapters that were not built, such as the effects one without its
// window, are passed over.
std::vector<DomainRouterPtr> DesktopBindings::routers() const {
    std::vector<DomainRouterPtr> out;
    if (coordinator_adapter) out.push_back(coordinator_adapter->router);
    if (transport_adapter) out.push_back(transport_adapter->router);
    if (vst_adapter) out.push_back(vst_adapter->router);
    if (playlists_adapter) out.push_back(playlists_adapter->router);
    if (book_library_adapter) out.push_back(book_library_adapter->router);
    if (bookmarks_adapter) out.push_back(bookmarks_adapter->router);
    if (waveform_adapter) out.push_back(waveform_adapter->router);
    // Pushed without a test: build_desktop_bindings makes this router before it asks for the list.
    out.push_back(media_cache_router);
    if (state_notice_router) out.push_back(state_notice_router);
    if (add_notice_router) out.push_back(add_notice_router);
    return out;
}

// Gives 15 entries in any case. Without a mini player its five, four buttons and the wave, are
// empty sources.
CommandSources coordinator_sources(DesktopViewOwner& owner) {
    MiniPlayerWindow* mini = owner.tray_mini();
    MultiPlaylistsWidget* tabs = owner.playlist_tabs();
    return {
        bindings_obj(owner.play_prev_skip_button()),
        bindings_obj(owner.play_stop_button()),
        bindings_obj(owner.play_play_button()),
        bindings_obj(owner.play_pause_button()),
        bindings_obj(owner.play_next_skip_button()),
        tabs ? CommandSource(CommandSignalSource(tabs, &MultiPlaylistsWidget::playlist_context_action_signal))
             : CommandSource(),
        bindings_bookmarks_signal(owner.bookmarks_widget()),
        bindings_wave_signal(owner.wave_widget()),
        bindings_obj(mini ? mini->btn_prev : nullptr),
        bindings_obj(mini ? mini->btn_stop : nullptr),
        bindings_obj(mini ? mini->btn_play : nullptr),
        bindings_obj(mini ? mini->btn_next : nullptr),
        bindings_wave_signal(mini ? mini->wave_widget : nullptr),
        bindings_obj(owner.tray_context_menu()),
        // The track menu's play entry travels here; the coordinator plays it like a double click.
        tabs ? CommandSource(CommandSignalSource(tabs, &MultiPlaylistsWidget::playlist_tracks_context_action_signal))
             : CommandSource(),
    };
}

// The mini player's sliders and mute behaviors sit beside the main window's, so a volume change
// from either window reaches the same adapter.
CommandSources transport_sources(DesktopViewOwner& owner) {
    MiniPlayerWindow* mini = owner.tray_mini();
    return {
        bindings_obj(owner.audio_devices_menu()),
        bindings_obj(owner.audio_samplerate_cmbx()),
        bindings_obj(owner.audio_devices_rescan_btn()),
        bindings_obj(owner.volume_slider()),
        bindings_obj(owner.volume_back_slider()),
        bindings_obj(owner.volume_main_label_behavior()),
        bindings_obj(owner.volume_back_label_behavior()),
        bindings_obj(mini ? mini->volume_slider : nullptr),
        bindings_obj(mini ? mini->volume_back_slider : nullptr),
        bindings_obj(mini ? mini->_mute_a_behavior : nullptr),
        bindings_obj(mini ? mini->_mute_b_behavior : nullptr),
    };
}

// The add-files and management menus are in the book library's list too. The command that opens
// the library therefore arrives at both adapters, and the playlists adapter holds an empty handler
// for it.
CommandSources playlists_sources(DesktopViewOwner& owner) {
    MultiPlaylistsWidget* tabs = owner.playlist_tabs();
    return {
        bindings_obj(owner.playlist_menu_add_files()),
        bindings_obj(owner.playlist_menu_remove_files()),
        bindings_obj(owner.playlist_management_menu()),
        bindings_obj(owner.playlist_sort_menu()),
        bindings_obj(owner.playlist_policy_menu()),
        bindings_obj(owner.play_order_menu()),
        bindings_obj(owner.play_order_button()),
        bindings_obj(tabs ? tabs->playlist_tabs_menu : nullptr),
        bindings_tabs_signal(tabs),
        bindings_tracks_signal(tabs),
        bindings_obj(owner.playlist_tracks_search_line_edit()),
    };
}

CommandSources book_library_sources(DesktopViewOwner& owner) {
    BookLibraryWindow* library = owner.book_library_window();
    return {
        library ? CommandSource(CommandSignalSource(library, &BookLibraryWindow::request_signal)) : CommandSource(),
        bindings_obj(owner.playlist_menu_add_files()),
        bindings_obj(owner.playlist_management_menu()),
        bindings_tracks_signal(owner.playlist_tabs()),
    };
}

// The tracks signal is listed for the track menu's bookmark entry. The panel's own signal also
// goes to the coordinator, which handles playing a bookmark while this adapter handles removing
// one.
CommandSources bookmarks_sources(DesktopViewOwner& owner) {
    return {
        bindings_obj(owner.bookmark_add_push_button()),
        bindings_obj(owner.bookmark_clear_push_button()),
        bindings_obj(owner.bookmark_search_line_edit()),
        bindings_bookmarks_signal(owner.bookmarks_widget()),
        bindings_tracks_signal(owner.playlist_tabs()),
    };
}

// Only the wave's context menu feeds this facade; the wave's control signal belongs to the
// coordinator's list.
CommandSources waveform_sources(DesktopViewOwner& owner) {
    WaveWidget* wave = owner.wave_widget();
    return {bindings_obj(wave ? wave->context_menu : nullptr)};
}

std::unique_ptr<DesktopBindings> build_desktop_bindings(DesktopViewOwner& owner, UiBusRouter& main_router,
                                                        LoggerPtr logger) {
    // Owned locally until the end: if a step throws, what was built so far is destroyed, and the
    // main router has not been given anything yet.
    auto b = std::make_unique<DesktopBindings>();

    // Facades, each with its sources before the next is made.
    b->coordinator_abstract_view = std::make_shared<CoordinatorAbstractView>(owner);
    b->coordinator_abstract_view->set_sources(coordinator_sources(owner));
    b->transport_abstract_view = std::make_shared<TransportAbstractView>(owner);
    b->transport_abstract_view->set_sources(transport_sources(owner));
    b->playlists_abstract_view = std::make_shared<PlaylistsAbstractView>(owner);
    b->playlists_abstract_view->set_sources(playlists_sources(owner));
    // The playlists view holds the transport view weakly, so the hook does not prolong its life
    // and does nothing once it is gone.
    b->playlists_abstract_view->hooks.on_snapshot_applied =
        [transport = std::weak_ptr<TransportAbstractView>(b->transport_abstract_view)] {
            if (auto t = transport.lock()) t->retake_playing_state();
        };
    b->book_library_abstract_view = std::make_shared<BookLibraryAbstractView>(owner);
    b->book_library_abstract_view->set_sources(book_library_sources(owner));
    b->bookmarks_abstract_view = std::make_shared<BookmarksAbstractView>(owner, owner.bookmarks_widget());
    b->bookmarks_abstract_view->set_sources(bookmarks_sources(owner));
    b->waveform_abstract_view = std::make_shared<WaveFormAbstractView>(owner);
    b->waveform_abstract_view->set_sources(waveform_sources(owner));
    // Asked once and used for both the facade and the adapter below, so the two exist together or
    // not at all.
    VSTWindow* vst = owner.vst_window();
    if (vst) {
        b->vst_abstract_view = std::make_shared<VstAbstractView>(owner);
        b->vst_abstract_view->set_sources(vst->get_sources());
    }

    // Adapters: each builds its router and wires its facade's sources.
    b->coordinator_adapter = std::make_unique<CoordinatorViewAdapter>(b->coordinator_abstract_view);
    // The constructors take no logger, so each adapter gets it directly after it is made.
    b->coordinator_adapter->set_logger(logger);
    b->transport_adapter = std::make_unique<TransportViewAdapter>(b->transport_abstract_view, owner);
    b->transport_adapter->set_logger(logger);
    if (vst) {
        b->vst_adapter = std::make_unique<VstViewAdapter>(b->vst_abstract_view, *vst);
        b->vst_adapter->set_logger(logger);
    }
    b->playlists_adapter = std::make_unique<PlaylistsViewAdapter>(b->playlists_abstract_view, owner);
    b->playlists_adapter->set_logger(logger);
    b->book_library_adapter = std::make_unique<BookLibraryViewAdapter>(b->book_library_abstract_view, owner);
    b->book_library_adapter->set_logger(logger);
    b->bookmarks_adapter = std::make_unique<BookmarksViewAdapter>(b->bookmarks_abstract_view);
    b->bookmarks_adapter->set_logger(logger);
    b->waveform_adapter = std::make_unique<WaveFormViewAdapter>(b->waveform_abstract_view);
    b->waveform_adapter->set_logger(logger);

    b->media_cache_router = std::make_shared<MediaCacheUIRouter>();
    b->state_notice_view = std::make_shared<StateNoticeAbstractView>(owner);
    b->state_notice_router = std::make_shared<StateNoticeUIRouter>(b->state_notice_view);
    b->add_notice_view = std::make_shared<AddNoticeAbstractView>(owner);
    b->add_notice_router = std::make_shared<AddNoticeUIRouter>(b->add_notice_view);
    // Set only now because the notice view did not exist when the adapter was built. The weak
    // pointer turns a late report into nothing once the view is gone.
    b->playlists_adapter->on_left_out = [notice = std::weak_ptr<AddNoticeAbstractView>(b->add_notice_view)](
                                            std::int64_t count, const QStringList& names,
                                            const std::vector<LeftOutWhy>& whys) {
        if (auto n = notice.lock()) n->show_left_out(count, names, whys);
    };

    // One table of the names the adapters know together: a command that reaches an adapter
    // through a shared source is unknown only when none of them has it.
    b->known_commands = std::make_shared<KnownCommands>();
    // The effects adapter may be null here, which is why both loops test each pointer.
    const std::vector<BaseAdapter*> adapters{b->coordinator_adapter.get(), b->transport_adapter.get(),
                                             b->vst_adapter.get(),         b->playlists_adapter.get(),
                                             b->book_library_adapter.get(), b->bookmarks_adapter.get(),
                                             b->waveform_adapter.get()};
    // Two passes: every adapter's names are in the table before the first adapter receives it. For
    // example, CMD_TRACK_PLAY also reaches the bookmarks adapter, which has no handler for it; the
    // table shows that the coordinator has one.
    for (BaseAdapter* a : adapters)
        if (a) b->known_commands->add(a->command_names());
    for (BaseAdapter* a : adapters)
        if (a) a->set_known_commands(b->known_commands);

    // Last, so no message is delivered while facades, adapters or hooks are still being put
    // together.
    main_router.attach_routers(b->routers());
    return b;
}

}  // namespace vantoli
