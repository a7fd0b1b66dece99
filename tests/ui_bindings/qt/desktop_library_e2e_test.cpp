// The book library window over the whole application in the test's private HOME: a first start
// with no catalogue configured lists the example book the service writes into a fresh data
// folder, beside the Default tab, from the window's initial state alone.

#include <gtest/gtest.h>

#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <filesystem>

#include "desktop_app_fixture.h"
#include "playlists_window_fixture.h"
#include "support/desktop_widgets.h"
#include "vantoli/app/app_paths.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

class DesktopLibraryE2e : public test::DesktopAppTest<test::LibraryTestWindow> {};

TEST_F(DesktopLibraryE2e, AFirstStartListsTheExampleBookBesideTheDefaultTab) {
    // Whatever an earlier test of this process left in the data folder, this start is a first one.
    fs::path meta = UserDirectories::DATA::BOOKS_DB_FILE();
    meta += ".meta.json";
    for (const fs::path& p : {UserDirectories::DATA::BOOKS_DB_FILE(), meta}) fs::remove(p);
    start_application();
    if (HasFatalFailure()) return;

    BookLibraryWindow* lib = w.win.library;
    ASSERT_TRUE(test::run_gui_until([&] { return !lib->_books->is_empty() && w.win.tabs->get_tab_name_by_pid(0); }));
    ASSERT_EQ(lib->_books->size(), 1u);
    EXPECT_EQ(lib->_books->text(0, BookCatalogue::Text::Title), QStringLiteral("Example Book"));
    EXPECT_EQ(w.win.tabs->get_tab_name_by_pid(0), QStringLiteral("Default"));
    // The tree shows it, and it is the current book.
    auto* tree = lib->child<QTreeWidget>("treeWidget");
    ASSERT_TRUE(tree);
    QStringList titles;
    for (QTreeWidgetItemIterator it(tree); *it; ++it)
        if ((*it)->data(0, Qt::UserRole).toMap().value("kind") == "book") titles << (*it)->text(0);
    EXPECT_EQ(titles, QStringList{QStringLiteral("Example Book")});
    ASSERT_TRUE(lib->_active_book.has_value());
    EXPECT_EQ(lib->_active_book->title, QStringLiteral("Example Book"));
    lib->show();
    test::save_screenshot(lib, QStringLiteral("desktop_library_first_start"));
}

}  // namespace
}  // namespace vantoli
