// What the plugin's elements share: the scene coordinate space and its mapping onto pixels, the
// time offset, numbered file names, scene files and the ROI params.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/scene.hpp"
#include "scene_meta.h"

namespace gstscene {

// ROI params: the libscene structure that sceneattach adds and scenecollect reads, and the
// detection structure that detectors commonly add.
inline constexpr char kObjectParam[] = "scene-object";  // likelihood, velocity-x, velocity-y
inline constexpr char kDetectionParam[] = "detection";  // confidence
// The ROI type of an object that holds no class.
inline constexpr char kNoClassType[] = "object";

// The scene coordinates that span a whole picture: width x height, origin top left, y down;
// 0 for either means the picture's own pixels on that axis.
struct Space {
  guint width = 100;
  guint height = 100;
};
GstSceneView view_of(const Space &space, int picture_width, int picture_height);

// Scene coordinates through a view to pixels of a width x height picture, and back.
class PixelMap {
 public:
  PixelMap(const GstSceneView &view, int width, int height);
  double x(double scene_x) const { return (scene_x - view_.x) * scale_x_; }
  double y(double scene_y) const { return (scene_y - view_.y) * scale_y_; }
  double dx(double scene_dx) const { return scene_dx * scale_x_; }
  double dy(double scene_dy) const { return scene_dy * scale_y_; }
  double scene_x(double pixel_x) const { return pixel_x / scale_x_ + view_.x; }
  double scene_y(double pixel_y) const { return pixel_y / scale_y_ + view_.y; }
  double scene_dx(double pixel_dx) const { return pixel_dx / scale_x_; }
  double scene_dy(double pixel_dy) const { return pixel_dy / scale_y_; }

 private:
  GstSceneView view_;
  double scale_x_;
  double scale_y_;
};

// A box in pixels, clipped to the picture; empty when nothing of it is on the picture.
struct PixelBox {
  guint x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width == 0 || height == 0; }
};
PixelBox pixel_box(const PixelMap &map, const libscene::Scene &scene, const SceneBox &box,
                   int picture_width, int picture_height);

// time-offset: milliseconds, or "auto".
struct TimeOffset {
  bool automatic = false;
  int64_t ms = 0;
};
std::optional<TimeOffset> parse_time_offset(const char *text);
// The buffer's running time in whole milliseconds (rounded), or none without a time.
std::optional<int64_t> running_time_ms(const GstSegment &segment, GstClockTime pts);

// A location: one file, or numbered files when it holds one %d (with an optional 0 flag and
// width, as in frame-%05d.xml). No other conversion is taken: the text is a file name, never a
// format string.
class Location {
 public:
  static std::optional<Location> parse(std::string_view text);
  bool numbered() const { return numbered_; }
  std::string path(uint64_t index) const;

 private:
  std::string before_, after_;
  int width_ = 0;
  bool zero_ = false;
  bool numbered_ = false;
};

// The scenes of one file: a scene area, a scene XML document (read with frac_bits) or an ONVIF
// metadata stream (every frame, in pixels of an image_width x image_height image). Empty with a
// reason in *error when the file cannot be read or holds no such form.
std::vector<libscene::Scene> read_scene_file(const std::string &path, uint32_t frac_bits,
                                             uint32_t image_width, uint32_t image_height,
                                             std::string *error);

// The scene with its coordinates moved from one view to another (boxes, points and velocities;
// a scene already in that view is shared, not copied). Empty with a reason in *error when a value
// does not fit its fixed-point field at the scene's fraction bits.
std::optional<libscene::Scene> to_view(const libscene::Scene &scene, const GstSceneView &from,
                                       const GstSceneView &to, std::string *error);

// Why a coordinate does not fit: "object ID: the coordinate V does not fit 16 bits at F fraction
// bits (...)".
std::string coordinate_does_not_fit(int32_t id, double value, uint32_t frac_bits);

// The flags for scene_copy_to_area and scene_ring_publish that keep what every object holds.
struct AreaFlags {
  uint8_t box = 1, polygon = 1, velocity = 1;
};
AreaFlags area_flags(const Scene *scene);

// The properties of sceneattach and scenecollect, one record and one id space for both: each
// element installs the ones it has (the common ones with install_common_properties).
struct Settings {
  std::string ring_name;
  std::string location;
  std::string time_offset = "0";
  guint frac_bits = 8;
  Space space;
  gint mode = 0;  // sceneattach: its GstSceneAttachMode
  guint64 tolerance = 50;
  gint format = 0;  // scenecollect: its GstSceneCollectFormat
  guint ring_slots = 64;
  guint ring_slot_bytes = 256 * 1024;
};
enum Property : guint {
  kPropRingName = 1,
  kPropLocation,
  kPropTimeOffset,
  kPropFracBits,
  kPropSceneWidth,
  kPropSceneHeight,
  kPropMode,
  kPropTolerance,
  kPropFormat,
  kPropRingSlots,
  kPropRingSlotBytes,
};
// What the element does with each: the blurbs of ring-name, location, time-offset and frac-bits.
struct CommonBlurbs {
  const char *ring_name;
  const char *location;
  const char *time_offset;
  const char *frac_bits;
};
void install_common_properties(GObjectClass *klass, const CommonBlurbs &blurbs);
// set_property and get_property of both elements, under the object lock.
void set_property(GObject *object, Settings &settings, guint id, const GValue *value,
                  GParamSpec *pspec);
void get_property(GObject *object, const Settings &settings, guint id, GValue *value,
                  GParamSpec *pspec);
// The settings for a start, copied under the object lock, and their time offset; none when the
// time offset cannot be read (the error is posted).
std::optional<TimeOffset> start_settings(GstElement *element, const Settings &settings,
                                         Settings &running);

// Posts the error for a bad time-offset or location and returns none.
std::optional<TimeOffset> time_offset_setting(GstElement *element, const std::string &text);
std::optional<Location> location_setting(GstElement *element, const std::string &text);

// The element's always pads "sink" and "src", both with caps.
void add_pad_templates(GstElementClass *klass, const char *caps);

// Holds a GLib string.
struct GFreeDeleter {
  void operator()(void *p) const { g_free(p); }
};

}  // namespace gstscene
