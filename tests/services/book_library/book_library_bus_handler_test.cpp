// The book library's gateway on a real bus: answers and their addressing, the payload rules,
// adding books to playlists through a playlists peer, and shutdown.

#include <gtest/gtest.h>
#include <pthread.h>

#include "book_library_fixture.h"
#include "support/file_lease.h"
#include "support/qt_printers.h"
#include "support/text_files.h"
#include "support/wait.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using test::BookLibraryBusTest;
using test::qpath;

// Every line logged, with the name of the thread that logged it.
class ThreadNamingLogger : public Logger {
public:
    // Runs on the thread that logs, so pthread_self() names the writer. The name is copied before
    // the lock is taken, and the level is dropped because the tests search by text alone.
    void log(LogLevel, const std::string& line) override {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard g(_lock);
        _lines.emplace_back(name, line);
    }
    // The names of the threads that logged a line holding `text`.
    std::vector<std::string> threads_of(const std::string& text) const {
        // Gives one entry per matching line in the order logged, so a thread that logged twice is
        // listed twice; an empty result means that nothing matched.
        std::lock_guard g(_lock);
        std::vector<std::string> out;
        for (const auto& [thread, line] : _lines)
            if (line.find(text) != std::string::npos) out.push_back(thread);
        return out;
    }

private:
    // Guards _lines, which threads of the service append to while the test reads; mutable so that
    // the const threads_of() can lock it.
    mutable std::mutex _lock;
    std::vector<std::pair<std::string, std::string>> _lines;
};

// The catalogue file is read after the service is built. Held at the start of that read (a lease
// on the file), the service is built all the same; what asks for the catalogue meanwhile is
// answered once it has been read, in the order it came, the state an import told with it; the
// metadata's export, which the quit's save needs, is answered at once.
TEST_F(BookLibraryBusTest, RequestsThatComeBeforeTheCatalogueIsReadAreAnsweredAfterItInOrder) {
    write_catalogue(R"({"books": [{"id": "held", "title": "Held Back", "author": "Ann",
                        "chapters": [{"title": "One", "url": "https://books.example/1.mp3"}]}]})");
    // Taken after the file exists and before the service is built: a read that began earlier would
    // slip past the lease.
    test::FileLease lease(db_file.string());
    ASSERT_TRUE(lease.held());
    auto o = options();
    // An hour's delay keeps the start-up refresh out of the test, so its answers cannot disturb
    // the counts below.
    o.startup_refresh_delay_sec = 3600;
    svc = make_loading(o);
    gateway = std::make_unique<BookLibraryBusHandler>(bus, svc);
    ASSERT_TRUE(wait_until([&] { return lease.asked(); }));  // the read waits on its open

    const std::size_t from = mark();
    // Worked out from the id alone, because the catalogue that would give the uid is still unread.
    const qlonglong uid = book_uid_base("held");
    ask(BL_REQUEST_STATE, QVariantList{}, 7);
    ask(BL_IMPORT_STATE_BYTES, QVariantList{QByteArray()});
    ask(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{uid}, 8);
    ask(BL_EXPORT_STATE_BYTES, QVariantList{}, 9);
    ASSERT_TRUE(settle());
    // The kernel breaks a lease that is held too long. Past that time the read could have gone on,
    // and the check for early answers would prove nothing.
    ASSERT_TRUE(lease.within_break_time());
    const auto early = from_library(from);
    // Of the four requests only the export, corr id 9, may have been answered; the other three
    // still wait for the catalogue.
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(early[0]->opcode, BLE_STATE_BYTES);
    EXPECT_EQ(early[0]->corr_id, 9);
    EXPECT_TRUE(playlists.handed().empty());

    lease.release();
    ASSERT_TRUE(wait_library(BLE_STATE, 3));
    ASSERT_TRUE(settle());
    const auto states = from_library(from, BLE_STATE);
    ASSERT_EQ(states.size(), 3u);
    const QStringList reasons{test::items(states[0]).at(1).toString(), test::items(states[1]).at(1).toString(),
                              test::items(states[2]).at(1).toString()};
    EXPECT_EQ(reasons, (QStringList{"request", "import", "book_added"}));
    EXPECT_EQ(states[0]->corr_id, 7);
    EXPECT_EQ(states[0]->target, T_UI);
    // The import's state holds the book too, which shows that the import waited for the catalogue
    // instead of announcing an empty one.
    for (const auto& m : states) {
        const QVariantList books = test::items(m).at(0).toMap().value("books").toList();
        ASSERT_EQ(books.size(), 1);
        EXPECT_EQ(books[0].toMap().value("title"), "Held Back");
        EXPECT_EQ(books[0].toMap().value("uid"), uid);
    }
    const auto handed = playlists.handed();
    // At least one, because a request for the playlists' snapshot may follow the file; only the
    // first message handed over matters here.
    ASSERT_GE(handed.size(), 1u);
    EXPECT_EQ(handed[0].opcode, PL_IMPORT_PLAYLIST_FILE);
    EXPECT_EQ(handed[0].payload.value(0), "Ann - Held Back");
    EXPECT_NE(handed[0].file_text.find("https://books.example/1.mp3"), std::string::npos);
}

