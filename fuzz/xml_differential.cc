// The scene XML reader against the reference reader (fuzz/reference/: the tree reader it
// replaced). Every input goes to both with the same fraction bits (the first byte, as in
// xml_reader); they must agree on the verdict, write the same bytes on stderr, and build the
// same scene.
#include "fuzz/fuzz_support.hh"
#include "fuzz/reference/reference.hh"

using namespace libscene::fuzz;

namespace {

// The first line at which two outputs part, for the report.
std::string first_different_line(const std::string &ours, const std::string &reference) {
  size_t at = 0;
  while (at < ours.size() && at < reference.size() && ours[at] == reference[at]) ++at;
  const size_t start = ours.rfind('\n', at == 0 ? 0 : at - 1);
  const size_t from = start == std::string::npos || at == 0 ? 0 : start + 1;
  auto line = [from](const std::string &out) {
    return from >= out.size() ? std::string("(nothing)")
                              : out.substr(from, out.find('\n', from) - from);
  };
  return "ours \"" + line(ours).substr(0, 300) + "\", reference \"" +
         line(reference).substr(0, 300) + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static StderrCapture capture;
  Input in{{data, size}};
  const uint32_t frac_bits = in.byte() % 41;
  const std::string text = as_text(in.rest);
  Scene *ours = nullptr;
  Scene *reference = nullptr;
  const std::string ours_out =
      capture.run([&] { ours = scene_deserialize(text.c_str(), frac_bits); });
  const std::string reference_out = capture.run(
      [&] { reference = libscene::reference::reference_deserialize(text.c_str(), frac_bits); });
  if ((ours == nullptr) != (reference == nullptr)) {
    fail(ours == nullptr ? "refused what the reference accepts"
                         : "accepted what the reference refuses",
         "ours said \"" + ours_out.substr(0, 300) + "\", the reference \"" +
             reference_out.substr(0, 300) + "\"");
  }
  if (ours_out != reference_out)
    fail("stderr differs from the reference's", first_different_line(ours_out, reference_out));
  if (ours != nullptr) {
    const std::string why = first_difference(ours, reference);
    if (!why.empty()) fail("scene differs from the reference's", why);
    check_scene(ours, true);
    scene_unref(ours);
    scene_unref(reference);
  }
  return 0;
}
