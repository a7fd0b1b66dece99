// The real program on stored state it can read only in part, or not at all for want of memory:
// what it could not read it keeps in a copy and names to the browser remote, the rest it loads and
// saves; a blob it could not read for want of memory is no damage, and it writes nothing over it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "support/address_space_limit.h"
#include "support/program_run.h"
#include "support/stored_blobs.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

const QStringList REMOTE_ONLY = {"--ui", "web", "--host", "127.0.0.1", "--port", "0"};

// The remote's state read, parsed; null when it did not answer.
nlohmann::json remote_state(int port) { return test::read_remote_state(port); }

// The remote's state read again and again until `ready` holds of it; null, with a test failure,
// when the program ends first. The bound only keeps a program that never gets there from hanging
// the test.
nlohmann::json remote_state_once(ProgramRun& run, int port, const std::function<bool(nlohmann::json&)>& ready) {
    QElapsedTimer bound;
    bound.start();
    for (;;) {
        nlohmann::json state = remote_state(port);
        if (!state.is_object()) {
            ADD_FAILURE() << "the remote did not answer";
            return nullptr;
        }
        if (ready(state)) return state;
        if (run.proc->state() != QProcess::Running || bound.elapsed() > HANG_GUARD_MS) {
            ADD_FAILURE() << "the remote never got there: " << state.dump() << run.err.constData();
            return nullptr;
        }
        ::usleep(20000);  // between two reads: each is a request of its own
    }
}

// The copies kept beside the state file whose names begin with `stem`.
QFileInfoList copies(const Profile& p, const QString& stem) {
    return QDir(QFileInfo(p.state_file()).path()).entryInfoList({stem + "-unreadable-*.bin"}, QDir::Files);
}

QByteArray file_bytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The one copy kept beside the state file of a `kind` blob holds what was stored, and the remote's
// one notice names it: its notice, or null with a test failure.
nlohmann::json the_one_notice(const Profile& p, const nlohmann::json& state, const char* kind, const QByteArray& stored) {
    const QFileInfoList kept = copies(p, kind);
    const nlohmann::json notices = state["state_notices"]["notices"];
    if (kept.size() != 1 || notices.size() != 1) {
        ADD_FAILURE() << kept.size() << " copies and the notices " << notices.dump();
        return nullptr;
    }
    EXPECT_EQ(file_bytes(kept[0].filePath()), stored);
    EXPECT_EQ(notices[0]["kind"], kind);
    EXPECT_EQ(QString::fromStdString(notices[0]["path"].get<std::string>()), kept[0].filePath());
    return notices[0];
}

TEST(ProgramStoredState, TheRemoteNamesTheBookmarkLeftOutAndTheRestIsSaved) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const auto titled = [](std::int64_t id, const char* title) {
        return test::stored_bookmark(id, id).replace("\"track_metadata\":{}",
                                                     QByteArray("\"track_metadata\":{\"title\":\"") + title + "\"}");
    };
    // Bookmark 2 holds one number out of range.
    const QByteArray stored = test::stored_bookmarks(
        4, {titled(3, "Harbour"), test::stored_bookmark(2, 2, "1e400"), titled(1, "Lighthouse")});
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_BOOKMARKS, stored}});
    ProgramRun run(p, REMOTE_ONLY);
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    // The remote hears of it once storage has kept the copy, and of the bookmarks once their
    // import is announced: its state read holds both from then on.
    nlohmann::json state = remote_state_once(run, port, [](nlohmann::json& s) {
        return !s["state_notices"]["notices"].empty() && !s["bookmarks"]["bookmarks"].empty();
    });
    ASSERT_TRUE(state.is_object());
    const nlohmann::json notice = the_one_notice(p, state, "bookmarks", stored);
    ASSERT_TRUE(notice.is_object());
    const QString kept = QString::fromStdString(notice["path"].get<std::string>());
    EXPECT_EQ(QString::fromStdString(notice["message"].get<std::string>()),
              "Saved bookmarks that could not be read and were left out: 1. Everything else was read and is saved "
              "as usual; a copy of what was stored was kept in " + kept + ".");
    // The two it could read are the remote's bookmarks.
    std::vector<int> ids;
    for (const auto& b : state["bookmarks"]["bookmarks"]) ids.push_back(b["bookmark_id"].get<int>());
    EXPECT_EQ(ids, (std::vector<int>{3, 1})) << state["bookmarks"].dump();

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
    EXPECT_TRUE(run.err.contains("could be read only in part by its owner; a copy of it was kept in '" +
                                 kept.toUtf8() + "'"))
        << run.err.constData();
    const QByteArray saved = bs::load_store(p.state_file().toStdString()).at(STORE_KEY_BOOKMARKS);
    EXPECT_TRUE(saved.contains(R"("bookmark_id":3,)") && saved.contains(R"("bookmark_id":1,)")) << saved.constData();
    EXPECT_FALSE(saved.contains(R"("bookmark_id":2,)")) << saved.constData();
}

