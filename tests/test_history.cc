// The history store: frames recorded and read back whole, searches against a brute-force scan of
// the same feed, refusals with their exact lines, a recorder killed in the middle of a batch, a
// write that fails for want of space, and retention under a steady feed.
#include <fcntl.h>
#include <glib.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "libscene/history.h"
#include "tests/history_testing.hh"
#include "tests/scene_testing.hh"

namespace {

using libscene::testing::RandomScene;
using libscene::testing::ScenePtr;
using libscene::testing::ScenesEqual;

using libscene::testing::HistoryPtr;
using libscene::testing::QueryPtr;

constexpr uint32_t kFrac = 4;  // coordinates up to 2047

// One object of a feed frame, as the test knows it.
struct FeedObject {
  int32_t id;
  bool has_box;
  SceneBox box;
  std::string cls;  // empty: no classes
  float likelihood;
};

struct FeedFrame {
  std::string source;
  uint64_t time;
  std::vector<FeedObject> objects;  // in the scene's order
};

ScenePtr SceneOf(const FeedFrame &f) {
  ScenePtr scene(scene_create(kFrac));
  scene_set_prop(scene.get(), SCENE_PROP_TIME, &f.time, 1);
  // scene_add_object puts each new object in front: add them last to first.
  for (auto it = f.objects.rbegin(); it != f.objects.rend(); ++it) {
    SceneObject *o = scene_add_object(scene.get(), it->id);
    if (it->has_box) scene_set_obj_prop(o, SCENE_PROP_BOX, &it->box, 4);
    if (!it->cls.empty()) {
      SceneClass c{};
      std::memcpy(c.type, it->cls.data(), it->cls.size());
      c.likelihood = it->likelihood;
      SceneClass other{};
      std::memcpy(other.type, "Other", 5);
      other.likelihood = it->likelihood / 2;
      const SceneClass both[] = {c, other};
      scene_set_obj_prop(o, SCENE_PROP_CLASSES, both, 2);
    }
  }
  return scene;
}

// A feed of two cameras: tracks that appear, move across a 1000 x 1000 picture and leave, with
// classes; empty frames; a camera whose clock runs a few units behind, so that frames of both
// share times and interleave; frames whose objects do not all have boxes (the area form then
// holds none of them); and a second burst 2^34 units later, where a 32-bit float time is
// coarse (steps of 2048).
std::vector<FeedFrame> MakeFeed() {
  std::vector<FeedFrame> feed;
  std::mt19937 rng(7);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char *classes[] = {"Human", "Vehicle", "Bike"};
  const uint64_t bursts[] = {1'700'000'000'000, 1'700'000'000'000 + (uint64_t{1} << 34)};
  int32_t next_id = 1;
  for (uint64_t start : bursts) {
    struct Track {
      int32_t id;
      int x, y, dx, dy, life;
      std::string cls;
      float likelihood;
    };
    std::vector<Track> tracks;
    for (int i = 0; i < 700; ++i) {
      if (tracks.size() < 6 && uniform(0, 9) == 0) {
        tracks.push_back({next_id++, uniform(0, 900), uniform(0, 900), uniform(-6, 6),
                          uniform(-6, 6), uniform(20, 300),
                          uniform(0, 4) ? classes[uniform(0, 2)] : "",
                          static_cast<float>(uniform(30, 99)) / 100});
      }
      for (const char *source : {"cam1", "cam2"}) {
        FeedFrame f{source, start + static_cast<uint64_t>(i) * 40, {}};
        if (f.source == "cam2") f.time -= static_cast<uint64_t>(uniform(0, 1) * 40 + uniform(0, 3));
        const bool boxless = uniform(0, 40) == 0;
        for (const Track &t : tracks) {
          if ((t.id % 2 == 0) != (f.source == "cam2")) continue;
          const SceneBox box{static_cast<int16_t>(t.x << kFrac), static_cast<int16_t>(t.y << kFrac),
                             static_cast<int16_t>((20 + t.id % 40) << kFrac),
                             static_cast<int16_t>((30 + t.id % 50) << kFrac)};
          f.objects.push_back(
              {t.id, !(boxless && &t == &tracks.front()), box, t.cls, t.likelihood});
        }
        feed.push_back(f);
      }
      for (Track &t : tracks) {
        t.x = std::clamp(t.x + t.dx, 0, 950);
        t.y = std::clamp(t.y + t.dy, 0, 950);
        --t.life;
      }
      std::erase_if(tracks, [](const Track &t) { return t.life <= 0; });
    }
  }
  return feed;
}

// What a query answers, in a form both sides build: per frame its source, time and matching
// object ids.
struct Answer {
  std::string source;
  uint64_t time;
  std::vector<int32_t> ids;
  bool operator==(const Answer &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Answer &a) {
  out << a.source << "@" << a.time << "[";
  for (int32_t id : a.ids) out << id << " ";
  return out << "]";
}

// The brute-force scan: every frame of the feed against the filter, in the order the store
// promises (time, then the order recorded).
std::vector<Answer> Scan(const std::vector<FeedFrame> &feed, const SceneHistoryFilter &q) {
  const uint32_t f = q.fields;
  const bool by_object = (f & (SCENE_HISTORY_REGION | SCENE_HISTORY_CLASS | SCENE_HISTORY_ID)) != 0;
  std::vector<size_t> order(feed.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return feed[a].time < feed[b].time; });
  std::vector<Answer> out;
  for (size_t i : order) {
    const FeedFrame &frame = feed[i];
    if ((f & SCENE_HISTORY_FROM) && frame.time < q.from) continue;
    if ((f & SCENE_HISTORY_TO) && frame.time >= q.to) continue;
    if ((f & SCENE_HISTORY_SOURCE) && frame.source != q.source) continue;
    const bool boxes = std::all_of(frame.objects.begin(), frame.objects.end(),
                                   [](const FeedObject &o) { return o.has_box; });
    Answer a{frame.source, frame.time, {}};
    for (const FeedObject &o : frame.objects) {
      if ((f & SCENE_HISTORY_ID) && o.id != q.id) continue;
      if ((f & SCENE_HISTORY_CLASS) && (o.cls != q.class_type || o.likelihood < q.min_likelihood)) {
        continue;
      }
      if (f & SCENE_HISTORY_REGION) {
        if (!boxes) continue;
        const double s = std::ldexp(1.0, -static_cast<int>(kFrac));
        const double bx0 = o.box.x * s, bx1 = (o.box.x + o.box.width) * s;
        const double by0 = o.box.y * s, by1 = (o.box.y + o.box.height) * s;
        const double rx0 = std::min(q.x, q.x + q.width), rx1 = std::max(q.x, q.x + q.width);
        const double ry0 = std::min(q.y, q.y + q.height), ry1 = std::max(q.y, q.y + q.height);
        if (bx1 < rx0 || bx0 > rx1 || by1 < ry0 || by0 > ry1) continue;
      }
      a.ids.push_back(o.id);
    }
    if (!by_object || !a.ids.empty()) out.push_back(a);
  }
  return out;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("test_history-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    path_ = dir_ + "/feed.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  HistoryPtr Open(uint32_t mode, std::string *message = nullptr) {
    char text[256] = "unset";
    HistoryPtr h(scene_history_open(path_.c_str(), mode, text, sizeof text));
    if (message) *message = text;
    return h;
  }

  // Records the feed (every scene through scene_history_record) and closes the recorder.
  void Record(const std::vector<FeedFrame> &feed) {
    HistoryPtr h = Open(SCENE_HISTORY_RECORD);
    ASSERT_NE(h, nullptr);
    for (const FeedFrame &f : feed) {
      ASSERT_EQ(scene_history_record(h.get(), f.source.c_str(), SceneOf(f).get()), 0)
          << scene_history_message(h.get());
    }
    ASSERT_EQ(scene_history_close(h.release()), 0);
  }

  static std::vector<Answer> Query(SceneHistory *h, const SceneHistoryFilter &filter) {
    QueryPtr q(scene_history_query(h, &filter));
    EXPECT_NE(q, nullptr) << scene_history_message(h);
    std::vector<Answer> out;
    SceneHistoryMatch m{};
    int32_t rc = 0;
    while (q && (rc = scene_history_next(q.get(), &m)) == 1) {
      Answer a{m.source, m.time, {}};
      for (int32_t i = 0; i < m.object_count; ++i) a.ids.push_back(m.objects[i].id);
      out.push_back(a);
    }
    EXPECT_EQ(rc, 0) << scene_history_message(h);
    return out;
  }

  // The number of rows of a table, read with SQLite itself; -1 when it cannot.
  int64_t Rows(const std::string &sql) const { return Rows(path_, sql); }
  static int64_t Rows(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        n = sqlite3_column_int64(s, 0);
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
  }
  std::string IntegrityCheck() const { return IntegrityCheck(path_); }
  static std::string IntegrityCheck(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string result;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt *s = nullptr;
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK) {
        while (sqlite3_step(s) == SQLITE_ROW) {
          result += reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
        }
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return result;
  }

  std::string dir_, path_;
};

// Scenes recorded from a scene and from area bytes come back whole, in time order, the area
// bytes exactly as handed in.
TEST_F(HistoryTest, FramesComeBackWhole) {
  libscene::testing::RandomSceneOptions options;
  options.complete_objects = true;
  std::vector<ScenePtr> scenes;
  std::vector<std::vector<unsigned char>> areas;
  {
    HistoryPtr h = Open(SCENE_HISTORY_RECORD);
    ASSERT_NE(h, nullptr);
    for (uint32_t i = 0; i < 40; ++i) {
      ScenePtr scene = RandomScene(i, options);
      const uint64_t time = 1000 + 7 * i;
      scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
      if (i % 2) {
        std::vector<unsigned char> area(scene_get_size(scene.get()) + 5, 0xAB);
        ASSERT_EQ(scene_copy_to_area_flags(scene.get(), area.data(), 15), 0);
        ASSERT_EQ(scene_history_record_area(h.get(), "ring", area.data(), area.size()), 0);
        area.resize(static_cast<size_t>(scene_area_length(area.data(), area.size())));
        areas.push_back(area);
      } else {
        ASSERT_EQ(scene_history_record(h.get(), "cam", scene.get()), 0);
        areas.emplace_back();
      }
      scenes.push_back(std::move(scene));
    }
  }
  HistoryPtr h = Open(SCENE_HISTORY_READ);
  ASSERT_NE(h, nullptr);
  QueryPtr q(scene_history_query(h.get(), nullptr));
  SceneHistoryMatch m{};
  size_t i = 0;
  while (scene_history_next(q.get(), &m) == 1) {
    ASSERT_LT(i, scenes.size());
    SCOPED_TRACE(i);
    EXPECT_EQ(m.time, 1000 + 7 * i);
    EXPECT_STREQ(m.source, i % 2 ? "ring" : "cam");
    ScenePtr back(scene_copy_from_area_sized(m.area, m.area_size));
    EXPECT_TRUE(ScenesEqual(back.get(), scenes[i].get()));
    if (i % 2) {
      EXPECT_EQ(
          std::vector<unsigned char>(static_cast<const unsigned char *>(m.area),
                                     static_cast<const unsigned char *>(m.area) + m.area_size),
          areas[i]);
    }
    ++i;
  }
  EXPECT_EQ(i, scenes.size());
  EXPECT_EQ(scene_history_count(h.get(), nullptr), 40);
  uint64_t last = 0;
  EXPECT_EQ(scene_history_last_time(h.get(), "cam", &last), 1);
  EXPECT_EQ(last, 1000u + 7 * 38);
  EXPECT_EQ(scene_history_last_time(h.get(), "ring", &last), 1);
  EXPECT_EQ(last, 1000u + 7 * 39);
  EXPECT_EQ(scene_history_last_time(h.get(), "elsewhere", &last), 0);
}

// Every kind of search against the scan of the same feed, through the store's three paths
// (R*Tree, object index, segments by time) and its time index.
TEST_F(HistoryTest, QueriesMatchTheScan) {
  const std::vector<FeedFrame> feed = MakeFeed();
  Record(feed);
  HistoryPtr h = Open(SCENE_HISTORY_READ);
  ASSERT_NE(h, nullptr);

  // Times, boxes and ids taken from the feed, so that edges fall exactly on recorded values.
  const FeedFrame &mid = feed[feed.size() / 4];
  const FeedFrame &far = feed[feed.size() * 3 / 4];
  const FeedObject *edge = nullptr;
  for (const FeedFrame &f : feed) {
    for (const FeedObject &o : f.objects) {
      if (!edge && f.time > mid.time && !o.cls.empty()) edge = &o;
    }
  }
  ASSERT_NE(edge, nullptr);
  const double right = (edge->box.x + edge->box.width) / 16.0;
  const double top = (edge->box.y + edge->box.height) / 16.0;
  constexpr uint32_t kFrom = SCENE_HISTORY_FROM, kTo = SCENE_HISTORY_TO;
  constexpr uint32_t kRegion = SCENE_HISTORY_REGION, kClass = SCENE_HISTORY_CLASS;
  constexpr uint32_t kId = SCENE_HISTORY_ID, kSource = SCENE_HISTORY_SOURCE;
  struct Case {
    const char *name;
    SceneHistoryFilter filter;
  };
  auto filter = [](uint32_t fields) {
    SceneHistoryFilter f{};
    f.fields = fields;
    return f;
  };
  std::vector<Case> cases;
  auto add = [&](const char *name, SceneHistoryFilter f) { cases.push_back({name, f}); };
  add("everything", filter(0));
  SceneHistoryFilter f = filter(kFrom | kTo);
  f.from = mid.time, f.to = far.time;
  add("time range, edges on frames", f);
  f.from = far.time, f.to = far.time + 1;
  add("one time in the coarse burst", f);
  f.fields |= kSource, f.source = "cam2", f.from = far.time - 80, f.to = far.time + 80;
  add("a few times of one source", f);
  f = filter(kSource), f.source = "cam1";
  add("one source", f);
  f = filter(kRegion), f.x = 300, f.y = 300, f.width = 100, f.height = 80;
  add("region", f);
  f.x = 400, f.width = -100;
  add("region of negative width", f);
  f = filter(kRegion | kFrom | kTo), f.x = right, f.y = top, f.width = 0, f.height = 0;
  f.from = mid.time, f.to = far.time;
  add("a point on a box's corner", f);
  f.from = far.time - 4000, f.to = far.time + 4000, f.x = 0, f.y = 0, f.width = 1000,
  f.height = 1000;
  add("region, a window in the coarse burst", f);
  f = filter(kClass), f.class_type = "Human", f.min_likelihood = 0.8f;
  add("class with likelihood", f);
  f.class_type = "Vehicle", f.min_likelihood = 0;
  add("class", f);
  f.fields |= kRegion | kFrom | kTo, f.x = 200, f.y = 100, f.width = 500, f.height = 400;
  f.from = mid.time, f.to = mid.time + 600'000;
  add("region and class over ten minutes", f);
  f = filter(kId), f.id = edge->id;
  add("one object", f);
  f.fields |= kFrom | kTo, f.from = mid.time, f.to = mid.time + 2000;
  add("one object, a time range", f);
  f.fields |= kRegion, f.x = 0, f.y = 0, f.width = 2000, f.height = 2000;
  add("one object in a region", f);
  f = filter(kId | kSource), f.id = 2, f.source = "cam1";
  add("an object of the other source", f);
  f = filter(kClass), f.class_type = "Boat";
  add("an unknown class", f);
  f = filter(kSource), f.source = "cam9";
  add("an unknown source", f);
  f = filter(kFrom | kTo), f.from = mid.time, f.to = mid.time;
  add("an empty range", f);
  f.fields |= kRegion, f.to = mid.time - 100;
  add("an inverted range", f);
  f = filter(kTo | kClass), f.to = 0, f.class_type = "Human";
  add("to 0", f);

  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Answer> expected = Scan(feed, c.filter);
    EXPECT_EQ(Query(h.get(), c.filter), expected);
    EXPECT_EQ(scene_history_count(h.get(), &c.filter), static_cast<int64_t>(expected.size()));
  }
  // The table reaches far enough: most cases have answers, a few none.
  EXPECT_GT(Scan(feed, cases[9].filter).size(), 50u);
}

// A match's objects carry the best class, its likelihood and the box, as recorded.
TEST_F(HistoryTest, MatchesCarryTheObjects) {
  FeedFrame frame{
      "cam", 5000, {{7, true, {16, 32, 48, 64}, "Human", 0.75f}, {9, true, {0, 0, 16, 16}, "", 0}}};
  Record({frame});
  HistoryPtr h = Open(SCENE_HISTORY_READ);
  for (uint32_t fields : {0u, unsigned{SCENE_HISTORY_REGION}}) {
    SCOPED_TRACE(fields);
    SceneHistoryFilter f{};
    f.fields = fields;
    f.width = f.height = 100;
    QueryPtr q(scene_history_query(h.get(), &f));
    SceneHistoryMatch m{};
    ASSERT_EQ(scene_history_next(q.get(), &m), 1);
    ASSERT_EQ(m.object_count, 2);
    EXPECT_EQ(m.objects[0].id, 7);
    EXPECT_STREQ(m.objects[0].class_type, "Human");
    EXPECT_EQ(m.objects[0].likelihood, 0.75f);
    EXPECT_EQ(m.objects[0].box.width, 48);
    EXPECT_EQ(m.objects[1].class_type, nullptr);
    EXPECT_EQ(m.frac_bits, kFrac);
    EXPECT_EQ(scene_history_next(q.get(), &m), 0);
  }
}

// A reader that opened the database before its first frame finds the frames recorded since,
// through the R*Tree as through the time index.
TEST_F(HistoryTest, EarlyReaderFindsLaterFrames) {
  HistoryPtr recorder = Open(SCENE_HISTORY_RECORD);
  HistoryPtr reader = Open(SCENE_HISTORY_READ);
  ASSERT_NE(reader, nullptr);
  for (uint64_t i = 0; i < 5; ++i) {
    FeedFrame f{"cam", 1'700'000'000'000 + i * 40, {{1, true, {0, 0, 160, 160}, "Human", 0.5f}}};
    ASSERT_EQ(scene_history_record(recorder.get(), "cam", SceneOf(f).get()), 0);
  }
  ASSERT_EQ(scene_history_flush(recorder.get()), 0);
  SceneHistoryFilter f{};
  f.fields = SCENE_HISTORY_REGION;
  f.width = f.height = 5;
  EXPECT_EQ(scene_history_count(reader.get(), &f), 5);
  EXPECT_EQ(scene_history_count(reader.get(), nullptr), 5);
}

// What is refused, with its one line.
TEST_F(HistoryTest, RefusalsSayWhy) {
  std::string message;
  EXPECT_EQ(Open(SCENE_HISTORY_READ, &message), nullptr);
  EXPECT_EQ(message, path_ + ": No such file or directory");

  std::ofstream(path_) << "not a database, but long enough to be looked at as one\n";
  EXPECT_EQ(Open(SCENE_HISTORY_RECORD, &message), nullptr);
  EXPECT_EQ(message, path_ + ": is not a scene history database");
  std::filesystem::remove(path_);

  sqlite3 *db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE frames(x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  for (uint32_t mode : {SCENE_HISTORY_READ, SCENE_HISTORY_RECORD}) {
    EXPECT_EQ(Open(mode, &message), nullptr);
    EXPECT_EQ(message, path_ + ": is not a scene history database");
  }
  std::filesystem::remove(path_);

  {
    HistoryPtr recorder = Open(SCENE_HISTORY_RECORD, &message);
    ASSERT_NE(recorder, nullptr) << message;
    EXPECT_EQ(Open(SCENE_HISTORY_RECORD, &message), nullptr);
    EXPECT_EQ(message, path_ + ": another recorder is recording into it");
    HistoryPtr reader = Open(SCENE_HISTORY_READ, &message);
    ASSERT_NE(reader, nullptr) << message;
    EXPECT_EQ(scene_history_record(reader.get(), "cam", SceneOf({"cam", 1, {}}).get()), -1);
    EXPECT_EQ(std::string(scene_history_message(reader.get())),
              path_ + ": is not open for recording");
    EXPECT_EQ(scene_history_record(recorder.get(), "", SceneOf({"", 1, {}}).get()), -1);
    EXPECT_STREQ(scene_history_message(recorder.get()), "a source name is 1 to 255 bytes");
    EXPECT_EQ(
        scene_history_record(recorder.get(), "cam", SceneOf({"cam", uint64_t{1} << 63, {}}).get()),
        -1);
    EXPECT_STREQ(scene_history_message(recorder.get()),
                 "a frame time of 2^63 or more is not recorded");
    const unsigned char short_area[10] = {};
    EXPECT_EQ(scene_history_record_area(recorder.get(), "cam", short_area, sizeof short_area), -1);
    EXPECT_STREQ(scene_history_message(recorder.get()), "the bytes hold no complete scene area");
  }
  // Closed, the next recorder may open it.
  EXPECT_NE(Open(SCENE_HISTORY_RECORD), nullptr);

  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(Open(SCENE_HISTORY_READ, &message), nullptr);
  EXPECT_EQ(message, path_ + ": has schema version 2, newer than this library reads (1)");
}

// A recorder killed in the middle of a batch leaves a sound database with every committed
// batch, and what it lost is at most the open batch; the next recorder goes on.
TEST_F(HistoryTest, KilledRecorderLosesOnlyTheOpenBatch) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct Report {
    uint64_t frames, committed;
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    SceneHistory *h = scene_history_open(path_.c_str(), SCENE_HISTORY_RECORD, nullptr, 0);
    const SceneHistorySettings settings{50, 0, 0};
    if (!h || scene_history_configure(h, &settings) != 0) _exit(2);
    for (uint64_t i = 0; i < 1'000'000; ++i) {
      FeedFrame f{"cam", i, {{1, true, {0, 0, 16, 16}, "Human", 0.5f}}};
      if (scene_history_record(h, "cam", SceneOf(f).get()) != 0) _exit(3);
      SceneHistoryStats stats{};
      scene_history_stats(h, &stats);
      const Report r{stats.frames, stats.frames - stats.pending};
      if (write(fds[1], &r, sizeof r) != sizeof r) _exit(4);
    }
    _exit(5);
  }
  close(fds[1]);
  Report last{};
  bool killed = false;
  Report r{};
  while (read(fds[0], &r, sizeof r) == sizeof r) {
    last = r;
    if (!killed && r.committed > 300 && r.frames > r.committed) {
      kill(child, SIGKILL);
      killed = true;
    }
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder ended on its own: " << status;

  EXPECT_EQ(IntegrityCheck(), "ok");
  const int64_t kept = Rows("SELECT count(*) FROM frames");
  EXPECT_GE(kept, static_cast<int64_t>(last.committed));
  EXPECT_LE(kept, static_cast<int64_t>(last.frames) + 1);
  // What is kept is the feed's beginning, without a gap, and every frame found by its object.
  EXPECT_EQ(Rows("SELECT max(time) FROM frames"), kept - 1);
  HistoryPtr h = Open(SCENE_HISTORY_RECORD);
  ASSERT_NE(h, nullptr);
  SceneHistoryFilter f{};
  f.fields = SCENE_HISTORY_CLASS;
  f.class_type = "Human";
  EXPECT_EQ(scene_history_count(h.get(), &f), kept);
  EXPECT_EQ(scene_history_record(h.get(), "cam", SceneOf({"cam", 1u << 20, {}}).get()), 0);
}

// A write that fails for want of space stops the recording with its line; the database keeps
// every batch committed before it, intact. Two ways to run out: a file size limit (the write
// fails with EFBIG) and a small tmpfs that fills up (ENOSPC: "the disk is full"; in a mount
// namespace of the child's own, so only where the suite may mount).
TEST_F(HistoryTest, FailedWriteStopsTheRecordingCleanly) {
  const std::string suffix = ": recording stopped; the batches committed before are intact";
  for (const bool tmpfs : {false, true}) {
    SCOPED_TRACE(tmpfs ? "a full tmpfs" : "a file size limit");
    const std::string disk = dir_ + (tmpfs ? "/disk" : "/file");
    std::filesystem::create_directory(disk);
    const std::string path = disk + "/feed.db";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      if (tmpfs && (unshare(CLONE_NEWNS) != 0 ||
                    mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k") != 0)) {
        _exit(77);
      }
      SceneHistory *h = scene_history_open(path.c_str(), SCENE_HISTORY_RECORD, nullptr, 0);
      if (!h) _exit(2);
      libscene::testing::RandomSceneOptions options;
      options.complete_objects = true;
      ScenePtr scene = RandomScene(3, options);
      for (uint64_t i = 0; i < 50; ++i) {
        scene_set_prop(scene.get(), SCENE_PROP_TIME, &i, 1);
        if (scene_history_record(h, "cam", scene.get()) != 0) _exit(3);
      }
      if (scene_history_flush(h) != 0) _exit(4);
      if (!tmpfs) {
        // Files may grow by a few pages more, then every write fails.
        struct stat db {
        }, wal{};
        stat(path.c_str(), &db);
        stat((path + "-wal").c_str(), &wal);
        signal(SIGXFSZ, SIG_IGN);
        const rlim_t limit = static_cast<rlim_t>(std::max(db.st_size, wal.st_size)) + 16384;
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      const SceneHistorySettings settings{1, 0, 0};
      scene_history_configure(h, &settings);
      int32_t rc = 0;
      uint64_t committed = 50;
      for (uint64_t i = 50; i < 100000 && rc == 0; ++i) {
        scene_set_prop(scene.get(), SCENE_PROP_TIME, &i, 1);
        SceneHistoryStats stats{};
        scene_history_stats(h, &stats);
        committed = stats.frames - stats.pending;
        rc = scene_history_record(h, "cam", scene.get());
      }
      const std::string message = scene_history_message(h);
      const int32_t again = scene_history_record(h, "cam", scene.get());
      scene_history_close(h);
      // Looked at here: a tmpfs goes with the child's mount namespace.
      const std::string line = std::to_string(committed) + " " + std::to_string(again) + " " +
                               std::to_string(Rows(path, "SELECT count(*) FROM frames")) + " " +
                               std::to_string(Rows(path, "SELECT max(time) + 1 FROM frames")) +
                               " " + IntegrityCheck(path) + " " + message;
      if (write(fds[1], line.data(), line.size()) < 0) _exit(5);
      _exit(rc == 0 ? 6 : 0);
    }
    close(fds[1]);
    std::string line;
    char buffer[512];
    ssize_t n = 0;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
      line.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (tmpfs && WIFEXITED(status) && WEXITSTATUS(status) == 77) {
      std::printf("no tmpfs of its own here (no CAP_SYS_ADMIN): its case is left out\n");
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << line;
    uint64_t committed = 0;
    int again = 0;
    int64_t kept = 0, gapless = 0;
    char integrity[16] = "", message[400] = "";
    ASSERT_EQ(std::sscanf(line.c_str(), "%lu %d %ld %ld %15s %399[^\n]", &committed, &again, &kept,
                          &gapless, integrity, message),
              6)
        << line;
    EXPECT_EQ(again, -1);
    if (tmpfs) {
      EXPECT_EQ(std::string(message), path + ": the disk is full" + suffix);
    } else {
      EXPECT_TRUE(g_str_has_prefix(message, (path + ": ").c_str())) << message;
      EXPECT_TRUE(g_str_has_suffix(message, suffix.c_str())) << message;
    }
    EXPECT_STREQ(integrity, "ok");
    EXPECT_GE(kept, static_cast<int64_t>(committed));
    EXPECT_EQ(kept, gapless);
  }
}

// Retention under a steady feed: by age the frames older than keep go, by size the oldest while
// the data is too large; what stays is the newest part of the feed, without a gap, and the index
// holds nothing of what went.
TEST_F(HistoryTest, RetentionKeepsTheNewest) {
  struct Case {
    const char *name;
    SceneHistorySettings settings;
  };
  const Case cases[] = {{"by age", {1, 5000, 0}}, {"by size", {1, 0, 300 * 1024}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    HistoryPtr h = Open(SCENE_HISTORY_RECORD);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(scene_history_configure(h.get(), &c.settings), 0);
    libscene::testing::RandomSceneOptions options;
    options.complete_objects = true;
    options.max_objects = 4;
    uint64_t most = 0;
    for (uint64_t i = 0; i < 3000; ++i) {
      ScenePtr scene = RandomScene(static_cast<uint32_t>(i % 50), options);
      const uint64_t time = i * 10;
      scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
      ASSERT_EQ(scene_history_record(h.get(), "cam", scene.get()), 0)
          << scene_history_message(h.get());
      SceneHistoryStats stats{};
      ASSERT_EQ(scene_history_stats(h.get(), &stats), 0);
      most = std::max(most, stats.bytes);
    }
    ASSERT_EQ(scene_history_flush(h.get()), 0);
    SceneHistoryStats stats{};
    ASSERT_EQ(scene_history_stats(h.get(), &stats), 0);
    EXPECT_GT(stats.deleted, 0u);
    EXPECT_EQ(stats.stored_frames + stats.deleted, 3000u);
    EXPECT_EQ(static_cast<int64_t>(stats.stored_frames), Rows("SELECT count(*) FROM frames"));
    const int64_t oldest = Rows("SELECT min(time) FROM frames");
    EXPECT_EQ(Rows("SELECT max(time) FROM frames"), 29990);
    EXPECT_EQ(static_cast<int64_t>(stats.stored_frames), (29990 - oldest) / 10 + 1);
    if (c.settings.keep) {
      EXPECT_EQ(oldest, 29990 - 5000);
    } else {
      EXPECT_LE(most, c.settings.max_bytes * 5 / 4);
      EXPECT_GT(stats.stored_frames, 100u);
    }
    EXPECT_EQ(Rows("SELECT count(*) FROM segments WHERE t1 < " + std::to_string(oldest)), 0);
    EXPECT_EQ(Rows("SELECT count(*) FROM places WHERE id NOT IN (SELECT id FROM segments)"), 0);
  }
}

}  // namespace
