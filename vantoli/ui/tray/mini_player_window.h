#pragma once

// The small always-on-top player opened from the tray: two scrolling lines of now-playing text, a
// compact waveform, the two volume sliders with their icons, the logo and the four transport
// buttons, and three window buttons of its own (hide, show the main window, close the player).
//
// A passive view: it posts nothing and calls no service. Its transport buttons, sliders, mute
// behaviours and waveform carry the `payload` the command adapters read when they fire; the view
// facades write its texts, sliders, play button and waveform. Its look (frame, colours, fonts)
// comes from the application's style sheet by object name. GUI thread only.

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QString>
#include <QWidget>
#include <memory>

namespace vantoli {

class IconButtonBehavior;
class LabelClickBehavior;
class MarqueeLabel;
class SliderBehavior;
class WaveWidget;

class MiniPlayerWindow : public QWidget {
    Q_OBJECT

public:
    // Hidden after construction; without a parent a top-level tool window.
    explicit MiniPlayerWindow(QWidget* parent = nullptr);
    ~MiniPlayerWindow() override;

    // Shows the window, then on the next turn of the event loop places it `margin` px from the
    // bottom-right corner of the available area of the screen under the pointer, raises and
    // activates it.
    void show_bottom_right(int margin = 12);
    // Hides a visible window, shows a hidden one at the bottom right.
    void toggle_bottom_right();
    // The title line shows `artist`; the second line `title` and `album`, the empty ones left
    // out, joined with " • ". `info` is not shown. Never fails towards the caller.
    void track_info_update(const QString& artist, const QString& album, const QString& title, const QString& info);
    // 1 playing: pause image, ("CMD_PAUSE", none), tool tip "Pause"; 2 paused: play image,
    // ("CMD_PAUSE", none), "Play"; anything else: play image, ("CMD_PLAY", none), "Play".
    void set_playback_state(int play_state);

    // What the two lines show.
    QString title_line() const;
    QString second_line() const;

    // The window's own buttons.
    QPushButton* btn_hide = nullptr;
    QPushButton* btn_show_main = nullptr;
    QPushButton* btn_close_player = nullptr;
    IconButtonBehavior* hide_btn_behavior = nullptr;
    IconButtonBehavior* show_main_btn_behavior = nullptr;
    IconButtonBehavior* close_player_btn_behavior = nullptr;

    MarqueeLabel* lbl_title = nullptr;
    MarqueeLabel* lbl_sub = nullptr;
    QWidget* window_controls = nullptr;
    WaveWidget* wave_widget = nullptr;

    QWidget* _vol_container = nullptr;
    QLabel* volume_main_label = nullptr;
    QSlider* volume_slider = nullptr;
    QLabel* volume_back_label = nullptr;
    QSlider* volume_back_slider = nullptr;
    // Not the sliders' children: the window holds them.
    std::unique_ptr<SliderBehavior> volume_slider_behavior;
    std::unique_ptr<SliderBehavior> volume_back_slider_behavior;
    // The mute commands' sources (the behaviours carry the payloads, not the labels).
    LabelClickBehavior* _mute_a_behavior = nullptr;
    LabelClickBehavior* _mute_b_behavior = nullptr;

    QLabel* lbl_icon = nullptr;
    QPushButton* btn_prev = nullptr;
    QPushButton* btn_stop = nullptr;
    QPushButton* btn_play = nullptr;
    QPushButton* btn_next = nullptr;
    IconButtonBehavior* prev_btn_behavior = nullptr;
    IconButtonBehavior* stop_btn_behavior = nullptr;
    IconButtonBehavior* play_pause_btn_behavior = nullptr;
    IconButtonBehavior* next_btn_behavior = nullptr;

Q_SIGNALS:
    // `btn_show_main` was clicked.
    void show_main_requested();
    // `btn_close_player` was clicked.
    void quit_requested();

private:
    void _build_ui();
    QPushButton* _window_button(QWidget* parent, const QString& tooltip);
    void _move_to_bottom_right(int margin = 12);
};

}  // namespace vantoli
