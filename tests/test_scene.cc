// The scene model: lifecycle, lists, properties and the deep copy.
#include <glib.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string>
#include <vector>

#include "libscene/scene.h"
#include "tests/class_cases.hh"
#include "tests/scene_testing.hh"
#include "tests/slice_log.hh"

using namespace libscene::testing;

namespace {

// Collects the GLib critical warnings emitted while it is alive.
class CriticalLog {
 public:
  CriticalLog() { previous_ = g_log_set_default_handler(&CriticalLog::handler, this); }
  ~CriticalLog() { g_log_set_default_handler(previous_, nullptr); }
  const std::vector<std::string> &messages() const { return messages_; }

 private:
  static void handler(const gchar *domain, GLogLevelFlags level, const gchar *message,
                      gpointer self) {
    EXPECT_EQ(domain, nullptr);
    EXPECT_TRUE(level & G_LOG_LEVEL_CRITICAL);
    static_cast<CriticalLog *>(self)->messages_.push_back(message);
  }
  GLogFunc previous_;
  std::vector<std::string> messages_;
};

std::vector<int32_t> object_ids(const Scene *scene) {
  std::vector<int32_t> ids;
  for (SceneObject *o = scene_next_object(scene, nullptr); o != nullptr;
       o = scene_next_object(scene, o)) {
    ids.push_back(scene_get_object_id(o));
  }
  return ids;
}

ScenePtr scene_with_objects(std::initializer_list<int32_t> ids, uint32_t frac_bits = 8) {
  ScenePtr scene(scene_create(frac_bits));
  for (int32_t id : ids) EXPECT_NE(scene_add_object(scene.get(), id), nullptr) << id;
  return scene;
}

constexpr std::array<ScenePoint, 3> kTriangle{{{1, 2}, {3, 4}, {5, 6}}};

}  // namespace

// ---- Lifecycle ----------------------------------------------------------------------------------

TEST(SceneLifecycle, CreateHoldsOnlyFractionBits) {
  ScenePtr scene(scene_create(16));
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->refcount, 1);
  EXPECT_EQ(scene->valid, 0x2000u);
  EXPECT_EQ(scene->first_object, nullptr);
  EXPECT_EQ(scene->last_event, nullptr);
  EXPECT_EQ(scene_get_object_num(scene.get()), 0);
  EXPECT_EQ(scene_get_event_num(scene.get()), 0);
  const uint32_t *bits = nullptr;
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_FRACTION_BITS, &bits), 1);
  EXPECT_EQ(bits, &scene->frac_bits);
  EXPECT_EQ(*bits, 16u);
  const int32_t *pan = nullptr;
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_PAN, &pan), -1);
  EXPECT_EQ(pan, nullptr);

  ScenePtr wide(scene_create(40));
  EXPECT_EQ(wide->frac_bits, 40u);
}

TEST(SceneLifecycle, ReferencesKeepTheSceneUntilTheLastUnref) {
  SliceLog log;
  Scene *scene = scene_create(8);
  EXPECT_EQ(scene_ref(scene), scene);
  EXPECT_EQ(scene->refcount, 2);
  scene_unref(scene);
  EXPECT_EQ(scene->refcount, 1);
  EXPECT_TRUE(log.calls(true).empty());
  scene_unref(scene);
  EXPECT_EQ(log.calls(true), (std::vector<SliceCall>{{SliceCall::kFree, sizeof(Scene), scene}}));
}

TEST(SceneLifecycle, DeleteIgnoresTheCountAndNull) {
  scene_delete(nullptr);
  SliceLog log;
  Scene *scene = scene_create(8);
  scene_ref(scene);
  scene_ref(scene);
  scene_delete(scene);
  EXPECT_EQ(log.calls(true).size(), 1u);
}

