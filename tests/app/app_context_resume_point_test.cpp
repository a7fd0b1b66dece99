// The resume point kept by the quit itself when no desktop window posts it (the browser remote
// alone): taken from the transport and the playlists while a chapter plays or is paused, left
// as it was when nothing plays or a service does not answer, and never posted twice.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <sys/stat.h>
#include <algorithm>
#include <functional>
#include <map>
#include <string>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/file_replacements.h"
#include "support/recording_logger.h"
#include "support/set_aside_files.h"
#include "support/test_values.h"
#include "support/wait.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

namespace bs = binary_store;


// A resume point stored by an earlier run.
const QByteArray EARLIER =
    R"({"version":2,"next_id":1,"bookmarks":[],"last_playing_bookmark":{"bookmark_id":4294967295,"playlist_id":0,)"
    R"("track_id":9,"position":0.625,"track_metadata":{"title":"Earlier"},"state":"track_valid","invalid_reason":"",)"
    R"("created_at":1700000000000}})";

QVariantMap stored_bookmarks() {
    const bs::Store store = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    const auto it = store.find(STORE_KEY_BOOKMARKS);
    if (it == store.end()) return {};
    return QJsonDocument::fromJson(it->second).object().toVariantMap();
}
QVariantMap stored_resume_point() { return stored_bookmarks().value("last_playing_bookmark").toMap(); }

// One start of the whole application in browser-remote mode, up to its quit.
struct WebRun {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::unique_ptr<AppContext> ctx;

    // `save_period_sec`: how often the state is saved as the run goes on; 0: only at quit.
    explicit WebRun(double save_period_sec = 0.0) : ctx(std::make_unique<AppContext>("web", bus, save_period_sec)) {}

    ~WebRun() {
        if (ctx) quit();
        bus->shutdown(1.0);
    }
    void wait_loaded() {
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) {
            return m.opcode == STE_BLOB_LOADED && m.payload.toList().value(0).toLongLong() == STORE_KEY_BOOKMARKS;
        }, 1));
    }
    // Adds the chapter to the Default playlist and waits for its row's facts.
    std::int64_t add(const QString& path) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{test::I(0), QVariantList{path}}, 0, 0, T_UI));
        EXPECT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED));
        const auto added = tap.with_opcode(PLE_TRACKS_ADDED);
        if (added.empty()) return 0;
        const std::int64_t tid = added[0]->payload.toList().at(1).toList().at(0).toList().at(0).toLongLong();
        EXPECT_TRUE(tap.wait_opcode(PLE_TRACKS_META_UPDATED));
        return tid;
    }
    void command(std::int64_t op, const QVariantList& payload = {}) {
        bus->post(BusMessage(T_PLAYBACK, op, payload, 0, 0, T_UI));
    }
    // The position of the first progress report at or past `fraction`.
    double wait_progress(double fraction) {
        const auto past = [fraction](const BusMessage& m) {
            return m.opcode == TRE_PROGRESS && m.payload.toList().value(0).toDouble() >= fraction;
        };
        EXPECT_TRUE(tap.wait_count(past, 1));
        const auto got = tap.matching(past);
        return got.empty() ? -1.0 : got.back()->payload.toList().at(0).toDouble();
    }
    // The playback state event of `state`, once the transport reports it.
    QVariantList wait_state(int state) {
        const auto is = [state](const BusMessage& m) {
            return m.opcode == TRE_PLAYBACK_STATE_CHANGED && m.target == T_UI && m.payload.toList().value(3).toInt() == state;
        };
        EXPECT_TRUE(tap.wait_count(is, 1));
        const auto got = tap.matching(is);
        return got.empty() ? QVariantList() : got.back()->payload.toList();
    }
    // The positions of the resume points the periodic save posted for `tid`, in order.
    std::vector<double> saver_posts(std::int64_t tid) const {
        std::vector<double> out;
        for (const auto& m : tap.matching([tid](const BusMessage& m) {
                 return m.opcode == BM_UPDATE_LAST_PLAYING && m.sender == T_APP_CONTEXT && m.corr_id != 0 &&
                        m.payload.toList().value(0).toMap().value("track_id").toLongLong() == tid;
             }))
            out.push_back(m->payload.toList().value(0).toMap().value("position").toDouble());
        return out;
    }
    bool wait_saver_post(std::int64_t tid, const std::function<bool(double)>& wanted) const {
        return tap.wait_count(
            [tid, wanted](const BusMessage& m) {
                const QVariantMap snap = m.payload.toList().value(0).toMap();
                return m.opcode == BM_UPDATE_LAST_PLAYING && m.sender == T_APP_CONTEXT && m.corr_id != 0 &&
                       snap.value("track_id").toLongLong() == tid && wanted(snap.value("position").toDouble());
            },
            1);
    }
    std::size_t quit_posts() const {
        return tap.matching([](const BusMessage& m) {
                      // The periodic save posts its resume points with a correlation of its own.
                      return m.opcode == BM_UPDATE_LAST_PLAYING && m.sender == T_APP_CONTEXT && m.corr_id == 0;
                  }).size();
    }
    void quit(double timeout = HANG_GUARD_SEC) {
        ctx->shutdown_gracefully(timeout);
        ctx.reset();
    }
    // Waits for storage's `n`-th successful save of `key` in this run.
    bool wait_saved(std::int64_t key, std::size_t n) const {
        return tap.wait_count([key](const BusMessage& m) {
            const QVariantList p = m.payload.toList();
            return m.opcode == STE_BLOB_SAVED && p.value(0).toLongLong() == key && p.value(1).toInt() == 1;
        }, n);
    }
    // Waits, one save of `key` at a time, until the state file holds what `stored` asks for.
    // A save reported now may be one asked for a while ago: storage writes on workers of its own,
    // so under load a round or more can still be on its way.
    bool wait_stored(std::int64_t key, const std::function<bool()>& stored) const {
        for (std::size_t n = saved(key) + 1; !stored(); ++n)
            if (!wait_saved(key, n)) return stored();
        return true;
    }
    std::size_t saved(std::int64_t key) const {
        return tap.matching([key](const BusMessage& m) {
                      const QVariantList p = m.payload.toList();
                      return m.opcode == STE_BLOB_SAVED && p.value(0).toLongLong() == key && p.value(1).toInt() == 1;
                  }).size();
    }
};

