// scenetool record, query and replay: a feed recorded from a frame ring and from a real
// mosquitto (started by the suite on a free loopback port) and read back frame for frame, a
// restarted recorder that neither repeats nor skips, the query command's lines and refusals,
// and a replay's spacing. Every wait is bounded in time.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "libscene/history.h"
#include "libscene/ring.h"
#include "tests/history_testing.hh"
#include "tests/process_testing.hh"
#include "tests/run_program.hh"
#include "tests/scene_testing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libscene::testing::Process;
using libscene::testing::RandomScene;
using libscene::testing::ReadText;
using libscene::testing::RunProgram;
using libscene::testing::ScenePtr;
using libscene::testing::ScenesEqual;
using libscene::testing::WaitFor;

using libscene::testing::HistoryPtr;

// A recorded frame as the library gives it back.
struct Stored {
  std::string source;
  uint64_t time;
  ScenePtr scene;
};

class HistoryToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("test_history_tool-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "feed.db").string();
    ring_ = "/test_history_tool_" + std::to_string(::getpid());
    scene_ring_unlink(ring_.c_str());
  }
  void TearDown() override {
    scene_ring_unlink(ring_.c_str());
    fs::remove_all(dir_);
  }

  std::string Path(const std::string &name) const { return (dir_ / name).string(); }
  std::unique_ptr<Process> Start(const std::string &name, std::vector<std::string> args) {
    args.insert(args.begin(), SCENETOOL_PATH);
    return std::make_unique<Process>(args, Path(name + ".out"), Path(name + ".err"));
  }
  libscene::testing::ProgramResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), SCENETOOL_PATH);
    return RunProgram(args);
  }

  // Every frame of the database in time order; empty while it cannot be opened.
  std::vector<Stored> Frames() {
    std::vector<Stored> out;
    HistoryPtr h(scene_history_open(db_.c_str(), SCENE_HISTORY_READ, nullptr, 0));
    if (!h) return out;
    SceneHistoryQuery *q = scene_history_query(h.get(), nullptr);
    SceneHistoryMatch m{};
    while (scene_history_next(q, &m) == 1) {
      out.push_back({m.source, m.time, ScenePtr(scene_copy_from_area_sized(m.area, m.area_size))});
    }
    scene_history_query_free(q);
    return out;
  }
  bool FramesReach(size_t count) {
    return WaitFor([&] { return Frames().size() >= count; }, 20s);
  }

  fs::path dir_;
  std::string db_, ring_;
};

// Complete scenes (box, polygon, velocity on every object, so the ring's area holds them whole)
// whose times are first, first + step, ...
std::vector<ScenePtr> Scenes(int count, uint64_t first, uint64_t step, uint32_t seed) {
  libscene::testing::RandomSceneOptions options;
  options.complete_objects = true;
  std::vector<ScenePtr> scenes;
  for (int i = 0; i < count; ++i) {
    scenes.push_back(RandomScene(seed + static_cast<uint32_t>(i), options));
    const uint64_t time = first + static_cast<uint64_t>(i) * step;
    scene_set_prop(scenes.back().get(), SCENE_PROP_TIME, &time, 1);
  }
  return scenes;
}

// A feed through a ring, recorded while it runs and read back frame for frame: the frames the
// ring held when the recorder started, those it got afterwards, and after a restart only the
// new ones.
TEST_F(HistoryToolTest, RingFeedIsRecordedFrameForFrame) {
  SceneRing *ring = scene_ring_create(ring_.c_str(), 64, 1 << 16, 0);
  ASSERT_NE(ring, nullptr);
  const std::vector<ScenePtr> scenes = Scenes(36, 1'767'276'000'000, 40, 100);
  auto publish = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      ASSERT_GE(scene_ring_publish(ring, scenes[i].get(), 1, 1, 1), 0);
      std::this_thread::sleep_for(2ms);
    }
  };
  publish(0, 10);
  auto recorder = Start("record", {"record", "--db", db_, "--ring", ring_, "--batch-ms", "50"});
  publish(10, 30);
  ASSERT_TRUE(FramesReach(30)) << ReadText(Path("record.err"));
  EXPECT_EQ(recorder->stop(), 0) << ReadText(Path("record.err"));

  publish(30, 36);
  recorder = Start("again", {"record", "--db", db_, "--ring", ring_, "--stats"});
  ASSERT_TRUE(FramesReach(36)) << ReadText(Path("again.err"));
  EXPECT_EQ(recorder->stop(), 0);
  EXPECT_NE(ReadText(Path("again.err")).find("scenetool record: 6 frames,"), std::string::npos)
      << ReadText(Path("again.err"));

  const std::vector<Stored> frames = Frames();
  ASSERT_EQ(frames.size(), scenes.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].source, ring_);
    EXPECT_TRUE(ScenesEqual(frames[i].scene.get(), scenes[i].get()));
  }
  scene_ring_close(ring);
}

