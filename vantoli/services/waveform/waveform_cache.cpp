/*
 * Turns a waveform's minimum and maximum values and its duration into a zip archive of .npy arrays
 * and back, and keeps such archives as files in one folder. Saving goes from save_file through
 * encode_npz to the atomic writer; loading goes from load_file through decode_npz, where a member
 * passes read_member and decode_npy before its values are converted. A check that fails while
 * reading ends in an empty result, whereas building and writing report failure by throwing.
 * enforce_limit and clear work from names, times and sizes and open no archive. The calls share no
 * state in memory, only the file name pattern, the member names and the size limits.
 */
#include "vantoli/services/waveform/waveform_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "vantoli/core/atomic_file.h"
#include "vantoli/core/errors.h"

namespace vantoli::waveform_cache {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[] = "\x93NUMPY";
// Given apart from the array because the literal also carries a terminating null, which must not
// reach the file.
constexpr int kMagicLen = 6;
constexpr int kAlign = 64;
// Room left in a one-dimensional header for the length to grow, as the array tools leave it.
constexpr int kGrowthAxisDigits = 21;

// Writer and reader share these names. Changing the first or second turns existing entries into
// misses; changing the third makes their duration read as 0.
const char* const kMinName = "min_values.npy";
const char* const kMaxName = "max_values.npy";
const char* const kDurationName = "duration_ms.npy";

// Builds a version 1.0 file: magic, two version bytes, a two-byte little-endian header length, the
// header, then the raw data. The header must stay below 65536 bytes to fit that length field.
QByteArray npy_with_header(const std::string& dict, int growth_blanks, const char* data, std::size_t size) {
    std::string header = dict + std::string(static_cast<std::size_t>(std::max(0, growth_blanks)), ' ');
    const std::size_t hlen = header.size() + 1;  // with the final newline
    // Blanks before the newline make the data start at a multiple of 64. The scalar's dictionary
    // has 55 characters, so hlen is 56, (10 + 56) % 64 is 2 and pad is 62; the header becomes 118
    // bytes and the data starts at 128. A header that already fits gets 64 more blanks, not none.
    const std::size_t pad = kAlign - ((kMagicLen + 4 + hlen) % kAlign);
    header += std::string(pad, ' ');
    header += '\n';
    QByteArray out;
    out.reserve(static_cast<qsizetype>(10 + header.size() + size));
    out.append(kMagic, kMagicLen);
    out.append('\x01');
    out.append('\x00');
    const auto h = static_cast<std::uint16_t>(header.size());
    out.append(static_cast<char>(h & 0xff));
    out.append(static_cast<char>(h >> 8));
    out.append(header.data(), static_cast<qsizetype>(header.size()));
    out.append(data, static_cast<qsizetype>(size));
    return out;
}

// ---- the .npy header: a small dictionary literal

struct HeaderReader {
    // A cursor over the header text. Each method skips leading blanks and moves i past what it
    // accepts; i never exceeds s.size(), which the substr calls rely on, as they throw beyond the
    // end. After a failed quoted, dim or tuple the cursor may stand in the middle of a token, so
    // the caller has to give up.
    std::string_view s;
    std::size_t i = 0;

