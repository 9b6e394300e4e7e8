// The length of a complete area inside a run of bytes that may be truncated or damaged: the
// check a consumer makes on an area from another process before it reads one.
#include <cstddef>
#include <cstdint>

#include "area/area_format.hh"
#include "libscene/scene.h"

using namespace libscene::detail::area;

namespace {

// The records that a scene can hold and that a run of bytes can hold; every test compares
// against the bytes that remain, so no position is ever formed past the end.
constexpr bool count_fits(uint32_t count, size_t remaining, size_t record_size) {
  return count <= INT32_MAX && count <= remaining / record_size;
}

}  // namespace

extern "C" int64_t scene_area_length(const void *area, size_t size) noexcept {
  if (area == nullptr || size < kMinLength) return -1;
  const auto *start = static_cast<const std::byte *>(area);

  const uint32_t objects = load<uint32_t>(start + header::kObjectCount);
  size_t pos = header::kSize;
  if (!count_fits(objects, size - kMinLength, object::kSize)) return -1;
  for (uint32_t i = 0; i < objects; ++i) {
    if (size - pos < object::kSize) return -1;
    const auto point_count = load<uint32_t>(start + pos + object::kPointCount);
    const auto color_count = load<uint32_t>(start + pos + object::kColorCount);
    // Counts the reader would refuse, then arrays that run past the end; both products stay
    // far below 2^64.
    if (point_count > kMaxCount<ScenePoint> || color_count > kMaxCount<SceneColor>) return -1;
    const uint64_t arrays = uint64_t{point_count} * sizeof(ScenePoint) + uint64_t{color_count} * sizeof(SceneColor);
    pos += object::kSize;
    if (arrays > size - pos) return -1;
    pos += static_cast<size_t>(arrays);
  }

  if (size - pos < kEventCountSize) return -1;
  const uint32_t events = load<uint32_t>(start + pos);
  pos += kEventCountSize;
  if (!count_fits(events, size - pos, event::kSize)) return -1;
  for (uint32_t i = 0; i < events; ++i) {
    if (size - pos < event::kSize) return -1;
    const auto part_count = load<uint32_t>(start + pos + event::kPartCount);
    if (part_count > kMaxCount<int32_t>) return -1;
    const uint64_t parts = uint64_t{part_count} * sizeof(int32_t);
    pos += event::kSize;
    if (parts > size - pos) return -1;
    pos += static_cast<size_t>(parts);
  }
  return static_cast<int64_t>(pos);
}
