// Where listening stopped survives a quit of the real program that runs with the browser remote
// alone: played into this test's PulseAudio null sink, stopped by SIGTERM, started again on the
// same home and looked at only through the remote's HTTP interface.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <map>
#include <functional>
#include <optional>
#include <string>

#include "support/audio_gen.h"
#include "support/file_replacements.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/web_server_fixture.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

constexpr double CHAPTER_SEC = 60.0;
constexpr double LISTENED_SEC = 8.0;

using test::json_number;
using test::poll_until;
using test::resume_point_of;
using test::stored_resume_point;
using test::tracks_of;
using test::wait_restored;
using test::wait_state_file;
using test::WebProgram;

// The resume points the state file holds, one per replacement of the file, that name `path` at
// `from` or later, until there are `n` different ones; fewer when they do not come within
// `timeout_sec`, which only keeps a broken run from hanging. A replacement missed between two
// looks only moves the next one found later.
std::vector<double> stored_points_after(const Profile& p, const std::string& path, double from, std::size_t n,
                                        double timeout_sec = HANG_GUARD_SEC) {
    std::vector<double> seen;
    wait_state_file(p, [&] {
        const OrderedJson rp = stored_resume_point(p);
        if (rp.is_object() && rp.value("track_metadata", OrderedJson::object()).value("path", std::string()) == path) {
            const double at = json_number(rp, "position");
            if (at >= from && (seen.empty() || at != seen.back())) seen.push_back(at);
        }
        return seen.size() >= n;
    }, timeout_sec);
    return seen;
}

// A generated chapter of `seconds` in the profile's books folder.
std::string make_chapter(const Profile& p, const QString& name, double seconds) {
    return test::make_chapter(p.path("books"), name, seconds);
}

// A start, a seek and another chapter each move the listening place: the state file holds the
// new place at once and again a few seconds later, long before the 30 s period comes round, so
// a kill soon after such a move (here 8 s into the next chapter) resumes in the chapter that
// played, a few seconds from where listening was.
TEST(ProgramResumePoint, AKillSoonAfterAStartASeekOrAnotherChapterResumesThereWithinSeconds) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    constexpr double LEN = 90.0;
    const std::string one = make_chapter(p, "Chapter One", LEN);
    const std::string two = make_chapter(p, "Chapter Two", LEN);
    // Two saves after a move, the second at the few seconds' pace: both come well inside the
    // period that alone saved the state before.
    constexpr double WITHIN = 25.0 / LEN;

    double last_stored = 0.0;
    double kill_bound = 0.0;
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(one), QString::fromStdString(two)},
                         // The program's own period: tests start it with none.
                         {{"VANTOLI_SAVE_PERIOD_SEC", "30"}, {"VANTOLI_LOG", "info"}});
        ASSERT_TRUE(first.wait_ping());
        const std::vector<double> started = stored_points_after(p, one, 0.0, 2);
        ASSERT_EQ(started.size(), 2u) << "the session's first play was not saved twice; stored: "
                                      << stored_resume_point(p).dump() << "\nthe program said:\n"
                                      << (first.run.err += first.run.proc->readAllStandardError()).constData();
        EXPECT_LT(started[1], WITHIN);

        first.command({{"cmd", "CMD_SEEK"}, {"data", {{"VALUE", 0.5}}}});
        const std::vector<double> sought = stored_points_after(p, one, 0.5, 2);
        ASSERT_EQ(sought.size(), 2u) << "the seek was not saved twice";
        EXPECT_LT(sought[1], 0.5 + WITHIN);

        first.command({{"cmd", "CMD_NEXT"}, {"data", OrderedJson::object()}});
        const std::vector<double> next = stored_points_after(p, two, 0.0, 2);
        ASSERT_EQ(next.size(), 2u) << "the next chapter was not saved twice";
        EXPECT_LT(next[1], WITHIN);
        last_stored = next[1];

        double seen = 0.0;
        ASSERT_TRUE(poll_until([&] {
            const OrderedJson tr = first.state().value("transport", OrderedJson::object());
            seen = json_number(tr, "pos_norm");
            return tr.value("play_path", std::string()) == two && seen * LEN >= 8.0;
        })) << "the next chapter did not reach 8 s; last progress " << seen;
        QElapsedTimer since_asked;
        since_asked.start();
        first.run.signal(SIGKILL);
        EXPECT_EQ(first.run.finish(), -1) << "killed, no quit ran";
        kill_bound = seen + (0.1 + since_asked.elapsed() / 1000.0) / LEN;
    }

    WebProgram second(p, {});
    ASSERT_TRUE(second.wait_ping());
    const OrderedJson resume = resume_point_of(wait_restored(second));
    ASSERT_FALSE(resume.is_null());
    EXPECT_EQ(resume.value("track_metadata", OrderedJson::object()).value("path", std::string()), two);
    const double resumed_at = json_number(resume, "position");
    EXPECT_GE(resumed_at, last_stored);
    EXPECT_LE(resumed_at, kill_bound);
    // Seconds, not a period: saves come every 5 s after the move, each taking its own moment.
    EXPECT_LE((kill_bound - resumed_at) * LEN, 15.0);
    second.quit();
}

