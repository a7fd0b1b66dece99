// The compiled resource tree: every icon and image the desktop window names resolves at its size,
// the glyphs are one colour on transparency, and a sheet of all of them is saved to look at.

#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QResource>
#include <QSet>

#include "support/desktop_widgets.h"

// Compares the resources linked into the program with one hand-kept table of paths and pixel
// sizes, reading them back through Qt's image and directory classes. The table feeds the format
// check, the glyph scan, the directory comparison and the sheet, so a file added to the tree needs
// a row there too. Two aliases are not in the table and are named where they are tested. This
// declaration stands at global scope because Qt generates the function outside any namespace;
// inside vantoli it would name a different function and fail to link.
int qInitResources_main_rc();  // the tree's registration, as Q_INIT_RESOURCE declares it

namespace vantoli {
namespace {

struct Entry {
    const char* path;
    int w, h;
};

// Every file of the tree with its size.
const std::vector<Entry>& tree() {
    // Built on the first call and kept for the life of the process, so the returned reference
    // stays valid. The order of rows is also the order of cells in the sheet.
    static const std::vector<Entry> all{
        {":/icons/icons/add_normal.png", 148, 149},
        {":/icons/icons/audio-dev_normal.png", 256, 256},
        {":/icons/icons/bookmark_normal.png", 320, 320},
        {":/icons/icons/bookmarks/bookmarks_icon_4.png", 128, 128},
        {":/icons/icons/bookmarks/bookmarks_icon_invalid.png", 128, 128},
        {":/icons/icons/clear_normal.png", 149, 149},
        {":/icons/icons/close_normal.png", 256, 256},
        {":/icons/icons/down_normal.png", 149, 149},
        {":/icons/icons/eq_new_normal.png", 512, 512},
        {":/icons/icons/eq_normal.png", 256, 256},
        {":/icons/icons/main_icon.png", 256, 256},
        {":/icons/icons/maximize_normal.png", 256, 256},
        {":/icons/icons/menu_2_normal.png", 256, 256},
        {":/icons/icons/menu_normal.png", 256, 256},
        {":/icons/icons/minimize_normal.png", 256, 256},
        {":/icons/icons/no_image_dark_normal.png", 256, 256},
        {":/icons/icons/no_image_normal.png", 256, 256},
        {":/icons/icons/pause_normal.png", 256, 256},
        {":/icons/icons/play_normal.png", 256, 256},
        {":/icons/icons/play_order_normal.png", 256, 256},
        {":/icons/icons/play_state_on_end_normal.png", 256, 256},
        {":/icons/icons/remove_base_normal.png", 149, 149},
        {":/icons/icons/remove_normal.png", 320, 320},
        {":/icons/icons/skip-next_normal.png", 256, 256},
        {":/icons/icons/skip-previous_normal.png", 256, 256},
        {":/icons/icons/sort_normal.png", 256, 256},
        {":/icons/icons/stop_normal.png", 256, 256},
        {":/icons/icons/track_play.png", 256, 256},
        {":/icons/icons/track_play_nofocus.png", 256, 256},
        {":/icons/icons/up_normal.png", 149, 149},
        {":/icons/icons/volume.png", 256, 256},
        {":/icons/icons/volume_back.png", 256, 256},
        {":/icons/icons/volume_back_mute.png", 256, 256},
        {":/icons/icons/volume_muted.png", 256, 256},
        {":/icons/icons/vst-effects_normal.png", 256, 256},
        {":/images/images/vantoli_logo_vector_hr.png", 1400, 320},
        {":/images/images/vantoli_logo_vector_hr_on_light.png", 1400, 320},
        {":/images/images/vantoli_title_vector.png", 350, 80},
        {":/images/images/Logo_Quelmark_2-02.png", 128, 128},
        {":/images/images/default_image_books_light.png", 308, 175},
        {":/images/images/default_image_books_dark.png", 308, 175},
        {":/images/images/default_image_no_album_art_light.png", 308, 175},
        {":/images/images/default_image_no_album_art_dark.png", 308, 175},
        {":/images/images/default_image_hologram_logo.jpg", 308, 175},
        {":/images/images/default_image_empty.png", 308, 173},
    };
    return all;
}

TEST(ResourceTree, EveryFileResolvesAtItsSizeInItsFormat) {
    ASSERT_EQ(tree().size(), 45u);
    for (const Entry& e : tree()) {
        SCOPED_TRACE(e.path);
        QImageReader reader{QString::fromLatin1(e.path)};
        // Asked before read(), while the device still stands at the start of the data; once the
        // picture has been consumed, the handler may no longer recognise anything there and the
        // answer could be empty.
        const QByteArray format = reader.format();
        const QImage img = reader.read();
        ASSERT_FALSE(img.isNull()) << reader.errorString().toStdString();
        EXPECT_EQ(img.size(), QSize(e.w, e.h));
        const bool jpeg = QByteArray(e.path).endsWith(".jpg");
        EXPECT_EQ(format, jpeg ? QByteArray("jpeg") : QByteArray("png"));
        EXPECT_EQ(img.hasAlphaChannel(), !jpeg);
        // Holds for both kinds: JPEG colour decodes to RGB32 and a PNG with alpha to a 32-bit
        // format, while a palette PNG would come out at 8 bits and fail.
        EXPECT_EQ(img.depth(), 32);
    }
}

TEST(ResourceTree, GlyphsAreOneColourOnTransparencyAndTheEmblemIsOpaque) {
    for (const Entry& e : tree()) {
        // The prefix also covers the bookmarks subfolder, so 34 of the 35 icon rows are scanned.
        // The main icon is not held to the one-colour rule and is checked by itself after the
        // loop.
        const QString path = QString::fromLatin1(e.path);
        if (!path.startsWith(QLatin1String(":/icons/icons/")) || path.endsWith(QLatin1String("main_icon.png")))
            continue;
        SCOPED_TRACE(e.path);
        const QImage img = QImage(path).convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);  // a transparent corner
        QSet<QRgb> colours;
        int opaque = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x) {
                const QRgb p = img.pixel(x, y);
                // Smoothed edges are partly transparent and may carry rounded colour values, so a
                // pixel counts only at full alpha 255. The set keeps distinct colours: a glyph
                // with 5000 opaque white pixels and one opaque grey one gives a size of 2 and
                // fails.
                if (qAlpha(p) == 255) {
                    ++opaque;
                    colours.insert(p);
                }
            }
        EXPECT_GT(opaque, 200);  // a glyph is drawn at all
        EXPECT_EQ(colours.size(), 1);
    }
    const QImage emblem(QStringLiteral(":/icons/icons/main_icon.png"));
    const QImage e32 = emblem.convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(qAlpha(e32.pixel(128, 128)), 255);
    EXPECT_EQ(QColor(e32.pixel(128, 20)), QColor("#D97400"));
}

