// The transport's effects commands over a real bus: the chain edited through VST_CMD_ messages
// with the gain plug-in, editors in windows of a private X server and a scripted editor size for
// the size watcher, presets, the plug-in scan, and the effects document of the state blob. The
// control thread is a Qt thread bound by TR_CMD_SET_GUI_DISPATCHER.
#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <atomic>
#include <mutex>
#include <filesystem>

#include "support/control_thread.h"
#include "support/english_catalogue.h"
#include "services/transport/transport_fakes.h"
#include "services/transport/transport_probe.h"
#include "support/vst_fixtures.h"
#include "support/xvfb.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/event.h"
#include "vantoli/services/transport/transport_bus_handler.h"
#include "vantoli/services/transport/transport_service.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using test::ControlThread;

// The gain plug-in with an editor whose size the test sets; it counts the size queries, so a
// test can wait until the watcher has looked again.
class ScriptedEditor : public Hostling {
public:
    struct Script {
        std::atomic<int> w{0}, h{0};
        std::atomic<int> queries{0};
    };
    explicit ScriptedEditor(std::shared_ptr<Script> s) : _s(std::move(s)) {}
    bool has_editor() override { return true; }
    void open_editor(std::uintptr_t) override {}
    void close_editor() override {}
    std::pair<int, int> get_editor_rect() override {
        _s->queries.fetch_add(1);
        return {_s->w.load(), _s->h.load()};
    }

private:
    std::shared_ptr<Script> _s;
};

class VstCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scan_dir.toStdString());
        gain = test::copy_vst_fixture("vst_gain", scan_dir);
        TransportService::Options o;
        o.progress_period_ms = 20;
        o.media_cache = std::make_shared<MediaCacheService>();
        o.media_cache_view = std::make_shared<FakeMediaCache>();
        o.backend_manager = make_fake_manager(script);
        o.media_source_tools = std::make_shared<FakeSourceTools>();
        // Besides the fixture's folder: nothing, a folder in the home that does not exist, and the
        // fixture's folder again.
        o.vst_scan = VstScanConfig{{scan_dir.toStdString(), "", (QDir::homePath() + "/.vst-none").toStdString(),
                                    scan_dir.toStdString()},
                                   (dir.path() + "/scan-cache.json").toStdString(),
                                   {std::string(VANTOLI_TEST_BIN_DIR) + "/vantoli", "--vantoli-child-task",
                                    VstScanService::PROBE_TASK}};
        svc = TransportService::create(bus, o);
    }
    void TearDown() override {
        release(svc);
        bus.shutdown(2.0);
    }

    void send(std::int64_t op, const QVariant& payload, std::int64_t corr = 0) {
        bus.post(BusMessage(T_TRANSPORT, op, payload, corr, 0, T_UI));
    }
    void bind() { send(TR_CMD_SET_GUI_DISPATCHER, QVariantList{QVariant::fromValue(gui.dispatcher())}); }
    // Everything sent so far has run: on the bus, on the command thread, then on the control
    // thread (when bound), and what that posted has been delivered.
    void settle() {
        rec.sync();
        Event done;
        ASSERT_TRUE(svc->bus_handler().enqueue([&] { done.set(); }));
        ASSERT_TRUE(done.wait_for(HANG_GUARD_SEC));
        if (svc->vst_control().bound()) {
            ASSERT_EQ(gui.run([] {}), "");
        }
        rec.sync();
    }
    std::vector<BusRecorder::Rec> events(std::int64_t op) { return rec.of(T_UI, op); }
    QVariantList last(std::int64_t op) {
        const auto all = events(op);
        return all.empty() ? QVariantList() : all.back().list();
    }
    // The chain of the last state event as (id, name) pairs.
    std::vector<std::pair<QString, QString>> chain() {
        std::vector<std::pair<QString, QString>> out;
        for (const QVariant& item : last(VST_EV_STATE_CHANGED).value(0).toList())
            out.emplace_back(item.toList().value(0).toString(), item.toList().value(1).toString());
        return out;
    }
    QString id_at(int i) { return QString::fromStdString(svc->vst().get_plugin_id_at(i)); }
    std::string add_named(const char* file) {
        const std::string path = test::copy_vst_fixture("vst_gain", dir.path(), file);
        send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(path), -1});
        return path;
    }

    QTemporaryDir dir;
    QString scan_dir = dir.path() + "/plugins";
    std::string gain;
    ControlThread gui;
    EventBus bus;
    BusRecorder rec{bus};
    std::shared_ptr<BackendScript> script = std::make_shared<BackendScript>();
    std::shared_ptr<TransportService> svc;
};