TEST(SceneLifecycle, PreconditionsWarnWithTheFunctionAndTheTest) {
  CriticalLog log;
  EXPECT_EQ(scene_ref(nullptr), nullptr);
  scene_unref(nullptr);
  // A scene whose count already reached 0 (here faked in a record of our own).
  Scene dead{};
  EXPECT_EQ(scene_ref(&dead), nullptr);
  scene_unref(&dead);
  EXPECT_EQ(dead.refcount, 0);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{
                "scene_ref: assertion 'scene != NULL' failed",
                "scene_unref: assertion 'scene != NULL' failed",
                "scene_ref: assertion 'g_atomic_int_get(&scene->refcount) > 0' failed",
                "scene_unref: assertion 'g_atomic_int_get(&scene->refcount) > 0' failed",
            }));
}

// The release of a scene returns every block with the size it was taken with, objects in list
// order first, each object's polygon, colours and record, then each event's parts and record.
TEST(SceneLifecycle, ReleaseReturnsEveryBlockWithItsSize) {
  Scene *scene = scene_create(8);
  SceneObject *plain = scene_add_object(scene, 2);
  SceneObject *rich = scene_add_object(scene, 1);
  const SceneColor colors[2] = {{1, 2, 3, 4, 5, 6, 7}, {8, 9, 10, 11, 12, 13, 14}};
  ASSERT_EQ(scene_set_obj_prop(rich, SCENE_PROP_POLYGON, kTriangle.data(), 3), 0);
  ASSERT_EQ(scene_set_obj_prop(rich, SCENE_PROP_COLOR, colors, 2), 0);
  const SceneClass classes[3] = {{"Human", 0.9f}, {"Animal", 0.05f}, {"Bike", 0.05f}};
  ASSERT_EQ(scene_set_obj_prop(rich, SCENE_PROP_CLASSES, classes, 3), 0);
  SceneEvent *event = scene_add_event(scene, SCENE_ACTION_MERGE);
  const int32_t parts[4] = {1, 2, 3, 4};
  ASSERT_EQ(scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts, 4), 0);

  SliceLog log;
  const void *points = rich->points, *color_block = rich->colors, *part_block = event->part_ids;
  const void *class_block = rich->classes;
  scene_delete(scene);
  EXPECT_EQ(log.calls(true), (std::vector<SliceCall>{
                                 {SliceCall::kFree, 12, points},
                                 {SliceCall::kFree, 28, color_block},
                                 {SliceCall::kFree, 3 * sizeof(SceneClass), class_block},
                                 {SliceCall::kFree, sizeof(SceneObject), rich},
                                 {SliceCall::kFree, sizeof(SceneObject), plain},
                                 {SliceCall::kFree, 16, part_block},
                                 {SliceCall::kFree, sizeof(SceneEvent), event},
                                 {SliceCall::kFree, sizeof(Scene), scene},
                             }));
}

// ---- Objects and events -------------------------------------------------------------------------

