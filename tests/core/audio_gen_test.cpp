// The audio file generator of the test support: every format it offers must come out as asked,
// since later tests take its files as ground truth.
#include "support/audio_gen.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include "support/qt_printers.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

// Generates short audio files in a temporary folder and probes them to see whether they hold what
// was asked. FormatCase pairs a request with the values the probe should report, and the
// parameterised fixture runs one test body over each row of kFormatCases. The plain fixture serves
// the tests of signal level, covers taken from a file, and requests that must fail. A test gets a
// folder of its own, so fixed file names do not collide.
struct FormatCase {
    AudioCodec codec;
    int channels;
    int sample_rate;
    const char* codec_name;
    const char* format_name;
    // The rate the probe reports, which is not always the one asked for: Opus decodes at 48000, so
    // a request for 44100 comes back as 48000.
    int probed_rate;
    double duration_slack;  // lossy encoders pad their frames
    bool cover;

    // GoogleTest finds this friend by argument-dependent lookup and prints a failing case with it
    // instead of its raw bytes.
    friend void PrintTo(const FormatCase& c, std::ostream* os) {
        *os << audio_extension(c.codec).toStdString() << ' ' << c.channels << "ch " << c.sample_rate
            << "Hz";
    }
};

class AudioGenTest : public ::testing::Test {
  protected:
    QTemporaryDir dir;
};

// TEST_P needs a fixture that carries a parameter, which AudioGenTest does not, so the folder is
// declared again here.
class AudioGenFormatTest : public ::testing::TestWithParam<FormatCase> {
  protected:
    QTemporaryDir dir;
};

// The format name is compared whole, so the AAC rows carry the full comma-separated list that
// ffmpeg gives for the MP4 family. Vorbis and Opus share the ogg container and differ only in
// codec name.
const FormatCase kFormatCases[] = {
    {AudioCodec::MP3, 2, 44100, "mp3", "mp3", 44100, 0.1, true},
    {AudioCodec::MP3, 1, 22050, "mp3", "mp3", 22050, 0.1, false},
    {AudioCodec::AAC, 2, 48000, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 48000, 0.05, true},
    {AudioCodec::AAC, 4, 44100, "aac", "mov,mp4,m4a,3gp,3g2,mj2", 44100, 0.05, false},
    {AudioCodec::VORBIS, 4, 44100, "vorbis", "ogg", 44100, 0.02, true},
    {AudioCodec::OPUS, 2, 44100, "opus", "ogg", 48000, 0.02, true},
    {AudioCodec::FLAC, 1, 96000, "flac", "flac", 96000, 0.001, true},
    {AudioCodec::FLAC, 4, 44100, "flac", "flac", 44100, 0.001, false},
    {AudioCodec::WAV, 2, 8000, "pcm_s16le", "wav", 8000, 0.001, false},
    {AudioCodec::WAV, 4, 44100, "pcm_s16le", "wav", 44100, 0.001, false},
};