TEST_F(VstCommandsTest, ChainCommandsWaitForTheDispatcherAndRunInOrder) {
    send(VST_CMD_REQUEST_STATE, QVariant());
    settle();
    ASSERT_EQ(events(VST_EV_STATE_CHANGED).size(), 1u) << "the report needs no control thread";
    EXPECT_TRUE(chain().empty());

    send(VST_CMD_ADD_PLUGIN, QVariantList{QStringLiteral("   "), -1});  // blank: no task at all
    add_named("b.so");
    const std::string a = test::copy_vst_fixture("vst_gain", dir.path(), "a.so");
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(a), 0});
    add_named("c.so");
    send(VST_CMD_ADD_PLUGIN, QVariantList{QStringLiteral("/nowhere/missing.so"), -1});
    settle();
    EXPECT_EQ(events(VST_EV_STATE_CHANGED).size(), 1u) << "nothing runs before a dispatcher is bound";

    bind();
    settle();
    EXPECT_EQ(events(VST_EV_STATE_CHANGED).size(), 4u) << "one report per add that worked";
    ASSERT_EQ(events(VST_EV_ERROR).size(), 1u);
    EXPECT_EQ(last(VST_EV_ERROR).value(0).toString(), "VST plugin file not found: /nowhere/missing.so");
    const auto names = [&] {
        std::vector<QString> out;
        for (const auto& [id, name] : chain()) out.push_back(name);
        return out;
    };
    EXPECT_EQ(names(), (std::vector<QString>{"a.so", "b.so", "c.so"}));
    const QString a_id = id_at(0);

    struct Case {
        const char* what;
        std::int64_t op;
        QVariantList payload;
        std::vector<QString> after;  // empty: no state event expected
    } cases[] = {
        {"move by id past the end", VST_CMD_MOVE_PLUGIN, {a_id, 99}, {"b.so", "c.so", "a.so"}},
        {"move to its own place still reports", VST_CMD_MOVE_PLUGIN, {a_id, 2}, {"b.so", "c.so", "a.so"}},
        {"move of an id not in the chain", VST_CMD_MOVE_PLUGIN, {QStringLiteral("nobody"), 0}, {}},
        {"the text of a digit is an id", VST_CMD_REMOVE_PLUGIN, {QStringLiteral("0")}, {}},
        {"a negative index", VST_CMD_REMOVE_PLUGIN, {-1}, {}},
        {"an index past the end reports the chain unchanged", VST_CMD_REMOVE_PLUGIN, {7}, {"b.so", "c.so", "a.so"}},
        {"the integer 0 is the first plug-in", VST_CMD_REMOVE_PLUGIN, {0}, {"c.so", "a.so"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = events(VST_EV_STATE_CHANGED).size();
        send(c.op, c.payload);
        settle();
        EXPECT_EQ(events(VST_EV_STATE_CHANGED).size(), before + (c.after.empty() ? 0 : 1));
        if (!c.after.empty()) {
            EXPECT_EQ(names(), c.after);
        }
    }

    // A new index that is no number is an error of the move; nothing moves.
    send(VST_CMD_MOVE_PLUGIN, QVariantList{a_id, QStringLiteral("first")});
    settle();
    ASSERT_EQ(events(VST_EV_ERROR).size(), 2u);
    EXPECT_NE(last(VST_EV_ERROR).value(0).toString().indexOf("new_index"), -1);
    EXPECT_EQ(names(), (std::vector<QString>{"c.so", "a.so"}));

    // Payloads of the wrong shape are dropped before anything is queued.
    const std::size_t before = rec.records().size();
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain)});
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), QStringLiteral("end")});
    send(VST_CMD_MOVE_PLUGIN, QVariantList{a_id});
    send(VST_CMD_REMOVE_PLUGIN, QVariantList{a_id, 0});
    send(VST_CMD_OPEN_EDITOR, QVariantList{a_id, QStringLiteral("window")});
    send(VST_CMD_CLOSE_EDITOR, QVariant(a_id));
    send(VST_CMD_SAVE_PRESET, QVariantList{a_id});
    send(VST_CMD_SCAN_START, QVariantList{});
    settle();
    EXPECT_EQ(rec.records().size(), before);
}

