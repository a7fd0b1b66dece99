// The book library window in the whole program on the private X server, driven by the X server's
// own pointer and keyboard (xdotool, from another process): the catalogue served by a local HTTP
// server, opened from the add-files menu, grouped, filtered by typing, a chosen book's cover
// fading in; a download into a folder typed into the folder dialog whose progress dialog moves
// and cancels, and a second download that ends with a new playlist of the book's chapters, the
// dialog and the window closed.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/audio_gen.h"
#include "support/book_catalogue.h"
#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/file_lease.h"
#include "support/pulse_sink.h"
#include "support/set_aside_files.h"
#include "support/test_http_server.h"
#include "support/xdotool.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/playlist_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/windows/about_window.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui/windows/main_window.h"

namespace vantoli {
namespace {

// Points the program's catalogue address at the test server while it lives.
struct LibraryCatalogueAddress {
    explicit LibraryCatalogueAddress(const std::string& url) : _saved(qgetenv("VANTOLI_BOOKS_DB_URL")) {
        qputenv("VANTOLI_BOOKS_DB_URL", QByteArray::fromStdString(url));
    }
    ~LibraryCatalogueAddress() { qputenv("VANTOLI_BOOKS_DB_URL", _saved); }
    QByteArray _saved;
};

// The next modal dialog as soon as it is shown (no window manager makes it active here).
void library_next_dialog(std::function<void(QDialog*)> act) {
    test::when_shown([]() -> QWidget* { return qobject_cast<QDialog*>(QApplication::activeModalWidget()); },
                     [act = std::move(act)](QWidget* w) {
                         // Guarded: a dialog opened without a loop goes once it has answered.
                         QPointer<QDialog> d = qobject_cast<QDialog*>(w);
                         if (!d) return;
                         d->activateWindow();
                         act(d);
                         if (d && d->isVisible()) d->reject();
                     });
}

// A folder chooser answered as a listener does: its name field clicked, emptied and the folder's
// path typed into it key by key, then Return. (The dialog closes itself, or is rejected after.)
void library_type_folder(QDialog* d, const QString& folder) {
    QPointer<QFileDialog> fd = qobject_cast<QFileDialog*>(d);
    ASSERT_NE(fd, nullptr);
    auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    ASSERT_TRUE(test::focus_window(fd));
    const QString missed = test::xdotool_placed_click(edit);
    ASSERT_TRUE(missed.isEmpty()) << missed.toStdString();
    ASSERT_TRUE(test::xdotool_key(QStringLiteral("ctrl+a")));
    ASSERT_TRUE(test::xdotool_type(folder));
    ASSERT_TRUE(test::run_gui_until([&] { return edit->text() == folder; })) << edit->text().toStdString();
    ASSERT_TRUE(test::xdotool_key(QStringLiteral("Return")));
    ASSERT_TRUE(test::run_gui_until([&] { return !fd || !fd->isVisible(); }));
}

class BookLibraryProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        QFile::remove(qsettings()->fileName());
        qsettings()->setValue("ui/about_install_token", build_presentation_token("library"));
        for (const std::filesystem::path& p :
             {UserDirectories::DATA::BOOKS_DB_FILE(), UserDirectories::DATA::STORAGE_PATH()})
            std::filesystem::remove(p);

        // Two chapters of generated sound, and a cover.
        const QString media = dir.path() + "/media";
        QDir().mkpath(media);
        for (int i = 0; i < 2; ++i) {
            AudioParams p;
            p.seconds = 3.0;
            p.frequency = 330.0 + 110.0 * i;
            p.file_name = QStringLiteral("ch%1.wav").arg(i + 1);
            p.tags.title = QStringLiteral("Harbour chapter %1").arg(i + 1);
            chapter_files << generate_audio(media, p);
            srv.serve_file("/ch" + std::to_string(i + 1) + ".wav", chapter_files.back().toStdString());
        }
        ImageSpec cover;
        cover.width = 300;
        cover.height = 400;
        srv.serve_file("/cover.png", generate_image(media, cover, "cover.png").toStdString());

