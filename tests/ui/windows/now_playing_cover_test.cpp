#include "vantoli/ui/windows/now_playing_cover.h"

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QPixmap>

namespace vantoli {
namespace {

QImage solid(int w, int h, QColor colour) {
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(colour);
    return img;
}

TEST(NowPlayingCover, ForegroundKeepsProportionWithTheTwoPixelDrop) {
    const QSize area(COVER_WIDTH, COVER_HEIGHT);
    struct Case {
        QSize image;
        QRect expected;
    };
    for (const Case& c : {Case{QSize(500, 500), QRect(67, 2, 173, 173)},
                          Case{QSize(3000, 3000), QRect(67, 2, 173, 173)},
                          // Wider than the area: from x 0, the 4 pixels left free at the right.
                          Case{QSize(1000, 100), QRect(0, 2 + (173 - 30) / 2, 308, 30)},
                          Case{QSize(308, 173), QRect(0, 2, 308, 173)}}) {
        SCOPED_TRACE(testing::Message() << c.image.width() << "x" << c.image.height());
        EXPECT_EQ(cover_foreground_rect(c.image, area), c.expected);
    }
}

TEST(NowPlayingCover, PictureOverItsBlurredDarkenedCopy) {
    const QImage red = solid(900, 900, QColor(220, 30, 30));
    const QImage composed = compose_track_cover(red).toImage();
    ASSERT_EQ(composed.size(), QSize(COVER_WIDTH, COVER_HEIGHT));
    // The picture itself in the middle, untouched.
    EXPECT_EQ(composed.pixelColor(156, 88).rgb(), QColor(220, 30, 30).rgb());
    // At the left edge the background: the red, blurred and darkened by the vignette, opaque.
    const QColor edge = composed.pixelColor(2, 88);
    EXPECT_EQ(edge.alpha(), 255);
    EXPECT_LT(edge.red(), 220);
    EXPECT_GT(edge.red(), 60);
    EXPECT_GT(edge.red(), edge.green() + 50);
    // The corners are darker still than the edge's middle.
    EXPECT_LT(composed.pixelColor(0, 0).red(), edge.red());
}

TEST(NowPlayingCover, NullImageGivesNothing) {
    EXPECT_TRUE(compose_track_cover(QImage()).isNull());
    EXPECT_TRUE(compose_track_cover(solid(10, 10, Qt::blue), QSize(0, 0)).isNull());
}

}  // namespace
}  // namespace vantoli
