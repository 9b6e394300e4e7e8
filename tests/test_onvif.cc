// The ONVIF form: exact round trips, the writer's refusals, other cameras' documents and the
// reader's refusals with their reasons and offsets.
#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/scene.h"
#include "tests/run_program.hh"
#include "tests/scene_testing.hh"

using namespace libscene::testing;

namespace {

// The whole text of a scene's ONVIF document, or "" when the writer refuses it.
std::string Write(const Scene *scene, uint32_t width = 0, uint32_t height = 0, uint32_t flags = 0) {
  const int32_t length = onvif_serialize(scene, nullptr, 0, width, height, flags);
  if (length < 0) return "";
  std::string text(static_cast<size_t>(length), '\0');
  EXPECT_EQ(
      onvif_serialize(scene, text.data(), static_cast<uint32_t>(length) + 1, width, height, flags),
      length);
  return text;
}

struct ReadResult {
  std::vector<ScenePtr> scenes;
  bool refused = false;
  OnvifError error{0, nullptr};
  int32_t fit = -1;  // onvif_reader_fit_frac_bits after a refused frame
};

// Every frame of a document, up to a refusal.
ReadResult ReadAll(const std::string &text, uint32_t frac_bits, uint32_t width = 0,
                   uint32_t height = 0) {
  ReadResult result;
  OnvifReader *reader =
      onvif_reader_create(text.data(), text.size(), frac_bits, width, height, &result.error);
  if (reader == nullptr) {
    result.refused = true;
    return result;
  }
  for (int i = 0; i < 100; ++i) {
    Scene *scene = nullptr;
    const int32_t status = onvif_reader_next(reader, &scene, &result.error);
    if (status == 1) {
      result.scenes.emplace_back(scene);
      continue;
    }
    result.refused = status < 0;
    break;
  }
  result.fit = onvif_reader_fit_frac_bits(reader);
  onvif_reader_free(reader);
  return result;
}

// The frame element of a scene's scene XML text, every value printed exactly: the compact way
// to state what a scene holds.
std::string FrameXml(const Scene *scene) {
  char text[8192];
  const int32_t length = scene_serialize(scene, text, sizeof text, 10);
  if (length < 0 || static_cast<size_t>(length) >= sizeof text) return "?";
  const std::string all(text, static_cast<size_t>(length));
  const size_t start = all.find("<frame");
  return all.substr(start, all.rfind("</scene>") - start);
}

// A random scene that the ONVIF object tree can express: deletes without parts, splits and
// merges with two parts or more.
ScenePtr ExpressibleScene(uint32_t seed, uint32_t frac_bits) {
  RandomSceneOptions options;
  options.frac_bits = frac_bits;
  options.max_events = 0;
  options.max_classes = seed % 3 == 0 ? 0 : SCENE_MAX_CLASSES;
  options.limit32 = INT32_MAX;
  ScenePtr scene = RandomScene(seed, options);
  std::mt19937 rng(seed);
  const int events = static_cast<int>(rng() % 6);
  for (int i = 0; i < events; ++i) {
    SceneEvent *event = scene_add_event(scene.get(), rng() % 3);
    if (rng() % 4 != 0) {
      const int32_t id = static_cast<int32_t>(rng() % 1000);
      scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &id, 1);
    }
    if (event->action != SCENE_ACTION_DELETE) {
      std::vector<int32_t> parts(2 + rng() % 3);
      for (int32_t &p : parts) p = static_cast<int32_t>(rng() % 1000);
      scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts.data(),
                         static_cast<int32_t>(parts.size()));
    }
  }
  return scene;
}

TEST(OnvifRoundTrip, RandomScenesComeBackEqualForEveryFractionBits) {
  // Without an image size the coordinates pass as they are; with one they go to normalized
  // coordinates in the document and back to the same pixels.
  const uint32_t sizes[][2] = {{0, 0}, {1920, 1080}, {640, 480}, {1, 3}};
  for (uint32_t seed = 0; seed < 320; ++seed) {
    const uint32_t frac_bits = seed % 16;
    ScenePtr scene = ExpressibleScene(seed, frac_bits);
    const uint32_t *size = sizes[seed / 16 % 4];
    SCOPED_TRACE("seed " + std::to_string(seed) + ", image " + std::to_string(size[0]));
    const std::string text = Write(scene.get(), size[0], size[1]);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(Write(scene.get(), size[0], size[1]), text);  // same bytes twice
    ReadResult back = ReadAll(text, frac_bits, size[0], size[1]);
    ASSERT_FALSE(back.refused) << back.error.reason << " at " << back.error.offset << "\n" << text;
    ASSERT_EQ(back.scenes.size(), 1u);
    EXPECT_TRUE(ScenesEqual(scene.get(), back.scenes[0].get())) << text;
  }
}

