// The bookmarks panel on the real widgets (offscreen): the rows' texts on a clock the test sets,
// the display titles, the pinned last-playing row, filtering as the listener types, the play and
// remove commands from QTest input, the wheel, the error box, and bad states.

#include "vantoli/ui/widgets/bookmarks_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "support/desktop_widgets.h"
#include "support/recording_logger.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {
namespace {

// 2026-12-18 12:00 UTC.
constexpr double kNowMs = 1797595200000.0;

// Swaps the panel's time source for the fixed instant for as long as the object lives, and
// restores the default by passing a null source on destruction. Declare it before building rows or
// setting a state, since ages and default creation times are worked out from that source.
struct BookmarksClock {
    BookmarksClock() {
        bookmarks_widget::set_now_ms_source([] { return kNowMs; });
    }
    ~BookmarksClock() { bookmarks_widget::set_now_ms_source(nullptr); }
};

// A created value of 0 stands for "now", so this helper cannot build a record dated at the epoch;
// the epoch case below sets the view's field directly. The track id is ten times the bookmark id,
// so a mix-up of the two would show in a test.
QVariantMap record(qlonglong id, const QVariantMap& meta, double position = 0.25, qlonglong created = 0) {
    return QVariantMap{{"bookmark_id", id},
                       {"playlist_id", 1},
                       {"track_id", id * 10},
                       {"position", position},
                       {"track_metadata", meta},
                       {"state", "track_valid"},
                       {"invalid_reason", ""},
                       {"created_at", created ? created : qlonglong(kNowMs)}};
}

// With no second argument the last-playing key is still in the map, holding an invalid QVariant,
// which the panel takes as no resume point rather than as a malformed entry.
QVariantMap state_of(const QVariantList& bookmarks, const QVariant& last = QVariant()) {
    return QVariantMap{{"version", 2}, {"next_id", 100}, {"bookmarks", bookmarks}, {"last_playing_bookmark", last}};
}

TEST(BookmarkRows, InfoLineAgeStatusAndTooltip) {
    BookmarksClock clock;
    struct Case {
        double position;
        double age_h;
        QString state, reason;
        QString info;
    };
    // Milliseconds in one hour, because the cases give ages in hours while created_at is in
    // milliseconds.
    const double h = 3600e3;
    // Ages count in blocks of 24 hours, not calendar days: 23.99 h before noon on the 18th falls
    // on the 17th yet reads "Today", and exactly 24 h turns to "Yesterday". A time one second
    // ahead (-1/3600 h) still reads "Today". Percentages on a half go to the even number, 12.5 to
    // 12 and 37.5 to 38, and are not capped at 100. An empty state counts as valid, and an invalid
    // one without a reason falls back to the word "invalid".
    const Case cases[] = {
        {0.125, 23.99, "", "", "12% • 2026-12-17 12:00 (Today)"},
        {0.375, 24, "track_valid", "", "38% • 2026-12-17 12:00 (Yesterday)"},
        {1.0, 47.99, "track_valid", "", "100% • 2026-12-16 12:00 (Yesterday)"},
        {1.5, 48, "track_valid", "", "150% • 2026-12-16 12:00 (2 days ago)"},
        {0.0, -1.0 / 3600, "track_not_valid", "", "0% • 2026-12-18 12:00 (Today) • INVALID: invalid"},
        {0.5, 0, "track_not_valid", "RESOLVE_FAILED", "50% • 2026-12-18 12:00 (Today) • INVALID: RESOLVE_FAILED"},
    };
    for (const Case& c : cases) {
        BookmarkView v;
        v.bookmark_id = 3;
        v.position = c.position;
        v.title = QStringLiteral("Title");
        v.state = c.state;
        v.invalid_reason = c.reason;
        v.created_at = static_cast<std::int64_t>(kNowMs - c.age_h * h);
        BookmarkItemWidget row(v);
        EXPECT_EQ(row.info->text(), c.info);
        EXPECT_EQ(row.title->text(), QStringLiteral("Title"));
        // Only the invalid state carries a tooltip; its beginning is compared because the reason
        // follows in the brackets.
        if (c.state == QLatin1String("track_not_valid"))
            EXPECT_TRUE(row.toolTip().startsWith(QStringLiteral("Bookmark status: invalid (")));
        else
            EXPECT_TRUE(row.toolTip().isEmpty());
    }
    // The row takes a creation time of 0 literally and prints the epoch. Replacing a missing time
    // with the present happens earlier, in _to_view.
    BookmarkView epoch;
    epoch.created_at = 0;
    BookmarkItemWidget old(epoch);
    EXPECT_TRUE(old.info->text().contains(QStringLiteral("1970-01-01 00:00")));

    // A row without a view shows nothing and emits nothing.
    BookmarkItemWidget empty;
    QSignalSpy spy(&empty, &BookmarkItemWidget::bookmark_action_signal);
    QTest::mouseDClick(&empty, Qt::LeftButton);
    QTest::mouseClick(empty.remove_btn, Qt::LeftButton);
    EXPECT_TRUE(empty.info->text().isEmpty());
    EXPECT_EQ(spy.count(), 0);
}

TEST(BookmarksPanel, DisplayTitles) {
    struct Case {
        QVariantMap meta, raw;
        QString title;
    };
    // Artist and title come first; fields holding only spaces count as missing, so the second case
    // falls through to the file name. That name loses its folder (either slash), its extension and
    // a URL query, but percent escapes stay as written. A leading dot does not start an extension,
    // and a trailing slash yields the last folder. With empty metadata the raw record supplies the
    // uri, and with nothing at all the title is empty.
    const Case cases[] = {
        {{{"artist", "A"}, {"title", "T"}}, {}, "A - T"},
        {{{"artist", " "}, {"album", "  "}, {"title", " "}, {"path", "/books/Sea Tales.mp3"}}, {}, "Sea Tales"},
        {{{"path", "C:\\Books\\Chapter 01.mp3"}}, {}, "Chapter 01"},
        {{{"uri", "file:///C:/Books/Chapter%20One.mp3"}}, {}, "Chapter%20One"},
        {{{"path", "/books/.hidden"}}, {}, ".hidden"},
        {{}, {{"uri", "http://host/x/Part 2.mp3?x=1"}}, "Part 2"},
        {{{"path", "/books/dir/"}}, {}, "dir"},
        {{}, {}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BookmarksMainWidget::format_bookmark_title(c.meta, c.raw), c.title) << c.title.toStdString();

    BookmarksClock clock;
    // Loosely typed input is normalised here: playlist id 0 becomes an empty string while track id
    // 12 becomes "12", a position given as text is parsed, the album is trimmed, an absent
    // creation time becomes the clock's now, and a missing image gets the default icon path.
    const BookmarkView v = BookmarksMainWidget::_to_view(QVariantMap{{"bookmark_id", 5},
                                                                     {"playlist_id", 0},
                                                                     {"track_id", 12},
                                                                     {"position", "0.5"},
                                                                     {"track_metadata", QVariantMap{{"album", " B "}}}});
    EXPECT_EQ(v.playlist_id, QString());
    EXPECT_EQ(v.track_id, QStringLiteral("12"));
    EXPECT_EQ(v.position, 0.5);
    EXPECT_EQ(v.album, QStringLiteral("B"));
    EXPECT_EQ(v.created_at, static_cast<std::int64_t>(kNowMs));
    EXPECT_EQ(v.image_path, QStringLiteral(":/icons/icons/bookmark_normal.png"));
    EXPECT_FALSE(v.image_bytes.has_value());
}

TEST(BookmarksPanel, ThePinnedRowTheListFilteringAndCommands) {
    BookmarksClock clock;
    QWidget window;
    // The window owns the layout, field and panel through Qt parenting, so these raw pointers need
    // no delete. The clock is declared before the window and therefore outlives them.
    auto* layout = new QVBoxLayout(&window);
    auto* search = new QLineEdit(&window);
    auto* panel = new BookmarksMainWidget(&window);
    layout->addWidget(search);
    layout->addWidget(panel);
    // Both ends live on one thread, so the slot runs inside the text change and the row counts can
    // be checked straight after it.
    QObject::connect(search, &QLineEdit::textChanged, panel, &BookmarksMainWidget::set_filter_text);
    QSignalSpy commands(panel, &BookmarksMainWidget::bookmark_action_signal);
    EXPECT_EQ(panel->pinned_item->info->text(), QString()) << "no state yet: no record, no time to tell";

    // The filter set before the first state already applies to it.
    search->setText(QStringLiteral("  STORM SEA "));
    // The id is 2^32 - 1, too large for a signed 32-bit int, so any narrowing on the way to the
    // row or the command would change it.
    const QVariantMap resume = record(4294967295LL, {{"title", "Chapter 3"}, {"artist", "Sea Tales"}}, 0.4);
    panel->set_state(state_of({record(7, {{"artist", "Sea Tales"}, {"title", "Storm"}}),
                               record(8, {{"title", "<b>Calm</b> sea"}}),
                               record(9, {{"title", QString(10000, QLatin1Char('x'))}}), record(0, {{"title", "zero"}}),
                               QVariant(QStringLiteral("not a record")), record(-2, {{"title", "negative"}})},
                              resume));
    // The filter is stored trimmed and in lower case. Its words match separately and in any order:
    // "storm sea" finds "Sea Tales - Storm" but drops "<b>Calm</b> sea", which lacks "storm". The
    // pinned row ignores the filter, as "Chapter 3" stays.
    EXPECT_EQ(panel->filter_text(), QStringLiteral("storm sea"));
    ASSERT_EQ(panel->list()->count(), 1);
    EXPECT_EQ(panel->list()->row_widget(0)->title->text(), QStringLiteral("Sea Tales - Storm"));
    EXPECT_EQ(panel->pinned_item->title->text(), QStringLiteral("Sea Tales - Chapter 3"));
    // isHidden reports an explicit hide. The window is not shown yet, so isVisible would be false
    // for every child and prove nothing.
    EXPECT_TRUE(panel->pinned_item->remove_btn->isHidden());

    search->clear();
    ASSERT_EQ(panel->list()->count(), 4);  // id 0 and the non-record are not listed, -2 is
    EXPECT_EQ(panel->list()->row_widget(1)->title->text(), QStringLiteral("<b>Calm</b> sea"));
    // Titles come from file metadata, so markup in them must appear as typed instead of being
    // rendered.
    EXPECT_EQ(panel->list()->row_widget(1)->title->textFormat(), Qt::PlainText);

    window.resize(330, 400);
    window.show();
    ASSERT_TRUE(test::wait_exposed(&window));
    // Each key filters again; after "sea" the rows left are ids 7 and 8, in the order of the
    // state.
    QTest::keyClicks(search, QStringLiteral("sea"));
    ASSERT_EQ(panel->list()->count(), 2);
    // The list places its rows at its next layout pass.
    ASSERT_TRUE(test::run_gui_until([&] { return panel->list()->row_widget(1)->y() >= panel->list()->row_widget(0)->y() + 40; }));
    test::save_screenshot(&window, QStringLiteral("bookmarks_panel_filtered"));
    // Mouse events need the rows in their final places, hence the wait above. The three actions
    // are play on id 7, play on the pinned row and remove on id 8, and the spy keeps them in that
    // order with the command name first and a map holding "ID" second.
    QTest::mouseDClick(panel->list()->row_widget(0), Qt::LeftButton);
    QTest::mouseDClick(panel->pinned_item, Qt::LeftButton);
    QTest::mouseClick(panel->list()->row_widget(1)->remove_btn, Qt::LeftButton);
    ASSERT_EQ(commands.count(), 3);
    EXPECT_EQ(commands.at(0).at(0).toString(), QStringLiteral("CMD_BOOKMARK_PLAY"));
    EXPECT_EQ(commands.at(0).at(1).toMap().value("ID").toLongLong(), 7);
    EXPECT_EQ(commands.at(1).at(1).toMap().value("ID").toLongLong(), 4294967295LL);
    EXPECT_EQ(commands.at(2).at(0).toString(), QStringLiteral("CMD_REMOVE"));
    EXPECT_EQ(commands.at(2).at(1).toMap().value("ID").toLongLong(), 8);

    // Contrast with the check before the first state: once a state has been set, the info line is
    // filled.
    EXPECT_FALSE(panel->pinned_item->info->text().isEmpty());

    // No resume point: the pinned row stays, empty (a record made now, never the epoch), and
    // plays id 0.
    panel->set_state(state_of({}));
    EXPECT_TRUE(panel->pinned_item->isVisible());
    EXPECT_TRUE(panel->pinned_item->title->text().isEmpty());
    EXPECT_FALSE(panel->pinned_item->info->text().contains(QStringLiteral("1970-01-01")));
    QTest::mouseDClick(panel->pinned_item, Qt::LeftButton);
    // Index 3 is the fourth signal, because the spy still holds the three from before.
    EXPECT_EQ(commands.at(3).at(1).toMap().value("ID").toLongLong(), 0);
}

TEST(BookmarksPanel, BadStatesShowNothingOrWhatTheyCan) {
    BookmarksClock clock;
    BookmarksMainWidget panel;
    const QVariantList good{record(1, {{"title", "One"}}), record(2, {{"title", "Two"}})};
    struct Case {
        QVariant state;
        int rows;
        QString pinned;
    };
    // One panel runs through all the cases, so their order matters: the "no mapping" case expects
    // 2 rows because the case before it left 2 on screen. One bad entry empties the whole list,
    // even when a good record stands ahead of it.
    const Case cases[] = {
        {QVariantList{1, 2}, 0, ""},
        {QStringLiteral("junk"), 0, ""},
        {state_of(good), 2, ""},
        {state_of(good, QStringLiteral("no mapping")), 2, ""},  // nothing changes on screen
        {QVariantMap{{"bookmarks", 5}}, 0, ""},
        {state_of({record(1, {{"title", "One"}}), QVariantMap{{"bookmark_id", "abc"}}}), 0, ""},
        {state_of({QVariantMap{{"bookmark_id", 3}, {"track_metadata", QVariantList{1}}}}), 0, ""},
        {state_of({QVariantMap{{"bookmark_id", 3}, {"position", QVariantList{1}}}}), 0, ""},
        {state_of(good, record(4294967295LL, {{"title", "Resume"}})), 2, "Resume"},
    };
    for (const Case& c : cases) {
        panel.set_state(c.state);
        EXPECT_EQ(panel.list()->count(), c.rows) << c.state.toString().toStdString();
        EXPECT_EQ(panel.pinned_item->title->text(), c.pinned);
    }
}

// A state the panel cannot show stops the render with the visible result the panel defines,
// logs why, and throws nothing into the caller (a Qt slot); the next good state shows again.
TEST(BookmarksPanel, StatesThatCannotBeShownStopTheRenderWithALogLine) {
    BookmarksClock clock;
    const QVariantList earlier{record(1, {{"title", "One"}}), record(2, {{"title", "Two"}})};
    const QVariantMap resume = record(9, {{"title", "Resume"}});
    const std::string entry_failed = "Bookmarks panel: a bookmark cannot be shown: ";
    struct Case {
        const char* name;
        QVariantMap state;
        int rows;         // after the state
        QString pinned;   // the pinned row's title after it
        std::string log;  // the error line's beginning; empty: nothing logged
    };
    // A failing list entry still leaves the new pinned title "Resume" beside an empty list,
    // whereas a failing last-playing entry leaves both the two earlier rows and the "Earlier"
    // title in place.
    const Case cases[] = {
        {"an id that is no number", state_of({record(3, {{"title", "Three"}}), QVariantMap{{"bookmark_id", "abc"}}}, resume),
         0, "Resume", entry_failed},
        {"a position that is no number", state_of({QVariantMap{{"bookmark_id", 3}, {"position", QVariantList{1}}}}, resume),
         0, "Resume", entry_failed},
        {"a creation time that is no number",
         state_of({QVariantMap{{"bookmark_id", 3}, {"created_at", "yesterday"}}}, resume), 0, "Resume", entry_failed},
        {"metadata that is no mapping", state_of({QVariantMap{{"bookmark_id", 3}, {"track_metadata", QVariantList{1}}}}, resume),
         0, "Resume", entry_failed},
        {"the bookmarks a number", QVariantMap{{"bookmarks", 5}, {"last_playing_bookmark", resume}}, 0, "Resume",
         "Bookmarks panel: the bookmarks are a number, not a list"},
        // Stops before anything changes on screen.
        {"a last-playing entry that is no mapping", state_of({record(3, {{"title", "Three"}})}, QStringLiteral("no mapping")),
         2, "Earlier", "Bookmarks panel: the last-playing bookmark cannot be shown: "},
        {"well formed: the largest id, a title with markup",
         state_of({record(4294967295LL, {{"title", "<b>Storm</b>"}})}, resume), 1, "Resume", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh panel and logger for each case keep the line counts and leftover rows of one
        // case out of the next.
        BookmarksMainWidget panel;
        auto log = std::make_shared<test::RecordingLogger>();
        panel.set_logger(log);
        // A known good state goes first, with titles of its own, so that "left untouched",
        // "cleared" and "replaced" can be told apart afterwards.
        panel.set_state(state_of(earlier, record(7, {{"title", "Earlier"}})));
        ASSERT_EQ(panel.list()->count(), 2);
        EXPECT_NO_THROW(panel.set_state(c.state));
        EXPECT_EQ(panel.list()->count(), c.rows);
        EXPECT_EQ(panel.pinned_item->title->text(), c.pinned);
        const auto lines = log->lines();
        if (c.log.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].first, LogLevel::Error);
            // rfind with position 0 can match only at the start, making this a prefix test; the
            // detail after the prefix is left open and printed on failure.
            EXPECT_EQ(lines[0].second.rfind(c.log, 0), 0u) << lines[0].second;
        }
        // A keystroke meets the same state: the same rows, nothing thrown.
        EXPECT_NO_THROW(panel.set_filter_text(QStringLiteral("t")));
        // For the last-playing failure this stays at 2 although "One" has no "t": the render stops
        // before the filter reaches the list. In the well-formed case "<b>Storm</b>" does contain
        // a "t", so its single row remains.
        EXPECT_EQ(panel.list()->count(), c.rows);
        // The next good state shows, and logs nothing more.
        panel.set_filter_text(QString());
        // Counted after the filter is cleared, since that call meets the bad state once more and
        // may log again.
        const std::size_t logged = log->lines().size();
        panel.set_state(state_of(earlier, resume));
        EXPECT_EQ(panel.list()->count(), 2);
        EXPECT_EQ(panel.pinned_item->title->text(), QStringLiteral("Resume"));
        EXPECT_EQ(log->lines().size(), logged);
    }
}

TEST(BookmarksPanel, TheErrorBoxAndTheWheel) {
    BookmarksMainWidget panel;
    QString shown;
    // Installed before the errors are raised so that it catches the first box to open. Had the
    // blank message opened one, its text would be captured instead and the comparison below would
    // fail. A dialog of another kind yields "?", which ends the wait and fails the comparison too.
    test::with_next_dialog([&](QDialog* d) {
        auto* box = qobject_cast<QMessageBox*>(d);
        shown = box ? box->windowTitle() + "|" + box->text() + "|" + QString::number(box->textFormat()) : "?";
        d->accept();
    });
    panel.show_error(QStringLiteral("   "));
    panel.show_error(QStringLiteral(" <i>Bookmark not found: 9</i> "));
    ASSERT_TRUE(test::run_gui_until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, QStringLiteral("Bookmarks|<i>Bookmark not found: 9</i>|") + QString::number(Qt::PlainText));

    BookmarksClock clock;
    QVariantList many;
    // Sixty rows are far more than a 300 pixel high panel can show, so the bar has a range to
    // scroll through.
    for (int i = 1; i <= 60; ++i) many << record(i, {{"title", QStringLiteral("Chapter %1").arg(i)}});
    panel.set_state(state_of(many));
    panel.resize(312, 300);
    panel.show();
    ASSERT_TRUE(test::wait_exposed(&panel));
    QScrollBar* bar = panel.list()->verticalScrollBar();
    // With a step of 1 the expected targets can be read as plain line counts.
    bar->setSingleStep(1);
    bar->setValue(10);
    struct Case {
        int dy, target;
    };
    // A full notch of 120 moves three steps against its sign: 10 - 3 = 7 and 10 + 3 = 13. Half a
    // notch gives 1.5, cut to 1, so 9. The extreme -32767 holds 273 whole notches, aiming at 10 +
    // 819 = 829 unless the bar ends sooner.
    for (const Case c : {Case{120, 7}, Case{-120, 13}, Case{60, 9}, Case{-32767, 10 + 273 * 3}}) {
        bar->setValue(10);
        QWheelEvent e(QPointF(50, 50), panel.list()->mapToGlobal(QPoint(50, 50)), QPoint(), QPoint(0, c.dy),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent delivers at once, so the animation's end value can be read without letting it
        // run.
        QApplication::sendEvent(panel.list()->viewport(), &e);
        EXPECT_EQ(panel.list()->_wheel_anim->endValue().toInt(), std::min(c.target, bar->maximum())) << c.dy;
        // An animation left running could move the bar away from the 10 that the next case starts
        // from.
        panel.list()->_wheel_anim->stop();
    }
    // Rows come into view with their widgets.
    bar->setValue(bar->maximum());
    // Index 59 is the last of the sixty rows, in view once the bar is at its maximum.
    EXPECT_NE(panel.list()->itemWidget(panel.list()->item(59)), nullptr);
}

}  // namespace
}  // namespace vantoli
