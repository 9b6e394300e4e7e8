// Character-level rules of XML 1.0 that the parser layer checks: the characters a document may
// hold and those of names.
#pragma once

namespace libscene::detail {

// Whether c may begin an XML name, and whether it may stand in one.
bool is_xml_name_start(char32_t c) noexcept;
bool is_xml_name_char(char32_t c) noexcept;

// The characters XML 1.0 allows (production Char).
constexpr bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Decodes the character of two to four bytes that begins at p (p < end, *p >= 0x80) into *c and
// returns its end, or NULL when the bytes are no shortest-form UTF-8 of a character XML allows
// (a surrogate, U+FFFE, U+FFFF, beyond U+10FFFF) or run past end.
const char *decode_xml_utf8(const char *p, const char *end, char32_t *c) noexcept;

}  // namespace libscene::detail
