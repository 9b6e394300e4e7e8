// The C side of the Python benchmark (bench/python_bench.py): what the Python module's calls cost
// without Python, on the same documents.
//
// BM_PythonC_Deserialize/<scene>: scene_deserialize of the document, and scene_unref.
// BM_PythonC_RingToBoxes/<scene>: scene_ring_read_next of a published frame, its boxes walked in
//   the order of adding into a buffer of N x 4 doubles in real units, and scene_unref: what
//   Ring.read() and Scene.boxes() do.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libscene/ring.h"
#include "libscene/scene.h"

#ifndef LIBSCENE_BENCH_DOCS
#define LIBSCENE_BENCH_DOCS "docs"
#endif

namespace {

constexpr uint32_t kFracBits = 8;
constexpr const char *kScenes[] = {"typical", "busy"};

std::string document(const char *name) {
  std::ifstream in(std::string(LIBSCENE_BENCH_DOCS) + "/" + name + ".xml", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void deserialize(benchmark::State &state, const std::string &text) {
  for (auto _ : state) {
    Scene *scene = scene_deserialize(text.c_str(), kFracBits);
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void ring_to_boxes(benchmark::State &state, const std::string &text) {
  const std::string name = "/libscene-bench-python-" + std::to_string(getpid());
  scene_ring_unlink(name.c_str());
  SceneRing *producer = scene_ring_create(name.c_str(), 4, 65536, 0);
  SceneRing *consumer = scene_ring_open(name.c_str());
  Scene *published = scene_deserialize(text.c_str(), kFracBits);
  const int64_t frame = scene_ring_publish(producer, published, 1, 1, 1);
  if (producer == nullptr || consumer == nullptr || frame < 0) {
    state.SkipWithError("no ring");
  } else {
    std::vector<double> boxes;
    for (auto _ : state) {
      uint64_t cursor = static_cast<uint64_t>(frame), lost = 0;
      Scene *scene = scene_ring_read_next(consumer, &cursor, &lost);
      boxes.resize(static_cast<size_t>(scene->object_count) * 4);
      const double step = std::ldexp(1.0, -static_cast<int>(scene->frac_bits));
      double *row = boxes.data();
      for (const SceneObject *o = scene->last_object; o != nullptr; o = o->prev, row += 4) {
        row[0] = o->box.x * step;
        row[1] = o->box.y * step;
        row[2] = o->box.width * step;
        row[3] = o->box.height * step;
      }
      benchmark::DoNotOptimize(boxes.data());
      scene_unref(scene);
    }
  }
  scene_unref(published);
  scene_ring_close(consumer);
  scene_ring_close(producer);
  scene_ring_unlink(name.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  for (const char *name : kScenes) {
    const std::string text = document(name);
    if (text.empty()) {
      std::fprintf(stderr, "python_c_side: no %s/%s.xml\n", LIBSCENE_BENCH_DOCS, name);
      return 1;
    }
    benchmark::RegisterBenchmark((std::string("BM_PythonC_Deserialize/") + name).c_str(),
                                 [text](benchmark::State &s) { deserialize(s, text); });
    benchmark::RegisterBenchmark((std::string("BM_PythonC_RingToBoxes/") + name).c_str(),
                                 [text](benchmark::State &s) { ring_to_boxes(s, text); });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
