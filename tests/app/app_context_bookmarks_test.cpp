// Bookmarks in the whole application: they survive a graceful quit through the state file, and a
// stored blob this version cannot read is kept in a copy beside it while the new bookmarks are
// saved as usual.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <filesystem>

#include "support/bus_tap.h"
#include "support/qt_printers.h"
#include "support/set_aside_files.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/bookmarks/bookmarks_service.h"
#include "vantoli/services/storage/binary_store.h"

namespace vantoli {
namespace {

namespace bs = binary_store;


QVariantMap snapshot(qlonglong pid, qlonglong tid, double position, const QString& title) {
    return {{"playlist_id", pid},
            {"track_id", tid},
            {"position", position},
            {"track_metadata", QVariantMap{{"title", title}, {"path", "/books/" + title + ".mp3"}, {"file_size", 1234}}},
            {"created_at", 1}};
}

// One start of the application on the state file, up to its quit.
struct AppRun {
    std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
    test::BusTap tap{*bus};
    std::unique_ptr<AppContext> ctx = std::make_unique<AppContext>("qt", bus);

    // Waits for the stored blob's import, as the state load delivers it.
    void wait_loaded(std::int64_t reply) {
        ASSERT_TRUE(tap.wait_count([reply](const BusMessage& m) { return m.sender == T_BOOKMARKS_SERVICE && m.opcode == reply; }, 1));
    }
    QVariantMap request_state(std::int64_t corr) {
        bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_REQUEST_STATE, QVariantList{}, corr, T_UI, T_UI));
        const auto is_answer = [corr](const BusMessage& m) { return m.opcode == BME_STATE_CHANGED && m.corr_id == corr; };
        EXPECT_TRUE(tap.wait_count(is_answer, 1));
        const auto got = tap.matching(is_answer);
        return got.empty() ? QVariantMap() : got[0]->payload.toList().at(0).toMap();
    }
    void quit() {
        ctx->shutdown_gracefully(HANG_GUARD_SEC);
        ctx.reset();
    }
};

TEST(AppContextBookmarks, BookmarksAndTheResumePointSurviveAGracefulQuit) {
    test::remove_state_files();
    QVariantMap before;
    {
        AppRun run;
        // Nothing is stored yet: storage sends the bookmarks nothing to import.
        ASSERT_TRUE(run.tap.wait_count([](const BusMessage& m) {
            return m.opcode == STE_BLOB_LOADED && m.payload.toList().value(0).toLongLong() == STORE_KEY_BOOKMARKS;
        }, 1));
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot(1, 11, 0.25, "Глава 1")}, 0, T_UI, T_UI));
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot(1, 12, 0.5, "Chapter 2")}, 0, T_UI, T_UI));
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_INVALIDATE, QVariantList{1, "TRACK_NOT_FOUND"}));
        // What the desktop window sends as it quits while a track plays.
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_UPDATE_LAST_PLAYING, QVariantList{snapshot(1, 12, 0.75, "Chapter 2")},
                                 0, T_UI, T_UI));
        before = run.request_state(501);
        ASSERT_EQ(before.value("bookmarks").toList().size(), 2);
        ASSERT_TRUE(before.value("last_playing_bookmark").isValid());
        run.quit();
    }
    {
        AppRun run;
        run.wait_loaded(BME_STATE_CHANGED);
        EXPECT_EQ(run.request_state(502), before);
        // The resume point resolves with its stored position, as the coordinator asks for it.
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_RESOLVE, QVariantList{QString::number(BookmarksService::SPECIAL_LAST_PLAYING_ID)},
                                 77, T_PLAYBACK, T_PLAYBACK));
        ASSERT_TRUE(run.tap.wait_opcode(BME_RESOLVED));
        const QVariantMap rec = run.tap.with_opcode(BME_RESOLVED)[0]->payload.toList().at(0).toMap();
        EXPECT_EQ(rec.value("position").toDouble(), 0.75);
        EXPECT_EQ(rec.value("track_metadata").toMap().value("path"), "/books/Chapter 2.mp3");
        run.quit();
    }
}

TEST(AppContextBookmarks, AnUnreadableBlobIsCopiedBesideTheStateFileAndTheNewBookmarksAreSaved) {
    const QByteArray unreadable("{\"version\":2,\"bookmarks\":[{\"bookmark_id\":1,");
    const QByteArray binary("\x00\xff\x01garbage", 10);
    const QString data = QString::fromStdString(UserDirectories::DATA::STORAGE_PATH().parent_path().string());
    for (const QFileInfo& f : QDir(data).entryInfoList({"bookmarks-unreadable-*"}, QDir::Files)) QFile::remove(f.filePath());
    for (const QByteArray& stored : {unreadable, binary}) {
        bs::save_store(UserDirectories::DATA::STORAGE_PATH(), {{STORE_KEY_BOOKMARKS, stored}, {STORE_KEY_TRANSPORT, "other"}});
        AppRun run;
        // The listener hears of it from storage, where the copy is; no error on top.
        const auto bookmarks_aside = [](const BusMessage& m) {
            return m.opcode == STE_SET_ASIDE && m.payload.toList().value(0).toLongLong() == STORE_KEY_BOOKMARKS;
        };
        ASSERT_TRUE(run.tap.wait_count(bookmarks_aside, 1));
        EXPECT_TRUE(run.tap.with_opcode(BME_ERROR).empty());
        const QString copy = run.tap.matching(bookmarks_aside)[0]->payload.toList().at(1).toString();
        QFile kept(copy);
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly)) << copy.toStdString();
        EXPECT_EQ(kept.readAll(), stored);
        EXPECT_EQ(QFileInfo(copy).path(), data);
        run.bus->post(BusMessage(T_BOOKMARKS_SERVICE, BM_CREATE, QVariantList{snapshot(1, 11, 0.25, "New")}, 0, T_UI, T_UI));
        run.request_state(601);
        run.quit();
        const QByteArray saved = bs::load_store(UserDirectories::DATA::STORAGE_PATH()).at(STORE_KEY_BOOKMARKS);
        EXPECT_TRUE(saved.contains("\"title\":\"New\"")) << saved.toStdString();
    }
    EXPECT_EQ(QDir(data).entryInfoList({"bookmarks-unreadable-*"}, QDir::Files).size(), 2);
}

}  // namespace
}  // namespace vantoli
