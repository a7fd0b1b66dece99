/*
 * Shows one playlist and turns the listener's input into requests for the rest of the program.
 * Rows sit in a list model in playing order; a proxy over it hides the rows a search text does not
 * match, and the view and its row painter draw what is left. A long list is converted in timed
 * slices while the model stays empty, so calls that change rows finish that conversion first.
 * Plays, removals and file drops only emit signals, while a drag of rows also moves them here at
 * once; the owner's apply calls bring the resulting state back.
 */
#include "vantoli/ui/widgets/playlist_widget.h"

#include <QAccessible>

#include <QAction>
#include <QActionGroup>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QScrollBar>
#include <QSet>
#include <QSettings>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "vantoli/core/bus_messages.h"
#include "vantoli/core/bus_payload.h"
#include "vantoli/core/errors.h"
#include "vantoli/domain/media_technical_info.h"
#include "vantoli/ui/menus/main_window_context_menus.h"
#include "vantoli/ui/qsettings.h"
#include "vantoli/ui/widgets/playlist_fast.h"

namespace vantoli {

namespace {

bool is_separator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// Gives the index of the first separator at or after `from`, or -1, which drive_length() reads as
// "no further component". A `from` at or past the end runs no step and gives -1, so drive_length()
// may pass `server_end + 1` without checking it against the size.
qsizetype find_separator(QStringView p, qsizetype from) {
    for (qsizetype i = from; i < p.size(); ++i)
        if (is_separator(p[i])) return i;
    return -1;
}

// The length of the drive part: "C:", "\\server\share", "\\?\UNC\server\share"; the whole path
// when the UNC prefix has no share yet.
qsizetype drive_length(QStringView p) {
    // Two leading separators mean a share. In \\server\share\a.mp3 the server ends at index 8 and
    // the share at 14, so 14 is returned and the separator there already belongs to the path
    // behind the drive part. Either kind of slash counts, in any mixture.
    if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
        qsizetype start = 2;
        if (p.size() >= 8 && is_separator(p[2]) == false && p[2] == QLatin1Char('?') && is_separator(p[3]) &&
            p.mid(4, 3).compare(QLatin1String("UNC"), Qt::CaseInsensitive) == 0 && is_separator(p[7]))
            start = 8;
        const qsizetype server_end = find_separator(p, start);
        if (server_end < 0) return p.size();
        const qsizetype share_end = find_separator(p, server_end + 1);
        // With a server and a share but nothing after them the whole text is drive part, which
        // leaves basename_start() no component to find: it returns the size and the name is empty.
        return share_end < 0 ? p.size() : share_end;
    }
    if (p.size() >= 2 && p[1] == QLatin1Char(':')) return 2;
    return 0;
}

// Each id is wrapped as a qlonglong, the type under which the model's TrackIdRole also hands out
// ids, so a receiver meets one integer type for a track id whichever way it arrives.
QVariantList ids_variant(const std::vector<std::int64_t>& ids) {
    QVariantList out;
    out.reserve(static_cast<qsizetype>(ids.size()));
    for (std::int64_t id : ids) out << QVariant::fromValue<qlonglong>(id);
    return out;
}


// Where the last path component begins (see _basename).
qsizetype basename_start(QStringView p) {
    // The backward search stops at the drive part, so a separator inside a share's prefix is never
    // taken for the one before the name. For C:\Music\a.flac the last separator is at 8 and 9 is
    // returned; for C:a.flac there is none behind the drive and the result is 2. A path that ends
    // in a separator gives its own size, that is, an empty name.
    const qsizetype drive = drive_length(p);
    for (qsizetype i = p.size() - 1; i >= drive; --i)
        if (is_separator(p[i])) return i + 1;
    return drive;
}

// Qt's case-insensitive search folds every character through the Unicode tables, which makes it
// most of a keystroke's cost on a long list. For a search text of ASCII and a field of ASCII the
// folding is the ASCII one, so those are compared here; a field holding any other character (some
// fold to ASCII letters, as the Kelvin sign to "k") is left to Qt, so the answer stays Qt's.
constexpr char16_t ascii_fold(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c | 0x20) : c; }

// 1 or 0: whether `hay` holds `needle` (folded, ASCII, not empty); -1: `hay` is not all ASCII.
int ascii_contains(QStringView hay, QStringView needle) {
    // The needle must hold at least one character, since k[0] is read unchecked, and must already
    // be lower case, since only the field's side is folded. set_filter_text() lowers the text and
    // filterAcceptsRow() returns before this call when it is empty.
    const char16_t* h = hay.utf16();
    const qsizetype n = hay.size(), m = needle.size();
    char16_t any = 0;
    // Collecting the bits of all characters in one value answers "is any of them 0x80 or above"
    // without a branch per character: such a character has a bit set that no ASCII character has,
    // and OR cannot clear it again.
    for (qsizetype i = 0; i < n; ++i) any |= h[i];
    if (any >= 0x80) return -1;
    const char16_t* k = needle.utf16();
    const char16_t first = k[0];
    // Written as `i + m <= n`, the bound also covers a field shorter than the needle: no step runs
    // and the answer is 0. For "The Beat" and "be" the first match of the opening letter is at 4,
    // where "B" folds to "b"; "e" follows, j reaches 2 and the answer is 1.
    for (qsizetype i = 0; i + m <= n; ++i) {
        if (ascii_fold(h[i]) != first) continue;
        qsizetype j = 1;
        while (j < m && ascii_fold(h[i + j]) == k[j]) ++j;
        if (j == m) return 1;
    }
    return 0;
}

// The comparison is case-sensitive and looks at the scheme alone. The painter uses it to tell a
// stream of unknown length from a local track whose length is 0.
bool is_web_path(const QString& p) {
    return p.startsWith(QLatin1String("http://")) || p.startsWith(QLatin1String("https://"));
}

}  // namespace

// ---------------------------------------------------------------- rows

TrackRow TrackRow::from_item(const TrackListItem& i) {
    // The values are matched to the row's members by position, and several neighbours share a
    // type: exchanging title and artist here would still compile and show the wrong text. The
    // closing null string leaves the technical line unmade, which is what fmt_info() tests for.
    return TrackRow{i.track_id, i.path,        i.meta_ver, i.title,    i.artist,    i.album,
                    i.dur_ms,   i.sample_rate, i.bitrate,  i.channels, i.file_size, i.ext,     QString()};
}

TrackRow TrackRow::from_value(const QVariant& v) {
    // Two forms are taken: the typed item, copied member by member, and a plain list of 12 values
    // in the same order as from_item() uses. In the list the id, the path and the metadata version
    // have no fallback value; the texts after them fall back to empty and the numbers to 0.
    if (v.metaType() == QMetaType::fromType<TrackListItem>()) return from_item(v.value<TrackListItem>());
    const QVariantList r = payload::exactly(v, 12);
    using namespace payload;
    return TrackRow{to_int(r.at(0)),           to_text(r.at(1)),          to_int(r.at(2)),
                    to_text_or_empty(r.at(3)), to_text_or_empty(r.at(4)), to_text_or_empty(r.at(5)),
                    to_int_or(r.at(6), 0),     to_int_or(r.at(7), 0),     to_int_or(r.at(8), 0),
                    to_int_or(r.at(9), 0),     to_int_or(r.at(10), 0),    to_text_or_empty(r.at(11)),
                    QString()};
}

namespace {
// Converts where it is used: emplace_back builds the row straight in the vector's slot from the
// returned value, with no moved-from row to destroy after it.
struct RowOfItem {
    const TrackListItem& item;
    operator TrackRow() const { return TrackRow::from_item(item); }
};
}  // namespace

std::vector<TrackRow> rows_of_items(const QList<TrackListItem>& items) {
    std::vector<TrackRow> rows;
    // With the room reserved the vector does not reallocate while it is filled, and the model's
    // first fill takes this same vector over as its first block, so each row is built once in the
    // place where it stays.
    rows.reserve(static_cast<size_t>(items.size()));
    for (const TrackListItem& it : items) rows.emplace_back(RowOfItem{it});
    return rows;
}

QString _basename(const QString& path) {
    const qsizetype start = basename_start(path);
    // A bare file name is returned as the path itself, which shares the string's data instead of
    // making a new one.
    if (start == 0) return path;
    return path.mid(start);
}

QString fmt_info(const TrackRow* row) {
    // A null row gives an empty text, which lets the painter call this for an index that has no
    // row behind it.
    if (!row) return QString();
    // The line is made once and kept in the row, even through a const pointer. Null, not empty,
    // means "not made yet": update_items() resets it to null when a row's data changes. Should the
    // formatter itself return a null string, the line is worked out again at each call.
    if (!row->_info.isNull()) return row->_info;
    return row->_info = format_media_technical_info(row->path, row->ext, QVariant::fromValue<qlonglong>(row->sample_rate),
                                       QVariant::fromValue<qlonglong>(row->bitrate),
                                       QVariant::fromValue<qlonglong>(row->channels),
                                       QVariant::fromValue<qlonglong>(row->file_size),
                                       QVariant::fromValue<qlonglong>(row->dur_ms));
}

// ---------------------------------------------------------------- TrackListModel

namespace {
// A list up to this long is filled at once; a longer one in slices of this many nanoseconds, each
// converting batches of this many rows.
constexpr qsizetype FILL_AT_ONCE_ROWS = 5000;
constexpr qint64 FILL_SLICE_NS = 6'000'000;
// The clock is read once per batch and not per row, so a slice may overrun its limit by up to the
// time of one batch. A list of 12,000 rows takes 24 batches, the last one short.
constexpr size_t FILL_BATCH_ROWS = 512;

// One idle slice of technical lines: short enough that a paint or an input event waits at most
// this long behind it.
constexpr qint64 INFO_SLICE_NS = 3'000'000;
}  // namespace