// Each row sends one request and expects exactly one answer. A reply_to of 0 selects the default
// target, the user interface or storage by opcode; any other value becomes the target, so the
// second row's 10 comes back as target 10.
TEST_F(BookLibraryBusTest, AnswersGoToReplyToOrTheirDefault) {
    start();
    struct Case {
        std::int64_t opcode, reply_to, corr, answer, target;
    } cases[] = {
        {BL_REQUEST_STATE, 0, 7, BLE_STATE, T_UI},
        {BL_REQUEST_STATE, 10, 8, BLE_STATE, 10},
        {BL_EXPORT_STATE_BYTES, 0, 9, BLE_STATE_BYTES, T_STORAGE},
        {BL_EXPORT_STATE_BYTES, T_STORAGE, 5, BLE_STATE_BYTES, T_STORAGE},
        {BL_GET_LAST_DOWNLOAD_DIR, 0, 11, BLE_LAST_DOWNLOAD_DIR, T_UI},
    };
    for (const Case& c : cases) {
        // A fresh mark for each row keeps the answers of earlier rows out of the count.
        const std::size_t from = mark();
        ask(c.opcode, QVariantList{}, c.corr, c.reply_to);
        ASSERT_TRUE(settle());
        const auto got = from_library(from);
        ASSERT_EQ(got.size(), 1u) << c.opcode;
        EXPECT_EQ(got[0]->opcode, c.answer);
        EXPECT_EQ(got[0]->target, c.target);
        EXPECT_EQ(got[0]->corr_id, c.corr);
        // An answer asks for no answer itself, whatever reply_to the request had.
        EXPECT_EQ(got[0]->reply_to, 0);
        if (c.answer == BLE_STATE) {
            EXPECT_EQ(test::items(got[0]).at(1), "request");
            EXPECT_EQ(test::items(got[0]).at(0).toMap(), svc->snapshot_state());
        }
        if (c.answer == BLE_STATE_BYTES) {
            EXPECT_EQ(test::items(got[0]), (QVariantList{5, svc->export_state_bytes()}));
        }
        if (c.answer == BLE_LAST_DOWNLOAD_DIR) {
            // Nothing has been downloaded in this test, so the folder is the empty text, yet an
            // answer is still sent.
            EXPECT_EQ(test::items(got[0]), QVariantList{""});
        }
    }
    // Events and unknown opcodes sent to the library are ignored.
    const std::size_t from = mark();
    ask(BLE_STATE, QVariantList{});
    ask(399, QVariantList{});
    ask(12345, QVariantList{});
    ASSERT_TRUE(settle());
    EXPECT_TRUE(from_library(from).empty());
}

