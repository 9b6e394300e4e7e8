// Number texts of the scene XML format, read with the syntax of strtol, strtoull and strtod in
// the C locale whatever locale the process has set. Text after the number is ignored; a text
// without a number gives 0. A text is the bytes of its view, which need not end in a NUL (a
// NUL-terminated text converts to one).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fixmath/fixmath.hh"

namespace libscene::detail {

// A base-10 integer as strtol reads it, limited to the signed 32-bit range.
int32_t read_xml_int(std::string_view text) noexcept;

// A base-10 integer as strtoull reads it (a leading '-' negates modulo 2^64).
uint64_t read_xml_time(std::string_view text) noexcept;

// A decimal or hexadecimal floating-point number as strtod reads it.
double read_xml_double(std::string_view text) noexcept;

// The common shape of read_xml_double's texts, inline: an optional '-', at most 15 digits with
// an optional point among them, then the end or a byte that no longer form of number would
// take. With at most 15 digits, the digits as an integer and the power of ten are both exact
// doubles, and one division rounds the quotient correctly: the value strtod gives. Any other
// text goes to read_xml_double.
inline constexpr double kXmlPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

inline double read_xml_plain_double(std::string_view text) noexcept {
  const char *p = text.data(), *const end = p + text.size();
  const bool minus = p != end && *p == '-';
  p += minus;
  uint64_t digits = 0;
  const char *first = p;
  for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p)
    digits = digits * 10 + static_cast<uint64_t>(*p - '0');
  size_t count = static_cast<size_t>(p - first), fraction = 0;
  if (p != end && *p == '.') {
    const char *point = ++p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10; ++p)
      digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    fraction = static_cast<size_t>(p - point);
    count += fraction;
  }
  const char after = p != end ? static_cast<char>(*p | 0x20) : '\0';
  if (count - 1 >= 15 || after == 'e' || after == 'x') return read_xml_double(text);
  const double value = static_cast<double>(digits) / kXmlPowersOfTen[fraction];
  return minus ? -value : value;
}

// A fixed-point attribute: the text as a double, narrowed to single precision, then to fixed
// point by the writer's float-to-fixed rule (whose scale takes frac_bits modulo 32).
inline int32_t read_xml_fixed(std::string_view text, uint32_t frac_bits) noexcept {
  return float_to_fixed(static_cast<float>(read_xml_plain_double(text)), frac_bits);
}

// A fixed-point attribute held in 16 bits keeps the low 16 bits of the 32-bit value.
inline int16_t read_xml_fixed16(std::string_view text, uint32_t frac_bits) noexcept {
  return static_cast<int16_t>(static_cast<uint16_t>(read_xml_fixed(text, frac_bits)));
}

// A candidate's likelihood as the shortest text that reads back as the same float (at most 15
// characters for 0 to 1, such as "0.92", "1" or "1e-05"); returns its length. No NUL.
inline size_t write_xml_likelihood(char *text, float likelihood) noexcept {
  return static_cast<size_t>(std::to_chars(text, text + kFxMaxTextLength, likelihood).ptr - text);
}

// A likelihood text: a decimal or exponent form as std::from_chars reads it, the whole text
// after XML white space at either end, from 0 to 1. A form whose value is too small for a float
// reads as the float nearest to it. False for anything else.
bool read_xml_likelihood(std::string_view text, float *likelihood) noexcept;

// Writes the decimal text of value and a NUL into text (room for 21 characters) and returns its
// length.
inline size_t write_xml_unsigned(char *text, uint64_t value) noexcept {
  char *const end = std::to_chars(text, text + 20, value).ptr;
  *end = '\0';
  return static_cast<size_t>(end - text);
}

}  // namespace libscene::detail
