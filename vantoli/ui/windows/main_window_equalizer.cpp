// The main window's equaliser button and the docking of an editor window below the window.

#include <QTableWidget>
#include <QTimer>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/default_equalizer_source.h"

namespace vantoli {

namespace {

constexpr int DOCK_WAIT_ATTEMPTS = 30;
constexpr int DOCK_WAIT_INTERVAL_MS = 50;

// A poll of its own: `check` every `interval_ms` until it holds or `attempts` checks have run.
// The timer is the window's child, so a poll ends with the window.
void poll(QObject* owner, int attempts, int interval_ms, std::function<bool()> check) {
    auto* timer = new QTimer(owner);
    timer->setSingleShot(true);
    auto count = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, count, attempts, interval_ms, check = std::move(check)] {
        ++*count;
        if (check() || *count >= attempts) {
            timer->deleteLater();
            return;
        }
        timer->start(interval_ms);
    });
    timer->start(interval_ms);
}

// A chain item's (id, name, path), when it is a triple.
std::optional<QVariantList> chain_triple(const QVariant& item) {
    const QVariantList t = item.toList();
    if (t.size() != 3) return std::nullopt;
    return t;
}

void make_first_row_current(VSTWindow* vst) {
    if (!vst) return;
    if (auto* table = vst->child<QTableWidget>(QStringLiteral("table_widget_processes")))
        if (table->rowCount() > 0) table->setCurrentCell(0, 0);
}

}  // namespace

void Main_Window::eq_vst_open_window() {
    const QString first = _open_chain_index0();
    if (!first.isEmpty()) {
        _dock_plugin_window_bottom_when_ready(first);
        return;
    }
    // The equaliser the button added is still on its way to the chain: its editor opens when it
    // gets there, and a second one is not added.
    if (!_eq_open_pending.isEmpty()) return;
    // The manager reports and logs its own failures (a download that failed, a file that is no
    // plug-in) before it returns; here a failure only means there is nothing to add.
    std::optional<HostlingInfo> info;
    if (eq_def_manager) {
        try {
            info = eq_def_manager->get_default_plugin();
        } catch (const std::exception&) {
            info.reset();
        }
    }
    if (!info || !info->valid) return;
    const QString path = info->path;
    if (path.trimmed().isEmpty()) return;
    // The manager's dialogs ran their own event loops: a chain report may have come meanwhile.
    if (!_vst_window || !_vst_window->_chain_items.isEmpty()) return;
    // The path goes as the manager gave it; the chain reports are compared without blanks and case.
    Q_EMIT _vst_window->command(QStringLiteral("CMD_VST_ADD_PLUGIN"), QVariantMap{{QStringLiteral("PATH"), path}});
    _open_default_eq_when_ready(path);
}

QString Main_Window::_open_chain_index0() {
    if (!_vst_window || _vst_window->_chain_items.isEmpty()) return QString();
    make_first_row_current(_vst_window);
    const QVariantList first = _vst_window->_chain_items.first().toList();
    const QString id = first.isEmpty() ? QString() : first.first().toString();
    _focus_or_open_plugin_window(id);
    return id;
}

void Main_Window::_focus_or_open_plugin_window(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    if (BaseWindow* window = hostling_windows.value(id)) {
        if (window->isVisible()) {
            // Its close handling sends the editor-close command and forgets the window.
            window->close();
            if (QPointer<QTimer> timer = _dock_timers.take(id)) timer->stop();
            return;
        }
        window->show();
        window->raise();
        window->activateWindow();
        start_docking_sync(id);
        return;
    }
    show_plugin_window_by_id(id);
}

void Main_Window::_open_default_eq_when_ready(const QString& expected_path) {
    // No timer: the load may take as long as the plug-in needs. The next chain report that holds
    // the path fulfils it; the listener's next change of the chain, or an effects error (which
    // the chain window shows), drops it.
    _eq_open_pending = expected_path.trimmed().toLower();
}

void Main_Window::_on_chain_reported() {
    if (_eq_open_pending.isEmpty() || !_vst_window) return;
    QString matched;
    for (const QVariant& entry : std::as_const(_vst_window->_chain_items)) {
        const auto t = chain_triple(entry);
        if (t && t->at(2).toString().trimmed().toLower() == _eq_open_pending) {
            matched = t->at(0).toString();
            break;
        }
    }
    // A report from before the add (another plug-in added meanwhile, a restored chain) leaves
    // the equaliser still to come.
    if (matched.isEmpty()) return;
    _eq_open_pending.clear();
    make_first_row_current(_vst_window);
    _focus_or_open_plugin_window(matched);
    _dock_plugin_window_bottom_when_ready(matched);
}

void Main_Window::_drop_pending_equalizer() { _eq_open_pending.clear(); }

bool Main_Window::_dock_plugin_window_bottom(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return false;
    BaseWindow* window = hostling_windows.value(id);
    if (!window) return false;
    const QPoint anchor(geometry().left(), geometry().bottom());
    window->_is_docked = true;
    window->_dock_side = QStringLiteral("bottom");
    if (window->pos() != anchor) window->move(anchor);
    return true;
}

void Main_Window::_dock_plugin_window_bottom_when_ready(const QString& plugin_id) {
    const QString id = plugin_id.trimmed();
    if (id.isEmpty()) return;
    poll(this, DOCK_WAIT_ATTEMPTS, DOCK_WAIT_INTERVAL_MS, [this, id] { return _dock_plugin_window_bottom(id); });
}

}  // namespace vantoli
