// The transport gateway on a real bus: payload checks, dispatch, the state-load request and
// detaching.

#include "vantoli/services/transport/transport_bus_handler.h"

#include <gtest/gtest.h>

#include <QVariantMap>
#include <cmath>
#include <limits>

#include "services/transport/transport_fakes.h"
#include "support/bus_tap.h"
#include "support/full_bus.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using namespace transport_payload;

// An empty optional means the payload is refused, which is not the same as 0. Doubles lose their
// fraction toward zero, so 55.7 gives 55 and -2.9 gives -2, not -3. Text must be a whole number
// with blanks allowed around it, so "12.5" is refused though a double with a fraction is taken.
TEST(TransportPayload, IntegerConversion) {
    struct Case {
        QVariant v;
        std::optional<std::int64_t> want;
    };
    // NaN and infinity must be refused before any cast: C++ leaves the conversion of a double that
    // does not fit the integer type undefined.
    const std::vector<Case> cases{
        {QVariant(7), 7},         {QVariant(55.7), 55},      {QVariant(-2.9), -2},
        {QVariant(true), 1},      {QVariant("12"), 12},      {QVariant(" 12 "), 12},
        {QVariant("12.5"), {}},   {QVariant("abc"), {}},     {QVariant(), {}},
        {QVariant(QVariantList{1}), {}},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), {}},
        {QVariant(std::numeric_limits<double>::infinity()), {}},
    };
    // Lists and invalid values print as empty text here, so a failure on one of them shows only
    // the two optionals.
    for (const auto& c : cases) EXPECT_EQ(to_int(c.v), c.want) << c.v.toString().toStdString();
}

// Numbers and bools are taken as they are and text is parsed. Qt's own parser reads "inf" as
// infinity, so the finite check has to cover parsed text as well as doubles.
TEST(TransportPayload, FloatConversion) {
    struct Case {
        QVariant v;
        std::optional<double> want;
    };
    const std::vector<Case> cases{
        {QVariant(0.25), 0.25},  {QVariant(3), 3.0},         {QVariant("0.5"), 0.5},
        {QVariant(false), 0.0},  {QVariant("half"), {}},     {QVariant(), {}},
        {QVariant(QVariantMap{}), {}},
        {QVariant(std::numeric_limits<double>::quiet_NaN()), {}},
        {QVariant("inf"), {}},
    };
    // Exact comparison is fine: 0.25, 3.0, 0.5 and 0.0 have exact binary forms.
    for (const auto& c : cases) EXPECT_EQ(to_float(c.v), c.want) << c.v.toString().toStdString();
}

// Zero and false become empty text just as a missing value does, while 5 becomes "5". A path sent
// as 0 therefore counts as no path, not as a file named "0".
TEST(TransportPayload, TextConversion) {
    EXPECT_EQ(to_text(QVariant()), "");
    EXPECT_EQ(to_text(QVariant("")), "");
    EXPECT_EQ(to_text(QVariant(0)), "");
    EXPECT_EQ(to_text(QVariant(false)), "");
    EXPECT_EQ(to_text(QVariant("/a b/c.mp3")), "/a b/c.mp3");
    EXPECT_EQ(to_text(QVariant(5)), "5");
    // Qt keeps QVariantList and QStringList as different types, so both are tried. Text is never
    // split at its commas.
    EXPECT_TRUE(as_tuple(QVariant(QVariantList{1, 2})).has_value());
    EXPECT_TRUE(as_tuple(QVariant(QStringList{"a"})).has_value());
    EXPECT_FALSE(as_tuple(QVariant("a,b")).has_value());
    EXPECT_FALSE(as_tuple(QVariant(QVariantMap{})).has_value());
}

