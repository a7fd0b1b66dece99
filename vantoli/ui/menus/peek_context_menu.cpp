/*
 * Turns the present state of a level meter into a menu of checkable entries, and a picked entry
 * into one setter call on that meter. The builder reads the meter's values once, ticks the entries
 * that match them and gives each entry a handler with its own guarded pointer to the meter.
 * Running the menu means building it, blocking until it closes and deleting it. Nothing is kept
 * between two showings, so the ticks show the state at the moment of building and are not updated
 * while the menu is open.
 */
#include "vantoli/ui/menus/peek_context_menu.h"

#include <QAction>
#include <QCoreApplication>
#include <QMenu>
#include <cmath>

#include "vantoli/ui/styles/context_style.h"
#include "vantoli/ui/widgets/peek_widget.h"

namespace vantoli {

namespace {

// The meter's labels of its modes, for the translation catalogue (the menu looks them up by key).
[[maybe_unused]] const char* const PEEK_LABELS[] = {
    QT_TRANSLATE_NOOP("PeekContextMenu", "Slow"),     QT_TRANSLATE_NOOP("PeekContextMenu", "Medium"),
    QT_TRANSLATE_NOOP("PeekContextMenu", "Fast"),     QT_TRANSLATE_NOOP("PeekContextMenu", "Integral"),
    QT_TRANSLATE_NOOP("PeekContextMenu", "Short"),    QT_TRANSLATE_NOOP("PeekContextMenu", "Momentary"),
};

// The context name has to equal the one in the QT_TRANSLATE_NOOP marks; under another name the
// lookup finds nothing and the source text is shown.
QString peek_tr(const char* text) { return QCoreApplication::translate("PeekContextMenu", text); }

// The translated label of a key, or the key itself.
QString label_of(const std::vector<std::pair<QString, QString>>& labels, const QString& key) {
    for (const auto& [k, text] : labels)
        if (k == key) return QCoreApplication::translate("PeekContextMenu", text.toUtf8().constData());
    return QCoreApplication::translate("PeekContextMenu", key.toUtf8().constData());
}

}  // namespace

// Also works once the meter is gone: the menu then has no parent, shows the fallback values below
// (5 px, 72 dB, medium, medium, fast), and its entries do nothing when picked.
QMenu* PeekContextMenu::build() {
    StereoLevelMeter* m = _meter.data();
    QWidget* parent = m ? m->window() : nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("meterMenu"));
    context_menu_add_header(menu, peek_tr("SIGNAL METER SETTINGS"), peek_tr("signal meter size/scale/response"),
                            QStringLiteral(":/icons/icons/main_icon.png"));
    const bool enabled = m ? m->_enable : true;
    const double thickness = m ? m->style().bar_thickness : 5.0;
    const double span = m ? m->style().span_db : 72.0;
    const std::vector<double> spans = m ? StereoLevelMeter::SPAN_PRESETS : std::vector<double>{72.0};
    const QString rms_window = m ? m->_rms_window_mode : QStringLiteral("medium");
    const QString rms_smoothing = m ? m->_rms_smoothing_mode : QStringLiteral("medium");
    const QString peak_smoothing = m ? m->_peak_smoothing_mode : QStringLiteral("fast");

    // Every entry is a plain checkable action of its menu, which takes it along when it goes: no
    // exclusive group holds a mark back, and picking the marked entry applies its value again.
    QAction* enable = menu->addAction(peek_tr("Enabled"));
    enable->setCheckable(true);
    enable->setChecked(enabled);
    // The handler holds the guarded pointer and not `m`, because the meter can be destroyed
    // between building the menu and the pick.
    QObject::connect(enable, &QAction::triggered, menu, [meter = _meter](bool on) {
        if (meter) meter->setEnable(on);
    });

    // The tick is set before the connection and `triggered` is not emitted by setChecked, so
    // building the menu never calls a setter. The handlers passed in take no argument; Qt drops
    // the checked flag for them.
    auto entry = [](QMenu* sub, const QString& text, bool checked, auto&& on_pick) {
        QAction* a = sub->addAction(text);
        a->setCheckable(true);
        a->setChecked(checked);
        QObject::connect(a, &QAction::triggered, sub, std::forward<decltype(on_pick)>(on_pick));
    };
    auto submenu = [menu](const char* title) { return menu->addMenu(peek_tr(title)); };
    {
        QMenu* sub = submenu(QT_TRANSLATE_NOOP("PeekContextMenu", "Indicator height"));
        // Halves go to the even neighbour: a stored 10.5 marks 10 px.
        const double rounded = std::nearbyint(thickness);
        // A thickness that rounds to none of the four leaves the submenu without a tick: 5.4 marks
        // 5 px, 7.2 marks nothing.
        for (int px : {2, 5, 10, 15})
            entry(sub, QString::number(px) + QStringLiteral(" px"), rounded == px, [meter = _meter, px] {
                if (meter) meter->setBarThickness(px);
            });
    }
    {
        QMenu* sub = submenu(QT_TRANSLATE_NOOP("PeekContextMenu", "Scale"));
        // The spans are doubles, so the current one is matched within a small tolerance. The label
        // drops any fraction: 72.0 reads "-72…0 dB".
        for (double s : spans)
            entry(sub, QStringLiteral("-%1…0 dB").arg(static_cast<long long>(s)), std::abs(s - span) < 1e-9,
                  [meter = _meter, s] {
                      if (meter) meter->setSpanDb(s);
                  });
    }
    {
        QMenu* sub = submenu(QT_TRANSLATE_NOOP("PeekContextMenu", "RMS window"));
        // The same key finds the label, is compared with the meter's mode and is handed to the
        // setter, so it must stay the untranslated word. A mode outside the list ticks nothing.
        for (const char* key : {"integral", "medium", "instant"}) {
            const QString k = QString::fromLatin1(key);
            entry(sub, label_of(StereoLevelMeter::RMS_WINDOW_LABELS, k), k == rms_window, [meter = _meter, k] {
                if (meter) meter->setRmsWindowMode(k);
            });
        }
    }
    {
        QMenu* sub = submenu(QT_TRANSLATE_NOOP("PeekContextMenu", "RMS response (Attack/Release)"));
        for (const char* key : {"slow", "medium", "fast"}) {
            const QString k = QString::fromLatin1(key);
            entry(sub, label_of(StereoLevelMeter::LABELS, k), k == rms_smoothing, [meter = _meter, k] {
                if (meter) meter->setRmsSmoothingMode(k);
            });
        }
    }
    {
        QMenu* sub = submenu(QT_TRANSLATE_NOOP("PeekContextMenu", "PEAK response (Attack/Release)"));
        for (const char* key : {"slow", "medium", "fast"}) {
            const QString k = QString::fromLatin1(key);
            entry(sub, label_of(StereoLevelMeter::LABELS, k), k == peak_smoothing, [meter = _meter, k] {
                if (meter) meter->setPeakSmoothingMode(k);
            });
        }
    }
    return menu;
}

void PeekContextMenu::exec_at(const QPoint& global_pos) {
    QMenu* menu = build();
    // The call returns after the menu has closed and the picked entry's handler has run, so
    // deleting the menu next loses no pick.
    menu->exec(global_pos);
    delete menu;
}

}  // namespace vantoli
