// The transport's settings across real restarts on one home folder: a child of this test program
// builds the application, sets everything through the bus and quits; the real program starts and
// quits in between; a second child builds the application again and reports what it found.
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>
#include <cstdio>

#include "support/bus_tap.h"
#include "support/control_thread.h"
#include "support/program_run.h"
#include "support/vst_fixtures.h"
#include "vantoli/app/app_context.h"
#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

// Reruns its own test binary as a subprocess: settings go in through environment variables, and
// one line of JSON comes back on standard output. The parent test passes a device name and a
// plug-in path to the first child, then compares the second child's report with the same values.
// The runs must stay in sequence, because what each one saves in the shared home folder is what
// the next one loads. Inside a process, commands are posted on the bus and the answers are read
// from a tap, so a wait for the matching event comes before the tap is read.
bool is(const BusMessage& m, std::int64_t target, std::int64_t opcode) { return m.target == target && m.opcode == opcode; }

// Takes the newest matching message, since an event may be announced several times. With no match
// it returns an empty list, on which value(0) gives an invalid QVariant instead of failing.
QVariantList last_payload(const test::BusTap& tap, std::int64_t opcode) {
    const auto all = tap.matching([&](const BusMessage& m) { return is(m, T_UI, opcode); });
    return all.empty() ? QVariantList() : all.back()->payload.toList();
}

// Sets the XDG variables as well as HOME, because an inherited XDG path takes precedence over the
// defaults under HOME and would lead to the user's real folders. Must run before the application
// is built.
void point_home_at(const QByteArray& home) {
    ::setenv("HOME", home.constData(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/.local/share").constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").constData(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/.cache").constData(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/.local/state").constData(), 1);
}

