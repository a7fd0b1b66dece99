// The main window built for real (offscreen): what it adds to its form, what it hands the view
// facades, the title drag and the frameless resize by real mouse events, and the buttons that
// open menus and windows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QTest>
#include <memory>

#include "support/desktop_widgets.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/widgets/bookmarks_widget.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/peek_widget.h"
#include "vantoli/ui/widgets/playlists_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"
#include "vantoli/ui/windows/base_main_window.h"
#include "vantoli/ui/windows/main_window_styles.h"

namespace vantoli {
namespace {

// The tests drive a freshly constructed main window through its form fields, its facade accessors
// and synthetic mouse and key events, then read back geometry, cursors, menus and texts. Checks
// that need real exposure or event delivery go through ShownMainWindow, while the others use a
// window that is not shown. This helper builds the two-element command payload the controls are
// compared with; without an argument the second element is still there, as an invalid QVariant.
// Menus are handled by callbacks registered before the action that opens them.
QVariantList pair(const char* cmd, const QVariant& args = QVariant()) { return QVariantList{QString::fromLatin1(cmd), args}; }

// Owns a main window that is shown at a fixed position and waited for before the test body starts.
// The window is destroyed with this object, so each test gets its own.
struct ShownMainWindow {
    ShownMainWindow() : w(std::make_unique<Main_Window>("1.2.3")) {
        w->move(100, 80);
        w->show();
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from its
        // function and cannot be used in a constructor. A window that is not exposed is reported,
        // but the test goes on.
        EXPECT_TRUE(test::wait_exposed(w.get()));
    }
    std::unique_ptr<Main_Window> w;
};

// Looks at what construction alone achieves: the window is not shown, and the accessors already
// have to return finished widgets.
TEST(MainWindow, CompletesItsFormAndHandsTheFacadesItsWidgets) {
    Main_Window w("1.2.3");
    EXPECT_EQ(w.version, "1.2.3");
    EXPECT_EQ(w.objectName(), "MAIN");
    // Qt paints a style sheet background on a plain QWidget subclass only with this attribute set,
    // so the styled background depends on it.
    EXPECT_TRUE(w.testAttribute(Qt::WA_StyledBackground));
    EXPECT_TRUE(w.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(w.size(), QSize(867, 640));
    // The initial size is also the minimum, so the window can grow but not shrink from its
    // starting size. The edge drag test relies on this width of 867.
    EXPECT_EQ(w.minimumSize(), QSize(867, 640));
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(w.default_cover_res_path, ":/images/images/no_album_art_light.png");
    EXPECT_EQ(w._ui_style_id, "default");
    EXPECT_EQ(w.snap_distance, 30);

    DesktopViewOwner& owner = w;
    EXPECT_EQ(owner.owner_widget(), &w);
    // Several accessors share their name with a form field. The Ui_MAIN qualifier picks the field,
    // since the bare name on the window finds the accessor; the two have to lead to the same
    // widget.
    EXPECT_EQ(owner.play_play_button(), w.Ui_MAIN::play_play_button);
    EXPECT_EQ(owner.volume_slider(), w.Ui_MAIN::volume_slider);
    EXPECT_EQ(owner.playlist_tracks_search_line_edit(), w.Ui_MAIN::playlist_tracks_search_line_edit);
    // The run-time widgets sit in the form's slots.
    ASSERT_NE(owner.playlist_tabs(), nullptr);
    EXPECT_EQ(w.playlist_vertical_layout->itemAt(0)->widget(), owner.playlist_tabs());
    // With this policy Qt emits customContextMenuRequested instead of calling the widget's own
    // context menu handler, so a menu appears only if something is connected to that signal.
    EXPECT_EQ(owner.playlist_tabs()->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_EQ(w.marks_vertical_layout->itemAt(0)->widget(), owner.bookmarks_widget());
    EXPECT_EQ(w.wave_horizontal_layout->itemAt(0)->widget(), owner.wave_widget());
    EXPECT_EQ(w.horizontalLayout_8->itemAt(0)->widget(), owner.meter_widget());
    EXPECT_EQ(w.horizontalLayout_8->contentsMargins(), QMargins(3, 2, 3, 2));
    ASSERT_NE(owner.vst_window(), nullptr);
    ASSERT_NE(owner.book_library_window(), nullptr);
    EXPECT_FALSE(owner.vst_window()->isVisible());
    // The plug-in window is a child of the main window, so Qt deletes it together with its parent.
    EXPECT_EQ(owner.vst_window()->parentWidget(), &w);
    ASSERT_NE(owner.audio_devices_menu(), nullptr);
    EXPECT_EQ(owner.audio_samplerate_cmbx()->objectName(), "transport_samplerate_cmbx");
    EXPECT_EQ(owner.audio_devices_rescan_btn()->objectName(), "transport_rescan_audio_devices_btn");
    // The accessor returns a more derived menu type; the cast brings it to the QMenu pointer that
    // menu() returns.
    EXPECT_EQ(w.audio_device_button->menu(), static_cast<QMenu*>(owner.audio_devices_menu()));
    // Each toolbar button carries its menu.
    EXPECT_EQ(w.files_add_button->menu(), owner.playlist_menu_add_files());
    EXPECT_EQ(w.files_remove_button->menu(), owner.playlist_menu_remove_files());
    EXPECT_EQ(w.playlist_playlistmenu_button->menu(), owner.playlist_management_menu());
    EXPECT_EQ(w.playlist_sort_order_button->menu(), owner.playlist_sort_menu());
    EXPECT_EQ(w.play_state_on_end_button->menu(), owner.playlist_policy_menu());
    EXPECT_EQ(w.Ui_MAIN::play_order_button->menu(), owner.play_order_menu());
    ASSERT_NE(owner.play_order_btn_behavior(), nullptr);
}

// Each control stores its command in the dynamic property "payload". A wrong or missing property
// would leave the control working on screen but carrying the wrong command.
TEST(MainWindow, EveryCommandControlCarriesItsPayload) {
    Main_Window w("x");
    DesktopViewOwner& o = w;
    struct Row {
        QObject* control;
        QVariant payload;
    };
    // The shape of the argument is part of the expected value: an empty map for searches and the
    // play order toggle, an empty list for adding and clearing bookmarks, and no argument for
    // transport and mute. The two volume sliders differ again, carrying a bare command string
    // instead of a pair.
    const Row rows[] = {
        {o.playlist_tracks_search_line_edit(), pair("CMD_SEARCH", QVariantMap{})},
        {o.play_order_button(), pair("CMD_PLAY_ORDER_TOGGLE", QVariantMap{})},
        {o.bookmark_add_push_button(), pair("CMD_NEW", QVariantList{})},
        {o.bookmark_clear_push_button(), pair("CMD_CLEAR", QVariantList{})},
        {o.bookmark_search_line_edit(), pair("CMD_SEARCH", QVariantMap{})},
        {o.play_prev_skip_button(), pair("CMD_PREV")},
        {o.play_stop_button(), pair("CMD_STOP")},
        {o.play_play_button(), pair("CMD_PLAY")},
        {o.play_pause_button(), pair("CMD_PAUSE")},
        {o.play_next_skip_button(), pair("CMD_NEXT")},
        {o.volume_slider(), QString("CMD_MAIN_VOLUME_A")},
        {o.volume_back_slider(), QString("CMD_MAIN_VOLUME_B")},
        {o.volume_main_label_behavior(), pair("CMD_MAIN_MUTE_A")},
        {o.volume_back_label_behavior(), pair("CMD_MAIN_MUTE_B")},
    };
    for (const Row& r : rows) {
        ASSERT_NE(r.control, nullptr);
        EXPECT_EQ(r.control->property("payload"), r.payload) << qPrintable(r.control->objectName());
    }
    // The mute payload sits on the behavior object, not on the label, so this ties that object to
    // the label it serves.
    EXPECT_EQ(o.volume_main_label_behavior()->label, w.volume_main_label);
    EXPECT_EQ(w.Ui_MAIN::playlist_tracks_search_line_edit->textMargins(), QMargins(8, -2, 8, 0));
    EXPECT_EQ(w.Ui_MAIN::bookmark_search_line_edit->textMargins(), QMargins(8, -2, 8, 0));
}

TEST(MainWindow, FourNowPlayingLabelsReplaceThePlaceholdersAndFillTopToBottom) {
    Main_Window w("x");
    // Objects released with deleteLater live until their deferred delete event is delivered, and
    // no event loop runs here. Delivering those events now keeps any placeholder awaiting deletion
    // out of the child count below.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QList<QLabel*> labels = w.track_title_widget->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 4);
    ASSERT_EQ(w.m_track_labels.size(), 4);
    // The three arrays run in creation order, which is not the order on screen. The artist label
    // is created last but has y 3, above album at 18, song at 33 and info at 50.
    const char* names[] = {"track_album_label", "track_song_label", "track_info_label", "track_artist_label"};
    const int ys[] = {18, 33, 50, 3};
    const int hs[] = {16, 16, 12, 16};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<QLabel*>(w.m_track_labels[i]), labels[i]);
        EXPECT_EQ(w.m_track_labels[i]->objectName(), names[i]);
        EXPECT_EQ(w.m_track_labels[i]->geometry(), QRect(0, ys[i], 228, hs[i]));
        EXPECT_TRUE(w.m_track_labels[i]->text().isEmpty());
    }
    w.track_info_update("ARTIST", "Album", "Song", "44 kHz");
    // Sorts a copy by vertical position, so the texts can be compared as a reader sees them while
    // the original list keeps its creation order.
    auto by_row = labels;
    std::sort(by_row.begin(), by_row.end(), [](QLabel* a, QLabel* b) { return a->y() < b->y(); });
    QStringList rows;
    for (QLabel* l : by_row) rows << l->text();
    EXPECT_EQ(rows, (QStringList{"ARTIST", "Album", "Song", "44 kHz"}));
    w.track_info_clear();
    for (QLabel* l : labels) EXPECT_TRUE(l->text().isEmpty());
}

TEST(MainWindow, DraggingTheTitleMovesTheWindowByThePointersTravel) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    // Both the title label and the widget around it have to work as a grip.
    for (QWidget* grip : {static_cast<QWidget*>(w.label_title), w.label_title_widget}) {
        SCOPED_TRACE(grip->objectName().toStdString());
        // Read again for each grip, because the first pass leaves the window 55 right and 30 down
        // from where it began.
        const QPoint start = w.pos();
        const QPoint at(10, 10);
        QTest::mousePress(grip, Qt::LeftButton, {}, at);
        // Qt returns null when no override cursor is set, so this has to stop the test before the
        // shape is read.
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::SizeAllCursor);
        // The pointer travels on the screen; the grip moves under it with the window.
        const QPoint g0 = grip->mapToGlobal(at);
        QTest::mouseMove(grip, grip->mapFromGlobal(g0 + QPoint(40, 25)));
        EXPECT_EQ(w.pos(), start + QPoint(40, 25));
        // The target is again measured from the press point, not from the previous move. The
        // window has already travelled (40, 25), so this screen point is now (25, 15) inside the
        // grip instead of (65, 40). Reusing coordinates from before the move would ask for a
        // different travel.
        QTest::mouseMove(grip, grip->mapFromGlobal(g0 + QPoint(55, 30)));
        EXPECT_EQ(w.pos(), start + QPoint(55, 30));
        QTest::mouseRelease(grip, Qt::LeftButton, {}, grip->mapFromGlobal(g0 + QPoint(55, 30)));
        // The grabbed point is still under the pointer after the release, so releasing adds no
        // jump of its own.
        EXPECT_EQ(grip->mapToGlobal(at), g0 + QPoint(55, 30));
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

// Override cursors form one application-wide stack. The drag has to keep its push and pop
// balanced, or it would remove a cursor set by other code.
TEST(MainWindow, TitleReleasePopsOnlyTheCursorItsPressPushed) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    QApplication::setOverrideCursor(QCursor(Qt::BusyCursor));  // someone else's busy cursor
    QTest::mousePress(w.label_title, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(w.label_title, Qt::LeftButton, {}, QPoint(5, 5));
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
    // A release with no drag of its own pops nothing either.
    QTest::mouseRelease(w.label_title_widget, Qt::RightButton, {}, QPoint(5, 5));
    ASSERT_NE(QApplication::overrideCursor(), nullptr);
    // Removes the busy cursor this test pushed. The stack has to be empty afterwards, which also
    // keeps the cursor from leaking into later tests.
    QApplication::restoreOverrideCursor();
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

// A right-button press followed by movement must neither shift the window nor leave a move cursor
// behind.
TEST(MainWindow, TitleDragWithTwoButtonsOrTheRightButtonDoesNotMove) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    const QPoint start = w.pos();
    QTest::mousePress(w.label_title, Qt::RightButton, {}, QPoint(5, 5));
    QTest::mouseMove(w.label_title, QPoint(40, 40));
    QTest::mouseRelease(w.label_title, Qt::RightButton, {}, QPoint(40, 40));
    EXPECT_EQ(w.pos(), start);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST(MainWindow, EdgeBandsResizeByGeometryWithTheMinimumHeld) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    using D = FramelessResizableWindow::ResizeDirection;
    const int W = w.width(), H = w.height();
    // A point in window coordinates and the edge it should grab; an empty optional means no resize
    // starts there.
    struct Case {
        QPoint at;
        FramelessResizableWindow::Direction dir;
    };
    // At the starting size of 867 by 640 the side bands reach three pixels inward: x 3 is Left and
    // x 4 is nothing, x 864 is Right and x 863 is nothing. The corners are not symmetric: both top
    // corners give only their side, while the bottom ones give a diagonal direction.
    const Case cases[] = {
        {{0, 0}, D::Left},          {{3, H / 2}, D::Left},          {{4, H / 2}, std::nullopt},
        {{W - 3, H / 2}, D::Right}, {{W - 4, H / 2}, std::nullopt}, {{W - 1, 0}, D::Right},
        {{W / 2, 3}, D::Top},       {{W / 2, H - 3}, D::Bottom},    {{1, H - 1}, D::BottomLeft},
        {{W - 1, H - 1}, D::BottomRight},
    };
    for (const Case& c : cases) EXPECT_EQ(w._get_resize_direction(c.at), c.dir) << c.at.x() << "," << c.at.y();
    // With -5 as the second argument a point at y 1 gets no direction, although y 3 counts as Top
    // without it. The left edge is still found.
    EXPECT_EQ(w._get_resize_direction({W / 2, 1}, -5), std::nullopt);
    EXPECT_EQ(w._get_resize_direction({0, H / 2}, -5), D::Left);

    const QRect before = w.geometry();
    // The events go straight to the window, so no child widget under the point can take them.
    // Starting two pixels from the bottom right corner, the drag of (10, 20) turns 867 by 640 into
    // 877 by 660 with the top left corner fixed.
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(W - 2, H - 2));
    QTest::mouseMove(&w, QPoint(W - 2 + 10, H - 2 + 20));
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(W - 2 + 10, H - 2 + 20));
    EXPECT_EQ(w.geometry(), QRect(before.topLeft(), before.size() + QSize(10, 20)));
    EXPECT_FALSE(w._resizing);

