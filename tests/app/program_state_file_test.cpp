// The state file as the real program meets it on disk, looked at through the browser remote: cut
// short with the program closed (the state of the save before comes back), damaged while it runs
// (the session's state takes its place, and a kill afterwards loses nothing), and a state file that
// can be neither read nor replaced (the listener is told once, and why). Each run has a private
// home of its own and plays nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "support/no_modes_file_system.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/small_file_system.h"
#include "support/stored_blobs.h"
#include "support/web_server_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/storage/binary_store.h"
#include "vantoli/services/storage/storage_service.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::poll_until;

// One run of the program with the browser remote alone.
struct RemoteRun : test::WebProgram {
    RemoteRun(const Profile& p, const std::map<QString, QString>& env = {}, bool honour_file_modes = false)
        : WebProgram(p, {}, test::ProgramOptions{.env = env, .honour_file_modes = honour_file_modes}) {}

    // The notices of the remote's state read, once there are any.
    OrderedJson wait_notices() const {
        OrderedJson notices = OrderedJson::array();
        poll_until([&] {
            const OrderedJson st = state();
            if (!st.contains("state_notices")) return false;
            notices = st["state_notices"].value("notices", OrderedJson::array());
            return !notices.empty();
        });
        return notices;
    }
    double volume() const {
        const OrderedJson st = state();
        const auto t = st.find("transport");
        return t != st.end() && t->is_object() && t->contains("gain_a") && (*t)["gain_a"].is_number()
                   ? (*t)["gain_a"].get<double>()
                   : -1.0;
    }
    // Sets the narrator's volume and waits for the transport to report it.
    bool set_volume(int percent) {
        const auto page = open_page();
        const auto a = fetch("POST", "/api/v1/command",
                             OrderedJson{{"cmd", "CMD_VOLUME_A"}, {"data", {{"VALUE", percent}}}}.dump());
        if (!a || a->status != 200) return false;
        return poll_until([&] { return std::abs(volume() * 100.0 - percent) < 0.5 || std::abs(volume() - percent) < 0.5; });
    }
};

