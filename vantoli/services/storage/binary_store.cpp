/*
 * Turns a map of integer keys to opaque blobs into one container of magic, flags byte and record
 * section, and back. Writing has two paths: `dumps` builds the container in memory, deflated if
 * asked, while `write_store` streams a plain section together with a check of each record. Reading
 * goes through `loads`, which parses structure only; `loads_checked` runs it first and then
 * compares each blob with its check, and `load_store` turns a single failed check into an error.
 * The functions share no state; the flags byte alone tells a reader which path wrote the file.
 */
#include "vantoli/services/storage/binary_store.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

#include "vantoli/core/atomic_file.h"

namespace vantoli::binary_store {

namespace {

std::string os_error_text(const char* what, const std::filesystem::path& path, int err) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

// Closes a descriptor on every path out of a function.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

QByteArray deflate_body(const QByteArray& raw) {
    // `compressBound` is the worst case, so the output cannot run out of room. `compress2` then
    // overwrites `cap` with the real length, which the second resize trims to.
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out;
    out.resize(static_cast<qsizetype>(cap));
    const int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                             reinterpret_cast<const Bytef*>(raw.constData()),
                             static_cast<uLong>(raw.size()), ZLIB_LEVEL);
    if (rc != Z_OK) throw Error("zlib: compression failed");
    out.resize(static_cast<qsizetype>(cap));
    return out;
}

// Reads a whole file; sets *missing instead of throwing when it does not exist.
QByteArray read_all(const std::filesystem::path& path, bool* missing) {
    Fd f;
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) {
        // Copied at once, because a later library call may overwrite `errno`.
        const int err = errno;
        if (missing && err == ENOENT) {
            *missing = true;
            return {};
        }
        throw IoError(os_error_text("cannot open", path, err));
    }
    QByteArray out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            // A signal came before any byte was read, so nothing is lost by trying again. A short
            // read is normal too; only 0 means the end.
            if (errno == EINTR) continue;
            throw IoError(os_error_text("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<qsizetype>(n));
    }
    return out;
}

}  // namespace

// Puts the magnitude above a sign bit in bit 0, then writes seven bits per byte, low group first,
// the high bit meaning more follow. 100 becomes 200, written C8 01; -3 becomes 7, written 07. The
// lowest int64 is refused because its magnitude does not fit in an int64.
QByteArray _enc_varint(std::int64_t n) {
    if (n == std::numeric_limits<std::int64_t>::min())
        throw ValueError("varint out of range");
    std::uint64_t u = n >= 0 ? static_cast<std::uint64_t>(n) << 1
                             : (static_cast<std::uint64_t>(-n) << 1) | 1u;
    QByteArray out;
    while (true) {
        const unsigned char low = static_cast<unsigned char>(u & 0x7f);
        u >>= 7;
        if (u) {
            out.append(static_cast<char>(low | 0x80));
        } else {
            out.append(static_cast<char>(low));
            return out;
        }
    }
}

// Reverses `_enc_varint` from `pos`, never reading at or past `size`: C8 01 gives 72 + 128 = 200,
// so 100. The position returned is at most `size`, which callers rely on when they subtract it.
std::pair<std::int64_t, std::size_t> _dec_varint(const char* buf, std::size_t size, std::size_t pos) {
    std::uint64_t u = 0;
    int shift = 0;
    while (true) {
        if (pos >= size) throw DecodeError("unexpected EOF");
        const auto b = static_cast<unsigned char>(buf[pos++]);
        const std::uint64_t bits = b & 0x7f;
        // The tenth group sits at bit 63: only its lowest bit fits in 64 bits.
        if (shift == 63 && bits > 1) throw DecodeError("varint too large");
        u |= bits << shift;
        if (!(b & 0x80)) break;
        shift += 7;
        if (shift > 63) throw DecodeError("varint too large");
    }
    // After the shift the magnitude is at most 63 bits, so the negation cannot overflow.
    const auto mag = static_cast<std::int64_t>(u >> 1);
    return {(u & 1u) ? -mag : mag, pos};
}

namespace {

// The record section, a piece at a time: the count, then each record's key, length and value.
template <typename Sink>
void encode_section(const Store& records, Sink&& sink) {
    // Counts, keys and lengths come from temporaries, so a sink must use or copy the bytes before
    // it returns.
    const auto put = [&](const QByteArray& bytes) { sink(bytes.constData(), static_cast<std::size_t>(bytes.size())); };
    put(_enc_varint(static_cast<std::int64_t>(records.size())));
    for (const auto& [key, value] : records) {  // std::map is already in ascending key order
        // Key and length together: one piece less to hand over per record.
        put(_enc_varint(key) + _enc_varint(value.size()));
        if (!value.isEmpty()) put(value);
    }
}

}  // namespace

