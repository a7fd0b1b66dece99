// The style editor on Qt's offscreen platform, in thread CPU time:
// - colouring a 10,000-line sheet from scratch beside a plain loop running the same nine
//   expressions and comment scan over the same lines (at most 1.5 times), and a keystroke that
//   keeps the comment state (under 2 ms);
// - a pick on the main-window preview under a 10,000-line sheet: mark, description, patterns,
//   frame and jump (under 50 ms);
// - a switch to the main-window preview under a 3,000-line sheet beside building the skeleton,
//   setting the same sheet and polishing its widgets in a plain loop (at most 1.5 times).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QComboBox>
#include <algorithm>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QStyle>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <cstdlib>
#include <memory>

#include "bench_support.h"
#include "vantoli/ui/styles/editor_main_sceleton.h"
#include "vantoli/ui/styles/qss_highlighter.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/styles/widget_tree.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

void ensure_app() {
    static int argc = 1;
    static char name[] = "style_editor_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        register_resources();
        new QApplication(argc, argv);
    }
}

// The program's own default sheet, repeated to about `lines` lines (whole copies): the sheet a
// skin starts from, grown as a large skin would.
QString default_sheet(int lines) {
    QFile f(QStringLiteral(VANTOLI_TEST_BIN_DIR "/ui/resources/styles/default_style.qss"));
    if (!f.open(QIODevice::ReadOnly)) std::abort();
    const QString one = QString::fromUtf8(f.readAll());
    const int per_copy = static_cast<int>(one.count(QLatin1Char('\n'))) + 1;
    return one.repeated(std::max(1, (lines + per_copy / 2) / per_copy));
}

// A dense sheet of `lines` lines in the shapes a skin has: id and type selectors with pseudo-states,
// properties with colours, sizes and strings, and comments, some over two lines.
QString sample_sheet(int lines) {
    static const char* const names[] = {"play_button", "track_song_label", "TabBar", "BookmarksContainer",
                                        "TrackListView", "bookmark_search_line_edit"};
    // Five lines a rule, so the sheet ends on a whole rule and Qt reads all of it.
    QStringList out;
    for (int i = 0; out.size() + 5 <= lines; ++i) {
        const QString n = QString::fromLatin1(names[i % 6]);
        out << QStringLiteral("/* rule %1 for #%2,").arg(i).arg(n) << QStringLiteral("   second line */");
        out << QStringLiteral("#MAIN #%1 QLabel:hover, QPushButton#%1[STATE=\"on\"] {").arg(n);
        out << QStringLiteral("    color: #%1; border: 1px solid rgba(%2, 20, 30, 40);")
                   .arg(0x102030 + i % 0xefcfdf, 6, 16, QLatin1Char('0'))
                   .arg(i % 256);
        out << QStringLiteral("    font: 9pt \"Tahoma\"; padding: 2px 4px; }");
    }
    return out.join(QLatin1Char('\n'));
}

void BM_ColourSheetFromScratch(benchmark::State& state) {
    ensure_app();
    QPlainTextEdit pane;
    auto* highlighter = new QssHighlighter(pane.document());
    pane.setPlainText(default_sheet(10000));
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        highlighter->rehighlight();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
}
BENCHMARK(BM_ColourSheetFromScratch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The same expressions and comment scan over the same lines, only counting what they find.
void BM_ColourSheetPlainLoop(benchmark::State& state) {
    ensure_app();
    const QssColouring colouring;
    const QStringList lines = default_sheet(10000).split(QLatin1Char('\n'));
    qsizetype found = 0;
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        bool in_comment = false;
        for (const QString& line : lines) {
            for (const auto& rule : colouring.rules()) {
                QRegularExpressionMatchIterator it = rule.first.globalMatch(line);
                while (it.hasNext()) found += it.next().capturedLength();
            }
            qsizetype start = in_comment ? 0 : line.indexOf(QLatin1String("/*"));
            in_comment = false;
            while (start >= 0) {
                const qsizetype close = line.indexOf(QLatin1String("*/"), start);
                if (close < 0) {
                    in_comment = true;
                    break;
                }
                found += close - start;
                start = line.indexOf(QLatin1String("/*"), close + 2);
            }
        }
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
    }
    benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_ColourSheetPlainLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_KeystrokeRecolour(benchmark::State& state) {
    ensure_app();
    QPlainTextEdit pane;
    new QssHighlighter(pane.document());
    pane.setPlainText(default_sheet(10000));
    QTextCursor c(pane.document()->findBlockByNumber(5003));
    c.movePosition(QTextCursor::EndOfBlock);
    bool insert = true;
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        if (insert) c.insertText(QStringLiteral("x"));
        else c.deletePreviousChar();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        insert = !insert;
    }
}
BENCHMARK(BM_KeystrokeRecolour)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

struct EditorOnSheet {
    explicit EditorOnSheet(const QString& sheet) {
        const QString path = dir.path() + QStringLiteral("/default_style.qss");
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) std::abort();
        f.write(sheet.toUtf8());
        f.close();
        editor = std::make_unique<StyleEditor>(path, dir.path());
        editor->show();
        if (!QTest::qWaitForWindowExposed(editor.get())) std::abort();
    }
    QTemporaryDir dir;
    std::unique_ptr<StyleEditor> editor;
};

void pick_alternately(benchmark::State& state, const QString& sheet) {
    EditorOnSheet s(sheet);
    QWidget* a = s.editor->preview_root->findChild<QWidget*>(QStringLiteral("track_song_label"));
    QWidget* b = s.editor->preview_root->findChild<QWidget*>(QStringLiteral("bookmark_search_line_edit"));
    bool first = true;
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        s.editor->tree->select_widget(first ? a : b);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        first = !first;
    }
    s.editor->tree->select_widget(a);
    state.counters["marks"] = static_cast<double>(s.editor->editor->extraSelections().size());
}

void BM_PickOnMainPreview(benchmark::State& state) {
    ensure_app();
    pick_alternately(state, default_sheet(10000));
}
BENCHMARK(BM_PickOnMainPreview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The same under a sheet that names the two widgets in every third rule, about 1,300 marks a pick:
// Qt works out each mark's place on the pane, so the time grows with the marks.
void BM_PickOnMainPreviewDenseSheet(benchmark::State& state) {
    ensure_app();
    pick_alternately(state, sample_sheet(10000));
}
BENCHMARK(BM_PickOnMainPreviewDenseSheet)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SwitchToMainPreview(benchmark::State& state) {
    ensure_app();
    EditorOnSheet s(default_sheet(3000));
    for (auto _ : state) {
        s.editor->preview_selector->setCurrentIndex(7);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        const double t0 = bench::thread_cpu_seconds();
        s.editor->preview_selector->setCurrentIndex(0);
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_SwitchToMainPreview)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SwitchPlainLoop(benchmark::State& state) {
    ensure_app();
    const QString sheet = default_sheet(3000);
    QWidget holder;
    holder.resize(900, 700);
    holder.show();
    for (auto _ : state) {
        const double t0 = bench::thread_cpu_seconds();
        std::unique_ptr<QWidget> w(construct_window());
        w->setParent(&holder);
        w->setStyleSheet(sheet);
        // The polish the sheet takes to show, of every widget of the form (the preview's
        // restyle polishes them all at once; a hidden form would only defer it to its showing).
        w->style()->unpolish(w.get());
        w->ensurePolished();
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        w.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_SwitchPlainLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace vantoli
