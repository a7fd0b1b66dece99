#include "vantoli/ui/windows/now_playing_cover.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>
#include <QRadialGradient>
#include <algorithm>

namespace vantoli {

namespace {

int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

QRect cover_foreground_rect(QSize image, QSize area) {
    const QSize box(area.width() - 4, area.height() - 4);
    const QSize fitted = image.scaled(box, Qt::KeepAspectRatio);
    return QRect(floor_div(box.width() - fitted.width(), 2), floor_div(box.height() - fitted.height(), 2) + 2,
                 fitted.width(), fitted.height());
}

QPixmap compose_track_cover(const QImage& image, QSize size) {
    if (image.isNull() || size.isEmpty()) return QPixmap();
    const int w = size.width(), h = size.height();
    // One smooth scaling of the full picture, to the smallest size that still covers the area;
    // both layers come from that, so a large picture is scaled down once, not twice.
    const QImage covering =
        image.size().boundedTo(size * 2) == image.size()
            ? image
            : image.scaled(size, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);

    // Background: stretched to the whole area, blurred through a scene render as the window
    // always drew it (the scene's pixmap starts white).
    QPixmap background(size);
    background.fill(Qt::white);
    {
        QGraphicsScene scene;
        auto* item = new QGraphicsPixmapItem(
            QPixmap::fromImage(covering.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
        auto* blur = new QGraphicsBlurEffect;
        blur->setBlurRadius(5);
        item->setGraphicsEffect(blur);
        scene.addItem(item);
        QPainter p(&background);
        scene.render(&p);
    }

    QPixmap result(size);
    result.fill(Qt::transparent);
    QPainter p(&result);
    p.drawPixmap(0, 0, background);
    QRadialGradient vignette(QPointF(w / 2.0, h / 2.0), std::max(w, h) / 1.2);
    vignette.setColorAt(0.0, QColor(0, 0, 0, 0));
    vignette.setColorAt(1.0, QColor(0, 0, 0, 180));
    p.setPen(Qt::NoPen);
    p.fillRect(QRect(QPoint(0, 0), size), vignette);
    const QRect fg = cover_foreground_rect(image.size(), size);
    p.drawImage(fg.topLeft(), covering.scaled(fg.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    p.end();
    return result;
}

}  // namespace vantoli
