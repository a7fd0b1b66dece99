#include "vantoli/core/id_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantoli {
namespace {

using Table = IdTable<std::shared_ptr<std::string>>;
using Reference = std::unordered_map<std::int64_t, std::shared_ptr<std::string>>;

// Every entry of the table, by id, as the reference holds them, and nothing else.
void expect_same(const Table& table, const Reference& want, const std::vector<std::int64_t>& ids) {
    ASSERT_EQ(table.size(), want.size());
    ASSERT_EQ(table.empty(), want.empty());
    Reference seen;
    table.for_each([&](std::int64_t id, const std::shared_ptr<std::string>& v) {
        EXPECT_TRUE(seen.emplace(id, v).second) << "listed twice: " << id;
    });
    EXPECT_EQ(seen, want);
    for (const std::int64_t id : ids) {
        const auto it = want.find(id);
        const auto* e = table.find(id);
        if (it == want.end()) {
            EXPECT_EQ(e, table.end()) << id;
            EXPECT_EQ(table.count(id), 0u) << id;
        } else {
            ASSERT_NE(e, table.end()) << id;
            EXPECT_EQ(e->first, id);
            EXPECT_EQ(e->second, it->second) << id;
        }
    }
}

struct IdPattern {
    const char* name;
    std::vector<std::int64_t> ids;
};

std::vector<std::int64_t> spaced(std::int64_t from, std::int64_t step, int n) {
    std::vector<std::int64_t> out;
    for (int k = 0; k < n; ++k) out.push_back(from + step * k);
    return out;
}

// Puts, replacements and erases of ids laid out as a track list's are (consecutive, spaced by a
// power of two, negative and zero), checked against a plain map while the table grows: no put
// moves more than a few places of the table being left, every entry is found in whichever table
// it is in meanwhile, and an erased value is let go at once.
TEST(IdTable, AgreesWithAMapThroughGrowthAndMovesAFewPlacesPerPut) {
    std::vector<std::int64_t> mixed = spaced(-3000, 1, 6000);
    std::shuffle(mixed.begin(), mixed.end(), std::mt19937(7));
    const std::vector<IdPattern> patterns = {
        {"consecutive", spaced(1, 1, 9000)},
        {"spaced by 4096", spaced(4096, 4096, 5000)},
        {"negative and zero, shuffled", mixed},
    };
    for (const IdPattern& pattern : patterns) {
        SCOPED_TRACE(pattern.name);
        std::vector<std::int64_t> domain = pattern.ids;
        domain.push_back(pattern.ids.back() + 1);  // never put
        Table table;
        Reference want;
        std::mt19937 rng(11);
        int growths = 0;
        int checked_midway = 0;
        for (std::size_t k = 0; k < pattern.ids.size(); ++k) {
            const std::int64_t id = pattern.ids[k];
            const std::size_t before = table.places_to_move();
            auto value = std::make_shared<std::string>(std::to_string(id));
            const auto [e, fresh] = table.try_emplace(id);
            EXPECT_TRUE(fresh) << id;
            e->second = value;
            want[id] = value;
            const std::size_t after = table.places_to_move();
            if (before == 0 && after > 0) {
                ++growths;
                EXPECT_GE(after, 2 * (table.size() - 1) - Table::GROWTH_STEP);
            } else if (before > 0) {
                EXPECT_EQ(after, before > Table::GROWTH_STEP ? before - Table::GROWTH_STEP : 0);
            }
            // An id put before is put again (found, not new) or erased now and then, in both
            // tables while a growth is under way.
            if (k > 0 && rng() % 4 == 0) {
                const std::int64_t again = pattern.ids[rng() % k];
                if (rng() % 2 == 0) {
                    const bool held = want.count(again) != 0;
                    const auto [f, made] = table.try_emplace(again);
                    EXPECT_EQ(made, !held) << again;
                    f->second = std::make_shared<std::string>("again " + std::to_string(again));
                    want[again] = f->second;
                } else {
                    const std::weak_ptr<std::string> gone = want.count(again) ? want[again] : nullptr;
                    want.erase(again);
                    const bool held = !gone.expired();
                    EXPECT_EQ(table.erase(again), held) << again;
                    EXPECT_TRUE(gone.expired()) << "the erased value is still held: " << again;
                }
            }
            if (after > 0 && after < table.capacity() / 4 && checked_midway < growths) {
                checked_midway = growths;
                expect_same(table, want, domain);
            }
        }
        EXPECT_GE(growths, 8);
        EXPECT_GE(checked_midway, 4);
        expect_same(table, want, domain);

        // A copy and a move hold the same; the one moved from is empty.
        Table copy = table;
        expect_same(copy, want, domain);
        Table moved = std::move(copy);
        expect_same(moved, want, domain);
        expect_same(copy, {}, domain);  // NOLINT(bugprone-use-after-move): a moved table is empty
        // Erasing everything leaves nothing to find, and clear gives the room back.
        for (const auto& [id, v] : Reference(want)) EXPECT_TRUE(moved.erase(id));
        expect_same(moved, {}, domain);
        moved.clear();
        EXPECT_EQ(moved.capacity(), 0u);
    }
}

// A reserve ends a growth under way at once, loses nothing and makes room for what it names.
TEST(IdTable, AReserveEndsAGrowthUnderWayAndMakesItsRoomAtOnce) {
    Table table;
    Reference want;
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id <= 2049; ++id) {
        auto v = std::make_shared<std::string>(std::to_string(id));
        table[id] = v;
        want[id] = v;
        ids.push_back(id);
    }
    ASSERT_GT(table.places_to_move(), 0u);
    table.reserve(10000);
    EXPECT_EQ(table.places_to_move(), 0u);
    expect_same(table, want, ids);
    const std::size_t room = table.capacity();
    for (std::int64_t id = 2050; id <= 10000; ++id) table[id] = nullptr;
    EXPECT_EQ(table.capacity(), room);
    EXPECT_EQ(table.places_to_move(), 0u);
    EXPECT_THROW(table.at(10001), std::out_of_range);
    EXPECT_EQ(*table.at(7), "7");
}

