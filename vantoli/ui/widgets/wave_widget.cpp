#include "vantoli/ui/widgets/wave_widget.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/menus/main_window_context_menus.h"

namespace vantoli {

namespace {

QString wave_clock_text(double seconds) {
    const auto total = static_cast<long long>(std::max(0.0, seconds));
    const long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
    if (h > 0) return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// A sequence of levels as floats; values that are no number count as 0.
QVector<float> wave_levels(const QVariant& v) {
    QVector<float> out;
    const auto t = payload::as_tuple(v);
    if (!t) return out;
    out.reserve(t->size());
    for (const QVariant& e : *t) out.push_back(static_cast<float>(payload::to_float(e).value_or(0.0)));
    return out;
}

bool wave_is_buffering(const QString& state) {
    return state == QLatin1String("buffering_start") || state == QLatin1String("buffering_seek") ||
           state == QLatin1String("buffering_error");
}

}  // namespace

WaveWidget::WaveWidget(QWidget* parent, bool compact) : QWidget(parent), _compact(compact) {
    setObjectName(compact ? QStringLiteral("WaveWidgetCompact") : QStringLiteral("WaveWidget"));
    setMinimumHeight(compact ? 24 : 48);
    _status_timer.setSingleShot(true);
    connect(&_status_timer, &QTimer::timeout, this, [this] { _hide_status(); });
    context_menu = MenuBuilder::build_waveform_menu(this);
    context_menu->setObjectName(QStringLiteral("WaveWidgetContextMenu"));
    // The animation entries are the widget's own; the adapter takes the service's settings.
    connect(context_menu, &QMenu::triggered, this, [this](QAction* a) {
        const QVariantList pair = a->data().toList();
        if (pair.size() != 2) return;
        const QString cmd = pair.at(0).toString();
        const QVariant value = pair.at(1).toMap().value(QStringLiteral("VALUE"));
        if (cmd == QLatin1String("LOCAL_WAVE_ANIM_EASING"))
            _anim_easing = value.toString();
        else if (cmd == QLatin1String("LOCAL_WAVE_ANIM_SPEED"))
            _anim_speed_s = value.toInt();
    });
}

QSize WaveWidget::sizeHint() const { return _compact ? QSize(260, 30) : QSize(600, 70); }

void WaveWidget::show_message(const QString& message, const QString& status, int hold_ms, bool sticky,
                              bool stop_wave, bool fade_only, bool instant) {
    Q_UNUSED(fade_only);
    Q_UNUSED(instant);
    const QString text = message.trimmed();
    if (stop_wave) _clear_wave();
    if (text.isEmpty()) {
        update();
        return;
    }
    _status_text = text;
    _status_kind = status;
    _status_visible = true;
    _status_sticky = sticky;
    _status_timer.stop();
    if (!sticky && hold_ms > 0) _status_timer.start(hold_ms);
    update();
}

void WaveWidget::show_error(const QString& message, bool sticky) {
    show_message(message, QStringLiteral("error"), 0, sticky, true);
}

void WaveWidget::_hide_status() {
    _status_visible = false;
    _status_sticky = false;
    update();
}

void WaveWidget::set_state(const QVariant& state, const QVariant& /*reason*/) {
    if (!payload::is_map(state)) return;
    const QVariantMap m = payload::map_copy(state);
    auto take = [&m](const char* key, int& field) {
        const auto it = m.find(QString::fromLatin1(key));
        if (it == m.end()) return;
        if (auto d = payload::to_float(*it)) field = static_cast<int>(*d);
    };
    take("cache_max_mb", _cache_max_mb);
    take("wave_points", _wave_points);
    take("chunk_points", _chunk_points);
    _mark_settings(context_menu);
}

void WaveWidget::_mark_settings(QMenu* menu) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            _mark_settings(a->menu());
            continue;
        }
        const QVariantList pair = a->data().toList();
        if (!a->isCheckable() || pair.size() != 2) continue;
        const QString cmd = pair.at(0).toString();
        const int value = pair.at(1).toMap().value(QStringLiteral("VALUE")).toInt();
        if (cmd == QLatin1String("CMD_WAVEFORM_CACHE_SIZE"))
            a->setChecked(value == _cache_max_mb);
        else if (cmd == QLatin1String("CMD_WAVEFORM_WAVE_SIZE"))
            a->setChecked(value == _wave_points);
        else if (cmd == QLatin1String("CMD_WAVEFORM_CHUNK_SIZE"))
            a->setChecked(value == _chunk_points);
    }
}

