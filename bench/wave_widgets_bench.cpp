// The waveform view, the level meter and the bookmarks panel, offscreen, in GUI-thread
// processor time, each beside a bare peer that draws or holds the same:
// - one synchronous repaint of the waveform view at 2048 x 60 with a full wave, progress and 20
//   cache bands (and the compact one at 520 x 36), beside a bare QGraphicsView of the same line
//   items, pen, render hints and update mode;
// - one repaint of the meter at 1000 and 340 px, beside a bare QWidget filling the same rectangles;
// - one resample pass over 2048 columns with 2048 pending entries;
// - 10,000 bookmarks: a state and a filter keystroke, beside a bare QListWidget of the same titles
//   (filled anew, and filtered by hiding the rows that do not match);
// - ten seconds of playing: the view repainted 60 times a second while progress and level frames
//   come 20 times a second and 2048 lines grow in, beside bare peers doing the same drawing; the
//   counter is the GUI thread's share of one core. The thread sleeps in the event loop between
//   timers, so the share is the work alone, not a loop that polls.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QGraphicsLineItem>
#include <QGraphicsRectItem>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QListWidget>
#include <QTimer>
#include <QPainter>
#include <cmath>
#include <fstream>
#include <string>

#include "bench_support.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {

// The resample pass alone, as the flush runs it.
struct WaveWidgetProbe {
    WaveWidget& w;
    void resample() { w._resample_base_to_display(true); }
};

