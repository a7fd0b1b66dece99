// The built program with a large book catalogue: the browser remote does not wait for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpSocket>
#include <nlohmann/json.hpp>
#include <string>

#include "support/file_lease.h"
#include "support/program_run.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// A catalogue of `n` books of twelve chapters each, in the form a published one has.
QByteArray catalogue_of(int n) {
    nlohmann::ordered_json books = nlohmann::ordered_json::array();
    for (int i = 0; i < n; ++i) {
        nlohmann::ordered_json chapters = nlohmann::ordered_json::array();
        for (int c = 1; c <= 12; ++c)
            chapters.push_back({{"title", "Глава " + std::to_string(c)},
                                {"url", "https://books.example/" + std::to_string(i) + "/" + std::to_string(c) + ".mp3"}});
        books.push_back({{"id", "book-" + std::to_string(i)},
                         {"title", "Книга " + std::to_string(i)},
                         {"author", "Автор " + std::to_string(i % 500)},
                         {"genres", {"Проза"}},
                         {"description", std::string(400, 'd')},
                         {"chapters", chapters}});
    }
    return QByteArray::fromStdString(nlohmann::ordered_json{{"books", books}}.dump());
}

// Whether the browser remote answers "/api/v1/ping".
bool remote_pings(int port) {
    QTcpSocket s;
    s.connectToHost("127.0.0.1", quint16(port));
    if (!s.waitForConnected(20000)) return false;
    s.write("GET /api/v1/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray in;
    while (!in.contains("{\"ok\":true}") && s.waitForReadyRead(20000)) in += s.readAll();
    return in.startsWith("HTTP/1.1 200") && in.contains("{\"ok\":true}");
}

// The read of the catalogue is held at its very start (a lease on the file): the remote comes up
// and answers all the same, and once the read may go on, the whole catalogue is read.
TEST(ProgramBookCatalogue, TheRemoteAnswersBeforeALargeCatalogueHasBeenRead) {
    Profile p;
    const QString file = p.path(".local/share/Vantoli/app/books_db.json");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).path()));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_GT(out.write(catalogue_of(8000)), 0);
    }
    test::FileLease lease(file.toStdString());
    ASSERT_TRUE(lease.held());

    ProgramRun run(p, {"--ui", "web", "--host", "127.0.0.1", "--port", "0"}, {.env = {{"VANTOLI_LOG", "info"}}});
    const int port = run.wait_for_remote_port();
    ASSERT_GT(port, 0) << run.out.constData();
    ASSERT_TRUE(wait_until([&] { return lease.asked(); }, 30));  // the program's read waits on its open
    EXPECT_TRUE(remote_pings(port));
    ASSERT_TRUE(lease.within_break_time());  // so the read cannot have gone on yet

    lease.release();
    EXPECT_TRUE(run.wait_for_error_output("book catalogue loaded: 8000 books")) << run.err.constData();
    EXPECT_TRUE(remote_pings(port));
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
}

}  // namespace
}  // namespace vantoli
