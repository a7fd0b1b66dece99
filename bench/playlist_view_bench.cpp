// The track list on 100,000 tracks with 80-character paths and real-looking tags, offscreen, in
// GUI-thread processor time, each road beside a plain one doing the same work:
// - data() for the display, id and playing roles over every row, titled and untitled (base name),
//   beside QStandardItemModel::data() holding the same values;
// - set_filter_text with a text half the titles match and one nothing matches (every row's
//   technical line built while the list was idle, and reported), beside a plain loop making the
//   same six tests with the same case rule over the same lines;
// - the first paint: from apply_snapshot of one 100,000-track playlist to the shown list's first
//   finished paint; the row conversion beside a plain loop filling a vector;
// - a viewport repaint at random scroll positions beside a QListView on a QStandardItemModel with
//   the stock delegate, the rows the list's painter draws counted;
// - a full sort as 196 chunks of 512 on the shown list (median and worst chunk as counters), and
//   the placement alone beside a plain vector placement;
// - removing 50,000 ids beside std::erase_if over a hash set; set_now_playing "center" on the last
//   row;
// - the steps of an import on the shown list scrolled to its middle: a page of 512 new rows, then
//   a merge of scanned tags for 1,000 rows around the screen, each until the list is idle (the
//   worst and the median as counters), beside a QListView set up as the list is, with the same
//   painter and filter, which lays its rows out itself.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QPaintEvent>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QStandardItemModel>
#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "bench_support.h"
#include "vantoli/ui/widgets/playlist_fast.h"
#include "vantoli/ui/widgets/playlists_widget.h"

