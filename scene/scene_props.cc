// Typed properties of scenes, objects and events: one getter and one setter algorithm, driven
// by the slot that each record kind maps a property id to.
#include <cstdint>
#include <cstring>
#include <variant>

#include "libscene/scene.h"
#include "scene/scene_classes.hh"
#include "scene/scene_internal.hh"

using namespace libscene::detail;

namespace {

// A value stored inside the record; count is what the getter reports.
struct Scalar {
  void *field;
  size_t size;
  int32_t count;
};

// An array property: the record's block pointer and its element count.
template <class T>
struct Array {
  T **items;
  int32_t *count;
};

using Slot = std::variant<std::monostate, Scalar, Array<ScenePoint>, Array<SceneColor>,
                          Array<int32_t>, Array<SceneClass>>;

// Which ids each kind of record accepts, and where their values live.
Slot slot_of(Scene &s, ScenePropId id, bool for_setter) {
  switch (id) {
    case SCENE_PROP_TIME: return Scalar{&s.time, sizeof s.time, 1};
    case SCENE_PROP_PAN: return Scalar{&s.pan, sizeof s.pan, 1};
    case SCENE_PROP_TILT: return Scalar{&s.tilt, sizeof s.tilt, 1};
    case SCENE_PROP_ZOOM: return Scalar{&s.zoom, sizeof s.zoom, 1};
    case SCENE_PROP_FRACTION_BITS:
      // Readable, but fixed at creation.
      if (for_setter) return {};
      return Scalar{&s.frac_bits, sizeof s.frac_bits, 1};
    default: return {};
  }
}

Slot slot_of(SceneObject &o, ScenePropId id, bool) {
  switch (id) {
    case SCENE_PROP_GROUP_ID: return Scalar{&o.group_id, sizeof o.group_id, 1};
    case SCENE_PROP_BOX: return Scalar{&o.box, sizeof o.box, 4};
    case SCENE_PROP_POLYGON: return Array<ScenePoint>{&o.points, &o.point_count};
    case SCENE_PROP_VELOCITY: return Scalar{&o.velocity, sizeof o.velocity, 2};
    case SCENE_PROP_COLOR: return Array<SceneColor>{&o.colors, &o.color_count};
    case SCENE_PROP_CLASSES: return Array<SceneClass>{&o.classes, &o.class_count};
    default: return {};
  }
}

Slot slot_of(SceneEvent &e, ScenePropId id, bool) {
  switch (id) {
    case SCENE_PROP_EVENT_ID: return Scalar{&e.object_id, sizeof e.object_id, 1};
    case SCENE_PROP_EVENT_PARTS: return Array<int32_t>{&e.part_ids, &e.part_count};
    default: return {};
  }
}

// std::visit throws for a valueless variant, which a Slot never is (its alternatives are built
// without throwing); this visit has no such path, so nothing can escape the C functions.
template <class Fn>
auto visit_slot(const Slot &slot, Fn &&fn) noexcept {
  if (const auto *s = std::get_if<Scalar>(&slot)) return fn(*s);
  if (const auto *a = std::get_if<Array<ScenePoint>>(&slot)) return fn(*a);
  if (const auto *a = std::get_if<Array<SceneColor>>(&slot)) return fn(*a);
  if (const auto *a = std::get_if<Array<int32_t>>(&slot)) return fn(*a);
  if (const auto *a = std::get_if<Array<SceneClass>>(&slot)) return fn(*a);
  return fn(std::monostate{});
}

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <class Record>
int32_t get_prop(const Record *record, ScenePropId id, void *value) {
  if (record == nullptr || value == nullptr) return -1;
  if ((record->valid & prop_bit(id)) == 0) return -1;
  // Getters only read: the slot is taken from a non-const view but nothing is written to it.
  const Slot slot = slot_of(const_cast<Record &>(*record), id, false);
  const void *address = nullptr;
  int32_t count = -1;
  visit_slot(slot, Overloaded{[](std::monostate) {},
                              [&](const Scalar &s) {
                                address = s.field;
                                count = s.count;
                              },
                              [&](const auto &array) {
                                address = *array.items;
                                count = *array.count;
                              }});
  if (count < 0) return -1;
  // The out-argument is the address of the caller's pointer variable, of whatever type.
  std::memcpy(value, &address, sizeof address);
  return count;
}

// Points, colour entries and part identifiers take any value; classes are checked whole before
// anything changes, and stored in their one form.
template <class T>
bool acceptable(const void *, int32_t count) {
  return static_cast<uint32_t>(count) <= kMaxArrayCount<T>;
}

template <>
bool acceptable<SceneClass>(const void *value, int32_t count) {
  return count <= SCENE_MAX_CLASSES && classes_acceptable(value, count);
}

template <class T>
void normalise(T *, int32_t) {}

template <>
void normalise<SceneClass>(SceneClass *classes, int32_t count) {
  normalise_classes(classes, count);
}

// The new block is taken and filled before the old one is released, so a caller may hand the
// record's own array back as the new value.
template <class T>
int32_t set_array(const Array<T> &array, const void *value, int32_t count, uint64_t &valid,
                  ScenePropId id) {
  if (count < 0 || !acceptable<T>(value, count)) return -1;
  T *block = array_dup<T>(value, count);
  normalise(block, block != nullptr ? count : 0);
  array_free(*array.items, *array.count);
  *array.items = block;
  *array.count = block != nullptr ? count : 0;
  // The slice allocator gives no block only for 0 bytes: an empty array is released and
  // reported as a refusal, and the property stays as it was.
  if (block == nullptr) return -1;
  valid |= prop_bit(id);
  return 0;
}

template <class Record>
int32_t set_prop(Record *record, ScenePropId id, const void *value, int32_t count) {
  if (record == nullptr || value == nullptr) return -1;
  const Slot slot = slot_of(*record, id, true);
  return visit_slot(slot, Overloaded{[](std::monostate) { return -1; },
                                     [&](const Scalar &s) {
                                       // Boxes and velocities may come from any address.
                                       std::memcpy(s.field, value, s.size);
                                       record->valid |= prop_bit(id);
                                       return 0;
                                     },
                                     [&](const auto &array) {
                                       return set_array(array, value, count, record->valid, id);
                                     }});
}

}  // namespace

extern "C" {

int32_t scene_get_prop(const Scene *scene, ScenePropId id, void *value) noexcept {
  return get_prop(scene, id, value);
}

int32_t scene_set_prop(Scene *scene, ScenePropId id, const void *value, int32_t count) noexcept {
  return set_prop(scene, id, value, count);
}

int32_t scene_get_obj_prop(const SceneObject *object, ScenePropId id, void *value) noexcept {
  return get_prop(object, id, value);
}

int32_t scene_set_obj_prop(SceneObject *object, ScenePropId id, const void *value,
                           int32_t count) noexcept {
  return set_prop(object, id, value, count);
}

int32_t scene_get_evt_prop(const SceneEvent *event, ScenePropId id, void *value) noexcept {
  return get_prop(event, id, value);
}

int32_t scene_set_evt_prop(SceneEvent *event, ScenePropId id, const void *value,
                           int32_t count) noexcept {
  return set_prop(event, id, value, count);
}

}  // extern "C"
