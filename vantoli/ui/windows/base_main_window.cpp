/*
 * Assembles the player's main window around the widgets its form creates and keeps the plug-in
 * editor windows in step with the effects chain. Most controls do not act here: they carry a
 * "payload" property that names a command. An editor window is found by its plug-in id in
 * hostling_windows. Chain reports open, feed and close these windows, requests to the effects
 * layer leave through the chain window's command signal, and a closed window stays hidden until
 * its editor is reported closed. The rest fills the now-playing area, runs the main menu and drags
 * the window by its title.
 */
#include "vantoli/ui/windows/base_main_window.h"

#include <QApplication>
#include <QCursor>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "vantoli/ui/background_load.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/behaviors/slider_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli {

// ---------------------------------------------------------------------------------------------
// Construction

namespace {

// Packs a command and its argument into a list of exactly two entries. Without an argument the
// second entry is an invalid QVariant, so "CMD_PREV" gives ["CMD_PREV", invalid]. An empty list or
// map passed as the argument stays nested as the second entry.
QVariantList command_payload(const char* cmd, const QVariant& args = QVariant()) {
    return QVariantList{QString::fromLatin1(cmd), args};
}

}  // namespace

// Order matters here: setupUi creates the form's widgets, so whatever touches them comes after it,
// and the chain window must exist before its signals are connected. The sub-windows are created
// but not shown.
Main_Window::Main_Window(const QString& version_text) : FramelessResizableWindow(nullptr) {
    version = version_text;
    // The desktop window's INI settings (organisation and application "vantoli", user scope).
    settings = new QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("vantoli"),
                             QStringLiteral("vantoli"), this);
    // Loads the covers for track_image_set.
    _cover_loads = std::make_unique<BackgroundLoad>(this, "picture-load");

    setupUi(this);
    // The style sheets address the window by this name, and they alone paint its background.
    setObjectName(QStringLiteral("MAIN"));
    // Qt paints a style sheet background on a plain QWidget subclass only when this attribute is
    // set.
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(false);

    // Title bar.
    main_min_btn_behavior = new IconButtonBehavior(main_button_minimize, QStringLiteral("minimize"));
    main_max_btn_behavior = new IconButtonBehavior(main_button_maximize, QStringLiteral("maximize"));
    main_close_btn_behavior = new IconButtonBehavior(main_button_close, QStringLiteral("close"));
    connect(main_button_minimize, &QPushButton::clicked, this, &QWidget::showMinimized);
    connect(main_button_maximize, &QPushButton::clicked, this, [this] { _toggle_max_restore(); });
    connect(main_button_close, &QPushButton::clicked, this, &QWidget::close);
    // Both the title text and the strip around it are watched, so a drag can start on either;
    // eventFilter does the moving.
    label_title->installEventFilter(this);
    label_title_widget->installEventFilter(this);

    _replace_track_labels();

    default_cover_res_path = QStringLiteral(":/images/images/no_album_art_light.png");

    // Playlist tabs; a right click on the container outside its tabs and tracks opens nothing.
    _playlist_tabs = new MultiPlaylistsWidget(this);
    // With this policy Qt only emits a signal for the right click, and this constructor connects
    // nothing to it.
    _playlist_tabs->setContextMenuPolicy(Qt::CustomContextMenu);
    playlist_vertical_layout->insertWidget(0, _playlist_tabs);
    // The toolbar below them acts on the tab in front (its search, removal, sort): work there
    // holds the playing tab back too.
    _playlist_tabs->input_watch().add_area(playlist_controls_widget);

    // Playlist toolbar.
    files_add_btn_behavior = new IconButtonBehavior(files_add_button, QStringLiteral("add"));
    files_remove_btn_behavior = new IconButtonBehavior(files_remove_button, QStringLiteral("remove_base"));
    playlist_playlistmenu_btn_behavior =
        new IconButtonBehavior(playlist_playlistmenu_button, QStringLiteral("menu_2"));
    playlist_sort_order_btn_behavior = new IconButtonBehavior(playlist_sort_order_button, QStringLiteral("sort"));
    // The order is left, top, right, bottom. A top margin of -2 against a bottom of 0 raises the
    // middle of the text area by one pixel.
    Ui_MAIN::playlist_tracks_search_line_edit->setTextMargins(8, -2, 8, 0);
    Ui_MAIN::playlist_tracks_search_line_edit->setProperty("payload", command_payload("CMD_SEARCH", QVariantMap{}));
    _play_order_btn_behavior = new IconButtonBehavior(Ui_MAIN::play_order_button, QStringLiteral("play_order"));
    play_state_on_end_btn_behavior =
        new IconButtonBehavior(play_state_on_end_button, QStringLiteral("play_state_on_end"));

    _playlist_menu_add_files = MenuBuilder::build_add_files_menu(this);
    _playlist_menu_remove_files = MenuBuilder::build_remove_files_menu(this);
    _playlist_management_menu = MenuBuilder::build_playlist_management_menu(this);
    _playlist_sort_menu = MenuBuilder::build_playlist_sort_menu(this);
    _playlist_policy_menu = MenuBuilder::build_playlist_policy_menus(this);
    _play_order_menu = MenuBuilder::build_play_order_menu(this);
    // In Qt setMenu does not hand the menu over to the button, so the button never deletes it.
    files_add_button->setMenu(_playlist_menu_add_files);
    files_remove_button->setMenu(_playlist_menu_remove_files);
    playlist_playlistmenu_button->setMenu(_playlist_management_menu);
    playlist_sort_order_button->setMenu(_playlist_sort_menu);
    play_state_on_end_button->setMenu(_playlist_policy_menu);
    Ui_MAIN::play_order_button->setMenu(_play_order_menu);

    Ui_MAIN::play_order_button->setProperty("payload", command_payload("CMD_PLAY_ORDER_TOGGLE", QVariantMap{}));

    // Bookmarks.
    _bookmarks_widget = new BookmarksMainWidget();
    // The widget is created without a parent; adding it to the layout gives it one, and with that
    // an owner. The level meter further down gets its owner the same way.
    marks_vertical_layout->addWidget(_bookmarks_widget);
    bookmark_add_btn_behavior = new IconButtonBehavior(Ui_MAIN::bookmark_add_push_button, QStringLiteral("add"));
    bookmark_clear_btn_behavior =
        new IconButtonBehavior(Ui_MAIN::bookmark_clear_push_button, QStringLiteral("remove_base"));
    Ui_MAIN::bookmark_add_push_button->setProperty("payload", command_payload("CMD_NEW", QVariantList{}));
    Ui_MAIN::bookmark_clear_push_button->setProperty("payload", command_payload("CMD_CLEAR", QVariantList{}));
    Ui_MAIN::bookmark_search_line_edit->setTextMargins(8, -2, 8, 0);
    Ui_MAIN::bookmark_search_line_edit->setProperty("payload", command_payload("CMD_SEARCH", QVariantMap{}));

    // Audio devices.
    const AudioDeviceMenuParts audio = MenuBuilder::build_audio_device_menu(this);
    // The builder returns the menu together with the two controls inside it that other code needs,
    // so they are kept here and need not be searched for in the menu.
    _audio_devices_menu = audio.menu;
    _audio_samplerate_cmbx = audio.samplerate;
    _audio_devices_rescan_btn = audio.rescan;
    audio_device_button->setMenu(_audio_devices_menu);
    audio_dev_btn_behavior = new IconButtonBehavior(audio_device_button, QStringLiteral("audio-dev"));

    // Transport.
    play_prev_skip_btn_behavior =
        new IconButtonBehavior(Ui_MAIN::play_prev_skip_button, QStringLiteral("skip-previous"));
    play_stop_btn_behavior = new IconButtonBehavior(Ui_MAIN::play_stop_button, QStringLiteral("stop"));
    play_play_btn_behavior = new IconButtonBehavior(Ui_MAIN::play_play_button, QStringLiteral("play"));
    play_pause_btn_behavior = new IconButtonBehavior(Ui_MAIN::play_pause_button, QStringLiteral("pause"));
    play_next_skip_btn_behavior = new IconButtonBehavior(Ui_MAIN::play_next_skip_button, QStringLiteral("skip-next"));
    Ui_MAIN::play_prev_skip_button->setProperty("payload", command_payload("CMD_PREV"));
    Ui_MAIN::play_stop_button->setProperty("payload", command_payload("CMD_STOP"));
    Ui_MAIN::play_play_button->setProperty("payload", command_payload("CMD_PLAY"));
    Ui_MAIN::play_pause_button->setProperty("payload", command_payload("CMD_PAUSE"));
    Ui_MAIN::play_next_skip_button->setProperty("payload", command_payload("CMD_NEXT"));

    // Volumes: the sliders carry the bare command, the mute icons' click behaviours the pair.
    vol_sl_behavior = std::make_unique<SliderBehavior>(Ui_MAIN::volume_slider, 50);
    vol_bck_sl_behavior = std::make_unique<SliderBehavior>(Ui_MAIN::volume_back_slider, 100);
    Ui_MAIN::volume_slider->setProperty("payload", QStringLiteral("CMD_MAIN_VOLUME_A"));
    Ui_MAIN::volume_back_slider->setProperty("payload", QStringLiteral("CMD_MAIN_VOLUME_B"));
    _volume_main_label_behavior = new LabelClickBehavior(volume_main_label, true);
    _volume_back_label_behavior = new LabelClickBehavior(volume_back_label, true);
    _volume_main_label_behavior->setProperty("payload", command_payload("CMD_MAIN_MUTE_A"));
    _volume_back_label_behavior->setProperty("payload", command_payload("CMD_MAIN_MUTE_B"));

    // Waveform and level meter.
    _wave_widget = new WaveWidget(this, false);
    wave_horizontal_layout->addWidget(_wave_widget);
    _meter_widget = new StereoLevelMeter();
    horizontalLayout_8->addWidget(_meter_widget);
    horizontalLayout_8->setContentsMargins(3, 2, 3, 2);
    horizontalLayout_8->setSpacing(0);

    // Must exist before the menu button can be pressed, since _show_main_menu_button_menu uses the
    // controller without a null check.
    _main_menu_controller = std::make_unique<MainMenuButtonMenuController>();
    _init_main_menu_button_menu();

    // Sub-windows, hidden, owned by the window.
    _book_library_window = new BookLibraryWindow({}, this);
    _vst_window = new VSTWindow(this);
    // The equaliser the button added opens when it reaches the chain, unless the listener changed
    // the chain first or the add failed.
    connect(_vst_window, &VSTWindow::chain_reported, this, [this] { _on_chain_reported(); });
    connect(_vst_window, &VSTWindow::chain_edit_requested, this, [this] { _drop_pending_equalizer(); });
    connect(_vst_window, &VSTWindow::error_reported, this, [this] { _drop_pending_equalizer(); });

    // Effects buttons.
    eq_vst_open_window_btn_behavior = new IconButtonBehavior(eq_vst_open_window_button, QStringLiteral("eq_new"));
    connect(eq_vst_open_window_button, &QPushButton::clicked, this, [this] { eq_vst_open_window(); });
    vst_btn_behavior = new IconButtonBehavior(vst_open_window_button, QStringLiteral("vst-effects"));
    connect(vst_open_window_button, &QPushButton::clicked, this, [this] { _show_vst_window(); });
}

