#include "vantoli/app/ui_startup.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTranslator>

namespace vantoli {
namespace {

// A translations folder with a German catalogue compiled by Qt's own tool.
struct Translations {
    QTemporaryDir dir;
    bool ok = false;
    Translations() {
        const QString ts = dir.path() + "/de_DE.ts";
        QFile f(ts);
        if (!f.open(QIODevice::WriteOnly)) return;
        f.write(R"(<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS><TS version="2.1" language="de_DE"><context><name>Probe</name>
<message><source>Hello</source><translation>Hallo</translation></message>
</context></TS>)");
        f.close();
        const QString lrelease = QLibraryInfo::path(QLibraryInfo::BinariesPath) + "/lrelease";
        ok = QProcess::execute(lrelease, {"-silent", ts, "-qm", dir.path() + "/de_DE.qm"}) == 0 &&
             QFile::exists(dir.path() + "/de_DE.qm");
    }
    Path path() const { return dir.path().toStdString(); }
};

struct LoadTranslation : ::testing::Test {
    QCoreApplication* app = QCoreApplication::instance();
    void TearDown() override {
        for (const char* prop : {"translator", "qt_translator"}) {
            if (auto* t = qobject_cast<QTranslator*>(app->property(prop).value<QObject*>())) {
                QCoreApplication::removeTranslator(t);
                delete t;
            }
            app->setProperty(prop, QVariant());
        }
    }
};

TEST_F(LoadTranslation, ShortCodeWithBlanksLoadsTheFullCatalogue) {
    Translations tr;
    if (!tr.ok) GTEST_SKIP() << "lrelease is not available";
    EXPECT_TRUE(load_translation(app, "  de ", tr.path()));
    EXPECT_TRUE(app->property("translator").isValid());
    EXPECT_EQ(QCoreApplication::translate("Probe", "Hello"), "Hallo");
}

TEST_F(LoadTranslation, EnglishNeedsNothingAndMissingCataloguesFail) {
    Translations tr;
    for (const char* code : {"en_US", "EN_gb", "en"}) EXPECT_TRUE(load_translation(app, code, tr.path())) << code;
    EXPECT_FALSE(load_translation(app, "fr_FR", tr.path()));
    EXPECT_FALSE(load_translation(app, "ru", tr.path()));
    EXPECT_FALSE(app->property("translator").isValid());
    EXPECT_EQ(QCoreApplication::translate("Probe", "Hello"), "Hello");
}

}  // namespace
}  // namespace vantoli
