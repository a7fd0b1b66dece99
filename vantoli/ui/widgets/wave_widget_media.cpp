// Which source the view shows, dropping the old source's drawing on a change, and the parts of a
// network file the media cache holds, with its buffering notices.

#include <QCoreApplication>
#include <QDir>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QTimer>
#include <algorithm>
#include <cmath>
#include <vector>

#include "vantoli/core/bus_payload.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

namespace {

// A range bound: a number, or a text that reads as one; NaN stays NaN (and so clamps as the
// comparisons below decide).
std::optional<double> range_bound(const QVariant& v) {
    if (v.typeId() == QMetaType::Double || v.typeId() == QMetaType::Float) return v.toDouble();
    return payload::to_float(v);
}

// max(0, min(1, start)) and max(a, min(1, end)), each keeping its first operand unless the other
// is strictly beyond it.
std::optional<QPair<double, double>> clean_range(const QVariant& start, const QVariant& end) {
    const auto s = range_bound(start), e = range_bound(end);
    if (!s || !e) return std::nullopt;
    const double s1 = *s < 1.0 ? *s : 1.0;
    const double a = s1 > 0.0 ? s1 : 0.0;
    const double e1 = *e < 1.0 ? *e : 1.0;
    const double b = e1 > a ? e1 : a;
    if (!(b > a)) return std::nullopt;
    return QPair<double, double>(a, b);
}

}  // namespace

QString transport_text_tr(const QString& text) {
    const QByteArray source = text.toUtf8();
    return QCoreApplication::translate("TransportService", source.constData());
}

QString WaveWidget::_media_path_key(const QString& path) {
    const QString value = path.trimmed();
    if (value.contains(QLatin1String("://"))) return value;
    if (value.isEmpty()) return value;
#ifdef _WIN32
    QString key = value;
    key.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return key.toCaseFolded();
#else
    // Linux file names are case-sensitive and may hold "\": only the path's own form is evened out.
    return QDir::cleanPath(value).trimmed();
#endif
}

bool WaveWidget::prepare_media(const QString& path) {
    const QString path_s = path.trimmed();
    if (path_s.isEmpty()) return false;
    const bool changed = !_media_active || _media_path_key(path_s) != _media_path_key(_media_path);
    if (changed) {
        _clear_media_visuals(true);
        _stream_mode.reset();
        _seek_enabled = false;
    }
    _media_path = path_s;
    _media_active = true;
    _take_up_early_wave(changed);
    return changed;
}

void WaveWidget::_clear_media_visuals(bool clear_status) {
    _wave_id.clear();
    _pending_chunks.clear();
    animated_lines.clear();
    _flush_timer->stop();
    animation_timer->stop();
    loading_timer->stop();
    _base_points = 0;
    _base_present = false;
    _base_min.clear();
    _base_max.clear();
    _disp_points = 0;
    _disp_min.clear();
    _disp_max.clear();
    duration_sec = 0.0;
    play_position = 0.0;
    play_rect_width = 0;
    _last_time_value = -1;
    loading_is_done = true;
    loading_alpha = 0;
    loading_rect->setBrush(QBrush(QColor(217, 116, 52, 0)));
    loading_rect->hide();
    _clear_wave_items();
    play_rect->setRect(0, 0, 0, _height);
    play_rect->hide();
    line_pos->setLine(0, 0, 0, _height);
    line_pos->hide();
    time_label->hide();
    _cache_state.clear();
    _cache_message.clear();
    _cache_ranges_norm.clear();
    _clear_cache_overlay();
    if (clear_status) hide_message(false);
}

