// What the real program writes to the terminal while it plays: the sound libraries under
// PortAudio probe every device they know at the first playback, and their own reports of each
// device they cannot open (ALSA's, and JACK's with no JACK server about) stay off the terminal.
// A device that really fails is told in one line of the program's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

#include "support/audio_gen.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/qt_printers.h"
#include "support/tone_analysis.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// The lines of the standard error stream that the sound libraries, not the program, wrote.
QStringList sound_library_lines(const QByteArray& err) {
    QStringList out;
    for (const QString& line : QString::fromLocal8Bit(err).split('\n'))
        if (line.startsWith("ALSA lib") || line.contains("jack", Qt::CaseInsensitive) ||
            line.startsWith("Cannot connect to server") || line.contains("pcm", Qt::CaseInsensitive))
            out << line;
    return out;
}

// The program's own warnings and errors, less the notes of a handler that took long, on the bus's
// thread, the remote's or the window's: they measure how loaded the machine is (under the thread
// sanitizer, every run), not what played.
bool is_slow_handler_note(const QString& line) {
    static const QRegularExpression note(QStringLiteral("handler of target \\d+ opcode \\d+ took \\d+ ms on the "));
    return note.match(line).hasMatch();
}

QStringList own_log_lines(const QByteArray& err) {
    QStringList out;
    for (const QString& line : QString::fromLocal8Bit(err).split('\n'))
        if ((line.startsWith("E [") || line.startsWith("W [")) && !is_slow_handler_note(line)) out << line;
    return out;
}

// The lines that are neither the program's own start line nor its log: what some library said
// on its own (Qt's warnings among them).
QStringList foreign_lines(const QByteArray& err) {
    QStringList out;
    for (const QString& line : QString::fromLocal8Bit(err).split('\n'))
        if (!line.isEmpty() && !line.startsWith("Vantoli: ") && !line.startsWith("E [") && !line.startsWith("W ["))
            out << line;
    return out;
}

QString terminal_chapter(const Profile& p) {
    QDir().mkpath(p.path("books"));
    AudioParams params;
    params.sample_rate = 48000;
    params.seconds = 30.0;
    params.frequency = 440.0;
    params.file_name = "chapter.wav";
    return generate_audio(p.path("books"), params);
}

QStringList terminal_web_args(const QString& file) {
    return {"--ui", "web", "--host", "127.0.0.1", "--port", "0", "--play_file", file};
}

TEST(ProgramTerminal, PlayingKeepsTheSoundLibrariesChatterOffTheTerminal) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    const QString file = terminal_chapter(p);
    test::PulseSink::Recorder recorder(p.path("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    ProgramRun run(p, terminal_web_args(file));
    // Heard: every device has been probed and the stream is open.
    const bool heard = wait_until([&] { return test::heard_tone(recorder.samples(), 2, 48000).frames >= 24000; });
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    ASSERT_TRUE(heard) << run.err.constData();
    EXPECT_EQ(sound_library_lines(run.err), QStringList()) << run.err.constData();
    EXPECT_EQ(own_log_lines(run.err), QStringList()) << run.err.constData();
    EXPECT_EQ(foreign_lines(run.err), QStringList()) << run.err.constData();
}

// A raw AAC stream has no duration in its header: FFmpeg estimates it at every open (the probe,
// the waveform, the decoder) and says so in a warning line of its own, which stays off the
// terminal.
TEST(ProgramTerminal, TheDecodersOwnWarningsStayOffTheTerminal) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    Profile p;
    QDir().mkpath(p.path("books"));
    const QString file = p.path("books/chapter.aac");
    QProcess ffmpeg;
    ffmpeg.start("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=20",
                            "-ar", "48000", "-ac", "2", "-f", "adts", file});
    ASSERT_TRUE(ffmpeg.waitForFinished(HANG_GUARD_MS));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().constData();
    test::PulseSink::Recorder recorder(p.path("monitor.f32"));
    ASSERT_TRUE(recorder.start());
    ProgramRun run(p, terminal_web_args(file));
    const bool heard = wait_until([&] { return test::heard_tone(recorder.samples(), 2, 48000).frames >= 24000; });
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    ASSERT_TRUE(heard) << run.err.constData();
    EXPECT_EQ(foreign_lines(run.err), QStringList()) << run.err.constData();
}

TEST(ProgramTerminal, AnOutputDeviceThatFailsIsToldInOneLineOfTheProgramsOwn) {
    Profile p;
    const QString file = terminal_chapter(p);
    // ALSA's default device is a sound card this machine does not have, and no sound server
    // answers in its place.
    QFile asoundrc(p.path(".asoundrc"));
    ASSERT_TRUE(asoundrc.open(QIODevice::WriteOnly));
    asoundrc.write("pcm.!default { type hw card 7 device 0 }\nctl.!default { type hw card 7 }\n");
    asoundrc.close();
    ProgramRun run(p, terminal_web_args(file), {.env = {{"PULSE_SERVER", "unix:" + p.path("no-sound-server")}}});
    QElapsedTimer t;
    t.start();
    while (own_log_lines(run.err).isEmpty() && t.elapsed() < HANG_GUARD_MS && run.proc->state() == QProcess::Running) {
        run.proc->waitForReadyRead(100);
        run.err += run.proc->readAllStandardError();
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0);
    const QStringList ours = own_log_lines(run.err);
    ASSERT_EQ(ours.size(), 1) << run.err.constData();
    EXPECT_TRUE(ours.at(0).contains("output device", Qt::CaseInsensitive)) << ours.at(0).toStdString();
    EXPECT_EQ(sound_library_lines(run.err), QStringList()) << run.err.constData();
}

}  // namespace
}  // namespace vantoli
