// The engine on damaged files: generated MP3, M4B and FLAC chapters with a stretch of zeros or of
// random bytes written over them play through FFmpeg and PortAudio into the exact-sample sink.
// What the ffmpeg tool decodes from the same file is the measure of what should play.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/engine_probe.h"
#include "support/recording_logger.h"
#include "support/tone_analysis.h"
#include "support/wait.h"
#include "vantoli/backend/ffav/pa_session.h"

namespace vantoli {
namespace {
// Its own names: unity builds put several test files into one unit.
namespace damaged_input {

constexpr int kRate = 48000;
constexpr double kSeconds = 24.0;

enum class Place { FirstFrame, Beginning, Middle, LastSecond };

const char* place_name(Place p) {
    switch (p) {
        case Place::FirstFrame: return "first frame";
        case Place::Beginning: return "beginning";
        case Place::Middle: return "middle";
        case Place::LastSecond: return "last second";
    }
    return "";
}

// Where in the file a place is: where its audio begins, a second into the audio, its middle, half
// a second before its end. The headers stay whole (a file without them is another matter, and
// fails to open); damage from the first frame on is what the opening's analysis of the stream reads.
std::int64_t offset_of(Place p, const QString& file) {
    const auto size = static_cast<std::int64_t>(QFileInfo(file).size());
    const double bytes_per_sec = static_cast<double>(size) / kSeconds;
    switch (p) {
        case Place::FirstFrame: return first_audio_packet_position(file);
        case Place::Beginning: return static_cast<std::int64_t>(bytes_per_sec);
        case Place::Middle: return size / 2;
        case Place::LastSecond: return size - static_cast<std::int64_t>(bytes_per_sec * 0.5);
    }
    return 0;
}

class EngineDamagedInput : public ::testing::Test {
protected:
    const test::AlsaFileSink& sink = test::AlsaFileSink::install();
    const PortAudioLeasePtr portaudio = acquire_portaudio();
    QTemporaryDir dir;

    std::string path(const std::string& name) const { return dir.path().toStdString() + "/" + name; }

    static AudioEngineConfig engine_config() {
        AudioEngineConfig cfg;
        cfg.decode_channels = 2;
        cfg.ring_capacity_frames = kRate;
        return cfg;
    }
    static AudioEngineStartRequest start_request(const std::string& source, double start = 0.0) {
        AudioEngineStartRequest r;
        r.source = source;
        r.device_index = -1;
        r.output_sample_rate = kRate;
        r.frames_per_buffer = 256;
        r.decode_channels = 2;
        r.start_pos_sec = start;
        return r;
    }
    // A chapter of 440 Hz at half scale, 24 s long.
    std::string chapter(const BookFormat& k) {
        const std::string p = path(k.file);
        make_audio(p, "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(kSeconds), k.args);
        return p;
    }
    // Waits until everything the output took has reached the file; the samples played.
    std::vector<float> played_so_far(AudioEngine& e) {
        const qint64 want = (engine_sample_pos(e) + (1 << 16)) * 2 * static_cast<qint64>(sizeof(float));
        EXPECT_TRUE(wait_until([&] { return sink.file_size() >= want; }));
        return test::played(sink.read_samples());
    }
    std::vector<float> play_to_the_end(AudioEngine& e, const AudioEngineStartRequest& r) {
        sink.remove_file();
        e.start(r);
        EXPECT_TRUE(wait_until([&] { return e.is_done(); })) << "the engine never finished";
        auto w = played_so_far(e);
        e.stop();
        return w;
    }
};

double seconds_of(const std::vector<float>& w) { return static_cast<double>(w.size() / 2) / kRate; }

// A damaged stretch is passed over: the chapter plays to its end, as long as what the ffmpeg tool
// decodes from it (within a second), with no error, and the audio after the damage sounds. What
// plays is what the engine's decode run writes for its output, taken as fast as it decodes.
TEST_F(EngineDamagedInput, ADamagedChapterPlaysOnToItsEnd) {
    const struct {
        Damage damage;
        std::int64_t bytes;
        const char* name;
    } damages[] = {
        {Damage::Zeros, 4096, "4 KiB of zeros"},
        {Damage::Zeros, 200000, "200 KB of zeros"},
        {Damage::RandomBytes, 4096, "4 KiB of random bytes"},
        {Damage::RandomBytes, 200000, "200 KB of random bytes"},
    };
    const Place places[] = {Place::FirstFrame, Place::Beginning, Place::Middle, Place::LastSecond};
    for (const BookFormat& k : kBookFormats) {
        const QString whole = QString::fromStdString(chapter(k));
        struct Case {
            std::string name;
            QString file;
            Place place;
        };
        std::vector<Case> cases;
        QStringList files;
        for (const auto& d : damages)
            for (Place place : places) {
                const std::string name = std::string(k.name) + ", " + d.name + " at the " + place_name(place);
                const QString file = QString::fromStdString(path("damaged-" + std::to_string(cases.size()) + "-" + k.file));
                damaged_copy(whole, file, offset_of(place, whole), d.bytes, d.damage);
                cases.push_back({name, file, place});
                files << file;
            }
        const std::vector<double> references = ffmpeg_decoded_seconds(files, kRate);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.name);
            ASSERT_GT(references[i], 5.0) << "the ffmpeg tool decodes most of the file";
            const auto out = AudioEngineProbe::decode(c.file.toStdString());
            EXPECT_EQ(out.error, std::nullopt);
            EXPECT_NEAR(out.seconds(), references[i], 1.0) << "the ffmpeg tool decodes " << references[i] << " s";
            const std::size_t frames = out.samples.size() / 2;
            if (c.place != Place::LastSecond && frames > static_cast<std::size_t>(3 * kRate)) {
                // The last two seconds are the tone again.
                EXPECT_NEAR(test::crossing_frequency(out.samples, 2, kRate, frames - 2 * kRate, kRate), 440.0, 2.0);
            }
        }
    }
}

// Positions in a damaged chapter: the start position and every in-place seek land on their
// targets, whether the target lies before the damage, beyond it (the seek crosses it) or in it,
// where the audio resumes with the first sound after the hole. A lossless ramp says in every
// sample where it came from: value = t / 100 at t seconds.
TEST_F(EngineDamagedInput, PositionsBeforeAcrossAndInTheDamageLandOnTheirTargets) {
    const std::string file = path("ramp.flac");
    make_audio(file, "aevalsrc=t/100:s=48000:d=60", "-sample_fmt s32");
    const auto size = static_cast<std::int64_t>(QFileInfo(QString::fromStdString(file)).size());
    // A hole of about ten seconds from the middle on.
    damage_file(QString::fromStdString(file), size / 2, 200000, Damage::Zeros);
    const double lost = 60.0 - ffmpeg_decoded_seconds(QString::fromStdString(file), kRate);
    ASSERT_GT(lost, 3.0);

    AudioEngine e(engine_config());
    sink.remove_file();
    // Played from before the hole across it, then moved back before it, across it and into it.
    e.start(start_request(file, 25.0));
    ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 25.0 + 5.0 + lost + 2.0; }))
        << "playback stopped at " << e.position_sec();
    const double targets[] = {10.0, 45.0, 33.0};
    for (double target : targets) {
        ASSERT_TRUE(e.request_seek(target)) << target;
        // Half a second of each epoch plays (the position of one in the hole is already past it).
        const std::int64_t from = engine_sample_pos(e);
        ASSERT_TRUE(wait_until([&] { return engine_sample_pos(e) >= from + kRate / 2; })) << target;
    }
    const auto w = played_so_far(e);
    e.stop();
    EXPECT_EQ(e.last_decode_error(), std::nullopt);

    // Each epoch begins with a fade-in from near silence: a fall of the level.
    const std::size_t frames = w.size() / 2;
    std::vector<std::size_t> starts{0};
    for (std::size_t i = 1; i < frames; ++i)
        if (w[i * 2] < 0.5f * w[(i - 1) * 2]) starts.push_back(i);
    ASSERT_EQ(starts.size(), 4u);
    // The first epoch plays through the hole: the ramp jumps once, by the audio the hole held.
    std::size_t jump = 0;
    for (std::size_t i = starts[0] + 1; i < starts[1]; ++i)
        if (w[i * 2] - w[(i - 1) * 2] > 0.01f) {
            EXPECT_EQ(jump, 0u) << "a second jump at " << w[i * 2] * 100.0 << " s";
            jump = i;
        }
    ASSERT_GT(jump, 0u) << "the hole was not passed over";
    const double hole_begin = w[(jump - 1) * 2] * 100.0;
    const double after_hole = w[jump * 2] * 100.0;
    EXPECT_NEAR(after_hole - hole_begin, lost, 0.2) << "the gap is as long as the damage";
    EXPECT_NEAR(w[starts[0] * 2] * 100.0, 25.0, 0.001) << "the start position";

    // After the fade, each epoch's samples say where it began.
    const int fade = e._transition_frames();
    const double expected[] = {10.0, 45.0, after_hole};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t p = starts[k + 1] + fade - 1;
        EXPECT_NEAR(w[p * 2] * 100.0, expected[k] + fade / static_cast<double>(kRate), 0.001)
            << "the seek to " << targets[k];
    }
}

// Only a chapter from which nothing decodes for a long stretch ends in an error: one from which
// not a packet decodes for over a minute of its time (here a hole of 70 s) stops there, with the
// decoder's own error, after the audio before it; a hole of 45 s is passed over like any other,
// and told in one line of the log with the count of packets passed over.
TEST_F(EngineDamagedInput, OnlyALongStretchWithNothingThatDecodesEndsTheChapter) {
    const std::string whole = path("long.m4b");
    // The encoder's fast coder: a hundred seconds take half the time, and the packets are AAC's all
    // the same, which is all the holes are about.
    make_audio(whole, "sine=frequency=440:sample_rate=44100:duration=100",
               "-ac 2 -c:a aac -aac_coder fast -b:a 64k -movflags +faststart -f mp4");
    const auto size = static_cast<std::int64_t>(QFileInfo(QString::fromStdString(whole)).size());
    const double bytes_per_sec = static_cast<double>(size) / 100.0;
    for (double hole : {45.0, 70.0}) {
        SCOPED_TRACE(testing::Message() << "a hole of " << hole << " s");
        const QString damaged = damaged_copy(QString::fromStdString(whole), QString::fromStdString(path("damaged.m4b")),
                                             static_cast<std::int64_t>(10.0 * bytes_per_sec),
                                             static_cast<std::int64_t>(hole * bytes_per_sec), Damage::Zeros);
        const double reference = ffmpeg_decoded_seconds(damaged, kRate);
        auto logger = std::make_shared<test::RecordingLogger>();
        AudioEngine e(engine_config(), nullptr, logger);
        const auto w = play_to_the_end(e, start_request(damaged.toStdString()));
        std::vector<std::string> told;
        for (const auto& [level, line] : logger->lines())
            if (level == LogLevel::Warning && line.find("passed over") != std::string::npos) told.push_back(line);
        ASSERT_EQ(told.size(), 1u) << "one line for the run";
        // "passed over <count> packet(s) that did not decode, the first at <seconds> s: <error>"
        const auto number_after = [&](const std::string& key) {
            const auto at = told[0].find(key);
            return at == std::string::npos ? -1.0 : std::stod(told[0].substr(at + key.size()));
        };
        const double hole_begins = number_after("the first at ");
        EXPECT_NEAR(hole_begins, 10.0, 3.0) << told[0];
        if (hole < 60.0) {
            EXPECT_EQ(e.last_decode_error(), std::nullopt);
            EXPECT_NEAR(seconds_of(w), reference, 1.0);
            // About 43 packets a second of AAC at 44100 Hz.
            EXPECT_NEAR(number_after("passed over "), hole * 44100.0 / 1024.0, 100.0) << told[0];
        } else {
            EXPECT_EQ(e.last_decode_error(),
                      std::optional<std::string>("decode_loop error: Invalid data found when processing input"));
            // What came before the hole played.
            EXPECT_NEAR(seconds_of(w), hole_begins, 0.5);
        }
    }
}

// Files that hold no audio at all still fail, and by the same errors as before: a text file
// named .mp3 is refused when it is opened, or when not one of its packets decodes.
TEST_F(EngineDamagedInput, AFileWithNothingThatDecodesStillFails) {
    {
        std::ofstream(path("note.mp3")) << "This is a text file, not a chapter.\n";
        std::ofstream long_text(path("long-note.mp3"));
        for (int i = 0; i < 3000; ++i) long_text << "This is a text file, not a chapter.\n";
    }
    const struct {
        const char* name;
        const char* error;
    } cases[] = {
        {"note.mp3", "fflib.open failed: Invalid argument"},
        {"long-note.mp3", "decode_loop error: Invalid data found when processing input"},
    };
    AudioEngine e(engine_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto w = play_to_the_end(e, start_request(path(c.name)));
        EXPECT_EQ(e.last_decode_error(), std::optional<std::string>(c.error));
        EXPECT_TRUE(w.empty()) << "nothing plays";
    }
}

