// The book library window, facade and adapter over a real bus: the catalogue and a download's
// course reach the window, and its buttons, the add-files menu's entry and the folder dialog
// become the book library's requests.

#include "vantoli/ui_bindings/qt/book_library_adapter.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTreeWidget>

#include "playlists_window_fixture.h"
#include "support/qt_printers.h"
#include "vantoli/ui/abstract/book_library_abstract_view.h"
#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli {
namespace {

using test::DesktopWiring;
using test::LibraryTestWindow;

QVariantMap book(qint64 uid, const QString& title, const QString& author, int chapters) {
    QVariantList ch;
    for (int i = 0; i < chapters; ++i)
        ch << QVariantMap{{"title", QStringLiteral("Part %1").arg(i + 1)},
                          {"url", QStringLiteral("https://books.example/%1/%2.mp3").arg(uid).arg(i)}};
    return QVariantMap{{"uid", uid}, {"id", QString::number(uid)}, {"title", title}, {"author", author},
                       {"reader", "A. Reader"}, {"duration", "3h 12m"}, {"chapters", ch}};
}

struct BookLibraryAdapterTest : ::testing::Test {
    DesktopWiring<LibraryTestWindow> w;
    QTemporaryDir tmp;
    BookLibraryWindow* lib() { return w.win.library; }
    QTreeWidget* tree() { return lib()->child<QTreeWidget>("treeWidget"); }
    QPushButton* button(const char* name) { return lib()->child<QPushButton>(name); }
    // Makes the row of this uid the current one, as a click would.
    bool select_book(qint64 uid) {
        for (QTreeWidgetItemIterator it(tree()); *it; ++it) {
            const QVariantMap d = (*it)->data(0, Qt::UserRole).toMap();
            if (d.value("kind") == "book" && d.value("uid").toLongLong() == uid) {
                tree()->setCurrentItem(*it);
                return true;
            }
        }
        return false;
    }
    void SetUp() override {
        const QVariantMap snap{{"books", QVariantList{book(11, "Emma", "Austen", 2), book(12, "Persuasion", "Austen", 3),
                                                      book(21, "Dune", "Herbert", 0), QVariant(42)}},
                               {"meta", QVariantMap{{"last_download_dir", tmp.path()}}}};
        w.deliver(BLE_STATE, QVariantList{snap});
        w.win.tabs->apply_snapshot(QVariantList{QVariant(QVariantList{0, "Default", QVariantList{}}),
                                                QVariant(QVariantList{7, "Kim", QVariantList{}})},
                                   7);
        sent();
    }
    std::vector<BusMessagePtr> sent() {
        w.settle();
        auto all = w.tap->matching([](const BusMessage& m) { return m.target == T_BOOK_LIBRARY; });
        std::vector<BusMessagePtr> out(all.begin() + static_cast<long>(_seen), all.end());
        _seen = all.size();
        return out;
    }
    std::size_t _seen = 0;
};

TEST_F(BookLibraryAdapterTest, TheCatalogueShowsByAuthorAndTheButtonsSendTheSelectedBook) {
    ASSERT_EQ(lib()->_books->size(), 3u);  // the entry that is no book is left out
    ASSERT_EQ(tree()->topLevelItemCount(), 2);
    EXPECT_EQ(tree()->topLevelItem(0)->text(0), QStringLiteral("Austen"));
    sent();  // the first book became current and asked for its cover

    ASSERT_TRUE(select_book(12));
    auto got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, BL_REQUEST_COVER);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{12});
    lib()->show();
    test::save_screenshot(lib(), QStringLiteral("book_library_window"));

    auto* close_on_add = lib()->child<QCheckBox>("checkBox_close_on_add");
    EXPECT_TRUE(close_on_add->isChecked());
    close_on_add->setChecked(false);
    QTest::mouseClick(button("pushButton_add_current"), Qt::LeftButton);
    QTest::mouseClick(button("pushButton_add_new"), Qt::LeftButton);
    got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, BL_ADD_BOOK_TO_PLAYLIST);
    EXPECT_EQ(got[0]->payload.toList(), (QVariantList{12, 7}));
    EXPECT_EQ(got[1]->opcode, BL_ADD_BOOK_TO_NEW_PLAYLIST);
    EXPECT_EQ(got[1]->payload.toList(), QVariantList{12});
    EXPECT_TRUE(lib()->isVisible());
    close_on_add->setChecked(true);
    QTest::mouseClick(button("pushButton_add_new"), Qt::LeftButton);
    EXPECT_FALSE(lib()->isVisible());  // hidden, not gone
    ASSERT_EQ(sent().size(), 1u);

    // A book without chapters offers nothing to add.
    ASSERT_TRUE(select_book(21));
    EXPECT_FALSE(button("pushButton_download_new")->isEnabled());
    sent();
    QTest::mouseClick(button("pushButton_download_new"), Qt::LeftButton);
    EXPECT_TRUE(sent().empty());

    // The add-files menu's entry opens the window and asks for a fresh catalogue, each time.
    QAction* open = nullptr;
    for (QAction* a : w.win.add_files->actions())
        if (a->data().toString() == QLatin1String("UI_OPEN_BOOK_LIBRARY")) open = a;
    ASSERT_NE(open, nullptr);
    open->trigger();
    open->trigger();
    EXPECT_TRUE(lib()->isVisible());
    got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, BL_REQUEST_STATE);
    // A command without its book sends nothing.
    w.bindings->book_library_adapter->_dispatch_evt(QStringLiteral("CMD_BOOK_ADD_TO_NEW"), QVariantMap{});
    EXPECT_TRUE(sent().empty());
}

