#pragma once

// The built program run with its browser remote (a private home, "--port 0"), looked at and driven
// through the remote's HTTP interface, and the resume point its state file holds on disk. Shared by
// the tests that quit or kill the real program and by the probes in bench/.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/audio_gen.h"
#include "support/program_run.h"
#include "support/wait.h"
#include "support/web_server_fixture.h"
#include "vantoli/backend/cache/http_client.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli::test {

// Asks `done` again every 20 ms (each ask may be an HTTP request) until it holds, serving this
// thread's events meanwhile; false when it still does not after `timeout_sec`, which only keeps a
// broken run from hanging.
inline bool poll_until(const std::function<bool()>& done, double timeout_sec = HANG_GUARD_SEC) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeout_sec * 1000) return false;
        QTest::qWait(20);
    }
    return true;
}

inline double json_number(const OrderedJson& o, const char* key) {
    const auto it = o.find(key);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}

// One run of the program with its browser remote, and what its HTTP interface answers.
struct WebProgram {
    ProgramRun run;
    // 0 when the program never said where it listens; the requests then fail, and wait_ping says so.
    int port;

    // `ui`: "web", or "both" for the desktop window beside the remote.
    WebProgram(const Profile& p, QStringList extra, const std::map<QString, QString>& env = {},
               const QString& ui = QStringLiteral("web"))
        : WebProgram(p, std::move(extra), ProgramOptions{.env = env}, ui) {}
    WebProgram(const Profile& p, QStringList extra, ProgramOptions options, const QString& ui = QStringLiteral("web"))
        : run(p, QStringList{"--ui", ui, "--host", "127.0.0.1", "--port", "0"} + extra, std::move(options)),
          port(run.wait_for_remote_port()) {}

    std::optional<HttpFetchResult> fetch(const std::string& method, const std::string& path,
                                         const std::string& body = {}) const {
        HttpRequest r("http://127.0.0.1:" + std::to_string(port) + path, method);
        r.body = body;
        if (!body.empty()) r.add_header("Content-Type", "application/json");
        r.fail_on_error_status = false;
        r.follow_redirects = false;
        r.set_timeout(HANG_GUARD_SEC);
        try {
            return http_fetch(r, 64 * 1024 * 1024);
        } catch (const std::exception&) {
            return std::nullopt;  // not listening yet
        }
    }
    bool wait_ping() {
        const bool up = port > 0 && poll_until([&] {
            const auto a = fetch("GET", "/api/v1/ping");
            return a && a->status == 200;
        });
        if (!up) ADD_FAILURE() << "no ping answer; the program said:\n" << run.out.constData() << run.err.constData();
        return up;
    }
    // A page of the remote, open while it lives: its connection makes the remote ask every
    // service for its state, as the state read itself never does.
    std::unique_ptr<WsClient> open_page() const {
        auto page = std::make_unique<WsClient>(QString("ws://127.0.0.1:%1/ws").arg(port));
        EXPECT_TRUE(page->wait_connected());
        return page;
    }
    OrderedJson state() const {
        const auto a = fetch("GET", "/api/v1/state");
        if (!a || a->status != 200) return OrderedJson::object();
        return parse_json_text(std::string_view(a->body.constData(), static_cast<std::size_t>(a->body.size())));
    }
    OrderedJson transport() const { return state().value("transport", OrderedJson::object()); }
    // True when the remote took the command.
    bool command(const OrderedJson& cmd) const {
        const auto a = fetch("POST", "/api/v1/command", cmd.dump());
        EXPECT_TRUE(a);
        if (a) {
            EXPECT_EQ(a->status, 200) << a->body.constData();
        }
        return a && a->status == 200;
    }
    // SIGTERM, and the exit status of the quit it starts, which should be 0.
    int quit() {
        const int rc = terminate();
        EXPECT_EQ(rc, 0) << run.out.constData() << run.err.constData();
        return rc;
    }
    // The same for a quit that may end otherwise (a failed last save, say).
    int terminate() {
        run.signal(SIGTERM);
        return run.finish();
    }
    // What the program wrote on its standard error so far.
    std::string said() {
        run.err += run.proc->readAllStandardError();
        return run.err.toStdString();
    }
};

