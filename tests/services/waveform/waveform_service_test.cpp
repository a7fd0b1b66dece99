// The waveform service's builds on a real bus, with FFmpeg decoding files generated here: the
// chunks of a decoding build and of a cache hit, errors, supersession, and lifetime at shutdown.

#include "vantoli/services/waveform/waveform_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "services/waveform/wave_tap.h"
#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/ffmpeg_io.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_cache.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using waveform_test::playback_event;
using waveform_test::Wave;
using waveform_test::WaveTap;

QString md5(const QString& key) {
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5).toHex());
}

// A WAV file fed through a named pipe: a build reading it decodes the first `first_bytes` and
// then blocks in a read, where no cancellation reaches it, until release() sends the rest. It
// stands for a build that outlives its cancellation.
class PipedWav {
public:
    PipedWav(const QString& dir, const QString& wav_file, qint64 first_bytes) : path(dir + "/piped.wav") {
        ::signal(SIGPIPE, SIG_IGN);  // the reader may be gone when the rest is written
        if (::mkfifo(path.toStdString().c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        QFile f(wav_file);
        if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read the wav");
        const QByteArray bytes = f.readAll();
        writer = std::thread([this, bytes, first_bytes] {
            int fd = -1;
            // Wait for the reader without blocking, so a test that never opens it still ends.
            while (fd < 0 && !released.is_set()) {
                fd = ::open(path.toStdString().c_str(), O_WRONLY | O_NONBLOCK);
                if (fd < 0) released.wait_for(0.005);
            }
            if (fd < 0) return;
            ::fcntl(fd, F_SETFL, 0);
            write_all(fd, bytes.constData(), first_bytes);
            primed.set();
            released.wait();
            write_all(fd, bytes.constData() + first_bytes, bytes.size() - first_bytes);
            ::close(fd);
        });
    }
    ~PipedWav() {
        release();
        writer.join();
    }
    void release() { released.set(); }

    // Whether a build thread sleeps in a read of the pipe, with everything sent so far taken.
    bool reader_blocked() const {
        // Until the writer is through, a reader in read(2) may only be waiting for the next piece.
        if (!primed.is_set()) return false;
        for (const auto& task : fs::directory_iterator("/proc/self/task")) {
            std::string comm, state_line, syscall;
            std::getline(std::ifstream(task.path() / "comm"), comm);
            if (comm.rfind("WaveformWorker-", 0) != 0) continue;
            std::getline(std::ifstream(task.path() / "syscall"), syscall);
            std::istringstream in(syscall);
            std::string nr, fd_hex;
            in >> nr >> fd_hex;
            if (nr != "0") continue;  // not in read(2)
            const long fd = std::strtol(fd_hex.c_str(), nullptr, 16);
            std::error_code ec;
            const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
            if (!ec && target == fs::path(path.toStdString())) return true;
        }
        return false;
    }

    const QString path;

private:
    static void write_all(int fd, const char* p, qint64 n) {
        while (n > 0) {
            const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
            if (w <= 0) return;
            p += w;
            n -= w;
        }
    }
    Event released;
    Event primed;
    std::thread writer;
};

class WaveformServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        svc = WaveformService::create(bus, nullptr, tmp.path() + "/waves");
    }
    void TearDown() override {
        if (svc) svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }

    // A mono FLAC of exactly `seconds` at 44100 Hz: a quiet tone with a loud burst from
    // `burst_from` to `burst_to` seconds.
    QString burst_flac(double seconds, double burst_from, double burst_to, const QString& name = {}) {
        AudioParams s;
        s.codec = AudioCodec::FLAC;
        s.seconds = seconds;
        s.sample_rate = 44100;
        s.channels = 1;
        s.expression = QString("if(between(t,%1,%2),0.9,0.05)*sin(2*PI*441*t)").arg(burst_from).arg(burst_to);
        s.file_name = name;
        return generate_audio(tmp.path(), s);
    }
    QString wav(double seconds, const QString& name = {}) {
        AudioParams s;
        s.codec = AudioCodec::WAV;
        s.seconds = seconds;
        s.sample_rate = 44100;
        s.channels = 1;
        s.file_name = name;
        return generate_audio(tmp.path(), s);
    }
    void play(const QString& path, qint64 duration_ms = 0) {
        bus->post(playback_event(path, TR_STATE_PLAYING, duration_ms));
    }
    // Plays `path` and waits for the end of the wave the gateway then expects.
    Wave play_and_wait(const QString& path) {
        const std::size_t ended = ends();
        play(path);
        const QString id = waves.wait_any_end(ended + 1);
        EXPECT_FALSE(id.isEmpty()) << "no wave ended for " << path.toStdString();
        return waves.wave(id);
    }
    std::size_t ends() const {
        return waves.tap()
            .matching([](const BusMessage& m) {
                return waveform_test::is_wave_event(m) && (m.opcode == WFE_WAVE_DONE || m.opcode == WFE_WAVE_ERROR);
            })
            .size();
    }
    // The cache's entries, as the cache counts them (a save in progress has a hidden temporary
    // there for an instant).
    std::vector<fs::path> cache_files() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(svc->cache_dir()))
            if (waveform_cache::is_entry_name(e.path().filename().string())) out.push_back(e.path());
        return out;
    }

    QTemporaryDir tmp;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    WaveTap waves{*bus};
    std::shared_ptr<WaveformService> svc;
};

TEST_F(WaveformServiceTest, DecodesAFileIntoChunksWithItsBurstInPlaceThenAnswersFromTheCache) {
    // 8 s at 44100 Hz: 352800 samples, 172 per point; the burst covers columns 513 to 768.
    const QString flac = burst_flac(8.0, 2.0, 3.0);
    const Wave w = play_and_wait(flac);
    ASSERT_TRUE(w.done) << w.error.toStdString();
    EXPECT_EQ(w.path, flac);
    EXPECT_EQ(w.points, 2048);
    EXPECT_EQ(w.duration_ms, 8000);
    ASSERT_EQ(w.chunks.size(), 128u);
    for (std::size_t i = 0; i < w.chunks.size(); ++i)
        EXPECT_EQ(w.chunks[i], std::make_pair(static_cast<qint64>(16 * i), qint64{16}));
    const auto loud = w.columns_above(0.5);
    ASSERT_FALSE(loud.empty());
    EXPECT_GE(loud.front(), 512);
    EXPECT_LE(loud.front(), 514);
    EXPECT_GE(loud.back(), 767);
    EXPECT_LE(loud.back(), 769);
    for (std::size_t i = 0; i < w.maxs.size(); ++i) {
        EXPECT_LE(w.mins[i], w.maxs[i]);
        EXPECT_LT(w.maxs[i], 0.95);
    }
    EXPECT_EQ(svc->sent_chunks(), 128);
    ASSERT_EQ(cache_files().size(), 1u);

    // Stopped and played again: the unchanged file is answered from the cache in one chunk.
    bus->post(playback_event(flac, TR_STATE_STOPPED));
    const Wave again = play_and_wait(flac);
    ASSERT_TRUE(again.done);
    EXPECT_EQ(again.points, 2048);
    EXPECT_EQ(again.duration_ms, 8000);
    ASSERT_EQ(again.chunks.size(), 1u);
    EXPECT_EQ(again.chunks[0], std::make_pair(qint64{0}, qint64{2048}));
    EXPECT_EQ(again.mins, w.mins);
    EXPECT_EQ(again.maxs, w.maxs);
    EXPECT_EQ(svc->sent_chunks(), 128) << "a hit leaves the chunk counters alone";
}

