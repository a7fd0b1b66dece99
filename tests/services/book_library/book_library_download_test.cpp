// Book downloads over the bus, end to end: real chapters made by ffmpeg, served from 127.0.0.1,
// fetched through the media cache or directly, then handed to a playlists peer.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <cstdio>
#include <thread>

#include "book_library_fixture.h"
#include "support/audio_gen.h"
#include "support/qt_printers.h"
#include "support/text_files.h"
#include "support/wait.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using test::BookLibraryBusTest;
using test::file_bytes;
using test::files_below;
using test::qpath;
using test::sha256;

// Adds chapter, catalogue and request helpers to the bus fixture. Tests register routes and write
// the catalogue first, then call start(): it reads the catalogue file and resets the server's
// counters, so byte and request counts taken later belong to the downloads alone.
class BookDownloadTest : public BookLibraryBusTest {
protected:
    // Kept apart from dest, so that listing the files below dest shows only what a download wrote
    // and never the generated source chapters.
    fs::path media{root / "media"};
    fs::path dest{root / "Downloads"};

    // The returned bytes are both what the server hands out and what the downloaded file is
    // compared with. The folder is made on each call, which does nothing when it already exists.
    QByteArray make_chapter(const QString& name, double seconds, double freq) {
        fs::create_directories(media);
        AudioParams params;
        params.codec = AudioCodec::MP3;
        params.seconds = seconds;
        params.frequency = freq;
        params.file_name = name;
        return file_bytes(generate_audio(qpath(media), params).toStdString());
    }
    // Gives one JSON object as text, not a whole catalogue: the caller joins entries with commas
    // and puts the square brackets around them. The cover key is written even when it is empty.
    std::string catalogue_entry(const std::string& id, const std::string& author, const std::string& title,
                                const std::vector<std::pair<std::string, std::string>>& chapters,
                                const std::string& cover = {}) {
        nlohmann::ordered_json b = nlohmann::ordered_json::object();
        b["id"] = id;
        b["author"] = author;
        b["title"] = title;
        b["cover"] = cover;
        // Set to an array explicitly, because a default JSON value would be dumped as null when a
        // book has no chapters, where the catalogue should hold an empty list.
        nlohmann::ordered_json ch = nlohmann::ordered_json::array();
        for (const auto& [t, url] : chapters) ch.push_back({{"title", t}, {"url", url}});
        b["chapters"] = ch;
        return b.dump();
    }
    // Works only after start(), since the uid is looked up in the running service's snapshot; an
    // id that is not in the catalogue gives -1. The request is merely posted, so this returns
    // before the download has done anything, and the caller has to wait for an event.
    qlonglong download(const std::string& id, const fs::path& to) {
        const qlonglong uid = uid_of(*svc, QString::fromStdString(id));
        ask(BL_DOWNLOAD_BOOK, QVariantList{QVariant::fromValue<qlonglong>(uid), qpath(to)});
        return uid;
    }
    // Waits for the end of the download (DONE, FAILED or CANCELED) number `n` of this test.
    bool wait_end(std::size_t n = 1) {
        // The count covers the whole test, not the time since the last call: after one finished
        // download the next one is awaited with n = 2. Accepting all three endings lets a test go
        // on to its own checks when a download ends in another way than expected.
        return tap.wait_count(
            [](const BusMessage& m) {
                return m.sender == T_BOOK_LIBRARY &&
                       (m.opcode == BLE_BOOK_DOWNLOAD_DONE || m.opcode == BLE_BOOK_DOWNLOAD_FAILED ||
                        m.opcode == BLE_BOOK_DOWNLOAD_CANCELED);
            },
            n);
    }
};

TEST_F(BookDownloadTest, BothRoadsGiveIdenticalChaptersCoverAndPlaylist) {
    const QByteArray ch1 = make_chapter("one.mp3", 2.0, 440);
    const QByteArray ch2 = make_chapter("two.mp3", 1.5, 660);
    const QByteArray ch3 = make_chapter("three.mp3", 1.0, 880);
    srv.serve_bytes("/book/ch1.mp3", ch1, "\"c1\"");  // the media cache's road
    srv.serve_bytes("/book/ch2", ch2);                // the direct road
    TestHttpRoute unsized;
    unsized.body = ch3;
    // Without a Content-Length, and with HEAD answered by 405, the size probe learns nothing about
    // this chapter. That is what keeps total_bytes_known false until the chapter has been read to
    // its end.
    unsized.no_content_length = true;
    unsized.head_status = 405;
    srv.serve("/book/ch3", unsized);  // direct, no size known before it is complete
    QTemporaryDir pics;
    const QByteArray cover = file_bytes(generate_image(pics.path(), ImageSpec{ImageFormat::JPEG}).toStdString());
    srv.serve_bytes("/book/cover.jpg", cover);
    write_catalogue("[" +
                    catalogue_entry("e2e", "Ann Author", "The Tale",
                                    {{"Opening", srv.url("/book/ch1.mp3")},
                                     {"Middle: part", srv.url("/book/ch2")},
                                     {"", srv.url("/book/ch3")}},
                                    srv.url("/book/cover.jpg")) +
                    "]");
    start();
    // Taken before the request, so that the exact message order checked below holds nothing from
    // the start-up.
    const std::size_t from = mark();
    const qlonglong uid = download("e2e", dest);
    ASSERT_TRUE(wait_library(BLE_STATE));
    ASSERT_TRUE(settle());

    // The order of what the download sends.
    std::vector<std::int64_t> ops;
    // Runs of the same opcode are folded into one entry, because the number of progress events
    // depends on timing. STARTED, PROGRESS, PROGRESS, DONE becomes three entries, while a progress
    // event after DONE would still show up as an extra one.
    for (const auto& m : from_library(from))
        if (ops.empty() || ops.back() != m->opcode) ops.push_back(m->opcode);
    EXPECT_EQ(ops, (std::vector<std::int64_t>{BLE_BOOK_DOWNLOAD_STARTED, BLE_BOOK_DOWNLOAD_PROGRESS,
                                               BLE_BOOK_DOWNLOAD_DONE, PL_IMPORT_PLAYLIST_FILE,
                                               PL_GET_SNAPSHOT, BLE_STATE}));
    EXPECT_EQ(test::items(from_library(from, BLE_BOOK_DOWNLOAD_STARTED)[0]), (QVariantList{uid, 3}));
    EXPECT_EQ(test::items(from_library(from, BLE_BOOK_DOWNLOAD_DONE)[0]), (QVariantList{uid, "Ann Author - The Tale"}));
    EXPECT_EQ(test::items(from_library(from, BLE_STATE)[0]).at(1), "download_done");
    for (const auto& m : from_library(from)) {
        if (m->opcode == PL_IMPORT_PLAYLIST_FILE || m->opcode == PL_GET_SNAPSHOT)
            EXPECT_EQ(m->target, T_PLAYLISTS_SERVICE);
        else
            EXPECT_EQ(m->target, T_UI);
        // The request went out with correlation id 0, so 0 is expected back on each message; the
        // test with an unwritable destination shows a non-zero id being returned.
        EXPECT_EQ(m->corr_id, 0);
        EXPECT_EQ(m->reply_to, 0);
    }

    // Progress: two opening events, the second with the probed total, and at the end all bytes.
    const auto progress = from_library(from, BLE_BOOK_DOWNLOAD_PROGRESS);
    // Two opening events plus at least two for each of the three chapters make 8. The assertion
    // also guards the indexing of progress[0] and progress[1] below.
    ASSERT_GE(progress.size(), 2u + 3 * 2);
    const QVariantMap first = test::items(progress[0]).at(4).toMap();
    const QVariantMap second = test::items(progress[1]).at(4).toMap();
    EXPECT_EQ(test::items(progress[0]).mid(0, 4), (QVariantList{uid, 0, 3, ""}));
    EXPECT_EQ(first.value("total_bytes_known"), false);
    EXPECT_EQ(first.value("elapsed_seconds").toDouble(), 0.0);
    // The probed total is the sum of the sizes that could be learned, here chapters one and two.
    // It is a lower bound, and for that reason the flag beside it stays false.
    EXPECT_EQ(second.value("total_bytes").toLongLong(), ch1.size() + ch2.size());
    EXPECT_EQ(second.value("total_bytes_known"), false);  // the third chapter's size is unknown
    const QVariantMap last = test::items(progress.back()).at(4).toMap();
    EXPECT_EQ(last.value("downloaded_bytes").toLongLong(), ch1.size() + ch2.size() + ch3.size());
    EXPECT_EQ(last.value("total_bytes_known"), true);
    EXPECT_EQ(last.value("percent").toDouble(), 100.0);
    EXPECT_EQ(test::items(progress.back()).mid(1, 3), (QVariantList{3, 3, srv.url("/book/ch3").c_str()}));
    // Item 1 of a progress payload is the chapter position. Each of 1, 2 and 3 must turn up at
    // least once, however many events there are in between.
    for (int n = 1; n <= 3; ++n) {
        bool seen = false;
        for (const auto& p : progress) seen = seen || test::items(p).at(1).toInt() == n;
        EXPECT_TRUE(seen) << n;
    }

    // The book folder: chapters identical to the served ones, the cover, the playlist; nothing else.
    const fs::path book = dest / "Ann Author - The Tale";
    // The colon in "Middle: part" becomes an underscore, and the chapter with an empty title is
    // named after its sanitized address. The list is compared whole, so a leftover partial file
    // would fail it too.
    EXPECT_EQ(files_below(dest), (std::vector<std::string>{
                                     "Ann Author - The Tale/01 - Opening.mp3",
                                     "Ann Author - The Tale/02 - Middle_ part.mp3",
                                     "Ann Author - The Tale/03 - " +
                                         BookLibraryService::_sanitize_filename(srv.url("/book/ch3").c_str()).toStdString() +
                                         ".mp3",
                                     "Ann Author - The Tale/Ann Author - The Tale.jpg",
                                     "Ann Author - The Tale/Ann Author - The Tale.m3u8"}));
    EXPECT_EQ(sha256(file_bytes(book / "01 - Opening.mp3")), sha256(ch1));
    EXPECT_EQ(sha256(file_bytes(book / "02 - Middle_ part.mp3")), sha256(ch2));
    EXPECT_EQ(sha256(file_bytes(book / "Ann Author - The Tale.jpg")), sha256(cover));
    // Safe to read in full only because settle() has already let the bus deliver the messages that
    // follow DONE.
    const auto handed = playlists.handed();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].opcode, PL_IMPORT_PLAYLIST_FILE);
    EXPECT_EQ(handed[0].payload, (QVariantList{"Ann Author - The Tale", qpath(book / "Ann Author - The Tale.m3u8"),
                                               qpath(book)}));
    const std::string ch3_name = "03 - " + BookLibraryService::_sanitize_filename(srv.url("/book/ch3").c_str()).toStdString() + ".mp3";
    // Titles in the playlist keep their original text, as in "Middle: part", while the paths use
    // the sanitized file names. The text was captured when the import message arrived, which
    // proves that the file was complete before it was handed over.
    EXPECT_EQ(handed[0].file_text,
              "#EXTM3U\n#VANTOLI_COVER:" + (book / "Ann Author - The Tale.jpg").string() +
                  "\n#EXTINF:-1,Ann Author - The Tale / Opening\n" + (book / "01 - Opening.mp3").string() +
                  "\n#EXTINF:-1,Ann Author - The Tale / Middle: part\n" + (book / "02 - Middle_ part.mp3").string() +
                  "\n#EXTINF:-1,Ann Author - The Tale / " + srv.url("/book/ch3") + "\n" + (book / ch3_name).string() +
                  "\n");
    EXPECT_EQ(handed[1].opcode, PL_GET_SNAPSHOT);
    EXPECT_EQ(svc->get_last_download_dir(), qpath(dest));

    // The same request again fetches no chapter: every one is already there. Only the size
    // probe asks (a HEAD, or a request for one byte, which this server answers whole).
    const auto ch1_sent = srv.bytes_sent("/book/ch1.mp3");
    const auto ch2_sent = srv.bytes_sent("/book/ch2");
    // Chapter three cannot be checked by its byte count as the other two are: its HEAD is refused,
    // and a one-byte request is answered with the whole body, so bytes may flow without a real
    // fetch. The number of earlier requests is kept to look only at the new ones.
    const auto ch3_asked = srv.requests("/book/ch3").size();
    download("e2e", dest);
    // The first download's DONE is still in the tap, so the second one is number 2; waiting for 1
    // would return at once and compare the counters too early.
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_DONE, 2));
    EXPECT_EQ(srv.bytes_sent("/book/ch1.mp3"), ch1_sent);
    EXPECT_EQ(srv.bytes_sent("/book/ch2"), ch2_sent);
    const auto ch3_requests = srv.requests("/book/ch3");
    for (std::size_t i = ch3_asked; i < ch3_requests.size(); ++i)
        EXPECT_TRUE(ch3_requests[i].method == "HEAD" || ch3_requests[i].range == "bytes=0-0");
}