namespace {

void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "wave_widgets_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

QVariantList wave_values(int n, double sign) {
    QVariantList out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out << sign * (0.2 + 0.7 * std::abs(std::sin(i / 13.0)));
    return out;
}

// A waveform view with a whole wave drawn, progress and 20 cache bands.
void fill_wave(WaveWidget& w, int width, int height) {
    w.set_wave_animation_speed_ms(0, false);
    w.resize(width, height);
    w.show();
    QApplication::processEvents();
    w.update_view();
    w.prepare_media(QStringLiteral("http://127.0.0.1/chapter.mp3"));
    w.set_stream_mode(false);
    w.set_duration_ms(3600000);
    w.begin_wave("w", "http://127.0.0.1/chapter.mp3", 2048, 3600000);
    w.apply_chunk("w", 0, wave_values(2048, -1), wave_values(2048, 1));
    w.finish_wave("w");
    QVariantList bands;
    for (int i = 0; i < 20; ++i) bands << QVariant(QVariantList{i / 20.0, i / 20.0 + 0.03});
    w.set_media_cache_status("caching", 1, 1000, bands, QString(), QString());
    w.set_play_position(0.4);
    QApplication::processEvents();
}

// A bare view of the same lines, pen, hints and update mode.
struct BareWave {
    QGraphicsScene scene;
    QGraphicsView view{&scene};
    BareWave(int width, int height, const WaveWidget& like) {
        view.setRenderHints(QPainter::Antialiasing);
        view.setFrameShape(QFrame::NoFrame);
        view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        view.setViewportUpdateMode(QGraphicsView::MinimalViewportUpdate);
        scene.setItemIndexMethod(QGraphicsScene::NoIndex);
        scene.setSceneRect(0, 0, width, height);
        const QPen pen(QColor(255, 255, 255, 224), 1);
        for (int x = 0; x < like.line_count(); ++x) {
            const auto ends = like.line_ends(x);
            auto* line = scene.addLine(x, ends->first, x, ends->second, pen);
            line->setZValue(4);
        }
        view.setFixedSize(width, height);
        view.show();
        QApplication::processEvents();
    }
};

template <class Paint>
void measure(benchmark::State& state, Paint paint) {
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        paint();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
}

void BM_WaveRepaint(benchmark::State& state) {
    ensure_gui_app();
    const bool compact = state.range(0) == 1;
    const int width = compact ? 520 : 2048, height = compact ? 36 : 60;
    WaveWidget w(QColor(255, 255, 255, 224), nullptr, WaveWidgetOptions{compact, std::nullopt, std::nullopt, std::nullopt});
    fill_wave(w, width, height);
    measure(state, [&] { w.viewport()->repaint(); });
    state.counters["lines"] = w.line_count();
}
BENCHMARK(BM_WaveRepaint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BareGraphicsViewRepaint(benchmark::State& state) {
    ensure_gui_app();
    const bool compact = state.range(0) == 1;
    const int width = compact ? 520 : 2048, height = compact ? 36 : 60;
    WaveWidget w(QColor(255, 255, 255, 224), nullptr, WaveWidgetOptions{compact, std::nullopt, std::nullopt, std::nullopt});
    fill_wave(w, width, height);
    BareWave bare(width, height, w);
    w.hide();
    measure(state, [&] { bare.view.viewport()->repaint(); });
}
BENCHMARK(BM_BareGraphicsViewRepaint)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A network chapter whose cache reports 100,000 ranges: the status that draws them (with the
// scene's items they leave) and one repaint afterwards, at 2048 x 60.
QVariantList many_ranges(int n) {
    QVariantList out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) out << QVariant(QVariantList{double(i) / n, (i + 0.5) / n});
    return out;
}

void BM_WaveCacheStatus100kRanges(benchmark::State& state) {
    ensure_gui_app();
    WaveWidget w(QColor(255, 255, 255, 224), nullptr);
    fill_wave(w, 2048, 60);
    const QVariantList ranges = many_ranges(100000);
    bool flip = false;
    measure(state, [&] {
        // Alternating states, so each status is taken and drawn anew.
        w.set_media_cache_status((flip = !flip) ? QStringLiteral("caching") : QStringLiteral("buffering_seek"), 1, 1000,
                                 ranges, QString(), QString());
    });
    state.counters["bands"] = w.cache_band_count();
}
BENCHMARK(BM_WaveCacheStatus100kRanges)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WaveRepaint100kRanges(benchmark::State& state) {
    ensure_gui_app();
    WaveWidget w(QColor(255, 255, 255, 224), nullptr);
    fill_wave(w, 2048, 60);
    w.set_media_cache_status(QStringLiteral("caching"), 1, 1000, many_ranges(100000), QString(), QString());
    QApplication::processEvents();
    measure(state, [&] { w.viewport()->repaint(); });
    state.counters["bands"] = w.cache_band_count();
}
BENCHMARK(BM_WaveRepaint100kRanges)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WaveResamplePass2048(benchmark::State& state) {
    ensure_gui_app();
    WaveWidget w(QColor(255, 255, 255, 224), nullptr);
    fill_wave(w, 2048, 60);
    w.set_wave_animation_speed_ms(8000, false);
    // New data everywhere: every column gets a pending entry, which later passes retarget.
    w.apply_chunk("w", 0, wave_values(2048, -0.5), wave_values(2048, 0.5));
    WaveWidgetProbe probe{w};
    w.finish_wave("w");
    state.counters["pending"] = w.pending_animations();
    measure(state, [&] { probe.resample(); });
}
BENCHMARK(BM_WaveResamplePass2048)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- meter

void BM_MeterRepaint(benchmark::State& state) {
    ensure_gui_app();
    StereoLevelMeter m;
    m.resize(static_cast<int>(state.range(0)), 14);
    m.show();
    QApplication::processEvents();
    m.on_levels_frame(2, QVariantList{-20.0, -26.0}, QVariantList{-8.0, -12.0}, QVariantList{-18.0, -24.0},
                      QVariantList{-6.0, -10.0});
    measure(state, [&] { m.repaint(); });
}
BENCHMARK(BM_MeterRepaint)->Arg(1000)->Arg(340)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same rectangles and fills, with nothing else.
class BareMeter : public QWidget {
public:
    explicit BareMeter(const StereoLevelMeter& like) : _like(like) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const MeterStyle& st = _like.style();
        for (int bar = 0; bar < 2; ++bar) {
            const auto& segs = _like.segment_rects(bar);
            const int peak = _like._lit_count(_like.peak_db(bar)), rms = _like._lit_count(_like.rms_db(bar));
            for (const QRectF& r : segs) p.fillRect(r, st.inactive);
            p.setOpacity(st.peak_opacity);
            for (int i = 0; i < peak; ++i) p.fillRect(segs[static_cast<std::size_t>(i)], st.peak_fill);
            p.setOpacity(1.0);
            for (int i = 0; i < rms; ++i) p.fillRect(segs[static_cast<std::size_t>(i)], st.rms_fill);
        }
    }

private:
    const StereoLevelMeter& _like;
};

void BM_BareMeterRepaint(benchmark::State& state) {
    ensure_gui_app();
    StereoLevelMeter m;
    m.resize(static_cast<int>(state.range(0)), 14);
    m.show();
    QApplication::processEvents();
    m.on_levels_frame(2, QVariantList{-20.0, -26.0}, QVariantList{-8.0, -12.0}, QVariantList{-18.0, -24.0},
                      QVariantList{-6.0, -10.0});
    BareMeter bare(m);
    bare.resize(m.size());
    bare.show();
    QApplication::processEvents();
    measure(state, [&] { bare.repaint(); });
}
BENCHMARK(BM_BareMeterRepaint)->Arg(1000)->Arg(340)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- bookmarks

// The process's resident memory in MiB.
double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024.0;
        }
    }
    return 0;
}

