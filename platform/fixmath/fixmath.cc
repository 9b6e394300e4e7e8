#include "platform/fixmath/fixmath.hh"

#include <charconv>

namespace libscene::detail {
namespace {

constexpr std::array<uint64_t, kFxMaxPrecision + 1> kPow5 = [] {
  std::array<uint64_t, kFxMaxPrecision + 1> pow{};
  pow[0] = 1;
  for (size_t i = 1; i < pow.size(); ++i) pow[i] = pow[i - 1] * 5;
  return pow;
}();

constexpr std::array<uint64_t, kFxMaxPrecision + 1> kPow10 = [] {
  std::array<uint64_t, kFxMaxPrecision + 1> pow{};
  pow[0] = 1;
  for (size_t i = 1; i < pow.size(); ++i) pow[i] = pow[i - 1] * 10;
  return pow;
}();

// std::to_chars writes two digits per step from a table; every text here fits its buffer.
template <class T>
char *put_decimal(char *out, T value) noexcept {
  return std::to_chars(out, out + 24, value).ptr;
}

}  // namespace

size_t fx_itoa(char *text, int32_t value) noexcept {
  char *end = put_decimal(text, value);
  *end = '\0';
  return static_cast<size_t>(end - text);
}

size_t fx_xtoa(char *text, int32_t value, uint32_t frac_bits, uint32_t precision) noexcept {
  const uint32_t f = frac_bits < kFxMaxFracBits ? frac_bits : kFxMaxFracBits;
  uint32_t p = precision < kFxMaxPrecision ? precision : kFxMaxPrecision;
  // Work on the magnitude, so that rounding half up is rounding half away from zero.
  const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  uint32_t whole = magnitude >> f;
  const uint64_t fraction = magnitude & ((uint64_t{1} << f) - 1);

  // places = round(fraction * 10^p / 2^f). With 10^p = 5^p * 2^p the division is a shift by
  // f - p, and fraction * 5^p < 2^31 * 5^10 stays far inside 64 bits. A precision of f or more
  // is exact with f places: fraction * 5^f / 10^f.
  uint64_t places;
  if (p >= f) {
    p = f;
    places = fraction * kPow5[f];
  } else {
    const uint32_t shift = f - p;
    places = (fraction * kPow5[p] + (uint64_t{1} << (shift - 1))) >> shift;
    if (places == kPow10[p]) {  // rounded up into the next whole number
      places = 0;
      ++whole;
    }
  }
  // Trailing zeros go: at most p divisions, and none for the usual short fractions.
  if (places == 0) {
    p = 0;
  } else {
    while (places % 10 == 0) {
      places /= 10;
      --p;
    }
  }

  char *out = text;
  if (value < 0 && (whole != 0 || p != 0)) *out++ = '-';
  out = put_decimal(out, whole);
  if (p != 0) {
    // 10^p + places has p + 1 digits, the first a 1 that the decimal point then replaces: the
    // places come out zero-padded in one call.
    char *point = out;
    out = put_decimal(out, kPow10[p] + places);
    *point = '.';
  }
  *out = '\0';
  return static_cast<size_t>(out - text);
}

}  // namespace libscene::detail
