// The plug-in scan: discovery in folders, a probe child of the real program per candidate (the
// test plug-ins crash, hang, or hang on their way out there), the scan's life and its cache file.
#include "vantoli/services/vst/vst_scan.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/recording_logger.h"
#include "support/vst_fixtures.h"
#include "support/wait.h"
#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;

// Runs the plug-in scan with real probe children, from finding candidates to the list and the
// cache file it leaves. Most tests place fixture libraries in a temporary folder, build a service
// over it and start it through a ScanRun, which gathers the callbacks made on the scan thread.
// Results are read after wait_end(), when the scan has made its final report. The command built
// here makes each child the real program running the probe task, and one test swaps in a program
// that does not exist. The last tests call the wait for exec and the probe task directly.
std::vector<std::string> probe_command() {
    return {std::string(VANTOLI_TEST_BIN_DIR) + "/vantoli", "--vantoli-child-task", VstScanService::PROBE_TASK};
}

// What one scan reported, collected from the scan thread.
struct ScanRun {
    // Guards the texts and results, which the scan thread writes. The tests read them without it,
    // but only after wait_end().
    std::mutex lock;
    std::condition_variable cv;
    std::vector<std::string> progress;
    std::optional<std::vector<OrderedJson>> finished;
    std::optional<std::string> error;
    std::function<void(const std::string&)> on_each_progress;

    // The callbacks keep a pointer to this object, so it has to outlive the scan it starts.
    void start(VstScanService& scan) {
        scan.start(
            [this](const std::string& text) {
                // Called without the lock, on the scan's own thread and before the text is stored,
                // so the hook can stop the scan at an exact point.
                if (on_each_progress) on_each_progress(text);
                std::lock_guard g(lock);
                progress.push_back(text);
            },
            [this](const std::vector<OrderedJson>& list) {
                std::lock_guard g(lock);
                finished = list;
                // Notified with the lock still held: the waiter cannot return and destroy this
                // object while notify_all() is running.
                cv.notify_all();
            },
            [this](const std::string& what) {
                std::lock_guard g(lock);
                error = what;
                cv.notify_all();
            });
    }
    // Waits for the scan's end, as it reports it.
    void wait_end() {
        std::unique_lock g(lock);
        // The condition is tested before sleeping, so an end reported earlier is not missed. There
        // is no time limit, so a scan that reports neither result nor error would hang the test.
        cv.wait(g, [&] { return finished || error; });
    }
};

class VstScanTest : public ::testing::Test {
protected:
    // Declared first because the initialisers of folder and cache use its path.
    QTemporaryDir dir;
    std::string folder = make_dir("plugins");
    // The cache folder is not created here, so a scan has to make it before it can save.
    std::string cache = dir.path().toStdString() + "/cache/vst_scan_cache.json";
    std::shared_ptr<test::RecordingLogger> logger = std::make_shared<test::RecordingLogger>();

    std::string make_dir(const std::string& name) {
        const std::string p = dir.path().toStdString() + "/" + name;
        fs::create_directories(p);
        return p;
    }
    // Returns the path of the copy, which the tests compare with the paths the scan reports.
    std::string place(const std::string& fixture, const std::string& sub, const std::string& as) {
        const std::string d = make_dir(sub);
        return test::copy_vst_fixture(fixture, QString::fromStdString(d), as);
    }
    // Good plug-ins must never meet the time-out, however loaded the machine: the default one.
    std::unique_ptr<VstScanService> scanner(std::vector<std::string> folders, int timeout = 10,
                                            std::vector<std::string> command = probe_command()) {
        // The cache path is read at this call, so a test that wants another one must change it
        // before building the scanner.
        return std::make_unique<VstScanService>(VstScanConfig{std::move(folders), cache, std::move(command)}, timeout,
                                                44100, 1024, logger);
    }
    std::string read_cache() const {
        QFile f(QString::fromStdString(cache));
        // The marker keeps a file that cannot be opened apart from an empty one.
        return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : "<missing>";
    }
    void write_cache(const std::string& text) const {
        fs::create_directories(fs::path(cache).parent_path());
        QFile f(QString::fromStdString(cache));
        // A failed assertion leaves only this helper, and the calling test goes on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.data(), static_cast<qint64>(text.size()));
    }
};

