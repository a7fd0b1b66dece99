// The cover chooser: its rows and which one is ticked for the owner's current default, a press on
// a row handing its path over and closing the menu, the file taken from disk, and the request
// wiring on the cover widget.

#include "vantoli/ui/menus/cover_context_menu.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QTest>
#include <QWidgetAction>
#include <memory>
#include <stdexcept>

#include "support/desktop_widgets.h"

namespace vantoli {
namespace {

// The ":/" prefix makes Qt read both pictures from resources built into the program, so the
// thumbnail test needs no picture file on disk.
const QString COVER_LIGHT = ":/images/images/default_image_no_album_art_light.png";
const QString COVER_DARK = ":/images/images/default_image_no_album_art_dark.png";

// Plays the owner's part without a player behind it. The tests set `path` to steer which row is
// ticked, and read `handed` to see what the chooser passed over.
struct CoverOwner : CoverMenuOwner {
    QString path;
    QStringList handed;
    QString default_cover_res_path_text() const override { return path; }
    void set_default_cover_res_path(const QString& p) override {
        // Appending keeps repeats and order, so the list shows how often a choice was made as well
        // as which one; the path then becomes the default that the next built menu would read.
        handed << p;
        path = p;
    }
};

// Header title, then the rows' texts, "-" for separators, the plain entries' texts.
QStringList cover_layout_of(QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) {
        if (a->isSeparator()) {
            out << "-";
        } else if (auto* w = qobject_cast<QWidgetAction*>(a)) {
            // Cover rows and the header are both widget actions, so only the type of the widget
            // tells them apart. Whatever is not a cover row is taken for a header and must have a
            // "MenuHeaderTitle" label, as the lookup is used without a null check.
            if (auto* row = qobject_cast<CoverMenuItemWidget*>(w->defaultWidget()))
                out << row->text_lbl->text();
            else
                out << "#" + w->defaultWidget()->findChild<QLabel*>("MenuHeaderTitle")->text();
        } else {
            out << a->text();
        }
    }
    return out;
}

// The index counts all actions of the menu: 0 is the header and 1 its separator, so the first
// cover is at 2. An index past the end, or one of an entry without a cover row, gives null.
CoverMenuItemWidget* cover_row_at(QMenu* menu, int index) {
    auto* w = qobject_cast<QWidgetAction*>(menu->actions().value(index));
    return w ? qobject_cast<CoverMenuItemWidget*>(w->defaultWidget()) : nullptr;
}

TEST(CoverContextMenu, TheOwnersDefaultIsTickedAmongTheRowsInTheirOrder) {
    struct Case {
        const char* name;
        QString owner_default;
        std::vector<CoverItem> covers;
        QStringList rows;
    };
    // The owner's text is trimmed before it is compared, the choices' paths are not: a default of
    // "  " + COVER_DARK + tab ticks Dark, while a choice of " " + COVER_DARK stays unticked. Only
    // an empty or blank default falls back to the first row; a path that matches no choice ticks
    // none.
    const Case cases[] = {
        {"current", COVER_DARK, {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"Light", "✓ Dark"}},
        {"blanks around it", "  " + COVER_DARK + "\t", {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"Light", "✓ Dark"}},
        {"blanks only: the first", "   ", {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"✓ Light", "Dark"}},
        {"none: the first", QString(), {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"✓ Light", "Dark"}},
        {"a file of its own: none", "/home/someone/cover.png", {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"Light", "Dark"}},
        {"the same path twice", COVER_LIGHT, {{"One", COVER_LIGHT}, {"Two", COVER_LIGHT}, {"Dark", COVER_DARK}}, {"✓ One", "✓ Two", "Dark"}},
        {"choice paths are not trimmed", COVER_DARK, {{"Light", COVER_LIGHT}, {"Dark", " " + COVER_DARK}}, {"Light", "Dark"}},
        {"markup in a title", COVER_LIGHT, {{"<b>Bold</b>", COVER_LIGHT}}, {"✓ <b>Bold</b>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget cover;
        CoverOwner owner;
        owner.path = c.owner_default;
        // The two nullopt arguments ask for the default title and subtitle, which is why "#COVER"
        // is expected as the header.
        CoverContextMenu chooser(&owner, &cover, c.covers, std::nullopt, std::nullopt, ":/icons/icons/main_icon.png");
        // The menu is a child of `cover`; declared after it, the pointer deletes the menu first,
        // so the parent does not delete it a second time.
        std::unique_ptr<QMenu> menu(chooser.build_menu());
        const QStringList expected = QStringList{"#COVER", "-"} + c.rows + QStringList{"-", "Choose cover from disk…", "-"};
        EXPECT_EQ(cover_layout_of(menu.get()), expected);
        EXPECT_EQ(menu->parent(), &cover);  // the cover widget's window
        EXPECT_TRUE(menu->hasMouseTracking());
        CoverMenuItemWidget* first = cover_row_at(menu.get(), 2);
        ASSERT_NE(first, nullptr);
        // With automatic text format Qt would show "<b>Bold</b>" as bold type; plain text keeps
        // the markup visible as written.
        EXPECT_EQ(first->text_lbl->textFormat(), Qt::PlainText);
    }
}

TEST(CoverContextMenu, ARowIs42PixelsWithItsThumbnailAndAnUnloadablePictureLeavesItEmpty) {
    QWidget cover;
    CoverOwner owner;
    CoverContextMenu chooser(&owner, &cover, {{"Dark", COVER_DARK}, {"Missing", "/nowhere/cover.png"}});
    std::unique_ptr<QMenu> menu(chooser.build_menu());
    CoverMenuItemWidget* dark = cover_row_at(menu.get(), 2);
    CoverMenuItemWidget* missing = cover_row_at(menu.get(), 3);
    ASSERT_TRUE(dark && missing);
    EXPECT_EQ(dark->objectName(), "CoverMenuItemWidget");
    EXPECT_EQ(dark->text_lbl->objectName(), "CoverMenuItemText");
    EXPECT_EQ(dark->height(), 42);
    EXPECT_EQ(dark->text_lbl->size(), QSize(138, 42));
    EXPECT_EQ(dark->thumb_lbl->size(), QSize(63, 36));
    const QImage thumb = dark->thumb_lbl->pixmap().toImage();
    ASSERT_FALSE(thumb.isNull());
    // The picture is scaled with its proportions kept: it fits inside 63x36 and touches at least
    // one of the two limits. A square one, for instance, would come out as 36x36.
    EXPECT_TRUE(thumb.width() <= 63 && thumb.height() <= 36 && (thumb.width() == 63 || thumb.height() == 36))
        << thumb.width() << "x" << thumb.height();
    EXPECT_TRUE(missing->thumb_lbl->pixmap().isNull());
    // A subclass of plain QWidget paints a style sheet background only with this attribute.
    EXPECT_TRUE(dark->testAttribute(Qt::WA_StyledBackground));
    EXPECT_TRUE(dark->hasMouseTracking());
    menu->adjustSize();
    test::save_screenshot(menu.get(), "cover_chooser_menu");

    // Titles and subtitles: none gives the default texts, an empty one is shown empty (without
    // its line).
    CoverContextMenu untitled(&owner, &cover, {{"Dark", COVER_DARK}}, QString(), QString());
    std::unique_ptr<QMenu> bare(untitled.build_menu());
    auto* header = qobject_cast<QWidgetAction*>(bare->actions().first())->defaultWidget();
    EXPECT_EQ(header->findChild<QLabel*>("MenuHeaderTitle")->text(), "");
    // An empty subtitle leaves out the label itself, so the lookup finds null; an empty title
    // keeps its label with no text.
    EXPECT_EQ(header->findChild<QLabel*>("MenuHeaderSubtitle"), nullptr);
    EXPECT_EQ(chooser.subtitle, "default cover when metadata is missing");
    // A chooser without covers is refused when constructed, before any menu can be built.
    EXPECT_THROW(CoverContextMenu(&owner, &cover, {}), std::invalid_argument);
}

TEST(CoverContextMenu, ALeftPressOnARowHandsItsPathOverAndClosesTheMenuARightPressDoesNothing) {
    QWidget cover;
    cover.resize(200, 100);
    cover.show();
    CoverOwner owner;
    owner.path = COVER_LIGHT;
    CoverContextMenu chooser(&owner, &cover, {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}});
    std::unique_ptr<QMenu> menu(chooser.build_menu());
    // popup() returns at once, unlike exec(), so the test can go on to press rows in the open
    // menu.
    menu->popup(QPoint(20, 20));
    ASSERT_TRUE(test::wait_exposed(menu.get()));
    CoverMenuItemWidget* dark = cover_row_at(menu.get(), 3);
    ASSERT_NE(dark, nullptr);
    // A right click chooses nothing (what the menu itself makes of it is the plain menu's way).
    QTest::mousePress(dark, Qt::RightButton, {}, QPoint(10, 10));
    EXPECT_TRUE(menu->isVisible());
    QTest::mouseRelease(dark, Qt::RightButton, {}, QPoint(10, 10));
    EXPECT_TRUE(owner.handed.isEmpty());
    // The right release may have closed the menu. It is opened again so that the left press below
    // meets a visible one and its closing can be observed.
    if (!menu->isVisible()) {
        menu->popup(QPoint(20, 20));
        ASSERT_TRUE(test::wait_exposed(menu.get()));
    }
    // The left press alone chooses, before any release.
    QTest::mousePress(dark, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(owner.handed, QStringList{COVER_DARK});
    EXPECT_FALSE(menu->isVisible());
}

TEST(CoverContextMenu, AFileFromDiskIsHandedOverAndItsFolderRememberedACancelChangesNothing) {
    // The hooks below drive the dialog through its Qt widgets, which a platform dialog would not
    // offer. The attribute belongs to the application and stays set after this test.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
    QTemporaryDir dir;
    QImage picture(40, 40, QImage::Format_RGB32);
    picture.fill(Qt::red);
    ASSERT_TRUE(picture.save(dir.filePath("mine.png")));
    QWidget cover;
    CoverOwner owner;
    owner.last_cover_dir = dir.path();
    CoverContextMenu chooser(&owner, &cover, {{"Light", COVER_LIGHT}});
    QString started_in;

    std::unique_ptr<QMenu> menu(chooser.build_menu());
    // The hook is placed before the pick, because the checks right after the call rely on the
    // dialog having been answered by then.
    test::with_next_dialog([&](QDialog* d) {
        started_in = qobject_cast<QFileDialog*>(d)->directory().absolutePath();
        d->reject();
    });
    chooser._pick_cover_from_disk(menu.get());
    EXPECT_EQ(started_in, QDir(dir.path()).absolutePath());
    EXPECT_TRUE(owner.handed.isEmpty());
    EXPECT_EQ(owner.last_cover_dir, dir.path());

    // Without a remembered folder the dialog starts in the home folder; after the pick the folder
    // of the chosen file is remembered.
    owner.last_cover_dir.clear();
    test::with_next_dialog([&](QDialog* d) {
        started_in = qobject_cast<QFileDialog*>(d)->directory().absolutePath();
        test::type_into_file_dialog(d, dir.path(), "mine.png");
    });
    chooser._pick_cover_from_disk(menu.get());
    EXPECT_EQ(started_in, QDir::homePath());
    EXPECT_EQ(owner.handed, QStringList{dir.filePath("mine.png")});
    EXPECT_EQ(owner.last_cover_dir, QFileInfo(dir.filePath("mine.png")).absolutePath());
}

TEST(CoverContextMenu, AttachedTheCoverOpensItOnRequestDetachedItGoesBackToDefault) {
    QWidget cover;
    cover.resize(200, 100);
    cover.show();
    CoverOwner owner;
    CoverContextMenu chooser(&owner, &cover, {{"Light", COVER_LIGHT}, {"Dark", COVER_DARK}});
    // Before attach: no menu.
    test::right_click(&cover, QPoint(10, 10));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    chooser.attach();
    EXPECT_EQ(cover.contextMenuPolicy(), Qt::CustomContextMenu);
    QPointer<QMenu> shown;
    // Armed before the right click, since the menu has opened, been used and gone by the time that
    // click returns. Index 3 is the Dark row, after header, separator and Light.
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [&](QWidget* popup) {
                         shown = qobject_cast<QMenu*>(popup);
                         QTest::mousePress(cover_row_at(shown, 3), Qt::LeftButton, {}, QPoint(5, 5));
                     });
    test::right_click(&cover, QPoint(10, 10));
    EXPECT_EQ(owner.handed, QStringList{COVER_DARK});
    // QPointer turns null when its object is deleted, so this proves the menu was destroyed and
    // not just hidden.
    EXPECT_TRUE(shown.isNull()) << "the menu outlived its request";

    chooser.detach();
    // Detaching twice must do no harm: the second call finds nothing attached and leaves the
    // policy at its default.
    chooser.detach();
    EXPECT_EQ(cover.contextMenuPolicy(), Qt::DefaultContextMenu);
    test::right_click(&cover, QPoint(10, 10));
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_EQ(owner.handed.size(), 1);
}

}  // namespace
}  // namespace vantoli