QByteArray bytes_of(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QFileInfoList set_aside(const Profile& p) {
    return QDir(QFileInfo(p.state_file()).path()).entryInfoList({"state-unreadable-*.bin"}, QDir::Files);
}

// The store the state file holds, or nothing while it does not decode or a blob fails its check.
std::optional<bs::Store> stored(const Profile& p) {
    try {
        bs::CheckedStore read = bs::loads_checked(bytes_of(p.state_file()));
        if (!read.damaged.empty()) return std::nullopt;
        return std::move(read.store);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Whether the remote shows the narrator's volume at `percent`, waiting for it.
bool volume_is(const RemoteRun& run, int percent) {
    return poll_until([&] { return std::abs(run.volume() * 100.0 - percent) < 0.5 || std::abs(run.volume() - percent) < 0.5; });
}

// Two sessions, each saving another volume at its quit (30, then 70): the state file holds the
// second, the save before the first. The second sets its volume once the stored one is in, which
// the transport may take after it answers the remote, and would then put back.
void two_sessions(const Profile& p) {
    for (const int volume : {30, 70}) {
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        if (volume == 70) {
            const auto page = run.open_page();
            ASSERT_TRUE(volume_is(run, 30)) << run.volume();
        }
        ASSERT_TRUE(run.set_volume(volume)) << run.volume();
        ASSERT_EQ(run.quit(), 0) << run.run.err.constData();
    }
}

// One byte of a stored blob changed where the state file lies on disk, so that blob fails its check.
void damage_blob(const Profile& p, std::int64_t key) {
    ASSERT_TRUE(stored(p)) << "whole before it is damaged";
    const QByteArray blob = stored(p)->at(key);
    QByteArray file = bytes_of(p.state_file());
    const qsizetype at = file.indexOf(blob);
    ASSERT_GE(at, 0);
    file[at + blob.size() / 2] = char(file[at + blob.size() / 2] ^ 0x01);
    QFile f(p.state_file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(file), file.size());
}

// The state file cut in half where it lies, as a copy over it that fails half-way would leave it.
void cut_in_place(const Profile& p) {
    QFile f(p.state_file());
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.resize(f.size() / 2));
}

// Two sessions, each saving another volume at its quit; the state file is then cut in half with
// the program closed. The next start takes the state of the save before (the first session's
// volume), says so to the remote, and saves on from there.
TEST(ProgramStateFile, ADamagedStateFileFallsBackOnTheSaveBefore) {
    Profile p;
    ASSERT_NO_FATAL_FAILURE(two_sessions(p));
    ASSERT_TRUE(QFileInfo::exists(QFileInfo(p.state_file()).path() + "/state-previous.bin"));
    {
        QFile f(p.state_file());
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.resize(f.size() / 2));
    }
    const QByteArray cut = bytes_of(p.state_file());

    RemoteRun run(p);
    ASSERT_GT(run.port, 0) << run.run.err.constData();
    const OrderedJson notices = run.wait_notices();
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    const QFileInfoList moved = set_aside(p);
    ASSERT_EQ(moved.size(), 1);
    EXPECT_EQ(bytes_of(moved[0].filePath()), cut);
    EXPECT_EQ(notices[0]["kind"], "state_file_restored");
    EXPECT_EQ(QString::fromStdString(notices[0]["message"].get<std::string>()),
              "The saved playlists, bookmarks and settings could not be read. The damaged file was moved to " +
                  moved[0].filePath() + ", and the state of the save before it was restored.");
    const auto page = run.open_page();
    EXPECT_TRUE(poll_until([&] { return std::abs(run.volume() * 100.0 - 30) < 0.5 || std::abs(run.volume() - 30) < 0.5; }))
        << "volume " << run.volume();
    EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
    EXPECT_EQ(run.run.err.count("[STORE-GW] the state file does not decode ("), 1) << run.run.err.constData();
    EXPECT_TRUE(run.run.err.contains("and the state of the save before")) << run.run.err.constData();
    ASSERT_TRUE(stored(p));
    EXPECT_EQ(stored(p)->size(), 5u);
}

// The state file emptied, deleted, or a folder put in its place with the program closed, the save
// before whole: the next start takes the save before (the first session's volume) and says so to
// the remote; the save before is not written over by that session. A folder stays where it is and
// the remote hears that nothing is saved, until it is moved away while the program runs: saving
// then goes on by itself, the remote takes that notice down, and the next start is silent.
TEST(ProgramStateFile, WithoutAGoodStateFileTheSaveBeforeComesBackAndSavingResumes) {
    const struct {
        const char* name;
        const char* kind;
        std::function<void(const QString&)> spoil;
    } cases[] = {
        {"emptied", "state_file_restored", [](const QString& f) { QFile(f).resize(0); }},
        {"deleted", "state_file_missing_restored", [](const QString& f) { QFile::remove(f); }},
        {"a folder in its place", "state_file_unreadable_restored",
         [](const QString& f) {
             QFile::remove(f);
             QDir().mkpath(f + "/inside");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        ASSERT_NO_FATAL_FAILURE(two_sessions(p));
        const QString previous = QFileInfo(p.state_file()).path() + "/state-previous.bin";
        const QByteArray before = bytes_of(previous);
        c.spoil(p.state_file());
        const bool folder = QFileInfo(p.state_file()).isDir();
        {
            RemoteRun run(p, {{"VANTOLI_SAVE_PERIOD_SEC", "1"}});
            ASSERT_GT(run.port, 0) << run.run.err.constData();
            const auto page = run.open_page();
            EXPECT_TRUE(poll_until([&] { return std::abs(run.volume() * 100.0 - 30) < 0.5 || std::abs(run.volume() - 30) < 0.5; }))
                << "volume " << run.volume();
            OrderedJson notices = run.wait_notices();
            if (folder) poll_until([&] { return (notices = run.wait_notices()).size() >= 2; });
            ASSERT_EQ(notices.size(), folder ? 2u : 1u) << notices.dump();
            EXPECT_EQ(notices[0]["kind"], c.kind);
            if (folder) {
                EXPECT_EQ(notices[1]["kind"], "not_saved");
                const QString away = QFileInfo(p.state_file()).path() + "/moved-away";
                ASSERT_TRUE(QDir().rename(p.state_file(), away));
                // The next round saves, and the notice that nothing is saved goes.
                ASSERT_TRUE(poll_until([&] { return stored(p).has_value(); })) << run.said();
                ASSERT_TRUE(poll_until([&] {
                    const OrderedJson st = run.state();
                    const OrderedJson n = st["state_notices"].value("notices", OrderedJson::array());
                    return n.size() == 1u && n[0]["kind"] == c.kind;
                })) << run.state()["state_notices"].dump();
                ASSERT_TRUE(run.set_volume(55)) << run.volume();
            }
            EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
            EXPECT_EQ(bytes_of(previous), before) << "the save before stays until this session's own file is kept";
        }
        RemoteRun again(p);
        ASSERT_GT(again.port, 0) << again.run.err.constData();
        const auto page = again.open_page();
        const int expected = folder ? 55 : 30;
        EXPECT_TRUE(poll_until([&] {
            return std::abs(again.volume() * 100.0 - expected) < 0.5 || std::abs(again.volume() - expected) < 0.5;
        })) << "volume " << again.volume();
        EXPECT_EQ(again.quit(), 0) << again.run.err.constData();
        EXPECT_FALSE(again.run.err.contains("[STORE-GW] the state file")) << again.run.err.constData();
    }
}

// One digit of the stored resume point changed on disk (0.75 read as 0.95), the file and its
// container otherwise sound: the bookmarks fail their check, so the program takes those of the
// save before (0.55) and says so to the remote, never the changed place.
TEST(ProgramStateFile, AChangedDigitOfTheResumePointIsDamageAndTheSaveBeforeIsTaken) {
    Profile p;
    // As the writer writes them: no bookmark, and the resume point on track 1.
    const auto bookmarks = [](const char* position) {
        return test::stored_bookmarks(1, {}, test::stored_bookmark(4294967295LL, 1, position));
    };
    {
        StorageService svc(p.state_file());
        svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks("0.55")}});
        svc.write_blobs({{STORE_KEY_BOOKMARKS, bookmarks("0.75")}});
    }
    QByteArray file = bytes_of(p.state_file());
    file[file.indexOf("0.75") + 2] = '9';
    {
        QFile f(p.state_file());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(file);
    }
    RemoteRun run(p);
    ASSERT_GT(run.port, 0) << run.run.err.constData();
    const OrderedJson notices = run.wait_notices();
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["kind"], "bookmarks");
    const std::string message = notices[0]["message"].get<std::string>();
    EXPECT_EQ(message.rfind("The saved bookmarks could not be read; those of the save before were restored. A copy of "
                            "what could not be read was kept in ", 0),
              0u)
        << message;
    const QString copy = QString::fromStdString(notices[0]["path"].get<std::string>());
    EXPECT_TRUE(bytes_of(copy).contains(R"("position":0.95)")) << copy.toStdString();
    double resume = -1;
    ASSERT_TRUE(poll_until([&] {
        const OrderedJson st = run.state();
        const auto b = st.find("bookmarks");
        if (b == st.end() || !b->is_object() || !(*b)["last_playing_bookmark"].is_object()) return false;
        resume = (*b)["last_playing_bookmark"].value("position", -1.0);
        return true;
    })) << run.said();
    EXPECT_EQ(resume, 0.55);
    EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
    ASSERT_TRUE(stored(p)) << "whole again";
    EXPECT_TRUE(stored(p)->at(STORE_KEY_BOOKMARKS).contains("0.55")) << stored(p)->at(STORE_KEY_BOOKMARKS).constData();
}

