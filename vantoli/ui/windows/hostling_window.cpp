#include "vantoli/ui/windows/hostling_window.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>


namespace vantoli {

namespace {

// The default entry of the preset list: the parameters as the plug-in was loaded with.
const QString DEFAULT_PRESET_TEXT = QStringLiteral("\u2014 Preset (Default) \u2014");
// The least of the title that stays readable beside the preset row.
const QString TITLE_LEAST_SHOWN = QStringLiteral("VANTOLI\u2026");

}  // namespace

HostlingWindow::HostlingWindow(const QString& plugin_name, const QString& id, QWidget* parent)
    : BaseWindow(std::nullopt, QStringLiteral("VST PLUGIN"), parent) {
    setObjectName(QStringLiteral("HostlingWindow"));
    // A top-level child of the main window: its sheet paints the background, as on the window.
    setAttribute(Qt::WA_StyledBackground, true);
    // The title carries the plug-in's own name: shown as it is, never as markup. In a window as
    // narrow as its editor the title gives way first, so the preset row keeps its size instead
    // of its controls sliding over each other.
    if (label_title) {
        label_title->setTextFormat(Qt::PlainText);
        label_title->setSizePolicy(QSizePolicy::Ignored, label_title->sizePolicy().verticalPolicy());
        label_title->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        label_title->installEventFilter(this);
    }

    plugin_id = id.trimmed().isEmpty() ? QStringLiteral("-1") : id.trimmed();
    on_ready_to_open = nullptr;
    // A name of blanks alone is the listener's to see as it is; only a missing one falls back.
    set_title(QStringLiteral("VANTOLI - ") + (plugin_name.isEmpty() ? QStringLiteral("VST") : plugin_name));

    _controls_widget = new QWidget(this);
    _controls_widget->setObjectName(QStringLiteral("vst_preset_holder_widget"));
    _controls_widget->setMinimumSize(180, 22);
    _controls_widget->setMaximumSize(65535, 30);
    auto* row = new QHBoxLayout(_controls_widget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    _preset_combo = new QComboBox(_controls_widget);
    _preset_combo->setObjectName(QStringLiteral("vst_preset_combo"));
    _preset_combo->setSizeAdjustPolicy(QComboBox::AdjustToContentsOnFirstShow);
    // At least 140 px, and as wide as its default entry reads whole.
    _preset_combo->setMinimumSize(140, 22);
    _preset_combo->setMaximumHeight(22);
    _preset_combo->addItem(DEFAULT_PRESET_TEXT, QString());
    // Connected after the default entry, so building the window reports no choice.
    connect(_preset_combo, &QComboBox::currentIndexChanged, this, &HostlingWindow::_on_preset_changed);
    _preset_save_btn = new QPushButton(QStringLiteral("SAVE"), _controls_widget);
    _preset_save_btn->setObjectName(QStringLiteral("vst_preset_save_btn"));
    _preset_save_btn->setMinimumSize(55, 22);
    _preset_save_btn->setMaximumSize(55, 22);
    connect(_preset_save_btn, &QPushButton::clicked, this, &HostlingWindow::_on_save_preset_clicked);
    _preset_delete_btn = new QPushButton(QStringLiteral("DEL"), _controls_widget);
    _preset_delete_btn->setObjectName(QStringLiteral("vst_preset_delete_btn"));
    _preset_delete_btn->setMinimumSize(55, 22);
    _preset_delete_btn->setMaximumSize(55, 22);
    _preset_delete_btn->setEnabled(false);
    connect(_preset_delete_btn, &QPushButton::clicked, this, &HostlingWindow::_on_delete_preset_clicked);
    row->addWidget(_preset_combo);
    row->addWidget(_preset_save_btn);
    row->addWidget(_preset_delete_btn);
    if (horizontalLayout) horizontalLayout->insertWidget(2, _controls_widget);
    for (QObject* o : {static_cast<QObject*>(_controls_widget), static_cast<QObject*>(_preset_combo),
                       static_cast<QObject*>(_preset_save_btn), static_cast<QObject*>(_preset_delete_btn)})
        if (!_named.contains(o->objectName())) _named.insert(o->objectName(), o);

    _container = new QWidget(this);
    _container->setObjectName(QStringLiteral("vst_editor_container"));
    _container_horizontal_layout = new QHBoxLayout();
    _container_horizontal_layout->setContentsMargins(0, 0, 0, 0);
    _container_horizontal_layout->setSpacing(0);
    _container_horizontal_layout->addWidget(_container);
    if (vertical_layout) vertical_layout->addLayout(_container_horizontal_layout);
    // Before any editor size arrives the window is no narrower than its title row either.
    setMinimumWidth(title_row_minimum_width());

    _open_tries = 0;
    _open_sent = false;
    // The first check comes once the owner has finished setting the window up.
    QTimer::singleShot(0, this, &HostlingWindow::_open_when_ready);
}

std::int64_t HostlingWindow::get_editor_hwnd() {
    if (!_container) return 0;
    return static_cast<std::int64_t>(_container->winId());
}

void HostlingWindow::_open_when_ready() {
    if (_open_sent) return;
    const std::function<void()> cb = on_ready_to_open;
    const std::int64_t hwnd = get_editor_hwnd();
    if (!cb || hwnd == 0) {
        ++_open_tries;
        if (_open_tries <= OPEN_RETRIES) QTimer::singleShot(OPEN_RETRY_MS, this, &HostlingWindow::_open_when_ready);
        return;
    }
    try {
        cb();
        _open_sent = true;
    } catch (...) {
        // A failing owner is not asked again by this window; the main window's reconciliation
        // still can.
    }
}

QString HostlingWindow::_current_preset_data() const {
    const QVariant data = _preset_combo->currentData();
    return data.isValid() && !data.isNull() ? data.toString() : QString();
}

void HostlingWindow::_on_preset_changed(int) {
    if (_preset_block) return;
    const QString preset = _current_preset_data();
    _preset_delete_btn->setEnabled(!preset.trimmed().isEmpty());
    Q_EMIT preset_selected_signal(plugin_id, preset);
}

void HostlingWindow::_on_save_preset_clicked() {
    BaseDialog dialog(QCoreApplication::translate("VstWindow", "Save preset"), QStringLiteral("input_text_dialog"),
                      this);
    if (dialog.lineEdit_name) {
        dialog.lineEdit_name->clear();
        dialog.lineEdit_name->setFocus();
    }
    if (dialog.exec() != QDialog::Accepted || !dialog.lineEdit_name) return;
    const QString new_name = dialog.lineEdit_name->text().trimmed();
    if (!new_name.isEmpty()) Q_EMIT save_preset_signal(plugin_id, new_name);
}

void HostlingWindow::_on_delete_preset_clicked() {
    const QString preset = _current_preset_data().trimmed();
    if (preset.isEmpty()) return;
    Q_EMIT delete_preset_signal(plugin_id, preset);
}

void HostlingWindow::set_presets(const QStringList& presets, const std::optional<QString>& selected) {
    const QString selected_s = selected ? selected->trimmed() : QString();
    QStringList items;
    for (const QString& p : presets) {
        const QString t = p.trimmed();
        if (!t.isEmpty()) items << t;
    }
    _preset_block = true;
    _preset_combo->clear();
    _preset_combo->addItem(DEFAULT_PRESET_TEXT, QString());
    for (const QString& name : std::as_const(items)) _preset_combo->addItem(name, name);
    int current = 0;
    if (!selected_s.isEmpty() && items.contains(selected_s)) current = std::max(0, _preset_combo->findData(selected_s));
    _preset_combo->setCurrentIndex(current);
    _preset_block = false;
    // A selected name the list lacks still enables DEL; DEL then finds the default entry and does
    // nothing.
    _preset_delete_btn->setEnabled(!selected_s.isEmpty());
}

void HostlingWindow::set_editor_size(int w, int h) {
    w = std::clamp(w, MIN_EDITOR_SIDE, MAX_EDITOR_SIDE);
    h = std::clamp(h, MIN_EDITOR_SIDE, MAX_EDITOR_SIDE);
    _fit_window(w, h, w + WIDTH_CORRECT);
}

void HostlingWindow::set_editor_size_by_main_window_width(int width, int height, QWidget* main_window) {
    width = std::clamp(width, 0, MAX_EDITOR_SIDE);
    height = std::clamp(height, 0, MAX_EDITOR_SIDE);
    _fit_window(width, height, main_window ? main_window->width() : width + WIDTH_CORRECT);
}

int HostlingWindow::title_row_minimum_width() {
    if (!horizontalLayout) return 0;
    _update_title_minimum();
    // Summed by hand: the layout takes the preset row's own minimum (180 px) for it, less than
    // its three controls need, and the title's text width, which may give way down to its minimum.
    const QMargins m = horizontalLayout->contentsMargins();
    int width = m.left() + m.right();
    int items = 0;
    for (int i = 0; i < horizontalLayout->count(); ++i) {
        QLayoutItem* item = horizontalLayout->itemAt(i);
        QWidget* part = item ? item->widget() : nullptr;
        if (!part || part->isHidden()) continue;
        const int least = part == label_title ? part->minimumWidth()
                                              : std::max(part->minimumWidth(), part->minimumSizeHint().width());
        width += least;
        ++items;
    }
    if (items > 1) width += (items - 1) * std::max(0, horizontalLayout->spacing());
    return width + WIDTH_CORRECT;
}

void HostlingWindow::_fit_window(int container_w, int container_h, int wanted_window_w) {
    _fitted_container_w = container_w;
    _fitted_container_h = container_h;
    _fitted_window_w = wanted_window_w;
    _container->setFixedSize(container_w, container_h);
    // A window wider than its editor keeps the editor in the middle, not at its left edge.
    _container_horizontal_layout->setAlignment(_container, Qt::AlignHCenter);
    setFixedSize(std::max(wanted_window_w, title_row_minimum_width()), container_h + HEADER_HEIGHT_CORRECT);
}

void HostlingWindow::_update_title_minimum() {
    if (!label_title) return;
    label_title->ensurePolished();
    const int least = label_title->fontMetrics().horizontalAdvance(TITLE_LEAST_SHOWN);
    const QMargins m = label_title->contentsMargins();
    label_title->setMinimumWidth(least + m.left() + m.right());
}

bool HostlingWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched != label_title || !label_title) return BaseWindow::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Paint: {
            // Cut with an ellipsis, so a narrow title reads as shortened instead of clipped mid-letter.
            QPainter p(label_title);
            const QRect r = label_title->contentsRect();
            const QString shown = label_title->fontMetrics().elidedText(label_title->text(), Qt::ElideRight, r.width());
            label_title->style()->drawItemText(&p, r,
                                               QStyle::visualAlignment(label_title->layoutDirection(),
                                                                       label_title->alignment()),
                                               label_title->palette(), label_title->isEnabled(), shown,
                                               label_title->foregroundRole());
            return true;
        }
        case QEvent::FontChange:
        case QEvent::StyleChange: {
            const int before = label_title->minimumWidth();
            _update_title_minimum();
            if (label_title->minimumWidth() == before) break;
            if (_fitted_window_w >= 0)
                _fit_window(_fitted_container_w, _fitted_container_h, _fitted_window_w);
            else
                setMinimumWidth(title_row_minimum_width());
            break;
        }
        default:
            break;
    }
    return BaseWindow::eventFilter(watched, event);
}

void HostlingWindow::closeEvent(QCloseEvent* event) {
    Q_EMIT close_event_signal(QVariant(plugin_id));
    BaseWindow::closeEvent(event);
    // An accepted close destroys the window's native windows, and with the container the
    // plug-in's own editor window inside it, while the plug-in still has its editor open: its
    // next X call on that window fails, and Xlib's default error handler ends the process. So a
    // close only hides; the native windows go when the main window deletes this one, after the
    // effects layer has closed the editor.
    event->ignore();
    hide();
}

}  // namespace vantoli
