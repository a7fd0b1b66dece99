/*
 * Shows the saved bookmarks in a side panel: a pinned row for the last-playing one above a
 * filterable list. A state variant enters through set_state, is converted once into a vector of
 * views, and _render copies the views that pass the filter into the list. The list creates row
 * widgets lazily, as scrolling, resizing or showing brings rows into range. Double clicks and
 * remove clicks travel up as command signals with a bookmark id; the panel itself edits no
 * bookmark and waits for the next state to show the result.
 */
#include "vantoli/ui/widgets/bookmarks_widget.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <chrono>
#include <cmath>

#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"
#include "vantoli/ui/widgets/marquee_label_widget.h"

namespace vantoli {

namespace {

// Holds the replacement clock. It returns a reference so that set_now_ms_source can assign through
// it; while the function is empty, _now_ms reads the system clock.
std::function<double()>& now_ms_source() {
    static std::function<double()> source;
    return source;
}

const QString VALID_ICON = QStringLiteral(":/icons/icons/bookmarks/bookmarks_icon_4.png");
const QString INVALID_ICON = QStringLiteral(":/icons/icons/bookmarks/bookmarks_icon_invalid.png");
// Pixels. Besides fixing the height of list rows, it converts a pixel scroll offset into a row
// index in _materialize_visible, so a row height set elsewhere would break that division.
constexpr int ROW_HEIGHT = 40;

QString bm_tr(const char* text) { return QCoreApplication::translate("BookmarksWidget", text); }

// A record's value as the conversions read it: missing, none, zero, false and empty all count as
// missing.
bool missing(const QVariantMap& m, const char* key) {
    const auto it = m.find(QLatin1String(key));
    return it == m.end() || counts_as_empty(*it);
}

// Whole numbers become plain decimal digits, so an id sent as the number 42 and one sent as the
// text "42" read the same.
QString text_of(const QVariant& v) {
    if (number_kind(v) == NumberKind::Signed || number_kind(v) == NumberKind::Unsigned)
        return QString::number(v.toLongLong());
    return payload::to_text(v);
}

// Numbers convert directly and strings are parsed; a string that does not parse, or a value of
// another type, throws. _convert_entries and _render catch that.
double real_of(const QVariant& v) {
    if (number_kind(v) != NumberKind::None) return v.toDouble();
    if (v.typeId() == QMetaType::QString) {
        if (auto d = payload::to_float(v)) return *d;
    }
    throw ValueError("could not convert to float");
}

// The file name of a path without its extension: "/" and "\" both separate, trailing separators
// and a drive prefix are not part of it, and a leading "." starts no extension.
QString stem_of(QString path) {
    while (!path.isEmpty() && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\')))) path.chop(1);
    // lastIndexOf gives -1 when there is no separator, so mid(cut + 1) then keeps the whole text.
    const qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    QString name = path.mid(cut + 1);
    // A drive prefix can remain only when no separator was found: "C:song.mp3" becomes "song.mp3",
    // while in "C:/song.mp3" the cut has already dropped it.
    if (cut < 0 && name.size() >= 2 && name.at(1) == QLatin1Char(':') && name.at(0).isLetter()) name = name.mid(2);
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // Counts the leading dots, so the last dot is taken as an extension only after them: ".a.mp3"
    // has lead 1 and its last dot at 2, giving ".a", while ".hidden" has its last dot at 0 and
    // stays whole.
    qsizetype lead = 0;
    while (lead < name.size() && name.at(lead) == QLatin1Char('.')) ++lead;
    if (dot >= lead && dot > 0) name.truncate(dot);
    return name.trimmed();
}

}  // namespace

namespace bookmarks_widget {

// Milliseconds since the epoch with a fraction: 1500 microseconds give 1.5.
double _now_ms() {
    if (const auto& source = now_ms_source()) return source();
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count()) / 1000.0;
}

// Passing an empty function brings the system clock back.
void set_now_ms_source(std::function<double()> source) { now_ms_source() = std::move(source); }

}  // namespace bookmarks_widget

// ---------------------------------------------------------------- rows

BookmarkItemWidget::BookmarkItemWidget(const std::optional<BookmarkView>& bookmark_view, int height, QWidget* parent)
    : QWidget(parent), _bookmark_view(bookmark_view) {
    setObjectName(QStringLiteral("BookmarkItemWidget"));
    // A plain QWidget subclass does not paint a style sheet background without this attribute.
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(false);
    // A height of zero or less falls back to the list's row height. The cover is 12 pixels smaller
    // than the row: 28 in a 40-pixel row, 38 in the pinned 50-pixel one.
    const int h = height > 0 ? height : ROW_HEIGHT;
    setFixedHeight(h);
    cover = new QLabel(this);
    cover->setFixedSize(h - 12, h - 12);
    cover->setAlignment(Qt::AlignCenter);
    cover->setScaledContents(true);
    title = new MarqueeLabel(QString(), 240, 21, this);
    info = new MarqueeLabel(QString(), 240, 21, this);
    // Titles come from the files' tags: shown as text, never as markup.
    title->setTextFormat(Qt::PlainText);
    info->setTextFormat(Qt::PlainText);
    text_layout = new QVBoxLayout();
    text_layout->setContentsMargins(6, 0, 0, 0);
    text_layout->setSpacing(0);
    text_layout->addWidget(title);
    text_layout->addWidget(info);
    remove_btn = new QPushButton(this);
    remove_btn->setIcon(QIcon(QStringLiteral(":/icons/icons/remove_normal.png")));
    remove_btn->setFixedSize(24, 24);
    connect(remove_btn, &QPushButton::clicked, this, [this] { _on_remove_clicked(); });
    cover->setObjectName(QStringLiteral("coverLabel"));
    title->setObjectName(QStringLiteral("titleLabel"));
    info->setObjectName(QStringLiteral("infoLabel"));
    remove_btn->setObjectName(QStringLiteral("removeButton"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 0, 6, 0);
    row->setSpacing(0);
    row->addWidget(cover);
    row->addLayout(text_layout, 1);
    row->addStretch();
    row->addWidget(remove_btn);
    // Must stay after the labels are created, since it ends in update_display, which writes to the
    // cover, title and info. Without a view the labels stay blank.
    set_state(true);
}

// Stores the view without redrawing: the labels keep their old text until update_display runs, as
// _render does right after this call.
void BookmarkItemWidget::set_bookmark(const BookmarkView& bm, bool removable) {
    _bookmark_view = bm;
    remove_btn->setVisible(removable);
}

// The argument is ignored; whether the row looks valid comes from the state text in its view.
void BookmarkItemWidget::set_state(bool /*valid*/) { update_display(); }

void BookmarkItemWidget::update_display() {
    if (!_bookmark_view) return;
    const BookmarkView& v = *_bookmark_view;
    // An empty state counts as valid; any text other than "track_valid" marks the row invalid.
    const bool invalid = !(v.state.isEmpty() || v.state == QLatin1String("track_valid"));
    QPixmap pm(invalid ? INVALID_ICON : VALID_ICON);
    // A missing invalid icon must not leave the cover blank, so the normal one stands in.
    if (pm.isNull()) pm = QPixmap(VALID_ICON);
    cover->setPixmap(pm);
    title->setText(v.title);
    // The position is a fraction of the track, so 0.42 shows as 42%.
    const QString pct = format_fixed_q(v.position * 100.0, 0) + QStringLiteral("%");
    const QDateTime created = QDateTime::fromMSecsSinceEpoch(v.created_at, Qt::UTC);
    // Age in full 24-hour spans, not calendar dates: 23 hours floor to 0 and read "Today", 47
    // hours floor to 1 and read "Yesterday". The cap of 1e9 applied below keeps the conversion to
    // int in range for a far-off creation time.
    const double days_f = std::floor((bookmarks_widget::_now_ms() / 1000.0 - static_cast<double>(v.created_at) / 1000.0) / 86400.0);
    QString relative;
    // A bookmark the clock has not reached yet (the clock was set back) counts as one of today.
    const int days = days_f >= 1 ? static_cast<int>(std::min(days_f, 1e9)) : 0;
    // The last case passes the count to translate, which replaces %n and picks the plural form of
    // the language: 5 gives "5 days ago".
    if (days == 0)
        relative = bm_tr("Today");
    else if (days == 1)
        relative = bm_tr("Yesterday");
    else
        relative = QCoreApplication::translate("BookmarksWidget", "%n days ago", nullptr, days);
    QString status;
    if (invalid) {
        const QString reason = v.invalid_reason.isEmpty() ? QStringLiteral("invalid") : v.invalid_reason;
        status = QStringLiteral(" \u2022 INVALID: ") + reason;
        setToolTip(QStringLiteral("Bookmark status: invalid (") + reason + QStringLiteral(")"));
    } else {
        // The pinned row is one widget reused for successive bookmarks, so the tooltip of an
        // earlier invalid one has to be cleared.
        setToolTip(QString());
    }
    info->setText(pct + QStringLiteral(" \u2022 ") + created.toString(QStringLiteral("yyyy-MM-dd HH:mm")) +
                  QStringLiteral(" (") + relative + QStringLiteral(")") + status);
}

// Asks for playback by id and leaves the row as it is. The pinned row holds a view even when there
// is no last-playing record, and then the ID sent is 0.
void BookmarkItemWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (_bookmark_view)
        Q_EMIT bookmark_action_signal(QStringLiteral("CMD_BOOKMARK_PLAY"),
                                      QVariantMap{{QStringLiteral("ID"), qlonglong(_bookmark_view->bookmark_id)}});
    QWidget::mouseDoubleClickEvent(event);
}

// Requests the removal only. The row stays on screen until a new state rebuilds the list.
void BookmarkItemWidget::_on_remove_clicked() {
    if (_bookmark_view)
        Q_EMIT bookmark_action_signal(QStringLiteral("CMD_REMOVE"),
                                      QVariantMap{{QStringLiteral("ID"), qlonglong(_bookmark_view->bookmark_id)}});
}

// The base constructor has already filled the labels from an empty view by the time this body
// runs, which is why the info text is cleared below. The extra height makes room for a third line
// of text.
PinnedBookmarkItemWidget::PinnedBookmarkItemWidget(QWidget* parent) : BookmarkItemWidget(BookmarkView{}, 50, parent) {
    setObjectName(QStringLiteral("PinnedBookmarkItemWidget"));
    remove_btn->hide();
    pinned_text_label = new MarqueeLabel(QString(), 250, std::nullopt, this);
    pinned_text_label->setObjectName(QStringLiteral("PinnedTextLabel"));
    // This text is looked up in the "MyContext" translation context, unlike the rows' other texts;
    // under another context its translation would not be found.
    pinned_text_label->setText(QCoreApplication::translate("MyContext", "LAST PLAYING"));
    text_layout->insertWidget(0, pinned_text_label);
    // Until the bookmarks' state comes the row has no record: it tells no time (an empty view's
    // creation time is the epoch, which read "1970-01-01 00:00 (20807 days ago)").
    info->clear();
    update();
}

// ---------------------------------------------------------------- the list

BookmarksListWidget::BookmarksListWidget(QWidget* parent) : QListWidget(parent) {
    setObjectName(QStringLiteral("BookmarksListWidget"));
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(true);
    setAlternatingRowColors(false);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setAutoScroll(false);
    setSpacing(0);
    setContentsMargins(0, 0, 0, 0);
    // Takes over the parent's size limits as they are now. The panel therefore has to set its own
    // limits before it creates the list; later changes to them do not reach it.
    if (parent) {
        setMinimumSize(parent->minimumSize());
        setMaximumSize(parent->maximumSize());
    }
    // Every row has the same height, so the view lays them out without asking each.
    setUniformItemSizes(true);
    // Animates the scroll bar's value property, so each step also fires valueChanged, and rows
    // passed during the glide get their widgets through the connection below.
    _wheel_anim = new QPropertyAnimation(verticalScrollBar(), "value", this);
    _wheel_anim->setEasingCurve(QEasingCurve::OutCubic);
    _wheel_anim->setDuration(250);
    // One wheel notch moves three single steps of the scroll bar.
    _wheel_anim_step_mult = 3;
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { _materialize_visible(); });
}

