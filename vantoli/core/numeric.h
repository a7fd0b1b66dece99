#pragma once

// Conversions of outside numbers (durations in playlist metadata, sizes a server reports,
// positions from the bus) to whole numbers.

#include <cmath>

namespace vantoli {

// `value` cut toward zero to a whole number within [lo, hi]; NaN gives lo. Converting a double
// beyond the integer's range is undefined, so the bounds are applied in double first.
template <class Int>
constexpr Int clamp_to_int(double value, Int lo, Int hi) {
    if (std::isnan(value) || value <= static_cast<double>(lo)) return lo;
    // The double nearest `hi` may lie just above it (2^63 for the 64-bit maximum).
    if (value >= static_cast<double>(hi)) return hi;
    return static_cast<Int>(value);
}

}  // namespace vantoli
