// Building a scene from an area, in one pass from front to back.
#include <cstdint>
#include <cstring>
#include <memory>

#include "area/area_format.hh"
#include "libscene/scene.h"
#include "scene/scene_internal.hh"

using namespace libscene::detail;
using namespace libscene::detail::area;

namespace {

struct SceneRelease {
  void operator()(Scene *scene) const { scene_delete(scene); }
};

// Copies count elements from the area into a slice block of exactly their size (none for a
// count of 0), stores it with its count in the record and returns the position after them.
// The caller has checked that the byte size fits in 32 bits.
template <class T>
const std::byte *take_array(const std::byte *at, uint32_t count, T *&items, int32_t &item_count) {
  const size_t bytes = size_t{count} * sizeof(T);
  items = nullptr;
  if (bytes != 0) {
    items = static_cast<T *>(g_slice_alloc(bytes));
    std::memcpy(items, at, bytes);
  }
  item_count = static_cast<int32_t>(count);
  return at + bytes;
}

}  // namespace

extern "C" Scene *scene_copy_from_area(const void *area) noexcept {
  std::unique_ptr<Scene, SceneRelease> scene(scene_create(0));
  if (scene == nullptr) return nullptr;

  const auto *at = static_cast<const std::byte *>(area);
  scene->frac_bits = load<uint32_t>(at + header::kFracBits);
  scene->valid = load<uint64_t>(at + header::kValid);
  scene->time = load<uint64_t>(at + header::kTime);
  scene->pan = load<int32_t>(at + header::kPan);
  scene->tilt = load<int32_t>(at + header::kTilt);
  scene->zoom = load<int32_t>(at + header::kZoom);
  const uint32_t objects = load<uint32_t>(at + header::kObjectCount);
  at += header::kSize;

  // Records are appended, so the scene yields them in area order. A count whose byte size does
  // not fit in 32 bits comes only from a damaged area and would not fit the record's signed
  // count: the partial scene is released instead.
  for (uint32_t i = 0; i < objects; ++i) {
    const auto point_count = load<uint32_t>(at + object::kPointCount);
    const auto color_count = load<uint32_t>(at + object::kColorCount);
    if (point_count > kMaxCount<ScenePoint> || color_count > kMaxCount<SceneColor>) return nullptr;
    SceneObject *o = append_object(scene.get(), load<int32_t>(at + object::kId));
    o->valid = load<uint64_t>(at + object::kValid);
    o->group_id = load<int32_t>(at + object::kGroupId);
    o->box = load<SceneBox>(at + object::kBox);
    o->velocity = load<SceneVelocity>(at + object::kVelocity);
    at = take_array(at + object::kSize, point_count, o->points, o->point_count);
    at = take_array(at, color_count, o->colors, o->color_count);
  }

  const uint32_t events = load<uint32_t>(at);
  at += kEventCountSize;
  for (uint32_t i = 0; i < events; ++i) {
    const auto part_count = load<uint32_t>(at + event::kPartCount);
    if (part_count > kMaxCount<int32_t>) return nullptr;
    SceneEvent *e = append_event(scene.get(), load<uint32_t>(at + event::kAction));
    e->valid = load<uint64_t>(at + event::kValid);
    e->object_id = load<int32_t>(at + event::kObjectId);
    at = take_array(at + event::kSize, part_count, e->part_ids, e->part_count);
  }
  return scene.release();
}
