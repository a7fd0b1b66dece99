// The VST router: its requests on a real bus, each effects event's conversion and fallbacks, bad
// values that fail the message before the view is called, and the chain of the real effects
// service with the gain plug-in, driven through the router.

#include "vantoli/ui_bindings/core/vst_router.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <functional>
#include <limits>
#include <thread>

#include "router_bus_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "support/vst_fixtures.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/vst/vst_service.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "support/test_values.h"

namespace vantoli {
namespace {

using test::RecordingVstView;


// Fixture that joins a real router, through the base fixture's bus, to a view that records its
// calls. Requests are read back as the messages sent to the transport, and events as the recorded
// view calls.
class VstRouterTest : public test::RouterBusTest {
protected:
    // Only the address matters: the router keeps it and must hand the same pointer back from
    // adapter().
    int adapter = 0;
    std::shared_ptr<RecordingVstView> view = std::make_shared<RecordingVstView>();
    // Members are initialised in the order they are declared, so adapter and view must stay above
    // the router that takes them.
    std::shared_ptr<VstUIRouter> router = std::make_shared<VstUIRouter>(&adapter, view);

    // Attaching is what gives the router its way to the bus. A router that is not attached accepts
    // requests and posts nothing, as the next test shows.
    void SetUp() override { main.attach_routers({router}); }
};

// Each row makes one request and then checks opcode, payload, correlation id and reply topic of
// the message that left. The payload column shows the converted form: an omitted index goes out as
// -1, the text "2" as the number 2, the real 0.0 as 0 and the preset 3 as the text "3".
TEST_F(VstRouterTest, RequestsGoToTheTransportWithPluginIdsAsText) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
        // Stays 0 for every row but "close", the one request here that is given a correlation id.
        std::int64_t corr = 0;
    };
    const QStringList two{"/usr/lib/vst", "/opt/vst"};
    // An empty UiArg stands for no value and becomes empty text where an id or a name is expected.
    // The folder list is wrapped in a QVariant so that it stays one element of the payload, and no
    // folders and an empty list both send that one empty list.
    const std::vector<Case> cases = {
        {"state", [&] { router->request_initial_state(); }, VST_CMD_REQUEST_STATE, {}},
        {"state, cached scan", [] {}, VST_CMD_SCAN_REQUEST_CACHED, {}},
        {"add", [&] { router->request_add_plugin("/vst/gain.so"); }, VST_CMD_ADD_PLUGIN, {"/vst/gain.so", -1}},
        {"add at", [&] { router->request_add_plugin("/vst/gain.so", "2"); }, VST_CMD_ADD_PLUGIN, {"/vst/gain.so", 2}},
        {"move", [&] { router->request_move_plugin("abc", 0.0); }, VST_CMD_MOVE_PLUGIN, {"abc", 0}},
        {"remove", [&] { router->request_remove_plugin("abc"); }, VST_CMD_REMOVE_PLUGIN, {"abc"}},
        {"remove none", [&] { router->request_remove_plugin(UiArg()); }, VST_CMD_REMOVE_PLUGIN, {""}},
        {"open", [&] { router->request_open_editor("abc", std::uint64_t{0x5a00007}); }, VST_CMD_OPEN_EDITOR,
         {"abc", 0x5a00007}},
        {"close", [&] { router->request_close_editor("abc", 7); }, VST_CMD_CLOSE_EDITOR, {"abc"}, 7},
        {"close no corr", [&] { router->request_close_editor("abc"); }, VST_CMD_CLOSE_EDITOR, {"abc"}, 0},
        {"rect", [&] { router->request_query_editor_rect("abc"); }, VST_CMD_QUERY_EDITOR_RECT, {"abc"}},
        {"presets", [&] { router->request_list_presets("abc"); }, VST_CMD_LIST_PRESETS, {"abc"}},
        {"save", [&] { router->request_save_preset("abc", "Warm"); }, VST_CMD_SAVE_PRESET, {"abc", "Warm"}},
        {"save none", [&] { router->request_save_preset(UiArg(), UiArg()); }, VST_CMD_SAVE_PRESET, {"", ""}},
        {"delete", [&] { router->request_delete_preset("abc", "Warm"); }, VST_CMD_DELETE_PRESET, {"abc", "Warm"}},
        {"apply", [&] { router->request_apply_preset("abc", 3); }, VST_CMD_APPLY_PRESET, {"abc", "3"}},
        {"scan", [&] { router->request_scan_start(); }, VST_CMD_SCAN_START, {QVariant(QVariantList{})}},
        {"scan empty", [&] { router->request_scan_start(QStringList{}); }, VST_CMD_SCAN_START, {QVariant(QVariantList{})}},
        {"scan two", [&] { router->request_scan_start(two); }, VST_CMD_SCAN_START,
         {QVariant(QVariantList{"/usr/lib/vst", "/opt/vst"})}},
    };
    for (const auto& c : cases) {
        c.call();
        // Taking the messages also empties the store, so each row sees only what its own call
        // sent.
        const auto sent = take_sent(T_TRANSPORT);
        // request_initial_state is the one request that posts two messages, so it is checked here
        // and kept away from the single-message checks below.
        if (c.opcode == VST_CMD_REQUEST_STATE) {
            // Two messages: the chain, then the cached scan (the next case).
            ASSERT_EQ(sent.size(), 2u);
            EXPECT_EQ(sent[0]->opcode, VST_CMD_REQUEST_STATE);
            EXPECT_EQ(sent[1]->opcode, VST_CMD_SCAN_REQUEST_CACHED);
            EXPECT_EQ(sent[1]->payload.toList(), QVariantList{});
            continue;
        }
        // The call of this row does nothing, as its message was checked together with the row
        // before. Without the skip the size check below would fail on an empty list.
        if (c.opcode == VST_CMD_SCAN_REQUEST_CACHED) continue;
        // An assertion that stops the test, because the lines below index the first message.
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0]->opcode, c.opcode) << c.name;
        EXPECT_EQ(sent[0]->payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0]->corr_id, c.corr) << c.name;
        EXPECT_EQ(sent[0]->reply_to, T_UI) << c.name;
    }
    EXPECT_EQ(router->adapter(), &adapter);
}

