// The scene XML form: the serializer's text, the deserializer's checks and lines, number
// conversions, round trips and hostile documents.
#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"
#include "tests/class_cases.hh"
#include "tests/scene_testing.hh"
#include "tests/stderr_capture.hh"

using libscene::detail::prop_bit;

using namespace libscene::testing;

// The reader takes its temporary arrays with g_try_malloc_n. This definition in the test binary
// receives the library's calls and refuses one of them on request, as a heap that cannot give
// the block would: the call that brings a positive countdown to 0. It is exported so that the
// library binds to it.
namespace {
int g_refuse_countdown = 0;
std::atomic<bool> g_refuse_blocks{false};  // every g_try_malloc fails while set
}  // namespace

extern "C" __attribute__((visibility("default"))) gpointer g_try_malloc_n(gsize n_blocks,
                                                                          gsize n_block_bytes) {
  static const auto real =
      reinterpret_cast<gpointer (*)(gsize, gsize)>(dlsym(RTLD_NEXT, "g_try_malloc_n"));
  if (g_refuse_countdown > 0 && --g_refuse_countdown == 0) return nullptr;
  return real(n_blocks, n_block_bytes);
}

extern "C" __attribute__((visibility("default"))) gpointer g_try_malloc(gsize n_bytes) {
  static const auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_try_malloc"));
  return g_refuse_blocks ? nullptr : real(n_bytes);
}

