// schema/vanu.xsd against the serializer's output: xmllint accepts a written document exactly
// when the reader does, but for class types that its character counts cannot bound.
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/run_program.hh"
#include "tests/scene_testing.hh"
#include "tests/stderr_capture.hh"

namespace {

namespace fs = std::filesystem;
using libscene::testing::RandomScene;
using libscene::testing::RandomSceneOptions;
using libscene::testing::RunProgram;
using libscene::testing::ScenePtr;

struct Document {
  std::string path;
  bool read_back;  // whether scene_deserialize accepts it, and the schema should
};

// Whether the schema can take a type the reader takes: it bounds characters, not bytes (63
// printable ASCII, 31 up to U+07FF, 21 of the Basic Multilingual Plane, or 15 of any).
bool SchemaTakesType(const char *type) {
  const glong characters = g_utf8_strlen(type, -1);
  gunichar highest = 0;
  for (const char *p = type; *p != '\0'; p = g_utf8_next_char(p)) {
    highest = std::max(highest, g_utf8_get_char(p));
  }
  return (highest < 0x7f && characters <= 63) || (highest <= 0x7ff && characters <= 31) ||
         (highest <= 0xffff && characters <= 21) || characters <= 15;
}

bool SchemaTakesClasses(const Scene *scene) {
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    for (int32_t i = 0; i < o->class_count; ++i) {
      if (!SchemaTakesType(o->classes[i].type)) return false;
    }
  }
  return true;
}

class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("schema-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the scene's XML to a file of its own and notes whether the reader takes it back.
  void Add(const Scene *scene, uint32_t precision) {
    const int32_t length = scene_serialize(scene, nullptr, 0, precision);
    ASSERT_GE(length, 0);
    std::string text(static_cast<size_t>(length), '\0');
    ASSERT_EQ(scene_serialize(scene, text.data(), static_cast<uint32_t>(length) + 1, precision),
              length);
    const std::string path = (dir_ / ("doc" + std::to_string(documents_.size()) + ".xml")).string();
    std::ofstream(path) << text;
    ScenePtr back;
    // The reader's lines for refused documents are left out.
    libscene::testing::StderrCapture().run(
        [&] { back.reset(scene_deserialize(text.c_str(), scene->frac_bits)); });
    documents_.push_back({path, back != nullptr && SchemaTakesClasses(scene)});
  }

  // One xmllint run over every document; its verdict for each must match the reader's.
  void ExpectSchemaAgreesWithReader() {
    std::vector<std::string> args = {"xmllint", "--noout", "--schema", SCHEMA_PATH};
    for (const Document &d : documents_) args.push_back(d.path);
    const auto result = libscene::testing::RunProgram(args);
    ASSERT_NE(result.exit_code, -1) << "xmllint did not run";
    size_t accepted = 0;
    for (const Document &d : documents_) {
      const bool valid = result.err.find(d.path + " validates\n") != std::string::npos;
      accepted += valid;
      EXPECT_EQ(valid, d.read_back) << d.path << "\n" << result.err;
    }
    // Both verdicts occur, or the comparison shows little.
    EXPECT_GT(accepted, documents_.size() / 4);
    EXPECT_LT(accepted, documents_.size());
  }

  fs::path dir_;
  std::vector<Document> documents_;
};

TEST_F(SchemaTest, AcceptsWhatTheReaderAccepts) {
  // Every fraction-bit count and precision the writer takes, objects without any child and
  // events without an identifier (both refused), and a scene without a time.
  for (uint32_t seed = 0; seed < 160; ++seed) {
    RandomSceneOptions options;
    options.frac_bits = seed % 32;
    options.max_objects = 4;
    options.event_ids = seed % 3 != 0;
    options.max_classes = seed % 5 == 0 ? SCENE_MAX_CLASSES : seed % 5;
    ScenePtr scene = RandomScene(seed, options);
    Add(scene.get(), seed % 11);
  }
  ScenePtr bare(scene_create(8));
  Add(bare.get(), 3);
  // An object whose only child is an empty "polygon", and the largest time.
  SceneObject *object = scene_add_object(bare.get(), 1);
  const ScenePoint point{};
  scene_set_obj_prop(object, SCENE_PROP_POLYGON, &point, 1);
  scene_set_obj_prop(object, SCENE_PROP_POLYGON, &point, 0);
  const uint64_t time = UINT64_MAX;
  scene_set_prop(bare.get(), SCENE_PROP_TIME, &time, 1);
  Add(bare.get(), 0);
  // An object of classes alone, at the byte limit.
  SceneObject *classified = scene_add_object(bare.get(), 2);
  const SceneClass candidates[2] = {{"Human", 0.92f},
                                    {"\xc3\xa9\xc3\xa9 long enough to pass thirty-one", 1}};
  scene_set_obj_prop(classified, SCENE_PROP_CLASSES, candidates, 2);
  Add(bare.get(), 0);
  ExpectSchemaAgreesWithReader();
}

}  // namespace
