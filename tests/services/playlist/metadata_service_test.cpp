#include "vantoli/services/playlist/metadata_service.h"

#include <gtest/gtest.h>

#include <atomic>

namespace vantoli {
namespace {

TEST(MetadataService, DefaultWorkerCountFollowsTheProcessors) {
    const std::pair<int, int> cases[] = {{0, 2}, {1, 2}, {3, 2}, {4, 2}, {5, 2},
                                         {6, 3}, {7, 3}, {8, 4}, {16, 8}, {-1, 2}};
    for (const auto& [processors, workers] : cases)
        EXPECT_EQ(MetadataService::default_workers(processors), workers) << processors;
    EXPECT_EQ(MetadataService(3).workers(), 3);
    EXPECT_GE(MetadataService(0).workers(), 2);
}

TEST(MetadataService, IdleScannerNotifiesButKeepsNothing) {
    MetadataService svc(1);
    std::atomic<int> woken{0};
    svc.set_notify([&] { ++woken; });
    svc.start();
    svc.ensure_versions_at_least({{5, 7}});
    svc.enqueue_scan({{5, "/books/a.mp3"}}, 0);
    svc.enqueue_scan({}, -10);
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(svc.pop_changed_ids(0).empty());
    EXPECT_TRUE(svc.get_sort_keys_items({5}).empty());
    EXPECT_TRUE(svc.get_batch({5}, {}).empty());
    EXPECT_EQ(svc.stats(), ScanStats{});

    const MetadataEntry e = svc.force_read_cover(5, "/books/a.mp3");
    EXPECT_EQ(e.track_id, 5);
    EXPECT_EQ(e.path, "/books/a.mp3");
    EXPECT_TRUE(e.cover_ref.isEmpty());

    // A throwing callback is swallowed; clearing it stops the calls.
    svc.set_notify([] { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(svc.enqueue_scan({{6, "/b.mp3"}}, 0));
    svc.set_notify({});
    EXPECT_NO_THROW(svc.enqueue_scan({{6, "/b.mp3"}}, 0));
}

TEST(MetadataService, StopIsFinalAndRepeatable) {
    MetadataService svc(1);
    svc.start();
    EXPECT_TRUE(svc.started());
    svc.stop();
    svc.stop();
    EXPECT_TRUE(svc.stopped());
    MetadataService never(1);
    never.stop();
    never.start();
    EXPECT_FALSE(never.started());
}

}  // namespace
}  // namespace vantoli
