#pragma once

// The playlists service with its bus gateway on a real bus, a scripted scanner and a
// playlist-file reader that answers from a table; real files in a private folder of the test
// HOME. The test builds the gateway and its runtime over the service and its model as the
// service builds its own, so it can look at each part. The state belongs to the bus thread:
// tests read it there (`on_bus`).

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QVariantList>
#include <atomic>
#include <functional>
#include <map>
#include <memory>

#include "support/bus_tap.h"
#include "support/scripted_scanner.h"
#include "support/wait.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/event.h"
#include "vantoli/services/playlist/playlists_bus_handler.h"
#include "vantoli/services/playlist/playlists_core.h"
#include "vantoli/services/playlist/playlists_runtime.h"
#include "vantoli/services/playlist/playlists_service.h"
#include "support/test_values.h"

namespace vantoli {

struct PlaylistsGateway : ::testing::Test {
    QTemporaryDir dir{QDir::homePath() + "/gateway-XXXXXX"};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::shared_ptr<ScriptedScanner> scanner = std::make_shared<ScriptedScanner>();
    std::map<QString, std::vector<ImportItem>> playlist_files;
    std::shared_ptr<PlaylistsCore> model;
    // Called by the playlist-file reader, on the thread that reads, before it answers.
    std::function<void(const QString&)> on_read;
    std::unique_ptr<PlaylistsService> svc;
    std::unique_ptr<PlaylistsRuntime> runtime;
    std::unique_ptr<PlaylistsBusHandler> gateway;
    // The clock the runtime times its steps by: each look moves it on by this much. Still by
    // default, so a step ends on its counts whatever the machine's load; a test of the time
    // budget makes it slow.
    std::shared_ptr<std::atomic<std::int64_t>> step_clock_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::atomic<std::int64_t>> step_ns_per_look = std::make_shared<std::atomic<std::int64_t>>(0);

    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        make();
    }
    void TearDown() override {
        drop();
        bus->shutdown(1.0);
    }
    void drop() {
        gateway.reset();
        runtime.reset();
        svc.reset();
        model.reset();
    }
    // `stored_state_follows`: as the application builds it, before storage hands it the state.
    void make(bool stored_state_follows = false) {
        drop();
        model = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
        PlaylistsService::Options options;
        options.core = model;
        options.metadata = scanner;
        options.read_playlist_file = [this](const QString& path) {
            if (on_read) on_read(path);
            const auto it = playlist_files.find(path);
            if (it == playlist_files.end()) throw std::runtime_error("cannot read " + path.toStdString());
            return it->second;
        };
        svc = std::make_unique<PlaylistsService>(nullptr, options);
        runtime = std::make_unique<PlaylistsRuntime>(*svc, *model, scanner);
        runtime->set_step_clock([now = step_clock_ns, per = step_ns_per_look] { return now->fetch_add(per->load()); });
        gateway = std::make_unique<PlaylistsBusHandler>(bus, *svc, *model, *runtime, scanner, nullptr,
                                                        stored_state_follows);
    }
    PlaylistsBusHandler& gw() { return *gateway; }

    // Runs `fn` on the bus thread, between two deliveries, and waits for it.
    void on_bus(const std::function<void()>& fn) {
        constexpr std::int64_t target = 55556;
        auto done = std::make_shared<Event>();
        const auto id = bus->subscribe(target, [&fn, done](const BusMessagePtr&) {
            fn();
            done->set();
        });
        bus->post(BusMessage(target, 1));
        EXPECT_TRUE(done->wait_for(10.0));
        EXPECT_TRUE(bus->unsubscribe_and_wait(target, id));
    }

    void post(std::int64_t op, const QVariant& payload = QVariant(), std::int64_t corr = 0, std::int64_t reply_to = 0,
              std::int64_t sender = T_UI) {
        bus->post(BusMessage(T_PLAYLISTS_SERVICE, op, payload, corr, reply_to, sender));
    }
    // An import reads its playlist file on a worker of its own and hands it back over the bus,
    // and a state export is answered by the save worker: settled once a quiet bus was reached
    // with no import or export pending before it, none started during it and nothing pending
    // after it. An import counts as pending until what follows from its items has been posted,
    // an export until its answer has, so those messages are delivered by the next quiet bus; one
    // started during the quiet bus may have posted after it.
    void settle() {
        for (;;) {
            ASSERT_TRUE(wait_until([&] { return gw().imports_pending() == 0 && gw().state_saves_pending() == 0; }, 60.0));
            const std::int64_t started = gw().imports_started();
            const std::int64_t saves = gw().state_saves_started();
            ASSERT_TRUE(tap.settle_all());
            if (gw().imports_pending() == 0 && gw().state_saves_pending() == 0 && gw().imports_started() == started &&
                gw().state_saves_started() == saves)
                return;
        }
    }