// Arguments are converted before the message is built, so a bad one throws to the caller and
// leaves the bus untouched. This is stricter than the empty ids and names above, which become
// empty text.
TEST_F(VstRouterTest, RequestArgumentsThatDoNotConvertRaiseBeforeAnythingIsPosted) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // An empty UiArg given as the index is refused, although leaving the index out means -1. The
    // window id must fit a signed 64-bit number: 1 << 63 is 9223372036854775808, one more than the
    // largest such value, so it is refused although it is a valid unsigned number.
    const std::vector<Case> cases = {
        {"index text", [&] { router->request_add_plugin("/x.so", "last"); }},
        {"index none", [&] { router->request_add_plugin("/x.so", UiArg()); }},
        {"new index NaN", [&] { router->request_move_plugin("abc", test::NaN); }},
        {"new index 1e300", [&] { router->request_move_plugin("abc", 1e300); }},
        {"window infinity", [&] { router->request_open_editor("abc", test::Inf); }},
        {"window past the signed range", [&] { router->request_open_editor("abc", std::uint64_t{1} << 63); }},
        {"window list", [&] { router->request_open_editor("abc", QVariantList{1}); }},
        {"corr text", [&] { router->request_close_editor("abc", "seven"); }},
        {"folders a number", [&] { router->request_scan_start(5); }},
        {"folders a map", [&] { router->request_scan_start(QVariantMap{{"a", 1}}); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), Error) << c.name;
    // One check after all rows is enough, since a message posted by any of them would still be
    // waiting here.
    EXPECT_TRUE(take_sent(T_TRANSPORT).empty());

    // This router is never attached, so its valid requests must neither throw nor reach the
    // transport topic.
    VstUIRouter loose(nullptr, view);
    EXPECT_NO_THROW(loose.request_remove_plugin("abc"));
    EXPECT_NO_THROW(loose.request_initial_state());
    EXPECT_TRUE(take_sent(T_TRANSPORT).empty());

    // Walking from the first event to the last relies on the event opcodes being consecutive. A
    // new event placed outside this span would not be covered by the loop.
    for (int op = VST_EV_STATE_CHANGED; op <= VST_EV_PRESETS; ++op) EXPECT_TRUE(router->op_filter(op)) << op;
    // The filter must refuse a command of the effects themselves and an event of another service,
    // not only numbers outside the span.
    for (int op : {VST_CMD_REQUEST_STATE, 1149, 1157, TRE_STATE}) EXPECT_FALSE(router->op_filter(op)) << op;
}