TEST_F(BookDownloadTest, RequestsRefusedBeforeTheyStart) {
    // One book has an empty chapter list. The other has a local path, a file address and a blank:
    // the blank is dropped and the other two still count as positions, though neither can be
    // fetched.
    write_catalogue("[" + catalogue_entry("none", "", "Empty", {}) + "," +
                    catalogue_entry("odd", "", "Odd", {{"a", "/etc/passwd"}, {"b", "file:///etc/hosts"}, {"c", "  "}}) +
                    "]");
    start();
    // The three refusals are an unknown uid, a destination of blanks only, and a destination with
    // a line break in it. The uid comes back in the answer even when no such book exists.
    struct Case {
        QVariantList payload;
        QVariantList failed;
    } cases[] = {
        {{424242, qpath(dest)}, {424242, "Book not found"}},
        {{uid_of(*svc, "none"), "   "}, {uid_of(*svc, "none"), "Invalid destination folder"}},
        {{uid_of(*svc, "none"), qpath(dest) + "\nx"}, {uid_of(*svc, "none"), "Invalid destination folder"}},
    };
    std::size_t n = 0;  // download ends seen so far
    for (const Case& c : cases) {
        const std::size_t from = mark();
        ask(BL_DOWNLOAD_BOOK, c.payload);
        ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_FAILED, ++n));
        ASSERT_TRUE(settle());
        const auto sent = from_library(from);
        // Exactly one message means that a refused request never announces a start or any
        // progress.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(test::items(sent[0]), c.failed);
    }
    // A refused request leaves no trace: the last download folder is not remembered and the
    // destination is not created. The two books below get further, and for them the folder is
    // remembered although they fail.
    EXPECT_EQ(svc->get_last_download_dir(), "");
    EXPECT_FALSE(fs::exists(dest));

    // A book without chapters, and one without a single usable address: the positions count.
    for (const char* id : {"none", "odd"}) {
        const std::size_t from = mark();
        // The tilde must turn into the home folder, which the checks after the loop look for. They
        // also need that books folder to hold no files beforehand.
        const qlonglong uid = download(id, "~/books");
        ASSERT_TRUE(wait_end(++n));
        ASSERT_TRUE(settle());
        const qlonglong total = std::string(id) == "odd" ? 2 : 0;
        const auto sent = from_library(from);
        // Four messages: the start, the two opening progress events and the failure. The count n
        // runs on from the three refusals above, so these two ends are numbers 4 and 5.
        ASSERT_EQ(sent.size(), 4u) << id;
        EXPECT_EQ(test::items(sent[0]), (QVariantList{uid, total}));
        EXPECT_EQ(test::items(sent[1]).mid(0, 4), (QVariantList{uid, 0, total, ""}));
        EXPECT_EQ(test::items(sent[2]).mid(0, 4), (QVariantList{uid, 0, total, ""}));
        EXPECT_EQ(test::items(sent[3]), (QVariantList{uid, "No chapters downloaded"}));
    }
    EXPECT_EQ(svc->get_last_download_dir(), QDir::homePath() + "/books");
    EXPECT_TRUE(fs::is_directory(QDir::homePath().toStdString() + "/books/Empty"));
    EXPECT_TRUE(files_below(QDir::homePath().toStdString() + "/books").empty());
}

