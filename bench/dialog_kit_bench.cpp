// The dialog shell and the tinted icons under a private X server (xcb). Each page key's
// BaseDialog built and shown until exposed, beside a plain QDialog holding the same generated page
// (the shell should cost at most 1.5 times, aim under 15 ms); and one hover frame of the main
// window's eighteen tinted buttons beside drawing the same pixmaps untinted (at most 3 times,
// under 2 ms in all). Medians of wall time are reported.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "support/xvfb.h"
#include "ui_input_text_dialog.h"
#include "ui_progress_dialog.h"
#include "ui_restart_dialog.h"
#include "ui_text_question_dialog.h"
#include "ui_text_question_dialog_eq.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/widgets/dialog_base.h"

static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

void ensure_x11_app() {
    static int argc = 1;
    static char name[] = "dialog_kit_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        test::private_x_display();
        qputenv("QT_QPA_PLATFORM", "xcb");
        register_resources();
        new QApplication(argc, argv);
    }
}

struct Page {
    const char* key;
    std::function<QWidget*(QWidget*)> build;
};

const std::vector<Page>& pages() {
    static const std::vector<Page> all{
        {"input_text_dialog", &build_widget_from_ui<Ui_InputTextDialogWindow>},
        {"restart_dialog", &build_widget_from_ui<Ui_RestartDialogWindow>},
        {"question_dialog", &build_widget_from_ui<Ui_TextQuestionDialogWindow>},
        {"question_dialog_eq", &build_widget_from_ui<Ui_TextQuestionDialogWindow_EQ>},
        {"progress_dialog", &build_widget_from_ui<Ui_ProgressDialogWindow>},
    };
    return all;
}

template <typename Make>
void shown_until_exposed(benchmark::State& state, Make make) {
    ensure_x11_app();
    { auto warm = make(); }
    std::vector<double> wall;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        std::unique_ptr<QDialog> d = make();
        d->show();
        if (!QTest::qWaitForWindowExposed(d.get(), 5000)) state.SkipWithError("never exposed");
        wall.push_back(static_cast<double>(t.nsecsElapsed()) * 1e-9);
        state.PauseTiming();
        d.reset();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    state.counters["wall_ms_median"] = bench::median_of(wall) * 1e3;
    state.SetLabel(pages()[static_cast<size_t>(state.range(0))].key);
}

void BM_BaseDialogShown(benchmark::State& state) {
    const Page& p = pages()[static_cast<size_t>(state.range(0))];
    shown_until_exposed(state, [&p] {
        return std::make_unique<BaseDialog>(QStringLiteral("Title"), QString::fromLatin1(p.key));
    });
}
BENCHMARK(BM_BaseDialogShown)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_PlainDialogSamePageShown(benchmark::State& state) {
    const Page& p = pages()[static_cast<size_t>(state.range(0))];
    shown_until_exposed(state, [&p] {
        auto d = std::make_unique<QDialog>();
        auto* layout = new QVBoxLayout(d.get());
        layout->addWidget(p.build(d.get()));
        return d;
    });
}
BENCHMARK(BM_PlainDialogSamePageShown)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(20);

const char* const kBases[] = {"minimize", "maximize", "close", "add", "remove_base", "menu_2", "sort",
                              "play_order", "play_state_on_end", "audio-dev", "skip-previous", "stop",
                              "play", "pause", "skip-next", "eq_new", "vst-effects", "add"};

struct Buttons {
    QWidget host;
    std::vector<IconButtonBehavior*> behaviours;
    Buttons() {
        for (const char* base : kBases) {
            auto* b = new QPushButton(&host);
            b->resize(22, 22);
            b->setIconSize(QSize(22, 22));
            behaviours.push_back(new IconButtonBehavior(b, QString::fromLatin1(base)));
        }
    }
};

// One frame: every overlay repainted in a new tint, as an animation step does.
void BM_TintedHoverFrame(benchmark::State& state) {
    ensure_x11_app();
    Buttons buttons;
    QPixmap target(22, 22);
    int step = 0;
    for (auto _ : state) {
        const QColor tint = QColor::fromRgb(152 + step % 100, 152 + step % 100, 152 + step % 100);
        ++step;
        for (IconButtonBehavior* b : buttons.behaviours) {
            b->overlay()->setTintColor(tint);
            target.fill(Qt::transparent);
            b->overlay()->render(&target);
        }
    }
}
BENCHMARK(BM_TintedHoverFrame)->Unit(benchmark::kMicrosecond);

// The same pixmaps drawn as they are, untinted.
void BM_UntintedFrame(benchmark::State& state) {
    ensure_x11_app();
    Buttons buttons;
    QPixmap target(22, 22);
    for (auto _ : state) {
        for (IconButtonBehavior* b : buttons.behaviours) {
            target.fill(Qt::transparent);
            QPainter p(&target);
            p.drawPixmap(0, 0, b->overlay()->base_pixmap());
        }
    }
}
BENCHMARK(BM_UntintedFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vantoli
