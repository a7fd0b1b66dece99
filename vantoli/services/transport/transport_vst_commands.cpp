// The effects commands of the transport: the chain and its editors, the presets, the plug-in
// scan. Work that reaches into a plug-in runs as a task on the effects control thread (a thread
// the desktop window keeps for it, never its GUI thread); each task finds its plug-in when it
// runs, so it sees every chain change submitted before it. The tasks hold the transport only
// weakly and never take its state lock across a plug-in call: they run one at a time on that one
// thread, and the effects service guards its own state.

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <QVariantList>
#include <algorithm>
#include <climits>

#include "vantoli/core/bus_api.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/cancel_token.h"
#include "vantoli/core/json_variant.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_internal.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {

using namespace transport_detail;

namespace {

constexpr const char* WATCHER_THREAD = "VstEditorRectWatcher";
constexpr double WATCHER_PERIOD_SEC = 0.1;

int to_index(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }

QVariantList texts(const std::vector<std::string>& v) {
    QVariantList out;
    for (const std::string& s : v) out << QString::fromStdString(s);
    return out;
}

// Folders as a listener reads them: the home folder as "~", the rest as they are, in order.
QString folder_list_text(const std::vector<std::string>& folders) {
    const QString home = QDir::homePath();
    QStringList out;
    for (const std::string& f : folders) {
        QString text = QString::fromStdString(f);
        if (!home.isEmpty() && home != QLatin1String("/") &&
            (text == home || text.startsWith(home + QLatin1Char('/'))))
            text = QLatin1Char('~') + text.mid(home.size());
        out << text;
    }
    return out.join(QStringLiteral(", "));
}

QVariantList scan_items(const std::vector<OrderedJson>& records) {
    QVariantList out;
    for (const OrderedJson& r : records) out << variant_from_json(r);
    return out;
}

}  // namespace

void TransportService::_run_on_gui(ControlTask task) { _vst_control->submit(std::move(task)); }

void TransportService::_run_vst_task(std::function<void(TransportService&)> body) {
    _run_on_gui([weak = weak_from_this(), body = std::move(body)] {
        if (auto self = weak.lock()) body(*self);
    });
}

void TransportService::_vst_setting_changed() {
    Lock lock(_lock);
    _state_changed_locked();
}

int TransportService::_vst_resolve_index(const QVariant& ref) const {
    if (ref.typeId() == QMetaType::QString || ref.typeId() == QMetaType::QByteArray) {
        // Text always names an id, also when it spells a number.
        const QString id = transport_payload::to_text(ref).trimmed();
        if (id.isEmpty()) return -1;
        try {
            return _vst->index_by_id(id.toStdString());
        } catch (const std::exception&) {
            return -1;
        }
    }
    const auto v = transport_payload::to_int(ref);
    return v ? to_index(*v) : -1;
}

// ---------------------------------------------------------------- chain

void TransportService::cmd_vst_request_state() {
    const QVariantList views = _vst->list_views();
    QVariantList items;
    for (const QVariant& v : views) {
        if (v.typeId() != QMetaType::QVariantMap) continue;
        const QVariantMap m = v.toMap();
        items << QVariant(QVariantList{transport_payload::to_text(m.value("id")),
                                       transport_payload::to_text(m.value("name")),
                                       transport_payload::to_text(m.value("path"))});
    }
    _publish(T_UI, VST_EV_STATE_CHANGED, QVariantList{QVariant(items)});
}

void TransportService::_vst_publish_state() { cmd_vst_request_state(); }

