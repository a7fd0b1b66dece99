#pragma once

// A hash table keyed by track id whose growth never moves all of its entries at once.
//
// The tables the bus thread fills during a large import (the track index, the scanner's queue
// and results, the values a playlist file gave its tracks) hold a hundred thousand entries. A
// table that doubles by moving every entry in one go holds its thread, and any lock it is under,
// for as long as that takes: 6 to 36 ms at that size, in the middle of an add whose steps are
// meant to end after 8. Here a full table makes one twice its size, and its entries move to it a
// few places with each entry put in, while both tables answer.
//
// The entries lie in flat tables by open addressing (linear probing; an entry erased from the
// table being filled is closed up by shifting back, one erased from the table being left is
// marked, so probing still crosses its place), so an entry costs no allocation of its own. Ids
// that follow each other share a line of the table, and runs of ids further apart are
// scattered, so ids spaced by any power of two do not pile up in one stretch.
//
// An entry's place (what `find` points at) holds until the next put or erase.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace vantoli {

template <typename V>
class IdTable {
public:
    struct Entry {
        std::int64_t first = 0;
        V second{};
    };
    // How many places of the table being left each put moves on.
    static constexpr std::size_t GROWTH_STEP = 8;

    IdTable() = default;
    IdTable(const IdTable&) = default;
    IdTable& operator=(const IdTable&) = default;
    IdTable(IdTable&& other) noexcept { _take(other); }
    IdTable& operator=(IdTable&& other) noexcept {
        if (this != &other) _take(other);
        return *this;
    }
    void swap(IdTable& other) noexcept {
        IdTable held(std::move(other));
        other = std::move(*this);
        *this = std::move(held);
    }

    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    // The places both tables hold, entries or not.
    std::size_t capacity() const { return _slots.size() + _old.size(); }
    // How many places of the table being left the entries still have to be moved from: 0 once
    // no growth is under way.
    std::size_t places_to_move() const { return _old.size() - _moved; }

    // The entry of `id`, or null (`end()`).
    Entry* find(std::int64_t id) {
        const std::size_t i = _find_new(id);
        if (i != NO_PLACE) return &_slots[i];
        const std::size_t o = _find_old(id);
        return o == NO_PLACE ? nullptr : &_old[o];
    }
    const Entry* find(std::int64_t id) const { return const_cast<IdTable*>(this)->find(id); }
    Entry* end() { return nullptr; }
    const Entry* end() const { return nullptr; }
    std::size_t count(std::int64_t id) const { return find(id) ? 1 : 0; }
    bool contains(std::int64_t id) const { return find(id) != nullptr; }
    V& at(std::int64_t id) {
        Entry* e = find(id);
        if (!e) throw std::out_of_range("no entry under this id");
        return e->second;
    }
    const V& at(std::int64_t id) const { return const_cast<IdTable*>(this)->at(id); }

    // The entry of `id`, made with a value of V{} when there was none; true when it is new. A
    // growth under way moves on, and the table grows first when it is full, whether or not the
    // entry was there.
    std::pair<Entry*, bool> try_emplace(std::int64_t id) {
        if (2 * (_size + 1) > _slots.size()) {
            // A growth still under way (none is, short of a reserve's) ends first.
            _move_on(NO_PLACE);
            Places bigger(_slots.empty() ? FIRST_SIZE : 2 * _slots.size());
            _old = std::move(_slots);
            _slots = std::move(bigger);
            _moved = 0;
        }
        if (!_old.empty()) _move_on(GROWTH_STEP);
        const std::size_t i = _probe(_slots, id);
        if (_slots.used(i) == HELD) return {&_slots[i], false};
        const std::size_t o = _find_old(id);
        if (o == NO_PLACE) {
            _slots.put(i, id, V{});
            ++_size;
            return {&_slots[i], true};
        }
        // The entry moves ahead of its turn, and its old place is left.
        _slots.put(i, id, std::move(_old[o].second));
        _old.drop(o, LEFT);
        return {&_slots[i], false};
    }
    V& operator[](std::int64_t id) { return try_emplace(id).first->second; }

