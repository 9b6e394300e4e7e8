// The demo of scenetool: a sample scene and its road through both outside forms.
#pragma once

#include <optional>
#include <string>

#include "libscene/scene.hpp"

namespace scenetool {

struct DemoOptions {
  std::string xml_path;   // where to keep the sample's XML, if anywhere
  std::string area_path;  // where to keep the sample's area, if anywhere
};

// Four objects with boxes, outlines, velocities and colour entries; a split, a merge and a
// delete.
std::optional<libscene::Scene> sample_scene();

// Prints each step and returns an exit code: kDone when the three forms agree.
int demo(const DemoOptions &options);

}  // namespace scenetool
