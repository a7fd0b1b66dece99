/*
 * Checks the on-disk media cache from the outside, first through its free functions for chunk
 * arithmetic, path naming and manifest text, then through MediaCacheStore. Most store tests build
 * a folder by hand: they write a manifest and a data image, ask the store about them, then look at
 * the returned totals and at what is left on disk. The two files of an entry are tied by a name
 * derived from the URL, and the chunk indexes in the manifest count only as far as the data image
 * really reaches. Time comes from a clock the tests can replace, so ages and trim intervals are
 * exact numbers. Several tests rewrite the same entry step by step, so the order of their
 * statements matters.
 */
#include "vantoli/backend/cache/media_cache_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <atomic>
#include <limits>
#include <thread>

#include "support/text_files.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Gives each test its own temporary folder, so a clear or trim of the whole folder meets only
// files which that test put there. The helpers bypass the store and write files directly, which
// lets a test set up states the store itself would not be asked to produce.
class CacheDirTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    // Initialised from tmp, so it has to stay declared after it; members are initialised in
    // declaration order, whatever order an initialiser list might suggest.
    fs::path dir{tmp.path().toStdString() + "/cache"};

    // QTemporaryDir makes only its own folder, so the "cache" subfolder has to be created before
    // the helpers can write into it.
    void SetUp() override { fs::create_directories(dir); }

    // Writes a manifest as the download session would, and a data image of `data_len` bytes
    // (none when negative).
    std::pair<fs::path, fs::path> put_entry(const std::string& url, std::int64_t size,
                                            std::vector<std::int64_t> chunks,
                                            std::int64_t data_len, double accessed = 1000.0,
                                            std::int64_t chunk_size = 131072) {
        // cache_paths returns the data image first and the manifest second; the rest of the tests
        // pick .first and .second by that order.
        auto [data, meta] = cache_paths(url, dir);
        MediaCacheManifest m;
        m.url = url;
        m.size = size;
        m.chunk_size = chunk_size;
        m.completed_chunks = std::move(chunks);
        // Both times get the same value, so an entry has one unambiguous age for the trim tests.
        // Tests that need them to differ edit the manifest afterwards.
        m.updated_at = accessed;
        m.last_accessed_at = accessed;
        write_text(meta, serialize_manifest(m.to_json()));
        // A negative length skips the write but does not delete an image left by an earlier call
        // for the same URL. A test that reuses a URL and wants no image has to remove it itself.
        if (data_len >= 0) write_text(data, std::string(static_cast<size_t>(data_len), 'x'));
        return {data, meta};
    }
    json manifest_of(const std::string& url) {
        return json::parse(read_text(cache_paths(url, dir).second));
    }
    // Changes one detail of a manifest already on disk. The JSON type keeps insertion order, so
    // untouched keys stay where they were, and keys the manifest struct has no field for can be
    // added.
    void edit_manifest(const std::string& url, const std::function<void(json&)>& edit) {
        auto meta = cache_paths(url, dir).second;
        json j = json::parse(read_text(meta));
        edit(j);
        write_text(meta, j.dump());
    }
};

