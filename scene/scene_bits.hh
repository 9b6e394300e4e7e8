// The property bit and the largest array of each element type: the library, the tests, the fuzz
// targets and the benchmarks take them from here. No GLib, so that callers of the public
// interface may include it.
#pragma once

#include <algorithm>
#include <cstdint>

#include "libscene/scene.h"

namespace libscene::detail {

// The bit of a property in a valid mask; ids of 64 or more have none (a shift by 64 or more is
// undefined), so they test as absent and are never set.
constexpr uint64_t prop_bit(ScenePropId id) { return id < 64 ? uint64_t{1} << id : 0; }

inline constexpr uint64_t kSceneFractionBitsMask = prop_bit(SCENE_PROP_FRACTION_BITS);

// The most elements an array property holds: its byte size fits in 32 bits (what an area can
// carry) and its count in the records' signed 32-bit count.
template <class T>
inline constexpr uint32_t kMaxArrayCount =
    static_cast<uint32_t>(std::min<uint64_t>(INT32_MAX, UINT32_MAX / sizeof(T)));

}  // namespace libscene::detail