namespace vantoli {
namespace {

constexpr int N = 100000;

void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "playlist_view_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

// 100,000 chapters of 2,000 books: paths of 80 characters, tags as a tagger writes them.
const QList<TrackListItem>& collection(bool titled) {
    static const auto make = [](bool with_titles) {
        QList<TrackListItem> out;
        out.reserve(N);
        static const char* const authors[] = {"Frank Herbert", "Jane Austen", "Leo Tolstoy", "Ursula K. Le Guin",
                                              "Fyodor Dostoevsky", "Mary Shelley", "Herman Melville", "Toni Morrison"};
        for (int i = 0; i < N; ++i) {
            TrackListItem t;
            t.track_id = i + 1;
            const int book = i / 50, chapter = i % 50 + 1;
            QString path = QStringLiteral("/home/listener/Audiobooks/%1/Book %2/Track %3 - part")
                               .arg(QLatin1String(authors[book % 8]))
                               .arg(book, 4, 10, QLatin1Char('0'))
                               .arg(chapter, 2, 10, QLatin1Char('0'));
            while (path.size() < 76) path += QLatin1Char('x');
            t.path = path + QStringLiteral(".mp3");
            t.meta_ver = 1;
            if (with_titles) {
                // Half the titles say "Chapter", half "Part", so a search for chapter finds half.
                t.title = (i % 2 == 0 ? QStringLiteral("Chapter %1 of book %2") : QStringLiteral("Part %1 of book %2"))
                              .arg(chapter)
                              .arg(book);
                t.artist = QLatin1String(authors[book % 8]);
                t.album = QStringLiteral("Book %1").arg(book);
            }
            t.dur_ms = 600000 + (i % 997) * 1000;
            t.sample_rate = 44100;
            t.bitrate = 64000;
            t.channels = 2;
            t.file_size = 4800000 + i;
            t.ext = QStringLiteral("mp3");
            out << t;
        }
        return out;
    };
    static const QList<TrackListItem> titled_rows = make(true), untitled_rows = make(false);
    return titled ? titled_rows : untitled_rows;
}

QVariant snapshot_of(const QList<TrackListItem>& rows) {
    return QVariantList{QVariantList{qlonglong(0), QStringLiteral("Default"), QVariant::fromValue(rows)}};
}

// ---------------------------------------------------------------- data()

void run_data(benchmark::State& state, bool titled) {
    ensure_gui_app();
    TrackListModel model;
    model.append_items(collection(titled));
    model.set_playing_track_id(N / 2);
    QStandardItemModel plain;
    for (const TrackListItem& t : collection(titled)) {
        auto* item = new QStandardItem(t.title.isEmpty() ? _basename(t.path) : t.title);
        item->setData(QVariant::fromValue<qlonglong>(t.track_id), TrackListModel::TrackIdRole);
        item->setData(t.track_id == N / 2, TrackListModel::PlayingRole);
        plain.appendRow(item);
    }
    const auto sweep = [](const QAbstractItemModel& m) {
        qsizetype sink = 0;
        for (int r = 0; r < N; ++r) {
            const QModelIndex at = m.index(r, 0);
            sink += at.data(Qt::DisplayRole).toString().size();
            sink += at.data(TrackListModel::TrackIdRole).toLongLong();
            sink += at.data(TrackListModel::PlayingRole).toBool();
        }
        return sink;
    };
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        double t0 = bench::thread_cpu_seconds();
        benchmark::DoNotOptimize(sweep(model));
        ours += bench::thread_cpu_seconds() - t0;
        t0 = bench::thread_cpu_seconds();
        benchmark::DoNotOptimize(sweep(plain));
        theirs += bench::thread_cpu_seconds() - t0;
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["model_ms"] = 1000.0 * ours / static_cast<double>(state.iterations());
    state.counters["standard_ms"] = 1000.0 * theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
}
void BM_DataEveryRowTitled(benchmark::State& s) { run_data(s, true); }
void BM_DataEveryRowUntitled(benchmark::State& s) { run_data(s, false); }
BENCHMARK(BM_DataEveryRowTitled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DataEveryRowUntitled)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------- filter

void run_filter(benchmark::State& state, const QString& text) {
    ensure_gui_app();
    PlaylistWidget w;
    w.apply_tracks_page(collection(true), N, 1);
    // The rows' technical lines are made while the GUI thread is idle after the rows come, before
    // anyone types; that work is reported beside the keystrokes.
    double idle_fill = 0, idle_slice_max = 0;
    int idle_slices = 0;
    while (!w._model->info_lines_ready()) {
        const double s0 = bench::thread_cpu_seconds();
        QApplication::processEvents();
        const double spent = bench::thread_cpu_seconds() - s0;
        idle_fill += spent;
        idle_slice_max = std::max(idle_slice_max, spent);
        ++idle_slices;
    }
    const QString needle = text.trimmed().toLower();
    const auto& rows = w._model->rows();
    // The plain loop gets the same lines, made once, as the list holds them.
    std::vector<QString> infos;
    infos.reserve(rows.size());
    for (const TrackRow& r : rows) {
        TrackRow copy = r;
        copy._info = QString();
        infos.push_back(fmt_info(copy));
    }
    const auto plain = [&] {
        int shown = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const TrackRow& r = rows[i];
            const auto has = [&](const QString& f) { return f.contains(needle, Qt::CaseInsensitive); };
            if (has(r.title.isEmpty() ? _basename(r.path) : r.title) || has(r.artist) || has(r.album) || has(r.path) ||
                has(r.ext) || has(infos[i]))
                ++shown;
        }
        return shown;
    };
    double ours = 0, theirs = 0, first = -1;
    int shown = 0;
    for (auto _ : state) {
        w.set_filter_text(QString());
        shown = w._proxy_model->rowCount();
        // The keystroke as the list sees it: the new text, the rows the view then asks for, and
        // the view's layout of them.
        double t0 = bench::thread_cpu_seconds();
        w.set_filter_text(text);
        shown = w._proxy_model->rowCount();
        w.view()->doItemsLayout();
        const double spent = bench::thread_cpu_seconds() - t0;
        ours += spent;
        // The first keystroke once the rows' lines are made; later ones the same.
        if (first < 0) first = spent;
        t0 = bench::thread_cpu_seconds();
        benchmark::DoNotOptimize(plain());
        theirs += bench::thread_cpu_seconds() - t0;
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["filter_ms"] = 1000.0 * ours / static_cast<double>(state.iterations());
    state.counters["first_ms"] = 1000.0 * first;
    if (state.iterations() > 1)
        state.counters["later_ms"] = 1000.0 * (ours - first) / static_cast<double>(state.iterations() - 1);
    state.counters["plain_ms"] = 1000.0 * theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
    state.counters["shown"] = shown;
    state.counters["idle_fill_ms"] = 1000.0 * idle_fill;
    state.counters["idle_slice_max_ms"] = 1000.0 * idle_slice_max;
    state.counters["idle_slices"] = idle_slices;
}
void BM_FilterHalfMatch(benchmark::State& s) { run_filter(s, QStringLiteral("Chapter")); }
void BM_FilterNothingMatches(benchmark::State& s) { run_filter(s, QStringLiteral("zzqy")); }
BENCHMARK(BM_FilterHalfMatch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_FilterNothingMatches)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// ---------------------------------------------------------------- first paint

// Counts finished paints of a viewport.
struct PaintWatch : QObject {
    int paints = 0;
    bool eventFilter(QObject* o, QEvent* e) override {
        const bool r = QObject::eventFilter(o, e);
        if (e->type() == QEvent::Paint) ++paints;
        return r;
    }
};

void BM_SnapshotToFirstPaint(benchmark::State& state) {
    ensure_gui_app();
    const QVariant snap = snapshot_of(collection(true));
    double conversion = 0, plain = 0;
    for (auto _ : state) {
        auto* tabs = new MultiPlaylistsWidget;
        tabs->resize(800, 600);
        tabs->show();
        QApplication::processEvents();
        QElapsedTimer wall;
        wall.start();
        const double t0 = bench::thread_cpu_seconds();
        tabs->apply_snapshot(snap, 0);
        PaintWatch watch;
        QWidget* port = tabs->active_widget()->view()->viewport();
        port->installEventFilter(&watch);
        while (watch.paints == 0) QApplication::processEvents();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        state.counters["wall_ms"] = static_cast<double>(wall.nsecsElapsed()) / 1e6;
        port->removeEventFilter(&watch);
        delete tabs;

        // The row conversion alone, beside a plain loop filling a vector with the same fields.
        const QList<TrackListItem>& items = collection(true);
        double c0 = bench::thread_cpu_seconds();
        TrackListModel m;
        m.append_items(items);
        conversion += bench::thread_cpu_seconds() - c0;
        c0 = bench::thread_cpu_seconds();
        std::vector<TrackRow> v;
        v.reserve(static_cast<size_t>(items.size()));
        for (const TrackListItem& t : items) v.push_back(TrackRow::from_item(t));
        benchmark::DoNotOptimize(v.data());
        plain += bench::thread_cpu_seconds() - c0;
    }
    state.counters["conversion_ms"] = 1000.0 * conversion / static_cast<double>(state.iterations());
    state.counters["plain_vector_ms"] = 1000.0 * plain / static_cast<double>(state.iterations());
    state.counters["conversion_ratio"] = conversion / plain;
}
BENCHMARK(BM_SnapshotToFirstPaint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------- repaint while scrolling

double repaint_at_random_positions(QAbstractItemView* view, int count) {
    QRandomGenerator rng(7);
    QScrollBar* bar = view->verticalScrollBar();
    double spent = 0;
    for (int i = 0; i < count; ++i) {
        bar->setValue(static_cast<int>(rng.bounded(bar->maximum() + 1)));
        const double t0 = bench::thread_cpu_seconds();
        view->viewport()->repaint();
        spent += bench::thread_cpu_seconds() - t0;
    }
    return spent / count;
}

// The list's own painter, counting the rows it is asked to paint.
struct CountingDelegate : TrackItemDelegate {
    using TrackItemDelegate::TrackItemDelegate;
    mutable long long rows_painted = 0;
    void paint(QPainter* p, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
        ++rows_painted;
        TrackItemDelegate::paint(p, o, i);
    }
};

void BM_ViewportRepaintMidScroll(benchmark::State& state) {
    ensure_gui_app();
    PlaylistWidget w;
    CountingDelegate counting(&w, w.settings);
    w.view()->setItemDelegate(&counting);
    w.apply_tracks_page(collection(true), N, 1);
    w.set_now_playing(N / 2, QStringLiteral("center"));
    w.resize(800, 600);
    w.show();
    QApplication::processEvents();
    QStandardItemModel plain;
    for (const TrackListItem& t : collection(true)) plain.appendRow(new QStandardItem(t.title));
    QListView stock;
    stock.setUniformItemSizes(true);
    stock.setModel(&plain);
    stock.resize(800, 600);
    stock.show();
    QApplication::processEvents();
    double ours = 0, theirs = 0;
    long long repaints = 0;
    counting.rows_painted = 0;
    for (auto _ : state) {
        repaints += 50;
        const double one = repaint_at_random_positions(w.view(), 50);
        ours += one;
        theirs += repaint_at_random_positions(&stock, 50);
        state.SetIterationTime(one);
    }
    state.counters["repaint_ms"] = 1000.0 * ours / static_cast<double>(state.iterations());
    state.counters["stock_ms"] = 1000.0 * theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
    // Counted: the rows the painter drew per repaint, beside the rows that fit the viewport (a
    // partly shown row at each edge counts).
    state.counters["rows_painted_per_repaint"] = static_cast<double>(counting.rows_painted) / static_cast<double>(repaints);
    state.counters["rows_in_view"] = std::ceil(static_cast<double>(w.view()->viewport()->height()) / 44.0) + 1;
    w.view()->setItemDelegate(w._delegate);
}
BENCHMARK(BM_ViewportRepaintMidScroll)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------- sort

std::vector<std::int64_t> shuffled_order() {
    std::vector<std::int64_t> ids(N);
    std::iota(ids.begin(), ids.end(), 1);
    std::shuffle(ids.begin(), ids.end(), std::mt19937(42));
    return ids;
}

void BM_FullSortIn512Chunks(benchmark::State& state) {
    ensure_gui_app();
    const std::vector<std::int64_t> order = shuffled_order();
    std::vector<double> chunks;
    for (auto _ : state) {
        PlaylistWidget w;
        w.apply_tracks_page(collection(true), N, 1);
        w.resize(800, 600);
        w.show();
        QApplication::processEvents();
        const double all0 = bench::thread_cpu_seconds();
        for (size_t at = 0; at < order.size(); at += 512) {
            const std::vector<std::int64_t> chunk(order.begin() + static_cast<std::ptrdiff_t>(at),
                                                  order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + 512)));
            const double t0 = bench::thread_cpu_seconds();
            w.apply_sort(static_cast<std::int64_t>(at), chunk);
            chunks.push_back(bench::thread_cpu_seconds() - t0);
        }
        QApplication::processEvents();
        state.SetIterationTime(bench::thread_cpu_seconds() - all0);
        if (w.get_tracks_ids() != order) state.SkipWithError("the sorted order is not the one sent");
    }
    state.counters["chunks"] = static_cast<double>(chunks.size()) / static_cast<double>(state.iterations());
    state.counters["median_chunk_ms"] = 1000.0 * bench::median_of(chunks);
    state.counters["worst_chunk_ms"] = 1000.0 * *std::max_element(chunks.begin(), chunks.end());
}
BENCHMARK(BM_FullSortIn512Chunks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// The placement alone, beside a plain placement on a vector of ids with a position map.
void BM_SortPlacementBesidePlainVector(benchmark::State& state) {
    ensure_gui_app();
    const std::vector<std::int64_t> order = shuffled_order();
    std::vector<TrackRow> base;
    for (const TrackListItem& t : collection(true)) base.push_back(TrackRow::from_item(t));
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        std::vector<TrackRow> rows = base;
        playlist_fast::TrackIndex index;
        index.reserve(N);
        for (int i = 0; i < N; ++i) index.insert(rows[static_cast<size_t>(i)].track_id, i);
        std::vector<std::int64_t> plain(N);
        std::iota(plain.begin(), plain.end(), 1);
        double this_run = 0;
        for (size_t at = 0; at < order.size(); at += 512) {
            const std::vector<std::int64_t> chunk(order.begin() + static_cast<std::ptrdiff_t>(at),
                                                  order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), at + 512)));
            double t0 = bench::thread_cpu_seconds();
            playlist_fast::apply_sort_chunk(rows, index, static_cast<std::int64_t>(at), chunk);
            const double spent = bench::thread_cpu_seconds() - t0;
            ours += spent;
            this_run += spent;
            // Plain: take the chunk's ids out and put them back at the cursor.
            t0 = bench::thread_cpu_seconds();
            const std::unordered_set<std::int64_t> in(chunk.begin(), chunk.end());
            std::vector<std::int64_t> rest;
            rest.reserve(plain.size());
            for (std::int64_t id : plain)
                if (!in.count(id)) rest.push_back(id);
            rest.insert(rest.begin() + static_cast<std::ptrdiff_t>(std::min(at, rest.size())), chunk.begin(), chunk.end());
            plain.swap(rest);
            theirs += bench::thread_cpu_seconds() - t0;
        }
        state.SetIterationTime(this_run);
        benchmark::DoNotOptimize(plain.data());
        std::vector<std::int64_t> placed;
        for (const TrackRow& r : rows) placed.push_back(r.track_id);
        if (placed != plain) state.SkipWithError("the placement differs from the plain one");
    }
    state.counters["placement_ms"] = 1000.0 * ours / static_cast<double>(state.iterations());
    state.counters["plain_ms"] = 1000.0 * theirs / static_cast<double>(state.iterations());
    state.counters["ratio"] = ours / theirs;
}
BENCHMARK(BM_SortPlacementBesidePlainVector)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

