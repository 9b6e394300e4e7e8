// Our XML parser layer: a strict, non-recursive reader that turns a document text into a tree of
// element nodes. Internal to the library; the scene XML reader is its only user.
#pragma once

#include <glib.h>

namespace libscene::detail {

// One parsed element. name and children are what callers read; the rest belongs to the layer.
struct xmlnode {
  const char *name;   // the element name, prefix included, NUL-terminated
  GList *children;    // the child elements in document order (data: xmlnode *); NULL for none
  // Attributes as (name, value) pairs of NUL-terminated strings, values decoded.
  const char *const *attrs;
  unsigned attr_count;
};

// The root of a parsed tree, or NULL when text (NUL-terminated) is not a well-formed document
// within the layer's limits. NULL text gives NULL.
xmlnode *xmlnode_parse_string(const char *text) noexcept;

// The value of the attribute named name (compared exactly), or NULL. Valid until the tree is
// freed.
const char *xmlnode_get_attribute_value(const xmlnode *node, const char *name) noexcept;

// Releases the whole tree of which root is the root; NULL does nothing.
void xmlnode_free_tree(xmlnode *root) noexcept;

}  // namespace libscene::detail
