/*
 * Starts the whole application twice on one data folder, against a local server, and checks what a
 * catalogue refresh leaves behind. The first start finds no stored files and takes the served
 * catalogue; the second gets an HTML page from the same address and must report one error while
 * keeping the earlier catalogue. Only the files on disk and the server carry over between the
 * runs, so the first context has to be shut down before the second is built.
 */
#include <gtest/gtest.h>

#include <QFile>

#include <filesystem>

#include "support/bus_tap.h"
#include "support/test_http_server.h"
#include "vantoli/app/app_context.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

// Points the application's catalogue address at a test server for the life of the object.
struct CatalogueAddress {
    explicit CatalogueAddress(const std::string& url) : _saved(qgetenv("VANTOLI_BOOKS_DB_URL")) {
        qputenv("VANTOLI_BOOKS_DB_URL", QByteArray::fromStdString(url));
    }
    ~CatalogueAddress() { qputenv("VANTOLI_BOOKS_DB_URL", _saved); }
    QByteArray _saved;
};

// The payload is a list with the state map first. A missing level yields an empty list, so a
// malformed message fails the size check instead of crashing.
QVariantList books_in(const BusMessage& m) { return m.payload.toList().value(0).toMap().value("books").toList(); }

TEST(AppContextBookLibrary, FreshStartRefreshRestartAndAnHtmlPage) {
    fs::path meta = UserDirectories::DATA::BOOKS_DB_FILE();
    meta += ".meta.json";
    // The storage file has to go too, because it holds a blob that would restore an earlier
    // catalogue's validators. Removing a path that does not exist is no error.
    for (const fs::path& p : {UserDirectories::DATA::BOOKS_DB_FILE(), meta, UserDirectories::DATA::STORAGE_PATH()})
        fs::remove(p);
    TestHttpServer srv;
    const QByteArray catalogue = R"({"books": [{"id": "s1", "title": "Served", "author": "Sam"}]})";
    srv.serve_bytes("/books_db.json", catalogue, "\"v1\"");
    CatalogueAddress address(srv.url("/books_db.json"));

    {
        auto bus = std::make_shared<EventBus>();
        // The tap is attached before the context exists, so messages posted during start-up are
        // recorded too.
        test::BusTap tap(*bus);
        AppContext ctx("qt", bus);
        // A fresh data folder holds the example book until the start-up refresh replaces it.
        ASSERT_TRUE(ctx.book_library_service->wait_catalogue_loaded(HANG_GUARD_SEC));
        const QVariantList first = ctx.book_library_service->snapshot_state().value("books").toList();
        ASSERT_EQ(first.size(), 1);
        EXPECT_EQ(first[0].toMap().value("uid").toLongLong(), 656183482);
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.opcode == BLE_STATE; }, 1));
        const auto state = tap.with_opcode(BLE_STATE)[0];
        EXPECT_EQ(state->target, T_UI);
        EXPECT_EQ(state->sender, T_BOOK_LIBRARY);
        EXPECT_EQ(state->payload.toList().value(1), "remote_updated");
        ASSERT_EQ(books_in(*state).size(), 1);
        EXPECT_EQ(books_in(*state)[0].toMap().value("title"), "Served");
        ctx.shutdown_gracefully(HANG_GUARD_SEC);
        bus->shutdown(1.0);
    }

    // The stored blob, not the metadata file, brings the validators back on the next start.
    fs::remove(meta);
    TestHttpRoute html;
    html.body = "<!doctype html><title>Not here</title>";
    html.content_type = "text/html";
    srv.serve("/books_db.json", html);
    {
        auto bus = std::make_shared<EventBus>();
        test::BusTap tap(*bus);
        AppContext ctx("qt", bus);
        ASSERT_TRUE(tap.wait_count([](const BusMessage& m) { return m.opcode == BLE_ERROR; }, 1));
        ASSERT_TRUE(tap.wait_count(
            [](const BusMessage& m) { return m.opcode == BLE_STATE && m.payload.toList().value(1) == "import"; }, 1));
        EXPECT_EQ(ctx.book_library_service->meta().etag, "\"v1\"");
        // The hash covers the exact bytes served in the first run, so it would differ if the HTML
        // page had been taken in.
        EXPECT_EQ(ctx.book_library_service->meta().sha1, _sha1_bytes(catalogue));
        ctx.shutdown_gracefully(10.0);
        bus->shutdown(1.0);
        // Counting waits until the bus is down, so a late second error or a late remote_updated
        // state cannot slip past these checks.
        const auto errors = tap.with_opcode(BLE_ERROR);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0]->payload.toList().value(0).toString().startsWith("Book library refresh failed: "));
        EXPECT_TRUE(tap.matching([](const BusMessage& m) {
                           return m.opcode == BLE_STATE && m.payload.toList().value(1) == "remote_updated";
                       }).empty());
    }
    QFile f(QString::fromStdString(UserDirectories::DATA::BOOKS_DB_FILE().string()));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), catalogue);
}

}  // namespace
}  // namespace vantoli
