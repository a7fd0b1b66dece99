#pragma once

// Stored blobs made by hand, without the program's own writers, so a test of a reader does not
// take its input from the code it checks.

#include <QByteArray>
#include <cstdint>

namespace vantoli::test {

// An unsigned LEB128 varint, as the binary blobs store their numbers.
QByteArray stored_varint(std::uint64_t n);

// A compressed playlists blob (the newest form) of one empty playlist whose name is `length`
// letters "a": compressed as it is made, so it takes a few hundred KiB for hundreds of MiB of text.
QByteArray playlists_named_by_a_long_text(std::uint64_t length);

}  // namespace vantoli::test
