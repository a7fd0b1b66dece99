// The browser remote's costs.
//
// BM_WebProgressFanOut: 50 WebSocket pages while TRE_PROGRESS is posted 20 times a second for
// 10 s. Counters: the bus and server threads' processor time as a share of one core, the same
// for a bare QWebSocketServer sending the same text to 50 pages of its own in the same run, their
// ratio, whether every page got every frame in order, and the delivery p99 (post to receipt).
//
// BM_WebPlaylistGrowth: a 100,000-track playlist grown by PLE_TRACKS_ADDED events of 512 tracks
// through the router into the browser's playlists view, timed per event on the calling thread
// (which stands for the bus thread), apart for the process's first growth and the later ones:
// the mean, p99 and worst of the thread's processor time per event, the worst wall time, the
// fresh memory pages touched per event, a fixed control's worst-to-median spread, and the load.
//
// BM_WebSnapshotText: one snapshot of that playlist turned into frame text, against building and
// dumping the same data as ordered_json in a plain loop, in turns in the same run.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/ui/web/web_app.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int PAGES = 50;
constexpr int RATE_HZ = 20;
constexpr int SECONDS = 10;
constexpr int FRAMES = RATE_HZ * SECONDS;
constexpr std::int64_t START_MARKER = 987661;
constexpr std::int64_t END_MARKER = 987662;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Pages on a thread of their own, so their work is not counted: each keeps the sequence numbers
// it received (carried in "duration_ms") and when.
class PageFarm : public QThread {
public:
    explicit PageFarm(QUrl url) : _url(std::move(url)) {}
    std::mutex m;
    std::vector<std::vector<std::pair<std::int64_t, std::int64_t>>> got;  // per page: (seq, ns)
    std::atomic<int> connected{0};

protected:
    void run() override {
        std::vector<std::unique_ptr<QWebSocket>> pages;
        {
            std::lock_guard g(m);
            got.assign(PAGES, {});
        }
        for (int i = 0; i < PAGES; ++i) {
            auto ws = std::make_unique<QWebSocket>();
            QObject::connect(ws.get(), &QWebSocket::connected, [this] { connected.fetch_add(1); });
            QObject::connect(ws.get(), &QWebSocket::textMessageReceived, [this, i](const QString& t) {
                const std::int64_t at = now_ns();
                const qsizetype k = t.indexOf(QLatin1String("\"duration_ms\":"));
                if (k < 0 || !t.contains(QLatin1String("transport_progress"))) return;
                const std::int64_t seq = t.mid(k + 14).section(QLatin1Char('}'), 0, 0).toLongLong();
                std::lock_guard g(m);
                got[std::size_t(i)].emplace_back(seq, at);
            });
            ws->open(_url);
            pages.push_back(std::move(ws));
        }
        exec();
    }

private:
    QUrl _url;
};

// A bare QWebSocketServer on its own thread that sends a given text to all its pages.
class BareServer : public QThread {
public:
    std::atomic<QObject*> anchor{nullptr};
    std::atomic<int> port{0};
    std::vector<QWebSocket*> clients;  // server thread only

protected:
    void run() override {
        QObject a;
        QWebSocketServer server("bare", QWebSocketServer::NonSecureMode);
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QWebSocketServer::newConnection, &a, [this, &server] {
            while (server.hasPendingConnections()) clients.push_back(server.nextPendingConnection());
        });
        port.store(server.serverPort());
        anchor.store(&a);
        exec();
        anchor.store(nullptr);
    }
};

template <typename F>
void on_thread(QObject* anchor, F&& f) {
    std::promise<void> done;
    auto fut = done.get_future();
    QMetaObject::invokeMethod(
        anchor,
        [&] {
            f();
            done.set_value();
        },
        Qt::QueuedConnection);
    fut.get();
}

std::string progress_text(std::int64_t seq) {
    return WebBroadcaster::serialise("transport_progress", OrderedJson{{"pos_norm", 0.5}, {"duration_ms", seq}});
}

