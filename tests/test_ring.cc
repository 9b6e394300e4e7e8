// The frame ring: hand-over between processes and threads, lost frames, producer restarts, and
// rings that are damaged, deleted or someone else's.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "libscene/ring.h"
#include "libscene/ring.hpp"
#include "ring/ring_layout.hh"
#include "tests/scene_testing.hh"

namespace {

using libscene::testing::RandomScene;
using libscene::testing::RandomSceneOptions;
using libscene::testing::ScenePtr;
using libscene::testing::ScenesEqual;
namespace layout = libscene::detail::ring;

// The last frame of a run carries these fraction bits: consumers stop once they have it.
constexpr uint32_t kEndBits = 16;
constexpr uint32_t kSlotBytes = 64 * 1024;

uint64_t FramesFromEnvironment(uint64_t fallback) {
  const char *text = std::getenv("LIBSCENE_RING_FRAMES");
  return text != nullptr && std::atoll(text) > 0 ? uint64_t(std::atoll(text)) : fallback;
}

std::string UniqueName() {
  static std::atomic<int> count{0};
  return "/libscene-test-" + std::to_string(getpid()) + "-" + std::to_string(count++);
}

// What frame f holds: one of a pool of random scenes of many sizes (some far larger than
// others, so that writes and copies take varying time), with its time set to f and its pan
// and tilt derived from f. Each process or thread has its own source.
class FrameSource {
 public:
  FrameSource() {
    for (uint32_t i = 0; i < kPool; ++i) {
      RandomSceneOptions options;
      options.complete_objects = true;
      options.max_objects = int(i % 4 == 0 ? 120 : i % 8);
      options.max_points = int(2 + i % 12);
      options.max_classes = int(i % 4);  // classes travel with every frame that has them
      pool_.push_back(RandomScene(1000 + i, options));
    }
    end_.reset(scene_create(kEndBits));
  }

  ::Scene *frame(uint64_t f) {
    ::Scene *scene = pool_[(f * 2654435761u) % kPool].get();
    const int32_t pan = int32_t(f * 7), tilt = int32_t(f ^ 0x5a5a5a5a);
    scene_set_prop(scene, SCENE_PROP_TIME, &f, 1);
    scene_set_prop(scene, SCENE_PROP_PAN, &pan, 1);
    scene_set_prop(scene, SCENE_PROP_TILT, &tilt, 1);
    return scene;
  }
  ::Scene *end(uint64_t f) {
    scene_set_prop(end_.get(), SCENE_PROP_TIME, &f, 1);
    return end_.get();
  }
  ::Scene *expected(const ::Scene *got, uint64_t f) {
    return got->frac_bits == kEndBits ? end(f) : frame(f);
  }

 private:
  static constexpr uint32_t kPool = 32;
  std::vector<ScenePtr> pool_;
  ScenePtr end_;
};

// What one consumer saw: frames accepted and lost, reads refused, and the first fault.
struct Report {
  uint64_t accepted = 0;
  uint64_t lost = 0;
  uint64_t refused = 0;
  uint64_t cursor = 0;
  char error[200] = "";
};

// Reads frames until the end frame or the deadline, checking that every frame accepted is the one
// published under its number, that numbers increase, and that every frame skipped is counted.
Report Consume(const char *name, std::chrono::seconds limit, uint64_t pause_every = 0) {
  Report report;
  auto fail = [&](const char *what, uint64_t frame) {
    std::snprintf(report.error, sizeof report.error, "%s at frame %llu", what,
                  (unsigned long long)frame);
    return report;
  };
  SceneRing *ring = scene_ring_open(name);
  if (ring == nullptr) return fail("open failed", 0);
  FrameSource source;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      scene_ring_close(ring);
      return fail("timed out", report.cursor);
    }
    if (scene_ring_wait(ring, report.cursor, 100) != 1) continue;
    const uint64_t before = report.cursor;
    uint64_t lost = 0;
    ScenePtr scene(scene_ring_read_next(ring, &report.cursor, &lost));
    report.lost += lost;
    if (scene == nullptr) {
      ++report.refused;
      if (report.cursor != before + lost) return fail("refusal moved the cursor wrongly", before);
      continue;
    }
    const uint64_t frame = report.cursor - 1;
    if (frame != before + lost) return fail("frame number does not follow the lost count", frame);
    if (scene->time != frame || !ScenesEqual(scene.get(), source.expected(scene.get(), frame)))
      return fail("frame differs from the one published", frame);
    ++report.accepted;
    if (pause_every != 0 && report.accepted % pause_every == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (scene->frac_bits == kEndBits) break;
  }
  scene_ring_close(ring);
  if (report.accepted + report.lost != report.cursor)
    return fail("frames unaccounted", report.cursor);
  return report;
}

// Publishes frames first .. first + count - 1 and then the end frame.
void Produce(SceneRing *ring, FrameSource &source, uint64_t first, uint64_t count) {
  for (uint64_t f = first; f < first + count; ++f)
    ASSERT_EQ(scene_ring_publish(ring, source.frame(f), 1, 1, 1), int64_t(f));
  ASSERT_EQ(scene_ring_publish(ring, source.end(first + count), 1, 1, 1), int64_t(first + count));
}

// A consumer process: runs Consume and sends its report through a pipe.
struct Child {
  pid_t pid = -1;
  int pipe = -1;
};

