// The style editor's file side: what a style file reads as, the title that names the file and its
// unsaved state, the question before unsaved text is dropped, and saving, which never writes the
// built-in default unasked and never damages the file on disk when a write fails.

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextDocument>
#include <csignal>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tests/ui/styles/style_editor_fixture.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/windows/main_window_styles.h"
#include "support/desktop_widgets.h"
#include "support/file_size_limit.h"

namespace vantoli {
namespace {

using test::answer_next_box;
using test::answer_next_file_dialog;
using test::FileDialogSeen;
using test::read_bytes;
using test::StyleFiles;
using test::type_text;
using test::write_bytes;

// Checks how style files are decoded, read, written and located, first through free functions and
// then through a whole editor window. The window tests build an editor on a default file in a
// temporary folder, type at the end of its text, and compare the pane, the preview, the title and
// the bytes on disk. Message boxes and file dialogs are answered by hooks, so an answer has to be
// set before the call that brings its box or dialog up. Opening a file also needs the event loop
// to run until the load has settled, which the open helper takes care of.
const QString DASH = QStringLiteral(" \u2014 ");

// The listener's Open...: the file dialog (answered by the hook set before), then the read off the
// GUI thread, until what it read has been loaded or refused (or nothing was asked for).
void open_file(StyleEditor& e) {
    e.open_file();
    // The load may still be running when the call above returns, so the loop has to turn before
    // the pane can be checked. ASSERT_TRUE leaves only this helper: after a timeout the calling
    // test is marked as failed but runs on.
    ASSERT_TRUE(test::run_gui_until([&] { return e._file_loads->settled(); }));
}

TEST(StyleFileText, DecodesStrictUtf8DropsTheMarkAndReadsEveryLineEndAsABreak) {
    struct Case {
        QByteArray bytes;
        // No value means the bytes are refused, which is a different result from an empty text:
        // the last case, no bytes at all, must give an empty string and not a refusal.
        std::optional<QString> text;
    };
    // One leading mark is dropped and no more: a second one, or one after the "a", stays as
    // U+FEFF. In "\r\r\n" the first CR is a break by itself and the CR LF pair is one more, hence
    // two line feeds. The NUL case passes its length of 3, since a QByteArray built from a bare
    // literal stops at the first NUL. The doubled mark is split from "a" because "\xbfa" would be
    // read as one longer hex escape.
    const Case cases[] = {
        {QByteArray("a {}\r\nb {}\rc {}\n"), QStringLiteral("a {}\nb {}\nc {}\n")},
        {QByteArray("\xef\xbb\xbfQLabel {}"), QStringLiteral("QLabel {}")},
        {QByteArray("\xef\xbb\xbf\xef\xbb\xbf" "a"), QString(QChar(0xfeff)) + QStringLiteral("a")},
        {QByteArray("a\xef\xbb\xbf"), QStringLiteral("a") + QChar(0xfeff)},
        {QByteArray("\xd0\xb7\xd0\xb2"), QString::fromUtf8("\u0437\u0432")},
        {QByteArray("a\0b", 3), QString(QStringLiteral("a")) + QChar(0) + QStringLiteral("b")},
        {QByteArray("\r\r\n"), QStringLiteral("\n\n")},
        {QByteArray("bad \xff byte"), std::nullopt},
        {QByteArray("cut \xd0"), std::nullopt},
        {QByteArray("\xed\xa0\x80"), std::nullopt},  // an encoded surrogate
        {QByteArray(), QString()},
    };
    for (const Case& c : cases) {
        // The hex form keeps a failing case readable even where its bytes are not valid text or
        // hold a NUL.
        SCOPED_TRACE(c.bytes.toHex().toStdString());
        EXPECT_EQ(decode_style_text(c.bytes), c.text);
    }
}

TEST(StyleFileText, ReadsAMissingFileAsEmptyAndNamesWhyOthersCannotBeRead) {
    StyleFiles files;
    // A missing file is no error, which lets an editor open on a default that does not exist yet.
    // A null QString compares equal to an empty one, so this means that no reason was given.
    EXPECT_EQ(read_style_file(files.path(QStringLiteral("none.qss"))).error, QString());
    EXPECT_EQ(read_style_file(files.user_dir()).error, QStringLiteral("It is a folder, not a file."));
    // A FIFO is refused without waiting for a writer, and a file past the limit on its size.
    const QString fifo = files.path(QStringLiteral("fifo.qss"));
    // A plain blocking open of a FIFO for reading waits until some process opens it for writing.
    // Nothing does so here, so a reader that opened it that way would hang the test instead of
    // failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    EXPECT_EQ(read_style_file(fifo).error, QStringLiteral("It is not a regular file, so it is not read."));
    const QString large = files.path(QStringLiteral("large.qss"));
    write_bytes(large, QByteArray());
    // Growing the file by resize sets its length without writing the content, so one byte past the
    // limit is cheap to make. The bytes that were not written read as NULs.
    ASSERT_TRUE(QFile::resize(large, MAX_STYLE_SHEET_BYTES + 1));
    EXPECT_EQ(read_style_file(large).error,
              QStringLiteral("It is larger than 4 MiB, the most a style sheet may be, so it is not read."));
    // Up to the limit it is read (NULs are text).
    ASSERT_TRUE(QFile::resize(large, MAX_STYLE_SHEET_BYTES));
    const StyleFileText at_limit = read_style_file(large);
    EXPECT_EQ(at_limit.error, QString());
    // Each NUL byte decodes to one QChar, so the length of the text equals the number of bytes. A
    // reader that stopped at the first NUL would return an empty text here.
    EXPECT_EQ(at_limit.text.size(), MAX_STYLE_SHEET_BYTES);
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so strict decoding has to
    // refuse the pair and the reader has to pass that on as an error.
    write_bytes(files.path(QStringLiteral("bad.qss")), QByteArray("\xc3\x28"));
    EXPECT_FALSE(read_style_file(files.path(QStringLiteral("bad.qss"))).error.isEmpty());
    write_bytes(files.path(QStringLiteral("locked.qss")), QByteArray("a {}"));
    QFile::setPermissions(files.path(QStringLiteral("locked.qss")), QFileDevice::Permissions());
    // Root can read a file whatever its permission bits say, so the check would fail there for a
    // reason that has nothing to do with the reader.
    if (::geteuid() != 0) {
        EXPECT_FALSE(read_style_file(files.path(QStringLiteral("locked.qss"))).error.isEmpty());
    }
}

TEST(StyleFileText, WritesUtf8WithLineFeedsAndNoMarkAndRefusesAMissingFolder) {
    StyleFiles files;
    const QString path = files.path(QStringLiteral("out.qss"));
    // An empty result is success, otherwise the string holds the error text. The one Cyrillic
    // letter becomes the two bytes D0 B7, while the line feeds stay single and no mark is put in
    // front.
    EXPECT_EQ(write_style_file(path, QString::fromUtf8("QLabel {\n    color: \u0437;\n}\n")), QString());
    EXPECT_EQ(read_bytes(path), QByteArray("QLabel {\n    color: \xd0\xb7;\n}\n"));
    const QString missing = files.path(QStringLiteral("no/such/folder/x.qss"));
    const QString error = write_style_file(missing, QStringLiteral("a {}"));
    EXPECT_TRUE(error.contains(QDir::toNativeSeparators(missing))) << error.toStdString();
    EXPECT_FALSE(QFileInfo::exists(missing));
}

TEST(StyleFileText, AWriteFailingPartWayLeavesTheOldFileWhole) {
    StyleFiles files;
    const QString path = files.path(QStringLiteral("keep.qss"));
    write_bytes(path, QByteArray("old {}\n"));
    QString error;
    {
        // The text is 23 bytes repeated 100 times, 2300 in all, against a limit of 64, so the
        // write cannot complete. The inner block ends the limit's life before the checks, which
        // keeps it off everything but this one write.
        const test::FileSizeLimit limit(64);
        error = write_style_file(path, QStringLiteral("QLabel { color: red; }\n").repeated(100));
    }
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(read_bytes(path), QByteArray("old {}\n"));
    // The file must also be the only one listed: a partly written second file left beside it would
    // show up here. The "builtin" and "user" folders are not counted, as QDir::Files lists files
    // alone.
    EXPECT_EQ(QDir(files.dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("keep.qss")});
}

TEST(StyleFilePaths, ResolvesRelativeDotAndLinkedPathsToOneText) {
    StyleFiles files;
    write_bytes(files.path(QStringLiteral("builtin/a.qss")), QByteArray());
    QFile::link(files.path(QStringLiteral("builtin")), files.path(QStringLiteral("linked")));
    // The expected value is itself a resolved path, since the temporary folder may lie behind a
    // link of its own. Comparing with the raw path would then fail although the resolving is
    // right.
    const QString direct = resolve_style_path(files.path(QStringLiteral("builtin/a.qss")));
    EXPECT_EQ(resolve_style_path(files.path(QStringLiteral("user/../builtin/./a.qss"))), direct);
    EXPECT_EQ(resolve_style_path(files.path(QStringLiteral("linked/a.qss"))), direct);
    // A file that does not exist yet is made absolute all the same.
    const QString old_cwd = QDir::currentPath();
    // The working directory belongs to the whole process, so it is put back right after the one
    // call that depends on it and before any check.
    QDir::setCurrent(files.user_dir());
    const QString relative = resolve_style_path(QStringLiteral("new.qss"));
    QDir::setCurrent(old_cwd);
    EXPECT_EQ(relative, resolve_style_path(files.path(QStringLiteral("user/new.qss"))));
    EXPECT_TRUE(QFileInfo(relative).isAbsolute());
}

// ---- The window's file workflow

TEST(StyleEditorFiles, OpensOnTheDefaultNamedInTheTitleAndTheStarFollowsTheEdits) {
    StyleFiles files;
    auto e = files.editor_on(QByteArray("QLabel { color: red; }\r\n"));
    EXPECT_EQ(e->windowTitle(), QStringLiteral("Qt Style Editor") + DASH + QStringLiteral("Default: default_style.qss"));
    // The file's CR LF has become one line feed in the pane, and the preview gets that same text
    // as its style sheet.
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("QLabel { color: red; }\n"));
    EXPECT_EQ(e->preview_root->styleSheet(), QStringLiteral("QLabel { color: red; }\n"));
    EXPECT_TRUE(e->_is_default_source);
    EXPECT_EQ(*e->current_path, e->default_qss_path);
    EXPECT_EQ(e->_user_qss_path, files.user_dir());