void BookmarksListWidget::add_bookmark(const BookmarkView& bookmark_view) { add_bookmarks({bookmark_view}); }

// Appends rows, keeping _views parallel to the items: index k holds the view of row k. Leftover
// views are trimmed first, because with five stale ones the first new view would land at index 5
// while its row is 0. An empty vector still does this trimming.
void BookmarksListWidget::add_bookmarks(const std::vector<BookmarkView>& views) {
    // Measured from a temporary widget on the first call and reused, so adding many bookmarks does
    // not build a widget for each just to size it.
    static const QSize row_hint = BookmarkItemWidget(BookmarkView{}, ROW_HEIGHT).sizeHint();
    // A clear() leaves the views of the rows it removed.
    if (_views.size() > static_cast<std::size_t>(count())) _views.resize(static_cast<std::size_t>(count()));
    for (const BookmarkView& v : views) {
        // The list takes ownership of the item in addItem.
        auto* item = new QListWidgetItem();
        item->setSizeHint(row_hint);
        item->setData(Qt::UserRole, QVariant::fromValue(qlonglong(v.bookmark_id)));
        // Until the push_back below, the list has one row more than _views. Should a scroll signal
        // arrive in between, the bounds check in row_widget covers that row.
        addItem(item);
        _views.push_back(v);
    }
    _materialize_visible();
}

