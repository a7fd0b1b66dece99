// The plug-in information record.
#include "vantoli/backend/vst/hostling_info.h"

#include <gtest/gtest.h>

namespace vantoli {
namespace {

// Builds records by hand and checks that values are kept unaltered, that an absent error stays
// apart from an empty one, and that equality covers the category.
TEST(HostlingInfo, FieldsAreKeptAsGivenAndTheTextIsTheName) {
    const HostlingInfo found("EqFive", "/p/EqFive.so", std::nullopt, std::nullopt, "EQ", false, 1700000000.25, true);
    EXPECT_FALSE(found.error.has_value()) << "absent, not an empty text";
    EXPECT_EQ(found.mtime, 1700000000.25);
    EXPECT_EQ(found.to_string(), "EqFive");

    // Passing QString() still fills the optional, so error has a value here, while found, given
    // none, has none.
    const HostlingInfo odd("", "/still/a/path.so", "V", "P", std::nullopt, true, 0, false, QString());
    EXPECT_EQ(odd.to_string(), "");
    EXPECT_EQ(odd.error, QString()) << "an empty error is an error given";
    EXPECT_FALSE(odd.valid);
    EXPECT_EQ(odd.path, "/still/a/path.so") << "the record itself enforces nothing";

    HostlingInfo copy = found;
    EXPECT_EQ(copy, found);
    copy.category.reset();
    EXPECT_NE(copy, found);
}

}  // namespace
}  // namespace vantoli
