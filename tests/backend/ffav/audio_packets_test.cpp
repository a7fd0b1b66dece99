#include "vantoli/backend/ffav/audio_packets.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantoli
