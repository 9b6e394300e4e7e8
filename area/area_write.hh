// The area writer in two steps, for callers that check the size bound against a block of their
// own before writing into it (the frame ring writes straight into a slot of fixed capacity).
#pragma once

#include <cstddef>
#include <cstdint>

#include "area/area_format.hh"
#include "libscene/scene.h"

namespace libscene::detail::area {

// The flags of the three switches that scene_copy_to_area and scene_ring_publish take.
constexpr uint32_t area_flags(uint8_t with_box, uint8_t with_polygon, uint8_t with_velocity) {
  return (with_box ? SCENE_AREA_BOX : 0u) | (with_polygon ? SCENE_AREA_POLYGON : 0u) |
         (with_velocity ? SCENE_AREA_VELOCITY : 0u);
}

struct Census {
  uint32_t objects = 0;
  uint32_t events = 0;
  uint64_t size = kSizeBase;  // the bound that scene_get_size reports, before the 32-bit test
  bool classes = false;       // whether some object holds classes to write
};

// The counts of the scene's lists and its size bound (above 2^32 for a scene nobody can write).
Census take_census(const Scene &scene) noexcept;

// Writes the scene's area at area, which holds at least census.size bytes, and returns its exact
// length; -1 when an object lacks a property whose flag is set (the area then holds the header
// and the records before that object). flags are SCENE_AREA_ flags: box, polygon and velocity
// are required of every object and written; classes are written for the objects that hold some.
int64_t write_area(const Scene &scene, const Census &census, std::byte *area,
                   uint32_t flags) noexcept;

}  // namespace libscene::detail::area
