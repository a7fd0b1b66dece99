// The catalogue side of the book library: file names and other pure rules, the catalogue and
// metadata files, the snapshot and state blob, the remote refresh and the service's lifecycle.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <QDir>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

#include <thread>

#include "book_library_fixture.h"
#include "support/file_lease.h"
#include "support/qt_printers.h"
#include "support/recording_logger.h"
#include "support/stored_blobs.h"
#include "support/wait.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/event.h"
#include "vantoli/core/json_text.h"

namespace vantoli {
namespace {

using json = nlohmann::ordered_json;
using test::BookLibraryTest;
using test::file_bytes;
using test::qpath;
namespace fs = std::filesystem;

TEST(BookFileNames, SanitizeTable) {
    const QString long200(200, u'a');
    struct Case {
        QString name, fallback, want;
    } cases[] = {
        {" Part 1: Intro? ", "file", "Part 1_ Intro_"},
        {"a\tb", "file", "a_b"},
        {"x  /  y", "file", "x _ y"},
        {"", "file", "file"},
        {"   ", "chapter_03", "chapter_03"},
        {"   ", "  ", ""},
        {"", "", "file"},
        {"a<b>c\"d|e*f\\g", "file", "a_b_c_d_e_f_g"},
        {QString("bell") + QChar(7) + "x" + QChar(0x85) + "y", "file", "bell_x_y"},
        {"..", "file", "file"},
        {". .", "chapter_01", "chapter_01"},
        {".hidden", "file", ".hidden"},
        {"Глава   первая", "file", "Глава первая"},
        {long200, "file", QString(180, u'a')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BookLibraryService::_sanitize_filename(c.name, c.fallback), c.want) << c.name.toStdString();
    // Code points, not UTF-16 units, are counted.
    QString emoji;
    for (int i = 0; i < 200; ++i) emoji += QString::fromUcs4(U"\U0001F600", 1);
    EXPECT_EQ(BookLibraryService::_sanitize_filename(emoji).toUcs4().size(), 180);
}

TEST(BookFileNames, PageAddressBecomesRawAddress) {
    const QString raw = codehost_raw_base();
    const QString page = codehost_page_host();
    struct Case {
        QString in, out;
    } cases[] = {
        {"  https://" + page + "owner/repo/blob/main/lib/books_db.json?x=1 ",
         raw + "owner/repo/main/lib/books_db.json?x=1"},
        {raw + "owner/repo/main/books_db.json", raw + "owner/repo/main/books_db.json"},
        {"https://" + page + "owner/repo/tree/main/books_db.json",
         "https://" + page + "owner/repo/tree/main/books_db.json"},
        {"https://elsewhere.example/owner/repo/blob/main/x.json",
         "https://elsewhere.example/owner/repo/blob/main/x.json"},
        {"https://a.example/blob/x/" + page + "owner/repo", "https://a.example/blob/x/" + page + "owner/repo"},
        {"   ", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(_github_blob_to_raw(c.in), c.out) << c.in.toStdString();
}

TEST(BookFileNames, UidsAndDigests) {
    EXPECT_EQ(book_uid_base("example-1"), 656183482);
    EXPECT_EQ(_sha1_bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(_sha1_bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(BookFileNames, MetadataFromDictTable) {
    const BooksDbMeta def{"", "", "", "", 0.0, ""};
    struct Case {
        const char* text;
        bool ok;
        BooksDbMeta want;
    } cases[] = {
        {"null", true, def},
        {"{}", true, def},
        {"0", true, def},
        {R"({"etag": " e ", "updated_at_utc": "1.5"})", true, {" e ", "", "", "", 1.5, ""}},
        {R"({"sha1": 5, "url": true, "updated_at_utc": 7})", true, {"", "", "5", "True", 7.0, ""}},
        {R"({"etag": false, "updated_at_utc": null, "last_download_dir": "/d"})", true, {"", "", "", "", 0.0, "/d"}},
        {R"({"updated_at_utc": "abc"})", false, def},
        {R"({"updated_at_utc": "0x10"})", false, def},
        {R"({"updated_at_utc": [1]})", false, def},
        {"[1]", false, def},
        {"\"x\"", false, def},
    };
    for (const Case& c : cases) {
        const json d = json::parse(c.text);
        if (c.ok)
            EXPECT_EQ(BooksDbMeta::from_dict(d), c.want) << c.text;
        else
            EXPECT_THROW(BooksDbMeta::from_dict(d), Error) << c.text;
    }
}

TEST(BookFileNames, ProgressPacerKeepsEdgesAndThinsTheRest) {
    ProgressPacer p(0.1);
    EXPECT_TRUE(p.allow(0, 1000, 10.00));     // first of the chapter
    EXPECT_FALSE(p.allow(100, 1000, 10.01));  // too soon
    EXPECT_FALSE(p.allow(200, 1000, 10.05));
    EXPECT_TRUE(p.allow(300, 1000, 10.11));   // a tenth of a second later
    EXPECT_FALSE(p.allow(400, 1000, 10.12));
    EXPECT_TRUE(p.allow(1000, 1000, 10.13));  // last of the chapter
    p.next_chapter();
    EXPECT_TRUE(p.allow(0, 0, 10.14));        // first of the next one, unknown size
    EXPECT_FALSE(p.allow(5, 0, 10.15));
}

// ---------------------------------------------------------------------------------------------

TEST_F(BookLibraryTest, FreshFolderGetsTheExampleCatalogue) {
    auto svc = make();
    // The catalogue is there at once; its file and metadata are written off the start's way.
    EXPECT_EQ(books_of(*svc).size(), 1);
    ASSERT_TRUE(svc->wait_idle(10.0));
    ASSERT_TRUE(fs::exists(db_file));
    const QVariantList books = books_of(*svc);
    ASSERT_EQ(books.size(), 1);
    const QVariantMap b = books[0].toMap();
    EXPECT_EQ(b.value("uid").toLongLong(), 656183482);
    EXPECT_EQ(b.value("id"), "example-1");
    EXPECT_EQ(b.value("title"), "Example Book");
    EXPECT_EQ(b.value("author"), "Unknown");
    EXPECT_EQ(b.value("genres").toList(), QVariantList{"Demo"});
    EXPECT_EQ(b.value("chapters").toList().size(), 2);
    EXPECT_EQ(b.value("reader"), "");

    const QString remote = QString::fromStdString(srv.url("/books_db.json"));
    const QString sha = _sha1_bytes(file_bytes(db_file));
    // The metadata file: two-space indent, non-ASCII as itself, no line break at the end.
    EXPECT_EQ(file_bytes(meta_file()),
              "{\n  \"etag\": \"\",\n  \"last_modified\": \"\",\n  \"sha1\": \"" + sha.toUtf8() +
                  "\",\n  \"url\": \"" + remote.toUtf8() +
                  "\",\n  \"updated_at_utc\": 0.0,\n  \"last_download_dir\": \"\"\n}");
    EXPECT_EQ(svc->export_state_bytes(),
              "{\"meta\": {\"etag\": \"\", \"last_modified\": \"\", \"sha1\": \"" + sha.toUtf8() +
                  "\", \"url\": \"" + remote.toUtf8() +
                  "\", \"updated_at_utc\": 0.0, \"last_download_dir\": \"\"}}");
    EXPECT_EQ(svc->get_last_download_dir(), "");
    // Written in the layout of the metadata file, the description's line feeds as escapes.
    const std::string text = read_text(db_file);
    EXPECT_NE(text.find("    {\n      \"id\": \"example-1\",\n"), std::string::npos);
    EXPECT_NE(text.find("\"genres\": [\n        \"Demo\"\n      ],"), std::string::npos);
    EXPECT_NE(text.find("Book Library.\\n\\nEdit books_db.json"), std::string::npos);
}

TEST_F(BookLibraryTest, EmptyOrNoRemoteAddressGivesTheDefault) {
    auto o = options();
    o.remote_db_url = "   ";
    auto svc = make(o);
    EXPECT_EQ(svc->remote_url(), _github_blob_to_raw(BookLibraryService::DEFAULT_REMOTE_DB_URL()));
    EXPECT_FALSE(BookLibraryService::is_catalogue_configured(svc->remote_url())) << "a default build has none";
}

TEST_F(BookLibraryTest, CatalogueLoadRules) {
    write_catalogue(R"([
      {"id": "b", "title": "Zeta", "author": "bob", "uid": 5,
       "chapters": [{"title": "", "url": "https://h.example/1.mp3"}, {"title": "no url"}, 0]},
      {"title": "Alpha", "author": "Alice", "genres": ["x", "", " y "]},
      {"id": "dup", "title": "Same", "author": "carol"},
      {"id": "dup", "title": "Same", "author": "Carol"},
      "not a book",
      {"chapters": 5},
      {"genres": 3},
      {"chapters": ["x"]},
      null,
      {"author": "  "}
    ])");
    auto svc = make();
    const QVariantList books = books_of(*svc);
    QStringList order;
    for (const QVariant& b : books) order << b.toMap().value("author").toString() + "/" + b.toMap().value("id").toString();
    // Sorted without regard to case, ties keep their file order; unreadable entries are gone.
    EXPECT_EQ(order, (QStringList{"/book", "/book", "Alice/Alpha", "bob/b", "carol/dup", "Carol/dup"}));
    const QVariantMap bob = books[3].toMap();
    EXPECT_EQ(bob.value("uid").toLongLong(), book_uid_base("b"));  // the stored "uid" changes nothing
    const QVariantList ch = bob.value("chapters").toList();
    ASSERT_EQ(ch.size(), 1);
    EXPECT_EQ(ch[0].toMap().value("title"), "https://h.example/1.mp3");
    EXPECT_EQ(books[2].toMap().value("genres").toList(), (QVariantList{"x", "y"}));
    // Equal ids: the first in order keeps the digest value, the next takes the following number.
    EXPECT_EQ(books[4].toMap().value("uid").toLongLong(), book_uid_base("dup"));
    EXPECT_EQ(books[5].toMap().value("uid").toLongLong(), book_uid_base("dup") + 1);
    EXPECT_EQ(books[1].toMap().value("uid").toLongLong(), books[0].toMap().value("uid").toLongLong() + 1);
}

TEST_F(BookLibraryTest, UnreadableCatalogueGivesAnEmptyLibraryAndStaysOnDisk) {
    const std::string cases[] = {
        "\xEF\xBB\xBF{\"books\": [{\"id\": \"x\"}]}",  // byte-order mark
        "{\"books\": [",                                // cut
        "{\"books\": {\"id\": \"x\"}}",                 // not a list
        "\"text\"",
        "[{\"id\": \"\xff\xfe\"}]",                      // invalid UTF-8
    };
    for (const std::string& text : cases) {
        fs::remove(meta_file());
        write_catalogue(text);
        auto svc = make();
        EXPECT_TRUE(books_of(*svc).isEmpty()) << text;
        EXPECT_EQ(read_text(db_file), text);
        // The digest of the file on disk is stored all the same.
        EXPECT_EQ(svc->meta().sha1, _sha1_bytes(QByteArray::fromStdString(text)));
        // Its metadata file is written by the start's worker: once that is done, so that it
        // cannot land after the next case removed it.
        ASSERT_TRUE(svc->wait_idle(10.0));
    }
}

TEST_F(BookLibraryTest, DamagedMetadataFileIsReplacedAtOnce) {
    fs::create_directories(db_file.parent_path());
    write_text(meta_file(), R"({"etag": "e", "url": "", "updated_at_utc": "abc", "last_download_dir": "/x"})");
    auto svc = make();
    const BooksDbMeta m = svc->meta();
    EXPECT_EQ(m.etag, "");
    EXPECT_EQ(m.last_download_dir, "");
    EXPECT_EQ(m.url, svc->remote_url());
    EXPECT_FALSE(m.sha1.isEmpty());
    // Written by the start's worker.
    ASSERT_TRUE(svc->wait_idle(10.0));
    EXPECT_NE(read_text(meta_file()).find("\"sha1\": \"" + m.sha1.toStdString()), std::string::npos);

    write_text(meta_file(), R"({"etag": "kept", "url": "", "sha1": "s", "last_download_dir": "/y"})");
    auto again = make();
    EXPECT_EQ(again->meta().etag, "kept");
    EXPECT_EQ(again->meta().url, again->remote_url());
    EXPECT_EQ(again->get_last_download_dir(), "/y");
}

// ---------------------------------------------------------------------------------------------
// State blob.

TEST_F(BookLibraryTest, ImportTable) {
    auto svc = make_started();
    const QString remote = svc->remote_url();
    struct Case {
        QByteArray blob;
        bool ok;
    } cases[] = {
        {"", true},       {"null", true},         {"[]", true},         {"0", true},
        {"{}", true},     {"{\"meta\": {}}", true}, {"{\"meta\": 0}", true},
        {"not json", false}, {"[1]", false},      {"{\"meta\": 5}", false},
        {"{\"meta\": {\"updated_at_utc\": \"abc\"}}", false},
        {"\xEF\xBB\xBF{}", false},
    };
    for (const Case& c : cases) {
        // Something to lose: validators and a download folder.
        ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"etag": "e1", "sha1": "s1", "updated_at_utc": 2.5}})"));
        ASSERT_TRUE(svc->wait_idle(30.0));
        const QByteArray file_before = file_bytes(meta_file());
        const auto states_before = sent.with_opcode(BLE_STATE).size();
        EXPECT_EQ(svc->import_state_bytes(c.blob), c.ok) << c.blob.constData();
        ASSERT_TRUE(svc->wait_idle(30.0));
        const BooksDbMeta m = svc->meta();
        if (c.ok) {
            EXPECT_EQ(m, (BooksDbMeta{"", "", "", remote, 0.0, m.last_download_dir})) << c.blob.constData();
            EXPECT_EQ(sent.with_opcode(BLE_STATE).size(), states_before + 1);
            EXPECT_EQ(sent.with_opcode(BLE_STATE).back().items().at(1), "import");
        } else {
            EXPECT_EQ(m.etag, "e1") << c.blob.constData();
            EXPECT_EQ(file_bytes(meta_file()), file_before);
            EXPECT_EQ(sent.with_opcode(BLE_STATE).size(), states_before);
        }
    }
}

// The state file's blob is this program's own: read as its writer writes it, or damage. A value
// the writer never writes (a text of another kind, a key missing, a time that is no finite number,
// a document that is not the writer's) changes nothing: the metadata, its file and the events stay
// as they were, and the gateway hands the blob to storage.
TEST_F(BookLibraryTest, AStoredBlobIsReadAsItsWriterWritesItOrIsDamage) {
    auto svc = make_started();
    ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"etag": "e2", "sha1": "s2", "updated_at_utc": 7.5}})"));
    const QByteArray written = svc->export_state_bytes();
    const auto with = [&written](const QByteArray& from, const QByteArray& to) { return test::changed(written, from, to); };
    struct Case {
        const char* what;
        QByteArray blob;
        BlobRead::Outcome outcome;
    };
    constexpr auto Read = BlobRead::Outcome::Read;
    constexpr auto Damaged = BlobRead::Outcome::Damaged;
    const Case cases[] = {
        {"as written", written, Read},
        {"an empty blob: nothing stored", QByteArray(), Read},
        {"a validator as a number", with("\"etag\": \"e2\"", "\"etag\": 2"), Damaged},
        {"a validator of null", with("\"sha1\": \"s2\"", "\"sha1\": null"), Damaged},
        {"no address", with("\"url\": ", "\"u\": "), Damaged},
        {"a time as text", with("\"updated_at_utc\": 7.5", "\"updated_at_utc\": \"7.5\""), Damaged},
        {"a time past the double range", with("\"updated_at_utc\": 7.5", "\"updated_at_utc\": 1e400"), Damaged},
        {"a time of NaN", with("\"updated_at_utc\": 7.5", "\"updated_at_utc\": NaN"), Damaged},
        {"metadata as a list", "{\"meta\": []}", Damaged},
        {"no metadata", "{}", Damaged},
        {"a list", "[]", Damaged},
        {"not JSON", written.left(written.size() - 1), Damaged},
        {"a text that is not UTF-8", with("\"etag\": \"e2\"", "\"etag\": \"e\xff\""), Damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"etag": "e1", "sha1": "s1", "updated_at_utc": 2.5}})"));
        // Its metadata file written (on the save thread) before the blob is read.
        ASSERT_TRUE(svc->wait_idle(30.0));
        const QByteArray file_before = file_bytes(meta_file());
        const auto states_before = sent.with_opcode(BLE_STATE).size();
        EXPECT_EQ(svc->import_stored_state(c.blob).outcome, c.outcome);
        ASSERT_TRUE(svc->wait_idle(30.0));
        if (c.outcome == Read) {
            EXPECT_EQ(svc->meta().etag, c.blob.isEmpty() ? "" : "e2");
            EXPECT_EQ(sent.with_opcode(BLE_STATE).size(), states_before + 1);
        } else {
            EXPECT_EQ(svc->meta().etag, "e1");
            EXPECT_EQ(svc->meta().updated_at_utc, 2.5);
            EXPECT_EQ(file_bytes(meta_file()), file_before);
            EXPECT_EQ(sent.with_opcode(BLE_STATE).size(), states_before);
        }
    }
}

