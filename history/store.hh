// The history store's handle and what its three parts (store.cc: opening and the schema,
// record.cc: batches and retention, query.cc: searches) share.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "history/entries.hh"
#include "history/sql.hh"
#include "libscene/history.h"

struct SceneHistory;

namespace libscene::history {

// The recorder's segment rules, also kept in the meta table so that a reader never assumes
// them: a segment is one object of one source over at most kSegmentFrames frames and at most
// kSegmentSpan time units, and gets one R*Tree entry.
inline constexpr int64_t kSegmentSpan = 2000;
inline constexpr int64_t kSegmentFrames = 64;
// The application_id of a history database ("SCNH").
inline constexpr int32_t kApplicationId = 0x53434E48;

// An object of one source that the open batch has seen, with the extent of its rows so far.
struct Segment {
  int64_t id = 0;
  int64_t source = 0;
  int32_t object = 0;
  uint32_t frac_bits = 0;
  int64_t t0 = 0, t1 = 0;
  int64_t last_frame = 0;
  bool has_box = false;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  std::vector<Entry> entries;
};

// What a frame carries into the index: one entry per object, in the scene's order.
struct IndexedObject {
  int32_t id = 0;
  bool has_box = false;
  SceneBox box{};
  std::string_view class_type;  // empty: none
  float likelihood = 0;
};

struct SceneUnref {
  void operator()(::Scene *scene) const noexcept { scene_unref(scene); }
};
using SceneHandle = std::unique_ptr<::Scene, SceneUnref>;

// A box as real bounds, its corners put in order.
struct Bounds {
  double x0, x1, y0, y1;
};
Bounds bounds_of(const SceneBox &box, uint32_t frac_bits) noexcept;

// The meta table's value of key; none when it has none or cannot be read.
std::optional<int64_t> meta_value(sqlite3 *db, const char *key) noexcept;

// Commits the open batch with a retention step (record.cc). false with the recording stopped
// and the message set.
bool commit_batch(SceneHistory &h);

}  // namespace libscene::history

struct SceneHistory {
  sqlite3 *db = nullptr;
  std::string path;
  std::string message;
  bool recorder = false;
  int lock_fd = -1;
  // Recording stopped after a failed write; every later recording call repeats the message.
  bool stopped = false;
  SceneHistorySettings settings{1000, 0, 0};
  SceneHistoryStats stats{};
  int64_t stored_frames = -1;  // the recorder's count of the table, once counted

  // The recorder's statements, prepared once.
  libscene::history::Statement insert_frame, insert_segment, insert_place, find_source,
      insert_source, find_class, insert_class, insert_meta;
  // Retention's.
  libscene::history::Statement newest_time, oldest_time, nth_oldest, delete_frames, old_segments,
      delete_place, delete_segment, page_count, freelist_count;
  int64_t page_size = 4096;
  std::unordered_map<std::string, int64_t> source_ids;
  std::unordered_map<std::string, int64_t> class_ids;

  // The open batch.
  bool in_batch = false;
  std::chrono::steady_clock::time_point batch_start;
  int64_t batch_first_frame = 0;
  uint64_t batch_frames = 0;
  uint64_t batch_objects = 0;
  std::map<std::pair<int64_t, int32_t>, libscene::history::Segment> segments;
  int64_t next_segment = 1;
  bool have_base = false;
  int64_t time_base = 0;

  std::vector<libscene::history::IndexedObject> scratch;
  std::vector<unsigned char> area, packed;

  // Sets the message from SQLite's last error on the handle: "PATH: what (SQLite's words)".
  void fail(std::string_view what);
  void clear_message() { message.clear(); }
};
