// Sizing a scene's area and writing a scene into it.
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "area/area_format.hh"
#include "area/area_write.hh"
#include "libscene/scene.h"
#include "scene/scene_internal.hh"

using namespace libscene::detail;
using namespace libscene::detail::area;

namespace {

// Walks a list from both ends at once, adding each record once: the two chains of loads run
// side by side, which halves the time of the walk when the records are not in cache. The walk
// stops once the size is past 32 bits, so neither the size (each record adds less than 2^37)
// nor the count can wrap, whatever the counts of damaged records say.
template <class Record, class SizeOf>
void add_list(const Record *front, const Record *back, uint32_t &count, uint64_t &size,
              SizeOf size_of) {
  if (front == nullptr) return;
  for (;;) {
    if (front == back) {
      count += 1;
      size += size_of(*front);
      return;
    }
    count += 2;
    size += size_of(*front) + size_of(*back);
    front = front->next;
    if (front == back || size > UINT32_MAX) return;
    back = back->prev;
  }
}

// The bytes of a stored type: at most SCENE_CLASS_TYPE_MAX, however damaged the record.
size_t type_length(const SceneClass &c) { return strnlen(c.type, SCENE_CLASS_TYPE_MAX); }

// The classes an object carries into an area: its candidates when it holds some, with a count
// that its record can be trusted with; a damaged count gives none to write and a size too large
// to reserve.
// The count is tested first: most objects have none, and their mask need not be looked at.
[[gnu::always_inline]] inline uint32_t carried_classes(const SceneObject &o) {
  if (o.class_count <= 0 || (o.valid & prop_bit(SCENE_PROP_CLASSES)) == 0) return 0;
  return static_cast<uint32_t>(o.class_count);
}

[[gnu::noinline]] uint64_t candidates_size(const SceneObject &o, uint32_t count) {
  if (count > SCENE_MAX_CLASSES) return uint64_t{UINT32_MAX} + 1;
  uint64_t size = classes::kCountSize;
  for (uint32_t i = 0; i < count; ++i) {
    size += classes::kLengthSize + type_length(o.classes[i]) + classes::kLikelihoodSize;
  }
  return size;
}

uint64_t classes_size(const SceneObject &o) {
  const uint32_t count = carried_classes(o);
  return count == 0 ? 0 : candidates_size(o, count);
}

[[gnu::noinline]] std::byte *put_classes(std::byte *at, const SceneObject &o, uint32_t count) {
  store(at, count);
  at += classes::kCountSize;
  for (uint32_t i = 0; i < count; ++i) {
    // The type is copied up to its NUL in one pass: types are a few bytes long.
    const SceneClass &c = o.classes[i];
    std::byte *type = at + classes::kLengthSize;
    size_t length = 0;
    while (length < SCENE_CLASS_TYPE_MAX && c.type[length] != '\0') {
      type[length] = static_cast<std::byte>(c.type[length]);
      ++length;
    }
    store(at, static_cast<uint8_t>(length));
    at = type + length;
    store(at, c.likelihood);
    at += classes::kLikelihoodSize;
  }
  return at;
}

// Copies count elements as one block; a count of 0 may come with no array.
template <class T>
std::byte *put_array(std::byte *at, const T *items, uint32_t count) {
  const size_t bytes = size_t{count} * sizeof(T);
  if (bytes != 0) std::memcpy(at, items, bytes);
  return at + bytes;
}

}  // namespace

