/*
 * Tests the loading of translation catalogues into the running application and the completeness of
 * their sources. The loading tests call load_translation and compare what
 * QCoreApplication::translate then returns; the translators hang on the shared application object
 * as properties, so TearDown must remove them before another language is loaded. The source tests
 * parse .ts files with read_ts. One takes the files as they stand, the other first lets lupdate
 * merge the texts of the program's sources into copies, where a lacking text appears as an
 * unfinished message.
 */
#include "support/wait.h"
#include "vantoli/app/ui_startup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>
#include <QXmlStreamReader>
#include <vector>

namespace vantoli {
namespace {

// A translations folder with a German catalogue compiled by Qt's own tool.
struct Translations {
    // Deletes the folder when the object goes, so a test keeps its Translations alive while it
    // loads from path().
    QTemporaryDir dir;
    // Stays false if the source cannot be written or lrelease does not produce the .qm file.
    bool ok = false;
    Translations() {
        const QString ts = dir.path() + "/de_DE.ts";
        QFile f(ts);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="de_DE"><context><name>Probe</name>
<message><source>Hello</source><translation>Hallo</translation></message>
</context></TS>)");
        // Closed before lrelease starts, because text still in QFile's buffer would be lacking
        // from the file the tool reads.
        f.close();
        const QString lrelease = QLibraryInfo::path(QLibraryInfo::BinariesPath) + "/lrelease";
        // execute() returns -2 if the program cannot start and -1 if it crashes, so the comparison
        // with 0 covers a missing tool too.
        ok = QProcess::execute(lrelease, {"-silent", ts, "-qm", dir.path() + "/de_DE.qm"}) == 0 &&
             QFile::exists(dir.path() + "/de_DE.qm");
    }
    Path path() const { return dir.path().toStdString(); }
};

struct LoadTranslation : ::testing::Test {
    // The fixture creates no application, so one must exist before a test is built.
    QCoreApplication* app = QCoreApplication::instance();
    // Also called by hand between the rounds of a loop, so it must bear being run twice. After the
    // first run the properties are gone, the cast gives null and nothing is deleted again.
    void TearDown() override {
        for (const char* prop : {"translator", "qt_translator"}) {
            if (auto* t = qobject_cast<QTranslator*>(app->property(prop).value<QObject*>())) {
                QCoreApplication::removeTranslator(t);
                delete t;
            }
            // An invalid QVariant removes a dynamic property. This drops the pointer to the
            // deleted translator and lets tests use isValid() to see whether one is installed.
            app->setProperty(prop, QVariant());
        }
    }
};

TEST_F(LoadTranslation, ShortCodeWithBlanksLoadsTheFullCatalogue) {
    Translations tr;
    if (!tr.ok) GTEST_SKIP() << "lrelease is not available";
    // The folder's one catalogue is de_DE.qm, so the blanks must be dropped and "de" widened to
    // de_DE before a file matches.
    EXPECT_TRUE(load_translation(app, "  de ", tr.path()));
    EXPECT_TRUE(app->property("translator").isValid());
    EXPECT_EQ(QCoreApplication::translate("Probe", "Hello"), "Hallo");
}

TEST_F(LoadTranslation, EnglishNeedsNothingAndMissingCataloguesFail) {
    Translations tr;
    // tr.ok is not checked, because no code here needs the German catalogue: the test holds even
    // without lrelease.
    for (const char* code : {"en_US", "EN_gb", "en"}) EXPECT_TRUE(load_translation(app, code, tr.path())) << code;
    EXPECT_FALSE(load_translation(app, "fr_FR", tr.path()));
    EXPECT_FALSE(load_translation(app, "ru", tr.path()));
    // This folder has no English catalogue, so even the codes that succeed install nothing. With
    // the shipped catalogues English does set the property, as a later test expects.
    EXPECT_FALSE(app->property("translator").isValid());
    EXPECT_EQ(QCoreApplication::translate("Probe", "Hello"), "Hello");
}

// The catalogues the program ships, compiled beside it (the test programs share its folder).
TEST_F(LoadTranslation, ShippedCataloguesTranslateTheDesktopTexts) {
    struct Case {
        const char* locale;
        const char* menu_text;
        const char* one_track;
        const char* five_tracks;
    };
    for (const Case& c : {Case{"ru", "Добавить файлы", "1 трек", "5 треков"},
                          Case{"uk", "Додати файли", "1 трек", "5 треків"},
                          Case{"de", "Dateien hinzufügen", "1 Titel", "5 Titel"}}) {
        SCOPED_TRACE(c.locale);
        ASSERT_TRUE(load_translation(app, c.locale));
        EXPECT_EQ(QCoreApplication::translate("MainWindowMenu", "Add Files"), QString::fromUtf8(c.menu_text));
        // The last argument picks the plural form and replaces %n. Russian and Ukrainian change
        // the noun between 1 and 5, while the German "Titel" stays the same.
        EXPECT_EQ(QCoreApplication::translate("MultiPlaylistsWidget", "%n tracks", nullptr, 1),
                  QString::fromUtf8(c.one_track));
        EXPECT_EQ(QCoreApplication::translate("MultiPlaylistsWidget", "%n tracks", nullptr, 5),
                  QString::fromUtf8(c.five_tracks));
        // The framework calls TearDown once, after the whole test, so each language has to be
        // taken out here before the next one loads.
        TearDown();
    }
}

// English reads its counts in the singular and the plural, as the program's start installs it,
// and so does a language that has no catalogue of its own (its interface is English).
TEST_F(LoadTranslation, EnglishCountTextsTakeTheSingularForOne) {
    struct Case {
        const char* context;
        const char* source;
        int n;
        const char* expected;
    };
    // English uses the plural for 0 and also for 21, and translate() fills in only %n: {size:.1f}
    // and %1 must come through unchanged.
    const Case cases[] = {
        {"MultiPlaylistsWidget", "%n tracks", 1, "1 track"},
        {"MultiPlaylistsWidget", "%n tracks", 0, "0 tracks"},
        {"MultiPlaylistsWidget", "%n tracks", 12, "12 tracks"},
        {"MainWindowMenu", "Playlist cache cleared: %n files, {size:.1f} MB", 1, "Playlist cache cleared: 1 file, {size:.1f} MB"},
        {"MainWindowMenu", "Playlist cache cleared: %n files, {size:.1f} MB", 3, "Playlist cache cleared: 3 files, {size:.1f} MB"},
        {"BookmarksWidget", "%n days ago", 21, "21 days ago"},
        {"TransportService", "Scan complete: %n plugins found; folders searched: %1", 1,
         "Scan complete: 1 plugin found; folders searched: %1"},
        {"TransportService", "Scan complete: %n plugins found; folders searched: %1", 0,
         "Scan complete: 0 plugins found; folders searched: %1"},
        {"VstScanService", "Discovered %n candidates", 1, "Discovered 1 candidate"},
        {"VstScanService", "Discovered %n candidates", 2, "Discovered 2 candidates"},
    };
    for (const char* locale : {"en", "en_GB", "fr_FR"}) {
        SCOPED_TRACE(locale);
        // True for "en" and "en_GB", false for "fr_FR". The next line still wants a translator for
        // French, so false means that the language has no catalogue, not that nothing was
        // installed.
        EXPECT_EQ(load_translation(app, locale), QString::fromLatin1(locale).startsWith(QLatin1String("en")));
        ASSERT_TRUE(app->property("translator").isValid());
        for (const Case& c : cases)
            EXPECT_EQ(QCoreApplication::translate(c.context, c.source, nullptr, c.n), QString::fromUtf8(c.expected))
                << c.source << " " << c.n;
        TearDown();
    }
}

// One message of a translation source: its context, source text and translation.
struct TsMessage {
    QString context, source, translation;
    // Set from type="unfinished", the mark lupdate puts on a text it adds.
    bool unfinished = false;
};

// The messages of a .ts file, or its XML error.
struct TsFile {
    // May hold the messages read before an error, so a caller has to check error as well.
    std::vector<TsMessage> messages;
    QString error;
};

// Makes one pass and relies on the order of elements in a .ts file: a context's name comes before
// its messages, and a source before its translation. Each source opens a new message under the
// latest context, and the translation fills in the last message opened.
TsFile read_ts(const QString& path) {
    TsFile out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        out.error = f.errorString();
        return out;
    }
    QXmlStreamReader xml(&f);
    QString context;
    while (!xml.atEnd()) {
        // A parse error gives an Invalid token, skipped here, and then makes atEnd() true, so
        // broken XML ends the loop.
        if (xml.readNext() != QXmlStreamReader::StartElement) continue;
        if (xml.name() == u"name") {
            context = xml.readElementText();
        } else if (xml.name() == u"source") {
            out.messages.push_back({context, xml.readElementText(), QString(), false});
        } else if (xml.name() == u"translation" && !out.messages.empty()) {
            // Attributes are read first, because readElementText() moves the reader on to the end
            // tag.
            out.messages.back().unfinished = xml.attributes().value("type") == u"unfinished";
            // A text with a count keeps its forms in child elements, which the default mode would
            // report as an error. Here their texts are joined into one string.
            out.messages.back().translation = xml.readElementText(QXmlStreamReader::IncludeChildElements);
        }
    }
    if (xml.hasError()) out.error = xml.errorString();
    return out;
}

