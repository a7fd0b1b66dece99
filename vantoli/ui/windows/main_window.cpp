#include "vantoli/ui/windows/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <exception>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/control_thread.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/core/user_dirs.h"
#include "vantoli/ui/background_load.h"
#include "vantoli/ui/file_dialog_folder.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/update_controller.h"
#include "vantoli/ui/web/web_launcher.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/internet_cache_settings_dialog.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/main_window_styles.h"
#include "vantoli/ui/windows/now_playing_cover.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/vst_window.h"
#include "vantoli/ui_bindings/core/media_cache_router.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/qt/bookmarks_adapter.h"
#include "vantoli/ui_bindings/qt/desktop_bindings.h"

namespace vantoli {

namespace {

constexpr int READY_RETRY_MS = 100;
constexpr int FADE_LABEL_DELAY_MS = 500;
constexpr int DEFAULT_COVER_DELAY_MS = 1000;
constexpr int RESTORE_PLUGIN_WINDOWS_DELAY_MS = 500;
constexpr int CENTRE_DELAY_MS = 10;
// Stands for the effects chain window in the tray snapshot; never stored.
const QString CHAIN_WINDOW_MARKER = QStringLiteral("-43");

QString window_tr(const char* text) { return QCoreApplication::translate("MainWindow", text); }

int centre_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

template <typename Fn>
void window_guarded(const LoggerPtr& logger, const char* what, Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "MainWindow: ", std::string(what) + ": " + e.what());
    }
}

}  // namespace

VantoliWindow::VantoliWindow(std::shared_ptr<EventBus> bus, const QString& version, LoggerPtr log)
    : Main_Window(version) {
    // Only after the base: nothing the base builds can use them.
    logger = std::move(log);
    event_bus = std::move(bus);
    // The base built these before the window had its logger: what they refuse or could not show
    // goes to the window's log.
    if (MultiPlaylistsWidget* tabs = playlist_tabs()) tabs->set_logger(logger);
    if (BookmarksMainWidget* marks = bookmarks_widget()) marks->set_logger(logger);
    if (BookLibraryWindow* library = book_library_window()) library->set_logger(logger);
    if (VSTWindow* chain = vst_window()) chain->set_logger(logger);
    // The base's cover loads again, with the window's logger.
    _cover_loads = std::make_unique<BackgroundLoad>(this, "picture-load", logger);
    _style_loads = std::make_unique<BackgroundLoad>(this, "style-load", logger);

    // The tray before the wiring: its menu and mini player are command sources.
    tray = new TrayController(this, logger);
    tray->event_bus = event_bus;
    tray->quit_application = [this] { quit_application(); };

    _qt_dispatch = new QObject;
    _qt_dispatch->setObjectName(QStringLiteral("_qt_dispatch"));
    _dispatch_to_qt = qt_gui_dispatcher(_qt_dispatch);

    ui_bus_handler = std::make_shared<UiBusHandler>(event_bus, T_UI, logger, _dispatch_to_qt);
    // The effects chain's plug-in work runs on a thread of its own: a plug-in that takes seconds
    // to load, or to open its editor, never holds this window.
    window_guarded(logger, "effects control thread", [&] {
        _effects_control = std::make_unique<ControlTaskThread>("VstControl", logger);
        ui_bus_handler->post(T_TRANSPORT, TR_CMD_SET_GUI_DISPATCHER,
                             QVariantList{QVariant::fromValue(_effects_control->dispatcher())});
    });
    ui_router = std::make_unique<UiBusRouter>(ui_bus_handler, logger);
    bindings = build_desktop_bindings(*this, *ui_router, logger);
    media_cache_router = bindings->media_cache_router;
    // The tray's own entries and the waveform menu's local ones reach the adapters through the
    // menus they share with them.
    bindings->known_commands->add(TrayController::handled_commands());
    bindings->known_commands->add(WaveWidget::local_menu_commands());

    const MediaCachePolicy policy = saved_media_cache_policy(*settings);
    media_cache_router->configure(UiArg(static_cast<qlonglong>(policy.max_bytes)),
                                  UiArg(static_cast<qlonglong>(policy.retention_days)));
    ui_router->request_initial_state();

    _qt_ready_sent = false;
    _install_about_checked = false;

    // The cover: the fading label first, then the default cover (only while no track cover came).
    QTimer::singleShot(FADE_LABEL_DELAY_MS, this, [this] { replace_label_with_fade(); });
    QTimer::singleShot(DEFAULT_COVER_DELAY_MS, this, [this] { _apply_start_default_cover(); });

    if (_ui_custom_style_path.isEmpty())
        _ui_custom_style_path = QString::fromStdString((USER_CONFIG_DIR() / "ui" / "styles").string());
    load_settings();
    _apply_style_by_id(_ui_style_id, true);
    // The transport controls sit in their frame's layout, which puts them back at its own place
    // whenever it lays the frame out again (after a new sheet, for one): they are centred again.
    if (play_control_widget && play_control_widget->parentWidget())
        play_control_widget->parentWidget()->installEventFilter(this);

    auto* style_editor_keys = new QShortcut(QKeySequence(QStringLiteral("Ctrl+Alt+S")), this);
    connect(style_editor_keys, &QShortcut::activated, this,
            [this] { window_guarded(logger, "style editor", [this] { _open_style_editor(); }); });

    update_controller = new UpdateController(this, version, logger);
    update_controller->schedule_startup_check();
}

VantoliWindow::~VantoliWindow() {
    // A cover or style sheet still being read ends on its own, with nowhere left to hand it.
    _cover_loads.reset();
    _style_loads.reset();
    // Deliveries stop before the widgets the facades drive go; what is queued for the window is
    // dropped with the dispatch object.
    ui_bus_handler.reset();
    ui_router.reset();
    bindings.reset();
    delete _qt_dispatch;
    _qt_dispatch = nullptr;
    // After the quit released the plug-ins on it; a plug-in call still in hand is left to end.
    if (_effects_control) _effects_control->stop(1.0);
}

// ---------------------------------------------------------------------------------------------
// Ready and quit

void VantoliWindow::showEvent(QShowEvent* event) {
    // A first start has no stored place. Left to the window manager, the window would get one
    // only once it is mapped, and a window opened over it at once (the about window of a new
    // installation) would be centred over a place it never takes: it takes the centre of its
    // screen itself, as it takes its stored place at every later start.
    if (!event->spontaneous() && !testAttribute(Qt::WA_Moved)) {
        if (const QScreen* s = screen()) {
            const QRect room = s->availableGeometry();
            QRect placed(QPoint(0, 0), frameGeometry().size());
            placed.moveCenter(room.center());
            // Larger than the screen: its title bar stays on it.
            move(std::max(placed.left(), room.left()), std::max(placed.top(), room.top()));
        }
    }
    Main_Window::showEvent(event);
    if (!isMinimized()) {
        window_guarded(logger, "restore from tray", [&] { _restore_plugin_windows_from_tray(); });
        QTimer::singleShot(CENTRE_DELAY_MS, this, [this] { set_widgets_to_center(); });
        _resize_finished();
    }
    _post_qt_ready();
    if (!_install_about_checked) {
        _install_about_checked = true;
        // Once the window is on the screen: the window system has mapped it and Qt has asked for
        // its activation by then, so the about window opened after it stands above it, not under.
        QWindow* native = windowHandle();
        if (native && !native->isExposed()) {
            // The frame watches the same native window through this object: the watch stays.
            _about_waits_for_expose = true;
            native->installEventFilter(this);
        } else {
            QTimer::singleShot(0, this, [this] { maybe_show_about_on_install(); });
        }
    }
}

void VantoliWindow::_post_qt_ready() {
    if (_qt_ready_sent) return;
    // A full queue refuses the event; it is posted again until the bus takes it. Nothing waits on
    // it to play: the command line's files play as soon as they are added, and the window shows
    // the state it finds.
    if (event_bus && event_bus->post(BusMessage(T_UI, UI_EV_QT_READY, QVariantList{}, 0, 0, T_UI))) {
        _qt_ready_sent = true;
        return;
    }
    QTimer::singleShot(READY_RETRY_MS, this, [this] { _post_qt_ready(); });
}

void VantoliWindow::prepare_for_quit() {
    if (_quit_prepared) return;
    _quit_prepared = true;
    window_guarded(logger, "settings save", [&] { save_settings(); });
    window_guarded(logger, "last-playing update", [&] {
        if (bindings && bindings->bookmarks_adapter) bindings->bookmarks_adapter->request_update_last_playing();
    });
}

void VantoliWindow::quit_application() {
    if (tray) {
        tray->is_quitting = true;
        tray->hide_icon();
    }
    std::exception_ptr failure;
    try {
        prepare_for_quit();
    } catch (...) {
        failure = std::current_exception();
    }
    QCoreApplication::quit();
    if (failure) std::rethrow_exception(failure);
}

// ---------------------------------------------------------------------------------------------
// Settings

void VantoliWindow::load_settings() {
    const QByteArray geometry = settings->value(QStringLiteral("geometry")).toByteArray();
    if (!geometry.isEmpty()) restoreGeometry(geometry);  // garbage is refused and ignored
    const QString cover = settings->value(QStringLiteral("default_cover")).toString();
    if (!cover.isEmpty()) default_cover_res_path = cover;
    const QString style = settings->value(QStringLiteral("ui/style_id"), _ui_style_id).toString();
    if (!style.isEmpty()) _ui_style_id = style;
    const QString custom = settings->value(QStringLiteral("ui/custom_style_path")).toString();
    if (!custom.isEmpty()) _ui_custom_style_path = custom;
    QTimer::singleShot(RESTORE_PLUGIN_WINDOWS_DELAY_MS, this, [this] { restore_plugin_windows(); });
}

void VantoliWindow::save_settings() {
    window_guarded(logger, "geometry", [&] { settings->setValue(QStringLiteral("geometry"), saveGeometry()); });
    settings->setValue(QStringLiteral("default_cover"), default_cover_res_path);
    QStringList opened = hostling_windows.keys();
    for (const QString& id : std::as_const(opened))
        window_guarded(logger, "editor window place", [&] { save_plugin_window_position(id); });
    // Hidden to the tray, the editors are closed but come back with the window: a quit from there
    // keeps them for the next start.
    if (_tray_restore_pending) {
        opened.clear();
        for (const QString& id : std::as_const(_tray_plugin_windows_snapshot))
            if (id != CHAIN_WINDOW_MARKER && !id.trimmed().isEmpty()) opened << id.trimmed();
    }
    settings->setValue(QStringLiteral("plugin_windows_opened"), opened);
    settings->setValue(QStringLiteral("ui/style_id"), _ui_style_id);
    settings->setValue(QStringLiteral("ui/custom_style_path"), _ui_custom_style_path);
    settings->sync();
}

void VantoliWindow::restore_ui_state() { load_settings(); }

void VantoliWindow::save_ui_state() { save_settings(); }

bool VantoliWindow::eventFilter(QObject* watched, QEvent* event) {
    if (_about_waits_for_expose && event->type() == QEvent::Expose && watched == windowHandle() &&
        windowHandle()->isExposed()) {
        _about_waits_for_expose = false;
        maybe_show_about_on_install();
    }
    const bool handled = Main_Window::eventFilter(watched, event);
    // The frame's layout has had the event first: it has just placed the controls, if at all.
    if (play_control_widget && watched == play_control_widget->parentWidget()) {
        const QEvent::Type type = event->type();
        if (type == QEvent::LayoutRequest || type == QEvent::Resize || type == QEvent::Show) set_widgets_to_center();
    }
    return handled;
}

void VantoliWindow::set_widgets_to_center() {
    const int w = width();
    if (label_title) label_title->move(centre_div(w - 96, 2) - 70, 6);
    if (play_control_widget) play_control_widget->move(centre_div(w - 228, 2) - 315, 7);
}

void VantoliWindow::_resize_width_changed() {
    set_widgets_to_center();
    if (playlist_tabs()) playlist_tabs()->update();
}

void VantoliWindow::_resize_finished() { settings->setValue(QStringLiteral("geometry"), saveGeometry()); }

// ---------------------------------------------------------------------------------------------
// Tray

void VantoliWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && tray && !tray->is_quitting && tray->has_tray() &&
        isMinimized()) {
        window_guarded(logger, "close for tray", [&] { _close_plugin_windows_for_tray(); });
        QTimer::singleShot(0, this, [this] { _hide_to_tray(); });
        event->accept();
        return;
    }
    Main_Window::changeEvent(event);
}

void VantoliWindow::_close_plugin_windows_for_tray() {
    _tray_plugin_windows_snapshot = hostling_windows.keys();
    if (vst_window() && vst_window()->isVisible()) {
        _tray_plugin_windows_snapshot << CHAIN_WINDOW_MARKER;
        vst_window()->hide();
    }
    if (_tray_plugin_windows_snapshot.isEmpty()) {
        _tray_restore_pending = false;
        return;
    }
    _tray_restore_pending = true;
    for (const QString& id : QStringList(_tray_plugin_windows_snapshot))
        window_guarded(logger, "close editor for tray", [&] { close_plugin_window_by_id(id, 0); });
}

void VantoliWindow::_restore_plugin_windows_from_tray() {
    if (!_tray_restore_pending) return;
    _tray_restore_pending = false;
    const QStringList snapshot = _tray_plugin_windows_snapshot;
    _tray_plugin_windows_snapshot.clear();
    if (snapshot.isEmpty()) return;
    // A plug-in that left the chain meanwhile gets no window; with no chain known, all reopen.
    QSet<QString> present;
    if (vst_window()) {
        for (const QVariant& entry : std::as_const(vst_window()->_chain_items)) {
            if (counts_as_empty(entry)) continue;
            const QVariantList t = entry.toList();
            if (t.isEmpty() || counts_as_empty(t.first())) continue;
            present.insert(t.first().toString());
        }
    }
    for (const QString& raw : snapshot) {
        const QString id = raw.trimmed();
        if (id.isEmpty()) continue;
        if (id == CHAIN_WINDOW_MARKER) {
            if (vst_window() && !vst_window()->isVisible()) vst_window()->show();
            continue;
        }
        if (!present.isEmpty() && !present.contains(id)) continue;
        window_guarded(logger, "editor window from tray", [&] { show_plugin_window_by_id(id); });
    }
}

void VantoliWindow::_hide_to_tray() { hide(); }

void VantoliWindow::closeEvent(QCloseEvent* event) {
    if (tray) {
        tray->is_quitting = true;
        tray->hide_icon();
    }
    prepare_for_quit();
    window_guarded(logger, "chain window close", [&] {
        if (vst_window()) vst_window()->close();
    });
    window_guarded(logger, "settings save", [&] { save_settings(); });
    Main_Window::closeEvent(event);
    event->accept();
    // The quit follows the close: a visible mini player or another top-level window must not keep
    // the process running without the shutdown.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
}

// ---------------------------------------------------------------------------------------------
// Now playing

void VantoliWindow::track_info_update(const QString& artist, const QString& album, const QString& song,
                                      const QString& info) {
    if (m_track_labels.size() != 4) return;
    auto shown = [](const QString& v) { return v.isEmpty() ? window_tr("Unknow") : v; };
    m_track_labels[3]->setText(shown(artist));
    m_track_labels[0]->setText(shown(album));
    m_track_labels[1]->setText(shown(song));
    m_track_labels[2]->setText(shown(info));
}

void VantoliWindow::track_info_clear() {
    for (auto* l : std::as_const(m_track_labels)) l->setText(QString());
}

void VantoliWindow::track_image_set(const QString& image_path) {
    if (image_path.isEmpty()) {
        _cover_loads->supersede();
        _show_loaded_cover(QImage());
        return;
    }
    // The file is read and decoded on a worker: a large picture, a slow disk or a name that is
    // no file never holds the window. Until it comes, the start's default cover is no longer due.
    _cover_reset = false;
    _cover_loads->load_picture(image_path, cover_label->size(),
                               [this](const QImage& image) { _show_loaded_cover(image); });
}

void VantoliWindow::_show_loaded_cover(const QImage& image) {
    if (image.isNull()) {
        track_image_clear();
        return;
    }
    const QPixmap composed = compose_track_cover(image, cover_label->size());
    _cover_reset = false;
    if (auto* fade = qobject_cast<FadePixmapLabel*>(cover_label))
        fade->fadeToPixmap(composed);
    else
        cover_label->setPixmap(composed);
}

