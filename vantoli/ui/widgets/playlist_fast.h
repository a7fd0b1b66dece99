#pragma once

// The track list's hot paths: the duration and size texts the rows and the totals line share, the
// index of rows by track id, the rows' storage, and the placement of one sort chunk over a long
// list.

#include <QString>
#include <QtGlobal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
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

// The rows of a list, in blocks that never move once made. A list that grows a chunk at a time
// in one vector moves every row it holds each time the vector doubles: some fifteen milliseconds
// of one event at 65,536 rows, twice that at twice as many. A whole list handed over at once is
// kept as it came, as the first block; rows added later go to blocks of their own. Reading a row
// by its position stays one step.
template <typename T>
class RowStore {
public:
    using value_type = T;
    static constexpr std::size_t BLOCK_ROWS = 4096;

    template <bool Const>
    class Iter {
    public:
        using Store = std::conditional_t<Const, const RowStore, RowStore>;
        using Row = std::conditional_t<Const, const T, T>;
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = Row*;
        using reference = Row&;
        Iter() = default;
        Iter(Store* store, std::size_t at) : _store(store), _at(at) {}
        Row& operator*() const { return (*_store)[_at]; }
        Row* operator->() const { return &(*_store)[_at]; }
        Iter& operator++() {
            ++_at;
            return *this;
        }
        Iter operator++(int) {
            Iter before = *this;
            ++_at;
            return before;
        }
        bool operator==(const Iter& other) const { return _at == other._at; }

    private:
        Store* _store = nullptr;
        std::size_t _at = 0;
    };

    std::size_t size() const { return _head.size() + _tail_rows; }
    bool empty() const { return size() == 0; }
    T& operator[](std::size_t i) {
        return i < _head.size() ? _head[i] : _tail[(i - _head.size()) / BLOCK_ROWS][(i - _head.size()) % BLOCK_ROWS];
    }
    const T& operator[](std::size_t i) const {
        return i < _head.size() ? _head[i] : _tail[(i - _head.size()) / BLOCK_ROWS][(i - _head.size()) % BLOCK_ROWS];
    }
    T& back() { return (*this)[size() - 1]; }
    const T& back() const { return (*this)[size() - 1]; }
    Iter<false> begin() { return {this, 0}; }
    Iter<false> end() { return {this, size()}; }
    Iter<true> begin() const { return {this, 0}; }
    Iter<true> end() const { return {this, size()}; }

    void push_back(T&& row) {
        // The first block takes rows only within the room it has: it never moves either.
        if (_tail.empty() && _head.size() < _head.capacity()) {
            _head.push_back(std::move(row));
            return;
        }
        if (_tail.empty() || _tail.back().size() == BLOCK_ROWS) {
            _tail.emplace_back();
            _tail.back().reserve(BLOCK_ROWS);
        }
        _tail.back().push_back(std::move(row));
        ++_tail_rows;
    }
    // Room for `n` rows in the first block, while it is the only one.
    void reserve(std::size_t n) {
        if (_tail.empty()) _head.reserve(n);
    }
    void clear() {
        _head.clear();
        _tail.clear();
        _tail_rows = 0;
    }
    // The rows of `rows`, in their order, as the first block.
    RowStore& operator=(std::vector<T>&& rows) {
        _head = std::move(rows);
        _tail.clear();
        _tail_rows = 0;
        return *this;
    }
    // Removes the rows `drop` accepts, in place, the others keeping their order; how many went.
    template <typename Drop>
    std::size_t erase_if(Drop drop) {
        const std::size_t n = size();
        std::size_t kept = 0;
        for (std::size_t i = 0; i < n; ++i) {
            T& row = (*this)[i];
            if (drop(row)) continue;
            if (kept != i) (*this)[kept] = std::move(row);
            ++kept;
        }
        _keep_first(kept);
        return n - kept;
    }

private:
    void _keep_first(std::size_t n) {
        if (n <= _head.size()) {
            _head.erase(_head.begin() + static_cast<std::ptrdiff_t>(n), _head.end());
            _tail.clear();
            _tail_rows = 0;
            return;
        }
        _tail_rows = n - _head.size();
        _tail.resize((_tail_rows + BLOCK_ROWS - 1) / BLOCK_ROWS);
        std::vector<T>& last = _tail.back();
        const std::size_t in_last = _tail_rows - (_tail.size() - 1) * BLOCK_ROWS;
        last.erase(last.begin() + static_cast<std::ptrdiff_t>(in_last), last.end());
    }

    std::vector<T> _head;
    std::vector<std::vector<T>> _tail;  // each made with room for BLOCK_ROWS
    std::size_t _tail_rows = 0;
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
void apply_sort_plan(RowStore<TrackRow>& rows, TrackIndex& index, const SortChunkPlan& plan);
// Both in one; returns whether the order changed, an unchanged order leaving both untouched.
bool apply_sort_chunk(std::vector<TrackRow>& rows, TrackIndex& index, std::int64_t cursor,
                      const std::vector<std::int64_t>& track_ids);

}  // namespace playlist_fast
}  // namespace vantoli
