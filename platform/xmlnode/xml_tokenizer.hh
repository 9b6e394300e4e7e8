// The tokenizer of the parser layer: one forward pass over a document text that hands out its
// elements as they start and end, and checks everything else on the way (UTF-8 and the characters
// XML allows, names, references, comments, processing instructions, CDATA sections and the XML
// declaration; no DOCTYPE; one root element with nothing but white space, comments and processing
// instructions around it; tags matching; unique attributes; the limits on depth and attributes).
//
// Nothing is copied and nothing recurses: the open elements are a stack bounded by the depth
// limit, the attributes of the current start tag are spans into the text, and a value is decoded
// (references, and tab, CR, LF and CR LF each turned into a space) only when asked for, into a
// scratch buffer reused for the whole document. Every byte is looked at a bounded number of times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xmlnode/xmlnode.hh"

namespace libscene::detail {

// Why a document was refused. The texts (xml_refusal_text) are fixed.
enum class XmlRefusal : uint8_t {
  kNone,
  kNoText,
  kBadUtf8,
  kForbiddenCharacter,
  kBadDeclaration,
  kBadEncoding,
  kUtf16,
  kUtf32,
  kDoctype,
  kNoRoot,
  kTextOutsideRoot,
  kSecondRoot,
  kBadName,
  kBadStartTag,
  kBadAttribute,
  kBadValue,
  kLessThanInValue,
  kDuplicateAttribute,
  kTooManyAttributes,
  kTooDeep,
  kBadEndTag,
  kEndTagMismatch,
  kStrayEndTag,
  kBadReference,
  kCdataEndInText,
  kBadComment,
  kBadProcessingInstruction,
  kReservedTarget,
  kCdataOutsideRoot,
  kUnterminated,
  kOutOfMemory,
};

const char *xml_refusal_text(XmlRefusal refusal) noexcept;

// A name with its first eight bytes packed into a word (the first byte lowest, the rest zero),
// so that names mostly compare with one comparison of words.
struct XmlName {
  std::string_view text;
  uint64_t head;

  constexpr bool operator==(const XmlName &other) const noexcept {
    return head == other.head && text.size() == other.text.size() &&
           (text.size() <= 8 || text.substr(8) == other.text.substr(8));
  }
};

constexpr uint64_t xml_name_head(std::string_view text) noexcept {
  uint64_t head = 0;
  for (size_t i = 0; i < text.size() && i < 8; ++i)
    head |= uint64_t{static_cast<uint8_t>(text[i])} << (8 * i);
  return head;
}

constexpr XmlName make_xml_name(std::string_view text) noexcept {
  return {text, xml_name_head(text)};
}

// kTerminated: the byte at text + length is readable and is a NUL (a C string), which stops
// every scan, so the scans need no bounds check per byte. kTextTokens: character data is handed
// out too (kText); without it, it is checked and stepped over, at no cost to readers that do not
// look at it.
template <bool kTerminated, bool kTextTokens = false>
class BasicXmlTokenizer {
 public:
  enum Token {
    kStart,
    kEnd,
    kDone,
    kRefused,
    kText
  };

  // The length bytes at text.
  BasicXmlTokenizer(const char *text, size_t length) noexcept;
  ~BasicXmlTokenizer();
  BasicXmlTokenizer(const BasicXmlTokenizer &) = delete;
  BasicXmlTokenizer &operator=(const BasicXmlTokenizer &) = delete;

  // The next element event: kStart (an element began: its name and attributes are at hand), kEnd
  // (the element last opened ended; an empty-element tag gives kStart then kEnd), kDone (the
  // document ended well-formed) or kRefused (refusal() says why; it stays refused). With
  // kTextTokens also kText: a stretch of character data within an element, never empty; a run of
  // text between two pieces of markup, or one CDATA section (comments and processing instructions
  // end a run, so the character data of an element may come in several tokens).
  Token next() noexcept {
    if (pending_ == kEnd && refusal_ == XmlRefusal::kNone) {
      pending_ = kStart;
      --depth_;
      return kEnd;
    }
    return scan();
  }

  // The element just started, prefix included.
  std::string_view name() const noexcept { return name_.text; }
  bool name_is(const XmlName &name) const noexcept { return name_ == name; }
  // The elements open, the one just started included (the root is at depth 1).
  unsigned depth() const noexcept { return depth_; }

  unsigned attribute_count() const noexcept { return attribute_count_; }
  std::string_view attribute_name(unsigned i) const noexcept { return attributes_[i].name.text; }
  // The index of the attribute called name, trying position first (a written document holds the
  // attributes in the order in which a reader asks for them); -1 when there is none.
  int find_attribute(const XmlName &name, unsigned position) const noexcept {
    if (position < attribute_count_ && attributes_[position].name == name)
      return static_cast<int>(position);
    for (unsigned i = 0; i < attribute_count_; ++i)
      if (attributes_[i].name == name) return static_cast<int>(i);
    return -1;
  }
  // The decoded value of attribute i. The text may point into the document or into the scratch
  // buffer, and stays valid until the next call of attribute_value or next. False (the document
  // is then refused for want of memory) when the scratch buffer cannot grow.
  bool attribute_value(unsigned i, std::string_view *value) noexcept {
    if (!attributes_[i].decode) {
      *value = attributes_[i].raw;
      return true;
    }
    return decode_value(attributes_[i].raw, value);
  }