void WaveWidget::set_media_cache_status(const QString& state, std::int64_t /*cached_bytes*/, std::int64_t total_bytes,
                                        const QVariantList& ranges_norm, const QString& message,
                                        const QString& path) {
    const QString state_s = state;
    const QString path_s = path.trimmed();
    if (!path_s.isEmpty()) {
        const bool path_matches = _media_path_key(path_s) == _media_path_key(_media_path);
        if (!_media_active) {
            if (state_s != QLatin1String("buffering_start")) return;
            prepare_media(path_s);
        } else if (state_s == QLatin1String("buffering_start") || state_s == QLatin1String("disabled")) {
            prepare_media(path_s);
        } else if (!path_matches) {
            return;
        }
    }
    _cache_state = state_s;
    _cache_message = message;
    const bool buffering = _cache_state == QLatin1String("buffering_start") ||
                           _cache_state == QLatin1String("buffering_seek") ||
                           _cache_state == QLatin1String("buffering_error");
    const bool sticky_info = _status_sticky && _status_kind == QLatin1String("info");
    if (_cache_state == QLatin1String("disabled") || _cache_state.isEmpty() || (total_bytes <= 0 && !buffering)) {
        _cache_ranges_norm.clear();
        _rebuild_cache_overlay();
        if (_cache_state == QLatin1String("disabled") || sticky_info) hide_message(true);
        return;
    }
    if (_cache_state == QLatin1String("complete")) {
        _cache_ranges_norm.clear();
        _rebuild_cache_overlay();
        if (sticky_info) hide_message(true);
        return;
    }
    QList<QPair<double, double>> kept;
    for (const QVariant& entry : ranges_norm) {
        const auto pair = payload::as_tuple(entry);
        if (!pair || pair->size() != 2) {
            // A caller's fault: the status stays as stored so far, and the bands and the notice
            // are left as they were.
            log_line(_logger, LogLevel::Warning, "WaveWidget: ", "a cached range is not a (start, end) pair");
            return;
        }
        if (auto r = clean_range(pair->at(0), pair->at(1))) kept.append(*r);
    }
    _cache_ranges_norm = kept;
    _rebuild_cache_overlay();
    if (_cache_state == QLatin1String("buffering_start") || _cache_state == QLatin1String("buffering_seek")) {
        const QString text = transport_text_tr(
            _cache_message.trimmed().isEmpty()
                ? QString::fromLatin1(QT_TRANSLATE_NOOP("TransportService", "Buffering..."))
                : _cache_message);
        show_message(text, QStringLiteral("info"), 0, true, false, false, true);
    } else if (_cache_state == QLatin1String("buffering_error")) {
        const QString text = transport_text_tr(
            _cache_message.trimmed().isEmpty()
                ? QString::fromLatin1(QT_TRANSLATE_NOOP("TransportService", "Could not cache this position"))
                : _cache_message);
        show_message(text, QStringLiteral("error"), 1800);
    } else if (sticky_info) {
        hide_message(true);
    }
}

void WaveWidget::_clear_cache_overlay() {
    for (QGraphicsRectItem* r : _cache_rects) {
        scene->removeItem(r);
        delete r;
    }
    _cache_rects.clear();
}

void WaveWidget::_rebuild_cache_overlay() {
    _clear_cache_overlay();
    if (_cache_ranges_norm.isEmpty() || _width <= 0 || _height <= 0) return;
    const double W = _width, H = _height;
    // Each range's band from x, at least a pixel wide, in the order of x.
    struct Span {
        double x, w, end;
    };
    std::vector<Span> spans;
    spans.reserve(static_cast<std::size_t>(_cache_ranges_norm.size()));
    for (const auto& [a, b] : _cache_ranges_norm) {
        if (!(b > a)) continue;
        const double x = a * W;
        const double w = std::max(1.0, (b - a) * W);
        spans.push_back(Span{x, w, x + w});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& l, const Span& r) { return l.x < r.x; });
    // Bands that share a pixel column are drawn as one, from the first one's left edge to the
    // furthest right edge, so a status holds at most one item per column however many ranges
    // the cache reports. A band alone in its columns is exactly its range's rectangle.
    for (std::size_t i = 0; i < spans.size();) {
        double end = spans[i].end;
        std::size_t j = i + 1;
        while (j < spans.size() && std::floor(spans[j].x) < std::ceil(end)) end = std::max(end, spans[j++].end);
        const double w = j == i + 1 ? spans[i].w : end - spans[i].x;
        auto* band = new QGraphicsRectItem(spans[i].x, 0.0, w, H);
        band->setBrush(_cache_brush);
        band->setPen(_cache_pen);
        band->setZValue(2);
        scene->addItem(band);
        _cache_rects.push_back(band);
        i = j;
    }
}

}  // namespace vantoli
