// The GStreamer plugin in real pipelines: scenes from a ring or files on the buffers they belong
// to, ROI metas made upstream published as scenes, the overlay's pixels, and bus errors.
// The suite loads only the plugins it uses (GSTSCENE_TEST_PLUGINS, links made by the build) and
// keeps its registry in the build tree, so runs neither scan the system's plugins nor depend on
// them; the registry is built in-process, which a sanitized plugin needs.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gst/scene_meta.h"
#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tests/scene_compare.hh"

namespace {

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", GSTSCENE_TEST_PLUGINS, 1);
    setenv("GST_PLUGIN_PATH_1_0", GSTSCENE_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", GSTSCENE_TEST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
  }
  void TearDown() override { gst_deinit(); }
};
const ::testing::Environment *const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new GstEnvironment);

using libscene::Scene;

// ---- Scenes, rings and files ---------------------------------------------------------------

struct ObjectSpec {
  int32_t id;
  double x, y, width, height;  // scene units
  const char *type = nullptr;  // best class
  float likelihood = 0;
  std::optional<std::pair<double, double>> velocity = std::nullopt;
};

Scene MakeScene(uint64_t time, const std::vector<ObjectSpec> &objects, uint32_t frac_bits = 8) {
  Scene scene = *Scene::create(frac_bits);
  scene.set_time(time);
  // Objects go in front: add the last first, so the list runs in the order given.
  for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
    libscene::Object object = *scene.add_object(it->id);
    const auto fix = [&](double v) { return *scene.fixed<int16_t>(v); };
    object.set_box({fix(it->x), fix(it->y), fix(it->width), fix(it->height)});
    if (it->type != nullptr) {
      const SceneClass best = *libscene::make_class(it->type, it->likelihood);
      object.set_classes(std::span(&best, 1));
    }
    if (it->velocity) {
      object.set_velocity({*scene.fixed<int32_t>(it->velocity->first),
                           *scene.fixed<int32_t>(it->velocity->second)});
    }
  }
  return scene;
}

class TestRing {
 public:
  explicit TestRing(uint32_t slots = 64, uint32_t slot_bytes = 64 * 1024) {
    static int count = 0;
    name_ = "/gstscene-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
    ring_ = libscene::Ring::create(name_.c_str(), slots, slot_bytes);
  }
  ~TestRing() { libscene::Ring::unlink(name_.c_str()); }
  TestRing(const TestRing &) = delete;
  TestRing &operator=(const TestRing &) = delete;

  const std::string &name() const { return name_; }
  libscene::Ring &ring() { return *ring_; }
  // Boxes and velocities, as the test scenes all have them.
  void publish(const Scene &scene) {
    ASSERT_TRUE(ring_->publish(scene, {.box = true, .polygon = false, .velocity = true}));
  }

