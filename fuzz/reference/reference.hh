// The reference scene XML reader: the tree reader that scene_deserialize was before it read the
// text in one pass, kept as the measure of what the library must do; it has learnt one thing
// since, the objects' classes, written anew in its own tree-walking way. pugixml parses
// behind the strictness scan of xml_check.cc, a tree of elements is built (xmlnode.cc), and
// deserialize.cc walks it. Every file here is a copy of the library's code of that time in
// namespace libscene::reference, so that changes to the library do not reach it; only the scene
// model (scene.h, append_object) and the float-to-fixed rule are the library's own.
//
// Built only into the fuzz targets and tests that compare against it (pugixml is linked there).
#pragma once

#include <cstdint>

#include "libscene/scene.h"

namespace libscene::reference {

// What scene_deserialize answers for text: the same scene, or NULL after the same lines on
// stderr.
Scene *reference_deserialize(const char *text, uint32_t frac_bits) noexcept;

}  // namespace libscene::reference