TEST_F(BookDownloadTest, UnwritableDestinationIsReportedToTheAsker) {
    write_catalogue("[" + catalogue_entry("b", "A", "T", {{"1", srv.url("/x")}}) + "]");
    start();
    // A plain file in the place of a parent folder makes creating the destination fail for every
    // user, whereas permission bits would not stop a test run as root.
    write_text(root / "plainfile", "x");
    const qlonglong uid = uid_of(*svc, "b");
    // The id 41 has to return with the failure, so that the asker can match the answer to its
    // request.
    ask(BL_DOWNLOAD_BOOK, QVariantList{uid, qpath(root / "plainfile/books")}, 41);
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_FAILED));
    const auto failed = from_library(0, BLE_BOOK_DOWNLOAD_FAILED)[0];
    EXPECT_EQ(failed->corr_id, 41);
    EXPECT_EQ(failed->target, T_UI);
    EXPECT_EQ(test::items(failed).at(0), uid);
    EXPECT_TRUE(test::items(failed).at(1).toString().startsWith("Download failed: "));
    // The book folder is made before the start is announced, so this failure arrives without a
    // STARTED. The destination had already been accepted by then, and it is remembered all the
    // same.
    EXPECT_TRUE(from_library(0, BLE_BOOK_DOWNLOAD_STARTED).empty());
    EXPECT_EQ(svc->get_last_download_dir(), qpath(root / "plainfile/books"));
}

