// The book library's transfers, size probe, covers and book playlist files.

#include <gtest/gtest.h>

#include <QDir>

#include <atomic>
#include <thread>

#include "book_library_fixture.h"
#include "support/qt_printers.h"
#include "support/text_files.h"
#include "support/wait.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using test::BookLibraryTest;
using test::file_bytes;
using test::qpath;

// Runs the book library service against a scripted HTTP server and checks what reaches the disk,
// how many requests were sent and how long it backed off. The fixture supplies what the tests
// share: srv serves the routes and counts requests, sleeper records waits, root holds the files,
// cache is the media cache and sent collects published events. A test builds its service with
// make() or make_started(), calls it directly, then reads those recorders. Counters and recorded
// sleeps add up within a test, so later steps either clear them or expect the running total.
QString u(const TestHttpServer& srv, const std::string& path) {
    return QString::fromStdString(srv.url(path));
}

// ---------------------------------------------------------------------------------------------
// Whole-body and file transfers.

TEST_F(BookLibraryTest, WholeBodyTransferRetriesWithLinearBackOff) {
    auto svc = make();
    srv.serve_status("/missing.jpg", 404);
    // No attempt count is passed, and the next two checks show the default is three. A wait
    // follows each failed attempt, even the last one: 0.4 times the attempt number gives 0.4, 0.8
    // and 1.2.
    EXPECT_THROW(svc->_download_bytes_with_retry(u(srv, "/missing.jpg"), 2.0), HttpStatusError);
    EXPECT_EQ(srv.request_count("/missing.jpg"), 3);
    test::expect_sleeps(sleeper.sleeps(), {0.4, 0.8, 1.2});

    sleeper.clear();
    // An attempt count of 0 still sends one request, so the running total goes from 3 to 4 and one
    // wait of 0.4 is recorded.
    EXPECT_THROW(svc->_download_bytes_with_retry(u(srv, "/missing.jpg"), 2.0, 0), HttpStatusError);
    EXPECT_EQ(srv.request_count("/missing.jpg"), 4);
    test::expect_sleeps(sleeper.sleeps(), {0.4});

    // Failures other than the network's wait less: an address the client refuses.
    sleeper.clear();
    EXPECT_ANY_THROW(svc->_download_bytes_with_retry("ftp://127.0.0.1/x", 2.0, 2));
    // Two attempts with a step of 0.2 instead of 0.4: 1 x 0.2, then 2 x 0.2.
    test::expect_sleeps(sleeper.sleeps(), {0.2, 0.4});

    // An empty body is a valid answer. It comes back as an empty array after one request, not as a
    // failure that would be retried.
    srv.serve_bytes("/empty.jpg", "");
    sleeper.clear();
    EXPECT_EQ(svc->_download_bytes_with_retry(u(srv, "/empty.jpg"), 2.0), QByteArray());
    EXPECT_EQ(srv.request_count("/empty.jpg"), 1);
    EXPECT_TRUE(sleeper.sleeps().empty());
}

TEST_F(BookLibraryTest, FileTransferFailureClassesAndCleanUp) {
    auto svc = make();
    const fs::path out = root / "out/ch.bin";
    const QByteArray body = TestHttpServer::pattern_bytes(300000, 3);
    // Both broken routes offer 300000 bytes and give way after 1000, so a transfer has begun to
    // receive data when it fails. That is what makes the later check for leftover partial files
    // meaningful.
    TestHttpRoute reset;
    reset.body = body;
    reset.drop_after = 1000;
    TestHttpRoute cut_short;
    cut_short.body = body;
    cut_short.short_body_at = 1000;
    TestHttpRoute error;
    error.status = 500;
    // Wait n lasts n times a step, over three attempts. A 500 and a reset use the step 0.6, while
    // a body that merely ends early uses 0.3 and so gives 0.3, 0.6 and 0.9.
    struct Case {
        const char* what;
        TestHttpRoute* route;
        std::vector<double> sleeps;
    } cases[] = {
        {"500", &error, {0.6, 1.2, 1.8}},
        {"reset", &reset, {0.6, 1.2, 1.8}},
        {"cut short", &cut_short, {0.3, 0.6, 0.9}},
    };
    for (const Case& c : cases) {
        srv.serve("/ch", *c.route);
        fs::create_directories(out.parent_path());
        // The earlier copy is planted again in each round, because a failed transfer is expected
        // to delete the target too and not leave a stale file that looks like a fresh download.
        write_text(out, "an earlier copy");
        sleeper.clear();
        // The exception type is left open here. The recorded waits are what tell the failure
        // classes apart.
        EXPECT_ANY_THROW(svc->_download_file_with_retry(u(srv, "/ch"), out, 2.0)) << c.what;
        test::expect_sleeps(sleeper.sleeps(), c.sleeps, c.what);
        // Neither the earlier copy nor any partial file is left.
        EXPECT_EQ(test::files_below(out.parent_path()), std::vector<std::string>{}) << c.what;
    }
}