TEST(OnvifRoundTrip, ExtremesAndEmptyParts) {
  ScenePtr scene(scene_create(15));
  const uint64_t time = UINT64_MAX;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  const int32_t tilt = INT32_MIN;
  scene_set_prop(scene.get(), SCENE_PROP_TILT, &tilt, 1);
  SceneObject *a = scene_add_object(scene.get(), 0);
  const SceneBox box{INT16_MIN, INT16_MAX, INT16_MAX, INT16_MIN};
  scene_set_obj_prop(a, SCENE_PROP_BOX, &box, 4);
  const ScenePoint point{INT16_MAX, INT16_MIN};
  scene_set_obj_prop(a, SCENE_PROP_POLYGON, &point, 1);
  // A polygon present without points, no box: the shape's box is marked as none of the scene.
  SceneObject *b = scene_add_object(scene.get(), INT32_MAX);
  scene_set_obj_prop(b, SCENE_PROP_POLYGON, &point, 1);
  scene_set_obj_prop(b, SCENE_PROP_POLYGON, &point, 0);
  const SceneColor color{INT16_MIN, -1, 0, INT16_MIN, -1, INT16_MAX, INT16_MIN};
  scene_set_obj_prop(b, SCENE_PROP_COLOR, &color, 1);
  scene_add_object(scene.get(), 5);  // nothing but its id
  // Classes alone, with the ends of the likelihood, a type of the most bytes and one that
  // needs escaping; and classes present without candidates: an empty tt:Class.
  SceneClass classes[3] = {{"a&b<c>\"'", 1.0f}, {"", 0.0f}, {"Human", 1e-7f}};
  std::memset(classes[1].type, 'x', SCENE_CLASS_TYPE_MAX);
  scene_set_obj_prop(scene_add_object(scene.get(), 7), SCENE_PROP_CLASSES, classes, 3);
  SceneObject *unclassed = scene_add_object(scene.get(), 8);
  scene_set_obj_prop(unclassed, SCENE_PROP_CLASSES, classes, 1);
  scene_set_obj_prop(unclassed, SCENE_PROP_CLASSES, classes, 0);
  // Colour entries present without entries: an empty tt:Color.
  SceneObject *c = scene_add_object(scene.get(), 6);
  scene_set_obj_prop(c, SCENE_PROP_COLOR, &color, 1);
  scene_set_obj_prop(c, SCENE_PROP_COLOR, &color, 0);
  const std::string text = Write(scene.get());
  EXPECT_NE(text.find("UtcTime=\"584556019-04-03T14:25:51.615Z\""), std::string::npos) << text;
  EXPECT_NE(text.find("ls:holds=\"tilt\""), std::string::npos);
  EXPECT_NE(text.find("ls:box=\"false\""), std::string::npos);
  EXPECT_NE(text.find("<tt:Class><tt:Type Likelihood=\"1\">a&amp;b&lt;c&gt;&quot;'</tt:Type>"),
            std::string::npos);
  EXPECT_NE(text.find("<tt:Type Likelihood=\"1e-07\">Human</tt:Type></tt:Class>"),
            std::string::npos);
  ReadResult back = ReadAll(text, 15);
  ASSERT_EQ(back.scenes.size(), 1u) << back.error.reason;
  EXPECT_TRUE(ScenesEqual(scene.get(), back.scenes[0].get())) << text;
  // Left out on request: object 7 is then only its id.
  const std::string without = Write(scene.get(), 0, 0, ONVIF_NO_CLASSES);
  EXPECT_EQ(without.find("tt:Class"), std::string::npos);
  EXPECT_NE(without.find("<tt:Object ObjectId=\"7\"/>"), std::string::npos) << without;
}

TEST(OnvifWriter, RefusesWhatItCannotWriteAndSkipsOnRequest) {
  ScenePtr scene(scene_create(8));
  EXPECT_EQ(onvif_serialize(scene.get(), nullptr, 0, 0, 0, 0), -1);  // no time
  const uint64_t time = 0;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  EXPECT_NE(Write(scene.get()).find("<tt:Frame UtcTime=\"1970-01-01T00:00:00.000Z\"/>"),
            std::string::npos);
  EXPECT_EQ(onvif_serialize(nullptr, nullptr, 0, 0, 0, 0), -1);
  EXPECT_EQ(onvif_serialize(scene.get(), nullptr, 0, 640, 0, 0), -1);  // one dimension
  EXPECT_EQ(onvif_serialize(scene.get(), nullptr, 4, 0, 0, 0), -1);    // size without buffer
  ScenePtr wide(scene_create(32));
  scene_set_prop(wide.get(), SCENE_PROP_TIME, &time, 1);
  EXPECT_EQ(onvif_serialize(wide.get(), nullptr, 0, 0, 0, 0), -1);

  // Events the object tree cannot hold: refused, or left out with the flag.
  const int32_t one_part = 4, id = 9;
  struct Case {
    SceneEventAction action;
    int32_t parts;  // -1: a part list set and emptied again
  } const cases[] = {{SCENE_ACTION_SPLIT, 1},
                     {SCENE_ACTION_MERGE, 0},
                     {SCENE_ACTION_DELETE, 1},
                     {SCENE_ACTION_DELETE, -1},
                     {3, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    ScenePtr s(scene_copy(scene.get()));
    SceneEvent *keep = scene_add_event(s.get(), SCENE_ACTION_DELETE);
    scene_set_evt_prop(keep, SCENE_PROP_EVENT_ID, &id, 1);
    SceneEvent *event = scene_add_event(s.get(), c.action);
    if (c.parts != 0) scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, &one_part, 1);
    if (c.parts < 0) scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, &one_part, 0);
    // A merge before it in the list: the event left out stands between two written ones, and
    // the places count only those written.
    const int32_t parts[] = {1, 2};
    scene_set_evt_prop(scene_add_event(s.get(), SCENE_ACTION_MERGE), SCENE_PROP_EVENT_PARTS, parts,
                       2);
    EXPECT_EQ(onvif_serialize(s.get(), nullptr, 0, 0, 0, 0), -1);
    const std::string text = Write(s.get(), 0, 0, ONVIF_SKIP_INEXPRESSIBLE);
    EXPECT_NE(text.find("<tt:ObjectTree ls:order=\"1 0\"><tt:Merge><tt:from ObjectId=\"1\"/>"
                        "<tt:from ObjectId=\"2\"/><tt:to/></tt:Merge><tt:Delete ObjectId=\"9\"/>"
                        "</tt:ObjectTree>"),
              std::string::npos)
        << text;
    ReadResult back = ReadAll(text, 8);
    ASSERT_EQ(back.scenes.size(), 1u) << back.error.reason;
    // The scene without the event left out.
    ScenePtr written(scene_copy(scene.get()));
    scene_set_evt_prop(scene_add_event(written.get(), SCENE_ACTION_DELETE), SCENE_PROP_EVENT_ID,
                       &id, 1);
    scene_set_evt_prop(scene_add_event(written.get(), SCENE_ACTION_MERGE), SCENE_PROP_EVENT_PARTS,
                       parts, 2);
    EXPECT_TRUE(ScenesEqual(written.get(), back.scenes[0].get())) << text;
  }
}

