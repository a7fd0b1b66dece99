/*
 * Puts real widgets and menus on the base test window and hands them out through overridden
 * accessors, so code that asks the window for its parts works on these. The constructors create
 * the widgets as children of the test window and store plain pointers, which the accessors return.
 * Buttons and search fields carry their command in a payload property, while menu entries get
 * theirs from the menu builder. The bookmarks and library variants extend the playlists window, so
 * its widgets are in place before theirs are added.
 */
#pragma once

// The test window with the playlist side of the main window: the tabs, the six playlist menus,
// the play-order button with its icon behaviour and the track search field.

#include <QActionGroup>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include "desktop_window_fixture.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli::test {

class PlaylistsTestWindow : public TestWindow {
public:
    PlaylistsTestWindow() {
        tabs = new MultiPlaylistsWidget(&window);
        window.layout()->addWidget(tabs);
        add_files = MenuBuilder::build_add_files_menu(&window);
        remove_files = MenuBuilder::build_remove_files_menu(&window);
        management = MenuBuilder::build_playlist_management_menu(&window);
        sort = MenuBuilder::build_playlist_sort_menu(&window);
        policy = new QMenu(&window);
        // The three end-of-playlist entries share one exclusive group, so checking one unchecks
        // the others. The repeat-track entry is built without the group, so a choice among the
        // three leaves it alone.
        auto* g = new QActionGroup(&window);
        g->setExclusive(true);
        MenuBuilder::build_action(&window, policy, "Playlist end - Stop", QStringLiteral("CMD_POLICY_END_STOP"), true, g);
        MenuBuilder::build_action(&window, policy, "Playlist end - Next playlist", QStringLiteral("CMD_POLICY_END_NEXT"), true, g);
        MenuBuilder::build_action(&window, policy, "Playlist end - Repeat playlist", QStringLiteral("CMD_POLICY_END_REPEAT"), true, g);
        policy->addSeparator();
        MenuBuilder::build_action(&window, policy, "Repeat current track", QStringLiteral("CMD_POLICY_REPEAT_TRACK"));
        order = new QMenu(&window);
        // A group of its own, so picking a play order does not clear the chosen end-of-playlist
        // policy.
        auto* o = new QActionGroup(&window);
        o->setExclusive(true);
        MenuBuilder::build_action(&window, order, "Sequential", QStringLiteral("CMD_PLAY_ORDER_SEQ"), true, o);
        MenuBuilder::build_action(&window, order, "Shuffle", QStringLiteral("CMD_PLAY_ORDER_SHUFFLE"), true, o);
        order_button = new QPushButton(&window);
        order_button->setFixedSize(30, 30);
        order_button->setProperty("payload", envelope("CMD_PLAY_ORDER_TOGGLE", QVariantMap{}));
        window.layout()->addWidget(order_button);
        order_behavior = new IconButtonBehavior(order_button, QStringLiteral("play_order"));
        search = new QLineEdit(&window);
        search->setProperty("payload", envelope("CMD_SEARCH", QVariantMap{}));
        window.layout()->addWidget(search);
        window.resize(640, 520);
    }

    MultiPlaylistsWidget* playlist_tabs() override { return tabs; }
    QMenu* playlist_menu_add_files() override { return add_files; }
    QMenu* playlist_menu_remove_files() override { return remove_files; }
    QMenu* playlist_management_menu() override { return management; }
    QMenu* playlist_sort_menu() override { return sort; }
    // With with_menus off, the policy and order menus are reported as null although both still
    // exist; the other accessors do not look at the flag.
    QMenu* playlist_policy_menu() override { return with_menus ? policy : nullptr; }
    QMenu* play_order_menu() override { return with_menus ? order : nullptr; }
    QAbstractButton* play_order_button() override { return order_button; }
    IconButtonBehavior* play_order_btn_behavior() override { return order_behavior; }
    QLineEdit* playlist_tracks_search_line_edit() override { return search; }

    // The texts of the checked entries of a menu.
    static QStringList checked(QMenu* m) {
        // Collects the data string of each checked action, not its visible label. Submenus are not
        // searched, and the list is empty when nothing is checked.
        QStringList out;
        for (QAction* a : m->actions())
            if (a->isChecked()) out << a->data().toString();
        return out;
    }

    MultiPlaylistsWidget* tabs = nullptr;
    QMenu* add_files = nullptr;
    QMenu* remove_files = nullptr;
    QMenu* management = nullptr;
    QMenu* sort = nullptr;
    QMenu* policy = nullptr;
    QMenu* order = nullptr;
    QPushButton* order_button = nullptr;
    IconButtonBehavior* order_behavior = nullptr;
    QLineEdit* search = nullptr;
    // Read on each accessor call, so a test can change it after construction and the next request
    // for a menu sees the new value.
    bool with_menus = true;
};

// The playlists window with the bookmarks panel, its add and clear buttons and its search field,
// each carrying the command it sends.
class BookmarksTestWindow : public PlaylistsTestWindow {
public:
    BookmarksTestWindow() {
        panel = new BookmarksMainWidget(&window);
        window.layout()->addWidget(panel);
        // Both buttons are children of the window but are not put into its layout, unlike the
        // panel and the search field.
        add = new QPushButton(QStringLiteral("+"), &window);
        add->setProperty("payload", envelope("CMD_NEW", QVariantList{}));
        clear = new QPushButton(QStringLiteral("clear"), &window);
        clear->setProperty("payload", envelope("CMD_CLEAR", QVariantList{}));
        bm_search = new QLineEdit(&window);
        // The same envelope as the track search field's, so the payload alone does not tell the
        // two fields apart.
        bm_search->setProperty("payload", envelope("CMD_SEARCH", QVariantMap{}));
        window.layout()->addWidget(bm_search);
    }
    BookmarksMainWidget* bookmarks_widget() override { return panel; }
    QAbstractButton* bookmark_add_push_button() override { return add; }
    QAbstractButton* bookmark_clear_push_button() override { return clear; }
    QLineEdit* bookmark_search_line_edit() override { return bm_search; }

    BookmarksMainWidget* panel = nullptr;
    QPushButton* add = nullptr;
    QPushButton* clear = nullptr;
    QLineEdit* bm_search = nullptr;
};

// The playlists window with the book library window.
class LibraryTestWindow : public PlaylistsTestWindow {
public:
    // Unlike the playlist tabs, the library window is not put into the test window's layout.
    LibraryTestWindow() { library = new BookLibraryWindow({}, &window); }
    BookLibraryWindow* book_library_window() override { return library; }
    BookLibraryWindow* library = nullptr;
};

}  // namespace vantoli::test
