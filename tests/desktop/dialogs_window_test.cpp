// The dialogs the real window opens for its commands and for the services' answers, with the
// whole application in this test's private home on the private X server and the X server's own
// pointer (xdotool) where a listener clicks: they open without an event loop of their own, so a
// delivery that arrives while one is up is handled at the top, not inside it; two quick "Add
// Files" clicks before the service has answered open one file dialog; a book download's progress
// runs no event processing of its own and its failure box waits without a loop; and a command no
// handler knows is reported once in the window's log, as is a link the library refuses to open.

#include <gtest/gtest.h>

#include <QAbstractItemModel>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/audio_gen.h"
#include "support/bus_tap.h"
#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/pulse_sink.h"
#include "support/recording_logger.h"
#include "support/test_http_server.h"
#include "support/xdotool.h"
#include "vantoli/app/app_paths.h"
#include "vantoli/core/bus_api.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/dialog_base.h"
#include "vantoli/ui/widgets/safe_text_browser.h"
#include "vantoli/ui/windows/book_library_window.h"
#include "vantoli/ui_bindings/core/ui_bus_handler.h"

namespace vantoli {
namespace {

// Holds the bus thread on the playlists' last-folder question while closed, as a service busy
// elsewhere would: the answer comes only once it opens.
class DlgQuestionGate {
public:
    explicit DlgQuestionGate(EventBus& bus) : _bus(bus) {
        _id = bus.subscribe(T_PLAYLISTS_SERVICE, [this](const BusMessagePtr& m) {
            if (m->opcode != PL_GET_LAST_ADD_DIR) return;
            std::unique_lock g(_m);
            _cv.wait(g, [this] { return _open; });
        });
    }
    ~DlgQuestionGate() {
        open();
        _bus.unsubscribe_and_wait(T_PLAYLISTS_SERVICE, _id);
    }
    void open() {
        {
            std::lock_guard g(_m);
            _open = true;
        }
        _cv.notify_all();
    }

private:
    EventBus& _bus;
    EventBus::HandlerId _id = 0;
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

// How a delivery found the GUI thread: the event loops open around it (0: only the test's own
// event processing, as the program's main loop would be) and the deliveries it ran inside.
struct DlgDepth {
    int loops = -1;
    int deliveries = -1;
    static DlgDepth now() { return {QThread::currentThread()->loopLevel(), UiBusHandler::delivery_depth()}; }
};

// Records in `depth` how the delivery that brings the model its first row found the thread.
void dlg_on_first_row(QAbstractItemModel* model, DlgDepth& depth) {
    const auto record = [model, &depth] {
        if (depth.loops < 0 && model->rowCount() > 0) depth = DlgDepth::now();
    };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, model, record);
    QObject::connect(model, &QAbstractItemModel::modelReset, model, record);
}

int dlg_visible(const std::function<bool(QWidget*)>& kind) {
    int n = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && kind(w)) ++n;
    return n;
}
bool dlg_is_file_dialog(QWidget* w) { return qobject_cast<QFileDialog*>(w) != nullptr; }
bool dlg_is_dialog(QWidget* w) { return qobject_cast<QDialog*>(w) != nullptr; }
// No dialog is up. (The main window is in Qt's modal stack itself, so the stack tells nothing.)
bool dlg_none_up() { return dlg_visible(dlg_is_dialog) == 0; }
bool dlg_is_message_box(QWidget* w) { return qobject_cast<QMessageBox*>(w) != nullptr; }

// The warnings of nested deliveries the window's gateway logged.
std::vector<std::string> dlg_nesting_reports(const test::RecordingLogger& log) {
    std::vector<std::string> out;
    for (const auto& [level, line] : log.lines())
        if (line.find("inside another delivery") != std::string::npos) out.push_back(line);
    return out;
}

// Runs `step` every few milliseconds on this thread's event loop, whichever loop runs it (the
// test's own, or a dialog's if one were to run one), until it says it is done.
void dlg_every_turn(std::function<bool()> step) {
    auto* timer = new QTimer;
    timer->setInterval(2);
    QObject::connect(timer, &QTimer::timeout, [timer, step = std::move(step)] {
        if (!step()) return;
        timer->stop();
        timer->deleteLater();
    });
    timer->start();
}

class DialogsOnTheDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::PulseSink::use_in_this_process()) GTEST_SKIP() << "no PulseAudio test server";
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        test::wipe_program_home();
        std::filesystem::remove(UserDirectories::DATA::BOOKS_DB_FILE());
        log = std::make_shared<test::RecordingLogger>();
    }
    void start() {
        app = std::make_unique<test::DesktopAppWindow>(QSize(900, 740), QStringLiteral("dialogs"), log);
        ASSERT_TRUE(app->started);
        ASSERT_TRUE(test::wait_exposed(app->window.get()));
    }
    void TearDown() override {
        app.reset();
        test::wipe_program_home();
    }
    // A chapter of generated sound in the test's folder.
    QString chapter(const QString& name) {
        AudioParams p;
        p.seconds = 1.0;
        p.sample_rate = 22050;
        p.channels = 1;
        p.file_name = name;
        return generate_audio(media.path(), p);
    }
    // The add-files button's entry `cmd`, clicked with the real pointer; returns once the menu
    // has closed.
    void click_add_menu_entry(const QString& cmd) {
        test::xdotool_pick_from_next_menu(cmd);
        ASSERT_TRUE(test::xdotool_click(app->window->files_add_button));
        ASSERT_TRUE(test::run_gui_until([] { return QApplication::activePopupWidget() == nullptr; }));
    }

    QTemporaryDir media;
    std::shared_ptr<test::RecordingLogger> log;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_F(DialogsOnTheDesktop, TwoQuickAddFilesClicksOpenOneDialogAndADeliveryWhileItIsUpRunsAtTheTop) {
    const QString picked = chapter(QStringLiteral("01 picked.wav"));
    const QString other = chapter(QStringLiteral("02 other.wav"));
    ASSERT_NO_FATAL_FAILURE(start());
    const std::size_t asked_before = app->tap->with_opcode(PL_GET_LAST_ADD_DIR).size();

    // Two clicks on "Add Files" while the service has not answered the first.
    auto gate = std::make_unique<DlgQuestionGate>(*app->bus);
    for (int click = 0; click < 2; ++click) ASSERT_NO_FATAL_FAILURE(click_add_menu_entry(QStringLiteral("CMD_ADD_FILES")));

    // How the first row the service adds while the dialog is up found the GUI thread.
    DlgDepth at_rows;
    dlg_on_first_row(app->list(0)->view()->model(), at_rows);
    // Once a dialog is up, another interface adds a chapter; when its row is in, the dialogs up
    // are counted and answered: the first picks its file, any other is refused.
    bool added = false, answered = false;
    int most_dialogs = 0, dialogs_at_rows = -1;
    dlg_every_turn([&] {
        most_dialogs = std::max(most_dialogs, dlg_visible(dlg_is_file_dialog));
        if (!added && most_dialogs > 0) {
            added = true;
            app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{qlonglong(0), QStringList{other}, QString()},
                                      0, 0, T_CLI));
        }
        if (at_rows.loops < 0) return false;
        dialogs_at_rows = dlg_visible(dlg_is_file_dialog);
        bool first = true;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            if (!fd || !fd->isVisible()) continue;
            if (first) test::type_into_file_dialog(fd, media.path(), QFileInfo(picked).fileName());
            else fd->reject();
            first = false;
        }
        answered = true;
        return true;
    });
    gate->open();
    ASSERT_TRUE(test::run_gui_until([&] { return answered && app->rows(0) == 2; })) << app->rows(0);

    EXPECT_EQ(most_dialogs, 1);
    EXPECT_EQ(dialogs_at_rows, 1);
    EXPECT_EQ(at_rows.loops, 0) << "the row came inside a dialog's loop";
    EXPECT_EQ(at_rows.deliveries, 1) << "the row came inside another delivery";
    EXPECT_EQ(app->tap->with_opcode(PL_GET_LAST_ADD_DIR).size(), asked_before + 1);
    EXPECT_TRUE(dlg_nesting_reports(*log).empty()) << dlg_nesting_reports(*log).front();
    const auto adds = app->tap->matching(
        [](const BusMessage& m) { return m.opcode == PL_ADD_TRACKS && m.sender == T_UI; });
    ASSERT_EQ(adds.size(), 1u);
    EXPECT_EQ(adds[0]->payload.toList().value(1).toStringList(), QStringList{picked});

    // Closed, the kind is free again: the next click opens the dialog once more.
    gate.reset();
    bool reopened = false;
    test::on_next_modal<QFileDialog>([&](QFileDialog* d) {
        reopened = true;
        d->reject();
    });
    ASSERT_NO_FATAL_FAILURE(click_add_menu_entry(QStringLiteral("CMD_ADD_FILES")));
    ASSERT_TRUE(test::run_gui_until([&] { return reopened && dlg_none_up(); }));
}