// The track ids and paths of the stored playlists, as the next start would read them.
std::vector<std::pair<std::int64_t, QString>> stored_tracks() {
    std::vector<std::pair<std::int64_t, QString>> out;
    const bs::Store store = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    const auto it = store.find(STORE_KEY_PLAYLISTS);
    if (it == store.end()) return out;
    const PlaylistsState st = decode_playlists_state(it->second);
    for (const auto& p : st._playlists)
        for (const auto& t : p->tracks) out.emplace_back(t->track_id, t->path);
    return out;
}

QStringList stored_playlist_names() {
    QStringList out;
    const bs::Store store = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    const auto it = store.find(STORE_KEY_PLAYLISTS);
    if (it == store.end()) return out;
    for (const auto& p : decode_playlists_state(it->second)._playlists) out << p->name;
    return out;
}

class ResumePointAtQuit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute("pactl", {"info"}) != 0) test::AlsaFileSink::install();
    }
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        test::remove_state_files();
        AudioParams wanted;
        wanted.codec = AudioCodec::WAV;
        wanted.seconds = 20.0;
        wanted.sample_rate = 22050;
        wanted.channels = 1;
        wanted.tags.title = "Глава 3";
        wanted.tags.artist = "Reader";
        wanted.file_name = "chapter-3.wav";
        chapter = generate_audio(dir.path(), wanted);
    }
    void store_earlier_resume_point() { bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_BOOKMARKS, EARLIER}}); }
    static QVariantMap earlier() {
        return QJsonDocument::fromJson(EARLIER).object().toVariantMap().value("last_playing_bookmark").toMap();
    }

    QTemporaryDir dir;
    QString chapter;
};

