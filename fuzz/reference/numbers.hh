// Number texts of the scene XML format, read with the syntax of strtol, strtoull and strtod in
// the C locale whatever locale the process has set. Text after the number is ignored; a text
// without a number gives 0.
#pragma once

#include <cstddef>
#include <cstdint>


namespace libscene::reference {

// A base-10 integer as strtol reads it, limited to the signed 32-bit range.
int32_t read_xml_int(const char *text) noexcept;

// A base-10 integer as strtoull reads it (a leading '-' negates modulo 2^64).
uint64_t read_xml_time(const char *text) noexcept;

// A decimal or hexadecimal floating-point number as strtod reads it.
double read_xml_double(const char *text) noexcept;

// A fixed-point attribute: the text's value times 2^F (F = frac_bits modulo 32), rounded to the
// nearest integer, halves away from zero, limited to the 32-bit range; a decimal text exactly,
// a hexadecimal one or an infinity from strtod's double, a NaN as 0.
int32_t read_xml_fixed(const char *text, uint32_t frac_bits) noexcept;

// A fixed-point attribute held in 16 bits keeps the low 16 bits of the 32-bit value.
inline int16_t read_xml_fixed16(const char *text, uint32_t frac_bits) noexcept {
  return static_cast<int16_t>(static_cast<uint16_t>(read_xml_fixed(text, frac_bits)));
}

// A class's likelihood: a decimal with an optional exponent and no sign but '-', with XML white
// space around it, read as strtof reads it, from 0 to 1 (-0 is 0). False for any other text.
bool read_xml_likelihood(const char *text, float *likelihood) noexcept;

// Writes the decimal text of value and a NUL into text (room for 21 characters) and returns its
// length. std::to_chars would serve, but its digit table is a global symbol that the library
// would then export.
size_t write_xml_unsigned(char *text, uint64_t value) noexcept;

}  // namespace libscene::reference
