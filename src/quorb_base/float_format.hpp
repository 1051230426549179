// Text forms of floating-point numbers used in messages, headers and serialised files.
#pragma once

#include <string>

namespace quorb_base {

/// Shortest decimal text that reads back to the same value, in plain positional notation:
/// no exponent, no trailing ".0" (1.0 -> "1", 5e-7 -> "0.0000005", -0.0 -> "-0"),
/// "NaN", "inf" and "-inf" for the special values.
[[nodiscard]] std::string format_float(double v);
[[nodiscard]] std::string format_float(float v);

/// Shortest round-trip text where a whole number keeps ".0" (12.0 -> "12.0");
/// magnitudes below 1e-4 or from 1e16 on use an exponent ("1e16", "1.5e-7").
[[nodiscard]] std::string format_float_debug(double v);
[[nodiscard]] std::string format_float_debug(float v);

/// Fixed notation with `decimals` digits after the point ("%.*f", with "%+.*f" when `plus`);
/// "NaN", "inf" and "-inf" ("+inf" when `plus`) for the special values.
[[nodiscard]] std::string format_fixed(double v, int decimals, bool plus = false);

/// Scientific notation with `decimals` digits after the point, an upper-case E and a bare
/// exponent: no plus sign, no leading zeros (`decimals` 12 is the FITS header form,
/// 1.5 -> "1.500000000000E0", -1.23e-4 -> "-1.230000000000E-4"); "NaN", "inf" and "-inf" for
/// the special values.
[[nodiscard]] std::string format_scientific(double v, int decimals);

}  // namespace quorb_base