// Returns the row's widget, creating it on first use. The result is null for a row outside the
// list or one whose view is not stored yet. Once made, a widget stays with its item when scrolled
// out of sight.
BookmarkItemWidget* BookmarksListWidget::row_widget(int row) {
    QListWidgetItem* it = item(row);
    if (!it || row >= static_cast<int>(_views.size())) return nullptr;
    if (auto* w = qobject_cast<BookmarkItemWidget*>(itemWidget(it))) return w;
    auto* w = new BookmarkItemWidget(_views[static_cast<std::size_t>(row)], ROW_HEIGHT, this);
    connect(w, &BookmarkItemWidget::bookmark_action_signal, this,
            [this](const QString& cmd, const QVariant& args) { Q_EMIT bookmark_action_signal(cmd, args); });
    // Hands the widget to the view, which deletes it together with its item; clear() therefore
    // frees the row widgets too.
    setItemWidget(it, w);
    return w;
}

// Makes widgets for the rows in sight and drops views left over from a clear(). Calling it again
// is cheap, since row_widget returns the widgets that exist.
void BookmarksListWidget::_materialize_visible() {
    if (count() == 0) {
        _views.resize(0);
        return;
    }
    if (_views.size() > static_cast<std::size_t>(count())) _views.resize(static_cast<std::size_t>(count()));
    // When scrolling per item the bar's value is already a row index; per pixel it is an offset,
    // so 400 / 40 gives row 10.
    int first = verticalScrollMode() == QAbstractItemView::ScrollPerItem ? verticalScrollBar()->value()
                                                                         : verticalScrollBar()->value() / ROW_HEIGHT;
    first = std::max(0, first);
    // Two extra rows cover those cut off at the top and bottom edges: an 800-pixel viewport gives
    // 800 / 40 + 2 = 22. The minimum of 12 serves a viewport that is still small.
    const int shown = std::max(12, viewport()->height() / ROW_HEIGHT + 2);
    for (int r = first; r < std::min(count(), first + shown); ++r) row_widget(r);
}

// A taller viewport uncovers rows that have no widget yet; the base class must resize first.
void BookmarksListWidget::resizeEvent(QResizeEvent* event) {
    QListWidget::resizeEvent(event);
    _materialize_visible();
}

void BookmarksListWidget::showEvent(QShowEvent* event) {
    QListWidget::showEvent(event);
    _materialize_visible();
}

// Replaces the jump of a wheel notch with a short glide. A notch is 120 units and positive means
// up: with a single step of 1, dy = 120 gives -1 * (1 * 3) = -3. The division truncates, so
// smaller deltas give 0 and are turned into one unit in the right direction.
void BookmarksListWidget::wheelEvent(QWheelEvent* event) {
    const int dy = event->angleDelta().y();
    QScrollBar* bar = verticalScrollBar();
    if (dy == 0 || !bar) {
        QListWidget::wheelEvent(event);
        return;
    }
    int step = bar->singleStep();
    if (step == 0) step = 20;
    step = std::max(1, step);
    int amount = (-dy / 120) * (step * _wheel_anim_step_mult);
    if (amount == 0) amount = dy > 0 ? -1 : 1;
    const int cur = bar->value();
    const int target = std::clamp(cur + amount, bar->minimum(), bar->maximum());
    // Already at the end of the range: the event is accepted so that it does not go on to a parent
    // widget.
    if (target == cur) {
        event->accept();
        return;
    }
    // A notch during a glide restarts from the value reached so far, which avoids a visible jump.
    // The target was computed from the bar's position, not from the old end value, so quick
    // notches do not add up in full.
    if (_wheel_anim->state() == QAbstractAnimation::Running) {
        bool ok = false;
        int v = _wheel_anim->currentValue().toInt(&ok);
        if (!ok) v = bar->value();
        _wheel_anim->stop();
        bar->setValue(v);
    }
    _wheel_anim->setStartValue(bar->value());
    _wheel_anim->setEndValue(target);
    _wheel_anim->start();
    event->accept();
}

