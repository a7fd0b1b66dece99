/*
 * Two ways of reading a track's metadata are exercised here: running a probe program and turning
 * its JSON report into a MetadataEntry, and letting FfAVExtractor read generated audio files. For
 * the first, a shell script takes the program's place; a test passes the script's path to
 * FFprobeExtractor and compares the entry that comes back. The script also leaves its arguments
 * and process id in its own folder, so a test can tell how it was started and whether it has
 * ended. That folder goes away with the StubProbe object, which therefore has to outlive the
 * extract call.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <signal.h>

#include <atomic>
#include <thread>

#include "support/audio_gen.h"
#include "support/metadata_printers.h"
#include "support/qt_printers.h"
#include "support/text_files.h"
#include "support/wait.h"
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {
namespace {

// A stand-in for FFmpeg's probe program: records its arguments, prints a canned report and
// exits with the given status.
class StubProbe {
public:
    // The report goes into a file of its own and the script prints it with cat, so quotes in the
    // JSON need no shell escaping. before_exit runs after the report is out and before the exit
    // status is given.
    StubProbe(const QString& report, int exit_code = 0, const QString& before_exit = {}) {
        QFile r(dir.filePath("report.json"));
        r.open(QIODevice::WriteOnly);
        r.write(report.toUtf8());
        r.close();
        program = dir.filePath("ffprobe-stub");
        QFile s(program);
        s.open(QIODevice::WriteOnly);
        s.write(QString("#!/bin/sh\n"
                        "echo $$ > '%1/pid'\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1/args'\n"
                        "cat '%1/report.json'\n%2\nexit %3\n")
                    .arg(dir.path(), before_exit)
                    .arg(exit_code)
                    .toUtf8());
        // The script has to be closed before it is run: buffered text would be missing, and Linux
        // refuses to execute a file that is still open for writing.
        s.close();
        s.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // An empty list means the script never got as far as recording its arguments. Arguments are
    // stored one to a line, so an empty one is dropped and one with a line break would come back
    // as two.
    QStringList args() const {
        QFile f(dir.filePath("args"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QTemporaryDir dir;
    QString program;
};

class MetadataFFprobe : public ::testing::Test {
protected:
    // The track is 100 bytes of filler, not audio. The stub never looks at it, so stream facts in
    // an entry must come from the report and the size of 100 from the file itself.
    void SetUp() override {
        track = dir.filePath("a.mp3");
        QFile f(track);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(100, 'x'));
    }
    // The stub lives until the entry has been built and is then deleted with its folder. Tests
    // that want its arguments afterwards make their own StubProbe.
    MetadataEntry run(const QString& report, int exit_code = 0) {
        StubProbe stub(report, exit_code);
        return FFprobeExtractor(stub.program).extract(9, track);
    }
    QTemporaryDir dir;
    QString track;
};

TEST_F(MetadataFFprobe, ReadsFormatTagsAndTheFirstAudioStream) {
    // The wanted audio stream stands between a video stream and a second audio stream with other
    // numbers, so taking simply the first or the last stream would show.
    const MetadataEntry e = run(R"({
        "streams":[{"codec_type":"video","sample_rate":"1","channels":9},
                   {"codec_type":"audio","sample_rate":"44100","channels":2},
                   {"codec_type":"audio","sample_rate":"8000","channels":1}],
        "format":{"duration":"245.123000","bit_rate":"128000",
                  "tags":{"title":" T ","artist":"A","album":"B","track":"3/12","disc":"1/2"}}})");
    EXPECT_EQ(e.title, " T ");
    EXPECT_EQ(e.artist, "A");
    EXPECT_EQ(e.album, "B");
    // 245.123 seconds times 1000.
    EXPECT_EQ(e.dur_ms, 245123);
    EXPECT_EQ(e.bitrate, 128000);
    EXPECT_EQ(e.sample_rate, 44100);
    EXPECT_EQ(e.channels, 2);
    EXPECT_EQ(e.track_no, 3);
    EXPECT_EQ(e.disc_no, 1);
    EXPECT_EQ(e.ext, "MP3");
    EXPECT_EQ(e.file_size, 100);
}

TEST_F(MetadataFFprobe, EachFieldThatDoesNotReadFallsAlone) {
    struct Case {
        const char* report;
        std::int64_t dur_ms, bitrate, sample_rate, channels;
        QString title;
    };
    // Each report breaks one thing. 1.001 s becomes 1000 ms because the product lies just below
    // 1001 in double and is cut, not rounded. A stream that is no object ends the search, so the
    // 8000 after "junk" is not used, and "Audio" with a capital does not count as audio.
    for (const Case& c : {
             Case{R"({"format":{"duration":"N/A","bit_rate":"128k","tags":{"title":"t"}}})", 0, 0, 0, 0, "t"},
             Case{R"({"format":{"duration":1.001}})", 1000, 0, 0, 0, ""},
             // The rate fails before the channel count is read: both stay 0.
             Case{R"({"streams":[{"codec_type":"audio","sample_rate":"44100.0","channels":2}]})", 0, 0, 0, 0, ""},
             Case{R"({"streams":[{"codec_type":"audio","sample_rate":22050,"channels":"x"}]})", 0, 0, 22050, 0, ""},
             Case{R"({"streams":["junk",{"codec_type":"audio","sample_rate":"8000"}]})", 0, 0, 0, 0, ""},
             Case{R"({"streams":[{"codec_type":"Audio","sample_rate":"8000"}]})", 0, 0, 0, 0, ""},
             Case{R"({"format":{"tags":{"title":0,"track":"A1","disc":"1.0"}}})", 0, 0, 0, 0, ""},
             Case{"", 0, 0, 0, 0, ""},
             Case{"not json", 0, 0, 0, 0, ""},
             Case{"[1,2]", 0, 0, 0, 0, ""},
         }) {
        const MetadataEntry e = run(c.report);
        EXPECT_EQ(e.dur_ms, c.dur_ms) << c.report;
        EXPECT_EQ(e.bitrate, c.bitrate) << c.report;
        EXPECT_EQ(e.sample_rate, c.sample_rate) << c.report;
        EXPECT_EQ(e.channels, c.channels) << c.report;
        EXPECT_EQ(e.title, c.title) << c.report;
        EXPECT_EQ(e.track_no, 0);
        EXPECT_EQ(e.ext, "MP3");
    }
}

TEST_F(MetadataFFprobe, FailedRunsGiveTheBareEntry) {
    const MetadataEntry bare(9, track);
    // Exit status 1 discards the report even though its JSON is readable.
    EXPECT_EQ(run(R"({"format":{"tags":{"title":"t"}}})", 1), bare);
    EXPECT_EQ(FFprobeExtractor(dir.filePath("no-such-program")).extract(9, track), bare);
    StubProbe stub(R"({"format":{"tags":{"title":"t"}}})");
    EXPECT_EQ(FFprobeExtractor(stub.program).extract(9, dir.filePath("missing.mp3")),
              MetadataEntry(9, dir.filePath("missing.mp3")));
    EXPECT_TRUE(stub.args().isEmpty());  // nothing to read: the program is not even started
}

TEST_F(MetadataFFprobe, NoTrackTextBecomesAnOptionOrAnotherProtocol) {
    StubProbe stub(R"({"format":{"tags":{"title":"t"}}})");
    EXPECT_EQ(FFprobeExtractor(stub.program).extract(1, track).title, "t");
    const QStringList head = {"-v", "error", "-print_format", "json", "-show_format", "-show_streams",
                              "-protocol_whitelist", "file,http,https,tcp,tls,crypto", "-i"};
    EXPECT_EQ(stub.args(), head + QStringList{"file:" + track});

    const QString cwd = QDir::currentPath();
    // Passed as they stand, the first would be read as an option and the others as FFmpeg
    // protocols. The file: prefix and the absolute path make all three plain file names.
    for (const QString& odd : {QString("-x"), QString("concat:a|b"), QString("pipe:0")})
        EXPECT_EQ(FFprobeExtractor::arguments_for(odd), head + QStringList{"file:" + cwd + "/" + odd})
            << odd.toStdString();
    EXPECT_EQ(FFprobeExtractor::arguments_for("https://h/a.mp3").last(), "https://h/a.mp3");
}

TEST_F(MetadataFFprobe, AStoppedScanEndsTheProbeRun) {
    // The scan is stopped once the probe has surely started (it wrote its process id), so the
    // stop has a running program to end, however slowly the machine starts it.
    StubProbe stub("{}", 0, "exec sleep 1000");
    const std::string pid_file = stub.dir.filePath("pid").toStdString();
    // The script's echo ends with a newline, so a last character of '\n' shows that the whole
    // number has been written.
    auto pid_written = [&] {
        const std::string text = read_text(pid_file);
        return !text.empty() && text.back() == '\n';
    };
    CancelToken stop;
    // Lets the stopper thread stop waiting when extract returns without the script having written
    // its id.
    std::atomic<bool> returned{false};
    std::thread stopper([&] {
        wait_until([&] { return returned || pid_written(); });
        stop.cancel();
    });
    MetadataEntry e;
    {
        // The stop applies to scans while this scope is alive, so extract has to run inside it.
        const ScanStopScope scope(stop);
        e = FFprobeExtractor(stub.program).extract(9, track);
    }
    returned = true;
    stopper.join();
    EXPECT_EQ(e, MetadataEntry(9, track));
    ASSERT_TRUE(pid_written());
    const int pid = std::stoi(read_text(pid_file));
    // kill with 0 or a negative number addresses process groups, so only a positive id makes the
    // next check meaningful.
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists. A process that has ended
    // but was not waited for still exists, so this also demands that the probe was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the probe is gone once the scan returned";
}

TEST(MetadataFfAV, ContainerMetadataByExactKeys) {
    QTemporaryDir dir;
    const QString flac = dir.filePath("upper.flac");
    make_audio(flac.toStdString(), "sine=d=1.5",
               "-metadata TITLE=Upper -metadata ARTIST=Shout -metadata TRACKNUMBER=5/9 "
               "-metadata DISCNUMBER=2");
    const MetadataEntry e = FfAVExtractor().extract(3, flac);
    EXPECT_EQ(e.title, "");  // only the lower-case key counts for the title
    EXPECT_EQ(e.artist, "Shout");
    EXPECT_EQ(e.track_no, 5);
    EXPECT_EQ(e.disc_no, 2);
    EXPECT_EQ(e.dur_ms, 1500);
    EXPECT_EQ(e.sample_rate, 44100);
    EXPECT_EQ(e.channels, 1);
    // The exact rate depends on how well the encoder packs the sine, so only its presence is
    // checked.
    EXPECT_GT(e.bitrate, 0);
    EXPECT_EQ(e.cover_ref, "");

    AudioParams s;
    s.codec = AudioCodec::MP3;
    s.tags.title = "Lower";
    s.tags.album = "Alb";
    const QString mp3 = generate_audio(dir.path(), s);
    const MetadataEntry m = FfAVExtractor().extract(4, mp3);
    EXPECT_EQ(m.title, "Lower");
    EXPECT_EQ(m.album, "Alb");

    EXPECT_EQ(FfAVExtractor().extract(5, dir.filePath("missing.mp3")),
              MetadataEntry(5, dir.filePath("missing.mp3")));
}

}  // namespace
}  // namespace vantoli
