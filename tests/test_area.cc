// The scene area: sizing, writing, reading, and the length check of received areas.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"
#include "tests/class_cases.hh"
#include "tests/scene_testing.hh"
#include "tests/slice_log.hh"
#include "tests/stderr_capture.hh"

using libscene::detail::prop_bit;

using namespace libscene::testing;

namespace {

using Bytes = std::vector<std::byte>;

struct Flags {
  uint8_t box = 1, polygon = 1, velocity = 1;
};
constexpr Flags kAllFlags{1, 1, 1};
constexpr Flags kNoFlags{0, 0, 0};
constexpr std::byte kGuard{0xA5};

constexpr uint64_t kBoxBit = prop_bit(SCENE_PROP_BOX);
constexpr uint64_t kPolygonBit = prop_bit(SCENE_PROP_POLYGON);
constexpr uint64_t kVelocityBit = prop_bit(SCENE_PROP_VELOCITY);

template <class T>
T At(const std::byte *area, size_t offset) {
  T value;
  std::memcpy(&value, area + offset, sizeof value);
  return value;
}
template <class T>
T At(const Bytes &area, size_t offset) {
  EXPECT_LE(offset + sizeof(T), area.size());
  return At<T>(area.data(), offset);
}

template <class T>
void Put(Bytes &area, size_t offset, const T &value) {
  ASSERT_LE(offset + sizeof(T), area.size());
  std::memcpy(area.data() + offset, &value, sizeof value);
}

// Builds areas byte by byte, for areas that no writer produces.
struct AreaBuilder {
  Bytes bytes;
  template <class T>
  AreaBuilder &add(const T &value) {
    const auto *p = reinterpret_cast<const std::byte *>(&value);
    bytes.insert(bytes.end(), p, p + sizeof value);
    return *this;
  }
  AreaBuilder &header(uint32_t frac_bits, uint64_t valid, uint64_t time, int32_t pan, int32_t tilt,
                      int32_t zoom, uint32_t objects) {
    return add(frac_bits).add(valid).add(time).add(pan).add(tilt).add(zoom).add(objects);
  }
};

// The length of the area the writer produces: 40, plus 40 and the arrays per object, plus 20
// and the parts per event.
size_t ExpectedLength(const Scene *scene, Flags flags) {
  size_t length = 40;
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    length += 40 + (flags.polygon ? 4 * size_t(o->point_count) : 0) + 14 * size_t(o->color_count);
  }
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    length += 20 + 4 * size_t(e->part_count);
  }
  return length;
}

// A heap block of exactly these bytes at the given distance from an aligned start, so that the
// sanitizer sees any read past them.
struct Block {
  std::unique_ptr<std::byte[]> storage;
  std::byte *data;
  Block(const std::byte *bytes, size_t size, size_t offset = 0)
      : storage(new std::byte[offset + size]), data(storage.get() + offset) {
    if (size != 0) std::memcpy(data, bytes, size);
  }
  explicit Block(const Bytes &bytes, size_t offset = 0)
      : Block(bytes.data(), bytes.size(), offset) {}
};

// Writes the scene at offset into a guarded block of scene_get_size bytes and returns the area;
// checks that exactly the bytes of the length formula were written.
Bytes WriteArea(const Scene *scene, Flags flags = kAllFlags, size_t offset = 0) {
  const uint32_t size = scene_get_size(scene);
  EXPECT_GE(size, ExpectedLength(scene, flags));
  Bytes block(offset + size + 16, kGuard);
  EXPECT_EQ(
      scene_copy_to_area(scene, block.data() + offset, flags.box, flags.polygon, flags.velocity),
      0);
  const size_t length = ExpectedLength(scene, flags);
  EXPECT_TRUE(
      std::all_of(block.begin(), block.begin() + offset, [](std::byte b) { return b == kGuard; }));
  EXPECT_TRUE(std::all_of(block.begin() + offset + length, block.end(),
                          [](std::byte b) { return b == kGuard; }))
      << "written past the area's " << length << " bytes";
  return Bytes(block.begin() + offset, block.begin() + offset + length);
}

ScenePtr ReadArea(const Bytes &area, size_t offset = 0) {
  Block block(area, offset);
  return ScenePtr(scene_copy_from_area(block.data));
}

// Every slice block taken while the log was recording was given back with the size it was taken
// with.
void ExpectAllReturned(const SliceLog &log) {
  std::map<const void *, size_t> live;
  for (const SliceCall &call : log.calls()) {
    if (call.kind == SliceCall::kFree) {
      auto found = live.find(call.block);
      ASSERT_NE(found, live.end()) << "freed a block not taken here";
      EXPECT_EQ(found->second, call.size) << "released with another size";
      live.erase(found);
    } else {
      live[call.block] = call.size;
    }
  }
  EXPECT_TRUE(live.empty()) << live.size() << " blocks left";
}

SceneObject *AddObject(Scene *scene, int32_t id, bool box = true, bool polygon = true,
                       bool velocity = true) {
  SceneObject *o = scene_add_object(scene, id);
  const SceneBox b{int16_t(id), -2, 300, 400};
  const ScenePoint points[] = {{1, 2}, {3, 4}, {int16_t(id), -6}};
  const SceneVelocity v{-70000, id};
  if (box) scene_set_obj_prop(o, SCENE_PROP_BOX, &b, 4);
  if (polygon) scene_set_obj_prop(o, SCENE_PROP_POLYGON, points, 3);
  if (velocity) scene_set_obj_prop(o, SCENE_PROP_VELOCITY, &v, 2);
  return o;
}

// The one-object scene of the format's description: 3 points, 2 colour entries, one event with
// 2 part ids, and a distinct value in every field.
ScenePtr ExampleScene() {
  ScenePtr scene(scene_create(6));
  const uint64_t time = 0x0102030405060708;
  const int32_t pan = -123456, tilt = 654321, zoom = 0x7F000001;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  scene_set_prop(scene.get(), SCENE_PROP_PAN, &pan, 1);
  scene_set_prop(scene.get(), SCENE_PROP_TILT, &tilt, 1);
  scene_set_prop(scene.get(), SCENE_PROP_ZOOM, &zoom, 1);
  SceneObject *o = AddObject(scene.get(), 42);
  const int32_t group = -9;
  const SceneColor colors[] = {{1, 2, 3, 4, 5, 6, 7}, {-1, -2, -3, -4, -5, -6, -7}};
  scene_set_obj_prop(o, SCENE_PROP_GROUP_ID, &group, 1);
  scene_set_obj_prop(o, SCENE_PROP_COLOR, colors, 2);
  SceneEvent *e = scene_add_event(scene.get(), SCENE_ACTION_MERGE);
  const int32_t object_id = 42, parts[] = {7, -8};
  scene_set_evt_prop(e, SCENE_PROP_EVENT_ID, &object_id, 1);
  scene_set_evt_prop(e, SCENE_PROP_EVENT_PARTS, parts, 2);
  return scene;
}