TEST(SceneObjects, NewObjectsGoInFront) {
  ScenePtr scene = scene_with_objects({1, 2, 3});
  EXPECT_EQ(object_ids(scene.get()), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(scene_get_object_num(scene.get()), 3);
  EXPECT_EQ(scene->last_object->id, 1);
  EXPECT_EQ(scene->last_object->prev->id, 2);
  EXPECT_EQ(scene->first_object->prev, nullptr);
  EXPECT_EQ(scene->last_object->next, nullptr);
  EXPECT_EQ(scene_find_object(scene.get(), 2), scene->first_object->next);
}

TEST(SceneObjects, IdentifiersAreUniqueAndNotNegative) {
  ScenePtr scene = scene_with_objects({0, 7});
  EXPECT_EQ(scene_add_object(scene.get(), 7), nullptr);
  EXPECT_EQ(scene_add_object(scene.get(), -1), nullptr);
  EXPECT_EQ(scene_add_object(nullptr, 3), nullptr);
  EXPECT_EQ(scene_get_object_num(scene.get()), 2);
  EXPECT_EQ(scene_find_object(scene.get(), -5), nullptr);
  EXPECT_EQ(scene_find_object(scene.get(), 8), nullptr);
  EXPECT_EQ(scene_find_object(nullptr, 0), nullptr);
  EXPECT_EQ(scene_get_object_id(nullptr), -1);
  EXPECT_EQ(scene_next_object(nullptr, scene->first_object), nullptr);
  ScenePtr empty(scene_create(0));
  EXPECT_EQ(scene_next_object(empty.get(), nullptr), nullptr);
}

TEST(SceneObjects, RepeatedIdentifierFindsTheFrontOne) {
  // Only an area or a copy of one can hold two objects of one id; build that state directly.
  ScenePtr scene = scene_with_objects({1, 2});
  scene->first_object->id = 1;
  EXPECT_EQ(scene_find_object(scene.get(), 1), scene->first_object);
  EXPECT_EQ(scene_add_object(scene.get(), 1), nullptr);
}

TEST(SceneEvents, ActionsAndOrder) {
  ScenePtr scene(scene_create(8));
  for (uint32_t action : {0u, 1u, 2u, 3u}) {
    SceneEvent *event = scene_add_event(scene.get(), action);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(scene_get_event_action(event), static_cast<int32_t>(action));
  }
  EXPECT_EQ(scene_add_event(scene.get(), 4), nullptr);
  EXPECT_EQ(scene_add_event(nullptr, 0), nullptr);
  EXPECT_EQ(scene_get_event_action(nullptr), -1);
  EXPECT_EQ(scene_get_event_num(scene.get()), 4);
  std::vector<int32_t> actions;
  for (SceneEvent *e = scene_next_event(scene.get(), nullptr); e;
       e = scene_next_event(scene.get(), e)) {
    actions.push_back(scene_get_event_action(e));
  }
  EXPECT_EQ(actions, (std::vector<int32_t>{3, 2, 1, 0}));
  EXPECT_EQ(scene->last_event->action, 0u);
  EXPECT_EQ(scene->last_event->prev->action, 1u);
  EXPECT_EQ(scene_next_event(nullptr, nullptr), nullptr);
}

TEST(SceneEvents, ContainsObjectIdLooksAtTheObjectAndTheParts) {
  ScenePtr scene(scene_create(8));
  SceneEvent *fresh = scene_add_event(scene.get(), SCENE_ACTION_DELETE);
  EXPECT_EQ(scene_evt_contains_obj_id(fresh, 0), 1);
  EXPECT_EQ(scene_evt_contains_obj_id(fresh, 7), 0);

  SceneEvent *split = scene_add_event(scene.get(), SCENE_ACTION_SPLIT);
  const int32_t object = 7, parts[2] = {3, 9};
  scene_set_evt_prop(split, SCENE_PROP_EVENT_ID, &object, 1);
  scene_set_evt_prop(split, SCENE_PROP_EVENT_PARTS, parts, 2);
  for (int32_t id : {7, 3, 9}) EXPECT_EQ(scene_evt_contains_obj_id(split, id), 1) << id;
  for (int32_t id : {4, 0}) EXPECT_EQ(scene_evt_contains_obj_id(split, id), 0) << id;
}

// ---- Properties ---------------------------------------------------------------------------------

// Which ids each getter and setter accepts, on records whose every property is present.
TEST(SceneProperties, EachRecordAcceptsOnlyItsIds) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  SceneEvent *event = scene_add_event(scene.get(), 0);
  // Large enough for any property with count 1, and a candidate of type "a" for the classes.
  alignas(8) unsigned char value[sizeof(SceneClass)] = {'a'};
  const void *out = nullptr;
  for (ScenePropId id = 0; id < 70; ++id) {
    SCOPED_TRACE(id);
    const bool scene_id = id <= 3, object_id = (id >= 4 && id <= 8) || id == SCENE_PROP_CLASSES,
               event_id = id == 9 || id == 10;
    EXPECT_EQ(scene_set_prop(scene.get(), id, value, 1), scene_id ? 0 : -1);
    EXPECT_EQ(scene_set_obj_prop(object, id, value, 1), object_id ? 0 : -1);
    EXPECT_EQ(scene_set_evt_prop(event, id, value, 1), event_id ? 0 : -1);
    // Records whose masks claim everything still refuse ids not theirs.
    scene->valid = object->valid = event->valid = ~uint64_t{0};
    EXPECT_EQ(scene_get_prop(scene.get(), id, &out) >= 0,
              scene_id || id == SCENE_PROP_FRACTION_BITS);
    EXPECT_EQ(scene_get_obj_prop(object, id, &out) >= 0, object_id);
    EXPECT_EQ(scene_get_evt_prop(event, id, &out) >= 0, event_id);
    scene->valid = 0x200f;  // bits 0 to 3 and 13
    object->valid = 0x41f0;
    event->valid = 0x600;
  }
}