// Defined here because the types held by unique_ptr members must be complete where the destructor
// is generated. Those members are destroyed first; the child windows follow in the base class.
Main_Window::~Main_Window() = default;

void Main_Window::_replace_track_labels() {
    // The form raised its placeholders album, song, info, artist, so a search of the container's
    // labels finds them in that order; each new label takes the name and place of the one it
    // replaces, so every line lands where its name says.
    const QList<QLabel*> placeholders =
        track_title_widget->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // The list was taken before the loop, so the labels added to the container meanwhile are not
    // visited themselves.
    for (QLabel* old : placeholders) {
        auto* label = new MarqueeLabel(QString(), 228);
        QString name = old->objectName();
        // The suffix "_temp" is five characters long, so a placeholder called "x_temp" passes on
        // the name "x". A name without the suffix is kept whole.
        if (name.endsWith(QLatin1String("_temp"))) name.chop(5);
        label->setObjectName(name);
        label->setGeometry(old->x(), old->y(), 228, old->height());
        label->setText(QString());
        label->setParent(track_title_widget);
        // Detached at once, because deleteLater only deletes when control returns to the event
        // loop. Until then the container would hold two labels for the same line.
        old->setParent(nullptr);
        old->deleteLater();
        // The position in this list is what track_info_update goes by: 0 album, 1 song, 2 info, 3
        // artist.
        m_track_labels << label;
    }
}

