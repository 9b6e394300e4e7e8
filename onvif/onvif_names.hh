// The names of the ONVIF form: the namespaces, the writer's names table (qualified with the
// prefixes the writer declares) and the local names the reader compares after resolving
// prefixes.
#pragma once

#include <cstdint>
#include <string_view>

namespace libscene::detail {

inline constexpr const char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";
// Our own namespace, for what the scene holds and ONVIF has no element for.
inline constexpr const char kLibsceneOnvifNamespace[] = "urn:libscene:onvif:1";
inline constexpr const char kYCbCrColorspace[] = "http://www.onvif.org/ver10/colorspace/YCbCr";
// The scene does not say in which units pan, tilt and zoom count, so they are written in a
// space of our own: the scene's values as they are.
inline constexpr const char kPanTiltSpace[] = "urn:libscene:onvif:1:PanTiltSpace";
inline constexpr const char kZoomSpace[] = "urn:libscene:onvif:1:ZoomSpace";

// Indices into onvif_names: elements, then attributes.
enum OnvifName : uint32_t {
  kOnMetadataStream,
  kOnVideoAnalytics,
  kOnFrame,
  kOnPTZStatus,
  kOnPosition,
  kOnPanTilt,
  kOnZoom,
  kOnUtcTimeElement,
  kOnTransformation,
  kOnTranslate,
  kOnScale,
  kOnObject,
  kOnAppearance,
  kOnShape,
  kOnBoundingBox,
  kOnCenterOfGravity,
  kOnPolygon,
  kOnPoint,
  kOnExtension,
  kOnLsPolygon,
  kOnLsPoint,
  kOnColor,
  kOnColorCluster,
  kOnWeight,
  kOnCovariance,
  kOnLsDeviation,
  kOnClass,
  kOnType,
  kOnBehaviour,
  kOnLsVelocity,
  kOnSpeed,
  kOnObjectTree,
  kOnSplit,
  kOnMerge,
  kOnDelete,
  kOnFrom,
  kOnTo,
  // attributes
  kOnXmlnsTt,
  kOnXmlnsLs,
  kOnUtcTime,
  kOnLsHolds,
  kOnX,
  kOnY,
  kOnZ,
  kOnSpace,
  kOnObjectId,
  kOnLsGroupId,
  kOnLsBox,
  kOnLeft,
  kOnTop,
  kOnRight,
  kOnBottom,
  kOnUpperX,
  kOnUpperY,
  kOnUpperZ,
  kOnColorspace,
  kOnXX,
  kOnYY,
  kOnZZ,
  kOnCb,
  kOnCr,
  kOnLsOrder,
  kOnLikelihood,
  kOnNameCount
};

inline constexpr const char *onvif_names[kOnNameCount + 1] = {
    "tt:MetadataStream", "tt:VideoAnalytics", "tt:Frame", "tt:PTZStatus", "tt:Position",
    "tt:PanTilt", "tt:Zoom", "tt:UtcTime", "tt:Transformation", "tt:Translate", "tt:Scale",
    "tt:Object", "tt:Appearance", "tt:Shape", "tt:BoundingBox", "tt:CenterOfGravity", "tt:Polygon",
    "tt:Point", "tt:Extension", "ls:Polygon", "ls:Point", "tt:Color", "tt:ColorCluster",
    "tt:Weight", "tt:Covariance", "ls:Deviation", "tt:Class", "tt:Type", "tt:Behaviour",
    "ls:Velocity", "tt:Speed", "tt:ObjectTree", "tt:Split", "tt:Merge", "tt:Delete", "tt:from",
    "tt:to",
    // attributes
    "xmlns:tt", "xmlns:ls", "UtcTime", "ls:holds", "x", "y", "z", "space", "ObjectId", "ls:groupId",
    "ls:box", "left", "top", "right", "bottom", "X", "Y", "Z", "Colorspace", "XX", "YY", "ZZ", "cb",
    "cr", "ls:order", "Likelihood", nullptr};
static_assert(std::string_view(onvif_names[kOnTo]) == "tt:to" &&
              std::string_view(onvif_names[kOnLsOrder]) == "ls:order" &&
              std::string_view(onvif_names[kOnLikelihood]) == "Likelihood");

}  // namespace libscene::detail