    void blanks() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    // On a mismatch only blanks have been consumed, so a caller can go on to try another character
    // at the same place.
    bool eat(char c) {
        blanks();
        if (i < s.size() && s[i] == c) {
            ++i;
            return true;
        }
        return false;
    }
    std::optional<std::string> quoted() {
        blanks();
        if (i >= s.size() || (s[i] != '\'' && s[i] != '"')) return std::nullopt;
        const char q = s[i++];
        const std::size_t start = i;
        while (i < s.size() && s[i] != q) {
            if (s[i] == '\\') return std::nullopt;  // no escapes in the keys and codes we take
            ++i;
        }
        if (i >= s.size()) return std::nullopt;
        std::string out(s.substr(start, i - start));
        ++i;
        return out;
    }
    std::optional<bool> boolean() {
        blanks();
        if (s.substr(i, 4) == "True") {
            i += 4;
            return true;
        }
        if (s.substr(i, 5) == "False") {
            i += 5;
            return false;
        }
        return std::nullopt;
    }
    // Takes digits only, so a dimension is never negative.
    std::optional<std::int64_t> dim() {
        blanks();
        const std::size_t start = i;
        std::int64_t v = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            // Tested before the multiplication: the largest v let through is 922337203685477579,
            // and times ten plus nine that still fits 64 bits.
            if (v > (INT64_MAX - 9) / 10) return std::nullopt;
            v = v * 10 + (s[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        return v;
    }
    // Takes (), (5), (5,) and (2, 3). The empty form yields no dimensions, which decode_npy counts
    // as one value; (5) is read as one dimension.
    std::optional<std::vector<std::int64_t>> tuple() {
        if (!eat('(')) return std::nullopt;
        std::vector<std::int64_t> dims;
        if (eat(')')) return dims;
        for (;;) {
            auto d = dim();
            if (!d) return std::nullopt;
            dims.push_back(*d);
            if (eat(')')) return dims;
            if (!eat(',')) return std::nullopt;
            if (eat(')')) return dims;
        }
    }
};

struct NpyHeader {
    std::string descr;
    std::vector<std::int64_t> shape;
};

// Accepts the three keys in whatever order, each exactly once: a repeated key fails its has_ test
// and falls to the last branch, as an unknown key does.
std::optional<NpyHeader> parse_header(std::string_view text) {
    HeaderReader r{text};
    if (!r.eat('{')) return std::nullopt;
    NpyHeader h;
    bool has_descr = false, has_order = false, has_shape = false;
    for (;;) {
        // Tested at the top of the loop as well, so that a comma before the closing brace, which
        // the encoders here write, is accepted.
        if (r.eat('}')) break;
        auto key = r.quoted();
        if (!key || !r.eat(':')) return std::nullopt;
        if (*key == "descr" && !has_descr) {
            auto v = r.quoted();
            if (!v) return std::nullopt;
            h.descr = *v;
            has_descr = true;
        } else if (*key == "fortran_order" && !has_order) {
            // One dimension or none: the order does not change the bytes.
            if (!r.boolean()) return std::nullopt;
            has_order = true;
        } else if (*key == "shape" && !has_shape) {
            auto v = r.tuple();
            if (!v) return std::nullopt;
            h.shape = std::move(*v);
            has_shape = true;
        } else {
            return std::nullopt;
        }
        if (r.eat(',')) continue;
        if (r.eat('}')) break;
        return std::nullopt;
    }
    r.blanks();
    // After the brace only blanks may follow, which covers the padding and the newline; anything
    // else there is refused.
    if (r.i != text.size() || !has_descr || !has_order || !has_shape) return std::nullopt;
    return h;
}

template <typename T>
T load_le(const char* p) {
    // Copied rather than read through a cast pointer, since a value in the buffer need not be
    // aligned for its type.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;  // the platforms built here are little-endian, as the files are
}

// ---- the archive

struct ZipArchive {
    zip_t* za = nullptr;
    // Discarding closes the archive without writing and also releases the source it was opened
    // from, so decode_npz can return early from anywhere once the open has succeeded.
    ~ZipArchive() {
        if (za) zip_discard(za);
    }
};

// The member's bytes, at most READ_LIMIT of them as it declares them; none when it is missing,
// declares more, or does not hold what it declares.
enum class MemberStatus { Ok, Missing, Bad };
MemberStatus read_member(zip_t* za, const char* name, QByteArray& out) {
    const zip_int64_t idx = zip_name_locate(za, name, 0);
    if (idx < 0) return MemberStatus::Missing;
    zip_stat_t sb;
    zip_stat_init(&sb);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(idx), 0, &sb) != 0 || !(sb.valid & ZIP_STAT_SIZE))
        return MemberStatus::Bad;
    // Checked before the buffer is sized. An array from encode_npy_f32 has 128 bytes ahead of its
    // data, so 262112 floats are the most that pass: 128 + 262112 * 4 = 1048576.
    if (sb.size > static_cast<zip_uint64_t>(READ_LIMIT)) return MemberStatus::Bad;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(idx), 0);
    if (!f) return MemberStatus::Bad;
    const auto declared = static_cast<qsizetype>(sb.size);
    out.resize(declared + 1);  // one more, to notice a member longer than it says
    qsizetype got = 0;
    bool ok = true;
    // Reads until zip_fread reports the end, since libzip compares the checksum only there. With
    // 100 bytes declared the buffer has 101: a true member stops at 100 and the next read returns
    // 0, while a longer one fills the buffer and fails at the top of the loop.
    for (;;) {
        if (got >= out.size()) {
            ok = false;
            break;
        }
        const zip_int64_t n = zip_fread(f, out.data() + got, static_cast<zip_uint64_t>(out.size() - got));
        if (n < 0) {
            ok = false;  // a damaged stream or a checksum that does not match
            break;
        }
        if (n == 0) break;
        got += static_cast<qsizetype>(n);
    }
    zip_fclose(f);
    if (!ok || got != declared) return MemberStatus::Bad;
    out.resize(got);
    return MemberStatus::Ok;
}

