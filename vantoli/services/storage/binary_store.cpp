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
            if (errno == EINTR) continue;
            throw IoError(os_error_text("cannot read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<qsizetype>(n));
    }
    return out;
}

}  // namespace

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
    const auto mag = static_cast<std::int64_t>(u >> 1);
    return {(u & 1u) ? -mag : mag, pos};
}

namespace {

// The record section, a piece at a time: the count, then each record's key, length and value.
template <typename Sink>
void encode_section(const Store& records, Sink&& sink) {
    const auto put = [&](const QByteArray& bytes) { sink(bytes.constData(), static_cast<std::size_t>(bytes.size())); };
    put(_enc_varint(static_cast<std::int64_t>(records.size())));
    for (const auto& [key, value] : records) {  // std::map is already in ascending key order
        // Key and length together: one piece less to hand over per record.
        put(_enc_varint(key) + _enc_varint(value.size()));
        if (!value.isEmpty()) put(value);
    }
}

}  // namespace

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

void write_store(AtomicFileWriter& out, const Store& store) {
    const char head[5] = {MAGIC[0], MAGIC[1], MAGIC[2], MAGIC[3], '\0'};
    out.write(head, sizeof head);
    encode_section(store, [&](const char* data, std::size_t size) { out.write(data, size); });
}

bool is_damage(const std::exception& e) {
    return dynamic_cast<const DecodeError*>(&e) != nullptr || dynamic_cast<const DecompressError*>(&e) != nullptr;
}

Store loads(const QByteArray& blob, std::size_t max_section) {
    if (blob.size() < 5 || std::memcmp(blob.constData(), MAGIC, 4) != 0)
        throw DecodeError("bad magic");
    const auto flags = static_cast<unsigned char>(blob[4]);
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
        if (static_cast<std::uint64_t>(length) > size - after_len) throw DecodeError("truncated");
        out[key] = QByteArray(sec + after_len, static_cast<qsizetype>(length));
        pos = after_len + static_cast<std::size_t>(length);
    }
    return out;
}

QByteArray read_file(const std::filesystem::path& path) { return read_all(path, nullptr); }

void write_file_atomic(const std::filesystem::path& path, const QByteArray& data) {
    vantoli::write_file_atomic(path, data);
}

Store load_store(const std::filesystem::path& path) {
    bool missing = false;
    const QByteArray data = read_all(path, &missing);
    if (missing || data.isEmpty()) return {};
    return loads(data);
}

void save_store(const std::filesystem::path& path, const Store& store, bool compress) {
    write_file_atomic(path, dumps(store, compress));
}

}  // namespace vantoli::binary_store
