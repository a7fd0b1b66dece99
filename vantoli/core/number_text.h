#pragma once

#include <QStringView>
#include <optional>

namespace vantoli {

// A decimal number as outside data and stored values spell it: blanks around, an optional sign,
// digits with single '_' between them, a fraction, an exponent, or the words "inf", "infinity"
// and "nan" in any letter case. A value past the double range reads as infinity, one below it
// as zero. Empty for anything else.
std::optional<double> parse_float_text(QStringView text);

}  // namespace vantoli
