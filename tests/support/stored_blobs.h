#pragma once

// Stored blobs made by hand, without the program's own writers, so a test of a reader does not
// take its input from the code it checks.

#include <QByteArray>
#include <QList>
#include <cstdint>

namespace vantoli::test {

// `blob` with the first place that holds `from` changed to `to`: a small change of a real blob
// for a reader to meet. A test failure when nothing holds `from`.
QByteArray changed(const QByteArray& blob, const QByteArray& from, const QByteArray& to);

// An unsigned LEB128 varint, as the binary blobs store their numbers.
QByteArray stored_varint(std::uint64_t n);

// A compressed playlists blob (the newest form) of one empty playlist whose name is `length`
// letters "a": compressed as it is made, so it takes a few hundred KiB for hundreds of MiB of text.
QByteArray playlists_named_by_a_long_text(std::uint64_t length);

// One bookmark record as the bookmarks' stored document holds it, the eight keys in the writer's
// order: playlist 1, track `track`, `position` (as written), no metadata, valid, made at a fixed
// time.
QByteArray stored_bookmark(std::int64_t id, std::int64_t track = 1, const char* position = "0.5");

// The bookmarks' stored document: the next identifier, the records (newest first) and the resume
// point (a record, or null).
QByteArray stored_bookmarks(std::int64_t next_id, const QList<QByteArray>& records,
                            const QByteArray& resume = "null");

}  // namespace vantoli::test
