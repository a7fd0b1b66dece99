#include "vantoli/ui/windows/hostling_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "vantoli/ui/widgets/dialog_base.h"

namespace vantoli {

namespace {
QString hostling_tr(const char* text) { return QCoreApplication::translate("HostlingsWindow", text); }
}  // namespace

HostlingWindow::HostlingWindow(const QString& plugin_name, const QString& id, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("HostlingWindow"));
    // A top-level child of the main window: its sheet paints the background, as on the window.
    setAttribute(Qt::WA_StyledBackground, true);
    plugin_id = id.trimmed().isEmpty() ? QStringLiteral("-1") : id.trimmed();
    const QString name = plugin_name.trimmed().isEmpty() ? QStringLiteral("VST") : plugin_name.trimmed();
    setWindowTitle(QStringLiteral("VANTOLI - ") + name);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    _title_bar = new QWidget(this);
    _title_bar->setObjectName(QStringLiteral("title_widget"));
    _title_bar->setFixedHeight(30);
    auto* bar = new QHBoxLayout(_title_bar);
    bar->setContentsMargins(8, 2, 6, 2);
    bar->setSpacing(6);
    _title = new QLabel(name, _title_bar);
    _title->setObjectName(QStringLiteral("label_title"));
    bar->addWidget(_title, 1);
    _presets = new QComboBox(_title_bar);
    _presets->setObjectName(QStringLiteral("preset_combo_box"));
    _presets->setMinimumWidth(140);
    bar->addWidget(_presets);
    _save = new QPushButton(hostling_tr("Save"), _title_bar);
    _save->setObjectName(QStringLiteral("preset_save_button"));
    bar->addWidget(_save);
    _delete = new QPushButton(hostling_tr("Delete"), _title_bar);
    _delete->setObjectName(QStringLiteral("preset_delete_button"));
    bar->addWidget(_delete);
    _close = new QPushButton(_title_bar);
    _close->setObjectName(QStringLiteral("pushButton_close"));
    _close->setFixedSize(22, 22);
    _close->setFlat(true);
    _close->setIcon(QIcon(QStringLiteral(":/icons/icons/close_normal.png")));
    _close->setToolTip(hostling_tr("Close"));
    bar->addWidget(_close);
    root->addWidget(_title_bar);

    _container = new QWidget(this);
    _container->setObjectName(QStringLiteral("editor_container"));
    _container->setAttribute(Qt::WA_NativeWindow);
    _container->setMinimumSize(200, 100);
    root->addWidget(_container, 1);

    set_presets({}, std::nullopt);
    connect(_presets, &QComboBox::activated, this, [this](int index) {
        _update_delete_enabled();
        Q_EMIT preset_selected_signal(plugin_id, index <= 0 ? QString() : _presets->itemText(index));
    });
    connect(_save, &QPushButton::clicked, this, [this] { _ask_preset_name(); });
    connect(_delete, &QPushButton::clicked, this, [this] {
        if (_presets->currentIndex() > 0) Q_EMIT delete_preset_signal(plugin_id, _presets->currentText());
    });
    connect(_close, &QPushButton::clicked, this, &QWidget::close);
    _title_bar->installEventFilter(this);
    _title->installEventFilter(this);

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
    Q_EMIT close_event_signal(plugin_id);
    QWidget::closeEvent(event);
}

bool HostlingWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != _title_bar && watched != _title) return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (e->button() == Qt::LeftButton) {
            _drag_from = e->globalPosition().toPoint() - frameGeometry().topLeft();
            if (_is_docked) _dock_pos = pos();
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto* e = static_cast<QMouseEvent*>(event);
        if (_drag_from && (e->buttons() & Qt::LeftButton)) {
            move(e->globalPosition().toPoint() - *_drag_from);
            _is_docked = false;
            _dock_side.reset();
            _dock_pos.reset();
            Q_EMIT move_event_signal();
            return true;
        }
        break;
    }
    case QEvent::MouseButtonRelease:
        if (_drag_from) {
            _drag_from.reset();
            return true;
        }
        break;
    default: break;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace vantoli
