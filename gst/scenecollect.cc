// scenecollect: a scene per video buffer, from its scene meta and the region-of-interest metas
// that upstream elements put on it, published into a frame ring or written to files.
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "scene_element.hh"

// Watches video go past without changing it and sends one scene per buffer to a frame ring, to
// files or to both. start copies the settings and opens the outputs, set_caps stores the picture
// size, and transform_ip then runs collect, publish and write_file for each buffer until stop
// closes the outputs. collect takes the buffer's scene meta, or makes an empty timed scene when
// there is none, and adds the regions of interest that the scene lacks. These steps share a State,
// whose running settings, outputs, time offset and file index are set up anew by start.
GST_DEBUG_CATEGORY_STATIC(scene_collect_debug);
#define GST_CAT_DEFAULT scene_collect_debug

namespace {

using libscene::Scene;

// The numbers are also the values of the "format" property: the setting is stored as a plain
// number and cast back to this type in write_file.
enum class Format {
  kXml = 0,
  kArea = 1,
  kOnvif = 2
};

// Registers the enum type on the first call and returns the same type afterwards, also when
// threads race for it. GLib keeps a pointer to the value table instead of copying it, so the table
// has to be static and end with the zero entry.
GType format_get_type() {
  static GType type = 0;
  static const GEnumValue values[] = {
      {static_cast<gint>(Format::kXml), "Scene XML, one document per scene", "xml"},
      {static_cast<gint>(Format::kArea), "The scene area, as a ring slot holds it", "area"},
      {static_cast<gint>(Format::kOnvif), "An ONVIF metadata stream document per scene", "onvif"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, g_enum_register_static("GstSceneCollectFormat", values));
  }
  return type;
}

using Settings = gstscene::Settings;

// What one element keeps between calls. Streaming code reads running, not settings, so a property
// set later has no effect on scenes until the next start.
struct State {
  Settings settings;  // under the object lock
  Settings running;   // the copy taken at start
  std::optional<libscene::Ring> ring;
  std::optional<gstscene::Location> location;
  gstscene::TimeOffset offset;
  // False only while an automatic offset still waits for the first buffer that has a running time
  // but no scene meta; new_scene then fixes the offset and sets this.
  bool aligned = false;
  uint64_t index = 0;  // of the next numbered file
  // Picture size from the last caps. Zero until caps arrive, and transform_ip makes no scenes
  // while the width is zero.
  int width = 0, height = 0;
};

}  // namespace

struct GstSceneCollect {
  // Has to stay the first member: GObject casts between the instance and its parent type rely on
  // both starting at the same address.
  GstBaseTransform parent;
  // Owned by the element, made in init and deleted in finalize. GObject hands out zeroed memory
  // and runs no C++ constructors, so members such as the optionals can't sit directly in the
  // instance.
  State *state;
};

struct GstSceneCollectClass {
  GstBaseTransformClass parent_class;
};

// Generates gst_scene_collect_get_type and gst_scene_collect_parent_class, and declares
// gst_scene_collect_init and gst_scene_collect_class_init as static functions at file scope. That
// is why those two are defined outside the unnamed namespace.
G_DEFINE_TYPE(GstSceneCollect, gst_scene_collect, GST_TYPE_BASE_TRANSFORM)

GST_ELEMENT_REGISTER_DEFINE(scenecollect, "scenecollect", GST_RANK_NONE,
                            gst_scene_collect_get_type())

namespace {

GstSceneCollect *from(gpointer object) { return reinterpret_cast<GstSceneCollect *>(object); }

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  gstscene::set_property(object, from(object)->state->settings, id, value, pspec);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  gstscene::get_property(object, from(object)->state->settings, id, value, pspec);
}

// Checks the settings and opens the outputs before any buffer arrives. Each FALSE return follows a
// failed step and keeps the element from starting.
gboolean start(GstBaseTransform *trans) {
  GstSceneCollect *self = from(trans);
  State &state = *self->state;
  const auto offset = gstscene::start_settings(GST_ELEMENT(self), state.settings, state.running);
  if (!offset) return FALSE;
  const Settings &s = state.running;
  if (s.ring_name.empty() && s.location.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("set ring-name, location or both: where the scenes go"), (nullptr));
    return FALSE;
  }
  // The location is checked before the ring is opened, so a bad file pattern fails the start
  // without having created a ring.
  if (!s.location.empty()) {
    state.location = gstscene::location_setting(GST_ELEMENT(self), s.location);
    if (!state.location) return FALSE;
  }
  if (!s.ring_name.empty()) {
    // A new ring, or one whose producer has gone (a restart): frames go on after its last one.
    state.ring = libscene::Ring::create(s.ring_name.c_str(), s.ring_slots, s.ring_slot_bytes);
    if (!state.ring) state.ring = libscene::Ring::take_over(s.ring_name.c_str());
    if (!state.ring) {
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_WRITE,
                        ("cannot create the frame ring \"%s\" with %u slots of %u bytes, nor take "
                         "it over: another producer holds it, or the name or sizes are not "
                         "allowed",
                         s.ring_name.c_str(), s.ring_slots, s.ring_slot_bytes),
                        (nullptr));
      return FALSE;
    }
  }
  state.offset = *offset;
  // With a fixed offset there is nothing to align. With "auto" each start aligns again, so a
  // restarted stream gets a fresh wall-clock offset.
  state.aligned = !offset->automatic;
  state.index = 0;
  return TRUE;
}

