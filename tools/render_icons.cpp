// Renders one drawing of the desktop interface's artwork into a PNG at a given size, at build
// time: render_icons <source.svg> <output.png> <width> <height> <colour>. "currentColor" in the
// drawing becomes the colour, so one glyph serves several looks.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: render_icons <source.svg> <output.png> <width> <height> <colour>\n");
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
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing, true);
        renderer.render(&p);
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    QDir().mkpath(QFileInfo(out).absolutePath());
    if (!image.save(out, "PNG")) {
        std::fprintf(stderr, "render_icons: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
