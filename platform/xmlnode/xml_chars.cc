#include "platform/xmlnode/xml_chars.hh"

#include <cstddef>

namespace libscene::detail {
namespace {

constexpr bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

struct Range {
  char32_t first, last;
};

// NameStartChar of XML 1.0 (fifth edition), without the ASCII part. The ranges of the earlier
// editions all lie within these, so every name an older parser takes is taken here too.
constexpr Range kNameStartRanges[] = {
    {0xC0, 0xD6},     {0xD8, 0xF6},     {0xF8, 0x2FF},    {0x370, 0x37D},
    {0x37F, 0x1FFF},  {0x200C, 0x200D}, {0x2070, 0x218F}, {0x2C00, 0x2FEF},
    {0x3001, 0xD7FF}, {0xF900, 0xFDCF}, {0xFDF0, 0xFFFD}, {0x10000, 0xEFFFF},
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

}  // namespace

bool is_xml_name_start(char32_t c) noexcept { return is_name_start(c); }
bool is_xml_name_char(char32_t c) noexcept { return is_name_char(c); }

const char *decode_xml_utf8(const char *p, const char *end, char32_t *c) noexcept {
  const auto *u = reinterpret_cast<const unsigned char *>(p);
  const unsigned char lead = u[0];
  int extra;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return nullptr;
  }
  if (end - p <= extra || u[1] < low || u[1] > high) return nullptr;
  char32_t value = lead & (0x3F >> extra);
  value = (value << 6) | (u[1] & 0x3F);
  for (int i = 2; i <= extra; ++i) {
    if (!is_continuation(u[i])) return nullptr;
    value = (value << 6) | (u[i] & 0x3F);
  }
  if (value == 0xFFFE || value == 0xFFFF) return nullptr;
  *c = value;
  return p + extra + 1;
}

}  // namespace libscene::detail
