#pragma once

// Values of many records in shared blocks, for records that keep them for long: a value of its
// own costs an allocation with its count and the allocator's overhead, often more than the text.

#include <QByteArray>
#include <QString>
#include <QtCore/qarraydata.h>
#include <algorithm>
#include <cstddef>
#include <new>
#include <type_traits>
#include <vector>

namespace vantoli {

// Texts and keys of many records held in shared blocks: each value is a slice of its block (with
// the terminator Qt expects after it), and the block lives while any slice does. A record's
// value then costs no allocation of its own, and no counted copy: the counts of a block's slices
// are settled in one step when the holder ends (a load of the stored state, a merge of scanned
// tags, an add's chunk), and until then a bias keeps every block alive whatever is released
// before. A slice that comes to hold its block alone owns it whole, as any Qt value owns its
// data, so a change to it never reaches another value. A block is freed with its last slice:
// values replaced since (a scan's new tags or keys) leave it to the values made beside them.
template <typename T>
class SharedBlocks {
public:
    using Value = std::conditional_t<std::is_same_v<T, char>, QByteArray, QString>;
    struct Slice {
        T* data = nullptr;  // null for the empty value
        std::size_t size = 0;
        std::size_t block = 0;
    };

    // `first_block_units`: the size of the first block, for a holder that knows what it will
    // hold (later blocks take the usual size, or what a value needs).
    explicit SharedBlocks(std::size_t first_block_units = BLOCK_UNITS) : _first_block(first_block_units) {}
    SharedBlocks(const SharedBlocks&) = delete;
    SharedBlocks& operator=(const SharedBlocks&) = delete;
    // Settles each block's count: its slices handed out, and this holder's own.
    ~SharedBlocks() {
        for (Held& h : _blocks) _let_go(h);
    }

    // Settles the counts of the slices handed out so far and lets go of every block but the one
    // being filled, which stays open for the values of later calls. A holder kept across many
    // small calls (an add's slices, the merges of a few scanned rows each) so fills whole blocks
    // instead of making one of a few bytes each time, each with its count and the allocator's
    // overhead, pinned among the call's passing allocations; a block let go lives only while
    // its slices do. The slices handed out before are values already: no slice of them is
    // turned into a value after this.
    void settle() {
        if (_blocks.empty()) return;
        for (std::size_t i = 0; i + 1 < _blocks.size(); ++i) _let_go(_blocks[i]);
        Held& open = _blocks.back();
        open.header->ref_.fetchAndAddRelaxed(static_cast<int>(open.slices));
        open.slices = 0;
        _blocks.erase(_blocks.begin(), _blocks.end() - 1);
    }
    // The blocks this holder keeps alive itself.
    std::size_t blocks_held() const { return _blocks.size(); }

    // Room for `n` units and the terminator after them, to write the value into before `add`.
    T* room(std::size_t n) {
        if (_blocks.empty() || _room < n + 1) _new_block(std::max(_blocks.empty() ? _first_block : BLOCK_UNITS, n + 1));
        return _at;
    }
    // A copy of `n` units at `data` as a value.
    Value copy(const T* data, std::size_t n) {
        if (n == 0) return Value();
        std::copy(data, data + n, room(n));
        return value(add(n));
    }
    // The `made` units written at room() as a value's slice.
    Slice add(std::size_t made) {
        if (made == 0) return {};
        Slice sl{_at, made, _blocks.size() - 1};
        _at[made] = T{};
        _at += made + 1;
        _room -= made + 1;
        return sl;
    }

    // The slice as a value. Its count is taken when the blocks are settled.
    Value value(const Slice& sl) {
        if (!sl.data) return Value();
        Held& h = _blocks[sl.block];
        ++h.slices;
        return Value(typename Value::DataPointer(h.header, sl.data, static_cast<qsizetype>(sl.size)));
    }

private:
    // 64 KiB, so that a block's count shares its line with the values read next.
    static constexpr std::size_t BLOCK_UNITS = (std::size_t{1} << 16) / sizeof(T);
    // Far above the slices a block can hand out in a load, far below the count's range.
    static constexpr int BIAS = 1 << 30;
    struct Held {
        QTypedArrayData<T>* header;
        std::size_t slices;
    };
    std::size_t _first_block;
    std::vector<Held> _blocks;
    T* _at = nullptr;
    std::size_t _room = 0;

    static void _let_go(Held& h) {
        h.header->ref_.fetchAndAddRelaxed(static_cast<int>(h.slices) - BIAS);
        if (!h.header->deref()) QTypedArrayData<T>::deallocate(h.header);
    }

    void _new_block(std::size_t units) {
        _blocks.reserve(_blocks.size() + 1);
        const auto [header, data] = QTypedArrayData<T>::allocate(static_cast<qsizetype>(units));
        if (!data) throw std::bad_alloc();
        header->ref_.storeRelaxed(1 + BIAS);
        _blocks.push_back(Held{header, 0});
        _at = data;
        _room = units;
    }
};

using TextBlocks = SharedBlocks<char16_t>;
using KeyBlocks = SharedBlocks<char>;

}  // namespace vantoli
