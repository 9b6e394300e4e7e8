// The frame ring: one producer writes a scene area per frame into the next slot of a shared-memory
// object, consumers in other processes copy slots out under a per-slot sequence lock.
//
// Producer, per frame f in slot f % slot_count: the slot's sequence goes odd, the frame number
// and the area are written, the length and time stored, the sequence goes even, then the header's
// frame counter becomes f + 1 and waiting consumers are woken through a futex on its low half,
// when the header's waiter count says that some wait (or when some cannot say so).
// Consumer: reads the frame counter, the slot's sequence, copies the slot privately, reads the
// sequence again and accepts the copy only if it did not change, was even, names the frame wanted
// and holds a complete area by scene_area_length. The shared bytes are never trusted: each field
// is loaded once into a local and checked before it is used.
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include <glib.h>

#include "area/area_write.hh"
#include "libscene/ring.h"
#include "libscene/scene.h"
#include "ring/ring_layout.hh"

using namespace libscene::detail::ring;

struct SceneRing {
  int fd = -1;
  int lock = -1;              // producer: the liveness lock, held for the handle's life
  std::byte *base = nullptr;  // the whole object, read-only for a consumer
  Geometry geometry;          // read once from the header and checked against the object's size
  uint32_t version = 0;
  bool producer = false;
  // Producer: wake on every frame, for consumers that cannot count themselves as waiting.
  bool wake_all = true;
  uint64_t next = 0;          // producer: the number of the next frame
  std::byte *copy = nullptr;  // consumer: the private copy of one slot's area
  // Consumer: the header's page mapped writable, through which alone it counts itself among
  // the waiters; NULL for a consumer that may only read the ring (or a ring of version 1).
  std::byte *counter_page = nullptr;
};

namespace {

// A consumer gives up on a frame after this many copies that a rewrite of the slot spoiled; each
// failure means the producer moved on, so only a hostile ring (or a stalled consumer thread on
// a very small ring) reaches it.
constexpr int kAttempts = 64;

// posix_fallocate gives up on a signal; it is tried again this many times.
constexpr int kReserveAttempts = 100;

// A consumer that cannot count itself among the waiters, on a ring whose producer wakes only
// counted waiters, looks again at least this often.
constexpr long kUncountedPollNs = 1000000;

bool plain_name(const char *name) noexcept {
  if (name == nullptr || name[0] != '/') return false;
  const size_t length = strnlen(name, kNameMax + 1);
  if (length < 2 || length > kNameMax) return false;
  return std::strchr(name + 1, '/') == nullptr && std::strstr(name, "..") == nullptr;
}

uint64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// CLOCK_MONOTONIC ns nanoseconds from now, as a futex deadline.
timespec monotonic_after(int64_t ns) noexcept {
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  at.tv_sec += time_t(ns / 1000000000);
  at.tv_nsec += long(ns % 1000000000);
  if (at.tv_nsec >= 1000000000) {
    at.tv_sec += 1;
    at.tv_nsec -= 1000000000;
  }
  return at;
}

std::byte *slot_at(const SceneRing &ring, uint64_t frame) noexcept {
  return ring.base + header::kSize + (frame % ring.geometry.slot_count) * ring.geometry.slot_stride;
}

// Gives no handle, with errno set to error.
SceneRing *refuse(int error) noexcept {
  errno = error;
  return nullptr;
}

// Closes fd and leaves errno as it was.
void close_quietly(int fd) noexcept {
  const int error = errno;
  if (fd >= 0) close(fd);
  errno = error;
}

void release(SceneRing *ring) noexcept {
  const int error = errno;
  if (ring->base != nullptr) munmap(ring->base, ring->geometry.total);
  if (ring->counter_page != nullptr) munmap(ring->counter_page, header::kSize);
  if (ring->fd >= 0) close(ring->fd);
  if (ring->lock >= 0) close(ring->lock);
  g_free(ring->copy);
  delete ring;
  errno = error;
}

// Reserves the object's storage: a page that the file system cannot back only when it is first
// written would end the producer with SIGBUS in the middle of a frame. 0, or the error.
int reserve(int fd, uint64_t total) noexcept {
  int error = 0;
  for (int attempt = 0; attempt < kReserveAttempts; ++attempt) {
    error = posix_fallocate(fd, 0, off_t(total));
    if (error != EINTR) break;
  }
  return error;
}

// Whether the mode lets some class of users (owner, group, others) read the ring but not write
// it: such a consumer cannot count itself among the waiters, so the producer wakes on every frame.
bool readers_who_cannot_write(mode_t mode) noexcept {
  return ((mode & S_IRUSR) && !(mode & S_IWUSR)) || ((mode & S_IRGRP) && !(mode & S_IWGRP)) ||
         ((mode & S_IROTH) && !(mode & S_IWOTH));
}

// The lock's mode: readable by each class of users (owner, group, others) that may write the
// ring, by nobody else. Opening it for reading is all that a lock takes.
mode_t lock_mode(mode_t ring_mode) noexcept {
  return ((ring_mode & S_IWUSR) ? S_IRUSR : 0) | ((ring_mode & S_IWGRP) ? S_IRGRP : 0) |
         ((ring_mode & S_IWOTH) ? S_IROTH : 0);
}

// The lock of a new ring, created with no permissions and locked before it gets its mode, so no
// other process can open it first. A lock that an earlier ring of the name left behind is
// removed first: the ring itself is new. The descriptor, or -1 with errno (EEXIST: the lock's
// name is held by an object this user may not remove).
int create_lock(const char *lock, mode_t mode) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = shm_open(lock, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      if (errno != EEXIST || shm_unlink(lock) != 0) break;
      continue;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, mode) == 0) return fd;
    close_quietly(fd);
    const int error = errno;
    shm_unlink(lock);
    errno = error;
    return -1;
  }
  errno = EEXIST;
  return -1;
}

