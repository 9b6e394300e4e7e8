// Class candidates: their test, their stored form and the filter over a scene's objects.
#include "scene/scene_classes.hh"

#include <cstring>
#include <string_view>

#include "libscene/scene.hpp"
#include "scene/scene_bits.hh"

namespace libscene::detail {

namespace {

std::string_view type_of(const SceneClass &candidate) {
  return {candidate.type, ::strnlen(candidate.type, sizeof candidate.type)};
}

}  // namespace

bool class_type_acceptable(std::string_view text) noexcept { return is_class_type(text); }

bool class_acceptable(const SceneClass &candidate) noexcept {
  const std::string_view type = type_of(candidate);
  return type.size() < sizeof candidate.type && is_class_type(type) &&
         is_class_likelihood(candidate.likelihood);
}

bool classes_acceptable(const void *value, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    SceneClass candidate;
    std::memcpy(&candidate, static_cast<const unsigned char *>(value) + i * sizeof candidate,
                sizeof candidate);
    if (!class_acceptable(candidate)) return false;
  }
  return true;
}

void normalise_classes(SceneClass *classes, int32_t count) noexcept {
  for (int32_t i = 0; i < count; ++i) {
    SceneClass &candidate = classes[i];
    const size_t length = type_of(candidate).size();
    std::memset(candidate.type + length, 0, sizeof candidate.type - length);
    candidate.likelihood += 0.0f;
  }
}

}  // namespace libscene::detail

using namespace libscene::detail;

extern "C" SceneObject *scene_next_object_of_class(const Scene *scene, const SceneObject *object,
                                                   const char *type,
                                                   float min_likelihood) noexcept {
  if (scene == nullptr || type == nullptr) return nullptr;
  for (SceneObject *next = object == nullptr ? scene->first_object : object->next; next != nullptr;
       next = next->next) {
    if ((next->valid & prop_bit(SCENE_PROP_CLASSES)) == 0 || next->class_count <= 0) continue;
    const SceneClass &best = next->classes[0];
    if (best.likelihood >= min_likelihood && type_of(best) == type) return next;
  }
  return nullptr;
}
