// The one comparison of whole scenes, for the test suites and the fuzz targets: everything a scene
// holds but its reference count (fraction bits, masks, values, the order of objects and events,
// every array entry), reported as its first difference.
#pragma once

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>

#include "libscene/scene.h"

namespace libscene::testing {

namespace detail {

template <class T>
bool same_bytes(const T *a, const T *b, int32_t count) {
  if (count <= 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::memcmp(a, b, static_cast<size_t>(count) * sizeof(T)) == 0;
}

template <class T>
std::string differ(const char *what, const T &a, const T &b) {
  std::ostringstream out;
  out << what << " " << a << " != " << b;
  return out.str();
}

inline std::string object_difference(const SceneObject *a, const SceneObject *b) {
  if (a->id != b->id) return differ("id", a->id, b->id);
  if (a->valid != b->valid) return differ("valid", a->valid, b->valid);
  if (a->group_id != b->group_id) return differ("group_id", a->group_id, b->group_id);
  if (std::memcmp(&a->box, &b->box, sizeof a->box) != 0) return "box";
  if (std::memcmp(&a->velocity, &b->velocity, sizeof a->velocity) != 0) return "velocity";
  if (a->point_count != b->point_count) {
    return differ("point_count", a->point_count, b->point_count);
  }
  if (!same_bytes(a->points, b->points, a->point_count)) return "points";
  if (a->color_count != b->color_count) {
    return differ("color_count", a->color_count, b->color_count);
  }
  if (!same_bytes(a->colors, b->colors, a->color_count)) return "colors";
  if (a->class_count != b->class_count) {
    return differ("class_count", a->class_count, b->class_count);
  }
  // Stored candidates are zero after their types' NULs, so equal ones are equal byte for byte.
  if (!same_bytes(a->classes, b->classes, a->class_count)) return "classes";
  return {};
}

inline std::string event_difference(const SceneEvent *a, const SceneEvent *b) {
  if (a->action != b->action) return differ("action", a->action, b->action);
  if (a->valid != b->valid) return differ("valid", a->valid, b->valid);
  if (a->object_id != b->object_id) return differ("object_id", a->object_id, b->object_id);
  if (a->part_count != b->part_count) return differ("part_count", a->part_count, b->part_count);
  if (!same_bytes(a->part_ids, b->part_ids, a->part_count)) return "part_ids";
  return {};
}

}  // namespace detail

// The first difference between two scenes, or an empty string when they hold the same.
inline std::string first_difference(const ::Scene *a, const ::Scene *b) {
  using detail::differ;
  if (a == nullptr || b == nullptr) return a == b ? std::string() : "one scene is NULL";
  if (a->frac_bits != b->frac_bits) return differ("frac_bits", a->frac_bits, b->frac_bits);
  if (a->valid != b->valid) return differ("scene valid", a->valid, b->valid);
  if (a->time != b->time) return differ("time", a->time, b->time);
  if (a->pan != b->pan || a->tilt != b->tilt || a->zoom != b->zoom) return "pan/tilt/zoom differ";
  if (a->object_count != b->object_count) {
    return differ("object_count", a->object_count, b->object_count);
  }
  if (a->event_count != b->event_count) {
    return differ("event_count", a->event_count, b->event_count);
  }
  int index = 0;
  const SceneObject *oa = a->first_object, *ob = b->first_object;
  for (; oa != nullptr && ob != nullptr; oa = oa->next, ob = ob->next, ++index) {
    const std::string why = detail::object_difference(oa, ob);
    if (!why.empty()) {
      return "object " + std::to_string(index) + " (id " + std::to_string(oa->id) + "): " + why;
    }
  }
  if (oa != ob) return "object lists differ in length";
  if (a->object_count > 0 && a->last_object->id != b->last_object->id) return "last_object";
  index = 0;
  const SceneEvent *ea = a->first_event, *eb = b->first_event;
  for (; ea != nullptr && eb != nullptr; ea = ea->next, eb = eb->next, ++index) {
    const std::string why = detail::event_difference(ea, eb);
    if (!why.empty()) return "event " + std::to_string(index) + ": " + why;
  }
  if (ea != eb) return "event lists differ in length";
  return {};
}

}  // namespace libscene::testing