// A chapter with a hole of zeros a third of the way in, whose timestamps run on across the hole:
// the peaks after it stand where the intact chapter has them, the hole is a gap of points that
// hold nothing, and the band reaches the chapter's end. The tone swells from silence to full, so
// each point's peak tells the time it stands for.
TEST_F(WaveformServiceTest, ADamagedChapterIsDrawnWithItsHoleInPlace) {
    const BookFormat kinds[] = {
        {"FLAC", "swell.flac", "-c:a flac"},
        {"M4B", "swell.m4b", "-c:a aac -b:a 96k -movflags +faststart -f mp4"},
        {"Ogg Vorbis", "swell.ogg", "-c:a libvorbis -b:a 96k"},
        {"Opus", "swell.opus", "-c:a libopus -b:a 96k"},
    };
    svc->set_wave_points(300);
    for (const BookFormat& k : kinds) {
        SCOPED_TRACE(k.name);
        const QString intact = tmp.path() + "/" + k.file;
        make_audio(intact.toStdString(), "aevalsrc=0.9*t/30*sin(2*PI*440*t):s=44100:d=30", k.args);
        const std::int64_t size = QFileInfo(intact).size();
        const QString damaged =
            damaged_copy(intact, tmp.path() + "/damaged-" + k.file, size / 3, size / 5, Damage::Zeros);
        const Wave whole = play_and_wait(intact);
        const Wave holed = play_and_wait(damaged);
        ASSERT_TRUE(whole.done && holed.done) << holed.error.toStdString();
        ASSERT_GE(whole.maxs.size(), 298u);
        // The band reaches the end, not short of it by the hole's length.
        ASSERT_GE(holed.maxs.size() + 2, whole.maxs.size());
        const auto gap = [&](std::size_t i) { return i < holed.maxs.size() && std::isnan(holed.maxs[i]); };
        std::size_t longest = 0, run = 0;
        for (std::size_t i = 0; i < holed.maxs.size(); ++i) {
            run = gap(i) ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        EXPECT_GE(longest, 20u) << "the hole is a gap";
        for (std::size_t i = 0; i < holed.maxs.size(); ++i) {
            // The points at the hole's edges hold what a decoder makes of its first frame after it.
            bool near_gap = false;
            for (std::size_t j = i >= 3 ? i - 3 : 0; j <= i + 3; ++j) near_gap = near_gap || gap(j);
            if (near_gap) continue;
            EXPECT_NEAR(holed.maxs[i], whole.maxs[i], 0.05) << "point " << i;
        }
    }
}

TEST_F(WaveformServiceTest, PointAndChunkSettingsShapeTheNextBuild) {
    const QString flac = burst_flac(2.0, 0.5, 1.0);
    struct Case {
        std::int64_t points, chunk;
        std::pair<qint64, qint64> second_chunk, last_chunk;
        std::size_t chunks;
    };
    // 88200 samples: 882 per point for 100 points, 10 per point for 8192 (81920 samples used).
    const Case cases[] = {
        {100, 16, {16, 16}, {96, 4}, 7},  // six whole chunks and a remainder of 4
        {100, 1, {1, 1}, {99, 1}, 100},
        {100, 5000, {0, 0}, {0, 100}, 1},  // the chunk size is capped at 1024: one remainder chunk
        {8192, 1024, {1024, 1024}, {7168, 1024}, 8},
    };
    for (const Case& c : cases) {
        svc->clear_cache();
        svc->set_wave_points(c.points);
        svc->set_chunk_points(c.chunk);
        bus->post(playback_event(flac, TR_STATE_STOPPED));
        const Wave w = play_and_wait(flac);
        ASSERT_TRUE(w.done) << c.points;
        EXPECT_EQ(w.points, c.points);
        ASSERT_EQ(w.chunks.size(), c.chunks) << c.points << "/" << c.chunk;
        if (c.chunks > 1) {
            EXPECT_EQ(w.chunks[1], c.second_chunk);
        }
        EXPECT_EQ(w.chunks.back(), c.last_chunk);
        EXPECT_EQ(w.maxs.size(), static_cast<std::size_t>(c.points));
    }
    // The last case's entry answers the same request again.
    bus->post(playback_event(flac, TR_STATE_STOPPED));
    const Wave hit = play_and_wait(flac);
    ASSERT_EQ(hit.chunks.size(), 1u);
    EXPECT_EQ(hit.chunks[0], std::make_pair(qint64{0}, qint64{8192}));
}

TEST_F(WaveformServiceTest, FailuresBecomeTheWavesErrorEvent) {
    const QString text = tmp.path() + "/notes.txt";
    {
        QFile f(text);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, 'x'));
    }
    const QString video = tmp.path() + "/picture.mkv";
    make_audio(video.toStdString(), "testsrc=d=1:s=64x48:r=5", "-c:v ffv1");
    // A header that claims a day and more in front of one second of audio: no point fills.
    const QString claimed = burst_flac(1.0, 0.2, 0.4, "claimed.flac");
    {
        QFile f(claimed);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray head = f.read(26);
        ASSERT_TRUE(head.startsWith("fLaC"));
        // The stream's sample count: the low 36 bits of bytes 18 to 25.
        head[21] = static_cast<char>(head[21] | 0x0F);
        for (int i = 22; i < 26; ++i) head[i] = static_cast<char>(0xFF);
        f.seek(0);
        f.write(head);
    }
    struct Case {
        QString path;
        QString error;
        bool started;
    };
    const Case cases[] = {
        {tmp.path() + "/missing.flac", "FfmpegError('No such file or directory')", false},
        {text, "Error('No audio stream')", false},  // probed as a text picture
        {video, "Error('No audio stream')", false},
        {"#t=1.000,2.000", "ValueError('empty path')", false},
        {claimed, "No audio samples decoded", true},
    };
    for (const Case& c : cases) {
        const Wave w = play_and_wait(c.path);
        EXPECT_TRUE(w.failed) << c.path.toStdString();
        EXPECT_EQ(w.error, c.error) << c.path.toStdString();
        EXPECT_EQ(w.starts, c.started ? 1 : 0) << c.path.toStdString();
        EXPECT_TRUE(w.chunks.empty());
    }
    EXPECT_TRUE(cache_files().empty());
}