TEST_F(VstCommandsTest, EditorsOpenInsideTheGivenWindowAndCloseWithTheRequestsId) {
    test::private_x_display();
    test::XTestWindow window(400, 300);
    const std::string editor = test::copy_vst_fixture("vst_editor", dir.path());
    bind();
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(editor), -1});
    settle();
    const QString plain = id_at(0), ed = id_at(1);
    ASSERT_FALSE(ed.isEmpty());

    send(VST_CMD_OPEN_EDITOR, QVariantList{ed, 0});
    send(VST_CMD_OPEN_EDITOR, QVariantList{plain, static_cast<qulonglong>(window.id())});  // no editor: nothing
    settle();
    ASSERT_EQ(events(VST_EV_ERROR).size(), 1u);
    EXPECT_EQ(last(VST_EV_ERROR).value(0).toString(), "VST editor requires a valid parent window handle");
    EXPECT_TRUE(events(VST_EV_EDITOR_RECT).empty());

    send(VST_CMD_OPEN_EDITOR, QVariantList{ed, static_cast<qulonglong>(window.id())});
    settle();
    ASSERT_EQ(events(VST_EV_EDITOR_RECT).size(), 1u);
    EXPECT_EQ(last(VST_EV_EDITOR_RECT), (QVariantList{ed, 1, 200, 100}));
    EXPECT_TRUE(svc->vst().slot_state(1)->editor_open);
    send(VST_CMD_QUERY_EDITOR_RECT, QVariantList{ed});
    settle();
    EXPECT_EQ(events(VST_EV_EDITOR_RECT).size(), 2u) << "a query answers even an unchanged size";

    send(VST_CMD_CLOSE_EDITOR, QVariantList{ed}, 41);
    send(VST_CMD_CLOSE_EDITOR, QVariantList{ed}, 42);  // not open: still closed
    send(VST_CMD_CLOSE_EDITOR, QVariantList{QStringLiteral("nobody")}, 43);
    settle();
    const auto closed = events(VST_EV_EDITOR_CLOSED);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].corr_id, 41);
    EXPECT_EQ(closed[1].corr_id, 42);
    EXPECT_EQ(closed[0].list(), QVariantList{ed});
    EXPECT_FALSE(svc->vst().slot_state(1)->editor_open);
}

