// The playback engine, end to end: generated audio files play through FFmpeg and PortAudio into
// the exact-sample sink, and the samples written are checked.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "support/audio_gen.h"
#include "support/chain_printers.h"
#include "support/wait.h"
#include "support/alsa_file_sink.h"
#include "support/engine_probe.h"
#include "support/pa_close_failures.h"
#include "support/recording_logger.h"
#include "support/test_http_server.h"
#include "support/tone_analysis.h"
#include "vantoli/backend/ffav/pa_session.h"
#include "vantoli/backend/ffav/pa_stream.h"
#include "vantoli/backend/ffav/ringbuffer.h"
#include "vantoli/backend/ffav/signal_meter.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"

namespace vantoli {
namespace {

using namespace std::chrono_literals;

// A mono ramp whose sample value tells the time: value = t / 100 at t seconds, so every written
// sample says where in the source it came from.
std::string ramp(int rate, double seconds) {
    return "aevalsrc=t/100:s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

std::string tone(double freq, double amplitude, int rate, double seconds) {
    return "aevalsrc=" + std::to_string(amplitude) + "*sin(2*PI*" + std::to_string(freq) +
           "*t):s=" + std::to_string(rate) + ":d=" + std::to_string(seconds);
}

std::size_t frames_of(const std::vector<float>& p, std::size_t ch = 2) { return p.size() / ch; }

double peak(const std::vector<float>& w, std::size_t from, std::size_t count, std::size_t ch = 2,
            std::size_t channel = 0) {
    double p = 0.0;
    for (std::size_t i = from; i < from + count; ++i) p = std::max(p, std::fabs(static_cast<double>(w[i * ch + channel])));
    return p;
}

// A file handed to the engine through a named pipe: its first bytes at once, the rest once the
// test lets them go. The decode run cannot read past that point however fast the output plays
// what came before it, so the track cannot end before the test has acted. A pipe cannot seek:
// the track plays from its start.
class PipedFile {
public:
    PipedFile(std::string pipe, const std::string& file, std::size_t first_bytes) : _pipe(std::move(pipe)) {
        std::ifstream in(file, std::ios::binary);
        _bytes.resize(static_cast<std::size_t>(std::filesystem::file_size(file)));
        if (!in.read(_bytes.data(), static_cast<std::streamsize>(_bytes.size())))
            throw std::runtime_error("cannot read " + file);
        _first = std::min(first_bytes, _bytes.size());
        if (::mkfifo(_pipe.c_str(), 0600) != 0) throw std::runtime_error("cannot make the pipe " + _pipe);
        _writer = std::thread([this] { write(); });
    }
    ~PipedFile() {
        _abandon = true;
        _rest.set();
        // A writer still waiting for its reader is let through, and then finds nobody reading.
        const int fd = ::open(_pipe.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        _writer.join();
    }
    PipedFile(const PipedFile&) = delete;
    PipedFile& operator=(const PipedFile&) = delete;

    const std::string& path() const { return _pipe; }
    void let_the_rest_go() { _rest.set(); }

private:
    void write() {
        // A reader gone away ends the writes with an error, not the process with a signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(_pipe.c_str(), O_WRONLY);  // waits for the reader
        if (fd < 0) return;
        if (!_abandon && write_all(fd, 0, _first)) {
            _rest.wait();
            if (!_abandon) write_all(fd, _first, _bytes.size());
        }
        ::close(fd);
    }
    bool write_all(int fd, std::size_t from, std::size_t to) {
        while (from < to) {
            const ssize_t n = ::write(fd, _bytes.data() + from, to - from);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            from += static_cast<std::size_t>(n);
        }
        return true;
    }

    std::string _pipe;
    std::vector<char> _bytes;
    std::size_t _first = 0;
    Event _rest;
    std::atomic<bool> _abandon{false};
    std::thread _writer;
};

class EngineTest : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    // PortAudio held from before the first start, as the program's keeper holds it, so no
    // start waits for the device scan (seconds under the thread sanitizer).
    const PortAudioLeasePtr portaudio = acquire_portaudio();
    QTemporaryDir dir;

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }

    static AudioEngineConfig config() {
        AudioEngineConfig cfg;
        cfg.decode_channels = 2;
        cfg.ring_capacity_frames = 48000;
        return cfg;
    }
    static AudioEngineStartRequest request(const std::string& source, double start = 0.0, int rate = 48000) {
        AudioEngineStartRequest r;
        r.source = source;
        r.device_index = -1;
        r.output_sample_rate = rate;
        r.frames_per_buffer = 256;
        r.decode_channels = 2;
        r.start_pos_sec = start;
        return r;
    }
    // Plays until the engine is done and everything played has reached the file, then stops.
    std::vector<float> play_out(AudioEngine& e, int channels = 2) {
        EXPECT_TRUE(wait_until([&] { return e.is_done(); })) << "engine never finished";
        const qint64 want = (engine_sample_pos(e) + (1 << 16)) * channels * static_cast<qint64>(sizeof(float));
        EXPECT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        e.stop();
        return test::played(sink.read_samples());
    }
    std::vector<float> play(AudioEngine& e, const AudioEngineStartRequest& r) {
        sink.remove_file();
        e.start(r);
        return play_out(e);
    }
};

TEST_F(EngineTest, PlaysAToneWithItsFrequencyLevelAndLength) {
    // 997 Hz, so that no output sample falls exactly on a zero crossing.
    make_audio(path("tone.wav"), tone(997, 0.5, 44100, 2.0));
    AudioEngine e(config());
    const auto w = play(e, request(path("tone.wav")));
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    EXPECT_NEAR(e.source_duration_sec(), 2.0, 0.001);
    EXPECT_EQ(e.media_cache_active(), std::optional<bool>(false));

    // 2 s resampled from 44100 to 48000 Hz, the resampler drained at the end.
    EXPECT_NEAR(static_cast<double>(frames_of(w)), 96000.0, 48.0);
    const std::size_t mid = 4800;
    EXPECT_NEAR(test::crossing_frequency(w, 2, 48000, mid, 48000), 997.0, 2.0);
    EXPECT_NEAR(peak(w, mid, 48000, 2, 0), 0.5, 0.01);
    EXPECT_NEAR(peak(w, mid, 48000, 2, 1), 0.5, 0.01) << "mono plays on both channels";
}

// The ramp says in every sample where it came from, so a start position can be read back.
TEST_F(EngineTest, StartPositionLandsWhereAsked) {
    make_audio(path("ramp.wav"), ramp(48000, 4.0), "-c:a pcm_f32le");
    make_audio(path("ramp.flac"), ramp(48000, 4.0), "-sample_fmt s32");
    AudioEngine e(config());
    for (const char* name : {"ramp.wav", "ramp.flac"}) {
        SCOPED_TRACE(name);
        const auto w = play(e, request(path(name), 2.5));
        // 1.5 s remain, and each sample says where it came from.
        EXPECT_NEAR(static_cast<double>(frames_of(w)), 72000.0, 2.0);
        for (std::size_t k : {0, 1000, 50000}) EXPECT_NEAR(w[k * 2], (2.5 + k / 48000.0) / 100.0, 0.00002) << k;
        EXPECT_DOUBLE_EQ(e.position_sec(), 2.5) << "position of a closed stream is the start position";
    }
}

TEST_F(EngineTest, NegativeStartAndOddChannelCountsAreSettled) {
    make_audio(path("ramp.wav"), ramp(48000, 0.5), "-c:a pcm_f32le");
    AudioEngine e(config());
    auto r = request(path("ramp.wav"), -3.0);
    r.decode_channels = 6;
    const auto w = play(e, r);
    EXPECT_EQ(e.cfg().decode_channels, 2);
    EXPECT_NEAR(w[100 * 2], 101 / 48000.0 / 100.0, 0.00002) << "the ramp's first sample is silent";
}

// A start position from outside can be anything. One that is no number plays from the start;
// one far past any file only finishes, without a conversion beyond an integer's range (which the
// sanitizer build traps).
TEST_F(EngineTest, StartPositionsBeyondAnyFileAreSettled) {
    make_audio(path("ramp.wav"), ramp(48000, 0.5), "-c:a pcm_f32le");
    AudioEngine e(config());
    for (double start : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(start);
        const auto w = play(e, request(path("ramp.wav"), start));
        ASSERT_GT(w.size(), 200u);
        EXPECT_NEAR(w[100 * 2], 101 / 48000.0 / 100.0, 0.00002) << "not played from the start";
    }
    for (double start : {1e300, 9.3e18, 2e13}) {
        SCOPED_TRACE(start);
        sink.remove_file();
        e.start(request(path("ramp.wav"), start));
        EXPECT_TRUE(wait_until([&] { return e.is_done(); })) << "engine never finished";
        e.stop();
    }
}

TEST_F(EngineTest, ResamplingOffRunsTheStreamAtTheSourceRate) {
    make_audio(path("t.wav"), tone(441, 0.5, 44100, 0.5));
    AudioEngine e(config());
    auto r = request(path("t.wav"), 0.0, 48000);
    r.resample_enabled = false;
    play(e, r);
    EXPECT_EQ(e.cfg().output_sample_rate, std::optional<int>(44100));
    r.resample_enabled = true;
    r.output_sample_rate = std::nullopt;
    play(e, r);
    EXPECT_EQ(e.cfg().output_sample_rate, std::optional<int>(44100)) << "no rate asked: the source's";
    EXPECT_EQ(e._transition_frames(), 529);
}

TEST_F(EngineTest, FourChannelFileMixesBothPairsWithGainsAndMutes) {
    // Pair A carries 300 Hz at 0.4, pair B 2000 Hz at 0.2.
    make_audio(path("quad.wav"),
               "aevalsrc=0.4*sin(2*PI*300*t)|0.4*sin(2*PI*300*t)|0.2*sin(2*PI*2000*t)|0.2*sin(2*PI*2000*t):s=48000:d=20",
               "-c:a pcm_f32le");
    // And the same two signals apart, to compare with.
    struct Case {
        double gain_a, gain_b;
        bool mute_a, mute_b;
    };
    AudioEngine e(config());
    int run = 0;
    for (const Case& c : {Case{1.0, 1.0, false, false}, Case{0.5, 2.0, false, false}, Case{1.0, 1.0, false, true},
                          Case{0.25, 1.5, true, false}}) {
        SCOPED_TRACE(testing::Message() << c.gain_a << "/" << c.gain_b << " mutes " << c.mute_a << "/" << c.mute_b);
        // The output would play the whole file before the mix is set: the file comes through a
        // pipe that lets only its first 5 s go until then.
        PipedFile piped(path("quad" + std::to_string(++run) + ".pipe"), path("quad.wav"), 5 * 48000 * 4 * sizeof(float));
        auto r = request(piped.path());
        r.decode_channels = 4;
        r.source_sample_rate = 48000;  // a probe would read the pipe before the run does
        sink.remove_file();
        e.start(r);
        e.set_pair_gains(c.gain_a, c.gain_b);
        e.set_pair_mutes(c.mute_a, c.mute_b);
        // Every frame the output takes from the ring from here on is mixed with them; compare two
        // seconds of those (past the start's fade-in too), sample by sample, and stop there. The
        // output runs faster than real time and writes silence while the ring is empty, so a
        // stream played to its end leaves a file several times the source to read back.
        const std::int64_t from = engine_sample_pos(e) + 4800;
        const std::int64_t upto = from + 96000;
        piped.let_the_rest_go();
        ASSERT_LT(upto, 960000) << "the stream had played most of the file before its mix was set";
        ASSERT_TRUE(wait_until([&] { return engine_sample_pos(e) >= upto; })) << "the stream stopped at "
                                                                              << engine_sample_pos(e);
        const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
        ASSERT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        e.stop();
        // The source's first frame is silent in both pairs, and so left out of what was played.
        const auto w = test::played(sink.read_samples());
        ASSERT_GE(static_cast<std::int64_t>(frames_of(w)) + 1, upto);
        const double ga = c.mute_a ? 0.0 : c.gain_a;
        const double gb = c.mute_b ? 0.0 : c.gain_b;
        double worst = 0.0;
        for (std::int64_t k = from; k < upto; ++k) {
            const double t = static_cast<double>(k) / 48000.0;
            const double expect = ga * 0.4 * std::sin(2 * M_PI * 300 * t) + gb * 0.2 * std::sin(2 * M_PI * 2000 * t);
            const std::size_t i = static_cast<std::size_t>(k - 1);
            worst = std::max(worst, std::fabs(w[i * 2] - expect));
            worst = std::max(worst, std::fabs(w[i * 2 + 1] - expect));
        }
        EXPECT_LT(worst, 0.001);
    }
}

// The mixer that comes with the start request is in place before the stream plays anything: the
// very first frames written already carry it, on an output that runs faster than real time.
TEST_F(EngineTest, MixerOfTheStartRequestCarriesTheFirstFrames) {
    // Offset signals never cross zero, so no frame of any mix below is silent: pair A moves about
    // 0.3, pair B about 0.15.
    make_audio(path("quad.wav"),
               "aevalsrc=0.3+0.1*sin(2*PI*300*t)|0.3+0.1*sin(2*PI*300*t)|0.15+0.05*sin(2*PI*2000*t)|"
               "0.15+0.05*sin(2*PI*2000*t):s=48000:d=1",
               "-c:a pcm_f32le");
    const std::vector<PairMixer> cases = {
        {0.5, 1.5, false, false},
        {0.25, 2.0, true, false},
        {0.7, 0.4, false, true},
    };
    AudioEngine e(config());
    for (const PairMixer& m : cases) {
        SCOPED_TRACE(testing::Message() << m.gain_a << "/" << m.gain_b << " mutes " << m.mute_a << "/" << m.mute_b);
        auto r = request(path("quad.wav"));
        r.decode_channels = 4;
        r.mixer = m;
        const auto w = play(e, r);
        ASSERT_EQ(frames_of(w), 48000u);
        const double ga = m.mute_a ? 0.0 : m.gain_a;
        const double gb = m.mute_b ? 0.0 : m.gain_b;
        double worst = 0.0;
        std::size_t worst_at = 0;
        for (std::size_t i = 0; i < 4800; ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            const double expect = ga * (0.3 + 0.1 * std::sin(2 * M_PI * 300 * t)) +
                                  gb * (0.15 + 0.05 * std::sin(2 * M_PI * 2000 * t));
            for (std::size_t c = 0; c < 2; ++c) {
                const double diff = std::fabs(w[i * 2 + c] - expect);
                if (diff > worst) {
                    worst = diff;
                    worst_at = i;
                }
            }
        }
        EXPECT_LT(worst, 1e-5) << "worst at frame " << worst_at;
    }

    // Without a mixer the stream plays both pairs at their full level.
    auto r = request(path("quad.wav"));
    r.decode_channels = 4;
    const auto w = play(e, r);
    ASSERT_EQ(frames_of(w), 48000u);
    EXPECT_NEAR(w[0], 0.45, 1e-5);
}

// An in-place seek lands exactly where asked and the new epoch fades in over 12 ms of frames.
TEST_F(EngineTest, InPlaceSeekLandsWhereAskedAndFadesIn) {
    for (auto [rate, fade] : {std::pair{48000, 576}, std::pair{44100, 529}}) {
        SCOPED_TRACE(rate);
        // Long enough that the output, faster than real time, never reaches the end before the
        // seeks; only the first seconds after them are looked at.
        const std::string file = path("long" + std::to_string(rate) + ".flac");
        make_audio(file, ramp(rate, 600.0), "-sample_fmt s32");
        AudioEngine e(config());
        sink.remove_file();
        e.start(request(file, 0.0, rate));
        // A tenth of a second first, so the ramp stands well above the new epochs' first frames.
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 0.1; }));
        ASSERT_TRUE(e.request_seek(5.0));
        EXPECT_GE(e.position_sec(), 5.0);
        EXPECT_EQ(e._transition_frames(), fade);
        // A second seek right after repeats the whole hand-shake from the new epoch.
        ASSERT_TRUE(e.request_seek(2.0));
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 4.0; })) << "the last epoch stopped at "
                                                                         << e.position_sec();
        const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
        ASSERT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        e.stop();
        EXPECT_EQ(e.last_decode_error(), std::nullopt);
        const auto w = test::played(sink.read_samples());

        // The ramp rises within an epoch, and an epoch's fade-in starts near silence: the last
        // fall of the level is where the last epoch begins, less its silent first frame. It plays
        // from 2 s on, and its samples say where they came from.
        auto value_at = [&](double sec) { return sec / 100.0; };
        std::size_t begin = 0;
        for (std::size_t i = 1; i < frames_of(w); ++i)
            if (w[i * 2] < 0.5f * w[(i - 1) * 2]) begin = i;
        ASSERT_GT(begin, 0u) << "no new epoch in what was played";
        ASSERT_GE(frames_of(w) - begin, static_cast<std::size_t>(2 * rate - 1));
        const std::size_t p = begin + fade - 1;  // the first frame after the fade
        EXPECT_NEAR(w[p * 2], value_at(2.0 + fade / static_cast<double>(rate)), 0.000002);
        // From there every frame of the two seconds waited for follows the one before, none lost
        // or repeated (the steps stay far above the samples' rounding at these levels).
        const double step = value_at(1.0 / rate);
        std::size_t gaps = 0;
        for (std::size_t i = p + 1; i < begin + static_cast<std::size_t>(2 * rate) - 1; ++i)
            if (std::fabs(w[i * 2] - w[(i - 1) * 2] - step) > 0.5 * step) ++gaps;
        EXPECT_EQ(gaps, 0u);
        // Over the fade the gain rises from near silence to nearly full.
        double last_gain = 0.0;
        for (int k = 1; k < fade; ++k) {
            const double gain = w[(begin + k - 1) * 2] / value_at(2.0 + k / static_cast<double>(rate));
            EXPECT_GE(gain, last_gain - 1e-6) << k;
            EXPECT_LT(gain, 1.0) << k;
            last_gain = gain;
        }
        EXPECT_LT(w[begin * 2] / value_at(2.0), 0.1);
        EXPECT_GT(last_gain, 0.9);
    }
}