// Lets go of the ring and the location. The picture size, offset and index stay behind; start sets
// the last two again, and set_caps the size.
gboolean stop(GstBaseTransform *trans) {
  State &state = *from(trans)->state;
  state.ring.reset();
  state.location.reset();
  return TRUE;
}

// Keeps the picture size, which both the scene view and the mapping from pixels to scene units are
// computed from. Caps without a positive width and height are refused.
gboolean set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps * /*outcaps*/) {
  State &state = *from(trans)->state;
  const GstStructure *structure = gst_caps_get_structure(incaps, 0);
  if (!gst_structure_get_int(structure, "width", &state.width) ||
      !gst_structure_get_int(structure, "height", &state.height) || state.width <= 0 ||
      state.height <= 0) {
    GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION,
                      ("caps without a picture size: %" GST_PTR_FORMAT, incaps), (nullptr));
    return FALSE;
  }
  return TRUE;
}

// The class an ROI names: its type, with the likelihood of the libscene param or else the
// detection's confidence (1 when there is neither); none for the type "object".
std::optional<SceneClass> roi_class(GstVideoRegionOfInterestMeta *roi) {
  const char *type = g_quark_to_string(roi->roi_type);
  if (type == nullptr || std::string_view(type) == gstscene::kNoClassType) return std::nullopt;
  double likelihood = 1;
  const GstStructure *object =
      gst_video_region_of_interest_meta_get_param(roi, gstscene::kObjectParam);
  const GstStructure *detection =
      gst_video_region_of_interest_meta_get_param(roi, gstscene::kDetectionParam);
  // gst_structure_get_double leaves its output alone when the field is missing or isn't a double,
  // so the default of 1 survives failed lookups. A libscene param without a likelihood still falls
  // through to the detection's confidence.
  if (object == nullptr || !gst_structure_get_double(object, "likelihood", &likelihood)) {
    if (detection != nullptr) gst_structure_get_double(detection, "confidence", &likelihood);
  }
  // The clamp keeps odd detector values in range: a confidence of 1.3 becomes 1.0. When the type
  // makes no class, the region is still added as an object, only without a class.
  auto candidate = libscene::make_class(type, static_cast<float>(std::clamp(likelihood, 0.0, 1.0)));
  if (!candidate) GST_DEBUG("ROI type \"%s\" is no class type: left out", type);
  return candidate;
}

// The buffer's ROIs that the scene does not hold yet: sceneattach put the scene's own objects on
// the buffer as ROIs too, with their ids.
std::vector<GstVideoRegionOfInterestMeta *> new_regions(GstBuffer *buffer, const Scene &scene,
                                                        bool from_meta) {
  std::vector<GstVideoRegionOfInterestMeta *> regions;
  gpointer iter = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta_filtered(
             buffer, &iter, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
    auto *roi = reinterpret_cast<GstVideoRegionOfInterestMeta *>(meta);
    // A negative id never counts as a match, so such a region is kept. Without a scene meta the
    // scene is new and empty, and no region is skipped.
    if (from_meta && roi->id >= 0 && scene.find_object(roi->id)) continue;
    regions.push_back(roi);
  }
  return regions;
}

