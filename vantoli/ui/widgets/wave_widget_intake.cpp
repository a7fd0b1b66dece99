// The waveform service's start, chunk and done events: chunks are queued as they come and merged
// into the peak arrays in small time-budgeted passes, so a fast service never stalls the window.

#include <QGraphicsRectItem>
#include <cmath>
#include <limits>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

namespace {

// More points than a wave can usefully have: such a start makes empty arrays, so no payload
// decides the size of an allocation.
constexpr std::int64_t MAX_WAVE_POINTS = 1048576;


QString id_text(const QVariant& v) {
    try {
        return payload::to_text_or_empty(v);
    } catch (const std::exception&) {
        return QString();
    }
}

// A peak as float32; anything that is no finite number is stored as NaN (a point not known).
float peak_of(const QVariant& v) {
    const auto d = payload::to_float(v);
    return d ? static_cast<float>(*d) : wave_parts::NaN;
}

}  // namespace

void WaveWidget::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                            const QVariant& duration_ms) {
    if (!_media_active) return;
    if (_media_path_key(id_text(path)) != _media_path_key(_media_path)) return;
    if (_status_label->isVisible() && _status_sticky && _status_kind == QLatin1String("error")) hide_message(false);
    std::int64_t new_points = wave_parts::whole(points).value_or(0);
    if (new_points < 0 || new_points > MAX_WAVE_POINTS) new_points = 0;
    const double new_duration = static_cast<double>(std::max<std::int64_t>(0, wave_parts::whole(duration_ms).value_or(0))) / 1000.0;
    const bool preserve = _base_present && _base_points == new_points && std::abs(duration_sec - new_duration) < 0.05;
    _wave_id = id_text(wave_id);
    _base_points = static_cast<int>(new_points);
    duration_sec = new_duration;
    _pending_chunks.clear();
    if (!preserve) {
        _base_min.assign(static_cast<std::size_t>(_base_points), wave_parts::NaN);
        _base_max.assign(static_cast<std::size_t>(_base_points), wave_parts::NaN);
        _base_present = true;
    } else {
        if (_seek_enabled && duration_sec > 0) {
            _last_time_value = -1;
            _update_time_label();
            time_label->show();
        }
        return;
    }
    loading_is_done = false;
    loading_rect->show();
    animate_pulse_cycles = 100;
    loading_timer->start(32);
    animation_timer->start(33);
    const double pos = get_play_position();
    clear_wave(pos, _seek_enabled);
    _rebuild_display();
    set_play_position(pos, true);
    if (_seek_enabled && duration_sec > 0) {
        _last_time_value = -1;
        _update_time_label();
        time_label->show();
    }
    _on_resize_finished();
}

void WaveWidget::apply_chunk(const QVariant& wave_id, const QVariant& start, const QVariant& mins, const QVariant& maxs) {
    if (id_text(wave_id) != _wave_id || _base_points <= 0) return;
    const auto s = wave_parts::whole(start);
    if (!s) return;
    const auto lo = payload::as_tuple(mins), hi = payload::as_tuple(maxs);
    const qsizetype n = std::min(lo ? lo->size() : 0, hi ? hi->size() : 0);
    if (n <= 0) return;
    // Only what can land in the arrays is copied: a chunk never holds more than the wave.
    const qsizetype keep = std::min<qsizetype>(n, _base_points);
    PendingChunk chunk;
    chunk.wave_id = _wave_id;
    chunk.start = *s;
    chunk.mins.reserve(static_cast<std::size_t>(keep));
    chunk.maxs.reserve(static_cast<std::size_t>(keep));
    for (qsizetype i = 0; i < keep; ++i) {
        chunk.mins.push_back(peak_of(lo->at(i)));
        chunk.maxs.push_back(peak_of(hi->at(i)));
    }
    _pending_chunks.push_back(std::move(chunk));
    if (!_flush_timer->isActive()) _flush_timer->start(0);
}

void WaveWidget::_flush_pending_chunks(bool force_all) {
    const double start_ts = force_all ? 0.0 : _clock();
    bool applied_any = false;
    int count = 0;
    while (!_pending_chunks.empty() && (force_all || count < _max_chunks_per_flush)) {
        if (!force_all && (_clock() - start_ts) * 1000.0 > _max_flush_ms) break;
        PendingChunk chunk = std::move(_pending_chunks.front());
        _pending_chunks.pop_front();
        if (chunk.wave_id != _wave_id) continue;
        if (!_base_present) continue;
        const auto n = static_cast<std::int64_t>(std::min(chunk.mins.size(), chunk.maxs.size()));
        if (n <= 0) continue;
        const std::int64_t s = std::max<std::int64_t>(0, chunk.start);
        if (s >= _base_points) continue;
        const std::int64_t e = std::min<std::int64_t>(s + n, _base_points);
        for (std::int64_t i = 0; i < e - s; ++i) {
            _base_min[static_cast<std::size_t>(s + i)] = chunk.mins[static_cast<std::size_t>(i)];
            _base_max[static_cast<std::size_t>(s + i)] = chunk.maxs[static_cast<std::size_t>(i)];
        }
        applied_any = true;
        ++count;
    }
    if (applied_any) _resample_base_to_display(true);
    if (!force_all) {
        if (_pending_chunks.empty())
            _flush_timer->stop();
        else
            _flush_timer->start(0);
    }
}

void WaveWidget::finish_wave(const QVariant& wave_id) {
    if (id_text(wave_id) != _wave_id) return;
    _flush_pending_chunks(true);
    loading_is_done = true;
    _last_time_value = -1;
    _update_time_label();
    time_label->setVisible(_media_active && _seek_enabled && duration_sec > 0);
}

}  // namespace vantoli
