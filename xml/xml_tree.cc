// The document, its node tree, the walk and the error flags.
#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "xml/xml_internal.hh"

using libscene::detail::kNameLengthUnknown;
using libscene::detail::NoCallback;
using libscene::detail::walk;

namespace {

XmlNode *refuse(XmlDoc *doc) noexcept {
  doc->errors |= XML_ERROR_ADD;
  return nullptr;
}

XmlNode *new_node(XmlDoc *doc, uint32_t element, XmlNode *parent, XmlNode *child,
                  XmlNode *sibling) noexcept {
  auto *node = static_cast<XmlNode *>(g_slice_alloc(sizeof(XmlNode)));
  if (node == nullptr) return refuse(doc);
  *node = XmlNode{parent, child, sibling, element, nullptr, nullptr, nullptr};
  return node;
}

// Releases a node with its records as the walk leaves it, while they are still in cache (the
// records of a large tree lie scattered, so a later pass over them would miss again): the
// attribute chain in one call, the value, the node.
int32_t free_node(XmlNode *node) noexcept {
  if (node->first_attr != nullptr) {
    g_slice_free_chain_with_offset(sizeof(XmlAttr), node->first_attr, offsetof(XmlAttr, next));
  }
  if (node->value != nullptr) g_slice_free1(sizeof(XmlAttr), node->value);
  g_slice_free1(sizeof(XmlNode), node);
  return XML_TRAVERSE_CONTINUE;
}

}  // namespace

extern "C" {

XmlDoc *xml_create(const char *const *names, uint32_t name_count, uint32_t frac_bits,
                   uint32_t precision) noexcept {
  if (names == nullptr || frac_bits > 31 || precision > 10) return nullptr;
  auto *doc = static_cast<XmlDoc *>(std::malloc(sizeof(XmlDoc)));
  if (doc == nullptr) return nullptr;
  *doc = XmlDoc{nullptr, nullptr, nullptr, names, name_count, frac_bits, precision, 0, {}};
  for (uint32_t i = 0; i < sizeof doc->name_length; ++i) {
    const size_t length =
        i < name_count && names[i] != nullptr ? std::strlen(names[i]) : kNameLengthUnknown;
    doc->name_length[i] = length < kNameLengthUnknown ? static_cast<uint8_t>(length) : kNameLengthUnknown;
  }
  return doc;
}

uint32_t xml_error(XmlDoc *doc) noexcept {
  if (doc == nullptr) return 1;
  const uint32_t errors = doc->errors;
  doc->errors = 0;
  return errors;
}

XmlNode *xml_get_root(const XmlDoc *doc) noexcept { return doc != nullptr ? doc->root : nullptr; }
XmlNode *xml_get_parent(const XmlNode *node) noexcept {
  return node != nullptr ? node->parent : nullptr;
}
XmlNode *xml_get_child(const XmlNode *node) noexcept {
  return node != nullptr ? node->child : nullptr;
}
XmlNode *xml_get_sibling(const XmlNode *node) noexcept {
  return node != nullptr ? node->sibling : nullptr;
}
int32_t xml_get_element(const XmlNode *node) noexcept {
  return node != nullptr ? static_cast<int32_t>(node->element) : -1;
}

XmlNode *xml_add_root(XmlDoc *doc, uint32_t element) noexcept {
  if (doc == nullptr) return nullptr;
  if (element >= doc->name_count) return refuse(doc);
  // A second root wraps the existing tree as its only child.
  XmlNode *node = new_node(doc, element, nullptr, doc->root, nullptr);
  if (node == nullptr) return nullptr;
  if (doc->root != nullptr) doc->root->parent = node;
  doc->root = node;
  return node;
}

XmlNode *xml_add_child(XmlDoc *doc, XmlNode *parent, uint32_t element) noexcept {
  if (doc == nullptr) return nullptr;
  if (parent == nullptr || element >= doc->name_count) return refuse(doc);
  // In front of the list: constant time, and children print last added first.
  XmlNode *node = new_node(doc, element, parent, nullptr, parent->child);
  if (node == nullptr) return nullptr;
  parent->child = node;
  return node;
}

XmlNode *xml_add_sibling(XmlDoc *doc, XmlNode *node, uint32_t element) noexcept {
  if (doc == nullptr) return nullptr;
  if (node == nullptr || node == doc->root || element >= doc->name_count) return refuse(doc);
  XmlNode *added = new_node(doc, element, node->parent, nullptr, node->sibling);
  if (added == nullptr) return nullptr;
  node->sibling = added;
  return added;
}

int32_t xml_traverse(XmlDoc *doc, XmlTraverseFn pre, XmlTraverseFn post, void *data) noexcept {
  if (doc == nullptr) return -1;
  auto call = [data](XmlTraverseFn fn) {
    return [fn, data](XmlNode *node) { return fn(node, data); };
  };
  if (pre != nullptr && post != nullptr) return walk(doc->root, call(pre), call(post));
  if (pre != nullptr) return walk(doc->root, call(pre), NoCallback{});
  if (post != nullptr) return walk(doc->root, NoCallback{}, call(post));
  return walk(doc->root, NoCallback{}, NoCallback{});
}

void xml_delete(XmlDoc *doc) noexcept {
  if (doc == nullptr) return;
  walk(doc->root, NoCallback{}, free_node);
  std::free(doc);
}

}  // extern "C"
