#include "vantoli/core/blob_read.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QVariantMap>
#include <string>
#include <vector>

#include "vantoli/core/bus_api.h"

namespace vantoli {
namespace {

// What an owner makes of each blob in the table below, by its bytes.
BlobRead reading(const QByteArray& b) {
    if (b.startsWith("whole")) return BlobRead::read();
    if (b.startsWith("part")) return BlobRead::read(QVariantMap{{SET_ASIDE_LOST_RECORDS, 1}});
    if (b.startsWith("memory")) return BlobRead::unavailable("std::bad_alloc");
    return BlobRead::damaged("not JSON");
}

// The stored blob, or the save before's in its place when the stored one does not read whole and
// that one does better; whatever is taken is the last blob read, and every blob not read whole
// goes back for its copy, the stored one marked when the save before's took its place.
TEST(ReadStored, TakesTheSaveBeforesBlobOnlyWhenItReadsBetterAndHandsBackWhatIsOwed) {
    struct Back {
        QByteArray blob;
        bool lost;
        bool restored;
        bool operator==(const Back&) const = default;
    };
    const struct {
        const char* stored;
        const char* previous;
        const char* taken;
        BlobRead::Outcome outcome;
        std::vector<Back> back;
        std::vector<QByteArray> reads;
    } cases[] = {
        {"whole", "whole before", "whole", BlobRead::Outcome::Read, {}, {"whole"}},
        {"part", "", "part", BlobRead::Outcome::Read, {{"part", true, false}}, {"part"}},
        {"damaged", "", "damaged", BlobRead::Outcome::Damaged, {{"damaged", false, false}}, {"damaged"}},
        {"part", "whole before", "whole before", BlobRead::Outcome::Read, {{"part", false, true}}, {"part", "whole before"}},
        {"damaged", "whole before", "whole before", BlobRead::Outcome::Read, {{"damaged", false, true}},
         {"damaged", "whole before"}},
        // Something of the save before beats nothing of the stored blob; its own loss is owed too.
        {"damaged", "part before", "part before", BlobRead::Outcome::Read,
         {{"damaged", false, true}, {"part before", true, false}}, {"damaged", "part before"}},
        // No better: the stored blob read again, as without the save before.
        {"part", "part before", "part", BlobRead::Outcome::Read, {{"part", true, false}}, {"part", "part before", "part"}},
        {"damaged", "damaged before", "damaged", BlobRead::Outcome::Damaged, {{"damaged", false, false}},
         {"damaged", "damaged before", "damaged"}},
        {"part", "memory before", "part", BlobRead::Outcome::Read, {{"part", true, false}},
         {"part", "memory before", "part"}},
        // Memory says nothing of the stored blob: nothing falls back, nothing goes back.
        {"memory", "whole before", "memory", BlobRead::Outcome::Unavailable, {}, {"memory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.stored) + " / " + c.previous);
        std::vector<QByteArray> reads;
        const StoredChoice choice =
            read_stored(STORE_KEY_BOOKMARKS, wire::StoredImport{c.stored, c.previous}, [&](const QByteArray& b) {
                reads.push_back(b);
                return reading(b);
            });
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(reads.back(), QByteArray(c.taken)) << "the last read is of the blob taken";
        EXPECT_EQ(choice.read.outcome, c.outcome);
        EXPECT_EQ(choice.restored, QByteArray(c.taken) != QByteArray(c.stored));
        std::vector<Back> back;
        for (const wire::SetAsideBlob& b : choice.hand_back) {
            EXPECT_EQ(b.key, STORE_KEY_BOOKMARKS);
            back.push_back({b.blob, b.lost.has_value(), b.restored});
        }
        EXPECT_EQ(back, c.back);
    }
}

}  // namespace
}  // namespace vantoli
