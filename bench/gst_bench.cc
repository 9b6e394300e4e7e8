// The plugin on 1080p video: CPU time per buffer of sceneattach and sceneoverlay with a busy
// scene (64 objects), against the same buffers through identity and against GStreamer's own ROI
// meta added by a trivial element (64 ROIs per buffer, no params): the least that attaching
// costs. The elements run in a harness, one buffer in and out at a time in the calling thread,
// so a time per buffer is one core's; sceneattach reads a new scene from a ring for every buffer
// (and mode=latest one scene for all, which leaves the ring's reading out).
//
// Usage: scene_bench_gst [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <gst/base/gstbasetransform.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"

namespace {

constexpr int kObjects = 64;

// The busy scene of the benchmark documents: 64 objects with boxes spread over the picture (in
// percent), 16-point polygons, 4 colours, a velocity and a class each, and 16 events.
libscene::Scene BusyScene(uint64_t time) {
  libscene::Scene scene = *libscene::Scene::create(8);
  scene.set_time(time);
  for (int i = kObjects - 1; i >= 0; --i) {
    libscene::Object object = *scene.add_object(1000 + 3 * i);
    const double x = 2 + (i % 8) * 12, y = 2 + (i / 8) * 12;
    const auto fix = [&](double v) { return *scene.fixed<int16_t>(v); };
    object.set_box({fix(x), fix(y), fix(9), fix(10)});
    std::vector<ScenePoint> points;
    for (int p = 0; p < 16; ++p) points.push_back({fix(x + p % 4), fix(y + p / 4)});
    object.set_polygon(points);
    std::vector<SceneColor> colors(4,
                                   SceneColor{fix(80), fix(-3), fix(6), fix(4), 1, 1, fix(0.25)});
    object.set_colors(colors);
    object.set_velocity({*scene.fixed<int32_t>(1.5), *scene.fixed<int32_t>(-0.5)});
    const SceneClass best = *libscene::make_class(i % 2 == 0 ? "Human" : "Vehicle", 0.8f);
    object.set_classes(std::span(&best, 1));
  }
  for (int e = 0; e < 16; ++e) {
    libscene::Event event = *scene.add_event(SCENE_ACTION_SPLIT);
    event.set_object_id(1000 + 3 * e);
    const int32_t parts[] = {1, 2};
    event.set_parts(parts);
  }
  return scene;
}

// The trivial element: 64 ROI metas per buffer, boxes as the busy scene's in pixels; with
// params=true also the two param structures that sceneattach adds to an object with a class and
// a velocity, the same fields with constant values.
struct RoiAttach {
  GstBaseTransform parent;
  gboolean params;
};
struct RoiAttachClass {
  GstBaseTransformClass parent_class;
};
G_DEFINE_TYPE(RoiAttach, roi_attach, GST_TYPE_BASE_TRANSFORM)

GstFlowReturn roi_attach_transform_ip(GstBaseTransform *trans, GstBuffer *buffer) {
  static const GQuark type = g_quark_from_static_string("object");
  static const GQuark object = g_quark_from_static_string("scene-object");
  static const GQuark detection = g_quark_from_static_string("detection");
  static const GQuark confidence = g_quark_from_static_string("confidence");
  static const GQuark likelihood = g_quark_from_static_string("likelihood");
  static const GQuark vx = g_quark_from_static_string("velocity-x");
  static const GQuark vy = g_quark_from_static_string("velocity-y");
  const bool params = reinterpret_cast<RoiAttach *>(trans)->params;
  for (int i = 0; i < kObjects; ++i) {
    const auto x = static_cast<guint>((2 + (i % 8) * 12) * 19.2);
    const auto y = static_cast<guint>((2 + (i / 8) * 12) * 10.8);
    GstVideoRegionOfInterestMeta *roi =
        gst_buffer_add_video_region_of_interest_meta_id(buffer, type, x, y, 173, 108);
    roi->id = i;
    if (!params) continue;
    gst_video_region_of_interest_meta_add_param(
        roi, gst_structure_new_id(object, likelihood, G_TYPE_DOUBLE, 0.8, vx, G_TYPE_DOUBLE, 28.8,
                                  vy, G_TYPE_DOUBLE, -5.4, nullptr));
    gst_video_region_of_interest_meta_add_param(
        roi, gst_structure_new_id(detection, confidence, G_TYPE_DOUBLE, 0.8, nullptr));
  }
  return GST_FLOW_OK;
}

void roi_attach_set_property(GObject *object, guint /*id*/, const GValue *value,
                             GParamSpec * /*pspec*/) {
  reinterpret_cast<RoiAttach *>(object)->params = g_value_get_boolean(value);
}

void roi_attach_get_property(GObject *object, guint /*id*/, GValue *value, GParamSpec * /*pspec*/) {
  g_value_set_boolean(value, reinterpret_cast<RoiAttach *>(object)->params);
}

void roi_attach_init(RoiAttach *self) {
  gst_base_transform_set_in_place(GST_BASE_TRANSFORM(self), TRUE);
}

void roi_attach_class_init(RoiAttachClass *klass) {
  GObjectClass *object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = roi_attach_set_property;
  object_class->get_property = roi_attach_get_property;
  g_object_class_install_property(
      object_class, 1,
      g_param_spec_boolean("params", "Params", "Add sceneattach's params", FALSE,
                           static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GstElementClass *element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "ROI attacher", "Filter", "64 ROI metas",
                                        "libscene");
  GstCaps *caps = gst_caps_from_string("video/x-raw");
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, caps));
  gst_element_class_add_pad_template(
      element, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
  GST_BASE_TRANSFORM_CLASS(klass)->transform_ip = roi_attach_transform_ip;
}

std::string ring_name() { return "/gstscene-bench-" + std::to_string(getpid()); }

constexpr int kFrames = 2048;  // buffers of one repetition, each with its own scene
constexpr GstClockTime kFrameTime = GST_SECOND / 30;
constexpr uint64_t kStart = 1718035200000;  // ms

// A ring holding one busy scene per buffer of a repetition, 33 ms apart.
class BusyRing {
 public:
  BusyRing() {
    libscene::Ring::unlink(ring_name().c_str());
    ring_ = libscene::Ring::create(ring_name().c_str(), kFrames, 64 * 1024);
    for (int i = 0; ring_ && i < kFrames; ++i) {
      const uint64_t time = kStart + static_cast<uint64_t>(i) * 1000 / 30;
      if (!ring_->publish(BusyScene(time))) ring_.reset();
    }
    if (!ring_) {
      std::fprintf(stderr, "scene_bench_gst: the ring refused a scene\n");
      std::exit(1);
    }
  }
  ~BusyRing() { libscene::Ring::unlink(ring_name().c_str()); }
  BusyRing(const BusyRing &) = delete;
  BusyRing &operator=(const BusyRing &) = delete;

