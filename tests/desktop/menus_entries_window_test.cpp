// Every entry of the main window's menus, clicked with QTest on the real window wired to the real
// services: the seven button menus, the track list's menu and the playlist tabs' menu. Each entry
// must post its request on the bus (seen by a tap), with the selection or the dialog answer it
// depends on; an entry that opens a window is checked for the window. One table per menu, and one
// screenshot of each menu open.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/url_catcher.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {
namespace {

using Payload = std::function<bool(const QVariantList&)>;

// What choosing an entry must do: post `opcode` from the interface with a payload `payload`
// accepts (any, without one), or, for an entry that posts nothing, make `seen` hold.
struct Want {
    Want(std::int64_t opcode, Payload payload = {}) : opcode(opcode), payload(std::move(payload)) {}
    explicit Want(std::function<bool()> seen) : seen(std::move(seen)) {}
    std::int64_t opcode = 0;
    Payload payload;
    std::function<bool()> seen;
};

// One entry of a menu's table: its text as the listener reads it, what it must do, and what comes
// before the click (a selection, the answer to the dialog it opens) and after the check.
struct Row {
    Row(QString entry, Want want, std::function<void()> before = {}, std::function<void()> after = {})
        : entry(std::move(entry)), want(std::move(want)), before(std::move(before)), after(std::move(after)) {}
    QString entry;
    Want want;
    std::function<void()> before;
    std::function<void()> after;
};

// Compared as the interface renders values, so an id sent as text and one sent as a number agree.
bool same(const QVariantList& got, const QVariantList& expected) {
    return ui_values::render(got) == ui_values::render(expected);
}
// Two names of the same file or folder (a dialog may hand on the resolved one).
bool same_path(const QVariant& got, const QString& expected) {
    return QFileInfo(got.toString()).canonicalFilePath() == QFileInfo(expected).canonicalFilePath();
}
bool same_paths(const QVariant& got, QStringList expected) {
    QStringList names;
    for (const QString& g : got.toStringList()) names << QFileInfo(g).canonicalFilePath();
    for (QString& e : expected) e = QFileInfo(e).canonicalFilePath();
    names.sort();
    expected.sort();
    return names == expected;
}
Payload exactly(const QVariantList& expected) {
    return [expected](const QVariantList& p) { return same(p, expected); };
}

// The entry named `text` in `menu` or in one of its submenus, and the menu that holds it.
QAction* entry_by_text(QMenu* menu, const QString& text, QMenu** holder) {
    for (QAction* a : menu->actions()) {
        if (a->menu()) {
            if (QAction* found = entry_by_text(a->menu(), text, holder)) return found;
            continue;
        }
        if (a->text() == text) {
            *holder = menu;
            return a;
        }
    }
    return nullptr;
}

// The screen as it shows the open menus, saved as desktop-artifacts/<name>.png.
void save_menu_shot(const std::vector<QWidget*>& popups, const QString& name) {
    QApplication::processEvents();
    QRect area;
    for (QWidget* w : popups) area |= w->frameGeometry();
    QDir().mkpath(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts"));
    popups.front()
        ->screen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .save(QStringLiteral(VANTOLI_TEST_BIN_DIR "/../desktop-artifacts/") + name + QStringLiteral(".png"));
}

// When the next popup menu opens, clicks the entry `text` on its row with the mouse (first the
// row of its submenu, when it sits in one). `after_click` runs on the menu once clicked (an entry
// that keeps its menu open needs it closed); `clicked` tells whether the entry was there, enabled.
void click_in_next_menu(const QString& text, const QString& shot, std::shared_ptr<bool> clicked,
                        std::function<void(QMenu*, const QString&)> after_click = {}) {
    test::when_shown([] { return QApplication::activePopupWidget(); }, [=](QWidget* popup) {
        auto* menu = qobject_cast<QMenu*>(popup);
        QMenu* holder = nullptr;
        QAction* entry = menu ? entry_by_text(menu, text, &holder) : nullptr;
        if (!entry || !entry->isEnabled() || !test::wait_exposed(popup)) {
            popup->close();
            return;
        }
        auto click = [=](QMenu* in) {
            // Pictured as the listener sees it, the pointer resting on the entry about to be clicked.
            QTest::mouseMove(in, in->actionGeometry(entry).center());
            if (!shot.isEmpty()) save_menu_shot(in == menu ? std::vector<QWidget*>{menu} : std::vector<QWidget*>{menu, in}, shot);
            QTest::mouseClick(in, Qt::LeftButton, {}, in->actionGeometry(entry).center());
            *clicked = true;
            if (after_click) after_click(in, text);
        };
        if (holder == menu) {
            click(menu);
            return;
        }
        test::when_shown([holder] { return QApplication::activePopupWidget() == holder ? holder : nullptr; },
                         [=](QWidget*) {
                             if (test::wait_exposed(holder)) click(holder);
                             else menu->close();
                         });
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(holder->menuAction()).center());
    });
}

class MenuEntriesOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_test_audio();
        test::wipe_program_home();
        ASSERT_TRUE(media.isValid());
        book = media.filePath("book");
        more = media.filePath("more");
        QDir().mkpath(book);
        QDir().mkpath(more);
        for (int i = 1; i <= 6; ++i) {
            AudioParams p;
            p.seconds = 2.0;
            p.silence = true;
            p.file_name = QStringLiteral("chapter %1.wav").arg(i, 2, 10, QLatin1Char('0'));
            chapters << generate_audio(book, p);
        }
        for (int i = 1; i <= 2; ++i) {
            AudioParams p;
            p.seconds = 1.0;
            p.silence = true;
            p.file_name = QStringLiteral("extra %1.wav").arg(i);
            extras << generate_audio(more, p);
        }
        playlist_file = media.filePath("list.m3u");
        QFile m3u(playlist_file);
        ASSERT_TRUE(m3u.open(QIODevice::WriteOnly));
        m3u.write(("#EXTM3U\n" + chapters.at(0) + "\n").toUtf8());
        m3u.close();
        app = std::make_unique<test::DesktopAppWindow>();
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(app->add_through_service(chapters, chapters.size()));
    }
    void TearDown() override {
        if (app) app->quit();
    }

    // The interface's requests with `opcode` that `payload` accepts (any, without one).
    std::size_t posted(std::int64_t opcode, const Payload& payload) const {
        return app->tap
            ->matching([&](const BusMessage& m) {
                return m.sender == T_UI && m.opcode == opcode && (!payload || payload(m.payload.toList()));
            })
            .size();
    }
    // What the interface posted from the `from`-th recorded message on, for a failure's message.
    std::string posted_since(std::size_t from) const {
        const auto all = app->tap->all();
        std::string out;
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i]->sender == T_UI)
                out += "\n  " + std::to_string(all[i]->opcode) + " " + ui_values::render(all[i]->payload).toStdString();
        return out.empty() ? std::string(" nothing") : out;
    }

    // Opens the menu with `open` once per row, clicks the row's entry, and checks what it did.
    void run_table(const QString& menu_name, const std::function<void()>& open, const std::vector<Row>& rows,
                   std::function<void(QMenu*, const QString&)> after_click = {}) {
        bool first = true;
        for (const Row& row : rows) {
            SCOPED_TRACE((menu_name + QStringLiteral(" / ") + row.entry).toStdString());
            if (row.before) row.before();
            if (HasFatalFailure()) return;
            active_at_click = active_pid();
            const std::size_t from = app->tap->all().size();
            const std::size_t already = row.want.opcode ? posted(row.want.opcode, row.want.payload) : 0;
            auto clicked = std::make_shared<bool>(false);
            click_in_next_menu(row.entry, first ? QStringLiteral("menu_entries_") + menu_name : QString(), clicked,
                               after_click);
            first = false;
            open();
            ASSERT_TRUE(test::run_gui_until([&] { return *clicked; })) << "no such enabled entry";
            if (row.want.opcode) {
                EXPECT_TRUE(test::run_gui_until(
                    [&] { return posted(row.want.opcode, row.want.payload) > already; }))
                    << "expected opcode " << row.want.opcode << "; the interface posted:" << posted_since(from);
            } else {
                EXPECT_TRUE(test::run_gui_until(row.want.seen)) << "the interface posted:" << posted_since(from);
            }
            if (row.after) row.after();
            // The next row starts from what the services made of this one.
            app->tap->settle_all();
            QApplication::processEvents();
        }
    }

    // ---- the selection and the tabs, made as the listener makes them

    // A click on row `row` of the active list: that row alone is selected.
    void select_row(int row) {
        ASSERT_TRUE(test::run_gui_until([&] { return app->list(active_pid()) && app->rows(active_pid()) > std::size_t(row); }));
        PlaylistWidget* list = app->list(active_pid());
        QTest::mouseClick(list->view()->viewport(), Qt::LeftButton, {}, app->row_rect(row, active_pid()).center());
        ASSERT_TRUE(test::run_gui_until([&] {
            const auto ids = list->get_selected_track_ids();
            return ids.size() == 1 && ids.front() == app->id_at(row, active_pid());
        }));
        selected = list->get_selected_track_ids();
        selected_paths = list->get_selected_track_path();
        unselected.clear();
        for (std::size_t r = 0; r < app->rows(active_pid()); ++r) {
            const std::int64_t id = app->id_at(int(r), active_pid());
            if (id != selected.front()) unselected.push_back(id);
        }
    }
    // The active list holds `n` rows again (the services' answer to a removal or an addition).
    void list_settles() {
        app->tap->settle_all();
        const auto ids = app->service_track_ids(active_pid());
        ASSERT_TRUE(ids.has_value());
        ASSERT_TRUE(test::run_gui_until([&] { return app->rows(active_pid()) == ids->size(); }));
    }
    void refill_if_short() {
        list_settles();
        if (app->rows(active_pid()) >= 3) return;
        ASSERT_TRUE(app->add_through_service(chapters, app->rows(active_pid()) + chapters.size(), active_pid()));
    }

    std::int64_t active_pid() const { return app->tabs()->get_active_playlist_id().toLongLong(); }
    QStringList tab_ids() const { return app->tabs()->tab_playlist_ids(); }
    std::int64_t tab_pid(int index) const { return tab_ids().value(index).toLongLong(); }
    int tab_index(std::int64_t pid) const { return int(tab_ids().indexOf(QString::number(pid))); }
    // The window shows the service's playlists, as many as `n`.
    void tabs_settle(qsizetype n) {
        app->tap->settle_all();
        ASSERT_TRUE(test::run_gui_until([&] { return tab_ids().size() == n; })) << tab_ids().join(',').toStdString();
    }
    // Playlists made through the service, as another interface would, until the window has `n`.
    void have_playlists(qsizetype n) {
        for (qsizetype have = tab_ids().size(); have < n; ++have) {
            app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_PLAYLIST, QVariantList{QStringLiteral("Extra %1").arg(have)},
                                      0, 0, T_CLI));
            tabs_settle(have + 1);
        }
    }
    // A click on the tab at `index` makes its playlist the active one.
    void activate_tab(int index) {
        QTabBar* bar = app->tabs()->bar();
        QTest::mouseClick(bar, Qt::LeftButton, {}, bar->tabRect(index).center());
        const std::int64_t pid = tab_pid(index);
        ASSERT_TRUE(test::run_gui_until([&] { return active_pid() == pid; }));
        app->tap->settle_all();
    }

    // ---- dialog answers, armed before the click that opens the dialog

    void answer_file_dialog(const QString& dir, const QString& typed) {
        test::on_next_dialog([dir, typed](QDialog* d) { test::type_into_file_dialog(d, dir, typed); });
    }
    void answer_text_dialog(const QString& text) {
        test::on_next_dialog([text](QDialog* d) {
            auto* dlg = qobject_cast<BaseDialog*>(d);
            if (!dlg || !dlg->lineEdit_name || !dlg->pushButton_ok) return;
            dlg->lineEdit_name->setText(text);
            QTest::mouseClick(dlg->pushButton_ok, Qt::LeftButton);
        });
    }
    void answer_choice(const QString& key) {
        test::on_next_dialog([key](QDialog* d) {
            if (auto* b = d->findChild<QPushButton*>(QStringLiteral("choice_") + key + QStringLiteral("_button")))
                QTest::mouseClick(b, Qt::LeftButton);
        });
    }

    // The book library window, shown; closed by `close_book_library`.
    static BookLibraryWindow* shown_book_library() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* lib = qobject_cast<BookLibraryWindow*>(w); lib && lib->isVisible()) return lib;
        return nullptr;
    }
    static void close_book_library() {
        if (BookLibraryWindow* lib = shown_book_library()) {
            test::save_screenshot(lib, "menu_entries_book_library_opened");
            lib->close();
        }
    }

    // The rows the add menu's entries make, in the add-files button's menu and in the track menu.
    std::vector<Row> add_rows() {
        const QString url = QStringLiteral("http://127.0.0.1:9/stream.mp3");
        return {
            {"Add Files",
             {PL_ADD_TRACKS,
              [this](const QVariantList& p) {
                  return p.value(0).toLongLong() == active_at_click && same_paths(p.value(1), {extras.at(0)}) &&
                         same_path(p.value(2), more);
              }},
             [this] { answer_file_dialog(more, QFileInfo(extras.at(0)).fileName()); }},
            {"Add Folder",
             {PL_ADD_TRACKS,
              [this](const QVariantList& p) {
                  return p.value(0).toLongLong() == active_at_click && same_paths(p.value(1), extras) &&
                         same_path(p.value(2), media.path());
              }},
             [this] { answer_file_dialog(media.path(), QStringLiteral("more")); }},
            {"Add URL/Radio",
             {PL_ADD_TRACKS,
              [this, url](const QVariantList& p) {
                  return p.value(0).toLongLong() == active_at_click && p.value(1).toStringList() == QStringList{url};
              }},
             [this, url] { answer_text_dialog(url); }},
            {"Online Dunvik Book Library", Want([] { return shown_book_library() != nullptr; }), {},
             [] { close_book_library(); }},
        };
    }
    std::vector<Row> remove_rows() {
        return {
            {"Remove Selected",
             {PL_REMOVE_TRACKS,
              [this](const QVariantList& p) {
                  return p.value(0).toLongLong() == active_at_click && p.value(1).toList() == ids_variant(selected);
              }},
             [this] {
                 refill_if_short();
                 select_row(1);
             }},
            {"Remove Unselected",
             {PL_REMOVE_TRACKS,
              [this](const QVariantList& p) {
                  std::vector<std::int64_t> got;
                  for (const QVariant& v : p.value(1).toList()) got.push_back(v.toLongLong());
                  std::sort(got.begin(), got.end());
                  std::vector<std::int64_t> want = unselected;
                  std::sort(want.begin(), want.end());
                  return p.value(0).toLongLong() == active_at_click && got == want;
              }},
             [this] {
                 refill_if_short();
                 select_row(0);
             }},
            {"Clear Playlist", {PL_CLEAR_PLAYLIST, [this](const QVariantList& p) { return same(p, {qlonglong(active_at_click)}); }},
             [this] {
                 refill_if_short();
                 select_row(0);
             }},
        };
    }
    std::vector<Row> sort_rows(bool with_selection) {
        const std::pair<const char*, int> modes[] = {
            {"Manual", PL_SORT_MODE_MANUAL}, {"By Track Number", PL_SORT_MODE_TRACKNO},
            {"By Artist", PL_SORT_MODE_ARTIST}, {"By Title", PL_SORT_MODE_TITLE},
            {"By Name", PL_SORT_MODE_NAME}, {"By Folder + Name", PL_SORT_MODE_FOLDER_AND_NAME}};
        std::vector<Row> rows;
        for (const auto& mode : modes) {
            const int m = mode.second;
            rows.push_back({mode.first,
                            {PL_SORT, [this, m](const QVariantList& p) { return same(p, {qlonglong(active_at_click), qlonglong(m)}); }},
                            [this, with_selection] {
                                if (!with_selection) return;
                                refill_if_short();
                                select_row(0);
                            }});
        }
        return rows;
    }
    // The import of list.m3u as a playlist of its own name.
    bool opens_list_file(const QVariantList& p) const {
        return p.size() == 3 && p.value(0).toString() == QStringLiteral("list") && same_path(p.value(1), playlist_file) &&
               p.value(2).toString().isEmpty();
    }
    // A removal was asked for each of the playlists (whose ids the service never gives again).
    bool each_removed(const std::set<std::int64_t>& pids) const {
        return std::all_of(pids.begin(), pids.end(),
                           [this](std::int64_t pid) { return posted(PL_REMOVE_PLAYLIST, exactly({qlonglong(pid)})) > 0; });
    }
    static QVariantList ids_variant(const std::vector<std::int64_t>& ids) {
        QVariantList out;
        for (std::int64_t id : ids) out << qlonglong(id);
        return out;
    }

    std::function<void()> press(QAbstractButton* b) {
        return [b] { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); };
    }

    QTemporaryDir media;
    QString book, more, playlist_file;
    QStringList chapters, extras;
    std::unique_ptr<test::DesktopAppWindow> app;
    std::vector<std::int64_t> selected, unselected;
    QStringList selected_paths;
    // The active playlist when the row's entry was clicked, the one its request is for.
    std::int64_t active_at_click = -1;
};

