#pragma once

// The effects chain window: the plug-ins of the chain in order, the plug-ins the last scan
// found, and the buttons that add, move, remove and rescan. What the window asks of the effects
// chain leaves as commands on `command`; the plug-in editor windows belong to the main window,
// reached through `VstWindowHost`.

#include <QHash>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QWidget>
#include <cstdint>
#include <vector>

#include "vantoli/ui/abstract/command_source.h"

class QLabel;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTimer;

namespace vantoli {

// What the chain window needs of the main window, which owns the plug-in editor windows.
class VstWindowHost {
public:
    virtual ~VstWindowHost() = default;
    // The plug-ins of the chain changed: their ids, in chain order.
    virtual void plugin_windows_changed(const QStringList& plugin_ids) = 0;
    // The editor window of a plug-in; null when it has none.
    virtual QWidget* plugin_window(const QString& plugin_id) = 0;
    virtual void close_plugin_window(const QString& plugin_id) = 0;
    virtual void update_plugin_window_presets(const QString& plugin_id, const QString& selected,
                                              const QStringList& presets) = 0;
};

class VSTWindow : public QWidget {
    Q_OBJECT
public:
    // How long a removal waits for the plug-in's editor to close before it goes ahead.
    static constexpr int FORCED_REMOVAL_MS = 1500;

    explicit VSTWindow(VstWindowHost* host = nullptr, QWidget* parent = nullptr);

    // The buttons that exist, in their order, then the `command` signal.
    CommandSources get_sources();

    // (plugin id, name, path) records in chain order.
    void set_chain_items(const QVariantList& items);
    void show_error(const QString& msg);
    void on_editor_rect(const QString& pid, std::int64_t w, std::int64_t h);
    void on_editor_closed(const QString& pid, std::int64_t corr_id);
    void on_presets(const QString& pid, const QString& selected, const QStringList& presets);
    void set_scan_status(const QString& text);
    // Maps with "path", "name", "product" and "vendor".
    void set_scan_items(const QVariantList& items);

    int get_selected_chain_index() const;
    QString get_selected_chain_plugin_id() const;
    // Opens Qt's file dialog for a plug-in file; a chosen file goes out as "CMD_VST_ADD_PLUGIN".
    void ui_add_from_dialog();

    QPushButton* button_add_vst;
    QPushButton* button_rescan_vst;
    QPushButton* button_vst_up_in_chain;
    QPushButton* button_vst_down_in_chain;
    QPushButton* button_remove_selected_vst;
    QPushButton* button_remove_all_vst;
    QTableWidget* chain_table() const { return _chain; }
    QListWidget* scan_list() const { return _scan; }
    QLabel* labelScanStatus;

Q_SIGNALS:
    void command(const QString& cmd, const QVariant& value);

private:
    struct ChainItem {
        QString plugin_id, name, path;
    };
    void _remove_plugin(const QString& pid);
    void _remove_all_step();

    VstWindowHost* _host;
    QTableWidget* _chain;
    QListWidget* _scan;
    std::vector<ChainItem> _items;
    QVariantList _scan_items;
    QHash<QString, QStringList> _presets;
    QHash<QString, QString> _selected_preset;
    QHash<std::int64_t, QString> _pending_close;  // correlation id -> plug-in waiting removal
    QHash<QString, QTimer*> _forced_removal;
    QHash<QString, bool> _editor_shown_once;
    std::int64_t _close_corr = 0;
    bool _removing_all = false;
};

}  // namespace vantoli