// The stored playlists with one byte changed in a record, the zlib stream and the state file
// still sound: the second track's path names the playlist's name instead of its own path. Read
// as data it would be a made-up track named "Default"; it is damage, kept in a copy and named to
// the listener, and none of it is loaded or saved.
TEST(ProgramStoredState, PlaylistsWithAChangedByteInARecordAreSetAsideNotLoaded) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const auto v = test::stored_varint;
    const auto text = [&v](const QByteArray& t) { return v(static_cast<std::uint64_t>(t.size())) + t; };
    const auto track = [&v](std::uint64_t tid, std::uint64_t path_id) {
        QByteArray b = v(tid) + v(path_id);
        for (int field = 0; field < 11; ++field) b += v(0);
        return b + v(0) + v(0) + v(0) + v(0);  // three empty keys, keys from version 0
    };
    // The Default of two tracks, as the writer writes it, but for the one changed byte.
    const QByteArray body = v(0) + v(1) + v(0) + v(0) + v(3) + text("Default") + text("/books/01.mp3") +
                            text("/books/02.mp3") + v(0) + v(1) + v(0) + v(0) + v(2) + track(1, 2) +
                            track(2, 1 /* was 3 */);
    const QByteArray stored = QByteArray("PLS4", 4) + QByteArray(1, '\0') + body;
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_PLAYLISTS, stored}});
    ProgramRun run(p, REMOTE_ONLY);
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    nlohmann::json state =
        remote_state_once(run, port, [](nlohmann::json& s) { return !s["state_notices"]["notices"].empty(); });
    ASSERT_TRUE(state.is_object());
    EXPECT_TRUE(the_one_notice(p, state, "playlists", stored).is_object());
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
    EXPECT_TRUE(run.err.contains("a text that no record names")) << run.err.constData();
    // What the quit saved is the session's own: no track of the damaged blob, made up or not.
    const QByteArray saved = bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS);
    const PlaylistsState read = decode_playlists_state(saved);
    for (const auto& pl : read._playlists) EXPECT_TRUE(pl->tracks.empty()) << pl->name.toStdString();
}

