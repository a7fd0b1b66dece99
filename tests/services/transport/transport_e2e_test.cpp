// The transport end to end: a real bus, the FFmpeg back end with its engine playing in real time
// into the PulseAudio null sink (ALSA's default device), the media cache service and the local
// test HTTP server. Without a running PulseAudio server the exact-sample ALSA file sink stands
// in; it plays faster than real time, so the check of the progress rate is left out then.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QVariantMap>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "services/transport/transport_fakes.h"
#include "services/transport/transport_probe.h"
#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/stored_blobs.h"
#include "support/test_http_server.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/engine.h"
#include "vantoli/backend/ffav/ffav_source_tools.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/playback_backend.h"
#include "vantoli/backend/playback_backend_manager.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using Rec = BusRecorder::Rec;

class TransportEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        realtime = QProcess::execute("pactl", {"info"}) == 0;
        if (!realtime) test::AlsaFileSink::install();
    }
    static inline bool realtime = false;

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        media_cache = std::make_shared<MediaCacheService>();
        manager = std::make_shared<PlaybackBackendManager>(create_default_playback_backend_registry(),
                                                           BackendDependencies{media_cache, nullptr});
        TransportService::Options o;
        o.progress_period_ms = 50;
        o.media_cache = media_cache;
        o.backend_manager = manager;
        o.media_source_tools = std::make_shared<FfavSourceTools>();
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        release(svc);
        media_cache->close();
        bus.shutdown(2.0);
    }
    void post(std::int64_t opcode, const QVariantList& payload) {
        bus.post(BusMessage(T_TRANSPORT, opcode, payload, 0, 0, T_PLAYBACK));
    }
    QString wav(double seconds, const QString& name = {}) {
        AudioParams wanted;
        wanted.codec = AudioCodec::WAV;
        wanted.seconds = seconds;
        wanted.sample_rate = 48000;
        wanted.file_name = name;
        return generate_audio(dir.path(), wanted);
    }
    QString mp3(double seconds) {
        AudioParams wanted;
        wanted.codec = AudioCodec::MP3;
        wanted.seconds = seconds;
        wanted.sample_rate = 44100;
        wanted.bitrate_kbps = 64;
        return generate_audio(dir.path(), wanted);
    }
    static bool is_state(const Rec& r, std::int64_t target, int state) {
        return r.target == target && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
               r.list().at(3).toInt() == state;
    }
    // The next-track query and the cache reports belong to tracks the back end reads through the
    // media cache; a back end that plays the address directly says so when it starts.
    bool back_end_reads_through_the_cache() {
        const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
        return reports.empty() || reports.back().list().at(1).toString() != "disabled";
    }
    bool wait_state(int state, double seconds = HANG_GUARD_SEC) {
        return rec.wait_for(
            [&](const std::vector<Rec>& rs) {
                for (const auto& r : rs)
                    if (is_state(r, T_UI, state)) return true;
                return false;
            },
            seconds);
    }

    QTemporaryDir dir;
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<MediaCacheService> media_cache;
    std::shared_ptr<PlaybackBackendManager> manager;
    std::shared_ptr<TransportService> svc;
};

TEST_F(TransportEndToEnd, LocalFilePlaysToItsEnd) {
    const QString path = wav(5.0);
    post(TR_CMD_PLAY, {1, 7, path});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    const auto t_playing = std::chrono::steady_clock::now();
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    const double played = std::chrono::duration<double>(std::chrono::steady_clock::now() - t_playing).count();
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (is_state(r, T_WAVEFORM_SERVICE, TR_STATE_STOPPED)) return true;
        return false;
    }));
    const auto all = rec.records();
    auto playing = std::find_if(all.begin(), all.end(), [](auto& r) { return is_state(r, T_UI, TR_STATE_PLAYING); });
    auto finished = std::find_if(all.begin(), all.end(), [](auto& r) { return r.opcode == TRE_FINISHED; });
    ASSERT_LT(playing, finished);
    EXPECT_EQ(finished->list(), (QVariantList{1LL, 7LL, path}));
    auto stopped = std::find_if(finished, all.end(), [](auto& r) { return is_state(r, T_UI, TR_STATE_STOPPED); });
    EXPECT_NE(stopped, all.end()) << "the stopped state follows the finish";
    // Progress comes once per period while playing, with rising positions and the duration.
    std::vector<double> positions;
    for (auto it = playing; it != finished; ++it)
        if (it->opcode == TRE_PROGRESS) {
            positions.push_back(it->list().at(0).toDouble());
            EXPECT_EQ(it->list().at(1).toLongLong(), 5000);
        }
    ASSERT_FALSE(positions.empty());
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    if (realtime) {
        // One report per 50 ms period while the audio plays: about 20 a second, and the whole
        // 5 s of audio reported.
        const double per_second = positions.size() / played;
        EXPECT_GE(per_second, 12.0) << positions.size() << " in " << played << " s";
        EXPECT_LE(per_second, 22.0) << positions.size() << " in " << played << " s";
        EXPECT_GE(positions.size(), 70u);
        EXPECT_GE(positions.back(), 0.95);
    }
    EXPECT_EQ(std::count_if(finished, all.end(), [](auto& r) { return r.opcode == TRE_PROGRESS; }), 0);
}

