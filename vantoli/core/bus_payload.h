#pragma once

// Reading bus payloads the way the gateways read them. A payload is a tuple of positional values
// (a QVariantList; a QStringList counts as one); a request that reads it strictly wants exactly
// so many values, a lenient one falls back to defaults. The conversions throw the project's
// ValueError or TypeError, so a branch that converts a bad value ends there, as a failed request.

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>
#include <optional>
#include <vector>

namespace vantoli::payload {

// The values of a tuple payload; nothing for anything that is no sequence.
std::optional<QVariantList> as_tuple(const QVariant& v);

// Exactly `n` values; ValueError otherwise (no sequence, or another length).
QVariantList exactly(const QVariant& v, qsizetype n);

// A value as a whole number: integers stay, fractions are truncated toward zero, booleans give
// 0 or 1, texts must spell an integer. TypeError for no value and other kinds, ValueError for a
// text that is no number.
std::int64_t to_int(const QVariant& v);

// `fallback` for a value that counts as empty (none, 0, false, "", an empty list), else to_int.
std::int64_t to_int_or(const QVariant& v, std::int64_t fallback);

// A finite real number from a number or a text that spells one; nothing otherwise.
std::optional<double> to_float(const QVariant& v);

// A value as text: texts stay, bytes are read as UTF-8, numbers give their decimal form,
// booleans "True" and "False"; TypeError for no value and for lists, maps and other kinds.
QString to_text(const QVariant& v);

// "" for a value that counts as empty, else to_text.
QString to_text_or_empty(const QVariant& v);

// A value as bytes: "" for a value that counts as empty, byte strings copied; TypeError for
// texts and every other kind (a text has no single byte form).
QByteArray to_bytes(const QVariant& v);

bool is_map(const QVariant& v);
// A copy of a map value (an empty map for anything else).
QVariantMap map_copy(const QVariant& v);

// Every element of a sequence as an integer, in order; TypeError for a value that is no
// sequence, and the element's error for one that does not convert.
std::vector<std::int64_t> to_int_list(const QVariant& v);

// Integers travel as 64-bit values.
inline QVariant qint(std::int64_t v) { return QVariant::fromValue<qlonglong>(v); }
QVariantList qint_list(const std::vector<std::int64_t>& values);

}  // namespace vantoli::payload
