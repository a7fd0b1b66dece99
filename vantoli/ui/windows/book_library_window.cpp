/*
 * Shows a book catalogue as a two-level tree, by author or by genre, with a search filter, a
 * details pane with a cover, and buttons that ask for a book to be added or downloaded. A new
 * catalogue, mode or search text ends in _populate_tree, which rebuilds the tree and makes its
 * first book current; the tree's selection signal then leads to _set_active_book, which fills the
 * details and requests the cover. Requests leave through request_signal with a command name and
 * the book's uid, and a cover or progress report that comes back for another uid is dropped. The
 * caches _haystacks, _title_order and _book_row_data are indexed by catalogue position, so they
 * must be cleared whenever _books is replaced.
 */
#include "vantoli/ui/windows/book_library_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QBoxLayout>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QUrl>
#include <algorithm>
#include <numeric>
#include <cmath>
#include <utility>

#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/widgets/safe_text_browser.h"
#include "vantoli/ui_bindings/core/ui_bus_router.h"

namespace vantoli {

namespace {

// The context must stay the one that the QT_TRANSLATE_NOOP entries below name; with another, their
// translations would not be found.
QString bl_tr(const char* text) { return QCoreApplication::translate("BookWindow", text); }

// Stands in the details while no book is active, and for a book whose page address is blank.
const QString kBlEmDash = QString(QChar(0x2014));

// Every book command of this window carries its uid this way, as a 64-bit number under "ID", so
// large uids are not cut.
QVariantMap bl_uid_args(std::int64_t uid) {
    return QVariantMap{{QStringLiteral("ID"), QVariant::fromValue<qlonglong>(uid)}};
}

// A book without a title is shown by its id, so that its row and heading are not blank.
QString bl_row_text(const BookItem& b) { return b.title.isEmpty() ? b.book_id : b.title; }

// The same fallback for a book still in the catalogue. The title is tested in its stored UTF-8
// form, so no QString is made just to see whether it is empty.
QString bl_row_text(const BookCatalogue& c, std::size_t i) {
    using T = BookCatalogue::Text;
    return c.utf8(i, T::Title).empty() ? c.text(i, T::Id) : c.text(i, T::Title);
}

// The lower-case form of `s`, as QString::toLower gives it; a text of ASCII alone (nearly every
// catalogue text) is lowered by a plain loop, several times faster than the Unicode tables.
QString bl_lower(const QString& s) {
    const char16_t* p = reinterpret_cast<const char16_t*>(s.utf16());
    const qsizetype n = s.size();
    bool upper = false;
    for (qsizetype i = 0; i < n; ++i) {
        // The first unit beyond ASCII gives the whole text to the Unicode conversion, since the
        // loop below knows A to Z alone.
        if (p[i] >= 0x80) return s.toLower();
        upper = upper || (p[i] >= u'A' && p[i] <= u'Z');
    }
    // With no capital in it the text is its own lower-case form; returning it shares its data and
    // allocates nothing.
    if (!upper) return s;
    // Left unfilled because the next loop writes each of the n units.
    QString out(n, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    // ASCII capitals lie 32 below their small letters: 'A' is 65 and becomes 97, 'a'.
    for (qsizetype i = 0; i < n; ++i) o[i] = (p[i] >= u'A' && p[i] <= u'Z') ? char16_t(p[i] + 32) : p[i];
    return out;
}

// A book's row: its text and its item data kept as the shared values they are, so a rebuild of
// thousands of rows allocates one object for each and frees one again, where the plain item
// makes lists for its texts and for its data. A book row never has children, which spares the
// tree's expand-all an expanded state for each of them.
class BlBookItem : public QTreeWidgetItem {
public:
    BlBookItem(const QString& text, const QVariant& data) : _text(text), _data(data) {
        setFlags(flags() | Qt::ItemNeverHasChildren);
    }

    // Display and edit text are one value, as in the plain item. Other roles and columns, such as
    // fonts or icons, are still answered by the base class.
    QVariant data(int column, int role) const override {
        if (column == 0) {
            if (role == Qt::DisplayRole || role == Qt::EditRole) return _text;
            if (role == Qt::UserRole) return _data;
        }
        return QTreeWidgetItem::data(column, role);
    }

    // Must take the same roles as data() does: a text or user value passed on to the base class
    // would be stored where data() does not look. An equal value returns early, so the view is not
    // told of a change that did not happen.
    void setData(int column, int role, const QVariant& value) override {
        if (column == 0 && (role == Qt::DisplayRole || role == Qt::EditRole)) {
            const QString text = value.toString();
            if (text == _text) return;
            _text = text;
            emitDataChanged();
            return;
        }
        if (column == 0 && role == Qt::UserRole) {
            if (value == _data) return;
            _data = value;
            emitDataChanged();
            return;
        }
        QTreeWidgetItem::setData(column, role, value);
    }

private:
    QString _text;
    QVariant _data;
};

// Names compare by their lower-case form, code point by code point (QString's own order compares
// UTF-16 units, which puts letters beyond the first plane before U+E000..U+FFFF).
QList<uint> bl_sort_key(const QString& s) { return bl_lower(s).toUcs4(); }

// The value labels of the details grid, in row order, beside their title labels and titles.
struct BlDetailRow {
    // The two label fields are object names of widgets in the form; the title is a source text,
    // translated when the labels are filled.
    const char* title_label;
    const char* title;
    const char* value_label;
};
// The first eight rows must keep the order of the values array in _set_active_book, which pairs
// them by index alone. The page row comes last because its label is filled by _show_page_link
// instead.
constexpr BlDetailRow kBlDetailRows[] = {
    {"label_author_title", QT_TRANSLATE_NOOP("BookWindow", "Author"), "label_author"},
    {"label_genres_title", QT_TRANSLATE_NOOP("BookWindow", "Genres"), "label_genres"},
    {"label_chapters_title", QT_TRANSLATE_NOOP("BookWindow", "Chapters"), "label_chapter_count"},
    {"label_reader_title", QT_TRANSLATE_NOOP("BookWindow", "Reader"), "label_reader"},
    {"label_duration_title", QT_TRANSLATE_NOOP("BookWindow", "Duration"), "label_duration"},
    {"label_annotation_author_title", QT_TRANSLATE_NOOP("BookWindow", "Annotation"), "label_annotation_author"},
    {"label_cover_artist_title", QT_TRANSLATE_NOOP("BookWindow", "Cover artist"), "label_cover_artist"},
    {"label_sound_title", QT_TRANSLATE_NOOP("BookWindow", "Sound"), "label_sound"},
    {"label_page_title", QT_TRANSLATE_NOOP("BookWindow", "Page"), "label_page_url"},
};

// A completion from the details, or none when the bar should be busy: the total must be known and
// the value a number (text and NaN are not) at or above 0.
std::optional<double> bl_known_percent(const QVariantMap& details) {
    if (!details.value(QStringLiteral("total_bytes_known")).toBool()) return std::nullopt;
    const QVariant v = details.value(QStringLiteral("percent"));
    // A missing or null percent counts as 0, so a download with a known total starts with an empty
    // bar instead of a busy one.
    double p = 0.0;
    if (v.isValid() && !v.isNull()) {
        switch (v.typeId()) {
            case QMetaType::Double:
            case QMetaType::Float:
            case QMetaType::Int:
            case QMetaType::UInt:
            case QMetaType::LongLong:
            case QMetaType::ULongLong:
                p = v.toDouble();
                break;
            default:
                return std::nullopt;
        }
    }
    // Written as a negation for NaN: each comparison with NaN is false, so this test refuses it,
    // while p < 0.0 would let it through.
    if (!(p >= 0.0)) return std::nullopt;
    // Capped so that the bar's value cannot pass its maximum: 100.4 gives 100.
    return std::min(p, 100.0);
}

}  // namespace

// The order of steps matters. The cover label is exchanged before a cover is set on it; the mode
// box is filled before its signal is connected, so filling it starts no rebuild; and the signals
// are connected before the tree is filled, so that selecting the first book also fills the
// details.
BookLibraryWindow::BookLibraryWindow(QList<BookItem> books, QWidget* parent)
    : BaseWindow(QStringLiteral("book_library"),
                 QCoreApplication::translate("MainWindowMenu", "Online Dunvik Book Library"), parent) {
    // The style sheets give the window, by this name, the main window's background.
    setObjectName(QStringLiteral("BookLibraryWindow"));
    setWindowFlag(Qt::Window, true);
    // Closing only hides the window, so the catalogue and a tracked download live on until it is
    // shown again.
    setAttribute(Qt::WA_DeleteOnClose, false);
    _cover_loads = std::make_unique<BackgroundLoad>(this, "picture-load");
    _books = BookCatalogue::from_books(books);
    _ensure_fade_cover_label();
    if (auto* mode = child<QComboBox>(QStringLiteral("comboBox_mode"))) {
        mode->clear();
        // The mode is kept as item data, apart from the translated text, so _current_mode does not
        // depend on the language.
        mode->addItem(bl_tr("Group by authors"), QStringLiteral("authors"));
        mode->addItem(bl_tr("Group by genres"), QStringLiteral("genres"));
        mode->setCurrentIndex(0);
    }
    if (auto* box = child<QCheckBox>(QStringLiteral("checkBox_close_on_add"))) box->setChecked(true);
    _init_translatable_labels();
    _wire_signals();
    _populate_tree(QStringLiteral("authors"));
    // The page is of fixed size: the window is that and its frame, whatever part of a small
    // screen that takes.
    resize(minimumSize() + QSize(WIDTH_CORRECT, HEADER_HEIGHT_CORRECT));
}

// Called once, from the constructor: a second call would connect the handlers again and run each
// of them twice per signal. A widget that the form lacks is passed over.
void BookLibraryWindow::_wire_signals() {
    if (auto* mode = child<QComboBox>(QStringLiteral("comboBox_mode")))
        connect(mode, &QComboBox::currentIndexChanged, this, &BookLibraryWindow::_on_mode_changed);
    if (auto* search = child<QLineEdit>(QStringLiteral("lineEdit_search")))
        connect(search, &QLineEdit::textChanged, this, &BookLibraryWindow::_on_search_changed);
    if (auto* tree = child<QTreeWidget>(QStringLiteral("treeWidget")))
        connect(tree, &QTreeWidget::itemSelectionChanged, this, &BookLibraryWindow::_on_tree_selection_changed);
    if (auto* b = child<QPushButton>(QStringLiteral("pushButton_add_current")))
        connect(b, &QPushButton::clicked, this, &BookLibraryWindow::_add_to_current);
    if (auto* b = child<QPushButton>(QStringLiteral("pushButton_add_new")))
        connect(b, &QPushButton::clicked, this, &BookLibraryWindow::_add_to_new);
    if (auto* b = child<QPushButton>(QStringLiteral("pushButton_download_new")))
        connect(b, &QPushButton::clicked, this, &BookLibraryWindow::_download_to_new);
    // The link and the description's links leave through the one opener that takes web
    // addresses only; the form lets neither open anything by itself.
    if (auto* page = child<QLabel>(QStringLiteral("label_page_url")))
        connect(page, &QLabel::linkActivated, this, [this](const QString& link) { open_web_link(QUrl(link), _logger); });
}

// Sets the texts and formats that do not depend on the selected book; the values come later, from
// _set_active_book or _apply_empty_state.
void BookLibraryWindow::_init_translatable_labels() {
    for (const BlDetailRow& row : kBlDetailRows)
        if (auto* label = child<QLabel>(QString::fromLatin1(row.title_label))) label->setText(bl_tr(row.title));
    // Catalogue texts are shown as they are, never as markup.
    if (auto* label = child<QLabel>(QStringLiteral("label_book_title"))) label->setTextFormat(Qt::PlainText);
    for (const BlDetailRow& row : kBlDetailRows) {
        // The page label switches between plain and rich text with its content, so its format is
        // set together with its text.
        if (QLatin1String(row.value_label) == QLatin1String("label_page_url")) continue;
        if (auto* label = child<QLabel>(QString::fromLatin1(row.value_label))) label->setTextFormat(Qt::PlainText);
    }
}

// --- Catalogue and tree ---------------------------------------------------------------------

void BookLibraryWindow::set_books(const QVariant& raw_books) {
    // A value that already holds a shared catalogue is adopted as it is; anything else is read as
    // a list of book entries and built into a new catalogue.
    if (BookCatalogueRef shared = catalogue_in(raw_books)) {
        _books = std::move(shared);
    } else {
        QVariantList list;
        if (raw_books.isValid() && !raw_books.isNull()) {
            try {
                list = ui_values::to_list(raw_books);
            } catch (...) {
                // A value that cannot be read as a list gives an empty catalogue, not the previous
                // one.
                list.clear();
            }
        }
        BookCatalogue::Builder books;
        for (const QVariant& entry : list) {
            try {
                books.add(book_from_dict(entry));
            } catch (...) {
                // An entry that is no book is left out; the others are still shown.
            }
        }
        _books = books.finish();
    }
    // Cleared even when the new catalogue has as many books as the old: _populate_tree compares
    // sizes only, and would otherwise search and sort the new books by the old ones' texts.
    _haystacks.clear();  // made again by the first search
    _title_order.clear();  // made again by the first tree
    _book_row_data.clear();
    // With no previous uid, the next book made active clears the cover, even if it has the same
    // uid as the one shown before.
    _active_book.reset();
    _populate_tree(_current_mode());
}

// Makes one lower-case text per book, at the book's catalogue position, so that a search is a
// plain substring test. The fields are joined by spaces, so a query may run across two of them:
// title "Red Hill" and author "Moss" give "red hill moss ...", which "hill moss" finds.
void BookLibraryWindow::_index_books() {
    using T = BookCatalogue::Text;
    const BookCatalogue& books = *_books;
    _haystacks.clear();
    _haystacks.reserve(books.size());
    // Joined as the catalogue keeps them, in UTF-8, and made a text once.
    std::string text;
    for (std::size_t i = 0; i < books.size(); ++i) {
        text.clear();
        text += books.utf8(i, T::Title);
        text += ' ';
        text += books.utf8(i, T::Author);
        text += ' ';
        for (std::size_t k = 0; k < books.genre_count(i); ++k) {
            // A comma goes before each genre but the first: two genres a and b become "a,b".
            if (k) text += ',';
            text += books.genre_utf8(i, k);
        }
        // Together with title, author and genres these are the fields a search looks at; a new
        // searchable field has to be added here.
        for (const T part : {T::Description, T::Reader, T::Duration, T::AnnotationAuthor, T::CoverArtist, T::Sound}) {
            text += ' ';
            text += books.utf8(i, part);
        }
        // Lowered by the same function as the query in _populate_tree; the two must agree, or
        // letters that differ only in case would not match.
        _haystacks.push_back(bl_lower(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))));
    }
}

