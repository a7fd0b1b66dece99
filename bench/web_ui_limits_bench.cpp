// The browser remote under many pages, on a library of 20,000 tracks.
//
// BM_WebGreeting: pages connect one after the other and are greeted. Counters (medians): the
// server thread's processor time per page from its connect to its greeting (the WebSocket
// handshake included), the same before the library arrived (the handshake and the small states
// alone), against what sending the snapshot frame alone costs a bare QWebSocketServer (the
// frame's text already built), their ratio, the bus thread's processor time per page, and the
// snapshot requests the pages caused.
//
// BM_WebPingUnderPageFlood: 100 pages of one host connect at once while a client of another host
// asks "/api/v1/ping" without pause. Counters: the ping's median, p99 and worst time while the
// pages connect, how many pages were greeted (the rest are turned away: at the host's connection
// cap while 8 of its handshakes are under way, or at the page cap), the time until the last
// greeting, and the longest the server's loop spent on one event while the pages connected (from the start of
// one event it delivered to the start of the next, time it slept left out). A ping waits behind
// the other events of its turn of the loop as well: with many pages greeted at once, one write to
// each page's socket.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/web/web_app.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int TRACKS = 20000;
constexpr std::int64_t MARKER = 987671;

// A library of 20,000 tagged tracks in one playlist, as the playlists service's snapshot brings it.
QVariantList library_snapshot() {
    QList<TrackListItem> rows;
    rows.reserve(TRACKS);
    for (int i = 1; i <= TRACKS; ++i) {
        TrackListItem t;
        t.track_id = i;
        t.path = QString("/home/listener/books/Some Author/Some Long Book Title/%1 - chapter.mp3").arg(i);
        t.title = QString("Chapter %1").arg(i);
        t.artist = "Some Author";
        t.album = "Some Long Book Title";
        t.dur_ms = 1234567;
        t.sample_rate = 44100;
        t.bitrate = 128;
        t.channels = 2;
        t.file_size = 12345678;
        t.ext = "MP3";
        rows << t;
    }
    return QVariantList{qlonglong(1), qlonglong(0), qlonglong(0),
                        QVariantList{QVariant(QVariantList{qlonglong(1), "Library", QVariant::fromValue(rows)})}};
}

// Runs `f` on the thread of `anchor` and waits for it.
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

// A thread with its own loop, where the pages live, so their work is not counted.
class ClientThread : public QThread {
public:
    std::atomic<QObject*> anchor{nullptr};

protected:
    void run() override {
        QObject a;
        anchor.store(&a);
        exec();
        anchor.store(nullptr);
    }
};

// The server's and the bus thread's processor time, read on those threads.
struct Cpu {
    double server = 0, bus = 0;
};

Cpu cpu_now(WebUiServerThread& web, EventBus& bus, std::mutex& m, std::condition_variable& cv, double& bus_cpu,
            bool& bus_seen) {
    Cpu c;
    web.run_on_server([&](WebApp&) { c.server = bench::thread_cpu_seconds(); });
    {
        std::unique_lock g(m);
        bus_seen = false;
    }
    bus.post(BusMessage(T_ALL, MARKER));
    std::unique_lock g(m);
    cv.wait(g, [&] { return bus_seen; });
    c.bus = bus_cpu;
    return c;
}

