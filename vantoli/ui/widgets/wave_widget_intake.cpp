// The waveform service's start, chunk and done events: chunks are queued as they come and merged
// into the peak arrays in small time-budgeted passes, so a fast service never stalls the window.

#include <QGraphicsRectItem>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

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

// The number of points a start announces; 0 for none or for one no wave can have.
std::int64_t wave_points_of(const QVariant& points) {
    const std::int64_t n = wave_parts::whole(points).value_or(0);
    return n < 0 || n > MAX_WAVE_POINTS ? 0 : n;
}

struct ChunkPeaks {
    std::int64_t start = 0;
    std::vector<float> mins;
    std::vector<float> maxs;
};

// A chunk as received, nothing when it cannot be read. Only what can land in a wave of `points`
// is copied: a chunk never holds more than the wave.
std::optional<ChunkPeaks> read_chunk(const QVariant& start, const QVariant& mins, const QVariant& maxs,
                                     std::int64_t points) {
    const auto s = wave_parts::whole(start);
    if (!s) return std::nullopt;
    const auto lo = payload::as_tuple(mins), hi = payload::as_tuple(maxs);
    const qsizetype n = std::min(lo ? lo->size() : 0, hi ? hi->size() : 0);
    if (n <= 0) return std::nullopt;
    const auto keep = static_cast<qsizetype>(std::min<std::int64_t>(n, points));
    ChunkPeaks chunk;
    chunk.start = *s;
    chunk.mins.reserve(static_cast<std::size_t>(keep));
    chunk.maxs.reserve(static_cast<std::size_t>(keep));
    for (qsizetype i = 0; i < keep; ++i) {
        chunk.mins.push_back(peak_of(lo->at(i)));
        chunk.maxs.push_back(peak_of(hi->at(i)));
    }
    return chunk;
}

// Writes a chunk into peak arrays of equal size, from its start (0 for a negative one) as far as
// they reach; false when nothing of it lands.
bool write_chunk(std::vector<float>& base_min, std::vector<float>& base_max, std::int64_t start,
                 const std::vector<float>& mins, const std::vector<float>& maxs) {
    const auto points = static_cast<std::int64_t>(std::min(base_min.size(), base_max.size()));
    const auto n = static_cast<std::int64_t>(std::min(mins.size(), maxs.size()));
    if (n <= 0) return false;
    const std::int64_t s = std::max<std::int64_t>(0, start);
    if (s >= points) return false;
    const std::int64_t e = std::min<std::int64_t>(s + n, points);
    for (std::int64_t i = 0; i < e - s; ++i) {
        base_min[static_cast<std::size_t>(s + i)] = mins[static_cast<std::size_t>(i)];
        base_max[static_cast<std::size_t>(s + i)] = maxs[static_cast<std::size_t>(i)];
    }
    return true;
}

}  // namespace

void WaveWidget::begin_wave(const QVariant& wave_id, const QVariant& path, const QVariant& points,
                            const QVariant& duration_ms) {
    if (!_media_active || _media_path_key(id_text(path)) != _media_path_key(_media_path)) {
        _hold_early_wave(id_text(wave_id), id_text(path), wave_points_of(points), duration_ms);
        return;
    }
    // A wave taken for the current source is newer than one still waiting for its own.
    _early_wave.reset();
    if (_status_label->isVisible() && _status_sticky && _status_kind == QLatin1String("error")) hide_message(false);
    const std::int64_t new_points = wave_points_of(points);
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
    const QString id = id_text(wave_id);
    if (id != _wave_id || _base_points <= 0) {
        if (!_early_wave || id.isEmpty() || id != _early_wave->wave_id) return;
        if (auto early = read_chunk(start, mins, maxs, _early_wave->points))
            write_chunk(_early_wave->mins, _early_wave->maxs, early->start, early->mins, early->maxs);
        return;
    }
    auto peaks = read_chunk(start, mins, maxs, _base_points);
    if (!peaks) return;
    _pending_chunks.push_back(PendingChunk{_wave_id, peaks->start, std::move(peaks->mins), std::move(peaks->maxs)});
    if (!_flush_timer->isActive()) _flush_timer->start(0);
}

void WaveWidget::_hold_early_wave(const QString& wave_id, const QString& path, std::int64_t points,
                                  const QVariant& duration_ms) {
    // A wave without an id could not be told from any other.
    if (wave_id.isEmpty() || path.trimmed().isEmpty()) return;
    EarlyWave early;
    early.wave_id = wave_id;
    early.path = path;
    early.points = points;
    early.duration_ms = duration_ms;
    early.mins.assign(static_cast<std::size_t>(points), wave_parts::NaN);
    early.maxs.assign(static_cast<std::size_t>(points), wave_parts::NaN);
    _early_wave = std::move(early);
}

void WaveWidget::_take_up_early_wave(bool source_changed) {
    if (!_early_wave) return;
    if (!_media_active || _media_path_key(_early_wave->path) != _media_path_key(_media_path)) {
        if (source_changed) _early_wave.reset();
        return;
    }
    EarlyWave early = std::move(*_early_wave);
    _early_wave.reset();
    begin_wave(early.wave_id, early.path, QVariant::fromValue<qlonglong>(early.points), early.duration_ms);
    if (_wave_id != early.wave_id || _base_points <= 0) return;
    // What came so far goes in as one chunk; unknown points stay unknown.
    _pending_chunks.push_back(PendingChunk{_wave_id, 0, std::move(early.mins), std::move(early.maxs)});
    if (early.done)
        finish_wave(early.wave_id);
    else if (!_flush_timer->isActive())
        _flush_timer->start(0);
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
        if (!write_chunk(_base_min, _base_max, chunk.start, chunk.mins, chunk.maxs)) continue;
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
    const QString id = id_text(wave_id);
    if (id != _wave_id) {
        if (_early_wave && !id.isEmpty() && id == _early_wave->wave_id) _early_wave->done = true;
        return;
    }
    _flush_pending_chunks(true);
    loading_is_done = true;
    _last_time_value = -1;
    _update_time_label();
    time_label->setVisible(_media_active && _seek_enabled && duration_sec > 0);
}

}  // namespace vantoli
