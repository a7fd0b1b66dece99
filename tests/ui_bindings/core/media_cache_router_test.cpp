// The media cache router: its commands on a real bus, the listeners and the state they get, bad
// events that change nothing, and the real media cache answering through a desktop-style
// gateway on the GUI thread.

#include "vantoli/ui_bindings/core/media_cache_router.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <fstream>
#include <functional>
#include <limits>
#include <thread>

#include "router_bus_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/backend/cache/media_cache_store.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/media_cache/media_cache_bus_handler.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "support/test_values.h"

namespace vantoli {
namespace {

// Drives the media cache router from both ends: commands are read back from a bus, and events
// change the policy, size and error that it stores and passes to its listeners. The fixture tests
// feed events through event() and find exceptions from a bad payload or a listener in failures().
// The last test uses a real cache service, bus handler and GUI dispatcher instead, so its answers
// arrive later and have to be awaited with pump_until. Each Ear records what one listener was
// told, and its address usually serves as the owner key for adding and removing it.
const qlonglong TWO_GB = 2147483648LL;

// What one listener was called with, in order.
struct Heard {
    MediaCachePolicyMap policy;
    std::int64_t size = 0;
    QString error;
    // Compares all three members, so an expected Heard also catches a stale error or size beside a
    // correct policy.
    bool operator==(const Heard&) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// Heard. Without it a failed comparison would print raw bytes.
void PrintTo(const Heard& h, std::ostream* os) {
    *os << "{";
    for (auto it = h.policy.begin(); it != h.policy.end(); ++it) *os << it.key().toStdString() << ":" << *it << " ";
    *os << "} " << h.size << " \"" << h.error.toStdString() << "\"";
}

// Records the calls made to one listener. The function from fn() captures this, so an Ear must
// neither move nor be destroyed while a notification can still reach it.
struct Ear {
    std::vector<Heard> heard;
    std::vector<std::thread::id> threads;
    std::function<void()> then;  // runs after recording, inside the call
    MediaCacheListener fn() {
        return [this](const MediaCachePolicyMap& p, std::int64_t size, const QString& error) {
            // Stored before the hook runs, so a hook that throws still leaves its call counted.
            heard.push_back({p, size, error});
            threads.push_back(std::this_thread::get_id());
            if (then) then();
        };
    }
    // An Ear that was never called gives the same value as one told of an empty state; where the
    // difference matters, check heard.size().
    Heard last() const { return heard.empty() ? Heard{} : heard.back(); }
};

class MediaCacheRouterTest : public test::RouterBusTest {
protected:
    std::shared_ptr<MediaCacheUIRouter> router = std::make_shared<MediaCacheUIRouter>();
    // TWO_GB is 2^31, one more than a signed 32-bit integer can hold, so a value cut to 32 bits on
    // its way would not compare equal.
    const MediaCachePolicyMap policy{{"max_bytes", TWO_GB}, {"retention_days", 7}};
    const QVariantMap policy_payload{{"max_bytes", TWO_GB}, {"retention_days", 7}};

    void SetUp() override { main.attach_routers({router}); }
};

TEST_F(MediaCacheRouterTest, CommandsGoToTheMediaCacheWithCorrelationZero) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
    };
    // configure converts before it sends: " 12 " becomes 12, 3.9 loses its fraction and becomes 3,
    // and true and false become 1 and 0. clear_all sends a null and an empty list, not an empty
    // payload.
    const std::vector<Case> cases = {
        {"state", [&] { router->request_initial_state(); }, MC_CMD_REQUEST_STATE, {}},
        {"configure", [&] { router->configure(TWO_GB, 7); }, MC_CMD_CONFIGURE, {TWO_GB, 7}},
        {"configure texts and reals", [&] { router->configure(" 12 ", 3.9); }, MC_CMD_CONFIGURE, {12, 3}},
        {"configure booleans", [&] { router->configure(true, false); }, MC_CMD_CONFIGURE, {1, 0}},
        {"clear", [&] { router->clear_all(); }, MC_CMD_CLEAR, {QVariant(), QVariantList{}}},
        {"trim", [&] { router->trim(); }, MC_CMD_TRIM, {}},
    };
    for (const auto& c : cases) {
        c.call();
        const auto sent = take_sent(T_MEDIA_CACHE);
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0]->opcode, c.opcode) << c.name;
        EXPECT_EQ(sent[0]->payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0]->corr_id, 0) << c.name;
    }

    // A value that does not convert raises, and nothing is sent.
    for (const UiArg& bad : {UiArg("ten"), UiArg(test::NaN), UiArg(test::Inf), UiArg(1e300), UiArg(), UiArg(QVariantList{1})}) {
        // Each bad value is tried in both positions beside a valid partner, so a check on just one
        // of the arguments would not be enough to pass.
        EXPECT_THROW(router->configure(bad, 7), Error);
        EXPECT_THROW(router->configure(TWO_GB, bad), Error);
    }
    EXPECT_TRUE(take_sent(T_MEDIA_CACHE).empty());

    // This router was never attached, so its commands convert their arguments and then go nowhere,
    // without raising.
    MediaCacheUIRouter loose;
    EXPECT_NO_THROW(loose.clear_all());
    EXPECT_NO_THROW(loose.configure(1, 2));
    EXPECT_TRUE(take_sent(T_MEDIA_CACHE).empty());

    for (int op : {MCE_STATE, MCE_CLEARED, MCE_ERROR}) EXPECT_TRUE(router->op_filter(op)) << op;
    for (int op : {MC_CMD_REQUEST_STATE, MCE_ENTRY, BLE_STATE}) EXPECT_FALSE(router->op_filter(op)) << op;
}

TEST_F(MediaCacheRouterTest, ListenersFollowTheStateAndTheLastError) {
    Ear a, b;
    // add_listener calls the new listener before it returns, with whatever the router holds at
    // that moment.
    router->add_listener(&a, a.fn());
    EXPECT_EQ(a.heard, std::vector<Heard>{Heard{}});  // before any answer: empty, 0, ""

    router->add_listener(&b, b.fn());
    event(MCE_STATE, QVariantList{policy_payload, 1048576});
    EXPECT_EQ(a.last(), (Heard{policy, 1048576, ""}));
    EXPECT_EQ(b.last(), (Heard{policy, 1048576, ""}));

    struct Case {
        const char* name;
        std::int64_t op;
        QVariant payload;
        Heard heard;
    };
    // The rows run in order on one router, so each starts from what the previous one left. Error
    // rows keep the policy and the 1048576 bytes; state rows replace both and reset the error to
    // "". An error text is taken only from a list of exactly one item: two items, a bare text or
    // an empty list give the default text, while a single null gives "".
    const std::vector<Case> cases = {
        {"error", MCE_ERROR, QVariantList{"Media cache command queue is full"}, {policy, 1048576, "Media cache command queue is full"}},
        {"error empty", MCE_ERROR, QVariantList{}, {policy, 1048576, "Media cache operation failed"}},
        {"error none", MCE_ERROR, QVariant(), {policy, 1048576, "Media cache operation failed"}},
        {"error two values", MCE_ERROR, QVariantList{"a", "b"}, {policy, 1048576, "Media cache operation failed"}},
        {"error a bare text", MCE_ERROR, QVariant("boom"), {policy, 1048576, "Media cache operation failed"}},
        {"error null message", MCE_ERROR, QVariantList{QVariant()}, {policy, 1048576, ""}},
        {"state null", MCE_STATE, QVariantList{QVariant(), QVariant()}, {{}, 0, ""}},
        {"state negative size", MCE_STATE, QVariantList{QVariantMap{{"max_bytes", "5"}}, -5}, {{{"max_bytes", 5}}, 0, ""}},
        {"state fractions", MCE_STATE, QVariantList{QVariantMap{{"retention_days", 2.9}}, 10.7}, {{{"retention_days", 2}}, 10, ""}},
    };
    // State values are converted on the way in: "5" becomes 5, 2.9 becomes 2, 10.7 becomes 10, and
    // a size of -5 is raised to 0.
    for (const auto& c : cases) {
        const std::size_t before = a.heard.size();
        event(c.op, c.payload);
        // Exactly one more call per event, even if nothing changed: several error rows in
        // succession leave the same default text and are still announced.
        ASSERT_EQ(a.heard.size(), before + 1) << c.name;
        EXPECT_EQ(a.last(), c.heard) << c.name;
        EXPECT_EQ(b.last(), c.heard) << c.name;
    }
    EXPECT_TRUE(failures().empty());

    // An error stays until the next state or clear; a listener added meanwhile starts with it.
    event(MCE_ERROR, QVariantList{"disk full"});
    Ear late;
    router->add_listener(&late, late.fn());
    EXPECT_EQ(late.last().error, "disk full");
    const std::size_t heard = a.heard.size();
    // The stored error is wiped without a notification, so listeners already registered still have
    // "disk full" as their last value until another event reaches them.
    event(MCE_CLEARED, QVariantMap{{"removed_entries", 3}});
    EXPECT_EQ(a.heard.size(), heard);  // a clear calls nobody
    EXPECT_EQ(router->error(), "");
    Ear later;
    router->add_listener(&later, later.fn());
    EXPECT_EQ(later.last().error, "");
}

