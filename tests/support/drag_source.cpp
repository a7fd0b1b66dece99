/*
 * Lets a test binary start a second copy of itself that offers files by drag and drop, and steers
 * that copy over its pipes. The child shows a small window, prints "ready" once it is exposed and
 * a "dropped" line when a drag ends, and leaves when its standard input closes. The parent gathers
 * the child's output in one growing buffer, so start comes first, then wait_dropped, then
 * wait_finished, which closes the pipe.
 */
#include "support/drag_source.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDrag>
#include <QElapsedTimer>
#include <QMimeData>
#include <QMouseEvent>
#include <QTest>
#include <QUrl>
#include <QSocketNotifier>
#include <QWidget>
#include <unistd.h>
#include <cstdio>
#include <cstring>

#include "support/desktop_widgets.h"
#include "support/wait.h"

namespace vantoli::test {

namespace {

constexpr const char* kDragSourceFlag = "--vantoli-drag-source";

class DragSourceWindow : public QWidget {
public:
    explicit DragSourceWindow(QStringList files) : _files(std::move(files)) {
        setWindowFlag(Qt::FramelessWindowHint);
        setAutoFillBackground(true);
        QPalette p = palette();
        p.setColor(QPalette::Window, QColor(QStringLiteral("#2a6fb0")));
        setPalette(p);
    }

protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() != Qt::LeftButton) return;
        auto* mime = new QMimeData;
        QList<QUrl> urls;
        for (const QString& f : std::as_const(_files)) urls << QUrl::fromLocalFile(f);
        mime->setUrls(urls);
        // The drag takes over the mime data in setMimeData, and the window is the drag's parent,
        // so neither is deleted here.
        auto* drag = new QDrag(this);
        drag->setMimeData(mime);
        // Blocks in an event loop of its own until the drag ends, so the line below is printed
        // once the outcome is known.
        const Qt::DropAction done = drag->exec(Qt::CopyAction);
        // The drop's target asks for the data after the drag has ended here: the program stays
        // to answer until its starter lets it go.
        std::fprintf(stdout, "dropped %d\n", done == Qt::IgnoreAction ? 1 : 0);
        std::fflush(stdout);
    }

private:
    QStringList _files;
};

}  // namespace

std::optional<int> run_drag_source_if_requested(int argc, char** argv) {
    // The program's name, the flag and the four numbers of the rectangle make six; the files start
    // at index 6 and there may be none.
    if (argc < 6 || std::strcmp(argv[1], kDragSourceFlag) != 0) return std::nullopt;
    QApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QRect where(args.at(2).toInt(), args.at(3).toInt(), args.at(4).toInt(), args.at(5).toInt());
    DragSourceWindow window(args.mid(6));
    window.setGeometry(where);
    window.show();
    if (!test::wait_exposed(&window)) return 2;
    // Ends when its starter closes the standard input.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char buf[64];
        if (::read(0, buf, sizeof buf) <= 0) {
            // At its end the input stays readable, so an enabled notifier would keep firing until
            // the loop has left. Bytes that do arrive are read and dropped.
            input.setEnabled(false);
            QCoreApplication::exit(0);
        }
    });
    std::fputs("ready\n", stdout);
    // Standard output is a pipe here and is buffered in blocks; without the flush the starter
    // would wait for a line still held in this process.
    std::fflush(stdout);
    return app.exec();
}

DragSourceProcess::~DragSourceProcess() {
    // A test that failed midway may leave the child running; it is killed so that it does not
    // outlive the test.
    if (_child.state() != QProcess::NotRunning) {
        _child.kill();
        _child.waitForFinished(5000);
    }
}

bool DragSourceProcess::_read_until(const QByteArray& wanted) {
    // The bound only ends a failing test; a passing one goes on when the line comes.
    QElapsedTimer t;
    t.start();
    while (!_out.contains(wanted)) {
        if (_child.state() == QProcess::NotRunning || t.elapsed() > HANG_GUARD_MS) return false;
        handle_events_or_sleep();
        _out += _child.readAllStandardOutput();
    }
    return true;
}

bool DragSourceProcess::start(const QStringList& files, const QRect& where) {
    _where = where;
    QStringList args{QString::fromLatin1(kDragSourceFlag), QString::number(where.x()), QString::number(where.y()),
                     QString::number(where.width()), QString::number(where.height())};
    args << files;
    // The child's error output goes to this process's own, which keeps _out to the lines the
    // protocol is read from.
    _child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _child.start(QCoreApplication::applicationFilePath(), args);
    if (!_child.waitForStarted(HANG_GUARD_MS)) return false;
    return _read_until("ready\n");
}

std::optional<bool> DragSourceProcess::wait_dropped() {
    if (!_read_until("dropped ")) return std::nullopt;
    if (!_read_until("\n")) return std::nullopt;
    return _out.contains("dropped 0\n");
}

std::optional<int> DragSourceProcess::wait_finished() {
    // The child reads this as the end of its input and exits with 0.
    _child.closeWriteChannel();
    QElapsedTimer t;
    t.start();
    while (_child.state() != QProcess::NotRunning) {
        if (t.elapsed() > HANG_GUARD_MS) return std::nullopt;
        handle_events_or_sleep();
    }
    if (_child.exitStatus() != QProcess::NormalExit) return std::nullopt;
    return _child.exitCode();
}

}  // namespace vantoli::test
