// The playlist menus: which entries they hold, in which order, with which command data, and the
// header rows that callers count on.
#include <gtest/gtest.h>

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QMenu>
#include <QWidgetAction>

#include "support/desktop_widgets.h"
#include "vantoli/ui/menus/main_window_context_menus.h"

namespace vantoli {
namespace {

// Each entry's command, "-" for a separator, "#<title>" for a header row, ">" for a submenu.
QStringList layout_of(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator())
            out << "-";
        else if (auto* w = qobject_cast<QWidgetAction*>(a))
            out << "#" + w->defaultWidget()->findChild<QLabel*>("MenuHeaderTitle")->text();
        else if (a->menu())
            out << ">" + a->menu()->objectName();
        else
            out << a->data().toString();
    }
    return out;
}

TEST(MenuBuilder, ThePlaylistButtonMenusHoldTheirCommandsInOrder) {
    QWidget owner;
    EXPECT_EQ(layout_of(MenuBuilder::build_add_files_menu(&owner)),
              (QStringList{"#ADD SOURSE", "CMD_ADD_FILES", "CMD_ADD_FOLDER", "-", "CMD_ADD_URL", "-",
                           "UI_OPEN_BOOK_LIBRARY"}));
    EXPECT_EQ(layout_of(MenuBuilder::build_add_files_menu(&owner, false)).first(), QStringLiteral("CMD_ADD_FILES"));
    EXPECT_EQ(layout_of(MenuBuilder::build_remove_files_menu(&owner)),
              (QStringList{"#REMOVE", "CMD_TRACKS_CLEAR", "-", "CMD_TRACKS_REMOVE_SELECTED",
                           "CMD_TRACKS_REMOVE_UNSELECTED"}));
    EXPECT_EQ(layout_of(MenuBuilder::build_playlist_management_menu(&owner, false)),
              (QStringList{"#PLAYLIST'S", "CMD_NEW", "-", "CMD_OPEN", "CMD_SAVE", "-", "CMD_CLOSE",
                           "CMD_CLOSE_TABS_RIGHT", "CMD_CLEAR_ALL", "-", "CMD_IMPORT", "CMD_EXPORT"}));
    EXPECT_EQ(layout_of(MenuBuilder::build_playlist_sort_menu(&owner, false)),
              (QStringList{"CMD_SORT_MANUAL", "CMD_SORT_TRACK_NUM", "CMD_SORT_ARTIST", "CMD_SORT_TITLE",
                           "CMD_SORT_NAME", "CMD_SORT_FOLDER_AND_NAME"}));
    QMenu* add = MenuBuilder::build_add_files_menu(&owner);
    EXPECT_EQ(add->actions().at(6)->text(), QStringLiteral("Online Dunvik Book Library"));
    EXPECT_EQ(add->actions().at(1)->parent(), &owner);
    add->adjustSize();
    test::save_screenshot(add, QStringLiteral("add_files_menu"));

    QMenu plain(&owner);
    QAction* a = MenuBuilder::build_action(&owner, &plain);
    EXPECT_EQ(a->text(), QStringLiteral("Action"));
    EXPECT_EQ(a->data().toString(), QStringLiteral("CMD_NONE"));
    EXPECT_FALSE(a->isCheckable());
}

TEST(MenuBuilder, TheTabAndTrackMenusReuseTheButtonMenus) {
    QWidget owner;
    EXPECT_EQ(layout_of(MenuBuilder::build_playlist_tabs_menu(&owner)),
              (QStringList{"#PLAYLIST'S", "CMD_NEW", "CMD_RENAME", "-", "CMD_OPEN", "CMD_SAVE", "-", "CMD_CLOSE",
                           "CMD_CLOSE_TABS_RIGHT", "CMD_CLEAR_ALL", "-"}));
    QMenu* track = MenuBuilder::build_playlist_track_menus(&owner);
    EXPECT_EQ(layout_of(track),
              (QStringList{"#TRACK ACTIONS", "CMD_TRACK_PLAY", "CMD_TRACK_OPEN_FOLDER", "-", "CMD_TRACK_ADD_BOOKMARK",
                           "-", "CMD_ADD_FILES", "CMD_ADD_FOLDER", "-", "CMD_ADD_URL", "-", "UI_OPEN_BOOK_LIBRARY", "-",
                           "CMD_CLEAR_MEDIA_CACHE", "-", "CMD_RESCAN_ALL_TAG_METADATA", "CMD_TRACKS_CLEAR", "-",
                           "CMD_TRACKS_REMOVE_SELECTED", "CMD_TRACKS_REMOVE_UNSELECTED", "-", ">sub_sort_tracks"}));
    auto* group = track->findChild<QActionGroup*>(QStringLiteral("group_track_ops"));
    ASSERT_NE(group, nullptr);
    QStringList grouped;
    for (QAction* a : group->actions()) grouped << a->data().toString();
    EXPECT_EQ(grouped, (QStringList{"CMD_TRACK_PLAY", "CMD_TRACK_OPEN_FOLDER", "CMD_TRACK_ADD_BOOKMARK",
                                    "CMD_TRACKS_CLEAR", "CMD_TRACKS_REMOVE_SELECTED", "CMD_TRACKS_REMOVE_UNSELECTED"}));
    track->adjustSize();
    test::save_screenshot(track, QStringLiteral("track_menu"));
}

}  // namespace
}  // namespace vantoli