TEST_F(BookLibraryBusTest, PayloadRules) {
    srv.serve_bytes("/p.png", "png");
    write_catalogue("[{\"id\": \"p\", \"cover\": \"" + srv.url("/p.png") + "\"}]");
    start();
    const qlonglong uid = uid_of(*svc, "p");
    // Fetches the cover once before the table, so that the cover rows need no download to be
    // answered. Waiting for idle keeps this first request's own events from being counted in a
    // row.
    svc->request_cover(uid);
    ASSERT_TRUE(wait_library(BLE_COVER_READY));
    ASSERT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    // An empty answer_payload means that the payload is not compared, as for the cover rows; an
    // answer of -1 means that the request must be dropped in silence. Malformed cover, import and
    // cancel requests are dropped, while malformed download and add requests get an error.
    struct Case {
        const char* what;
        std::int64_t opcode;
        QVariant payload;
        std::int64_t answer;  // -1: nothing at all
        QVariantList answer_payload;
    } cases[] = {
        {"cover", BL_REQUEST_COVER, QVariantList{uid}, BLE_COVER_READY, {}},
        {"cover as text", BL_REQUEST_COVER, QVariantList{QString::number(uid)}, BLE_COVER_READY, {}},
        {"cover, two values", BL_REQUEST_COVER, QVariantList{uid, 1}, -1, {}},
        {"cover, not a tuple", BL_REQUEST_COVER, QVariant(uid), -1, {}},
        {"cover, no payload", BL_REQUEST_COVER, QVariant(), -1, {}},
        {"download, one value", BL_DOWNLOAD_BOOK, QVariantList{7}, BLE_BOOK_DOWNLOAD_FAILED, {7, "Book not found"}},
        {"download, uid not a number", BL_DOWNLOAD_BOOK, QVariantList{"x7", qpath(root)}, BLE_BOOK_DOWNLOAD_FAILED,
         {0, "Book not found"}},
        {"download, third ignored", BL_DOWNLOAD_BOOK, QVariantList{uid, "  ", "more"}, BLE_BOOK_DOWNLOAD_FAILED,
         {uid, "Invalid destination folder"}},
        {"new playlist, no payload", BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{}, BLE_ERROR, {"Book not found"}},
        {"add, one value", BL_ADD_BOOK_TO_PLAYLIST, QVariantList{uid}, BLE_ERROR, {"Invalid playlist id"}},
        {"add, bad values", BL_ADD_BOOK_TO_PLAYLIST, QVariantList{"a", "b"}, BLE_ERROR, {"Invalid playlist id"}},
        {"add, unknown book", BL_ADD_BOOK_TO_PLAYLIST, QVariantList{99, 3}, BLE_ERROR, {"Book not found"}},
        {"import, empty payload", BL_IMPORT_STATE_BYTES, QVariantList{}, BLE_STATE, {}},
        {"import, text", BL_IMPORT_STATE_BYTES, QVariantList{"{}"}, -1, {}},
        {"cancel, two values", BL_CANCEL_BOOK_DOWNLOAD, QVariantList{uid, 2}, -1, {}},
    };
    for (const Case& c : cases) {
        const std::size_t from = mark();
        ask(c.opcode, c.payload, 3);
        ASSERT_TRUE(settle());
        const auto got = from_library(from);
        // Leaves the row here, since there is no first message to look at below.
        if (c.answer < 0) {
            EXPECT_TRUE(got.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0]->opcode, c.answer) << c.what;
        if (!c.answer_payload.isEmpty()) {
            EXPECT_EQ(test::items(got[0]), c.answer_payload) << c.what;
        }
    }
    // A failure in the gateway's own thread is the gateway's answer, with the request's corr id.
    const std::size_t from = mark();
    // Unlike the download row with "x7", which is answered as uid 0 and "Book not found", a uid
    // that is no number makes this request fail in the gateway before the service can look for a
    // book.
    ask(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{"abc"}, 17);
    ASSERT_TRUE(settle());
    const auto got = from_library(from);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->opcode, BLE_ERROR);
    EXPECT_EQ(got[0]->corr_id, 17);
    // Only the start is compared, as the rest is the conversion's own message. The colon right
    // after "book" tells it from the service's "Failed to add book to playlist: ".
    EXPECT_TRUE(test::items(got[0]).at(0).toString().startsWith("Failed to add book: "));
}