// The quit hands storage every owner's state at once: the state file is replaced once, so a kill
// inside the quit leaves either the state before it or all of it, and the resume point always
// sits beside the playlists that know its track. A bookmark whose track id has meanwhile gone to
// another file (the playlists of an earlier state put back, as a kill between two writes would
// have left them) plays nothing rather than that file from the bookmark's position.
TEST(ProgramResumePoint, TheQuitWritesTheStateOnceAndABookmarkNeverPlaysAnotherFileUnderItsTrackId) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const std::string a = make_chapter(p, "a", 60.0);
    const std::string b = make_chapter(p, "b", 60.0);
    const std::string c = make_chapter(p, "c", 60.0);
    // Only the quits write: no periodic save comes between.
    const std::map<QString, QString> quits_only{{"VANTOLI_SAVE_PERIOD_SEC", "0"}};
    const auto playing = [](WebProgram& program, const std::string& path) {
        return poll_until([&] {
            const OrderedJson tr = program.state().value("transport", OrderedJson::object());
            return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING &&
                   tr.value("play_path", std::string()) == path && json_number(tr, "pos_norm") > 0.0;
        });
    };
    const auto play_by_second_start = [&](const std::string& path) {
        ProgramRun second_start(p, {"--add_to_active_playlist_and_play", QString::fromStdString(path)});
        EXPECT_EQ(second_start.finish(), 0) << second_start.err.constData();
    };

    // Only a is known.
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(a)}, quits_only);
        ASSERT_TRUE(first.wait_ping());
        ASSERT_TRUE(playing(first, a));
        ASSERT_EQ(first.quit(), 0);
    }
    const QByteArray playlists_with_a = bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS);

    // b is added and played; the quit writes the new playlists and the resume point on b at once.
    std::int64_t b_tid = 0;
    {
        WebProgram run(p, {}, quits_only);
        ASSERT_TRUE(run.wait_ping());
        const auto page = run.open_page();
        play_by_second_start(b);
        ASSERT_TRUE(playing(run, b));
        test::FileReplacements renames(p.state_file().toStdString());
        ASSERT_TRUE(renames.ok());
        ASSERT_EQ(run.quit(), 0);
        EXPECT_EQ(renames.count(), 1) << "the quit replaced the state file more than once";
        const OrderedJson rp = stored_resume_point(p);
        b_tid = rp.value("track_id", std::int64_t{0});
        EXPECT_EQ(rp.value("track_metadata", OrderedJson::object()).value("path", std::string()), b);
        const PlaylistsState stored = decode_playlists_state(bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS));
        bool beside = false;
        for (const auto& pl : stored._playlists)
            for (const auto& t : pl->tracks) beside = beside || (t->track_id == b_tid && t->path.toStdString() == b);
        EXPECT_TRUE(beside) << "the resume point names a track the stored playlists lack";
    }

    // The playlists of the earlier state: the next file added takes b's id.
    bs::Store store = bs::load_store(p.state_file().toStdString());
    store[STORE_KEY_PLAYLISTS] = playlists_with_a;
    bs::save_store(p.state_file().toStdString(), store);
    WebProgram run(p, {}, quits_only);
    ASSERT_TRUE(run.wait_ping());
    const auto page = run.open_page();
    play_by_second_start(c);
    ASSERT_TRUE(playing(run, c));
    OrderedJson st = run.state();
    bool c_took_the_id = false;
    for (const auto& [tid, path] : tracks_of(st, 0)) c_took_the_id = c_took_the_id || (tid == b_tid && path == c);
    ASSERT_TRUE(c_took_the_id) << st.dump();
    // Paused (a Stop would make c the resume point).
    run.command({{"cmd", "CMD_PAUSE"}, {"data", OrderedJson::object()}});
    ASSERT_TRUE(poll_until([&] {
        return run.state().value("transport", OrderedJson::object()).value("play_state", std::int64_t{-1}) == TR_STATE_PAUSED;
    }));
    run.command({{"cmd", "CMD_BOOKMARK_PLAY"}, {"data", {{"ID", BookmarksService::SPECIAL_LAST_PLAYING_ID}}}});
    ASSERT_TRUE(poll_until([&] {
        st = run.state();
        return resume_point_of(st).value("invalid_reason", std::string()) == "TRACK_NOT_FOUND";
    })) << st.dump();
    // The bookmark's play stopped the paused chapter first, and plays nothing after.
    EXPECT_TRUE(poll_until([&] {
        st = run.state();
        return st.value("transport", OrderedJson::object()).value("play_state", std::int64_t{-1}) == TR_STATE_STOPPED;
    })) << st.dump();
    run.quit();
}

