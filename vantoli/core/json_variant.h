#pragma once

// JSON values as Qt's variants, converted directly: no detour through JSON text and Qt's own
// reader, which would turn every number into a double (a 64-bit integer past 2^53 loses digits).

#include <QVariant>

#include "vantoli/core/json_text.h"

namespace vantoli {

// The variant of a JSON value: null (and a discarded value) an invalid QVariant, a boolean a bool,
// an integer a qlonglong (an unsigned one beyond its range a qulonglong), any other number a
// double, a text a QString, an array a QVariantList, an object a QVariantMap. Values nested
// deeper than `max_depth` below `value` become invalid variants, so a value built by hand (not
// read through `parse_json_text`, which has its own limit) cannot exhaust the stack.
QVariant variant_from_json(const OrderedJson& value, int max_depth = JSON_MAX_DEPTH);

}  // namespace vantoli
