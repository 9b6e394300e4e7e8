#include "fuzz/reference/xml_check.hh"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "fuzz/reference/xmlnode.hh"

namespace libscene::reference {
namespace {

// Elements with at most this many attributes are checked for duplicates pair by pair; larger
// ones (up to kXmlMaxAttributes) are sorted by name first.
constexpr unsigned kPairwiseAttributes = 16;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// XML's white space. The text holds no other control but NUL (its end), so one comparison does.
constexpr bool is_space(char c) { return static_cast<unsigned char>(c - 1) < ' '; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Tables and eight-byte masks of the bytes at which a scan stops to look closer. A mask has the
// top bit of each byte that is a stop; a borrow can mark bytes above a true stop, never below
// one, so the lowest marked byte is the first stop.
using StopTable = std::array<bool, 256>;

constexpr uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;
constexpr uint64_t bytes_below(uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kTops;
}
constexpr uint64_t bytes_equal(uint64_t word, unsigned char c) {
  return bytes_below(word ^ (kOnes * c), 1);
}

// A name ends at white space, "=", "/", ">", "?" or the end of the text. Other bytes that are
// no name characters in ASCII (pugixml refuses them) stay inside, and a name holding a byte of
// 0x80 or more is checked character by character.
constexpr StopTable kNameStops = [] {
  StopTable table{};
  for (int c = 0; c <= ' '; ++c) table[c] = true;
  for (char c : {'=', '/', '>', '?'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
constexpr uint64_t name_stops(uint64_t word) {
  return bytes_below(word, ' ' + 1) | bytes_equal(word, '=') | bytes_equal(word, '/') |
         bytes_equal(word, '>') | bytes_equal(word, '?');
}

// Text between tags stops at markup, at a reference and at a "]" that may begin "]]>".
constexpr StopTable kTextStops = [] {
  StopTable table{};
  for (char c : {'\0', '<', '&', ']'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
constexpr uint64_t text_stops(uint64_t word) {
  return bytes_equal(word, '<') | bytes_equal(word, '&') | bytes_equal(word, ']');
}

// A value stops at the quotes, at the two characters that may not stand in it unescaped, and
// at the controls (of which only tab, CR and LF get this far, and those pugixml must turn into
// spaces).
constexpr StopTable kValueStops = [] {
  StopTable table{};
  for (int c = 0; c < ' '; ++c) table[c] = true;
  for (char c : {'"', '\'', '&', '<'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();
constexpr uint64_t value_stops(uint64_t word, char quote) {
  return bytes_below(word, ' ') | bytes_equal(word, static_cast<unsigned char>(quote)) |
         bytes_equal(word, '&') | bytes_equal(word, '<');
}

// ASCII name characters and every byte of a multi-byte character.
constexpr bool is_name_byte(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' ||
         c == '.' || static_cast<unsigned char>(c) >= 0x80;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

bool is_pseudo_value_char(char c) {
  return is_ascii_alpha(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// The value of the declaration's version, encoding or standalone. The text is read as UTF-8
// whatever it declares; ASCII and Latin-1 agree with UTF-8 on an ASCII text, any other encoding
// is refused.
bool is_pseudo_value(size_t key, std::string_view value, bool ascii_text) {
  switch (key) {
    case 0:  // XML 1.0, fifth edition: "1." and digits
      return value.size() > 2 && value.substr(0, 2) == "1." &&
             std::all_of(value.begin() + 2, value.end(), [](char c) { return c >= '0' && c <= '9'; });
    case 1:
      return !value.empty() && is_ascii_alpha(value[0]) &&
             std::all_of(value.begin(), value.end(), is_pseudo_value_char) &&
             (equals_ignoring_case(value, "UTF-8") ||
              (ascii_text && (equals_ignoring_case(value, "US-ASCII") ||
                              equals_ignoring_case(value, "ISO-8859-1"))));
    default:
      return value == "yes" || value == "no";
  }
}

class Checker {
 public:
  Checker(std::string_view text, bool ascii_text)
      : p_(text.data()), end_(text.data() + text.size()), ascii_text_(ascii_text) {}

  // Whether some attribute value holds a reference or a tab, CR or LF, which pugixml must
  // decode or turn into a space.
  bool values_need_decoding() const { return values_need_decoding_; }

  bool run() {
    if (starts_with(kUtf8Bom)) p_ += kUtf8Bom.size();
    if (std::strncmp(p_, "<?xml", 5) == 0 && (is_space(p_[5]) || p_[5] == '?') && !declaration())
      return false;
    for (;;) {
      const char c = *p_;
      if (c == 0) return root_seen_ && depth_ == 0;
      if (c == '<') {
        if (!markup()) return false;
      } else if (depth_ == 0) {
        if (!is_space(c)) return false;
        ++p_;
      } else if (c == '&') {
        if (!reference()) return false;
      } else if (c == ']' && p_[1] == ']' && p_[2] == '>') {
        return false;
      } else {
        p_ = scan(p_ + 1, kTextStops, text_stops);
      }
    }
  }

 private:
  // The scanning loops work on a local copy of p_: a store through a char pointer could alias
  // the member, so the compiler would otherwise write it back on every byte.
  bool skip_space() {
    const char *p = p_;
    while (is_space(*p)) ++p;
    const bool skipped = p != p_;
    p_ = p;
    return skipped;
  }

  // The first stop at or after p: eight bytes at a time while they are there (the masks assume
  // little-endian words), then byte by byte up to the NUL at the end at the latest.
  template <class Mask>
  [[gnu::always_inline]] const char *scan(const char *p, const StopTable &stops, Mask mask) const {
    if constexpr (std::endian::native == std::endian::little) {
      for (uint64_t word; end_ - p >= 8; p += 8) {
        std::memcpy(&word, p, 8);
        if (const uint64_t found = mask(word)) return p + std::countr_zero(found) / 8;
      }
    }
    while (!stops[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  bool starts_with(std::string_view s) const { return std::strncmp(p_, s.data(), s.size()) == 0; }

  bool reference() {
    p_ = skip_reference(p_);
    return p_ != nullptr;
  }

  // Reads a name; empty when there is none or it is no XML name.
  [[gnu::always_inline]] std::string_view name() {
    const char *start = p_, *p = scan(p_, kNameStops, name_stops);
    p_ = p;
    const std::string_view name(start, p - start);
    if (name.empty()) return name;
    const bool ascii = ascii_text_ || std::all_of(name.begin(), name.end(), [](char c) {
                         return static_cast<unsigned char>(c) < 0x80;
                       });
    const bool valid = ascii ? is_ascii_alpha(name[0]) || name[0] == '_' || name[0] == ':'
                             : is_xml_name(name);
    return valid ? name : std::string_view();
  }

  // version, then optionally encoding and standalone, in this order, each after white space.
  bool declaration() {
    static constexpr std::string_view kKeys[] = {"version", "encoding", "standalone"};
    p_ += 5;
    size_t next = 0;  // the first key that may still come
    for (;;) {
      const bool spaced = skip_space();
      if (starts_with("?>")) {
        p_ += 2;
        return next > 0;
      }
      if (!spaced) return false;
      const char *start = p_;
      while (is_ascii_alpha(*p_)) ++p_;
      const std::string_view key(start, p_ - start);
      const size_t k = std::find(kKeys + next, std::end(kKeys), key) - kKeys;
      if (k == std::size(kKeys) || (next == 0 && k != 0)) return false;
      next = k + 1;
      skip_space();
      if (*p_ != '=') return false;
      ++p_;
      skip_space();
      const char quote = *p_;
      if (quote != '"' && quote != '\'') return false;
      const char *value = ++p_;
      while (*p_ != quote && *p_ != 0) ++p_;
      if (*p_ == 0 || !is_pseudo_value(k, std::string_view(value, p_ - value), ascii_text_))
        return false;
      ++p_;
    }
  }

  bool markup() {
    switch (p_[1]) {
      case '?':
        return processing_instruction();
      case '/':
        return end_tag();
      case '!':
        if (starts_with("<!--")) return comment();
        if (starts_with("<![CDATA[")) return depth_ > 0 && cdata();
        return false;  // a DOCTYPE above all: no entity is ever declared, expanded or fetched
      default:
        return start_tag();
    }
  }

  bool start_tag() {
    ++p_;
    if (depth_ == kXmlMaxDepth || name().empty()) return false;
    if (depth_ == 0) {
      if (root_seen_) return false;
      root_seen_ = true;
    }
    unsigned count = 0;
    for (;;) {
      const bool spaced = skip_space();
      if (*p_ == '>') {
        ++p_;
        ++depth_;
        break;
      }
      if (*p_ == '/') {
        if (p_[1] != '>') return false;
        p_ += 2;
        break;
      }
      if (!spaced || count == kXmlMaxAttributes) return false;
      const std::string_view attr = name();
      if (attr.empty()) return false;
      names_[count++] = span_of(attr);
      skip_space();
      if (*p_ != '=') return false;
      ++p_;
      skip_space();
      if (!attribute_value()) return false;
    }
    return unique_names(count);
  }

  bool attribute_value() {
    const char quote = *p_;
    if (quote != '"' && quote != '\'') return false;
    const char *p = p_ + 1;
    for (;;) {
      p = scan(p, kValueStops, [quote](uint64_t word) { return value_stops(word, quote); });
      const char c = *p;
      if (c == quote) {
        p_ = p + 1;
        return true;
      }
      if (c == '&') {
        values_need_decoding_ = true;
        p = skip_reference(p);
        if (p == nullptr) return false;
      } else if (c == '<' || c == 0) {
        return false;
      } else {
        values_need_decoding_ |= c != '"' && c != '\'';
        ++p;
      }
    }
  }

  bool unique_names(unsigned count) {
    Span *const names = names_;
    if (count <= kPairwiseAttributes) {
      for (unsigned i = 1; i < count; ++i)
        for (unsigned j = 0; j < i; ++j)
          if (names[i].same_as(names[j])) return false;
      return true;
    }
    const auto less = [](const Span &a, const Span &b) { return a.view() < b.view(); };
    const auto same = [](const Span &a, const Span &b) { return a.same_as(b); };
    std::sort(names, names + count, less);
    return std::adjacent_find(names, names + count, same) == names + count;
  }

  bool end_tag() {
    p_ += 2;
    if (name().empty()) return false;
    skip_space();
    if (*p_ != '>' || depth_ == 0) return false;
    ++p_;
    --depth_;
    return true;
  }

  bool comment() {
    const char *dashes = std::strstr(p_ + 4, "--");
    if (dashes == nullptr || dashes[2] != '>') return false;
    p_ = dashes + 3;
    return true;
  }

  // The target "xml" in any case is reserved; the declaration was read before.
  bool processing_instruction() {
    p_ += 2;
    // pugixml skips processing instructions, so the target is checked here to the last byte.
    const std::string_view target = name();
    if (target.empty() || equals_ignoring_case(target, "xml") ||
        !std::all_of(target.begin(), target.end(), is_name_byte))
      return false;
    if (starts_with("?>")) {
      p_ += 2;
      return true;
    }
    if (!skip_space()) return false;
    const char *end = std::strstr(p_, "?>");
    if (end == nullptr) return false;
    p_ = end + 2;
    return true;
  }

  bool cdata() {
    const char *end = std::strstr(p_ + 9, "]]>");
    if (end == nullptr) return false;
    p_ = end + 3;
    return true;
  }

  const char *p_;
  const char *const end_;  // the NUL after the text
  bool ascii_text_;
  bool values_need_decoding_ = false;
  unsigned depth_ = 0;  // open elements
  bool root_seen_ = false;
  // The attribute names of the start tag being read; a plain record, so that the array costs
  // nothing until it is filled. Names of up to eight bytes compare by their bytes as one word.
  struct Span {
    const char *data;
    size_t size;
    uint64_t head;  // the first bytes of the name, the rest zero
    std::string_view view() const { return {data, size}; }
    bool same_as(const Span &other) const {
      return head == other.head && size == other.size && (size <= 8 || view() == other.view());
    }
  };

  Span span_of(std::string_view name) const {
    uint64_t head = 0;
    const size_t n = std::min<size_t>(name.size(), 8);
    if (std::endian::native == std::endian::little && end_ - name.data() >= 8) {
      std::memcpy(&head, name.data(), 8);
      if (n < 8) head &= (uint64_t{1} << (8 * n)) - 1;
    } else {
      std::memcpy(&head, name.data(), n);
    }
    return {name.data(), name.size(), head};
  }
  Span names_[kXmlMaxAttributes];
};

}  // namespace

bool passes_xml_checks(std::string_view text, XmlTextKind kind,
                       bool *values_need_decoding) noexcept {
  if (kind == XmlTextKind::invalid) return false;
  Checker checker(text, kind == XmlTextKind::ascii);
  if (!checker.run()) return false;
  *values_need_decoding = checker.values_need_decoding();
  return true;
}

}  // namespace libscene::reference