TEST(SceneProperties, RefusalsLeaveRecordAndOutArgumentAlone) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  const int32_t v = 5;
  const void *out = &v;
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_TIME, &out), -1);
  EXPECT_EQ(out, &v);
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_TIME, nullptr), -1);
  EXPECT_EQ(scene_get_prop(nullptr, SCENE_PROP_FRACTION_BITS, &out), -1);
  EXPECT_EQ(scene_set_prop(scene.get(), SCENE_PROP_FRACTION_BITS, &v, 1), -1);
  EXPECT_EQ(scene->frac_bits, 8u);
  EXPECT_EQ(scene_set_prop(scene.get(), SCENE_PROP_PAN, nullptr, 1), -1);
  EXPECT_EQ(scene_set_obj_prop(nullptr, SCENE_PROP_GROUP_ID, &v, 1), -1);
  EXPECT_EQ(scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, nullptr, 1), -1);
  EXPECT_EQ(scene->valid, 0x2000u);
  EXPECT_EQ(object->valid, 0u);
}

TEST(SceneProperties, TimeKeepsAll64Bits) {
  ScenePtr scene(scene_create(8));
  const uint64_t time = (uint64_t{1} << 40) + 12345;
  ASSERT_EQ(scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1), 0);
  const uint64_t *out = nullptr;
  EXPECT_EQ(scene_get_prop(scene.get(), SCENE_PROP_TIME, &out), 1);
  EXPECT_EQ(*out, time);
  EXPECT_EQ(scene->valid, 0x2001u);
}

TEST(SceneProperties, FixedSizeValuesAreCopiedFromAnyAddress) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  alignas(8) unsigned char bytes[1 + sizeof(SceneBox)];
  const SceneBox box{-1, 2, 300, 400};
  std::memcpy(bytes + 1, &box, sizeof box);
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_BOX, bytes + 1, 0), 0);
  const SceneBox *out = nullptr;
  EXPECT_EQ(scene_get_obj_prop(object, SCENE_PROP_BOX, &out), 4);
  EXPECT_EQ(out, &object->box);
  EXPECT_EQ(out->width, 300);
  EXPECT_EQ(out->x, -1);

  const SceneVelocity velocity{-70000, 70000};
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 0), 0);
  const SceneVelocity *vout = nullptr;
  EXPECT_EQ(scene_get_obj_prop(object, SCENE_PROP_VELOCITY, &vout), 2);
  EXPECT_EQ(vout->x, -70000);
  EXPECT_EQ(object->valid, 0xa0u);
}