// A plain play after a restart, from the remote's Play or a play of that chapter's row, resumes
// the chapter listening stopped in where it stopped (not at 0:00), and so does the plain play
// after a Stop: it starts where the Stop left the chapter.
TEST(ProgramResumePoint, ThePlainPlayAfterARestartResumesTheChapterWhereListeningStopped) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    constexpr double LEN = 60.0;
    const std::string chapter = make_chapter(p, "Chapter Three", LEN);
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(chapter)});
        ASSERT_TRUE(first.wait_ping());
        ASSERT_TRUE(poll_until([&] {
            return json_number(first.state().value("transport", OrderedJson::object()), "pos_norm") * LEN >= LISTENED_SEC;
        }));
        ASSERT_EQ(first.quit(), 0);
    }
    const struct {
        const char* what;
        std::function<OrderedJson(std::int64_t pid, std::int64_t tid)> play;
    } plays[] = {
        {"the remote's Play", [](std::int64_t, std::int64_t) { return OrderedJson{{"cmd", "CMD_PLAY"}, {"data", OrderedJson::object()}}; }},
        {"a play of its row",
         [](std::int64_t pid, std::int64_t tid) {
             return OrderedJson{{"cmd", "CMD_TRACK_PLAY"}, {"data", {{"PIDS", {pid}}, {"TIDS", {tid}}}}};
         }},
    };
    for (const auto& play : plays) {
        SCOPED_TRACE(play.what);
        WebProgram run(p, {});
        ASSERT_TRUE(run.wait_ping());
        const OrderedJson resume = resume_point_of(wait_restored(run));
        ASSERT_FALSE(resume.is_null());
        const double stored = json_number(resume, "position");
        ASSERT_GE(stored * LEN, LISTENED_SEC);
        const std::int64_t tid = resume.value("track_id", std::int64_t{0});
        QElapsedTimer since_play;
        since_play.start();
        run.command(play.play(resume.value("playlist_id", std::int64_t{0}), tid));
        // Where the transport says the chapter started to sound ("play_pos" of its playing report;
        // the progress of an earlier play may still stand beside it for a moment).
        OrderedJson tr;
        const auto started = [&] {
            return poll_until([&] {
                tr = run.state().value("transport", OrderedJson::object());
                return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING;
            });
        };
        ASSERT_TRUE(started()) << tr.dump();
        EXPECT_EQ(tr.value("play_tid", std::int64_t{0}), tid);
        EXPECT_GE(json_number(tr, "play_pos"), stored - 0.05 / LEN);
        EXPECT_LE(json_number(tr, "play_pos"), stored + (0.1 + since_play.elapsed() / 1000.0) / LEN);

        // Stopped a few seconds on, a plain play starts the chapter where it stopped.
        double heard = 0.0;
        ASSERT_TRUE(poll_until([&] {
            heard = json_number(run.transport(), "pos_norm");
            return heard >= stored + 2.0 / LEN;
        }));
        QElapsedTimer since_heard;
        since_heard.start();
        run.command({{"cmd", "CMD_STOP"}, {"data", OrderedJson::object()}});
        ASSERT_TRUE(poll_until([&] {
            return run.state().value("transport", OrderedJson::object()).value("play_state", std::int64_t{-1}) ==
                   TR_STATE_STOPPED;
        }));
        const double stop_bound = heard + (0.1 + since_heard.elapsed() / 1000.0) / LEN;
        run.command({{"cmd", "CMD_PLAY"}, {"data", OrderedJson::object()}});
        ASSERT_TRUE(started()) << tr.dump();
        EXPECT_GE(json_number(tr, "play_pos"), heard - 0.05 / LEN) << "not resumed where it stopped";
        EXPECT_LE(json_number(tr, "play_pos"), stop_bound);
        // The quit keeps where this run stopped: past the stored point again for the next run.
        run.command({{"cmd", "CMD_SEEK"}, {"data", {{"VALUE", stored}}}});
        ASSERT_TRUE(poll_until([&] {
            return json_number(run.state().value("transport", OrderedJson::object()), "pos_norm") >= stored;
        }));
        ASSERT_EQ(run.quit(), 0);
    }
}