namespace {

constexpr const char kHeader[] =
    "<?xml version=\"1.0\"?><scene xmlns=\"urn:libscene:scene:1\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"vanu.xsd\">";

// A document around the children of a frame whose time is 1.
std::string Frame(const std::string &children) {
  return "<scene><frame time=\"1\">" + children + "</frame></scene>";
}

// An object with a complete box, around further children.
std::string Object(const std::string &id, const std::string &children = "") {
  return "<object id=\"" + id + "\"><box x=\"1\" y=\"2\" width=\"3\" height=\"4\"/>" + children +
         "</object>";
}

constexpr const char kColor[] =
    "y=\"1\" cb=\"2\" cr=\"3\" yDev=\"4\" cbDev=\"5\" crDev=\"6\" coverage=\"7\"";

struct Read {
  ScenePtr scene;
  std::string lines;  // what the call wrote on stderr
};

Read Deserialize(const char *text, uint32_t frac_bits = 8) {
  Read read;
  read.lines = libscene::testing::StderrCapture().run(
      [&] { read.scene.reset(scene_deserialize(text, frac_bits)); });
  return read;
}

Read Deserialize(const std::string &text, uint32_t frac_bits = 8) {
  return Deserialize(text.c_str(), frac_bits);
}

std::string Serialize(const Scene *scene, uint32_t precision = 10) {
  const int32_t length = scene_serialize(scene, nullptr, 0, precision);
  if (length < 0) return "(failed)";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  EXPECT_EQ(scene_serialize(scene, text.data(), static_cast<uint32_t>(text.size()), precision),
            length);
  text.resize(static_cast<size_t>(length));
  return text;
}

// The element names of a text in document order.
std::vector<std::string> Elements(const std::string &text) {
  std::vector<std::string> names;
  static const std::regex open_tag("<([A-Za-z][A-Za-z0-9:]*)");
  for (std::sregex_iterator it(text.begin(), text.end(), open_tag), end; it != end; ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

int32_t PanOf(const Read &read) {
  const int32_t *pan = nullptr;
  EXPECT_EQ(scene_get_prop(read.scene.get(), SCENE_PROP_PAN, &pan), 1) << read.lines;
  return pan != nullptr ? *pan : INT32_MIN + 1;
}

// The reference of the fixed-point rule, on strtod of the C locale: the double scaled and
// rounded, halves away from zero, which is exact for every text here (the reader is exact for
// any decimal text; a text within 2^-22 of a half could tell the two apart).
int32_t ReferenceFixed(const char *text, uint32_t frac_bits) {
  const double d = std::strtod(text, nullptr);
  if (std::isnan(d)) return 0;
  const double r = std::round(std::ldexp(d, static_cast<int>(frac_bits % 32)));
  return static_cast<int32_t>(std::clamp(r, -2147483648.0, 2147483647.0));
}

// ---- Failure lines ------------------------------------------------------------------------

struct FailureCase {
  const char *what;
  std::string text;
  std::string lines;
};

const std::string kChildFrame = "ERROR : failed to process a child frame in scene_deserialize.\n";
const std::string kItem = "ERROR : failed to parse object item in deserialize_object.\n";

std::vector<FailureCase> FailureCases() {
  const std::string box = "ERROR : box has no \"";
  const std::string in_box = "\" attribute in deserialize_object_box.\n";
  const std::string in_color = "\" attribute in deserialize_object_color.\n";
  const std::string in_polygon = "\" attribute in deserialize_frame_child.\n";
  return {
      {"no XML", "this is not XML", "ERROR : xmlnode_parse_string failed in scene_deserialize.\n"},
      {"root of another name", "<scenes><frame time=\"1\"/></scenes>",
       "ERROR : root node name was \"scenes\" but should be \"scene\" in scene_deserialize.\n"},
      {"two frames", "<scene><frame time=\"1\"/><frame time=\"2\"/></scene>",
       "ERROR : scene_child_count was 2 but should be 1 in scene_deserialize.\n"},
      {"no frame", "<scene/>",
       "ERROR : scene_child_count was 0 but should be 1 in scene_deserialize.\n"},
      {"frame name in another case", "<scene><Frame time=\"1\"/></scene>",
       "ERROR : scene frame node name was \"Frame\" but should be \"frame\" in "
       "scene_deserialize.\n"},
      {"frame without time", "<scene><frame pan=\"1\"/></scene>",
       "ERROR : frame node has no time attribute in scene_deserialize !\n"},
      {"object without id",
       Frame("<object><box x=\"1\" y=\"1\" width=\"1\" height=\"1\"/></object>"),
       "ERROR : object node has no id attribute in deserialize_object !\n" + kChildFrame},
      {"object without children", Frame("<object id=\"1\"/>"),
       "ERROR : object_child_count == 0 but should be at least 1 in deserialize_object.\n" +
           kChildFrame},
      {"box without x", Frame("<object id=\"1\"><box y=\"1\" width=\"1\" height=\"1\"/></object>"),
       box + "x" + in_box + kItem + kChildFrame},
      {"box without y", Frame("<object id=\"1\"><box x=\"1\" width=\"1\" height=\"1\"/></object>"),
       box + "y" + in_box + kItem + kChildFrame},
      {"box without width", Frame("<object id=\"1\"><box x=\"1\" y=\"1\" height=\"1\"/></object>"),
       box + "width" + in_box + kItem + kChildFrame},
      {"box without height", Frame("<object id=\"1\"><box x=\"1\" y=\"1\" width=\"1\"/></object>"),
       box + "height" + in_box + kItem + kChildFrame},
      {"velocity without x", Frame(Object("1", "<velocity y=\"1\"/>")),
       box + "x" + in_box + kItem + kChildFrame},
      {"velocity without y", Frame(Object("1", "<velocity x=\"1\"/>")),
       box + "y" + in_box + kItem + kChildFrame},
      {"colour without y", Frame(Object("1", "<colorYCbCr cb=\"1\"/>")),
       box + "y" + in_color + kItem + kChildFrame},
      {"colour without cb", Frame(Object("1", "<colorYCbCr y=\"1\"/>")),
       box + "cb" + in_color + kItem + kChildFrame},
      {"colour without cr", Frame(Object("1", "<colorYCbCr y=\"1\" cb=\"1\"/>")),
       box + "cr" + in_color + kItem + kChildFrame},
      {"colour without yDev", Frame(Object("1", "<colorYCbCr y=\"1\" cb=\"1\" cr=\"1\"/>")),
       box + "y_dev" + in_color + kItem + kChildFrame},
      {"colour without cbDev",
       Frame(Object("1", "<colorYCbCr y=\"1\" cb=\"1\" cr=\"1\" yDev=\"1\"/>")),
       box + "cb_dev" + in_color + kItem + kChildFrame},
      {"colour without crDev",
       Frame(Object("1", "<colorYCbCr y=\"1\" cb=\"1\" cr=\"1\" yDev=\"1\" cbDev=\"1\"/>")),
       box + "cr_dev" + in_color + kItem + kChildFrame},
      {"colour without coverage",
       Frame(Object("1",
                    "<colorYCbCr y=\"1\" cb=\"1\" cr=\"1\" yDev=\"1\" cbDev=\"1\" crDev=\"1\"/>")),
       box + "coverage" + in_color + kItem + kChildFrame},
      {"point without x",
       Frame(Object("1", "<polygon><point x=\"1\" y=\"1\"/><point y=\"1\"/></polygon>")),
       "ERROR : polygon child has no \"x" + in_polygon + kItem + kChildFrame},
      {"point without y", Frame(Object("1", "<polygon><point x=\"1\"/></polygon>")),
       "ERROR : polygon child has no \"y" + in_polygon + kItem + kChildFrame},
      {"object child of another name", Frame(Object("1", "<circle/>")),
       "ERROR : Unknown child object \"circle\" encountered in deserialize_object\n" + kChildFrame},
      {"long element name", Frame(Object("1", "<" + std::string(300, 'c') + "/>")),
       "ERROR : Unknown child object \"" + std::string(300, 'c') +
           "\" encountered in deserialize_object\n" + kChildFrame},
      {"event without id", Frame("<move/>"),
       "ERROR : event node has no id attribute in deserialize_event.\n" + kChildFrame},
      {"event of another name", Frame("<move id=\"1\"/>"),
       "ERROR : UNKNOWN EVENT \"move\".\n" + kChildFrame},
      {"part without id", Frame("<split id=\"1\"><part id=\"2\"/><part/></split>"),
       "ERROR : part node has no id attribute in deserialize_event.\n" + kChildFrame},
      {"third of four objects without id",
       Frame(Object("1") + Object("2") + "<object/>" + Object("4")),
       "ERROR : object node has no id attribute in deserialize_object !\n" + kChildFrame},
      {"failure in a second object of the same id",
       Frame(Object("1") + Object("1", "<velocity x=\"1\"/>")),
       box + "y" + in_box + kItem + kChildFrame},
      {"reading stops at the first failure", Frame("<object/><move/>" + Object("1", "<circle/>")),
       "ERROR : object node has no id attribute in deserialize_object !\n" + kChildFrame},
      {"class without type", Frame(Object("1", "<class likelihood=\"1\"/>")),
       "ERROR : class has no \"type\" attribute in deserialize_object_class.\n" + kItem +
           kChildFrame},
      {"class without likelihood", Frame(Object("1", "<class type=\"Human\"/>")),
       "ERROR : class has no \"likelihood\" attribute in deserialize_object_class.\n" + kItem +
           kChildFrame},
      {"class with a bad type",
       Frame("<object id=\"1\"><class type=\"\" likelihood=\"1\"/></object>"),
       "ERROR : class has a bad \"type\" attribute in deserialize_object_class.\n" + kItem +
           kChildFrame},
      {"class with a bad likelihood",
       Frame(Object("1", "<class type=\"Human\" likelihood=\"92%\"/>")),
       "ERROR : class has a bad \"likelihood\" attribute in deserialize_object_class.\n" + kItem +
           kChildFrame},
      {"seventeen classes",
       [] {
         std::string classes;
         for (int i = 0; i < 17; ++i) classes += "<class type=\"Animal\" likelihood=\"0.01\"/>";
         return Frame(Object("1", classes));
       }(),
       "ERROR : more than 16 classes in deserialize_object_class.\n" + kItem + kChildFrame},
  };
}

TEST(SceneDeserialize, EveryFailureWritesItsLinesAndGivesNone) {
  for (const FailureCase &c : FailureCases()) {
    SCOPED_TRACE(c.what);
    const Read read = Deserialize(c.text);
    EXPECT_EQ(read.scene, nullptr);
    EXPECT_EQ(read.lines, c.lines);
  }
}

// The first array of a call holds the object identifiers; the second is the first element's.
TEST(SceneDeserialize, ArraysThatCannotBeHadFailTheDocument) {
  const std::string point = "<point x=\"1\" y=\"1\"/>";
  const struct {
    int refused_call;
    std::string text;
    std::string lines;
  } kCases[] = {
      {1, Frame(Object("1")),
       "ERROR : cannot allocate the identifiers of 1 frame children in scene_deserialize.\n" +
           kChildFrame},
      {2, Frame(Object("1", "<polygon>" + point + point + point + "</polygon>")),
       "ERROR : cannot allocate 3 points in deserialize_frame_child.\n" + kItem + kChildFrame},
      {2, Frame(Object("1", "<colorYCbCr " + std::string(kColor) + "/>")),
       "ERROR : cannot allocate 2 colour entries in deserialize_object_color.\n" + kItem +
           kChildFrame},
      {2, Frame("<split id=\"1\"><part id=\"2\"/><part id=\"3\"/></split>"),
       "ERROR : cannot allocate 2 part ids in deserialize_event.\n" + kChildFrame},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    g_refuse_countdown = c.refused_call;
    const Read read = Deserialize(c.text);
    g_refuse_countdown = 0;
    EXPECT_EQ(read.scene, nullptr);
    EXPECT_EQ(read.lines, c.lines);
    EXPECT_NE(Deserialize(c.text).scene, nullptr);
  }
}

// The lines of one document come out only after its last byte is read: a fault found early is
// held while the rest is checked, and gives way to a fault that a walk from the root meets first.
TEST(SceneDeserialize, LinesFollowTheOrderOfAWalkFromTheRoot) {
  const std::string parse = "ERROR : xmlnode_parse_string failed in scene_deserialize.\n";
  const std::string empty = "WARNING : vertices_count == 0 in deserialize_frame_child.\n";
  const std::string no_id = "ERROR : object node has no id attribute in deserialize_object !\n";
  const std::string two = "ERROR : scene_child_count was 2 but should be 1 in scene_deserialize.\n";
  const struct {
    const char *what;
    std::string text;
    std::string lines;
  } kCases[] = {
      {"a fault, then text that is not well-formed",
       "<scene><frame time=\"1\">" + Object("1", "<polygon/>") + "<object/></frame></scene><",
       parse},
      {"a fault, then a mismatched end tag deep inside",
       Frame("<object/>" + Object("2", "<polygon><point x=\"1\" y=\"1\"></polygon>")), parse},
      {"a fault in the frame, then a second root child",
       "<scene><frame time=\"1\"><object/></frame><frame/></scene>", two},
      {"a wrong frame name, then a second root child", "<scene><Frame/><x/></scene>", two},
      {"warnings, then a second root child",
       "<scene><frame time=\"1\">" + Object("1", "<polygon/>") + "</frame><x/></scene>", two},
      {"a wrong root name, then two children", "<scenes><frame/><frame/></scenes>",
       "ERROR : root node name was \"scenes\" but should be \"scene\" in scene_deserialize.\n"},
      {"warnings before a fault are kept, none after it",
       Frame(Object("1", "<polygon/>") + "<object/>" + Object("2", "<polygon/>")),
       empty + no_id + kChildFrame},
      {"a fault, then elements that would be faults too",
       Frame("<object/><move/>" + Object("3", "<circle/>") + "<split/>"), no_id + kChildFrame},
      {"a fault held with the count of what follows",
       Frame(Object("1", "<velocity x=\"1\"/>") + Object("2")),
       "ERROR : box has no \"y\" attribute in deserialize_object_box.\n" + kItem + kChildFrame},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    const Read read = Deserialize(c.text);
    EXPECT_EQ(read.scene, nullptr);
    EXPECT_EQ(read.lines, c.lines);
  }
}

// A line longer than the local buffer whose heap buffer cannot be had is written in pieces, under
// the stream's lock: readers failing at once in several threads still write whole lines.
TEST(SceneDeserialize, LongLinesStayWholeWhenTheirBufferCannotBeHad) {
  const std::string name(1000, 'c');
  const std::string text = Frame(Object("1", "<" + name + "/>"));
  const std::string line =
      "ERROR : Unknown child object \"" + name + "\" encountered in deserialize_object\n";
  constexpr int kThreads = 8, kReads = 200;
  const std::string lines = libscene::testing::StderrCapture().run([&text] {
    g_refuse_blocks = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&text] {
        for (int i = 0; i < kReads; ++i) scene_delete(scene_deserialize(text.c_str(), 8));
      });
    }
    for (std::thread &thread : threads) thread.join();
    g_refuse_blocks = false;
  });
  std::string expected;
  for (int i = 0; i < kThreads * kReads; ++i) expected += line + kChildFrame;
  // Lines of different readers may come in any order, but each is whole.
  size_t whole = 0;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = lines.find('\n', at);
    if (end == std::string::npos) break;
    const std::string one = lines.substr(at, end + 1 - at);
    whole += one == line || one == kChildFrame;
    at = end + 1;
  }
  EXPECT_EQ(lines.size(), expected.size());
  EXPECT_EQ(whole, 2u * kThreads * kReads);
}

