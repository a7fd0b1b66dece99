// The waveform cache files against the array tools' own reader and writer (numpy), damaged and
// foreign entries, and the trim and clear of the folder.

#include "support/wait.h"
#include "vantoli/services/waveform/waveform_cache.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/child_process.h"
#include "support/qt_printers.h"

namespace vantoli {
namespace {

namespace fs = std::filesystem;
namespace wc = waveform_cache;

// The Python that has numpy (the distribution's, which the test dependencies install).
QString numpy_python() {
    for (const QString& exe : {QString("/usr/bin/python3"), QString("python3")})
        if (QProcess::execute(exe, {"-c", "import numpy"}) == 0) return exe;
    return {};
}

// Runs a Python script with numpy in `dir`; returns what it prints.
QString run_python(const QString& dir, const QString& script) {
    const QString exe = numpy_python();
    if (exe.isEmpty()) {
        ADD_FAILURE() << "python3 with numpy is missing (scripts/install-deps.sh installs it)";
        return {};
    }
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(exe, {"-c", "import numpy as np, zipfile, io, sys\n" + script});
    p.waitForFinished(HANG_GUARD_MS);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QByteArray read_file(const fs::path& p) {
    QFile f(QString::fromStdString(p.string()));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << p;
    return f.readAll();
}

void write_file(const fs::path& p, std::size_t size) {
    std::ofstream(p, std::ios::binary) << std::string(size, 'w');
}

class WaveformCacheTest : public ::testing::Test {
protected:
    QTemporaryDir tmp;
    fs::path dir{tmp.path().toStdString()};
};

TEST_F(WaveformCacheTest, ArrayMembersMatchTheArrayToolsOwnBytes) {
    run_python(tmp.path(),
               "for n in (0, 1, 2048, 8192, 123456):\n"
               "    np.save('f%d.npy' % n, np.arange(n, dtype='<f4') / 7)\n"
               "np.save('scalar.npy', np.array(-90061, dtype='<i8'))\n");
    for (std::size_t n : {0u, 1u, 2048u, 8192u, 123456u}) {
        std::vector<float> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) / 7;
        const QByteArray ours = wc::encode_npy_f32(v);
        EXPECT_EQ(ours, read_file(dir / ("f" + std::to_string(n) + ".npy"))) << n;
        if (n == 2048 || n == 8192) {
            EXPECT_EQ(ours.indexOf('\n'), 127) << "a 118-byte header";
        }
    }
    EXPECT_EQ(wc::encode_npy_i64_scalar(-90061), read_file(dir / "scalar.npy"));
}

TEST_F(WaveformCacheTest, OurEntriesLoadInTheArrayTools) {
    std::vector<float> mins(2048), maxs(2048);
    for (int i = 0; i < 2048; ++i) {
        mins[i] = -0.001f * i;
        maxs[i] = 0.0005f * i;
    }
    const fs::path file = wc::entry_path(dir, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(file.filename(), "wave_0123456789abcdef0123456789abcdef.npz");
    wc::save_file(file, mins, maxs, 8000);
    const QString out = run_python(
        tmp.path(),
        "z = zipfile.ZipFile('" + QString::fromStdString(file.filename().string()) + "')\n"
        "print([(i.filename, i.compress_type) for i in z.infolist()])\n"
        "d = np.load('" + QString::fromStdString(file.filename().string()) + "')\n"
        "print(d['min_values'].dtype, d['min_values'].shape, d['max_values'].dtype, d['duration_ms'].dtype,"
        " d['duration_ms'].shape, int(d['duration_ms']))\n"
        "print(float(d['min_values'][2047]), float(d['max_values'][1000]))\n");
    const QStringList lines = out.split('\n');
    ASSERT_EQ(lines.size(), 3) << out.toStdString();
    EXPECT_EQ(lines[0], "[('min_values.npy', 8), ('max_values.npy', 8), ('duration_ms.npy', 8)]");
    EXPECT_EQ(lines[1], "float32 (2048,) float32 int64 () 8000");
    const QStringList values = lines[2].split(' ');
    EXPECT_EQ(values.value(0).toDouble(), static_cast<double>(mins[2047]));
    EXPECT_EQ(values.value(1).toDouble(), static_cast<double>(maxs[1000]));

    const auto back = wc::load_file(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->mins, mins);
    EXPECT_EQ(back->maxs, maxs);
    EXPECT_EQ(back->duration_ms, 8000);
}

TEST_F(WaveformCacheTest, ForeignArchivesAreConvertedOrMissed) {
    run_python(tmp.path(),
               "a = np.linspace(-1, 1, 100)\n"
               // 8-byte floats and a 4-byte integer duration
               "np.savez_compressed('wave_f8.npz', min_values=a, max_values=a + 1, duration_ms=np.int32(4321))\n"
               // no duration; stored, not deflated; integer points
               "np.savez('wave_nodur.npz', min_values=np.arange(5, dtype='<i8'), max_values=np.arange(5, dtype='<u4'))\n"
               // unequal lengths are the view's to clip
               "np.savez_compressed('wave_uneven.npz', min_values=np.zeros(3, 'f4'), max_values=np.ones(5, 'f4'), duration_ms=np.float64(12.9))\n"
               // misses
               "np.savez_compressed('wave_obj.npz', min_values=np.array([1, 'a'], dtype=object), max_values=a, duration_ms=1)\n"
               "np.savez_compressed('wave_nomax.npz', min_values=a, duration_ms=1)\n"
               "np.savez_compressed('wave_2d.npz', min_values=np.zeros((2, 2), 'f4'), max_values=np.zeros((2, 2), 'f4'))\n"
               "np.savez_compressed('wave_f2.npz', min_values=a.astype('f2'), max_values=a.astype('f2'))\n"
               "np.savez_compressed('wave_big.npz', min_values=np.zeros(300000, 'f4'), max_values=a)\n"
               "np.savez_compressed('wave_be.npz', min_values=a.astype('>f4'), max_values=a.astype('>f4'))\n"
               "np.savez_compressed('wave_nan.npz', min_values=a, max_values=a, duration_ms=np.float64('nan'))\n"
               "np.savez_compressed('wave_dur2.npz', min_values=a, max_values=a, duration_ms=np.arange(2))\n"
               // a header that claims 2**40 points over a few bytes of data
               "hdr = \"{'descr': '<f4', 'fortran_order': False, 'shape': (1099511627776,), }\"\n"
               "hdr = hdr + ' ' * (117 - len(hdr)) + '\\n'\n"
               "npy = b'\\x93NUMPY\\x01\\x00' + len(hdr).to_bytes(2, 'little') + hdr.encode() + b'\\0' * 64\n"
               "with zipfile.ZipFile('wave_huge.npz', 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "    z.writestr('min_values.npy', npy)\n"
               "    z.writestr('max_values.npy', npy)\n"
               "open('wave_empty.npz', 'wb').close()\n"
               "open('wave_text.npz', 'w').write('not an archive at all')\n"
               "import os; os.mkdir('wave_dir.npz')\n");
    const auto f8 = wc::load_file(dir / "wave_f8.npz");
    ASSERT_TRUE(f8);
    ASSERT_EQ(f8->mins.size(), 100u);
    EXPECT_EQ(f8->mins.front(), -1.0f);
    EXPECT_EQ(f8->maxs.back(), 2.0f);
    EXPECT_EQ(f8->duration_ms, 4321);
    const auto nodur = wc::load_file(dir / "wave_nodur.npz");
    ASSERT_TRUE(nodur);
    EXPECT_EQ(nodur->mins, (std::vector<float>{0, 1, 2, 3, 4}));
    EXPECT_EQ(nodur->maxs, (std::vector<float>{0, 1, 2, 3, 4}));
    EXPECT_EQ(nodur->duration_ms, 0);
    const auto uneven = wc::load_file(dir / "wave_uneven.npz");
    ASSERT_TRUE(uneven);
    EXPECT_EQ(uneven->mins.size(), 3u);
    EXPECT_EQ(uneven->maxs.size(), 5u);
    EXPECT_EQ(uneven->duration_ms, 12);
    for (const char* miss : {"wave_obj.npz", "wave_nomax.npz", "wave_2d.npz", "wave_f2.npz", "wave_big.npz",
                             "wave_be.npz", "wave_nan.npz", "wave_dur2.npz", "wave_huge.npz", "wave_empty.npz",
                             "wave_text.npz", "wave_dir.npz", "wave_gone.npz"})
        EXPECT_FALSE(wc::load_file(dir / miss)) << miss;
    EXPECT_TRUE(fs::exists(dir / "wave_text.npz")) << "a miss leaves the file alone";
}

TEST_F(WaveformCacheTest, DamagedArchiveBytesAreMissed) {
    const QByteArray good = wc::encode_npz({0.5f, -0.5f}, {1.0f, 0.25f}, 77);
    ASSERT_TRUE(wc::decode_npz(good));
    // Cut at every length, and with single bytes flipped: never accepted with other values.
    for (qsizetype n = 0; n < good.size(); n += 7) EXPECT_FALSE(wc::decode_npz(good.left(n))) << n;
    for (qsizetype i = 0; i < good.size(); i += 3) {
        QByteArray bad = good;
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
        const auto e = wc::decode_npz(bad);
        if (e) {
            // Only bytes that carry nothing (times, the comment of the archive) may change.
            EXPECT_EQ(e->mins, (std::vector<float>{0.5f, -0.5f})) << i;
            EXPECT_EQ(e->maxs, (std::vector<float>{1.0f, 0.25f})) << i;
            // A damaged member name is a missing duration, which reads as 0.
            EXPECT_TRUE(e->duration_ms == 77 || e->duration_ms == 0) << i;
        }
    }
}

TEST_F(WaveformCacheTest, TrimDeletesTheOldestUntilTheFolderFits) {
    const auto at = [&](const char* name, std::size_t size, int age_sec) {
        write_file(dir / name, size);
        fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_sec));
    };
    at("wave_a.npz", 600000, 300);
    at("wave_b.npz", 448576, 200);  // with a: exactly 1 MiB
    at("other.npz", 5000000, 900);  // not the cache's
    at("wave_c.txt", 5000000, 900);
    fs::create_directory(dir / "wave_sub.npz");

