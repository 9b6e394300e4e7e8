// The running library's version, from the same macros as the headers it was built with.
#include "libscene/scene.h"

#include <string_view>

#define SCENE_TEXT(x) #x
#define SCENE_VERSION_TEXT(major, minor, patch) \
  SCENE_TEXT(major) "." SCENE_TEXT(minor) "." SCENE_TEXT(patch)

namespace {
constexpr char kVersion[] =
    SCENE_VERSION_TEXT(SCENE_VERSION_MAJOR, SCENE_VERSION_MINOR, SCENE_VERSION_PATCH);
static_assert(std::string_view(kVersion) == SCENE_VERSION_STRING,
              "SCENE_VERSION_STRING disagrees with the version numbers");
}  // namespace

const char *scene_version(void) noexcept { return kVersion; }