// The transport's blob damaged on disk (the first session's volume in the save before): the start
// takes the save before's blob and says so, and its quit saves. The file that held the damaged
// blob is not kept as the save before, so the same blob damaged once more is restored again.
TEST(ProgramStateFile, ABlobRestoredFromTheSaveBeforeComesBackFromItAgain) {
    Profile p;
    ASSERT_NO_FATAL_FAILURE(two_sessions(p));
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_NO_FATAL_FAILURE(damage_blob(p, STORE_KEY_TRANSPORT));
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        const OrderedJson notices = run.wait_notices();
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0]["kind"], "transport");
        const auto page = run.open_page();
        EXPECT_TRUE(volume_is(run, 30)) << "volume " << run.volume();
        EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
        EXPECT_TRUE(run.run.err.contains("the blob of the save before was restored")) << run.run.err.constData();
        ASSERT_TRUE(stored(p)) << "whole again";
    }
}

// A start that restores the save before makes the state file a file of its own: cut where it lies
// while that session runs (a copy over it that fails half-way), and the program killed, the save
// before is whole, and the next start restores it again.
TEST(ProgramStateFile, ARestoredStateFileIsAFileOfItsOwn) {
    Profile p;
    ASSERT_NO_FATAL_FAILURE(two_sessions(p));
    const QString previous = QFileInfo(p.state_file()).path() + "/state-previous.bin";
    const QByteArray before = bytes_of(previous);
    ASSERT_NO_FATAL_FAILURE(cut_in_place(p));
    {
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        ASSERT_EQ(run.wait_notices().size(), 1u);
        const auto page = run.open_page();
        ASSERT_TRUE(volume_is(run, 30)) << "volume " << run.volume();
        ASSERT_NO_FATAL_FAILURE(cut_in_place(p));
        run.run.signal(SIGKILL);
        EXPECT_EQ(run.run.finish(), -1);
    }
    EXPECT_EQ(bytes_of(previous), before);
    RemoteRun again(p);
    ASSERT_GT(again.port, 0) << again.run.err.constData();
    const auto page = again.open_page();
    EXPECT_TRUE(volume_is(again, 30)) << "volume " << again.volume();
    EXPECT_EQ(again.quit(), 0) << again.run.err.constData();
    EXPECT_EQ(again.run.err.count("and the state of the save before, '"), 1) << again.run.err.constData();
}

