/*
 * Draws a button's icon as a tinted silhouette on a child overlay and fades the tint as the
 * pointer enters, leaves, presses and releases. The button's events arrive at the behaviour's
 * event filter, which picks a target colour; the overlay's animation then writes the tint frame by
 * frame, and each write asks for a repaint. Painting works in two cached stages: the icon and its
 * size give a coverage map, and that map and the tint give the image drawn. The setters only
 * record values and mark the coverage stale, so the rebuilding waits for the next paint.
 */
#include "vantoli/ui/behaviors/button_behavior.h"

#include <QCursor>
#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <cmath>

namespace vantoli {

// The animation finds the tint by the property name "tintColor", so that string must match the
// Q_PROPERTY; each frame then goes through setTintColor.
IconTintOverlay::IconTintOverlay(QWidget* parent, int duration_ms)
    : QWidget(parent), _anim(new QPropertyAnimation(this, "tintColor", this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    _anim->setDuration(duration_ms);
    _anim->setEasingCurve(QEasingCurve::InOutCubic);
}

void IconTintOverlay::set_icon_size(const QSize& size) {
    if (size != _icon_size) {
        _icon_size = size;
        _coverage_stale = true;
    }
    update();
}

void IconTintOverlay::set_base_pixmap(const QPixmap& pm) {
    // The button hands its icon again at every resize; the same image keeps what was made of it.
    if (pm.cacheKey() != _base.cacheKey() || pm.isNull() != _base.isNull()) _coverage_stale = true;
    _base = pm;
    update();
}

// Marks nothing stale: tinted_image compares the colour with the one its image was made in.
void IconTintOverlay::setTintColor(const QColor& c) {
    _color = c;
    update();
}

// The reference is to a member that the next call may rebuild, so a caller that keeps the image
// should copy it.
const QImage& IconTintOverlay::tinted_image() {
    if (_base.isNull() || _icon_size.isEmpty()) {
        _tinted = QImage();
        _coverage = QImage();
        // Both stages are marked stale, so an icon set later is built from the start.
        _coverage_stale = _tinted_stale = true;
        return _tinted;
    }
    if (_coverage_stale) {
        // The icon drawn at the icon's size, unscaled from its own device pixel ratio, as the tint
        // has always read it; only its alpha is kept.
        QImage drawn(_icon_size, QImage::Format_ARGB32_Premultiplied);
        drawn.setDevicePixelRatio(1.0);
        // A new QImage holds uninitialised pixels; without this fill they would count as coverage
        // wherever the icon does not paint.
        drawn.fill(Qt::transparent);
        QPainter p(&drawn);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Drawn from the top left corner, so an image smaller than the icon size is neither
        // stretched nor centred.
        p.drawPixmap(0, 0, _base);
        p.end();
        _coverage = drawn.convertToFormat(QImage::Format_Alpha8);
        _coverage_stale = false;
        _tinted_stale = true;
    }
    const QRgb premultiplied = qPremultiply(_color.rgba());
    // A fade changes only the colour, so it comes in here with the coverage left as it was.
    if (_tinted_stale || premultiplied != _tinted_rgba || _tinted.size() != _coverage.size()) {
        if (_tinted.size() != _coverage.size()) _tinted = QImage(_coverage.size(), QImage::Format_ARGB32_Premultiplied);
        // The colour kept where the icon covers, as a source-in fill over the icon makes it: one
        // pixel value per coverage level, then one look-up per pixel. The buttons of a window fade
        // through the same colours, so the table of the last colour serves the next overlay too.
        static QRgb by_cover[256];
        static QRgb by_cover_for = 0;
        // Zero is also the premultiplied value of a fully transparent tint, so by_cover_for alone
        // could not tell an unfilled table from one made for that tint.
        static bool by_cover_made = false;
        if (!by_cover_made || by_cover_for != premultiplied) {
            // Divides channel * alpha by 255 with rounding, using shifts only: 255 and 128 give t
            // = 32768, then (32768 + 128) >> 8 = 128.
            const auto mul = [](unsigned channel, unsigned alpha) {
                const unsigned t = channel * alpha + 0x80u;
                return (t + (t >> 8)) >> 8;
            };
            const unsigned r = qRed(premultiplied), g = qGreen(premultiplied), b = qBlue(premultiplied),
                           a = qAlpha(premultiplied);
            for (unsigned c = 0; c < 256; ++c)
                by_cover[c] = (mul(a, c) << 24) | (mul(r, c) << 16) | (mul(g, c) << 8) | mul(b, c);
            by_cover_for = premultiplied;
            by_cover_made = true;
        }
        const int w = _coverage.width(), h = _coverage.height();
        // Rows are stepped by their byte stride because QImage pads them to four bytes: a coverage
        // row 22 pixels wide takes 24 bytes.
        const qsizetype cover_stride = _coverage.bytesPerLine(), out_stride = _tinted.bytesPerLine();
        const uchar* cover_row = _coverage.constBits();
        uchar* out_row = _tinted.bits();
        for (int y = 0; y < h; ++y, cover_row += cover_stride, out_row += out_stride) {
            auto* out = reinterpret_cast<QRgb*>(out_row);
            for (int x = 0; x < w; ++x) out[x] = by_cover[cover_row[x]];
        }
        _tinted_rgba = premultiplied;
        _tinted_stale = false;
    }
    return _tinted;
}

void IconTintOverlay::animate_to_color(const QColor& target) {
    if (!target.isValid()) return;
    // While a fade runs, the tint may pass through the target on its way elsewhere; returning then
    // would let the old fade carry on to its own end.
    if (_color == target && _anim->state() != QAbstractAnimation::Running) return;
    _anim->stop();
    _anim->setStartValue(_color);
    _anim->setEndValue(target);
    _anim->start();
}

// The fade is stopped first, or its next frame would overwrite the colour.
void IconTintOverlay::force_color(const QColor& color) {
    if (_anim->state() == QAbstractAnimation::Running) _anim->stop();
    setTintColor(color);
}

void IconTintOverlay::paintEvent(QPaintEvent*) {
    const QImage& tinted = tinted_image();
    if (tinted.isNull()) return;
    // Floored, so an icon larger than the button is centred with negative offsets and clipped.
    const int x = static_cast<int>(std::floor((width() - _icon_size.width()) / 2.0));
    // With a button 24 high and an icon 29 high, -2.5 is floored to -3, where integer division
    // would give -2.
    const int y = static_cast<int>(std::floor((height() - _icon_size.height()) / 2.0));
    QPainter p(this);
    // A disabled button's glyph is faded, as a plain button's icon would be.
    if (!isEnabled()) p.setOpacity(0.35);
    p.drawImage(x, y, tinted);
}

IconButtonBehavior::IconButtonBehavior(QPushButton* button_, const QString& icon_base, const QColor& normal,
                                       const QColor& hover, const QColor& pressed, int duration_ms)
    : QObject(button_), button(button_), color_normal(normal), color_hover(hover), color_pressed(pressed) {
    const QIcon icon(QStringLiteral(":/icons/icons/") + icon_base + QStringLiteral("_normal.png"));
    // Without a button there is no overlay either, which the other methods check before they use
    // it.
    if (!button_) return;
    // The button's own icon is cleared, or it would show beneath the tinted one.
    button_->setIcon(QIcon());
    button_->setFlat(true);
    button_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }\n"
                                          "QPushButton::menu-indicator { image: none; width: 0px; height: 0px; }"));
    _overlay = new IconTintOverlay(button_, duration_ms);
    _overlay->setGeometry(button_->rect());
    _overlay->raise();
    // Settles the button's icon size before _pm asks for a pixmap of that size.
    _sync_icon_size();
    _base_icon = icon;
    _overlay->set_base_pixmap(_pm());
    _overlay->setTintColor(color_normal);
    button_->installEventFilter(this);
}