    wc::enforce_limit(dir, 0);
    wc::enforce_limit(dir, -3);
    wc::enforce_limit(dir, 1);
    EXPECT_TRUE(fs::exists(dir / "wave_a.npz")) << "at the limit nothing goes";
    EXPECT_TRUE(fs::exists(dir / "wave_b.npz"));

    at("wave_c.npz", 1, 100);  // one byte over: the oldest goes
    wc::enforce_limit(dir, 1);
    EXPECT_FALSE(fs::exists(dir / "wave_a.npz"));
    EXPECT_TRUE(fs::exists(dir / "wave_b.npz"));
    EXPECT_TRUE(fs::exists(dir / "wave_c.npz"));

    at("wave_d.npz", 2 * 1048576, 0);  // larger than the whole limit: goes though newest,
    wc::enforce_limit(dir, 1);          // after every older entry
    EXPECT_FALSE(fs::exists(dir / "wave_b.npz"));
    EXPECT_FALSE(fs::exists(dir / "wave_c.npz"));
    EXPECT_FALSE(fs::exists(dir / "wave_d.npz"));
    EXPECT_TRUE(fs::exists(dir / "other.npz"));
    EXPECT_TRUE(fs::exists(dir / "wave_c.txt"));
    EXPECT_TRUE(fs::is_directory(dir / "wave_sub.npz"));

