// Our XML parser layer: a strict, non-recursive reader that turns a document text into a tree of
// element nodes. Internal to the library.
//
// The layer's tokenizer (xml_tokenizer.hh) reads the text in one pass; it refuses what a
// conforming XML 1.0 parser refuses (invalid UTF-8, forbidden characters, unknown or malformed
// references, duplicate attributes, anything but comments, processing instructions and white space
// around the one root element), refuses every DOCTYPE (so no entity is ever expanded and no file
// is opened), and bounds the depth and the attributes per element. The tree here is built from
// its tokens, for readers that want to look at a document in any order.
#pragma once

#include <glib.h>

#include <cstddef>
#include <memory>

namespace libscene::detail {

// The limits of the layer; a document beyond them is refused.
//
// Deeper nesting than this is refused: the scene format nests five levels, and the bound keeps
// every walk over the tree, even a careless recursive one, on a small stack.
inline constexpr unsigned kXmlMaxDepth = 256;
// More attributes on one element than this are refused: the scene format uses at most seven, and
// the bound keeps the uniqueness check of a hostile element cheap.
inline constexpr unsigned kXmlMaxAttributes = 1024;

// One attribute: its name and its decoded value, NUL-terminated.
struct xmlnode_attribute {
  const char *name;
  const char *value;
};

// One parsed element. name and children are what callers read; the rest belongs to the layer.
struct xmlnode {
  const char *name;  // the element name, prefix included, NUL-terminated
  GList *children;   // the child elements in document order (data: xmlnode *); NULL for none
  const xmlnode_attribute *attributes_;  // in document order
  unsigned attribute_count_;
  const char *text_;  // the character data before the first child, decoded; NULL for none
};

// Why and where a document was refused: the byte offset into the text at which the fault was
// found, and a short fixed text naming the rule (static storage, never freed).
struct XmlParseError {
  size_t offset;
  const char *reason;
};

// The root of a parsed tree, or NULL when the length bytes at text (UTF-8; need not end in a
// NUL, and a NUL within them is a forbidden character) are not a well-formed document within the
// layer's limits. On a refusal *error (when error is not NULL) tells why and where. NULL text
// gives NULL. The text is not changed.
xmlnode *xmlnode_parse(const char *text, size_t length, XmlParseError *error) noexcept;

// xmlnode_parse of a NUL-terminated text.
xmlnode *xmlnode_parse_string(const char *text) noexcept;

// The value of the attribute named name (compared exactly, byte for byte), or NULL; NULL node or
// name gives NULL. Valid until the tree is freed.
const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept;

// Copies up to capacity attributes of node, in document order, to out and returns the number
// the node has (at most kXmlMaxAttributes); NULL node gives 0.
unsigned xmlnode_get_attributes(const xmlnode *node, xmlnode_attribute *out,
                                unsigned capacity) noexcept;

// The character data directly inside node, before any child element ("" for none), with
// references decoded. Valid until the tree is freed; NULL node gives NULL.
const char *xmlnode_get_text(const xmlnode *node) noexcept;

// Releases the whole tree of which root is the root, with its names, values and lists; NULL does
// nothing.
void xmlnode_free_tree(xmlnode *root) noexcept;

// Holds a whole tree.
struct XmlTreeDelete {
  void operator()(xmlnode *root) const noexcept { xmlnode_free_tree(root); }
};
using XmlTreeOwner = std::unique_ptr<xmlnode, XmlTreeDelete>;

}  // namespace libscene::detail
