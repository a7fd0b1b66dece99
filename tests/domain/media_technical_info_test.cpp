/*
 * Checks the one-line text that describes a media file: source, format, sample rate, bitrate,
 * channel count and size. The number formatters are tried on their own first, then the joined
 * line, then the source label, and last the values that must raise an error. Cases sit in tables
 * walked by a loop, so a new rule usually means one more row. The tests share no state and can run
 * in any order.
 */
#include "vantoli/domain/media_technical_info.h"

#include <gtest/gtest.h>

#include "support/qt_printers.h"

#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <limits>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

TEST(MediaTechnicalInfo, SampleRateBitrateAndSizeParts) {
    struct Case {
        // A function pointer per row lets one table drive three formatters.
        QString (*fn)(const QVariant&);
        QVariant in;
        const char* out;
    };
    // Rates drop the decimal only at a whole number of kHz, so 44999 gives 45.0kHz. Bitrates round
    // a half to the even number: 128500 gives 128, 129500 gives 130. Sizes choose unit and
    // decimals before rounding: 10239 / 1024 is 9.999, below 10, so it keeps two decimals and
    // prints 10.00KB, and 1048575 stays in KB as 1024KB. TB is the last unit, hence 1048576TB for
    // 1 << 60.
    const Case cases[] = {
        {_format_sample_rate, 0, "-"},
        {_format_sample_rate, QVariant(), "-"},
        {_format_sample_rate, -44100, "-"},
        {_format_sample_rate, 8000, "8kHz"},
        {_format_sample_rate, 44100, "44.1kHz"},
        {_format_sample_rate, 48000, "48kHz"},
        {_format_sample_rate, 22050, "22.1kHz"},
        {_format_sample_rate, 11025, "11.0kHz"},
        {_format_sample_rate, 44999, "45.0kHz"},
        {_format_sample_rate, 44100.9, "44.1kHz"},
        {_format_sample_rate, "48000", "48kHz"},
        {_format_sample_rate, true, "0.0kHz"},
        {_format_bitrate, 128000, "128kbps"},
        {_format_bitrate, 127999, "128kbps"},
        {_format_bitrate, 128500, "128kbps"},
        {_format_bitrate, 129500, "130kbps"},
        {_format_bitrate, 499, "0kbps"},
        {_format_bitrate, 0, "-"},
        {_format_size, 1023, "1023B"},
        {_format_size, 1024, "1.00KB"},
        {_format_size, 1536, "1.50KB"},
        {_format_size, 10239, "10.00KB"},
        {_format_size, 10240, "10.0KB"},
        {_format_size, 102399, "100.0KB"},
        {_format_size, 102400, "100KB"},
        {_format_size, 1048575, "1024KB"},
        {_format_size, 1048576, "1.00MB"},
        {_format_size, 6400000, "6.10MB"},
        {_format_size, QVariant::fromValue<qlonglong>(1LL << 50), "1024TB"},
        {_format_size, QVariant::fromValue<qlonglong>(1LL << 60), "1048576TB"},
        {_format_size, 0, "-"},
        {_format_size, -1, "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in.toString().toStdString();
}

TEST(MediaTechnicalInfo, WholeTexts) {
    struct Case {
        QString path;
        QVariant format;
        QVariant rate;
        QVariant bits;
        QVariant channels;
        QVariant size;
        const char* out;
    };
    // The extension in the path wins over the format argument, which is a fallback that gets
    // trimmed and upper-cased. A fallback equal to a source label, such as " url ", counts as
    // unknown, yet a real .url extension is kept. A malformed address falls back to LOCAL, and a
    // #t= fragment does not hide the extension. Fractions are cut off, not rounded: 1023.9 gives
    // 1023B.
    const Case cases[] = {
        {"C:\\Books\\a.mp3", "", 44100, 128000, 2, 6400000,
         "LOCAL :: MP3 :: 44.1kHz :: 128kbps :: 2ch :: 6.10MB"},
        {"/home/u/a.mp3", QVariant(), 44100, 128000, 2, 6400000,
         "LOCAL :: MP3 :: 44.1kHz :: 128kbps :: 2ch :: 6.10MB"},
        {"http://h/stream", QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
         "URL :: UNKNOWN :: - :: - :: - :: -"},
        {"http://h/a.mp3", "ogg", 0, 0, 0, 0, "URL :: MP3 :: - :: - :: - :: -"},
        {"rtsp://h/live", "aac", 0, 0, -1, 0, "STREAM :: AAC :: - :: - :: - :: -"},
        {"/books/noext", " url ", 0, 0, 0, 0, "LOCAL :: UNKNOWN :: - :: - :: - :: -"},
        {"/books/noext", "STREAM", 0, 0, 0, 0, "LOCAL :: UNKNOWN :: - :: - :: - :: -"},
        {"/books/noext", " flac ", 0, 0, 1, 0, "LOCAL :: FLAC :: - :: - :: 1ch :: -"},
        // A blank format name is as unknown as a missing one.
        {"/books/noext", "   ", 0, 0, 0, 0, "LOCAL :: UNKNOWN :: - :: - :: - :: -"},
        {"/books/a.url", "", 0, 0, 0, 0, "LOCAL :: URL :: - :: - :: - :: -"},
        {"", QVariant(), 0, 0, 0, 0, "LOCAL :: UNKNOWN :: - :: - :: - :: -"},
        {QString(), QVariant(), 0, 0, 0, 0, "LOCAL :: UNKNOWN :: - :: - :: - :: -"},
        {"http://[::1/a.mp3", "mp3", 0, 0, 0, 0, "LOCAL :: MP3 :: - :: - :: - :: -"},
        {"/a.mp3#t=1.000,2.000", "", "44100", "128000", "2", "1024",
         "LOCAL :: MP3 :: 44.1kHz :: 128kbps :: 2ch :: 1.00KB"},
        {"mms://h/a.wma", "", 2.9, true, 4.5, 1023.9,
         "STREAM :: WMA :: 0.0kHz :: 0kbps :: 4ch :: 1023B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_media_technical_info(c.path, c.format, c.rate, c.bits, c.channels, c.size),
                  c.out)
            << c.path.toStdString();
    }
}

TEST(MediaSourceLabel, DependsOnThePathAlone) {
    struct Case {
        const char* path;
        const char* label;
    };
    // The scheme is matched without regard to case, and a drive letter such as C: is not taken for
    // one.
    const Case cases[] = {
        {"C:\\a.mp3", "LOCAL"},  {"file:///a.mp3", "LOCAL"},  {"", "LOCAL"},
        {"HTTP://h/a", "URL"},   {"https://h/a.m3u8", "URL"}, {"rtsp://h/a", "STREAM"},
        {"icy://h/a", "STREAM"}, {"ftp://h/a.mp3", "STREAM"}, {"udp://h:1", "STREAM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(media_source_label(c.path), c.label) << c.path;
        // The extra numbers must not change the label.
        EXPECT_EQ(media_source_label(c.path, 123456, 789), c.label) << c.path;
    }
}

TEST(MediaTechnicalInfo, NumbersThatAreNoWholeNumbersFailTheCall) {
    const QVariant bad[] = {
        QVariant("abc"),
        QVariant("1.5"),
        QVariant(QVariantList{1}),
        QVariant(QVariantMap{{"a", 1}}),
        QVariant(std::numeric_limits<double>::infinity()),
        QVariant(std::nan("")),
    };
    for (const auto& b : bad) {
        // Each bad value visits each slot in turn while the others stay 0, so one valid number
        // cannot mask a bad one. Slot 4 is a further argument that the whole-text cases leave out.
        for (int slot = 0; slot < 5; ++slot) {
            QVariant args[5] = {0, 0, 0, 0, 0};
            args[slot] = b;
            EXPECT_THROW(format_media_technical_info("/a.mp3", "", args[0], args[1], args[2],
                                                     args[3], args[4]),
                         Error)
                << b.toString().toStdString() << " in slot " << slot;
        }
    }
    // Text that does not parse is a ValueError, a filled list a TypeError. The loop above accepts
    // either through Error.
    EXPECT_THROW(_format_size(QVariant("x")), ValueError);
    EXPECT_THROW(_format_bitrate(QVariant(QVariantList{1})), TypeError);
    // Empty containers and texts read as 0, not as errors.
    EXPECT_EQ(_format_size(QVariant(QVariantList{})), "-");
    EXPECT_EQ(_format_size(QVariant(QString(""))), "-");
}

}  // namespace
}  // namespace vantoli