// The lock of an existing ring, taken for a successor: -1 with errno EBUSY while its producer
// holds it, or with the error of opening it (EACCES for a user who may only read the ring,
// ENOENT when it is gone).
int take_lock(const char *lock) noexcept {
  const int fd = shm_open(lock, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EBADMSG;
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    close_quietly(fd);
    if (held) errno = EBUSY;
    return -1;
  }
  return fd;
}

// Maps the object behind fd once its header has been checked against the object's real size:
// only the header is mapped before that. NULL (fd closed) when it is no ring of this layout.
SceneRing *map_ring(int fd, bool producer) noexcept {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < off_t(header::kSize)) {
    close(fd);
    return refuse(EBADMSG);
  }
  const int protection = producer ? PROT_READ | PROT_WRITE : PROT_READ;
  void *head = mmap(nullptr, header::kSize, PROT_READ, MAP_SHARED, fd, 0);
  if (head == MAP_FAILED) {
    close_quietly(fd);
    return nullptr;
  }
  const auto *h = static_cast<const std::byte *>(head);
  // Acquire: the geometry, stored before the magic at creation, is complete once the magic shows.
  const uint64_t magic = counter<uint64_t>(h, header::kMagic).load(std::memory_order_acquire);
  const uint32_t version = counter<uint32_t>(h, header::kVersion).load(std::memory_order_relaxed);
  const uint32_t header_size =
      counter<uint32_t>(h, header::kHeaderSize).load(std::memory_order_relaxed);
  const uint32_t slot_count =
      counter<uint32_t>(h, header::kSlotCount).load(std::memory_order_relaxed);
  const uint32_t slot_bytes =
      counter<uint32_t>(h, header::kSlotBytes).load(std::memory_order_relaxed);
  const uint64_t stride = counter<uint64_t>(h, header::kSlotStride).load(std::memory_order_relaxed);
  munmap(head, header::kSize);

  const auto geometry = make_geometry(slot_count, slot_bytes);
  if (magic != kMagic || (version != kVersion && version != kUncountedVersion) ||
      header_size != header::kSize || !geometry || geometry->slot_stride != stride ||
      geometry->total > uint64_t(st.st_size)) {
    close(fd);
    return refuse(EBADMSG);
  }
  auto *ring = new (std::nothrow) SceneRing;
  if (ring == nullptr) {
    close(fd);
    return refuse(ENOMEM);
  }
  ring->fd = fd;
  ring->geometry = *geometry;
  ring->version = version;
  ring->producer = producer;
  void *all = mmap(nullptr, geometry->total, protection, MAP_SHARED, fd, 0);
  // The private copy is as large as a slot; a hostile header may ask for a gigabyte, so its
  // allocation may fail without ending the process.
  ring->copy = producer ? nullptr : static_cast<std::byte *>(g_try_malloc(slot_bytes));
  if (all == MAP_FAILED || (!producer && ring->copy == nullptr)) {
    if (all != MAP_FAILED) {
      munmap(all, geometry->total);
      errno = ENOMEM;
    }
    release(ring);
    return nullptr;
  }
  ring->base = static_cast<std::byte *>(all);
  return ring;
}