// ---------------------------------------------------------------- removal and now playing

void BM_Remove50kIdsAndMarkTheLastRow(benchmark::State& state) {
    ensure_gui_app();
    std::vector<std::int64_t> gone;
    for (std::int64_t id = 2; id <= N; id += 2) gone.push_back(id);
    double ours = 0, theirs = 0, mark = 0, again = 0;
    for (auto _ : state) {
        PlaylistWidget w;
        w.apply_tracks_page(collection(true), N, 1);
        w.resize(800, 600);
        w.show();
        QApplication::processEvents();
        double t0 = bench::thread_cpu_seconds();
        w.remove_tracks(gone);
        const double removal = bench::thread_cpu_seconds() - t0;
        ours += removal;

        std::vector<TrackRow> rows;
        for (const TrackListItem& t : collection(true)) rows.push_back(TrackRow::from_item(t));
        t0 = bench::thread_cpu_seconds();
        const std::unordered_set<std::int64_t> set(gone.begin(), gone.end());
        std::erase_if(rows, [&](const TrackRow& r) { return set.count(r.track_id) != 0; });
        theirs += bench::thread_cpu_seconds() - t0;

        // Marked once the list has been shown after the removal, as the next chapter is.
        QApplication::processEvents();
        const std::int64_t last = w.get_tracks_ids().back();
        t0 = bench::thread_cpu_seconds();
        w.set_now_playing(last, QStringLiteral("center"));
        mark += bench::thread_cpu_seconds() - t0;
        // The next chapter, once the list has been painted at the first.
        QApplication::processEvents();
        const std::int64_t before_last = w.get_tracks_ids()[w.get_tracks_ids().size() / 3];
        t0 = bench::thread_cpu_seconds();
        w.set_now_playing(before_last, QStringLiteral("center"));
        again += bench::thread_cpu_seconds() - t0;
        state.SetIterationTime(removal);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["remove_ms"] = 1000.0 * ours / n;
    state.counters["erase_if_ms"] = 1000.0 * theirs / n;
    state.counters["ratio"] = ours / theirs;
    state.counters["now_playing_center_ms"] = 1000.0 * mark / n;
    state.counters["next_center_ms"] = 1000.0 * again / n;
}
BENCHMARK(BM_Remove50kIdsAndMarkTheLastRow)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// ---------------------------------------------------------------- an import's steps

// A view whose layouts are timed in GUI-thread seconds.
template <class View>
struct TimedLayouts : View {
    std::vector<double> layouts;
    void doItemsLayout() override {
        layouts.push_back(bench::thread_cpu_seconds_of([this] { View::doItemsLayout(); }));
    }
};

struct ImportFigures {
    std::vector<double> deliveries;  // the page's and the merge's handling, as the bus delivers them
    std::vector<double> layouts;     // each layout of the view's, wherever it ran
    std::vector<double> idle;        // the events after each, until the list is idle
};

// `steps` import steps (a page, then a merge of tags) on `view`, shown over 100,000 rows
// scrolled to their middle.
template <class View>
ImportFigures import_steps(TimedLayouts<View>& view, int steps) {
    TrackListModel model;
    TrackFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    TrackItemDelegate painter;
    view.setModel(&proxy);
    view.setItemDelegate(&painter);
    view.resize(800, 600);
    view.show();
    model.append_items(collection(true));
    // The rows' technical lines are made in idle slices after the first fill; done before the
    // steps, so the steps' idle time is their own.
    while (!model.info_lines_ready()) QApplication::processEvents();
    view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum() / 2);
    QApplication::processEvents();
    view.layouts.clear();
    const int middle = N / 2;
    std::int64_t next_id = N + 1;
    ImportFigures f;
    const auto until_idle = [&] {
        f.idle.push_back(bench::thread_cpu_seconds_of([&] {
            for (int i = 0; i < 3; ++i) QApplication::processEvents();
            while (!model.info_lines_ready()) QApplication::processEvents();
        }));
    };
    for (int step = 0; step < steps; ++step) {
        std::vector<TrackRow> page;
        for (int i = 0; i < 512; ++i) {
            TrackListItem t = collection(true).at(i);
            t.track_id = next_id++;
            page.push_back(TrackRow::from_item(t));
        }
        std::vector<TrackRow> tags;
        for (int r = middle - 500; r < middle + 500; ++r) {
            TrackRow row = model.rows()[static_cast<size_t>(r)];
            row.meta_ver += 1;
            row.title = QStringLiteral("Chapter %1, step %2").arg(r).arg(step);
            tags.push_back(std::move(row));
        }
        f.deliveries.push_back(bench::thread_cpu_seconds_of([&] { model.append_items(std::move(page)); }));
        until_idle();
        f.deliveries.push_back(bench::thread_cpu_seconds_of([&] { model.update_items(tags); }));
        until_idle();
    }
    view.setModel(nullptr);
    f.layouts = view.layouts;
    return f;
}

