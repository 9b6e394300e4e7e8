// scenetool serve --rtsp and subscribe rtsp://... on loopback: ring to ring as the same scenes,
// GStreamer's own RTSP client and ffprobe against the server, a stopped client beside a reading
// one, the server killed and started again, digest authentication, hostile documents from a
// server of the suite's own, and bad usage. Servers listen on free ports; every wait is bounded.
#include <glib.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gst/onvifmeta.hh"
#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tests/process_testing.hh"
#include "tests/run_program.hh"
#include "tests/scene_testing.hh"

#ifdef SCENETOOL_SANITIZED
// GLib leaves its first block of quarks behind on purpose once GStreamer's quarks outgrow it;
// the suppression finds it by the constructor's frame, which only the full unwinder sees. The
// tool's processes get the same through their environment (see RtspTest::SetUpTestSuite).
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libscene::testing::FreePort;
using libscene::testing::Process;
using libscene::testing::ReadText;
using libscene::testing::WaitFor;

size_t Count(const std::string &text, const std::string &what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// A scene the ONVIF object tree expresses whole and a ring slot holds: every object with a
// box, a polygon and a velocity; merges of two parts, deletes without parts. objects: at most.
libscene::Scene MakeScene(uint32_t seed, int objects, uint64_t time) {
  libscene::testing::RandomSceneOptions options;
  options.complete_objects = true;
  options.max_objects = objects;
  options.max_events = 0;
  auto scene = libscene::Scene::adopt(libscene::testing::RandomScene(seed, options).release());
  scene->set_time(time);
  SceneEvent *merge = scene_add_event(scene->get(), SCENE_ACTION_MERGE);
  const int32_t id = static_cast<int32_t>(seed), parts[] = {1, 2};
  scene_set_evt_prop(merge, SCENE_PROP_EVENT_ID, &id, 1);
  scene_set_evt_prop(merge, SCENE_PROP_EVENT_PARTS, parts, 2);
  scene_add_event(scene->get(), SCENE_ACTION_DELETE);
  return *scene;
}

libscene::AreaParts Parts() { return {true, true, true}; }

class RtspTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef SCENETOOL_SANITIZED
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string options =
        std::string(asan != nullptr ? asan : "") + ":fast_unwind_on_malloc=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    setenv("LSAN_OPTIONS", "suppressions=" LSAN_GLIB_SUPPRESSIONS, 1);
#endif
  }

  void SetUp() override {
    gchar *dir = g_dir_make_tmp("scenetool-rtsp-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    const std::string id = std::to_string(::getpid());
    camera_name_ = "/rtsp-test-cam-" + id;
    client_name_ = "/rtsp-test-client-" + id;
    libscene::Ring::unlink(camera_name_.c_str());
    libscene::Ring::unlink(client_name_.c_str());
    camera_ = libscene::Ring::create(camera_name_.c_str(), 64, 1 << 18);
    ASSERT_TRUE(camera_);
  }
  void TearDown() override {
    processes_.clear();
    libscene::Ring::unlink(camera_name_.c_str());
    libscene::Ring::unlink(client_name_.c_str());
    fs::remove_all(dir_);
  }

  fs::path Path(const std::string &name) const { return dir_ / name; }
  std::string Err(const std::string &name) const { return ReadText(Path(name + ".err")); }
  std::string Out(const std::string &name) const { return ReadText(Path(name + ".out")); }

  Process &Start(const std::string &name, std::vector<std::string> args) {
    processes_.emplace_back(
        std::make_unique<Process>(args, Path(name + ".out"), Path(name + ".err")));
    return *processes_.back();
  }
  Process &Tool(const std::string &name, std::vector<std::string> args) {
    args.insert(args.begin(), SCENETOOL_PATH);
    return Start(name, std::move(args));
  }

  // A server of the camera ring on port (0: any), and the URL it announced.
  std::string Serve(const std::string &name, std::vector<std::string> extra = {}, int port = 0) {
    std::vector<std::string> args = {"serve", "--rtsp", std::to_string(port) + "/scene"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(camera_name_);
    Tool(name, args);
    std::string url;
    const std::regex announced("rtsp://127\\.0\\.0\\.1:[0-9]+/scene");
    EXPECT_TRUE(WaitFor(
        [&] {
          std::smatch match;
          const std::string err = Err(name);
          if (!std::regex_search(err, match, announced)) return false;
          url = match.str();
          return true;
        },
        10s))
        << Err(name);
    return url;
  }
  // Waits until the server has seen `clients` PLAY requests in all.
  void WaitForPlaying(const std::string &server, size_t clients) {
    ASSERT_TRUE(WaitFor([&] { return Count(Err(server), " plays /scene") >= clients; }, 15s))
        << Err(server);
    std::this_thread::sleep_for(200ms);  // the first frames after PLAY reach the client
  }

  std::vector<libscene::Scene> Publish(int count, int objects, uint32_t seed,
                                       std::chrono::milliseconds every = 2ms) {
    std::vector<libscene::Scene> published;
    for (int i = 0; i < count; ++i) {
      published.push_back(MakeScene(seed + static_cast<uint32_t>(i), objects,
                                    1'700'000'000'000 + static_cast<uint64_t>(i) * 40));
      EXPECT_TRUE(camera_->publish(published.back(), Parts()));
      std::this_thread::sleep_for(every);
    }
    return published;
  }

  // The times of the scenes that a subscriber wrote as JSON lines.
  static std::vector<uint64_t> JsonTimes(const std::string &text) {
    std::vector<uint64_t> times;
    const std::regex time("\"time\":([0-9]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), time);
         it != std::sregex_iterator(); ++it) {
      times.push_back(std::stoull((*it)[1].str()));
    }
    return times;
  }
  static std::vector<uint64_t> Times(const std::vector<libscene::Scene> &scenes) {
    std::vector<uint64_t> times;
    for (const auto &scene : scenes) times.push_back(*scene.time());
    return times;
  }

  fs::path dir_;
  std::string camera_name_, client_name_;
  std::optional<libscene::Ring> camera_;
  std::vector<std::unique_ptr<Process>> processes_;
};

TEST_F(RtspTest, FramesFromTheRingReachTheClientRingAsTheSameScenes) {
  // A small MTU cuts every document into several packets; the scene of 300 objects into
  // hundreds.
  const std::string url = Serve("serve", {"--mtu", "300"});
  Tool("sub", {"subscribe", url, "--ring", client_name_, "--count", "21"});
  WaitForPlaying("serve", 1);
  std::vector<libscene::Scene> published = Publish(20, 6, 1);
  published.push_back(MakeScene(99, 300, 1'800'000'000'000));
  ASSERT_TRUE(camera_->publish(published.back(), Parts()));
  ASSERT_EQ(processes_.back()->wait(20s), 0) << Err("sub");

  auto client = libscene::Ring::open(client_name_.c_str());
  ASSERT_TRUE(client);
  uint64_t cursor = 0;
  for (const libscene::Scene &want : published) {
    auto got = client->read_next(cursor);
    ASSERT_TRUE(got) << "frame " << cursor;
    EXPECT_TRUE(libscene::testing::ScenesEqual(want.get(), got->scene.get()))
        << "frame " << got->frame;
  }
  EXPECT_NE(Err("sub").find("21 frames, 0 documents refused, 0 dropped"), std::string::npos)
      << Err("sub");
}

TEST_F(RtspTest, GStreamersClientAndFfprobeSeeTheMetadataTrack) {
  const std::string url = Serve("serve", {"--video", "test"});
  // ffprobe lists both tracks from the SDP: the metadata as data at 90 kHz, the video.
  Start("ffprobe", {"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_streams", "-of",
                    "compact", url});
  ASSERT_EQ(processes_.back()->wait(20s), 0) << Err("ffprobe");
  const std::string streams = Out("ffprobe");
  EXPECT_NE(streams.find("codec_type=data"), std::string::npos) << streams;
  EXPECT_NE(streams.find("time_base=1/90000"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=mjpeg"), std::string::npos) << streams;

  // rtspsrc sets the metadata track up with its caps and ends after two of its packets.
  Process &launch = Start("launch", {"gst-launch-1.0", "-v", "rtspsrc", "location=" + url,
                                     "protocols=tcp", "!", "application/x-rtp,media=application",
                                     "!", "identity", "eos-after=2", "!", "fakesink"});
  WaitForPlaying("serve", 2);
  for (int i = 0; i < 200 && launch.running(); ++i) Publish(1, 2, static_cast<uint32_t>(i), 20ms);
  // Its exit code is left aside: rtspsrc may fail to send its PAUSE while it tears itself down
  // after the end of stream.
  EXPECT_NE(launch.wait(10s), -1) << Err("launch");
  EXPECT_NE(Out("launch").find("Got EOS from element"), std::string::npos) << Out("launch");
  EXPECT_NE(Out("launch").find("encoding-name=(string)VND.ONVIF.METADATA"), std::string::npos)
      << Out("launch");
}

TEST_F(RtspTest, AStoppedClientIsDroppedAndTheOtherLosesNothing) {
  const std::string url = Serve("serve");
  Tool("a", {"subscribe", url, "--ring", client_name_, "--slots", "256"});
  Process &b = Tool("b", {"subscribe", url, "--json"});
  WaitForPlaying("serve", 2);
  b.signal(SIGSTOP);
  // Scenes of 300 objects, 150 kB each as ONVIF: enough to fill the stopped client's socket.
  const auto published = Publish(120, 300, 7, 5ms);
  std::optional<libscene::Ring> a;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (!a) a = libscene::Ring::open(client_name_.c_str());
        const auto status = a ? a->status() : std::nullopt;
        return status && status->frames >= published.size();
      },
      30s))
      << Err("a");
  std::vector<uint64_t> times;
  for (uint64_t cursor = 0; auto frame = a->read_next(cursor);)
    times.push_back(*frame->scene.time());
  EXPECT_EQ(times, Times(published));
  EXPECT_TRUE(
      WaitFor([&] { return Err("serve").find("stopped taking frames") != std::string::npos; }, 10s))
      << Err("serve");
  b.signal(SIGCONT);
  // The dropped client connects again and gets what comes next.
  WaitForPlaying("serve", 3);
  const auto later = Publish(3, 2, 500, 20ms);
  EXPECT_TRUE(WaitFor(
      [&] {
        const auto got = JsonTimes(Out("b"));
        return got.size() >= 3 && std::vector<uint64_t>(got.end() - 3, got.end()) == Times(later);
      },
      10s))
      << Err("b");
}

