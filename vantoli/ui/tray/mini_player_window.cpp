/*
 * Lays out the whole player once, in the constructor, and afterwards only rewrites parts of it.
 * _build_ui creates the widgets with their behaviours and hangs a command on the sources as a
 * `payload` property; only the three window buttons are connected to handlers here. Track texts
 * and the playback state are stored nowhere but in the widgets themselves, so the update calls may
 * come in any order, also while the window is hidden. Showing runs from toggle_bottom_right
 * through show_bottom_right to a deferred _move_to_bottom_right.
 */
#include "vantoli/ui/tray/mini_player_window.h"

#include <QCursor>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QScreen>
#include <QSizePolicy>
#include <QSpacerItem>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantList>

#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/behaviors/slider_behavior.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {

namespace {

// A command with no arguments, as the adapters read it from a button or a click behaviour.
QVariant mini_payload(const char* cmd) { return QVariantList{QString::fromLatin1(cmd), QVariant()}; }

// The context is fixed to the class name because these callers pass plain literals. A text with no
// translation under that context comes back unchanged.
QString mini_tr(const char* text) { return QCoreApplication::translate("MiniPlayerWindow", text); }

// Makes a slider 14 px high whose width is left to the layout. Both sliders start at 100, which is
// the top of the main one (maximum 100) and the middle of the back one (maximum 200).
QSlider* mini_volume_slider(QWidget* parent, const char* name, int max) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setMinimumSize(0, 14);
    s->setMaximumSize(65535, 14);
    // The maximum has to be set before the value: a new slider ends at 99, and setValue(100) would
    // be cut to that.
    s->setMaximum(max);
    s->setValue(100);
    return s;
}

// The label is held at 14 by 14 px and scales its pixmap to fit, so the image's own size does not
// affect the row.
QLabel* mini_volume_label(QWidget* parent, const char* name, const char* pixmap) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setMinimumSize(14, 14);
    l->setMaximumSize(14, 14);
    l->setPixmap(QPixmap(QString::fromLatin1(pixmap)));
    l->setScaledContents(true);
    return l;
}

// A null `icon` leaves the button without an image at this point. The play button is made that
// way, as its image changes with the playback state.
QPushButton* mini_transport_button(QWidget* parent, const char* icon, int icon_px) {
    auto* b = new QPushButton(parent);
    if (icon) b->setIcon(QIcon(QString::fromLatin1(icon)));
    b->setIconSize(QSize(icon_px, icon_px));
    return b;
}

}  // namespace

// Flags and translucency are set before the window is first shown, since the native window is
// created from them; changing the flags of a visible window would hide it.
MiniPlayerWindow::MiniPlayerWindow(QWidget* parent) : QWidget(parent) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setObjectName(QStringLiteral("MiniPlayerWindow"));
    _build_ui();
    hide();
}

// Defined here and not in the header, where SliderBehavior is only declared: unique_ptr needs the
// complete type to delete it. The two slider behaviours are destroyed as members, before QWidget's
// destructor deletes the sliders they were given.
MiniPlayerWindow::~MiniPlayerWindow() = default;

// Icon size equals button size, so an image can fill the flat button to its edges. The image
// itself is not set here.
QPushButton* MiniPlayerWindow::_window_button(QWidget* parent, const QString& tooltip) {
    auto* b = new QPushButton(parent);
    b->setFixedSize(22, 22);
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tooltip);
    b->setFlat(true);
    return b;
}

