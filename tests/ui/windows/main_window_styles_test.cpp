/*
 * Tests how a style id becomes a sheet path, how that file becomes text or an error, and whether
 * Qt accepts the result. The first two tests check the lookup and the reader apart, the reader
 * against files made in a temporary folder. The last chains them for the built-in ids and applies
 * each sheet to real widgets while a message handler collects what Qt reports.
 */
#include "vantoli/ui/windows/main_window_styles.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QWidget>
#include <sys/stat.h>

namespace vantoli {
namespace {

TEST(MainWindowStyles, IdsAreTrimmedLowerCaseAndUnknownOnesGetTheDefaultSheet) {
    EXPECT_EQ(normalise_style_id(" Dark "), "dark");
    EXPECT_EQ(normalise_style_id("LIGHT"), "light");
    // An empty id stays empty here; the fallback to the default sheet happens in the path lookup,
    // as the last case below shows.
    EXPECT_EQ(normalise_style_id(""), "");
    const QString dir = "/styles";
    EXPECT_EQ(style_path_for_id("default", "/mine.qss", dir), "/styles/default_style.qss");
    EXPECT_EQ(style_path_for_id("light", "/mine.qss", dir), "/styles/light_style.qss");
    EXPECT_EQ(style_path_for_id("dark", "/mine.qss", dir), "/styles/dark_style.qss");
    // Only "custom" yields the second argument; the other ids ignore it and resolve inside dir.
    EXPECT_EQ(style_path_for_id("custom", "/mine.qss", dir), "/mine.qss");
    EXPECT_EQ(style_path_for_id("blue", "/mine.qss", dir), "/styles/default_style.qss");
    EXPECT_EQ(style_path_for_id("", "/mine.qss", dir), "/styles/default_style.qss");
}

TEST(MainWindowStyles, ReadingGivesTheTextNothingOrTheErrorToShow) {
    QTemporaryDir dir;
    // The QFile is closed and flushed as the lambda returns, so the caller gets the path of a
    // complete file. ASSERT_TRUE would not compile here, as it returns no value.
    auto write = [&](const char* name, const QByteArray& bytes) {
        QFile f(dir.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return dir.filePath(name);
    };
    const QString good = write("good.qss", "QLabel { color: #FF0000; } /* \xc3\xa9 */");
    const StyleSheetText ok = read_style_sheet(good);
    EXPECT_TRUE(ok.error.isEmpty());
    EXPECT_EQ(ok.text, QString::fromUtf8("QLabel { color: #FF0000; } /* \xc3\xa9 */"));

    // Missing: Qt's own look, no message.
    for (const QString& missing : {QString(), dir.filePath("none.qss")}) {
        const StyleSheetText r = read_style_sheet(missing);
        EXPECT_TRUE(r.text.isEmpty());
        EXPECT_TRUE(r.error.isEmpty());
    }
    // A folder, a FIFO (never waited on), a file past the limit and one that is not UTF-8: the
    // reason, no text.
    QDir(dir.path()).mkdir("folder.qss");
    const QString fifo = dir.filePath("fifo.qss");
    // Nothing opens the writing end, so an ordinary blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString large = write("large.qss", "QLabel {}");
    // Extends the file to one byte past the limit, the smallest size that must be refused.
    ASSERT_TRUE(QFile::resize(large, MAX_STYLE_SHEET_BYTES + 1));
    // In the last row, byte E9 starts a three-byte UTF-8 sequence, but a quote follows it, so
    // decoding must fail.
    const struct {
        QString path;
        QString error;
    } bad[] = {
        {dir.filePath("folder.qss"), dir.filePath("folder.qss") + " is a folder, not a style sheet"},
        {fifo, fifo + " is not a regular file, so it is not read as a style sheet"},
        {large, large + " is larger than 4 MiB, the most a style sheet may be, so it is not read"},
        {write("latin1.qss", "QLabel { font-family: \"Caf\xe9\"; }"), dir.filePath("latin1.qss") + " is not UTF-8 text"},
    };
    for (const auto& c : bad) {
        const StyleSheetText r = read_style_sheet(c.path);
        EXPECT_EQ(r.error, c.error) << c.path.toStdString();
        EXPECT_TRUE(r.text.isEmpty());
    }
}

// The sheets the program ships sit beside it and are style-sheet text Qt parses.
TEST(MainWindowStyles, ShippedSheetsParse) {
    // Static because the handler is a plain function pointer and its lambda can capture nothing;
    // cleared because it outlives a repeated run.
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& m) {
        warnings << m;
    });
    for (const char* id : {"default", "light", "dark"}) {
        const QString path = style_path_for_id(id, QString());
        ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
        const StyleSheetText sheet = read_style_sheet(path);
        ASSERT_TRUE(sheet.error.isEmpty());
        // A missing file also reads as empty text without an error, so the error check alone would
        // not prove that a sheet was loaded.
        ASSERT_FALSE(sheet.text.isEmpty());
        QWidget w;
        w.setObjectName("MAIN");
        auto* label = new QLabel("text", &w);
        label->setObjectName("track_artist_label");
        w.setStyleSheet(sheet.text);
        // Polishing applies the sheet without showing the widgets.
        w.ensurePolished();
        label->ensurePolished();
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
}

}  // namespace
}  // namespace vantoli