// The service, its gateway and the bus are real; the back end, the source tools and the cache view
// are fakes that the tests script and inspect. Tests post commands, drain, then read the playback
// state or the fakes' records.
class TransportGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        tools->default_facts = {};  // the probe knows nothing: metadata decides
        // The probe's 100 s is what turns a start share of 0.5 into position 50 in the tests
        // below.
        tools->facts[KNOWN.toStdString()] = {2, 100.0, 44100};
        TransportService::Options o;
        o.progress_period_ms = 20;
        o.media_cache = service;
        o.media_cache_view = cache;
        o.backend_manager = make_fake_manager(script);
        o.media_source_tools = tools;
        svc = TransportService::create(bus, o);
    }
    // The service goes first, while the bus still runs. The lifetime test further down covers a
    // bus that goes first.
    void TearDown() override {
        release(svc);
        bus.shutdown(2.0);
    }
    // Returns before the command has run, so a test must drain before it looks at the result.
    void post(std::int64_t opcode, const QVariant& payload, std::int64_t corr = 0,
              std::int64_t reply_to = 0) {
        bus.post(BusMessage(T_TRANSPORT, opcode, payload, corr, reply_to, T_UI));
    }
    // Waits until the bus has delivered and the gateway has run everything posted so far.
    void drain() {
        // A message crosses two queues, the bus and then the gateway's command queue. The marker
        // may only be queued once the bus has delivered; put in earlier, it could overtake
        // commands still on their way. A failed assertion here leaves drain but not the calling
        // test.
        rec.sync();
        Event done;
        ASSERT_TRUE(svc->bus_handler().enqueue([&] { done.set(); }));
        ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
    }

    const QString KNOWN = QStringLiteral("/m/known.mp3");  // 100 s
    const QString BARE = QStringLiteral("/m/bare.mp3");    // facts from metadata only
    // Must stay above the recorder, which is built on it: members are constructed in the order
    // they are declared and destroyed in reverse.
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<MediaCacheService> service = std::make_shared<MediaCacheService>();
    std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
    std::shared_ptr<FakeSourceTools> tools = std::make_shared<FakeSourceTools>();
    std::shared_ptr<TransportService> svc;
};

// After playlist, track and path come an optional start share and an optional metadata map; either
// may stand without the other.
TEST_F(TransportGatewayTest, PlayPayloadForms) {
    const QVariantMap m10{{"dur_ms", 10000}}, m20{{"dur_ms", 20000}}, m40{{"dur_ms", 40000}};
    struct Case {
        QVariantList payload;
        double want_duration, want_position;
    };
    // With 0.25 and 40000 ms the track lasts 40 s and starts at 10 s. Of two maps the later wins,
    // giving 20 s. A trailing 3 that is no map is ignored, and the last row goes through the
    // conversions tested above: "7" gives 7, 12.9 gives 12.
    const std::vector<Case> cases{
        {{7, 12, KNOWN}, 100, 0},
        {{7, 12, KNOWN, 0.5}, 100, 50},
        {{7, 12, BARE, m10}, 10, 0},
        {{7, 12, BARE, 0.25, m40}, 40, 10},
        {{7, 12, BARE, m10, m20}, 20, 0},
        {{7, 12, KNOWN, 0.25, 3}, 100, 25},
        {{"7", 12.9, KNOWN, "0.5"}, 100, 50},
    };
    // The cases share one service, so each play also has to replace the track of the case before
    // it.
    for (const auto& c : cases) {
        post(TR_CMD_PLAY, c.payload);
        drain();
        const auto pb = svc->playback();
        EXPECT_EQ(pb.playlist_id, 7);
        EXPECT_EQ(pb.track_id, 12);
        EXPECT_DOUBLE_EQ(pb.duration_sec, c.want_duration) << c.payload.size();
        EXPECT_DOUBLE_EQ(pb.position_sec, c.want_position) << c.payload.size();
    }
}

