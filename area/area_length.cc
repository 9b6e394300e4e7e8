// The length of a complete area inside a run of bytes that may be truncated or damaged: the walk
// of the reader without building anything.
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "area/area_walk.hh"
#include "libscene/scene.h"

using namespace libscene::detail::area;

namespace {

struct LengthOnly {
  void header(const std::byte *) {}
  bool object(const std::byte *, const std::byte *, uint32_t, const std::byte *, uint32_t,
              const SceneClass *, uint32_t) {
    return true;
  }
  bool event(const std::byte *, const std::byte *, uint32_t) { return true; }
};

}  // namespace

extern "C" int64_t scene_area_length(const void *area, size_t size) noexcept {
  if (area == nullptr) {
    errno = EINVAL;
    return -1;
  }
  LengthOnly sink;
  const int64_t length = walk_area(static_cast<const std::byte *>(area), size, sink);
  if (length < 0) errno = EBADMSG;
  return length;
}
