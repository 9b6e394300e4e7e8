#include "platform/xmlnode/xml_tokenizer.hh"

#include <glib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/xmlnode/xml_chars.hh"

namespace libscene::detail {
namespace {

// Byte classes, one bit each. A scan runs over bytes without its stop bit; bytes below 0x20 and
// of 0x80 or more stop every scan over free text, so that each character is checked where it
// stands.
enum : uint8_t {
  kNameStart = 1 << 0,
  kNameChar = 1 << 1,
  kSpace = 1 << 2,
  kValueStop = 1 << 3,    // quotes, '&', '<', controls, non-ASCII
  kTextStop = 1 << 4,     // '<', '&', ']', forbidden controls, non-ASCII
  kCommentStop = 1 << 5,  // '-'
  kPiStop = 1 << 6,       // '?'
  kCdataStop = 1 << 7,    // ']'
};

constexpr std::array<uint8_t, 256> kClasses = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha || c == '_' || c == ':') t[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') t[c] |= kNameChar;
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) t[c] |= kSpace;
    // A byte outside printable ASCII, other than the white space that free text may hold.
    const bool special = c >= 0x80 || (c < 0x20 && !space);
    if (special || c < 0x20 || c == '"' || c == '\'' || c == '&' || c == '<') t[c] |= kValueStop;
    if (special) t[c] |= kTextStop | kCommentStop | kPiStop | kCdataStop;
    if (c == '<' || c == '&' || c == ']') t[c] |= kTextStop;
    if (c == '-') t[c] |= kCommentStop;
    if (c == '?') t[c] |= kPiStop;
    if (c == ']') t[c] |= kCdataStop;
  }
  return t;
}();