TEST_F(ResumePointAtQuit, APlayingOrPausedChapterIsKeptWithItsRowAndPlaysFromThereAfterARestart) {
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused ? "paused" : "playing");
        test::remove_state_files();
        std::int64_t tid = 0;
        double before_quit = 0.0;
        {
            WebRun run;
            run.wait_loaded();
            tid = run.add(chapter);
            ASSERT_GT(tid, 0);
            run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
            before_quit = run.wait_progress(0.1);
            if (paused) {
                run.command(PB_CMD_PAUSE);
                before_quit = run.wait_state(TR_STATE_PAUSED).at(4).toDouble();
            }
            run.quit();
            EXPECT_EQ(run.quit_posts(), 1u);
        }
        const QVariantMap resume = stored_resume_point();
        ASSERT_FALSE(resume.isEmpty());
        EXPECT_EQ(resume.value("bookmark_id").toLongLong(), BookmarksService::SPECIAL_LAST_PLAYING_ID);
        EXPECT_EQ(resume.value("playlist_id").toLongLong(), 0);
        EXPECT_EQ(resume.value("track_id").toLongLong(), tid);
        if (paused)
            EXPECT_NEAR(resume.value("position").toDouble(), before_quit, 1e-9);
        else
            EXPECT_GE(resume.value("position").toDouble(), before_quit);
        EXPECT_LT(resume.value("position").toDouble(), 0.9);
        const QVariantMap meta = resume.value("track_metadata").toMap();
        EXPECT_EQ(meta.value("path").toString(), chapter);
        EXPECT_EQ(meta.value("title").toString(), "Глава 3");
        EXPECT_EQ(meta.value("artist").toString(), "Reader");
        EXPECT_EQ(meta.value("album").toString(), "");
        EXPECT_EQ(meta.value("duration").toString(), "0:20");
        EXPECT_EQ(meta.value("sample_rate").toLongLong(), 22050);
        EXPECT_EQ(meta.value("channels").toLongLong(), 1);
        EXPECT_EQ(meta.value("file_size").toLongLong(), QFileInfo(chapter).size());
        EXPECT_EQ(meta.size(), 10);

        // The next run plays the resume point from where listening stopped.
        WebRun again;
        again.wait_loaded();
        // The playlists must hold the stored chapter before the coordinator looks it up.
        ASSERT_TRUE(again.tap.wait_opcode(PLE_STATE_IMPORTED));
        again.command(PB_CMD_PLAY_BOOKMARK, {test::I(BookmarksService::SPECIAL_LAST_PLAYING_ID)});
        const auto is_play = [](const BusMessage& m) { return m.opcode == TR_CMD_PLAY && m.sender == T_PLAYBACK; };
        ASSERT_TRUE(again.tap.wait_count(is_play, 1));
        const QVariantList play = again.tap.matching(is_play)[0]->payload.toList();
        EXPECT_EQ(play.mid(0, 3), (QVariantList{test::I(0), test::I(tid), chapter}));
        EXPECT_NEAR(play.at(3).toDouble(), resume.value("position").toDouble(), 1e-9);
    }
}

TEST_F(ResumePointAtQuit, AQuitWithNothingPlayedLeavesTheEarlierResumePoint) {
    store_earlier_resume_point();
    WebRun run;
    run.wait_loaded();
    run.quit();
    EXPECT_EQ(run.quit_posts(), 0u);
    EXPECT_EQ(stored_resume_point(), earlier());
}

// The listener's Stop keeps the place where playback stopped (the transport's last progress, its
// silent meter at the stop): the state file holds it at once while the program runs (with an
// hour's period nothing else would write it), and after a quit without periodic saves too.
TEST_F(ResumePointAtQuit, AStopKeepsThePlaceWherePlaybackStoppedAtOnceAndAtTheQuit) {
    for (const double period : {3600.0, 0.0}) {
        SCOPED_TRACE(period > 0 ? "running" : "at the quit");
        store_earlier_resume_point();
        WebRun run(period);
        run.wait_loaded();
        const std::int64_t tid = run.add(chapter);
        run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
        run.wait_progress(0.1);
        run.command(PB_CMD_STOP);
        run.wait_state(TR_STATE_STOPPED);
        ASSERT_TRUE(run.tap.settle_all());
        // The stop's silent meter tells where playback stopped.
        const auto progress = run.tap.matching([](const BusMessage& m) { return m.opcode == TRE_PROGRESS; });
        ASSERT_FALSE(progress.empty());
        const double stopped_at = progress.back()->payload.toList().value(0).toDouble();
        ASSERT_GE(stopped_at, 0.1);
        const auto holds_the_stop = [&] {
            const QVariantMap rp = stored_resume_point();
            return rp.value("track_id").toLongLong() == tid && rp.value("position").toDouble() == stopped_at;
        };
        if (period > 0) {
            EXPECT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS, holds_the_stop))
                << "stored: " << QJsonDocument(QJsonObject::fromVariantMap(stored_resume_point())).toJson().constData();
        }
        run.quit();
        EXPECT_TRUE(holds_the_stop());
        EXPECT_EQ(stored_resume_point().value("track_metadata").toMap().value("title").toString(), "Глава 3");
    }
}