// ---- Sizes and layout --------------------------------------------------------------------

TEST(AreaSize, NoSceneAndEmptyScene) {
  EXPECT_EQ(scene_get_size(nullptr), 0u);
  ScenePtr scene(scene_create(8));
  EXPECT_EQ(scene_get_size(scene.get()), 72u);
}

TEST(AreaSize, ExampleSceneReservesMoreThanEitherArea) {
  ScenePtr scene = ExampleScene();
  EXPECT_EQ(scene_get_size(scene.get()), 208u);
  EXPECT_EQ(WriteArea(scene.get(), kAllFlags).size(), 148u);
  EXPECT_EQ(WriteArea(scene.get(), {1, 0, 1}).size(), 136u);
}

TEST(AreaSize, ObjectWithoutColoursAddsPointsOnly) {
  ScenePtr scene(scene_create(0));
  AddObject(scene.get(), 1);
  EXPECT_EQ(scene_get_size(scene.get()), 72u + 56 + 12);
  const Bytes area = WriteArea(scene.get());
  EXPECT_EQ(area.size(), 40u + 40 + 12);
  EXPECT_EQ(At<uint32_t>(area, 36 + 36), 0u);
}

TEST(AreaLayout, EmptySceneIsHeaderAndEventCount) {
  ScenePtr scene(scene_create(12));
  const uint64_t time = 77;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  for (uint8_t bits = 0; bits < 8; ++bits) {
    const Flags flags{uint8_t(bits & 1), uint8_t(bits & 2), uint8_t(bits & 4)};
    const Bytes area = WriteArea(scene.get(), flags);
    ASSERT_EQ(area.size(), 40u);
    EXPECT_EQ(At<uint32_t>(area, 0), 12u);
    EXPECT_EQ(At<uint64_t>(area, 4), 0x2001u);
    EXPECT_EQ(At<uint64_t>(area, 12), 77u);
    EXPECT_EQ(At<uint32_t>(area, 32), 0u);
    EXPECT_EQ(At<uint32_t>(area, 36), 0u);
  }
  ScenePtr read = ReadArea(WriteArea(scene.get()));
  EXPECT_TRUE(ScenesEqual(read.get(), scene.get()));
  EXPECT_EQ(read->first_object, nullptr);
  EXPECT_EQ(read->first_event, nullptr);
}

TEST(AreaLayout, EveryFieldAtItsOffset) {
  ScenePtr scene = ExampleScene();
  const Bytes a = WriteArea(scene.get());
  ASSERT_EQ(a.size(), 148u);
  // Header.
  EXPECT_EQ(At<uint32_t>(a, 0), 6u);
  EXPECT_EQ(At<uint64_t>(a, 4), 0x200Fu);
  EXPECT_EQ(At<uint64_t>(a, 12), 0x0102030405060708u);
  EXPECT_EQ(At<uint32_t>(a, 12), 0x05060708u) << "a 64-bit field is the native value's bytes";
  EXPECT_EQ(At<int32_t>(a, 20), -123456);
  EXPECT_EQ(At<int32_t>(a, 24), 654321);
  EXPECT_EQ(At<int32_t>(a, 28), 0x7F000001);
  EXPECT_EQ(At<uint32_t>(a, 32), 1u);
  // The object record at 36.
  EXPECT_EQ(At<uint64_t>(a, 36 + 0), 0x1F0u);
  EXPECT_EQ(At<int32_t>(a, 36 + 8), 42);
  EXPECT_EQ(At<int32_t>(a, 36 + 12), -9);
  EXPECT_EQ((At<std::array<int16_t, 4>>(a, 36 + 16)), (std::array<int16_t, 4>{42, -2, 300, 400}));
  EXPECT_EQ(At<uint32_t>(a, 36 + 24), 3u);
  EXPECT_EQ((At<std::array<int32_t, 2>>(a, 36 + 28)), (std::array<int32_t, 2>{-70000, 42}));
  EXPECT_EQ(At<uint32_t>(a, 36 + 36), 2u);
  EXPECT_EQ((At<std::array<int16_t, 6>>(a, 36 + 40)), (std::array<int16_t, 6>{1, 2, 3, 4, 42, -6}));
  EXPECT_EQ((At<std::array<int16_t, 14>>(a, 36 + 52)),
            (std::array<int16_t, 14>{1, 2, 3, 4, 5, 6, 7, -1, -2, -3, -4, -5, -6, -7}));
  // event_count at 116, the event record at 120.
  EXPECT_EQ(At<uint32_t>(a, 116), 1u);
  EXPECT_EQ(At<uint64_t>(a, 120 + 0), 0x600u);
  EXPECT_EQ(At<uint32_t>(a, 120 + 8), uint32_t{SCENE_ACTION_MERGE});
  EXPECT_EQ(At<int32_t>(a, 120 + 12), 42);
  EXPECT_EQ(At<uint32_t>(a, 120 + 16), 2u);
  EXPECT_EQ((At<std::array<int32_t, 2>>(a, 120 + 20)), (std::array<int32_t, 2>{7, -8}));
}

// ---- Writing -----------------------------------------------------------------------------

