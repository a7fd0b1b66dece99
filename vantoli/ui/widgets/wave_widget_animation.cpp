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
    // The stretch of columns this step moves, repainted once.
    int first = std::numeric_limits<int>::max(), last = -1;
    const auto moved = [&](const AnimEntry& e) {
        first = std::min(first, e.column);
        last = std::max(last, e.column);
    };
    const auto repaint = [&] {
        if (_disp_columns) _disp_columns->columns_changed(first, last);
    };
    if (dur_ms <= 0) {
        for (const AnimEntry& e : animated_lines) {
            const double x = e.item->line().x1();
            e.item->setLine(x, e.target_y1, x, e.target_y2);
            _apply_wave_line_opacity(e.item, e.target_y1, e.target_y2);
            moved(e);
        }
        repaint();
        animated_lines.clear();
        _reindex_animations();
        if (loading_is_done) animation_timer->stop();
        return;
    }
    const double dur_sec = std::max(0.001, dur_ms / 1000.0);
    std::vector<AnimEntry> survivors;
    survivors.reserve(animated_lines.size());
    for (const AnimEntry& e : animated_lines) {
        const double x = e.item->line().x1();
        moved(e);
        double t = (now_s - e.start_ts) / dur_sec;
        if (t >= 1.0) {
            e.item->setLine(x, e.target_y1, x, e.target_y2);
            _apply_wave_line_opacity(e.item, e.target_y1, e.target_y2);
            continue;
        }
        if (t < 0) t = 0;
        const double k = wave_easing.valueForProgress(t);
        const double y1 = e.start_y1 + (e.target_y1 - e.start_y1) * k;
        const double y2 = e.start_y2 + (e.target_y2 - e.start_y2) * k;
        e.item->setLine(x, y1, x, y2);
        _apply_wave_line_opacity(e.item, y1, y2);
        survivors.push_back(e);
    }
    repaint();
    animated_lines = std::move(survivors);
    _reindex_animations();
    if (animated_lines.empty() && loading_is_done) animation_timer->stop();
}

void WaveWidget::_animate_loading_pulse(QTimer* timer) {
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
