// Owning handles for the library's records, one deleter each, for the library, the tests, the
// fuzz targets and the benchmarks. (The parser layer's tree has its own, beside it.)
#pragma once

#include <memory>

#include "libscene/scene.h"
#include "libscene/xml.h"

namespace libscene::detail {

// Holds one reference of a scene.
struct SceneUnref {
  void operator()(::Scene *scene) const noexcept { scene_unref(scene); }
};
using SceneRef = std::unique_ptr<::Scene, SceneUnref>;

// The only holder of a scene being built: releases it whatever its count.
struct SceneDelete {
  void operator()(::Scene *scene) const noexcept { scene_delete(scene); }
};
using SceneOwner = std::unique_ptr<::Scene, SceneDelete>;

struct XmlDocDelete {
  void operator()(XmlDoc *doc) const noexcept { xml_delete(doc); }
};
using XmlDocOwner = std::unique_ptr<XmlDoc, XmlDocDelete>;

}  // namespace libscene::detail