TEST_F(VstScanTest, DiscoveryFindsEachSharedLibraryOnceInLowerCaseOrder) {
    // The upper-case extension checks that .SO is accepted like .so.
    const std::string a = place("vst_gain", "plugins/deep/er", "Zeta.SO");
    const std::string b = place("vst_gain", "plugins", "alpha.so");
    const std::string c = place("vst_gain", "plugins", "Beta.so");
    place("vst_gain", "plugins", "readme.txt");
    const std::string linked = make_dir("elsewhere");
    test::copy_vst_fixture("vst_gain", QString::fromStdString(linked), "hidden.so");
    fs::create_directory_symlink(linked, folder + "/link");  // folders reached by a link are not entered
    const std::string file_entry = b;
    // The list mixes an empty entry, a missing folder, a file named directly and the same folder
    // twice. alpha.so is reached three times and must come out once.
    const std::vector<std::string> found = VstScanService::_discover_files(
        {"", folder, dir.path().toStdString() + "/missing", file_entry, folder});
    // Byte order would put Beta.so before alpha.so, as capitals sort first. Comparing in lower
    // case puts alpha.so in front.
    EXPECT_EQ(found, (std::vector<std::string>{b, c, a}));
    EXPECT_TRUE(VstScanService::_discover_files({}).empty());
}

TEST_F(VstScanTest, AScanKeepsThePluginsThatLoadAndDropsTheRest) {
    const std::string gain = place("vst_gain", "plugins", "a_gain.so");
    const std::string main_entry = place("vst_gain_main", "plugins", "b_main.so");
    const std::string no_name = place("vst_no_name", "plugins", "c_noname.so");
    const std::string hang_exit = place("vst_hang_exit", "plugins/sub", "d_hang_exit.so");
    place("vst_crash_entry", "plugins", "e_crash.so");
    place("vst_no_name", "plugins", "f_noname_copy.txt");
    place("vst_null_entry", "plugins", "g_null.so");
    place("vst_no_entry", "plugins", "h_none.so");
    {
        QFile text(QString::fromStdString(folder + "/i_text.so"));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not a library");
    }
    auto scan = scanner({folder});
    ScanRun run;
    run.start(*scan);
    run.wait_end();
    ASSERT_FALSE(run.error) << *run.error;
    // One line for the discovery and one per candidate. Eight of the nine files placed are
    // candidates, as the .txt copy is left out in spite of its valid content.
    ASSERT_EQ(run.progress.size(), 9u);
    EXPECT_EQ(run.progress[0], "Discovered 8 candidates");
    EXPECT_EQ(run.progress[1], "[1/8] Probing: a_gain.so");
    // Sorting goes by the whole path, so the file in sub comes after i_text.so although its own
    // name starts with d.
    EXPECT_EQ(run.progress[8], "[8/8] Probing: d_hang_exit.so");

    const auto& list = *run.finished;
    // The files a to d remain. The one that crashes, the two without a usable entry and the text
    // file are dropped without ending the scan.
    ASSERT_EQ(list.size(), 4u);
    const auto record = [](const std::string& path, std::int64_t uid, const std::string& name) {
        OrderedJson r = OrderedJson::object();
        r["ok"] = true;
        r["path"] = path;
        r["unique_id"] = uid;
        r["name"] = name;
        r["vendor"] = "Vantoli Tests";
        r["product"] = "Gain Fixture";
        return r;
    };
    EXPECT_EQ(list[0], record(gain, 0x56674E31, "Vantoli Gain"));
    EXPECT_EQ(list[1], record(main_entry, 0x56674E31, "Vantoli Gain"));
    // A plug-in that gives no name is listed under its file name, here with the id 0.
    EXPECT_EQ(list[2], record(no_name, 0, "c_noname.so"));
    EXPECT_EQ(list[3], record(hang_exit, 0x56674E31, "Vantoli Gain")) << "sent before it hung on its way out";
    EXPECT_EQ(scan->get_cached(), list);

    const std::string file = read_cache();
    // The file is indented by two spaces with CRLF line ends, and it closes on the bracket without
    // a final line break.
    EXPECT_EQ(file.substr(0, 11), "[\r\n  {\r\n   ");
    EXPECT_EQ(file.back(), ']');
    EXPECT_EQ(file.find("\n\n"), std::string::npos);
    // No folders and no probe command, so the list can only have come from the cache file, read
    // during construction.
    VstScanService warm(VstScanConfig{{}, cache, {}});
    EXPECT_EQ(warm.get_cached(), list) << "the next start has the list before any scan";
}

