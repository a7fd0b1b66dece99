/*
 * Keeps a row of vertical strokes as pixels in two images, matching Qt's raster paint engine, and
 * redraws only what differs from the last update. update compares the new looks with those in
 * _drawn, marks the changed rows of each pixel column in _dirty, clears them and draws them again;
 * a change of geometry or count rebuilds everything. cells_of works out a column's colours ahead
 * of time and draw_cells writes them, the first to reach a pixel into one image and the next into
 * the other. draw then lays both images over the target, so update has to run before it.
 */
#include "vantoli/ui/widgets/wave_column_raster.h"

#include <QPaintEngine>
#include <QPainter>
#include <QPointF>
#include <algorithm>
#include <cmath>

namespace vantoli::wave_parts {

namespace {

// The engine's blend arithmetic on premultiplied pixels: a channel times an 8-bit fraction,
// rounded as the engine rounds it.
inline std::uint32_t byte_mul(std::uint32_t px, std::uint32_t a) {
    // The four channels are spread over 16-bit lanes of one 64-bit word, so a single
    // multiplication scales them together. A lane holds at most 255 * 255 = 65025, so nothing
    // carries into its neighbour.
    std::uint64_t t = ((static_cast<std::uint64_t>(px) | (static_cast<std::uint64_t>(px) << 24)) & 0x00ff00ff00ff00ffull) * a;
    // Divides each lane by 255 with rounding: a channel of 200 at fraction 128 gives 25600, then
    // 25600 + 100 + 128 = 25828, and shifted by 8 that is 100.
    t = (t + ((t >> 8) & 0x00ff00ff00ff00ffull) + 0x0080008000800080ull) >> 8;
    t &= 0x00ff00ff00ff00ffull;
    return static_cast<std::uint32_t>(t) | static_cast<std::uint32_t>(t >> 24);
}

// An 8-bit coverage from the two fractions of a pixel the stroke's rectangle covers, as the
// engine's rasteriser gives it for its fixed-point edges.
inline int area_coverage(double across, double along) {
    // Rounds down, so a pixel half covered both ways gets 63 (0.5 * 0.5 * 255 = 63.75).
    const double c = std::floor(across * along * 255.0);
    return c <= 0 ? 0 : c >= 255 ? 255 : static_cast<int>(c);
}

inline double fixed16(double v) { return std::trunc(v * 65536.0) / 65536.0; }

inline double overlap(double lo, double hi, int px) {
    // Length of the part of lo..hi inside pixel px, zero when they do not meet: 2.25..3.5 covers
    // 0.75 of pixel 2 and 0.5 of pixel 3.
    return std::max(0.0, std::min(hi, px + 1.0) - std::max(lo, static_cast<double>(px)));
}

}  // namespace

// Tells whether the arithmetic here applies to this painter and pen. Another engine, blend mode,
// cap or brush would follow other rules than the ones imitated below.
bool WaveColumnRaster::supports(QPainter* painter, const QPen& pen) {
    if (!painter || !painter->paintEngine() || painter->paintEngine()->type() != QPaintEngine::Raster) return false;
    if (!(painter->renderHints() & QPainter::Antialiasing)) return false;
    if (painter->compositionMode() != QPainter::CompositionMode_SourceOver) return false;
    if (pen.style() != Qt::SolidLine || pen.capStyle() != Qt::SquareCap || pen.isCosmetic() || !(pen.widthF() > 0))
        return false;
    if (pen.brush().style() != Qt::SolidPattern || pen.color().spec() == QColor::ExtendedRgb) return false;
    const QTransform t = painter->deviceTransform();
    // The two scales must be equal and positive because update keeps only m11, as _scale, and uses
    // it for x, y and the pen width alike.
    return t.type() <= QTransform::TxScale && t.m11() > 0 && t.m11() == t.m22();
}

std::uint32_t WaveColumnRaster::engine_color(QRgba64 color, double opacity) {
    const auto io = static_cast<std::uint32_t>(std::clamp(opacity, 0.0, 1.0) * 256);
    const std::uint32_t a16 = (static_cast<std::uint32_t>(color.alpha()) * io) >> 8;
    const auto premul = [a16](std::uint32_t c16) {
        // Even 65535 * 65535 plus the rounding terms of the next line stays below 2^32, so
        // unsigned 32-bit arithmetic is enough.
        const std::uint32_t x = c16 * a16;
        return (x + (x >> 16) + 0x8000u) >> 16;
    };
    const auto to8 = [](std::uint32_t c16) { return (c16 + 128) / 257; };
    return (to8(a16) << 24) | (to8(premul(color.red())) << 16) | (to8(premul(color.green())) << 8) |
           to8(premul(color.blue()));
}

// Pixel columns the stroke may touch, on the generous side: a wide pen counts with its full width
// to each side because a point is drawn twice as wide, and one pixel is added for rounding. With X
// at 10.5 and a pen of 1 this is 9 to 12. Too small a reach would leave old pixels behind.
WaveColumnRaster::Span WaveColumnRaster::reach(const ColumnLook& look) const {
    const double X = look.x * _scale + _dx;
    const double w = look.pen_width * _scale;
    const double half = (w <= 1 ? 0.5 : w) + 1;
    return Span{static_cast<int>(std::floor(X - half)), static_cast<int>(std::floor(X + half))};
}

// Rows the stroke may touch, caps included, with a spare row at each end. y1 and y2 may come in
// either order.
WaveColumnRaster::Span WaveColumnRaster::rows_of(const ColumnLook& look) const {
    const double w = std::max(1.0, look.pen_width * _scale);
    const double a = look.y1 * _scale + _dy, b = look.y2 * _scale + _dy;
    return Span{static_cast<int>(std::floor(std::min(a, b) - w)) - 1, static_cast<int>(std::floor(std::max(a, b) + w)) + 1};
}

// Records rows a to b as changed, in at most two stretches; one with lo above hi is empty.
// Stretches that overlap or touch are joined: 3..5 and 6..8 become 3..8. The two may come to
// overlap as they grow, which does no harm, since update clears each stretch just before drawing
// it.
void WaveColumnRaster::Dirty::add(int a, int b) {
    for (int i = 0; i < 2; ++i) {
        if (lo[i] > hi[i]) {
            lo[i] = a;
            hi[i] = b;
            return;
        }
        if (a <= hi[i] + 1 && b >= lo[i] - 1) {
            lo[i] = std::min(lo[i], a);
            hi[i] = std::max(hi[i], b);
            return;
        }
    }
    // A third stretch: the nearer one grows over it (drawing more rows again is still right).
    const int near = std::abs(a - hi[0]) <= std::abs(a - hi[1]) ? 0 : 1;
    lo[near] = std::min(lo[near], a);
    hi[near] = std::max(hi[near], b);
}

WaveColumnRaster::Cells WaveColumnRaster::cells_of(const ColumnLook& look) const {
    Cells c;
    // Written as a negation so that an opacity that is not a number is turned away too.
    if (!(look.opacity > 0)) return c;
    c.color = engine_color(look.color, look.opacity);
    if (c.color == 0) return c;
    const double w = look.pen_width * _scale;
    const double X = look.x * _scale + _dx;
    const double Y1 = look.y1 * _scale + _dy, Y2 = look.y2 * _scale + _dy;
    // A line of no length is a point to the engine (compared as it compares them).
    const bool point = QPointF(look.x, look.y1) == QPointF(look.x, look.y2);
    // A wide pen gets only its kind and colour here; draw_cells computes its rectangle from
    // _drawn.
    if (w > 1) {
        c.kind = Cells::Area;
        return c;
    }
    if (point) {
        c.kind = Cells::Point;
        c.px = static_cast<int>(std::floor(X + 0.5));
        c.top = c.bottom = static_cast<int>(std::floor(Y1 + 0.5));
        return c;
    }
    // The engine's one-pixel stroke: 26.6 fixed point, a pixel pair across, the caps' half pixel
    // at each end.
    int y1 = static_cast<int>(Y1 * 64.0), y2 = static_cast<int>(Y2 * 64.0);
    if (y1 == y2) return c;
    if (y1 > y2) std::swap(y1, y2);
    // Turns 26.6 into 16.16 fixed point and moves half a pixel left, so the stroke falls on pixel
    // px and the one to its right. X = 10.75 gives px 10 with right = 64 and left = 191; X = 10.5
    // lies wholly on pixel 10.
    const int x = (static_cast<int>(X * 64.0) - 32) * (1 << 10);
    y1 -= 32;
    y2 += 32;
    // The covered parts of the end rows, in 64ths. For Y 2.0 to 5.0 the caps make it 96 to 352:
    // row 1 is half covered (start 32), rows 2 to 4 fully, row 5 half (end 32). The caps add a
    // whole pixel of length, so both ends never share a row.
    const int start = 64 - (y1 & 63), end = y2 & 63;
    const int right = (x >> 8) & 0xff, left = 255 - right;
    const auto value = [&](int coverage) {
        return coverage <= 0 ? 0u : coverage >= 255 ? c.color : byte_mul(c.color, static_cast<std::uint32_t>(coverage));
    };
    c.kind = Cells::Line;
    c.px = x >> 16;
    c.top = y1 >> 6;
    const int ys = y2 >> 6;
    // When the stroke ends exactly on a pixel edge there is no partial last row, and bottom is the
    // last full one.
    c.has_last = end != 0;
    c.bottom = c.has_last ? ys : ys - 1;
    c.first[0] = value(left * start >> 6);
    c.first[1] = value(right * start >> 6);
    c.mid[0] = value(left);
    c.mid[1] = value(right);
    c.last[0] = value(left * end >> 6);
    c.last[1] = value(right * end >> 6);
    return c;
}

// Writes one pixel, where 0 means empty. Two columns sharing a pixel stay in separate images, so
// that draw can blend them onto the target one after the other, as stroking them in turn would.
// The position is not checked: callers clip to _area first.
inline void WaveColumnRaster::put(int px, int py, std::uint32_t value) {
    if (value == 0) return;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(py - _area.top()) * _stride + (px - _area.left());
    std::uint32_t& first = _first_px[at];
    if (first == 0) {
        first = value;
        return;
    }
    // A third column on one pixel (never so with the pens drawn here) is laid over the second.
    std::uint32_t& second = _second_px[at];
    second = second == 0 ? value : value + byte_mul(second, 255 - (value >> 24));
}

void WaveColumnRaster::clear(int px, int first_row, int last_row) {
    first_row = std::max(first_row, _area.top());
    last_row = std::min(last_row, _area.bottom());
    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(first_row - _area.top()) * _stride + (px - _area.left());
    // Both images are emptied together, because which of them holds a column's pixel depends on
    // what was drawn there before it.
    for (int y = first_row; y <= last_row; ++y, at += _stride) _first_px[at] = _second_px[at] = 0;
}

// Draws one column into the given pixel columns and rows, bounds inclusive, after clipping them to
// the area. Calls must follow the columns' order, since put and the loop below place a later
// column above an earlier one.
void WaveColumnRaster::draw_cells(std::size_t column, int first_px, int last_px, int first_row, int last_row) {
    const Cells& c = _cells[column];
    first_px = std::max(first_px, _area.left());
    last_px = std::min(last_px, _area.right());
    first_row = std::max(first_row, _area.top());
    last_row = std::min(last_row, _area.bottom());
    switch (c.kind) {
        case Cells::None:
            return;
        case Cells::Point:
            if (c.px >= first_px && c.px <= last_px && c.top >= first_row && c.top <= last_row) put(c.px, c.top, c.color);
            return;
        case Cells::Line: {
            const int from = std::max(first_row, c.top), to = std::min(last_row, c.bottom);
            for (int k = 0; k < 2; ++k) {
                const int px = c.px + k;
                if (px < first_px || px > last_px) continue;
                int y = from;
                // With a clip that starts below the stroke's top, y is already past it and the
                // partial first row is left out.
                if (y == c.top && y <= to) put(px, y++, c.first[k]);
                const int mid_to = c.has_last ? std::min(to, c.bottom - 1) : to;
                const std::uint32_t v = c.mid[k];
                if (v != 0) {
                    // The same rule as put, written out so that the index only moves by one stride
                    // per row.
                    std::ptrdiff_t at = static_cast<std::ptrdiff_t>(y - _area.top()) * _stride + (px - _area.left());
                    const std::uint32_t under = 255 - (v >> 24);
                    for (; y <= mid_to; ++y, at += _stride) {
                        std::uint32_t& first = _first_px[at];
                        if (first == 0) {
                            first = v;
                        } else {
                            std::uint32_t& second = _second_px[at];
                            second = second == 0 ? v : v + byte_mul(second, under);
                        }
                    }
                } else {
                    // Nothing to write in this pixel column, but y still moves past the full rows,
                    // as the check for the last row below expects.
                    y = std::max(y, mid_to + 1);
                }
                if (c.has_last && y == c.bottom && y <= to) put(px, y, c.last[k]);
            }
            return;
        }
        case Cells::Area: {
            // The wider stroke: the rectangle of the pen around the line, its caps included,
            // covered by area on the rasteriser's 16.16 edges; a point is the pen's square, twice
            // as wide.
            const ColumnLook& look = _drawn[column];
            const double w = look.pen_width * _scale;
            const double X = look.x * _scale + _dx;
            const double Y1 = look.y1 * _scale + _dy, Y2 = look.y2 * _scale + _dy;
            const bool point = QPointF(look.x, look.y1) == QPointF(look.x, look.y2);
            const double Xf = fixed16(X);
            const double top = fixed16(std::min(Y1, Y2)) - w / 2, low = fixed16(std::max(Y1, Y2)) + w / 2;
            const double half_across = point ? w : w / 2;
            const double lo_x = Xf - half_across, hi_x = Xf + half_across;
            const int px0 = std::max(first_px, static_cast<int>(std::floor(lo_x)));
            // An edge exactly on a pixel boundary does not take the next pixel. For X = 10 and a
            // pen of 3 the stroke spans 8.5 to 11.5, so pixels 8 to 11, the outer two with
            // coverage 127 in full rows.
            const int px1 = std::min(last_px, static_cast<int>(std::ceil(hi_x)) - 1);
            const int py0 = std::max(first_row, static_cast<int>(std::floor(top)));
            const int py1 = std::min(last_row, static_cast<int>(std::ceil(low)) - 1);
            for (int px = px0; px <= px1; ++px) {
                const double across = overlap(lo_x, hi_x, px);
                for (int py = py0; py <= py1; ++py) {
                    const int coverage = area_coverage(across, overlap(top, low, py));
                    if (coverage > 0)
                        put(px, py, coverage >= 255 ? c.color : byte_mul(c.color, static_cast<std::uint32_t>(coverage)));
                }
            }
            return;
        }
    }
}

void WaveColumnRaster::update(const std::vector<ColumnLook>& looks, const QTransform& device, const QRectF& extent) {
    const std::size_t n = looks.size();
    // A changed column's neighbours are found by index below, which holds while x grows with it.
    bool ordered = true;
    // Equal x values count as unordered too, and unordered columns are drawn in full at each
    // update.
    for (std::size_t i = 1; i < n && ordered; ++i) ordered = looks[i].x > looks[i - 1].x;
    if (!ordered || device != _device || extent != _extent || n != _drawn.size()) {
        _device = device;
        _extent = extent;
        _scale = device.m11();
        _dx = device.dx();
        _dy = device.dy();
        const QRectF d = device.mapRect(extent);
        const int l = static_cast<int>(std::floor(d.left())), t = static_cast<int>(std::floor(d.top()));
        const int r = static_cast<int>(std::ceil(d.right())), b = static_cast<int>(std::ceil(d.bottom()));
        _area = QRect(l, t, std::max(0, r - l), std::max(0, b - t));
        // Images of the right size are kept and only filled with 0 below.
        if (_first.size() != _area.size()) {
            _first = QImage(_area.size(), QImage::Format_ARGB32_Premultiplied);
            _second = QImage(_area.size(), QImage::Format_ARGB32_Premultiplied);
            // Written through these from here on; the images are never shared, so never copied.
            _first_px = reinterpret_cast<std::uint32_t*>(_first.bits());
            _second_px = reinterpret_cast<std::uint32_t*>(_second.bits());
            // Counted in pixels, not bytes; it serves both images, which share size and format.
            _stride = _first.bytesPerLine() / 4;
        }
        _drawn = looks;
        _cells.resize(n);
        for (std::size_t i = 0; i < n; ++i) _cells[i] = cells_of(looks[i]);
        _dirty.assign(static_cast<std::size_t>(_area.width()), Dirty{});
        if (_area.isEmpty()) return;
        _first.fill(0);
        _second.fill(0);
        for (std::size_t i = 0; i < n; ++i) draw_cells(i, _area.left(), _area.right(), _area.top(), _area.bottom());
        return;
    }
    if (_area.isEmpty()) {
        // The cells can stay as they are: the area becomes non-empty only through a new device
        // transform or extent, and that rebuilds them.
        _drawn = looks;
        return;
    }
    // Which rows of which pixel columns change: where only a column's ends moved, the rows
    // between its old and new ends; else all the rows it covered or covers.
    int first_px = _area.right() + 1, last_px = _area.left() - 1;
    std::size_t first_col = n, last_col = 0;
    std::int64_t marked = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const ColumnLook& now = looks[i];
        const ColumnLook& was = _drawn[i];
        if (now == was) continue;
        const Span px_now = reach(now), px_was = reach(was);
        // Clipped to the area so that each pixel column marked below is a valid index into _dirty.
        const int pa = std::max(_area.left(), std::min(px_now.first, px_was.first));
        const int pb = std::min(_area.right(), std::max(px_now.last, px_was.last));
        const Span r_now = rows_of(now), r_was = rows_of(was);
        // Turning from a point into a line, or back, changes the shape itself and so is not a mere
        // move of the ends.
        const bool ends_only = now.x == was.x && now.color == was.color && now.pen_width == was.pen_width &&
                               now.opacity == was.opacity && (now.y1 == now.y2) == (was.y1 == was.y2);
        const auto mark = [&](int a, int b) {
            marked += static_cast<std::int64_t>(b - a + 1) * (pb - pa + 1);
            for (int p = pa; p <= pb; ++p) _dirty[static_cast<std::size_t>(p - _area.left())].add(a, b);
        };
        if (ends_only && r_now.first <= r_was.last && r_was.first <= r_now.last) {
            // The margin covers the cap and the rounding. At scale 1 with no offset and a pen of
            // 1, a line growing from 20..80 to 10..90 marks rows 8 to 22 and 78 to 92, and rows 23
            // to 77 keep their pixels.
            const double m = std::max(1.0, now.pen_width * _scale) + 1;
            const double a_now = std::min(now.y1, now.y2) * _scale + _dy, a_was = std::min(was.y1, was.y2) * _scale + _dy;
            const double b_now = std::max(now.y1, now.y2) * _scale + _dy, b_was = std::max(was.y1, was.y2) * _scale + _dy;
            mark(static_cast<int>(std::floor(std::min(a_now, a_was) - m)), static_cast<int>(std::floor(std::max(a_now, a_was) + m)));
            mark(static_cast<int>(std::floor(std::min(b_now, b_was) - m)), static_cast<int>(std::floor(std::max(b_now, b_was) + m)));
        } else {
            mark(std::min(r_now.first, r_was.first), std::max(r_now.last, r_was.last));
        }
        // Both are brought up to date before any drawing, as draw_cells reads them and not looks.
        _drawn[i] = now;
        _cells[i] = cells_of(now);
        first_px = std::min(first_px, pa);
        last_px = std::max(last_px, pb);
        first_col = std::min(first_col, i);
        last_col = std::max(last_col, i);
    }
    if (first_col > last_col) return;
    // Much of the images to draw again (columns that change opacity as they grow change all their
    // rows): drawn afresh, column by column, which costs less per pixel than row stretches.
    if (marked * 3 > static_cast<std::int64_t>(_area.width()) * _area.height()) {
        // Taken when the marks add up to more than a third of the area, say over 10000 pixels of
        // 300 by 100. The marks are dropped, since the full drawing covers them.
        std::fill(_dirty.begin(), _dirty.end(), Dirty{});
        _first.fill(0);
        _second.fill(0);
        for (std::size_t i = 0; i < n; ++i) draw_cells(i, _area.left(), _area.right(), _area.top(), _area.bottom());
        return;
    }
    // Each marked pixel column is drawn again from every column that reaches it, in the columns'
    // order; the columns that do are found by sweeping a window along with the pixel column.
    while (first_col > 0 && reach(looks[first_col - 1]).last >= first_px) --first_col;
    while (last_col + 1 < n && reach(looks[last_col + 1]).first <= last_px) ++last_col;
    std::size_t from = first_col;
    for (int p = first_px; p <= last_px; ++p) {
        Dirty& d = _dirty[static_cast<std::size_t>(p - _area.left())];
        if (d.lo[0] > d.hi[0] && d.lo[1] > d.hi[1]) continue;
        while (from <= last_col && reach(looks[from]).last < p) ++from;
        for (int k = 0; k < 2; ++k) {
            if (d.lo[k] > d.hi[k]) continue;
            clear(p, d.lo[k], d.hi[k]);
            for (std::size_t c = from; c <= last_col; ++c) {
                // x grows with the index, so the search ends at the first column that starts to
                // the right of p.
                if (reach(looks[c]).first > p) break;
                draw_cells(c, p, p, d.lo[k], d.hi[k]);
            }
        }
        // Emptied for the next update, which expects to start without marks.
        d = Dirty{};
    }
}

// Copies the exposed part of both images to the painter. They hold pixels at the device positions
// of the last update, so the painter's device transform has to be the one given there.
void WaveColumnRaster::draw(QPainter* painter, const QRectF& exposed) const {
    if (_area.isEmpty()) return;
    const QRectF d = _device.mapRect(exposed);
    const QRect want(QPoint(static_cast<int>(std::floor(d.left())), static_cast<int>(std::floor(d.top()))),
                     QPoint(static_cast<int>(std::ceil(d.right())), static_cast<int>(std::ceil(d.bottom()))));
    const QRect r = want.intersected(_area);
    if (r.isEmpty()) return;
    const QTransform world = painter->worldTransform();
    // One image pixel on one device pixel.
    painter->setWorldTransform(painter->deviceTransform().inverted() * world);
    // The images begin at the area's top left corner, so device positions are shifted by it.
    const QRect src = r.translated(-_area.topLeft());
    painter->drawImage(r.topLeft(), _first, src);
    // The second image has to come last: it holds the later column wherever two share a pixel.
    painter->drawImage(r.topLeft(), _second, src);
    painter->setWorldTransform(world);
}

}  // namespace vantoli::wave_parts
