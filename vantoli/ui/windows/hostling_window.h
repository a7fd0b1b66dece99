#pragma once

// One plug-in editor window: the sub-window shell with a preset row (choice, SAVE, DEL) in its
// title bar above the editor container, the native child window into which the effects service
// opens the plug-in's own editor. The main window creates, keeps and closes these windows; the
// chain window sizes, shows and centres them when the plug-in reports its editor size. The window
// stays hidden until then; once its container has a native handle and the main window has set
// `on_ready_to_open`, it calls that once.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "vantoli/ui/windows/base_window.h"

class QComboBox;
class QHBoxLayout;
class QPushButton;

namespace vantoli {

class HostlingWindow : public BaseWindow {
    Q_OBJECT

public:
    // Readiness checks after the first: how many, and how far apart.
    static constexpr int OPEN_RETRIES = 40;
    static constexpr int OPEN_RETRY_MS = 50;
    // Editor sizes are held to this range; the lower bound only where the window fits the editor.
    static constexpr int MIN_EDITOR_SIDE = 64;
    static constexpr int MAX_EDITOR_SIDE = 16384;

    HostlingWindow(const QString& plugin_name, const QString& plugin_id, QWidget* parent = nullptr);

    // The container's native window handle (creating it); 0 when there is none.
    std::int64_t get_editor_hwnd();
    // Refills the choice list (default entry first, blank names dropped, the others trimmed) and
    // makes `selected` current when listed, without reporting a choice.
    void set_presets(const QStringList& presets, const std::optional<QString>& selected);
    // Fits the container to an editor of w by h (each at least 64) and the window around it: the
    // container's size plus the frame's, but never narrower than the title row, in which case the
    // container stands centred.
    void set_editor_size(int w, int h);
    // The container at width by height, the window as wide as `main_window` (or the container),
    // and at least as wide as the title row.
    void set_editor_size_by_main_window_width(int width, int height, QWidget* main_window = nullptr);
    // The narrowest window that holds the title row whole: the emblem, a title of at least
    // "VANTOLI…", the preset choice, SAVE, DEL and the close button, in the title's current font.
    int title_row_minimum_width();

    QString plugin_id;
    std::function<void()> on_ready_to_open;

    QWidget* _controls_widget = nullptr;
    QComboBox* _preset_combo = nullptr;
    QPushButton* _preset_save_btn = nullptr;
    QPushButton* _preset_delete_btn = nullptr;
    QWidget* _container = nullptr;
    QHBoxLayout* _container_horizontal_layout = nullptr;
    int _open_tries = 0;
    bool _open_sent = false;
    bool _preset_block = false;

    // Written by the main window and the chain window; the window itself never reads them.
    bool _editor_opened = false;
    bool _editor_open_requested = false;
    bool _auto_center_pending = false;

Q_SIGNALS:
    // (`close_event_signal` carries the plug-in id at every close, by the listener or the program.)
    void preset_selected_signal(const QString& plugin_id, const QString& preset_name);
    void save_preset_signal(const QString& plugin_id, const QString& preset_name);
    void delete_preset_signal(const QString& plugin_id, const QString& preset_name);

public Q_SLOTS:
    void _open_when_ready();
    void _on_preset_changed(int _idx);
    void _on_save_preset_clicked();
    void _on_delete_preset_clicked();

protected:
    void closeEvent(QCloseEvent* event) override;
    // Draws the title shortened with an ellipsis where it does not fit, and keeps the title row's
    // minimum when the title's font changes.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QString _current_preset_data() const;
    void _update_title_minimum();
    void _fit_window(int container_w, int container_h, int wanted_window_w);

    // The last size asked for, so that a change of the title's font fits the window again.
    int _fitted_container_w = -1;
    int _fitted_container_h = -1;
    int _fitted_window_w = -1;
};

}  // namespace vantoli