TEST_F(VstScanTest, APluginThatHangsWhileLoadingIsKilledAtTheTimeOut) {
    place("vst_hang_entry", "plugins", "hang.so");
    for (int timeout : {1, 0, -4}) {  // below one second the wait is one second
        auto scan = scanner({folder}, timeout);
        ScanRun run;
        run.start(*scan);
        run.wait_end();
        // A probe that runs out of time is an ordinary outcome: the scan finishes with an empty
        // list and not with an error.
        EXPECT_TRUE(run.finished && run.finished->empty()) << timeout;
    }
}

TEST_F(VstScanTest, NoCandidatesGiveAnEmptyListAndFile) {
    auto scan = scanner({folder});
    // Written after the service was built, so its constructor found no file and the explicit load
    // below has to pick up the old record.
    write_cache(R"([{"ok": true, "path": "old.so"}])");
    scan->try_load_cache();
    ASSERT_EQ(scan->get_cached().size(), 1u);
    ScanRun run;
    run.start(*scan);
    run.wait_end();
    EXPECT_EQ(run.progress, (std::vector<std::string>{"Discovered 0 candidates"}));
    EXPECT_TRUE(run.finished->empty());
    EXPECT_TRUE(scan->get_cached().empty());
    // An empty result replaces the old list in the file as well as in memory.
    EXPECT_EQ(read_cache(), "[]");
}

TEST_F(VstScanTest, AStopEndsTheScanAfterTheProbeUnderWay) {
    for (int i = 0; i < 10; ++i) place("vst_gain", "plugins", "p" + std::to_string(i) + ".so");
    auto scan = scanner({folder});
    ScanRun run;
    run.on_each_progress = [&](const std::string& text) {
        // The stop arrives with the report that precedes the third probe. That probe still runs,
        // so p0, p1 and p2 are kept and the other seven are never tried.
        if (text.rfind("[3/10]", 0) == 0) scan->stop();
    };
    run.start(*scan);
    run.wait_end();
    ASSERT_EQ(run.finished->size(), 3u);
    EXPECT_EQ(run.progress.back(), "[3/10] Probing: p2.so");
    EXPECT_EQ(scan->get_cached().size(), 3u);

    ScanRun early;
    // The first report is the discovery line, so this stop comes before any probe.
    early.on_each_progress = [&](const std::string&) { scan->stop(); };
    ASSERT_TRUE(QFile::exists(QString::fromStdString(cache)));
    // A stop from the previous scan does not carry over: start clears it.
    early.start(*scan);
    early.wait_end();
    EXPECT_TRUE(early.finished->empty()) << "stopped before the first probe";
    // A stopped scan saves its list too, so the three records of the run before are replaced by
    // none.
    EXPECT_EQ(read_cache(), "[]");
}