TEST(AreaWrite, FlagsAloneAndTogether) {
  ScenePtr scene = ExampleScene();
  for (uint8_t bits = 0; bits < 8; ++bits) {
    const Flags flags{uint8_t(bits & 1 ? 1 : 0), uint8_t(bits & 2 ? 0x80 : 0),
                      uint8_t(bits & 4 ? 0xFF : 0)};
    SCOPED_TRACE(::testing::Message() << "box " << +flags.box << " polygon " << +flags.polygon
                                      << " velocity " << +flags.velocity);
    const Bytes a = WriteArea(scene.get(), flags);
    const uint64_t valid = At<uint64_t>(a, 36);
    EXPECT_EQ(valid & 0x110, 0x110u) << "group id and colour bits stay";
    EXPECT_EQ((valid & kBoxBit) != 0, flags.box != 0);
    EXPECT_EQ((valid & kPolygonBit) != 0, flags.polygon != 0);
    EXPECT_EQ((valid & kVelocityBit) != 0, flags.velocity != 0);
    EXPECT_EQ(At<uint64_t>(a, 36 + 16) == 0, !flags.box);
    EXPECT_EQ(At<uint32_t>(a, 36 + 24), flags.polygon ? 3u : 0u);
    EXPECT_EQ(At<uint64_t>(a, 36 + 28) == 0, !flags.velocity);
    EXPECT_EQ(At<uint32_t>(a, 36 + 36), 2u);
    EXPECT_EQ(At<int16_t>(a, 36 + 40 + (flags.polygon ? 12 : 0)), 1) << "colours follow the points";

    ScenePtr read = ReadArea(a);
    const SceneObject *o = read->first_object;
    const void *value = nullptr;
    EXPECT_EQ(scene_get_obj_prop(o, SCENE_PROP_BOX, &value), flags.box ? 4 : -1);
    EXPECT_EQ(scene_get_obj_prop(o, SCENE_PROP_POLYGON, &value), flags.polygon ? 3 : -1);
    EXPECT_EQ(scene_get_obj_prop(o, SCENE_PROP_VELOCITY, &value), flags.velocity ? 2 : -1);
    EXPECT_EQ(scene_get_obj_prop(o, SCENE_PROP_COLOR, &value), 2);
    EXPECT_EQ(o->points == nullptr, !flags.polygon);
  }
}

TEST(AreaWrite, ClearFlagsSucceedForObjectsWithoutProperties) {
  ScenePtr scene(scene_create(0));
  AddObject(scene.get(), 1, false, false, false);
  AddObject(scene.get(), 2, true, true, true);
  const Bytes a = WriteArea(scene.get(), kNoFlags);
  ASSERT_EQ(a.size(), 40u + 2 * 40);
  for (size_t record : {36u, 76u}) {
    EXPECT_EQ(At<uint64_t>(a, record) & 0xE0, 0u);
    EXPECT_EQ(At<uint64_t>(a, record + 16), 0u);
    EXPECT_EQ(At<uint32_t>(a, record + 24), 0u);
    EXPECT_EQ(At<uint64_t>(a, record + 28), 0u);
  }
}

TEST(AreaWrite, NoSceneLeavesTheBlockUntouched) {
  Bytes block(80, kGuard);
  EXPECT_EQ(scene_copy_to_area(nullptr, block.data(), 0, 0, 0), -1);
  EXPECT_EQ(block, Bytes(80, kGuard));
}

// An object in the middle of the list lacks the property of a set flag: the header (counting
// all objects) and the first record are complete, and nothing after them is touched.
TEST(AreaWrite, FailingObjectInTheMiddleLeavesHeaderAndRecordsBefore) {
  struct Case {
    Flags flags;
    bool box, polygon, velocity;  // what the middle object has
  };
  constexpr Case kCases[] = {
      {{1, 0, 0}, false, true, true},   {{0, 1, 0}, true, false, true},
      {{0, 0, 1}, true, true, false},   {{1, 1, 1}, true, false, true},
      {{1, 1, 1}, false, false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "flags " << +c.flags.box << +c.flags.polygon << +c.flags.velocity);
    auto build = [&](bool complete) {
      ScenePtr scene(scene_create(4));
      AddObject(scene.get(), 1);
      if (complete) {
        AddObject(scene.get(), 2);
      } else {
        AddObject(scene.get(), 2, c.box, c.polygon, c.velocity);
      }
      AddObject(scene.get(), 3);
      scene_add_event(scene.get(), SCENE_ACTION_DELETE);
      return scene;
    };
    ScenePtr failing = build(false);
    const Bytes good = WriteArea(build(true).get(), c.flags);
    const size_t kept = 36 + 40 + (c.flags.polygon ? 12 : 0);  // header and the record of object 3

    Bytes block(scene_get_size(failing.get()) + 3, kGuard);
    EXPECT_EQ(scene_copy_to_area(failing.get(), block.data() + 3, c.flags.box, c.flags.polygon,
                                 c.flags.velocity),
              -1);
    EXPECT_EQ(At<uint32_t>(block, 3 + 32), 3u);
    EXPECT_EQ(Bytes(block.begin() + 3, block.begin() + 3 + kept),
              Bytes(good.begin(), good.begin() + kept));
    EXPECT_TRUE(std::all_of(block.begin() + 3 + kept, block.end(),
                            [](std::byte b) { return b == kGuard; }));
    EXPECT_TRUE(
        std::all_of(block.begin(), block.begin() + 3, [](std::byte b) { return b == kGuard; }));
    // The scene is unchanged and writes with other flags.
    WriteArea(failing.get(), kNoFlags);
  }
}

TEST(AreaWrite, SameBytesAtAnyAddressAndEveryTime) {
  ScenePtr scene = RandomScene(7, {.max_colors = 3, .complete_objects = true});
  const Bytes at0 = WriteArea(scene.get());
  for (size_t offset : {1, 2, 3, 5, 7}) EXPECT_EQ(WriteArea(scene.get(), kAllFlags, offset), at0);
  EXPECT_EQ(WriteArea(scene.get()), at0);
}

