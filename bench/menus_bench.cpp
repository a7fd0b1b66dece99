// The menu builders against bare menus, offscreen, in GUI-thread processor time:
// - each builder of the main window's, tab, track, waveform, tray and audio device menus, beside a
//   bare QMenu made with plain Qt calls that holds the same actions (texts, data, check states,
//   groups, separators, submenus and a header row of the same labels, picture and controls); the
//   target is at most 1.5 times the bare menu;
// - 100 track menus, as 100 track lists would make them (target under 50 ms).
// Building is timed; deleting the menus is not. Nothing here fails on a figure: the counters report.

#include <benchmark/benchmark.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidgetAction>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "bench_support.h"
#include "vantoli/ui/menus/main_window_context_menus.h"

// Each menu under test is made in two ways and the thread time of the two compared. One real menu
// is first read into a Recipe of plain values, by recipe_of and read_steps; bare_menu then replays
// that recipe through bare_fill and bare_header. Both kinds go through time_batches, which gives
// each batch a fresh owner widget. The index into builders() ties the two together, so equal
// arguments mean the same menu. ensure_gui_app has to run before the first widget or pixmap is
// made.
static void register_resources() { Q_INIT_RESOURCE(main_rc); }

namespace vantoli {
namespace {

// Repeated calls do nothing once an application exists. The argument count and array are static
// because QApplication keeps referring to them for as long as it lives, which here is until the
// process ends.
void ensure_gui_app() {
    static int argc = 1;
    static char name[] = "menus_bench";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        // The platform is chosen while QApplication is constructed, so the variable must be set
        // before that.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Q_INIT_RESOURCE cannot be used inside a namespace, which is why the call sits in a
        // function at file scope.
        register_resources();
        new QApplication(argc, argv);
    }
}

const QString HEADER_ICON = QStringLiteral(":/icons/icons/main_icon.png");

// What a built menu holds, read once, so the bare peer only makes Qt objects.
struct Step {
    enum Kind { Action, Separator, Header, Submenu } kind = Action;
    QString text;
    QVariant data;
    bool checkable = false;
    int group = -1;  // index into Recipe::exclusive, -1: none
    QString subtitle;
    bool icon = false;
    // Empty when the header has no combo box; bare_header then makes none. An empty button_text
    // does the same for the button.
    QList<std::pair<QString, QVariant>> combo_items;
    QString button_text;
    QVariant button_payload;
    // Filled only for a Submenu.
    std::vector<Step> children;
};

// Has one entry in exclusive for each action group, in the order the groups were first met at any
// depth, so Step::group stays valid across submenus.
struct Recipe {
    std::vector<Step> steps;
    std::vector<bool> exclusive;
};

// Walks the menu depth first. The recursion passes the same recipe and group map down, so a group
// whose actions are spread over several submenus still gets a single index.
std::vector<Step> read_steps(const QMenu* menu, Recipe& r, std::map<const QActionGroup*, int>& groups) {
    std::vector<Step> out;
    for (QAction* a : menu->actions()) {
        Step s;
        if (a->isSeparator()) {
            s.kind = Step::Separator;
        } else if (auto* w = qobject_cast<QWidgetAction*>(a)) {
            // A widget action is taken to be a header row: it must have a default widget
            // containing a label named MenuHeaderTitle. The subtitle, combo box and button are
            // optional.
            s.kind = Step::Header;
            QWidget* row = w->defaultWidget();
            s.text = row->findChild<QLabel*>("MenuHeaderTitle")->text();
            if (auto* sub = row->findChild<QLabel*>("MenuHeaderSubtitle")) s.subtitle = sub->text();
            for (QLabel* l : row->findChildren<QLabel*>())
                if (!l->pixmap().isNull()) s.icon = true;
            if (auto* box = row->findChild<QComboBox*>()) {
                for (int i = 0; i < box->count(); ++i) s.combo_items << std::make_pair(box->itemText(i), box->itemData(i));
            }
            if (auto* button = row->findChild<QPushButton*>()) {
                s.button_text = button->text();
                s.button_payload = button->property("payload");
            }
        } else if (a->menu()) {
            s.kind = Step::Submenu;
            s.text = a->menu()->title();
            s.children = read_steps(a->menu(), r, groups);
        } else {
            s.text = a->text();
            s.data = a->data();
            s.checkable = a->isCheckable();
        }
        if (const QActionGroup* g = a->actionGroup()) {
            auto it = groups.find(g);
            if (it == groups.end()) {
                // The size before the push is the new index: the first group met gets 0 and the
                // next one 1.
                it = groups.emplace(g, static_cast<int>(r.exclusive.size())).first;
                r.exclusive.push_back(g->isExclusive());
            }
            s.group = it->second;
        }
        out.push_back(std::move(s));
    }
    return out;
}

// The group pointers matter only while reading, so the map is dropped here. The recipe keeps no
// pointer into the menu and can outlive it.
Recipe recipe_of(QMenu* built) {
    Recipe r;
    std::map<const QActionGroup*, int> groups;
    r.steps = read_steps(built, r, groups);
    return r;
}

// The header row as plain Qt code: the same widgets, layouts and picture.
void bare_header(QMenu* menu, const Step& s) {
    auto* action = new QWidgetAction(menu);
    auto* row = new QWidget(menu);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(6, 4, 4, 4);
    layout->setSpacing(4);
    if (s.icon) {
        auto* icon = new QLabel(row);
        icon->setFixedSize(20, 20);
        // Scaled again for each header, so this work is part of the bare menu's time.
        icon->setPixmap(QPixmap(HEADER_ICON).scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        layout->addWidget(icon);
    }
    auto* column = new QVBoxLayout();
    column->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(s.text, row);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    if (!s.subtitle.isEmpty()) column->addWidget(new QLabel(s.subtitle, row));
    // The stretch of 1 gives the text column the spare width and keeps the controls at the right
    // edge.
    layout->addLayout(column, 1);
    layout->addSpacing(8);
    if (!s.combo_items.isEmpty()) {
        // Made without a parent; adding it to the layout hands it to the row, as with the button
        // below.
        auto* box = new QComboBox();
        for (const auto& [text, data] : s.combo_items) box->addItem(text, data);
        layout->addWidget(box);
    }
    if (!s.button_text.isEmpty()) {
        auto* button = new QPushButton(s.button_text);
        button->setFixedSize(60, 24);
        button->setProperty("payload", s.button_payload);
        layout->addWidget(button);
    }
    action->setDefaultWidget(row);
    menu->addAction(action);
}

// Actions belong to the owner, since adding a QAction to a menu does not transfer it; submenus
// belong to their parent menu. Deleting the owner therefore frees everything.
void bare_fill(QWidget* owner, QMenu* menu, const std::vector<Step>& steps, std::vector<QActionGroup*>& groups) {
    for (const Step& s : steps) {
        switch (s.kind) {
            case Step::Separator:
                menu->addSeparator();
                break;
            case Step::Header:
                bare_header(menu, s);
                break;
            case Step::Submenu:
                bare_fill(owner, menu->addMenu(s.text), s.children, groups);
                break;
            case Step::Action: {
                auto* a = new QAction(s.text, owner);
                a->setData(s.data);
                a->setCheckable(s.checkable);
                if (s.group >= 0) groups[static_cast<std::size_t>(s.group)]->addAction(a);
                menu->addAction(a);
                break;
            }
        }
    }
}

// All groups are created before the first action, so each index in the steps already has its group
// when bare_fill looks it up.
QMenu* bare_menu(QWidget* owner, const Recipe& r) {
    auto* menu = new QMenu(owner);
    std::vector<QActionGroup*> groups;
    for (bool exclusive : r.exclusive) {
        auto* g = new QActionGroup(owner);
        g->setExclusive(exclusive);
        groups.push_back(g);
    }
    bare_fill(owner, menu, r.steps, groups);
    return menu;
}

using Builder = std::function<QMenu*(QWidget*)>;

// The position in this list is the benchmark argument. The audio device builder returns a
// structure, so its entry passes on only the menu.
const std::vector<std::pair<const char*, Builder>>& builders() {
    static const std::vector<std::pair<const char*, Builder>> all{
        {"add_files", [](QWidget* o) { return MenuBuilder::build_add_files_menu(o); }},
        {"remove_files", [](QWidget* o) { return MenuBuilder::build_remove_files_menu(o); }},
        {"playlist_management", [](QWidget* o) { return MenuBuilder::build_playlist_management_menu(o); }},
        {"playlist_sort", [](QWidget* o) { return MenuBuilder::build_playlist_sort_menu(o); }},
        {"playlist_policy", [](QWidget* o) { return MenuBuilder::build_playlist_policy_menus(o); }},
        {"play_order", [](QWidget* o) { return MenuBuilder::build_play_order_menu(o); }},
        {"playlist_tabs", [](QWidget* o) { return MenuBuilder::build_playlist_tabs_menu(o); }},
        {"playlist_track", [](QWidget* o) { return MenuBuilder::build_playlist_track_menus(o); }},
        {"waveform", [](QWidget* o) { return MenuBuilder::build_waveform_menu(o); }},
        {"tray", [](QWidget* o) { return MenuBuilder::build_tray_menu(o); }},
        {"audio_devices", [](QWidget* o) -> QMenu* { return MenuBuilder::build_audio_device_menu(o).menu; }},
    };
    return all;
}

constexpr int BATCH = 20;

// Builds BATCH menus with `make` per iteration, timed; each batch's owner (and so its menus) is
// deleted untimed.
template <class Make>
void time_batches(benchmark::State& state, Make make) {
    for (auto _ : state) {
        auto owner = std::make_unique<QWidget>();
        const double t0 = bench::thread_cpu_seconds();
        for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(make(owner.get()));
        // Reports the time of one menu: a batch of 20 that takes 2 ms counts as 0.1 ms.
        state.SetIterationTime((bench::thread_cpu_seconds() - t0) / BATCH);
        // The owner goes first, then the pending deletions are sent by hand, because no event loop
        // runs here to deliver them.
        owner.reset();
        // The tab menu's dropped entries are deleted later; they go here, untimed.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

void BM_MenuBuilder(benchmark::State& state) {
    ensure_gui_app();
    const auto& [name, build] = builders()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(name);
    time_batches(state, build);
}

void BM_BareMenuSameActions(benchmark::State& state) {
    ensure_gui_app();
    const auto& [name, build] = builders()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(name);
    QWidget template_owner;
    // The real menu is built and read once, before timing starts, so reading it costs the bare
    // figure nothing.
    const Recipe recipe = recipe_of(build(&template_owner));
    time_batches(state, [&recipe](QWidget* owner) { return bare_menu(owner, recipe); });
}

// Runs during static initialisation, before any QApplication exists. That works because builders()
// only stores the functions and calls none.
void all_builders(benchmark::internal::Benchmark* b) {
    for (std::size_t i = 0; i < builders().size(); ++i) b->Arg(static_cast<int>(i));
}
// Manual time makes the benchmark use the values given to SetIterationTime instead of its own
// clock, which would include the deletions.
BENCHMARK(BM_MenuBuilder)->Apply(all_builders)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareMenuSameActions)->Apply(all_builders)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A hundred track lists each making its menu.
void BM_HundredTrackMenus(benchmark::State& state) {
    ensure_gui_app();
    for (auto _ : state) {
        auto owner = std::make_unique<QWidget>();
        const double t0 = bench::thread_cpu_seconds();
        for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(MenuBuilder::build_playlist_track_menus(owner.get()));
        // Not divided, unlike in time_batches: the figure is for all 100 menus together.
        state.SetIterationTime(bench::thread_cpu_seconds() - t0);
        owner.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}
BENCHMARK(BM_HundredTrackMenus)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantoli
