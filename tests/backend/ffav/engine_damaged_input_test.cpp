// The engine on damaged files: generated MP3, M4B and FLAC chapters with a stretch of zeros or of
// random bytes written over them play through FFmpeg and PortAudio into the exact-sample sink.
// What the ffmpeg tool decodes from the same file is the measure of what should play.
#include "vantoli/backend/ffav/engine.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <fstream>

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
        EXPECT_TRUE(wait_until([&] { return e.is_done(); }, 60.0)) << "the engine never finished";
        auto w = played_so_far(e);
        e.stop();
        return w;
    }
};

double seconds_of(const std::vector<float>& w) { return static_cast<double>(w.size() / 2) / kRate; }

// A damaged stretch is passed over: the chapter plays to its end, as long as what the ffmpeg tool
// decodes from it (within a second), with no error, and the audio after the damage sounds.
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
    AudioEngine e(engine_config());
    for (const BookFormat& k : kBookFormats) {
        const QString whole = QString::fromStdString(chapter(k));
        for (const auto& d : damages) {
            for (Place place : {Place::FirstFrame, Place::Beginning, Place::Middle, Place::LastSecond}) {
                SCOPED_TRACE(std::string(k.name) + ", " + d.name + " at the " + place_name(place));
                const QString damaged = damaged_copy(whole, QString::fromStdString(path(std::string("damaged-") + k.file)),
                                                     offset_of(place, whole), d.bytes, d.damage);
                const double reference = ffmpeg_decoded_seconds(damaged, kRate);
                ASSERT_GT(reference, 5.0) << "the ffmpeg tool decodes most of the file";

                const auto w = play_to_the_end(e, start_request(damaged.toStdString()));
                EXPECT_EQ(e.last_decode_error(), std::nullopt);
                EXPECT_NEAR(seconds_of(w), reference, 1.0) << "the ffmpeg tool decodes " << reference << " s";
                if (place != Place::LastSecond && w.size() / 2 > static_cast<std::size_t>(3 * kRate)) {
                    // The last two seconds are the tone again.
                    const std::size_t from = w.size() / 2 - 2 * kRate;
                    EXPECT_NEAR(test::crossing_frequency(w, 2, kRate, from, kRate), 440.0, 2.0);
                }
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
    ASSERT_TRUE(wait_until([&] { return e.position_sec() >= 25.0 + 5.0 + lost + 2.0; }, 60.0))
        << "playback stopped at " << e.position_sec();
    const double targets[] = {10.0, 45.0, 33.0};
    for (double target : targets) {
        ASSERT_TRUE(e.request_seek(target)) << target;
        ASSERT_TRUE(wait_until([&] { return e.position_sec() >= target + 0.5; }, 60.0)) << target;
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
    make_audio(whole, "sine=frequency=440:sample_rate=44100:duration=100",
               "-ac 2 -c:a aac -b:a 64k -movflags +faststart -f mp4");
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

}  // namespace damaged_input
}  // namespace
}  // namespace vantoli