// Falls back to "authors" when the box is missing or has no current item.
QString BookLibraryWindow::_current_mode() const {
    auto* mode = child<QComboBox>(QStringLiteral("comboBox_mode"));
    const QString data = mode ? mode->currentData().toString() : QString();
    return data.isEmpty() ? QStringLiteral("authors") : data;
}

// Rebuilds the whole tree from the catalogue: books are taken in title order, filtered, put into
// groups, and the groups sorted and turned into rows. Books are handled as catalogue positions
// throughout. By genre, a book gets a row under each of its genres, so there may be more rows than
// books.
void BookLibraryWindow::_populate_tree(const QString& mode) {
    auto* tree = child<QTreeWidget>(QStringLiteral("treeWidget"));
    if (!tree) return;
    // Deletes all earlier items, so no item pointer may be kept across a rebuild.
    tree->clear();
    auto* search = child<QLineEdit>(QStringLiteral("lineEdit_search"));
    // The query is not trimmed: a single space is a search too, and it matches every book because
    // the joined texts contain spaces.
    const QString q = search ? bl_lower(search->text()) : QString();
    // Held for the rebuild: the selection handler it runs may not replace it, but a reference
    // into a catalogue let go would dangle.
    const BookCatalogueRef held = _books;
    const BookCatalogue& books = *held;
    const std::size_t n_books = books.size();
    // The search texts are made only once there is a query, so showing the full list does not pay
    // for them.
    if (!q.isEmpty() && _haystacks.size() != n_books) _index_books();
    // Any mode other than "genres" groups by author.
    const bool by_genre = mode == QLatin1String("genres");
    const QString unknown = bl_tr("(unknown)");
    const QString no_genre = bl_tr("(no genre)");

    // Invalid records of the right number; the row loop below fills each one when it first needs
    // it.
    if (_book_row_data.size() != n_books) _book_row_data.assign(n_books, BookRowData{});
    // The title order does not depend on mode or query, so it is computed once per catalogue and
    // typing in the search field reuses it. The sort keys are needed only for the sort and are
    // dropped after it.
    if (_title_order.size() != n_books) {
        std::vector<QList<uint>> title_keys;
        title_keys.reserve(n_books);
        for (std::size_t i = 0; i < n_books; ++i) title_keys.push_back(bl_sort_key(books.text(i, BookCatalogue::Text::Title)));
        _title_order.resize(title_keys.size());
        std::iota(_title_order.begin(), _title_order.end(), 0);
        // Stable, so books with equal title keys stay in catalogue order.
        std::stable_sort(_title_order.begin(), _title_order.end(), [&](int a, int b) {
            return title_keys[static_cast<std::size_t>(a)] < title_keys[static_cast<std::size_t>(b)];
        });
    }

    // Groups of equal sort keys keep the order of their first books in the catalogue.
    struct Group {
        QString name;
        QList<uint> key;
        int first_book;
        std::vector<int> books;
    };
    std::vector<Group> groups;
    // Maps a group's name to its position in groups. A pointer would not do, since push_back may
    // move the groups.
    QHash<QString, std::size_t> index;
    auto add = [&](const QString& name, int book) {
        // Groups are told apart by exact name: "Poems" and "poems" are two groups, although their
        // sort keys are equal.
        auto it = index.find(name);
        if (it == index.end()) {
            // The size before the push_back is the position the new group is about to get.
            it = index.insert(name, groups.size());
            groups.push_back(Group{name, bl_sort_key(name), book, {}});
        }
        Group& g = groups[*it];
        // Books arrive by title, not by position, so the lowest position has to be tracked: books
        // 7, 2 and 5 arriving in this order leave 2.
        g.first_book = std::min(g.first_book, book);
        g.books.push_back(book);
    };
    // In title order, so each group's books come out sorted by title.
    for (const int i : _title_order) {
        const auto at = static_cast<std::size_t>(i);
        if (!q.isEmpty() && !_haystacks[at].contains(q)) continue;
        if (by_genre) {
            const std::size_t n_genres = books.genre_count(at);
            // A book without genres would otherwise have no row in this mode.
            if (n_genres == 0) add(no_genre, i);
            for (std::size_t k = 0; k < n_genres; ++k) {
                const QString g = books.genre(at, k);
                // An empty genre name joins the same group as books with no genre, so no group has
                // a blank heading.
                add(g.isEmpty() ? no_genre : g, i);
            }
        } else {
            const QString author = books.text(at, BookCatalogue::Text::Author);
            add(author.isEmpty() ? unknown : author, i);
        }
    }
    // Two keys are equal when neither is less than the other; only then does the position of the
    // first book decide.
    std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
        return a.key < b.key || (!(b.key < a.key) && a.first_book < b.first_book);
    });

    // Made once, outside the loops, so that the rows share these values.
    const QString kind = QStringLiteral("kind");
    const QVariant group_kind = QStringLiteral("group");
    const QVariant book_kind = QStringLiteral("book");
    const QVariant mode_value = by_genre ? QStringLiteral("genres") : QStringLiteral("authors");
    QList<QTreeWidgetItem*> top;
    top.reserve(static_cast<qsizetype>(groups.size()));
    for (const Group& g : groups) {
        auto* row = new QTreeWidgetItem(QStringList{g.name});
        // The kind tells a heading from a book; _on_tree_selection_changed shows no details for a
        // row that is not a "book".
        row->setData(0, Qt::UserRole,
                     QVariantMap{{kind, group_kind},
                                 {QStringLiteral("mode"), mode_value},
                                 {QStringLiteral("key"), g.name}});
        QList<QTreeWidgetItem*> children;
        children.reserve(static_cast<qsizetype>(g.books.size()));
        for (int i : g.books) {
            const auto at = static_cast<std::size_t>(i);
            const std::int64_t uid = books.uid(at);
            // One shared record per book, made once: a rebuild then allocates (and the next one
            // frees) no map per row.
            BookRowData& data = _book_row_data[at];
            // Also made again if the uid at this position differs, so a row cannot carry another
            // book's uid.
            if (!data.value.isValid() || data.uid != uid) {
                data.uid = uid;
                data.value = QVariantMap{{kind, book_kind}, {QStringLiteral("uid"), QVariant::fromValue<qlonglong>(uid)}};
            }
            children.append(new BlBookItem(bl_row_text(books, at), data.value));
        }
        // The children are attached while the group is still outside the tree, and all groups go
        // in with one call, so the view is not told of each row separately. From then on the tree
        // owns the items.
        row->addChildren(children);
        top.append(row);
    }
    tree->addTopLevelItems(top);
    tree->expandAll();
    // Making the row current also selects it, which runs _on_tree_selection_changed and so fills
    // the details. A search without a match leaves no row to select.
    if (QTreeWidgetItem* first = _find_first_book_item()) {
        tree->setCurrentItem(first);
        tree->scrollToItem(first);
    }
}

