// What the commands that publish scenes into a frame ring share (ring.cc).
#pragma once

#include <optional>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"

namespace scenetool {

// The ring that a subscriber publishes into: made with slots of slot_bytes, or taken over when
// an earlier subscriber left it (its consumers carry on). Empty after a line that says why.
std::optional<libscene::Ring> sink_ring_named(const char *name, int slots, int slot_bytes);

}  // namespace scenetool