// The playlists as an earlier version saved them, in the state file and in the save before: that
// version kept a name as the listener gave it (a rename from the remote's JSON may carry a lone
// surrogate), and its writer, the same as now, leaves out what UTF-8 cannot hold. Such names read
// back empty or as "Default"; the program reads them by the add-playlist rules, loads every track,
// sets nothing aside, and saves them so.
TEST(ProgramStoredState, PlaylistsAnEarlierVersionNamedAsGivenAreLoadedWhole) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    PlaylistsState earlier;
    const QString bom(QChar(0xFEFF));
    const std::pair<QString, QStringList> named[] = {
        {"Default", {"/books/intro.mp3"}},
        {QString(QChar(0xD83D)), {"/books/renamed/01.mp3"}},
        {bom, {"/books/bom/01.mp3"}},
        {bom + "Default", {"/books/shelf/01.mp3", "/books/shelf/02.mp3"}},
    };
    std::int64_t pid = 0, tid = 1;
    for (const auto& [name, paths] : named) {
        auto pl = std::make_unique<Playlist>(pid++, name);
        for (const QString& path : paths) pl->tracks.push_back(std::make_unique<TrackRef>(tid++, pl->playlist_id, path));
        pl->current_index = 0;
        earlier._playlists.push_back(std::move(pl));
    }
    earlier._active_pid = 3;
    const QByteArray stored = encode_playlists_state(earlier);
    const QString previous = QFileInfo(p.state_file()).path() + "/state-previous.bin";
    bs::save_store(previous.toStdString(), {{STORE_KEY_PLAYLISTS, stored}});
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_PLAYLISTS, stored}});
    const std::vector<std::pair<std::string, std::size_t>> loaded{
        {"Default", 3}, {"New Playlist", 1}, {"New Playlist", 1}};
    const auto lists_of = [](const nlohmann::json& playlists) {
        std::vector<std::pair<std::string, std::size_t>> out;
        if (!playlists.is_object() || !playlists.contains("playlists")) return out;
        for (const auto& pl : playlists["playlists"]) out.emplace_back(pl["name"].get<std::string>(), pl["tracks"].size());
        return out;
    };

    ProgramRun run(p, REMOTE_ONLY);
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    const nlohmann::json state =
        remote_state_once(run, port, [&](nlohmann::json& s) { return lists_of(s["playlists"]) == loaded; });
    ASSERT_TRUE(state.is_object());
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
    EXPECT_TRUE(copies(p, "playlists").isEmpty()) << "nothing set aside";
    EXPECT_FALSE(run.err.contains("state import failed")) << run.err.constData();
    EXPECT_FALSE(run.err.contains("the stored playlists could not be read")) << run.err.constData();
    const PlaylistsState saved = decode_playlists_state(bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS));
    std::vector<std::pair<std::string, std::size_t>> kept;
    for (const auto& pl : saved._playlists) kept.emplace_back(pl->name.toStdString(), pl->tracks.size());
    EXPECT_EQ(kept, loaded);
}

// The stored bookmarks hold a number no writer of ours makes (a position of 1e400), in a state file
// an earlier version wrote (no checks), while the save before holds them readable: the program
// takes the bookmarks of the save before, keeps a copy of the stored ones, names the part to the
// remote, and saves on from there.
TEST(ProgramStoredState, BookmarksThatCannotBeReadComeFromTheSaveBefore) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const auto bookmarks = [](const char* position) {
        return test::stored_bookmarks(3, {test::stored_bookmark(2, 2, "0.5"), test::stored_bookmark(1, 1, position)});
    };
    const QString previous = QFileInfo(p.state_file()).path() + "/state-previous.bin";
    bs::save_store(previous.toStdString(), {{STORE_KEY_BOOKMARKS, bookmarks("0.25")}});
    const QByteArray damaged = bookmarks("1e400");
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_BOOKMARKS, damaged}});

    ProgramRun run(p, REMOTE_ONLY);
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    nlohmann::json state = remote_state_once(run, port, [](nlohmann::json& s) {
        return !s["state_notices"]["notices"].empty() && s["bookmarks"]["bookmarks"].size() == 2;
    });
    ASSERT_TRUE(state.is_object());
    const nlohmann::json notice = the_one_notice(p, state, "bookmarks", damaged);
    ASSERT_TRUE(notice.is_object());
    EXPECT_EQ(QString::fromStdString(notice["message"].get<std::string>()),
              "The saved bookmarks could not be read; those of the save before were restored. A copy of what could "
              "not be read was kept in " + QString::fromStdString(notice["path"].get<std::string>()) + ".");
    EXPECT_EQ(state["bookmarks"]["bookmarks"][1]["bookmark_id"], 1) << state["bookmarks"].dump();
    EXPECT_EQ(state["bookmarks"]["bookmarks"][1]["position"].get<double>(), 0.25) << state["bookmarks"].dump();

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
    const QByteArray saved = bs::load_store(p.state_file().toStdString()).at(STORE_KEY_BOOKMARKS);
    EXPECT_TRUE(saved.contains(R"("position":0.25)") && saved.contains(R"("bookmark_id":2,)")) << saved.constData();
}