TEST_F(DialogsOnTheDesktop, ACommandNoHandlerKnowsIsLoggedOnceAndOneOtherAdaptersKnowIsNot) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The add-files menu is wired to two adapters; an entry with a command neither has.
    QMenu* add = app->window->playlist_menu_add_files();
    ASSERT_NE(add, nullptr);
    auto* stray = add->addAction(QStringLiteral("Stray entry"));
    stray->setData(QStringLiteral("CMD_NO_SUCH_COMMAND"));
    for (int click = 0; click < 2; ++click) ASSERT_NO_FATAL_FAILURE(click_add_menu_entry(QStringLiteral("CMD_NO_SUCH_COMMAND")));
    // "Add URL/Radio" reaches the book library's adapter too, which does not know it: no fault.
    test::on_next_modal<QDialog>([](QDialog* d) { d->reject(); });
    ASSERT_NO_FATAL_FAILURE(click_add_menu_entry(QStringLiteral("CMD_ADD_URL")));
    ASSERT_TRUE(test::run_gui_until([] { return dlg_none_up(); }));

    std::vector<std::string> unknown;
    for (const auto& [level, line] : log->lines())
        if (line.find("no handler knows") != std::string::npos) {
            EXPECT_EQ(level, LogLevel::Warning);
            unknown.push_back(line);
        }
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_NE(unknown[0].find("'CMD_NO_SUCH_COMMAND'"), std::string::npos) << unknown[0];
}

// Points the program's catalogue address at the test server while it lives.
struct DlgCatalogueAddress {
    explicit DlgCatalogueAddress(const std::string& url) : _saved(qgetenv("VANTOLI_BOOKS_DB_URL")) {
        qputenv("VANTOLI_BOOKS_DB_URL", QByteArray::fromStdString(url));
    }
    ~DlgCatalogueAddress() { qputenv("VANTOLI_BOOKS_DB_URL", _saved); }
    QByteArray _saved;
};

TEST_F(DialogsOnTheDesktop, ADownloadsProgressAndItsFailureBoxRunNoLoopInsideItsEvents) {
    // A book of two chapters: the first comes slowly, with a progress report every tenth of a
    // second, the second is missing, so the download fails after the first.
    AudioParams p;
    p.seconds = 12.0;
    p.sample_rate = 22050;
    p.channels = 1;
    p.file_name = QStringLiteral("ch1.wav");
    const QString ch1 = generate_audio(media.path(), p);
    TestHttpServer srv;
    TestHttpRoute slow;
    slow.file_path = ch1.toStdString();
    slow.content_type = "audio/wav";
    slow.bytes_per_second = 96 * 1024;
    srv.serve("/ch1.wav", slow);
    srv.serve_status("/ch2.wav", 404);
    nlohmann::ordered_json book{
        {"id", "b1"}, {"title", "Harbour Lights"}, {"author", "Mara Vell"}, {"reader", "Test Reader"},
        {"description", "About it. <a href=\"file:///etc/passwd\">Local notes</a>"},
        {"chapters", nlohmann::ordered_json::array({{{"title", "Chapter 1"}, {"url", srv.url("/ch1.wav")}},
                                                    {{"title", "Chapter 2"}, {"url", srv.url("/ch2.wav")}}})}};
    srv.serve_bytes("/books_db.json",
                    QByteArray::fromStdString(nlohmann::ordered_json{{"books", nlohmann::ordered_json::array({book})}}.dump()),
                    "\"v1\"");
    const DlgCatalogueAddress address(srv.url("/books_db.json"));
    int opened_elsewhere = 0;
    set_web_link_opener([&](const QUrl&) { return ++opened_elsewhere > 0; });
    struct OpenerBack {
        ~OpenerBack() { set_web_link_opener(nullptr); }
    } opener_back;

    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(click_add_menu_entry(QStringLiteral("UI_OPEN_BOOK_LIBRARY")));
    BookLibraryWindow* lib = app->window->book_library_window();
    auto* tree = lib->child<QTreeWidget>("treeWidget");
    ASSERT_NE(tree, nullptr);
    // The served catalogue's book, chosen with the pointer.
    QTreeWidgetItem* row = nullptr;
    ASSERT_TRUE(test::run_gui_until([&] {
        row = nullptr;
        for (QTreeWidgetItemIterator it(tree); *it; ++it)
            if ((*it)->parent() && (*it)->text(0) == QStringLiteral("Harbour Lights")) row = *it;
        return lib->isVisible() && row;
    }));
    ASSERT_TRUE(test::wait_exposed(lib));
    tree->scrollToItem(row);
    QApplication::processEvents();
    ASSERT_TRUE(test::xdotool_click(tree->viewport(), tree->visualItemRect(row).center()));
    ASSERT_TRUE(test::run_gui_until(
        [&] {
            auto* title = lib->child<QLabel>("label_book_title");
            return title && title->text().contains(QStringLiteral("Harbour Lights"));
        }));

    // The description's link to a local file is refused, and the window's log says so.
    auto* desc = lib->child<QTextBrowser>("textBrowser_desc");
    ASSERT_NE(desc, nullptr);
    const QTextCursor link = desc->document()->find(QStringLiteral("Local notes"));
    ASSERT_FALSE(link.isNull());
    QTextCursor at(desc->document());
    at.setPosition(link.selectionStart() + 2);
    ASSERT_TRUE(test::xdotool_click(desc->viewport(), desc->cursorRect(at).center()));
    ASSERT_TRUE(test::run_gui_until([&] {
        for (const auto& [level, line] : log->lines())
            if (line.find("refused to open a link that is no web address: file:///etc/passwd") != std::string::npos)
                return true;
        return false;
    }));
    EXPECT_EQ(opened_elsewhere, 0);

    // The download into a folder typed into its chooser.
    const QString target = media.path() + "/Downloads";
    QDir().mkpath(target);
    test::on_next_modal<QFileDialog>([&](QFileDialog* fd) {
        auto* edit = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_NE(edit, nullptr);
        edit->setText(target);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    ASSERT_TRUE(test::xdotool_click(lib->child<QPushButton>("pushButton_download_new")));
    // The download's dialog: the library's own with a progress bar.
    const auto download_dialog = [&]() -> BaseDialog* {
        for (BaseDialog* d : lib->findChildren<BaseDialog*>())
            if (d->isVisible() && d->child<QProgressBar>("progressBar")) return d;
        return nullptr;
    };
    ASSERT_TRUE(test::run_gui_until([&] { return download_dialog() != nullptr; }));

    // Progress events pile up while this thread does not serve its events (it waits for the
    // bus to have handed two more to the window); then they are handled one after another, none
    // inside another.
    const std::size_t seen = app->tap->with_opcode(BLE_BOOK_DOWNLOAD_PROGRESS).size();
    ASSERT_TRUE(app->tap->wait_opcode(BLE_BOOK_DOWNLOAD_PROGRESS, seen + 2));
    ASSERT_TRUE(test::run_gui_until([&] {
        BaseDialog* dlg = download_dialog();
        return dlg && dlg->child<QLabel>("text_label") && !dlg->child<QLabel>("text_label")->text().isEmpty();
    }));
    EXPECT_TRUE(dlg_nesting_reports(*log).empty()) << dlg_nesting_reports(*log).front();

    // The failure: its box is up, and a delivery that comes meanwhile runs at the top.
    DlgDepth at_rows;
    dlg_on_first_row(app->list(0)->view()->model(), at_rows);
    const QString other = chapter(QStringLiteral("other.wav"));
    bool added = false, clicked = false;
    int boxes_at_rows = -1;
    QString box_text;
    dlg_every_turn([&] {
        QMessageBox* box = nullptr;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
        if (!box) return false;
        if (!added) {
            added = true;
            app->bus->post(BusMessage(T_PLAYLISTS_SERVICE, PL_ADD_TRACKS, QVariantList{qlonglong(0), QStringList{other}, QString()},
                                      0, 0, T_CLI));
        }
        if (at_rows.loops < 0 || !test::wait_exposed(box)) return false;
        boxes_at_rows = dlg_visible(dlg_is_message_box);
        box_text = box->windowTitle() + "|" + box->text();
        test::save_screenshot(box, QStringLiteral("dialogs_download_failed_box"));
        const QString missed = test::xdotool_placed_click(box->button(QMessageBox::Ok));
        EXPECT_TRUE(missed.isEmpty()) << missed.toStdString();
        clicked = missed.isEmpty();
        return true;
    });
    ASSERT_TRUE(test::run_gui_until([&] { return clicked && dlg_visible(dlg_is_message_box) == 0; }))
        << app->playback_story();
    EXPECT_EQ(boxes_at_rows, 1);
    EXPECT_TRUE(box_text.startsWith("Download failed|")) << box_text.toStdString();
    EXPECT_EQ(at_rows.loops, 0) << "the row came inside the box's loop";
    EXPECT_EQ(at_rows.deliveries, 1) << "the row came inside another delivery";
    EXPECT_TRUE(test::run_gui_until([&] { return download_dialog() == nullptr; })) << "the failed download's dialog stayed up";
    EXPECT_TRUE(dlg_nesting_reports(*log).empty()) << dlg_nesting_reports(*log).front();
}

}  // namespace
}  // namespace vantoli