// Looks through the groups in display order and returns their first row of kind "book", or null
// for a missing or empty tree.
QTreeWidgetItem* BookLibraryWindow::_find_first_book_item() const {
    auto* tree = child<QTreeWidget>(QStringLiteral("treeWidget"));
    if (!tree) return nullptr;
    for (int t = 0; t < tree->topLevelItemCount(); ++t) {
        QTreeWidgetItem* group = tree->topLevelItem(t);
        for (int c = 0; c < group->childCount(); ++c) {
            QTreeWidgetItem* item = group->child(c);
            if (item->data(0, Qt::UserRole).toMap().value(QStringLiteral("kind")).toString() == QLatin1String("book"))
                return item;
        }
    }
    return nullptr;
}

// The index is not used: the mode is read from the box's item data.
void BookLibraryWindow::_on_mode_changed(int) { _populate_tree(_current_mode()); }

// Runs on each change of the text, which is why the lowered texts, the title order and the row
// records are kept between rebuilds.
void BookLibraryWindow::_on_search_changed(const QString&) { _populate_tree(_current_mode()); }

// Turns the current row into the active book. No row, a group heading, or a uid that the catalogue
// does not have empties the details.
void BookLibraryWindow::_on_tree_selection_changed() {
    auto* tree = child<QTreeWidget>(QStringLiteral("treeWidget"));
    QTreeWidgetItem* item = tree ? tree->currentItem() : nullptr;
    if (!item) {
        _set_active_book(std::nullopt);
        return;
    }
    const QVariantMap data = item->data(0, Qt::UserRole).toMap();
    if (data.value(QStringLiteral("kind")).toString() != QLatin1String("book")) {
        _set_active_book(std::nullopt);
        return;
    }
    const qlonglong uid = data.value(QStringLiteral("uid")).toLongLong();
    const std::optional<std::size_t> at = _books->index_of(uid);
    // The active book is held as a BookItem of its own, so it stays valid when the catalogue is
    // replaced.
    _set_active_book(at ? std::optional<BookItem>(_books->book(*at)) : std::nullopt);
}

