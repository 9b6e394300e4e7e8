// The document with the chunks its records come from, its node tree, the walk and the error flags.
#include <glib.h>

#include <cstdlib>
#include <cstring>

#include "xml/xml_internal.hh"

using namespace libscene::detail;

namespace {

XmlNode *refuse(XmlDoc *doc) noexcept {
  doc->errors |= XML_ERROR_ADD;
  return nullptr;
}

XmlNode *new_node(XmlDoc *doc, uint32_t element, XmlNode *parent, XmlNode *child,
                  XmlNode *sibling) noexcept {
  XmlNode *node = libscene::detail::take_node(doc);
  if (node == nullptr) return refuse(doc);
  libscene::detail::note_name(doc, element);
  *node = XmlNode{parent, child, sibling, element, nullptr, nullptr, nullptr};
  return node;
}

}  // namespace

namespace libscene::detail {

void *arena_grow(XmlArena *arena, size_t n) noexcept {
  const size_t size = arena->next_chunk_size;
  auto *chunk = static_cast<XmlChunk *>(g_try_malloc(size));
  if (chunk == nullptr) return nullptr;
  chunk->next = arena->chunks;
  arena->chunks = chunk;
  if (size < kMaxChunkSize) arena->next_chunk_size = size * 2;
  // The rest of the former chunk, too small for this record, stays unused.
  char *record = reinterpret_cast<char *>(chunk + 1);
  arena->next = record + n;
  arena->end = reinterpret_cast<char *>(chunk) + size;
  return record;
}

}  // namespace libscene::detail

extern "C" {

XmlDoc *xml_create(const char *const *names, uint32_t name_count, uint32_t frac_bits,
                   uint32_t precision) noexcept {
  if (names == nullptr || frac_bits > 31 || precision > 10) return nullptr;
  auto *doc = static_cast<XmlDoc *>(std::malloc(sizeof(XmlDoc) + kFirstChunkSize));
  if (doc == nullptr) return nullptr;
  char *first_chunk = reinterpret_cast<char *>(doc + 1);
  *doc = XmlDoc{
      nullptr,    nullptr,
      nullptr,    names,
      name_count, frac_bits,
      precision,  0,
      {},         {first_chunk, first_chunk + kFirstChunkSize, nullptr, kHeapChunkSize, nullptr}};
  std::memset(doc->name_length, kNameLengthUnknown, sizeof doc->name_length);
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

// Every record lies in the document's chunks, and strings are borrowed: releasing the chunks
// releases the whole tree, however deep, without visiting a node.
void xml_delete(XmlDoc *doc) noexcept {
  if (doc == nullptr) return;
  for (XmlChunk *chunk = doc->arena.chunks; chunk != nullptr;) {
    XmlChunk *next = chunk->next;
    g_free(chunk);
    chunk = next;
  }
  std::free(doc);
}

}  // extern "C"