// A run that starts at a place past where a chapter's audio ends, as a seek that restarts the run
// or a resume does, ends as a chapter played to its end: no error, and nothing of the audio before
// the place plays. A download cut off at 60 %, whose header still gives the whole length, started
// at 75 % (the cut FLAC's seek lands on its last whole frame, and the cut one after it does not
// decode: that lone frame before the target is the chapter's own audio, no guess of the decoder
// at damage); and a chapter whose last 200 KB are random bytes, started at 97 %, in them, where
// nothing decodes, as after a seek in place.
TEST_F(EngineDamagedInput, AStartPastWhereTheAudioEndsEndsTheChapterWithNoError) {
    for (const BookFormat& k : kBookFormats) {
        const std::string whole = path(std::string("whole-") + k.file);
        make_audio(whole, "sine=frequency=440:sample_rate=44100:duration=60", k.args);
        const QString cut = QString::fromStdString(path(std::string("cut-") + k.file));
        const QString noisy = QString::fromStdString(path(std::string("noisy-") + k.file));
        const auto size = static_cast<std::int64_t>(QFileInfo(QString::fromStdString(whole)).size());
        ASSERT_TRUE(QFile::copy(QString::fromStdString(whole), cut));
        ASSERT_TRUE(QFile(cut).resize(size * 6 / 10));
        damaged_copy(QString::fromStdString(whole), noisy, size - 200000, 200000, Damage::RandomBytes);
        const struct {
            const char* name;
            QString file;
            double start;
        } cases[] = {{"cut at 60 %, started at 75 %", cut, 45.0},
                     {"200 KB of random bytes at the end, started at 97 %", noisy, 58.2}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            const auto out = AudioEngineProbe::decode(c.file.toStdString(), c.start);
            EXPECT_EQ(out.error, std::nullopt);
            EXPECT_LT(out.seconds(), 0.1) << "audio from before the place sought played";
        }
    }
}

// A broken Ogg page, or bytes where pages should be, is passed over as mpv passes it: the demuxer
// looks for the next page it can read, and the chapter plays on, with no error, as long as mpv
// plays it (the lengths mpv 0.35 gave for these very files). A tone with a little noise keeps the
// encoders' bit rates up, so the damage lies inside the files.
TEST_F(EngineDamagedInput, AnOggChapterPlaysOnPastPagesItCannotRead) {
    const std::string graph = "aevalsrc=0.4*sin(2*PI*440*t)+0.1*(random(0)-0.5):d=60:s=";
    const struct {
        const char* name;
        const char* file;
        std::string input;
        const char* args;
    } kinds[] = {
        {"Ogg Vorbis", "noisy.ogg", graph + "44100", "-ac 2 -c:a libvorbis -b:a 128k"},
        {"Opus", "noisy.opus", graph + "48000", "-ac 2 -c:a libopus -b:a 96k"},
    };
    const std::string other = path("other.mp3");
    make_audio(other, "sine=frequency=440:sample_rate=44100:duration=4", "-ac 2 -c:a libmp3lame -b:a 128k");
    const struct {
        const char* name;
        std::function<void(const QString&, std::int64_t)> damage;
        double mpv_seconds[2];  // Vorbis, Opus
    } damages[] = {
        {"64 KiB of random bytes",
         [](const QString& f, std::int64_t at) { damage_file(f, at, 65536, Damage::RandomBytes); },
         {52.848, 52.000}},
        {"256 KiB of zeros", [](const QString& f, std::int64_t at) { damage_file(f, at, 262144, Damage::Zeros); },
         {34.458, 31.000}},
        {"10 KB of another file",
         [&](const QString& f, std::int64_t at) {
             QFile src(QString::fromStdString(other)), dst(f);
             ASSERT_TRUE(src.open(QIODevice::ReadOnly) && dst.open(QIODevice::ReadWrite));
             const QByteArray bytes = src.readAll().mid(20000, 10000);
             ASSERT_TRUE(dst.seek(at));
             ASSERT_EQ(dst.write(bytes), bytes.size());
         },
         {57.957, 58.000}},
    };
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const std::string whole = path(kinds[k].file);
        make_audio(whole, kinds[k].input, kinds[k].args);
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(kinds[k].name) + ", " + d.name + " a fifth in");
            const QString damaged = QString::fromStdString(path(std::string("damaged-") + kinds[k].file));
            QFile::remove(damaged);
            ASSERT_TRUE(QFile::copy(QString::fromStdString(whole), damaged));
            d.damage(damaged, QFileInfo(damaged).size() / 5);
            const auto out = AudioEngineProbe::decode(damaged.toStdString());
            EXPECT_EQ(out.error, std::nullopt);
            EXPECT_NEAR(out.seconds(), d.mpv_seconds[k], 1.0);
        }
    }
}