// The consumer's copy of the slot bytes. It may overlap a rewrite by the producer; the sequence
// check after it throws such a copy away. ThreadSanitizer would report that intended race, so
// under it the copy is a loop that it does not watch.
#if defined(__SANITIZE_THREAD__)
#define LIBSCENE_RING_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LIBSCENE_RING_TSAN 1
#endif
#endif
#ifdef LIBSCENE_RING_TSAN
__attribute__((no_sanitize("thread"))) void copy_slot(std::byte *to, const std::byte *from,
                                                      size_t length) noexcept {
  const volatile std::byte *source = from;
  for (size_t i = 0; i < length; ++i) to[i] = source[i];
}
#else
void copy_slot(std::byte *to, const std::byte *from, size_t length) noexcept {
  std::memcpy(to, from, length);
}
#endif

// A slot's sequence lock, its four steps written once. The producer makes the sequence odd
// before it touches the slot and even again when the slot is complete; a consumer notes the
// sequence before its copy and keeps the copy only if the sequence did not move meanwhile.
class SlotLock {
 public:
  explicit SlotLock(const std::byte *slot) noexcept
      : sequence_(counter<uint64_t>(slot, slot::kSequence)) {}

  // Whether a sequence value stands for a write in progress.
  static bool writing(uint64_t value) noexcept { return (value & 1) != 0; }

  // Producer: opens the slot for writing; returns the even value it was opened from, for
  // end_write.
  uint64_t begin_write() noexcept {
    const uint64_t even = sequence_.load(std::memory_order_relaxed) & ~uint64_t{1};
    sequence_.store(even + 1, std::memory_order_relaxed);
    // Release fence: the odd sequence is ordered before every byte written after it, so a
    // consumer that copies any of them reads an odd or later sequence when it checks again.
    std::atomic_thread_fence(std::memory_order_release);
    return even;
  }

  // Producer, taking over: the even value a dead producer's unfinished write opened the slot
  // from, for end_write; empty when the slot was closed.
  std::optional<uint64_t> left_open() const noexcept {
    const uint64_t value = sequence_.load(std::memory_order_relaxed);
    if (!writing(value)) return std::nullopt;
    return value - 1;
  }

  // Producer: closes the slot that begin_write (or left_open) gave even for.
  void end_write(uint64_t even) noexcept {
    // Release: whatever was written into the slot is visible before the even sequence.
    sequence_.store(even + 2, std::memory_order_release);
  }

  // Consumer: the sequence before a copy.
  uint64_t read_begin() const noexcept {
    // Acquire: the slot's fields and bytes read after this are no older than this sequence.
    return sequence_.load(std::memory_order_acquire);
  }