TEST_F(BookDownloadTest, FailedChapterKeepsTheFinishedOnesForTheNextRequest) {
    const QByteArray a = TestHttpServer::pattern_bytes(150000, 21);
    const QByteArray b = TestHttpServer::pattern_bytes(90000, 22);
    srv.serve_bytes("/f/a", a);
    srv.serve_status("/f/b", 404);
    write_catalogue("[" + catalogue_entry("f", "", "Failing", {{"A", srv.url("/f/a")}, {"B", srv.url("/f/b")}}) + "]");
    start();
    const qlonglong uid = download("f", dest);
    ASSERT_TRUE(wait_end());
    const auto failed = from_library(0, BLE_BOOK_DOWNLOAD_FAILED);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(test::items(failed[0]), (QVariantList{uid, "HTTP error 404: Not Found"}));
    // Even a 404 is tried again, with back-offs growing by 0.6 s: 0.6 times 1, 2 and 3. The
    // recording sleeper returns at once, so the test does not spend those 3.6 seconds.
    test::expect_sleeps(sleeper.sleeps(), {0.6, 1.2, 1.8});
    // The failed chapter leaves no partial file and the book gets no playlist, but the finished
    // chapter stays for the next request to reuse.
    EXPECT_EQ(files_below(dest), std::vector<std::string>{"Failing/01 - A.mp3"});
    EXPECT_TRUE(playlists.handed().empty());

    srv.serve_bytes("/f/b", b);
    const auto a_sent = srv.bytes_sent("/f/a");
    download("f", dest);
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_DONE));
    // An unchanged byte count shows that chapter A was taken from the disk and only B was fetched.
    EXPECT_EQ(srv.bytes_sent("/f/a"), a_sent);
    EXPECT_EQ(file_bytes(dest / "Failing/02 - B.mp3"), b);
}

TEST_F(BookDownloadTest, CancelMidChapterThenResume) {
    const QByteArray a = TestHttpServer::pattern_bytes(120000, 31);
    const QByteArray b = TestHttpServer::pattern_bytes(400000, 32);
    srv.serve_bytes("/c/a", a);
    TestHttpRoute stalled;
    stalled.body = b;
    // The server falls silent after half of the 400000 bytes, so the cancel always finds the
    // transfer unfinished, whatever the speed of the machine.
    stalled.stall_after = 200000;
    srv.serve("/c/b", stalled);
    write_catalogue("[" + catalogue_entry("c", "", "Cancel Me", {{"A", srv.url("/c/a")}, {"B", srv.url("/c/b")}}) + "]");
    start();
    const qlonglong uid = download("c", dest);
    // Wait until chapter 2's bytes are on their way, then cancel over the bus.
    ASSERT_TRUE(wait_until([&] { return srv.bytes_sent("/c/b") >= 200000; }));
    ask(BL_CANCEL_BOOK_DOWNLOAD, QVariantList{uid, 1});  // two values: not a cancel request
    ask(BL_CANCEL_BOOK_DOWNLOAD, QVariantList{uid});
    ASSERT_TRUE(wait_end());
    ASSERT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_CANCELED).size(), 1u);
    EXPECT_EQ(test::items(from_library(0, BLE_BOOK_DOWNLOAD_CANCELED)[0]), QVariantList{uid});
    EXPECT_EQ(files_below(dest), std::vector<std::string>{"Cancel Me/01 - A.mp3"});
    EXPECT_TRUE(playlists.handed().empty());

    srv.serve_bytes("/c/b", b);
    const auto a_sent = srv.bytes_sent("/c/a");
    download("c", dest);
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_DONE));
    EXPECT_EQ(srv.bytes_sent("/c/a"), a_sent);
    EXPECT_EQ(file_bytes(dest / "Cancel Me/02 - B.mp3"), b);
    // The registry is empty again: a cancel for the book reaches nothing.
    ask(BL_CANCEL_BOOK_DOWNLOAD, QVariantList{uid});
    // That nothing was sent can be judged only once the bus has delivered the request and whatever
    // it caused; without this the count below could be read too early.
    ASSERT_TRUE(settle());
    EXPECT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_CANCELED).size(), 1u);
}