// A start that restores the save before and is killed before a save comes after its notice: the
// next start tells the notice again, with where the damaged file lies, and once a session has
// saved after telling it, the start after that says nothing.
TEST(ProgramStateFile, ARestoreNotYetShownIsToldAtTheNextStart) {
    Profile p;
    ASSERT_NO_FATAL_FAILURE(two_sessions(p));
    ASSERT_NO_FATAL_FAILURE(cut_in_place(p));
    OrderedJson first;
    {
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        first = run.wait_notices();
        ASSERT_EQ(first.size(), 1u) << first.dump();
        run.run.signal(SIGKILL);
        EXPECT_EQ(run.run.finish(), -1);
    }
    EXPECT_EQ(first[0]["kind"], "state_file_restored");
    ASSERT_EQ(set_aside(p).size(), 1);
    {
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        const OrderedJson notices = run.wait_notices();
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0]["kind"], first[0]["kind"]);
        EXPECT_EQ(notices[0]["message"], first[0]["message"]);
        const auto page = run.open_page();
        EXPECT_TRUE(volume_is(run, 30)) << "volume " << run.volume();
        EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
        EXPECT_EQ(run.run.err.count("was stopped before its notice was shown"), 1) << run.run.err.constData();
    }
    RemoteRun last(p);
    ASSERT_GT(last.port, 0) << last.run.err.constData();
    const auto page = last.open_page();
    EXPECT_TRUE(volume_is(last, 30)) << "volume " << last.volume();
    EXPECT_EQ(last.quit(), 0) << last.run.err.constData();
    EXPECT_FALSE(last.run.err.contains("[STORE-GW] an earlier start")) << last.run.err.constData();
    EXPECT_FALSE(last.run.err.contains("[STORE-GW] the state file")) << last.run.err.constData();
    EXPECT_EQ(set_aside(p).size(), 1);
}