void BM_ImportStepsOnALongList(benchmark::State& state) {
    ensure_gui_app();
    ImportFigures ours, theirs;
    const auto add = [](ImportFigures& to, const ImportFigures& from) {
        to.deliveries.insert(to.deliveries.end(), from.deliveries.begin(), from.deliveries.end());
        to.layouts.insert(to.layouts.end(), from.layouts.begin(), from.layouts.end());
        to.idle.insert(to.idle.end(), from.idle.begin(), from.idle.end());
    };
    for (auto _ : state) {
        TimedLayouts<TrackListView> list;
        const ImportFigures o = import_steps(list, 10);
        TimedLayouts<QListView> stock;
        stock.setSelectionMode(QAbstractItemView::ExtendedSelection);
        stock.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
        stock.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        stock.setUniformItemSizes(true);
        add(ours, o);
        add(theirs, import_steps(stock, 10));
        state.SetIterationTime(std::accumulate(o.deliveries.begin(), o.deliveries.end(), 0.0) +
                               std::accumulate(o.idle.begin(), o.idle.end(), 0.0));
    }
    const auto worst = [](const std::vector<double>& v) { return v.empty() ? 0.0 : 1000.0 * *std::max_element(v.begin(), v.end()); };
    const auto median = [](const std::vector<double>& v) { return v.empty() ? 0.0 : 1000.0 * bench::median_of(v); };
    const double steps = 10.0 * static_cast<double>(state.iterations());
    state.counters["delivery_worst_ms"] = worst(ours.deliveries);
    state.counters["layout_worst_ms"] = worst(ours.layouts);
    state.counters["layouts_per_step"] = static_cast<double>(ours.layouts.size()) / steps;
    state.counters["idle_median_ms"] = median(ours.idle);
    state.counters["listview_delivery_worst_ms"] = worst(theirs.deliveries);
    state.counters["listview_layout_worst_ms"] = worst(theirs.layouts);
    state.counters["listview_layout_median_ms"] = median(theirs.layouts);
    state.counters["listview_layouts_per_step"] = static_cast<double>(theirs.layouts.size()) / steps;
    state.counters["listview_idle_median_ms"] = median(theirs.idle);
}
BENCHMARK(BM_ImportStepsOnALongList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace vantoli
