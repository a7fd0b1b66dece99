// The built program with a book catalogue it refuses, on disk or downloaded from a catalogue server
// on loopback, with a home of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/program_run.h"
#include "support/test_http_server.h"
#include "vantoli/core/json_text.h"
#include "vantoli/services/book_library/book_library_service.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// A catalogue nested deeper than any JSON the program reads, as `n` arrays around a book list.
std::string nested_catalogue(int n) {
    return "{\"books\": [{\"id\": \"a\", \"title\": " + std::string(std::size_t(n), '[') +
           std::string(std::size_t(n), ']') + "}]}";
}

// A catalogue refused for its size or its nesting, on disk or as the start's download, is named
// once in the log, and the start goes on.
TEST(ProgramCatalogue, ARefusedCatalogueIsLoggedOnce) {
    TestHttpServer srv;
    QTemporaryDir tmp;
    const std::string huge = (tmp.path() + "/huge.json").toStdString();
    {
        std::ofstream(huge).put('[');
        std::filesystem::resize_file(huge, std::uintmax_t(BookLibraryService::MAX_CATALOGUE_BYTES) + 1);
    }
    TestHttpRoute oversized;
    oversized.file_path = huge;
    srv.serve("/huge.json", oversized);
    srv.serve_bytes("/deep.json", QByteArray::fromStdString(nested_catalogue(JSON_MAX_DEPTH + 10)));
    const struct {
        const char* what;
        std::string local;  // the catalogue file, when not empty
        std::string url;    // the catalogue's address, when not empty
        const char* logged;
    } cases[] = {
        {"a file too deep", nested_catalogue(JSON_MAX_DEPTH + 10), "", "book catalogue refused: the catalogue file nests deeper"},
        {"a download too large", "", srv.url("/huge.json"), "book catalogue refused: the downloaded catalogue announces more than"},
        {"a download too deep", "", srv.url("/deep.json"), "book catalogue refused: the downloaded catalogue nests deeper"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Profile p;
        if (!c.local.empty()) {
            QDir().mkpath(p.path(".local/share/Vantoli/app"));
            std::ofstream(p.path(".local/share/Vantoli/app/books_db.json").toStdString()) << c.local;
        }
        std::map<QString, QString> env;
        if (!c.url.empty()) env["VANTOLI_BOOKS_DB_URL"] = QString::fromStdString(c.url);
        ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, {.env = env});
        ASSERT_GT(run.wait_for_remote_port(), 0) << run.out.constData() << run.err.constData();
        // The start's download runs a moment after the start; its refusal is the line looked for.
        run.wait_for_error_output(c.logged);
        run.signal(SIGTERM);
        EXPECT_EQ(run.finish(), 0);
        const QByteArray& err = run.err;
        EXPECT_EQ(err.count(c.logged), 1) << err.constData();
        EXPECT_EQ(err.count("book catalogue refused"), 1) << err.constData();
    }
}

}  // namespace
}  // namespace vantoli