 private:
  std::string name_;
  std::optional<libscene::Ring> ring_;
};

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/gstscene-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string operator/(const std::string &name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void WriteFile(const std::string &path, const void *data, size_t size) {
  ASSERT_TRUE(g_file_set_contents(path.c_str(), static_cast<const char *>(data),
                                  static_cast<gssize>(size), nullptr));
}

// ---- Pipelines -----------------------------------------------------------------------------

struct BufferRef {
  GstBuffer *buffer;
  explicit BufferRef(GstBuffer *b) : buffer(gst_buffer_ref(b)) {}
  BufferRef(const BufferRef &other) : buffer(gst_buffer_ref(other.buffer)) {}
  BufferRef &operator=(const BufferRef &) = delete;
  ~BufferRef() { gst_buffer_unref(buffer); }
};

struct Outcome {
  std::vector<std::vector<BufferRef>> buffers;  // per sink, in the order of the names given
  std::string error;                            // the first error on the bus, or parse error
};

using Feeder = std::function<void(GstElement *pipeline)>;

// Runs the pipeline to its end (EOS or an error) within a few seconds, keeping what the
// appsinks named in sinks received. feed, when given, runs once the pipeline plays.
Outcome RunPipeline(const std::string &description,
                    const std::vector<std::string> &sinks = {"sink"},
                    const Feeder &feed = nullptr) {
  Outcome run;
  run.buffers.resize(sinks.size());
  GError *parse_error = nullptr;
  GstElement *pipeline = gst_parse_launch(description.c_str(), &parse_error);
  if (parse_error != nullptr) {
    run.error = std::string("parse: ") + parse_error->message;
    g_error_free(parse_error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return run;
  }
  std::vector<GstAppSink *> appsinks;
  for (const std::string &name : sinks) {
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), name.c_str());
    appsinks.push_back(sink != nullptr ? GST_APP_SINK(sink) : nullptr);
  }
  GstBus *bus = gst_element_get_bus(pipeline);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  if (feed) feed(pipeline);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    for (size_t i = 0; i < appsinks.size(); ++i) {
      if (appsinks[i] == nullptr) continue;
      while (GstSample *sample = gst_app_sink_try_pull_sample(appsinks[i], 0)) {
        run.buffers[i].emplace_back(gst_sample_get_buffer(sample));
        gst_sample_unref(sample);
      }
    }
    GstMessage *message = gst_bus_timed_pop_filtered(
        bus, 10 * GST_MSECOND, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (message == nullptr) continue;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
      GError *error = nullptr;
      gst_message_parse_error(message, &error, nullptr);
      run.error = error->message;
      g_error_free(error);
    }
    gst_message_unref(message);
    done = true;
  }
  if (!done) run.error = "timeout";
  // What the sinks still hold after EOS.
  for (size_t i = 0; i < appsinks.size(); ++i) {
    if (appsinks[i] == nullptr) continue;
    while (GstSample *sample = gst_app_sink_try_pull_sample(appsinks[i], 0)) {
      run.buffers[i].emplace_back(gst_sample_get_buffer(sample));
      gst_sample_unref(sample);
    }
    gst_object_unref(appsinks[i]);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(bus);
  gst_object_unref(pipeline);
  return run;
}

// The scene meta as code outside the plugin finds it: by the registered names.
const GstSceneMeta *SceneMetaOf(GstBuffer *buffer) {
  const GType api = g_type_from_name("GstSceneMetaAPI");
  return api == 0 ? nullptr : reinterpret_cast<GstSceneMeta *>(gst_buffer_get_meta(buffer, api));
}

std::vector<GstVideoRegionOfInterestMeta *> Regions(GstBuffer *buffer) {
  std::vector<GstVideoRegionOfInterestMeta *> regions;
  gpointer state = nullptr;
  while (GstMeta *meta = gst_buffer_iterate_meta_filtered(
             buffer, &state, GST_VIDEO_REGION_OF_INTEREST_META_API_TYPE)) {
    regions.push_back(reinterpret_cast<GstVideoRegionOfInterestMeta *>(meta));
  }
  return regions;
}

std::optional<double> Param(GstVideoRegionOfInterestMeta *roi, const char *structure,
                            const char *field) {
  const GstStructure *s = gst_video_region_of_interest_meta_get_param(roi, structure);
  double value = 0;
  if (s == nullptr || !gst_structure_get_double(s, field, &value)) return std::nullopt;
  return value;
}

// ---- sceneattach ---------------------------------------------------------------------------

constexpr uint64_t kStart = 1718035200000;  // ms
constexpr char kVideo200x100[] =
    "videotestsrc num-buffers=10 ! video/x-raw,width=200,height=100,framerate=25/1";

// Frame i: one object 100 + i at (10 + i, 20) sized 30 x 40 percent, moving; with classes, a
// "Human" on even frames.
bool with_classes = false;
Scene FrameScene(int i) {
  const bool human = with_classes && i % 2 == 0;
  return MakeScene(kStart + 40 * static_cast<uint64_t>(i),
                   {{100 + i, 10.0 + i, 20, 30, 40, human ? "Human" : nullptr, human ? 0.75f : 0,
                     std::make_pair(1.5, -2.0)}});
}