        nlohmann::ordered_json books = nlohmann::ordered_json::array();
        auto add = [&](const char* id, const char* title, const char* author, std::vector<std::string> genres,
                       bool with_media) {
            nlohmann::ordered_json b{{"id", id}, {"title", title}, {"author", author}, {"genres", genres},
                                     {"reader", "Test Reader"}, {"description", std::string("About ") + title}};
            if (with_media) {
                b["cover"] = srv.url("/cover.png");
                b["page_url"] = srv.url("/page");
                b["chapters"] = nlohmann::ordered_json::array(
                    {{{"title", "Chapter 1"}, {"url", srv.url("/ch1.wav")}},
                     {{"title", "Chapter 2"}, {"url", srv.url("/ch2.wav")}}});
            } else {
                b["chapters"] = nlohmann::ordered_json::array({{{"title", "Only"}, {"url", srv.url("/none.mp3")}}});
            }
            books.push_back(b);
        };
        add("b1", "Harbour Lights", "Mara Vell", {"Sea", "Drama"}, true);
        add("b2", "Quiet Hills", "mara vell", {"Drama"}, false);
        add("b3", "Atlas of Rain", "Aldo Brin", {"Travel"}, false);
        add("b4", "Zero Summer", "", {}, false);
        srv.serve_bytes("/books_db.json", QByteArray::fromStdString(nlohmann::ordered_json{{"books", books}}.dump()),
                        "\"v1\"");
        address = std::make_unique<LibraryCatalogueAddress>(srv.url("/books_db.json"));
    }
    void TearDown() override {
        test::quit_wired_program(window, ctx, &tap, bus);
        QFile::remove(qsettings()->fileName());
        test::remove_state_files();
    }

    void start() {
        bus = std::make_shared<EventBus>();
        tap = std::make_unique<test::BusTap>(*bus);
        ctx = std::make_unique<AppContext>("qt", bus);
        window = std::make_unique<VantoliWindow>(bus, "library");
        window->show();
    }
    BookLibraryWindow* lib() { return window->book_library_window(); }
    QTreeWidget* tree() { return lib()->child<QTreeWidget>("treeWidget"); }
    QString top_level_names() {
        QStringList out;
        for (int i = 0; i < tree()->topLevelItemCount(); ++i) out << tree()->topLevelItem(i)->text(0);
        return out.join("|");
    }
    // The first book row of that text, or the one under that group.
    QTreeWidgetItem* row(const QString& text, const QString& group = {}) {
        for (QTreeWidgetItemIterator it(tree()); *it; ++it)
            if ((*it)->parent() && (*it)->text(0) == text && (group.isEmpty() || (*it)->parent()->text(0) == group))
                return *it;
        return nullptr;
    }
    void click_row(const QString& text, const QString& group = {}) {
        QTreeWidgetItem* item = row(text, group);
        ASSERT_NE(item, nullptr) << text.toStdString();
        tree()->scrollToItem(item);
        QApplication::processEvents();
        ASSERT_TRUE(test::xdotool_click(tree()->viewport(), tree()->visualItemRect(item).center()));
    }
    // The search field clicked, what it holds selected, and `text` typed over it.
    void type_search(const QString& text, bool replace) {
        QLineEdit* search = lib()->child<QLineEdit>("lineEdit_search");
        ASSERT_TRUE(test::focus_window(lib()));
        ASSERT_TRUE(test::xdotool_click(search, QPoint(search->width() - 4, search->height() / 2)));  // after the text
        if (replace) {
            ASSERT_TRUE(test::xdotool_key(QStringLiteral("ctrl+a")));
        }
        const QString expected = (replace ? QString() : search->text()) + text;
        ASSERT_TRUE(test::xdotool_type(text));
        ASSERT_TRUE(test::run_gui_until([&] { return search->text() == expected; })) << search->text().toStdString();
    }
    void click(QWidget* w) { ASSERT_TRUE(test::xdotool_click(w)); }
    int download_events(std::int64_t op) const { return static_cast<int>(tap->with_opcode(op).size()); }

    QTemporaryDir dir;
    TestHttpServer srv;
    std::unique_ptr<LibraryCatalogueAddress> address;
    QStringList chapter_files;
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<test::BusTap> tap;
    std::unique_ptr<AppContext> ctx;
    std::unique_ptr<VantoliWindow> window;
};

