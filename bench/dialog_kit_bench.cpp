// The dialog shell and the tinted icons under a private X server (xcb). Each page key's
// BaseDialog built and shown until its first paint, beside a plain QDialog holding the same generated page
// (the shell should cost at most 1.5 times, aim under 15 ms); and one hover frame of the main
// window's tinted buttons beside drawing the same pixmaps untinted (at most 3 times, under 2 ms in
// all).

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <utility>
#include <QVBoxLayout>
#include <functional>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "vantoli/ui/resources/resource_icon_engine.h"
#include "support/xvfb.h"
#include "ui_input_text_dialog.h"
#include "ui_progress_dialog.h"
#include "ui_restart_dialog.h"
#include "ui_text_question_dialog.h"
#include "ui_text_question_dialog_eq.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/windows/base_main_window.h"

static void register_resources() {
    Q_INIT_RESOURCE(main_rc);
    vantoli::install_resource_icon_engine();
}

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

// Notes the first paint event a dialog receives: the backing store paints the dialog before its
// children, in one pass that ends before the event loop goes on.
struct FirstPaint : QObject {
    bool painted = false;
    bool eventFilter(QObject* o, QEvent* e) override {
        if (e->type() == QEvent::Paint) painted = true;
        return QObject::eventFilter(o, e);
    }
};

// Built, shown and painted once: from the constructor to the end of the event-loop turn that
// delivered the first paint event. Wall time, as the listener waits it; the thread's CPU time too.
std::pair<double, double> shown_until_painted(benchmark::State& state, const std::function<std::unique_ptr<QDialog>()>& make) {
    QElapsedTimer t;
    t.start();
    const double c0 = bench::thread_cpu_seconds();
    std::unique_ptr<QDialog> d = make();
    FirstPaint watch;
    d->installEventFilter(&watch);
    d->show();
    while (!watch.painted && t.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (!watch.painted) state.SkipWithError("never painted");
    const std::pair<double, double> spent{static_cast<double>(t.nsecsElapsed()) * 1e-9, bench::thread_cpu_seconds() - c0};
    d->removeEventFilter(&watch);
    d.reset();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    return spent;
}

// Each page key's shell beside a plain QDialog holding the same generated page, in turns.
void BM_BaseDialogBesidePlainDialog(benchmark::State& state) {
    ensure_x11_app();
    const Page& p = pages()[static_cast<size_t>(state.range(0))];
    const auto shell = [&p] {
        return std::unique_ptr<QDialog>(new BaseDialog(QStringLiteral("Title"), QString::fromLatin1(p.key)));
    };
    const auto plain = [&p] {
        auto d = std::make_unique<QDialog>();
        auto* layout = new QVBoxLayout(d.get());
        layout->addWidget(p.build(d.get()));
        return d;
    };
    shown_until_painted(state, shell);
    shown_until_painted(state, plain);
    std::vector<double> ours, ours_cpu, theirs, theirs_cpu;
    for (auto _ : state) {
        const auto [w0, c0] = shown_until_painted(state, shell);
        const auto [w1, c1] = shown_until_painted(state, plain);
        ours.push_back(w0);
        ours_cpu.push_back(c0);
        theirs.push_back(w1);
        theirs_cpu.push_back(c1);
        state.SetIterationTime(w0);
    }
    state.counters["shell_ms"] = bench::median_of(ours) * 1e3;
    state.counters["plain_ms"] = bench::median_of(theirs) * 1e3;
    state.counters["ratio"] = bench::median_of(ours) / bench::median_of(theirs);
    state.counters["shell_cpu_ms"] = bench::median_of(ours_cpu) * 1e3;
    state.counters["plain_cpu_ms"] = bench::median_of(theirs_cpu) * 1e3;
    state.counters["ratio_cpu"] = bench::median_of(ours_cpu) / bench::median_of(theirs_cpu);
    state.SetLabel(p.key);
}
BENCHMARK(BM_BaseDialogBesidePlainDialog)->DenseRange(0, 4)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

// The main window's tinted buttons, as the window builds them: every icon button behaviour of a
// real window, at its button's place and icon size.
struct MainWindowButtons {
    Main_Window window{QStringLiteral("bench")};
    std::vector<IconButtonBehavior*> behaviours;
    std::vector<QPoint> at;  // each overlay's place in the window
    bool exposed = false;
    MainWindowButtons() {
        // Shown, as a hover frame happens: a hidden widget's render would lay out and polish first.
        window.show();
        exposed = QTest::qWaitForWindowExposed(&window, 5000);
        for (IconButtonBehavior* b : window.findChildren<IconButtonBehavior*>()) {
            if (!b->overlay() || !b->button) continue;
            behaviours.push_back(b);
            at.push_back(b->overlay()->mapTo(&window, QPoint(0, 0)));
        }
    }
};

// One hover frame: every overlay given a new tint, as an animation step does, then painted into
// one frame as the window's backing store takes it, timed: what each overlay's paint event does
// once its painter is open (the tint made again for the new colour, one image drawn); beside the
// same pixmaps drawn untinted into the frame. Thread CPU time, in turns. (Qt's own dispatch of a
// paint event is the same for a tinted and an untinted widget and is left out of both.)
void BM_TintedHoverFrame(benchmark::State& state) {
    ensure_x11_app();
    MainWindowButtons buttons;
    if (!buttons.exposed) return state.SkipWithError("the window was never shown");
    QImage frame(buttons.window.size(), QImage::Format_ARGB32_Premultiplied);
    frame.fill(Qt::transparent);
    const size_t n = buttons.behaviours.size();
    const auto place = [&](size_t i) {
        const IconTintOverlay* o = buttons.behaviours[i]->overlay();
        return buttons.at[i] +
               QPoint((o->width() - o->icon_size().width()) / 2, (o->height() - o->icon_size().height()) / 2);
    };
    std::vector<double> tinted, untinted;
    int step = 0;
    for (auto _ : state) {
        const int grey = 152 + step % 100;
        ++step;
        // The animation step: every overlay's new tint (each asks for its repaint).
        for (IconButtonBehavior* b : buttons.behaviours) b->overlay()->setTintColor(QColor::fromRgb(grey, grey, grey));
        // The frame.
        double t0 = bench::thread_cpu_seconds();
        {
            QPainter p(&frame);
            for (size_t i = 0; i < n; ++i) p.drawImage(place(i), buttons.behaviours[i]->overlay()->tinted_image());
        }
        double t1 = bench::thread_cpu_seconds();
        tinted.push_back(t1 - t0);
        {
            QPainter p(&frame);
            for (size_t i = 0; i < n; ++i) p.drawPixmap(place(i), buttons.behaviours[i]->overlay()->base_pixmap());
        }
        untinted.push_back(bench::thread_cpu_seconds() - t1);
        state.SetIterationTime(tinted.back());
        // Let the repaints the tints asked for happen, as between two animation steps.
        QCoreApplication::processEvents();
    }
    int pixels = 0;
    for (IconButtonBehavior* b : buttons.behaviours) pixels += b->overlay()->icon_size().width() * b->overlay()->icon_size().height();
    state.counters["buttons"] = static_cast<double>(n);
    state.counters["icon_pixels"] = pixels;
    state.counters["tinted_us"] = bench::median_of(tinted) * 1e6;
    state.counters["untinted_us"] = bench::median_of(untinted) * 1e6;
    state.counters["ratio"] = bench::median_of(tinted) / bench::median_of(untinted);
}
BENCHMARK(BM_TintedHoverFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace
}  // namespace vantoli
