// Paths as playlists hold them (from playlist files, the command line, dropped files): the keys
// that sort and match them and the parent folders that name a playlist.
#include <QStringList>
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "vantoli/domain/path_sort_keys.h"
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
    return 0;
}