void VantoliWindow::track_image_clear() {
    _cover_reset = true;
    apply_default_cover();
}

void VantoliWindow::_apply_start_default_cover() {
    // A track cover that came during the start stays.
    if (_cover_reset) apply_default_cover();
}

void VantoliWindow::set_default_cover_res_path(const QString& path) {
    default_cover_res_path = path;
    if (_cover_reset) apply_default_cover();
}

void VantoliWindow::apply_default_cover() {
    const QString path = default_cover_res_path.isEmpty() ? QString::fromLatin1(FALLBACK_DEFAULT_COVER)
                                                          : default_cover_res_path;
    // The listener may have chosen any file: it is read on a worker, as a track's cover is, and a
    // track cover asked for meanwhile wins.
    _cover_loads->load_picture(path, cover_label->size(), [this](const QImage& image) {
        auto* fade = qobject_cast<FadePixmapLabel*>(cover_label);
        if (image.isNull()) {
            if (fade)
                fade->setPixmap(QPixmap());
            else
                cover_label->setPixmap(QPixmap());
            return;
        }
        const QPixmap scaled =
            QPixmap::fromImage(image).scaled(cover_label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
        if (fade) fade->fadeToPixmap(scaled);
    });
}

void VantoliWindow::replace_label_with_fade() {
    QLabel* old = cover_label;
    if (!old || qobject_cast<FadePixmapLabel*>(old)) return;
    QWidget* parent = old->parentWidget();
    auto* fresh = new FadePixmapLabel(parent);
    fresh->setObjectName(old->objectName());
    if (parent && parent->layout()) {
        delete parent->layout()->replaceWidget(old, fresh);
    } else {
        fresh->setGeometry(old->geometry());
    }
    // A cover composed before the fading label existed stays on screen.
    const QPixmap shown = old->pixmap();
    old->hide();
    old->deleteLater();
    cover_label = fresh;
    fresh->setMinimumSize(COVER_WIDTH, COVER_HEIGHT);
    fresh->setMaximumSize(COVER_WIDTH, COVER_HEIGHT);
    if (!shown.isNull()) fresh->setPixmap(shown);
    fresh->show();
    std::vector<CoverItem> covers;
    for (const DefaultCoverChoice& c : DEFAULT_COVER_CHOICES)
        covers.push_back(CoverItem{QString::fromUtf8(c.title), QString::fromLatin1(c.path)});
    cover_context_menu = std::make_unique<CoverContextMenu>(this, cover_label, std::move(covers), std::nullopt,
                                                            std::nullopt, QStringLiteral(":/icons/icons/main_icon.png"));
    cover_context_menu->attach();
}

// ---------------------------------------------------------------------------------------------
// Styles

void VantoliWindow::_open_style_editor() {
    if (_style_editor && _style_editor->isVisible()) {
        _style_editor->raise();
        _style_editor->activateWindow();
        return;
    }
    delete _style_editor;
    _style_editor = new StyleEditor(style_path_for_id(QString::fromLatin1(STYLE_DEFAULT), QString()),
                                    QString::fromStdString((USER_CONFIG_DIR() / "ui" / "styles").string()), logger);
    _style_editor->setAttribute(Qt::WA_DeleteOnClose);
    _style_editor->show();
}

void VantoliWindow::_apply_style_by_id(const QString& style_id, bool initial) {
    QString sid = normalise_style_id(style_id);
    if (sid == QLatin1String(STYLE_CUSTOM)) {
        if (initial) {
            sid = QString::fromLatin1(STYLE_DEFAULT);
        } else {
            const QString chosen =
                QFileDialog::getOpenFileName(this, window_tr("Open custom style"), file_dialog_start_folder(_ui_custom_style_path),
                                             QStringLiteral("QSS/CSS (*.qss *.css);;All files (*)"))
                    .trimmed();
            if (chosen.isEmpty()) return;
            remember_file_dialog_folder(QFileInfo(chosen).absolutePath());
            _ui_custom_style_path = chosen;
        }
    }
    const QString path = style_path_for_id(sid, _ui_custom_style_path);
    if (sid == QLatin1String(STYLE_CUSTOM)) {
        // The listener's file may lie anywhere, on a slow disk too: it is read on a worker, and
        // applied once read unless another style was chosen meanwhile.
        _style_loads->start<StyleSheetText>([path] { return read_style_sheet(path); },
                                            [this, sid](StyleSheetText sheet) { _apply_style_sheet(sid, sheet, false); });
        return;
    }
    // The program's own sheets, beside it; a custom one still being read is no longer wanted.
    _style_loads->supersede();
    _apply_style_sheet(sid, read_style_sheet(path), initial);
}

void VantoliWindow::_apply_style_sheet(const QString& sid, const StyleSheetText& sheet, bool initial) {
    if (!sheet.error.isEmpty()) {
        // Logged too: a quit signal may close the box before anyone reads it.
        log_line(logger, LogLevel::Warning, "MainWindow: ", "style '" + sid.toStdString() + "': " + sheet.error.toStdString());
        QMessageBox::critical(this, window_tr("Style error"), sheet.error);
        return;
    }
    qApp->setStyleSheet(sheet.text);
    if (initial) {
        // A sheet that replaces another hands every widget it restyles the application's font
        // (Qt gives a restyled widget its font back through the widget itself, and under a sheet
        // a widget no longer inherits its parent's); the first sheet alone would keep the fonts
        // the forms handed down, the main window's 8 pt among them. Laid once more over the
        // polished windows, the start looks as every later change of style does.
        for (QWidget* w : QApplication::topLevelWidgets()) w->ensurePolished();
        qApp->setStyleSheet(sheet.text);
    }
    _ui_style_id = sid;
    settings->setValue(QStringLiteral("ui/style_id"), sid);
    settings->setValue(QStringLiteral("ui/custom_style_path"), _ui_custom_style_path);
    settings->sync();
    // The track lists read the stored id for their row colours.
    if (!initial && playlist_tabs()) playlist_tabs()->set_style_colors();
    QTimer::singleShot(CENTRE_DELAY_MS, this, [this] { set_widgets_to_center(); });
}

// ---------------------------------------------------------------------------------------------
// Main menu

void VantoliWindow::_open_web_ui() {
    try {
        open_web_ui(event_bus, logger);
    } catch (const std::exception& e) {
        log_line(logger, LogLevel::Warning, "MainWindow: ", std::string("the web interface did not start: ") + e.what());
        QMessageBox::warning(this, QCoreApplication::translate("MainMenuButtonMenu", "Web interface"),
                             QCoreApplication::translate("MainMenuButtonMenu", "Failed to start Web UI: {err}")
                                 .replace(QStringLiteral("{err}"), QString::fromUtf8(e.what())));
    }
}

void VantoliWindow::_show_about_dialog() {
    auto* about = new AboutWindow(version, this);
    about->set_logger(logger);
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->show();
}

void VantoliWindow::maybe_show_about_on_install() {
    const QString current = build_presentation_token(version);
    const QString shown = settings->value(QStringLiteral("ui/about_install_token")).toString().trimmed();
    if (current == shown) return;
    _show_about_dialog();
    settings->setValue(QStringLiteral("ui/about_install_token"), current);
    settings->sync();
}

void VantoliWindow::_on_main_menu_selection(const MainMenuSelection& selection) {
    const QString& kind = selection.kind;
    if (kind == QLatin1String("about")) {
        _show_about_dialog();
    } else if (kind == QLatin1String("updates")) {
        if (update_controller) update_controller->check_now(true);
    } else if (kind == QLatin1String("web_ui")) {
        _open_web_ui();
    } else if (kind == QLatin1String("internet_cache")) {
        InternetCacheSettingsDialog dialog(*settings, this, media_cache_router.get());
        dialog.exec();
    } else if (kind == QLatin1String("style")) {
        const QString sid = selection.value.value_or(QString()).trimmed();
        if (sid.isEmpty()) return;
        _apply_style_by_id(sid, false);
    } else if (kind == QLatin1String("vst")) {
        _show_vst_window();
    } else if (kind == QLatin1String("quit")) {
        quit_application();
    }
}

MiniPlayerWindow* VantoliWindow::tray_mini() { return tray ? tray->mini : nullptr; }
QMenu* VantoliWindow::tray_context_menu() { return tray ? tray->context_menu : nullptr; }

}  // namespace vantoli