TEST_F(TransportEndToEnd, SeekLandsWhereAsked) {
    const QString path = wav(30.0);
    post(TR_CMD_PLAY, {1, 2, path});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.clear();
    post(TR_CMD_SEEK, {0.5});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    // The playing state is announced again at the target, and progress goes on from there.
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        bool announced = false;
        for (auto& r : rs) {
            if (is_state(r, T_UI, TR_STATE_PLAYING)) announced = true;
            if (announced && r.opcode == TRE_PROGRESS) return true;
        }
        return false;
    }));
    const auto all = rec.records();
    auto state = std::find_if(all.begin(), all.end(), [](auto& r) { return is_state(r, T_UI, TR_STATE_PLAYING); });
    EXPECT_NEAR(state->list().at(4).toDouble(), 0.5, 0.02);
    auto first = std::find_if(state, all.end(), [](auto& r) { return r.opcode == TRE_PROGRESS; });
    EXPECT_GE(first->list().at(0).toDouble(), 0.49);
    EXPECT_LT(first->list().at(0).toDouble(), 0.6);
}

// A chapter whose audio ends before the place a seek asks for, while it plays: a download cut off
// at 60 %, whose header still gives the whole length, on the disk and from a server. The engine
// finds nothing to play there; the chapter ends as one played to its end, so the next one can
// start. The server sends slowly, so the place sought is not cached yet when the seek comes.
TEST_F(TransportEndToEnd, ASeekWhilePlayingPastWhereTheAudioEndsFinishesTheChapter) {
    if (!realtime) GTEST_SKIP() << "the faster-than-real-time sink could play the chapter out before the seek";
    TestHttpServer server;
    for (const BookFormat& format : kBookFormats) {
        const QString path = dir.path() + "/cut-" + format.file;
        make_audio(path.toStdString(), "sine=f=440:d=30", format.args);
        QFile f(path);
        ASSERT_TRUE(f.resize(f.size() * 6 / 10));
        ASSERT_GT(probe_audio(path).duration, 29.0) << format.name << ": the header no longer gives the whole length";
        TestHttpRoute slow;
        slow.file_path = path.toStdString();
        slow.bytes_per_second = 30000;
        const std::string at = std::string("/book/") + format.file;
        server.serve(at, slow);
        for (const QString& source : {path, QString::fromStdString(server.url(at))}) {
            SCOPED_TRACE(source.toStdString());
            rec.clear();
            post(TR_CMD_PLAY, {1, 7, source, 0.0, QVariantMap{{"dur_ms", 30000}}});
            ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
            post(TR_CMD_SEEK, {0.75});
            ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1))
                << "the player still plays silence at the place sought";
            EXPECT_EQ(rec.of(T_PLAYBACK, TRE_FINISHED).front().list(), (QVariantList{1LL, 7LL, source}));
            EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0);
            ASSERT_TRUE(wait_state(TR_STATE_STOPPED));
            EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
        }
    }
}

// Paused, the real engine's meter, lit by the tone played, is at rest in the views at once, and the
// progress loop sleeps: nothing wakes the program through the meter's fall.
TEST_F(TransportEndToEnd, APauseBringsTheMeterToRestAtOnceAndTheProgressLoopSleeps) {
    const auto lit = [](const Rec& r) {
        return r.opcode == TRE_PROGRESS && r.list().at(3).toList().value(0).toDouble() > -60.0;
    };
    post(TR_CMD_PLAY, {1, 7, mp3(60.0)});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    ASSERT_TRUE(rec.wait_for([&](auto& rs) { return std::any_of(rs.begin(), rs.end(), lit); }))
        << "the tone never lit the meter";
    rec.clear();
    post(TR_CMD_PAUSE, {});
    ASSERT_TRUE(wait_state(TR_STATE_PAUSED));
    ASSERT_TRUE(TransportServiceProbe::progress(*svc).wait_parked(HANG_GUARD_SEC)) << "the paused meter keeps the loop ticking";
    rec.sync();
    const auto all = rec.records();
    const auto paused =
        std::find_if(all.begin(), all.end(), [](auto& r) { return is_state(r, T_UI, TR_STATE_PAUSED); });
    ASSERT_NE(paused, all.end());
    const QVariantList silent{-144.0, -144.0};
    int reports = 0, falling = 0;
    for (auto it = paused; it != all.end(); ++it) {
        if (it->opcode != TRE_PROGRESS) continue;
        ++reports;
        const QVariantList p = it->list();
        if (p.at(3).toList() != silent || p.at(4).toList() != silent || p.at(5).toList() != silent ||
            p.at(6).toList() != silent)
            ++falling;
    }
    EXPECT_GT(reports, 0) << "the views were not told that the meter rests";
    EXPECT_EQ(falling, 0) << "of " << reports << " reports while paused, these showed the meter falling";
}

