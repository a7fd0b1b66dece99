// The transport's record of the next-track request, the warm-up's cancel tokens and the background
// fill, on their own; and the warm-up itself over a cache and source tools that answer on cue.

#include "vantoli/services/transport/transport_prefetch.h"

#include <gtest/gtest.h>

#include "services/transport/transport_fakes.h"
#include "vantoli/services/transport/transport_service.h"

namespace vantoli {
namespace {

using namespace transport_test;
using Key = TransportPrefetch::Key;

// Drives TransportPrefetch without a transport service. Each test but the last builds one over a
// parent cancel token and checks separate pieces of its state: the key of the last next-track
// request, the token handed to the current warm-up, and the background fill. The last test calls
// the static warm_next with a scripted cache and scripted source tools, so their records can be
// read as soon as it returns. The fills made here get no more than a URL, because the tests
// otherwise look just at their cancelled event.
std::shared_ptr<FakeMediaCache::Fill> prefetch_fill(const std::string& url) {
    auto f = std::make_shared<FakeMediaCache::Fill>();
    f->u = url;
    return f;
}

TEST(TransportPrefetch, NextTrackIsAskedForOncePerKey) {
    CancelToken parent;
    TransportPrefetch p(parent);
    // Each of the other two keys differs from a in one part, the second number or the reference
    // with its time range. The first number is 1 in all three and is not varied here.
    const Key a{1, 2, NET}, same_track_other_ref{1, 2, NET + "#t=5.000,9.000"}, other_track{1, 3, NET};
    EXPECT_FALSE(p.next_requested());
    EXPECT_TRUE(p.mark_next_requested(a));
    EXPECT_TRUE(p.next_requested());
    EXPECT_FALSE(p.mark_next_requested(a)) << "asked again while the same key plays";
    // Any part of the key that differs is another track; asking for it replaces the first.
    EXPECT_TRUE(p.mark_next_requested(same_track_other_ref));
    EXPECT_TRUE(p.mark_next_requested(other_track));
    // Just one key is remembered, so a counts as new again after two others: the four asks a,
    // other reference, other track, a give true, and only a direct repeat gives false.
    EXPECT_TRUE(p.mark_next_requested(a));
    EXPECT_FALSE(p.mark_next_requested(a));
}

TEST(TransportPrefetch, CancelNextAllowsAskingAgainOnlyWhenItResets) {
    const Key a{1, 2, NET};
    struct Case {
        bool reset;
        bool asks_again;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.reset ? "reset" : "keep");
        CancelToken parent;
        TransportPrefetch p(parent);
        ASSERT_TRUE(p.mark_next_requested(a));
        // Taken before cancel_next, which puts a new token in its place. The copy shares its state
        // with the old token, so it shows the cancel, while next_cancel() afterwards returns the
        // fresh one.
        const CancelToken before = p.next_cancel();
        p.cancel_next(c.reset);
        EXPECT_TRUE(before.cancelled()) << "the running warm-up is told to stop either way";
        EXPECT_FALSE(p.next_cancel().cancelled()) << "the next warm-up gets a fresh token";
        EXPECT_EQ(p.next_requested(), !c.reset);
        EXPECT_EQ(p.mark_next_requested(a), c.asks_again);
        EXPECT_FALSE(parent.cancelled()) << "a warm-up's cancel never reaches the transport's token";
    }
}

TEST(TransportPrefetch, ParentCancelReachesEveryWarmUpToken) {
    // The first token, made at construction, and one made by a later cancel_next.
    for (const int cancels_before : {0, 1, 3}) {
        SCOPED_TRACE(cancels_before);
        CancelToken parent;
        TransportPrefetch p(parent);
        for (int i = 0; i < cancels_before; ++i) p.cancel_next();
        const CancelToken current = p.next_cancel();
        ASSERT_FALSE(current.cancelled());
        parent.cancel();
        EXPECT_TRUE(current.cancelled());
        // Once the transport's token is cancelled, no later warm-up can start uncancelled.
        p.cancel_next();
        EXPECT_TRUE(p.next_cancel().cancelled());
    }
}

TEST(TransportPrefetch, FillRunsForItsOwnUrlUntilDoneOrCancelled) {
    TransportPrefetch p{CancelToken()};
    EXPECT_FALSE(p.has_fill());
    EXPECT_FALSE(p.fill_running_for(NET)) << "no fill";
    p.cancel_fill();  // nothing to cancel
    EXPECT_FALSE(p.has_fill());

    struct Case {
        std::string fill_url;
        QString asked;
        bool done;
        bool running;
    };
    const std::string url = NET.toStdString();
    const Case cases[] = {
        {url, NET, false, true},
        {"  " + url + "\n", NET, false, true},  // the cache's address may carry blanks
        {url, "http://127.0.0.1:9/book/ch02.mp3", false, false},
        {url, NET, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fill_url + " / " + c.asked.toStdString());
        // The same prefetch object serves all cases, so each set_fill also replaces the fill
        // before it. The third case must answer false although the second case's fill was running
        // for NET.
        auto fill = prefetch_fill(c.fill_url);
        // A fill that is done shows it through the same event that a cancel sets. It stays stored,
        // so has_fill() remains true while fill_running_for() turns false.
        if (c.done) fill->cancelled.set();
        p.set_fill(fill);
        EXPECT_TRUE(p.has_fill());
        EXPECT_EQ(p.fill_running_for(c.asked), c.running);
    }
}

TEST(TransportPrefetch, CancelFillTakesTheFillAwayAndAsksItToEnd) {
    TransportPrefetch p{CancelToken()};
    // The test keeps its own shared pointer so that it can still read the event once cancel_fill
    // has dropped the one in the prefetch.
    auto fill = prefetch_fill(NET.toStdString());
    p.set_fill(fill);
    ASSERT_TRUE(p.fill_running_for(NET));
    p.cancel_fill();
    EXPECT_TRUE(fill->cancelled.is_set());
    EXPECT_FALSE(p.has_fill());
    EXPECT_FALSE(p.fill_running_for(NET));
    p.cancel_fill();  // a second time finds nothing
    EXPECT_FALSE(p.has_fill());
}

TEST(TransportPrefetch, WarmUpFetchesTheWindowThenTheHeadAndNeverThrows) {
    const std::string next = "http://127.0.0.1:9/book/ch02.mp3";
    struct Case {
        const char* name;
        bool buffer_fails;
        bool cancelled;
        bool warms;
    };
    const Case cases[] = {
        {"fetched", false, false, true},
        {"window download fails", true, false, false},
        {"cancelled", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMediaCache cache;
        FakeSourceTools tools;
        MediaCacheService service;
        cache.buffer_fails = c.buffer_fails;
        CancelToken cancel;
        if (c.cancelled) cancel.cancel();
        // A failing download has to end inside warm_next. The window is asked for even with a
        // token cancelled beforehand, hence one buffer in all three cases, but the head is read
        // only after a window that came without failure or cancel.
        EXPECT_NO_THROW(TransportPrefetch::warm_next(cache, tools, service, QString::fromStdString(next), 600.0, cancel));
        ASSERT_EQ(cache.buffers.size(), 1u);
        EXPECT_EQ(cache.buffers[0].url, next);
        EXPECT_EQ(cache.buffers[0].position, 0.0);
        EXPECT_EQ(cache.buffers[0].priority, TransportCachePriority::WARMUP);
        EXPECT_EQ(tools.warmed, c.warms ? std::vector<std::string>{next} : std::vector<std::string>{});
        EXPECT_EQ(tools.warm_service, c.warms ? &service : nullptr);
    }
}

}  // namespace
}  // namespace vantoli
