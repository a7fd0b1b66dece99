// The book library router: its requests on a real bus, each event's conversion (defaults, bad
// payloads, views lacking operations), the remembered download folder, and the real book
// library service answering through a desktop-style gateway on the GUI thread.

#include "vantoli/ui_bindings/core/book_library_router.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "router_bus_fixture.h"
#include "support/qt_printers.h"
#include "support/recording_views.h"
#include "support/test_http_server.h"
#include "support/text_files.h"
#include "vantoli/backend/cache/media_cache_service.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/services/book_library/book_library_bus_handler.h"
#include "vantoli/services/book_library/book_library_service.h"
#include "vantoli/ui_bindings/core/qt_dispatcher.h"
#include "support/test_values.h"

namespace vantoli {
namespace {

using payload::qint;
using test::RecordingBookLibraryView;


// Checks a book library router by calling its request methods and reading what lands on the bus,
// and by feeding it events and reading what a recording view was told. The fixture here answers
// for the library itself: take_sent() collects posted messages, event() delivers payloads, and
// failures() counts messages whose handling threw. A second fixture further down puts the real
// service, a local HTTP server and a GUI-thread gateway behind the same router. The router
// remembers the download folder and the last refusal between events, so the order of rows in some
// tables matters.
class BookLibraryRouterTest : public test::RouterBusTest {
protected:
    // The view must be declared before the router, because members are initialised in order and
    // the router's initialiser takes it.
    std::shared_ptr<RecordingBookLibraryView> view = std::make_shared<RecordingBookLibraryView>();
    std::shared_ptr<BookLibraryUIRouter> router = std::make_shared<BookLibraryUIRouter>(view);

    void SetUp() override { main.attach_routers({router}); }
};

// Each case makes one call and takes what was posted before the next call, so a count of one
// belongs to that case alone.
TEST_F(BookLibraryRouterTest, RequestsPostToTheBookLibraryWithIdsAsWholeNumbers) {
    struct Case {
        const char* name;
        std::function<void()> call;
        std::int64_t opcode;
        QVariantList payload;
    };
    // The rows fix how loose arguments become whole numbers: " 12 " is trimmed to 12, -3.9 is cut
    // toward zero to -3, true becomes 1 and an absent id becomes 0. A folder goes the other way,
    // to text: 7 is posted as "7" and an absent folder as "".
    const std::vector<Case> cases = {
        {"state", [&] { router->request_initial_state(); }, BL_REQUEST_STATE, {}},
        {"folder", [&] { router->request_last_download_dir(); }, BL_GET_LAST_DOWNLOAD_DIR, {}},
        {"cover", [&] { router->request_cover(5); }, BL_REQUEST_COVER, {5}},
        {"cover as text", [&] { router->request_cover(" 12 "); }, BL_REQUEST_COVER, {12}},
        {"cover none", [&] { router->request_cover(UiArg()); }, BL_REQUEST_COVER, {0}},
        {"cover fraction", [&] { router->request_cover(-3.9); }, BL_REQUEST_COVER, {-3}},
        {"download", [&] { router->request_download(5, "/books"); }, BL_DOWNLOAD_BOOK, {5, "/books"}},
        {"download no folder", [&] { router->request_download(5, UiArg()); }, BL_DOWNLOAD_BOOK, {5, ""}},
        {"download number folder", [&] { router->request_download(5, 7); }, BL_DOWNLOAD_BOOK, {5, "7"}},
        {"cancel", [&] { router->request_cancel_download(9); }, BL_CANCEL_BOOK_DOWNLOAD, {9}},
        {"new playlist", [&] { router->request_add_to_new_playlist(true); }, BL_ADD_BOOK_TO_NEW_PLAYLIST, {1}},
        {"add", [&] { router->request_add_to_playlist(9, 3); }, BL_ADD_BOOK_TO_PLAYLIST, {9, 3}},
        {"add no playlist", [&] { router->request_add_to_playlist(9, UiArg()); }, BL_ADD_BOOK_TO_PLAYLIST, {9, 0}},
    };
    for (const auto& c : cases) {
        c.call();
        const auto sent = take_sent(T_BOOK_LIBRARY);
        // A wrong count ends the test here, because the checks below index sent[0].
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0]->opcode, c.opcode) << c.name;
        EXPECT_EQ(sent[0]->payload.toList(), c.payload) << c.name;
        EXPECT_EQ(sent[0]->corr_id, 0) << c.name;
        // The reply address is the UI topic, which is where the router's events are delivered.
        EXPECT_EQ(sent[0]->reply_to, T_UI) << c.name;
    }
}

