// A playlist file (M3U, M3U8, PLS, XSPF, CUE) as a listener adds it to a playlist. The first byte
// picks the kind; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>

#include "fuzz_support.h"
#include "vantoli/core/utf8_text.h"
#include "vantoli/services/playlist/playlist_import.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static vantoli::fuzz::ScratchDir dir("playlist");
    static const char* const kinds[] = {"list.m3u", "list.m3u8", "list.pls", "list.xspf", "list.cue"};
    if (size == 0) return 0;
    const auto path = dir.path / kinds[data[0] % 5];
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    // The one-pass decoding gives what checking the text, then decoding it, gives.
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), static_cast<qsizetype>(size - 1));
    QByteArray body = bytes;
    if (body.startsWith("\xEF\xBB\xBF")) body.remove(0, 3);
    QString checked;
    if (vantoli::is_valid_utf8(body.constData(), static_cast<std::size_t>(body.size())))
        checked = QString::fromUtf8(body);
    else if (auto cp = vantoli::decode_cp1251(bytes))
        checked = *cp;
    else
        checked = QString::fromLatin1(bytes);
    if (vantoli::decode_playlist_text(bytes) != checked) __builtin_trap();
    // Any item list is a valid answer, a negative length too (#EXTINF:-1 says the length is
    // unknown); the sanitizers catch what is not.
    try {
        (void)vantoli::parse_playlist_file(QString::fromStdString(path.string()));
    } catch (const std::exception&) {
        // A file that does not parse is reported to the listener; that is not a fault.
    }
    return 0;
}
