// A row of the track list dragged with the real pointer of the private X server (xdotool, from
// another process): it lands above the row it is dropped on, and the move says so.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTest>

#include "vantoli/ui/widgets/playlist_widget.h"

namespace vantoli {
namespace {

TEST(TrackListRealDrag, ARowDraggedWithTheRealPointerLandsAboveItsDropTarget) {
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        << "xdotool is missing; scripts/install-deps.sh installs it";
    PlaylistWidget w;
    std::vector<TrackRow> rows;
    for (std::int64_t id : {11, 12, 13, 14, 15}) {
        TrackRow r;
        r.track_id = id;
        r.path = QStringLiteral("/books/%1.mp3").arg(id);
        r.title = QStringLiteral("Chapter %1").arg(id);
        rows.push_back(r);
    }
    w.apply_tracks_page(std::move(rows), 5, 1);
    w.setWindowFlag(Qt::FramelessWindowHint);
    w.setGeometry(40, 40, 420, 300);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QSignalSpy moves(&w, &PlaylistWidget::move_requested_signal);

    QWidget* port = w.view()->viewport();
    const auto global = [&](int row, int dy) {
        const QRect r = w.view()->visualRect(w.view()->model()->index(row, 0));
        return port->mapToGlobal(QPoint(r.left() + 40, r.top() + dy));
    };
    const QPoint from = global(0, 22), to = global(3, 2);  // row A's middle; the gap above row D
    QStringList args{"mousemove", QString::number(from.x()), QString::number(from.y()), "sleep", "0.2", "mousedown", "1"};
    for (int step = 1; step <= 12; ++step) {
        const int y = from.y() + (to.y() - from.y()) * step / 12;
        args << "sleep" << "0.05" << "mousemove" << QString::number(to.x()) << QString::number(y);
    }
    args << "sleep" << "0.3" << "mouseup" << "1";
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), args);
    ASSERT_TRUE(xdotool.waitForStarted());
    // The drag runs its own event loop in this process while xdotool moves the pointer.
    QElapsedTimer t;
    t.start();
    while ((xdotool.state() != QProcess::NotRunning || moves.isEmpty()) && t.elapsed() < 20000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(moves.count(), 1);
    std::vector<std::int64_t> order;
    for (const TrackRow& r : w._model->rows()) order.push_back(r.track_id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{12, 13, 11, 14, 15}));
    EXPECT_EQ(moves.at(0).at(0).value<QList<qlonglong>>(), (QList<qlonglong>{11}));
    EXPECT_EQ(moves.at(0).at(1).toInt(), 2);
}

}  // namespace
}  // namespace vantoli