constexpr bool has(char c, uint8_t bits) { return (kClasses[static_cast<uint8_t>(c)] & bits) != 0; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool starts_with(const char *p, const char *end, std::string_view s) {
  return static_cast<size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool is_pseudo_value_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

constexpr const char *kRefusalTexts[] = {
    "no refusal",
    "no text",
    "invalid UTF-8 or a non-character",
    "forbidden control character",
    "malformed XML declaration",
    "unsupported encoding",
    "unsupported encoding: UTF-16",
    "unsupported encoding: UTF-32",
    "DOCTYPE or other declaration",
    "no root element",
    "text outside the root element",
    "second root element",
    "invalid name",
    "malformed start tag",
    "malformed attribute",
    "attribute value without quotes",
    "'<' in an attribute value",
    "duplicate attribute",
    "too many attributes on one element",
    "elements nested too deep",
    "malformed end tag",
    "end tag does not match its start tag",
    "end tag without a start tag",
    "unknown or malformed reference",
    "']]>' in text",
    "'--' in a comment",
    "malformed processing instruction",
    "reserved processing instruction target",
    "CDATA section outside the root element",
    "document ends inside markup or an element",
    "out of memory",
};
static_assert(std::size(kRefusalTexts) == static_cast<size_t>(XmlRefusal::kOutOfMemory) + 1);

}  // namespace

const char *xml_refusal_text(XmlRefusal refusal) noexcept {
  return kRefusalTexts[static_cast<size_t>(refusal)];
}

template <bool T, bool X>
BasicXmlTokenizer<T, X>::BasicXmlTokenizer(const char *text, size_t length) noexcept
    : text_(text),
      end_(text + length),
      p_(text),
      token_(text),
      attributes_(inline_attributes_),
      scratch_(inline_scratch_) {
  if (text == nullptr) refuse(XmlRefusal::kNoText, text);
}

template <bool T, bool X>
BasicXmlTokenizer<T, X>::~BasicXmlTokenizer() {
  if (attributes_ != inline_attributes_) g_free(attributes_);
  if (scratch_ != inline_scratch_) g_free(scratch_);
}

template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::Token BasicXmlTokenizer<T, X>::refuse(XmlRefusal refusal,
                                                                        const char *at) noexcept {
  if (refusal_ == XmlRefusal::kNone) {
    refusal_ = refusal;
    refusal_offset_ = static_cast<size_t>(at - text_);
  }
  return kRefused;
}

template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::fail(XmlRefusal refusal, const char *at) noexcept {
  refuse(refusal, at);
  return false;
}

template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::ValueEnd BasicXmlTokenizer<T, X>::refuse_value(
    XmlRefusal refusal, const char *at) noexcept {
  refuse(refusal, at);
  return {nullptr, false};
}

template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::Token BasicXmlTokenizer<T, X>::scan() noexcept {
  if (refusal_ != XmlRefusal::kNone) return kRefused;
  if (!started_) {
    started_ = true;
    if (!prolog()) return kRefused;
  }
  for (;;) {
    if (depth_ == 0) {
      const char *p = skip_space(p_);
      p_ = p;
      token_ = p;
      if (p == end_) return root_seen_ ? kDone : refuse(XmlRefusal::kNoRoot, p);
      if (*p != '<') return refuse(XmlRefusal::kTextOutsideRoot, p);
    } else {
      const char *start = p_;
      if (!char_data()) return kRefused;
      if constexpr (X) {
        if (p_ != start) {
          token_ = start;
          chars_ = std::string_view(start, static_cast<size_t>(p_ - start));
          chars_cdata_ = false;
          return kText;
        }
      }
    }
    token_ = p_;
    const Token token = markup();
    if (token != kDone) return token;  // kDone here: markup that makes no token
  }
}

template <bool T, bool X>
const char *BasicXmlTokenizer<T, X>::skip_space(const char *p) const noexcept {
  while (more(p) && has(*p, kSpace)) ++p;
  return p;
}

// A character of 0x80 or more at p: its end, or NULL (refused) when it is no valid character or
// the declared encoding has no such character.
template <bool T, bool X>
const char *BasicXmlTokenizer<T, X>::wide_char(const char *p) noexcept {
  char32_t c;
  const char *next = decode_xml_utf8(p, end_, &c);
  if (next == nullptr) {
    refuse(XmlRefusal::kBadUtf8, p);
    return nullptr;
  }
  non_ascii_ = true;
  if (single_byte_encoding_) {
    refuse(XmlRefusal::kBadEncoding, p);
    return nullptr;
  }
  return next;
}

// A byte that stopped a scan of free text and is neither ASCII markup nor white space: a forbidden
// control (refused, NULL) or the start of a wider character (its end).
template <bool T, bool X>
const char *BasicXmlTokenizer<T, X>::other_char(const char *p) noexcept {
  if (static_cast<uint8_t>(*p) < 0x80) {
    refuse(XmlRefusal::kForbiddenCharacter, p);
    return nullptr;
  }
  return wide_char(p);
}

// The end of the name at p; p itself when no name begins there; NULL (refused) on a byte that is
// no character. ASCII names are read here; a name with wider characters goes on out of line.
template <bool T, bool X>
[[gnu::always_inline]] inline const char *BasicXmlTokenizer<T, X>::name_end(
    const char *p) noexcept {
  const char *q = p;
  if (more(q) && has(*q, kNameStart)) {
    ++q;
    while (more(q) && has(*q, kNameChar)) ++q;
  }
  if (more(q) && static_cast<uint8_t>(*q) >= 0x80) return wide_name_end(p, q);
  return q;
}

template <bool T, bool X>
const char *BasicXmlTokenizer<T, X>::wide_name_end(const char *p, const char *q) noexcept {
  while (q < end_ && static_cast<uint8_t>(*q) >= 0x80) {
    char32_t c;
    const char *next = decode_xml_utf8(q, end_, &c);
    if (next == nullptr) {
      refuse(XmlRefusal::kBadUtf8, q);
      return nullptr;
    }
    if (!(q == p ? is_xml_name_start(c) : is_xml_name_char(c))) break;
    if (wide_char(q) == nullptr) return nullptr;
    q = next;
    while (more(q) && has(*q, kNameChar)) ++q;
  }
  return q;
}

// The head of the name from p to end, read as one word where eight bytes are there to read.
template <bool T, bool X>
[[gnu::always_inline]] inline uint64_t BasicXmlTokenizer<T, X>::head_at(
    const char *p, const char *end) const noexcept {
  const auto size = static_cast<size_t>(end - p);
  if constexpr (std::endian::native == std::endian::little) {
    // A C string's NUL may be read too.
    if (end_ - p >= (T ? 7 : 8)) {
      uint64_t head;
      std::memcpy(&head, p, 8);
      if (size < 8) head &= (uint64_t{1} << (8 * size)) - 1;
      return head;
    }
  }
  return xml_name_head(std::string_view(p, size));
}

template <bool T, bool X>
[[gnu::always_inline]] inline XmlName BasicXmlTokenizer<T, X>::name_at(
    const char *p, const char *end) const noexcept {
  return {std::string_view(p, static_cast<size_t>(end - p)), head_at(p, end)};
}

template <bool T, bool X>
const char *BasicXmlTokenizer<T, X>::reference_end(const char *amp, char32_t *c) const noexcept {
  return decode_xml_reference(amp, end_, c);
}

// The BOM and the XML declaration, which may only stand at the very beginning. A document in
// UTF-16 or UTF-32 is refused there, by name, rather than for the bytes that follow.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::prolog() noexcept {
  if (const XmlRefusal wide = wide_encoding(); wide != XmlRefusal::kNone) return fail(wide, p_);
  if (starts_with(p_, end_, kUtf8Bom)) {
    p_ += kUtf8Bom.size();
    non_ascii_ = true;
  }
  if (end_ - p_ >= 6 && std::memcmp(p_, "<?xml", 5) == 0 && (has(p_[5], kSpace) || p_[5] == '?'))
    return declaration();
  return true;
}

