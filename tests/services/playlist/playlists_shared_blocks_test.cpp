// Values of many records in shared blocks, kept open from one small call to the next.
#include <gtest/gtest.h>

#include <QString>
#include <optional>

#include "vantoli/services/playlist/playlists_shared_blocks.h"

namespace vantoli {
namespace {

QString copy_into(SharedBlocks<char16_t>& blocks, const QString& text) {
    return blocks.copy(reinterpret_cast<const char16_t*>(text.constData()), static_cast<std::size_t>(text.size()));
}

// The block a value is a slice of (a copy shares it).
const void* block_of(QString v) { return static_cast<const void*>(v.data_ptr().d_ptr()); }

// Calls that each settle what they made fill one block between them; a block closed by a value
// that did not fit is let go at once, so it lives only while its values do, and a value left
// alone in it owns it whole.
TEST(SharedBlocks, SettledCallsFillOneBlockAndAClosedBlockGoesWithItsValues) {
    std::optional<SharedBlocks<char16_t>> blocks(std::in_place, 8);
    QString first = copy_into(*blocks, "abc");  // 4 of the 8 units, with its terminator
    blocks->settle();
    QString second = copy_into(*blocks, "de");
    blocks->settle();
    EXPECT_EQ(blocks->blocks_held(), 1u);
    EXPECT_EQ(block_of(first), block_of(second));
    // The holder keeps the block it fills: a value in it is never alone there.
    first = QString();
    EXPECT_FALSE(second.isDetached());

    QString third = copy_into(*blocks, "fghij");  // no room left: a block of its own
    EXPECT_NE(block_of(third), block_of(second));
    EXPECT_EQ(blocks->blocks_held(), 2u);
    blocks->settle();
    EXPECT_EQ(blocks->blocks_held(), 1u);
    // The closed block's count is its values' alone.
    EXPECT_TRUE(second.isDetached());
    second[0] = u'x';
    EXPECT_EQ(second, "xe");
    EXPECT_EQ(third, "fghij");
    EXPECT_FALSE(third.isDetached());

    // Copies of a value are counted as Qt counts them, and the last holder of the open block
    // lets it go.
    const QString again = third;
    blocks.reset();
    EXPECT_EQ(again, "fghij");
    third = QString();
    EXPECT_TRUE(again.isDetached());
    EXPECT_EQ(again, "fghij");
}

// The empty value takes no room and settling an empty holder holds nothing.
TEST(SharedBlocks, EmptyValuesAndAnEmptyHolderHoldNoBlock) {
    SharedBlocks<char> keys;
    keys.settle();
    EXPECT_EQ(keys.blocks_held(), 0u);
    EXPECT_TRUE(keys.copy("", 0).isNull());
    EXPECT_EQ(keys.blocks_held(), 0u);
    const QByteArray k = keys.copy("key", 3);
    keys.settle();
    EXPECT_EQ(k, "key");
    EXPECT_EQ(keys.blocks_held(), 1u);
}

}  // namespace
}  // namespace vantoli
