// The C++ interface: reference ownership of the handle, the list ranges, typed properties, and
// the two outside forms with their failures.
#include "libscene/scene.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <ranges>
#include <string>
#include <vector>

#include "tests/class_cases.hh"
#include "tests/scene_testing.hh"
#include "tests/stderr_capture.hh"

namespace {

using namespace std::literals;
using libscene::AreaParts;
using libscene::Event;
using libscene::Object;
using libscene::testing::RandomScene;
using libscene::testing::RandomSceneOptions;
using libscene::testing::ScenesEqual;

static_assert(std::ranges::forward_range<libscene::ObjectRange>);
static_assert(std::ranges::forward_range<libscene::EventRange>);
static_assert(std::ranges::borrowed_range<libscene::ObjectRange>);
static_assert(std::ranges::view<libscene::ObjectRange>);
static_assert(std::ranges::forward_range<libscene::ClassRange>);
static_assert(std::ranges::borrowed_range<libscene::ClassRange>);
static_assert(std::is_nothrow_move_constructible_v<libscene::Scene>);
static_assert(!std::is_default_constructible_v<libscene::Scene>);

libscene::Scene MakeScene(uint32_t frac_bits = 8) { return *libscene::Scene::create(frac_bits); }

// A scene whose objects all carry a box, a polygon and a velocity, so every area flag applies.
libscene::Scene CompleteScene(uint32_t seed) {
  RandomSceneOptions options;
  options.complete_objects = true;
  options.max_classes = 3;
  options.limit32 = 1 << 20;
  options.limit16 = 1 << 12;
  return *libscene::Scene::adopt(RandomScene(seed, options).release());
}

TEST(CppScene, CopySharesOneReferenceAndMoveHandsItOver) {
  libscene::Scene scene = MakeScene();
  EXPECT_EQ(scene.get()->refcount, 1);
  {
    libscene::Scene copy = scene;
    EXPECT_EQ(copy.get(), scene.get());
    EXPECT_EQ(scene.get()->refcount, 2);
    libscene::Scene moved = std::move(copy);
    EXPECT_EQ(copy.get(), nullptr);
    EXPECT_EQ(moved.get(), scene.get());
    EXPECT_EQ(scene.get()->refcount, 2);
  }
  EXPECT_EQ(scene.get()->refcount, 1);

  libscene::Scene other = MakeScene();
  other = scene;  // drops the other scene's only reference
  EXPECT_EQ(other.get(), scene.get());
  EXPECT_EQ(scene.get()->refcount, 2);
  libscene::Scene &same = other;
  other = std::move(same);  // moving onto itself keeps the reference
  EXPECT_EQ(scene.get()->refcount, 2);
}

TEST(CppScene, AdoptShareAndReleaseBalanceTheCount) {
  EXPECT_FALSE(libscene::Scene::adopt(nullptr).has_value());
  ::Scene *raw = scene_create(4);
  {
    auto shared = libscene::Scene::share(raw);
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(raw->refcount, 2);
  }
  EXPECT_EQ(raw->refcount, 1);
  auto owner = libscene::Scene::adopt(raw);
  ::Scene *back = owner->release();
  EXPECT_EQ(back, raw);
  EXPECT_EQ(raw->refcount, 1);
  scene_unref(back);
}

TEST(CppScene, CloneIsIndependent) {
  libscene::Scene scene = CompleteScene(3);
  auto clone = scene.clone();
  ASSERT_TRUE(clone.has_value());
  EXPECT_NE(clone->get(), scene.get());
  EXPECT_TRUE(ScenesEqual(clone->get(), scene.get()));
  clone->set_time(1);
  clone->add_object(1000001);
  EXPECT_FALSE(ScenesEqual(clone->get(), scene.get()));
}

TEST(CppScene, RangesWalkTheListsInOrder) {
  libscene::Scene scene = MakeScene();
  EXPECT_TRUE(scene.objects().empty());
  EXPECT_TRUE(scene.events().empty());
  for (int32_t id : {1, 2, 3}) ASSERT_TRUE(scene.add_object(id).has_value());
  for (SceneEventAction action : {SCENE_ACTION_DELETE, SCENE_ACTION_MERGE}) {
    ASSERT_TRUE(scene.add_event(action).has_value());
  }

  std::vector<int32_t> ids;
  for (Object object : scene.objects()) ids.push_back(object.id());
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 2, 1}));
  std::vector<std::string_view> actions;
  for (Event event : scene.events()) actions.push_back(event.action_name());
  EXPECT_EQ(actions, (std::vector<std::string_view>{"merge", "delete"}));
  EXPECT_EQ(std::ranges::distance(scene.objects()), scene.object_count());
  EXPECT_EQ(scene.event_count(), 2);

  auto found = std::ranges::find_if(scene.objects(), [](Object o) { return o.id() == 2; });
  EXPECT_EQ(*found, *scene.find_object(2));
  EXPECT_FALSE(scene.find_object(7).has_value());
}

