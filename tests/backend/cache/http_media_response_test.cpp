/*
 * Checks how response headers alone decide whether a media source is finite, live or neither, and
 * which size and audio figures come with it. Each table row goes through
 * classify_http_media_response and is compared as a whole profile, so a stray extra value fails
 * too. Later checks cover cacheability and the number helpers, where 0 stands for an absent or
 * unusable value.
 */
#include <gtest/gtest.h>

#include "vantoli/backend/cache/media_source.h"

namespace vantoli {
namespace {

using K = HttpMediaSourceKind;

TEST(HttpMediaResponse, ClassifiesByHeadersAlone) {
    // Members left out of want take their defaults, so {} expects the profile of a response that
    // says nothing useful.
    struct Case {
        const char* what;
        HttpHeaderList headers;
        HttpMediaSourceProfile want;
    };
    // Live markers outrank a content range, which outranks a length. Byte positions start at 0, so
    // "0-100/100" is rejected: the last byte of 100 is 99. An icy-br up to 9999 counts as kbit and
    // is multiplied by 1000, while 10000 is already in bits. A present but unreadable icy-br still
    // blocks the audio info bitrate; for the sample rate, an empty value falls back to icy-sr but
    // an explicit 0 does not.
    const std::vector<Case> cases = {
        {"no headers", {}, {}},
        {"content range, capital unit, odd name case",
         {{"CoNtEnT-RaNgE", "BYTES 0-99/100"}},
         {K::FINITE, 100, true}},
        {"one byte", {{"Content-Range", "bytes 0-0/1"}}, {K::FINITE, 1, true}},
        {"last byte equals total", {{"Content-Range", "bytes 0-100/100"}}, {}},
        {"last before first", {{"Content-Range", "bytes 50-10/100"}}, {}},
        {"unknown total", {{"Content-Range", "bytes 0-99/*"}}, {}},
        {"equals sign", {{"Content-Range", "bytes=0-99/100"}}, {}},
        {"range wins over length",
         {{"Content-Length", "5"}, {"Content-Range", " bytes 0-4/300000 "}},
         {K::FINITE, 300000, true}},
        {"length only", {{"Content-Length", "1000"}}, {K::FINITE, 1000, false}},
        {"length zero", {{"Content-Length", "0"}}, {}},
        {"length negative", {{"Content-Length", "-5"}}, {}},
        {"length fraction", {{"Content-Length", "44.1"}}, {}},
        {"length word", {{"Content-Length", "many"}}, {}},
        {"later name wins",
         {{"content-length", "10"}, {"CONTENT-LENGTH", "20"}},
         {K::FINITE, 20, false}},
        {"bare icy header", {{"icy-name", "Radio"}}, {K::LIVE}},
        {"icecast server beats content range",
         {{"Server", "Icecast 2.4.4"},
          {"Content-Range", "bytes 0-99/100"},
          {"Content-Length", "100"}},
         {K::LIVE}},
        {"shoutcast server", {{"server", "SHOUTcast Distributed Network"}}, {K::LIVE}},
        {"x-audiocast", {{"x-audiocast-name", "a"}}, {K::LIVE}},
        {"icy-br in kbit", {{"icy-br", "128"}}, {K::LIVE, 0, false, 0, 128000}},
        {"icy-br 9999", {{"icy-br", "9999"}}, {K::LIVE, 0, false, 0, 9999000}},
        {"icy-br 10000 in bit", {{"icy-br", "10000"}}, {K::LIVE, 0, false, 0, 10000}},
        {"icy-br 0", {{"icy-br", "0"}}, {K::LIVE}},
        {"icy-br two values, audio info not consulted",
         {{"icy-br", "128,64"}, {"ice-audio-info", "bitrate=96"}},
         {K::LIVE}},
        {"audio info",
         {{"ice-audio-info", "samplerate=44100;channels=2;bitrate=96"}},
         {K::LIVE, 0, false, 44100, 96000, 2}},
        {"prefixed audio info keys are not recognised",
         {{"ice-audio-info", "ice-samplerate=48000;ice-channels=2"}, {"icy-sr", "22050"}},
         {K::LIVE, 0, false, 22050}},
        {"empty samplerate falls back to icy-sr",
         {{"ice-audio-info", "samplerate=;channels=1"}, {"icy-sr", "22050"}},
         {K::LIVE, 0, false, 22050, 0, 1}},
        {"samplerate 0 does not fall back",
         {{"ice-audio-info", "samplerate=0"}, {"icy-sr", "22050"}},
         {K::LIVE}},
    };
    for (const auto& c : cases) {
        const HttpMediaSourceProfile got = classify_http_media_response(c.headers);
        EXPECT_EQ(got, c.want) << c.what << ": kind " << static_cast<int>(got.kind) << " size "
                               << got.size << " rate " << got.sample_rate << " br "
                               << got.bitrate << " ch " << got.channels;
    }
    // A known size is not enough for caching: the 1000-byte response without a content range is
    // refused.
    EXPECT_TRUE(classify_http_media_response({{"Content-Range", "bytes 0-99/100"}}).cacheable());
    EXPECT_FALSE(classify_http_media_response({{"Content-Length", "1000"}}).cacheable());
    EXPECT_FALSE(classify_http_media_response({}).cacheable());
}

TEST(HttpMediaResponse, NumbersTooLargeCountAsAbsent) {
    // Oversized digits must give 0, not a wrapped or clamped number that would pass for a real
    // size.
    EXPECT_EQ(_positive_int("99999999999999999999999"), 0);
    EXPECT_EQ(_content_range_size("bytes 0-1/99999999999999999999999"), 0);
    // Leading zeros don't count towards the limit: the value is 3, and last byte 1 lies below it.
    EXPECT_EQ(_content_range_size("bytes 0000-1/0000000000000000000000000003"), 3);
    // Surrounding blanks and a plus sign are accepted.
    EXPECT_EQ(_positive_int(" +42 "), 42);
}

}  // namespace
}  // namespace vantoli