// Each row sends one event and names the view call it must become, or no call at all. The rows
// mark the line between payloads that get a fallback and payloads that are dropped without a word.
TEST_F(VstRouterTest, EventsBecomeOneViewCallOrTheirFallback) {
    const QVariantList chain{QVariantList{"a1", "Gain", "/vst/gain.so"}, QVariantList{"b2", "Eq", "/vst/eq.so"}};
    struct Case {
        const char* name;
        std::int64_t op;
        QVariant payload;
        std::int64_t corr;
        std::vector<std::string> calls;
        QVariantList args;
    };
    // Chain, scan list, status and error have a fallback: a chain payload without exactly one
    // value shows an empty chain, and an error with two values is shown as the text "('a', 2)".
    // The rect needs exactly four values and the presets three, otherwise nothing is called. The
    // rect's second value is not passed on, and 480.9 is cut to 480. The id of a closed editor
    // falls back to empty text, while its second argument is the message's correlation id.
    const std::vector<Case> cases = {
        {"chain", VST_EV_STATE_CHANGED, QVariantList{QVariant(chain)}, 0, {"set_chain_items"}, {QVariant(chain)}},
        {"chain empty payload", VST_EV_STATE_CHANGED, QVariantList{}, 0, {"set_chain_items"}, {QVariant(QVariantList{})}},
        {"chain none", VST_EV_STATE_CHANGED, QVariantList{QVariant()}, 0, {"set_chain_items"}, {QVariant(QVariantList{})}},
        {"chain no payload", VST_EV_STATE_CHANGED, QVariant(), 0, {"set_chain_items"}, {QVariant(QVariantList{})}},
        {"chain two values", VST_EV_STATE_CHANGED, QVariantList{chain, 1}, 0, {"set_chain_items"}, {QVariant(QVariantList{})}},
        {"error", VST_EV_ERROR, QVariantList{"Plugin not found"}, 0, {"show_error"}, {"Plugin not found"}},
        {"error none", VST_EV_ERROR, QVariantList{QVariant()}, 0, {"show_error"}, {""}},
        {"error bare text", VST_EV_ERROR, QVariant("bad"), 0, {"show_error"}, {"bad"}},
        {"error two values", VST_EV_ERROR, QVariantList{"a", 2}, 0, {"show_error"}, {"('a', 2)"}},
        {"error no payload", VST_EV_ERROR, QVariant(), 0, {"show_error"}, {""}},
        {"status", VST_EV_SCAN_STATUS, QVariantList{"Scanning 3/9"}, 0, {"set_scan_status"}, {"Scanning 3/9"}},
        {"status empty", VST_EV_SCAN_STATUS, QVariantList{}, 0, {"set_scan_status"}, {""}},
        {"scan list", VST_EV_SCAN_LIST, QVariantList{QVariant(QVariantList{QVariantMap{{"path", "/x.so"}}})}, 0,
         {"set_scan_items"}, {QVariant(QVariantList{QVariantMap{{"path", "/x.so"}}})}},
        {"scan list none", VST_EV_SCAN_LIST, QVariantList{QVariant()}, 0, {"set_scan_items"}, {QVariant(QVariantList{})}},
        {"rect", VST_EV_EDITOR_RECT, QVariantList{"abc", 2, 640, 480}, 0, {"on_editor_rect"}, {"abc", 640, 480}},
        {"rect texts and reals", VST_EV_EDITOR_RECT, QVariantList{QVariant(), 2, "640", 480.9}, 0,
         {"on_editor_rect"}, {"", 640, 480}},
        {"rect three values", VST_EV_EDITOR_RECT, QVariantList{"abc", 640, 480}, 0, {}, {}},
        {"rect five values", VST_EV_EDITOR_RECT, QVariantList{"abc", 2, 640, 480, 1}, 0, {}, {}},
        {"rect no payload", VST_EV_EDITOR_RECT, QVariant(), 0, {}, {}},
        {"closed", VST_EV_EDITOR_CLOSED, QVariantList{"abc"}, 7, {"on_editor_closed"}, {"abc", 7}},
        {"closed corr 0", VST_EV_EDITOR_CLOSED, QVariantList{"abc"}, 0, {"on_editor_closed"}, {"abc", 0}},
        {"closed empty id", VST_EV_EDITOR_CLOSED, QVariantList{""}, 9, {"on_editor_closed"}, {"", 9}},
        {"closed no payload", VST_EV_EDITOR_CLOSED, QVariant(), 9, {"on_editor_closed"}, {"", 9}},
        {"presets", VST_EV_PRESETS, QVariantList{"abc", "Warm", QVariantList{"Warm", "Cold"}}, 0, {"on_presets"},
         {"abc", "Warm", QVariantList{"Warm", "Cold"}}},
        {"presets nulls", VST_EV_PRESETS, QVariantList{"abc", QVariant(), QVariant()}, 0, {"on_presets"},
         {"abc", "", QVariantList{}}},
        {"presets two values", VST_EV_PRESETS, QVariantList{"abc", "Warm"}, 0, {}, {}},
        {"presets a map", VST_EV_PRESETS, QVariant(QVariantMap{{"abc", 1}}), 0, {}, {}},
        {"not an effects event", TRE_STATE, QVariantList{}, 0, {}, {}},
    };
    for (const auto& c : cases) {
        // Cleared for each row, so that the first recorded call below belongs to this event.
        view->clear();
        if (c.op == TRE_STATE) {
            router->on_bus_msg(BusMessage(T_UI, c.op, c.payload));  // the filter keeps it away; directly too
        } else {
            event(c.op, c.payload, c.corr);
        }
        // Compares the whole list of names, so an extra call fails as well as a missing one. It
        // stops the test on a mismatch, because the first call is indexed next.
        ASSERT_EQ(view->names(), c.calls) << c.name;
        if (!c.calls.empty()) {
            EXPECT_EQ(view->calls()[0].args, c.args) << c.name;
        }
    }
    // Neither a fallback nor a dropped payload may count as a failure.
    EXPECT_TRUE(failures().empty());
}