    at("wave_e.npz", 10, 0);
    at("wave_f.npz", 10, 0);
    // What writes cut off before their rename left beside the entries, and look-alikes that are
    // no entry's.
    at(".wave_e.npz.0a1b2c3d4e.tmp", 10, 0);
    at(".wave_g.npz.zzzzzzzzzz.tmp", 10, 0);
    at(".other.npz.0a1b2c3d4e.tmp", 10, 0);
    at(".wave_h.npz.short.tmp", 10, 0);
    wc::clear(dir);
    EXPECT_FALSE(fs::exists(dir / "wave_e.npz"));
    EXPECT_FALSE(fs::exists(dir / "wave_f.npz"));
    EXPECT_FALSE(fs::exists(dir / ".wave_e.npz.0a1b2c3d4e.tmp"));
    EXPECT_FALSE(fs::exists(dir / ".wave_g.npz.zzzzzzzzzz.tmp"));
    EXPECT_TRUE(fs::exists(dir / ".other.npz.0a1b2c3d4e.tmp"));
    EXPECT_TRUE(fs::exists(dir / ".wave_h.npz.short.tmp"));
    EXPECT_TRUE(fs::is_directory(dir / "wave_sub.npz")) << "the clear cannot delete a folder and goes on";
    EXPECT_TRUE(fs::exists(dir / "other.npz"));
    EXPECT_TRUE(fs::exists(dir / "wave_c.txt"));
    wc::clear(dir / "missing");  // an unlistable folder is no failure
    wc::enforce_limit(dir / "missing", 1);
}

TEST_F(WaveformCacheTest, SaveReplacesAnEntryAndReportsAFolderItCannotMake) {
    const fs::path file = wc::entry_path(dir, "x");
    std::ofstream(file) << "junk that is no archive";
    EXPECT_FALSE(wc::load_file(file));
    wc::save_file(file, {1.0f}, {2.0f}, 5);
    const auto e = wc::load_file(file);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->maxs, std::vector<float>{2.0f});
    // A folder removed meanwhile is made again; one that cannot be made is reported.
    wc::save_file(dir / "gone" / "wave_y.npz", {1.0f}, {2.0f}, 5);
    EXPECT_TRUE(wc::load_file(dir / "gone" / "wave_y.npz"));
    EXPECT_THROW(wc::save_file(file / "wave_y.npz", {1.0f}, {2.0f}, 5), std::exception);
}

