#include "vantoli/services/storage/binary_store.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <limits>
#include <filesystem>
#include <iterator>

#include "support/child_process.h"
#include "vantoli/core/atomic_file.h"
#include "support/test_values.h"

namespace vantoli::binary_store {
namespace {


// Inflates a zlib stream, to compare compressed output by its content.
QByteArray inflate(const QByteArray& z) {
    QByteArray prefixed;
    const quint32 big = 1u << 20;
    prefixed.append(static_cast<char>((big >> 24) & 0xff));
    prefixed.append(static_cast<char>((big >> 16) & 0xff));
    prefixed.append(static_cast<char>((big >> 8) & 0xff));
    prefixed.append(static_cast<char>(big & 0xff));
    return qUncompress(prefixed + z);
}

TEST(BinaryStoreVarint, EncodesTheFoldedExamples) {
    const struct {
        std::int64_t n;
        const char* bytes;
    } cases[] = {{0, "00"},    {1, "02"},      {-1, "03"},     {2, "04"},     {-2, "05"},
                 {63, "7e"},   {64, "8001"},   {-64, "8101"},  {300, "d804"}, {1000, "d00f"}};
    for (const auto& c : cases) {
        EXPECT_EQ(_enc_varint(c.n).toHex(), QByteArray(c.bytes)) << c.n;
        const QByteArray b = test::hex(c.bytes);
        const auto [v, pos] = _dec_varint(b.constData(), static_cast<std::size_t>(b.size()), 0);
        EXPECT_EQ(v, c.n);
        EXPECT_EQ(pos, static_cast<std::size_t>(b.size()));
    }
}

TEST(BinaryStoreVarint, ExtremesRoundTripAndOverlongFails) {
    for (std::int64_t n : {std::numeric_limits<std::int64_t>::max(),
                           -std::numeric_limits<std::int64_t>::max(), std::int64_t{1} << 40}) {
        const QByteArray b = _enc_varint(n);
        EXPECT_LE(b.size(), 10);
        EXPECT_EQ(_dec_varint(b.constData(), static_cast<std::size_t>(b.size()), 0).first, n);
    }
    const struct {
        const char* bytes;
        const char* error;
    } bad[] = {
        {"", "unexpected EOF"},
        {"80", "unexpected EOF"},
        {"ffffffffffffffffff80", "varint too large"},  // tenth byte still continues
        {"ffffffffffffffffff", "unexpected EOF"},
    };
    for (const auto& c : bad) {
        const QByteArray b = test::hex(c.bytes);
        try {
            _dec_varint(b.constData(), static_cast<std::size_t>(b.size()), 0);
            ADD_FAILURE() << c.bytes;
        } catch (const DecodeError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.bytes;
        }
    }
    // Nine continuing bytes and a closing tenth are read; redundant groups are accepted.
    const QByteArray nine = test::hex("8080808080808080807f").left(9) + test::hex("01");
    EXPECT_EQ(_dec_varint(nine.constData(), 10, 0).second, 10u);
    const QByteArray redundant = test::hex("8000");
    EXPECT_EQ(_dec_varint(redundant.constData(), 2, 0).first, 0);
}

TEST(BinaryStoreFormat, ByteExactUncompressedFiles) {
    EXPECT_EQ(dumps({}, false).toHex(), QByteArray("425354310000"));
    EXPECT_EQ(dumps({{1, "hi"}}, false).toHex(), QByteArray("42535431000202046869"));
    // Count and lengths are folded like keys; keys are written in ascending order.
    EXPECT_EQ(dumps({{5, "abc"}, {-1, ""}, {0, "z"}}, false).toHex(),
              QByteArray("4253543100" "06" "0300" "00027a" "0a06616263"));
}

TEST(BinaryStoreFormat, CompressedFilesUseZlibLevelThree) {
    const QByteArray empty = dumps({});
    EXPECT_EQ(empty.left(5).toHex(), QByteArray("4253543101"));
    EXPECT_EQ(empty.mid(5, 2).toHex(), QByteArray("785e"));
    EXPECT_EQ(inflate(empty.mid(5)).toHex(), QByteArray("00"));
    const QByteArray one = dumps({{1, "hi"}});
    EXPECT_EQ(inflate(one.mid(5)).toHex(), QByteArray("0202046869"));
    EXPECT_EQ(loads(one), (Store{{1, "hi"}}));
    EXPECT_TRUE(loads(empty).empty());
}

TEST(BinaryStoreFormat, ReadsWhatTheWriterNeverWrites) {
    const struct {
        const char* file;
        Store expected;
    } cases[] = {
        {"425354310001", {}},                      // negative zero count
        {"42535431008000", {}},                    // redundant count group
        {"4253543102" "02" "04" "02" "61", {{2, "a"}}},        // flag bit 1 alone: not compressed
        {"4253543100" "04" "0a0261" "0200", {{5, "a"}, {1, ""}}},  // descending keys
        {"4253543100" "04" "020261" "020262", {{1, "b"}}},  // the last duplicate wins
        {"4253543100" "02" "030261" "7777", {{-1, "a"}}},   // negative key, trailing bytes ignored
    };
    for (const auto& c : cases) EXPECT_EQ(loads(test::hex(c.file)), c.expected) << c.file;
    // Flags 03: compressed, whatever the other bits say.
    QByteArray flags3 = dumps({{7, "x"}});
    flags3[4] = 0x03;
    EXPECT_EQ(loads(flags3), (Store{{7, "x"}}));
}

TEST(BinaryStoreFormat, MalformedFilesFailWithTheirText) {
    const struct {
        const char* file;
        const char* error;
    } cases[] = {
        {"", "bad magic"},
        {"42535431", "bad magic"},
        {"425354", "bad magic"},
        {"4253543200", "bad magic"},
        {"4253543100", "unexpected EOF"},
        {"425354310003", "negative count"},
        {"42535431000202", "unexpected EOF"},
        {"4253543100020203", "negative length"},
        {"42535431000202046869", nullptr},  // value ends exactly at the end: fine
        {"42535431000202066869", "truncated"},
        {"42535431000402046162", "unexpected EOF"},  // count 2, one record present
        {"4253543100040204616204066162", "truncated"},
    };
    for (const auto& c : cases) {
        try {
            loads(test::hex(c.file));
            EXPECT_EQ(c.error, nullptr) << c.file;
        } catch (const DecodeError& e) {
            ASSERT_NE(c.error, nullptr) << c.file << ": " << e.what();
            EXPECT_STREQ(e.what(), c.error) << c.file;
        }
    }
}

TEST(BinaryStoreFormat, BrokenCompressedBodyIsNotADecodeError) {
    QByteArray good = dumps({{1, QByteArray(1000, 'x')}});
    for (const QByteArray& bad : {test::hex("4253543101"), good.left(good.size() - 6), test::hex("4253543101ffff")}) {
        try {
            loads(bad);
            ADD_FAILURE() << bad.toHex().constData();
        } catch (const DecodeError&) {
            ADD_FAILURE() << "decode error for " << bad.toHex().constData();
        } catch (const DecompressError&) {
            // The error expected.
        }
    }
}

// The inflated section has a ceiling: a body that passes it is refused as a decompression error
// (not read in part, nor taken for a format fault); one that ends exactly at it is read whole.
TEST(BinaryStoreFormat, CompressedBodyPastItsCeilingIsRefused) {
    const Store store = {{1, QByteArray(100000, 'x')}, {2, "tail"}};
    const QByteArray blob = dumps(store);
    const auto section = static_cast<std::size_t>(dumps(store, false).size() - 5);
    EXPECT_EQ(loads(blob, section), store);
    // 8 MiB of zeros deflate to a few KiB.
    const QByteArray bomb = dumps({{1, QByteArray(8 << 20, '\0')}});
    ASSERT_LT(bomb.size(), 64 << 10);
    const struct {
        QByteArray body;
        std::size_t ceiling;
    } cases[] = {{blob, section - 1}, {bomb, 64 << 10}};
    for (const auto& c : cases) {
        try {
            loads(c.body, c.ceiling);
            ADD_FAILURE() << "read past a ceiling of " << c.ceiling;
        } catch (const DecodeError& e) {
            ADD_FAILURE() << "decode error: " << e.what();
        } catch (const DecompressError& e) {
            EXPECT_EQ(e.what(), "zlib: inflated data exceeds " + std::to_string(c.ceiling) + " bytes");
        }
    }
}

// The bytes write_store gives a file of `store`.
QByteArray checked_file(const Store& store, const Checks& known = {}) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/state.bin").toStdString();
    AtomicFileWriter out(path);
    write_store(out, store, known);
    out.commit();
    return read_file(path);
}

// Every one byte changed anywhere in a checked file is damage: of the file as a whole (its frame,
// the checks), or of the one blob it lies in, never a blob read as data. A change of the flags
// that only drops the checks leaves every blob as written.
TEST(BinaryStoreChecks, AnyChangedByteIsDamageNeverData) {
    const Store store = {{1, dumps({{7, "playlists"}})}, {2, R"({"position": 0.55})"}, {3, ""}, {-4, "negative"}};
    const QByteArray file = checked_file(store);
    ASSERT_EQ(file.left(5), QByteArray("BST1\x02", 5));
    const CheckedStore read = loads_checked(file);
    EXPECT_EQ(read.store, store);
    EXPECT_TRUE(read.damaged.empty());
    int whole = 0, one_blob = 0, unchanged = 0;
    for (qsizetype at = 0; at < file.size(); ++at) {
        for (const unsigned char flip : {0x01, 0x02, 0x10, 0x80, 0xff}) {
            QByteArray changed = file;
            changed[at] = static_cast<char>(changed[at] ^ flip);
            SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
            CheckedStore got;
            try {
                got = loads_checked(changed);
            } catch (const std::exception& e) {
                EXPECT_TRUE(is_damage(e)) << e.what();
                ++whole;
                continue;
            }
            if (!got.damaged.empty()) {
                EXPECT_EQ(got.damaged.size(), 1u);
                for (const auto& [key, blob] : got.store) {
                    if (!got.damaged.count(key)) {
                        EXPECT_EQ(blob, store.at(key)) << "key " << key;
                    }
                }
                ++one_blob;
                continue;
            }
            EXPECT_EQ(got.store, store);
            ++unchanged;
        }
    }
    EXPECT_GT(whole, 0);
    EXPECT_GT(one_blob, 0);
    EXPECT_GT(unchanged, 0) << "the flags bits every reader passes over";
}

// A check known for a blob that fails it is written as it is: the blob stays damage in the file.
// A file without the flag has no checks that hold: its check record is left out, unread.
TEST(BinaryStoreChecks, AKnownCheckIsKeptAndAFileWithoutTheFlagHasNone) {
    const Store store = {{1, "one"}, {2, "two"}};
    const QByteArray file = checked_file(store, {{2, check_of("the bytes it was written with")}});
    const CheckedStore read = loads_checked(file);
    EXPECT_EQ(read.damaged.size(), 1u);
    EXPECT_EQ(read.damaged.count(2), 1u);
    EXPECT_EQ(read.checks.at(1), check_of("one"));

    Store carried = loads(file);  // an earlier version: the check record is one more blob
    ASSERT_EQ(carried.count(CHECKS_KEY), 1u);
    carried[2] = "changed by an earlier version";
    const CheckedStore earlier = loads_checked(dumps(carried, false));
    EXPECT_TRUE(earlier.damaged.empty());
    EXPECT_TRUE(earlier.checks.empty());
    EXPECT_EQ(earlier.store, (Store{{1, "one"}, {2, "changed by an earlier version"}}));

    // The flag without a check record, or with one that names other records: the file is damaged.
    Store flagged = carried;
    flagged.erase(CHECKS_KEY);
    QByteArray missing = dumps(flagged, false);
    missing[4] = static_cast<char>(FLAG_CHECKED);
    EXPECT_THROW(loads_checked(missing), DecodeError);
    Store other = loads(file);
    other[9] = "a record no check names";
    QByteArray unnamed = dumps(other, false);
    unnamed[4] = static_cast<char>(FLAG_CHECKED);
    EXPECT_THROW(loads_checked(unnamed), DecodeError);
}

TEST(BinaryStoreFiles, AtomicWriteAndLoad) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/a/b/state.bin").toStdString();
    EXPECT_TRUE(load_store(path).empty());  // missing
    save_store(path, {{1, "one"}, {2, QByteArray(70000, '\0')}});
    EXPECT_EQ(load_store(path), (Store{{1, "one"}, {2, QByteArray(70000, '\0')}}));
    // Nothing but the state file is left in its folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);

    QFile f(QString::fromStdString(path.string()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.close();
    EXPECT_TRUE(load_store(path).empty());  // empty file
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("BST1");
    f.close();
    EXPECT_THROW(load_store(path), DecodeError);
    // A folder at the path is an error, not an empty store.
    EXPECT_THROW(load_store(tmp.path().toStdString()), IoError);
    EXPECT_THROW(read_file((tmp.path() + "/missing").toStdString()), IoError);
}

TEST(BinaryStoreFiles, FailedWriteKeepsTheOldFile) {
    QTemporaryDir tmp;
    const std::filesystem::path path = (tmp.path() + "/state.bin").toStdString();
    save_store(path, {{1, "kept"}});
    // A write the disk cuts short (here a file size limit in a child process) fails before the
    // rename: the old state stays whole and no temporary is left.
    QByteArray noise(512 * 1024, '\0');
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) >> 3);
    const int code = run_in_child_with_file_limit(64 * 1024, [&] {
        try {
            save_store(path, {{1, noise}}, false);
        } catch (const IoError&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(load_store(path), (Store{{1, "kept"}}));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

}  // namespace
}  // namespace vantoli::binary_store
