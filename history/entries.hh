// The rows of a segment: one entry per object per frame, packed in the segment's `entries`
// column in the order recorded. Writing them as one value per segment instead of one SQL row
// each is what keeps recording within reach of bare inserts (each SQL row costs about a
// microsecond, eight per frame of the typical scene, more than the frame's own insert).
//
//   0          4        6          10       12         16           20                     28
//   +----------+--------+----------+--------+----------+------------+----------------------+
//   | frame    | time   | position | flags  | class    | likelihood | box: x, y, w, h      |
//   | u32      | s16    | u32      | u16    | u32      | f32        | 4 x s16              |
//   +----------+--------+----------+--------+----------+------------+----------------------+
//
// frame is the frame's id less the segment's frame0, time its time less the segment's t0 (a
// segment spans at most kSegmentSpan, so both fit), position the object's place in its scene.
// flags: 1 the box is there, 2 the class is (class is then a row id of the classes table).
// Little-endian, read and written byte-wise.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "libscene/scene.h"

namespace libscene::history {

inline constexpr size_t kEntryBytes = 28;
inline constexpr uint16_t kEntryBox = 1;
inline constexpr uint16_t kEntryClass = 2;

struct Entry {
  int64_t frame = 0;
  int64_t time = 0;
  uint32_t position = 0;
  uint16_t flags = 0;
  int64_t cls = 0;
  float likelihood = 0;
  SceneBox box{};
};

namespace entry_detail {
template <class T>
void put(unsigned char *&p, T value) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (size_t i = 0; i < sizeof(T); ++i) {
    // Stored little-endian whatever the host's order.
    p[i] = bytes[std::endian::native == std::endian::little ? i : sizeof(T) - 1 - i];
  }
  p += sizeof(T);
}
template <class T>
T get(const unsigned char *&p) {
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[std::endian::native == std::endian::little ? i : sizeof(T) - 1 - i] = p[i];
  }
  p += sizeof(T);
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}
}  // namespace entry_detail

// Appends the entry relative to frame0 and t0.
inline void pack_entry(std::vector<unsigned char> &out, const Entry &e, int64_t frame0,
                       int64_t t0) {
  using entry_detail::put;
  const size_t at = out.size();
  out.resize(at + kEntryBytes);
  unsigned char *p = out.data() + at;
  put(p, static_cast<uint32_t>(e.frame - frame0));
  put(p, static_cast<int16_t>(e.time - t0));
  put(p, e.position);
  put(p, e.flags);
  put(p, static_cast<uint32_t>(e.cls));
  put(p, e.likelihood);
  put(p, e.box.x);
  put(p, e.box.y);
  put(p, e.box.width);
  put(p, e.box.height);
}

// The entry at index i of the packed bytes (which hold more than i entries).
inline Entry unpack_entry(std::span<const unsigned char> bytes, size_t i, int64_t frame0,
                          int64_t t0) {
  using entry_detail::get;
  const unsigned char *p = bytes.data() + i * kEntryBytes;
  Entry e;
  e.frame = frame0 + get<uint32_t>(p);
  e.time = t0 + get<int16_t>(p);
  e.position = get<uint32_t>(p);
  e.flags = get<uint16_t>(p);
  e.cls = get<uint32_t>(p);
  e.likelihood = get<float>(p);
  e.box.x = get<int16_t>(p);
  e.box.y = get<int16_t>(p);
  e.box.width = get<int16_t>(p);
  e.box.height = get<int16_t>(p);
  return e;
}

}  // namespace libscene::history