inline OrderedJson resume_point_of(const OrderedJson& state) {
    const OrderedJson& b = state.value("bookmarks", OrderedJson::object());
    const auto it = b.find("last_playing_bookmark");
    return it != b.end() && it->is_object() ? *it : OrderedJson();
}

inline std::string resume_path_of(const OrderedJson& resume_point) {
    return resume_point.is_object()
               ? resume_point.value("track_metadata", OrderedJson::object()).value("path", std::string())
               : std::string();
}

// The paths of the tracks in playlist `pid` as the remote shows them, with their ids.
inline std::vector<std::pair<std::int64_t, std::string>> tracks_of(const OrderedJson& state, std::int64_t pid) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const OrderedJson& pl : state.value("playlists", OrderedJson::object()).value("playlists", OrderedJson::array())) {
        if (pl.value("id", std::int64_t{-1}) != pid) continue;
        for (const OrderedJson& t : pl.value("tracks", OrderedJson::array()))
            out.emplace_back(t.value("id", std::int64_t{0}), t.value("path", std::string()));
    }
    return out;
}

// The state the program shows once the bookmarks and the playlists have taken their stored state
// (the resume point and its playlist's tracks) and a page has asked for it.
inline OrderedJson wait_restored(WebProgram& program) {
    const auto page = program.open_page();
    OrderedJson st;
    const bool restored = poll_until([&] {
        st = program.state();
        const OrderedJson rp = resume_point_of(st);
        return !rp.is_null() && !tracks_of(st, rp.value("playlist_id", std::int64_t{-1})).empty();
    }, 60.0);
    EXPECT_TRUE(restored) << "state seen: " << st.dump();
    return st;
}

// The resume point the state file at `state_file` holds now, or null.
inline OrderedJson stored_resume_point(const QString& state_file) {
    try {
        const binary_store::Store store = binary_store::load_store(state_file.toStdString());
        const auto it = store.find(STORE_KEY_BOOKMARKS);
        if (it == store.end()) return OrderedJson();
        const OrderedJson doc =
            parse_json_text(std::string_view(it->second.constData(), static_cast<std::size_t>(it->second.size())));
        const auto rp = doc.find("last_playing_bookmark");
        return rp != doc.end() && rp->is_object() ? *rp : OrderedJson();
    } catch (const std::exception&) {
        return OrderedJson();  // not written yet
    }
}
inline OrderedJson stored_resume_point(const Profile& p) { return stored_resume_point(p.state_file()); }

// Waits until the state file, each time it is replaced, holds what `done` wants; false when it
// does not within `timeout_sec`, which only keeps a broken run from hanging.
inline bool wait_state_file(const QString& state_file, const std::function<bool()>& done, double timeout_sec) {
    const QString folder = QFileInfo(state_file).path();
    QDir().mkpath(folder);
    QFileSystemWatcher watcher;
    // The file is replaced by a rename: its folder tells.
    watcher.addPath(folder);
    QSignalSpy changed(&watcher, &QFileSystemWatcher::directoryChanged);
    QElapsedTimer t;
    t.start();
    while (!done()) {
        const qint64 left = static_cast<qint64>(timeout_sec * 1000) - t.elapsed();
        if (left <= 0) return false;
        changed.wait(static_cast<int>(std::min<qint64>(left, 1000)));
    }
    return true;
}
inline bool wait_state_file(const Profile& p, const std::function<bool()>& done, double timeout_sec) {
    return wait_state_file(p.state_file(), done, timeout_sec);
}

// A generated chapter of `seconds` (22050 Hz mono WAV, titled `name`) in `folder`.
inline std::string make_chapter(const QString& folder, const QString& name, double seconds) {
    QDir().mkpath(folder);
    AudioParams params;
    params.seconds = seconds;
    params.sample_rate = 22050;
    params.channels = 1;
    params.tags.title = name;
    params.file_name = name + ".wav";
    return generate_audio(folder, params).toStdString();
}

}  // namespace vantoli::test