// An argument that names no whole number must throw out of the request itself, so the caller hears
// of it and no half-converted message reaches the library.
TEST_F(BookLibraryRouterTest, RequestArgumentsThatDoNotConvertRaiseBeforeAnythingIsPosted) {
    struct Case {
        const char* name;
        std::function<void()> call;
    };
    // NaN and infinity have no integer value, and 1e300 is far above the 64-bit limit of about
    // 9.2e18. Lists and maps are refused even when they hold a number, as with QVariantList{1}.
    const std::vector<Case> cases = {
        {"uid text", [&] { router->request_cover("five"); }},
        {"uid NaN", [&] { router->request_download(test::NaN, "/books"); }},
        {"uid infinity", [&] { router->request_cancel_download(test::Inf); }},
        {"uid 1e300", [&] { router->request_add_to_new_playlist(1e300); }},
        {"uid list", [&] { router->request_cover(QVariantList{1}); }},
        {"playlist id text", [&] { router->request_add_to_playlist(9, "three"); }},
        {"playlist id map", [&] { router->request_add_to_playlist(9, QVariantMap{{"id", 3}}); }},
    };
    for (const auto& c : cases) EXPECT_THROW(c.call(), Error) << c.name;
    // One look after the loop is enough for all the cases: a message posted by an earlier one
    // would still be waiting here.
    EXPECT_TRUE(take_sent(T_BOOK_LIBRARY).empty());

    // Not attached yet: nothing is posted, nothing is raised.
    BookLibraryUIRouter loose(view);
    EXPECT_NO_THROW(loose.request_initial_state());
    EXPECT_NO_THROW(loose.request_download(1, "/x"));
    EXPECT_TRUE(take_sent(T_BOOK_LIBRARY).empty());
}

TEST_F(BookLibraryRouterTest, TheFilterTakesTheNineEventsAndNotTheStateBlob) {
    for (int op : {BLE_STATE, BLE_ERROR, BLE_COVER_READY, BLE_BOOK_DOWNLOAD_STARTED, BLE_BOOK_DOWNLOAD_PROGRESS,
                   BLE_BOOK_DOWNLOAD_DONE, BLE_BOOK_DOWNLOAD_FAILED, BLE_BOOK_DOWNLOAD_CANCELED, BLE_LAST_DOWNLOAD_DIR})
        EXPECT_TRUE(router->op_filter(op)) << op;
    // The rejected opcodes are the state as bytes, a request that travels the other way, and an
    // event of the playlist family.
    for (int op : {BLE_STATE_BYTES, BL_REQUEST_STATE, PLE_SNAPSHOT}) EXPECT_FALSE(router->op_filter(op)) << op;
}

