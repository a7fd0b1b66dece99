// The mini player: what its two lines show, its play button's three states, where it places itself
// and when, its own buttons, the sliders' double click, and the payloads the adapters read.

#include "vantoli/ui/tray/mini_player_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include "support/desktop_widgets.h"
#include "vantoli/ui/behaviors/button_behavior.h"
#include "vantoli/ui/behaviors/label_behavior.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"
#include "vantoli/ui/widgets/wave_widget.h"

namespace vantoli {
namespace {

// Drives a fresh MiniPlayerWindow per test through its setters, buttons and sliders, and compares
// what it shows and stores with expected values built here. Commands are read from the "payload"
// property, either as a plain string or as a pair of the command's text and an empty QVariant, and
// images are compared pixel by pixel. Texts and playback states can be checked on a hidden window,
// while clicks, drawing and placement need it shown first. Placement also needs the event loop to
// turn, so that test waits until the position changes.
QVariant mini_test_pair(const char* cmd) { return QVariantList{QString::fromLatin1(cmd), QVariant()}; }

// Renders the resource through QIcon at a given size, so the result can be compared directly with
// the pixmap a behaviour draws. The size has to match the one the window uses, or equal pictures
// would differ.
QImage mini_test_icon(const char* path, int px) {
    return QIcon(QString::fromLatin1(path)).pixmap(QSize(px, px)).toImage();
}

// One input and its two expected lines, in UTF-8. A nullptr becomes a null QString, so the table
// covers missing tags as well as empty and blank ones.
struct TextCase {
    const char* artist;
    const char* album;
    const char* title;
    const char* title_line;
    const char* sub_line;
};

TEST(MiniPlayerWindow, TheTwoLinesShowTheArtistThenTitleAndAlbumLeavingOutEmptyParts) {
    MiniPlayerWindow mini;
    EXPECT_EQ(mini.title_line(), "");
    EXPECT_EQ(mini.second_line(), "");
    // Tags are trimmed before they are judged empty: " \n" counts as no title. The bullet appears
    // only between two non-empty parts, so a missing title leaves "Album only" without a
    // separator.
    const TextCase cases[] = {
        {"  Jules Verne \t", "Twenty Thousand Leagues", "Chapter 1", "Jules Verne", "Chapter 1 • Twenty Thousand Leagues"},
        {"A", "", "Chapter 2", "A", "Chapter 2"},
        {"A", "Album only", nullptr, "A", "Album only"},
        {"A", "   ", " \n", "A", ""},
        {nullptr, nullptr, nullptr, "", ""},
        // The transport facade's stop report.
        {"STOPPED", "", "", "STOPPED", ""},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.title_line);
        // The album is passed before the title, but the second line shows the title first. The
        // fourth argument must not appear in either line.
        mini.track_info_update(QString::fromUtf8(c.artist), QString::fromUtf8(c.album), QString::fromUtf8(c.title),
                               QStringLiteral("info is not shown"));
        EXPECT_EQ(mini.lbl_title->text(), QString::fromUtf8(c.title_line));
        EXPECT_EQ(mini.lbl_sub->text(), QString::fromUtf8(c.sub_line));
    }
    // Long texts stay inside their labels; the window keeps its width.
    mini.track_info_update(QString(300, QLatin1Char('W')), QString(300, QLatin1Char('a')), QString(300, QLatin1Char('t')),
                           QString());
    mini.show();
    ASSERT_TRUE(test::run_gui_until([&] { return mini.isVisible(); }));
    EXPECT_EQ(mini.width(), 320);
    EXPECT_EQ(mini.lbl_title->width(), 204);
    EXPECT_EQ(mini.lbl_sub->width(), 300);
}

// The widest column that holds any pixel other than the label's background, plus one.
int ink_width(const QImage& image) {
    // Takes the top right pixel as background, so that corner has to be free of text.
    const QRgb background = image.pixel(image.width() - 1, 0);
    int right = 0;
    // Scans every column and keeps the last one with a differing pixel. If that is x = 99 the
    // result is 100, and an image of one colour gives 0.
    for (int x = 0; x < image.width(); ++x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixel(x, y) != background) right = x + 1;
    return right;
}

// Tags are outside text: markup in them shows as the characters it is made of.
TEST(MiniPlayerWindow, MarkupInTheTagsShowsAsPlainText) {
    MiniPlayerWindow mini;
    // Black on an opaque white gives the grabbed labels one even background, which the ink
    // measurement relies on.
    mini.setStyleSheet("QLabel { color: black; background: white; }");
    const QString artist = "<b>Narrator</b>";
    mini.track_info_update(artist, "<i>Book</i> &amp; more", "<img src=\":/icons/icons/main_icon.png\">", QString());
    EXPECT_EQ(mini.title_line(), artist);
    EXPECT_EQ(mini.second_line(), "<img src=\":/icons/icons/main_icon.png\"> • <i>Book</i> &amp; more");
    mini.show();
    QApplication::processEvents();
    for (MarqueeLabel* label : {mini.lbl_title, mini.lbl_sub}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        const QImage shot = label->grab().toImage();
        // Drawn as text, the tags take their own width (or all the label has); rendered, the
        // markup would leave the bare words, or a picture.
        const int plain = std::min(label->fontMetrics().horizontalAdvance(label->text()), label->width());
        EXPECT_GT(ink_width(shot), plain - 20) << "drawn " << ink_width(shot) << " of " << plain;
    }
    mini.hide();
}

TEST(MiniPlayerWindow, ThePlayButtonFollowsTheTransportState) {
    MiniPlayerWindow mini;
    // Before the first state: the play image, the play command, no tool tip.
    EXPECT_EQ(mini.btn_play->property("payload"), mini_test_pair("CMD_PLAY"));
    EXPECT_TRUE(mini.btn_play->toolTip().isEmpty());
    EXPECT_TRUE(mini.btn_play->icon().isNull()) << "the behaviour draws the image, not the button";
    const QImage play = mini_test_icon(":/icons/icons/play_normal.png", 22);
    const QImage pause = mini_test_icon(":/icons/icons/pause_normal.png", 22);
    // Guards the comparisons below: if the two images were equal, for instance both null because
    // the resources were not found, they could not tell the states apart.
    ASSERT_NE(play, pause);
    EXPECT_EQ(mini.play_pause_btn_behavior->overlay()->base_pixmap().toImage(), play);

    // State 2 shows the play image and tool tip but sends CMD_PAUSE, so image and command must be
    // set separately. State 1 comes twice to check the way back from 0, and the values 3 and -7
    // are treated like 0.
    const struct {
        int state;
        bool pause_image;
        const char* command;
        const char* tooltip;
    } cases[] = {{1, true, "CMD_PAUSE", "Pause"}, {2, false, "CMD_PAUSE", "Play"}, {0, false, "CMD_PLAY", "Play"},
                 {1, true, "CMD_PAUSE", "Pause"}, {3, false, "CMD_PLAY", "Play"}, {-7, false, "CMD_PLAY", "Play"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        mini.set_playback_state(c.state);
        EXPECT_EQ(mini.play_pause_btn_behavior->overlay()->base_pixmap().toImage(), c.pause_image ? pause : play);
        EXPECT_EQ(mini.btn_play->property("payload"), mini_test_pair(c.command));
        EXPECT_EQ(mini.btn_play->toolTip(), QString::fromLatin1(c.tooltip));
        EXPECT_TRUE(mini.btn_play->icon().isNull());
    }
}

TEST(MiniPlayerWindow, BuiltHiddenAsAToolWindowWithTheCommandPayloads) {
    MiniPlayerWindow mini;
    EXPECT_FALSE(mini.isVisible());
    EXPECT_EQ(mini.objectName(), "MiniPlayerWindow");
    // Qt::Tool shares bits with other window types, so the masked flags are compared with the full
    // combination. A test for non-zero would also accept a different type.
    EXPECT_EQ(mini.windowFlags() & (Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
              Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(mini.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(mini.wave_widget->objectName(), "MiniWaveWidget");
    // Equal minimum and maximum heights fix the wave at 36 pixels, while its width may vary from
    // 260 to 520.
    EXPECT_EQ(mini.wave_widget->minimumSize(), QSize(260, 36));
    EXPECT_EQ(mini.wave_widget->maximumSize(), QSize(520, 36));

    // The sliders carry the bare command, whereas the mute behaviours and the buttons carry a
    // pair. Code that reads a payload has to expect both forms.
    EXPECT_EQ(mini.volume_slider->property("payload"), QVariant(QStringLiteral("CMD_MINI_VOLUME_A")));
    EXPECT_EQ(mini.volume_back_slider->property("payload"), QVariant(QStringLiteral("CMD_MINI_VOLUME_B")));
    EXPECT_EQ(mini._mute_a_behavior->property("payload"), mini_test_pair("CMD_MINI_MUTE_A"));
    EXPECT_EQ(mini._mute_b_behavior->property("payload"), mini_test_pair("CMD_MINI_MUTE_B"));
    EXPECT_FALSE(mini.volume_main_label->property("payload").isValid()) << "the behaviour carries it, not the label";
    EXPECT_EQ(mini.btn_prev->property("payload"), mini_test_pair("CMD_PREV"));
    EXPECT_EQ(mini.btn_stop->property("payload"), mini_test_pair("CMD_STOP"));
    EXPECT_EQ(mini.btn_next->property("payload"), mini_test_pair("CMD_NEXT"));

    EXPECT_EQ(mini.volume_slider->maximum(), 100);
    EXPECT_EQ(mini.volume_back_slider->maximum(), 200);
    EXPECT_FALSE(mini.volume_back_slider->isEnabled()) << "until four decoded channels are reported";
    EXPECT_EQ(mini.btn_hide->toolTip(), "Hide mini player");
    EXPECT_EQ(mini.btn_show_main->toolTip(), "Show main window");
    EXPECT_EQ(mini.btn_close_player->toolTip(), "Close player");
}

TEST(MiniPlayerWindow, ItsOwnButtonsHideShowTheMainWindowAndQuit) {
    MiniPlayerWindow mini;
    QSignalSpy show_main(&mini, &MiniPlayerWindow::show_main_requested);
    QSignalSpy quit(&mini, &MiniPlayerWindow::quit_requested);
    mini.show();
    // The click below needs a window that is really on screen, so the test stops here if it does
    // not get there.
    ASSERT_TRUE(test::wait_exposed(&mini));
    QTest::mouseClick(mini.btn_hide, Qt::LeftButton);
    EXPECT_FALSE(mini.isVisible());
    EXPECT_EQ(show_main.count(), 0);
    EXPECT_EQ(quit.count(), 0);

    // The first button has hidden the window, so it must be shown again before the others can be
    // clicked.
    mini.show();
    ASSERT_TRUE(test::wait_exposed(&mini));
    QTest::mouseClick(mini.btn_show_main, Qt::LeftButton);
    EXPECT_EQ(show_main.count(), 1);
    QTest::mouseClick(mini.btn_close_player, Qt::LeftButton);
    EXPECT_EQ(quit.count(), 1);
    // The count is still 1 from the click before: asking to quit does not also ask for the main
    // window.
    EXPECT_EQ(show_main.count(), 1);
}

TEST(MiniPlayerWindow, ADoubleClickOnASliderSetsItsDefault) {
    MiniPlayerWindow mini;
    // This slider starts disabled, and Qt delivers no mouse clicks to a disabled widget.
    mini.volume_back_slider->setEnabled(true);
    mini.show();
    ASSERT_TRUE(test::wait_exposed(&mini));
    // The start values differ from the defaults on purpose, because a slider emits valueChanged
    // only for a real change.
    const struct {
        QSlider* slider;
        int start;
        int expected;
    } cases[] = {{mini.volume_slider, 90, 50}, {mini.volume_back_slider, 30, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slider->objectName().toStdString());
        c.slider->setValue(c.start);
        // Attached after the start value is set, so that first change is not counted.
        QSignalSpy changed(c.slider, &QSlider::valueChanged);
        QTest::mouseDClick(c.slider, Qt::LeftButton, Qt::NoModifier, c.slider->rect().center());
        EXPECT_EQ(c.slider->value(), c.expected);
        ASSERT_FALSE(changed.isEmpty()) << "an ordinary change, which the adapter sends";
        // Looks at the last change, since the presses of a double click may move the slider before
        // the default is set.
        EXPECT_EQ(changed.last().at(0).toInt(), c.expected);
    }
}

TEST(MiniPlayerWindow, ShownItMovesToTheBottomRightCornerOnTheNextTurnOfTheLoop) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // Puts the cursor on the primary screen, the one whose area the expected positions are
    // computed from.
    QCursor::setPos(area.center());
    MiniPlayerWindow mini;
    for (const int margin : {12, 0}) {
        SCOPED_TRACE(margin);
        mini.hide();
        // Starts near the opposite corner, so the later move can be told from a window that was
        // already in place.
        mini.move(area.topLeft() + QPoint(5, 5));
        mini.show_bottom_right(margin);
        EXPECT_TRUE(mini.isVisible());
        EXPECT_EQ(mini.pos(), area.topLeft() + QPoint(5, 5)) << "placed only once the loop runs";
        ASSERT_TRUE(test::run_gui_until([&] { return mini.pos() != area.topLeft() + QPoint(5, 5); }));
        const QRect frame = mini.frameGeometry();
        // Adds x and width because QRect::right() is one less than that sum. On an area 1920 wide
        // starting at 0, a margin of 12 puts the frame's edge at 1908.
        EXPECT_EQ(frame.x() + frame.width(), area.x() + area.width() - margin);
        EXPECT_EQ(frame.y() + frame.height(), area.y() + area.height() - margin);
        EXPECT_EQ(frame.height(), mini.sizeHint().height());
    }
    // The toggle hides a shown window and shows a hidden one, placed as before.
    mini.toggle_bottom_right();
    EXPECT_FALSE(mini.isVisible());
    // Moves the hidden window away, so the final position must come from this toggle and not from
    // the earlier placement.
    mini.move(area.topLeft());
    mini.toggle_bottom_right();
    EXPECT_TRUE(mini.isVisible());
    ASSERT_TRUE(test::run_gui_until([&] { return mini.pos() != area.topLeft(); }));
    // Both corners are inclusive, so the one-pixel offset cancels out: with an area ending at
    // (1919, 1079) the frame ends at (1907, 1067). The toggle thus uses a margin of 12.
    EXPECT_EQ(mini.frameGeometry().bottomRight(), area.bottomRight() - QPoint(12, 12));
}

}  // namespace
}  // namespace vantoli
