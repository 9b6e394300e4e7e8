// Benchmarks of the scene XML and scene area operations side by side with their peers, on the
// generated documents. Before anything is timed, every side's result is checked against the
// document's checksum, and the documents against what scene_serialize writes.
//
// Usage: scene_bench [--docs=DIR] [--check_only] [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "libscene/onvif.h"
#include "peers.hh"
#include "scene/handles.hh"

#ifndef LIBSCENE_BENCH_DOCS
#define LIBSCENE_BENCH_DOCS "docs"
#endif

namespace bench {
namespace {

using ScenePtr = libscene::detail::SceneRef;

// The documents in the order of the table; scale_N are the scaling series, colliding_10000 is
// scale_10000 with identifiers chosen to collide in a hash table.
constexpr const char *kDocuments[] = {
    "typical", "busy", "large", "long_polygon", "scale_10", "scale_100", "scale_1000",
    "scale_10000", "scale_100000", "colliding_10000",
    // typical and busy with 1 and 3 classes on every object (bench/gen_scenes.py)
    "typical_classes1", "typical_classes3", "busy_classes1", "busy_classes3"};

// Every flag of the area: the documents' objects all have a box, a polygon and a velocity, and
// their classes go in (an area without classes is the same either way).
constexpr uint32_t kAreaFlags =
    SCENE_AREA_BOX | SCENE_AREA_POLYGON | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES;

struct Document {
  std::string name;
  std::string text;
  PlainScene plain;
  uint64_t sum = 0;
  ScenePtr scene;
  std::vector<unsigned char> area;  // the area with all three flags, as the packed writer writes it
  std::vector<uint8_t> flat;        // the FlatBuffers form
};

struct Peers {
  std::vector<std::pair<std::string, std::unique_ptr<TextWriter>>> writers;
  std::vector<std::pair<std::string, std::unique_ptr<TextReader>>> readers;
  FlatBuffersCodec flatbuffers;
  Peers() {
    writers.emplace_back("pugixml", make_pugixml_writer());
    writers.emplace_back("tinyxml2", make_tinyxml2_writer());
    writers.emplace_back("libxml2", make_libxml2_writer());
    readers.emplace_back("pugixml", make_pugixml_reader());
    readers.emplace_back("libxml2_sax", make_libxml2_reader());
    readers.emplace_back("expat", make_expat_reader());
  }
};

// ---- Checks before timing ----------------------------------------------------------------------

int failures = 0;

void expect(bool ok, const Document &d, const std::string &what) {
  if (ok) return;
  std::fprintf(stderr, "scene_bench: %s: %s\n", d.name.c_str(), what.c_str());
  ++failures;
}

uint64_t checksum_of_text(TextReader &reader, const std::string &text) {
  PlainScene p;
  return reader.read(text, p) ? checksum(p) : 0;
}

std::string first_difference(const std::string &a, const std::string &b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::ostringstream out;
  out << "at byte " << i << ": \"" << a.substr(i > 20 ? i - 20 : 0, 60) << "\" against \""
      << b.substr(i > 20 ? i - 20 : 0, 60) << "\"";
  return out.str();
}

// The peers: each writer's text reads back into the document's scene, also with
// scene_deserialize; each reader reads it; the packed reader and FlatBuffers give it back.
void check_peers(Document &d, Peers &peers) {
  TextReader &reference = *peers.readers.front().second;
  for (auto &[name, writer] : peers.writers) {
    const std::string text(writer->write(d.plain));
    expect(checksum_of_text(reference, text) == d.sum, d, name + " writes another scene");
    ScenePtr read(scene_deserialize(text.c_str(), kFracBits));
    expect(read && checksum(read.get()) == d.sum, d,
           "scene_deserialize reads another scene from " + name);
  }
  for (auto &[name, reader] : peers.readers) {
    expect(checksum_of_text(*reader, d.text) == d.sum, d, name + " reads another scene");
  }
  PlainScene unpacked;
  packed_read(d.area.data(), unpacked);
  expect(checksum(unpacked) == d.sum, d, "the packed reader gives another scene");
  const auto flat = peers.flatbuffers.build(d.plain);
  d.flat.assign(flat.begin(), flat.end());
  PlainScene p;
  expect(FlatBuffersCodec::read(d.flat, p) && checksum(p) == d.sum, d,
         "FlatBuffers gives another scene");
}

// Ours: the document is what scene_serialize writes for its scene and reads back into it, and
// scene_copy_to_area_flags writes the hand-packed bytes.
void check_ours(const Document &d) {
  std::string ours(d.text.size() * 2 + 64, '\0');
  const int32_t length =
      scene_serialize(d.scene.get(), ours.data(), static_cast<uint32_t>(ours.size()), kPrecision);
  ours.resize(length < 0 ? 0 : static_cast<size_t>(length));
  expect(ours == d.text, d,
         "scene_serialize writes another text " + first_difference(ours, d.text));
  ScenePtr read(scene_deserialize(d.text.c_str(), kFracBits));
  expect(read && checksum(read.get()) == d.sum, d, "scene_deserialize gives another scene");

  std::vector<unsigned char> area(scene_get_size(d.scene.get()));
  expect(scene_copy_to_area_flags(d.scene.get(), area.data(), kAreaFlags) == 0, d,
         "scene_copy_to_area_flags fails");
  const int64_t area_length = scene_area_length(area.data(), area.size());
  expect(area_length == static_cast<int64_t>(d.area.size()), d,
         "scene_area_length is not the packed length");
  area.resize(d.area.size());
  expect(area == d.area, d, "scene_copy_to_area_flags writes other bytes than the packed writer");
}

bool load(Document &d, const std::string &dir, Peers &peers) {
  std::ifstream in(dir + "/" + d.name + ".xml", std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "scene_bench: cannot read %s/%s.xml (run bench/gen_scenes.py %s)\n",
                 dir.c_str(), d.name.c_str(), dir.c_str());
    return false;
  }
  d.text.assign(std::istreambuf_iterator<char>(in), {});
  if (!peers.readers.front().second->read(d.text, d.plain)) {
    expect(false, d, "pugixml does not read it");
    return false;
  }
  d.sum = checksum(d.plain);
  // Our side's scene comes from the hand-packed area of the plain scene: building it object by
  // object would cost the uniqueness walk of scene_add_object for every object, quadratic in the
  // scaling series.
  d.area.resize(packed_length(d.plain));
  packed_write(d.plain, d.area.data());
  d.scene.reset(scene_copy_from_area(d.area.data()));
  expect(d.scene && checksum(d.scene.get()) == d.sum, d,
         "scene_copy_from_area gives another scene");
  {
    const ScenePtr sized(scene_copy_from_area_sized(d.area.data(), d.area.size()));
    expect(sized && checksum(sized.get()) == d.sum, d,
           "scene_copy_from_area_sized gives another scene");
  }
  check_peers(d, peers);
  if (d.scene) check_ours(d);
  return true;
}

// ---- Registration -----------------------------------------------------------------------------

// Names are BM_<Subsystem>_<Op>/<side>/<document>; bytes is what one iteration processes (the
// document for the XML operations, the area for the area operations), so that throughputs of
// one operation compare as times.
void add(const std::string &op, const std::string &side, const Document &d, size_t bytes,
         std::function<void()> body) {
  const size_t objects = d.plain.objects.size();
  benchmark::RegisterBenchmark(
      (op + "/" + side + "/" + d.name).c_str(),
      [body = std::move(body), bytes, objects](benchmark::State &state) {
        for (auto _ : state) body();
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
        state.counters["objects"] = static_cast<double>(objects);
      })
      ->Unit(benchmark::kMicrosecond);
}

void register_xml(const Document &d, Peers &peers) {
  const size_t bytes = d.text.size();
  auto buffer = std::make_shared<std::string>(d.text.size() * 2 + 64, '\0');
  add("BM_SceneXml_Serialize", "libscene", d, bytes, [&d, buffer] {
    benchmark::DoNotOptimize(scene_serialize(d.scene.get(), buffer->data(),
                                             static_cast<uint32_t>(buffer->size()), kPrecision));
    benchmark::ClobberMemory();
  });
  for (auto &[name, writer] : peers.writers) {
    TextWriter *w = writer.get();
    add("BM_SceneXml_Serialize", name, d, bytes, [&d, w] {
      benchmark::DoNotOptimize(w->write(d.plain).data());
      benchmark::ClobberMemory();
    });
  }
  add("BM_SceneXml_Deserialize", "libscene", d, bytes, [&d] {
    Scene *scene = scene_deserialize(d.text.c_str(), kFracBits);
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  });
  for (auto &[name, reader] : peers.readers) {
    TextReader *r = reader.get();
    add("BM_SceneXml_Deserialize", name, d, bytes, [&d, r] {
      PlainScene p;
      benchmark::DoNotOptimize(r->read(d.text, p));
      benchmark::DoNotOptimize(p.objects.data());
    });
  }
}

// The ONVIF form next to the scene XML form of the same scene. Events that the object tree
// cannot hold are left out, as they would be for an ONVIF consumer.
std::string onvif_text(const Document &d) {
  const int32_t length = onvif_serialize(d.scene.get(), nullptr, 0, 0, 0, ONVIF_SKIP_INEXPRESSIBLE);
  std::string text(length < 0 ? 0 : static_cast<size_t>(length), '\0');
  if (length >= 0) {
    onvif_serialize(d.scene.get(), text.data(), static_cast<uint32_t>(length) + 1, 0, 0,
                    ONVIF_SKIP_INEXPRESSIBLE);
  }
  return text;
}

Scene *onvif_read(const std::string &text) {
  OnvifReader *reader = onvif_reader_create(text.data(), text.size(), kFracBits, 0, 0, nullptr);
  Scene *scene = nullptr;
  if (onvif_reader_next(reader, &scene, nullptr) != 1) scene = nullptr;
  onvif_reader_free(reader);
  return scene;
}

void register_onvif(const Document &d) {
  auto text = std::make_shared<std::string>(onvif_text(d));
  ScenePtr back(onvif_read(*text));
  expect(!text->empty() && back != nullptr, d, "the ONVIF form does not round-trip");
  const size_t bytes = text->size();
  auto buffer = std::make_shared<std::string>(text->size() + d.text.size() + 64, '\0');
  add("BM_OnvifXml_Serialize", "libscene", d, bytes, [&d, buffer] {
    benchmark::DoNotOptimize(onvif_serialize(d.scene.get(), buffer->data(),
                                             static_cast<uint32_t>(buffer->size()), 0, 0,
                                             ONVIF_SKIP_INEXPRESSIBLE));
    benchmark::ClobberMemory();
  });
  // Each side's throughput counts its own document's bytes; the ratios compare times.
  add("BM_OnvifXml_Serialize", "scene_serialize", d, d.text.size(), [&d, buffer] {
    benchmark::DoNotOptimize(scene_serialize(d.scene.get(), buffer->data(),
                                             static_cast<uint32_t>(buffer->size()), kPrecision));
    benchmark::ClobberMemory();
  });
  add("BM_OnvifXml_Read", "libscene", d, bytes, [text] {
    Scene *scene = onvif_read(*text);
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  });
  add("BM_OnvifXml_Read", "scene_deserialize", d, d.text.size(), [&d] {
    Scene *scene = scene_deserialize(d.text.c_str(), kFracBits);
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  });
}

void register_area(const Document &d, Peers &peers) {
  const size_t bytes = d.area.size();
  auto out = std::make_shared<std::vector<unsigned char>>(scene_get_size(d.scene.get()));
  add("BM_Area_CopyToArea", "libscene", d, bytes, [&d, out] {
    benchmark::DoNotOptimize(scene_copy_to_area_flags(d.scene.get(), out->data(), kAreaFlags));
    benchmark::ClobberMemory();
  });
  add("BM_Area_CopyToArea", "packed", d, bytes, [&d, out] {
    benchmark::DoNotOptimize(packed_write(d.plain, out->data()));
    benchmark::ClobberMemory();
  });
  FlatBuffersCodec *flatbuffers = &peers.flatbuffers;
  add("BM_Area_CopyToArea", "flatbuffers", d, bytes, [&d, flatbuffers] {
    benchmark::DoNotOptimize(flatbuffers->build(d.plain).data());
    benchmark::ClobberMemory();
  });
  add("BM_Area_CopyToArea", "memcpy", d, bytes, [&d, out] {
    std::memcpy(out->data(), d.area.data(), d.area.size());
    benchmark::ClobberMemory();
  });

  add("BM_Area_CopyFromArea", "libscene", d, bytes, [&d] {
    Scene *scene = scene_copy_from_area(d.area.data());
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  });
  add("BM_Area_CopyFromArea", "packed", d, bytes, [&d] {
    PlainScene p;
    packed_read(d.area.data(), p);
    benchmark::DoNotOptimize(p.objects.data());
  });
  add("BM_Area_CopyFromArea", "flatbuffers", d, bytes, [&d] {
    PlainScene p;
    benchmark::DoNotOptimize(FlatBuffersCodec::read(d.flat, p));
    benchmark::DoNotOptimize(p.objects.data());
  });

  // Reading untrusted bytes: the sized reader, and the peer's reader (which verifies first).
  add("BM_Area_CopyFromAreaSized", "libscene", d, bytes, [&d] {
    Scene *scene = scene_copy_from_area_sized(d.area.data(), d.area.size());
    benchmark::DoNotOptimize(scene);
    scene_unref(scene);
  });
  add("BM_Area_CopyFromAreaSized", "flatbuffers", d, bytes, [&d] {
    PlainScene p;
    benchmark::DoNotOptimize(FlatBuffersCodec::read(d.flat, p));
    benchmark::DoNotOptimize(p.objects.data());
  });

  add("BM_Area_Length", "libscene", d, bytes,
      [&d] { benchmark::DoNotOptimize(scene_area_length(d.area.data(), d.area.size())); });
  add("BM_Area_Length", "flatbuffers", d, bytes,
      [&d] { benchmark::DoNotOptimize(FlatBuffersCodec::verify(d.flat)); });
}

}  // namespace
}  // namespace bench

int main(int argc, char **argv) {
  std::string dir = LIBSCENE_BENCH_DOCS;
  bool check_only = false;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--docs=", 0) == 0) dir = arg.substr(7);
    else if (arg == "--check_only") check_only = true;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;

  static bench::Peers peers;
  static std::vector<bench::Document> documents(std::size(bench::kDocuments));
  for (size_t i = 0; i < documents.size(); ++i) {
    documents[i].name = bench::kDocuments[i];
    if (!bench::load(documents[i], dir, peers)) return 1;
  }
  if (bench::failures != 0) {
    std::fprintf(stderr, "scene_bench: %d check(s) failed; nothing is measured\n", bench::failures);
    return 1;
  }
  std::fprintf(stderr, "scene_bench: every side gives the same scene on every document\n");
  if (check_only) return 0;
  for (const auto &d : documents) bench::register_xml(d, peers);
  for (const auto &d : documents) bench::register_area(d, peers);
  for (const auto &d : documents) bench::register_onvif(d);
  if (bench::failures != 0) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