TEST_F(MediaCacheRouterTest, OneRegistrationPerOwnerAndRemovalByOwner) {
    Ear a, again;
    router->add_listener(&a, a.fn());
    // Two functions share the owner key &a, and the first one registered stays. This call runs
    // again.fn() once, but the event below goes to a.fn(), which ends with 2 calls while the other
    // stays at 1.
    router->add_listener(&a, again.fn());  // the same owner: called now, not registered twice
    EXPECT_EQ(a.heard.size(), 1u);
    EXPECT_EQ(again.heard.size(), 1u);
    event(MCE_STATE, QVariantList{QVariantMap(), 1});
    EXPECT_EQ(a.heard.size(), 2u);
    EXPECT_EQ(again.heard.size(), 1u);

    // An owner is just an address, so that of an int will do; removing one that was never added
    // changes nothing.
    int stranger = 0;
    EXPECT_NO_THROW(router->remove_listener(&stranger));
    router->remove_listener(&a);
    event(MCE_STATE, QVariantList{QVariantMap(), 2});
    EXPECT_EQ(a.heard.size(), 2u);

    EXPECT_THROW(router->add_listener(nullptr, a.fn()), TypeError);
    // &a was removed above, so this is not a duplicate registration: the empty function itself is
    // refused.
    EXPECT_THROW(router->add_listener(&a, MediaCacheListener()), TypeError);
}

TEST_F(MediaCacheRouterTest, AThrowingListenerEndsThatNotificationOnly) {
    Ear a, b, c;
    router->add_listener(&a, a.fn());
    router->add_listener(&b, b.fn());
    router->add_listener(&c, c.fn());
    // Listeners are told in the order they were added, so this throw falls after a and before c.
    // Each had one call from being added; a and b now reach 2.
    b.then = [] { throw ValueError("listener failed"); };
    event(MCE_STATE, QVariantList{QVariantMap(), 5});
    EXPECT_EQ(a.heard.size(), 2u);
    EXPECT_EQ(b.heard.size(), 2u);
    EXPECT_EQ(c.heard.size(), 1u);  // after the one that threw: not called
    // The exception does not come out of event(); it is caught on the way and shows up as one
    // failure.
    EXPECT_EQ(failures().size(), 1u);
    EXPECT_EQ(router->size_bytes(), 5);  // the state is kept

    b.then = nullptr;
    event(MCE_STATE, QVariantList{QVariantMap(), 6});
    EXPECT_EQ(c.last().size, 6);

    // Thrown while being added: the caller gets it, the registration stays.
    Ear d;
    d.then = [] { throw ValueError("first call failed"); };
    // Registration comes before the first call, which is why d still hears the 7 sent after this
    // throw.
    EXPECT_THROW(router->add_listener(&d, d.fn()), ValueError);
    d.then = nullptr;
    event(MCE_STATE, QVariantList{QVariantMap(), 7});
    EXPECT_EQ(d.last().size, 7);

    // Listeners added or removed while one is being told wait for the next notification.
    Ear e, f;
    a.then = [&] {
        router->remove_listener(&b);
        router->add_listener(&f, f.fn());
    };
    event(MCE_STATE, QVariantList{QVariantMap(), 8});
    // The hook has to go before the next event. Left in place, it would add f again, and a
    // repeated add calls the listener at once, giving f an extra call.
    a.then = nullptr;
    // b was removed during this pass and still hears 8, because the pass covers the listeners as
    // they stood when it began. With 9 both changes take effect: f hears it and b stays at 8.
    EXPECT_EQ(b.last().size, 8);
    EXPECT_EQ(f.heard.size(), 1u);  // its own first call only
    event(MCE_STATE, QVariantList{QVariantMap(), 9});
    EXPECT_EQ(b.last().size, 8);
    EXPECT_EQ(f.last().size, 9);
}