// Adds the ROIs as objects: box and velocity turned from pixels into scene units, class from the
// type. False with *error when a value does not fit.
bool add_regions(const std::vector<GstVideoRegionOfInterestMeta *> &regions, Scene &scene,
                 const gstscene::PixelMap &map, std::string *error) {
  // Ids below 0 or taken already get the ones above the largest of the scene and the ROIs.
  std::unordered_set<int32_t> taken;
  int32_t next_free = 0;
  for (libscene::Object object : scene.objects()) taken.insert(object.id());
  for (const GstVideoRegionOfInterestMeta *roi : regions) taken.insert(roi->id);
  // Negative ids can't raise the result, as it starts from 0. Example: scene id 3 and region ids
  // -1, 7 and 7 give 8 as the first free id.
  for (const int32_t id : taken) next_free = std::max(next_free, id + 1);
  // The set is filled again with the scene's ids alone, so that in the next loop the first region
  // with a given id can claim it. In the example -1 gets 8, the first 7 keeps 7 and the second 7
  // gets 9.
  taken.clear();
  for (libscene::Object object : scene.objects()) taken.insert(object.id());
  std::vector<int32_t> ids;
  for (GstVideoRegionOfInterestMeta *roi : regions) {
    const bool free = roi->id >= 0 && taken.insert(roi->id).second;
    ids.push_back(free ? roi->id : next_free++);
  }
  // Turns a value into the scene's 16-bit fixed point, or records which object and value didn't
  // fit. All four box values are tried before the check below, so when several fail the error
  // names the last one.
  const auto fit16 = [&](double real, int32_t id) -> std::optional<int16_t> {
    auto value = scene.fixed<int16_t>(real);
    if (!value) *error = gstscene::coordinate_does_not_fit(id, real, scene.frac_bits());
    return value;
  };
  // Objects go in front of the list: the last ROI first keeps the buffer's order.
  for (size_t i = regions.size(); i-- > 0;) {
    GstVideoRegionOfInterestMeta *roi = regions[i];
    const int32_t id = ids[i];
    // Positions go through scene_x and scene_y, while sizes and velocities go through scene_dx and
    // scene_dy, which convert a distance instead of a point.
    const auto x = fit16(map.scene_x(roi->x), id);
    const auto y = fit16(map.scene_y(roi->y), id);
    const auto w = fit16(map.scene_dx(roi->w), id);
    const auto h = fit16(map.scene_dy(roi->h), id);
    // Returning here can leave some regions already added. That does no harm, since collect drops
    // the scene on failure and it is never the one held by the meta.
    if (!x || !y || !w || !h) return false;
    // The ids were made distinct from each other and from the scene's own above, which is what
    // lets the result be used without a check.
    libscene::Object object = *scene.add_object(id);
    object.set_box({*x, *y, *w, *h});
    if (const auto best = roi_class(roi)) object.set_classes(std::span(&*best, 1));
    const GstStructure *param =
        gst_video_region_of_interest_meta_get_param(roi, gstscene::kObjectParam);
    double vx = 0, vy = 0;
    // Both components are needed: with only one of them present the object gets no velocity,
    // rather than one with a made-up zero.
    if (param != nullptr && gst_structure_get_double(param, "velocity-x", &vx) &&
        gst_structure_get_double(param, "velocity-y", &vy)) {
      const auto fx = scene.fixed<int32_t>(map.scene_dx(vx));
      const auto fy = scene.fixed<int32_t>(map.scene_dy(vy));
      if (!fx || !fy) {
        *error = "object " + std::to_string(id) + ": its velocity does not fit 32 bits";
        return false;
      }
      object.set_velocity({*fx, *fy});
    }
  }
  return true;
}

// The scene of one buffer; none with *error when it cannot be made.
// A new scene for a buffer without a scene meta, at its running time; none without one.
std::optional<Scene> new_scene(GstSceneCollect *self, GstBuffer *buffer) {
  State &state = *self->state;
  // Running time comes from the segment and the buffer's PTS. A buffer without one leaves the
  // error string empty, so transform_ip lets it pass instead of stopping the stream.
  const auto now =
      gstscene::running_time_ms(GST_BASE_TRANSFORM(self)->segment, GST_BUFFER_PTS(buffer));
  if (!now) {
    GST_DEBUG_OBJECT(self, "a buffer without a running time gives no scene");
    return std::nullopt;
  }
  if (!state.aligned) {
    // The first scene gets the wall-clock time, in ms since 1970.
    state.offset.ms = g_get_real_time() / 1000 - *now;
    state.aligned = true;
  }
  auto scene = Scene::create(state.running.frac_bits);
  // The sum is signed and the scene time unsigned, so a negative offset is cut at zero: 100 ms
  // with an offset of -500 gives 0, not a huge number.
  scene->set_time(static_cast<uint64_t>(std::max<int64_t>(0, *now + state.offset.ms)));
  return scene;
}

