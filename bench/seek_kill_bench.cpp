// Where a kill after a seek leaves the listener: the real program (private home, the default save
// period of 30 s, the test sound server) opens a generated chapter of 150 s, plays it a few
// seconds, seeks to a random place and is killed (SIGKILL) at a random moment 1.5 to 6 s after the
// seek. The resume point its state file then holds is what the next start resumes from. A run
// resumed right when that point is at or past the place sought (never the place sought from) and
// not past where playback was at the kill.
//
// Each way of opening the chapter (the Default playlist by --play_file, a new playlist by
// --add_to_new_playlist_and_play, how a book folder is opened) is probed through the remote (its
// CMD_SEEK) and through the desktop window (a real click on the waveform on the private X server,
// the remote beside it only looking on). VANTOLI_PROBE_RUNS sets the runs of each (50).
// Counters per case: runs, right, from (runs that kept a place short of the place sought: the
// place sought from and the listening since), worst_behind_s (the largest distance behind the place at the kill among the right
// runs: the listening since the last save the schedule promises), not_counted (runs that did not
// come as far as the seek: a program that did not start or play).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <cstdlib>
#include <random>
#include <thread>

#include "bench_support.h"
#include "support/private_home.h"
#include "support/program_remote.h"
#include "support/program_windows.h"
#include "support/pulse_sink.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/widgets/wave_widget.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

using test::Profile;
using test::WebProgram;

constexpr double CHAPTER_SEC = 150.0;
constexpr double PLAYED_BEFORE_SEEK_SEC = 3.0;

int runs_per_case() {
    const int n = qEnvironmentVariableIntValue("VANTOLI_PROBE_RUNS");
    return n > 0 ? n : 50;
}

void ensure_x11_app() {
    static test::PrivateHome home;
    static int argc = 1;
    static char name[] = "seek_kill_bench";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    ::setenv("VANTOLI_BOOKS_DB_URL", "http://127.0.0.1:9/books_db.json", 1);
    test::private_x_display();
    qputenv("QT_QPA_PLATFORM", "xcb");
    register_resources();
    new QApplication(argc, argv);
}

const std::string& chapter() {
    static QTemporaryDir dir;
    static const std::string path = test::make_chapter(dir.path(), QStringLiteral("Chapter Eleven"), CHAPTER_SEC);
    return path;
}

// Where the waveform lies in the main window, as the program lays it out: measured on the same
// window built here with the program's style sheet.
struct WaveLayout {
    QSize window;
    QRect wave;  // in the window
};

WaveLayout measure_wave() {
    const StyleSheetText sheet = read_style_sheet(
        style_path_for_id(STYLE_DEFAULT, QString(), QStringLiteral(VANTOLI_TEST_BIN_DIR "/ui/resources/styles")));
    qApp->setStyleSheet(sheet.text);
    Main_Window window(QStringLiteral("measure"));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    QApplication::processEvents();
    WaveLayout out;
    out.window = window.size();
    WaveWidget* wave = window.wave_widget();
    out.wave = QRect(wave->mapTo(&window, QPoint(0, 0)), wave->size());
    qApp->setStyleSheet(QString());
    return out;
}

struct Outcome {
    bool valid = false;
    bool right = false;
    bool from = false;
    double behind_sec = 0.0;
};

enum class Way { Default, NewPlaylist };
enum class Ui { Remote, Window };