// A save the disk cuts short (a full disk, or the process killed in the middle of its write;
// here a file size limit in a child process) leaves the entry it was replacing whole, and no
// half-written file for a later lookup or trim to meet.
TEST_F(WaveformCacheTest, ASaveCutShortKeepsThePreviousEntry) {
    const fs::path file = wc::entry_path(dir, "0123456789abcdef0123456789abcdef");
    wc::save_file(file, {-0.5f, -0.25f}, {0.5f, 0.25f}, 1234);
    std::vector<float> mins(8192), maxs(8192);
    std::uint32_t seed = 12345;
    for (std::size_t i = 0; i < mins.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;  // noise, so the archive stays large once deflated
        mins[i] = -float(seed >> 8) / float(1 << 24);
        maxs[i] = float(seed & 0xFFFFFF) / float(1 << 24);
    }
    ASSERT_GT(wc::encode_npz(mins, maxs, 99).size(), 32 * 1024);
    const int code = run_in_child_with_file_limit(16 * 1024, [&] {
        try {
            wc::save_file(file, mins, maxs, 99);
        } catch (const std::exception&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(code, 1) << "the failed save is reported";
    const auto kept = wc::load_file(file);
    ASSERT_TRUE(kept) << "the previous entry was torn";
    EXPECT_EQ(kept->mins, (std::vector<float>{-0.5f, -0.25f}));
    EXPECT_EQ(kept->duration_ms, 1234);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1) << "a temporary was left behind";

    wc::save_file(file, mins, maxs, 99);
    const auto replaced = wc::load_file(file);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->maxs, maxs);
}

}  // namespace
}  // namespace vantoli
