// The router of stored state put aside: it asks storage at start, and its view hears of each file
// once, whether the answer to that question or the announcement brought it first.

#include "vantoli/ui_bindings/core/state_notice_router.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "support/publish_recorder.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/core/bus_api_payloads.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

struct NoticeView : StateNoticeView {
    bool offers(Op) const override { return true; }
    void show_set_aside(const wire::SetAside& e) override {
        shown.emplace_back(e.key, e.path);
        losses.push_back(e.lost.value_or(QVariantMap()));
        entries.push_back(e);
    }
    void hide_not_saving() override { ++hidden; }
    void show_key_not_saved(std::int64_t key) override { not_saved_keys.push_back(key); }
    std::vector<wire::SetAside> entries;
    int hidden = 0;
    std::vector<std::int64_t> not_saved_keys;
    void show_not_saving(std::int64_t reason, const QString& path, const QString& detail) override {
        not_saving.emplace_back(reason, path + " | " + detail);
    }
    std::vector<std::pair<std::int64_t, QString>> shown;
    std::vector<QVariantMap> losses;
    std::vector<std::pair<std::int64_t, QString>> not_saving;
};

TEST(StateNoticeRouter, AsksStorageAtStartAndTellsTheViewOfEachFileOnce) {
    auto view = std::make_shared<NoticeView>();
    StateNoticeUIRouter router(view);
    test::PublishRecorder rec;
    router.set_publish(rec.fn());
    router.request_initial_state();
    const auto sent = rec.take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, T_STORAGE);
    EXPECT_EQ(sent[0].opcode, ST_REQUEST_SET_ASIDE);

    EXPECT_TRUE(router.op_filter(STE_SET_ASIDE));
    EXPECT_TRUE(router.op_filter(STE_SET_ASIDE_LIST));
    EXPECT_FALSE(router.op_filter(STE_BLOB_SAVED));
    const auto event = [&](std::int64_t op, const QVariant& payload) {
        router.on_bus_msg(BusMessage(T_UI, op, payload, 0, 0, T_STORAGE));
    };
    const QVariantList state{0, "/d/state-unreadable-2024-03-09-070502.bin"};
    const QVariantList bookmarks{2, "/d/bookmarks-unreadable-2024-03-09-070502.bin"};
    event(STE_SET_ASIDE, state);
    event(STE_SET_ASIDE_LIST, QVariantList{QVariant(QVariantList{QVariant(state), QVariant(bookmarks)})});
    event(STE_SET_ASIDE, bookmarks);
    event(STE_SET_ASIDE_LIST, QVariantList{QVariant(QVariantList{})});
    EXPECT_EQ(view->shown, (std::vector<std::pair<std::int64_t, QString>>{
                               {0, "/d/state-unreadable-2024-03-09-070502.bin"},
                               {2, "/d/bookmarks-unreadable-2024-03-09-070502.bin"}}));
    // A blob read in part names what was left out; the view gets it with the file.
    const QVariantMap lost{{"records", 2}, {"resume_point", true}};
    const QVariantList partly{2, "/d/bookmarks-unreadable-2024-03-09-070502-2.bin", lost};
    event(STE_SET_ASIDE_LIST, QVariantList{QVariant(QVariantList{QVariant(state), QVariant(partly)})});
    event(STE_SET_ASIDE, partly);
    ASSERT_EQ(view->shown.size(), 3u);
    EXPECT_EQ(view->shown[2].second, "/d/bookmarks-unreadable-2024-03-09-070502-2.bin");
    EXPECT_EQ(view->losses, (std::vector<QVariantMap>{{}, {}, lost}));

    // A payload of another shape is the project's error, and shows nothing.
    for (const QVariant& bad : {QVariant(), QVariant(QVariantList{1}), QVariant(QVariantList{"x", "p"})})
        EXPECT_THROW(event(STE_SET_ASIDE, bad), Error);
    EXPECT_EQ(view->shown.size(), 3u);
}