// Seek after seek while the decode thread is busy filling the ring: every new epoch begins at
// its own target, never later, so no first audio after a seek is lost.
TEST_F(EngineTest, SeeksInARowEachResumeAtTheirTarget) {
    // Long enough that the output, faster than real time, never reaches the end between seeks.
    const std::string file = path("ramp.flac");
    make_audio(file, ramp(48000, 600.0), "-sample_fmt s32");
    AudioEngine e(config());
    sink.remove_file();
    e.start(request(file, 2.0));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    std::vector<double> targets;
    for (int i = 0; i < 40; ++i) targets.push_back(1.0 + (i * 7) % 50 + 0.25 * (i % 4));
    for (double target : targets) {
        // A decode thread kept from the processor longer than the engine waits leaves the seek
        // to the caller, with the output stopped; asking again then carries it out.
        bool moved = false;
        for (int attempt = 0; attempt < 5 && !moved; ++attempt) moved = e.request_seek(target);
        ASSERT_TRUE(moved) << target;
        // Past the fade-in before the next seek, so each epoch shows where it began.
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= target + 0.05; })) << target;
    }
    // Everything played so far reaches the file; the last epoch is long enough by now.
    const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
    ASSERT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
    e.stop();
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    const auto w = test::played(sink.read_samples());

    // A new epoch shows as a fall of the level: its fade-in starts near silence.
    std::vector<std::size_t> starts;
    for (std::size_t i = 1; i < frames_of(w); ++i)
        if (w[i * 2] < 0.5f * w[(i - 1) * 2]) starts.push_back(i);
    ASSERT_EQ(starts.size(), targets.size());
    const int fade = e._transition_frames();
    for (std::size_t k = 0; k < targets.size(); ++k) {
        // The epoch's silent first frame is not in `w`; the frame after the fade has full level.
        const std::size_t p = starts[k] + fade - 1;
        EXPECT_NEAR(w[p * 2], (targets[k] + fade / 48000.0) / 100.0, 0.000002) << "seek " << k << " to " << targets[k];
    }
}

