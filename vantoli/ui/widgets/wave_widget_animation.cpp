// The wave lines grow to their new ends along the chosen easing curve, flat lines are drawn
// faint, and a translucent pulse over the view shows that a waveform is being built.

#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <algorithm>
#include <cmath>
#include <limits>

#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

void WaveWidget::_apply_wave_line_opacity(QGraphicsLineItem* line_item, double y1, double y2) {
    const double h = std::abs(y2 - y1);
    const double opacity = h > 0.5 ? 3 * _wave_zero_line_opacity + h * h / std::max(1, _height) : 0.01;
    line_item->setOpacity(opacity);
}

void WaveWidget::_reindex_animations() {
    std::fill(_anim_index.begin(), _anim_index.end(), -1);
    for (std::size_t i = 0; i < animated_lines.size(); ++i) {
        const int c = animated_lines[i].column;
        if (c >= 0 && c < static_cast<int>(_anim_index.size()) && _anim_index[static_cast<std::size_t>(c)] < 0)
            _anim_index[static_cast<std::size_t>(c)] = static_cast<int>(i);
    }
}

void WaveWidget::_animate_wave_lines() {
    if (animated_lines.empty()) {
        if (loading_is_done) animation_timer->stop();
        return;
    }
    const double now_s = _clock();
    const int dur_ms = wave_anim_duration_ms;
    // The stretch of columns this step moves, and the rows their old and new lines take (a
    // line's opacity changes only its own pixels), repainted once.
    int first = std::numeric_limits<int>::max(), last = -1;
    double top = std::numeric_limits<double>::max(), bottom = std::numeric_limits<double>::lowest();
    const auto moved = [&](const AnimEntry& e, const QLineF& was, double y1, double y2) {
        first = std::min(first, e.column);
        last = std::max(last, e.column);
        top = std::min({top, was.y1(), was.y2(), y1, y2});
        bottom = std::max({bottom, was.y1(), was.y2(), y1, y2});
    };
    const auto repaint = [&] {
        if (_disp_columns && last >= first) _disp_columns->columns_changed(first, last, top, bottom);
    };
    if (dur_ms <= 0) {
        for (const AnimEntry& e : animated_lines) {
            const QLineF was = e.item->line();
            const double x = was.x1();
            e.item->setLine(x, e.target_y1, x, e.target_y2);
            _apply_wave_line_opacity(e.item, e.target_y1, e.target_y2);
            moved(e, was, e.target_y1, e.target_y2);
        }
        repaint();
        animated_lines.clear();
        _reindex_animations();
        if (loading_is_done) animation_timer->stop();
        return;
    }
    const double dur_sec = std::max(0.001, dur_ms / 1000.0);
    // The columns of one pass share their start, so their step along the curve is worked out
    // once; the entries still moving are kept in place, and the index is rebuilt only once a line
    // has ended.
    double eased_for = std::numeric_limits<double>::quiet_NaN(), eased = 0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < animated_lines.size(); ++i) {
        const AnimEntry& e = animated_lines[i];
        const QLineF was = e.item->line();
        const double x = was.x1();
        double t = (now_s - e.start_ts) / dur_sec;
        double y1 = e.target_y1, y2 = e.target_y2;
        const bool ended = t >= 1.0;
        if (!ended) {
            if (t < 0) t = 0;
            if (!(t == eased_for)) {
                eased_for = t;
                eased = wave_easing.valueForProgress(t);
            }
            y1 = e.start_y1 + (e.target_y1 - e.start_y1) * eased;
            y2 = e.start_y2 + (e.target_y2 - e.start_y2) * eased;
        }
        // Exactly: a column that has not moved keeps its pixels and is not repainted.
        if (was.y1() != y1 || was.y2() != y2) {
            e.item->setLine(x, y1, x, y2);
            _apply_wave_line_opacity(e.item, y1, y2);
            moved(e, was, y1, y2);
        }
        if (ended) continue;
        if (kept != i) animated_lines[kept] = e;
        ++kept;
    }
    repaint();
    const bool some_ended = kept != animated_lines.size();
    animated_lines.resize(kept);
    if (some_ended) _reindex_animations();
    if (animated_lines.empty() && loading_is_done) animation_timer->stop();
}

void WaveWidget::_animate_loading_pulse(wave_parts::FrameTimer* timer) {
    loading_alpha += loading_direction;
    if (loading_alpha >= 64) {
        loading_alpha = 64;
        loading_direction = -1;
        animate_pulse_cycles -= 1;
    } else if (loading_alpha <= 0) {
        loading_alpha = 0;
        loading_direction = 1;
        if (loading_is_done || animate_pulse_cycles < 0) {
            timer->stop();
            loading_rect->hide();
            animate_pulse_cycles = 0;
        }
    }
    loading_rect->setBrush(QBrush(QColor(217, 116, 52, loading_alpha)));
}

}  // namespace vantoli