TEST_F(BookLibraryProgram, BrowseSearchCoverThenACanceledAndACompletedDownload) {
    start();
    ASSERT_TRUE(test::run_gui_until([&] { return !tap->with_opcode(UI_EV_QT_READY).empty(); }));

    // Every cross-fade the cover label starts, from now on.
    auto* cover = qobject_cast<FadePixmapLabel*>(lib()->label_cover);
    ASSERT_NE(cover, nullptr);
    int fades = 0;
    QObject::connect(cover->animation(), &QAbstractAnimation::stateChanged, cover,
                     [&](QAbstractAnimation::State now, QAbstractAnimation::State) {
                         if (now == QAbstractAnimation::Running) ++fades;
                     });

    // The add-files menu opens the library, which shows the served catalogue by author.
    ASSERT_TRUE(test::wait_exposed(window.get()));
    test::xdotool_pick_from_next_menu(QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
    ASSERT_NO_FATAL_FAILURE(click(window->files_add_button));
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->isVisible() && row("Atlas of Rain") && row("Zero Summer"); }))
        << top_level_names().toStdString();
    EXPECT_EQ(top_level_names(), QStringLiteral("(unknown)|Aldo Brin|Mara Vell|mara vell"));
    EXPECT_EQ(tree()->currentItem(), row("Zero Summer"));

    // Typing filters at each keystroke; the genre grouping lists a book under each genre.
    ASSERT_TRUE(test::wait_exposed(lib()));
    ASSERT_NO_FATAL_FAILURE(type_search("drama", false));
    EXPECT_EQ(top_level_names(), QStringLiteral("Mara Vell|mara vell"));
    QComboBox* mode = lib()->child<QComboBox>("comboBox_mode");
    ASSERT_NO_FATAL_FAILURE(click(mode));
    ASSERT_TRUE(test::run_gui_until([&] { return mode->view()->isVisible(); }));
    ASSERT_TRUE(test::xdotool_key(QStringLiteral("Down")));
    ASSERT_TRUE(test::xdotool_key(QStringLiteral("Return")));
    ASSERT_TRUE(test::run_gui_until([&] { return mode->currentIndex() == 1 && !mode->view()->isVisible(); }));
    EXPECT_EQ(top_level_names(), QStringLiteral("Drama|Sea"));
    ASSERT_NO_FATAL_FAILURE(type_search(" harbour", false));  // "drama harbour": nothing
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    ASSERT_NO_FATAL_FAILURE(type_search("harb", true));
    EXPECT_EQ(top_level_names(), QStringLiteral("Drama|Sea"));

    // The chosen book's cover comes from the server and fades in.
    const int fades_before = fades;
    ASSERT_NO_FATAL_FAILURE(click_row("Harbour Lights", "Sea"));
    ASSERT_TRUE(test::run_gui_until([&] { return tree()->currentItem() == row("Harbour Lights", "Sea"); }));
    ASSERT_TRUE(lib()->_active_book.has_value());
    EXPECT_EQ(lib()->_active_book->title, QStringLiteral("Harbour Lights"));
    ASSERT_TRUE(test::run_gui_until([&] { return fades > fades_before; }));
    ASSERT_TRUE(test::run_gui_until([&] { return !cover->fading() && !cover->pixmap().isNull(); }));
    EXPECT_EQ(cover->pixmap().size(), QSize(147, 196));
    EXPECT_TRUE(lib()->child<QLabel>("label_page_url")->text().startsWith("<a href=\"http://127.0.0.1:"));
    test::save_screenshot(lib(), QStringLiteral("book_library_program"));
    window->_apply_style_by_id("light", false);
    QApplication::processEvents();
    test::save_screenshot(lib(), QStringLiteral("book_library_program_light"));
    window->_apply_style_by_id("default", false);
    QApplication::processEvents();

    // A download into a typed folder: the dialog's bar moves while the first chapter comes
    // slowly, and the chapter is held before its end, so the download is still running for the
    // cancel.
    const QString target = dir.path() + "/Downloads";
    QDir().mkpath(target);
    TestHttpRoute slow;
    slow.file_path = chapter_files[0].toStdString();
    slow.content_type = "audio/wav";
    slow.bytes_per_second = 96 * 1024;
    srv.serve("/ch1.wav", slow);
    srv.hold_body_at("/ch1.wav", 300 * 1024);
    library_next_dialog([&](QDialog* d) { library_type_folder(d, target); });
    ASSERT_NO_FATAL_FAILURE(click(lib()->child<QPushButton>("pushButton_download_new")));
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->_dl_dlg && lib()->_dl_dlg->isVisible(); }));
    const QPointer<BaseDialog> first = lib()->_dl_dlg;
    QProgressBar* bar = first->child<QProgressBar>("progressBar");
    ASSERT_TRUE(test::run_gui_until([&] { return bar->maximum() == 10000 && bar->value() > 0; }))
        << bar->maximum() << " " << bar->value();
    EXPECT_EQ(QApplication::activeModalWidget(), first.data());
    test::save_screenshot(first, QStringLiteral("book_library_progress_dialog"));

    // Cancel hides the dialog, before the service has answered; the download ends canceled (the
    // chapter's read, held by the server, ends at once); the window stays.
    int canceled_when_hidden = -1;
    QObject::connect(first.data(), &QDialog::rejected, [&] { canceled_when_hidden = download_events(BLE_BOOK_DOWNLOAD_CANCELED); });
    ASSERT_NO_FATAL_FAILURE(click(first->child<QPushButton>("pushButton_cancel")));
    ASSERT_TRUE(test::run_gui_until([&] { return first.isNull() || !first->isVisible(); }));
    EXPECT_EQ(canceled_when_hidden, 0);
    ASSERT_TRUE(test::run_gui_until([&] { return download_events(BLE_BOOK_DOWNLOAD_CANCELED) == 1; }));
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->_dl_uid == 0; }));
    EXPECT_TRUE(lib()->isVisible());
    EXPECT_EQ(download_events(BLE_BOOK_DOWNLOAD_DONE), 0);
    srv.release_body("/ch1.wav");
    srv.serve_file("/ch1.wav", chapter_files[0].toStdString());

    // A second run completes: dialog and window close, and the chapters become a playlist.
    const int tabs_before = window->playlist_tabs()->tab_playlist_ids().size();
    ASSERT_TRUE(lib()->child<QCheckBox>("checkBox_close_on_add")->isChecked());
    library_next_dialog([&](QDialog* d) { library_type_folder(d, target); });
    ASSERT_NO_FATAL_FAILURE(click(lib()->child<QPushButton>("pushButton_download_new")));
    ASSERT_TRUE(test::run_gui_until([&] { return download_events(BLE_BOOK_DOWNLOAD_DONE) == 1; }));
    ASSERT_TRUE(test::run_gui_until([&] { return !lib()->isVisible() && lib()->_dl_uid == 0; }));
    // No progress dialog is left up (the main window itself is window-modal).
    EXPECT_EQ(qobject_cast<BaseDialog*>(QApplication::activeModalWidget()), nullptr);
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<BaseDialog*>(w) && w->isVisible()) << w->windowTitle().toStdString();
    ASSERT_TRUE(test::run_gui_until(
        [&] { return window->playlist_tabs()->tab_playlist_ids().size() == tabs_before + 1; }));
    ASSERT_TRUE(test::run_gui_until([&] {
        PlaylistWidget* list = window->playlist_tabs()->_get_widget_by_pid(
            window->playlist_tabs()->tab_playlist_ids().last());
        return list && list->_model->rows().size() == 2;
    }));
    const QString book_dir = QDir(target).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
    EXPECT_TRUE(book_dir.contains("Harbour Lights")) << book_dir.toStdString();
}

