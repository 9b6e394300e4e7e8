// The history store on a recorded day: frames recorded per second against inserting the same
// area bytes as bare blobs into SQLite (the limit of the store), the bytes on disk per object,
// and a region plus class search over ten minutes against a full scan of the same rows.
//
// The feed is the typical scene (bench/gen_scenes.py: 8 objects with polygons, colours and
// events) at 30 frames per second, its objects moving across the picture as tracks with classes.
// Usage: scene_bench_history [--frames=N] [Google Benchmark flags]; N defaults to a day,
// 2,592,000 frames (CI runs a few thousand).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "history/entries.hh"
#include "libscene/history.h"
#include "libscene/scene.h"
#include "scene/handles.hh"

#ifndef LIBSCENE_BENCH_DOCS
#define LIBSCENE_BENCH_DOCS "docs"
#endif

namespace {

using ScenePtr = libscene::detail::SceneRef;

constexpr uint64_t kStart = 1'767'225'600'000;  // 2026-01-01 00:00 UTC, in milliseconds
constexpr uint64_t kWindow = 10 * 60 * 1000;    // ten minutes
constexpr uint32_t kBatchMs = 1000;

uint64_t frames_per_run = 2'592'000;
std::string work_dir;

// The feed: the typical scene's objects as tracks, each crossing the 100 x 100 picture.
class Feed {
 public:
  explicit Feed(ScenePtr scene) : scene_(std::move(scene)) {
    for (SceneObject *o = scene_->first_object; o; o = o->next) {
      tracks_.push_back({o, 0, 0, 0, 0});
      restart(tracks_.back());
    }
  }
  // Moves every object one frame on.
  const Scene *next(uint64_t i) {
    const uint64_t time = kStart + i * 1000 / 30;
    scene_set_prop(scene_.get(), SCENE_PROP_TIME, &time, 1);
    for (Track &t : tracks_) {
      t.x += t.dx;
      t.y += t.dy;
      if (t.x < 0 || t.x > 95 || t.y < 0 || t.y > 95) restart(t);
      const SceneBox box{static_cast<int16_t>(t.x * 256), static_cast<int16_t>(t.y * 256), 5 * 256,
                         8 * 256};
      scene_set_obj_prop(t.object, SCENE_PROP_BOX, &box, 4);
    }
    return scene_.get();
  }
  // The frame's area, as the store writes it; its bytes until the next call.
  std::span<const unsigned char> area() {
    area_.resize(scene_get_size(scene_.get()));
    scene_copy_to_area_flags(
        scene_.get(), area_.data(),
        SCENE_AREA_BOX | SCENE_AREA_POLYGON | SCENE_AREA_VELOCITY | SCENE_AREA_CLASSES);
    area_.resize(static_cast<size_t>(scene_area_length(area_.data(), area_.size())));
    return area_;
  }

 private:
  struct Track {
    SceneObject *object;
    double x, y, dx, dy;
  };
  // A new track: a new id (the object's, set in place), a start, a direction and a class.
  void restart(Track &t) {
    t.x = std::uniform_real_distribution<double>(5, 90)(rng_);
    t.y = std::uniform_real_distribution<double>(5, 90)(rng_);
    t.dx = std::uniform_real_distribution<double>(-0.1, 0.1)(rng_);
    t.dy = std::uniform_real_distribution<double>(-0.1, 0.1)(rng_);
    t.object->id = next_id_++;
    const int pick = std::uniform_int_distribution<int>(0, 9)(rng_);
    SceneClass c{};
    std::strcpy(c.type, pick < 6 ? "Human" : pick < 9 ? "Vehicle" : "Bike");
    c.likelihood = std::uniform_real_distribution<float>(0.5f, 1.0f)(rng_);
    scene_set_obj_prop(t.object, SCENE_PROP_CLASSES, &c, 1);
  }