// A value that counts the copies of it alive.
struct Counted {
    static inline long live = 0;
    int n = 0;
    Counted() { ++live; }
    Counted(const Counted& o) : n(o.n) { ++live; }
    Counted(Counted&& o) noexcept : n(o.n) { ++live; }
    Counted& operator=(const Counted&) = default;
    Counted& operator=(Counted&&) noexcept = default;
    ~Counted() { --live; }
};

// A table makes a value for each entry alone, never for its empty places: a bigger table made
// whole (every place made at once) costs a clearing of its whole room in the one put that
// grows it. Through growth, erases in both tables, a copy and a clear.
TEST(IdTable, HoldsALiveValueForEachEntryAndNoneForItsEmptyPlaces) {
    Counted::live = 0;
    {
        IdTable<Counted> table;
        for (std::int64_t id = 1; id <= 5000; ++id) {
            table[id].n = static_cast<int>(id);
            if (id % 7 == 0) {
                EXPECT_TRUE(table.erase(id / 2));
            }
            ASSERT_EQ(Counted::live, static_cast<long>(table.size())) << id << ", " << table.places_to_move() << " to move";
        }
        ASSERT_GT(table.capacity(), 2 * table.size());
        {
            const IdTable<Counted> copy = table;
            EXPECT_EQ(Counted::live, static_cast<long>(2 * table.size()));
            EXPECT_EQ(copy.at(4999).n, 4999);
        }
        table.reserve(40000);
        EXPECT_EQ(Counted::live, static_cast<long>(table.size()));
        EXPECT_EQ(table.at(5000).n, 5000);
        EXPECT_EQ(table.count(3), 0u);  // erased as 7 / 2
        table.clear();
        EXPECT_EQ(Counted::live, 0);
        table[9].n = 9;
        EXPECT_EQ(Counted::live, 1);
    }
    EXPECT_EQ(Counted::live, 0);
}

}  // namespace
}  // namespace vantoli