// Whether the text begins as UTF-16 or UTF-32 does: with a byte order mark, or (in a text of a
// given length, which may hold zero bytes) with a zero byte among the first two, as every
// character that may begin a document has in those encodings. A C string ends at its first zero
// byte: the marks FE FF and FF FE are what it shows of them, and FF FE followed by the string's
// end is UTF-32's mark FF FE 00 00 (in UTF-16 it would be followed by a character whose low byte
// is 0, which no document begins with). UTF-32's big-endian mark begins with a zero byte and
// leaves a C string empty.
template <bool T, bool X>
XmlRefusal BasicXmlTokenizer<T, X>::wide_encoding() const noexcept {
  const auto n = static_cast<size_t>(end_ - p_);
  // Byte i, or -1 past the text; a C string's NUL is readable.
  const auto at = [this, n](size_t i) -> int {
    return i < n ? static_cast<uint8_t>(p_[i]) : (T && i == n ? 0 : -1);
  };
  const bool utf16_mark = (at(0) == 0xFE && at(1) == 0xFF) || (at(0) == 0xFF && at(1) == 0xFE);
  if (T) {
    if (!utf16_mark) return XmlRefusal::kNone;
    return at(0) == 0xFF && at(2) == 0 ? XmlRefusal::kUtf32 : XmlRefusal::kUtf16;
  }
  const bool four_zeros_but_one = n >= 4 && ((at(0) == 0 && at(1) == 0 && at(2) == 0) ||
                                             (at(1) == 0 && at(2) == 0 && at(3) == 0));
  const bool utf32_mark = n >= 4 && ((at(0) == 0 && at(1) == 0 && at(2) == 0xFE && at(3) == 0xFF) ||
                                     (at(0) == 0xFF && at(1) == 0xFE && at(2) == 0 && at(3) == 0));
  if (utf32_mark || four_zeros_but_one) return XmlRefusal::kUtf32;
  if (utf16_mark || (n >= 2 && (at(0) == 0) != (at(1) == 0))) return XmlRefusal::kUtf16;
  return XmlRefusal::kNone;
}

