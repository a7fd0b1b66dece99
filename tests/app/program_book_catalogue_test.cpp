// The built program with a large book catalogue: the browser remote does not wait for it.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <string>

#include "support/book_catalogue.h"
#include "support/file_lease.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/wait.h"

namespace vantoli {
namespace {

using test::Profile;
using test::ProgramRun;

// Whether the browser remote answers "/api/v1/ping".
bool remote_pings(const test::WebProgram& program) {
    const auto a = program.fetch("GET", "/api/v1/ping");
    return a && a->status == 200 && a->body.contains("{\"ok\":true}");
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
        ASSERT_GT(out.write(test::book_catalogue(8000, 500)), 0);
    }
    test::FileLease lease(file.toStdString());
    ASSERT_TRUE(lease.held());

    test::WebProgram program(p, {}, {{"VANTOLI_LOG", "info"}});
    ProgramRun& run = program.run;
    ASSERT_GT(program.port, 0) << run.out.constData();
    ASSERT_TRUE(wait_until([&] { return lease.asked(); }));  // the program's read waits on its open
    EXPECT_TRUE(remote_pings(program));
    ASSERT_TRUE(lease.within_break_time());  // so the read cannot have gone on yet

    lease.release();
    EXPECT_TRUE(run.wait_for_error_output("book catalogue loaded: 8000 books")) << run.err.constData();
    EXPECT_TRUE(remote_pings(program));
    run.signal(SIGTERM);
    EXPECT_EQ(run.finish(), 0) << run.err.constData();
}

}  // namespace
}  // namespace vantoli