// The size used to be summed in 32 bits; a scene whose area does not fit in 32 bits now gets 0
// and is refused before any byte is written. Records built by hand: only their counts are read.
TEST(AreaWrite, SizeBeyond32BitsIsZeroAndRefused) {
  struct Case {
    int objects;  // each with these counts
    int32_t points, colors, parts;
    uint32_t size;
  };
  constexpr int32_t kLargest = (1 << 30) - 52;  // 72 + 56 + 32 + 4 x points + 14 makes 2^32 - 34
  constexpr Case kCases[] = {
      {1, kLargest, 1, 0, 4294967262u},     // fits
      {1, kLargest, 1, 8, 4294967294u},     // the largest size (sizes are even)
      {1, kLargest, 1, 9, 0},               // just past 32 bits
      {1, (1 << 30) - 1, 306783378, 0, 0},  // each array fits, the sum does not
      {1, 1 << 30, 0, 0, 0},                // a wrap to a small size in 32 bits
      {1, 0, 0, 1 << 30, 0},
      {5, 1 << 29, 0, 0, 0},  // many records that wrap together
      {4, (1 << 28) - 21, 0, 0, 4294967288u},
      {1, -1, 0, 0, 0},  // damaged counts
      {3, 0, INT32_MIN, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.objects << " x (" << c.points << " points, " << c.colors
                                      << " colours), " << c.parts << " parts");
    // Records built by hand: only their counts and links are read.
    std::vector<SceneObject> objects(size_t(c.objects));
    for (size_t i = 0; i < objects.size(); ++i) {
      objects[i].point_count = c.points;
      objects[i].color_count = c.colors;
      objects[i].valid = 0x1F0;
      objects[i].next = i + 1 < objects.size() ? &objects[i + 1] : nullptr;
      objects[i].prev = i > 0 ? &objects[i - 1] : nullptr;
    }
    SceneEvent event{};
    event.part_count = c.parts;
    Scene scene{};
    scene.first_object = &objects.front();
    scene.last_object = &objects.back();
    scene.object_count = c.objects;
    scene.first_event = scene.last_event = &event;
    scene.event_count = 1;
    EXPECT_EQ(scene_get_size(&scene), c.size);
    if (c.size == 0) {
      Bytes block(64, kGuard);
      EXPECT_EQ(scene_copy_to_area(&scene, block.data(), 1, 1, 1), -1);
      EXPECT_EQ(scene_copy_to_area(&scene, block.data(), 0, 0, 0), -1);
      EXPECT_EQ(block, Bytes(64, kGuard));
    }
  }
}

// ---- Reading -----------------------------------------------------------------------------

TEST(AreaRead, KeepsTheOrderOfObjectsAndEvents) {
  ScenePtr scene(scene_create(0));
  for (int32_t id : {1, 2, 3}) AddObject(scene.get(), id);
  for (SceneEventAction action : {SCENE_ACTION_DELETE, SCENE_ACTION_SPLIT, SCENE_ACTION_MERGE}) {
    scene_add_event(scene.get(), action);
  }
  const Bytes a = WriteArea(scene.get());
  EXPECT_EQ(At<int32_t>(a, 36 + 8), 3);
  EXPECT_EQ(At<int32_t>(a, 36 + 52 + 8), 2);
  EXPECT_EQ(At<int32_t>(a, 36 + 104 + 8), 1);
  EXPECT_EQ(At<uint32_t>(a, 36 + 156 + 4 + 8), uint32_t{SCENE_ACTION_MERGE});

  ScenePtr read = ReadArea(a);
  EXPECT_TRUE(ScenesEqual(read.get(), scene.get()));
  ASSERT_EQ(read->object_count, 3);
  EXPECT_EQ(read->last_object->id, 1);
  EXPECT_EQ(read->last_object->prev->id, 2);
  EXPECT_EQ(read->first_object->prev, nullptr);
  EXPECT_EQ(read->last_event->action, uint32_t{SCENE_ACTION_DELETE});
  EXPECT_EQ(read->last_event->prev->action, uint32_t{SCENE_ACTION_SPLIT});
  EXPECT_EQ(read->event_count, 3);
}

TEST(AreaRead, AtOddAddressesAndCopiedElsewhere) {
  ScenePtr scene = RandomScene(11, {.max_objects = 5, .max_colors = 3, .complete_objects = true});
  for (size_t offset : {0, 1, 2, 3, 6}) {
    SCOPED_TRACE(offset);
    const Bytes written = WriteArea(scene.get(), kAllFlags, offset);
    EXPECT_TRUE(ScenesEqual(ReadArea(written, offset).get(), scene.get()));
    EXPECT_TRUE(ScenesEqual(ReadArea(written, 7 - offset).get(), scene.get()));
  }
}

TEST(AreaRead, TwiceGivesIndependentScenes) {
  ScenePtr source = ExampleScene();
  const Bytes a = WriteArea(source.get());
  Block block(a);
  ScenePtr first(scene_copy_from_area(block.data));
  ScenePtr second(scene_copy_from_area(block.data));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first->first_object, second->first_object);
  EXPECT_NE(first->first_object->points, second->first_object->points);
  EXPECT_EQ(first->refcount, 1);
  first.reset();
  EXPECT_TRUE(ScenesEqual(second.get(), source.get()));
  EXPECT_EQ(Bytes(block.data, block.data + a.size()), a);
}

// Arrays are slice blocks of exactly count x element size; empty arrays have none.
TEST(AreaRead, ArraysAreExactBlocksAndEmptyOnesAbsent) {
  ScenePtr source(scene_create(0));
  AddObject(source.get(), 5, true, false, true);
  scene_add_event(source.get(), SCENE_ACTION_SPLIT);
  const Bytes empty_arrays = WriteArea(source.get(), {1, 0, 1});
  const Bytes example = WriteArea(ExampleScene().get());

  ScenePtr read = ReadArea(empty_arrays);
  EXPECT_EQ(read->first_object->points, nullptr);
  EXPECT_EQ(read->first_object->colors, nullptr);
  EXPECT_EQ(read->first_object->color_count, 0);
  EXPECT_EQ(read->first_event->part_ids, nullptr);

  SliceLog log;
  ScenePtr scene = ReadArea(example);
  std::vector<size_t> arrays;
  for (const SliceCall &call : log.calls()) {
    if (call.kind == SliceCall::kAlloc) arrays.push_back(call.size);
  }
  EXPECT_EQ(arrays, (std::vector<size_t>{12, 28, 8}));
  scene.reset();
  ExpectAllReturned(log);
}

// Values that no adding or setting operation lets through are taken over as they stand, and
// the area read from them writes back to the same bytes.
TEST(AreaRead, TakesValuesOverUnchecked) {
  AreaBuilder b;
  b.header(40, ~uint64_t{0}, UINT64_MAX, INT32_MIN, -1, INT32_MAX, 2);
  // Two objects with the same negative id and every bit but 14, which says that classes follow.
  for (int i = 0; i < 2; ++i) {
    b.add(~prop_bit(SCENE_PROP_CLASSES))
        .add(int32_t{-3})
        .add(int32_t{i})
        .add(SceneBox{-1, 1, -1, 1});
    b.add(uint32_t{1}).add(SceneVelocity{INT32_MIN, INT32_MAX}).add(uint32_t{1});
    b.add(ScenePoint{-5, 5}).add(SceneColor{9, 9, 9, 9, 9, 9, int16_t(i)});
  }
  b.add(uint32_t{1}).add(uint64_t{0x1234}).add(uint32_t{9}).add(int32_t{-4}).add(uint32_t{0});
  ScenePtr read = ReadArea(b.bytes);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->frac_bits, 40u);
  EXPECT_EQ(read->valid, ~uint64_t{0});
  EXPECT_EQ(read->first_object->id, -3);
  EXPECT_EQ(read->last_object->id, -3);
  EXPECT_EQ(read->last_object->group_id, 1);
  EXPECT_EQ(read->first_event->action, 9u);
  EXPECT_EQ(WriteArea(read.get()), b.bytes);
}