// Gives the text for one detail. Null, false, zero and blank text all count as not given: "  "
// becomes the "Not provided" text, while " 3 h " is shown as "3 h".
QString BookLibraryWindow::_display_value(const QVariant& value) {
    bool empty = !value.isValid() || value.isNull();
    if (!empty && value.typeId() == QMetaType::Bool) empty = !value.toBool();
    if (!empty && (value.typeId() == QMetaType::Int || value.typeId() == QMetaType::LongLong ||
                   value.typeId() == QMetaType::Double))
        empty = value.toDouble() == 0.0;
    const QString text = empty ? QString() : value.toString().trimmed();
    return text.isEmpty() ? bl_tr("Not provided") : text;
}

// --- Details and cover ----------------------------------------------------------------------

void BookLibraryWindow::_set_active_book(const std::optional<BookItem>& book) {
    // Read before _active_book is overwritten, since the test for a change of book below needs
    // both.
    const std::optional<std::int64_t> previous_uid =
        _active_book ? std::optional<std::int64_t>(_active_book->uid) : std::nullopt;
    _active_book = book;
    if (!book) {
        _apply_empty_state();
        return;
    }
    // Another book's cover would stand for this one if its own never came: clear it now, so a
    // cover that does come fades in from empty.
    if (previous_uid != book->uid) _set_cover_pixmap(QPixmap(), false);
    // Sent after _active_book is set, so that a cover delivered while the signal is still being
    // handled passes the uid test in on_cover_ready. It is sent even when the same book is
    // selected again.
    Q_EMIT request_signal(QStringLiteral("CMD_REQ_BOOK_COVER"), bl_uid_args(book->uid));
    // The emit runs the command adapter; nothing it does may change what this call shows.
    const BookItem& b = *book;
    if (auto* l = child<QLabel>(QStringLiteral("label_book_title"))) l->setText(bl_row_text(b));
    // In the order of kBlDetailRows. The chapter count bypasses _display_value, so a book without
    // chapters shows 0 and not "Not provided".
    const QString values[] = {
        _display_value(b.author),
        _display_value(b.genres.join(QStringLiteral(", "))),
        QString::number(b.chapters.size()),
        _display_value(b.reader),
        _display_value(b.duration),
        _display_value(b.annotation_author),
        _display_value(b.cover_artist),
        _display_value(b.sound),
    };
    // Runs over the eight values, not the nine rows, which leaves the page label to
    // _show_page_link.
    for (std::size_t i = 0; i < std::size(values); ++i)
        if (auto* l = child<QLabel>(QString::fromLatin1(kBlDetailRows[i].value_label))) l->setText(values[i]);
    _show_page_link(b.page_url);
    if (auto* desc = child<QTextBrowser>(QStringLiteral("textBrowser_desc"))) desc->setText(b.description);
    // Without chapters there is nothing to add or download; _emit_book_command makes the same test
    // before it sends a command.
    const bool has_chapters = !b.chapters.isEmpty();
    for (const char* name : {"pushButton_add_current", "pushButton_add_new", "pushButton_download_new"})
        if (auto* button = child<QPushButton>(QString::fromLatin1(name))) button->setEnabled(has_chapters);
}