// The scene of one buffer; none with *error when it cannot be made.
std::optional<Scene> collect(GstSceneCollect *self, GstBuffer *buffer, std::string *error) {
  State &state = *self->state;
  const GstSceneView view = gstscene::view_of(state.running.space, state.width, state.height);
  const GstSceneMeta *meta = gst_buffer_get_scene_meta(buffer);
  const bool from_meta = meta != nullptr && meta->scene != nullptr;
  // A scene from a meta is first brought from the meta's view into the configured one, so that the
  // regions added later share its units. It keeps its own time; only new_scene applies the offset.
  auto scene = from_meta ? gstscene::to_view(*Scene::share(meta->scene), meta->view, view, error)
                         : new_scene(self, buffer);
  if (!scene) return std::nullopt;
  const auto regions = new_regions(buffer, *scene, from_meta);
  // The common case of a scene with nothing to add ends here, which saves the clone.
  if (regions.empty()) return scene;
  // Objects are added to a scene of the collector's own, never to the meta's shared one.
  if (from_meta) scene = scene->clone();
  const gstscene::PixelMap map(view, state.width, state.height);
  if (!add_regions(regions, *scene, map, error)) return std::nullopt;
  return scene;
}

// Puts the scene in the ring, telling it through the flags which of box, polygon and velocity to
// store. A negative result is an element error; the scene's size is looked at only then, to choose
// the message.
bool publish(GstSceneCollect *self, const Scene &scene) {
  State &state = *self->state;
  const gstscene::AreaFlags flags = gstscene::area_flags(scene.get());
  if (scene_ring_publish(state.ring->get(), scene.get(), flags.box, flags.polygon,
                         flags.velocity) >= 0) {
    return true;
  }
  const uint32_t size = scene_get_size(scene.get());
  if (size > state.running.ring_slot_bytes || size == 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NO_SPACE_LEFT,
                      ("a scene of %u bytes does not fit the slots of %u bytes of the frame ring "
                       "\"%s\"",
                       size, state.running.ring_slot_bytes, state.running.ring_name.c_str()),
                      ("%d objects", scene.object_count()));
  } else {
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                      ("the frame ring \"%s\" refused a scene", state.running.ring_name.c_str()),
                      (nullptr));
  }
  return false;
}

// The scene in the chosen form; empty when it cannot be written in it.
std::string file_contents(const Scene &scene, Format format, const GstSceneView &view) {
  std::string contents;
  if (format == Format::kArea) {
    // As a ring slot holds it: what every object has, and the classes.
    const gstscene::AreaFlags flags = gstscene::area_flags(scene.get());
    const uint32_t with = (flags.box ? SCENE_AREA_BOX : 0u) |
                          (flags.polygon ? SCENE_AREA_POLYGON : 0u) |
                          (flags.velocity ? SCENE_AREA_VELOCITY : 0u) | SCENE_AREA_CLASSES;
    contents.resize(scene_get_size(scene.get()));
    // A nonzero result from the copy means failure. The contents are then emptied, which
    // write_file takes as the sign of an error.
    if (contents.empty() || scene_copy_to_area_flags(scene.get(), contents.data(), with) != 0) {
      contents.clear();
    }
    return contents;
  }
  if (format == Format::kXml) {
    // At most 10 fraction bits are written, so a scene with 12 is written with 10 and one with 8
    // keeps 8.
    return scene.to_xml(std::min(scene.frac_bits(), 10u)).value_or(std::string());
  }
  const auto width = static_cast<uint32_t>(view.width);
  const auto height = static_cast<uint32_t>(view.height);
  // The first call, without a buffer, only measures. The second fills a buffer one byte longer
  // than that, and the extra byte is cut off again: a length of 500 uses 501 bytes and returns
  // 500.
  const int32_t length =
      onvif_serialize(scene.get(), nullptr, 0, width, height, ONVIF_SKIP_INEXPRESSIBLE);
  if (length <= 0) return contents;
  contents.resize(static_cast<size_t>(length) + 1);
  onvif_serialize(scene.get(), contents.data(), static_cast<uint32_t>(contents.size()), width,
                  height, ONVIF_SKIP_INEXPRESSIBLE);
  contents.resize(static_cast<size_t>(length));
  return contents;
}

bool write_file(GstSceneCollect *self, const Scene &scene) {
  State &state = *self->state;
  const GstSceneView view = gstscene::view_of(state.running.space, state.width, state.height);
  const std::string contents =
      file_contents(scene, static_cast<Format>(state.running.format), view);
  if (contents.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, ENCODE, ("a scene could not be written in the chosen format"),
                      ("%d objects", scene.object_count()));
    return false;
  }
  // The index moves on for each scene that could be encoded, so the first file after a start gets
  // number 0, and a failed write still uses up its number.
  const std::string path = state.location->path(state.index++);
  GError *why = nullptr;
  // g_file_set_contents writes a temporary file and renames it into place, so a reader sees the
  // old file or the new one, not half a scene. That matters when the location has no number and
  // each scene replaces the last.
  if (!g_file_set_contents(path.c_str(), contents.data(), static_cast<gssize>(contents.size()),
                           &why)) {
    GST_ELEMENT_ERROR(self, RESOURCE, WRITE,
                      ("cannot write \"%s\": %s", path.c_str(), why->message), (nullptr));
    g_error_free(why);
    return false;
  }
  return true;
}

