#pragma once

// The now-playing cover of the main window: the track's picture over a blurred, darkened copy of
// itself, composed at the cover area's size.

#include <QImage>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace vantoli {

inline constexpr int COVER_WIDTH = 312;
inline constexpr int COVER_HEIGHT = 177;

// The five default covers the cover menu offers, the first being its default; titles are shown
// as they are.
struct DefaultCoverChoice {
    const char* title;
    const char* path;
};
inline constexpr DefaultCoverChoice DEFAULT_COVER_CHOICES[] = {
    {"No book art (light)", ":/images/images/default_image_books_light.png"},
    {"No book art (dark)", ":/images/images/default_image_books_dark.png"},
    {"No album art (light)", ":/images/images/default_image_no_album_art_light.png"},
    {"No album art (dark)", ":/images/images/default_image_no_album_art_dark.png"},
    {"Vantoli hologram", ":/images/images/default_image_hologram_logo.jpg"},
};
// Shown when no default cover is set.
inline constexpr const char* FALLBACK_DEFAULT_COVER = ":/images/images/default_image_no_album_art_dark.png";

// The picture scaled to fit (W - 4) x (H - 4), kept in proportion, at x = the free width / 2 and
// y = the free height / 2 + 2 (whole pixels, rounded down).
QRect cover_foreground_rect(QSize image, QSize area);

// The composed cover of `size`: the picture stretched to the whole area and blurred (radius 5),
// a vignette (transparent black at the centre to black of alpha 180 at max(W, H) / 1.2), and the
// picture in proportion on top. A null image gives a null pixmap. GUI thread (it renders a
// graphics scene).
QPixmap compose_track_cover(const QImage& image, QSize size = QSize(COVER_WIDTH, COVER_HEIGHT));

}  // namespace vantoli