void WaveWidget::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                            const QVariant& duration_ms) {
    Q_UNUSED(path);
    _wave_id = wave_id;
    _wave_len = static_cast<int>(std::clamp(payload::to_float(points).value_or(0.0), 0.0, 1e6));
    _wave_done = false;
    _mins = QVector<float>(_wave_len, 0.0f);
    _maxs = QVector<float>(_wave_len, 0.0f);
    if (auto d = payload::to_float(duration_ms); d && *d > 0) _duration_s = *d / 1000.0;
    update();
}

void WaveWidget::apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins,
                             const QVariant& maxs) {
    if (!_wave_id.isValid() || wave_id != _wave_id) return;
    const auto s = payload::to_float(start);
    if (!s || *s < 0) return;
    const QVector<float> lo = wave_levels(mins), hi = wave_levels(maxs);
    const int first = static_cast<int>(*s);
    for (int i = 0; i < lo.size() && i < hi.size() && first + i < _wave_len; ++i) {
        _mins[first + i] = lo[i];
        _maxs[first + i] = hi[i];
    }
    update();
}

void WaveWidget::finish_wave(const QVariant& wave_id) {
    if (!_wave_id.isValid() || wave_id != _wave_id) return;
    _wave_done = true;
    update();
}

void WaveWidget::_clear_wave() {
    _wave_id = QVariant();
    _wave_len = 0;
    _wave_done = false;
    _mins.clear();
    _maxs.clear();
}

void WaveWidget::set_play_position(double position, bool /*force*/) {
    _position = std::isnan(position) ? 0.0 : std::clamp(position, 0.0, 1.0);
    update();
}

void WaveWidget::set_duration_ms(const QVariant& duration_ms) {
    const auto d = payload::to_float(duration_ms);
    const double secs = d ? std::max(0.0, *d / 1000.0) : 0.0;
    if (std::abs(secs - _duration_s) > 0.0005) {
        _duration_s = secs;
        update();
    }
}

void WaveWidget::set_stream_mode(bool enabled) {
    if (_stream_mode && *_stream_mode == enabled) return;
    _stream_mode = enabled;
    if (enabled) {
        _seek_enabled = false;
        _clear_wave();
        _duration_s = 0.0;
        _stream_pos_s = 0.0;
    } else {
        _seek_enabled = true;
    }
    update();
}

void WaveWidget::set_stream_position_seconds(double sec) {
    const double v = std::isnan(sec) ? 0.0 : std::max(0.0, sec);
    if (static_cast<long long>(v) != static_cast<long long>(_stream_pos_s)) {
        _stream_pos_s = v;
        update();
    } else {
        _stream_pos_s = v;
    }
}

bool WaveWidget::prepare_media(const QString& path) {
    const QString p = path.trimmed();
    if (p.isEmpty()) return false;
    const bool changed = _media_path.isEmpty() || p != _media_path;
    if (changed) {
        _clear_wave();
        _cached_ranges.clear();
        _hide_status();
        _stream_mode.reset();
        _seek_enabled = false;
    }
    _media_path = p;
    _media_active = true;
    update();
    return changed;
}

void WaveWidget::reset(const QString& message) {
    _clear_wave();
    _cached_ranges.clear();
    _status_timer.stop();
    _hide_status();
    _media_path.clear();
    _media_active = false;
    _stream_mode.reset();
    _seek_enabled = false;
    _position = 0.0;
    _stream_pos_s = 0.0;
    if (!message.trimmed().isEmpty()) show_error(message);
    update();
}

void WaveWidget::set_media_cache_status(const QString& state, std::int64_t cached_bytes, std::int64_t /*total_bytes*/,
                                        const QVariantList& ranges_norm, const QString& message,
                                        const QString& path) {
    const QString p = path.trimmed();
    if (!p.isEmpty()) {
        if (_media_path.isEmpty()) {
            if (state != QLatin1String("buffering_start")) return;
            prepare_media(p);
        } else if (state == QLatin1String("buffering_start") || state == QLatin1String("disabled")) {
            prepare_media(p);
        } else if (p != _media_path) {
            return;
        }
    }
    _cache_state = state;
    _cache_message = message;
    const bool sticky_info = _status_visible && _status_sticky && _status_kind == QLatin1String("info");
    if (state == QLatin1String("disabled") || state.isEmpty() || (cached_bytes <= 0 && !wave_is_buffering(state))) {
        _cached_ranges.clear();
        if (state == QLatin1String("disabled") || sticky_info) _hide_status();
        update();
        return;
    }
    if (state == QLatin1String("complete")) {
        _cached_ranges.clear();
        if (sticky_info) _hide_status();
        update();
        return;
    }
    _cached_ranges.clear();
    for (const QVariant& r : ranges_norm) {
        const auto pair = payload::as_tuple(r);
        if (!pair || pair->size() < 2) continue;
        const auto a = payload::to_float(pair->at(0)), b = payload::to_float(pair->at(1));
        if (!a || !b) continue;
        const double s = std::clamp(*a, 0.0, 1.0), e = std::clamp(*b, 0.0, 1.0);
        if (e > s) _cached_ranges.append({s, e});
    }
    if (state == QLatin1String("buffering_start") || state == QLatin1String("buffering_seek")) {
        show_message(message.trimmed().isEmpty() ? tr("Buffering...") : message, QStringLiteral("info"), 0, true,
                     false, false, true);
    } else if (state == QLatin1String("buffering_error")) {
        show_message(message.trimmed().isEmpty() ? tr("Buffering failed") : message, QStringLiteral("error"), 1800);
    } else if (sticky_info) {
        _hide_status();
    }
    update();
}

