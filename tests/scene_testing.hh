// Test helpers shared by the suites: the scene comparison as an assertion, a seeded generator of
// random scenes, and a handle that releases a scene at the end of a test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libscene/scene.h"
#include "scene/handles.hh"
#include "tests/scene_compare.hh"

namespace libscene::testing {

using ScenePtr = libscene::detail::SceneRef;

// The shared comparison as a GoogleTest assertion.
inline ::testing::AssertionResult ScenesEqual(const ::Scene *a, const ::Scene *b) {
  const std::string why = first_difference(a, b);
  if (why.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << why;
}

struct RandomSceneOptions {
  uint32_t frac_bits = 8;
  int max_objects = 8;
  int max_events = 4;
  int max_points = 8;
  int max_colors = 3;
  int max_parts = 4;
  // Candidates per object; 0 leaves every object without classes, as the forms of today hold.
  int max_classes = 0;
  // Every object gets a box, a polygon of at least one point and a velocity (as an area written
  // with all flags requires).
  bool complete_objects = false;
  // Only actions 0 to 2 (the XML form has no element for 3).
  bool named_actions_only = true;
  // Every event gets its object id (the XML reader requires it).
  bool event_ids = true;
  // Limits of the raw values; smaller limits keep values within what single precision carries.
  int32_t limit16 = 32767;
  int32_t limit32 = 1 << 23;
};

// A candidate with a type of one to SCENE_CLASS_TYPE_MAX bytes (ASCII names, a space, the
// characters that XML escapes, and a two-byte and a four-byte character) and a likelihood from 0
// to 1, both ends included.
inline SceneClass RandomClass(std::mt19937 &rng) {
  static constexpr const char *kPieces[] = {
      "Human", "Vehicle", " ", "Face", "\xc3\xa9", "\xf0\x9f\x9a\x97", "LicensePlate", "<&\">"};
  SceneClass candidate{};
  const size_t pieces = std::uniform_int_distribution<size_t>(1, 6)(rng);
  std::string type;
  for (size_t i = 0; i < pieces; ++i) {
    const std::string piece = kPieces[std::uniform_int_distribution<size_t>(0, 7)(rng)];
    if (type.size() + piece.size() > SCENE_CLASS_TYPE_MAX) break;
    type += piece;
  }
  std::memcpy(candidate.type, type.data(), type.size());
  candidate.likelihood =
      static_cast<float>(std::uniform_int_distribution<int>(0, 1000)(rng)) / 1000;
  return candidate;
}

// A deterministic random scene built through the public API.
inline ScenePtr RandomScene(uint32_t seed, const RandomSceneOptions &o = {}) {
  std::mt19937 rng(seed);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
  };
  auto v16 = [&] { return static_cast<int16_t>(uniform(-o.limit16, o.limit16)); };
  auto v32 = [&] { return static_cast<int32_t>(uniform(-o.limit32, o.limit32)); };
  auto coin = [&] { return uniform(0, 1) == 1; };

  ScenePtr scene(scene_create(o.frac_bits));
  uint64_t time =
      static_cast<uint64_t>(uniform(0, INT64_MAX)) * 2 + static_cast<uint64_t>(uniform(0, 1));
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  for (ScenePropId id : {SCENE_PROP_PAN, SCENE_PROP_TILT, SCENE_PROP_ZOOM}) {
    if (coin()) {
      int32_t value = v32();
      scene_set_prop(scene.get(), id, &value, 1);
    }
  }
  const int objects = static_cast<int>(uniform(0, o.max_objects));
  for (int i = 0; i < objects; ++i) {
    SceneObject *object = scene_add_object(scene.get(), static_cast<int32_t>(uniform(0, 1000000)));
    if (object == nullptr) continue;
    if (coin()) {
      int32_t group = static_cast<int32_t>(uniform(INT32_MIN, INT32_MAX));
      scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, &group, 1);
    }
    if (o.complete_objects || coin()) {
      SceneBox box{v16(), v16(), v16(), v16()};
      scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
    }
    if (o.complete_objects || coin()) {
      std::vector<ScenePoint> points(static_cast<size_t>(uniform(1, std::max(1, o.max_points))));
      for (auto &p : points) p = {v16(), v16()};
      scene_set_obj_prop(object, SCENE_PROP_POLYGON, points.data(),
                         static_cast<int32_t>(points.size()));
    }
    if (o.complete_objects || coin()) {
      SceneVelocity velocity{v32(), v32()};
      scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 2);
    }
    if (o.max_colors > 0 && coin()) {
      std::vector<SceneColor> colors(static_cast<size_t>(uniform(1, o.max_colors)));
      for (auto &c : colors) c = {v16(), v16(), v16(), v16(), v16(), v16(), v16()};
      scene_set_obj_prop(object, SCENE_PROP_COLOR, colors.data(),
                         static_cast<int32_t>(colors.size()));
    }
    if (o.max_classes > 0 && coin()) {
      std::vector<SceneClass> classes(static_cast<size_t>(uniform(1, o.max_classes)));
      for (auto &c : classes) c = RandomClass(rng);
      scene_set_obj_prop(object, SCENE_PROP_CLASSES, classes.data(),
                         static_cast<int32_t>(classes.size()));
    }
  }
  const int events = static_cast<int>(uniform(0, o.max_events));
  for (int i = 0; i < events; ++i) {
    SceneEvent *event = scene_add_event(
        scene.get(), static_cast<uint32_t>(uniform(0, o.named_actions_only ? 2 : 3)));
    if (o.event_ids || coin()) {
      int32_t id = static_cast<int32_t>(uniform(0, 1000000));
      scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &id, 1);
    }
    if (o.max_parts > 0 && coin()) {
      std::vector<int32_t> parts(static_cast<size_t>(uniform(1, o.max_parts)));
      for (auto &p : parts) p = static_cast<int32_t>(uniform(0, 1000000));
      scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts.data(),
                         static_cast<int32_t>(parts.size()));
    }
  }
  return scene;
}

// What a writer with scene_serialize's buffer rule puts in buffers of every size from 1 to the
// text's length + 1: the text's first size - 1 bytes, then a NUL, and nothing past the buffer;
// write(buffer, size) returns the whole length. "" when so, else the first size that differs.
template <class Write>
std::string CheckEveryPrefix(const std::string &text, Write write) {
  for (size_t size = 1; size <= text.size() + 1; ++size) {
    std::vector<char> buffer(size + 1, '#');
    const int32_t length = write(buffer.data(), static_cast<uint32_t>(size));
    const size_t kept = std::min(size - 1, text.size());
    if (length != static_cast<int32_t>(text.size()) ||
        text.compare(0, kept, buffer.data(), kept) != 0 || buffer[kept] != '\0' ||
        buffer[size] != '#')
      return "size " + std::to_string(size) + ": " + std::string(buffer.data(), size);
  }
  return "";
}

}  // namespace libscene::testing
