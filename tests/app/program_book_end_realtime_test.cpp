// The end of a book in the built program, seen by a page of its browser remote: a book whose
// middle chapter's file has gone plays its first chapter into this process's PulseAudio null
// sink, passes over the second (the page hears that it could not be played, its file missing),
// plays the third to its end and stops. No page hears of an error at the end: the stopped state
// is all there is to say.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <string>

#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"

namespace vantoli {
namespace {
// Unity batches put test files side by side: this file's helpers keep to a namespace of their own.
namespace book_end {

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The position in `frames` of the first playing-state frame from `from` on whose state is
// `state` and, when `path_tail` is given, whose path ends so; the count of frames when none is.
std::size_t find_state(const std::vector<OrderedJson>& frames, std::size_t from, int state,
                       const std::string& path_tail = {}) {
    for (std::size_t i = from; i < frames.size(); ++i) {
        const OrderedJson& f = frames[i];
        if (f.value("type", "") != "transport_playback_state") continue;
        const OrderedJson& d = f.value("data", OrderedJson::object());
        if (d.value("state", -1) != state) continue;
        if (!path_tail.empty() && !ends_with(d.value("path", std::string()), path_tail)) continue;
        return i;
    }
    return frames.size();
}

TEST(ProgramBookEnd, AGoneChapterIsSaidAndTheEndOfTheBookIsNoError) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    test::Profile p;
    const QString book = p.path("books/Book");
    for (const char* name : {"01", "02", "03"}) test::make_chapter(book, QString::fromLatin1(name), 1.0);
    QFile m3u(book + "/book.m3u");
    ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
    m3u.write("#EXTM3U\n01.wav\n02.wav\n03.wav\n");
    m3u.close();
    ASSERT_TRUE(QFile::remove(book + "/02.wav"));

    // The page is open before the book is given, by a second start, so it hears all of it.
    test::WebProgram run(p, {});
    ASSERT_GT(run.port, 0) << run.run.out.constData() << run.run.err.constData();
    auto page = run.open_page();
    ASSERT_TRUE(page->wait_frames("waveform_state", 1));
    const auto& frames = page->frames;
    test::ProgramRun second(p, {"--play_file", book + "/book.m3u", "--ui", "web"}, {.cwd = p.home.path()});
    EXPECT_EQ(second.finish(), 0) << second.err.constData();

    // The first chapter plays, the second is said to be missing, the third plays and stops.
    std::size_t third_plays = frames.size(), stopped = frames.size();
    ASSERT_TRUE(page->wait_for([&] {
        third_plays = find_state(frames, 0, 1, "/03.wav");
        stopped = third_plays < frames.size() ? find_state(frames, third_plays + 1, 0) : frames.size();
        return stopped < frames.size();
    })) << run.said();
    const auto failed = page->of_type("playback_failed");
    ASSERT_EQ(failed.size(), 1u) << run.said();
    EXPECT_TRUE(ends_with(failed[0]["data"].value("path", std::string()), "/02.wav")) << failed[0].dump();
    EXPECT_EQ(failed[0]["data"]["message"], "the file is missing");
    EXPECT_LT(find_state(frames, 0, 1, "/01.wav"), third_plays) << "the first chapter never played";

    // The listener plays again: the coordinator has dealt with the end before it takes the play,
    // so what the end had to say is on the page by the time the chapter plays once more.
    page->ws.sendTextMessage(R"({"cmd": "CMD_PLAY", "data": {}})");
    ASSERT_TRUE(page->wait_for([&] { return find_state(frames, stopped + 1, 1) < frames.size(); })) << run.said();
    EXPECT_TRUE(page->of_type("playback_error").empty()) << page->of_type("playback_error").front().dump();
    EXPECT_EQ(run.said().find("Track not found"), std::string::npos);
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace book_end
}  // namespace
}  // namespace vantoli
