#pragma once

#include <QString>
#include <QStringView>
#include <cstddef>
#include <string>

namespace vantoli {

// UTF-8 as stored texts and outside files hold it, with the strict rules of a UTF-8 decoder:
// no overlong forms, no encoded surrogates, nothing past U+10FFFF.

// The length of the well-formed sequence starting at `p` (at most `avail` bytes), or, when it is
// not well formed, minus the length of its longest well-formed beginning (at least 1): the piece
// a decoder replaces or drops as one.
int utf8_sequence_length(const unsigned char* p, std::size_t avail);

bool is_valid_utf8(const char* data, std::size_t size);

// The text of UTF-8 bytes with every ill-formed piece left out, and a byte order mark it would
// begin with.
QString utf8_text_dropping_invalid(const char* data, std::size_t size);

// Writes the UTF-16 of UTF-8 bytes, with every ill-formed piece and a leading byte order mark left
// out, at `out`, which has room
// for `size` units (never more are needed); answers the units written. The same text as
// utf8_text_dropping_invalid, for a caller that keeps many texts in one block. `well_formed`, when
// given, is set false when an ill-formed piece was left out (and left alone otherwise).
std::size_t utf16_of_utf8_dropping_invalid(const char* data, std::size_t size, char16_t* out,
                                           bool* well_formed = nullptr);

// Appends the UTF-8 of `text`. A surrogate without its partner cannot be encoded: it is left out,
// or written as `replacement` when that is not 0.
void append_utf8(std::string& out, QStringView text, char replacement = 0);

}  // namespace vantoli