TEST_F(TransportEndToEnd, HttpFileReportsCacheProgressToComplete) {
    TestHttpServer server;
    server.serve_file("/book/ch01.mp3", mp3(10.0).toStdString());
    const QString url = QString::fromStdString(server.url("/book/ch01.mp3"));
    post(TR_CMD_PLAY, {1, 3, url});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    if (!back_end_reads_through_the_cache())
        GTEST_SKIP() << "the FFmpeg back end of this build reads network files without the media cache";
    EXPECT_TRUE(rec.wait_for(
        [](auto& rs) {
            for (auto& r : rs)
                if (r.opcode == TRE_MEDIA_CACHE_PROGRESS && r.list().at(1).toString() == "complete") return true;
            return false;
        }));
    const auto reports = rec.of(T_UI, TRE_MEDIA_CACHE_PROGRESS);
    EXPECT_EQ(reports.front().list().at(1).toString(), "buffering_start");
    const auto last = reports.back().list();
    EXPECT_EQ(last.at(0).toString(), url);
    EXPECT_EQ(last.at(2).toLongLong(), last.at(3).toLongLong());
    EXPECT_GT(last.at(3).toLongLong(), 0);
    EXPECT_GE(rec.count(T_WAVEFORM_SERVICE, TRE_MEDIA_CACHE_PROGRESS), 2);
}

TEST_F(TransportEndToEnd, LongHttpFileAsksOnceForTheNextTrack) {
    TestHttpServer server;
    server.serve_file("/book/ch01.mp3", mp3(40.0).toStdString());
    const QString url = QString::fromStdString(server.url("/book/ch01.mp3"));
    // Started 8 s in, so 32 s remain: the question comes about 2 s later.
    post(TR_CMD_PLAY, {2, 5, url, 0.2, QVariantMap{{"dur_ms", 40000}}});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    if (!back_end_reads_through_the_cache())
        GTEST_SKIP() << "the FFmpeg back end of this build reads network files without the media cache";
    ASSERT_TRUE(rec.wait_count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO, 1));
    const auto all = rec.records();
    auto ask = std::find_if(all.begin(), all.end(), [](auto& r) { return r.opcode == PL_PEEK_NEXT_AUTO; });
    EXPECT_EQ(ask->list(), (QVariantList{2LL, 5LL}));
    EXPECT_EQ(ask->reply_to, T_TRANSPORT);
    // Asked in the tick that found 30 s remaining: 10 s into the file, not earlier.
    auto after = std::find_if(ask, all.end(), [](auto& r) { return r.opcode == TRE_PROGRESS; });
    if (after == all.end()) {
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_PROGRESS, static_cast<int>(rec.of(T_UI, TRE_PROGRESS).size()) + 1));
        const auto again = rec.records();
        after = std::find_if(again.begin(), again.end(), [](auto& r) { return r.opcode == PL_PEEK_NEXT_AUTO; });
        after = std::find_if(after, again.end(), [](auto& r) { return r.opcode == TRE_PROGRESS; });
        ASSERT_NE(after, again.end());
        EXPECT_GE(after->list().at(0).toDouble(), 0.249);
        EXPECT_LE(after->list().at(0).toDouble(), 0.3);
    } else {
        EXPECT_GE(after->list().at(0).toDouble(), 0.249);
        EXPECT_LE(after->list().at(0).toDouble(), 0.3);
    }
    // Once only: seeking back and near the end again, up to the end of the track, asks nothing more.
    post(TR_CMD_SEEK, {0.1});
    post(TR_CMD_SEEK, {0.95});
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    EXPECT_EQ(rec.count(T_PLAYLISTS_SERVICE, PL_PEEK_NEXT_AUTO), 1);
}

TEST_F(TransportEndToEnd, BadSourcesReportAnErrorAndLeaveTheTransportUsable) {
    QFile text(dir.path() + "/notes.mp3");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not audio at all\n");
    text.close();
    const std::vector<QString> bad{dir.path() + "/missing.wav", text.fileName(),
                                   "http://127.0.0.1:9/gone/ch01.mp3"};
    int errors = 0;
    for (const auto& source : bad) {
        post(TR_CMD_PLAY, {1, 1, source});
        ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_ERROR, ++errors)) << source.toStdString();
        ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, errors));
        EXPECT_FALSE(rec.of(T_UI, TRE_ERROR).back().list().at(0).toString().isEmpty());
        EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED) << source.toStdString();
    }
    EXPECT_EQ(rec.of(T_UI, TRE_ERROR).back().list().at(0).toString(),
              QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT));
    rec.clear();
    post(TR_CMD_PLAY, {1, 2, wav(1.0)});
    EXPECT_TRUE(wait_state(TR_STATE_PLAYING));
}