// ---------------------------------------------------------------------------------------------
// Accessors whose names the form's members share

QAbstractButton* Main_Window::play_prev_skip_button() { return Ui_MAIN::play_prev_skip_button; }
// Inside the class the bare name means this accessor, so the form's button has to be reached
// through Ui_MAIN.
QAbstractButton* Main_Window::play_stop_button() { return Ui_MAIN::play_stop_button; }
QAbstractButton* Main_Window::play_play_button() { return Ui_MAIN::play_play_button; }
QAbstractButton* Main_Window::play_pause_button() { return Ui_MAIN::play_pause_button; }
QAbstractButton* Main_Window::play_next_skip_button() { return Ui_MAIN::play_next_skip_button; }
// This button belongs to the audio device menu rather than the form, so it comes from the member
// kept when that menu was built.
QAbstractButton* Main_Window::audio_devices_rescan_btn() { return _audio_devices_rescan_btn; }
QAbstractButton* Main_Window::play_order_button() { return Ui_MAIN::play_order_button; }
QAbstractButton* Main_Window::bookmark_add_push_button() { return Ui_MAIN::bookmark_add_push_button; }
QAbstractButton* Main_Window::bookmark_clear_push_button() { return Ui_MAIN::bookmark_clear_push_button; }

// ---------------------------------------------------------------------------------------------
// Now playing

