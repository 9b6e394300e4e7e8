// The scene record, its lifetime and its two lists.
#include <glib.h>

#include <cstddef>

#include "libscene/scene.h"
#include "scene/scene_internal.hh"

using namespace libscene::detail;

// The records cross the C boundary and the area format copies the value types byte for byte:
// pin their layouts on this platform so that a field moved by mistake fails the build.
static_assert(sizeof(SceneBox) == 8 && sizeof(ScenePoint) == 4);
static_assert(sizeof(SceneVelocity) == 8 && sizeof(SceneColor) == 14);
static_assert(alignof(SceneColor) == 2, "colour entries follow each other without gaps");
static_assert(sizeof(SceneClass) == 68 && offsetof(SceneClass, likelihood) == 64);
#if UINTPTR_MAX == UINT64_MAX
static_assert(offsetof(Scene, first_object) == 0 && offsetof(Scene, last_object) == 8);
static_assert(offsetof(Scene, object_count) == 16 && offsetof(Scene, first_event) == 24);
static_assert(offsetof(Scene, last_event) == 32 && offsetof(Scene, event_count) == 40);
static_assert(offsetof(Scene, frac_bits) == 44 && offsetof(Scene, valid) == 48);
static_assert(offsetof(Scene, time) == 56 && offsetof(Scene, pan) == 64);
static_assert(offsetof(Scene, tilt) == 68 && offsetof(Scene, zoom) == 72);
static_assert(offsetof(Scene, refcount) == 76 && sizeof(Scene) == 80);
static_assert(offsetof(SceneObject, next) == 0 && offsetof(SceneObject, prev) == 8);
static_assert(offsetof(SceneObject, valid) == 16 && offsetof(SceneObject, id) == 24);
static_assert(offsetof(SceneObject, group_id) == 28 && offsetof(SceneObject, box) == 32);
static_assert(offsetof(SceneObject, points) == 40 && offsetof(SceneObject, point_count) == 48);
static_assert(offsetof(SceneObject, velocity) == 52 && offsetof(SceneObject, colors) == 64);
static_assert(offsetof(SceneObject, color_count) == 72 && offsetof(SceneObject, classes) == 80);
static_assert(offsetof(SceneObject, class_count) == 88 && sizeof(SceneObject) == 96);
static_assert(offsetof(SceneEvent, next) == 0 && offsetof(SceneEvent, prev) == 8);
static_assert(offsetof(SceneEvent, valid) == 16 && offsetof(SceneEvent, action) == 24);
static_assert(offsetof(SceneEvent, object_id) == 28 && offsetof(SceneEvent, part_ids) == 32);
static_assert(offsetof(SceneEvent, part_count) == 40 && sizeof(SceneEvent) == 48);
#endif

namespace {

// Puts a record in front of a list (the adding operations) or at its end (copies and readers).
template <class Record>
void link_front(Record *record, Record *&first, Record *&last, int32_t &count) {
  record->next = first;
  record->prev = nullptr;
  if (first != nullptr) {
    first->prev = record;
  } else {
    last = record;
  }
  first = record;
  ++count;
}

template <class Record>
void link_back(Record *record, Record *&first, Record *&last, int32_t &count) {
  record->prev = last;
  record->next = nullptr;
  if (last != nullptr) {
    last->next = record;
  } else {
    first = record;
  }
  last = record;
  ++count;
}

}  // namespace

namespace libscene::detail {

SceneObject *append_object(Scene *scene, int32_t id) noexcept {
  auto *object = slice_new0<SceneObject>();
  object->id = id;
  link_back(object, scene->first_object, scene->last_object, scene->object_count);
  return object;
}

SceneEvent *append_event(Scene *scene, uint32_t action) noexcept {
  auto *event = slice_new0<SceneEvent>();
  event->action = action;
  link_back(event, scene->first_event, scene->last_event, scene->event_count);
  return event;
}

}  // namespace libscene::detail

