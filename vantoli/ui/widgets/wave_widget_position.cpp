// The waveform view follows playback: the progress rectangle, the cursor, the time label and
// whether seeking is on.

#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <algorithm>
#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/numeric.h"
#include "vantoli/ui/widgets/playlist_fast.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

// Turns playback progress into what the waveform view draws. set_play_position takes a fraction
// from 0 to 1, stores it and moves the rectangle and cursor, while set_duration_ms supplies the
// length that converts the fraction into seconds. Where no length is known,
// set_stream_position_seconds writes elapsed time alone. Both label paths share _last_time_value,
// so the text is rebuilt only when the whole second changes or that value is reset to -1.
void WaveWidget::set_play_position(double position, bool force) {
    if (!_media_active || !_seek_enabled) return;
    if ((change_play_position_clicked_emitted || _resize_started) && !force) return;
    // min first, then max, each keeping its first operand unless the other is strictly beyond it:
    // NaN gives 1.0.
    const double p = position < 1.0 ? position : 1.0;
    play_position = p > 0.0 ? p : 0.0;
    const int w = clamp_to_int<int>(_width * play_position, 0, 1 << 30);
    // Both widths are whole pixels, so progress that stays within the same pixel leaves the scene
    // items untouched; force redraws even then.
    if (force || std::abs(w - play_rect_width) >= 1) {
        play_rect->setRect(0, 0, w, _height);
        if (!_disp_lines.empty()) {
            const int n = static_cast<int>(_disp_lines.size());
            const int i = std::max(0, std::min(n - 1, w - 1));
            const QLineF l = _disp_lines[static_cast<std::size_t>(i)]->line();
            line_pos->setLine(w - 0.5, l.y1(), w - 0.5, l.y2());
        } else {
            line_pos->setLine(w - 0.5, 0, w - 0.5, _height);
        }
    }
    play_rect_width = w;
    _update_time_label();
    if (_media_active && duration_sec > 0) time_label->show();
}

void WaveWidget::set_duration_ms(const QVariant& duration_ms) {
    const double d = std::max(0.0, payload::to_float(duration_ms).value_or(0.0) / 1000.0);
    // A missing, negative or NaN duration ends up as 0 here and leaves the previous one in force.
    if (!(d > 0.0)) return;
    if (std::abs(duration_sec - d) > 0.0005) {
        duration_sec = d;
        // No clamped second equals -1, so the label is rewritten with the new total even if the
        // current second is the same.
        _last_time_value = -1;
    }
    _update_time_label();
    _update_time_label_position();
    time_label->setVisible(_media_active);
}

void WaveWidget::set_seek_enabled(bool enabled) {
    _seek_enabled = enabled;
    if (!enabled) {
        play_rect->hide();
        line_pos->hide();
        return;
    }
    play_rect->setVisible(_media_active);
    line_pos->setVisible(_media_active);
}

void WaveWidget::set_stream_position_seconds(const QVariant& sec) {
    const auto v = payload::to_float(sec);
    _stream_position_sec = v ? std::max(0.0, *v) : 0.0;
    // The 2^40 ceiling leaves room for _format_time to multiply by 1000 within 64 bits.
    const std::int64_t cur = clamp_to_int<std::int64_t>(_stream_position_sec, 0, std::int64_t{1} << 40);
    if (cur == _last_time_value) return;
    _last_time_value = cur;
    time_label->setText(_format_time(cur));
    _update_time_label_position();
    time_label->setVisible(_media_active);
}

QString WaveWidget::_format_time(std::int64_t seconds) const { return playlist_fast::fmt_ms(seconds * 1000); }

void WaveWidget::_update_time_label() {
    if (!(duration_sec > 0)) return;
    const auto current = clamp_to_int<std::int64_t>(play_position * duration_sec, 0, std::int64_t{1} << 40);
    const auto total = clamp_to_int<std::int64_t>(duration_sec, 0, std::int64_t{1} << 40);
    if (current == _last_time_value) return;
    _last_time_value = current;
    time_label->setText(_format_time(current) + QStringLiteral(" | ") + _format_time(total));
}

void WaveWidget::_update_time_label_position() {
    // Asked at every progress event; the place changes only with the text's size and the height.
    const QString text = time_label->text();
    if (text == _time_label_placed_text && height() == _time_label_placed_height) return;
    _time_label_placed_text = text;
    _time_label_placed_height = height();
    const QRectF r = time_label->boundingRect();
    const double x = _compact ? 4 : 6, m = _compact ? 2 : 4;
    // Anchors the label at the bottom left: height 60, label 14 and compact give y = 60 - 14 - 2 =
    // 44.
    time_label->setPos(x, height() - r.height() - m);
}

}  // namespace vantoli