// Bytes put into an M4B move every packet after them from where its index says it lies: the
// decoder reads each from the wrong place and rejects it, but now and then it takes the bytes
// for a frame, some of them thousands of times full scale, the loudest noise the output can
// make. None of it plays: nothing is louder than the chapter's tone. The audio before the damage
// plays, as far as the ffmpeg tool decodes, and the end that could not be decoded is told, in the
// log and to the engine's status, with its length.
TEST_F(EngineDamagedInput, BytesPutIntoAnM4bPlayNoNoiseAndTheLostEndIsTold) {
    const struct {
        const char* name;
        int seconds;
        const char* bitrate;
        double at;  // share of the file
        std::int64_t bytes;
    } cases[] = {
        {"40 s at 128 kbit/s, 10,001 bytes a tenth in", 40, "128k", 0.1, 10001},
        {"60 s at 64 kbit/s, 20,000 bytes a fifth in", 60, "64k", 0.2, 20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = path("whole.m4b");
        make_audio(whole, "sine=frequency=440:sample_rate=44100:duration=" + std::to_string(c.seconds),
                   std::string("-ac 2 -c:a aac -b:a ") + c.bitrate + " -movflags +faststart -f mp4");
        const auto size = static_cast<std::int64_t>(QFileInfo(QString::fromStdString(whole)).size());
        const auto at = static_cast<std::int64_t>(static_cast<double>(size) * c.at);
        const QString damaged = inserted_copy(QString::fromStdString(whole), QString::fromStdString(path("spliced.m4b")),
                                              at, c.bytes, Damage::RandomBytes);
        // Where the bytes went in, by the tone's steady byte rate after the headers.
        const std::int64_t audio_from = first_audio_packet_position(QString::fromStdString(whole));
        const double damage_at = static_cast<double>(at - audio_from) / static_cast<double>(size - audio_from) * c.seconds;
        auto logger = std::make_shared<test::RecordingLogger>();
        const auto out = AudioEngineProbe::decode(damaged.toStdString(), 0.0, logger);
        EXPECT_EQ(out.error, std::nullopt);
        EXPECT_NEAR(out.seconds(), damage_at, 1.0) << "what came before the damage plays";
        ASSERT_GT(out.seconds(), 2.0);

        // The tone's own level, from its first second, against every block that plays.
        const auto level = [&](std::size_t from, std::size_t frames) {
            double peak = 0.0, sum = 0.0;
            for (std::size_t i = from * 2; i < (from + frames) * 2; ++i) {
                peak = std::max(peak, static_cast<double>(std::fabs(out.samples[i])));
                sum += static_cast<double>(out.samples[i]) * out.samples[i];
            }
            return std::pair{peak, std::sqrt(sum / static_cast<double>(frames * 2))};
        };
        const auto [tone_peak, tone_rms] = level(kRate / 2, kRate / 2);
        constexpr std::size_t kBlock = 1024;
        const std::size_t frames = out.samples.size() / 2;
        double loudest_peak = 0.0, loudest_rms = 0.0;
        for (std::size_t from = 0; from + kBlock <= frames; from += kBlock / 2) {
            const auto [peak, rms] = level(from, kBlock);
            loudest_peak = std::max(loudest_peak, peak);
            loudest_rms = std::max(loudest_rms, rms);
        }
        // 1 dB over the tone.
        EXPECT_LE(loudest_peak, tone_peak * 1.122) << "the tone's peak is " << tone_peak;
        EXPECT_LE(loudest_rms, tone_rms * 1.122) << "the tone's RMS is " << tone_rms;

        EXPECT_NEAR(out.undecodable_tail_sec, c.seconds - out.seconds(), 1.5);
        std::vector<std::string> told;
        for (const auto& [lvl, line] : logger->lines())
            if (lvl == LogLevel::Warning && line.find("could not be decoded") != std::string::npos) told.push_back(line);
        EXPECT_EQ(told.size(), 1u);
    }
}

// The place the sound is at, read off what played: a ramp tells it by its value (t / 100 at t
// seconds), a sweep by its pitch (200 + 20 t Hz at t seconds, over its last fifth of a second).
double ramp_time_at_end(const std::vector<float>& w) { return w[w.size() - 2] * 100.0 + 1.0 / kRate; }
double sweep_time_at_end(const std::vector<float>& w) {
    const std::size_t frames = w.size() / 2, span = kRate / 5;
    const double f = test::crossing_frequency(w, 2, kRate, frames - span, span);
    return (f - 200.0) / 20.0 + 0.1;
}

// After a hole, the position is where the sound is: the stream's own times (exact in an M4B and a
// FLAC file) say how much audio the hole held, and the position jumps by it, so the place shown,
// saved and marked is what the listener hears.
TEST_F(EngineDamagedInput, ThePositionFollowsTheSoundAcrossAHole) {
    const struct {
        const char* name;
        const char* file;
        const char* graph;
        const char* args;
        double (*heard)(const std::vector<float>&);
    } cases[] = {
        {"M4B", "sweep.m4b", "aevalsrc=0.5*sin(2*PI*(200*t+10*t*t)):s=48000:d=40",
         "-ac 2 -c:a aac -b:a 128k -movflags +faststart -f mp4", sweep_time_at_end},
        {"FLAC", "ramp.flac", "aevalsrc=t/100:s=48000:d=40", "-sample_fmt s32", ramp_time_at_end},
    };
    AudioEngine e(engine_config());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = path(c.file);
        make_audio(file, c.graph, c.args);
        const auto size = static_cast<std::int64_t>(QFileInfo(QString::fromStdString(file)).size());
        // A hole of about ten seconds from a quarter in.
        damage_file(QString::fromStdString(file), size / 4, 200000, Damage::Zeros);
        const double lost = 40.0 - ffmpeg_decoded_seconds(QString::fromStdString(file), kRate);
        ASSERT_GT(lost, 3.0);
        sink.remove_file();
        e.start(start_request(file));
        // Well past the hole by the sound.
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 10.0 + lost + 3.0 || e.is_done(); }));
        const std::optional<double> held = e.pause();
        ASSERT_TRUE(held.has_value());
        const auto w = test::played(sink.read_samples());
        e.stop();
        ASSERT_GT(w.size(), static_cast<std::size_t>(kRate));
        const double heard = c.heard(w);
        EXPECT_GT(heard, 10.0 + lost) << "the sound is past the hole";
        EXPECT_NEAR(*held, heard, 0.5) << "the hole held " << lost << " s";
    }
}