// Values that are there but do not convert fail their own message before the view is called;
// the next message is handled as usual. A view lacking an operation reads nothing.
TEST_F(VstRouterTest, BadValuesFailThatMessageOnlyAndMissingOperationsReadNothing) {
    struct Case {
        const char* name;
        std::int64_t op;
        QVariant payload;
    };
    // Each row has the right number of values, so it passes the length check and fails in the
    // conversion of one of them. A null height fails here, unlike a null error text or preset
    // name, which become empty text.
    const std::vector<Case> cases = {
        {"chain not a sequence", VST_EV_STATE_CHANGED, QVariantList{"a1"}},
        {"scan list a map", VST_EV_SCAN_LIST, QVariantList{QVariant(QVariantMap{{"a", 1}})}},
        {"width text", VST_EV_EDITOR_RECT, QVariantList{"abc", 0, "wide", 480}},
        {"height NaN", VST_EV_EDITOR_RECT, QVariantList{"abc", 0, 640, test::NaN}},
        {"width 1e300", VST_EV_EDITOR_RECT, QVariantList{"abc", 0, 1e300, 480}},
        {"height none", VST_EV_EDITOR_RECT, QVariantList{"abc", 0, 640, QVariant()}},
        {"presets a number", VST_EV_PRESETS, QVariantList{"abc", "x", 5}},
    };
    // The failures add up over the whole test, so this running count is raised just where one more
    // is expected.
    std::size_t failed = 0;
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        EXPECT_TRUE(view->calls().empty()) << c.name;
        // Exactly one new failure per row: the first row expects 1 and the seventh expects 7.
        EXPECT_EQ(failures().size(), ++failed) << c.name;
        // A good event right after the bad one shows that the failure did not stop the delivery.
        event(VST_EV_SCAN_STATUS, QVariantList{"next"});
        EXPECT_EQ(view->names(), std::vector<std::string>{"set_scan_status"}) << c.name;
    }

    view->clear();
    // The view records the call before it throws, so show_error appears among the names although
    // it failed. It adds one to the count, which is now 8.
    view->make_throw("show_error");
    event(VST_EV_ERROR, QVariantList{"x"});
    event(VST_EV_SCAN_STATUS, QVariantList{"after"});
    EXPECT_EQ(view->names(), (std::vector<std::string>{"show_error", "set_scan_status"}));
    EXPECT_EQ(failures().size(), ++failed);

    view->clear();
    // These are the four operations that the rows above lead to. With them gone the same bad
    // payloads must cause no failure, which shows that the router asks for the operation before it
    // converts anything.
    for (const char* op : {"set_chain_items", "set_scan_items", "on_editor_rect", "on_presets"}) view->switch_off(op);
    for (const auto& c : cases) event(c.op, c.payload);
    EXPECT_TRUE(view->calls().empty());
    // The count is compared without raising it: still 8 after all seven bad payloads were sent
    // again.
    EXPECT_EQ(failures().size(), failed);

    // Without a view nothing is read at all.
    VstUIRouter blind(&adapter, nullptr);
    // The router is called directly, without the bus to contain an exception, so a conversion
    // error would surface here. The payload has four values, the right length for a rect, with a
    // width and a height that cannot be converted.
    for (int op = VST_EV_STATE_CHANGED; op <= VST_EV_PRESETS; ++op)
        EXPECT_NO_THROW(blind.on_bus_msg(BusMessage(T_UI, op, QVariantList{"abc", 0, "x", test::NaN}))) << op;
}

