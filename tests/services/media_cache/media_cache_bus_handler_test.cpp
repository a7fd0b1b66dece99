#include "vantoli/services/media_cache/media_cache_bus_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QTemporaryDir>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/bus_tap.h"
#include "support/full_bus.h"
#include "support/test_values.h"
#include "support/wait.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using test::BusTap;

class MediaCacheBusTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    fs::path dir{tmp.path().toStdString() + "/streams"};
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    BusTap tap{*bus};
    std::shared_ptr<MediaCacheService> svc;
    std::unique_ptr<MediaCacheBusHandler> handler;
    // Set once the test has shut the handler down: nothing answers from then on.
    bool handler_down = false;

    void SetUp() override {
        fs::create_directories(dir);
        set_default_media_cache_dir(dir);
        svc = std::make_shared<MediaCacheService>();
        handler = std::make_unique<MediaCacheBusHandler>(bus, svc);
    }
    void TearDown() override {
        handler->shutdown();
        bus->shutdown(1.0);
        svc->close();
    }

    // A cached entry of `size` bytes with the given chunks, as a finished session leaves it.
    void put_entry(const std::string& url, std::int64_t size, std::vector<std::int64_t> chunks,
                   double accessed = 1e12) {
        const auto [data, meta] = cache_paths(url, dir);
        MediaCacheManifest m;
        m.url = url;
        m.size = size;
        m.chunk_size = 131072;
        m.completed_chunks = std::move(chunks);
        m.last_accessed_at = accessed;
        write_manifest_file(meta, serialize_manifest(m.to_json()));
        std::ofstream(data, std::ios::binary) << std::string(static_cast<size_t>(size), 'x');
    }

    // Posts a request and returns every reply to it (after the bus has settled).
    std::vector<BusMessagePtr> ask(std::int64_t opcode, QVariant payload, std::int64_t corr = 7,
                                   std::int64_t reply_to = 0, std::int64_t sender = 0,
                                   std::size_t expected = 1) {
        bus->post(BusMessage(T_MEDIA_CACHE, opcode, std::move(payload), corr, reply_to, sender));
        auto is_reply = [corr](const BusMessage& m) {
            return m.sender == T_MEDIA_CACHE && m.corr_id == corr;
        };
        if (expected > 0) {
            EXPECT_TRUE(tap.wait_count(is_reply, expected));
        }
        if (!handler_down) {
            // Requests are carried out in order, each answered as it is handled: once a later
            // one is answered, every reply to this one has been posted before it.
            bus->post(BusMessage(T_MEDIA_CACHE, MC_CMD_REQUEST_STATE, QVariant(), corr + 5000));
            EXPECT_TRUE(tap.wait_count([corr](const BusMessage& m) { return m.corr_id == corr + 5000; }, 1));
        }
        // Once down, the handler took no request; whatever was posted so far has been delivered.
        EXPECT_TRUE(tap.settle());
        return tap.matching(is_reply);
    }
};

// Whether this process's thread named `comm` (as the system keeps the name) is in the system
// call that opens a file.
bool thread_opening_a_file(const std::string& comm) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::string name, call;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != comm) continue;
        std::getline(std::ifstream(task.path() / "syscall"), call);
        return call.rfind(std::to_string(SYS_openat) + " ", 0) == 0;
    }
    return false;
}

TEST_F(MediaCacheBusTest, RepliesGoToReplyTargetThenSenderThenUi) {
    struct C {
        std::int64_t reply_to, sender, want;
    };
    std::int64_t corr = 100;
    for (const C& c : std::vector<C>{{0, 0, T_UI}, {0, 20, 20}, {70, 20, 70}}) {
        const auto replies = ask(MC_CMD_REQUEST_STATE, QVariant(), ++corr, c.reply_to, c.sender);
        ASSERT_EQ(replies.size(), 1u);
        const BusMessage& r = *replies[0];
        EXPECT_EQ(r.target, c.want);
        EXPECT_EQ(r.opcode, MCE_STATE);
        EXPECT_EQ(r.reply_to, 0);
        const QVariantList p = r.payload.toList();
        ASSERT_EQ(p.size(), 2);
        EXPECT_EQ(p[0].toMap().value("max_bytes").toLongLong(), 2147483648LL);
        EXPECT_EQ(p[0].toMap().value("retention_days").toLongLong(), 7);
        EXPECT_EQ(p[1].toLongLong(), 0);
    }
}

