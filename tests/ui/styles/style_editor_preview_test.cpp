// The style editor's previews: the main-window skeleton with its sample content, the seven other
// forms, the switch between them and "Apply", which styles the preview and nothing else.

#include "vantoli/ui/styles/editor_main_sceleton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTreeWidget>

#include "tests/ui/styles/style_editor_fixture.h"
#include "vantoli/ui/styles/widget_tree.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/windows/book_library_window.h"

namespace vantoli {
namespace {

// Builds the style editor's preview forms and the editor around them, then reads back widgets,
// palettes, sheets and tree items. The first tests call the builders directly and own the
// parentless widgets they get; the later ones open an editor on a given sheet and work through its
// selector, text pane and Apply button. A selector change runs the builder at that index, gives
// the new form the pane's text and fills the tree from it, while the old form is detached and
// deleted later. No event loop runs between steps, so a test that needs layout, exposure or
// deferred deletion asks for it itself.
TEST(EditorMainSkeleton, ReplacesTheTitlePlaceholdersWithMarqueeLabelsAndFillsTheSamples) {
    std::unique_ptr<EditorMainWindow> w(construct_window());
    EXPECT_EQ(w->objectName(), QStringLiteral("MAIN"));
    EXPECT_EQ(w->parentWidget(), nullptr);
    EXPECT_FALSE(w->isVisible());

    // The order of this list matters: the names are compared as a sequence below, and labels[0] is
    // then taken for the album line.
    const QList<QLabel*> labels = w->track_title_widget->findChildren<QLabel*>();
    QStringList names;
    for (QLabel* l : labels) {
        names << l->objectName();
        EXPECT_NE(qobject_cast<MarqueeLabel*>(l), nullptr) << l->objectName().toStdString();
        EXPECT_EQ(l->width(), 230);
        EXPECT_FALSE(l->text().isEmpty());
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("track_album_label"), QStringLiteral("track_song_label"),
                                  QStringLiteral("track_info_label"), QStringLiteral("track_artist_label")}));
    // At the placeholders' places (the form's geometry of the album line).
    EXPECT_EQ(labels[0]->geometry().topLeft(), QPoint(0, 18));

    // The counts are fatal checks, because the loop below fetches four tabs by index and uses what
    // it gets.
    ASSERT_EQ(w->bookmarks_widget->bookmarks_list->count(), 5);
    ASSERT_EQ(w->playlist_tabs->tabs()->count(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w->playlist_tabs->tabs()->tabText(i), QStringLiteral("Playlist %1").arg(i + 1));
        auto* list = qobject_cast<PlaylistWidgetEditor*>(w->playlist_tabs->tabs()->widget(i));
        ASSERT_NE(list, nullptr);
        const std::vector<std::int64_t> ids = list->get_tracks_ids();
        // Ids 7501 to 7521 inclusive make 21 tracks. The size is asserted first, since front() and
        // back() on an empty vector are undefined.
        ASSERT_EQ(ids.size(), 21u);
        EXPECT_EQ(ids.front(), 7501);
        EXPECT_EQ(ids.back(), 7521);
    }
    EXPECT_EQ(w->playlist_tabs->tabs()->currentIndex(), 0);

    // Two skeletons are independent.
    std::unique_ptr<EditorMainWindow> other(construct_window());
    EXPECT_NE(other->bookmarks_widget, w->bookmarks_widget);
}

TEST(EditorMainSkeleton, SampleRowsKeepTheirShapes) {
    const QList<TrackListItem> rows = sample_tracks();
    // Fatal, because rows[6] is read after the loop.
    ASSERT_EQ(rows.size(), 21);
    int shared_credits = 0;
    for (const TrackListItem& r : rows) {
        SCOPED_TRACE(r.title.toStdString());
        EXPECT_GE(r.title.size(), 4);
        EXPECT_LE(r.title.size(), 39);
        EXPECT_TRUE(r.album.endsWith(QStringLiteral(" - EP")) || r.album.endsWith(QStringLiteral(" - Single")));
        // A sample's path repeats its title as the file name, so changing one means changing the
        // other.
        EXPECT_TRUE(r.path.endsWith(r.title + QStringLiteral(".mp3")));
        // Skips the first character and compares the next two: a path starting with "D:/" passes,
        // whatever the drive letter.
        EXPECT_EQ(r.path.mid(1, 2), QStringLiteral(":/"));
        EXPECT_EQ(r.sample_rate, 44100);
        EXPECT_EQ(r.ext, QStringLiteral("MP3"));
        if (r.artist.contains(QStringLiteral(" & "))) ++shared_credits;
    }
    EXPECT_EQ(shared_credits, 2);
    EXPECT_EQ(rows[6].meta_ver, 2);
}

