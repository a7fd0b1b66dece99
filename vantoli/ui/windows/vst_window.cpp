#include "vantoli/ui/windows/vst_window.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QCursor>
#include <algorithm>

#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

QString vst_tr(const char* text) { return QCoreApplication::translate("VSTWindow", text); }

QString text_at(const QVariantList& l, int i) {
    const QVariant v = l.value(i);
    return v.isValid() && !v.isNull() ? v.toString() : QString();
}

}  // namespace

VSTWindow::VSTWindow(VstWindowHost* host, QWidget* parent) : QWidget(parent, Qt::Window), _host(host) {
    setObjectName(QStringLiteral("VSTWindow"));
    setWindowTitle(vst_tr("VST Plugins"));
    auto button = [this](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(QString::fromLatin1(name));
        return b;
    };
    button_add_vst = button("button_add_vst", vst_tr("Add..."));
    button_rescan_vst = button("button_rescan_vst", vst_tr("Rescan"));
    button_vst_up_in_chain = button("button_vst_up_in_chain", vst_tr("Up"));
    button_vst_down_in_chain = button("button_vst_down_in_chain", vst_tr("Down"));
    button_remove_selected_vst = button("button_remove_selected_vst", vst_tr("Remove"));
    button_remove_all_vst = button("button_remove_all_vst", vst_tr("Remove all"));
    button_rescan_vst->setProperty("payload", QVariantList{QStringLiteral("CMD_VST_RESCAN"), QVariant()});
    button_vst_up_in_chain->setProperty("payload", QVariantList{QStringLiteral("CMD_VST_MOVE_UP"), QVariant()});
    button_vst_down_in_chain->setProperty("payload", QVariantList{QStringLiteral("CMD_VST_MOVE_DOWN"), QVariant()});

    _chain = new QTableWidget(0, 1, this);
    _chain->setObjectName(QStringLiteral("vst_chain_table"));
    _chain->horizontalHeader()->hide();
    _chain->horizontalHeader()->setStretchLastSection(true);
    _chain->verticalHeader()->hide();
    _chain->verticalHeader()->setDefaultSectionSize(20);
    _chain->setSelectionBehavior(QAbstractItemView::SelectRows);
    _chain->setSelectionMode(QAbstractItemView::SingleSelection);
    _chain->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _scan = new QListWidget(this);
    _scan->setObjectName(QStringLiteral("vst_scan_list"));
    labelScanStatus = new QLabel(this);
    labelScanStatus->setObjectName(QStringLiteral("labelScanStatus"));

    auto* buttons = new QVBoxLayout();
    for (QPushButton* b : {button_add_vst, button_vst_up_in_chain, button_vst_down_in_chain, button_remove_selected_vst,
                           button_remove_all_vst})
        buttons->addWidget(b);
    buttons->addStretch(1);
    auto* top = new QHBoxLayout();
    top->addWidget(_chain, 1);
    top->addLayout(buttons);
    auto* scan_row = new QHBoxLayout();
    scan_row->addWidget(labelScanStatus, 1);
    scan_row->addWidget(button_rescan_vst);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(vst_tr("Effects chain"), this));
    layout->addLayout(top, 1);
    layout->addWidget(new QLabel(vst_tr("Found plug-ins (double click adds)"), this));
    layout->addWidget(_scan, 1);
    layout->addLayout(scan_row);
    resize(520, 460);

    connect(button_add_vst, &QPushButton::clicked, this, &VSTWindow::ui_add_from_dialog);
    connect(button_remove_selected_vst, &QPushButton::clicked, this, [this] {
        const QString pid = get_selected_chain_plugin_id();
        if (!pid.isEmpty()) _remove_plugin(pid);
    });
    connect(button_remove_all_vst, &QPushButton::clicked, this, [this] {
        _removing_all = true;
        _remove_all_step();
    });
    connect(_scan, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        const QString path = item->data(Qt::UserRole).toString();
        if (!path.isEmpty()) Q_EMIT command(QStringLiteral("CMD_VST_ADD_PLUGIN"), QVariantMap{{QStringLiteral("PATH"), path}});
    });
}

CommandSources VSTWindow::get_sources() {
    CommandSources out;
    for (QPushButton* b : {button_add_vst, button_rescan_vst, button_vst_up_in_chain, button_vst_down_in_chain,
                           button_remove_selected_vst, button_remove_all_vst})
        if (b) out.emplace_back(static_cast<QObject*>(b));
    out.emplace_back(CommandSignalSource(this, &VSTWindow::command));
    return out;
}

void VSTWindow::ui_add_from_dialog() {
    const QString path = QFileDialog::getOpenFileName(this, vst_tr("Add VST plug-in"), QString(),
                                                      vst_tr("Plug-ins (*.so *.dll *.vst3);;All Files (*)"), nullptr,
                                                      QFileDialog::DontUseNativeDialog);
    if (!path.isEmpty()) Q_EMIT command(QStringLiteral("CMD_VST_ADD_PLUGIN"), QVariantMap{{QStringLiteral("PATH"), path}});
}

void VSTWindow::_remove_plugin(const QString& pid) {
    // An open editor is closed first; the removal follows its close, or after a while anyway.
    if (_host && _host->plugin_window(pid)) {
        const std::int64_t corr = ++_close_corr;
        _pending_close.insert(corr, pid);
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, this, [this, pid, corr, timer] {
            _pending_close.remove(corr);
            _forced_removal.remove(pid);
            timer->deleteLater();
            Q_EMIT command(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{QStringLiteral("plugin_id"), pid}});
        });
        _forced_removal.insert(pid, timer);
        timer->start(FORCED_REMOVAL_MS);
        Q_EMIT command(QStringLiteral("CMD_VST_CLOSE_EDITOR"),
                       QVariantMap{{QStringLiteral("plugin_id"), pid},
                                   {QStringLiteral("corr_id"), QVariant::fromValue<qlonglong>(corr)}});
        return;
    }
    Q_EMIT command(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{QStringLiteral("plugin_id"), pid}});
}

