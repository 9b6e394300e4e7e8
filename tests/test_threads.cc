// Scenes shared between threads: the reference count changed from many threads at once, and many
// threads reading one unchanged scene (serialising and copying it) or one area. Run under
// ThreadSanitizer in CI; the slice log shows that the last reference releases the scene once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "libscene/scene.h"
#include "tests/scene_testing.hh"
#include "tests/slice_log.hh"

namespace {

using namespace libscene::testing;

constexpr int kThreads = 8;

// Starts fn(thread index) on kThreads threads at once and waits for all of them.
template <class Fn>
void run_together(Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      fn(t);
    });
  }
  for (auto &thread : threads) thread.join();
}

size_t releases_of(const SliceLog &log, const void *block) {
  const auto frees = log.calls(true);
  return static_cast<size_t>(std::count_if(frees.begin(), frees.end(), [&](const SliceCall &call) {
    return call.block == block && call.size == sizeof(Scene);
  }));
}

TEST(SharedScene, ReferencesFromManyThreadsReleaseOnce) {
  constexpr int kRounds = 20000;
  SliceLog log;
  Scene *scene = scene_create(8);
  ASSERT_NE(scene, nullptr);
  SceneObject *object = scene_add_object(scene, 1);
  const ScenePoint points[] = {{1, 2}, {3, 4}};
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, points, 2), 0);
  // Each thread holds a reference of its own throughout and drops it at its end, so whichever
  // thread ends last releases the scene; meanwhile all of them take and drop more.
  for (int t = 0; t < kThreads; ++t) ASSERT_EQ(scene_ref(scene), scene);
  scene_unref(scene);
  run_together([&](int) {
    for (int i = 0; i < kRounds; ++i) {
      Scene *again = scene_ref(scene);
      if (i % 3 == 0) scene_ref(again);
      scene_unref(again);
      if (i % 3 == 0) scene_unref(again);
    }
    scene_unref(scene);
  });
  EXPECT_EQ(releases_of(log, scene), 1u);
  // The object and its points went with the scene.
  const auto frees = log.calls(true);
  EXPECT_EQ(std::count_if(frees.begin(), frees.end(),
                          [&](const SliceCall &c) { return c.block == object; }),
            1);
}

TEST(SharedScene, ManyThreadsSerialiseOneScene) {
  RandomSceneOptions options;
  options.max_objects = 40;
  options.max_points = 20;
  ScenePtr scene = RandomScene(7, options);
  const int32_t length = scene_serialize(scene.get(), nullptr, 0, 6);
  ASSERT_GT(length, 0);
  std::string expected(static_cast<size_t>(length) + 1, '\0');
  ASSERT_EQ(
      scene_serialize(scene.get(), expected.data(), static_cast<uint32_t>(expected.size()), 6),
      length);
  std::atomic<int> mismatches{0};
  run_together([&](int) {
    std::string text(expected.size(), '\0');
    for (int i = 0; i < 50; ++i) {
      std::fill(text.begin(), text.end(), '\0');
      if (scene_serialize(scene.get(), text.data(), static_cast<uint32_t>(text.size()), 6) !=
              length ||
          text != expected) {
        ++mismatches;
      }
      // Reading the same text back in parallel, as consumers do.
      Scene *read = scene_deserialize(text.c_str(), 8);
      if (read == nullptr || read->object_count != scene->object_count) ++mismatches;
      scene_unref(read);
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(SharedScene, ManyThreadsReadOneArea) {
  RandomSceneOptions options;
  options.max_objects = 40;
  options.complete_objects = true;
  ScenePtr scene = RandomScene(11, options);
  std::vector<unsigned char> area(scene_get_size(scene.get()));
  ASSERT_EQ(scene_copy_to_area(scene.get(), area.data(), 1, 1, 1), 0);
  const int64_t length = scene_area_length(area.data(), area.size());
  ASSERT_GT(length, 0);
  std::atomic<int> mismatches{0};
  run_together([&](int) {
    for (int i = 0; i < 50; ++i) {
      if (scene_area_length(area.data(), area.size()) != length) ++mismatches;
      ScenePtr copy(scene_copy_from_area(area.data()));
      ScenePtr deep(scene_copy(scene.get()));
      if (!ScenesEqual(copy.get(), scene.get()) || !ScenesEqual(deep.get(), scene.get()))
        ++mismatches;
    }
  });
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
