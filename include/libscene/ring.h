/*
 * libscene frame ring: scenes handed from one producer process to any number of consumer
 * processes through a POSIX shared-memory object holding a header and a fixed number of slots,
 * each holding one scene area (see doc/ring.md).
 *
 * Conventions of this interface:
 * 1. A SceneRing handle belongs to its caller, who releases it with scene_ring_close. Scenes
 *    returned by the read functions hold one reference that the caller drops with scene_unref;
 *    buffers and status records stay the caller's.
 * 2. NULL is "none": every function accepts a NULL handle and returns its failure value. A ring
 *    name is a plain shared-memory name: one leading '/', no other '/', no "..", at most 254
 *    bytes. Beside the ring, the producer's liveness lock has a name of its own: the ring's
 *    with ".." after the '/' ("/cam" has "/..cam").
 * 3. Failure values: NULL for functions returning a handle or a scene, -1 for functions returning
 *    an integer (0 means success for actions). Every function sets errno when it fails, each as
 *    it says; EINVAL always stands for a NULL or wrong handle or argument. The three functions
 *    that return a handle set it when they return NULL: EINVAL for a name or geometry they refuse,
 * ENOSPC (or ENOMEM, EFBIG) when the storage cannot be reserved, EBUSY when a producer still holds
 * the ring, EBADMSG when the object is no ring of this layout, and otherwise the error of shm_open,
 *    mmap or a lock (EEXIST, EACCES, ENOENT, ...).
 * 4. Frames are numbered 0, 1, 2, ... over the ring's life. A cursor is the number of the next
 *    frame a consumer wants; it starts at 0 (or at the latest frame's number) and the read
 *    functions move it on.
 * 5. A handle is used by one thread at a time (it holds the consumer's private copy of a slot);
 *    separate handles on one ring may be used from separate threads or processes at once.
 * 6. Everything in the shared memory is untrusted on the consumer's side: a damaged or hostile
 *    ring makes the calls fail with their failure value.
 * 7. Memory: a handle and a consumer's copy of a slot are allocated so that a shortage fails
 *    softly (NULL from scene_ring_create, scene_ring_open and scene_ring_take_over). The scenes
 *    that the read functions return come from GLib's slice allocator, which ends the process
 *    when memory runs out (scene.h, convention 4). Nothing else ends the process, and nothing
 *    throws.
 */
#ifndef LIBSCENE_RING_H
#define LIBSCENE_RING_H

#include <stddef.h>
#include <stdint.h>

#include "api.h"
#include "scene.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SceneRing SceneRing;

/* What scene_ring_status reports. */
typedef struct SceneRingStatus {
  uint32_t slot_count;       /* frames the ring holds */
  uint32_t slot_bytes;       /* area bytes one slot holds */
  uint64_t frames;           /* frames published over the ring's life: the next frame's number */
  int64_t last_frame_age_ns; /* nanoseconds since the last frame was published, -1 before any */
  int32_t producer_pid;      /* the process that created or last took over the ring */
  int32_t producer_running;  /* 1 while that process exists, 0 when it has gone */
} SceneRingStatus;

/* ---- Producer ----------------------------------------------------------------------------- */

/* Creates the ring name with slot_count slots of slot_bytes area bytes each, and returns the
 * producer's handle. The object is new (an existing name fails, links are never followed);
 * mode holds permission bits (0777 at most, reduced by the umask), 0 means 0600. Its whole
 * storage is reserved now, so no later publication can meet a full file system. NULL (with
 * errno, and with neither the name nor its lock left behind) when the name is not plain,
 * slot_count is 0 or above 2^24, slot_bytes is below 72 (the smallest scene) or above 2^30, or
 * the object or its storage cannot be had. The users who may write the ring (by mode) may take
 * it over; those who may only read it cannot hinder that. */
SCENE_API SceneRing *scene_ring_create(const char *name, uint32_t slot_count, uint32_t slot_bytes,
                                       uint32_t mode) SCENE_NOEXCEPT;

/* The producer's handle on an existing ring whose producer has gone (after a restart, or a
 * crash even in the middle of a frame): frame numbers continue after the last complete frame,
 * and a half-written slot is never handed to a consumer. Storage not yet reserved is reserved.
 * NULL (with errno) when the name is not plain, the ring or its lock is damaged or gone, its
 * storage cannot be had, or another producer still holds it (EBUSY). */
SCENE_API SceneRing *scene_ring_take_over(const char *name) SCENE_NOEXCEPT;