TEST_F(RtspTest, AClientAfterTheLastOneLeftGetsFramesAtOnce) {
  // The media of the first client is gone with it; the next one gets a new media, whose clock
  // starts again from zero.
  const std::string url = Serve("serve");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string name = "sub" + std::to_string(round);
    Process &sub = Tool(name, {"subscribe", url, "--json", "--count", "3"});
    WaitForPlaying("serve", static_cast<size_t>(round) + 1);
    const auto published = Publish(3, 2, 60 + static_cast<uint32_t>(round), 20ms);
    ASSERT_EQ(sub.wait(10s), 0) << Err(name) << Err("serve");
    EXPECT_EQ(JsonTimes(Out(name)), Times(published));
    ASSERT_TRUE(
        WaitFor([&] { return Count(Err("serve"), " left") > static_cast<size_t>(round); }, 10s));
  }
}

TEST_F(RtspTest, TheClientConnectsAgainWhenTheServerComesBack) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string url = Serve("serve1", {}, port);
  Process &sub = Tool("sub", {"subscribe", url, "--json", "--count", "4", "--reconnect-max", "1"});
  WaitForPlaying("serve1", 1);
  auto published = Publish(2, 3, 20, 20ms);
  ASSERT_TRUE(WaitFor([&] { return JsonTimes(Out("sub")).size() == 2; }, 10s)) << Err("sub");
  processes_.front()->signal(SIGKILL);
  processes_.front()->wait(5s);
  Serve("serve2", {}, port);
  WaitForPlaying("serve2", 1);
  for (const auto &scene : Publish(2, 3, 30, 20ms)) published.push_back(scene);
  ASSERT_EQ(sub.wait(20s), 0) << Err("sub");
  EXPECT_EQ(JsonTimes(Out("sub")), Times(published));
  EXPECT_NE(Err("sub").find("connecting again"), std::string::npos);
}

