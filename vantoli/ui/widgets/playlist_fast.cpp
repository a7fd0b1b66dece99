#include "vantoli/ui/widgets/playlist_fast.h"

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

// ---------------------------------------------------------------- TrackIndex

namespace {
// Below this many ids the flat table may always span; above, up to four slots per id held.
constexpr std::int64_t kFlatFloor = 4096;
}  // namespace

bool TrackIndex::_fits_flat(std::int64_t id) const {
    const std::int64_t held = std::max<std::int64_t>(_count + 1, _expected);
    return _slot(id) < static_cast<std::uint64_t>(std::max<std::int64_t>(kFlatFloor, 4 * held));
}

void TrackIndex::insert(std::int64_t id, int position) {
    if (const std::uint64_t at = _slot(id); at < _flat.size() && _flat[static_cast<size_t>(at)] >= 0) {
        _flat[static_cast<size_t>(at)] = position;
        return;
    }
    if (!_far.empty()) {
        if (const auto it = _far.find(id); it != _far.end()) {
            it->second = position;
            return;
        }
    }
    // The first id of an empty table is its base.
    if (_flat.empty() && _far.empty()) _base = id;
    ++_count;
    if (_fits_flat(id)) {
        const auto at = static_cast<size_t>(_slot(id));
        if (at >= _flat.size()) _flat.resize(at + 1, -1);
        _flat[at] = position;
        return;
    }
    _far.emplace(id, position);
}

void TrackIndex::clear() {
    _base = 0;
    _flat.clear();
    _far.clear();
    _count = 0;
    _expected = 0;
}

void TrackIndex::reserve(qsizetype count) {
    _expected = std::max<qsizetype>(_expected, count);
    // Ids in a run need one slot each; a table that has to span more grows as it goes.
    _flat.reserve(static_cast<size_t>(std::min<qsizetype>(_expected, qsizetype{1} << 26)));
}

// ---------------------------------------------------------------- sort chunks

SortChunkPlan plan_sort_chunk(std::size_t row_count, const TrackIndex& index, std::int64_t cursor,
                              const std::vector<std::int64_t>& track_ids) {
    SortChunkPlan plan;
    const auto n = static_cast<std::int64_t>(row_count);
    if (cursor < 0) cursor = 0;
    if (track_ids.empty() || cursor >= n) return plan;

    // The chunk's rows by their present positions, in chunk order. A position stands for one id,
    // so a repeated id shows as a repeated position; repeats are rare, and only then is the list
    // thinned, keeping each first mention.
    std::vector<int>& moved = plan.moved;
    moved.reserve(track_ids.size());
    for (std::int64_t id : track_ids)
        if (const int p = index.value(id); p >= 0) moved.push_back(p);
    if (moved.empty()) return plan;
    std::vector<int> sorted(moved);
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        std::vector<char> taken(sorted.size(), 0);
        std::vector<int> once;
        once.reserve(sorted.size());
        for (int p : moved) {
            const auto at = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), p) - sorted.begin());
            if (taken[at]) continue;
            taken[at] = 1;
            once.push_back(p);
        }
        moved.swap(once);
    }
    const auto k = static_cast<std::int64_t>(moved.size());
    const auto before = static_cast<std::int64_t>(std::lower_bound(sorted.begin(), sorted.end(), cursor) - sorted.begin());
    plan.insert = std::min(std::max<std::int64_t>(0, cursor - before), n - k);

    // The order stays as it was exactly when the chunk's rows already stand, in chunk order, from
    // the insert position on.
    bool same = true;
    for (std::int64_t j = 0; j < k && same; ++j) same = moved[static_cast<size_t>(j)] == plan.insert + j;
    if (same) plan.moved.clear();
    return plan;
}

namespace {

template <typename Rows>
void place_sort_plan(Rows& rows, TrackIndex& index, const SortChunkPlan& plan) {
    if (!plan.changes()) return;
    const std::vector<int>& moved = plan.moved;
    const auto k = static_cast<std::int64_t>(moved.size());
    const std::int64_t insert = plan.insert;

    // Rows before the first moved or placed position and after the last keep their places.
    const auto [min_it, max_it] = std::minmax_element(moved.begin(), moved.end());
    const std::int64_t lo = std::min<std::int64_t>(insert, *min_it);
    const std::int64_t hi = std::max<std::int64_t>(insert + k - 1, *max_it);
    const auto width = static_cast<size_t>(hi - lo + 1);
    std::vector<char> is_moved(width, 0);
    for (int p : moved) is_moved[static_cast<size_t>(p - lo)] = 1;

    // In place, moving each row of the stretch once: the chunk's rows aside, the rows that stay
    // before the insert position forward, the others backward behind where the chunk goes, then
    // the chunk into the gap. A row that lands where it stood keeps its index entry.
    std::vector<TrackRow> placed;
    placed.reserve(static_cast<size_t>(k));
    for (int p : moved) placed.push_back(std::move(rows[static_cast<size_t>(p)]));
    const bool unique_ids = index.size() == static_cast<qsizetype>(rows.size());
    const auto put = [&](std::int64_t to, std::int64_t from) {
        TrackRow& dest = rows[static_cast<size_t>(to)];
        dest = std::move(rows[static_cast<size_t>(from)]);
        if (unique_ids) index.insert(dest.track_id, static_cast<int>(to));
    };
    const std::int64_t lead = insert - lo;
    std::int64_t write = lo, seen_rest = 0;
    for (std::int64_t i = lo; i <= hi && seen_rest < lead; ++i) {
        if (is_moved[static_cast<size_t>(i - lo)]) continue;
        if (write != i) put(write, i);
        ++write;
        ++seen_rest;
    }
    const std::int64_t behind = (hi - lo + 1 - k) - lead;
    write = hi;
    std::int64_t taken = 0;
    for (std::int64_t i = hi; i >= lo && taken < behind; --i) {
        if (is_moved[static_cast<size_t>(i - lo)]) continue;
        if (write != i) put(write, i);
        --write;
        ++taken;
    }
    for (std::int64_t j = 0; j < k; ++j) {
        TrackRow& dest = rows[static_cast<size_t>(insert + j)];
        dest = std::move(placed[static_cast<size_t>(j)]);
        if (unique_ids) index.insert(dest.track_id, static_cast<int>(insert + j));
    }
    if (!unique_ids) {
        // An id held twice: the index names its last row, which may lie outside the stretch.
        index.clear();
        index.reserve(static_cast<qsizetype>(rows.size()));
        for (size_t i = 0; i < rows.size(); ++i) index.insert(rows[i].track_id, static_cast<int>(i));
    }
}

}  // namespace

void apply_sort_plan(std::vector<TrackRow>& rows, TrackIndex& index, const SortChunkPlan& plan) {
    place_sort_plan(rows, index, plan);
}

void apply_sort_plan(RowStore<TrackRow>& rows, TrackIndex& index, const SortChunkPlan& plan) {
    place_sort_plan(rows, index, plan);
}

bool apply_sort_chunk(std::vector<TrackRow>& rows, TrackIndex& index, std::int64_t cursor,
                      const std::vector<std::int64_t>& track_ids) {
    const SortChunkPlan plan = plan_sort_chunk(rows.size(), index, cursor, track_ids);
    apply_sort_plan(rows, index, plan);
    return plan.changes();
}

}  // namespace vantoli::playlist_fast