// A count whose byte size does not fit in 32 bits cannot be held by the record's signed count:
// the reader releases what it built and returns none.
TEST(AreaRead, CountBeyond32BitsReleasesThePartialScene) {
  const Bytes example = WriteArea(ExampleScene().get());
  struct Case {
    const char *count;
    size_t offset;
    uint32_t value;
  };
  const size_t event_record = 120;
  constexpr Case kCases[] = {
      {"point_count", 36 + 24, 1u << 30},
      {"point_count", 36 + 24, UINT32_MAX},
      {"color_count", 36 + 36, 306783379},
      {"part_count", event_record + 16, 1u << 30},
      {"part_count", event_record + 16, UINT32_MAX},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.count << " " << c.value);
    Bytes damaged = example;
    Put(damaged, c.offset, c.value);
    SliceLog log;
    EXPECT_EQ(ReadArea(damaged), nullptr);
    ExpectAllReturned(log);
    EXPECT_EQ(scene_area_length(damaged.data(), damaged.size()), -1);
  }
}

TEST(AreaRoundTrip, RandomScenes) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE(seed);
    ScenePtr scene = RandomScene(seed, {.max_objects = 12,
                                        .max_points = 9,
                                        .max_colors = 5,
                                        .complete_objects = true,
                                        .named_actions_only = false,
                                        .event_ids = false});
    const Bytes a = WriteArea(scene.get(), kAllFlags, seed % 4);
    EXPECT_EQ(scene_get_size(scene.get()),
              a.size() + 32 + 16 * size_t(scene->object_count) + 12 * size_t(scene->event_count));
    EXPECT_EQ(scene_area_length(a.data(), a.size()), int64_t(a.size()));
    ScenePtr read = ReadArea(a, seed % 3);
    ASSERT_TRUE(ScenesEqual(read.get(), scene.get()));
    EXPECT_EQ(read->refcount, 1);
    EXPECT_EQ(WriteArea(read.get()), a);
  }
}

// ---- Classes ------------------------------------------------------------------------------

constexpr uint32_t kAllAreaFlags =
    SCENE_AREA_BOX | SCENE_AREA_POLYGON | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES;

Bytes WriteAreaFlags(const Scene *scene, uint32_t flags) {
  Bytes block(scene_get_size(scene) + 16, kGuard);
  EXPECT_EQ(scene_copy_to_area_flags(scene, block.data(), flags), 0);
  const int64_t length = scene_area_length(block.data(), block.size());
  EXPECT_GT(length, 0);
  block.resize(size_t(std::max<int64_t>(length, 0)));
  return block;
}

// The example's object with two candidates: they follow its colour entries, its bit 14 says so,
// and nothing else moves. Without the flag the area is the one of the scene without classes.
TEST(AreaClasses, FollowTheColoursOnlyWhenAsked) {
  ScenePtr plain = ExampleScene();
  ScenePtr scene = ExampleScene();
  const SceneClass classes[2] = {{"Human", 0.92f}, {"\xc3\xa9", 1.0f}};
  ASSERT_EQ(scene_set_obj_prop(scene->first_object, SCENE_PROP_CLASSES, classes, 2), 0);
  const Bytes before = WriteArea(plain.get());
  EXPECT_EQ(WriteArea(scene.get()), before);
  EXPECT_EQ(WriteAreaFlags(scene.get(), kAllAreaFlags & ~SCENE_AREA_CLASSES), before);
  EXPECT_EQ(WriteAreaFlags(plain.get(), kAllAreaFlags), before);

  const Bytes area = WriteAreaFlags(scene.get(), kAllAreaFlags);
  ASSERT_EQ(area.size(), before.size() + 4 + (1 + 5 + 4) + (1 + 2 + 4));
  EXPECT_EQ(scene_get_size(scene.get()), scene_get_size(plain.get()) + 21);
  // Object record at 36, 3 points and 2 colour entries: the classes at 36 + 40 + 12 + 28.
  const size_t at = 116;
  EXPECT_EQ(At<uint64_t>(area, 36), At<uint64_t>(before, 36) | prop_bit(SCENE_PROP_CLASSES));
  EXPECT_EQ(At<uint32_t>(area, at), 2u);
  EXPECT_EQ(At<uint8_t>(area, at + 4), 5u);
  EXPECT_EQ(std::memcmp(area.data() + at + 5, "Human", 5), 0);
  EXPECT_EQ(At<float>(area, at + 10), 0.92f);
  EXPECT_EQ(At<uint8_t>(area, at + 14), 2u);
  EXPECT_EQ(At<float>(area, at + 17), 1.0f);
  EXPECT_TRUE(std::equal(area.begin() + at + 21, area.end(), before.begin() + at));

  EXPECT_TRUE(ScenesEqual(ReadArea(area, 3).get(), scene.get()));
  EXPECT_TRUE(ScenesEqual(ScenePtr(scene_copy_from_area_sized(area.data(), area.size())).get(),
                          scene.get()));
  EXPECT_EQ(scene_copy_to_area_flags(scene.get(), Bytes(512).data(), 16), -1);
  EXPECT_EQ(scene_copy_to_area_flags(nullptr, Bytes(512).data(), 0), -1);
}