  // Consumer: whether a copy made since read_begin gave before must be thrown away.
  bool read_retry(uint64_t before) const noexcept {
    // Acquire fence: the copy's loads are done before the sequence is read again, so a copy
    // that saw any byte of a rewrite also sees the sequence that the rewrite made odd.
    std::atomic_thread_fence(std::memory_order_acquire);
    return sequence_.load(std::memory_order_relaxed) != before;
  }

 private:
  std::atomic_ref<uint64_t> sequence_;
};

enum class Outcome {
  kNone,
  kFrame,
  kDamaged,
  kBusy
};

struct Taken {
  Outcome outcome = Outcome::kNone;
  uint64_t frame = 0;  // the frame taken, or the one to ask for next
  uint64_t lost = 0;   // frames skipped on the way
  size_t length = 0;
};

// Copies frame want, or the oldest frame still held after it, into to (slot_bytes long).
Taken take(const SceneRing &ring, uint64_t want, std::byte *to) noexcept {
  const uint32_t slots = ring.geometry.slot_count;
  Taken taken{Outcome::kNone, want, 0, 0};
  // A reader that the producer overtakes at the tail of the ring would chase it slot by slot,
  // each copy spoiled by the next write; once overtaken, it resumes half a ring behind instead.
  bool overtaken = false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Acquire: every slot write of the frames counted here is visible below.
    const uint64_t published =
        counter<uint64_t>(ring.base, header::kFrames).load(std::memory_order_acquire);
    if (taken.frame >= published) {
      taken.outcome = Outcome::kNone;
      return taken;
    }
    const uint64_t behind = overtaken ? std::max<uint64_t>(1, slots / 2) : slots;
    if (published - taken.frame > behind) {
      taken.lost += published - behind - taken.frame;
      taken.frame = published - behind;
    }
    const std::byte *slot = slot_at(ring, taken.frame);
    const SlotLock lock(slot);
    const uint64_t before = lock.read_begin();
    const uint64_t frame = counter<uint64_t>(slot, slot::kFrame).load(std::memory_order_relaxed);
    const uint32_t length = counter<uint32_t>(slot, slot::kLength).load(std::memory_order_relaxed);
    const bool whole =
        !SlotLock::writing(before) && frame == taken.frame && length <= ring.geometry.slot_bytes;
    if (whole) copy_slot(to, slot + slot::kArea, length);
    if (lock.read_retry(before)) {
      overtaken = true;  // rewritten meanwhile
      continue;
    }
    if (SlotLock::writing(before) || frame > taken.frame) {
      // The producer is writing, or has written, a later frame into this slot (or a dead
      // producer left it half-done, or a failed write emptied it): this frame is gone.
      overtaken = overtaken || (!SlotLock::writing(before) && frame != kNoFrame);
      taken.lost += 1;
      taken.frame += 1;
      continue;
    }
    if (!whole || scene_area_length(to, length) != int64_t{length}) {
      taken.outcome = Outcome::kDamaged;
      return taken;
    }
    taken.outcome = Outcome::kFrame;
    taken.length = length;
    return taken;
  }
  taken.outcome = Outcome::kBusy;
  return taken;
}

// Moves the consumer's cursor after an outcome: past a frame taken or damaged, to the frame
// next wanted otherwise; a damaged frame counts as lost.
void advance(const Taken &taken, uint64_t *cursor, uint64_t *lost) noexcept {
  const bool past = taken.outcome == Outcome::kFrame || taken.outcome == Outcome::kDamaged;
  *cursor = taken.frame + (past ? 1 : 0);
  if (lost != nullptr) *lost = taken.lost + (taken.outcome == Outcome::kDamaged ? 1 : 0);
}

int futex(const std::byte *word, int op, uint32_t value, const timespec *timeout) noexcept {
  return int(syscall(SYS_futex, word, op, value, timeout, nullptr, FUTEX_BITSET_MATCH_ANY));
}

}  // namespace