// Where neither FFmpeg's seek nor the search by bytes finds a place (FFmpeg's gives up in a hole,
// and the search meets times that do not rise: a stretch of the file holds a copy of an earlier
// part of it), a start there and a seek there both play the chapter from its start, and the
// position counts from there, as the sound does; nothing plays from wherever the search's probes
// left the input. A lossless ramp says in every sample where it came from: t / 100 at t seconds.
TEST_F(EngineDamagedInput, WhereNoSeekFindsItsPlaceTheChapterPlaysFromItsStart) {
    const QString file = QString::fromStdString(path("ramp.flac"));
    make_audio(file.toStdString(), "aevalsrc=t/100:s=48000:d=60", "-sample_fmt s32");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        const qsizetype n = bytes.size();
        // A hole from the middle on, and before it, up to the hole, a copy of the file from a
        // twentieth in.
        bytes.replace(n / 2, 200000, QByteArray(200000, '\0'));
        const qsizetype from = n * 42 / 100, copied = n / 2 - from;
        bytes.replace(from, copied, bytes.mid(n / 20, copied));
        ASSERT_TRUE(f.seek(0));
        ASSERT_EQ(f.write(bytes), n);
    }
    const double target = 33.0;
    AudioEngine e(engine_config());
    for (const bool by_seek : {false, true}) {
        SCOPED_TRACE(by_seek ? "a seek while playing" : "a start");
        sink.remove_file();
        e.start(start_request(file.toStdString(), by_seek ? 0.0 : target));
        if (by_seek) {
            ASSERT_TRUE(wait_until([&] { return e.output_started(); }));
            ASSERT_TRUE(e.request_seek(target)) << "the seek is made, at the start";
        }
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 2.0 || e.is_done(); }));
        const std::optional<double> held = e.pause();
        ASSERT_TRUE(held.has_value());
        const auto w = test::played(sink.read_samples());
        e.stop();
        ASSERT_GT(w.size(), static_cast<std::size_t>(kRate));
        const double heard = ramp_time_at_end(w);
        EXPECT_LT(heard, 10.0) << "the chapter plays from its start";
        EXPECT_NEAR(*held, heard, 0.3);
        if (!by_seek) {
            EXPECT_NEAR(w[0] * 100.0, 0.0, 0.01) << "the first sound is the start's";
        }
    }
}

}  // namespace damaged_input
}  // namespace
}  // namespace vantoli
