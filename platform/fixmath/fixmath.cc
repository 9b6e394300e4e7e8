#include "platform/fixmath/fixmath.hh"

#include <bit>
#include <cstring>

namespace libscene::detail {
namespace {

template <size_t N>
constexpr std::array<uint64_t, N> powers(uint64_t base) {
  std::array<uint64_t, N> pow{};
  pow[0] = 1;
  for (size_t i = 1; i < N; ++i) pow[i] = pow[i - 1] * base;
  return pow;
}

constexpr auto kPow5 = powers<kFxMaxPrecision + 1>(5);
constexpr auto kPow10 = powers<kFxMaxPrecision + 1>(10);

// "00" "01" ... "99": two digits per division.
constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

void put_pair(char *at, uint32_t value) noexcept {
  std::memcpy(at, &kDigitPairs[size_t{2} * value], 2);
}

// Number of decimal digits of value, 1 to 10: the bit width times 1233 / 4096 (just below
// log10(2)) is the digit count less one or two, and one comparison tells which.
uint32_t digit_count(uint32_t value) noexcept {
  const uint32_t x = value | 1;
  const uint32_t estimate = (static_cast<uint32_t>(std::bit_width(x)) * 1233) >> 12;
  return estimate + (x >= kPow10[estimate] ? 1 : 0);
}

// Writes value, below 10^N, as exactly N digits, zero-padded. Each split into halves costs one
// division by a constant, so the digits come out of a short chain of independent steps.
template <uint32_t N>
void put_fixed(char *out, uint32_t value) noexcept {
  if constexpr (N == 1) {
    *out = static_cast<char>('0' + value);
  } else if constexpr (N == 2) {
    put_pair(out, value);
  } else {
    constexpr uint32_t kLowDigits = N / 2;
    constexpr auto kDivisor = static_cast<uint32_t>(kPow10[kLowDigits]);
    const uint32_t high = value / kDivisor;
    put_fixed<N - kLowDigits>(out, high);
    put_fixed<kLowDigits>(out + N - kLowDigits, value - high * kDivisor);
  }
}

// Writes value, below 10^count, as exactly count digits (count 1 to 10).
void put_digits(char *out, uint64_t value, uint32_t count) noexcept {
  if (count > 8) {  // 9 or 10 digits: the first one or two apart, as 10^10 exceeds 32 bits
    const auto high = static_cast<uint32_t>(value / 100000000);
    const auto low = static_cast<uint32_t>(value - uint64_t{high} * 100000000);
    if (count == 10) {
      put_fixed<2>(out, high);
    } else {
      put_fixed<1>(out, high);
    }
    return put_fixed<8>(out + count - 8, low);
  }
  const auto low = static_cast<uint32_t>(value);
  switch (count) {
    case 1: return put_fixed<1>(out, low);
    case 2: return put_fixed<2>(out, low);
    case 3: return put_fixed<3>(out, low);
    case 4: return put_fixed<4>(out, low);
    case 5: return put_fixed<5>(out, low);
    case 6: return put_fixed<6>(out, low);
    case 7: return put_fixed<7>(out, low);
    default: return put_fixed<8>(out, low);
  }
}

// Writes the decimal digits of value at out and returns their end. For one or three digits the
// byte right after the end is written too; the caller's next byte (a point or the NUL) then
// overwrites it. The usual short numbers need no branch on their digit count.
char *put_unsigned(char *out, uint32_t value) noexcept {
  if (value < 100) {
    // A value below 10 starts one character into its pair.
    const uint32_t one_digit = value < 10;
    std::memcpy(out, &kDigitPairs[2 * value + one_digit], 2);
    return out + 2 - one_digit;
  }
  const uint32_t count = digit_count(value);
  if constexpr (std::endian::native == std::endian::little) {
    if (value < 10000) {
      // Four digits in one word, a leading zero shifted out.
      char digits[4];
      put_fixed<4>(digits, value);
      uint32_t word;
      std::memcpy(&word, digits, 4);
      word >>= 8 * (4 - count);
      std::memcpy(out, &word, 4);
      return out + count;
    }
  }
  put_digits(out, value, count);
  return out + count;
}

}  // namespace

size_t fx_itoa(char *text, int32_t value) noexcept {
  const uint32_t negative = static_cast<uint32_t>(value) >> 31;
  const uint32_t magnitude =
      negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  // The sign without a branch: overwritten by the first digit when there is none.
  text[0] = '-';
  char *end = put_unsigned(text + negative, magnitude);
  *end = '\0';
  return static_cast<size_t>(end - text);
}

size_t fx_xtoa(char *text, int32_t value, uint32_t frac_bits, uint32_t precision) noexcept {
  const uint32_t f = frac_bits < kFxMaxFracBits ? frac_bits : kFxMaxFracBits;
  uint32_t p = precision < kFxMaxPrecision ? precision : kFxMaxPrecision;
  // Work on the magnitude, so that rounding half up is rounding half away from zero.
  const uint32_t negative = static_cast<uint32_t>(value) >> 31;
  const uint32_t magnitude =
      negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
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

  // A value that rounds to zero has no sign.
  text[0] = '-';
  char *end = put_unsigned(text + (negative & static_cast<uint32_t>((whole | places) != 0)), whole);
  if (places != 0) {
    // Trailing zeros go before anything is written, so nothing stands after the NUL.
    while (places % 10 == 0) {
      places /= 10;
      --p;
    }
    *end = '.';
    put_digits(end + 1, places, p);
    end += 1 + p;
  }
  *end = '\0';
  return static_cast<size_t>(end - text);
}

}  // namespace libscene::detail