TEST_F(WaveformServiceTest, TruncatedFileGivesWhatItHoldsAndStoresNothingIncomplete) {
    // The header still promises 8 s; the file holds about half of them and ends inside a frame.
    const QString whole = burst_flac(8.0, 1.0, 2.0, "whole.flac");
    QFile in(whole);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray bytes = in.readAll();
    const QString cut = tmp.path() + "/cut.flac";
    {
        QFile out(cut);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes.left(bytes.size() / 2 + 7));
    }
    const Wave w = play_and_wait(cut);
    ASSERT_TRUE(w.ended());
    EXPECT_EQ(w.duration_ms, 8000);
    ASSERT_FALSE(w.chunks.empty());
    EXPECT_GT(w.maxs.size(), 512u);
    EXPECT_LT(w.maxs.size(), 1400u);
    EXPECT_FALSE(w.after_end);
    // A build that failed part way stores nothing; one that ended stores what it built.
    EXPECT_EQ(cache_files().size(), w.done ? 1u : 0u) << w.error.toStdString();
}

TEST_F(WaveformServiceTest, NetworkAddressIsRefusedByTheBuildNotTheRequest) {
    const QString id = svc->start_for_path("  http://127.0.0.1:9/book.mp3  ");
    EXPECT_EQ(id, md5("http://127.0.0.1:9/book.mp3|2048"));
    EXPECT_THROW(svc->get_wave_arrays("http://127.0.0.1:9/book.mp3#t=1.000,2.000"), ValueError);
    EXPECT_THROW(svc->get_wave_arrays("   "), ValueError);
}