// The child: "set" chooses a device by name, changes every setting and builds an effects chain of
// one plug-in with a preset; "report" prints what the transport announces after its state was
// loaded, the effects chain and the plug-in's presets among it. Both bind a stand-in for the
// desktop window's GUI thread, and both end with the graceful quit, which saves.
TEST(SettingsRestartChild, Run) {
    const QByteArray mode = qgetenv("VANTOLI_SETTINGS_CHILD");
    // The variable is set by run_child, so an ordinary run of the whole test binary skips this
    // test.
    if (mode.isEmpty()) GTEST_SKIP() << "runs only as the child of the restart test";
    point_home_at(qgetenv("VANTOLI_SETTINGS_HOME"));
    auto bus = std::make_shared<EventBus>();
    test::BusTap tap(*bus);
    test::ControlThread gui;
    {
        // The inner scope destroys the application before the final bus shutdown, while the tap
        // and the GUI thread declared outside it still exist.
        AppContext ctx("web", bus);
        bus->post(BusMessage(T_TRANSPORT, TR_CMD_SET_GUI_DISPATCHER, QVariantList{QVariant::fromValue(gui.dispatcher())}));
        // The stored transport state (if any) is imported before anything posted after its load.
        ASSERT_TRUE(tap.wait_count(
            [](const BusMessage& m) {
                // The first payload element is the store key, so a blob loaded under another key
                // does not end the wait.
                return is(m, T_STORAGE, STE_BLOB_LOADED) && m.payload.toList().value(0).toInt() == STORE_KEY_TRANSPORT;
            },
            1));
        auto post = [&](std::int64_t op, const QVariantList& payload) {
            // The sender is T_UI, the same target that the waits below look for in the answers.
            bus->post(BusMessage(T_TRANSPORT, op, payload, 0, 0, T_UI));
        };
        if (mode == "set") {
            post(TR_CMD_REQUEST_DEVICES, {});
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, TRE_DEVICES_LIST); }, 1));
            const QString wanted = qEnvironmentVariable("VANTOLI_SETTINGS_DEVICE");
            int index = -1;
            // A device row holds its name at 0 and its index at 3. The name is what crosses
            // between processes; the index is looked up in this child's own list. It stays -1 when
            // no name matches, and the assertion then stops the test.
            for (const QVariant& d : last_payload(tap, TRE_DEVICES_LIST).value(0).toList())
                if (d.toList().value(0).toString() == wanted) index = d.toList().value(3).toInt();
            ASSERT_GE(index, 0) << wanted.toStdString();
            post(TR_CMD_SELECT_DEVICE, {index});
            post(TR_CMD_SET_RESAMPLE_ENABLED, {0});
            // Switched off and then on, so the parent expects 1 in the reported state.
            post(TR_CMD_SET_RESAMPLE_ENABLED, {1});
            post(TR_CMD_SET_OUTPUT_SAMPLE_RATE, {44100});
            post(TR_CMD_SET_BLOCK_SIZE, {1024});
            post(TR_CMD_SET_RING_CAPACITY_FRAMES, {30});
            // Volumes are sent as percentages and reported as factors: 35 comes back as 0.35 and
            // 150 as 1.5.
            post(TR_CMD_SET_VOLUME, {35});
            post(TR_CMD_SET_VOLUME_BACK, {150});
            post(TR_CMD_SET_MUTE, {1});
            // The parent expects this -1 to read back as 1.
            post(TR_CMD_SET_BACK_MUTE, {-1});
            post(TR_CMD_SET_METER_SETTINGS,
                 {QVariantMap{{"rms_smoothing_mode", "slow"}, {"span_db", 48.5}, {"rms_window_n", 7}, {"enable", false}}});
            post(TR_CMD_REQUEST_STATE, {});
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, TRE_BACKENDS_CHANGED); }, 1));
            post(VST_CMD_ADD_PLUGIN, {qEnvironmentVariable("VANTOLI_SETTINGS_PLUGIN"), -1});
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, VST_EV_STATE_CHANGED); }, 1));
            // Unwraps three levels: the payload's first element is the chain, the chain's first
            // element is the plug-in, and the plug-in's first element is its id.
            const QString id = last_payload(tap, VST_EV_STATE_CHANGED).value(0).toList().value(0).toList().value(0).toString();
            ASSERT_FALSE(id.isEmpty());
            post(VST_CMD_SAVE_PRESET, {id, QStringLiteral("Warm")});
            // Waiting for the preset list keeps the quit below from overtaking the save.
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, VST_EV_PRESETS); }, 1));
        } else {
            post(TR_CMD_REQUEST_STATE, {});
            // Serves as the end marker of the announcements. The next line reads TRE_STATE without
            // a wait of its own, so the state must have arrived by now; otherwise the list is
            // empty and the parent's size check fails.
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, TRE_BACKENDS_CHANGED); }, 1));
            const QVariantList state = last_payload(tap, TRE_STATE);
            // The stored effects chain is rebuilt on the control thread and announced.
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, VST_EV_STATE_CHANGED); }, 1));
            const QVariantList chain = last_payload(tap, VST_EV_STATE_CHANGED).value(0).toList();
            post(VST_CMD_LIST_PRESETS, {chain.value(0).toList().value(0)});
            ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, VST_EV_PRESETS); }, 1));
            QVariantMap report{{"state", state},
                               {"meter", last_payload(tap, TRE_METER_SETTINGS).value(0)},
                               {"chain", chain},
                               {"presets", last_payload(tap, VST_EV_PRESETS)}};
            // Compact JSON has no line breaks, so the parent can cut the report at the next
            // newline. The prefix sets it apart from the test framework's own output.
            std::printf("REPORT %s\n", QJsonDocument(QJsonObject::fromVariantMap(report)).toJson(QJsonDocument::Compact).constData());
            // Standard output is a pipe here and is buffered in blocks; flushing hands the line
            // over even if the shutdown that follows crashes.
            std::fflush(stdout);
        }
        ctx.shutdown_gracefully(HANG_GUARD_SEC);
    }
    bus->shutdown(1.0);
}

struct Child {
    QByteArray out;
    QByteArray err;  // where the sanitizers and the program's log say why a child failed
    // Stays -1 for a child that timed out, could not start or crashed, which no normal exit code
    // can equal.
    int status = -1;
};

// Blocks until the child has ended, so the next run never overlaps it. The report mode does not
// read the device and plug-in variables, hence the empty defaults.
Child run_child(const QString& home, const char* mode, const QString& device = {}, const QString& plugin = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTOLI_SETTINGS_CHILD", mode);
    env.insert("VANTOLI_SETTINGS_HOME", home);
    env.insert("VANTOLI_SETTINGS_DEVICE", device);
    env.insert("VANTOLI_SETTINGS_PLUGIN", plugin);
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=SettingsRestartChild.Run"});
    Child c;
    if (!p.waitForFinished(HANG_GUARD_MS)) {
        p.kill();
        // Waits again after the kill so that the process is gone before the QProcess is destroyed.
        p.waitForFinished(HANG_GUARD_MS);
        return c;
    }
    c.out = p.readAllStandardOutput();
    c.err = p.readAllStandardError();
    // The exit code means something only after a normal exit, so a crash is mapped to -1.
    c.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return c;
}

