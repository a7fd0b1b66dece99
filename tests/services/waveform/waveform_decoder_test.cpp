#include "vantoli/services/waveform/waveform_decoder.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <filesystem>

#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

struct Pulled {
    std::int64_t samples = 0;
    std::size_t blocks = 0;
    float first = 0.0f, last = 0.0f, peak = 0.0f;
};

Pulled pull_all(WaveformBlockIterator& it) {
    Pulled p;
    std::vector<float> block;
    while (it.next(block)) {
        EXPECT_FALSE(block.empty());
        if (p.blocks == 0) p.first = block.front();
        p.last = block.back();
        for (float v : block) p.peak = std::max(p.peak, std::fabs(v));
        p.samples += static_cast<std::int64_t>(block.size());
        ++p.blocks;
    }
    return p;
}

// Descriptors of this process open on `file`.
int open_count(const QString& file) {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) == fs::path(file.toStdString())) ++n;
    }
    return n;
}

class WaveformDecoderTest : public ::testing::Test {
protected:
    QString file(const QString& name) const { return tmp.path() + "/" + name; }
    // Float WAV from an FFmpeg source graph.
    QString lavfi(const QString& name, const std::string& graph, const std::string& args = "") {
        make_audio(file(name).toStdString(), graph, args);
        return file(name);
    }
    QByteArray read(const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    }
    QString write(const QString& name, const QByteArray& bytes) {
        QFile f(file(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return file(name);
    }
    QTemporaryDir tmp;
};

TEST_F(WaveformDecoderTest, BoundedReaderShowsOnlyThePrefix) {
    const QString path = write("data.bin", QByteArray(2000, 'a'));
    std::uint8_t buf[8192];
    BoundedFileReader r(path.toStdString(), 1000);
    EXPECT_EQ(r.size(), 1000);
    EXPECT_EQ(r.read(buf, 8192), 1000);
    EXPECT_EQ(r.read(buf, 10), 0);
    EXPECT_EQ(r.seek(900, 0), 900);
    EXPECT_EQ(r.read(buf, 4096), 100);
    EXPECT_EQ(r.tell(), 1000);
    EXPECT_EQ(r.seek(-10, 2), 990);
    EXPECT_EQ(r.seek(5, 1), 995);
    EXPECT_EQ(r.seek(5000, 0), 1000);
    EXPECT_EQ(r.seek(-5, 0), 0);
    EXPECT_EQ(r.read(buf, 0), 0);
    try {
        r.seek(0, 3);
        ADD_FAILURE() << "whence 3 accepted";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "invalid whence");
    }
    EXPECT_EQ(r.tell(), 0);

    BoundedFileReader negative(path.toStdString(), -5);
    EXPECT_EQ(negative.read(buf, 100), 0);
    EXPECT_EQ(negative.seek(50, 0), 0);
    EXPECT_EQ(negative.seek(-1, 2), 0);

    // A limit past the physical end: reads end there, the size stays the limit.
    BoundedFileReader longer(path.toStdString(), 3000);
    EXPECT_EQ(longer.read(buf, 8192), 2000);
    EXPECT_EQ(longer.size(), 3000);

    EXPECT_THROW(BoundedFileReader(file("missing").toStdString(), 10), IoError);
}

TEST_F(WaveformDecoderTest, WholeFileDecodesToExactlyItsSamples) {
    const QString wav = lavfi("tone.wav", "sine=f=441:sample_rate=44100:d=3", "-ac 2 -c:a pcm_f32le");
    WaveformAudio a = _iter_audio_mono_f32_ffav(wav);
    EXPECT_EQ(a.sample_rate, 44100);
    EXPECT_EQ(a.est_total_samples, 132300);
    EXPECT_EQ(a.seg_start_sec, 0.0);
    EXPECT_EQ(a.seg_end_sec, 0.0);
    EXPECT_EQ(pull_all(*a.iterator).samples, 132300);
}

TEST_F(WaveformDecoderTest, OppositePhaseStereoCancelsInTheDownMix) {
    const QString wav = lavfi("phase.wav", "aevalsrc=0.8*sin(2*PI*440*t)|-0.8*sin(2*PI*440*t):s=44100:d=1");
    WaveformAudio a = _iter_audio_mono_f32_ffav(wav);
    const Pulled p = pull_all(*a.iterator);
    EXPECT_EQ(p.samples, 44100);
    EXPECT_LT(p.peak, 1e-6f);
}

TEST_F(WaveformDecoderTest, SegmentsSeekToTheirStartAndStopAfterTheirEnd) {
    // The sample value is the time divided by 30: where decoding starts and ends shows in it.
    const QString ramp = lavfi("ramp.wav", "aevalsrc=t/30:s=44100:d=30");
    struct Case {
        QString suffix;
        std::int64_t est;
        double first, last;  // expected sample values (seconds / 30) at both ends
    };
    const Case cases[] = {
        {"#t=10.000,20.000", 441000, 10.0 / 30, 20.0 / 30},
        {"#t=10.000,0.000", 882000, 10.0 / 30, 1.0},
        {"#t=40.000,0.000", 0, -1, -1},  // beyond the end: no estimate
        {"#t=0.000,5.000", 220500, 0.0, 5.0 / 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix.toStdString());
        WaveformAudio a = _iter_audio_mono_f32_ffav(ramp + c.suffix);
        EXPECT_EQ(a.est_total_samples, c.est);
        const Pulled p = pull_all(*a.iterator);
        if (c.first < 0) continue;
        // Within one demuxed packet (4096 samples here) of either bound.
        EXPECT_NEAR(p.first, c.first, 4096.0 / 44100 / 30);
        EXPECT_NEAR(p.last, c.last, 4096.0 / 44100 / 30);
    }
    WaveformAudio a = _iter_audio_mono_f32_ffav(ramp + "#t=10.000,20.000");
    EXPECT_EQ(a.seg_start_sec, 10.0);
    EXPECT_EQ(a.seg_end_sec, 20.0);
}

TEST_F(WaveformDecoderTest, DurationOverrideReplacesTheEstimate) {
    const QString wav = lavfi("short.wav", "sine=sample_rate=44100:d=1");
    for (const QString& p : {wav, wav + "#t=0.200,0.500"}) {
        WaveformAudio a = _iter_audio_mono_f32_ffav(p, 0, 90000);
        EXPECT_EQ(a.est_total_samples, 90 * 44100);
    }
}

TEST_F(WaveformDecoderTest, PrefixDecodesOnlyItsBytesAndEndsWhereItCutsAPacket) {
    const QString wav = lavfi("long.wav", "sine=sample_rate=44100:d=10");  // 4 bytes a sample
    const std::int64_t size = QFileInfo(wav).size();
    // Prefixes that end inside a sample and on a sample boundary.
    for (std::int64_t prefix : {size / 4 + 1, size / 4 + 2, size / 2 - (size / 2) % 4 + (size % 4)}) {
        WaveformAudio a = _iter_audio_mono_f32_ffav(wav, prefix, 0);
        const Pulled p = pull_all(*a.iterator);
        EXPECT_GT(p.samples, (prefix - 200) / 4 - 4096) << prefix;
        EXPECT_LE(p.samples, prefix / 4) << prefix;
    }
}

TEST_F(WaveformDecoderTest, AudioAfterAVideoStreamIsFound) {
    const QString mkv = lavfi("av.mkv", "testsrc=d=1:s=32x24:r=5",
                              "-f lavfi -i sine=sample_rate=22050:d=1 -map 0:v -map 1:a -c:v ffv1 -c:a flac");
    WaveformAudio a = _iter_audio_mono_f32_ffav(mkv);
    EXPECT_EQ(a.sample_rate, 22050);
    EXPECT_EQ(pull_all(*a.iterator).samples, 22050);
}

TEST_F(WaveformDecoderTest, RefusalsNameTheirCause) {
    const QString video = lavfi("video.mkv", "testsrc=d=1:s=32x24:r=5", "-c:v ffv1");
    struct Case {
        QString path;
        std::string error;
    };
    const Case cases[] = {
        {"", "empty path"},
        {"  \t", "empty path"},
        {"#t=1.000,2.000", "empty path"},
        {"https://127.0.0.1:9/a.mp3", "waveform for streams is not supported"},
        {"rtsp://127.0.0.1:9/a#t=1.000,2.000", "waveform for streams is not supported"},
        {video, "No audio stream"},
        {file("missing.flac"), "No such file or directory"},
    };
    for (const Case& c : cases) {
        try {
            _iter_audio_mono_f32_ffav(c.path);
            ADD_FAILURE() << c.path.toStdString() << " opened";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.error) << c.path.toStdString();
        }
    }
    EXPECT_EQ(open_count(video), 0) << "a refused file is closed";
}

