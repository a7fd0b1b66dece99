#include "vantoli/core/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace vantoli {

namespace {

// Ends the inflate state on every way out.
struct Inflater {
    z_stream zs{};
    Inflater() {
        if (const int rc = inflateInit(&zs); rc != Z_OK)
            throw ResourceError(std::string("zlib: cannot initialise inflate: ") + (zs.msg ? zs.msg : zError(rc)));
    }
    ~Inflater() { inflateEnd(&zs); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

constexpr std::size_t FIRST_ROOM = 64 * 1024;
// The most output handed to zlib in one call: its counters are 32 bits wide.
constexpr std::size_t OUTPUT_PIECE = std::size_t{1} << 30;

}  // namespace

QByteArray zlib_inflate(const char* data, std::size_t size, std::size_t max_output,
                        std::size_t input_piece) {
    input_piece = std::clamp<std::size_t>(input_piece, 1, ZLIB_INFLATE_PIECE);
    Inflater in;
    // zlib writes straight into the result, which doubles when full, up to one byte past the
    // ceiling (that byte tells a stream that passes it): no copy through a side buffer, and
    // memory grows only with what was actually inflated.
    const std::size_t room_limit = max_output < SIZE_MAX ? max_output + 1 : max_output;
    QByteArray out;
    std::size_t produced = 0;
    std::size_t consumed = 0;
    while (true) {
        if (produced == static_cast<std::size_t>(out.size())) {
            if (produced >= room_limit)
                throw InflateError("zlib: inflated data exceeds " + std::to_string(max_output) + " bytes");
            // The first room is the input's own size, which a stream seldom inflates to less
            // than. A larger guess reserves address space that an incompressible body never
            // uses, that the result keeps, and that a system which does not overcommit memory
            // refuses outright. Doubling from there moves little: large blocks grow in place.
            const std::size_t wanted = produced == 0 ? std::max(FIRST_ROOM, size) : produced * 2;
            const std::size_t grown = std::min(room_limit, wanted);
            // Reserved exactly first: a plain resize rounds the block up to a power of two,
            // which on top of the doubling here would keep up to four times what was inflated.
            out.reserve(static_cast<qsizetype>(grown));
            out.resize(static_cast<qsizetype>(grown));
        }
        // zlib takes in what it can of the current piece; the rest is handed again next time.
        const std::size_t piece = std::min(size - consumed, input_piece);
        const std::size_t room = std::min(static_cast<std::size_t>(out.size()) - produced, OUTPUT_PIECE);
        in.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
        in.zs.avail_in = static_cast<uInt>(piece);
        in.zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        in.zs.avail_out = static_cast<uInt>(room);
        const int rc = inflate(&in.zs, Z_NO_FLUSH);
        consumed += piece - in.zs.avail_in;
        produced += room - in.zs.avail_out;
        if (produced > max_output)
            throw InflateError("zlib: inflated data exceeds " + std::to_string(max_output) + " bytes");
        if (rc == Z_STREAM_END) {
            out.resize(static_cast<qsizetype>(produced));
            return out;
        }
        if (rc == Z_OK) continue;
        if (rc == Z_MEM_ERROR) throw ResourceError("zlib: out of memory while decompressing data");
        // No progress possible: with all input used, the stream ended before its end marker.
        if (rc == Z_BUF_ERROR && (consumed < size || in.zs.avail_out == 0)) continue;
        const std::string why = in.zs.msg ? in.zs.msg
                                          : (rc == Z_BUF_ERROR ? "incomplete or truncated stream"
                                                               : "invalid data");
        throw InflateError("zlib: error while decompressing data: " + why);
    }
}

}  // namespace vantoli