TEST_F(VstCommandsTest, TheWatcherReportsEachNewSizeOnceUntilThePluginLeaves) {
    auto size = std::make_shared<ScriptedEditor::Script>();
    svc->vst().set_plugin_factory([size] { return std::make_shared<ScriptedEditor>(size); });
    bind();
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    settle();
    const QString id = id_at(0);
    // The watcher has looked again once the size was asked for twice more.
    const auto watcher_looked = [&] {
        const int seen = size->queries.load();
        while (size->queries.load() < seen + 2) ASSERT_EQ(gui.run([] {}), "");
        settle();
    };

    send(VST_CMD_OPEN_EDITOR, QVariantList{id, 77});
    settle();
    EXPECT_TRUE(events(VST_EV_EDITOR_RECT).empty()) << "no size yet at open";
    watcher_looked();
    EXPECT_TRUE(events(VST_EV_EDITOR_RECT).empty());

    size->w = 400;
    size->h = 300;
    watcher_looked();
    watcher_looked();
    ASSERT_EQ(events(VST_EV_EDITOR_RECT).size(), 1u);
    EXPECT_EQ(last(VST_EV_EDITOR_RECT), (QVariantList{id, 0, 400, 300}));

    size->w = 0;
    size->h = 0;
    watcher_looked();
    size->w = 400;
    size->h = 300;
    watcher_looked();
    EXPECT_EQ(events(VST_EV_EDITOR_RECT).size(), 1u) << "a drop to nothing and back to the last size is no news";

    size->w = 500;
    watcher_looked();
    watcher_looked();
    ASSERT_EQ(events(VST_EV_EDITOR_RECT).size(), 2u);
    EXPECT_EQ(last(VST_EV_EDITOR_RECT), (QVariantList{id, 0, 500, 300}));

    send(VST_CMD_REMOVE_PLUGIN, QVariantList{id});
    settle();
    const std::size_t before = events(VST_EV_EDITOR_RECT).size();
    // The next plug-in shares the scripted size; its editor is watched, the removed one's is not.
    size->w = 640;
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    settle();
    const QString next = id_at(0);
    send(VST_CMD_OPEN_EDITOR, QVariantList{next, 77});
    settle();
    watcher_looked();
    watcher_looked();
    const auto rects = events(VST_EV_EDITOR_RECT);
    ASSERT_EQ(rects.size(), before + 1);
    EXPECT_EQ(rects.back().list(), (QVariantList{next, 0, 640, 300}));
}

// The watcher looks at the sizes only while an editor is open: with none it sleeps with no
// time-out, and it goes back to that sleep when the last editor closes or its plug-in leaves.
TEST_F(VstCommandsTest, TheWatcherParksAgainOnceNoEditorIsOpen) {
    auto size = std::make_shared<ScriptedEditor::Script>();
    svc->vst().set_plugin_factory([size] { return std::make_shared<ScriptedEditor>(size); });
    bind();
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    settle();
    const QString first = id_at(0), second = id_at(1);
    Event& parked = TransportServiceProbe::editor_watcher_parked(*svc);
    ASSERT_TRUE(parked.wait_for(HANG_GUARD_SEC)) << "no editor open: the watcher sleeps";
    const auto watcher_looked = [&] {
        const int seen = size->queries.load();
        while (size->queries.load() < seen + 2) ASSERT_EQ(gui.run([] {}), "");
        settle();
    };
    // Asleep, it asks for no size however long the test waits for the control thread.
    const auto stays_asleep = [&] {
        settle();
        const int seen = size->queries.load();
        settle();
        EXPECT_TRUE(parked.is_set());
        EXPECT_EQ(size->queries.load(), seen);
    };

    for (const char* how : {"closed", "removed"}) {
        SCOPED_TRACE(how);
        send(VST_CMD_OPEN_EDITOR, QVariantList{first, 77});
        send(VST_CMD_OPEN_EDITOR, QVariantList{second, 78});
        settle();
        watcher_looked();
        EXPECT_FALSE(parked.is_set());
        send(VST_CMD_CLOSE_EDITOR, QVariantList{first});
        settle();
        watcher_looked();
        EXPECT_FALSE(parked.is_set()) << "one editor is still open";
        if (std::string(how) == "closed")
            send(VST_CMD_CLOSE_EDITOR, QVariantList{second});
        else
            send(VST_CMD_REMOVE_PLUGIN, QVariantList{second});
        settle();
        ASSERT_TRUE(parked.wait_for(HANG_GUARD_SEC)) << "the last editor went: the watcher sleeps again";
        stays_asleep();
    }
}

