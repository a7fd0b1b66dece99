/*
 * Entering starts a timer if the text is too wide, each tick moves an offset and asks for a
 * repaint, and painting picks the resting or the scrolling form from the hover flag and the text's
 * width. Leaving stops the timer and resets the offset, so each hover begins at the start of the
 * text.
 */
#include "vantoli/ui/widgets/marquee_label_widget.h"

#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <cmath>

namespace vantoli {

MarqueeLabel::MarqueeLabel(const QString& text, int max_width_, std::optional<int> max_height, QWidget* parent)
    : QLabel(text, parent), max_width(max_width_), _timer(new QTimer(this)) {
    connect(_timer, &QTimer::timeout, this, &MarqueeLabel::_scroll_text);
    // Tags come from files and streams: markup in them is text to show, never to render.
    setTextFormat(Qt::PlainText);
    setText(text);
    setMouseTracking(true);
    setStyleSheet(QStringLiteral("background: transparent;"));
    setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setFixedWidth(max_width);
    if (max_height) setFixedHeight(*max_height);
}

// Measured at every use: a new text or font takes effect at once.
int MarqueeLabel::_text_width() const { return fontMetrics().horizontalAdvance(text()); }

int MarqueeLabel::scroll_baseline() const {
    const QFontMetrics fm = fontMetrics();
    const int h = height();
    // Centres the font's ascent and descent: height 20, ascent 12 and descent 4 give 14, leaving 2
    // px above and below. Labels of 12 px or less sit one pixel lower.
    int y = static_cast<int>(std::floor((h + fm.ascent() - fm.descent()) / 2.0));
    if (h <= 12) y += 1;
    return y;
}

void MarqueeLabel::enterEvent(QEnterEvent* event) {
    _hovered = true;
    if (_text_width() > max_width) _timer->start(TICK_MS);
    QLabel::enterEvent(event);
}

void MarqueeLabel::leaveEvent(QEvent* event) {
    _hovered = false;
    _timer->stop();
    _offset = OFFSET_X;
    update();
    QLabel::leaveEvent(event);
}

void MarqueeLabel::_scroll_text() {
    _offset += 1;
    if (_offset > _text_width()) _offset = OFFSET_X;
    update();
}

void MarqueeLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(foregroundRole()));
    const QString t = text();
    const int w = _text_width();
    if (!_hovered || w <= max_width) {
        p.drawText(rect(), static_cast<int>(alignment()), fontMetrics().elidedText(t, Qt::ElideRight, max_width));
        return;
    }
    p.setClipRect(QRect(0, 0, max_width, height()));
    const int x = -_offset;
    const int y = scroll_baseline();
    // Drawn from a point, the text ignores the alignment, hence the computed baseline. With width
    // 100 and offset 30 the copies start at -30 and 120.
    p.drawText(x, y, t);
    p.drawText(x + w + GAP_PX, y, t);
}

}  // namespace vantoli
