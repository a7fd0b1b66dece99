#pragma once

// Large playlists for the benchmarks that run the real program: one short real file hard-linked
// many times (next to no disk space, yet every entry a file of its own to scan), listed in an
// M3U; and the wait for the program to settle once it has taken them in.

#include <unistd.h>

#include <QProcess>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "bench_process.h"
#include "support/audio_gen.h"

namespace vantoli::bench {

// The one file the lists link to: long enough that the play each add starts never moves on to
// the next track while a benchmark runs. False when it could not be made.
inline bool make_long_tone(const std::filesystem::path& path) {
    try {
        make_audio(path.string(), "sine=f=440:d=1200", "-ac 1 -ar 22050 -b:a 8k");
        return true;
    } catch (...) {
        return false;
    }
}

// An M3U named `name`.m3u in `dir` of `tracks` links to `one`; empty on failure. With `titles`
// each entry has an "#EXTINF" line before it that gives its duration and a title of its own
// ("Author - Book / Chapter N"), as a listener's exported lists have.
inline std::string make_hardlinked_list(const std::filesystem::path& dir, const std::string& name,
                                        const std::filesystem::path& one, int tracks, bool titles = false) {
    namespace fs = std::filesystem;
    const fs::path lib = dir / name;
    fs::create_directories(lib);
    const fs::path m3u = dir / (name + ".m3u");
    std::ofstream out(m3u);
    if (titles) out << "#EXTM3U\n";
    char file[40];
    for (int i = 0; i < tracks; ++i) {
        std::snprintf(file, sizeof file, "Chapter %06d.mp3", i);
        // A file system allows so many links to one file (ext4: 65,000): a copy of the file
        // serves each 50,000.
        const fs::path source = dir / (name + "-source-" + std::to_string(i / 50000) + ".mp3");
        std::error_code ec;
        if (!fs::exists(source)) fs::copy_file(one, source, ec);
        if (!ec) fs::create_hard_link(source, lib / file, ec);
        if (ec) return {};
        if (titles) out << "#EXTINF:1200,Some Author - " << name << " / Chapter " << i + 1 << "\n";
        out << (lib / file).string() << "\n";
    }
    out.close();
    return out ? m3u.string() : std::string();
}

// Settled: under 10 % of a core over two seconds, three times running (a track playing costs a
// few per cent). False when the program ended or did not settle within `limit`.
inline bool program_settled(QProcess& p, std::chrono::seconds limit) {
    const pid_t pid = static_cast<pid_t>(p.processId());
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto stat = "/proc/" + std::to_string(pid) + "/stat";
    const auto until = Clock::now() + limit;
    int quiet = 0;
    long long before = stat_ticks(stat);
    while (Clock::now() < until && p.state() == QProcess::Running) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const long long now = stat_ticks(stat);
        if (now < 0) return false;
        quiet = (now - before) * 100 < hz * 2 * 10 ? quiet + 1 : 0;
        before = now;
        if (quiet >= 3) return true;
    }
    return false;
}

}  // namespace vantoli::bench