TEST(SettingsRestart, EverySettingSurvivesRestartsWithTheProgramInBetween) {
    const test::Profile profile;
    const QTemporaryDir& home = profile.home;
    // The device is chosen by its name in the real list: the last one, not the default.
    QString chosen;
    {
        auto bus = std::make_shared<EventBus>();
        test::BusTap tap(*bus);
        AppContext ctx("web", bus);
        bus->post(BusMessage(T_TRANSPORT, TR_CMD_REQUEST_DEVICES, QVariantList{}, 0, 0, T_UI));
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return is(m, T_UI, TRE_DEVICES_LIST); }, 1));
        const QVariantList devices = last_payload(tap, TRE_DEVICES_LIST).value(0).toList();
        ASSERT_FALSE(devices.isEmpty());
        chosen = devices.back().toList().value(0).toString();
        ctx.shutdown_gracefully(5.0);
        bus->shutdown(1.0);
    }

    // The copy's path is both given to the child and compared with the path in the reported chain.
    const std::string plugin = test::copy_vst_fixture("vst_gain", home.path());
    const Child set = run_child(home.path(), "set", chosen, QString::fromStdString(plugin));
    ASSERT_EQ(set.status, 0) << set.out.constData() << set.err.constData();

    {  // The real program loads the state and saves it again at its quit.
        // Port 0 lets the system pick a free port, so parallel runs do not collide.
        test::ProgramRun program(profile, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"});
        ASSERT_GT(program.wait_for_remote_port(), 0) << program.out.constData() << program.err.constData();
        // Sent only once the port is known, when the program is up. SIGTERM's default action would
        // kill the process, and the exit code would not be 0.
        program.signal(SIGTERM);
        EXPECT_EQ(program.finish(), 0) << program.err.constData();
    }

    const Child report = run_child(home.path(), "report");
    ASSERT_EQ(report.status, 0) << report.out.constData() << report.err.constData();
    const qsizetype at = report.out.indexOf("REPORT ");
    ASSERT_GE(at, 0) << report.out.constData();
    // Skips the 7 characters of the prefix and stops before the newline: with the prefix at 100
    // and the newline at 150, it takes 43 characters from 107.
    const QByteArray line = report.out.mid(at + 7, report.out.indexOf('\n', at) - at - 7);
    const QVariantMap r = QJsonDocument::fromJson(line).object().toVariantMap();
    const QVariantList state = r.value("state").toList();
    // Checked first because at() needs a valid index. Positions 0, 2, 11 and 12 are not compared.
    ASSERT_EQ(state.size(), 13) << line.constData();
    EXPECT_EQ(state.at(1).toString(), chosen);
    EXPECT_EQ(state.at(3).toInt(), 44100);
    EXPECT_EQ(state.at(4).toInt(), 1);
    EXPECT_EQ(state.at(5).toInt(), 1024);
    EXPECT_EQ(state.at(6).toInt(), 30);
    EXPECT_DOUBLE_EQ(state.at(7).toDouble(), 0.35);
    EXPECT_DOUBLE_EQ(state.at(8).toDouble(), 1.5);
    EXPECT_EQ(state.at(9).toInt(), 1);
    EXPECT_EQ(state.at(10).toInt(), 1);
    const QVariantMap meter = r.value("meter").toMap();
    EXPECT_EQ(meter.value("rms_smoothing_mode").toString(), "slow");
    EXPECT_DOUBLE_EQ(meter.value("span_db").toDouble(), 48.5);
    EXPECT_EQ(meter.value("rms_window_n").toInt(), 7);
    EXPECT_FALSE(meter.value("enable").toBool());
    const QVariantList chain = r.value("chain").toList();
    ASSERT_EQ(chain.size(), 1) << line.constData();
    EXPECT_EQ(chain.at(0).toList().value(2).toString().toStdString(), plugin);
    const QVariantList presets = r.value("presets").toList();
    // The payload holds the plug-in id, the selected preset and the list of preset names.
    ASSERT_EQ(presets.size(), 3) << line.constData();
    EXPECT_EQ(presets.at(0), chain.at(0).toList().value(0)) << "the plug-in keeps its id";
    EXPECT_EQ(presets.at(1).toString(), "Warm") << "and its selected preset";
    EXPECT_EQ(presets.at(2).toList(), QVariantList{"Warm"});
}

}  // namespace
}  // namespace vantoli