// A data folder on a file system that keeps no file modes: every save goes in all the same (the
// first writes a new file, each later one replaces it and cannot give it the old file's mode),
// said once in the log, and the quit ends well. A state file made private from outside stays so,
// as each replacement is made with no more permissions than the file it replaces.
TEST(ProgramStateFile, SavingGoesOnWhereTheFileSystemKeepsNoModes) {
    Profile p;
    test::NoModesFileSystem fs(QFileInfo(p.state_file()).path());
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    RemoteRun run(p, {{"VANTOLI_SAVE_PERIOD_SEC", "1"}});
    ASSERT_GT(run.port, 0) << run.run.err.constData();
    // The transport's stored blob, read once; empty while the file does not read whole.
    const auto transport = [&] {
        const std::optional<bs::Store> s = stored(p);
        return s && s->size() == 5u ? s->at(STORE_KEY_TRANSPORT) : QByteArray();
    };
    QByteArray before;
    ASSERT_TRUE(poll_until([&] { return !(before = transport()).isEmpty(); })) << run.said();
    const QByteArray underneath = (fs.backing() + "/state.bin").toLocal8Bit();
    ASSERT_EQ(::chmod(underneath.constData(), 0600), 0);
    for (const int volume : {40, 60}) {
        ASSERT_TRUE(run.set_volume(volume)) << run.volume();
        QByteArray now;
        ASSERT_TRUE(poll_until([&] { return !(now = transport()).isEmpty() && now != before; })) << volume << run.said();
        before = now;
    }
    EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
    EXPECT_FALSE(run.run.err.contains("not being saved")) << run.run.err.constData();
    EXPECT_EQ(run.run.err.count("keeps no file modes"), 1) << run.run.err.constData();
    struct stat st {};
    ASSERT_EQ(::stat(underneath.constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "as private as the file it replaced";
}

// Temporaries that earlier runs' saves left beside the state file when killed are gone after a
// start; another program's file of the same look stays.
TEST(ProgramStateFile, AStartRemovesTheTemporariesKilledSavesLeft) {
    Profile p;
    const QString data = QFileInfo(p.state_file()).path();
    ASSERT_TRUE(QDir().mkpath(data));
    const QStringList ours = {".state.bin.k2b9x0q1zz.tmp", ".state-previous.bin.0a1b2c3d4e.tmp"};
    const QString theirs = data + "/.notes.txt.0a1b2c3d4e.tmp";
    for (const QString& name : ours + QStringList{QFileInfo(theirs).fileName()}) {
        QFile f(data + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("left by a kill");
        f.close();
        const struct timespec t[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (data + "/" + name).toLocal8Bit().constData(), t, 0), 0);
    }
    RemoteRun run(p);
    ASSERT_GT(run.port, 0) << run.run.err.constData();
    // Both go in one sweep, one after the other.
    ASSERT_TRUE(poll_until([&] {
        return !QFileInfo::exists(data + "/" + ours[0]) && !QFileInfo::exists(data + "/" + ours[1]);
    })) << run.said();
    EXPECT_FALSE(QFileInfo::exists(data + "/" + ours[1]));
    EXPECT_TRUE(QFileInfo::exists(theirs));
    EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
}

// A data folder on a small disk that holds the state file and the save before and has no room
// for a third state: the quit's save gives up the save before, saves, and ends well; the next start
// has the session's volume.
TEST(ProgramStateFile, AQuitOnAFullDiskGivesUpTheSaveBeforeAndSaves) {
    Profile p;
    test::SmallFileSystem disk(512, QFileInfo(p.state_file()).path());
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    ASSERT_NO_FATAL_FAILURE(two_sessions(p));
    const QString previous = QFileInfo(p.state_file()).path() + "/state-previous.bin";
    ASSERT_TRUE(QFileInfo::exists(previous));
    const qint64 pages = (QFileInfo(p.state_file()).size() + 4095) / 4096;
    {
        RemoteRun run(p);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        const auto page = run.open_page();
        ASSERT_TRUE(volume_is(run, 70)) << "the stored volume first: " << run.volume();
        ASSERT_TRUE(run.set_volume(55)) << run.volume();
        ASSERT_TRUE(disk.leave_free((pages - 1) * 4096)) << "no room for another state beside the two";
        EXPECT_EQ(run.quit(), 0) << run.run.err.constData();
        EXPECT_FALSE(run.run.err.contains("not being saved")) << run.run.err.constData();
        EXPECT_TRUE(run.run.err.contains("was given up for it")) << run.run.err.constData();
    }
    disk.release();
    RemoteRun again(p);
    ASSERT_GT(again.port, 0) << again.run.err.constData();
    const auto page = again.open_page();
    EXPECT_TRUE(poll_until([&] { return std::abs(again.volume() * 100.0 - 55) < 0.5 || std::abs(again.volume() - 55) < 0.5; }))
        << "volume " << again.volume();
    EXPECT_EQ(again.quit(), 0) << again.run.err.constData();
}

// The state file cut in half while the program runs and saves every second: the next round sets
// it aside and writes the state the session holds in its place, the remote hears of it, and a
// kill afterwards loses nothing: the next start comes up with the session's state and nothing to
// say.
TEST(ProgramStateFile, AStateFileDamagedWhileRunningIsReplacedAndAKillLosesNothing) {
    Profile p;
    {
        RemoteRun run(p, {{"VANTOLI_SAVE_PERIOD_SEC", "1"}});
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        // The first round writes every owner's state.
        ASSERT_TRUE(poll_until([&] { return stored(p) && stored(p)->size() == 5u; })) << run.said();
        const QByteArray transport = stored(p)->at(STORE_KEY_TRANSPORT);
        ASSERT_TRUE(run.set_volume(40)) << run.volume() << run.said();
        // A later round saves the new volume.
        ASSERT_TRUE(poll_until([&] { return stored(p) && stored(p)->at(STORE_KEY_TRANSPORT) != transport; })) << run.said();
        const bs::Store before = *stored(p);
        // The file is cut where it lies. A save that was under way as it was cut replaces it with
        // a whole one, and the cut is then lost as it would be on any disk; it is made again on
        // the file that took its place, until a round meets it.
        QByteArray cut;
        ino_t cut_inode = 0;
        const auto cut_in_half = [&] {
            const int fd = ::open(p.state_file().toLocal8Bit().constData(), O_RDWR);
            if (fd < 0) return false;
            struct stat st {};
            bool ok = ::fstat(fd, &st) == 0 && ::ftruncate(fd, st.st_size / 2) == 0;
            cut = QByteArray(static_cast<qsizetype>(st.st_size / 2), Qt::Uninitialized);
            ok = ok && ::pread(fd, cut.data(), static_cast<std::size_t>(cut.size()), 0) == cut.size();
            cut_inode = st.st_ino;
            ::close(fd);
            return ok;
        };
        ASSERT_TRUE(cut_in_half());
        ASSERT_TRUE(poll_until([&] {
            // The file first: the program sets a damaged file aside before it replaces it.
            struct stat st {};
            const bool replaced = ::stat(p.state_file().toLocal8Bit().constData(), &st) == 0 && st.st_ino != cut_inode;
            if (!set_aside(p).isEmpty()) return replaced && stored(p).has_value();
            if (replaced) cut_in_half();
            return false;
        })) << "the damaged file stayed in place: " << run.said();
        EXPECT_EQ(bytes_of(set_aside(p)[0].filePath()), cut);
        // What the session holds, every owner's state: the playlists and bookmarks as they were
        // (the transport's state may have moved on meanwhile, its device list, say).
        const bs::Store after = *stored(p);
        EXPECT_EQ(after.size(), 5u);
        for (const std::int64_t key : {STORE_KEY_PLAYLISTS, STORE_KEY_BOOKMARKS})
            EXPECT_EQ(after.count(key) ? after.at(key) : QByteArray("missing"), before.at(key)) << key;
        const OrderedJson notices = run.wait_notices();
        ASSERT_EQ(notices.size(), 1u) << notices.dump() << run.said();
        EXPECT_EQ(notices[0]["kind"], "state_file_replaced");
        EXPECT_NE(notices[0]["message"].get<std::string>().find(set_aside(p)[0].filePath().toStdString()), std::string::npos);
        run.run.signal(SIGKILL);
        EXPECT_EQ(run.run.finish(), -1);
    }
    RemoteRun again(p);
    ASSERT_GT(again.port, 0) << again.run.err.constData();
    const auto page = again.open_page();
    EXPECT_TRUE(poll_until([&] { return std::abs(again.volume() * 100.0 - 40) < 0.5 || std::abs(again.volume() - 40) < 0.5; }))
        << "volume " << again.volume() << again.said();
    EXPECT_EQ(again.quit(), 0) << again.run.err.constData();
    EXPECT_FALSE(again.run.err.contains("does not decode")) << again.run.err.constData();
    EXPECT_EQ(set_aside(p).size(), 1);
}

// A state file that can be neither read nor replaced: a folder where it belongs, or a data folder
// the program may not write (file modes honoured, as for any listener). The remote says once that
// the state is not being saved, and why; the quit still ends with the failure status it had.
TEST(ProgramStateFile, AStateThatCannotBeSavedIsToldOnce) {
    const struct {
        const char* name;
        bool folder_in_place;
        const char* says;
    } cases[] = {
        {"a folder where the state file belongs", true, "a folder stands where their file "},
        {"a data folder the program may not write", false, "the player may not read or write "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Profile p;
        const QString data = QFileInfo(p.state_file()).path();
        ASSERT_TRUE(QDir().mkpath(data));
        if (c.folder_in_place)
            ASSERT_TRUE(QDir().mkpath(p.state_file() + "/inside"));
        else
            ASSERT_TRUE(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        RemoteRun run(p, {{"VANTOLI_SAVE_PERIOD_SEC", "1"}}, true);
        ASSERT_GT(run.port, 0) << run.run.err.constData();
        const OrderedJson notices = run.wait_notices();
        ASSERT_EQ(notices.size(), 1u) << notices.dump();
        EXPECT_EQ(notices[0]["kind"], "not_saved");
        const std::string about = (c.folder_in_place ? p.state_file() : data).toStdString();
        EXPECT_EQ(notices[0]["path"], about);
        const std::string message = notices[0]["message"].get<std::string>();
        EXPECT_NE(message.find(std::string(c.says) + about), std::string::npos) << message;
        EXPECT_EQ(run.terminate(), 1) << run.run.err.constData();
        QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        EXPECT_EQ(run.run.err.count("[STORE-GW] the state is not being saved: "), 1) << run.run.err.constData();
        EXPECT_EQ(c.folder_in_place, QFileInfo(p.state_file()).isDir());
    }
}

}  // namespace
}  // namespace vantoli
