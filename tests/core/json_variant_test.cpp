// JSON values as variants: every kind keeps its own type and value, integers all their digits
// (the detour through Qt's JSON reader made them doubles), and a nesting past the limit ends.
#include "vantoli/core/json_variant.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <limits>

#include "support/qt_printers.h"

namespace vantoli {
namespace {

TEST(JsonVariant, EachKindKeepsItsTypeAndValue) {
    struct Case {
        const char* json;
        QVariant want;
        int type;
    };
    const Case cases[] = {
        {"9007199254740993", QVariant::fromValue<qlonglong>(9007199254740993LL), QMetaType::LongLong},
        {"-9223372036854775808", QVariant::fromValue<qlonglong>(std::numeric_limits<qlonglong>::min()), QMetaType::LongLong},
        {"7", QVariant::fromValue<qlonglong>(7), QMetaType::LongLong},
        {"1.5", QVariant(1.5), QMetaType::Double},
        {"true", QVariant(true), QMetaType::Bool},
        {"null", QVariant(), QMetaType::UnknownType},
        {R"("Книга")", QVariant(QString::fromUtf8("Книга")), QMetaType::QString},
        {R"([1, "a", null])", QVariantList{QVariant::fromValue<qlonglong>(1), "a", QVariant()}, QMetaType::QVariantList},
        {R"({"b": {"c": 2}, "a": [], "a": 3})",
         QVariantMap{{"a", QVariant::fromValue<qlonglong>(3)}, {"b", QVariantMap{{"c", QVariant::fromValue<qlonglong>(2)}}}},
         QMetaType::QVariantMap},
    };
    for (const Case& c : cases) {
        const QVariant got = variant_from_json(parse_json_text(c.json, JsonSyntax::Standard));
        EXPECT_EQ(got.typeId(), c.type) << c.json;
        EXPECT_EQ(got, c.want) << c.json;
    }
    // The reader makes a number past the signed range a double; one built as unsigned keeps it.
    const QVariant big = variant_from_json(OrderedJson(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(big.typeId(), QMetaType::ULongLong);
    EXPECT_EQ(big.toULongLong(), std::numeric_limits<qulonglong>::max());
}

TEST(JsonVariant, ValuesBelowTheDepthLimitBecomeNone) {
    // [[[1]]]: the list at depth 2 holds 1 at depth 3.
    const OrderedJson v = parse_json_text("[[[1]]]");
    EXPECT_EQ(variant_from_json(v, 3), (QVariantList{QVariant(QVariantList{QVariant(QVariantList{qlonglong(1)})})}));
    EXPECT_EQ(variant_from_json(v, 2), (QVariantList{QVariant(QVariantList{QVariant(QVariantList{QVariant()})})}));
    EXPECT_EQ(variant_from_json(v, 0), QVariantList{QVariant()});
    // Built by hand, deeper than any text may be read.
    OrderedJson deep = 1;
    for (int i = 0; i < 4 * JSON_MAX_DEPTH; ++i) {
        OrderedJson outer = OrderedJson::array();
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    QVariant at = variant_from_json(deep);
    int levels = 0;
    while (at.typeId() == QMetaType::QVariantList) {
        at = at.toList().value(0);
        ++levels;
    }
    EXPECT_EQ(levels, JSON_MAX_DEPTH + 1) << "the lists at depths 0 to the limit";
    EXPECT_FALSE(at.isValid());
}

}  // namespace
}  // namespace vantoli