TEST_F(WaveformDecoderTest, ZeroBytesAtTheEndAreNoError) {
    const QString mp3 = lavfi("a.mp3", "sine=sample_rate=44100:d=2", "-c:a libmp3lame");
    const QByteArray bytes = read(mp3);
    WaveformAudio plain = _iter_audio_mono_f32_ffav(mp3);
    const std::int64_t expected = pull_all(*plain.iterator).samples;

    const QString padded = write("padded.mp3", bytes + QByteArray(8192, '\0'));
    WaveformAudio a = _iter_audio_mono_f32_ffav(padded);
    // The padding turns off the gapless trim, so up to a frame more comes out.
    const std::int64_t got = pull_all(*a.iterator).samples;
    EXPECT_GE(got, expected);
    EXPECT_LE(got, expected + 1152);

    // With a byte of data after the zeros, or a source size past the physical end, the zeros
    // are damage rather than padding: passed over all the same, the iteration ends normally.
    const QString dirty = write("dirty.mp3", bytes + QByteArray(8192, '\0') + QByteArray("\x01"));
    WaveformAudio b = _iter_audio_mono_f32_ffav(dirty);
    EXPECT_NEAR(static_cast<double>(pull_all(*b.iterator).samples), static_cast<double>(got), 1152.0);
    WaveformAudio c = _iter_audio_mono_f32_ffav(padded, QFileInfo(padded).size() + 100, 0);
    EXPECT_NEAR(static_cast<double>(pull_all(*c.iterator).samples), static_cast<double>(got), 1152.0);
    EXPECT_EQ(open_count(padded), 0) << "a finished iteration closes the file";
}