// ---------------------------------------------------------------- with the real effects service

// Stands in for the transport's effects commands, which are not carried out on the bus yet: it
// takes the chain commands off the bus, runs them on the real effects service on the GUI thread
// (where the transport runs its effects work once the desktop window has given it its
// dispatcher), and answers with the chain or the error.
class EffectsPeer {
public:
    // Bus and service are held by reference and must outlive the peer. The bus handler does no
    // work itself: it hands the message to the GUI dispatcher, and the captured shared pointer
    // keeps the message alive until run is called.
    EffectsPeer(EventBus& bus, VstService& svc, GuiDispatcher gui) : _bus(bus), _svc(svc), _gui(std::move(gui)) {
        _id = bus.subscribe(T_TRANSPORT, [this](const BusMessagePtr& m) {
            _gui([this, m] { run(*m); });
        });
    }
    // The handler captures this, so it has to be off the bus before the members go away.
    ~EffectsPeer() { _bus.unsubscribe_and_wait(T_TRANSPORT, _id); }

private:
    // Carries out one command and posts one answer: the whole chain on success or the error text
    // on failure. An opcode that is not listed gets no answer.
    void run(const BusMessage& m) {
        const QVariantList p = m.payload.toList();
        try {
            switch (m.opcode) {
                // Nothing to change; leaving the switch is enough to reach the chain answer below.
                case VST_CMD_REQUEST_STATE:
                    break;
                case VST_CMD_ADD_PLUGIN: {
                    // The router sends -1 when no index was given. Any negative index becomes an
                    // empty optional, and 0 stays a real position at the front.
                    const int at = static_cast<int>(p.value(1).toLongLong());
                    _svc.add_plugin(p.value(0).toString().toStdString(), at < 0 ? std::nullopt : std::optional<int>(at));
                    break;
                }
                case VST_CMD_MOVE_PLUGIN:
                    // The id is turned into an index only now, when the command runs, because
                    // earlier commands may have moved the plug-in.
                    _svc.move_plugin(index_of(p.value(0)), static_cast<int>(p.value(1).toLongLong()));
                    break;
                case VST_CMD_REMOVE_PLUGIN:
                    _svc.remove_plugin(index_of(p.value(0)));
                    break;
                default:
                    return;
            }
        } catch (const std::exception& e) {
            // Returns after the error, so a failed command does not also send a chain.
            answer(VST_EV_ERROR, QVariantList{QString::fromUtf8(e.what())});
            return;
        }
        // The chain is read back from the service after the command, so the answer shows its real
        // state and not what was asked for. Each entry becomes a list of id, name and path, in
        // that order.
        QVariantList items;
        for (const QVariant& v : _svc.list_views()) {
            const QVariantMap pv = v.toMap();
            items.append(QVariant(QVariantList{pv.value("id"), pv.value("name"), pv.value("path")}));
        }
        // The chain travels as one value inside the payload. If its entries were the payload
        // values themselves, a chain of two would look like a payload of two values, and the
        // router would show an empty chain.
        answer(VST_EV_STATE_CHANGED, QVariantList{QVariant(items)});
    }
    // A negative index means that the service does not know the id. Throwing turns that into the
    // error answer in run, with a text that the test below compares word for word.
    int index_of(const QVariant& id) {
        const int i = _svc.index_by_id(id.toString().toStdString());
        if (i < 0) throw ValueError("Plugin not found: " + id.toString().toStdString());
        return i;
    }
    void answer(std::int64_t opcode, const QVariantList& payload) {
        // Posted to the UI topic, where the gateway of the test listens.
        _bus.post(BusMessage(T_UI, opcode, payload, 0, 0, T_TRANSPORT));
    }

