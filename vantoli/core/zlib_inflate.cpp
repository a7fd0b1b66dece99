#include "vantoli/core/zlib_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <string>

namespace vantoli {

namespace {

// Ends the inflate state on every way out.
struct Inflater {
    z_stream zs{};
    Inflater() {
        if (inflateInit(&zs) != Z_OK) throw InflateError("zlib: cannot initialise inflate");
    }
    ~Inflater() { inflateEnd(&zs); }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;
};

}  // namespace

QByteArray zlib_inflate(const char* data, std::size_t size, std::size_t max_output,
                        std::size_t input_piece) {
    input_piece = std::clamp<std::size_t>(input_piece, 1, ZLIB_INFLATE_PIECE);
    Inflater in;
    QByteArray out;
    char buf[65536];
    std::size_t consumed = 0;
    while (true) {
        // zlib takes in what it can of the current piece; the rest is handed again next time.
        const std::size_t piece = std::min(size - consumed, input_piece);
        in.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data + consumed));
        in.zs.avail_in = static_cast<uInt>(piece);
        in.zs.next_out = reinterpret_cast<Bytef*>(buf);
        in.zs.avail_out = static_cast<uInt>(sizeof buf);
        const int rc = inflate(&in.zs, Z_NO_FLUSH);
        consumed += piece - in.zs.avail_in;
        const std::size_t produced = sizeof buf - in.zs.avail_out;
        if (produced > max_output - static_cast<std::size_t>(out.size()))
            throw InflateError("zlib: inflated data exceeds " + std::to_string(max_output) + " bytes");
        out.append(buf, static_cast<qsizetype>(produced));
        if (rc == Z_STREAM_END) return out;
        if (rc == Z_OK) continue;
        // No progress possible: with all input used, the stream ended before its end marker.
        if (rc == Z_BUF_ERROR && consumed < size) continue;
        const std::string why = in.zs.msg ? in.zs.msg
                                          : (rc == Z_BUF_ERROR ? "incomplete or truncated stream"
                                                               : "invalid data");
        throw InflateError("zlib: error while decompressing data: " + why);
    }
}

}  // namespace vantoli