TEST(ChunkGrid, CountsBoundsAndRanges) {
    // Sizes a server may claim reach 2^63 - 1; the last chunk there ends exactly at the top.
    constexpr std::int64_t TOP = std::numeric_limits<std::int64_t>::max();
    // 2^62, chosen so that two chunks of HALF + 1 bytes come to 2^63 + 2, which no longer fits in
    // a signed 64-bit integer.
    constexpr std::int64_t HALF = std::int64_t(1) << 62;
    // Works out as 2^46 - 1. That chunk starts at 2^63 - 131072 and holds 131071 bytes, one less
    // than a full chunk.
    constexpr std::int64_t TOP_LAST_128K = TOP / 131072;  // the last, short chunk of a TOP file
    struct C {
        std::int64_t size, chunk, count;
    };
    // The count is the size divided by the chunk, rounded up: 131073 bytes need 2 chunks of
    // 131072. A size of zero or less has no chunks, and a chunk size of zero or less counts as 1,
    // so 5 bytes give 5. The TOP rows rule out rounding up by adding chunk - 1 to the size first,
    // because that sum would overflow.
    for (const C& c : std::vector<C>{{0, 131072, 0},
                                     {-4, 131072, 0},
                                     {1, 131072, 1},
                                     {131072, 131072, 1},
                                     {131073, 131072, 2},
                                     {300000, 131072, 3},
                                     {5, 0, 5},
                                     {5, -3, 5},
                                     {TOP, 1, TOP},
                                     {TOP, 131072, TOP_LAST_128K + 1},
                                     {TOP, HALF, 2},
                                     {TOP, HALF + 1, 2},
                                     {TOP, TOP, 1},
                                     {TOP - 1, TOP, 1}})
        EXPECT_EQ(chunk_count(c.size, c.chunk), c.count) << c.size << "/" << c.chunk;

    struct B {
        std::int64_t size, chunk, index;
        ByteRange bounds;
    };
    // The end is cut to the file size while the start is plain index times chunk: index 2 starts
    // at 262144 and ends at 300000, not 393216. For an index past the grid this gives a start
    // above the end, so a caller must drop such indexes before using the bounds as a length.
    for (const B& b : std::vector<B>{{300000, 131072, 2, {262144, 300000}},
                                     {300000, 131072, 0, {0, 131072}},
                                     {300000, 131072, 3, {393216, 300000}},  // past the grid
                                     {TOP, 1, TOP - 1, {TOP - 1, TOP}},
                                     {TOP, 131072, TOP_LAST_128K, {TOP_LAST_128K * 131072, TOP}},
                                     {TOP, HALF, 1, {HALF, TOP}},
                                     {TOP, HALF + 1, 1, {HALF + 1, TOP}},
                                     {TOP, TOP, 0, {0, TOP}},
                                     {TOP - 1, TOP, 0, {0, TOP - 1}}})
        EXPECT_EQ(chunk_bounds(b.size, b.chunk, b.index), b.bounds)
            << b.size << "/" << b.chunk << " #" << b.index;

    using R = std::vector<ByteRange>;
    using I = std::vector<std::int64_t>;
    struct G {
        std::int64_t size, chunk;
        I completed;
        R ranges;
    };
    // Neighbouring chunks merge into one range, the order of the input does not matter, and
    // indexes outside the grid are dropped. With chunk HALF + 1 and indexes 1 and 2 there are only
    // two chunks, so 2 has to be rejected before its start is multiplied out, which would
    // overflow.
    for (const G& g : std::vector<G>{{300000, 131072, {0, 1, 2}, {{0, 300000}}},
                                     {300000, 131072, {0, 2}, {{0, 131072}, {262144, 300000}}},
                                     {300000, 131072, {2, 0, 1}, {{0, 300000}}},
                                     {300000, 131072, {-1, 3, 7}, {}},
                                     {TOP, 131072, {TOP_LAST_128K - 1, TOP_LAST_128K},
                                      {{(TOP_LAST_128K - 1) * 131072, TOP}}},
                                     {TOP, HALF + 1, {0, 1}, {{0, TOP}}},
                                     {TOP, HALF + 1, {1, 2}, {{HALF + 1, TOP}}},
                                     {TOP, 1, {0, TOP - 1, TOP}, {{0, 1}, {TOP - 1, TOP}}}})
        EXPECT_EQ(ranges_from_completed(g.size, g.chunk, g.completed), g.ranges)
            << g.size << "/" << g.chunk;
    // The function takes a std::set as well as the vector used above, and an empty one gives no
    // ranges.
    EXPECT_EQ(ranges_from_completed(300000, 131072, std::set<std::int64_t>{}), R{});

    // What a status reports of the last chunk at the top: its own short length, nothing negative.
    const MediaCacheStatus top = make_cache_status("u", TOP, HALF + 1, {1});
    EXPECT_EQ(top.ranges, (R{{HALF + 1, TOP}}));
    // The length is end minus start, (2^63 - 1) - (2^62 + 1) = 2^62 - 2, rather than a full chunk
    // size.
    EXPECT_EQ(top.cached_bytes, TOP - HALF - 1);
    EXPECT_FALSE(top.complete);
}

TEST(CachePaths, KeyIsTheDigestOfTheTrimmedUrl) {
    const fs::path d = "/some/dir";
    const auto a = cache_paths("  http://h/a.mp3 \t", d);
    const auto b = cache_paths("http://h/a.mp3", d);
    EXPECT_EQ(a, b);
    // Beyond trimming the surrounding whitespace the URL is taken literally, so even a bare
    // trailing question mark leads to a different entry.
    EXPECT_NE(cache_paths("http://h/a.mp3?", d).first, b.first);
    // SHA-1 of "http://h/a.mp3".
    EXPECT_EQ(b.first.parent_path(), d);
    // 40 hexadecimal digits of the SHA-1 plus the four characters of ".bin".
    EXPECT_EQ(b.first.filename().string().size(), 44u);
    // The shared stem is what pairs a data image with its manifest inside the folder.
    EXPECT_EQ(b.first.stem(), b.second.stem());
    EXPECT_EQ(b.second.extension(), ".json");
    EXPECT_EQ(cache_paths("", d).first.filename().string(),
              "da39a3ee5e6b4b0d3255bfef95601890afd80709.bin");
    // Leaving out the folder selects the default one. Only the path is compared here, so this
    // makes no demand on what that folder contains.
    EXPECT_EQ(cache_paths("x").first.parent_path(), default_media_cache_dir());
}

TEST(Manifest, CompactOrderedUtf8AndExactTimes) {
    MediaCacheManifest m;
    m.url = "http://h/книга.mp3";
    m.size = 300000;
    m.chunk_size = 131072;
    m.etag = "\"e\"";
    // Given out of order on purpose: the text below must list the indexes sorted, as [0,2].
    m.completed_chunks = {2, 0};
    m.updated_at = 1700000000.123456789;
    m.last_accessed_at = 1700000001.5;
    const std::string text = serialize_manifest(m.to_json());
    // Searching backwards from position 0 can match only at the very start, so this is a
    // starts-with test. It stops at updated_at because the digits of a time are checked by value
    // further down.
    EXPECT_EQ(text.rfind("{\"url\":\"http://h/книга.mp3\",\"source_kind\":\"finite_http\","
                         "\"size\":300000,\"chunk_size\":131072,\"etag\":\"\\\"e\\\"\","
                         "\"last_modified\":\"\",\"completed_chunks\":[0,2],\"updated_at\":",
                         0),
              0u)
        << text;
    // None of the values set above contains a space, so one found here could only come from
    // formatting between the JSON tokens.
    EXPECT_EQ(text.find(' '), std::string::npos);
    // The Cyrillic letters in the URL must be written as raw UTF-8, not as escape sequences.
    EXPECT_EQ(text.find("\\u"), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    const json back = json::parse(text);
    // Compared for exact equality: the text has to carry enough digits to give back the same
    // double, not a rounded time.
    EXPECT_EQ(back["updated_at"].get<double>(), m.updated_at);
    EXPECT_EQ(back["url"].get<std::string>(), m.url);
    std::vector<std::string> keys;
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"url", "source_kind", "size", "chunk_size", "etag",
                                              "last_modified", "completed_chunks", "updated_at",
                                              "last_accessed_at", "validated_at"}));
}