TEST(SceneProperties, ArraysAreCopiedAndReplacedWithExactSizes) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  SliceLog log;
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, kTriangle.data(), 3), 0);
  const ScenePoint *points = nullptr;
  EXPECT_EQ(scene_get_obj_prop(object, SCENE_PROP_POLYGON, &points), 3);
  EXPECT_NE(points, kTriangle.data());
  EXPECT_EQ(std::memcmp(points, kTriangle.data(), 12), 0);

  const ScenePoint five[5] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, five, 5), 0);
  const ScenePoint *now = object->points;
  EXPECT_EQ(log.calls(), (std::vector<SliceCall>{
                             {SliceCall::kAlloc, 12, points},
                             {SliceCall::kAlloc, 20, now},
                             {SliceCall::kFree, 12, points},
                         }));

  SceneEvent *event = scene_add_event(scene.get(), SCENE_ACTION_SPLIT);
  const int32_t parts[2] = {4, 5};
  ASSERT_EQ(scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts, 2), 0);
  const int32_t *pout = nullptr;
  EXPECT_EQ(scene_get_evt_prop(event, SCENE_PROP_EVENT_PARTS, &pout), 2);
  EXPECT_EQ(pout[0], 4);
  EXPECT_EQ(pout[1], 5);
}

TEST(SceneProperties, EmptyArrayReleasesTheOldOneAndIsRefused) {
  ScenePtr scene(scene_create(8));
  SceneObject *never = scene_add_object(scene.get(), 1);
  EXPECT_EQ(scene_set_obj_prop(never, SCENE_PROP_POLYGON, kTriangle.data(), 0), -1);
  const ScenePoint *out = kTriangle.data();
  EXPECT_EQ(scene_get_obj_prop(never, SCENE_PROP_POLYGON, &out), -1);

  SceneObject *once = scene_add_object(scene.get(), 2);
  ASSERT_EQ(scene_set_obj_prop(once, SCENE_PROP_POLYGON, kTriangle.data(), 3), 0);
  EXPECT_EQ(scene_set_obj_prop(once, SCENE_PROP_POLYGON, kTriangle.data(), 0), -1);
  EXPECT_EQ(once->points, nullptr);
  EXPECT_EQ(once->point_count, 0);
  EXPECT_EQ(scene_get_obj_prop(once, SCENE_PROP_POLYGON, &out), 0);
  EXPECT_EQ(out, nullptr);
}

// A count that is negative or whose byte size does not fit in 32 bits is refused with the record
// unchanged, before any allocation of a wrapped size.
TEST(SceneProperties, ImpossibleCountsAreRefused) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, kTriangle.data(), 3), 0);
  const ScenePoint *before = object->points;
  struct Case {
    ScenePropId id;
    int32_t count;
  };
  for (Case c : {Case{SCENE_PROP_POLYGON, -1}, Case{SCENE_PROP_POLYGON, INT32_MIN},
                 Case{SCENE_PROP_POLYGON, 0x40000000}, Case{SCENE_PROP_COLOR, 0x12492493},
                 Case{SCENE_PROP_COLOR, -3}}) {
    SCOPED_TRACE(c.count);
    SliceLog log;
    EXPECT_EQ(scene_set_obj_prop(object, c.id, kTriangle.data(), c.count), -1);
    EXPECT_TRUE(log.calls().empty());
  }
  EXPECT_EQ(object->points, before);
  EXPECT_EQ(object->point_count, 3);
  EXPECT_EQ(object->valid, 0x40u);
  SceneEvent *event = scene_add_event(scene.get(), 0);
  EXPECT_EQ(scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, kTriangle.data(), -1), -1);
  EXPECT_EQ(scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, kTriangle.data(), 0x40000000), -1);
  EXPECT_EQ(event->valid, 0u);
}

TEST(SceneProperties, OwnArrayAsNewValueIsCopiedBeforeRelease) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, kTriangle.data(), 3), 0);
  // Shrinking to the first two of its own points.
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_POLYGON, object->points, 2), 0);
  ASSERT_EQ(object->point_count, 2);
  EXPECT_EQ(std::memcmp(object->points, kTriangle.data(), 8), 0);
}