TEST_F(MenuEntriesOnTheDesktop, EachEntryOfTheAddRemoveSortPolicyAndOrderButtonMenusPostsItsRequest) {
    VantoliWindow& w = *app->window;
    run_table("add_files", press(w.files_add_button), add_rows());
    run_table("remove_files", press(w.files_remove_button), remove_rows());
    refill_if_short();
    run_table("sort", press(w.playlist_sort_order_button), sort_rows(false));

    const std::pair<const char*, int> policies[] = {{"Playlist end - Stop", 0},
                                                    {"Playlist end - Next playlist", 1},
                                                    {"Playlist end - Repeat playlist", 2},
                                                    {"Repeat current track", 3}};
    std::vector<Row> policy_rows;
    for (const auto& policy : policies)
        policy_rows.push_back({policy.first, {PL_SET_REPEAT_MODE, exactly({qlonglong(policy.second)})}});
    run_table("play_behavior", press(w.play_state_on_end_button), policy_rows);

    run_table("play_order", press(w.play_order_button()),
              {{"Shuffle", {PL_SET_PLAY_ORDER, exactly({qlonglong(1)})}},
               {"Sequential", {PL_SET_PLAY_ORDER, exactly({qlonglong(0)})}}});
}

TEST_F(MenuEntriesOnTheDesktop, EachEntryOfThePlaylistsButtonMenuPostsItsRequest) {
    VantoliWindow& w = *app->window;
    const QString saved = media.filePath("saved.m3u8");
    const QString everything = media.filePath("everything.vantoli.json");
    std::set<std::int64_t> right_of_active;
    std::int64_t closing = -1;
    auto remember_right = [&](int index) {
        right_of_active.clear();
        for (qsizetype i = index + 1; i < tab_ids().size(); ++i) right_of_active.insert(tab_pid(int(i)));
    };
    run_table(
        "playlists", press(w.playlist_playlistmenu_button),
        {
            {"Create New Playlist", {PL_ADD_PLAYLIST, exactly({QString()})}},
            {"Save Playlist", {PL_EXPORT_PLAYLIST_BYTES, [&](const QVariantList& p) { return same(p, {qlonglong(active_at_click), QStringLiteral("m3u8")}); }},
             [&] { answer_file_dialog(media.path(), QStringLiteral("saved.m3u8")); },
             [&] { EXPECT_TRUE(test::run_gui_until([&] { return QFileInfo(saved).size() > 0; })); }},
            {"Export All Playlist's", {PL_EXPORT_PLAYLIST_BYTES, [&](const QVariantList& p) { return same(p, {qlonglong(active_at_click), QStringLiteral("state")}); }},
             [&] { answer_file_dialog(media.path(), QStringLiteral("everything")); },
             [&] { EXPECT_TRUE(test::run_gui_until([&] { return QFileInfo(everything).size() > 0; })); }},
            {"Import Playlist's",
             {PL_IMPORT_STATE_BYTES,
              [&](const QVariantList& p) {
                  QFile f(everything);
                  return f.open(QIODevice::ReadOnly) && p.value(0).toByteArray() == f.readAll();
              }},
             [&] { answer_file_dialog(media.path(), QStringLiteral("everything.vantoli.json")); }},
            {"Open Playlist", {PL_IMPORT_PLAYLIST_FILE, [&](const QVariantList& p) { return opens_list_file(p); }},
             [&] { answer_file_dialog(media.path(), QStringLiteral("list.m3u")); }},
            {"Close Playlist's to the right", Want([&] { return each_removed(right_of_active); }),
             [&] {
                 have_playlists(4);
                 activate_tab(1);
                 remember_right(1);
                 ASSERT_GE(right_of_active.size(), 2u);
             },
             [&] { tabs_settle(2); }},
            {"Close Playlist", {PL_REMOVE_PLAYLIST, [&](const QVariantList& p) { return same(p, {qlonglong(closing)}); }},
             [&] {
                 activate_tab(1);
                 closing = tab_pid(1);
             },
             [&] { tabs_settle(1); }},
            {"Close All Playlist's", {PL_REMOVE_ALL_PLAYLIST, exactly({})}, [&] { have_playlists(3); }},
        });
}