// ---------------------------------------------------------------- the panel

BookmarksMainWidget::BookmarksMainWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("BookmarksContainer"));
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(false);
    // Equal minimum and maximum widths fix the panel at 312 pixels; the height remains free.
    setMinimumSize(312, 160);
    setMaximumSize(312, 65535);
    // The same empty shape that set_state uses for a value that is not a map.
    _raw_state = QVariantMap{{QStringLiteral("bookmarks"), QVariantList{}},
                             {QStringLiteral("last_playing_bookmark"), QVariant()}};
    pinned_item = new PinnedBookmarkItemWidget(this);
    connect(pinned_item, &BookmarkItemWidget::bookmark_action_signal, this,
            [this](const QString& cmd, const QVariant& args) { Q_EMIT bookmark_action_signal(cmd, args.toMap()); });
    bookmarks_list = new BookmarksListWidget(this);
    connect(bookmarks_list, &BookmarksListWidget::bookmark_action_signal, this,
            [this](const QString& cmd, const QVariant& args) { Q_EMIT bookmark_action_signal(cmd, args.toMap()); });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    layout->addWidget(pinned_item);
    layout->addWidget(bookmarks_list);
}

// Trimmed text for building titles. A value that cannot be converted counts as absent here,
// whereas the direct text_of calls in _to_view let the failure reach the caller.
QString BookmarksMainWidget::_norm(const QVariant& v) {
    if (counts_as_empty(v)) return QString();
    try {
        return text_of(v).trimmed();
    } catch (const std::exception&) {
        return QString();
    }
}

