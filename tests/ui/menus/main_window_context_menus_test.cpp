// The playlist, tray and audio device menus: which entries they hold, in which order, with which
// command data, the header rows that callers count on, and the two helpers that run a playlist
// menu and tick an owner's mode entries.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QWidgetAction>
#include <functional>

#include "support/desktop_widgets.h"
#include "vantoli/ui/menus/main_window_context_menus.h"

namespace vantoli {
namespace {

// Each entry's command, "-" for a separator, "#<title>" for a header row, ">" for a submenu; a
// pair's command stands for the pair.
QStringList layout_of(const QMenu* menu) {
    QStringList out;
    // The order of the checks matters. Separators carry no command and go first; a header is a
    // widget action and is read from its label; a submenu is named by its object name. Of the
    // rest, a list such as {"CMD_PLAY", {}} is shortened to "CMD_PLAY", and an entry without data
    // gives an empty string.
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out << "-";
        else if (auto* w = qobject_cast<QWidgetAction*>(a))
            out << "#" + w->defaultWidget()->findChild<QLabel*>("MenuHeaderTitle")->text();
        else if (a->menu())
            out << ">" + a->menu()->objectName();
        else if (a->data().typeId() == QMetaType::QVariantList)
            out << a->data().toList().value(0).toString();
        else
            out << a->data().toString();
    }
    return out;
}

// The header row's icon label, if it shows one.
bool header_has_icon(const QMenu* menu) {
    // Only the first action is looked at, as a header is expected there. An empty menu, or one
    // that starts with a plain entry, answers false.
    auto* row = qobject_cast<QWidgetAction*>(menu->actions().value(0));
    if (!row) return false;
    for (QLabel* l : row->defaultWidget()->findChildren<QLabel*>())
        if (!l->pixmap().isNull()) return true;
    return false;
}

// Each builder runs twice over the same owner, with and without its header, and both layouts are
// held against one expected list. Below the table, the mode groups, the library entry's text and
// the defaults of build_action are looked at singly.
TEST(MenuBuilder, EachButtonMenuHoldsItsCommandsInOrderAndHeaderFalseDropsOnlyItsHeaderRow) {
    using Build = std::function<QMenu*(QWidget*, bool)>;
    struct Case {
        const char* name;
        // Default arguments do not travel through a function pointer, so the header flag is passed
        // explicitly in both calls.
        Build build;
        QStringList with_header;
    };
    const Case cases[] = {
        {"add files", &MenuBuilder::build_add_files_menu,
         {"#ADD SOURSE", "CMD_ADD_FILES", "CMD_ADD_FOLDER", "-", "CMD_ADD_URL", "-", "UI_OPEN_BOOK_LIBRARY"}},
        {"remove", &MenuBuilder::build_remove_files_menu,
         {"#REMOVE", "CMD_TRACKS_CLEAR", "-", "CMD_TRACKS_REMOVE_SELECTED", "CMD_TRACKS_REMOVE_UNSELECTED"}},
        {"management", &MenuBuilder::build_playlist_management_menu,
         {"#PLAYLIST'S", "CMD_NEW", "-", "CMD_OPEN", "CMD_SAVE", "-", "CMD_CLOSE", "CMD_CLOSE_TABS_RIGHT",
          "CMD_CLEAR_ALL", "-", "CMD_IMPORT", "CMD_EXPORT"}},
        {"sort", &MenuBuilder::build_playlist_sort_menu,
         {"#SORT TRACKS", "CMD_SORT_MANUAL", "CMD_SORT_TRACK_NUM", "CMD_SORT_ARTIST", "CMD_SORT_TITLE",
          "CMD_SORT_NAME", "CMD_SORT_FOLDER_AND_NAME"}},
        {"policy", &MenuBuilder::build_playlist_policy_menus,
         {"#PLAY BEHAVIOR", "CMD_POLICY_END_STOP", "CMD_POLICY_END_NEXT", "CMD_POLICY_END_REPEAT", "-",
          "CMD_POLICY_REPEAT_TRACK"}},
        {"play order", &MenuBuilder::build_play_order_menu,
         {"#PLAY ORDER", "CMD_PLAY_ORDER_SEQ", "CMD_PLAY_ORDER_SHUFFLE"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The owner is the parent of the built menus and entries, so its destruction at the end of
        // each round frees them all.
        QWidget owner;
        QMenu* full = c.build(&owner, true);
        EXPECT_EQ(layout_of(full), c.with_header);
        EXPECT_EQ(full->parent(), &owner);
        EXPECT_FALSE(header_has_icon(full)) << "the button menus' header rows have no icon";
        for (QAction* a : full->actions()) {
            if (!a->isSeparator() && !qobject_cast<QWidgetAction*>(a)) {
                // The entries belong to the owner, not to the menu: deleting the menu alone would
                // leave them alive.
                EXPECT_EQ(a->parent(), &owner);
            }
        }
        // Cutting the first item off the expected list states the rule: without the header all the
        // other entries and separators stay as they were.
        EXPECT_EQ(layout_of(c.build(&owner, false)), c.with_header.mid(1));
    }

    // The two mode menus: one exclusive group each (a child of the owner), nothing ticked yet;
    // "Repeat current track" stands outside the group.
    QWidget owner;
    QMenu* policy = MenuBuilder::build_playlist_policy_menus(&owner);
    // Position 1 is the first entry after the header. The three end-of-playlist entries take 1 to
    // 3, the separator 4, and "Repeat current track" 5, which can therefore be ticked together
    // with any of the three.
    QActionGroup* group = policy->actions().at(1)->actionGroup();
    ASSERT_NE(group, nullptr);
    EXPECT_TRUE(group->isExclusive());
    EXPECT_EQ(group->parent(), &owner);
    EXPECT_EQ(group->actions().size(), 3);
    EXPECT_EQ(policy->actions().at(5)->actionGroup(), nullptr);
    for (QAction* a : policy->actions()) EXPECT_FALSE(a->isChecked());

    QMenu* add = MenuBuilder::build_add_files_menu(&owner);
    // Position 6 follows from the layout above: header, files, folder, separator, address,
    // separator, library.
    EXPECT_EQ(add->actions().at(6)->text(), QStringLiteral("Online Dunvik Book Library"));
    add->adjustSize();
    test::save_screenshot(add, QStringLiteral("add_files_menu"));

    QMenu plain(&owner);
    // Called with only owner and menu, build_action falls back to the text "Action", the command
    // "CMD_NONE" and an entry that cannot be ticked.
    QAction* a = MenuBuilder::build_action(&owner, &plain);
    EXPECT_EQ(a->text(), QStringLiteral("Action"));
    EXPECT_EQ(a->data().toString(), QStringLiteral("CMD_NONE"));
    EXPECT_FALSE(a->isCheckable());
    // A group given with `checkable` false is joined all the same.
    QActionGroup loose(&owner);
    QAction* grouped = MenuBuilder::build_action(&owner, &plain, "Grouped", "CMD_X", false, &loose);
    EXPECT_EQ(grouped->actionGroup(), &loose);
    // Both entries were added to the menu by build_action itself; the caller does not add them.
    EXPECT_EQ(plain.actions().size(), 2);
}

// The menus here are put together from the button menus' entries, so a change to a button menu's
// order or commands shows up in these layouts too.
TEST(MenuBuilder, TheTabAndTrackMenusReuseTheButtonMenus) {
    QWidget owner;
    QMenu* tabs = MenuBuilder::build_playlist_tabs_menu(&owner);
    // This is the management menu with a rename entry put in after CMD_NEW and import and export
    // taken out. The separator that stood before those two stays, so the list ends with "-".
    EXPECT_EQ(layout_of(tabs), (QStringList{"#PLAYLIST'S", "CMD_NEW", "CMD_RENAME", "-", "CMD_OPEN", "CMD_SAVE", "-",
                                            "CMD_CLOSE", "CMD_CLOSE_TABS_RIGHT", "CMD_CLEAR_ALL", "-"}));
    EXPECT_EQ(layout_of(MenuBuilder::build_playlist_tabs_menu(&owner, false)),
              (QStringList{"CMD_NEW", "CMD_RENAME", "-", "CMD_OPEN", "CMD_SAVE", "-", "CMD_CLOSE",
                           "CMD_CLOSE_TABS_RIGHT", "CMD_CLEAR_ALL", "-"}));
    // The dropped import and export entries go once the event loop has run.
    auto dropped = [&owner] {
        int n = 0;
        // The search goes over the owner's children and not the menu's actions, because the
        // dropped entries have left the menu but still exist as objects of the owner.
        for (QAction* a : owner.findChildren<QAction*>())
            if (a->data() == QVariant("CMD_IMPORT") || a->data() == QVariant("CMD_EXPORT")) ++n;
        return n;
    };
    // Two tab menus were built above, with and without header, and each dropped two entries: 2 x 2
    // = 4. Building another such menu before this line would change the number.
    EXPECT_EQ(dropped(), 4);
    // No event loop runs in this test, so the deletions queued with deleteLater are carried out by
    // asking for just that kind of event.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(dropped(), 0);

    QMenu* track = MenuBuilder::build_playlist_track_menus(&owner);
    // The add and remove menus appear inside this one without their header rows, with the cache
    // and rescan entries between them; sorting comes last as a submenu.
    const QStringList track_layout{"#TRACK ACTIONS", "CMD_TRACK_PLAY", "CMD_TRACK_OPEN_FOLDER", "-",
                                   "CMD_TRACK_ADD_BOOKMARK", "-", "CMD_ADD_FILES", "CMD_ADD_FOLDER", "-",
                                   "CMD_ADD_URL", "-", "UI_OPEN_BOOK_LIBRARY", "-", "CMD_CLEAR_MEDIA_CACHE", "-",
                                   "CMD_RESCAN_ALL_TAG_METADATA", "CMD_TRACKS_CLEAR", "-",
                                   "CMD_TRACKS_REMOVE_SELECTED", "CMD_TRACKS_REMOVE_UNSELECTED", "-",
                                   ">sub_sort_tracks"};
    EXPECT_EQ(layout_of(track), track_layout);
    EXPECT_EQ(layout_of(MenuBuilder::build_playlist_track_menus(&owner, false)), track_layout.mid(1));
    // The group is found by its object name among the menu's children, so renaming it or giving it
    // another parent breaks this lookup.
    auto* group = track->findChild<QActionGroup*>(QStringLiteral("group_track_ops"));
    ASSERT_NE(group, nullptr);
    QStringList grouped;
    for (QAction* a : group->actions())
        if (!a->isSeparator()) grouped << a->data().toString();
    EXPECT_EQ(grouped, (QStringList{"CMD_TRACK_PLAY", "CMD_TRACK_OPEN_FOLDER", "CMD_TRACK_ADD_BOOKMARK",
                                    "CMD_TRACKS_CLEAR", "CMD_TRACKS_REMOVE_SELECTED", "CMD_TRACKS_REMOVE_UNSELECTED"}));
    // Disabling the group leaves the entries that need no selection enabled.
    group->setEnabled(false);
    QStringList still_enabled;
    // The header row and the sort submenu are enabled as well but carry no command, so they are
    // kept out of the comparison.
    for (QAction* a : track->actions())
        if (a->isEnabled() && !a->isSeparator() && !qobject_cast<QWidgetAction*>(a) && !a->menu())
            still_enabled << a->data().toString();
    EXPECT_EQ(still_enabled, (QStringList{"CMD_ADD_FILES", "CMD_ADD_FOLDER", "CMD_ADD_URL", "UI_OPEN_BOOK_LIBRARY",
                                          "CMD_CLEAR_MEDIA_CACHE", "CMD_RESCAN_ALL_TAG_METADATA"}));
    // Enabled again so that the screenshot below shows the menu in its usual state.
    group->setEnabled(true);
    auto* sort = track->findChild<QMenu*>(QStringLiteral("sub_sort_tracks"));
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(sort->title(), QStringLiteral("Sort"));
    // The first entry is already a command, which shows that the submenu was built without the
    // sort menu's own header.
    EXPECT_EQ(layout_of(sort).first(), QStringLiteral("CMD_SORT_MANUAL"));
    track->adjustSize();
    test::save_screenshot(track, QStringLiteral("track_menu"));
}

// The tray menu is the one that may be built without an owner. Its commands are stored as pairs of
// name and arguments, where the button menus store the bare name.
TEST(MenuBuilder, TheTrayMenuHoldsNineCommandPairsAndWithoutAnOwnerParentsThemItself) {
    const QStringList commands{"CMD_SHOW_MAIN_WINDOW", "CMD_PLAY",   "CMD_PAUSE",
                               "CMD_PREV",             "CMD_NEXT",   "CMD_STOP",
                               "CMD_SHOW_MINI_PLAYER", "CMD_SHOW_WEB_UI", "CMD_EXIT"};
    // Without an owner the menu has no parent that would delete it, so the caller has to; here the
    // unique_ptr does.
    std::unique_ptr<QMenu> loose(MenuBuilder::build_tray_menu());
    EXPECT_EQ(loose->parent(), nullptr);
    EXPECT_EQ(layout_of(loose.get()), QStringList{"#CONTROLS"} + commands);
    EXPECT_TRUE(header_has_icon(loose.get()));
    QStringList texts;
    for (QAction* a : loose->actions().mid(1)) {
        // With no owner the entries hang on the menu and are freed together with it.
        EXPECT_EQ(a->parent(), loose.get());
        EXPECT_FALSE(a->isCheckable());
        // The second half of each pair is an empty map, so a reader of the pair finds arguments of
        // the right type even where the command takes none.
        EXPECT_EQ(a->data().toList().value(1), QVariant(QVariantMap{}));
        texts << a->text();
    }
    EXPECT_EQ(texts, (QStringList{"Main window", "Play", "Pause", "Previous", "Next", "Stop", "Mini player",
                                  "Web interface", "Exit"}));

    QWidget owner;
    QMenu* owned = MenuBuilder::build_tray_menu(&owner, false);
    EXPECT_EQ(owned->parent(), &owner);
    EXPECT_EQ(layout_of(owned), commands);
    // The header is left out here, so the loop meets command entries only, and with an owner given
    // they belong to the owner again.
    for (QAction* a : owned->actions()) EXPECT_EQ(a->parent(), &owner);
}

// Runs `menu` through menu_playlist_exec_at and, once it shows, picks the entry at `index` with the
// keyboard (a negative index dismisses the menu).
std::optional<QVariantMap> exec_picking(QMenu* menu, int index, const QVariantList& pids, const QVariantList& tids,
                                        const QVariantList& paths) {
    // The hook is set first, because menu_playlist_exec_at returns only once the menu has been
    // answered; without it the call would wait for a user.
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [index](QWidget* popup) {
                         auto* shown = qobject_cast<QMenu*>(popup);
                         if (index < 0) {
                             shown->close();
                             return;
                         }
                         // The index counts separators and headers too. The entry is made active
                         // and then triggered by Return, the way the keyboard would choose it.
                         shown->setActiveAction(shown->actions().at(index));
                         QTest::keyClick(shown, Qt::Key_Return);
                     });
    return MenuBuilder::menu_playlist_exec_at(menu, QPoint(20, 20), pids, tids, paths);
}

// The menu is built by hand with one entry for each shape of data, and has no header, so the
// indexes 0 to 5 used below are the order in which the entries are added.
TEST(MenuBuilder, APlaylistMenuRunAtAPositionGivesTheChosenCommandWithItsLists) {
    QWidget owner;
    QMenu menu(&owner);
    MenuBuilder::build_action(&owner, &menu, "Rename", QStringLiteral("CMD_RENAME"));
    // The pair brings old lists on purpose: PIDS with 99 and PATHS with "/old" must give way to
    // the lists of the call, while MODE, which the call does not set, must survive.
    MenuBuilder::build_action(
        &owner, &menu, "Pair",
        QVariantList{QStringLiteral("CMD_TRACK_PLAY"),
                     QVariantMap{{"MODE", 2}, {"PIDS", QVariantList{99}}, {"PATHS", QVariantList{"/old"}}}});
    MenuBuilder::build_action(&owner, &menu, "No data", QVariant());
    MenuBuilder::build_action(&owner, &menu, "Blank", QStringLiteral("   "));
    MenuBuilder::build_action(&owner, &menu, "Pair, value", QVariantList{QStringLiteral("CMD_SEEK"), 0.5});
    MenuBuilder::build_action(&owner, &menu, "Three items", QVariantList{QStringLiteral("CMD_A"), 1, 2});

    // A text command: its lists, the ids as integers (decimal texts included), the paths as given.
    const auto text = exec_picking(&menu, 0, {7}, {"12", 13, "x"}, {"/a b.mp3", "/c.mp3"});
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->value("cmd").toString(), "CMD_RENAME");
    const QVariantMap args = text->value("args").toMap();
    EXPECT_EQ(args.value("PIDS").toList(), (QVariantList{7LL}));
    EXPECT_EQ(args.value("TIDS").toList(), (QVariantList{12LL, 13LL}));
    EXPECT_EQ(args.value("TIDS").toList().value(0).typeId(), QMetaType::LongLong);
    EXPECT_EQ(args.value("PATHS").toList(), (QVariantList{"/a b.mp3", "/c.mp3"}));
    // Exactly PIDS, TIDS and PATHS: a bare text command brings no arguments of its own.
    EXPECT_EQ(args.size(), 3);

    // A pair: its own arguments kept, the three lists replaced; none given gives empty lists.
    const auto pair = exec_picking(&menu, 1, {}, {}, {});
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->value("cmd").toString(), "CMD_TRACK_PLAY");
    const QVariantMap pair_args = pair->value("args").toMap();
    EXPECT_EQ(pair_args.value("MODE").toInt(), 2);
    // Empty, not 99: the lists of the call win even when they hold nothing. TIDS is added although
    // the pair never had it.
    EXPECT_EQ(pair_args.value("PIDS").toList(), QVariantList{});
    EXPECT_EQ(pair_args.value("TIDS").toList(), QVariantList{});
    EXPECT_EQ(pair_args.value("PATHS").toList(), QVariantList{});