TEST_F(BookLibraryBusTest, RefreshOverTheBusNeverHoldsUpTheBus) {
    const char* catalogue = R"([{"id": "n1", "title": "New"}])";
    start();
    TestHttpRoute slow;
    slow.body = catalogue;
    // The body is 30 bytes, so at 50 bytes a second the answer takes about 0.6 seconds, long
    // enough for the state request to overtake it.
    slow.bytes_per_second = 50;
    srv.serve("/books_db.json", slow);
    ask(BL_REFRESH_REMOTE, QVariantList{}, 21, 10);
    // The refresh must have reached the server before the state is asked for, or the order of the
    // two states would prove nothing.
    ASSERT_TRUE(srv.wait_for_requests(1));
    // While the server is slow, the bus still answers.
    ask(BL_REQUEST_STATE, QVariantList{}, 22);
    ASSERT_TRUE(wait_library(BLE_STATE));
    EXPECT_EQ(test::items(from_library(0, BLE_STATE)[0]).at(1), "request");
    ASSERT_TRUE(wait_library(BLE_STATE, 2));
    const auto updated = from_library(0, BLE_STATE)[1];
    EXPECT_EQ(test::items(updated).at(1), "remote_updated");
    // The corr id 21 and the reply_to 10 of the refresh request travel with it through the
    // download to the state it causes.
    EXPECT_EQ(updated->corr_id, 21);
    EXPECT_EQ(updated->target, 10);
    EXPECT_EQ(test::items(updated).at(0).toMap().value("books").toList().size(), 1);

    // Unchanged: nothing at all. Unreachable: one error, to the asker.
    srv.serve_bytes("/books_db.json", catalogue);
    ask(BL_REFRESH_REMOTE, QVariantList{});
    ASSERT_TRUE(srv.wait_for_requests(2));
    // The unchanged refresh must be over before the route turns into a 500, or it could meet the
    // 500 itself and add an error.
    ASSERT_TRUE(gateway->wait_idle(HANG_GUARD_SEC));
    srv.serve_status("/books_db.json", 500);
    ask(BL_REFRESH_REMOTE, QVariantList{}, 23);
    ASSERT_TRUE(wait_library(BLE_ERROR, 2));  // the first is the start-up refresh's
    ASSERT_TRUE(gateway->wait_idle(HANG_GUARD_SEC));
    ASSERT_TRUE(settle());
    // Still the two states from above: neither the unchanged refresh nor the failed one announced
    // a state.
    EXPECT_EQ(from_library(0, BLE_STATE).size(), 2u);
    const auto err = from_library(0, BLE_ERROR).back();
    EXPECT_EQ(err->corr_id, 23);
    EXPECT_TRUE(test::items(err).at(0).toString().startsWith("Book library refresh failed: "));
}

// The metadata an import or a download's start changes is written on the service's save thread,
// never on the bus thread, whose next request already sees it; the writes come in the order they
// were asked for, and one that failed is made good by the next.
TEST_F(BookLibraryBusTest, StateChangesAreSavedOffTheBusThreadInOrder) {
    write_catalogue(R"([{"id": "empty", "title": "Nothing Inside"}])");
    auto log = std::make_shared<ThreadNamingLogger>();
    auto o = options();
    // The logger has to be in the options before the start, so that the save thread writes to it.
    o.logger = log;
    start(o);
    // A folder where the metadata file goes: its write fails, and says so from where it ran.
    fs::remove(meta_file());
    // A directory cannot be replaced by a plain file of the same name, so the save fails whatever
    // rights the test runs with.
    fs::create_directory(meta_file());
    ask(BL_IMPORT_STATE_BYTES, QVariantList{QByteArray(R"({"meta": {"etag": "first"}})")});
    ask(BL_EXPORT_STATE_BYTES, QVariantList{}, 7);
    ASSERT_TRUE(wait_library(BLE_STATE_BYTES));
    // The export already holds the imported etag although its write cannot succeed: the state in
    // memory does not depend on the file.
    EXPECT_TRUE(test::items(from_library(0, BLE_STATE_BYTES)[0]).at(1).toByteArray().contains("\"etag\": \"first\""));
    ASSERT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    const auto writers = log->threads_of("cannot save the catalogue metadata");
    // Without this check the loop below would pass on an empty list.
    ASSERT_FALSE(writers.empty());
    for (const std::string& t : writers) EXPECT_EQ(t, "booklib-save");

    // Removes the still empty directory, so that the next save can write the file again.
    fs::remove(meta_file());
    const fs::path books = root / "books";
    ask(BL_IMPORT_STATE_BYTES, QVariantList{QByteArray(R"({"meta": {"etag": "second"}})")});
    // The book has no chapters, so the download fails, but only after its folder has been noted as
    // the last one used. That gives a second change to save right after the import's.
    ask(BL_DOWNLOAD_BOOK, QVariantList{qlonglong(book_uid_base("empty")), qpath(books)});
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_FAILED));  // a book without chapters
    ASSERT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    // The etag comes from the import and the folder from the later download, so the file must end
    // with both; a write out of order would leave the folder out.
    const BooksDbMeta stored = BooksDbMeta::from_dict(nlohmann::ordered_json::parse(read_text(meta_file())));
    EXPECT_EQ(stored.etag, "second");
    EXPECT_EQ(stored.last_download_dir, qpath(books));
    EXPECT_EQ(stored, svc->meta());
}