TEST_F(RtspTest, DigestAuthenticationAdmitsTheUserAndNeverShowsThePassword) {
  const std::string password = "pa55-word-7e1";
  {
    std::ofstream(Path("auth")) << "viewer:" << password << "\n";
    std::ofstream(Path("wrong")) << "viewer:guess\n";
  }
  const std::string url = Serve("serve", {"--auth-file", Path("auth").string()});
  Tool("good", {"subscribe", url, "--json", "--count", "1", "--auth-file", Path("auth").string()});
  Tool("bad", {"subscribe", url, "--json", "--auth-file", Path("wrong").string()});
  Tool("none", {"subscribe", url, "--json"});
  WaitForPlaying("serve", 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Err("bad").find("Unauthorized") != std::string::npos &&
               Err("none").find("Unauthorized") != std::string::npos;
      },
      10s))
      << Err("bad") << Err("none");
  Publish(1, 2, 40);
  EXPECT_EQ(processes_[1]->wait(10s), 0) << Err("good");
  EXPECT_EQ(JsonTimes(Out("good")).size(), 1u);
  EXPECT_TRUE(Out("bad").empty());
  EXPECT_TRUE(Out("none").empty());
  for (const char *name : {"serve", "good", "bad", "none"}) {
    EXPECT_EQ(Err(name).find(password), std::string::npos) << name;
  }
}

