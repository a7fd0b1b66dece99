#include "vantoli/ui/windows/hostling_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

namespace {
QString hostling_tr(const char* text) { return QCoreApplication::translate("HostlingsWindow", text); }
}  // namespace

HostlingWindow::HostlingWindow(const QString& plugin_name, const QString& id, QWidget* parent)
    : BaseWindow(std::nullopt, QStringLiteral("VST PLUGIN"), parent) {
    setObjectName(QStringLiteral("HostlingWindow"));
    // A top-level child of the main window: its sheet paints the background, as on the window.
    setAttribute(Qt::WA_StyledBackground, true);
    plugin_id = id.trimmed().isEmpty() ? QStringLiteral("-1") : id.trimmed();
    const QString name = plugin_name.trimmed().isEmpty() ? QStringLiteral("VST") : plugin_name.trimmed();
    set_title(QStringLiteral("VANTOLI - ") + name);

    // The preset controls sit in the title bar between the title and the close button.
    auto* presets_bar = new QWidget(title_widget);
    presets_bar->setObjectName(QStringLiteral("presets_bar"));
    presets_bar->setMaximumHeight(30);
    auto* bar = new QHBoxLayout(presets_bar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(6);
    _presets = new QComboBox(presets_bar);
    _presets->setObjectName(QStringLiteral("preset_combo_box"));
    _presets->setMinimumWidth(140);
    bar->addWidget(_presets);
    _save = new QPushButton(hostling_tr("Save"), presets_bar);
    _save->setObjectName(QStringLiteral("preset_save_button"));
    bar->addWidget(_save);
    _delete = new QPushButton(hostling_tr("Delete"), presets_bar);
    _delete->setObjectName(QStringLiteral("preset_delete_button"));
    bar->addWidget(_delete);
    horizontalLayout->insertWidget(2, presets_bar);
    pushButton_close->setToolTip(hostling_tr("Close"));

    auto* editor_layout = new QVBoxLayout;
    editor_layout->setContentsMargins(0, 0, 0, 0);
    _container = new QWidget(this);
    _container->setObjectName(QStringLiteral("editor_container"));
    _container->setAttribute(Qt::WA_NativeWindow);
    _container->setMinimumSize(200, 100);
    editor_layout->addWidget(_container, 1);
    vertical_layout->addLayout(editor_layout, 1);

    set_presets({}, std::nullopt);
    connect(_presets, &QComboBox::activated, this, [this](int index) {
        _update_delete_enabled();
        Q_EMIT preset_selected_signal(plugin_id, index <= 0 ? QString() : _presets->itemText(index));
    });
    connect(_save, &QPushButton::clicked, this, [this] { _ask_preset_name(); });
    connect(_delete, &QPushButton::clicked, this, [this] {
        if (_presets->currentIndex() > 0) Q_EMIT delete_preset_signal(plugin_id, _presets->currentText());
    });

    QTimer::singleShot(0, this, [this] { _check_ready(); });
}

std::uintptr_t HostlingWindow::get_editor_hwnd() {
    return _container ? static_cast<std::uintptr_t>(_container->winId()) : 0;
}

void HostlingWindow::set_presets(const QStringList& presets, const std::optional<QString>& selected) {
    const QSignalBlocker block(_presets);
    _presets->clear();
    _presets->addItem(hostling_tr("Default"));
    for (const QString& p : presets) {
        if (!p.trimmed().isEmpty()) _presets->addItem(p);
    }
    int index = 0;
    if (selected && !selected->trimmed().isEmpty()) {
        for (int i = 1; i < _presets->count(); ++i) {
            if (_presets->itemText(i) == *selected) {
                index = i;
                break;
            }
        }
    }
    _presets->setCurrentIndex(index);
    _update_delete_enabled();
}

void HostlingWindow::_update_delete_enabled() { _delete->setEnabled(_presets->currentIndex() > 0); }

void HostlingWindow::_ask_preset_name() {
    BaseDialog dialog(hostling_tr("Save preset"), QStringLiteral("input_text_dialog"), this);
    if (dialog.exec() != QDialog::Accepted || !dialog.lineEdit_name) return;
    const QString name = dialog.lineEdit_name->text().trimmed();
    if (!name.isEmpty()) Q_EMIT save_preset_signal(plugin_id, name);
}

void HostlingWindow::_check_ready() {
    if (_ready_sent) return;
    const std::uintptr_t handle = get_editor_hwnd();
    if (handle == 0 || !on_ready_to_open) {
        if (++_ready_attempts <= READY_ATTEMPTS) QTimer::singleShot(READY_RETRY_MS, this, [this] { _check_ready(); });
        return;
    }
    _ready_sent = true;
    on_ready_to_open();
}

void HostlingWindow::closeEvent(QCloseEvent* event) {
    Q_EMIT close_event_signal(QVariant(plugin_id));
    BaseWindow::closeEvent(event);
    event->accept();
}

}  // namespace vantoli