TEST_F(TransportGatewayTest, MalformedPayloadsAreDroppedAndTheBusGoesOn) {
    // Ids 1 and 2 differ from the 7 and 12 in the junk, so a bad play that got through would show
    // in the playback state.
    post(TR_CMD_PLAY, QVariantList{1, 2, KNOWN});
    drain();
    const int starts = script->start_count();
    // An absent start share is fine, but one that is present and empty or not a number refuses the
    // whole play. A seek needs a list of exactly one finite number; a bare 0.5 is refused.
    const std::vector<std::pair<std::int64_t, QVariant>> junk{
        {TR_CMD_PLAY, QVariantList{7, 12}},
        {TR_CMD_PLAY, QVariantList{7, 12, KNOWN, QVariant()}},
        {TR_CMD_PLAY, QVariantList{"seven", 12, KNOWN}},
        {TR_CMD_PLAY, QVariantList{7, 12, KNOWN, "half"}},
        {TR_CMD_PLAY, QVariant("7,12,/m/known.mp3")},
        {TR_CMD_PLAY, QVariant()},
        {TR_CMD_PLAY, QVariantList{7, 12, QVariant()}},  // a none path: empty, ignored
        {TR_CMD_SEEK, QVariantList{0.5, 1}},
        {TR_CMD_SEEK, QVariantList{}},
        {TR_CMD_SEEK, QVariantList{"far"}},
        {TR_CMD_SEEK, QVariantList{std::numeric_limits<double>::quiet_NaN()}},
        {TR_CMD_SEEK, QVariant(0.5)},
        {PLE_NEXT_PEEKED, QVariantList{1, 2, 3, 4}},
        {PLE_NEXT_PEEKED, QVariant(42)},
        {TRE_PROGRESS, QVariantList{0.5}},  // an event sent here by mistake
        {9999, QVariant()},
    };
    for (const auto& [op, payload] : junk) post(op, payload);
    drain();
    EXPECT_EQ(script->start_count(), starts) << "nothing was started or restarted";
    EXPECT_EQ(svc->playback().playlist_id, 1);
    EXPECT_EQ(svc->playback().track_id, 2);
    // The transport still works.
    post(TR_CMD_SEEK, QVariantList{0.5});
    drain();
    // The scripted back end records the seek as a start at 0.5 of 100 s.
    EXPECT_EQ(script->start_positions().back(), 50.0);
    post(TR_CMD_STOP, QVariant("ignored payload"));
    drain();
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

// Play and pause are posted without a drain between them, so this also relies on commands running
// in the order they were posted.
TEST_F(TransportGatewayTest, PauseResumeAndStopIgnoreTheirPayloads) {
    post(TR_CMD_PLAY, QVariantList{1, 2, KNOWN});
    post(TR_CMD_PAUSE, QVariantList{1, 2, 3});
    drain();
    EXPECT_EQ(svc->playback().state, TR_STATE_PAUSED);
    post(TR_CMD_RESUME, QVariantList{1});
    post(TR_CMD_RESUME, QVariant());  // already playing: nothing more
    drain();
    EXPECT_EQ(svc->playback().state, TR_STATE_PLAYING);
    post(TR_CMD_STOP, QVariant());
    drain();
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

TEST_F(TransportGatewayTest, NextPeekedAnswersReachThePrefetch) {
    const QString net = "http://127.0.0.1:9/b/ch01.mp3";
    post(TR_CMD_PLAY, QVariantList{1, 2, net});
    drain();
    // Drain shows that the play command ran, not that its announcement has been recorded, hence
    // the wait. Element 3 of the announcement is the state.
    ASSERT_TRUE(rec.wait_for([](auto& rs) {
        for (auto& r : rs)
            if (r.opcode == TRE_PLAYBACK_STATE_CHANGED && r.list().at(3).toInt() == TR_STATE_PLAYING) return true;
        return false;
    }));
    post(PLE_NEXT_PEEKED, QVariantList{1, 2, 3, 4});  // too short: nothing
    drain();
    EXPECT_TRUE(cache->buffers.empty());
    // The first two ids name the playing track, the next two the one to come. A last element that
    // is no map is ignored and the address is still used.
    post(PLE_NEXT_PEEKED, QVariantList{1, 2, 3, 4, "http://127.0.0.1:9/b/ch02.mp3", "not a map"});
    // Drain covers just the command queue, so the end of the warm-up is awaited on its own. A
    // single buffer then also proves that the short answer added none.
    ASSERT_TRUE(tools->warm_done.wait_for(HANG_GUARD_SEC));
    std::lock_guard g(cache->m);
    ASSERT_EQ(cache->buffers.size(), 1u);
    EXPECT_EQ(cache->buffers[0].url, "http://127.0.0.1:9/b/ch02.mp3");
}

// The answers someone waits for (the state blob a save asks for, the state a user interface or
// the quit asks for, the stored blob storage is to copy) come from the command thread, which
// waits for room on a full bus.
TEST_F(TransportGatewayTest, OnAFullBusTheAnswersStillArrive) {
    test::BusTap tap(bus);
    struct Case {
        const char* name;
        BusMessage trigger;
        std::int64_t opcode;
    };
    const Case cases[] = {
        {"the state blob", BusMessage(T_TRANSPORT, TR_EXPORT_STATE_BYTES, QVariantList{}, 701, T_APP_CONTEXT, 0),
         TR_STATE_BYTES},
        {"the state", BusMessage(T_TRANSPORT, TR_CMD_REQUEST_STATE, QVariantList{}, 702, T_UI, T_APP_CONTEXT), TRE_STATE},
        // Its first post: a stored blob that is no settings object at all goes back for a copy.
        {"a stored blob it cannot read", BusMessage(T_TRANSPORT, TR_IMPORT_STATE_BYTES, QVariantList{QByteArray("[1, 2]")},
                                                    703, 0, T_STORAGE),
         ST_SET_ASIDE_BLOB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto arrived = [&c](const BusMessage& m) { return m.sender == T_TRANSPORT && m.opcode == c.opcode; };
        // The tap keeps messages from earlier cases, so the wait is for one more than it holds
        // now.
        const std::size_t before = tap.matching(arrived).size();
        test::FullBus full(bus);
        ASSERT_TRUE(full.fill(c.trigger));
        // Must be checked before the release. Otherwise an answer posted after room came back
        // would pass without the full bus having been met.
        EXPECT_TRUE(full.posts_waiting(1)) << "the command thread did not wait for room";
        full.release();
        EXPECT_TRUE(tap.wait_count(arrived, before + 1, test::FullBus::HANG_GUARD_SEC)) << "it was lost";
        // The bus has to be empty again before the next case fills it.
        ASSERT_TRUE(full.drained());
    }
}

// The two numbers differ so that a swap of correlation id and reply address would show.
TEST_F(TransportGatewayTest, PublishPostsWithTheTransportAsSender) {
    svc->bus_handler().publish(T_UI, TRE_STATE, QVariantList{1}, 5, 7);
    rec.sync();
    const auto r = rec.of(T_UI, TRE_STATE);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sender, T_TRANSPORT);
    EXPECT_EQ(r[0].corr_id, 5);
    EXPECT_EQ(r[0].reply_to, 7);
}

// The second shutdown must do nothing. Publishing does not go through the closed command queue, so
// it still works.
TEST_F(TransportGatewayTest, AfterShutdownNothingIsHandledButPublishWorks) {
    svc->bus_handler().shutdown();
    svc->bus_handler().shutdown();
    post(TR_CMD_PLAY, QVariantList{1, 2, KNOWN});
    rec.sync();
    // Drain cannot be used once the queue refuses work, so the test gives a wrongly handled play
    // some time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(script->start_count(), 0);
    EXPECT_FALSE(svc->bus_handler().enqueue([] {}));
    svc->bus_handler().publish(T_UI, TRE_ERROR, QVariantList{"late"});
    rec.sync();
    EXPECT_EQ(rec.count(T_UI, TRE_ERROR), 1);
}

// The last argument turns the request on. Exactly one is expected on the whole bus, so the
// fixture's own gateway must not have sent any.
TEST_F(TransportGatewayTest, AutomaticLoadRequestsTheStoredState) {
    TransportBusHandler extra(bus, svc, nullptr, true);
    rec.sync();
    const auto loads = rec.of(T_STORAGE, ST_LOAD_BLOB);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].list(), QVariantList{STORE_KEY_TRANSPORT});
    EXPECT_EQ(loads[0].corr_id, 3);
    EXPECT_EQ(loads[0].reply_to, 0);
    EXPECT_EQ(loads[0].sender, T_TRANSPORT);
    extra.shutdown();
}