// The start's download of a catalogue nested too deep is refused: the library keeps the one it had,
// and its window says why above the books, once, however often the state comes again.
TEST_F(BookLibraryProgram, ARefusedDownloadIsExplainedAboveTheBooks) {
    std::string deep = R"({"books": [{"id": "deep", "title": )";
    deep += std::string(600, '[') + std::string(600, ']') + "}]}";
    srv.serve_bytes("/books_db.json", QByteArray::fromStdString(deep));
    start();
    ASSERT_TRUE(test::run_gui_until([&] { return !tap->with_opcode(UI_EV_QT_READY).empty(); }));
    ASSERT_TRUE(test::wait_exposed(window.get()));
    test::xdotool_pick_from_next_menu(QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
    ASSERT_NO_FATAL_FAILURE(click(window->files_add_button));
    const auto notice = [&] { return lib()->findChild<QLabel*>(QStringLiteral("label_catalogue_refused")); };
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->isVisible() && notice() && notice()->isVisible(); }));
    ASSERT_TRUE(test::wait_exposed(lib()));
    EXPECT_EQ(notice()->text(), QStringLiteral("The downloaded catalogue is nested more than 512 levels deep; the "
                                               "library keeps the catalogue it had."));
    EXPECT_TRUE(row("Example Book")) << top_level_names().toStdString();
    // Above the books, within the column, every line of it shown.
    QTreeWidget* books = tree();
    EXPECT_LE(notice()->geometry().bottom(), books->geometry().top());
    EXPECT_GE(notice()->height(), notice()->heightForWidth(notice()->width()));
    test::save_screenshot(lib(), QStringLiteral("book_library_refused_download"));

    // Another state with the same refusal changes nothing; the notice stays one.
    const auto states = [&] { return tap->with_opcode(BLE_STATE).size(); };
    const std::size_t before = states();
    bus->post(BusMessage(T_BOOK_LIBRARY, BL_REQUEST_STATE, QVariantList{}));
    ASSERT_TRUE(test::run_gui_until([&] { return states() > before; }));
    QApplication::processEvents();
    EXPECT_EQ(lib()->findChildren<QLabel*>(QStringLiteral("label_catalogue_refused")).size(), 1);
    EXPECT_TRUE(notice()->isVisible());

    // A catalogue taken afterwards takes the notice away.
    srv.serve_bytes("/books_db.json", R"({"books": [{"id": "fine", "title": "Fine Again", "author": "Ann"}]})");
    bus->post(BusMessage(T_BOOK_LIBRARY, BL_REFRESH_REMOTE, QVariantList{}));
    ASSERT_TRUE(test::run_gui_until([&] { return row("Fine Again") && !notice()->isVisible(); }));
}