void wait_until(const std::function<bool()>& f) {
    while (!f()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Delivery {
    bool in_order = true;
    std::size_t frames = 0;
    double p99_ms = 0;
};

Delivery check(PageFarm& farm, const std::vector<std::int64_t>& posted_at) {
    Delivery d;
    std::vector<double> lat;
    std::lock_guard g(farm.m);
    d.frames = farm.got.empty() ? 0 : farm.got[0].size();
    for (const auto& page : farm.got) {
        if (page.size() != posted_at.size()) d.in_order = false;
        for (std::size_t i = 0; i < page.size(); ++i) {
            if (page[i].first != std::int64_t(i)) d.in_order = false;
            if (page[i].first >= 0 && std::size_t(page[i].first) < posted_at.size())
                lat.push_back(double(page[i].second - posted_at[std::size_t(page[i].first)]) / 1e6);
        }
    }
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        d.p99_ms = lat[std::min(lat.size() - 1, std::size_t(double(lat.size()) * 0.99))];
    }
    return d;
}

void BM_WebProgressFanOut(benchmark::State& state) {
    bench::ensure_core_app("web_ui_bench");
    for (auto _ : state) {
        auto bus = std::make_shared<EventBus>(100000);
        // The bus thread's processor time between two markers.
        std::mutex m;
        std::condition_variable cv;
        double bus_start = 0, bus_end = 0;
        bool bus_done = false;
        bus->subscribe(T_ALL, [&](const BusMessagePtr& msg) {
            if (msg->opcode == START_MARKER) bus_start = bench::thread_cpu_seconds();
            if (msg->opcode == END_MARKER) {
                std::lock_guard g(m);
                bus_end = bench::thread_cpu_seconds();
                bus_done = true;
                cv.notify_all();
            }
        });
        WebUiServerThread web(bus, nullptr, "127.0.0.1", 0);
        const int port = web.start_listening();
        PageFarm web_pages(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
        web_pages.start();
        BareServer bare;
        bare.start();
        wait_until([&] { return bare.anchor.load() != nullptr; });
        PageFarm bare_pages(QUrl(QString("ws://127.0.0.1:%1/").arg(bare.port.load())));
        bare_pages.start();
        wait_until([&] { return web_pages.connected.load() == PAGES && bare_pages.connected.load() == PAGES; });
        std::size_t bare_clients = 0;
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            on_thread(bare.anchor.load(), [&] { bare_clients = bare.clients.size(); });
        } while (bare_clients < PAGES);
        // Let the greetings pass.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));

        double web_server_cpu0 = 0, web_server_cpu1 = 0, bare_cpu0 = 0, bare_cpu1 = 0;
        web.run_on_server([&](WebApp&) { web_server_cpu0 = bench::thread_cpu_seconds(); });
        on_thread(bare.anchor.load(), [&] { bare_cpu0 = bench::thread_cpu_seconds(); });
        bus->post(BusMessage(T_ALL, START_MARKER));
        std::vector<std::int64_t> web_posted(FRAMES), bare_posted(FRAMES);
        const auto t0 = Clock::now();
        for (int i = 0; i < FRAMES; ++i) {
            std::this_thread::sleep_until(t0 + std::chrono::milliseconds(1000 / RATE_HZ) * i);
            web_posted[std::size_t(i)] = now_ns();
            bus->post(BusMessage(T_UI, TRE_PROGRESS,
                                 QVariantList{0.5, qlonglong(i), 2, QVariantList{}, QVariantList{}, QVariantList{},
                                              QVariantList{}, qlonglong(i)}));
            bare_posted[std::size_t(i)] = now_ns();
            const std::string text8 = progress_text(i);
            QMetaObject::invokeMethod(
                bare.anchor.load(),
                [&bare, text8] {
                    const QString text = QString::fromStdString(text8);
                    for (QWebSocket* c : bare.clients) c->sendTextMessage(text);
                },
                Qt::QueuedConnection);
        }
        bus->post(BusMessage(T_ALL, END_MARKER));
        {
            std::unique_lock g(m);
            cv.wait(g, [&] { return bus_done; });
        }
        wait_until([&] {
            std::lock_guard g1(web_pages.m), g2(bare_pages.m);
            for (const auto& p : web_pages.got)
                if (p.size() < FRAMES) return false;
            for (const auto& p : bare_pages.got)
                if (p.size() < FRAMES) return false;
            return true;
        });
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        web.run_on_server([&](WebApp&) { web_server_cpu1 = bench::thread_cpu_seconds(); });
        on_thread(bare.anchor.load(), [&] { bare_cpu1 = bench::thread_cpu_seconds(); });

        const double web_cpu = (bus_end - bus_start) + (web_server_cpu1 - web_server_cpu0);
        const double bare_cpu = bare_cpu1 - bare_cpu0;
        const Delivery wd = check(web_pages, web_posted);
        const Delivery bd = check(bare_pages, bare_posted);
        state.counters["web_cpu_pct_core"] = 100.0 * web_cpu / wall;
        state.counters["bare_cpu_pct_core"] = 100.0 * bare_cpu / wall;
        state.counters["cpu_ratio"] = bare_cpu > 0 ? web_cpu / bare_cpu : 0;
        state.counters["all_in_order"] = wd.in_order ? 1 : 0;
        state.counters["frames_per_page"] = double(wd.frames);
        state.counters["web_p99_ms"] = wd.p99_ms;
        state.counters["bare_p99_ms"] = bd.p99_ms;

        web_pages.quit();
        web_pages.wait();
        bare_pages.quit();
        bare_pages.wait();
        bare.quit();
        bare.wait();
        web.stop();
        bus->shutdown(2.0);
    }
}
BENCHMARK(BM_WebProgressFanOut)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

QList<TrackListItem> batch(std::int64_t first, int n) {
    QList<TrackListItem> rows;
    rows.reserve(n);
    for (int i = 0; i < n; ++i) {
        TrackListItem t;
        t.track_id = first + i;
        t.path = QString("/home/listener/books/Some Author/Some Long Book Title/%1 - chapter.mp3").arg(first + i);
        rows << t;
    }
    return rows;
}

QVariantList added_payload(std::int64_t pid, const QList<TrackListItem>& rows) {
    QVariantList pairs;
    pairs.reserve(rows.size());
    for (const TrackListItem& t : rows) pairs << QVariant(QVariantList{qlonglong(t.track_id), t.path});
    return QVariantList{qlonglong(pid), pairs};
}

struct EventCosts {
    std::vector<double> cpu_ms, wall_ms, control_ms;
    long faults = 0;
};

double mean_of(const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return v.empty() ? 0 : sum / double(v.size());
}

long thread_minor_faults() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return ru.ru_minflt;
}