    // Drops the entry; false when there was none. Its value is let go at once.
    bool erase(std::int64_t id) {
        std::size_t hole = _find_new(id);
        if (hole == NO_PLACE) {
            const std::size_t o = _find_old(id);
            if (o == NO_PLACE) return false;
            _old.drop(o, LEFT);
            --_size;
            return true;
        }
        _slots.drop(hole, FREE);
        // Close the hole: each later entry of the run whose home does not lie after the hole (in
        // probing order) moves back into it, so every entry stays reachable from its home.
        const std::size_t mask = _slots.size() - 1;
        for (std::size_t j = (hole + 1) & mask; _slots.used(j) == HELD; j = (j + 1) & mask) {
            const std::size_t home = home_of(_slots[j].first, _slots.size());
            if (((j - home) & mask) >= ((j - hole) & mask)) {
                _slots.put(hole, _slots[j].first, std::move(_slots[j].second));
                _slots.drop(j, FREE);
                hole = j;
            }
        }
        --_size;
        return true;
    }
    void erase(Entry* e) {
        if (e) erase(e->first);
    }

    // Drops every entry and gives the room back.
    void clear() { *this = IdTable(); }
    // Room for `n` entries without growing: when that takes a bigger table, a growth under way
    // ends first and the entries move at once (for a load that makes room before it fills).
    void reserve(std::size_t n) {
        std::size_t want = FIRST_SIZE;
        while (want < 2 * n) want <<= 1;
        if (want <= _slots.size()) return;
        _move_on(NO_PLACE);
        _old = std::move(_slots);
        _slots = Places(want);
        _moved = 0;
        _move_on(NO_PLACE);
    }

    // Calls fn(id, value) for every entry, in no set order; fn must not put or erase.
    template <typename Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t k = 0; k < _slots.size(); ++k)
            if (_slots.used(k) == HELD) fn(_slots[k].first, static_cast<const V&>(_slots[k].second));
        for (std::size_t k = _moved; k < _old.size(); ++k)
            if (_old.used(k) == HELD) fn(_old[k].first, static_cast<const V&>(_old[k].second));
    }

    // The place of `id` in a table of `places` places (a power of two) before probing: runs of
    // eight consecutive ids keep their order within a line; the runs themselves are spread by a
    // multiplicative hash of their number.
    static std::size_t home_of(std::int64_t id, std::size_t places) {
        constexpr int RUN_BITS = 3;
        const auto u = static_cast<std::uint64_t>(id);
        std::uint64_t run = (u >> RUN_BITS) * 0x9E3779B97F4A7C15ULL;
        run ^= run >> 32;
        const std::uint64_t mixed = run << RUN_BITS | (u & ((1u << RUN_BITS) - 1));
        return static_cast<std::size_t>(mixed) & (places - 1);
    }

