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

// The overlay draws its labels with cairo, which loads fontconfig; fontconfig keeps its font
// cache for the life of the process and never frees it (as tests/lsan_fontconfig.supp says for
// scenetool). Nothing of libscene or the plugin is suppressed.
extern "C" const char *__lsan_default_suppressions();  // NOLINT(bugprone-reserved-identifier)
extern "C" const char *__lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

class GstEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", GSTSCENE_TEST_PLUGINS, 1);
    setenv("GST_PLUGIN_PATH_1_0", GSTSCENE_PLUGIN_DIR, 1);
    setenv("GST_REGISTRY_1_0", GSTSCENE_TEST_REGISTRY, 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
    // The scene meta's types are registered when the plugin loads, as for any program that
    // reads or adds the meta by its names.
    GstPlugin *plugin = gst_plugin_load_by_name("scene");
    ASSERT_NE(plugin, nullptr) << "the plugin is not in " GSTSCENE_PLUGIN_DIR;
    gst_object_unref(plugin);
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
// appsinks named in sinks received. feed, when given, runs once the pipeline plays; stop_after,
// when not 0, stops the pipeline once the first sink has that many buffers, in mid-stream.
Outcome RunPipeline(const std::string &description,
                    const std::vector<std::string> &sinks = {"sink"}, const Feeder &feed = nullptr,
                    size_t stop_after = 0) {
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
    if (stop_after != 0 && run.buffers[0].size() >= stop_after) break;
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
  if (!done && (stop_after == 0 || run.buffers[0].size() < stop_after)) run.error = "timeout";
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

// Which forms carry classes yet: ROI types and likelihoods are checked through those that keep
// them. Scene XML, the ONVIF form and rings do (areas when asked, rings always).
constexpr bool kAreaCarriesClasses = true;
constexpr bool kOnvifCarriesClasses = true;

// Frame i: one object 100 + i at (10 + i, 20) sized 30 x 40 percent, moving; a "Human" on even
// frames.
Scene FrameScene(int i) {
  const bool human = i % 2 == 0;
  return MakeScene(kStart + 40 * static_cast<uint64_t>(i),
                   {{100 + i, 10.0 + i, 20, 30, 40, human ? "Human" : nullptr, human ? 0.75f : 0,
                     std::make_pair(1.5, -2.0)}});
}

// Buffer i holds the scene of frame expected[i] (-1: no scene), with its ROI in pixels; classes
// tells whether the scenes came through a form that keeps classes.
void ExpectFrames(const Outcome &run, const std::vector<int> &expected, bool classes) {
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
    const bool human = classes && f % 2 == 0;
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
    ExpectFrames(run, {0, 1, 2, 3, 4, c.buffer5, 6, 7, 8, 9}, kAreaCarriesClasses);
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
    ASSERT_EQ(scene_copy_to_area_flags(scene.get(), area.data(),
                                       SCENE_AREA_BOX | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES),
              0);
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
  const std::pair<std::string, bool> locations[] = {{dir / "frame-%d.xml", true},
                                                    {dir / "frame-%03d.area", kAreaCarriesClasses},
                                                    {dir / "stream.onvif", kOnvifCarriesClasses}};
  for (const auto &[location, classes] : locations) {
    SCOPED_TRACE(location);
    const Outcome run =
        RunPipeline(std::string(kVideo200x100) + " ! sceneattach location=" + location +
                    " time-offset=auto ! appsink name=sink sync=false");
    ExpectFrames(run, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, classes);
  }
}

TEST(SceneAttach, LatestModeTakesTheNewestFrame) {
  TestRing ring;
  ring.publish(FrameScene(3));
  ring.publish(FrameScene(7));
  const Outcome run = RunPipeline(
      "videotestsrc num-buffers=3 ! video/x-raw,width=200,height=100 ! sceneattach ring-name=" +
      ring.name() + " mode=latest ! appsink name=sink sync=false");
  ExpectFrames(run, {7, 7, 7}, kAreaCarriesClasses);
  // One frame read once: every buffer shares its scene.
  EXPECT_EQ(SceneMetaOf(run.buffers[0][0].buffer)->scene,
            SceneMetaOf(run.buffers[0][2].buffer)->scene);
}

// A tee gives both branches the same scene; scaling keeps it and scales the ROIs.
TEST(SceneMeta, SharedByATeeAndKeptWhenScaled) {
  TestRing ring;
  ring.publish(FrameScene(0));
  const Outcome run = RunPipeline(
      "videotestsrc num-buffers=1 ! video/x-raw,width=200,height=100 ! sceneattach ring-name=" +
          ring.name() +
          " time-offset=auto ! tee name=t ! queue ! appsink name=sink sync=false t. ! queue ! "
          "videoscale ! video/x-raw,width=100,height=200 ! appsink name=scaled sync=false",
      {"sink", "scaled"});
  ASSERT_EQ(run.error, "");
  ASSERT_EQ(run.buffers[0].size(), 1u);
  ASSERT_EQ(run.buffers[1].size(), 1u);
  const GstSceneMeta *direct = SceneMetaOf(run.buffers[0][0].buffer);
  const GstSceneMeta *scaled = SceneMetaOf(run.buffers[1][0].buffer);
  ASSERT_NE(direct, nullptr);
  ASSERT_NE(scaled, nullptr);
  EXPECT_EQ(direct->scene, scaled->scene);
  EXPECT_EQ(scaled->view.width, 100);
  EXPECT_EQ(scaled->view.height, 100);
  const auto regions = Regions(run.buffers[1][0].buffer);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]->x, 10u);  // 20 of 200 pixels, now of 100
  EXPECT_EQ(regions[0]->y, 40u);
  EXPECT_EQ(regions[0]->w, 30u);
  EXPECT_EQ(regions[0]->h, 80u);
}

// ---- scenecollect --------------------------------------------------------------------------

GstBuffer *VideoBuffer(size_t size, int index) {
  GstBuffer *buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
  gst_buffer_memset(buffer, 0, 0x80, size);
  GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(index) * 40 * GST_MSECOND;
  GST_BUFFER_DURATION(buffer) = 40 * GST_MSECOND;
  return buffer;
}

void PushAndEnd(GstElement *pipeline, const std::vector<GstBuffer *> &buffers) {
  GstElement *src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  for (GstBuffer *buffer : buffers) gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  gst_object_unref(src);
}

std::vector<Scene> ReadRing(const std::string &name) {
  std::vector<Scene> scenes;
  auto ring = libscene::Ring::open(name.c_str());
  uint64_t cursor = 0;
  while (ring) {
    auto frame = ring->read_next(cursor);
    if (!frame) break;
    scenes.push_back(std::move(frame->scene));
  }
  return scenes;
}

TEST(SceneCollect, RegionsUpstreamBecomeScenes) {
  // Buffer i of 200 x 100 pixels: a detected "Human" and an ROI of no class without an id.
  const auto buffers = [] {
    std::vector<GstBuffer *> list;
    for (int i = 0; i < 3; ++i) {
      GstBuffer *buffer = VideoBuffer(200 * 100 * 4, i);
      GstVideoRegionOfInterestMeta *human = gst_buffer_add_video_region_of_interest_meta(
          buffer, "Human", static_cast<guint>(20 + 2 * i), 10, 40, 60);
      human->id = 7;
      gst_video_region_of_interest_meta_add_param(
          human, gst_structure_new("detection", "confidence", G_TYPE_DOUBLE, 0.5, nullptr));
      gst_video_region_of_interest_meta_add_param(
          human, gst_structure_new("scene-object", "velocity-x", G_TYPE_DOUBLE, 4.0, "velocity-y",
                                   G_TYPE_DOUBLE, -2.0, nullptr));
      gst_buffer_add_video_region_of_interest_meta(buffer, "object", 100, 50, 20, 20)->id = -1;
      list.push_back(buffer);
    }
    return list;
  };
  TestRing ring;
  TempDir dir;
  const std::string name = "/gstscene-collect-" + std::to_string(getpid());
  libscene::Ring::unlink(name.c_str());
  const Outcome run = RunPipeline(
      "appsrc name=src format=time caps=video/x-raw,format=RGBx,width=200,height=100,"
      "framerate=25/1 ! scenecollect ring-name=" +
          name + " location=" + (dir / "scene-%d.xml") + " ! fakesink",
      {}, [&](GstElement *pipeline) { PushAndEnd(pipeline, buffers()); });
  ASSERT_EQ(run.error, "");
  const std::vector<Scene> scenes = ReadRing(name);
  libscene::Ring::unlink(name.c_str());
  ASSERT_EQ(scenes.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("scene " + std::to_string(i));
    // Pixels to percent: x / 2, y as it is; the id-less ROI gets the next free id.
    Scene expected = MakeScene(
        40 * static_cast<uint64_t>(i),
        {{7, 10.0 + i, 10, 20, 60, "Human", 0.5f, std::make_pair(2.0, -2.0)}, {8, 50, 50, 10, 20}});
    // The ring keeps what every object has, and the classes: the velocity of 7 goes, as 8 has
    // none.
    const Scene without_velocity =
        MakeScene(40 * static_cast<uint64_t>(i),
                  {{7, 10.0 + i, 10, 20, 60, "Human", 0.5f}, {8, 50, 50, 10, 20}});
    EXPECT_EQ(libscene::testing::first_difference(scenes[static_cast<size_t>(i)].get(),
                                                  without_velocity.get()),
              "");
    // The files keep the whole scene.
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents((dir / ("scene-" + std::to_string(i) + ".xml")).c_str(), &text,
                                    nullptr, nullptr));
    Scene from_file = *Scene::adopt(scene_deserialize(text, 8));
    g_free(text);
    EXPECT_EQ(libscene::testing::first_difference(from_file.get(), expected.get()), "");
  }
}