TEST(ResourceTree, EveryTintedBaseResolvesAndTheNamedAliasesToo) {
    for (const char* base : {"minimize", "maximize", "close", "add", "remove_base", "menu_2", "sort", "play_order",
                             "play_state_on_end", "audio-dev", "skip-previous", "stop", "play", "pause", "skip-next",
                             "eq_new", "vst-effects"}) {
        SCOPED_TRACE(base);
        // The rendered pixmap is tested and not QIcon::isNull(), since an icon made from a path
        // that leads nowhere need not report itself as null. The base play, for one, becomes
        // :/icons/icons/play_normal.png.
        EXPECT_FALSE(QIcon(QStringLiteral(":/icons/icons/") + QLatin1String(base) + QStringLiteral("_normal.png"))
                         .pixmap(24, 24)
                         .isNull());
    }
    // Paths the program names as defaults resolve, so a fresh install shows a cover and an icon. The
    // default cover is an opaque card: a transparent one reads on the styles of one brightness only.
    const QImage cover(QStringLiteral(":/images/images/no_album_art_light.png"));
    ASSERT_FALSE(cover.isNull());
    EXPECT_EQ(cover.size(), QSize(308, 175));
    EXPECT_EQ(qAlpha(cover.pixel(0, 0)), 255);
    EXPECT_EQ(qAlpha(cover.pixel(154, 20)), 255);
    EXPECT_EQ(QImage(QStringLiteral(":/icons/main_icon_c.png")), QImage(QStringLiteral(":/icons/icons/main_icon.png")));
    // Paths are exact: another case or a lost hyphen finds nothing, and so does an unknown base.
    for (const char* miss : {":/icons/icons/Play_normal.png", ":/icons/icons/skip_next_normal.png",
                             ":/icons/icons/no_such_normal.png", ":/icons/icons/audio-dev_normal.PNG"})
        EXPECT_TRUE(QPixmap(QString::fromLatin1(miss)).isNull()) << miss;
}

