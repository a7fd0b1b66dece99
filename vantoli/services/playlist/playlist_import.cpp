#include "vantoli/services/playlist/playlist_import.h"

#include <array>

#include "vantoli/core/text_rules.h"

namespace vantoli {

bool is_playlist_like(const QString& path) {
    const QString text = strip_blanks(path);
    // The extension of the last path component; a leading dot names a hidden file, not an
    // extension.
    const qsizetype slash = text.lastIndexOf(u'/');
    const qsizetype dot = text.lastIndexOf(u'.');
    if (dot <= slash + 1) return false;
    const QStringView ext = QStringView(text).sliced(dot);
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
