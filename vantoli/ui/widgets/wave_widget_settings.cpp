// The grow animation's easing and speed: normalised, kept in the INI settings file, and checked
// in the settings menu.

#include <QAction>
#include <QMenu>
#include <QSettings>
#include <array>
#include <utility>

#include "vantoli/core/text_rules.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

namespace {

// Maps easing names to Qt curve types and keeps the chosen easing and duration consistent between
// the widget, the settings file and the context menu. Loading and outside changes both pass
// through the same setters, which normalise the value, store it in the widget, optionally save it
// and then refresh the menu's check marks. The save helpers write the fields as they stand, so a
// field has to be assigned before its helper is called.
const std::array<std::pair<const char*, QEasingCurve::Type>, 41> EASINGS{{
    {"OutQuad", QEasingCurve::OutQuad},       {"OutCubic", QEasingCurve::OutCubic},
    {"OutExpo", QEasingCurve::OutExpo},       {"OutBack", QEasingCurve::OutBack},
    {"InQuad", QEasingCurve::InQuad},         {"InCubic", QEasingCurve::InCubic},
    {"InExpo", QEasingCurve::InExpo},         {"InOutCubic", QEasingCurve::InOutCubic},
    {"InOutQuad", QEasingCurve::InOutQuad},   {"InOutExpo", QEasingCurve::InOutExpo},
    {"Linear", QEasingCurve::Linear},         {"OutInQuad", QEasingCurve::OutInQuad},
    {"OutInCubic", QEasingCurve::OutInCubic}, {"InQuart", QEasingCurve::InQuart},
    {"OutQuart", QEasingCurve::OutQuart},     {"InOutQuart", QEasingCurve::InOutQuart},
    {"OutInQuart", QEasingCurve::OutInQuart}, {"InQuint", QEasingCurve::InQuint},
    {"OutQuint", QEasingCurve::OutQuint},     {"InOutQuint", QEasingCurve::InOutQuint},
    {"OutInQuint", QEasingCurve::OutInQuint}, {"InSine", QEasingCurve::InSine},
    {"OutSine", QEasingCurve::OutSine},       {"InOutSine", QEasingCurve::InOutSine},
    {"OutInSine", QEasingCurve::OutInSine},   {"OutInExpo", QEasingCurve::OutInExpo},
    {"InCirc", QEasingCurve::InCirc},         {"OutCirc", QEasingCurve::OutCirc},
    {"InOutCirc", QEasingCurve::InOutCirc},   {"OutInCirc", QEasingCurve::OutInCirc},
    {"InElastic", QEasingCurve::InElastic},   {"OutElastic", QEasingCurve::OutElastic},
    {"InOutElastic", QEasingCurve::InOutElastic}, {"OutInElastic", QEasingCurve::OutInElastic},
    {"InBack", QEasingCurve::InBack},         {"InOutBack", QEasingCurve::InOutBack},
    {"OutInBack", QEasingCurve::OutInBack},   {"InBounce", QEasingCurve::InBounce},
    {"OutBounce", QEasingCurve::OutBounce},   {"InOutBounce", QEasingCurve::InOutBounce},
    {"OutInBounce", QEasingCurve::OutInBounce},
}};



}  // namespace

std::unique_ptr<QSettings> WaveWidget::_qsettings() const { return qsettings(); }

void WaveWidget::_load_local_settings() {
    // The values in use serve as defaults, so a key absent from the settings changes nothing.
    QString easing = _wave_easing_name;
    QVariant duration = wave_anim_duration_ms;
    {
        auto s = _qsettings();
        s->beginGroup(QLatin1String(WAVE_QSETTINGS_GROUP));
        const QVariant e = s->value(QStringLiteral("wave_easing"), _wave_easing_name);
        if (e.canConvert<QString>()) easing = e.toString();
        // A stored decimal fraction or word keeps the duration in use.
        const QVariant d = s->value(QStringLiteral("wave_anim_duration_ms"), wave_anim_duration_ms);
        // An INI file hands numbers back as text, so "4000" goes through the text parser; the
        // default, returned when the key is absent, is still a number and takes the other branch.
        const auto parsed = d.typeId() == QMetaType::QString ? parse_whole_number(d.toString()) : wave_parts::whole(d);
        duration = QVariant::fromValue<qlonglong>(parsed.value_or(wave_anim_duration_ms));
        s->endGroup();
    }
    // Passing false keeps loading from writing straight back to the settings. The setters still
    // normalise, so a hand-edited duration of 3000 becomes 2000.
    set_wave_animation_easing(easing, false);
    set_wave_animation_speed_ms(duration, false);
}

void WaveWidget::_save_wave_easing() {
    auto s = _qsettings();
    s->beginGroup(QLatin1String(WAVE_QSETTINGS_GROUP));
    s->setValue(QStringLiteral("wave_easing"), _wave_easing_name);
    s->endGroup();
    s->sync();
}

