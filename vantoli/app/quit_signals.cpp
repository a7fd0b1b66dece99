/*
 * Turns SIGINT and SIGTERM into a callback on the Qt event loop: the handler writes a byte to a
 * pipe that a notifier watches, so installing must precede watching.
 */
#include "vantoli/app/quit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace vantoli {

namespace {

int g_pipe[2] = {-1, -1};

void on_signal(int) {
    // The interrupted code may be about to read errno, which write can change.
    const int saved = errno;
    const char byte = 'q';
    [[maybe_unused]] const ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install_quit_signal_pipe() {
    if (g_pipe[0] >= 0) return;
    // Non-blocking, so a full pipe cannot stall the handler and the drain loop ends once empty.
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

void watch_quit_signals(QObject* parent, std::function<void()> on_quit) {
    if (g_pipe[0] < 0) return;
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [on_quit = std::move(on_quit)] {
        char buf[64];
        // Three signals before the notifier fires leave three bytes, drained here for one on_quit
        // call.
        while (::read(g_pipe[0], buf, sizeof buf) > 0) {
        }
        on_quit();
    });
}

}  // namespace vantoli