TEST_F(BookLibraryTest, StateBlobRoundTripAndAddressRules) {
    write_catalogue(R"([{"id": "empty", "title": "Nothing Inside"}])");
    auto svc = make_started();
    // A download folder with Cyrillic letters, chosen by a download request.
    const fs::path books = root / "Книги";
    svc->download_book_to_folder(book_uid_base("empty"), qpath(books));
    ASSERT_TRUE(sent.wait_opcode(BLE_BOOK_DOWNLOAD_FAILED));  // a book without chapters
    const QByteArray blob = svc->export_state_bytes();
    EXPECT_TRUE(blob.contains("\"last_download_dir\": \"" + qpath(books).toUtf8() + "\""));
    ASSERT_TRUE(svc->import_state_bytes(blob));
    EXPECT_EQ(svc->export_state_bytes(), blob);

    // A stored address wins, after the page-to-raw rewrite; the stored download folder does not.
    const QString page = "https://" + codehost_page_host() + "o/r/blob/main/books_db.json";
    ASSERT_TRUE(svc->import_state_bytes(
        "{\"meta\": {\"url\": \"" + page.toUtf8() + "\", \"last_download_dir\": \"/elsewhere\", "
        "\"etag\": \"a\xff\"}}"));
    EXPECT_EQ(svc->remote_url(), codehost_raw_base() + "o/r/main/books_db.json");
    EXPECT_EQ(svc->meta().url, svc->remote_url());
    EXPECT_EQ(svc->get_last_download_dir(), qpath(books));
    EXPECT_EQ(svc->meta().etag, QString("a") + QChar(0xFFFD));

    // An empty stored address keeps the current one.
    ASSERT_TRUE(svc->import_state_bytes("{\"meta\": {\"url\": \"\"}}"));
    EXPECT_EQ(svc->remote_url(), codehost_raw_base() + "o/r/main/books_db.json");

    // A restart reads the metadata file back, once it has been written.
    ASSERT_TRUE(svc->wait_idle(30.0));
    auto o = options();
    o.remote_db_url = "http://127.0.0.1:9/other.json";
    auto next = make(o);
    EXPECT_EQ(next->get_last_download_dir(), qpath(books));
    EXPECT_EQ(next->meta().url, codehost_raw_base() + "o/r/main/books_db.json");
}

