// The set of object identifiers taken while one document is read.
//
// Identifiers come from the document, so whoever writes it chooses them: any fixed hash could be
// inverted to put every identifier in one cluster of slots. The hash here is keyed with a seed
// drawn afresh for every set, and a probe sequence longer than a small bound makes the table
// draw a new seed (and, should that keep happening, grow), so an insertion costs a bounded number
// of probes however the identifiers were chosen.
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace libscene::detail {

class IdSet {
 public:
  IdSet() = default;
  IdSet(const IdSet &) = delete;
  IdSet &operator=(const IdSet &) = delete;
  ~IdSet() { g_free(slots_); }

  // The first table; false when no memory can be had.
  bool init() noexcept {
    seed_ = draw_seed();
    return rebuild(kFirstCapacity);
  }
  bool ready() const noexcept { return slots_ != nullptr; }

  enum Result {
    kAdded,
    kPresent,
    kNoMemory
  };

  // Adds a non-negative id.
  Result insert(int32_t id) noexcept {
    for (;;) {
      size_t slot = hash(id) & mask_;
      for (unsigned probe = 0; probe < kMaxProbe; ++probe) {
        ++probes_;
        const int32_t held = slots_[slot];
        if (held == id) return kPresent;
        if (held == kFree) {
          slots_[slot] = id;
          // At most half full, so that probe sequences stay short.
          if (++size_ * 2 > mask_ + 1 && !rebuild(2 * (mask_ + 1))) return kNoMemory;
          return kAdded;
        }
        slot = (slot + 1) & mask_;
      }
      // An unlucky cluster: a fresh seed spreads the identifiers anew; after a few in a row the
      // table doubles as well.
      seed_ = draw_seed();
      const bool grow = ++reseeds_ % kReseedsBeforeGrowing == 0;
      if (!rebuild(grow ? 2 * (mask_ + 1) : mask_ + 1)) return kNoMemory;
    }
  }

  // Slots looked at so far, rebuilding included: the work done, for tests.
  uint64_t probes() const noexcept { return probes_; }

 private:
  static constexpr int32_t kFree = -1;
  static constexpr size_t kFirstCapacity = 64;
  static constexpr unsigned kMaxProbe = 48;
  static constexpr unsigned kReseedsBeforeGrowing = 4;

  static uint64_t draw_seed() noexcept { return (uint64_t{g_random_int()} << 32) | g_random_int(); }

  // A keyed mix of the identifier's 32 bits into 64.
  size_t hash(int32_t id) const noexcept {
    uint64_t h = static_cast<uint32_t>(id) ^ seed_;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }

  // Moves every identifier into a table of capacity slots (a power of two).
  bool rebuild(size_t capacity) noexcept {
    if (capacity > SIZE_MAX / sizeof(int32_t) / 2) return false;
    auto *slots = static_cast<int32_t *>(g_try_malloc_n(capacity, sizeof(int32_t)));
    if (slots == nullptr) return false;
    std::memset(slots, 0xff, capacity * sizeof(int32_t));
    int32_t *old = slots_;
    const size_t old_capacity = old != nullptr ? mask_ + 1 : 0;
    slots_ = slots;
    mask_ = capacity - 1;
    for (size_t i = 0; i < old_capacity; ++i) {
      if (old[i] == kFree) continue;
      size_t slot = hash(old[i]) & mask_;
      while (++probes_, slots_[slot] != kFree) slot = (slot + 1) & mask_;
      slots_[slot] = old[i];
    }
    g_free(old);
    return true;
  }

  int32_t *slots_ = nullptr;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint64_t seed_ = 0;
  uint64_t probes_ = 0;
  unsigned reseeds_ = 0;
};

}  // namespace libscene::detail