TEST_F(VstCommandsTest, PresetsAreSavedAppliedAndDeletedOnTheControlThread) {
    // Commands for a plug-in that an earlier, still waiting add brings: each task finds its
    // plug-in when it runs, so they all reach it.
    add_named("first.so");
    add_named("second.so");
    settle();
    bind();
    settle();
    const QString first = id_at(0), second = id_at(1);
    send(VST_CMD_LIST_PRESETS, QVariantList{second});
    settle();
    EXPECT_EQ(last(VST_EV_PRESETS), (QVariantList{second, QString(), QVariantList{}}));

    gui.run([&] { svc->vst().slot_state(1)->plugin->set_param(0, 0.125f, true); });
    struct Case {
        const char* what;
        std::int64_t op;
        QString name;
        QString selected;
        QVariantList names;  // null: no presets event
    } cases[] = {
        {"save with blanks around", VST_CMD_SAVE_PRESET, "  Warm  ", "Warm", {"Warm"}},
        {"save a taken name", VST_CMD_SAVE_PRESET, "Warm", "Warm (2)", {"Warm", "Warm (2)"}},
        {"save blanks only", VST_CMD_SAVE_PRESET, "   ", {}, {}},
        {"apply with blanks around", VST_CMD_APPLY_PRESET, " Warm ", "Warm", {"Warm", "Warm (2)"}},
        {"apply an unknown name", VST_CMD_APPLY_PRESET, "Cold", "Warm", {"Warm", "Warm (2)"}},
        {"apply no name", VST_CMD_APPLY_PRESET, "", "", {"Warm", "Warm (2)"}},
        {"delete blanks only", VST_CMD_DELETE_PRESET, " ", {}, {}},
        {"delete", VST_CMD_DELETE_PRESET, "Warm (2)", "", {"Warm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t before = events(VST_EV_PRESETS).size();
        send(c.op, QVariantList{second, c.name});
        settle();
        if (c.names.isEmpty()) {
            EXPECT_EQ(events(VST_EV_PRESETS).size(), before);
            continue;
        }
        ASSERT_EQ(events(VST_EV_PRESETS).size(), before + 1);
        EXPECT_EQ(last(VST_EV_PRESETS), (QVariantList{second, c.selected, c.names}));
    }
    // Applying no name went back to the values the plug-in had when it was loaded.
    std::vector<double> params;
    ASSERT_EQ(gui.run([&] { params = svc->vst().slot_state(1)->plugin->get_params_bulk(); }), "");
    EXPECT_DOUBLE_EQ(params.at(0), 1.0);

    // A removal queued before a save: the save still reaches the plug-in it names, now first.
    std::mutex held_lock;
    std::vector<ControlTask> held;
    svc->set_gui_dispatcher([&](ControlTask t) {
        std::lock_guard g(held_lock);
        held.push_back(std::move(t));
    });
    send(VST_CMD_REMOVE_PLUGIN, QVariantList{first});
    send(VST_CMD_SAVE_PRESET, QVariantList{second, QStringLiteral("Late")});
    settle();
    EXPECT_EQ(svc->vst().get_plugin_id_at(0), first.toStdString()) << "held back";
    svc->set_gui_dispatcher(gui.dispatcher());
    ASSERT_EQ(gui.run([&] {
                  std::lock_guard g(held_lock);
                  for (ControlTask& t : held) t();
              }),
              "");
    settle();
    EXPECT_EQ(last(VST_EV_PRESETS), (QVariantList{second, "Late", QVariantList{"Warm", "Late"}}));
    EXPECT_EQ(svc->vst().get_selected_preset(0), std::optional<std::string>("Late"));

    send(VST_CMD_LIST_PRESETS, QVariantList{QStringLiteral("nobody")});
    const std::size_t before = events(VST_EV_PRESETS).size();
    settle();
    EXPECT_EQ(events(VST_EV_PRESETS).size(), before);
}

TEST_F(VstCommandsTest, ScanReportsItsProgressAndTheProbedPlugins) {
    send(VST_CMD_SCAN_REQUEST_CACHED, QVariant());
    settle();
    EXPECT_EQ(last(VST_EV_SCAN_LIST), QVariantList{QVariant(QVariantList{})});

    // In English, as the program's start installs it: counts in the singular for one, and the
    // end names every folder looked in, once each, the home folder as "~".
    test::EnglishCatalogue english;
    ASSERT_TRUE(english.installed);
    send(VST_CMD_SCAN_START, QVariantList{QVariant()});
    ASSERT_TRUE(rec.wait_count(T_UI, VST_EV_SCAN_LIST, 2));
    QStringList status;
    for (const auto& r : events(VST_EV_SCAN_STATUS)) status << r.list().value(0).toString();
    ASSERT_GE(status.size(), 3);
    EXPECT_EQ(status.front(), QString::fromUtf8("Scanning…"));
    EXPECT_EQ(status.at(1), "Discovered 1 candidate");
    EXPECT_EQ(status.back(), "Scan complete: 1 plugin found; folders searched: " + scan_dir + ", ~/.vst-none");
    const QVariantList items = last(VST_EV_SCAN_LIST).value(0).toList();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items.at(0).toMap().value("path").toString().toStdString(), gain);
    EXPECT_TRUE(items.at(0).toMap().value("ok").toBool());

    send(VST_CMD_SCAN_REQUEST_CACHED, QVariant());
    send(VST_CMD_SCAN_STOP, QVariant());  // nothing runs: nothing to say
    settle();
    EXPECT_EQ(last(VST_EV_SCAN_LIST), QVariantList{QVariant(items)});
    EXPECT_TRUE(events(VST_EV_ERROR).empty());
}

TEST_F(VstCommandsTest, StoredEffectsWaitForTheControlThreadAndAreSavedAsTheyCameMeanwhile) {
    // A chain of one gain plug-in with a preset, as a document of an earlier run.
    std::string document;
    ASSERT_EQ(gui.run([&] {
                  VstService other;
                  other.add_plugin(gain, std::nullopt, std::string("kept-id"));
                  other.save_preset(0, "Soft");
                  document = other.export_state_json();
                  other.clear_chain();
              }),
              "");
    const QByteArray blob = QByteArray("TRS3") + TransportService::_enc_uvarint(2) + "{}" +
                            TransportService::_enc_uvarint(static_cast<std::int64_t>(document.size())) +
                            QByteArray::fromStdString(document);
    send(TR_IMPORT_STATE_BYTES, QVariantList{blob});
    settle();
    EXPECT_TRUE(events(VST_EV_STATE_CHANGED).empty());
    EXPECT_TRUE(svc->export_state_bytes().endsWith(QByteArray::fromStdString(document))) << "saved as it came";

    bind();
    settle();
    ASSERT_EQ(events(VST_EV_STATE_CHANGED).size(), 1u);
    ASSERT_EQ(chain().size(), 1u);
    EXPECT_EQ(chain()[0].first, "kept-id");
    EXPECT_EQ(svc->vst().get_selected_preset(0), std::optional<std::string>("Soft"));
    // Now the chain itself is saved: a change shows in the next export.
    send(VST_CMD_SAVE_PRESET, QVariantList{QStringLiteral("kept-id"), QStringLiteral("Loud")});
    settle();
    EXPECT_NE(svc->export_state_bytes().indexOf("\"Loud\""), -1);

    // A document the effects service cannot read: the chain event still follows, and the bytes
    // are saved unchanged.
    const QByteArray broken = "[not an effects document";
    send(TR_IMPORT_STATE_BYTES, QVariantList{QByteArray("TRS3") + TransportService::_enc_uvarint(2) + "{}" +
                                             TransportService::_enc_uvarint(broken.size()) + broken});
    settle();
    EXPECT_EQ(events(VST_EV_STATE_CHANGED).size(), 2u);
    EXPECT_TRUE(svc->export_state_bytes().endsWith(broken));
}

// The state file's effects chain that the effects service cannot read is a part left out: a copy
// of the blob is asked for at once, with all that was left out, and its bytes are neither handed
// to the control thread nor saved again: the chain in use is saved.
TEST_F(VstCommandsTest, AStoredEffectsChainThatCannotBeReadIsHandedToStorageOnce) {
    const QByteArray broken = "[not an effects document";
    const auto stored = [&](const QByteArray& settings) {
        return QByteArray("TRS3") + TransportService::_enc_uvarint(settings.size()) + settings +
               TransportService::_enc_uvarint(broken.size()) + broken;
    };
    const auto from_storage = [&](const QByteArray& blob) {
        bus.post(BusMessage(T_TRANSPORT, TR_IMPORT_STATE_BYTES, QVariantList{blob}, 0, 0, T_STORAGE));
    };
    const QByteArray readable_settings = stored("{}");
    from_storage(readable_settings);
    settle();
    auto copies = rec.of(T_STORAGE, ST_SET_ASIDE_BLOB);
    ASSERT_EQ(copies.size(), 1u) << "known before any control thread is bound";
    EXPECT_EQ(copies[0].list(), (QVariantList{qlonglong(STORE_KEY_TRANSPORT), readable_settings,
                                              QVariantMap{{"effects", true}}}));
    EXPECT_FALSE(svc->export_state_bytes().endsWith(broken)) << "the chain in use is saved, not the bytes";
    bind();
    settle();
    EXPECT_EQ(rec.of(T_STORAGE, ST_SET_ASIDE_BLOB).size(), 1u) << "no second copy";
    EXPECT_TRUE(events(VST_EV_STATE_CHANGED).empty()) << "the control thread was not handed the bytes";
    EXPECT_FALSE(svc->export_state_bytes().endsWith(broken));

    const QByteArray both = stored("{broken");
    from_storage(both);
    settle();
    copies = rec.of(T_STORAGE, ST_SET_ASIDE_BLOB);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].list(), (QVariantList{qlonglong(STORE_KEY_TRANSPORT), both,
                                              QVariantMap{{"settings", true}, {"effects", true}}}));
}