 private:
  std::optional<libscene::Ring> ring_;
};

// The elements between a harness's source and sink, fed 1080p I420 buffers with the times of the
// ring's scenes. Each buffer is new and wraps one block of pixels anew, so that it is writable,
// as a decoder's output is, without a copy of the picture in the timing.
void run_elements(benchmark::State &state, const std::string &elements) {
  const BusyRing ring;
  GstHarness *harness = gst_harness_new_parse(elements.c_str());
  gst_harness_set_src_caps_str(harness,
                               "video/x-raw,format=I420,width=1920,height=1080,framerate=30/1");
  GstVideoInfo info;
  gst_video_info_set_format(&info, GST_VIDEO_FORMAT_I420, 1920, 1080);
  std::vector<guint8> picture(info.size, 16);
  int frame = 0;
  for (auto _ : state) {
    GstBuffer *buffer =
        gst_buffer_new_wrapped_full(static_cast<GstMemoryFlags>(0), picture.data(), picture.size(),
                                    0, picture.size(), nullptr, nullptr);
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(frame) * kFrameTime;
    GST_BUFFER_DURATION(buffer) = kFrameTime;
    ++frame;
    gst_harness_push(harness, buffer);
    GstBuffer *out = gst_harness_pull(harness);
    benchmark::DoNotOptimize(
        gst_buffer_get_n_meta(out, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE));
    gst_buffer_unref(out);
  }
  gst_harness_teardown(harness);
}

struct Variant {
  const char *name;
  std::string elements;
};

const std::vector<Variant> &variants() {
  static const std::vector<Variant> list = {
      {"bare", "identity"},
      {"roi_meta", "roiattach"},
      {"roi_meta_params", "roiattach params=true"},
      {"sceneattach", "sceneattach ring-name=" + ring_name() + " time-offset=auto"},
      {"sceneattach_latest", "sceneattach ring-name=" + ring_name() + " mode=latest"},
      {"sceneattach_overlay",
       "sceneattach ring-name=" + ring_name() + " time-offset=auto ! sceneoverlay"},
  };
  return list;
}

void BM_Gst_PerBuffer(benchmark::State &state) {
  const Variant &variant = variants()[static_cast<size_t>(state.range(0))];
  state.SetLabel(variant.name);
  run_elements(state, variant.elements);
}
BENCHMARK(BM_Gst_PerBuffer)
    ->DenseRange(0, 5)
    ->Iterations(kFrames)
    ->Repetitions(5)
    ->Unit(benchmark::kMicrosecond);

// The medians of the repetitions, by label, in CPU seconds per buffer.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.report_label] = run.GetAdjustedCPUTime() * 1e-6;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

void print_table(std::map<std::string, double> &m) {
  const double bare = m["bare"], roi = m["roi_meta"], attach = m["sceneattach"];
  const double roi_params = m["roi_meta_params"];
  const double latest = m["sceneattach_latest"];
  const double overlay = m["sceneattach_overlay"];
  std::printf("\n1080p I420, busy scene (%d objects), median CPU time per buffer\n", kObjects);
  std::printf("  %-40s %12s %12s\n", "elements", "us/buffer", "added us");
  const std::pair<const char *, double> rows[] = {
      {"identity (bare)", bare},
      {"trivial element: 64 ROI metas", roi},
      {"the same with sceneattach's params", roi_params},
      {"sceneattach (a new scene per buffer)", attach},
      {"sceneattach mode=latest (one scene)", latest},
      {"sceneattach ! sceneoverlay", overlay},
  };
  for (const auto &[name, value] : rows) {
    std::printf("  %-40s %12.2f %12.2f\n", name, value * 1e6, (value - bare) * 1e6);
  }

  const double roi_object = (roi - bare) / kObjects;
  std::printf(
      "\n  per object: ROI meta %.3f us; sceneattach %.3f us (ratio %.2f), of which "
      "attaching %.3f us (ratio %.2f; goal at most 2)\n",
      roi_object * 1e6, (attach - bare) / kObjects * 1e6, (attach - bare) / kObjects / roi_object,
      (latest - bare) / kObjects * 1e6, (latest - bare) / kObjects / roi_object);
  const double params_object = (roi_params - bare) / kObjects;
  std::printf(
      "  with the same params on the plain ROI metas: %.3f us per object; sceneattach's "
      "attaching against it: ratio %.2f\n",
      params_object * 1e6, (latest - bare) / kObjects / params_object);
  const double drawing = overlay - attach;
  std::printf(
      "  sceneoverlay: %.2f ms per 1080p frame, %.1f%% of a 30 fps frame's 33.3 ms on one "
      "core (goal: below 100%%)\n",
      drawing * 1e3, drawing * 30 * 100);
}

}  // namespace

int main(int argc, char **argv) {
  setenv("GST_PLUGIN_PATH_1_0", GSTSCENE_PLUGIN_DIR, 1);
  gst_init(&argc, &argv);
  gst_element_register(nullptr, "roiattach", GST_RANK_NONE, roi_attach_get_type());
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.medians.size() == variants().size()) print_table(reporter.medians);
  gst_deinit();
  return 0;
}