// Runs once per buffer and leaves its data alone. A missing scene has two meanings, told apart by
// the error string: empty means nothing to collect and the buffer passes, filled means a value
// didn't fit and the stream stops.
GstFlowReturn transform_ip(GstBaseTransform *trans, GstBuffer *buffer) {
  GstSceneCollect *self = from(trans);
  State &state = *self->state;
  if (state.width <= 0) return GST_FLOW_OK;
  std::string error;
  const auto scene = collect(self, buffer, &error);
  if (!scene) {
    if (error.empty()) return GST_FLOW_OK;
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("a scene does not fit: %s", error.c_str()), (nullptr));
    return GST_FLOW_ERROR;
  }
  // The ring comes before the file, so a scene may already be published when writing its file
  // fails.
  if (state.ring && !publish(self, *scene)) return GST_FLOW_ERROR;
  if (state.location && !write_file(self, *scene)) return GST_FLOW_ERROR;
  return GST_FLOW_OK;
}

void finalize(GObject *object) {
  // Deleting the state also closes a ring that is still held. The parent's finalize has to come
  // last, as it frees what the base classes keep in the instance.
  delete from(object)->state;
  G_OBJECT_CLASS(gst_scene_collect_parent_class)->finalize(object);
}

}  // namespace

static void gst_scene_collect_init(GstSceneCollect *self) {
  self->state = new State();
  // In passthrough the base class still calls transform_ip but doesn't make the buffer writable
  // first, so nothing here may change the buffer or its metas.
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}

static void gst_scene_collect_class_init(GstSceneCollectClass *klass) {
  GST_DEBUG_CATEGORY_INIT(scene_collect_debug, "scenecollect", 0, "scenes collected from video");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  gstscene::install_common_properties(
      object_class,
      {.ring_name = "The frame ring to publish the scenes into (a shared-memory name such as "
                    "/cam0); made with ring-slots and ring-slot-bytes, or taken over when its "
                    "producer has gone",
       .location = "Files to write the scenes to, in format: one %d (scene-%05d.xml) numbers "
                   "them from 0, without one each scene replaces the last",
       .time_offset = "Milliseconds added to a buffer's running time to give the time of a "
                      "scene made from its ROI metas, or \"auto\": the offset that gives the "
                      "first such scene the wall-clock time (ms since 1970)",
       .frac_bits = "Fraction bits of the scenes made from ROI metas"});
  // Changes are allowed only up to the READY state, which fits the copy of the settings that start
  // takes.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, gstscene::kPropFormat,
      g_param_spec_enum("format", "File format", "The form of the files written to location",
                        format_get_type(), static_cast<gint>(Format::kXml), flags));
  // Slots and slot bytes apply only to a ring this element creates; taking one over passes just
  // the name. The defaults of 64 slots and 262144 bytes come to 16 MiB of scene area.
  g_object_class_install_property(
      object_class, gstscene::kPropRingSlots,
      g_param_spec_uint("ring-slots", "Ring slots", "Frames a new ring holds", 1, 1u << 24, 64,
                        flags));
  g_object_class_install_property(
      object_class, gstscene::kPropRingSlotBytes,
      g_param_spec_uint("ring-slot-bytes", "Ring slot bytes",
                        "Area bytes of one slot of a new ring: the largest scene it takes", 72,
                        1u << 30, 256 * 1024, flags));

  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      element_class, "Scene collector", "Filter/Metadata/Video",
      "Builds a scene for each video buffer, from its scene meta and its region-of-interest "
      "metas (box in pixels turned into scene units, the type as class with the likelihood of "
      "the \"scene-object\" or \"detection\" param, velocity from \"scene-object\"), and "
      "publishes it into a frame ring or writes it as scene XML, area or ONVIF files",
      "libscene");
  // Raw video with any caps features is accepted, which works because only the caps, timestamps
  // and metas are read and the pixels are never mapped.
  gstscene::add_pad_templates(element_class, "video/x-raw(ANY)");

  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->start = start;
  transform_class->stop = stop;
  transform_class->set_caps = set_caps;
  transform_class->transform_ip = transform_ip;
  gst_type_mark_as_plugin_api(format_get_type(), static_cast<GstPluginAPIFlags>(0));
}