// A failure value with errno set to error.
template <class T>
T failed(int error, T value) noexcept {
  errno = error;
  return value;
}

// What a read that gave nothing says in errno: no frame yet, a damaged one, or one still being
// written (the slot's writer held it through every look).
int no_frame_error(Outcome outcome) noexcept {
  return outcome == Outcome::kNone ? EAGAIN : outcome == Outcome::kBusy ? EBUSY : EBADMSG;
}

extern "C" {

SceneRing *scene_ring_create(const char *name, uint32_t slot_count, uint32_t slot_bytes,
                             uint32_t mode) noexcept {
  const auto geometry = make_geometry(slot_count, slot_bytes);
  if (!plain_name(name) || !geometry || (mode & ~0777u) != 0) return refuse(EINVAL);
  const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode == 0 ? 0600 : mode_t(mode));
  if (fd < 0) return nullptr;
  char lock[kLockNameSize];
  lock_name(name, lock);
  int lock_fd = -1;
  // Nothing of a ring that could not be made stays behind: neither its name nor its lock's.
  const auto undo = [&](int error) {
    close(fd);
    if (lock_fd >= 0) {
      close(lock_fd);
      shm_unlink(lock);
    }
    shm_unlink(name);
    return refuse(error);
  };
  // The producer holds its lock for its life: the kernel drops it when the process ends, however
  // it ends, which is what lets a successor take over.
  struct stat st {};
  if (fstat(fd, &st) != 0) return undo(errno);
  lock_fd = create_lock(lock, lock_mode(st.st_mode));
  if (lock_fd < 0) return undo(errno);
  if (const int error = reserve(fd, geometry->total); error != 0) return undo(error);
  void *all = mmap(nullptr, geometry->total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (all == MAP_FAILED) return undo(errno);
  auto *ring = new (std::nothrow) SceneRing;
  if (ring == nullptr) {
    munmap(all, geometry->total);
    return undo(ENOMEM);
  }
  ring->lock = lock_fd;
  ring->fd = fd;
  ring->base = static_cast<std::byte *>(all);
  ring->geometry = *geometry;
  ring->version = kVersion;
  ring->producer = true;
  ring->wake_all = readers_who_cannot_write(st.st_mode);
  // The object starts zero-filled: every slot's sequence is 0 (even) and holds frame 0 with no
  // frame counted, so mark them empty before the magic makes the ring visible.
  for (uint32_t i = 0; i < slot_count; ++i)
    counter<uint64_t>(slot_at(*ring, i), slot::kFrame).store(kNoFrame, std::memory_order_relaxed);
  const std::byte *h = ring->base;
  counter<uint32_t>(h, header::kVersion).store(kVersion, std::memory_order_relaxed);
  counter<uint32_t>(h, header::kHeaderSize).store(header::kSize, std::memory_order_relaxed);
  counter<uint32_t>(h, header::kSlotCount).store(slot_count, std::memory_order_relaxed);
  counter<uint32_t>(h, header::kSlotBytes).store(slot_bytes, std::memory_order_relaxed);
  counter<uint64_t>(h, header::kSlotStride).store(geometry->slot_stride, std::memory_order_relaxed);
  counter<int32_t>(h, header::kProducer).store(int32_t(getpid()), std::memory_order_relaxed);
  counter<uint32_t>(h, header::kWakeAll).store(ring->wake_all ? 1u : 0u, std::memory_order_relaxed);
  // Release: a consumer that sees the magic sees the geometry and the empty slots too.
  counter<uint64_t>(h, header::kMagic).store(kMagic, std::memory_order_release);
  return ring;
}

SceneRing *scene_ring_take_over(const char *name) noexcept {
  if (!plain_name(name)) return refuse(EINVAL);
  const int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  char lock[kLockNameSize];
  lock_name(name, lock);
  const int lock_fd = take_lock(lock);
  if (lock_fd < 0) {
    close_quietly(fd);
    return nullptr;
  }
  SceneRing *ring = map_ring(fd, true);
  if (ring == nullptr) {
    close_quietly(lock_fd);
    return nullptr;
  }
  ring->lock = lock_fd;
  // A ring made before its storage was reserved may still have holes.
  if (const int error = reserve(ring->fd, ring->geometry.total); error != 0) {
    release(ring);
    return refuse(error);
  }
  // A slot left odd was being written when the producer died: it holds no frame any more. Its
  // number goes first, inside the odd window, so no consumer takes the slot for its old frame.
  for (uint32_t i = 0; i < ring->geometry.slot_count; ++i) {
    std::byte *slot = slot_at(*ring, i);
    SlotLock lock(slot);
    const auto even = lock.left_open();
    if (!even) continue;
    counter<uint64_t>(slot, slot::kFrame).store(kNoFrame, std::memory_order_relaxed);
    lock.end_write(*even);  // the cleared number is visible before the slot is closed
  }
  ring->next = counter<uint64_t>(ring->base, header::kFrames).load(std::memory_order_relaxed);
  counter<int32_t>(ring->base, header::kProducer)
      .store(int32_t(getpid()), std::memory_order_relaxed);
  // The waiter count stays as it is: consumers may be waiting now. The consumers of a ring of
  // version 1 never count themselves.
  struct stat st {};
  ring->wake_all = ring->version == kUncountedVersion || fstat(ring->fd, &st) != 0 ||
                   readers_who_cannot_write(st.st_mode);
  if (ring->version == kVersion)
    counter<uint32_t>(ring->base, header::kWakeAll)
        .store(ring->wake_all ? 1u : 0u, std::memory_order_relaxed);
  return ring;
}

int64_t scene_ring_publish(SceneRing *ring, const Scene *scene, uint8_t with_box,
                           uint8_t with_polygon, uint8_t with_velocity) noexcept {
  if (ring == nullptr || !ring->producer || scene == nullptr) return failed(EINVAL, int64_t{-1});
  const auto census = libscene::detail::area::take_census(*scene);
  if (census.size > ring->geometry.slot_bytes) return failed(EMSGSIZE, int64_t{-1});

  const uint64_t frame = ring->next;
  std::byte *slot = slot_at(*ring, frame);
  SlotLock lock(slot);
  const uint64_t even = lock.begin_write();
  counter<uint64_t>(slot, slot::kFrame).store(frame, std::memory_order_relaxed);
  // Classes travel with every frame whose scene holds them.
  const int64_t length = libscene::detail::area::write_area(
      *scene, census, slot + slot::kArea,
      libscene::detail::area::area_flags(with_box, with_polygon, with_velocity) |
          SCENE_AREA_CLASSES);
  const uint64_t now = monotonic_ns();
  if (length < 0) {
    counter<uint64_t>(slot, slot::kFrame).store(kNoFrame, std::memory_order_relaxed);
    lock.end_write(even);                // closed as holding no frame
    return failed(EINVAL, int64_t{-1});  // an object lacks a part asked for
  }
  counter<uint32_t>(slot, slot::kLength).store(uint32_t(length), std::memory_order_relaxed);
  counter<uint64_t>(slot, slot::kTime).store(now, std::memory_order_relaxed);
  lock.end_write(even);  // the frame's bytes and fields are complete
  counter<uint64_t>(ring->base, header::kLastTime).store(now, std::memory_order_relaxed);
  // Release: a consumer that reads the new count finds the slot complete (and the time above).
  counter<uint64_t>(ring->base, header::kFrames).store(frame + 1, std::memory_order_release);
  // Stored after the count, so a waiter that sees the new signal sees the new count; and before
  // the waiter count is read, in one total order with the waiters' increments and their second
  // look at the signal (scene_ring_wait): either the producer sees a waiter's increment and
  // wakes it, or that waiter's second look sees the new signal and it does not sleep.
  counter<uint32_t>(ring->base, header::kSignal)
      .store(uint32_t(frame + 1), std::memory_order_seq_cst);
  if (ring->wake_all ||
      counter<uint32_t>(ring->base, header::kWaiters).load(std::memory_order_seq_cst) != 0)
    futex(ring->base + header::kSignal, FUTEX_WAKE, INT_MAX, nullptr);
  ring->next = frame + 1;
  return int64_t(frame);
}

SceneRing *scene_ring_open(const char *name) noexcept {
  if (!plain_name(name)) return refuse(EINVAL);
  // A consumer that may write the ring maps the header's page writable beside the read-only
  // mapping of the whole, to count itself among the waiters there and nowhere else; one that
  // may only read it is woken on every frame instead.
  bool writable = true;
  int fd = shm_open(name, O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0 && (errno == EACCES || errno == EROFS)) {
    writable = false;
    fd = shm_open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  }
  if (fd < 0) return nullptr;
  SceneRing *ring = map_ring(fd, false);
  if (ring == nullptr || !writable || ring->version != kVersion) return ring;
  void *page = mmap(nullptr, header::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page != MAP_FAILED) ring->counter_page = static_cast<std::byte *>(page);
  return ring;
}

int32_t scene_ring_wait(const SceneRing *ring, uint64_t cursor, int32_t timeout_ms) noexcept {
  if (ring == nullptr) return failed(EINVAL, -1);
  const std::byte *word = ring->base + header::kSignal;
  const timespec deadline = monotonic_after(timeout_ms >= 0 ? int64_t{timeout_ms} * 1000000 : 0);
  const timespec *until = timeout_ms >= 0 ? &deadline : nullptr;
  for (;;) {
    // The signal is read before the count: the producer stores them the other way round, so if
    // the count is still old here, the futex sees a changed signal or is woken.
    const uint32_t seen =
        counter<uint32_t>(ring->base, header::kSignal).load(std::memory_order_acquire);
    if (counter<uint64_t>(ring->base, header::kFrames).load(std::memory_order_acquire) > cursor)
      return 1;
    int result = 0;
    if (ring->counter_page != nullptr) {
      // Counted, then a second look at the signal: in one total order with the producer's
      // store of the signal and its read of the count (scene_ring_publish).
      const auto waiters = counter<uint32_t>(ring->counter_page, header::kWaiters);
      waiters.fetch_add(1, std::memory_order_seq_cst);
      if (counter<uint32_t>(ring->base, header::kSignal).load(std::memory_order_seq_cst) != seen) {
        waiters.fetch_sub(1, std::memory_order_relaxed);
        continue;
      }
      result = futex(word, FUTEX_WAIT_BITSET, seen, until);
      const int error = errno;
      waiters.fetch_sub(1, std::memory_order_relaxed);
      errno = error;
    } else if (ring->version == kUncountedVersion ||
               counter<uint32_t>(ring->base, header::kWakeAll).load(std::memory_order_relaxed)) {
      result = futex(word, FUTEX_WAIT_BITSET, seen, until);
    } else {
      // A producer that wakes counted waiters only, and a consumer it cannot count (the ring's
      // mode was changed after it was made, or an access list lets this user read only): waits
      // in slices, so that a frame is seen within one.
      const timespec slice = monotonic_after(kUncountedPollNs);
      const bool last =
          until != nullptr && (until->tv_sec < slice.tv_sec ||
                               (until->tv_sec == slice.tv_sec && until->tv_nsec <= slice.tv_nsec));
      result = futex(word, FUTEX_WAIT_BITSET, seen, last ? until : &slice);
      if (result != 0 && errno == ETIMEDOUT && !last) continue;
    }
    if (result != 0 && errno != EAGAIN) return 0;  // timed out or interrupted by a signal
  }
}

Scene *scene_ring_read_next(SceneRing *ring, uint64_t *cursor, uint64_t *lost) noexcept {
  if (lost != nullptr) *lost = 0;
  if (ring == nullptr || ring->producer || cursor == nullptr) return failed(EINVAL, nullptr);
  Taken taken = take(*ring, *cursor, ring->copy);
  Scene *scene = taken.outcome == Outcome::kFrame ? scene_copy_from_area(ring->copy) : nullptr;
  if (taken.outcome == Outcome::kFrame && scene == nullptr) taken.outcome = Outcome::kDamaged;
  advance(taken, cursor, lost);
  if (scene == nullptr) errno = no_frame_error(taken.outcome);
  return scene;
}

Scene *scene_ring_read_latest(SceneRing *ring, uint64_t *frame) noexcept {
  if (ring == nullptr || ring->producer) return failed(EINVAL, nullptr);
  const uint64_t published =
      counter<uint64_t>(ring->base, header::kFrames).load(std::memory_order_acquire);
  if (published == 0) return failed(EAGAIN, nullptr);
  const Taken taken = take(*ring, published - 1, ring->copy);
  if (taken.outcome != Outcome::kFrame) return failed(no_frame_error(taken.outcome), nullptr);
  if (frame != nullptr) *frame = taken.frame;
  Scene *scene = scene_copy_from_area(ring->copy);
  if (scene == nullptr) errno = EBADMSG;
  return scene;
}

int64_t scene_ring_read_area(SceneRing *ring, uint64_t *cursor, uint64_t *lost, void *buffer,
                             size_t size) noexcept {
  if (lost != nullptr) *lost = 0;
  if (ring == nullptr || ring->producer || cursor == nullptr || buffer == nullptr)
    return failed(EINVAL, int64_t{-1});
  if (size < ring->geometry.slot_bytes) return failed(ENOBUFS, int64_t{-1});
  // The caller's buffer is the private copy: nothing is handed back unless it passed the checks.
  const Taken taken = take(*ring, *cursor, static_cast<std::byte *>(buffer));
  advance(taken, cursor, lost);
  switch (taken.outcome) {
    case Outcome::kFrame: return int64_t(taken.length);
    case Outcome::kNone: return 0;
    default: return failed(no_frame_error(taken.outcome), int64_t{-1});
  }
}

int32_t scene_ring_status(const SceneRing *ring, SceneRingStatus *status) noexcept {
  if (ring == nullptr || status == nullptr) return failed(EINVAL, -1);
  const std::byte *h = ring->base;
  const uint64_t frames = counter<uint64_t>(h, header::kFrames).load(std::memory_order_acquire);
  const uint64_t last = counter<uint64_t>(h, header::kLastTime).load(std::memory_order_relaxed);
  const int32_t pid = counter<int32_t>(h, header::kProducer).load(std::memory_order_relaxed);
  const uint64_t now = monotonic_ns();
  *status = SceneRingStatus{};
  status->slot_count = ring->geometry.slot_count;
  status->slot_bytes = ring->geometry.slot_bytes;
  status->frames = frames;
  status->last_frame_age_ns = -1;
  if (frames != 0 && last != 0)
    status->last_frame_age_ns = now > last ? int64_t(std::min<uint64_t>(now - last, INT64_MAX)) : 0;
  status->producer_pid = pid;
  status->producer_running = pid > 0 && (kill(pid, 0) == 0 || errno == EPERM) ? 1 : 0;
  return 0;
}

void scene_ring_close(SceneRing *ring) noexcept {
  if (ring != nullptr) release(ring);
}

int32_t scene_ring_unlink(const char *name) noexcept {
  if (!plain_name(name)) return failed(EINVAL, -1);
  // The lock goes first: a ring made under the name in between makes a lock of its own.
  char lock[kLockNameSize];
  lock_name(name, lock);
  const int error = errno;
  shm_unlink(lock);
  errno = error;
  return shm_unlink(name) == 0 ? 0 : -1;
}

}  // extern "C"