// Of the stored blob and the save before's, only the one taken acts. The stored one, whose
// settings cannot be read, is tried and left: its chain never reaches the control thread, and the
// save before's chain is imported there once.
TEST_F(VstCommandsTest, OfTheStoredBlobAndTheSaveBeforesOnlyTheOneTakenHasItsChainImported) {
    std::string mine, before;
    ASSERT_EQ(gui.run([&] {
                  VstService other;
                  other.add_plugin(gain, std::nullopt, std::string("stored-id"));
                  mine = other.export_state_json();
                  other.clear_chain();
                  other.add_plugin(gain, std::nullopt, std::string("before-id"));
                  before = other.export_state_json();
                  other.clear_chain();
              }),
              "");
    const auto container = [](const QByteArray& settings, const std::string& document) {
        return QByteArray("TRS3") + TransportService::_enc_uvarint(settings.size()) + settings +
               TransportService::_enc_uvarint(static_cast<std::int64_t>(document.size())) +
               QByteArray::fromStdString(document);
    };
    const QByteArray stored = container("{broken", mine);
    const QByteArray previous = container("{}", before);
    bus.post(BusMessage(T_TRANSPORT, TR_IMPORT_STATE_BYTES, wire::StoredImport{stored, previous}.encode(), 0, 0,
                        T_STORAGE));
    settle();
    auto copies = rec.of(T_STORAGE, ST_SET_ASIDE_BLOB);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(wire::SetAsideBlob::decode(copies[0].payload),
              (wire::SetAsideBlob{STORE_KEY_TRANSPORT, stored, std::nullopt, true}));
    EXPECT_TRUE(svc->export_state_bytes().endsWith(QByteArray::fromStdString(before))) << "the chain to come";

    bind();
    settle();
    ASSERT_EQ(events(VST_EV_STATE_CHANGED).size(), 1u) << "one chain imported, once";
    ASSERT_EQ(chain().size(), 1u);
    EXPECT_EQ(chain()[0].first, "before-id");
    EXPECT_EQ(rec.of(T_STORAGE, ST_SET_ASIDE_BLOB).size(), 1u);
    EXPECT_TRUE(rec.of(T_STORAGE, ST_KEY_WITHHELD).empty());
}

TEST_F(VstCommandsTest, AnEffectsChangeEndsTheKeepingOfAnUnreadableBlob) {
    const QByteArray blob = QByteArray("TRS3") + TransportService::_enc_uvarint(7) + "{broken" +
                            TransportService::_enc_uvarint(0);
    svc->import_state_bytes(blob);
    EXPECT_EQ(svc->export_state_bytes(), blob);
    bind();
    send(VST_CMD_ADD_PLUGIN, QVariantList{QString::fromStdString(gain), -1});
    settle();
    const QByteArray fresh = svc->export_state_bytes();
    EXPECT_NE(fresh, blob);
    EXPECT_NE(fresh.indexOf("vst_gain.so"), -1);
}

}  // namespace
}  // namespace vantoli