TrackListModel::TrackListModel(QObject* parent) : QAbstractListModel(parent), _info_timer(new QTimer(this)) {
    // A timer with interval 0 fires whenever the event loop comes round with nothing else waiting,
    // so the lines are made between events. The two connections start the work after rows come in
    // or the list is reset; a change of data does not pass through them, which is why
    // update_items() schedules the work itself.
    _info_timer->setInterval(0);
    connect(_info_timer, &QTimer::timeout, this, &TrackListModel::_make_info_lines_slice);
    connect(this, &QAbstractItemModel::rowsInserted, this, &TrackListModel::_schedule_info_lines);
    connect(this, &QAbstractItemModel::modelReset, this, &TrackListModel::_schedule_info_lines);
}

// True means that no pass is under way, not that each row has a line: it also holds for an empty
// list, and for rows whose line could not be made and was passed over.
bool TrackListModel::info_lines_ready() const { return !_info_timer->isActive(); }

void TrackListModel::_schedule_info_lines() {
    // The pass starts again at the first row, because a reset may have put unmade rows anywhere.
    // Rows that have their line are passed at the cost of one null test. A pass already running
    // picks up the new cursor at its next timeout; on a list that has become empty that timeout
    // just stops the timer.
    _info_cursor = 0;
    if (!_rows.empty() && !_info_timer->isActive()) _info_timer->start();
}

void TrackListModel::_make_info_lines_slice() {
    QElapsedTimer spent;
    spent.start();
    while (_info_cursor < _rows.size()) {
        // The cursor moves on before the line is made, so a row whose formatting throws is not
        // tried again in this pass and cannot hold it up.
        const TrackRow& row = _rows[_info_cursor++];
        if (row._info.isNull()) {
            try {
                fmt_info(row);
            } catch (const std::exception&) {
                // Left unmade: the search shows a row it cannot examine, and the painter tries again.
            }
        }
        // The time is looked at only when the cursor is a multiple of 64 (64, 128, 192 and so on),
        // to keep the clock out of the cost of the many rows that are merely skipped. Returning
        // leaves the timer running, and the next timeout goes on from the cursor.
        if ((_info_cursor & 63) == 0 && spent.nsecsElapsed() >= INFO_SLICE_NS) return;
    }
    _info_timer->stop();
}

int TrackListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row, and rows of a flat list have no children; answering the full count
    // there would make the list look like an endless tree.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const int r = index.row();
    if (r < 0 || r >= static_cast<int>(_rows.size())) return {};
    const TrackRow& row = _rows[static_cast<size_t>(r)];
    switch (role) {
        case Qt::DisplayRole: return row.title.isEmpty() ? _basename(row.path) : row.title;
        case TrackIdRole: return QVariant::fromValue<qlonglong>(row.track_id);
        case PathRole: return row.path;
        case MetaVerRole: return QVariant::fromValue<qlonglong>(row.meta_ver);
        // A plain bool for each row, so the painter may call toBool() without asking first whether
        // the role is known.
        case PlayingRole: return _playing_tid.has_value() && *_playing_tid == row.track_id;
        case FailedRole: {
            const auto it = _failed.constFind(row.track_id);
            // A track without a failure yields an invalid value, and a failed one yields its
            // reason, even if that text is empty. Readers must therefore test isValid(), as the
            // painter does, and not whether the text is empty.
            return it == _failed.constEnd() ? QVariant() : QVariant(*it);
        }
        default: return {};
    }
}

QHash<int, QByteArray> TrackListModel::roleNames() const {
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(TrackIdRole, "track_id");
    names.insert(PathRole, "path");
    names.insert(MetaVerRole, "meta_ver");
    names.insert(PlayingRole, "playing");
    names.insert(FailedRole, "failed");
    return names;
}

Qt::ItemFlags TrackListModel::flags(const QModelIndex& index) const {
    // The list itself (the invalid index) takes drops and is no item: Qt's model contract, which
    // its views and the model tester hold every model to.
    if (!index.isValid()) return Qt::ItemIsDropEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled;
}

QStringList TrackListModel::mimeTypes() const { return {MIME}; }

Qt::DropActions TrackListModel::supportedDropActions() const { return Qt::MoveAction; }

QMimeData* TrackListModel::mimeData(const QModelIndexList& indexes) const {
    // Writes the ids as decimal numbers joined by commas, "7,12" for two rows, in the order the
    // indexes come in; dropMimeData() places the rows in that order. A row that appears through
    // several indexes is written once. The caller takes over the returned object.
    auto* mime = new QMimeData;
    QByteArray payload;
    QSet<int> seen;
    for (const QModelIndex& i : indexes) {
        if (!i.isValid() || seen.contains(i.row())) continue;
        seen.insert(i.row());
        if (i.row() < 0 || i.row() >= static_cast<int>(_rows.size())) continue;
        if (!payload.isEmpty()) payload += ',';
        payload += QByteArray::number(static_cast<qlonglong>(_rows[static_cast<size_t>(i.row())].track_id));
    }
    mime->setData(MIME, payload);
    return mime;
}

