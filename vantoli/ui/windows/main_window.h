#pragma once

// The desktop program's window: the main window joined to the message bus. One gateway on the
// interface's target hands every delivery to the GUI thread; the transport is sent the dispatcher
// of the window's effects control thread ("VstControl"), which runs the effects chain's plug-in
// work, so no plug-in call ever runs on the GUI thread. Over the gateway: the main router,
// the view facades with their command sources, the command adapters and the media cache router
// (`build_desktop_bindings`), then the start-up requests. The window also keeps its own settings,
// hides to the tray, shows the now-playing cover, applies the styles, answers the main menu and
// prepares the quit.
//
// GUI thread only. The window must be destroyed before the bus it was given is shut down, or
// after; deliveries queued for it when it goes are dropped.

#include <QPointer>
#include <QString>
#include <cstdint>
#include <memory>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"

class QCloseEvent;
class QEvent;
class QShowEvent;

namespace vantoli {

class BackgroundLoad;
class ControlTaskThread;
class CoverContextMenu;
class StyleEditor;
class FadePixmapLabel;
class MediaCacheUIRouter;
class TrayController;
class UiBusHandler;
class UiBusRouter;
class UpdateController;
struct DesktopBindings;

class VantoliWindow : public Main_Window {
    Q_OBJECT

public:
    explicit VantoliWindow(std::shared_ptr<EventBus> event_bus, const QString& version = QStringLiteral("dev"),
                           LoggerPtr logger = nullptr);
    ~VantoliWindow() override;

    // Saves the window's settings and posts where listening stopped; only the first call acts.
    void prepare_for_quit();
    // The quit from code (main menu, tray, a language restart, which finds it by name): marks the
    // tray quitting, prepares, asks Qt to quit.
    Q_INVOKABLE void quit_application();

    // ---- Settings, tray hiding, window events
    void load_settings();
    void save_settings();
    // The public names for restoring and persisting the window's settings: they run the two above.
    void restore_ui_state();
    void save_ui_state();
    void set_widgets_to_center();
    void _close_plugin_windows_for_tray();
    void _restore_plugin_windows_from_tray();
    void _hide_to_tray();

    // ---- Now playing and cover
    void track_info_update(const QString& artist, const QString& album, const QString& song,
                           const QString& info) override;
    void track_info_clear() override;
    void track_image_set(const QString& image_path) override;
    void track_image_clear();
    void set_default_cover_res_path(const QString& path) override;
    void apply_default_cover();
    // The start's default cover, 1000 ms after construction: only while no track cover came.
    void _apply_start_default_cover();
    void replace_label_with_fade();

    // ---- Styles
    // A custom sheet is read off the GUI thread and applied once read; the built-in ones at once.
    void _apply_style_by_id(const QString& style_id, bool initial);
    // Applies and stores a read sheet, or shows why it was not read; then recolours the track
    // lists, unless it is the start's sheet (the lists take their colours as they are built).
    void _apply_style_sheet(const QString& sid, const StyleSheetText& sheet, bool initial);
    // Ctrl+Alt+S: the style editor on the built-in default sheet; one at a time, raised when open.
    void _open_style_editor();
    QPointer<StyleEditor> _style_editor;

    // ---- Main menu and application actions
    void _on_main_menu_selection(const MainMenuSelection& selection) override;
    void _open_web_ui();
    void _show_about_dialog();
    // The about window opens once after each new installation (a new presentation token).
    void maybe_show_about_on_install();

    // ---- The tray's parts the wiring hands to the adapters
    MiniPlayerWindow* tray_mini() override;
    QMenu* tray_context_menu() override;
    LoggerPtr owner_logger() const override { return logger; }

    LoggerPtr logger;
    std::shared_ptr<EventBus> event_bus;
    // The dispatch object (no Qt parent, on the GUI thread) and the dispatcher over it.
    QObject* _qt_dispatch = nullptr;
    GuiDispatcher _dispatch_to_qt;
    std::shared_ptr<UiBusHandler> ui_bus_handler;
    // The effects control thread, stopped as the window goes (after the quit's plug-in release).
    std::unique_ptr<ControlTaskThread> _effects_control;
    std::unique_ptr<UiBusRouter> ui_router;
    // Facades, adapters and the media cache router.
    std::unique_ptr<DesktopBindings> bindings;
    std::shared_ptr<MediaCacheUIRouter> media_cache_router;
    TrayController* tray = nullptr;
    // Release checks after start and from the main menu; a child of the window.
    UpdateController* update_controller = nullptr;
    std::unique_ptr<CoverContextMenu> cover_context_menu;

    // Style sheets the listener chose are read off the GUI thread; only the newest is applied.
    std::unique_ptr<BackgroundLoad> _style_loads;

    bool _qt_ready_sent = false;
    bool _install_about_checked = false;
    // The first show's about check waits for the window to be on the screen.
    bool _about_waits_for_expose = false;
    bool _quit_prepared = false;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void _resize_width_changed() override;
    void _resize_finished() override;

private:
    // Posts the ready event; while the bus refuses it, again every 100 ms.
    void _post_qt_ready();
    // A track's cover read off the GUI thread (none: the default cover).
    void _show_loaded_cover(const QImage& image);
};

}  // namespace vantoli
