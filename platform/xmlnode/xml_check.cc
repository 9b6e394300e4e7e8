#include "platform/xmlnode/xml_check.hh"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/xmlnode/xmlnode.hh"

namespace libscene::detail {
namespace {

// Elements with at most this many attributes are checked for duplicates pair by pair; larger
// ones (up to kXmlMaxAttributes) are sorted by name first.
constexpr unsigned kPairwiseAttributes = 16;

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The bytes a name is made of: ASCII name characters and every byte of a multi-byte character
// (those are checked one by one when a name holds any).
constexpr std::array<bool, 256> kNameBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = is_ascii_alpha(static_cast<char>(c)) || (c >= '0' && c <= '9') || c == '_' ||
               c == ':' || c == '-' || c == '.' || c >= 0x80;
  return table;
}();

// The bytes at which the scan of an attribute value stops to look closer.
constexpr std::array<bool, 256> kValueStops = [] {
  std::array<bool, 256> table{};
  for (char c : {'\0', '"', '\'', '&', '<'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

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
    case 0:
      return std::all_of(value.begin(), value.end(), is_pseudo_value_char);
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
  Checker(std::string_view text, bool ascii_text) : p_(text.data()), ascii_text_(ascii_text) {}

  bool run() {
    if (std::string_view(p_).starts_with(kUtf8Bom)) p_ += kUtf8Bom.size();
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
        ++p_;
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

  bool starts_with(std::string_view s) const { return std::strncmp(p_, s.data(), s.size()) == 0; }

  bool reference() {
    p_ = skip_reference(p_);
    return p_ != nullptr;
  }

  // Reads a name; empty when there is none or it is no XML name.
  std::string_view name() {
    const char *start = p_, *p = p_;
    while (kNameBytes[static_cast<unsigned char>(*p)]) ++p;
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
      names_[count++] = {attr.data(), attr.size()};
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
      while (!kValueStops[static_cast<unsigned char>(*p)]) ++p;
      if (*p == quote) {
        p_ = p + 1;
        return true;
      }
      if (*p == '&') {
        p = skip_reference(p);
        if (p == nullptr) return false;
      } else if (*p == '<' || *p == 0) {
        return false;
      } else {
        ++p;  // the other quote
      }
    }
  }

  bool unique_names(unsigned count) {
    Span *const names = names_;
    if (count <= kPairwiseAttributes) {
      for (unsigned i = 1; i < count; ++i)
        for (unsigned j = 0; j < i; ++j)
          if (names[i].view() == names[j].view()) return false;
      return true;
    }
    const auto less = [](const Span &a, const Span &b) { return a.view() < b.view(); };
    const auto same = [](const Span &a, const Span &b) { return a.view() == b.view(); };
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
    const std::string_view target = name();
    if (target.empty() || equals_ignoring_case(target, "xml")) return false;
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
  bool ascii_text_;
  unsigned depth_ = 0;  // open elements
  bool root_seen_ = false;
  // The attribute names of the start tag being read; a plain record, so that the array costs
  // nothing until it is filled.
  struct Span {
    const char *data;
    size_t size;
    std::string_view view() const { return {data, size}; }
  };
  Span names_[kXmlMaxAttributes];
};

}  // namespace

bool passes_xml_checks(std::string_view text, XmlTextKind kind) noexcept {
  if (kind == XmlTextKind::invalid) return false;
  return Checker(text, kind == XmlTextKind::ascii).run();
}

}  // namespace libscene::detail