void MiniPlayerWindow::_build_ui() {
    auto* root = new QFrame(this);
    root->setObjectName(QStringLiteral("mini_root"));
    auto* lay = new QVBoxLayout(root);
    lay->setSpacing(6);
    lay->setContentsMargins(12, 10, 12, 10);

    lbl_title = new MarqueeLabel(QString(), 204, std::nullopt, root);
    lbl_title->setObjectName(QStringLiteral("label_title"));
    lbl_title->setWordWrap(false);
    lbl_title->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* title_row = new QHBoxLayout;
    title_row->setObjectName(QStringLiteral("mini_title_row"));
    title_row->setSpacing(8);
    title_row->setContentsMargins(0, 0, 0, 0);
    title_row->addWidget(lbl_title);

    // By the sizes set here the controls take 3 * 22 + 2 * 8 = 82 px. Of the window's 320 px, 24
    // go to the side margins and 8 to the row's spacing, which leaves 206 px for the title.
    window_controls = new QWidget(root);
    window_controls->setObjectName(QStringLiteral("mini_window_controls"));
    auto* window_controls_layout = new QHBoxLayout(window_controls);
    window_controls_layout->setSpacing(8);
    window_controls_layout->setContentsMargins(0, 0, 0, 0);
    btn_hide = _window_button(window_controls, mini_tr("Hide mini player"));
    btn_show_main = _window_button(window_controls, mini_tr("Show main window"));
    btn_close_player = _window_button(window_controls, mini_tr("Close player"));
    for (QPushButton* b : {btn_hide, btn_show_main, btn_close_player}) window_controls_layout->addWidget(b);
    title_row->addWidget(window_controls);

    hide_btn_behavior = new IconButtonBehavior(btn_hide, QStringLiteral("minimize"));
    show_main_btn_behavior = new IconButtonBehavior(btn_show_main, QStringLiteral("maximize"));
    close_player_btn_behavior = new IconButtonBehavior(btn_close_player, QStringLiteral("close"));

    connect(btn_hide, &QPushButton::clicked, this, [this] { hide(); });
    connect(btn_show_main, &QPushButton::clicked, this, &MiniPlayerWindow::show_main_requested);
    connect(btn_close_player, &QPushButton::clicked, this, &MiniPlayerWindow::quit_requested);

    lay->addLayout(title_row);

    _vol_container = new QWidget(root);
    _vol_container->setObjectName(QStringLiteral("MAIN"));
    // A sheet without a selector applies to the widget and to everything inside it, so the labels
    // and sliders get a transparent background too, ahead of what the application's sheet says.
    _vol_container->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* vol_v = new QVBoxLayout(_vol_container);
    vol_v->setSpacing(8);
    vol_v->setContentsMargins(2, 2, 2, 0);
    auto* row_a = new QHBoxLayout;
    row_a->setSpacing(4);
    row_a->setContentsMargins(0, 0, 0, 0);
    volume_main_label = mini_volume_label(_vol_container, "volume_main_label", ":/icons/icons/volume.png");
    volume_slider = mini_volume_slider(_vol_container, "volume_slider", 100);
    row_a->addWidget(volume_main_label);
    row_a->addWidget(volume_slider);
    vol_v->addLayout(row_a);
    auto* row_b = new QHBoxLayout;
    row_b->setSpacing(4);
    row_b->setContentsMargins(0, 0, 0, 0);
    volume_back_label = mini_volume_label(_vol_container, "volume_back_label", ":/icons/icons/volume_back.png");
    volume_back_slider = mini_volume_slider(_vol_container, "volume_back_slider", 200);
    // Until the transport reports four decoded channels.
    volume_back_slider->setEnabled(false);
    row_b->addWidget(volume_back_label);
    row_b->addWidget(volume_back_slider);
    vol_v->addLayout(row_b);

    volume_slider_behavior = std::make_unique<SliderBehavior>(volume_slider, 50);
    volume_back_slider_behavior = std::make_unique<SliderBehavior>(volume_back_slider, 100);
    _mute_a_behavior = new LabelClickBehavior(volume_main_label, true);
    _mute_b_behavior = new LabelClickBehavior(volume_back_label, true);

    lbl_sub = new MarqueeLabel(QString(), 300, std::nullopt, root);
    lbl_sub->setObjectName(QStringLiteral("label_sub"));
    lbl_sub->setWordWrap(false);
    lbl_sub->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lay->addWidget(lbl_sub);

    lay->addItem(new QSpacerItem(66, 6, QSizePolicy::Fixed, QSizePolicy::Fixed));

    WaveWidgetOptions compact;
    compact.compact = true;
    wave_widget = new WaveWidget(QColor(255, 255, 255, 192), root, compact);
    wave_widget->setObjectName(QStringLiteral("MiniWaveWidget"));
    lay->addWidget(wave_widget);

    auto* btn_row = new QHBoxLayout;
    btn_row->setSpacing(6);
    btn_row->setContentsMargins(0, 0, 0, 0);
    btn_prev = mini_transport_button(root, ":/icons/icons/skip-previous_normal.png", 20);
    btn_stop = mini_transport_button(root, ":/icons/icons/stop_normal.png", 22);
    btn_play = mini_transport_button(root, nullptr, 22);
    btn_next = mini_transport_button(root, ":/icons/icons/skip-next_normal.png", 20);
    prev_btn_behavior = new IconButtonBehavior(btn_prev, QStringLiteral("skip-previous"));
    stop_btn_behavior = new IconButtonBehavior(btn_stop, QStringLiteral("stop"));
    play_pause_btn_behavior = new IconButtonBehavior(btn_play, QStringLiteral("play"));
    next_btn_behavior = new IconButtonBehavior(btn_next, QStringLiteral("skip-next"));

    lbl_icon = new QLabel(root);
    lbl_icon->setFixedSize(105, 25);
    lbl_icon->setScaledContents(true);
    lbl_icon->setPixmap(QPixmap(QStringLiteral(":/images/images/vantoli_logo_vector_hr.png")));
    btn_row->addWidget(lbl_icon);
    // The stretch takes the spare width, keeping the logo at the left edge and the transport
    // buttons at the right.
    btn_row->addStretch(1);
    for (QPushButton* b : {btn_prev, btn_stop, btn_play, btn_next}) btn_row->addWidget(b);

    // Vertical order follows these add calls and not the order of creation: the volume block was
    // built before the second text line but sits below the waveform.
    lay->addWidget(_vol_container);
    lay->addLayout(btn_row);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(root);
    // Only the width is fixed. The height comes from the layout and is settled when the window is
    // placed.
    setFixedWidth(320);

    // Two shapes of payload are in use: a slider carries the bare command name, a button or mute
    // behaviour a list of the name and an empty argument. A reader of the property has to accept
    // both.
    volume_slider->setProperty("payload", QStringLiteral("CMD_MINI_VOLUME_A"));
    volume_back_slider->setProperty("payload", QStringLiteral("CMD_MINI_VOLUME_B"));
    _mute_a_behavior->setProperty("payload", mini_payload("CMD_MINI_MUTE_A"));
    _mute_b_behavior->setProperty("payload", mini_payload("CMD_MINI_MUTE_B"));
    btn_prev->setProperty("payload", mini_payload("CMD_PREV"));
    btn_stop->setProperty("payload", mini_payload("CMD_STOP"));
    btn_play->setProperty("payload", mini_payload("CMD_PLAY"));
    btn_next->setProperty("payload", mini_payload("CMD_NEXT"));
}