// A remote chapter whose bytes came in full but do not decode says what the decoder found, as the
// same file played from the disk does; one the server could not give is the network's failure.
// The server answers with the whole body (200) and with ranges (206).
TEST_F(TransportEndToEnd, ADamagedRemoteChapterSaysTheDecodersReasonAndAFailedTransferTheNetworks) {
    const QString whole = dir.path() + "/whole.m4a";
    make_audio(whole.toStdString(), "sine=f=440:d=10", "-ac 2 -c:a aac -b:a 64k -movflags +faststart -f mp4");
    const QString damaged = damaged_copy(whole, dir.path() + "/damaged.m4a", 0, 4096, Damage::RandomBytes);
    const auto error_of = [&](const QString& source) {
        rec.clear();
        post(TR_CMD_PLAY, {1, 7, source});
        return rec.wait_count(T_UI, TRE_ERROR, 1) ? rec.of(T_UI, TRE_ERROR).front().list().at(0).toString()
                                                        : QStringLiteral("(no error)");
    };
    const QString local = error_of(damaged);
    ASSERT_NE(local, QStringLiteral("(no error)"));
    const QString network = QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT);
    ASSERT_NE(local, network);

    TestHttpServer server;
    server.serve_file("/book/ranges.m4a", damaged.toStdString());
    TestHttpRoute whole_body;
    whole_body.file_path = damaged.toStdString();
    whole_body.ignore_ranges = true;
    server.serve("/book/whole.m4a", whole_body);
    server.serve_status("/book/missing.m4a", 404);
    server.serve_status("/book/failing.m4a", 500);
    struct Case {
        std::string path;
        QString want;
    };
    const std::vector<Case> cases{
        {"/book/ranges.m4a", local},
        {"/book/whole.m4a", local},
        {"/book/missing.m4a", network},
        {"/book/failing.m4a", network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(error_of(QString::fromStdString(server.url(c.path))), c.want);
        EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
    }
    EXPECT_GT(server.request_count("/book/ranges.m4a"), 0);
    EXPECT_GT(server.request_count("/book/whole.m4a"), 0);
}

// The books' formats, and an M4B whose index lies after its audio (read from the file's end first).
std::vector<BookFormat> remote_book_formats() {
    std::vector<BookFormat> formats(std::begin(kBookFormats), std::end(kBookFormats));
    formats.push_back({"M4B, index last", "index-last.m4b", "-ac 2 -c:a aac -b:a 128k -f mp4"});
    return formats;
}

// A server that breaks off every answer after 200 bytes, from the start or from a seek made while
// the chapter plays, ends the chapter with the network's text instead of leaving it "playing"
// while the cache asks again, 200 bytes at a time.
TEST_F(TransportEndToEnd, ARemoteChapterWhoseServerBreaksOffEveryAnswerEndsWithTheNetworksText) {
    TestHttpServer server;
    const QString network = QString::fromUtf8(TRANSPORT_NETWORK_START_ERROR_TEXT);
    for (const BookFormat& format : remote_book_formats()) {
        const QString path = dir.path() + "/" + format.file;
        make_audio(path.toStdString(), "sine=f=440:d=30", format.args);
        TestHttpRoute breaks;
        breaks.file_path = path.toStdString();
        breaks.drop_after = 200;
        // Before the seek: a slow server whose one long answer breaks off at 40 %, so the place
        // sought is not on its way in an answer given before the server went bad.
        TestHttpRoute slow;
        slow.file_path = path.toStdString();
        slow.bytes_per_second = 60000;
        slow.drop_after = QFileInfo(path).size() * 4 / 10;
        for (const bool seek : {false, true}) {
            SCOPED_TRACE(std::string(format.name) + (seek ? ", a seek while playing" : ", from the start"));
            // A path of its own each time: nothing cached by an earlier case.
            const std::string at = std::string("/book/") + (seek ? "seek-" : "start-") + format.file;
            server.serve(at, seek ? slow : breaks);
            const QString url = QString::fromStdString(server.url(at));
            rec.clear();
            post(TR_CMD_PLAY, {1, 7, url, 0.0, QVariantMap{{"dur_ms", 30000}}});
            if (seek) {
                ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
                server.serve(at, breaks);
                post(TR_CMD_SEEK, {0.75});
            }
            ASSERT_TRUE(rec.wait_count(T_UI, TRE_ERROR, 1)) << "no error came";
            EXPECT_EQ(rec.of(T_UI, TRE_ERROR).front().list().at(0).toString(), network);
            EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), 0);
            ASSERT_TRUE(wait_state(TR_STATE_STOPPED));
        }
    }
}