// A fixed piece of work of about the size of one event, without memory to claim: timed beside
// every event, it shows how much of the spread is the machine's (a busy host stretches the
// thread's processor time too).
std::uint64_t control_work() {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint64_t i = 0; i < 400000; ++i) h = (h ^ i) * 1099511628211ull;
    return h;
}

void report(benchmark::State& state, const std::string& prefix, const EventCosts& c) {
    state.counters[prefix + "mean_cpu_ms"] = mean_of(c.cpu_ms);
    state.counters[prefix + "p99_cpu_ms"] = bench::quantile_of(c.cpu_ms, 0.99);
    state.counters[prefix + "worst_cpu_ms"] = bench::quantile_of(c.cpu_ms, 1.0);
    state.counters[prefix + "worst_wall_ms"] = bench::quantile_of(c.wall_ms, 1.0);
    state.counters[prefix + "faults_per_event"] = c.cpu_ms.empty() ? 0 : double(c.faults) / double(c.cpu_ms.size());
    const double control_median = bench::quantile_of(c.control_ms, 0.5);
    state.counters[prefix + "control_median_ms"] = control_median;
    state.counters[prefix + "control_worst_to_median"] =
        control_median > 0 ? bench::quantile_of(c.control_ms, 1.0) / control_median : 0;
}

