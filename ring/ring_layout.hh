// The byte layout of a frame ring in its shared-memory object (doc/ring.md draws it), and the
// atomic accesses to its counters.
//
// The object is a 128-byte header followed by slot_count slots of slot_stride bytes. The header's
// first cache line holds the geometry, written once at creation; its second line holds what
// changes per frame (the producer's counters, and the waiter count that waiting consumers
// change), so that consumers polling the counters share no line with the geometry they read once.
// Each slot is a 32-byte slot header (sequence, frame number, area length, publication time)
// followed by the area bytes; slot_stride rounds 32 + slot_bytes up to 64 so that every slot begins
// on a cache line.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

namespace libscene::detail::ring {

// "SCNRING1" read as a little-endian number.
inline constexpr uint64_t kMagic = 0x31474e49524e4353ull;
// Version 2 adds the waiter count and the wake-all flag. A ring of version 1 is still opened and
// taken over: its consumers never count themselves, so its producer wakes on every frame.
inline constexpr uint32_t kVersion = 2;
inline constexpr uint32_t kUncountedVersion = 1;

namespace header {
inline constexpr size_t kMagic = 0;        // u64, stored last at creation
inline constexpr size_t kVersion = 8;      // u32
inline constexpr size_t kHeaderSize = 12;  // u32, 128
inline constexpr size_t kSlotCount = 16;   // u32
inline constexpr size_t kSlotBytes = 20;   // u32
inline constexpr size_t kSlotStride = 24;  // u64
inline constexpr size_t kFrames = 64;      // u64, frames published
inline constexpr size_t kSignal = 72;      // u32, low half of kFrames: the futex word
inline constexpr size_t kProducer = 76;    // i32, producer's process id
inline constexpr size_t kLastTime = 80;    // u64, CLOCK_MONOTONIC ns of the last publication
inline constexpr size_t kWaiters = 88;     // u32, consumers in or entering a futex wait
inline constexpr size_t kWakeAll = 92;     // u32, 1: the producer wakes on every frame
inline constexpr size_t kSize = 128;
}  // namespace header

namespace slot {
inline constexpr size_t kSequence = 0;  // u64, odd while the producer writes the slot
inline constexpr size_t kFrame = 8;     // u64, the frame number held, kNoFrame for none
inline constexpr size_t kLength = 16;   // u32, the area's exact length
inline constexpr size_t kTime = 24;     // u64, CLOCK_MONOTONIC ns of the publication
inline constexpr size_t kArea = 32;
}  // namespace slot

// The frame number of a slot that holds no frame (a failed write, or one that a dead producer
// left half-done).
inline constexpr uint64_t kNoFrame = UINT64_MAX;

inline constexpr uint32_t kMaxSlots = uint32_t{1} << 24;
inline constexpr uint32_t kMinSlotBytes = 72;  // scene_get_size of an empty scene
inline constexpr uint32_t kMaxSlotBytes = uint32_t{1} << 30;
inline constexpr size_t kSlotAlign = 64;

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free);
static_assert(std::atomic_ref<int32_t>::is_always_lock_free);
static_assert(header::kSignal % 4 == 0 && header::kFrames % 8 == 0 && slot::kArea % 8 == 0);
static_assert(header::kWaiters % 4 == 0 && header::kWakeAll % 4 == 0);

// The geometry a ring is made with, and the object size it implies.
struct Geometry {
  uint32_t slot_count = 0;
  uint32_t slot_bytes = 0;
  uint64_t slot_stride = 0;
  uint64_t total = 0;
};

// The geometry of slot_count slots of slot_bytes each, or none outside the limits.
inline std::optional<Geometry> make_geometry(uint32_t slot_count, uint32_t slot_bytes) noexcept {
  if (slot_count == 0 || slot_count > kMaxSlots) return std::nullopt;
  if (slot_bytes < kMinSlotBytes || slot_bytes > kMaxSlotBytes) return std::nullopt;
  Geometry g{slot_count, slot_bytes, 0, 0};
  g.slot_stride = (slot::kArea + uint64_t{slot_bytes} + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
  uint64_t slots = 0;
  if (__builtin_mul_overflow(g.slot_stride, uint64_t{slot_count}, &slots) ||
      __builtin_add_overflow(slots, uint64_t{header::kSize}, &g.total) || g.total > PTRDIFF_MAX)
    return std::nullopt;
  return g;
}

// The producer's liveness lock lives in a shared-memory object of its own beside the ring, which
// only the users who may write the ring can open: any lock on the ring's object would be open to
// a reader with read access, which could then hold it and block every take-over. Its name is the
// ring's with ".." after the '/', which no ring name can hold.
inline constexpr char kLockPrefix[] = "/..";
// A name holds at most NAME_MAX (255) bytes after its '/'; the lock's name is two bytes longer
// than the ring's, so a ring's name, '/' included, holds at most 254.
inline constexpr size_t kNameMax = 254;
inline constexpr size_t kLockNameSize = kNameMax + 3;  // with the prefix's dots and the NUL

// The lock's name for a plain ring name (at most kNameMax bytes).
inline void lock_name(const char *ring_name, char (&out)[kLockNameSize]) noexcept {
  constexpr size_t prefix = sizeof kLockPrefix - 1;
  std::memcpy(out, kLockPrefix, prefix);
  const size_t rest = strnlen(ring_name + 1, kNameMax - 1);
  std::memcpy(out + prefix, ring_name + 1, rest);
  out[prefix + rest] = '\0';
}

// An atomic view of a counter in the mapping. A consumer's mapping is read-only: it only loads,
// and a lock-free load of these widths is a plain load that never writes.
template <class T>
inline std::atomic_ref<T> counter(const std::byte *base, size_t offset) noexcept {
  return std::atomic_ref<T>(*reinterpret_cast<T *>(const_cast<std::byte *>(base + offset)));
}

}  // namespace libscene::detail::ring
