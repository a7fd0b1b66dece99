// A row of the track list dragged with the real pointer of the private X server (xdotool, from
// another process): it lands above the row it is dropped on, and the move says so.

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/desktop_widgets.h"
#include "support/xdotool.h"
#include "vantoli/ui/widgets/playlist_widget.h"

namespace vantoli {
namespace {

TEST(TrackListRealDrag, ARowDraggedWithTheRealPointerLandsAboveItsDropTarget) {
    ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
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
    ASSERT_TRUE(test::wait_exposed(&w));
    QSignalSpy moves(&w, &PlaylistWidget::move_requested_signal);

    QWidget* port = w.view()->viewport();
    const auto global = [&](int row, int dy) {
        const QRect r = w.view()->visualRect(w.view()->model()->index(row, 0));
        return port->mapToGlobal(QPoint(r.left() + 40, r.top() + dy));
    };
    const QPoint from = global(0, 22), to = global(3, 2);  // row A's middle; the gap above row D
    // Each step once this process has handled the one before, inside the drag's own loop too: a
    // gesture timed in advance runs ahead of a slow process.
    ASSERT_TRUE(test::xdotool_drag(from, to, 12));
    ASSERT_TRUE(test::run_gui_until([&] { return !moves.isEmpty(); })) << "the drop moved nothing";
    ASSERT_EQ(moves.count(), 1);
    std::vector<std::int64_t> order;
    for (const TrackRow& r : w._model->rows()) order.push_back(r.track_id);
    EXPECT_EQ(order, (std::vector<std::int64_t>{12, 13, 11, 14, 15}));
    EXPECT_EQ(moves.at(0).at(0).value<QList<qlonglong>>(), (QList<qlonglong>{11}));
    EXPECT_EQ(moves.at(0).at(1).toInt(), 2);
}

}  // namespace
}  // namespace vantoli