// Shows the address in one of three ways: a dash when blank, plain text when it is not a web
// address, a link otherwise. The format is set before the text each time, because the label may
// still have the other format from the book before.
void BookLibraryWindow::_show_page_link(const QString& page_url) {
    auto* label = child<QLabel>(QStringLiteral("label_page_url"));
    if (!label) return;
    const QString p = page_url.trimmed();
    if (p.isEmpty()) {
        label->setTextFormat(Qt::PlainText);
        label->setText(kBlEmDash);
        return;
    }
    const QUrl url(p);
    const QString s = url.toString();
    // Only a web address becomes a link; anything else (javascript:, file:, ...) stays text.
    if (!is_web_link(url)) {
        label->setTextFormat(Qt::PlainText);
        // A text that QUrl cannot parse gives an empty string; the trimmed original is shown then.
        label->setText(s.isEmpty() ? p : s);
        return;
    }
    // Escaped because it is placed both in a quoted attribute and in the link's text: "?a=1&b=2"
    // becomes "?a=1&amp;b=2", and a quote mark cannot end the attribute.
    const QString e = s.toHtmlEscaped();
    label->setTextFormat(Qt::RichText);
    label->setText(QStringLiteral("<a href=\"") + e +
                   QStringLiteral("\"><span style=\"font-weight:700; text-decoration: underline; "
                                  "color:#b45a00;\">") +
                   e + QStringLiteral("</span></a>"));
}

// The counterpart of _set_active_book for no book: it resets the same widgets, so a detail added
// there has to be cleared here as well.
void BookLibraryWindow::_apply_empty_state() {
    _set_cover_pixmap(QPixmap(), false);
    if (auto* l = child<QLabel>(QStringLiteral("label_book_title"))) l->setText(bl_tr("No book selected"));
    for (const BlDetailRow& row : kBlDetailRows) {
        if (auto* l = child<QLabel>(QString::fromLatin1(row.value_label))) {
            // The label may still be in rich text from the last book's link.
            if (QLatin1String(row.value_label) == QLatin1String("label_page_url")) l->setTextFormat(Qt::PlainText);
            l->setText(kBlEmDash);
        }
    }
    if (auto* page = child<QLabel>(QStringLiteral("label_page_url"))) {
        QPalette pal = page->palette();
        // The role is asked of the label because it is the one its text is drawn with. The palette
        // stays on the label when a book is selected later.
        pal.setColor(QPalette::All, page->foregroundRole(), QColor(0x9a, 0x9a, 0x9a));
        pal.setColor(QPalette::All, QPalette::Link, QColor(0xed, 0xed, 0xed));
        pal.setColor(QPalette::All, QPalette::LinkVisited, QColor(0xcf, 0xcf, 0xcf));
        page->setPalette(pal);
    }
    if (auto* desc = child<QTextBrowser>(QStringLiteral("textBrowser_desc"))) desc->setText(QString());
    for (const char* name : {"pushButton_add_current", "pushButton_add_new", "pushButton_download_new"})
        if (auto* button = child<QPushButton>(QString::fromLatin1(name))) button->setEnabled(false);
}

