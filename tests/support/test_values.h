#pragma once

#include <QByteArray>
#include <QVariant>
#include <QVariantList>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace vantoli::test {

// A whole number as the bus carries it (64-bit).
inline QVariant I(std::int64_t v) { return QVariant::fromValue<qlonglong>(v); }

inline const double NaN = std::numeric_limits<double>::quiet_NaN();
inline const double Inf = std::numeric_limits<double>::infinity();

// Bytes written as hexadecimal digits; white space between them is skipped.
inline QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

}  // namespace vantoli::test

namespace vantoli {

// The arguments of a bus command as a list; one definition for every fixture that builds them, so
// sources compiled in one batch do not meet two.
inline QVariantList L(std::initializer_list<QVariant> v) { return QVariantList(v); }

}  // namespace vantoli
