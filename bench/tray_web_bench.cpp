// The tray's "Web interface" against a silent server: the browser remote runs on 127.0.0.1, and
// the open host (127.0.0.2, the same port) is a socket that takes connections and never answers,
// so the reload request can only end by its 0.6 s time-out. Reported: how long the command holds
// the GUI thread (the bound is 0.6 s), and the longest gap between two turns of the GUI thread's
// event loop (a 5 ms timer) from the command until the request has ended.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QSettings>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "support/private_home.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/tray/tray_controller.h"
#include "vantoli/ui/web/web_launcher.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

void ensure_app() {
    static test::PrivateHome home;
    static int argc = 1;
    static char name[] = "tray_web_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        register_resources();
        new QApplication(argc, argv);
        QCoreApplication::setOrganizationName("vantoli");
        QCoreApplication::setApplicationName("vantoli");
    }
}

// Listens on (address, port) with a backlog and never accepts: connections complete in the kernel
// and then hear nothing.
struct SilentServer {
    int fd = -1;
    bool listen_on(const char* address, int port) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return false;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address, &a.sin_addr);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 && ::listen(fd, 64) == 0;
    }
    ~SilentServer() {
        if (fd >= 0) ::close(fd);
    }
};

QAction* web_action(QMenu* menu) {
    for (QAction* a : menu->actions())
        if (a->data().toList().value(0).toString() == QLatin1String("CMD_SHOW_WEB_UI")) return a;
    return nullptr;
}

void BM_TrayWebInterfaceAgainstASilentServer(benchmark::State& state) {
    ensure_app();
    auto bus = std::make_shared<EventBus>(10000);
    QWidget main;
    auto* tray = new TrayController(&main);
    tray->event_bus = bus;
    int opened = 0;
    tray->open_url = [&](const QUrl&) { ++opened; };
    {
        QSettings s;
        s.setValue("web_ui/bind_host", "127.0.0.1");
        s.setValue("web_ui/open_host", "127.0.0.1");
        s.setValue("web_ui/port", 28765);
    }
    // The first start: the server, and where it runs.
    web_action(tray->context_menu)->trigger();
    const int port = QSettings().value("web_ui/port").toInt();
    SilentServer silent;
    if (!silent.listen_on("127.0.0.2", port)) {
        state.SkipWithError("cannot listen on 127.0.0.2");
        return;
    }
    QSettings().setValue("web_ui/open_host", "127.0.0.2");

    std::vector<double> hold, gap;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        web_action(tray->context_menu)->trigger();
        hold.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);

        // The loop's turns until the request has timed out (plus a margin), with a 5 ms timer.
        state.PauseTiming();
        QElapsedTimer since;
        since.start();
        qint64 last = 0, longest = 0;
        QTimer tick;
        tick.setInterval(5);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = since.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        tick.start();
        while (since.elapsed() < 900) QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        tick.stop();
        gap.push_back(static_cast<double>(longest) * 1e-3);
        state.ResumeTiming();
    }
    state.counters["gui_hold_ms_median"] = bench::median_of(hold) * 1e3;
    state.counters["gui_hold_ms_max"] = *std::max_element(hold.begin(), hold.end()) * 1e3;
    state.counters["loop_gap_ms_max"] = *std::max_element(gap.begin(), gap.end()) * 1e3;
    state.counters["pages_opened"] = opened;
    bus->shutdown(2.0);
}
BENCHMARK(BM_TrayWebInterfaceAgainstASilentServer)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