// sceneattach then scenecollect: the same scenes come out, whatever the scaling between them;
// in pixel units they are scaled by the picture's size.
TEST(SceneCollect, AttachedScenesComeBack) {
  struct Case {
    const char *between;
    const char *collect;
    double scale_x, scale_y;
  } cases[] = {
      {"", "", 1, 1},
      {"videoscale ! video/x-raw,width=100,height=50 !", "", 1, 1},
      {"", "scene-width=0 scene-height=0", 2, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.between) + " " + c.collect);
    TestRing from;
    for (int i = 0; i < 4; ++i) from.publish(FrameScene(i));
    const std::string to = "/gstscene-back-" + std::to_string(getpid());
    libscene::Ring::unlink(to.c_str());
    const Outcome run = RunPipeline(
        "videotestsrc num-buffers=4 ! video/x-raw,width=200,height=100,framerate=25/1 ! "
        "sceneattach ring-name=" +
            from.name() + " time-offset=auto ! " + c.between + " scenecollect ring-name=" + to +
            " " + c.collect + " ! fakesink",
        {});
    ASSERT_EQ(run.error, "");
    const std::vector<Scene> scenes = ReadRing(to);
    libscene::Ring::unlink(to.c_str());
    ASSERT_EQ(scenes.size(), 4u);
    // The scenes as the first ring hands them out, in pixel units scaled by the picture's size.
    const std::vector<Scene> sent = ReadRing(from.name());
    ASSERT_EQ(sent.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("scene " + std::to_string(i));
      Scene expected = *sent[static_cast<size_t>(i)].clone();
      libscene::Object object = *expected.find_object(100 + i);
      const auto fix = [&](double v) { return *expected.fixed<int16_t>(v); };
      const double x = 10.0 + i;
      object.set_box(
          {fix(x * c.scale_x), fix(20 * c.scale_y), fix(30 * c.scale_x), fix(40 * c.scale_y)});
      object.set_velocity(
          {*expected.fixed<int32_t>(1.5 * c.scale_x), *expected.fixed<int32_t>(-2.0 * c.scale_y)});
      EXPECT_EQ(
          libscene::testing::first_difference(scenes[static_cast<size_t>(i)].get(), expected.get()),
          "");
    }
  }
}