// Six threads replace the same manifest while another keeps reading it. A reader may see the
// result of any of the writes, but each text it gets must be one whole manifest.
TEST_F(CacheDirTest, ConcurrentManifestWritersNeverLeaveAPartialManifest) {
    const fs::path meta = dir / "m.json";
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!stop) {
            std::string t = read_text(meta);
            // An empty read is not counted, since the reader may start before the first write has
            // made the file. Parsing with exceptions turned off returns a discarded value instead
            // of throwing, which matters because an exception leaving a thread function ends the
            // process.
            if (!t.empty() && json::parse(t, nullptr, false).is_discarded()) ++bad;
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 6; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < 150; ++i) {
                MediaCacheManifest m;
                // Each writer and round gives a different length, from 200 characters (w 0, i 0)
                // to 534 (w 5, i 149), and the chunk list also varies, from 0 to 399 entries. A
                // short text written over a longer one would therefore leave a tail that breaks
                // the JSON.
                m.url = std::string(static_cast<size_t>(200 + 37 * w + i), 'a' + w);
                m.size = 1 + i;
                m.completed_chunks.assign(static_cast<size_t>(w * 50 + i), 7);
                try {
                    write_manifest_file(meta, serialize_manifest(m.to_json()));
                } catch (...) {
                    // A failed write counts as an error too. It is caught here because an
                    // exception must not leave the thread function.
                    ++bad;
                }
            }
        });
    // The writers are joined before stop is set, so the reader samples through all the writes, and
    // the reader is joined before the final count is read.
    for (auto& t : writers) t.join();
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(json::parse(read_text(meta), nullptr, false).is_discarded());
    EXPECT_FALSE(fs::exists(dir / "m.json.tmp"));
}

TEST(StorePolicy, DefaultsAndFloors) {
    MediaCacheStore store;
    // The first number is the byte limit, 2 GiB, and the second the retention in days.
    EXPECT_EQ(store.policy(), (MediaCachePolicy{2147483648LL, 7}));
    // Negative limits are raised to 0, and passing no retention sets it to 0 rather than keeping
    // the earlier 7.
    EXPECT_EQ(store.configure(-5, std::nullopt), (MediaCachePolicy{0, 0}));
    EXPECT_EQ(MediaCacheStore(-1, -1).policy(), (MediaCachePolicy{0, 0}));
    const QVariantMap m = store.configure(10, 3).to_variant_map();
    EXPECT_EQ(m.value("max_bytes").toLongLong(), 10);
    EXPECT_EQ(m.value("retention_days").toLongLong(), 3);
}

