// Queries. Without an object filter, frames come straight from the time index in chunks. With
// one, the range is walked in windows of time: in each, the candidate segments come from the
// R*Tree (a region), the object index (an id) or the segments' time index (a class alone); their
// rows are checked against the exact bounds, sorted by time and handed out frame by frame. The
// windows widen while they find little and narrow when they find much, so the first answer of a
// long range comes at once and no window holds more than a few thousand rows.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "history/store.hh"

namespace libscene::history {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kChunk = 256;
constexpr int64_t kFirstWindow = 1024;
constexpr size_t kManyHits = 4096;

int64_t add_sat(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? (b > 0 ? kMax : kMin) : r;
}

// a - b as a double no larger (down) or no smaller (up) than the exact difference.
double difference_down(int64_t a, int64_t b) {
  const double d = static_cast<double>(a) - static_cast<double>(b);
  return std::nextafter(std::nextafter(d, -DBL_MAX), -DBL_MAX);
}
double difference_up(int64_t a, int64_t b) {
  const double d = static_cast<double>(a) - static_cast<double>(b);
  return std::nextafter(std::nextafter(d, DBL_MAX), DBL_MAX);
}

// One matching object row.
struct Hit {
  int64_t time;
  int64_t frame;
  int64_t position;
  int32_t object;
  int64_t cls;  // -1: none
  float likelihood;
  bool has_box;
  SceneBox box;
};

enum class Path {
  kFrames,
  kPlaces,
  kObject,
  kSegments
};

}  // namespace
}  // namespace libscene::history

using libscene::history::Hit;
using libscene::history::Path;
using libscene::history::Statement;

struct SceneHistoryQuery {
  SceneHistory *h = nullptr;
  SceneHistoryFilter filter{};
  std::string source_name, class_name;
  Path path = Path::kFrames;
  bool finished = false;
  int64_t lo = 0, hi = -1;  // the range still to look at, both included
  int64_t source_id = -1, class_id = -1;

  Statement frames, candidates, frame, source_of, class_of;
  // The frames path: the key after which the next chunk starts, and rows left in this chunk.
  int64_t after_time = 0, after_id = -1, chunk_rows = 0;
  bool chunk_open = false;
  // The windows path; reading: the query holds its own read transaction.
  int64_t window = libscene::history::kFirstWindow;
  bool reading = false;
  std::vector<Hit> hits;
  size_t next_hit = 0;

  // What the current match points to.
  std::vector<unsigned char> area;
  std::vector<SceneHistoryObject> objects;
  libscene::history::SceneHandle scene;  // the frames path's decoded frame, for class types
  std::map<int64_t, std::string> sources, classes;