TEST(SceneDeserialize, NoTextIsAParseFailure) {
  const Read read = Deserialize(static_cast<const char *>(nullptr));
  EXPECT_EQ(read.scene, nullptr);
  EXPECT_EQ(read.lines, "ERROR : xmlnode_parse_string failed in scene_deserialize.\n");
}

// ---- What a document gives ------------------------------------------------------------------

TEST(SceneDeserialize, FrameWithOnlyTime) {
  const Read read = Deserialize("<scene><frame time=\"42\"/></scene>", 12);
  ASSERT_NE(read.scene, nullptr);
  EXPECT_EQ(read.lines, "");
  EXPECT_EQ(read.scene->valid, prop_bit(SCENE_PROP_TIME) | prop_bit(SCENE_PROP_FRACTION_BITS));
  EXPECT_EQ(read.scene->time, 42u);
  EXPECT_EQ(read.scene->frac_bits, 12u);
  EXPECT_EQ(read.scene->object_count, 0);
  EXPECT_EQ(read.scene->event_count, 0);
}

TEST(SceneDeserialize, ObjectValuesAndChildrenInAnyOrder) {
  const Read read = Deserialize(
      Frame("<object id=\"7\" groupId=\"3\" extra=\"ignored\"><colorYCbCr " + std::string(kColor) +
            "/><velocity x=\"-2\" y=\"0.5\"/><box x=\"9\" y=\"9\" width=\"9\" height=\"9\"/>"
            "<box x=\"1\" y=\"2\" width=\"3\" height=\"4\"/><colorYCbCr y=\"8\" cb=\"8\" cr=\"8\" "
            "yDev=\"8\" cbDev=\"8\" crDev=\"8\" coverage=\"-8\"/><polygon><point x=\"1\" y=\"1\"/>"
            "<vertex x=\"2\" y=\"-2\"/></polygon></object>"),
      0);
  ASSERT_NE(read.scene, nullptr) << read.lines;
  const SceneObject *o = read.scene->first_object;
  EXPECT_EQ(o->id, 7);
  EXPECT_EQ(o->group_id, 3);
  EXPECT_EQ(o->valid, 0x1f0u);
  EXPECT_EQ((std::vector<int>{o->box.x, o->box.y, o->box.width, o->box.height}),
            (std::vector<int>{1, 2, 3, 4}));  // the later box replaces the earlier
  EXPECT_EQ(o->velocity.x, -2);
  EXPECT_EQ(o->velocity.y, 1);   // 0.5 rounds away from zero
  ASSERT_EQ(o->point_count, 2);  // a child of any name is a point
  EXPECT_EQ(o->points[1].x, 2);
  EXPECT_EQ(o->points[1].y, -2);
  ASSERT_EQ(o->color_count, 2);  // in document order
  EXPECT_EQ(o->colors[0].y, 1);
  EXPECT_EQ(o->colors[0].coverage, 7);
  EXPECT_EQ(o->colors[1].coverage, -8);
}

TEST(SceneDeserialize, AttributesInAnyOrderAmongOthers) {
  std::string others;
  for (int i = 0; i < 20; ++i) others += " a" + std::to_string(i) + "=\"9\"";
  const Read read =
      Deserialize(Frame("<object" + others + " groupId=\"2\" id=\"1\"><box height=\"4\"" + others +
                        " width=\"3\" y=\"2\" x=\"1\"/></object>"),
                  0);
  ASSERT_NE(read.scene, nullptr) << read.lines;
  const SceneObject *o = read.scene->first_object;
  EXPECT_EQ(o->id, 1);
  EXPECT_EQ(o->group_id, 2);
  EXPECT_EQ((std::vector<int>{o->box.x, o->box.y, o->box.width, o->box.height}),
            (std::vector<int>{1, 2, 3, 4}));
}

TEST(SceneDeserialize, EmptyPolygonWarnsAndReleasesEarlierPoints) {
  const std::string polygon =
      "<polygon><point x=\"1\" y=\"1\"/><point x=\"2\" y=\"2\"/>"
      "<point x=\"3\" y=\"3\"/></polygon>";
  const Read read =
      Deserialize(Frame(Object("1", polygon + "<polygon/>") + Object("2", "<polygon/>")));
  ASSERT_NE(read.scene, nullptr);
  EXPECT_EQ(read.lines,
            "WARNING : vertices_count == 0 in deserialize_frame_child.\n"
            "WARNING : vertices_count == 0 in deserialize_frame_child.\n");
  const SceneObject *first = read.scene->last_object;
  const ScenePoint *points = nullptr;
  EXPECT_EQ(scene_get_obj_prop(first, SCENE_PROP_POLYGON, &points), 0);
  EXPECT_EQ(first->points, nullptr);
  // A polygon that never had points stays absent.
  EXPECT_EQ(scene_get_obj_prop(read.scene->first_object, SCENE_PROP_POLYGON, &points), -1);
}

TEST(SceneDeserialize, EventsAndTheirParts) {
  const Read read =
      Deserialize(Frame("<split id=\"1\"><part id=\"6\"/><part id=\"5\"/><other id=\"4\"/></split>"
                        "<merge id=\"2\"/><delete id=\"3\"><part id=\"9\"/></delete>"));
  ASSERT_NE(read.scene, nullptr) << read.lines;
  ASSERT_EQ(read.scene->event_count, 3);
  const SceneEvent *del = read.scene->first_event, *merge = del->next, *split = merge->next;
  EXPECT_EQ(split->action, SCENE_ACTION_SPLIT);
  EXPECT_EQ(split->object_id, 1);
  ASSERT_EQ(split->part_count, 3);
  EXPECT_EQ((std::vector<int32_t>(split->part_ids, split->part_ids + 3)),
            (std::vector<int32_t>{4, 5, 6}));
  EXPECT_EQ(merge->action, SCENE_ACTION_MERGE);
  EXPECT_EQ(merge->valid, prop_bit(SCENE_PROP_EVENT_ID));
  EXPECT_EQ(del->action, SCENE_ACTION_DELETE);
  EXPECT_EQ(del->part_count, 0);
  EXPECT_EQ(del->valid, prop_bit(SCENE_PROP_EVENT_ID));
}

TEST(SceneDeserialize, FirstObjectOfAnIdentifierWinsAndNegativeIdsAddNothing) {
  const Read read = Deserialize(
      Frame(
          "<object id=\"5\" groupId=\"1\"><box x=\"1\" y=\"1\" width=\"1\" height=\"1\"/></object>"
          "<object id=\"-1\"><box x=\"2\" y=\"2\" width=\"2\" height=\"2\"/></object>"
          "<object id=\"6\"><box x=\"3\" y=\"3\" width=\"3\" height=\"3\"/></object>"
          "<object id=\"5\" groupId=\"2\"><box x=\"4\" y=\"4\" width=\"4\" "
          "height=\"4\"/></object>"),
      0);
  ASSERT_NE(read.scene, nullptr);
  EXPECT_EQ(read.lines, "");
  ASSERT_EQ(read.scene->object_count, 2);
  EXPECT_EQ(read.scene->first_object->id, 6);
  EXPECT_EQ(read.scene->last_object->id, 5);
  EXPECT_EQ(read.scene->last_object->group_id, 1);
  EXPECT_EQ(read.scene->last_object->box.x, 1);
  EXPECT_EQ(read.scene->last_object->prev, read.scene->first_object);
}