// ---- sceneoverlay --------------------------------------------------------------------------

struct Box {
  int x, y, w, h;
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr int kSmallWidth = 64, kSmallHeight = 48;
// Boxes on even pixels, so that subsampled chroma lies wholly inside or outside them.
constexpr Box kBoxes[] = {{8, 8, 20, 16}, {36, 24, 20, 20}};

// Adds a scene meta the way code outside the plugin can: through the registered names.
void AddSceneMeta(GstBuffer *buffer, Scene &scene, const GstSceneView &view) {
  auto *meta = reinterpret_cast<GstSceneMeta *>(
      gst_buffer_add_meta(buffer, gst_meta_get_info("GstSceneMeta"), nullptr));
  ASSERT_NE(meta, nullptr);
  meta->scene = scene_ref(scene.get());
  meta->view = view;
}

// The boxes as a scene in pixel units (view 64 x 48), with a "Car" label, and moving.
Scene BoxesScene(bool moving) {
  std::vector<ObjectSpec> objects;
  for (int i = 0; i < 2; ++i) {
    const Box &b = kBoxes[i];
    objects.push_back({i + 1, static_cast<double>(b.x), static_cast<double>(b.y),
                       static_cast<double>(b.w), static_cast<double>(b.h), "Car", 0.9f,
                       moving ? std::optional(std::make_pair(30.0, 0.0)) : std::nullopt});
  }
  return MakeScene(kStart, objects, 4);
}

// Bytes of the frame's planes that differ, each counted as inside a box or outside all.
struct Changes {
  int inside[2] = {0, 0};
  int outside = 0;
};

Changes CompareFrames(const GstVideoInfo &info, GstBuffer *before, GstBuffer *after) {
  Changes changes;
  GstVideoFrame a, b;
  EXPECT_TRUE(gst_video_frame_map(&a, const_cast<GstVideoInfo *>(&info), before, GST_MAP_READ));
  EXPECT_TRUE(gst_video_frame_map(&b, const_cast<GstVideoInfo *>(&info), after, GST_MAP_READ));
  const GstVideoFormatInfo *format = info.finfo;
  for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&a); ++plane) {
    guint component = 0;
    while (GST_VIDEO_FORMAT_INFO_PLANE(format, component) != plane) ++component;
    const int pstride = GST_VIDEO_FRAME_COMP_PSTRIDE(&a, component);
    const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&a, component);
    const int bytes = GST_VIDEO_FRAME_COMP_WIDTH(&a, component) * pstride;
    for (int row = 0; row < rows; ++row) {
      const auto *pa = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&a, plane)) +
                       row * GST_VIDEO_FRAME_PLANE_STRIDE(&a, plane);
      const auto *pb = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&b, plane)) +
                       row * GST_VIDEO_FRAME_PLANE_STRIDE(&b, plane);
      for (int byte = 0; byte < bytes; ++byte) {
        if (pa[byte] == pb[byte]) continue;
        const int x = (byte / pstride) << GST_VIDEO_FORMAT_INFO_W_SUB(format, component);
        const int y = row << GST_VIDEO_FORMAT_INFO_H_SUB(format, component);
        if (kBoxes[0].contains(x, y)) {
          ++changes.inside[0];
        } else if (kBoxes[1].contains(x, y)) {
          ++changes.inside[1];
        } else {
          ++changes.outside;
        }
      }
    }
  }
  gst_video_frame_unmap(&a);
  gst_video_frame_unmap(&b);
  return changes;
}

