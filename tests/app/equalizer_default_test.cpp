// The default equaliser: finding it through its marker or its name, asking the listener,
// downloading a real archive from the test server (checked against its digest, unpacked with
// libzip, installed beside a file that may be in use), picking a file of one's own, and every
// way a download can fail.
#include "vantoli/app/equalizer_default.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "support/recording_logger.h"
#include "support/test_http_server.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "support/zip_writer.h"
#include "vantoli/services/vst/vst_service.h"

namespace vantoli {
namespace {

using test::ZipEntry;

// The progress dialog, with the listener's hand scripted: `on_progress` runs at the first
// progress value above 0.
class FakeProgress : public EqualizerProgressDialog {
public:
    // Holds each value in the order it was set, so a test can check both the number of steps and
    // the last one.
    std::vector<int> values;
    bool closed = false;
    std::function<void(FakeProgress&)> on_progress;

    void set_value(int v) override {
        values.push_back(v);
        // The handler is taken out before it is called, so it runs once even if it leads to
        // another set_value.
        if (v > 0 && on_progress) std::exchange(on_progress, nullptr)(*this);
    }
    void close() override {
        closed = true;
        if (_loop) _loop->quit();
    }
    void exec() override {
        // When close came before exec there is nobody left to quit the loop, and entering it would
        // block the test for good.
        if (closed) return;
        // The local loop blocks the caller as a modal dialog does, yet still delivers events to
        // this thread, among them signals queued by a worker on another one.
        QEventLoop loop;
        _loop = &loop;
        loop.exec();
        // The loop dies with this call; without the reset a later close would reach a dead object.
        _loop = nullptr;
    }
    // Sends the cancel signal and then closes. A plain close without the signal is the other case
    // the tests use, in which the download goes on.
    void press_cancel() {
        Q_EMIT cancel_clicked();
        close();
    }

private:
    // Points to the loop on the stack of exec and is null whenever exec is not running.
    QEventLoop* _loop = nullptr;
};

// Stands in for the listener. A test sets answer, picked and on_progress before it calls the
// manager and afterwards reads what was asked and warned. The manager gets only a pointer to this
// object, so it has to outlive the manager.
class FakeDialogs : public EqualizerDialogs {
public:
    int answer = REJECTED;
    QString picked;
    int asked = 0;
    QString question;
    std::vector<std::pair<QString, QString>> warnings;
    std::function<void(FakeProgress&)> on_progress;
    // Not owned. It is valid only while the holder of the dialog keeps it; the test that destroys
    // the manager wraps it in a QPointer first.
    FakeProgress* last_progress = nullptr;