// A chapter that fails plays what was decoded before the failure, then fails there: after 3 s of
// tone, over a minute of input in which nothing decodes stops it with the decoder's error, once
// the 3 s have played rather than while they still wait in the engine's ring.
TEST_F(TransportEndToEnd, AChapterThatFailsPlaysWhatDecodedBeforeItFails) {
    const QString whole = dir.path() + "/whole.m4b";
    make_audio(whole.toStdString(), "sine=frequency=440:sample_rate=44100:duration=75",
               "-ac 2 -c:a aac -b:a 64k -movflags +faststart -f mp4");
    // The tone's steady byte rate after the headers places its seconds.
    const std::int64_t audio_from = first_audio_packet_position(whole);
    const double bytes_per_sec = static_cast<double>(QFileInfo(whole).size() - audio_from) / 75.0;
    const QString path =
        damaged_copy(whole, dir.path() + "/damaged.m4b", audio_from + static_cast<std::int64_t>(3.0 * bytes_per_sec),
                     static_cast<std::int64_t>(70.0 * bytes_per_sec), Damage::Zeros);
    post(TR_CMD_PLAY, {1, 7, path});
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_ERROR, 1));
    // The views' failure mark is a delivery of its own, which may come after the error.
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1));
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_FINISHED), 0);
    EXPECT_EQ(rec.of(T_UI, TRE_PLAYBACK_FAILED).back().list().at(3).toString(),
              "decode_loop error: Invalid data found when processing input");
    const auto progress = rec.of(T_UI, TRE_PROGRESS);
    ASSERT_FALSE(progress.empty());
    // Positions are shares of the 75 s: the last one reported is near the end of the tone.
    EXPECT_GE(progress.back().list().at(0).toDouble() * 75.0, 2.5);
}

// A chapter whose end could not be decoded (bytes put in move every later packet from where the
// index says it lies) plays what decodes, finishes as any chapter does, so the book goes on, and
// the views are told how much of its end was lost, for the chapter's row.
TEST_F(TransportEndToEnd, AChapterWhoseEndDoesNotDecodeFinishesMarkedWithWhatWasLost) {
    const QString whole = dir.path() + "/whole.m4b";
    make_audio(whole.toStdString(), "sine=frequency=440:sample_rate=44100:duration=16",
               "-ac 2 -c:a aac -b:a 128k -movflags +faststart -f mp4");
    const std::int64_t audio_from = first_audio_packet_position(whole);
    const QString path = inserted_copy(whole, dir.path() + "/spliced.m4b",
                                       audio_from + (QFileInfo(whole).size() - audio_from) * 3 / 16, 10001,
                                       Damage::RandomBytes);
    post(TR_CMD_PLAY, {1, 7, path});
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    ASSERT_TRUE(rec.wait_count(T_UI, TRE_PLAYBACK_FAILED, 1));
    EXPECT_EQ(rec.count(T_PLAYBACK, TRE_ERROR), 0);
    const QVariantList mark = rec.of(T_UI, TRE_PLAYBACK_FAILED).front().list();
    EXPECT_EQ(mark.mid(0, 3), (QVariantList{1LL, 7LL, path}));
    // About 13 s of the 16 could not be decoded.
    EXPECT_TRUE(QRegularExpression("^the last 0:1[234] could not be decoded$").match(mark.at(3).toString()).hasMatch())
        << mark.at(3).toString().toStdString();
}

// Pause and resume through the real engine into the exact-sample sink, whose file starts afresh
// with each stream. Each sample tells its frame number: 1 to 32767 sixteen-bit steps, rising by
// one step a frame and starting over, which FLAC, the decoder and the float output carry exactly.
// The resumed stream begins at the frame at the paused position, fading in over the transition's
// frames as a new output epoch does, and from there on not a frame is skipped or repeated up to
// the end of the track.
class TransportResumeOnFileSink : public TransportEndToEnd {
protected:
    static void SetUpTestSuite() { test::AlsaFileSink::install(); }
};

TEST_F(TransportResumeOnFileSink, ResumePlaysOnFromThePausedFrameAndIsAnnounced) {
    constexpr int kRate = 48000;
    constexpr int kPeriod = 32767;
    constexpr int kSeconds = 120;
    const int fade = static_cast<int>(std::lround(kRate * CROSSMERE_RAMP_SEC));
    const auto frame_of_value = [](float v) { return static_cast<long>(std::lround(v * 32768.0)) - 1; };
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    const std::string file = (dir.path() + "/counter.flac").toStdString();
    make_audio(file, "aevalsrc=(mod(n\\,32767)+1)/32768:s=48000:d=" + std::to_string(kSeconds), "-sample_fmt s16");
    post(TR_CMD_PLAY, {1, 7, QString::fromStdString(file)});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    post(TR_CMD_PAUSE, {});
    ASSERT_TRUE(wait_state(TR_STATE_PAUSED));
    const double paused_at = svc->playback().position_sec;
    // The sink runs faster than real time, but not through two minutes before the pause.
    ASSERT_GT(paused_at, 0.0);
    ASSERT_LT(paused_at, kSeconds - 10.0);

    rec.clear();
    sink.remove_file();
    post(TR_CMD_PAUSE, {});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    const auto announced = rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED);
    ASSERT_EQ(announced.size(), 1u) << "playing is announced once, when the first audio is out";
    EXPECT_NEAR(announced.front().list().at(4).toDouble() * kSeconds, paused_at, 0.01);
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));

    const std::vector<float> w = sink.read_samples();
    std::vector<float> left;  // the frames that carry audio: the output's own silence left out
    for (std::size_t i = 0; i + 1 < w.size(); i += 2) {
        if (w[i] == 0.0f) continue;
        ASSERT_EQ(w[i + 1], w[i]) << "mono plays alike on both channels";
        left.push_back(w[i]);
    }
    const auto paused_frame = static_cast<long>(std::lround(paused_at * kRate));
    ASSERT_GT(left.size(), static_cast<std::size_t>(fade));
    // The fade's first frame has 1/fade of its level, its last the full level.
    const float paused_value = static_cast<float>(paused_frame % kPeriod + 1) / 32768.0f;
    EXPECT_NEAR(left.front(), paused_value / static_cast<float>(fade), 1e-6) << "resumed elsewhere or without a fade";
    EXPECT_EQ(frame_of_value(left[fade - 1]), (paused_frame + fade - 1) % kPeriod)
        << "resumed elsewhere than the paused frame";
    std::size_t breaks = 0;
    for (std::size_t i = fade; i < left.size(); ++i)
        if (frame_of_value(left[i]) != (frame_of_value(left[i - 1]) + 1) % kPeriod) ++breaks;
    EXPECT_EQ(breaks, 0u) << "the resumed audio skips or repeats frames";
    // The rest of the track came out, but for what the output still held at the end.
    const double rest = static_cast<double>(kSeconds) * kRate - static_cast<double>(paused_frame);
    EXPECT_GT(static_cast<double>(left.size()), rest - 0.5 * kRate);
    EXPECT_LE(static_cast<double>(left.size()), rest);
}