TEST_F(MenuEntriesOnTheDesktop, EachEntryOfTheTrackMenuPostsItsRequestForTheSelection) {
    PlaylistWidget* list = app->list(0);
    std::int64_t clicked_id = -1;
    auto open = [&] {
        // The right click lands on the selected row, so it keeps the selection.
        int row = 0;
        for (std::size_t r = 0; r < app->rows(0); ++r)
            if (!selected.empty() && app->id_at(int(r)) == selected.front()) row = int(r);
        clicked_id = app->id_at(row);
        test::right_click(list->view()->viewport(), app->row_rect(row).center());
    };
    test::UrlCatcher folders;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &folders, "open");
    std::vector<Row> rows{
        {"Play  (Enter)",
         {PB_CMD_PLAY_SELECTED, [&](const QVariantList& p) { return same(p, {qlonglong(0), qlonglong(clicked_id)}); }},
         [&] { select_row(2); }},
        {"Open file source folder",
         Want([&] { return folders.opened.contains(QUrl::fromLocalFile(QFileInfo(book).canonicalFilePath())); }),
         [&] { select_row(1); }},
        {"Add to bookmark",
         {BM_CREATE, [&](const QVariantList& p) { return ui_values::render(p).contains(selected_paths.value(0)); }},
         [&] { select_row(3); }},
    };
    for (Row& r : add_rows()) {
        r.before = [&, answer = r.before] {
            list_settles();
            select_row(0);
            if (answer) answer();
        };
        rows.push_back(std::move(r));
    }
    rows.push_back({"Clear Internet Cache for Playlist", {PL_CLEAR_MEDIA_CACHE, exactly({qlonglong(0)})},
                    [&] {
                        select_row(0);
                        answer_choice(QStringLiteral("clear"));
                    }});
    rows.push_back({"Rescan all tag metadata", {PL_RESCAN_ALL_TAG_METADATA, exactly({qlonglong(0)})}, [&] { select_row(0); }});
    for (Row& r : sort_rows(true)) rows.push_back(std::move(r));
    for (Row& r : remove_rows()) rows.push_back(std::move(r));
    run_table("track", open, rows);
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