void BM_WebPlaylistGrowth(benchmark::State& state) {
    bench::ensure_core_app("web_ui_bench");
    constexpr int TOTAL = 100000, CHUNK = 512;
    std::vector<QVariantList> events;
    for (int first = 1; first <= TOTAL; first += CHUNK)
        events.push_back(added_payload(1, batch(first, std::min(CHUNK, TOTAL - first + 1))));
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1) load = 0;
        std::fclose(f);
    }
    // The first growth meets memory the process has never used, as a running program does; the
    // later ones reuse what the earlier one gave back.
    EventCosts first, again;
    bool is_first = true;
    for (auto _ : state) {
        state.PauseTiming();
        EventCosts& costs = is_first ? first : again;
        is_first = false;
        auto bc = std::make_shared<WebBroadcaster>();
        QObject loop;
        bc->set_loop(&loop);  // frames are handed over as in the running server
        auto view = std::make_shared<WebPlaylistsView>(bc);
        PlaylistsUIRouter router(view);
        view->add_playlist(1, "big");
        state.ResumeTiming();
        for (const QVariantList& e : events) {
            const long f0 = thread_minor_faults();
            const double c0 = bench::thread_cpu_seconds();
            const auto t0 = Clock::now();
            router.on_bus_msg(BusMessage(T_UI, PLE_TRACKS_ADDED, e));
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const double c1 = bench::thread_cpu_seconds();
            costs.faults += thread_minor_faults() - f0;
            costs.cpu_ms.push_back((c1 - c0) * 1e3);
            costs.wall_ms.push_back(ms);
            state.PauseTiming();
            const double k0 = bench::thread_cpu_seconds();
            benchmark::DoNotOptimize(control_work());
            costs.control_ms.push_back((bench::thread_cpu_seconds() - k0) * 1e3);
            state.ResumeTiming();
        }
        state.PauseTiming();
        if (view->state()->playlists.at(0).track_count() != std::size_t(TOTAL)) {
            state.SkipWithError("the playlist did not get every track");
            return;
        }
        QCoreApplication::removePostedEvents(&loop);
        state.ResumeTiming();
    }
    // Per event, the thread's own processor time (what other work on a loaded machine does not
    // inflate, though a busy host still stretches it: see the control), its wall time and the
    // fresh memory pages it touched.
    report(state, "first_", first);
    report(state, "again_", again);
    state.counters["load_avg_1min"] = load;
}
BENCHMARK(BM_WebPlaylistGrowth)->Unit(benchmark::kMillisecond)->Iterations(3);

const QList<TrackListItem>& big_playlist() {
    static const QList<TrackListItem> rows = [] {
        QList<TrackListItem> r = batch(1, 100000);
        for (TrackListItem& t : r) {
            t.title = "Chapter title";
            t.artist = "Some Author";
            t.album = "Some Long Book Title";
            t.dur_ms = 1234567;
            t.sample_rate = 44100;
            t.bitrate = 128;
            t.channels = 2;
            t.file_size = 12345678;
            t.ext = "MP3";
        }
        return r;
    }();
    return rows;
}