void IconButtonBehavior::_sync_icon_size() {
    if (!button || !_overlay) return;
    QSize size = button->iconSize();
    if (!size.isValid() || size.isEmpty()) {
        size = QSize(24, 24);
        // The fallback is written back to the button too, so that _pm and the overlay work with
        // the same size.
        button->setIconSize(size);
    }
    _overlay->set_icon_size(size);
}

QPixmap IconButtonBehavior::_pm() const {
    if (!button) return {};
    return _base_icon.pixmap(button->iconSize(), QIcon::Normal, QIcon::Off);
}

bool IconButtonBehavior::_pointer_inside() const {
    return button && button->rect().contains(button->mapFromGlobal(QCursor::pos()));
}

// Geometry and icon size come before the pixmap, which is made for the size just settled.
void IconButtonBehavior::reset_to_default(bool sync_with_cursor) {
    if (!button || !_overlay) return;
    _overlay->force_color(color_normal);
    _overlay->setGeometry(button->rect());
    _sync_icon_size();
    _overlay->set_base_pixmap(_pm());
    if (sync_with_cursor) _overlay->force_color(_pointer_inside() ? color_hover : color_normal);
}

// The new colours are stored even when the overlay is gone; the event filter reads them at the
// next event.
void IconButtonBehavior::revert_colors(bool state) {
    if (state) {
        color_normal = QColor("#D97400");
        color_hover = QColor("#FFFFFF");
        color_pressed = QColor("#989898");
    } else {
        color_normal = QColor("#989898");
        color_hover = QColor("#FFFFFF");
        color_pressed = QColor("#D97400");
    }
    if (!_overlay) return;
    _overlay->setTintColor(color_normal);
    _overlay->update();
}

void IconButtonBehavior::setIcon(const QIcon& icon) {
    // The whole QIcon is kept, not just a pixmap, so a resize can ask it again for the size then
    // in force.
    _base_icon = icon;
    if (_overlay) _overlay->set_base_pixmap(_pm());
}

bool IconButtonBehavior::eventFilter(QObject* watched, QEvent* event) {
    if (!button || watched != button.data() || !_overlay) return false;
    switch (event->type()) {
        case QEvent::Resize:
            _overlay->setGeometry(button->rect());
            _sync_icon_size();
            _overlay->set_base_pixmap(_pm());
            break;
        case QEvent::Enter:
            _overlay->animate_to_color(color_hover);
            break;
        case QEvent::Leave:
            _overlay->animate_to_color(color_normal);
            break;
        case QEvent::MouseButtonPress:
            // Any mouse button gives the pressed colour, not only the left one.
            _overlay->animate_to_color(color_pressed);
            break;
        case QEvent::MouseButtonRelease:
            // The pointer now, not the event's position: the release may come after a drag out.
            _overlay->animate_to_color(_pointer_inside() ? color_hover : color_normal);
            break;
        default:
            break;
    }
    return false;
}

}  // namespace vantoli