    // What the service sent, in order, from message `from` of that list on.
    std::vector<BusMessagePtr> out(std::size_t from = 0) const {
        auto all = tap.matching([](const BusMessage& m) { return m.sender == T_PLAYLISTS_SERVICE; });
        return std::vector<BusMessagePtr>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                          all.end());
    }
    std::vector<BusMessagePtr> out_op(std::int64_t opcode, std::size_t from = 0) const {
        std::vector<BusMessagePtr> r;
        for (auto& m : out(from))
            if (m->opcode == opcode) r.push_back(m);
        return r;
    }
    // The service's events and answers, leaving out its messages to itself.
    std::vector<BusMessagePtr> answers(std::size_t from = 0) const {
        std::vector<BusMessagePtr> r;
        for (auto& m : out(from))
            if (m->target != T_PLAYLISTS_SERVICE) r.push_back(m);
        return r;
    }
    std::size_t mark() const { return out().size(); }
    // The answers from `from` on without scan progress: any flush the scanner's signals bring
    // sends it, whenever the pump's message happens to arrive.
    std::vector<BusMessagePtr> answers_but_scan(std::size_t from) const {
        std::vector<BusMessagePtr> r;
        for (auto& m : answers(from))
            if (!(m->opcode == PLE_PROGRESS && m->payload.toList().value(2).toString() == "scan")) r.push_back(m);
        return r;
    }
    // Posts and settles; returns the answers that followed, scan progress left out.
    std::vector<BusMessagePtr> ask(std::int64_t op, const QVariant& payload = QVariant(), std::int64_t corr = 0,
                                   std::int64_t reply_to = 0) {
        const auto from = mark();
        post(op, payload, corr, reply_to);
        settle();
        return answers_but_scan(from);
    }
    bool wait_out(const std::function<bool(const BusMessage&)>& pred, std::size_t n = 1, double seconds = HANG_GUARD_SEC) {
        return tap.wait_count([&](const BusMessage& m) { return m.sender == T_PLAYLISTS_SERVICE && pred(m); }, n,
                              seconds);
    }
    bool wait_op(std::int64_t opcode, std::size_t n = 1, double seconds = HANG_GUARD_SEC) {
        return wait_out([opcode](const BusMessage& m) { return m.opcode == opcode; }, n, seconds);
    }

    QString file(const QString& name) {
        const QString path = dir.path() + u'/' + name;
        QDir().mkpath(path.left(path.lastIndexOf(u'/')));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        return path;
    }
    QStringList files(int n, const QString& stem = "ch") {
        QStringList out;
        for (int i = 1; i <= n; ++i) out << file(QString("%1%2.wav").arg(stem).arg(i, 4, 10, QChar('0')));
        return out;
    }
    static QVariantList as_list(const QStringList& paths) {
        QVariantList out;
        for (const auto& p : paths) out << p;
        return out;
    }

    // A new playlist over the bus; returns its id.
    std::int64_t new_playlist(const QString& name = "P") {
        const auto a = ask(PL_ADD_PLAYLIST, L({name}));
        EXPECT_FALSE(a.empty());
        return a.empty() ? -1 : a.front()->payload.toList().at(0).toLongLong();
    }
    // Adds paths over the bus and waits until the add has ended.
    void add(std::int64_t pid, const QStringList& paths, std::int64_t corr = 0) {
        post(PL_ADD_TRACKS, L({test::I(pid), as_list(paths)}), corr);
        settle();
    }
    std::vector<std::int64_t> ids(std::int64_t pid) {
        std::vector<std::int64_t> r;
        on_bus([&] { r = svc->playlist_track_ids(pid); });
        return r;
    }
    static std::vector<std::int64_t> as_ids(const QVariant& v) {
        std::vector<std::int64_t> r;
        for (const auto& x : v.toList()) r.push_back(x.toLongLong());
        return r;
    }
};

}  // namespace vantoli