// Takes a cover for the active book only; one that arrives after the selection has moved on is
// ignored.
void BookLibraryWindow::on_cover_ready(std::int64_t book_uid, const QString& cache_path) {
    if (!_active_book || _active_book->uid != book_uid || cache_path.isEmpty()) return;
    // Read and decoded on a worker, the format from the contents; a file that is no picture (or
    // too large, or past the readers' allocation limit) reads as null and is dropped.
    _cover_loads->load_picture(cache_path, QSize(), [this, book_uid](const QImage& image) {
        try {
            // Tested again because another book may have become active while the file was being
            // read; without this the late picture would appear beside the wrong details.
            if (!_active_book || _active_book->uid != book_uid || image.isNull()) return;
            // The worker hands over a QImage, which may be used on any thread; a QPixmap belongs
            // to the GUI thread, so it is made here.
            const QPixmap pm = QPixmap::fromImage(image);
            if (pm.isNull()) return;
            _set_cover_pixmap(pm, true);
        } catch (...) {
            // One bad cover never breaks the window.
        }
    });
}

// Identifies one scaling result by the source picture and the label's size. If both are unchanged,
// eventFilter need not scale again.
BookLibraryWindow::ScaledCoverKey BookLibraryWindow::_scaled_key() const {
    const qint64 image_key = _cover_source_pm.isNull() ? 0 : _cover_source_pm.cacheKey();
    return {image_key, label_cover ? label_cover->width() : 0, label_cover ? label_cover->height() : 0};
}

// Uses the label's size when it has one. Before layout a missing side is taken from the minimum
// size, and if one is still missing it follows from the other by the width-to-height ratio: with a
// ratio of 0.5, a width of 100 would give a height of 200. The result is empty if neither side is
// known.
QSize BookLibraryWindow::_cover_target_size() const {
    if (!label_cover) return QSize();
    int w = label_cover->width();
    int h = label_cover->height();
    if (w > 0 && h > 0) return {w, h};
    if (w <= 0) w = label_cover->minimumWidth();
    if (h <= 0) h = label_cover->minimumHeight();
    if (w > 0 && h <= 0) h = std::max(1, static_cast<int>(std::nearbyint(w / DEFAULT_COVER_ASPECT)));
    if (h > 0 && w <= 0) w = std::max(1, static_cast<int>(std::nearbyint(h * DEFAULT_COVER_ASPECT)));
    return {std::max(0, w), std::max(0, h)};
}

