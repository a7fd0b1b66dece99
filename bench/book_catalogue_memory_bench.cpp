// What a large book catalogue costs the whole program, measured from outside (the kernel's
// VmHWM and VmRSS of the process), against python3's json.load and jq of the same file in the
// same run; and whether the program's user interfaces wait for it.
//
// Two shapes of catalogue, each of the given size (MiB), in UTF-8 as a real one is:
// - "texts": compact, books with Cyrillic texts, a description of a few hundred characters and 8
//   to 24 chapters with their addresses;
// - "chapters": indented by two spaces as the program writes its own catalogue, books with short
//   texts and 30 to 90 chapters each ("Глава 12" and a short address), so that most of it is
//   small values.
// The program starts on a private home with it as its local catalogue, in browser mode
// ("web") or with its window on a private X server ("window"), with its log at the info level.
// Measured for each: the time from the start to readiness (the remote's start line; the main
// window viewable), to the catalogue's load (its log line), the peak resident size (VmHWM) and
// the resident size 8 s after the load (VmRSS), each as growth over the same start with the
// example catalogue. python3 (json.load, then the number of books) and jq (`.books | length`)
// read the file once each, their peak from the kernel (ru_maxrss), over their own base on an
// empty document.
//
// Counters: the catalogue's size; ready_s and load_s of the catalogue's start, ready_base_s of the
// example's; the program's peak and resident growth, the peers' growth (all MiB); peak_vs_python
// (the program's peak growth over python's: at most 1 is the target) and resident_per_file (the
// resident growth over the file's size: at most 2 is the target); and whether the program
// refused the catalogue (past its limit). A missing peer is reported as -1 (python3 and jq:
// scripts/install-deps.sh --bench).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.h"
#include "support/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr double MIB = 1024.0 * 1024.0;
// How long after the catalogue's load its resident size is read, as a listener's session goes on.
constexpr double SETTLE_SEC = 8.0;

// A small fixed-seed generator, so every run reads the same catalogue.
struct Lcg {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return std::uint32_t(s >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

const char* const WORDS[] = {"книга", "голос", "время", "дорога", "город", "море", "ночь", "история",
                             "человек", "война", "мир", "дом", "сердце", "тайна", "свет", "река",
                             "лес", "память", "жизнь", "друг", "слово", "небо", "земля", "огонь"};

std::string words(Lcg& r, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += WORDS[r.below(sizeof WORDS / sizeof *WORDS)];
    }
    return out;
}

// A JSON text needs no escape for these texts: plain words, digits and addresses.
std::string quoted(const std::string& s) { return '"' + s + '"'; }

enum class Shape { Texts, Chapters };
enum class Mode { Web, Window };

// One book of the "texts" shape, compact.
std::string texts_book(Lcg& r, int i) {
    const std::string id = "book-" + std::to_string(i);
    std::string b = "{\"id\":" + quoted(id) + ",\"title\":" + quoted(words(r, 2 + int(r.below(4)))) +
                    ",\"author\":" + quoted(words(r, 2)) + ",\"genres\":[" + quoted(words(r, 1)) + "," +
                    quoted(words(r, 1)) + "],\"description\":" + quoted(words(r, 40 + int(r.below(80)))) +
                    ",\"cover\":" + quoted("https://cdn.books.example/" + id + "/cover.jpg") +
                    ",\"reader\":" + quoted(words(r, 2)) + ",\"duration\":\"" + std::to_string(1 + r.below(30)) +
                    ":" + std::to_string(10 + r.below(50)) + ":00\",\"page_url\":" +
                    quoted("https://books.example/" + id) + ",\"chapters\":[";
    const int chapters = 8 + int(r.below(17));
    for (int c = 1; c <= chapters; ++c) {
        if (c > 1) b += ',';
        b += "{\"title\":" + quoted("Глава " + std::to_string(c)) + ",\"url\":" +
             quoted("https://cdn.books.example/" + id + "/" + std::to_string(c) + ".mp3") + "}";
    }
    return b + "]}";
}

// One book of the "chapters" shape, indented as an element of the top-level list.
std::string chapters_book(Lcg& r, int i) {
    const std::string id = "b" + std::to_string(i);
    const auto member = [](const char* key, const std::string& value, bool last = false) {
        return std::string("      ") + quoted(key) + ": " + value + (last ? "\n" : ",\n");
    };
    std::string b = "    {\n";
    b += member("id", quoted(id));
    b += member("title", quoted(words(r, 2 + int(r.below(3)))));
    b += member("author", quoted(words(r, 2)));
    b += "      \"genres\": [\n        " + quoted(words(r, 1)) + "\n      ],\n";
    b += member("description", quoted(words(r, 5 + int(r.below(20)))));
    b += member("cover", quoted("https://b.example/" + id + "/c.jpg"));
    b += member("reader", quoted(words(r, 2)));
    b += member("duration", quoted(std::to_string(1 + r.below(30)) + ":00:00"));
    b += member("page_url", quoted("https://b.example/" + id));
    b += "      \"chapters\": [\n";
    const int chapters = 30 + int(r.below(60));
    for (int c = 1; c <= chapters; ++c) {
        b += "        {\n          \"title\": " + quoted("Глава " + std::to_string(c)) + ",\n          \"url\": " +
             quoted("https://b.example/" + id + "/" + std::to_string(c) + ".mp3") + "\n        }";
        b += c < chapters ? ",\n" : "\n";
    }
    return b + "      ]\n    }";
}

// Writes a catalogue of about `bytes` bytes; returns its exact size.
std::int64_t write_catalogue(const fs::path& path, std::int64_t bytes, Shape shape) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    Lcg r;
    std::int64_t written = 0;
    const auto put = [&](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f);
        written += std::int64_t(s.size());
    };
    const bool spaced = shape == Shape::Chapters;
    put(spaced ? "{\n  \"books\": [\n" : "{\"books\":[");
    for (int i = 0; written < bytes; ++i) {
        if (i) put(spaced ? ",\n" : ",");
        put(spaced ? chapters_book(r, i) : texts_book(r, i));
    }
    put(spaced ? "\n  ]\n}" : "]}");
    std::fclose(f);
    return written;
}

