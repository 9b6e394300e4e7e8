// The demo's sample scene, also the scene of every simulated camera (publish --simulate).
#pragma once

#include <optional>

#include "libscene/scene.hpp"

namespace scenetool {

// Four objects with boxes, outlines, velocities, colour entries and classes; a split, a merge
// and a delete; the default fraction bits.
std::optional<libscene::Scene> sample_scene();

}  // namespace scenetool
