// The waveform settings: bounds, conversions without overflow, the state blob and its import.

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include "support/qt_printers.h"
#include "support/stored_blobs.h"
#include "vantoli/services/waveform/waveform_bus_handler.h"
#include "vantoli/services/waveform/waveform_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

// Runs one waveform service per test through its setters, its value conversion and its imports,
// then compares the cache size, wave points and chunk points as one value. The fixture builds the
// service on its own bus and temporary directory, so no setting or cache file carries over between
// tests. Two ways in are held apart: the lenient import of bytes or a dict, which converts, clamps
// and fills in defaults, and the stored-state import, which takes a blob whole or not at all. The
// table tests put the settings back to a known start before each case, because a failed import may
// leave some of them changed.
struct Settings {
    std::int64_t cache, wave, chunk;
    bool operator==(const Settings&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and prints a mismatch as, say, (32, 2048,
// 16), in the order cache, wave, chunk.
std::ostream& operator<<(std::ostream& os, const Settings& s) {
    return os << "(" << s.cache << ", " << s.wave << ", " << s.chunk << ")";
}

class WaveformSettingsTest : public ::testing::Test {
protected:
    void SetUp() override { svc = WaveformService::create(bus, nullptr, tmp.path() + "/waves"); }
    // The handler is shut down while its bus still runs, and the bus after it.
    void TearDown() override {
        svc->bus_handler().shutdown();
        bus->shutdown(1.0);
    }
    Settings now() const { return {svc->cache_max_mb(), svc->wave_points(), svc->chunk_points()}; }
    // Goes through the public setters, so the values are clamped, and a point count of 0 or less
    // leaves the old one standing. A start state must lie within the bounds to be taken as given.
    void set(const Settings& s) {
        svc->set_cache_max_mb(s.cache);
        svc->set_wave_points(s.wave);
        svc->set_chunk_points(s.chunk);
    }

    // Declared first and so destroyed last: the fixture lets go of the service and the bus before
    // the directory that holds the cache is removed.
    QTemporaryDir tmp;
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    std::shared_ptr<WaveformService> svc;
};

TEST_F(WaveformSettingsTest, SettersKeepTheirBounds) {
    EXPECT_EQ(now(), (Settings{32, 2048, 16}));
    set({4096, 10000, 5000});
    // Each value is cut to its own upper bound: 4096 to 1024, 10000 to 8192, 5000 to 1024.
    EXPECT_EQ(now(), (Settings{1024, 8192, 1024}));
    for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-3}, std::numeric_limits<std::int64_t>::min()}) {
        svc->set_wave_points(bad);
        svc->set_chunk_points(bad);
    }
    EXPECT_EQ(now(), (Settings{1024, 8192, 1024})) << "a point count of 0 or less changes nothing";
    svc->set_cache_max_mb(-1);
    EXPECT_EQ(svc->cache_max_mb(), 0) << "a cache size of 0 or less is unlimited";
    svc->set_wave_points(std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(svc->wave_points(), 8192);
}

TEST_F(WaveformSettingsTest, ACacheSizeTrimsAtOnceAndUnlimitedDeletesNothing) {
    const fs::path dir = svc->cache_dir();
    // The temporary stream closes at the end of the statement, so each file has its full 600000
    // bytes on disk before a limit is applied.
    for (int i = 0; i < 3; ++i) std::ofstream(dir / ("wave_" + std::to_string(i) + ".npz")) << std::string(600000, 'x');
    // Taken as a budget of zero megabytes, this would empty the directory; all three files must
    // stay.
    svc->set_cache_max_mb(0);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
    svc->set_cache_max_mb(1);
    // Two files make 1200000 bytes, still over one megabyte, so two of the three must go. The
    // count is taken right after the setter, with no wait for a later trim.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(WaveformSettingsTest, ValuesConvertWithoutOverflow) {
    const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // An empty expected value means the input has no integer reading, which is distinct from a
    // reading of 0.
    struct Case {
        QVariant value;
        std::optional<std::int64_t> expected;
    };
    // Numbers lose their fraction towards zero (3.9 gives 3, -0.5 gives 0), and finite ones out of
    // range stop at the nearest limit, while NaN and infinity give nothing. Text is stricter:
    // outer spaces and single underscores between digits pass, but "1.5" is refused although the
    // number 3.9 is not.
    const Case cases[] = {
        {QVariant(512), 512},
        {QVariant(3.9), 3},
        {QVariant(-0.5), 0},
        {QVariant(true), 1},
        {QVariant(1e300), kMax},
        {QVariant(-1e300), kMin},
        {QVariant(std::nan("")), std::nullopt},
        {QVariant(std::numeric_limits<double>::infinity()), std::nullopt},
        {QVariant(QString("  -12 ")), -12},
        {QVariant(QString("1_000")), 1000},
        {QVariant(QString("123456789012345678901234567890")), kMax},
        {QVariant(QString("-123456789012345678901234567890")), kMin},
        {QVariant(QString("abc")), std::nullopt},
        {QVariant(QString("1.5")), std::nullopt},
        {QVariant(QString("1__0")), std::nullopt},
        {QVariant(QString("")), std::nullopt},
        {QVariant(QByteArray("64")), 64},
        {QVariant(), std::nullopt},
        {QVariant(QVariantList{1}), std::nullopt},
        {QVariant::fromValue<qulonglong>(18446744073709551615ULL), kMax},
    };
    for (const Case& c : cases) EXPECT_EQ(waveform_setting_int(c.value), c.expected) << c.value.toString().toStdString();
    // The largest unsigned 64-bit number would turn into -1 in a plain cast to signed; it must
    // stop at the signed maximum.
    EXPECT_EQ(waveform_setting_int(nlohmann::ordered_json::parse("18446744073709551615")), kMax);
    EXPECT_EQ(waveform_setting_int(nlohmann::ordered_json::parse("1e300")), kMax);
    EXPECT_EQ(waveform_setting_int(nlohmann::ordered_json::parse("[]")), std::nullopt);
}

TEST_F(WaveformSettingsTest, BlobIsCompactJsonInItsKeyOrder) {
    const QByteArray defaults = svc->export_state_bytes();
    // Compared byte for byte, so a changed key order or an added space fails here.
    EXPECT_EQ(defaults, QByteArray(R"({"version":1,"cache_max_mb":32,"wave_points":2048,"chunk_points":16})"));
    EXPECT_EQ(defaults.size(), 68);
    const QVariantMap dict = svc->export_state_dict();
    EXPECT_EQ(dict, (QVariantMap{{"version", 1}, {"cache_max_mb", 32LL}, {"wave_points", 2048LL}, {"chunk_points", 16LL}}));
    set({1024, 8192, 1024});
    // The cache size and the chunk points each grow from two digits to four, and 68 + 4 = 72; the
    // wave points keep four digits.
    EXPECT_EQ(svc->export_state_bytes().size(), 72);
    // What was exported imports back to the same bytes.
    const QByteArray blob = svc->export_state_bytes();
    set({5, 6, 7});
    // The settings stand at 5, 6 and 7 here, so an import that did nothing would not give the same
    // bytes below.
    ASSERT_TRUE(svc->import_state_bytes(blob));
    EXPECT_EQ(svc->export_state_bytes(), blob);
}

TEST_F(WaveformSettingsTest, ImportSetsAllThreeOrStopsAtTheFirstBadValue) {
    // Differs from the defaults in all three fields, so a setting left alone can be told from one
    // reset to its default.
    const Settings start{100, 300, 40};
    struct Case {
        QByteArray blob;
        bool ok;
        Settings after;
    };
    // A missing key resets its setting to the default, but -5 wave points reach a setter that
    // ignores them, so 300 stays. Zero or empty text for a point count gives the default instead,
    // and null or false for the cache gives 0, unlimited. Keys are applied in the order cache,
    // wave, chunk: with a cache of 64 and wave points "abc", 64 is already set when the import
    // stops, and the chunk points stay 40. Bytes that do not parse change nothing.
    const Case cases[] = {
        {"", true, {32, 2048, 16}},
        {"{}", true, {32, 2048, 16}},
        {"[1, 2]", true, {32, 2048, 16}},
        {"\"text\"", true, {32, 2048, 16}},
        {"null", true, {32, 2048, 16}},
        {R"({"wave_points": 1024})", true, {32, 1024, 16}},
        {R"({"cache_max_mb": null})", true, {0, 2048, 16}},
        {R"({"cache_max_mb": false, "wave_points": 0, "chunk_points": ""})", true, {0, 2048, 16}},
        {R"({"wave_points": -5})", true, {32, 300, 16}},
        {R"({"wave_points": "512"})", true, {32, 512, 16}},
        {R"({"wave_points": 3.7})", true, {32, 3, 16}},
        {R"({"cache_max_mb": 1e300, "wave_points": 123456789012345678901234567890})", true, {1024, 8192, 16}},
        {R"({"wave_points": 100, "wave_points": 200})", true, {32, 200, 16}},
        {R"({"version": 99, "other": [1], "chunk_points": 8})", true, {32, 2048, 8}},
        {" \n{\"chunk_points\": 9}\t ", true, {32, 2048, 9}},
        {"{\"note\": \"\xff\xfe\", \"chunk_points\": 7}", true, {32, 2048, 7}},  // invalid UTF-8 replaced
        {R"({"cache_max_mb": 64, "wave_points": "abc"})", false, {64, 300, 40}},
        {R"({"wave_points": [1]})", false, {32, 300, 40}},
        {"not json", false, start},
        {"{\"wave_points\": NaN}", false, start},
        {"\xEF\xBB\xBF{}", false, start},  // a byte-order mark
        {"{\"wave_points\": 7", false, start},
    };
    for (const Case& c : cases) {
        set(start);
        EXPECT_EQ(svc->import_state_bytes(c.blob), c.ok) << c.blob.toStdString();
        EXPECT_EQ(now(), c.after) << c.blob.toStdString();
    }
    // The dict import refuses a filled array, whereas the same kind of document given as bytes is
    // accepted and resets the settings to their defaults.
    EXPECT_FALSE(svc->import_state_dict(nlohmann::ordered_json::parse("[1]")));
    EXPECT_TRUE(svc->import_state_dict(nlohmann::ordered_json::parse("[]")));
}

TEST_F(WaveformSettingsTest, AnUnreadableBlobIsKeptUntilASettingChanges) {
    const QByteArray stored = "{\"wave_points\": 512, \"future\": true";  // cut short
    EXPECT_FALSE(svc->import_state_bytes(stored));
    // The failed import keeps the raw bytes, and the export returns them verbatim in place of the
    // current settings.
    EXPECT_EQ(svc->export_state_bytes(), stored);
    svc->set_wave_points(0);  // ignored: nothing changed
    EXPECT_EQ(svc->export_state_bytes(), stored);
    svc->set_wave_points(512);
    // The change from 2048 to 512 drops the kept bytes: the export is built from the settings
    // again, and the "future" key is gone.
    EXPECT_EQ(svc->export_state_bytes(), QByteArray(R"({"version":1,"cache_max_mb":32,"wave_points":512,"chunk_points":16})"));
}

// The state file's blob is this program's own: read as its writer writes it, or damage. A value
// the writer never writes (out of the setters' bounds, of another kind, missing, or a document
// that is not the writer's) sets none of the settings; the gateway hands such a blob to storage.
TEST_F(WaveformSettingsTest, AStoredBlobIsReadAsItsWriterWritesItOrIsDamage) {
    const Settings start{100, 300, 40};
    set({64, 1024, 8});
    const QByteArray written = svc->export_state_bytes();
    // The cases below replace fragments of exactly these bytes, so the test stops here if the
    // layout differs.
    ASSERT_EQ(written, QByteArray(R"({"version":1,"cache_max_mb":64,"wave_points":1024,"chunk_points":8})"));
    const auto with = [&written](const QByteArray& from, const QByteArray& to) { return test::changed(written, from, to); };
    struct Case {
        const char* what;
        QByteArray blob;
        BlobRead::Outcome outcome;
        Settings after;
    };
    constexpr auto Read = BlobRead::Outcome::Read;
    constexpr auto Damaged = BlobRead::Outcome::Damaged;
    // Nothing is converted, clamped or filled in here: 8193 is damage rather than 8192, the text
    // "1024" is no number, and a missing key gets no default. Damage leaves all three settings at
    // the start values, even when the bad field comes after good ones. Only the empty blob yields
    // the defaults.
    const Case cases[] = {
        {"as written", written, Read, {64, 1024, 8}},
        {"unlimited cache", with("\"cache_max_mb\":64", "\"cache_max_mb\":0"), Read, {0, 1024, 8}},
        {"the bounds", with("\"wave_points\":1024", "\"wave_points\":8192"), Read, {64, 8192, 8}},
        {"an empty blob: nothing stored", QByteArray(), Read, {32, 2048, 16}},
        {"wave points past the bound", with("\"wave_points\":1024", "\"wave_points\":8193"), Damaged, start},
        {"no wave points", with("\"wave_points\":1024", "\"wave_points\":0"), Damaged, start},
        {"a cache past the bound", with("\"cache_max_mb\":64", "\"cache_max_mb\":1025"), Damaged, start},
        {"a negative cache", with("\"cache_max_mb\":64", "\"cache_max_mb\":-1"), Damaged, start},
        {"chunk points past the bound", with("\"chunk_points\":8", "\"chunk_points\":1025"), Damaged, start},
        {"wave points as text", with("\"wave_points\":1024", "\"wave_points\":\"1024\""), Damaged, start},
        {"wave points with a fraction", with("\"wave_points\":1024", "\"wave_points\":1024.5"), Damaged, start},
        {"wave points past the double range", with("\"wave_points\":1024", "\"wave_points\":1e400"), Damaged, start},
        {"a setting missing", with(",\"chunk_points\":8", ""), Damaged, start},
        {"a setting of null", with("\"cache_max_mb\":64", "\"cache_max_mb\":null"), Damaged, start},
        {"no object", "[64, 1024, 8]", Damaged, start},
        {"not JSON", written.left(written.size() - 1), Damaged, start},
        {"a text that is not UTF-8", with("\"version\":1", "\"version\":\"\xff\""), Damaged, start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set(start);
        EXPECT_EQ(svc->import_stored_state(c.blob).outcome, c.outcome);
        EXPECT_EQ(now(), c.after);
        // Nothing of a damaged blob is kept to be written back: storage keeps its copy.
        if (c.outcome == Damaged) {
            // Unlike the lenient import, which hands unreadable bytes back on export, this one
            // leaves the export built from the unchanged settings.
            EXPECT_EQ(svc->export_state_bytes(), QByteArray(R"({"version":1,"cache_max_mb":100,"wave_points":300,"chunk_points":40})"));
        }
    }
}

}  // namespace
}  // namespace vantoli
