// Number texts of the scene XML format, read with the syntax of strtol, strtoull and strtod in
// the C locale whatever locale the process has set. Text after the number is ignored; a text
// without a number gives 0. A text is the bytes of its view, which need not end in a NUL (a
// NUL-terminated text converts to one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/fixmath/fixmath.hh"
#include "platform/numtext/number_text.hh"

namespace libscene::detail {

// A base-10 integer as strtol reads it, limited to the signed 32-bit range.
int32_t read_xml_int(std::string_view text) noexcept;

// A base-10 integer as strtoull reads it (a leading '-' negates modulo 2^64).
uint64_t read_xml_time(std::string_view text) noexcept;

// A decimal or hexadecimal floating-point number as strtod reads it.
double read_xml_double(std::string_view text) noexcept;

// The common shape of read_xml_double's texts, inline: an optional '-', at most 15 digits with
// an optional point among them, then the end or a byte that no longer form of number would
// take; its value is exact_decimal's. Any other text goes to read_xml_double.
inline double read_xml_plain_double(std::string_view text) noexcept {
  const char *p = text.data(), *const end = p + text.size();
  const bool minus = p != end && *p == '-';
  const DecimalDigits d = scan_decimal(p + minus, end);
  const char after = d.end != end ? static_cast<char>(*d.end | 0x20) : '\0';
  if (!exact_decimal(d) || after == 'e' || after == 'x') return read_xml_double(text);
  const double value = decimal_value(d);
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

}  // namespace libscene::detail