// A feed through a real broker: scenetool publish on two topics, scenetool record subscribed to
// both, each frame recorded under its topic.
TEST_F(HistoryToolTest, MqttFeedIsRecordedFrameForFrame) {
  const int port = libscene::testing::FreePort();
  ASSERT_GT(port, 0);
  const passwd *user = ::getpwuid(::geteuid());
  std::ofstream(Path("mosquitto.conf"))
      << "listener " << port << " 127.0.0.1\nallow_anonymous true\nlog_dest stderr\n"
      << "user " << (user != nullptr ? user->pw_name : "root") << "\n";
  Process broker({"mosquitto", "-c", Path("mosquitto.conf")}, Path("broker.out"),
                 Path("broker.log"));
  ASSERT_TRUE(WaitFor([&] { return libscene::testing::Accepts(port); }, 10s))
      << ReadText(Path("broker.log"));
  const std::string address = "127.0.0.1:" + std::to_string(port);

  auto recorder = Start("record", {"record", "--db", db_, "--broker", address, "--topic",
                                   "site/+/scene", "--client-id", "recorder", "--batch-ms", "50"});
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(Path("broker.log")).find("as recorder ") != std::string::npos; }, 10s))
      << ReadText(Path("record.err"));
  std::this_thread::sleep_for(200ms);  // its SUBSCRIBE follows the CONNECT

  // Scene XML carries what the reader reads back exactly at 8 fraction bits.
  libscene::testing::RandomSceneOptions options;
  options.limit32 = 1 << 20;
  options.complete_objects = true;  // an object element without children is no scene XML
  std::vector<ScenePtr> sent;
  for (const char *camera : {"cam1", "cam2"}) {
    std::string lines;
    for (int i = 0; i < 12; ++i) {
      ScenePtr scene = RandomScene(static_cast<uint32_t>(i + (camera[3] - '0') * 100), options);
      const uint64_t time = 5000 + static_cast<uint64_t>(i) * 100 + (camera[3] == '2' ? 50 : 0);
      scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
      const int32_t n = scene_serialize(scene.get(), nullptr, 0, 8);
      std::string text(static_cast<size_t>(n) + 1, '\0');
      scene_serialize(scene.get(), text.data(), static_cast<uint32_t>(text.size()), 8);
      text.resize(static_cast<size_t>(n));
      lines += text + "\n";
      sent.push_back(ScenePtr(scene_deserialize(text.c_str(), 8)));
    }
    std::ofstream(Path(std::string(camera) + ".xml")) << lines;
    const auto published =
        Tool({"publish", "--broker", address, "--topic", std::string("site/") + camera + "/scene",
              Path(std::string(camera) + ".xml")});
    ASSERT_EQ(published.exit_code, 0) << published.err;
  }
  ASSERT_TRUE(FramesReach(sent.size())) << ReadText(Path("record.err"));
  EXPECT_EQ(recorder->stop(), 0) << ReadText(Path("record.err"));

  // In time order the two cameras alternate: cam1 at 5000, cam2 at 5050, cam1 at 5100, ...
  const std::vector<Stored> frames = Frames();
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t camera = i % 2, index = i / 2;
    EXPECT_EQ(frames[i].source, camera ? "site/cam2/scene" : "site/cam1/scene");
    EXPECT_TRUE(ScenesEqual(frames[i].scene.get(), sent[camera * 12 + index].get()));
  }
  broker.stop();
}

// The query command's lines, and what the tools refuse, each with its one line.
TEST_F(HistoryToolTest, CommandLinesAnswerAndRefuse) {
  {
    HistoryPtr h(scene_history_open(db_.c_str(), SCENE_HISTORY_RECORD, nullptr, 0));
    ASSERT_NE(h, nullptr);
    for (int i = 0; i < 5; ++i) {
      ScenePtr scene(scene_create(4));
      const uint64_t time = 1'767'276'000'000 + static_cast<uint64_t>(i) * 1000;
      scene_set_prop(scene.get(), SCENE_PROP_TIME, &time, 1);
      SceneObject *o = scene_add_object(scene.get(), 7);
      const SceneBox box{static_cast<int16_t>(i * 160), 0, 160, 160};  // x = 10 i, 10 x 10
      scene_set_obj_prop(o, SCENE_PROP_BOX, &box, 4);
      SceneClass human{"Human", 0.5f + 0.1f * static_cast<float>(i)};
      scene_set_obj_prop(o, SCENE_PROP_CLASSES, &human, 1);
      ASSERT_EQ(scene_history_record(h.get(), "cam1", scene.get()), 0);
    }
  }
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // the whole standard output, or its first line
    std::string err;  // the first line of standard error
  };
  const std::string bad_db = Path("not.db");
  std::ofstream(bad_db) << "a text file, not a database of scenes, at least a hundred bytes long "
                           "so that the file is looked at as one would be.\n";
  const Case cases[] = {
      {{"query", "--count"}, 0, "5\n", ""},
      {{"query", "--count", "--from", "2026-01-01T14:00:01Z", "--to", "1767276003000"},
       0,
       "2\n",
       ""},
      {{"query", "--count", "--from", "2026-01-01T14:00:03Z", "--to", "2026-01-01T14:00:01Z"},
       0,
       "0\n",
       ""},
      {{"query", "--region", "20,0,5,5"},
       0,
       "2026-01-01T14:00:01.000Z 1767276001000 cam1: 7 (Human 0.600000024)",
       ""},
      {{"query", "--class", "Human", "--min-likelihood", "0.75", "--json", "--limit", "1"},
       0,
       "{\"source\":\"cam1\",\"time\":1767276003000,\"frame\":4,\"objects\":[{\"id\":7,\"box\":{"
       "\"x\":30,\"y\":0,\"width\":10,\"height\":10},\"class\":\"Human\",\"likelihood\":0."
       "800000012}"
       "]}\n",
       ""},
      {{"query", "--id", "7", "--track", "--to", "1767276001001"},
       0,
       "2026-01-01T14:00:00.000Z 1767276000000 cam1 0 0 10 10\n"
       "2026-01-01T14:00:01.000Z 1767276001000 cam1 10 0 10 10\n",
       ""},
      {{"query", "--from", "noon"},
       2,
       "",
       "scenetool query: bad time 'noon': scene time (digits) or ISO 8601 (2026-01-01T14:00:00Z)"},
      {{"query", "--region", "1,2,3"}, 2, "", "scenetool query: bad region '1,2,3': X,Y,W,H"},
      {{"query", "--track"}, 2, "", "scenetool query: --track goes with --id"},
      {{"record", "--keep", "7 days"},
       2,
       "",
       "scenetool record: --keep takes an age: a number and ms, s, m, h, d or w (7d)"},
      {{"record"},
       2,
       "",
       "scenetool record: nothing to record: give FILEs, --ring NAME or --broker and --topic"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, {"--db", db_});
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = Tool(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.out.ends_with('\n')) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.out);
    }
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err);
  }
  const auto foreign = Tool({"query", "--db", bad_db, "--count"});
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_EQ(foreign.err, "scenetool: " + bad_db + ": is not a scene history database\n");
  // One recorder per database: a second is refused while the first holds its lock.
  SceneRing *ring = scene_ring_create(ring_.c_str(), 4, 4096, 0);
  ASSERT_NE(ring, nullptr);
  auto holder = Start("holder", {"record", "--db", db_, "--ring", ring_});
  ASSERT_TRUE(WaitFor(
      [&] {
        const int fd = ::open((db_ + "-recorder").c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        if (fd >= 0) ::close(fd);
        return held;
      },
      10s))
      << ReadText(Path("holder.err"));
  std::ofstream(Path("empty.xml")) << "";
  const auto second = Tool({"record", "--db", db_, Path("empty.xml")});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err, "scenetool: " + db_ + ": another recorder is recording into it\n");
  EXPECT_EQ(holder->stop(), 0) << ReadText(Path("holder.err"));
  scene_ring_close(ring);
}

// A replay publishes the recorded frames into a ring at their original pace over --speed.
TEST_F(HistoryToolTest, ReplayKeepsTheSpacing) {
  const std::vector<ScenePtr> scenes = Scenes(8, 10'000, 200, 300);
  {
    HistoryPtr h(scene_history_open(db_.c_str(), SCENE_HISTORY_RECORD, nullptr, 0));
    ASSERT_NE(h, nullptr);
    for (const ScenePtr &s : scenes) ASSERT_EQ(scene_history_record(h.get(), "cam", s.get()), 0);
  }
  auto replay = Start("replay", {"replay", "--db", db_, "--ring", ring_, "--speed", "2"});
  SceneRing *ring = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (ring = scene_ring_open(ring_.c_str())) != nullptr; }, 10s))
      << ReadText(Path("replay.err"));
  std::vector<std::chrono::steady_clock::time_point> arrived;
  uint64_t cursor = 0;
  for (int round = 0; round < 200 && arrived.size() < scenes.size(); ++round) {
    if (scene_ring_wait(ring, cursor, 50) != 1) continue;
    uint64_t lost = 0;
    ScenePtr scene(scene_ring_read_next(ring, &cursor, &lost));
    ASSERT_NE(scene, nullptr);
    ASSERT_EQ(lost, 0u);
    EXPECT_TRUE(ScenesEqual(scene.get(), scenes[arrived.size()].get()));
    arrived.push_back(std::chrono::steady_clock::now());
  }
  ASSERT_EQ(arrived.size(), scenes.size());
  EXPECT_EQ(replay->wait(10s), 0) << ReadText(Path("replay.err"));
  // 200 units at speed 2: 100 ms apart. The first frame may have come before the ring was
  // opened here, so the spacing is measured from the second on.
  for (size_t i = 2; i < arrived.size(); ++i) {
    EXPECT_GE(arrived[i] - arrived[i - 1], 50ms) << i;
  }
  const auto span = arrived.back() - arrived[1];
  EXPECT_GE(span, 6 * 90ms);
  EXPECT_LE(span, 6 * 100ms + 1500ms);
  scene_ring_close(ring);
}

}  // namespace