void BM_WebGreeting(benchmark::State& state) {
    bench::ensure_core_app("web_ui_limits_bench");
    auto bus = std::make_shared<EventBus>(100000);
    std::mutex m;
    std::condition_variable cv;
    double bus_cpu = 0;
    bool bus_seen = false;
    std::atomic<int> snapshot_requests{0};
    bus->subscribe(T_ALL, [&](const BusMessagePtr& msg) {
        if (msg->opcode == PL_GET_SNAPSHOT && msg->target == T_PLAYLISTS_SERVICE) snapshot_requests.fetch_add(1);
        if (msg->opcode == MARKER) {
            std::lock_guard g(m);
            bus_cpu = bench::thread_cpu_seconds();
            bus_seen = true;
            cv.notify_all();
        }
    });
    WebUiServerThread web(bus, nullptr, "127.0.0.1", 0);
    const int port = web.start_listening();
    ClientThread clients;
    clients.start();
    while (!clients.anchor.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // One page, connected and greeted, then gone: the server's and the bus's processor time.
    auto greet_one = [&](std::vector<double>& server_ms, std::vector<double>& bus_ms) {
        const Cpu c0 = cpu_now(web, *bus, m, cv, bus_cpu, bus_seen);
        std::atomic<bool> greeted{false};
        QWebSocket* page = nullptr;
        on_thread(clients.anchor.load(), [&] {
            page = new QWebSocket();
            QObject::connect(page, &QWebSocket::textMessageReceived, [&](const QString& t) {
                if (t.contains(QLatin1String("\"type\":\"waveform_state\""))) greeted.store(true);
            });
            page->open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
        });
        while (!greeted.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const Cpu c1 = cpu_now(web, *bus, m, cv, bus_cpu, bus_seen);
        server_ms.push_back((c1.server - c0.server) * 1e3);
        bus_ms.push_back((c1.bus - c0.bus) * 1e3);
        on_thread(clients.anchor.load(), [&] { delete page; });
    };
    // The handshake and the small states alone, before the library arrives.
    std::vector<double> empty_ms, empty_bus_ms;
    for (int i = 0; i < 10; ++i) greet_one(empty_ms, empty_bus_ms);

    bus->post(BusMessage(T_UI, PLE_SNAPSHOT, library_snapshot()));
    QString frame;
    while (frame.isEmpty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        web.run_on_server([&](WebApp& app) {
            auto rec = app.controller().playlists_view->record();
            if (rec->state()->playlists.size() == 1) frame = QString::fromUtf8(rec->snapshot_frame().text->payload());
        });
    }

    // The reference: a bare server sending the same text to one page of its own.
    QWebSocketServer* bare = nullptr;
    QWebSocket* bare_page = nullptr;
    std::atomic<bool> bare_ready{false};
    std::atomic<std::int64_t> bare_received{0};
    ClientThread bare_thread;
    bare_thread.start();
    while (!bare_thread.anchor.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    on_thread(bare_thread.anchor.load(), [&] {
        bare = new QWebSocketServer("bare", QWebSocketServer::NonSecureMode);
        bare->listen(QHostAddress::LocalHost, 0);
        QObject::connect(bare, &QWebSocketServer::newConnection, [&] {
            bare_page = bare->nextPendingConnection();
            bare_ready.store(true);
        });
    });
    QWebSocket* bare_client = nullptr;
    on_thread(clients.anchor.load(), [&] {
        bare_client = new QWebSocket();
        QObject::connect(bare_client, &QWebSocket::textMessageReceived,
                         [&](const QString& t) { bare_received.fetch_add(t.size()); });
        bare_client->open(QUrl(QString("ws://127.0.0.1:%1/").arg(bare->serverPort())));
    });
    while (!bare_ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::vector<double> greet_ms, bus_ms, send_ms;
    const int requests_before = snapshot_requests.load();
    int pages = 0;
    for (auto _ : state) {
        greet_one(greet_ms, bus_ms);
        ++pages;

        // The same snapshot text sent once by the bare server. A text this long leaves the socket
        // over many turns of the bare server's loop, so its cost is read once the page has it all,
        // as the greeting's is.
        const std::int64_t got0 = bare_received.load();
        double s0 = 0, s1 = 0;
        on_thread(bare_thread.anchor.load(), [&] {
            s0 = bench::thread_cpu_seconds();
            bare_page->sendTextMessage(frame);
        });
        while (bare_received.load() < got0 + frame.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        on_thread(bare_thread.anchor.load(), [&] { s1 = bench::thread_cpu_seconds(); });
        send_ms.push_back((s1 - s0) * 1e3);
    }
    state.counters["greet_server_cpu_ms"] = bench::median_of(greet_ms);
    state.counters["greet_empty_server_cpu_ms"] = bench::median_of(empty_ms);
    state.counters["greet_bus_cpu_ms"] = bench::median_of(bus_ms);
    state.counters["bare_send_cpu_ms"] = bench::median_of(send_ms);
    state.counters["greet_to_send"] = bench::median_of(send_ms) > 0 ? bench::median_of(greet_ms) / bench::median_of(send_ms) : 0;
    state.counters["snapshot_requests"] = snapshot_requests.load() - requests_before;
    state.counters["pages"] = pages;
    state.counters["snapshot_bytes"] = double(frame.size());

    on_thread(clients.anchor.load(), [&] { delete bare_client; });
    on_thread(bare_thread.anchor.load(), [&] {
        delete bare_page;
        delete bare;
    });
    clients.quit();
    clients.wait();
    bare_thread.quit();
    bare_thread.wait();
    web.stop();
    bus->shutdown(2.0);
}
BENCHMARK(BM_WebGreeting)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

// The longest event of one thread's loop: from the start of one event delivered on it to the start
// of the next, leaving out the time the loop slept in between.
struct LoopWatch {
    static inline std::atomic<QThread*> thread{nullptr};
    static inline std::atomic<std::int64_t> longest_ns{0};
    static inline thread_local Clock::time_point last{};
    static inline thread_local bool slept = true;

    // The time since the last event began counts as that event's.
    static void close_event(Clock::time_point now) {
        if (slept) return;
        const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last).count();
        std::int64_t seen = longest_ns.load();
        while (ns > seen && !longest_ns.compare_exchange_weak(seen, ns)) {
        }
    }
    static bool on_event(void**) {
        if (QThread::currentThread() != thread.load()) return false;
        const auto now = Clock::now();
        close_event(now);
        slept = false;
        last = now;
        return false;  // the event is delivered as ever
    }
    // Watches the calling thread's loop from now on.
    static void watch_this_thread() {
        static const bool registered = QInternal::registerCallback(QInternal::EventNotifyCallback, &LoopWatch::on_event);
        (void)registered;
        slept = true;
        QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [] {
            close_event(Clock::now());
            slept = true;
        });
        thread.store(QThread::currentThread());
    }
    static void reset() { longest_ns.store(0); }
};

// One GET on a kept connection: the time until its whole answer is in, in ms; -1 on a failure.
double ping_once(int fd) {
    static const std::string request = "GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto t0 = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return -1;
    std::string in;
    char buf[4096];
    while (in.find("{\"ok\":true}") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return -1;
        in.append(buf, std::size_t(n));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_WebPingUnderPageFlood(benchmark::State& state) {
    bench::ensure_core_app("web_ui_limits_bench");
    constexpr int PAGES = 100;
    for (auto _ : state) {
        auto bus = std::make_shared<EventBus>(100000);
        WebUiServerThread web(bus, nullptr, "127.0.0.1", 0);
        const int port = web.start_listening();
        bus->post(BusMessage(T_UI, PLE_SNAPSHOT, library_snapshot()));
        bool loaded = false;
        while (!loaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            web.run_on_server([&](WebApp& app) {
                loaded = app.controller().playlists_view->state()->playlists.size() == 1;
            });
        }

        web.run_on_server([](WebApp&) { LoopWatch::watch_this_thread(); });

        // The pinging client is a host of its own: the flood's host holds no more than its own
        // share of the connections.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(quint16(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
            ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ping_once(fd) < 0) {
            state.SkipWithError("no ping");
            return;
        }

        ClientThread clients;
        clients.start();
        while (!clients.anchor.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::atomic<int> greeted{0}, ended{0};
        std::atomic<std::int64_t> last_greeting_ns{0};
        std::vector<QWebSocket*> pages;
        std::atomic<bool> flood_done{false};
        std::vector<double> pings;
        bool ping_failed = false;
        std::thread pinger([&] {
            while (!flood_done.load()) {
                const double ms = ping_once(fd);
                if (ms < 0) {
                    ping_failed = true;
                    return;
                }
                pings.push_back(ms);
            }
        });
        web.run_on_server([](WebApp&) { LoopWatch::reset(); });
        const auto t0 = Clock::now();
        on_thread(clients.anchor.load(), [&] {
            for (int i = 0; i < PAGES; ++i) {
                auto* ws = new QWebSocket();
                QObject::connect(ws, &QWebSocket::textMessageReceived, [&](const QString& t) {
                    if (!t.contains(QLatin1String("\"type\":\"waveform_state\""))) return;
                    greeted.fetch_add(1);
                    last_greeting_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
                });
                QObject::connect(ws, &QWebSocket::disconnected, [&] { ended.fetch_add(1); });
                ws->open(QUrl(QString("ws://127.0.0.1:%1/ws").arg(port)));
                pages.push_back(ws);
            }
        });
        // Every page is either greeted or turned away.
        while (greeted.load() + ended.load() < PAGES) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        flood_done.store(true);
        const double loop_longest_ms = double(LoopWatch::longest_ns.load()) / 1e6;
        pinger.join();
        ::close(fd);
        if (ping_failed) state.SkipWithError("a ping failed during the flood");
        state.counters["ping_median_ms"] = bench::median_of(pings);
        state.counters["ping_p99_ms"] = bench::quantile_of(pings, 0.99);
        state.counters["ping_worst_ms"] = bench::quantile_of(pings, 1.0);
        state.counters["pings"] = double(pings.size());
        state.counters["pages_greeted"] = greeted.load();
        state.counters["pages_turned_away"] = PAGES - greeted.load();
        state.counters["last_greeting_ms"] = double(last_greeting_ns.load()) / 1e6;
        state.counters["loop_longest_event_ms"] = loop_longest_ms;

        on_thread(clients.anchor.load(), [&] {
            for (QWebSocket* ws : pages) delete ws;
        });
        clients.quit();
        clients.wait();
        web.stop();
        bus->shutdown(2.0);
    }
}
BENCHMARK(BM_WebPingUnderPageFlood)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace vantoli