// tt:Speed counts metres per second: written only when the caller says what the scene's
// velocity unit is in m/s; the vector itself is always in ls:Velocity.
TEST(OnvifWriter, WritesTheSpeedOnlyInMetresPerSecond) {
  ScenePtr scene(scene_create(0));
  const uint64_t time = 0;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  const SceneVelocity v{3, -4};
  scene_set_obj_prop(scene_add_object(scene.get(), 1), SCENE_PROP_VELOCITY, &v, 2);
  const std::string velocity =
      "<tt:Behaviour><tt:Extension><ls:Velocity x=\"3\" y=\"-4\"/>"
      "</tt:Extension>";
  EXPECT_NE(Write(scene.get()).find(velocity + "</tt:Behaviour>"), std::string::npos);
  char text[2048];
  const int32_t length = onvif_serialize_speed(scene.get(), text, sizeof text, 0, 0, 0, 0.5);
  ASSERT_GT(length, 0);
  EXPECT_NE(std::string(text, static_cast<size_t>(length))
                .find(velocity + "<tt:Speed>2.5</tt:Speed></tt:Behaviour>"),
            std::string::npos)
      << text;
  EXPECT_EQ(onvif_serialize_speed(scene.get(), text, sizeof text, 0, 0, 0, 0),
            static_cast<int32_t>(Write(scene.get()).size()));
  for (double bad : {-1.0, std::nan(""), HUGE_VAL})
    EXPECT_EQ(onvif_serialize_speed(scene.get(), nullptr, 0, 0, 0, 0, bad), -1);
}

TEST(OnvifWriter, PrintsIntoSmallBuffersLikeTheSceneWriter) {
  ScenePtr scene = ExpressibleScene(3, 8);
  const std::string text = Write(scene.get());
  std::vector<char> buffer(text.size());
  char untouched = 'x';
  EXPECT_EQ(onvif_serialize(scene.get(), &untouched, 0, 0, 0, 0),
            static_cast<int32_t>(text.size()));
  EXPECT_EQ(untouched, 'x');
  // Every size short: the text's exact beginning and a NUL in the last byte.
  EXPECT_EQ(CheckEveryPrefix(text,
                             [&scene](char *buffer, uint32_t size) {
                               return onvif_serialize(scene.get(), buffer, size, 0, 0, 0);
                             }),
            "");
}

TEST(OnvifWriter, EventsKeepTheirOrderAndSides) {
  ScenePtr scene(scene_create(0));
  const uint64_t time = 1;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  const int32_t id = 1, parts[] = {2, 3};
  // Added delete, then merge, then split: the tree lists the split first.
  for (SceneEventAction action : {SCENE_ACTION_DELETE, SCENE_ACTION_MERGE, SCENE_ACTION_SPLIT}) {
    SceneEvent *event = scene_add_event(scene.get(), action);
    scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &id, 1);
    if (action != SCENE_ACTION_DELETE) scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts, 2);
  }
  const std::string text = Write(scene.get());
  EXPECT_NE(text.find("<tt:ObjectTree ls:order=\"2 1 0\"><tt:Split><tt:from ObjectId=\"1\"/>"
                      "<tt:to ObjectId=\"2\"/><tt:to ObjectId=\"3\"/></tt:Split><tt:Merge>"
                      "<tt:from ObjectId=\"2\"/><tt:from ObjectId=\"3\"/><tt:to ObjectId=\"1\"/>"
                      "</tt:Merge><tt:Delete ObjectId=\"1\"/></tt:ObjectTree>"),
            std::string::npos)
      << text;
}

TEST(OnvifSchema, WrittenDocumentsValidateAgainstTheSubsetSchema) {
  namespace fs = std::filesystem;
  gchar *made = g_dir_make_tmp("onvif-schema-XXXXXX", nullptr);
  ASSERT_NE(made, nullptr);
  const fs::path dir = made;
  g_free(made);
  std::vector<std::string> args = {"xmllint", "--noout", "--schema", ONVIF_SCHEMA_PATH};
  auto add = [&](const std::string &text) {
    ASSERT_FALSE(text.empty());
    args.push_back((dir / ("doc" + std::to_string(args.size()) + ".xml")).string());
    std::ofstream(args.back()) << text;
  };
  // Every fraction-bit count, with and without an image size, and random events of every
  // action and part count, the inexpressible ones left out.
  for (uint32_t seed = 0; seed < 96; ++seed) {
    RandomSceneOptions options;
    options.frac_bits = seed % 32;
    options.named_actions_only = false;
    options.event_ids = seed % 2 == 0;
    options.max_classes = seed % 4 == 0 ? 0 : 3;
    ScenePtr scene = RandomScene(seed, options);
    add(Write(scene.get(), seed % 3 == 0 ? 0 : 704, seed % 3 == 0 ? 0 : 576,
              ONVIF_SKIP_INEXPRESSIBLE));
  }
  ScenePtr pan_only(scene_create(0));
  const uint64_t time = 0;
  const int32_t pan = 7;
  scene_set_prop(pan_only.get(), SCENE_PROP_TIME, &time, 1);
  scene_set_prop(pan_only.get(), SCENE_PROP_PAN, &pan, 1);
  add(Write(pan_only.get()));
  {
    ScenePtr moving = ExpressibleScene(7, 4);
    const int32_t length = onvif_serialize_speed(moving.get(), nullptr, 0, 0, 0, 0, 0.04);
    std::string text(static_cast<size_t>(length), '\0');
    onvif_serialize_speed(moving.get(), text.data(), static_cast<uint32_t>(length) + 1, 0, 0, 0,
                          0.04);
    EXPECT_NE(text.find("<tt:Speed>"), std::string::npos);
    add(text);
  }
  // And one that must fail, so that the run shows the schema is applied.
  std::string broken = Write(pan_only.get());
  broken.replace(broken.find("UtcTime=\""), 9, "UtcTime=\"x");
  add(broken);
  const ProgramResult result = RunProgram(args);
  ASSERT_NE(result.exit_code, -1) << "xmllint did not run";
  for (size_t i = 4; i < args.size(); ++i) {
    const bool valid = result.err.find(args[i] + " validates\n") != std::string::npos;
    EXPECT_EQ(valid, i + 1 < args.size()) << args[i] << "\n" << result.err.substr(0, 2000);
  }
  fs::remove_all(dir);
}

