#pragma once

// The track list's hot paths: the duration and size texts the rows and the totals line share, the
// index of rows by track id, and the placement of one sort chunk over a long list.

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace vantoli {

struct TrackRow;

namespace playlist_fast {

// "m:ss" below an hour, "h:mm:ss" from there; whole seconds, negative counts as 0.
QString fmt_ms(std::int64_t ms);
// "0 B" for nothing, "512 B", then one decimal in steps of 1024 up to "TB" ("1.5 KB").
QString fmt_size(std::int64_t bytes);

// Track id to row position. The service numbers tracks upwards, so the ids of a list lie close
// together: those are kept in a flat table from the first id held on, read and written with one
// access, which a sort over a long list rewrites tens of thousands of times a chunk; an id outside
// (below the first, or beyond a few times the count held) goes to a hash table instead.
class TrackIndex {
public:
    // The position of `id`, or `fallback` when it is not held.
    int value(std::int64_t id, int fallback = -1) const {
        if (const std::uint64_t at = _slot(id); at < _flat.size()) {
            const int p = _flat[static_cast<size_t>(at)];
            if (p >= 0) return p;
        }
        if (_far.empty()) return fallback;
        const auto it = _far.find(id);
        return it == _far.end() ? fallback : it->second;
    }
    bool contains(std::int64_t id) const { return value(id) >= 0; }
    // Names `position` (0 or more) for `id`, over any position it had.
    void insert(std::int64_t id, int position);
    void clear();
    // Room for `count` ids without growing again.
    void reserve(qsizetype count);
    qsizetype size() const { return _count; }
    bool isEmpty() const { return _count == 0; }

private:
    // Wraps around for ids below the base, which so fall outside the table too.
    std::uint64_t _slot(std::int64_t id) const {
        return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(_base);
    }
    bool _fits_flat(std::int64_t id) const;

    std::int64_t _base = 0;
    std::vector<int> _flat;
    std::unordered_map<std::int64_t, int> _far;
    qsizetype _count = 0;
    qsizetype _expected = 0;
};

// What one sort chunk does to the list: the chunk's rows by their present positions (each once, in
// chunk order) and where they go. Empty when the chunk changes nothing.
struct SortChunkPlan {
    std::vector<int> moved;
    std::int64_t insert = 0;
    bool changes() const { return !moved.empty(); }
};

// Places the rows of `track_ids` at `cursor`, `cursor` + 1, ... among the rows held: ids not held
// and repeats are skipped, the cursor is corrected by the placed rows that stood before it, and the
// other rows keep their order. The plan is worked out on the positions alone, so a caller that must
// announce a change before the rows move (a model's reset) learns first whether there is one.
SortChunkPlan plan_sort_chunk(std::size_t row_count, const TrackIndex& index, std::int64_t cursor,
                              const std::vector<std::int64_t>& track_ids);
// Carries out a plan made on these rows and this index: only the stretch of rows between the first
// and the last moved or placed position is rewritten, and the index for the rows of it that moved.
void apply_sort_plan(std::vector<TrackRow>& rows, TrackIndex& index, const SortChunkPlan& plan);
// Both in one; returns whether the order changed, an unchanged order leaving both untouched.
bool apply_sort_chunk(std::vector<TrackRow>& rows, TrackIndex& index, std::int64_t cursor,
                      const std::vector<std::int64_t>& track_ids);

}  // namespace playlist_fast
}  // namespace vantoli
