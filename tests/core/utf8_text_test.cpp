// UTF-8 written from and read into texts, with the pieces a strict decoder rejects left out.

#include "vantoli/core/utf8_text.h"

#include <gtest/gtest.h>

#include <string>

#include "support/qt_printers.h"

namespace vantoli {
namespace {

TEST(Utf8Text, WritesWhatTheLibraryWritesAndLeavesOutLoneSurrogates) {
    const QString pair = QString::fromUtf8("\xF0\x9F\x93\x96");  // one character outside the BMP
    const QString texts[] = {"", "plain ascii", QString::fromUtf8("Книга № 1 – €"), pair + "x" + pair,
                             QString(2000, QChar(0x0416))};
    for (const QString& t : texts) {
        std::string out = "prefix";
        append_utf8(out, t);
        EXPECT_EQ(out, "prefix" + t.toUtf8().toStdString()) << t.toStdString();
    }
    const QString lone = QString("a") + QChar(0xD800) + "b" + QChar(0xDC00);
    std::string dropped, replaced;
    append_utf8(dropped, lone);
    append_utf8(replaced, lone, '?');
    EXPECT_EQ(dropped, "ab");
    EXPECT_EQ(replaced, "a?b?");
}

TEST(Utf8Text, ReadingDropsEveryIllFormedPiece) {
    struct Case {
        QByteArray bytes;
        QString text;
        bool valid;
    };
    const Case cases[] = {
        {"\xD0\x9A\xD0\xBD", QString::fromUtf8("Кн"), true},
        {"a\xFF" "b", "ab", false},
        {"\xC0\xAF" "x", "x", false},                       // overlong
        {"\xED\xA0\x80" "y", "y", false},                   // an encoded surrogate
        {"\xF4\x90\x80\x80" "z", "z", false},               // past U+10FFFF
        {"ok\xE2\x82", "ok", false},                        // cut short
        {"\xEF\xBB\xBF" "mark", "mark", true},                           // a leading byte order mark goes
        {"\xFF\xEF\xBB\xBF" "m", "m", false},                           // also after a dropped piece
        {"a\xEF\xBB\xBF", "a" + QString(QChar(0xFEFF)), true},           // elsewhere it is a character
        {"\xF0\x9F\x93\x96" "12345678\xE2\x82\xAC", QString::fromUtf8("\xF0\x9F\x93\x96" "12345678\xE2\x82\xAC"), true},
        {"0123456\xFF" "89abcdefgh\x80", "012345689abcdefgh", false},  // across and after eight-byte runs
    };
    for (const Case& c : cases) {
        const auto size = static_cast<std::size_t>(c.bytes.size());
        EXPECT_EQ(utf8_text_dropping_invalid(c.bytes.constData(), size), c.text) << c.bytes.toHex().toStdString();
        // Decoded into a buffer of one unit per byte, with a guard after it that stays untouched.
        std::u16string buf(size + 1, u'#');
        bool well_formed = true;
        const std::size_t made = utf16_of_utf8_dropping_invalid(c.bytes.constData(), size, buf.data(), &well_formed);
        EXPECT_EQ(QString(reinterpret_cast<const QChar*>(buf.data()), static_cast<qsizetype>(made)), c.text)
            << c.bytes.toHex().toStdString();
        EXPECT_EQ(buf[size], u'#');
        EXPECT_EQ(well_formed, c.valid) << c.bytes.toHex().toStdString();
        EXPECT_EQ(is_valid_utf8(c.bytes.constData(), static_cast<std::size_t>(c.bytes.size())), c.valid);
    }
}

}  // namespace
}  // namespace vantoli
