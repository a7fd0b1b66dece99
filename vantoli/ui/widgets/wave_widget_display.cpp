// The base peaks drawn as one line per pixel column: reduced per column when there are more
// points than columns, interpolated when there are fewer; a column's first data grows out of the
// centre line.

#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {


// Keeps one line item per pixel column in step with the base peaks. _rebuild_display deletes the
// old lines and makes flat ones whose _disp_min and _disp_max are NaN, the mark of a column
// without data; _resample_base_to_display then reads the base arrays and either sets a line's ends
// or queues an entry in animated_lines for the animation timer. Those entries hold raw line
// pointers and _anim_index holds positions among them, so both are emptied whenever the lines are
// deleted. After clear_wave there are no lines, and a resample returns at once until the next
// _rebuild_display.
void WaveWidget::clear_wave(std::optional<double> position, bool preserve_seek_overlay) {
    set_play_position(position.value_or(0.0));
    _pending_chunks.clear();
    if (_flush_timer->isActive()) _flush_timer->stop();
    _clear_wave_items();
    time_label->hide();
    play_rect->hide();
    line_pos->hide();
    // The overlay was hidden just above and comes back only for a view that can seek; the time
    // label also needs a known duration.
    if (preserve_seek_overlay && _seek_enabled) {
        play_rect->show();
        line_pos->show();
        if (duration_sec > 0) time_label->show();
    }
}

// The order matters: the animation entries go first because they point at the lines, then the
// group with the painter that draws them, and the lines last. The lines are not in the scene, so
// no group or scene deletes them and it has to be done here.
void WaveWidget::_clear_wave_items() {
    animated_lines.clear();
    std::fill(_anim_index.begin(), _anim_index.end(), -1);
    scene->removeItem(waveform_group);
    delete waveform_group;  // and the columns' painter with it
    _disp_columns = nullptr;
    waveform_group = new QGraphicsItemGroup();
    scene->addItem(waveform_group);
    for (QGraphicsLineItem* line : _disp_lines) delete line;
    _disp_lines.clear();
}

void WaveWidget::_rebuild_display() {
    _clear_wave_items();
    // A view without width still gets one column, so the arrays and the line list are never empty
    // after a rebuild.
    _disp_points = std::max(1, _width);
    _disp_min.assign(static_cast<std::size_t>(_disp_points), wave_parts::NaN);
    _disp_max.assign(static_cast<std::size_t>(_disp_points), wave_parts::NaN);
    _anim_index.assign(static_cast<std::size_t>(_disp_points), -1);
    const double c = std::floor(_height / 2.0);
    _disp_lines.reserve(static_cast<std::size_t>(_disp_points));
    for (int x = 0; x < _disp_points; ++x) {
        auto* line = new wave_parts::WaveColumnItem(x, c, x, c);
        line->setPen(line_pen);
        line->setZValue(4);
        line->setOpacity(_wave_zero_line_opacity);
        _disp_lines.push_back(line);
    }
    _disp_columns = new wave_parts::WaveColumnsItem(_disp_lines, waveform_group);
    _disp_columns->setZValue(4);
    _disp_columns->set_extent(_disp_points, _height);
    // With false the new columns are not treated as first data, but their flat lines still differ
    // from the targets, so they grow from the centre unless the animation time is zero.
    _resample_base_to_display(false);
    _disp_columns->all_changed();
}