void Main_Window::track_info_update(const QString& artist, const QString& album, const QString& song,
                                    const QString& info) {
    // The fixed positions below hold only when all four labels were replaced. With any other
    // number the update is dropped rather than written to the wrong lines.
    if (m_track_labels.size() != 4) return;
    m_track_labels[3]->setText(artist);
    m_track_labels[0]->setText(album);
    m_track_labels[1]->setText(song);
    m_track_labels[2]->setText(info);
}

void Main_Window::track_info_clear() {
    for (MarqueeLabel* l : std::as_const(m_track_labels)) l->setText(QString());
}

// Makes at most two loads: the track's picture and, if that gives a null image, the default cover.
// If the default cannot be read either, the label is emptied so the previous track's cover does
// not stay.
void Main_Window::track_image_set(const QString& image_path) {
    // Read off the GUI thread; the default cover when the track's cannot be read.
    const auto show = [this](const QImage& image) {
        if (image.isNull()) {
            cover_label->clear();
            return;
        }
        // The whole picture is fitted inside the label without distortion: a 1000x500 image in a
        // 200x200 label becomes 200x100.
        cover_label->setPixmap(
            QPixmap::fromImage(image).scaled(cover_label->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
    };
    // Copied now, so a change of the default path while the first load is running does not affect
    // this request.
    const QString fallback = default_cover_res_path;
    _cover_loads->load_picture(image_path, cover_label->size(), [this, show, fallback](const QImage& image) {
        if (!image.isNull()) {
            show(image);
            return;
        }
        _cover_loads->load_picture(fallback, cover_label->size(), show);
    });
}

// ---------------------------------------------------------------------------------------------
// Plug-in editor windows

namespace {

// The main window has no channel of its own to the effects layer, so it emits the chain window's
// signal on its behalf. Without a chain window the command is dropped silently.
void emit_vst(VSTWindow* vst, const char* cmd, const QVariantMap& args) {
    if (vst) Q_EMIT vst->command(QString::fromLatin1(cmd), args);
}

// A stored point: the settings' own point value, or a text of two integers, "(x, y)".
std::optional<QPoint> stored_point(const QVariant& v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    if (v.canConvert<QPoint>() && v.typeId() == QMetaType::QPoint) return v.toPoint();
    // Text such as "(120, -40)" loses its brackets, is split at the comma and gives the point 120,
    // -40. Text without brackets works too, while "(120)" or "(1.5, 2)" gives no point, as two
    // whole numbers are required.
    QString t = v.toString().trimmed();
    while (t.startsWith(QLatin1Char('('))) t.remove(0, 1);
    while (t.endsWith(QLatin1Char(')'))) t.chop(1);
    const QStringList parts = t.split(QLatin1Char(','));
    if (parts.size() != 2) return std::nullopt;
    bool ok_x = false, ok_y = false;
    const int x = parts[0].trimmed().toInt(&ok_x);
    const int y = parts[1].trimmed().toInt(&ok_y);
    if (!ok_x || !ok_y) return std::nullopt;
    return QPoint(x, y);
}

}  // namespace

// Works as a toggle: when the id already has a window, that window is closed instead. A caller
// that only wants the window open must check hostling_windows first.
void Main_Window::show_plugin_window_by_id(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    if (hostling_windows.contains(id)) {
        close_plugin_window_by_id(id, 0);
        return;
    }
    // The title falls back to "VST" when the chain has no three-part entry for this id, or when
    // the name in it is empty.
    QString name = QStringLiteral("VST");
    if (_vst_window) {
        for (const QVariant& entry : std::as_const(_vst_window->_chain_items)) {
            const QVariantList t = entry.toList();
            if (t.size() == 3 && t[0].toString() == id) {
                if (!t[1].toString().isEmpty()) name = t[1].toString();
                break;
            }
        }
    }
    auto* window = new HostlingWindow(name, id, this);
    connect(window, &HostlingWindow::close_event_signal, this, [this, id] { _on_plugin_window_user_closed(id); });
    // The returned handler outlives this call and keeps only the pointer to the command text. That
    // works because the commands passed in are string literals, which last as long as the program.
    const auto forward = [this](const char* cmd) {
        return [this, cmd](const QString& pid, const QString& preset) {
            emit_vst(_vst_window, cmd, QVariantMap{{QStringLiteral("plugin_id"), pid}, {QStringLiteral("preset_name"), preset}});
        };
    };
    connect(window, &HostlingWindow::preset_selected_signal, this, forward("CMD_VST_APPLY_PRESET"));
    connect(window, &HostlingWindow::save_preset_signal, this, forward("CMD_VST_SAVE_PRESET"));
    connect(window, &HostlingWindow::delete_preset_signal, this, forward("CMD_VST_DELETE_PRESET"));
    // The connection is kept by id so that closing can cut it before the window goes.
    hostling_move_event_slots.insert(
        id, connect(window, &HostlingWindow::move_event_signal, this, [this, id] { _on_child_moved(id); }));
    window->_editor_opened = false;
    window->_editor_open_requested = false;
    // The callback holds the id, not the window, so a late call for a window that has left the map
    // finds nothing and does no harm.
    window->on_ready_to_open = [this, id] { _request_editor_open(id); };
    emit_vst(_vst_window, "CMD_VST_LIST_PRESETS", QVariantMap{{QStringLiteral("plugin_id"), id}});

    const bool docked = settings->value(QStringLiteral("plugin_window_docked_") + id, false).toBool();
    bool placed = false;
    window->_is_docked = false;
    window->_dock_side.reset();
    if (docked) {
        if (const auto rel = stored_point(settings->value(QStringLiteral("plugin_window_relative_pos_") + id))) {
            // A docked window is stored as an offset from the main window, so it follows when that
            // has moved. With the main window at (100, 100) and an offset of (400, 0), it opens at
            // (500, 100).
            window->move(pos() + *rel);
            window->_is_docked = true;
            // An absent or invalid value leaves the side unset, which matches what
            // save_plugin_window_position writes for a docked window without a side.
            const QVariant side = settings->value(QStringLiteral("plugin_window_dock_side_") + id);
            if (side.isValid() && !side.isNull()) window->_dock_side = side.toString();
            placed = true;
        }
    } else if (const auto at = stored_point(settings->value(QStringLiteral("plugin_window_pos_") + id))) {
        window->move(*at);
        placed = true;
    }
    if (!placed && !docked) {
        // A first place; the chain window centres it on the screen once the editor's size is known.
        window->_auto_center_pending = true;
        // Puts the new window's top left corner, not its middle, on the main window's centre. For
        // an 800x600 main window at (100, 100) that is (499, 399).
        window->move(geometry().center());
    }
    // From here on the id finds the window. It has to be in the map before start_docking_sync,
    // which is given only the id.
    hostling_windows.insert(id, window);
    snap_distance = 30;
    start_docking_sync(id);
}

// Asks for the plug-in's editor to be opened inside the window. Both the window's ready callback
// and every chain update may call this, so the two flags make sure that a request already made or
// answered is not repeated.
void Main_Window::_request_editor_open(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    auto* window = id.isEmpty() ? nullptr : hostling_windows.value_as<HostlingWindow>(id);
    if (!window || window->_editor_opened || window->_editor_open_requested) return;
    const std::int64_t hwnd = window->get_editor_hwnd();
    // Without a usable native handle nothing is marked as requested, so a later call can try
    // again.
    if (hwnd <= 0) return;
    // Set before the signal goes out, so a handler that runs at once and leads back here stops at
    // the check above.
    window->_editor_open_requested = true;
    emit_vst(_vst_window, "CMD_VST_OPEN_EDITOR",
             QVariantMap{{QStringLiteral("plugin_id"), id}, {QStringLiteral("hwnd"), QVariant::fromValue<qlonglong>(hwnd)}});
}

// Brings the windows in line with the chain in three passes: windows whose plug-in has left are
// closed, windows waiting to be restored are opened once their plug-in is present, and windows
// still without an editor ask for it again.
void Main_Window::update_hostlings_windows_list() {
    QStringList chain_ids;
    if (_vst_window) {
        for (const QVariant& entry : std::as_const(_vst_window->_chain_items)) {
            const QVariantList t = entry.toList();
            if (t.isEmpty() || t[0].toString().isEmpty()) continue;
            chain_ids << t[0].toString();
        }
    }
    const QSet<QString> present(chain_ids.cbegin(), chain_ids.cend());
    // Walks the ids rather than the map itself, because closing a window removes its entry.
    for (const QString& id : hostling_windows.keys())
        if (!present.contains(id)) close_plugin_window_by_id(id, 0);
    // Walks a copy, since the body takes ids out of the original set.
    for (const QString& id : QSet<QString>(_vst_restore_pending)) {
        if (!present.contains(id)) continue;
        // Taken out before the window opens, so each id is restored once and a window the listener
        // closes later does not come back with the next chain update.
        _vst_restore_pending.remove(id);
        // The check is needed because show_plugin_window_by_id would close a window that is
        // already open.
        if (!hostling_windows.contains(id)) show_plugin_window_by_id(id);
    }
    for (const QString& id : hostling_windows.keys()) {
        auto* window = hostling_windows.value_as<HostlingWindow>(id);
        if (window && present.contains(id) && !window->_editor_opened) _request_editor_open(id);
    }
}

// Closes a window from the program's side. The correlation id travels with the close command
// unchanged; the calls made here pass 0.
void Main_Window::close_plugin_window_by_id(const QString& plugin_id, std::int64_t corr_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty() || !hostling_windows.contains(id)) return;
    // Marks the close as the program's own. Closing the window raises its close signal, and
    // without the mark _on_plugin_window_user_closed would send the close command a second time.
    _hostling_closing.insert(id);
    emit_vst(_vst_window, "CMD_VST_CLOSE_EDITOR",
             QVariantMap{{QStringLiteral("plugin_id"), id}, {QStringLiteral("corr_id"), QVariant::fromValue<qlonglong>(corr_id)}});
    _finalize_close_plugin_window(id, false);
    _hostling_closing.remove(id);
}

void Main_Window::_on_plugin_window_user_closed(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty() || _hostling_closing.contains(id)) return;
    emit_vst(_vst_window, "CMD_VST_CLOSE_EDITOR",
             QVariantMap{{QStringLiteral("plugin_id"), id}, {QStringLiteral("corr_id"), QVariant::fromValue<qlonglong>(0)}});
    // The window is already on its way to closing, so the shared clean-up is told not to call
    // close() again.
    _finalize_close_plugin_window(id, true);
}