TEST_F(TransportGatewayTest, BusThreadIsNeverHeldByASlowStart) {
    // A start that waits on its device keeps the command thread busy, not the bus.
    OpenOnExit device;
    script->with([&](auto& s) { s.start_gate = device.gate; return 0; });
    post(TR_CMD_PLAY, QVariantList{1, 2, KNOWN});
    // The stop is posted only once the play is inside the blocked start. The sync then succeeds
    // with the gate still shut, and after the gate opens the queued stop runs last.
    ASSERT_TRUE(script->start_entered.wait_for(HANG_GUARD_SEC));
    post(TR_CMD_STOP, QVariant());
    ASSERT_TRUE(rec.sync()) << "the bus waited for the play";
    device.gate->set();
    drain();
    EXPECT_EQ(svc->playback().state, TR_STATE_STOPPED);
}

// A command still running when the bus is gone (the gateway's shutdown gave up waiting for it,
// and the program went on to free the bus, as its end does) posts into nothing, and the gateway
// that ends after it unsubscribes from nothing: neither touches the freed bus.
TEST(TransportGatewayLifetime, ACommandThatOutlivesTheBusPostsAndUnsubscribesIntoNothing) {
    auto bus = std::make_unique<EventBus>();
    // The empty weak pointer is enough: the test uses the queue and publish, neither of which
    // needs a service here.
    auto gateway = std::make_unique<TransportBusHandler>(*bus, std::weak_ptr<TransportService>{});
    TransportBusHandler* g = gateway.get();
    Event running, release, published;
    ASSERT_TRUE(g->enqueue([&] {
        running.set();
        release.wait();
        g->publish(T_UI, TRE_ERROR, QVariantList{"late"});
        published.set();
    }));
    // The order matters: the command is running before the bus is freed, and has published before
    // the gateway is destroyed, since it uses the gateway through a plain pointer. There is no
    // expectation to fail; a touch of the freed bus would show as a crash or a sanitizer report.
    running.wait();
    bus.reset();
    release.set();
    published.wait();
    gateway.reset();
}

}  // namespace
}  // namespace vantoli
