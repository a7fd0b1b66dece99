#pragma once

// The bookmark records: one bookmark, the bookmarks state (the list and the one resume point),
// their dictionary forms (what the bus carries and the stored document holds) and the lenient
// conversions by which stored and sent values are read.
//
// The records hold no lock; the bookmarks service owns its state on one thread.

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "vantoli/core/json_text.h"

namespace vantoli {

// The identifier the resume point carries.
inline constexpr std::int64_t LAST_PLAYING_BOOKMARK_ID = 4294967295LL;
// Deeper JSON has no form here: it cannot come from this program, and walking it would exhaust
// the stack. The program's one limit, the JSON reader's.
inline constexpr int BOOKMARK_MAX_JSON_DEPTH = JSON_MAX_DEPTH;
// A bookmark's states.
inline constexpr const char* BOOKMARK_TRACK_VALID = "track_valid";
inline constexpr const char* BOOKMARK_TRACK_NOT_VALID = "track_not_valid";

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

// What a read of a stored state had to leave out, the rest having been read.
struct BookmarksReadLoss {
    std::int64_t records = 0;   // entries of the list that are no bookmark this program can read
    bool resume_point = false;  // the resume point could not be read
    bool any() const { return records > 0 || resume_point; }
};

// Reads a stored state as from_dict does, except that a resume point that cannot be read is left
// out alone; `loss` tells what was left out (a list entry that is not a map, cannot be read or has
// no positive identifier; the resume point). Throws when "bookmarks" is a non-zero number or true.
// A failure of memory is passed on, never taken for an entry that cannot be read.
BookmarksState read_bookmarks_state(const BookmarkJson& data, BookmarksReadLoss& loss);

// Reads the stored document as this program writes it (the bookmarks' blob writer), parsed with
// the stored syntax, so that a value out of place costs its record alone. What the writer never
// writes is damage, never data. A list entry is left out and counted when it is not a map, lacks
// one of the eight keys, or holds a value of another kind or range than the writer's: identifiers
// and the creation time whole numbers (the identifier 1 or more and not an earlier entry's), a
// position a finite number from 0 to 1, the state a text that is not empty, the failure code a
// text, the metadata a map, every text in the record UTF-8 and every number finite. A resume point
// that is neither null nor such a record (its identifier 1 or more) is left out alone. Throws
// ValueError when the document as a whole is not the writer's: not a map, "bookmarks" no list, or
// "next_id" no whole number of 1 or more. A failure of memory is passed on.
BookmarksState read_stored_bookmarks(const BookmarkJson& doc, BookmarksReadLoss& loss);

// The metadata of a snapshot or a stored record as an object: empty values give an empty
// object, an object is copied, a list of two-element lists gives an object of those pairs
// (a later key wins). Throws TypeError for anything else. A value with no JSON form is null.
BookmarkJson metadata_object(const QVariant& value);
BookmarkJson metadata_object(const BookmarkJson& value);

// Bus and stored forms of JSON values. A QVariant with no JSON form becomes null, and so does
// anything nested past the depth bound.
BookmarkJson bookmark_json_from_variant(const QVariant& value);
QVariant variant_from_bookmark_json(const BookmarkJson& value);

// The text a sent value stands for: a text as it is, anything else in its JSON form.
QString bookmark_value_text(const QVariant& value);

}  // namespace vantoli

