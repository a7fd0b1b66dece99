/*
 * Turns whatever a poster supplies for a message's integer field into a 64-bit value, or throws
 * ValueError or TypeError. The QVariant constructor sorts its value by kind and hands reals to
 * from_double and texts or bytes to from_text, which the string constructors share. A separate
 * method formats a message's header fields for logs.
 */
#include "vantoli/core/bus_messages.h"

#include <cmath>
#include <limits>

#include "vantoli/core/errors.h"
#include "vantoli/core/text_rules.h"

namespace vantoli {

std::int64_t BusInt::from_double(double v) {
    // NaN would pass both range comparisons below, so it has to be stopped here.
    if (!std::isfinite(v))
        throw ValueError("cannot convert float " + std::to_string(v) + " to integer");
    const double t = std::trunc(v);
    // The upper bound is excluded because the largest int64 has no exact double: the literal is
    // 2^63, one past it, while -2^63 itself fits. Casting anything outside is undefined. For
    // example, -2.7 truncates to -2 and passes.
    if (t < -9.2233720368547758e18 || t >= 9.2233720368547758e18)
        throw ValueError("integer out of range");
    return static_cast<std::int64_t>(t);
}

std::int64_t BusInt::from_text(const QString& text) {
    if (auto v = parse_whole_number(text)) return *v;
    throw ValueError("invalid literal for int() with base 10: '" + text.toStdString() + "'");
}

BusInt::BusInt(const char* text) : _v(from_text(QString::fromUtf8(text ? text : ""))) {}
BusInt::BusInt(const std::string& text) : _v(from_text(QString::fromStdString(text))) {}
BusInt::BusInt(const QString& text) : _v(from_text(text)) {}

BusInt::BusInt(const QVariant& value) : _v(0) {
    switch (number_kind(value)) {
        case NumberKind::Boolean:
            _v = value.toBool() ? 1 : 0;
            return;
        case NumberKind::Signed:
            _v = value.toLongLong();
            return;
        case NumberKind::Unsigned:
            _v = unsigned_as_int64(value);
            return;
        case NumberKind::Real:
            _v = from_double(value.toDouble());
            return;
        case NumberKind::None:
            break;
    }
    switch (value.typeId()) {
        case QMetaType::QString:
            _v = from_text(value.toString());
            return;
        case QMetaType::QByteArray:
            _v = from_text(QString::fromUtf8(value.toByteArray()));
            return;
        default:
            break;
    }
    // Must precede the typeName() call: an invalid QVariant has no type name to append.
    if (!value.isValid())
        throw TypeError(
            "int() argument must be a string, a bytes-like object or a real number, not "
            "'NoneType'");
    throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real "
                                "number, not '") +
                    value.typeName() + "'");
}

std::string BusMessage::short_text() const {
    std::string s;
    s.reserve(64);
    s += "target=";
    s += std::to_string(target);
    s += " opcode=";
    s += std::to_string(opcode);
    s += " sender=";
    s += std::to_string(sender);
    s += " cid=";
    s += std::to_string(corr_id);
    s += " reply_to=";
    s += std::to_string(reply_to);
    return s;
}

}  // namespace vantoli
