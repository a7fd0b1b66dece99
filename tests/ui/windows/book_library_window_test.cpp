// The book library window on its own: the catalogue tree by author and by genre, the search,
// the chosen book's details, link and cover, the commands and the course of a download, fed the
// way the view facade feeds it and watched through `request_signal`.

#include "vantoli/ui/windows/book_library_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <cmath>
#include <limits>

#include "support/desktop_widgets.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/safe_text_browser.h"

namespace vantoli {
namespace {

// Exercises the book library window with no other part of the program behind it. Books go in as
// maps through `set_books`, service reports go in through the `on_...` methods, and results are
// read from the widgets, from the window's own fields and from the commands recorded off
// `request_signal`. The base fixture holds the window and that record; the cover and download
// fixtures run its set-up first, load their own books and clear the record. Cover files are read
// on workers, so those tests wait until the loads settle before looking. Download reports count
// once a started event has given the window a uid to track.
const QString kDash = QString(QChar(0x2014));

// Builds one book in the map form that `set_books` reads. With `chapters` 0 the list is empty,
// which is how the tests get a book whose three command buttons stay disabled.
QVariantMap entry(qint64 uid, const QString& title, const QString& author, int chapters = 1,
                  const QVariantMap& more = {}) {
    QVariantList ch;
    // Titles count from one and addresses from zero: `entry(5, ..., 2)` gives Part 1 at 5/0.mp3
    // and Part 2 at 5/1.mp3.
    for (int i = 0; i < chapters; ++i)
        ch << QVariantMap{{"title", QStringLiteral("Part %1").arg(i + 1)},
                          {"url", QStringLiteral("https://books.example/%1/%2.mp3").arg(uid).arg(i)}};
    QVariantMap m{{"uid", uid}, {"id", QStringLiteral("id%1").arg(uid)}, {"title", title}, {"author", author},
                  {"chapters", ch}};
    // Goes last because insert replaces an existing key. `{"id", "untitled-6"}` thereby takes the
    // place of the generated id6, while keys such as genres are added.
    for (auto it = more.begin(); it != more.end(); ++it) m.insert(it.key(), it.value());
    return m;
}

// Bitwise CRC-32 as PNG chunks use it, low bit first, starting from all ones and inverted at the
// end. The bad-cover test needs it to reseal a header it has edited, since a decoder may drop a
// chunk with a wrong checksum before it looks at the dimensions.
quint32 crc32(const QByteArray& data) {
    quint32 c = 0xffffffffu;
    for (char ch : data) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise be
        // sign-extended and flip the upper 24 bits as well.
        c ^= quint8(ch);
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xffffffffu;
}

// One emission of `request_signal`, kept by value so that it can be compared after the emitting
// call has returned.
struct Sent {
    QString cmd;
    QVariantMap args;
};

class BookLibraryWindowTest : public ::testing::Test {
protected:
    BookLibraryWindow win;
    std::vector<Sent> sent;

    void SetUp() override {
        // The sender and the context object live in the same thread, so the lambda runs inside the
        // emit. `sent` is therefore complete as soon as the call under test returns, with no event
        // loop needed.
        QObject::connect(&win, &BookLibraryWindow::request_signal, &win,
                         [this](const QString& cmd, const QVariantMap& args) { sent.push_back({cmd, args}); });
    }
    // The opener is set through a free function and outlives the window. The link test installs a
    // lambda that refers to its own local list, so it must not stay installed once that test is
    // over.
    void TearDown() override { set_web_link_opener(nullptr); }

    QTreeWidget* tree() { return win.child<QTreeWidget>("treeWidget"); }
    QLineEdit* search() { return win.child<QLineEdit>("lineEdit_search"); }
    QComboBox* mode() { return win.child<QComboBox>("comboBox_mode"); }
    QLabel* label(const char* name) { return win.child<QLabel>(name); }
    QPushButton* button(const char* name) { return win.child<QPushButton>(name); }
    QCheckBox* close_on_add() { return win.child<QCheckBox>("checkBox_close_on_add"); }