TEST(AreaClasses, EveryGoodCandidateRoundTrips) {
  ScenePtr scene(scene_create(8));
  SceneObject *object = scene_add_object(scene.get(), 1);
  scene_add_object(scene.get(), 2);  // without classes: no bit, no bytes
  for (const ClassCase &c : kClassCases) {
    if (!c.good) continue;
    SCOPED_TRACE(c.why);
    const SceneClass candidate = ClassOf(c);
    std::vector<SceneClass> classes(SCENE_MAX_CLASSES, candidate);
    ASSERT_EQ(scene_set_obj_prop(object, SCENE_PROP_CLASSES, classes.data(), SCENE_MAX_CLASSES), 0);
    const Bytes area = WriteAreaFlags(scene.get(), SCENE_AREA_CLASSES);
    EXPECT_EQ(area.size(), 40 + 2 * 40 + 4 + SCENE_MAX_CLASSES * (5 + c.type.size()));
    EXPECT_LE(area.size(), scene_get_size(scene.get()));
    EXPECT_TRUE(ScenesEqual(ReadArea(area).get(), scene.get()));
  }
  // A property set and then cleared holds no classes to write: no bit in the area either.
  scene_set_obj_prop(object, SCENE_PROP_CLASSES, &object->box, 0);
  EXPECT_EQ(At<uint64_t>(WriteAreaFlags(scene.get(), SCENE_AREA_CLASSES), 36 + 40), 0u);
}

// Damaged class records of the example's area: refused by the length check and both readers.
TEST(AreaClasses, DamagedRecordsAreRefused) {
  ScenePtr scene = ExampleScene();
  const SceneClass classes[2] = {{"Human", 0.92f}, {"Face", 0.5f}};
  scene_set_obj_prop(scene->first_object, SCENE_PROP_CLASSES, classes, 2);
  const Bytes area = WriteAreaFlags(scene.get(), kAllAreaFlags);
  const size_t count = 116, first = count + 4, second = first + 10;
  struct Case {
    const char *what;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  auto f32 = [](float value) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
  };
  const Case kCases[] = {
      {"count 0", count, {0, 0, 0, 0}},
      {"count 17", count, {17, 0, 0, 0}},
      {"count 3, past the end of its bytes", count, {3, 0, 0, 0}},
      {"count 2^32 - 1", count, {0xff, 0xff, 0xff, 0xff}},
      {"length 0", first, {0}},
      {"length 64", first, {64}},
      {"length 255", first, {255}},
      {"length past the end", second, {200}},
      {"a NUL within the type", first + 2, {0}},
      {"bad UTF-8", first + 1, {0xc3, 0x28}},
      {"a control character", first + 3, {0x7f}},
      {"a C1 control", first + 1, {0xc2, 0x85}},
      {"likelihood above 1", first + 6, f32(1.5f)},
      {"likelihood below 0", second + 5, f32(-0.25f)},
      {"likelihood not a number", first + 6, f32(std::numeric_limits<float>::quiet_NaN())},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = area;
    std::memcpy(damaged.data() + c.offset, c.bytes.data(), c.bytes.size());
    for (size_t size : {damaged.size(), damaged.size() + 64}) {
      damaged.resize(size);
      Block block(damaged);
      EXPECT_EQ(scene_area_length(block.data, size), -1);
      EXPECT_EQ(ScenePtr(scene_copy_from_area_sized(block.data, size)), nullptr);
    }
  }
  // A classes bit on the old example, whose object has nothing after its colours but the events.
  Bytes old = WriteArea(ExampleScene().get());
  Put(old, 36, At<uint64_t>(old, 36) | prop_bit(SCENE_PROP_CLASSES));
  EXPECT_EQ(scene_area_length(old.data(), old.size()), -1);
  // Every cut of the area with classes is refused.
  for (size_t size = 0; size < area.size(); ++size) {
    Block block(area.data(), size);
    ASSERT_EQ(scene_area_length(block.data, size), -1) << size;
  }
  // A likelihood of -0, which no writer stores, would not be written back as it stands.
  Bytes negative_zero = area;
  Put(negative_zero, first + 6, -0.0f);
  EXPECT_EQ(scene_area_length(negative_zero.data(), negative_zero.size()), -1);
}

TEST(AreaClasses, RandomScenesRoundTrip) {
  for (uint32_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE(seed);
    ScenePtr scene = RandomScene(
        seed, {.max_objects = 12, .max_classes = SCENE_MAX_CLASSES, .complete_objects = true});
    const Bytes area = WriteAreaFlags(scene.get(), kAllAreaFlags);
    EXPECT_LE(area.size(), scene_get_size(scene.get()));
    ScenePtr read = ReadArea(area, seed % 3);
    ASSERT_TRUE(ScenesEqual(read.get(), scene.get()));
    EXPECT_EQ(WriteAreaFlags(read.get(), kAllAreaFlags), area);
  }
}

// ---- scene_area_length -------------------------------------------------------------------

TEST(AreaLength, ExactLengthInsideLargerBuffers) {
  const Bytes example = WriteArea(ExampleScene().get());
  Bytes longer = example;
  longer.resize(example.size() + 100, std::byte{0xFF});
  EXPECT_EQ(scene_area_length(example.data(), example.size()), 148);
  EXPECT_EQ(scene_area_length(longer.data(), longer.size()), 148);
  Bytes empty(40, std::byte{0});
  EXPECT_EQ(scene_area_length(empty.data(), 40), 40);
  EXPECT_EQ(scene_area_length(nullptr, 1000), -1);
  EXPECT_EQ(scene_area_length(empty.data(), 0), -1);
  // The sized reader takes the same area out of the longer bytes, and nothing from no bytes.
  ScenePtr scene = ExampleScene();
  EXPECT_TRUE(ScenesEqual(ScenePtr(scene_copy_from_area_sized(longer.data(), longer.size())).get(),
                          scene.get()));
  EXPECT_EQ(ScenePtr(scene_copy_from_area_sized(nullptr, 1000)), nullptr);
  EXPECT_EQ(ScenePtr(scene_copy_from_area_sized(empty.data(), 39)), nullptr);
}

TEST(AreaLength, EveryTruncationFails) {
  std::vector<Bytes> areas{WriteArea(ExampleScene().get()),
                           WriteArea(ExampleScene().get(), {0, 0, 0})};
  for (uint32_t seed : {3, 4, 5}) {
    areas.push_back(WriteArea(RandomScene(seed, {.complete_objects = true}).get()));
  }
  for (const Bytes &area : areas) {
    for (size_t size = 0; size < area.size(); ++size) {
      Block block(area.data(), size);
      ASSERT_EQ(scene_area_length(block.data, size), -1)
          << "length " << size << " of " << area.size();
      ASSERT_EQ(ScenePtr(scene_copy_from_area_sized(block.data, size)), nullptr)
          << "length " << size;
    }
  }
}

