// What the listener does with the waveform view: a left click seeks, the main instance's right
// click opens the settings menu, whose size marks follow the waveform service's settings; and the
// reset when playback stops.

#include <QAction>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <algorithm>

#include "vantoli/core/text_rules.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

namespace {

// Turns clicks and menu picks into controls_emited signals and brings the service's settings back
// into the menu's marks. A menu entry carries its command either as a list of command and payload
// or as a bare string whose value is the number in the entry's text; _decode_menu_action and
// _sync_context_menu_checks both read these two forms and have to agree on them. The two animation
// commands are applied to the view by _apply_local_menu_command and are not emitted. set_state
// stores the sizes first and then sets the marks from them.
bool is_action_pair(const QVariant& data) {
    if (data.typeId() != QMetaType::QVariantList) return false;
    const QVariantList l = data.toList();
    return l.size() == 2 && l.at(0).typeId() == QMetaType::QString;
}

}  // namespace

void WaveWidget::mousePressEvent(QMouseEvent* event) {
    event->accept();
    if (!_seek_enabled) return;
    const QPoint pos = event->position().toPoint();
    if (event->button() != Qt::LeftButton || !rect().contains(pos)) return;
    // The click counts two pixels further right, and the result is clamped: in a view 400 wide, x
    // = 198 gives 200 / 400 = 0.5, and x = 399 gives 401 / 400, cut to 1.
    double fraction = static_cast<double>(pos.x() + 2) / std::max(1, width());
    fraction = std::max(0.0, std::min(1.0, fraction));
    // The flag is up only while the signal is being delivered, so directly connected slots run
    // with it set. The view moves its own cursor afterwards, without waiting for an answer.
    change_play_position_clicked_emitted = true;
    Q_EMIT controls_emited(QStringLiteral("CMD_SEEK"), QVariantMap{{QStringLiteral("position"), fraction}});
    change_play_position_clicked_emitted = false;
    set_play_position(fraction);
}

std::pair<QString, QVariantMap> WaveWidget::_decode_menu_action(const QAction* action) {
    const QVariant data = action->data();
    QString cmd;
    QVariantMap args;
    if (is_action_pair(data)) {
        const QVariantList pair = data.toList();
        cmd = pair.at(0).toString();
        const QVariant payload = pair.at(1);
        // A map is passed on as the arguments as it is; any other payload is wrapped, so a list of
        // a command and 16 gives VALUE = 16.
        if (payload.typeId() == QMetaType::QVariantMap)
            args = payload.toMap();
        else
            args.insert(QStringLiteral("VALUE"), payload);
    } else if (data.typeId() == QMetaType::QString) {
        cmd = data.toString();
        // An entry whose text is not a whole number sends its command without a VALUE.
        if (auto v = parse_whole_number(action->text().trimmed())) args.insert(QStringLiteral("VALUE"), qlonglong(*v));
    } else {
        cmd = data.toString();
    }
    return {cmd, args};
}

QStringList WaveWidget::local_menu_commands() {
    return {QStringLiteral("LOCAL_WAVE_ANIM_EASING"), QStringLiteral("LOCAL_WAVE_ANIM_SPEED")};
}

// Returns whether the command was one of the view's own. A missing easing becomes an empty name, a
// missing speed 2 seconds.
bool WaveWidget::_apply_local_menu_command(const QString& cmd, const QVariantMap& args) {
    if (cmd == QLatin1String("LOCAL_WAVE_ANIM_EASING")) {
        set_wave_animation_easing(args.value(QStringLiteral("VALUE"), QString()).toString());
        return true;
    }
    if (cmd == QLatin1String("LOCAL_WAVE_ANIM_SPEED")) {
        set_wave_animation_speed(args.contains(QStringLiteral("VALUE")) ? args.value(QStringLiteral("VALUE")) : QVariant(2));
        return true;
    }
    return false;
}

void WaveWidget::contextMenuEvent(QContextMenuEvent* event) {
    event->accept();
    if (_compact || !context_menu) return;
    // exec blocks in its own event loop until the menu closes, and gives null when nothing was
    // picked.
    QAction* action = context_menu->exec(event->globalPos());
    if (!action) return;
    const auto [cmd, args] = _decode_menu_action(action);
    // The animation's choices were carried out as the entry triggered (a pick made without this
    // handler, by keyboard or by the window's own code, counts the same); they stay in the view.
    if (cmd == QLatin1String("LOCAL_WAVE_ANIM_EASING") || cmd == QLatin1String("LOCAL_WAVE_ANIM_SPEED")) return;
    Q_EMIT controls_emited(cmd, args);
}

void WaveWidget::set_state(const QVariant& state, const QVariant& /*reason*/) {
    if (state.typeId() == QMetaType::QVariantMap) {
        const QVariantMap m = state.toMap();
        auto take = [&m](const char* key, int& field) {
            // A missing key falls back to the field's present value, so a partial map changes only
            // the sizes it names.
            const QVariant v = m.value(QString::fromLatin1(key), field);
            if (counts_as_empty(v)) return;
            const auto n = wave_parts::whole(v);
            // Values beyond any size the service has are kept out, so an int never wraps.
            if (n && *n >= -(1LL << 30) && *n <= (1LL << 30)) field = static_cast<int>(*n);
        };
        take("cache_max_mb", _cache_size_mb);
        take("wave_points", _wave_points);
        take("chunk_points", _chunk_points);
    }
    // Runs for a state that is no map too; the marks then follow the sizes already held.
    _sync_context_menu_checks();
}

void WaveWidget::_sync_context_menu_checks() {
    if (!context_menu) return;
    std::vector<QAction*> leaves;
    wave_parts::walk_actions(context_menu, leaves);
    auto set_checked = [&leaves](const QString& cmd_name, int value) {
        for (QAction* a : leaves) {
            const QVariant data = a->data();
            QString c;
            std::optional<std::int64_t> v;
            if (is_action_pair(data)) {
                const QVariantList pair = data.toList();
                c = pair.at(0).toString();
                const QVariant payload = pair.at(1);
                // Unwraps a VALUE inside a map so that it compares like a plain payload.
                const QVariant raw = payload.typeId() == QMetaType::QVariantMap &&
                                             payload.toMap().contains(QStringLiteral("VALUE"))
                                         ? payload.toMap().value(QStringLiteral("VALUE"))
                                         : payload;
                v = wave_parts::whole(raw);
            } else if (data.typeId() == QMetaType::QString) {
                c = data.toString();
                v = parse_whole_number(a->text().trimmed());
            }
            // Setting a mark from code emits toggled but not triggered, so following the service's
            // settings does not count as a pick by the listener.
            if (c == cmd_name && v && *v == value && a->isCheckable()) a->setChecked(true);
        }
    };
    set_checked(QStringLiteral("CMD_WAVEFORM_CACHE_SIZE"), _cache_size_mb);
    set_checked(QStringLiteral("CMD_WAVEFORM_WAVE_SIZE"), _wave_points);
    set_checked(QStringLiteral("CMD_WAVEFORM_CHUNK_SIZE"), _chunk_points);
}

// The message comes last because clearing the visuals also clears the status, which would take a
// message shown earlier with it. Stream mode goes back to unset, which is_stream_mode reports as
// false, and clicks no longer seek until seeking is enabled again.
void WaveWidget::reset(const QString& message) {
    _early_wave.reset();
    _clear_media_visuals(true);
    _media_path.clear();
    _media_active = false;
    _stream_mode.reset();
    _seek_enabled = false;
    if (!message.isEmpty()) show_error(message);
}

}  // namespace vantoli