TEST_F(BookLibraryTest, FileTransferWritesWholeFilesAndReportsProgress) {
    auto svc = make();
    const QByteArray body = TestHttpServer::pattern_bytes(200000, 4);
    TestHttpRoute plain;
    plain.body = body;
    // Without a Content-Length the total is unknown, and it is reported as 0 from the first report
    // to the last, even once all 200000 bytes have arrived.
    plain.no_content_length = true;
    srv.serve("/ch", plain);
    const fs::path out = root / "out/ch.bin";
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    svc->_download_file_with_retry(u(srv, "/ch"), out, 2.0, 3, nullptr,
                                   [&](std::int64_t done, std::int64_t total) {
                                       reports.emplace_back(done, total);
                                       // The callback throws on each report. The transfer has to
                                       // swallow that and go on, since the whole file is expected
                                       // below along with a final report of (200000, 0).
                                       throw std::runtime_error("a broken progress report");
                                   });
    EXPECT_EQ(file_bytes(out), body);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), std::make_pair(std::int64_t(0), std::int64_t(0)));
    EXPECT_EQ(reports.back(), std::make_pair(std::int64_t(body.size()), std::int64_t(0)));
    // Finding only ch.bin also shows that no temporary file stays beside the finished one.
    EXPECT_EQ(test::files_below(out.parent_path()), std::vector<std::string>{"ch.bin"});

    // An empty body still creates its file, with 0 bytes, and gives just the opening (0, 0)
    // report; no second report follows for the end.
    srv.serve_bytes("/empty", "");
    reports.clear();
    svc->_download_file_with_retry(u(srv, "/empty"), root / "out/empty.bin", 2.0, 3, nullptr,
                                   [&](std::int64_t d, std::int64_t t) { reports.emplace_back(d, t); });
    EXPECT_TRUE(fs::exists(root / "out/empty.bin"));
    EXPECT_EQ(fs::file_size(root / "out/empty.bin"), 0u);
    EXPECT_EQ(reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}}));
}

