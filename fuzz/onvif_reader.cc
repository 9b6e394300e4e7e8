// Any bytes into the ONVIF reader: fraction bits and an image size from the first two bytes, the
// rest as the document. Every frame comes back as a refusal with a reason, a code and an offset
// within the text, or as a sound scene; a scene whose events the object tree can express is written
// again and reads back the same.
#include <string>

#include "fuzz/fuzz_support.hh"
#include "libscene/onvif.h"

using namespace libscene::fuzz;

namespace {

bool expressible_events(const Scene *scene) {
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    const bool parts = e->part_count > 0;
    if (e->action == SCENE_ACTION_DELETE ? parts : e->part_count < 2) return false;
  }
  return true;
}

// The writer's output of scene read once more.
void check_round_trip(const Scene *scene, uint32_t width, uint32_t height) {
  const int32_t length = onvif_serialize(scene, nullptr, 0, width, height, 0);
  check(length > 0, "an accepted scene cannot be written");
  std::string text(static_cast<size_t>(length), '\0');
  check(onvif_serialize(scene, text.data(), static_cast<uint32_t>(length) + 1, width, height, 0) ==
            length,
        "written length differs from the measured one");
  OnvifError error{0, nullptr};
  OnvifReader *reader =
      onvif_reader_create(text.data(), text.size(), scene->frac_bits, width, height, &error);
  check(reader != nullptr, "a written document is refused", error.reason ? error.reason : "");
  Scene *back = nullptr;
  check(onvif_reader_next(reader, &back, &error) == 1, "a written frame is refused",
        std::string(error.reason ? error.reason : "") + "\n" + text);
  const std::string why = first_difference(scene, back);
  check(why.empty(), "written and read again, the scene differs", why + "\n" + text);
  scene_unref(back);
  Scene *none = nullptr;
  check(onvif_reader_next(reader, &none, &error) == 0 && none == nullptr, "a second frame");
  onvif_reader_free(reader);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{{data, size}};
  const uint32_t frac_bits = in.byte() % 32;
  // 0: normalized coordinates; otherwise pixels of a small image.
  const uint8_t image = in.byte();
  const uint32_t width = image == 0 ? 0 : 1u + image % 16 * 100;
  const uint32_t height = image == 0 ? 0 : 1u + image / 16 * 100;
  const char *text = reinterpret_cast<const char *>(in.rest.data());
  OnvifError error{0, nullptr};
  OnvifReader *reader = onvif_reader_create(text, in.rest.size(), frac_bits, width, height, &error);
  if (reader == nullptr) {
    check(error.reason != nullptr && error.offset <= in.rest.size(), "refusal without reason");
    check(onvif_error_code(&error) > 0, "refusal without code", error.reason);
    return 0;
  }
  for (int frames = 0;; ++frames) {
    Scene *scene = nullptr;
    error = {0, nullptr};
    const int32_t status = onvif_reader_next(reader, &scene, &error);
    if (status <= 0) {
      check(status == 0 || (error.reason != nullptr && error.offset < in.rest.size()),
            "frame refused without reason or with an offset outside the text");
      check(scene == nullptr, "a scene handed out with a refusal");
      if (status < 0) {
        const int32_t code = onvif_error_code(&error);
        check(code > 0, "refusal without code", error.reason);
        // Fewer fraction bits than were asked for, if any.
        const int32_t fit = onvif_reader_fit_frac_bits(reader);
        check(code == ONVIF_ERROR_DOES_NOT_FIT ? fit < static_cast<int32_t>(frac_bits) : fit == -1,
              "fraction bits that fit");
      }
      break;
    }
    check(scene->frac_bits == frac_bits && (scene->valid & 1) != 0, "frame without time");
    check_scene(scene, true);
    if (expressible_events(scene)) check_round_trip(scene, width, height);
    scene_unref(scene);
  }
  onvif_reader_free(reader);
  return 0;
}
