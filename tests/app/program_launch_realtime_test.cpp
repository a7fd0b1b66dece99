// Two real program instances on one home: a second start hands its files over the socket to
// the running one, which plays them into this test's PulseAudio null sink and keeps them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "support/audio_gen.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "support/tone_analysis.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

// Whether some process holds a lock on the file, read from /proc/locks, so that looking never
// takes the lock from a program about to take it.
bool lock_is_held(const QString& path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return false;
    QFile locks("/proc/locks");
    if (!locks.open(QIODevice::ReadOnly)) return false;
    const QByteArray inode = ":" + QByteArray::number(static_cast<qulonglong>(st.st_ino)) + " ";
    for (const QByteArray& line : locks.readAll().split('\n'))
        if (line.contains(inode)) return true;
    return false;
}

// A second start hands its files over the socket; the running instance puts them in the Default
// playlist, plays the first, and keeps both at its quit. Handed over once the first has started,
// and while it still builds its services (the sender then waits for its server).
TEST(ProgramLaunch, ASecondStartsFilesArePlayedByTheRunningInstanceAndKept) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    for (const bool while_starting : {false, true}) {
        SCOPED_TRACE(while_starting ? "while starting" : "once started");
        Profile p;
        QDir().mkpath(p.path("books"));
        AudioParams params;
        params.sample_rate = 48000;
        params.seconds = 30.0;  // still playing when the recording is read
        params.frequency = 440.0;
        params.file_name = "01 first.wav";
        const QString first = generate_audio(p.path("books"), params);
        params.seconds = 2.0;
        params.frequency = 1320.0;
        params.file_name = "02 second.wav";
        const QString second = generate_audio(p.path("books"), params);
        test::PulseSink::Recorder recorder(p.path("monitor.f32"));
        ASSERT_TRUE(recorder.start());

        // The remote on a port the program's own listen picks (one found free beforehand may be
        // taken by another test's program first, and this start would then fail).
        ProgramRun primary(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"});
        if (while_starting) {
            // The second start must find the lock taken, or it would be the primary itself.
            ASSERT_TRUE(wait_until([&] { return lock_is_held(p.path(".vantoli/vantoli.lock")); }));
        } else {
            ASSERT_TRUE(primary.wait_for_output("browser interface is at"));
        }
        ProgramRun hand_over(p, {first, second, "--ui", "web"});
        EXPECT_EQ(hand_over.finish(), 0) << hand_over.err.constData();
        EXPECT_FALSE(hand_over.err.contains("could not be handed")) << hand_over.err.constData();

        // Half a second of the tone, wherever it sounds: a sound server starved by a busy machine
        // may put gaps of silence in what the sink plays, and those are no part of the pitch.
        test::HeardTone heard;
        const bool got = wait_until(
            [&] {
                heard = test::heard_tone(recorder.samples(), 2, 48000);
                return heard.frames >= 24000;
            });
        if (!got) {
            primary.signal(SIGTERM);
            primary.finish();
        }
        ASSERT_TRUE(got) << "nothing heard; the first instance said:\n" << primary.out.constData() << primary.err.constData();
        EXPECT_NEAR(heard.frequency, 440.0, 5.0) << "the first file plays; in " << heard.stretches << " stretches";

        primary.signal(SIGTERM);
        ASSERT_EQ(primary.finish(), 0);
        const PlaylistsState st = decode_playlists_state(bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS));
        QStringList in_default;
        for (const auto& pl : st._playlists)
            if (pl->name == "Default")
                for (const auto& t : pl->tracks) in_default << QFileInfo(t->path).fileName();
        EXPECT_EQ(in_default, (QStringList{"01 first.wav", "02 second.wav"}));
    }
}

}  // namespace
}  // namespace vantoli