TEST_F(BookLibraryTest, CancelledTransferSendsNothingAndRemovesTheFile) {
    auto svc = make();
    srv.serve_bytes("/ch", "data");
    const fs::path out = root / "out/ch.bin";
    fs::create_directories(out.parent_path());
    write_text(out, "old");
    CancelToken token;
    // The token is set before the call, so the transfer must notice it before it contacts the
    // server. The old target file is removed all the same, as it is after a failure.
    token.cancel();
    EXPECT_THROW(svc->_download_file_with_retry(u(srv, "/ch"), out, 2.0, 3, &token), DownloadCanceled);
    EXPECT_EQ(srv.request_count(), 0);
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(BookLibraryTest, CancelEndsAStalledTransferAndAWaitingBackOff) {
    auto o = options();
    o.sleeper = nullptr;  // the real back-off, which a cancellation cuts short
    auto svc = make(o);
    TestHttpRoute stalled;
    stalled.body = TestHttpServer::pattern_bytes(500000, 5);
    // The server goes quiet after 70000 of 500000 bytes. With the 60 second timeout passed below,
    // a prompt end can only come from the token.
    stalled.stall_after = 70000;
    srv.serve("/stall", stalled);
    const fs::path out = root / "out/stall.bin";
    CancelToken token;
    // Atomic because the progress callback sets it while the canceller thread polls it.
    std::atomic<bool> got_bytes{false};
    std::thread canceller([&] {
        // Cancelling only after data has arrived makes sure the transfer is stopped in the middle
        // of the body and not before its request.
        wait_until([&] { return got_bytes.load(); });
        token.cancel();
    });
    EXPECT_THROW(svc->_download_file_with_retry(u(srv, "/stall"), out, 60.0, 3, &token,
                                                [&](std::int64_t d, std::int64_t) {
                                                    // The first report carries 0 bytes, so it must not
                                                    // count as data received.
                                                    if (d > 0) got_bytes = true;
                                                }),
                 DownloadCanceled);
    canceller.join();
    EXPECT_TRUE(test::files_below(out.parent_path()).empty());

    // A server that keeps failing: the transfer sits in its back-off when the token is set.
    srv.serve_status("/fail", 503);
    CancelToken second;
    // The count covers all paths, including the requests for /stall, so one more than now means
    // that the first request for /fail has arrived.
    const int requests_then = srv.request_count() + 1;
    std::thread later([&] {
        srv.wait_for_requests(requests_then);
        second.cancel();
    });
    EXPECT_THROW(svc->_download_file_with_retry(u(srv, "/fail"), out, 60.0, 3, &second), DownloadCanceled);
    later.join();
    // A single request shows that the cancellation ended the back-off and that no second attempt
    // followed.
    EXPECT_EQ(srv.request_count("/fail"), 1);
}

TEST_F(BookLibraryTest, CacheRoadAndItsFallBack) {
    auto svc = make();
    const QByteArray body = TestHttpServer::pattern_bytes(400000, 6);
    srv.serve_bytes("/ok/ch.mp3", body, "\"e\"");
    const fs::path out = root / "out/a.mp3";
    // Both start at -1, which no report is expected to carry, so the checks below fail if the
    // callback is never called.
    std::int64_t last_done = -1, last_total = -1;
    svc->_download_file_with_retry(u(srv, "/ok/ch.mp3"), out, 5.0, 3, nullptr,
                                   [&](std::int64_t d, std::int64_t t) {
                                       last_done = d;
                                       last_total = t;
                                   });
    EXPECT_EQ(file_bytes(out), body);
    EXPECT_EQ(last_total, body.size());
    EXPECT_GE(last_done, 0);
    EXPECT_TRUE(cache->status(srv.url("/ok/ch.mp3")).complete);
    // A complete cache entry is copied out without a transfer.
    const auto sent_before = srv.bytes_sent("/ok/ch.mp3");
    svc->_download_file_with_retry(u(srv, "/ok/ch.mp3"), root / "out/b.mp3", 5.0);
    EXPECT_EQ(file_bytes(root / "out/b.mp3"), body);
    EXPECT_EQ(srv.bytes_sent("/ok/ch.mp3"), sent_before);

    // A server that ignores byte ranges cannot be cached: the file comes the direct road.
    TestHttpRoute no_ranges;
    no_ranges.body = body;
    no_ranges.ignore_ranges = true;
    srv.serve("/plain/ch.mp3", no_ranges);
    svc->_download_file_with_retry(u(srv, "/plain/ch.mp3"), root / "out/c.mp3", 5.0);
    EXPECT_EQ(file_bytes(root / "out/c.mp3"), body);
    // Covers the whole test: neither the cached road nor the change to the direct one costs a
    // back-off wait, so being refused ranges is not treated as a failed attempt.
    EXPECT_TRUE(sleeper.sleeps().empty());
}

// ---------------------------------------------------------------------------------------------
// Chapter sizes.

TEST_F(BookLibraryTest, ContentLengthTable) {
    auto svc = make();
    const QByteArray body = TestHttpServer::pattern_bytes(5000, 7);
    srv.serve_bytes("/head", body);
    TestHttpRoute no_head;
    no_head.body = body;
    // Refusing HEAD forces the second way of learning a size, a request for a byte range. The
    // three routes copied from this one inherit the refusal.
    no_head.head_status = 405;
    srv.serve("/nohead", no_head);
    TestHttpRoute star = no_head;
    star.content_range = [](std::int64_t f, std::int64_t l, std::int64_t) {
        return "bytes " + std::to_string(f) + "-" + std::to_string(l) + "/*";
    };
    srv.serve("/star", star);
    TestHttpRoute whole = no_head;
    // The server answers the range request with the whole body, whose length is then the size.
    whole.ignore_ranges = true;
    srv.serve("/whole", whole);
    TestHttpRoute no_cr = no_head;
    // An empty Content-Range leaves the size unknown. The length of the partial body must not be
    // taken for it.
    no_cr.content_range = [](std::int64_t, std::int64_t, std::int64_t) { return std::string(); };
    srv.serve("/nocr", no_cr);
    TestHttpRoute nothing;
    nothing.status = 404;
    srv.serve("/missing", nothing);
    // An unknown size is 0, never an exception. Where HEAD works one request is enough; the others
    // need two, and /missing fails both ways and ends at 0 as well.
    struct Case {
        const char* path;
        std::int64_t size;
        int requests;
    } cases[] = {
        {"/head", 5000, 1},  {"/nohead", 5000, 2}, {"/star", 0, 2},
        {"/whole", 5000, 2}, {"/nocr", 0, 2},      {"/missing", 0, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(svc->_content_length_for_url(u(srv, c.path), 2.0), c.size) << c.path;
        EXPECT_EQ(srv.request_count(c.path), c.requests) << c.path;
    }
    // The cache's knowledge is enough; local paths and other schemes are never looked at.
    const QByteArray cached = TestHttpServer::pattern_bytes(123456, 8);
    srv.serve_bytes("/known.mp3", cached);
    svc->_download_file_with_retry(u(srv, "/known.mp3"), root / "k.mp3", 5.0);
    // Fetching known.mp3 through the cache needed requests, so the counters are reset before the
    // lookups that must send none.
    srv.reset_counters();
    const fs::path local = root / "local.mp3";
    write_text(local, "12345");
    EXPECT_EQ(svc->_content_length_for_url(u(srv, "/known.mp3"), 2.0), 123456);
    EXPECT_EQ(svc->_content_length_for_url(qpath(local), 2.0), 0);
    // The scheme is matched by case: capital letters make this an address the probe does not ask
    // about, so it gives 0 without trying the port.
    EXPECT_EQ(svc->_content_length_for_url("HTTP://127.0.0.1:1/x", 2.0), 0);
    EXPECT_EQ(srv.request_count(), 0);
    // Reads the size of a local file. A missing path and a folder both give 0 and do not throw.
    EXPECT_EQ(BookLibraryService::_file_size(qpath(local)), 5);
    EXPECT_EQ(BookLibraryService::_file_size(qpath(root / "none")), 0);
    EXPECT_EQ(BookLibraryService::_file_size(qpath(root)), 0);
}

TEST_F(BookLibraryTest, ChapterSizesKeepChapterOrder) {
    auto svc = make();
    QList<BookChapter> chapters;
    std::vector<std::int64_t> want;
    for (int i = 0; i < 20; ++i) {
        const std::string path = "/c" + std::to_string(i);
        TestHttpRoute r;
        // Each body has its own length, 1000 + i, so a size stored at the wrong index shows up in
        // the comparison.
        r.body = TestHttpServer::pattern_bytes(std::size_t(1000 + i), std::uint32_t(i));
        // Early chapters refuse HEAD and need a second request, so later ones may finish first.
        if (i < 3) r.head_status = 405;
        srv.serve(path, r);
        // Chapter 5 has a blank address. Its route exists, yet it must get 0 without a request,
        // and it keeps its place so that the sizes still line up with the chapters.
        chapters.append(BookChapter{"t", i == 5 ? QString("   ") : u(srv, path)});
        want.push_back(i == 5 ? 0 : 1000 + i);
    }
    EXPECT_EQ(svc->_estimate_chapter_sizes(chapters, 2.0), want);
    EXPECT_EQ(srv.request_count("/c5"), 0);
    EXPECT_TRUE(svc->_estimate_chapter_sizes({}, 2.0).empty());

    CancelToken cancelled;
    cancelled.cancel();
    srv.reset_counters();
    // Cancelling beforehand does not throw or shorten the result: it still has one entry per
    // chapter, all 0.
    EXPECT_EQ(svc->_estimate_chapter_sizes(chapters, 2.0, &cancelled), std::vector<std::int64_t>(20, 0));
    EXPECT_EQ(srv.request_count(), 0);
}

// ---------------------------------------------------------------------------------------------
// Covers.

TEST_F(BookLibraryTest, CoverCacheNames) {
    auto svc = make();
    const auto name = [&](const QString& url) {
        return QString::fromStdString(svc->cover_cache_path_for_url(url).filename().string());
    };
    const QString sha = _sha1_bytes("https://h.example/a/cover.JPG?size=2");
    // The digest covers the whole trimmed address, query included, while the extension comes from
    // the path alone and keeps its capitals.
    EXPECT_EQ(name("  https://h.example/a/cover.JPG?size=2 "), sha + ".JPG");
    EXPECT_EQ(svc->cover_cache_path_for_url("x").parent_path(), covers_dir);
    // An ending of nine letters is too long to count as an extension and becomes .img, whereas the
    // seven letters on the next line are kept.
    EXPECT_TRUE(name("https://h.example/c.thumbnail").endsWith(".img"));
    EXPECT_TRUE(name("https://h.example/c.abcdefg").endsWith(".abcdefg"));
    EXPECT_TRUE(name("https://h.example/c").endsWith(".img"));
    // A name that starts with its only dot has no extension, and below a hyphen in the ending
    // disqualifies it.
    EXPECT_TRUE(name("https://h.example/.hidden").endsWith(".img"));
    EXPECT_TRUE(name("https://h.example/c.p-g").endsWith(".img"));
    // Path parameters and the fragment are cut off before the ending is read. With a trailing
    // slash, as on the next line, the last path part is empty and .img is used.
    EXPECT_TRUE(name("https://h.example/c.png;v=1#x").endsWith(".png"));
    EXPECT_TRUE(name("https://h.example/c.png/").endsWith(".img"));
}

TEST_F(BookLibraryTest, CoverRequestsFetchOnceAndAnnounce) {
    const QByteArray image = TestHttpServer::pattern_bytes(3000, 9);
    TestHttpRoute slow;
    slow.body = image;
    // 3000 bytes at 6000 per second take about half a second, which keeps the first fetch running
    // when the second request for the same cover comes.
    slow.bytes_per_second = 6000;
    srv.serve("/cover.png", slow);
    // One book for each outcome: a cover that loads, an address with a capitalised scheme, a path
    // to an existing local file, and a cover the server does not have.
    write_catalogue("[{\"id\": \"c\", \"cover\": \"" + srv.url("/cover.png") +
                    "\"}, {\"id\": \"caps\", \"cover\": \"HTTPS://127.0.0.1:1/x.png\"}, "
                    "{\"id\": \"local\", \"cover\": \"" + (root / "data/app/books_db.json").string() +
                    "\"}, {\"id\": \"broken\", \"cover\": \"" + srv.url("/nope.png") + "\"}]");
    srv.serve_status("/nope.png", 404);
    auto svc = make_started();
    const qlonglong uid = uid_of(*svc, "c");
    svc->request_cover(uid);
    svc->request_cover(uid);  // in flight: starts nothing, sends nothing
    ASSERT_TRUE(sent.wait_opcode(BLE_COVER_READY));
    EXPECT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    const fs::path cache = svc->cover_cache_path_for_url(u(srv, "/cover.png"));
    EXPECT_EQ(file_bytes(cache), image);
    EXPECT_EQ(srv.request_count("/cover.png"), 1);
    auto ready = sent.with_opcode(BLE_COVER_READY);
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].target, T_UI);
    EXPECT_EQ(ready[0].items(), (QVariantList{QVariant::fromValue<qlonglong>(uid), qpath(cache)}));

    // Cached: answered at once, every time, without a request.
    svc->request_cover(uid);
    svc->request_cover(uid);
    EXPECT_EQ(sent.with_opcode(BLE_COVER_READY).size(), 3u);
    EXPECT_EQ(srv.request_count("/cover.png"), 1);

    // A cache file of 0 bytes counts as missing.
    write_text(cache, "");
    svc->request_cover(uid);
    // Waits for the fourth event in total: one from the first fetch, two from the cache and this
    // one from the repeated fetch.
    ASSERT_TRUE(sent.wait_opcode(BLE_COVER_READY, 4));
    EXPECT_EQ(file_bytes(cache), image);

    // Capitalised schemes, local files, unknown books and failed fetches send nothing.
    svc->request_cover(uid_of(*svc, "caps"));
    svc->request_cover(uid_of(*svc, "local"));
    svc->request_cover(424242);
    svc->request_cover(uid_of(*svc, "broken"));
    EXPECT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    // Only after the wait above is the failed fetch no longer in flight; sooner, this request
    // could be dropped as a duplicate.
    svc->request_cover(uid_of(*svc, "broken"));  // a failure is tried again
    EXPECT_TRUE(svc->wait_idle(HANG_GUARD_SEC));
    // Two fetches of three attempts each.
    EXPECT_EQ(srv.request_count("/nope.png"), 6);
    EXPECT_EQ(sent.with_opcode(BLE_COVER_READY).size(), 4u);
    EXPECT_EQ(test::files_below(covers_dir).size(), 1u);
}