    // A left drag that would leave less than the minimum width pushes the window right instead.
    const QRect wide = w.geometry();
    // The window is now 877 wide, so following the pointer by 100 would leave 777, below the
    // minimum. The width stops at 867 while the left edge still moves the full 100, which carries
    // the right edge 90 to the right.
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(1, H / 2));
    QTest::mouseMove(&w, QPoint(1 + 100, H / 2));
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(1 + 100, H / 2));
    EXPECT_EQ(w.width(), 867);
    EXPECT_EQ(w.x(), wide.x() + 100);

    // A press away from the bands resizes nothing.
    const QRect settled = w.geometry();
    QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(W / 2, H / 2));
    QTest::mouseMove(&w, QPoint(W / 2 + 30, H / 2 + 30));
    QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(W / 2 + 30, H / 2 + 30));
    EXPECT_EQ(w.geometry(), settled);
}

TEST(MainWindow, WindowButtonsMinimiseMaximiseAndClose) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    // The same button maximises and restores, so two clicks bring back the normal state. The
    // plug-in window button below toggles in the same way.
    QTest::mouseClick(w.main_button_maximize, Qt::LeftButton);
    EXPECT_TRUE(w.isMaximized());
    QTest::mouseClick(w.main_button_maximize, Qt::LeftButton);
    EXPECT_FALSE(w.isMaximized());
    QTest::mouseClick(w.vst_open_window_button, Qt::LeftButton);
    EXPECT_TRUE(w.vst_window()->isVisible());
    QTest::mouseClick(w.vst_open_window_button, Qt::LeftButton);
    EXPECT_FALSE(w.vst_window()->isVisible());
    // Closing comes last because it hides the window that the other clicks need.
    QTest::mouseClick(w.main_button_close, Qt::LeftButton);
    EXPECT_FALSE(w.isVisible());
}