void VSTWindow::_remove_all_step() {
    if (!_removing_all) return;
    if (_items.empty()) {
        _removing_all = false;
        return;
    }
    _remove_plugin(_items.front().plugin_id);
}

void VSTWindow::set_chain_items(const QVariantList& items) {
    const QString selected = get_selected_chain_plugin_id();
    const int selected_row = get_selected_chain_index();
    std::vector<ChainItem> next;
    for (const QVariant& v : items) {
        const QVariantList t = v.toList();
        if (t.isEmpty()) continue;
        next.push_back(ChainItem{text_at(t, 0).trimmed(), text_at(t, 1), text_at(t, 2)});
    }
    QStringList ids;
    for (const ChainItem& c : next) ids << c.plugin_id;
    if (_host) {
        for (const ChainItem& old : _items)
            if (!ids.contains(old.plugin_id)) _host->close_plugin_window(old.plugin_id);
        _host->plugin_windows_changed(ids);
    }
    _items = std::move(next);
    _chain->setRowCount(static_cast<int>(_items.size()));
    int reselect = -1;
    for (int i = 0; i < static_cast<int>(_items.size()); ++i) {
        const ChainItem& c = _items[static_cast<size_t>(i)];
        QString label = c.name.trimmed();
        if (label.isEmpty()) label = QFileInfo(c.path).completeBaseName();
        if (label.isEmpty()) label = c.plugin_id;
        auto* cell = new QTableWidgetItem(label);
        cell->setToolTip(c.path);
        _chain->setItem(i, 0, cell);
        if (!selected.isEmpty() && c.plugin_id == selected) reselect = i;
    }
    if (reselect < 0 && selected_row >= 0 && !_items.empty())
        reselect = std::min(selected_row, static_cast<int>(_items.size()) - 1);
    if (reselect >= 0) _chain->selectRow(reselect);
    _remove_all_step();
}

void VSTWindow::show_error(const QString& msg) {
    const QString text = msg.trimmed();
    if (!text.isEmpty()) QMessageBox::warning(this, QStringLiteral("VST"), text);
}

void VSTWindow::on_editor_rect(const QString& pid_in, std::int64_t w, std::int64_t h) {
    const QString pid = pid_in.trimmed();
    QWidget* editor = _host && !pid.isEmpty() ? _host->plugin_window(pid) : nullptr;
    if (!editor) return;
    editor->resize(static_cast<int>(std::clamp<std::int64_t>(w, 1, 16384)), static_cast<int>(std::clamp<std::int64_t>(h, 1, 16384)));
    if (editor->isHidden()) editor->show();
    if (!_editor_shown_once.value(pid)) {
        _editor_shown_once.insert(pid, true);
        if (QScreen* screen = QGuiApplication::screenAt(QCursor::pos()))
            editor->move(screen->availableGeometry().center() - editor->rect().center());
    }
}

void VSTWindow::on_editor_closed(const QString& pid_in, std::int64_t corr_id) {
    const QString waiting = _pending_close.take(corr_id);
    if (waiting.isEmpty()) return;
    if (QTimer* t = _forced_removal.take(waiting)) {
        t->stop();
        t->deleteLater();
    }
    Q_UNUSED(pid_in);
    Q_EMIT command(QStringLiteral("CMD_VST_REMOVE_SELECTED"), QVariantMap{{QStringLiteral("plugin_id"), waiting}});
}

void VSTWindow::on_presets(const QString& pid_in, const QString& selected, const QStringList& presets) {
    const QString pid = pid_in.trimmed();
    if (pid.isEmpty()) return;
    QStringList names;
    for (const QString& p : presets) names << p.trimmed();
    _presets.insert(pid, names);
    _selected_preset.insert(pid, selected.trimmed());
    if (_host) _host->update_plugin_window_presets(pid, selected.trimmed(), names);
}

void VSTWindow::set_scan_status(const QString& text) { labelScanStatus->setText(text.trimmed()); }

void VSTWindow::set_scan_items(const QVariantList& items) {
    const QString kept = _scan->currentItem() ? _scan->currentItem()->data(Qt::UserRole).toString() : QString();
    _scan_items = items;
    _scan->clear();
    for (const QVariant& v : items) {
        const QVariantMap m = v.toMap();
        const QString path = m.value(QStringLiteral("path")).toString();
        QString label = m.value(QStringLiteral("name")).toString().trimmed();
        if (label.isEmpty()) label = m.value(QStringLiteral("product")).toString().trimmed();
        if (label.isEmpty()) label = QFileInfo(path).fileName();
        if (label.isEmpty()) label = QStringLiteral("(unknown)");
        const QString vendor = m.value(QStringLiteral("vendor")).toString().trimmed();
        if (!vendor.isEmpty()) label += QStringLiteral(" \u2014 ") + vendor;
        auto* item = new QListWidgetItem(label, _scan);
        item->setData(Qt::UserRole, path);
        item->setToolTip(path);
        if (!kept.isEmpty() && path == kept) _scan->setCurrentItem(item);
    }
}

int VSTWindow::get_selected_chain_index() const {
    const QList<QTableWidgetItem*> sel = _chain->selectedItems();
    return sel.isEmpty() ? -1 : sel.first()->row();
}

QString VSTWindow::get_selected_chain_plugin_id() const {
    const int row = get_selected_chain_index();
    return row >= 0 && row < static_cast<int>(_items.size()) ? _items[static_cast<size_t>(row)].plugin_id : QString();
}

}  // namespace vantoli