// That the state is not being saved comes as it happens and again in the answer to the start's
// question: the view is told once.
TEST(StateNoticeRouter, TellsTheViewOnceThatTheStateIsNotSaved) {
    auto view = std::make_shared<NoticeView>();
    StateNoticeUIRouter router(view);
    EXPECT_TRUE(router.op_filter(STE_NOT_SAVING));
    const auto event = [&](const QVariant& payload) {
        router.on_bus_msg(BusMessage(T_UI, STE_NOT_SAVING, payload, 0, 0, T_STORAGE));
    };
    for (const QVariant& bad : {QVariant(), QVariant(QVariantList{1, "/d/state.bin"}), QVariant(QVariantList{"x", "p", "d"})})
        EXPECT_THROW(event(bad), Error);
    const QVariantList folder{NOT_SAVING_FOLDER_IN_PLACE, "/d/state.bin", "cannot read /d/state.bin: Is a directory"};
    event(folder);
    event(folder);
    event(QVariantList{NOT_SAVING_NO_PERMISSION, "/d", "Permission denied"});
    EXPECT_EQ(view->not_saving, (std::vector<std::pair<std::int64_t, QString>>{
                                    {NOT_SAVING_FOLDER_IN_PLACE, "/d/state.bin | cannot read /d/state.bin: Is a directory"}}));
    EXPECT_TRUE(view->shown.empty());
}

// Saving again takes the notice down, once; should saving stop anew it is told anew. A "not
// saved" of a round already ended (the answer to the start's question, overtaken) is not told.
TEST(StateNoticeRouter, SavingAgainTakesTheNoticeDownAndAStaleOneStaysDown) {
    auto view = std::make_shared<NoticeView>();
    StateNoticeUIRouter router(view);
    EXPECT_TRUE(router.op_filter(STE_SAVING_AGAIN));
    const auto event = [&](std::int64_t op, const QVariant& payload) {
        router.on_bus_msg(BusMessage(T_UI, op, payload, 0, 0, T_STORAGE));
    };
    const auto not_saving = [](std::int64_t round) {
        return wire::NotSaving{NOT_SAVING_READ_ONLY, "/d", "Read-only file system", round}.encode();
    };
    event(STE_SAVING_AGAIN, wire::SavingAgain{1}.encode());
    EXPECT_EQ(view->hidden, 0) << "nothing told to take down";
    event(STE_NOT_SAVING, not_saving(1));
    EXPECT_TRUE(view->not_saving.empty()) << "that round is over";
    event(STE_NOT_SAVING, not_saving(2));
    ASSERT_EQ(view->not_saving.size(), 1u);
    event(STE_SAVING_AGAIN, wire::SavingAgain{2}.encode());
    event(STE_SAVING_AGAIN, wire::SavingAgain{2}.encode());
    EXPECT_EQ(view->hidden, 1);
    event(STE_NOT_SAVING, not_saving(2));
    event(STE_NOT_SAVING, not_saving(3));
    EXPECT_EQ(view->not_saving.size(), 2u);
}

// A part kept unread is told once per part; an entry of a part restored from the save before
// reaches the view whole.
TEST(StateNoticeRouter, APartKeptUnreadIsToldOnceAndARestoredPartWhole) {
    auto view = std::make_shared<NoticeView>();
    StateNoticeUIRouter router(view);
    const auto event = [&](std::int64_t op, const QVariant& payload) {
        router.on_bus_msg(BusMessage(T_UI, op, payload, 0, 0, T_STORAGE));
    };
    EXPECT_TRUE(router.op_filter(STE_KEY_NOT_SAVED));
    event(STE_KEY_NOT_SAVED, wire::KeyNotSaved{1}.encode());
    event(STE_KEY_NOT_SAVED, wire::KeyNotSaved{1}.encode());
    event(STE_KEY_NOT_SAVED, wire::KeyNotSaved{2}.encode());
    EXPECT_EQ(view->not_saved_keys, (std::vector<std::int64_t>{1, 2}));
    const wire::SetAside restored{2, "/d/bookmarks-unreadable-2024-03-09-070502.bin", std::nullopt, true, {}};
    event(STE_SET_ASIDE, restored.encode());
    const wire::SetAside not_kept{3, "/d/state.bin", std::nullopt, true, "No space left on device"};
    event(STE_SET_ASIDE_LIST, wire::SetAsideList{{restored, not_kept}}.encode());
    EXPECT_EQ(view->entries, (std::vector<wire::SetAside>{restored, not_kept}));
}

}  // namespace
}  // namespace vantoli
