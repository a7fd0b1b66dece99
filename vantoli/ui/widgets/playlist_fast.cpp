#include "vantoli/ui/widgets/playlist_fast.h"

#include <QSet>
#include <algorithm>

#include "vantoli/ui/widgets/playlist_widget.h"

namespace vantoli::playlist_fast {

QString fmt_ms(std::int64_t ms) {
    const std::int64_t s = ms > 0 ? ms / 1000 : 0;
    const std::int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3").arg(h).arg(m, 2, 10, QLatin1Char('0')).arg(sec, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(sec, 2, 10, QLatin1Char('0'));
}

QString fmt_size(std::int64_t bytes) {
    if (bytes <= 0) return QStringLiteral("0 B");
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    double b = static_cast<double>(bytes);
    int u = 0;
    while (b >= 1024.0 && u < 4) {
        b /= 1024.0;
        ++u;
    }
    if (u == 0) return QStringLiteral("%1 B").arg(bytes);
    return QStringLiteral("%1 %2").arg(b, 0, 'f', 1).arg(QLatin1String(units[u]));
}

bool apply_sort_chunk(std::vector<TrackRow>& rows, QHash<std::int64_t, int>& index, std::int64_t cursor,
                      const std::vector<std::int64_t>& track_ids) {
    const auto n = static_cast<std::int64_t>(rows.size());
    if (cursor < 0) cursor = 0;
    if (track_ids.empty() || cursor >= n) return false;

    // The chunk's rows by their present positions, each once, in chunk order.
    std::vector<int> moved;
    moved.reserve(track_ids.size());
    QSet<std::int64_t> seen;
    seen.reserve(static_cast<qsizetype>(track_ids.size()));
    for (std::int64_t id : track_ids) {
        const auto it = index.constFind(id);
        if (it == index.constEnd() || seen.contains(id)) continue;
        seen.insert(id);
        moved.push_back(*it);
    }
    if (moved.empty()) return false;
    const auto k = static_cast<std::int64_t>(moved.size());
    const auto before = static_cast<std::int64_t>(std::count_if(moved.begin(), moved.end(), [&](int p) { return p < cursor; }));
    std::int64_t insert = std::max<std::int64_t>(0, cursor - before);
    insert = std::min(insert, n - k);

    // The order stays as it was exactly when the chunk's rows already stand, in chunk order, from
    // the insert position on.
    bool same = true;
    for (std::int64_t j = 0; j < k && same; ++j) same = moved[static_cast<size_t>(j)] == insert + j;
    if (same) return false;

    // Rows before the first moved or placed position and after the last keep their places.
    const auto [min_it, max_it] = std::minmax_element(moved.begin(), moved.end());
    const std::int64_t lo = std::min<std::int64_t>(insert, *min_it);
    const std::int64_t hi = std::max<std::int64_t>(insert + k - 1, *max_it);
    const auto width = static_cast<size_t>(hi - lo + 1);
    std::vector<char> is_moved(width, 0);
    for (int p : moved) is_moved[static_cast<size_t>(p - lo)] = 1;

    // In place, moving each row of the stretch once: the chunk's rows aside, the rows that stay
    // before the insert position forward, the others backward behind where the chunk goes, then
    // the chunk into the gap.
    std::vector<TrackRow> placed;
    placed.reserve(static_cast<size_t>(k));
    for (int p : moved) placed.push_back(std::move(rows[static_cast<size_t>(p)]));
    const std::int64_t lead = insert - lo;
    std::int64_t write = lo, seen_rest = 0;
    for (std::int64_t i = lo; i <= hi && seen_rest < lead; ++i) {
        if (is_moved[static_cast<size_t>(i - lo)]) continue;
        if (write != i) rows[static_cast<size_t>(write)] = std::move(rows[static_cast<size_t>(i)]);
        ++write;
        ++seen_rest;
    }
    const std::int64_t behind = (hi - lo + 1 - k) - lead;
    write = hi;
    std::int64_t taken = 0;
    for (std::int64_t i = hi; i >= lo && taken < behind; --i) {
        if (is_moved[static_cast<size_t>(i - lo)]) continue;
        if (write != i) rows[static_cast<size_t>(write)] = std::move(rows[static_cast<size_t>(i)]);
        --write;
        ++taken;
    }
    for (std::int64_t j = 0; j < k; ++j) rows[static_cast<size_t>(insert + j)] = std::move(placed[static_cast<size_t>(j)]);
    if (index.size() == static_cast<qsizetype>(rows.size())) {
        for (auto i = static_cast<size_t>(lo); i <= static_cast<size_t>(hi); ++i)
            index.insert(rows[i].track_id, static_cast<int>(i));
    } else {
        // An id held twice: the index names its last row, which may lie outside the stretch.
        index.clear();
        for (size_t i = 0; i < rows.size(); ++i) index.insert(rows[i].track_id, static_cast<int>(i));
    }
    return true;
}

}  // namespace vantoli::playlist_fast
