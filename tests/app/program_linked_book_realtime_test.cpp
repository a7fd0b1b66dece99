// A book folder as listeners keep them, through the real program with a private home and only its
// browser remote to look at: chapters that are links to files stored elsewhere, a plain one, one
// whose name is Latin-1 (bytes that are no UTF-8, made with the POSIX calls) and a dead link. The
// command line's folder, and a second start's, gives every chapter that can be opened, plays the
// first (a link) into this test's PulseAudio null sink, and says what it could not open; a
// folder that is not there is said and changes no playlist.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/audio_gen.h"
#include "support/program_remote.h"
#include "support/program_run.h"
#include "support/pulse_sink.h"
#include "vantoli/core/json_text.h"

namespace vantoli {
namespace {

using test::Profile;
using test::poll_until;
using test::ProgramRun;

std::vector<std::string> default_playlist_paths(const OrderedJson& state) {
    std::vector<std::string> out;
    for (const OrderedJson& pl : state.value("playlists", OrderedJson::object()).value("playlists", OrderedJson::array()))
        if (pl.value("id", std::int64_t{-1}) == 0)
            for (const OrderedJson& t : pl.value("tracks", OrderedJson::array())) out.push_back(t.value("path", std::string()));
    return out;
}

// The names of every add notice the remote holds, in order.
std::vector<std::vector<std::string>> add_notice_names(const OrderedJson& state) {
    std::vector<std::vector<std::string>> out;
    for (const OrderedJson& n : state.value("add_notices", OrderedJson::object()).value("notices", OrderedJson::array())) {
        std::vector<std::string> names;
        for (const OrderedJson& name : n.value("names", OrderedJson::array())) names.push_back(name.get<std::string>());
        out.push_back(std::move(names));
    }
    return out;
}

struct LinkedBook : ::testing::Test {
    Profile p;
    QString book, store;
    std::string latin1;
    std::vector<std::string> chapters;  // what the walk gives, in order

    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        const QString home = QFileInfo(p.home.path()).canonicalFilePath();
        book = home + "/books/A Book";
        store = home + "/store";
        QDir().mkpath(book);
        QDir().mkpath(store);
        AudioParams params;
        params.seconds = 30.0;  // still playing when the remote is read
        for (int i = 1; i <= 3; ++i) {
            params.frequency = 220.0 * i;
            params.file_name = QStringLiteral("take %1.wav").arg(i);
            const QString stored = generate_audio(store, params);
            const QString link = book + QStringLiteral("/0%1.wav").arg(i);
            ASSERT_EQ(::symlink(QFile::encodeName(stored).constData(), QFile::encodeName(link).constData()), 0);
            chapters.push_back(link.toStdString());
        }
        params.file_name = "04.wav";
        chapters.push_back(generate_audio(book, params).toStdString());
        ASSERT_EQ(::symlink(QFile::encodeName(store + "/gone.wav").constData(),
                            QFile::encodeName(book + "/06 dead.wav").constData()),
                  0);
        latin1 = book.toStdString() + "/05 caf\xe9.wav";
        const int fd = ::open(latin1.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        std::filesystem::copy_file(chapters.back(), latin1, std::filesystem::copy_options::overwrite_existing);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove(latin1, ec);  // no text names it, so the temporary folder could not remove it
    }
    std::vector<std::string> left_out() const {
        return {book.toStdString() + "/05 caf\xEF\xBF\xBD.wav", book.toStdString() + "/06 dead.wav"};
    }
};

TEST_F(LinkedBook, TheCommandLinesFolderGivesEveryChapterThatOpensPlaysTheLinkedFirstAndSaysTheRest) {
    test::WebProgram run(p, {"--play_file", book + "/"});
    ASSERT_GT(run.port, 0) << run.run.out.constData() << run.run.err.constData();
    OrderedJson st;
    ASSERT_TRUE(poll_until([&] {
        st = run.state();
        const OrderedJson& t = st.value("transport", OrderedJson::object());
        return t.value("play_state", 0) == 1 && !add_notice_names(st).empty() && default_playlist_paths(st).size() == chapters.size();
    })) << st.dump();
    EXPECT_EQ(default_playlist_paths(st), chapters);
    EXPECT_EQ(st["transport"]["play_path"], chapters.front()) << "the linked first chapter plays";
    EXPECT_EQ(add_notice_names(st), std::vector<std::vector<std::string>>{left_out()});
    // The chapter whose name is no text here is said to be so; the dead link has nothing more.
    const std::string message = st["add_notices"]["notices"][0].value("message", std::string());
    EXPECT_NE(message.find(left_out()[0] + " (its name cannot be read in this system's file names)\n" + left_out()[1]),
              std::string::npos)
        << message;
    ASSERT_EQ(run.quit(), 0);
    // Said once in the log as well.
    EXPECT_EQ(run.run.err.count("could not be opened"), 1) << run.run.err.constData();
}

// The running instance is given its files by later starts: a folder that is not there is said and
// leaves the Default playlist as it was; the book is then added and played, its left-out files
// said, each notice once.
TEST_F(LinkedBook, ASecondStartsMissingFolderChangesNothingAndItsBookIsAddedWhole) {
    const QString other = QFileInfo(store + "/take 1.wav").filePath();
    test::WebProgram run(p, {"--play_file", other});
    ASSERT_GT(run.port, 0) << run.run.out.constData() << run.run.err.constData();
    OrderedJson st;
    ASSERT_TRUE(poll_until([&] {
        st = run.state();
        return default_playlist_paths(st) == std::vector<std::string>{other.toStdString()};
    })) << st.dump();

    const QString missing = QFileInfo(p.home.path()).canonicalFilePath() + "/books/No Such Book";
    ProgramRun second(p, {"--play_file", missing + "/", "--ui", "web"}, {.cwd = p.home.path()});
    EXPECT_EQ(second.finish(), 0) << second.err.constData();
    ASSERT_TRUE(poll_until([&] {
        st = run.state();
        return !add_notice_names(st).empty();
    })) << st.dump();
    EXPECT_EQ(add_notice_names(st), std::vector<std::vector<std::string>>{{missing.toStdString()}});
    EXPECT_EQ(default_playlist_paths(st), std::vector<std::string>{other.toStdString()}) << "the Default playlist was replaced";

    ProgramRun third(p, {"--play_file", book, "--ui", "web"}, {.cwd = p.home.path()});
    EXPECT_EQ(third.finish(), 0) << third.err.constData();
    ASSERT_TRUE(poll_until([&] {
        st = run.state();
        return add_notice_names(st).size() == 2 && default_playlist_paths(st) == chapters &&
               st["transport"].value("play_path", std::string()) == chapters.front();
    })) << st.dump();
    EXPECT_EQ(add_notice_names(st), (std::vector<std::vector<std::string>>{{missing.toStdString()}, left_out()}));
    EXPECT_EQ(run.quit(), 0);
}

}  // namespace
}  // namespace vantoli