void Main_Window::_finalize_close_plugin_window(const QString& plugin_id, bool already_closing) {
    const QString id = plugin_id.trimmed();
    auto* window = id.isEmpty() ? nullptr : hostling_windows.value_as<HostlingWindow>(id);
    if (!window) return;
    // Comes first because the position is looked up through the map, from which the id is removed
    // further down.
    save_plugin_window_position(id);
    if (QPointer<QTimer> timer = _dock_timers.take(id)) {
        timer->stop();
        timer->deleteLater();
    }
    // Cut before close(), so that moves during closing no longer reach the docking code.
    if (hostling_move_event_slots.contains(id)) disconnect(hostling_move_event_slots.take(id));
    if (!already_closing) window->close();
    // The plug-in may still draw into the window's native container until the effects layer has
    // closed its editor; deleting the container first leaves the plug-in's X calls on a window
    // that is gone, and an X error can end the process. So the window waits, hidden, for the
    // editor-closed report, or for a while when none comes (a plug-in that left the chain).
    window->hide();
    // A list for each id, because the same plug-in can be opened and closed again before its first
    // close has been answered.
    _closing_editor_windows[id].append(QPointer<HostlingWindow>(window));
    // The window is the timer's context object, so if the closed report has already led to its
    // deletion, the timer never fires.
    QTimer::singleShot(EDITOR_CLOSE_WAIT_MS, window, [this, id, window] {
        _closing_editor_windows[id].removeAll(QPointer<HostlingWindow>(window));
        // Drops the id once no window waits under it, including an empty entry that the lookup
        // above may just have created.
        if (_closing_editor_windows.value(id).isEmpty()) _closing_editor_windows.remove(id);
        window->deleteLater();
    });
    // With the id free again, the same plug-in can get a new window while the old one is still
    // waiting hidden.
    hostling_windows.remove(id);
    if (_vst_window) {
        _vst_window->raise();
        _vst_window->activateWindow();
    }
}