// The data is not copied, so the caller keeps it alive until the archive is closed or discarded.
void add_member(zip_t* za, const char* name, const QByteArray& data) {
    zip_source_t* src = zip_source_buffer(za, data.constData(), static_cast<zip_uint64_t>(data.size()), 0);
    if (!src) throw Error(std::string("cannot add ") + name + ": " + zip_strerror(za));
    const zip_int64_t idx = zip_file_add(za, name, src, ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // The archive takes over the source only when the add succeeds; until then it has to be
        // freed here. A failure after that leaves it to the archive.
        zip_source_free(src);
        throw Error(std::string("cannot add ") + name + ": " + zip_strerror(za));
    }
    // Deflate at zlib's default level.
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6) != 0)
        throw Error(std::string("cannot compress ") + name + ": " + zip_strerror(za));
}

}  // namespace

fs::path entry_path(const fs::path& dir, const QString& wave_id) {
    return dir / ("wave_" + wave_id.toStdString() + ".npz");
}

bool is_entry_name(const std::string& n) {
    // Nine is the length of the prefix and the suffix together, so the two cannot overlap, and
    // size() - 4 cannot wrap on a short name. "wave_.npz", with an empty id, still counts.
    return n.size() >= 9 && n.compare(0, 5, "wave_") == 0 && n.compare(n.size() - 4, 4, ".npz") == 0;
}