TEST_F(BookLibraryTest, NothingIsSentBeforeStartOrAfterStop) {
    auto svc = make();
    EXPECT_TRUE(svc->import_state_bytes("{}"));
    EXPECT_EQ(svc->snapshot_state().value("books").toList().size(), 1);
    svc->stop();
    svc->stop();
    // A stop ends no save: this library still writes the metadata file of the same folder (its
    // start's digest, its import), and a late write would land over the next library's.
    ASSERT_TRUE(svc->wait_idle(30.0));

    auto started = make_started();
    started->stop();
    EXPECT_TRUE(started->import_state_bytes(R"({"meta": {"etag": "after-stop"}})"));
    started->add_book_to_new_playlist(12345);
    started->download_book_to_folder(12345, "/tmp");
    started->request_cover(656183482);
    EXPECT_TRUE(started->wait_idle(10));
    EXPECT_NE(read_text(meta_file()).find("after-stop"), std::string::npos);
    EXPECT_TRUE(sent.all().empty());
}

// ---------------------------------------------------------------------------------------------
// Remote refresh.

const char* const REMOTE_CATALOGUE =
    R"({"books": [{"id": "r1", "title": "Remote One", "author": "Ann"},
                  {"id": "r2", "title": "Remote Two", "author": "Ben"}]})";

