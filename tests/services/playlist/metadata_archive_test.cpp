/*
 * The path from an archive download link to a track's metadata is followed here: the link is split
 * into item id and file name, the item's JSON document is fetched and remembered, the matching
 * file entry is looked up in it, and its members are written over a MetadataEntry. The first tests
 * call the parsing and applying steps directly. The MetadataArchiveServer tests point the
 * extractor at a local HTTP server whose request counts show whether an answer came from memory.
 * The base address and the memos are static state of TamselExtractor, so the fixture sets and
 * clears them around each test.
 */
#include <gtest/gtest.h>

#include <QStringEncoder>
#include <QTemporaryDir>

#include <thread>

#include "support/audio_gen.h"
#include "support/metadata_printers.h"
#include "support/test_http_server.h"
#include <nlohmann/json.hpp>
#include "vantoli/services/playlist/metadata_service.h"

namespace vantoli {
namespace {

TEST(MetadataArchiveRef, DownloadLinksOfTheArchiveOnly) {
    struct Case {
        QString url;
        std::optional<ArchiveRef> ref;
    };
    const auto ref = [](const char* id, const char* file) {
        return std::optional<ArchiveRef>(ArchiveRef{QString::fromUtf8(id), QString::fromUtf8(file)});
    };
    for (const Case& c : {
             Case{"https://PUBARCHIVE.org/Download/item/a.mp3", ref("item", "a.mp3")},
             Case{"  http://www.pubarchive.org/download/item/a.mp3  ", ref("item", "a.mp3")},
             Case{"https://pubarchive.org:443/download/item/a.mp3", std::nullopt},
             Case{"https://user@pubarchive.org/download/item/a.mp3", std::nullopt},
             Case{"https://pubarchive.org/details/item/a.mp3", std::nullopt},
             Case{"https://pubarchive.org/download/item", std::nullopt},
             Case{"https://other.org/download/item/a.mp3", std::nullopt},
             Case{"https://pubarchive.org/download//item//Disc%201//01.mp3/", ref("item", "Disc 1/01.mp3")},
             Case{"https://pubarchive.org/download/my%20item/a%2Fb.mp3?x=1#frag", ref("my item", "a/b.mp3")},
             Case{"https://pubarchive.org/download/a+b/c+d.mp3;type=x", ref("a+b", "c+d.mp3")},
             Case{"https://pubarchive.org/download/item/%20%20", std::nullopt},
             Case{"https://pubarchive.org/download/item/%FF.mp3", ref("item", "\xEF\xBF\xBD.mp3")},
             Case{"https://pubarchive.org/download/item/100%25%zz.mp3", ref("item", "100%%zz.mp3")},
             Case{"//pubarchive.org/download/item/a.mp3", ref("item", "a.mp3")},
             Case{"pubarchive.org/download/item/a.mp3", std::nullopt},
             Case{"https://[pubarchive.org/download/item/a.mp3", std::nullopt},
             Case{"", std::nullopt},
         })
        EXPECT_EQ(TamselExtractor::_archive_download_ref(c.url), c.ref) << c.url.toStdString();
}

TEST(MetadataArchiveApply, FileEntryMembersByTheirRules) {
    struct Case {
        const char* json;
        std::function<void(MetadataEntry&)> want;  // applied to the starting entry
        bool changed;
    };
    // The starting values are not zero, so a case that must leave a member alone differs visibly
    // from one that sets it to 0.
    const auto start = [] {
        MetadataEntry e(1, "https://pubarchive.org/download/i/f.mp3");
        e.title = "https://pubarchive.org/download/i/f.mp3";
        e.dur_ms = 5;
        e.track_no = 9;
        e.sample_rate = 11;
        return e;
    };
    // The flag tells whether a value was accepted, not whether it is useful: a length of 0.0004 s
    // sets 0 ms and still counts. Bit rates that look like kilobits are scaled, so "128" gives
    // 128000 while "320000" stays, and "1,411" is read up to the comma as 1 and gives 1000. The
    // text "0" sets the track number, the number 0 does not.
    for (const Case& c : std::vector<Case>{
             {R"({"title":" Chapter 1 ","creator":"Ann","album":"Book"})",
              [](MetadataEntry& e) {
                  // The title is trimmed and replaces the link that stood there; creator fills the
                  // artist when no artist is given.
                  e.title = "Chapter 1";
                  e.artist = "Ann";
                  e.album = "Book";
              },
              true},
             {R"({"artist":"","creator":"Bo"})", [](MetadataEntry& e) { e.artist = "Bo"; }, true},
             {R"({"length":"0.75"})", [](MetadataEntry& e) { e.dur_ms = 750; }, true},
             {R"({"length":"20:34"})", [](MetadataEntry&) {}, false},
             {R"({"length":0.0004})", [](MetadataEntry& e) { e.dur_ms = 0; }, true},
             {R"({"length":"inf"})", [](MetadataEntry&) {}, false},
             {R"({"length":"-3"})", [](MetadataEntry&) {}, false},
             {R"({"track":"3/12"})", [](MetadataEntry& e) { e.track_no = 3; }, true},
             {R"({"track":"0"})", [](MetadataEntry& e) { e.track_no = 0; }, true},
             {R"({"track":0})", [](MetadataEntry&) {}, false},
             {R"({"track":3.5})", [](MetadataEntry&) {}, false},
             {R"({"sample rate":"22050"})", [](MetadataEntry& e) { e.sample_rate = 22050; }, true},
             {R"({"samplerate":"44.1 kHz"})", [](MetadataEntry&) {}, false},
             {R"({"channels":"2.9","size":"1e3"})",
              [](MetadataEntry& e) {
                  e.channels = 2;
                  e.file_size = 1000;
                  // 1000 bytes are 8000 bits; over 0.005 s that makes 1600000 bits per second. The
                  // 5 ms come from start().
                  e.bitrate = 1600000;  // the average rule: 1000 bytes over 5 ms
              },
              true},
             {R"({"size":"1e300"})", [](MetadataEntry&) {}, false},
             {R"({"bitrate":"128"})", [](MetadataEntry& e) { e.bitrate = 128000; }, true},
             {R"({"bit_rate":"128 kbps"})", [](MetadataEntry& e) { e.bitrate = 128000; }, true},
             {R"({"bit rate":"320000"})", [](MetadataEntry& e) { e.bitrate = 320000; }, true},
             {R"({"bitrate":"1,411"})", [](MetadataEntry& e) { e.bitrate = 1000; }, true},
             {R"({"bitrate":"VBR"})", [](MetadataEntry&) {}, false},
             {R"({"bitrate":"0.0005"})", [](MetadataEntry& e) { e.bitrate = 0; }, true},
             {R"({})", [](MetadataEntry&) {}, false},
             {R"([1,2])", [](MetadataEntry&) {}, false},
         }) {
        // Both entries start out equal and only the expected changes are made to the second, so
        // comparing them whole also catches a member that was changed by mistake.
        MetadataEntry e = start();
        MetadataEntry want = start();
        c.want(want);
        EXPECT_EQ(TamselExtractor::_apply_archive_metadata(e, Json::parse(c.json)), c.changed) << c.json;
        EXPECT_EQ(e, want) << c.json;
    }
}

TEST(MetadataArchiveApply, FourChannelRuleForTheAudiobookSitesOggUploads) {
    struct Case {
        const char* url;
        const char* format;
        bool four;
    };
    // The item id must be the book's, in any case, and the link must lie on the archive's host.
    // Then either an Ogg or Opus file extension or an Ogg format text is enough. A bare ".ogg" is
    // a name without an extension and does not qualify.
    for (const Case& c : {
             Case{"https://pubarchive.org/download/kestrine-book/01.ogg", "", true},
             Case{"https://pubarchive.org/download/Kestrine-Book/01.OPUS", "", true},
             Case{"https://pubarchive.org/download/kestrine-book/01.mp3", "Ogg Vorbis", true},
             Case{"https://pubarchive.org/download/kestrine-book/01.mp3", "VBR MP3", false},
             Case{"https://pubarchive.org/download/kestrine-book/.ogg", "", false},
             Case{"https://pubarchive.org/download/other-book/01.ogg", "Ogg Vorbis", false},
             Case{"https://example.org/download/kestrine-book/01.ogg", "", false},
         }) {
        Json meta = Json::object();
        // With an empty format the member is left out altogether, so the link alone has to decide.
        if (*c.format) meta["format"] = c.format;
        EXPECT_EQ(TamselExtractor::_looks_like_dunvik_archive_4ch(c.url, meta), c.four)
            << c.url << " " << c.format;
    }
}

class MetadataArchiveServer : public ::testing::Test {
protected:
    void SetUp() override {
        // Requests now go to this fixture's server. The memos are emptied too, since an item id
        // answered in an earlier test would otherwise never reach it.
        TamselExtractor::_set_archive_base_for_tests(QString::fromStdString(server.url("")));
        TamselExtractor::_clear_archive_memos_for_tests();
    }
    void TearDown() override {
        // The static base address outlives the fixture; left in place, later lookups would go to a
        // server that no longer exists.
        TamselExtractor::_set_archive_base_for_tests({});
        TamselExtractor::_clear_archive_memos_for_tests();
    }
    // id_path is the item id as it appears in the request, so blanks and slashes must already be
    // percent-encoded.
    void serve_json(const std::string& id_path, const QByteArray& body) {
        TestHttpRoute r;
        r.body = body;
        r.content_type = "application/json";
        server.serve("/metadata/" + id_path, r);
    }
    TestHttpServer server;
};

TEST_F(MetadataArchiveServer, ItemDocumentIsFetchedOnceAndMemoisedEvenWhenItFails) {
    // The slash within the id has to travel as %2F; sent plain, it would split the id into two
    // path segments.
    serve_json("my%20item%2Fx", R"({"files":[{"name":"a.mp3"}],"extra":1})");
    server.serve_status("/metadata/gone", 404);

    const JsonPtr doc = TamselExtractor::_archive_item_metadata("my item/x");
    EXPECT_EQ((*doc)["extra"], 1);
    EXPECT_EQ(TamselExtractor::_archive_item_metadata("my item/x"), doc);  // the same shared document
    // Asserted, because the next line takes the first recorded request.
    ASSERT_EQ(server.request_count("/metadata/my%20item%2Fx"), 1);
    const auto req = server.requests("/metadata/my%20item%2Fx")[0];
    EXPECT_EQ(req.header("accept").value_or(""), "application/json,*/*;q=0.8");
    EXPECT_EQ(req.header("user-agent").value_or(""),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/121.0.0.0 Safari/537.36");

    // A failed fetch gives an empty document, not a null pointer, so callers can look into the
    // result without a check. The failure is remembered as well: two calls, one request.
    EXPECT_TRUE(TamselExtractor::_archive_item_metadata("gone")->empty());
    EXPECT_TRUE(TamselExtractor::_archive_item_metadata("gone")->empty());
    EXPECT_EQ(server.request_count("/metadata/gone"), 1);

    // A blank id is answered without asking the server. The total of two is one request for each
    // of the two real ids.
    EXPECT_TRUE(TamselExtractor::_archive_item_metadata("  ")->empty());
    EXPECT_EQ(server.request_count(), 2);
}

TEST_F(MetadataArchiveServer, ASecondLookupWhileTheFirstRunsWaitsForIt) {
    TestHttpRoute slow;
    slow.body = R"({"files":[],"padding":")" + QByteArray(2000, 'x') + R"("})";
    slow.bytes_per_second = 4000;  // half a second for the whole document
    server.serve("/metadata/shared", slow);
    JsonPtr first;
    std::thread t([&] { first = TamselExtractor::_archive_item_metadata("shared"); });
    // Once the request has arrived, the first lookup is certainly under way, and the slow body
    // keeps it busy while the second one starts.
    ASSERT_TRUE(server.wait_for_requests(1));
    const JsonPtr second = TamselExtractor::_archive_item_metadata("shared");
    // first is written by the other thread, so it may be read only after the join.
    t.join();
    // The pointers are compared: both callers share one document rather than holding equal copies.
    EXPECT_EQ(first, second);
    EXPECT_FALSE(second->empty());
    EXPECT_EQ(server.request_count("/metadata/shared"), 1);
}

TEST_F(MetadataArchiveServer, DocumentsThatAreNoObjectGiveAnEmptyOne) {
    QStringEncoder utf16(QStringEncoder::Utf16LE, QStringEncoder::Flag::WriteBom);
    const QByteArray utf16_doc = utf16(QStringLiteral(R"({"files":[{"name":"\u00e4.mp3"}]})"));
    serve_json("utf16", utf16_doc);
    serve_json("notjson", "<html>busy</html>");
    serve_json("array", "[1,2]");
    serve_json("badutf8", "{\"a\":\"\xff\"}");
    // Doubles end near 1.8e308, so neither number can be held. The title beside them must still be
    // usable.
    serve_json("huge", R"({"files":[{"name":"a.mp3","length":1e400,"size":-1E999,"title":"T"}]})");
    // Leading blanks are valid JSON, so this document of 32 MiB and 3 bytes can be refused for its
    // size alone.
    serve_json("big", QByteArray(32 * 1024 * 1024 + 1, ' ') + "{}");

    EXPECT_EQ((*TamselExtractor::_archive_item_metadata("utf16"))["files"][0]["name"],
              "\xC3\xA4.mp3");
    for (const char* id : {"notjson", "array", "badutf8", "big"})
        EXPECT_TRUE(TamselExtractor::_archive_item_metadata(id)->empty()) << id;
    // One number past the double range costs only its own member.
    const JsonPtr huge = TamselExtractor::_archive_item_metadata("huge");
    ASSERT_FALSE(huge->empty());
    MetadataEntry e(1, "x");
    // With 5 in place beforehand, an unreadable length that was written as 0 would be noticed.
    e.dur_ms = 5;
    EXPECT_TRUE(TamselExtractor::_apply_archive_metadata(e, (*huge)["files"][0]));
    EXPECT_EQ(e.title, "T");
    EXPECT_EQ(e.dur_ms, 5);
    EXPECT_EQ(e.file_size, 0);
}

TEST_F(MetadataArchiveServer, FileEntryMatchesTheNameLooselyAndTakesTheFirst) {
    // The first two names differ only in case, so the link fits both and list order decides. The
    // last name is itself percent-encoded and must still match the decoded link. An element that
    // is no object is passed over.
    serve_json("book", R"({"files":[
        "not an object",
        {"name":"Disc 1/01 Intro.MP3","title":"first"},
        {"name":"disc 1/01 intro.mp3","title":"second"},
        {"name":"Part%202.mp3","title":"encoded"}]})");
    // Here files is a single object instead of a list, which counts as having no entries.
    serve_json("flat", R"({"files":{"name":"a.mp3"}})");
    const TamselExtractor x;
    EXPECT_EQ((*x._archive_file_metadata(
                   "https://pubarchive.org/download/book/disc%201/01%20intro.mp3"))["title"],
              "first");
    EXPECT_EQ((*x._archive_file_metadata("https://pubarchive.org/download/book/part%202.mp3"))["title"],
              "encoded");
    EXPECT_TRUE(x._archive_file_metadata("https://pubarchive.org/download/book/other.mp3")->empty());
    EXPECT_TRUE(x._archive_file_metadata("https://pubarchive.org/download/flat/a.mp3")->empty());
    EXPECT_TRUE(x._archive_file_metadata("https://example.org/download/book/x.mp3")->empty());
    // Three links into this item were looked up, the one without a match included, and they share
    // one fetched document.
    EXPECT_EQ(server.request_count("/metadata/book"), 1);
}

TEST_F(MetadataArchiveServer, ItemFactsProbeTheFirstUploadedAudioFileOnce) {
    QTemporaryDir dir;
    AudioParams s;
    // The document states no rate or channel count, so 22050 and 1 can only come from reading the
    // audio file itself.
    s.codec = AudioCodec::VORBIS;
    s.sample_rate = 22050;
    s.channels = 1;
    const QString original = generate_audio(dir.path(), s);
    // The source is compared without regard to case: "Original" on the ogg file counts as an
    // upload, while the derivative must not be fetched.
    serve_json("item", R"({"files":[
        {"name":"cover.jpg","source":"original"},
        {"name":"Part 1 #2.mp3","source":"original"},
        {"name":"derived.mp3","source":"derivative"},
        {"name":"sub dir/orig.ogg","source":"Original"}]})");
    server.serve_file("/download/item/sub%20dir/orig.ogg", original.toStdString());
    serve_json("pictures", R"({"files":[{"name":"a.jpg","source":"original"}]})");

    const ItemAudioFacts facts = TamselExtractor::_archive_item_audio_facts("item");
    EXPECT_EQ(facts, (ItemAudioFacts{22050, 1}));
    EXPECT_EQ(TamselExtractor::_archive_item_audio_facts("item"), facts);
    EXPECT_EQ(server.request_count("/metadata/item"), 1);
    const auto probes = server.requests("/download/item/sub%20dir/orig.ogg");
    ASSERT_FALSE(probes.empty());
    // Reading a file over HTTP may take several requests, so their number is noted here and must
    // merely not grow on the next call.
    const int probe_requests = static_cast<int>(probes.size());
    TamselExtractor::_archive_item_audio_facts("item");
    EXPECT_EQ(server.request_count("/download/item/sub%20dir/orig.ogg"), probe_requests);
    EXPECT_EQ(server.request_count("/download/item/derived.mp3"), 0);

    // With no audio file among the uploads the facts keep their default values.
    EXPECT_EQ(TamselExtractor::_archive_item_audio_facts("pictures"), ItemAudioFacts{});
    // One request for each of the two item documents plus those of the probe; the picture itself
    // is not fetched.
    EXPECT_EQ(server.request_count(), 1 + probe_requests + 1);
}

}  // namespace
}  // namespace vantoli
