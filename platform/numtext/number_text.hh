// The one home of number text: the character tests that number texts are read with, the scan of
// a plain decimal that every reader's fast path takes, and integers written with std::to_chars.
// Independent of the process's locale; header-only, as the readers' fast paths inline it.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace libscene::detail {

constexpr bool is_digit(char c) noexcept { return static_cast<unsigned>(c - '0') < 10; }

// XML's white space (production S), which the schema types collapse around a value.
constexpr bool is_xml_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What isspace accepts in the C locale (XML's white space, vertical tab and form feed), which is
// what the strto* functions skip.
constexpr bool is_c_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The digits at p, then a point and digits if one follows ("12.375": 12375, five digits, three
// places), up to end.
struct DecimalDigits {
  uint64_t value;   // the digits as one integer: exact up to 19 digits, wrapped beyond
  size_t count;     // the digits before and after the point
  size_t places;    // the digits after the point
  const char *end;  // the first byte after them
};

// The readers' fast paths take it for every number, so it is inlined whatever the inliner's
// budget says, and counts in locals: a loop over the struct's fields was measurably slower.
[[gnu::always_inline]] constexpr DecimalDigits scan_decimal(const char *p,
                                                            const char *end) noexcept {
  uint64_t value = 0;
  const char *const first = p;
  for (; p != end && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
  size_t count = static_cast<size_t>(p - first), places = 0;
  if (p != end && *p == '.') {
    const char *const point = ++p;
    for (; p != end && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    places = static_cast<size_t>(p - point);
    count += places;
  }
  return {value, count, places, p};
}

// With 1 to kMaxExactDigits digits, the digits as an integer and the power of ten are both exact
// doubles, and one division rounds the quotient correctly: the value strtod and from_chars give.
inline constexpr size_t kMaxExactDigits = 15;
inline constexpr double kPowersOfTen[kMaxExactDigits + 1] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

constexpr bool exact_decimal(const DecimalDigits &d) noexcept {
  return d.count - 1 < kMaxExactDigits;  // 1 to 15 digits
}

// The value of an exact_decimal.
inline double decimal_value(const DecimalDigits &d) noexcept {
  return static_cast<double>(d.value) / kPowersOfTen[d.places];
}

// Room for the text of any uint64_t and a NUL.
inline constexpr size_t kDecimalSize = 21;

// Writes the decimal text of value and a NUL into text (kDecimalSize bytes) and returns its
// length.
inline size_t write_decimal(char *text, uint64_t value) noexcept {
  char *const end = std::to_chars(text, text + kDecimalSize - 1, value).ptr;
  *end = '\0';
  return static_cast<size_t>(end - text);
}

// Writes value as exactly count digits, with leading zeros (value has at most count digits), and
// returns the end.
inline char *write_padded(char *text, uint64_t value, size_t count) noexcept {
  char digits[kDecimalSize];
  const auto length = static_cast<size_t>(std::to_chars(digits, digits + 20, value).ptr - digits);
  const size_t zeros = count - std::min(count, length);
  std::fill(text, text + zeros, '0');
  std::memcpy(text + zeros, digits, length);
  return text + zeros + length;
}

}  // namespace libscene::detail