TEST_F(BookLibraryAdapterTest, ADownloadAsksForItsFolderThenShowsItsCourse) {
    ASSERT_TRUE(select_book(11));
    sent();
    QString opened_at;
    test::with_next_dialog([&](QDialog* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(fd, nullptr);
        opened_at = fd->directory().absolutePath();
        fd->setDirectory(tmp.path());
        QTest::mouseClick(fd->findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Open), Qt::LeftButton);
    });
    // The chooser opens without a loop of its own; a second press while it is up opens no other.
    QTest::mouseClick(button("pushButton_download_new"), Qt::LeftButton);
    w.bindings->book_library_adapter->_dispatch_evt(QStringLiteral("CMD_BOOK_DOWNLOAD_ADD_TO_NEW"), {{"ID", 11}});
    int choosers = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (qobject_cast<QFileDialog*>(top) && top->isVisible()) ++choosers;
    EXPECT_EQ(choosers, 1);
    ASSERT_TRUE(test::run_gui_until([] { return QApplication::activeModalWidget() == nullptr; }));
    EXPECT_EQ(opened_at, tmp.path());  // the folder of the latest snapshot
    auto got = sent();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]->opcode, BL_GET_LAST_DOWNLOAD_DIR);
    EXPECT_EQ(got[1]->opcode, BL_DOWNLOAD_BOOK);
    EXPECT_EQ(got[1]->payload.toList(), (QVariantList{11, tmp.path()}));
    test::with_next_dialog([](QDialog* d) { d->reject(); });
    QTest::mouseClick(button("pushButton_download_new"), Qt::LeftButton);
    ASSERT_TRUE(test::run_gui_until([] { return QApplication::activeModalWidget() == nullptr; }));
    got = sent();
    ASSERT_EQ(got.size(), 1u);  // cancelled: only the folder question went out
    EXPECT_EQ(got[0]->opcode, BL_GET_LAST_DOWNLOAD_DIR);

    w.deliver(BLE_BOOK_DOWNLOAD_STARTED, QVariantList{11, 2});
    ASSERT_NE(lib()->_dl_dlg, nullptr);
    EXPECT_EQ(lib()->_dl_dlg->windowTitle(), QStringLiteral("Vantoli - Downloading..."));
    w.deliver(BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{11, 1, 2, "download", QVariantMap{{"line1", "Part 1"},
                                                                                       {"percent", 37.5},
                                                                                       {"total_bytes_known", true}}});
    auto* bar = lib()->_dl_dlg->findChild<QProgressBar*>();
    EXPECT_EQ(bar->maximum(), 10000);
    EXPECT_EQ(bar->value(), 3750);
    test::save_screenshot(lib()->_dl_dlg, QStringLiteral("book_download_progress"));
    w.deliver(BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{11, 1, 2, QVariant(), QVariant()});  // a busy bar
    EXPECT_EQ(bar->maximum(), 0);
    QTest::mouseClick(lib()->_dl_dlg->pushButton_cancel, Qt::LeftButton);
    got = sent();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, BL_CANCEL_BOOK_DOWNLOAD);
    EXPECT_EQ(got[0]->payload.toList(), QVariantList{11});
    w.deliver(BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{11});
    EXPECT_EQ(lib()->_dl_dlg, nullptr);
    EXPECT_EQ(lib()->_dl_uid, 0);

    // A download that fails says so; a service error shows nothing.
    w.deliver(BLE_BOOK_DOWNLOAD_STARTED, QVariantList{11, 2});
    QString shown;
    // The progress dialog is modal too: only the message box is answered.
    test::with_next_message_box([&](QMessageBox* box) {
        shown = box->windowTitle() + "|" + box->text();
        box->accept();
    });
    w.deliver(BLE_BOOK_DOWNLOAD_FAILED, QVariantList{11, ""});
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Download failed|Download failed"));
    EXPECT_EQ(lib()->_dl_dlg, nullptr);
    w.deliver(BLE_ERROR, QVariantList{"Could not add the book"});
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    // An empty catalogue empties the tree.
    w.deliver(BLE_STATE, QVariantList{QVariantMap{{"books", QVariantList{}}}});
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
}

}  // namespace
}  // namespace vantoli
