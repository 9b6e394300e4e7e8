// libscene frame ring for C++20: an RAII handle over the C interface of ring.h, header-only.
//
// Conventions of this interface:
// 1. libscene::Ring owns one SceneRing handle: it is move-only, and destruction closes the handle
//    (the ring itself stays until Ring::unlink).
// 2. Nothing here throws. Failures come back as an empty std::optional or false, with errno as
//    the C call set it (ring.h says which for each).
// 3. Scenes read from the ring are libscene::Scene handles holding their own reference.
// 4. One thread at a time uses a Ring; each thread or process opens its own.
#ifndef LIBSCENE_RING_HPP
#define LIBSCENE_RING_HPP

// scene.hpp first: below C++20 its one clear #error is all the compiler says.
#include "scene.hpp"
#if LIBSCENE_CPLUSPLUS >= 202002L  // set by scene.hpp

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "ring.h"

namespace libscene {

// A frame read from a ring: the scene, its number, and the frames skipped before it.
struct RingFrame {
  Scene scene;
  uint64_t frame = 0;
  uint64_t lost = 0;
};

// Area bytes read from a ring into a caller's buffer: their length (0 when no frame was there
// yet), the frame's number and the frames skipped before it.
struct RingArea {
  size_t length = 0;
  uint64_t frame = 0;
  uint64_t lost = 0;
};

class Ring {
 public:
  // A new ring (see scene_ring_create); mode 0 means 0600. The three factories leave errno as
  // the C calls set it when they give no ring.
  static std::optional<Ring> create(const char *name, uint32_t slot_count, uint32_t slot_bytes,
                                    uint32_t mode = 0) noexcept {
    return adopt(scene_ring_create(name, slot_count, slot_bytes, mode));
  }
  // The producer's side of a ring whose producer has gone.
  static std::optional<Ring> take_over(const char *name) noexcept {
    return adopt(scene_ring_take_over(name));
  }
  // A consumer's read-only side.
  static std::optional<Ring> open(const char *name) noexcept {
    return adopt(scene_ring_open(name));
  }
  static bool unlink(const char *name) noexcept { return scene_ring_unlink(name) == 0; }
  // Takes over a handle from the C interface.
  static std::optional<Ring> adopt(SceneRing *ring) noexcept {
    if (ring == nullptr) return std::nullopt;
    return Ring(ring);
  }

  Ring(Ring &&other) noexcept : ring_(std::exchange(other.ring_, nullptr)) {}
  Ring &operator=(Ring &&other) noexcept {
    Ring moved(std::move(other));
    std::swap(ring_, moved.ring_);
    return *this;
  }
  Ring(const Ring &) = delete;
  Ring &operator=(const Ring &) = delete;
  ~Ring() { scene_ring_close(ring_); }

  SceneRing *get() const noexcept { return ring_; }

  // Publishes what the scene holds (the parts every object has: Scene::common_parts) and
  // returns its frame number; empty when it was refused (too large for a slot).
  std::optional<uint64_t> publish(const Scene &scene) noexcept {
    return publish(scene, scene.common_parts());
  }
  // Publishes the scene with the parts asked for; empty when it was refused, also when an object
  // lacks one of them. Classes go with the frame whenever the scene holds them, whatever
  // parts.classes says.
  std::optional<uint64_t> publish(const Scene &scene, AreaParts parts) noexcept {
    const int64_t frame =
        scene_ring_publish(ring_, scene.get(), parts.box, parts.polygon, parts.velocity);
    if (frame < 0) return std::nullopt;
    return static_cast<uint64_t>(frame);
  }

  // True once frame cursor (or a later one) is published; false after the timeout or a signal.
  bool wait(uint64_t cursor, std::chrono::milliseconds timeout) const noexcept {
    const auto ms = std::min<std::chrono::milliseconds::rep>(timeout.count(), INT32_MAX);
    return scene_ring_wait(ring_, cursor, static_cast<int32_t>(ms)) == 1;
  }
  // Waits with no time limit, until a frame or a signal.
  bool wait(uint64_t cursor) const noexcept { return scene_ring_wait(ring_, cursor, -1) == 1; }

  // The frame at cursor or the oldest one after it; cursor moves on as in scene_ring_read_next
  // (and lost, when given, says how many frames it skipped, also on failure).
  std::optional<RingFrame> read_next(uint64_t &cursor, uint64_t *lost = nullptr) noexcept {
    uint64_t skipped = 0;
    auto scene = Scene::adopt(scene_ring_read_next(ring_, &cursor, &skipped));
    if (lost != nullptr) *lost = skipped;
    if (!scene) return std::nullopt;
    return RingFrame{std::move(*scene), cursor - 1, skipped};
  }

  std::optional<RingFrame> read_latest() noexcept {
    uint64_t frame = 0;
    auto scene = Scene::adopt(scene_ring_read_latest(ring_, &frame));
    if (!scene) return std::nullopt;
    return RingFrame{std::move(*scene), frame, 0};
  }

  // Area bytes of the frame at cursor or after it; empty on failure (see scene_ring_read_area).
  std::optional<RingArea> read_area(uint64_t &cursor, std::span<std::byte> buffer) noexcept {
    uint64_t lost = 0;
    const int64_t length =
        scene_ring_read_area(ring_, &cursor, &lost, buffer.data(), buffer.size());
    if (length < 0) return std::nullopt;
    return RingArea{static_cast<size_t>(length), length > 0 ? cursor - 1 : cursor, lost};
  }

  std::optional<SceneRingStatus> status() const noexcept {
    SceneRingStatus status{};
    if (scene_ring_status(ring_, &status) != 0) return std::nullopt;
    return status;
  }

 private:
  explicit Ring(SceneRing *ring) noexcept : ring_(ring) {}
  SceneRing *ring_;
};

}  // namespace libscene

#endif  // C++20
#endif  // LIBSCENE_RING_HPP