// Each count is raised just past what the remaining bytes hold, and to the largest value.
TEST(AreaLength, EveryCountRaisedPastTheEndFails) {
  ScenePtr scene(scene_create(0));
  AddObject(scene.get(), 1);
  SceneObject *o = AddObject(scene.get(), 2);
  const SceneColor color{};
  scene_set_obj_prop(o, SCENE_PROP_COLOR, &color, 1);
  SceneEvent *e = scene_add_event(scene.get(), SCENE_ACTION_SPLIT);
  const int32_t parts[] = {1, 2, 3};
  scene_set_evt_prop(e, SCENE_PROP_EVENT_PARTS, parts, 3);
  scene_add_event(scene.get(), SCENE_ACTION_DELETE);
  // Objects 2 (66 bytes at 36) and 1 (52 bytes at 102), event_count at 154, then the events
  // without parts (20 bytes at 158) and with 3 parts (32 bytes at 178).
  const Bytes a = WriteArea(scene.get());
  const size_t size = a.size();
  ASSERT_EQ(size, 210u);

  struct Case {
    const char *count;
    size_t offset;
    size_t room;  // the bytes left for what this count counts
    size_t each;
  };
  const Case kCases[] = {
      {"object_count", 32, size - 40, 40},
      {"point_count of the first object", 36 + 24, size - 76 - 14, 4},
      {"color_count of the first object", 36 + 36, size - 76 - 12, 14},
      {"point_count of the second object", 102 + 24, size - 142, 4},
      {"color_count of the second object", 102 + 36, size - 142 - 12, 14},
      {"event_count", 154, size - 158, 20},
      {"part_count of the first event", 158 + 16, size - 178, 4},
      {"part_count of the second event", 178 + 16, size - 198, 4},
  };
  for (const Case &c : kCases) {
    const auto past_end = uint32_t(c.room / c.each + 1);
    for (uint32_t value : {past_end, past_end + 1000, 1u << 30, UINT32_MAX}) {
      SCOPED_TRACE(::testing::Message() << c.count << " raised to " << value);
      Bytes raised = a;
      Put(raised, c.offset, value);
      Block block(raised);
      EXPECT_EQ(scene_area_length(block.data, raised.size()), -1);
      EXPECT_EQ(ScenePtr(scene_copy_from_area_sized(block.data, raised.size())), nullptr);
    }
  }
  // Array byte sizes beyond 32 bits fail even when the caller claims that many bytes: the
  // check comes before any position past the record is formed, so nothing past it is read.
  for (size_t offset : {36 + 24, 36 + 36, 158 + 16}) {
    Bytes raised = a;
    Put(raised, offset, UINT32_MAX);
    EXPECT_EQ(scene_area_length(raised.data(), SIZE_MAX), -1);
    EXPECT_EQ(ScenePtr(scene_copy_from_area_sized(raised.data(), SIZE_MAX)), nullptr);
  }
}

// Damaged areas and random bytes: the check and the sized reader read only the bytes they are
// given and accept the same ones; whenever they accept, the reader builds a scene whose own length
// is the one reported.
TEST(AreaLength, RandomBytesStayInsideTheBuffer) {
  std::mt19937 rng(20240601);
  auto uniform = [&](size_t lo, size_t hi) {
    return std::uniform_int_distribution<size_t>(lo, hi)(rng);
  };
  std::vector<Bytes> valid;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    valid.push_back(WriteArea(
        RandomScene(seed, {.max_objects = 4, .max_points = 4, .max_colors = 2}).get(), kNoFlags));
  }
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes;
    if (round % 4 == 0) {
      bytes.resize(uniform(0, 300));
      for (auto &b : bytes) b = std::byte(uniform(0, 255));
      // Small counts now and then, so that some walks get past the header.
      if (bytes.size() >= 40 && uniform(0, 1)) {
        Put(bytes, 32, uint32_t(uniform(0, 1)));
        Put(bytes, 36, uint32_t(uniform(0, 3)));
      }
    } else {
      bytes = valid[uniform(0, valid.size() - 1)];
      for (size_t flips = uniform(1, 4); flips > 0; --flips) {
        bytes[uniform(0, bytes.size() - 1)] = std::byte(uniform(0, 255));
      }
      if (uniform(0, 1)) bytes.resize(uniform(0, bytes.size() + 8), std::byte(uniform(0, 255)));
    }
    Block block(bytes);
    const int64_t length = scene_area_length(block.data, bytes.size());
    ScenePtr sized(scene_copy_from_area_sized(block.data, bytes.size()));
    ASSERT_EQ(sized != nullptr, length != -1) << "length " << length;
    if (length == -1) continue;
    ++accepted;
    ASSERT_GE(length, 40);
    ASSERT_LE(size_t(length), bytes.size());
    Block exact(bytes.data(), size_t(length));
    ScenePtr read(scene_copy_from_area(exact.data));
    ASSERT_NE(read, nullptr);
    size_t own = 40;
    for (const SceneObject *o = read->first_object; o != nullptr; o = o->next) {
      own += 40 + 4 * size_t(o->point_count) + 14 * size_t(o->color_count);
      if (o->class_count > 0) own += 4;
      for (int32_t i = 0; i < o->class_count; ++i) own += 5 + std::strlen(o->classes[i].type);
    }
    for (const SceneEvent *e = read->first_event; e != nullptr; e = e->next)
      own += 20 + 4 * size_t(e->part_count);
    ASSERT_EQ(own, size_t(length));
    ASSERT_TRUE(ScenesEqual(sized.get(), read.get()));
  }
  EXPECT_GT(accepted, 1000) << "the damaged areas should often still hold a complete one";
}

// ---- Areas that another process still writes ---------------------------------------------

// Where the bytes end: at the end of a heap block (AddressSanitizer reports a read past it) or
// just before a page that may not be read (a read past it faults in any build).
enum class End {
  kHeapBlock,
  kNoAccessPage
};

