// Playback in the whole application: the coordinator, the playlists service and the real
// transport and engine play generated chapters one after another by the order and repeat modes.
// With a running PulseAudio server the engine plays in real time into its null sink; without one
// the exact-sample ALSA file sink stands in.

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <filesystem>
#include <set>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/set_aside_files.h"
#include "support/test_values.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {


class AppPlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (QProcess::execute("pactl", {"info"}) != 0) test::AlsaFileSink::install();
    }

    // A fresh profile, whatever the tests before this one in the process saved: the test's edits
    // would land on top of their stored playlists and modes. The test starts once every stored
    // blob has been handed over.
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        for (int i = 1; i <= 4; ++i) chapters << chapter(i);
        test::remove_state_files();
        pa_before = portaudio_counts();
        ctx = std::make_unique<AppContext>("qt", bus);
        ASSERT_TRUE(ctx->coordinator_service);
        ASSERT_TRUE(ctx->playlists_service);
        ASSERT_TRUE(tap.wait_opcode(STE_BLOB_LOADED, 5));
    }
    void TearDown() override {
        if (ctx) ctx->shutdown_gracefully(5.0);
        ctx.reset();
        bus->shutdown(1.0);
    }

    QString chapter(int n) {
        AudioParams wanted;
        wanted.codec = AudioCodec::WAV;
        wanted.seconds = 2.0;
        wanted.sample_rate = 44100;
        wanted.frequency = 220.0 * n;
        wanted.file_name = QString("chapter-%1.wav").arg(n);
        return generate_audio(dir.path(), wanted);
    }

    void command(std::int64_t op, const QVariantList& payload = {}) {
        bus->post(BusMessage(T_PLAYBACK, op, payload, 0, 0, T_UI));
    }
    void playlists(std::int64_t op, const QVariantList& payload) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, 0, 0, T_UI));
    }

    static bool is_play(const BusMessage& m) {
        return m.target == T_TRANSPORT && m.opcode == TR_CMD_PLAY && m.sender == T_PLAYBACK;
    }
    // The track ids of the coordinator's plays, in order.
    std::vector<std::int64_t> plays() const {
        std::vector<std::int64_t> r;
        for (const auto& m : tap.matching(is_play)) r.push_back(m->payload.toList().at(1).toLongLong());
        return r;
    }
    // Waits until the coordinator has sent `n` plays in all.
    bool wait_plays(std::size_t n) const { return tap.wait_count(is_play, n); }
    // Waits for the `n`-th answer of the playlists service to the coordinator.
    bool wait_answers(std::size_t n) const {
        return tap.wait_count(
            [](const BusMessage& m) { return m.target == T_PLAYBACK && m.opcode == PLE_TRACK_RESOLVED; }, n);
    }
    std::size_t answers() const {
        return tap.matching([](const BusMessage& m) { return m.target == T_PLAYBACK && m.opcode == PLE_TRACK_RESOLVED; })
            .size();
    }
    bool wait_finished(std::int64_t tid, std::size_t n = 1) const {
        return tap.wait_count(
            [tid](const BusMessage& m) {
                return m.target == T_PLAYBACK && m.opcode == TRE_FINISHED && m.sender == T_TRANSPORT &&
                       m.payload.toList().at(1).toLongLong() == tid;
            },
            n);
    }
    bool wait_playing(std::int64_t tid) const {
        return tap.wait_count(
            [tid](const BusMessage& m) {
                const QVariantList p = m.payload.toList();
                return m.target == T_UI && m.opcode == TRE_PLAYBACK_STATE_CHANGED && p.at(1).toLongLong() == tid &&
                       p.at(3).toInt() == TR_STATE_PLAYING;
            },
            1);
    }

    QTemporaryDir dir;
    QStringList chapters;
    PortAudioCounts pa_before;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::unique_ptr<AppContext> ctx;
};