private:
    static constexpr std::size_t NO_PLACE = static_cast<std::size_t>(-1);
    static constexpr std::size_t FIRST_SIZE = 16;
    // What a place holds. LEFT only in the table being left: an entry erased there, moved on or
    // moved ahead of its turn.
    static constexpr std::uint8_t FREE = 0;
    static constexpr std::uint8_t HELD = 1;
    static constexpr std::uint8_t LEFT = 2;

    // One table's places. A new one writes nothing: its marks come from the system as zeros and
    // an entry is made in its place only when one is put there, so a table of a few hundred
    // thousand places costs its first touch of each page spread over the puts that fill it, not
    // a clearing of tens of megabytes in one put.
    class Places {
    public:
        Places() = default;
        explicit Places(std::size_t n) : _at(std::allocator<Entry>().allocate(n)) {
            _used = static_cast<std::uint8_t*>(std::calloc(n, 1));
            if (!_used) {
                std::allocator<Entry>().deallocate(_at, n);
                _at = nullptr;
                throw std::bad_alloc();
            }
            _n = n;
        }
        Places(const Places& other) : Places(other._n) {
            for (std::size_t k = 0; k < _n; ++k) {
                if (other._used[k] == HELD) std::construct_at(&_at[k], other._at[k]);
                _used[k] = other._used[k];
            }
        }
        Places& operator=(const Places& other) {
            if (this != &other) *this = Places(other);
            return *this;
        }
        Places(Places&& other) noexcept { _swap(other); }
        Places& operator=(Places&& other) noexcept {
            Places gone(std::move(*this));
            _swap(other);
            return *this;
        }
        ~Places() {
            for (std::size_t k = 0; k < _n; ++k)
                if (_used[k] == HELD) std::destroy_at(&_at[k]);
            if (_at) std::allocator<Entry>().deallocate(_at, _n);
            std::free(_used);
        }

        std::size_t size() const { return _n; }
        bool empty() const { return _n == 0; }
        std::uint8_t used(std::size_t k) const { return _used[k]; }
        Entry& operator[](std::size_t k) { return _at[k]; }
        const Entry& operator[](std::size_t k) const { return _at[k]; }
        // Makes the entry at a place that holds none.
        void put(std::size_t k, std::int64_t id, V&& value) {
            std::construct_at(&_at[k], Entry{id, std::move(value)});
            _used[k] = HELD;
        }
        // Ends the entry at a place that holds one, and marks the place.
        void drop(std::size_t k, std::uint8_t mark) {
            std::destroy_at(&_at[k]);
            _used[k] = mark;
        }

    private:
        std::size_t _n = 0;
        std::uint8_t* _used = nullptr;
        Entry* _at = nullptr;

        void _swap(Places& other) noexcept {
            std::swap(_n, other._n);
            std::swap(_used, other._used);
            std::swap(_at, other._at);
        }
    };

    // A power of two in size, at most half full; empty until the first entry.
    Places _slots;
    // While the table grows: the one being left, whose places below `_moved` have been moved to
    // `_slots`, and above it hold the entries not moved yet. Every id is in one of the two.
    Places _old;
    std::size_t _moved = 0;
    std::size_t _size = 0;  // in both tables

    void _take(IdTable& other) noexcept {
        _slots = std::move(other._slots);
        _old = std::move(other._old);
        _moved = other._moved;
        _size = other._size;
        other._moved = 0;
        other._size = 0;
    }

    // The place of `table` holding `id`, or the free place where it would go. A place marked as
    // left is crossed.
    static std::size_t _probe(const Places& table, std::int64_t id) {
        const std::size_t mask = table.size() - 1;
        std::size_t i = home_of(id, table.size());
        while (table.used(i) != FREE && !(table.used(i) == HELD && table[i].first == id)) i = (i + 1) & mask;
        return i;
    }
    std::size_t _find_new(std::int64_t id) const {
        if (_slots.empty()) return NO_PLACE;
        const std::size_t i = _probe(_slots, id);
        return _slots.used(i) == HELD ? i : NO_PLACE;
    }
    // The place in the table being left of an entry not moved yet, or NO_PLACE.
    std::size_t _find_old(std::int64_t id) const {
        if (_moved >= _old.size()) return NO_PLACE;
        const std::size_t i = _probe(_old, id);
        return _old.used(i) == HELD ? i : NO_PLACE;
    }
    // Moves the next `places` places of the table being left; all of them for NO_PLACE.
    void _move_on(std::size_t places) {
        if (_old.empty()) return;
        const std::size_t mask = _slots.size() - 1;
        const std::size_t end = places >= _old.size() - _moved ? _old.size() : _moved + places;
        for (; _moved < end; ++_moved) {
            if (_old.used(_moved) != HELD) continue;
            Entry& e = _old[_moved];
            std::size_t i = home_of(e.first, _slots.size());
            while (_slots.used(i) == HELD) i = (i + 1) & mask;
            _slots.put(i, e.first, std::move(e.second));
            _old.drop(_moved, LEFT);
        }
        if (_moved >= _old.size()) {
            _old = Places();
            _moved = 0;
        }
    }
};

}  // namespace vantoli