// A damaged stretch of a chapter is passed over as the playback engine passes over it, so the
// waveform is drawn from the whole chapter: as many samples as the ffmpeg tool decodes from it.
TEST_F(WaveformDecoderTest, ADamagedChapterIsDrawnWhole) {
    for (const BookFormat& k : kBookFormats) {
        const QString whole = lavfi(k.file, "sine=sample_rate=44100:d=20", k.args);
        const std::int64_t size = QFileInfo(whole).size();
        for (Damage damage : {Damage::Zeros, Damage::RandomBytes}) {
            for (std::int64_t bytes : {std::int64_t{4096}, std::int64_t{100000}}) {
                SCOPED_TRACE(testing::Message() << k.name << ", " << bytes << " bytes of "
                                                << (damage == Damage::Zeros ? "zeros" : "random bytes"));
                const QString damaged =
                    damaged_copy(whole, file(QString("damaged-") + k.file), size / 3, bytes, damage);
                const double reference = ffmpeg_decoded_seconds(damaged, 44100);
                ASSERT_GT(reference, 10.0);
                WaveformAudio a = _iter_audio_mono_f32_ffav(damaged);
                const Pulled p = pull_all(*a.iterator);
                EXPECT_NEAR(static_cast<double>(p.samples) / 44100.0, reference, 0.5);
            }
        }
    }
}

// A segment of a FLAC file without a seek table that has a hole of zeros before it: FFmpeg's own
// search gives up where it probes the hole, and the search by bytes still starts the segment's
// waveform at its start (within a second before it), not at the start of the file.
TEST_F(WaveformDecoderTest, ASegmentBeyondAHoleStartsAtItsStart) {
    const QString flac = lavfi("ramp.flac", "aevalsrc=t/60:s=44100:d=60", "-sample_fmt s32");
    damage_file(flac, QFileInfo(flac).size() / 2, 200000, Damage::Zeros);
    WaveformAudio a = _iter_audio_mono_f32_ffav(flac + "#t=45.000,50.000");
    const Pulled p = pull_all(*a.iterator);
    EXPECT_LE(p.first * 60.0, 45.0);
    EXPECT_GT(p.first * 60.0, 44.0);
    EXPECT_NEAR(p.last * 60.0, 50.0, 0.2);
}

