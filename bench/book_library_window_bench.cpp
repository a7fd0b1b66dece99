// The book library window with a catalogue of 5,000 books (1 KB description, three genres each,
// 500 authors), on the offscreen platform, in GUI-thread processor time:
// - set_books of the whole catalogue (conversion, tree by author, first book chosen);
// - one search keystroke in the shown window (the tree rebuilt, the first book chosen, its cover
//   asked for, then the window laid out and painted as it would be on screen), grouped by author
//   and by genre, matching every book or a tenth of them; and the first keystroke after a new
//   catalogue, which also makes the books' search texts;
// - book_from_dict alone over the catalogue, the conversion's share of set_books.
// Targets: set_books under 100 ms; a keystroke under 50 ms by author, 100 ms by genre.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include "bench_support.h"
#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli {
namespace {

void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "book_library_window_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        new QApplication(argc, argv);
    }
}

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int paints = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

// The window shown at a listener's size, once it has been painted.
void show_painted(BookLibraryWindow& win) {
    win.resize(900, 600);
    win.show();
    PaintCounter first(win.child<QTreeWidget>("treeWidget")->viewport());
    while (first.paints == 0) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Lets the window lay out and paint what the last change left to do: runs events until the
// tree's rows have been painted again.
void until_painted(const PaintCounter& rows, int before) {
    while (rows.paints == before) QApplication::processEvents(QEventLoop::AllEvents, 5);
    QApplication::processEvents();
}

const QStringList kGenres{"Drama",   "Comedy",  "Fantasy", "Horror", "Travel", "History",
                          "Poetry",  "Science", "Mystery", "Sea",    "Crime",  "Essays"};

QVariantList catalogue() {
    QVariantList books;
    books.reserve(5000);
    const QString filler = QStringLiteral("lorem ipsum dolor sit amet consectetur ").repeated(26).left(1000);
    for (int i = 0; i < 5000; ++i) {
        QString desc = filler;
        // A tenth of the books carry the word the keystroke benchmark types.
        if (i % 10 == 0) desc.replace(0, 9, QStringLiteral("harbourly"));
        QVariantList chapters;
        for (int c = 0; c < 3; ++c)
            chapters << QVariantMap{{"title", QStringLiteral("Chapter %1").arg(c + 1)},
                                    {"url", QStringLiteral("https://books.example/%1/%2.mp3").arg(i).arg(c)}};
        books << QVariantMap{{"uid", qlonglong(i + 1)},
                             {"id", QStringLiteral("book-%1").arg(i)},
                             {"title", QStringLiteral("Title %1 of the catalogue").arg(i * 7919 % 5000)},
                             {"author", QStringLiteral("Author %1").arg(i % 500)},
                             {"genres", QVariantList{kGenres[i % 12], kGenres[(i + 3) % 12], kGenres[(i + 7) % 12]}},
                             {"description", desc},
                             {"reader", QStringLiteral("Reader %1").arg(i % 97)},
                             {"duration", "10:20:30"},
                             {"cover", QStringLiteral("https://books.example/%1.jpg").arg(i)},
                             {"chapters", chapters}};
    }
    return books;
}

// Arg 0: the books as a list of maps (converted); 1: as the service's shared catalogue, the
// form its snapshots carry.
void BM_SetBooks5000(benchmark::State& state) {
    ensure_gui_app();
    const QVariantList list = catalogue();
    QList<BookItem> items;
    for (const QVariant& b : list) items.append(book_from_dict(b));
    const QVariant books = state.range(0) ? catalogue_variant(BookCatalogue::from_books(items)) : QVariant(list);
    BookLibraryWindow win;
    int covers = 0;
    QObject::connect(&win, &BookLibraryWindow::request_signal, [&] { ++covers; });
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        win.set_books(books);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.counters["books"] = static_cast<double>(win._books->size());
    state.counters["rows"] = static_cast<double>(win.child<QTreeWidget>("treeWidget")->topLevelItemCount());
    state.SetLabel(state.range(0) ? "shared catalogue" : "list of maps");
}
BENCHMARK(BM_SetBooks5000)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The conversion alone that set_books starts with: its share of the time above.
void BM_BookFromDict5000(benchmark::State& state) {
    ensure_gui_app();
    const QVariantList books = catalogue();
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        QList<BookItem> out;
        out.reserve(books.size());
        for (const QVariant& b : books) out.append(book_from_dict(b));
        benchmark::DoNotOptimize(out);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
}
BENCHMARK(BM_BookFromDict5000)->UseManualTime()->Unit(benchmark::kMillisecond);

// One keystroke: the query alternates between two texts one letter apart that match the same
// books, so each iteration is one typed or erased letter: "lore"/"lorem" (every book, the whole
// tree rebuilt) or "harbour"/"harbourl" (a tenth).
void BM_SearchKeystroke(benchmark::State& state) {
    ensure_gui_app();
    BookLibraryWindow win;
    win.set_books(catalogue());
    show_painted(win);
    int covers = 0;
    QObject::connect(&win, &BookLibraryWindow::request_signal, [&] { ++covers; });
    win.child<QComboBox>("comboBox_mode")->setCurrentIndex(static_cast<int>(state.range(0)));
    QLineEdit* search = win.child<QLineEdit>("lineEdit_search");
    PaintCounter painted(win.child<QTreeWidget>("treeWidget")->viewport());
    const bool broad = state.range(1) == 0;
    const QString shorter = broad ? QStringLiteral("lore") : QStringLiteral("harbour");
    const QString longer_text = shorter + (broad ? QStringLiteral("m") : QStringLiteral("l"));
    search->setText(shorter);
    until_painted(painted, 0);
    bool longer = true;
    for (auto _ : state) {
        const int before = painted.paints;
        const double t0 = bench::thread_cpu_seconds();
        search->setText(longer ? longer_text : shorter);
        until_painted(painted, before);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        longer = !longer;
    }
    const auto* tree = win.child<QTreeWidget>("treeWidget");
    int rows = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) rows += tree->topLevelItem(i)->childCount();
    state.counters["book_rows"] = rows;
    state.counters["cover_requests"] = covers;
    state.SetLabel(std::string(state.range(0) == 0 ? "by author" : "by genre") +
                   (broad ? ", every book matches" : ", a tenth matches"));
}
BENCHMARK(BM_SearchKeystroke)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The first keystroke after a new catalogue, which also makes the search texts of all books: one
// letter that every book matches.
void BM_FirstKeystrokeAfterSetBooks(benchmark::State& state) {
    ensure_gui_app();
    const QVariantList books = catalogue();
    BookLibraryWindow win;
    show_painted(win);
    win.child<QComboBox>("comboBox_mode")->setCurrentIndex(static_cast<int>(state.range(0)));
    QLineEdit* search = win.child<QLineEdit>("lineEdit_search");
    PaintCounter rows(win.child<QTreeWidget>("treeWidget")->viewport());
    for (auto _ : state) {
        search->clear();
        win.set_books(books);
        until_painted(rows, rows.paints);
        const int before = rows.paints;
        const double t0 = bench::thread_cpu_seconds();
        search->setText(QStringLiteral("l"));
        until_painted(rows, before);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    state.SetLabel(state.range(0) == 0 ? "by author" : "by genre");
}
BENCHMARK(BM_FirstKeystrokeAfterSetBooks)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