TEST(SceneOverlay, ChangesPixelsInsideTheBoxesOnly) {
  for (const char *format : {"RGBx", "BGRx", "I420", "NV12"}) {
    for (const bool from_meta : {true, false}) {
      SCOPED_TRACE(std::string(format) + (from_meta ? " scene meta" : " ROI metas"));
      GstVideoInfo info;
      gst_video_info_set_format(&info, gst_video_format_from_string(format), kSmallWidth,
                                kSmallHeight);
      // A grey picture with a little texture, so that no colour happens to match the lines.
      GstBuffer *picture = gst_buffer_new_allocate(nullptr, info.size, nullptr);
      {
        GstMapInfo map;
        gst_buffer_map(picture, &map, GST_MAP_WRITE);
        for (gsize i = 0; i < map.size; ++i) map.data[i] = static_cast<guint8>(96 + i % 7);
        gst_buffer_unmap(picture, &map);
      }
      Scene scene = BoxesScene(false);
      GstBuffer *input = gst_buffer_copy_deep(picture);
      if (from_meta) {
        AddSceneMeta(input, scene, {0, 0, kSmallWidth, kSmallHeight});
      } else {
        for (int i = 0; i < 2; ++i) {
          const Box &b = kBoxes[i];
          gst_buffer_add_video_region_of_interest_meta(
              input, "Car", static_cast<guint>(b.x), static_cast<guint>(b.y),
              static_cast<guint>(b.w), static_cast<guint>(b.h))
              ->id = i + 1;
        }
      }
      GST_BUFFER_PTS(input) = 0;
      const Outcome run = RunPipeline(
          std::string("appsrc name=src format=time caps=video/x-raw,format=") + format +
              ",width=64,height=48,framerate=25/1 ! sceneoverlay ! appsink name=sink sync=false",
          {"sink"}, [&](GstElement *pipeline) { PushAndEnd(pipeline, {input}); });
      ASSERT_EQ(run.error, "");
      ASSERT_EQ(run.buffers[0].size(), 1u);
      const Changes changes = CompareFrames(info, picture, run.buffers[0][0].buffer);
      EXPECT_EQ(changes.outside, 0);
      EXPECT_GT(changes.inside[0], 0);
      EXPECT_GT(changes.inside[1], 0);
      gst_buffer_unref(picture);
    }
  }
}

// ---- Renegotiation, EOS in mid-stream, errors ----------------------------------------------

// New caps in mid-stream, then EOS, and a stop in mid-stream: the ROIs follow the new size, and
// every reference to the scenes is given back (the sanitizer stage sees any other leak).
TEST(ScenePipeline, RenegotiationAndStopsLeaveNothingBehind) {
  TestRing ring;
  for (int i = 0; i < 6; ++i) ring.publish(FrameScene(i));
  TempDir dir;
  Scene own = BoxesScene(true);
  const std::string pipeline =
      "appsrc name=src format=time ! sceneattach ring-name=" + ring.name() +
      " time-offset=auto ! tee name=t ! queue ! sceneoverlay ! scenecollect location=" +
      (dir / "s-%d.area") +
      " format=area ! appsink name=sink sync=false t. ! queue ! "
      "videoconvert ! video/x-raw,format=I420 ! sceneoverlay ! fakesink";
  const auto feed = [&](GstElement *bin, bool end) {
    GstElement *src = gst_bin_get_by_name(GST_BIN(bin), "src");
    for (int i = 0; i < 6; ++i) {
      const int width = i < 3 ? 200 : 100, height = i < 3 ? 100 : 50;
      GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "BGRx", "width",
                                          G_TYPE_INT, width, "height", G_TYPE_INT, height,
                                          "framerate", GST_TYPE_FRACTION, 25, 1, nullptr);
      if (i == 0 || i == 3) g_object_set(src, "caps", caps, nullptr);
      gst_caps_unref(caps);
      GstBuffer *buffer = VideoBuffer(static_cast<size_t>(width * height * 4), i);
      AddSceneMeta(buffer, own, {0, 0, 64, 48});  // replaced by the ring's scene
      gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    }
    if (end) gst_app_src_end_of_stream(GST_APP_SRC(src));
    gst_object_unref(src);
  };
  const Outcome ended = RunPipeline(pipeline, {"sink"}, [&](GstElement *bin) { feed(bin, true); });
  ASSERT_EQ(ended.error, "");
  ASSERT_EQ(ended.buffers[0].size(), 6u);
  const auto regions = Regions(ended.buffers[0][4].buffer);
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0]->x, 14u);  // frame 4 at 14 percent of 100 pixels
  EXPECT_EQ(regions[0]->w, 30u);
  EXPECT_TRUE(g_file_test((dir / "s-5.area").c_str(), G_FILE_TEST_EXISTS));

  const Outcome stopped = RunPipeline(
      pipeline, {"sink"}, [&](GstElement *bin) { feed(bin, false); }, 2);
  ASSERT_EQ(stopped.error, "");
  EXPECT_EQ(own.get()->refcount, 1);
}

TEST(ScenePipeline, BadSettingsGiveBusErrors) {
  TempDir dir;
  WriteFile(dir / "broken.xml", "<scene><frame>", 14);
  TestRing ring;
  Scene crowd = *Scene::create(8);
  crowd.set_time(kStart);
  for (int id = 0; id < 40; ++id) {
    libscene::Object object = *crowd.add_object(id);
    object.set_box({20000, 256, 512, 512});  // at 78 percent: 250 of 320 pixels
    object.set_velocity({0, 0});
  }
  ring.publish(crowd);
  const std::string absent = "/gstscene-absent-" + std::to_string(getpid());
  const std::string video = "videotestsrc num-buffers=2 ! video/x-raw,width=320,height=240 ! ";
  const std::string from_ring =
      video + "sceneattach ring-name=" + ring.name() + " time-offset=auto ! ";
  struct Case {
    std::string pipeline;
    const char *message;
  } cases[] = {
      {video + "sceneattach ring-name=" + absent + " ! fakesink",
       "cannot open the frame ring \"/gstscene-absent-"},
      {video + "sceneattach ! fakesink", "set one of ring-name and location"},
      {video + "sceneattach ring-name=" + ring.name() + " time-offset=soon ! fakesink",
       "time-offset \"soon\" is neither a number of milliseconds nor \"auto\""},
      {video + "sceneattach location=" + (dir / "%s-%d.xml") + " ! fakesink",
       "is not a file name with at most one %d"},
      {video + "sceneattach location=" + (dir / "none-%d.xml") + " ! fakesink", "no scene file"},
      {video + "sceneattach location=" + (dir / "broken.xml") + " time-offset=auto ! fakesink",
       "broken.xml:1:"},
      {video + "sceneattach location=" + (dir / "broken.xml") + " mode=latest ! fakesink",
       "mode \"latest\" takes the newest frame of a ring"},
      {video + "scenecollect ! fakesink", "set ring-name, location or both"},
      {video + "scenecollect ring-name=" + ring.name() + " ! fakesink",
       "cannot create the frame ring"},
      {from_ring + "scenecollect ring-name=" + absent + " ring-slot-bytes=200 ! fakesink",
       "bytes does not fit the slots of 200 bytes of the frame ring"},
      {from_ring + "scenecollect location=" + (dir / "x.xml") +
           " scene-width=0 scene-height=0 ! fakesink",
       "a scene does not fit: object 39: the coordinate"},
      {from_ring + "scenecollect location=" + (dir / "no/such/dir/x.xml") + " ! fakesink",
       "cannot write"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pipeline);
    const Outcome run = RunPipeline(c.pipeline, {});
    EXPECT_NE(run.error.find(c.message), std::string::npos) << run.error;
    libscene::Ring::unlink(absent.c_str());
  }
}

}  // namespace