constexpr const char kOpen[] = "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr const char kClose[] = "</tt:MetadataStream>";

std::string Stream(const std::string &body) { return kOpen + body + kClose; }
std::string Frames(const std::string &frames) {
  return Stream("<tt:VideoAnalytics>" + frames + "</tt:VideoAnalytics>");
}

TEST(OnvifReader, DocumentsOfOtherCameras) {
  struct Case {
    const char *what;
    std::string document;
    uint32_t frac_bits, width, height;
    std::vector<std::string> frames;  // each frame's scene, as scene XML
  };
  const Case cases[] = {
      {"normalized box, a class of the older form kept, vendor data skipped",
       Frames("<tt:Frame UtcTime=\"2024-03-01T12:00:00Z\"><tt:Object ObjectId=\"12\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"-0.5\" top=\"0.25\" right=\"0.5\" "
              "bottom=\"-0.75\"/><tt:CenterOfGravity x=\"0\" y=\"-0.25\"/></tt:Shape><tt:Class>"
              "<tt:ClassCandidate><tt:Type>Human</tt:Type><tt:Likelihood>0.8</tt:Likelihood>"
              "</tt:ClassCandidate></tt:Class><tt:GeoLocation lon=\"1\" lat=\"2\"/></tt:Appearance>"
              "<acme:Tracker xmlns:acme=\"urn:acme\" age=\"4\"/></tt:Object></tt:Frame>"),
       8,
       0,
       0,
       {"<frame time=\"1709294400000\"><object id=\"12\"><box x=\"-0.5\" y=\"0.25\" width=\"1\" "
        "height=\"-1\"/><class type=\"Human\" likelihood=\"0.8\"/></object></frame>"}},
      // The current form, the older one and its extension, in the camera's order; a type
      // without a likelihood is taken as certain.
      {"classes in every form on an object of nothing else",
       Frames("<tt:Frame UtcTime=\"2024-03-01T12:00:00Z\"><tt:Object ObjectId=\"4\"><tt:Appearance>"
              "<tt:Class><tt:ClassCandidate><tt:Type>Vehicle</tt:Type><tt:Likelihood> 0.25 "
              "</tt:Likelihood></tt:ClassCandidate><tt:Extension><tt:OtherTypes><tt:Type>Bike"
              "</tt:Type><tt:Likelihood>0.125</tt:Likelihood></tt:OtherTypes></tt:Extension>"
              "<tt:Type Likelihood=\"0.92\">Hu<!-- -->man</tt:Type><tt:Type>traffic light"
              "</tt:Type></tt:Class></tt:Appearance></tt:Object></tt:Frame>"),
       8,
       0,
       0,
       {"<frame time=\"1709294400000\"><object id=\"4\"><class type=\"Vehicle\" "
        "likelihood=\"0.25\"/><class type=\"Bike\" likelihood=\"0.125\"/><class type=\"Human\" "
        "likelihood=\"0.92\"/><class type=\"traffic light\" likelihood=\"1\"/></object>"
        "</frame>"}},
      {"the same box in the pixels of a 640x480 image",
       Frames("<tt:Frame UtcTime=\"2024-03-01T12:00:00Z\"><tt:Object ObjectId=\"12\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"-0.5\" top=\"0.25\" right=\"0.5\" "
              "bottom=\"-0.75\"/><tt:CenterOfGravity x=\"0\" y=\"-0.25\"/></tt:Shape>"
              "</tt:Appearance></tt:Object></tt:Frame>"),
       2,
       640,
       480,
       {"<frame time=\"1709294400000\"><object id=\"12\"><box x=\"160\" y=\"180\" width=\"320\" "
        "height=\"240\"/></object></frame>"}},
      {"two frames, a pixel transformation, offsets and fractions of UtcTime",
       Frames("<tt:Frame UtcTime=\"2024-03-01T13:00:00.5+01:00\"><tt:Transformation>"
              "<tt:Translate x=\"-1.0\" y=\"-1.0\"/><tt:Scale x=\"0.00625\" y=\"0.0125\"/>"
              "</tt:Transformation><tt:Object ObjectId=\"3\"><tt:Appearance><tt:Shape>"
              "<tt:BoundingBox left=\"20\" top=\"40\" right=\"100\" bottom=\"120\"/>"
              "<tt:CenterOfGravity x=\"60\" y=\"80\"/><tt:Polygon><tt:Point x=\"20\" y=\"40\"/>"
              "<tt:Point x=\"100\" y=\"40\"/><tt:Point x=\"60\" y=\"120\"/></tt:Polygon>"
              "</tt:Shape></tt:Appearance></tt:Object></tt:Frame>"
              "<tt:Frame UtcTime=\"2024-02-29T23:30:00.123456-00:30\"/>"),
       8,
       0,
       0,
       {"<frame time=\"1709294400500\"><object id=\"3\"><box x=\"-0.875\" y=\"-0.5\" "
        "width=\"0.5\" height=\"1\"/><polygon><point x=\"-0.875\" y=\"-0.5\"/><point x=\"-0.375\" "
        "y=\"-0.5\"/><point x=\"-0.625\" y=\"0.5\"/></polygon></object></frame>",
        "<frame time=\"1709251200123\"/>"}},
      {"an appearance transformation after the frame's, another prefix, PTZ of another space",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<m:MetadataStream "
       "xmlns:m=\"http://www.onvif.org/ver10/schema\">\n <m:VideoAnalytics>\n  <m:Frame "
       "UtcTime=\"1970-01-01T00:00:01\">\n   <m:PTZStatus><m:Position><m:PanTilt x=\"0.25\" "
       "y=\"-0.5\" space=\"http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace\"/>"
       "<m:Zoom x=\"1\"/></m:Position><m:MoveStatus><m:PanTilt>IDLE</m:PanTilt></m:MoveStatus>"
       "<m:UtcTime>1970-01-01T00:00:01Z</m:UtcTime></m:PTZStatus>\n   <m:Transformation>"
       "<m:Scale x=\"0.5\" y=\"0.5\"/></m:Transformation>\n   <m:Object ObjectId=\"1\">"
       "<m:Appearance><m:Transformation><m:Translate x=\"1\" y=\"1\"/></m:Transformation>"
       "<m:Shape><m:BoundingBox left=\"0\" top=\"0\" right=\"1\" bottom=\"1\"/>"
       "<m:CenterOfGravity x=\"0.5\" y=\"0.5\"/></m:Shape></m:Appearance></m:Object>\n  "
       "</m:Frame>\n </m:VideoAnalytics>\n</m:MetadataStream>\n",
       4,
       0,
       0,
       {"<frame time=\"1000\" pan=\"0.25\" tilt=\"-0.5\" zoom=\"1\"><object id=\"1\"><box "
        "x=\"0.5\" y=\"0.5\" width=\"0.5\" height=\"0.5\"/></object></frame>"}},
      {"colour clusters: YCbCr kept, RGB converted, other spaces left out, weight and "
       "covariance optional",
       "<MetadataStream xmlns=\"http://www.onvif.org/ver10/schema\"><VideoAnalytics><Frame "
       "UtcTime=\"2000-01-01T00:00:00.000Z\"><Object ObjectId=\"0\"><Appearance><Color>"
       "<ColorCluster><Color X=\"100\" Y=\"20\" Z=\"-30\"/><Weight>0.25</Weight><Covariance "
       "XX=\"4\" YY=\"9\" ZZ=\"0.25\"/></ColorCluster><ColorCluster><Color X=\"100\" Y=\"0\" "
       "Z=\"0\" Colorspace=\"http://www.onvif.org/ver10/colorspace/RGB\"/></ColorCluster>"
       "<ColorCluster><Color X=\"5000\" Y=\"6\" Z=\"7\" "
       "Colorspace=\"http://www.onvif.org/ver10/colorspace/HSV\"/></ColorCluster>"
       "<ColorCluster><Color X=\"5\" Y=\"6\" Z=\"7\"/></ColorCluster></Color></Appearance>"
       "<Behaviour><Speed>3</Speed></Behaviour></Object></Frame></VideoAnalytics>"
       "</MetadataStream>",
       4,
       0,
       0,
       {"<frame time=\"946684800000\"><object id=\"0\"><colorYCbCr y=\"100\" cb=\"20\" "
        "cr=\"-30\" yDev=\"2\" cbDev=\"3\" crDev=\"0.5\" coverage=\"0.25\"/><colorYCbCr "
        "y=\"29.875\" cb=\"-16.875\" cr=\"50\" yDev=\"0\" cbDev=\"0\" crDev=\"0\" "
        "coverage=\"0\"/><colorYCbCr y=\"5\" cb=\"6\" cr=\"7\" yDev=\"0\" cbDev=\"0\" "
        "crDev=\"0\" coverage=\"0\"/></object></frame>"}},
      // The frame's colour space is that of every colour without one of its own; a covariance
      // of RGB goes through the same matrix (channels fully correlated: grey noise only).
      {"a frame in RGB",
       Frames("<tt:Frame UtcTime=\"2000-01-01T00:00:00Z\" Colorspace=\"RGB\"><tt:Object "
              "ObjectId=\"1\"><tt:Appearance><tt:Color><tt:ColorCluster><tt:Color X=\"255\" "
              "Y=\"255\" Z=\"255\"/><tt:Covariance XX=\"4\" YY=\"4\" ZZ=\"4\" XY=\"4\" "
              "XZ=\"4\" YZ=\"4\"/></tt:ColorCluster><tt:ColorCluster><tt:Color X=\"1\" Y=\"2\" "
              "Z=\"3\" Colorspace=\"http://www.onvif.org/ver10/colorspace/YCbCr\"/>"
              "</tt:ColorCluster></tt:Color></tt:Appearance></tt:Object></tt:Frame>"),
       4,
       0,
       0,
       {"<frame time=\"946684800000\"><object id=\"1\"><colorYCbCr y=\"255\" cb=\"0\" "
        "cr=\"0\" yDev=\"2\" cbDev=\"0\" crDev=\"0\" coverage=\"0\"/><colorYCbCr y=\"1\" "
        "cb=\"2\" cr=\"3\" yDev=\"0\" cbDev=\"0\" crDev=\"0\" coverage=\"0\"/></object>"
        "</frame>"}},
      // UUIDs stand for the ObjectId they came with, or for ids of their own counted down from
      // 2^31 - 1 past the ObjectIds read, the same in every frame, whatever their case.
      {"objects and parts given by UUID",
       Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"2147483647\"/>"
              "<tt:Object UUID=\"aa-1\"/><tt:Object ObjectId=\"5\" UUID=\"bb-2\"/><tt:ObjectTree>"
              "<tt:Merge><tt:from UUID=\"AA-1\"/><tt:from UUID=\" bb-2 \"/><tt:to UUID=\"cc-3\"/>"
              "</tt:Merge></tt:ObjectTree></tt:Frame><tt:Frame UtcTime=\"2024-01-01T00:00:01Z\">"
              "<tt:Object UUID=\"cc-3\"/><tt:ObjectTree><tt:Delete UUID=\"aa-1\"/>"
              "</tt:ObjectTree></tt:Frame>"),
       0,
       0,
       0,
       {"<frame time=\"1704067200000\"><object id=\"2147483647\"/><object id=\"2147483646\"/>"
        "<object id=\"5\"/><merge id=\"2147483645\"><part id=\"5\"/><part "
        "id=\"2147483646\"/></merge></frame>",
        "<frame time=\"1704067201000\"><object id=\"2147483645\"/><delete "
        "id=\"2147483646\"/></frame>"}},
      {"an object tree in document order, a rename left out, a delete without id",
       Frames(
           "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:ObjectTree><tt:Rename><tt:from "
           "ObjectId=\"1\"/><tt:to ObjectId=\"2\"/></tt:Rename><tt:Split><tt:from "
           "ObjectId=\"5\"/><tt:to ObjectId=\"6\"/><tt:to ObjectId=\"7\"/></tt:Split><tt:Merge>"
           "<tt:from ObjectId=\"8\"/><tt:from ObjectId=\"9\"/><tt:to ObjectId=\"10\"/></tt:Merge>"
           "<tt:Delete ObjectId=\"11\"/><tt:Delete/></tt:ObjectTree></tt:Frame>"),
       0,
       0,
       0,
       {"<frame time=\"1704067200000\"><split id=\"5\"><part id=\"7\"/><part id=\"6\"/>"
        "</split><merge id=\"10\"><part id=\"9\"/><part id=\"8\"/></merge><delete "
        "id=\"11\"/><delete/></frame>"}},
      {"frames in two tt:VideoAnalytics, prefixes declared where they are used",
       "<a:MetadataStream "
       "xmlns:a=\"http://www.onvif.org/ver10/schema\"><a:VideoAnalytics><b:Frame "
       "xmlns:b=\"http://www.onvif.org/ver10/schema\" UtcTime=\"1970-01-01T00:00:00Z\">"
       "<b:Object ObjectId=\"1\"/></b:Frame></a:VideoAnalytics><a:VideoAnalytics><a:Frame "
       "xmlns:a=\"urn:not-onvif\" UtcTime=\"x\"/><Frame "
       "xmlns=\"http://www.onvif.org/ver10/schema\" "
       "UtcTime=\"1970-01-01T00:00:02Z\"/></a:VideoAnalytics></a:MetadataStream>",
       8,
       0,
       0,
       {"<frame time=\"0\"><object id=\"1\"/></frame>", "<frame time=\"2000\"/>"}},
      {"a stream with no frame and other content",
       Stream("<tt:PTZ/><tt:Event><wsnt:NotificationMessage "
              "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"/></tt:Event><tt:VideoAnalytics/>"),
       8,
       0,
       0,
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ReadResult result = ReadAll(c.document, c.frac_bits, c.width, c.height);
    ASSERT_FALSE(result.refused) << result.error.reason << " at " << result.error.offset;
    ASSERT_EQ(result.scenes.size(), c.frames.size());
    for (size_t i = 0; i < c.frames.size(); ++i) {
      EXPECT_EQ(FrameXml(result.scenes[i].get()), c.frames[i]);
    }
  }
}

TEST(OnvifReader, RefusesWrongTextWithReasonAndOffset) {
  struct Case {
    std::string document;
    const char *reason;
    OnvifErrorCode code;
    const char *at;  // the text at the offset reported; nullptr for offset 0
    uint32_t frac_bits = 8;
    int32_t fit = -1;  // the fraction bits that would fit the value refused
  };
  const auto in_object = [](const std::string &appearance) {
    return "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\"><tt:Appearance>" +
           appearance + "</tt:Appearance></tt:Object></tt:Frame>";
  };
  std::string seventeen_types;
  for (int i = 0; i < 17; ++i) seventeen_types += "<tt:Type>" + std::to_string(i) + "</tt:Type>";
  const std::string good_box =
      "<tt:Shape><tt:BoundingBox left=\"0\" top=\"0\" right=\"1\" bottom=\"1\"/>"
      "<tt:CenterOfGravity x=\"0\" y=\"0\"/></tt:Shape>";
  const Case cases[] = {
      {"<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:VideoAnalytics>",
       "document ends inside markup or an element", ONVIF_ERROR_NOT_WELL_FORMED, nullptr},
      {"<?xml version=\"1.0\"?>\n<!-- a -->\n<tt:MetadataStream xmlns:tt=\"urn:other\"/>",
       "the root element is not tt:MetadataStream", ONVIF_ERROR_ROOT_NAME, "<tt:MetadataStream"},
      {"\n<scene><frame time=\"1\"/></scene>", "the root element is not tt:MetadataStream",
       ONVIF_ERROR_ROOT_NAME, "<scene>"},
      {Frames("<tt:Frame UtcTime=\"1\"/><tt:Frame/>"),
       "UtcTime is not an xs:dateTime from 1970 on within 64-bit milliseconds",
       ONVIF_ERROR_BAD_UTC_TIME, "<tt:Frame"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"/><tt:Frame utctime=\"x\"/>"),
       "a tt:Frame has no UtcTime", ONVIF_ERROR_NO_UTC_TIME, "<tt:Frame utctime"},
      {Frames("<tt:Frame UtcTime=\"1969-12-31T23:59:59.999Z\"/>"),
       "UtcTime is not an xs:dateTime from 1970 on within 64-bit milliseconds",
       ONVIF_ERROR_BAD_UTC_TIME, "<tt:Frame"},
      {Frames("<tt:Frame UtcTime=\"2023-02-29T00:00:00Z\"/>"),
       "UtcTime is not an xs:dateTime from 1970 on within 64-bit milliseconds",
       ONVIF_ERROR_BAD_UTC_TIME, "<tt:Frame"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\"/>"
              "<tt:Object/></tt:Frame>"),
       "a tt:Object has no ObjectId", ONVIF_ERROR_NO_OBJECT_ID, "<tt:Object/>"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"-1\"/>"
              "</tt:Frame>"),
       "an ObjectId is not an integer from 0 to 2147483647", ONVIF_ERROR_BAD_OBJECT_ID,
       "<tt:Object"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"2147483648\"/>"
              "</tt:Frame>"),
       "an ObjectId is not an integer from 0 to 2147483647", ONVIF_ERROR_BAD_OBJECT_ID,
       "<tt:Object"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"4\"/>"
              "<!-- <tt:Object ObjectId=\"4\"/> --><tt:Object ObjectId=\"4\"/></tt:Frame>"),
       "two tt:Object elements of a frame share an ObjectId", ONVIF_ERROR_DUPLICATE_OBJECT,
       "<tt:Object ObjectId=\"4\"/></"},
      // Markup that holds a '<' does not count as a start tag when the offset is looked for.
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><?note <tt:Object?><![CDATA[<tt:Object "
              "ObjectId=\"1\"/>]]><tt:Object ObjectId=\"x\"/></tt:Frame>"),
       "an ObjectId is not an integer from 0 to 2147483647", ONVIF_ERROR_BAD_OBJECT_ID,
       "<tt:Object ObjectId=\"x\""},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"0\" top=\"0\" right=\"1\"/>"
              "</tt:Shape></tt:Appearance></tt:Object></tt:Frame>"),
       "an element lacks a coordinate or colour attribute", ONVIF_ERROR_MISSING_NUMBER,
       "<tt:BoundingBox"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"0\" top=\"1,5\" right=\"1\" "
              "bottom=\"2\"/></tt:Shape></tt:Appearance></tt:Object></tt:Frame>"),
       "a number is not a finite xs:float", ONVIF_ERROR_NOT_A_NUMBER, "<tt:BoundingBox"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"NaN\" top=\"0\" right=\"1\" "
              "bottom=\"2\"/></tt:Shape></tt:Appearance></tt:Object></tt:Frame>"),
       "a number is not a finite xs:float", ONVIF_ERROR_NOT_A_NUMBER, "<tt:BoundingBox"},
      // 128 is beyond the 16 bits of a box edge with 8 fraction bits.
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"128\" top=\"0\" right=\"1\" "
              "bottom=\"2\"/></tt:Shape></tt:Appearance></tt:Object></tt:Frame>"),
       "a value does not fit its fixed-point field", ONVIF_ERROR_DOES_NOT_FIT, "<tt:BoundingBox", 8,
       7},
      // A colour of 255 fits with 7 fraction bits, not with 8.
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance><tt:Color><tt:ColorCluster><tt:Color X=\"255\" Y=\"0\" Z=\"0\"/>"
              "</tt:ColorCluster></tt:Color></tt:Appearance></tt:Object></tt:Frame>"),
       "a value does not fit its fixed-point field", ONVIF_ERROR_DOES_NOT_FIT, "<tt:Color X", 8, 7},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\">"
              "<tt:Appearance>" +
              good_box +
              "<tt:Color><tt:ColorCluster><tt:Color X=\"1\" "
              "Y=\"0\" Z=\"0\"/><tt:Weight>much</tt:Weight></tt:ColorCluster></tt:Color>"
              "</tt:Appearance></tt:Object></tt:Frame>"),
       "a number is not a finite xs:float", ONVIF_ERROR_NOT_A_NUMBER, "<tt:Weight"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:PTZStatus><tt:Position>"
              "<tt:Zoom x=\"1e10\"/></tt:Position></tt:PTZStatus></tt:Frame>"),
       "a value does not fit its fixed-point field", ONVIF_ERROR_DOES_NOT_FIT, "<tt:Zoom"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:ObjectTree><tt:Split><tt:from "
              "ObjectId=\"1\"/></tt:Split></tt:ObjectTree></tt:Frame>"),
       "a tt:Split needs one tt:from and at least one tt:to", ONVIF_ERROR_BAD_SPLIT, "<tt:Split"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:ObjectTree><tt:Merge><tt:from "
              "ObjectId=\"1\"/><tt:to ObjectId=\"2\"/><tt:to ObjectId=\"3\"/></tt:Merge>"
              "</tt:ObjectTree></tt:Frame>"),
       "a tt:Merge needs at least one tt:from and one tt:to", ONVIF_ERROR_BAD_MERGE, "<tt:Merge"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:ObjectTree><tt:Split><tt:from "
              "ObjectId=\"1\"/><tt:to/></tt:Split></tt:ObjectTree></tt:Frame>"),
       "a part of a tt:Split or tt:Merge has no ObjectId", ONVIF_ERROR_NO_PART_ID, "<tt:to/>"},
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:ObjectTree "
              "xmlns:ls=\"urn:libscene:onvif:1\" ls:order=\"0 0\"><tt:Delete/><tt:Delete/>"
              "</tt:ObjectTree></tt:Frame>"),
       "ls:order is not an order of the frame's events", ONVIF_ERROR_BAD_ORDER, "<tt:ObjectTree"},
      // Candidates a scene cannot hold.
      {Frames(in_object("<tt:Class><tt:Type Likelihood=\"1.5\">Human</tt:Type></tt:Class>")),
       "a class is not a type of 1 to 63 bytes without control characters with a likelihood "
       "from 0 to 1",
       ONVIF_ERROR_BAD_CLASS, "<tt:Type"},
      {Frames(in_object("<tt:Class><tt:ClassCandidate><tt:Likelihood>1</tt:Likelihood>"
                        "</tt:ClassCandidate></tt:Class>")),
       "a class is not a type of 1 to 63 bytes without control characters with a likelihood "
       "from 0 to 1",
       ONVIF_ERROR_BAD_CLASS, "<tt:ClassCandidate"},
      {Frames(in_object("<tt:Class><tt:Type>" + std::string(64, 'x') + "</tt:Type></tt:Class>")),
       "a class is not a type of 1 to 63 bytes without control characters with a likelihood "
       "from 0 to 1",
       ONVIF_ERROR_BAD_CLASS, "<tt:Type"},
      {Frames(in_object("<tt:Class><tt:Type>Hu\nman</tt:Type></tt:Class>")),
       "a class is not a type of 1 to 63 bytes without control characters with a likelihood "
       "from 0 to 1",
       ONVIF_ERROR_BAD_CLASS, "<tt:Type"},
      {Frames(in_object("<tt:Class><tt:Type Likelihood=\"high\">Human</tt:Type></tt:Class>")),
       "a number is not a finite xs:float", ONVIF_ERROR_NOT_A_NUMBER, "<tt:Type"},
      {Frames(in_object("<tt:Class><tt:ClassCandidate><tt:Type>Human</tt:Type><tt:Likelihood>"
                        "x</tt:Likelihood></tt:ClassCandidate></tt:Class>")),
       "a number is not a finite xs:float", ONVIF_ERROR_NOT_A_NUMBER, "<tt:Likelihood"},
      {Frames(in_object("<tt:Class>" + seventeen_types + "</tt:Class>")),
       "an object holds more than 16 classes", ONVIF_ERROR_TOO_MANY, "<tt:Type>16"},
      // A reader in one pass cannot apply a transformation to coordinates read before it.
      {Frames("<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\"/>"
              "<tt:Transformation><tt:Scale x=\"2\" y=\"2\"/></tt:Transformation></tt:Frame>"),
       "a tt:Transformation follows coordinates that it applies to",
       ONVIF_ERROR_LATE_TRANSFORMATION, "<tt:Transformation"},
      {Frames(
           "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"><tt:Object ObjectId=\"1\"><tt:Appearance>" +
           good_box + "<tt:Transformation/></tt:Appearance></tt:Object></tt:Frame>"),
       "a tt:Transformation follows coordinates that it applies to",
       ONVIF_ERROR_LATE_TRANSFORMATION, "<tt:Transformation"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.document);
    ReadResult result = ReadAll(c.document, c.frac_bits);
    ASSERT_TRUE(result.refused);
    ASSERT_NE(result.error.reason, nullptr);
    EXPECT_STREQ(result.error.reason, c.reason);
    EXPECT_EQ(onvif_error_code(&result.error), c.code);
    EXPECT_EQ(result.fit, c.fit);
    const size_t offset = c.at == nullptr ? 0 : c.document.find(c.at);
    if (c.at == nullptr) {
      EXPECT_LE(result.error.offset, c.document.size());
    } else {
      EXPECT_EQ(result.error.offset, offset);
    }
  }
}

