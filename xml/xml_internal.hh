// The records of the XML writer. Callers see XmlDoc and XmlNode as opaque handles; the fields
// keep their documented order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "libscene/xml.h"

struct XmlAttr;

// The records of a document (nodes, attribute and value records) are cut in allocation order
// from chunks that the document owns and releases all at once: the first chunk lies in the
// document's own block, later ones come from the heap, each twice as large as the one before up
// to a limit. Records are never given back one by one; only a replaced node value goes to a
// free list, from which the next attribute record is taken.
struct XmlChunk {
  XmlChunk *next;  // the chunk taken before this one; none for the first heap chunk
};

struct XmlArena {
  char *next;              // first free byte of the newest chunk
  char *end;               // end of the newest chunk
  XmlChunk *chunks;        // heap chunks, newest first
  size_t next_chunk_size;  // bytes of the next heap chunk, header included
  XmlAttr *free_attrs;     // replaced value records, linked through next
};

struct XmlDoc {
  XmlNode *root;
  XmlNode *cursor_node;  // the lookup cursor: a node and one of its attribute records, or none
  XmlAttr *cursor_attr;
  const char *const *names;  // borrowed
  uint32_t name_count;
  uint32_t frac_bits;  // 0 to 31
  uint32_t precision;  // 0 to 10
  uint32_t errors;     // XML_ERROR_GET | XML_ERROR_ADD, until xml_error reads them
  // Lengths of the first names, each taken when an addition first uses the name (the table is
  // borrowed unchanged, and may be shorter than name_count says where those names go unused),
  // so that printing a name costs no strlen. kNameLengthUnknown: not taken yet, or too long.
  uint8_t name_length[64];
  XmlArena arena;
  // The first chunk follows here, in the same block.
};

struct XmlNode {
  XmlNode *parent;   // none for the root
  XmlNode *child;    // first child; children are linked through sibling
  XmlNode *sibling;  // next sibling
  uint32_t element;  // index into the names table
  XmlAttr *value;    // the node's own value (element text), in no attribute list
  XmlAttr *first_attr;
  XmlAttr *last_attr;  // where new attributes are appended
};

union XmlValue {
  int32_t i;
  int32_t x;
  float f;
  uint32_t e;
  const char *s;
};

struct XmlAttr {
  XmlAttr *next;
  XmlAttr *prev;
  uint8_t type;   // XmlAttrType
  uint16_t name;  // names-table index; 0xFFFF in a node value record
  XmlValue value;
};

namespace libscene::detail {

inline constexpr uint8_t kNameLengthUnknown = 0xFF;
inline constexpr uint16_t kValueRecordName = 0xFFFF;

// Chunk sizes: the first lies in the document's block, so that a small document takes one
// allocation; heap chunks double from there up to the largest size, so a document takes few
// chunks and leaves less than one largest chunk unused.
inline constexpr size_t kFirstChunkSize = 4096 - sizeof(XmlDoc);
inline constexpr size_t kHeapChunkSize = 8192;
inline constexpr size_t kMaxChunkSize = size_t{1} << 20;

// Every record keeps the alignment of the one before, so a chunk is cut without padding.
static_assert(alignof(XmlNode) <= alignof(XmlChunk) && sizeof(XmlNode) % alignof(XmlChunk) == 0);
static_assert(alignof(XmlAttr) <= alignof(XmlChunk) && sizeof(XmlAttr) % alignof(XmlChunk) == 0);
static_assert(sizeof(XmlDoc) % alignof(XmlChunk) == 0 && sizeof(XmlChunk) % alignof(XmlNode) == 0);

// Room for one more record of n bytes, or none when the heap has no further chunk (the caller
// then refuses the addition).
void *arena_grow(XmlArena *arena, size_t n) noexcept;

inline void *arena_take(XmlArena *arena, size_t n) noexcept {
  if (static_cast<size_t>(arena->end - arena->next) >= n) {
    void *record = arena->next;
    arena->next += n;
    return record;
  }
  return arena_grow(arena, n);
}

// Notes the length of name index (below name_count) for printing, if it is one of the first.
inline void note_name(XmlDoc *doc, uint32_t index) noexcept {
  if (index >= sizeof doc->name_length || doc->name_length[index] != kNameLengthUnknown) return;
  const char *name = doc->names[index];
  if (name == nullptr) return;  // the caller's fault, met only if it is printed
  const size_t length = std::strlen(name);
  if (length < kNameLengthUnknown) doc->name_length[index] = static_cast<uint8_t>(length);
}

inline XmlNode *take_node(XmlDoc *doc) noexcept {
  return static_cast<XmlNode *>(arena_take(&doc->arena, sizeof(XmlNode)));
}

inline XmlAttr *take_attr(XmlDoc *doc) noexcept {
  if (XmlAttr *attr = doc->arena.free_attrs) {
    doc->arena.free_attrs = attr->next;
    return attr;
  }
  return static_cast<XmlAttr *>(arena_take(&doc->arena, sizeof(XmlAttr)));
}

// A replaced value record, in no list and named by nothing, waits for the next take_attr, so
// that replacing a value again and again does not grow the document.
inline void give_attr(XmlDoc *doc, XmlAttr *attr) noexcept {
  attr->next = doc->arena.free_attrs;
  doc->arena.free_attrs = attr;
}

// Depth-first walk over child, sibling and parent links, without recursion or a stack. pre and
// post are callables returning XML_TRAVERSE_*, or NoCallback. Every link of a node is read
// before the callback that is given the node runs, so post may release its node, and a child
// that pre adds to its own node is not visited.
struct NoCallback {};

// A large tree does not fit in cache, and the walk meets its records in another order than they
// were laid out (children go in front of their siblings): the sibling and the first attribute of
// a node are asked for as soon as the walk reaches it, so that their loads overlap with the work
// on the node and below it.
inline void prefetch_links(const XmlNode *node) noexcept {
  __builtin_prefetch(node->sibling);
  __builtin_prefetch(node->first_attr);
}

template <class Pre, class Post>
int32_t walk(XmlNode *root, Pre &&pre, Post &&post) noexcept {
  constexpr bool kHasPre = !std::is_same_v<std::decay_t<Pre>, NoCallback>;
  constexpr bool kHasPost = !std::is_same_v<std::decay_t<Post>, NoCallback>;
  XmlNode *node = root;
  if (node == nullptr) return 0;
  for (;;) {
    // Enter node.
    prefetch_links(node);
    if constexpr (kHasPre) {
      XmlNode *child = node->child;
      const int32_t result = pre(node);
      if (result == XML_TRAVERSE_CONTINUE) {
        if (child != nullptr) {
          node = child;
          continue;
        }
      } else if (result == XML_TRAVERSE_STOP) {
        return 0;
      } else if (result != XML_TRAVERSE_SKIP) {
        return -1;
      }
    } else {
      while (node->child != nullptr) {
        node = node->child;
        prefetch_links(node);
      }
    }
    // Leave node, and its ancestors while they have no further child.
    for (;;) {
      XmlNode *sibling = node->sibling;
      XmlNode *parent = node->parent;
      if constexpr (kHasPost) {
        if (post(node) == XML_TRAVERSE_STOP) return 0;
      }
      if (sibling != nullptr) {
        node = sibling;
        break;
      }
      if (parent == nullptr) return 0;
      node = parent;
    }
  }
}

}  // namespace libscene::detail
