#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "support/ipc_listener.h"
#include "support/wait.h"
#include "vantoli/services/cli/cli_launch_service.h"

namespace vantoli {
namespace {

void touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
}

// Runs a test body with the current folder set to `dir`.
struct InFolder {
    QString old = QDir::currentPath();
    explicit InFolder(const QString& dir) { QDir::setCurrent(dir); }
    ~InFolder() { QDir::setCurrent(old); }
};

TEST(CliIpcChannel, PortFollowsTheHomeFolderText) {
    EXPECT_EQ(_ipc_tcp_port_for_home("C:\\Users\\reader"), 26896);
    EXPECT_EQ(_ipc_tcp_port_for_home("C:\\Users\\Reader"), 32016);
    EXPECT_EQ(_ipc_tcp_port_for_home(""), 20000);
    const int p = _ipc_tcp_port_for_home(QString::fromUtf8("/home/\xF0\x9F\x98\x80/\xC3\xA9"));
    EXPECT_GE(p, 20000);
    EXPECT_LE(p, 39999);
    EXPECT_EQ(_user_ipc_path(), QDir::homePath() + "/.vantoli/ipc.sock");
    EXPECT_TRUE(QFileInfo(QDir::homePath() + "/.vantoli").isDir());
}

TEST(CliIpcChannel, BodyIsAsciiJsonInTheSendersLayout) {
    const QByteArray body = _ipc_request_body(
        "play_file", {QString::fromUtf8("/a/\xC3\xA9.mp3"), QString::fromUtf8("/b/\xF0\x9F\x98\x80\"q\\")});
    EXPECT_EQ(body, QByteArray(R"({"mode": "play_file", "paths": ["/a/\u00e9.mp3", "/b/\ud83d\ude00\"q\\"]})"));
    EXPECT_EQ(_ipc_request_body("m", {}), QByteArray(R"({"mode": "m", "paths": []})"));
    const QByteArray frame = _ipc_frame(QByteArray(300, 'x'));
    EXPECT_EQ(frame.left(4).toHex(), QByteArray("0000012c"));
    EXPECT_EQ(frame.size(), 304);
}

TEST(CliIpcChannel, FrameReadingRejectsUnusableFrames) {
    const struct {
        QByteArray sent;
        QByteArray body;
        QByteArray left_unread;
    } cases[] = {
        {QByteArray::fromHex("000000"), "", ""},
        {QByteArray::fromHex("00000000") + "abc", "", "abc"},
        {QByteArray::fromHex("004c4b41") + "abc", "", "abc"},  // 5,000,001: body never read
        {QByteArray::fromHex("00000064") + QByteArray(50, 'h'), QByteArray(50, 'h'), ""},
        {QByteArray::fromHex("00000003") + "abcdef", "abc", "def"},
    };
    for (const auto& c : cases) {
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(::write(sv[0], c.sent.constData(), static_cast<std::size_t>(c.sent.size())), c.sent.size());
        ::close(sv[0]);
        EXPECT_EQ(_recv_framed(sv[1]), c.body) << c.sent.toHex().constData();
        EXPECT_EQ(_recv_exact(sv[1], 100), c.left_unread);
        ::close(sv[1]);
    }
    // The largest body allowed is read whole.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    const QByteArray big = _ipc_frame(QByteArray(static_cast<qsizetype>(IPC_MAX_BODY), 'z'));
    std::thread writer([&] {
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(big.size())) {
            const ssize_t n = ::write(sv[0], big.constData() + off, static_cast<std::size_t>(big.size()) - off);
            if (n <= 0) break;
            off += static_cast<std::size_t>(n);
        }
        ::close(sv[0]);
    });
    EXPECT_EQ(_recv_framed(sv[1]).size(), static_cast<qsizetype>(IPC_MAX_BODY));
    writer.join();
    ::close(sv[1]);
}

