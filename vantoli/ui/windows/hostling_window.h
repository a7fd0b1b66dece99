#pragma once

// One plug-in editor window: a sub-window shell of the main window whose title bar carries the
// preset choice, save and delete buttons beside the title, above a native container into which
// the plug-in draws its editor. It stays hidden until the chain window shows it; once the
// container has a native handle and the main window has set `on_ready_to_open`, it calls that
// once, and the main window asks the plug-in to open its editor in the container.

#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "vantoli/ui/windows/base_window.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace vantoli {

class HostlingWindow : public BaseWindow {
    Q_OBJECT

public:
    // How often, and how far apart, the window looks for its container's native handle.
    static constexpr int READY_ATTEMPTS = 40;
    static constexpr int READY_RETRY_MS = 50;

    HostlingWindow(const QString& plugin_name, const QString& plugin_id, QWidget* parent = nullptr);

    // The container's native window handle, created on demand; 0 when there is none.
    std::uintptr_t get_editor_hwnd();
    // Refills the choice list (default entry first, blank names left out) and selects `selected`
    // when it is one of them, without emitting a choice.
    void set_presets(const QStringList& presets, const std::optional<QString>& selected);

    QWidget* editor_container() const { return _container; }
    QComboBox* preset_box() const { return _presets; }
    QPushButton* save_preset_button() const { return _save; }
    QPushButton* delete_preset_button() const { return _delete; }
    QPushButton* close_button() const { return pushButton_close; }
    QLabel* title_label() const { return label_title; }

    QString plugin_id;
    std::function<void()> on_ready_to_open;
    bool _editor_opened = false;
    bool _editor_open_requested = false;
    bool _auto_center_pending = false;

Q_SIGNALS:
    void preset_selected_signal(const QString& plugin_id, const QString& name);
    void save_preset_signal(const QString& plugin_id, const QString& name);
    void delete_preset_signal(const QString& plugin_id, const QString& name);

protected:
    // Emits `close_event_signal` with the plug-in id, then closes as the shell does.
    void closeEvent(QCloseEvent* event) override;

private:
    void _check_ready();
    void _update_delete_enabled();
    void _ask_preset_name();

    QComboBox* _presets = nullptr;
    QPushButton* _save = nullptr;
    QPushButton* _delete = nullptr;
    QWidget* _container = nullptr;
    int _ready_attempts = 0;
    bool _ready_sent = false;
};

}  // namespace vantoli