// Follows one URL through a run of rewritten files. An empty status means there is nothing usable;
// a manifest that is fine but lists more than the image holds still gives a status, with only the
// chunks that are really there.
TEST_F(CacheDirTest, StatusReadsOnlyUsableManifests) {
    MediaCacheStore store;
    const std::string url = "http://h/book.mp3";
    EXPECT_TRUE(store.status(url, dir).empty());
    EXPECT_TRUE(store.status(url, dir / "missing").empty());

    // 300000 bytes make three chunks, the last holding 300000 - 262144 = 37856 bytes.
    put_entry(url, 300000, {0, 1, 2}, 300000);
    MediaCacheStatus st = store.status(url, dir);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st.url, url);
    EXPECT_EQ(st.total_chunks, 3);
    EXPECT_EQ(st.completed_chunks, 3);
    EXPECT_EQ(st.cached_bytes, 300000);
    EXPECT_EQ(st.ranges, (std::vector<ByteRange>{{0, 300000}}));
    EXPECT_TRUE(st.complete);
    // A plain status leaves the data path unset even for a complete entry; prefix_info is the call
    // that fills it in.
    EXPECT_FALSE(st.data_path);
    EXPECT_EQ(store.status("  " + url + " ", dir).url, url);

    // A data image shorter than a listed chunk's end makes that chunk uncached.
    write_text(cache_paths(url, dir).first, std::string(200000, 'x'));
    // Chunk 0 ends at 131072 and fits into 200000 bytes. Chunk 1 ends at 262144, so the 68928
    // bytes of it that do exist are not counted, and chunk 2 lies wholly beyond the end.
    st = store.status(url, dir);
    EXPECT_EQ(st.completed_chunks, 1);
    EXPECT_EQ(st.cached_bytes, 131072);
    EXPECT_EQ(st.ranges, (std::vector<ByteRange>{{0, 131072}}));
    EXPECT_FALSE(st.complete);

    // Indexes off the grid are ignored.
    put_entry(url, 300000, {-1, 0, 1, 2, 9}, 300000);
    EXPECT_TRUE(store.status(url, dir).complete);
    EXPECT_EQ(store.status(url, dir).completed_chunks, 3);

    // No chunk size: the default grid.
    edit_manifest(url, [](json& j) { j.erase("chunk_size"); });
    EXPECT_EQ(store.status(url, dir).chunk_size, 131072);
    EXPECT_TRUE(store.status(url, dir).complete);

    struct Bad {
        const char* what;
        std::function<void(json&)> edit;
    };
    // Each edit spoils one field of an otherwise complete entry, so an empty status can only come
    // from that field. The stored URL is checked as well as the file name derived from it.
    const std::vector<Bad> unusable = {
        {"live kind", [](json& j) { j["source_kind"] = "live_http"; }},
        {"other url", [](json& j) { j["url"] = "http://h/other.mp3"; }},
        {"size 0", [](json& j) { j["size"] = 0; }},
        {"size text", [](json& j) { j["size"] = "300000"; }},
        {"chunk size text", [](json& j) { j["chunk_size"] = "big"; }},
        {"chunk list of texts", [](json& j) { j["completed_chunks"] = json::array({"a"}); }},
    };
    for (const auto& b : unusable) {
        // Rewritten on each pass so that the edits do not pile up.
        put_entry(url, 300000, {0, 1, 2}, 300000);
        edit_manifest(url, b.edit);
        EXPECT_TRUE(store.status(url, dir).empty()) << b.what;
    }
    put_entry(url, 300000, {0, 1, 2}, 300000);
    // A manifest without a source kind is accepted, while one that names a live source was refused
    // above.
    edit_manifest(url, [](json& j) { j.erase("source_kind"); });
    EXPECT_TRUE(store.status(url, dir).complete);
    // Valid JSON, but not an object; the next text is an object cut off in the middle.
    write_text(cache_paths(url, dir).second, "[1,2]");
    EXPECT_TRUE(store.status(url, dir).empty());
    write_text(cache_paths(url, dir).second, "{\"url\":");
    EXPECT_TRUE(store.status(url, dir).empty());
    // The image from the earlier calls is still on disk, because a negative length only skips the
    // write, hence the explicit removal. With no image at all the status is empty, not a status
    // with zero chunks.
    put_entry(url, 300000, {0}, -1);
    fs::remove(cache_paths(url, dir).first);
    EXPECT_TRUE(store.status(url, dir).empty());
}

// A manifest is outside input: any file in the folder. One that fails its checks is an empty
// entry to every reader, and no scan, trim or clear trips over it.
TEST_F(CacheDirTest, ManifestsThatFailTheirChecksAreEmptyEntriesEverywhere) {
    const std::string url = "http://h/book.mp3";
    // Takes the numbers as text and pastes them in unquoted, so a case can hold values such as
    // 1e300 or 2^64 - 1 that an int64 argument could not carry.
    const auto valid = [&](const std::string& size, const std::string& chunk,
                           const std::string& chunks, const std::string& extra = {}) {
        return "{\"url\":\"" + url + "\",\"size\":" + size + ",\"chunk_size\":" + chunk +
               ",\"completed_chunks\":" + chunks + ",\"last_accessed_at\":1000" + extra + "}";
    };
    // Far deeper than any manifest needs. A reader that went one call deeper for each bracket
    // could run out of stack here, so depth has to be limited during parsing, even below keys that
    // are otherwise skipped.
    const std::string deep(100000, '[');
    const std::string shallow(100000, ']');
    struct Case {
        const char* what;
        std::string text;
    };
    // Each text has to fail as a whole, not be repaired field by field. A nesting of 16 lists
    // under an unknown key is already too deep, although unknown keys with shallow values are
    // skipped elsewhere. The last case is correct JSON followed by spaces, so only its length can
    // be the reason for refusing it.
    const std::vector<Case> cases = {
        {"url nested deeply", "{\"url\":" + deep + shallow + ",\"size\":300000}"},
        {"unknown key nested deeply", valid("300000", "131072", "[0,1,2]", ",\"x\":" + deep + shallow)},
        {"nesting past the limit", valid("300000", "131072", "[0,1,2]",
                                         ",\"x\":" + std::string(16, '[') + std::string(16, ']'))},
        {"size beyond any media file", valid("4611686018427387904", "65536", "[0]")},
        {"size near 2^63 with a huge chunk", valid("9223372036854775807", "4611686018427387904", "[1]")},
        {"chunk size beyond the limit", valid("300000", "2251799813685248", "[0]")},
        {"negative size", valid("-300000", "131072", "[0]")},
        {"negative chunk size", valid("300000", "-131072", "[0]")},
        {"index past 64 bits", valid("300000", "131072", "[18446744073709551615]")},
        {"index that is a list", valid("300000", "131072", "[[0]]")},
        // Fractions are checked as doubles, before any becomes an integer.
        {"size as a vast fraction", valid("1e300", "131072", "[0]")},
        {"chunk size as a vast fraction", valid("300000", "1.5e19", "[0]")},
        {"index as a fraction past 64 bits", valid("300000", "131072", "[1e19]")},
        {"index as a negative fraction past 64 bits", valid("300000", "131072", "[-1e19]")},
        {"url that is a number", "{\"url\":5,\"size\":300000,\"completed_chunks\":[0,1,2]}"},
        {"etag that is a list", valid("300000", "131072", "[0,1,2]", ",\"etag\":[\"e\"]")},
        {"time that is text", valid("300000", "131072", "[0,1,2]", ",\"updated_at\":\"soon\"")},
        {"longer than any manifest",
         valid("300000", "131072", "[0,1,2]") + std::string(MAX_CACHE_MANIFEST_BYTES, ' ')},
    };
    MediaCacheStore store;
    const auto [data, meta] = cache_paths(url, dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both files are written again for each case, since the whole clear at the end of the
        // previous pass removed them.
        write_text(meta, c.text);
        write_text(data, std::string(300000, 'x'));
        EXPECT_FALSE(parse_cache_manifest(c.text).has_value());
        EXPECT_TRUE(store.status(url, dir).empty());
        EXPECT_FALSE(store.complete_file(url, dir));
        EXPECT_EQ(store.size_bytes(dir), 0);
        MediaCacheTrimOptions t;
        t.cache_dir = dir;
        // A limit of one byte would push out a readable entry with 300000 cached bytes. The
        // refused manifest contributes no bytes and its files stay.
        t.max_bytes = 1;
        t.max_age_days = 1;
        EXPECT_EQ(store.trim(t), 0);
        MediaCacheClearOptions by_url;
        // Clearing by URL also leaves the files alone, even though the URL leads to exactly this
        // manifest path. Only a clear without a URL list takes them away.
        by_url.urls = std::vector<std::string>{url};
        by_url.cache_dir = dir;
        EXPECT_EQ(store.clear(by_url), (MediaCacheClearResult{}));
        EXPECT_TRUE(fs::exists(meta));
        // A whole clear still removes it.
        MediaCacheClearOptions whole;
        whole.cache_dir = dir;
        EXPECT_EQ(store.clear(whole).removed_entries, 1);
        EXPECT_FALSE(fs::exists(meta));
        EXPECT_FALSE(fs::exists(data));
    }
}