// The peak resident size of a command run to its end, in bytes; -1 when it cannot run or fails.
double peak_of(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage use{};
    if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(use.ru_maxrss) * 1024.0;
}

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS"); -1 when it cannot be read.
double status_field(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(name) + ':')) return line.mid(int(qstrlen(name)) + 1).trimmed().split(' ').value(0).toDouble() * 1024.0;
    return -1;
}

// A build that reads its catalogue before either interface comes up, and logs no line for it, has
// loaded it once it is ready: VANTOLI_BENCH_LOADED_AT_READY=1 measures such a build.
bool loaded_by_ready() { return qEnvironmentVariableIntValue("VANTOLI_BENCH_LOADED_AT_READY") == 1; }

struct StartFigures {
    double ready_s = -1, load_s = -1, peak = -1, resident = -1;
    bool refused = false;
};

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// One start of the program with `catalogue` as its local catalogue (none: the example one).
StartFigures program_start(const fs::path& catalogue, Mode mode) {
    StartFigures out;
    QTemporaryDir home;
    const QString data = home.path() + "/.local/share/Vantoli/app";
    fs::create_directories(data.toStdString());
    if (!catalogue.empty()) fs::create_symlink(catalogue, (data + "/books_db.json").toStdString());
    QProcessEnvironment env = vantoli::bench::offline_environment(home.path());
    env.insert("VANTOLI_LOG", "info");
    // No catalogue is fetched: its address is a name that cannot resolve.
    env.insert("VANTOLI_BOOKS_DB_URL", "https://catalogue.invalid/books_db.json");
    env.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-session-bus");
    QStringList args;
    if (mode == Mode::Web) {
        env.insert("QT_QPA_PLATFORM", "offscreen");
        args = {"--ui", "web", "--host", "127.0.0.1", "--port", "0"};
    } else {
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", QString::fromStdString(vantoli::test::private_x_display()));
        args = {"--ui", "qt"};
    }
    QProcess proc;
    proc.setProcessEnvironment(env);
    const auto t0 = Clock::now();
    proc.start(vantoli::bench::measured_program(), args);
    if (!proc.waitForStarted(10000)) return out;
    QByteArray stdout_text, stderr_text;
    const auto pump = [&] {
        stdout_text += proc.readAllStandardOutput();
        stderr_text += proc.readAllStandardError();
    };
    const auto loaded = [&] {
        return stderr_text.contains("book catalogue loaded") || stderr_text.contains("book catalogue refused");
    };
    while (proc.state() == QProcess::Running && seconds_since(t0) < 300) {
        if (out.ready_s < 0 && (mode == Mode::Web ? stdout_text.contains("the browser interface is at")
                                                  : vantoli::bench::window_viewable(proc.processId())))
            out.ready_s = seconds_since(t0);
        if (out.load_s < 0 && (loaded() || (out.ready_s >= 0 && loaded_by_ready()))) out.load_s = seconds_since(t0);
        if (out.ready_s >= 0 && out.load_s >= 0) break;
        proc.waitForReadyRead(mode == Mode::Web ? 20 : 5);
        pump();
    }
    if (out.ready_s >= 0 && out.load_s >= 0) {
        std::this_thread::sleep_for(std::chrono::duration<double>(SETTLE_SEC));
        out.peak = status_field(proc.processId(), "VmHWM");
        out.resident = status_field(proc.processId(), "VmRSS");
    }
    vantoli::bench::terminate(proc);
    if (!proc.waitForFinished(60000)) proc.kill();
    proc.waitForFinished(10000);
    pump();
    out.refused = stderr_text.contains("book catalogue refused");
    return out;
}

void BM_CatalogueAgainstPythonAndJq(benchmark::State& state) {
    const Shape shape = state.range(0) == 0 ? Shape::Texts : Shape::Chapters;
    const Mode mode = state.range(1) == 0 ? Mode::Web : Mode::Window;
    QTemporaryDir tmp;
    const fs::path file = fs::path(tmp.path().toStdString()) / "books_db.json";
    const fs::path empty = fs::path(tmp.path().toStdString()) / "empty.json";
    const std::int64_t size = write_catalogue(file, state.range(2) * 1024 * 1024, shape);
    {
        FILE* f = std::fopen(empty.c_str(), "wb");
        std::fputs("{\"books\":[]}", f);
        std::fclose(f);
    }
    if (size <= 0) return state.SkipWithError("cannot write the catalogue");
    const std::string py = "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); print(len(d['books']))";
    StartFigures base, program;
    double python = 0, python_base = 0, jq = 0, jq_base = 0;
    for (auto _ : state) {
        base = program_start({}, mode);
        program = program_start(file, mode);
        // Debian's own, as scripts/install-deps.sh installs it, ahead of any other on the path.
        const std::string python3 = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        python_base = peak_of({python3, "-c", py, empty.string()});
        python = peak_of({python3, "-c", py, file.string()});
        jq_base = peak_of({"jq", ".books | length", empty.string()});
        jq = peak_of({"jq", ".books | length", file.string()});
    }
    if (program.peak < 0 || base.peak < 0) return state.SkipWithError("the program did not come up or load");
    // A refused catalogue is not read: its figures are the example's.
    const double mib = double(size) / MIB;
    const auto growth = [](double v, double b) { return v < 0 || b < 0 ? -1.0 : (v - b) / MIB; };
    const double g_peak = growth(program.peak, base.peak), g_resident = growth(program.resident, base.resident),
                 g_python = growth(python, python_base), g_jq = growth(jq, jq_base);
    state.counters["catalogue_MiB"] = mib;
    state.counters["ready_s"] = program.ready_s;
    state.counters["ready_base_s"] = base.ready_s;
    state.counters["load_s"] = program.load_s;
    state.counters["peak_growth_MiB"] = g_peak;
    state.counters["resident_growth_MiB"] = g_resident;
    state.counters["python_growth_MiB"] = g_python;
    state.counters["jq_growth_MiB"] = g_jq;
    state.counters["peak_vs_python"] = g_python > 0 ? g_peak / g_python : -1;
    state.counters["resident_per_file"] = g_resident / mib;
    state.counters["program_refused"] = program.refused ? 1 : 0;
    state.SetLabel(std::string(shape == Shape::Texts ? "texts" : "chapters") + ", " + (mode == Mode::Web ? "web" : "window"));
}
// The size in both shapes and both interfaces, and a quarter of it.
BENCHMARK(BM_CatalogueAgainstPythonAndJq)
    ->ArgsProduct({{0, 1}, {0, 1}, {60, 15}})
    ->ArgNames({"shape", "window", "MiB"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
// One past the limit: refused, logged, and the library keeps the example.
BENCHMARK(BM_CatalogueAgainstPythonAndJq)
    ->Args({0, 0, 100})
    ->ArgNames({"shape", "window", "MiB"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