TEST_F(ResumePointAtQuit, AResumePointPostedByTheDesktopWindowIsTheOneKept) {
    WebRun run;
    run.wait_loaded();
    const std::int64_t tid = run.add(chapter);
    run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
    run.wait_progress(0.05);
    // What the window's quit preparation does just before the quit.
    run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_UPDATE_LAST_PLAYING,
                             QVariantList{QVariantMap{{"playlist_id", test::I(0)}, {"track_id", test::I(tid)}, {"position", 0.375},
                                                      {"track_metadata", QVariantMap{{"title", "From the window"}}}}},
                             0, 0, T_UI));
    run.ctx->note_resume_point_posted();
    run.quit();
    EXPECT_EQ(run.quit_posts(), 0u);
    const QVariantMap resume = stored_resume_point();
    EXPECT_EQ(resume.value("position").toDouble(), 0.375);
    EXPECT_EQ(resume.value("track_metadata").toMap().value("title").toString(), "From the window");
}

// A service that does not answer within the quit's share of time for the resume point.
TEST_F(ResumePointAtQuit, AServiceThatDoesNotAnswerLeavesTheResumePointAndTheSaveGoesOn) {
    const struct {
        const char* silent;
        // Makes the service late once the quit asks it; nothing while the run plays.
        std::function<void(WebRun&, const std::shared_ptr<test::RecordingLogger>&)> make_late;
    } cases[] = {
        {"transport",
         [](WebRun& run, const std::shared_ptr<test::RecordingLogger>&) {
             run.ctx->transport_service->bus_handler().shutdown();
         }},
        // The playlists work on the bus's own thread: one that is still busy when the quit asks
        // for the rows holds the answer back until the quit has given up on it. The transport
        // has answered by then.
        {"playlists",
         [](WebRun& run, const std::shared_ptr<test::RecordingLogger>& log) {
             run.bus->subscribe(T_PLAYLISTS_SERVICE, [log](const BusMessagePtr& m) {
                 if (m->opcode != PL_GET_TRACK_ROW || m->reply_to != T_APP_CONTEXT) return;
                 EXPECT_TRUE(wait_until([&] {
                     for (const auto& [level, line] : log->lines())
                         if (line.find("the playlists did not answer in time") != std::string::npos) return true;
                     return false;
                 }));
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("silent: ") + c.silent);
        store_earlier_resume_point();
        WebRun run;
        run.wait_loaded();
        const std::int64_t tid = run.add(chapter);
        run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
        run.wait_progress(0.05);
        // A bookmark made in this run shows that the bookmarks were saved all the same.
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE,
                                 QVariantList{QVariantMap{{"playlist_id", test::I(0)}, {"track_id", test::I(tid)}, {"position", 0.5}}},
                                 0, 0, T_UI));
        ASSERT_TRUE(run.tap.wait_count([](const BusMessage& m) {
            return m.opcode == BME_STATE_CHANGED && m.payload.toList().value(1).toString() == "create";
        }, 1));
        auto log = std::make_shared<test::RecordingLogger>();
        run.ctx->logger = log;
        c.make_late(run, log);
        run.quit(4.0);
        EXPECT_EQ(run.quit_posts(), 0u);
        EXPECT_EQ(stored_resume_point(), earlier());
        const QVariantList bookmarks = stored_bookmarks().value("bookmarks").toList();
        ASSERT_EQ(bookmarks.size(), 1);
        EXPECT_EQ(bookmarks[0].toMap().value("track_id").toLongLong(), tid);
    }
}

// A stored bookmarks blob this build cannot read neither blocks the quit's resume point nor is
// lost to it: storage keeps a copy of its bytes beside the state file, and the resume point is
// saved, so the next start resumes where listening stopped.
TEST_F(ResumePointAtQuit, AStoredBookmarksBlobThisBuildCannotReadIsCopiedAndTheResumePointIsSaved) {
    const QByteArray unreadable[] = {
        R"({"version":3,"bookmarks":7,"records":[{"bookmark_id":1,"track_id":9}]})",
        QByteArray("\x00\xff newer binary form", 20),
    };
    const QString data = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().parent_path().string());
    const auto copies = [&] {
        std::map<QString, QByteArray> out;
        for (const QFileInfo& f : QDir(data).entryInfoList({"bookmarks-unreadable-*.bin"}, QDir::Files)) {
            QFile in(f.filePath());
            out[f.fileName()] = in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
        }
        return out;
    };
    for (const QFileInfo& f : QDir(data).entryInfoList({"bookmarks-unreadable-*.bin"}, QDir::Files))
        QFile::remove(f.filePath());
    std::size_t n = 0;
    for (const QByteArray& stored : unreadable) {
        SCOPED_TRACE(stored.toStdString());
        bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_BOOKMARKS, stored}});
        WebRun run;
        run.wait_loaded();
        const std::int64_t tid = run.add(chapter);
        run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
        run.wait_progress(0.05);
        run.quit();
        EXPECT_EQ(run.quit_posts(), 1u);
        EXPECT_EQ(stored_resume_point().value("track_id").toLongLong(), tid);
        EXPECT_GT(stored_resume_point().value("position").toDouble(), 0.0);
        const auto now = copies();
        ASSERT_EQ(now.size(), ++n);
        EXPECT_EQ(std::count_if(now.begin(), now.end(), [&](const auto& c) { return c.second == stored; }), 1);
    }
}

