#include "vantoli/backend/ffav/audio_packets.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <cmath>
#include <optional>
#include <vector>

namespace vantoli {
namespace {

struct PaddingCase {
    const char* name;
    std::optional<std::int64_t> source_size;
    std::int64_t position;
    std::int64_t size;
    std::size_t data_len;
    int nonzero_at;  // -1: all zero
    bool expected;
};

TEST(ZeroPaddingAtEof, TellsPaddingFromCorruption) {
    const PaddingCase cases[] = {
        {"tail of zeros", 1000, 900, 100, 100, -1, true},
        {"one non-zero byte", 1000, 900, 100, 100, 57, false},
        {"ends one byte early", 1000, 899, 100, 100, -1, false},
        {"claims to reach beyond the end", 1000, 950, 100, 100, -1, true},
        {"unknown size none", std::nullopt, 900, 100, 100, -1, false},
        {"unknown size zero", 0, 900, 100, 100, -1, false},
        {"unknown position", 1000, -1, 100, 100, -1, false},
        {"empty packet", 1000, 1000, 0, 0, -1, false},
        {"data shorter than size", 1000, 900, 100, 99, -1, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> data(c.data_len, 0);
        if (c.nonzero_at >= 0) data[c.nonzero_at] = 1;
        EXPECT_EQ(is_zero_padding_at_eof(c.position, c.size, data.data(), data.size(), c.source_size),
                  c.expected)
            << c.name;
    }
}

TEST(ZeroPaddingAtEof, ReadsAnFfmpegPacket) {
    AVPacket* pkt = av_packet_alloc();
    ASSERT_EQ(av_new_packet(pkt, 100), 0);
    std::fill(pkt->data, pkt->data + 100, 0);
    pkt->pos = 900;
    EXPECT_TRUE(is_zero_padding_at_eof(pkt, 1000));
    pkt->data[99] = 0x7f;
    EXPECT_FALSE(is_zero_padding_at_eof(pkt, 1000));
    EXPECT_FALSE(is_zero_padding_at_eof(nullptr, 1000));
    av_packet_free(&pkt);
}

// A run of rejected packets, measured the first way both its ends allow: by time, else by the
// place in the input and its byte rate, else by count. Each case feeds packets until the stretch
// is too long; the packet that made it so is the one expected.
TEST(UndecodablePackets, MeasuresAStretchByTimeElsePlaceElseCount) {
    struct Case {
        const char* name;
        AVRational time_base;
        double bytes_per_sec;
        bool timed, placed;
        bool backwards;  // times run backwards after the first packet
        int expected;    // the packet (from 1) that ends a stretch over the bound
    };
    // 20 ms packets of 100 bytes; 60 s = 3000 packets; 1000 bytes a second: 60 s = 600 packets.
    const Case cases[] = {
        {"by time", {1, 1000}, 1000.0, true, true, false, 3001},
        {"by place, no times", {1, 1000}, 1000.0, false, true, false, 601},
        {"by place, times running backwards", {1, 1000}, 1000.0, true, true, true, 601},
        {"by count, no byte rate", {0, 1}, 0.0, false, true, false, 3001},
        {"by count, neither time nor place", {1, 1000}, 1000.0, false, false, false, 3001},
    };
    AVPacket* pkt = av_packet_alloc();
    for (const auto& c : cases) {
        UndecodablePackets u(c.time_base, c.bytes_per_sec);
        int ended_at = 0;
        for (int i = 0; i < 10000 && !ended_at; ++i) {
            pkt->pts = pkt->dts = c.timed ? (c.backwards && i > 0 ? 5000 - i : 5000 + 20 * i) : AV_NOPTS_VALUE;
            pkt->duration = c.timed ? 20 : 0;
            pkt->pos = c.placed ? 7000 + 100 * i : -1;
            pkt->size = 100;
            if (u.rejected(pkt, AVERROR_INVALIDDATA)) ended_at = i + 1;
        }
        EXPECT_EQ(ended_at, c.expected) << c.name;
        EXPECT_EQ(u.passed_over(), ended_at) << c.name;
        EXPECT_TRUE(u.nothing_decoded()) << c.name;
        EXPECT_EQ(u.first_error(), AVERROR_INVALIDDATA) << c.name;
        EXPECT_DOUBLE_EQ(u.first_at_sec(), c.timed ? 5.0 : -1.0) << c.name;
    }
    av_packet_free(&pkt);
}

// A decoded frame ends a stretch, and so does a seek: the time between them is no hole. The
// count of packets passed over goes on.
TEST(UndecodablePackets, ADecodedFrameOrASeekEndsTheStretch) {
    AVPacket* pkt = av_packet_alloc();
    pkt->size = 100;
    for (const bool by_seek : {false, true}) {
        UndecodablePackets u({1, 1000}, 0.0);
        std::int64_t ts = 0;
        bool too_long = false;
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 2000; ++i, ts += 20) {
                pkt->pts = pkt->dts = ts;
                pkt->duration = 20;
                too_long = too_long || u.rejected(pkt, AVERROR_INVALIDDATA);
            }
            EXPECT_NEAR(u.stretch_sec(), 40.0, 1e-9);
            if (by_seek) {
                u.moved();
                ts += 100000;
            } else {
                for (int f = 0; f < kSoundRunFrames; ++f) u.decoded();
            }
            EXPECT_EQ(u.stretch_sec(), 0.0);
        }
        EXPECT_FALSE(too_long) << (by_seek ? "seeks" : "decoded frames");
        EXPECT_EQ(u.passed_over(), 6000);
        EXPECT_EQ(u.nothing_decoded(), by_seek);
    }
    av_packet_free(&pkt);
}

// Lone frames among rejected packets are the decoder's guesses at damaged bytes: each ends the
// stretch the bound is about, but the input since the decoder last decoded a run of frames is
// counted on across them, and a source with no such run has decoded nothing. A run ends it.
TEST(UndecodablePackets, OnlyARunOfFramesIsSoundAgain) {
    AVPacket* pkt = av_packet_alloc();
    pkt->size = 100;
    pkt->duration = 20;
    UndecodablePackets u({1, 1000}, 0.0);
    std::int64_t ts = 0;
    const auto reject = [&](int n) {
        for (int i = 0; i < n; ++i, ts += 20) {
            pkt->pts = pkt->dts = ts;
            EXPECT_FALSE(u.rejected(pkt, AVERROR_INVALIDDATA));
        }
    };
    // Ten seconds of rejected packets, a lone frame after each second of them.
    for (int s = 0; s < 10; ++s) {
        reject(50);
        u.decoded();
        ts += 20;
        EXPECT_EQ(u.stretch_sec(), 0.0);
    }
    EXPECT_TRUE(u.nothing_decoded());
    // From the first rejected packet to the end of the last, the lone frames among them.
    EXPECT_NEAR(u.since_sound_sec(), 10 * 51 * 0.02 - 0.02, 1e-9);
    for (int f = 0; f < kSoundRunFrames; ++f) u.decoded();
    EXPECT_FALSE(u.nothing_decoded());
    EXPECT_EQ(u.since_sound_sec(), 0.0);
    // Rejected packets after the run are counted afresh.
    reject(100);
    EXPECT_NEAR(u.since_sound_sec(), 2.0, 1e-9);
    av_packet_free(&pkt);
}

// A read error of the demuxer counts as input passed over at the input's place, measured by its
// bytes; one that fails again where the last one did, with no packet read between, ends the
// source however short the stretch is: the demuxer would for good.
TEST(UndecodablePackets, ReadErrorsAreMeasuredByThePlaceTheInputReached) {
    {
        // 1000 bytes a second: read errors 64 KiB apart pass over 65.5 s by the second.
        UndecodablePackets u({1, 1000}, 1000.0);
        int ended_at = 0;
        for (int i = 0; i < 20 && !ended_at; ++i)
            if (u.read_failed(5000 + 65536LL * i, AVERROR_INVALIDDATA)) ended_at = i + 1;
        EXPECT_EQ(ended_at, 2);
        EXPECT_EQ(u.passed_over(), 2);
        EXPECT_EQ(u.first_error(), AVERROR_INVALIDDATA);
    }
    {
        UndecodablePackets u({1, 1000}, 1000.0);
        EXPECT_FALSE(u.read_failed(5000, AVERROR_INVALIDDATA));
        u.packet_read();
        EXPECT_FALSE(u.read_failed(5000, AVERROR_INVALIDDATA)) << "a packet came between";
        EXPECT_TRUE(u.read_failed(5000, AVERROR_INVALIDDATA)) << "stuck at one place";
    }
}

// Samples that no sound stream holds mark a frame as damaged; integer samples, and floats within a
// few dB over full scale (a lossy decoder's overshoot on a loud master), do not.
TEST(DamagedFrame, TellsMadeUpSamplesFromLoudOnes) {
    const struct {
        const char* name;
        AVSampleFormat format;
        double sample;
        bool damaged;
    } cases[] = {
        {"float at full scale", AV_SAMPLE_FMT_FLTP, 1.0, false},
        {"float overshooting a little", AV_SAMPLE_FMT_FLTP, -1.4, false},
        {"float a thousand times over", AV_SAMPLE_FMT_FLTP, 1761.0, true},
        {"float not a number", AV_SAMPLE_FMT_FLTP, std::nan(""), true},
        {"interleaved float far over", AV_SAMPLE_FMT_FLT, -9.0, true},
        {"double far over", AV_SAMPLE_FMT_DBLP, 4.0, true},
        {"16-bit at full scale", AV_SAMPLE_FMT_S16, 32767.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AVFrame* f = av_frame_alloc();
        f->format = c.format;
        f->nb_samples = 64;
        av_channel_layout_default(&f->ch_layout, 2);
        ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
        ASSERT_EQ(av_samples_set_silence(f->extended_data, 0, f->nb_samples, 2, c.format), 0);
        // One sample of the second channel, in the middle.
        const int planar = av_sample_fmt_is_planar(c.format);
        const int at = planar ? 32 : 32 * 2 + 1;
        std::uint8_t* plane = f->extended_data[planar ? 1 : 0];
        switch (c.format) {
            case AV_SAMPLE_FMT_FLTP:
            case AV_SAMPLE_FMT_FLT: reinterpret_cast<float*>(plane)[at] = static_cast<float>(c.sample); break;
            case AV_SAMPLE_FMT_DBLP: reinterpret_cast<double*>(plane)[at] = c.sample; break;
            default: reinterpret_cast<std::int16_t*>(plane)[at] = static_cast<std::int16_t>(c.sample); break;
        }
        EXPECT_EQ(is_damaged_frame(f), c.damaged);
        if (!c.damaged) {
            f->decode_error_flags = FF_DECODE_ERROR_INVALID_BITSTREAM;
            EXPECT_TRUE(is_damaged_frame(f)) << "flagged by its decoder";
        }
        av_frame_free(&f);
    }
}

}  // namespace
}  // namespace vantoli