TEST(OnvifReader, FramesBeforeARefusalAreHandedOutAndArgumentsAreChecked) {
  const std::string text = Frames(
      "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"/><tt:Frame/>"
      "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\"/>");
  ReadResult result = ReadAll(text, 8);
  EXPECT_EQ(result.scenes.size(), 1u);
  EXPECT_TRUE(result.refused);
  OnvifError error{0, nullptr};
  EXPECT_EQ(onvif_reader_create(text.data(), text.size(), 32, 0, 0, &error), nullptr);
  EXPECT_EQ(onvif_error_code(&error), ONVIF_ERROR_BAD_ARGUMENT);
  EXPECT_EQ(onvif_error_code(nullptr), -1);
  const OnvifError foreign{0, "a number is not a finite xs:float"};  // a copy is not the reason
  EXPECT_EQ(onvif_error_code(&foreign), -1);
  EXPECT_EQ(onvif_reader_create(text.data(), text.size(), 8, 640, 0, nullptr), nullptr);
  EXPECT_EQ(onvif_reader_create(nullptr, 0, 8, 0, 0, nullptr), nullptr);
  // A NUL inside the given length is refused where it stands.
  const std::string with_nul = std::string(kOpen) + '\0' + kClose;
  EXPECT_EQ(onvif_reader_create(with_nul.data(), with_nul.size(), 8, 0, 0, &error), nullptr);
  EXPECT_EQ(error.offset, std::strlen(kOpen));
  EXPECT_EQ(onvif_error_code(&error), ONVIF_ERROR_NOT_WELL_FORMED);
  Scene *scene = nullptr;
  EXPECT_EQ(onvif_reader_next(nullptr, &scene, nullptr), -1);
  onvif_reader_free(nullptr);
  // The reader holds the frames, not the text: the caller may release it at once.
  auto copy = std::make_unique<std::string>(Frames("<tt:Frame UtcTime=\"1970-01-01T00:00:01Z\"/>"));
  OnvifReader *reader = onvif_reader_create(copy->data(), copy->size(), 8, 0, 0, nullptr);
  ASSERT_NE(reader, nullptr);
  copy.reset();
  ASSERT_EQ(onvif_reader_next(reader, &scene, nullptr), 1);
  EXPECT_EQ(scene->time, 1000u);
  scene_unref(scene);
  onvif_reader_free(reader);
}