// A cancel while a chapter's read waits on a silent server ends that read at once, on the media
// cache's road and on the direct one: the read time-out is ten minutes, far past the wait here.
TEST_F(BookDownloadTest, CancelEndsAStalledReadAtOnceOnBothRoads) {
    const QByteArray body = TestHttpServer::pattern_bytes(400000, 33);
    TestHttpRoute stalled;
    stalled.body = body;
    stalled.stall_after = 150000;
    srv.serve("/s/cached.mp3", stalled);
    srv.serve("/s/direct", stalled);
    write_catalogue("[" + catalogue_entry("sc", "", "Cached", {{"A", srv.url("/s/cached.mp3")}}) + "," +
                    catalogue_entry("sd", "", "Direct", {{"A", srv.url("/s/direct")}}) + "]");
    start();
    std::size_t ends = 0;
    for (const char* id : {"sc", "sd"}) {
        const std::string path = std::string(id) == "sc" ? "/s/cached.mp3" : "/s/direct";
        const qlonglong uid = uid_of(*svc, QString::fromLatin1(id));
        // Called on the service itself to pass the read time-out of 600 seconds. A cancel noticed
        // only when the read timed out would therefore miss the wait below.
        svc->download_book_to_folder(uid, qpath(dest), 600.0);
        ASSERT_TRUE(wait_until([&] { return srv.bytes_sent(path) >= 150000; })) << id;
        ask(BL_CANCEL_BOOK_DOWNLOAD, QVariantList{uid});
        ASSERT_TRUE(wait_end(++ends)) << id;
        const auto canceled = from_library(0, BLE_BOOK_DOWNLOAD_CANCELED);
        ASSERT_EQ(canceled.size(), ends) << id;
        EXPECT_EQ(test::items(canceled.back()), QVariantList{uid}) << id;
    }
    // The interrupted read must be reported as a cancel, not as a transfer error, and on both
    // roads the partial file has to be gone as well.
    EXPECT_TRUE(from_library(0, BLE_BOOK_DOWNLOAD_FAILED).empty());
    EXPECT_TRUE(files_below(dest).empty()) << files_below(dest).size();
}

TEST_F(BookDownloadTest, ReplacingRequestWaitsForTheOldWorker) {
    const QByteArray a = TestHttpServer::pattern_bytes(300000, 41);
    const QByteArray b = TestHttpServer::pattern_bytes(80000, 42);
    TestHttpRoute first;
    first.body = a;
    first.stall_after = 100000;
    // Requests 1 and 2 get the stalling answer and later ones get the whole body. If the replaced
    // download made a different number of requests, the new one could run into the stall.
    first.switch_after_requests = 2;  // the old download's size query and transfer
    auto whole = std::make_shared<TestHttpRoute>();
    whole->body = a;
    first.then = whole;
    srv.serve("/r/a", first);
    srv.serve_bytes("/r/b", b);
    write_catalogue("[" + catalogue_entry("r", "Rep", "Laced", {{"A", srv.url("/r/a")}, {"B", srv.url("/r/b")}}) + "]");
    start();
    const qlonglong uid = download("r", dest);
    // The second request must arrive while the first is in mid-transfer; sent earlier or later, it
    // would not test the replacement of a busy worker.
    ASSERT_TRUE(wait_until([&] { return srv.bytes_sent("/r/a") >= 100000; }));
    download("r", dest);
    // One end belongs to the replaced download and one to its successor. The counts below then
    // require two starts, one cancel and one completion.
    ASSERT_TRUE(wait_end(2));
    ASSERT_TRUE(wait_library(BLE_STATE));  // the last message of the finished download
    ASSERT_TRUE(settle());
    EXPECT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_STARTED).size(), 2u);
    ASSERT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_CANCELED).size(), 1u);
    ASSERT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_DONE).size(), 1u);
    EXPECT_EQ(test::items(from_library(0, BLE_BOOK_DOWNLOAD_DONE)[0]).at(0), uid);
    EXPECT_EQ(file_bytes(dest / "Rep - Laced/01 - A.mp3"), a);
    EXPECT_EQ(file_bytes(dest / "Rep - Laced/02 - B.mp3"), b);
    EXPECT_EQ(files_below(dest).size(), 3u);  // two chapters and the playlist
    // The import and the snapshot request of the finished download only; the replaced one hands
    // over nothing.
    ASSERT_EQ(playlists.handed().size(), 2u);
}

TEST_F(BookDownloadTest, LongNamesAreCutToFitTheFileSystem) {
    srv.serve_bytes("/l/1", "one");
    std::string title, chapter;
    // Each of these letters takes two bytes in UTF-8, so the title is 400 bytes and the chapter
    // name below 340. Both are over the 255 bytes that common file systems allow for one name,
    // although they have fewer than 255 characters.
    for (int i = 0; i < 200; ++i) title += "Д";
    for (int i = 0; i < 170; ++i) chapter += "Ж";
    write_catalogue("[" + catalogue_entry("long", title, title, {{chapter, srv.url("/l/1")}}) + "]");
    start();
    download("long", dest);
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_DONE));
    const auto files = files_below(dest);
    ASSERT_EQ(files.size(), 2u);
    for (const std::string& f : files) {
        // The limit holds for one path component, not for the whole path, so the folder and the
        // file name are measured separately.
        for (const auto& part : fs::path(f)) EXPECT_LE(part.string().size(), 255u) << f;
        EXPECT_TRUE(QString::fromStdString(f).isValidUtf16()) << f;
    }
}