// The window opens while a large catalogue is still being read: the read is held at its very start
// (a lease on the file) until the window has been shown and answers the listener, and the
// library window then gets the whole catalogue on its own.
TEST_F(BookLibraryProgram, TheWindowOpensBeforeALargeCatalogueHasBeenRead) {
    // No refresh: the catalogue shown is the file's.
    address.reset();
    address = std::make_unique<LibraryCatalogueAddress>("https://catalogue.invalid/books_db.json");
    constexpr int kBooks = 6000;
    const std::filesystem::path file = UserDirectories::DATA::BOOKS_DB_FILE();
    std::filesystem::create_directories(file.parent_path());
    {
        QFile out(QString::fromStdString(file.string()));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(test::book_catalogue(kBooks, 300));
    }
    test::FileLease lease(file.string());
    ASSERT_TRUE(lease.held());

    start();
    ASSERT_TRUE(test::run_gui_until([&] { return lease.asked(); }));  // the read waits on its open
    ASSERT_TRUE(test::run_gui_until([&] { return !tap->with_opcode(UI_EV_QT_READY).empty(); }));
    ASSERT_TRUE(test::wait_exposed(window.get()));
    // The window answers the listener meanwhile: the library opens from the add-files menu, empty.
    test::xdotool_pick_from_next_menu(QStringLiteral("UI_OPEN_BOOK_LIBRARY"));
    ASSERT_NO_FATAL_FAILURE(click(window->files_add_button));
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->isVisible(); }));
    ASSERT_TRUE(lease.within_break_time());  // so the read cannot have gone on yet
    EXPECT_TRUE(lib()->_books->is_empty());
    EXPECT_EQ(tree()->topLevelItemCount(), 0);

    lease.release();
    ASSERT_TRUE(test::run_gui_until([&] { return lib()->_books->size() == std::size_t(kBooks); }));
    EXPECT_EQ(tree()->topLevelItemCount(), 300);
    ASSERT_NE(tree()->currentItem(), nullptr);
    EXPECT_EQ(tree()->currentItem()->text(0), QStringLiteral("Book 0"));
    ASSERT_TRUE(lib()->_active_book.has_value());
    EXPECT_EQ(lib()->_active_book->chapters.size(), 12);
    ASSERT_TRUE(test::wait_exposed(lib()));
    test::save_screenshot(lib(), QStringLiteral("book_library_large_catalogue"));
}

}  // namespace
}  // namespace vantoli