// version, then optionally encoding and standalone, in this order, each after white space. The
// text is read as UTF-8 whatever it declares; US-ASCII and ISO-8859-1 agree with UTF-8 on an
// ASCII text, so they are taken for one; any other encoding is refused. A value ends at its
// first byte that no value may hold, so that a quote that does not match the opening one is
// refused where it stands.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::declaration() noexcept {
  static constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
  const char *p = p_ + 5;
  size_t next = 0;  // the first key that may still come
  for (;;) {
    const char *q = skip_space(p);
    const bool spaced = q != p;
    p = q;
    if (starts_with(p, end_, "?>")) {
      p_ = p + 2;
      return next > 0 || fail(XmlRefusal::kBadDeclaration, p);
    }
    if (!spaced) return fail(XmlRefusal::kBadDeclaration, p);
    const char *start = p;
    while (p < end_ && is_ascii_alpha(*p)) ++p;
    const std::string_view key(start, static_cast<size_t>(p - start));
    const size_t k = static_cast<size_t>(std::find(kKeys + next, std::end(kKeys), key) - kKeys);
    if (k == std::size(kKeys) || (next == 0 && k != 0))
      return fail(XmlRefusal::kBadDeclaration, start);
    next = k + 1;
    p = skip_space(p);
    if (p == end_ || *p != '=') return fail(XmlRefusal::kBadDeclaration, p);
    p = skip_space(p + 1);
    if (p == end_ || (*p != '"' && *p != '\'')) return fail(XmlRefusal::kBadDeclaration, p);
    const char quote = *p;
    const char *value_start = ++p;
    while (p < end_ && is_pseudo_value_char(*p)) ++p;
    if (p == end_) return fail(XmlRefusal::kUnterminated, p);
    if (*p != quote) return fail(XmlRefusal::kBadDeclaration, p);
    const std::string_view value(value_start, static_cast<size_t>(p - value_start));
    ++p;
    // XML 1.0 (fifth edition): "1." and at least one digit.
    if (k == 0 && (value.size() < 3 || !value.starts_with("1.") ||
                   !std::all_of(value.begin() + 2, value.end(), is_ascii_digit)))
      return fail(XmlRefusal::kBadDeclaration, value_start);
    if (k == 1) {
      if (value.empty() || !is_ascii_alpha(value[0]))
        return fail(XmlRefusal::kBadDeclaration, value_start);
      single_byte_encoding_ =
          equals_ignoring_case(value, "US-ASCII") || equals_ignoring_case(value, "ISO-8859-1");
      if ((!single_byte_encoding_ && !equals_ignoring_case(value, "UTF-8")) ||
          (single_byte_encoding_ && non_ascii_))
        return fail(XmlRefusal::kBadEncoding, value_start);
    }
    if (k == 2 && value != "yes" && value != "no")
      return fail(XmlRefusal::kBadDeclaration, value_start);
  }
}

// Text between tags, up to the next markup, which p_ then points at.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::char_data() noexcept {
  const char *p = p_;
  for (;;) {
    while (more(p) && !has(*p, kTextStop)) ++p;
    if (p == end_) return fail(XmlRefusal::kUnterminated, p);
    switch (*p) {
      case '<': p_ = p; return true;
      case '&': {
        char32_t c;
        const char *next = reference_end(p, &c);
        if (next == nullptr) return fail(XmlRefusal::kBadReference, p);
        p = next;
        break;
      }
      case ']':
        if (starts_with(p, end_, "]]>")) return fail(XmlRefusal::kCdataEndInText, p);
        ++p;
        break;
      default:
        p = other_char(p);
        if (p == nullptr) return false;
    }
  }
}

// Markup at p_ ("<"); kDone for a comment, processing instruction or CDATA section that was
// stepped over.
template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::Token BasicXmlTokenizer<T, X>::markup() noexcept {
  if (end_ - p_ < 2) return refuse(XmlRefusal::kUnterminated, p_);
  switch (p_[1]) {
    case '?': return processing_instruction() ? kDone : kRefused;
    case '/': return end_tag();
    case '!':
      if (starts_with(p_, end_, "<!--")) return comment() ? kDone : kRefused;
      if (starts_with(p_, end_, "<![CDATA[")) {
        if (depth_ == 0) return refuse(XmlRefusal::kCdataOutsideRoot, p_);
        if (!cdata()) return kRefused;
        return X && !chars_.empty() ? kText : kDone;
      }
      // A DOCTYPE above all: no entity is ever declared, expanded or fetched.
      return refuse(XmlRefusal::kDoctype, p_);
    default: return start_tag();
  }
}