  // After kText: the character data as written, and decoded (references outside CDATA sections
  // decoded, CR LF and CR each turned into LF) into the scratch buffer where it needs decoding;
  // valid as attribute_value's. False (refused for want of memory) when the buffer cannot grow.
  std::string_view raw_text() const noexcept { return chars_; }
  bool text_value(std::string_view *value) noexcept;

  XmlRefusal refusal() const noexcept { return refusal_; }
  // The byte offset at which the document was refused.
  size_t refusal_offset() const noexcept { return refusal_offset_; }
  // The byte offset of the markup that gave the current token.
  size_t offset() const noexcept { return static_cast<size_t>(token_ - text_); }
  // The byte offset just past the markup that gave the current token (after a start tag: where
  // the element's content begins).
  size_t position() const noexcept { return static_cast<size_t>(p_ - text_); }

 private:
  struct Attribute {
    XmlName name;
    std::string_view raw;  // the value between its quotes, as written
    bool decode;           // holds a reference or a tab, CR or LF
  };
  static constexpr unsigned kInlineAttributes = 16;
  static constexpr size_t kInlineScratch = 256;

  bool more(const char *p) const noexcept { return kTerminated || p < end_; }
  Token scan() noexcept;
  Token refuse(XmlRefusal refusal, const char *at) noexcept;
  bool fail(XmlRefusal refusal, const char *at) noexcept;  // refuse, and false
  bool prolog() noexcept;
  XmlRefusal wide_encoding() const noexcept;
  bool declaration() noexcept;
  Token markup() noexcept;
  Token start_tag() noexcept;
  Token end_tag() noexcept;
  const char *value_stop(const char *p) const noexcept;
  // Where a value that stopped at p ends: its closing quote (NULL: refused), and whether it
  // holds a reference or a tab, CR or LF.
  struct ValueEnd {
    const char *quote;
    bool decode;
  };
  ValueEnd attribute_text(const char *p, char quote) noexcept;
  ValueEnd refuse_value(XmlRefusal refusal, const char *at) noexcept;  // refuse, and no end
  bool unique_attributes() noexcept;
  bool comment() noexcept;
  bool processing_instruction() noexcept;
  bool cdata() noexcept;
  bool char_data() noexcept;
  const char *name_end(const char *p) noexcept;
  const char *wide_name_end(const char *p, const char *q) noexcept;
  uint64_t head_at(const char *p, const char *end) const noexcept;
  XmlName name_at(const char *p, const char *end) const noexcept;
  const char *reference_end(const char *amp, char32_t *c) const noexcept;
  const char *wide_char(const char *p) noexcept;
  const char *other_char(const char *p) noexcept;
  const char *skip_space(const char *p) const noexcept;
  bool grow_attributes() noexcept;
  bool reserve_scratch(std::string_view raw) noexcept;
  bool decode_value(std::string_view raw, std::string_view *value) noexcept;

  const char *const text_;
  const char *const end_;
  const char *p_;
  const char *token_;
  Token pending_ = kStart;  // kEnd after an empty-element tag
  bool started_ = false;
  bool root_seen_ = false;
  bool non_ascii_ = false;             // a byte of 0x80 or more was seen
  bool single_byte_encoding_ = false;  // declared US-ASCII or ISO-8859-1: ASCII only
  XmlRefusal refusal_ = XmlRefusal::kNone;
  size_t refusal_offset_ = 0;
  unsigned depth_ = 0;
  XmlName name_{};
  std::string_view chars_;    // of the last kText
  bool chars_cdata_ = false;  // it is a CDATA section's
  unsigned attribute_count_ = 0;
  unsigned attribute_capacity_ = kInlineAttributes;
  Attribute *attributes_;
  char *scratch_;
  size_t scratch_capacity_ = kInlineScratch;
  XmlName open_[kXmlMaxDepth];
  Attribute inline_attributes_[kInlineAttributes];
  char inline_scratch_[kInlineScratch];
};

// A text of a given length, a C string, and a text of a given length with its character data.
using XmlTokenizer = BasicXmlTokenizer<false>;
using XmlStringTokenizer = BasicXmlTokenizer<true>;
using XmlTextTokenizer = BasicXmlTokenizer<false, true>;

extern template class BasicXmlTokenizer<false>;
extern template class BasicXmlTokenizer<true>;
extern template class BasicXmlTokenizer<false, true>;

}  // namespace libscene::detail