TEST_F(EngineTest, SeekIsRefusedWhenItCannotBeDoneInPlace) {
    make_audio(path("short.wav"), ramp(48000, 0.3));
    AudioEngine e(config());
    EXPECT_FALSE(e.request_seek(1.0)) << "nothing plays";
    sink.remove_file();
    e.start(request(path("short.wav")));
    ASSERT_TRUE(wait_until([&] { return e.is_done(); }));
    // The decode thread has ended with its input.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.request_seek(0.1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    e.stop();
}

TEST_F(EngineTest, StatusIsNeutralWithoutAStream) {
    AudioEngine e(config());
    EXPECT_FALSE(e.is_running());
    EXPECT_TRUE(e.is_done());
    EXPECT_EQ(e.get_chain_inuse(), ChainInUse::none());
    EXPECT_FALSE(e.output_started());
    EXPECT_DOUBLE_EQ(e.position_sec(), 0.0);
    EXPECT_FALSE(e.request_seek(3.0));
    e.set_pair_gains(0.5, 0.5);
    e.set_pair_mutes(true, true);
    e.set_chain_ptr(std::nullopt);
    e.stop();
    e.stop();
    EXPECT_FALSE(e.probe_sample_rate(path("missing.wav")).has_value());
}

TEST_F(EngineTest, CloseIsIdempotentAndLaterCommandsFailAtOnce) {
    make_audio(path("t.wav"), tone(440, 0.5, 48000, 30.0));
    auto e = std::make_unique<AudioEngine>(config());
    e->start(request(path("t.wav")));
    EXPECT_TRUE(e->is_running());
    const auto t0 = std::chrono::steady_clock::now();
    e->close();
    e->close();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_FALSE(e->is_running());
    EXPECT_TRUE(e->is_done());
    EXPECT_THROW(e->start(request(path("t.wav"))), ClosedError);
    EXPECT_THROW(e->list_output_devices(), ClosedError);
    const auto t1 = std::chrono::steady_clock::now();
    e.reset();  // destruction closes again
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 500ms);
}