    // A pair whose arguments are one value: read as the adapters read it, {"VALUE": value}.
    const auto value = exec_picking(&menu, 4, {}, {}, {});
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->value("args").toMap().value("VALUE").toDouble(), 0.5);

    // No command: none; nor for a dismissed menu.
    EXPECT_FALSE(exec_picking(&menu, 2, {1}, {}, {}).has_value());
    EXPECT_FALSE(exec_picking(&menu, 3, {1}, {}, {}).has_value());
    EXPECT_FALSE(exec_picking(&menu, -1, {1}, {}, {}).has_value());
    // A list that is no pair is a command of its own spelling, which no adapter knows.
    const auto odd = exec_picking(&menu, 5, {}, {}, {});
    ASSERT_TRUE(odd.has_value());
    EXPECT_NE(odd->value("cmd").toString(), "CMD_A");
    // No hook is set for this call: with a null menu it has to return by itself, without showing
    // anything.
    EXPECT_FALSE(MenuBuilder::menu_playlist_exec_at(nullptr, QPoint(), {}, {}, {}).has_value());
}

// sync is given an owner and two mode names, looks up groups and entries by object name and ticks
// what matches. The table covers the accepted names, the rest what sync leaves alone.
TEST(MenuBuilder, SyncTicksTheOwnersModeEntriesFoundByName) {
    // An owner with the named groups and entries, the end-of-playlist ones in an exclusive group.
    struct Owner {
        // The object names set here are the contract with sync, which has nothing else to find the
        // entries by. Groups and entries are children of `widget` and go with it.
        Owner() {
            auto* sort_group = new QActionGroup(&widget);
            sort_group->setObjectName("playlist_sort_action_group");
            auto* end_group = new QActionGroup(&widget);
            end_group->setObjectName("playlist_end_behavior_action_group");
            for (const char* name : {"playlist_action_sort_manual", "playlist_action_sort_track_number",
                                     "playlist_action_sort_names", "playlist_action_sort_folder_names"})
                add(name, sort_group);
            for (const char* name : {"playlist_end_action_stop", "playlist_end_action_next_pl",
                                     "playlist_end_action_repeat_pl", "playlist_end_action_repeat_last",
                                     "playlist_end_action_repeat_current"})
                add(name, end_group);
        }
        void add(const char* name, QActionGroup* group) {
            auto* a = new QAction(QString::fromLatin1(name), &widget);
            a->setObjectName(QString::fromLatin1(name));
            a->setCheckable(true);
            group->addAction(a);
        }
        QStringList checked() const {
            QStringList out;
            for (QAction* a : widget.findChildren<QAction*>())
                if (a->isChecked()) out << a->objectName();
            // Sorted because the order of creation is of no interest here; the expected lists are
            // therefore alphabetical, with the sort entry before the end entry.
            out.sort();
            return out;
        }
        QWidget widget;
    };
    struct Case {
        const char* sort;
        const char* end;
        QStringList checked;
    };
    // The two names are handled independently: "by_artist" matches no sort entry, yet
    // "repeat_last" beside it is still ticked. "next_pl" and "next_playlist" lead to the same
    // entry. Case counts, so "Manual" ticks nothing.
    const Case cases[] = {
        {"", "", {}},
        {"manual", "", {"playlist_action_sort_manual"}},
        {"folders_and_names", "next_pl", {"playlist_action_sort_folder_names", "playlist_end_action_next_pl"}},
        {"", "next_playlist", {"playlist_end_action_next_pl"}},
        {"", "repeat_pl", {"playlist_end_action_repeat_pl"}},
        {"track_number", "repeat_current", {"playlist_action_sort_track_number", "playlist_end_action_repeat_current"}},
        {"Manual", "middle", {}},
        {"by_artist", "repeat_last", {"playlist_end_action_repeat_last"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.sort) + "/" + c.end);
        Owner owner;
        MenuBuilder::sync(&owner.widget, c.sort, c.end);
        EXPECT_EQ(owner.checked(), c.checked);
    }
    // Nothing is unchecked, and an owner without the group is passed over.
    Owner owner;
    // The same owner is kept for the following calls, so that ticks left by one call can be seen
    // after the next.
    MenuBuilder::sync(&owner.widget, "names", "stop");
    MenuBuilder::sync(&owner.widget, "unknown", "");
    EXPECT_EQ(owner.checked(), (QStringList{"playlist_action_sort_names", "playlist_end_action_stop"}));
    // Deleting the group releases its actions but does not delete them, since the widget is their
    // parent. The entry for "repeat_last" thus still exists, and it stays unticked because sync
    // goes by the group.
    delete owner.widget.findChild<QActionGroup*>("playlist_end_behavior_action_group");
    MenuBuilder::sync(&owner.widget, "", "repeat_last");
    EXPECT_EQ(owner.checked(), (QStringList{"playlist_action_sort_names", "playlist_end_action_stop"}));
    // A null owner and, below, one without any named entries have nothing to compare afterwards;
    // the test passes if both calls simply return.
    MenuBuilder::sync(nullptr, "manual", "stop");
    QWidget bare;
    MenuBuilder::sync(&bare, "manual", "stop");
}

