// Re-layout after a change of size, once per burst of resize events, and the stream mode in
// which seeking is off and no waveform is drawn.

#include <QEvent>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QShowEvent>

#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

void WaveWidget::set_stream_mode(bool enabled) {
    if (_stream_mode && *_stream_mode == enabled) return;
    _stream_mode = enabled;
    if (enabled) {
        set_seek_enabled(false);
        clear_wave();
        duration_sec = 0.0;
        _stream_position_sec = 0.0;
        time_label->setVisible(_media_active);
    } else {
        set_seek_enabled(true);
    }
}

void WaveWidget::update_view() {
    _width = width();
    _height = height();
    scene->setSceneRect(0, 0, _width, _height);
    play_rect->set_extent(QRectF(0, 0, _width, _height));
    play_rect->setRect(0, 0, 0, _height);
    line_pos->setLine(0, 0, 0, _height);
    loading_rect->setRect(0, 0, _width, _height);
    _rebuild_cache_overlay();
    _update_time_label_position();
    set_play_position(play_position, true);
    if (_status_label->isVisible()) _center_graphics_item(_status_label, -1);
    if (_base_points > 0 && _base_present) _rebuild_display();
    ++_layouts_done;
}

bool WaveWidget::viewportEvent(QEvent* event) {
    if (event->type() == QEvent::Resize) {
        if (!_resize_started) {
            _resize_started = true;
            ++_resize_bursts;
            _resize_finish_timer->stop();
            loading_rect->hide();
            play_rect->setBrush(QBrush(QColor(0, 0, 0, 0)));
            play_rect->setPen(QPen(QColor(0, 0, 0, 0)));
            line_pos->setPen(QPen(QColor(0, 0, 0, 0)));
            time_label->hide();
            _clear_wave_items();
            hide_message(false);
            _update_time_label_position();
            scene->update();
        }
        _resize_finish_timer->start(500);
    }
    return QGraphicsView::viewportEvent(event);
}

void WaveWidget::_restore_overlay_look() {
    play_rect->setBrush(_play_rect_brush);
    play_rect->setPen(_play_rect_pen);
    line_pos->setPen(line_pos_pen);
}

void WaveWidget::_on_resize_finished() {
    _resize_started = false;
    update_view();
    loading_rect->setVisible(!_wave_id.isEmpty() && !loading_is_done);
    // Every burst ends with the progress rectangle and cursor drawn normally, whether or not a
    // wave has begun: a track whose wave never came would otherwise keep an invisible overlay.
    _restore_overlay_look();
    if (_media_active && !_wave_id.isEmpty()) {
        play_rect->setVisible(_seek_enabled);
        line_pos->setVisible(_seek_enabled);
        _update_time_label_position();
        time_label->setVisible(_seek_enabled && duration_sec > 0);
    }
    _resize_finish_timer->stop();
}

void WaveWidget::showEvent(QShowEvent* event) {
    QGraphicsView::showEvent(event);
    if (_base_points > 0 && _base_present && _disp_lines.empty()) update_view();
}

}  // namespace vantoli
