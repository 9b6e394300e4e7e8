// Recording: frames into the open batch, their objects into segments (one R*Tree entry per
// object per segment), the commit a batch interval after the batch opened, and retention in
// bounded steps with each commit.
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "history/store.hh"
#include "libscene/scene.h"

namespace libscene::history {
namespace {

constexpr uint64_t kBit = 1;
constexpr uint64_t kBoxBit = kBit << SCENE_PROP_BOX;
constexpr uint64_t kPolygonBit = kBit << SCENE_PROP_POLYGON;
constexpr uint64_t kVelocityBit = kBit << SCENE_PROP_VELOCITY;
constexpr uint64_t kClassesBit = kBit << SCENE_PROP_CLASSES;

// The R*Tree keeps 32-bit floats: a lower bound is rounded down and an upper one up, so the
// stored box always holds the exact one, and rows are checked against exact bounds.
float float_down(double d) {
  if (!(d > -FLT_MAX)) return -FLT_MAX;
  if (d >= FLT_MAX) return FLT_MAX;
  float f = static_cast<float>(d);
  if (static_cast<double>(f) > d) f = std::nextafter(f, -FLT_MAX);
  return f;
}
float float_up(double d) {
  if (!(d < FLT_MAX)) return FLT_MAX;
  if (d <= -FLT_MAX) return -FLT_MAX;
  float f = static_cast<float>(d);
  if (static_cast<double>(f) < d) f = std::nextafter(f, FLT_MAX);
  return f;
}

bool due(const SceneHistory &h) {
  return h.in_batch && std::chrono::steady_clock::now() - h.batch_start >=
                           std::chrono::milliseconds(h.settings.batch_ms);
}

// Stops the recording after a failed write: the open batch is rolled back, the database keeps
// every batch committed before.
void stop(SceneHistory &h, const char *what) {
  const int code = sqlite3_errcode(h.db) & 0xff;
  const std::string reason = sqlite3_errmsg(h.db);
  if (!sqlite3_get_autocommit(h.db)) sqlite3_exec(h.db, "ROLLBACK", nullptr, nullptr, nullptr);
  h.in_batch = false;
  h.segments.clear();
  h.stopped = true;
  h.stored_frames = -1;
  h.message = h.path + ": ";
  if (code == SQLITE_FULL) {
    h.message += "the disk is full";
  } else {
    h.message += what;
    h.message += " (" + reason + ")";
  }
  h.message += ": recording stopped; the batches committed before are intact";
}

bool begin_batch(SceneHistory &h) {
  if (h.in_batch) return true;
  if (sqlite3_exec(h.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    stop(h, "cannot begin a batch");
    return false;
  }
  h.in_batch = true;
  h.batch_start = std::chrono::steady_clock::now();
  h.batch_frames = 0;
  h.batch_objects = 0;
  return true;
}

// The row id of name in a table of names (sources, classes), added when new. -1 on failure.
int64_t name_id(SceneHistory &h, std::unordered_map<std::string, int64_t> &cache, Statement &find,
                Statement &insert, std::string_view name) {
  const std::string key(name);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  int64_t id = -1;
  find.bind(1, name);
  if (find.step() == SQLITE_ROW) id = find.int64(0);
  find.reset();
  if (id < 0) {
    insert.bind(1, name);
    if (insert.run() != SQLITE_DONE) return -1;
    id = sqlite3_last_insert_rowid(h.db);
  }
  cache.emplace(key, id);
  return id;
}

bool write_segment(SceneHistory &h, const Segment &s) {
  const auto t0 = static_cast<double>(s.t0 - h.time_base);
  const auto t1 = static_cast<double>(s.t1 - h.time_base);
  h.insert_segment.bind(1, s.id).bind(2, s.source).bind(3, int64_t{s.object});
  h.insert_segment.bind(4, int64_t{s.frac_bits}).bind(5, s.t0).bind(6, s.t1);
  const int64_t frame0 = s.entries.empty() ? 0 : s.entries.front().frame;
  h.packed.clear();
  EntryWriter writer(h.packed);
  for (const Entry &e : s.entries) writer.put(e, frame0, s.t0);
  h.insert_segment.bind(7, frame0).bind(8, std::span<const unsigned char>(h.packed));
  if (h.insert_segment.run() != SQLITE_DONE) return false;
  // An object without a box has no place: only searches without a region find it, through
  // the segments' own time index.
  if (!s.has_box) return true;
  // A time difference beyond 2^53 is not exact as a double; one step more outward covers it.
  h.insert_place.bind(1, s.id);
  h.insert_place.bind(2, double{float_down(std::nextafter(t0, -DBL_MAX))});
  h.insert_place.bind(3, double{float_up(std::nextafter(t1, DBL_MAX))});
  h.insert_place.bind(4, double{float_down(s.x0)}).bind(5, double{float_up(s.x1)});
  h.insert_place.bind(6, double{float_down(s.y0)}).bind(7, double{float_up(s.y1)});
  return h.insert_place.run() == SQLITE_DONE;
}

// The segment that takes the object's row of frame: the open one of that object, or a new one
// when the open one is full, spans too long, has other fraction bits or already holds a row of
// this frame (an area may repeat an id). Closed segments are written at once.
Segment *segment_for(SceneHistory &h, int64_t source, int32_t object, uint32_t frac_bits,
                     int64_t time, int64_t frame) {
  auto [it, added] = h.segments.try_emplace({source, object});
  Segment &s = it->second;
  if (!added) {
    const bool fits =
        s.frac_bits == frac_bits && s.entries.size() < static_cast<size_t>(kSegmentFrames) &&
        s.last_frame != frame && std::max(s.t1, time) - std::min(s.t0, time) <= kSegmentSpan;
    if (fits) return &s;
    if (!write_segment(h, s)) return nullptr;
  }
  s = Segment{};
  s.id = h.next_segment++;
  s.source = source;
  s.object = object;
  s.frac_bits = frac_bits;
  s.t0 = s.t1 = time;
  return &s;
}

bool insert_objects(SceneHistory &h, int64_t source, int64_t frame, int64_t time,
                    uint32_t frac_bits) {
  uint32_t position = 0;
  for (const IndexedObject &o : h.scratch) {
    Segment *s = segment_for(h, source, o.id, frac_bits, time, frame);
    if (!s) return false;
    Entry e;
    e.frame = frame;
    e.time = time;
    e.position = position++;
    if (!o.class_type.empty()) {
      e.cls = name_id(h, h.class_ids, h.find_class, h.insert_class, o.class_type);
      if (e.cls < 0) return false;
      e.flags |= kEntryClass;
      e.likelihood = o.likelihood;
    }
    if (o.has_box) {
      e.flags |= kEntryBox;
      e.box = o.box;
      const Bounds b = bounds_of(o.box, frac_bits);
      if (!s->has_box) {
        s->x0 = b.x0, s->x1 = b.x1, s->y0 = b.y0, s->y1 = b.y1;
      } else {
        s->x0 = std::min(s->x0, b.x0), s->x1 = std::max(s->x1, b.x1);
        s->y0 = std::min(s->y0, b.y0), s->y1 = std::max(s->y1, b.y1);
      }
      s->has_box = true;
    }
    s->entries.push_back(e);
    s->t0 = std::min(s->t0, time);
    s->t1 = std::max(s->t1, time);
    s->last_frame = frame;
  }
  return true;
}

// What the scene's objects carry into the index; boxes only when the stored area holds them.
void index_objects(SceneHistory &h, const Scene &scene, bool boxes) {
  h.scratch.clear();
  for (const SceneObject *o = scene.first_object; o; o = o->next) {
    IndexedObject entry;
    entry.id = o->id;
    entry.has_box = boxes && (o->valid & kBoxBit) != 0;
    entry.box = o->box;
    if ((o->valid & kClassesBit) && o->class_count > 0 && o->classes) {
      entry.class_type = o->classes[0].type;
      entry.likelihood = o->classes[0].likelihood;
    }
    h.scratch.push_back(entry);
  }
}

bool record_frame(SceneHistory &h, std::string_view source, const Scene &scene,
                  std::span<const unsigned char> area) {
  const auto time = static_cast<int64_t>(scene.time);
  if (!begin_batch(h)) return false;
  const int64_t source_id = name_id(h, h.source_ids, h.find_source, h.insert_source, source);
  if (source_id < 0) {
    stop(h, "cannot write a source");
    return false;
  }
  if (!h.have_base) {
    // R*Tree times are kept relative to the first frame's, where 32-bit floats are finest.
    h.insert_meta.bind(1, std::string_view("time_base")).bind(2, time);
    if (h.insert_meta.run() != SQLITE_DONE) {
      stop(h, "cannot write");
      return false;
    }
    h.have_base = true;
    h.time_base = time;
  }
  Statement &f = h.insert_frame;
  f.bind(1, source_id).bind(2, time);
  const int32_t *values[] = {&scene.pan, &scene.tilt, &scene.zoom};
  for (int i = 0; i < 3; ++i) {
    if (scene.valid & (kBit << (SCENE_PROP_PAN + i))) {
      f.bind(3 + i, int64_t{*values[i]});
    } else {
      f.bind_null(3 + i);
    }
  }
  f.bind(6, int64_t{scene.frac_bits}).bind(7, area);
  if (f.run() != SQLITE_DONE) {
    stop(h, "cannot write a frame");
    return false;
  }
  const int64_t frame = sqlite3_last_insert_rowid(h.db);
  if (h.batch_frames == 0) h.batch_first_frame = frame;
  if (!insert_objects(h, source_id, frame, time, scene.frac_bits)) {
    stop(h, "cannot write an object");
    return false;
  }
  ++h.batch_frames;
  h.batch_objects += h.scratch.size();
  ++h.stats.frames;
  h.stats.objects += h.scratch.size();
  if (h.stored_frames >= 0) ++h.stored_frames;
  return !due(h) || commit_batch(h);
}

// Whether the handle may record; sets the message when not.
bool can_record(SceneHistory &h, const char *source) {
  if (!h.recorder) {
    h.message = h.path + ": is not open for recording";
    return false;
  }
  if (h.stopped) return false;  // the message of the failed write stays
  h.clear_message();
  const size_t n = source ? std::strlen(source) : 0;
  if (n == 0 || n > 255) {
    h.message = "a source name is 1 to 255 bytes";
    return false;
  }
  return true;
}

bool time_fits(SceneHistory &h, const Scene &scene) {
  if (scene.time <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return true;
  h.message = "a frame time of 2^63 or more is not recorded";
  return false;
}

// A single value of a statement without parameters but the ones bound; none for NULL or no row.
std::optional<int64_t> single(Statement &statement, int *rc) {
  std::optional<int64_t> value;
  *rc = statement.step();
  if (*rc == SQLITE_ROW && !statement.is_null(0)) value = statement.int64(0);
  if (*rc == SQLITE_ROW || *rc == SQLITE_DONE) *rc = SQLITE_OK;
  statement.reset();
  return value;
}

// One bounded step of retention, inside the batch's transaction: deletes at most a few times
// the batch's frames, oldest first, never of the batch itself, with the segments that only
// deleted frames held. Time < cutoff is what is deleted: by age the frames more than keep
// older than the newest, by size the oldest step of frames while the data is too large.
bool retention_step(SceneHistory &h) {
  const SceneHistorySettings &set = h.settings;
  if (set.keep == 0 && set.max_bytes == 0) return true;
  const auto step = static_cast<int64_t>(std::max<uint64_t>(256, 4 * h.batch_frames));
  int rc = SQLITE_OK;
  std::optional<int64_t> cutoff;
  if (set.keep > 0) {
    const auto newest = single(h.newest_time, &rc);
    if (newest && set.keep < static_cast<uint64_t>(*newest)) {
      cutoff = *newest - static_cast<int64_t>(set.keep);
    }
  }
  if (set.max_bytes > 0 && rc == SQLITE_OK) {
    const auto pages = single(h.page_count, &rc);
    const auto free_pages = single(h.freelist_count, &rc);
    const auto used =
        static_cast<uint64_t>((pages.value_or(0) - free_pages.value_or(0)) * h.page_size);
    if (rc == SQLITE_OK && used > set.max_bytes) {
      h.nth_oldest.bind(1, h.batch_first_frame).bind(2, step);
      if (const auto t = single(h.nth_oldest, &rc)) cutoff = std::max(cutoff.value_or(*t), *t + 1);
    }
  }
  if (rc != SQLITE_OK) return false;
  if (!cutoff) return true;
  h.delete_frames.bind(1, *cutoff).bind(2, h.batch_first_frame).bind(3, step);
  if (h.delete_frames.run() != SQLITE_DONE) return false;
  const int64_t deleted = sqlite3_changes64(h.db);
  h.stats.deleted += static_cast<uint64_t>(deleted);
  if (h.stored_frames >= 0) h.stored_frames -= deleted;
  // Segments go once every frame they index is gone: all frames before the oldest one left.
  const int64_t done = std::min(*cutoff, single(h.oldest_time, &rc).value_or(*cutoff));
  if (rc != SQLITE_OK) return false;
  // A batch adds at most one segment per object entry: four times that keeps up as well.
  const auto segment_step = static_cast<int64_t>(std::max<uint64_t>(1024, 4 * h.batch_objects));
  std::vector<int64_t> ids;
  h.old_segments.bind(1, done).bind(2, segment_step);
  while ((rc = h.old_segments.step()) == SQLITE_ROW) ids.push_back(h.old_segments.int64(0));
  h.old_segments.reset();
  if (rc != SQLITE_DONE) return false;
  for (const int64_t id : ids) {
    for (Statement *s : {&h.delete_place, &h.delete_segment}) {
      if (s->bind(1, id).run() != SQLITE_DONE) return false;
    }
  }
  return true;
}

}  // namespace

bool commit_batch(SceneHistory &h) {
  if (!h.in_batch) return true;
  for (const auto &[key, segment] : h.segments) {
    if (!write_segment(h, segment)) {
      stop(h, "cannot write an object");
      return false;
    }
  }
  h.segments.clear();
  if (!retention_step(h)) {
    stop(h, "cannot delete old frames");
    return false;
  }
  if (sqlite3_exec(h.db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
    stop(h, "cannot commit");
    return false;
  }
  h.in_batch = false;
  ++h.stats.batches;
  return true;
}

}  // namespace libscene::history

using libscene::history::can_record;
using libscene::history::index_objects;
using libscene::history::kBoxBit;
using libscene::history::kPolygonBit;
using libscene::history::kVelocityBit;
using libscene::history::record_frame;
using libscene::history::time_fits;

extern "C" {

SCENE_API int32_t scene_history_record(SceneHistory *history, const char *source,
                                       const Scene *scene) noexcept {
  if (!history) return -1;
  try {
    if (!can_record(*history, source)) return -1;
    if (!scene || !time_fits(*history, *scene)) {
      if (!scene) history->message = "no scene";
      return -1;
    }
    // The area holds a property for all objects or for none: those that every object holds.
    uint64_t all = kBoxBit | kPolygonBit | kVelocityBit;
    for (const SceneObject *o = scene->first_object; o; o = o->next) all &= o->valid;
    const uint32_t size = scene_get_size(scene);
    history->area.resize(size);
    const uint32_t flags = ((all & kBoxBit) ? SCENE_AREA_BOX : 0u) |
                           ((all & kPolygonBit) ? SCENE_AREA_POLYGON : 0u) |
                           ((all & kVelocityBit) ? SCENE_AREA_VELOCITY : 0u) | SCENE_AREA_CLASSES;
    if (size == 0 || scene_copy_to_area_flags(scene, history->area.data(), flags) != 0) {
      history->message = "the scene has no area form";
      return -1;
    }
    const int64_t length = scene_area_length(history->area.data(), size);
    index_objects(*history, *scene, (all & kBoxBit) != 0);
    return record_frame(*history, source, *scene,
                        {history->area.data(), static_cast<size_t>(length)})
               ? 0
               : -1;
  } catch (...) {
    history->message = "out of memory";
    return -1;
  }
}

SCENE_API int32_t scene_history_record_area(SceneHistory *history, const char *source,
                                            const void *area, size_t size) noexcept {
  if (!history) return -1;
  try {
    if (!can_record(*history, source)) return -1;
    const int64_t length = area ? scene_area_length(area, size) : -1;
    libscene::history::SceneHandle scene(
        length < 0 ? nullptr : scene_copy_from_area_sized(area, static_cast<size_t>(length)));
    if (!scene) {
      history->message = "the bytes hold no complete scene area";
      return -1;
    }
    if (!time_fits(*history, *scene)) return -1;
    index_objects(*history, *scene, true);
    return record_frame(*history, source, *scene,
                        {static_cast<const unsigned char *>(area), static_cast<size_t>(length)})
               ? 0
               : -1;
  } catch (...) {
    history->message = "out of memory";
    return -1;
  }
}

SCENE_API int32_t scene_history_flush(SceneHistory *history) noexcept {
  if (!history || history->stopped) return -1;
  try {
    return libscene::history::commit_batch(*history) ? 0 : -1;
  } catch (...) {
    history->message = "out of memory";
    return -1;
  }
}

SCENE_API int32_t scene_history_flush_due(SceneHistory *history) noexcept {
  if (!history || history->stopped) return -1;
  return libscene::history::due(*history) ? scene_history_flush(history) : 0;
}

}  // extern "C"