// Joins whichever of artist, album and title are present: "A" and "T" without an album give "A -
// T". With none of them, the file name of the track's path serves, and without a path the title is
// empty.
QString BookmarksMainWidget::format_bookmark_title(const QVariantMap& meta, const QVariantMap& raw) {
    QStringList parts;
    for (const char* key : {"artist", "album", "title"})
        if (const QString t = _norm(meta.value(QLatin1String(key))); !t.isEmpty()) parts << t;
    if (!parts.isEmpty()) return parts.join(QStringLiteral(" - "));
    QString path;
    bool found = false;
    // The metadata is searched before the record itself, and the first key with a non-empty value
    // ends the search, even if its text trims to nothing.
    for (const QVariantMap* m : {&meta, &raw}) {
        for (const char* key : {"path", "file_path", "filepath", "uri"}) {
            if (missing(*m, key)) continue;
            path = _norm(m->value(QLatin1String(key)));
            found = true;
            break;
        }
        if (found) break;
    }
    if (path.isEmpty()) return QString();
    if (path.startsWith(QLatin1String("file://"))) {
        path = path.mid(7);
        // After the prefix is cut, a Windows path still has a slash before its drive: "/C:/a.mp3"
        // has ":" at index 2 and loses the slash, while "/home/a.mp3" keeps it.
        if (path.startsWith(QLatin1Char('/')) && path.size() > 2 && path.at(2) == QLatin1Char(':')) path = path.mid(1);
    }
    return stem_of(path);
}

// Builds a view from a raw record, giving missing values their defaults. It throws when a value
// that is present has the wrong type or does not convert, so callers have to catch.
BookmarkView BookmarksMainWidget::_to_view(const QVariantMap& raw) {
    QVariantMap meta;
    if (!missing(raw, "track_metadata")) {
        const QVariant m = raw.value(QStringLiteral("track_metadata"));
        if (m.typeId() != QMetaType::QVariantMap) throw TypeError("track_metadata is not a mapping");
        meta = m.toMap();
    }
    BookmarkView v;
    v.bookmark_id = missing(raw, "bookmark_id") ? 0 : whole_number_of(raw.value(QStringLiteral("bookmark_id")));
    v.playlist_id = missing(raw, "playlist_id") ? QString() : text_of(raw.value(QStringLiteral("playlist_id")));
    v.track_id = missing(raw, "track_id") ? QString() : text_of(raw.value(QStringLiteral("track_id")));
    v.position = missing(raw, "position") ? 0.0 : real_of(raw.value(QStringLiteral("position")));
    v.title = format_bookmark_title(meta, raw);
    v.artist = missing(meta, "artist") ? QString() : text_of(meta.value(QStringLiteral("artist")));
    v.album = missing(meta, "album") ? QString() : text_of(meta.value(QStringLiteral("album"))).trimmed();
    v.info = missing(meta, "info") ? QString() : text_of(meta.value(QStringLiteral("info")));
    v.duration = missing(meta, "duration") ? QString() : text_of(meta.value(QStringLiteral("duration")));
    v.image_path = missing(meta, "image_path") ? QStringLiteral(":/icons/icons/bookmark_normal.png")
                                               : text_of(meta.value(QStringLiteral("image_path")));
    // Tests for the key itself rather than for a non-empty value, so an empty value is copied as
    // well.
    if (meta.contains(QStringLiteral("image_bytes"))) v.image_bytes = meta.value(QStringLiteral("image_bytes"));
    v.state = missing(raw, "state") ? QStringLiteral("track_valid") : text_of(raw.value(QStringLiteral("state")));
    v.invalid_reason = missing(raw, "invalid_reason") ? QString() : text_of(raw.value(QStringLiteral("invalid_reason")));
    // A record without a creation time is stamped with the current time and so reads "Today".
    v.created_at = missing(raw, "created_at") ? static_cast<std::int64_t>(bookmarks_widget::_now_ms())
                                              : whole_number_of(raw.value(QStringLiteral("created_at")));
    return v;
}

// Replaces the whole state; a value that is not a map empties the panel. Conversion has to come
// before _render, which reads both _views and _views_ok.
void BookmarksMainWidget::set_state(const QVariant& state) {
    if (state.typeId() == QMetaType::QVariantMap)
        _raw_state = state.toMap();
    else
        _raw_state = QVariantMap{{QStringLiteral("bookmarks"), QVariantList{}},
                                 {QStringLiteral("last_playing_bookmark"), QVariant()}};
    // The views are made once per state; a filter keystroke only picks among them.
    _views_ok = _convert_entries();
    _render();
}