bool TrackListModel::dropMimeData(const QMimeData* data, Qt::DropAction action, int row, int, const QModelIndex& parent) {
    if (action != Qt::MoveAction || !data || !data->hasFormat(MIME)) return false;
    const QByteArray raw = data->data(MIME);
    std::vector<std::int64_t> moved;
    // Pieces that are not made of digits alone are passed over, so a sign, a letter or an empty
    // piece names no track, and the others of the same payload still count. The drop is refused
    // only when no id at all is left.
    for (const QByteArray& part : raw.split(',')) {
        const QByteArray piece = part.trimmed();
        if (piece.isEmpty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        bool ok = false;
        const qlonglong id = piece.toLongLong(&ok);
        if (ok) moved.push_back(id);  // a number past 64 bits names no track
    }
    if (moved.empty()) return false;
    const auto n = static_cast<std::int64_t>(_rows.size());
    // Qt gives a row of -1 for a drop that is not between two rows: on a row, that row's position
    // is taken, and on the empty area below, the end of the list.
    std::int64_t at = row >= 0 ? row : (parent.isValid() ? parent.row() : n);
    at = std::clamp<std::int64_t>(at, 0, n);
    // The drop row counts in the list with the moved rows; the destination counts without them,
    // as the service counts a move, so the rows land where they were dropped.
    const QSet<std::int64_t> moved_set(moved.begin(), moved.end());
    // With ids 10 20 30 40 50, dragging 20 to the gap before 50 gives `at` 4. One moved row stands
    // above it, so `dest` is 3; among the remaining 10 30 40 50 that is again the gap before 50,
    // and the result is 10 30 40 20 50.
    std::int64_t above = 0;
    for (std::int64_t i = 0; i < at; ++i)
        if (moved_set.contains(_rows[static_cast<size_t>(i)].track_id)) ++above;
    const std::int64_t dest = at - above;
    _move_ids_in_model(moved, dest);
    QList<qlonglong> ids;
    ids.reserve(static_cast<qsizetype>(moved.size()));
    for (std::int64_t id : moved) ids << id;
    // The rows already stand at their new places when the request goes out, so the listener sees
    // the drop at once. When the owner reports the move back, apply_tracks_moved() arrives at the
    // same order and resets nothing.
    Q_EMIT movedRequested(ids, static_cast<int>(dest));
    return true;
}

void TrackListModel::_move_ids_in_model(const std::vector<std::int64_t>& moved_ids, std::int64_t dest) {
    const QSet<std::int64_t> moved_set(moved_ids.begin(), moved_ids.end());
    if (moved_set.isEmpty()) return;
    std::vector<TrackRow> remaining;
    // Maps an id to all of its rows and not to one, since the list may hold an id twice: each such
    // row travels with the id, in the order they had among themselves.
    QHash<std::int64_t, std::vector<TrackRow>> by_id;
    remaining.reserve(_rows.size());
    for (TrackRow& r : _rows) {
        if (moved_set.contains(r.track_id))
            by_id[r.track_id].push_back(std::move(r));
        else
            remaining.push_back(std::move(r));
    }
    if (by_id.isEmpty()) {
        // Nothing of this list moves; the rows go back as they were.
        _rows = std::move(remaining);
        return;
    }
    // The payload's order; a repeated id places its rows once, at its first mention.
    std::vector<TrackRow> ordered;
    for (std::int64_t id : moved_ids) {
        auto it = by_id.find(id);
        if (it == by_id.end()) continue;
        for (TrackRow& r : *it) ordered.push_back(std::move(r));
        by_id.erase(it);
    }
    // The destination counts among the rows that stay, so the size of `remaining` is its upper
    // limit; a larger value places the moved rows at the end.
    const auto di = static_cast<size_t>(std::clamp<std::int64_t>(dest, 0, static_cast<std::int64_t>(remaining.size())));
    beginResetModel();
    // clear() also drops the blocks behind the first one. Only then does reserve() have an effect
    // on this store, and the reordered list ends up in one first block with room for every row.
    _rows.clear();
    _rows.reserve(remaining.size() + ordered.size());
    std::move(remaining.begin(), remaining.begin() + static_cast<std::ptrdiff_t>(di), std::back_inserter(_rows));
    std::move(ordered.begin(), ordered.end(), std::back_inserter(_rows));
    std::move(remaining.begin() + static_cast<std::ptrdiff_t>(di), remaining.end(), std::back_inserter(_rows));
    _rebuild_index();
    endResetModel();
}

// Puts the rows of the given ids first, in that order, and the rows not named behind them in the
// order they had. With rows A B C D and the ids C A the positions are 2 and 0 and the result is C
// A B D. Ids not held and repeats are skipped. Returns whether anything moved.
bool TrackListModel::apply_order(const std::vector<std::int64_t>& ordered_ids) {
    std::vector<int> positions;
    positions.reserve(ordered_ids.size());
    QSet<std::int64_t> seen;
    for (std::int64_t id : ordered_ids) {
        const int p = _index.value(id);
        if (p < 0 || seen.contains(id)) continue;
        seen.insert(id);
        positions.push_back(p);
    }
    bool same = true;
    // The order is unchanged exactly when the named rows are already the first ones, in turn:
    // positions 0, 1, 2 and so on. An empty list of ids, or one with no id held, passes this test
    // too and leaves the views undisturbed.
    for (size_t i = 0; i < positions.size() && same; ++i) same = positions[i] == static_cast<int>(i);
    if (same) return false;
    std::vector<TrackRow> out;
    out.reserve(_rows.size());
    std::vector<char> taken(_rows.size(), 0);
    for (int p : positions) {
        taken[static_cast<size_t>(p)] = 1;
        out.push_back(std::move(_rows[static_cast<size_t>(p)]));
    }
    for (size_t i = 0; i < _rows.size(); ++i)
        if (!taken[i]) out.push_back(std::move(_rows[i]));
    beginResetModel();
    _rows = std::move(out);
    _rebuild_index();
    endResetModel();
    return true;
}

void TrackListModel::append_items(std::vector<TrackRow> rows) {
    // Qt wants the first and the last new row, both inclusive; with no rows the last would lie
    // before the first, so an empty append must not get as far as beginInsertRows().
    if (rows.empty()) return;
    const int start = static_cast<int>(_rows.size());
    beginInsertRows(QModelIndex(), start, start + static_cast<int>(rows.size()) - 1);
    // A first fill takes the rows as they come, without moving each; the index is sized up front
    // only then: reserving exactly at every page would copy the rows and rehash the index each
    // time, a cost that grows with the list.
    if (_rows.empty()) {
        _rows = std::move(rows);
        _index.reserve(static_cast<qsizetype>(_rows.size()));
        for (size_t i = 0; i < _rows.size(); ++i) _index.insert(_rows[i].track_id, static_cast<int>(i));
        endInsertRows();
        return;
    }
    for (TrackRow& r : rows) {
        // The position is the size before the row goes in, so the index entry has to be written
        // first. If the id is already held, the entry moves to the new row: the index names the
        // last row of an id.
        _index.insert(r.track_id, static_cast<int>(_rows.size()));
        _rows.push_back(std::move(r));
    }
    endInsertRows();
}

void TrackListModel::append_items(const QList<TrackListItem>& items) { append_items(rows_of_items(items)); }

void TrackListModel::update_items(const std::vector<TrackRow>& rows) {
    std::vector<int> changed;
    for (const TrackRow& r : rows) {
        const int at = _index.value(r.track_id);
        if (at < 0) continue;
        TrackRow& held = _rows[static_cast<size_t>(at)];
        // Results may arrive out of order; an older version does not overwrite a newer one. An
        // equal version is applied, so the same metadata sent again still refreshes the row.
        if (r.meta_ver < held.meta_ver) continue;
        const std::int64_t id = held.track_id;
        held = r;
        held.track_id = id;
        // The technical line was made from the old values, or came along with the copied row, so
        // it is dropped. Null also marks it as work for the pass scheduled below.
        held._info = QString();
        changed.push_back(at);
    }
    if (changed.empty()) return;
    _schedule_info_lines();
    // Neighbouring rows are reported as one range, which needs the positions in order. Rows
    // changed as 9, 3, 4, 4 sort to 3, 4, 4, 9 and give two signals, 3 to 4 and 9 to 9; the test
    // for `p == last` absorbs a row that was sent twice.
    std::sort(changed.begin(), changed.end());
    int first = changed.front(), last = changed.front();
    for (size_t i = 1; i < changed.size(); ++i) {
        const int p = changed[i];
        if (p == last || p == last + 1) {
            last = p;
            continue;
        }
        Q_EMIT dataChanged(index(first, 0), index(last, 0));
        first = last = p;
    }
    Q_EMIT dataChanged(index(first, 0), index(last, 0));
}

void TrackListModel::remove_ids(const std::vector<std::int64_t>& track_ids) {
    if (track_ids.empty()) return;
    QSet<std::int64_t> gone;
    gone.reserve(static_cast<qsizetype>(track_ids.size()));
    for (std::int64_t id : track_ids) gone.insert(id);
    // One reset covers any number of removed rows, where separate removals would tell the views
    // about each run. The positions behind the first gap all shift, so the index is built anew.
    // The playing and failed marks are kept by track id, apart from the rows, and are not touched.
    beginResetModel();
    _rows.erase_if([&](const TrackRow& r) { return gone.contains(r.track_id); });
    _rebuild_index();
    endResetModel();
}

void TrackListModel::clear() {
    if (_rows.empty()) return;
    beginResetModel();
    _rows.clear();
    _index.clear();
    endResetModel();
}

void TrackListModel::apply_sort_chunk(std::int64_t cursor, const std::vector<std::int64_t>& track_ids) {
    // The placement happens in place under one reset; since the reset must begin before the rows
    // change, the plan is made first, on the positions alone, and a chunk that leaves the order as
    // it is tells the views nothing.
    const playlist_fast::SortChunkPlan plan = playlist_fast::plan_sort_chunk(_rows.size(), _index, cursor, track_ids);
    if (!plan.changes()) return;
    beginResetModel();
    playlist_fast::apply_sort_plan(_rows, _index, plan);
    endResetModel();
}

void TrackListModel::set_playing_track_id(std::optional<std::int64_t> track_id) {
    // A track that starts to play has evidently recovered, so its failure mark goes first, even if
    // it is already the playing one. In that case only the failed role is reported below.
    const bool was_failed = track_id && _failed.remove(*track_id) > 0;
    if (_playing_tid == track_id) {
        if (was_failed) _track_changed(*track_id, {FailedRole});
        return;
    }
    const std::optional<std::int64_t> old = _playing_tid;
    _playing_tid = track_id;
    // Both the row that loses the mark and the row that gains it must be repainted. `_playing_tid`
    // is set before either signal goes out, because the views read PlayingRole in response.
    if (old) _track_changed(*old, {PlayingRole});
    if (track_id) _track_changed(*track_id, was_failed ? QList<int>{PlayingRole, FailedRole} : QList<int>{PlayingRole});
}

void TrackListModel::set_track_failed(std::int64_t track_id, const QString& reason) {
    const auto it = _failed.constFind(track_id);
    if (it != _failed.constEnd() && *it == reason) return;
    // The reason is stored whether or not the list holds the track, so the mark shows up once a
    // row with that id arrives. A repeat of the same reason stops above and causes no repaint.
    _failed.insert(track_id, reason);
    _track_changed(track_id, {FailedRole});
}

std::optional<QString> TrackListModel::failure_of(std::int64_t track_id) const {
    const auto it = _failed.constFind(track_id);
    if (it == _failed.constEnd()) return std::nullopt;
    return *it;
}

void TrackListModel::_track_changed(std::int64_t track_id, const QList<int>& roles) {
    const int pos = position_of(track_id);
    if (pos < 0) return;
    const QModelIndex at = index(pos, 0);
    if (at.isValid()) Q_EMIT dataChanged(at, at, roles);
}

const TrackRow* TrackListModel::get_row(std::int64_t row_index) const {
    // The index is compared in 64 bits before it is narrowed, so a huge value is refused and does
    // not wrap to a valid row. The pointer returned refers into the model's storage and must not
    // be kept across a change of the rows.
    if (row_index < 0 || row_index >= static_cast<std::int64_t>(_rows.size())) return nullptr;
    return &_rows[static_cast<size_t>(row_index)];
}

const TrackRow* TrackListModel::get_row_by_track_id(std::int64_t track_id) const {
    const int at = _index.value(track_id);
    return at < 0 ? nullptr : get_row(at);
}

void TrackListModel::_rebuild_index() {
    // Rows are entered from first to last, so for an id held twice the last row wins, the same
    // rule as when rows are appended. The first row's id becomes the base of the index's flat
    // table, which is why the table is emptied first and not merely overwritten.
    _index.clear();
    _index.reserve(static_cast<qsizetype>(_rows.size()));
    for (size_t i = 0; i < _rows.size(); ++i) _index.insert(_rows[i].track_id, static_cast<int>(i));
}

// ---------------------------------------------------------------- TrackListView

TrackListView::TrackListView(QWidget* parent) : QListView(parent) {
    setAttribute(Qt::WA_StyledBackground, true);
    setAutoFillBackground(false);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragEnabled(true);
    setAcceptDrops(true);
    setDropIndicatorShown(true);
    setDefaultDropAction(Qt::MoveAction);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setMouseTracking(true);
    // Uniform sizes, like the scrolling per pixel set above, are among the conditions of
    // _fixed_row_height(). Changing either sends the view back to QListView's own layout in each
    // override below, with the same display but a cost that grows with the list.
    setUniformItemSizes(true);
    // The animation writes to the scroll bar's value and so moves the view the same way as
    // dragging the bar does. It belongs to the view and is used again for each turn of the wheel.
    _wheel_anim = new QPropertyAnimation(verticalScrollBar(), "value", this);
    _wheel_anim->setEasingCurve(QEasingCurve::OutCubic);
    _wheel_anim->setDuration(250);
}

void TrackListView::dataChanged(const QModelIndex& top_left, const QModelIndex& bottom_right, const QList<int>& roles) {
    // QListView lays out every row again after any change of data, in case a row's size changed:
    // on a long list that is milliseconds for each new playing mark or metadata page. The row
    // painter gives every row one fixed height, so no change of data moves a row; the rows that
    // changed are only repainted. Another painter keeps the list view's rule.
    if (_fixed_row_height()) {
        // And of the range only the rows on screen: the item view works out a rectangle for each
        // row of it, and a merge of scanned tags changes a thousand rows at a time, nearly all of
        // them far off screen. Assistive technology is told of the whole range, as before.
        if (top_left.isValid() && bottom_right.isValid() && top_left.row() < bottom_right.row() &&
            !QAccessible::isActive()) {
            const auto [top, bottom] = rows_on_screen();
            const int from = std::max(top_left.row(), top);
            const int to = std::min(bottom_right.row(), bottom);
            // A change of rows 100 to 1099 while 200 to 219 are on screen goes on as 200 to 219.
            // When the two ranges do not meet there is nothing to repaint, and a row that scrolls
            // in later reads the new data anyway.
            if (from > to) return;
            QAbstractItemView::dataChanged(top_left.siblingAtRow(from), bottom_right.siblingAtRow(to), roles);
            return;
        }
        QAbstractItemView::dataChanged(top_left, bottom_right, roles);
        return;
    }
    QListView::dataChanged(top_left, bottom_right, roles);
}

bool TrackListView::_fixed_row_height() const {
    // These conditions together make row r stand at r times the row height, with no gap, grid or
    // second column. Every override below asks this first and then either computes with that rule
    // or leaves the whole matter to QListView; mixing the two within one operation would set
    // positions from one against a layout of the other. The rule counts each row of the model, so
    // hidden rows are not part of it.
    return uniformItemSizes() && qobject_cast<const TrackItemDelegate*>(itemDelegate()) && viewMode() == ListMode &&
           flow() == TopToBottom && !isWrapping() && spacing() == 0 && !gridSize().isValid() &&
           verticalScrollMode() == ScrollPerPixel;
}

int TrackListView::_row_height() const {
    // Measured on the first row and kept until doItemsLayout() sets it back to 0. The result is at
    // least 1, even without a delegate, because the row arithmetic divides by it.
    if (_row_h <= 0) {
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        option.rect = viewport()->rect();
        const QModelIndex first = _index_of_row(0);
        const QAbstractItemDelegate* delegate = itemDelegate();
        _row_h = std::max(1, delegate ? delegate->sizeHint(option, first).height() : 1);
    }
    return _row_h;
}

int TrackListView::_row_count() const {
    const QAbstractItemModel* m = model();
    return m ? m->rowCount(rootIndex()) : 0;
}

QModelIndex TrackListView::_index_of_row(int row) const {
    // Answers an invalid index for a row outside the model, so callers may pass the -1 of
    // _row_at() straight on.
    const QAbstractItemModel* m = model();
    if (!m || row < 0 || row >= m->rowCount(rootIndex())) return {};
    return m->index(row, modelColumn(), rootIndex());
}

int TrackListView::_row_at(int y) const {
    // With a row height of 48 and the view scrolled by 100, y 10 is content position 110 and so
    // row 2. A negative position must be refused before the division, which rounds toward zero and
    // would place -10 in row 0. Below the last row the answer is -1 as well.
    const std::int64_t at = static_cast<std::int64_t>(y) + verticalOffset();
    if (at < 0) return -1;
    const std::int64_t row = at / _row_height();
    return row < _row_count() ? static_cast<int>(row) : -1;
}

// Runs a layout that was put off, and does nothing when none is due. The const readers need it
// because the scroll range and the row height may still be those of the rows before the last
// change; hence the cast.
void TrackListView::_layout_if_due() const { const_cast<TrackListView*>(this)->executeDelayedItemsLayout(); }

std::pair<int, int> TrackListView::rows_on_screen() const {
    if (!_fixed_row_height()) {
        // QListView's own answer; it lays out the rows first, if they are due.
        const QModelIndex top = indexAt(QPoint(0, 0));
        const QModelIndex bottom = indexAt(QPoint(0, viewport()->height() - 1));
        return {top.isValid() ? top.row() : 0, bottom.isValid() ? bottom.row() : _row_count() - 1};
    }
    // With a height of 50, an offset of 120 and a viewport 300 high, the first row is 2 and the
    // last is 419 / 50 = 8, rows cut off at either edge included. An empty list gives 0 and -1: a
    // last row before the first means there is none.
    const int rows = _row_count();
    const std::int64_t h = _row_height();
    const std::int64_t offset = verticalOffset();
    const std::int64_t first = std::max<std::int64_t>(0, offset / h);
    const std::int64_t last = std::min<std::int64_t>(rows - 1, (offset + std::max(1, viewport()->height()) - 1) / h);
    return {static_cast<int>(first), static_cast<int>(last)};
}

QRect TrackListView::visualRect(const QModelIndex& index) const {
    if (!_fixed_row_height()) return QListView::visualRect(index);
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() ||
        index.column() != modelColumn())
        return {};
    _layout_if_due();
    if (index.row() >= _row_count()) return {};
    const std::int64_t h = _row_height();
    const std::int64_t top = index.row() * h - verticalOffset();
    // The viewport's coordinates are int, and a far row can lie beyond them: row 50,000,000 at
    // height 48 stands at 2.4 billion. The top is held at half the int range, so adding the height
    // to it cannot overflow either, and the row still counts as far off screen.
    constexpr std::int64_t kFar = std::numeric_limits<int>::max() / 2;
    return {0, static_cast<int>(std::clamp(top, -kFar, kFar)), viewport()->width(), static_cast<int>(h)};
}

