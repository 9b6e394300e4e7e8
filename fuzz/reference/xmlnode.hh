// Our XML parser layer: a strict, non-recursive reader that turns a document text into a tree of
// element nodes. The reference reader (deserialize.cc) is its only user.
//
// pugixml does the parsing; this layer refuses what pugixml would let through and a conforming
// XML 1.0 parser would not (invalid UTF-8, forbidden characters, unknown or malformed references,
// duplicate attributes, anything but comments, processing instructions and white space around the
// one root element), refuses every DOCTYPE (so no entity is ever expanded and no file is opened),
// and bounds the depth and the attributes per element.
#pragma once

#include <glib.h>

namespace pugi {
struct xml_node_struct;
}

namespace libscene::reference {

// The limits of the layer; a document beyond them is refused.
//
// Deeper nesting than this is refused: the scene format nests five levels, and the bound keeps
// every walk over the tree, even a careless recursive one, on a small stack.
inline constexpr unsigned kXmlMaxDepth = 256;
// More attributes on one element than this are refused: the scene format uses at most seven, and
// the bound keeps the uniqueness check of a hostile element cheap.
inline constexpr unsigned kXmlMaxAttributes = 1024;

// One parsed element. name and children are what callers read; the rest belongs to the layer.
struct xmlnode {
  const char *name;   // the element name, prefix included, NUL-terminated
  GList *children;    // the child elements in document order (data: xmlnode *); NULL for none
  pugi::xml_node_struct *element_;  // pugixml's element, which holds the attributes
};

// One attribute: its name and its decoded value, NUL-terminated.
struct xmlnode_attribute {
  const char *name;
  const char *value;
};

// The root of a parsed tree, or NULL when text (NUL-terminated, UTF-8) is not a well-formed
// document within the layer's limits. NULL text gives NULL. The text is not changed.
xmlnode *xmlnode_parse_string(const char *text) noexcept;

// The value of the attribute named name (compared exactly, byte for byte), or NULL; NULL node or
// name gives NULL. Valid until the tree is freed.
const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept;

// Copies up to capacity attributes of node, in document order, to out and returns the number
// the node has (at most kXmlMaxAttributes); NULL node gives 0.
unsigned xmlnode_get_attributes(const xmlnode *node, xmlnode_attribute *out,
                                unsigned capacity) noexcept;

// Releases the whole tree of which root is the root, with its names, values and lists; NULL does
// nothing.
void xmlnode_free_tree(xmlnode *root) noexcept;

}  // namespace libscene::reference
