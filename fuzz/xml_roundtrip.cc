// What the scene XML reader accepts, written again and read again, gives the same scene. The
// first byte picks the fraction bits (0 to 31: a scene with more cannot be written), the second
// the print precision, the rest is the document.
#include <vector>

#include "fuzz/fuzz_support.hh"

using namespace libscene::fuzz;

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
  check(xml[static_cast<size_t>(length)] == '\0' && std::strlen(xml.data()) == static_cast<size_t>(length),
        "printed text not NUL-terminated at its length");

  Scene *second = nullptr;
  const std::string out = capture.run([&] { second = scene_deserialize(xml.data(), frac_bits); });
  if (second == nullptr) fail("written scene refused", out.substr(0, 400) + " for " + xml.data());
  check_reader_lines(out, true);
  // The printed digits are off by less than one unit of their last place. The reader rounds to
  // the nearest step, so every value comes back exactly while that error is a sixteenth of a
  // step or less: then it and the single-precision roundings together stay below half a step.
  double unit = 1.0;
  for (uint32_t i = 0; i < precision; ++i) unit /= 10.0;
  const bool exact = unit * static_cast<double>(uint64_t{1} << frac_bits) <= 0.0625;
  std::string why;
  if (exact) {
    if (!same_scene(first, second, why)) fail("round trip changed the scene", why + " in " + xml.data());
  } else {
    check(first->object_count == second->object_count && first->event_count == second->event_count,
          "round trip changed the number of records");
  }
  scene_unref(first);
  scene_unref(second);
  return 0;
}