// A seek of a playing local file moves its output in place, through the real engine into the
// exact-sample sink: the stream that played the start goes on (the sink's file, which starts afresh
// with each stream, still holds the start), the new epoch begins at the target frame, faded in as
// every epoch is, and from there not a frame is skipped or repeated up to the end of the track.
// Each sample tells its frame: the left channel counts 1 to 32767 sixteen-bit steps and starts
// over, the right one counts the rounds.
class TransportSeekOnFileSink : public TransportResumeOnFileSink {};

TEST_F(TransportSeekOnFileSink, ASeekOfAPlayingLocalFileMovesItsOutputInPlace) {
    constexpr int kRate = 48000;
    constexpr int kPeriod = 32767;
    constexpr int kSeconds = 120;
    const int fade = static_cast<int>(std::lround(kRate * CROSSMERE_RAMP_SEC));
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    const std::string file = (dir.path() + "/counter.flac").toStdString();
    make_audio(file,
               "aevalsrc=(mod(n\\,32767)+1)/32768|(floor(n/32767)+1)/32768:s=48000:d=" + std::to_string(kSeconds),
               "-sample_fmt s16");
    sink.remove_file();
    post(TR_CMD_PLAY, {1, 7, QString::fromStdString(file)});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    rec.clear();
    post(TR_CMD_SEEK, {0.5});
    ASSERT_TRUE(wait_state(TR_STATE_PLAYING));
    EXPECT_DOUBLE_EQ(rec.of(T_UI, TRE_PLAYBACK_STATE_CHANGED).front().list().at(4).toDouble(), 0.5);
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));

    // The frames that carry audio: the output's own silence left out.
    const std::vector<float> w = test::played(sink.read_samples());
    const std::size_t frames = w.size() / 2;
    const auto frame_at = [&](std::size_t i) {
        return (std::lround(w[i * 2 + 1] * 32768.0) - 1) * kPeriod + std::lround(w[i * 2] * 32768.0) - 1;
    };
    std::size_t first = 0;  // the new epoch's first frame
    while (first < frames && frame_at(first) == static_cast<long>(first)) ++first;
    ASSERT_GT(first, 0u) << "the start is not in the stream that plays the target: the output was opened again";
    const long target = static_cast<long>(kSeconds / 2) * kRate;
    ASSERT_GT(frames, first + fade);
    const float target_left = static_cast<float>(target % kPeriod + 1) / 32768.0f;
    EXPECT_NEAR(w[first * 2], target_left / static_cast<float>(fade), 1e-6) << "the new epoch begins elsewhere or unfaded";
    EXPECT_EQ(frame_at(first + fade - 1), target + fade - 1) << "the new epoch begins elsewhere than the target";
    std::size_t breaks = 0;
    for (std::size_t i = first + fade; i < frames; ++i)
        if (frame_at(i) != frame_at(i - 1) + 1) ++breaks;
    EXPECT_EQ(breaks, 0u) << "the new epoch skips or repeats frames";
    // The rest of the track came out, but for what the output still held at the end.
    const double rest = static_cast<double>(kSeconds) * kRate - static_cast<double>(target);
    EXPECT_GT(static_cast<double>(frames - first), rest - 0.5 * kRate);
    EXPECT_LE(static_cast<double>(frames - first), rest);
}

// A stored volume no writer of ours writes, in a blob whose check holds (an outside edit, a file of
// another version): through the real engine into the exact-sample sink, a tone of a tenth of full
// scale still plays at a tenth, at the volume the stored settings would have had without it,
// never a billion times louder and clipped at full scale.
class TransportStoredVolumeOnFileSink : public TransportResumeOnFileSink {};