// A state event that does not convert tells nobody and keeps the error; only a size that fails
// after a good policy leaves that policy stored.
TEST_F(MediaCacheRouterTest, ABadStateEventTellsNobody) {
    Ear a;
    router->add_listener(&a, a.fn());
    // The state has to come before the error, because a good state event clears the error.
    // Together they set the baseline of policy, 100 and "kept" that the bad events are measured
    // against.
    event(MCE_STATE, QVariantList{policy_payload, 100});
    event(MCE_ERROR, QVariantList{"kept"});
    struct Case {
        const char* name;
        QVariant payload;
    };
    // A state payload needs exactly two items, and a policy map whose values convert to integers.
    // A null in place of the whole map is accepted as an empty policy, but a null inside the map
    // is refused.
    const std::vector<Case> cases = {
        {"no payload", QVariant()},
        {"one value", QVariantList{policy_payload}},
        {"three values", QVariantList{policy_payload, 1, 2}},
        {"a map", QVariant(policy_payload)},
        {"policy a list", QVariantList{QVariantList{1}, 1}},
        {"policy value text", QVariantList{QVariantMap{{"max_bytes", "lots"}}, 1}},
        {"policy value NaN", QVariantList{QVariantMap{{"max_bytes", test::NaN}}, 1}},
        {"policy value 1e300", QVariantList{QVariantMap{{"max_bytes", 1e300}}, 1}},
        {"policy value none", QVariantList{QVariantMap{{"max_bytes", QVariant()}}, 1}},
    };
    std::size_t failed = failures().size();
    const std::size_t heard = a.heard.size();
    for (const auto& c : cases) {
        event(MCE_STATE, c.payload);
        // Raising the expected count inside the check makes each row add exactly one failure to
        // those before it.
        EXPECT_EQ(failures().size(), ++failed) << c.name;
        EXPECT_EQ(a.heard.size(), heard) << c.name;
        EXPECT_EQ(router->policy(), policy) << c.name;
        EXPECT_EQ(router->size_bytes(), 100) << c.name;
        EXPECT_EQ(router->error(), "kept") << c.name;
    }
    // The policy is stored before the size is converted, so it becomes {max_bytes: 1} while the
    // size stays at 100. The first pass shows that change; the later ones start with it already
    // made.
    for (const QVariant& size : {QVariant("big"), QVariant(test::Inf), QVariant(QVariantList{1})}) {
        event(MCE_STATE, QVariantList{QVariantMap{{"max_bytes", 1}}, size});
        EXPECT_EQ(failures().size(), ++failed);
        EXPECT_EQ(a.heard.size(), heard);
        EXPECT_EQ(router->policy(), (MediaCachePolicyMap{{"max_bytes", 1}}));
        EXPECT_EQ(router->size_bytes(), 100);
        EXPECT_EQ(router->error(), "kept");
    }
    // A good event afterwards replaces the half-changed state and clears "kept".
    event(MCE_STATE, QVariantList{policy_payload, 200});
    EXPECT_EQ(a.last(), (Heard{policy, 200, ""}));
}

// ---------------------------------------------------------------- with the real media cache