// The comma in the shape makes it a tuple of one dimension; an empty vector gives (0,) and no
// data. Digits and growth blanks add up to 21, so the header is equally long for each count.
QByteArray encode_npy_f32(const std::vector<float>& values) {
    const std::string n = std::to_string(values.size());
    const std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (" + n + ",), }";
    return npy_with_header(dict, kGrowthAxisDigits - static_cast<int>(n.size()),
                           reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

QByteArray encode_npy_i64_scalar(std::int64_t value) {
    return npy_with_header("{'descr': '<i8', 'fortran_order': False, 'shape': (), }", 0,
                           reinterpret_cast<const char*>(&value), sizeof value);
}

std::optional<NpyArray> decode_npy(const QByteArray& bytes) {
    const char* p = bytes.constData();
    const auto len = static_cast<std::int64_t>(bytes.size());
    // Ten bytes cover the magic, the version and the short length field, so the reads up to p[9]
    // stay inside the buffer.
    if (len < 10 || std::memcmp(p, kMagic, kMagicLen) != 0) return std::nullopt;
    const int major = static_cast<unsigned char>(p[6]);
    std::int64_t header_len, offset;
    if (major == 1) {
        header_len = static_cast<unsigned char>(p[8]) | (static_cast<unsigned char>(p[9]) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        // Versions 2 and 3 hold the length in four bytes instead of two, so the fixed part grows
        // to 12 bytes.
        if (len < 12) return std::nullopt;
        header_len = static_cast<std::int64_t>(load_le<std::uint32_t>(p + 8));
        offset = 12;
    } else {
        return std::nullopt;
    }
    if (header_len > len - offset) return std::nullopt;
    const auto header = parse_header(std::string_view(p + offset, static_cast<std::size_t>(header_len)));
    if (!header) return std::nullopt;
    offset += header_len;

    NpyArray a;
    const std::string& d = header->descr;
    // Exactly three characters are accepted, such as "<f4"; a big-endian code or one with no byte
    // order is refused.
    if (d.size() != 3 || d[0] != '<' || (d[1] != 'f' && d[1] != 'i' && d[1] != 'u') ||
        (d[2] != '4' && d[2] != '8'))
        return std::nullopt;
    a.kind = d[1];
    a.item_size = d[2] - '0';
    a.shape = header->shape;
    // Starting at 1 gives an empty shape one value, as a scalar has; a dimension of 0 brings the
    // count to 0.
    std::int64_t count = 1;
    for (std::int64_t dim : a.shape)
        if (__builtin_mul_overflow(count, dim, &count)) return std::nullopt;
    std::int64_t need;
    if (__builtin_mul_overflow(count, static_cast<std::int64_t>(a.item_size), &need)) return std::nullopt;
    // Compared by subtraction, so no sum can overflow. Once this holds, count is bounded by bytes
    // really present, and to_f32 can size its vector by it. Bytes after the needed ones are
    // ignored.
    if (need > len - offset) return std::nullopt;
    a.count = count;
    a.data = bytes.mid(static_cast<qsizetype>(offset), static_cast<qsizetype>(need));
    return a;
}

// Relies on data holding count * item_size bytes, as decode_npy ensures. Wide values are rounded
// to the nearest float: the integer 16777217 becomes 16777216.
std::vector<float> NpyArray::to_f32() const {
    std::vector<float> out(static_cast<std::size_t>(count));
    const char* p = data.constData();
    for (std::int64_t i = 0; i < count; ++i) {
        const char* q = p + i * item_size;
        float v;
        if (kind == 'f')
            v = item_size == 4 ? load_le<float>(q) : static_cast<float>(load_le<double>(q));
        else if (kind == 'i')
            v = item_size == 4 ? static_cast<float>(load_le<std::int32_t>(q))
                               : static_cast<float>(load_le<std::int64_t>(q));
        else
            v = item_size == 4 ? static_cast<float>(load_le<std::uint32_t>(q))
                               : static_cast<float>(load_le<std::uint64_t>(q));
        out[static_cast<std::size_t>(i)] = v;
    }
    return out;
}

std::optional<std::int64_t> NpyArray::single_int() const {
    // Goes by the count and not the shape, so both () and (1,) are accepted.
    if (count != 1) return std::nullopt;
    const char* q = data.constData();
    if (kind == 'f') {
        const double v = item_size == 4 ? load_le<float>(q) : load_le<double>(q);
        if (!std::isfinite(v)) return std::nullopt;
        const double t = std::trunc(v);
        // The bound is 2^63 exactly. Its negative fits the result type and is let through, while
        // 2^63 itself does not fit; converting a value out of range would be undefined. A value of
        // 1234.9 gives 1234.
        if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18) return std::nullopt;
        return static_cast<std::int64_t>(t);
    }
    if (kind == 'i') return item_size == 4 ? load_le<std::int32_t>(q) : load_le<std::int64_t>(q);
    if (item_size == 4) return load_le<std::uint32_t>(q);
    const std::uint64_t u = load_le<std::uint64_t>(q);
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
}

QByteArray encode_npz(const std::vector<float>& mins, const std::vector<float>& maxs,
                      std::int64_t duration_ms) {
    // The member buffers must live until the archive is closed: libzip reads them then.
    const QByteArray a = encode_npy_f32(mins);
    const QByteArray b = encode_npy_f32(maxs);
    const QByteArray c = encode_npy_i64_scalar(duration_ms);

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!target) {
        zip_error_fini(&err);
        throw Error("cannot create an archive in memory");
    }
    zip_source_keep(target);  // it outlives the archive, which writes into it when closed
    zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &err);
    if (!za) {
        zip_source_free(target);
        const std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw Error("cannot create an archive: " + text);
    }
    zip_error_fini(&err);
    try {
        add_member(za, kMinName, a);
        add_member(za, kMaxName, b);
        add_member(za, kDurationName, c);
    } catch (...) {
        // Discarding drops the archive's reference to the target and the next call drops the one
        // kept above. The member buffers are still alive here.
        zip_discard(za);
        zip_source_free(target);
        throw;
    }
    if (zip_close(za) != 0) {
        // A failed close leaves the archive open, so it still has to be discarded; the text is
        // copied first because it belongs to the archive.
        const std::string text = zip_strerror(za);
        zip_discard(za);
        zip_source_free(target);
        throw Error("cannot write the archive: " + text);
    }
    QByteArray out;
    if (zip_source_open(target) != 0) {
        zip_source_free(target);
        throw Error("cannot read the archive back");
    }
    char buf[16384];
    zip_int64_t n;
    while ((n = zip_source_read(target, buf, sizeof buf)) > 0) out.append(buf, static_cast<qsizetype>(n));
    zip_source_close(target);
    zip_source_free(target);
    // The loop ends at 0 for the end of the data and below 0 for an error, so a partly read
    // archive is not returned as whole.
    if (n < 0) throw Error("cannot read the archive back");
    return out;
}