TEST_F(WaveformServiceTest, WaveIdNamesPathFileStateAndPointCount) {
    const QString a = wav(0.5, "a.wav");
    struct stat st {};
    ASSERT_EQ(::stat(a.toStdString().c_str(), &st), 0);
    const QString key = a + "|" + QString::number(st.st_mtim.tv_sec) + "|" + QString::number(st.st_size) + "|2048";
    EXPECT_EQ(svc->_compute_wave_id(a, 2048), md5(key));
    // Segments of one file examine the file and differ by their suffix.
    const QString seg1 = a + "#t=0.100,0.200", seg2 = a + "#t=0.200,0.300";
    EXPECT_EQ(svc->_compute_wave_id(seg1, 2048),
              md5(seg1 + "|" + QString::number(st.st_mtim.tv_sec) + "|" + QString::number(st.st_size) + "|2048"));
    EXPECT_NE(svc->_compute_wave_id(seg1, 2048), svc->_compute_wave_id(seg2, 2048));
    EXPECT_NE(svc->_compute_wave_id(a, 2048), svc->_compute_wave_id(a, 1024));
    // A rewrite with another size, or another second, is another wave.
    timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, a.toStdString().c_str(), times, 0), 0);
    EXPECT_NE(svc->_compute_wave_id(a, 2048), md5(key));
    EXPECT_EQ(svc->_compute_wave_id(tmp.path() + "/none.wav", 7), md5(tmp.path() + "/none.wav|7"));
    // A partial waveform's id.
    EXPECT_EQ(WaveformService::_partial_wave_id("http://h/b.mp3#t=60.000,120.500", 1, 2048, 600000),
              md5("partial|http://h/b.mp3#t=60.000,120.500|1|2048|600000"));
}

TEST_F(WaveformServiceTest, BlankPathCancelsAndStartsNothing) {
    EXPECT_EQ(svc->start_for_path(" \t "), QString());
    EXPECT_EQ(svc->start_for_cached_prefix("", "http://h/a.mp3", 10, 1000), QString());
    EXPECT_EQ(svc->start_for_cached_prefix("/x", "http://h/a.mp3", 0, 1000), QString());
    ASSERT_TRUE(waves.tap().settle());
    EXPECT_TRUE(waves.wave_events().empty());
}

TEST_F(WaveformServiceTest, NextTrackSilencesTheFirstBuild) {
    PipedWav first(tmp.path(), wav(20.0, "first.wav"), 900000);
    const QString second = burst_flac(1.0, 0.2, 0.4, "second.flac");
    play(first.path);
    ASSERT_TRUE(waves.tap().wait_opcode(WFE_WAVE_CHUNK));
    const QString first_id = waves.started_ids().at(0);
    const Wave w2 = play_and_wait(second);
    ASSERT_TRUE(w2.done);
    // The first build goes on after it was superseded, but nothing of it reaches the view.
    first.release();
    ASSERT_TRUE(waves.tap().settle());
    ASSERT_TRUE(wait_until([&] { return cache_files().size() == 1; }));
    bool second_started = false;
    for (const auto& m : waves.wave_events()) {
        if (m->opcode == WFE_WAVE_STARTED && waveform_test::wave_id_of(*m) != first_id) second_started = true;
        if (second_started) {
            EXPECT_NE(waveform_test::wave_id_of(*m), first_id);
        }
    }
    EXPECT_FALSE(waves.wave(first_id).ended());
}