TEST_F(VstScanTest, AScanStartedFromTheReportOfTheLastOneRuns) {
    place("vst_gain", "plugins", "a.so");
    auto scan = scanner({folder});
    ScanRun second;
    // Starts as true so that the check below fails if the report never set it.
    bool scanning_at_report = true;
    // The report of a scan comes once it no longer counts as running, so a start made on it runs.
    scan->start([](const std::string&) {},
                [&](const std::vector<OrderedJson>&) {
                    scanning_at_report = scan->scanning();
                    // This start is made from inside the first scan's final report, so it must not
                    // wait for that report to return, or it would wait for itself.
                    second.start(*scan);
                },
                [](const std::string&) {});
    second.wait_end();
    EXPECT_FALSE(scanning_at_report);
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.finished->size(), 1u);
}

TEST_F(VstScanTest, AStartDuringAScanIsIgnored) {
    place("vst_hang_entry", "plugins", "slow.so");
    // The plug-in hangs while loading, which keeps the first scan busy for the one second of the
    // time-out, so the second start falls inside it.
    auto scan = scanner({folder}, 1);
    ScanRun first, second;
    first.start(*scan);
    second.start(*scan);
    first.wait_end();
    EXPECT_TRUE(first.finished);
    // The ignored start calls none of its callbacks, so waiting for its end would never return.
    EXPECT_TRUE(second.progress.empty());
    EXPECT_FALSE(second.finished);
    EXPECT_FALSE(second.error);
}

TEST_F(VstScanTest, AProbeThatCannotStartEndsTheScanAndKeepsTheCache) {
    place("vst_gain", "plugins", "a.so");
    write_cache(R"([{"ok": true, "path": "kept.so"}])");
    auto scan = scanner({folder}, 1, {dir.path().toStdString() + "/no-such-program"});
    ScanRun run;
    run.start(*scan);
    run.wait_end();
    ASSERT_TRUE(run.error);
    // rfind() from position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(run.error->rfind("OSError: probe child could not be started", 0), 0u) << *run.error;
    EXPECT_FALSE(run.finished);
    // A plug-in that fails is merely dropped, but a child that cannot start says nothing about the
    // plug-ins. The known list therefore stays, in memory and in the file.
    EXPECT_EQ(scan->get_cached().size(), 1u);
    EXPECT_EQ(logger->matching(LogLevel::Error, "[VST-SCAN] Scan failed: ").size(), 1u);
    EXPECT_NE(read_cache().find("kept.so"), std::string::npos);
}

TEST_F(VstScanTest, TheCacheFileIsReadAsFarAsItHoldsRecords) {
    // Only objects count as records: the first text has five entries, of which two are kept, and
    // its NaN is accepted. Valid JSON that is not a list gives no records and no warning, while
    // cut-off text, bad UTF-8 and an empty file each give a warning.
    struct Case {
        std::string text;
        std::size_t records;
        bool warned;
    } cases[] = {
        {R"([{"ok": true, "path": "a.so"}, 5, "x", null, {"anything": NaN}])", 2, false},
        {R"({"not": "a list"})", 0, false},
        {"null", 0, false},
        {"[{\"ok\": true,", 0, true},
        {"[\"\xFF\"]", 0, true},
        {"", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        write_cache(c.text);
        // A new logger per case, so the warnings of one text are not counted for the next. The
        // fixture's own logger stays unused until the missing file is tried.
        auto fresh = std::make_shared<test::RecordingLogger>();
        VstScanService scan(VstScanConfig{{}, cache, {}}, 10, 44100, 1024, fresh);
        EXPECT_EQ(scan.get_cached().size(), c.records);
        EXPECT_EQ(fresh->matching(LogLevel::Warning, "[VST-SCAN] Cache load failed: ").size(), c.warned ? 1u : 0u);
    }
    fs::remove(cache);
    VstScanService none(VstScanConfig{{}, cache, {}}, 10, 44100, 1024, logger);
    EXPECT_TRUE(none.get_cached().empty());
    EXPECT_TRUE(logger->lines().empty()) << "a missing file is no error";
}

TEST_F(VstScanTest, ACacheThatCannotBeWrittenOnlyWarns) {
    place("vst_gain", "plugins", "a.so");
    // The parent of this path is the plug-in file itself, so no folder can be made there. It must
    // be set before scanner() copies it.
    cache = dir.path().toStdString() + "/plugins/a.so/cache.json";  // below a file
    auto scan = scanner({folder});
    ScanRun run;
    run.start(*scan);
    run.wait_end();
    // Losing the file costs neither the report nor the list in memory.
    EXPECT_EQ(run.finished->size(), 1u);
    EXPECT_EQ(scan->get_cached().size(), 1u);
    EXPECT_EQ(logger->matching(LogLevel::Warning, "[VST-SCAN] Cache save failed: ").size(), 1u);
}

// A probe child's start as its exec-status pipe tells it, with real children: one that stops
// itself before any exec and keeps the write end open (a scan that waited on the pipe for ever
// would hang there), one that reports a failed exec, and one whose exec succeeds.
TEST(VstProbeStart, AChildThatNeverExecsIsEndedAtTheDeadline) {
    enum class Child { StopsItself, ReportsFailure, Execs };
    struct Case {
        Child child;
        VstScanService::ExecStart::Kind kind;
        int error;
    } cases[] = {
        {Child::StopsItself, VstScanService::ExecStart::TimedOut, 0},
        {Child::ReportsFailure, VstScanService::ExecStart::Failed, ENOENT},
        {Child::Execs, VstScanService::ExecStart::Started, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.child));
        int status[2];
        // Close-on-exec carries the success signal: a successful exec closes the child's write end
        // and the reader sees the end of the pipe, while a failed one leaves it open for an error
        // number.
        ASSERT_EQ(::pipe2(status, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A stopped child neither writes nor closes its end, so the pipe stays silent and only
            // the deadline can end the wait.
            if (c.child == Child::StopsItself) {
                ::raise(SIGSTOP);
            } else if (c.child == Child::ReportsFailure) {
                const int err = ENOENT;
                // The whole int is sent as raw bytes, and it must come back unchanged as the error
                // of the result.
                ssize_t ignored = ::write(status[1], &err, sizeof err);
                (void)ignored;
            } else {
                const char* argv[] = {"/bin/sh", "-c", "exit 0", nullptr};
                ::execv(argv[0], const_cast<char* const*>(argv));
            }
            ::_exit(127);
        }
        ::close(status[1]);
        // The stopped child can only meet the deadline; the others answer long before theirs.
        const auto deadline = std::chrono::steady_clock::now() +
                              (c.kind == VstScanService::ExecStart::TimedOut ? std::chrono::milliseconds(200)
                                                                             : std::chrono::milliseconds(HANG_GUARD_MS));
        // The parent's own write end has to be closed by now. Otherwise the pipe would never reach
        // its end, and the successful exec would look like a time-out.
        const VstScanService::ExecStart got = VstScanService::await_exec(pid, status[0], deadline);
        ::close(status[0]);
        EXPECT_EQ(got.kind, c.kind);
        EXPECT_EQ(got.error, c.error);
        // Ownership of the child depends on the result: after a failure or a time-out await_exec()
        // has already reaped it, while a started child is left to the caller.
        if (c.kind != VstScanService::ExecStart::Started) {
            // Ended and reaped: no child of that number is left to wait for.
            EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        } else {
            int st = 0;
            EXPECT_EQ(::waitpid(pid, &st, 0), pid);
            // Exit code 0 shows that the shell really ran, since a child whose exec failed would
            // leave with 127.
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
        }
    }
}

TEST(VstProbeTask, ArgumentsAreChecked) {
    // The task is called in the test's own process, so the refusal of a lone path arrives as an
    // exception and not as a child's exit status.
    EXPECT_THROW(VstScanService::run_probe_task({"only-a-path"}), ValueError);
}

}  // namespace
}  // namespace vantoli