TEST(OnvifReader, UtcTimeForms) {
  struct Case {
    const char *text;
    uint64_t ms;  // UINT64_MAX: refused
  } const cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:00:00.1Z", 100},
      {"1970-01-01T00:00:00.98765Z", 987},
      {"1970-01-01T01:00:00+01:00", 0},
      {"1970-01-01T00:00:00-00:01", 60000},
      {"2000-02-29T12:00:00", 951825600000},
      {"1999-12-31T24:00:00Z", 946684800000},
      {" 2024-01-01T00:00:00Z\n", 1704067200000},
      {"12024-01-01T00:00:00Z", 317273587200000},
      {"1970-01-01T00:00:00+00:01", UINT64_MAX},
      {"1970-01-01T00:00:60Z", UINT64_MAX},
      {"1900-02-29T00:00:00Z", UINT64_MAX},
      {"1999-12-31T24:00:01Z", UINT64_MAX},
      {"2024-1-01T00:00:00Z", UINT64_MAX},
      {"02024-01-01T00:00:00Z", UINT64_MAX},
      {"2024-01-01T00:00:00.Z", UINT64_MAX},
      {"2024-01-01T00:00:00Z junk", UINT64_MAX},
      {"2024-01-01T00:00:00+15:00", UINT64_MAX},
      {"584556019-04-03T14:25:51.616Z", UINT64_MAX},  // one past 2^64 - 1 milliseconds
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    ReadResult result = ReadAll(Frames(std::string("<tt:Frame UtcTime=\"") + c.text + "\"/>"), 0);
    if (c.ms == UINT64_MAX) {
      EXPECT_TRUE(result.refused);
      continue;
    }
    ASSERT_EQ(result.scenes.size(), 1u) << result.error.reason;
    EXPECT_EQ(result.scenes[0]->time, c.ms);
  }
}

}  // namespace
