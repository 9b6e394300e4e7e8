// Opening a history database: the recorder's lock, the checks that the file is ours and of a
// schema this library reads, the schema and its upgrades, and the handle's settings and counts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "history/store.hh"

namespace libscene::history {
namespace {

// Upgrades, one per schema version: upgrade i turns version i into version i + 1 (version 0 is
// a new, empty database). Each runs inside the transaction that also sets user_version, so a
// database is either at the old version or at the new one. The texts are constants.
constexpr const char *kUpgrades[] = {
    // 0 -> 1
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE TABLE sources(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE classes(id INTEGER PRIMARY KEY, type TEXT NOT NULL UNIQUE);"
    "CREATE TABLE frames(id INTEGER PRIMARY KEY, source INTEGER NOT NULL, time INTEGER NOT NULL,"
    " pan INTEGER, tilt INTEGER, zoom INTEGER, frac_bits INTEGER NOT NULL, area BLOB NOT NULL);"
    "CREATE INDEX frames_time ON frames(time);"
    "CREATE TABLE segments(id INTEGER PRIMARY KEY, source INTEGER NOT NULL,"
    " object INTEGER NOT NULL, frac_bits INTEGER NOT NULL, t0 INTEGER NOT NULL,"
    " t1 INTEGER NOT NULL, frame0 INTEGER NOT NULL, entries BLOB NOT NULL);"
    "CREATE INDEX segments_object ON segments(object, t0);"
    "CREATE INDEX segments_end ON segments(t1);"
    "CREATE VIRTUAL TABLE places USING rtree(id, t0, t1, x0, x1, y0, y1);"
    "INSERT INTO meta VALUES('segment_span', 2000), ('segment_frames', 64);"
    "PRAGMA application_id = 1396919880;",
};
static_assert(std::size(kUpgrades) == SCENE_HISTORY_SCHEMA_VERSION);
static_assert(kApplicationId == 1396919880);
// "PRAGMA user_version = N" for each version reached, as constants.
constexpr const char *kSetVersion[] = {"PRAGMA user_version = 1;"};
static_assert(std::size(kSetVersion) == SCENE_HISTORY_SCHEMA_VERSION);

void copy_message(const std::string &text, char *message, size_t size) {
  if (!message || size == 0) return;
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(message, text.data(), n);
  message[n] = '\0';
}

int64_t pragma_value(sqlite3 *db, const char *sql, int *rc) {
  Statement statement;
  *rc = statement.prepare(db, sql, false);
  if (*rc != SQLITE_OK) return 0;
  *rc = statement.step();
  if (*rc != SQLITE_ROW) return 0;
  *rc = SQLITE_OK;
  return statement.int64(0);
}

bool exec(sqlite3 *db, const char *sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Brings the database to the current schema inside one write transaction; false with the
// handle's message set.
bool upgrade(SceneHistory &h, int64_t version) {
  if (!exec(h.db, "BEGIN IMMEDIATE")) {
    h.fail("cannot begin the schema upgrade");
    return false;
  }
  for (auto v = static_cast<size_t>(version); v < std::size(kUpgrades); ++v) {
    if (!exec(h.db, kUpgrades[v]) || !exec(h.db, kSetVersion[v])) {
      h.fail("cannot write the schema");
      exec(h.db, "ROLLBACK");
      return false;
    }
  }
  if (!exec(h.db, "COMMIT")) {
    h.fail("cannot write the schema");
    exec(h.db, "ROLLBACK");
    return false;
  }
  return true;
}

// Checks that the database is ours and of a version we read, creating or upgrading it for a
// recorder. false with the handle's message set.
bool check_schema(SceneHistory &h) {
  int rc = SQLITE_OK;
  const int64_t application = pragma_value(h.db, "PRAGMA application_id", &rc);
  const int64_t version = rc == SQLITE_OK ? pragma_value(h.db, "PRAGMA user_version", &rc) : 0;
  const int64_t tables =
      rc == SQLITE_OK ? pragma_value(h.db, "SELECT count(*) FROM sqlite_schema", &rc) : 0;
  if (rc == SQLITE_NOTADB) {
    h.message = h.path + ": is not a scene history database";
    return false;
  }
  if (rc != SQLITE_OK) {
    h.fail("cannot read");
    return false;
  }
  const bool empty = application == 0 && version == 0 && tables == 0;
  if (!empty && application != kApplicationId) {
    h.message = h.path + ": is not a scene history database";
    return false;
  }
  if (version > SCENE_HISTORY_SCHEMA_VERSION) {
    h.message = h.path + ": has schema version " + std::to_string(version) +
                ", newer than this library reads (" + std::to_string(SCENE_HISTORY_SCHEMA_VERSION) +
                ")";
    return false;
  }
  if (version == SCENE_HISTORY_SCHEMA_VERSION) return true;
  if (!h.recorder) {
    h.message = empty ? h.path + ": is not a scene history database"
                      : h.path + ": has schema version " + std::to_string(version) +
                            "; a recorder upgrades it";
    return false;
  }
  return upgrade(h, version);
}

// The recorder's lock: an exclusive flock on the side file PATH-recorder, which the kernel
// releases when the process ends however it ends, so a killed recorder never blocks the next.
bool take_recorder_lock(SceneHistory &h) {
  const std::string lock_path = h.path + "-recorder";
  h.lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (h.lock_fd < 0) {
    h.message = h.path + ": cannot open " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(h.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    h.message = errno == EWOULDBLOCK
                    ? h.path + ": another recorder is recording into it"
                    : h.path + ": cannot lock " + lock_path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool prepare_recorder(SceneHistory &h) {
  struct Prepared {
    Statement SceneHistory::*statement;
    const char *sql;
  };
  constexpr Prepared kStatements[] = {
      {&SceneHistory::insert_frame,
       "INSERT INTO frames(source, time, pan, tilt, zoom, frac_bits, area)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&SceneHistory::insert_segment,
       "INSERT INTO segments(id, source, object, frac_bits, t0, t1, frame0, entries)"
       " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
      {&SceneHistory::insert_place,
       "INSERT INTO places(id, t0, t1, x0, x1, y0, y1) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
      {&SceneHistory::find_source, "SELECT id FROM sources WHERE name = ?1"},
      {&SceneHistory::insert_source, "INSERT INTO sources(name) VALUES(?1)"},
      {&SceneHistory::find_class, "SELECT id FROM classes WHERE type = ?1"},
      {&SceneHistory::insert_class, "INSERT INTO classes(type) VALUES(?1)"},
      {&SceneHistory::insert_meta, "INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)"},
      {&SceneHistory::newest_time, "SELECT max(time) FROM frames"},
      {&SceneHistory::oldest_time, "SELECT min(time) FROM frames"},
      {&SceneHistory::nth_oldest,
       "SELECT max(time) FROM (SELECT time FROM frames WHERE id < ?1 ORDER BY time LIMIT ?2)"},
      {&SceneHistory::delete_frames,
       "DELETE FROM frames WHERE id IN"
       " (SELECT id FROM frames WHERE time < ?1 AND id < ?2 ORDER BY time LIMIT ?3)"},
      {&SceneHistory::old_segments, "SELECT id FROM segments WHERE t1 < ?1 ORDER BY t1 LIMIT ?2"},
      {&SceneHistory::delete_place, "DELETE FROM places WHERE id = ?1"},
      {&SceneHistory::delete_segment, "DELETE FROM segments WHERE id = ?1"},
      {&SceneHistory::page_count, "PRAGMA page_count"},
      {&SceneHistory::freelist_count, "PRAGMA freelist_count"},
  };
  for (const Prepared &p : kStatements) {
    if ((h.*p.statement).prepare(h.db, p.sql) != SQLITE_OK) {
      h.fail("cannot prepare the recorder");
      return false;
    }
  }
  Statement last;
  if (last.prepare(h.db, "SELECT max(id) FROM segments", false) == SQLITE_OK &&
      last.step() == SQLITE_ROW && !last.is_null(0)) {
    h.next_segment = last.int64(0) + 1;
  }
  int rc = SQLITE_OK;
  h.page_size = pragma_value(h.db, "PRAGMA page_size", &rc);
  return rc == SQLITE_OK;
}

bool open_database(SceneHistory &h) {
  if (h.recorder && !take_recorder_lock(h)) return false;
  struct stat st {};
  if (!h.recorder && ::stat(h.path.c_str(), &st) != 0) {
    h.message = h.path + ": " + std::strerror(errno);
    return false;
  }
  const int flags =
      (h.recorder ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (sqlite3_open_v2(h.path.c_str(), &h.db, flags, nullptr) != SQLITE_OK) {
    h.fail("cannot open");
    return false;
  }
  sqlite3_extended_result_codes(h.db, 1);
  sqlite3_busy_timeout(h.db, 5000);
  if (!check_schema(h)) return false;
  // Searches read many small pages: a larger cache, and the file mapped, instead of a read
  // call for each page.
  if (!exec(h.db, "PRAGMA cache_size = -32768") || !exec(h.db, "PRAGMA mmap_size = 1073741824")) {
    h.fail("cannot set up the cache");
    return false;
  }
  if (h.recorder) {
    // WAL: readers go on while the recorder writes, and a commit appends instead of rewriting.
    // synchronous=FULL syncs the log at every commit, so a committed batch survives power
    // loss; with commits a batch apart that costs one sync per batch.
    if (!exec(h.db, "PRAGMA journal_mode = WAL") || !exec(h.db, "PRAGMA synchronous = FULL") ||
        !exec(h.db, "PRAGMA journal_size_limit = 67108864") ||
        !exec(h.db, "PRAGMA wal_autocheckpoint = 4096")) {
      h.fail("cannot set up the log");
      return false;
    }
    if (!prepare_recorder(h)) return false;
  }
  if (meta_value(h.db, "segment_span").value_or(0) != kSegmentSpan) {
    h.message = h.path + ": its segments are not of this library's span";
    return false;
  }
  if (const auto base = meta_value(h.db, "time_base")) {
    h.have_base = true;
    h.time_base = *base;
  }
  return true;
}

}  // namespace

Bounds bounds_of(const SceneBox &box, uint32_t frac_bits) noexcept {
  const double scale = std::ldexp(1.0, -static_cast<int>(std::min(frac_bits, 64u)));
  const double xa = box.x * scale, xb = (box.x + box.width) * scale;
  const double ya = box.y * scale, yb = (box.y + box.height) * scale;
  return {std::min(xa, xb), std::max(xa, xb), std::min(ya, yb), std::max(ya, yb)};
}

std::optional<int64_t> meta_value(sqlite3 *db, const char *key) noexcept {
  Statement statement;
  if (statement.prepare(db, "SELECT value FROM meta WHERE key = ?1", false) != SQLITE_OK) {
    return std::nullopt;
  }
  statement.bind(1, std::string_view(key));
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.int64(0);
}

}  // namespace libscene::history

void SceneHistory::fail(std::string_view what) {
  message = path;
  message += ": ";
  message += what;
  if (db) {
    message += " (";
    message += sqlite3_errmsg(db);
    message += ")";
  }
}

using libscene::history::Statement;

extern "C" {

SCENE_API SceneHistory *scene_history_open(const char *path, uint32_t mode, char *message,
                                           size_t size) noexcept {
  try {
    if (!path || mode > SCENE_HISTORY_RECORD) {
      libscene::history::copy_message(!path ? "no database path" : "unknown mode", message, size);
      return nullptr;
    }
    std::unique_ptr<SceneHistory, decltype(&scene_history_close)> h(new SceneHistory,
                                                                    &scene_history_close);
    h->path = path;
    h->recorder = mode == SCENE_HISTORY_RECORD;
    if (!libscene::history::open_database(*h)) {
      libscene::history::copy_message(h->message, message, size);
      h->recorder = false;  // nothing to commit
      return nullptr;
    }
    libscene::history::copy_message("", message, size);
    return h.release();
  } catch (...) {
    libscene::history::copy_message("out of memory", message, size);
    return nullptr;
  }
}

SCENE_API int32_t scene_history_close(SceneHistory *history) noexcept {
  if (!history) return 0;
  int32_t result = 0;
  try {
    if (history->recorder && history->in_batch && !libscene::history::commit_batch(*history)) {
      result = -1;
    }
  } catch (...) {
    result = -1;
  }
  // Statements still open (a query not yet freed) keep the connection until they are.
  sqlite3_close_v2(history->db);
  history->db = nullptr;
  if (history->lock_fd >= 0) ::close(history->lock_fd);
  delete history;
  return result;
}

SCENE_API const char *scene_history_message(const SceneHistory *history) noexcept {
  return history ? history->message.c_str() : "no history database";
}

SCENE_API int32_t scene_history_configure(SceneHistory *history,
                                          const SceneHistorySettings *settings) noexcept {
  if (!history) return -1;
  history->clear_message();
  if (!history->recorder || !settings || settings->batch_ms < 1 || settings->batch_ms > 60000) {
    history->message = !history->recorder ? history->path + ": is not open for recording"
                                          : "batch_ms is not 1 to 60000";
    return -1;
  }
  history->settings = *settings;
  return 0;
}

SCENE_API int32_t scene_history_stats(SceneHistory *history, SceneHistoryStats *stats) noexcept {
  if (!history || !stats) return -1;
  int rc = SQLITE_OK;
  using libscene::history::pragma_value;
  const int64_t pages = pragma_value(history->db, "PRAGMA page_count", &rc);
  const int64_t free_pages =
      rc == SQLITE_OK ? pragma_value(history->db, "PRAGMA freelist_count", &rc) : 0;
  const int64_t page_size =
      rc == SQLITE_OK ? pragma_value(history->db, "PRAGMA page_size", &rc) : 0;
  // A recorder counts what it adds and deletes after one count of the table.
  int64_t stored = history->stored_frames;
  if (stored < 0 && rc == SQLITE_OK) {
    stored = pragma_value(history->db, "SELECT count(*) FROM frames", &rc);
    if (history->recorder) history->stored_frames = stored;
  }
  if (rc != SQLITE_OK) {
    history->fail("cannot read");
    return -1;
  }
  *stats = history->stats;
  stats->pending = history->in_batch ? history->batch_frames : 0;
  stats->bytes = static_cast<uint64_t>((pages - free_pages) * page_size);
  stats->stored_frames = static_cast<uint64_t>(stored);
  return 0;
}

}  // extern "C"