// A server of the suite's own whose metadata track carries what it is given, through the real
// payloader.
class DocumentServer {
 public:
  DocumentServer() {
    gst_init(nullptr, nullptr);
    scene_onvif_meta_register(nullptr);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, "127.0.0.1");
    gst_rtsp_server_set_service(server_, "0");
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(
        factory,
        "( appsrc name=docs is-live=true format=time do-timestamp=true "
        "caps=application/x-onvif-metadata ! onvifmetapay name=pay0 pt=96 mtu=500 )");
    gst_rtsp_media_factory_set_shared(factory, TRUE);
    g_signal_connect(factory, "media-configure", G_CALLBACK(on_configure), this);
    g_signal_connect(server_, "client-connected", G_CALLBACK(on_client), this);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, "/scene", factory);
    g_object_unref(mounts);
    context_ = g_main_context_new();
    source_ = gst_rtsp_server_create_source(server_, nullptr, nullptr);
    g_source_attach(source_, context_);
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  ~DocumentServer() {
    g_main_loop_quit(loop_);
    thread_.join();
    g_source_destroy(source_);
    g_source_unref(source_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
    g_object_unref(server_);
  }
  std::string url() {
    return "rtsp://127.0.0.1:" + std::to_string(gst_rtsp_server_get_bound_port(server_)) + "/scene";
  }
  bool playing() const { return plays_.load() > 0; }
  void send(const std::string &document) {
    std::lock_guard lock(mutex_);
    gst_app_src_push_buffer(GST_APP_SRC(appsrc_),
                            gst_buffer_new_memdup(document.data(), document.size()));
  }

 private:
  static void on_client(GstRTSPServer *, GstRTSPClient *client, gpointer self) {
    g_signal_connect(client, "play-request", G_CALLBACK(on_play), self);
  }
  static void on_play(GstRTSPClient *, GstRTSPContext *, gpointer self) {
    ++static_cast<DocumentServer *>(self)->plays_;
  }
  static void on_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer self) {
    auto *server = static_cast<DocumentServer *>(self);
    GstElement *bin = gst_rtsp_media_get_element(media);
    std::lock_guard lock(server->mutex_);
    server->appsrc_ = gst_bin_get_by_name(GST_BIN(bin), "docs");
    gst_object_unref(bin);
    // The media answers a client only once its track carried data.
    const std::string empty = "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>";
    gst_app_src_push_buffer(GST_APP_SRC(server->appsrc_),
                            gst_buffer_new_memdup(empty.data(), empty.size()));
  }

  GstRTSPServer *server_;
  GMainContext *context_;
  GSource *source_;
  GMainLoop *loop_;
  std::thread thread_;
  std::mutex mutex_;
  GstElement *appsrc_ = nullptr;
  std::atomic<int> plays_{0};
};

