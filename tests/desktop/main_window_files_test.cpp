// Files the listener names to the real window, wired to the real services in this test's private
// home, chosen with the X server's own pointer (xdotool) through the window's menus and file
// dialogs: a FIFO chosen as the default cover is refused at once, never opened, and holds no
// thread; a style sheet past the limit, chosen as the custom theme or opened in the style editor,
// is refused with the reason in the window, and nothing changes.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/desktop_app_window.h"
#include "support/desktop_widgets.h"
#include "support/xdotool.h"
#include "vantoli/core/event.h"
#include "vantoli/ui/background_load.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"
#include "vantoli/ui/windows/main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

// Counts the times anything in this process holds `path` (a FIFO) open for reading, and lets each
// such reader go (a writer that comes and leaves gives it the end of the data): a reader blocked
// in the FIFO would otherwise hang the test instead of failing it.
class FifoReaderWatch {
public:
    explicit FifoReaderWatch(const QString& path) : _path(QFile::encodeName(path)) {
        _thread = std::thread([this] {
            do {
                // Without a reader the non-blocking open for writing fails (ENXIO).
                const int fd = ::open(_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    ++_readers;
                    ::close(fd);
                }
            } while (!_stop.wait_for(0.01));
        });
    }
    ~FifoReaderWatch() {
        _stop.set();
        _thread.join();
    }
    int readers() const { return _readers.load(); }

private:
    QByteArray _path;
    Event _stop;
    std::atomic<int> _readers{0};
    std::thread _thread;
};

class WindowFilesDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite() { test::use_test_audio(); }
    void SetUp() override {
        ASSERT_TRUE(test::have_xdotool()) << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        test::wipe_program_home();
        ASSERT_TRUE(dir.isValid());
        app = std::make_unique<test::DesktopAppWindow>(QSize(860, 640), QStringLiteral("files"));
        ASSERT_TRUE(app->started);
    }
    void TearDown() override {
        if (app) app->quit();
        app.reset();
        test::wipe_program_home();
    }
    VantoliWindow& window() const { return *app->window; }
    // When a popup menu with an entry of text `text` shows, clicks that entry with the real
    // pointer; `then` runs just before (to wait for what the entry opens).
    static void click_in_next_popup(const QString& text, std::function<void()> then = {}) {
        const auto entry = [text](QMenu* menu) -> QAction* {
            for (QAction* a : menu->actions())
                if (a->text() == text) return a;
            return nullptr;
        };
        test::when_shown(
            [entry]() -> QWidget* {
                auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
                return menu && entry(menu) ? menu : nullptr;
            },
            [entry, then](QWidget* popup) {
                auto* menu = static_cast<QMenu*>(popup);
                if (then) then();
                test::xdotool_click_entry_closing(menu, entry(menu));
            });
    }
    // The next file dialog is answered with `path`: its folder, the file selected in it (so the
    // name field holds it, and nothing else is selected), then Return.
    static void answer_file_dialog_with(const QString& path) {
        test::on_next_modal<QFileDialog>([path](QFileDialog* d) {
            d->setDirectory(QFileInfo(path).absolutePath());
            d->selectFile(path);
            auto* edit = d->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (!edit) return;
            edit->setFocus();
            QTest::keyClick(edit, Qt::Key_Return);
        });
    }
    // A style sheet of valid rules just past the limit.
    QString large_sheet() const {
        const QString path = dir.filePath("large.qss");
        QByteArray text;
        for (int i = 0; text.size() <= MAX_STYLE_SHEET_BYTES; ++i)
            text += "QLabel#label_" + QByteArray::number(i) + " { color: #336699; }\n";
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return path;
    }

    QTemporaryDir dir;
    std::unique_ptr<test::DesktopAppWindow> app;
};

