// The memory a large book catalogue costs the whole program, against two other readers of the
// same file in the same run: python3's json.load and jq.
//
// A catalogue of the given size (MiB) is generated, compact and in UTF-8 as a real one is: books
// with texts in Cyrillic, a description of a few hundred characters and 8 to 24 chapters with
// their addresses. The program starts in browser mode on a private home with it as its local
// catalogue, and its peak resident size (VmHWM) is read once it is ready; the same start with the
// example catalogue gives the program's own base. python3 (`json.load`, then the number of books)
// and jq (`.books | length`) read the file once each, their peak from the kernel (ru_maxrss), each
// against its own base on an empty document.
//
// Counters: the catalogue's size, the program's growth over its base, the peers' growth over
// theirs (all MiB), each growth divided by the catalogue's size, and whether the program refused
// the catalogue (one past its limit, which it logs). Needs python3 and jq
// (scripts/install-deps.sh --bench); a missing one is reported as -1.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTemporaryDir>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr double MIB = 1024.0 * 1024.0;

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

// Writes a catalogue of about `bytes` bytes; returns its exact size.
std::int64_t write_catalogue(const fs::path& path, std::int64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    Lcg r;
    std::int64_t written = 0;
    const auto put = [&](const std::string& s) {
        std::fwrite(s.data(), 1, s.size(), f);
        written += std::int64_t(s.size());
    };
    put("{\"books\":[");
    for (int i = 0; written < bytes; ++i) {
        const std::string id = "book-" + std::to_string(i);
        std::string b = i ? "," : "";
        b += "{\"id\":" + quoted(id) + ",\"title\":" + quoted(words(r, 2 + int(r.below(4)))) +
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
        b += "]}";
        put(b);
    }
    put("]}");
    std::fclose(f);
    return written;
}

// The peak resident size of a command run to its end, in bytes; -1 when it cannot run or fails.
double peak_of(const std::vector<std::string>& argv, const std::string& stdin_path = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (!stdin_path.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    rusage use{};
    if (::wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return double(use.ru_maxrss) * 1024.0;
}

// A field of /proc/<pid>/status in bytes ("VmHWM"); -1 when it cannot be read.
double status_field(qint64 pid, const char* name) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(QByteArray(name) + ':')) return line.mid(int(qstrlen(name)) + 1).trimmed().split(' ').value(0).toDouble() * 1024.0;
    return -1;
}

// The program's peak resident size once it is ready, with `catalogue` as its local catalogue
// (none: the example one); -1 when it did not come up. `refused`: whether it logged a refusal.
double program_peak(const fs::path& catalogue, bool* refused = nullptr) {
    QTemporaryDir home;
    const QString data = home.path() + "/.local/share/Vantoli/app";
    fs::create_directories(data.toStdString());
    if (!catalogue.empty()) fs::create_symlink(catalogue, (data + "/books_db.json").toStdString());
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    probe.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/.local/share");
    env.insert("XDG_CONFIG_HOME", home.path() + "/.config");
    env.insert("XDG_CACHE_HOME", home.path() + "/.cache");
    env.insert("XDG_STATE_HOME", home.path() + "/.local/state");
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess proc;
    proc.setProcessEnvironment(env);
    proc.start(VANTOLI_TEST_BIN_DIR "/vantoli", {"--ui", "web", "--host", "127.0.0.1", "--port", port});
    if (!proc.waitForStarted(10000)) return -1;
    const QByteArray ready = "the browser interface is at http://127.0.0.1:" + port.toUtf8() + "/";
    QByteArray out;
    QElapsedTimer t;
    t.start();
    while (!out.contains(ready) && proc.state() == QProcess::Running && t.elapsed() < 300000) {
        proc.waitForReadyRead(200);
        out += proc.readAllStandardOutput();
    }
    const double peak = out.contains(ready) ? status_field(proc.processId(), "VmHWM") : -1;
    ::kill(pid_t(proc.processId()), SIGTERM);
    if (!proc.waitForFinished(60000)) proc.kill();
    proc.waitForFinished(10000);
    if (refused) *refused = proc.readAllStandardError().contains("book catalogue refused");
    return peak;
}

void BM_CatalogueMemoryAgainstPythonAndJq(benchmark::State& state) {
    QTemporaryDir tmp;
    const fs::path file = fs::path(tmp.path().toStdString()) / "books_db.json";
    const fs::path empty = fs::path(tmp.path().toStdString()) / "empty.json";
    const std::int64_t size = write_catalogue(file, state.range(0) * 1024 * 1024);
    {
        FILE* f = std::fopen(empty.c_str(), "wb");
        std::fputs("{\"books\":[]}", f);
        std::fclose(f);
    }
    if (size <= 0) return state.SkipWithError("cannot write the catalogue");
    const std::string py = "import json,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); print(len(d['books']))";
    double program = 0, program_base = 0, python = 0, python_base = 0, jq = 0, jq_base = 0;
    bool refused = false;
    for (auto _ : state) {
        program_base = program_peak({});
        program = program_peak(file, &refused);
        // Debian's own, as scripts/install-deps.sh installs it, ahead of any other on the path.
        const std::string python3 = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        python_base = peak_of({python3, "-c", py, empty.string()});
        python = peak_of({python3, "-c", py, file.string()});
        jq_base = peak_of({"jq", ".books | length", empty.string()});
        jq = peak_of({"jq", ".books | length", file.string()});
    }
    if (program < 0 || program_base < 0) state.SkipWithError("the program did not come up");
    const double mib = double(size) / MIB;
    const auto growth = [](double peak, double base) { return peak < 0 || base < 0 ? -1.0 : (peak - base) / MIB; };
    const double g_program = growth(program, program_base), g_python = growth(python, python_base),
                 g_jq = growth(jq, jq_base);
    state.counters["catalogue_MiB"] = mib;
    state.counters["program_base_MiB"] = program_base / MIB;
    state.counters["program_growth_MiB"] = g_program;
    state.counters["python_growth_MiB"] = g_python;
    state.counters["jq_growth_MiB"] = g_jq;
    state.counters["program_per_MiB"] = g_program / mib;
    state.counters["python_per_MiB"] = g_python < 0 ? -1 : g_python / mib;
    state.counters["jq_per_MiB"] = g_jq < 0 ? -1 : g_jq / mib;
    state.counters["program_refused"] = refused ? 1 : 0;
}
// The size of the catalogue (past the limit now), one just under the limit, and a
// quarter of that.
BENCHMARK(BM_CatalogueMemoryAgainstPythonAndJq)
    ->Arg(100)
    ->Arg(60)
    ->Arg(15)
    ->ArgName("catalogue_MiB")
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