TEST_F(MediaCacheBusTest, ConfigureStoresThePolicyAndTrimsAtOnce) {
    put_entry("http://h/old.mp3", 1000, {0}, 1.0);  // last used in 1970
    put_entry("http://h/new.mp3", 1000, {0});
    auto r = ask(MC_CMD_CONFIGURE, L({QVariant::fromValue<qlonglong>(2147483648LL), 3}), 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->opcode, MCE_STATE);
    EXPECT_EQ(r[0]->payload.toList()[0].toMap().value("retention_days").toLongLong(), 3);
    EXPECT_EQ(r[0]->payload.toList()[1].toLongLong(), 1000);
    EXPECT_TRUE(svc->status("http://h/old.mp3").empty());

    r = ask(MC_CMD_CONFIGURE, L({-5, 2.9}), 2);
    EXPECT_EQ(svc->policy(), (MediaCachePolicy{0, 2}));
    r = ask(MC_CMD_CONFIGURE, L({" 12 ", "4"}), 3);
    EXPECT_EQ(svc->policy(), (MediaCachePolicy{12, 4}));

    std::int64_t corr = 40;
    for (const QVariant& bad : {QVariant(L({5})), QVariant(L({"many", 3})), QVariant(L({5, QVariant()})),
                                QVariant()}) {
        r = ask(MC_CMD_CONFIGURE, bad, ++corr);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0]->opcode, MCE_ERROR);
        EXPECT_FALSE(r[0]->payload.toList().value(0).toString().isEmpty());
        EXPECT_EQ(svc->policy(), (MediaCachePolicy{12, 4}));
    }
}

TEST_F(MediaCacheBusTest, ClearAnswersWithTheResultInAOneElementTuple) {
    put_entry("http://h/a.mp3", 1000, {0});
    put_entry("http://h/b.mp3", 2000, {0});
    auto r = ask(MC_CMD_CLEAR, L({L({" http://h/a.mp3", "http://h/b.mp3"}), L({"http://h/b.mp3"})}), 1,
                 20, 20, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->opcode, MCE_CLEARED);
    EXPECT_EQ(r[0]->target, 20);
    const QVariantList p = r[0]->payload.toList();
    ASSERT_EQ(p.size(), 1);
    EXPECT_EQ(p[0].toMap().value("removed_entries").toLongLong(), 1);
    EXPECT_EQ(p[0].toMap().value("removed_bytes").toLongLong(), 1000);
    EXPECT_EQ(r[1]->opcode, MCE_STATE);
    EXPECT_EQ(r[1]->payload.toList()[1].toLongLong(), 2000);

    r = ask(MC_CMD_CLEAR, L({QVariantList{}, QVariantList{}}), 2, 0, 0, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->payload.toList()[0].toMap().value("removed_entries").toLongLong(), 0);

    r = ask(MC_CMD_CLEAR, L({QVariant(), QVariant()}), 3, 0, 0, 2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->payload.toList()[0].toMap().value("removed_bytes").toLongLong(), 2000);
    EXPECT_EQ(r[1]->payload.toList()[1].toLongLong(), 0);

    r = ask(MC_CMD_CLEAR, QVariant(), 4);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->opcode, MCE_ERROR);
}

