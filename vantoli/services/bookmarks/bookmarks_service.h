#pragma once

// The listener's bookmarks and the one resume point, with their stored form: one compact UTF-8
// JSON document ("version" 2) that storage keeps under the bookmarks key.
//
// Every operation runs on the gateway's one worker thread; nothing here locks.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "vantoli/core/event_bus.h"
#include "vantoli/core/logger.h"

namespace vantoli {

class BookmarksBusHandler;

using BookmarkJson = nlohmann::ordered_json;

// The current time in whole milliseconds since 1970-01-01 00:00 UTC.
std::int64_t _now_ms();

// A value read as a whole number the way bookmark data is read: integers stay, booleans give 0
// or 1, fractions are truncated toward zero, texts must spell a decimal integer (sign, blanks
// around, '_' between digits). `default_value` for everything else: null, other texts, NaN and
// infinities, numbers past 64 bits, lists, maps.
std::int64_t _to_int(const QVariant& x, std::int64_t default_value = 0);
std::int64_t _to_int(const BookmarkJson& x, std::int64_t default_value = 0);

// A value read as a fraction, then limited to 0.0 .. 1.0; a value that is no number gives 0.0
// and NaN gives 1.0.
double _clamp_0_1(const QVariant& x);
double _clamp_0_1(const BookmarkJson& x);

// One bookmark: a track of a playlist and a position in it.
struct Bookmark {
    std::int64_t bookmark_id = 0;
    std::int64_t playlist_id = 0;
    std::int64_t track_id = 0;
    double position = 0.0;             // fraction 0..1 of the track or its time segment
    BookmarkJson track_metadata = BookmarkJson::object();  // shown, never interpreted
    QString state = QStringLiteral("track_valid");         // or "track_not_valid"
    QString invalid_reason;            // the failure code while not valid
    std::int64_t created_at = _now_ms();

    // The record as the bus carries it: the eight keys, metadata as a map.
    QVariantMap to_dict() const;
    // The record as the stored document holds it, keys in their fixed order.
    BookmarkJson to_json() const;
    // Reads a stored record (null counts as an empty object). Throws TypeError when
    // "track_metadata" is neither empty, nor an object, nor a list of pairs.
    static Bookmark from_dict(const BookmarkJson& data);
};

struct BookmarksState {
    std::vector<Bookmark> bookmarks;                 // newest first
    std::optional<Bookmark> last_playing_bookmark;   // the resume point, outside the list
    std::int64_t next_id = 1;

    QVariantMap to_dict() const;
    BookmarkJson to_json() const;
    // Reads a stored state (null counts as an empty object). Throws when "bookmarks" is a
    // non-zero number or true, or when the resume point cannot be read.
    static BookmarksState from_dict(const BookmarkJson& data);
};

// The metadata of a snapshot or a stored record as an object: empty values give an empty
// object, an object is copied, a list of two-element lists gives an object of those pairs
// (a later key wins). Throws TypeError for anything else. A value with no JSON form is null.
BookmarkJson metadata_object(const QVariant& value);
BookmarkJson metadata_object(const BookmarkJson& value);

// Bus and stored forms of JSON values. A QVariant with no JSON form becomes null, and so does
// anything nested past the depth bound.
BookmarkJson json_from_variant(const QVariant& value);
QVariant variant_from_json(const BookmarkJson& value);

struct BookmarksServiceOptions {
    LoggerPtr logger;
    // How the state document is written to bytes; the compact writer when empty. A writer may
    // throw or answer empty bytes to report a failure.
    std::function<QByteArray(const BookmarksState&)> blob_writer;
};

class BookmarksService : public std::enable_shared_from_this<BookmarksService> {
    struct PrivateTag {};

public:
    static constexpr std::int64_t SPECIAL_LAST_PLAYING_ID = 4294967295LL;
    // Deeper JSON is refused on import: it cannot come from this program, and walking it would
    // exhaust the stack.
    static constexpr int MAX_JSON_DEPTH = 512;

    // Makes the service with an empty state and its gateway, which subscribes to the bookmarks
    // target at once.
    static std::shared_ptr<BookmarksService> create(std::shared_ptr<EventBus> event_bus,
                                                    BookmarksServiceOptions options = {});
    BookmarksService(PrivateTag, BookmarksServiceOptions options);
    ~BookmarksService();
    BookmarksService(const BookmarksService&) = delete;
    BookmarksService& operator=(const BookmarksService&) = delete;

    BookmarksBusHandler& bus_handler() { return *_bus_handler; }

    // A snapshot is a map (null and an empty map count as empty); anything else throws
    // TypeError, and so does metadata that cannot be read.
    Bookmark create(const QVariant& snapshot);
    // Replaces the first list entry with the identifier; none when there is none.
    std::optional<Bookmark> update(const QVariant& bookmark_id, const QVariant& snapshot);
    // Removes every list entry with the identifier; whether any was removed.
    bool delete_bookmark(const QVariant& bookmark_id);
    void clear();
    // Stores the resume point, or removes it for an empty snapshot (then none).
    std::optional<Bookmark> update_last_playing(const QVariant& snapshot);
    // The stored bookmark itself (the resume point for SPECIAL_LAST_PLAYING_ID), or null.
    Bookmark* resolve(const QVariant& bookmark_id);
    // The bookmark when its state or reason changed, else null.
    Bookmark* invalidate(const QVariant& bookmark_id, const QString& reason = QString());
    Bookmark* restore(const QVariant& bookmark_id);

    QVariantMap export_state_dict() const;
    // True when read; an unreadable state leaves an empty one and answers false.
    bool import_state_dict(const BookmarkJson& data);
    // The stored document; empty bytes when writing failed. While a blob that could not be read
    // is kept (see import_state_bytes), that blob.
    QByteArray export_state_bytes();
    // Empty bytes reset the state. A blob that is not JSON leaves the state as it was; one whose
    // content cannot be read leaves an empty state; both answer false and are kept, to be
    // exported unchanged until a bookmark changes.
    bool import_state_bytes(const QByteArray& blob);
    // The last blob imported or written; the fallback when writing fails.
    const QByteArray& last_blob() const { return _last_blob; }

    void _log(LogLevel level, const std::string& msg) const;
    Bookmark _bookmark_from_snapshot(const QVariant& snapshot, std::int64_t bookmark_id) const;

    BookmarksState state;

private:
    // A change by the listener: the kept blob gives way to the state.
    void _changed() { _kept_blob.reset(); }

    // Each record's bus form as last built, with the record it was built from: a state event
    // of ten thousand bookmarks rebuilds only the records that changed, and the maps it sends
    // are shared, not copied.
    struct DictCacheEntry {
        Bookmark record;
        QVariantMap dict;
    };
    QVariantMap _cached_dict(const Bookmark& b, std::unordered_map<std::int64_t, DictCacheEntry>& next) const;
    mutable std::mutex _dict_mutex;
    mutable std::unordered_map<std::int64_t, DictCacheEntry> _dict_cache;

    LoggerPtr _logger;
    std::function<QByteArray(const BookmarksState&)> _blob_writer;
    std::optional<QByteArray> _kept_blob;
    QByteArray _last_blob;
    std::unique_ptr<BookmarksBusHandler> _bus_handler;
};

// The compact stored document of a state: keys in their fixed order, no white space at all,
// non-ASCII written as UTF-8.
QByteArray write_bookmarks_blob(const BookmarksState& state);

}  // namespace vantoli
