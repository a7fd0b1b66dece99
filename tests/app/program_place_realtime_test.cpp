// The listening place of the real program (browser remote, a private home, the default save period
// of 30 s) after a Stop and after a seek, as a kill leaves it: the state file on disk is waited
// for, the program is killed (SIGKILL, no quit runs), started again on the same home, and what it
// resumes from is read through its remote.

#include <gtest/gtest.h>
#include <signal.h>

#include <QElapsedTimer>
#include <map>
#include <string>

#include "support/program_remote.h"
#include "support/pulse_sink.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

using test::json_number;
using test::Profile;
using test::WebProgram;

constexpr double PLACE_CHAPTER_SEC = 60.0;
const std::map<QString, QString> PROGRAMS_OWN_PERIOD{{"VANTOLI_SAVE_PERIOD_SEC", "30"}};

// Kills the program, which ends without its quit.
void kill_program(WebProgram& program) {
    program.run.signal(SIGKILL);
    EXPECT_EQ(program.run.finish(), -1) << "killed, no quit ran";
}

// The Stop writes the place where playback stopped at once: long before the next period, which
// alone would have saved anything after it, and a kill right after it resumes there.
TEST(ProgramPlace, AStopIsSavedAtOnceAndAKillAfterItResumesWherePlaybackStopped) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    const std::string chapter = test::make_chapter(p.path("books"), "Chapter Five", PLACE_CHAPTER_SEC);
    double heard = 0.0, bound = 0.0;
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(chapter)}, PROGRAMS_OWN_PERIOD);
        ASSERT_TRUE(first.wait_ping());
        // Past the saves the start's move brings (one at once, one at the 5 s pace after it).
        ASSERT_TRUE(test::poll_until([&] {
            heard = json_number(first.transport(), "pos_norm");
            return heard * PLACE_CHAPTER_SEC >= 7.0;
        })) << first.said();
        QElapsedTimer since_heard;
        since_heard.start();
        ASSERT_TRUE(first.command({{"cmd", "CMD_STOP"}, {"data", OrderedJson::object()}}));
        ASSERT_TRUE(test::poll_until([&] {
            return first.transport().value("play_state", std::int64_t{-1}) == TR_STATE_STOPPED;
        }));
        bound = heard + (0.1 + since_heard.elapsed() / 1000.0) / PLACE_CHAPTER_SEC;
        ASSERT_TRUE(test::wait_state_file(p, [&] {
            const OrderedJson rp = test::stored_resume_point(p);
            return test::resume_path_of(rp) == chapter && json_number(rp, "position") >= heard;
        })) << "the stopped place never reached the state file; it holds "
                  << test::stored_resume_point(p).dump();
        kill_program(first);
    }

    WebProgram second(p, {});
    ASSERT_TRUE(second.wait_ping());
    const OrderedJson resume = test::resume_point_of(test::wait_restored(second));
    EXPECT_EQ(test::resume_path_of(resume), chapter);
    EXPECT_GE(json_number(resume, "position"), heard);
    EXPECT_LE(json_number(resume, "position"), bound);
    second.quit();
}

// A seek is saved at once at the place sought. The round after a seek used to take the place the
// transport last reported, which is the place sought from until the transport plays at the new
// one; that takes seconds while the output restarts on a loaded machine. Here the sound server is
// held (it answers nothing), so the transport reports nothing from the new place at all: the
// state file must hold the place sought all the same, and a kill then resumes there. Both ways a
// chapter comes in: the Default playlist, and a new playlist as a book folder is opened.
TEST(ProgramPlace, AKillAfterASeekWhoseOutputHasNotRestartedResumesAtThePlaceSought) {
    for (const char* way : {"--play_file", "--add_to_new_playlist_and_play"}) {
        SCOPED_TRACE(way);
        test::PrivatePulseServer server;
        if (!server.running()) GTEST_SKIP() << "no PulseAudio server could be started";
        Profile p;
        const std::string chapter = test::make_chapter(p.path("books"), "Chapter Six", PLACE_CHAPTER_SEC);
        constexpr double SOUGHT = 0.75;
        std::int64_t playlist = -1;
        {
            WebProgram first(p, {way, QString::fromStdString(chapter)}, PROGRAMS_OWN_PERIOD);
            ASSERT_TRUE(first.wait_ping());
            ASSERT_TRUE(test::poll_until([&] {
                const OrderedJson tr = first.transport();
                playlist = tr.value("play_pid", std::int64_t{-1});
                return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING &&
                       json_number(tr, "pos_norm") * PLACE_CHAPTER_SEC >= 2.0;
            })) << first.said();
            ASSERT_TRUE(server.hold(true));
            ASSERT_TRUE(first.command({{"cmd", "CMD_SEEK"}, {"data", {{"VALUE", SOUGHT}}}}));
            const bool saved = test::wait_state_file(p, [&] {
                const OrderedJson rp = test::stored_resume_point(p);
                return test::resume_path_of(rp) == chapter && json_number(rp, "position") >= SOUGHT;
            });
            kill_program(first);
            ASSERT_TRUE(server.hold(false));
            ASSERT_TRUE(saved) << "the place sought never reached the state file; it holds "
                               << test::stored_resume_point(p).dump();
        }

        WebProgram second(p, {});
        ASSERT_TRUE(second.wait_ping());
        const OrderedJson resume = test::resume_point_of(test::wait_restored(second));
        EXPECT_EQ(test::resume_path_of(resume), chapter);
        EXPECT_EQ(resume.value("playlist_id", std::int64_t{-2}), playlist);
        // Nothing played after the seek: the place sought, to the transport's rounding.
        EXPECT_NEAR(json_number(resume, "position"), SOUGHT, 0.01 / PLACE_CHAPTER_SEC);
        second.quit();
    }
}

}  // namespace
}  // namespace vantoli
