// sceneattach: scenes from a frame ring or from files, attached to the video buffers they
// belong to as a scene meta and one region-of-interest meta per object with a box.
#include <gst/base/gstbasetransform.h>
#include <gst/video/video.h>

#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "libscene/ring.hpp"
#include "scene_element.hh"

GST_DEBUG_CATEGORY_STATIC(scene_attach_debug);
#define GST_CAT_DEFAULT scene_attach_debug

namespace {

using gstscene::TimeOffset;
using libscene::Scene;

enum class Mode {
  kTime = 0,
  kLatest = 1
};

GType mode_get_type() {
  static GType type = 0;
  static const GEnumValue values[] = {
      {static_cast<gint>(Mode::kTime),
       "The nearest earlier scene by time: scene time against running time plus time-offset",
       "time"},
      {static_cast<gint>(Mode::kLatest), "The newest frame of the ring, for unrelated clocks",
       "latest"},
      {0, nullptr, nullptr}};
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, g_enum_register_static("GstSceneAttachMode", values));
  }
  return type;
}

// Where the scenes come from, in their order.
class Feed {
 public:
  virtual ~Feed() = default;
  // The next scene; none when there is none (yet). A fault sets *error.
  virtual std::optional<Scene> next(std::string *error) = 0;
  // The newest scene there is; none when there is none.
  virtual std::optional<Scene> latest() { return std::nullopt; }
  // The size of the image whose pixels ONVIF coordinates are read into.
  virtual void set_image(uint32_t /*width*/, uint32_t /*height*/) {}
};

// The frames a ring still holds, then the new ones as they come.
class RingFeed : public Feed {
 public:
  explicit RingFeed(libscene::Ring ring) : ring_(std::move(ring)) {}

  std::optional<Scene> next(std::string * /*error*/) override {
    // A damaged frame moves the cursor on and returns none: go on while the cursor moves.
    for (int tries = 0; tries < 64; ++tries) {
      const uint64_t before = cursor_;
      uint64_t lost = 0;
      auto frame = ring_.read_next(cursor_, &lost);
      if (lost != 0)
        GST_WARNING("%" G_GUINT64_FORMAT " frames lost before frame %" G_GUINT64_FORMAT, lost,
                    cursor_);
      if (frame) return std::move(frame->scene);
      if (cursor_ == before) break;
    }
    return std::nullopt;
  }

  std::optional<Scene> latest() override {
    SceneRingStatus status{};
    if (scene_ring_status(ring_.get(), &status) != 0 || status.frames == 0) return std::nullopt;
    // The same frame again is the same scene: read once, shared since.
    if (last_ && status.frames == last_frame_ + 1) return last_;
    auto frame = ring_.read_latest();
    if (!frame) return last_;
    last_ = std::move(frame->scene);
    last_frame_ = frame->frame;
    return last_;
  }

 private:
  libscene::Ring ring_;
  uint64_t cursor_ = 0;
  std::optional<Scene> last_;
  uint64_t last_frame_ = 0;
};

// The scenes of one file, or of numbered files from index 0 up to the first one missing.
class FileFeed : public Feed {
 public:
  FileFeed(gstscene::Location location, uint32_t frac_bits)
      : location_(std::move(location)), frac_bits_(frac_bits) {}

  void set_image(uint32_t width, uint32_t height) override {
    width_ = width;
    height_ = height;
  }

  std::optional<Scene> next(std::string *error) override {
    while (queued_.empty() && !ended_) {
      const std::string path = location_.path(index_);
      if (!location_.numbered()) {
        ended_ = true;
      } else if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS)) {
        ended_ = true;
        if (index_ == 0) *error = "no scene file " + path;
        break;
      }
      ++index_;
      auto scenes = gstscene::read_scene_file(path, frac_bits_, width_, height_, error);
      if (!error->empty()) return std::nullopt;
      for (Scene &scene : scenes) queued_.push_back(std::move(scene));
    }
    if (queued_.empty()) return std::nullopt;
    Scene scene = std::move(queued_.front());
    queued_.pop_front();
    return scene;
  }

 private:
  gstscene::Location location_;
  uint32_t frac_bits_;
  uint32_t width_ = 0, height_ = 0;
  uint64_t index_ = 0;
  bool ended_ = false;
  std::deque<Scene> queued_;
};

using Settings = gstscene::Settings;

// Quarks of the class types seen, so that a type is looked up in GLib's global table (under its
// lock) once, not once per object and frame. Bounded: emptied when full.
class TypeQuarks {
 public:
  GQuark operator()(const char *type) {
    const auto found = quarks_.find(std::string_view(type));
    if (found != quarks_.end()) return found->second;
    if (quarks_.size() >= 1024) quarks_.clear();
    const GQuark quark = g_quark_from_string(type);
    quarks_.emplace(type, quark);
    return quark;
  }

 private:
  std::map<std::string, GQuark, std::less<>> quarks_;
};

// Scenes waiting for their buffer: more than this many ahead of the video are dropped, oldest
// first, so a feed far ahead of the video (a wrong offset) cannot fill the memory.
constexpr size_t kMaxPending = 4096;

struct State {
  Settings settings;  // under the object lock
  Settings running;   // the copy taken at start, for the streaming thread
  std::unique_ptr<Feed> feed;
  TimeOffset offset;
  bool aligned = false;       // the automatic offset is known
  std::deque<Scene> pending;  // scenes read, not yet passed by the video, in feed order
  int width = 0, height = 0;  // of the picture, from the caps
  TypeQuarks types;
};

}  // namespace

struct GstSceneAttach {
  GstBaseTransform parent;
  State *state;
};

struct GstSceneAttachClass {
  GstBaseTransformClass parent_class;
};

G_DEFINE_TYPE(GstSceneAttach, gst_scene_attach, GST_TYPE_BASE_TRANSFORM)

GST_ELEMENT_REGISTER_DEFINE(sceneattach, "sceneattach", GST_RANK_NONE, gst_scene_attach_get_type())

namespace {

GstSceneAttach *from(gpointer object) { return reinterpret_cast<GstSceneAttach *>(object); }

void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  gstscene::set_property(object, from(object)->state->settings, id, value, pspec);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  gstscene::get_property(object, from(object)->state->settings, id, value, pspec);
}

gboolean start(GstBaseTransform *trans) {
  GstSceneAttach *self = from(trans);
  State &state = *self->state;
  const auto offset = gstscene::start_settings(GST_ELEMENT(self), state.settings, state.running);
  if (!offset) return FALSE;
  const Settings &s = state.running;
  if (s.ring_name.empty() == s.location.empty()) {
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                      ("set one of ring-name and location: where the scenes come from"), (nullptr));
    return FALSE;
  }
  if (!s.ring_name.empty()) {
    auto ring = libscene::Ring::open(s.ring_name.c_str());
    if (!ring) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                        ("cannot open the frame ring \"%s\": it does not exist, is not readable "
                         "or is not a frame ring",
                         s.ring_name.c_str()),
                        ("scene_ring_open(\"%s\") failed", s.ring_name.c_str()));
      return FALSE;
    }
    state.feed = std::make_unique<RingFeed>(std::move(*ring));
  } else {
    auto location = gstscene::Location::parse(s.location);
    if (!location) {
      GST_ELEMENT_ERROR(
          self, RESOURCE, SETTINGS,
          ("location \"%s\" is not a file name with at most one %%d", s.location.c_str()),
          (nullptr));
      return FALSE;
    }
    if (static_cast<Mode>(s.mode) == Mode::kLatest) {
      GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                        ("mode \"latest\" takes the newest frame of a ring: set ring-name"),
                        (nullptr));
      return FALSE;
    }
    const std::string first = location->path(0);
    if (!g_file_test(first.c_str(), G_FILE_TEST_IS_REGULAR)) {
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("no scene file \"%s\"", first.c_str()),
                        (nullptr));
      return FALSE;
    }
    state.feed = std::make_unique<FileFeed>(std::move(*location), s.frac_bits);
  }
  state.offset = *offset;
  state.aligned = !offset->automatic;
  state.pending.clear();
  return TRUE;
}

gboolean stop(GstBaseTransform *trans) {
  State &state = *from(trans)->state;
  state.feed.reset();
  state.pending.clear();
  return TRUE;
}

