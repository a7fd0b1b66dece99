// What the built program asks the server for one remote chapter: started from the command line,
// it discovers the chapter once, reads each part of it once (the tag scan of the same chapter
// included), and a seek into a part not fetched yet costs one request, asking nothing twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/audio_gen.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/test_http_server.h"
#include "support/tone_analysis.h"
#include "support/wait.h"

namespace vantoli {
namespace {
// Unity batches put test files side by side: this file's helpers keep to a namespace of their own.
namespace remote_chapter {

using test::Profile;

constexpr int RATE = 48000;
constexpr double CHAPTER_SEC = 120.0;
constexpr double TONE_CHANGE_SEC = 100.0;
constexpr double SEEK_TO = 0.9;
constexpr std::int64_t CHUNK = 131072;

// The pitch of the last quarter second the sink played; 0 while too little has.
double recent_pitch(const std::vector<float>& samples) {
    const std::size_t frames = samples.size() / 2;
    const std::size_t span = RATE / 4;
    if (frames < span) return 0.0;
    return test::crossing_frequency(samples, 2, RATE, frames - span, span);
}

bool near(double hz, double wanted) { return hz > wanted * 0.9 && hz < wanted * 1.1; }

// The byte range a request asked for; none for one without a closed "bytes=a-b" range.
std::optional<std::pair<std::int64_t, std::int64_t>> asked_range(const TestHttpRequestRecord& r) {
    std::int64_t a = 0, b = 0;
    char tail = 0;
    if (std::sscanf(r.range.c_str(), "bytes=%ld-%ld%c", &a, &b, &tail) != 2) return std::nullopt;
    return std::make_pair(a, b);
}

std::string describe(const std::vector<TestHttpRequestRecord>& requests) {
    std::string out;
    // Who asked shows in the agent (FFmpeg's own or the program's) and the live-metadata ask.
    for (const auto& r : requests)
        out += r.method + " " + r.range + " [" + r.header("user-agent").value_or("") +
               (r.header("icy-metadata") ? ", icy" : "") + "]; ";
    return out;
}

TEST(ProgramRemoteChapter, AStartAndASeekAskTheServerOnlyForWhatPlaybackNeeds) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("media"));
    AudioParams params;
    params.codec = AudioCodec::MP3;
    params.seconds = CHAPTER_SEC;
    params.bitrate_kbps = 128;
    params.expression = QString("0.5*sin(2*PI*if(lt(t,%1),440,1760)*t)").arg(TONE_CHANGE_SEC);
    params.file_name = "chapter.mp3";
    const QString file = generate_audio(p.path("media"), params);
    const std::int64_t size = QFileInfo(file).size();

    TestHttpServer server;
    server.serve_file("/book/chapter.mp3", file.toStdString());
    // The first chunks go out at once and the middle of the chapter waits, so playback has what
    // it needs to start and the seek's part is still to fetch when it comes.
    server.hold_body_at("/book/chapter.mp3", 3 * CHUNK, static_cast<std::int64_t>(size * 0.8));
    const std::string url = server.url("/book/chapter.mp3");

    test::PulseSink::Recorder recorder(p.path("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    test::WebProgram program(p, {"--play_file", QString::fromStdString(url)});
    ASSERT_GT(program.port, 0) << program.run.err.constData();
    // Started: it sounds, and playback (or its read-ahead) has asked for the chapter up to where
    // the server holds it back; nothing more can go out while that download waits.
    const auto reaches_the_hold = [&] {
        for (const auto& r : server.requests())
            if (const auto range = asked_range(r); range && range->second >= 3 * CHUNK) return true;
        return false;
    };
    ASSERT_TRUE(wait_until([&] { return near(recent_pitch(recorder.samples()), 440.0) && reaches_the_hold(); }))
        << describe(server.requests());

    // The start: one discovery and each part asked for once, the tag scan's read included (the
    // scan may read first, so playback goes on after its chunk).
    const auto start = server.requests();
    EXPECT_LE(start.size(), 3u) << describe(start);
    EXPECT_EQ(std::count_if(start.begin(), start.end(), [](const auto& r) { return r.method == "HEAD"; }), 1)
        << describe(start);
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (const auto& r : start) {
        if (r.method == "HEAD") continue;
        const auto range = asked_range(r);
        ASSERT_TRUE(range) << "a request that is no bounded range: " << describe(start);
        ranges.push_back(*range);
    }
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LT(ranges[i - 1].second, ranges[i].first) << "asked twice: " << describe(start);

    // The seek: the part around its target, and nothing asked before it.
    ASSERT_TRUE(program.command({{"cmd", "CMD_SEEK"}, {"data", {{"VALUE", SEEK_TO}}}}));
    ASSERT_TRUE(wait_until([&] { return near(recent_pitch(recorder.samples()), 1760.0); }))
        << describe(server.requests());
    const auto all = server.requests();
    const std::int64_t target = static_cast<std::int64_t>(size * SEEK_TO);
    const auto window = std::find_if(all.begin() + static_cast<std::ptrdiff_t>(start.size()), all.end(), [&](const auto& r) {
        const auto range = asked_range(r);
        return range && range->first <= target && target <= range->second;
    });
    ASSERT_NE(window, all.end()) << describe(all);
    EXPECT_EQ(window - all.begin(), static_cast<std::ptrdiff_t>(start.size())) << describe(all);

    program.run.signal(SIGTERM);
    EXPECT_EQ(program.run.finish(), 0);

    // What the cache filled in before the target meanwhile (the head of the target's chunk, the
    // part between the start's download and the seek) ends where the window begins.
    const auto window_range = *asked_range(*window);
    const auto later = server.requests();
    for (auto r = later.begin() + (window - all.begin()) + 1; r < later.end(); ++r) {
        const auto range = asked_range(*r);
        if (!range || range->first >= window_range.first) continue;
        EXPECT_LT(range->second, window_range.first) << "asked twice: " << describe(later);
    }
    // The list in the test's report (--gtest_output), for comparing runs.
    RecordProperty("requests", describe(later));
}

}  // namespace remote_chapter
}  // namespace
}  // namespace vantoli