TEST_F(BookLibraryTest, RefreshReplacesTheCatalogueAndKeepsValidators) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE, "\"v1\"", "Wed, 01 Jan 2025 00:00:00 GMT");
    srv.route("/books_db.json").honor_validators = true;
    auto svc = make();
    ASSERT_TRUE(svc->refresh_remote_db(false, 5.0));
    ASSERT_EQ(books_of(*svc).size(), 2);
    EXPECT_EQ(read_text(db_file), REMOTE_CATALOGUE);
    BooksDbMeta m = svc->meta();
    EXPECT_EQ(m.etag, "\"v1\"");
    EXPECT_EQ(m.last_modified, "Wed, 01 Jan 2025 00:00:00 GMT");
    EXPECT_EQ(m.sha1, _sha1_bytes(REMOTE_CATALOGUE));
    EXPECT_GT(m.updated_at_utc, 1.6e9);

    // An unforced refresh asks conditionally; 304 changes nothing, not even the metadata file.
    ASSERT_TRUE(svc->wait_idle(30.0));
    const auto meta_time = fs::last_write_time(meta_file());
    const ino_t meta_inode = test::inode_of(meta_file());
    EXPECT_FALSE(svc->refresh_remote_db(false, 5.0));
    ASSERT_TRUE(svc->wait_idle(30.0));
    auto reqs = srv.requests("/books_db.json");
    EXPECT_EQ(reqs.back().header("if-none-match"), "\"v1\"");
    EXPECT_EQ(reqs.back().header("if-modified-since"), "Wed, 01 Jan 2025 00:00:00 GMT");
    EXPECT_EQ(fs::last_write_time(meta_file()), meta_time);
    EXPECT_EQ(test::inode_of(meta_file()), meta_inode);
    EXPECT_EQ(svc->meta(), m);
    // Every request carries the service's four headers.
    EXPECT_EQ(reqs.back().header("accept-language"), "en-US,en;q=0.9,ru;q=0.8");
    EXPECT_EQ(reqs.back().header("connection"), "keep-alive");
    EXPECT_NE(reqs.back().header("user-agent").value_or("").find("Chrome/121.0.0.0"), std::string::npos);

    // A forced refresh sends no validators and rewrites the same content.
    EXPECT_TRUE(svc->refresh_remote_db(true, 5.0));
    reqs = srv.requests("/books_db.json");
    EXPECT_FALSE(reqs.back().header("if-none-match").has_value());
    EXPECT_FALSE(reqs.back().header("if-modified-since").has_value());
    EXPECT_GE(svc->meta().updated_at_utc, m.updated_at_utc);
}

// A start whose save, once begun, waits until `release` is set (at the latest when this goes).
struct HeldStartSave {
    std::shared_ptr<Event> held = std::make_shared<Event>();
    std::shared_ptr<Event> release = std::make_shared<Event>();
    std::shared_ptr<void> release_at_the_end{nullptr, [r = release](void*) { r->set(); }};

    BookLibraryServiceOptions options(BookLibraryServiceOptions o) const {
        o.before_start_save = [h = held, r = release] {
            h->set();
            r->wait();
        };
        return o;
    }
};