// ---- Number texts ---------------------------------------------------------------------------

struct ConversionCase {
  const char *text;
  uint32_t frac_bits;
  int32_t value;
};

TEST(SceneDeserialize, FixedPointConversions) {
  constexpr ConversionCase kCases[] = {
      {"1.5", 8, 384},
      {"-1.5", 8, -384},
      {"0.001", 8, 0},
      {"0.003", 8, 1},
      {"letters", 8, 0},
      {"2.5", 0, 3},
      {"-0.5", 0, -1},
      {"8388609", 0, 8388609},  // read exactly, not as a float
      {"123456789", 0, 123456789},
      {"2147483647", 0, INT32_MAX},
      {"32768", 16, INT32_MAX},
      {"-32768", 16, INT32_MIN},
      {"1e30", 8, INT32_MAX},
      {"nan", 8, 0},
      {"1.5", 40, 384},
      {"1.5", 32, 2},  // the shift wraps modulo 32
      {" +2.25junk", 2, 9},
  };
  for (const ConversionCase &c : kCases) {
    SCOPED_TRACE(c.text);
    SCOPED_TRACE(c.frac_bits);
    const Read read = Deserialize(
        "<scene><frame time=\"1\" pan=\"" + std::string(c.text) + "\"/></scene>", c.frac_bits);
    EXPECT_EQ(PanOf(read), c.value);
  }
}

TEST(SceneDeserialize, SixteenBitValuesKeepTheLowBits) {
  const Read read =
      Deserialize(Frame("<object id=\"1\"><box x=\"128\" y=\"-128.5\" width=\"256.25\" "
                        "height=\"127.99\"/></object>"));
  ASSERT_NE(read.scene, nullptr);
  const SceneBox &box = read.scene->first_object->box;
  EXPECT_EQ(box.x, -32768);  // 2^15
  EXPECT_EQ(box.y, static_cast<int16_t>(-32896 & 0xffff));
  EXPECT_EQ(box.width, static_cast<int16_t>(65600 & 0xffff));
  EXPECT_EQ(box.height, 32765);
}

TEST(SceneDeserialize, IntegerAndTimeConversions) {
  constexpr struct {
    const char *text;
    int32_t id;
  } kIds[] = {{"2147483648", 2147483647},
              {"99999999999999999999999", 2147483647},
              {"12abc", 12},
              {" +3", 3},
              {"0x10", 0},
              {"abc", 0}};
  for (const auto &c : kIds) {
    SCOPED_TRACE(c.text);
    const Read read = Deserialize(Frame("<merge id=\"" + std::string(c.text) + "\"/>"));
    ASSERT_NE(read.scene, nullptr);
    EXPECT_EQ(read.scene->first_event->object_id, c.id);
  }
  const Read low = Deserialize(Frame("<merge id=\"-2147483649\"/>"));
  EXPECT_EQ(low.scene->first_event->object_id, INT32_MIN);

  constexpr struct {
    const char *text;
    uint64_t time;
  } kTimes[] = {{"18446744073709551615", UINT64_MAX},
                {"18446744073709551616", UINT64_MAX},
                {"-1", UINT64_MAX},
                {"-5", UINT64_MAX - 4},
                {"4294967296x", 4294967296u},
                {"", 0}};
  for (const auto &c : kTimes) {
    SCOPED_TRACE(c.text);
    const Read read = Deserialize("<scene><frame time=\"" + std::string(c.text) + "\"/></scene>");
    ASSERT_NE(read.scene, nullptr);
    EXPECT_EQ(read.scene->time, c.time);
  }
}

// Texts read as strtod reads them in the C locale, whatever their form.
TEST(SceneDeserialize, DecimalTextsFollowStrtod) {
  const char *kTexts[] = {" 1.5",
                          "+3.25",
                          "-.5",
                          "1e3",
                          "1E-2",
                          "1e",
                          "1e+",
                          "0x1p4",
                          "0X.8",
                          "0x",
                          "0xg",
                          "-0x1.8p1",
                          "inf",
                          "-Infinity",
                          "nan",
                          "nan(1)",
                          "--1",
                          "+-1",
                          "-+1",
                          ".",
                          "",
                          "1e400",
                          "-1e400",
                          "1e-400",
                          "12abc",
                          "1.5.5",
                          "   ",
                          "0.000030517578125",
                          "123.456789",
                          "-0.0",
                          "4.9e-324",
                          "1797693134862315708145274237317043567981e269",
                          "32767.99998",
                          "-32768.00001",
                          "0.49999997",
                          "2.50000001"};
  for (const char *text : kTexts) {
    for (uint32_t frac_bits : {0u, 7u, 16u}) {
      SCOPED_TRACE(std::string("\"") + text + "\" at " + std::to_string(frac_bits));
      const Read read = Deserialize(
          "<scene><frame time=\"1\" pan=\"" + std::string(text) + "\"/></scene>", frac_bits);
      EXPECT_EQ(PanOf(read), ReferenceFixed(text, frac_bits));
    }
  }
}

// Random texts over the letters of number syntax, each read as a time (strtoull), a pan
// (strtod) and an event id (strtol clamped to 32 bits).
TEST(SceneDeserialize, RandomTextsFollowTheStrtoFunctions) {
  constexpr char kLetters[] = "0123456789012345.eE+-xXpPabcfinINtyAN( ";
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<size_t> letter(0, sizeof kLetters - 2), length(0, 24);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t n = length(rng); n > 0; --n) text += kLetters[letter(rng)];
    SCOPED_TRACE("\"" + text + "\"");
    const Read read = Deserialize("<scene><frame time=\"" + text + "\" pan=\"" + text +
                                      "\"><merge id=\"" + text + "\"/></frame></scene>",
                                  16);
    ASSERT_NE(read.scene, nullptr);
    EXPECT_EQ(read.scene->time, std::strtoull(text.c_str(), nullptr, 10));
    EXPECT_EQ(read.scene->pan, ReferenceFixed(text.c_str(), 16));
    const long id = std::strtol(text.c_str(), nullptr, 10);
    EXPECT_EQ(read.scene->first_event->object_id,
              static_cast<int32_t>(std::clamp<long>(id, INT32_MIN, INT32_MAX)));
  }
}

TEST(SceneDeserialize, NumbersIgnoreTheProcessLocale) {
  const char *const kCommaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"};
  std::string previous = std::setlocale(LC_ALL, nullptr);
  const char *found = nullptr;
  for (const char *name : kCommaLocales) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      found = name;
      break;
    }
  }
  if (found == nullptr) GTEST_SKIP() << "no decimal-comma locale installed";
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");

  const Read read = Deserialize("<scene><frame time=\"1\" pan=\"1.5\" tilt=\"2,5\"/></scene>", 8);
  ScenePtr written(scene_create(8));
  const uint64_t time = 1;
  const int32_t pan = 384;
  scene_set_prop(written.get(), SCENE_PROP_TIME, &time, 1);
  scene_set_prop(written.get(), SCENE_PROP_PAN, &pan, 1);
  const std::string text = Serialize(written.get(), 3);
  std::setlocale(LC_ALL, previous.c_str());

  EXPECT_EQ(PanOf(read), 384);
  EXPECT_EQ(read.scene->tilt, 512);  // "2,5" is 2 followed by other text
  EXPECT_NE(text.find("pan=\"1.5"), std::string::npos) << text;
}

// ---- The serializer -------------------------------------------------------------------------

TEST(SceneSerialize, RefusalsLeaveTheBufferUntouched) {
  ScenePtr wide(scene_create(32));
  ScenePtr fine(scene_create(31));
  ScenePtr unnamed(scene_create(8));
  scene_add_event(unnamed.get(), 3);
  scene_add_object(unnamed.get(), 1);
  char buffer[256];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(scene_serialize(nullptr, buffer, sizeof buffer, 2), -1);
  EXPECT_EQ(scene_serialize(wide.get(), buffer, sizeof buffer, 2), -1);
  EXPECT_EQ(scene_serialize(fine.get(), buffer, sizeof buffer, 11), -1);
  EXPECT_EQ(scene_serialize(unnamed.get(), buffer, sizeof buffer, 2), -1);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(buffer[sizeof buffer - 1], '#');
  EXPECT_GT(scene_serialize(fine.get(), buffer, sizeof buffer, 10), 0);
  EXPECT_EQ(scene_serialize(fine.get(), nullptr, 10, 10), -1);
}