TEST_F(BookLibraryTest, CoverCopyInTheBookFolder) {
    srv.serve_bytes("/art", TestHttpServer::pattern_bytes(2000, 10));
    write_catalogue("[{\"id\": \"i\", \"author\": \"Ann\", \"title\": \"Tale: One\", \"cover\": \"" +
                    srv.url("/art") + "\"}, {\"id\": \"plain\"}, {\"id\": \"x\", \"title\": \"Only\", \"cover\": \"" +
                    srv.url("/art") + "\"}]");
    auto svc = make();
    const fs::path dir = root / "books/one";
    const auto book = *svc->find_book_by_uid(uid_of(*svc, "i"));
    const QString copy = svc->_ensure_cover_in_book_folder(book, dir, 2.0);
    // The colon cannot stay in a file name and becomes an underscore. The address /art has no
    // ending, so the copy gets .img like a cached cover.
    EXPECT_EQ(copy, qpath(dir / "Ann - Tale_ One.img"));
    EXPECT_EQ(file_bytes(dir / "Ann - Tale_ One.img"), TestHttpServer::pattern_bytes(2000, 10));
    // An existing copy stays; an empty one is replaced.
    write_text(dir / "Ann - Tale_ One.img", "mine");
    EXPECT_EQ(svc->_ensure_cover_in_book_folder(book, dir, 2.0), copy);
    EXPECT_EQ(read_text(dir / "Ann - Tale_ One.img"), "mine");
    write_text(dir / "Ann - Tale_ One.img", "");
    svc->_ensure_cover_in_book_folder(book, dir, 2.0);
    EXPECT_EQ(fs::file_size(dir / "Ann - Tale_ One.img"), 2000u);
    // With no author the name is the title alone, without a leading separator.
    EXPECT_EQ(svc->_ensure_cover_in_book_folder(*svc->find_book_by_uid(uid_of(*svc, "x")), dir, 2.0),
              qpath(dir / "Only.img"));
    // Without a cover the folder is still made.
    EXPECT_EQ(svc->_ensure_cover_in_book_folder(*svc->find_book_by_uid(uid_of(*svc, "plain")),
                                                root / "books/two", 2.0),
              "");
    EXPECT_TRUE(fs::is_directory(root / "books/two"));
}

