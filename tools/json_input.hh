// Scenes from the JSON form that dump --json writes (doc/scenetool.1, "THE JSON FORM").
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "libscene/scene.hpp"
#include "tools/files.hh"

namespace scenetool {

// The scenes of a JSON text: one object of dump --json, or an array of them. Refused with one
// line naming the file and the place ("FILE:LINE:COL: error: ...") at an unknown member, a
// missing or mistyped one, or a value beyond its field at the scene's fraction bits. The lists
// are taken as the file holds them, as from an XML document.
std::optional<std::vector<libscene::Scene>> read_json_scenes(std::string_view name,
                                                             std::string_view text);

}  // namespace scenetool