// Each candidate alone, and after a good one: a good one is stored in its one form (zero after
// the type's NUL, -0 as 0); a bad one is refused with the old classes kept and nothing taken.
TEST(SceneClasses, CandidatesAreCheckedWhole) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  const SceneClass before{"Vehicle", 0.5f};
  for (const ClassCase &c : kClassCases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, &before, 1), 0);
    SceneClass pair[2] = {before, ClassOf(c)};
    const SceneClass *held = object->classes;
    SliceLog log;
    EXPECT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, pair, 2), c.good ? 0 : -1);
    if (!c.good) {
      EXPECT_TRUE(log.calls().empty());
      EXPECT_EQ(object->classes, held);
      EXPECT_EQ(object->class_count, 1);
      continue;
    }
    const SceneClass *out = nullptr;
    ASSERT_EQ(scene_get_obj_prop(object, SCENE_PROP_CLASSES, &out), 2);
    EXPECT_EQ(out[1].type, c.type);
    EXPECT_EQ(out[1].likelihood, c.likelihood);
  }
  // Bytes left after a caller's NUL and a negative zero come out in the stored form.
  SceneClass dirty{"Face", -0.0f};
  std::memset(dirty.type + 5, 'z', sizeof dirty.type - 5);
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, &dirty, 1), 0);
  const SceneClass clean{"Face", 0.0f};
  EXPECT_EQ(std::memcmp(object->classes, &clean, sizeof clean), 0);
  EXPECT_FALSE(std::signbit(object->classes->likelihood));
}

TEST(SceneClasses, CountsFollowTheArrayRulesUpToTheLimit) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  std::vector<SceneClass> many(SCENE_MAX_CLASSES + 1, SceneClass{"Animal", 0.1f});
  EXPECT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, many.data(), SCENE_MAX_CLASSES + 1), -1);
  EXPECT_EQ(object->valid, 0u);
  EXPECT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, many.data(), -1), -1);
  SliceLog log;
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, many.data(), SCENE_MAX_CLASSES), 0);
  EXPECT_EQ(log.calls(),
            (std::vector<SliceCall>{
                {SliceCall::kAlloc, SCENE_MAX_CLASSES * sizeof(SceneClass), object->classes},
            }));
  EXPECT_EQ(object->valid, uint64_t{1} << SCENE_PROP_CLASSES);
  // Its own first two candidates as the new value.
  ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, object->classes, 2), 0);
  EXPECT_STREQ(object->classes[1].type, "Animal");
  // Count 0 releases them and is refused; the property stays present with none.
  EXPECT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, many.data(), 0), -1);
  const SceneClass *out = many.data();
  EXPECT_EQ(scene_get_obj_prop(object, SCENE_PROP_CLASSES, &out), 0);
  EXPECT_EQ(out, nullptr);
}

TEST(SceneClasses, FilterTakesTheBestCandidateOnly) {
  ScenePtr scene(scene_create(8));
  auto add = [&](int32_t id, std::vector<SceneClass> classes) {
    SceneObject *object = scene_add_object(scene.get(), id);
    scene_set_obj_prop(object, SCENE_PROP_CLASSES, classes.data(),
                       static_cast<int32_t>(classes.size()));
  };
  // List order: 6, 5, 4, 3, 2, 1.
  add(1, {{"Human", 0.9f}});
  add(2, {{"Vehicle", 0.95f}, {"Human", 0.99f}});
  add(3, {});  // no classes
  add(4, {{"Human", 0.5f}});
  add(5, {{"Human", 0.2f}});
  scene_set_obj_prop(scene_find_object(scene.get(), 5), SCENE_PROP_CLASSES, kTriangle.data(), 0);
  add(6, {{"Humans", 0.9f}});
  struct Case {
    const char *type;
    float least;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {"Human", 0.5f, {4, 1}}, {"Human", 0.51f, {1}}, {"Human", 0.0f, {4, 1}},
      {"Vehicle", 0.0f, {2}},  {"Hum", 0.0f, {}},     {"Human", 1.5f, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.least));
    std::vector<int32_t> ids;
    for (SceneObject *o = scene_next_object_of_class(scene.get(), nullptr, c.type, c.least);
         o != nullptr; o = scene_next_object_of_class(scene.get(), o, c.type, c.least)) {
      ids.push_back(o->id);
    }
    EXPECT_EQ(ids, c.ids);
  }
  EXPECT_EQ(scene_next_object_of_class(nullptr, nullptr, "Human", 0), nullptr);
  EXPECT_EQ(scene_next_object_of_class(scene.get(), nullptr, nullptr, 0), nullptr);
}