// A ring that stays full, because the output stands still, leaves the decode thread waiting for
// room: a seek made then is still taken, and from the new position on not a frame is lost; a stop
// made then ends the run.
//
// The sink takes frames as fast as they come, a 12 s source in milliseconds, so an output stopped
// after its first audio may already have played the whole source, and the ring never fills again.
// The source therefore comes from a server that holds its body back 6 s in until the output has
// been stopped: the decode run cannot reach the end before the stop, and fills the ring once the
// body goes on. 6 s, as the open reads the first 5 s to learn the stream; and an AU file, whose
// open reads its header without a look at the file's end, as a WAV file's does.
TEST_F(EngineTest, RingHeldFullByAStoppedOutput) {
    make_audio(path("ramp.au"), ramp(48000, 12.0), "-c:a pcm_f32be");
    TestHttpServer server;
    server.serve_file("/ramp.au", path("ramp.au"));
    const std::int64_t held_at = 6 * 48000 * static_cast<std::int64_t>(sizeof(float));
    AudioEngineConfig cfg = config();
    cfg.ring_capacity_frames = 4800;
    AudioEngine e(cfg);
    const auto start_and_stop_the_output = [&] {
        server.hold_body_at("/ramp.au", held_at);
        e.start(request(server.url("/ramp.au")));
        const bool started = wait_until([&] { return e.output_started(); });
        e.pa_thread().call("stop", [](PaStreamOut& pa) { pa.stop(true); }, 5.0);
        server.release_body("/ramp.au");
        ASSERT_TRUE(started);
    };

    sink.remove_file();
    start_and_stop_the_output();
    // The decode run has filled the ring and sleeps, waiting for room.
    const auto ring_full = [&] { return AudioEngineProbe::ring(e)->free_frames() == 0; };
    ASSERT_TRUE(wait_until(ring_full));
    ASSERT_TRUE(e.request_seek(9.0));
    const auto w = play_out(e);
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
    // The last 3 s are the new epoch: after its fade every frame follows the one before.
    const std::size_t epoch = 3 * 48000 - 1;
    ASSERT_GT(frames_of(w), epoch);
    const std::size_t begin = frames_of(w) - epoch;
    // Its silent first frame is not in `w`; the frame after the 576-frame fade carries full level.
    const std::size_t p = begin + 576 - 1;
    EXPECT_NEAR(w[p * 2], (9.0 + 576.0 / 48000) / 100.0, 0.000002) << "the epoch begins at the seek target";
    std::size_t gaps = 0;
    for (std::size_t i = begin + 1000; i < frames_of(w); ++i)
        if (std::fabs(w[i * 2] - w[(i - 1) * 2] - 1.0 / 4800000.0) > 1e-6) ++gaps;
    EXPECT_EQ(gaps, 0u);
    EXPECT_NEAR(w[(frames_of(w) - 1) * 2], (12.0 - 1.0 / 48000) / 100.0, 0.000002);

    start_and_stop_the_output();
    ASSERT_TRUE(wait_until(ring_full));
    e.stop();
    EXPECT_FALSE(e.is_running());
    EXPECT_EQ(e.last_decode_error(), std::nullopt);
}