    type_text(*e, QStringLiteral("x"));
    EXPECT_TRUE(e->windowTitle().endsWith(QStringLiteral("default_style.qss*")));
    // Undo takes the document back to its unmodified state, so the star has to follow that state
    // and not merely the fact that something was typed.
    e->editor->undo();
    EXPECT_TRUE(e->windowTitle().endsWith(QStringLiteral("default_style.qss")));

    // "Save" on a clean text writes and shows nothing.
    const QByteArray before = read_bytes(files.default_path());
    // The file still ends in CR LF while the pane holds a plain line feed, so a write would change
    // the bytes and be noticed below. Having nothing to save counts as success.
    EXPECT_TRUE(e->save());
    EXPECT_EQ(read_bytes(files.default_path()), before);
}

TEST(StyleEditorFiles, AMissingDefaultOpensEmptyAndAnUnreadableOneWarnsAndStillOpensEmpty) {
    StyleFiles files;
    {
        // With no default text the fixture writes no file. This editor lives in its own block so
        // that it is gone before the second one is built on the same path.
        auto e = files.editor_on(std::nullopt);
        EXPECT_EQ(e->editor->toPlainText(), QString());
        EXPECT_TRUE(e->_is_default_source);
        EXPECT_EQ(e->preview_root->styleSheet(), QString());
        EXPECT_TRUE(e->windowTitle().endsWith(QStringLiteral("Default: default_style.qss")));
    }
    QString warned;
    // The answer is set before the editor exists, because the warning comes from opening the
    // default as part of building it.
    answer_next_box(QStringLiteral("OK"), &warned);
    auto e = files.editor_on(QByteArray("QLabel { \xff }"));
    EXPECT_TRUE(e->_is_default_source);
    EXPECT_EQ(e->editor->toPlainText(), QString());
    // The box may come up only after the constructor has returned, so the loop runs until the hook
    // has stored the text of the warning.
    ASSERT_TRUE(test::run_gui_until([&] { return !warned.isEmpty(); }));
    EXPECT_TRUE(warned.contains(QDir::toNativeSeparators(e->default_qss_path))) << warned.toStdString();
}

TEST(StyleEditorFiles, SaveOfTheEditedDefaultAsksForAUserFileInTheDefaultsFolder) {
    StyleFiles files;
    auto e = files.editor_on(QByteArray("a {}\n"));
    type_text(*e, QString::fromUtf8("b { color: \u0437; }\n"));

    // Cancelled: nothing changes.
    FileDialogSeen seen;
    // An empty name makes the hook reject the dialog, after it has noted the folder and the name
    // that were offered.
    answer_next_file_dialog(QString(), QString(), &seen);
    EXPECT_FALSE(e->save());
    EXPECT_TRUE(seen.shown);
    EXPECT_EQ(seen.directory, QFileInfo(files.default_path()).absolutePath());
    EXPECT_EQ(seen.name, QStringLiteral("user_style.qss"));
    EXPECT_TRUE(e->windowTitle().endsWith(QLatin1Char('*')));
    EXPECT_EQ(read_bytes(files.default_path()), QByteArray("a {}\n"));

    // The hook moves from the offered folder to the user folder. Saving there makes "mine.qss" the
    // current file, so the title loses both "Default:" and the star.
    answer_next_file_dialog(files.user_dir(), QStringLiteral("mine.qss"));
    EXPECT_TRUE(e->save());
    const QString mine = files.path(QStringLiteral("user/mine.qss"));
    EXPECT_EQ(read_bytes(mine), QByteArray("a {}\nb { color: \xd0\xb7; }\n"));
    EXPECT_EQ(read_bytes(files.default_path()), QByteArray("a {}\n"));
    EXPECT_EQ(e->windowTitle(), QStringLiteral("Qt Style Editor") + DASH + QStringLiteral("mine.qss"));
    EXPECT_FALSE(e->_is_default_source);

    // Now "Save" writes the user file in place, and "Save as..." suggests its name in the
    // default's folder.
    type_text(*e, QStringLiteral("c {}\n"));
    // No dialog answer is set here: for a user file the path is already known and nothing has to
    // be asked.
    EXPECT_TRUE(e->save());
    EXPECT_EQ(read_bytes(mine), QByteArray("a {}\nb { color: \xd0\xb7; }\nc {}\n"));
    // The hook overwrites the folder and the name in the record, so reusing it is fine for those
    // two. Its shown flag is still true from the first dialog and would prove nothing here.
    answer_next_file_dialog(QString(), QString(), &seen);
    EXPECT_FALSE(e->save_as());
    EXPECT_EQ(seen.directory, QFileInfo(files.default_path()).absolutePath());
    EXPECT_EQ(seen.name, QStringLiteral("mine.qss"));
}

TEST(StyleEditorFiles, SavingOverTheDefaultPickedExplicitlyMakesItTheDefaultSourceAgain) {
    StyleFiles files;
    auto e = files.editor_on(QByteArray("a {}\n"));
    type_text(*e, QStringLiteral("b {}\n"));
    // Picking the default's own path in the dialog is the explicit consent that a plain save
    // lacks, so this time the built-in file is written.
    answer_next_file_dialog(QFileInfo(files.default_path()).absolutePath(), QStringLiteral("default_style.qss"));
    EXPECT_TRUE(e->save_as());
    EXPECT_EQ(read_bytes(files.default_path()), QByteArray("a {}\nb {}\n"));
    EXPECT_TRUE(e->_is_default_source);
    EXPECT_TRUE(e->windowTitle().endsWith(QStringLiteral("Default: default_style.qss")));
    // A later "Save" of new edits asks again.
    type_text(*e, QStringLiteral("c {}\n"));
    FileDialogSeen seen;
    answer_next_file_dialog(QString(), QString(), &seen);
    // Although the default was just written, that consent covered one save only: the new edit
    // brings the dialog up again, and cancelling it makes the save report false.
    EXPECT_FALSE(e->save());
    EXPECT_TRUE(seen.shown);
}

TEST(StyleEditorFiles, AFailedSaveShowsSaveErrorKeepsTheStarAndTheOldBytes) {
    StyleFiles files;
    const QString user = files.path(QStringLiteral("user/u.qss"));
    write_bytes(user, QByteArray("old {}\n"));
    auto e = files.editor_on(QByteArray("a {}\n"));
    answer_next_file_dialog(files.user_dir(), QStringLiteral("u.qss"));
    write_bytes(user, QByteArray("old {}\n"));
    // This puts "a {}" on disk and makes "u.qss" the current file, which is the state the failing
    // save below has to preserve.
    ASSERT_TRUE(e->save_as());  // a clean text is written too
    EXPECT_EQ(read_bytes(user), QByteArray("a {}\n"));
    type_text(*e, QStringLiteral("QLabel { color: red; }\n").repeated(100));

    QString shown;
    QString title;
    // The hook is written out here because the title is needed as well, and answer_next_box
    // records only the text and the default button.
    test::with_next_message_box([&](QMessageBox* box) {
        shown = box->text();
        title = box->windowTitle();
        box->accept();
    });
    // It starts as true so that the false checked below can only have come from the save itself.
    bool saved = true;
    {
        const test::FileSizeLimit limit(64);
        saved = e->save();
    }
    EXPECT_FALSE(saved);
    EXPECT_EQ(title, QStringLiteral("Save error"));
    EXPECT_TRUE(shown.contains(QDir::toNativeSeparators(user))) << shown.toStdString();
    EXPECT_EQ(read_bytes(user), QByteArray("a {}\n"));
    EXPECT_TRUE(e->windowTitle().endsWith(QStringLiteral("u.qss*")));

    // Into a folder that is gone: the same box, and save-as keeps the current file.
    answer_next_box(QStringLiteral("OK"));
    answer_next_file_dialog(files.user_dir(), files.path(QStringLiteral("gone/x.qss")));
    EXPECT_FALSE(e->save_as());
    EXPECT_EQ(*e->current_path, resolve_style_path(user));
}

TEST(StyleEditorFiles, TheUnsavedChangesQuestionGuardsOpeningAndClosing) {
    StyleFiles files;
    write_bytes(files.path(QStringLiteral("user/other.qss")), QByteArray("other {}\n"));
    auto e = files.editor_on(QByteArray("a {}\n"));
    type_text(*e, QStringLiteral("edit {}\n"));

    // Esc, then Cancel: nothing changes and no file dialog opens.
    FileDialogSeen seen;
    QString text;
    QString default_button;
    // The empty button name stands for Esc, which has to count as Cancel. No file dialog answer is
    // set, because the question alone must end the attempt.
    answer_next_box(QString(), &text, &default_button);
    open_file(*e);
    EXPECT_EQ(text, QStringLiteral("The default style has unsaved changes.\nThe default file must not be overwritten.\n\n"
                                   "Do you want to save changes to a user file?"));
    EXPECT_EQ(default_button, QStringLiteral("Save as..."));
    answer_next_box(QStringLiteral("Cancel"));
    // Going back to the default replaces the text as well, so it has to ask the same question as
    // opening a file.
    e->open_default();
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("a {}\nedit {}\n"));
    EXPECT_TRUE(e->editor->document()->isModified());

    // "Don't save", then the open dialog cancelled: the edit stays, and closing asks again.
    answer_next_box(QStringLiteral("Don't save"));
    answer_next_file_dialog(QString(), QString(), &seen);
    open_file(*e);
    EXPECT_TRUE(seen.shown);
    // "Don't save" by itself discards nothing. The edit is lost only once another file has
    // actually been loaded, and the cancelled dialog means that none was.
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("a {}\nedit {}\n"));
    answer_next_box(QStringLiteral("Cancel"));
    // close() returns false when the window refuses the close event, which is how Cancel keeps it
    // open.
    EXPECT_FALSE(e->close());
    EXPECT_TRUE(e->editor->document()->isModified());

    // "Don't save", then a file: the other file replaces the edit.
    answer_next_box(QStringLiteral("Don't save"));
    answer_next_file_dialog(files.user_dir(), QStringLiteral("other.qss"));
    open_file(*e);
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("other {}\n"));
    EXPECT_EQ(e->preview_root->styleSheet(), QStringLiteral("other {}\n"));
    EXPECT_EQ(e->windowTitle(), QStringLiteral("Qt Style Editor") + DASH + QStringLiteral("other.qss"));

    // For a user file the question offers "Save", which writes it; then the window closes.
    type_text(*e, QStringLiteral("more {}\n"));
    answer_next_box(QStringLiteral("Save"), &text);
    // The save runs inside the close: "Save" writes to the known path without a dialog, and only
    // then may the window go.
    EXPECT_TRUE(e->close());
    EXPECT_EQ(text, QStringLiteral("Do you want to save your changes?"));
    EXPECT_EQ(read_bytes(files.path(QStringLiteral("user/other.qss"))), QByteArray("other {}\nmore {}\n"));
}

TEST(StyleEditorFiles, OpeningTheDefaultByItsPathMakesItTheDefaultSourceAndBadFilesChangeNothing) {
    StyleFiles files;
    write_bytes(files.path(QStringLiteral("user/bad.qss")), QByteArray("bad \xfe {}"));
    auto e = files.editor_on(QByteArray("a {}\n"));
    // The name is typed relative to the user folder, so it matches the default only after
    // "user/../builtin" has been resolved.
    answer_next_file_dialog(files.user_dir(), QStringLiteral("../builtin/default_style.qss"));
    open_file(*e);
    EXPECT_TRUE(e->_is_default_source);

    QString warned;
    answer_next_file_dialog(files.user_dir(), QStringLiteral("bad.qss"));
    answer_next_box(QStringLiteral("OK"), &warned);
    open_file(*e);
    EXPECT_TRUE(warned.contains(QStringLiteral("bad.qss"))) << warned.toStdString();
    // The read has to succeed before anything is replaced, so the text, the source flag and the
    // preview must all be those of the file opened before.
    EXPECT_EQ(e->editor->toPlainText(), QStringLiteral("a {}\n"));
    EXPECT_TRUE(e->_is_default_source);
    EXPECT_EQ(e->preview_root->styleSheet(), QStringLiteral("a {}\n"));
}