TEST(CppScene, RefusalsComeBackEmpty) {
  libscene::Scene scene = MakeScene();
  ASSERT_TRUE(scene.add_object(4).has_value());
  EXPECT_FALSE(scene.add_object(4).has_value());
  EXPECT_FALSE(scene.add_object(-1).has_value());
  EXPECT_FALSE(scene.add_event(4).has_value());
  auto unnamed = scene.add_event(3);
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(unnamed->action_name(), "");
}

TEST(CppScene, SceneValuesAreOptional) {
  libscene::Scene scene = MakeScene(16);
  EXPECT_EQ(scene.frac_bits(), 16u);
  EXPECT_FALSE(scene.time().has_value());
  EXPECT_FALSE(scene.pan().has_value());
  EXPECT_TRUE(scene.set_time(uint64_t{1} << 40));
  EXPECT_TRUE(scene.set_pan(-3 << 15));
  EXPECT_TRUE(scene.set_tilt(7));
  EXPECT_TRUE(scene.set_zoom(1 << 16));
  EXPECT_EQ(scene.time(), uint64_t{1} << 40);
  EXPECT_EQ(scene.pan(), -3 << 15);
  EXPECT_EQ(scene.tilt(), 7);
  EXPECT_EQ(scene.zoom(), 1 << 16);
  EXPECT_DOUBLE_EQ(scene.real(*scene.pan()), -1.5);
  EXPECT_DOUBLE_EQ(libscene::to_real(-1, 0), -1.0);
  EXPECT_EQ(libscene::to_real(INT64_MAX, 4000), 0.0);
  EXPECT_EQ(libscene::to_real(INT64_MAX, UINT32_MAX), 0.0);
}

TEST(CppScene, ObjectPropertiesAreTypedAndOptional) {
  libscene::Scene scene = MakeScene();
  Object object = *scene.add_object(9);
  EXPECT_FALSE(object.group_id().has_value());
  EXPECT_FALSE(object.box().has_value());
  EXPECT_FALSE(object.velocity().has_value());
  EXPECT_FALSE(object.polygon().has_value());
  EXPECT_FALSE(object.colors().has_value());

  EXPECT_TRUE(object.set_group_id(-2));
  EXPECT_TRUE(object.set_box({1, -2, 3, 4}));
  EXPECT_TRUE(object.set_velocity({-100000, 5}));
  const std::array<ScenePoint, 3> points{{{1, 1}, {2, 2}, {3, -3}}};
  EXPECT_TRUE(object.set_polygon(points));
  const std::array<SceneColor, 2> colors{{{1, 2, 3, 4, 5, 6, 7}, {-1, -2, -3, -4, -5, -6, -7}}};
  EXPECT_TRUE(object.set_colors(colors));

  EXPECT_EQ(object.group_id(), -2);
  EXPECT_EQ(object.box()->y, -2);
  EXPECT_EQ(object.velocity()->x, -100000);
  ASSERT_EQ(object.polygon()->size(), 3u);
  EXPECT_NE(object.polygon()->data(), points.data());
  EXPECT_EQ((*object.polygon())[2].y, -3);
  ASSERT_EQ(object.colors()->size(), 2u);
  EXPECT_EQ((*object.colors())[1].coverage, -7);

  // An empty span drops the points; the polygon stays present with none.
  EXPECT_TRUE(object.set_polygon({}));
  ASSERT_TRUE(object.polygon().has_value());
  EXPECT_TRUE(object.polygon()->empty());
  EXPECT_EQ(object.get()->points, nullptr);
}