template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::Token BasicXmlTokenizer<T, X>::start_tag() noexcept {
  const char *p = p_ + 1;
  if (depth_ == kXmlMaxDepth) return refuse(XmlRefusal::kTooDeep, p_);
  const char *name_stop = name_end(p);
  if (name_stop == nullptr) return kRefused;
  if (name_stop == p) return refuse(XmlRefusal::kBadName, p);
  name_ = name_at(p, name_stop);
  p = name_stop;
  if (depth_ == 0) {
    if (root_seen_) return refuse(XmlRefusal::kSecondRoot, p_);
    root_seen_ = true;
  }
  // The count, and below the scan position, stay in registers: the member is written where the
  // tag ends or the records grow, and the rare stops in a value return the position.
  unsigned count = 0;
  for (;;) {
    bool spaced = false;
    if (more(p) && has(*p, kSpace)) {
      p = skip_space(p + 1);
      spaced = true;
    }
    if (p == end_) return refuse(XmlRefusal::kUnterminated, p);
    if (*p == '>') {
      p_ = p + 1;
      break;
    }
    if (*p == '/') {
      if (end_ - p < 2 || p[1] != '>') return refuse(XmlRefusal::kBadStartTag, p);
      p_ = p + 2;
      pending_ = kEnd;
      break;
    }
    if (!spaced) return refuse(XmlRefusal::kBadStartTag, p);
    if (count == kXmlMaxAttributes) return refuse(XmlRefusal::kTooManyAttributes, p);
    const char *attribute_stop = name_end(p);
    if (attribute_stop == nullptr) return kRefused;
    if (attribute_stop == p) return refuse(XmlRefusal::kBadName, p);
    const char *const attribute_start = p;
    // Mostly name="value", with no space around the "=".
    p = attribute_stop;
    if (!more(p) || *p != '=') {
      p = skip_space(p);
      if (p == end_ || *p != '=') return refuse(XmlRefusal::kBadAttribute, p);
    }
    ++p;
    if (!more(p) || (*p != '"' && *p != '\'')) {
      p = skip_space(p);
      if (p == end_ || (*p != '"' && *p != '\'')) return refuse(XmlRefusal::kBadValue, p);
    }
    const char quote = *p;
    const char *value = ++p;
    p = value_stop(p);
    bool decode = false;
    if (p == end_ || *p != quote) {
      const ValueEnd rest = attribute_text(p, quote);
      if (rest.quote == nullptr) return kRefused;
      p = rest.quote;
      decode = rest.decode;
    }
    if (count == attribute_capacity_) {
      attribute_count_ = count;
      if (!grow_attributes()) return refuse(XmlRefusal::kOutOfMemory, p);
    }
    // Field by field, the name's too: a record built whole on the stack and copied is read back
    // in pieces wider than the stores that made it, which stalls the load on every attribute.
    Attribute &attribute = attributes_[count++];
    attribute.name.text =
        std::string_view(attribute_start, static_cast<size_t>(attribute_stop - attribute_start));
    attribute.name.head = head_at(attribute_start, attribute_stop);
    attribute.raw = std::string_view(value, static_cast<size_t>(p - value));
    attribute.decode = decode;
    ++p;
  }
  attribute_count_ = count;
  open_[depth_++] = name_;
  return count < 2 || unique_attributes() ? kStart : kRefused;
}

// The first byte at or after p that stops a value: sixteen bytes at a time with SSE2 while
// sixteen are there (a signed comparison below 0x20 catches the controls and every byte of 0x80
// or more at once), then byte by byte.
template <bool T, bool X>
[[gnu::always_inline]] inline const char *BasicXmlTokenizer<T, X>::value_stop(
    const char *p) const noexcept {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), apostrophe = _mm_set1_epi8('\''),
                amp = _mm_set1_epi8('&'), less = _mm_set1_epi8('<'), low = _mm_set1_epi8(0x20);
  for (; end_ - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m128i stops = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, apostrophe)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, amp), _mm_cmpeq_epi8(bytes, less)),
                     _mm_cmplt_epi8(bytes, low)));
    if (const int mask = _mm_movemask_epi8(stops))
      return p + std::countr_zero(static_cast<unsigned>(mask));
  }
#endif
  while (more(p) && !has(*p, kValueStop)) ++p;
  return p;
}