Child StartConsumer(const std::string &name, uint64_t pause_every = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const Report report = Consume(name.c_str(), std::chrono::seconds(60), pause_every);
    const bool sent = write(fds[1], &report, sizeof report) == ssize_t(sizeof report);
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  return {pid, fds[0]};
}

Report Finish(const Child &child) {
  Report report;
  std::snprintf(report.error, sizeof report.error, "consumer sent no report");
  if (child.pid < 0) return report;
  Report got;
  if (read(child.pipe, &got, sizeof got) == ssize_t(sizeof got)) report = got;
  close(child.pipe);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return report;
}

void ExpectSound(const Report &report) {
  EXPECT_STREQ(report.error, "");
  EXPECT_GT(report.accepted, 0u);
  EXPECT_EQ(report.accepted + report.lost, report.cursor);
}

class RingTest : public ::testing::Test {
 protected:
  void TearDown() override { scene_ring_unlink(name_.c_str()); }
  SceneRing *Create(uint32_t slots, uint32_t slot_bytes = kSlotBytes) {
    return scene_ring_create(name_.c_str(), slots, slot_bytes, 0);
  }
  const char *name() const { return name_.c_str(); }

  std::string name_ = UniqueName();
  FrameSource source_;
};

TEST_F(RingTest, FramesReachAConsumerInOrderAndExactly) {
  libscene::Ring producer = *libscene::Ring::create(name(), 8, kSlotBytes);
  libscene::Ring consumer = *libscene::Ring::open(name());
  uint64_t cursor = 0;
  EXPECT_FALSE(consumer.read_next(cursor));
  EXPECT_FALSE(consumer.read_latest());
  EXPECT_FALSE(consumer.wait(0, std::chrono::milliseconds(10)));
  for (uint64_t f = 0; f < 20; ++f) {
    ASSERT_EQ(scene_ring_publish(producer.get(), source_.frame(f), 1, 1, 1), int64_t(f));
    ASSERT_TRUE(consumer.wait(cursor, std::chrono::milliseconds(0)));
    auto got = consumer.read_next(cursor);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->frame, f);
    EXPECT_EQ(got->lost, 0u);
    EXPECT_TRUE(ScenesEqual(got->scene.get(), source_.frame(f)));
  }
  EXPECT_FALSE(consumer.read_next(cursor));
  EXPECT_EQ(cursor, 20u);
  auto latest = consumer.read_latest();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->frame, 19u);

  // The area form: the same bytes as the scene's own area.
  std::vector<std::byte> buffer(kSlotBytes);
  uint64_t area_cursor = 19;
  auto area = consumer.read_area(area_cursor, buffer);
  ASSERT_TRUE(area);
  EXPECT_EQ(area->frame, 19u);
  auto expected = libscene::Scene::share(source_.frame(19))->to_area();
  ASSERT_EQ(area->length, expected->size());
  EXPECT_EQ(std::memcmp(buffer.data(), expected->data(), area->length), 0);
  EXPECT_EQ(consumer.read_area(area_cursor, buffer)->length, 0u);
  EXPECT_FALSE(consumer.read_area(area_cursor, std::span(buffer).first(kSlotBytes - 1)));

  // The flags are honoured: no boxes asked for, none come out.
  ASSERT_EQ(scene_ring_publish(producer.get(), source_.frame(20), 0, 1, 1), 20);
  auto boxless = consumer.read_next(cursor);
  ASSERT_TRUE(boxless);
  for (auto object : boxless->scene.objects()) EXPECT_FALSE(object.box());

  // The C++ publish of a scene alone takes what its objects hold: boxes only go as they are;
  // asked for a polygon that an object lacks, it is refused.
  auto boxes = libscene::Scene::create(8);
  boxes->set_time(1);
  boxes->add_object(1)->set_box({1, 2, 3, 4});
  ASSERT_EQ(producer.publish(*boxes), 21u);
  EXPECT_TRUE(ScenesEqual(consumer.read_next(cursor)->scene.get(), boxes->get()));
  EXPECT_FALSE(producer.publish(*boxes, {}));
}