std::optional<WaveformCacheEntry> decode_npz(const QByteArray& archive) {
    if (archive.isEmpty()) return std::nullopt;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(archive.constData(), static_cast<zip_uint64_t>(archive.size()), 0, &err);
    if (!src) {
        zip_error_fini(&err);
        return std::nullopt;
    }
    ZipArchive z;
    z.za = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    if (!z.za) {
        // A failed open leaves the source with the caller; after a successful one the archive
        // releases it.
        zip_source_free(src);
        return std::nullopt;
    }
    QByteArray bytes;
    WaveformCacheEntry e;
    // Both arrays are required, with one dimension each. The buffer is reused from member to
    // member, which works because to_f32 copies the values out. Comparing name with kMinName
    // compares pointers, valid because the loop runs over those same constants.
    for (const char* name : {kMinName, kMaxName}) {
        if (read_member(z.za, name, bytes) != MemberStatus::Ok) return std::nullopt;
        const auto arr = decode_npy(bytes);
        if (!arr || arr->shape.size() != 1) return std::nullopt;
        (name == kMinName ? e.mins : e.maxs) = arr->to_f32();
    }
    // A missing duration is tolerated and reads as 0, but one that is present and unreadable makes
    // the whole entry a miss.
    switch (read_member(z.za, kDurationName, bytes)) {
        case MemberStatus::Missing:
            e.duration_ms = 0;
            break;
        case MemberStatus::Bad:
            return std::nullopt;
        case MemberStatus::Ok: {
            const auto arr = decode_npy(bytes);
            if (!arr) return std::nullopt;
            const auto v = arr->single_int();
            if (!v) return std::nullopt;
            e.duration_ms = *v;
            break;
        }
    }
    return e;
}

