// The transport's media-cache reports on their own: stored status, throttle, gates and display
// ranges, over a cache that answers from a table.

#include "vantoli/services/transport/transport_cache_reports.h"

#include <gtest/gtest.h>

#include "services/transport/transport_fakes.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
namespace st = transport_cache_state;


// The target is kept because one report can go to both the user interfaces and the waveform
// service, and the tests count them apart.
struct Posted {
    std::int64_t target, opcode;
    QVariantList payload;
};

// The reports get their clock and their way of posting as callbacks, so no bus or thread is
// involved: what a call posts is in the list when it returns, and time moves only when a test sets
// it.
class CacheReportsTest : public ::testing::Test {
protected:
    CacheReportsTest() {
        reports.set_clock([this] { return now; });
    }
    std::vector<Posted> to(std::int64_t target) const {
        std::vector<Posted> out;
        for (const auto& p : posted)
            if (p.target == target) out.push_back(p);
        return out;
    }
    // The fields are the reference shown in reports, the address the cache is asked about, whether
    // playback is stopped, and whether the cache holds the track.
    TransportCacheSubject playing() const { return {NET, NET, false, true}; }

    std::shared_ptr<FakeMediaCache> cache = std::make_shared<FakeMediaCache>();
    std::vector<Posted> posted;
    // Counts milliseconds; adding 300 means 300 ms later.
    std::int64_t now = 1'000'000'000'000'000;
    // Declared last because its callback writes to the list above. The opcode is checked here, so
    // each post in this fixture's tests is covered.
    TransportCacheReports reports{cache, [this](std::int64_t target, std::int64_t opcode, const QVariant& payload) {
                                      EXPECT_EQ(opcode, TRE_MEDIA_CACHE_PROGRESS);
                                      posted.push_back({target, opcode, payload.toList()});
                                  }};
};

