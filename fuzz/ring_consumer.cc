// Any bytes as the shared-memory object of a frame ring, seen by a consumer. Opening must refuse
// an object whose header does not describe it; on one that opens, every read returns within a
// bounded number of steps, a cursor never goes back, what is handed out is a complete area of
// at most the slot's bytes (checked again here) or a sound scene, and nothing outside the
// mapping is read.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.hh"
#include "libscene/ring.h"

using namespace libscene::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string name = "/libscene-fuzz-ring-" + std::to_string(getpid());
  shm_unlink(name.c_str());
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) fail("cannot make the shared-memory object");
  if (size != 0 && write(fd, data, size) != static_cast<ssize_t>(size))
    fail("cannot fill the object");
  close(fd);

  SceneRing *ring = scene_ring_open(name.c_str());
  shm_unlink(name.c_str());
  if (ring == nullptr) return 0;

  SceneRingStatus status{};
  check(scene_ring_status(ring, &status) == 0, "status of an open ring fails");
  check(status.slot_count > 0 && status.slot_bytes >= 72, "open ring with an impossible geometry");
  check(uint64_t{status.slot_bytes} * status.slot_count <= size, "geometry beyond the object");
  scene_ring_wait(ring, status.frames, 0);
  scene_ring_wait(ring, 0, 0);

  uint64_t cursor = 0;
  for (uint32_t i = 0; i < 2 * status.slot_count + 2 && i < 64; ++i) {
    const uint64_t before = cursor;
    uint64_t lost = 0;
    Scene *scene = scene_ring_read_next(ring, &cursor, &lost);
    check(cursor >= before, "cursor went back");
    if (scene != nullptr) {
      check_scene(scene, false);
      scene_unref(scene);
    }
  }
  Scene *latest = scene_ring_read_latest(ring, nullptr);
  if (latest != nullptr) {
    check_scene(latest, false);
    scene_unref(latest);
  }
  // Area bytes into a buffer of exactly the slot's size, so that a sanitizer sees any write beyond.
  std::vector<uint8_t> buffer(status.slot_bytes);
  cursor = 0;
  for (uint32_t i = 0; i < status.slot_count + 1 && i < 64; ++i) {
    const int64_t length =
        scene_ring_read_area(ring, &cursor, nullptr, buffer.data(), buffer.size());
    check(length >= -1 && length <= int64_t{status.slot_bytes}, "area length beyond the slot");
    if (length > 0)
      check(scene_area_length(buffer.data(), static_cast<size_t>(length)) == length,
            "area handed out that does not check");
  }
  scene_ring_close(ring);
  return 0;
}