TEST_F(BookLibraryBusTest, AddingBooksHandsPlaylistFilesToThePlaylistsService) {
    srv.serve_bytes("/a/cover.png", "picture");
    // The chapter addresses are only copied into the playlist as text and never fetched; the cover
    // is on the test server because it is downloaded. The second book's only chapter is a plain
    // file path, which does not count as usable.
    write_catalogue("[{\"id\": \"a1\", \"author\": \"Ann\", \"title\": \"Tale\", \"cover\": \"" + srv.url("/a/cover.png") +
                    "\", \"chapters\": [{\"title\": \"One\", \"url\": \"https://h.example/1.mp3\"}, "
                    "{\"title\": \"Two\", \"url\": \"https://h.example/2.mp3\"}]},"
                    "{\"id\": \"local\", \"title\": \"Only Local\", \"chapters\": [{\"url\": \"/etc/passwd\"}]}]");
    start();
    const qlonglong uid = uid_of(*svc, "a1");
    const std::size_t from = mark();
    ask(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{uid});
    // Waits for the first add's state before asking for the second, so that the two sequences
    // below cannot mix.
    ASSERT_TRUE(wait_library(BLE_STATE));
    ask(BL_ADD_BOOK_TO_PLAYLIST, QVariantList{uid, 3});
    ASSERT_TRUE(wait_library(BLE_STATE, 2));
    ASSERT_TRUE(settle());

    std::vector<std::int64_t> ops;
    for (const auto& m : from_library(from)) ops.push_back(m->opcode);
    // The cover comes first because the playlist text names its cached file. The state comes last,
    // after the playlists service has been given the book and asked for its snapshot.
    EXPECT_EQ(ops, (std::vector<std::int64_t>{BLE_COVER_READY, PL_IMPORT_PLAYLIST_FILE, PL_GET_SNAPSHOT, BLE_STATE,
                                               BLE_COVER_READY, PL_ADD_TRACKS, PL_GET_SNAPSHOT, BLE_STATE}));
    const auto handed = playlists.handed();
    // These are the four PL_ messages from the list above, so index 0 is the import of the new
    // playlist and index 2 the tracks added to playlist 3.
    ASSERT_EQ(handed.size(), 4u);
    const QString path = handed[0].payload.value(1).toString();
    EXPECT_EQ(handed[0].payload, (QVariantList{"Ann - Tale", path, ""}));
    EXPECT_TRUE(path.startsWith(qpath(playlists_dir)));
    // The playlist names the cover by its resolved path; canonical() throws if the file is not
    // there, so this also shows that the cover was stored.
    const std::string cover = fs::canonical(svc->cover_cache_path_for_url(QString::fromStdString(srv.url("/a/cover.png")))).string();
    const std::string text = "#EXTM3U\n#VANTOLI_COVER:" + cover +
                             "\n#EXTINF:-1,Ann - Tale / One\nhttps://h.example/1.mp3\n"
                             "#EXTINF:-1,Ann - Tale / Two\nhttps://h.example/2.mp3\n";
    EXPECT_EQ(handed[0].file_text, text);  // whole when it was handed over
    // Both adds hand over the same path, so a book's playlist file is used again instead of
    // gathering copies.
    EXPECT_EQ(handed[2].payload, (QVariantList{3, QVariantList{path}, ""}));
    EXPECT_EQ(handed[2].file_text, text);
    EXPECT_EQ(test::items(from_library(from, BLE_STATE)[0]).at(1), "book_added");
    // The playlists service's answers go to the user interfaces, never back to the library.
    for (const auto& m : tap.matching([](const BusMessage& m) { return m.sender == T_PLAYLISTS_SERVICE; }))
        EXPECT_EQ(m->target, T_UI);

    // A book without a usable chapter: an empty playlist of its name, and nothing to add.
    const qlonglong local = uid_of(*svc, "local");
    const std::size_t later = mark();
    ask(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{local});
    // The count runs from the start of the test, so the two states of the first book are included.
    ASSERT_TRUE(wait_library(BLE_STATE, 3));
    ask(BL_ADD_BOOK_TO_PLAYLIST, QVariantList{local, 2});
    ASSERT_TRUE(wait_library(BLE_STATE, 4));
    ASSERT_TRUE(settle());
    ops.clear();
    for (const auto& m : from_library(later)) ops.push_back(m->opcode);
    // No cover event, as this book has no cover. Adding to an existing playlist sends no
    // PL_ADD_TRACKS, but the snapshot is still asked for and the state still sent.
    EXPECT_EQ(ops, (std::vector<std::int64_t>{PL_IMPORT_PLAYLIST_FILE, PL_GET_SNAPSHOT, BLE_STATE, PL_GET_SNAPSHOT,
                                               BLE_STATE}));
    // Without an author the name is the title alone, and the empty path stands for a playlist
    // without a file.
    EXPECT_EQ(test::items(from_library(later, PL_IMPORT_PLAYLIST_FILE)[0]), (QVariantList{"Only Local", "", ""}));
}

