// Icons of the resource tree are decoded once per process and answer as Qt's own would; icons from
// files elsewhere are read as Qt reads them.

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QTemporaryDir>

#include "vantoli/ui/resources/resource_icon_engine.h"

namespace vantoli {
namespace {

// The icon as Qt's own engine gives it: from the decoded picture, no file name involved.
QIcon qt_own_icon(const QString& path) {
    QIcon icon;
    icon.addPixmap(QPixmap::fromImage(QImage(path)));
    return icon;
}

TEST(ResourceIconEngine, AResourceIconIsDecodedOnceAndAnswersAsQtsOwn) {
    install_resource_icon_engine();
    install_resource_icon_engine();  // a second call changes nothing
    const QString path = QStringLiteral(":/icons/icons/skip-next_normal.png");
    const int before = shared_resource_icon_count();
    const QIcon first(path);
    const int after_first = shared_resource_icon_count();
    const QIcon second(path);
    QIcon third;
    third.addFile(path);
    EXPECT_EQ(shared_resource_icon_count(), after_first) << "the same path was decoded again";
    EXPECT_LE(after_first, before + 1);
    const QIcon reference = qt_own_icon(path);
    for (const QSize& size : {QSize(22, 22), QSize(16, 16), QSize(48, 30), QSize(256, 256)}) {
        SCOPED_TRACE(size.width());
        EXPECT_EQ(first.actualSize(size), reference.actualSize(size));
        EXPECT_EQ(second.pixmap(size).toImage(), reference.pixmap(size).toImage());
        EXPECT_EQ(third.pixmap(size, QIcon::Disabled).toImage(), reference.pixmap(size, QIcon::Disabled).toImage());
    }
    EXPECT_EQ(first.availableSizes(), reference.availableSizes());
    EXPECT_FALSE(first.isNull());

    // A pixmap added to one copy changes that icon alone.
    QIcon mine = first;
    QPixmap red(8, 8);
    red.fill(Qt::red);
    mine.addPixmap(red, QIcon::Active);
    EXPECT_EQ(mine.pixmap(QSize(8, 8), QIcon::Active).toImage().pixel(4, 4), QColor(Qt::red).rgb());
    EXPECT_EQ(QIcon(path).pixmap(QSize(22, 22), QIcon::Active).toImage(),
              reference.pixmap(QSize(22, 22), QIcon::Active).toImage());
}

// Qt's styles hand an icon its files one at a time (six for a folder: three sizes, closed and
// open): each file is read once, however many follow it, and the icon answers as Qt's own.
TEST(ResourceIconEngine, AnIconOfManyFilesReadsEachFileOnce) {
    install_resource_icon_engine();
    const QString dir = QStringLiteral(":/qt-project.org/styles/commonstyle/images/");
    const struct {
        const char* name;
        int px;
        QIcon::State state;
    } files[] = {
        {"diropen-128.png", 128, QIcon::On}, {"dirclosed-128.png", 128, QIcon::Off},
        {"diropen-32.png", 32, QIcon::On},   {"dirclosed-32.png", 32, QIcon::Off},
        {"diropen-16.png", 16, QIcon::On},   {"dirclosed-16.png", 16, QIcon::Off},
    };
    const int reads = shared_resource_icon_reads();
    QIcon icon, again, reference;
    for (const auto& f : files) {
        icon.addFile(dir + f.name, QSize(f.px, f.px), QIcon::Normal, f.state);
        reference.addPixmap(QPixmap::fromImage(QImage(dir + f.name)), QIcon::Normal, f.state);
    }
    EXPECT_EQ(shared_resource_icon_reads() - reads, 6);
    for (const auto& f : files) again.addFile(dir + f.name, QSize(f.px, f.px), QIcon::Normal, f.state);
    EXPECT_EQ(shared_resource_icon_reads() - reads, 6) << "the same files were read again";
    for (const int px : {16, 22, 32, 64, 128})
        for (const QIcon::State state : {QIcon::Off, QIcon::On}) {
            SCOPED_TRACE(px);
            const QImage want = reference.pixmap(QSize(px, px), QIcon::Normal, state).toImage();
            EXPECT_FALSE(want.isNull());
            EXPECT_EQ(icon.pixmap(QSize(px, px), QIcon::Normal, state).toImage(), want);
            EXPECT_EQ(again.pixmap(QSize(px, px), QIcon::Normal, state).toImage(), want);
        }
}

TEST(ResourceIconEngine, MissingResourcesAreNullAndFilesOutsideTheTreeAreReadEachTime) {
    install_resource_icon_engine();
    // A resource that is not there answers as Qt answers for any file that is not there.
    const QIcon missing(QStringLiteral(":/icons/icons/no_such_icon_normal.png"));
    const QIcon missing_file(QStringLiteral("/no/such/folder/no_such_icon_normal.png"));
    EXPECT_EQ(missing.isNull(), missing_file.isNull());
    EXPECT_TRUE(missing.pixmap(QSize(22, 22)).isNull());
    EXPECT_TRUE(missing.availableSizes().isEmpty());

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("glyph.png"));
    QImage green(10, 10, QImage::Format_ARGB32);
    green.fill(Qt::green);
    ASSERT_TRUE(green.save(file));
    const int before = shared_resource_icon_count();
    EXPECT_EQ(QIcon(file).pixmap(QSize(10, 10)).toImage().pixel(5, 5), QColor(Qt::green).rgb());
    QImage blue(10, 10, QImage::Format_ARGB32);
    blue.fill(Qt::blue);
    ASSERT_TRUE(blue.save(file));
    EXPECT_EQ(QIcon(file).pixmap(QSize(10, 10)).toImage().pixel(5, 5), QColor(Qt::blue).rgb());
    EXPECT_EQ(shared_resource_icon_count(), before);
}

}  // namespace
}  // namespace vantoli