QModelIndex TrackListView::indexAt(const QPoint& point) const {
    if (!_fixed_row_height()) return QListView::indexAt(point);
    _layout_if_due();
    // A point beside the rows hits none, which lets a press there count as one on empty space.
    if (point.x() < 0 || point.x() >= viewport()->width()) return {};
    return _index_of_row(_row_at(point.y()));
}

void TrackListView::scrollTo(const QModelIndex& index, ScrollHint hint) {
    if (!_fixed_row_height()) {
        QListView::scrollTo(index, hint);
        return;
    }
    // The rectangle is relative to the viewport, so its top is just the distance to scroll to
    // bring the row to the upper edge. An index that has no rectangle, such as one of another
    // model, leaves the view where it is.
    const QRect rect = visualRect(index);
    if (!rect.isValid()) return;
    const QRect area = viewport()->rect();
    if (hint == EnsureVisible && area.contains(rect)) {
        viewport()->update(rect);
        return;
    }
    // QListView's rule for a column of rows.
    const bool above = hint == EnsureVisible && rect.top() < area.top();
    // For a viewport 300 high and a row from 280 to 327 the bar moves by 327 - 300 + 1 = 28, and
    // the row then ends on the last visible line. The smaller of the two distances below matters
    // for a row taller than the viewport: its top is shown and not its end.
    const bool below = hint == EnsureVisible && rect.bottom() > area.bottom();
    int value = verticalScrollBar()->value();
    if (hint == PositionAtTop || above)
        value += rect.top();
    else if (hint == PositionAtBottom || below)
        value += std::min(rect.top(), rect.bottom() - area.height() + 1);
    else if (hint == PositionAtCenter)
        value += rect.top() - (area.height() - rect.height()) / 2;
    // No clamping is needed here, as the scroll bar keeps its value within its range. Centring the
    // first row therefore simply leaves the list at its top.
    verticalScrollBar()->setValue(value);
}

void TrackListView::doItemsLayout() {
    if (!_fixed_row_height()) {
        QListView::doItemsLayout();
        return;
    }
    // No row is placed: the row height is measured again (the painter's fonts may have changed)
    // and the item view sets the scroll range and repaints what is on screen.
    _row_h = 0;
    // The base class calls updateGeometries() from here, and that asks for the row height again,
    // so the kept height has to be dropped before this call.
    QAbstractItemView::doItemsLayout();
}

void TrackListView::updateGeometries() {
    if (!_fixed_row_height()) {
        QListView::updateGeometries();
        return;
    }
    const int h = _row_height();
    // 100 rows of 48 make 4800 pixels; in a viewport 300 high the bar runs to 4500, where the last
    // row ends at the lower edge. A list shorter than the viewport gives a negative difference,
    // held at 0. The product is taken in 64 bits, since a long list can exceed an int.
    const std::int64_t content = static_cast<std::int64_t>(_row_count()) * h;
    QScrollBar* bar = verticalScrollBar();
    // One step of the bar is one row. The wheel handler derives its own step from this value, so a
    // change here also changes how far the wheel scrolls.
    bar->setSingleStep(h);
    bar->setPageStep(viewport()->height());
    bar->setRange(0, static_cast<int>(std::clamp<std::int64_t>(content - viewport()->height(), 0,
                                                               std::numeric_limits<int>::max())));
    horizontalScrollBar()->setRange(0, 0);
    QAbstractItemView::updateGeometries();
}

int TrackListView::verticalOffset() const {
    // The bar counts pixels, so its value is the offset itself. All the row arithmetic reads the
    // offset through this method, which keeps painting, hit tests and scrolling in agreement.
    return _fixed_row_height() ? verticalScrollBar()->value() : QListView::verticalOffset();
}

int TrackListView::horizontalOffset() const {
    return _fixed_row_height() ? 0 : QListView::horizontalOffset();
}

void TrackListView::paintEvent(QPaintEvent* e) {
    if (!_fixed_row_height()) {
        QListView::paintEvent(e);
        return;
    }
    _layout_if_due();
    const QAbstractItemModel* m = model();
    if (!m) return;
    // The rows the region touches, each painted as QListView paints an item (no drop indicator:
    // the drags this list takes never show one).
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    const QStyle::State base_state = option.state;
    const bool enabled = base_state.testFlag(QStyle::State_Enabled);
    const QModelIndex current = currentIndex();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const QItemSelectionModel* selections = selectionModel();
    const std::int64_t h = _row_height();
    const std::int64_t offset = verticalOffset();
    // The bounding rectangle of the exposed region is turned into row numbers by the same rule as
    // in rows_on_screen(). On an empty list `last` is -1 and no row is painted.
    const std::int64_t first = std::max<std::int64_t>(0, (e->rect().top() + offset) / h);
    const std::int64_t last = std::min<std::int64_t>(_row_count() - 1, (e->rect().bottom() + offset) / h);
    QPainter painter(viewport());
    for (std::int64_t row = first; row <= last; ++row) {
        const QModelIndex index = _index_of_row(static_cast<int>(row));
        if (!index.isValid()) break;
        option.rect = visualRect(index);
        // One option object serves all the rows, so the state starts from the base again each
        // time; otherwise a selected or focused row would pass its look on to the rows after it.
        option.state = base_state;
        if (selections && selections->isSelected(index)) option.state |= QStyle::State_Selected;
        if (enabled) {
            const bool item_enabled = m->flags(index).testFlag(Qt::ItemIsEnabled);
            option.state.setFlag(QStyle::State_Enabled, item_enabled);
            option.palette.setCurrentColorGroup(item_enabled ? QPalette::Normal : QPalette::Disabled);
        }
        if (focus && current == index) {
            option.state |= QStyle::State_HasFocus;
            if (state() == EditingState) option.state |= QStyle::State_Editing;
        }
        option.features.setFlag(QStyleOptionViewItem::Alternate, alternatingRowColors() && (row & 1) != 0);
        if (QAbstractItemDelegate* delegate = itemDelegateForIndex(index)) delegate->paint(&painter, option, index);
    }
}