TEST_F(AppPlayback, ChaptersPlayOneAfterAnotherByTheModesAndStopHolds) {
    // Four chapters into a new playlist.
    playlists(PL_ADD_PLAYLIST, {"Book"});
    ASSERT_TRUE(tap.wait_opcode(PLE_PLAYLIST_ADDED, 1));
    const std::int64_t pid = tap.with_opcode(PLE_PLAYLIST_ADDED)[0]->payload.toList().at(0).toLongLong();
    QVariantList paths;
    for (const QString& c : chapters) paths << c;
    playlists(PL_ADD_TRACKS, {test::I(pid), paths});
    ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED, 1));
    std::vector<std::int64_t> t;
    for (const QVariant& pair : tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().at(1).toList())
        t.push_back(pair.toList().at(0).toLongLong());
    ASSERT_EQ(t.size(), 4u);

    // The second chapter plays to its end, then the third starts by itself.
    command(PB_CMD_PLAY_SELECTED, {test::I(pid), test::I(t[1])});
    ASSERT_TRUE(wait_plays(1));
    EXPECT_EQ(tap.matching(is_play)[0]->payload.toList().mid(0, 3), (QVariantList{test::I(pid), test::I(t[1]), chapters[1]}));
    ASSERT_TRUE(wait_playing(t[1]));
    ASSERT_TRUE(wait_finished(t[1]));
    ASSERT_TRUE(wait_plays(2));
    EXPECT_EQ(plays(), (std::vector<std::int64_t>{t[1], t[2]}));
    ASSERT_TRUE(wait_playing(t[2]));

    // With repeat 2 and the fourth chapter deleted, the end of the third starts the first again.
    playlists(PL_SET_REPEAT_MODE, {2});
    ASSERT_TRUE(QFile::remove(chapters[3]));
    ASSERT_TRUE(wait_finished(t[2]));
    ASSERT_TRUE(wait_plays(3));
    EXPECT_EQ(plays().back(), t[0]);

    // Next and previous move one chapter and stop at the ends: previous from the first and next
    // from the last playable one find nothing, and nothing new plays.
    command(PB_CMD_NEXT);
    ASSERT_TRUE(wait_plays(4));
    EXPECT_EQ(plays().back(), t[1]);
    command(PB_CMD_PREV);
    ASSERT_TRUE(wait_plays(5));
    EXPECT_EQ(plays().back(), t[0]);
    auto before = answers();
    command(PB_CMD_PREV);
    ASSERT_TRUE(wait_answers(before + 1));
    EXPECT_EQ(plays().size(), 5u);
    command(PB_CMD_PLAY_SELECTED, {test::I(pid), test::I(t[2])});
    ASSERT_TRUE(wait_plays(6));
    before = answers();
    command(PB_CMD_NEXT);
    ASSERT_TRUE(wait_answers(before + 1));
    EXPECT_EQ(plays().size(), 6u);

    // Repeat 0: the end of the last playable chapter starts nothing.
    playlists(PL_SET_REPEAT_MODE, {0});
    command(PB_CMD_PLAY_SELECTED, {test::I(pid), test::I(t[2])});
    ASSERT_TRUE(wait_plays(7));
    before = answers();
    ASSERT_TRUE(wait_finished(t[2], 2));
    ASSERT_TRUE(wait_answers(before + 1));
    const auto last_answer =
        tap.matching([](const BusMessage& m) { return m.target == T_PLAYBACK && m.opcode == PLE_TRACK_RESOLVED; }).back();
    EXPECT_EQ(last_answer->payload.toList().mid(0, 3), (QVariantList{0, 0, ""}));
    ASSERT_TRUE(tap.settle_all());
    EXPECT_EQ(plays().size(), 7u);
}

// A chapter with a damaged block plays to its end and the next chapter starts by itself, with no
// error anywhere; a seek to a place before the damage moves in place. The decoder reads seconds
// ahead of the output, so the damage in the middle is met before a second has played.
TEST_F(AppPlayback, ADamagedChapterPlaysToItsEndAndTheNextOneStarts) {
    AudioParams wanted;
    wanted.codec = AudioCodec::MP3;
    wanted.seconds = 8.0;
    wanted.bitrate_kbps = 128;
    wanted.file_name = "damaged.mp3";
    const QString damaged = generate_audio(dir.path(), wanted);
    damage_file(damaged, QFileInfo(damaged).size() / 2, 4096, Damage::Zeros);
    playlists(PL_ADD_TRACKS, {test::I(0), QVariantList{damaged, chapters[0]}});
    ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED, 1));
    std::vector<std::int64_t> t;
    for (const QVariant& pair : tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().at(1).toList())
        t.push_back(pair.toList().at(0).toLongLong());
    ASSERT_EQ(t.size(), 2u);

    command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(t[0])});
    ASSERT_TRUE(wait_playing(t[0]));
    const auto is_playing_state = [](const BusMessage& m) {
        return m.target == T_UI && m.opcode == TRE_PLAYBACK_STATE_CHANGED &&
               m.payload.toList().at(3).toInt() == TR_STATE_PLAYING;
    };
    const std::size_t announced = tap.matching(is_playing_state).size();
    bus->post(BusMessage(T_TRANSPORT, TR_CMD_SEEK, QVariantList{0.25}, 0, 0, T_UI));
    // The playing state is announced again at the target.
    ASSERT_TRUE(tap.wait_count(is_playing_state, announced + 1));
    EXPECT_NEAR(tap.matching(is_playing_state).back()->payload.toList().at(4).toDouble(), 0.25, 0.05);

    ASSERT_TRUE(wait_finished(t[0]));
    ASSERT_TRUE(wait_plays(2));
    EXPECT_EQ(plays(), (std::vector<std::int64_t>{t[0], t[1]}));
    ASSERT_TRUE(wait_playing(t[1]));
    EXPECT_TRUE(tap.with_opcode(TRE_ERROR).empty()) << tap.with_opcode(TRE_ERROR).front()->payload.toList().at(0).toString().toStdString();
}