// make_class takes exactly what the C setter takes, and set_classes reports the setter's result.
TEST(CppScene, ClassesAreTypedAndCheckedAsInC) {
  libscene::Scene scene = MakeScene();
  Object object = *scene.add_object(1);
  EXPECT_FALSE(object.classes().has_value());
  EXPECT_FALSE(object.best_class().has_value());
  for (const libscene::testing::ClassCase &c : libscene::testing::kClassCases) {
    SCOPED_TRACE(c.why);
    const SceneClass raw = libscene::testing::ClassOf(c);
    const bool taken = object.set_classes(std::span(&raw, 1));
    EXPECT_EQ(taken, c.good);
    const std::optional<SceneClass> made = libscene::make_class(c.type, c.likelihood);
    ASSERT_EQ(made.has_value(), c.good);
    if (c.good) {
      EXPECT_EQ(std::memcmp(&*made, object.get()->classes, sizeof raw), 0);
    }
  }
  EXPECT_FALSE(libscene::make_class("Hu\0man"sv, 0.5f).has_value());

  const std::array<SceneClass, 2> two{*libscene::make_class("Human", 0.92f),
                                      *libscene::make_class("Face", 0.3f)};
  ASSERT_TRUE(object.set_classes(two));
  ASSERT_EQ(object.classes()->size(), 2u);
  EXPECT_STREQ((*object.classes())[1].type, "Face");
  EXPECT_STREQ(object.best_class()->type, "Human");
  const std::vector<SceneClass> seventeen(SCENE_MAX_CLASSES + 1, two[0]);
  EXPECT_FALSE(object.set_classes(seventeen));
  EXPECT_EQ(object.classes()->size(), 2u);
  // An empty span drops them; the property stays present with none.
  EXPECT_TRUE(object.set_classes({}));
  EXPECT_TRUE(object.classes()->empty());
  EXPECT_FALSE(object.best_class().has_value());
}

TEST(CppScene, ObjectsOfClassFollowTheBestCandidate) {
  libscene::Scene scene = MakeScene();
  for (int32_t id = 1; id <= 4; ++id) {
    const SceneClass best = *libscene::make_class(id % 2 == 0 ? "Human" : "Vehicle", 0.2f * id);
    scene.add_object(id)->set_classes(std::span(&best, 1));
  }
  scene.add_object(5);
  std::vector<int32_t> ids;
  for (Object object : scene.objects_of_class("Human", 0.4f)) ids.push_back(object.id());
  EXPECT_EQ(ids, (std::vector<int32_t>{4, 2}));
  ids.clear();
  for (Object object : scene.objects_of_class("Vehicle", 0.5f)) ids.push_back(object.id());
  EXPECT_EQ(ids, (std::vector<int32_t>{3}));
  EXPECT_TRUE(scene.objects_of_class("", 0).empty());
  EXPECT_TRUE(scene.objects_of_class("Human\0"sv, 0).empty());
}

