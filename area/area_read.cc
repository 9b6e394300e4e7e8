// Building a scene from an area, in one pass from front to back.
#include <cerrno>
#include <cstdint>

#include "area/area_walk.hh"
#include "libscene/scene.h"
#include "scene/handles.hh"
#include "scene/scene_internal.hh"

using namespace libscene::detail;
using namespace libscene::detail::area;

namespace {

// Copies count elements from the area into a block of exactly their size (none for a count of 0)
// and stores it with its count in the record; the walk has checked the count.
template <class T>
void take_array(const std::byte *at, uint32_t count, T *&items, int32_t &item_count) {
  items = array_dup<T>(at, static_cast<int32_t>(count));
  item_count = static_cast<int32_t>(count);
}

// Records are appended, so the scene yields them in area order; values are taken over unchecked.
class SceneBuilder {
 public:
  Scene *scene() const { return scene_.get(); }
  Scene *release() { return scene_.release(); }

  void header(const std::byte *at) {
    scene_->frac_bits = load<uint32_t>(at + header::kFracBits);
    scene_->valid = load<uint64_t>(at + header::kValid);
    scene_->time = load<uint64_t>(at + header::kTime);
    scene_->pan = load<int32_t>(at + header::kPan);
    scene_->tilt = load<int32_t>(at + header::kTilt);
    scene_->zoom = load<int32_t>(at + header::kZoom);
  }

  // The classes bit follows the classes the walk decoded, whatever the record's bytes say by
  // now.
  bool object(const std::byte *at, const std::byte *points, uint32_t point_count,
              const std::byte *colors, uint32_t color_count, const SceneClass *classes,
              uint32_t class_count) {
    SceneObject *o = append_object(scene_.get(), load<int32_t>(at + object::kId));
    o->valid = (load<uint64_t>(at + object::kValid) & ~prop_bit(SCENE_PROP_CLASSES)) |
               (class_count > 0 ? prop_bit(SCENE_PROP_CLASSES) : 0);
    o->group_id = load<int32_t>(at + object::kGroupId);
    o->box = load<SceneBox>(at + object::kBox);
    o->velocity = load<SceneVelocity>(at + object::kVelocity);
    take_array(points, point_count, o->points, o->point_count);
    take_array(colors, color_count, o->colors, o->color_count);
    o->classes = array_dup<SceneClass>(classes, static_cast<int32_t>(class_count));
    o->class_count = static_cast<int32_t>(class_count);
    return true;
  }

  bool event(const std::byte *at, const std::byte *parts, uint32_t part_count) {
    SceneEvent *e = append_event(scene_.get(), load<uint32_t>(at + event::kAction));
    e->valid = load<uint64_t>(at + event::kValid);
    e->object_id = load<int32_t>(at + event::kObjectId);
    take_array(parts, part_count, e->part_ids, e->part_count);
    return true;
  }

 private:
  SceneOwner scene_{scene_create(0)};
};

// A refused area releases the partial scene.
Scene *read_area(const void *area, size_t size) {
  SceneBuilder builder;
  if (builder.scene() == nullptr) return nullptr;
  if (walk_area(static_cast<const std::byte *>(area), size, builder) < 0) {
    errno = EBADMSG;
    return nullptr;
  }
  return builder.release();
}

}  // namespace

// The area carries no length: the walk's bound is then the end of the address space, and only
// the counts' own limits can refuse it.
extern "C" Scene *scene_copy_from_area(const void *area) noexcept {
  return read_area(area, SIZE_MAX);
}

extern "C" Scene *scene_copy_from_area_sized(const void *area, size_t size) noexcept {
  if (area == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  return read_area(area, size);
}