// The reference: the same data, from the rows the playlist was made of, built as ordered_json in a
// plain loop and dumped with the frames' options.
std::string plain_ordered_json_text(const QList<TrackListItem>& rows, const std::vector<QString>& info) {
    OrderedJson tracks = OrderedJson::array();
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const TrackListItem& t = rows[i];
        OrderedJson o = OrderedJson::object();
        o["id"] = t.track_id;
        o["path"] = t.path.toStdString();
        o["title"] = t.title.toStdString();
        o["artist"] = t.artist.toStdString();
        o["album"] = t.album.toStdString();
        o["dur_ms"] = t.dur_ms;
        o["sample_rate"] = t.sample_rate;
        o["bitrate"] = t.bitrate;
        o["channels"] = t.channels;
        o["file_size"] = t.file_size;
        o["ext"] = t.ext.toStdString();
        o["technical_info"] = info[std::size_t(i)].toStdString();
        tracks.push_back(std::move(o));
    }
    OrderedJson entry = OrderedJson::object();
    entry["id"] = 1;
    entry["name"] = "big";
    entry["tracks"] = std::move(tracks);
    OrderedJson data = OrderedJson::object();
    data["active_id"] = 1;
    data["playlists"] = OrderedJson::array();
    data["playlists"].push_back(std::move(entry));
    OrderedJson frame = OrderedJson::object();
    frame["type"] = "playlists_snapshot";
    frame["data"] = std::move(data);
    return frame.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// One snapshot of the 100,000-track playlist turned into frame text as the server does it,
// against the plain loop above, in turns within each iteration (the first road alternating), so
// both meet the same load. Also the frame built as a JSON tree from the record and dumped, as it
// was done before. Counters: the medians in ms and the ratio of the server's road to the plain one.
void BM_WebSnapshotText(benchmark::State& state) {
    auto bc = std::make_shared<WebBroadcaster>();
    WebPlaylistsView view(bc);
    view.apply_snapshot(QVariantList{QVariant(QVariantList{qlonglong(1), "big", QVariant::fromValue(big_playlist())})},
                        1, 0, 0);
    const std::shared_ptr<const WebPlaylistsState> snap = view.state();
    const QList<TrackListItem>& rows = big_playlist();
    std::vector<QString> info;
    for (const TrackListItem& t : rows)
        info.push_back(format_media_technical_info(t.path, t.ext, qlonglong(t.sample_rate), qlonglong(t.bitrate),
                                                   qlonglong(t.channels), qlonglong(t.file_size), qlonglong(t.dur_ms)));
    // What the view hands to the broadcaster for this record.
    const WsMessage msg = WsMessage::written("playlists_snapshot", [snap](std::string& out) { write_json(out, *snap); });
    auto server_road = [&] { return WebBroadcaster::frame_text(msg); };
    auto plain_road = [&] { return plain_ordered_json_text(rows, info); };
    auto tree_road = [&] { return WebBroadcaster::serialise("playlists_snapshot", to_json(*snap)); };
    {
        const std::string a = server_road(), b = plain_road(), c = tree_road();
        if (a != b || a != c) {
            state.SkipWithError("the roads do not write the same text");
            return;
        }
        state.counters["bytes"] = double(a.size());
    }
    std::vector<double> server_ms, plain_ms, tree_ms;
    auto timed = [](const auto& road, std::vector<double>& into) {
        const auto t0 = Clock::now();
        const std::string text = road();
        benchmark::DoNotOptimize(text.data());
        into.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    int turn = 0;
    for (auto _ : state) {
        switch (turn++ % 3) {
            case 0:
                timed(server_road, server_ms), timed(plain_road, plain_ms), timed(tree_road, tree_ms);
                break;
            case 1:
                timed(plain_road, plain_ms), timed(tree_road, tree_ms), timed(server_road, server_ms);
                break;
            default:
                timed(tree_road, tree_ms), timed(server_road, server_ms), timed(plain_road, plain_ms);
                break;
        }
    }
    state.counters["server_ms"] = bench::median_of(server_ms);
    state.counters["plain_ms"] = bench::median_of(plain_ms);
    state.counters["tree_ms"] = bench::median_of(tree_ms);
    state.counters["server_to_plain"] = bench::median_of(server_ms) / bench::median_of(plain_ms);
    state.counters["tree_to_plain"] = bench::median_of(tree_ms) / bench::median_of(plain_ms);
}
BENCHMARK(BM_WebSnapshotText)->Unit(benchmark::kMillisecond)->Iterations(12)->UseRealTime();

}  // namespace
}  // namespace vantoli