TEST(SceneSerialize, FreshSceneAndBufferSizes) {
  ScenePtr scene(scene_create(8));
  const std::string expected = std::string(kHeader) + "<frame/></scene>";
  EXPECT_EQ(Serialize(scene.get()), expected);
  const auto length = static_cast<int32_t>(expected.size());
  // A buffer of exactly the length holds all but the last byte, and a NUL.
  std::vector<char> buffer(expected.size(), '#');
  EXPECT_EQ(scene_serialize(scene.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), 2),
            length);
  EXPECT_EQ(std::string(buffer.data()), expected.substr(0, expected.size() - 1));
  // The reader refuses it: it has no time.
  EXPECT_EQ(Deserialize(expected).lines,
            "ERROR : frame node has no time attribute in scene_deserialize !\n");
}

// A buffer too small holds the text's exact beginning, the piece that the buffer's end cuts
// written as far as it goes, for every size of a text longer than the writer's staging window.
TEST(SceneSerialize, EveryBufferHoldsTheTextsBeginning) {
  RandomSceneOptions options;
  options.max_objects = 24;
  options.complete_objects = true;
  ScenePtr scene = RandomScene(5, options);
  const std::string text = Serialize(scene.get());
  ASSERT_GT(text.size(), 3000u);
  EXPECT_EQ(CheckEveryPrefix(text,
                             [&scene](char *buffer, uint32_t size) {
                               return scene_serialize(scene.get(), buffer, size, 10);
                             }),
            "");
}

TEST(SceneSerialize, ValuesTimeAndEmptyArrays) {
  ScenePtr scene(scene_create(4));
  const uint64_t time = 5;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  scene_add_object(scene.get(), 0);
  SceneObject *arrays = scene_add_object(scene.get(), 1);
  const ScenePoint point{16, 32};
  const SceneColor color{};
  scene_set_obj_prop(arrays, SCENE_PROP_POLYGON, &point, 1);
  scene_set_obj_prop(arrays, SCENE_PROP_POLYGON, &point, 0);
  scene_set_obj_prop(arrays, SCENE_PROP_COLOR, &color, 1);
  scene_set_obj_prop(arrays, SCENE_PROP_COLOR, &color, 0);
  SceneEvent *event = scene_add_event(scene.get(), SCENE_ACTION_SPLIT);
  const int32_t part = 3;
  scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, &part, 1);
  scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, &part, 0);
  EXPECT_EQ(Serialize(scene.get()), std::string(kHeader) +
                                        "<frame time=\"5\"><object id=\"0\"/><object id=\"1\">"
                                        "<polygon/></object><split/></frame></scene>");
  const uint64_t largest = UINT64_MAX;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &largest, 1);
  EXPECT_NE(Serialize(scene.get()).find("time=\"18446744073709551615\""), std::string::npos);
}

TEST(SceneSerialize, DocumentOrder) {
  ScenePtr scene(scene_create(0));
  const uint64_t time = 5;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  for (int32_t id : {1, 2}) {
    SceneObject *object = scene_add_object(scene.get(), id);
    const SceneBox box{1, 2, 3, 4};
    const ScenePoint points[] = {{1, 1}, {2, 2}};
    const SceneVelocity velocity{1, 1};
    const SceneColor colors[] = {{1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 2, 2, 2}};
    scene_set_obj_prop(object, SCENE_PROP_COLOR, colors, 2);
    scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 2);
    scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
    scene_set_obj_prop(object, SCENE_PROP_POLYGON, points, 2);
  }
  SceneEvent *split = scene_add_event(scene.get(), SCENE_ACTION_SPLIT);
  const int32_t parts[] = {4, 5, 6};
  scene_set_evt_prop(split, SCENE_PROP_EVENT_PARTS, parts, 3);
  scene_add_event(scene.get(), SCENE_ACTION_DELETE);

  const std::string text = Serialize(scene.get(), 0);
  const std::vector<std::string> object = {"object", "box",      "polygon",    "point",
                                           "point",  "velocity", "colorYCbCr", "colorYCbCr"};
  std::vector<std::string> expected = {"scene", "frame"};
  expected.insert(expected.end(), object.begin(), object.end());
  expected.insert(expected.end(), object.begin(), object.end());
  expected.insert(expected.end(), {"split", "part", "part", "part", "delete"});
  EXPECT_EQ(Elements(text), expected);
  EXPECT_LT(text.find("<object id=\"1\""), text.find("<object id=\"2\""));
  EXPECT_LT(text.find("<part id=\"6\""), text.find("<part id=\"4\""));
  EXPECT_LT(text.find("<point x=\"1\""), text.find("<point x=\"2\""));
  EXPECT_LT(text.find("<colorYCbCr y=\"1\""), text.find("<colorYCbCr y=\"2\""));
}

// ---- Classes ------------------------------------------------------------------------------

std::string SerializeFlags(const Scene *scene, uint32_t flags) {
  const int32_t length = scene_serialize_flags(scene, nullptr, 0, 10, flags);
  if (length < 0) return "(failed)";
  std::string text(static_cast<size_t>(length) + 1, '\0');
  scene_serialize_flags(scene, text.data(), static_cast<uint32_t>(text.size()), 10, flags);
  text.resize(static_cast<size_t>(length));
  return text;
}

// Every candidate that the model takes is written after the object's other children, its type
// escaped and its likelihood as the shortest text of the float, and reads back as it was.
TEST(SceneXmlClasses, GoodCandidatesRoundTrip) {
  for (const ClassCase &c : kClassCases) {
    if (!c.good) continue;
    SCOPED_TRACE(c.why);
    ScenePtr scene = RandomScene(1, {.max_objects = 0});
    SceneObject *object = scene_add_object(scene.get(), 1);
    const SceneBox box{1, 2, 3, 4};
    scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
    const SceneClass candidates[2] = {ClassOf(c), {"a<b&\"c'", 0.5f}};
    ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, candidates, 2), 0);
    const std::string text = Serialize(scene.get());
    char likelihood[32];
    *std::to_chars(likelihood, likelihood + sizeof likelihood - 1, c.likelihood).ptr = '\0';
    EXPECT_NE(
        text.find("height=\"0.015625\"/><class type=\"" + c.type + "\" likelihood=\"" + likelihood +
                  "\"/><class type=\"a&lt;b&amp;&quot;c'\" likelihood=\"0.5\"/>"
                  "</object>"),
        std::string::npos)
        << text;
    const Read read = Deserialize(text);
    ASSERT_NE(read.scene, nullptr) << read.lines;
    EXPECT_TRUE(ScenesEqual(scene.get(), read.scene.get()));
    EXPECT_EQ(Serialize(read.scene.get()), text);
  }
}

