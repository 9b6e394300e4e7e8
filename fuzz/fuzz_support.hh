// Helpers shared by the fuzz targets: failing loudly, reading parameters from the input, checking
// what the scene XML reader writes on stderr and that a scene is well formed. Comparing scenes and
// capturing stderr are the test suites' own helpers.
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"
#include "tests/scene_compare.hh"
#include "tests/stderr_capture.hh"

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

using libscene::detail::prop_bit;
using libscene::testing::first_difference;
using libscene::testing::StderrCapture;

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
      if (line != kWarning)
        fail("reader line neither ERROR nor the polygon warning", std::string(line.substr(0, 200)));
    }
    at = end + 1;
  }
  if (accepted) {
    if (any_error) fail("accepted scene with an ERROR line", out.substr(0, 400));
  } else {
    if (!any_error) fail("refused document without an ERROR line", out.substr(0, 400));
  }
}

// A stored candidate: a type of 1 to 63 bytes of UTF-8 without control characters (as GLib judges
// them), zero after its NUL, and a likelihood from 0 to 1 that is not -0.
inline void check_class(const SceneClass &c) {
  const size_t length = strnlen(c.type, sizeof c.type);
  check(length >= 1 && length <= SCENE_CLASS_TYPE_MAX, "class type length");
  for (size_t i = length; i < sizeof c.type; ++i) check(c.type[i] == '\0', "class type padding");
  check(g_utf8_validate(c.type, static_cast<gssize>(length), nullptr), "class type UTF-8");
  for (const char *p = c.type; *p != '\0'; p = g_utf8_next_char(p)) {
    check(!g_unichar_iscntrl(g_utf8_get_char(p)), "class type control character");
  }
  check(c.likelihood >= 0.0f && c.likelihood <= 1.0f && !std::signbit(c.likelihood),
        "class likelihood");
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
    check(o->class_count >= 0 && o->class_count <= SCENE_MAX_CLASSES &&
              (o->class_count == 0) == (o->classes == nullptr),
          "object classes");
    for (int32_t i = 0; i < o->class_count; ++i) check_class(o->classes[i]);
    if (built_with_setters) {
      check(o->id >= 0, "negative object id");
      if (!ids.insert(o->id).second) fail("repeated object id", std::to_string(o->id));
      check((o->valid & ~uint64_t{0x41f0}) == 0, "object valid bits outside 4..8 and 14");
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