// Steps p (at a stop within a value) over the rest of the value up to its closing quote.
template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::ValueEnd BasicXmlTokenizer<T, X>::attribute_text(
    const char *p, char quote) noexcept {
  bool decode = false;
  for (;; p = value_stop(p)) {
    if (p == end_) return refuse_value(XmlRefusal::kUnterminated, p);
    const char c = *p;
    if (c == quote) return {p, decode};
    if (c == '"' || c == '\'') {
      ++p;
    } else if (c == '&') {
      char32_t decoded;
      const char *next = reference_end(p, &decoded);
      if (next == nullptr) return refuse_value(XmlRefusal::kBadReference, p);
      decode = true;
      p = next;
    } else if (c == '<') {
      return refuse_value(XmlRefusal::kLessThanInValue, p);
    } else if (has(c, kSpace)) {
      decode = true;
      ++p;
    } else if ((p = other_char(p)) == nullptr) {
      return {nullptr, false};
    }
  }
}

// The attribute records grow from the inline ones to the limit, doubling; an index array for
// the uniqueness check of many names shares their block.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::grow_attributes() noexcept {
  const unsigned capacity = std::min(attribute_capacity_ * 2, kXmlMaxAttributes);
  const size_t bytes = capacity * (sizeof(Attribute) + sizeof(uint16_t));
  auto *grown = static_cast<Attribute *>(g_try_malloc(bytes));
  if (grown == nullptr) return false;
  std::copy(attributes_, attributes_ + attribute_count_, grown);
  if (attributes_ != inline_attributes_) g_free(attributes_);
  attributes_ = grown;
  attribute_capacity_ = capacity;
  return true;
}

// Names are compared pair by pair on small elements; larger ones are sorted by name (through an
// index array, so the document order stays) and neighbours compared.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::unique_attributes() noexcept {
  const unsigned count = attribute_count_;
  const Attribute *a = attributes_;
  if (count <= kInlineAttributes) {
    for (unsigned i = 1; i < count; ++i)
      for (unsigned j = 0; j < i; ++j)
        if (a[i].name == a[j].name)
          return fail(XmlRefusal::kDuplicateAttribute, a[i].name.text.data());
    return true;
  }
  auto *order = reinterpret_cast<uint16_t *>(attributes_ + attribute_capacity_);
  for (unsigned i = 0; i < count; ++i) order[i] = static_cast<uint16_t>(i);
  std::sort(order, order + count, [a](uint16_t x, uint16_t y) {
    return a[x].name.text < a[y].name.text || (a[x].name.text == a[y].name.text && x < y);
  });
  for (unsigned i = 1; i < count; ++i)
    if (a[order[i]].name == a[order[i - 1]].name)
      return fail(XmlRefusal::kDuplicateAttribute, a[order[i]].name.text.data());
  return true;
}

template <bool T, bool X>
typename BasicXmlTokenizer<T, X>::Token BasicXmlTokenizer<T, X>::end_tag() noexcept {
  const char *p = p_ + 2;
  const char *name_stop = name_end(p);
  if (name_stop == nullptr) return kRefused;
  if (name_stop == p) return refuse(XmlRefusal::kBadName, p);
  if (depth_ == 0) return refuse(XmlRefusal::kStrayEndTag, p_);
  // A mismatch stands where its end tag begins.
  if (!(name_at(p, name_stop) == open_[depth_ - 1])) return refuse(XmlRefusal::kEndTagMismatch, p_);
  p = skip_space(name_stop);
  if (p == end_ || *p != '>') return refuse(XmlRefusal::kBadEndTag, p);
  p_ = p + 1;
  --depth_;
  return kEnd;
}

template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::comment() noexcept {
  const char *p = p_ + 4;
  for (;;) {
    while (more(p) && !has(*p, kCommentStop)) ++p;
    if (p == end_) return fail(XmlRefusal::kUnterminated, p);
    if (*p == '-') {
      if (end_ - p >= 2 && p[1] == '-') {
        if (end_ - p < 3 || p[2] != '>') return fail(XmlRefusal::kBadComment, p);
        p_ = p + 3;
        return true;
      }
      ++p;
    } else if ((p = other_char(p)) == nullptr) {
      return false;
    }
  }
}