// Fits the picture inside the target without distortion, so one side may stay smaller: 600 x 900
// in a 200 x 200 label becomes 133 x 200. With no usable target the picture is returned unscaled.
QPixmap BookLibraryWindow::_scale_cover_pixmap(const QPixmap& pm) const {
    if (pm.isNull()) return QPixmap();
    const QSize target = _cover_target_size();
    if (target.isEmpty()) return pm;
    return pm.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

// Keeps the unscaled picture beside the shown one, so that each later resize scales from the
// source and quality is not lost step by step. A null picture clears the cover.
void BookLibraryWindow::_set_cover_pixmap(const QPixmap& pm, bool animate) {
    _cover_source_pm = pm.isNull() ? QPixmap() : pm;
    const QPixmap scaled = _scale_cover_pixmap(_cover_source_pm);
    // Recorded for eventFilter, which then skips a resize event that would lead to the same
    // result.
    _cover_last_scaled_key = _scaled_key();
    if (!label_cover) return;
    if (auto* fade = qobject_cast<FadePixmapLabel*>(label_cover)) {
        if (animate)
            fade->fadeToPixmap(scaled);
        else
            fade->setPixmap(scaled);
    } else {
        label_cover->setPixmap(scaled);
    }
}

// Puts a cross-fading label in the place of the form's plain one, taking over its name, size
// limits, style and tool tip so that layout and name-based lookups and styles still fit. If the
// form already has such a label, it is adopted.
void BookLibraryWindow::_ensure_fade_cover_label() {
    auto* old = child<QLabel>(QStringLiteral("label_cover"));
    if (!old) return;
    if (auto* fade = qobject_cast<FadePixmapLabel*>(old)) {
        fade->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        fade->setScaledContents(false);
        fade->installEventFilter(this);
        label_cover = fade;
        return;
    }
    // Set first so that the old label still serves if it has no parent to put a new one into.
    label_cover = old;
    QWidget* parent = old->parentWidget();
    if (!parent) return;
    auto* fresh = new FadePixmapLabel(parent);
    fresh->setObjectName(old->objectName().isEmpty() ? QStringLiteral("label_cover") : old->objectName());
    fresh->setSizePolicy(old->sizePolicy());
    fresh->setMinimumSize(old->minimumSize());
    fresh->setMaximumSize(old->maximumSize());
    fresh->setContentsMargins(old->contentsMargins());
    fresh->setStyleSheet(old->styleSheet());
    fresh->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    fresh->setScaledContents(false);
    fresh->setToolTip(old->toolTip());
    fresh->setWhatsThis(old->whatsThis());
    // replaceWidget returns the layout item of the replaced widget, which then belongs to the
    // caller; deleting it prevents a leak.
    if (QLayout* layout = parent->layout()) delete layout->replaceWidget(old, fresh);
    old->hide();
    old->setParent(nullptr);
    delete old;
    label_cover = fresh;
    // The old label is deleted by now, so its name is registered again for the new one.
    _named.insert(fresh->objectName(), fresh);
    fresh->installEventFilter(this);
}

// Rescales the cover when its label changes size. The event is passed to the base class in each
// case, so the label still handles its own resize.
bool BookLibraryWindow::eventFilter(QObject* obj, QEvent* event) {
    if (label_cover && obj == label_cover && event->type() == QEvent::Resize && !_cover_source_pm.isNull()) {
        const ScaledCoverKey key = _scaled_key();
        if (key != _cover_last_scaled_key) {
            // Stored before the pixmap is set: should that cause another resize to the same size,
            // the comparison above ends it there.
            _cover_last_scaled_key = key;
            try {
                // No fade: a resize follows the window at once. (QLabel's setPixmap is not
                // virtual: the cross-fading label must be called as itself.)
                const QPixmap scaled = _scale_cover_pixmap(_cover_source_pm);
                if (auto* fade = qobject_cast<FadePixmapLabel*>(label_cover))
                    fade->setPixmap(scaled);
                else
                    label_cover->setPixmap(scaled);
            } catch (...) {
                // The event goes on to the label in any case.
            }
        }
    }
    return BaseWindow::eventFilter(obj, event);
}

// --- Commands and download progress ---------------------------------------------------------

void BookLibraryWindow::_emit_book_command(const char* cmd, bool then_close) {
    if (!_active_book || _active_book->chapters.isEmpty()) return;
    // Sent before the window may close, while the active book is certain to be the one the user
    // chose.
    Q_EMIT request_signal(QString::fromLatin1(cmd), bl_uid_args(_active_book->uid));
    if (!then_close) return;
    auto* box = child<QCheckBox>(QStringLiteral("checkBox_close_on_add"));
    // A form without the check box keeps the window open.
    if (box && box->isChecked()) close();
}

void BookLibraryWindow::_add_to_current() { _emit_book_command("CMD_BOOK_ADD_TO_CURRENT", true); }

void BookLibraryWindow::_add_to_new() { _emit_book_command("CMD_BOOK_ADD_TO_NEW", true); }

// Does not close the window at once, unlike the two above: on_book_download_done does that when
// the download has ended.
void BookLibraryWindow::_download_to_new() { _emit_book_command("CMD_BOOK_DOWNLOAD_ADD_TO_NEW", false); }

// Forgets the tracked download and, if asked, closes its dialog. The members are reset first and
// the dialog kept in a local pointer, so code that runs during close() already finds nothing
// tracked. A uid of 0 means that no download is tracked.
void BookLibraryWindow::_end_tracking(bool close_dialog) {
    QPointer<BaseDialog> dlg = _dl_dlg;
    _dl_dlg = nullptr;
    _dl_uid = 0;
    if (close_dialog && dlg) {
        dlg->close();
        // Later: this may run under one of the dialog's own signals.
        dlg->deleteLater();
    }
}

void BookLibraryWindow::on_book_download_started(std::int64_t book_uid, std::int64_t) {
    // A new download takes over the screen: an earlier dialog must not stay up, modal, for good.
    if (QPointer<BaseDialog> earlier = _dl_dlg) {
        _dl_dlg = nullptr;
        earlier->close();
        earlier->deleteLater();
    }
    // Set outside the try block: if the dialog cannot be shown, the download is still tracked and
    // its end is still recognised.
    _dl_uid = book_uid;
    try {
        auto* dlg = new BaseDialog(bl_tr("Downloading..."), QStringLiteral("progress_dialog"), this);
        _dl_dlg = dlg;
        dlg->setWindowModality(Qt::ApplicationModal);
        // A range of 0 to 0 makes the bar a busy indicator, until a progress report brings a known
        // percentage.
        if (auto* bar = dlg->child<QProgressBar>(QStringLiteral("progressBar"))) bar->setRange(0, 0);
        for (const char* name : {"text_label", "label_download_line1", "label_download_line2"}) {
            if (auto* label = dlg->child<QLabel>(QString::fromLatin1(name))) {
                label->setTextFormat(Qt::PlainText);
                label->clear();
            }
        }
        if (auto* cancel = dlg->child<QPushButton>(QStringLiteral("pushButton_cancel")))
            connect(cancel, &QPushButton::clicked, this, &BookLibraryWindow::_download_cancel);
        dlg->show();
    } catch (...) {
        // The download goes on without its dialog; its end is still told.
        log_current_error(_logger, LogLevel::Warning, "BookLibraryWindow: ", "the download dialog could not be shown");
        // The failure may come after the dialog was made, for instance while its labels are set; a
        // half-prepared dialog is then dropped. If making it failed, the pointer is null.
        if (_dl_dlg) _dl_dlg->deleteLater();
        _dl_dlg = nullptr;
    }
}

// Copies one report into the dialog. Reports for another book, or with no dialog open, are
// ignored.
void BookLibraryWindow::on_book_download_progress(std::int64_t book_uid, std::int64_t, std::int64_t,
                                                  const QString& phase, const QVariantMap& details) {
    if (!_dl_dlg || book_uid != _dl_uid) return;
    try {
        const QVariantMap d = details;
        BaseDialog* dlg = _dl_dlg;
        if (auto* label = dlg->child<QLabel>(QStringLiteral("text_label")))
            label->setText(phase.isEmpty() ? QStringLiteral("---") : phase);
        if (auto* label = dlg->child<QLabel>(QStringLiteral("label_download_line1")))
            label->setText(d.value(QStringLiteral("line1")).toString());
        if (auto* label = dlg->child<QLabel>(QStringLiteral("label_download_line2")))
            label->setText(d.value(QStringLiteral("line2")).toString());
        if (auto* bar = dlg->child<QProgressBar>(QStringLiteral("progressBar"))) {
            if (const std::optional<double> p = bl_known_percent(d)) {
                // The bar counts hundredths of a percent so that it moves smoothly: 42.37 percent
                // is set as 4237 of 10000.
                bar->setRange(0, 10000);
                bar->setValue(static_cast<int>(std::nearbyint(*p * 100.0)));
            } else {
                // Back to the busy indicator, also when an earlier report had a percentage and
                // this one has none.
                bar->setRange(0, 0);
            }
        }
        // The dialog runs no loop of its own and the main loop runs: it repaints and its Cancel
        // answers between the events, with no event processing of this handler's own.
    } catch (...) {
        // The rest of this update is lost; the next one starts afresh.
        log_current_error(_logger, LogLevel::Warning, "BookLibraryWindow: ", "a download's progress could not be shown");
    }
}

void BookLibraryWindow::on_book_download_done(std::int64_t book_uid, const QString&) {
    if (book_uid != _dl_uid) return;
    // Has to be read before _end_tracking, which clears the pointer.
    const bool had_dialog = !_dl_dlg.isNull();
    _end_tracking(true);
    auto* box = child<QCheckBox>(QStringLiteral("checkBox_close_on_add"));
    // Closes the window only if the progress dialog was still there, and only if the box asks for
    // it.
    if (had_dialog && box && box->isChecked()) close();
}

// The message is shown for any book, but tracking ends only if the failed download is the tracked
// one. The progress dialog is application-modal, so it is closed before the warning appears.
void BookLibraryWindow::on_book_download_failed(std::int64_t book_uid, const QString& message) {
    try {
        if (book_uid == _dl_uid) _end_tracking(true);
        const QString text = message.isEmpty() ? bl_tr("Download failed") : message;
        // Shown without a loop of its own: the download events that follow are not handled
        // inside this one.
        show_warning_box(_failure_box, this, this, bl_tr("Download failed"), text, _logger);
    } catch (const std::exception& e) {
        // Logs the download's own message as well as the reason it could not be shown, so neither
        // is lost.
        log_line(_logger, LogLevel::Warning, "BookLibraryWindow: ",
                 "the download failure could not be shown (" + message.toStdString() + "): " + e.what());
    }
}

// Ends the tracking but leaves the window open whatever the check box says, so the user can choose
// again.
void BookLibraryWindow::on_book_download_canceled(std::int64_t book_uid) {
    if (book_uid != _dl_uid) return;
    _end_tracking(true);
}

// Only asks for the cancel. The dialog stays up with its button disabled, which stops a second
// request, and goes away when one of the end events calls _end_tracking.
void BookLibraryWindow::_download_cancel() {
    if (_dl_uid == 0) return;
    try {
        Q_EMIT request_signal(QStringLiteral("CMD_BOOK_DOWNLOAD_CANCEL"), bl_uid_args(_dl_uid));
        // Read after the signal, whose handlers may already have ended the download and cleared
        // the pointer.
        if (BaseDialog* dlg = _dl_dlg) {
            if (auto* label = dlg->child<QLabel>(QStringLiteral("text_label")))
                label->setText(bl_tr("Cancelling..."));
            if (auto* cancel = dlg->child<QPushButton>(QStringLiteral("pushButton_cancel"))) cancel->setEnabled(false);
        }
    } catch (...) {
        // The download stays tracked until its end event.
        log_current_error(_logger, LogLevel::Warning, "BookLibraryWindow: ", "the download could not be cancelled");
    }
}

// Service errors change nothing in this window; a failed download is told through
// on_book_download_failed.
void BookLibraryWindow::on_service_error(const QString&) {}

// The description's browser gets the same logger, so a change of logger has to go through here to
// reach both.
void BookLibraryWindow::set_logger(LoggerPtr logger) {
    _logger = std::move(logger);
    if (auto* desc = child<SafeTextBrowser>(QStringLiteral("textBrowser_desc"))) desc->set_logger(_logger);
}

namespace {

// The notice of a refused catalogue; empty for a map that names none.
QString bl_refusal_text(const QVariantMap& refusal) {
    if (refusal.isEmpty()) return {};
    const QString source = refusal.value(QStringLiteral("source")).toString();
    const QString reason = refusal.value(QStringLiteral("reason")).toString();
    // Its unit depends on the reason: bytes for "size", levels for "depth", seconds for "stalled".
    const double limit = refusal.value(QStringLiteral("limit")).toDouble();
    // Any source other than "file" is worded as a download.
    const bool file = source == QLatin1String("file");
    if (reason == QLatin1String("size")) {
        // Bytes to whole MiB, rounded: 67108864 / 1048576 gives 64.
        const QString mib = QString::number(std::llround(limit / (1024.0 * 1024.0)));
        return file ? bl_tr("The catalogue file is larger than %1 MiB and was not read.").arg(mib)
                    : bl_tr("The downloaded catalogue is larger than %1 MiB; the library keeps the catalogue it had.")
                          .arg(mib);
    }
    if (reason == QLatin1String("depth")) {
        const QString levels = QString::number(std::llround(limit));
        return file ? bl_tr("The catalogue file is nested more than %1 levels deep and was not read.").arg(levels)
                    : bl_tr("The downloaded catalogue is nested more than %1 levels deep; the library keeps the "
                            "catalogue it had.")
                          .arg(levels);
    }
    if (reason == QLatin1String("stalled"))
        return bl_tr("The catalogue download sent nothing for %1 s; the library keeps the catalogue it had.")
            .arg(QString::number(std::llround(limit)));
    // A reason not handled above still gives a general notice, so a refusal is not passed over in
    // silence.
    return bl_tr("A book catalogue was refused.");
}

}  // namespace

// Shows the notice, or hides it when given an empty map. The label is made at the first refusal
// and reused afterwards, so a window that never has one keeps its layout unchanged.
void BookLibraryWindow::show_catalogue_refusal(const QVariantMap& refusal) {
    const QString text = bl_refusal_text(refusal);
    if (!_refusal_label) {
        if (text.isEmpty()) return;
        auto* column = findChild<QVBoxLayout*>(QStringLiteral("verticalLayout_left"));
        // Without the column nothing is made and _refusal_label stays null, so the next refusal
        // tries again.
        if (!column) return;
        _refusal_label = new QLabel(this);
        _refusal_label->setObjectName(QStringLiteral("label_catalogue_refused"));
        _refusal_label->setTextFormat(Qt::PlainText);
        _refusal_label->setWordWrap(true);
        _refusal_label->setMargin(4);
        // Between the search row and the books it explains.
        column->insertWidget(1, _refusal_label);
    }
    _refusal_label->setText(text);
    // A hidden label takes no room in the layout, so the tree gets the space back.
    _refusal_label->setVisible(!text.isEmpty());
}

}  // namespace vantoli