// A kill can leave the bookmarks of one save beside the playlists of an earlier one: the resume
// point then names a track id the stored playlists lack, and the next track added takes that
// id. Resuming must not play that other file from the old position.
TEST_F(ResumePointAtQuit, AResumePointWhoseTrackIdNowNamesAnotherFileDoesNotPlayIt) {
    std::int64_t tid = 0;
    {
        WebRun run;
        run.wait_loaded();
        tid = run.add(chapter);
        run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
        run.wait_progress(0.05);
        run.quit();
    }
    ASSERT_EQ(stored_resume_point().value("track_id").toLongLong(), tid);
    // The playlists as they were before the chapter was added: none stored yet.
    bs::Store store = bs::load_store(UserDirectories::DATA::STORAGE_PATH());
    store.erase(STORE_KEY_PLAYLISTS);
    bs::save_store(UserDirectories::DATA::STORAGE_PATH(), store);

    AudioParams other;
    other.codec = AudioCodec::WAV;
    other.seconds = 20.0;
    other.sample_rate = 22050;
    other.channels = 1;
    other.file_name = "another book.wav";
    const QString another = generate_audio(dir.path(), other);
    WebRun run;
    run.wait_loaded();
    ASSERT_EQ(run.add(another), tid) << "the id is reused, as after such a kill";
    run.command(PB_CMD_PLAY_BOOKMARK, {test::I(BookmarksService::SPECIAL_LAST_PLAYING_ID)});
    ASSERT_TRUE(run.tap.wait_opcode(PBE_PLAYBACK_START_FAILED));
    EXPECT_EQ(run.tap.with_opcode(PBE_PLAYBACK_START_FAILED)[0]->payload.toList().value(1).toString(), "TRACK_NOT_FOUND");
    ASSERT_TRUE(run.tap.settle_all());
    EXPECT_TRUE(run.tap.matching([](const BusMessage& m) { return m.opcode == TR_CMD_PLAY; }).empty());

    // The same file under another id still resumes: only another file is refused.
    run.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{test::I(0), QVariantList{chapter}}, 0, 0, T_UI));
    ASSERT_TRUE(run.tap.wait_opcode(PLE_TRACKS_ADDED, 2));
    const std::int64_t again = run.tap.with_opcode(PLE_TRACKS_ADDED)[1]->payload.toList().at(1).toList().at(0).toList().at(0).toLongLong();
    ASSERT_NE(again, tid);
    run.command(PB_CMD_PLAY_BOOKMARK, {test::I(BookmarksService::SPECIAL_LAST_PLAYING_ID)});
    const auto is_play = [](const BusMessage& m) { return m.opcode == TR_CMD_PLAY && m.sender == T_PLAYBACK; };
    ASSERT_TRUE(run.tap.wait_count(is_play, 1));
    EXPECT_EQ(run.tap.matching(is_play)[0]->payload.toList().mid(1, 2), (QVariantList{test::I(again), chapter}));
}

