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

class XmlTokenizer {
 public:
  enum Token { kStart, kEnd, kDone, kRefused };

  // The length bytes at text; they need not end in a NUL.
  XmlTokenizer(const char *text, size_t length) noexcept;
  ~XmlTokenizer();
  XmlTokenizer(const XmlTokenizer &) = delete;
  XmlTokenizer &operator=(const XmlTokenizer &) = delete;

  // The next element event: kStart (an element began: its name and attributes are at hand), kEnd
  // (the element last opened ended; an empty-element tag gives kStart then kEnd), kDone (the
  // document ended well-formed) or kRefused (refusal() says why; it stays refused).
  Token next() noexcept;

  // The element just started, prefix included.
  std::string_view name() const noexcept { return name_; }
  // The elements open, the one just started included (the root is at depth 1).
  unsigned depth() const noexcept { return depth_; }

  unsigned attribute_count() const noexcept { return attribute_count_; }
  std::string_view attribute_name(unsigned i) const noexcept { return attributes_[i].name; }
  // The index of the attribute called name, trying position first (a written document holds the
  // attributes in the order in which a reader asks for them); -1 when there is none.
  int find_attribute(std::string_view name, unsigned position) const noexcept;
  // The decoded value of attribute i. The text may point into the document or into the scratch
  // buffer, and stays valid until the next call of attribute_value or next. False (the document
  // is then refused for want of memory) when the scratch buffer cannot grow.
  bool attribute_value(unsigned i, std::string_view *value) noexcept;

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
    std::string_view name;
    std::string_view raw;  // the value between its quotes, as written
    bool decode;           // holds a reference or a tab, CR or LF
  };
  static constexpr unsigned kInlineAttributes = 16;
  static constexpr size_t kInlineScratch = 256;

  Token refuse(XmlRefusal refusal, const char *at) noexcept;
  bool fail(XmlRefusal refusal, const char *at) noexcept;  // refuse, and false
  bool prolog() noexcept;
  bool declaration() noexcept;
  Token markup() noexcept;
  Token start_tag() noexcept;
  Token end_tag() noexcept;
  bool attribute_text(const char *&p, char quote, bool &decode) noexcept;
  bool unique_attributes() noexcept;
  bool comment() noexcept;
  bool processing_instruction() noexcept;
  bool cdata() noexcept;
  bool char_data() noexcept;
  const char *name_end(const char *p) noexcept;
  const char *reference_end(const char *amp, char32_t *c) const noexcept;
  const char *wide_char(const char *p) noexcept;
  const char *other_char(const char *p) noexcept;
  const char *skip_space(const char *p) const noexcept;
  bool grow_attributes() noexcept;

  const char *const text_;
  const char *const end_;
  const char *p_;
  const char *token_;
  Token pending_ = kStart;  // kEnd after an empty-element tag
  bool started_ = false;
  bool root_seen_ = false;
  bool non_ascii_ = false;           // a byte of 0x80 or more was seen
  bool single_byte_encoding_ = false;  // declared US-ASCII or ISO-8859-1: ASCII only
  XmlRefusal refusal_ = XmlRefusal::kNone;
  size_t refusal_offset_ = 0;
  unsigned depth_ = 0;
  std::string_view name_;
  unsigned attribute_count_ = 0;
  unsigned attribute_capacity_ = kInlineAttributes;
  Attribute *attributes_;
  char *scratch_;
  size_t scratch_capacity_ = kInlineScratch;
  std::string_view open_[kXmlMaxDepth];
  Attribute inline_attributes_[kInlineAttributes];
  char inline_scratch_[kInlineScratch];
};

}  // namespace libscene::detail