TEST_F(MenuEntriesOnTheDesktop, EachEntryOfTheTabMenuPostsItsRequestForTheTabClicked) {
    std::int64_t target = 0;
    std::set<std::int64_t> right_of_target;
    auto open = [&] {
        QTabBar* bar = app->tabs()->bar();
        test::right_click(bar, bar->tabRect(tab_index(target)).center());
    };
    auto on_tab = [&](int index) {
        target = tab_pid(index);
        right_of_target.clear();
        for (qsizetype i = index + 1; i < tab_ids().size(); ++i) right_of_target.insert(tab_pid(int(i)));
    };
    const QString saved = media.filePath("tab.m3u8");
    have_playlists(3);
    run_table(
        "tabs", open,
        {
            {"Create New Playlist", {PL_ADD_PLAYLIST, exactly({QString()})}, [&] { on_tab(0); }, [&] { tabs_settle(4); }},
            {"Rename Playlist",
             {PL_RENAME_PLAYLIST, [&](const QVariantList& p) { return same(p, {qlonglong(target), QStringLiteral("Renamed")}); }},
             [&] {
                 on_tab(1);
                 answer_text_dialog(QStringLiteral("Renamed"));
             },
             [&] {
                 EXPECT_TRUE(test::run_gui_until([&] { return app->tabs()->bar()->tabText(1).contains("Renamed"); }));
             }},
            {"Save Playlist",
             {PL_EXPORT_PLAYLIST_BYTES, [&](const QVariantList& p) { return same(p, {qlonglong(target), QStringLiteral("m3u8")}); }},
             [&] {
                 on_tab(2);
                 answer_file_dialog(media.path(), QStringLiteral("tab.m3u8"));
             },
             [&] { EXPECT_TRUE(test::run_gui_until([&] { return QFileInfo::exists(saved); })); }},
            {"Open Playlist", {PL_IMPORT_PLAYLIST_FILE, [&](const QVariantList& p) { return opens_list_file(p); }},
             [&] {
                 on_tab(0);
                 answer_file_dialog(media.path(), QStringLiteral("list.m3u"));
             },
             [&] { tabs_settle(5); }},
            {"Close Playlist's to the right", Want([&] { return each_removed(right_of_target); }),
             [&] {
                 on_tab(2);
                 ASSERT_EQ(right_of_target.size(), 2u);
             },
             [&] { tabs_settle(3); }},
            {"Close Playlist", {PL_REMOVE_PLAYLIST, [&](const QVariantList& p) { return same(p, {qlonglong(target)}); }},
             [&] { on_tab(1); }, [&] { tabs_settle(2); }},
            {"Close All Playlist's", {PL_REMOVE_ALL_PLAYLIST, exactly({})}, [&] { on_tab(1); }},
        });
}