TEST(AudioDevicesMenu, BuiltWithItsTwoHeaderRowsTheRateBoxAndTheRescanButton) {
    QWidget owner;
    // The builder returns the menu together with the rate box and the button, so a caller can
    // connect them without searching the header row.
    const AudioDeviceMenuParts parts = MenuBuilder::build_audio_device_menu(&owner);
    AudioDevicesMenu* menu = parts.menu;
    EXPECT_EQ(menu->parent(), &owner);
    EXPECT_TRUE(menu->_audio_dev_actions.isEmpty());
    EXPECT_TRUE(menu->_backend_actions.isEmpty());
    EXPECT_EQ(layout_of(menu), (QStringList{"#AUDIO DEVICES", "-", "#BACKENDS", "-"}));
    // The menu keeps pointers to the separators and the second header; they must name the very
    // actions at positions 1 to 3, or code that uses them would act on other rows.
    EXPECT_EQ(menu->_backends_header_separator.data(), menu->actions().at(1));
    EXPECT_EQ(menu->_backends_header.data(), menu->actions().at(2));
    EXPECT_EQ(menu->_backends_bottom_separator.data(), menu->actions().at(3));
    // Box and button live in the first header row.
    QWidget* first_row = qobject_cast<QWidgetAction*>(menu->actions().at(0))->defaultWidget();
    EXPECT_EQ(parts.samplerate->parentWidget(), first_row);
    EXPECT_EQ(parts.rescan->parentWidget(), first_row);
    EXPECT_EQ(parts.samplerate->currentIndex(), 0);
    EXPECT_EQ(parts.samplerate->currentText(), "Source Samplerate");
    // Each rate is stored as a pair of command and value, in the form used for menu entries; the
    // number is an integer, not the text shown in the box.
    EXPECT_EQ(parts.samplerate->itemData(4).toList(), (QVariantList{"CMD_AUDIO_SAMPLERATE", 192000}));
    // A button has no data field like an action's, so its command pair is kept in a dynamic
    // property named "payload".
    EXPECT_EQ(parts.rescan->property("payload").toList(), (QVariantList{"CMD_AUDIO_DEVICES_RESCAN", QVariantList{}}));
    // 24 px high and at least 60 wide; its caption may make it wider.
    EXPECT_EQ(parts.rescan->minimumSize(), QSize(60, 24));
    EXPECT_EQ(parts.rescan->maximumHeight(), 24);
    EXPECT_EQ(parts.rescan->maximumWidth(), QWIDGETSIZE_MAX);
}

}  // namespace
}  // namespace vantoli
