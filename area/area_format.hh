// The layout of the scene area: offsets of every field inside the header, an object record and
// an event record, the growth of the size bound, and byte-wise loads and stores.
//
// Fields are packed back to back with no alignment, so after an odd number of 14-byte colour
// entries every later field sits 2 bytes off a multiple of 4. Every access therefore goes
// through memcpy, which the compiler turns into one unaligned move; a cast pointer to a packed
// field would be undefined behaviour and traps on strict-alignment targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libscene/scene.h"

namespace libscene::detail::area {

// The header; object_count is its last field and the first object record follows it.
namespace header {
inline constexpr size_t kFracBits = 0;
inline constexpr size_t kValid = 4;
inline constexpr size_t kTime = 12;
inline constexpr size_t kPan = 20;
inline constexpr size_t kTilt = 24;
inline constexpr size_t kZoom = 28;
inline constexpr size_t kObjectCount = 32;
inline constexpr size_t kSize = 36;
}  // namespace header

// An object record: a fixed part of 40 bytes (box and velocity slots are always there), then
// point_count points and color_count colour entries.
namespace object {
inline constexpr size_t kValid = 0;
inline constexpr size_t kId = 8;
inline constexpr size_t kGroupId = 12;
inline constexpr size_t kBox = 16;
inline constexpr size_t kPointCount = 24;
inline constexpr size_t kVelocity = 28;
inline constexpr size_t kColorCount = 36;
inline constexpr size_t kSize = 40;
}  // namespace object

// An object whose record has bit 14 (SCENE_PROP_CLASSES) set carries its classes after its
// colour entries: a count of 1 to SCENE_MAX_CLASSES, then each candidate as the length of its type
// (1 to SCENE_CLASS_TYPE_MAX), the type's bytes without a NUL, and the likelihood.
namespace classes {
inline constexpr size_t kCountSize = 4;
inline constexpr size_t kLengthSize = 1;
inline constexpr size_t kLikelihoodSize = 4;
// The most bytes one candidate takes.
inline constexpr size_t kMaxCandidateSize = kLengthSize + SCENE_CLASS_TYPE_MAX + kLikelihoodSize;
}  // namespace classes

// The area flags that name object properties, and the property each one requires or carries.
inline constexpr uint32_t kKnownFlags =
    SCENE_AREA_BOX | SCENE_AREA_POLYGON | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES;

// The event_count that follows the last object record.
inline constexpr size_t kEventCountSize = 4;

// An event record: a fixed part of 20 bytes, then part_count identifiers.
namespace event {
inline constexpr size_t kValid = 0;
inline constexpr size_t kAction = 8;
inline constexpr size_t kObjectId = 12;
inline constexpr size_t kPartCount = 16;
inline constexpr size_t kSize = 20;
}  // namespace event

// The shortest area: a header with object_count 0 and an event_count of 0.
inline constexpr size_t kMinLength = header::kSize + kEventCountSize;

static_assert(header::kObjectCount + 4 == header::kSize);
static_assert(object::kColorCount + 4 == object::kSize);
static_assert(event::kPartCount + 4 == event::kSize);
static_assert(sizeof(ScenePoint) == 4 && sizeof(SceneColor) == 14 && sizeof(int32_t) == 4);
static_assert(sizeof(SceneBox) == 8 && sizeof(SceneVelocity) == 8);
static_assert(sizeof(float) == 4);

// What scene_get_size reserves: more than the exact length, so that callers need not know the
// flags in advance (32 for the whole area, 16 per object, 12 per event beyond the records).
inline constexpr uint64_t kSizeBase = 72;
inline constexpr uint64_t kSizePerObject = 56;
inline constexpr uint64_t kSizePerEvent = 32;

template <class T>
inline T load(const std::byte *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
inline void store(std::byte *at, const T &value) {
  std::memcpy(at, &value, sizeof value);
}

}  // namespace libscene::detail::area