// A kill mid-chapter (a crash, an out-of-memory kill, a power cut) loses at most one save period
// of listening: the next start resumes near where listening was, with the playlists as the
// periodic save last wrote them. The period is shortened to 1 s here.
TEST(ProgramResumePoint, AKillMidChapterResumesWithinOneSavePeriodOfWhereListeningWas) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("books"));
    QDir().mkpath(QFileInfo(p.state_file()).path());
    AudioParams params;
    params.seconds = CHAPTER_SEC;
    params.sample_rate = 22050;
    params.channels = 1;
    params.tags.title = "Chapter Nine";
    params.file_name = "09 chapter.wav";
    const std::string chapter = generate_audio(p.path("books"), params).toStdString();
    constexpr double PERIOD_SEC = 1.0;

    double stored_before_kill = 0.0;
    double kill_bound = 0.0;
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(chapter)},
                         // Info lines tell, should the chapter never play, where its start stopped.
                         {{"VANTOLI_SAVE_PERIOD_SEC", QString::number(PERIOD_SEC)}, {"VANTOLI_LOG", "info"}});
        ASSERT_TRUE(first.wait_ping());
        double seen = 0.0;
        ASSERT_TRUE(poll_until([&] {
            seen = json_number(first.state().value("transport", OrderedJson::object()), "pos_norm");
            return seen * CHAPTER_SEC >= LISTENED_SEC;
        })) << "the chapter did not reach 8 s; last progress " << seen << "\nstate: "
                    << first.state().dump() << "\nthe program said:\n"
                    << (first.run.err += first.run.proc->readAllStandardError()).constData();
        // A periodic save lands with a resume point at or past what was heard.
        ASSERT_TRUE(wait_state_file(p, [&] {
            stored_before_kill = json_number(stored_resume_point(p), "position");
            return stored_before_kill >= seen;
        })) << "no periodic save past " << seen;
        QElapsedTimer since_asked;
        since_asked.start();
        const double last_seen = json_number(first.state().value("transport", OrderedJson::object()), "pos_norm");
        first.run.signal(SIGKILL);
        EXPECT_EQ(first.run.finish(), -1) << "killed, no quit ran";
        // Listening went on from the progress last seen until the kill.
        kill_bound = last_seen + (0.1 + since_asked.elapsed() / 1000.0) / CHAPTER_SEC;
    }

    WebProgram second(p, {});
    ASSERT_TRUE(second.wait_ping());
    const OrderedJson st = wait_restored(second);
    const OrderedJson resume = resume_point_of(st);
    ASSERT_FALSE(resume.is_null());
    const double resumed_at = json_number(resume, "position");
    EXPECT_GE(resumed_at, stored_before_kill);
    EXPECT_LE(resumed_at, kill_bound);
    EXPECT_LE((kill_bound - resumed_at) * CHAPTER_SEC, 30.0);
    // The playlists the command line made were saved beside it, without a quit.
    const std::int64_t tid = resume.value("track_id", std::int64_t{0});
    const auto tracks = tracks_of(st, resume.value("playlist_id", std::int64_t{-1}));
    ASSERT_EQ(tracks.size(), 1u) << st.dump();
    EXPECT_EQ(tracks[0], std::make_pair(tid, chapter));
    EXPECT_EQ(resume.value("track_metadata", OrderedJson::object()).value("path", std::string()), chapter);

    // Playing the resume point starts the chapter where it was stored, not at its start.
    QElapsedTimer since_play;
    since_play.start();
    second.command({{"cmd", "CMD_BOOKMARK_PLAY"}, {"data", {{"ID", BookmarksService::SPECIAL_LAST_PLAYING_ID}}}});
    OrderedJson tr;
    ASSERT_TRUE(poll_until([&] {
        tr = second.state().value("transport", OrderedJson::object());
        return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING && json_number(tr, "pos_norm") > 0.0;
    })) << tr.dump();
    EXPECT_EQ(tr.value("play_tid", std::int64_t{0}), tid);
    // The start may land on the decoder's block at or just before the position (50 ms is far
    // more than one block); a start near the chapter's beginning fails.
    EXPECT_GE(json_number(tr, "pos_norm"), resumed_at - 0.05 / CHAPTER_SEC);
    EXPECT_LE(json_number(tr, "pos_norm"), resumed_at + (0.1 + since_play.elapsed() / 1000.0) / CHAPTER_SEC);
    second.quit();
}