// The start writes the example catalogue and its metadata on the save thread. A save asked for
// while that thread is held (a refresh's, an import's) comes after it, and the files end as the
// newest state has them: the start writes no example over a refreshed catalogue, and the
// metadata file holds what the service holds.
TEST_F(BookLibraryTest, TheStartsSaveWritesNothingOverANewerSave) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE, "\"v1\"");
    const struct {
        const char* what;
        std::function<void(BookLibraryService&)> save;
        const char* catalogue;  // the catalogue file's text at the end; null: the example's
    } cases[] = {
        {"a refresh", [](BookLibraryService& s) { ASSERT_TRUE(s.refresh_remote_db(false, 5.0)); }, REMOTE_CATALOGUE},
        {"an import",
         [](BookLibraryService& s) { ASSERT_TRUE(s.import_state_bytes(R"({"meta": {"etag": "imported"}})")); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(db_file);
        fs::remove(meta_file());
        // The start's save waits until the newer save has been asked for.
        const HeldStartSave start_save;
        auto svc = make(start_save.options(options()));
        ASSERT_TRUE(start_save.held->wait_for(30.0));
        c.save(*svc);
        const ino_t db_inode = test::inode_of(db_file);
        if (c.catalogue) {
            EXPECT_NE(db_inode, 0u) << "the refresh stores its catalogue itself";
        }
        EXPECT_FALSE(fs::exists(meta_file())) << "a save went before the start's";

        start_save.release->set();
        ASSERT_TRUE(svc->wait_idle(30.0));
        const BooksDbMeta meta = svc->meta();
        EXPECT_EQ(meta.etag, c.catalogue ? "\"v1\"" : "imported");
        EXPECT_EQ(BooksDbMeta::from_dict(nlohmann::ordered_json::parse(read_text(meta_file()))), meta);
        if (c.catalogue) {
            EXPECT_EQ(test::inode_of(db_file), db_inode) << "the catalogue file was written again";
            EXPECT_EQ(read_text(db_file), c.catalogue);
        } else {
            // No save before wrote a catalogue file: the start's is the example.
            EXPECT_NE(read_text(db_file).find("\"id\": \"example-1\""), std::string::npos);
        }
    }
}

// A refresh that has to hash the catalogue file (its metadata holds no digest) does so without
// the lock the bus thread's snapshots, exports and imports take: held in that read by a lease on
// the file, it holds none of them up.
TEST_F(BookLibraryTest, TheCataloguesDigestIsTakenWithoutTheLockTheBusTakes) {
    write_catalogue(R"([{"id": "local"}])");
    auto svc = make();
    ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"etag": "e"}})"));  // no digest
    ASSERT_TRUE(svc->wait_idle(30.0));
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto lease = std::make_unique<test::FileLease>(db_file.string());
    ASSERT_TRUE(lease->held());
    std::optional<bool> refreshed;
    std::thread refresh([&] { refreshed = svc->refresh_remote_db(false, 5.0); });
    ASSERT_TRUE(wait_until([&] { return lease->asked(); }, 30));

    const auto answered = std::make_shared<Event>();
    std::thread bus_side([svc, answered] {
        svc->snapshot_state();
        svc->export_state_bytes();
        svc->import_state_bytes(R"({"meta": {"etag": "meanwhile"}})");
        answered->set();
    });
    EXPECT_TRUE(answered->wait_for(30.0));
    EXPECT_TRUE(lease->within_break_time()) << "the lease ran out before the answers came";
    lease.reset();
    refresh.join();
    bus_side.join();
    EXPECT_EQ(refreshed, std::optional<bool>(true));
    EXPECT_EQ(books_of(*svc).size(), 2);
}

// The service's end waits for the saves asked for before it: the metadata file holds the last
// import once the service is gone.
TEST_F(BookLibraryTest, TheServicesEndWritesTheSavesAskedForBeforeIt) {
    const HeldStartSave start_save;
    auto svc = std::make_shared<BookLibraryService>(cache, start_save.options(options()));
    ASSERT_TRUE(start_save.held->wait_for(30.0));
    ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"etag": "at-the-end"}})"));
    start_save.release->set();
    svc.reset();
    ASSERT_TRUE(fs::exists(meta_file()));
    EXPECT_EQ(BooksDbMeta::from_dict(json::parse(read_text(meta_file()))).etag, "at-the-end");
    EXPECT_NE(read_text(db_file).find("\"id\": \"example-1\""), std::string::npos);
}

TEST_F(BookLibraryTest, UnforcedRefreshOfIdenticalBytesOnlyNotesTheVisit) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto svc = make();
    ASSERT_TRUE(svc->refresh_remote_db(false, 5.0));
    const double first = svc->meta().updated_at_utc;
    ASSERT_TRUE(svc->import_state_bytes(
        "{\"meta\": {\"etag\": \"abc\", \"sha1\": \"" + _sha1_bytes(REMOTE_CATALOGUE).toUtf8() + "\"}}"));
    // The visit's time is the clock's: the refresh comes once the clock has gone past the first.
    ASSERT_TRUE(wait_until([&] { return wall_clock_now() > first; }));
    EXPECT_FALSE(svc->refresh_remote_db(false, 5.0));
    const auto req = srv.requests("/books_db.json").back();
    EXPECT_EQ(req.header("if-none-match"), "abc");
    EXPECT_FALSE(req.header("if-modified-since").has_value());
    const BooksDbMeta m = svc->meta();
    EXPECT_EQ(m.etag, "abc");  // no ETag in the answer: the stored one stays
    EXPECT_GT(m.updated_at_utc, first);
    EXPECT_EQ(books_of(*svc).size(), 2);

    // An answer without ETag after a change empties the stored one.
    srv.serve_bytes("/books_db.json", R"([{"id": "only"}])");
    EXPECT_TRUE(svc->refresh_remote_db(false, 5.0));
    EXPECT_EQ(svc->meta().etag, "");
    EXPECT_EQ(books_of(*svc).size(), 1);
}