TEST_F(TransportStoredVolumeOnFileSink, AStoredVolumeOutOfRangeNeverPlaysAtFullScale) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    const std::string file = (dir.path() + "/tenth.flac").toStdString();
    make_audio(file, "aevalsrc=0.1*sin(2*PI*440*t):s=48000:d=1", "-sample_fmt s16");
    const QByteArray blob = svc->export_state_bytes();
    const auto [len, at] = TransportService::_dec_uvarint(blob, 4);
    const QByteArray settings = blob.mid(static_cast<qsizetype>(at), static_cast<qsizetype>(len));
    const QByteArray loud = test::changed(settings, "\"gain_a\": 1.0", "\"gain_a\": 1000000000.0");
    const QByteArray stored = QByteArray("TRS3") + TransportService::_enc_uvarint(loud.size()) + loud +
                              blob.mid(static_cast<qsizetype>(at + len));
    bus.post(BusMessage(T_TRANSPORT, TR_IMPORT_STATE_BYTES, QVariantList{stored}, 0, 0, T_STORAGE));
    rec.sync();
    Event imported;
    ASSERT_TRUE(svc->bus_handler().enqueue([&] { imported.set(); }));
    ASSERT_TRUE(imported.wait_for(HANG_GUARD_SEC));
    rec.sync();
    EXPECT_EQ(rec.count(T_STORAGE, ST_SET_ASIDE_BLOB), 1) << "storage keeps a copy of the blob";

    sink.remove_file();
    post(TR_CMD_PLAY, {1, 7, QString::fromStdString(file)});
    ASSERT_TRUE(rec.wait_count(T_PLAYBACK, TRE_FINISHED, 1));
    const std::vector<float> w = test::played(sink.read_samples());
    ASSERT_GT(w.size(), 2u * 24000u) << "the tone did not play";
    float peak = 0.0f;
    double energy = 0.0;
    for (const float v : w) {
        peak = std::max(peak, std::fabs(v));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_LT(peak, 0.11f) << "played louder than the tone";
    EXPECT_GT(peak, 0.09f) << "the tone was not played at its own level";
    // A sine of amplitude 0.1 has an RMS of 0.1 / sqrt(2), -23 dBFS.
    EXPECT_NEAR(std::sqrt(energy / static_cast<double>(w.size())), 0.1 / std::sqrt(2.0), 0.01);
}

// A download cut off on the server, which still announces the whole length, plays to where its
// bytes end and the book goes on, as the same cut-off file on the disk does; one whose index was
// cut off fails as that file on the disk does, with the decoder's reason.
class TransportCutOffOnFileSink : public TransportResumeOnFileSink {};

TEST_F(TransportCutOffOnFileSink, ARemoteChapterCutOffOnTheServerEndsAsTheSameFileOnTheDiskDoes) {
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    constexpr double kRate = 48000.0;
    TestHttpServer server;
    struct Outcome {
        QString end;  // "finished", or the error's text
        double seconds_played = 0;
    };
    const auto play = [&](const QString& source) {
        rec.clear();
        sink.remove_file();
        post(TR_CMD_PLAY, {1, 7, source, 0.0, QVariantMap{{"dur_ms", 20000}}});
        Outcome o;
        const bool ended = rec.wait_for(
            [](const std::vector<Rec>& rs) {
                for (const auto& r : rs)
                    if (r.target == T_PLAYBACK && (r.opcode == TRE_FINISHED || r.opcode == TRE_ERROR)) return true;
                return false;
            });
        // The player's copy of the error is the one the wait saw; the window's may still be on its way.
        o.end = !ended ? QStringLiteral("(neither an end nor an error)")
                : rec.count(T_PLAYBACK, TRE_FINISHED) > 0 ? QStringLiteral("finished")
                                                          : rec.of(T_PLAYBACK, TRE_ERROR).front().list().at(0).toString();
        wait_state(TR_STATE_STOPPED);
        o.seconds_played = static_cast<double>(test::played(sink.read_samples()).size()) / 2.0 / kRate;
        return o;
    };
    for (const BookFormat& format : remote_book_formats()) {
        const QString path = dir.path() + "/" + format.file;
        make_audio(path.toStdString(), "sine=f=440:d=20", format.args);
        std::vector<qint64> cuts{QFileInfo(path).size() * 6 / 10};
        // Within the headers, before any audio: the decoder's reason, not the network's.
        if (std::string(format.name) == "FLAC") cuts.push_back(600);
        for (const qint64 cut_at : cuts) {
            SCOPED_TRACE(std::string(format.name) + ", cut at byte " + std::to_string(cut_at));
            const QString cut = dir.path() + "/cut-" + QString::number(cut_at) + "-" + format.file;
            ASSERT_TRUE(QFile::copy(path, cut));
            ASSERT_TRUE(QFile(cut).resize(cut_at));
            TestHttpRoute cut_off;
            cut_off.file_path = path.toStdString();
            cut_off.content_ends_at = cut_at;
            const std::string at = "/book/" + std::to_string(cut_at) + "-" + format.file;
            server.serve(at, cut_off);
            const Outcome local = play(cut);
            const Outcome remote = play(QString::fromStdString(server.url(at)));
            EXPECT_EQ(remote.end, local.end);
            EXPECT_NEAR(remote.seconds_played, local.seconds_played, 0.5);
            if (cut_at > 600 && std::string(format.file) != "index-last.m4b") {
                EXPECT_EQ(local.end, QStringLiteral("finished"));
                EXPECT_GT(local.seconds_played, 9.0) << "the bytes before the cut did not play";
            }
        }
    }
}