// Covers payloads the router accepts. A missing or empty payload is filled with defaults, while a
// list that has some values but too few is an error, tested further down.
TEST_F(BookLibraryRouterTest, EventsBecomeOneViewCallWithConvertedValuesOrTheirDefaults) {
    const QVariantMap details{{"line1", "Chapter 1 of 2"}, {"percent", 40}, {"total_bytes_known", true}};
    struct Case {
        const char* name;
        std::int64_t op;
        QVariant payload;
        std::string call;
        QVariantList args;
    };
    // Absent numbers become 0, absent text "" and absent details an empty map. Fractions are cut
    // toward zero, so {7.9, -2.5} arrives as 7 and -2, and values past the expected ones are
    // ignored. Progress may leave out its fifth value, the details, and a fifth value that is no
    // map also becomes an empty map. An error may come as bare text instead of a list.
    const std::vector<Case> cases = {
        {"error", BLE_ERROR, QVariantList{"Book not found"}, "show_error", {"Book not found"}},
        {"error empty", BLE_ERROR, QVariantList{}, "show_error", {""}},
        {"error none", BLE_ERROR, QVariant(), "show_error", {""}},
        {"error empty text", BLE_ERROR, QVariantList{""}, "show_error", {""}},
        {"error bare text", BLE_ERROR, QVariant("Server down"), "show_error", {"Server down"}},
        {"error number", BLE_ERROR, QVariantList{404}, "show_error", {"404"}},
        {"cover", BLE_COVER_READY, QVariantList{7, "/c/7.jpg"}, "on_cover_ready", {7, "/c/7.jpg"}},
        {"cover empty", BLE_COVER_READY, QVariantList{}, "on_cover_ready", {0, ""}},
        {"cover text uid, extra value", BLE_COVER_READY, QVariantList{"7", "/c", "x"}, "on_cover_ready", {7, "/c"}},
        {"started", BLE_BOOK_DOWNLOAD_STARTED, QVariantList{7, 12}, "on_download_started", {7, 12}},
        {"started none", BLE_BOOK_DOWNLOAD_STARTED, QVariant(), "on_download_started", {0, 0}},
        {"started fractions", BLE_BOOK_DOWNLOAD_STARTED, QVariantList{7.9, -2.5}, "on_download_started", {7, -2}},
        {"progress", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{7, 1, 2, "chapter", details}, "on_download_progress",
         {7, 1, 2, "chapter", details}},
        {"progress four values", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{7, 1, 2, "chapter"},
         "on_download_progress", {7, 1, 2, "chapter", QVariantMap()}},
        {"progress details no map", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{7, 1, 2, QVariant(), "nope"},
         "on_download_progress", {7, 1, 2, "", QVariantMap()}},
        {"progress empty", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{}, "on_download_progress",
         {0, 0, 0, "", QVariantMap()}},
        {"done", BLE_BOOK_DOWNLOAD_DONE, QVariantList{7, "Tale"}, "on_download_done", {7, "Tale"}},
        {"done none", BLE_BOOK_DOWNLOAD_DONE, QVariant(), "on_download_done", {0, ""}},
        {"failed", BLE_BOOK_DOWNLOAD_FAILED, QVariantList{7, "No space"}, "on_download_failed", {7, "No space"}},
        {"canceled", BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{7}, "on_download_canceled", {7}},
        {"canceled empty", BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{}, "on_download_canceled", {0}},
    };
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        // Comparing the whole list of names proves that exactly one operation was called, and
        // makes calls()[0] valid on the next line.
        ASSERT_EQ(view->names(), std::vector<std::string>{c.call}) << c.name;
        EXPECT_EQ(view->calls()[0].args, c.args) << c.name;
    }
    EXPECT_TRUE(failures().empty());
}

// The folder has two sources, the meta map inside a state event and the answer to the folder
// request, and they treat unreadable input differently: a state may leave the old folder standing,
// an answer replaces it.
TEST_F(BookLibraryRouterTest, TheSnapshotGivesTheBooksAndTheRememberedFolder) {
    const QVariantList books{QVariantMap{{"uid", 1}, {"title", "A"}}, QVariantMap{{"uid", 2}, {"title", "B"}}};
    // An invalid QVariant leaves the key out of the map altogether, which lets a row tell "no
    // meta" apart from "meta of the wrong type".
    auto snap = [&](const QVariant& b, const QVariant& meta) {
        QVariantMap m;
        if (b.isValid()) m["books"] = b;
        if (meta.isValid()) m["meta"] = meta;
        return QVariantList{m, "request"};
    };
    const QVariantMap meta{{"last_download_dir", "/home/l/Books"}};
    // Before any event the folder is empty text, so callers need no separate check for "not known
    // yet".
    EXPECT_EQ(router->get_last_download_dir(), "");

    struct Case {
        const char* name;
        QVariant payload;
        QVariant books;
        QString folder_after;
    };
    // The rows run in order on one router, so folder_after depends on the rows before. The folder
    // is kept when the payload is empty, or when the snapshot or its meta has the wrong type. It
    // is emptied when the snapshot is readable but names no folder, and when the snapshot is null.
    // The "folder again" rows put a value back, so that the next emptying can be seen.
    const std::vector<Case> cases = {
        {"books and folder", snap(books, meta), books, "/home/l/Books"},
        {"no books key", snap(QVariant(), meta), QVariantList{}, "/home/l/Books"},
        {"empty payload keeps the folder", QVariantList{}, QVariantList{}, "/home/l/Books"},
        {"no payload keeps the folder", QVariant(), QVariantList{}, "/home/l/Books"},
        {"snapshot no map keeps the folder", QVariantList{"text", "request"}, QVariantList{}, "/home/l/Books"},
        {"meta no map keeps the folder", snap(books, "text"), books, "/home/l/Books"},
        {"no meta empties it", snap(books, QVariant()), books, ""},
        {"folder again", snap(books, meta), books, "/home/l/Books"},
        {"meta without the key empties it", snap(books, QVariantMap{{"other", 1}}), books, ""},
        {"folder again", snap(books, meta), books, "/home/l/Books"},
        {"null snapshot empties it", QVariantList{QVariant(), "request"}, QVariantList{}, ""},
    };
    for (const auto& c : cases) {
        view->clear();
        event(BLE_STATE, c.payload);
        // Even an unreadable state leads to one set_books call, with an empty list, so the view
        // does not go on showing old books.
        ASSERT_EQ(view->names(), std::vector<std::string>{"set_books"}) << c.name;
        EXPECT_EQ(view->calls()[0].args.at(0), c.books) << c.name;
        EXPECT_EQ(router->get_last_download_dir(), c.folder_after) << c.name;
    }

    // The answer to the folder request: no view call; anything unreadable names no folder.
    const std::vector<std::pair<QVariant, QString>> answers = {
        {QVariantList{"/srv/books"}, "/srv/books"}, {QVariantList{QVariant()}, ""}, {QVariantList{"/a"}, "/a"},
        {QVariantList{}, ""},                       {QVariantList{"/b"}, "/b"},      {QVariant(QVariantMap{{"a", 1}}), ""},
    };
    view->clear();
    for (const auto& [pl, folder] : answers) {
        event(BLE_LAST_DOWNLOAD_DIR, pl);
        EXPECT_EQ(router->get_last_download_dir(), folder);
    }
    // The view was cleared once before the loop, so this covers all the answers together.
    EXPECT_TRUE(view->calls().empty());
    EXPECT_TRUE(failures().empty());
}

// A refusal rides in every state while it stands: the view hears of it once, then once of its
// end, and once of each other refusal.
TEST_F(BookLibraryRouterTest, ARefusedCatalogueReachesTheViewOncePerChange) {
    const QVariantMap deep{{"source", "download"}, {"reason", "depth"}, {"limit", 512.0}};
    const QVariantMap large{{"source", "file"}, {"reason", "size"}, {"limit", 67108864.0}};
    // An invalid refusal leaves the key out, which is how a state without a refusal looks.
    auto snap = [](const QVariant& refusal) {
        QVariantMap m{{"books", QVariantList{}}, {"meta", QVariantMap{}}};
        if (refusal.isValid()) m["catalogue_refused"] = refusal;
        return QVariantList{m, "request"};
    };
    // The router compares each state with the last refusal it passed on, so the rows depend on
    // their order. "deep" is told once and its repeat is silent; "large" differs and is told. The
    // text value counts as no refusal and ends "large", so the following state without one says
    // nothing. "deep" is then told again, since it had ended in between.
    const struct {
        const char* name;
        QVariant refusal;                    // in the state (none: not there)
        // No value means the view must not be called. An empty map means it must be called with an
        // empty map, which is how it learns that a refusal has ended.
        std::optional<QVariantMap> told;     // what the view is told, if anything
    } cases[] = {
        {"none yet", QVariant(), std::nullopt},
        {"refused", deep, deep},
        {"the same again", deep, std::nullopt},
        {"another", large, large},
        {"unreadable counts as none", QVariant("text"), QVariantMap{}},
        {"none", QVariant(), std::nullopt},
        {"refused again", deep, deep},
        {"taken", QVariant(), QVariantMap{}},
    };
    for (const auto& c : cases) {
        view->clear();
        event(BLE_STATE, snap(c.refusal));
        const auto told = view->named("show_catalogue_refusal");
        ASSERT_EQ(told.size(), c.told ? 1u : 0u) << c.name;
        if (c.told) {
            EXPECT_EQ(told[0].args.at(0).toMap(), *c.told) << c.name;
        }
        // The books go to the view with every state, whether or not the refusal changed.
        EXPECT_EQ(view->count("set_books"), 1u) << c.name;
    }
    EXPECT_TRUE(failures().empty());
}

// The router looks for the view's operation before it reads the payload. Cancel is the exception:
// it reads the uid first and has a second operation to fall back on.
TEST_F(BookLibraryRouterTest, AViewLackingAnOperationLeavesThePayloadUnreadAndCancelFallsBackToFailed) {
    // on_download_failed stays switched on, because the cancel event below should land there.
    for (const char* op : {"set_books", "show_error", "on_cover_ready", "on_download_started", "on_download_progress",
                           "on_download_done", "on_download_canceled"})
        view->switch_off(op);
    router->request_initial_state();
    // This answer involves no view operation, so it is stored although set_books is switched off.
    event(BLE_LAST_DOWNLOAD_DIR, QVariantList{"/kept"});
    // Payloads that would fail are not read at all, and the snapshot does not touch the folder.
    event(BLE_STATE, QVariantList{QVariantMap{{"meta", QVariantMap{{"last_download_dir", "/other"}}}}, "x"});
    event(BLE_COVER_READY, QVariantList{"not a number"});
    event(BLE_BOOK_DOWNLOAD_STARTED, QVariantList{test::NaN});
    event(BLE_BOOK_DOWNLOAD_PROGRESS, QVariant("junk"));
    event(BLE_BOOK_DOWNLOAD_DONE, QVariantList{1});
    event(BLE_ERROR, QVariantList{"x"});
    EXPECT_TRUE(view->calls().empty());
    EXPECT_EQ(router->get_last_download_dir(), "/kept");
    // No failures shows that the payloads were not converted: text for a uid, or NaN for a number,
    // would each have counted as one.
    EXPECT_TRUE(failures().empty());

    // The uid is converted on the fallback path as well, from "7" to 7, and the router supplies
    // the text "Canceled" as the reason.
    event(BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{"7"});
    EXPECT_EQ(view->names(), std::vector<std::string>{"on_download_failed"});
    EXPECT_EQ(view->calls()[0].args, (QVariantList{7, "Canceled"}));

    // With neither operation: no call, but the uid is still read.
    view->clear();
    view->switch_off("on_download_failed");
    event(BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{7});
    event(BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{"seven"});
    EXPECT_TRUE(view->calls().empty());
    // The one failure comes from "seven". The 7 before it was read without trouble and then
    // dropped for lack of an operation.
    EXPECT_EQ(failures().size(), 1u);

    // A router without a view handles every event silently.
    auto blind = std::make_shared<BookLibraryUIRouter>(nullptr);
    main.attach_routers({blind});
    event(BLE_STATE, QVariantList{QVariantMap{{"meta", QVariantMap{{"last_download_dir", "/x"}}}}, "r"});
    event(BLE_ERROR, QVariantList{"x"});
    EXPECT_EQ(blind->get_last_download_dir(), "");
    // Still the single failure from before; the two events above added none.
    EXPECT_EQ(failures().size(), 1u);
}

