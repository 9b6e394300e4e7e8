// Internal helpers of the scene model shared with the deep copy, the area reader and the scene
// XML reader: slice blocks of exact sizes and appending records at the end of a list.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"

namespace libscene::detail {

// Records and arrays come from GLib's slice allocator, which returns NULL only for a size of 0
// and, like g_malloc, ends the process when memory runs out. So a NULL block here means an empty
// array and nothing else; no caller has a path for a failed allocation.
template <class T>
T *slice_new0() {
  return static_cast<T *>(g_slice_alloc0(sizeof(T)));
}

template <class T>
void slice_free(T *record) {
  g_slice_free1(sizeof(T), record);
}

// Array blocks are taken and returned with exactly count x element size bytes; a count of 0 has
// no block. The source may sit at any address (an area's arrays are unaligned). Callers keep
// count within kMaxArrayCount<T>.
template <class T>
T *array_dup(const void *items, int32_t count) {
  if (count <= 0) return nullptr;
  const size_t bytes = static_cast<size_t>(count) * sizeof(T);
  auto *block = static_cast<T *>(g_slice_alloc(bytes));
  if (block != nullptr) std::memcpy(block, items, bytes);
  return block;
}

template <class T>
void array_free(T *items, int32_t count) {
  if (items != nullptr) g_slice_free1(static_cast<size_t>(count) * sizeof(T), items);
}

// Appends a zero-filled record at the end of the list, taking over id or action unchecked: the
// deep copy and the readers keep the order and the values of their source.
SceneObject *append_object(Scene *scene, int32_t id) noexcept;
SceneEvent *append_event(Scene *scene, uint32_t action) noexcept;

// Readers append objects in document order and the list is turned once at the end: the same
// order as adding each in front, without a search of the list per object.
template <class Record>
void reverse_list(Record *&first, Record *&last) {
  for (Record *record = first; record != nullptr; record = record->prev) {
    std::swap(record->next, record->prev);
  }
  std::swap(first, last);
}

}  // namespace libscene::detail