TEST(Manifest, ReadsBackWhatTheSessionWritesAndTheAbsentForms) {
    MediaCacheManifest m;
    m.url = "http://h/книга.mp3";
    m.size = 300000;
    m.chunk_size = 65536;
    m.etag = "\"e\"";
    m.last_modified = "Wed, 01 Jan 2025 00:00:00 GMT";
    m.completed_chunks = {4, 0, 2};
    m.updated_at = 1700000000.123456789;
    m.last_accessed_at = 1700000001.5;
    m.validated_at = 1700000002.25;
    const auto back = parse_cache_manifest(serialize_manifest(m.to_json()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, m.url);
    EXPECT_EQ(back->source_kind, "finite_http");
    EXPECT_EQ(back->size, 300000);
    EXPECT_EQ(back->chunk_size, 65536);
    EXPECT_EQ(back->etag, m.etag);
    EXPECT_EQ(back->last_modified, m.last_modified);
    // The indexes went in as 4, 0, 2 and come back sorted.
    EXPECT_EQ(back->completed_chunks, (std::vector<std::int64_t>{0, 2, 4}));
    EXPECT_EQ(back->updated_at, m.updated_at);
    EXPECT_EQ(back->last_accessed_at, m.last_accessed_at);
    EXPECT_EQ(back->validated_at, m.validated_at);

    // Missing, null, false, 0 and "" are absent; fractions of sizes are cut off; indexes below
    // 0 are dropped and repeats kept once; keys of no meaning here are skipped.
    const auto loose = parse_cache_manifest(
        "{\"url\":\"u\",\"source_kind\":null,\"size\":300000.9,\"chunk_size\":\"\",\"etag\":0,"
        "\"last_modified\":false,\"completed_chunks\":[3,-1,3.7,0],\"updated_at\":null,"
        "\"extra\":{\"a\":[1,{\"b\":2}]}}");
    ASSERT_TRUE(loose);
    // An absent kind reads as empty text, not as the default "finite_http", and an absent chunk
    // size as 0. The status code has to supply its own defaults for both.
    EXPECT_EQ(loose->source_kind, "");
    EXPECT_EQ(loose->size, 300000);
    EXPECT_EQ(loose->chunk_size, 0);
    EXPECT_EQ(loose->etag, "");
    EXPECT_EQ(loose->last_modified, "");
    // 3.7 is cut to 3 and merges with the 3 already listed, -1 is dropped, and the rest is sorted.
    EXPECT_EQ(loose->completed_chunks, (std::vector<std::int64_t>{0, 3}));
    EXPECT_EQ(loose->updated_at, 0.0);
    EXPECT_EQ(loose->last_accessed_at, 0.0);
    for (const char* empty_list : {"\"\"", "false", "null", "0"})
        EXPECT_EQ(parse_cache_manifest(std::string("{\"completed_chunks\":") + empty_list + "}")
                      ->completed_chunks.size(),
                  0u)
            << empty_list;
    // Only the listed empty values pass for absent: true is refused where false was accepted, and
    // the text "0" is refused where the number 0 was. A second value after the first one also
    // spoils the record.
    for (const char* not_a_record : {"", "[]", "5", "\"{}\"", "{\"url\":", "{} {}", "{\"size\":true}",
                                     "{\"completed_chunks\":\"0\"}", "{\"completed_chunks\":{}}"})
        EXPECT_FALSE(parse_cache_manifest(not_a_record)) << not_a_record;
}

// Asking for a complete file counts as using it, so a successful call moves the access time that
// trimming sorts by. A call that finds no complete file must leave the manifest as it was.
TEST_F(CacheDirTest, CompleteFileRecordsTheAccessAndNothingElse) {
    MediaCacheStore store;
    store.set_clock([] { return 5000.25; });
    const std::string url = "http://h/book.mp3";
    const auto [data, meta] = put_entry(url, 300000, {0, 1, 2}, 300000);
    // A key the manifest struct does not have. It must survive, so the access time has to be
    // changed within the stored JSON rather than by writing a fresh manifest from the known
    // fields.
    edit_manifest(url, [](json& j) { j["extra"] = 1; });
    const json before = manifest_of(url);
    ASSERT_EQ(store.complete_file(url, dir), data);
    json after = manifest_of(url);
    EXPECT_EQ(after["last_accessed_at"].get<double>(), 5000.25);
    // Puts the old time back so that the comparison of the two texts covers everything else, key
    // order included.
    after["last_accessed_at"] = before["last_accessed_at"];
    EXPECT_EQ(after.dump(), before.dump());  // same keys, same order, same values

    put_entry(url, 300000, {0, 1}, 300000);
    const std::string incomplete = read_text(meta);
    EXPECT_FALSE(store.complete_file(url, dir));
    EXPECT_EQ(read_text(meta), incomplete);

    put_entry(url, 300000, {0, 1, 2}, 300000);
    // The manifest still lists all three chunks, but without an image there is no file to hand
    // out.
    fs::remove(data);
    EXPECT_FALSE(store.complete_file(url, dir));
}

TEST_F(CacheDirTest, PrefixInfoNeedsCachedBytesFromZero) {
    MediaCacheStore store;
    const std::string url = "http://h/book.mp3";
    // Two full chunks, 2 * 131072 = 262144 bytes. The entry is incomplete, yet its start can
    // already be used.
    const auto [data, meta] = put_entry(url, 300000, {0, 1}, 262144);
    const MediaCacheStatus p = store.prefix_info(url, dir);
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.prefix_bytes, 262144);
    EXPECT_EQ(p.data_path, data);
    EXPECT_EQ(p.completed_chunks, 2);
    const QVariantMap m = p.to_variant_map();
    EXPECT_EQ(m.value("prefix_bytes").toLongLong(), 262144);
    EXPECT_EQ(m.value("data_path").toString().toStdString(), data.string());

    // Chunks 1 and 2 are cached but byte 0 is not, so there is no prefix at all, however much is
    // stored later in the file.
    put_entry(url, 300000, {1, 2}, 300000);
    EXPECT_TRUE(store.prefix_info(url, dir).empty());
    put_entry(url, 300000, {0, 1}, 262144);
    fs::remove(data);
    EXPECT_TRUE(store.prefix_info(url, dir).empty());
}

