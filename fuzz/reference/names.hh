// The names of the scene XML format: one table of element and attribute names, indexed by the
// XML writer and compared by the reader.
#pragma once

#include <cstdint>
#include <string_view>

namespace libscene::reference {

// Indices into scene_xml_names. Elements first, then attributes.
enum SceneXmlName : uint32_t {
  kXmlScene,
  kXmlFrame,
  kXmlDelete,
  kXmlSplit,
  kXmlMerge,
  kXmlPart,
  kXmlObject,
  kXmlBox,
  kXmlPolygon,
  kXmlVelocity,
  kXmlColor,
  kXmlPoint,
  kXmlXmlns,
  kXmlXmlnsXsi,
  kXmlSchemaLocation,
  kXmlTime,
  kXmlPan,
  kXmlTilt,
  kXmlZoom,
  kXmlId,
  kXmlGroupId,
  kXmlX,
  kXmlY,
  kXmlCb,
  kXmlCr,
  kXmlYDev,
  kXmlCbDev,
  kXmlCrDev,
  kXmlCoverage,
  kXmlWidth,
  kXmlHeight,
  kXmlClass,  // the classes came later than the rest, and their names follow
  kXmlType,
  kXmlLikelihood,
  kXmlNameCount  // 34; the table holds a NULL after the last name
};

inline constexpr const char *scene_xml_names[kXmlNameCount + 1] = {
    "scene", "frame", "delete", "split", "merge", "part", "object", "box", "polygon", "velocity",
    "colorYCbCr", "point", "xmlns", "xmlns:xsi", "xsi:schemaLocation", "time", "pan", "tilt",
    "zoom", "id", "groupId", "x", "y", "cb", "cr", "yDev", "cbDev", "crDev", "coverage", "width",
    "height", "class", "type", "likelihood", nullptr};
static_assert(std::string_view(scene_xml_names[kXmlPoint]) == "point" &&
              std::string_view(scene_xml_names[kXmlHeight]) == "height");

// The element of each named event action: delete, split, merge (the values of SceneEventAction).
// Actions of 3 or more have none.
inline constexpr uint32_t kXmlActionCount = 3;
inline constexpr int32_t scene_xml_action_elements[kXmlActionCount] = {kXmlDelete, kXmlSplit,
                                                                       kXmlMerge};

}  // namespace libscene::reference
