// The scene model: lifecycle, lists, properties and the deep copy.
#include <gtest/gtest.h>

#include "libscene/scene.h"
#include "tests/scene_testing.hh"
#include "tests/slice_log.hh"

using namespace libscene::testing;

TEST(SceneLifecycle, CreateHoldsOnlyFractionBits) {
  ScenePtr scene(scene_create(16));
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->refcount, 1);
  EXPECT_EQ(scene->valid, 0x2000u);
  const uint32_t *bits = nullptr;
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_FRACTION_BITS, &bits), 1);
  EXPECT_EQ(*bits, 16u);
}