TEST_F(WindowFilesDesktop, AFifoChosenAsTheDefaultCoverIsNeverOpenedAndHoldsNoThread) {
    const QString fifo = dir.filePath("cover.png");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    FifoReaderWatch watch(fifo);
    // The start's default cover first, so the FIFO's blank is the window's answer to it.
    ASSERT_TRUE(test::run_gui_until([&] { return app->cover_shown() && window().cover_context_menu; }));

    // Right click on the cover, "Choose cover from disk…", the FIFO in the file dialog.
    click_in_next_popup(QStringLiteral("Choose cover from disk\u2026"), [fifo] { answer_file_dialog_with(fifo); });
    const QPoint at = window().cover_label->mapToGlobal(window().cover_label->rect().center());
    ASSERT_TRUE(test::xdotool({"mousemove", QString::number(at.x()), QString::number(at.y()), "click", "3"}));
    ASSERT_TRUE(test::run_gui_until([&] { return window().default_cover_res_path == fifo; }));
    ASSERT_TRUE(test::run_gui_until([&] { return window()._cover_loads->settled(); }));

    // Refused at once: the cover area is blank, no worker still reads, nobody ever opened it.
    auto* cover = qobject_cast<FadePixmapLabel*>(window().cover_label);
    ASSERT_NE(cover, nullptr);
    EXPECT_TRUE(cover->pixmap().isNull());
    EXPECT_TRUE(window()._cover_loads->join_for(HANG_GUARD_SEC));
    EXPECT_EQ(watch.readers(), 0) << "something opened the FIFO and waited for its writer";
    // The window goes on answering: the effects chain window opens on its button.
    ASSERT_TRUE(test::xdotool_click(window().vst_open_window_button));
    ASSERT_TRUE(test::run_gui_until([&] { return window().vst_window()->isVisible(); }));
}

TEST_F(WindowFilesDesktop, AStyleSheetPastTheLimitIsRefusedWithTheReasonAsTheCustomThemeAndInTheEditor) {
    const QString sheet = large_sheet();
    const QString applied = qApp->styleSheet();
    ASSERT_EQ(window().settings->value("ui/style_id", "default").toString(), "default");

    // Main menu, "Styles", "Custom theme", the large sheet in the file dialog.
    click_in_next_popup(QStringLiteral("Styles"), [sheet] {
        click_in_next_popup(QStringLiteral("Custom theme"), [sheet] { answer_file_dialog_with(sheet); });
    });
    QString title, text;
    test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        EXPECT_FALSE(test::save_screenshot(box, "main_window_style_too_large").isEmpty());
        box->accept();
    });
    ASSERT_TRUE(test::xdotool_click(window().main_menu_button));
    ASSERT_TRUE(test::run_gui_until([&] { return !text.isEmpty(); }));
    EXPECT_EQ(title, "Style error");
    EXPECT_EQ(text, sheet + " is larger than 4 MiB, the most a style sheet may be, so it is not read");
    EXPECT_EQ(qApp->styleSheet(), applied);
    // The refused sheet is not the style; its file is still where the next choice starts.
    window().save_ui_state();
    EXPECT_EQ(window().settings->value("ui/style_id").toString(), "default");
    EXPECT_EQ(window().settings->value("ui/custom_style_path").toString(), sheet);

    // The style editor (Ctrl+Alt+S), its Open..., the same sheet: refused with the reason too.
    ASSERT_TRUE(test::focus_window(&window()));
    ASSERT_TRUE(test::xdotool_key("ctrl+alt+s"));
    StyleEditor* editor = nullptr;
    ASSERT_TRUE(test::run_gui_until([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* e = qobject_cast<StyleEditor*>(top); e && e->isVisible()) editor = e;
        return editor != nullptr;
    }));
    ASSERT_TRUE(test::wait_exposed(editor));
    const QString before = editor->editor->toPlainText();
    // The title names the sheet the editor holds: the program's default one.
    const QString source_title = editor->windowTitle();
    ASSERT_TRUE(source_title.contains(QStringLiteral("Default: "))) << source_title.toStdString();
    answer_file_dialog_with(sheet);
    text.clear();
    test::on_next_modal<QMessageBox>([&](QMessageBox* box) {
        title = box->windowTitle();
        text = box->text();
        box->accept();
    });
    ASSERT_TRUE(test::xdotool_click(editor->btn_open));
    ASSERT_TRUE(test::run_gui_until([&] { return !text.isEmpty(); }));
    EXPECT_EQ(title, "Open error");
    EXPECT_EQ(text, "The style file could not be opened:\n" + resolve_style_path(sheet) +
                        "\n\nIt is larger than 4 MiB, the most a style sheet may be, so it is not read.");
    EXPECT_EQ(editor->editor->toPlainText(), before);
    EXPECT_EQ(editor->windowTitle(), source_title) << "the refused file became the editor's source";
}

}  // namespace
}  // namespace vantoli
