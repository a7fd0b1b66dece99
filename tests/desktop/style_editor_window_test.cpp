// The style editor over the real desktop window on the private X server, driven with the X
// server's own keyboard and pointer (xdotool, from another process): Ctrl+Alt+S opens it on the
// built-in default, typing and "Apply" restyle the preview and nothing else, each of the eight
// previews is saved as a screenshot, a click on a preview button picks, frames and marks it, the
// scoped rule goes in, Ctrl+S asks for a user file, a save that fails part-way keeps the old
// bytes, and closing with changes asks first.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <csignal>
#include <sys/resource.h>

#include "support/desktop_widgets.h"
#include "support/text_files.h"
#include "vantoli/core/event_bus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/styles/style_editor.h"
#include "vantoli/ui/styles/widget_tree.h"
#include "vantoli/ui/windows/main_window.h"
#include "support/file_size_limit.h"
#include "support/xdotool.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/widgets/fade_pixmap_label.h"

namespace vantoli {
namespace {

// Runs xdotool with `args`; returns once the input it made has reached the widgets.
void xdotool(const QStringList& args) { ASSERT_TRUE(test::xdotool(args)) << args.join(' ').toStdString(); }

void click_at(QWidget* w, QPoint at = QPoint(-1, -1)) { ASSERT_TRUE(test::xdotool_click(w, at)); }

// The main window at rest: the start's cover shown and its fade over, no button's tint moving.
bool at_rest(VantoliWindow& window) {
    auto* cover = qobject_cast<FadePixmapLabel*>(window.cover_label);
    if (!cover || cover->fading() || cover->pixmap().isNull()) return false;
    for (IconButtonBehavior* b : window.findChildren<IconButtonBehavior*>())
        if (b->overlay()->animation()->state() == QAbstractAnimation::Running) return false;
    return true;
}

void activate(QWidget* w) {
    w->raise();
    w->activateWindow();
    ASSERT_TRUE(test::wait_active(w));
}

// A test sheet that makes every form's parts easy to tell apart, with the selection rule.
const char* const TEST_SHEET =
    "QWidget { background: rgb(40, 44, 52); color: rgb(220, 220, 220); }\n"
    "QPushButton { background: rgb(70, 110, 160); border: 1px solid rgb(150, 190, 240); padding: 2px 6px; }\n"
    "QLineEdit, QTreeWidget, QListView, QTableWidget { background: rgb(25, 27, 32); }\n"
    "QLabel { color: rgb(255, 210, 120); }\n"
    "QTabBar::tab:selected { background: rgb(90, 140, 90); }\n"
    "QProgressBar::chunk { background: rgb(200, 120, 60); }\n"
    "*[DEV_SELECTED=\"1\"] { background: rgb(255, 0, 0); }\n";

struct StyleEditorOnTheWindow : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            << "xdotool is missing; scripts/install-deps.sh installs it";
        QApplication::setAttribute(Qt::AA_DontUseNativeDialogs, true);
        QFile::remove(qsettings()->fileName());
        bus = std::make_shared<EventBus>(10000);
        window = std::make_unique<VantoliWindow>(bus);
        window->show();
        ASSERT_TRUE(test::wait_exposed(window.get()));
        activate(window.get());
        xdotool({"key", "--clearmodifiers", "ctrl+alt+s"});
        ASSERT_TRUE(test::run_gui_until([this] { return window->_style_editor && window->_style_editor->isVisible(); }));
        editor = window->_style_editor;
        ASSERT_TRUE(test::wait_exposed(editor));
        editor->move(0, 0);
        activate(editor);
    }
    void TearDown() override {
        if (editor) {
            editor->editor->document()->setModified(false);
            editor->close();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        window.reset();
        bus->shutdown(2.0);
        QFile::remove(qsettings()->fileName());
    }
    std::shared_ptr<EventBus> bus;
    std::unique_ptr<VantoliWindow> window;
    QPointer<StyleEditor> editor;
};

TEST_F(StyleEditorOnTheWindow, OpensOnTheDefaultAndApplyRestylesThePreviewAlone) {
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Qt Style Editor \u2014 Default: default_style.qss"));
    const QString builtin = QString::fromUtf8(whole_file_bytes(QCoreApplication::applicationDirPath() +
                                                         QStringLiteral("/ui/resources/styles/default_style.qss")));
    ASSERT_FALSE(builtin.isEmpty());
    EXPECT_EQ(editor->editor->toPlainText(), builtin);
    EXPECT_EQ(editor->preview_root->styleSheet(), builtin);

    // The keys again raise the same editor.
    activate(window.get());
    xdotool({"key", "--clearmodifiers", "ctrl+alt+s"});
    ASSERT_TRUE(test::wait_active(editor));
    EXPECT_EQ(window->_style_editor, editor);

    click_at(editor->editor->viewport());
    xdotool({"key", "--clearmodifiers", "ctrl+End"});
    xdotool({"type", "--delay", "5", "\n#MAIN QLabel#track_song_label { color: rgb(255, 0, 255); }\n"});
    EXPECT_TRUE(editor->windowTitle().endsWith(QStringLiteral("default_style.qss*")));
    auto* song = editor->preview_root->findChild<QLabel*>(QStringLiteral("track_song_label"));
    ASSERT_NE(song, nullptr);
    EXPECT_NE(song->palette().color(QPalette::WindowText), QColor(255, 0, 255));
    // The main window at rest (its start-up cover timers done), to the pixel.
    ASSERT_TRUE(test::run_gui_until([&] { return at_rest(*window); }));
    const QImage main_before = window->grab().toImage();
    click_at(editor->btn_apply);
    EXPECT_EQ(song->palette().color(QPalette::WindowText), QColor(255, 0, 255));
    // The program's own window is untouched, to the pixel.
    EXPECT_EQ(window->grab().toImage(), main_before);
    test::save_screenshot(editor, QStringLiteral("style_editor_applied"));
}

TEST_F(StyleEditorOnTheWindow, EveryPreviewUnderATestSheet) {
    editor->editor->setPlainText(QString::fromLatin1(TEST_SHEET));
    editor->btn_apply->click();
    for (int i = 0; i < editor->preview_selector->count(); ++i) {
        editor->preview_selector->setCurrentIndex(i);
        const QString name = QStringLiteral("style_editor_preview_%1_%2")
                                 .arg(i)
                                 .arg(editor->preview_selector->itemText(i).toLower().replace(QLatin1Char(' '), QLatin1Char('_')));
        EXPECT_FALSE(test::save_screenshot(editor, name).isEmpty()) << name.toStdString();
        EXPECT_EQ(editor->preview_root->styleSheet(), QString::fromLatin1(TEST_SHEET));
    }
}

TEST_F(StyleEditorOnTheWindow, AClickOnAPreviewButtonPicksFramesAndMarksItAndInsertsItsRule) {
    editor->editor->setPlainText(QString::fromLatin1(TEST_SHEET));
    editor->btn_apply->click();
    editor->preview_selector->setCurrentIndex(4);  // the restart dialog page
    // The private screen is 1024 pixels wide, the editor wider: its right part, preview and
    // inspector, onto the screen for the pointer.
    editor->move(1024 - editor->frameGeometry().width(), 0);
    ASSERT_TRUE(test::run_gui_until([this] { return editor->mapToGlobal(QPoint(editor->width(), 0)).x() <= 1024; }));
    auto* ok = editor->preview_root->findChild<QPushButton*>(QStringLiteral("pushButton_ok"));
    ASSERT_NE(ok, nullptr);
    ASSERT_TRUE(ok->isVisible());
    click_at(ok);

    EXPECT_EQ(WidgetTree::widget_of(editor->tree->currentItem()), ok);
    EXPECT_EQ(ok->property("DEV_SELECTED").toString(), QStringLiteral("1"));
    const QRect framed(ok->mapTo(editor->preview_frame, QPoint(0, 0)), ok->size());
    EXPECT_TRUE(editor->_selection_frame->isVisible());
    EXPECT_EQ(editor->_selection_frame->geometry(), framed.adjusted(-2, -2, 2, 2));
    EXPECT_EQ(editor->info->toPlainText(),
              QStringLiteral("CLASS: QPushButton\nOBJECTNAME: 'pushButton_ok'\n\nSUGGESTED SELECTOR:\n#pushButton_ok\n\n"
                             "SCOPED SELECTOR (preview-root \u2192 target):\n#DialogPage #pushButton_ok\n\n"
                             "TIP: Prefer scoped selectors for safety (avoid global conflicts)."));
    // The marking rule shows: the button is drawn red.
    QColor marked;
    EXPECT_TRUE(test::run_gui_until([&] {
        const QImage shot = ok->grab().toImage();
        marked = QColor(shot.pixel(shot.width() / 2, 3));
        return marked == QColor(255, 0, 0);
    })) << marked.name().toStdString();
    test::save_screenshot(editor, QStringLiteral("style_editor_picked"));

    QTextCursor end = editor->editor->textCursor();
    end.movePosition(QTextCursor::End);
    editor->editor->setTextCursor(end);
    click_at(editor->btn_insert_sel);
    EXPECT_TRUE(editor->editor->toPlainText().endsWith(
        QStringLiteral("/* pushButton_ok Widget */\n#DialogPage #pushButton_ok {\n    \n}\n")));
    EXPECT_EQ(editor->editor->textCursor().selectedText(), QStringLiteral("#DialogPage #pushButton_ok"));
}

TEST_F(StyleEditorOnTheWindow, TheFileKeysWorkWhileTheTreeOrTheInfoPaneHasTheFocus) {
    const QString builtin = editor->editor->toPlainText();
    QTextCursor all(editor->editor->document());
    all.select(QTextCursor::Document);
    all.insertText(QStringLiteral("edited {}\n"));  // an edit, as typing is
    ASSERT_TRUE(editor->editor->document()->isModified());
    // The editor is taller than the private screen: its lower part, tree and info pane, onto it.
    editor->move(0, 768 - editor->frameGeometry().height());
    ASSERT_TRUE(test::run_gui_until([this] { return editor->mapToGlobal(QPoint(0, editor->height())).y() <= 768; }));
    click_at(editor->tree->viewport(), QPoint(5, 5));
    ASSERT_TRUE(editor->tree->hasFocus() || editor->tree->viewport()->hasFocus());

    // Ctrl+O from the tree: the question first (cancelled), so no file dialog.
    QString asked;
    test::with_next_message_box([&](QMessageBox* box) {
        asked = box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Cancel")) b->click();
    });
    xdotool({"key", "--clearmodifiers", "ctrl+o"});
    ASSERT_TRUE(test::run_gui_until([&] { return !asked.isEmpty(); }));
    EXPECT_TRUE(asked.startsWith(QStringLiteral("The default style has unsaved changes.")));
    EXPECT_EQ(editor->editor->toPlainText(), QStringLiteral("edited {}\n"));

    // Ctrl+D from the info pane: "Don't save" reloads the default from disk.
    click_at(editor->info->viewport(), QPoint(5, 5));
    ASSERT_TRUE(editor->info->hasFocus());
    test::with_next_message_box([&](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Don't save")) b->click();
    });
    xdotool({"key", "--clearmodifiers", "ctrl+d"});
    ASSERT_TRUE(test::run_gui_until([&] { return editor->editor->toPlainText() == builtin; }));
    EXPECT_FALSE(editor->editor->document()->isModified());
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Qt Style Editor \u2014 Default: default_style.qss"));
}

TEST_F(StyleEditorOnTheWindow, SavingTheEditedDefaultAsksForAUserFileAndAFailingSaveKeepsTheOldBytes) {
    QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/styleed-desk-XXXXXX"));
    const QString mine = dir.path() + QStringLiteral("/mine.qss");
    click_at(editor->editor->viewport());
    xdotool({"key", "--clearmodifiers", "ctrl+End"});
    xdotool({"type", "--delay", "5", "\nQLabel { color: red; }\n"});
    QString folder, suggested;
    test::with_next_dialog([&](QDialog* d) {
        auto* fd = qobject_cast<QFileDialog*>(d);
        ASSERT_NE(fd, nullptr);
        folder = fd->directory().absolutePath();
        suggested = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->text();
        test::type_into_file_dialog(fd, dir.path(), QStringLiteral("mine.qss"));
    });
    xdotool({"key", "--clearmodifiers", "ctrl+s"});
    ASSERT_TRUE(test::run_gui_until([&] { return QFile::exists(mine); }));
    EXPECT_EQ(folder, QFileInfo(editor->default_qss_path).absolutePath());
    EXPECT_EQ(suggested, QStringLiteral("user_style.qss"));
    EXPECT_EQ(whole_file_bytes(mine), editor->editor->toPlainText().toUtf8());
    EXPECT_FALSE(whole_file_bytes(mine).contains('\r'));
    EXPECT_EQ(editor->windowTitle(), QStringLiteral("Qt Style Editor \u2014 mine.qss"));

    // The next save fails part-way: "Save error", the star stays, the file keeps its bytes.
    const QByteArray saved = whole_file_bytes(mine);
    click_at(editor->editor->viewport());
    xdotool({"key", "--clearmodifiers", "ctrl+End"});
    xdotool({"type", "--delay", "5", "QPushButton { color: blue; }\n"});
    QString title;
    std::optional<test::FileSizeLimit> limit;
    limit.emplace(64);
    test::with_next_message_box([&](QMessageBox* box) {
        limit.reset();
        title = box->windowTitle();
        box->accept();
    });
    xdotool({"key", "--clearmodifiers", "ctrl+s"});
    ASSERT_TRUE(test::run_gui_until([&] { return !title.isEmpty(); }));
    limit.reset();
    EXPECT_EQ(title, QStringLiteral("Save error"));
    EXPECT_EQ(whole_file_bytes(mine), saved);
    EXPECT_TRUE(editor->windowTitle().endsWith(QStringLiteral("mine.qss*")));

    // Closing with changes asks first; "Cancel" keeps the window, "Don't save" closes it.
    QString asked;
    test::with_next_message_box([&](QMessageBox* box) {
        asked = box->text();
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Cancel")) b->click();
    });
    EXPECT_FALSE(editor->close());
    EXPECT_EQ(asked, QStringLiteral("Do you want to save your changes?"));
    EXPECT_TRUE(editor->isVisible());
    test::with_next_message_box([&](QMessageBox* box) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == QStringLiteral("Don't save")) b->click();
    });
    EXPECT_TRUE(editor->close());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(editor.isNull());
    EXPECT_TRUE(window->_style_editor.isNull());
    EXPECT_EQ(whole_file_bytes(mine), saved);
}

}  // namespace
}  // namespace vantoli