// A move of the listening place (a start, a seek, another track) is saved at once and then every
// few seconds, not only at the next period: with an hour's period nothing else would save it in
// the test's time. Each save holds the playlists that know the track it names.
TEST_F(ResumePointAtQuit, AStartASeekAndAnotherTrackAreSavedAtOnceAndThenEveryFewSeconds) {
    QStringList chapters;
    for (const char* name : {"ch-1.wav", "ch-2.wav"}) {
        AudioParams p;
        p.seconds = 60.0;
        p.sample_rate = 22050;
        p.channels = 1;
        p.file_name = QString::fromLatin1(name);
        chapters << generate_audio(dir.path(), p);
    }
    WebRun run(3600.0);
    run.wait_loaded();
    run.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{test::I(0), QVariantList{chapters[0], chapters[1]}},
                             0, 0, T_UI));
    ASSERT_TRUE(run.tap.wait_opcode(PLE_TRACKS_ADDED));
    const QVariantList rows = run.tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().value(1).toList();
    ASSERT_EQ(rows.size(), 2);
    const std::int64_t first = rows[0].toList().value(0).toLongLong();
    const std::int64_t second = rows[1].toList().value(0).toLongLong();
    ASSERT_GT(second, first);

    run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(first)});
    ASSERT_TRUE(run.wait_saver_post(first, [](double) { return true; })) << "nothing saved after the start";
    const double started = run.saver_posts(first).front();
    ASSERT_TRUE(run.wait_saver_post(first, [started](double at) { return at > started; }))
        << "no save at the pace after the start";
    ASSERT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS, [&] {
        return stored_resume_point().value("track_id").toLongLong() == first &&
               stored_resume_point().value("position").toDouble() > started;
    }));
    const std::vector<std::pair<std::int64_t, QString>> listed{{first, chapters[0]}, {second, chapters[1]}};
    EXPECT_EQ(stored_tracks(), listed) << "the resume point was stored beside playlists without its track";

    run.command(PB_CMD_SEEK, {0.5});
    ASSERT_TRUE(run.wait_saver_post(first, [](double at) { return at >= 0.5; })) << "the seek was not saved";

    run.command(PB_CMD_NEXT);
    ASSERT_TRUE(run.wait_saver_post(second, [](double) { return true; })) << "the next chapter was not saved";
    ASSERT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS,
                                [&] { return stored_resume_point().value("track_id").toLongLong() == second; }));
    EXPECT_EQ(stored_resume_point().value("track_metadata").toMap().value("path").toString(), chapters[1]);

    // A pause is a move too: the paused position is what the file keeps.
    run.command(PB_CMD_PAUSE);
    const double paused_at = run.wait_state(TR_STATE_PAUSED).value(4).toDouble();
    ASSERT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS, [&] {
        return std::abs(stored_resume_point().value("position").toDouble() - paused_at) < 1e-9;
    }));
    // Each track's row was read by its id, not out of a snapshot of every playlist.
    EXPECT_TRUE(run.tap.matching([](const BusMessage& m) {
                    return m.opcode == PL_GET_SNAPSHOT && m.reply_to == T_APP_CONTEXT;
                }).empty());
    for (const std::int64_t tid : {first, second})
        EXPECT_FALSE(run.tap.matching([tid](const BusMessage& m) {
                         return m.opcode == PL_GET_TRACK_ROW && m.reply_to == T_APP_CONTEXT &&
                                m.payload.toList() == QVariantList{test::I(0), test::I(tid)};
                     }).empty());
}

// The quit and every periodic save hand storage the state of all owners as one write: the quit
// replaces the state file once, and a kill between two writes can never leave the bookmarks of
// one save beside the playlists of another.
TEST_F(ResumePointAtQuit, TheQuitAndEachPeriodicSaveWriteTheirStateInOneReplacementOfTheFile) {
    {
        WebRun run(0.2);
        run.wait_loaded();
        const std::int64_t tid = run.add(chapter);
        run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
        run.wait_progress(0.05);
        ASSERT_TRUE(run.tap.wait_opcode(ST_SAVE_BLOBS, 3));
        for (const auto& batch : run.tap.with_opcode(ST_SAVE_BLOBS)) {
            QList<qlonglong> keys;
            for (const QVariant& entry : batch->payload.toList()) keys << entry.toList().value(0).toLongLong();
            EXPECT_EQ(keys, (QList<qlonglong>{1, 2, 3, 4, 5}));
        }
        // No owner hands its state to storage by itself.
        EXPECT_TRUE(run.tap.matching([](const BusMessage& m) {
                        return m.target == T_STORAGE && m.sender != 0 && m.sender != T_STORAGE && m.opcode != ST_LOAD_BLOB;
                    }).empty());
        run.quit();
    }
    // A first start again: neither the state file nor the save before.
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH());
    std::filesystem::remove(UserDirectories::DATA::STORAGE_PATH().parent_path() / "state-previous.bin");
    WebRun run;  // no periodic save: only the quit writes
    run.wait_loaded();
    const std::int64_t tid = run.add(chapter);
    run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
    run.wait_progress(0.05);
    test::FileReplacements renames(UserDirectories::DATA::STORAGE_PATH());
    ASSERT_TRUE(renames.ok());
    run.quit();
    EXPECT_EQ(renames.count(), 1);
    EXPECT_EQ(stored_resume_point().value("track_id").toLongLong(), tid);
    EXPECT_EQ(stored_tracks(), (std::vector<std::pair<std::int64_t, QString>>{{tid, chapter}}));
}

