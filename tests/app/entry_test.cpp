/*
 * Feeds argument lists, without a program name, to the command-line parser and checks the kind of
 * outcome, the parsed fields and the error texts. The first tests are tables whose rows each go
 * through parse_command_line on their own. The last test passes the parsed line on to
 * choose_launch_request, which decides what to open at the start. That test also depends on the
 * current folder and the home folder, because bare arguments count only when they name something
 * that exists.
 */
#include "vantoli/app/entry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace vantoli {
namespace {

TEST(CommandLine, AcceptedLines) {
    // The empty row shows the defaults. A long option may be cut to any prefix that fits one
    // option only, so --po is --port, and its value may follow as the next argument or after an
    // equals sign. A repeated option keeps its last value: --port 1 and then " 2_0 " gives 20,
    // with blanks and the underscore dropped.
    const struct {
        QStringList args;
        QString ui, host;
        long long port;
        QString file_option;
        // A file option takes the bare arguments that follow it, but with an equals sign only the
        // attached value: --play_file=a b c gives the file a and the extras b and c. After a lone
        // -- nothing is an option any more, so --ui web ends up in the extras and ui stays qt.
        QStringList files, extras;
    } cases[] = {
        {{}, "qt", "0.0.0.0", 8765, "", {}, {}},
        {{"--play_file", "a", "b", "--unknown", "c"}, "qt", "0.0.0.0", 8765, "play_file", {"a", "b"}, {"--unknown", "c"}},
        {{"--po=9000", "--u", "web", "--ho", "1.2.3.4"}, "web", "1.2.3.4", 9000, "", {}, {}},
        {{"--ui=both", "--add_to_a", "x", "y"}, "both", "0.0.0.0", 8765, "add_to_active_playlist_and_play", {"x", "y"}, {}},
        {{"--add_to_new", "n"}, "qt", "0.0.0.0", 8765, "add_to_new_playlist_and_play", {"n"}, {}},
        {{"--play_file=a", "b", "c"}, "qt", "0.0.0.0", 8765, "play_file", {"a"}, {"b", "c"}},
        {{"--port", "1", "--port", " 2_0 "}, "qt", "0.0.0.0", 20, "", {}, {}},
        {{"--play_file", "a", "--play_file", "b"}, "qt", "0.0.0.0", 8765, "play_file", {"b"}, {}},
        {{"--port", "0"}, "qt", "0.0.0.0", 0, "", {}, {}},
        {{"--port=65535"}, "qt", "0.0.0.0", 65535, "", {}, {}},
        {{"-", "-v", "-x=1"}, "qt", "0.0.0.0", 8765, "", {}, {"-", "-v", "-x=1"}},
        {{"--x=1", "-v", "bare", "--", "--ui", "web"}, "qt", "0.0.0.0", 8765, "", {}, {"--x=1", "-v", "bare", "--ui", "web"}},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine p = parse_command_line(c.args);
        // A row that is not accepted ends the whole test here, so the rows after it are not run.
        ASSERT_EQ(p.kind, ParsedCommandLine::Ok) << c.args.join(' ').toStdString() << ": " << p.error.toStdString();
        EXPECT_EQ(p.line.ui, c.ui);
        EXPECT_EQ(p.line.host, c.host);
        EXPECT_EQ(p.line.port, c.port);
        EXPECT_EQ(p.line.file_option, c.file_option);
        EXPECT_EQ(p.line.file_values, c.files);
        EXPECT_EQ(p.line.extras, c.extras) << c.args.join(' ').toStdString();
    }
}

// Options that neither the program nor Qt knows are named for a warning; Qt's own, with their
// values, are left to Qt and never taken for files.
TEST(CommandLine, UnknownOptionsAreNamedAndQtsOwnPassThrough) {
    const struct {
        QStringList args;
        // An unknown option stands in both lists. The value after -platform or --style is missing
        // from the extras, while -reverse takes none, so -reverse=1 counts as unknown. A dash with
        // a number, such as -5, is a plain argument, and so is whatever follows a lone --.
        QStringList unknown, extras;
    } cases[] = {
        {{"--bogus", "a.mp3", "-v"}, {"--bogus", "-v"}, {"--bogus", "a.mp3", "-v"}},
        {{"-platform", "offscreen", "-reverse", "--style", "fusion", "-stylesheet=x.qss", "book"},
         {},
         {"-platform", "-reverse", "--style", "-stylesheet=x.qss", "book"}},
        {{"-reverse=1", "-platform"}, {"-reverse=1"}, {"-reverse=1", "-platform"}},
        {{"-platform", "--ui", "web"}, {}, {"-platform"}},
        {{"--play_file", "a", "-x", "--", "-y"}, {"-x"}, {"-x", "-y"}},
        {{"-", "-5", "x"}, {}, {"-", "-5", "x"}},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine p = parse_command_line(c.args);
        ASSERT_EQ(p.kind, ParsedCommandLine::Ok) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.line.unknown_options, c.unknown) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.line.extras, c.extras) << c.args.join(' ').toStdString();
    }
    // Only offscreen is taken as the value of -platform; parsing then goes on with the program's
    // own options.
    EXPECT_EQ(parse_command_line({"-platform", "offscreen", "--ui", "web"}).line.ui, "web");
}

