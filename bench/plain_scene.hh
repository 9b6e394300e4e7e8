// The benchmark's own plain form of a scene, as a user of a general XML or serialization library
// would hold it, and what every side shares: the number conversions of the scene XML format and
// one checksum over every value, so that no side can skip work unnoticed.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "libscene/scene.h"
#include "scene/scene_bits.hh"

namespace bench {

// Scene values are fixed-point with this many fraction bits in every document, printed with
// this many decimal places (the documents are generated for the pair).
inline constexpr uint32_t kFracBits = 8;
inline constexpr uint32_t kPrecision = 3;

using libscene::detail::prop_bit;

// Objects and events are held in the order of the scene's lists (first_object first), which is
// also the order of the area records; documents hold them from the last to the first. Part ids
// are held in the scene's array order, which documents also reverse.
// A class candidate as a general program holds it.
struct PlainClass {
  std::string type;
  float likelihood = 0;
};

struct PlainObject {
  uint64_t valid = 0;
  int32_t id = 0;
  int32_t group_id = 0;
  SceneBox box{};
  std::vector<ScenePoint> points;
  SceneVelocity velocity{};
  std::vector<SceneColor> colors;
  std::vector<PlainClass> classes;
};

struct PlainEvent {
  uint64_t valid = 0;
  uint32_t action = 0;
  int32_t object_id = 0;
  std::vector<int32_t> parts;
};

struct PlainScene {
  uint32_t frac_bits = kFracBits;
  uint64_t valid = prop_bit(SCENE_PROP_FRACTION_BITS);
  uint64_t time = 0;
  int32_t pan = 0, tilt = 0, zoom = 0;
  std::vector<PlainObject> objects;
  std::vector<PlainEvent> events;
};

// ---- Checksums: FNV-1a over every value in list order -------------------------------------

class Checksum {
 public:
  template <class T>
  void add(const T &value) {
    static_assert(std::is_trivially_copyable_v<T>);
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes) hash_ = (hash_ ^ b) * 0x100000001b3ULL;
  }
  template <class T>
  void add_array(const T *items, size_t count) {
    add(static_cast<uint64_t>(count));
    for (size_t i = 0; i < count; ++i) add(items[i]);
  }
  // A candidate: its type's bytes with their count, then its likelihood.
  void add_class(const char *type, size_t length, float likelihood) {
    add(static_cast<uint64_t>(length));
    for (size_t i = 0; i < length; ++i) add(type[i]);
    add(likelihood);
  }
  uint64_t value() const { return hash_; }