gboolean set_caps(GstBaseTransform *trans, GstCaps *incaps, GstCaps * /*outcaps*/) {
  State &state = *from(trans)->state;
  const GstStructure *structure = gst_caps_get_structure(incaps, 0);
  int width = 0, height = 0;
  if (!gst_structure_get_int(structure, "width", &width) ||
      !gst_structure_get_int(structure, "height", &height) || width <= 0 || height <= 0) {
    GST_ELEMENT_ERROR(trans, CORE, NEGOTIATION,
                      ("caps without a picture size: %" GST_PTR_FORMAT, incaps), (nullptr));
    return FALSE;
  }
  state.width = width;
  state.height = height;
  const GstSceneView view = gstscene::view_of(state.running.space, width, height);
  if (state.feed)
    state.feed->set_image(static_cast<uint32_t>(view.width), static_cast<uint32_t>(view.height));
  return TRUE;
}

std::optional<int64_t> time_of(const Scene &scene) {
  auto time = scene.time();
  if (!time || *time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::nullopt;
  return static_cast<int64_t>(*time);
}

// The nearest scene not later than target (ms of scene time) within the tolerance. Pulls from the
// feed until it has a scene later than target or the feed has none.
std::optional<Scene> match(State &state, int64_t target, std::string *error) {
  auto &pending = state.pending;
  while (pending.empty() || time_of(pending.back()).value_or(0) <= target) {
    auto scene = state.feed->next(error);
    if (!scene) break;
    if (!time_of(*scene)) continue;  // a scene without a time matches no buffer
    pending.push_back(std::move(*scene));
    if (pending.size() > kMaxPending) pending.pop_front();
  }
  // A scene that a later one not after target supersedes serves no later buffer either.
  while (pending.size() >= 2 && *time_of(pending[1]) <= target) pending.pop_front();
  if (pending.empty()) return std::nullopt;
  const int64_t time = *time_of(pending.front());
  if (time > target || target - time > static_cast<int64_t>(state.running.tolerance)) {
    return std::nullopt;
  }
  return pending.front();
}

void add_regions(GstBuffer *buffer, const Scene &scene, const GstSceneView &view, int width,
                 int height, TypeQuarks &types) {
  static const GQuark object_param = g_quark_from_static_string(gstscene::kObjectParam);
  static const GQuark detection_param = g_quark_from_static_string(gstscene::kDetectionParam);
  static const GQuark no_class = g_quark_from_static_string(gstscene::kNoClassType);
  static const GQuark confidence = g_quark_from_static_string("confidence");
  static const GQuark likelihood = g_quark_from_static_string("likelihood");
  static const GQuark velocity_x = g_quark_from_static_string("velocity-x");
  static const GQuark velocity_y = g_quark_from_static_string("velocity-y");
  const gstscene::PixelMap map(view, width, height);
  for (libscene::Object object : scene.objects()) {
    const auto box = object.box();
    if (!box) continue;
    const gstscene::PixelBox pixels = gstscene::pixel_box(map, scene, *box, width, height);
    if (pixels.empty()) continue;
    const auto best = object.best_class();
    GstVideoRegionOfInterestMeta *roi = gst_buffer_add_video_region_of_interest_meta_id(
        buffer, best ? types(best->type) : no_class, pixels.x, pixels.y, pixels.width,
        pixels.height);
    roi->id = object.id();
    const auto velocity = object.velocity();
    if (!best && !velocity) continue;
    // Each structure made in one call: setting fields one by one costs a lookup each.
    const double value = best ? best->likelihood : 0;
    const double vx = velocity ? map.dx(scene.real(velocity->x)) : 0;
    const double vy = velocity ? map.dy(scene.real(velocity->y)) : 0;
    GstStructure *param =
        best && velocity
            ? gst_structure_new_id(object_param, likelihood, G_TYPE_DOUBLE, value, velocity_x,
                                   G_TYPE_DOUBLE, vx, velocity_y, G_TYPE_DOUBLE, vy, nullptr)
        : best ? gst_structure_new_id(object_param, likelihood, G_TYPE_DOUBLE, value, nullptr)
               : gst_structure_new_id(object_param, velocity_x, G_TYPE_DOUBLE, vx, velocity_y,
                                      G_TYPE_DOUBLE, vy, nullptr);
    if (best) {
      gst_video_region_of_interest_meta_add_param(
          roi, gst_structure_new_id(detection_param, confidence, G_TYPE_DOUBLE, value, nullptr));
    }
    gst_video_region_of_interest_meta_add_param(roi, param);
  }
}

GstFlowReturn transform_ip(GstBaseTransform *trans, GstBuffer *buffer) {
  GstSceneAttach *self = from(trans);
  State &state = *self->state;
  if (!state.feed || state.width <= 0) return GST_FLOW_OK;

  std::optional<Scene> scene;
  std::string error;
  if (static_cast<Mode>(state.running.mode) == Mode::kLatest) {
    scene = state.feed->latest();
  } else if (const auto now = gstscene::running_time_ms(trans->segment, GST_BUFFER_PTS(buffer))) {
    if (!state.aligned) {
      // The first scene goes with this buffer, and the rest keep their distance to it.
      auto first = state.feed->next(&error);
      while (first && !time_of(*first)) first = state.feed->next(&error);
      if (first) {
        state.offset.ms = *time_of(*first) - *now;
        state.aligned = true;
        GST_INFO_OBJECT(self, "time-offset auto: %" G_GINT64_FORMAT " ms", state.offset.ms);
        state.pending.push_front(std::move(*first));
      }
    }
    if (state.aligned) scene = match(state, *now + state.offset.ms, &error);
  }
  if (!error.empty()) {
    GST_ELEMENT_ERROR(self, STREAM, DECODE, ("%s", error.c_str()), (nullptr));
    return GST_FLOW_ERROR;
  }
  if (!scene) return GST_FLOW_OK;

  while (GstMeta *old = reinterpret_cast<GstMeta *>(gst_buffer_get_scene_meta(buffer))) {
    gst_buffer_remove_meta(buffer, old);
  }
  const GstSceneView view = gstscene::view_of(state.running.space, state.width, state.height);
  gst_buffer_add_scene_meta(buffer, scene->get(), &view);
  add_regions(buffer, *scene, view, state.width, state.height, state.types);
  return GST_FLOW_OK;
}

void finalize(GObject *object) {
  delete from(object)->state;
  G_OBJECT_CLASS(gst_scene_attach_parent_class)->finalize(object);
}

}  // namespace