// Releases one waiting window for each report, oldest first. With A and B closed in that order
// under one id, the first report deletes A and the second B. A report that comes after the wait
// has run out finds no entry and is ignored.
void Main_Window::plugin_editor_closed(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    auto it = _closing_editor_windows.find(id);
    if (id.isEmpty() || it == _closing_editor_windows.end()) return;
    // Closes reach the effects layer in the order they were sent, and each is answered once.
    while (!it->isEmpty()) {
        const QPointer<HostlingWindow> window = it->takeFirst();
        // A window that is already gone does not use up the report; the next one in the list is
        // tried.
        if (!window) continue;
        window->deleteLater();
        break;
    }
    if (it->isEmpty()) _closing_editor_windows.erase(it);
}

void Main_Window::restore_plugin_windows() {
    const QVariant stored = settings->value(QStringLiteral("plugin_windows_opened"));
    QStringList entries;
    // The settings file writes a list of one as its bare text; a value of any other kind (a
    // number, a point) names no window.
    if (stored.typeId() == QMetaType::QStringList || stored.typeId() == QMetaType::QVariantList) {
        for (const QVariant& e : stored.toList())
            if (e.typeId() == QMetaType::QString) entries << e.toString();
    } else if (stored.typeId() == QMetaType::QString) {
        entries << stored.toString();
    }
    bool added = false;
    for (const QString& e : std::as_const(entries)) {
        const QString id = e.trimmed();
        if (id.isEmpty()) continue;
        // Stays pending until a chain update contains the plug-in, however late that is.
        _vst_restore_pending.insert(id);
        added = true;
    }
    // Ids whose plug-ins are in the chain open now; the others when a later report has them.
    if (added) update_hostlings_windows_list();
}