 private:
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The two sides hash the same fields in the same order; SceneBox and the other value types have
// no padding, so their bytes are their values.
inline uint64_t checksum(const PlainScene &s) {
  Checksum c;
  c.add(s.frac_bits), c.add(s.valid), c.add(s.time), c.add(s.pan), c.add(s.tilt), c.add(s.zoom);
  c.add(static_cast<uint64_t>(s.objects.size()));
  for (const PlainObject &o : s.objects) {
    c.add(o.valid), c.add(o.id), c.add(o.group_id), c.add(o.box), c.add(o.velocity);
    c.add_array(o.points.data(), o.points.size());
    c.add_array(o.colors.data(), o.colors.size());
    c.add(static_cast<uint64_t>(o.classes.size()));
    for (const PlainClass &k : o.classes) c.add_class(k.type.data(), k.type.size(), k.likelihood);
  }
  c.add(static_cast<uint64_t>(s.events.size()));
  for (const PlainEvent &e : s.events) {
    c.add(e.valid), c.add(e.action), c.add(e.object_id);
    c.add_array(e.parts.data(), e.parts.size());
  }
  return c.value();
}

inline uint64_t checksum(const Scene *s) {
  Checksum c;
  c.add(s->frac_bits), c.add(s->valid), c.add(s->time), c.add(s->pan), c.add(s->tilt),
      c.add(s->zoom);
  c.add(static_cast<uint64_t>(s->object_count));
  for (const SceneObject *o = s->first_object; o != nullptr; o = o->next) {
    c.add(o->valid), c.add(o->id), c.add(o->group_id), c.add(o->box), c.add(o->velocity);
    c.add_array(o->points, static_cast<size_t>(o->point_count));
    c.add_array(o->colors, static_cast<size_t>(o->color_count));
    c.add(static_cast<uint64_t>(o->class_count));
    for (int32_t i = 0; i < o->class_count; ++i) {
      const SceneClass &k = o->classes[i];
      c.add_class(k.type, std::strlen(k.type), k.likelihood);
    }
  }
  c.add(static_cast<uint64_t>(s->event_count));
  for (const SceneEvent *e = s->first_event; e != nullptr; e = e->next) {
    c.add(e->valid), c.add(e->action), c.add(e->object_id);
    c.add_array(e->part_ids, static_cast<size_t>(e->part_count));
  }
  return c.value();
}

// ---- Number conversions of the format -------------------------------------------------------

// A decimal number read as a double becomes a fixed-point value the way the scene reader does
// it: narrowed to single precision, scaled, rounded half away from zero, cut, saturated.
inline int32_t fixed_from_double(double d, uint32_t frac_bits = kFracBits) {
  const float f = static_cast<float>(d);
  const float p = f * static_cast<float>(uint32_t{1} << (frac_bits & 31));
  const float q = f > 0 ? p + 0.5f : p - 0.5f;
  if (q != q) return 0;
  if (q >= 2147483648.0f) return INT32_MAX;
  if (q <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(q);
}

inline int32_t fixed_from_chars(const char *first, const char *last) {
  double d = 0;
  std::from_chars(first, last, d);
  return fixed_from_double(d);
}

template <class Int>
Int int_from_chars(const char *first, const char *last) {
  Int v = 0;
  std::from_chars(first, last, v);
  return v;
}

// The text a peer writer puts into the document for a fixed-point value, as any C++ program
// would write it: the real value with the document's number of decimal places, trailing zeros
// dropped as in the documents.
inline size_t fixed_to_chars(char *out, int32_t raw) {
  const double real = static_cast<double>(raw) / static_cast<double>(1u << kFracBits);
  char *end = std::to_chars(out, out + 31, real, std::chars_format::fixed, kPrecision).ptr;
  if (std::memchr(out, '.', static_cast<size_t>(end - out)) != nullptr) {
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
  }
  *end = '\0';
  return static_cast<size_t>(end - out);
}

// A likelihood as scene_serialize writes it: the shortest text that reads back as the float.
inline size_t likelihood_to_chars(char *out, float v) {
  char *end = std::to_chars(out, out + 31, v).ptr;
  *end = '\0';
  return static_cast<size_t>(end - out);
}

inline float likelihood_from_chars(const char *first, const char *last) {
  float v = 0;
  std::from_chars(first, last, v);
  return v;
}

inline size_t int_to_chars(char *out, int64_t v) {
  char *end = std::to_chars(out, out + 31, v).ptr;
  *end = '\0';
  return static_cast<size_t>(end - out);
}

inline size_t uint_to_chars(char *out, uint64_t v) {
  char *end = std::to_chars(out, out + 31, v).ptr;
  *end = '\0';
  return static_cast<size_t>(end - out);
}

// ---- Element and action names -----------------------------------------------------------------

inline constexpr const char *kActionNames[3] = {"delete", "split", "merge"};
inline constexpr const char *kColorNames[7] = {"y",     "cb",    "cr",      "yDev",
                                               "cbDev", "crDev", "coverage"};
inline constexpr const char *kXmlns = "urn:libscene:scene:1";
inline constexpr const char *kXsi = "http://www.w3.org/2001/XMLSchema-instance";
inline constexpr const char *kSchemaLocation = "vanu.xsd";

inline void color_values(const SceneColor &c, int16_t out[7]) {
  const int16_t v[7] = {c.y, c.cb, c.cr, c.y_dev, c.cb_dev, c.cr_dev, c.coverage};
  std::copy(v, v + 7, out);
}

inline void set_color_value(SceneColor &c, int index, int16_t v) {
  int16_t *fields[7] = {&c.y, &c.cb, &c.cr, &c.y_dev, &c.cb_dev, &c.cr_dev, &c.coverage};
  *fields[index] = v;
}

// Readers collect records in document order; the plain form keeps list order.
inline void document_to_list_order(PlainScene &s) {
  std::reverse(s.objects.begin(), s.objects.end());
  std::reverse(s.events.begin(), s.events.end());
  for (PlainEvent &e : s.events) std::reverse(e.parts.begin(), e.parts.end());
}

}  // namespace bench