TEST_F(CacheDirTest, SizeCountsCachedBytesNotFileLengths) {
    MediaCacheStore store;
    EXPECT_EQ(store.size_bytes(dir), 0);
    EXPECT_EQ(store.size_bytes(dir / "missing"), 0);
    put_entry("http://h/a.mp3", 300000, {0, 2}, 300000);  // first and last chunk
    put_entry("http://h/b.mp3", 1000, {0}, 1000);
    write_text(dir / "junk.json", "not json");
    write_text(dir / "orphan.bin", std::string(5000, 'o'));
    // The first entry counts 131072 + 37856 bytes although its image is 300000 long; with 1000
    // from the second that makes 169928. The unreadable manifest and the image without a manifest
    // add nothing.
    EXPECT_EQ(store.size_bytes(dir), 131072 + (300000 - 262144) + 1000);
}

TEST_F(CacheDirTest, ClearByListAndWhole) {
    MediaCacheStore store;
    put_entry("http://h/a.mp3", 1000, {0}, 1000);
    put_entry("http://h/b.mp3", 2000, {0}, 2000);
    write_text(dir / "orphan.bin", std::string(500, 'o'));
    write_text(dir / "left.json.tmp", "{");

    MediaCacheClearOptions none_listed;
    // A list that is present but empty selects no entries. That differs from leaving urls unset,
    // which clears the whole folder.
    none_listed.urls = std::vector<std::string>{};
    EXPECT_EQ(store.clear(none_listed), (MediaCacheClearResult{}));
    none_listed.cache_dir = dir;
    // Entries that are blank after trimming are passed over, so they do not turn the call into a
    // whole clear either.
    none_listed.urls = std::vector<std::string>{"  ", ""};
    EXPECT_EQ(store.clear(none_listed), (MediaCacheClearResult{}));

    MediaCacheClearOptions one;
    one.cache_dir = dir;
    one.urls = std::vector<std::string>{" http://h/a.mp3 ", "http://h/b.mp3"};
    // A kept URL wins over the same URL in the list, so only the first entry goes: 1 entry, 1000
    // bytes.
    one.keep_urls = {"http://h/b.mp3"};
    EXPECT_EQ(store.clear(one), (MediaCacheClearResult{1, 1000}));
    EXPECT_FALSE(fs::exists(cache_paths("http://h/a.mp3", dir).second));
    EXPECT_TRUE(fs::exists(cache_paths("http://h/b.mp3", dir).second));
    // Clearing by list leaves files that belong to no listed URL, including stray images and
    // temporary files.
    EXPECT_TRUE(fs::exists(dir / "orphan.bin"));
    EXPECT_TRUE(fs::exists(dir / "left.json.tmp"));

    write_text(dir / "junk.json", "garbage");
    MediaCacheClearOptions whole;
    whole.cache_dir = dir;
    // b (2000 cached bytes), the unreadable manifest (0) and the orphan (its 500 bytes).
    EXPECT_EQ(store.clear(whole), (MediaCacheClearResult{3, 2500}));
    // The leftover temporary file is gone as well, though it was not among the three counted
    // entries.
    EXPECT_TRUE(fs::is_empty(dir));
    EXPECT_EQ(store.clear(whole), (MediaCacheClearResult{}));
    MediaCacheClearOptions missing;
    missing.cache_dir = dir / "missing";
    EXPECT_EQ(store.clear(missing), (MediaCacheClearResult{}));
}