void TransportService::cmd_vst_add_plugin(const QString& dll_path, std::int64_t index) {
    const std::string path = dll_path.trimmed().toStdString();
    if (path.empty()) return;
    _run_vst_task([path, index](TransportService& self) {
        try {
            if (index < 0)
                self._vst->add_plugin(path);
            else
                self._vst->add_plugin(path, to_index(index));
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        self._vst_setting_changed();
        self._vst_publish_state();
    });
}

void TransportService::cmd_vst_move_plugin(const QVariant& ref, const QVariant& new_index) {
    _run_vst_task([ref, new_index](TransportService& self) {
        const int from = self._vst_resolve_index(ref);
        if (from < 0) return;
        try {
            const auto to = transport_payload::to_int(new_index);
            if (!to) throw ValueError("new_index is not an integer: " + transport_payload::to_text(new_index).toStdString());
            self._vst->move_plugin(from, to_index(*to));
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        self._vst_setting_changed();
        self._vst_publish_state();
    });
}

void TransportService::_vst_unwatch_editor(const std::string& plugin_id) {
    if (plugin_id.empty()) return;
    _vst_editor_rect_open.erase(plugin_id);
    _vst_editor_rect_last.erase(plugin_id);
    if (_vst_editor_rect_open.empty()) _vst_editor_rect_watching->clear();
}

void TransportService::cmd_vst_remove_plugin(const QVariant& ref) {
    _run_vst_task([ref](TransportService& self) {
        const int idx = self._vst_resolve_index(ref);
        if (idx < 0) return;
        // Its size events stop before the plug-in leaves the chain, whatever the removal gives.
        self._vst_unwatch_editor(self._vst->get_plugin_id_at(idx));
        try {
            self._vst->remove_plugin(idx);
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        self._vst_setting_changed();
        self._vst_publish_state();
    });
}

// ---------------------------------------------------------------- editors

void TransportService::cmd_vst_open_editor(const QVariant& ref, std::int64_t parent_hwnd) {
    _run_vst_task([ref, parent_hwnd](TransportService& self) {
        const int idx = self._vst_resolve_index(ref);
        if (idx < 0) return;
        bool opened = false;
        try {
            opened = self._vst->open_editor(idx, parent_hwnd);
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        // The editor is open: what follows only reports its size, and a failure there leaves it
        // open and the listener uninformed of nothing but the size.
        try {
            const std::string pid = self._vst->get_plugin_id_at(idx);
            const auto [w, h] = self._vst->get_editor_rect(idx);
            if (pid.empty() || !opened) return;
            self._vst_editor_rect_open.insert(pid);
            self._vst_editor_rect_watching->set();
            if (w != 0 || h != 0) {
                self._vst_editor_rect_last[pid] = {w, h};
                self._publish(T_UI, VST_EV_EDITOR_RECT, QVariantList{QString::fromStdString(pid), idx, w, h});
            }
        } catch (const std::exception& e) {
            self._log(LogLevel::Warning, QStringLiteral("editor size not read: ") + error_text(e));
        }
    });
}

void TransportService::cmd_vst_close_editor(const QVariant& ref, std::int64_t corr_id) {
    _run_vst_task([ref, corr_id](TransportService& self) {
        const int idx = self._vst_resolve_index(ref);
        if (idx < 0) return;
        const std::string pid = self._vst->get_plugin_id_at(idx);
        try {
            // An editor that was not open counts as closed.
            self._vst->close_editor(idx);
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        if (pid.empty()) return;
        self._vst_unwatch_editor(pid);
        self._publish(T_UI, VST_EV_EDITOR_CLOSED, QVariantList{QString::fromStdString(pid)}, corr_id);
    });
}

void TransportService::cmd_vst_query_editor_rect(const QVariant& ref) {
    _run_vst_task([ref](TransportService& self) {
        const int idx = self._vst_resolve_index(ref);
        if (idx < 0) return;
        const std::string pid = self._vst->get_plugin_id_at(idx);
        std::pair<int, int> size;
        try {
            size = self._vst->get_editor_rect(idx);
        } catch (const std::exception& e) {
            self._log(LogLevel::Warning, QStringLiteral("editor size not read: ") + error_text(e));
            return;
        }
        if (pid.empty() || (size.first == 0 && size.second == 0)) return;
        self._publish(T_UI, VST_EV_EDITOR_RECT, QVariantList{QString::fromStdString(pid), idx, size.first, size.second});
    });
}

void TransportService::_vst_editor_rect_tick_gui() {
    if (_vst_editor_rect_open.empty()) return;
    const std::vector<std::string> ids(_vst_editor_rect_open.begin(), _vst_editor_rect_open.end());
    for (const std::string& pid : ids) {
        if (pid.empty()) continue;
        const int idx = _vst_resolve_index(QString::fromStdString(pid));
        if (idx < 0) {
            _vst_unwatch_editor(pid);  // the plug-in has left the chain
            continue;
        }
        std::pair<int, int> size;
        try {
            size = _vst->get_editor_rect(idx);
        } catch (const std::exception&) {
            continue;  // stays watched; the next check asks again
        }
        // No size yet, or a size that dropped to nothing: nothing to report or record.
        if (size.first <= 0 && size.second <= 0) continue;
        const auto last = _vst_editor_rect_last.find(pid);
        if (last != _vst_editor_rect_last.end() && last->second == size) continue;
        _vst_editor_rect_last[pid] = size;
        _publish(T_UI, VST_EV_EDITOR_RECT, QVariantList{QString::fromStdString(pid), idx, size.first, size.second});
    }
}

void TransportService::_start_editor_rect_watcher() {
    // The watcher only sleeps and hands size checks over; it holds the service for one hand-over
    // at a time, so it never keeps a closed transport alive. With no editor open it sleeps
    // without a time-out until one opens or the transport closes.
    _vst_editor_rect_thr.start(WATCHER_THREAD, [weak = weak_from_this(), stop = _vst_editor_rect_stop,
                                                watching = _vst_editor_rect_watching,
                                                parked = _vst_editor_rect_parked] {
        while (!stop.cancelled()) {
            if (!watching->is_set()) parked->set();
            const bool woken = watching->wait(stop);
            parked->clear();
            if (!woken) return;
            if (stop.wait_for(WATCHER_PERIOD_SEC)) return;
            auto self = weak.lock();
            if (!self) return;
            if (!self->_vst_control->bound()) continue;
            try {
                self->_run_vst_task([](TransportService& s) { s._vst_editor_rect_tick_gui(); });
            } catch (const std::exception& e) {
                self->_log(LogLevel::Warning, QStringLiteral("editor size check not handed over: ") + error_text(e));
            }
        }
    });
}

void TransportService::_stop_editor_rect_watcher(double join_sec) {
    _vst_editor_rect_stop.cancel();
    if (join_sec > 0 && !_vst_editor_rect_thr.is_current() && !_vst_editor_rect_thr.join_for(join_sec))
        _log(LogLevel::Warning, QStringLiteral("editor size watcher still busy after close"));
}

// ---------------------------------------------------------------- presets

std::optional<QVariantList> TransportService::_vst_preset_read(int idx) {
    try {
        const QString pid = QString::fromStdString(_vst->get_plugin_id_at(idx));
        const QVariantList presets = texts(_vst->list_presets(idx));
        const auto selected = _vst->get_selected_preset(idx);
        return QVariantList{pid, selected ? QString::fromStdString(*selected) : QString(), QVariant(presets)};
    } catch (const std::exception& e) {
        _publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
        return std::nullopt;
    }
}

void TransportService::cmd_vst_list_presets(const QVariant& ref) {
    const int idx = _vst_resolve_index(ref);
    if (idx < 0) return;
    if (auto answer = _vst_preset_read(idx)) _publish(T_UI, VST_EV_PRESETS, *answer);
}

void TransportService::_vst_preset_task(const QVariant& ref, std::function<void(VstService&, int)> change) {
    _run_vst_task([ref, change = std::move(change)](TransportService& self) {
        const int idx = self._vst_resolve_index(ref);
        if (idx < 0) return;
        try {
            change(*self._vst, idx);
        } catch (const std::exception& e) {
            self._publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
            return;
        }
        self._vst_setting_changed();
        if (auto answer = self._vst_preset_read(idx)) self._publish(T_UI, VST_EV_PRESETS, *answer);
    });
}

void TransportService::cmd_vst_save_preset(const QVariant& ref, const QString& preset_name) {
    const std::string name = preset_name.trimmed().toStdString();
    if (name.empty()) return;
    _vst_preset_task(ref, [name](VstService& vst, int idx) { vst.save_preset(idx, name); });
}

void TransportService::cmd_vst_delete_preset(const QVariant& ref, const QString& preset_name) {
    const std::string name = preset_name.trimmed().toStdString();
    if (name.empty()) return;
    _vst_preset_task(ref, [name](VstService& vst, int idx) { vst.delete_preset(idx, name); });
}

void TransportService::cmd_vst_apply_preset(const QVariant& ref, const QString& preset_name) {
    const std::string name = preset_name.trimmed().toStdString();
    _vst_preset_task(ref, [name](VstService& vst, int idx) {
        vst.apply_preset(idx, name.empty() ? std::nullopt : std::optional<std::string>(name));
    });
}

// ---------------------------------------------------------------- scan

void TransportService::cmd_vst_scan_request_cached() {
    _publish(T_UI, VST_EV_SCAN_LIST, QVariantList{QVariant(scan_items(_vst->scan_get_cached()))});
}

void TransportService::cmd_vst_scan_start(const std::optional<QVariantList>& folders) {
    // Every scan covers the scan service's own folders; a list given here narrows nothing.
    (void)folders;
    // The callbacks run on the scan thread and post only, through the gateway, which outlives
    // the scan only as long as the transport does.
    std::weak_ptr<TransportService> weak = weak_from_this();
    auto post = [weak](std::int64_t opcode, const QVariantList& payload) {
        if (auto self = weak.lock()) self->_publish(T_UI, opcode, payload);
    };
    try {
        _publish(T_UI, VST_EV_SCAN_STATUS, QVariantList{QCoreApplication::translate("TransportService", "Scanning…")});
        // The end names where it looked, so a listener who finds nothing knows where plug-ins go.
        const QString folders = folder_list_text(_vst->scanner().searched_folders());
        _vst->scan_start(
            [post](const std::string& text) { post(VST_EV_SCAN_STATUS, QVariantList{QString::fromStdString(text)}); },
            [post, folders](const std::vector<OrderedJson>& items) {
                const int count = static_cast<int>(std::min<std::size_t>(items.size(), INT_MAX));
                post(VST_EV_SCAN_STATUS,
                     QVariantList{QCoreApplication::translate("TransportService", "Scan complete: %n plugins found; folders searched: %1",
                                                              nullptr, count)
                                      .arg(folders)});
                post(VST_EV_SCAN_LIST, QVariantList{QVariant(scan_items(items))});
            },
            [post](const std::string& text) {
                post(VST_EV_SCAN_STATUS, QVariantList{QCoreApplication::translate("TransportService", "Scan error")});
                post(VST_EV_ERROR, QVariantList{QString::fromStdString(text)});
            });
    } catch (const std::exception& e) {
        _publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
    }
}

void TransportService::cmd_vst_scan_stop() {
    try {
        _vst->scan_stop();
    } catch (const std::exception& e) {
        _publish(T_UI, VST_EV_ERROR, QVariantList{error_text(e)});
    }
}

}  // namespace vantoli