QModelIndex TrackListView::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    if (!_fixed_row_height()) return QListView::moveCursor(action, modifiers);
    _layout_if_due();
    const int rows = _row_count();
    if (rows <= 0) return {};
    const QModelIndex current = currentIndex();
    if (!current.isValid()) return _index_of_row(0);
    // Targets past either end land on the first or the last row, so holding a key down stops there
    // and does not lose the current row.
    const auto row = [&](std::int64_t r) { return _index_of_row(static_cast<int>(std::clamp<std::int64_t>(r, 0, rows - 1))); };
    // A page keeps one row of the last screen in sight, as QListView's does.
    const int page = std::max(1, (viewport()->height() - _row_height()) / _row_height());
    switch (action) {
        case MoveUp:
        case MovePrevious: return row(current.row() - 1);
        case MoveDown:
        case MoveNext: return row(current.row() + 1);
        case MovePageUp: return row(current.row() - page);
        case MovePageDown: return row(current.row() + page);
        case MoveHome: return row(0);
        case MoveEnd: return row(rows - 1);
        case MoveLeft:
        case MoveRight: break;
    }
    return current;
}

void TrackListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) {
    if (!_fixed_row_height()) {
        QListView::setSelection(rect, command);
        return;
    }
    QItemSelectionModel* selections = selectionModel();
    if (!selections) return;
    _layout_if_due();
    const auto enabled = [](const QModelIndex& i) { return i.isValid() && i.flags().testFlag(Qt::ItemIsEnabled); };
    // The selection may well stay empty, as for a press below the last row. It is still handed on
    // at the end, because the command can carry a clear: that is how a click on empty space
    // deselects.
    QItemSelection selection;
    if (rect.width() == 1 && rect.height() == 1) {
        // A press: the row under it.
        const QModelIndex at = indexAt(rect.topLeft());
        if (enabled(at)) selection.select(at, at);
    } else if (state() == DragSelectingState) {
        // A drag: every row the rectangle touches.
        const QRect area = rect.normalized();
        if (area.right() >= 0 && area.left() < viewport()->width()) {
            const int rows = _row_count();
            const std::int64_t h = _row_height();
            const std::int64_t top = std::max<std::int64_t>(0, (static_cast<std::int64_t>(area.top()) + verticalOffset()) / h);
            const std::int64_t bottom = std::min<std::int64_t>(rows - 1, (static_cast<std::int64_t>(area.bottom()) + verticalOffset()) / h);
            // The sign test is needed because the division rounds toward zero: a drag that lies
            // wholly above the first row, ending at -10, would otherwise come out as row 0 and
            // select it.
            if (top <= bottom && area.bottom() + verticalOffset() >= 0)
                selection.select(_index_of_row(static_cast<int>(top)), _index_of_row(static_cast<int>(bottom)));
        }
    } else {
        // A shift press or a key: from the row at one corner to the row at the other.
        const QModelIndex from = indexAt(QPoint(rect.left(), rect.top()));
        const QModelIndex to = indexAt(QPoint(rect.right(), rect.bottom()));
        if (enabled(from) && enabled(to))
            selection.select(_index_of_row(std::min(from.row(), to.row())), _index_of_row(std::max(from.row(), to.row())));
    }
    selections->select(selection, command);
}

void TrackListView::showEvent(QShowEvent* e) {
    _pressed_since_shown = false;
    QListView::showEvent(e);
}

void TrackListView::mousePressEvent(QMouseEvent* e) {
    _pressed_since_shown = true;
    QListView::mousePressEvent(e);
}

void TrackListView::mouseDoubleClickEvent(QMouseEvent* e) {
    // With no press seen since the list was shown, the first click of the pair did not land here,
    // for instance on whatever stood in this place before. The event is replayed as a single
    // press: it selects the row, and no doubleClicked signal follows that would start playback.
    // The press sets the flag, so the next double click counts as one.
    if (!_pressed_since_shown) {
        QMouseEvent press(QEvent::MouseButtonPress, e->position(), e->scenePosition(), e->globalPosition(), e->button(),
                          e->buttons(), e->modifiers(), e->pointingDevice());
        mousePressEvent(&press);
        e->setAccepted(press.isAccepted());
        return;
    }
    QListView::mouseDoubleClickEvent(e);
}

void TrackListView::resizeEvent(QResizeEvent* e) {
    QListView::resizeEvent(e);
    // The list view lays its rows out again when its height changes, not its width, and counted
    // on a change of data to follow soon: the rows then take the new width (as when the scroll bar
    // comes or goes), which a change of data no longer does here.
    if (_fixed_row_height() && e->oldSize().width() != e->size().width()) scheduleDelayedItemsLayout();
}

void TrackListView::wheelEvent(QWheelEvent* e) {
    const int dy = e->angleDelta().y();
    QScrollBar* bar = verticalScrollBar();
    if (dy == 0 || !bar) {
        QListView::wheelEvent(e);
        return;
    }
    double q = bar->singleStep() / 1.4;
    if (q == 0.0) q = 20.0;
    // With rows of 48 pixels the quotient is 34.28 and the step 34. One notch down, a delta of
    // -120, becomes 1 times 34 times the multiplier, and a notch up the negative of that. A delta
    // smaller than a notch truncates to 0 and moves the list by one pixel in its direction.
    const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(q)));
    // In 64 bits: a forged delta of 2^31 - 1 times the step must not wrap.
    std::int64_t pixels = static_cast<std::int64_t>(std::trunc(-static_cast<double>(dy) / 120.0)) * (step * _wheel_anim_step_mult);
    if (pixels == 0) pixels = dy > 0 ? -1 : 1;
    const int cur = bar->value();
    const int target = static_cast<int>(std::clamp<std::int64_t>(cur + pixels, bar->minimum(), bar->maximum()));
    // At the end of the range the event is accepted all the same, so that a scrolling parent does
    // not take over the wheel.
    if (target == cur) {
        e->accept();
        return;
    }
    // A running animation is halted and the bar left at the value it had reached, from which the
    // new one starts without a jump. The target was counted from the bar's present value, not from
    // the end of the animation under way.
    if (_wheel_anim->state() == QAbstractAnimation::Running) {
        const QVariant now = _wheel_anim->currentValue();
        const int at = now.isValid() ? now.toInt() : bar->value();
        _wheel_anim->stop();
        bar->setValue(at);
    }
    _wheel_anim->setStartValue(bar->value());
    _wheel_anim->setEndValue(target);
    _wheel_anim->start();
    e->accept();
}

void TrackListView::dragEnterEvent(QDragEnterEvent* e) {
    if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(TrackListModel::MIME)) {
        e->acceptProposedAction();
        return;
    }
    QListView::dragEnterEvent(e);
}

void TrackListView::dragMoveEvent(QDragMoveEvent* e) {
    // The base class is not asked for these drags, so it does not track a drop indicator for them;
    // paintEvent() relies on that and draws none.
    if (e->mimeData()->hasUrls() || e->mimeData()->hasFormat(TrackListModel::MIME)) {
        e->acceptProposedAction();
        return;
    }
    QListView::dragMoveEvent(e);
}

void TrackListView::dropEvent(QDropEvent* e) {
    const QMimeData* mime = e->mimeData();
    if (mime->hasUrls()) {
        QStringList paths;
        for (const QUrl& u : mime->urls()) {
            // An address that is no local file gives an empty text and is left out. If no local
            // path remains, the drop goes on to the base class like any other.
            const QString local = u.toLocalFile();
            if (!local.isEmpty()) paths << local;
        }
        if (!paths.isEmpty()) {
            Q_EMIT filesDropped(paths);
            e->acceptProposedAction();
            return;
        }
    }
    // A drop of the list's own rows: the base view finds the drop row and hands it to the model,
    // which moves them; its refusal to remove rows keeps the view from deleting them after.
    QListView::dropEvent(e);
}

// ---------------------------------------------------------------- TrackItemDelegate

TrackItemDelegate::TrackItemDelegate(QObject* parent, QSettings* settings)
    : QStyledItemDelegate(parent), settings(settings) {
    // An unknown style id keeps the palette there is, so there must be one before the first look.
    _set_default_colors();
    set_style_colors();
}

// The accent colours are translucent and are laid over the row's base colour, so their look
// depends on the colour beneath. The failed bar and the text colours are opaque, to stay readable
// over any of these mixtures.
void TrackItemDelegate::_set_default_colors() {
    _back_color = QColor(QStringLiteral("#ededed"));
    _back_alt_color = QColor(QStringLiteral("#e5e5e5"));
    _text_color = QColor(QStringLiteral("#202020"));
    _text_dimmed_color = QColor(QStringLiteral("#909090"));
    _text_accent_color = QColor(QStringLiteral("#ffffff"));
    _text_accent_dimmed_color = QColor(255, 255, 255, 168);
    _accent_select = QColor(227, 126, 0, 128);
    _accent_play = QColor(227, 126, 0, 192);
    _play_left_bar_color = QColor(0, 0, 0, 168);
    _pen_divider = QPen(QColor(227, 126, 0, 32), 1);
    _text_select_color = QColor(QStringLiteral("#202020"));
    _text_select_dimmed_color = QColor(32, 32, 32, 208);
    _accent_failed = QColor(214, 40, 24, 48);
    _failed_left_bar_color = QColor(204, 32, 16);
    _text_failed_color = QColor(168, 20, 8);
}