    EventBus& _bus;
    VstService& _svc;
    GuiDispatcher _gui;
    // Kept for the destructor, which needs it to remove the subscription.
    EventBus::HandlerId _id = 0;
};

// Runs the full circle: router request, bus, peer, real service, answer on the bus, gateway,
// router, view. Locals are destroyed in reverse order, so the peer goes before the service and the
// bus it refers to, and the temporary folder goes last, after the service that loaded the plug-in
// from it.
TEST(VstRouterService, TheGainPluginsChainFollowsTheRoutersRequests) {
    QTemporaryDir dir;
    const std::string gain = test::copy_vst_fixture("vst_gain", dir.path());
    VstService svc;
    auto bus = std::make_shared<EventBus>(10000);
    QObject gui_context;
    // Peer and gateway get dispatchers with the same context object, so the service's work and the
    // view's calls both belong to the thread of this test.
    EffectsPeer peer(*bus, svc, qt_gui_dispatcher(&gui_context));
    auto log = std::make_shared<test::RecordingLogger>();
    auto gateway = std::make_shared<UiBusHandler>(bus, T_UI, log, qt_gui_dispatcher(&gui_context));
    UiBusRouter main(gateway, log);
    auto view = std::make_shared<RecordingVstView>();
    int adapter = 0;
    auto router = std::make_shared<VstUIRouter>(&adapter, view);
    main.attach_routers({router});

    // Returns the ids of the chain shown by one set_chain_items call, counted from 0, so
    // chain_ids(1) reads the second chain. at() throws if there was no such call.
    auto chain_ids = [&](std::size_t call) {
        QStringList ids;
        for (const QVariant& item : view->named("set_chain_items").at(call).args.at(0).toList())
            ids << item.toList().value(0).toString();
        return ids;
    };
    // The same file is added twice, first at the end and then at index 0, so both entries have the
    // same path and only their ids tell them apart.
    router->request_add_plugin(QString::fromStdString(gain));
    router->request_add_plugin(QString::fromStdString(gain), 0);
    // Answers arrive later than the requests, so every step waits for the total number of chains
    // so far before it reads one.
    ASSERT_TRUE(view->wait_for("set_chain_items", 2));
    const QVariantList first = view->named("set_chain_items")[1].args.at(0).toList();
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].toList().value(2).toString().toStdString(), gain);
    const QStringList ids = chain_ids(1);

    // With the chain [A, B], moving A to index 1 must give [B, A]. Removing B then leaves [A].
    router->request_move_plugin(ids[0], 1);
    ASSERT_TRUE(view->wait_for("set_chain_items", 3));
    EXPECT_EQ(chain_ids(2), (QStringList{ids[1], ids[0]}));
    router->request_remove_plugin(ids[1]);
    ASSERT_TRUE(view->wait_for("set_chain_items", 4));
    EXPECT_EQ(chain_ids(3), QStringList{ids[0]});
    // An unknown id must bring the error text through to the view unchanged; no new chain is
    // waited for.
    router->request_remove_plugin("no-such-id");
    ASSERT_TRUE(view->wait_for("show_error"));
    EXPECT_EQ(view->named("show_error")[0].args, QVariantList{"Plugin not found: no-such-id"});
    // Every view call must have come on the test's own thread, not on a thread of the bus.
    for (const auto& c : view->calls()) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op;
    EXPECT_TRUE(log->matching(LogLevel::Error, "UiBusGateway").empty());
    // The bus is stopped first, so that no command can reach the service while its chain is
    // cleared.
    bus->shutdown(2.0);
    svc.clear_chain();
}

}  // namespace
}  // namespace vantoli