TEST(StyleEditorFiles, ABigFileWithNulsLoadsAndSavesBackByteForByte) {
    StyleFiles files;
    // Lines are added while there is still room for 5 more bytes, the length of the "z {}\n" typed
    // later, so the saved file stays within the limit too.
    QByteArray big;
    // The length is passed because of the NUL inside the comment. The text up to the line feed is
    // 37 bytes, so 38 takes in the literal's closing NUL as well, and each line feed is followed
    // by one.
    const QByteArray line("QLabel#n { color: #aabbcc; } /* \0 */\n", 38);
    while (big.size() + line.size() + 5 <= MAX_STYLE_SHEET_BYTES) big += line;
    const QString path = files.path(QStringLiteral("user/big.qss"));
    write_bytes(path, big);
    auto e = files.editor_on(QByteArray("a {}\n"));
    answer_next_file_dialog(files.user_dir(), QStringLiteral("big.qss"));
    open_file(*e);
    ASSERT_FALSE(e->_is_default_source);
    type_text(*e, QStringLiteral("x"));
    // An edit that is undone must leave no trace in the bytes, even in a document of this size.
    e->editor->undo();
    type_text(*e, QStringLiteral("z {}\n"));
    ASSERT_TRUE(e->save());
    EXPECT_EQ(read_bytes(path), big + QByteArray("z {}\n"));
}

// Characters a text pane shows as a space or a break (a no-break space, a line separator) are
// written back as they were read.
TEST(StyleEditorFiles, SpacesAndSeparatorsTheFileHeldAreSavedAsTheyWere) {
    StyleFiles files;
    // In UTF-8 the no-break space is C2 A0 and the line separator E2 80 A8, and the comparison
    // below is made on those bytes.
    const QByteArray held = QString::fromUtf8("QLabel {\u00a0color: red; }\u2028/* x */\n").toUtf8();
    const QString path = files.path(QStringLiteral("user/spaces.qss"));
    write_bytes(path, held);
    auto e = files.editor_on(QByteArray("a {}\n"));
    answer_next_file_dialog(files.user_dir(), QStringLiteral("spaces.qss"));
    open_file(*e);
    ASSERT_FALSE(e->_is_default_source);
    type_text(*e, QStringLiteral("z {}\n"));
    ASSERT_TRUE(e->save());
    const QByteArray saved = read_bytes(path);
    // QTextDocument's toPlainText turns a no-break space into a space and U+2028 into a line feed,
    // so a save built on that text alone would fail here.
    EXPECT_EQ(saved, held + QByteArray("z {}\n"));
    EXPECT_FALSE(saved.contains('\r'));
}

}  // namespace
}  // namespace vantoli