QVariantMap bookmarks_state(int n) {
    QVariantList list;
    for (int i = 1; i <= n; ++i)
        list << QVariantMap{{"bookmark_id", i},
                            {"playlist_id", 1},
                            {"track_id", i},
                            {"position", 0.5},
                            {"track_metadata", QVariantMap{{"title", QStringLiteral("Chapter %1").arg(i)},
                                                           {"artist", i % 3 ? "Sea Tales" : "Storm"},
                                                           {"album", "Book"}}},
                            {"state", "track_valid"},
                            {"created_at", qlonglong(1797595200000LL)}};
    return QVariantMap{{"bookmarks", list}, {"last_playing_bookmark", QVariant()}};
}

void BM_BookmarksSetState10k(benchmark::State& state) {
    ensure_gui_app();
    BookmarksMainWidget panel;
    panel.resize(312, 600);
    panel.show();
    const QVariantMap s = bookmarks_state(10000);
    QApplication::processEvents();
    const double before = rss_mib();
    measure(state, [&] {
        panel.set_state(s);
        QApplication::processEvents();
    });
    state.counters["rss_growth_mib"] = rss_mib() - before;
}
BENCHMARK(BM_BookmarksSetState10k)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BookmarksFilterKeystroke10k(benchmark::State& state) {
    ensure_gui_app();
    BookmarksMainWidget panel;
    panel.resize(312, 600);
    panel.show();
    panel.set_state(bookmarks_state(10000));
    bool flip = false;
    measure(state, [&] {
        panel.set_filter_text((flip = !flip) ? QStringLiteral("sea") : QStringLiteral("se"));
        QApplication::processEvents();
    });
}
BENCHMARK(BM_BookmarksFilterKeystroke10k)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_BareListWidget10k(benchmark::State& state) {
    ensure_gui_app();
    QListWidget list;
    list.resize(312, 600);
    list.show();
    QStringList titles;
    for (int i = 1; i <= 10000; ++i) titles << QStringLiteral("Sea Tales - Book - Chapter %1").arg(i);
    measure(state, [&] {
        list.clear();
        list.addItems(titles);
        QApplication::processEvents();
    });
}
BENCHMARK(BM_BareListWidget10k)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bare peer of a filter keystroke: the same titles in a plain list, each row hidden or shown
// by a case-blind match of the same texts the panel searches.
void BM_BareListWidgetFilterKeystroke10k(benchmark::State& state) {
    ensure_gui_app();
    QListWidget list;
    list.resize(312, 600);
    list.show();
    for (int i = 1; i <= 10000; ++i)
        list.addItem(QStringLiteral("Chapter %1 %2 Book").arg(i).arg(i % 3 ? "Sea Tales" : "Storm"));
    QApplication::processEvents();
    bool flip = false;
    measure(state, [&] {
        const QString filter = (flip = !flip) ? QStringLiteral("sea") : QStringLiteral("se");
        for (int row = 0; row < list.count(); ++row)
            list.setRowHidden(row, !list.item(row)->text().contains(filter, Qt::CaseInsensitive));
        QApplication::processEvents();
    });
    int shown = 0;
    for (int row = 0; row < list.count(); ++row) shown += list.isRowHidden(row) ? 0 : 1;
    state.counters["rows_shown"] = shown;
}
BENCHMARK(BM_BareListWidgetFilterKeystroke10k)->UseManualTime()->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- ten seconds of playing

