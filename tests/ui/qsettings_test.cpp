#include "vantoli/ui/qsettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vantoli {
namespace {

TEST(QSettingsFactory, OneIniFileSeparateFromTheNativeStore) {
    auto a = qsettings();
    auto b = qsettings();
    ASSERT_NE(a.get(), b.get());
    EXPECT_EQ(a->fileName(), b->fileName());
    EXPECT_EQ(a->format(), QSettings::IniFormat);
    EXPECT_TRUE(a->fileName().endsWith("/vantoli/vantoli.ini")) << a->fileName().toStdString();
    // Inside the test program's private home, never the real one.
    EXPECT_TRUE(a->fileName().startsWith(qEnvironmentVariable("HOME"))) << a->fileName().toStdString();

    a->setValue("ui/style_id", "dark");
    EXPECT_EQ(b->value("ui/style_id").toString(), "dark");
    a->sync();
    EXPECT_TRUE(QFileInfo::exists(a->fileName()));

    // The default store of the other settings is another one, also under "vantoli".
    const QString org = QCoreApplication::organizationName(), app = QCoreApplication::applicationName();
    QCoreApplication::setOrganizationName("vantoli");
    QCoreApplication::setApplicationName("vantoli");
    {
        QSettings native;
        EXPECT_NE(native.fileName(), a->fileName());
        EXPECT_FALSE(native.contains("ui/style_id"));
        native.setValue("ui/locale", "de");
        native.sync();
        EXPECT_FALSE(qsettings()->contains("ui/locale"));
        native.remove("ui/locale");
    }
    // The same file whatever the application's names are.
    QCoreApplication::setOrganizationName("other");
    EXPECT_EQ(qsettings()->fileName(), a->fileName());
    QCoreApplication::setOrganizationName(org);
    QCoreApplication::setApplicationName(app);
    a->remove("ui/style_id");
}

// Before anything is written there is no file: every reader gets the default it passes, and the
// first write with a sync makes the file, groups as "group/key".
TEST(QSettingsFactory, NoFileYetReadsDefaultsAndTheFirstSyncedWriteCreatesIt) {
    const QString path = qsettings()->fileName();
    QFile::remove(path);
    {
        auto s = qsettings();
        EXPECT_EQ(s->value("ui/style_id", "default").toString(), "default");
        EXPECT_EQ(s->value("internet_cache/max_size_gb", 2).toInt(), 2);
        EXPECT_FALSE(QFileInfo::exists(path)) << "reading makes no file";
        s->beginGroup("WaveWidget");
        s->setValue("wave_easing", "OutCubic");
        s->endGroup();
        s->sync();
    }
    ASSERT_TRUE(QFileInfo::exists(path));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(f.readAll().contains("[WaveWidget]\nwave_easing=OutCubic")) << "the group is the INI section";
    EXPECT_EQ(qsettings()->value("WaveWidget/wave_easing").toString(), "OutCubic");
    QFile::remove(path);
}

}  // namespace
}  // namespace vantoli