// Every failure says why in errno.
TEST_F(RingTest, FailuresSetErrno) {
  SceneRing *producer = Create(2, 200);
  SceneRing *consumer = scene_ring_open(name());
  ASSERT_NE(consumer, nullptr);
  uint64_t cursor = 0;
  std::vector<std::byte> small(100), enough(200);
  auto big = libscene::Scene::create(8), boxed = libscene::Scene::create(8);
  for (int i = 0; i < 20; ++i) big->add_object(i)->set_box({1, 1, 1, 1});
  boxed->add_object(1)->set_box({1, 1, 1, 1});
  const struct {
    const char *what;
    std::function<bool()> fails;
    int error;
  } kCases[] = {
      {"publish on a consumer's handle",
       [&] { return scene_ring_publish(consumer, source_.frame(0), 1, 1, 1) < 0; }, EINVAL},
      {"publish without a scene",
       [&] { return scene_ring_publish(producer, nullptr, 1, 1, 1) < 0; }, EINVAL},
      {"publish beyond a slot",
       [&] { return scene_ring_publish(producer, big->get(), 1, 0, 0) < 0; }, EMSGSIZE},
      {"publish of a part no object has",
       [&] { return scene_ring_publish(producer, boxed->get(), 1, 1, 0) < 0; }, EINVAL},
      {"read before any frame", [&] { return !scene_ring_read_next(consumer, &cursor, nullptr); },
       EAGAIN},
      {"latest before any frame", [&] { return !scene_ring_read_latest(consumer, nullptr); },
       EAGAIN},
      {"area into a buffer below a slot",
       [&] { return scene_ring_read_area(consumer, &cursor, nullptr, small.data(), 100) < 0; },
       ENOBUFS},
      {"read on a producer's handle",
       [&] { return !scene_ring_read_next(producer, &cursor, nullptr); }, EINVAL},
      {"status without a record", [&] { return scene_ring_status(consumer, nullptr) < 0; }, EINVAL},
      {"wait without a ring", [&] { return scene_ring_wait(nullptr, 0, 0) < 0; }, EINVAL},
      {"unlink of no ring", [&] { return scene_ring_unlink("/scene-ring-none-here") < 0; }, ENOENT},
      {"unlink of a path", [&] { return scene_ring_unlink("a/b") < 0; }, EINVAL},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(errno, c.error);
  }
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

TEST_F(RingTest, StatusTellsGeometryFramesAgeAndProducer) {
  SceneRing *producer = Create(4, 4096);
  SceneRing *consumer = scene_ring_open(name());
  SceneRingStatus status{};
  ASSERT_EQ(scene_ring_status(consumer, &status), 0);
  EXPECT_EQ(status.slot_count, 4u);
  EXPECT_EQ(status.slot_bytes, 4096u);
  EXPECT_EQ(status.frames, 0u);
  EXPECT_EQ(status.last_frame_age_ns, -1);
  EXPECT_EQ(status.producer_pid, getpid());
  EXPECT_EQ(status.producer_running, 1);
  ScenePtr empty(scene_create(8));
  scene_ring_publish(producer, empty.get(), 0, 0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(scene_ring_status(consumer, &status), 0);
  EXPECT_EQ(status.frames, 1u);
  EXPECT_GE(status.last_frame_age_ns, 5'000'000);
  EXPECT_EQ(scene_ring_status(consumer, nullptr), -1);
  EXPECT_EQ(scene_ring_status(nullptr, &status), -1);
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

TEST_F(RingTest, RefusesScenesThatDoNotFitAndLeavesNothingPublished) {
  SceneRing *producer = Create(2, 200);
  SceneRing *consumer = scene_ring_open(name());
  RandomSceneOptions options;
  options.complete_objects = true;
  options.max_objects = 50;
  ScenePtr big = RandomScene(7, options);
  while (scene_get_size(big.get()) <= 200)
    big = RandomScene(uint32_t(scene_get_size(big.get())), options);
  EXPECT_EQ(scene_ring_publish(producer, big.get(), 1, 1, 1), -1);
  EXPECT_EQ(scene_ring_publish(producer, nullptr, 1, 1, 1), -1);
  EXPECT_EQ(scene_ring_publish(consumer, big.get(), 1, 1, 1), -1);  // a consumer cannot publish

  // An object without a velocity, with velocities asked for: nothing is published.
  ScenePtr partial(scene_create(8));
  scene_add_object(partial.get(), 1);
  EXPECT_EQ(scene_ring_publish(producer, partial.get(), 0, 0, 1), -1);
  SceneRingStatus status{};
  scene_ring_status(consumer, &status);
  EXPECT_EQ(status.frames, 0u);
  EXPECT_EQ(scene_ring_publish(producer, partial.get(), 0, 0, 0), 0);
  uint64_t cursor = 0;
  ScenePtr got(scene_ring_read_next(consumer, &cursor, nullptr));
  EXPECT_TRUE(ScenesEqual(got.get(), partial.get()));
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

TEST_F(RingTest, RefusesBadNamesAndGeometries) {
  // 254 bytes at most, so that the lock's name, two bytes longer, fits the system's limit.
  const std::string long_name = "/" + std::string(254, 'a');
  for (const char *bad : {"", "/", "ring", "/a/b", "/..", "/a..b", "//x", long_name.c_str()}) {
    SCOPED_TRACE(bad);
    errno = 0;
    EXPECT_EQ(scene_ring_create(bad, 4, 4096, 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(scene_ring_open(bad), nullptr);
    EXPECT_EQ(scene_ring_take_over(bad), nullptr);
    EXPECT_EQ(scene_ring_unlink(bad), -1);
  }
  const std::string longest = "/" + std::string(253, 'a');
  SceneRing *longest_ring = scene_ring_create(longest.c_str(), 1, 72, 0);
  EXPECT_NE(longest_ring, nullptr) << std::strerror(errno);
  scene_ring_close(longest_ring);
  SceneRing *successor = scene_ring_take_over(longest.c_str());
  EXPECT_NE(successor, nullptr) << std::strerror(errno);
  scene_ring_close(successor);
  EXPECT_EQ(scene_ring_unlink(longest.c_str()), 0);
  EXPECT_EQ(scene_ring_create(nullptr, 4, 4096, 0), nullptr);
  struct Case {
    uint32_t slots, slot_bytes, mode;
  };
  constexpr Case kCases[] = {
      {0, 4096, 0},  // no slots
      {4, 71, 0},    // too small for any scene
      {4, 0, 0},
      {(1u << 24) + 1, 4096, 0},    // too many slots
      {4, (1u << 30) + 1, 0},       // too large a slot
      {1u << 24, 1u << 30, 0},      // 2^54 bytes: no mapping holds them
      {UINT32_MAX, UINT32_MAX, 0},  // a product beyond 64 bits
      {4, 4096, 01000},             // not a permission bit
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.slots) + " x " + std::to_string(c.slot_bytes));
    EXPECT_EQ(scene_ring_create(name(), c.slots, c.slot_bytes, c.mode), nullptr);
    EXPECT_EQ(scene_ring_open(name()), nullptr);  // nothing left behind
  }
  SceneRing *ring = Create(1, 72);  // the smallest ring
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(Create(1, 72), nullptr);  // the name exists
  ScenePtr empty(scene_create(0));
  EXPECT_EQ(scene_ring_publish(ring, empty.get(), 1, 1, 1), 0);
  scene_ring_close(ring);
}

TEST_F(RingTest, NeverFollowsALink) {
  const std::string target = UniqueName();
  SceneRing *ring = scene_ring_create(target.c_str(), 2, 4096, 0);
  ASSERT_NE(ring, nullptr);
  const std::string link = "/dev/shm" + name_;
  ASSERT_EQ(symlink(("/dev/shm" + target).c_str(), link.c_str()), 0);
  EXPECT_EQ(scene_ring_open(name()), nullptr);
  EXPECT_EQ(Create(2, 4096), nullptr);
  unlink(link.c_str());
  scene_ring_close(ring);
  scene_ring_unlink(target.c_str());
}

TEST_F(RingTest, SlowConsumerIsToldWhatItLost) {
  SceneRing *producer = Create(4);
  SceneRing *consumer = scene_ring_open(name());
  for (uint64_t f = 0; f < 10; ++f) scene_ring_publish(producer, source_.frame(f), 1, 1, 1);
  uint64_t cursor = 0, lost = 0;
  ScenePtr scene(scene_ring_read_next(consumer, &cursor, &lost));
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(lost, 6u);  // frames 0 to 5 are gone; 6 is the oldest held
  EXPECT_EQ(cursor, 7u);
  EXPECT_TRUE(ScenesEqual(scene.get(), source_.frame(6)));
  scene.reset(scene_ring_read_next(consumer, &cursor, &lost));
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(scene->time, 7u);
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

TEST_F(RingTest, UnlinkedRingKeepsWorkingForOpenHandles) {
  SceneRing *producer = Create(4);
  SceneRing *consumer = scene_ring_open(name());
  scene_ring_publish(producer, source_.frame(0), 1, 1, 1);
  ASSERT_EQ(scene_ring_unlink(name()), 0);
  EXPECT_EQ(scene_ring_unlink(name()), -1);
  EXPECT_EQ(scene_ring_open(name()), nullptr);
  scene_ring_publish(producer, source_.frame(1), 1, 1, 1);
  uint64_t cursor = 0;
  for (uint64_t f = 0; f < 2; ++f) {
    ScenePtr scene(scene_ring_read_next(consumer, &cursor, nullptr));
    ASSERT_NE(scene, nullptr);
    EXPECT_TRUE(ScenesEqual(scene.get(), source_.frame(f)));
  }
  // The name is free again for a new ring, which the old handles do not see.
  SceneRing *fresh = Create(4);
  ASSERT_NE(fresh, nullptr);
  scene_ring_publish(fresh, source_.frame(0), 1, 1, 1);
  EXPECT_EQ(scene_ring_read_next(consumer, &cursor, nullptr), nullptr);
  scene_ring_close(fresh);
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

// A writable mapping of the whole object, to damage it as a hostile producer would.
struct RawRing {
  explicit RawRing(const char *name) {
    fd = shm_open(name, O_RDWR, 0);
    struct stat st {};
    fstat(fd, &st);
    size = size_t(st.st_size);
    base = static_cast<std::byte *>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  }
  ~RawRing() {
    munmap(base, size);
    close(fd);
  }
  template <class T>
  void put(size_t offset, T value) {
    std::memcpy(base + offset, &value, sizeof value);
  }
  std::byte *slot(uint32_t i, uint32_t slot_bytes) {
    return base + layout::header::kSize + i * layout::make_geometry(1, slot_bytes)->slot_stride;
  }
  int fd = -1;
  size_t size = 0;
  std::byte *base = nullptr;
};

TEST_F(RingTest, DamagedHeaderIsRefusedAtOpen) {
  struct Case {
    const char *what;
    size_t offset;
    uint64_t value;
    int bytes;
  };
  const Case kCases[] = {
      {"magic", layout::header::kMagic, 0, 8},
      {"version", layout::header::kVersion, 3, 4},
      {"header size", layout::header::kHeaderSize, 64, 4},
      {"more slots than the object holds", layout::header::kSlotCount, 5, 4},
      {"larger slots than the object holds", layout::header::kSlotBytes, 8192, 4},
      {"no slots", layout::header::kSlotCount, 0, 4},
      {"stride not of the slot size", layout::header::kSlotStride, 64, 8},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    SceneRing *producer = Create(4, 4096);
    ASSERT_NE(producer, nullptr);
    {
      RawRing raw(name());
      if (c.bytes == 8) raw.put<uint64_t>(c.offset, c.value);
      else raw.put<uint32_t>(c.offset, uint32_t(c.value));
    }
    EXPECT_EQ(scene_ring_open(name()), nullptr);
    scene_ring_close(producer);
    EXPECT_EQ(scene_ring_take_over(name()), nullptr);
    scene_ring_unlink(name());
  }
  // An object shorter than its header.
  SceneRing *producer = Create(4, 4096);
  ASSERT_EQ(ftruncate(RawRing(name()).fd, 100), 0);
  EXPECT_EQ(scene_ring_open(name()), nullptr);
  scene_ring_close(producer);
}

TEST_F(RingTest, DamagedSlotIsSkippedAndCountedAsLost) {
  SceneRing *producer = Create(4, 4096);
  SceneRing *consumer = scene_ring_open(name());
  ScenePtr empty(scene_create(8));
  for (int64_t f = 0; f < 4; ++f) ASSERT_EQ(scene_ring_publish(producer, empty.get(), 0, 0, 0), f);
  {
    RawRing raw(name());
    raw.put<uint32_t>(size_t(raw.slot(0, 4096) - raw.base) + layout::slot::kLength,
                      5000);  // beyond the slot
    raw.put<uint32_t>(size_t(raw.slot(1, 4096) - raw.base) + layout::slot::kLength,
                      41);  // not an area
    raw.put<uint64_t>(size_t(raw.slot(2, 4096) - raw.base) + layout::slot::kFrame,
                      0);  // an older frame
  }
  uint64_t cursor = 0, lost = 0;
  for (uint64_t f = 0; f < 3; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(scene_ring_read_next(consumer, &cursor, &lost), nullptr);
    EXPECT_EQ(cursor, f + 1);
    EXPECT_EQ(lost, 1u);
  }
  ScenePtr last(scene_ring_read_next(consumer, &cursor, &lost));
  EXPECT_NE(last, nullptr);
  EXPECT_EQ(lost, 0u);
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

// The permissions of the mappings of the object in this process, as /proc/self/maps shows them.
std::vector<std::string> MappingsOf(const std::string &name) {
  std::vector<std::string> found;
  FILE *maps = std::fopen("/proc/self/maps", "r");
  char line[512];
  while (maps != nullptr && std::fgets(line, sizeof line, maps) != nullptr) {
    const std::string text(line);
    if (text.size() > name.size() + 1 &&
        text.compare(text.size() - name.size() - 1, name.size(), name) == 0)
      found.push_back(text.substr(text.find(' ') + 1, 4));
  }
  if (maps != nullptr) std::fclose(maps);
  return found;
}

// The consumer's mapping of the ring is read-only; beside it, one that may write the ring maps
// the header's page writable, to count itself among the waiters.
TEST_F(RingTest, ConsumerMappingIsReadOnly) {
  SceneRing *consumer = nullptr;
  {
    SceneRing *producer = Create(2, 4096);
    EXPECT_EQ(MappingsOf("/dev/shm" + name_), std::vector<std::string>{"rw-s"});
    consumer = scene_ring_open(name());
    scene_ring_close(producer);
  }
  ASSERT_NE(consumer, nullptr);
  std::vector<std::string> mappings = MappingsOf("/dev/shm" + name_);
  std::sort(mappings.begin(), mappings.end());
  EXPECT_EQ(mappings, (std::vector<std::string>{"r--s", "rw-s"}));
  scene_ring_close(consumer);
  EXPECT_TRUE(MappingsOf("/dev/shm" + name_).empty());
}

uint32_t HeaderWord(const char *name, size_t offset) {
  RawRing raw(name);
  uint32_t value = 0;
  std::memcpy(&value, raw.base + offset, sizeof value);
  return value;
}

// The producer wakes only consumers that count themselves as waiting. A consumer thread waits
// for each frame as the producer publishes it the moment the previous one was taken, so that
// the publication meets the consumer at every point of its way into the wait: a wake-up lost
// there would leave it waiting until its limit.
TEST_F(RingTest, WaitersAreWokenWithoutLoss) {
  const uint64_t frames = FramesFromEnvironment(20000);
  SceneRing *producer = Create(4, 4096);
  SceneRing *consumer = scene_ring_open(name());
  ASSERT_NE(consumer, nullptr);
  EXPECT_EQ(HeaderWord(name(), layout::header::kWakeAll), 0u);
  std::atomic<uint64_t> taken{0};
  std::atomic<bool> missed{false};
  std::thread reader([&] {
    for (uint64_t f = 0; f < frames && !missed; ++f) {
      missed = scene_ring_wait(consumer, f, 2000) != 1;
      taken.store(f + 1, std::memory_order_release);
    }
  });
  ScenePtr empty(scene_create(8));
  // A waiter is counted while it waits, and only then.
  while (HeaderWord(name(), layout::header::kWaiters) == 0) std::this_thread::yield();
  for (uint64_t f = 0; f < frames && !missed; ++f) {
    while (taken.load(std::memory_order_acquire) < f) std::this_thread::yield();
    ASSERT_EQ(scene_ring_publish(producer, empty.get(), 0, 0, 0), int64_t(f));
  }
  reader.join();
  EXPECT_FALSE(missed) << "a wait outlasted its limit at frame " << taken;
  EXPECT_EQ(HeaderWord(name(), layout::header::kWaiters), 0u);
  scene_ring_close(consumer);
  scene_ring_close(producer);
}

// A consumer that cannot count itself is woken on every frame: one of a ring of version 1 (an
// earlier library's, whose consumers never count themselves) after a take-over, and one that
// may only read the ring (the ring's mode makes the producer wake all; a reader of a ring that
// every reader may write is counted).
TEST_F(RingTest, UncountedConsumersAreWokenOnEveryFrame) {
  const auto woken = [](SceneRing *consumer, SceneRing *producer, uint64_t frame) {
    std::atomic<int> result{-2};
    std::thread waiter([&] { result = scene_ring_wait(consumer, frame, 10000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the waiter sleeps
    ScenePtr empty(scene_create(8));
    scene_ring_publish(producer, empty.get(), 0, 0, 0);
    waiter.join();
    return result.load();
  };
  {
    SceneRing *producer = Create(4, 4096);
    RawRing(name()).put<uint32_t>(layout::header::kVersion, layout::kUncountedVersion);
    scene_ring_close(producer);
    SceneRing *successor = scene_ring_take_over(name());
    SceneRing *consumer = scene_ring_open(name());
    ASSERT_NE(successor, nullptr);
    ASSERT_NE(consumer, nullptr);
    EXPECT_EQ(woken(consumer, successor, 0), 1);
    EXPECT_EQ(HeaderWord(name(), layout::header::kWaiters), 0u);
    scene_ring_close(consumer);
    scene_ring_close(successor);
    scene_ring_unlink(name());
  }
  const mode_t mask = umask(0);
  struct Case {
    uint32_t mode;
    uint32_t wake_all;
  };
  for (const Case c :
       {Case{0600, 0}, Case{0660, 0}, Case{0666, 0}, Case{0640, 1}, Case{0644, 1}, Case{0400, 1}}) {
    SCOPED_TRACE(c.mode);
    SceneRing *producer = scene_ring_create(name(), 4, 4096, c.mode);
    ASSERT_NE(producer, nullptr);
    EXPECT_EQ(HeaderWord(name(), layout::header::kWakeAll), c.wake_all);
    scene_ring_unlink(name());
    scene_ring_close(producer);
  }
  umask(mask);
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  SceneRing *producer = scene_ring_create(name(), 4, 4096, 0644);
  ASSERT_NE(producer, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    SceneRing *consumer = scene_ring_open(name());
    if (consumer == nullptr || write(ready[1], "x", 1) != 1) _exit(4);
    _exit(scene_ring_wait(consumer, 0, 10000) == 1 ? 0 : 5);
  }
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reader sleeps
  ScenePtr empty(scene_create(8));
  scene_ring_publish(producer, empty.get(), 0, 0, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(HeaderWord(name(), layout::header::kWaiters), 0u);
  for (int fd : ready) close(fd);
  scene_ring_close(producer);
}

TEST_F(RingTest, UnprivilegedUserCannotOpenDefaultRing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  SceneRing *producer = Create(2, 4096);
  ASSERT_NE(producer, nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    _exit(scene_ring_open(name()) == nullptr && scene_ring_take_over(name()) == nullptr ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  scene_ring_close(producer);
}

TEST_F(RingTest, TakeOverNeedsTheProducerGone) {
  SceneRing *producer = Create(4);
  errno = 0;
  EXPECT_EQ(scene_ring_take_over(name()), nullptr);
  EXPECT_EQ(errno, EBUSY);
  for (uint64_t f = 0; f < 3; ++f) scene_ring_publish(producer, source_.frame(f), 1, 1, 1);
  scene_ring_close(producer);
  SceneRing *successor = scene_ring_take_over(name());
  ASSERT_NE(successor, nullptr);
  EXPECT_EQ(scene_ring_publish(successor, source_.frame(3), 1, 1, 1), 3);
  scene_ring_close(successor);
}

// What a producer killed in the middle of frame 6 leaves behind: slot 2 odd, with the new frame's
// number and half its bytes over frame 2's.
TEST_F(RingTest, HalfWrittenSlotIsNeverHandedOut) {
  SceneRing *producer = Create(4, 4096);
  SceneRing *consumer = scene_ring_open(name());
  ScenePtr small(scene_create(8));
  for (uint64_t f = 0; f < 6; ++f) {
    scene_set_prop(small.get(), SCENE_PROP_TIME, &f, 1);
    ASSERT_EQ(scene_ring_publish(producer, small.get(), 0, 0, 0), int64_t(f));
  }
  {
    RawRing raw(name());
    std::byte *slot = raw.slot(2, 4096);
    uint64_t sequence;
    std::memcpy(&sequence, slot + layout::slot::kSequence, 8);
    raw.put<uint64_t>(size_t(slot - raw.base) + layout::slot::kSequence, sequence + 1);
    raw.put<uint64_t>(size_t(slot - raw.base) + layout::slot::kFrame, 6);
    std::memset(slot + layout::slot::kArea + 20, 0x5a, 20);
  }
  scene_ring_close(producer);

  uint64_t cursor = 2, lost = 0;
  ScenePtr got(scene_ring_read_next(consumer, &cursor, &lost));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->time, 3u);  // frame 2 is gone, frame 6 was never published
  EXPECT_EQ(lost, 1u);

  SceneRing *successor = scene_ring_take_over(name());
  ASSERT_NE(successor, nullptr);
  cursor = 2;
  got.reset(scene_ring_read_next(consumer, &cursor, &lost));
  EXPECT_EQ(got->time, 3u);
  EXPECT_EQ(lost, 1u);
  uint64_t six = 6;
  scene_set_prop(small.get(), SCENE_PROP_TIME, &six, 1);
  EXPECT_EQ(scene_ring_publish(successor, small.get(), 0, 0, 0), 6);
  cursor = 6;
  got.reset(scene_ring_read_next(consumer, &cursor, &lost));
  EXPECT_TRUE(ScenesEqual(got.get(), small.get()));
  scene_ring_close(successor);
  scene_ring_close(consumer);
}

// A reader with read access only holds every lock it can take on the ring's object (flock, a
// POSIX record lock, an open file description lock) once the producer has gone: a successor
// takes over all the same, and is refused while it runs itself. The reader cannot open the lock.
TEST_F(RingTest, ReadOnlyReaderCannotBlockTakeOver) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  SceneRing *producer = scene_ring_create(name(), 2, 4096, 0644);
  ASSERT_NE(producer, nullptr);
  scene_ring_close(producer);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    const int fd = shm_open(name(), O_RDONLY, 0), ofd = shm_open(name(), O_RDONLY, 0);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && ofd >= 0 && flock(fd, LOCK_SH | LOCK_NB) == 0 &&
                        fcntl(fd, F_SETLK, &range) == 0 && fcntl(ofd, F_OFD_SETLK, &range) == 0;
    char lock[layout::kLockNameSize];
    layout::lock_name(name(), lock);
    const bool lock_closed = shm_open(lock, O_RDONLY, 0) < 0 && errno == EACCES;
    SceneRing *consumer = scene_ring_open(name());
    const char status = !locked ? 'l' : !lock_closed ? 'o' : consumer == nullptr ? 'c' : 'y';
    if (write(ready[1], &status, 1) != 1) _exit(4);
    char end;
    const bool told = read(done[0], &end, 1) == 1;
    scene_ring_close(consumer);
    _exit(told ? 0 : 5);
  }
  char status = 0;
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  EXPECT_EQ(status, 'y') << "l: no locks taken, o: the lock opened, c: no consumer";
  SceneRing *successor = scene_ring_take_over(name());
  EXPECT_NE(successor, nullptr) << std::strerror(errno);
  errno = 0;
  EXPECT_EQ(scene_ring_take_over(name()), nullptr);
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(scene_ring_publish(successor, source_.frame(0), 1, 1, 1), 0);
  scene_ring_close(successor);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int exit_status = 0;
  waitpid(pid, &exit_status, 0);
  EXPECT_TRUE(WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Runs body in a child process that sees a tmpfs of 1 MiB of its own at /dev/shm (a private
// mount namespace): "" when it went well, else what went wrong, a signal that ended it
// included. Empty optional: this process may not mount.
std::optional<std::string> InSmallShm(const std::function<std::string()> &body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string report = "!";  // no mount
    if (unshare(CLONE_NEWNS) == 0 &&
        mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=1777") == 0)
      report = body();
    const bool sent = write(fds[1], report.data(), report.size()) == ssize_t(report.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char chunk[256];
  for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) report.append(chunk, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return report + " ended by signal " + std::to_string(WTERMSIG(status));
  if (report == "!") return std::nullopt;
  return report;
}

// The names in /dev/shm.
std::vector<std::string> ShmNames() {
  std::vector<std::string> names;
  if (DIR *dir = opendir("/dev/shm")) {
    while (const dirent *entry = readdir(dir))
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

// Fills the file system at /dev/shm with one file until no byte more fits.
void FillShm() {
  const int fd = open("/dev/shm/filler", O_WRONLY | O_CREAT | O_APPEND, 0600);
  const std::vector<char> chunk(4096, 'x');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  close(fd);
}

// A scene whose area is about 100 KiB: it touches every page of a slot of 128 KiB.
ScenePtr LargeScene() {
  ScenePtr scene(scene_create(8));
  const uint64_t time = 1;
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
  for (int32_t id = 0; id < 1900; ++id) {
    const SceneBox box{1, 2, 3, 4};
    scene_set_obj_prop(scene_add_object(scene.get(), id), SCENE_PROP_BOX, &box, 4);
  }
  return scene;
}

// Storage that the file system cannot give is refused when the ring is made or taken over,
// never met later as SIGBUS in a publication: a ring too large for the space left; a ring that
// fitted, then the space around it filled by others; and a ring with holes (as one made without
// reserving its storage has) taken over once the space is gone.
TEST_F(RingTest, StorageIsReservedWhenTheRingIsMade) {
  constexpr uint32_t kSlot = 128 * 1024;
  const auto report = InSmallShm([this]() -> std::string {
    errno = 0;
    if (Create(8, kSlot) != nullptr) return "a ring of 1 MiB and more was made";
    if (errno != ENOSPC) return std::string("too large a ring: ") + std::strerror(errno);
    if (!ShmNames().empty()) return "a ring that could not be made left " + ShmNames()[0];

    SceneRing *producer = Create(4, kSlot);
    if (producer == nullptr) return std::string("a ring that fits: ") + std::strerror(errno);
    FillShm();
    const ScenePtr scene = LargeScene();
    if (scene_get_size(scene.get()) > kSlot || scene_get_size(scene.get()) < kSlot - 32 * 1024)
      return "the scene does not fill a slot: " + std::to_string(scene_get_size(scene.get()));
    for (int64_t f = 0; f < 8; ++f)
      if (scene_ring_publish(producer, scene.get(), 1, 0, 0) != f) return "publish failed";
    scene_ring_close(producer);

    {
      RawRing raw(name());
      if (fallocate(raw.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096,
                    off_t(raw.size) - 4096) != 0)
        return std::string("no hole punched: ") + std::strerror(errno);
    }
    FillShm();
    errno = 0;
    if (SceneRing *ring = scene_ring_take_over(name())) {
      scene_ring_publish(ring, scene.get(), 1, 0, 0);
      return "a ring with holes was taken over without the space for them";
    }
    if (errno != ENOSPC) return std::string("a ring with holes: ") + std::strerror(errno);
    unlink("/dev/shm/filler");
    SceneRing *successor = scene_ring_take_over(name());
    if (successor == nullptr || scene_ring_publish(successor, scene.get(), 1, 0, 0) != 8)
      return "no take-over once there is space";
    scene_ring_close(successor);
    return "";
  });
  if (!report) GTEST_SKIP() << "this process may not mount a tmpfs in a mount namespace of its own";
  EXPECT_EQ(*report, "");
}

// Producers killed with SIGKILL at random moments, many of them in the middle of a frame, each
// replaced by a successor; a consumer process that never reopens checks every frame it accepts.
TEST_F(RingTest, ProducerKilledMidWriteIsTakenOver) {
  SceneRing *first = Create(16);
  ASSERT_NE(first, nullptr);
  scene_ring_close(first);
  const Child consumer = StartConsumer(name_);
  SceneRing *watcher = scene_ring_open(name());
  std::mt19937 rng(42);
  constexpr int kRounds = 20;
  int mid_write = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      SceneRing *ring = scene_ring_take_over(name());
      if (ring == nullptr) _exit(2);
      FrameSource source;
      SceneRingStatus status{};
      scene_ring_status(ring, &status);
      for (uint64_t f = status.frames;; ++f)
        if (scene_ring_publish(ring, source.frame(f), 1, 1, 1) != int64_t(f)) _exit(3);
    }
    // The successor has published a frame of its own before it dies (a slow machine may take
    // a while to start it), then it runs a random while longer.
    SceneRingStatus before{};
    scene_ring_status(watcher, &before);
    const uint64_t frames_before = before.frames;
    for (int i = 0;
         i < 10000 && before.frames <= frames_before && waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      scene_ring_status(watcher, &before);
    }
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(100, 10000)(rng)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status))
        << "producer " << round << " exited with " << WEXITSTATUS(status);
    RawRing raw(name());
    for (uint32_t i = 0; i < 16; ++i) {
      uint64_t sequence;
      std::memcpy(&sequence, raw.slot(i, kSlotBytes) + layout::slot::kSequence, 8);
      mid_write += int(sequence & 1);
    }
  }
  std::printf("%d of %d producers died in the middle of a frame\n", mid_write, kRounds);
  scene_ring_close(watcher);
  SceneRing *last = scene_ring_take_over(name());
  ASSERT_NE(last, nullptr);
  SceneRingStatus status{};
  scene_ring_status(last, &status);
  EXPECT_EQ(status.producer_pid, getpid());
  EXPECT_GT(status.frames, 0u);
  Produce(last, source_, status.frames, 100);
  scene_ring_close(last);
  ExpectSound(Finish(consumer));
}

// One producer and eight consumer processes, one of them pausing now and then, and one more
// consumer killed while it reads.
TEST_F(RingTest, ManyConsumerProcessesGetExactFrames) {
  const uint64_t frames = FramesFromEnvironment(100000);
  SceneRing *producer = Create(64);
  ASSERT_NE(producer, nullptr);
  std::vector<Child> consumers;
  for (int i = 0; i < 8; ++i) consumers.push_back(StartConsumer(name_, i == 0 ? 500 : 0));
  const Child victim = StartConsumer(name_);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    kill(victim.pid, SIGKILL);
  });
  Produce(producer, source_, 0, frames);
  killer.join();
  waitpid(victim.pid, nullptr, 0);
  close(victim.pipe);
  uint64_t accepted = 0;
  for (const Child &child : consumers) {
    const Report report = Finish(child);
    ExpectSound(report);
    EXPECT_EQ(report.cursor, frames + 1);
    accepted += report.accepted;
  }
  std::printf("%llu frames, accepted %llu in 8 consumers\n", (unsigned long long)frames,
              (unsigned long long)accepted);
  scene_ring_close(producer);
}

// The same hand-over between threads of one process, for ThreadSanitizer.
TEST_F(RingTest, ThreadsGetExactFrames) {
  const uint64_t frames = FramesFromEnvironment(20000);
  SceneRing *producer = Create(16);
  ASSERT_NE(producer, nullptr);
  std::vector<Report> reports(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < reports.size(); ++i)
    threads.emplace_back([&, i] { reports[i] = Consume(name(), std::chrono::seconds(120)); });
  Produce(producer, source_, 0, frames);
  for (auto &thread : threads) thread.join();
  for (const Report &report : reports) {
    ExpectSound(report);
    EXPECT_EQ(report.cursor, frames + 1);
  }
  scene_ring_close(producer);
}

}  // namespace