std::optional<WaveformCacheEntry> load_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // Asked of the open descriptor and not of the path, so the checks apply to the very file that
    // is read, even if the name is replaced in between.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > FILE_READ_LIMIT) {
        ::close(fd);
        return std::nullopt;
    }
    QByteArray bytes(static_cast<qsizetype>(st.st_size), Qt::Uninitialized);
    qsizetype got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, static_cast<std::size_t>(bytes.size() - got));
        // A read interrupted by a signal is repeated; an end of file or another error stops the
        // loop with what has arrived so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    bytes.resize(got);  // a file cut short meanwhile is read as it stands, and then a miss
    return decode_npz(bytes);
}

// The archive is complete in memory before the file is touched, so an Error from encode_npz also
// leaves an existing entry as it was.
void save_file(const fs::path& file, const std::vector<float>& mins, const std::vector<float>& maxs,
               std::int64_t duration_ms) {
    // Replaced whole: a save cut short (a full disk, a kill) leaves the entry it was replacing,
    // never a torn file.
    write_file_atomic(file, encode_npz(mins, maxs, duration_ms));
}

namespace {

struct Listed {
    fs::path path;
    bool regular = false;
};

// The folder's cache entries in listing order; empty when the folder cannot be listed.
std::vector<Listed> list_entries(const fs::path& dir) {
    // The listing is finished before the callers delete, so their deletions do not disturb the
    // iteration. An error midway ends it with the entries found up to then.
    std::vector<Listed> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!is_entry_name(name)) continue;
        std::error_code sec;
        // Follows symbolic links, so a link to a regular file counts as regular. An entry that has
        // vanished is listed as not regular.
        const bool regular = fs::is_regular_file(it->path(), sec);
        out.push_back({it->path(), regular && !sec});
    }
    return out;
}

}  // namespace

void enforce_limit(const fs::path& dir, std::int64_t max_mb) {
    if (max_mb <= 0) return;
    struct Item {
        fs::path path;
        fs::file_time_type mtime;
        std::int64_t size;
    };
    std::vector<Item> items;
    for (const Listed& e : list_entries(dir)) {
        if (!e.regular) continue;
        std::error_code ec;
        fs::file_time_type t = fs::last_write_time(e.path, ec);
        if (ec) t = fs::file_time_type::min();  // unreadable times go first
        std::error_code sec;
        const std::uintmax_t s = fs::file_size(e.path, sec);
        // A size that cannot be read counts as 0, so such a file adds nothing to the total.
        items.push_back({e.path, t, sec ? 0 : static_cast<std::int64_t>(s)});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.mtime < b.mtime; });
    std::int64_t total = 0;
    for (const Item& it : items) total += it.size;
    // Capping the megabytes first keeps the product from overflowing for huge limits.
    const std::int64_t limit = std::min<std::int64_t>(max_mb, INT64_MAX / BYTES_PER_MB) * BYTES_PER_MB;
    // Goes from oldest to newest and tests before each deletion. With a limit of 10 MB and entries
    // of 6, 3 and 4 MB, the total of 13 drops to 7 after the first deletion and the loop stops. A
    // single entry larger than the limit is deleted too, however new it is.
    for (const Item& it : items) {
        if (total <= limit) break;
        // A file that cannot go (locked, already gone) keeps its bytes counted.
        if (::unlink(it.path.c_str()) == 0) total -= it.size;
    }
}

// Works from one listing, so an entry saved under a new name after it was taken stays.
void clear(const fs::path& dir) {
    // unlink refuses folders, which stay as they are.
    for (const Listed& e : list_entries(dir)) ::unlink(e.path.c_str());
    // And what writes cut off between naming their temporary and the rename left (on a file
    // system without unnamed files): the entries' own, nothing else of the folder.
    for (const fs::path& tmp : leftover_temporaries(dir, ".npz"))
        if (tmp.filename().string().rfind(".wave_", 0) == 0) ::unlink(tmp.c_str());
}

}  // namespace vantoli::waveform_cache