// Writes the place in the form show_plugin_window_by_id reads back: an offset from the main window
// when docked, a screen position otherwise. The two have separate keys, so saving one leaves the
// other untouched, and the docked flag decides which is used.
void Main_Window::save_plugin_window_position(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    auto* window = id.isEmpty() ? nullptr : hostling_windows.value_as<HostlingWindow>(id);
    if (!window) return;
    if (window->_is_docked) {
        settings->setValue(QStringLiteral("plugin_window_relative_pos_") + id, window->pos() - pos());
        settings->setValue(QStringLiteral("plugin_window_docked_") + id, true);
        settings->setValue(QStringLiteral("plugin_window_dock_side_") + id,
                           window->_dock_side ? QVariant(*window->_dock_side) : QVariant());
    } else {
        settings->setValue(QStringLiteral("plugin_window_pos_") + id, window->pos());
        settings->setValue(QStringLiteral("plugin_window_docked_") + id, false);
    }
    // Writes the settings out now instead of waiting for Qt to do so later.
    settings->sync();
}

void Main_Window::update_plugin_window_presets(const QString& plugin_id, const QStringList& presets,
                                               const std::optional<QString>& selected) {
    auto* w = hostling_windows.value_as<HostlingWindow>(plugin_id.trimmed());
    // A preset list for a window that has been closed meanwhile is dropped.
    if (!w) return;
    w->set_presets(presets, selected);
}