// The next track's warm-up over the real media cache, FFmpeg and HTTP server; only the back end
// is scripted, so the current track keeps playing for as long as the test needs. The next file
// starts with a large tag (a cover of noise), so its first audio frame lies far beyond the
// opening window, which holds one chunk here: only FFmpeg's warm-up brings it into the cache.
TEST(TransportNextTrackWarmUp, FfmpegReadsTheNextFileThroughTheCacheToItsFirstFrame) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString cover = dir.filePath("noise.png");
    const std::string cmd =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i "
        "\"nullsrc=s=700x700,format=rgb24,geq=r='random(1)*255':g='random(2)*255':b='random(3)*255'\" "
        "-frames:v 1 '" + cover.toStdString() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 5.0;
    wanted.bitrate_kbps = 64;
    const QString current = generate_audio(dir.path(), wanted);
    wanted.seconds = 120.0;
    wanted.cover_path = cover;
    const QString next = generate_audio(dir.path(), wanted);
    QFile f(next);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray head = f.read(10);
    const std::int64_t next_size = f.size();
    ASSERT_TRUE(head.startsWith("ID3"));
    std::int64_t tag_end = 10;
    for (int i = 6; i < 10; ++i) tag_end += static_cast<std::int64_t>(head[i] & 0x7f) << (7 * (9 - i));
    ASSERT_GT(tag_end, 4 * DEFAULT_MEDIA_CACHE_CHUNK_BYTES);

    TestHttpServer server;
    server.serve_file("/book/ch01.mp3", current.toStdString());
    server.serve_file("/book/ch02.mp3", next.toStdString());
    const QString url1 = QString::fromStdString(server.url("/book/ch01.mp3"));
    const std::string url2 = server.url("/book/ch02.mp3");

    // One chunk of budget per request, so nothing but what is asked for is fetched.
    MediaCacheServiceOptions lean;
    lean.startup_transfer_bytes = 65536;
    lean.warmup_transfer_bytes = 65536;
    lean.background_transfer_bytes = 65536;
    auto media_cache = std::make_shared<MediaCacheService>(lean);
    auto script = std::make_shared<BackendScript>();
    EventBus bus;
    BusRecorder rec{bus};
    TransportService::Options o;
    o.progress_period_ms = 20;
    o.media_cache = media_cache;
    o.backend_manager = make_fake_manager(script);
    o.media_source_tools = std::make_shared<FfavSourceTools>();
    auto svc = TransportService::create(bus, o);

    bus.post(BusMessage(T_TRANSPORT, TR_CMD_PLAY, QVariantList{4, 1, url1}, 0, 0, T_PLAYBACK));
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.target == T_UI && r.opcode == TRE_PLAYBACK_STATE_CHANGED &&
                r.list().at(3).toInt() == TR_STATE_PLAYING)
                return true;
        return false;
    }));
    // A long duration keeps the window fetch to its least, the first chunk.
    bus.post(BusMessage(T_TRANSPORT, PLE_NEXT_PEEKED,
                        QVariantList{4, 1, 4, 2, QString::fromStdString(url2), QVariantMap{{"dur_ms", 3600000}}},
                        0, 0, T_PLAYLISTS_SERVICE));

    // The cache then holds the file from byte 0 past the tag: FFmpeg read through to a frame.
    auto prefix = [&] {
        const MediaCacheStatus st = media_cache->status(url2);
        return st.ranges.empty() || st.ranges.front().first != 0 ? std::int64_t{0} : st.ranges.front().second;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HANG_GUARD_MS);
    while (prefix() <= tag_end && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GT(prefix(), tag_end);
    // It stops there: once the warm-up has ended and no fill of the cache runs, nothing fetches
    // more, and the rest of two minutes of audio stays on the server.
    ASSERT_TRUE(svc->wait_workers(HANG_GUARD_SEC)) << "the warm-up did not end";
    ASSERT_TRUE(wait_until([&] { return media_cache->background_task_count() == 0; }));
    EXPECT_LT(media_cache->status(url2).cached_bytes, next_size - 4 * DEFAULT_MEDIA_CACHE_CHUNK_BYTES);
    for (const auto& r : server.requests("/book/ch02.mp3"))
        EXPECT_NE(r.header("User-Agent").value_or("").find("Vantoli/1.0"), std::string::npos)
            << "only the cache's own requests fetch the next file";

    release(svc);
    media_cache->close();
    bus.shutdown(2.0);
}

}  // namespace
}  // namespace vantoli
