// Hostile scene XML documents, each with its exact outcome: the reader's lines and no scene, or a
// correct scene. Small documents live in tests/data/hostile/; large ones are generated here.
// Suites whose names end in "Large" read documents of tens of megabytes.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"
#include "tests/open_log.hh"
#include "tests/scene_testing.hh"
#include "tests/stderr_capture.hh"

using libscene::detail::prop_bit;

namespace {

using libscene::testing::OpenLog;
using libscene::testing::ScenePtr;

constexpr char kParse[] = "ERROR : xmlnode_parse_string failed in scene_deserialize.\n";
constexpr char kChild[] = "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr char kEmptyPolygon[] = "WARNING : vertices_count == 0 in deserialize_frame_child.\n";
constexpr char kBadType[] =
    "ERROR : class has a bad \"type\" attribute in deserialize_object_class.\n"
    "ERROR : failed to parse object item in deserialize_object.\n"
    "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr char kBadLikelihood[] =
    "ERROR : class has a bad \"likelihood\" attribute in deserialize_object_class.\n"
    "ERROR : failed to parse object item in deserialize_object.\n"
    "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr char kTooManyClasses[] =
    "ERROR : more than 16 classes in deserialize_object_class.\n"
    "ERROR : failed to parse object item in deserialize_object.\n"
    "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr char kHeader[] = "<?xml version=\"1.0\"?>";
// The deepest document the parser accepts: the scene root is at depth 1.
constexpr int kDepthLimit = 256;

struct Outcome {
  ScenePtr scene;
  std::string lines;  // what the reader wrote on stderr
};

Outcome Read(const char *text, uint32_t frac_bits = 8) {
  Scene *scene = nullptr;
  std::string lines =
      libscene::testing::StderrCapture().run([&] { scene = scene_deserialize(text, frac_bits); });
  return {ScenePtr(scene), std::move(lines)};
}

Outcome Read(const std::string &text, uint32_t frac_bits = 8) {
  return Read(text.c_str(), frac_bits);
}

std::string Data(const std::string &name) {
  std::ifstream in(std::string(LIBSCENE_HOSTILE_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A frame with time 1 around body, as the serializer writes the root.
std::string Frame(const std::string &body, const std::string &frame_attrs = " time=\"1\"") {
  return std::string(kHeader) + "<scene xmlns=\"urn:libscene:scene:1\"><frame" + frame_attrs + ">" +
         body + "</frame></scene>";
}

std::string Repeat(const std::string &piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void ExpectRefused(const Outcome &outcome, const std::string &lines) {
  EXPECT_EQ(outcome.scene, nullptr);
  EXPECT_EQ(outcome.lines, lines);
}

// ---- Documents the parser must refuse, and documents whose names and values are hostile -------

struct FileCase {
  const char *file;
  const char *lines;  // exactly what the reader writes; nullptr: the scene is read (see below)
};

constexpr FileCase kFileCases[] = {
    {"billion_laughs.xml", kParse},
    {"large_entity.xml", kParse},
    {"external_dtd.xml", kParse},
    {"utf8_bad_continuation.xml", kParse},
    {"utf8_overlong.xml", kParse},
    {"utf8_surrogate.xml", kParse},
    {"utf8_ff.xml", kParse},
    {"char_ref_zero.xml", kParse},
    {"char_ref_hex_zero.xml", kParse},
    {"unknown_entity.xml", kParse},
    {"unterminated.xml", kParse},
    {"junk_after_root.xml", kParse},
    {"second_root.xml", kParse},
    {"duplicate_attribute.xml", kParse},
    // Names keep their prefixes and are compared whole; an undeclared prefix is no parse error.
    {"prefixed_element.xml",
     "ERROR : UNKNOWN EVENT \"x:object\".\n"
     "ERROR : failed to process a child frame in scene_deserialize.\n"},
    {"prefixed_root.xml",
     "ERROR : root node name was \"s:scene\" but should be \"scene\" in scene_deserialize.\n"},
    // Classes: what XML cannot carry fails the parse; what it can, the model's test.
    {"class_utf8_bad.xml", kParse},
    {"class_char_ref_zero.xml", kParse},
    {"class_type_long.xml", kBadType},
    {"class_control_ref.xml", kBadType},
    {"class_likelihood_nan.xml", kBadLikelihood},
    {"class_likelihood_huge.xml", kBadLikelihood},
    // An object that is read but not kept is checked all the same.
    {"class_dropped_too_many.xml", kTooManyClasses},
};

TEST(HostileDocuments, EachGivesItsLinesAndNoScene) {
  for (const auto &c : kFileCases) {
    SCOPED_TRACE(c.file);
    ExpectRefused(Read(Data(c.file)), c.lines);
  }
}

TEST(HostileDocuments, EmptyAndMissingTextAreParseFailures) {
  ExpectRefused(Read(""), kParse);
  ExpectRefused(Read(" \n\t"), kParse);
  ExpectRefused(Read(static_cast<const char *>(nullptr)), kParse);
}

TEST(HostileDocuments, EveryPrefixOfAValidDocumentIsRefused) {
  const std::string valid = Data("valid.xml");
  Outcome whole = Read(valid);
  ASSERT_NE(whole.scene, nullptr);
  EXPECT_EQ(whole.lines, kEmptyPolygon);
  EXPECT_EQ(whole.scene->object_count, 2);
  EXPECT_EQ(whole.scene->event_count, 2);
  for (size_t length = 0; length < valid.size(); ++length) {
    Outcome prefix = Read(valid.substr(0, length));
    if (prefix.scene != nullptr || prefix.lines != kParse) {
      ADD_FAILURE() << "prefix of " << length << " bytes: " << prefix.lines;
      break;
    }
  }
}

TEST(HostileDocuments, ExternalEntityOpensNoFile) {
  char path[] = "/tmp/libscene-hostile-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "42", 2), 2);
  close(fd);
  const std::string text = std::string(kHeader) + "<!DOCTYPE scene [<!ENTITY e SYSTEM \"file://" +
                           path + "\">]><scene><frame time=\"&e;\">&e;</frame></scene>";
  OpenLog log;
  Outcome outcome = Read(text);
  const auto opened = log.paths();
  ExpectRefused(outcome, kParse);
  for (const auto &p : opened) EXPECT_EQ(p.find("libscene-hostile"), std::string::npos) << p;
  // The log does see an open of that file.
  std::fclose(std::fopen(path, "r"));
  EXPECT_EQ(log.paths().size(), opened.size() + 1);
  unlink(path);
}

TEST(HostileDocuments, UndeclaredPrefixOnAnAttributeIsNotItsName) {
  Outcome outcome = Read(Data("prefixed_attribute.xml"));
  ASSERT_NE(outcome.scene, nullptr);
  EXPECT_EQ(outcome.lines, "");
  EXPECT_EQ(outcome.scene->valid, prop_bit(SCENE_PROP_TIME) | prop_bit(SCENE_PROP_FRACTION_BITS));
  EXPECT_EQ(outcome.scene->time, 2u);
}

TEST(HostileDocuments, NumbersBeyondEveryRange) {
  Outcome outcome = Read(Data("numbers.xml"), 8);
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines;
  EXPECT_EQ(outcome.lines, "");
  const Scene *s = outcome.scene.get();
  EXPECT_EQ(s->time, UINT64_MAX);  // "-1" as strtoull reads it
  EXPECT_EQ(s->pan, INT32_MAX);    // 1e39 is infinite in single precision
  EXPECT_EQ(s->tilt, -384);        // -1.5
  EXPECT_EQ(s->zoom, 12 * 256);    // "12abc": the number before the letters
  ASSERT_EQ(s->object_count, 1);   // the object with id -5 is refused without a line
  const SceneObject *o = s->first_object;
  EXPECT_EQ(o->id, INT32_MAX);
  EXPECT_EQ(o->group_id, INT32_MIN);
  EXPECT_EQ(o->box.x, -32768);         // 128 * 256 = 2^15, low 16 bits
  EXPECT_EQ(o->box.y, -1);             // saturated at 2^31 - 1, low 16 bits
  EXPECT_EQ(o->box.width, 0);          // NaN
  EXPECT_EQ(o->box.height, 0);         // -2^31, low 16 bits
  EXPECT_EQ(o->velocity.x, 16 * 256);  // "0x10" as strtod reads it
  EXPECT_EQ(o->velocity.y, 256);       // "1,5": the comma ends the number in every locale
  ASSERT_EQ(s->event_count, 1);
  const SceneEvent *e = s->first_event;
  EXPECT_EQ(e->action, SCENE_ACTION_SPLIT);
  EXPECT_EQ(e->object_id, INT32_MAX);
  ASSERT_EQ(e->part_count, 2);
  EXPECT_EQ(e->part_ids[0], 12);  // from the last "part"
  EXPECT_EQ(e->part_ids[1], INT32_MIN);
}

TEST(HostileDocuments, NestingUpToTheLimitIsReadAndOneDeeperRefused) {
  // scene, frame, object and box are four levels; the box's children are never read.
  auto nested = [](int depth) {
    const int extra = depth - 4;
    return Frame("<object id=\"3\"><box x=\"1\" y=\"2\" width=\"3\" height=\"4\">" +
                 Repeat("<d>", extra) + Repeat("</d>", extra) + "</box></object>");
  };
  Outcome at_limit = Read(nested(kDepthLimit));
  ASSERT_NE(at_limit.scene, nullptr) << at_limit.lines;
  EXPECT_EQ(at_limit.lines, "");
  EXPECT_EQ(at_limit.scene->first_object->box.width, 3 * 256);
  ExpectRefused(Read(nested(kDepthLimit + 1)), kParse);
  ExpectRefused(Read(nested(10000)), kParse);
}

// ---- Large generated documents ----------------------------------------------------------------

TEST(HostileDocumentsLarge, HugeAttributeValueIsReadInFull) {
  const std::string text = std::string(kHeader) + "<scene xsi:schemaLocation=\"" +
                           std::string(64u << 20, 'v') + "\"><frame time=\"9\"/></scene>";
  Outcome outcome = Read(text);
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines.substr(0, 200);
  EXPECT_EQ(outcome.scene->time, 9u);
}

TEST(HostileDocumentsLarge, HundredThousandAttributesAreRefused) {
  std::string attrs;
  for (int i = 0; i < 100000; ++i) attrs += " a" + std::to_string(i) + "=\"1\"";
  ExpectRefused(Read(Frame("", " time=\"1\"" + attrs)), kParse);
}

TEST(HostileDocumentsLarge, MillionSiblingsAreCounted) {
  const std::string text =
      std::string(kHeader) + "<scene><frame time=\"1\"/>" + Repeat("<s/>", 999999) + "</scene>";
  ExpectRefused(Read(text),
                "ERROR : scene_child_count was 1000000 but should be 1 in scene_deserialize.\n");
}

TEST(HostileDocumentsLarge, HugeElementNameIsKeptWhole) {
  const std::string name(16u << 20, 'n');
  ExpectRefused(Read(std::string(kHeader) + "<" + name + "><frame time=\"1\"/></" + name + ">"),
                "ERROR : root node name was \"" + name +
                    "\" but should be \"scene\" in scene_deserialize.\n");
}

TEST(HostileDocumentsLarge, MillionObjectsWithOneIdKeepTheFirst) {
  const std::string text =
      Frame("<object id=\"5\"><velocity x=\"1\" y=\"2\"/></object>" +
            Repeat("<object id=\"5\"><velocity x=\"3\" y=\"4\"/></object>", 999999));
  Outcome outcome = Read(text);
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines.substr(0, 200);
  ASSERT_EQ(outcome.scene->object_count, 1);
  EXPECT_EQ(outcome.scene->first_object->velocity.x, 256);
  EXPECT_EQ(outcome.scene->first_object->velocity.y, 512);
  // The later objects are still read with all their tests: a bad one at the end fails the document.
  ExpectRefused(Read(Frame(Repeat("<object id=\"5\"><velocity x=\"3\" y=\"4\"/></object>", 999999) +
                           "<object id=\"5\"><velocity x=\"3\"/></object>")),
                "ERROR : box has no \"y\" attribute in deserialize_object_box.\n"
                "ERROR : failed to parse object item in deserialize_object.\n" +
                    std::string(kChild));
}

TEST(HostileDocumentsLarge, PolygonOfAMillionPoints) {
  std::string points;
  points.reserve(30u << 20);
  for (int i = 0; i < 1000000; ++i) {
    points += "<point x=\"" + std::to_string(i % 100) + "\" y=\"-" + std::to_string(i % 7) + "\"/>";
  }
  Outcome outcome = Read(Frame("<object id=\"1\"><polygon>" + points + "</polygon></object>"), 0);
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines.substr(0, 200);
  const SceneObject *o = outcome.scene->first_object;
  ASSERT_EQ(o->point_count, 1000000);
  for (int i : {0, 1, 500001, 999999}) {
    EXPECT_EQ(o->points[i].x, i % 100);
    EXPECT_EQ(o->points[i].y, -(i % 7));
  }
}

TEST(HostileDocumentsLarge, TwoHundredThousandColourEntriesOnOneObject) {
  std::string colors;
  for (int i = 0; i < 200000; ++i) {
    const std::string v = std::to_string(i % 1000);
    colors += "<colorYCbCr y=\"" + v +
              "\" cb=\"1\" cr=\"2\" yDev=\"3\" cbDev=\"4\" crDev=\"5\" coverage=\"-" + v + "\"/>";
  }
  Outcome outcome = Read(Frame("<object id=\"1\">" + colors + "</object>"), 0);
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines.substr(0, 200);
  const SceneObject *o = outcome.scene->first_object;
  ASSERT_EQ(o->color_count, 200000);
  for (int i : {0, 1, 123456, 199999}) {
    EXPECT_EQ(o->colors[i].y, i % 1000);
    EXPECT_EQ(o->colors[i].coverage, -(i % 1000));
    EXPECT_EQ(o->colors[i].cr_dev, 5);
  }
}

TEST(HostileDocumentsLarge, MillionClassesOnOneObjectEndAtTheLimit) {
  const std::string classes = Repeat("<class type=\"Human\" likelihood=\"0.5\"/>", 1000000);
  ExpectRefused(Read(Frame("<object id=\"1\">" + classes + "</object>")), kTooManyClasses);
  // Sixteen on each of a hundred thousand objects are read whole.
  const std::string sixteen =
      Repeat("<class type=\"Vehicle\" likelihood=\"0.25\"/>", SCENE_MAX_CLASSES) + "</object>";
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "<object id=\"" + std::to_string(i) + "\">" + sixteen;
  Outcome outcome = Read(Frame(objects));
  ASSERT_NE(outcome.scene, nullptr) << outcome.lines.substr(0, 200);
  ASSERT_EQ(outcome.scene->object_count, 100000);
  EXPECT_EQ(outcome.scene->last_object->class_count, SCENE_MAX_CLASSES);
  EXPECT_STREQ(outcome.scene->first_object->classes[15].type, "Vehicle");
}

}  // namespace
