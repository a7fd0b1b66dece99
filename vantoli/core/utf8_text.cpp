/*
 * Checks UTF-8 and converts it to and from UTF-16, leaving out what is ill-formed.
 * utf8_sequence_length judges one sequence at a time, and the validity check and both decoders
 * advance by its answer: forward over a good sequence, or past a bad piece when it is negative.
 * Runs of ASCII take faster paths that must give the same result as the byte-by-byte one. The
 * functions share no state.
 */
#include "vantoli/core/utf8_text.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace vantoli {

// Reads p[0] before looking at `avail`, so callers must have at least one byte left.
int utf8_sequence_length(const unsigned char* p, std::size_t avail) {
    const unsigned char b = p[0];
    if (b < 0x80) return 1;
    int len;
    // Only the second byte's range depends on the lead byte, and narrowing it is enough to enforce
    // the strict rules: E0 80 is overlong, ED A0 would begin a surrogate, F0 80 is overlong and F4
    // 90 lies past U+10FFFF. Each of these gives -1.
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b == 0xE0) {
        len = 3;
        lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        len = 3;
    } else if (b == 0xED) {
        len = 3;
        hi = 0x9F;
    } else if (b == 0xF0) {
        len = 4;
        lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        len = 4;
    } else if (b == 0xF4) {
        len = 4;
        hi = 0x8F;
    } else {
        // Continuation bytes 80 to BF, the leads C0 and C1 (overlong only) and F5 to FF can begin
        // nothing.
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // Input cut off inside a sequence counts as one piece: E2 82 with nothing after it gives
        // -2.
        if (static_cast<std::size_t>(k) >= avail) return -k;
        const unsigned char c = p[k];
        if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -k;
    }
    return len;
}

namespace {

// The length of the well-formed beginning of the bytes.
std::size_t valid_prefix(const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (p[i] < 0x80) {
            ++i;
            // Runs of ASCII, the bulk of paths and tags, eight bytes at a time.
            while (size - i >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p + i, 8);
                // The mask picks the top bit of all eight bytes, so any non-ASCII byte ends the
                // run; the outer loop then steps up to it singly.
                if (w & 0x8080808080808080ULL) break;
                i += 8;
            }
            continue;
        }
        const int n = utf8_sequence_length(p + i, size - i);
        if (n < 0) break;
        i += static_cast<std::size_t>(n);
    }
    return i;
}

}  // namespace

bool is_valid_utf8(const char* data, std::size_t size) { return valid_prefix(data, size) == size; }

QString utf8_text_dropping_invalid(const char* data, std::size_t size) {
    std::size_t i = valid_prefix(data, size);
    if (i == size) return QString::fromUtf8(data, static_cast<qsizetype>(size));
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    // The prefix already checked is copied whole, and checking resumes at the first bad piece.
    std::string clean(data, i);
    while (i < size) {
        const int n = utf8_sequence_length(p + i, size - i);
        if (n < 0) {
            // Skips just the bad piece, so the byte that broke the sequence is looked at afresh:
            // in E2 82 41 two bytes go and the "A" stays.
            i += static_cast<std::size_t>(-n);
            continue;
        }
        clean.append(data + i, static_cast<std::size_t>(n));
        i += static_cast<std::size_t>(n);
    }
    return QString::fromUtf8(clean.data(), static_cast<qsizetype>(clean.size()));
}

std::size_t utf16_of_utf8_dropping_invalid(const char* data, std::size_t size, char16_t* out, bool* well_formed) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    char16_t* w = out;
    std::size_t i = 0;
    while (i < size) {
        // Runs of ASCII, the bulk of paths and tags, sixteen bytes at a time. The output never
        // runs ahead of the input, so the room for `size` units holds each whole step.
#ifdef __SSE2__
        while (size - i >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
            // Gathers the top bit of each of the sixteen bytes; a non-zero result means some byte
            // is not ASCII.
            if (_mm_movemask_epi8(bytes)) break;
            const __m128i zero = _mm_setzero_si128();
            // Interleaving with zero bytes widens each character to a little-endian UTF-16 unit,
            // 41 becoming 0041; the low eight bytes go first, the high eight to w + 8.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_unpacklo_epi8(bytes, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(w + 8), _mm_unpackhi_epi8(bytes, zero));
            w += 16;
            i += 16;
        }
#endif
        while (size - i >= 8) {
            std::uint64_t bytes;
            std::memcpy(&bytes, p + i, 8);
            if (bytes & 0x8080808080808080ULL) break;
            for (int k = 0; k < 8; ++k) w[k] = p[i + k];
            w += 8;
            i += 8;
        }
        // The runs above may have used up the input, and p[i] would then lie past its end.
        if (i == size) break;
        if (p[i] < 0x80) {
            *w++ = p[i++];
            continue;
        }
        const int n = utf8_sequence_length(p + i, size - i);
        if (n < 0) {
            i += static_cast<std::size_t>(-n);
            if (well_formed) *well_formed = false;
            continue;
        }
        char32_t c = 0;
        if (n == 2) {
            c = (p[i] & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
        } else if (n == 3) {
            // For example E2 82 AC gives 2000 | 80 | 2C = U+20AC.
            c = (p[i] & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
        } else {
            c = (p[i] & 0x07u) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 | (p[i + 3] & 0x3Fu);
        }
        i += static_cast<std::size_t>(n);
        // A byte order mark that would begin the text is no part of it, as for QString::fromUtf8.
        if (c == 0xFEFF && w == out) continue;
        // U+1F600 less 10000 is F600: its upper ten bits 3D give D83D, its lower ten bits 200 give
        // DE00.
        if (c >= 0x10000) {
            // Four bytes give the two units of a surrogate pair.
            *w++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
            *w++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            *w++ = static_cast<char16_t>(c);
        }
    }
    return static_cast<std::size_t>(w - out);
}

void append_utf8(std::string& out, QStringView text, char replacement) {
    const auto* p = reinterpret_cast<const char16_t*>(text.data());
    const qsizetype n = text.size();
    // Room for the longest form (three bytes per UTF-16 unit), trimmed to what was written.
    const std::size_t start = out.size();
    out.resize(start + static_cast<std::size_t>(n) * 3);
    // A raw pointer into the string, taken after the resize that may have moved it; the string
    // must not grow again until the final trim.
    auto* w = reinterpret_cast<unsigned char*>(out.data() + start);
    for (qsizetype i = 0; i < n; ++i) {
        char32_t c = p[i];
        if (c < 0x80) {
            *w++ = static_cast<unsigned char>(c);
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] <= 0xDFFF) {
                // Reverses the split: D83D DE00 gives 10000 + F400 + 200 = U+1F600. The extra step
                // of i keeps the low half from being read again as a lone surrogate.
                c = 0x10000 + ((c - 0xD800) << 10) + (p[i + 1] - 0xDC00);
                ++i;
            } else {
                // Written as a single byte, so only an ASCII replacement keeps the output valid
                // UTF-8.
                if (replacement) *w++ = static_cast<unsigned char>(replacement);
                continue;
            }
        }
        if (c < 0x800) {
            *w++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *w++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            // Two UTF-16 units gave six bytes of room for these four.
            *w++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *w++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    out.resize(static_cast<std::size_t>(reinterpret_cast<char*>(w) - out.data()));
}

}  // namespace vantoli