  bool fail(const char *what) {
    h->fail(what);
    return false;
  }
  ~SceneHistoryQuery() {
    // Statements end before the transaction they read in.
    for (Statement *s : {&frames, &candidates, &frame, &source_of, &class_of}) *s = Statement();
    if (reading) sqlite3_exec(h->db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

namespace libscene::history {
namespace {

// A name from a table of names by id, cached; "" when it has none.
const std::string &name_of(std::map<int64_t, std::string> &cache, Statement &statement,
                           int64_t id) {
  auto [it, added] = cache.try_emplace(id);
  if (added) {
    statement.bind(1, id);
    if (statement.step() == SQLITE_ROW) it->second = statement.text(0);
    statement.reset();
  }
  return it->second;
}

// The id of a name, -1 when the table has none (then nothing can match).
int64_t id_of(sqlite3 *db, const char *sql, const std::string &name, int *rc) {
  Statement statement;
  *rc = statement.prepare(db, sql, false);
  if (*rc != SQLITE_OK) return -1;
  statement.bind(1, std::string_view(name));
  *rc = statement.step();
  const int64_t id = *rc == SQLITE_ROW ? statement.int64(0) : -1;
  if (*rc == SQLITE_ROW || *rc == SQLITE_DONE) *rc = SQLITE_OK;
  return id;
}

bool prepare(SceneHistoryQuery &q) {
  sqlite3 *db = q.h->db;
  const uint32_t f = q.filter.fields;
  const bool by_object = (f & (SCENE_HISTORY_REGION | SCENE_HISTORY_CLASS | SCENE_HISTORY_ID)) != 0;
  q.path = !by_object                   ? Path::kFrames
           : (f & SCENE_HISTORY_ID)     ? Path::kObject
           : (f & SCENE_HISTORY_REGION) ? Path::kPlaces
                                        : Path::kSegments;
  int rc = SQLITE_OK;
  if (f & SCENE_HISTORY_SOURCE) {
    q.source_id = id_of(db, "SELECT id FROM sources WHERE name = ?1", q.source_name, &rc);
    if (q.source_id < 0) q.finished = true;
  }
  if ((f & SCENE_HISTORY_CLASS) && rc == SQLITE_OK) {
    q.class_id = id_of(db, "SELECT id FROM classes WHERE type = ?1", q.class_name, &rc);
    if (q.class_id < 0) q.finished = true;
  }
  if (rc != SQLITE_OK) return q.fail("cannot read");
  // Read each time: a reader may have opened the database before its first frame came.
  if (const auto base = meta_value(db, "time_base")) q.h->time_base = *base;

  // The range, both ends included, cut to the times the database holds.
  int64_t lo = 0, hi = kMax;
  if (f & SCENE_HISTORY_FROM)
    lo = q.filter.from > uint64_t{kMax} ? kMax : static_cast<int64_t>(q.filter.from);
  if (f & SCENE_HISTORY_TO) {
    if (q.filter.to == 0) q.finished = true;
    hi = q.filter.to - 1 > uint64_t{kMax} ? kMax : static_cast<int64_t>(q.filter.to - 1);
  }
  Statement extent;
  // Two subqueries: min() and max() side by side would scan the index instead of reading its
  // ends.
  if (extent.prepare(db, "SELECT (SELECT min(time) FROM frames), (SELECT max(time) FROM frames)",
                     false) != SQLITE_OK ||
      extent.step() != SQLITE_ROW) {
    return q.fail("cannot read");
  }
  if (extent.is_null(0)) {
    q.finished = true;
  } else {
    lo = std::max(lo, extent.int64(0));
    hi = std::min(hi, extent.int64(1));
  }
  if (lo > hi) q.finished = true;
  q.lo = lo;
  q.hi = hi;
  q.after_time = lo;

  struct Text {
    Statement SceneHistoryQuery::*statement;
    const char *sql;
  };
  // One time index serves every source: a source's frames are picked from it (an index per
  // source and time cost a tenth of the recording rate).
  const char *frames_sql =
      (f & SCENE_HISTORY_SOURCE)
          ? "SELECT id, source, time, frac_bits, area FROM frames INDEXED BY frames_time"
            " WHERE time <= ?2 AND (time, id) > (?1, ?3) AND source = ?4 ORDER BY time, id"
            " LIMIT 256"
          : "SELECT id, source, time, frac_bits, area FROM frames"
            " WHERE time <= ?2 AND (time, id) > (?1, ?3) ORDER BY time, id LIMIT 256";
  const char *candidates_sql =
      q.path == Path::kPlaces
          // CROSS JOIN keeps the R*Tree outside: the planner would otherwise walk the
          // segments by time and look each place up.
          ? "SELECT s.source, s.object, s.frac_bits, s.t0, s.frame0, s.entries FROM places p"
            " CROSS JOIN segments s ON s.id = p.id WHERE p.t0 <= ?1 AND p.t1 >= ?2 AND p.x0 <= ?3"
            " AND p.x1 >= ?4 AND p.y0 <= ?5 AND p.y1 >= ?6 AND s.t0 <= ?7 AND s.t1 >= ?8"
          : q.path == Path::kObject
                ? "SELECT source, object, frac_bits, t0, frame0, entries FROM segments"
                  " WHERE object = ?1 AND t0 >= ?2 AND t0 <= ?3 AND t1 >= ?4"
                : "SELECT source, object, frac_bits, t0, frame0, entries FROM segments"
                  " WHERE t1 >= ?1 AND t1 <= ?2 AND t0 <= ?3";
  const Text texts[] = {
      {&SceneHistoryQuery::frames, frames_sql},
      {&SceneHistoryQuery::candidates, candidates_sql},
      {&SceneHistoryQuery::frame,
       (f & SCENE_HISTORY_NO_AREA)
           ? "SELECT source, time, frac_bits FROM frames WHERE id = ?1"
           : "SELECT source, time, frac_bits, area FROM frames WHERE id = ?1"},
      {&SceneHistoryQuery::source_of, "SELECT name FROM sources WHERE id = ?1"},
      {&SceneHistoryQuery::class_of, "SELECT type FROM classes WHERE id = ?1"},
  };
  for (const Text &t : texts) {
    if ((q.*t.statement).prepare(db, t.sql, false) != SQLITE_OK) return q.fail("cannot query");
  }
  return true;
}

bool overlaps(const SceneHistoryFilter &f, const SceneBox &box, uint32_t frac_bits) {
  const Bounds b = bounds_of(box, frac_bits);
  const double x0 = std::min(f.x, f.x + f.width), x1 = std::max(f.x, f.x + f.width);
  const double y0 = std::min(f.y, f.y + f.height), y1 = std::max(f.y, f.y + f.height);
  return b.x0 <= x1 && x0 <= b.x1 && b.y0 <= y1 && y0 <= b.y1;
}

void bind_candidates(SceneHistoryQuery &q, int64_t a, int64_t b) {
  Statement &c = q.candidates;
  const SceneHistoryFilter &f = q.filter;
  switch (q.path) {
    case Path::kPlaces: {
      const double x0 = std::min(f.x, f.x + f.width), x1 = std::max(f.x, f.x + f.width);
      const double y0 = std::min(f.y, f.y + f.height), y1 = std::max(f.y, f.y + f.height);
      c.bind(1, difference_up(b, q.h->time_base)).bind(2, difference_down(a, q.h->time_base));
      c.bind(3, x1).bind(4, x0).bind(5, y1).bind(6, y0).bind(7, b).bind(8, a);
      break;
    }
    case Path::kObject:
      c.bind(1, int64_t{f.id}).bind(2, add_sat(a, -kSegmentSpan)).bind(3, b).bind(4, a);
      break;
    default: c.bind(1, a).bind(2, add_sat(b, kSegmentSpan)).bind(3, b); break;
  }
}

// The matching rows of the window [a, b], sorted by time, frame and place in the frame.
bool collect(SceneHistoryQuery &q, int64_t a, int64_t b) {
  q.hits.clear();
  q.next_hit = 0;
  const SceneHistoryFilter &f = q.filter;
  const uint32_t fields = f.fields;
  bind_candidates(q, a, b);
  int rc = 0;
  while ((rc = q.candidates.step()) == SQLITE_ROW) {
    const Statement &c = q.candidates;
    const auto object = static_cast<int32_t>(c.int64(1));
    const auto frac_bits = static_cast<uint32_t>(c.int64(2));
    if ((fields & SCENE_HISTORY_SOURCE) && c.int64(0) != q.source_id) continue;
    if ((fields & SCENE_HISTORY_ID) && object != f.id) continue;
    const std::span<const unsigned char> entries = c.blob(5);
    const int64_t t0 = c.int64(3), frame0 = c.int64(4);
    EntryReader reader(entries, frame0, t0);
    for (Entry e; reader.next(e);) {
      if (e.time < a || e.time > b) continue;
      const bool has_box = (e.flags & kEntryBox) != 0;
      const bool has_class = (e.flags & kEntryClass) != 0;
      if ((fields & SCENE_HISTORY_CLASS) &&
          (!has_class || e.cls != q.class_id || !(e.likelihood >= f.min_likelihood))) {
        continue;
      }
      if ((fields & SCENE_HISTORY_REGION) && !(has_box && overlaps(f, e.box, frac_bits))) {
        continue;
      }
      q.hits.push_back({e.time, e.frame, e.position, object, has_class ? e.cls : -1, e.likelihood,
                        has_box, e.box});
    }
  }
  q.candidates.reset();
  if (rc != SQLITE_DONE) return q.fail("cannot query");
  std::sort(q.hits.begin(), q.hits.end(), [](const Hit &x, const Hit &y) {
    return std::tie(x.time, x.frame, x.position) < std::tie(y.time, y.frame, y.position);
  });
  return true;
}

void set_match(SceneHistoryQuery &q, SceneHistoryMatch &m, int64_t frame, int64_t source,
               int64_t time, uint32_t frac_bits, std::span<const unsigned char> area) {
  m.frame = frame;
  m.source = name_of(q.sources, q.source_of, source).c_str();
  m.time = static_cast<uint64_t>(time);
  m.frac_bits = frac_bits;
  if (q.filter.fields & SCENE_HISTORY_NO_AREA) {
    m.area = nullptr;
    m.area_size = 0;
  } else {
    q.area.assign(area.begin(), area.end());
    m.area = q.area.data();
    m.area_size = q.area.size();
  }
  m.object_count = static_cast<int32_t>(q.objects.size());
  m.objects = q.objects.empty() ? nullptr : q.objects.data();
}

// The next frame of the frames path; its objects are those of its area.
int32_t next_frame(SceneHistoryQuery &q, SceneHistoryMatch &m) {
  Statement &s = q.frames;
  for (;;) {
    if (!q.chunk_open) {
      s.bind(1, q.after_time).bind(2, q.hi).bind(3, q.after_id);
      if (q.filter.fields & SCENE_HISTORY_SOURCE) s.bind(4, q.source_id);
      q.chunk_open = true;
      q.chunk_rows = 0;
    }
    const int rc = s.step();
    if (rc == SQLITE_DONE) {
      // A short chunk was the last; a full one is followed by a fresh statement, so that no
      // read transaction outlives a chunk and the recorder's log can be checkpointed.
      s.reset();
      q.chunk_open = false;
      if (q.chunk_rows < kChunk) {
        q.finished = true;
        return 0;
      }
      continue;
    }
    if (rc != SQLITE_ROW) {
      s.reset();
      return q.fail("cannot query") ? 0 : -1;
    }
    ++q.chunk_rows;
    q.after_id = s.int64(0);
    q.after_time = s.int64(2);
    const auto blob = s.blob(4);
    q.objects.clear();
    q.scene.reset(scene_copy_from_area_sized(blob.data(), blob.size()));
    for (const SceneObject *o = q.scene ? q.scene->first_object : nullptr; o; o = o->next) {
      SceneHistoryObject object{};
      object.id = o->id;
      object.has_box = (o->valid & (uint64_t{1} << SCENE_PROP_BOX)) != 0;
      if (object.has_box) object.box = o->box;
      if ((o->valid & (uint64_t{1} << SCENE_PROP_CLASSES)) && o->class_count > 0 && o->classes) {
        object.class_type = o->classes[0].type;
        object.likelihood = o->classes[0].likelihood;
      }
      q.objects.push_back(object);
    }
    set_match(q, m, q.after_id, s.int64(1), q.after_time, static_cast<uint32_t>(s.int64(3)), blob);
    return 1;
  }
}

// The next frame of the windows path.
int32_t next_window_frame(SceneHistoryQuery &q, SceneHistoryMatch &m) {
  for (;;) {
    while (q.next_hit == q.hits.size()) {
      // A window is read in one read transaction: one lock for all its statements, none held
      // from one window to the next.
      if (q.reading) {
        sqlite3_exec(q.h->db, "COMMIT", nullptr, nullptr, nullptr);
        q.reading = false;
      }
      if (q.finished) return 0;
      // Not on a recorder's handle, whose next batch would find the transaction open.
      if (!q.h->recorder && sqlite3_get_autocommit(q.h->db)) {
        q.reading = sqlite3_exec(q.h->db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      }
      const int64_t b = q.hi - q.lo < q.window ? q.hi : q.lo + q.window - 1;
      if (!collect(q, q.lo, b)) return -1;
      if (b == q.hi) {
        q.finished = true;
      } else {
        q.lo = b + 1;
      }
      if (q.hits.size() < kManyHits / 4) {
        q.window = q.window > kMax / 4 ? kMax : q.window * 4;
      } else if (q.hits.size() > kManyHits) {
        q.window = std::max<int64_t>(1, q.window / 2);
      }
    }
    const Hit &first = q.hits[q.next_hit];
    size_t end = q.next_hit;
    while (end < q.hits.size() && q.hits[end].frame == first.frame) ++end;
    Statement &f = q.frame;
    f.bind(1, first.frame);
    const int rc = f.step();
    if (rc == SQLITE_ROW) {
      q.objects.clear();
      for (size_t i = q.next_hit; i < end; ++i) {
        const Hit &hit = q.hits[i];
        SceneHistoryObject object{};
        object.id = hit.object;
        object.has_box = hit.has_box;
        object.box = hit.box;
        if (hit.cls >= 0) {
          object.class_type = name_of(q.classes, q.class_of, hit.cls).c_str();
          object.likelihood = hit.likelihood;
        }
        q.objects.push_back(object);
      }
      set_match(
          q, m, first.frame, f.int64(0), f.int64(1), static_cast<uint32_t>(f.int64(2)),
          (q.filter.fields & SCENE_HISTORY_NO_AREA) ? std::span<const unsigned char>() : f.blob(3));
    }
    f.reset();
    q.next_hit = end;
    if (rc == SQLITE_ROW) return 1;
    // A frame that retention deleted after its rows were read is no longer an answer.
    if (rc != SQLITE_DONE) return q.fail("cannot query") ? 0 : -1;
  }
}

}  // namespace
}  // namespace libscene::history

extern "C" {

SCENE_API SceneHistoryQuery *scene_history_query(SceneHistory *history,
                                                 const SceneHistoryFilter *filter) noexcept {
  if (!history) return nullptr;
  try {
    history->clear_message();
    auto q = std::make_unique<SceneHistoryQuery>();
    q->h = history;
    if (filter) {
      q->filter = *filter;
      if ((filter->fields & SCENE_HISTORY_SOURCE) && filter->source)
        q->source_name = filter->source;
      if ((filter->fields & SCENE_HISTORY_CLASS) && filter->class_type) {
        q->class_name = filter->class_type;
      }
      // Borrowed strings are not kept: the query holds its own copies.
      q->filter.source = nullptr;
      q->filter.class_type = nullptr;
    }
    if (!libscene::history::prepare(*q)) return nullptr;
    return q.release();
  } catch (...) {
    history->message = "out of memory";
    return nullptr;
  }
}

SCENE_API int32_t scene_history_next(SceneHistoryQuery *query, SceneHistoryMatch *match) noexcept {
  if (!query || !match) return -1;
  try {
    if (query->path == Path::kFrames) {
      return query->finished ? 0 : libscene::history::next_frame(*query, *match);
    }
    return libscene::history::next_window_frame(*query, *match);
  } catch (...) {
    query->h->message = "out of memory";
    return -1;
  }
}

SCENE_API void scene_history_query_free(SceneHistoryQuery *query) noexcept { delete query; }

SCENE_API int32_t scene_history_last_time(SceneHistory *history, const char *source,
                                          uint64_t *time) noexcept {
  if (!history || !source || !time) return -1;
  // Backwards along the time index to the first frame of the source: at once for a source that
  // was recording lately.
  Statement s;
  if (s.prepare(history->db,
                "SELECT f.time FROM frames f INDEXED BY frames_time WHERE f.source ="
                " (SELECT id FROM sources WHERE name = ?1) ORDER BY f.time DESC LIMIT 1",
                false) != SQLITE_OK) {
    history->fail("cannot query");
    return -1;
  }
  s.bind(1, std::string_view(source));
  const int rc = s.step();
  if (rc == SQLITE_ROW) *time = static_cast<uint64_t>(s.int64(0));
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    history->fail("cannot query");
    return -1;
  }
  return rc == SQLITE_ROW ? 1 : 0;
}

SCENE_API int64_t scene_history_count(SceneHistory *history,
                                      const SceneHistoryFilter *filter) noexcept {
  SceneHistoryFilter f{};
  if (filter) f = *filter;
  f.fields |= SCENE_HISTORY_NO_AREA;
  std::unique_ptr<SceneHistoryQuery, decltype(&scene_history_query_free)> q(
      scene_history_query(history, &f), &scene_history_query_free);
  if (!q) return -1;
  if (q->finished) return 0;
  if (q->path == Path::kFrames) {
    Statement s;
    const bool by_source = (f.fields & SCENE_HISTORY_SOURCE) != 0;
    if (s.prepare(history->db,
                  by_source ? "SELECT count(*) FROM frames WHERE time >= ?1 AND time <= ?2"
                              " AND source = ?3"
                            : "SELECT count(*) FROM frames WHERE time >= ?1 AND time <= ?2",
                  false) != SQLITE_OK) {
      history->fail("cannot query");
      return -1;
    }
    s.bind(1, q->lo).bind(2, q->hi);
    if (by_source) s.bind(3, q->source_id);
    if (s.step() != SQLITE_ROW) {
      history->fail("cannot query");
      return -1;
    }
    return s.int64(0);
  }
  int64_t count = 0;
  SceneHistoryMatch m{};
  int32_t rc = 0;
  while ((rc = scene_history_next(q.get(), &m)) == 1) ++count;
  return rc < 0 ? -1 : count;
}

}  // extern "C"