// An entry in use is skipped by the clear and remembered by the store. Later retries receive the
// images still in use and delete the remembered entries that are not among them.
TEST_F(CacheDirTest, ClearDefersLiveEntriesUntilTheyAreFree) {
    MediaCacheStore store;
    const auto [data, meta] = put_entry("http://h/live.mp3", 1000, {0}, 1000);
    put_entry("http://h/idle.mp3", 1000, {0}, 1000);
    MediaCacheClearOptions whole;
    whole.cache_dir = dir;
    whole.active_urls = {"http://h/live.mp3"};
    // Only the idle entry is counted now; the live one is counted by the retry that finally
    // removes it.
    EXPECT_EQ(store.clear(whole), (MediaCacheClearResult{1, 1000}));
    EXPECT_TRUE(fs::exists(data));
    EXPECT_TRUE(fs::exists(meta));
    EXPECT_EQ(store.pending_deletions().size(), 1u);

    // The same data image named another way is still recognised as live.
    const fs::path cwd = fs::current_path();
    // A bare file name means this image only while the current folder is the cache folder, so
    // paths must be resolved before they are compared. The old folder is restored straight after,
    // because it is shared by the whole process.
    fs::current_path(dir);
    EXPECT_EQ(store.retry_pending_deletions({data.filename()}), 0);
    fs::current_path(cwd);
    EXPECT_EQ(store.retry_pending_deletions({dir / "." / data.filename()}), 0);
    EXPECT_TRUE(fs::exists(data));
    EXPECT_EQ(store.retry_pending_deletions(), 1);
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(meta));
    EXPECT_TRUE(store.pending_deletions().empty());

    // A data image held by a live session is spared whatever URL its manifest names.
    const auto [d2, m2] = put_entry("http://h/x.mp3", 1000, {0}, 1000);
    // The URL list is emptied so that the path alone has to protect the entry.
    whole.active_urls = {};
    whole.active_data_paths = {d2};
    EXPECT_EQ(store.clear(whole), (MediaCacheClearResult{}));
    EXPECT_TRUE(fs::exists(d2));
}

TEST_F(CacheDirTest, UndeletableImageIsDeferredByClearAndKeptByTrim) {
    MediaCacheStore store;
    const auto [data, meta] = put_entry("http://h/a.mp3", 1000, {0}, -1, 10.0);
    // A non-empty directory where the data image should be cannot be removed.
    fs::create_directories(data);
    write_text(data / "inside", "x");
    // When the image cannot be removed the manifest must stay too; otherwise the image would be
    // left with nothing describing it.
    EXPECT_FALSE(MediaCacheStore::_delete_entry(meta, data));
    EXPECT_TRUE(fs::exists(meta));
    MediaCacheClearOptions whole;
    whole.cache_dir = dir;
    // A failed deletion is not reported as removed, but it is queued in the same way as an entry
    // in use.
    EXPECT_EQ(store.clear(whole), (MediaCacheClearResult{}));
    EXPECT_EQ(store.pending_deletions().size(), 1u);
    MediaCacheTrimOptions t;
    t.cache_dir = dir;
    t.max_age_days = 1;
    EXPECT_EQ(store.trim(t), 0);  // status of a directory-image entry counts nothing
    EXPECT_TRUE(fs::exists(meta));
    // The obstacle is still there, so nothing is deleted, and the entry stays queued: the next
    // retry succeeds once the directory is gone.
    EXPECT_EQ(store.retry_pending_deletions(), 0);
    fs::remove_all(data);
    EXPECT_EQ(store.retry_pending_deletions(), 1);
    EXPECT_FALSE(fs::exists(meta));

    // A missing data image: the manifest goes and the entry counts as deleted.
    const auto [d2, m2] = put_entry("http://h/b.mp3", 1000, {0}, -1);
    EXPECT_TRUE(MediaCacheStore::_delete_entry(m2, d2));
    EXPECT_FALSE(fs::exists(m2));
}