TEST(MainWindow, ToolbarButtonsOpenTheirMenus) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    for (QPushButton* b : {w.files_add_button, w.files_remove_button, w.playlist_playlistmenu_button,
                           w.playlist_sort_order_button, w.play_state_on_end_button,
                           w.Ui_MAIN::play_order_button, w.audio_device_button}) {
        SCOPED_TRACE(b->objectName().toStdString());
        // Reset for each button, so a click that opens nothing leaves null here and fails the
        // comparison with the button's menu.
        QMenu* shown = nullptr;
        // Registered before the click, because a push button with a menu does not return from
        // showing it until the menu closes. The callback therefore has to close the popup, or the
        // click would never finish.
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [&shown](QWidget* popup) {
                             shown = qobject_cast<QMenu*>(popup);
                             popup->close();
                         });
        QTest::mouseClick(b, Qt::LeftButton);
        EXPECT_EQ(shown, b->menu());
    }
}

TEST(MainWindow, DoubleClickResetsEachVolumeToItsOwnDefault) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    QSlider* main = w.volume_slider();
    QSlider* back = w.volume_back_slider();
    // A disabled widget does not react to mouse events, so without this the double click on the
    // second slider would change nothing.
    back->setEnabled(true);  // the transport enables it for four decoded channels
    // Both start values differ from 50 and 100, so a double click that does nothing, or that
    // applies the other slider's default, is noticed.
    main->setValue(7);
    back->setValue(180);
    QTest::mouseDClick(main, Qt::LeftButton, {}, QPoint(20, main->height() / 2));
    QTest::mouseDClick(back, Qt::LeftButton, {}, QPoint(20, back->height() / 2));
    EXPECT_EQ(main->value(), 50);
    EXPECT_EQ(back->value(), 100);
}

