#pragma once

// What the waveform view and the level meter must show, checked the same way over any window
// that holds them (the program's own main window or a wired stand-in): the levels tone and the
// throttled network chapter they play, the line heights of the wave, the buffering text and the
// cache bands of the chapter, and the meter's lit segments read from its painted pixels.
// Checks fail through gtest; a caller looks at HasFatalFailure after one.

#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <QMenu>
#include <QString>
#include <QTest>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_widgets.h"
#include "support/test_http_server.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli::test {

// The levels tone: 90 s of 440 Hz, peaks of -6 dBFS on the left and -20 dBFS on the right, the
// second half 20 dB quieter.
inline constexpr double kToneSeconds = 90.0;
inline constexpr double kToneLeftPeakDb = -6.0;
inline constexpr double kToneRightPeakDb = -20.0;

inline void make_levels_tone(const QString& path) {
    make_audio(path.toStdString(),
               "aevalsrc='if(lt(t,45),0.5012,0.05012)*sin(2*PI*440*t)|if(lt(t,45),0.1,0.01)*sin(2*PI*440*t)'"
               ":s=44100:d=90");
}

// The mean line height of the columns from `from` to `to` (fractions of the width).
inline double mean_line_height(const WaveWidget* wave, double from, double to) {
    const int n = wave->line_count();
    double sum = 0;
    int count = 0;
    for (int x = static_cast<int>(from * n); x < static_cast<int>(to * n); ++x) {
        const auto ends = wave->line_ends(x);
        if (!ends) continue;
        sum += std::abs(ends->second - ends->first);
        ++count;
    }
    return count ? sum / count : 0.0;
}

// A 40 s MP3 chapter served over HTTP on 127.0.0.1 slowly enough (about four seconds for the whole
// file) that its playback buffers and the media cache's parts grow while it plays.
struct ThrottledChapter {
    explicit ThrottledChapter(const QString& dir) {
        AudioParams wanted;
        wanted.codec = AudioCodec::MP3;
        wanted.seconds = 40.0;
        wanted.bitrate_kbps = 128;
        wanted.file_name = QStringLiteral("chapter.mp3");
        TestHttpRoute route;
        route.file_path = generate_audio(dir, wanted).toStdString();
        route.bytes_per_second = 120000;
        http.serve("/chapter.mp3", route);
        url = QString::fromStdString(http.url("/chapter.mp3"));
    }
    TestHttpServer http;
    QString url;
};

// Once the chapter was asked to play: the view shows "Buffering...", then the cached parts as
// bands that grow while it plays on, until the media cache's "complete" takes them away.
// `on_buffering` and `on_bands` run at those moments (for screenshots).
inline void expect_buffering_then_growing_bands_until_complete(WaveWidget* wave, const BusTap& tap,
                                                               const std::function<void()>& on_buffering,
                                                               const std::function<void()>& on_bands) {
    bool saw_buffering = false;
    ASSERT_TRUE(run_gui_until([&] {
        saw_buffering = saw_buffering || wave->status_text() == QStringLiteral("Buffering...");
        return saw_buffering;
    })) << wave->status_text().toStdString();
    if (on_buffering) on_buffering();
    ASSERT_TRUE(run_gui_until([&] { return wave->cache_band_count() > 0 && !wave->cached_ranges().isEmpty(); }));
    const double first_end = wave->cached_ranges().back().second;
    if (on_bands) on_bands();
    // The bands grow, unless the whole chapter came (and "complete" cleared them) in between.
    ASSERT_TRUE(run_gui_until([&] {
        return wave->cached_ranges().isEmpty() || wave->cached_ranges().back().second > first_end;
    }));
    ASSERT_TRUE(tap.wait_count(
        [](const BusMessage& m) {
            return m.opcode == TRE_MEDIA_CACHE_PROGRESS && m.payload.toList().value(1).toString() == QLatin1String("complete");
        },
        1));
    ASSERT_TRUE(run_gui_until([&] { return wave->cache_band_count() == 0; }));
}

// The index of the last segment of `bar` the meter's painted image shows lit (-1 for none): a
// segment counts as lit when the pixel at its centre is not the unlit colour.
inline int last_lit_segment_painted(StereoLevelMeter* meter, int bar) {
    const QImage image = meter->grab().toImage();
    const double ratio = image.devicePixelRatio();
    const QColor unlit = meter->style().inactive;
    int last = -1;
    const auto& rects = meter->segment_rects(bar);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const QPointF c = rects[i].center() * ratio;
        const QPoint px(static_cast<int>(c.x()), static_cast<int>(c.y()));
        if (!image.rect().contains(px)) continue;
        const QColor seen = image.pixelColor(px);
        const int distance = std::abs(seen.red() - unlit.red()) + std::abs(seen.green() - unlit.green()) +
                             std::abs(seen.blue() - unlit.blue());
        if (distance > 24) last = static_cast<int>(i);
    }
    return last;
}

// As last_lit_segment_painted, from what the X server shows of the meter.
inline int last_lit_segment_on_screen(StereoLevelMeter* meter, int bar) {
    const QImage image = on_screen(meter);
    const QColor unlit = meter->style().inactive;
    int last = -1;
    const auto& rects = meter->segment_rects(bar);
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const QPointF c = rects[i].center();
        const QPoint px(static_cast<int>(c.x()), static_cast<int>(c.y()));
        if (!image.rect().contains(px)) continue;
        if (!same_colour(image.pixelColor(px), unlit, 8)) last = static_cast<int>(i);
    }
    return last;
}

// The meter at rest on the screen: no segment of either bar lit, and its scale (which the pointer
// over it brings in) away.
inline bool meter_rests_on_screen(StereoLevelMeter* meter) {
    return meter->getScaleOpacity() < 0.001 && last_lit_segment_on_screen(meter, 0) < 0 &&
           last_lit_segment_on_screen(meter, 1) < 0;
}

// While the loud half of the levels tone plays at full volume: each bar lights up to the segment
// of its channel's peak, within two segments, both in the meter's levels and in what it paints
// (the last lit segment being the peak's, or its hold mark's just beside it).
inline void expect_meter_lights_the_tone(StereoLevelMeter* meter) {
    ASSERT_TRUE(run_gui_until(
        [&] { return meter->peak_db(0) > kToneLeftPeakDb - 1.0 && meter->peak_db(1) > kToneRightPeakDb - 1.0; }))
        << meter->peak_db(0) << " " << meter->peak_db(1) << " " << meter->rms_db(0) << " " << meter->rms_db(1);
    // The scale fades in over the bars under the pointer; the segments are read without it.
    ASSERT_TRUE(run_gui_until([&] { return meter->getScaleOpacity() < 0.001; }));
    const double expected_db[2] = {kToneLeftPeakDb, kToneRightPeakDb};
    for (int bar = 0; bar < 2; ++bar) {
        const int expected = meter->_lit_count(expected_db[bar]) - 1;
        EXPECT_NEAR(meter->_lit_count(meter->peak_db(bar)) - 1, expected, 2) << "bar " << bar << " at " << meter->peak_db(bar);
        EXPECT_NEAR(last_lit_segment_painted(meter, bar), expected, 2) << "bar " << bar << " at " << meter->peak_db(bar);
    }
}

// The entry of `menu` (or of its sub-menus) with the text `text`.
inline QAction* menu_entry_by_text(QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = menu_entry_by_text(a->menu(), text)) return found;
            continue;
        }
        if (a->text() == text) return a;
    }
    return nullptr;
}

// The meter's span as its menu offers it.
inline const QString kMeterSpan36 = QStringLiteral("-36…0 dB");

}  // namespace vantoli::test