TEST_F(MenuEntriesOnTheDesktop, EachBackEndAndDeviceOfTheAudioMenuAndItsHeaderPostTheirRequests) {
    if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
    VantoliWindow& w = *app->window;
    AudioDevicesMenu* menu = w.audio_devices_menu();
    ASSERT_TRUE(test::run_gui_until([&] {
        bool backend = false, device = false;
        for (QAction* a : menu->_backend_actions) backend = backend || a->isEnabled();
        for (QAction* a : menu->_audio_dev_actions) device = device || a->isEnabled();
        return backend && device;
    })) << "the transport's back ends and devices never reached the menu";

    // A back end leaves its menu open, a device closes it: once its request is out, the menu is
    // looked at and closed if it stayed.
    std::vector<Row> rows;
    std::vector<QString> keeps_open;
    // The devices first: a back end chosen brings its own devices.
    for (auto it = menu->_audio_dev_actions.cbegin(); it != menu->_audio_dev_actions.cend(); ++it) {
        if (!it.value()->isEnabled()) continue;
        rows.push_back({it.value()->text(), {TR_CMD_SELECT_DEVICE, exactly({qlonglong(it.key())})}});
    }
    for (auto it = menu->_backend_actions.cbegin(); it != menu->_backend_actions.cend(); ++it) {
        if (!it.value()->isEnabled()) continue;
        rows.push_back({it.value()->text(), {TR_CMD_SET_BACKEND, exactly({it.key()})}});
        keeps_open.push_back(it.value()->text());
    }
    ASSERT_EQ(std::set<QString>(keeps_open.begin(), keeps_open.end()).size(), keeps_open.size())
        << "two back ends read the same";
    std::vector<QString> stayed_open, closed;
    // The entry's request and the menu's closing both come with the click's release.
    run_table("audio_devices", press(w.audio_device_button), rows, [&](QMenu* m, const QString& text) {
        QApplication::processEvents();
        (m->isVisible() ? stayed_open : closed).push_back(text);
        if (m->isVisible()) m->close();
    });
    EXPECT_EQ(stayed_open, keeps_open);
    EXPECT_EQ(closed.size(), rows.size() - keeps_open.size());

    // The header: the rescan button and the sample-rate box, used inside the open menu.
    QComboBox* rates = w.audio_samplerate_cmbx();
    test::when_shown([] { return QApplication::activePopupWidget(); }, [&](QWidget* popup) {
        if (popup == menu && test::wait_exposed(popup)) {
            QTest::mouseClick(w.audio_devices_rescan_btn(), Qt::LeftButton);
            rates->setFocus();
            rates->setCurrentIndex(0);
            QTest::keyClick(rates, Qt::Key_Down);
        }
        test::run_gui_until([&] { return posted(TR_CMD_SET_OUTPUT_SAMPLE_RATE, {}) > 0; });
        popup->close();
    });
    const std::size_t rescans = posted(TR_CMD_REQUEST_DEVICES, {});
    press(w.audio_device_button)();
    EXPECT_TRUE(test::run_gui_until([&] { return posted(TR_CMD_REQUEST_DEVICES, {}) > rescans; }));
    EXPECT_TRUE(test::run_gui_until([&] { return posted(TR_CMD_SET_OUTPUT_SAMPLE_RATE, exactly({qlonglong(44100)})) > 0; }))
        << rates->currentText().toStdString();
    EXPECT_GT(posted(TR_CMD_SET_RESAMPLE_ENABLED, exactly({qlonglong(1)})), 0u);
}

}  // namespace
}  // namespace vantoli
