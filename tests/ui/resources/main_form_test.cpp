// The main window's form built on a plain widget, as the style editor builds it: names, nesting,
// the values a listener sees, the texts of the text step, and the sizes the layout gives the
// regions at the smallest and at a large window.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QWidget>

#include "support/desktop_widgets.h"
#include "support/shipped_catalogue.h"
#include "ui_MAIN.h"

namespace vantoli {
namespace {

// Holds one window and its form, so each test that creates one starts from fresh widgets. Both
// members are constructed before the constructor body runs, so setupUi receives a finished window,
// and the widgets it creates hang below that window and go with it.
struct FormOnWidget {
    FormOnWidget() { form.setupUi(&window); }
    QWidget window;
    Ui_MAIN form;
};

// setupUi may name the window only if it has no name yet: the unnamed fixture window becomes
// "MAIN", while "preview" has to survive. The second widget is therefore named before its setupUi
// call; naming it afterwards would prove nothing.
TEST(MainForm, NamesTheWindowOnlyWhenUnnamedAndSetsItsFrame) {
    FormOnWidget f;
    EXPECT_EQ(f.window.objectName(), "MAIN");
    QWidget named;
    named.setObjectName("preview");
    Ui_MAIN form;
    form.setupUi(&named);
    EXPECT_EQ(named.objectName(), "preview");

    EXPECT_EQ(f.window.windowTitle(), "VANTOLI");
    // The starting size equals the minimum, so the window opens at its smallest. 16777215 is Qt's
    // own default maximum for widgets, meaning that growth is not limited.
    EXPECT_EQ(f.window.size(), QSize(867, 640));
    EXPECT_EQ(f.window.minimumSize(), QSize(867, 640));
    EXPECT_EQ(f.window.maximumSize(), QSize(16777215, 16777215));
    EXPECT_EQ(f.window.windowModality(), Qt::WindowModal);
    // QFont::families() returns the names that were requested, not the font the system resolved,
    // so this holds on machines where the font is not installed.
    EXPECT_EQ(f.window.font().families(), QStringList{"MS Shell Dlg 2"});
    EXPECT_EQ(f.window.font().pointSize(), 8);
    // ":/icons/main_icon_c.png" is the emblem's alias in the resource tree.
    EXPECT_FALSE(f.window.windowIcon().pixmap(16, 16).isNull());
}

// Only setupUi is called here, so the texts must already be in place when it returns. The literals
// are the source strings, which Qt hands back unchanged when no translator supplies another text.
TEST(MainForm, TheTextStepGivesEachWidgetItsTipsAndNothingElse) {
    FormOnWidget f;
    // Tool tip and What's This have separate fields because they can differ: files_remove_button
    // has "Clear all in playlist" as one and "Clear playlist files" as the other.
    struct Row {
        const char* name;
        const char* tool_tip;
        const char* whats_this;
    };
    // An empty string in a row means that the widget must have no text of that kind, as with both
    // fields of temp_button_1.
    const Row rows[] = {
        {"main_menu_button", "About", "About"},
        {"vst_open_window_button", "Open FX window", "Open FX window"},
        {"audio_device_button", "Select audiodevice", "Select audiodevice"},
        {"main_button_minimize", "Minimize window", "Minimize window"},
        {"main_button_maximize", "Maximize window", "Maximize window"},
        {"main_button_close", "Close window", "Close window"},
        {"frame_left_widget", "playing track info", ""},
        {"track_title_widget", "Track info", ""},
        {"play_prev_skip_button", "Play previously track", "Play previously track"},
        {"play_stop_button", "Stop playing and reset position", "Stop playing and reset position"},
        {"play_play_button", "Play from start of track", "Play from start of track"},
        {"play_pause_button", "Pause / Resume", "Pause / Resume"},
        {"play_next_skip_button", "Play next track", "Play next track"},
        {"volume_main_label", "Main volume", "Main volume"},
        {"volume_slider", "Main volume slider", "Main volume slider"},
        {"volume_back_label", "Backsound volume", "Backsound volume"},
        {"volume_back_slider", "Backsound volume slider", "Backsound volume slider"},
        {"play_order_button", "Play order", "Play order"},
        {"play_state_on_end_button", "Play state on end playlist", "Play state on end playlist"},
        {"eq_vst_open_window_button", "Open EQ", "EQ"},
        {"temp_button_1", "", ""},
        {"cover_label", "Album/Track image", ""},
        {"bookmark_add_push_button", "Add bookmark from current track position",
         "Add bookmark from current track position"},
        {"bookmark_clear_push_button", "Clear bookmarks", "Clear bookmarks"},
        {"bookmark_search_line_edit", "Search in bookmarks", "Search in bookmarks"},
        {"files_add_button", "Add files to playlist", "Add files to playlist"},
        {"files_remove_button", "Clear all in playlist", "Clear playlist files"},
        {"playlist_playlistmenu_button", "Playlists operations", "Playlists operations"},
        {"playlist_sort_order_button", "Sorting tracks mode", "Sorting tracks mode"},
        {"playlist_tracks_search_line_edit", "Search in playlist", "Search in playlist"},
    };
    for (const Row& r : rows) {
        // findChild searches the whole tree below the window by object name, so each row also
        // checks that the widget carries its name. A missing one ends the test here, because the
        // pointer is dereferenced next.
        auto* w = f.window.findChild<QWidget*>(QString::fromLatin1(r.name));
        ASSERT_NE(w, nullptr) << r.name;
        EXPECT_EQ(w->toolTip(), QString::fromLatin1(r.tool_tip)) << r.name;
        EXPECT_EQ(w->whatsThis(), QString::fromLatin1(r.whats_this)) << r.name;
    }
    // The logo credits the program's author; the tip is there, the picture stays.
    EXPECT_FALSE(f.form.logo_label->toolTip().isEmpty());
    EXPECT_TRUE(f.form.logo_label->whatsThis().isEmpty());
    // The picture must be missing exactly when its resource is missing. With the resource present
    // both sides are false, without it both are true, so the check holds in either case.
    EXPECT_EQ(f.form.logo_label->pixmap().isNull(), !QFile::exists(":/images/images/Logo_Quelmark_2-02.png"));
    // A QLabel shows either a text or a pixmap, and setting a text drops the pixmap, so a text set
    // by the text step would cost the label its logo.
    EXPECT_TRUE(f.form.logo_label->text().isEmpty());
    // Every push button shows only its icon.
    for (QPushButton* b : f.window.findChildren<QPushButton*>()) EXPECT_TRUE(b->text().isEmpty()) << qPrintable(b->objectName());
    EXPECT_EQ(f.form.bookmark_search_line_edit->placeholderText(), "Search...");
    EXPECT_EQ(f.form.playlist_tracks_search_line_edit->placeholderText(), "Search...");
    EXPECT_TRUE(f.form.playlist_tracks_search_line_edit->text().isEmpty());
    EXPECT_EQ(f.form.playlist_tracks_search_line_edit->cursor().shape(), Qt::IBeamCursor);
    EXPECT_EQ(f.form.play_order_button->statusTip(), "");
    EXPECT_EQ(f.form.eq_vst_open_window_button->statusTip(), "");
}

// Child order and position on screen differ here. The children come as album, song, info, artist,
// but from the top they read artist (y 3), album (18), song (33), info (50). The artist label
// covers rows 3 to 18 and so shares row 18 with the album label; being the later sibling, it is
// painted on top.
TEST(MainForm, PlaceholderLabelsStackAlbumSongInfoArtistWithTheirSampleLines) {
    FormOnWidget f;
    const QList<QLabel*> labels =
        f.form.track_title_widget->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    // Stops the test before labels[3] could index past the end of a shorter list.
    ASSERT_EQ(labels.size(), 4);
    EXPECT_EQ(labels[0]->objectName(), "track_album_label_temp");
    EXPECT_EQ(labels[1]->objectName(), "track_song_label_temp");
    EXPECT_EQ(labels[2]->objectName(), "track_info_label_temp");
    EXPECT_EQ(labels[3]->objectName(), "track_artist_label_temp");
    EXPECT_EQ(f.form.track_artist_label_temp->geometry(), QRect(0, 3, 146, 16));
    EXPECT_EQ(f.form.track_album_label_temp->geometry(), QRect(0, 18, 142, 16));
    EXPECT_EQ(f.form.track_song_label_temp->geometry(), QRect(0, 33, 54, 16));
    EXPECT_EQ(f.form.track_info_label_temp->geometry(), QRect(0, 50, 144, 12));
    EXPECT_TRUE(f.form.track_artist_label_temp->font().bold());
    EXPECT_EQ(f.form.track_artist_label_temp->font().families(), QStringList{"Tahoma"});
    // Comparing the text with its own upper-case form checks the capitals without repeating the
    // sample text.
    EXPECT_EQ(f.form.track_artist_label_temp->text(), f.form.track_artist_label_temp->text().toUpper());
    EXPECT_EQ(f.form.track_info_label_temp->text(), "44 kHz : 805 kbps : 6.11 MB");
}

TEST(MainForm, ControlsStartAsTheFormLeavesThemAndNothingIsConnected) {
    FormOnWidget f;
    // Values applied after the maxima: 100 of 100 and 100 of 200, not Qt's 99.
    EXPECT_EQ(f.form.volume_slider->maximum(), 100);
    // Qt clamps a slider's value to its range when it is set, and raising the maximum later does
    // not bring the lost part back. Setting 100 while the maximum was still 99 would leave 99
    // here.
    EXPECT_EQ(f.form.volume_slider->value(), 100);
    EXPECT_TRUE(f.form.volume_slider->isEnabled());
    EXPECT_EQ(f.form.volume_back_slider->maximum(), 200);
    EXPECT_EQ(f.form.volume_back_slider->value(), 100);
    EXPECT_FALSE(f.form.volume_back_slider->isEnabled());
    EXPECT_FALSE(f.form.temp_button_1->isEnabled());
    for (QPushButton* b : {f.form.play_prev_skip_button, f.form.play_play_button}) {
        EXPECT_FALSE(b->isDefault());
        EXPECT_FALSE(b->autoDefault());
        EXPECT_FALSE(b->isCheckable());
        EXPECT_TRUE(b->isFlat());
        // Null for receiver and slot acts as a wildcard, so the call tries to break each
        // connection of clicked and returns false when it finds none.
        EXPECT_FALSE(QObject::disconnect(b, &QPushButton::clicked, nullptr, nullptr));  // nothing was connected
    }
    EXPECT_EQ(f.form.play_play_button->iconSize(), QSize(38, 38));
    EXPECT_EQ(f.form.play_stop_button->iconSize(), QSize(24, 24));
    EXPECT_EQ(f.form.play_next_skip_button->iconSize(), QSize(18, 18));
    EXPECT_EQ(f.form.bookmark_clear_push_button->iconSize(), QSize(20, 20));
    EXPECT_EQ(f.form.files_remove_button->iconSize(), QSize(18, 18));
    EXPECT_EQ(f.form.playlist_sort_order_button->iconSize(), QSize(32, 32));
    // The four slots are empty; the cover label shows nothing.
    for (QLayout* slot : {static_cast<QLayout*>(f.form.horizontalLayout_8),
                          static_cast<QLayout*>(f.form.wave_horizontal_layout),
                          static_cast<QLayout*>(f.form.marks_vertical_layout),
                          static_cast<QLayout*>(f.form.playlist_vertical_layout)})
        EXPECT_EQ(slot->count(), 0) << qPrintable(slot->objectName());
    EXPECT_TRUE(f.form.cover_label->pixmap().isNull());
    EXPECT_EQ(f.form.cover_label->parentWidget(), f.form.left_panel_widget);
    // indexOf gives -1 for a widget that is not in the layout, so 0 proves both that the cover is
    // managed by this layout and that it comes first.
    EXPECT_EQ(f.form.verticalLayout_7->indexOf(f.form.cover_label), 0);
    // The window's layout stacks the five bands in order.
    ASSERT_EQ(f.form.verticalLayout->count(), 5);
    // An item's layout() is null when it holds a widget or a spacer, so each comparison checks the
    // kind of item as well as its place. The count is asserted first because itemAt returns null
    // past the end.
    EXPECT_EQ(f.form.verticalLayout->itemAt(0)->layout(), f.form.title_controls_vertical_layout);
    EXPECT_EQ(f.form.verticalLayout->itemAt(1)->layout(), f.form.horizontalLayout_8);
    EXPECT_EQ(f.form.verticalLayout->itemAt(2)->layout(), f.form.wave_horizontal_layout);
    EXPECT_EQ(f.form.verticalLayout->itemAt(3)->layout(), f.form.main_horizontal_layout);
    EXPECT_EQ(f.form.verticalLayout->itemAt(4)->layout(), f.form.verticalLayout_bottom_controls_holder);
    ASSERT_EQ(f.form.horizontalLayout_6->count(), 7);
    // The two spacers are the second and the second-to-last of the seven items; spacerItem() is
    // null for an item of another kind.
    EXPECT_EQ(f.form.horizontalLayout_6->itemAt(1)->spacerItem(), f.form.horizontalSpacer_6);
    EXPECT_EQ(f.form.horizontalLayout_6->itemAt(5)->spacerItem(), f.form.horizontalSpacer_2);
}

// The same window goes through both sizes, so the second pass also checks that fixed regions stay
// put as it grows. QRect::bottom() is top + height - 1: at height 640 the bottom strip must end at
// row 637, leaving rows 638 and 639 free.
TEST(MainForm, RegionsKeepTheirSizesAtTheSmallestAndAtALargeWindow) {
    FormOnWidget f;
    for (const QSize size : {QSize(867, 640), QSize(1400, 900)}) {
        f.window.resize(size);
        f.window.show();
        // Showing and resizing leave events and layout requests in the queue. They are handled
        // here, and activate() then carries out any layout still pending; without this the
        // geometries could be stale.
        QApplication::processEvents();
        f.window.layout()->activate();
        SCOPED_TRACE(QString("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        // The figures below are derived from the requested size, so this shows first whether the
        // window really got it.
        EXPECT_EQ(f.window.size(), size);
        // A two-pixel margin on each side gives a width of 863 at 867 and 1396 at 1400. The title
        // ends at 2 + 32 = 34, just where the controls begin.
        EXPECT_EQ(f.form.title_widget->geometry(), QRect(2, 2, size.width() - 4, 32));
        EXPECT_EQ(f.form.controls_widget->geometry(), QRect(2, 34, size.width() - 4, 70));
        EXPECT_EQ(f.form.frame_left_widget->size(), QSize(312, 66));
        EXPECT_EQ(f.form.frame_right_widget->height(), 66);
        EXPECT_GE(f.form.frame_right_widget->width(), 504);
        EXPECT_EQ(f.form.play_control_widget->size(), QSize(228, 54));
        // The buttons are looked up by type, not by name, so one added to this widget has to keep
        // the 42 by 42 size too.
        for (QPushButton* b : f.form.play_control_widget->findChildren<QPushButton*>())
            EXPECT_EQ(b->size(), QSize(42, 42));
        EXPECT_EQ(f.form.main_menu_button->width(), 69);
        EXPECT_EQ(f.form.main_button_close->size(), QSize(22, 22));
        EXPECT_EQ(f.form.label_title->geometry(), QRect(325, 6, 96, 23));
        EXPECT_EQ(f.form.volume_slider->size(), QSize(165, 20));
        EXPECT_EQ(f.form.left_panel_widget->width(), 312);
        EXPECT_EQ(f.form.cover_label->size(), QSize(313, 175));
        EXPECT_EQ(f.form.bookmarks_controls_widget->size(), QSize(312, 28));
        EXPECT_EQ(f.form.playlist_controls_widget->height(), 28);
        EXPECT_LE(f.form.bookmark_search_line_edit->width(), 250);
        EXPECT_EQ(f.form.label_2->size(), QSize(22, 22));
        EXPECT_EQ(f.form.line->height(), 16);
        // The bottom strip sits at the window's foot, its playlist row taking the rest of the width.
        EXPECT_EQ(f.form.controls_holder_widget->geometry().bottom(), size.height() - 3);
        // The two rows and the spacing between them must fill the holder exactly. With the
        // bookmark row fixed at 312, the playlist row has to absorb each change in window width.
        EXPECT_EQ(f.form.bookmarks_controls_widget->width() + f.form.playlist_controls_widget->width() +
                      f.form.horizontalLayout_14->spacing(),
                  f.form.controls_holder_widget->width());
    }
    // Taken after the loop, so the picture shows the window at 1400 by 900.
    test::save_screenshot(&f.window, "main_form_bare");
}

// The form's texts through the Russian catalogue as the program ships it: one entry serves both
// search fields, and a widget's equal tool tip and What's This share one entry too.
TEST(MainForm, TheTextStepTranslatesThroughTheShippedCatalogue) {
    // The catalogue has to be in place before FormOnWidget is built, because setupUi fetches the
    // texts during construction.
    test::ShippedCatalogue catalogue;
    ASSERT_TRUE(catalogue.installed());
    FormOnWidget f;
    // The widgets already hold the translated strings, and a plain QWidget does not fetch them
    // again on a language change, so they stay Russian after the removal. Removing it before the
    // checks keeps the catalogue from outlasting them.
    catalogue.remove();
    EXPECT_EQ(f.form.main_menu_button->toolTip(), QString::fromUtf8("О программе"));
    EXPECT_EQ(f.form.main_menu_button->whatsThis(), QString::fromUtf8("О программе"));
    EXPECT_EQ(f.form.bookmark_search_line_edit->placeholderText(), QString::fromUtf8("Поиск..."));
    EXPECT_EQ(f.form.playlist_tracks_search_line_edit->placeholderText(), QString::fromUtf8("Поиск..."));
    // This What's This differs from the button's tool tip, so it needs a catalogue entry of its
    // own.
    EXPECT_EQ(f.form.files_remove_button->whatsThis(), QString::fromUtf8("Убрать файлы из плейлиста"));
    // Never translated: the title and the sample lines.
    EXPECT_EQ(f.window.windowTitle(), "VANTOLI");
    EXPECT_EQ(f.form.track_info_label_temp->text(), "44 kHz : 805 kbps : 6.11 MB");
}

}  // namespace
}  // namespace vantoli
