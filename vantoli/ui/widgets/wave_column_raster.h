#pragma once

// The waveform's columns drawn into two cached images, pixel by pixel, as the raster engine's
// antialiased stroke draws each column: a column is a vertical line at a fixed x, so its pixels
// are a few whole rows of one coverage and a partial row at each end. During the grow every
// column moves at every frame, and stroking a thousand lines through the engine costs far more
// than writing their pixels here and laying the two images over the view.
//
// Two images keep the result the engine's to the last bit: a pixel touched by two neighbouring
// columns is blended first with the left one and then with the right one; the first image holds
// every pixel's first column, the second its second, and they are drawn in that order.

#include <QColor>
#include <QImage>
#include <QPen>
#include <QRect>
#include <QTransform>
#include <cstddef>
#include <cstdint>
#include <vector>

class QPainter;

namespace vantoli::wave_parts {

// What one column shows: its ends (in the columns' own coordinates; x is the column's), its pen's
// colour and width, and the opacity it is drawn with (already clamped to 0..1).
struct ColumnLook {
    double x = 0, y1 = 0, y2 = 0;
    QRgba64 color{};
    double pen_width = 1;
    double opacity = 1;
    bool operator==(const ColumnLook&) const = default;
};

class WaveColumnRaster {
public:
    // Whether the engine draws lines of `pen` through `painter` in a way modelled here: the raster
    // engine, antialiased, source-over, a solid square-capped pen of some width, and a transform
    // that only scales (alike on both axes) and moves.
    static bool supports(QPainter* painter, const QPen& pen);

    // Makes the images match `looks` for a painter whose device transform is `device`, over
    // `extent` (the columns' own coordinates): every column whose look changed since the last
    // call is drawn again, with the pixels it shares; a new transform or extent draws them all.
    void update(const std::vector<ColumnLook>& looks, const QTransform& device, const QRectF& extent);

    // Lays the images over `painter`'s device where they meet `exposed` (the columns' own
    // coordinates). The painter's opacity must be 1; its transform is left as it was.
    void draw(QPainter* painter, const QRectF& exposed) const;

    // The premultiplied colour the engine blends for a pen colour at a painter opacity.
    static std::uint32_t engine_color(QRgba64 color, double opacity);

private:
    struct Span {
        int first = 0, last = -1;  // device pixel columns
    };
    // What a column puts where, in device pixels, worked out once per look. A line covers the
    // pixel columns px and px + 1 from row `top` to row `bottom`: its first row, the rows between
    // and its last row each have one value per pixel column. A point is one pixel; the wider
    // stroke's pixels are worked out from the look when drawn.
    struct Cells {
        enum Kind : std::uint8_t { None, Line, Point, Area } kind = None;
        int px = 0, top = 0, bottom = -1;
        bool has_last = false;
        std::uint32_t first[2]{}, mid[2]{}, last[2]{};
        std::uint32_t color = 0;
    };
    // Rows of one pixel column to draw again: up to two stretches (a column's ends move apart).
    struct Dirty {
        int lo[2] = {1, 1}, hi[2] = {0, 0};
        void add(int a, int b);
    };
    Cells cells_of(const ColumnLook& look) const;
    // The device pixel columns a column may touch, whatever its ends.
    Span reach(const ColumnLook& look) const;
    // The device rows a column's look covers, with its caps and a pixel round.
    Span rows_of(const ColumnLook& look) const;
    void put(int px, int py, std::uint32_t value);
    void draw_cells(std::size_t column, int first_px, int last_px, int first_row, int last_row);
    void clear(int px, int first_row, int last_row);

    QTransform _device;
    QRectF _extent;
    double _scale = 0, _dx = 0, _dy = 0;
    QRect _area;  // device pixels the images cover
    QImage _first, _second;
    std::uint32_t* _first_px = nullptr;
    std::uint32_t* _second_px = nullptr;
    std::ptrdiff_t _stride = 0;
    std::vector<ColumnLook> _drawn;
    std::vector<Cells> _cells;
    std::vector<Dirty> _dirty;
};

}  // namespace vantoli::wave_parts