TEST_F(BookLibraryTest, BadRemoteCataloguesLeaveEverythingAsItWas) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto svc = make();
    ASSERT_TRUE(svc->refresh_remote_db(true, 5.0));
    ASSERT_TRUE(svc->wait_idle(30.0));
    const std::string before_file = read_text(db_file);
    const QByteArray before_meta = file_bytes(meta_file());
    const QVariantMap before_state = svc->snapshot_state();

    TestHttpRoute cut;
    cut.body = QByteArray(REMOTE_CATALOGUE) + QByteArray(4000, ' ');
    cut.drop_after = 100;
    TestHttpRoute short_body;
    short_body.body = QByteArray(REMOTE_CATALOGUE);
    short_body.short_body_at = 50;
    TestHttpRoute stalled;
    stalled.body = QByteArray(REMOTE_CATALOGUE);
    stalled.stall_after = 10;
    TestHttpRoute html;
    html.body = "<!doctype html><html><body>Moved</body></html>";
    html.content_type = "text/html";
    TestHttpRoute no_books;
    no_books.body = R"({"library": []})";
    TestHttpRoute bom;
    bom.body = "\xEF\xBB\xBF" + QByteArray(REMOTE_CATALOGUE);
    TestHttpRoute to_file;
    to_file.redirect_to = "file://" + db_file.string();
    // More than a catalogue may hold: refused on its announced length, before any byte is read.
    const fs::path huge = root / "huge.json";
    {
        std::ofstream(huge).put('[');
        fs::resize_file(huge, std::uintmax_t(BookLibraryService::MAX_CATALOGUE_BYTES) + 1);
    }
    TestHttpRoute oversized;
    oversized.file_path = huge.string();
    TestHttpRoute missing;
    missing.status = 404;
    TestHttpRoute broken;
    broken.status = 500;
    const std::pair<const char*, TestHttpRoute*> cases[] = {
        {"cut", &cut},         {"short", &short_body}, {"stalled", &stalled},
        {"html", &html},       {"no books", &no_books}, {"bom", &bom},
        {"file:", &to_file},   {"404", &missing},       {"500", &broken},
        {"oversized", &oversized},
    };
    for (const auto& [what, route] : cases) {
        srv.serve("/books_db.json", *route);
        EXPECT_ANY_THROW(svc->refresh_remote_db(true, 0.5)) << what;
        ASSERT_TRUE(svc->wait_idle(30.0));
        EXPECT_EQ(read_text(db_file), before_file) << what;
        EXPECT_EQ(file_bytes(meta_file()), before_meta) << what;
        // A refusal stands beside the catalogue kept (a later refresh's own test says how).
        QVariantMap state = svc->snapshot_state();
        state.remove("catalogue_refused");
        EXPECT_EQ(state, before_state) << what;
    }
    // An empty body is no catalogue either, but no failure.
    srv.serve_bytes("/books_db.json", "");
    EXPECT_FALSE(svc->refresh_remote_db(true, 5.0));
    EXPECT_EQ(read_text(db_file), before_file);
}

// A catalogue nested `levels` deep inside one book's title.
std::string nested_catalogue(int levels) {
    return R"({"books": [{"id": "deep", "title": )" + std::string(std::size_t(levels), '[') +
           std::string(std::size_t(levels), ']') + "}]}";
}

