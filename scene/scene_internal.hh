// Internal helpers of the scene model shared with the deep copy, the area reader and the scene
// XML reader: slice blocks of exact sizes and appending records at the end of a list.
#pragma once

#include <glib.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "libscene/scene.h"

namespace libscene::detail {

inline constexpr uint64_t kSceneFractionBitsMask = uint64_t{1} << SCENE_PROP_FRACTION_BITS;

// The bit of a property in a valid mask; ids of 64 or more have none (a shift by 64 or more is
// undefined), so they test as absent and are never set.
constexpr uint64_t prop_bit(ScenePropId id) { return id < 64 ? uint64_t{1} << id : 0; }

template <class T>
T *slice_new0() {
  return static_cast<T *>(g_slice_alloc0(sizeof(T)));
}

template <class T>
void slice_free(T *record) {
  g_slice_free1(sizeof(T), record);
}

// Array blocks are taken and returned with exactly count x element size bytes; a count of 0 has
// no block. Callers keep count x sizeof(T) within 32 bits.
template <class T>
T *array_dup(const T *items, int32_t count) {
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
