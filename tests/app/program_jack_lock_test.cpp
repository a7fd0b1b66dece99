// The real program's sound start beside JACK's shared database. PortAudio's start reaches JACK
// twice (its JACK host API, and ALSA's "jack" device), and JACK's client library joins a database
// in /dev/shm that every JACK program of the user shares, with locks; a program killed while it
// held that lock leaves it held. Here each program sees a /dev/shm of the test's: a folder bound
// over it in a mount namespace of the program's own, so nothing reaches the machine's.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/alsa_file_sink.h"
#include "support/audio_gen.h"
#include "support/jack_server_stand_in.h"
#include "support/private_dev_shm.h"
#include "support/program_run.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramOptions;
using test::ProgramRun;

// The /dev/shm the programs of one test see.
struct ProgramShm {
    QTemporaryDir dir;
    test::DevShmBinding binding{dir.path()};

    QString path(const QString& name) const { return dir.path() + "/" + name; }
    // JACK's database folder and its default server's socket, as the program's JACK library names
    // them (the program keeps this test's user id).
    QString jack_database() const { return path(QStringLiteral("jack_db-%1").arg(::geteuid())); }
    QString jack_server_socket() const {
        return path(QStringLiteral("jack_default_%1_0").arg(::geteuid()));
    }
    // The same as the program sees them.
    static std::string seen(const QString& name) {
        return "/dev/shm/" + QFileInfo(name).fileName().toStdString();
    }

    ProgramOptions options(std::map<QString, QString> env = {}) const {
        return {.env = std::move(env), .in_child = [this] {
                    if (!binding.enter_in_child()) ::_exit(125);
                }};
    }
};

// The web remote on a port of its own choosing, no window.
QStringList remote_args() {
    return {"--ui", "web", "--host", "127.0.0.1", "--port", "0"};
}

// Makes JACK's database in `shm` as a JACK program killed inside its open leaves it: its lock held
// for good. The program is the real one, started where a JACK server's socket listens, so that it
// passes its open on to JACK's library. Meanwhile the database's file is a FIFO, which the library
// opens while it holds the lock and then reads without end; once the open is seen the program is
// killed, and the FIFO goes, so every later open waits on the lock itself.
void hold_jack_database_lock(const ProgramShm& shm) {
    ASSERT_TRUE(QDir().mkpath(shm.jack_database()));
    const QString fifo = shm.jack_database() + "/metadata.db";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0) << std::strerror(errno);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(
        ::inotify_add_watch(watch, QFile::encodeName(shm.jack_database()).constData(), IN_OPEN), 0);
    {
        const test::JackServerStandIn server(shm.jack_server_socket().toStdString());
        ASSERT_TRUE(server.ok());
        Profile holder_home;
        ProgramRun holder(holder_home, remote_args(), shm.options());
        const auto pid = static_cast<pid_t>(holder.proc->processId());
        const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        ASSERT_GE(ended, 0);
        bool opened = false;
        while (!opened) {
            pollfd fds[2] = {{watch, POLLIN, 0}, {ended, POLLIN, 0}};
            // The bound only keeps a broken start from hanging.
            ASSERT_GT(::poll(fds, 2, 60000), 0) << "the program never opened JACK's database";
            ASSERT_EQ(fds[1].revents, 0) << "the program ended before it opened JACK's database";
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch, events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                opened = opened || (e->len > 0 && std::strcmp(e->name, "metadata.db") == 0);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::close(ended);
        holder.signal(SIGKILL);
        holder.finish();
    }
    ::close(watch);
    ASSERT_TRUE(QFile::remove(fifo));
}

struct Played {
    bool heard = false;
    nlohmann::json devices;
    QByteArray err;
};

// One run of the program that plays `file` into the exact-sample sink of its own home, until its
// first sound; what it played and the output devices its remote lists then.
Played play_until_the_first_sound(const ProgramShm& shm, const QString& file) {
    Played played;
    Profile p;
    const QString sink = test::install_alsa_file_sink_in(p.home.path());
    // The sink needs no sound server: the program's clients give up on one at once.
    ProgramRun run(p, remote_args() << "--play_file" << file,
                   shm.options({{"PULSE_SERVER", "unix:" + p.path("no-sound-server")},
                                {"VANTOLI_LOG", "info"}}));
    const int port = run.wait_for_remote_port();
    const bool started = run.wait_for_error_output("first PCM announced");
    if (started && port) {
        const nlohmann::json state = test::read_remote_state(port);
        if (state.is_object()) played.devices = state["transport"]["devices"];
    }
    run.signal(SIGTERM);
    run.finish();
    played.err = run.err;
    const std::vector<float> samples = test::read_float_samples(sink);
    played.heard = started && test::first_audible_frame(samples, 2) < samples.size() / 2;
    return played;
}

TEST(ProgramJackLock, AStartKilledInsideJacksDatabaseLeavesTheNextStartsSoundAsOnACleanMachine) {
    if (!test::private_dev_shm_failure().empty()) GTEST_SKIP() << test::private_dev_shm_failure();
    Profile media;
    AudioParams tone;
    tone.seconds = 2.0;
    tone.sample_rate = 48000;
    tone.file_name = "tone.wav";
    const QString file = generate_audio(media.home.path(), tone);

    // A clean /dev/shm: no JACK server runs, and the start does not touch JACK at all.
    const ProgramShm clean;
    const Played first = play_until_the_first_sound(clean, file);
    ASSERT_TRUE(first.heard) << first.err.constData();
    EXPECT_FALSE(QFileInfo::exists(clean.jack_database())) << "the program joined JACK's database";
    ASSERT_TRUE(first.devices.is_array() && !first.devices.empty()) << first.err.constData();

    // The held lock, and still no server.
    const ProgramShm held;
    hold_jack_database_lock(held);
    if (HasFatalFailure()) return;
    const Played later = play_until_the_first_sound(held, file);
    ASSERT_TRUE(later.heard) << later.err.constData();
    EXPECT_EQ(later.devices, first.devices);
}

TEST(ProgramJackLock, WhereAJackServerListensAStartThatDoesNotEndSaysWhatItWaitsFor) {
    if (!test::private_dev_shm_failure().empty()) GTEST_SKIP() << test::private_dev_shm_failure();
    const ProgramShm shm;
    hold_jack_database_lock(shm);
    if (HasFatalFailure()) return;
    // A server's socket takes connections, so the start passes its open on to JACK's library,
    // which waits on the lock.
    const test::JackServerStandIn server(shm.jack_server_socket().toStdString());
    ASSERT_TRUE(server.ok());
    Profile p;
    ProgramRun run(p, remote_args(), shm.options());
    ASSERT_TRUE(run.wait_for_error_output("it waits in JACK's client open")) << run.err.constData();
    run.signal(SIGKILL);
    run.finish();
    const std::string said = run.err.toStdString();
    EXPECT_NE(said.find("a JACK server listens at " + ProgramShm::seen(shm.jack_server_socket())),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("its database in " + ProgramShm::seen(shm.jack_database())),
              std::string::npos)
        << said;
}

}  // namespace
}  // namespace vantoli