TEST(SceneXmlClasses, LikelihoodTexts) {
  const struct {
    float value;
    const char *text;
  } kWritten[] = {{0.92f, "0.92"},
                  {1.0f, "1"},
                  {0.0f, "0"},
                  {0.1f, "0.1"},
                  {1e-5f, "1e-05"},
                  {0.33333334f, "0.33333334"},
                  {std::numeric_limits<float>::denorm_min(), "1e-45"}};
  for (const auto &w : kWritten) {
    ScenePtr scene(scene_create(8));
    const SceneClass candidate{"a", w.value};
    scene_set_obj_prop(scene_add_object(scene.get(), 1), SCENE_PROP_CLASSES, &candidate, 1);
    EXPECT_NE(Serialize(scene.get()).find("likelihood=\"" + std::string(w.text) + "\"/>"),
              std::string::npos)
        << w.text;
  }
  const struct {
    const char *text;
    bool good;
    float value;
  } kRead[] = {
      {"0.92", true, 0.92f}, {" 0.5&#9;", true, 0.5f}, {"5e-1", true, 0.5f},
      {".5", true, 0.5f},    {"1.000", true, 1.0f},    {"-0", true, 0.0f},
      {"1e-50", true, 0.0f}, {"1e-400", true, 0.0f},   {"0.33333334", true, 0.33333334f},
      {"", false, 0},        {"+0.5", false, 0},       {"0x1p-1", false, 0},
      {"0.5x", false, 0},    {"0. 5", false, 0},       {"nan", false, 0},
      {"inf", false, 0},     {"1.00001", false, 0},    {"-0.1", false, 0},
      {"1e400", false, 0},   {"92%", false, 0},
  };
  for (const auto &r : kRead) {
    SCOPED_TRACE(r.text);
    const Read read = Deserialize(
        Frame(Object("1", "<class type=\"a\" likelihood=\"" + std::string(r.text) + "\"/>")));
    ASSERT_EQ(read.scene != nullptr, r.good) << read.lines;
    if (r.good) {
      const float value = read.scene->first_object->classes[0].likelihood;
      EXPECT_EQ(value, r.value);
      EXPECT_FALSE(std::signbit(value));
    }
  }
}

// The reader takes classes among the other children in any order, and an object holding only
// classes; the model's refusals are the reader's, placed at their attribute.
TEST(SceneXmlClasses, ReaderTakesWhatTheModelTakes) {
  const Read read = Deserialize(
      Frame("<object id=\"1\"><class type=\"Human\" likelihood=\"0.9\"/><box x=\"1\" y=\"1\" "
            "width=\"1\" height=\"1\"/><class type=\"Face &amp; body\" likelihood=\"1\"/></object>"
            "<object id=\"2\"><class type=\"Vehicle\" likelihood=\"0.25\"/></object>"));
  ASSERT_NE(read.scene, nullptr) << read.lines;
  const SceneObject *two = read.scene->first_object, *one = two->next;
  ASSERT_EQ(one->class_count, 2);
  EXPECT_STREQ(one->classes[1].type, "Face & body");
  EXPECT_EQ(two->valid, prop_bit(SCENE_PROP_CLASSES));
  EXPECT_EQ(two->classes[0].likelihood, 0.25f);
  EXPECT_NE(Serialize(read.scene.get())
                .find("<object id=\"2\"><class type=\"Vehicle\" likelihood=\"0.25\"/></object>"),
            std::string::npos);

  // Bad types that XML can carry: the rest of the table's are no well-formed XML.
  for (const char *type : {"", "a&#9;b", "a\x7f", "a\xc2\x85", "\xc2\xa0\xc2\xa0"}) {
    const bool good = std::string(type) == "\xc2\xa0\xc2\xa0";
    SCOPED_TRACE(type);
    const std::string text =
        Frame(Object("1", "<class type=\"" + std::string(type) + "\" likelihood=\"1\"/>"));
    EXPECT_EQ(Deserialize(text).scene != nullptr, good);
  }
  const std::string long_type(64, 't');
  EXPECT_EQ(
      Deserialize(Frame(Object("1", "<class type=\"" + long_type + "\" likelihood=\"1\"/>"))).scene,
      nullptr);
  EXPECT_NE(Deserialize(Frame(Object(
                            "1", "<class type=\"" + long_type.substr(1) + "\" likelihood=\"1\"/>")))
                .scene,
            nullptr);
}

// Leaving classes out gives the text of the scene without them: for a reader before classes.
TEST(SceneXmlClasses, NoClassesFlagWritesTheSceneAsBefore) {
  ScenePtr scene = RandomScene(5, {.max_classes = 3});
  ScenePtr bare(scene_copy(scene.get()));
  for (SceneObject *o = bare->first_object; o != nullptr; o = o->next) {
    scene_set_obj_prop(o, SCENE_PROP_CLASSES, &o->box, 0);
    o->valid &= ~prop_bit(SCENE_PROP_CLASSES);
  }
  ASSERT_NE(Serialize(scene.get()), Serialize(bare.get()));
  EXPECT_EQ(SerializeFlags(scene.get(), SCENE_XML_NO_CLASSES), Serialize(bare.get()));
  EXPECT_EQ(SerializeFlags(bare.get(), 0), Serialize(bare.get()));
  EXPECT_EQ(scene_serialize_flags(scene.get(), nullptr, 0, 10, 2), -1);

  // An object of classes alone is left out: a reader before classes refuses an empty object.
  ScenePtr only(scene_create(8));
  const uint64_t time = 1;
  scene_set_prop(only.get(), SCENE_PROP_TIME, &time, 1);
  const SceneClass human{"Human", 1};
  scene_set_obj_prop(scene_add_object(only.get(), 1), SCENE_PROP_CLASSES, &human, 1);
  scene_add_object(only.get(), 2);
  EXPECT_EQ(SerializeFlags(only.get(), SCENE_XML_NO_CLASSES),
            std::string(kHeader) + "<frame time=\"1\"><object id=\"2\"/></frame></scene>");
}

// ---- Round trips ----------------------------------------------------------------------------

// The parts of a delete event are written but not read back.
void DropDeleteParts(Scene *scene) {
  for (SceneEvent *event = scene->first_event; event != nullptr; event = event->next) {
    if (event->action != SCENE_ACTION_DELETE) continue;
    const int32_t none = 0;
    scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, &none, 0);
    event->valid &= ~prop_bit(SCENE_PROP_EVENT_PARTS);
  }
}

// Every value the writer prints (with 10 places, exact enough for every F) reads back as the
// same bits, over the whole 32-bit range of pan, tilt, zoom and velocity.
TEST(SceneXmlRoundTrip, RandomScenesAtEveryFractionBits) {
  for (uint32_t frac_bits = 0; frac_bits <= 31; ++frac_bits) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE("frac_bits " + std::to_string(frac_bits) + " seed " + std::to_string(seed));
      RandomSceneOptions options;
      options.frac_bits = frac_bits;
      options.complete_objects = true;
      options.max_classes = frac_bits % 4;
      options.limit32 = INT32_MAX;
      ScenePtr scene = RandomScene(seed * 7919 + frac_bits, options);
      DropDeleteParts(scene.get());
      const std::string text = Serialize(scene.get());
      const Read read = Deserialize(text, frac_bits);
      ASSERT_NE(read.scene, nullptr) << read.lines << text;
      EXPECT_EQ(read.lines, "");
      EXPECT_TRUE(ScenesEqual(scene.get(), read.scene.get())) << text;
      EXPECT_EQ(Serialize(read.scene.get()), text);
    }
  }
}

TEST(SceneXmlRoundTrip, WrittenAtEightReadAtFour) {
  ScenePtr scene(scene_create(8));
  const uint64_t time = 1;
  const int32_t pan = 384;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  scene_set_prop(scene.get(), SCENE_PROP_PAN, &pan, 1);
  SceneObject *object = scene_add_object(scene.get(), 1);
  const SceneBox box{160, -160, 8, -8};  // 8 and -8 are halves of a step at F = 4
  scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
  const Read read = Deserialize(Serialize(scene.get(), 4), 4);
  ASSERT_NE(read.scene, nullptr) << read.lines;
  EXPECT_EQ(read.scene->pan, 24);
  const SceneBox &back = read.scene->first_object->box;
  EXPECT_EQ((std::vector<int>{back.x, back.y, back.width, back.height}),
            (std::vector<int>{10, -10, 1, -1}));
}

// ---- Hostile documents ----------------------------------------------------------------------

