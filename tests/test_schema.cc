// schema/vanu.xsd against the serializer's output: xmllint accepts a written document exactly
// when the reader does.
#include <glib.h>
#include <gtest/gtest.h>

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
  bool read_back;  // whether scene_deserialize accepts it
};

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
    documents_.push_back({path, back != nullptr});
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
  ExpectSchemaAgreesWithReader();
}

}  // namespace