void TrackItemDelegate::_set_dark_colors() {
    _back_color = QColor(QStringLiteral("#303030"));
    _back_alt_color = QColor(QStringLiteral("#333333"));
    _text_color = QColor(QStringLiteral("#dadada"));
    _text_dimmed_color = QColor(QStringLiteral("#909090"));
    _text_accent_color = QColor(QStringLiteral("#dadada"));
    _text_accent_dimmed_color = QColor(168, 168, 168, 255);
    _accent_select = QColor(227, 126, 0, 32);
    _accent_play = QColor(227, 126, 0, 96);
    _play_left_bar_color = QColor(0, 0, 0, 168);
    _pen_divider = QPen(QColor(227, 126, 0, 16), 1);
    // Taken from the accent colours set a few lines above, so these two assignments have to come
    // after them.
    _text_select_color = _text_accent_color;
    _text_select_dimmed_color = _text_accent_dimmed_color;
    _accent_failed = QColor(232, 48, 32, 56);
    _failed_left_bar_color = QColor(236, 64, 44);
    _text_failed_color = QColor(255, 132, 116);
}

void TrackItemDelegate::set_style_colors() {
    // Without a settings object the light palette is used. The style id is read only here, so
    // after the setting has changed this must be called again, and the rows repainted, for the new
    // look to appear.
    if (!settings) {
        _set_default_colors();
        return;
    }
    const QString id = settings->value(QStringLiteral("ui/style_id"), QStringLiteral("default")).toString();
    if (id == QLatin1String("dark"))
        _set_dark_colors();
    else if (id == QLatin1String("default") || id == QLatin1String("light") || id == QLatin1String("custom"))
        _set_default_colors();
}

QSize TrackItemDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
    // The height depends neither on the row nor on its data. The view relies on this: it measures
    // one row and places all the others by multiplication.
    return QSize(option.rect.width(), _h);
}

void TrackItemDelegate::_update_fonts(const QFont& font) const {
    // Fonts and metrics are made again only when one of these four properties changes, since this
    // runs for each painted row. A font that differs in something else, such as underlining, keeps
    // the cached ones. A font sized in pixels reports a point size of -1, so its title is set in 8
    // points.
    const QString key = font.family() + QLatin1Char('|') + QString::number(font.pointSize()) + QLatin1Char('|') +
                        QString::number(font.weight()) + QLatin1Char('|') + QLatin1Char(font.italic() ? '1' : '0');
    if (key == _cached_font_key) return;
    _cached_font_key = key;
    _fnt_info = font;
    _fnt_title = font;
    _fnt_title.setPointSize(std::max(8, font.pointSize()));
    _fm_title = QFontMetrics(_fnt_title);
}

void TrackItemDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const QRect r = option.rect;
    painter->save();
    const bool selected = option.state.testFlag(QStyle::State_Selected);
    const bool playing = index.data(TrackListModel::PlayingRole).toBool();
    // Playing outranks failure, so a playing row is not even asked for its reason and shows its
    // technical line. Next comes selection, then the plain look; a failed row keeps its tint
    // beneath the selection colour.
    const QVariant failure = playing ? QVariant() : index.data(TrackListModel::FailedRole);
    const bool failed = failure.isValid();
    QColor text, info_color;
    if (playing) {
        painter->fillRect(r, _back_color);
        painter->fillRect(r, _accent_play);
        painter->fillRect(QRect(r.left(), r.top(), 3, r.height()), _play_left_bar_color);
        text = _text_accent_color;
        info_color = _text_accent_dimmed_color;
    } else if (selected) {
        painter->fillRect(r, _back_color);
        if (failed) painter->fillRect(r, _accent_failed);
        painter->fillRect(r, _accent_select);
        text = _text_select_color;
        info_color = _text_select_dimmed_color;
    } else {
        // The stripes follow the row number within the view's model, so they still alternate when
        // a search has hidden rows in between.
        painter->fillRect(r, index.row() % 2 == 1 ? _back_alt_color : _back_color);
        if (failed) painter->fillRect(r, _accent_failed);
        text = _text_color;
        info_color = failed ? _text_failed_color : _text_dimmed_color;
    }
    // Wider than the playing bar, so the two marks are not told apart by colour alone.
    if (failed) painter->fillRect(QRect(r.left(), r.top(), 5, r.height()), _failed_left_bar_color);
    _update_fonts(option.font);
    painter->setFont(_fnt_title);

    const QString idx_text = QString::number(index.row() + 1) + QLatin1Char('.');
    const int idx_w = _fm_title.horizontalAdvance(idx_text);
    const int x0 = r.left() + _pad_x + idx_w + _gap_x;
    // What is left for the texts after the number, its gaps and the right padding. The number's
    // width grows with its digits, so the title of row 1000 starts further right than that of row
    // 9; a very narrow view gives 0 and not a negative width.
    const int w0 = std::max(0, r.width() - (x0 - r.left()) - _right_pad);
    const QRect top_rect(x0, r.top() + _pad_top, w0, 20);
    const QRect bot_rect(x0, r.top() + _pad_top + _gap_y, w0, 18);
    const QRect idx_rect(r.left() + _pad_x, top_rect.top(), idx_w, top_rect.height());
    painter->setPen(text);
    painter->drawText(idx_rect, Qt::AlignVCenter | Qt::AlignLeft, idx_text);

    // The row is fetched directly, because the artist, the duration and the technical fields have
    // no role of their own. A proxy's index is mapped to the source first; using its row number as
    // it stands would show another track's data while a search is active. With any other model the
    // display text alone is drawn.
    const TrackRow* row = nullptr;
    if (const auto* proxy = qobject_cast<const QSortFilterProxyModel*>(index.model())) {
        const QModelIndex src = proxy->mapToSource(index);
        if (const auto* m = qobject_cast<const TrackListModel*>(proxy->sourceModel()); m && src.isValid())
            row = m->get_row(src.row());
    } else if (const auto* m = qobject_cast<const TrackListModel*>(index.model())) {
        row = m->get_row(index.row());
    }

    QString title;
    QString dur;
    if (!row) {
        title = index.data(Qt::DisplayRole).toString();
    } else {
        const QString t = row->title.isEmpty() ? _basename(row->path) : row->title;
        if (!row->artist.isEmpty())
            title = t.isEmpty() ? row->artist : row->artist + QStringLiteral(" - ") + t;
        else
            title = t;
        // A stream without a known length shows two dashes where fmt_ms() would claim "0:00"; a
        // local track of length 0 does show "0:00".
        dur = is_web_path(row->path) && row->dur_ms <= 0 ? QStringLiteral("\u2014 \u2014")
                                                          : playlist_fast::fmt_ms(row->dur_ms);
    }
    const int dur_w = dur.isEmpty() ? 0 : _fm_title.horizontalAdvance(dur);
    if (!dur.isEmpty()) {
        // The shift by 16 lets the duration end 15 pixels beyond the right edge of the text area,
        // toward the space kept free as right padding. The title's width below is still reduced by
        // the duration's full width, which leaves a gap between the two.
        const QRect dur_rect(top_rect.right() - dur_w + 16, top_rect.top(), dur_w, top_rect.height());
        painter->drawText(dur_rect, Qt::AlignVCenter | Qt::AlignRight, dur);
    }
    const int title_w = dur_w != 0 ? top_rect.width() - (dur_w + _pad_x) : top_rect.width();
    const QRect title_rect(top_rect.left(), top_rect.top(), std::max(0, title_w), top_rect.height());
    // Drawn as plain text: a title is never read as markup, and only what fits is laid out.
    painter->drawText(title_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                      _fm_title.elidedText(title, Qt::ElideRight, title_rect.width()));

    painter->setFont(_fnt_info);
    painter->setPen(info_color);
    if (failed) {
        // The reason instead of the technical line: what the listener needs of this row now.
        const QString why = QCoreApplication::translate("TrackItemDelegate", "Could not be played: %1")
                                .arg(failure.toString());
        painter->drawText(bot_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                          QFontMetrics(_fnt_info).elidedText(why, Qt::ElideRight, bot_rect.width()));
    } else {
        painter->drawText(bot_rect, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, fmt_info(row));
    }
    painter->setPen(_pen_divider);
    painter->drawLine(r.left(), r.bottom(), r.right(), r.bottom());
    painter->restore();
}

// ---------------------------------------------------------------- TrackFilterProxyModel

TrackFilterProxyModel::TrackFilterProxyModel(QObject* parent) : QSortFilterProxyModel(parent) {
    // With this off, a change of a row's data does not make the proxy sort or test the row again.
    // Rows keep the model's order, and the whole test is run when the search text is set.
    setDynamicSortFilter(false);
}

void TrackFilterProxyModel::set_filter_text(const QString& text) {
    // Trimmed and lowered once here, so "  Bach " is searched as "bach". The ASCII comparison
    // depends on that, because it folds only the field's side.
    _filter_text = text.trimmed().toLower();
    _filter_ascii = std::all_of(_filter_text.cbegin(), _filter_text.cend(), [](QChar c) { return c.unicode() < 0x80; });
    // Every row is tested again. Not through invalidateFilter(): it tells the views of each run of
    // rows that goes or comes, and a search that hides every other row of a long list would send
    // tens of thousands of removals; one layout change serves them at once.
    invalidate();
}

bool TrackFilterProxyModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
    if (_filter_text.isEmpty()) return true;
    const QAbstractItemModel* src = sourceModel();
    if (!src) return true;
    // One case rule for the search text and every field, without a lower-case copy of each field.
    const auto has = [this](QStringView field) {
        // 1 and 0 are final answers. -1 means that the field holds a character outside ASCII, and
        // the search falls through to Qt's comparison for this one field.
        if (_filter_ascii)
            if (const int found = ascii_contains(field, _filter_text); found >= 0) return found == 1;
        return field.contains(_filter_text, Qt::CaseInsensitive);
    };
    if (const auto* m = qobject_cast<const TrackListModel*>(src)) {
        if (const TrackRow* row = m->get_row(source_row)) {
            // The fields are tried from cheap to dear, and the first hit ends the test. The
            // technical line comes last because it may have to be made here, if the idle pass has
            // not reached the row yet; once made it stays in the row for the next keystroke.
            const QStringView path(row->path);
            if (has(row->title.isEmpty() ? path.mid(basename_start(path)) : QStringView(row->title))) return true;
            if (has(row->artist) || has(row->album) || has(row->path) || has(row->ext)) return true;
            try {
                return has(fmt_info(row));
            } catch (const std::exception&) {
                return true;  // a row that cannot be examined is shown
            }
        }
    }
    const QModelIndex at = src->index(source_row, 0, source_parent);
    if (!at.isValid()) return true;
    return has(at.data(Qt::DisplayRole).toString()) || has(at.data(TrackListModel::PathRole).toString());
}

