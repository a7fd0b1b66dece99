#include "vantoli/core/zlib_inflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vantoli {
namespace {

QByteArray compressed(const QByteArray& raw, int level = 6) {
    uLongf cap = compressBound(static_cast<uLong>(raw.size()));
    QByteArray out(static_cast<qsizetype>(cap), '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &cap,
                        reinterpret_cast<const Bytef*>(raw.constData()), static_cast<uLong>(raw.size()), level),
              Z_OK);
    out.resize(static_cast<qsizetype>(cap));
    return out;
}

// Bytes that compress poorly, so a stream spans many input pieces and output buffers.
QByteArray noise(qsizetype n) {
    QByteArray out(n, '\0');
    std::uint32_t x = 2463534242u;
    for (qsizetype i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x);
    }
    return out;
}

// Fed in pieces of any size (a stream past 4 GiB is fed the same way, in pieces below zlib's
// 32-bit counters), the output is the original, also when it ends exactly at the ceiling.
TEST(ZlibInflate, PiecesOfAnySizeGiveTheOriginal) {
    const QByteArray inputs[] = {QByteArray(), QByteArray("hi"), noise(300000),
                                 QByteArray(5 << 20, 'z') + noise(70000)};
    for (const QByteArray& raw : inputs) {
        const QByteArray z = compressed(raw);
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, ZLIB_INFLATE_PIECE}) {
            SCOPED_TRACE("size " + std::to_string(raw.size()) + ", piece " + std::to_string(piece));
            EXPECT_EQ(zlib_inflate(z.constData(), static_cast<std::size_t>(z.size()),
                                   static_cast<std::size_t>(raw.size()), piece),
                      raw);
        }
    }
}

// The room the result keeps follows what was inflated, not a guess from the input: an
// incompressible body, whose stream is as long as it, keeps no room it never used.
TEST(ZlibInflate, TheResultKeepsLittleMoreRoomThanItHolds) {
    for (const QByteArray& raw : {noise(1 << 20), QByteArray(5 << 20, 'z') + noise(70000)}) {
        const QByteArray out = zlib_inflate(compressed(raw), std::size_t{1} << 30);
        ASSERT_EQ(out, raw);
        EXPECT_LE(out.capacity(), 2 * out.size()) << raw.size();
    }
}

TEST(ZlibInflate, OutputPastTheCeilingIsRefused) {
    // 64 MiB of zeros deflate to about 64 KiB: refused at the ceiling, not after inflating all.
    const QByteArray bomb = compressed(QByteArray(64 << 20, '\0'), 9);
    ASSERT_LT(bomb.size(), 1 << 20);
    EXPECT_THROW(zlib_inflate(bomb, 1 << 20), InflateError);
    const QByteArray z = compressed(noise(100000));
    EXPECT_THROW(zlib_inflate(z, 99999), InflateError);
    EXPECT_THROW(zlib_inflate(compressed(QByteArray("x")), 0), InflateError);
    EXPECT_EQ(zlib_inflate(compressed(QByteArray()), 0), QByteArray());
}

TEST(ZlibInflate, DamagedStreamsFailAndTrailingBytesAreIgnored) {
    const QByteArray z = compressed(noise(50000));
    QByteArray flipped = z;
    flipped[z.size() / 2] = static_cast<char>(flipped[z.size() / 2] ^ 0x55);
    QByteArray bad_check = z;
    bad_check[z.size() - 1] = static_cast<char>(bad_check[z.size() - 1] ^ 1);
    const QByteArray damaged[] = {QByteArray(), QByteArray("\x78", 1), z.left(z.size() - 1), z.left(z.size() / 2),
                                  flipped, bad_check, QByteArray("not zlib at all")};
    for (const QByteArray& d : damaged) {
        SCOPED_TRACE(d.left(16).toHex().toStdString());
        EXPECT_THROW(zlib_inflate(d, 1 << 20), InflateError);
        EXPECT_THROW(zlib_inflate(d.constData(), static_cast<std::size_t>(d.size()), 1 << 20, 3), InflateError);
    }
    EXPECT_EQ(zlib_inflate(compressed("abc") + "trailing", 3), QByteArray("abc"));
}

}  // namespace
}  // namespace vantoli
