#include "vantoli/ui/tray/mini_player_window.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QStringList>
#include <QVBoxLayout>
#include <QVariantList>

#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {

namespace {

QVariantList mini_envelope(const char* cmd) { return QVariantList{QString::fromLatin1(cmd), QVariant()}; }

QPushButton* mini_transport_button(QWidget* parent, const char* name, const char* icon, const char* cmd) {
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setFlat(true);
    b->setFixedSize(26, 26);
    b->setIconSize(QSize(18, 18));
    b->setIcon(QIcon(QString::fromLatin1(icon)));
    b->setProperty("payload", mini_envelope(cmd));
    return b;
}

QLabel* mini_icon_label(QWidget* parent, const char* name, const char* icon) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFixedSize(16, 16);
    l->setScaledContents(true);
    l->setPixmap(QPixmap(QString::fromLatin1(icon)));
    return l;
}

QSlider* mini_volume_slider(QWidget* parent, const char* name, int max, int value, const char* cmd) {
    auto* s = new QSlider(Qt::Horizontal, parent);
    s->setObjectName(QString::fromLatin1(name));
    s->setRange(0, max);
    s->setValue(value);
    s->setProperty("payload", QString::fromLatin1(cmd));
    return s;
}

}  // namespace

MiniPlayerWindow::MiniPlayerWindow(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("MiniPlayerWindow"));
    setWindowTitle(QStringLiteral("Vantoli"));
    setStyleSheet(QStringLiteral("#MiniPlayerWindow { background: #202226; } QLabel { color: #E8E8E8; }"));
    setAttribute(Qt::WA_StyledBackground, true);

    _title_label = new QLabel(this);
    _title_label->setObjectName(QStringLiteral("mini_title_label"));
    _info_label = new QLabel(this);
    _info_label->setObjectName(QStringLiteral("mini_info_label"));
    _info_label->setStyleSheet(QStringLiteral("color: #989898;"));
    wave_widget = new WaveWidget(this, true);

    btn_prev = mini_transport_button(this, "btn_prev", ":/icons/icons/skip-previous_normal.png", "CMD_PREV");
    btn_stop = mini_transport_button(this, "btn_stop", ":/icons/icons/stop_normal.png", "CMD_STOP");
    btn_play = mini_transport_button(this, "btn_play", ":/icons/icons/play_normal.png", "CMD_PLAY");
    btn_next = mini_transport_button(this, "btn_next", ":/icons/icons/skip-next_normal.png", "CMD_NEXT");
    btn_play->setToolTip(tr("Play"));

    volume_main_label = mini_icon_label(this, "volume_main_label", ":/icons/icons/volume.png");
    volume_back_label = mini_icon_label(this, "volume_back_label", ":/icons/icons/volume_back.png");
    _mute_a_behavior = new LabelClickBehavior(volume_main_label, true);
    _mute_a_behavior->setProperty("payload", mini_envelope("CMD_MINI_MUTE_A"));
    _mute_b_behavior = new LabelClickBehavior(volume_back_label, true);
    _mute_b_behavior->setProperty("payload", mini_envelope("CMD_MINI_MUTE_B"));
    volume_slider = mini_volume_slider(this, "volume_slider", 100, 50, "CMD_MINI_VOLUME_A");
    volume_back_slider = mini_volume_slider(this, "volume_back_slider", 200, 100, "CMD_MINI_VOLUME_B");

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {btn_prev, btn_stop, btn_play, btn_next}) buttons->addWidget(b);
    buttons->addSpacing(8);
    buttons->addWidget(volume_main_label);
    buttons->addWidget(volume_slider, 1);
    buttons->addWidget(volume_back_label);
    buttons->addWidget(volume_back_slider, 1);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(8, 6, 8, 6);
    root->setSpacing(3);
    root->addWidget(_title_label);
    root->addWidget(_info_label);
    root->addWidget(wave_widget);
    root->addLayout(buttons);
    resize(340, 130);
}

void MiniPlayerWindow::set_playback_state(int play_state) {
    const bool playing = play_state == 1;
    btn_play->setIcon(QIcon(playing ? QStringLiteral(":/icons/icons/pause_normal.png")
                                    : QStringLiteral(":/icons/icons/play_normal.png")));
    btn_play->setProperty("payload", mini_envelope(play_state == 1 || play_state == 2 ? "CMD_PAUSE" : "CMD_PLAY"));
    btn_play->setToolTip(playing ? tr("Pause") : tr("Play"));
}

void MiniPlayerWindow::track_info_update(const QString& artist, const QString& album, const QString& title,
                                         const QString& /*info*/) {
    _title_label->setText(artist.trimmed());
    QStringList second;
    for (const QString& s : {title.trimmed(), album.trimmed()})
        if (!s.isEmpty()) second << s;
    _info_label->setText(second.join(QStringLiteral(" • ")));
}

}  // namespace vantoli
