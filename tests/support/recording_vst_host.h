#pragma once

// A stand-in for the main window as the effects chain window sees it: a widget that is the chain
// window's parent and records what the chain window asks of it. Editor windows put into `windows`
// are the ones it reports open; closing one takes it out. With `failing` set, its editor-window
// calls fail (an error, as a broken main window's would), leaving the windows as they are.

#include <QMap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "vantoli/ui/windows/hostling_window.h"
#include "vantoli/ui/windows/vst_window.h"

namespace vantoli::test {

class RecordingVstHost : public QWidget, public VstWindowHost {
public:
    explicit RecordingVstHost(QWidget* parent = nullptr) : QWidget(parent) {}

    void show_plugin_window_by_id(const QString& plugin_id) override { shown << plugin_id; }
    void close_plugin_window_by_id(const QString& plugin_id, std::int64_t corr_id) override {
        if (failing) throw std::runtime_error("the editor window would not close");
        closed.emplace_back(plugin_id, corr_id);
        if (QPointer<HostlingWindow> w = windows.take(plugin_id)) w->deleteLater();
    }
    void update_hostlings_windows_list() override {
        if (failing) throw std::runtime_error("the editor windows could not be listed");
        // What the main window would read: the chain as the chain window stored it.
        auto* vst = findChild<VSTWindow*>(QString(), Qt::FindDirectChildrenOnly);
        chains_seen << QVariant(vst ? vst->_chain_items : QVariantList{});
    }
    void update_plugin_window_presets(const QString& plugin_id, const QStringList& presets,
                                      const std::optional<QString>& selected) override {
        if (failing) throw std::runtime_error("the preset box is gone");
        presets_seen.push_back({plugin_id, presets, selected});
    }
    QStringList hostling_window_ids() const override { return windows.keys(); }
    HostlingWindow* hostling_window(const QString& plugin_id) const override { return windows.value(plugin_id); }

    // An open editor window of `plugin_id`, as the main window would have made it.
    HostlingWindow* open_window(const QString& plugin_id, const QString& name = QStringLiteral("Gain")) {
        auto* w = new HostlingWindow(name, plugin_id, this);
        windows.insert(plugin_id, w);
        return w;
    }

    struct Presets {
        QString plugin_id;
        QStringList names;
        std::optional<QString> selected;
    };
    bool failing = false;
    QMap<QString, QPointer<HostlingWindow>> windows;
    QStringList shown;
    std::vector<std::pair<QString, std::int64_t>> closed;
    QVariantList chains_seen;
    std::vector<Presets> presets_seen;
};

}  // namespace vantoli::test