TEST(MediaCacheRouterService, TheWindowsStartUpAndTheSettingsDialogAgainstTheRealCache) {
    QTemporaryDir tmp;
    const std::filesystem::path dir = tmp.path().toStdString() + "/media";
    std::filesystem::create_directories(dir);
    // Set before the service is built and the entry written, so that the clear further down works
    // on the temporary directory.
    set_default_media_cache_dir(dir);
    auto bus = std::make_shared<EventBus>(10000);
    auto cache = std::make_shared<MediaCacheService>();
    MediaCacheBusHandler cache_gateway(bus, cache);

    // One cached entry of 1000 bytes, as a finished session leaves it.
    const auto [data, meta] = cache_paths("http://127.0.0.1/a.mp3", dir);
    MediaCacheManifest m;
    m.url = "http://127.0.0.1/a.mp3";
    m.size = 1000;
    m.chunk_size = 131072;
    // At 131072 bytes per chunk, 1000 bytes fit in chunk 0, so listing that one chunk marks the
    // entry as complete.
    m.completed_chunks = {0};
    m.last_accessed_at = 1e12;
    write_manifest_file(meta, serialize_manifest(m.to_json()));
    // The stream is a temporary and closes at the end of this statement, so the 1000 bytes are
    // written before the cache is asked about them.
    std::ofstream(data, std::ios::binary) << std::string(1000, 'x');

    // Belongs to the test's thread, so the dispatcher brings the events here, and they are
    // delivered while pump_until runs the event loop.
    QObject gui_context;
    auto log = std::make_shared<test::RecordingLogger>();
    auto gateway = std::make_shared<UiBusHandler>(bus, T_UI, log, qt_gui_dispatcher(&gui_context));
    UiBusRouter main(gateway, log);
    auto router = std::make_shared<MediaCacheUIRouter>();
    main.attach_routers({router});

    // The window's start-up: the saved policy first, then the state; both are answered.
    Ear window;
    router->add_listener(&window, window.fn());
    router->configure(3 * 1073741824LL, 14);
    main.request_initial_state();
    // Three calls: one from add_listener, one answer to configure and one to the state request.
    // The answer to configure already carries the size of 1000.
    ASSERT_TRUE(test::pump_until([&] { return window.heard.size() == 3; }));
    EXPECT_EQ(window.heard[1].size, 1000);
    Ear dialog;
    router->add_listener(&dialog, dialog.fn());
    const MediaCachePolicyMap saved{{"max_bytes", 3 * 1073741824LL}, {"retention_days", 14}};
    // The dialog needs no request of its own: add_listener fills it from what the router stored
    // out of the window's answers.
    EXPECT_EQ(dialog.last(), (Heard{saved, 1000, ""}));
    EXPECT_EQ(cache->policy(), (MediaCachePolicy{3 * 1073741824LL, 14}));

    // "Clear all audio cache", then Save with a new policy.
    router->clear_all();
    // The second call comes from a state event that follows the clear, since MCE_CLEARED itself
    // calls no listener.
    ASSERT_TRUE(test::pump_until([&] { return dialog.heard.size() == 2; }));
    EXPECT_EQ(dialog.last(), (Heard{saved, 0, ""}));
    EXPECT_FALSE(std::filesystem::exists(data));
    router->configure(1073741824LL, 1);
    ASSERT_TRUE(test::pump_until([&] { return dialog.heard.size() == 3; }));
    EXPECT_EQ(dialog.last().policy, (MediaCachePolicyMap{{"max_bytes", 1073741824LL}, {"retention_days", 1}}));
    router->remove_listener(&dialog);
    // The service's answers must reach the listener on the GUI thread, which is the thread running
    // this test.
    for (auto id : dialog.threads) EXPECT_EQ(id, std::this_thread::get_id());
    EXPECT_TRUE(log->matching(LogLevel::Error, "UiBusGateway").empty());

    // The handler uses both the bus and the cache, so it stops first; the cache closes last, once
    // the bus that brings it commands has stopped.
    cache_gateway.shutdown();
    bus->shutdown(2.0);
    cache->close();
}

}  // namespace
}  // namespace vantoli