void WaveWidget::_resample_base_to_display(bool animate_new) {
    if (!_base_present || _disp_points <= 0 || _disp_lines.empty() || _base_points <= 0) return;
    const int disp_n = _disp_points, base_n = _base_points;
    const double center = static_cast<double>(_height / 2);
    // Four pixels stay free at either end: at a height of 100 the centre is 50 and the scale 46,
    // so peaks of -1 and 1 reach rows 4 and 96.
    const double scale = static_cast<double>(_height / 2) - 4;
    const bool instant = wave_anim_duration_ms <= 0;
    std::optional<double> now_s;
    // The clock is read at most once per pass, and only if a line starts to move. Entries with the
    // same start time let _animate_wave_lines work out the easing once for them all.
    auto now = [&] {
        if (!now_s) now_s = _clock();
        return *now_s;
    };
    // The columns this pass moves; only they are repainted.
    int moved_first = disp_n, moved_last = -1;
    const auto moved = [&](int x) {
        moved_first = std::min(moved_first, x);
        moved_last = std::max(moved_last, x);
    };
    // Entries can outlast a change in the index's size, so their positions are filled in again
    // before the loop relies on them.
    if (_anim_index.size() != static_cast<std::size_t>(disp_n)) {
        _anim_index.assign(static_cast<std::size_t>(disp_n), -1);
        _reindex_animations();
    }
    for (int x = 0; x < disp_n; ++x) {
        double mn = 0, mx = 0;
        if (disp_n <= base_n) {
            // Column x covers the points from b0 up to but not including b1. With 1024 points on
            // 400 columns, column 1 runs from 2.56 to 5.12, which is points 2, 3 and 4. As there
            // are no more columns than points here, each column gets at least one.
            const auto b0 = static_cast<std::int64_t>(static_cast<double>(x) * base_n / disp_n);
            const auto b1 = static_cast<std::int64_t>(static_cast<double>(x + 1) * base_n / disp_n);
            bool any_min = false, any_max = false;
            float lo = 0, hi = 0;
            for (std::int64_t i = b0; i < b1; ++i) {
                const float a = _base_min[static_cast<std::size_t>(i)], b = _base_max[static_cast<std::size_t>(i)];
                if (!std::isnan(a)) {
                    lo = any_min ? std::min(lo, a) : a;
                    any_min = true;
                }
                if (!std::isnan(b)) {
                    hi = any_max ? std::max(hi, b) : b;
                    any_max = true;
                }
            }
            // A column whose points have not arrived keeps its line and its NaN mark, so a later
            // pass still sees its first data as new.
            if (!any_min || !any_max) continue;
            mn = lo;
            mx = hi;
        } else {
            // The first and last points land on the first and last columns. With 5 points on 9
            // columns, column 3 lies at 1.5, halfway between points 1 and 2. More columns than
            // points means at least two columns, so the divisor is never zero.
            const double pos = (static_cast<double>(x) * (base_n - 1)) / (disp_n - 1);
            const int i0 = static_cast<int>(pos);
            const int i1 = std::min(base_n - 1, i0 + 1);
            const double t = pos - i0;
            const float v0n = _base_min[static_cast<std::size_t>(i0)], v1n = _base_min[static_cast<std::size_t>(i1)];
            const float v0x = _base_max[static_cast<std::size_t>(i0)], v1x = _base_max[static_cast<std::size_t>(i1)];
            if ((std::isnan(v0n) && std::isnan(v1n)) || (std::isnan(v0x) && std::isnan(v1x))) continue;
            // Next to a gap the one known neighbour counts in full, as mixing in NaN would lose
            // the value.
            auto mix = [t](float a, float b) -> double {
                if (std::isnan(a)) return b;
                if (std::isnan(b)) return a;
                return (1.0 - t) * a + t * b;
            };
            mn = mix(v0n, v1n);
            mx = mix(v0x, v1x);
        }
        mn = std::max(-1.0, std::min(1.0, mn));
        mx = std::max(-1.0, std::min(1.0, mx));
        const double y1_t = center + mn * scale, y2_t = center + mx * scale;
        QGraphicsLineItem* line = _disp_lines[static_cast<std::size_t>(x)];
        const QLineF cur = line->line();
        const auto ux = static_cast<std::size_t>(x);
        // Must be read before the two lines below overwrite the NaN that marks a column without
        // data.
        const bool was_nan = std::isnan(_disp_min[ux]) || std::isnan(_disp_max[ux]);
        _disp_min[ux] = static_cast<float>(mn);
        _disp_max[ux] = static_cast<float>(mx);
        if (animate_new && was_nan) {
            moved(x);
            if (instant) {
                line->setLine(x, y1_t, x, y2_t);
                _apply_wave_line_opacity(line, y1_t, y2_t);
            } else {
                line->setLine(x, center, x, center);
                _apply_wave_line_opacity(line, center, center);
                // A column new to this pass may still hold an entry of an earlier one.
                const int found = _anim_index[ux];
                AnimEntry e{line, x, center, center, y1_t, y2_t, now()};
                if (found < 0) {
                    _anim_index[ux] = static_cast<int>(animated_lines.size());
                    animated_lines.push_back(e);
                } else {
                    animated_lines.push_back(e);
                }
            }
            continue;
        }
        const int found = _anim_index[ux];
        // A line already on its way keeps its start and its start time and only gets a new end, so
        // fresh data does not restart its growth. The next animation step repaints it.
        if (found >= 0) {
            AnimEntry& e = animated_lines[static_cast<std::size_t>(found)];
            e.target_y1 = y1_t;
            e.target_y2 = y2_t;
            continue;
        }
        // Shifts of half a pixel or less are ignored, which spares an animation entry and a
        // repaint.
        if (std::abs(cur.y1() - y1_t) > 0.5 || std::abs(cur.y2() - y2_t) > 0.5) {
            if (instant) {
                line->setLine(x, y1_t, x, y2_t);
                _apply_wave_line_opacity(line, y1_t, y2_t);
                moved(x);
            } else {
                // The size before the push is the index the new entry will have. The line moves on
                // from where it stands, not from the centre.
                _anim_index[ux] = static_cast<int>(animated_lines.size());
                animated_lines.push_back(AnimEntry{line, x, cur.y1(), cur.y2(), y1_t, y2_t, now()});
            }
        }
    }
    // While the frames run (a build's pulse, a grow), the pass's lines are shown with the next frame.
    if (_disp_columns) {
        if (_frame_pace->isActive())
            _disp_columns->columns_changed_later(moved_first, moved_last);
        else
            _disp_columns->columns_changed(moved_first, moved_last);
    }
    // The timer stops itself in _animate_wave_lines once nothing moves and loading is done, so
    // each pass that leaves entries has to make sure it runs.
    if (!animated_lines.empty() && !animation_timer->isActive()) animation_timer->start(33);
}

}  // namespace vantoli