Outcome one_run(Way way, Ui ui, std::mt19937& random, const WaveLayout* layout) {
    Profile p;
    test::EndProfileProcesses end{p};
    if (ui == Ui::Window) test::seed_program_settings(p, "en_US");
    const QString option = way == Way::Default ? "--play_file" : "--add_to_new_playlist_and_play";
    std::map<QString, QString> env{{"VANTOLI_SAVE_PERIOD_SEC", "30"}};
    if (ui == Ui::Window) env["QT_QPA_PLATFORM"] = "xcb";
    WebProgram program(p, {option, QString::fromStdString(chapter())}, env,
                       ui == Ui::Window ? QStringLiteral("both") : QStringLiteral("web"));
    Outcome out;
    if (program.port <= 0 || !program.wait_ping()) return out;
    double seen = 0.0;
    // Some seconds of the chapter heard first.
    if (!test::poll_until([&] {
            const OrderedJson tr = program.transport();
            seen = test::json_number(tr, "pos_norm");
            return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING &&
                   seen * CHAPTER_SEC >= PLAYED_BEFORE_SEEK_SEC;
        }, 60.0))
        return out;

    std::uniform_real_distribution<double> target_of(0.3, 0.8), delay_of(1.5, 6.0);
    double target = target_of(random);
    QElapsedTimer since_seek;
    if (ui == Ui::Remote) {
        if (!program.command({{"cmd", "CMD_SEEK"}, {"data", {{"VALUE", target}}}})) return out;
        since_seek.start();
    } else {
        const auto main = test::wait_for_window(program.run.proc->processId(), test::is_program_main_window);
        if (!main || test::size_of(*main) != layout->window) return out;
        // The wave seeks to (x + 2) / width of where it is clicked.
        const auto click = [&](double fraction) {
            const int x =
                std::clamp(static_cast<int>(fraction * layout->wave.width()) - 2, 0, layout->wave.width() - 1);
            const QPoint at = test::origin_of(*main) + layout->wave.topLeft() + QPoint(x, layout->wave.height() / 2);
            return test::click_at(at) ? std::optional<double>(static_cast<double>(x + 2) / layout->wave.width())
                                      : std::nullopt;
        };
        // A first click shows the waveform takes clicks (it does once it knows the track): the
        // place it moved to is heard before the measured seek.
        const std::optional<double> first = click(0.15);
        if (!first || !test::poll_until([&] {
                const double at = test::json_number(program.transport(), "pos_norm");
                return at >= *first && at < *first + 5.0 / CHAPTER_SEC;
            }, 30.0))
            return out;
        const std::optional<double> measured = click(target);
        if (!measured) return out;
        since_seek.start();
        target = *measured;
    }
    const double delay = delay_of(random);
    double last_seen = 0.0;
    QElapsedTimer since_seen;
    while (since_seek.elapsed() < delay * 1000) {
        const double at = test::json_number(program.transport(), "pos_norm");
        since_seen.start();
        last_seen = at;
        QTest::qWait(std::clamp<int>(static_cast<int>(delay * 1000 - since_seek.elapsed()), 0, 50));
    }
    program.run.signal(SIGKILL);
    program.run.finish();
    // Where playback was: what the remote showed last and what played since, or the target itself
    // while the transport had not started there yet (a seek restarts the output, which takes
    // seconds on a loaded machine).
    const double at_kill =
        std::max(last_seen + (0.1 + since_seen.elapsed() / 1000.0) / CHAPTER_SEC, target + 0.05 / CHAPTER_SEC);

    out.valid = true;
    const OrderedJson stored = test::stored_resume_point(p);
    const double kept = test::json_number(stored, "position");
    const bool named = test::resume_path_of(stored) == chapter();
    // Short of the place sought: the place sought from, and the listening since.
    out.from = named && kept < target - 0.1 / CHAPTER_SEC;
    out.right = named && kept >= target - 0.1 / CHAPTER_SEC && kept <= at_kill;
    out.behind_sec = (at_kill - kept) * CHAPTER_SEC;
    return out;
}

void probe(benchmark::State& state, Way way, Ui ui) {
    if (!test::PulseSink::use_in_this_process()) {
        state.SkipWithError("no PulseAudio test server");
        return;
    }
    // One application for every case: the window's cases measure widgets on the private display.
    ensure_x11_app();
    std::optional<WaveLayout> layout;
    if (ui == Ui::Window) layout = measure_wave();
    std::mt19937 random(way == Way::Default ? 52 : 53);
    int runs = 0, right = 0, from = 0, invalid = 0;
    double worst = 0.0;
    for (auto _ : state) {
        for (int i = 0; i < runs_per_case(); ++i) {
            const Outcome o = one_run(way, ui, random, layout ? &*layout : nullptr);
            if (!o.valid) {
                ++invalid;
                continue;
            }
            ++runs;
            right += o.right;
            from += o.from;
            if (o.right) worst = std::max(worst, o.behind_sec);
        }
    }
    state.counters["runs"] = runs;
    state.counters["right"] = right;
    state.counters["from"] = from;
    state.counters["not_counted"] = invalid;
    state.counters["worst_behind_s"] = worst;
}

void BM_KillAfterSeek_Default_Remote(benchmark::State& s) { probe(s, Way::Default, Ui::Remote); }
void BM_KillAfterSeek_NewPlaylist_Remote(benchmark::State& s) { probe(s, Way::NewPlaylist, Ui::Remote); }
void BM_KillAfterSeek_Default_Window(benchmark::State& s) { probe(s, Way::Default, Ui::Window); }
void BM_KillAfterSeek_NewPlaylist_Window(benchmark::State& s) { probe(s, Way::NewPlaylist, Ui::Window); }
BENCHMARK(BM_KillAfterSeek_Default_Remote)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_KillAfterSeek_NewPlaylist_Remote)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_KillAfterSeek_Default_Window)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_KillAfterSeek_NewPlaylist_Window)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace vantoli