TEST(EditorMainSkeleton, WhatItsWidgetsSendReachesNothing) {
    std::unique_ptr<EditorMainWindow> w(construct_window());
    auto* list = qobject_cast<PlaylistWidget*>(w->playlist_tabs->tabs()->widget(0));
    // The editor's tabs forward nothing and carry no playlist id.
    QSignalSpy container_actions(w->playlist_tabs, &MultiPlaylistsWidget::playlist_tracks_context_action_signal);
    // The second spy shows that the signal really was emitted. Without it, a zero count at the
    // container could also mean that nothing had been sent.
    QSignalSpy played(list, &PlaylistWidget::play_requested_signal);
    Q_EMIT list->play_requested_signal(7501);
    EXPECT_EQ(played.count(), 1);
    EXPECT_EQ(container_actions.count(), 0);
    EXPECT_EQ(list->playlist_id(), 0);
    // Typing into the searches filters nothing.
    w->playlist_tracks_search_line_edit->setText(QStringLiteral("Pier"));
    EXPECT_EQ(list->get_visible_unselected_track_ids().size(), 21u);
}

TEST(PreviewForms, WrappedFormsAreWidgetsWithoutStyleSheetsOfTheirOwn) {
    // One row per wrapped form. The builder is a plain function without arguments whose result the
    // caller must delete, and the child is a widget that has to be found by name in the finished
    // form.
    struct Case {
        const char* name;
        QWidget* (*build)();
        const char* object_name;
        const char* child;
    };
    const Case cases[] = {
        {"vst", build_preview_vst, "HostlingsWindow", "button_rescan_vst"},
        {"about", build_preview_about, "AboutForm", "label_app_name"},
        {"restart", build_preview_restart_dialog, "DialogPage", "pushButton_ok"},
        {"input", build_preview_input_text_dialog, "DialogPage", "lineEdit_name"},
        {"progress", build_preview_progress_dialog, "DialogPage", "progressBar"},
        {"sub window", build_preview_base_sub_window, "BaseSubWindow", "label_title"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QWidget> w(c.build());
        // Compares the exact class name. A qobject_cast to QWidget would accept every subclass and
        // so could not show that the form is a plain widget.
        EXPECT_EQ(QByteArray(w->metaObject()->className()), QByteArray("QWidget"));
        EXPECT_EQ(w->objectName(), QString::fromLatin1(c.object_name));
        EXPECT_TRUE(w->testAttribute(Qt::WA_StyledBackground));
        EXPECT_TRUE(w->autoFillBackground());
        EXPECT_NE(w->findChild<QWidget*>(QString::fromLatin1(c.child)), nullptr);
        // In Qt a widget's own sheet wins over an ancestor's when the two conflict, so one left on
        // the form or on a descendant would hide the style being previewed.
        EXPECT_TRUE(w->styleSheet().isEmpty());
        for (QWidget* child : w->findChildren<QWidget*>())
            EXPECT_TRUE(child->styleSheet().isEmpty()) << child->objectName().toStdString();
    }
    // Tested apart from the table, because this builder returns the real BookLibraryWindow and
    // would fail the exact class check above.
    std::unique_ptr<QWidget> library(build_preview_book_library());
    auto* lib = qobject_cast<BookLibraryWindow*>(library.get());
    ASSERT_NE(lib, nullptr);
    auto* books = lib->findChild<QTreeWidget*>(QStringLiteral("treeWidget"));
    ASSERT_NE(books, nullptr);
    // Sample books, grouped by their three authors.
    EXPECT_EQ(books->topLevelItemCount(), 3);
}

// The previews show sample content in the windows' own shapes, so a style can be judged on them.
TEST(PreviewForms, PreviewsCarrySampleContentAndTheFrameKeepsItsTitleBarOnTop) {
    // More than one row is required in both tables, so row rules such as alternating colours have
    // something to act on.
    std::unique_ptr<QWidget> vst(build_preview_vst());
    for (const char* table : {"table_widget_plugins", "table_widget_processes"})
        EXPECT_GT(vst->findChild<QTableWidget*>(QString::fromLatin1(table))->rowCount(), 1) << table;
    EXPECT_FALSE(vst->findChild<QLabel*>(QStringLiteral("labelScanStatus"))->text().isEmpty());
    std::unique_ptr<QWidget> restart(build_preview_restart_dialog());
    auto* question = restart->findChild<QLabel*>(QStringLiteral("label"));
    EXPECT_FALSE(question->text().isEmpty());
    // The question is whole at the form's fixed size: wrapped, not cut at the right.
    restart->show();
    // Lets the pending layout work run, since the label's width and height are read next.
    QApplication::processEvents();
    EXPECT_TRUE(question->wordWrap());
    // heightForWidth gives the height the wrapped text needs at the label's present width. If it
    // needs 34 pixels and the label has 40, no line is cut off at the bottom.
    EXPECT_LE(question->heightForWidth(question->width()), question->height());
    std::unique_ptr<QWidget> progress(build_preview_progress_dialog());
    for (const char* label : {"text_label", "label_download_line1", "label_download_line2"})
        EXPECT_FALSE(progress->findChild<QLabel*>(QString::fromLatin1(label))->text().isEmpty()) << label;
    // Greater than zero rules out both an empty bar and the -1 that a new QProgressBar reports
    // before a value is set.
    EXPECT_GT(progress->findChild<QProgressBar*>(QStringLiteral("progressBar"))->value(), 0);
    std::unique_ptr<QWidget> frame(build_preview_base_sub_window());
    // The frame gets plenty of spare height on purpose: a layout that shared it out would push the
    // title bar down, past the 4 pixels accepted below.
    frame->resize(800, 500);
    frame->show();
    QApplication::processEvents();
    EXPECT_LE(frame->findChild<QWidget*>(QStringLiteral("title_widget"))->y(), 4);
}

TEST(PreviewForms, ClearingInlineStylesTouchesOnlyWidgetsThatHaveOne) {
    QWidget root;
    root.setStyleSheet(QStringLiteral("color: red;"));
    auto* a = new QLabel(&root);
    a->setStyleSheet(QStringLiteral("color: blue;"));
    // A grandchild of the root with a palette of its own but no sheet. Both widgets above it are
    // cleared, and its green must survive that.
    auto* b = new QLabel(a);
    b->setPalette(QPalette(Qt::green));
    _clear_inline_styles(&root);
    EXPECT_TRUE(root.styleSheet().isEmpty());
    EXPECT_TRUE(a->styleSheet().isEmpty());
    EXPECT_EQ(b->palette().color(QPalette::Window), QColor(Qt::green));
}

TEST(PreviewSwitch, EachEntryBuildsItsFormStyledWithThePanesCurrentText) {
    test::StyleFiles files;
    // The fixture is declared before the editor and therefore destroyed after it, so it outlives
    // the editor that works on its files.
    auto e = files.editor_on(QByteArray("QLabel { color: rgb(1, 2, 3); }\n"));
    QStringList entries;
    for (int i = 0; i < e->preview_selector->count(); ++i) entries << e->preview_selector->itemText(i);
    // The order is part of the check: the steps below select by index, where 1 is the book
    // library, 2 the VST plugins and 3 the about window.
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Main window"), QStringLiteral("Book library window"),
                                    QStringLiteral("VST plugins window"), QStringLiteral("About window"),
                                    QStringLiteral("Restart dialog"), QStringLiteral("Input text dialog"),
                                    QStringLiteral("Progress dialog"), QStringLiteral("Base sub window")}));
    EXPECT_NE(qobject_cast<EditorMainWindow*>(e->preview_root.data()), nullptr);

    // The unapplied edit goes with the switch.
    test::type_text(*e, QStringLiteral("QPushButton { color: rgb(4, 5, 6); }\n"));
    const QString text = e->editor->toPlainText();
    // A QPointer becomes null when its object is deleted, so it can report the deletion where a
    // raw pointer would dangle.
    const QPointer<QWidget> old = e->preview_root.data();
    e->tree->select_widget(e->preview_root->findChild<QWidget*>(QStringLiteral("track_song_label")));
    // Confirms the mark before the switch. Otherwise its absence afterwards would prove nothing.
    ASSERT_TRUE(old->findChild<QWidget*>(QStringLiteral("track_song_label"))->property("DEV_SELECTED").isValid());
    e->preview_selector->setCurrentIndex(3);
    // The old form is detached at once but still alive, so its label can be looked up for the next
    // check. It goes when the deferred deletes are sent.
    EXPECT_EQ(old->parentWidget(), nullptr);
    EXPECT_FALSE(old->findChild<QWidget*>(QStringLiteral("track_song_label"))->property("DEV_SELECTED").isValid());
    // deleteLater only posts an event, and no event loop is running here to deliver it, so it is
    // sent by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());

    EXPECT_EQ(e->preview_root->objectName(), QStringLiteral("AboutForm"));
    // The sheet equals the pane's whole text, including the rule that was typed and not applied.
    EXPECT_EQ(e->preview_root->styleSheet(), text);
    // In the frame's scroll area, so a fixed-size form larger than the pane is scrolled, not cut.
    EXPECT_EQ(e->_preview_scroll->widget(), e->preview_root.data());
    EXPECT_TRUE(e->preview_frame->isAncestorOf(e->preview_root));
    // The tree now starts at the new form. The earlier pick belonged to the old one, so there is
    // no current item and no selection frame.
    EXPECT_EQ(WidgetTree::widget_of(e->tree->topLevelItem(0)), e->preview_root.data());
    EXPECT_EQ(e->tree->currentItem(), nullptr);
    EXPECT_FALSE(e->_selection_frame->isVisible());
    // The about form's labels now take the pane's colour: their own sheets are gone.
    auto* version = e->preview_root->findChild<QLabel*>(QStringLiteral("label_version"));
    ASSERT_NE(version, nullptr);
    // The form has not been shown, and a style sheet reaches a widget's palette when it is
    // polished, so polishing is forced before the colour is read.
    version->ensurePolished();
    EXPECT_EQ(version->palette().color(QPalette::WindowText), QColor(1, 2, 3));
    // Switching forms does not count as saving: the title keeps its asterisk for the typed rule.
    EXPECT_TRUE(e->windowTitle().endsWith(QLatin1Char('*')));

    // An empty pane leaves the new form without a sheet of its own.
    e->editor->clear();
    e->preview_selector->setCurrentIndex(1);
    EXPECT_NE(qobject_cast<BookLibraryWindow*>(e->preview_root.data()), nullptr);
    // The library is a window class, yet in the preview it must be an embedded child and not open
    // as a window of its own.
    EXPECT_FALSE(e->preview_root->isWindow());
    EXPECT_TRUE(e->preview_root->styleSheet().isEmpty());

    // While a file loads, a selector change is ignored.
    e->_loading = true;
    e->preview_selector->setCurrentIndex(2);
    e->_loading = false;
    EXPECT_NE(qobject_cast<BookLibraryWindow*>(e->preview_root.data()), nullptr);
}

