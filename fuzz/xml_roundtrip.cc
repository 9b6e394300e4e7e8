// What the scene XML reader accepts, written again and read again, gives the same scene. The
// first byte picks the fraction bits (0 to 31: a scene with more cannot be written), the second
// the print precision, the rest is the document.
//
// The format loses two things on the way, and the target expects exactly those losses: a polygon
// present without points is written as an empty "polygon", which reads back as no polygon; and an
// object left without any property (its only child was an empty "polygon") is written without
// children, which the reader refuses.
#include <vector>

#include "fuzz/fuzz_support.hh"

using namespace libscene::fuzz;

namespace {

constexpr uint64_t kPolygonBit = prop_bit(SCENE_PROP_POLYGON);

// Whether the serializer writes at least one child element for the object.
bool has_child_element(const SceneObject *o) {
  constexpr uint64_t kElements =
      prop_bit(SCENE_PROP_BOX) | kPolygonBit | prop_bit(SCENE_PROP_VELOCITY);
  return (o->valid & kElements) != 0 ||
         ((o->valid & prop_bit(SCENE_PROP_COLOR)) != 0 && o->color_count > 0) ||
         ((o->valid & prop_bit(SCENE_PROP_CLASSES)) != 0 && o->class_count > 0);
}

// The scene as it reads back: polygons without points are gone.
void drop_empty_polygons(Scene *scene) {
  for (SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    if (o->point_count == 0) o->valid &= ~kPolygonBit;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static StderrCapture capture;
  Input in{{data, size}};
  const uint32_t frac_bits = in.byte() % 32;
  const uint32_t precision = in.byte() % 11;
  const std::string text = as_text(in.rest);
  Scene *first = nullptr;
  capture.run([&] { first = scene_deserialize(text.c_str(), frac_bits); });
  if (first == nullptr) return 0;

  const int32_t length = scene_serialize(first, nullptr, 0, precision);
  check(length > 0, "accepted scene cannot be written", std::to_string(length));
  std::vector<char> xml(static_cast<size_t>(length) + 1, '\x7f');
  check(scene_serialize(first, xml.data(), static_cast<uint32_t>(xml.size()), precision) == length,
        "printed length differs from the measured one");
  check(xml[static_cast<size_t>(length)] == '\0' &&
            std::strlen(xml.data()) == static_cast<size_t>(length),
        "printed text not NUL-terminated at its length");

  // Left out, classes change nothing else: a scene without them has the same text.
  bool any_class = false;
  for (const SceneObject *o = first->first_object; o != nullptr; o = o->next) {
    any_class |= o->class_count > 0;
  }
  if (!any_class) {
    std::vector<char> bare(xml.size());
    check(scene_serialize_flags(first, bare.data(), static_cast<uint32_t>(bare.size()), precision,
                                SCENE_XML_NO_CLASSES) == length &&
              std::memcmp(bare.data(), xml.data(), xml.size()) == 0,
          "text without classes differs for a scene without classes");
  }

  Scene *second = nullptr;
  const std::string out = capture.run([&] { second = scene_deserialize(xml.data(), frac_bits); });
  bool every_object_has_a_child = true;
  for (const SceneObject *o = first->first_object; o != nullptr; o = o->next) {
    every_object_has_a_child &= has_child_element(o);
  }
  if (!every_object_has_a_child) {
    check(
        second == nullptr && out.find("ERROR : object_child_count == 0 but should be at least 1 in "
                                      "deserialize_object.\n") != std::string::npos,
        "object without children read back", out.substr(0, 400));
    scene_unref(first);
    return 0;
  }
  if (second == nullptr) fail("written scene refused", out.substr(0, 400) + " for " + xml.data());
  check_reader_lines(out, true);
  drop_empty_polygons(first);
  // The printed digits are off by less than one unit of their last place. The reader rounds to
  // the nearest step, so every value comes back exactly while that error is a sixteenth of a
  // step or less: then it and the single-precision roundings together stay below half a step.
  double unit = 1.0;
  for (uint32_t i = 0; i < precision; ++i) unit /= 10.0;
  const bool exact = unit * static_cast<double>(uint64_t{1} << frac_bits) <= 0.0625;
  if (exact) {
    const std::string why = first_difference(first, second);
    if (!why.empty()) fail("round trip changed the scene", why + " in " + xml.data());
  } else {
    check(first->object_count == second->object_count && first->event_count == second->event_count,
          "round trip changed the number of records");
  }
  scene_unref(first);
  scene_unref(second);
  return 0;
}