TEST(ProgramResumePoint, AWebOnlyQuitKeepsWhereListeningStoppedAndAQuitAfterAStopKeepsTheStoppedPlace) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("books"));
    AudioParams params;
    params.seconds = CHAPTER_SEC;
    params.sample_rate = 22050;
    params.channels = 1;
    params.tags.title = "Chapter Seven";
    params.file_name = "07 chapter.wav";
    const std::string chapter = generate_audio(p.path("books"), params).toStdString();

    // First run: the chapter plays from the command line until the remote shows 8 s passed.
    double seen = 0.0;
    double listened_bound = 0.0;
    {
        WebProgram first(p, {"--play_file", QString::fromStdString(chapter)});
        ASSERT_TRUE(first.wait_ping());
        QElapsedTimer since_asked;
        ASSERT_TRUE(poll_until([&] {
            since_asked.start();
            seen = json_number(first.state().value("transport", OrderedJson::object()), "pos_norm");
            return seen * CHAPTER_SEC >= LISTENED_SEC;
        })) << "the chapter did not reach 8 s; last progress " << seen << "\nstate: "
                    << first.state().dump() << "\nthe program said:\n"
                    << (first.run.err += first.run.proc->readAllStandardError()).constData();
        ASSERT_EQ(first.quit(), 0);
        // Playback goes on from the progress seen until the quit takes the resume point: at most
        // one progress period older than the answer, and the time from the request to the exit.
        listened_bound = seen + (0.1 + since_asked.elapsed() / 1000.0) / CHAPTER_SEC;
    }

    // Second run, without a file: the resume point and its chapter are back.
    std::int64_t tid = 0;
    OrderedJson resume;
    double resumed_at = 0.0;
    double stopped_from = 0.0, stopped_bound = 0.0;
    {
        WebProgram second(p, {});
        ASSERT_TRUE(second.wait_ping());
        const OrderedJson st = wait_restored(second);
        resume = resume_point_of(st);
        ASSERT_FALSE(resume.is_null());
        EXPECT_EQ(resume.value("bookmark_id", std::int64_t{0}), BookmarksService::SPECIAL_LAST_PLAYING_ID);
        resumed_at = json_number(resume, "position");
        EXPECT_GE(resumed_at, seen);
        EXPECT_LE(resumed_at, listened_bound);
        tid = resume.value("track_id", std::int64_t{0});
        const auto tracks = tracks_of(st, resume.value("playlist_id", std::int64_t{-1}));
        ASSERT_EQ(tracks.size(), 1u) << st.dump();
        EXPECT_EQ(tracks[0], std::make_pair(tid, chapter));
        EXPECT_EQ(resume.value("track_metadata", OrderedJson::object()).value("path", std::string()), chapter);
        EXPECT_EQ(resume.value("track_metadata", OrderedJson::object()).value("title", std::string()), "Chapter Seven");

        // The page's play of the resume point starts the chapter there, not at its start.
        QElapsedTimer since_play;
        since_play.start();
        second.command({{"cmd", "CMD_BOOKMARK_PLAY"}, {"data", {{"ID", BookmarksService::SPECIAL_LAST_PLAYING_ID}}}});
        OrderedJson tr;
        ASSERT_TRUE(poll_until([&] {
            tr = second.state().value("transport", OrderedJson::object());
            return tr.value("play_state", std::int64_t{-1}) == TR_STATE_PLAYING && json_number(tr, "pos_norm") > 0.0;
        })) << tr.dump();
        EXPECT_EQ(tr.value("play_tid", std::int64_t{0}), tid);
        // The start may land on the decoder's block at or just before the position (50 ms is
        // far more than one block); anything near the chapter's start fails.
        EXPECT_GE(json_number(tr, "pos_norm"), resumed_at - 0.05 / CHAPTER_SEC);
        EXPECT_LE(json_number(tr, "pos_norm"), resumed_at + (0.1 + since_play.elapsed() / 1000.0) / CHAPTER_SEC);

        // Stopped, then quit: the resume point is where the Stop left the chapter.
        const double heard = json_number(tr, "pos_norm");
        QElapsedTimer since_heard;
        since_heard.start();
        second.command({{"cmd", "CMD_STOP"}, {"data", OrderedJson::object()}});
        ASSERT_TRUE(poll_until([&] {
            tr = second.state().value("transport", OrderedJson::object());
            return tr.value("play_state", std::int64_t{-1}) == TR_STATE_STOPPED;
        })) << tr.dump();
        stopped_bound = heard + (0.1 + since_heard.elapsed() / 1000.0) / CHAPTER_SEC;
        stopped_from = heard;
        ASSERT_EQ(second.quit(), 0);
    }

    WebProgram third(p, {});
    ASSERT_TRUE(third.wait_ping());
    const OrderedJson kept = resume_point_of(wait_restored(third));
    EXPECT_EQ(kept.value("track_id", std::int64_t{0}), tid);
    EXPECT_EQ(test::resume_path_of(kept), chapter);
    EXPECT_GE(json_number(kept, "position"), stopped_from);
    EXPECT_LE(json_number(kept, "position"), stopped_bound);
    third.quit();
}

}  // namespace
}  // namespace vantoli
