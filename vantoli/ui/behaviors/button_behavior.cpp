#include "vantoli/ui/behaviors/button_behavior.h"

#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace vantoli {

IconButtonBehavior::IconButtonBehavior(QPushButton* button, const QString& icon_base, const QColor& normal,
                                       const QColor& hover, const QColor& pressed)
    : QObject(button), color_normal(normal), color_hover(hover), color_pressed(pressed), _button(button) {
    _image = QImage(QStringLiteral(":/icons/icons/") + icon_base + QStringLiteral("_normal.png"));
    if (!button) return;
    button->setFlat(true);
    button->installEventFilter(this);
    _apply(color_normal);
}

void IconButtonBehavior::_apply(const QColor& c) {
    _tint = c;
    if (!_button) return;
    if (_image.isNull()) {
        _button->setIcon(QIcon());
        return;
    }
    QImage tinted(_image.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(Qt::transparent);
    QPainter p(&tinted);
    p.drawImage(0, 0, _image);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(tinted.rect(), c);
    p.end();
    _button->setIcon(QIcon(QPixmap::fromImage(tinted)));
}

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
    _apply(color_normal);
}

void IconButtonBehavior::reset_to_default(bool sync_with_cursor) {
    _apply(color_normal);
    if (sync_with_cursor && _button && _button->rect().contains(_button->mapFromGlobal(QCursor::pos())))
        _apply(color_hover);
}

bool IconButtonBehavior::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _button.data()) {
        switch (event->type()) {
            case QEvent::Enter:
                _apply(color_hover);
                break;
            case QEvent::Leave:
                _apply(color_normal);
                break;
            case QEvent::MouseButtonPress:
                _apply(color_pressed);
                break;
            case QEvent::MouseButtonRelease:
                _apply(_button->underMouse() ? color_hover : color_normal);
                break;
            default:
                break;
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace vantoli