// ---- Deep copy ----------------------------------------------------------------------------------

TEST(SceneCopy, FreshSceneCopiesWithOneReference) {
  ScenePtr source(scene_create(8));
  scene_ref(source.get());
  ScenePtr copy(scene_copy(source.get()));
  scene_unref(source.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->refcount, 1);
  EXPECT_TRUE(ScenesEqual(source.get(), copy.get()));
  EXPECT_EQ(scene_copy(nullptr), nullptr);
}

TEST(SceneCopy, KeepsOrderAndSharesNothing) {
  for (uint32_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE(seed);
    ScenePtr source = RandomScene(seed, {.max_classes = 3, .named_actions_only = false});
    ScenePtr copy(scene_copy(source.get()));
    ASSERT_TRUE(ScenesEqual(source.get(), copy.get()));
    for (const SceneObject *a = source->first_object, *b = copy->first_object; a;
         a = a->next, b = b->next) {
      EXPECT_NE(a, b);
      if (a->points != nullptr) {
        EXPECT_NE(a->points, b->points);
      }
      if (a->colors != nullptr) {
        EXPECT_NE(a->colors, b->colors);
      }
      if (a->classes != nullptr) {
        EXPECT_NE(a->classes, b->classes);
      }
    }
  }
  ScenePtr source = scene_with_objects({1, 2, 3});
  ScenePtr copy(scene_copy(source.get()));
  EXPECT_EQ(object_ids(copy.get()), (std::vector<int32_t>{3, 2, 1}));
  EXPECT_EQ(copy->last_object->id, 1);
  scene_add_object(copy.get(), 4);
  EXPECT_EQ(object_ids(copy.get()), (std::vector<int32_t>{4, 3, 2, 1}));
}

TEST(SceneCopy, ChangesToEitherSideStayThere) {
  ScenePtr source = scene_with_objects({1});
  scene_set_obj_prop(source->first_object, SCENE_PROP_POLYGON, kTriangle.data(), 3);
  ScenePtr copy(scene_copy(source.get()));
  const ScenePoint one{9, 9};
  scene_set_obj_prop(copy->first_object, SCENE_PROP_POLYGON, &one, 1);
  EXPECT_EQ(source->first_object->point_count, 3);
  EXPECT_EQ(source->first_object->points[0].x, 1);
  source.reset();
  EXPECT_EQ(copy->first_object->points[0].x, 9);
}

TEST(SceneCopy, TakesOverWhatTheAddingOperationsWouldRefuse) {
  ScenePtr source = scene_with_objects({1, 2});
  scene_set_obj_prop(source->first_object, SCENE_PROP_POLYGON, kTriangle.data(), 3);
  scene_set_obj_prop(source->first_object, SCENE_PROP_POLYGON, kTriangle.data(), 0);
  source->last_object->id = -4;
  scene_add_event(source.get(), 3);
  ScenePtr copy(scene_copy(source.get()));
  EXPECT_TRUE(ScenesEqual(source.get(), copy.get()));
  EXPECT_EQ(copy->first_object->valid, 0x40u);
  EXPECT_EQ(copy->first_object->points, nullptr);
  EXPECT_EQ(copy->last_object->id, -4);
  EXPECT_EQ(copy->first_event->action, 3u);
}