TEST_P(AudioGenFormatTest, CarriesLengthChannelsTagsAndCover) {
    ASSERT_TRUE(dir.isValid());
    const FormatCase& c = GetParam();
    AudioParams wanted;
    wanted.codec = c.codec;
    wanted.seconds = 1.5;
    wanted.channels = c.channels;
    wanted.sample_rate = c.sample_rate;
    wanted.tags.title = "Chapter Ünë";
    wanted.tags.artist = "Some Author";
    wanted.tags.album = "The Book";
    wanted.tags.genre = "Audiobook";
    wanted.tags.track = 3;
    wanted.tags.track_total = 12;
    if (c.cover) wanted.cover = ImageSpec{ImageFormat::JPEG, 40, 30, "blue"};
    const QString path = generate_audio(dir.path(), wanted);
    EXPECT_TRUE(path.endsWith("." + audio_extension(c.codec)));

    const AudioProbe p = probe_audio(path);
    EXPECT_EQ(p.codec_name, c.codec_name);
    EXPECT_EQ(p.format_name, c.format_name);
    EXPECT_EQ(p.channels, c.channels);
    EXPECT_EQ(p.sample_rate, c.probed_rate);
    // The slack works both ways: an MP3 row with 0.1 accepts 1.4 to 1.6 seconds, a FLAC row only
    // 1.499 to 1.501.
    EXPECT_NEAR(p.duration, 1.5, c.duration_slack);
    EXPECT_EQ(p.size, QFileInfo(path).size());
    EXPECT_EQ(p.tags.value("title"), "Chapter Ünë");
    EXPECT_EQ(p.tags.value("artist"), "Some Author");
    EXPECT_EQ(p.tags.value("album"), "The Book");
    EXPECT_EQ(p.tags.value("genre"), "Audiobook");
    EXPECT_EQ(p.tags.value("track"), "3/12");
    // Checked in both directions, so a picture that nobody asked for fails the test as well.
    EXPECT_EQ(p.has_cover, c.cover);
    if (c.cover) {
        // ffmpeg names the codec of a JPEG picture mjpeg.
        EXPECT_EQ(p.cover_codec, "mjpeg");
        EXPECT_EQ(p.cover_width, 40);
        EXPECT_EQ(p.cover_height, 30);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioGenFormatTest, ::testing::ValuesIn(kFormatCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // Test names must be unique and may not hold spaces or punctuation.
                             // The sample rate is left out, so a new row needs a pair of codec and
                             // channel count not yet in the table.
                             return audio_extension(info.param.codec).toStdString() +
                                    std::to_string(info.param.channels) + "ch";
                         });

TEST_F(AudioGenTest, ToneAmplitudeAndSilence) {
    ASSERT_TRUE(dir.isValid());
    AudioParams tone;
    tone.amplitude = 0.5;  // -6 dBFS
    // 20 * log10(0.5) is about -6.02.
    EXPECT_NEAR(audio_peak_dbfs(generate_audio(dir.path(), tone)), -6.0, 0.3);

    AudioParams quiet;
    quiet.silence = true;
    quiet.codec = AudioCodec::FLAC;
    // Pure silence has no finite level in decibels, so only an upper limit can be checked.
    EXPECT_LT(audio_peak_dbfs(generate_audio(dir.path(), quiet)), -90.0);

    // A custom expression: a loud first half, then silence.
    AudioParams half;
    half.seconds = 2.0;
    half.expression = "if(lt(t,1),0.8*sin(2*PI*440*t),0)";
    half.file_name = "half.wav";
    const QString path = generate_audio(dir.path(), half);
    EXPECT_EQ(QFileInfo(path).fileName(), "half.wav");
    // 20 * log10(0.8) is about -1.94, and the loud half alone sets the peak. The length check that
    // follows shows that the silent half was written too.
    EXPECT_NEAR(audio_peak_dbfs(path), -1.9, 0.3);
    EXPECT_NEAR(probe_audio(path).duration, 2.0, 0.001);
}

TEST_F(AudioGenTest, CoverFromAGivenPng) {
    ASSERT_TRUE(dir.isValid());
    const QString png =
        generate_image(dir.path(), ImageSpec{ImageFormat::PNG, 16, 8, "0x00ff00"}, "front.png");
    EXPECT_TRUE(QFileInfo(png).isFile());
    // One file with a picture stream, one with the picture in an Ogg comment.
    for (AudioCodec codec : {AudioCodec::MP3, AudioCodec::OPUS}) {
        AudioParams wanted;
        wanted.codec = codec;
        wanted.seconds = 0.5;
        // The picture is embedded as it stands, so the probe must still say png. Its unequal
        // sides, 16 by 8, would show up a swap of width and height.
        wanted.cover_path = png;
        const AudioProbe p = probe_audio(generate_audio(dir.path(), wanted));
        EXPECT_TRUE(p.has_cover) << audio_extension(codec).toStdString();
        EXPECT_EQ(p.cover_codec, "png");
        EXPECT_EQ(p.cover_width, 16);
        EXPECT_EQ(p.cover_height, 8);
    }
}

TEST_F(AudioGenTest, ImpossibleRequestsFailClearly) {
    ASSERT_TRUE(dir.isValid());
    AudioParams mp3_quad;
    mp3_quad.codec = AudioCodec::MP3;
    mp3_quad.channels = 4;
    // MP3 carries two channels at most.
    EXPECT_THROW(generate_audio(dir.path(), mp3_quad), ValueError);

    AudioParams wav_cover;
    wav_cover.cover = ImageSpec{};
    EXPECT_THROW(generate_audio(dir.path(), wav_cover), ValueError);

    AudioParams zero;
    zero.seconds = 0;
    EXPECT_THROW(generate_audio(dir.path(), zero), ValueError);

    // The request itself is the plain default, so what is refused is the folder that does not
    // exist.
    EXPECT_THROW(generate_audio(dir.path() + "/missing", AudioParams{}), ValueError);

    // ffmpeg's own complaint reaches the caller.
    AudioParams bad_expression;
    bad_expression.expression = "nosuchfunction(t)";
    // Caught by hand rather than with EXPECT_THROW because the message is examined too. Only
    // ffmpeg can judge the expression, hence an IoError and not the ValueError of the requests
    // above.
    try {
        generate_audio(dir.path(), bad_expression);
        ADD_FAILURE() << "an unreadable expression should fail";
    } catch (const IoError& e) {
        EXPECT_NE(std::string(e.what()).find("ffmpeg failed"), std::string::npos) << e.what();
        EXPECT_GT(std::string(e.what()).size(), std::string("ffmpeg failed (exit 1): ").size());
    }
    // Probing a file that is not there is an IoError as well.
    EXPECT_THROW(probe_audio(dir.path() + "/none.wav"), IoError);
}

}  // namespace
}  // namespace vantoli