// ---------------------------------------------------------------------------------------------
// Book playlist files.

TEST_F(BookLibraryTest, CachedPlaylistFile) {
    auto svc = make();
    BookItem book;
    book.book_id = "Книга-1 (x)";
    book.author = "A";
    book.title = "T";
    // Only the first two chapters belong in the file. A blank address, a local path and an address
    // with a line break are left out, the last because it would add a line of its own to the
    // playlist.
    book.chapters = {{"C", "https://h.example/1.mp3"},
                     {"", " https://h.example/2.mp3 "},
                     {"gone", "   "},
                     {"local", "/etc/passwd"},
                     {"feed", "https://h.example/3.mp3\nx"}};
    const QString path = svc->_write_cached_m3u8(book, book.chapters, " /covers/P.jpg ");
    // The digest is taken over the id and the addresses exactly as given, untrimmed and including
    // those the file leaves out.
    QString key = book.book_id;
    for (const auto& c : book.chapters) key += "\n" + c.url;
    // The readable part keeps letters of any script, digits and the hyphen, but drops the space
    // and the brackets: "Книга-1 (x)" becomes "Книга-1x".
    EXPECT_EQ(path, qpath(playlists_dir / ("Книга-1x_" + _sha1_bytes(key.toUtf8()) + ".m3u8").toStdString()));
    EXPECT_EQ(read_text(path.toStdString()),
              "#EXTM3U\n#VANTOLI_COVER:/covers/P.jpg\n"
              "#EXTINF:-1,A - T / C\nhttps://h.example/1.mp3\n"
              "#EXTINF:-1,A - T / https://h.example/2.mp3\nhttps://h.example/2.mp3\n");

    // Same id and addresses: the same file, whatever the titles; texts lose their line breaks.
    BookItem other = book;
    other.author = "";
    other.title = "Line\nbreak";
    // The slash and space at the end of the joined label are trimmed, so "Line break / / C /" is
    // written as "Line break / / C". No cover is passed this time, so the rewritten file loses its
    // cover line.
    other.chapters[0].title = "/ C /";
    EXPECT_EQ(svc->_write_cached_m3u8(other, other.chapters), path);
    EXPECT_EQ(read_text(path.toStdString()),
              "#EXTM3U\n#EXTINF:-1,Line break / / C\nhttps://h.example/1.mp3\n"
              "#EXTINF:-1,Line break / https://h.example/2.mp3\nhttps://h.example/2.mp3\n");

    BookItem bare;
    // None of these characters survives in the name, so "book" stands in for the id. The digest is
    // still that of the original text.
    bare.book_id = "!!!";
    const QString empty = svc->_write_cached_m3u8(bare, {});
    EXPECT_TRUE(empty.endsWith("/book_" + _sha1_bytes("!!!") + ".m3u8"));
    EXPECT_EQ(read_text(empty.toStdString()), "#EXTM3U\n");

    // A long id is cut so the name still fits; the digest keeps it apart.
    BookItem longer;
    // Each letter takes two bytes in UTF-8, so the id alone is 800 bytes, while the limit of 255
    // checked below counts bytes and not letters.
    longer.book_id = QString(400, u'я');
    const QString cut = svc->_write_cached_m3u8(longer, {});
    EXPECT_LE(fs::path(cut.toStdString()).filename().string().size(), 255u);
    EXPECT_TRUE(fs::exists(cut.toStdString()));
}

