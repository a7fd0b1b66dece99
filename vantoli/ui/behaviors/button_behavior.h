#pragma once

// A flat icon button: its icon is drawn as a one-colour silhouette (only the image's alpha is
// used) in a rest, hover or pressed tint. The behaviour watches the button's events and never
// consumes one, so the button keeps its signals and its menu.

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QPushButton>
#include <QString>

namespace vantoli {

class IconButtonBehavior : public QObject {
    Q_OBJECT

public:
    // Loads ":/icons/icons/" + icon_base + "_normal.png"; a base without a file gives no icon.
    IconButtonBehavior(QPushButton* button, const QString& icon_base, const QColor& color_normal = QColor("#989898"),
                       const QColor& color_hover = QColor("#FFFFFF"), const QColor& color_pressed = QColor("#D97400"));

    // true: rest colour the accent, pressed grey; false: the defaults.
    void revert_colors(bool state);
    // Shows the rest tint at once; with `sync_with_cursor` the hover tint when the pointer is over
    // the button.
    void reset_to_default(bool sync_with_cursor = false);

    QColor tint() const { return _tint; }

    QColor color_normal;
    QColor color_hover;
    QColor color_pressed;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _apply(const QColor& c);

    QPointer<QPushButton> _button;
    QImage _image;
    QColor _tint;
};

}  // namespace vantoli
