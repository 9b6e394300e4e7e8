// One walk over the records of an area inside a run of bytes, shared by the length check and the
// reader, so that both accept exactly the same areas.
//
// The walk loads every count once into a local and checks it against the bytes that remain
// before it reads anything that the count places, and it never forms a position past the end. So
// it stays inside [start, start + size) whatever the bytes do meanwhile: memory that another
// process still writes gives at worst a wrong scene or none, never a read outside the bytes.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "area/area_format.hh"
#include "scene/scene_bits.hh"
#include "scene/scene_classes.hh"

namespace libscene::detail::area {

// A count loaded for good: the empty assembly statement hides where the value came from, so the
// compiler cannot load it again from memory that may have changed since the check.
inline uint32_t load_count(const std::byte *at) {
  uint32_t count = load<uint32_t>(at);
  asm volatile("" : "+r"(count));
  return count;
}

// The bytes not yet walked; every test compares against what remains.
class Remaining {
 public:
  Remaining(const std::byte *start, size_t size) : start_(start), size_(size) {}

  // The next bytes, or nullptr when fewer remain.
  const std::byte *take(uint64_t bytes) {
    if (bytes > size_ - pos_) return nullptr;
    const std::byte *at = start_ + pos_;
    pos_ += static_cast<size_t>(bytes);
    return at;
  }

  // count elements of T, or nullptr when they do not fit in what remains or in a record's array.
  template <class T>
  const std::byte *take_array(uint32_t count) {
    if (count > kMaxArrayCount<T>) return nullptr;
    return take(uint64_t{count} * sizeof(T));
  }

  // Whether count records of at least record_size bytes can follow, and a scene's signed count
  // holds them.
  bool holds(uint32_t count, size_t record_size) const {
    return count <= INT32_MAX && count <= (size_ - pos_) / record_size;
  }

  size_t position() const { return pos_; }

 private:
  const std::byte *start_;
  size_t size_;
  size_t pos_ = 0;
};

// The classes of one object record, decoded into candidates of the stored form (zero after the
// type): each length is loaded once and checked before its bytes are taken, and each candidate is
// judged on its own copy, so bytes that change meanwhile cannot make a stored type unsound. False
// when the bytes hold no acceptable classes.
inline bool take_classes(Remaining &bytes, SceneClass (&out)[SCENE_MAX_CLASSES], uint32_t &count) {
  const std::byte *count_at = bytes.take(classes::kCountSize);
  if (count_at == nullptr) return false;
  count = load_count(count_at);
  if (count == 0 || count > SCENE_MAX_CLASSES) return false;
  for (uint32_t i = 0; i < count; ++i) {
    const std::byte *length_at = bytes.take(classes::kLengthSize);
    if (length_at == nullptr) return false;
    uint8_t length = load<uint8_t>(length_at);
    asm volatile("" : "+r"(length));
    if (length == 0 || length > SCENE_CLASS_TYPE_MAX) return false;
    const std::byte *type = bytes.take(length);
    const std::byte *likelihood = bytes.take(classes::kLikelihoodSize);
    if (type == nullptr || likelihood == nullptr) return false;
    SceneClass &c = out[i];
    std::memcpy(c.type, type, length);
    std::memset(c.type + length, 0, sizeof c.type - length);
    c.likelihood = load<float>(likelihood);
    // The type test refuses a NUL, which would make the type shorter than the area says; a -0,
    // which no writer stores, would read back as another value than the area holds.
    if (!class_type_acceptable({c.type, length}) || std::signbit(c.likelihood) ||
        !(c.likelihood >= 0.0f && c.likelihood <= 1.0f)) {
      return false;
    }
  }
  return true;
}

// Walks the area at the start of the size bytes at start, handing the header, each object record
// with its arrays and each event record with its parts to the sink, front to back. Returns the
// area's length, or -1 when the bytes hold no complete area or the sink refuses a record.
//
// The sink has: void header(const std::byte *header);
//   bool object(const std::byte *record, const std::byte *points, uint32_t point_count,
//               const std::byte *colors, uint32_t color_count, const SceneClass *classes,
//               uint32_t class_count);
//   bool event(const std::byte *record, const std::byte *parts, uint32_t part_count);
template <class Sink>
int64_t walk_area(const std::byte *start, size_t size, Sink &sink) {
  Remaining bytes(start, size);
  const std::byte *head = bytes.take(header::kSize);
  if (head == nullptr) return -1;
  sink.header(head);

  const uint32_t objects = load_count(head + header::kObjectCount);
  if (!bytes.holds(objects, object::kSize)) return -1;
  SceneClass classes[SCENE_MAX_CLASSES];
  for (uint32_t i = 0; i < objects; ++i) {
    const std::byte *record = bytes.take(object::kSize);
    if (record == nullptr) return -1;
    const uint32_t point_count = load_count(record + object::kPointCount);
    const uint32_t color_count = load_count(record + object::kColorCount);
    const std::byte *points = bytes.take_array<ScenePoint>(point_count);
    if (points == nullptr) return -1;
    const std::byte *colors = bytes.take_array<SceneColor>(color_count);
    if (colors == nullptr) return -1;
    uint64_t valid = load<uint64_t>(record + object::kValid);
    asm volatile("" : "+r"(valid));
    uint32_t class_count = 0;
    if ((valid & prop_bit(SCENE_PROP_CLASSES)) != 0 && !take_classes(bytes, classes, class_count)) {
      return -1;
    }
    if (!sink.object(record, points, point_count, colors, color_count, classes, class_count)) {
      return -1;
    }
  }

  const std::byte *event_count = bytes.take(kEventCountSize);
  if (event_count == nullptr) return -1;
  const uint32_t events = load_count(event_count);
  if (!bytes.holds(events, event::kSize)) return -1;
  for (uint32_t i = 0; i < events; ++i) {
    const std::byte *record = bytes.take(event::kSize);
    if (record == nullptr) return -1;
    const uint32_t part_count = load_count(record + event::kPartCount);
    const std::byte *parts = bytes.take_array<int32_t>(part_count);
    if (parts == nullptr || !sink.event(record, parts, part_count)) return -1;
  }
  return static_cast<int64_t>(bytes.position());
}

}  // namespace libscene::detail::area