// Runs an event loop for `seconds` with a 60 Hz repaint of `paint` and a 20 Hz `feed`; returns
// the GUI thread's processor time over the wall time. Between timers the thread waits in the
// loop as the program's does, so what it uses is the work the timers start.
template <class Paint, class Feed>
double playing_share(double seconds, Paint paint, Feed feed) {
    QTimer frame, data;
    frame.setTimerType(Qt::PreciseTimer);
    data.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frame, &QTimer::timeout, paint);
    QObject::connect(&data, &QTimer::timeout, feed);
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    end.setTimerType(Qt::PreciseTimer);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    frame.start(16);
    data.start(50);
    QElapsedTimer wall;
    wall.start();
    const double t0 = bench::thread_cpu_seconds();
    end.start(static_cast<int>(seconds * 1000));
    loop.exec();
    return (bench::thread_cpu_seconds() - t0) / (static_cast<double>(wall.elapsed()) / 1000.0);
}

void BM_PlayingTenSeconds(benchmark::State& state) {
    ensure_gui_app();
    WaveWidget w(QColor(255, 255, 255, 224), nullptr);
    w.resize(2048, 60);
    w.show();
    QApplication::processEvents();
    w.update_view();
    w.prepare_media(QStringLiteral("/books/chapter.mp3"));
    w.set_stream_mode(false);
    w.set_wave_animation_speed_ms(8000, false);
    w.begin_wave("w", "/books/chapter.mp3", 2048, 600000);
    StereoLevelMeter m;
    m.resize(1000, 14);
    m.show();
    for (auto _ : state) {
        int tick = 0;
        const double share = playing_share(10.0, [&] { w.viewport()->repaint(); m.repaint(); }, [&] {
            ++tick;
            w.set_duration_ms(600000);
            w.set_play_position(tick / 12000.0);
            const double rms = -20.0 - tick % 10;
            m.on_levels_frame(2, QVariantList{rms, rms - 3}, QVariantList{rms + 10, rms + 7});
            // The lines grow in as chunks come.
            if (tick <= 64) w.apply_chunk("w", (tick - 1) * 32, wave_values(32, -1), wave_values(32, 1));
        });
        state.SetIterationTime(10.0);
        state.counters["gui_core_pct"] = 100.0 * share;
    }
}
BENCHMARK(BM_PlayingTenSeconds)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BarePlayingTenSeconds(benchmark::State& state) {
    ensure_gui_app();
    WaveWidget like(QColor(255, 255, 255, 224), nullptr);
    fill_wave(like, 2048, 60);
    BareWave bare(2048, 60, like);
    like.hide();
    std::vector<QGraphicsLineItem*> lines;
    for (QGraphicsItem* it : bare.scene.items())
        if (auto* l = qgraphicsitem_cast<QGraphicsLineItem*>(it)) lines.push_back(l);
    auto* progress = bare.scene.addRect(0, 0, 0, 60, QPen(QColor(217, 116, 0, 32)), QBrush(QColor(217, 116, 0, 64)));
    StereoLevelMeter like_meter;
    like_meter.resize(1000, 14);
    like_meter.show();
    QApplication::processEvents();
    BareMeter meter(like_meter);
    meter.resize(1000, 14);
    meter.show();
    for (auto _ : state) {
        int tick = 0, frame = 0;
        const double share = playing_share(
            10.0,
            [&] {
                // The same growth: every line moves a little each frame for the first 8 s.
                if (++frame < 480)
                    for (std::size_t x = 0; x < lines.size(); ++x) {
                        const double k = frame / 480.0, h = 20.0 * k * (0.3 + 0.7 * std::abs(std::sin(x / 13.0)));
                        lines[x]->setLine(x, 30 - h, x, 30 + h);
                    }
                bare.view.viewport()->repaint();
                meter.repaint();
            },
            [&] {
                ++tick;
                progress->setRect(0, 0, 2048 * tick / 12000.0, 60);
                const double rms = -20.0 - tick % 10;
                like_meter.on_levels_frame(2, QVariantList{rms, rms - 3}, QVariantList{rms + 10, rms + 7});
            });
        state.SetIterationTime(10.0);
        state.counters["gui_core_pct"] = 100.0 * share;
    }
}
BENCHMARK(BM_BarePlayingTenSeconds)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vantoli
