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

// A fixed-point attribute: the text as a double, narrowed to single precision, then to fixed
// point by the writer's float-to-fixed rule (whose scale takes frac_bits modulo 32).
inline int32_t read_xml_fixed(std::string_view text, uint32_t frac_bits) noexcept {
  return float_to_fixed(static_cast<float>(read_xml_double(text)), frac_bits);
}

// A fixed-point attribute held in 16 bits keeps the low 16 bits of the 32-bit value.
inline int16_t read_xml_fixed16(std::string_view text, uint32_t frac_bits) noexcept {
  return static_cast<int16_t>(static_cast<uint16_t>(read_xml_fixed(text, frac_bits)));
}

// Writes the decimal text of value and a NUL into text (room for 21 characters) and returns its
// length.
inline size_t write_xml_unsigned(char *text, uint64_t value) noexcept {
  char *const end = std::to_chars(text, text + 20, value).ptr;
  *end = '\0';
  return static_cast<size_t>(end - text);
}

}  // namespace libscene::detail