// A broken Ogg page is a read error of the demuxer, not the end: it is passed over, the demuxer
// finds the next page, and the waveform goes on to the chapter's end, the blocks after the damage
// placed where their pages' times put them.
TEST_F(WaveformDecoderTest, ABrokenOggPageIsPassedOverToTheNextPage) {
    const BookFormat kinds[] = {
        {"Vorbis", "chapter.ogg", "-c:a libvorbis -b:a 64k"},
        {"Opus", "chapter.opus", "-c:a libopus -b:a 64k"},
    };
    enum class Hurt { RandomBytes, Zeros, ForeignBytesInserted };
    const QString foreign = lavfi("foreign.mp3", "sine=f=300:sample_rate=44100:d=2", "-c:a libmp3lame");
    for (const BookFormat& k : kinds) {
        const QString whole = lavfi(k.file, "sine=f=440:sample_rate=48000:d=60", k.args);
        const QByteArray bytes = read(whole);
        WaveformAudio intact = _iter_audio_mono_f32_ffav(whole);
        const std::int64_t total = pull_all(*intact.iterator).samples;
        const int rate = intact.sample_rate;
        for (Hurt hurt : {Hurt::RandomBytes, Hurt::Zeros, Hurt::ForeignBytesInserted}) {
            SCOPED_TRACE(testing::Message() << k.name << ", damage " << static_cast<int>(hurt));
            const qsizetype third = bytes.size() / 3;
            const QString damaged =
                hurt == Hurt::ForeignBytesInserted
                    ? write(QString("inserted-") + k.file, bytes.left(third) + read(foreign).mid(4096, 10000) + bytes.mid(third))
                    : damaged_copy(whole, file(QString("damaged-") + k.file), third, bytes.size() / 10,
                                   hurt == Hurt::Zeros ? Damage::Zeros : Damage::RandomBytes);
            WaveformAudio a = _iter_audio_mono_f32_ffav(damaged);
            std::vector<float> block;
            std::int64_t pulled = 0, end = 0;
            while (a.iterator->next(block)) {
                pulled += static_cast<std::int64_t>(block.size());
                end = a.iterator->block_at() + static_cast<std::int64_t>(block.size());
            }
            EXPECT_GT(pulled, total / 2) << "the waveform goes on after the damage";
            EXPECT_NEAR(static_cast<double>(end) / rate, static_cast<double>(total) / rate, 1.0);
        }
    }
}

// A file from which not one packet decodes has no waveform: it fails with the decoder's error.
TEST_F(WaveformDecoderTest, AFileWithNothingThatDecodesFails) {
    QByteArray text;
    for (int i = 0; i < 3000; ++i) text += "This is a text file, not a chapter.\n";
    const QString fake = write("notaudio.mp3", text);
    try {
        WaveformAudio a = _iter_audio_mono_f32_ffav(fake);
        pull_all(*a.iterator);
        ADD_FAILURE() << "a text file gave a waveform";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid data found when processing input");
    }
    EXPECT_EQ(open_count(fake), 0);
}

TEST_F(WaveformDecoderTest, DiscardingTheIteratorClosesTheFile) {
    const QString wav = lavfi("close.wav", "sine=sample_rate=44100:d=2");
    for (std::int64_t max_bytes : {std::int64_t{0}, std::int64_t{100000}}) {
        for (int pulls : {0, 3}) {
            WaveformAudio a = _iter_audio_mono_f32_ffav(wav, max_bytes, 0);
            std::vector<float> block;
            for (int i = 0; i < pulls; ++i) ASSERT_TRUE(a.iterator->next(block));
            EXPECT_EQ(open_count(wav), 1);
            a.iterator.reset();
            EXPECT_EQ(open_count(wav), 0) << max_bytes << "/" << pulls;
        }
    }
}

}  // namespace
}  // namespace vantoli
