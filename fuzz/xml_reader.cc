// Any bytes into the scene XML reader: a fraction-bit count from the first byte, the rest as the
// document. The reader answers with a refusal (ERROR lines and no scene) or a well-formed scene,
// which is released again.
#include "fuzz/fuzz_support.hh"

using namespace libscene::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static StderrCapture capture;
  Input in{{data, size}};
  // 0 to 40: also the counts of 32 and more, whose shift wraps.
  const uint32_t frac_bits = in.byte() % 41;
  const std::string text = as_text(in.rest);
  Scene *scene = nullptr;
  const std::string out = capture.run([&] { scene = scene_deserialize(text.c_str(), frac_bits); });
  check_reader_lines(out, scene != nullptr);
  if (scene != nullptr) {
    check(scene->frac_bits == frac_bits, "fraction bits of the read scene");
    check((scene->valid & 1) != 0, "read scene without time");
    check_scene(scene, true);
    scene_unref(scene);
  }
  return 0;
}