TEST(PreviewSwitch, AFormThatCannotBeBuiltLeavesAnEmptyPreviewNeverTheOldOne) {
    test::StyleFiles files;
    auto e = files.editor_on(QByteArray("QLabel {}\n"));
    // Swaps the builder of index 2 for one that throws, so the failure happens inside the
    // selector's own change handling. The exception must not get out of setCurrentIndex.
    e->_preview_builders[2].second = []() -> QWidget* { throw std::runtime_error("form fault"); };
    const QPointer<QWidget> old = e->preview_root.data();
    e->preview_selector->setCurrentIndex(2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(old.isNull());
    // A failed build still yields a preview root, which the following lines and the tree depend
    // on. It is a bare QWidget without children.
    ASSERT_FALSE(e->preview_root.isNull());
    EXPECT_EQ(QByteArray(e->preview_root->metaObject()->className()), QByteArray("QWidget"));
    EXPECT_TRUE(e->preview_root->findChildren<QWidget*>().isEmpty());
    // The tree holds a single top item for the empty root, with nothing left from the old form.
    EXPECT_EQ(e->tree->topLevelItemCount(), 1);
}

TEST(PreviewApply, StylesThePreviewAloneAndKeepsTheTreePickAndFrame) {
    test::StyleFiles files;
    auto e = files.editor_on(QByteArray(""));
    e->resize(1300, 800);
    e->show();
    // The selection frame counts as visible only while the windows around it are shown, and its
    // geometry is compared later, so the editor must be on screen first.
    ASSERT_TRUE(test::wait_exposed(e.get()));
    // A label outside the editor, compared before and after Apply. A sheet set on the whole
    // application would change its colour.
    QWidget bystander;
    auto* other_label = new QLabel(QStringLiteral("elsewhere"), &bystander);
    const QColor other_before = other_label->palette().color(QPalette::WindowText);
    const QString app_sheet = qApp->styleSheet();

    auto* song = e->preview_root->findChild<QWidget*>(QStringLiteral("track_song_label"));
    e->tree->select_widget(song);
    // Taken before Apply. The rule applied below changes a colour and no size, so the frame must
    // end up at exactly this rectangle.
    const QRect frame = e->_selection_frame->geometry();
    ASSERT_TRUE(e->_selection_frame->isVisible());

    e->editor->setPlainText(QStringLiteral("QLabel { color: rgb(9, 8, 7); }"));
    // click() runs the connected slots before it returns, so the results can be read straight
    // away.
    e->btn_apply->click();
    song->ensurePolished();
    EXPECT_EQ(song->palette().color(QPalette::WindowText), QColor(9, 8, 7));
    EXPECT_EQ(other_label->palette().color(QPalette::WindowText), other_before);
    EXPECT_EQ(qApp->styleSheet(), app_sheet);
    EXPECT_TRUE(e->styleSheet().isEmpty());
    // Applying must not rebuild the selection: the same widget stays current in the tree and keeps
    // its mark.
    EXPECT_EQ(WidgetTree::widget_of(e->tree->currentItem()), song);
    EXPECT_EQ(song->property("DEV_SELECTED").toString(), QStringLiteral("1"));
    EXPECT_EQ(e->_selection_frame->geometry(), frame);
}

TEST(StyleEditorWindow, BuildsItsPanesWithTheDarkPaletteOnEveryWidgetButThePreviewsTop) {
    test::StyleFiles files;
    auto e = files.editor_on(QByteArray("a {}"));
    EXPECT_EQ(e->size(), QSize(1300, 800));
    // Checks one colour each for the general, disabled and active cases, because a QPalette stores
    // its colour groups separately.
    const QPalette dark = dark_palette();
    EXPECT_EQ(dark.color(QPalette::Window), QColor(57, 57, 58));
    EXPECT_EQ(dark.color(QPalette::Disabled, QPalette::Text), QColor(127, 127, 127));
    EXPECT_EQ(dark.color(QPalette::Active, QPalette::Text), QColor(Qt::white));
    // (Inside the preview the style sheet's engine manages the palettes once a sheet is applied.)
    EXPECT_FALSE(e->preview_root->testAttribute(Qt::WA_SetPalette));
    for (QWidget* w : e->findChildren<QWidget*>()) {
        bool in_preview = false;
        // Climbs from the widget through its parents and stops at the preview root. Starting with
        // the widget itself means that the root is skipped as well as its descendants.
        for (QWidget* p = w; p && !in_preview; p = p->parentWidget()) in_preview = p == e->preview_root;
        if (in_preview) continue;
        EXPECT_TRUE(w->testAttribute(Qt::WA_SetPalette)) << w->metaObject()->className();
        EXPECT_EQ(w->palette().color(QPalette::Base), QColor(50, 50, 50)) << w->metaObject()->className();
    }
    EXPECT_EQ(e->preview_frame->objectName(), QStringLiteral("PreviewFrame"));
    // A tab is as wide as four spaces in the pane's own font: with a space of 8 pixels, the stop
    // is at 32.
    EXPECT_EQ(e->editor->tabStopDistance(), 4 * QFontMetrics(e->editor->font()).horizontalAdvance(QLatin1Char(' ')));
    EXPECT_TRUE(e->info->isReadOnly());
    // A QPlainTextEdit with this limit drops its oldest blocks, so the information pane cannot
    // grow without bound.
    EXPECT_EQ(e->info->maximumBlockCount(), 500);
    EXPECT_EQ(e->btn_insert_sel->toolTip(), QStringLiteral("Insert scoped selector for the selected widget"));
    // A relative default path is kept absolute; the user folder as given.
    const QString old_cwd = QDir::currentPath();
    // The working folder belongs to the whole process, so it is changed just for the constructor
    // and put back before the checks. A path still relative by then would not match the resolved
    // one.
    QDir::setCurrent(files.dir.path());
    StyleEditor relative(QStringLiteral("builtin/../builtin/default_style.qss"), QStringLiteral("user"));
    QDir::setCurrent(old_cwd);
    EXPECT_EQ(relative.default_qss_path, resolve_style_path(files.default_path()));
    EXPECT_EQ(relative._user_qss_path, QStringLiteral("user"));
}

}  // namespace
}  // namespace vantoli