TEST_F(BookDownloadTest, DestroyingTheServiceCancelsItsDownloads) {
    TestHttpRoute stalled;
    stalled.body = TestHttpServer::pattern_bytes(300000, 71);
    stalled.stall_after = 100000;
    srv.serve("/d/1", stalled);
    write_catalogue("[" + catalogue_entry("d", "", "Doomed", {{"One", srv.url("/d/1")}}) + "]");
    // Built directly and not through make(), because the fixture's list would keep a second owner
    // and the reset below would then not destroy the service.
    auto service = std::make_shared<BookLibraryService>(cache, options());
    ASSERT_TRUE(service->wait_catalogue_loaded(HANG_GUARD_SEC));
    service->start(sent.fn());
    service->download_book_to_folder(book_uid_base("d"), qpath(dest));
    ASSERT_TRUE(wait_until([&] { return srv.bytes_sent("/d/1") >= 100000; }));
    // The recorder's state is shared with the publish function, so the cancel message can still be
    // recorded after the service is gone.
    service.reset();  // the worker holds what it needs; its download is cancelled
    ASSERT_TRUE(sent.wait_opcode(BLE_BOOK_DOWNLOAD_CANCELED));
    EXPECT_TRUE(sent.with_opcode(BLE_BOOK_DOWNLOAD_DONE).empty());
    ASSERT_TRUE(wait_until([&] { return files_below(dest).empty(); }));
}

// The body of the child process that the kill test below starts: it downloads until killed.
TEST(BookDownloadChild, DownloadUntilKilled) {
    // The variable carries the parent's temporary folder and also works as the switch: in an
    // ordinary run of the test program it is unset and this test is skipped.
    const QByteArray where = qgetenv("VANTOLI_BOOK_CHILD_ROOT");
    if (where.isEmpty()) GTEST_SKIP() << "runs only as the child of the kill test";
    const fs::path r = where.toStdString();
    BookLibraryServiceOptions o;
    // Must be the same path below the root as the fixture's db_file, since the parent test writes
    // the catalogue there for this process to read.
    o.books_db_file = r / "data/app/books_db.json";
    o.book_covers_dir = r / "cache/covers";
    o.book_playlists_dir = r / "cache/playlists";
    o.remote_db_url = "http://127.0.0.1:9/none.json";
    BookLibraryService svc(nullptr, o);
    ASSERT_TRUE(svc.wait_catalogue_loaded(HANG_GUARD_SEC));
    svc.download_book_to_folder(book_uid_base("k"), qpath(r / "Downloads"));
    std::puts("downloading");
    std::fflush(stdout);
    // Never returns, so the service is not destroyed and its orderly cancelling never runs;
    // whatever lies on the disk is what a sudden death leaves.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST_F(BookDownloadTest, KilledMidChapterNeverCountsThePartialChapter) {
    const QByteArray a = TestHttpServer::pattern_bytes(100000, 51);
    const QByteArray b = TestHttpServer::pattern_bytes(600000, 52);
    srv.serve_bytes("/k/a", a);
    TestHttpRoute slow;
    slow.body = b;
    // At this rate the 600000 bytes take about four seconds. The parent kills the child soon after
    // the first 100000, about 0.7 seconds in, which leaves a wide margin before the chapter could
    // be complete.
    slow.bytes_per_second = 150000;
    slow.switch_after_requests = 2;  // the child's size query and transfer
    auto fast = std::make_shared<TestHttpRoute>();
    fast->body = b;
    slow.then = fast;
    srv.serve("/k/b", slow);
    write_catalogue("[" + catalogue_entry("k", "", "Killed", {{"A", srv.url("/k/a")}, {"B", srv.url("/k/b")}}) + "]");

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VANTOLI_BOOK_CHILD_ROOT", qpath(root));
    child.setProcessEnvironment(env);
    // Runs this same test program again, with a filter that selects only the child's test.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=BookDownloadChild.DownloadUntilKilled"});
    ASSERT_TRUE(child.waitForStarted(HANG_GUARD_MS));
    ASSERT_TRUE(wait_until([&] { return srv.bytes_sent("/k/b") > 100000; }));
    child.kill();
    // The child has to be gone before its files are examined, or it could still be writing while
    // they are read.
    ASSERT_TRUE(child.waitForFinished(HANG_GUARD_MS));
    // The first chapter is whole; the second exists only as a partial file that counts for nothing.
    EXPECT_EQ(file_bytes(dest / "Killed/01 - A.mp3"), a);
    EXPECT_FALSE(fs::exists(dest / "Killed/02 - B.mp3"));

    // The parent's own service starts only now, so the two processes never work on the book folder
    // at the same time. It also resets the counters, and the byte comparison below therefore
    // covers this download alone.
    start();
    const auto a_sent = srv.bytes_sent("/k/a");
    download("k", dest);
    ASSERT_TRUE(wait_library(BLE_BOOK_DOWNLOAD_DONE));
    EXPECT_EQ(srv.bytes_sent("/k/a"), a_sent);
    EXPECT_EQ(file_bytes(dest / "Killed/02 - B.mp3"), b);
    // The exact list also shows that the partial file left by the killed process does not survive
    // the next download.
    EXPECT_EQ(files_below(dest),
              (std::vector<std::string>{"Killed/01 - A.mp3", "Killed/02 - B.mp3", "Killed/Killed.m3u8"}));
}