TEST_F(BookLibraryTest, LocalPlaylistFile) {
    auto svc = make();
    BookItem book;
    book.book_id = "id";
    book.author = "Ann";
    book.title = "A/B";
    // Unlike the cached playlist, this one accepts local paths. A chapter without a title is
    // labelled with its path.
    const QList<BookChapter> local = {{"One", "/books/01 - One.mp3"}, {"", "/books/02.mp3"}};
    const QString path = svc->_write_local_m3u8(root / "dl", book, local, "/dl/cover.jpg");
    // The slash is replaced only in the file name; the labels inside keep "A/B".
    EXPECT_EQ(path, qpath(root / "dl/Ann - A_B.m3u8"));
    EXPECT_EQ(read_text(root / "dl/Ann - A_B.m3u8"),
              "#EXTM3U\n#VANTOLI_COVER:/dl/cover.jpg\n#EXTINF:-1,Ann - A/B / One\n/books/01 - One.mp3\n"
              "#EXTINF:-1,Ann - A/B / /books/02.mp3\n/books/02.mp3\n");
    BookItem nameless;
    EXPECT_EQ(svc->_write_local_m3u8(root / "dl", nameless, {}), qpath(root / "dl/book.m3u8"));
    // A folder that cannot be made is the caller's failure.
    write_text(root / "afile", "x");
    EXPECT_ANY_THROW(svc->_write_local_m3u8(root / "afile/dl", book, local));
}

}  // namespace
}  // namespace vantoli
