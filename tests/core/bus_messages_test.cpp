/*
 * Checks how a bus message takes in its fields. Integer fields accept several variant types and
 * are brought to integers or refused with an exception, while the payload is kept as given, type
 * included. The tests build messages directly and share no state.
 */
#include "vantoli/core/bus_messages.h"

#include <gtest/gtest.h>

#include <QVariantList>
#include <QVariantMap>

#include "vantoli/core/errors.h"

namespace vantoli {
namespace {

TEST(BusMessage, DefaultsAndShortText) {
    BusMessage m(20, 150);
    EXPECT_FALSE(m.payload.isValid());
    EXPECT_EQ(m.corr_id, 0);
    EXPECT_EQ(m.reply_to, 0);
    EXPECT_EQ(m.sender, 0);
    EXPECT_EQ(m.short_text(), "target=20 opcode=150 sender=0 cid=0 reply_to=0");

    BusMessage full(20, 150, QVariant(), 7, 40, 40);
    EXPECT_EQ(full.short_text(), "target=20 opcode=150 sender=40 cid=7 reply_to=40");

    BusMessage neg(20, 150, QVariant(), -3);
    EXPECT_EQ(neg.short_text(), "target=20 opcode=150 sender=0 cid=-3 reply_to=0");
}

TEST(BusMessage, NormalisesIntegerFields) {
    struct Case {
        QVariant in;
        std::int64_t out;
    };
    // Fractions are cut toward zero, so -50.9 gives -50 and not -51. Spaces around the digits are
    // ignored, and 1 << 40 would not fit in 32 bits.
    const Case cases[] = {
        {QVariant(50.9), 50},          {QVariant(-50.9), -50},
        {QVariant(true), 1},           {QVariant(false), 0},
        {QVariant(QString("42")), 42}, {QVariant(QString(" -7 ")), -7},
        {QVariant(qlonglong(1) << 40), qlonglong(1) << 40},
    };
    for (const auto& c : cases) {
        BusMessage m(c.in, 1);
        EXPECT_EQ(m.target, c.out) << c.in.toString().toStdString();
    }
    EXPECT_EQ(BusMessage(50.9, "7").opcode, 7);
    EXPECT_EQ(BusMessage(50.9, "7").target, 50);
}

TEST(BusMessage, RejectsValuesThatAreNoIntegers) {
    EXPECT_THROW(BusMessage(20, 150, QVariant(), QVariant()), TypeError);
    // Text must hold a whole number: "1.5" is refused although the double 50.9 is accepted and
    // cut.
    EXPECT_THROW(BusMessage("abc", 1), ValueError);
    EXPECT_THROW(BusMessage("1.5", 1), ValueError);
    EXPECT_THROW(BusMessage("", 1), ValueError);
    EXPECT_THROW(BusMessage(20, QVariant(QVariantList{1})), TypeError);
    EXPECT_THROW(BusMessage(std::numeric_limits<double>::infinity(), 1), ValueError);
}

TEST(BusMessage, KeepsPayloadUnchanged) {
    const QVariant payloads[] = {
        QVariant(QVariantList{1, "a"}),
        QVariant(QVariantMap{{"k", 2}}),
        QVariant(QByteArray("\x00\x01", 2)),
        QVariant(),
    };
    for (const auto& p : payloads) {
        BusMessage m(1, 2, p);
        EXPECT_EQ(m.payload, p);
        // Checked apart from the value, since variants of different numeric types can compare
        // equal.
        EXPECT_EQ(m.payload.typeId(), p.typeId());
    }
}

}  // namespace
}  // namespace vantoli