  ScenePtr scene_;
  std::vector<Track> tracks_;
  std::vector<unsigned char> area_;
  std::mt19937 rng_{11};
  int32_t next_id_ = 1;
};

ScenePtr typical_scene() {
  std::ifstream in(std::string(LIBSCENE_BENCH_DOCS) + "/typical.xml");
  std::stringstream text;
  text << in.rdbuf();
  return ScenePtr(scene_deserialize(text.str().c_str(), 8));
}

uint64_t file_bytes(const std::string &path) {
  uint64_t total = 0;
  for (const char *suffix : {"", "-wal"}) {
    struct stat st {};
    if (stat((path + suffix).c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

struct Results {
  double record_rate = 0, blob_rate = 0, bytes_per_object = 0, blob_bytes_per_frame = 0;
  double query_s = 0, scan_s = 0;
  int64_t query_frames = -1, scan_frames = -1;
} results;

std::string store_path() { return work_dir + "/day.db"; }
bool store_recorded = false;

using Clock = std::chrono::steady_clock;

// The limit of the store: the same area bytes as bare blobs, in batches of the same interval,
// and the log, sync and cache settings of the store.
class BareBlobs {
 public:
  explicit BareBlobs(const std::string &path) : path_(path) {
    std::filesystem::remove(path);
    std::filesystem::remove(path + "-wal");
    sqlite3_open(path.c_str(), &db_);
    sqlite3_exec(db_,
                 "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -32768;"
                 "PRAGMA wal_autocheckpoint = 4096; PRAGMA mmap_size = 1073741824;"
                 "CREATE TABLE blobs(id INTEGER PRIMARY KEY, area BLOB NOT NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db_, "INSERT INTO blobs(area) VALUES(?1)", -1, &insert_, nullptr);
  }
  void insert(std::span<const unsigned char> area) {
    if (!open_) {
      sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
      batch_ = Clock::now();
      open_ = true;
    }
    sqlite3_bind_blob(insert_, 1, area.data(), static_cast<int>(area.size()), SQLITE_STATIC);
    sqlite3_step(insert_);
    sqlite3_reset(insert_);
    if (Clock::now() - batch_ >= std::chrono::milliseconds(kBatchMs)) {
      sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      open_ = false;
    }
  }
  // Commits and closes; the bytes on disk once the log is checkpointed.
  uint64_t close() {
    if (open_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_finalize(insert_);
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    const uint64_t bytes = file_bytes(path_);
    std::filesystem::remove(path_);
    return bytes;
  }

 private:
  std::string path_;
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *insert_ = nullptr;
  Clock::time_point batch_;
  bool open_ = false;
};

// Records the feed into a new store and the same areas as bare blobs, frame by frame in turn,
// each side timed on its own: a machine that gets busier during the run slows both alike.
void record_store() {
  const std::string path = store_path();
  std::filesystem::remove(path);
  std::filesystem::remove(path + "-wal");
  SceneHistory *h = scene_history_open(path.c_str(), SCENE_HISTORY_RECORD, nullptr, 0);
  const SceneHistorySettings settings{kBatchMs, 0, 0};
  scene_history_configure(h, &settings);
  BareBlobs blobs(work_dir + "/blobs.db");
  Feed feed(typical_scene());
  Clock::duration ours{}, theirs{};
  for (uint64_t i = 0; i < frames_per_run; ++i) {
    const Scene *scene = feed.next(i);
    const auto t0 = Clock::now();
    if (scene_history_record(h, "cam1", scene) != 0) {
      std::fprintf(stderr, "scene_bench_history: %s\n", scene_history_message(h));
      std::exit(1);
    }
    const auto t1 = Clock::now();
    blobs.insert(feed.area());
    theirs += Clock::now() - t1;
    ours += t1 - t0;
  }
  auto t0 = Clock::now();
  scene_history_close(h);
  ours += Clock::now() - t0;
  t0 = Clock::now();
  const uint64_t blob_bytes = blobs.close();
  theirs += Clock::now() - t0;
  // Bytes on disk once the log is checkpointed into the database.
  sqlite3 *db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  results.bytes_per_object = static_cast<double>(file_bytes(path)) / (8.0 * frames_per_run);
  results.blob_bytes_per_frame = static_cast<double>(blob_bytes) / frames_per_run;
  results.record_rate = frames_per_run / std::chrono::duration<double>(ours).count();
  results.blob_rate = frames_per_run / std::chrono::duration<double>(theirs).count();
  store_recorded = true;
}

void BM_History_RecordAgainstBareBlobs(benchmark::State &state) {
  for (auto _ : state) record_store();
  state.counters["frames_per_s"] = results.record_rate;
  state.counters["blobs_per_s"] = results.blob_rate;
  state.counters["bytes_per_object"] = results.bytes_per_object;
}

// The search: Humans of likelihood 0.7 or more in a 20 x 20 square of the picture, over ten minutes
// in the middle of the recording (or the whole of a shorter one).
SceneHistoryFilter search() {
  SceneHistoryFilter f{};
  f.fields = SCENE_HISTORY_FROM | SCENE_HISTORY_TO | SCENE_HISTORY_REGION | SCENE_HISTORY_CLASS;
  const uint64_t span = frames_per_run * 1000 / 30;
  f.from = kStart + (span > kWindow ? (span - kWindow) / 2 : 0);
  f.to = f.from + kWindow;
  f.x = 40, f.y = 40, f.width = 20, f.height = 20;
  f.class_type = "Human";
  f.min_likelihood = 0.7f;
  return f;
}

void ensure_store() {
  if (!store_recorded) record_store();
}

void BM_History_RegionClassQuery(benchmark::State &state) {
  ensure_store();
  SceneHistory *h = scene_history_open(store_path().c_str(), SCENE_HISTORY_READ, nullptr, 0);
  const SceneHistoryFilter f = search();
  int64_t frames = 0;
  for (auto _ : state) {
    frames = scene_history_count(h, &f);
    benchmark::DoNotOptimize(frames);
  }
  scene_history_close(h);
  results.query_frames = frames;
  state.counters["frames"] = static_cast<double>(frames);
}

// The same question answered by reading every object entry of the store, as without its
// indexes: each segment's entries unpacked and checked against the same exact bounds.
void BM_History_RegionClassScan(benchmark::State &state) {
  ensure_store();
  sqlite3 *db = nullptr;
  sqlite3_open_v2(store_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt *scan = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT frac_bits, t0, frame0, entries, (SELECT id FROM classes WHERE"
                     " type = ?1) FROM segments",
                     -1, &scan, nullptr);
  const SceneHistoryFilter f = search();
  int64_t frames = 0;
  std::vector<int64_t> found;
  for (auto _ : state) {
    found.clear();
    sqlite3_bind_text(scan, 1, f.class_type, -1, SQLITE_STATIC);
    while (sqlite3_step(scan) == SQLITE_ROW) {
      const double scale = std::ldexp(1.0, -static_cast<int>(sqlite3_column_int64(scan, 0)));
      const int64_t t0 = sqlite3_column_int64(scan, 1), frame0 = sqlite3_column_int64(scan, 2);
      const auto *bytes = static_cast<const unsigned char *>(sqlite3_column_blob(scan, 3));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(scan, 3));
      const int64_t cls = sqlite3_column_int64(scan, 4);
      libscene::history::EntryReader reader({bytes, size}, frame0, t0);
      for (libscene::history::Entry e; reader.next(e);) {
        if (e.time < static_cast<int64_t>(f.from) || e.time >= static_cast<int64_t>(f.to) ||
            !(e.flags & libscene::history::kEntryClass) || e.cls != cls ||
            e.likelihood < f.min_likelihood || !(e.flags & libscene::history::kEntryBox)) {
          continue;
        }
        const double x0 = e.box.x * scale, x1 = (e.box.x + e.box.width) * scale;
        const double y0 = e.box.y * scale, y1 = (e.box.y + e.box.height) * scale;
        if (x0 <= f.x + f.width && x1 >= f.x && y0 <= f.y + f.height && y1 >= f.y) {
          found.push_back(e.frame);
        }
      }
    }
    sqlite3_reset(scan);
    std::sort(found.begin(), found.end());
    frames = std::unique(found.begin(), found.end()) - found.begin();
    benchmark::DoNotOptimize(frames);
  }
  sqlite3_finalize(scan);
  sqlite3_close(db);
  results.scan_frames = frames;
  state.counters["frames"] = static_cast<double>(frames);
}

// Times from the runs' own reports (mean real time per iteration, in seconds).
class Capture : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.benchmark_name();
      if (name.find("RegionClassQuery") != std::string::npos) results.query_s = seconds;
      if (name.find("RegionClassScan") != std::string::npos) results.scan_s = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_table() {
  std::printf("\nhistory: %llu frames of the typical scene (8 objects) at 30 frames per second\n",
              static_cast<unsigned long long>(frames_per_run));
  if (results.record_rate > 0 && results.blob_rate > 0) {
    std::printf(
        "  record        %10.0f frames/s   bare blobs %10.0f frames/s   ratio %.2f"
        "  (goal 0.5 or more)\n",
        results.record_rate, results.blob_rate, results.record_rate / results.blob_rate);
  }
  if (results.bytes_per_object > 0) {
    std::printf("  on disk       %10.1f bytes/object (bare blobs %.1f bytes/object)\n",
                results.bytes_per_object, results.blob_bytes_per_frame / 8);
  }
  if (results.query_s > 0 && results.scan_s > 0) {
    std::printf(
        "  region+class  %10.3f ms indexed  %10.3f ms scan   ratio %.0f  (goal 100 or"
        " more; %lld frames found, scan %lld)\n",
        results.query_s * 1e3, results.scan_s * 1e3, results.scan_s / results.query_s,
        static_cast<long long>(results.query_frames), static_cast<long long>(results.scan_frames));
  }
  if (results.query_frames >= 0 && results.scan_frames >= 0 &&
      results.query_frames != results.scan_frames) {
    std::printf("  the search and the scan disagree\n");
  }
}

}  // namespace

BENCHMARK(BM_History_RecordAgainstBareBlobs)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_History_RegionClassQuery)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_History_RegionClassScan)->Unit(benchmark::kMillisecond)->Iterations(3);

int main(int argc, char **argv) {
  std::vector<char *> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      frames_per_run = std::strtoull(argv[i] + 9, nullptr, 10);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (frames_per_run == 0 || !typical_scene()) {
    std::fprintf(stderr, "scene_bench_history: no frames, or no %s/typical.xml\n",
                 LIBSCENE_BENCH_DOCS);
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "scene_bench_history-XXXXXX");
  if (!mkdtemp(dir.data())) return 2;
  work_dir = dir;
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  Capture reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(work_dir);
  print_table();
  const bool agree = results.query_frames < 0 || results.scan_frames < 0 ||
                     results.query_frames == results.scan_frames;
  return agree ? 0 : 1;
}