static void gst_scene_attach_init(GstSceneAttach *self) {
  self->state = new State();
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), FALSE);
}

static void gst_scene_attach_class_init(GstSceneAttachClass *klass) {
  GST_DEBUG_CATEGORY_INIT(scene_attach_debug, "sceneattach", 0, "scenes attached to video");
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  gstscene::install_common_properties(
      object_class,
      {.ring_name = "The frame ring to read scenes from (a shared-memory name such as /cam0): "
                    "the frames it holds, then new ones",
       .location = "Scene files instead of a ring: one file (a scene area, a scene XML "
                   "document, or an ONVIF metadata stream with any number of frames), or "
                   "numbered files with one %d (frame-%05d.xml) from 0 to the first missing",
       .time_offset = "Milliseconds added to a buffer's running time to give the scene time it "
                      "matches, or \"auto\": the offset that puts the first scene on the first "
                      "buffer (a recorded feed and its video)",
       .frac_bits = "Fraction bits of the scenes read from scene XML and ONVIF files (areas and "
                    "rings carry their own)"});
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      object_class, gstscene::kPropMode,
      g_param_spec_enum("mode", "Mode", "How a scene is chosen for a buffer", mode_get_type(),
                        static_cast<gint>(Mode::kTime), flags));
  g_object_class_install_property(
      object_class, gstscene::kPropTolerance,
      g_param_spec_uint64("tolerance", "Tolerance",
                          "How many milliseconds the nearest earlier scene may lie before the "
                          "buffer's time; older ones are not attached",
                          0, G_MAXUINT64, 50, flags));

  GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(
      element_class, "Scene attacher", "Filter/Metadata/Video",
      "Attaches scenes from a frame ring or scene files to the video buffers they belong to, "
      "matched by time (or the newest frame), as a scene meta and one region-of-interest meta "
      "per object with a box (type: the best class, else \"object\"; id: the object id; params: "
      "\"detection\" with the likelihood as confidence, \"scene-object\" with likelihood and "
      "velocity in pixels)",
      "libscene");
  gstscene::add_pad_templates(element_class, "video/x-raw(ANY)");

  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS(klass);
  transform_class->start = start;
  transform_class->stop = stop;
  transform_class->set_caps = set_caps;
  transform_class->transform_ip = transform_ip;
  gst_type_mark_as_plugin_api(mode_get_type(), static_cast<GstPluginAPIFlags>(0));
}