class EndedBytes {
 public:
  EndedBytes(const Bytes &bytes, End end) : size_(bytes.size()) {
    if (end == End::kHeapBlock) {
      heap_ = std::make_unique<std::byte[]>(size_);
      data_ = heap_.get();
    } else {
      const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
      mapped_ = (size_ + page - 1) / page * page + page;
      void *map =
          mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (map == MAP_FAILED) throw std::runtime_error("mmap");
      map_ = static_cast<std::byte *>(map);
      if (mprotect(map_ + mapped_ - page, page, PROT_NONE) != 0) {
        throw std::runtime_error("mprotect");
      }
      data_ = map_ + mapped_ - page - size_;
    }
    std::memcpy(data_, bytes.data(), size_);
  }
  EndedBytes(const EndedBytes &) = delete;
  EndedBytes &operator=(const EndedBytes &) = delete;
  ~EndedBytes() {
    if (map_ != nullptr) munmap(map_, mapped_);
  }
  std::byte *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<std::byte[]> heap_;
  std::byte *map_ = nullptr;
  size_t mapped_ = 0;
  std::byte *data_ = nullptr;
};

// A second thread sets the aligned 32-bit word at offset to large and back, again and again,
// while the sized reader reads the area: every read gives the expected scene or none, and nothing
// outside the bytes is read. The loops are bounded in count and time.
void ExpectWholeOrNoneWhileToggled(const Bytes &area, End end, size_t offset, uint32_t large,
                                   const Scene *expected) {
  EndedBytes bytes(area, end);
  auto *word = reinterpret_cast<uint32_t *>(bytes.data() + offset);
  ASSERT_EQ(reinterpret_cast<uintptr_t>(word) % std::atomic_ref<uint32_t>::required_alignment, 0u);
  std::atomic_ref<uint32_t> count(*word);
  const uint32_t small = count.load();
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> toggles{0};
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      count.store(large, std::memory_order_relaxed);
      count.store(small, std::memory_order_relaxed);
      toggles.fetch_add(1, std::memory_order_relaxed);
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (toggles.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  int whole = 0, refused = 0;
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < deadline; ++i) {
    ScenePtr read(scene_copy_from_area_sized(bytes.data(), bytes.size()));
    if (read == nullptr) {
      ++refused;
    } else {
      ++whole;
      if (!ScenesEqual(read.get(), expected)) {
        ADD_FAILURE() << "read " << i << " gave another scene";
        break;
      }
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(whole + refused, 0);
}

// One count at a time runs far past the bytes and back.
TEST(AreaSharedMemory, CountsChangedDuringTheReadStayInsideTheBytes) {
  ScenePtr scene(scene_create(0));
  for (int32_t id = 1; id <= 4; ++id) AddObject(scene.get(), id);
  // Four objects of 52 bytes from offset 36, the event_count in the last 4 bytes.
  const Bytes area = WriteArea(scene.get());
  ASSERT_EQ(area.size(), 248u);
  struct Case {
    const char *count;
    size_t offset;
    uint32_t large;
  };
  constexpr Case kCases[] = {
      {"object_count", 32, 1000000},
      {"point_count of the first object", 36 + 24, 1000},
      {"point_count of the last object", 36 + 3 * 52 + 24, 1000},
      {"event_count", 244, 1000000},
  };
  ScenePtr expected(scene_copy_from_area_sized(area.data(), area.size()));
  for (End end : {End::kHeapBlock, End::kNoAccessPage}) {
    for (const Case &c : kCases) {
      SCOPED_TRACE(::testing::Message() << c.count
                                        << (end == End::kHeapBlock ? " at a heap block's end"
                                                                   : " before a PROT_NONE page"));
      ExpectWholeOrNoneWhileToggled(area, end, c.offset, c.large, expected.get());
    }
  }
}

// Classes: the first object's count, a word that holds a type's length and its first bytes (a
// length past the type, bad UTF-8 and a NUL by turns), and a likelihood that turns NaN.
TEST(AreaSharedMemory, ClassesChangedDuringTheReadStayInsideTheBytes) {
  ScenePtr scene(scene_create(0));
  for (int32_t id = 1; id <= 2; ++id) {
    SceneObject *o = AddObject(scene.get(), id);
    const SceneClass classes[2] = {{"Human", 0.5f}, {"Vehicle", 0.25f}};
    scene_set_obj_prop(o, SCENE_PROP_CLASSES, classes, 2);
  }
  // Object 2 at 36: 52 bytes, then its classes: the count at 88, "Human" at 92 (length, 5 bytes,
  // likelihood), "Vehicle" at 102. Object 1 at 114, its "Human" likelihood at 176.
  const Bytes area = WriteAreaFlags(scene.get(), kAllAreaFlags);
  ASSERT_EQ(area.size(), 40u + 2 * (52 + 4 + 10 + 12));
  ScenePtr expected(scene_copy_from_area_sized(area.data(), area.size()));
  ASSERT_NE(expected, nullptr);
  for (End end : {End::kHeapBlock, End::kNoAccessPage}) {
    ExpectWholeOrNoneWhileToggled(area, end, 88, 1000000, expected.get());
    ExpectWholeOrNoneWhileToggled(area, end, 92, 0x0100ff3f, expected.get());
    ExpectWholeOrNoneWhileToggled(area, end, 176, 0xffffffff, expected.get());
  }
}

// The readers and writers say why they failed in errno.
TEST(AreaErrno, FailuresSayWhy) {
  ScenePtr scene(scene_create(8));
  SceneBox box{1, 2, 3, 4};
  scene_set_obj_prop(scene_add_object(scene.get(), 1), SCENE_PROP_BOX, &box, 4);
  Bytes area(scene_get_size(scene.get()));
  const struct {
    const char *what;
    std::function<bool()> fails;
    int error;
  } kCases[] = {
      {"an area of a part no object has",
       [&] { return scene_copy_to_area_flags(scene.get(), area.data(), SCENE_AREA_POLYGON) < 0; },
       EINVAL},
      {"an unknown flag",
       [&] { return scene_copy_to_area_flags(scene.get(), area.data(), 64) < 0; }, EINVAL},
      {"bytes that hold no area", [&] { return scene_area_length(area.data(), 3) < 0; }, EBADMSG},
      {"no bytes at all", [&] { return scene_area_length(nullptr, 3) < 0; }, EINVAL},
      {"a sized read of part of an area",
       [&] { return scene_copy_from_area_sized(area.data(), 3) == nullptr; }, EBADMSG},
      {"XML that is refused",
       [&] {
         bool refused = false;
         int error = 0;
         StderrCapture().run([&] {
           refused = !scene_deserialize("<scene><x/></scene>", 8);
           error = errno;
         });
         errno = error;
         return refused;
       },
       EBADMSG},
      {"XML of 11 places", [&] { return scene_serialize(scene.get(), nullptr, 0, 11) < 0; },
       EINVAL},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.error);
  }
}

}  // namespace
