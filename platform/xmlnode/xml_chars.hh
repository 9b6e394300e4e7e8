// Character-level rules of XML 1.0 that the parser layer checks: the characters a document may
// hold and those of names.
#pragma once

#include <cstring>
#include <string_view>

namespace libscene::detail {

// Whether c may begin an XML name, and whether it may stand in one.
bool is_xml_name_start(char32_t c) noexcept;
bool is_xml_name_char(char32_t c) noexcept;

// The characters XML 1.0 allows (production Char).
constexpr bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Where the comment ("<!--" to "-->") or processing instruction ("<?" to "?>") that begins at
// text[i] ends, in text that the tokenizer has checked (so that it is closed); i itself when
// neither begins there.
inline size_t skip_xml_markup(std::string_view text, size_t i) noexcept {
  const std::string_view rest = text.substr(i);
  // After the opening "<!--": "<!-->" only opens a comment.
  if (rest.starts_with("<!--")) return i + rest.find("-->", 4) + 3;
  if (rest.starts_with("<?")) return i + rest.find("?>", 2) + 2;
  return i;
}

// Decodes the character of two to four bytes that begins at p (p < end, *p >= 0x80) into *c and
// returns its end, or NULL when the bytes are no shortest-form UTF-8 of a character XML allows
// (a surrogate, U+FFFE, U+FFFF, beyond U+10FFFF) or run past end.
const char *decode_xml_utf8(const char *p, const char *end, char32_t *c) noexcept;

// Writes c as UTF-8 at out and returns the end of what was written (one to four bytes).
inline char *put_xml_utf8(char *out, char32_t c) noexcept {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (c >> 18));
    *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// Decodes the reference that begins at amp (*amp == '&', amp < end): one of the five predefined
// entities, or a character reference to a character XML allows. Returns the end of the reference
// with the character in *c, or NULL when it is none of these or runs past end.
inline const char *decode_xml_reference(const char *amp, const char *end, char32_t *c) noexcept {
  const char *p = amp + 1;
  if (p < end && *p == '#') {
    ++p;
    const bool hex = p < end && *p == 'x';
    if (hex) ++p;
    const char *digits = p;
    char32_t value = 0;
    // Any number of leading zeros; the value is bounded digit by digit, so it cannot overflow.
    for (; p < end; ++p) {
      const char d = *p;
      int digit = -1;
      if (d >= '0' && d <= '9') digit = d - '0';
      else if (hex && (d | 0x20) >= 'a' && (d | 0x20) <= 'f') digit = (d | 0x20) - 'a' + 10;
      if (digit < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
      if (value > 0x10FFFF) return nullptr;
    }
    if (p == digits || p == end || *p != ';' || !is_xml_char(value)) return nullptr;
    *c = value;
    return p + 1;
  }
  static constexpr struct {
    std::string_view name;
    char value;
  } kEntities[] = {{"amp;", '&'}, {"lt;", '<'}, {"gt;", '>'}, {"quot;", '"'}, {"apos;", '\''}};
  for (const auto &entity : kEntities) {
    if (static_cast<size_t>(end - p) >= entity.name.size() &&
        std::memcmp(p, entity.name.data(), entity.name.size()) == 0) {
      *c = static_cast<char32_t>(entity.value);
      return p + entity.name.size();
    }
  }
  return nullptr;
}

}  // namespace libscene::detail