QString WaveWidget::time_text() const {
    if (!_media_active) return QString();
    if (_stream_mode.value_or(false)) return wave_clock_text(_stream_pos_s);
    return wave_clock_text(_position * _duration_s) + QStringLiteral(" / ") + wave_clock_text(_duration_s);
}

void WaveWidget::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _seek_enabled && width() > 0) {
        const double pos = std::clamp(event->position().x() / width(), 0.0, 1.0);
        Q_EMIT controls_emited(QStringLiteral("CMD_SEEK"), QVariantMap{{QStringLiteral("position"), pos}});
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void WaveWidget::contextMenuEvent(QContextMenuEvent* event) {
    if (!context_menu->isEmpty()) context_menu->popup(event->globalPos());
    event->accept();
}

void WaveWidget::paintEvent(QPaintEvent* /*event*/) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, false);
    const QRect r = rect();
    p.fillRect(r, QColor(0x2A, 0x2C, 0x31));
    const int mid = r.height() / 2;
    const double played_x = _stream_mode.value_or(false) ? 0.0 : _position * r.width();
    // Waveform columns, the played part in the accent colour.
    if (_wave_len > 0 && r.width() > 0) {
        for (int x = 0; x < r.width(); ++x) {
            const int i = std::min(_wave_len - 1, static_cast<int>(static_cast<double>(x) * _wave_len / r.width()));
            const float lo = std::clamp(_mins[i], -1.0f, 1.0f), hi = std::clamp(_maxs[i], -1.0f, 1.0f);
            const int y1 = mid - static_cast<int>(hi * (mid - 2)), y2 = mid - static_cast<int>(lo * (mid - 2));
            p.setPen(x < played_x ? QColor(0xD9, 0x74, 0x00) : QColor(0x98, 0x98, 0x98));
            p.drawLine(x, y1, x, std::max(y1, y2));
        }
    } else {
        // No wave (yet): a baseline shows where it will be drawn.
        p.setPen(QColor(0x50, 0x52, 0x58));
        p.drawLine(0, mid, r.width(), mid);
        if (played_x > 0) {
            p.setPen(QPen(QColor(0xD9, 0x74, 0x00), 2));
            p.drawLine(0, mid, static_cast<int>(played_x), mid);
        }
    }
    // Cached ranges along the bottom edge.
    for (const auto& cr : _cached_ranges)
        p.fillRect(QRectF(cr.first * r.width(), r.height() - 3, (cr.second - cr.first) * r.width(), 3),
                   QColor(0x4A, 0x90, 0xD9));
    if (_media_active && !_stream_mode.value_or(false)) {
        p.setPen(QColor(0xFF, 0xFF, 0xFF));
        p.drawLine(static_cast<int>(played_x), 0, static_cast<int>(played_x), r.height());
    }
    QFont f = font();
    f.setPixelSize(_compact ? 10 : 12);
    p.setFont(f);
    const QString t = time_text();
    if (!t.isEmpty()) {
        p.setPen(QColor(0xE0, 0xE0, 0xE0));
        p.drawText(r.adjusted(4, 0, -4, 0), Qt::AlignRight | Qt::AlignTop, t);
    }
    if (_status_visible && !_status_text.isEmpty()) {
        const QColor c = _status_kind == QLatin1String("error")    ? QColor(0xFF, 0x6B, 0x5E)
                         : _status_kind == QLatin1String("volume") ? QColor(0xD9, 0x74, 0x00)
                                                                   : QColor(0xF0, 0xF0, 0xF0);
        const QRect box = r.adjusted(4, 0, -4, 0);
        p.setPen(c);
        p.drawText(box, Qt::AlignCenter | Qt::TextSingleLine,
                   p.fontMetrics().elidedText(_status_text, Qt::ElideRight, box.width()));
    }
}

}  // namespace vantoli