// Falls back from the pointer's screen to the window's own, then to the primary one; with no
// screen at all the window stays where it is.
void MiniPlayerWindow::_move_to_bottom_right(int margin) {
    const QPoint pointer = QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(pointer);
    if (!screen) screen = this->screen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    // Polishing first applies the style sheet, whose fonts and margins change the size hint.
    // adjustSize may hold a window to two thirds of the screen, so the resize after it asks for
    // the full hint.
    ensurePolished();
    adjustSize();
    resize(sizeHint());
    const QRect frame = frameGeometry();
    // The area's origin is added because a second screen need not start at 0. With an area at x
    // 1920, 1920 wide, a 320 px window and a margin of 12, x becomes 1920 + 1920 - 320 - 12 =
    // 3508.
    move(area.x() + area.width() - frame.width() - margin, area.y() + area.height() - frame.height() - margin);
}

// The timer is bound to this window, so the pending call is dropped if the window is destroyed
// first.
void MiniPlayerWindow::show_bottom_right(int margin) {
    show();
    // Placed once shown, so the size is the one the shown window really has.
    QTimer::singleShot(0, this, [this, margin] {
        _move_to_bottom_right(margin);
        raise();
        activateWindow();
    });
}

// A window merely covered by others still counts as visible and is hidden. Each showing places it
// afresh, so it follows the pointer to another screen.
void MiniPlayerWindow::toggle_bottom_right() {
    if (isVisible())
        hide();
    else
        show_bottom_right();
}

void MiniPlayerWindow::track_info_update(const QString& artist, const QString& album, const QString& title,
                                         const QString& /*info*/) {
    QStringList parts;
    // Trimming comes before the test, so a text of blanks counts as empty and leaves no stray
    // separator: " Aria " with album "Suite" gives "Aria • Suite", with album "  " just "Aria".
    for (const QString& part : {title.trimmed(), album.trimmed()})
        if (!part.isEmpty()) parts << part;
    lbl_title->setText(artist.trimmed());
    lbl_sub->setText(parts.join(QStringLiteral(" • ")));
}

// Replaces image, payload and tool tip together, so that what the button shows and what it sends
// stay in step. Until the first call it carries the play command from _build_ui.
void MiniPlayerWindow::set_playback_state(int play_state) {
    const bool playing = play_state == 1;
    const bool paused = play_state == 2;
    play_pause_btn_behavior->setIcon(QIcon(playing ? QStringLiteral(":/icons/icons/pause_normal.png")
                                                   : QStringLiteral(":/icons/icons/play_normal.png")));
    // Paused, the button shows "play" but sends the pause command, which resumes.
    btn_play->setProperty("payload", mini_payload(playing || paused ? "CMD_PAUSE" : "CMD_PLAY"));
    btn_play->setToolTip(playing ? mini_tr("Pause") : mini_tr("Play"));
}

// Reads back the upper label, which holds the artist and not the track's title.
QString MiniPlayerWindow::title_line() const { return lbl_title->text(); }
QString MiniPlayerWindow::second_line() const { return lbl_sub->text(); }

}  // namespace vantoli