/* Writes the scene's area straight into the next slot, with the flags of scene_copy_to_area and
 * the objects' classes (SCENE_AREA_CLASSES: a scene without classes gives the area of before
 * 0.2.0), and returns its frame number. Never waits for a consumer and takes no lock. -1 when ring
 * is not a producer's handle, scene is NULL or scene_get_size(scene) exceeds the slot's bytes
 * (then nothing is written), or an object lacks a property whose flag is set (then nothing is
 * published, but the slot's older frame is gone). errno: EINVAL (no producer's handle, no scene,
 * or a property missing), EMSGSIZE (too large for a slot). */
SCENE_API int64_t scene_ring_publish(SceneRing *ring, const Scene *scene, uint8_t with_box,
                                     uint8_t with_polygon, uint8_t with_velocity) SCENE_NOEXCEPT;

/* ---- Consumer ----------------------------------------------------------------------------- */

/* A consumer's handle on the ring name, mapped read-only: it cannot disturb the producer or
 * other consumers. A consumer that may write the ring also maps the header's page writable, to
 * count itself there while it waits (scene_ring_wait); one that may only read it is woken on
 * every frame instead. NULL when the name is not plain, the object cannot be opened (permissions,
 * absent) or its header does not describe a ring of its real size. */
SCENE_API SceneRing *scene_ring_open(const char *name) SCENE_NOEXCEPT;

/* Waits until frame cursor (or a later one) is published, without polling, at most timeout_ms
 * milliseconds (negative: no limit). 1 when such a frame is there, 0 on timeout or signal, -1 on a
 * NULL ring. errno on -1: EINVAL. */
SCENE_API int32_t scene_ring_wait(const SceneRing *ring, uint64_t cursor,
                                  int32_t timeout_ms) SCENE_NOEXCEPT;

/* A new scene built from frame *cursor, or from the oldest frame still held when the ring has
 * moved past it. On return *cursor is the number after the frame taken and *lost (when not NULL)
 * the number of frames skipped before it. NULL when no frame at or after *cursor is published yet
 * (*cursor is then the next frame expected, normally unchanged with *lost 0), and also when the
 * frame is damaged: then the cursor moves past that frame, which counts in *lost, so the next call
 * goes on. cursor must not be NULL. errno on NULL: EAGAIN (no frame yet), EBADMSG (damaged), EBUSY
 * (the slot was being written through every look), EINVAL. */
SCENE_API Scene *scene_ring_read_next(SceneRing *ring, uint64_t *cursor,
                                      uint64_t *lost) SCENE_NOEXCEPT;

/* A new scene built from the latest complete frame; its number goes to *frame when frame is not
 * NULL. NULL when no frame is published yet or the frame is damaged. errno on NULL: as
 * scene_ring_read_next. */
SCENE_API Scene *scene_ring_read_latest(SceneRing *ring, uint64_t *frame) SCENE_NOEXCEPT;

/* Copies frame *cursor (as scene_ring_read_next chooses it) into buffer as area bytes checked with
 * scene_area_length, and returns their length. 0 when no frame at or after *cursor is published
 * yet; -1 when size is below the ring's slot_bytes or buffer is NULL (cursor unchanged), or the
 * frame is damaged (cursor moved past it, the frame counted in *lost). cursor must not be NULL;
 * lost may be NULL. errno on -1: ENOBUFS (size below slot_bytes), EBADMSG, EBUSY or EINVAL as
 * scene_ring_read_next. */
SCENE_API int64_t scene_ring_read_area(SceneRing *ring, uint64_t *cursor, uint64_t *lost,
                                       void *buffer, size_t size) SCENE_NOEXCEPT;

/* ---- Either side -------------------------------------------------------------------------- */

/* Fills *status with the ring's geometry, frames published, the last frame's age and the producer.
 * 0, or -1 when ring or status is NULL. errno on -1: EINVAL. */
SCENE_API int32_t scene_ring_status(const SceneRing *ring, SceneRingStatus *status) SCENE_NOEXCEPT;

/* Releases the handle and its mapping; the ring itself stays until unlinked. NULL: nothing. */
SCENE_API void scene_ring_close(SceneRing *ring) SCENE_NOEXCEPT;

/* Removes the name and its lock's; handles already open keep working on the object until closed.
 * 0, or -1 when the name is not plain or not there. errno on -1: EINVAL, or shm_unlink's (ENOENT,
 * EACCES). */
SCENE_API int32_t scene_ring_unlink(const char *name) SCENE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LIBSCENE_RING_H */
