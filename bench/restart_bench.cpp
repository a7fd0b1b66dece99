// The language restart against the quit and the plain start it stands for, measured side by side
// on the private X server with the real program and an empty profile each time:
// - quit + start: from SIGTERM (which runs the same ordinary quit as the restart) until a program
//   started as soon as the old one has ended has its window open;
// - restart: from the click on the restart question's "Restart" until the program the restart
//   helper started has its window open.
// Both begin with a program whose window has been open for the same settling time. Reported: the
// medians of both, of their difference per pair, and the bound the difference must keep (150 ms).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "support/private_home.h"
#include "support/program_windows.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

using test::Profile;
using test::XTopLevel;

constexpr int SETTLE_MS = 1500;
constexpr double BOUND_MS = 150.0;

void ensure_x11_app() {
    static test::PrivateHome home;
    static int argc = 1;
    static char name[] = "restart_bench";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    // As the test programs give it: no periodic save, and no catalogue request off this machine.
    ::setenv("VANTOLI_SAVE_PERIOD_SEC", "0", 1);
    ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1);
    test::private_x_display();
    qputenv("QT_QPA_PLATFORM", "xcb");
    register_resources();
    new QApplication(argc, argv);
}

// Polls `done` every millisecond (no event handling: the programs are other processes).
bool wait_ms(const std::function<bool()>& done, int bound_ms = 60000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > bound_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The program in the profile on the private display, its output in the profile's files (where
// the program the restart helper starts writes on).
std::unique_ptr<test::ProgramRun> start_program(const Profile& p) {
    return std::make_unique<test::ProgramRun>(
        p, QStringList(), test::ProgramOptions{.env = {{"QT_QPA_PLATFORM", "xcb"}}, .output_to_profile = true});
}

// A program of its own profile with its window open and settled; none when it did not come up.
std::unique_ptr<test::ProgramRun> started_and_settled(const Profile& p) {
    test::seed_program_settings(p, "en_US");
    auto run = start_program(p);
    const long pid = run->proc->processId();
    if (pid <= 0 || !test::wait_for_window(pid, test::is_program_main_window)) return nullptr;
    QTest::qWait(SETTLE_MS);
    return run;
}

// The two parts of a run: until the old program has ended, and from then until the next window.
struct Parts {
    double quit_ms = 0;
    double start_ms = 0;
    double total() const { return quit_ms + start_ms; }
};

Parts quit_then_plain_start(benchmark::State& state) {
    Profile p;
    test::EndProfileProcesses end{p};
    const auto old = started_and_settled(p);
    if (!old) {
        state.SkipWithError("the program did not start");
        return {};
    }
    QElapsedTimer t;
    t.start();
    old->signal(SIGTERM);
    if (!old->proc->waitForFinished(60000)) state.SkipWithError("the program did not quit");
    Parts parts;
    parts.quit_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    const auto next = start_program(p);
    if (!wait_ms([&] { return test::program_window_starts(p) == 2; })) state.SkipWithError("no plain start");
    parts.start_ms = static_cast<double>(t.nsecsElapsed()) / 1e6 - parts.quit_ms;
    next->signal(SIGTERM);
    next->finish(60000);
    return parts;
}

Parts restart(benchmark::State& state, const test::RestartLayout& layout) {
    Profile p;
    test::EndProfileProcesses end{p};
    const auto old = started_and_settled(p);
    const long old_pid = old ? old->proc->processId() : 0;
    const auto main = old_pid ? test::wait_for_window(old_pid, test::is_program_main_window) : std::nullopt;
    if (!main) {
        state.SkipWithError("the program did not start");
        return {};
    }
    test::click_at(origin_of(*main) + layout.main_menu_button);
    const auto popup = test::wait_for_window(
        old_pid, [&](const XTopLevel& w) { return w.override_redirect && size_of(w) == layout.popup; });
    if (popup) test::click_at(origin_of(*popup) + layout.languages);
    const auto languages = popup ? test::wait_for_window(old_pid, [&](const XTopLevel& w) {
        return w.override_redirect && w.id != popup->id && size_of(w) == layout.languages_menu;
    })
                                 : std::nullopt;
    if (languages) test::click_at(origin_of(*languages) + layout.entry);
    const auto question = languages ? test::wait_for_window(
                                          old_pid, [&](const XTopLevel& w) { return w.name == "Vantoli - Restart"; })
                                    : std::nullopt;
    if (!question) {
        state.SkipWithError("the restart question did not open");
        return {};
    }
    const QPoint restart = origin_of(*question) + layout.restart;
    test::xdotool({"mousemove", QString::number(restart.x()), QString::number(restart.y())});
    QElapsedTimer t;
    t.start();
    test::xdotool({"click", "1"});
    Parts parts;
    if (!old->proc->waitForFinished(60000)) state.SkipWithError("the program did not quit");
    parts.quit_ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (!wait_ms([&] { return test::program_window_starts(p) == 2; })) state.SkipWithError("the program did not come back");
    parts.start_ms = static_cast<double>(t.nsecsElapsed()) / 1e6 - parts.quit_ms;
    const long next = test::program_process_other_than(p, old_pid);
    if (next > 0) {
        ::kill(static_cast<pid_t>(next), SIGTERM);
        wait_ms([&] { return !test::running(next); });
    }
    return parts;
}

void BM_LanguageRestartAgainstQuitAndPlainStart(benchmark::State& state) {
    ensure_x11_app();
    const test::RestartLayout layout = test::measure_restart_layout("Languages", "Deutsch");
    std::vector<double> plain, restarted, excess, plain_quit, plain_start, restart_quit, restart_start;
    for (auto _ : state) {
        const Parts a = quit_then_plain_start(state);
        const Parts b = restart(state, layout);
        plain.push_back(a.total());
        restarted.push_back(b.total());
        excess.push_back(b.total() - a.total());
        plain_quit.push_back(a.quit_ms);
        plain_start.push_back(a.start_ms);
        restart_quit.push_back(b.quit_ms);
        restart_start.push_back(b.start_ms);
        state.SetIterationTime(b.total() / 1000.0);
    }
    state.counters["quit_plus_start_ms"] = bench::median_of(plain);
    state.counters["restart_ms"] = bench::median_of(restarted);
    // Where the time goes: the quit (SIGTERM or the click until the old program has ended) and
    // the start (from then until the next window).
    state.counters["quit_ms"] = bench::median_of(plain_quit);
    state.counters["start_ms"] = bench::median_of(plain_start);
    state.counters["restart_quit_ms"] = bench::median_of(restart_quit);
    state.counters["restart_start_ms"] = bench::median_of(restart_start);
    state.counters["excess_ms"] = bench::median_of(excess);
    state.counters["excess_max_ms"] = excess.empty() ? 0 : *std::max_element(excess.begin(), excess.end());
    state.counters["bound_ms"] = BOUND_MS;
}
BENCHMARK(BM_LanguageRestartAgainstQuitAndPlainStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
}  // namespace vantoli