TEST(CliLaunchPaths, NormaliseDropsPlaceholdersAndMakesPathsAbsolute) {
    QTemporaryDir tmp;
    InFolder in(tmp.path());
    const QString cwd = QDir::currentPath();
    EXPECT_TRUE(_normalize_paths({"   ", "%1", "%L", " %* ", "%v", ""}).isEmpty());
    EXPECT_EQ(_normalize_paths({"a.mp3", "  a.mp3  ", cwd + "/a.mp3"}), QStringList{cwd + "/a.mp3"});
    EXPECT_EQ(_normalize_paths({"%2"}), QStringList{cwd + "/%2"});
    EXPECT_EQ(_normalize_paths({"x/./y/../z.mp3", "x//w.mp3"}), (QStringList{cwd + "/x/z.mp3", cwd + "/x/w.mp3"}));
    EXPECT_EQ(_normalize_paths({"~/book.mp3", "~"}), (QStringList{QDir::homePath() + "/book.mp3", QDir::homePath()}));
    EXPECT_EQ(_normalize_paths({" HTTP://Host/A b.mp3 ", "file:///x", "c://x"}),
              (QStringList{"HTTP://Host/A b.mp3", "file:///x", "c://x"}));
    EXPECT_EQ(_normalize_paths({"C:\\Books"}), QStringList{cwd + "/C:\\Books"});
    EXPECT_FALSE(_is_url_like("1http://x"));
    EXPECT_FALSE(_is_url_like(""));
}

TEST(CliLaunchPaths, FoldersExpandToMediaFilesInTreeOrder) {
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath() + "/book";
    for (const char* f : {"Disc 10/t.ogg", "b.MP3", "book.m4b", "a.mp3", "A.flac", "c.txt", "CD2/x.mp3", "cd1/y.mp3",
                          ".mp3", "a..mp3", "n.", "empty/none.txt", "Disc 2/t.ogg"})
        touch(root + "/" + f);
    QDir().mkpath(tmp.path() + "/elsewhere");
    touch(tmp.path() + "/elsewhere/hidden.mp3");
    ASSERT_TRUE(QFile::link(tmp.path() + "/elsewhere", root + "/linked"));
    ASSERT_TRUE(QFile::link(tmp.path() + "/elsewhere/hidden.mp3", root + "/alias.mp3"));
    // The window's walk: natural order, case folded, numbers by value; a linked file is a chapter,
    // a linked folder is not entered.
    EXPECT_EQ(_expand_folders_to_media({root}),
              (QStringList{root + "/a..mp3", root + "/A.flac", root + "/a.mp3", root + "/alias.mp3", root + "/b.MP3",
                           root + "/book.m4b", root + "/cd1/y.mp3", root + "/CD2/x.mp3", root + "/Disc 2/t.ogg",
                           root + "/Disc 10/t.ogg"}));
    EXPECT_TRUE(_expand_folders_to_media({root + "/empty"}).isEmpty());
    // Named files are kept whatever their extension; what is not there, a folder or a file, is
    // left out and counted under the name given (absolute), never added as a track.
    WalkLeftOut lost;
    EXPECT_EQ(_expand_folders_to_media({root + "/c.txt", root + "/missing.mp3", root + "/c.txt", root + "/gone/",
                                        root + "/linked/../nothing"},
                                       CancelToken(), &lost),
              QStringList{root + "/c.txt"});
    EXPECT_EQ(lost.names, (QStringList{root + "/missing.mp3", root + "/gone", root + "/nothing"}));
    // Links are resolved, so a file reached through a linked folder is named by its target.
    EXPECT_EQ(_expand_folders_to_media({root + "/linked/hidden.mp3"}),
              QStringList{QFileInfo(tmp.path()).canonicalFilePath() + "/elsewhere/hidden.mp3"});
    EXPECT_EQ(_expand_folders_to_media({" https://x/y.mp3 "}), QStringList{"https://x/y.mp3"});
}

#if defined(__SANITIZE_ADDRESS__)
#define CLI_PATHS_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CLI_PATHS_UNDER_SANITIZER 1
#endif
#endif

// A folder that cannot be listed (no descriptor left to list it with) is no track: it is left
// out and counted, and the log line says why. (Not under the sanitizers: their own checks need
// descriptors, and without one they stop the child.)
TEST(CliLaunchPaths, AFolderThatCannotBeListedIsSaidWithWhyNotAddedAsATrack) {
#ifdef CLI_PATHS_UNDER_SANITIZER
    GTEST_SKIP() << "the sanitizers need descriptors of their own";
#else
    QTemporaryDir tmp;
    const QString root = QFileInfo(tmp.path()).canonicalFilePath() + "/book";
    touch(root + "/1.mp3");
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_NOFILE, &none);
        WalkLeftOut lost;
        const QStringList got = _expand_folders_to_media({root}, CancelToken(), &lost);
        const std::string out = (got.join("|") + "\n").toStdString() + lost.describe();
        const ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    ::close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << got;
    const std::string added = got.substr(0, got.find('\n'));
    EXPECT_EQ(added, "") << "the folder was added as a track";
    EXPECT_EQ(got.substr(got.find('\n') + 1).rfind("1 name could not be opened: " + root.toStdString() + " (cannot list ", 0), 0u)
        << got;