TEST_F(BookDownloadTest, HostileCatalogueTouchesNothingOutside) {
    srv.serve_bytes("/h/1", "chapter one");
    srv.serve_bytes("/h/cover", "not an image");
    const fs::path secret = root / "secret.txt";
    write_text(secret, "do not copy");
    // Of the first book's five chapters only the first can be fetched; the others are two local
    // files, an address with an upper-case scheme and one carrying a line break with an extra
    // header. The second book tries a name of dots and an .exe in the query.
    write_catalogue("[" +
                    catalogue_entry("../../../../evil", "../..", "..",
                                    {{"../../../x", srv.url("/h/1")},
                                     {"a", "file://" + secret.string()},
                                     {"b", secret.string()},
                                     {"c", "HTTP://127.0.0.1:1/x"},
                                     {"d", srv.url("/h/1") + "\r\nX-Injected: 1"}},
                                    secret.string()) +
                    "," + catalogue_entry("..", "", "..", {{"x", srv.url("/h/1?name=a.exe")}}, srv.url("/h/cover")) + "]");
    start();
    // The destination lies one level down, so a name that climbs a single step lands in jail
    // beside dest and is caught by the first check. Longer climbs that stay below root are caught
    // by the last loop.
    const fs::path jail = root / "jail";
    const fs::path inside = jail / "dest";
    download("../../../../evil", inside);
    ASSERT_TRUE(wait_end(1));
    download("..", inside);
    ASSERT_TRUE(wait_end(2));
    ASSERT_TRUE(wait_library(BLE_STATE, 2));
    ASSERT_TRUE(settle());
    ASSERT_EQ(from_library(0, BLE_BOOK_DOWNLOAD_DONE).size(), 2u);
    // Unusable chapters still count as positions, so the start announces 5 although only one
    // chapter is fetched.
    EXPECT_EQ(test::items(from_library(0, BLE_BOOK_DOWNLOAD_STARTED)[0]).at(1), 5);
    for (const std::string& f : files_below(jail)) EXPECT_EQ(f.rfind("dest/", 0), 0u) << f;
    const auto written = files_below(inside);
    EXPECT_EQ(written.size(), 5u);  // two chapters, one cover, two playlists
    for (const std::string& f : written) EXPECT_NE(file_bytes(inside / f), "do not copy") << f;
    // A title of dots falls back to the name "file", and the .exe in the query does not reach the
    // chapter's extension. The cover, whose bytes are no image, is stored as .img.
    EXPECT_TRUE(fs::exists(inside / "file/01 - x.mp3"));
    EXPECT_TRUE(fs::exists(inside / "file/file.img"));
    EXPECT_EQ(read_text(secret), "do not copy");
    for (const std::string& f : files_below(root)) {
        const bool expected = f.rfind("jail/", 0) == 0 || f.rfind("data/", 0) == 0 ||
                              f.rfind("cache/", 0) == 0 || f == "secret.txt";
        EXPECT_TRUE(expected) << f;
    }
    // Only the one usable chapter is listed; nothing was asked of a local file or a bad address.
    const auto handed = playlists.handed();
    ASSERT_EQ(handed.size(), 4u);
    // Three lines: the header, one entry line and one path. There is no cover line, because this
    // book's cover was a local path and was not taken.
    EXPECT_EQ(std::count(handed[0].file_text.begin(), handed[0].file_text.end(), '\n'), 3);
    EXPECT_EQ(handed[0].file_text.find("secret"), std::string::npos);
    for (const auto& r : srv.requests()) EXPECT_EQ(r.header("x-injected"), std::nullopt);
}

}  // namespace
}  // namespace vantoli