TEST_F(CacheReportsTest, StatusesAndTargets) {
    struct Case {
        MediaCacheStatus status;
        QString stored, stored_msg;
        QString want_state, want_msg;
        bool to_waveform;
    };
    const QString buf = QString::fromUtf8(TRANSPORT_BUFFERING_TEXT);
    // A buffering start or an error stands whatever the cache says; other stored states give way
    // to "complete" or "caching". The message follows the resulting state, so "leftover" is
    // dropped once the state is "caching". Only the error is kept from the waveform service.
    const std::vector<Case> cases{
        {cache_status(1000, 1000, {{0, 1000}}, true), "caching", "", "complete", "", true},
        {cache_status(1000, 1000, {{0, 1000}}, true), "buffering_start", "", "buffering_start", buf, true},
        {cache_status(0, 65536, {}), "", "", "caching", "", true},
        {cache_status(1000, 300, {{0, 300}}), "buffering_error", "oops", "buffering_error", "oops", false},
        {cache_status(1000, 300, {{0, 300}}), "caching", "leftover", "caching", "", true},
        {cache_status(1000, 300, {{0, 300}}), "buffering", "", "caching", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        cache->statuses[NET.toStdString()] = c.status;
        reports.set_status(c.stored, c.stored_msg);
        posted.clear();
        // Forced, because the clock stands still between cases and the throttle would drop the
        // later ones.
        reports.publish(playing(), true);
        const auto ui = to(T_UI);
        ASSERT_EQ(ui.size(), 1u);
        const auto& p = ui[0].payload;
        EXPECT_EQ(p.at(0).toString(), NET);
        EXPECT_EQ(p.at(1).toString(), c.want_state);
        EXPECT_EQ(p.at(2).toLongLong(), c.status.cached_bytes);
        EXPECT_EQ(p.at(3).toLongLong(), c.status.size);
        EXPECT_EQ(p.at(5).toString(), c.want_msg);
        // A complete file is reported without ranges, although the cache gave 0 to 1000.
        if (c.status.complete) {
            EXPECT_TRUE(p.at(4).toList().isEmpty());
        }
        EXPECT_EQ(to(T_WAVEFORM_SERVICE).size(), c.to_waveform ? 1u : 0u);
    }
}

TEST_F(CacheReportsTest, Throttle) {
    const std::int64_t t0 = now;
    reports.publish(playing(), false);
    EXPECT_EQ(to(T_UI).size(), 1u);
    now = t0 + 300;
    reports.publish(playing(), false);
    EXPECT_EQ(to(T_UI).size(), 1u) << "300 ms later: dropped";
    // The window runs from the last posted report, not from the dropped one, which was only 150 ms
    // ago.
    now = t0 + 450;
    reports.publish(playing(), false);
    EXPECT_EQ(to(T_UI).size(), 2u) << "450 ms later: posted";
    now = t0 + 550;
    reports.publish(playing(), true);
    EXPECT_EQ(to(T_UI).size(), 3u) << "forced: always posted";
    // Only 250 ms have passed since the forced report at 550.
    now = t0 + 800;
    reports.publish(playing(), false);
    EXPECT_EQ(to(T_UI).size(), 3u) << "the forced report opened a new window";
    reports.reset_throttle();
    reports.publish(playing(), false);
    EXPECT_EQ(to(T_UI).size(), 4u) << "a reset throttle lets the next one through";
}

// The call counter is never reset, so the zero at the end covers the forced reports too: for
// "disabled" and for tracks outside the cache, the cache is not asked.
TEST_F(CacheReportsTest, Gates) {
    // Stopped: an unforced report posts nothing and asks the cache nothing.
    reports.publish({NET, NET, true, true}, false);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(cache->status_calls, 0);
    // "disabled", or a track the cache does not hold, only when forced and only to the user
    // interfaces; the reference the interfaces know stands in the report.
    reports.publish(playing(), false, st::DISABLED);
    reports.publish({"/local/ch01.mp3", "", false, false}, false);
    EXPECT_TRUE(posted.empty());
    reports.publish(playing(), true, st::DISABLED);
    reports.publish({"/local/ch01.mp3", "", false, false}, true);
    ASSERT_EQ(posted.size(), 2u);
    // Both byte counts are 0 and the ranges and message are empty, as nothing was looked up.
    EXPECT_EQ(posted[0].payload, (QVariantList{NET, "disabled", 0, 0, QVariantList(), QString()}));
    EXPECT_EQ(posted[1].payload.at(0).toString(), "/local/ch01.mp3");
    EXPECT_TRUE(to(T_WAVEFORM_SERVICE).empty());
    EXPECT_EQ(cache->status_calls, 0);
}

// The forced publish passes no state or message, so "gone" can only come from what the report
// stored. An error does not count as buffering, while waiting after a seek does.
TEST_F(CacheReportsTest, ReportStoresItsStatusForTheReportsAfterIt) {
    cache->statuses[NET.toStdString()] = cache_status(1000, 300, {{0, 300}});
    reports.report(playing(), st::BUFFERING_ERROR, "gone");
    EXPECT_EQ(reports.state(), st::BUFFERING_ERROR);
    EXPECT_FALSE(reports.buffering());
    reports.publish(playing(), true);
    ASSERT_EQ(to(T_UI).size(), 2u);
    EXPECT_EQ(to(T_UI)[1].payload.at(5).toString(), "gone");
    reports.set_status(st::BUFFERING_SEEK);
    EXPECT_TRUE(reports.buffering());
}

// Ranges become shares of the file size. Without the sparse flag only what connects to byte 0 is
// shown; with it, islands further on are shown too.
TEST(TransportCacheRanges, PrefixAndSparseDisplay) {
    using R = std::vector<ByteRange>;
    // The pairs are compared exactly. That holds for a plain division, since 300.0 / 1000.0 rounds
    // to the same double as the literal 0.3.
    auto pairs = [](const QVariantList& l) {
        std::vector<std::pair<double, double>> out;
        for (const auto& v : l) out.emplace_back(v.toList().at(0).toDouble(), v.toList().at(1).toDouble());
        return out;
    };
    using P = std::vector<std::pair<double, double>>;
    // Ranges that touch at 300 stay two entries. The gap from 500 to 700 ends the prefix, so the
    // last range is left out.
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{0, 300}, {300, 500}, {700, 900}}, 1000, false)),
              (P{{0.0, 0.3}, {0.3, 0.5}}));
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{0, 300}, {300, 500}, {700, 900}}, 1000, true)),
              (P{{0.0, 0.3}, {0.3, 0.5}, {0.7, 0.9}}));
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{200, 400}}, 1000, false)), P{});
    // A range lying wholly inside the one before adds nothing and is dropped, while a partial
    // overlap, as in the next check, keeps its own start.
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{0, 600}, {100, 300}}, 1000, false)), (P{{0.0, 0.6}}));
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{0, 400}, {300, 800}}, 1000, false)),
              (P{{0.0, 0.4}, {0.3, 0.8}}));
    // An end beyond the size is cut to it: 1500 of 1000 shows as 1.0.
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{900, 1500}}, 1000, true)), (P{{0.9, 1.0}}));
    // With an unknown size of 0 there is no share to compute, so nothing is shown even though
    // bytes are cached.
    EXPECT_EQ(pairs(media_cache_display_ranges(R{{0, 65536}}, 0, true)), P{});
}

}  // namespace
}  // namespace vantoli