#endif
}

TEST(CliIpcSend, DeliversNormalisedPathsToTheRunningInstance) {
    QTemporaryDir tmp;
    touch(tmp.path() + "/folder/2.mp3");
    touch(tmp.path() + "/folder/1.mp3");
    touch(tmp.path() + "/notes.txt");
    const QString canon = QFileInfo(tmp.path()).canonicalFilePath();
    auto received = serve_one_ipc_frame(_user_ipc_path());
    {
        InFolder in(tmp.path());
        EXPECT_TRUE(try_send_ipc("  play_file ", {"folder", "notes.txt", "%1", "https://h/x.mp3"}));
    }
    ASSERT_EQ(received.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto j = nlohmann::json::parse(received.get().toStdString());
    EXPECT_EQ(j["mode"], "play_file");
    // The folder is handed over as a folder: the running instance walks it once, off its bus thread.
    EXPECT_EQ(j["paths"], (nlohmann::json{(canon + "/folder").toStdString(), (canon + "/notes.txt").toStdString(),
                                          "https://h/x.mp3"}));
}

TEST(CliIpcSend, NothingToSendOrNobodyListening) {
    QFile::remove(_user_ipc_path());
    EXPECT_FALSE(try_send_ipc("play_file", {"  ", "%1"}));
    EXPECT_FALSE(try_send_ipc("   ", {"/x.mp3"}));
    EXPECT_FALSE(try_send_ipc("play_file", {"/no/server/listens.mp3"}, 0.3));  // after its attempts
}

// The running instance may still be building its services when a second start sends: the sender
// goes on trying, and a server that begins to listen a moment later still gets the request.
TEST(CliIpcSend, KeepsTryingUntilTheServerListens) {
    QFile::remove(_user_ipc_path());
    std::promise<void> sender_started;
    auto sent = std::async(std::launch::async, [&] {
        sender_started.set_value();
        return try_send_ipc("play_file", {"/late/server.mp3"});
    });
    sender_started.get_future().wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(1600));  // past the old 1.5 s limit
    auto received = serve_one_ipc_frame(_user_ipc_path());
    EXPECT_TRUE(sent.get());
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(nlohmann::json::parse(received.get().toStdString())["paths"], nlohmann::json{"/late/server.mp3"});
}

// The running instance's answer decides how the hand-over ends: taken, or tried again while it
// says it is quitting (or closed without reading the frame, so nothing came of it), until it takes
// it, the caller stops (it took the lock) or the wait for the quit runs out; a frame read but not
// answered is never sent twice.
TEST(CliIpcSend, TheRunningInstancesAnswerDecidesTheHandOver) {
    using A = AnsweringIpcListener::Answer;
    const struct {
        const char* what;
        std::vector<A> answers;
        int stop_at_check;  // the check before an attempt that says to stop; 0: none does
        IpcHandOver want;
        int connections;
    } cases[] = {
        {"taken", {A::Taken}, 0, IpcHandOver::Taken, 1},
        {"quitting, then taken", {A::Quitting, A::Quitting, A::Taken}, 0, IpcHandOver::Taken, 3},
        {"closed unread, then taken", {A::Unread, A::Taken}, 0, IpcHandOver::Taken, 2},
        {"read, not answered", {A::Silent, A::Taken}, 0, IpcHandOver::Unanswered, 1},
        {"quitting until the lock is free", {A::Quitting}, 2, IpcHandOver::Stopped, 2},
        {"quitting past the wait", {A::Quitting}, 0, IpcHandOver::StillQuitting, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AnsweringIpcListener listener(_user_ipc_path(), c.answers);
        int checks = 0;
        const auto stop = [&] { return ++checks == c.stop_at_check; };
        // The waits are short where the case runs them out; they are never reached otherwise.
        const double wait = c.want == IpcHandOver::StillQuitting ? 0.3 : HANG_GUARD_SEC;
        EXPECT_EQ(hand_over_ipc("play_file", {"/book.mp3"}, stop, wait, wait), c.want);
        if (c.connections > 0) {
            EXPECT_EQ(listener.connections(), c.connections);
        } else {
            EXPECT_GT(listener.connections(), 1);
        }
    }
    // Nobody listens: tried until the time given has passed, and the check between attempts asked.
    QFile::remove(_user_ipc_path());
    int checks = 0;
    EXPECT_EQ(hand_over_ipc("play_file", {"/book.mp3"}, [&] { return ++checks == 0; }, 0.3), IpcHandOver::Unreached);
    EXPECT_GE(checks, 1);
}

// A request larger than any running instance takes is not sent at all: the instance would drop it
// unread, and the sender would take that for a quit.
TEST(CliIpcSend, ARequestTooLargeToBeTakenIsNotSent) {
    AnsweringIpcListener listener(_user_ipc_path(), {AnsweringIpcListener::Answer::Taken});
    QStringList paths;
    for (qsizetype bytes = 0; bytes <= qsizetype(IPC_MAX_BODY); bytes += paths.back().size() + 4)
        paths << QStringLiteral("/books/a long shelf of books/book %1/chapter.mp3").arg(paths.size());
    EXPECT_EQ(hand_over_ipc("play_file", paths), IpcHandOver::TooLarge);
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_EQ(hand_over_ipc("play_file", paths.mid(0, paths.size() / 2)), IpcHandOver::Taken);
}

TEST(CliIpcChannel, DotFolderIsPrivateToItsOwner) {
    const QString dir = QDir::homePath() + "/.vantoli";
    QDir().mkpath(dir);
    ASSERT_TRUE(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                               QFileDevice::ReadOther | QFileDevice::ExeOther |
                                               QFileDevice::ReadGroup | QFileDevice::ExeGroup));
    _user_ipc_path();
    EXPECT_EQ(QFileInfo(dir).permissions() & (QFileDevice::ReadOther | QFileDevice::ReadGroup |
                                              QFileDevice::ExeOther | QFileDevice::ExeGroup),
              QFileDevice::Permissions());
}