// Uncompressed, the store {1: "ab"} gives the magic, 00, then 02 (count 1), 02 (key 1), 04 (length
// 2) and the two bytes, ten in all. FLAG_CHECKED is not set, so `loads_checked` verifies no blob
// of such a container.
QByteArray dumps(const Store& records, bool compress) {
    QByteArray section;
    encode_section(records, [&](const char* data, std::size_t size) { section.append(data, static_cast<qsizetype>(size)); });
    QByteArray out(MAGIC, 4);
    if (compress) {
        out.append(static_cast<char>(FLAG_ZLIB));
        out += deflate_body(section);
    } else {
        out.append('\0');
        out += section;
    }
    return out;
}

BlobCheck check_of(const QByteArray& blob) {
    const auto* data = reinterpret_cast<const Bytef*>(blob.constData());
    return {static_cast<std::uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data, static_cast<z_size_t>(blob.size()))),
            static_cast<std::int64_t>(blob.size())};
}

namespace {

// The check record: a version byte, the count, then key, length and CRC-32 (four bytes, low
// first) of each record in key order, and last the CRC-32 of all that, so a change in the checks
// themselves is found too.
constexpr char CHECKS_VERSION = 1;

void put_u32(QByteArray& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.append(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads four bytes without a bounds check, so the caller must know they are there. The cast to
// unsigned char keeps a byte such as FF from spreading its sign over the higher bits.
std::uint32_t get_u32(const char* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return v;
}

QByteArray encode_checks(const Checks& checks) {
    QByteArray out(1, CHECKS_VERSION);
    out += _enc_varint(static_cast<std::int64_t>(checks.size()));
    for (const auto& [key, c] : checks) {
        out += _enc_varint(key) + _enc_varint(c.size);
        put_u32(out, c.crc);
    }
    // The CRC is computed before `put_u32` appends, so it covers everything but itself. With no
    // checks the record is six bytes: version, a zero count and the CRC.
    put_u32(out, check_of(out).crc);
    return out;
}

Checks decode_checks(const QByteArray& rec) {
    const auto bad = [] { return DecodeError("checks damaged"); };
    if (rec.size() < 5 || rec[0] != CHECKS_VERSION) throw bad();
    const std::size_t body = static_cast<std::size_t>(rec.size() - 4);
    // Nothing after the version byte is parsed until the trailing CRC over the body holds.
    if (check_of(rec.left(static_cast<qsizetype>(body))).crc != get_u32(rec.constData() + body)) throw bad();
    const char* p = rec.constData();
    auto [count, pos] = _dec_varint(p, body, 1);
    if (count < 0) throw bad();
    Checks out;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto [key, after_key] = _dec_varint(p, body, pos);
        const auto [size, after_size] = _dec_varint(p, body, after_key);
        // The order matters: `get_u32` runs only once four bytes are known to remain. `emplace`
        // reports false for a repeated key, which is refused as well.
        if (size < 0 || body - after_size < 4 || !out.emplace(key, BlobCheck{get_u32(p + after_size), size}).second)
            throw bad();
        pos = after_size + 4;
    }
    if (pos != body) throw bad();
    return out;
}

}  // namespace

Checks write_store(AtomicFileWriter& out, const Store& store, const Checks& known) {
    Checks checks;
    for (const auto& [key, blob] : store) {
        if (key == CHECKS_KEY) continue;  // the file's own, written anew below
        // A known check is taken without comparing it with the blob. The caller must leave out a
        // key whose bytes have changed since, or the new blob will count as damaged when read
        // back.
        const auto it = known.find(key);
        checks.emplace(key, it != known.end() ? it->second : check_of(blob));
    }
    const char head[5] = {MAGIC[0], MAGIC[1], MAGIC[2], MAGIC[3], static_cast<char>(FLAG_CHECKED)};
    out.write(head, sizeof head);
    Store framed;  // the records as written: the blobs shared, not copied
    for (const auto& [key, blob] : store)
        if (key != CHECKS_KEY) framed.emplace_hint(framed.end(), key, blob);
    // Its key is the lowest that can be encoded, so the map puts this record first in the section.
    // It is counted like the rest: three blobs give a count of four.
    framed.emplace(CHECKS_KEY, encode_checks(checks));
    encode_section(framed, [&](const char* data, std::size_t size) { out.write(data, size); });
    return checks;
}

CheckedStore loads_checked(const QByteArray& file, std::size_t max_section) {
    CheckedStore out{loads(file, max_section), {}, {}};
    const auto rec = out.store.find(CHECKS_KEY);
    // `loads` has already refused a file shorter than five bytes, so the flags byte can be read.
    if (!(static_cast<unsigned char>(file[4]) & FLAG_CHECKED)) {
        // Checks a writer carried along without knowing of them no longer hold.
        if (rec != out.store.end()) out.store.erase(rec);
        return out;
    }
    if (rec == out.store.end()) throw DecodeError("checks missing");
    out.checks = decode_checks(rec->second);
    out.store.erase(rec);
    // With equal sizes and both maps in key order, one parallel walk compares the key sets: checks
    // for 1 and 3 against records 1 and 2 pass here and fail at the second step.
    if (out.checks.size() != out.store.size()) throw DecodeError("checks do not match the records");
    auto c = out.checks.begin();
    for (const auto& [key, blob] : out.store) {
        if (c->first != key) throw DecodeError("checks do not match the records");
        // A blob that fails stays in the store and is only listed as damaged, so the caller can
        // still use the others.
        if (check_of(blob) != c->second) out.damaged.emplace(key, "its bytes do not match their check");
        ++c;
    }
    return out;
}

// Needs the exception by reference, as a copy made as `std::exception` would lose its real type.
// `std::bad_alloc` gives false.
bool is_damage(const std::exception& e) {
    return dynamic_cast<const DecodeError*>(&e) != nullptr || dynamic_cast<const DecompressError*>(&e) != nullptr;
}

// Checks structure only: FLAG_CHECKED is not looked at and the check record comes back as an
// ordinary one. When a key repeats, the later record wins, and bytes after the last record are
// ignored. `max_section` limits only a compressed body.
Store loads(const QByteArray& blob, std::size_t max_section) {
    if (blob.size() < 5 || std::memcmp(blob.constData(), MAGIC, 4) != 0)
        throw DecodeError("bad magic");
    const auto flags = static_cast<unsigned char>(blob[4]);
    // Declared outside the branch because `sec` points into it until the last record is copied.
    QByteArray inflated;
    const char* sec = blob.constData() + 5;
    std::size_t size = static_cast<std::size_t>(blob.size() - 5);
    if (flags & FLAG_ZLIB) {
        inflated = zlib_inflate(sec, size, max_section);
        sec = inflated.constData();
        size = static_cast<std::size_t>(inflated.size());
    }
    auto [count, pos] = _dec_varint(sec, size, 0);
    if (count < 0) throw DecodeError("negative count");
    Store out;
    for (std::int64_t i = 0; i < count; ++i) {
        const auto [key, after_key] = _dec_varint(sec, size, pos);
        const auto [length, after_len] = _dec_varint(sec, size, after_key);
        if (length < 0) throw DecodeError("negative length");
        // Compared by subtraction, so a huge length cannot wrap round; `after_len` never exceeds
        // `size`.
        if (static_cast<std::uint64_t>(length) > size - after_len) throw DecodeError("truncated");
        // A deep copy, so the store outlives both the input and the inflated buffer.
        out[key] = QByteArray(sec + after_len, static_cast<qsizetype>(length));
        pos = after_len + static_cast<std::size_t>(length);
    }
    return out;
}

QByteArray read_file(const std::filesystem::path& path) { return read_all(path, nullptr); }

void write_file_atomic(const std::filesystem::path& path, const QByteArray& data) {
    // The qualified name reaches the function of the outer namespace; unqualified, this would call
    // itself.
    vantoli::write_file_atomic(path, data);
}

Store load_store(const std::filesystem::path& path) {
    bool missing = false;
    const QByteArray data = read_all(path, &missing);
    // Only zero bytes count as empty; a file of one to four bytes fails with "bad magic".
    if (missing || data.isEmpty()) return {};
    CheckedStore checked = loads_checked(data);
    if (!checked.damaged.empty())
        throw DecodeError("the record of key " + std::to_string(checked.damaged.begin()->first) + " fails its check");
    // A member of a local is not moved implicitly, so without `std::move` the map would be copied.
    return std::move(checked.store);
}

void save_store(const std::filesystem::path& path, const Store& store, bool compress) {
    write_file_atomic(path, dumps(store, compress));
}

}  // namespace vantoli::binary_store