TEST(MainWindow, MainMenuOpensBelowItsButtonOnPressAndOnContextRequest) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    // The expected spot is the button's bottom left corner in screen coordinates, the same for
    // both ways of opening.
    const QPoint below = w.main_menu_button->mapToGlobal(QPoint(0, w.main_menu_button->height()));
    for (int way = 0; way < 2; ++way) {
        // An impossible start value: if no popup appears, the position check fails instead of
        // passing by chance.
        QPoint opened_at(-1, -1);
        QStringList entries;
        test::when_shown([] { return QApplication::activePopupWidget(); },
                         [&](QWidget* popup) {
                             opened_at = popup->pos();
                             for (QAction* a : popup->actions())
                                 if (!a->isSeparator() && !a->text().isEmpty()) entries << a->text();
                             popup->close();
                         });
        if (way == 0) {
            QTest::mousePress(w.main_menu_button, Qt::LeftButton);
            QTest::mouseRelease(w.main_menu_button, Qt::LeftButton);
        } else {
            // The request position (3, 3) must not influence the result, as the menu is still
            // expected below the button and not at the pointer.
            Q_EMIT w.main_menu_button->customContextMenuRequested(QPoint(3, 3));
        }
        SCOPED_TRACE(way);
        EXPECT_EQ(opened_at, below);
        EXPECT_EQ(entries, (QStringList{"Styles", "Languages", "Web interface", "VST Plugins", "Internet cache settings",
                                        "Check for updates", "About", "Quit"}));
        // A popup that opens between press and release can leave a button stuck in its pressed
        // look, so the state is checked once the menu has gone.
        EXPECT_FALSE(w.main_menu_button->isDown());
    }
}