TEST(CliLaunchPaths, MergeKeepsFirstOccurrencesTrimmed) {
    EXPECT_EQ(_merge_paths({"a", "b"}, {"b", "  c  ", "", "a"}), (QStringList{"a", "b", "c"}));
    EXPECT_EQ(_merge_paths({}, {" x ", "x", "   "}), QStringList{"x"});
    EXPECT_EQ(_merge_paths({"A"}, {"a"}), (QStringList{"A", "a"}));  // case matters
}

TEST(CliIpcChannel, BodyParsingTakesObjectsWithTextPaths) {
    struct Case {
        QByteArray body;
        std::optional<IpcLaunchRequest> want;
    };
    const QString fffd = QString(QChar(0xFFFD));
    const Case cases[] = {
        {R"({"mode": "play_file", "paths": ["/a", "/b"]})", IpcLaunchRequest{"play_file", {"/a", "/b"}}},
        {R"({"paths":["/a"]})", IpcLaunchRequest{"", {"/a"}}},
        {R"({"mode":"m","paths":[]})", IpcLaunchRequest{"m", {}}},
        {R"({"mode":null,"paths":null})", IpcLaunchRequest{"", {}}},
        {R"({"mode":0,"paths":false})", IpcLaunchRequest{"", {}}},
        {R"({"mode":5,"paths":["/x"]})", IpcLaunchRequest{"5", {"/x"}}},
        {"{\"mode\":\"m\",\"paths\":[\"/a\xff\xfe.mp3\"]}", IpcLaunchRequest{"m", {"/a" + fffd + fffd + ".mp3"}}},
        {R"({"mode":"m","paths":["\u00e9", "é"]})", IpcLaunchRequest{"m", {QString(QChar(0xE9)), QString::fromUtf8("\xC3\xA9")}}},
        {R"(["play_file", ["/a"]])", std::nullopt},
        {R"({"mode":"m","paths":"/a"})", std::nullopt},
        {R"({"mode":"m","paths":{"a":1}})", std::nullopt},
        {R"({"mode":"m","paths":["/a", 3]})", std::nullopt},
        {R"({"mode":"m","paths":[null]})", std::nullopt},
        {R"({"mode":"m","paths":["/a")", std::nullopt},
        {"", std::nullopt},
        {QByteArray(100000, '['), std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = _parse_ipc_body(c.body);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body.left(80).constData();
        if (!got) continue;
        EXPECT_EQ(got->mode, c.want->mode) << c.body.constData();
        EXPECT_EQ(got->paths, c.want->paths) << c.body.constData();
    }
}

}  // namespace
}  // namespace vantoli
