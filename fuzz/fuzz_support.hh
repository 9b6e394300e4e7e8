// Helpers shared by the fuzz targets: failing loudly, reading parameters from the input, capturing
// what the scene XML reader writes on stderr, and checking that a scene is well formed.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "libscene/scene.h"

// Set by the sanitizer runtimes when they are linked; absent in a plain replay build.
extern "C" void __sanitizer_set_report_fd(void *fd) __attribute__((weak));

namespace libscene::fuzz {

// A property violation: say which, then abort so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char *what, const std::string &detail = {}) {
  std::fprintf(stderr, "fuzz property violated: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const char *what, const std::string &detail = {}) {
  if (!ok) fail(what, detail);
}

// The input as a NUL-terminated string; text after an embedded NUL is what a C caller cannot pass
// and is cut off.
inline std::string as_text(std::span<const uint8_t> bytes) {
  std::string text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Collects what is written on file descriptor 2 while a call runs. The reader writes its lines
// with stdio on stderr, which is unbuffered, so they reach the descriptor at once. Sanitizer
// reports go to a copy of the original descriptor, so a crash inside the call stays visible.
class StderrCapture {
 public:
  StderrCapture() {
    saved_ = dup(2);
    sink_ = memfd_create("fuzz-stderr", 0);
    if (saved_ < 0 || sink_ < 0) fail("cannot set up the stderr capture");
    if (__sanitizer_set_report_fd != nullptr) {
      __sanitizer_set_report_fd(reinterpret_cast<void *>(static_cast<intptr_t>(saved_)));
    }
  }
  StderrCapture(const StderrCapture &) = delete;
  StderrCapture &operator=(const StderrCapture &) = delete;

  template <class Fn>
  std::string run(Fn &&fn) {
    std::fflush(stderr);
    if (ftruncate(sink_, 0) != 0 || lseek(sink_, 0, SEEK_SET) != 0) fail("stderr capture reset");
    dup2(sink_, 2);
    fn();
    std::fflush(stderr);
    dup2(saved_, 2);
    std::string out(static_cast<size_t>(lseek(sink_, 0, SEEK_END)), '\0');
    if (!out.empty() && pread(sink_, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      fail("stderr capture read");
    }
    return out;
  }

 private:
  int saved_ = -1;
  int sink_ = -1;
};

// What the reader may say: lines that begin "ERROR : " or "WARNING : " and end with a newline. A
// refusal says at least one ERROR line; an accepted scene only the empty-polygon warning.
inline void check_reader_lines(const std::string &out, bool accepted) {
  static constexpr std::string_view kWarning =
      "WARNING : vertices_count == 0 in deserialize_frame_child.\n";
  bool any_error = false;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) fail("reader output ends without a newline", out.substr(at, 200));
    std::string_view line(out.data() + at, end + 1 - at);
    if (line.starts_with("ERROR : ")) {
      any_error = true;
    } else {
      if (line != kWarning) fail("reader line neither ERROR nor the polygon warning", std::string(line.substr(0, 200)));
    }
    at = end + 1;
  }
  if (accepted) {
    if (any_error) fail("accepted scene with an ERROR line", out.substr(0, 400));
  } else {
    if (!any_error) fail("refused document without an ERROR line", out.substr(0, 400));
  }
}

// The structural invariants of a scene built by the library: consistent links and counts, and
// arrays present exactly when their counts are non-zero. A scene built with the adding and setting
// operations (the XML reader's) also has unique, non-negative object ids, named actions and masks
// within their records' bits; an area's scene takes such values over unchecked.
inline void check_scene(const Scene *scene, bool built_with_setters) {
  check(scene->refcount == 1, "new scene without exactly one reference");
  int32_t count = 0;
  const SceneObject *prev = nullptr;
  std::unordered_set<int32_t> ids;
  for (const SceneObject *o = scene->first_object; o != nullptr; prev = o, o = o->next) {
    check(o->prev == prev, "object prev link");
    check(++count <= scene->object_count, "object list longer than its count");
    check(o->point_count >= 0 && (o->point_count == 0) == (o->points == nullptr), "object points");
    check(o->color_count >= 0 && (o->color_count == 0) == (o->colors == nullptr), "object colours");
    if (built_with_setters) {
      check(o->id >= 0, "negative object id");
      if (!ids.insert(o->id).second) fail("repeated object id", std::to_string(o->id));
      check((o->valid & ~uint64_t{0x1f0}) == 0, "object valid bits outside 4..8");
    }
  }
  check(count == scene->object_count && scene->last_object == prev, "object count or last link");
  count = 0;
  const SceneEvent *eprev = nullptr;
  for (const SceneEvent *e = scene->first_event; e != nullptr; eprev = e, e = e->next) {
    check(e->prev == eprev, "event prev link");
    check(++count <= scene->event_count, "event list longer than its count");
    check(e->part_count >= 0 && (e->part_count == 0) == (e->part_ids == nullptr), "event parts");
    if (built_with_setters) {
      check(e->action <= SCENE_ACTION_MERGE, "event action");
      check((e->valid & ~uint64_t{0x600}) == 0, "event valid bits outside 9..10");
    }
  }
  check(count == scene->event_count && scene->last_event == eprev, "event count or last link");
}

// Everything two scenes hold but their reference counts; why names the first difference.
inline bool same_scene(const Scene *a, const Scene *b, std::string &why) {
  auto differ = [&](const char *what) {
    why = what;
    return false;
  };
  if (a->frac_bits != b->frac_bits || a->valid != b->valid || a->time != b->time) return differ("frame");
  if (a->pan != b->pan || a->tilt != b->tilt || a->zoom != b->zoom) return differ("pan/tilt/zoom");
  if (a->object_count != b->object_count || a->event_count != b->event_count) return differ("counts");
  int32_t index = 0;
  for (const SceneObject *x = a->first_object, *y = b->first_object; x != nullptr; x = x->next, y = y->next, ++index) {
    // Names the object by its place in the list and its identifier.
    auto object_differs = [&](const char *what) {
      why = std::string(what) + " of object " + std::to_string(index) + " (id " + std::to_string(x->id) + ")";
      return false;
    };
    if (x->id != y->id || x->valid != y->valid || x->group_id != y->group_id) return object_differs("id, mask or group");
    if (std::memcmp(&x->box, &y->box, sizeof x->box) != 0) return object_differs("box");
    if (std::memcmp(&x->velocity, &y->velocity, sizeof x->velocity) != 0) return object_differs("velocity");
    if (x->point_count != y->point_count || x->color_count != y->color_count) return object_differs("array counts");
    if (x->point_count > 0 && std::memcmp(x->points, y->points, sizeof *x->points * x->point_count) != 0) {
      return object_differs("points");
    }
    if (x->color_count > 0 && std::memcmp(x->colors, y->colors, sizeof *x->colors * x->color_count) != 0) {
      return object_differs("colours");
    }
  }
  index = 0;
  for (const SceneEvent *x = a->first_event, *y = b->first_event; x != nullptr; x = x->next, y = y->next, ++index) {
    auto event_differs = [&](const char *what) {
      why = std::string(what) + " of event " + std::to_string(index);
      return false;
    };
    if (x->action != y->action || x->valid != y->valid || x->object_id != y->object_id) return event_differs("action, mask or id");
    if (x->part_count != y->part_count) return event_differs("part count");
    if (x->part_count > 0 && std::memcmp(x->part_ids, y->part_ids, sizeof *x->part_ids * x->part_count) != 0) {
      return event_differs("part ids");
    }
  }
  return true;
}

// Reads parameters from the front of the input and leaves the rest.
struct Input {
  std::span<const uint8_t> rest;
  uint8_t byte() {
    if (rest.empty()) return 0;
    uint8_t b = rest[0];
    rest = rest.subspan(1);
    return b;
  }
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{byte()} << (8 * i);
    return v;
  }
};

}  // namespace libscene::fuzz
