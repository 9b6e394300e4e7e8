// Any bytes as an area in memory that another process still writes. The input is a plan of up to
// four changes (a byte count k, then k times a 16-bit offset and a 32-bit value, little-endian)
// and then the area's bytes.
//
// First, with nobody writing, scene_copy_from_area_sized accepts exactly what scene_area_length
// accepts and gives the scene that scene_copy_from_area reads from the checked bytes. Then a second
// thread writes the planned values over the bytes and puts the old ones back, again and again,
// while the sized reader reads them: whatever it returns is a well-formed scene whose own length
// fits in the bytes, and it reads nothing outside them (the bytes are a heap block of exactly their
// size, so AddressSanitizer sees any read past them).
#include <atomic>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.hh"

using namespace libscene::fuzz;

namespace {

struct Change {
  size_t offset;
  uint32_t value;
};

// The length of the area that the scene's arrays and records take.
uint64_t own_length(const Scene *scene) {
  uint64_t length = 40;
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next) {
    length +=
        40 + 4 * static_cast<uint64_t>(o->point_count) + 14 * static_cast<uint64_t>(o->color_count);
  }
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    length += 20 + 4 * static_cast<uint64_t>(e->part_count);
  }
  return length;
}

void check_read(const Scene *scene, size_t size) {
  if (scene == nullptr) return;  // bytes that held no complete area at some moment
  check_scene(scene, false);
  check(own_length(scene) <= size, "sized reader built more than the bytes hold",
        std::to_string(own_length(scene)));
}

// Writes the bytes of value at offset, one relaxed atomic byte at a time (a reader may see a mix).
void put(std::vector<uint8_t> &bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4 && offset + i < bytes.size(); ++i) {
    std::atomic_ref<uint8_t>(bytes[offset + i])
        .store(static_cast<uint8_t>(value >> (8 * i)), std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Input in{{data, size}};
  std::vector<Change> plan(in.byte() % 5);
  for (Change &c : plan) {
    c.offset = in.byte();
    c.offset |= size_t{in.byte()} << 8;
    c.value = in.u32();
  }
  // A block of exactly the area's size.
  std::vector<uint8_t> bytes(in.rest.begin(), in.rest.end());

  {
    Scene *sized = scene_copy_from_area_sized(bytes.data(), bytes.size());
    const int64_t length = scene_area_length(bytes.data(), bytes.size());
    check((sized != nullptr) == (length >= 0), "sized reader and length check disagree",
          std::to_string(length));
    if (sized != nullptr) {
      check_read(sized, bytes.size());
      const std::vector<uint8_t> exact(bytes.begin(), bytes.begin() + length);
      Scene *read = scene_copy_from_area(exact.data());
      const std::string why = first_difference(sized, read);
      check(why.empty(), "sized reader gives another scene", why);
      scene_unref(read);
      scene_unref(sized);
    }
  }

  for (Change &c : plan) c.offset %= bytes.size() + 1;
  if (plan.empty() || bytes.empty()) return 0;
  std::vector<uint32_t> old(plan.size());
  for (size_t i = 0; i < plan.size(); ++i) {
    for (size_t b = 0; b < 4 && plan[i].offset + b < bytes.size(); ++b) {
      old[i] |= uint32_t{bytes[plan[i].offset + b]} << (8 * b);
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<bool> started{false};
  std::thread writer([&] {
    for (unsigned round = 0; !stop.load(std::memory_order_relaxed) && round < 1000000; ++round) {
      for (size_t i = 0; i < plan.size(); ++i) {
        put(bytes, plan[i].offset, round % 2 == 0 ? plan[i].value : old[i]);
      }
      started.store(true, std::memory_order_relaxed);
    }
    started.store(true);
  });
  while (!started.load()) std::this_thread::yield();
  for (int i = 0; i < 8; ++i) {
    Scene *scene = scene_copy_from_area_sized(bytes.data(), bytes.size());
    check_read(scene, bytes.size());
    if (scene != nullptr) scene_unref(scene);
  }
  stop = true;
  writer.join();
  return 0;
}