// Each bad payload fails its own message before any view call (the gateway logs it), and the
// next message is handled as usual.
TEST_F(BookLibraryRouterTest, ABadPayloadOrAThrowingViewStopsThatMessageOnly) {
    struct Case {
        const char* name;
        std::int64_t op;
        QVariant payload;
    };
    // The uid-only list for a cover fails, although an empty list would have given defaults.
    // Progress needs at least four values, so three are too few. A bare 7 is not taken as a uid
    // for cancel, unlike bare text for an error.
    const std::vector<Case> cases = {
        {"too few", BLE_COVER_READY, QVariantList{7}},
        {"not a list", BLE_COVER_READY, QVariant("7, /c")},
        {"a map", BLE_BOOK_DOWNLOAD_DONE, QVariant(QVariantMap{{"uid", 7}})},
        {"text uid", BLE_BOOK_DOWNLOAD_STARTED, QVariantList{"seven", 2}},
        {"NaN count", BLE_BOOK_DOWNLOAD_STARTED, QVariantList{7, test::NaN}},
        {"infinite uid", BLE_BOOK_DOWNLOAD_FAILED, QVariantList{test::Inf, "x"}},
        {"1e300 total", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{7, 1, 1e300, "p"}},
        {"progress too few", BLE_BOOK_DOWNLOAD_PROGRESS, QVariantList{7, 1, 2}},
        {"list uid", BLE_BOOK_DOWNLOAD_CANCELED, QVariantList{QVariant(QVariantList{7})}},
        {"cancel not a list", BLE_BOOK_DOWNLOAD_CANCELED, QVariant(7)},
    };
    // failures() keeps growing through the test, so the expected number grows with it, by one for
    // each row.
    std::size_t failed = 0;
    for (const auto& c : cases) {
        view->clear();
        event(c.op, c.payload);
        EXPECT_TRUE(view->calls().empty()) << c.name;
        EXPECT_EQ(failures().size(), ++failed) << c.name;
        // A good event straight after the bad one shows that the router and its gateway still
        // deliver.
        event(BLE_BOOK_DOWNLOAD_DONE, QVariantList{1, "next"});
        EXPECT_EQ(view->names(), std::vector<std::string>{"on_download_done"}) << c.name;
    }
    view->clear();
    // The recording view notes a call before it throws, which is why set_books still appears among
    // the names below.
    view->make_throw("set_books");
    event(BLE_STATE, QVariantList{QVariantMap{{"meta", QVariantMap{{"last_download_dir", "/d"}}}}, "r"});
    event(BLE_ERROR, QVariantList{"after"});
    EXPECT_EQ(view->names(), (std::vector<std::string>{"set_books", "show_error"}));
    EXPECT_EQ(failures().size(), failed + 1);
    EXPECT_EQ(router->get_last_download_dir(), "/d");  // set before the view was called
}

// ---------------------------------------------------------------- with the real service

std::string catalogue_book(const std::string& id, const std::string& title, const std::string& cover,
                           const std::vector<std::string>& chapter_urls) {
    // An ordered object writes its keys in the order they are set here. The result is one JSON
    // object; callers put the brackets around it to make the catalogue list.
    nlohmann::ordered_json b = nlohmann::ordered_json::object();
    b["id"] = id;
    b["author"] = "Ann Author";
    b["title"] = title;
    b["cover"] = cover;
    nlohmann::ordered_json ch = nlohmann::ordered_json::array();
    int n = 0;
    // The counter is raised before use, so the chapters are titled "Part 1", "Part 2" and so on,
    // in the order of the URLs.
    for (const auto& url : chapter_urls) ch.push_back({{"title", "Part " + std::to_string(++n)}, {"url", url}});
    b["chapters"] = ch;
    return b.dump();
}

// The desktop's wiring: the gateway hands every delivery to this (the GUI) thread.
class BookLibraryRouterServiceTest : public ::testing::Test {
protected:
    // Declared first and so destroyed last, after the members that work with files below it.
    QTemporaryDir tmp;
    std::filesystem::path root{tmp.path().toStdString()};
    TestHttpServer srv;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(10000);
    test::BusTap tap{*bus};
    std::shared_ptr<MediaCacheService> cache;
    std::shared_ptr<BookLibraryService> svc;
    std::unique_ptr<BookLibraryBusHandler> library;
    // The dispatcher delivers in the thread this object belongs to, which is the one that builds
    // the fixture. It must outlive the gateway, and being declared earlier it does.
    QObject gui_context;
    std::shared_ptr<test::RecordingLogger> log = std::make_shared<test::RecordingLogger>();
    std::shared_ptr<UiBusHandler> gateway;
    std::unique_ptr<UiBusRouter> main;
    std::shared_ptr<RecordingBookLibraryView> view = std::make_shared<RecordingBookLibraryView>();
    std::shared_ptr<BookLibraryUIRouter> router = std::make_shared<BookLibraryUIRouter>(view);