// Buffer i holds the scene of frame expected[i] (-1: no scene), with its ROI in pixels.
void ExpectFrames(const Outcome &run, const std::vector<int> &expected) {
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.buffers[0].size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("buffer " + std::to_string(i));
    GstBuffer *buffer = run.buffers[0][i].buffer;
    const GstSceneMeta *meta = SceneMetaOf(buffer);
    const auto regions = Regions(buffer);
    if (expected[i] < 0) {
      EXPECT_EQ(meta, nullptr);
      EXPECT_TRUE(regions.empty());
      continue;
    }
    const int f = expected[i];
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(meta->scene->time, kStart + 40 * static_cast<uint64_t>(f));
    ASSERT_EQ(regions.size(), 1u);
    GstVideoRegionOfInterestMeta *roi = regions[0];
    EXPECT_EQ(roi->id, 100 + f);
    const bool human = with_classes && f % 2 == 0;
    EXPECT_STREQ(g_quark_to_string(roi->roi_type), human ? "Human" : "object");
    EXPECT_EQ(roi->x, 2u * (10 + f));  // 200 pixels span 100 units
    EXPECT_EQ(roi->y, 20u);
    EXPECT_EQ(roi->w, 60u);
    EXPECT_EQ(roi->h, 40u);
    EXPECT_EQ(Param(roi, "scene-object", "velocity-x"), 3.0);
    EXPECT_EQ(Param(roi, "scene-object", "velocity-y"), -2.0);
    if (human) {
      EXPECT_EQ(Param(roi, "detection", "confidence"), 0.75);
    } else {
      EXPECT_EQ(Param(roi, "detection", "confidence"), std::nullopt);
    }
  }
}

TEST(SceneAttach, RingScenesReachTheirBuffers) {
  // Frame 5 is missing: buffer 5 takes frame 4 (40 ms earlier) when the tolerance allows it.
  struct Case {
    const char *tolerance;
    int buffer5;
  } cases[] = {{"50", 4}, {"39", -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string("tolerance ") + c.tolerance);
    TestRing ring;
    for (int i = 0; i < 10; ++i) {
      if (i != 5) ring.publish(FrameScene(i));
    }
    const Outcome run = RunPipeline(
        std::string(kVideo200x100) + " ! sceneattach ring-name=" + ring.name() +
        " time-offset=auto tolerance=" + c.tolerance + " ! appsink name=sink sync=false");
    ExpectFrames(run, {0, 1, 2, 3, 4, c.buffer5, 6, 7, 8, 9});
  }
}

TEST(SceneAttach, FileScenesReachTheirBuffers) {
  TempDir dir;
  // Numbered scene XML and area files, and one ONVIF document with every frame.
  std::string onvif = "<?xml version=\"1.0\"?>";
  for (int i = 0; i < 10; ++i) {
    const Scene scene = FrameScene(i);
    const std::string xml = *scene.to_xml(8);
    WriteFile(dir / ("frame-" + std::to_string(i) + ".xml"), xml.data(), xml.size());
    std::vector<unsigned char> area(scene_get_size(scene.get()));
    ASSERT_EQ(scene_copy_to_area(scene.get(), area.data(), 1, 0, 1), 0);
    char name[32];
    std::snprintf(name, sizeof name, "frame-%03d.area", i);
    WriteFile(dir / name, area.data(), area.size());
  }
  {
    // The ONVIF reader takes one stream: every frame of the scenes in one document.
    std::string frames;
    for (int i = 0; i < 10; ++i) {
      const Scene scene = FrameScene(i);
      const auto length =
          static_cast<size_t>(onvif_serialize(scene.get(), nullptr, 0, 100, 100, 0));
      std::string one(length + 1, '\0');
      onvif_serialize(scene.get(), one.data(), static_cast<uint32_t>(one.size()), 100, 100, 0);
      one.resize(length);
      const size_t begin = one.find("<tt:Frame");
      const size_t end = one.rfind("</tt:Frame>") + std::strlen("</tt:Frame>");
      if (i == 0) onvif = one.substr(0, begin);
      frames += one.substr(begin, end - begin);
      if (i == 9) onvif += frames + one.substr(end);
    }
    WriteFile(dir / "stream.onvif", onvif.data(), onvif.size());
  }
  for (const std::string &location :
       {dir / "frame-%d.xml", dir / "frame-%03d.area", dir / "stream.onvif"}) {
    SCOPED_TRACE(location);
    const Outcome run =
        RunPipeline(std::string(kVideo200x100) + " ! sceneattach location=" + location +
                    " time-offset=auto ! appsink name=sink sync=false");
    ExpectFrames(run, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  }
}

}  // namespace
