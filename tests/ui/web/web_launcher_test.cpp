// Starting the browser remote beside the desktop: the port search, the one server per process
// on its "VantoliWebUI" thread, a bind that fails, and the menu's steps from the settings to the
// address opened.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>
#include <memory>
#include <vector>

#include "support/bus_tap.h"
#include "support/wait.h"
#include "support/web_server_fixture.h"
#include "vantoli/core/errors.h"
#include "vantoli/ui/web/web_launcher.h"

namespace vantoli {
namespace {

// Listens on `n` consecutive loopback ports from some base and returns the base; the servers
// keep them taken.
int take_ports(int n, std::vector<std::unique_ptr<QTcpServer>>& keep) {
    for (int base = 20000; base < 60000; base += 97) {
        std::vector<std::unique_ptr<QTcpServer>> got;
        for (int p = base; p < base + n; ++p) {
            auto s = std::make_unique<QTcpServer>();
            if (!s->listen(QHostAddress::LocalHost, quint16(p))) break;
            got.push_back(std::move(s));
        }
        if (int(got.size()) == n) {
            keep = std::move(got);
            return base;
        }
    }
    return -1;
}

// Whether something accepts a connection on the loopback port.
bool can_connect(int port) {
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(port));
    const bool up = socket.waitForConnected(HANG_GUARD_MS);
    socket.abort();
    return up;
}

int threads_named(const char* name) {
    int n = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name) ++n;
    }
    return n;
}

bool thread_named(const char* name) { return threads_named(name) > 0; }

TEST(WebLauncher, PortSearchTakesTheNextFreePortOrFallsBackToTheStart) {
    std::vector<std::unique_ptr<QTcpServer>> keep;
    const int base = take_ports(2, keep);
    ASSERT_GT(base, 0);
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, quint16(base + 2))) GTEST_SKIP() << "port taken by another program";
    probe.close();
    EXPECT_EQ(_pick_free_port("127.0.0.1", base), base + 2);

    std::vector<std::unique_ptr<QTcpServer>> all;
    const int full = take_ports(25, all);
    ASSERT_GT(full, 0);
    EXPECT_EQ(_pick_free_port("127.0.0.1", full), full);
    // A name that does not resolve is a failed probe like any other.
    EXPECT_EQ(_pick_free_port("no-such-host.invalid", 40000, 3), 40000);
}

TEST(WebLauncher, SearchPastTheLastPortIsAnErrorForTheCaller) {
    std::vector<std::unique_ptr<QTcpServer>> keep;
    for (int p = 65530; p <= 65535; ++p) {
        auto s = std::make_unique<QTcpServer>();
        // A port some other program holds fails the probe just the same.
        if (s->listen(QHostAddress::LocalHost, quint16(p))) keep.push_back(std::move(s));
    }
    EXPECT_THROW(_pick_free_port("127.0.0.1", 65530), ValueError);
}

TEST(WebLauncher, ServerThatCannotBindReportsItAndEnds) {
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    auto bus = std::make_shared<EventBus>(1000);
    test::BusTap tap(*bus);
    WebUiServerThread t(bus, nullptr, "127.0.0.1", taken.serverPort());
    try {
        t.start_listening();
        FAIL() << "listened on a taken port";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to listen on 127.0.0.1:" + std::to_string(taken.serverPort()));
    }
    t.stop(HANG_GUARD_MS);
    EXPECT_FALSE(t.running()) << "the thread of a server that cannot listen ends";
    ASSERT_TRUE(tap.settle());
    EXPECT_TRUE(tap.with_opcode(UI_EV_WEB_READY).empty());  // nothing says it is up
    bus->shutdown(2.0);
}

TEST(WebLauncher, MenuStartsOneServerStoresWhereItRunsAndReloadsOpenPages) {
    auto bus = std::make_shared<EventBus>(10000);
    std::vector<QUrl> opened;
    auto browser = [&opened](const QUrl& url) { opened.push_back(url); };
    std::vector<std::unique_ptr<QTcpServer>> keep;
    const int base = take_ports(1, keep);
    ASSERT_GT(base, 0);
    {
        QSettings s;
        s.setValue("web_ui/bind_host", "127.0.0.1");
        s.setValue("web_ui/open_host", "  ");
        s.setValue("web_ui/port", base);
    }
    const QUrl first = open_web_ui(bus, nullptr, browser);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], first);
    const int port = first.port();
    EXPECT_GT(port, base);  // the asked port is taken
    EXPECT_EQ(first.toString(), QString("http://127.0.0.1:%1/").arg(port));
    {
        QSettings s;
        EXPECT_EQ(s.value("web_ui/port").toInt(), port);
        EXPECT_EQ(s.value("web_ui/bind_host").toString(), "127.0.0.1");
    }
    EXPECT_TRUE(thread_named("VantoliWebUI"));

    // A page is open (greeted once the services have answered with their stored state); the
    // second start finds the server running, asks it to reload the page, and opens the same
    // address whatever it asked for.
    test::post_stored_state_answers(*bus);
    test::WsClient page(QString("ws://127.0.0.1:%1/ws").arg(port));
    ASSERT_TRUE(page.wait_connected());
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    EXPECT_EQ(start_web_ui(bus, nullptr, "0.0.0.0", 9), std::make_pair(QString("127.0.0.1"), port));
    const QUrl second = open_web_ui(bus, nullptr, browser);
    EXPECT_EQ(second, first);
    EXPECT_EQ(opened.size(), 2u);
    ASSERT_TRUE(page.wait_frames("reload", 1));
}


// The server `--ui both` starts is the process's one: the menu's start finds it and opens its
// address, and only once it is forgotten does a start make a server of its own. (Each test runs
// in a process of its own, so no server of another test is registered here.)
TEST(WebLauncher, AServerTheCommandLineStartedIsTheOneTheMenuOpens) {
    auto bus = std::make_shared<EventBus>(10000);
    auto own = std::make_unique<WebUiServerThread>(bus, nullptr, "127.0.0.1", 0);
    const int port = own->start_listening();
    ASSERT_GT(port, 0);
    QSettings().setValue("web_ui/bind_host", "0.0.0.0");
    QSettings().setValue("web_ui/port", port == 65535 ? 1024 : port + 1);
    adopt_web_ui(own.get(), "127.0.0.1", port);
    std::vector<QUrl> opened;
    const QUrl url = open_web_ui(bus, nullptr, [&opened](const QUrl& u) { opened.push_back(u); });
    EXPECT_EQ(url.port(), port);
    EXPECT_EQ(QSettings().value("web_ui/port").toInt(), port);
    EXPECT_EQ(start_web_ui(bus, nullptr, "0.0.0.0", 9), std::make_pair(QString("127.0.0.1"), port));
    EXPECT_EQ(threads_named("VantoliWebUI"), 1) << "a second server runs beside the first";

    forget_web_ui(own.get());
    own->stop(HANG_GUARD_MS);
    own.reset();
    // The join returns once the kernel has woken it at the thread's exit, a moment before the
    // thread leaves the process's task list.
    EXPECT_TRUE(wait_until([] { return threads_named("VantoliWebUI") == 0; })) << "the server's thread lives on";
    const auto started = start_web_ui(bus, nullptr, "127.0.0.1", port);
    EXPECT_EQ(threads_named("VantoliWebUI"), 1);
    EXPECT_TRUE(can_connect(started.second));
}

}  // namespace
}  // namespace vantoli

