#pragma once

// The effects chain window: on its page the plug-ins the last scan found (with the scan status and
// the rescan button) and the effects chain in processing order (with the buttons that add, remove,
// move and clear). It keeps no effects logic: it shows what the effects service reports and sends
// what the listener asks for as commands on `command`. The plug-in editor windows belong to the
// main window, which the chain window finds as its parent (`VstWindowHost`); without one there
// are no editor windows. GUI thread only.

#include <QHash>
#include <QList>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "vantoli/core/logger.h"
#include "vantoli/ui/abstract/command_source.h"
#include "vantoli/ui/widgets/loopless_dialog.h"
#include "vantoli/ui/windows/base_window.h"

class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class QTimer;

namespace vantoli {

class HostlingWindow;

// What the chain window needs of the main window, which owns the plug-in editor windows.
class VstWindowHost {
public:
    virtual ~VstWindowHost() = default;
    // Opens the plug-in's editor window, or closes it when it is open.
    virtual void show_plugin_window_by_id(const QString& plugin_id) = 0;
    // Closes the editor window for good, sending "CMD_VST_CLOSE_EDITOR" with `corr_id` first;
    // nothing when the plug-in has none.
    virtual void close_plugin_window_by_id(const QString& plugin_id, std::int64_t corr_id) = 0;
    // Brings the editor windows into line with the chain window's stored chain.
    virtual void update_hostlings_windows_list() = 0;
    virtual void update_plugin_window_presets(const QString& plugin_id, const QStringList& presets,
                                              const std::optional<QString>& selected) = 0;
    // The ids of the open editor windows (the keys of `hostling_windows`), and one window by id.
    virtual QStringList hostling_window_ids() const = 0;
    virtual HostlingWindow* hostling_window(const QString& plugin_id) const = 0;
};

class VSTWindow : public BaseWindow {
    Q_OBJECT

public:
    // How long a removal waits for the plug-in's editor to close before it goes ahead anyway.
    static constexpr int FORCED_REMOVAL_MS = 10;
    // The default equaliser's window is as wide as the main window.
    static QString default_equalizer_name();

    explicit VSTWindow(QWidget* parent = nullptr);

    // Where the window reports what the main window's editor windows failed to do.
    void set_logger(LoggerPtr logger) { _logger = std::move(logger); }

    void _emit(const QString& cmd, const QVariantMap& args);
    // The buttons that exist, in their order, then the `command` signal.
    CommandSources get_sources();
    // The current chain row, -1 when none; the plug-in id of that row, empty when none.
    int get_selected_chain_index() const;
    QString get_selected_chain_plugin_id() const;
    // The window's own native window id, created on demand; 0 when there is none.
    std::int64_t get_editor_parent_hwnd();
    // A warning box with the text as plain text, shown without a loop; an error that comes while
    // it is up joins its text. Nothing for a blank text.
    void show_error(const QString& msg);

    // ---- Scan list and adding plug-ins
    // The status line shows as much of the text as its room holds, the whole text on hover; while
    // the scan list is empty, the list shows the whole text (where the scan looked, for one).
    void set_scan_status(const QString& text);
    // The last status text, whole.
    QString scan_status() const;
    // Probe records (maps with "path", "name", "product", "vendor"); anything else is dropped.
    void set_scan_items(const QVariantList& items);
    void ui_add_from_dialog();
    void ui_add_from_scan_selection();

    // ---- Chain list
    // Chain items: (plug-in id, name, path) triples in chain order; another shape is shown as text
    // but neither indexed nor found.
    void set_chain_items(const QVariantList& items);
    QString _plugin_id_at_index(int index) const;
    // The first well-formed item whose id contains `pid`, letter case ignored.
    std::optional<QStringList> _plugin_item_by_id(const QString& pid) const;

    // ---- Editors, presets and removal
    VstWindowHost* _main_window() const;
    QStringList _windows_map() const;
    void on_presets(const QString& plugin_id, const QString& selected, const QStringList& presets);
    void _open_editor(QTableWidgetItem* item);
    void _close_editor(const QString& pid);
    std::int64_t _next_corr_id(const QString& pid);
    void _request_remove(const QString& pid);
    void _force(const QString& pid);
    void _remove_selected();
    void _remove_all();
    void _process_remove_all_queue();
    void on_editor_rect(const QString& plugin_id, std::int64_t w, std::int64_t h);
    void on_editor_closed(const QString& plugin_id, std::int64_t corr_id = 0);

    QVariantList _chain_items;
    QVariantList _scan_items;
    QHash<QString, QString> _scan_name_by_path;
    QHash<QString, int> _plugin_index_by_id;
    QSet<QString> _pending_remove;
    QHash<QString, QPointer<QTimer>> _pending_remove_timers;
    QStringList _remove_all_queue;
    bool _remove_all_active = false;
    std::int64_t _corr_seq = 1;
    QHash<std::int64_t, QString> _pending_corr_to_pid;

Q_SIGNALS:
    void command(const QString& cmd, const QVariantMap& args);
    // The chain as the effects layer reported it is in `_chain_items` (and the table).
    void chain_reported();
    // The listener asked this window for a change of the chain: an add, a removal, a move, a clear.
    void chain_edit_requested();
    // An effects error reached the window, which shows it next.
    void error_reported(const QString& message);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _wire_ui();
    void _show_scan_status();
    void _show_scan_notice();

    QString _scan_status;
    QLabel* _scan_notice = nullptr;
    // Runs one call on the main window's editor windows; a failure is logged, naming `what`.
    template <typename Fn>
    void _host_call(const char* what, const QString& plugin_id, Fn&& fn);

    DialogKind _error_box;
    DialogKind _add_file_dialog;
    LoggerPtr _logger;
};

}  // namespace vantoli