// A stop keeps the ring its run let go of, and the next start of the same size runs in it,
// emptied: the second run plays from its own start, nothing of the first run's frames left. A
// start of another size makes a ring of that size.
//
// The first run leaves its ring full: the sink would play a whole file in milliseconds, so its
// source comes from a server that holds the body back 6 s in until the output has been stopped
// (as in RingHeldFullByAStoppedOutput).
TEST_F(EngineTest, TheRingOfAStoppedRunServesTheNextStart) {
    make_audio(path("ramp.wav"), ramp(48000, 6.0), "-c:a pcm_f32le");
    make_audio(path("ramp.au"), ramp(48000, 8.0), "-c:a pcm_f32be");
    TestHttpServer server;
    server.serve_file("/ramp.au", path("ramp.au"));
    server.hold_body_at("/ramp.au", 6 * 48000 * static_cast<std::int64_t>(sizeof(float)));
    AudioEngineConfig cfg = config();
    AudioEngine e(cfg);
    sink.remove_file();
    e.start(request(server.url("/ramp.au")));
    const bool started = wait_until([&] { return e.output_started(); });
    e.pa_thread().call("stop", [](PaStreamOut& pa) { pa.stop(true); }, 5.0);
    server.release_body("/ramp.au");
    ASSERT_TRUE(started);
    const RingBuffer* first = AudioEngineProbe::ring(e);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(wait_until([&] { return first->free_frames() == 0; })) << "the first run left frames in its ring";
    e.stop();
    EXPECT_EQ(AudioEngineProbe::ring(e), nullptr);
    EXPECT_EQ(AudioEngineProbe::spare_ring(e), first);

    const auto w = play(e, request(path("ramp.wav"), 4.0));
    EXPECT_EQ(AudioEngineProbe::spare_ring(e), first) << "the second run ran in the same ring";
    EXPECT_NEAR(static_cast<double>(frames_of(w)), 96000.0, 2.0);
    for (std::size_t k : {0, 1000, 90000}) EXPECT_NEAR(w[k * 2], (4.0 + k / 48000.0) / 100.0, 0.00002) << k;

    e.configure_buffers(256, 24000);
    sink.remove_file();
    e.start(request(path("ramp.wav")));
    ASSERT_NE(AudioEngineProbe::ring(e), nullptr);
    EXPECT_EQ(AudioEngineProbe::ring(e)->capacity_frames(), 24000);
    EXPECT_EQ(AudioEngineProbe::spare_ring(e), nullptr);
    e.stop();
}

