// Any bytes as a scene area received from another process. scene_area_length must judge them
// without reading outside them; what it accepts, scene_copy_from_area reads without reading
// outside the accepted length, and the scene written again has the length scene_get_size bounds
// (with all flags clear) or, when every object has a box, a polygon and a velocity, the very
// bytes it was read from (with all flags set, classes included). Read at an odd address, or copied
// with scene_copy, it is the same scene.
#include <vector>

#include "fuzz/fuzz_support.hh"

using namespace libscene::fuzz;

namespace {

// The exact length of the area that scene_copy_to_area writes for scene with all flags clear.
uint64_t length_without_options(const Scene *scene) {
  uint64_t length = 40;
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    length += 40 + 14 * static_cast<uint64_t>(o->color_count);
  }
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    length += 20 + 4 * static_cast<uint64_t>(e->part_count);
  }
  return length;
}

bool has_all_options(const Scene *scene) {
  constexpr uint64_t kAll =
      prop_bit(SCENE_PROP_BOX) | prop_bit(SCENE_PROP_POLYGON) | prop_bit(SCENE_PROP_VELOCITY);
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    if ((o->valid & kAll) != kAll) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A block of exactly the input's size, so that a sanitizer sees every read beyond it.
  std::vector<uint8_t> bytes(data, data + size);
  const int64_t length = scene_area_length(bytes.data(), bytes.size());
  check(length >= -1 && length <= static_cast<int64_t>(size), "area length out of range",
        std::to_string(length));
  if (length < 0) return 0;
  check(length >= 40, "area shorter than header and event count", std::to_string(length));
  check(scene_area_length(bytes.data(), static_cast<size_t>(length)) == length,
        "area length changes when the block is cut to it");
  if (length > 0) {
    check(scene_area_length(bytes.data(), static_cast<size_t>(length) - 1) == -1,
          "area accepted without its last byte");
  }

  const std::vector<uint8_t> area(bytes.begin(), bytes.begin() + length);
  Scene *scene = scene_copy_from_area(area.data());
  if (scene == nullptr) return 0;  // a count beyond what a record holds
  check_scene(scene, false);
  {
    // The same bytes at an odd address give the same scene.
    std::vector<uint8_t> shifted(static_cast<size_t>(length) + 1);
    std::memcpy(shifted.data() + 1, area.data(), static_cast<size_t>(length));
    Scene *moved = scene_copy_from_area(shifted.data() + 1);
    const std::string moved_why = first_difference(scene, moved);
    check(moved_why.empty(), "area read at an odd address differs", moved_why);
    scene_unref(moved);
    // A deep copy keeps whatever the area held, repeated ids and unnamed actions included.
    Scene *copy = scene_copy(scene);
    const std::string copy_why = first_difference(scene, copy);
    check(copy_why.empty(), "deep copy of an area's scene differs", copy_why);
    scene_unref(copy);
  }

  const uint32_t reserve = scene_get_size(scene);
  check(reserve > 0, "no size for a scene read from an area");
  std::vector<uint8_t> again(reserve);
  check(scene_copy_to_area(scene, again.data(), 0, 0, 0) == 0,
        "writing with all flags clear failed");
  const int64_t written = scene_area_length(again.data(), again.size());
  check(written >= 0 && static_cast<uint64_t>(written) == length_without_options(scene),
        "area written with all flags clear has another length", std::to_string(written));

  const int result = scene_copy_to_area_flags(
      scene, again.data(),
      SCENE_AREA_BOX | SCENE_AREA_POLYGON | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES);
  if (has_all_options(scene)) {
    check(result == 0, "writing with all flags set failed");
    check(scene_area_length(again.data(), again.size()) == length &&
              std::memcmp(again.data(), area.data(), static_cast<size_t>(length)) == 0,
          "area read and written with all flags differs from its source");
  } else {
    check(result == -1, "writing with all flags set accepted an object without them");
  }
  scene_unref(scene);
  return 0;
}