extern "C" {

Scene *scene_create(uint32_t frac_bits) noexcept {
  auto *scene = slice_new0<Scene>();
  if (scene == nullptr) return nullptr;
  scene->frac_bits = frac_bits;
  scene->valid = kSceneFractionBitsMask;
  scene->refcount = 1;
  return scene;
}

// The warnings name the function and the test literally: G_STRFUNC in C++ would give a whole
// signature, and callers match on these texts.
Scene *scene_ref(Scene *scene) noexcept {
  if (scene == nullptr) {
    g_return_if_fail_warning(nullptr, "scene_ref", "scene != NULL");
    return nullptr;
  }
  if (g_atomic_int_get(&scene->refcount) <= 0) {
    g_return_if_fail_warning(nullptr, "scene_ref", "g_atomic_int_get(&scene->refcount) > 0");
    return nullptr;
  }
  g_atomic_int_inc(&scene->refcount);
  return scene;
}

void scene_unref(Scene *scene) noexcept {
  if (scene == nullptr) {
    g_return_if_fail_warning(nullptr, "scene_unref", "scene != NULL");
    return;
  }
  if (g_atomic_int_get(&scene->refcount) <= 0) {
    g_return_if_fail_warning(nullptr, "scene_unref", "g_atomic_int_get(&scene->refcount) > 0");
    return;
  }
  if (g_atomic_int_dec_and_test(&scene->refcount)) scene_delete(scene);
}

void scene_delete(Scene *scene) noexcept {
  if (scene == nullptr) return;
  for (SceneObject *object = scene->first_object; object != nullptr;) {
    SceneObject *next = object->next;
    array_free(object->points, object->point_count);
    array_free(object->colors, object->color_count);
    array_free(object->classes, object->class_count);
    slice_free(object);
    object = next;
  }
  for (SceneEvent *event = scene->first_event; event != nullptr;) {
    SceneEvent *next = event->next;
    array_free(event->part_ids, event->part_count);
    slice_free(event);
    event = next;
  }
  slice_free(scene);
}

SceneObject *scene_find_object(const Scene *scene, int32_t id) noexcept {
  if (scene == nullptr || id < 0) return nullptr;
  for (SceneObject *object = scene->first_object; object != nullptr; object = object->next) {
    if (object->id == id) return object;
  }
  return nullptr;
}

SceneObject *scene_add_object(Scene *scene, int32_t id) noexcept {
  if (scene == nullptr || id < 0 || scene_find_object(scene, id) != nullptr) return nullptr;
  auto *object = slice_new0<SceneObject>();
  if (object == nullptr) return nullptr;
  object->id = id;
  link_front(object, scene->first_object, scene->last_object, scene->object_count);
  return object;
}

SceneObject *scene_next_object(const Scene *scene, const SceneObject *object) noexcept {
  if (scene == nullptr) return nullptr;
  return object == nullptr ? scene->first_object : object->next;
}

int32_t scene_get_object_id(const SceneObject *object) noexcept {
  return object == nullptr ? -1 : object->id;
}

int32_t scene_get_object_num(const Scene *scene) noexcept { return scene->object_count; }

SceneEvent *scene_add_event(Scene *scene, SceneEventAction action) noexcept {
  if (scene == nullptr || action >= 4) return nullptr;
  auto *event = slice_new0<SceneEvent>();
  if (event == nullptr) return nullptr;
  event->action = action;
  link_front(event, scene->first_event, scene->last_event, scene->event_count);
  return event;
}

SceneEvent *scene_next_event(const Scene *scene, const SceneEvent *event) noexcept {
  if (scene == nullptr) return nullptr;
  return event == nullptr ? scene->first_event : event->next;
}

int32_t scene_get_event_action(const SceneEvent *event) noexcept {
  return event == nullptr ? -1 : static_cast<int32_t>(event->action);
}

int32_t scene_get_event_num(const Scene *scene) noexcept { return scene->event_count; }

int scene_evt_contains_obj_id(const SceneEvent *event, int32_t id) noexcept {
  if (event->object_id == id) return 1;
  for (int32_t i = 0; i < event->part_count; ++i) {
    if (event->part_ids[i] == id) return 1;
  }
  return 0;
}

}  // extern "C"
