// Renders one drawing of the desktop interface's artwork into an image at a given size, at build
// time: render_icons <source.svg> <output> <width> <height> <colour> [<background>]. "currentColor"
// in the drawing becomes the colour, so one glyph serves several looks. Without a background the
// image is transparent; a ".jpg" output (which has no alpha) is written as a baseline JPEG on the
// background, black when none is given.

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: render_icons <source.svg> <output> <width> <height> <colour> [<background>]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QFile src(QString::fromLocal8Bit(argv[1]));
    if (!src.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "render_icons: cannot read %s\n", argv[1]);
        return 1;
    }
    QByteArray svg = src.readAll();
    svg.replace("currentColor", QByteArray(argv[5]));
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_icons: %s is no valid drawing\n", argv[1]);
        return 1;
    }
    const int w = QByteArray(argv[3]).toInt(), h = QByteArray(argv[4]).toInt();
    if (w <= 0 || h <= 0) {
        std::fprintf(stderr, "render_icons: bad size %s x %s\n", argv[3], argv[4]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    const bool jpeg = out.endsWith(QLatin1String(".jpg"));
    QColor background = argc == 7 ? QColor(QString::fromLatin1(argv[6])) : QColor(Qt::transparent);
    if (!background.isValid()) {
        std::fprintf(stderr, "render_icons: bad background %s\n", argv[6]);
        return 2;
    }
    if (jpeg && background.alpha() != 255) background = Qt::black;
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(background);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        renderer.render(&p);
    }
    QDir().mkpath(QFileInfo(out).absolutePath());
    const bool saved = jpeg ? image.convertToFormat(QImage::Format_RGB888).save(out, "JPEG", 90) : image.save(out, "PNG");
    if (!saved) {
        std::fprintf(stderr, "render_icons: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
