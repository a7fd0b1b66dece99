#pragma once

#include <QByteArray>
#include <cstddef>

#include "vantoli/core/errors.h"

namespace vantoli {

// A zlib stream that does not inflate (damaged, cut off, empty), or whose output would pass the
// caller's ceiling.
class InflateError : public Error {
public:
    using Error::Error;
};

// The most input handed to zlib in one call: its counters are 32 bits wide.
inline constexpr std::size_t ZLIB_INFLATE_PIECE = std::size_t{1} << 30;

// Inflates the one zlib stream (RFC 1950: header, deflate data, Adler-32) held in `size` bytes at
// `data`. Input and output pass through zlib in pieces, so a stream of any size is read whole, and
// memory grows only with what was actually inflated. Throws InflateError when the stream is damaged
// or cut off, or as soon as its output would pass `max_output` bytes; throws ResourceError (or
// std::bad_alloc) when memory or zlib's set-up fails, which says nothing of the stream. Bytes after
// the end of the stream are ignored. `input_piece` bounds each piece of input (tests make it tiny).
QByteArray zlib_inflate(const char* data, std::size_t size, std::size_t max_output,
                        std::size_t input_piece = ZLIB_INFLATE_PIECE);

inline QByteArray zlib_inflate(const QByteArray& stream, std::size_t max_output) {
    return zlib_inflate(stream.constData(), static_cast<std::size_t>(stream.size()), max_output);
}

}  // namespace vantoli
