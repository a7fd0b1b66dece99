#include "vantoli/services/playlist/playlist_import.h"

#include <array>

#include "vantoli/core/text_rules.h"

namespace vantoli {

namespace {

// Printable ASCII, the usual case, is never blank; anything else asks the full rule.
inline bool blank(QChar c) {
    const char16_t u = c.unicode();
    if (u > 0x20 && u < 0x7F) return false;
    return is_blank_char(c);
}

}  // namespace

bool is_playlist_like(const QString& path) {
    QStringView text(path);
    while (!text.isEmpty() && blank(text.back())) text.chop(1);
    // Every playlist extension ends in one of these letters: most media paths stop here.
    if (text.isEmpty()) return false;
    switch (text.back().toLower().unicode()) {
    case u'u':
    case u'8':
    case u's':
    case u'f':
    case u'e':
        break;
    default:
        return false;
    }
    // The extension of the last path component, at most five characters with its dot; a leading
    // dot names a hidden file, not an extension.
    const qsizetype n = text.size();
    qsizetype dot = -1;
    for (qsizetype i = n - 1; i >= 0 && i >= n - 5; --i) {
        const QChar c = text[i];
        if (c == u'.') {
            dot = i;
            break;
        }
        if (c == u'/') return false;
    }
    if (dot <= 0) return false;
    const QChar before = text[dot - 1];
    if (before == u'/') return false;
    // Only blanks before the dot: a hidden name with nothing else in it.
    bool only_blanks = true;
    for (qsizetype i = dot - 1; i >= 0 && only_blanks; --i)
        if (text[i] == u'/') break;
        else if (!blank(text[i])) only_blanks = false;
    if (only_blanks) return false;
    const QStringView ext = text.sliced(dot);
    static constexpr std::array<const char*, 5> exts = {".m3u", ".m3u8", ".pls", ".xspf", ".cue"};
    for (const char* e : exts)
        if (ext.compare(QLatin1String(e), Qt::CaseInsensitive) == 0) return true;
    return false;
}

std::vector<ImportItem> parse_playlist_file(const QString&) {
    // No reader is built in yet: the caller adds the file itself as a track.
    return {};
}

}  // namespace vantoli