// ---------------------------------------------------------------- PlaylistWidget

PlaylistWidget::PlaylistWidget(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("PlaylistWidget"));
    // The window's own store, where the main window keeps the style id the painter reads; shared
    // by every list, since a settings object made here would first write out the window's own
    // unsaved changes, and sync them, in the middle of building the tabs.
    settings = shared_qsettings();
    _model = new TrackListModel(this);
    _proxy_model = new TrackFilterProxyModel(this);
    _proxy_model->setSourceModel(_model);
    _delegate = new TrackItemDelegate(this, settings);
    _view = new TrackListView(this);
    _view->setObjectName(QStringLiteral("TrackListView"));
    _view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _view->setFrameShape(QFrame::NoFrame);
    // The view works on the proxy, so its indexes are proxy indexes and have to be mapped before
    // they are used with the model. The delegate set next is one of the conditions for the view's
    // fixed row height.
    _view->setModel(_proxy_model);
    _view->setItemDelegate(_delegate);
    _view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_view, &QWidget::customContextMenuRequested, this, &PlaylistWidget::_on_context_menu);

    playlist_track_menu = MenuBuilder::build_playlist_track_menus(this);
    // The menu's own signals are silenced: the chosen entry is taken from what exec() returns in
    // _on_context_menu(), and that is the one place where it becomes a command.
    playlist_track_menu->blockSignals(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_view);

    connect(_view, &QAbstractItemView::doubleClicked, this, &PlaylistWidget::_on_double_click);
    connect(_view, &TrackListView::filesDropped, this, &PlaylistWidget::add_tracks_requested_signal);
    connect(_model, &TrackListModel::movedRequested, this, &PlaylistWidget::move_requested_signal);
    _view->installEventFilter(this);
    _suppress_scroll_once = false;
    _fill_timer = new QTimer(this);
    _fill_timer->setInterval(0);
    connect(_fill_timer, &QTimer::timeout, this, &PlaylistWidget::_fill_step);
}

bool PlaylistWidget::consume_suppress_scroll_once() {
    // Reading the flag uses it up. A double click or Enter sets it just before the play request,
    // so the owner can leave the list unscrolled once, for the track the listener has just picked
    // on screen.
    const bool was = _suppress_scroll_once;
    _suppress_scroll_once = false;
    return was;
}

void PlaylistWidget::clear_tracks() {
    // A fill under way has to be dropped first; its timer would otherwise put the old items into
    // the emptied list later.
    _drop_fill();
    _view->set_has_more(false);
    _model->clear();
}

void PlaylistWidget::fill_items(const QList<TrackListItem>& items) {
    clear_tracks();
    if (items.size() <= FILL_AT_ONCE_ROWS) {
        _model->append_items(rows_of_items(items));
        return;
    }
    // From here until _finish_fill() the model is empty and these items are the list. Methods that
    // change rows finish the fill first, get_tracks_ids() and row_by_id() read the items, and
    // requests to scroll are queued.
    _fill_items = items;
    // Reserved, not touched: the pages of the rows are faulted in slice by slice as they are made.
    _fill_rows.reserve(static_cast<size_t>(items.size()));
    _fill_pending = true;
    _fill_timer->start();
}

void PlaylistWidget::_fill_step() {
    QElapsedTimer slice;
    slice.start();
    const auto total = static_cast<size_t>(_fill_items.size());
    // The rows enter the model in a step of their own: the views' reaction to a long insertion
    // is a slice's worth by itself.
    if (_fill_rows.size() == total) {
        _finish_fill();
        return;
    }
    while (_fill_rows.size() < total) {
        const size_t end = std::min(total, _fill_rows.size() + FILL_BATCH_ROWS);
        for (size_t i = _fill_rows.size(); i < end; ++i)
            _fill_rows.push_back(TrackRow::from_item(_fill_items.at(static_cast<qsizetype>(i))));
        if (slice.nsecsElapsed() >= FILL_SLICE_NS) return;
    }
}

void PlaylistWidget::_finish_fill() {
    if (!_fill_pending) return;
    _fill_timer->stop();
    const auto total = static_cast<size_t>(_fill_items.size());
    // Rows the slices have not reached are converted here in one go. A call that cannot wait
    // therefore pays for the rest of the list at once, and the timer's own path finds nothing left
    // to do.
    for (size_t i = _fill_rows.size(); i < total; ++i)
        _fill_rows.push_back(TrackRow::from_item(_fill_items.at(static_cast<qsizetype>(i))));
    std::vector<TrackRow> rows = std::move(_fill_rows);
    std::vector<std::pair<std::int64_t, QString>> scrolls = std::move(_fill_scrolls);
    // The rows and the queued scrolls are taken out first, since this empties both. It also ends
    // the pending state before the rows enter the model, so anything that asks this list during
    // the insertion reads the model, and another _finish_fill() returns at once.
    _drop_fill();
    _model->append_items(std::move(rows));
    for (const auto& [tid, policy] : scrolls) _scroll_now(tid, policy);
}

void PlaylistWidget::_drop_fill() {
    _fill_timer->stop();
    _fill_pending = false;
    _fill_items = QList<TrackListItem>();
    // Assigning fresh containers gives the memory back, where clear() on the vector would keep the
    // room for the whole list.
    _fill_rows = std::vector<TrackRow>();
    _fill_scrolls.clear();
    _fill_probe.reset();
}

void PlaylistWidget::apply_tracks_page(const QList<TrackListItem>& items, std::int64_t total, std::int64_t done) {
    apply_tracks_page(rows_of_items(items), total, done);
}

void PlaylistWidget::apply_tracks_page(std::vector<TrackRow> rows, std::int64_t, std::int64_t done) {
    _finish_fill();
    _model->append_items(std::move(rows));
    // A `done` of 0 says that more pages are to follow. The earlier rows must already be in the
    // model, or this page would end up in front of them.
    _view->set_has_more(done == 0);
}

void PlaylistWidget::append_tracks(const QList<TrackListItem>& items) { append_tracks(rows_of_items(items)); }

void PlaylistWidget::append_tracks(std::vector<TrackRow> rows) {
    _finish_fill();
    _model->append_items(std::move(rows));
}

void PlaylistWidget::apply_tracks_meta(const std::vector<TrackRow>& rows) {
    // Without this the model would hold none of the ids and the update would be lost: the rows
    // would come in later with their old metadata. In the same way a removal before the fill would
    // be undone by it.
    _finish_fill();
    _model->update_items(rows);
}

void PlaylistWidget::remove_tracks(const std::vector<std::int64_t>& track_ids) {
    _finish_fill();
    _model->remove_ids(track_ids);
}

void PlaylistWidget::apply_sort(std::int64_t cursor, const std::vector<std::int64_t>& track_ids) {
    _finish_fill();
    _model->apply_sort_chunk(cursor, track_ids);
}

void PlaylistWidget::apply_tracks_moved(const std::vector<std::int64_t>& moved_ids, std::int64_t dest_index) {
    _finish_fill();
    // The service's rule: the moved rows, in the order given, at `dest_index` of the list without
    // them. When this list made the move itself, its rows already stand so and nothing changes.
    const QSet<std::int64_t> moved(moved_ids.begin(), moved_ids.end());
    std::vector<std::int64_t> order;
    order.reserve(_model->_rows.size());
    for (const TrackRow& r : _model->_rows)
        if (!moved.contains(r.track_id)) order.push_back(r.track_id);
    // With 1 2 3 4 5, the moved ids 5 and 2 and destination 1, `order` is first 1 3 4; the moved
    // ones go in at 1 and give 1 5 2 3 4. A destination past the end is held at the end.
    const auto at = static_cast<size_t>(std::clamp<std::int64_t>(dest_index, 0, static_cast<std::int64_t>(order.size())));
    std::vector<std::int64_t> placed;
    QSet<std::int64_t> seen;
    for (std::int64_t id : moved_ids)
        if (_model->_index.contains(id) && !seen.contains(id)) {
            seen.insert(id);
            placed.push_back(id);
        }
    order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), placed.begin(), placed.end());
    _model->apply_order(order);
}

void PlaylistWidget::apply_tracks_reordered(const std::vector<std::int64_t>& ordered_ids) {
    _finish_fill();
    _model->apply_order(ordered_ids);
}

void PlaylistWidget::set_filter_text(const QString& text) { _proxy_model->set_filter_text(text); }

std::vector<std::int64_t> PlaylistWidget::get_selected_track_ids() const {
    std::vector<std::int64_t> out;
    const QItemSelectionModel* sel = _view->selectionModel();
    if (!sel) return out;
    // The ids come in the order of the selection model, which need not be the order of the rows on
    // screen.
    for (const QModelIndex& i : sel->selectedIndexes())
        if (const auto id = _track_id_at(i)) out.push_back(*id);
    return out;
}

QStringList PlaylistWidget::get_selected_track_path() const {
    QStringList out;
    const QItemSelectionModel* sel = _view->selectionModel();
    if (!sel) return out;
    for (const QModelIndex& i : sel->selectedIndexes()) {
        const QModelIndex src = _proxy_model->mapToSource(i);
        const QVariant v = (src.isValid() ? src : i).data(TrackListModel::PathRole);
        if (v.isValid()) out << v.toString();
    }
    return out;
}

std::vector<std::int64_t> PlaylistWidget::get_tracks_ids() const {
    std::vector<std::int64_t> out;
    if (_fill_pending) {
        // The model is empty while a fill is in steps: the items are the whole list.
        out.reserve(static_cast<size_t>(_fill_items.size()));
        for (const TrackListItem& it : _fill_items) out.push_back(it.track_id);
        return out;
    }
    out.reserve(_model->_rows.size());
    for (const TrackRow& r : _model->_rows) out.push_back(r.track_id);
    return out;
}

std::vector<std::int64_t> PlaylistWidget::get_visible_unselected_track_ids() {
    // What the search shows is known only of rows in the model; the fill is finished first (the
    // rows themselves do not change by it).
    _finish_fill();
    const std::vector<std::int64_t> selected = get_selected_track_ids();
    const QSet<std::int64_t> chosen(selected.begin(), selected.end());
    std::vector<std::int64_t> out;
    // The proxy's rows are the ones that pass the search, in list order, so a track hidden by the
    // search is never in the result.
    const int shown = _proxy_model->rowCount();
    out.reserve(static_cast<size_t>(shown));
    for (int i = 0; i < shown; ++i) {
        const QModelIndex src = _proxy_model->mapToSource(_proxy_model->index(i, 0));
        const TrackRow* r = _model->get_row(src.row());
        if (r && !chosen.contains(r->track_id)) out.push_back(r->track_id);
    }
    return out;
}

void PlaylistWidget::clear_all_selections() {
    // The track menu's entry acts on the selection the menu was opened on: a clear that comes
    // while the menu is open (the playing track moved on, the playback stopped) waits until the
    // chosen entry's command has gone out.
    if (_in_track_menu) {
        _clear_after_track_menu = true;
        return;
    }
    _view->clearSelection();
    // Clearing the selection leaves the current row in place, and Enter plays the current row even
    // when nothing is selected; so that goes as well.
    _view->setCurrentIndex(QModelIndex());
}

void PlaylistWidget::clear_playing_selection() { _model->set_playing_track_id(std::nullopt); }

bool PlaylistWidget::_is_track_selected(std::int64_t track_id) const {
    const QItemSelectionModel* sel = _view->selectionModel();
    if (!sel) return false;
    for (const QModelIndex& i : sel->selectedIndexes()) {
        const QVariant v = i.data(TrackListModel::TrackIdRole);
        if (v.isValid() && v.toLongLong() == track_id) return true;
    }
    return false;
}

void PlaylistWidget::set_now_playing(std::optional<std::int64_t> track_id, const QString& scroll_policy,
                                     bool clear_prev_selection) {
    const std::optional<std::int64_t> previous = _now_playing_tid;
    // The old track is deselected only if it is itself selected; a selection the listener made
    // elsewhere stays. This has to run before the new id is stored, while the previous one is
    // still known.
    if (clear_prev_selection && previous && *previous > 0 && _is_track_selected(*previous)) clear_all_selections();
    _now_playing_tid = track_id;
    // Ids of 0 and below stand for no track: the model's mark is removed and no scrolling follows.
    _model->set_playing_track_id(track_id && *track_id > 0 ? track_id : std::nullopt);
    if (!track_id || *track_id <= 0) return;
    _scroll_to_track(*track_id, scroll_policy);
}

void PlaylistWidget::set_track_failed(std::int64_t track_id, const QString& reason) {
    if (track_id <= 0) return;
    _model->set_track_failed(track_id, reason);
    _scroll_to_track(track_id, QStringLiteral("ensure_visible"));
}

void PlaylistWidget::_scroll_to_track(std::int64_t track_id, const QString& scroll_policy) {
    // The rows are not in the model yet, so there is nothing to scroll to. The request is kept
    // with its policy and carried out, in order, by _finish_fill().
    if (_fill_pending) {
        _fill_scrolls.emplace_back(track_id, scroll_policy);
        return;
    }
    _scroll_now(track_id, scroll_policy);
}

void PlaylistWidget::_scroll_now(std::int64_t track_id, const QString& scroll_policy) {
    QString policy = scroll_policy.trimmed().toLower();
    if (policy.isEmpty()) policy = QStringLiteral("ensure_visible");
    if (policy == QLatin1String("none")) return;
    const int pos = _model->position_of(track_id);
    if (pos < 0) return;
    // A track hidden by the search has no index in the proxy, and the view stays where it is. Of
    // the policies only "none" and "center" are special; an empty or unknown one brings the row
    // into view.
    const QModelIndex at = _proxy_model->mapFromSource(_model->index(pos, 0));
    if (!at.isValid()) return;
    if (policy == QLatin1String("center")) {
        _view->scrollTo(at, QAbstractItemView::PositionAtCenter);
        return;
    }
    const QRect row = _view->visualRect(at);
    if (!row.isValid()) {
        _view->scrollTo(at);
        return;
    }
    const QRect port = _view->viewport()->rect();
    // A row already in full view causes no movement. Otherwise the list moves as little as
    // possible: a row below comes to the lower edge and a row above to the upper one.
    if (port.contains(row)) return;
    if (row.bottom() > port.bottom())
        _view->scrollTo(at, QAbstractItemView::PositionAtBottom);
    else if (row.top() < port.top())
        _view->scrollTo(at, QAbstractItemView::PositionAtTop);
    else
        _view->scrollTo(at);
}

std::optional<std::pair<const TrackRow*, QString>> PlaylistWidget::get_track_view_by_id(const QString& track_id) const {
    std::int64_t tid = 0;
    try {
        tid = BusInt(track_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const TrackRow* row = row_by_id(tid);
    // An id that is no number gives no result at all, while a number the list does not hold gives
    // a null row with an empty line. Callers must check both.
    return std::make_pair(row, fmt_info(row));
}

const TrackRow* PlaylistWidget::row_by_id(std::int64_t track_id) const {
    if (!_fill_pending) return _model->get_row_by_track_id(track_id);
    // The newest row of the id, as the model's index names it: the last in the list.
    for (qsizetype i = _fill_items.size() - 1; i >= 0; --i) {
        if (_fill_items.at(i).track_id != track_id) continue;
        // A converted row is handed out from the fill's own vector. Its room was reserved for all
        // the rows, so further slices do not move it, and the pointer holds until the fill is
        // finished or dropped.
        if (static_cast<size_t>(i) < _fill_rows.size()) return &_fill_rows[static_cast<size_t>(i)];
        // A row not converted yet is built in a single spare place, so the pointer lasts only
        // until the next such lookup or the end of the fill.
        _fill_probe = TrackRow::from_item(_fill_items.at(i));
        return &*_fill_probe;
    }
    return nullptr;
}

void PlaylistWidget::set_style_colors() { _delegate->set_style_colors(); }

std::optional<std::int64_t> PlaylistWidget::_track_id_at(const QModelIndex& proxy_index) const {
    if (!proxy_index.isValid()) return std::nullopt;
    const QModelIndex src = _proxy_model->mapToSource(proxy_index);
    const QVariant v = (src.isValid() ? src : proxy_index).data(TrackListModel::TrackIdRole);
    if (!v.isValid()) return std::nullopt;
    return v.toLongLong();
}

void PlaylistWidget::_on_double_click(const QModelIndex& index) {
    const auto id = _track_id_at(index);
    if (!id) return;
    // Set before the signal, because the receiver may start the track and ask for the flag while
    // the signal is still being handled.
    _suppress_scroll_once = true;
    Q_EMIT play_requested_signal(*id);
}

bool PlaylistWidget::eventFilter(QObject* obj, QEvent* event) {
    if (obj == _view && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The current row is played, or, if there is none, the first selected one. The key is
            // consumed only if a track was found; otherwise it goes on to the view, and so does
            // Delete when nothing is selected.
            QModelIndex at = _view->currentIndex();
            if (!at.isValid() && _view->selectionModel()) {
                const QModelIndexList selected = _view->selectionModel()->selectedIndexes();
                if (!selected.isEmpty()) at = selected.first();
            }
            if (const auto id = _track_id_at(at)) {
                _suppress_scroll_once = true;
                Q_EMIT play_requested_signal(*id);
                return true;
            }
        } else if (key == Qt::Key_Delete) {
            const std::vector<std::int64_t> ids = get_selected_track_ids();
            if (!ids.empty()) {
                // Delete sends the same command form as the track menu, so the receiver needs one
                // path for both. The rows stay until the owner calls remove_tracks().
                Q_EMIT tracks_context_action_signal(QStringLiteral("CMD_TRACKS_REMOVE_SELECTED"),
                                                    _command_args(ids, get_selected_track_path()));
                return true;
            }
        }
    }
    return QWidget::eventFilter(obj, event);
}

QVariantMap PlaylistWidget::_command_args(const std::vector<std::int64_t>& ids, const QStringList& paths) const {
    // The list's own id travels as a list of one, beside the track ids and their paths. The key
    // names are what the receiver of the command looks up.
    return QVariantMap{{QStringLiteral("PIDS"), QVariantList{QVariant::fromValue<qlonglong>(_pid)}},
                       {QStringLiteral("TIDS"), ids_variant(ids)},
                       {QStringLiteral("PATHS"), paths}};
}

void PlaylistWidget::_on_context_menu(const QPoint& pos) {
    // Taken before the menu opens: the selection may change while the menu runs its event loop,
    // and the command has to act on the tracks it was opened for.
    const std::vector<std::int64_t> ids = get_selected_track_ids();
    const QStringList paths = get_selected_track_path();
    if (auto* group = playlist_track_menu->findChild<QActionGroup*>(QStringLiteral("group_track_ops")))
        group->setEnabled(!ids.empty());
    if (auto* sort = playlist_track_menu->findChild<QMenu*>(QStringLiteral("sub_sort_tracks")))
        sort->setEnabled(!ids.empty());
    // The menu runs its own event loop: a snapshot handled meanwhile may delete this list.
    const QPointer<PlaylistWidget> alive(this);
    _in_track_menu = true;
    QAction* chosen = playlist_track_menu->exec(_view->viewport()->mapToGlobal(pos));
    if (!alive) return;
    // Reset before the command goes out. Left set, the flag would make the clear at the end of
    // this method only put itself off once more.
    _in_track_menu = false;
    if (chosen) Q_EMIT tracks_context_action_signal(chosen->data().toString(), _command_args(ids, paths));
    // Handling the command may have deleted this list, so the pointer is asked a second time
    // before any member is touched. The exchange uses the request up, so it does not carry over to
    // the next menu.
    if (alive && std::exchange(_clear_after_track_menu, false)) clear_all_selections();
}

}  // namespace vantoli