// The device period for a processing block: as many whole blocks as fit in 45 ms, at least one,
// and never past 65,536 frames; a rate that is no rate gives one block.
TEST(DevicePeriodFrames, WholeBlocksUpToTheLongestPeriod) {
    struct Case {
        int block;
        double rate;
        int frames;
    };
    const Case cases[] = {
        {1024, 48000.0, 2048},  {512, 48000.0, 2048},   {256, 44100.0, 1792},   {256, 48000.0, 2048},
        {4096, 48000.0, 4096},  {2160, 48000.0, 2160},  {100000, 48000.0, 100000}, {64, 2000000.0, 65536},
        {0, 48000.0, 2160},     {-5, 48000.0, 2160},    {1024, 0.0, 1024},      {1024, -1.0, 1024},
        {1024, std::numeric_limits<double>::quiet_NaN(), 1024}, {1024, std::numeric_limits<double>::infinity(), 1024},
    };
    for (const Case& c : cases) EXPECT_EQ(device_period_frames(c.block, c.rate), c.frames) << c.block << " at " << c.rate;
}

// A pause closes the stream but holds the ring and the decode run; the resume opens a stream over
// them as a new epoch from the very frame the output stopped on. The sink's file starts afresh
// with the new stream: it holds the rest of the track from that frame on, faded in, and then
// every frame once, none lost or repeated. The output would play the whole track in a moment, so
// the track comes through a pipe that lets its first 10 s go only until the pause is made.
TEST_F(EngineTest, PauseHoldsTheRingAndResumeGoesOnFromTheHeldFrame) {
    constexpr int kRate = 48000;
    const std::string file = path("ramp.wav");
    make_audio(file, ramp(kRate, 30.0), "-c:a pcm_f32le");
    PipedFile piped(path("ramp.pipe"), file, 10 * kRate * sizeof(float));
    AudioEngine e(config());
    AudioEngineStartRequest req = request(piped.path());
    req.source_sample_rate = kRate;  // a probe would read the pipe before the run does
    e.start(req);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    const std::int64_t taken_before = engine_sample_pos(e);
    const std::optional<double> held = e.pause();
    piped.let_the_rest_go();
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(e.paused());
    EXPECT_FALSE(e.is_running()) << "no stream stays open while paused";
    // Every frame the output took counts: the held position is where the next frame begins.
    const auto taken = static_cast<std::int64_t>(std::llround(*held * kRate));
    EXPECT_GE(taken, taken_before);
    EXPECT_LT(taken, 10 * kRate) << "the output played what the pipe had not let go";
    EXPECT_DOUBLE_EQ(e.position_sec(), *held);
    EXPECT_EQ(e.pause(), held) << "a second pause holds the same place";
    EXPECT_FALSE(e.request_seek(5.0)) << "a held track is not moved in place";

    // Only a request for the held output at the held place resumes; anything else changes nothing.
    AudioEngineStartRequest elsewhere = req;
    elsewhere.start_pos_sec = *held + 0.5;
    AudioEngineStartRequest other_output = req;
    other_output.start_pos_sec = *held;
    other_output.frames_per_buffer = 512;
    EXPECT_FALSE(e.resume(elsewhere));
    EXPECT_FALSE(e.resume(other_output));
    EXPECT_TRUE(e.paused());
    AudioEngineStartRequest here = req;
    here.start_pos_sec = *held;
    sink.remove_file();
    ASSERT_TRUE(e.resume(here));
    EXPECT_FALSE(e.paused());
    EXPECT_TRUE(e.is_running());
    const auto w = play_out(e);
    EXPECT_EQ(e.last_decode_error(), std::nullopt);

    // The rest of the track from the held frame on; over the fade the gain rises by 1/fade a
    // frame, and the fade's last frame has full level.
    auto value_at = [&](std::int64_t frame) { return static_cast<double>(frame) / kRate / 100.0; };
    const std::int64_t first = taken;  // the held frame, counted from the file's start
    ASSERT_EQ(frames_of(w), static_cast<std::size_t>(30 * kRate - first));
    const int fade = e._transition_frames();
    EXPECT_NEAR(w[0] / value_at(first), 1.0 / fade, 1e-4) << "the resumed epoch fades in";
    EXPECT_NEAR(w[(fade - 1) * 2], value_at(first + fade - 1), 0.000002) << "resumed elsewhere than the held frame";
    std::size_t gaps = 0;
    for (std::size_t i = fade; i < frames_of(w); ++i)
        if (std::fabs(w[i * 2] - w[(i - 1) * 2] - 1.0 / (kRate * 100.0)) > 1e-6) ++gaps;
    EXPECT_EQ(gaps, 0u);
}