TEST(SceneDeserialize, HostileDocumentsAreRefused) {
  const std::string parse_failed = "ERROR : xmlnode_parse_string failed in scene_deserialize.\n";
  std::string deep = "<scene><frame time=\"1\"><object id=\"1\">";
  for (int i = 0; i < 10000; ++i) deep += "<box>";
  for (int i = 0; i < 10000; ++i) deep += "</box>";
  deep += "</object></frame></scene>";
  const struct {
    const char *what;
    std::string text;
  } kCases[] = {
      {"billion laughs",
       "<?xml version=\"1.0\"?><!DOCTYPE scene [<!ENTITY a \"aaaaaaaaaa\">"
       "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c "
       "\"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
       "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]><scene><frame time=\"&d;\"/></scene>"},
      {"external entity",
       "<?xml version=\"1.0\"?><!DOCTYPE scene [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
       "<scene><frame time=\"1\" pan=\"&e;\"/></scene>"},
      {"doctype", "<!DOCTYPE scene><scene><frame time=\"1\"/></scene>"},
      {"deep nesting", deep},
      {"invalid UTF-8", Frame("<merge id=\"1\" x=\"\xff\xfe\"/>")},
      {"character reference to NUL", Frame("<merge id=\"1&#0;\"/>")},
      {"unknown entity", Frame("<merge id=\"&unknown;\"/>")},
      {"duplicate attribute", Frame("<merge id=\"1\" id=\"2\"/>")},
      {"text after the root", Frame("") + "trailing"},
      {"element after the root", Frame("") + "<scene/>"},
      {"truncated", Frame(Object("1")).substr(0, 40)},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    const Read read = Deserialize(c.text);
    EXPECT_EQ(read.scene, nullptr);
    EXPECT_EQ(read.lines, parse_failed);
  }
}

TEST(SceneDeserialize, LargeDocumentsAreReadWhole) {
  constexpr int kCount = 200000;
  std::string objects;
  objects.reserve(kCount * 64);
  for (int i = 0; i < kCount; ++i) objects += Object(std::to_string(i));
  const Read many = Deserialize(Frame(objects));
  ASSERT_NE(many.scene, nullptr);
  EXPECT_EQ(many.scene->object_count, kCount);
  EXPECT_EQ(many.scene->first_object->id, kCount - 1);
  EXPECT_EQ(many.scene->last_object->id, 0);

  std::string colors;
  for (int i = 0; i < kCount; ++i) {
    colors += "<colorYCbCr y=\"" + std::to_string(i % 100) +
              "\" cb=\"0\" cr=\"0\" yDev=\"0\" cbDev=\"0\" crDev=\"0\" coverage=\"0\"/>";
  }
  const Read one = Deserialize(Frame(Object("1", colors)), 0);
  ASSERT_NE(one.scene, nullptr);
  const SceneObject *object = one.scene->first_object;
  ASSERT_EQ(object->color_count, kCount);
  EXPECT_EQ(object->colors[kCount - 1].y, (kCount - 1) % 100);
}

}  // namespace

// ---- Checking ---------------------------------------------------------------------------------

namespace {

// A finding as the table below writes it.
std::string Describe(const SceneXmlFinding &f) {
  std::string text = (f.severity == SCENE_XML_ERROR ? "E" : "W") + std::to_string(f.code) + " " +
                     std::to_string(f.line) + ":" + std::to_string(f.column) + " @" +
                     std::to_string(f.offset);
  if (f.in_object) text += " #" + std::to_string(f.object_id);
  return text + " " + f.message;
}

std::vector<std::string> Check(const std::string &text, uint32_t frac_bits = 8,
                               uint32_t flags = 0) {
  SceneXmlFinding *findings = nullptr;
  int32_t count = 0;
  EXPECT_EQ(libscene::testing::StderrCapture().run([&] {
    count = flags == 0 ? scene_check_xml(text.c_str(), frac_bits, &findings)
                       : scene_check_xml_flags(text.c_str(), frac_bits, flags, &findings);
  }),
            "");
  std::vector<std::string> described;
  for (int32_t i = 0; i < count; ++i) described.push_back(Describe(findings[i]));
  if (count == 0) {
    EXPECT_EQ(findings, nullptr);
  }
  scene_free_findings(findings);
  return described;
}

}  // namespace

TEST(SceneCheckXml, FindingsWithTheirPlaces) {
  const struct {
    const char *what;
    std::string text;
    std::vector<std::string> findings;
  } kCases[] = {
      {"a sound document", Frame(Object("1")), {}},
      {"values that do not read as written",
       "<scene xmlns=\"urn:x\" foo=\"1\"><frame time=\"1\" pan=\"1e20\"><object id=\"3\" "
       "groupid=\"2\"><box x=\"640\" y=\"2O\" width=\"10,5\" height=\"abc\"><z/></box><polygon/>"
       "</object></frame></scene>",
       {"W106 1:8 @7 the namespace \"urn:x\" is not the format's, \"urn:libscene:scene:1\"",
        "W103 1:22 @21 scene attribute \"foo\" is ignored",
        "W101 1:46 @45 frame pan=\"1e20\" does not fit 32 bits at 8 fraction bits (-8388608 to "
        "8388607.99609375): reads as 8388607.99609375",
        "W103 1:72 @71 #3 object attribute \"groupid\" is ignored",
        "W101 1:89 @88 #3 box x=\"640\" does not fit 16 bits at 8 fraction bits (-128 to "
        "127.99609375): reads as -128",
        "W102 1:97 @96 #3 box y=\"2O\" is read only as far as \"2\"",
        "W102 1:104 @103 #3 box width=\"10,5\" is read only as far as \"10\"",
        "W102 1:117 @116 #3 box height=\"abc\" holds no number: reads as 0",
        "W104 1:130 @129 #3 element \"z\" in box is ignored",
        "W107 1:140 @139 #3 polygon has no points"}},
      {"objects dropped, then the error that refuses the document",
       Frame(Object("3") + Object("3") + "<object id=\"-1\"><velocity x=\"1\"/></object>"),
       {"W105 1:87 @86 #3 object id 3 is an earlier object's: the object is read but not kept",
        "W105 1:150 @149 #-1 object id -1 is negative: the object is read but not kept",
        "E5 1:166 @165 #-1 velocity has no \"y\" attribute"}},
      {"a 32-bit field's exact limits fit; half a step beyond does not",
       "<scene><frame time=\"1\" pan=\"8388607.99609375\" tilt=\"-8388608\" "
       "zoom=\"8388607.998046875\"/></scene>",
       {"W101 1:63 @62 frame zoom=\"8388607.998046875\" does not fit 32 bits at 8 fraction bits "
        "(-8388608 to 8388607.99609375): reads as 8388607.99609375"}},
      {"lines and columns, times and ids beyond their fields",
       "<scene>\n  <frame time=\"-5\" tilt=\"x\">\n    <object id=\"9\"><box x=\"1\" y=\"1\" "
       "width=\"1\" height=\"1\" depth=\"2\"/></object>\n    <merge id=\"99999999999\"><part "
       "id=\"1\"><w/></part></merge>\n  </frame>\n</scene>",
       {"W101 2:10 @17 frame time=\"-5\" does not fit 64 bits unsigned (0 to "
        "18446744073709551615): reads as 18446744073709551611",
        "W102 2:20 @27 frame tilt=\"x\" holds no number: reads as 0",
        "W103 3:58 @94 #9 box attribute \"depth\" is ignored",
        "W101 4:12 @126 merge id=\"99999999999\" does not fit 32 bits (-2147483648 to "
        "2147483647): reads as 2147483647",
        "W104 4:42 @156 element \"w\" in part is ignored"}},
      {"the root's count comes before what the frame held",
       "<scene>\n<frame time=\"1\"><object/></frame><x/></scene>",
       {"E3 2:34 @41 scene has 2 child elements, not 1"}},
      {"an empty object is placed where it begins",
       Frame("\n<object id=\"7\"/>"),
       {"E6 2:1 @24 #7 object has no child elements"}},
      {"not well-formed anywhere",
       Frame(Object("1", "<polygon/>") + "&bogus;"),
       {"W107 1:78 @77 #1 polygon has no points",
        "E1 1:97 @96 not well-formed: unknown or malformed reference"}},
      {"a declaration whose quotes do not match, refused where the second stands",
       "<?xml version='1.0\"?>\n" + Frame(Object("1")),
       {"E1 1:19 @18 not well-formed: malformed XML declaration"}},
      {"a version other than 1.x",
       "<?xml version=\"2.0\"?>" + Frame(Object("1")),
       {"E1 1:16 @15 not well-formed: malformed XML declaration"}},
      // What a C string shows of UTF-16 and UTF-32 is their byte order mark: FF FE followed by
      // the end is UTF-32's FF FE 00 00.
      {"UTF-16, little-endian",
       "\xFF\xFE<",
       {"E1 1:1 @0 not well-formed: unsupported encoding: UTF-16"}},
      {"UTF-16, big-endian",
       "\xFE\xFF",
       {"E1 1:1 @0 not well-formed: unsupported encoding: UTF-16"}},
      {"UTF-32, little-endian",
       "\xFF\xFE",
       {"E1 1:1 @0 not well-formed: unsupported encoding: UTF-32"}},
      {"an unknown frame child",
       Frame("<move id=\"1\"/>"),
       {"E7 1:24 @23 frame child \"move\" is none of object, merge, split, delete"}},
      {"a bad class type is placed at its attribute",
       Frame("<object id=\"2\"><class type=\"a&#10;b\" likelihood=\"1\" p=\"1\"/></object>"),
       {"E9 1:46 @45 #2 class type is not 1 to 63 bytes of UTF-8 without control characters",
        "W103 1:76 @75 #2 class attribute \"p\" is ignored"}},
      {"a bad likelihood",
       Frame(Object("2", "<class type=\"Human\" likelihood=\"1.5\"/>")),
       {"E9 1:98 @97 #2 class likelihood is not a number from 0 to 1"}},
      {"the seventeenth class",
       Frame(Object("2",
                    [] {
                      std::string classes;
                      for (int i = 0; i < 17; ++i)
                        classes += "<class type=\"Bike\" likelihood=\"0\"/>";
                      return classes;
                    }())),
       {"E9 1:638 @637 #2 object has more than 16 classes"}},
      {"what the schema refuses and the reader reads all the same",
       "<scene><frame time=\"+1\">\n <object id=\" 4\">x<box x=\"0x10\" y=\"nan\" width=\"1\" "
       "height=\"1\"/><![CDATA[y]]><![CDATA[ ]]><!-- c --><polygon><pt x=\"1\" y=\"1\"/></polygon>"
       "</object><split id=\"4\"><p id=\"5\"/></split></frame></scene>",
       {"W109 1:15 @14 frame time=\"+1\" is not written as digits alone",
        "W109 2:10 @34 object id=\" 4\" is not written as digits with an optional sign",
        "W111 2:18 @42 #4 character data in object is ignored",
        "W109 2:24 @48 #4 box x=\"0x10\" is not written as a plain decimal number",
        "W109 2:33 @57 #4 box y=\"nan\" is not written as a plain decimal number",
        "W111 2:63 @87 #4 character data in object is ignored",
        "W110 2:108 @132 #4 polygon child \"pt\" is read as a point",
        "W110 2:158 @182 split child \"p\" is read as a part"}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Check(c.text), c.findings);
  }
}