TEST_F(CacheDirTest, TrimByAgeThenBySize) {
    MediaCacheStore store;
    const double now = 10.0 * 86400.0;
    store.set_clock([now] { return now; });
    // With now at 864000 and a limit of 3 days the cutoff is 604800. This entry, at 604799, is one
    // second too old; the next one lies exactly on the cutoff and is kept.
    put_entry("http://h/old.mp3", 1000, {0}, 1000, now - 3 * 86400.0 - 1);
    put_entry("http://h/edge.mp3", 1000, {0}, 1000, now - 3 * 86400.0);
    put_entry("http://h/new.mp3", 1000, {0}, 1000, now);
    put_entry("http://h/never.mp3", 1000, {0}, 1000, 0.0);
    // With both times at 0 there is no known use, and the age pass treats the entry as too old.
    edit_manifest("http://h/never.mp3", [](json& j) {
        j["updated_at"] = 0;
        j["last_accessed_at"] = 0;
    });
    put_entry("http://h/updated.mp3", 1000, {0}, 1000, 0.0);
    // An access time of 0 falls back to the update time, which makes this entry as recent as the
    // newest one.
    edit_manifest("http://h/updated.mp3", [now](json& j) {
        j["updated_at"] = now;
        j["last_accessed_at"] = 0;
    });

    MediaCacheTrimOptions off;
    off.cache_dir = dir;
    off.max_bytes = 0;
    off.max_age_days = 0;
    // A limit of 0 switches its pass off, so all five entries of 1000 bytes remain. The return
    // value is what is left, not what was removed.
    EXPECT_EQ(store.trim(off), 5000);

    MediaCacheTrimOptions age;
    age.cache_dir = dir;
    age.max_bytes = 0;
    age.max_age_days = 3;
    EXPECT_EQ(store.trim(age), 3000);
    EXPECT_TRUE(store.status("http://h/old.mp3", dir).empty());
    EXPECT_TRUE(store.status("http://h/never.mp3", dir).empty());
    EXPECT_FALSE(store.status("http://h/edge.mp3", dir).empty());
    EXPECT_FALSE(store.status("http://h/updated.mp3", dir).empty());

    // Size pass: the oldest entry is kept, so newer ones go until the total fits.
    MediaCacheTrimOptions size;
    size.cache_dir = dir;
    size.max_bytes = 1500;
    size.max_age_days = 0;
    size.keep_urls = {"http://h/edge.mp3"};
    // Three entries make 3000 bytes against a limit of 1500. The kept one is passed over, and both
    // others have to go, since removing one would still leave 2000.
    EXPECT_EQ(store.trim(size), 1000);
    EXPECT_FALSE(store.status("http://h/edge.mp3", dir).empty());

    // Only kept entries left: the result stays above the limit.
    size.max_bytes = 10;
    size.keep_urls = {};
    size.active_urls = {"http://h/edge.mp3"};
    EXPECT_EQ(store.trim(size), 1000);
    MediaCacheTrimOptions missing;
    missing.cache_dir = dir / "missing";
    EXPECT_EQ(store.trim(missing), 0);
}

// Entries with equal times go in the order of their manifest file names, so the outcome does not
// depend on how the file system lists the folder.
TEST_F(CacheDirTest, TrimTiesGoByFileName) {
    MediaCacheStore store;
    std::vector<std::pair<std::string, std::string>> by_name;  // (file name, url)
    for (int i = 0; i < 6; ++i) {
        const std::string url = "http://h/t" + std::to_string(i) + ".mp3";
        put_entry(url, 1000, {0}, 1000, 500.0);
        by_name.emplace_back(cache_paths(url, dir).second.filename().string(), url);
    }
    // The names are digests, so this order need not follow the numbers in the URLs; the expected
    // victims have to be worked out by sorting.
    std::sort(by_name.begin(), by_name.end());
    MediaCacheTrimOptions t;
    t.cache_dir = dir;
    t.max_bytes = 3000;
    t.max_age_days = 0;
    // Six entries of 1000 bytes are cut to 3000, which removes the first three names.
    EXPECT_EQ(store.trim(t), 3000);
    for (size_t i = 0; i < by_name.size(); ++i)
        EXPECT_EQ(store.status(by_name[i].second, dir).empty(), i < 3) << i;
}

TEST_F(CacheDirTest, MaybeTrimRunsAtMostEvery30Seconds) {
    MediaCacheStore store(1000, 0);
    double now = 100000.0;
    // Captures now by reference, so moving the variable forward moves the store's clock.
    store.set_clock([&now] { return now; });
    // The index serves as access time, so a lower number is the older entry and goes first.
    auto add = [&](int i) { put_entry("http://h/m" + std::to_string(i) + ".mp3", 1000, {0}, 1000, i); };
    add(1);
    add(2);
    // The first call trims at once: 2000 bytes against a limit of 1000, so m1 goes and m2 stays.
    store.maybe_trim(dir);
    EXPECT_EQ(store.size_bytes(dir), 1000);
    add(3);
    now += 10;
    store.maybe_trim(dir);
    // Only 10 seconds have passed, so the call does nothing and the folder stays above its limit.
    EXPECT_EQ(store.size_bytes(dir), 2000);
    now += 20;
    // Live URLs are spared even by the periodic trim.
    store.maybe_trim(dir, {"http://h/m2.mp3", "http://h/m3.mp3"});
    EXPECT_EQ(store.size_bytes(dir), 2000);
    now += 30;
    store.maybe_trim(dir);
    EXPECT_EQ(store.size_bytes(dir), 1000);
    // Of the two entries left, m2 has the older access time, so m3 is the one that survives once
    // neither is live.
    EXPECT_FALSE(store.status("http://h/m3.mp3", dir).empty());
}

}  // namespace
}  // namespace vantoli

