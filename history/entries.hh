// The rows of a segment: one entry per object per frame, packed in the segment's `entries`
// column in the order recorded. Writing them as one value per segment instead of one SQL row
// each is what keeps recording within reach of bare inserts (each SQL row costs about a
// microsecond, eight per frame of the typical scene, more than the frame's own insert).
//
// An entry, about 18 bytes for an object with a box and a class:
//
//   frame      varint   the frame's id less the segment's frame0
//   time       varint   the frame's time less the segment's t0 (a segment spans at most
//                       kSegmentSpan, so it is small)
//   position   varint   the object's place in its scene
//   flags      u8       1: a box follows, 2: a class follows
//   class      varint   the best class's row id in the classes table   } with flag 2
//   likelihood f32      its likelihood, little-endian                   }
//   box        4 x s16  x, y, width, height, raw fixed-point, LE       } with flag 1
//
// Varints are unsigned LEB128 (seven bits a byte, low first). A reader stops at the first entry
// that runs past the bytes, so a damaged value yields fewer entries, never a read outside it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "libscene/scene.h"

namespace libscene::history {

inline constexpr uint8_t kEntryBox = 1;
inline constexpr uint8_t kEntryClass = 2;

struct Entry {
  int64_t frame = 0;
  int64_t time = 0;
  uint32_t position = 0;
  uint8_t flags = 0;
  int64_t cls = 0;
  float likelihood = 0;
  SceneBox box{};
};

class EntryWriter {
 public:
  explicit EntryWriter(std::vector<unsigned char> &out) : out_(out) {}

  // Appends the entry relative to frame0 and t0 (both no larger than the entry's).
  void put(const Entry &e, int64_t frame0, int64_t t0) {
    varint(static_cast<uint64_t>(e.frame - frame0));
    varint(static_cast<uint64_t>(e.time - t0));
    varint(e.position);
    out_.push_back(e.flags);
    if (e.flags & kEntryClass) {
      varint(static_cast<uint64_t>(e.cls));
      fixed(std::bit_cast<uint32_t>(e.likelihood), 4);
    }
    if (e.flags & kEntryBox) {
      for (int16_t v : {e.box.x, e.box.y, e.box.width, e.box.height}) {
        fixed(static_cast<uint16_t>(v), 2);
      }
    }
  }

 private:
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<unsigned char>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<unsigned char>(v));
  }
  void fixed(uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<unsigned char>(v >> (8 * i)));
  }
  std::vector<unsigned char> &out_;
};

class EntryReader {
 public:
  EntryReader(std::span<const unsigned char> bytes, int64_t frame0, int64_t t0)
      : bytes_(bytes), frame0_(frame0), t0_(t0) {}

  // The next entry into e; false at the end or at an entry that runs past the bytes.
  bool next(Entry &e) {
    uint64_t frame = 0, time = 0, position = 0, cls = 0;
    uint32_t likelihood = 0;
    if (!varint(frame) || !varint(time) || !varint(position) || at_ >= bytes_.size()) {
      return false;
    }
    e.flags = bytes_[at_++];
    e.frame = frame0_ + static_cast<int64_t>(frame);
    e.time = t0_ + static_cast<int64_t>(time);
    e.position = static_cast<uint32_t>(position);
    e.cls = 0;
    e.likelihood = 0;
    if (e.flags & kEntryClass) {
      if (!varint(cls) || !fixed(likelihood, 4)) return false;
      e.cls = static_cast<int64_t>(cls);
      e.likelihood = std::bit_cast<float>(likelihood);
    }
    e.box = {};
    if (e.flags & kEntryBox) {
      uint32_t v[4];
      for (uint32_t &x : v) {
        if (!fixed(x, 2)) return false;
      }
      e.box = {static_cast<int16_t>(v[0]), static_cast<int16_t>(v[1]), static_cast<int16_t>(v[2]),
               static_cast<int16_t>(v[3])};
    }
    return true;
  }

 private:
  bool varint(uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64 && at_ < bytes_.size(); shift += 7) {
      const unsigned char b = bytes_[at_++];
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  bool fixed(uint32_t &v, size_t bytes) {
    if (bytes_.size() - at_ < bytes) return false;
    v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(bytes_[at_++]) << (8 * i);
    return true;
  }

  std::span<const unsigned char> bytes_;
  int64_t frame0_, t0_;
  size_t at_ = 0;
};

}  // namespace libscene::history