// Lowercased here once, to match the lowercased text in _render. A blank filter keeps every
// bookmark.
void BookmarksMainWidget::set_filter_text(const QString& text) {
    _filter_text = text.trimmed().toLower();
    _render();
}

// Rebuilds _views from the raw state. True means the list can be shown, even if empty; false means
// it was logged as unreadable, and _render then leaves the list blank. One bookmark that fails to
// convert discards them all, so no partial list appears.
bool BookmarksMainWidget::_convert_entries() {
    _views.clear();
    const QVariant entries = _raw_state.value(QStringLiteral("bookmarks"));
    if (counts_as_empty(entries)) return true;
    if (number_kind(entries) != NumberKind::None) {
        log_line(_logger, LogLevel::Error, "Bookmarks panel: ", "the bookmarks are a number, not a list");
        return false;
    }
    if (entries.typeId() != QMetaType::QVariantList) return true;  // nothing in it is a bookmark
    const QVariantList list = entries.toList();
    _views.reserve(static_cast<std::size_t>(list.size()));
    try {
        for (const QVariant& e : list) {
            if (e.typeId() != QMetaType::QVariantMap) continue;
            const QVariantMap m = e.toMap();
            // An id of 0 counts as missing too, so such a record is skipped without an error.
            if (missing(m, "bookmark_id")) continue;
            _views.push_back(_to_view(m));
        }
    } catch (const std::exception& ex) {
        log_line(_logger, LogLevel::Error, "Bookmarks panel: a bookmark cannot be shown: ", ex.what());
        _views.clear();
        return false;
    }
    return true;
}

// Redraws the pinned row and then the list, for a new state as well as for a filter change. If the
// last-playing record cannot be converted it returns before touching either, so the list keeps its
// old rows.
void BookmarksMainWidget::_render() {
    const QVariant last_v = _raw_state.value(QStringLiteral("last_playing_bookmark"));
    BookmarkView last;
    try {
        if (!last_v.isValid() || last_v.isNull())
            last = _to_view(QVariantMap());
        else if (last_v.typeId() == QMetaType::QVariantMap)
            last = _to_view(last_v.toMap());
        else
            throw TypeError("the last-playing bookmark is not a mapping");
    } catch (const std::exception& ex) {
        // Nothing changes on screen, as when the state never came.
        log_line(_logger, LogLevel::Error, "Bookmarks panel: the last-playing bookmark cannot be shown: ", ex.what());
        return;
    }
    pinned_item->set_bookmark(last, false);
    pinned_item->update_display();
    // Deletes the items and their widgets; the list's own views are trimmed later, in
    // add_bookmarks or _materialize_visible.
    bookmarks_list->clear();
    if (!_views_ok) return;
    std::vector<BookmarkView> kept;
    kept.reserve(_views.size());
    for (const BookmarkView& v : _views) {
        // The filter is matched as one substring, not word by word. The fields are joined with
        // spaces, so a match may run from the end of one into the start of the next.
        if (!_filter_text.isEmpty()) {
            const QString haystack =
                (v.title + QLatin1Char(' ') + v.artist + QLatin1Char(' ') + v.album + QLatin1Char(' ') + v.info).toLower();
            if (!haystack.contains(_filter_text)) continue;
        }
        kept.push_back(v);
    }
    // Passed as one batch, so the visible rows get their widgets after all the items are in place.
    bookmarks_list->add_bookmarks(kept);
}

void BookmarksMainWidget::show_error(const QString& text) {
    // No loop of its own: the bookmarks' next events are not handled inside this one.
    show_warning_box(_error_box, this, this, QStringLiteral("Bookmarks"), text, _logger);
}

}  // namespace vantoli
