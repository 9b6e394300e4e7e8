// The frame ring (first cut: every call fails).
#include "libscene/ring.h"

extern "C" {

SceneRing *scene_ring_create(const char *, uint32_t, uint32_t, uint32_t) noexcept { return nullptr; }
SceneRing *scene_ring_take_over(const char *) noexcept { return nullptr; }
int64_t scene_ring_publish(SceneRing *, const Scene *, uint8_t, uint8_t, uint8_t) noexcept { return -1; }
SceneRing *scene_ring_open(const char *) noexcept { return nullptr; }
int32_t scene_ring_wait(const SceneRing *, uint64_t, int32_t) noexcept { return -1; }
Scene *scene_ring_read_next(SceneRing *, uint64_t *, uint64_t *) noexcept { return nullptr; }
Scene *scene_ring_read_latest(SceneRing *, uint64_t *) noexcept { return nullptr; }
int64_t scene_ring_read_area(SceneRing *, uint64_t *, uint64_t *, void *, size_t) noexcept { return -1; }
int32_t scene_ring_status(const SceneRing *, SceneRingStatus *) noexcept { return -1; }
void scene_ring_close(SceneRing *) noexcept {}
int32_t scene_ring_unlink(const char *) noexcept { return -1; }

}  // extern "C"