// Every text of every translation source has a translation: none left unfinished or empty.
TEST(TranslationSources, EveryTextIsTranslated) {
    for (const char* name : {"ru_RU.ts", "uk_UA.ts", "de_DE.ts", "en_US.ts"}) {
        const TsFile ts = read_ts(QStringLiteral(VANTOLI_TEST_TS_DIR "/") + name);
        EXPECT_TRUE(ts.error.isEmpty()) << name << ": " << ts.error.toStdString();
        // With no messages the loop below would pass without checking anything.
        EXPECT_FALSE(ts.messages.empty()) << name;
        for (const TsMessage& m : ts.messages) {
            EXPECT_FALSE(m.unfinished) << name << ": " << m.context.toStdString() << " / " << m.source.toStdString();
            EXPECT_FALSE(m.translation.trimmed().isEmpty())
                << name << ": " << m.context.toStdString() << " / " << m.source.toStdString();
        }
    }
}

// The gathering of update_translations run over the sources into a copy of each catalogue: a text
// of the sources that a catalogue lacks comes in as unfinished, and fails here with its context.
TEST(TranslationSources, EveryTextOfTheSourcesIsInEachCatalogue) {
    // The macros hold lists joined by '|'. "a|b||c" gives a, b and c, as empty parts are dropped.
    const auto words = [](const char* joined) { return QString::fromUtf8(joined).split(QLatin1Char('|'), Qt::SkipEmptyParts); };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString helpers = dir.filePath(QStringLiteral("translation_helpers.cpp"));
    QStringList gather = words(VANTOLI_TEST_TR_GATHER);
    // The first part is the program and the helper file's path goes in after the second. A|B|C
    // thus runs A with the arguments B, the helper path and C.
    ASSERT_GE(gather.size(), 3);
    const QString python = gather.takeFirst();
    gather.insert(1, helpers);
    // Has to run before lupdate, which gets the helper file as one of its inputs.
    ASSERT_EQ(QProcess::execute(python, gather), 0);
    QStringList copies;
    for (const char* name : {"ru_RU.ts", "uk_UA.ts", "de_DE.ts"}) {
        const QString copy = dir.filePath(QString::fromLatin1(name));
        // lupdate rewrites the files named after -ts, so it is given copies.
        ASSERT_TRUE(QFile::copy(QStringLiteral(VANTOLI_TEST_TS_DIR "/") + name, copy)) << name;
        copies << copy;
    }
    // English holds the texts with a count only.
    const QString english = dir.filePath(QStringLiteral("en_US.ts"));
    ASSERT_TRUE(QFile::copy(QStringLiteral(VANTOLI_TEST_TS_DIR "/en_US.ts"), english));
    const auto gather_into = [&](const QStringList& extra, const QStringList& files) {
        QProcess lupdate;
        // Merged so that readAll() in the failure message also shows what lupdate wrote to stderr.
        lupdate.setProcessChannelMode(QProcess::MergedChannels);
        lupdate.start(QStringLiteral(VANTOLI_TEST_LUPDATE), words(VANTOLI_TEST_TR_OPTIONS) + extra +
                                                                words(VANTOLI_TEST_TR_INPUTS) +
                                                                QStringList{helpers, "-ts"} + files);
        // Also false if lupdate could not be started.
        ASSERT_TRUE(lupdate.waitForFinished(HANG_GUARD_MS));
        ASSERT_EQ(lupdate.exitCode(), 0) << lupdate.readAll().toStdString();
    };
    // An ASSERT inside the lambda leaves only the lambda, so this wrapper is what ends the test
    // when one fails.
    ASSERT_NO_FATAL_FAILURE(gather_into({}, copies));
    // Without -pluralonly the texts that have no count would enter the English copy as unfinished
    // and fail below.
    ASSERT_NO_FATAL_FAILURE(gather_into({"-pluralonly"}, {english}));
    copies << english;
    for (const QString& copy : std::as_const(copies)) {
        SCOPED_TRACE(copy.section(QLatin1Char('/'), -1).toStdString());
        const TsFile ts = read_ts(copy);
        EXPECT_TRUE(ts.error.isEmpty()) << ts.error.toStdString();
        EXPECT_FALSE(ts.messages.empty());
        // Collected first, so that one failure lists every lacking text of the catalogue.
        QStringList missing;
        for (const TsMessage& m : ts.messages)
            if (m.unfinished) missing << m.context + QStringLiteral(" / ") + m.source;
        EXPECT_TRUE(missing.isEmpty()) << missing.join(QLatin1Char('\n')).toStdString();
    }
}

}  // namespace
}  // namespace vantoli