namespace libscene::detail::area {

// Counts are read as the unsigned 32-bit values that the area stores, so a damaged negative
// count makes the size too large to be reserved instead of wrapping it to a small one.
Census take_census(const Scene &scene) noexcept {
  Census census;
  add_list(scene.first_object, scene.last_object, census.objects, census.size,
           [&census](const SceneObject &o) {
             uint64_t size = kSizePerObject +
                             uint64_t{sizeof(ScenePoint)} * static_cast<uint32_t>(o.point_count) +
                             uint64_t{sizeof(SceneColor)} * static_cast<uint32_t>(o.color_count);
             if (o.class_count > 0) {
               const uint64_t classes = classes_size(o);
               census.classes |= classes != 0;
               size += classes;
             }
             return size;
           });
  add_list(scene.first_event, scene.last_event, census.events, census.size,
           [](const SceneEvent &e) {
             return kSizePerEvent + uint64_t{sizeof(int32_t)} * static_cast<uint32_t>(e.part_count);
           });
  return census;
}

int64_t write_area(const Scene &scene, const Census &census, std::byte *area,
                   uint32_t flags) noexcept {
  const bool with_box = (flags & SCENE_AREA_BOX) != 0,
             with_polygon = (flags & SCENE_AREA_POLYGON) != 0,
             with_velocity = (flags & SCENE_AREA_VELOCITY) != 0,
             with_classes = (flags & SCENE_AREA_CLASSES) != 0 && census.classes;
  // The properties that every object must have, and those that are left out of every record.
  // An object's classes bit says whether classes follow its colours, so it is set only where
  // they do.
  const uint64_t required = (with_box ? prop_bit(SCENE_PROP_BOX) : 0) |
                            (with_polygon ? prop_bit(SCENE_PROP_POLYGON) : 0) |
                            (with_velocity ? prop_bit(SCENE_PROP_VELOCITY) : 0);
  const uint64_t left_out =
      ((prop_bit(SCENE_PROP_BOX) | prop_bit(SCENE_PROP_POLYGON) | prop_bit(SCENE_PROP_VELOCITY)) &
       ~required) |
      prop_bit(SCENE_PROP_CLASSES);

  std::byte *at = area;
  store(at + header::kFracBits, scene.frac_bits);
  store(at + header::kValid, scene.valid);
  store(at + header::kTime, scene.time);
  store(at + header::kPan, scene.pan);
  store(at + header::kTilt, scene.tilt);
  store(at + header::kZoom, scene.zoom);
  store(at + header::kObjectCount, census.objects);
  at += header::kSize;

  for (const SceneObject *o = scene.first_object; o != nullptr; o = o->next) {
    // Tested before any byte of this record: a failed write leaves the records before it whole.
    if ((o->valid & required) != required) return -1;
    const uint32_t point_count = with_polygon ? static_cast<uint32_t>(o->point_count) : 0;
    const uint32_t color_count = static_cast<uint32_t>(o->color_count);
    const uint32_t class_count = with_classes ? carried_classes(*o) : 0;
    store(at + object::kValid,
          (o->valid & ~left_out) | (class_count > 0 ? prop_bit(SCENE_PROP_CLASSES) : 0));
    store(at + object::kId, o->id);
    store(at + object::kGroupId, o->group_id);
    store(at + object::kBox, with_box ? o->box : SceneBox{});
    store(at + object::kPointCount, point_count);
    store(at + object::kVelocity, with_velocity ? o->velocity : SceneVelocity{});
    store(at + object::kColorCount, color_count);
    at = put_array(at + object::kSize, o->points, point_count);
    at = put_array(at, o->colors, color_count);
    if (class_count > 0) at = put_classes(at, *o, class_count);
  }

  store(at, census.events);
  at += kEventCountSize;
  for (const SceneEvent *e = scene.first_event; e != nullptr; e = e->next) {
    const uint32_t part_count = static_cast<uint32_t>(e->part_count);
    store(at + event::kValid, e->valid);
    store(at + event::kAction, e->action);
    store(at + event::kObjectId, e->object_id);
    store(at + event::kPartCount, part_count);
    at = put_array(at + event::kSize, e->part_ids, part_count);
  }
  return at - area;
}

}  // namespace libscene::detail::area

extern "C" {

uint32_t scene_get_size(const Scene *scene) noexcept {
  if (scene == nullptr) return 0;
  const uint64_t size = take_census(*scene).size;
  return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

int32_t scene_copy_to_area_flags(const Scene *scene, void *area, uint32_t flags) noexcept {
  if (scene == nullptr || (flags & ~kKnownFlags) != 0) {
    errno = EINVAL;
    return -1;
  }
  const Census census = take_census(*scene);
  // No caller can have reserved the block for such a scene; refuse it before any byte is written.
  if (census.size > UINT32_MAX) {
    errno = EFBIG;
    return -1;
  }
  if (write_area(*scene, census, static_cast<std::byte *>(area), flags) < 0) {
    errno = EINVAL;  // an object lacks a part that the flags ask for
    return -1;
  }
  return 0;
}

int32_t scene_copy_to_area(const Scene *scene, void *area, uint8_t with_box, uint8_t with_polygon,
                           uint8_t with_velocity) noexcept {
  return scene_copy_to_area_flags(scene, area, area_flags(with_box, with_polygon, with_velocity));
}

}  // extern "C"