// A start or a stop while paused lets what is held go; the next start plays from its own place.
TEST_F(EngineTest, AStartWhilePausedStartsAfresh) {
    make_audio(path("ramp.wav"), ramp(48000, 3.0), "-c:a pcm_f32le");
    AudioEngine e(config());
    e.start(request(path("ramp.wav"), 0.5));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    ASSERT_TRUE(e.pause().has_value());
    const auto w = play(e, request(path("ramp.wav"), 2.0));
    EXPECT_FALSE(e.paused());
    ASSERT_EQ(frames_of(w), 48000u);
    EXPECT_NEAR(w[0], 0.02, 0.000002);

    e.start(request(path("ramp.wav"), 0.5));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    ASSERT_TRUE(e.pause().has_value());
    e.stop();
    EXPECT_FALSE(e.paused());
    EXPECT_FALSE(e.is_running());
    AudioEngineStartRequest again = request(path("ramp.wav"), 0.5);
    EXPECT_FALSE(e.resume(again)) << "nothing is held after a stop";
}

TEST_F(EngineTest, StopEndsOutputAndDecoding) {
    make_audio(path("t.wav"), tone(440, 0.5, 48000, 60.0));
    AudioEngine e(config());
    e.start(request(path("t.wav"), 1.0));
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
    e.stop();
    EXPECT_FALSE(e.is_running());
    EXPECT_TRUE(e.is_done());
    EXPECT_FALSE(e.output_started());
    EXPECT_DOUBLE_EQ(e.position_sec(), 1.0);
    EXPECT_EQ(e.last_decode_error(), std::nullopt) << "a stop is no error";
    // A start after the stop plays from its own position.
    make_audio(path("ramp.wav"), ramp(48000, 2.0), "-c:a pcm_f32le");
    const auto w = play(e, request(path("ramp.wav"), 1.0));
    EXPECT_NEAR(w[480 * 2], 1.01 / 100.0, 0.00002);
}

