// The desktop window's view side, offscreen, in GUI-thread processor time:
// - one TRE_PROGRESS through the transport router and facade into both waveform views and the
//   level meter, the call alone and with the repaints it causes (window shown);
// - sync_audio_menu_state with 64 output devices and 3 back ends, once the menu holds them (the
//   rebuild every transport state event causes); it must create no action after the first call;
// - a PLE_SNAPSHOT of one 100,000-track playlist through the playlists router and facade into a
//   tab, beside appending the same rows to a track list model directly;
// - a PLE_TRACKS_ADDED of 512 rows into a tab, the call alone and with the repaint it causes
//   (tab shown);
// - the add dialogs' and drops' folder walk over 20,000 files in 400 folders, beside a plain
//   std::filesystem walk making the same tests (links not followed, extension in the list).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <cmath>

#include "bench_support.h"
#include "ui_bindings/qt/desktop_window_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/abstract/transport_abstract_view.h"
#include "vantoli/ui_bindings/core/transport_router.h"
#include "vantoli/ui/abstract/playlist_abstract_view.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui_bindings/core/playlists_router.h"
#include "vantoli/ui_bindings/qt/playlists_adapter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

namespace vantoli {
namespace {

// QApplication keeps references to argc and argv, so both are static and outlive this call. The
// instance test lets each benchmark call this first: only the first call builds the application,
// which then stays for the rest of the process.
void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "desktop_views_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        // Has to come before the constructor, which picks its platform plugin from this variable.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

// Member order matters: the view is built from the window and the router from the view, and
// destruction runs the other way round, so the window goes last.
struct TransportSide {
    test::TestWindow win;
    std::shared_ptr<TransportAbstractView> view = std::make_shared<TransportAbstractView>(win);
    TransportUIRouter router{view};
};

// The values depend on i alone, so runs are repeatable. For i = 234 the first value is 0.234 and
// rms is -24, giving the lists {-24, -25}, {-12, -13}, {-22, -23} and {-10, -11}.
BusMessage progress_event(int i) {
    const double rms = -20.0 - (i % 10);
    return BusMessage(T_UI, TRE_PROGRESS,
                      QVariantList{0.001 * (i % 1000), qlonglong(3600000), 2, QVariantList{rms, rms - 1.0},
                                   QVariantList{rms + 12.0, rms + 11.0}, QVariantList{rms + 2.0, rms + 1.0},
                                   QVariantList{rms + 14.0, rms + 13.0}, qlonglong(i)});
}

// The paint flag decides whether the event loop runs inside the timed span. With false, no events
// are processed between passes at all, so whatever the router call posts stays queued and
// uncounted.
void run_progress(benchmark::State& state, bool paint) {
    ensure_gui_app();
    TransportSide side;
    side.win.window.resize(900, 300);
    side.win.window.show();
    side.win.mini->show();
    side.win.wave->prepare_media(QStringLiteral("/books/chapter.mp3"));
    side.win.mini->wave_widget->prepare_media(QStringLiteral("/books/chapter.mp3"));
    std::vector<BusMessage> events;
    // Built ahead so that making a message is not timed. The loop goes round these 1000, so after
    // the first value reaches 0.999 it falls back to 0.
    for (int i = 0; i < 1000; ++i) events.push_back(progress_event(i));
    // Takes the showing, resizing and first paint out of the queue, which would otherwise be
    // charged to the first pass when painting is timed.
    QApplication::processEvents();
    std::size_t n = 0;
    for (auto _ : state) {
        const BusMessage& msg = events[n++ % events.size()];
        const double t0 = bench::thread_cpu_seconds();
        side.router.on_bus_msg(msg);
        if (paint) QApplication::processEvents();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["frames"] = static_cast<double>(side.win.meter->frames_seen());
}

void BM_ProgressIntoWaveViewsAndMeter(benchmark::State& state) { run_progress(state, false); }
void BM_ProgressIntoWaveViewsAndMeterWithRepaint(benchmark::State& state) { run_progress(state, true); }
// With manual time the report uses the values given to SetIterationTime, here the thread's
// processor time, instead of the library's own clock.
BENCHMARK(BM_ProgressIntoWaveViewsAndMeter)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressIntoWaveViewsAndMeterWithRepaint)->UseManualTime()->Unit(benchmark::kMicrosecond);

// findChildren searches recursively, so actions at any depth below root count; an action without
// root among its ancestors does not.
int count_actions(const QObject& root) { return static_cast<int>(root.findChildren<QAction*>().size()); }

void BM_SyncAudioMenuState64Devices3Backends(benchmark::State& state) {
    ensure_gui_app();
    TransportSide side;
    AudioMenuState full;
    QVariantList devices;
    // The explicit QVariant keeps each device as one nested entry; streaming a bare QVariantList
    // would append its four values to the outer list one by one.
    for (int i = 0; i < 64; ++i)
        devices << QVariant(QVariantList{QStringLiteral("Output device %1").arg(i), QStringLiteral("ALSA"), 2, i});
    full.devices = QVariant(devices);
    full.device_index = 5;
    full.samplerate = 48000;
    full.resample_enabled = 1;
    // The selected back end, ffav, is among the available ones; only bass is marked unavailable,
    // though all three entries carry the reason text.
    QVariantList backends;
    for (const char* id : {"ffav", "bass", "null"})
        backends << QVariantMap{{"backend_id", id}, {"display_name", QString::fromLatin1(id).toUpper()},
                                {"available", std::string(id) != "bass"}, {"unavailable_reason", "not installed"}};
    full.backends = backends;
    full.selected_backend_id = QStringLiteral("ffav");
    full.backend_switching = false;
    // The first call fills the menu outside the timing, and the count after it is the baseline.
    // Passes are then timed with the same unchanged state, and any difference in the count, fewer
    // actions as well as more, fails the benchmark.
    side.view->sync_audio_menu_state(full);
    const int actions = count_actions(side.win.window);
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        side.view->sync_audio_menu_state(full);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    const int created = count_actions(side.win.window) - actions;
    state.counters["actions_created_after_first"] = created;
    if (created != 0) state.SkipWithError("the rebuild created actions");
}
BENCHMARK(BM_SyncAudioMenuState64Devices3Backends)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- playlists

// The playlist tabs alone, as the playlists facade sees the window.
struct TabsOwner : DesktopViewOwner {
    // Held by value, so the widget lives as long as its owner. The owner must therefore be
    // declared before the view and router that work on it, as both users below do.
    MultiPlaylistsWidget tabs;
    MultiPlaylistsWidget* playlist_tabs() override { return &tabs; }
    void track_image_set(const QString&) override {}
    void track_info_update(const QString&, const QString&, const QString&, const QString&) override {}
    void track_info_clear() override {}
};

// Ids run from first to first + n - 1: chapter_rows(1, 2000) gives 1 to 2000, the first titled
// "Chapter 1". Path and title differ in each row, while artist, album and extension are the same
// throughout.
QList<TrackListItem> chapter_rows(std::int64_t first, int n) {
    QList<TrackListItem> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        TrackListItem t;
        t.track_id = first + i;
        t.path = QStringLiteral("/books/Some Author/Some Book/chapter %1.mp3").arg(first + i);
        t.title = QStringLiteral("Chapter %1").arg(first + i);
        t.artist = QStringLiteral("Some Author");
        t.album = QStringLiteral("Some Book");
        t.dur_ms = 1800000;
        t.ext = QStringLiteral("mp3");
        rows << t;
    }
    return rows;
}

// One message is built up front and sent again in each pass, so only the router's handling of it
// is timed, not the making of 100,000 rows.
void BM_Snapshot100kTracksIntoTab(benchmark::State& state) {
    ensure_gui_app();
    TabsOwner owner;
    auto view = std::make_shared<PlaylistsAbstractView>(owner);
    PlaylistsUIRouter router(view);
    // A list of playlists with a single entry: id, name and rows. The rows travel as one typed
    // QList inside a QVariant rather than as a variant for each row.
    const QVariantList lists{QVariant(QVariantList{qlonglong(0), QStringLiteral("Default"),
                                                   QVariant::fromValue(chapter_rows(1, 100000))})};
    const BusMessage snapshot(T_UI, PLE_SNAPSHOT, QVariantList{qlonglong(0), 0, 0, QVariant(lists)});
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        router.on_bus_msg(snapshot);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        // The tabs replaced go, as the event loop would delete them: processEvents alone leaves
        // deferred deletions posted outside any loop pending, and every snapshot then filled
        // fresh memory while the ones before it stayed.
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Taken after the last pass, so it tells whether the active tab ends with the 100,000 rows of
    // one snapshot.
    state.counters["rows"] = static_cast<double>(owner.tabs.active_widget()->_model->rows().size());
}
BENCHMARK(BM_Snapshot100kTracksIntoTab)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference for the snapshot. Each pass starts with an empty model that no view is attached
// to; the model's construction and destruction fall outside the timed span, the conversion of
// items to rows inside it.
void BM_Append100kRowsToModelDirectly(benchmark::State& state) {
    ensure_gui_app();
    const QList<TrackListItem> items = chapter_rows(1, 100000);
    for (auto _ : state) {
        TrackListModel model;
        const double t0 = bench::thread_cpu_seconds();
        std::vector<TrackRow> rows;
        rows.reserve(static_cast<size_t>(items.size()));
        for (const TrackListItem& it : items) rows.push_back(TrackRow::from_item(it));
        // The vector is handed over, not copied, and must not be read afterwards.
        model.append_items(std::move(rows));
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
}
BENCHMARK(BM_Append100kRowsToModelDirectly)->UseManualTime()->Unit(benchmark::kMillisecond);

// The tab is not reset between passes: after 100 of them 51,200 rows have been sent on top of the
// first 2000, so the number of passes affects the size of the list being added to.
void run_tracks_added(benchmark::State& state, bool paint) {
    ensure_gui_app();
    TabsOwner owner;
    owner.tabs.resize(800, 600);
    owner.tabs.show();
    auto view = std::make_shared<PlaylistsAbstractView>(owner);
    PlaylistsUIRouter router(view);
    // Creates playlist 0, which the added rows below name as their target.
    router.on_bus_msg(BusMessage(T_UI, PLE_SNAPSHOT,
                                 QVariantList{qlonglong(0), 0, 0,
                                              QVariant(QVariantList{QVariant(QVariantList{qlonglong(0), QStringLiteral("Default"),
                                                                                          QVariant::fromValue(chapter_rows(1, 2000))})})}));
    QApplication::processEvents();
    // Starts well above the seeded ids 1 to 2000 and moves on by 512 a pass, so no id or path is
    // sent twice: 1000000 to 1000511, then from 1000512.
    std::int64_t next = 1000000;
    for (auto _ : state) {
        QVariantList pairs;
        for (int i = 0; i < 512; ++i)
            pairs << QVariant(QVariantList{qlonglong(next + i), QStringLiteral("/books/new/chapter %1.mp3").arg(next + i)});
        next += 512;
        const BusMessage added(T_UI, PLE_TRACKS_ADDED, QVariantList{qlonglong(0), QVariant(pairs)});
        const double t0 = bench::thread_cpu_seconds();
        router.on_bus_msg(added);
        if (paint) QApplication::processEvents();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        // Without paint the repaint still happens, only after the clock has been read, so that
        // pending work does not pile up from pass to pass.
        if (!paint) QApplication::processEvents();
    }
}

void BM_TracksAdded512IntoTab(benchmark::State& state) { run_tracks_added(state, false); }
void BM_TracksAdded512IntoTabWithRepaint(benchmark::State& state) { run_tracks_added(state, true); }
BENCHMARK(BM_TracksAdded512IntoTab)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TracksAdded512IntoTabWithRepaint)->UseManualTime()->Unit(benchmark::kMicrosecond);

// 400 folders (20 top folders of 20 each) of 50 files, 45 of them media.
const QString& walk_tree() {
    // Static, so both walks share one tree, made on the first call; the folder is removed when the
    // object is destroyed at program exit.
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/desktop-views-bench-XXXXXX"));
    static bool made = false;
    if (!made) {
        for (int a = 0; a < 20; ++a)
            for (int b = 0; b < 20; ++b) {
                const QString folder = dir.path() + QStringLiteral("/Author %1/Book %2").arg(a).arg(b);
                QDir().mkpath(folder);
                for (int f = 0; f < 50; ++f) {
                    // Files 0 to 44 are chapters and 45 to 49 notes, which makes 18,000 .mp3 files
                    // among the 20,000. Opening for writing is enough to create them, so they stay
                    // empty.
                    QFile file(folder + (f < 45 ? QStringLiteral("/chapter %1.mp3") : QStringLiteral("/notes %1.txt")).arg(f));
                    if (file.open(QIODevice::WriteOnly)) file.close();
                }
            }
        made = true;
    }
    static const QString path = dir.path();
    return path;
}

// The tree is made before the loop and so is never timed. The count kept is that of the last pass,
// to be held against the plain walk's.
void BM_CollectAudioFiles20kFiles(benchmark::State& state) {
    const QString root = walk_tree();
    std::size_t n = 0;
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        n = collect_audio_files({root}).size();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_CollectAudioFiles20kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

// The iterator descends into folders by itself and by default does not follow links to folders.
void BM_PlainFilesystemWalk20kFiles(benchmark::State& state) {
    namespace fs = std::filesystem;
    const std::string root = walk_tree().toStdString();
    static const std::vector<std::string> exts{".mp3", ".flac", ".wav", ".aac", ".m4a", ".ogg", ".opus", ".wma",
                                               ".aiff", ".alac", ".m3u", ".m3u8", ".pls", ".xspf", ".cue"};
    std::size_t n = 0;
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // Looks at the entry itself, not at what a link points to, so a link to a media file
            // is skipped. Folders are skipped here too, but still walked.
            const fs::file_status st = it->symlink_status();
            if (!fs::is_regular_file(st)) continue;
            // The extension includes its dot, as the list does: "chapter 7.mp3" gives ".mp3" and
            // is kept, "notes 45.txt" gives ".txt" and is dropped.
            std::string ext = it->path().extension().string();
            // tolower is undefined for negative values, which a plain char can hold for non-ASCII
            // bytes, hence the cast.
            for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (std::find(exts.begin(), exts.end(), ext) != exts.end()) out.push_back(it->path().string());
        }
        n = out.size();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_PlainFilesystemWalk20kFiles)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