// The default covers are opaque cards whose caption reads on them, so each reads on every style.
TEST(ResourceTree, TheDefaultCoversAreOpaqueCardsWithReadableCaptions) {
    // A cover and the rectangle of its caption in the card's own pixels. Both caption shapes are
    // centred in the 308 pixel width: 60 + 188 leaves 60 on the right, 40 + 228 leaves 40.
    struct Card {
        const char* path;
        QRect caption;  // where the caption lies
    };
    for (const Card& c : {Card{":/images/images/default_image_books_light.png", QRect(60, 136, 188, 20)},
                          Card{":/images/images/default_image_books_dark.png", QRect(60, 136, 188, 20)},
                          Card{":/images/images/default_image_no_album_art_light.png", QRect(40, 78, 228, 20)},
                          Card{":/images/images/default_image_no_album_art_dark.png", QRect(40, 78, 228, 20)},
                          Card{":/images/images/no_album_art_light.png", QRect(40, 78, 228, 20)}}) {
        SCOPED_TRACE(c.path);
        const QImage card = QImage(QString::fromLatin1(c.path)).convertToFormat(QImage::Format_ARGB32);
        ASSERT_FALSE(card.isNull());
        for (const QPoint corner : {QPoint(0, 0), QPoint(307, 0), QPoint(0, 174), QPoint(307, 174)})
            EXPECT_EQ(qAlpha(card.pixel(corner)), 255);
        // The pixel at (2, 2) supplies the card's background colour, so that spot has to stay
        // plain background; a border or ornament drawn there would falsify the contrast measured
        // for the caption.
        EXPECT_GE(test::ink_contrast(card, c.caption, card.pixelColor(2, 2)), 4.5);
    }
}

TEST(ResourceTree, TheTreeHoldsNothingElseAndIsRegisteredOnce) {
    // The 45 table rows and the two aliases make 47 distinct paths. Comparing whole sets catches a
    // missing file as well as an extra one, and the order in which the directory walk returns them
    // does not matter.
    QSet<QString> want;
    for (const Entry& e : tree()) want.insert(QString::fromLatin1(e.path));
    want.insert(QStringLiteral(":/images/images/no_album_art_light.png"));
    want.insert(QStringLiteral(":/icons/main_icon_c.png"));
    QSet<QString> found;
    // Just the program's two roots are walked; Qt keeps resources of its own in the same tree
    // under other prefixes, and starting at the top would bring those in.
    for (const char* root : {":/icons", ":/images"}) {
        QDirIterator it(QString::fromLatin1(root), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) found.insert(it.next());
    }
    EXPECT_EQ(found, want);
    // Registering again changes nothing: every path still resolves once.
    ::qInitResources_main_rc();
    EXPECT_FALSE(QPixmap(QStringLiteral(":/icons/icons/play_normal.png")).isNull());
}

// One sheet of every file, on a dark and on a light band, each labelled with its path.
TEST(ResourceTree, SheetOfEveryResource) {
    const int cell_w = 200, cell_h = 120, cols = 6;
    // Rounds up so a part-filled last row gets its space: (45 + 5) / 6 is 8 rows, and the sheet is
    // 1200 x 960.
    const int rows = (static_cast<int>(tree().size()) + cols - 1) / cols;
    QImage sheet(cols * cell_w, rows * cell_h, QImage::Format_ARGB32);
    sheet.fill(QColor("#1E1E1E"));
    QPainter p(&sheet);
    QFont f = p.font();
    f.setPixelSize(10);
    p.setFont(f);
    for (int i = 0; i < static_cast<int>(tree().size()); ++i) {
        const Entry& e = tree()[static_cast<size_t>(i)];
        const QRect cell((i % cols) * cell_w, (i / cols) * cell_h, cell_w, cell_h);
        // The right third of each cell is light, so dark glyphs show too.
        p.fillRect(QRect(cell.left() + cell_w * 2 / 3, cell.top(), cell_w / 3, cell_h - 16), QColor("#D8D8D8"));
        const QPixmap pm(QString::fromLatin1(e.path));
        // With integer division the dark part is 133 wide, which leaves a box of 125 x 96 here and
        // 58 x 96 on the light part. A 256 x 256 icon is drawn at 96 x 96 and again at 58 x 58.
        const QPixmap big = pm.scaled(cell_w * 2 / 3 - 8, cell_h - 24, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        p.drawPixmap(cell.left() + 4, cell.top() + 4, big);
        const QPixmap small = pm.scaled(cell_w / 3 - 8, cell_h - 24, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        p.drawPixmap(cell.left() + cell_w * 2 / 3 + 4, cell.top() + 4, small);
        p.setPen(QColor("#F0F0F0"));
        p.drawText(QRect(cell.left() + 2, cell.bottom() - 14, cell_w - 4, 14), Qt::AlignLeft | Qt::AlignVCenter,
                   QString::fromLatin1(e.path).section(QLatin1Char('/'), -1));
        p.setPen(QColor("#444444"));
        // The pen adds one pixel to the right and bottom of a drawn rectangle, so the rectangle is
        // made one smaller to keep the frame inside its cell.
        p.drawRect(cell.adjusted(0, 0, -1, -1));
    }
    p.end();
    QLabel view;
    view.setPixmap(QPixmap::fromImage(sheet));
    view.resize(sheet.size());
    EXPECT_FALSE(test::save_screenshot(&view, QStringLiteral("resource_sheet")).isEmpty());
}

}  // namespace
}  // namespace vantoli