    // "group: book, book | group: book", the tree as the listener reads it.
    QString shape() {
        QStringList groups;
        for (int t = 0; t < tree()->topLevelItemCount(); ++t) {
            QTreeWidgetItem* g = tree()->topLevelItem(t);
            QStringList books;
            for (int c = 0; c < g->childCount(); ++c) books << g->child(c)->text(0);
            groups << g->text(0) + ": " + books.join(", ");
        }
        // An empty tree joins to an empty string, which is what the search table gives as the
        // shape of a query without a hit.
        return groups.join(" | ");
    }
    // Compares exact text and returns the first match, since groups such as Rivers and rivers are
    // separate rows. A name that is not there gives null, and making null current clears the
    // selection. Fetch rows again after a rebuild instead of keeping the pointer.
    QTreeWidgetItem* row_of(const QString& group, const QString& text) {
        for (int t = 0; t < tree()->topLevelItemCount(); ++t) {
            QTreeWidgetItem* g = tree()->topLevelItem(t);
            if (g->text(0) != group) continue;
            for (int c = 0; c < g->childCount(); ++c)
                if (g->child(c)->text(0) == text) return g->child(c);
        }
        return nullptr;
    }
    // -1 stands for no active book; the uids used in these tests are all positive.
    qint64 active_uid() { return win._active_book ? win._active_book->uid : -1; }
    QStringList value_texts() {
        QStringList out;
        // The details test writes its expected lists in this same order, and its row of dashes
        // counts these nine labels. Change them together.
        for (const char* n : {"label_author", "label_genres", "label_chapter_count", "label_reader", "label_duration",
                              "label_annotation_author", "label_cover_artist", "label_sound", "label_page_url"})
            out << label(n)->text();
        return out;
    }
    bool buttons_enabled() {
        return button("pushButton_add_current")->isEnabled() && button("pushButton_add_new")->isEnabled() &&
               button("pushButton_download_new")->isEnabled();
    }
    // Not the negation of `buttons_enabled`: with one button on and two off both return false, so
    // a mixed state fails whichever check a test uses.
    bool buttons_disabled() {
        return !button("pushButton_add_current")->isEnabled() && !button("pushButton_add_new")->isEnabled() &&
               !button("pushButton_download_new")->isEnabled();
    }
    // The cast is unchecked. It rests on `label_cover` being a `FadePixmapLabel`, which the first
    // test confirms with `qobject_cast`.
    QPixmap shown_cover() { return static_cast<FadePixmapLabel*>(win.label_cover)->pixmap(); }
};

// --- Tree, grouping and search ----------------------------------------------------------------

TEST_F(BookLibraryWindowTest, StartsEmptyWithAuthorsChosenAndCloseOnAddChecked) {
    EXPECT_EQ(win.windowTitle(), QStringLiteral("Vantoli - Online Dunvik Book Library"));
    EXPECT_EQ(label("label_title")->text(), QStringLiteral("Online Dunvik Book Library"));
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(tree()->currentItem(), nullptr);
    ASSERT_EQ(mode()->count(), 2);
    EXPECT_EQ(mode()->currentData().toString(), QStringLiteral("authors"));
    EXPECT_EQ(mode()->itemText(1), QStringLiteral("Group by genres"));
    EXPECT_TRUE(close_on_add()->isChecked());
    EXPECT_TRUE(win.windowFlags() & Qt::FramelessWindowHint);
    // Closing has to hide and nothing more. The fixture holds the window as a plain member, so a
    // delete on close would free an object that never came from new.
    EXPECT_FALSE(win.testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_NE(qobject_cast<FadePixmapLabel*>(win.label_cover), nullptr);
    // The lookup by name and the window's field must give the same object, or code going by the
    // name would reach a label in which the cover never appears.
    EXPECT_EQ(win.child<QLabel>("label_cover"), win.label_cover);
    EXPECT_EQ(win.label_cover->size(), QSize(147, 200));
    EXPECT_EQ(label("label_genres_title")->text(), QStringLiteral("Genres"));
    // Feeding an empty list makes no book active, so not even a cover request may go out.
    win.set_books(QVariantList{});
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(BookLibraryWindowTest, GroupsByAuthorOrGenreInCaseBlindOrderKeepingFirstOccurrence) {
    win.set_books(QVariantList{
        entry(1, "Zeta", "beta"),
        entry(2, "Eta", "Alpha", 1, {{"genres", QVariantList{"Drama", "Comedy"}}}),
        entry(3, "Theta", ""),
        QVariant(42),  // not a map: left out, the rest still read
        entry(4, "iota", "Rivers", 1, {{"genres", QVariantList{"drama"}}}),
        entry(5, "Kappa", "rivers"),
        entry(6, "", "Alpha", 1, {{"id", "untitled-6"}}),
        entry(7, "alpha", "Alpha"),
        entry(8, "Alpha", "Alpha"),
    });
    // Nine elements went in and the bare number is dropped, which leaves eight.
    ASSERT_EQ(win._books->size(), 8u);
    // Order ignores case but grouping does not, so Rivers and rivers stay two groups. Equal keys
    // keep catalogue order: alpha (uid 7) stands before Alpha (uid 8). The book without a title
    // shows its id, yet comes before alpha and Eta, so it is sorted by the empty title and not by
    // the text shown.
    EXPECT_EQ(shape(), QStringLiteral("(unknown): Theta | Alpha: untitled-6, alpha, Alpha, Eta | beta: Zeta | "
                                      "Rivers: iota | rivers: Kappa"));
    // The first book of the first group is current, and shown.
    EXPECT_EQ(tree()->currentItem(), row_of("(unknown)", "Theta"));
    EXPECT_EQ(active_uid(), 3);
    // This record under the user role is what ties a row to its meaning. A group carries its mode
    // and key, a book carries its uid, and selection works from the uid. Index 1 is Alpha because
    // (unknown) sorts ahead of it.
    const QVariantMap group = tree()->topLevelItem(1)->data(0, Qt::UserRole).toMap();
    EXPECT_EQ(group, (QVariantMap{{"kind", "group"}, {"mode", "authors"}, {"key", "Alpha"}}));
    EXPECT_EQ(row_of("Alpha", "Eta")->data(0, Qt::UserRole).toMap(),
              (QVariantMap{{"kind", "book"}, {"uid", qlonglong(2)}}));

    mode()->setCurrentIndex(1);
    // Eta has two genres and so gets two rows, while the six books without a genre share one
    // group. Drama and drama remain apart, just as the authors did.
    EXPECT_EQ(shape(), QStringLiteral("(no genre): untitled-6, alpha, Alpha, Kappa, Theta, Zeta | Comedy: Eta | "
                                      "Drama: Eta | drama: iota"));
}

TEST_F(BookLibraryWindowTest, GenreRowsOfOneBookChooseTheSameBook) {
    win.set_books(QVariantList{entry(2, "Eta", "A", 1, {{"genres", QVariantList{"Drama", "Comedy", ""}}}),
                               entry(3, "Theta", "B")});
    mode()->setCurrentIndex(1);
    EXPECT_EQ(shape(), QStringLiteral("(no genre): Theta | Comedy: Eta | Drama: Eta"));  // a blank genre is dropped
    EXPECT_EQ(tree()->topLevelItem(2)->data(0, Qt::UserRole).toMap().value("mode"), QVariant("genres"));
    tree()->setCurrentItem(row_of("Drama", "Eta"));
    EXPECT_EQ(active_uid(), 2);
    tree()->setCurrentItem(row_of("Comedy", "Eta"));
    EXPECT_EQ(active_uid(), 2);
    // The label keeps the order in which the book lists its genres, although the tree sorts them
    // as Comedy, Drama.
    EXPECT_EQ(label("label_genres")->text(), QStringLiteral("Drama, Comedy"));
    // Any other mode groups by author.
    win._populate_tree(QString());
    EXPECT_EQ(shape(), QStringLiteral("A: Eta | B: Theta"));
    EXPECT_EQ(tree()->topLevelItem(0)->data(0, Qt::UserRole).toMap().value("mode"), QVariant("authors"));
}

TEST_F(BookLibraryWindowTest, SearchMatchesOnePieceOfTheJoinedFieldsAndChoosesTheFirstBook) {
    win.set_books(QVariantList{
        entry(1, "Storm", "Rivers", 1,
              {{"genres", QVariantList{"Fantasy", "Horror"}}, {"page_url", "https://pages.example/needle"}}),
        entry(2, "Calm", "Lake", 1, {{"description", "A quiet <b>tale</b>"}, {"reader", "Ann Voice"}}),
        entry(3, "Wind", "Hill", 1, {{"sound", "Studio Nine"}}),
    });
    struct Case {
        const char* query;
        const char* shape;
    };
    // Each query is looked for as one piece, ignoring case, in a single text made of the book's
    // fields. "y,h" hits because Fantasy and Horror are joined by a bare comma, not by the comma
    // and blank that the label shows. "tale</b> ann" hits because the description goes in with its
    // tags and the reader follows it after one blank.
    const Case cases[] = {
        {"RIV", "Rivers: Storm"},
        {" ", "Hill: Wind | Lake: Calm | Rivers: Storm"},
        {"y,h", "Rivers: Storm"},            // across two genres
        {"tale</b> ann", "Lake: Calm"},      // across description and reader
        {"part 1", ""},                      // chapter titles are not searched
        {"needle", ""},                      // nor the page address
        {"id1", ""},                         // nor the book id
        {"studio nine", "Hill: Wind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        search()->setText(QString::fromUtf8(c.query));
        EXPECT_EQ(shape(), QString::fromUtf8(c.shape));
    }
    // A change of text makes the first book current even when the chosen one is still listed.
    search()->setText("a");
    tree()->setCurrentItem(row_of("Rivers", "Storm"));
    search()->setText("");
    EXPECT_EQ(tree()->currentItem(), row_of("Hill", "Wind"));
    EXPECT_EQ(active_uid(), 3);
    // Nothing matches: an empty tree; the details keep what the last selection gave them.
    search()->setText("zzz");
    EXPECT_EQ(tree()->topLevelItemCount(), 0);
    EXPECT_EQ(tree()->currentItem(), nullptr);
}

// The rows' records are made once per book and kept across rebuilds: a new catalogue of the
// same size, or a book changed in place, must never show under the record of the one before.
TEST_F(BookLibraryWindowTest, RebuiltRowsCarryTheBooksOfTheCurrentCatalogue) {
    const auto uid_of = [](QTreeWidgetItem* row) { return row->data(0, Qt::UserRole).toMap().value("uid"); };
    win.set_books(QVariantList{entry(1, "One", "A"), entry(2, "Two", "B")});
    // Both One and Two contain an o, so records for these two rows exist before a catalogue of the
    // same size replaces them.
    search()->setText("o");
    win.set_books(QVariantList{entry(11, "Eleven", "A"), entry(12, "Twelve", "B")});
    // An e occurs in both new titles, so both rows are rebuilt and any record left from One or Two
    // would show up in the uid check.
    search()->setText("e");
    EXPECT_EQ(shape(), QStringLiteral("A: Eleven | B: Twelve"));
    EXPECT_EQ(uid_of(row_of("B", "Twelve")), QVariant(qlonglong(12)));
    tree()->setCurrentItem(row_of("B", "Twelve"));
    EXPECT_EQ(active_uid(), 12);
    // A catalogue of the same size put in place without set_books, its second book renumbered.
    win._books = BookCatalogue::from_books({book_from_dict(entry(11, "Eleven", "A")), book_from_dict(entry(22, "Twelve", "B"))});
    // The size and the first book are the same as before, so a rebuild that compared only those
    // would leave 12 on the row of Twelve. The books themselves have to decide.
    win._populate_tree(QStringLiteral("authors"));
    EXPECT_EQ(uid_of(row_of("B", "Twelve")), QVariant(qlonglong(22)));

    // A book row is a leaf whose texts and record can still be rewritten through the tree.
    QTreeWidgetItem* row = row_of("A", "Eleven");
    EXPECT_TRUE(row->flags().testFlag(Qt::ItemNeverHasChildren));
    EXPECT_TRUE(row->flags().testFlag(Qt::ItemIsSelectable));
    row->setText(0, "Renamed");
    row->setData(0, Qt::UserRole, QVariantMap{{"kind", "book"}, {"uid", qlonglong(12)}});
    // Reads the same cell through the model, which is what the view paints from: the inner index
    // is the first group, the outer one its first book.
    const QModelIndex at = tree()->model()->index(0, 0, tree()->model()->index(0, 0));
    EXPECT_EQ(at.data().toString(), QStringLiteral("Renamed"));
    tree()->setCurrentItem(row_of("B", "Twelve"));
    EXPECT_EQ(active_uid(), 22);
    // Selection reads the record as it stands now. The row still stands for Eleven in the tree,
    // but its rewritten uid 12 is looked up and found nowhere.
    tree()->setCurrentItem(row);
    EXPECT_EQ(active_uid(), -1);  // 12 is no longer in the catalogue
}

TEST_F(BookLibraryWindowTest, SelectionOfGroupsUnknownAndDuplicateUids) {
    // Both rows carry uid 7 and nothing else that tells the books apart, so choosing Second looks
    // up 7 and finds First.
    win.set_books(QVariantList{entry(7, "First", "A"), entry(7, "Second", "B")});
    tree()->setCurrentItem(row_of("B", "Second"));
    ASSERT_TRUE(win._active_book.has_value());
    EXPECT_EQ(win._active_book->title, QStringLiteral("First"));  // the first entry of that uid
    tree()->setCurrentItem(tree()->topLevelItem(0));               // a group row
    EXPECT_FALSE(win._active_book.has_value());
    EXPECT_EQ(label("label_book_title")->text(), QStringLiteral("No book selected"));
    // A row whose uid is in no entry.
    auto* stray = new QTreeWidgetItem(tree()->topLevelItem(0), QStringList{"stray"});
    stray->setData(0, Qt::UserRole, QVariantMap{{"kind", "book"}, {"uid", 99}});
    tree()->setCurrentItem(stray);
    EXPECT_FALSE(win._active_book.has_value());
}

TEST_F(BookLibraryWindowTest, ClosingHidesAndTheSameStateComesBack) {
    win.set_books(QVariantList{entry(1, "One", "A"), entry(2, "Two", "A", 1, {{"genres", QVariantList{"G"}}})});
    win.show();
    mode()->setCurrentIndex(1);
    search()->setText("two");
    const QString before = shape();
    // `click` runs the connected slots before it returns, so the visibility can be checked on the
    // next line without processing events.
    win.child<QPushButton>("pushButton_close")->click();
    EXPECT_FALSE(win.isVisible());
    win.show();
    EXPECT_EQ(shape(), before);
    EXPECT_EQ(search()->text(), QStringLiteral("two"));
    EXPECT_EQ(active_uid(), 2);
}

// Stands outside the fixture because the fixture builds its window without books, and here the
// constructor that takes them is under test. The books are handed over as Two, One, so Ann coming
// first shows that they were sorted.
TEST(BookLibraryWindowBuilt, WithBooksShowsThemByAuthorWithTheFirstChosenAndANonListEmptiesIt) {
    BookLibraryWindow win({book_from_dict(entry(2, "Two", "Bee")), book_from_dict(entry(1, "One", "Ann"))});
    auto* tree = win.child<QTreeWidget>("treeWidget");
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    EXPECT_EQ(tree->topLevelItem(0)->text(0), QStringLiteral("Ann"));
    ASSERT_NE(tree->currentItem(), nullptr);
    EXPECT_EQ(tree->currentItem()->text(0), QStringLiteral("One"));
    ASSERT_TRUE(win._active_book.has_value());
    EXPECT_EQ(win._active_book->uid, 1);
    // A snapshot whose books are no list at all reads as an empty catalogue.
    for (const QVariant& odd : {QVariant(QVariantMap{{"uid", 3}}), QVariant("books"), QVariant()}) {
        // Refills the window in every round, so that the empty tree is the work of this odd value
        // and not left over from the round before.
        win.set_books(QVariantList{entry(4, "Four", "Cy")});
        win.set_books(odd);
        EXPECT_EQ(tree->topLevelItemCount(), 0);
        EXPECT_TRUE(win._books->is_empty());
    }
}

TEST(BookLibraryWindowStatic, DisplayValueTrimsOrSaysNotProvided) {
    // Zero and false count as no value, while 12 is shown as text. The details test expects the
    // chapter count of a book without chapters to read 0, so a numeric zero must not be passed
    // through this function for that label.
    const std::pair<QVariant, QString> cases[] = {
        {QVariant("  "), "Not provided"}, {QVariant(""), "Not provided"},   {QVariant(), "Not provided"},
        {QVariant(0), "Not provided"},    {QVariant(false), "Not provided"}, {QVariant(" Ann Reed "), "Ann Reed"},
        {QVariant(12), "12"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.toString().toStdString());
        EXPECT_EQ(BookLibraryWindow::_display_value(in), out);
    }
}

// --- Details ------------------------------------------------------------------------------------

TEST_F(BookLibraryWindowTest, DetailsOfABookAndTheEmptyState) {
    win.set_books(QVariantList{
        entry(1, "Bare", "", 0, {{"genres", QVariantList{}}}),
        entry(2, "Full", "Ann", 1,
              {{"genres", QVariantList{"Drama", "Comedy"}}, {"reader", "Rex"}, {"duration", "3:10:00"},
               {"annotation_author", "N"}, {"cover_artist", "C"}, {"sound", "S"}}),
    });
    tree()->setCurrentItem(row_of("(unknown)", "Bare"));
    // Two kinds of blank meet here: a chosen book's missing fields say Not provided, but its
    // missing page address is a dash. Without a chosen book all nine labels are dashes.
    EXPECT_EQ(value_texts(), (QStringList{"Not provided", "Not provided", "0", "Not provided", "Not provided",
                                          "Not provided", "Not provided", "Not provided", kDash}));
    EXPECT_TRUE(buttons_disabled());
    tree()->setCurrentItem(row_of("Ann", "Full"));
    EXPECT_EQ(value_texts(), (QStringList{"Ann", "Drama, Comedy", "1", "Rex", "3:10:00", "N", "C", "S", kDash}));
    EXPECT_TRUE(buttons_enabled());
    EXPECT_EQ(label("label_book_title")->text(), QStringLiteral("Full"));

    // A group row is chosen to reach the empty state while the catalogue is still filled; what the
    // previous book left in the labels has to go.
    tree()->setCurrentItem(tree()->topLevelItem(0));
    EXPECT_EQ(label("label_book_title")->text(), QStringLiteral("No book selected"));
    QStringList dashes;
    for (int i = 0; i < 9; ++i) dashes << kDash;
    EXPECT_EQ(value_texts(), dashes);
    EXPECT_TRUE(win.child<QTextBrowser>("textBrowser_desc")->toPlainText().isEmpty());
    EXPECT_TRUE(buttons_disabled());
    EXPECT_TRUE(shown_cover().isNull());
    EXPECT_EQ(label("label_page_url")->palette().color(QPalette::Link), QColor(0xed, 0xed, 0xed));
}

TEST_F(BookLibraryWindowTest, CatalogueTextIsShownAsPlainText) {
    const QString markup = QStringLiteral("<b>Bold</b><img src=\"file:///etc/passwd\">\x01\t<a href=x>y</a>");
    win.set_books(QVariantList{entry(1, markup, markup, 1, {{"reader", markup}, {"genres", QVariantList{markup}}})});
    for (const char* name : {"label_book_title", "label_author", "label_reader", "label_genres"}) {
        SCOPED_TRACE(name);
        // A QLabel left on automatic format would take text with such tags for rich text and
        // render it, so the format has to be set to plain.
        EXPECT_EQ(label(name)->textFormat(), Qt::PlainText);
        EXPECT_TRUE(label(name)->text().contains(QStringLiteral("<b>Bold</b>")));
    }
    // The row must hold the string whole, with its control character and tab; the labels above are
    // checked for the bold tags alone.
    EXPECT_EQ(tree()->topLevelItem(0)->text(0), markup.trimmed());
}

TEST_F(BookLibraryWindowTest, OnlyAWebAddressBecomesALinkAndLinksOpenThroughTheWebOpener) {
    QList<QUrl> opened;
    // Returning true reports the link as opened. The list is captured by reference, which holds
    // only until this test ends, hence the reset in `TearDown`.
    set_web_link_opener([&](const QUrl& u) {
        opened << u;
        return true;
    });
    struct Case {
        const char* page_url;
        bool link;
        const char* shown;
    };
    const Case cases[] = {
        {"  https://pages.example/book?id=1&x=2  ", true, "https://pages.example/book?id=1&x=2"},
        {"http://pages.example/a\"onmouseover=\"x", true, nullptr},
        {"javascript:alert(1)", false, "javascript:alert(1)"},
        {"file:///etc/passwd", false, "file:///etc/passwd"},
        {"   ", false, "\u2014"},
        {"<b>not a link</b>", false, nullptr},
    };
    qint64 uid = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page_url);
        win.set_books(QVariantList{entry(++uid, "T", "A", 1, {{"page_url", QString::fromUtf8(c.page_url)}})});
        QLabel* page = label("label_page_url");
        if (c.link) {
            EXPECT_EQ(page->textFormat(), Qt::RichText);
            // The expected text starts from the trimmed and parsed address, not from the raw
            // field. Escaping then turns id=1&x=2 into id=1&amp;x=2 and leaves no bare quote in
            // the second address that could end the href early.
            const QString s = QUrl(QString::fromUtf8(c.page_url).trimmed()).toString();
            const QString e = s.toHtmlEscaped();
            EXPECT_EQ(page->text(), "<a href=\"" + e +
                                        "\"><span style=\"font-weight:700; text-decoration: underline; "
                                        "color:#b45a00;\">" +
                                        e + "</span></a>");
            // The signal carries the address itself, not its HTML form, so it is sent with `s` and
            // not with the escaped `e`.
            Q_EMIT page->linkActivated(s);
            // Has to stop the test here, because `takeLast` may not be called on an empty list.
            ASSERT_FALSE(opened.isEmpty());
            EXPECT_EQ(opened.takeLast(), QUrl(s));
        } else {
            EXPECT_EQ(page->textFormat(), Qt::PlainText);
            // A null `shown` leaves the wording open and checks only that the label is plain.
            if (c.shown) {
                EXPECT_EQ(page->text(), QString::fromUtf8(c.shown));
            }
        }
    }
    // A forged activation of anything else opens nothing.
    Q_EMIT label("label_page_url")->linkActivated(QStringLiteral("javascript:alert(1)"));
    EXPECT_TRUE(opened.isEmpty());

    // The description keeps its formatting; its links go the same way.
    win.set_books(QVariantList{entry(9, "T", "A", 1,
                                     {{"description", "<p>Read <a href=\"https://x.example/more\">more</a> or "
                                                      "<a href=\"file:///etc/passwd\">this</a></p>"}})});
    auto* desc = win.child<QTextBrowser>("textBrowser_desc");
    // A link that will not open keeps its words in the description; refusing it happens on the
    // click, not in the text.
    EXPECT_EQ(desc->toPlainText(), QStringLiteral("Read more or this"));
    Q_EMIT desc->anchorClicked(QUrl("file:///etc/passwd"));
    Q_EMIT desc->anchorClicked(QUrl("https://x.example/more"));
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://x.example/more")});
    // Has a less-than sign and an ampersand but no tag, so it must come out character for
    // character and not be read as markup.
    win.set_books(QVariantList{entry(10, "T", "A", 1, {{"description", "1 < 2 & plain"}})});
    EXPECT_EQ(desc->toPlainText(), QStringLiteral("1 < 2 & plain"));
}

// --- Cover ----------------------------------------------------------------------------------------

class BookLibraryCoverTest : public BookLibraryWindowTest {
protected:
    // Removes itself and the files in it at the end of each test, so names may repeat from one
    // test to the next.
    QTemporaryDir dir;
    // Writes a picture of one colour and returns its path. The result of the save is not checked;
    // a failed write would show up as a cover that never starts to fade in.
    QString image(const char* name, int w, int h, QColor colour = Qt::red) {
        QImage img(w, h, QImage::Format_RGB32);
        img.fill(colour);
        const QString path = dir.filePath(name);
        img.save(path, "PNG");
        return path;
    }
    // Writes raw bytes under an image name, for files whose content does not match the name or
    // breaks off early.
    QString bytes(const char* name, const QByteArray& data) {
        const QString path = dir.filePath(name);
        QFile f(path);
        if (f.open(QIODevice::WriteOnly)) f.write(data);
        return path;
    }
    void SetUp() override {
        // The base set-up goes first because it connects the recorder. Filling the catalogue makes
        // One active and so asks for its cover, and the clear after it lets each test count from
        // zero.
        BookLibraryWindowTest::SetUp();
        win.set_books(QVariantList{entry(1, "One", "A"), entry(2, "Two", "B"), entry(3, "Three", "C")});
        sent.clear();
    }
    std::vector<qint64> cover_requests() {
        std::vector<qint64> out;
        for (const Sent& s : sent)
            if (s.cmd == QLatin1String("CMD_REQ_BOOK_COVER")) out.push_back(s.args.value("ID").toLongLong());
        return out;
    }
    void choose(const QString& group, const QString& title) { tree()->setCurrentItem(row_of(group, title)); }
    // The service's report of a cover file; the window reads it off the GUI thread, and this waits
    // until what it read has been handed back (or nothing is due).
    void cover_ready(qint64 uid, const QString& path) {
        win.on_cover_ready(uid, path);
        // An ASSERT inside a helper leaves the helper and not the test, so after a timeout the
        // caller goes on to its own checks.
        ASSERT_TRUE(test::run_gui_until([&] { return win._cover_loads->settled(); }));
    }
};

TEST_F(BookLibraryCoverTest, EachShowingAsksOnceAndOnlyTheActiveBooksCoverFadesIn) {
    choose("B", "Two");
    choose("A", "One");
    choose("A", "One");  // no change of selection: no new request
    choose("B", "Two");
    // One was already current after the set-up, so the list starts with Two. Coming back to Two
    // asks again: an earlier request for the same book does not stand in for a new one.
    EXPECT_EQ(cover_requests(), (std::vector<qint64>{2, 1, 2}));

    const QString big = image("big.png", 400, 400);
    cover_ready(1, big);  // another book's
    EXPECT_TRUE(shown_cover().isNull());
    EXPECT_FALSE(static_cast<FadePixmapLabel*>(win.label_cover)->fading());
    cover_ready(2, big);
    auto* fade = static_cast<FadePixmapLabel*>(win.label_cover);
    EXPECT_TRUE(fade->fading());
    // Jumps to the end of the fade instead of waiting it out; the event loop then runs until the
    // label reports that it is done.
    fade->animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    ASSERT_TRUE(test::run_gui_until([&] { return !fade->fading(); }));
    // The label is 147 x 200, so 400 x 400 is scaled by the smaller of 147/400 and 200/400 and
    // comes out 147 x 147.
    EXPECT_EQ(shown_cover().size(), QSize(147, 147));
    // A small one is enlarged to the largest size inside the label with its own proportions.
    cover_ready(2, image("small.png", 50, 100));
    fade->animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    ASSERT_TRUE(test::run_gui_until([&] { return !fade->fading(); }));
    // For 50 x 100 the factors are 2.94 and 2; the smaller one gives 100 x 200.
    EXPECT_EQ(shown_cover().size(), QSize(100, 200));
}

TEST_F(BookLibraryCoverTest, BadCoverFilesChangeNothing) {
    choose("B", "Two");
    cover_ready(2, image("good.png", 30, 40, Qt::blue));
    static_cast<FadePixmapLabel*>(win.label_cover)->animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    test::run_gui_until([&] { return !static_cast<FadePixmapLabel*>(win.label_cover)->fading(); });
    // A pixmap's cache key changes when its content is replaced, so an equal key later proves that
    // the source was not even swapped for an identical picture.
    const qint64 good = win._cover_source_pm.cacheKey();

    QByteArray png;
    {
        QBuffer buf(&png);
        buf.open(QIODevice::WriteOnly);
        QImage(300, 300, QImage::Format_RGB32).save(&buf, "PNG");
    }
    // A PNG header claiming 60000 x 60000 pixels: past the image readers' allocation limit.
    QByteArray huge = png.left(33);
    // PNG stores numbers high byte first: i = 0 shifts by 24 and i = 3 by 0.
    const auto put32 = [&](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) huge[at + i] = char((v >> (24 - 8 * i)) & 0xff);
    };
    put32(16, 60000);
    put32(20, 60000);
    // Must follow both size writes because the sum covers them: 17 bytes from offset 12 are the 4
    // of the type and the 13 of the data. With a stale sum the file could be refused as damaged
    // and the size would never be tested.
    put32(29, crc32(huge.mid(12, 17)));  // the header chunk's type and data
    huge += png.mid(33);
    // A FIFO is never opened (no worker waits for its writer), and a file past the picture limit
    // is not read.
    const QString fifo = dir.filePath("fifo.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString large = bytes("large.png", png);
    // Growing the file leaves the intact picture at its front, so it would decode if it were read.
    // One byte past the limit is the smallest size that has to be refused.
    ASSERT_TRUE(QFile::resize(large, MAX_PICTURE_FILE_BYTES + 1));
    const QString cases[] = {
        QString(),
        dir.filePath("missing.png"),
        bytes("text.png", "not an image at all"),
        bytes("cut.png", png.left(png.size() / 3)),
        bytes("huge.png", huge),
        fifo,
        large,
    };
    for (const QString& path : cases) {
        SCOPED_TRACE(path.toStdString());
        cover_ready(2, path);
        EXPECT_EQ(win._cover_source_pm.cacheKey(), good);
    }
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. Such a
    // worker would never end, so the wait has a time limit.
    EXPECT_TRUE(win._cover_loads->join_for(HANG_GUARD_SEC)) << "a cover read still holds a worker";
    // Without an active book nothing is taken either.
    tree()->setCurrentItem(nullptr);
    cover_ready(2, image("late.png", 30, 40));
    // Checks two things at once: the late cover was not taken, and clearing the selection had
    // already dropped the good one.
    EXPECT_TRUE(win._cover_source_pm.isNull());
}

TEST_F(BookLibraryCoverTest, AnotherBooksCoverIsClearedAtOnceWhenTheNewOneNeverComes) {
    choose("A", "One");
    cover_ready(1, image("one.png", 147, 200));
    auto* fade = static_cast<FadePixmapLabel*>(win.label_cover);
    fade->animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    ASSERT_TRUE(test::run_gui_until([&] { return !fade->fading(); }));
    ASSERT_FALSE(shown_cover().isNull());
    // The same book again keeps its cover while its request goes out.
    choose("A", "One");
    // Choosing the row that is already current changes no selection and so reaches no handler. The
    // direct call is what shows the same book a second time; `book(0)` is One.
    win._set_active_book(win._books->book(0));
    EXPECT_FALSE(shown_cover().isNull());
    // Another book whose cover never comes shows no cover, not the previous book's.
    choose("B", "Two");
    EXPECT_TRUE(shown_cover().isNull());
    EXPECT_TRUE(win._cover_source_pm.isNull());
    // Its own cover then fades in from empty.
    cover_ready(2, image("two.png", 147, 200, Qt::green));
    EXPECT_TRUE(fade->fading());
    // Uses `isHidden` because the window is never shown in this test: `isVisible` would be false
    // for any child, whatever the layer's own state.
    EXPECT_FALSE(fade->upper_layer()->isHidden());
}

TEST_F(BookLibraryCoverTest, ResizeRescalesFromTheSourceOnceWithoutAFade) {
    win.show();  // a hidden label gets its resize events only when shown
    choose("A", "One");
    cover_ready(1, image("one.png", 400, 400));
    auto* fade = static_cast<FadePixmapLabel*>(win.label_cover);
    fade->animation()->setCurrentTime(FadePixmapLabel::FADE_MS);
    ASSERT_TRUE(test::run_gui_until([&] { return !fade->fading(); }));
    // The size limits have to be opened first, or the resize below would be clamped to them and
    // the label would not become 100 x 300.
    fade->setMinimumSize(0, 0);
    fade->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    fade->resize(100, 300);
    EXPECT_FALSE(fade->fading());
    // Scaled anew from the 400 x 400 source: 100/400 is the smaller factor, hence 100 x 100.
    // Scaling the 147 x 147 already shown would lose detail with each resize.
    EXPECT_EQ(shown_cover().size(), QSize(100, 100));
    const auto key = win._cover_last_scaled_key;
    // A second event for the size the label already has; the unchanged key shows that the scaled
    // picture was kept.
    QResizeEvent same(QSize(100, 300), QSize(100, 300));
    QApplication::sendEvent(fade, &same);
    EXPECT_EQ(win._cover_last_scaled_key, key);
    // In the empty state a resize does nothing.
    tree()->setCurrentItem(tree()->topLevelItem(0));
    fade->resize(120, 120);
    EXPECT_TRUE(shown_cover().isNull());
}

TEST_F(BookLibraryCoverTest, TargetSizeFallsBackToMinimumsAndTheCoverAspect) {
    QLabel* l = win.label_cover;
    struct Case {
        QSize size, minimum, target;
    };
    // A missing side is worked out from the other by the aspect 0.737 and rounded to nearest: 80 /
    // 0.737 = 108.5 gives 109. In that fourth case Qt raises the width to the minimum on resize,
    // so the label is 80 wide already. With neither side known the result stays empty.
    const Case cases[] = {
        {{147, 200}, {0, 0}, {147, 200}},
        {{147, 0}, {0, 0}, {147, 199}},  // 147 / 0.737 = 199.46
        {{0, 200}, {0, 0}, {147, 200}},  // 200 * 0.737 = 147.4
        {{0, 0}, {80, 0}, {80, 109}},
        {{0, 0}, {0, 0}, {0, 0}},
    };
    for (const Case& c : cases) {
        l->setMinimumSize(c.minimum);
        l->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        l->resize(c.size);
        EXPECT_EQ(win._cover_target_size(), c.target) << c.size.width() << "x" << c.size.height();
    }
    // No usable size: the cover is shown unscaled.
    const QPixmap pm(33, 44);
    // Relies on the last case of the loop having left the label at 0 x 0 with no minimum; the
    // order of the two parts matters.
    EXPECT_EQ(win._scale_cover_pixmap(pm).size(), QSize(33, 44));
    EXPECT_TRUE(win._scale_cover_pixmap(QPixmap()).isNull());
}

// --- Commands -----------------------------------------------------------------------------------

TEST_F(BookLibraryWindowTest, CommandsNeedABookWithChaptersAndAddsCloseWhenAsked) {
    win.show();
    // No book, then a book without chapters: nothing goes out, the window stays.
    for (const char* b : {"pushButton_add_current", "pushButton_add_new", "pushButton_download_new"})
        QMetaObject::invokeMethod(button(b), "click");
    win._add_to_current();
    win.set_books(QVariantList{entry(1, "Empty", "A", 0), entry(2, "Full", "B", 2)});
    win._add_to_current();
    win._add_to_new();
    win._download_to_new();
    // Filling the catalogue made the book Empty active, which asks for its cover. Those requests
    // are taken out so that what remains would be a command.
    std::erase_if(sent, [](const Sent& s) { return s.cmd == QLatin1String("CMD_REQ_BOOK_COVER"); });
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(win.isVisible());

    tree()->setCurrentItem(row_of("B", "Full"));
    sent.clear();
    bool visible_at_emit = false;
    // Overwritten by each command, so the value checked at the end belongs to the last one, the
    // add that hides the window.
    QObject::connect(&win, &BookLibraryWindow::request_signal, &win, [&] { visible_at_emit = win.isVisible(); });
    QTest::mouseClick(button("pushButton_download_new"), Qt::LeftButton);
    EXPECT_TRUE(win.isVisible());  // a download closes the window only when it is done
    close_on_add()->setChecked(false);
    QTest::mouseClick(button("pushButton_add_current"), Qt::LeftButton);
    EXPECT_TRUE(win.isVisible());
    close_on_add()->setChecked(true);
    QTest::mouseClick(button("pushButton_add_new"), Qt::LeftButton);
    EXPECT_TRUE(visible_at_emit);  // the command leaves first, then the window hides
    EXPECT_FALSE(win.isVisible());
    ASSERT_EQ(sent.size(), 3u);
    const QVariantMap id{{"ID", qlonglong(2)}};
    EXPECT_EQ(sent[0].cmd, QStringLiteral("CMD_BOOK_DOWNLOAD_ADD_TO_NEW"));
    EXPECT_EQ(sent[1].cmd, QStringLiteral("CMD_BOOK_ADD_TO_CURRENT"));
    EXPECT_EQ(sent[2].cmd, QStringLiteral("CMD_BOOK_ADD_TO_NEW"));
    // The commands carry the uid alone; title and chapters are not sent along.
    for (const Sent& s : sent) EXPECT_EQ(s.args, id);
}

// --- Download progress ------------------------------------------------------------------------

class BookLibraryDownloadTest : public BookLibraryWindowTest {
protected:
    // The window is shown so that the tests can tell whether an end event closed it, and the cover
    // request for Five is cleared from the record.
    void SetUp() override {
        BookLibraryWindowTest::SetUp();
        win.set_books(QVariantList{entry(5, "Five", "A", 2)});
        win.show();
        sent.clear();
    }
    // Usable between a started event and its end; outside that span `_dl_dlg` is null and this
    // would go through a null pointer.
    QProgressBar* bar() { return win._dl_dlg->child<QProgressBar>("progressBar"); }
    QLabel* dlg_label(const char* name) { return win._dl_dlg->child<QLabel>(name); }
    std::vector<qint64> cancels() {
        std::vector<qint64> out;
        for (const Sent& s : sent)
            if (s.cmd == QLatin1String("CMD_BOOK_DOWNLOAD_CANCEL")) out.push_back(s.args.value("ID").toLongLong());
        return out;
    }
};

TEST_F(BookLibraryDownloadTest, StartedShowsABusyModalDialog) {
    win.on_book_download_started(5, 2);
    ASSERT_NE(win._dl_dlg, nullptr);
    EXPECT_EQ(win._dl_uid, 5);
    EXPECT_TRUE(win._dl_dlg->isVisible());
    EXPECT_EQ(win._dl_dlg->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(win._dl_dlg->windowTitle(), QStringLiteral("Vantoli - Downloading..."));
    // A progress bar whose minimum and maximum are both 0 shows the busy state without a
    // percentage. The table below uses the same sign.
    EXPECT_EQ(bar()->maximum(), 0);
    EXPECT_TRUE(dlg_label("text_label")->text().isEmpty());
}

TEST_F(BookLibraryDownloadTest, ProgressPercentTable) {
    win.on_book_download_started(5, 2);
    struct Case {
        const char* name;
        QVariantMap details;
        int maximum;
        int value;  // -1: not looked at
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The bar counts hundredths of a percent, so 12.5 becomes 1250, and halves go to the even
    // number: 0.015 is 1.5 and gives 2, 0.025 is 2.5 and gives 2 as well, 0.005 is 0.5 and gives
    // 0. Over 100 is capped and a null percent is 0. A negative, NaN or text percent, or a total
    // not marked as known, turns the bar busy.
    const Case cases[] = {
        {"unknown total", {{"percent", 50.0}}, 0, -1},
        {"total not known", {{"percent", 50.0}, {"total_bytes_known", false}}, 0, -1},
        {"none", {{"total_bytes_known", true}, {"percent", QVariant()}}, 10000, 0},
        {"150", {{"total_bytes_known", true}, {"percent", 150.0}}, 10000, 10000},
        {"-5", {{"total_bytes_known", true}, {"percent", -5.0}}, 0, -1},
        {"0.005", {{"total_bytes_known", true}, {"percent", 0.005}}, 10000, 0},
        {"0.015", {{"total_bytes_known", true}, {"percent", 0.015}}, 10000, 2},
        {"0.025", {{"total_bytes_known", true}, {"percent", 0.025}}, 10000, 2},
        {"12.5", {{"total_bytes_known", true}, {"percent", 12.5}}, 10000, 1250},
        {"integer", {{"total_bytes_known", true}, {"percent", 40}}, 10000, 4000},
        {"NaN", {{"total_bytes_known", true}, {"percent", nan}}, 0, -1},
        {"text", {{"total_bytes_known", true}, {"percent", "50"}}, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a full range and a value no case expects, so an update that left
        // the bar untouched would fail.
        bar()->setRange(0, 10000);
        bar()->setValue(777);
        win.on_book_download_progress(5, 1, 2, "download", c.details);
        EXPECT_EQ(bar()->maximum(), c.maximum);
        if (c.value >= 0) {
            EXPECT_EQ(bar()->value(), c.value);
        }
    }
}

TEST_F(BookLibraryDownloadTest, ProgressTextsAndEventsThatChangeNothing) {
    // Before any started event, nothing is tracked.
    win.on_book_download_progress(5, 1, 2, "download", {});
    EXPECT_EQ(win._dl_dlg, nullptr);
    win.on_book_download_started(5, 2);
    win.on_book_download_progress(5, 1, 2, "Chapter <b>1</b>",
                                  {{"line1", "1/2 - 3 MB of 9 MB"}, {"line2", "33% - 0:10 left"}});
    EXPECT_EQ(dlg_label("text_label")->text(), QStringLiteral("Chapter <b>1</b>"));
    EXPECT_EQ(dlg_label("text_label")->textFormat(), Qt::PlainText);
    EXPECT_EQ(dlg_label("label_download_line1")->text(), QStringLiteral("1/2 - 3 MB of 9 MB"));
    EXPECT_EQ(dlg_label("label_download_line2")->text(), QStringLiteral("33% - 0:10 left"));
    // Each update replaces all three texts: an empty stage becomes dashes, and a missing line is
    // blanked just like an empty one, so nothing stays from the update before.
    win.on_book_download_progress(5, 1, 2, "", {{"line2", ""}});
    EXPECT_EQ(dlg_label("text_label")->text(), QStringLiteral("---"));
    EXPECT_TRUE(dlg_label("label_download_line1")->text().isEmpty());
    EXPECT_TRUE(dlg_label("label_download_line2")->text().isEmpty());
    // Another uid's progress is not this dialog's.
    win.on_book_download_progress(6, 1, 2, "other", {{"line1", "x"}});
    EXPECT_EQ(dlg_label("text_label")->text(), QStringLiteral("---"));
    win.on_service_error("Something broke");
    // An error report during a download must not put a box over the dialog; a modal one would be
    // the active modal widget here.
    EXPECT_EQ(QApplication::activeModalWidget(), win._dl_dlg.data());
}

TEST_F(BookLibraryDownloadTest, EndEventsOfAnotherUidLeaveTheTrackedDownloadAlone) {
    win.on_book_download_started(5, 2);
    // The pointer turns null when the dialog is deleted, which lets the test tell a dialog that is
    // merely closed from one that is gone.
    const QPointer<BaseDialog> dlg = win._dl_dlg;
    win.on_book_download_done(9, "Other");
    win.on_book_download_canceled(9);
    EXPECT_EQ(win._dl_uid, 5);
    EXPECT_EQ(win._dl_dlg, dlg);
    EXPECT_TRUE(dlg->isVisible());
    // Another download's failure still says so, and still leaves this one tracked.
    QString shown;
    // Has to be set up before the failure is reported. The text format is recorded too, because
    // the message holds tags that must appear as typed.
    test::with_next_message_box([&](QMessageBox* box) {
        shown = box->windowTitle() + "|" + box->text() + "|" + QString::number(box->textFormat());
        box->accept();
    });
    win.on_book_download_failed(9, "<b>Disk full</b>");
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Download failed|<b>Disk full</b>|%1").arg(int(Qt::PlainText)));
    EXPECT_EQ(win._dl_uid, 5);
    ASSERT_TRUE(dlg);
    EXPECT_TRUE(dlg->isVisible());
    // Its own progress is still followed, its own end closes and deletes the dialog.
    win.on_book_download_progress(5, 1, 2, "still", {});
    EXPECT_EQ(dlg->child<QLabel>("text_label")->text(), QStringLiteral("still"));
    win.on_book_download_canceled(5);
    // Zero means that no download is tracked.
    EXPECT_EQ(win._dl_uid, 0);
    EXPECT_EQ(win._dl_dlg, nullptr);
    EXPECT_TRUE(win.isVisible());
    // The dialog is deleted through a deferred event, which does not run while the test body
    // executes, so it is delivered here by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dlg.isNull());
}

TEST_F(BookLibraryDownloadTest, FailureOfTheTrackedDownloadClosesItsDialogAndShowsTheBox) {
    win.on_book_download_started(5, 2);
    const QPointer<BaseDialog> dlg = win._dl_dlg;
    QString shown;
    bool dialog_hidden_first = false;
    test::with_next_message_box([&](QMessageBox* box) {
        shown = box->windowTitle() + "|" + box->text();
        // The dialog may be hidden or already deleted by the time the box is seen; either will do,
        // as long as it is not on the screen behind the box.
        dialog_hidden_first = !dlg || !dlg->isVisible();
        box->accept();
    });
    // The box waits without a loop of its own: the failure that follows, before it is answered,
    // joins it rather than opening a second box.
    win.on_book_download_failed(5, "");
    win.on_book_download_failed(8, "Disk full");
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    // The first failure had an empty message, so the standard sentence stands in for it, and the
    // second follows on a new line. The second uid was never tracked, yet its message is shown
    // too.
    EXPECT_EQ(shown, QStringLiteral("Download failed|Download failed\nDisk full"));
    EXPECT_TRUE(dialog_hidden_first);
    EXPECT_EQ(win._dl_uid, 0);
    EXPECT_TRUE(win.isVisible());
}

TEST_F(BookLibraryDownloadTest, DoneClosesTheDialogAndTheWindowWhenAsked) {
    for (bool close_box : {false, true}) {
        SCOPED_TRACE(close_box);
        win.show();
        close_on_add()->setChecked(close_box);
        win.on_book_download_started(5, 2);
        const QPointer<BaseDialog> dlg = win._dl_dlg;
        win.on_book_download_done(5, "Five");
        EXPECT_EQ(win._dl_uid, 0);
        EXPECT_EQ(win._dl_dlg, nullptr);
        EXPECT_TRUE(!dlg || !dlg->isVisible());
        // The window's fate follows the check box alone: with it off the window stays, with it on
        // the end of the download hides it.
        EXPECT_EQ(win.isVisible(), !close_box);
    }
}

TEST_F(BookLibraryDownloadTest, CancelHidesSendsTheTrackedUidAndWaitsForTheEnd) {
    win.on_book_download_started(5, 2);
    const QPointer<BaseDialog> dlg = win._dl_dlg;
    QTest::mouseClick(dlg->pushButton_cancel, Qt::LeftButton);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_EQ(cancels(), std::vector<qint64>{5});
    // Hiding does not delete the dialog: the pointer still works, and the disabled button keeps a
    // second cancel from being sent while the end event is awaited.
    EXPECT_EQ(dlg->child<QLabel>("text_label")->text(), QStringLiteral("Cancelling..."));
    EXPECT_FALSE(dlg->pushButton_cancel->isEnabled());
    EXPECT_EQ(win._dl_uid, 5);  // tracked until its end event
    win.on_book_download_canceled(5);
    EXPECT_EQ(win._dl_uid, 0);
    EXPECT_TRUE(win.isVisible());
    // Nothing tracked: a cancel sends nothing.
    win._download_cancel();
    EXPECT_EQ(cancels().size(), 1u);
}

TEST_F(BookLibraryDownloadTest, DismissingTheDialogSendsNoCancelAndDoneStillClosesTheWindow) {
    win.on_book_download_started(5, 2);
    const QPointer<BaseDialog> dlg = win._dl_dlg;
    // Escape dismisses the dialog without going through the cancel button, so the download goes on
    // and its later events must still find the dialog object.
    QTest::keyClick(dlg, Qt::Key_Escape);
    EXPECT_FALSE(dlg->isVisible());
    EXPECT_TRUE(cancels().empty());
    win.on_book_download_progress(5, 1, 2, "hidden", {});
    EXPECT_EQ(dlg->child<QLabel>("text_label")->text(), QStringLiteral("hidden"));
    win.on_book_download_done(5, "Five");
    // The box that closes the window is checked from the start, so the end of the download hides
    // the window even though the dialog had been dismissed.
    EXPECT_FALSE(win.isVisible());
}

TEST_F(BookLibraryDownloadTest, ASecondStartedEventReplacesAndClosesTheFirstDialog) {
    win.on_book_download_started(5, 2);
    const QPointer<BaseDialog> first = win._dl_dlg;
    win.on_book_download_started(6, 3);
    EXPECT_EQ(win._dl_uid, 6);
    ASSERT_NE(win._dl_dlg, nullptr);
    EXPECT_NE(win._dl_dlg, first);
    EXPECT_TRUE(!first || !first->isVisible());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    // The first dialog must also be gone from Qt's stack of modal windows, or it would go on
    // blocking input to its replacement.
    EXPECT_EQ(QApplication::activeModalWidget(), win._dl_dlg.data());
    win.on_book_download_progress(5, 1, 2, "old", {});
    EXPECT_TRUE(win._dl_dlg->child<QLabel>("text_label")->text().isEmpty());
}

TEST_F(BookLibraryDownloadTest, TheProgressUpdateRunsNoEventsOfItsOwn) {
    win.on_book_download_started(5, 2);
    // What is queued behind an update (the download's end, as the bus would deliver it) waits
    // until the update is over: the main loop runs it, not the update.
    bool inside = false, ended_inside = false;
    // A zero timer fires on the next pass of the event loop, so it runs as soon as anything
    // processes events.
    QTimer::singleShot(0, &win, [&] {
        ended_inside = inside;
        win.on_book_download_done(5, "Five");
    });
    // Brackets the call: if the update processed events itself, the timer would fire while the
    // flag is true and end the download, clearing the dialog that the update is still writing to.
    inside = true;
    win.on_book_download_progress(5, 1, 2, "download", {{"total_bytes_known", true}, {"percent", 50.0}});
    inside = false;
    EXPECT_EQ(win._dl_uid, 5);
    // 50 percent in hundredths is 5000, so the update was carried out in full before the queued
    // end ran.
    EXPECT_EQ(bar()->value(), 5000);
    ASSERT_TRUE(test::run_gui_until([&] { return win._dl_uid == 0; }));
    EXPECT_FALSE(ended_inside);
    EXPECT_EQ(win._dl_dlg, nullptr);
}

}  // namespace
}  // namespace vantoli