// A compressed playlists blob of one playlist named by a text of 320 MiB: a few hundred KiB on
// disk, and one allocation of the whole text to read.
QByteArray playlists_with_a_long_name() { return test::playlists_named_by_a_long_text(std::uint64_t{320} << 20); }

// The most the program maps at once in a run of its own, as its status tells it.
std::uint64_t peak_mapped_bytes(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmPeak:")) return line.mid(7).trimmed().split(' ').value(0).toULongLong() * 1024;
    return 0;
}

// Playlists the program cannot read only because the machine lets it map no more are no damage:
// neither set aside nor written over, the other keys saved, and the quit says what was not saved.
TEST(ProgramStoredState, PlaylistsThatMemoryCannotHoldAreKeptAsStoredAndNotSavedOver) {
#ifdef VANTOLI_ADDRESS_SPACE_SANITIZED
    GTEST_SKIP() << "a sanitizer maps more than any address-space limit allows";
#endif
    // Few allocation arenas, so that what the program maps does not vary with its threads' timing.
    const std::map<QString, QString> arenas{{"MALLOC_ARENA_MAX", "2"}};
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    std::uint64_t peak = 0;
    {
        ProgramRun usual(p, REMOTE_ONLY, {.env = arenas});
        ASSERT_GT(usual.wait_for_remote_port(), 0) << usual.err.constData();
        peak = peak_mapped_bytes(usual.proc->processId());
        usual.signal(SIGTERM);
        ASSERT_EQ(usual.finish(), 0) << usual.err.constData();
    }
    ASSERT_GT(peak, 0u);

    const QByteArray playlists = playlists_with_a_long_name();
    bs::Store stored = bs::load_store(p.state_file().toStdString());
    stored[STORE_KEY_PLAYLISTS] = playlists;
    const QByteArray bookmarks_before = stored.at(STORE_KEY_BOOKMARKS);
    bs::save_store(p.state_file().toStdString(), stored);
    // Room for everything the usual run maps and a quarter of a GiB more: the text's 320 MiB do
    // not fit.
    const rlim_t limit = static_cast<rlim_t>(peak + (std::uint64_t{256} << 20));
    ProgramRun run(p, REMOTE_ONLY, {.env = arenas, .in_child = [limit] {
        const rlimit l{limit, limit};
        if (::setrlimit(RLIMIT_AS, &l) != 0) ::_exit(125);
    }});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.err.constData();
    // The listener hears that the playlists are not saved this session, as for a file that cannot be.
    const nlohmann::json state =
        remote_state_once(run, port, [](nlohmann::json& s) { return !s["state_notices"]["notices"].empty(); });
    ASSERT_TRUE(state.is_object());
    const nlohmann::json notices = state["state_notices"]["notices"];
    ASSERT_EQ(notices.size(), 1u) << notices.dump();
    EXPECT_EQ(notices[0]["kind"], "not_saved_playlists");
    EXPECT_EQ(notices[0]["message"], "The saved playlists could not be read for want of memory. They are kept as they "
                                     "were saved, so what changes in them until the next start is not saved.");
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 1) << run.err.constData();

    EXPECT_TRUE(run.err.contains("[PLS-GW] the stored playlists could not be read (")) << run.err.constData();
    EXPECT_TRUE(run.err.contains("); they are kept as stored and not saved this session")) << run.err.constData();
    EXPECT_TRUE(run.err.contains("not every state blob was saved in time; not saved: playlists (1)\n"))
        << run.err.constData();
    EXPECT_FALSE(run.err.contains("does not decode")) << run.err.constData();
    EXPECT_TRUE(copies(p, "playlists").isEmpty()) << "nothing set aside";
    const bs::Store saved = bs::load_store(p.state_file().toStdString());
    EXPECT_TRUE(saved.at(STORE_KEY_PLAYLISTS) == playlists) << "the stored playlists are as they were";
    EXPECT_EQ(saved.at(STORE_KEY_BOOKMARKS), bookmarks_before);
    EXPECT_EQ(saved.size(), 5u) << "the other keys are saved";
}

}  // namespace
}  // namespace vantoli