// With SCENE_XML_CHECK_ALL every error of a well-formed document comes, each at its place, and
// what is not well-formed still ends the check; without it, the first error alone.
TEST(SceneCheckXml, EveryErrorWhenAsked) {
  const std::string text =
      "<scene><frame>\n<object><box x=\"1\" y=\"1\"/></object>\n<object id=\"2\"/>\n"
      "<object id=\"3\"><class type=\"Human\" likelihood=\"2\"/><velocity y=\"1\"/>"
      "</object>\n</frame></scene>";
  EXPECT_EQ(
      Check(text, 8, SCENE_XML_CHECK_ALL),
      (std::vector<std::string>{
          "E5 1:8 @7 frame has no \"time\" attribute", "E5 2:1 @15 object has no \"id\" attribute",
          "E5 2:9 @23 box has no \"width\" attribute", "E5 2:9 @23 box has no \"height\" attribute",
          "E6 3:1 @51 #2 object has no child elements",
          "E9 4:36 @103 #3 class likelihood is not a number from 0 to 1",
          "E5 4:52 @119 #3 velocity has no \"x\" attribute"}));
  EXPECT_EQ(Check(text), (std::vector<std::string>{"E5 1:8 @7 frame has no \"time\" attribute"}));
  EXPECT_EQ(Check(Frame(Object("1", "<velocity y=\"1\"/>") + "</x>"), 8, SCENE_XML_CHECK_ALL),
            (std::vector<std::string>{
                "E5 1:78 @77 #1 velocity has no \"x\" attribute",
                "E1 1:104 @103 not well-formed: end tag does not match its start tag"}));
  SceneXmlFinding *none = nullptr;
  EXPECT_EQ(scene_check_xml_flags(Frame(Object("1")).c_str(), 8, 2, &none), -1);
}

// The most fraction bits at which every value fits its field, 16 or 32 bits, as the reader
// rounds it; and why there are none.
TEST(SceneXmlFit, LargestFractionBitsThatHoldEveryValue) {
  const auto box = [](const char *x) {
    return Frame(
        Object("1", std::string("<box x=\"") + x + "\" y=\"0\" width=\"1\" height=\"1\"/>"));
  };
  const struct {
    std::string text;
    uint32_t most;
    int32_t fit;
    int error;
  } kCases[] = {
      {box("100"), 8, 8, 0},      // percent: the cap
      {box("127.99"), 31, 8, 0},  // 127.99 x 256 rounds to 32765
      {box("128"), 31, 7, 0},
      {box("1919.5"), 8, 4, 0},    // pixels of 1920x1080
      {box("-2048"), 8, 4, 0},     // -32768 fits
      {box("2047.999"), 8, 3, 0},  // rounds up to 2048 at F = 4
      {box("3839"), 8, 3, 0},
      {box("32767"), 8, 0, 0},
      {box("32768"), 8, -1, ERANGE},
      {Frame("<object id=\"1\"><box x=\"0.001\" y=\"0\" width=\"0\" height=\"0\"/></object>"), 31,
       24, 0},  // 0.001 x 2^24 = 16777
      {Frame("<object id=\"1\"><velocity x=\"40000\" y=\"0\"/></object>"), 31, 15, 0},  // 32 bits
      {"<scene><frame time=\"1\" pan=\"-8388608\"/></scene>", 31, 8, 0},
      {Frame(Object("1", "<velocity x=\"1\"/>")), 8, -1, EBADMSG},
      {"<scene>", 8, -1, EBADMSG},
      {box("1"), 32, -1, EINVAL},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    errno = 0;
    int32_t fit = 0;
    EXPECT_EQ(libscene::testing::StderrCapture().run(
                  [&] { fit = scene_xml_fit_frac_bits(c.text.c_str(), c.most); }),
              "");
    EXPECT_EQ(fit, c.fit);
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error);
    }
  }
  EXPECT_EQ(scene_xml_fit_frac_bits(nullptr, 8), -1);
}

// Up to 1000 findings all come; past that the first 1000 (the error among them) and a note on
// how many were left out.
TEST(SceneCheckXml, ManyFindingsEndWithANote) {
  const struct {
    int warnings;
    bool error;
    size_t stored;
    const char *note;  // the last finding's message ends so; none: no note
  } kCases[] = {
      {999, false, 999, nullptr},
      {1000, false, 1000, nullptr},
      {999, true, 1000, nullptr},
      {1001, false, 1001, " 1 further findings are left out"},
      {1000, true, 1001, " 1 further findings are left out"},
      {1200, false, 1001, " 200 further findings are left out"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::to_string(c.warnings) + (c.error ? " warnings and an error" : " warnings"));
    std::string objects;
    for (int i = 0; i <= c.warnings; ++i) objects += Object("1");  // all but the first dropped
    const std::vector<std::string> findings = Check(Frame(objects + (c.error ? "<move/>" : "")));
    ASSERT_EQ(findings.size(), c.stored);
    const std::string &last = findings[c.stored - (c.note != nullptr ? 2 : 1)];
    EXPECT_EQ(last.substr(0, 5), c.error ? "E5 1:" : "W105 ");
    if (c.note != nullptr) {
      EXPECT_EQ(findings.back().substr(0, 5), "W108 ");
      EXPECT_TRUE(findings.back().ends_with(c.note)) << findings.back();
    }
  }
  SceneXmlFinding *none = nullptr;
  EXPECT_EQ(scene_check_xml(nullptr, 8, &none), -1);
  EXPECT_EQ(scene_check_xml("<a/>", 8, nullptr), -1);
  scene_free_findings(nullptr);
}