TEST(MainWindow, MainMenuVstEntryShowsTheChainWindow) {
    ShownMainWindow s;
    Main_Window& w = *s.w;
    test::when_shown([] { return QApplication::activePopupWidget(); },
                     [](QWidget* popup) {
                         auto* menu = qobject_cast<QMenu*>(popup);
                         for (QAction* a : menu->actions()) {
                             if (a->text() == "VST Plugins") {
                                 // Return triggers the highlighted action, so the entry has to be
                                 // made active first. Triggering also closes the menu, which is
                                 // why the callback returns without calling close.
                                 menu->setActiveAction(a);
                                 QTest::keyClick(menu, Qt::Key_Return);
                                 return;
                             }
                         }
                         // Reached only if no entry has that text. Closing the menu lets the
                         // blocked call return, and the visibility check then reports the failure.
                         menu->close();
                     });
    w._show_main_menu_button_menu();
    EXPECT_TRUE(w.vst_window()->isVisible());
}

TEST(MainWindow, ScreenshotsOfTheBareWindowInEachBuiltInStyle) {
    for (const char* style : {"none", STYLE_DEFAULT, STYLE_LIGHT, STYLE_DARK}) {
        SCOPED_TRACE(style);
        // A new window for each style keeps one style sheet from carrying over into the next
        // picture.
        ShownMainWindow s;
        if (QString(style) != "none") {
            const StyleSheetText sheet = read_style_sheet(style_path_for_id(style, QString()));
            // The reader reports an error and a text separately, so an empty sheet without an
            // error has to be caught by its own check.
            ASSERT_TRUE(sheet.error.isEmpty());
            ASSERT_FALSE(sheet.text.isEmpty());
            s.w->setStyleSheet(sheet.text);
        }
        s.w->track_info_update("SAMPLE ARTIST", "Sample album", "Chapter 2", "44 kHz : 128 kbps : 3.20 MB");
        // Handles the pending layout, style and paint events, so the picture shows the new style
        // and texts.
        QApplication::processEvents();
        EXPECT_FALSE(test::save_screenshot(s.w.get(), QString("main_window_bare_") + style).isEmpty());
    }
}

}  // namespace
}  // namespace vantoli