TEST(CommandLine, HelpAndMalformedLines) {
    // Help ends the parsing where it is met, so the bad --ui value behind it is not reported. --he
    // is long enough to mean --help, while --h would also fit --host.
    for (const QStringList& args : {QStringList{"-h"}, QStringList{"--he"}, QStringList{"x", "--help", "--ui", "bad"}})
        EXPECT_EQ(parse_command_line(args).kind, ParsedCommandLine::Help) << args.join(' ').toStdString();
    // The error texts are compared whole, including the order in which matching options are
    // listed. In --=x the name before the equals sign is just the two dashes, a prefix of every
    // long option, so all of them are named. The -5 after --port is read as its value and fails on
    // the range.
    const struct {
        QStringList args;
        const char* error;
    } cases[] = {
        {{"--ui", "gtk"}, "argument --ui: invalid choice: 'gtk' (choose from 'qt', 'web', 'both')"},
        {{"--port", "80a"}, "argument --port: invalid int value: '80a'"},
        {{"--port"}, "argument --port: expected one argument"},
        {{"--host", "--ui", "qt"}, "argument --host: expected one argument"},
        {{"--p", "1"}, "ambiguous option: --p could match --port, --play_file"},
        {{"--h"}, "ambiguous option: --h could match --help, --host"},
        {{"--add=x"}, "ambiguous option: --add could match --add_to_new_playlist_and_play, --add_to_active_playlist_and_play"},
        {{"--play_file"}, "argument --play_file: expected at least one argument"},
        {{"--play_file", "a", "--add_to_active_playlist_and_play", "b"},
         "argument --add_to_active_playlist_and_play: not allowed with argument --play_file"},
        {{"--help=1"}, "argument -h/--help: ignored explicit argument '1'"},
        {{"-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"-h=x"}, "argument -h/--help: ignored explicit argument 'x'"},
        {{"--=x"}, "ambiguous option: --=x could match --help, --ui, --host, --port, --play_file, "
                   "--add_to_new_playlist_and_play, --add_to_active_playlist_and_play"},
        // Past 16 bits a port would wrap silently to another one (65536 + 8765 to 8765).
        {{"--port", "74301"}, "argument --port: invalid port: '74301' (choose from 0 to 65535)"},
        {{"--port=65536"}, "argument --port: invalid port: '65536' (choose from 0 to 65535)"},
        {{"--port", "-5"}, "argument --port: invalid port: '-5' (choose from 0 to 65535)"},
    };
    for (const auto& c : cases) {
        const ParsedCommandLine p = parse_command_line(c.args);
        EXPECT_EQ(p.kind, ParsedCommandLine::Malformed) << c.args.join(' ').toStdString();
        EXPECT_EQ(p.error, c.error);
    }
}

TEST(CommandLine, LaunchRequestFromFileOptionOrExistingBareArguments) {
    QTemporaryDir tmp;
    QDir(tmp.path()).mkpath("folder");
    QFile(tmp.path() + "/book.mp3").open(QIODevice::WriteOnly);
    QFile(QDir::homePath() + "/home-book.mp3").open(QIODevice::WriteOnly);
    const QString old = QDir::currentPath();
    // Relative arguments are looked up from the current folder, which belongs to the whole
    // process.
    QDir::setCurrent(tmp.path());
    auto request = [](const QStringList& args) { return choose_launch_request(parse_command_line(args).line); };

    auto r = request({"book.mp3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, "play_file");
    EXPECT_EQ(r->paths, QStringList{"book.mp3"});
    // Blanks around an argument are cut and names that do not exist are dropped. The ~ is resolved
    // for the lookup only; the request keeps it as typed.
    r = request({" folder ", "missing.mp3", "", "-book.mp3", "  ~/home-book.mp3 ", tmp.path() + "/book.mp3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->paths, (QStringList{"folder", "~/home-book.mp3", tmp.path() + "/book.mp3"}));
    // When no argument is left there is no request at all, not one with an empty list.
    EXPECT_FALSE(request({"missing.mp3", "  ", "--weird"}));
    // A file option's values are taken untested, and extra arguments are then ignored.
    r = request({"--add_to_new_playlist_and_play", "nowhere.mp3", "--x", "book.mp3"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->mode, "add_to_new_playlist_and_play");
    EXPECT_EQ(r->paths, QStringList{"nowhere.mp3"});
    // Restored before tmp deletes the folder the process would otherwise still be in.
    QDir::setCurrent(old);
}

}  // namespace
}  // namespace vantoli