// A user interface that starts while a wave is shown asks for the state and is sent that wave
// again after it (its start, its chunks, its end), so it draws what the others show; the wave
// stays under its id. Asked by anyone else, or once the track stopped, the state comes alone.
TEST_F(WaveformServiceTest, AUserInterfaceAskingForTheStateIsSentTheShownWaveAgain) {
    const QString file = burst_flac(2.0, 0.5, 1.0, "shown.flac");
    const Wave built = play_and_wait(file);
    ASSERT_TRUE(built.done);
    const QString id = waves.started_ids().back();
    std::size_t states = waves.tap().with_opcode(WFE_STATE).size();
    // The wave events between the answer to this request and the next state answer.
    const auto ask_state = [&](std::int64_t sender) {
        bus->post(BusMessage(T_WAVEFORM_SERVICE, WF_REQUEST_STATE, QVariantList{}, 0, 0, sender));
        ++states;
        EXPECT_TRUE(waves.tap().wait_opcode(WFE_STATE, states));
    };
    const auto events_after_state = [&](std::size_t n) {
        std::vector<BusMessagePtr> out;
        std::size_t seen = 0;
        for (const auto& m : waves.tap().all()) {
            if (m->opcode == WFE_STATE) ++seen;
            else if (seen == n && waveform_test::is_wave_event(*m)) out.push_back(m);
        }
        return out;
    };

    ask_state(T_UI);
    ASSERT_TRUE(waves.wait_end(id));
    ASSERT_TRUE(waves.tap().wait_count(
        [&](const BusMessage& m) { return m.opcode == WFE_WAVE_DONE && waveform_test::wave_id_of(m) == id; }, 2));
    const auto replay = events_after_state(states);
    ASSERT_GE(replay.size(), 3u);
    EXPECT_EQ(replay.front()->opcode, WFE_WAVE_STARTED);
    EXPECT_EQ(replay.back()->opcode, WFE_WAVE_DONE);
    const Wave again = waves.wave(id);
    EXPECT_EQ(again.starts, 2);
    EXPECT_EQ(again.path, built.path);
    EXPECT_EQ(again.points, built.points);
    EXPECT_EQ(again.duration_ms, built.duration_ms);
    EXPECT_EQ(again.mins, built.mins);
    EXPECT_EQ(again.maxs, built.maxs);
    EXPECT_TRUE(again.done);

    // Not a user interface: the state alone (the next answer shows nothing came in between).
    ask_state(T_APP_CONTEXT);
    ask_state(T_APP_CONTEXT);
    EXPECT_TRUE(events_after_state(states - 1).empty());
    // Stopped: no wave is shown, none is sent again.
    bus->post(playback_event(file, TR_STATE_STOPPED, 0));
    ask_state(T_UI);
    ask_state(T_APP_CONTEXT);
    EXPECT_TRUE(events_after_state(states - 1).empty());
}

TEST_F(WaveformServiceTest, SyncArraysMatchTheBuildAndShareItsEntry) {
    const QString flac = burst_flac(3.0, 1.0, 2.0);
    svc->set_wave_points(300);
    const auto arrays = svc->get_wave_arrays(flac, 0);
    ASSERT_EQ(arrays.mins.size(), 300u);
    EXPECT_EQ(arrays.duration_ms, 3000);
    ASSERT_EQ(cache_files().size(), 1u);
    // The build of the same file and point count is a hit on that entry.
    const Wave w = play_and_wait(flac);
    ASSERT_EQ(w.chunks.size(), 1u);
    ASSERT_EQ(w.maxs.size(), 300u);
    for (std::size_t i = 0; i < 300; ++i) EXPECT_EQ(w.maxs[i], static_cast<double>(arrays.maxs[i]));
    EXPECT_THROW(svc->get_wave_arrays(tmp.path() + "/none.flac"), FfmpegError);
}

TEST_F(WaveformServiceTest, BuildsThatOutliveTheQuitForwardNothingAndTouchNothingFreed) {
    // The quit while a build is stuck in a read: shutdown waits its half second and returns, the
    // owner lets go, and the build, once it can go on, ends without a trace on the bus.
    PipedWav stuck(tmp.path(), wav(20.0, "stuck.wav"), 900000);
    play(stuck.path);
    ASSERT_TRUE(waves.tap().wait_opcode(WFE_WAVE_CHUNK));
    ASSERT_TRUE(wait_until([&] { return stuck.reader_blocked(); }));
    svc->bus_handler().shutdown();
    std::weak_ptr<WaveformService> weak = svc;
    svc.reset();
    EXPECT_FALSE(weak.expired()) << "the stuck build still owns the service";
    ASSERT_TRUE(waves.tap().settle());
    const std::size_t seen = waves.wave_events().size();
    stuck.release();
    ASSERT_TRUE(wait_until([&] { return weak.expired(); }));
    ASSERT_TRUE(waves.tap().settle());
    EXPECT_EQ(waves.wave_events().size(), seen);
    EXPECT_FALSE(waves.wave(waves.started_ids().at(0)).ended());
    EXPECT_TRUE(fs::is_empty(tmp.path().toStdString() + "/waves")) << "a cancelled build stores nothing";
}

TEST_F(WaveformServiceTest, RequestsAfterShutdownAreRefused) {
    svc->bus_handler().shutdown();
    EXPECT_THROW(svc->start_for_path(wav(0.2)), ClosedError);
}

}  // namespace
}  // namespace vantoli
