// The waveform view's first version: media, stream mode, seeking, the media cache's status and
// the status line, on the real widget.

#include "vantoli/ui/widgets/wave_widget.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "support/desktop_widgets.h"

namespace vantoli {
namespace {

TEST(WaveWidget, MediaStreamModeAndSeeking) {
    WaveWidget w(nullptr, false);
    w.resize(400, 60);
    QSignalSpy seeks(&w, &WaveWidget::controls_emited);
    EXPECT_FALSE(w.prepare_media(QStringLiteral("  ")));
    EXPECT_TRUE(w.prepare_media(QStringLiteral(" /a.flac ")));
    EXPECT_EQ(w.current_media(), QStringLiteral("/a.flac"));
    EXPECT_FALSE(w.prepare_media(QStringLiteral("/a.flac")));
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(200, 30));
    EXPECT_EQ(seeks.count(), 0);  // seeking waits for the stream mode to be decided

    w.set_stream_mode(false);
    w.set_duration_ms(90000);
    w.set_play_position(1.7);
    EXPECT_DOUBLE_EQ(w.get_play_position(), 1.0);
    EXPECT_EQ(w.time_text(), QStringLiteral("1:30 / 1:30"));
    QTest::mouseClick(&w, Qt::LeftButton, {}, QPoint(100, 30));
    ASSERT_EQ(seeks.count(), 1);
    EXPECT_EQ(seeks.at(0).at(0).toString(), QStringLiteral("CMD_SEEK"));
    EXPECT_DOUBLE_EQ(seeks.at(0).at(1).toMap().value("position").toDouble(), 0.25);

    w.set_stream_mode(true);
    w.set_stream_position_seconds(75.4);
    EXPECT_EQ(w.time_text(), QStringLiteral("1:15"));
    EXPECT_FALSE(w.seek_enabled());
    w.set_duration_ms(QStringLiteral("not a number"));
    EXPECT_DOUBLE_EQ(w.duration_seconds(), 0.0);

    w.reset();
    EXPECT_FALSE(w.media_active());
    EXPECT_TRUE(w.time_text().isEmpty());
    EXPECT_FALSE(w.stream_mode().has_value());
}

TEST(WaveWidget, TheMediaCacheStatusConcernsOnlyTheCurrentFile) {
    WaveWidget w(nullptr, true);
    w.set_media_cache_status(QStringLiteral("caching"), 10, 100, {}, {}, QStringLiteral("/x.mp3"));
    EXPECT_TRUE(w.current_media().isEmpty());  // without media only a buffering start is taken
    w.set_media_cache_status(QStringLiteral("buffering_start"), 0, 100, {}, {}, QStringLiteral("/x.mp3"));
    EXPECT_EQ(w.current_media(), QStringLiteral("/x.mp3"));
    EXPECT_EQ(w.status_text(), QStringLiteral("Buffering..."));
    EXPECT_TRUE(w.status_sticky());
    w.set_media_cache_status(QStringLiteral("caching"), 50, 100,
                             QVariantList{QVariantList{-0.5, 0.25}, QVariantList{0.6, 0.4}, QVariantList{0.5, 2.0},
                                          QStringLiteral("bad")},
                             {}, QStringLiteral("/x.mp3"));
    const QList<QPair<double, double>> expected{{0.0, 0.25}, {0.5, 1.0}};
    EXPECT_EQ(w.cached_ranges(), expected);
    EXPECT_TRUE(w.status_text().isEmpty());  // the sticky buffering text went
    w.set_media_cache_status(QStringLiteral("caching"), 70, 100, QVariantList{QVariant(QVariantList{0.0, 0.9})}, {},
                             QStringLiteral("/other.mp3"));
    EXPECT_EQ(w.cached_ranges(), expected);  // another file's status is ignored
    w.set_media_cache_status(QStringLiteral("buffering_error"), 0, 100, {}, {}, QStringLiteral("/x.mp3"));
    EXPECT_EQ(w.status_kind(), QStringLiteral("error"));
    EXPECT_EQ(w.status_text(), QStringLiteral("Buffering failed"));
    w.set_media_cache_status(QStringLiteral("complete"), 100, 100, {}, {}, QStringLiteral("/x.mp3"));
    EXPECT_TRUE(w.cached_ranges().isEmpty());
}

TEST(WaveWidget, TheStatusLineHoldsItsTextForItsTimeUnlessSticky) {
    WaveWidget w;
    w.resize(300, 40);
    w.show_message(QStringLiteral("   "));
    EXPECT_TRUE(w.status_text().isEmpty());
    w.show_message(QStringLiteral(" Volume: 50% "), QStringLiteral("volume"), 30, false, false, true);
    EXPECT_EQ(w.status_text(), QStringLiteral("Volume: 50%"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.status_text().isEmpty(); }, 5000));
    w.show_error(QStringLiteral("Could not decode"), true);
    EXPECT_EQ(w.status_text(), QStringLiteral("Could not decode"));
    w.show();
    test::save_screenshot(&w, QStringLiteral("wave_widget_error"));
}

}  // namespace
}  // namespace vantoli
