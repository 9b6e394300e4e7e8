// Peak memory of scene_deserialize on each benchmark document: the most bytes held at once
// during the call beyond what was held before it, against the goal of 3 times the scene that the
// call returns plus 64 KiB (a reader that keeps no copy of the document and no tree of it).
//
// The probe replaces malloc and its relatives for the whole process (the library and GLib reach
// them through the dynamic linker), counting usable bytes, and runs with GLib's slice allocator
// on malloc so that every record is seen.
//
// Usage: scene_bench_memory [DIR]
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "libscene/scene.h"

#ifndef LIBSCENE_BENCH_DOCS
#define LIBSCENE_BENCH_DOCS "docs"
#endif

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *block);
}

namespace {

size_t live_bytes = 0;
size_t peak_bytes = 0;

void *taken(void *block) {
  if (block != nullptr) {
    live_bytes += malloc_usable_size(block);
    if (live_bytes > peak_bytes) peak_bytes = live_bytes;
  }
  return block;
}

void given_back(void *block) {
  if (block != nullptr) live_bytes -= malloc_usable_size(block);
}

}  // namespace

extern "C" {
void *malloc(size_t size) { return taken(__libc_malloc(size)); }
void *calloc(size_t count, size_t size) { return taken(__libc_calloc(count, size)); }
void free(void *block) {
  given_back(block);
  __libc_free(block);
}
void *realloc(void *block, size_t size) {
  const size_t before = block != nullptr ? malloc_usable_size(block) : 0;
  void *moved = __libc_realloc(block, size);
  if (moved != nullptr || size == 0) live_bytes -= before;
  return taken(moved);
}
void *memalign(size_t alignment, size_t size) { return taken(__libc_memalign(alignment, size)); }
void *aligned_alloc(size_t alignment, size_t size) {
  return taken(__libc_memalign(alignment, size));
}
int posix_memalign(void **out, size_t alignment, size_t size) {
  void *block = taken(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}

namespace {

constexpr const char *kDocuments[] = {
    "typical",   "busy",       "large",       "long_polygon", "scale_10",
    "scale_100", "scale_1000", "scale_10000", "scale_100000", "colliding_10000"};

// The bytes the scene's records and arrays ask for, without the allocator's overhead.
size_t scene_bytes(const Scene *s) {
  size_t bytes = sizeof(Scene);
  for (const SceneObject *o = s->first_object; o != nullptr; o = o->next) {
    bytes += sizeof(SceneObject) + sizeof(ScenePoint) * static_cast<size_t>(o->point_count) +
             sizeof(SceneColor) * static_cast<size_t>(o->color_count) +
             sizeof(SceneClass) * static_cast<size_t>(o->class_count);
  }
  for (const SceneEvent *e = s->first_event; e != nullptr; e = e->next) {
    bytes += sizeof(SceneEvent) + sizeof(int32_t) * static_cast<size_t>(e->part_count);
  }
  return bytes;
}

}  // namespace

int main(int argc, char **argv) {
  const char *slice = std::getenv("G_SLICE");
  if (slice == nullptr || std::strcmp(slice, "always-malloc") != 0) {
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    std::perror("scene_bench_memory: execv");
    return 1;
  }
  const std::string dir = argc > 1 ? argv[1] : LIBSCENE_BENCH_DOCS;
  std::printf("Peak memory of scene_deserialize (goal: peak <= 3 x scene held + 64 KiB)\n");
  std::printf("%-16s %12s %12s %12s %12s %8s %10s %7s %s\n", "document", "doc bytes", "scene bytes",
              "scene held", "peak", "peak/doc", "peak/scene", "of goal", "");
  int missed = 0;
  for (const char *name : kDocuments) {
    std::ifstream in(dir + "/" + name + ".xml", std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "scene_bench_memory: cannot read %s/%s.xml\n", dir.c_str(), name);
      return 1;
    }
    const std::string text(std::istreambuf_iterator<char>(in), {});
    const size_t before = live_bytes;
    peak_bytes = live_bytes;
    Scene *scene = scene_deserialize(text.c_str(), 8);
    const size_t peak = peak_bytes - before;
    const size_t held = live_bytes - before;
    if (scene == nullptr) {
      std::fprintf(stderr, "scene_bench_memory: %s does not read\n", name);
      return 1;
    }
    const size_t nominal = scene_bytes(scene);
    scene_unref(scene);
    // The goal counts the scene as it is held, allocator overhead included.
    const double goal = 3.0 * static_cast<double>(held) + 64.0 * 1024.0;
    const double share = static_cast<double>(peak) / goal;
    if (share > 1.0) ++missed;
    std::printf("%-16s %12zu %12zu %12zu %12zu %8.2f %10.2f %6.0f%% %s\n", name, text.size(),
                nominal, held, peak, static_cast<double>(peak) / static_cast<double>(text.size()),
                static_cast<double>(peak) / static_cast<double>(held), 100.0 * share,
                share <= 1.0 ? "met" : "MISSED");
  }
  return missed == 0 ? 0 : 3;
}
