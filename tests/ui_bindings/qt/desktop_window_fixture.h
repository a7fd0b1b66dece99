#pragma once

// A stand-in for the main window over real widgets: the members the view facades and command
// adapters reach, built the way the main window builds them, plus the bus wiring of the desktop
// window (gateway on the GUI thread, main router, facades, adapters, routers attached).

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QImage>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>

#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/abstract/desktop_view_owner.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/tray/mini_player_window.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"
#include "vantoli/ui_bindings/qt/desktop_bindings.h"

namespace vantoli::test {

inline QVariantList envelope(const char* cmd, const QVariant& args = QVariant()) {
    return QVariantList{QString::fromLatin1(cmd), args};
}

class TestWindow : public DesktopViewOwner {
public:
    TestWindow() {
        window.setObjectName(QStringLiteral("TestWindow"));
        auto* layout = new QVBoxLayout(&window);
        auto button = [&](QPushButton*& b, const char* name, const char* cmd) {
            b = new QPushButton(QString::fromLatin1(name), &window);
            b->setObjectName(QString::fromLatin1(name));
            b->setProperty("payload", envelope(cmd));
            layout->addWidget(b);
        };
        button(prev, "play_prev_skip_button", "CMD_PREV");
        button(stop, "play_stop_button", "CMD_STOP");
        button(play, "play_play_button", "CMD_PLAY");
        button(pause, "play_pause_button", "CMD_PAUSE");
        button(next, "play_next_skip_button", "CMD_NEXT");
        wave = new WaveWidget(&window);
        layout->addWidget(wave);
        meter = new StereoLevelMeter(&window);
        layout->addWidget(meter);
        auto* volumes = new QHBoxLayout;
        auto icon = [&](QLabel*& l, LabelClickBehavior*& b, const char* name, const char* pixmap, const char* cmd) {
            l = new QLabel(&window);
            l->setObjectName(QString::fromLatin1(name));
            l->setFixedSize(16, 16);
            l->setScaledContents(true);
            l->setPixmap(QPixmap(QString::fromLatin1(pixmap)));
            b = new LabelClickBehavior(l, true);
            b->setProperty("payload", envelope(cmd));
        };
        auto slider = [&](QSlider*& s, const char* name, int max, int value, const char* cmd) {
            s = new QSlider(Qt::Horizontal, &window);
            s->setObjectName(QString::fromLatin1(name));
            s->setRange(0, max);
            s->setValue(value);
            s->setProperty("payload", QString::fromLatin1(cmd));
        };
        icon(volume_main_label, volume_main_behavior, "volume_main_label", ":/icons/icons/volume.png",
             "CMD_MAIN_MUTE_A");
        icon(volume_back_label, volume_back_behavior, "volume_back_label", ":/icons/icons/volume_back.png",
             "CMD_MAIN_MUTE_B");
        slider(volume, "volume_slider", 100, 50, "CMD_MAIN_VOLUME_A");
        slider(volume_back, "volume_back_slider", 200, 100, "CMD_MAIN_VOLUME_B");
        volumes->addWidget(volume_main_label);
        volumes->addWidget(volume);
        volumes->addWidget(volume_back_label);
        volumes->addWidget(volume_back);
        layout->addLayout(volumes);
        audio = MenuBuilder::build_audio_device_menu(&window);
        tabs = new MultiPlaylistsWidget(&window);
        layout->addWidget(tabs, 1);
        mini = new MiniPlayerWindow(&window);
        tray_menu = new QMenu(&window);
        tray_menu->addAction(QStringLiteral("Play"))->setData(envelope("CMD_PLAY", QVariantMap{}));
        tray_menu->addAction(QStringLiteral("Stop"))->setData(envelope("CMD_STOP", QVariantMap{}));
        window.resize(640, 400);
    }

