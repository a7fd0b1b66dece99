// The safe FFmpeg open: no text can make FFmpeg use another protocol than its source needs.
#include "vantoli/backend/ffav/ffmpeg_io.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "vantoli/backend/ffav/engine_cache_input.h"

namespace vantoli {
namespace {

// The path stands in single quotes for the shell, so a name with a pipe sign works but one with a
// single quote would not. A failed ASSERT here leaves only this helper; the calling test is marked
// as failed and runs on.
void make_tone(const std::string& path, double seconds, int freq = 440) {
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=frequency=" +
                            std::to_string(freq) + ":sample_rate=48000:duration=" +
                            std::to_string(seconds) + " -f wav '" + path + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// FFmpeg gives the duration of a container in microseconds: 500000 becomes 0.5.
double duration_of(FfmpegInput& in) { return in.ctx()->duration / 1000000.0; }

// Names that begin like FFmpeg's concat or subfile protocols count as local files and get only
// "file". An HTTP address also needs the protocols beneath it and those a redirect to HTTPS would
// use. Leading spaces and capitals in the scheme make no difference.
TEST(FfmpegSafeOpen, ProtocolWhitelistFollowsTheSource) {
    const struct {
        const char* source;
        const char* whitelist;
    } cases[] = {
        {"/books/one.mp3", "file"},
        {"relative/one.mp3", "file"},
        {"concat:/a.mp3|/b.mp3", "file"},
        {"subfile,,start,0,end,10,,:/a.mp3", "file"},
        {"file:///books/one.mp3", "file"},
        {"http://127.0.0.1/a.mp3", "http,https,tcp,tls,crypto"},
        {"  HTTPS://example.invalid/a.mp3", "http,https,tcp,tls,crypto"},
        {"tcp://127.0.0.1:9", "tcp"},
    };
    for (const auto& c : cases) EXPECT_EQ(ffmpeg_protocol_whitelist(c.source), c.whitelist) << c.source;
}

TEST(FfmpegSafeOpen, LocalSourcesBecomeAbsoluteFileAddresses) {
    const std::string cwd = std::filesystem::current_path().string();
    EXPECT_EQ(ffmpeg_open_url("/books/one.mp3"), "file:/books/one.mp3");
    // The relative name is joined to the working directory with its colon and pipe untouched;
    // after the "file:" prefix FFmpeg reads the remainder as a plain path.
    EXPECT_EQ(ffmpeg_open_url("concat:a.mp3|b.mp3"), "file:" + cwd + "/concat:a.mp3|b.mp3");
    // A file address is percent-decoded on the way, so %20 becomes a real space.
    EXPECT_EQ(ffmpeg_open_url("file:///books/a%20b.mp3"), "file:/books/a b.mp3");
    EXPECT_EQ(ffmpeg_open_url("http://127.0.0.1/a.mp3"), "http://127.0.0.1/a.mp3");
}

// A relative name that reads like a protocol opens the file of that very name.
TEST(FfmpegSafeOpen, ProtocolLikeNameOpensTheFileOfThatName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string d = dir.path().toStdString();
    make_tone(d + "/a.wav", 2.0);
    make_tone(d + "/concat:a.wav|a.wav", 0.5);
    // The working directory belongs to the whole process. It is put back before the ASSERT that
    // may leave the test, and EXPECT_NO_THROW keeps an exception from skipping that step.
    const QString old = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    std::unique_ptr<FfmpegInput> in;
    EXPECT_NO_THROW(in = FfmpegInput::open("concat:a.wav|a.wav", {}));
    QDir::setCurrent(old);
    ASSERT_TRUE(in);
    EXPECT_NEAR(duration_of(*in), 0.5, 0.01);  // not 4.0 s of two joined files
}

TEST(FfmpegSafeOpen, FailuresCarryFfmpegText) {
    QTemporaryDir dir;
    const std::string missing = dir.path().toStdString() + "/missing.mp3";
    try {
        FfmpegInput::open(missing, {});
        FAIL() << "opened a missing file";
    } catch (const FfmpegError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    // The sample rate probe reports the same failure as 0 and does not throw.
    EXPECT_EQ(ffmpeg_probe_sample_rate(missing, {}), 0);
}

// A byte source over a vector. The seekable flag is only reported: seek and size work the same
// without it. A negative fail_after means that reads never fail.
class MemoryInput : public EngineByteInput {
public:
    MemoryInput(std::vector<std::uint8_t> data, bool seekable, std::int64_t fail_after = -1)
        : _data(std::move(data)), _seekable(seekable), _fail_after(fail_after) {}
    std::int64_t read(std::uint8_t* buf, std::int64_t size) override {
        // The check looks at where a read starts, so one that begins before the limit may still
        // run past it, and the next one throws. With a limit of 0 the very first read fails.
        if (_fail_after >= 0 && _pos >= _fail_after) throw IoError("TLS error: unexpected eof while reading");
        // The last read is cut short and the one after it returns 0 for the end: with 100 bytes
        // and the position at 90, a request for 32 gives 10, then 0.
        const std::int64_t n = std::min<std::int64_t>(size, static_cast<std::int64_t>(_data.size()) - _pos);
        if (n <= 0) return 0;
        std::copy(_data.begin() + _pos, _data.begin() + _pos + n, buf);
        _pos += n;
        return n;
    }
    bool seekable() const override { return _seekable; }
    std::int64_t seek(std::int64_t offset, int whence) override {
        // A whence of 1 counts from the position, 2 from the end, and other values from the start.
        // The result is clamped to the data: with 100 bytes, seek(-10, 2) gives 90 and seek(20, 2)
        // gives 100.
        const std::int64_t base = whence == 1 ? _pos : whence == 2 ? static_cast<std::int64_t>(_data.size()) : 0;
        _pos = std::clamp<std::int64_t>(base + offset, 0, static_cast<std::int64_t>(_data.size()));
        return _pos;
    }
    std::int64_t size() const override { return static_cast<std::int64_t>(_data.size()); }

private:
    std::vector<std::uint8_t> _data;
    bool _seekable;
    std::int64_t _fail_after;
    std::int64_t _pos = 0;
};

// The file must exist, as file_size throws otherwise. The buffer is cut to what was really read.
std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::vector<std::uint8_t> out(std::filesystem::file_size(path));
    FILE* f = std::fopen(path.c_str(), "rb");
    const auto n = std::fread(out.data(), 1, out.size(), f);
    std::fclose(f);
    out.resize(n);
    return out;
}

TEST(FfmpegSafeOpen, CustomByteInputOpensWithAndWithoutSeeks) {
    QTemporaryDir dir;
    const std::string p = dir.path().toStdString() + "/a.wav";
    make_tone(p, 1.0);
    for (bool seekable : {true, false}) {
        // Each pass needs a fresh input, because the position left by the first open would carry
        // over.
        auto input = std::make_shared<MemoryInput>(file_bytes(p), seekable);
        auto in = FfmpegInput::open_bytes(input, "http://127.0.0.1/a.wav", {});
        ASSERT_TRUE(in);
        EXPECT_EQ(in->ctx()->streams[0]->codecpar->sample_rate, 48000);
        // A forward-only input tells its size all the same (the MP3 demuxer's duration needs it).
        EXPECT_EQ(in->io_size(), input->size());
    }
}

TEST(FfmpegSafeOpen, ByteInputFailureIsReportedWithItsText) {
    QTemporaryDir dir;
    const std::string p = dir.path().toStdString() + "/a.wav";
    make_tone(p, 1.0);
    // The failure limit of 0 makes the open itself fail, before a single byte is delivered.
    auto input = std::make_shared<MemoryInput>(file_bytes(p), true, 0);
    try {
        FfmpegInput::open_bytes(input, "http://127.0.0.1/a.wav", {});
        FAIL() << "opened a failing input";
    } catch (const FfmpegError& e) {
        // The text thrown inside the read has to survive the way through FFmpeg, which passes only
        // error numbers.
        EXPECT_STREQ(e.what(), "TLS error: unexpected eof while reading");
    }
}

// The time of the next packet of the audio stream after a seek; none at the end.
std::optional<double> next_packet_sec(FfmpegInput& in) {
    AVPacket* pkt = av_packet_alloc();
    std::optional<double> t;
    const int si = first_audio_stream_index(in.ctx());
    // Packets of other streams and those without a timestamp are skipped. A pts of 240000 with a
    // time base of 1/48000 gives 5.0 s.
    while (!t && av_read_frame(in.ctx(), pkt) >= 0) {
        if (pkt->stream_index == si && pkt->pts != AV_NOPTS_VALUE)
            t = static_cast<double>(pkt->pts) * av_q2d(in.ctx()->streams[si]->time_base);
        // The time is already computed, so the packet's data can be released on each pass, the
        // matching one included.
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return t;
}

// A FLAC file without a seek table, with a hole of zeros in its middle: FFmpeg's own search gives
// up where it probes the hole; the search by bytes lands at or shortly before every target, before
// the hole, in it and beyond it. An MP3, whose frames carry no time of their own, is refused.
TEST(FfmpegByteSearch, LandsAtOrBeforeTheTargetWhereFfmpegsSeekGivesUp) {
    QTemporaryDir dir;
    const std::string flac = dir.path().toStdString() + "/ramp.flac";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i aevalsrc=t/100:s=48000:d=60 -sample_fmt s32 '" +
                            flac + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(flac));
    {
        // Opening for both reading and writing keeps the existing content; writing alone would
        // truncate the file and leave no audio around the hole.
        std::fstream f(flac, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(size / 2);
        const std::vector<char> zeros(200000, 0);
        f.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    auto in = FfmpegInput::open(flac, {});
    const int si = first_audio_stream_index(in->ctx());
    const AVRational tb = in->ctx()->streams[si]->time_base;
    // The hole runs from about 30 s to about 40 s.
    const auto ts = [&](double sec) { return static_cast<std::int64_t>(sec / av_q2d(tb)); };
    // This is the precondition of the test: if FFmpeg's own seek reached 45 s, the checks below
    // would no longer show that the byte search does more.
    ASSERT_LT(av_seek_frame(in->ctx(), si, ts(45.0), AVSEEK_FLAG_BACKWARD), 0) << "FFmpeg's own seek now finds it";
    // All targets run on one open input, so each search starts from wherever the failed seek or
    // the packets read before it left the context.
    for (double target : {0.3, 5.0, 29.0, 35.0, 45.0, 59.5}) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(seek_by_byte_search(in->ctx(), si, ts(target)));
        const auto landed = next_packet_sec(*in);
        ASSERT_TRUE(landed.has_value());
        // Of the targets, only 35.0 lies in the hole and takes the loose check. No packets can be
        // found among the zeros, so the landing place may be well over 2 s early there.
        if (target < 29.5 || target > 42.0) {
            EXPECT_LE(*landed, target);
            EXPECT_GT(*landed, target - 2.0) << "a place close before the target";
        } else {
            EXPECT_LE(*landed, target) << "before the target: the decoder passes over the hole";
        }
    }

    const std::string mp3 = dir.path().toStdString() + "/tone.mp3";
    make_tone(dir.path().toStdString() + "/tone.wav", 20.0);
    const std::string enc = "ffmpeg -nostdin -loglevel error -y -i '" + dir.path().toStdString() + "/tone.wav' '" + mp3 + "'";
    ASSERT_EQ(std::system(enc.c_str()), 0) << enc;
    auto m = FfmpegInput::open(mp3, {});
    const int msi = first_audio_stream_index(m->ctx());
    // The target of 10 s lies well inside the 20 s tone, so the refusal cannot come from a target
    // out of range.
    EXPECT_FALSE(seek_by_byte_search(m->ctx(), msi, static_cast<std::int64_t>(10.0 / av_q2d(m->ctx()->streams[msi]->time_base))));
}

}  // namespace
}  // namespace vantoli