TEST(CppScene, EventPropertiesAreTypedAndOptional) {
  libscene::Scene scene = MakeScene();
  Event event = *scene.add_event(SCENE_ACTION_SPLIT);
  EXPECT_EQ(event.action(), SCENE_ACTION_SPLIT);
  EXPECT_EQ(event.action_name(), "split");
  EXPECT_FALSE(event.object_id().has_value());
  EXPECT_FALSE(event.parts().has_value());
  EXPECT_TRUE(event.set_object_id(12));
  EXPECT_TRUE(event.set_parts(std::array<int32_t, 2>{13, 14}));
  EXPECT_EQ(event.object_id(), 12);
  EXPECT_TRUE(std::ranges::equal(*event.parts(), std::array<int32_t, 2>{13, 14}));
  EXPECT_TRUE(event.involves(12));
  EXPECT_TRUE(event.involves(14));
  EXPECT_FALSE(event.involves(15));
}

TEST(CppScene, XmlRoundTrip) {
  libscene::Scene scene = MakeScene(8);
  scene.set_time(uint64_t{1} << 50);
  scene.set_zoom(-3 << 7);
  Object first = *scene.add_object(1);
  first.set_box({256, -512, 1, -1});
  first.set_colors(std::array<SceneColor, 2>{{{1, 2, 3, 4, 5, 6, 7}, {-7, 6, -5, 4, -3, 2, -1}}});
  Object second = *scene.add_object(2);
  second.set_group_id(-9);
  second.set_polygon(std::array<ScenePoint, 2>{{{-1, 1}, {100, -100}}});
  second.set_velocity({1 << 20, -(1 << 20)});
  const std::array<SceneClass, 2> classes{*libscene::make_class("Human", 0.92f),
                                          *libscene::make_class("Animal", 0.01f)};
  second.set_classes(classes);
  Event split = *scene.add_event(SCENE_ACTION_SPLIT);
  split.set_object_id(1);
  split.set_parts(std::array<int32_t, 3>{4, 5, 6});

  auto text = scene.to_xml(8);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), std::char_traits<char>::length(text->c_str()));
  EXPECT_EQ(text->rfind("<?xml", 0), 0u);
  auto back = libscene::Scene::from_xml(*text, 8);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(ScenesEqual(back->get(), scene.get()));
  EXPECT_EQ(back->to_xml(8), text);
  EXPECT_NE(text->find("<class type=\"Human\" likelihood=\"0.92\"/>"), std::string::npos);
  // Without classes: as the scene was before they were set.
  const auto bare = scene.to_xml(8, {.classes = false});
  second.set_classes({});
  second.get()->valid &= ~(uint64_t{1} << SCENE_PROP_CLASSES);
  EXPECT_EQ(bare, scene.to_xml(8));
}

TEST(CppScene, XmlFailuresComeBackEmpty) {
  libscene::Scene scene = MakeScene();
  EXPECT_FALSE(scene.to_xml(11).has_value());
  EXPECT_FALSE(MakeScene(32).to_xml().has_value());
  scene.add_event(3);
  EXPECT_FALSE(scene.to_xml().has_value());

  libscene::testing::StderrCapture capture;
  std::optional<libscene::Scene> refused;
  EXPECT_FALSE(capture.run([&] { refused = libscene::Scene::from_xml("<scenes/>", 8); }).empty());
  EXPECT_FALSE(refused.has_value());
  // A NUL inside the view would cut the document short; it is refused before the reader runs.
  constexpr std::string_view kWithNul = "<scene><frame time=\"1\"/></scene>\0<x/>"sv;
  EXPECT_FALSE(libscene::Scene::from_xml(kWithNul, 8).has_value());
  // The view need not be NUL-terminated.
  constexpr std::string_view kPadded = "<scene><frame time=\"1\"/></scene>garbage"sv.substr(0, 32);
  std::optional<libscene::Scene> padded;
  capture.run([&] { padded = libscene::Scene::from_xml(kPadded, 8); });
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(padded->time(), 1u);
}