    // Builds the chain from the catalogue file to the view. Tests register their routes and then
    // call this, since the service, gateway and router attachment do not exist before it.
    void start(const std::string& catalogue) {
        // Set before the cache is made, because the cache is built without a path of its own. It
        // keeps the test's files inside the temporary folder.
        set_default_media_cache_dir(root / "cache/media");
        cache = std::make_shared<MediaCacheService>();
        BookLibraryServiceOptions o;
        o.books_db_file = root / "data/books_db.json";
        o.book_covers_dir = root / "cache/covers";
        o.book_playlists_dir = root / "cache/playlists";
        // The tests serve nothing at this path, so the start-up refresh cannot replace the
        // catalogue written below.
        o.remote_db_url = QString::fromStdString(srv.url("/books_db.json"));
        o.startup_refresh_delay_sec = 0.0;
        // Returns at once, so a pause the service takes through it costs the test no time.
        o.sleeper = [](double, const CancelToken&) {};
        std::filesystem::create_directories(o.books_db_file.parent_path());
        // The file has to be in place before the service is constructed, or there would be no
        // local catalogue for it to load.
        write_text(o.books_db_file, catalogue);
        svc = std::make_shared<BookLibraryService>(cache, o);
        library = std::make_unique<BookLibraryBusHandler>(bus, svc);
        ASSERT_TRUE(svc->wait_idle(HANG_GUARD_SEC));  // the start-up refresh finds no catalogue on the server
        // The dispatcher is what moves deliveries from the bus to the GUI thread. They can run
        // only while this thread processes Qt events, so the tests wait with calls that pump them.
        gateway = std::make_shared<UiBusHandler>(bus, T_UI, log, qt_gui_dispatcher(&gui_context));
        main = std::make_unique<UiBusRouter>(gateway, log);
        main->attach_routers({router});
    }
    // Stops from the outside in: the handler takes no more requests, then the service ends its
    // work, then the bus closes, and the cache goes last because the service uses it. The null
    // checks cover a test that ended before start() had built everything.
    void TearDown() override {
        if (library) {
            library->shutdown();
            EXPECT_TRUE(library->wait_idle(HANG_GUARD_SEC));
        }
        if (svc) {
            svc->stop();
            EXPECT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
        }
        bus->shutdown(2.0);
        if (cache) cache->close();
    }
    // The service gives out the uids, so a test finds its book by the catalogue id. Returns -1
    // when no book has that id.
    qlonglong uid_of(const QString& id) const {
        for (const QVariant& b : svc->snapshot_state().value("books").toList())
            if (b.toMap().value("id").toString() == id) return b.toMap().value("uid").toLongLong();
        return -1;
    }
    // Call this from the test body: it compares the thread recorded with each view call to the
    // thread it runs on itself.
    void expect_on_gui_thread() const {
        for (const auto& c : view->calls()) EXPECT_EQ(c.thread, std::this_thread::get_id()) << c.op;
    }
};

