// The real program's browser remote on a large stored library: what its first answers after a
// start show, and a quit while it still writes long answers.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFileInfo>
#include <QTcpSocket>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/stored_blobs.h"
#include "support/stored_library.h"
#include "support/web_server_fixture.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/playlist/playlists_state_codec.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;
using test::Profile;
using test::ProgramRun;

// The remote's state read, sent at once.
OrderedJson read_state(int port) { return test::read_remote_state(port); }

// Each playlist's name with its track count.
std::vector<std::pair<std::string, std::size_t>> lists_of(const OrderedJson& playlists) {
    std::vector<std::pair<std::string, std::size_t>> out;
    if (!playlists.is_object() || !playlists.contains("playlists")) return out;
    for (const auto& p : playlists["playlists"]) out.emplace_back(p["name"].get<std::string>(), p["tracks"].size());
    return out;
}

// A page and a client that ask the remote as soon as it listens, while storage still hands the
// services a large library, are answered with that library, never with the empty records the
// remote holds before: the playlists and the bookmark the listener has.
TEST(ProgramRemoteStart, TheFirstAnswersAfterAStartHoldTheStoredLibrary) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const int tracks = 30000;
    const QByteArray bookmarks = test::stored_bookmarks(2, {test::stored_bookmark(1, 45001, "0.25")});
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_PLAYLISTS, test::large_library_blob(2, tracks)},
                                                  {STORE_KEY_BOOKMARKS, bookmarks}});
    const std::vector<std::pair<std::string, std::size_t>> library{{"Default", tracks}, {"Book 1", tracks}};

    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    // Both ask the moment the remote listens: the decoding of the stored playlists takes far
    // longer than that.
    test::WsClient page(QString("ws://127.0.0.1:%1/ws").arg(port));
    ASSERT_TRUE(page.wait_connected());
    const OrderedJson state = read_state(port);
    ASSERT_TRUE(state.is_object()) << run.err.constData();
    EXPECT_EQ(lists_of(state["playlists"]), library);
    ASSERT_EQ(state["bookmarks"]["bookmarks"].size(), 1u) << state["bookmarks"].dump();
    EXPECT_EQ(state["bookmarks"]["bookmarks"][0]["bookmark_id"], 1);

    // The page's greeting is the library too, from its first frame on (the other areas' frames
    // may come first, while the library's text is built).
    ASSERT_TRUE(page.wait_frames("waveform_state", 1));
    ASSERT_TRUE(page.wait_frames("playlists_snapshot", 1));
    const auto snapshots = page.of_type("playlists_snapshot");
    const OrderedJson& first_snapshot = snapshots.front()["data"];
    std::vector<std::pair<std::string, std::size_t>> shown;
    for (const auto& pl : first_snapshot["playlists"]) shown.emplace_back(pl["name"].get<std::string>(), pl["tracks"].size());
    EXPECT_EQ(shown, library);
    const auto marks = page.of_type("bookmarks_state");
    ASSERT_FALSE(marks.empty());
    EXPECT_EQ(marks.front()["data"]["bookmarks"].size(), 1u);

    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(60000), 0) << run.err.constData();
}

// A quit while the remote of the desktop window's program answers three state reads of a library
// of 400,000 tracks, whose text no read has asked for yet: the remote's thread ends within the
// quit's wait, the state is saved, and nothing that thread reads is destroyed under it (a
// sanitizer build reports any such read).
TEST(ProgramRemoteStart, AQuitDuringLongAnswersEndsTheRemoteInTimeAndCleanly) {
    Profile p;
    QDir().mkpath(QFileInfo(p.state_file()).path());
    const int tracks = 200000;
    bs::save_store(p.state_file().toStdString(), {{STORE_KEY_PLAYLISTS, test::large_library_blob(2, tracks)}});
    // The gateways' debug lines tell when the stored playlists have reached the interfaces: each
    // asked for them, and the second answer goes out once the bus has delivered the first to all.
    ProgramRun run(p, {"--ui", "both", "--host", "127.0.0.1", "--port", "0"}, {.env = {{"VANTOLI_LOG", "debug"}}});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData() << run.err.constData();
    ASSERT_TRUE(run.wait_for_error_count("[PLS-GW ->] target=10 opcode=202 ", 2, 120000)) << run.err.right(4000).constData();
    std::vector<std::unique_ptr<QTcpSocket>> reads;
    for (int i = 0; i < 3; ++i) {
        auto s = std::make_unique<QTcpSocket>();
        s->connectToHost("127.0.0.1", quint16(port));
        ASSERT_TRUE(s->waitForConnected(20000));
        s->write("GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        ASSERT_TRUE(s->waitForBytesWritten(20000));
        reads.push_back(std::move(s));
    }
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(120000), 0) << run.err.right(4000).constData();
    EXPECT_FALSE(run.err.contains("did not end in time")) << run.err.right(4000).constData();
    EXPECT_FALSE(run.err.contains("Sanitizer")) << run.err.right(8000).constData();
    EXPECT_FALSE(run.err.contains("threads still run")) << run.err.right(4000).constData();
    // The library is saved whole.
    const PlaylistsState saved = decode_playlists_state(bs::load_store(p.state_file().toStdString()).at(STORE_KEY_PLAYLISTS));
    ASSERT_EQ(saved._playlists.size(), 2u);
    EXPECT_EQ(saved._playlists[1]->tracks.size(), std::size_t(tracks));
}

}  // namespace
}  // namespace vantoli