void WaveWidget::_save_wave_anim_duration_ms() {
    auto s = _qsettings();
    s->beginGroup(QLatin1String(WAVE_QSETTINGS_GROUP));
    s->setValue(QStringLiteral("wave_anim_duration_ms"), wave_anim_duration_ms);
    s->endGroup();
    s->sync();
}

// Picks the closest of the five listed durations. The strict comparison lets the earlier, shorter
// one win a tie: 3000 is 1000 away from both 2000 and 4000 and gives 2000, while 500 gives 0.
int WaveWidget::_nearest_allowed_duration_ms(std::int64_t value_ms) {
    int best = 0;
    // A negative distance marks that no candidate has been taken yet, so the first one is accepted
    // whatever its distance.
    std::int64_t best_d = -1;
    for (int c : {0, 1000, 2000, 4000, 8000}) {
        // Far values are clamped first, so the distance never overflows.
        const std::int64_t v = std::clamp<std::int64_t>(value_ms, -1000000, 1000000);
        const std::int64_t d = v > c ? v - c : c - v;
        if (best_d < 0 || d < best_d) {
            best = c;
            best_d = d;
        }
    }
    return best;
}

void WaveWidget::set_wave_animation_speed(const QVariant& seconds, bool save) {
    std::int64_t sec = wave_parts::whole_clamped(seconds).value_or(2);
    // Bounds the seconds before the multiplication by 1000, which could otherwise overflow. An
    // unreadable value has already become 2 seconds.
    sec = std::clamp<std::int64_t>(sec, -1000000, 1000000);
    set_wave_animation_speed_ms(QVariant::fromValue<qlonglong>(sec * 1000), save);
}

void WaveWidget::set_wave_animation_speed_ms(const QVariant& duration_ms, bool save) {
    // Unlike the seconds form, an unreadable value here keeps the duration in use. Negative values
    // become 0.
    std::int64_t ms = wave_parts::whole_clamped(duration_ms).value_or(wave_anim_duration_ms);
    ms = std::max<std::int64_t>(0, ms);
    // After this the field holds one of the listed durations, which the menu check relies on for
    // its exact comparison.
    wave_anim_duration_ms = _nearest_allowed_duration_ms(ms);
    if (save) _save_wave_anim_duration_ms();
    _sync_wave_anim_menu_checks();
}

void WaveWidget::set_wave_animation_easing(const QString& easing_name, bool save) {
    const QString name = easing_name.trimmed();
    QEasingCurve::Type type = QEasingCurve::OutCubic;
    // The fallback is set first, so an unknown name leaves both the name and the curve at
    // OutCubic, and the name that gets saved matches the curve in use.
    _wave_easing_name = QStringLiteral("OutCubic");
    for (const auto& [n, t] : EASINGS) {
        // The match is case-sensitive after trimming: " Linear " is found, "linear" falls back to
        // OutCubic.
        if (name == QLatin1String(n)) {
            _wave_easing_name = name;
            type = t;
            break;
        }
    }
    wave_easing = QEasingCurve(type);
    if (save) _save_wave_easing();
    _sync_wave_anim_menu_checks();
}

void WaveWidget::_sync_wave_anim_menu_checks() {
    // The setters may run while there is no menu; there is then nothing to refresh.
    if (!context_menu) return;
    std::vector<QAction*> leaves;
    wave_parts::walk_actions(context_menu, leaves);
    for (QAction* a : leaves) {
        if (!a->isCheckable()) continue;
        const QVariant data = a->data();
        if (data.typeId() != QMetaType::QVariantList) continue;
        const QVariantList pair = data.toList();
        // Only actions carrying a two-item list of command name and payload are considered; other
        // checkable entries keep their state.
        if (pair.size() != 2 || pair.at(0).typeId() != QMetaType::QString) continue;
        const QString cmd = pair.at(0).toString();
        const QVariant payload = pair.at(1);
        // The payload is either the bare value or a map holding it under "VALUE"; a map without
        // that key gives an invalid value, which unchecks the action.
        const QVariant val = payload.typeId() == QMetaType::QVariantMap ? payload.toMap().value(QStringLiteral("VALUE"))
                                                                      : payload;
        if (cmd == QLatin1String("LOCAL_WAVE_ANIM_EASING")) {
            a->setChecked(val.isValid() && val.toString() == _wave_easing_name);
        } else if (cmd == QLatin1String("LOCAL_WAVE_ANIM_SPEED")) {
            const auto v = wave_parts::whole(val);
            // Menu speeds are in seconds and the field in milliseconds: an entry of 4 is checked
            // when the duration is 4000. setChecked emits toggled but not triggered, so slots on
            // triggered do not run from here.
            a->setChecked(val.isValid() && v && *v * 1000 == wave_anim_duration_ms);
        }
    }
}

}  // namespace vantoli
