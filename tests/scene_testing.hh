// Test helpers shared by the suites: one equality check for whole scenes, a seeded generator
// of random scenes, and a handle that releases a scene at the end of a test.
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

namespace libscene::testing {

struct SceneDeleter {
  void operator()(::Scene *scene) const { scene_unref(scene); }
};
using ScenePtr = std::unique_ptr<::Scene, SceneDeleter>;

namespace detail {

template <class T>
bool same_bytes(const T *a, const T *b, int32_t count) {
  if (count <= 0) return true;
  if (a == nullptr || b == nullptr) return false;
  return std::memcmp(a, b, static_cast<size_t>(count) * sizeof(T)) == 0;
}

}  // namespace detail

// Compares everything a scene holds but its reference count: fraction bits, masks, values,
// the order of objects and events, and every array entry.
inline ::testing::AssertionResult ScenesEqual(const ::Scene *a, const ::Scene *b) {
  if (a == nullptr || b == nullptr) {
    return a == b ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << "one scene is NULL";
  }
  auto fail = [] { return ::testing::AssertionFailure(); };
  if (a->frac_bits != b->frac_bits) return fail() << "frac_bits " << a->frac_bits << " != " << b->frac_bits;
  if (a->valid != b->valid) return fail() << "scene valid " << a->valid << " != " << b->valid;
  if (a->time != b->time) return fail() << "time " << a->time << " != " << b->time;
  if (a->pan != b->pan || a->tilt != b->tilt || a->zoom != b->zoom) return fail() << "pan/tilt/zoom differ";
  if (a->object_count != b->object_count) return fail() << "object_count " << a->object_count << " != " << b->object_count;
  if (a->event_count != b->event_count) return fail() << "event_count " << a->event_count << " != " << b->event_count;
  int index = 0;
  const SceneObject *oa = a->first_object, *ob = b->first_object;
  for (; oa != nullptr && ob != nullptr; oa = oa->next, ob = ob->next, ++index) {
    auto at = [&] { return fail() << "object " << index << " (id " << oa->id << "): "; };
    if (oa->id != ob->id) return at() << "id " << oa->id << " != " << ob->id;
    if (oa->valid != ob->valid) return at() << "valid " << oa->valid << " != " << ob->valid;
    if (oa->group_id != ob->group_id) return at() << "group_id";
    if (std::memcmp(&oa->box, &ob->box, sizeof oa->box) != 0) return at() << "box";
    if (std::memcmp(&oa->velocity, &ob->velocity, sizeof oa->velocity) != 0) return at() << "velocity";
    if (oa->point_count != ob->point_count) return at() << "point_count " << oa->point_count << " != " << ob->point_count;
    if (!detail::same_bytes(oa->points, ob->points, oa->point_count)) return at() << "points";
    if (oa->color_count != ob->color_count) return at() << "color_count " << oa->color_count << " != " << ob->color_count;
    if (!detail::same_bytes(oa->colors, ob->colors, oa->color_count)) return at() << "colors";
  }
  if (oa != ob) return fail() << "object lists differ in length";
  if (a->object_count > 0 && (a->last_object->id != b->last_object->id)) return fail() << "last_object";
  index = 0;
  const SceneEvent *ea = a->first_event, *eb = b->first_event;
  for (; ea != nullptr && eb != nullptr; ea = ea->next, eb = eb->next, ++index) {
    auto at = [&] { return fail() << "event " << index << ": "; };
    if (ea->action != eb->action) return at() << "action " << ea->action << " != " << eb->action;
    if (ea->valid != eb->valid) return at() << "valid " << ea->valid << " != " << eb->valid;
    if (ea->object_id != eb->object_id) return at() << "object_id";
    if (ea->part_count != eb->part_count) return at() << "part_count";
    if (!detail::same_bytes(ea->part_ids, eb->part_ids, ea->part_count)) return at() << "part_ids";
  }
  if (ea != eb) return fail() << "event lists differ in length";
  return ::testing::AssertionSuccess();
}

struct RandomSceneOptions {
  uint32_t frac_bits = 8;
  int max_objects = 8;
  int max_events = 4;
  int max_points = 8;
  int max_colors = 3;
  int max_parts = 4;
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
  uint64_t time = static_cast<uint64_t>(uniform(0, INT64_MAX)) * 2 + static_cast<uint64_t>(uniform(0, 1));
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
      scene_set_obj_prop(object, SCENE_PROP_POLYGON, points.data(), static_cast<int32_t>(points.size()));
    }
    if (o.complete_objects || coin()) {
      SceneVelocity velocity{v32(), v32()};
      scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 2);
    }
    if (o.max_colors > 0 && coin()) {
      std::vector<SceneColor> colors(static_cast<size_t>(uniform(1, o.max_colors)));
      for (auto &c : colors) c = {v16(), v16(), v16(), v16(), v16(), v16(), v16()};
      scene_set_obj_prop(object, SCENE_PROP_COLOR, colors.data(), static_cast<int32_t>(colors.size()));
    }
  }
  const int events = static_cast<int>(uniform(0, o.max_events));
  for (int i = 0; i < events; ++i) {
    SceneEvent *event = scene_add_event(scene.get(), static_cast<uint32_t>(uniform(0, o.named_actions_only ? 2 : 3)));
    if (o.event_ids || coin()) {
      int32_t id = static_cast<int32_t>(uniform(0, 1000000));
      scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &id, 1);
    }
    if (o.max_parts > 0 && coin()) {
      std::vector<int32_t> parts(static_cast<size_t>(uniform(1, o.max_parts)));
      for (auto &p : parts) p = static_cast<int32_t>(uniform(0, 1000000));
      scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts.data(), static_cast<int32_t>(parts.size()));
    }
  }
  return scene;
}

}  // namespace libscene::testing
