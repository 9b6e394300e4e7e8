#include "fuzz/reference/xml_chars.hh"

#include <cstdint>
#include <cstring>

namespace libscene::reference {
namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The characters XML 1.0 allows (production Char).
constexpr bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

struct Range {
  char32_t first, last;
};

// NameStartChar of XML 1.0 (fifth edition), without the ASCII part. The ranges of the earlier
// editions all lie within these, so every name an older parser takes is taken here too.
constexpr Range kNameStartRanges[] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},   {0x37F, 0x1FFF},
    {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF}, {0x3001, 0xD7FF}, {0xF900, 0xFDCF},
    {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
};
// What NameChar adds to NameStartChar beyond ASCII.
constexpr Range kNameExtraRanges[] = {{0xB7, 0xB7}, {0x300, 0x36F}, {0x203F, 0x2040}};

template <size_t N>
constexpr bool in_ranges(const Range (&ranges)[N], char32_t c) {
  for (const Range &r : ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

constexpr bool is_ascii_name_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
}

constexpr bool is_name_start(char32_t c) {
  return c < 0x80 ? is_ascii_name_start(c) : in_ranges(kNameStartRanges, c);
}

constexpr bool is_name_char(char32_t c) {
  if (c < 0x80) return is_ascii_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
  return in_ranges(kNameStartRanges, c) || in_ranges(kNameExtraRanges, c);
}

// Decodes one character of valid UTF-8 and steps over it.
char32_t next_char(const unsigned char *&p) {
  const unsigned char c = *p++;
  if (c < 0x80) return c;
  const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  char32_t value = c & (0x3F >> extra);
  for (int i = 0; i < extra; ++i) value = (value << 6) | (*p++ & 0x3F);
  return value;
}

constexpr int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Any number of leading zeros is fine; the value is bounded digit by digit, so it cannot
// overflow.
const char *skip_reference(const char *amp) noexcept {
  const char *p = amp + 1;
  if (*p == '#') {
    ++p;
    const int base = *p == 'x' ? 16 : 10;
    if (base == 16) ++p;
    char32_t value = 0;
    const char *digits = p;
    for (;; ++p) {
      const int d = base == 16 ? hex_digit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
      if (d < 0) break;
      value = value * base + static_cast<char32_t>(d);
      if (value > 0x10FFFF) return nullptr;
    }
    if (p == digits || *p != ';' || !is_xml_char(value)) return nullptr;
    return p + 1;
  }
  static constexpr std::string_view kEntities[] = {"amp;", "lt;", "gt;", "quot;", "apos;"};
  for (std::string_view entity : kEntities)
    if (std::strncmp(p, entity.data(), entity.size()) == 0) return p + entity.size();
  return nullptr;
}

XmlTextKind classify_xml_text(std::string_view text) noexcept {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *const end = p + text.size();
  bool ascii = true;
  while (p < end) {
    // Eight printable ASCII characters at a time: a byte below 0x20 borrows in the subtraction
    // and a byte of 0x80 or more has its top bit set already.
    constexpr uint64_t kSpaces = 0x2020202020202020, kTopBits = 0x8080808080808080;
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (((word - kSpaces) | word) & kTopBits) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return XmlTextKind::invalid;
      ++p;
      continue;
    }
    ascii = false;
    // The shortest form only, no surrogate, nothing beyond U+10FFFF: the second byte's range
    // depends on the first.
    int extra;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return XmlTextKind::invalid;
    }
    if (end - p <= extra || p[1] < low || p[1] > high) return XmlTextKind::invalid;
    for (int i = 2; i <= extra; ++i)
      if (!is_continuation(p[i])) return XmlTextKind::invalid;
    // U+FFFE and U+FFFF are no characters.
    if (c == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return XmlTextKind::invalid;
    p += extra + 1;
  }
  return ascii ? XmlTextKind::ascii : XmlTextKind::unicode;
}

bool is_xml_name(std::string_view name) noexcept {
  const auto *p = reinterpret_cast<const unsigned char *>(name.data());
  const auto *const end = p + name.size();
  if (p == end || !is_name_start(next_char(p))) return false;
  while (p < end)
    if (!is_name_char(next_char(p))) return false;
  return true;
}

}  // namespace libscene::reference
