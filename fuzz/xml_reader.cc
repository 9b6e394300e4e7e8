// Any bytes into the scene XML reader: a fraction-bit count from the first byte, the rest as the
// document. The reader answers with a refusal (ERROR lines and no scene) or a well-formed scene,
// which is released again. The check of the same document agrees: an error finding exactly when
// the reader refused, and findings in document order with their places inside the text.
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
  SceneXmlFinding *findings = nullptr;
  const int32_t count = scene_check_xml(text.c_str(), frac_bits, &findings);
  check(count >= 0 && count <= 1000, "number of findings");
  int errors = 0;
  for (int32_t i = 0; i < count; ++i) {
    const SceneXmlFinding &f = findings[i];
    errors += f.severity == SCENE_XML_ERROR;
    check(f.offset <= text.size() && f.line >= 1 && f.column >= 1, "place of a finding");
    check(i == 0 || findings[i - 1].offset <= f.offset, "findings in document order");
    check(f.message != nullptr && std::strchr(f.message, '\n') == nullptr, "one-line message");
  }
  check(errors == (scene == nullptr ? 1 : 0), "check and reader agree");
  scene_free_findings(findings);
  return 0;
}