// A clear's answer ends its asker's wait (a playlist's cache clear): on a full bus the worker
// waits for room, and the answer comes.
TEST_F(MediaCacheBusTest, OnAFullBusTheClearIsStillAnswered) {
    put_entry("http://h/a.mp3", 1000, {0});
    const auto cleared = [](const BusMessage& m) {
        return m.sender == T_MEDIA_CACHE && m.opcode == MCE_CLEARED && m.corr_id == 601 && m.target == T_PLAYLISTS_SERVICE;
    };
    test::FullBus full(*bus);
    ASSERT_TRUE(full.fill(BusMessage(T_MEDIA_CACHE, MC_CMD_CLEAR, L({L({"http://h/a.mp3"}), QVariantList{}}), 601,
                                     T_PLAYLISTS_SERVICE, T_PLAYLISTS_SERVICE)));
    EXPECT_TRUE(full.posts_waiting(1)) << "the worker did not wait for room";
    full.release();
    EXPECT_TRUE(tap.wait_count(cleared, 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
    ASSERT_TRUE(full.drained());
}

TEST_F(MediaCacheBusTest, EntryIsThePrefixOrThePlainStatus) {
    put_entry("http://h/p.mp3", 300000, {0, 1});
    auto r = ask(MC_CMD_REQUEST_ENTRY, L({"http://h/p.mp3"}), 1, T_WAVEFORM_SERVICE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->opcode, MCE_ENTRY);
    EXPECT_EQ(r[0]->target, T_WAVEFORM_SERVICE);
    QVariantList p = r[0]->payload.toList();
    ASSERT_EQ(p.size(), 2);
    EXPECT_EQ(p[0].toString(), "http://h/p.mp3");
    QVariantMap e = p[1].toMap();
    EXPECT_EQ(e.value("prefix_bytes").toLongLong(), 262144);
    EXPECT_EQ(e.value("data_path").typeId(), QMetaType::QString);
    EXPECT_EQ(e.value("data_path").toString().toStdString(),
              cache_paths("http://h/p.mp3", dir).first.string());
    EXPECT_EQ(e.value("size").toLongLong(), 300000);
    EXPECT_FALSE(e.value("complete").toBool());

    put_entry("http://h/q.mp3", 300000, {2});  // cached, but not from the start
    r = ask(MC_CMD_REQUEST_ENTRY, L({"http://h/q.mp3"}), 2);
    e = r[0]->payload.toList()[1].toMap();
    EXPECT_FALSE(e.contains("prefix_bytes"));
    EXPECT_EQ(e.value("completed_chunks").toLongLong(), 1);

    r = ask(MC_CMD_REQUEST_ENTRY, L({QVariant()}), 3);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->payload.toList()[0].toString(), "");
    EXPECT_TRUE(r[0]->payload.toList()[1].toMap().isEmpty());

    r = ask(MC_CMD_REQUEST_ENTRY, QVariantList{}, 4);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->opcode, MCE_ERROR);
}

TEST_F(MediaCacheBusTest, UnknownOpcodesAndRequestsAfterShutdownGetNoReply) {
    EXPECT_TRUE(ask(2005, QVariant(), 1, 0, 0, 0).empty());
    EXPECT_EQ(ask(MC_CMD_TRIM, QVariant(), 2).size(), 1u);
    handler->shutdown();
    handler->shutdown();
    handler_down = true;
    EXPECT_TRUE(ask(MC_CMD_REQUEST_STATE, QVariant(), 3, 0, 0, 0).empty());
}

TEST_F(MediaCacheBusTest, FullQueueIsReportedAtOnce) {
    // A named pipe where a manifest should be holds the worker in its size scan until the
    // test opens the pipe's other end.
    const fs::path fifo = dir / "zz-blocking.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    bus->post(BusMessage(T_MEDIA_CACHE, MC_CMD_REQUEST_STATE, QVariant(), 1));
    // The worker has taken the first request once it is in its scan's open of a file (at the
    // last, the pipe's, where it stays).
    ASSERT_TRUE(wait_until([] { return thread_opening_a_file("MediaCacheContr"); }));
    for (int i = 0; i < 257; ++i)
        bus->post(BusMessage(T_MEDIA_CACHE, MC_CMD_REQUEST_STATE, QVariant(), 1000 + i));
    auto is_full = [](const BusMessage& m) {
        return m.opcode == MCE_ERROR &&
               m.payload.toList().value(0).toString() == "Media cache command queue is full";
    };
    EXPECT_TRUE(tap.wait_count(is_full, 1));
    const auto full = tap.matching(is_full);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0]->corr_id, 1256);
    // Unlinked while our end is open, so no later scan meets the pipe again.
    const int w = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(w, 0);
    fs::remove(fifo);
    ::close(w);
    EXPECT_TRUE(tap.wait_opcode(MCE_STATE, 257));
    tap.settle();
    EXPECT_EQ(tap.with_opcode(MCE_STATE).size(), 257u);
}

}  // namespace
}  // namespace vantoli
