// scenetool demo: one frame on its way from a producer to a consumer, through both forms.
#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libscene/scene.hpp"
#include "tools/commands.hh"
#include "tools/demo.hh"
#include "tools/files.hh"
#include "tools/listing.hh"

namespace scenetool {
namespace {

// The sample has the default fraction bits, so that every command reads its XML without
// --frac-bits.
constexpr uint32_t kFracBits = kDefaultFracBits;
// As many decimal places as fraction bits print every value exactly, so the XML form loses
// nothing.
constexpr uint32_t kPrecision = kFracBits;

// A real number as a fixed-point value of the demo scene.
constexpr int32_t fx(double real) { return static_cast<int32_t>(real * (1 << kFracBits)); }
constexpr int16_t fx16(double real) { return static_cast<int16_t>(fx(real)); }

struct SampleObject {
  int32_t id;
  int32_t group;
  SceneBox box;
  std::vector<ScenePoint> outline;
  SceneVelocity velocity;
  std::vector<SceneColor> colors;
  std::vector<std::pair<const char *, float>> classes;  // best first
};

// Coordinates in percent of the picture, speeds in percent per second.
std::vector<SampleObject> sample_objects() {
  return {
      {1,
       10,
       {fx16(12.5), fx16(40), fx16(8.25), fx16(22)},
       {{fx16(12.5), fx16(40)},
        {fx16(20.75), fx16(40)},
        {fx16(20.75), fx16(62)},
        {fx16(12.5), fx16(62)}},
       {fx(1.5), fx(-0.25)},
       {{fx16(81.5), fx16(-3.25), fx16(6), fx16(4.5), fx16(1.25), fx16(1), fx16(0.625)},
        {fx16(35), fx16(2), fx16(-1.5), fx16(3), fx16(0.75), fx16(0.5), fx16(0.375)}},
       {{"Human", 0.92f}, {"Animal", 0.05f}}},
      {2,
       10,
       {fx16(55), fx16(30.5), fx16(10), fx16(12.75)},
       {{fx16(55), fx16(30.5)}, {fx16(65), fx16(36.875)}, {fx16(55), fx16(43.25)}},
       {fx(-0.75), fx(0)},
       {{fx16(60.25), fx16(10), fx16(-12), fx16(5), fx16(2.5), fx16(2.5), fx16(1)}},
       {{"Vehicle", 0.875f}}},
      {3,
       20,
       {fx16(70), fx16(15), fx16(4.5), fx16(9)},
       {{fx16(70), fx16(15)}, {fx16(74.5), fx16(15)}, {fx16(74.5), fx16(24)}},
       {fx(0.125), fx(2.5)},
       {{fx16(40), fx16(-8), fx16(8), fx16(7.25), fx16(3), fx16(3), fx16(0.5)}},
       {{"Human", 0.64f}, {"Bike", 0.3f}}},
      {4,
       20,
       {fx16(76), fx16(15.5), fx16(4), fx16(8.5)},
       {{fx16(76), fx16(15.5)}, {fx16(80), fx16(24)}, {fx16(76), fx16(24)}},
       {fx(0.25), fx(2.375)},
       {{fx16(42.5), fx16(-7.5), fx16(7), fx16(6.5), fx16(2.75), fx16(2.25), fx16(0.5)}},
       {{"Bike", 0.81f}}},
  };
}

struct SampleEvent {
  SceneEventAction action;
  int32_t object;
  std::vector<int32_t> parts;
};

// Object 5 split into 3 and 4; object 6 merged into 1; object 6 is gone.
const SampleEvent kSampleEvents[] = {
    {SCENE_ACTION_SPLIT, 5, {3, 4}},
    {SCENE_ACTION_MERGE, 1, {1, 6}},
    {SCENE_ACTION_DELETE, 6, {}},
};

bool same(const std::optional<std::vector<std::byte>> &a, const std::vector<std::byte> &b) {
  return a && *a == b;
}

std::span<const std::byte> bytes_of(const std::string &text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

struct DemoOptions {
  std::string xml_path;   // where to keep the sample's XML, if anywhere
  std::string area_path;  // where to keep the sample's area, if anywhere
};

// Prints each step and returns an exit code: kDone when the three forms agree.
int demo(const DemoOptions &options) {
  std::printf(
      "1. The producer builds a scene of %u fraction bits: its values are integers, the real\n"
      "   number times 2^%u, and boxes hold 16 bits, so %u bits reach -128 to 128, enough for\n"
      "   percent of the picture (its coordinates here). Pixels of a 1920x1080 image need 4\n"
      "   (up to 2048), of 3840x2160 3. XML does not carry them; scenetool reads a document\n"
      "   with the most, up to 8, that hold every value (scenetool feed makes a pixel feed).\n",
      kFracBits, kFracBits, kFracBits);
  auto scene = sample_scene();
  if (!scene) {
    report("demo", "the sample scene could not be built");
    return kBadInput;
  }

  auto xml = scene->to_xml(kPrecision);
  auto area = scene->to_area();
  if (!xml || !area) {
    report("demo", "the sample scene could not be written");
    return kBadInput;
  }
  std::printf(
      "2. It serialises the scene to scene XML (%zu bytes, at most %u decimal "
      "places):\n%s\n",
      xml->size(), kPrecision, xml->c_str());
  std::printf(
      "3. It writes the scene into an area: %zu bytes of the %u that scene_get_size "
      "reserves.\n",
      area->size(), scene_get_size(scene->get()));

  std::printf("4. The consumer reads both forms back and writes each again:\n");
  auto from_xml = libscene::Scene::from_xml(*xml, kFracBits);
  auto from_area = libscene::Scene::from_area(*area);
  if (!from_xml || !from_area) {
    report("demo", "a form could not be read back");
    return kBadInput;
  }
  const bool xml_to_area = same(from_xml->to_area(), *area);
  const bool area_to_xml = from_area->to_xml(kPrecision) == xml;
  const bool xml_to_xml = from_xml->to_xml(kPrecision) == xml;
  std::printf("   scene read from XML,  written as an area: %s\n",
              xml_to_area ? "the same bytes" : "DIFFERENT");
  std::printf("   scene read from XML,  written as XML:     %s\n",
              xml_to_xml ? "the same text" : "DIFFERENT");
  std::printf("   scene read from area, written as XML:     %s\n",
              area_to_xml ? "the same text" : "DIFFERENT");
  const bool agree = xml_to_area && area_to_xml && xml_to_xml;
  std::printf("   %s\n",
              agree ? "The scene, its XML and its area agree." : "The three forms do NOT agree.");

  std::printf("5. What the consumer sees:\n%s", listing(*from_area, Order::kList).c_str());

  if (!options.xml_path.empty() && !write_file(options.xml_path, bytes_of(*xml))) {
    return kBadInput;
  }
  if (!options.area_path.empty() && !write_file(options.area_path, *area)) return kBadInput;
  return agree ? kDone : kBadInput;
}

int run_demo(CommandLine &line, int argc, char **argv) {
  gchar *const &xml = line.text("xml", "Also write the XML to FILE", "FILE", true);
  gchar *const &area = line.text("area", "Also write the area to FILE", "FILE", true);
  if (!line.parse(argc, argv, 0)) return kBadUsage;
  return demo({xml != nullptr ? xml : "", area != nullptr ? area : ""});
}

constexpr Command kCommands[] = {
    {.name = "demo",
     .parameters = "",
     .brief = "Walk a sample frame from producer to consumer",
     .summary = "Builds a sample scene, writes it as XML and as an area, reads both back and "
                "shows that the three agree.",
     .run = run_demo},
};

}  // namespace

std::optional<libscene::Scene> sample_scene() {
  auto scene = libscene::Scene::create(kFracBits);
  if (!scene) return std::nullopt;
  scene->set_time(1718035200040);  // milliseconds since 1970
  scene->set_pan(fx(-32.5));
  scene->set_tilt(fx(12.25));
  scene->set_zoom(fx(2));
  for (const SampleObject &s : sample_objects()) {
    auto object = scene->add_object(s.id);
    std::vector<SceneClass> classes;
    for (const auto &[type, likelihood] : s.classes) {
      classes.push_back(libscene::make_class(type, likelihood).value_or(SceneClass{}));
    }
    if (!object || !object->set_group_id(s.group) || !object->set_box(s.box) ||
        !object->set_polygon(s.outline) || !object->set_velocity(s.velocity) ||
        !object->set_colors(s.colors) || !object->set_classes(classes)) {
      return std::nullopt;
    }
  }
  for (const SampleEvent &s : kSampleEvents) {
    auto event = scene->add_event(s.action);
    if (!event || !event->set_object_id(s.object) || !event->set_parts(s.parts)) {
      return std::nullopt;
    }
  }
  return scene;
}

std::span<const Command> demo_commands() { return kCommands; }

}  // namespace scenetool
