// Paths as playlists hold them (from playlist files, the command line, dropped files): the keys
// that sort and match them, the parent folders that name a playlist, and the file address a
// playlist writer gives a path, which the readers must turn back into the very same path.
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "vantoli/domain/path_sort_keys.h"
#include "vantoli/services/playlist/playlist_export.h"
#include "vantoli/services/playlist/playlist_import.h"
#include "vantoli/services/playlist/playlists_core.h"

using vantoli::PlaylistsCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString text = vantoli::fuzz::utf8(data, size);
    // Two paths where the text has a line break, to compare and to name a folder.
    const qsizetype nl = text.indexOf(u'\n');
    const QString a = nl < 0 ? text : text.left(nl);
    const QString b = nl < 0 ? text : text.mid(nl + 1);
    vantoli::PathSortKeyMaker maker;
    const vantoli::PathSortKeys sa = maker.make(a);
    const vantoli::PathSortKeys sb = maker.make(b);
    for (const std::int64_t mode : {4, 5}) {
        const QString ka = PlaylistsCore::path_sort_key(a, mode);
        // The same path always gives the same key.
        if (ka != PlaylistsCore::path_sort_key(a, mode)) __builtin_trap();
        const QString kb = PlaylistsCore::path_sort_key(b, mode);
        // The stored keys compare as their texts do.
        const int whole = QStringView(ka).compare(QStringView(kb));
        const int parts = vantoli::compare_path_sort_keys(sa, sb, mode == 5);
        if ((whole < 0) != (parts < 0) || (whole == 0) != (parts == 0)) __builtin_trap();
    }
    // Matching is symmetric.
    if (PlaylistsCore::_same_track_path(a, b) != PlaylistsCore::_same_track_path(b, a)) __builtin_trap();
    (void)PlaylistsCore::_path_key(a);
    (void)PlaylistsCore::as_parent_parts(a);
    (void)PlaylistsCore::as_parent_parts(b);
    (void)PlaylistsCore::deepest_common_parent_basename({a, b});
    // A local absolute path (no zero character, which no path holds) comes back from its file
    // address unchanged, in any folder the list is read from.
    for (const QString& p : {a, b}) {
        if (!p.startsWith(u'/') || p.startsWith(QLatin1String("//")) || p.contains(QChar(0))) continue;
        const QString url = vantoli::file_url_for_path(p);
        if (url.isEmpty()) __builtin_trap();
        if (vantoli::_resolve_location(QStringLiteral("/lists"), url) != p) __builtin_trap();
    }
    return 0;
}