// The target "xml" in any case is reserved; the declaration was read before.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::processing_instruction() noexcept {
  const char *p = p_ + 2;
  const char *target_stop = name_end(p);
  if (target_stop == nullptr) return false;
  if (target_stop == p) return fail(XmlRefusal::kBadProcessingInstruction, p);
  if (equals_ignoring_case(std::string_view(p, static_cast<size_t>(target_stop - p)), "xml"))
    return fail(XmlRefusal::kReservedTarget, p);
  p = target_stop;
  if (!starts_with(p, end_, "?>")) {
    const char *q = skip_space(p);
    if (q == p) return fail(XmlRefusal::kBadProcessingInstruction, p);
    p = q;
    for (;;) {
      while (more(p) && !has(*p, kPiStop)) ++p;
      if (p == end_) return fail(XmlRefusal::kUnterminated, p);
      if (*p == '?') {
        if (end_ - p >= 2 && p[1] == '>') break;
        ++p;
      } else if (static_cast<uint8_t>(*p) < 0x80) {
        return fail(XmlRefusal::kForbiddenCharacter, p);
      } else if ((p = wide_char(p)) == nullptr) {
        return false;
      }
    }
  }
  p_ = p + 2;
  return true;
}

template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::cdata() noexcept {
  const char *p = p_ + 9;
  for (;;) {
    while (more(p) && !has(*p, kCdataStop)) ++p;
    if (p == end_) return fail(XmlRefusal::kUnterminated, p);
    if (*p == ']') {
      if (starts_with(p, end_, "]]>")) {
        if constexpr (X) {
          chars_ = std::string_view(p_ + 9, static_cast<size_t>(p - (p_ + 9)));
          chars_cdata_ = true;
        }
        p_ = p + 3;
        return true;
      }
      ++p;
    } else if ((p = other_char(p)) == nullptr) {
      return false;
    }
  }
}

// References decoded; tab, CR, LF and CR LF each become one space, as XML's attribute-value
// normalisation asks (referenced ones stay as they are). The text never grows in decoding.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::reserve_scratch(std::string_view raw) noexcept {
  const size_t need = raw.size() + 1;
  if (need > scratch_capacity_) {
    const size_t capacity = std::max(need, scratch_capacity_ * 2);
    char *grown = static_cast<char *>(g_try_malloc(capacity));
    if (grown == nullptr) return fail(XmlRefusal::kOutOfMemory, raw.data());
    if (scratch_ != inline_scratch_) g_free(scratch_);
    scratch_ = grown;
    scratch_capacity_ = capacity;
  }
  return true;
}

template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::decode_value(std::string_view raw, std::string_view *value) noexcept {
  if (!reserve_scratch(raw)) return false;
  char *out = scratch_;
  const char *p = raw.data(), *const end = p + raw.size();
  while (p < end) {
    const char c = *p;
    if (c == '&') {
      char32_t decoded = 0;
      p = reference_end(p, &decoded);
      out = put_xml_utf8(out, decoded);
    } else if (c == '\r') {
      *out++ = ' ';
      ++p;
      if (p < end && *p == '\n') ++p;
    } else {
      *out++ = c == '\t' || c == '\n' ? ' ' : c;
      ++p;
    }
  }
  *out = '\0';
  *value = std::string_view(scratch_, static_cast<size_t>(out - scratch_));
  return true;
}

// Character data: references decoded (outside CDATA sections), CR LF and CR each turned into
// LF, as XML's end-of-line handling asks. The text never grows in decoding.
template <bool T, bool X>
bool BasicXmlTokenizer<T, X>::text_value(std::string_view *value) noexcept {
  const std::string_view raw = chars_;
  const bool references = !chars_cdata_ && raw.find('&') != std::string_view::npos;
  if (!references && raw.find('\r') == std::string_view::npos) {
    *value = raw;
    return true;
  }
  if (!reserve_scratch(raw)) return false;
  char *out = scratch_;
  const char *p = raw.data(), *const end = p + raw.size();
  while (p < end) {
    if (*p == '&' && references) {
      char32_t decoded = 0;
      p = reference_end(p, &decoded);
      out = put_xml_utf8(out, decoded);
    } else if (*p == '\r') {
      *out++ = '\n';
      ++p;
      if (p < end && *p == '\n') ++p;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
  *value = std::string_view(scratch_, static_cast<size_t>(out - scratch_));
  return true;
}

template class BasicXmlTokenizer<false>;
template class BasicXmlTokenizer<true>;
template class BasicXmlTokenizer<false, true>;

}  // namespace libscene::detail