    QWidget* owner_widget() override { return &window; }
    LoggerPtr owner_logger() const override { return logger; }
    QAbstractButton* play_prev_skip_button() override { return prev; }
    QAbstractButton* play_stop_button() override { return stop; }
    QAbstractButton* play_play_button() override { return play; }
    QAbstractButton* play_pause_button() override { return pause; }
    QAbstractButton* play_next_skip_button() override { return next; }
    WaveWidget* wave_widget() override { return wave; }
    MiniPlayerWindow* tray_mini() override { return mini; }
    StereoLevelMeter* meter_widget() override { return meter; }
    MultiPlaylistsWidget* playlist_tabs() override { return tabs; }
    AudioDevicesMenu* audio_devices_menu() override { return audio.menu; }
    QComboBox* audio_samplerate_cmbx() override { return audio.samplerate; }
    QAbstractButton* audio_devices_rescan_btn() override { return audio.rescan; }
    QSlider* volume_slider() override { return volume; }
    QSlider* volume_back_slider() override { return volume_back; }
    LabelClickBehavior* volume_main_label_behavior() override { return volume_main_behavior; }
    LabelClickBehavior* volume_back_label_behavior() override { return volume_back_behavior; }
    QMenu* tray_context_menu() override { return tray_menu; }

    void track_image_set(const QString& image_path) override { images << image_path; }
    void track_info_update(const QString& artist, const QString& album, const QString& song,
                           const QString& info) override {
        track_info = QStringList{artist, album, song, info};
        ++track_info_updates;
    }
    void track_info_clear() override {
        track_info.clear();
        ++track_info_clears;
    }

    QWidget window;
    QPushButton* prev = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* play = nullptr;
    QPushButton* pause = nullptr;
    QPushButton* next = nullptr;
    WaveWidget* wave = nullptr;
    MiniPlayerWindow* mini = nullptr;
    QMenu* tray_menu = nullptr;
    StereoLevelMeter* meter = nullptr;
    MultiPlaylistsWidget* tabs = nullptr;
    AudioDeviceMenuParts audio;
    QSlider* volume = nullptr;
    QSlider* volume_back = nullptr;
    QLabel* volume_main_label = nullptr;
    QLabel* volume_back_label = nullptr;
    LabelClickBehavior* volume_main_behavior = nullptr;
    LabelClickBehavior* volume_back_behavior = nullptr;

    // The window's logger, which the facades report through; none by default.
    LoggerPtr logger;
    QStringList images;
    QStringList track_info;
    int track_info_updates = 0;
    int track_info_clears = 0;
};

// The desktop window's bus wiring over a test window and a real bus.
template <typename Window = TestWindow>
struct DesktopWiring {
    explicit DesktopWiring(std::shared_ptr<EventBus> event_bus = std::make_shared<EventBus>(10000))
        : bus(std::move(event_bus)),
          tap(std::make_unique<BusTap>(*bus)),
          gateway(std::make_shared<UiBusHandler>(bus, T_UI, nullptr, qt_gui_dispatcher(&context))),
          main_router(std::make_unique<UiBusRouter>(gateway)),
          bindings(build_desktop_bindings(win, *main_router)) {}

    ~DesktopWiring() {
        main_router.reset();
        gateway.reset();
        tap.reset();
        bus->shutdown(2.0);
    }

    // Posts an event to the window's target and runs the GUI thread until it was handled.
    void deliver(std::int64_t opcode, const QVariant& payload, std::int64_t corr_id = 0) {
        bool handled = false;
        static constexpr std::int64_t marker_op = 987654320;
        bus->post(BusMessage(T_UI, opcode, payload, corr_id));
        // A marker after it: when the marker has passed the GUI thread, so has the event.
        auto tmp = std::make_shared<UiBusHandler>(bus, T_UI, nullptr, qt_gui_dispatcher(&context));
        tmp->set_callback([&handled](const BusMessage& m) {
            if (m.opcode == marker_op) handled = true;
        });
        bus->post(BusMessage(T_UI, marker_op, QVariantList{}));
        run_gui_until([&] { return handled; });
        tmp.reset();
        flush_gui();
    }

    // Runs what the GUI thread has queued so far: a widget that answered an event with a
    // zero-delay follow-up (a stats request after a snapshot) has sent it before a test counts
    // what was sent. Whether the follow-up was queued before or after the marker that ended
    // `deliver` depends on how fast the bus thread posted the marker.
    static void flush_gui() { QCoreApplication::sendPostedEvents(); }

    // Until what the window has sent so far has passed the bus.
    bool settle() {
        flush_gui();
        return tap->settle();
    }

    QObject context;
    Window win;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<BusTap> tap;
    std::shared_ptr<UiBusHandler> gateway;
    std::unique_ptr<UiBusRouter> main_router;
    std::unique_ptr<DesktopBindings> bindings;
};

}  // namespace vantoli::test
