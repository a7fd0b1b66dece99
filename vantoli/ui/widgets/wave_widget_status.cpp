// Short status texts over the waveform: they fade in, hold and fade out, or show at once, or
// stay until replaced; the fade-only form takes rapidly changing texts at most every 25 ms.

#include <QGraphicsRectItem>
#include <QPauseAnimation>
#include <QSequentialAnimationGroup>
#include <QVariantAnimation>
#include <algorithm>

#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/widgets/wave_widget_parts.h"

namespace vantoli {

int WaveWidget::_status_width() const { return width() - _text_width_corr; }

void WaveWidget::_set_status_text(const QString& text) {
    // A text wider than the strip is wrapped, and made smaller if need be, so it is read whole;
    // what still does not fit ends in an ellipsis, the whole text on hover.
    _status_label->fitText(text, _status_width(), viewport()->height() - STATUS_TEXT_MARGIN_PX, STATUS_TEXT_MAX_LINES,
                           STATUS_TEXT_MIN_POINT_SIZE);
}

void WaveWidget::show_message(const QString& message, const QString& status, int hold_ms, bool sticky,
                              bool stop_wave, bool fade_only, bool instant) {
    _settle_status_opacity();
    const QString text = message.trimmed();
    if (text.isEmpty()) return;
    const int hold = std::max(0, hold_ms);
    if (stop_wave) {
        loading_is_done = true;
        loading_rect->hide();
        animation_timer->stop();
        clear_wave(get_play_position());
    }
    _status_sticky = sticky;
    _apply_status_style(status);
    if (fade_only && !sticky) {
        _status_anim->stop();
        _status_fade_in->stop();
        _status_fade_out->stop();
        _status_quick_fade_out->stop();
        _status_debounce_timer->stop();
        if (_status_label->opacity() != 1.0) _status_label->setOpacity(1.0);
        _status_pending_text = text;
        if (!_status_update_timer->isActive()) _status_update_timer->start(25);
        _status_debounce_timer->start(hold);
        return;
    }
    _status_debounce_timer->stop();
    _status_update_timer->stop();
    _status_pending_text.reset();
    _status_last_text.clear();
    _status_anim->stop();
    _status_fade_in->stop();
    _status_fade_out->stop();
    _status_quick_fade_out->stop();
    _set_status_text(text);
    _status_label->setVisible(true);
    _status_label->setOpacity(instant ? 1.0 : 0.0);
    _status_label->setScale(1);
    _center_graphics_item(_status_label);
    if (instant && sticky) return;
    if (instant) {
        _status_debounce_timer->start(hold);
    } else if (sticky) {
        _status_fade_in->start();
    } else {
        _status_pause->setDuration(hold);
        _status_anim->start();
    }
}

void WaveWidget::show_error(const QString& message, bool sticky) {
    show_message(message, QStringLiteral("error"), 0, sticky, true);
}

void WaveWidget::hide_message(bool animated) {
    _settle_status_opacity();
    _status_sticky = false;
    _status_debounce_timer->stop();
    _status_update_timer->stop();
    _status_pending_text.reset();
    if (!_status_label->isVisible()) return;
    _status_anim->stop();
    _status_fade_in->stop();
    _status_fade_out->stop();
    _status_quick_fade_out->stop();
    if (!animated) {
        _status_label->hide();
        _status_label->setOpacity(0.0);
        _status_label->setScale(1);
        _status_last_text.clear();
        return;
    }
    _status_quick_fade_out->setDuration(2000);
    _status_quick_fade_out->setStartValue(_status_label->opacity());
    _status_quick_fade_out->setEndValue(0.0);
    _status_quick_fade_out->start();
}

void WaveWidget::_apply_status_style(const QString& status) {
    const QString kind = (status.isEmpty() ? QStringLiteral("info") : status).toLower().trimmed();
    _status_kind = kind;
    // The strip behind the text is a mid grey in every style: a saturated or half-transparent red
    // all but vanishes on it (about 1.5:1), so an error is a light, opaque red that reads there.
    const QColor color = kind == QLatin1String("error") ? QColor(255, 176, 166, 255) : QColor(255, 255, 255, 255);
    _status_label->setColors(color, _status_label_bg_color);
}

void WaveWidget::_apply_status_anim(const QVariant& v) {
    const double opacity = std::clamp(v.toDouble(), 0.0, 1.0);
    // The fades step at the animation clock's 60 a second; while the view's frames run (the
    // pulse, the grow) a step waits for the next frame, so the view paints once per frame.
    _status_opacity_later = opacity;
    if (!_frame_pace->isActive()) _settle_status_opacity();
}

void WaveWidget::_settle_status_opacity() {
    if (!_status_opacity_later) return;
    const double opacity = *_status_opacity_later;
    _status_opacity_later.reset();
    _status_label->setOpacity(opacity);
    _status_label->setScale(1);
}

void WaveWidget::_on_status_fade_out_finished() {
    _settle_status_opacity();
    if (!_status_sticky && _status_label->isVisible() && _status_label->opacity() <= 0.001) {
        _status_label->hide();
        _status_label->setOpacity(0.0);
        _status_label->setScale(1);
        _status_last_text.clear();
    }
}

void WaveWidget::_start_status_fade_out() {
    _settle_status_opacity();
    if (_status_sticky || !_status_label->isVisible()) return;
    _status_anim->stop();
    _status_quick_fade_out->stop();
    if (_status_label->opacity() <= 0.001) {
        _status_label->hide();
        _status_last_text.clear();
        return;
    }
    _status_quick_fade_out->setDuration(2000);
    _status_quick_fade_out->setStartValue(_status_label->opacity());
    _status_quick_fade_out->setEndValue(0.0);
    _status_quick_fade_out->start();
}

void WaveWidget::_apply_pending_status_text() {
    const QString text = _status_pending_text.value_or(QString());
    _status_pending_text.reset();
    if (text.isEmpty() || text == _status_last_text) return;
    _set_status_text(text);
    _status_last_text = text;
    _status_label->setVisible(true);
    _status_label->setScale(1);
    _center_graphics_item(_status_label);
}

}  // namespace vantoli