TEST(CppScene, AreaRoundTripIsExact) {
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE(seed);
    libscene::Scene scene = CompleteScene(seed);
    auto area = scene.to_area();
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(scene_area_length(area->data(), area->size()), static_cast<int64_t>(area->size()));
    EXPECT_LE(area->size(), scene_get_size(scene.get()));
    auto back = libscene::Scene::from_area(*area);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(ScenesEqual(back->get(), scene.get()));
    EXPECT_EQ(back->to_area(), area);
  }
}

TEST(CppScene, AreaPartsLeavePropertiesOut) {
  libscene::Scene scene = MakeScene();
  Object object = *scene.add_object(1);
  object.set_box({1, 2, 3, 4});
  EXPECT_FALSE(scene.to_area().has_value());  // no polygon, no velocity
  auto area = scene.to_area(AreaParts{.box = true, .polygon = false, .velocity = false});
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->size(), 40u + 40u);
  const SceneClass human = *libscene::make_class("Human", 1);
  object.set_classes(std::span(&human, 1));
  const AreaParts box_only{.box = true, .polygon = false, .velocity = false};
  EXPECT_EQ(scene.to_area(box_only)->size(), 40u + 40u + 4 + 5 + 5);
  EXPECT_EQ(scene.to_area(AreaParts{.polygon = false, .velocity = false, .classes = false}), area);
  auto back = libscene::Scene::from_area(*area);
  ASSERT_TRUE(back.has_value());
  Object read = *back->find_object(1);
  EXPECT_EQ(read.box()->height, 4);
  EXPECT_FALSE(read.polygon().has_value());
}

TEST(CppScene, FromAreaChecksTheBytes) {
  auto area = *CompleteScene(7).to_area();
  for (size_t cut : {size_t{0}, size_t{1}, size_t{35}, area.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(libscene::Scene::from_area(std::span(area).first(cut)).has_value());
  }
  // Bytes after a complete area are not part of it.
  std::vector<std::byte> longer = area;
  longer.resize(area.size() + 16, std::byte{0xff});
  auto back = libscene::Scene::from_area(longer);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->to_area(), area);
}

}  // namespace

namespace {

// Real numbers to fixed-point values of either width, refused where the C interface would keep
// only the low bits.
TEST(FixedPointTest, ToFixedSaysWhenAValueDoesNotFit) {
  struct Case {
    double real;
    uint32_t frac_bits;
    std::optional<int16_t> as16;
    std::optional<int32_t> as32;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {1.5, 8, 384, 384},
      {-1.5, 8, -384, -384},
      {127.99609375, 8, 32767, 32767},
      {-128, 8, -32768, -32768},
      {128, 8, std::nullopt, 32768},   // x="128" at 8 bits: no 16-bit field holds it
      {640, 8, std::nullopt, 163840},  // a 640-pixel coordinate needs F of 5 or less
      {640, 5, 20480, 20480},
      {0.001953125, 8, 1, 1},  // half a step rounds away from zero
      {-0.001953125, 8, -1, -1},
      {8388608, 8, std::nullopt, std::nullopt},
      {nan, 8, std::nullopt, std::nullopt},
      {1, 63, std::nullopt, std::nullopt},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.real << " at " << c.frac_bits);
    EXPECT_EQ(libscene::to_fixed<int16_t>(c.real, c.frac_bits), c.as16);
    EXPECT_EQ(libscene::to_fixed<int32_t>(c.real, c.frac_bits), c.as32);
  }
  const auto range = libscene::fixed_range<int16_t>(8);
  EXPECT_EQ(range.lowest, -128.0);
  EXPECT_EQ(range.highest, 127.99609375);
  EXPECT_EQ(libscene::fixed_range<int32_t>(16).highest, 32767.9999847412109375);
  EXPECT_EQ(MakeScene(4).fixed<int16_t>(2047.9375), int16_t{32767});
  EXPECT_EQ(MakeScene(4).fixed<int16_t>(2048), std::nullopt);
}

}  // namespace