TEST_F(BookLibraryBusTest, AFailedPlaylistWriteIsReportedAndNothingIsHandedOver) {
    write_catalogue(R"([{"id": "w", "title": "W", "chapters": [{"url": "https://h.example/1.mp3"}]}])");
    start();
    fs::create_directories(playlists_dir.parent_path());
    // A plain file in the folder's place makes creating the playlists folder fail, while the book
    // itself is in order.
    write_text(playlists_dir, "a file where the folder should be");
    ask(BL_ADD_BOOK_TO_NEW_PLAYLIST, QVariantList{uid_of(*svc, "w")});
    ASSERT_TRUE(wait_library(BLE_ERROR, 2));  // the first is the start-up refresh's
    // Both waits come before the checks for absence, so that a late message cannot arrive after
    // them.
    ASSERT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(test::items(from_library(0, BLE_ERROR).back()).at(0).toString().startsWith("Failed to add book to playlist: "));
    EXPECT_TRUE(playlists.handed().empty());
    EXPECT_TRUE(from_library(0, BLE_STATE).empty());
}

TEST_F(BookLibraryBusTest, AfterShutdownNothingArrivesAndNothingLeaves) {
    TestHttpRoute slow;
    slow.body = TestHttpServer::pattern_bytes(200000, 61);
    // 200000 bytes at 400000 a second take about half a second, so the shutdown falls in the
    // middle of the download.
    slow.bytes_per_second = 400000;
    srv.serve("/s/1", slow);
    write_catalogue("[{\"id\": \"s\", \"title\": \"Slow\", \"chapters\": [{\"url\": \"" + srv.url("/s/1") + "\"}]}]");
    start();
    const qlonglong uid = uid_of(*svc, "s");
    ask(BL_DOWNLOAD_BOOK, QVariantList{uid, qpath(root / "dl")});
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_STARTED));
    gateway->shutdown();
    // A second shutdown must be harmless.
    gateway->shutdown();
    ask(BL_REQUEST_STATE, QVariantList{});
    // The service outlives its gateway's shutdown. Waiting for its work to end gives the
    // download's last event the chance to appear, without which its absence would mean nothing.
    EXPECT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    ASSERT_TRUE(settle());
    // No answer, and nothing of the download's end; the download ran to its end all the same.
    EXPECT_TRUE(from_library(0, BLE_STATE).empty());
    EXPECT_TRUE(from_library(0, BLE_BOOK_DOWNLOAD_DONE).empty());
    EXPECT_TRUE(playlists.handed().empty());
    // A chapter without a title is named after its address, with characters such as slashes and
    // colons turned into underscores; the test server's address is known only at run time, so the
    // name is built here.
    const std::string name =
        BookLibraryService::_sanitize_filename(QString::fromStdString(srv.url("/s/1"))).toStdString();
    // The numbered chapter and the playlist beside it are there and nothing else, so no partly
    // written file stays behind.
    EXPECT_EQ(test::files_below(root / "dl"), (std::vector<std::string>{"Slow/01 - " + name + ".mp3", "Slow/Slow.m3u8"}));
}

}  // namespace
}  // namespace vantoli