std::string OnvifOf(const libscene::Scene &scene) {
  std::string text(onvif_serialize(scene.get(), nullptr, 0, 0, 0, 0) + 1, '\0');
  text.resize(static_cast<size_t>(
      onvif_serialize(scene.get(), text.data(), static_cast<uint32_t>(text.size()), 0, 0, 0)));
  return text;
}

TEST_F(RtspTest, HostileDocumentsAreRefusedOncePerReasonAndGoodFramesGoOn) {
  DocumentServer server;
  Process &sub = Tool("sub", {"subscribe", server.url(), "--json", "--max-document", "20000"});
  ASSERT_TRUE(WaitFor([&] { return server.playing(); }, 10s)) << Err("sub");
  std::this_thread::sleep_for(200ms);
  const libscene::Scene good = MakeScene(5, 2, 1'700'000'000'000);
  const std::string text = OnvifOf(good);
  const std::vector<std::string> hostile = {
      std::string("\0\xff\xfe garbage", 11),
      text.substr(0, text.size() / 2),                                   // cut short
      text.substr(text.size() / 2),                                      // its start missing
      "<?xml version=\"1.0\"?><other/>",                                 // another root
      std::string(30000, '<'),                                           // beyond --max-document
      std::string(text).replace(text.find("UtcTime=\"") + 14, 2, "13"),  // month 13
  };
  for (int round = 0; round < 2; ++round) {
    for (const std::string &document : hostile) server.send(document);
    server.send(text);
  }
  ASSERT_TRUE(WaitFor([&] { return JsonTimes(Out("sub")).size() >= 2; }, 10s)) << Err("sub");
  EXPECT_EQ(JsonTimes(Out("sub")), (std::vector<uint64_t>{*good.time(), *good.time()}));
  EXPECT_EQ(sub.stop(), 0);
  const std::string err = Err("sub");
  // Each reason once, though each came twice.
  for (const char *reason :
       {"text outside the root element", "document ends inside markup",
        "the root element is not tt:MetadataStream", "UtcTime is not an xs:dateTime",
        "a document longer than --max-document"}) {
    EXPECT_EQ(Count(err, reason), 1u) << reason << "\n" << err;
  }
  EXPECT_NE(err.find("2 frames, 10 documents refused, 2 dropped"), std::string::npos) << err;
}

TEST_F(RtspTest, BadUsageSaysWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char *message;
  };
  const Case kCases[] = {
      {{"serve", "/cam"}, "--rtsp PORT[/PATH] is required"},
      {{"serve", "--rtsp", "70000", "/cam"}, "--rtsp takes PORT"},
      {{"serve", "--rtsp", "0/a b", "/cam"}, "--rtsp takes PORT"},
      {{"serve", "--rtsp", "0", "--bind", "localhost", "/cam"}, "--bind takes an IP address"},
      {{"serve", "--rtsp", "0"}, "missing SOURCE"},
      {{"subscribe", "rtsp://viewer:secret@127.0.0.1/scene"}, "--auth-file or the environment"},
      {{"subscribe", "rtsp://127.0.0.1/scene", "--dump", "--json"}, "exclude each other"},
      {{"subscribe", "rtsp://127.0.0.1/scene", "--transport", "sctp"}, "tcp or udp"},
  };
  for (const Case &c : kCases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), SCENETOOL_PATH);
    const auto result = libscene::testing::RunProgram(args);
    EXPECT_EQ(result.exit_code, 2) << c.message;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
  }
}

}  // namespace
