// Readable forms of a scene for scenetool: a listing for people and JSON for scripts. Both show
// fixed-point values as the real numbers they stand for.
#pragma once

#include <string>

#include "libscene/scene.hpp"

namespace scenetool {

// Several lines, each ending with a newline.
std::string listing(const libscene::Scene &scene);

// One JSON object, indented, ending with a newline. Absent properties are left out.
std::string json(const libscene::Scene &scene);

}  // namespace scenetool
