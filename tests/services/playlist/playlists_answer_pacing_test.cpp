// The pacing of long answers: a long sort's order events go out a bounded number at a time.

#include "services/playlist/playlists_workflows_fixture.h"

namespace vantoli {
namespace {

struct AnswerPacing : PlaylistsWorkflows {};

// The order of a long playlist goes out a bounded number of events at a time: on a bus whose
// queue holds fewer than the sort's events, every chunk still arrives, in order, before its done.
TEST_F(AnswerPacing, ALongSortsOrderGoesOutWholeThroughAFullBus) {
    auto small = std::make_shared<EventBus>(20);
    test::BusTap small_tap{*small};
    auto keys_model = std::make_shared<PlaylistsCore>(&PlaylistsService::is_path_playable);
    PlaylistsService::Options options;
    options.core = keys_model;
    options.metadata = std::make_shared<ScriptedScanner>();
    auto small_svc = std::make_unique<PlaylistsService>(nullptr, options);
    auto small_runtime = std::make_unique<PlaylistsRuntime>(*small_svc, *keys_model, options.metadata);
    auto small_gw = std::make_unique<PlaylistsBusHandler>(small, *small_svc, *keys_model, *small_runtime,
                                                          options.metadata);
    constexpr std::size_t n = 20000;  // 40 chunks, more than the queue holds
    std::vector<std::int64_t> before;
    auto on_small = [&](const std::function<void()>& fn) {
        auto done = std::make_shared<Event>();
        const auto id = small->subscribe(55557, [&fn, done](const BusMessagePtr&) {
            fn();
            done->set();
        });
        ASSERT_TRUE(small->post(BusMessage(55557, 1)));
        ASSERT_TRUE(done->wait_for(HANG_GUARD_SEC));
        ASSERT_TRUE(small->unsubscribe_and_wait(55557, id));
    };
    std::int64_t pid = 0;
    on_small([&] {
        pid = keys_model->add_playlist("Long");
        QStringList paths;
        for (std::size_t i = 0; i < n; ++i) paths << QString("/books/Chapter %1.mp3").arg((i * 7919) % n);
        const auto added = keys_model->add_tracks(pid, paths);
        std::vector<SortKeysItem> k;
        for (std::size_t i = 0; i < added.size(); ++i) {
            const QByteArray b = QByteArray::number(static_cast<int>((i * 31) % 977));
            k.push_back(keys(added[i].first, b, b, b, 1));
        }
        small_svc->update_sort_keys_batch(k);
    });
    ASSERT_TRUE(small->post(BusMessage(T_PLAYLISTS_SERVICE, PL_SORT, L({test::I(pid), PL_SORT_MODE_TRACKNO}), 61, 0, T_UI)));
    ASSERT_TRUE(small_tap.wait_count([](const BusMessage& m) { return m.opcode == PLE_SORT_DONE; }, 1));
    ASSERT_TRUE(small_tap.settle_all());
    std::vector<std::int64_t> order;
    std::size_t done = 0;
    std::size_t paced = 0;  // chunks since the last step of the gateway's own
    for (const auto& m : small_tap.all()) {
        if (m->opcode == PL_INTERNAL_REPLY_STEP) paced = 0;
        if (m->opcode == PLE_SORT_ORDER_CHUNK) {
            EXPECT_EQ(done, 0u);
            const QVariantList p = m->payload.toList();
            EXPECT_EQ(p.at(2).toLongLong(), static_cast<std::int64_t>(order.size()));
            for (const auto id : as_ids(p.at(3))) order.push_back(id);
            EXPECT_LE(++paced, 32u);
        }
        if (m->opcode == PLE_SORT_DONE) ++done;
    }
    on_small([&] { before = small_svc->playlist_track_ids(pid); });
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(order.size(), n);
    EXPECT_EQ(order, before);
    small_gw.reset();
    small->shutdown(1.0);
}

}  // namespace
}  // namespace vantoli