// A catalogue file refused for its size or its nesting leaves the library empty, logs why once,
// and the snapshot names the refusal; nesting up to the limit is still read. The file stays as
// it is, with its digest.
TEST_F(BookLibraryTest, ACatalogueFileRefusedIsLoggedOnceAndNamedInTheSnapshot) {
    const struct {
        const char* what;
        std::function<void()> write;
        QVariantMap refusal;  // empty: read as usual
    } cases[] = {
        {"too deep", [&] { write_catalogue(nested_catalogue(JSON_MAX_DEPTH)); },
         {{"source", "file"}, {"reason", "depth"}, {"limit", double(JSON_MAX_DEPTH)}}},
        {"as deep as may be", [&] { write_catalogue(nested_catalogue(JSON_MAX_DEPTH - 3)); }, {}},
        {"too large",
         [&] {
             write_catalogue("[");
             fs::resize_file(db_file, std::uintmax_t(BookLibraryService::MAX_CATALOGUE_BYTES) + 1);
         },
         {{"source", "file"}, {"reason", "size"}, {"limit", double(BookLibraryService::MAX_CATALOGUE_BYTES)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(meta_file());
        c.write();
        auto logger = std::make_shared<test::RecordingLogger>();
        auto o = options();
        o.logger = logger;
        auto svc = make(o);
        const QVariantMap snap = svc->snapshot_state();
        EXPECT_EQ(snap.value("catalogue_refused").toMap(), c.refusal);
        EXPECT_EQ(snap.value("books").toList().size(), c.refusal.isEmpty() ? 1 : 0);
        EXPECT_EQ(logger->matching(LogLevel::Warning, "[BOOKLIB] book catalogue refused: the catalogue file ").size(),
                  c.refusal.isEmpty() ? 0u : 1u);
        EXPECT_EQ(svc->meta().sha1.size(), 40);
        ASSERT_TRUE(svc->wait_idle(10.0));
    }
}

// A downloaded catalogue refused for its size, its nesting or a stalled body keeps the catalogue
// in use, logs why once, and the state the window gets names it; a catalogue taken afterwards
// takes the refusal away.
TEST_F(BookLibraryTest, ADownloadRefusedIsLoggedOnceAndTheStateSaysWhy) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto logger = std::make_shared<test::RecordingLogger>();
    auto o = options();
    o.logger = logger;
    o.startup_refresh_delay_sec = 3600;
    auto svc = make(o);
    svc->start(sent.fn());
    ASSERT_TRUE(svc->refresh_remote_db(true, 5.0));
    const QVariantList books = books_of(*svc);
    const fs::path huge = root / "huge.json";
    {
        std::ofstream(huge).put('[');
        fs::resize_file(huge, std::uintmax_t(BookLibraryService::MAX_CATALOGUE_BYTES) + 1);
    }
    TestHttpRoute announced;
    announced.file_path = huge.string();
    TestHttpRoute unannounced = announced;
    unannounced.no_content_length = true;
    TestHttpRoute stalled;
    stalled.body = QByteArray(REMOTE_CATALOGUE);
    stalled.stall_after = 10;
    TestHttpRoute deep;
    deep.body = QByteArray::fromStdString(nested_catalogue(JSON_MAX_DEPTH + 1));
    const struct {
        const char* what;
        TestHttpRoute* route;
        const char* reason;
        double limit;
    } cases[] = {
        {"announced too large", &announced, "size", double(BookLibraryService::MAX_CATALOGUE_BYTES)},
        {"too large", &unannounced, "size", double(BookLibraryService::MAX_CATALOGUE_BYTES)},
        {"stalled", &stalled, "stalled", 0.5},
        {"too deep", &deep, "depth", double(JSON_MAX_DEPTH)},
    };
    std::size_t warned = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        srv.serve("/books_db.json", *c.route);
        sent.clear();
        EXPECT_ANY_THROW(svc->refresh_remote_db(true, 0.5));
        const QVariantMap want{{"source", "download"}, {"reason", c.reason}, {"limit", c.limit}};
        EXPECT_EQ(svc->snapshot_state().value("catalogue_refused").toMap(), want);
        EXPECT_EQ(books_of(*svc), books);
        const auto states = sent.with_opcode(BLE_STATE);
        ASSERT_EQ(states.size(), 1u);
        EXPECT_EQ(states[0].items().value(1), "catalogue_refused");
        EXPECT_EQ(states[0].items().value(0).toMap().value("catalogue_refused").toMap(), want);
        const auto lines = logger->matching(LogLevel::Warning, "[BOOKLIB] book catalogue refused: the downloaded catalogue");
        EXPECT_EQ(lines.size(), ++warned);
    }
    srv.serve_bytes("/books_db.json", R"([{"id": "after"}])");
    ASSERT_TRUE(svc->refresh_remote_db(true, 5.0));
    EXPECT_FALSE(svc->snapshot_state().contains("catalogue_refused"));
    EXPECT_EQ(books_of(*svc).size(), 1);
}

// A large catalogue is read in parts side by side: the books come out as a read in one go
// gives them, in the order of their keys, entries with equal keys in the catalogue's order
// (their numbers one after another), unreadable entries left out wherever they stand.
TEST_F(BookLibraryTest, ALargeCatalogueReadsAsItWouldInOneGo) {
    nlohmann::ordered_json books = nlohmann::ordered_json::array();
    int readable = 0;
    for (int i = 0; i < 2345; ++i) {
        if (i % 97 == 5) {
            books.push_back({{"id", "bad-" + std::to_string(i)}, {"chapters", "not a list"}});
            continue;
        }
        // Every 400th entry is one more of a single key: they fall into different parts.
        const bool twin = i % 400 == 7;
        books.push_back({{"id", twin ? std::string("twin") : "b" + std::to_string(i)},
                         {"title", twin ? std::string("Same") : "T" + std::to_string(i % 13)},
                         {"author", twin ? std::string("Same") : "A" + std::to_string(i % 29)},
                         {"description", std::to_string(i)}});
        ++readable;
    }
    srv.serve_bytes("/books_db.json", QByteArray::fromStdString(nlohmann::ordered_json{{"books", books}}.dump()));
    auto svc = make();
    ASSERT_TRUE(svc->refresh_remote_db(true, 5.0));
    const QVariantList got = books_of(*svc);
    ASSERT_EQ(got.size(), readable);
    std::vector<int> twins;
    std::set<qlonglong> uids;
    for (qsizetype k = 0; k < got.size(); ++k) {
        const QVariantMap b = got[k].toMap();
        uids.insert(b.value("uid").toLongLong());
        if (b.value("id") == "twin") twins.push_back(b.value("description").toInt());
        if (k == 0) continue;
        const QVariantMap a = got[k - 1].toMap();
        const auto key = [](const QVariantMap& m) {
            return std::make_tuple(m.value("author").toString().toLower(), m.value("title").toString().toLower(),
                                   m.value("id").toString().toLower());
        };
        ASSERT_LE(key(a), key(b)) << k;
        if (key(a) == key(b)) {
            EXPECT_LT(a.value("description").toInt(), b.value("description").toInt()) << "equal keys keep the catalogue's order";
            EXPECT_EQ(b.value("uid").toLongLong(), a.value("uid").toLongLong() + 1) << "and take the next number";
        }
    }
    EXPECT_EQ(uids.size(), std::size_t(readable));
    EXPECT_EQ(twins, (std::vector<int>{7, 407, 807, 1207, 1607, 2007}));
}

TEST_F(BookLibraryTest, CatalogueWithoutContentLengthIsRead) {
    TestHttpRoute r;
    r.body = REMOTE_CATALOGUE;
    r.no_content_length = true;
    srv.serve("/books_db.json", r);
    auto svc = make();
    EXPECT_TRUE(svc->refresh_remote_db(false, 5.0));
    EXPECT_EQ(books_of(*svc).size(), 2);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle.

TEST_F(BookLibraryTest, StartUpRefreshAnnouncesTheNewCatalogue) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto svc = make();
    EXPECT_TRUE(sent.all().empty());  // the load at construction is never announced
    svc->start(sent.fn());
    ASSERT_TRUE(sent.wait_opcode(BLE_STATE));
    const auto st = sent.with_opcode(BLE_STATE);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].target, T_UI);
    EXPECT_EQ(st[0].corr, 0);
    EXPECT_EQ(st[0].items().at(1), "remote_updated");
    EXPECT_EQ(st[0].items().at(0).toMap().value("books").toList().size(), 2);
    EXPECT_TRUE(svc->wait_idle(10));
    // Forced: the same catalogue on the next start is announced again.
    svc->stop();
    svc->start(sent.fn());
    ASSERT_TRUE(sent.wait_opcode(BLE_STATE, 2));
    EXPECT_EQ(srv.request_count("/books_db.json"), 2);
}

// Every HTTP request of this process goes through a proxy for as long as it lives: the loopback
// test server, where a request for any address whatever then arrives.
class ProxiedThrough {
public:
    explicit ProxiedThrough(const std::string& proxy) {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            const char* v = std::getenv(name);
            _saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        ::setenv("http_proxy", proxy.c_str(), 1);
        ::setenv("https_proxy", proxy.c_str(), 1);
        ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
        for (const char* name : {"all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) ::unsetenv(name);
    }
    ~ProxiedThrough() {
        for (const auto& [name, value] : _saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> _saved;
};

TEST_F(BookLibraryTest, WithoutACatalogueNothingIsAskedAndThatIsLoggedOnce) {
    const ProxiedThrough proxy(srv.url(""));
    // The proxy catches what is asked: a catalogue at a reserved but configured name arrives.
    srv.serve_bytes("http://catalogue.example/books_db.json", REMOTE_CATALOGUE);
    auto configured = options();
    configured.remote_db_url = "http://catalogue.example/books_db.json";
    const auto first = make(configured);
    EXPECT_TRUE(first->refresh_remote_db(true));
    ASSERT_TRUE(first->wait_idle(30.0));  // its metadata written before the files go
    ASSERT_EQ(srv.request_count("http://catalogue.example/books_db.json"), 1);
    srv.reset_counters();
    fs::remove(db_file);
    fs::remove(fs::path(db_file.string() + ".meta.json"));

    auto logger = std::make_shared<test::RecordingLogger>();
    auto o = options();
    o.remote_db_url = "";  // the build's own address, under ".invalid"
    o.logger = logger;
    auto svc = make(o);
    EXPECT_FALSE(BookLibraryService::is_catalogue_configured(svc->remote_url()));
    svc->start(sent.fn());
    ASSERT_TRUE(svc->wait_idle(10));
    EXPECT_FALSE(svc->refresh_remote_db(false));
    EXPECT_FALSE(svc->refresh_remote_db(true));
    svc->stop();
    svc->start(sent.fn());
    ASSERT_TRUE(svc->wait_idle(10));
    // The address an earlier version stored in the state is not taken up either.
    ASSERT_TRUE(svc->import_state_bytes(R"({"meta": {"url": "http://catalogue.example/books_db.json"}})"));
    EXPECT_FALSE(svc->refresh_remote_db(true));

    EXPECT_EQ(srv.request_count(), 0);
    const auto lines = logger->matching(LogLevel::Info, "[BOOKLIB] no book catalogue is configured");
    EXPECT_EQ(lines.size(), 1u);
    EXPECT_TRUE(sent.with_opcode(BLE_ERROR).empty());
    EXPECT_EQ(books_of(*svc).size(), 1) << "the example catalogue stays";

    for (const char* url : {"https://catalogue.invalid/books_db.json", "http://a.b.INVALID/x.json", "http://invalid/x",
                            "", "  "})
        EXPECT_FALSE(BookLibraryService::is_catalogue_configured(url)) << url;
    for (const char* url : {"http://127.0.0.1:9/books_db.json", "https://books.example.org/db.json",
                            "https://invalid.example/db.json"})
        EXPECT_TRUE(BookLibraryService::is_catalogue_configured(url)) << url;
}

TEST_F(BookLibraryTest, StartUpRefreshFailureIsOneError) {
    srv.serve_status("/books_db.json", 404);
    auto svc = make();
    svc->start(sent.fn());
    ASSERT_TRUE(sent.wait_opcode(BLE_ERROR));
    EXPECT_TRUE(svc->wait_idle(10));
    const auto errors = sent.with_opcode(BLE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].items().at(0).toString().startsWith("Book library refresh failed: "));
    EXPECT_TRUE(sent.with_opcode(BLE_STATE).empty());
    EXPECT_EQ(books_of(*svc).size(), 1);
}

TEST_F(BookLibraryTest, StopBeforeTheStartUpRefreshPreventsIt) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto o = options();
    o.startup_refresh_delay_sec = 0.3;
    auto svc = make(o);
    svc->start(sent.fn());
    svc->stop();
    EXPECT_TRUE(svc->wait_idle(10));
    EXPECT_EQ(srv.request_count(), 0);
    EXPECT_TRUE(sent.all().empty());
}

TEST_F(BookLibraryTest, AStopEndsItsStartsWaitEvenWhenAStartFollowsAtOnce) {
    srv.serve_bytes("/books_db.json", REMOTE_CATALOGUE);
    auto o = options();
    o.startup_refresh_delay_sec = 0.3;
    auto svc = make(o);
    svc->start(sent.fn());
    svc->stop();
    svc->start(sent.fn());
    ASSERT_TRUE(sent.wait_opcode(BLE_STATE));
    EXPECT_TRUE(svc->wait_idle(10));
    // Only the second start refreshes: the first one's wait ended with its stop.
    EXPECT_EQ(srv.request_count("/books_db.json"), 1);
    EXPECT_EQ(sent.with_opcode(BLE_STATE).size(), 1u);
}

TEST_F(BookLibraryTest, StopDuringTheRefreshLetsItFinishSilently) {
    TestHttpRoute slow;
    slow.body = REMOTE_CATALOGUE;
    slow.bytes_per_second = 400;
    srv.serve("/books_db.json", slow);
    auto svc = make();
    svc->start(sent.fn());
    ASSERT_TRUE(srv.wait_for_requests(1, 10));
    svc->stop();
    EXPECT_TRUE(svc->wait_idle(20));
    EXPECT_EQ(read_text(db_file), REMOTE_CATALOGUE);
    EXPECT_TRUE(sent.all().empty());
}

// Another program's lease on the catalogue file holds the read at its open; the service's end
// still ends that read, long before the kernel would break the lease.
TEST_F(BookLibraryTest, TheServicesEndEndsAReadHeldByALease) {
    write_catalogue(R"({"books": []})");
    test::FileLease lease(db_file.string());
    ASSERT_TRUE(lease.held());
    auto svc = std::make_shared<BookLibraryService>(cache, options());
    auto read_over = std::make_shared<Event>();
    svc->when_catalogue_loaded([read_over] { read_over->set(); });
    ASSERT_TRUE(wait_until([&] { return lease.asked(); }, 30));
    svc.reset();
    EXPECT_TRUE(read_over->wait_for(30));
    EXPECT_TRUE(lease.within_break_time());
}

}  // namespace
}  // namespace vantoli
