#include "vantoli/ui/qsettings.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <sys/stat.h>

#include "vantoli/ui/file_dialog_folder.h"
#include "vantoli/ui/widgets/playlists_widget.h"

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

// Qt writes out, and syncs, what one settings object still holds whenever another one is made.
// The readers on the window's hot paths, the track lists that a snapshot builds and the start
// folder of a file dialog opened on a bus answer, read through the shared object and make none:
// the window's pending change reaches the disk when its own object writes it, not while the tabs
// are built.
TEST(QSettingsFactory, TheWindowsHotReadersWriteOutNothingAnotherObjectHolds) {
    MultiPlaylistsWidget tabs;  // built with the window, before any change is pending
    auto window = qsettings();
    window->setValue("geometry", QByteArray("before"));
    window->sync();
    const auto inode = [path = window->fileName()] {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const auto on_disk = [path = window->fileName()] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    const ino_t written = inode();
    ASSERT_NE(written, ino_t(0));
    window->setValue("geometry", QByteArray("pending"));

    QVariantList playlists;
    for (int pid = 0; pid < 3; ++pid)
        playlists << QVariant(QVariantList{QVariant::fromValue<qlonglong>(pid), QStringLiteral("Book %1").arg(pid),
                                           QVariant::fromValue(QList<TrackListItem>{})});
    tabs.apply_snapshot(playlists, 1);
    ASSERT_EQ(tabs.tabs()->count(), 3);
    EXPECT_FALSE(file_dialog_start_folder(QString()).isEmpty());
    EXPECT_EQ(inode(), written) << "the settings file was written meanwhile";
    EXPECT_FALSE(on_disk().contains("pending"));
    // The track lists read the store as it stands, pending change included.
    EXPECT_EQ(tabs._get_widget_by_pid(1)->settings->value("geometry").toByteArray(), QByteArray("pending"));

    window->sync();
    EXPECT_TRUE(on_disk().contains("pending"));
    window->remove("geometry");
}

}  // namespace
}  // namespace vantoli