    int ask(const QString& title, const QString& text, const QString& ok, const QString& cancel, const QString& choose,
            int custom) override {
        ++asked;
        // All parts go into one text with bars between them, so a test can check its start and its
        // end without the wording in the middle.
        question = title + "|" + text + "|" + ok + "|" + cancel + "|" + choose + "|" + QString::number(custom);
        return answer;
    }
    std::unique_ptr<EqualizerProgressDialog> progress_dialog(const QString&) override {
        auto p = std::make_unique<FakeProgress>();
        // The handler is copied, so it is still there for the next dialog, although each dialog
        // uses up its own copy.
        p->on_progress = on_progress;
        last_progress = p.get();
        return p;
    }
    QString choose_file(const QString&, const QString&) override { return picked; }
    void warn(const QString& title, const QString& text) override { warnings.emplace_back(title, text); }
};

// Gives lower-case hexadecimal, the form the deployments below carry; one test turns it to upper
// case on purpose.
QByteArray sha256_hex(const QByteArray& b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex(); }

QByteArray read_file(const QString& path) {
    QFile f(path);
    // A file that cannot be opened gives a marker text, so it is not mistaken for an empty file,
    // and a comparison with the expected bytes fails with a readable message.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Creates the parent folders and replaces what the file held. It returns nothing because a fatal
// gtest check needs a void function; a failure ends this helper, not the test that called it.
void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

// Gives each test its own folder, server, scripted dialogs and log, so nothing carries over
// between tests. Members are built in the order they are declared, and plugins_dir is derived from
// dir, so dir has to stay in front of it.
class EqualizerTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    // Only a path: the folder is not created here, so a test that writes nothing into it starts
    // without a plug-in folder.
    QString plugins_dir = dir.path() + "/data/hostlings";
    TestHttpServer server;
    FakeDialogs dialogs;
    // Shared with the manager; the tests read it to follow a worker that is still busy after
    // get_default_plugin has returned.
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();
    // The bytes of a real plug-in, since the tests expect valid records and one of them loads the
    // installed file.
    QByteArray plugin_bytes = read_file(QString::fromStdString(test::vst_fixture("vst_gain")));
    QByteArray password = "tiger";

    // The published archive: the plug-in in a folder, with something incompressible beside it so
    // the download takes many chunks.
    QByteArray archive(ZipEntry::Encryption enc = ZipEntry::Encryption::Pkware) {
        return test::make_zip({{"EQDEF/readme.txt", "read me", enc},
                               {"EQDEF/noise.bin", TestHttpServer::pattern_bytes(100000), enc},
                               {"EQDEF/bin/EqDef_x64.so", plugin_bytes, enc}},
                              password);
    }
    // The digest is taken from the bytes passed in, not from what the server sends. Where the
    // download must succeed, the caller has to pass the same bytes it serves.
    EqualizerDeployment deployment(const QByteArray& served, const std::string& path = "/eq.zip") {
        return {"EQDEF", QString::fromStdString(server.url(path)), "http://127.0.0.1/eq-page", password,
                sha256_hex(served)};
    }
    std::unique_ptr<DefaultEQPluginManager> manager(const EqualizerDeployment& d) {
        return std::make_unique<DefaultEQPluginManager>(plugins_dir, &dialogs, d, logger);
    }
    // The temporary folder a worker used, from its log.
    QString temp_folder() const {
        // Takes the first matching line. The search text is 25 characters long, so the path starts
        // 25 further on and runs to the next quote: path='/tmp/x/a.zip' gives /tmp/x. Without such
        // a line the result is empty.
        for (const auto& [level, line] : logger->lines()) {
            const auto at = line.find("archive downloaded path='");
            if (at != std::string::npos) {
                const std::string rest = line.substr(at + 25);
                return QFileInfo(QString::fromStdString(rest.substr(0, rest.find('\'')))).absolutePath();
            }
        }
        return {};
    }
    // Gives the matching log lines in the order they were logged. The tests use it for checks and
    // also to wait until a worker has reported its end.
    std::vector<std::string> lines_with(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& [level, line] : logger->lines())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
};

TEST_F(EqualizerTest, WithNoFolderTheDownloadInstallsThePluginAndItsMarker) {
    const QByteArray zip = archive();
    server.serve_bytes("/eq.zip", zip);
    dialogs.answer = EqualizerDialogs::ACCEPTED;
    auto m = manager(deployment(zip));
    QSignalSpy done(m.get(), &DefaultEQPluginManager::done);

    // Blocks in the progress dialog until that is closed; here the record already describes the
    // installed file when the call returns.
    const auto info = m->get_default_plugin();
    ASSERT_TRUE(info);
    const QString target = plugins_dir + "/EqDef_x64.so";
    EXPECT_TRUE(info->valid);
    EXPECT_EQ(info->path, target);
    EXPECT_EQ(info->name, "EqDef_x64");
    EXPECT_EQ(info->category, "EQ");
    EXPECT_FALSE(info->error);
    EXPECT_EQ(m->eq_default, info);
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(read_file(target), plugin_bytes);
    // The marker holds the canonical path, which can differ from target when a folder on the way
    // is a symbolic link.
    EXPECT_EQ(read_file(m->default_marker), QFileInfo(target).canonicalFilePath().toUtf8());
    EXPECT_TRUE(dialogs.question.startsWith("Equalizer not found|Default equalizer is missing.\n"));
    EXPECT_TRUE(dialogs.question.endsWith("|Download|Cancel|Choose plugin|1001"));

    const auto request = server.requests("/eq.zip").at(0);
    EXPECT_EQ(request.header("Referer"), "http://127.0.0.1/eq-page");
    EXPECT_EQ(request.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64)");
    // The worker removes its temporary folder after reporting success, before it finishes.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines_with("[EQ-DEFAULT] worker finished").empty(); }, HANG_GUARD_MS));
    const QString temp = temp_folder();
    // An empty name would let the next check pass without any folder having been looked at.
    ASSERT_FALSE(temp.isEmpty());
    EXPECT_FALSE(QFileInfo::exists(temp)) << "the temporary folder is gone";

    // Progress after every chunk; the log thinned to steps of 25 points.
    const auto& values = dialogs.last_progress->values;
    EXPECT_GT(values.size(), 10u);
    EXPECT_EQ(values.back(), 100);
    // Starting at -1, the first logged value must be at least 24. Each later one must be 25 above
    // the line before it or have reached 100: after 50, 75 passes and 74 does not, while 100 may
    // follow 80.
    int last = -1;
    for (const auto& line : lines_with("download progress=")) {
        const int p = std::stoi(line.substr(line.find('=') + 1));
        EXPECT_TRUE(p >= last + 25 || p >= 100) << line;
        last = p;
    }
    EXPECT_EQ(last, 100);
    EXPECT_EQ(lines_with("archive opened entries=3 encrypted=3").size(), 1u);
    EXPECT_FALSE(lines_with("[EQ-DEFAULT] download dialog finished result_valid=True error=None").empty());
    // The archive's password must not appear in a log line at any level.
    for (const auto& [level, line] : logger->lines()) EXPECT_EQ(line.find("tiger"), std::string::npos) << line;

    // The installed plug-in goes into the chain.
    VstService svc;
    EXPECT_FALSE(svc.add_plugin(info->path.toStdString()).empty());
    EXPECT_NE(svc.chain_ptr(), 0u);
}

TEST_F(EqualizerTest, AnAesArchiveAndOneOfMixedMethodsTakeTheAesRoute) {
    // One entry is plain, one uses AES and one the classic encryption, so the log has to count
    // three entries, two of them encrypted and one of those with AES. A single AES entry is enough
    // to choose the route for the whole archive.
    const QByteArray zip = test::make_zip({{"a.txt", "plain"},
                                           {"EQDEF.so", plugin_bytes, ZipEntry::Encryption::Aes256},
                                           {"b.txt", "old", ZipEntry::Encryption::Pkware}},
                                          password);
    server.serve_bytes("/eq.zip", zip);
    // The name is given in lower case and the digest in upper case, while the entry is EQDEF.so:
    // neither comparison may depend on case.
    PluginDownloadWorker w(QString::fromStdString(server.url("/eq.zip")), {}, "eqdef", plugins_dir, password,
                           sha256_hex(zip).toUpper());
    QStringList logs, succeeded;
    QObject::connect(&w, &PluginDownloadWorker::log, [&](const QString&, const QString& line) { logs.append(line); });
    QObject::connect(&w, &PluginDownloadWorker::success, [&](const QString& p) { succeeded.append(p); });
    // Called directly on this thread, so the connected lambdas have run by the time it returns and
    // no event loop is needed.
    w.run();
    EXPECT_EQ(succeeded, QStringList{plugins_dir + "/EQDEF.so"});
    EXPECT_TRUE(logs.contains("archive uses AES compression/encryption entries=1; using libzip")) << logs.join("\n").toStdString();
    EXPECT_TRUE(logs.contains("archive opened entries=3 encrypted=2"));
}

// One failing download: the worker's signals and what it left behind.
struct WorkerOutcome {
    // signal_order takes only error, success and finished, whose sequence the tests compare;
    // progress and log lines are kept apart because their number varies.
    QStringList errors, successes, signal_order, logs;
    std::vector<int> progress;
};

class EqualizerFailureTest : public EqualizerTest {
protected:
    // Runs one worker to its end on the calling thread and collects its signals. The lambdas refer
    // to the local out, which is complete once run returns.
    WorkerOutcome run_worker(const std::string& path, const QByteArray& sha, const QByteArray& pw = "tiger") {
        PluginDownloadWorker w(QString::fromStdString(server.url(path)), {}, "EQDEF", plugins_dir, pw, sha);
        WorkerOutcome out;
        QObject::connect(&w, &PluginDownloadWorker::error, [&](const QString& m) {
            out.errors.append(m);
            out.signal_order.append("error");
        });
        QObject::connect(&w, &PluginDownloadWorker::success, [&](const QString& p) {
            out.successes.append(p);
            out.signal_order.append("success");
        });
        QObject::connect(&w, &PluginDownloadWorker::finished, [&] { out.signal_order.append("finished"); });
        QObject::connect(&w, &PluginDownloadWorker::progress, [&](int p) { out.progress.push_back(p); });
        QObject::connect(&w, &PluginDownloadWorker::log, [&](const QString& level, const QString& line) {
            out.logs.append(line);
            // Each line also goes to the fixture's logger, so lines_with can search over several
            // runs. The worker's level is not passed on; they are all logged as Info.
            logger->log(LogLevel::Info, line.toStdString());
        });
        w.run();
        return out;
    }
    void expect_nothing_installed(const WorkerOutcome& out) {
        EXPECT_TRUE(out.successes.isEmpty());
        // More or fewer than one error ends this helper here, so the checks below are then
        // skipped.
        ASSERT_EQ(out.errors.size(), 1);
        EXPECT_EQ(out.signal_order, (QStringList{"error", "finished"}));
        // Hidden entries count too, so a half-written file under a dotted temporary name would be
        // noticed.
        EXPECT_TRUE(QDir(plugins_dir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        // The temporary folder is gone, when the job got as far as making one.
        for (const QString& line : out.logs) {
            // Skips the same 25 characters as temp_folder does, but on the lines of this run
            // alone.
            const int at = line.indexOf("archive downloaded path='");
            if (at < 0) continue;
            const QString rest = line.mid(at + 25);
            EXPECT_FALSE(QFileInfo::exists(QFileInfo(rest.left(rest.indexOf('\''))).absolutePath()));
        }
    }
};

TEST_F(EqualizerFailureTest, EveryFailureEndsInOneErrorAndLeavesNothingBehind) {
    const QByteArray good = archive();
    const QByteArray not_zip = "this is no archive at all";
    // Holds a library whose name does not match, so the extension alone must not make it the
    // plug-in.
    const QByteArray no_plugin = test::make_zip({{"docs/readme.txt", "x"}, {"docs/other.so", "y"}});
    server.serve_status("/missing.zip", 404);
    server.serve_status("/broken.zip", 500);
    server.serve_bytes("/good.zip", good);
    server.serve_bytes("/notzip.zip", not_zip);
    server.serve_bytes("/noplugin.zip", no_plugin);
    TestHttpRoute drop;
    drop.body = good;
    // This route and the next break off at 20000 and 30000 bytes, well inside an archive whose
    // noise entry alone has 100000.
    drop.drop_after = 20000;
    server.serve("/dropped.zip", drop);
    TestHttpRoute shorter;
    shorter.body = good;
    shorter.short_body_at = 30000;
    server.serve("/short.zip", shorter);

    const struct {
        std::string path;
        QByteArray sha;
        QByteArray password;
        // Only the start of a message is compared, because the rest may hold the server's address
        // or a digest. or_start is a second accepted start for the row that can fail in two ways.
        std::string message_start;
        std::string or_start = {};
    } cases[] = {
        {"/missing.zip", sha256_hex(good), password, "404 Client Error: Not Found for url: " + server.url("/missing.zip")},
        {"/broken.zip", sha256_hex(good), password, "500 Server Error: Internal Server Error for url: "},
        {"/dropped.zip", sha256_hex(good), password, ""},
        {"/short.zip", sha256_hex(good), password, ""},
        {"/good.zip", sha256_hex("something else"), password, "archive digest mismatch: expected "},
        {"/good.zip", QByteArray(), password, "no archive digest is configured; the download is not installed"},
        // The classic zip encryption checks a password against one byte: one wrong password in
        // 256 passes that check and fails at the entry's checksum instead.
        {"/good.zip", sha256_hex(good), "wrongpw", "Wrong password provided", "CRC error"},
        {"/notzip.zip", sha256_hex(not_zip), password, "Not a zip archive"},
        {"/noplugin.zip", sha256_hex(no_plugin), password, "VST-плагин не найден в архиве"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.message_start);
        // The rows for a file that is no archive and for one without the plug-in carry the digest
        // of their own bytes; with another digest they would fail on that and not on the fault
        // they are about.
        const WorkerOutcome out = run_worker(c.path, c.sha, c.password);
        expect_nothing_installed(out);
        if (!out.errors.isEmpty()) {
            // The test for an empty or_start is needed because every text starts with the empty
            // one, and a row without an alternative would then accept any message.
            EXPECT_TRUE(out.errors[0].startsWith(QString::fromStdString(c.message_start)) ||
                        (!c.or_start.empty() && out.errors[0].startsWith(QString::fromStdString(c.or_start))))
                << out.errors[0].toStdString();
        }
    }
    // The log has gathered the lines of all rows, and only the archive without the plug-in gets as
    // far as searching the unpacked files. The preview is sorted: other.so comes first although
    // readme.txt was packed first.
    const auto not_found = lines_with("plugin not found after extraction files=2 preview=");
    ASSERT_EQ(not_found.size(), 1u);
    EXPECT_NE(not_found[0].find("'docs/other.so, docs/readme.txt'"), std::string::npos) << not_found[0];
}

TEST_F(EqualizerFailureTest, EntriesNeverLandOutsideTheExtractionFolderAndLinksBecomeFiles) {
    // The third entry is the plug-in under an awkward name: < and > turn into underscores and the
    // blank at the end is cut, so EQDEF<1>.so is installed as EQDEF_1_.so. EQDEF_a.txt has the
    // wanted name but not the extension of a plug-in, and link.so has the extension but not the
    // name.
    const QByteArray zip = test::make_zip({{"../../outside.txt", "x"},
                                           {"/abs/EQDEF_a.txt", "y"},
                                           {"C:/win/../dots. /EQDEF<1>.so ", plugin_bytes},
                                           {"link.so", "/etc/passwd", ZipEntry::Encryption::None, ZipEntry::Kind::Link},
                                           {"emptydir/", "", ZipEntry::Encryption::None, ZipEntry::Kind::Folder}});
    server.serve_bytes("/odd.zip", zip);
    const WorkerOutcome out = run_worker("/odd.zip", sha256_hex(zip));
    ASSERT_EQ(out.successes, QStringList{plugins_dir + "/EQDEF_1_.so"}) << out.errors.join("").toStdString();
    // This is two levels above plugins_dir, where ../../outside.txt would land if it were resolved
    // from there; the next line looks in the system's temporary folder.
    EXPECT_FALSE(QFileInfo::exists(dir.path() + "/outside.txt"));
    EXPECT_FALSE(QFileInfo::exists(QDir::tempPath() + "/outside.txt"));
    EXPECT_EQ(read_file(plugins_dir + "/EQDEF_1_.so"), plugin_bytes);
}

TEST_F(EqualizerFailureTest, TooManyEntriesAreRefused) {
    std::vector<ZipEntry> many;
    // The loop includes its upper bound, so the archive has MAX_ENTRIES + 1 entries, the smallest
    // number over the limit.
    for (int i = 0; i <= PluginDownloadWorker::MAX_ENTRIES; ++i) many.push_back({"f" + std::to_string(i), "x"});
    const QByteArray zip = test::make_zip(many);
    server.serve_bytes("/many.zip", zip);
    expect_nothing_installed(run_worker("/many.zip", sha256_hex(zip)));
}

TEST_F(EqualizerFailureTest, ACancelBeforeTheFirstChunkStillSendsTheRequestAndEndsQuietly) {
    const QByteArray zip = archive();
    server.serve_bytes("/eq.zip", zip);
    PluginDownloadWorker w(QString::fromStdString(server.url("/eq.zip")), {}, "EQDEF", plugins_dir, password,
                           sha256_hex(zip));
    QStringList order, logs;
    QObject::connect(&w, &PluginDownloadWorker::error, [&] { order.append("error"); });
    QObject::connect(&w, &PluginDownloadWorker::success, [&] { order.append("success"); });
    QObject::connect(&w, &PluginDownloadWorker::finished, [&] { order.append("finished"); });
    QObject::connect(&w, &PluginDownloadWorker::log, [&](const QString&, const QString& l) { logs.append(l); });
    // The cancel comes before run, which must not reset it. The request still goes out, and the
    // worker stops before it has taken a single byte.
    w.cancel();
    w.run();
    // A cancel counts neither as an error nor as a success; finished is the only one of the three
    // signals that still comes.
    EXPECT_EQ(order, QStringList{"finished"});
    EXPECT_EQ(server.request_count("/eq.zip"), 1);
    EXPECT_TRUE(logs.contains("download cancellation requested"));
    EXPECT_TRUE(logs.contains("download cancelled after 0 byte(s)"));
    // The plug-in folder is created only when there is something to install, so a cancelled run
    // does not leave even an empty one.
    EXPECT_FALSE(QFileInfo::exists(plugins_dir));
}

TEST_F(EqualizerFailureTest, WithoutALengthTheDownloadInstallsWithoutProgress) {
    const QByteArray zip = archive();
    TestHttpRoute r;
    r.body = zip;
    r.no_content_length = true;
    server.serve("/eq.zip", r);
    const WorkerOutcome out = run_worker("/eq.zip", sha256_hex(zip));
    EXPECT_EQ(out.successes.size(), 1);
    // Without a total no percentage can be worked out, so no progress is reported, and the
    // installation must not depend on it.
    EXPECT_TRUE(out.progress.empty());
    EXPECT_TRUE(out.logs.contains("download response status=200 content_type='application/octet-stream' content_length=''"))
        << out.logs.join("\n").toStdString();
}

TEST_F(EqualizerFailureTest, AnInstalledFileInUseIsReplacedBesideItNotOverwritten) {
    const QByteArray zip = archive();
    server.serve_bytes("/eq.zip", zip);
    write_file(plugins_dir + "/EqDef_x64.so", "old library");
    // Held open across the installation, as a loaded library would be. Writing into the same file
    // would change the bytes read through this handle; putting a new file in its place leaves them
    // alone.
    QFile in_use(plugins_dir + "/EqDef_x64.so");
    ASSERT_TRUE(in_use.open(QIODevice::ReadOnly));
    const WorkerOutcome out = run_worker("/eq.zip", sha256_hex(zip));
    ASSERT_EQ(out.successes.size(), 1);
    EXPECT_EQ(in_use.readAll(), "old library") << "the file the process has open keeps its bytes";
    EXPECT_EQ(read_file(plugins_dir + "/EqDef_x64.so"), plugin_bytes);
    // One file also means that the worker writes no marker; that is left to the manager.
    EXPECT_EQ(QDir(plugins_dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary name left";
}

TEST_F(EqualizerTest, A404IsShownAndGivesAnInvalidRecord) {
    server.serve_status("/eq.zip", 404);
    dialogs.answer = EqualizerDialogs::ACCEPTED;
    // The digest belongs to bytes that are not served. It plays no part, since the 404 ends the
    // job first.
    auto m = manager(deployment("unused"));
    QSignalSpy done(m.get(), &DefaultEQPluginManager::done);
    const auto info = m->get_default_plugin();
    // A failed download gives a record that is not valid and carries the error, while a cancelled
    // one gives no record at all; callers have to tell the two apart.
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->valid);
    EXPECT_EQ(info->name, "EQDEF");
    EXPECT_EQ(info->path, "");
    const QString message = QString::fromStdString("404 Client Error: Not Found for url: " + server.url("/eq.zip"));
    EXPECT_EQ(info->error, message);
    ASSERT_EQ(dialogs.warnings.size(), 1u);
    EXPECT_EQ(dialogs.warnings[0], (std::pair<QString, QString>{"Download failed", message}));
    // done is sent for an installed plug-in only, not for a failure that has been shown.
    EXPECT_EQ(done.count(), 0);
}

TEST_F(EqualizerTest, CancelInTheProgressDialogStopsTheDownloadQuietly) {
    const QByteArray zip = archive();
    TestHttpRoute slow;
    slow.body = zip;
    // At this rate the 100000 bytes of the noise entry alone take half a second, so the download
    // is still under way when the handler acts on the first progress value.
    slow.bytes_per_second = 200000;
    server.serve("/eq.zip", slow);
    dialogs.answer = EqualizerDialogs::ACCEPTED;
    dialogs.on_progress = [](FakeProgress& p) { p.press_cancel(); };
    auto m = manager(deployment(zip));
    QSignalSpy done(m.get(), &DefaultEQPluginManager::done);
    EXPECT_FALSE(m->get_default_plugin());
    // get_default_plugin returns when the dialog closes, while the worker may still be stopping on
    // its own thread. Its last log line has to arrive before the checks below mean anything.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lines_with("[EQ-DEFAULT] worker finished").empty(); }, HANG_GUARD_MS));
    EXPECT_FALSE(lines_with("[EQ-DEFAULT] download cancelled after ").empty());
    EXPECT_EQ(done.count(), 0);
    EXPECT_TRUE(dialogs.warnings.empty());
    EXPECT_FALSE(QFileInfo::exists(plugins_dir + "/EqDef_x64.so"));
}

TEST_F(EqualizerTest, ClosingTheProgressDialogLetsTheDownloadFinishLater) {
    const QByteArray zip = archive();
    TestHttpRoute slow;
    slow.body = zip;
    slow.bytes_per_second = 200000;
    server.serve("/eq.zip", slow);
    dialogs.answer = EqualizerDialogs::ACCEPTED;
    dialogs.on_progress = [](FakeProgress& p) { p.close(); };  // the close button or Escape
    auto m = manager(deployment(zip));
    QSignalSpy done(m.get(), &DefaultEQPluginManager::done);
    // No record yet, because the dialog went before the download was complete; the plug-in is
    // announced through done.
    EXPECT_FALSE(m->get_default_plugin());
    // QSignalSpy::wait counts only a signal that arrives while it waits. The slow route makes sure
    // the download has not ended before this line, and the wait runs the event loop that delivers
    // the worker's signals.
    ASSERT_TRUE(done.wait(HANG_GUARD_MS));
    EXPECT_EQ(done.count(), 1);
    EXPECT_TRUE(QFileInfo::exists(plugins_dir + "/EqDef_x64.so"));
    EXPECT_FALSE(read_file(m->default_marker).isEmpty());
}

// The window may go while a download runs: the manager and its progress dialog are destroyed on
// the GUI thread while the worker is at work on its own. Nothing of the worker is connected to
// the dialog; the worker is cancelled, ends, and is deleted on the GUI thread.
TEST_F(EqualizerTest, TheWindowMayGoWhileTheDownloadRuns) {
    const QByteArray zip = archive();
    TestHttpRoute slow;
    slow.body = zip;
    slow.bytes_per_second = 200000;
    server.serve("/eq.zip", slow);
    dialogs.answer = EqualizerDialogs::ACCEPTED;
    dialogs.on_progress = [](FakeProgress& p) { p.close(); };  // the close button: the download goes on
    auto m = manager(deployment(zip));
    EXPECT_FALSE(m->get_default_plugin());
    // A QPointer turns null when its object is deleted, so both lifetimes can be checked without
    // touching freed memory. They must be taken before the reset, since the manager is the way to
    // the worker.
    const QPointer<EqualizerProgressDialog> dialog(dialogs.last_progress);
    const QPointer<PluginDownloadWorker> worker = m->_download_worker();
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(worker) << "the download still runs";
    m.reset();
    // The dialog must be gone as soon as the manager is, whereas the worker may live on until it
    // has noticed the cancel.
    EXPECT_FALSE(dialog) << "the dialog went with the window";
    // The wait also runs this thread's event loop, without which a deletion posted to it would not
    // take place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, HANG_GUARD_MS)) << "the worker was never deleted";
    EXPECT_FALSE(QFileInfo::exists(plugins_dir + "/EqDef_x64.so")) << "a cancelled download installs nothing";
    // The marker's path is written out because the manager that knows it no longer exists.
    EXPECT_FALSE(QFileInfo::exists(plugins_dir + "/default_eq_plugin.txt"));
    EXPECT_TRUE(dialogs.warnings.empty());
}

TEST_F(EqualizerTest, TheMarkerNamesThePluginWhereverItIs) {
    write_file(plugins_dir + "/sub/Mine.so", plugin_bytes);
    auto m = manager(deployment(""));
    // A relative path counts from plugins_dir, an absolute one is taken as it is, and blank lines
    // and blanks around it are ignored. A byte order mark is not skipped, so the same path behind
    // one is not found. A folder, a missing file, bytes that are no UTF-8 and a marker of blanks
    // alone also give no result.
    const struct {
        QByteArray marker;
        bool found;
    } cases[] = {
        {"sub/Mine.so", true},
        {"\n\n  \t" + (plugins_dir + "/sub/Mine.so").toUtf8() + "  \r\n\n", true},
        {"\xEF\xBB\xBF" + (plugins_dir + "/sub/Mine.so").toUtf8(), false},
        {"sub", false},
        {"sub/missing.so", false},
        {"\xFF\xFE", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker.toStdString());
        write_file(m->default_marker, c.marker);
        // Calls the reading step directly, so a marker that names nothing does not lead on to the
        // search or to the question.
        const auto found = m->_read_default_marker();
        EXPECT_EQ(found.has_value(), c.found);
        if (found) {
            EXPECT_EQ(*found, QFileInfo(plugins_dir + "/sub/Mine.so").canonicalFilePath());
        }
    }
}

TEST_F(EqualizerTest, TheLegacySearchTakesARegularFileByItsNameAndRewritesTheMarker) {
    write_file(plugins_dir + "/other.so", plugin_bytes);
    QDir().mkpath(plugins_dir + "/EQDEF_folder.so");  // a folder with a matching name is no plug-in
    // Two folders deep and in another case than the configured EQDEF, so the search has to go down
    // into subfolders and ignore case.
    write_file(plugins_dir + "/deep/er/eqdef_X64.so", plugin_bytes);
    auto m = manager(deployment(""));
    // A marker left from a plug-in since deleted; it must give way to the search and then be
    // replaced.
    write_file(m->default_marker, (plugins_dir + "/deleted.so").toUtf8());
    const auto info = m->get_default_plugin();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->path, plugins_dir + "/deep/er/eqdef_X64.so");
    // Finding the plug-in by its name must be enough; the listener is asked only when marker and
    // search have both failed.
    EXPECT_EQ(dialogs.asked, 0);
    EXPECT_EQ(read_file(m->default_marker), QFileInfo(info->path).canonicalFilePath().toUtf8());
}

TEST_F(EqualizerTest, APluginWithAnotherNameAndNoMarkerLeadsToTheQuestion) {
    write_file(plugins_dir + "/other.so", plugin_bytes);
    auto m = manager(deployment(""));
    // The scripted answer is still REJECTED here, which gives no record and not one with an error.
    EXPECT_FALSE(m->get_default_plugin());
    EXPECT_EQ(dialogs.asked, 1);
    EXPECT_EQ(lines_with("[EQ-DEFAULT] user cancelled default plugin selection").size(), 1u);
}

TEST_F(EqualizerTest, ChoosingAPluginCopiesItInUnlessItIsThere) {
    auto m = manager(deployment(""));
    dialogs.answer = DefaultEQPluginManager::CUSTOM_DIALOG_CODE;

    dialogs.picked = dir.path() + "/notes.txt";
    write_file(dialogs.picked, "text");
    auto info = m->get_default_plugin();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->valid);
    EXPECT_EQ(info->name, "notes");
    EXPECT_EQ(info->error, "Unsupported VST plugin file");
    // The file is turned down before anything is written, so not even the folder has been created.
    EXPECT_FALSE(QFileInfo::exists(plugins_dir));

    dialogs.picked = dir.path() + "/elsewhere/My Eq.so";
    write_file(dialogs.picked, plugin_bytes);
    // A fixed time in the past and in whole seconds: a copy that got the current time would stand
    // out, and the double compared below holds the value exactly.
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1600000000);
    {
        // The inner block closes the file, so the new time is in place before the manager copies
        // it.
        QFile f(dialogs.picked);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        f.setFileTime(stamp, QFileDevice::FileModificationTime);
    }
    // The target name is already taken by other bytes, so the chosen file has to replace it and
    // not be skipped.
    write_file(plugins_dir + "/My Eq.so", "older copy");
    info = m->get_default_plugin();  // the marker is missing, the name does not match: asked again
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->valid);
    EXPECT_EQ(info->path, plugins_dir + "/My Eq.so");
    EXPECT_EQ(read_file(info->path), plugin_bytes);
    EXPECT_EQ(info->mtime, 1600000000.0) << "copied with its time";

    // Now the chosen file is the target itself, and copying it onto itself has to be avoided.
    dialogs.picked = plugins_dir + "/My Eq.so";
    // Without this the marker could name the plug-in and the question, which this step is about,
    // would not be asked.
    QFile::remove(m->default_marker);
    info = m->get_default_plugin();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->valid) << "the target itself: nothing to copy";
    EXPECT_EQ(read_file(m->default_marker), QFileInfo(plugins_dir + "/My Eq.so").canonicalFilePath().toUtf8());
}

TEST(EqualizerQuoting, LogTextsAreQuotedAsLiterals) {
    // Single quotes are the rule and a backslash is doubled, so C:\x is logged with two
    // backslashes. A text with a single quote in it gets double quotes around it instead; one with
    // both kinds goes back to single quotes and has its own single quote escaped.
    EXPECT_EQ(quoted("C:\\x"), "'C:\\\\x'");
    EXPECT_EQ(quoted("it's"), "\"it's\"");
    EXPECT_EQ(quoted("a'b\"c"), "'a\\'b\"c'");
    EXPECT_EQ(quoted(""), "''");
}

}  // namespace
}  // namespace vantoli