void Main_Window::_init_main_menu_button_menu() {
    main_menu_button->setContextMenuPolicy(Qt::CustomContextMenu);
    // Connected to the press, not the click, so the menu opens as soon as the button goes down. A
    // right click opens the same menu.
    connect(main_menu_button, &QPushButton::pressed, this, [this] { _show_main_menu_button_menu(); });
    connect(main_menu_button, &QWidget::customContextMenuRequested, this,
            [this](const QPoint&) { _show_main_menu_button_menu(); });
}

void Main_Window::_show_main_menu_button_menu() {
    // The button's lower left corner in screen coordinates, so the menu hangs directly below it.
    const QPoint at = main_menu_button->mapToGlobal(QPoint(0, main_menu_button->height()));
    const std::optional<MainMenuSelection> chosen = _main_menu_controller->show(this, at, _ui_style_id);
    // The popup took the press's release: the button must not stay drawn pressed.
    main_menu_button->setDown(false);
    // An empty result means there is nothing to act on, and a language choice is not passed on
    // either.
    if (chosen && chosen->kind != QLatin1String("language")) _on_main_menu_selection(*chosen);
}

// Kinds other than "vst" and "quit" have no effect here. Quitting goes through close(), so the
// window still receives its close event.
void Main_Window::_on_main_menu_selection(const MainMenuSelection& selection) {
    if (selection.kind == QLatin1String("vst")) {
        _show_vst_window();
    } else if (selection.kind == QLatin1String("quit")) {
        close();
    }
}

// Takes effect with the next track_image_set; the cover on display is not reloaded.
void Main_Window::set_default_cover_res_path(const QString& path) { default_cover_res_path = path; }

// Shared by the effects button and the main menu, and works as a toggle. Showing alone may leave
// the window behind others, hence the raise and the activation.
void Main_Window::_show_vst_window() {
    if (!_vst_window) return;
    if (_vst_window->isVisible()) {
        _vst_window->close();
    } else {
        _vst_window->show();
        _vst_window->raise();
        _vst_window->activateWindow();
    }
}

// ---------------------------------------------------------------------------------------------
// Title-bar drag: moves the window by geometry, so no window manager is needed.

void Main_Window::label_title_mouse_press(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    _drag_pos = event->globalPosition().toPoint();
    // Qt keeps override cursors on a stack, so a second press before the release must not push
    // another one: the release removes just one.
    if (!_title_drag_cursor_pushed) {
        QApplication::setOverrideCursor(QCursor(Qt::SizeAllCursor));
        _title_drag_cursor_pushed = true;
    }
}

void Main_Window::label_title_mouse_move(QMouseEvent* event) {
    // Compares the whole set of held buttons, so a move with a second button down is ignored as
    // well.
    if (event->buttons() != Qt::LeftButton) return;
    const QPoint global = event->globalPosition().toPoint();
    // Moves by the distance since the last event: a window at (100, 100) goes to (110, 95) when
    // the pointer moves from (300, 200) to (310, 195). Screen coordinates are needed because
    // positions inside the label shift along with the window.
    move(pos() + global - _drag_pos);
    _drag_pos = global;
}

void Main_Window::label_title_mouse_release(QMouseEvent*) {
    // Only the cursor the press pushed goes: a busy cursor that other code set stays.
    if (_title_drag_cursor_pushed) {
        QApplication::restoreOverrideCursor();
        _title_drag_cursor_pushed = false;
    }
}

// Returning true ends the event here, so the title widgets never handle these mouse events
// themselves. The casts are valid because the event type has been checked first.
bool Main_Window::eventFilter(QObject* watched, QEvent* event) {
    if (watched == label_title || watched == label_title_widget) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            label_title_mouse_press(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseMove:
            label_title_mouse_move(static_cast<QMouseEvent*>(event));
            return true;
        case QEvent::MouseButtonRelease:
            label_title_mouse_release(static_cast<QMouseEvent*>(event));
            return true;
        default: break;
        }
    }
    // Other events and other watched objects go on to the base class, whose own filter would
    // otherwise be cut off.
    return FramelessResizableWindow::eventFilter(watched, event);
}

}  // namespace vantoli