// The program holds PortAudio from its start to the end of its quit: one initialisation, device
// lists answered from it (and read again when a listener asks for them), and one termination,
// once the stream is closed.
TEST_F(AppPlayback, PortAudioIsInitialisedOnceAndTerminatedAtTheQuitAfterTheStream) {
    if (pa_before.leases > 0) GTEST_SKIP() << "a stream left open earlier in this process holds PortAudio";
    AudioParams wanted;
    wanted.codec = AudioCodec::WAV;
    wanted.seconds = 60.0;
    wanted.file_name = "long.wav";
    const QString file = generate_audio(dir.path(), wanted);
    playlists(PL_ADD_TRACKS, {test::I(0), QVariantList{file}});
    ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED, 1));
    const std::int64_t tid =
        tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().at(1).toList().at(0).toList().at(0).toLongLong();
    command(PB_CMD_PLAY_SELECTED, {test::I(0), test::I(tid)});
    ASSERT_TRUE(wait_playing(tid));
    for (std::size_t i = 1; i <= 2; ++i) {
        bus->post(BusMessage(T_TRANSPORT, TR_CMD_REQUEST_DEVICES, QVariantList{}, 0, 0, T_UI));
        ASSERT_TRUE(tap.wait_opcode(TRE_DEVICES_LIST, i));
    }
    EXPECT_FALSE(tap.with_opcode(TRE_DEVICES_LIST).back()->payload.toList().at(0).toList().isEmpty());
    const PortAudioCounts playing = portaudio_counts();
    EXPECT_EQ(playing.initialisations, pa_before.initialisations + 1);
    EXPECT_EQ(playing.terminations, pa_before.terminations);
    EXPECT_EQ(playing.open_streams, pa_before.open_streams + 1);
    // Read when PortAudio was initialised, and once for each request.
    EXPECT_EQ(playing.device_reads, pa_before.device_reads + 3);

    EXPECT_TRUE(ctx->shutdown_gracefully(HANG_GUARD_SEC));
    const PortAudioCounts quit = portaudio_counts();
    EXPECT_EQ(quit.initialisations, playing.initialisations);
    EXPECT_EQ(quit.terminations, pa_before.terminations + 1);
    EXPECT_EQ(quit.open_streams, pa_before.open_streams);
    EXPECT_EQ(quit.streams_open_at_termination, 0);
    ctx.reset();
}

TEST_F(AppPlayback, ShuffleWithRepeatPlaysEveryChapterOncePerRound) {
    const std::int64_t pid = 0;  // the Default playlist
    QVariantList paths;
    for (const QString& c : chapters.mid(0, 3)) paths << c;
    playlists(PL_ADD_TRACKS, {test::I(pid), paths});
    ASSERT_TRUE(tap.wait_opcode(PLE_TRACKS_ADDED, 1));
    std::set<std::int64_t> all;
    for (const QVariant& pair : tap.with_opcode(PLE_TRACKS_ADDED)[0]->payload.toList().at(1).toList())
        all.insert(pair.toList().at(0).toLongLong());
    ASSERT_EQ(all.size(), 3u);
    playlists(PL_SET_PLAY_ORDER, {1});
    playlists(PL_SET_REPEAT_MODE, {2});

    command(PB_CMD_PLAY_CURRENT_OR_FIRST);
    // Each restart plays the same shuffled order again, so every three plays in a row, the
    // first round's included, hold each chapter once.
    ASSERT_TRUE(wait_plays(6));
    const auto p = plays();
    for (std::size_t i = 0; i + 3 <= 6; ++i)
        EXPECT_EQ(std::set<std::int64_t>(p.begin() + i, p.begin() + i + 3), all) << "from play " << i;

    // Stop holds, even against a finish of the playing chapter that crosses it.
    const std::int64_t playing = plays().back();
    command(PB_CMD_STOP);
    bus->post(BusMessage(T_PLAYBACK, TRE_FINISHED, QVariantList{test::I(pid), test::I(playing), QString()}, 0, 0, T_TRANSPORT));
    ASSERT_TRUE(tap.settle_all());
    auto last_order = [&] {
        const auto sent = tap.matching([](const BusMessage& m) {
            return m.target == T_TRANSPORT && m.sender == T_PLAYBACK && (m.opcode == TR_CMD_PLAY || m.opcode == TR_CMD_STOP);
        });
        return sent.back()->opcode;
    };
    EXPECT_EQ(last_order(), TR_CMD_STOP);
    const auto stopped_at = plays().size();
    ASSERT_TRUE(tap.settle_all());
    EXPECT_EQ(plays().size(), stopped_at);
    EXPECT_EQ(last_order(), TR_CMD_STOP);
}

}  // namespace
}  // namespace vantoli
