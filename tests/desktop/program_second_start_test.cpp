// The built program quitting with a large library on the private X server, and a second start
// with a file that comes while the quit runs: its file is never lost. Either the quitting program
// takes it and saves it with the rest, or the second start waits for the quit to end and becomes
// the program itself; it never ends with status 0 and the file nowhere.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "support/audio_gen.h"
#include "support/program_windows.h"
#include "support/stored_library.h"
#include "support/wait.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

// Whether process `pid` holds a connected local socket: the kernel lists each socket with its
// state (03: connected) by the inode its descriptor links to.
bool holds_connected_local_socket(long pid) {
    std::set<QByteArray> inodes;
    const QByteArray folder = "/proc/" + QByteArray::number(static_cast<qlonglong>(pid)) + "/fd";
    for (const QString& fd : QDir(QString::fromLatin1(folder)).entryList(QDir::NoDotAndDotDot | QDir::System)) {
        char target[128] = {};
        const ssize_t n = ::readlink((folder + "/" + fd.toLatin1()).constData(), target, sizeof target - 1);
        const QByteArray t(target, n > 0 ? n : 0);
        if (t.startsWith("socket:[")) inodes.insert(t.mid(8).chopped(1));
    }
    QFile table(QStringLiteral("/proc/net/unix"));
    if (inodes.empty() || !table.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : table.readAll().split('\n')) {
        // "Num RefCount Protocol Flags Type St Inode Path"
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() >= 7 && f[5] == "03" && inodes.count(f[6])) return true;
    }
    return false;
}

enum class Quit { Signal, CloseButton };
// Where the quit stands when the second start's request reaches the program: the program is held
// still there (SIGSTOP) while the second start connects, and goes on once it has.
enum class Moment {
    // Told to quit while held: its quit and the request it reads come at the same moment.
    AsTheQuitBegins,
    // Held once the quit has asked the playlists for their state.
    AfterTheExport,
};

struct Case {
    Quit quit;
    Moment moment;
    const char* name;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct SecondStartDuringQuit : ::testing::TestWithParam<Case> {};

TEST_P(SecondStartDuringQuit, ItsFileIsSavedWithTheLibraryOrItBecomesTheProgram) {
    const Case c = GetParam();
    if (c.quit == Quit::CloseButton && !test::have_xdotool())
        GTEST_SKIP() << "xdotool is missing; scripts/install-deps.sh installs it";
    const test::CloseButtonLayout close = test::measure_close_button();
    Profile p;
    test::seed_program_settings(p, "en_US");
    // Large enough that the quit's export and write take a good while; "Book 1" is the active one.
    const int tracks = 40000;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_PLAYLISTS, test::large_library_blob(2, tracks, 1)}});
    AudioParams tone;
    tone.codec = AudioCodec::MP3;
    tone.seconds = 0.5;
    tone.file_name = "late.mp3";
    const QString late = QFileInfo(generate_audio(p.home.path(), tone)).canonicalFilePath();
    test::EndProfileProcesses end_leftovers{p};

    // Its log tells when the quit asks the playlists for their state; it goes to the profile's
    // files, which never fill as a pipe nobody reads would.
    ProgramRun first(p, {"--ui", "both", "--host", "127.0.0.1", "--port", "0"},
                     {.env = {{"QT_QPA_PLATFORM", "xcb"}, {"VANTOLI_LOG", "debug"}}, .output_to_profile = true});
    const auto first_said = [&] { return test::profile_file(p, "err.txt").right(4000).toStdString(); };
    int port = 0;
    ASSERT_TRUE(test::run_gui_until([&] {
        port = test::printed_remote_port(test::profile_file(p, "out.txt"));
        return port > 0 || first.proc->state() == QProcess::NotRunning;
    }, HANG_GUARD_MS) && port > 0) << first_said();
    // The remote's state read waits for the stored playlists: once it answers, the library is in.
    const nlohmann::json before = test::read_remote_state(port, HANG_GUARD_MS);
    ASSERT_TRUE(before.is_object()) << first_said();
    ASSERT_EQ(before["playlists"]["playlists"].size(), 2u);
    const auto window = test::wait_for_window(first.proc->processId(), test::is_program_main_window);
    ASSERT_TRUE(window) << first_said();
    ASSERT_EQ(test::size_of(*window), close.window);

    const auto quit = [&] {
        if (c.quit == Quit::Signal) return first.signal(SIGTERM), true;
        return test::click_at(test::origin_of(*window) + close.button);
    };
    if (c.moment == Moment::AsTheQuitBegins) {
        first.signal(SIGSTOP);
        ASSERT_TRUE(quit());
    } else {
        ASSERT_TRUE(quit());
        const bool exported = test::run_gui_until([&] {
            return test::profile_file(p, "err.txt").contains("[PLS-GW <-] target=20 opcode=160 ");
        }, HANG_GUARD_MS);
        first.signal(SIGSTOP);
        ASSERT_TRUE(exported) << first_said();
    }
    ProgramRun second(p, {"--add_to_active_playlist_and_play", late, "--ui", "web", "--host", "127.0.0.1", "--port", "0"},
                      {.env = {{"VANTOLI_LOG", "info"}}});
    const bool connected = test::run_gui_until([&] {
        return holds_connected_local_socket(second.proc->processId()) || second.proc->state() == QProcess::NotRunning;
    }, HANG_GUARD_MS);
    first.signal(SIGCONT);
    ASSERT_TRUE(connected);
    EXPECT_EQ(first.finish(HANG_GUARD_MS), 0) << first_said();

    // The second start ends, or it says where its remote listens: it is the program now.
    const int second_port = second.wait_for_remote_port(HANG_GUARD_MS);
    // Held once its playlists were exported, the program has nothing that could save the file.
    if (c.moment == Moment::AfterTheExport) {
        EXPECT_GT(second_port, 0) << second.err.constData();
    }
    if (second_port > 0) {
        // Its own command line's file added to the active playlist, which its quit then saves.
        EXPECT_TRUE(second.wait_for_error_output("[CLI] tracks added pid=1 ", HANG_GUARD_MS)) << second.err.constData();
        second.signal(SIGTERM);
    }
    EXPECT_EQ(second.finish(HANG_GUARD_MS), 0) << second.err.constData();
    EXPECT_FALSE(second.err.contains("could not be handed")) << second.err.constData();

    // Whichever way it went, the state file holds the library with the file added to it.
    const PlaylistsState saved = decode_playlists_state(bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS));
    ASSERT_EQ(saved._playlists.size(), 2u);
    EXPECT_EQ(saved._playlists[0]->tracks.size(), std::size_t(tracks));
    const auto& book = saved._playlists[1]->tracks;
    ASSERT_EQ(book.size(), std::size_t(tracks) + 1) << "the second start's file is not in the active playlist; "
                                                    << (second_port > 0 ? "it became the program" : "it was handed over")
                                                    << "\n" << first_said() << second.err.constData();
    EXPECT_EQ(book.back()->path, late);
}

INSTANTIATE_TEST_SUITE_P(Quits, SecondStartDuringQuit,
                         ::testing::Values(Case{Quit::Signal, Moment::AsTheQuitBegins, "SigtermAsTheQuitBegins"},
                                           Case{Quit::Signal, Moment::AfterTheExport, "SigtermAfterTheExport"},
                                           Case{Quit::CloseButton, Moment::AsTheQuitBegins, "CloseButtonAsTheQuitBegins"},
                                           Case{Quit::CloseButton, Moment::AfterTheExport, "CloseButtonAfterTheExport"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantoli
