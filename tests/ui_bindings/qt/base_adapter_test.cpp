// The command envelopes of every kind of source, as a real widget emits them, the dispatch that
// contains a handler's failure, and the report of a command that no adapter knows.

#include "vantoli/ui_bindings/qt/base_adapter.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QWidget>
#include <stdexcept>

#include "support/recording_logger.h"
#include "vantoli/ui/behaviors/label_behavior.h"

namespace vantoli {
namespace {

// A widget with the two forms of command signal.
class SignalSource : public QObject {
    Q_OBJECT
public:
    // The arguments are a plain QVariant, so a test can send a map or a bare value through the
    // same signal.
    void fire(const QString& cmd, const QVariant& args) { Q_EMIT command(cmd, args); }
    void fire_bare(const QString& cmd) { Q_EMIT bare(cmd); }
Q_SIGNALS:
    void command(const QString& cmd, const QVariant& args);
    void bare(const QString& cmd);
};

// One dispatched command with the arguments as the handler received them, that is, after the
// adapter has turned the source's data into a map.
struct Got {
    QString cmd;
    QVariantMap args;
};

// An adapter whose table records the commands it knows.
class ProbeAdapter : public BaseAdapter {
public:
    // Fills the handler table with recording handlers, so got lists the commands in the order they
    // were dispatched. Each lambda copies the pointer c, which stays valid after the loop because
    // it points to a string literal.
    ProbeAdapter() {
        // The name is the prefix of the log lines that the tests below compare, so changing it
        // breaks them.
        name = QStringLiteral("ProbeAdapter");
        for (const char* c : {"CMD_PLAY", "CMD_SORT_TITLE", "CMD_STOP", "CMD_X", "CMD_PREV", "CMD_VST_RESCAN",
                              "CMD_NEW", "CMD_MINI_MUTE_A", "CMD_AUDIO_SAMPLERATE", "CMD_MAIN_VOLUME_A", "CMD_SEARCH",
                              "CMD_SEEK", "CMD_BARE"})
            _handlers.insert(QString::fromLatin1(c), [this, c](const QVariantMap& a) {
                got.push_back({QString::fromLatin1(c), a});
            });
        // Throws to test that a failure is contained. The entry after it is in the table but has
        // no function to call, which is a different case from an unknown command.
        _handlers.insert(QStringLiteral("CMD_FAIL"), [](const QVariantMap&) { throw std::runtime_error("boom"); });
        _handlers.insert(QStringLiteral("CMD_EMPTY"), Handler());
    }
    using BaseAdapter::_wire;
    std::vector<Got> got;
};

// Builds the usual envelope, a list of command and arguments. As args is a QVariant, a list given
// here stays one nested element and is not spread out.
QVariantList bus_pair(const char* cmd, const QVariant& args) { return QVariantList{QString::fromLatin1(cmd), args}; }

// The host is the parent of the widgets in the tests. Those are local variables, so they are
// destroyed before the host and it does not delete them a second time.
struct BaseAdapterTest : ::testing::Test {
    QWidget host;
    ProbeAdapter adapter;
};

// Checks how action data is turned into a command and a map of arguments, and which data is
// ignored.
TEST_F(BaseAdapterTest, MenuActionsReadEveryEnvelopeFormOfTheirData) {
    struct Case {
        const char* what;
        QVariant data;
        const char* cmd;  // nullptr: nothing dispatched
        QVariantMap args;
    };
    const QVariantMap empty;
    // A map of arguments is passed as it is, and null arguments give an empty map. Anything else
    // is stored whole under "VALUE": 5 gives {VALUE: 5}, and the list ["ID", 3] gives {VALUE:
    // ["ID", 3]}, not an ID of 3. Data without a command text dispatches nothing.
    const std::vector<Case> cases = {
        {"pair with dictionary", bus_pair("CMD_PLAY", QVariantMap{}), "CMD_PLAY", empty},
        {"plain text", QStringLiteral("CMD_SORT_TITLE"), "CMD_SORT_TITLE", empty},
        {"map without args", QVariantMap{{"cmd", "CMD_STOP"}}, "CMD_STOP", empty},
        {"map with args", QVariantMap{{"cmd", "CMD_STOP"}, {"args", QVariantMap{{"ID", 3}}}}, "CMD_STOP",
         QVariantMap{{"ID", 3}}},
        {"pair with scalar", bus_pair("CMD_X", 5), "CMD_X", QVariantMap{{"VALUE", 5}}},
        {"pair with pair", bus_pair("CMD_X", QVariantList{"ID", 3}), "CMD_X", QVariantMap{{"VALUE", QVariantList{"ID", 3}}}},
        {"pair with empty tuple", bus_pair("CMD_X", QVariantList{}), "CMD_X", QVariantMap{{"VALUE", QVariantList{}}}},
        {"pair with none", bus_pair("CMD_X", QVariant()), "CMD_X", empty},
        {"no data", QVariant(), nullptr, empty},
        {"a number", 42, nullptr, empty},
        {"pair whose first is no text", QVariantList{7, QVariantMap{}}, nullptr, empty},
        {"unknown command", QStringLiteral("CMD_UNKNOWN"), nullptr, empty},
    };
    QMenu menu(&host);
    // The menu is wired while it is still empty. Actions added afterwards are covered too, because
    // the connection is to the menu and not to each action.
    adapter._wire({CommandSource(&menu)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each row, so the single entry expected below comes from this action.
        adapter.got.clear();
        QAction* a = menu.addAction(QString::fromLatin1(c.what));
        a->setData(c.data);
        a->trigger();
        if (!c.cmd) {
            EXPECT_TRUE(adapter.got.empty());
            continue;
        }
        ASSERT_EQ(adapter.got.size(), 1u);
        EXPECT_EQ(adapter.got[0].cmd, QString::fromLatin1(c.cmd));
        EXPECT_EQ(adapter.got[0].args, c.args);
    }
}

// Only the outer menu is wired. Qt reports an action of a submenu through the parent menu as well,
// and this must lead to one dispatch, not two.
TEST_F(BaseAdapterTest, ASubmenuActionReachesTheWiredMenuOnce) {
    QMenu menu(&host);
    QMenu* sub = menu.addMenu(QStringLiteral("sub"));
    QAction* a = sub->addAction(QStringLiteral("x"));
    a->setData(QStringLiteral("CMD_STOP"));
    adapter._wire({CommandSource(&menu)});
    a->trigger();
    ASSERT_EQ(adapter.got.size(), 1u);
    EXPECT_EQ(adapter.got[0].cmd, QStringLiteral("CMD_STOP"));
}

// An action wired on its own can take its command from its object name when its data names none.
// The name is trimmed first, and one like "stop_action" is not taken as a command.
TEST_F(BaseAdapterTest, AStandaloneActionFallsBackToItsObjectName) {
    QAction by_name(&host), with_args(&host), neither(&host);
    by_name.setObjectName(QStringLiteral("  CMD_STOP  "));
    with_args.setObjectName(QStringLiteral("CMD_STOP"));
    // The command in the map is null, so the object name supplies it, but the arguments are still
    // taken from the map.
    with_args.setData(QVariantMap{{"cmd", QVariant()}, {"args", QVariantMap{{"ID", 3}}}});
    neither.setObjectName(QStringLiteral("stop_action"));
    adapter._wire({CommandSource(&by_name), CommandSource(&with_args), CommandSource(&neither)});
    by_name.trigger();
    with_args.trigger();
    neither.trigger();
    // Three actions were triggered, and the one called "stop_action" adds nothing.
    ASSERT_EQ(adapter.got.size(), 2u);
    EXPECT_EQ(adapter.got[0].cmd, QStringLiteral("CMD_STOP"));
    EXPECT_EQ(adapter.got[0].args, QVariantMap{});
    EXPECT_EQ(adapter.got[1].cmd, QStringLiteral("CMD_STOP"));
    EXPECT_EQ(adapter.got[1].args, (QVariantMap{{"ID", 3}}));
}

// The payload matters at two moments: at wiring it decides whether the button is connected at all,
// and at each click it is read again for the command.
TEST_F(BaseAdapterTest, ButtonsReadTheirPayloadAtEachClickAndCarryTheCheckedFlagWithoutArguments) {
    QPushButton prev(&host), rescan(&host), add(&host), later(&host);
    prev.setProperty("payload", bus_pair("CMD_PREV", QVariant()));
    rescan.setProperty("payload", QStringLiteral("CMD_VST_RESCAN"));
    // An empty list still counts as arguments, so this button sends {VALUE: []} and not its
    // checked flag.
    add.setProperty("payload", bus_pair("CMD_NEW", QVariantList{}));
    adapter._wire({CommandSource(&prev), CommandSource(&rescan), CommandSource(&add), CommandSource(&later)});
    later.setProperty("payload", QStringLiteral("CMD_PLAY"));  // too late: it was not wired

    QTest::mouseClick(&prev, Qt::LeftButton);
    QTest::mouseClick(&rescan, Qt::LeftButton);
    QTest::mouseClick(&add, Qt::LeftButton);
    QTest::mouseClick(&later, Qt::LeftButton);
    prev.setProperty("payload", bus_pair("CMD_PLAY", QVariant()));  // read again at the next click
    QTest::mouseClick(&prev, Qt::LeftButton);

    // Five clicks give four commands, because the button that had no payload at wiring stays
    // silent.
    ASSERT_EQ(adapter.got.size(), 4u);
    EXPECT_EQ(adapter.got[0].cmd, QStringLiteral("CMD_PREV"));
    // With null arguments the checked flag takes their place; it is false because these buttons
    // are not checkable.
    EXPECT_EQ(adapter.got[0].args, (QVariantMap{{"VALUE", false}}));
    EXPECT_EQ(adapter.got[1].cmd, QStringLiteral("CMD_VST_RESCAN"));
    EXPECT_EQ(adapter.got[1].args, (QVariantMap{{"VALUE", false}}));
    EXPECT_EQ(adapter.got[2].cmd, QStringLiteral("CMD_NEW"));
    EXPECT_EQ(adapter.got[2].args, (QVariantMap{{"VALUE", QVariantList{}}}));
    EXPECT_EQ(adapter.got[3].cmd, QStringLiteral("CMD_PLAY"));
}

TEST_F(BaseAdapterTest, AClickLabelDispatchesItsToggledFlag) {
    QLabel label(&host);
    // Gives the label a known size, so that the clicks at (5, 5) land inside it.
    label.resize(20, 20);
    // The behaviour object, not the label, carries the payload and is what gets wired.
    auto* behavior = new LabelClickBehavior(&label, true);
    behavior->setProperty("payload", bus_pair("CMD_MINI_MUTE_A", QVariant()));
    QLabel plain(&host);  // a label without behaviour is no source
    // The plain label and the empty source must be passed over without stopping the wiring of the
    // real one between them.
    adapter._wire({CommandSource(&plain), CommandSource(behavior), CommandSource()});
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseClick(&label, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_EQ(adapter.got.size(), 2u);
    // The first click switches the flag on and the second switches it off again, and each click
    // sends the new state.
    EXPECT_EQ(adapter.got[0].args, (QVariantMap{{"VALUE", true}}));
    EXPECT_EQ(adapter.got[1].args, (QVariantMap{{"VALUE", false}}));
}

// For these widgets the command comes from the payload or the item data and the value from the
// change. A combo box keeps an envelope per item, while a slider or a line edit has one for the
// whole widget.
TEST_F(BaseAdapterTest, ComboBoxesSlidersAndLineEditsDispatchTheirValue) {
    QComboBox box(&host);
    // Qt makes the first item current as soon as it is added. That happens before the wiring, so
    // it sends no command.
    box.addItem(QStringLiteral("source"), bus_pair("CMD_AUDIO_SAMPLERATE", 0));
    box.addItem(QStringLiteral("48k"), bus_pair("CMD_AUDIO_SAMPLERATE", 48000));
    box.addItem(QStringLiteral("text only"), QStringLiteral("CMD_AUDIO_SAMPLERATE"));
    QSlider slider(&host), silent(&host);
    slider.setRange(0, 100);
    slider.setProperty("payload", QStringLiteral("CMD_MAIN_VOLUME_A"));
    QLineEdit edit(&host);
    // The dictionary in the payload is not merged: the result below is {VALUE: "abc"}, without the
    // ID.
    edit.setProperty("payload", bus_pair("CMD_SEARCH", QVariantMap{{"ID", 1}}));
    adapter._wire({CommandSource(&box), CommandSource(&slider), CommandSource(&silent), CommandSource(&edit)});

    // The argument of the item's pair is the value, so choosing "48k" sends 48000 and not the
    // index 1.
    box.setCurrentIndex(1);
    box.setCurrentIndex(2);  // plain text data: nothing
    slider.setValue(37);
    silent.setValue(10);  // no payload at wiring: not connected
    edit.setText(QStringLiteral("abc"));
    box.clear();  // no current item any more: nothing

    // Six changes give three commands, one each from the box, the slider and the line edit.
    ASSERT_EQ(adapter.got.size(), 3u);
    EXPECT_EQ(adapter.got[0].cmd, QStringLiteral("CMD_AUDIO_SAMPLERATE"));
    EXPECT_EQ(adapter.got[0].args, (QVariantMap{{"VALUE", 48000}}));
    EXPECT_EQ(adapter.got[1].cmd, QStringLiteral("CMD_MAIN_VOLUME_A"));
    EXPECT_EQ(adapter.got[1].args, (QVariantMap{{"VALUE", 37}}));
    EXPECT_EQ(adapter.got[2].cmd, QStringLiteral("CMD_SEARCH"));
    EXPECT_EQ(adapter.got[2].args, (QVariantMap{{"VALUE", QStringLiteral("abc")}}));
}

// One object serves as two sources, one for each signal. The signal form decides whether arguments
// are read or an empty map is used.
TEST_F(BaseAdapterTest, CommandSignalsPassTheirDictionaryAndABareCommandGetsAnEmptyOne) {
    SignalSource src;
    adapter._wire({CommandSignalSource(&src, &SignalSource::command), CommandSignalSource(&src, &SignalSource::bare)});
    src.fire(QStringLiteral("CMD_SEEK"), QVariantMap{{"position", 0.5}});
    // The 7 is not a map, so it is stored under "VALUE", as with a scalar in menu data.
    src.fire(QStringLiteral("CMD_X"), 7);
    src.fire_bare(QStringLiteral("CMD_BARE"));
    ASSERT_EQ(adapter.got.size(), 3u);
    EXPECT_EQ(adapter.got[0].args, (QVariantMap{{"position", 0.5}}));
    EXPECT_EQ(adapter.got[1].args, (QVariantMap{{"VALUE", 7}}));
    EXPECT_EQ(adapter.got[2].args, QVariantMap{});
}

// The order of the clicks matters: the working button comes last, so its command proves that
// neither the exception nor the empty handler stopped the adapter.
TEST_F(BaseAdapterTest, AFailingHandlerIsContainedAndReportedAndTheNextCommandWorks) {
    auto log = std::make_shared<test::RecordingLogger>();
    adapter.set_logger(log);
    QPushButton fail(&host), play(&host), empty(&host);
    fail.setProperty("payload", QStringLiteral("CMD_FAIL"));
    play.setProperty("payload", QStringLiteral("CMD_PLAY"));
    empty.setProperty("payload", QStringLiteral("CMD_EMPTY"));
    adapter._wire({CommandSource(&fail), CommandSource(&empty), CommandSource(&play)});
    QTest::mouseClick(&fail, Qt::LeftButton);
    QTest::mouseClick(&empty, Qt::LeftButton);
    QTest::mouseClick(&play, Qt::LeftButton);
    ASSERT_EQ(adapter.got.size(), 1u);
    EXPECT_EQ(adapter.got[0].cmd, QStringLiteral("CMD_PLAY"));
    // The line is made of the adapter name, the command and the exception's own text, and it must
    // appear once as a warning.
    EXPECT_EQ(log->matching(LogLevel::Warning, "ProbeAdapter: CMD_FAIL failed: boom").size(), 1u);
}

// A second adapter over the same sources, with a table of its own.
class OtherAdapter : public BaseAdapter {
public:
    // Shares no command with ProbeAdapter, so each command in the test below has at most one
    // adapter that runs it.
    OtherAdapter() {
        name = QStringLiteral("OtherAdapter");
        _handlers.insert(QStringLiteral("CMD_OTHER"), [this](const QVariantMap&) { ++ran; });
    }
    using BaseAdapter::_wire;
    int ran = 0;
};

// When adapters share a source, each of them sees every command from it, so a command missing from
// one table need not be an error. The shared set of known names lets an adapter tell a command
// that belongs to another from one that nobody handles.
TEST_F(BaseAdapterTest, ACommandNoAdapterKnowsIsReportedOnceAndOneAnotherKnowsIsNot) {
    auto log = std::make_shared<test::RecordingLogger>();
    OtherAdapter other;
    auto known = std::make_shared<KnownCommands>();
    // Both adapters hold the same set, and the names of both are in it before the first command is
    // sent. Otherwise CMD_OTHER could be reported as unknown by the first adapter.
    for (BaseAdapter* a : {static_cast<BaseAdapter*>(&adapter), static_cast<BaseAdapter*>(&other)}) {
        a->set_logger(log);
        known->add(a->command_names());
        a->set_known_commands(known);
    }
    QMenu shared(&host);
    QPushButton numbered(&host);
    numbered.setProperty("payload", 42);  // no command text: names no command
    adapter._wire({CommandSource(&shared), CommandSource(&numbered)});
    other._wire({CommandSource(&shared), CommandSource(&numbered)});
    // CMD_OTHER and CMD_PLAY each have one adapter that knows them, CMD_NOPE has none and is sent
    // twice, and the null data names no command.
    for (const QVariant& data : {QVariant(QStringLiteral("CMD_OTHER")), QVariant(QStringLiteral("CMD_NOPE")),
                                 QVariant(QStringLiteral("CMD_NOPE")), QVariant(), QVariant(QStringLiteral("CMD_PLAY"))}) {
        QAction* a = shared.addAction(QStringLiteral("entry"));
        a->setData(data);
        // Emits the menu's signal directly, so both adapters receive the entry without the menu
        // being opened.
        Q_EMIT shared.triggered(a);
    }
    QTest::mouseClick(&numbered, Qt::LeftButton);
    EXPECT_EQ(other.ran, 1);
    ASSERT_EQ(adapter.got.size(), 1u);
    std::vector<std::string> lines;
    for (const auto& [level, line] : log->lines()) lines.push_back(line);
    // Compares the complete log. CMD_NOPE was seen four times, twice by each adapter, yet one line
    // is written, and neither the null data nor the number 42 adds another.
    EXPECT_EQ(lines, std::vector<std::string>{
                         "ProbeAdapter: no handler knows the command 'CMD_NOPE'; it was dropped"});
    // The list above leaves out the levels, so the warning level is checked separately.
    EXPECT_EQ(log->matching(LogLevel::Warning, "ProbeAdapter: no handler knows").size(), 1u);
}

// Wiring does not look for earlier connections: the same list wired twice gives two dispatches for
// one click. Callers that want one dispatch must wire a source once.
TEST_F(BaseAdapterTest, WiringTwiceDispatchesTwiceAndAGoneAdapterNoLonger) {
    QPushButton play(&host);
    play.setProperty("payload", QStringLiteral("CMD_PLAY"));
    const CommandSources list{CommandSource(&play)};
    adapter._wire(list);
    adapter._wire(list);
    QTest::mouseClick(&play, Qt::LeftButton);
    EXPECT_EQ(adapter.got.size(), 2u);
    {
        // Wires a third adapter to the same button and destroys it at the end of the block, while
        // the button lives on.
        auto gone = std::make_unique<ProbeAdapter>();
        gone->_wire(list);
    }
    QTest::mouseClick(&play, Qt::LeftButton);  // must not reach the destroyed adapter
    // The two connections of the first adapter add two more to the earlier two, which gives 4.
    EXPECT_EQ(adapter.got.size(), 4u);
}

}  // namespace
}  // namespace vantoli

#include "base_adapter_test.moc"