// While the program runs the state is saved every period, without a quit: the playlists as the
// listener changed them, and a resume point that follows the playing chapter. A state that has
// not changed is not written again.
TEST_F(ResumePointAtQuit, WhileAChapterPlaysTheStateIsSavedEveryPeriodAndOnlyWhenItChangedAndTheQuitSavesTheRest) {
    WebRun run(0.2);
    run.wait_loaded();
    const std::int64_t tid = run.add(chapter);
    run.command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
    const double heard = run.wait_progress(0.1);
    // Each bookmarks save that lands now holds a resume point; one of them is past `heard`.
    ASSERT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS,
                                [&] { return stored_resume_point().value("position").toDouble() >= heard; }));
    const QVariantMap resume = stored_resume_point();
    EXPECT_EQ(resume.value("track_id").toLongLong(), tid);
    EXPECT_EQ(resume.value("track_metadata").toMap().value("path").toString(), chapter);
    EXPECT_EQ(resume.value("track_metadata").toMap().value("title").toString(), "Глава 3");
    const std::vector<std::pair<std::int64_t, QString>> listed{{tid, chapter}};
    EXPECT_TRUE(run.wait_stored(STORE_KEY_PLAYLISTS, [&] { return stored_tracks() == listed; }));
    EXPECT_EQ(stored_tracks(), listed);

    // Paused, nothing changes any more once the resume point holds where listening stopped: the
    // saves that follow leave the file as it is. Saves asked for before the pause may still land
    // after it, so the file is watched only from the one that holds the paused position.
    run.command(PB_CMD_PAUSE);
    const double paused_position = run.wait_state(TR_STATE_PAUSED).value(4).toDouble();
    ASSERT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS, [&] {
        return std::abs(stored_resume_point().value("position").toDouble() - paused_position) < 1e-9;
    }));
    const auto inode = [] {
        struct stat st {};
        EXPECT_EQ(::stat(UserDirectories::DATA::STORAGE_PATH().c_str(), &st), 0);
        return st.st_ino;
    };
    const auto before = inode();
    const QVariantMap paused_at = stored_resume_point();
    for (const std::int64_t key : {STORE_KEY_PLAYLISTS, STORE_KEY_BOOKMARKS, STORE_KEY_TRANSPORT, STORE_KEY_WAVEFORM,
                                   STORE_KEY_BOOK_LIBRARY})
        ASSERT_TRUE(run.wait_saved(key, run.saved(key) + 3)) << key;
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(stored_resume_point(), paused_at);

    // Any change is saved by the next periodic save: a playlist, a bookmark.
    run.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{"Later"}, 0, 0, T_UI));
    EXPECT_TRUE(run.wait_stored(STORE_KEY_PLAYLISTS, [] { return stored_playlist_names().contains("Later"); }));
    run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE,
                             QVariantList{QVariantMap{{"playlist_id", test::I(0)}, {"track_id", test::I(tid)}, {"position", 0.5}}},
                             0, 0, T_UI));
    EXPECT_TRUE(run.wait_stored(STORE_KEY_BOOKMARKS,
                                [] { return stored_bookmarks().value("bookmarks").toList().size() == 1; }));
    // A change made just before the quit is in the file after it.
    run.bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{"At quit"}, 0, 0, T_UI));
    EXPECT_TRUE(run.tap.wait_count([](const BusMessage& m) {
        return m.opcode == PLE_PLAYLIST_ADDED && m.payload.toList().value(1).toString() == "At quit";
    }, 1));
    run.quit();
    EXPECT_TRUE(stored_playlist_names().contains("At quit"));
}

}  // namespace
}  // namespace vantoli