// Follows one book through state, cover and download, then asks about an unknown book. The steps
// build on each other, since later waits count calls made by earlier ones.
TEST_F(BookLibraryRouterServiceTest, CatalogueCoverAndADownloadReachTheViewOnTheGuiThread) {
    // The cover is compared as stored text and never shown, so it need not be an image.
    srv.serve_bytes("/b/cover.jpg", "not really a jpeg");
    srv.serve_bytes("/b/1", TestHttpServer::pattern_bytes(40000, 3));
    srv.serve_bytes("/b/2", TestHttpServer::pattern_bytes(30000, 4));
    start("[" + catalogue_book("tale", "The Tale", srv.url("/b/cover.jpg"), {srv.url("/b/1"), srv.url("/b/2")}) + "]");
    const qlonglong uid = uid_of("tale");
    ASSERT_GT(uid, 0);

    main->request_initial_state();
    ASSERT_TRUE(view->wait_for("set_books"));
    const QVariantList books = view->named("set_books")[0].args.at(0).toList();
    ASSERT_EQ(books.size(), 1);
    EXPECT_EQ(books[0].toMap().value("title"), "The Tale");
    EXPECT_EQ(router->get_last_download_dir(), "");

    // The uid is sent as text and must come back as a number.
    router->request_cover(QString::number(uid));
    ASSERT_TRUE(view->wait_for("on_cover_ready"));
    const QVariantList cover = view->named("on_cover_ready")[0].args;
    EXPECT_EQ(cover.at(0), uid);
    // The event carries the path of a stored file, so the check reads that file and compares it
    // with the served bytes.
    EXPECT_EQ(read_text(cover.at(1).toString().toStdString()), "not really a jpeg");

    const QString dest = tmp.path() + "/Downloads";
    router->request_download(uid, dest);
    ASSERT_TRUE(view->wait_for("on_download_done"));
    ASSERT_TRUE(view->wait_for("set_books", 2));  // the snapshot that follows names the folder
    // The second value is the number of chapters, two for this catalogue.
    EXPECT_EQ(view->named("on_download_started")[0].args, (QVariantList{uid, 2}));
    const auto progress = view->named("on_download_progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().args.at(0), uid);
    EXPECT_TRUE(progress.back().args.at(4).toMap().contains("line1"));
    EXPECT_EQ(view->named("on_download_done")[0].args.at(0), uid);
    // Resolved only now because canonicalFilePath() gives an empty string for a path that does not
    // exist, and the download has created the folder by this point. The service reports the
    // resolved path, which can differ from dest where the temporary folder lies behind a link.
    const QString folder = QFileInfo(dest).canonicalFilePath();
    EXPECT_EQ(router->get_last_download_dir(), folder);

    // The service's own answer to the folder question, then a book the library does not know:
    // once its failure is in, the answer before it has been handled too.
    router->request_last_download_dir();
    // The catalogue holds one book, so a uid 1000 higher belongs to none.
    router->request_download(uid + 1000, dest);
    ASSERT_TRUE(view->wait_for("on_download_failed"));
    const auto answers = tap.with_opcode(BLE_LAST_DOWNLOAD_DIR);
    // The tap sees the bus itself. One answer shows that the folder came from the request above
    // and not from an event sent along with the download.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->payload.toList(), QVariantList{folder});
    EXPECT_EQ(router->get_last_download_dir(), folder);
    EXPECT_EQ(view->named("on_download_failed")[0].args, (QVariantList{uid + 1000, "Book not found"}));
    expect_on_gui_thread();
    EXPECT_TRUE(log->matching(LogLevel::Error, "UiBusGateway").empty());
}

TEST_F(BookLibraryRouterServiceTest, ACanceledDownloadReachesTheView) {
    TestHttpRoute stalled;
    stalled.body = TestHttpServer::pattern_bytes(300000, 5);
    // The server sends 100,000 of the 300,000 bytes and then holds back, so the download cannot
    // finish before it is canceled.
    stalled.stall_after = 100000;
    srv.serve("/s/1", stalled);
    start("[" + catalogue_book("slow", "Slow", "", {srv.url("/s/1")}) + "]");
    const qlonglong uid = uid_of("slow");
    router->request_download(uid, tmp.path() + "/Downloads");
    ASSERT_TRUE(view->wait_for("on_download_started"));
    // Waiting for those bytes places the cancel in the middle of the chapter, not before its
    // transfer has begun.
    ASSERT_TRUE(test::pump_until([&] { return srv.bytes_sent("/s/1") >= 100000; }));
    router->request_cancel_download(uid);
    ASSERT_TRUE(view->wait_for("on_download_canceled"));
    EXPECT_EQ(view->named("on_download_canceled")[0].args, QVariantList{uid});
    // A canceled download must not be reported as done as well.
    EXPECT_TRUE(view->named("on_download_done").empty());
    expect_on_gui_thread();
}

}  // namespace
}  // namespace vantoli