// PortAudio failing to close the stream once its stop went through, at the stop and again as the
// control thread ends: both are logged, and the stream, which may still call back, keeps the chain
// it was given named as in use.
TEST_F(EngineTest, AStreamPortAudioWillNotCloseKeepsItsChainInUse) {
    make_audio(path("t.wav"), tone(440, 0.5, 48000, 30.0));
    auto log = std::make_shared<test::RecordingLogger>();
    AudioEngine e(config(), nullptr, log);
    EffectsChainRT unchanged{[](EffectsChainRT*, float* const*, std::uint32_t, std::uint32_t) noexcept {}};
    const auto address = reinterpret_cast<std::uintptr_t>(&unchanged);
    AudioEngineStartRequest r = request(path("t.wav"));
    r.chain_ptr = static_cast<std::int64_t>(address);
    e.start(r);
    ASSERT_TRUE(wait_until([&] { return e.output_started(); }));

    test::fail_next_pa_closes(2);
    e.close();
    ASSERT_TRUE(wait_until([] { return test::failed_pa_closes() == 2; }));
    EXPECT_EQ(e.get_chain_inuse(), ChainInUse::of(address));
    const std::string failed = "Could not close the output stream: Internal PortAudio error";
    EXPECT_EQ(log->matching(LogLevel::Warning, "[PLAYBACK-START][FfAV] could not close the output stream"),
              std::vector<std::string>{"[PLAYBACK-START][FfAV] could not close the output stream: " + failed});
    EXPECT_EQ(log->matching(LogLevel::Warning, "[PLAYBACK-START][FfAV] " + failed),
              std::vector<std::string>{"[PLAYBACK-START][FfAV] " + failed +
                                       "; it and what it plays from stay until the process ends"});
}

TEST_F(EngineTest, DeviceQueries) {
    AudioEngine e(config());
    const QVariantList devices = e.list_output_devices();
    EXPECT_FALSE(devices.isEmpty());
    const int def = e.get_default_output_device();
    EXPECT_GE(def, 0);
    EXPECT_TRUE(e.check_output_settings(def, 2, 48000.0));
}

// Bad input gives a clear error and no crash, and the next start plays normally.
TEST_F(EngineTest, BadInputsGiveClearErrorsAndTheNextStartPlays) {
    make_audio(path("good.wav"), tone(1000, 0.5, 48000, 0.5));
    {
        std::ofstream(path("empty.mp3"));
        std::ofstream(path("garbage.mp3")) << std::string(5000, 'x') << "not an mp3 at all";
    }
    make_audio(path("full.mp3"), tone(440, 0.5, 44100, 3.0), "-c:a libmp3lame -b:a 128k");
    {
        const auto n = std::filesystem::file_size(path("full.mp3"));
        std::filesystem::copy_file(path("full.mp3"), path("truncated.mp3"));
        std::filesystem::resize_file(path("truncated.mp3"), n / 2 + 77);
    }
    make_audio(path("cover.mkv"), "color=c=red:s=32x32:d=0.1", "-frames:v 1 -c:v mjpeg");

    const struct {
        const char* name;
        const char* error_prefix;  // nullptr: plays without error
        double min_seconds;        // audio that must still play
    } cases[] = {
        {"empty.mp3", "fflib.open failed: ", 0.0},
        {"garbage.mp3", "fflib.open failed: ", 0.0},
        {"missing.mp3", "fflib.open failed: No such file or directory", 0.0},
        {"cover.mkv", "No audio stream found", 0.0},
        {"truncated.mp3", nullptr, 1.4},
    };
    AudioEngine e(config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = play(e, request(path(c.name)));
        const auto err = e.last_decode_error();
        if (c.error_prefix) {
            ASSERT_TRUE(err.has_value());
            EXPECT_EQ(err->rfind(c.error_prefix, 0), 0u) << *err;
        } else {
            EXPECT_EQ(err, std::nullopt);
        }
        EXPECT_GE(frames_of(w), static_cast<std::size_t>(c.min_seconds * 48000));

        const auto good = play(e, request(path("good.wav")));
        EXPECT_EQ(e.last_decode_error(), std::nullopt);
        EXPECT_NEAR(static_cast<double>(frames_of(good)), 24000.0, 2.0);
        EXPECT_NEAR(test::crossing_frequency(good, 2, 48000, 1000, 20000), 1000.0, 5.0);
    }
}

}  // namespace
}  // namespace vantoli
