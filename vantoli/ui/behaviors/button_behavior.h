#pragma once

// A flat icon button: its icon is drawn by a child overlay as a one-colour silhouette (only the
// image's alpha is used) in a tint that fades between a rest, a hover and a pressed colour. The
// behaviour watches the button's events and never consumes one, so the button keeps its signals and
// its menu.

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <QWidget>

namespace vantoli {

// Paints the button's icon in the current tint; transparent for the mouse, so every event reaches
// the button underneath. The tint is a property so an animation can drive it.
class IconTintOverlay : public QWidget {
    Q_OBJECT
    Q_PROPERTY(QColor tintColor READ getTintColor WRITE setTintColor)

public:
    explicit IconTintOverlay(QWidget* parent = nullptr, int duration_ms = 1400);

    void set_icon_size(const QSize& size);
    void set_base_pixmap(const QPixmap& pm);
    // Fades from wherever the tint is to `target` over the full duration; an invalid colour is ignored.
    void animate_to_color(const QColor& target);
    // Stops any fade and shows `color` at once.
    void force_color(const QColor& color);

    QColor getTintColor() const { return _color; }
    void setTintColor(const QColor& c);

    QPropertyAnimation* animation() const { return _anim; }
    QSize icon_size() const { return _icon_size; }
    const QPixmap& base_pixmap() const { return _base; }

    // The icon as painted in the present tint; made again only when the icon, its size or the
    // tint has changed since the last paint.
    const QImage& tinted_image();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap _base;
    QSize _icon_size{24, 24};
    QColor _color{160, 160, 160, 255};
    QPropertyAnimation* _anim;
    // The icon's coverage at the icon size (what the tint reads), and the tinted icon with the
    // colour it was made in. A fade paints every frame in a new colour, so a repaint costs one
    // pass over the coverage and one image drawn, never a second painter.
    QImage _coverage;
    QImage _tinted;
    QRgb _tinted_rgba = 0;
    bool _coverage_stale = true;
    bool _tinted_stale = true;
};

class IconButtonBehavior : public QObject {
    Q_OBJECT

public:
    // Loads ":/icons/icons/" + icon_base + "_normal.png"; a base without a file gives no icon.
    IconButtonBehavior(QPushButton* button, const QString& icon_base, const QColor& color_normal = QColor("#989898"),
                       const QColor& color_hover = QColor("#FFFFFF"), const QColor& color_pressed = QColor("#D97400"),
                       int duration_ms = 500);

    // Snaps to the rest tint and refreshes the icon's size and image; with `sync_with_cursor` the
    // hover tint when the pointer is over the button.
    void reset_to_default(bool sync_with_cursor = false);
    // true: rest colour the accent, pressed grey; false: the defaults (not the constructor's colours).
    void revert_colors(bool state);
    // Replaces the icon that is tinted.
    void setIcon(const QIcon& icon);

    QColor tint() const { return _overlay ? _overlay->getTintColor() : QColor(); }
    IconTintOverlay* overlay() const { return _overlay; }

    QPointer<QPushButton> button;
    QColor color_normal;
    QColor color_hover;
    QColor color_pressed;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _sync_icon_size();
    QPixmap _pm() const;
    bool _pointer_inside() const;

    QPointer<IconTintOverlay> _overlay;
    QIcon _base_icon;
};

}  // namespace vantoli
