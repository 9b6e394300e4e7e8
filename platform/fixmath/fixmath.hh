// The fixed-point formatting layer: decimal texts of integers and of fixed-point values, the
// float weight of one fixed-point step, and the float-to-fixed rounding rule. The texts are
// made with integer arithmetic only, as the library runs without hardware floating point; only
// the two float helpers, for callers that hold floats already, use floats.
//
// A fixed-point value with F fraction bits is a signed 32-bit integer v whose real value is
// v / 2^F, F from 0 to 31.
//
// fx_xtoa and precision: precision is the number of decimal places, 0 to 10 (larger values are
// taken as 10). The value is rounded to that many places, to nearest, halves away from zero, and
// exactly: a fixed-point value has a finite decimal expansion, and every digit is worked out with
// integers. Trailing zeros of the fraction are then trimmed, and the decimal point with them when
// no fraction digit is left ("1.5", "2", "-0.25"); a value that rounds to zero prints as "0",
// without a sign. So precision is an upper bound on the digits after the point, and a precision
// of F or more prints the exact value.
//
// Every text is NUL-terminated, at most 22 characters (sign, 10 integer digits, point, 10
// places) and so fits the 32-byte buffers these functions take; strtol (fx_itoa) and strtod
// (fx_xtoa) read each one back in full. Both return the text's length without its NUL and write
// nothing after the NUL, so they may format straight into a larger text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace libscene::detail {

// Size of the text buffers fx_itoa and fx_xtoa write into, NUL included, and the longest text
// they write.
inline constexpr size_t kFxTextSize = 32;
inline constexpr size_t kFxMaxTextLength = 22;
inline constexpr uint32_t kFxMaxFracBits = 31;
inline constexpr uint32_t kFxMaxPrecision = 10;

// Writes the decimal text of value ("-2147483648" at the longest).
size_t fx_itoa(char *text, int32_t value) noexcept;

// Writes the decimal text of value / 2^frac_bits with at most precision decimal places (see
// above); frac_bits above 31 are taken as 31.
size_t fx_xtoa(char *text, int32_t value, uint32_t frac_bits, uint32_t precision) noexcept;

// fx_xtof_tab[F] is 2^-F, the real value of one step with F fraction bits: a fixed-point value
// converted to float times this entry is its real value.
inline constexpr std::array<float, 32> fx_xtof_tab = [] {
  std::array<float, 32> tab{};
  for (uint32_t f = 0; f < tab.size(); ++f) tab[f] = 1.0f / static_cast<float>(uint32_t{1} << f);
  return tab;
}();

// The float-to-fixed rule, all in single precision: scale by 2^F, add one half away from zero
// (subtract it for zero, negatives and NaN), cut toward zero. Results at or beyond +-2^31
// saturate to INT32_MAX / INT32_MIN by sign; NaN gives 0.
constexpr int32_t float_to_fixed(float value, uint32_t frac_bits) noexcept {
  const float scale = static_cast<float>(uint32_t{1} << (frac_bits & 31));
  const float product = value * scale;
  const float sum = value > 0.0f ? product + 0.5f : product - 0.5f;
  if (sum != sum) return 0;  // NaN
  if (sum >= 2147483648.0f) return INT32_MAX;
  if (sum <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(sum);
}

}  // namespace libscene::detail
