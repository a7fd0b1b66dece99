#pragma once

// The small always-on-top player opened from the tray: two lines of now-playing text, a compact
// waveform, the two volume sliders with their icons and the four transport buttons.

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>

namespace vantoli {

class LabelClickBehavior;
class WaveWidget;

class MiniPlayerWindow : public QWidget {
    Q_OBJECT

public:
    explicit MiniPlayerWindow(QWidget* parent = nullptr);

    // 1 playing: pause icon, "CMD_PAUSE", tool tip "Pause"; 2 paused: play icon, "CMD_PAUSE",
    // "Play"; anything else: play icon, "CMD_PLAY", "Play".
    void set_playback_state(int play_state);
    // The title line shows `artist`; the second line `title` and `album`, the empty ones left
    // out, joined with " • ". `info` is not shown.
    void track_info_update(const QString& artist, const QString& album, const QString& title, const QString& info);

    QString title_line() const { return _title_label->text(); }
    QString second_line() const { return _info_label->text(); }

    QPushButton* btn_prev = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_play = nullptr;
    QPushButton* btn_next = nullptr;
    QSlider* volume_slider = nullptr;
    QSlider* volume_back_slider = nullptr;
    QLabel* volume_main_label = nullptr;
    QLabel* volume_back_label = nullptr;
    LabelClickBehavior* _mute_a_behavior = nullptr;
    LabelClickBehavior* _mute_b_behavior = nullptr;
    WaveWidget* wave_widget = nullptr;

private:
    QLabel* _title_label = nullptr;
    QLabel* _info_label = nullptr;
};

}  // namespace vantoli
