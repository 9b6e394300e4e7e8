// scenetool publish and subscribe against a real mosquitto broker on a free loopback port, with
// a configuration the suite writes: frames compared scene by scene, the broker stopped and
// started again under the bridges, hostile messages, many publishers, and bad usage. Every wait
// is bounded in time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tests/broker_testing.hh"
#include "tests/process_testing.hh"
#include "tests/scene_testing.hh"
#include "tools/listing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using libscene::testing::Accepts;
using libscene::testing::FreePort;
using libscene::testing::Process;
using libscene::testing::ReadText;
using libscene::testing::Stat;
using libscene::testing::WaitFor;

// One frame of a subscriber's --dump: the topic and the listing of its scene.
struct DumpedFrame {
  std::string topic;
  std::string listing;
};

std::vector<DumpedFrame> ParseDump(const std::string &text) {
  std::vector<DumpedFrame> frames;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("frame on ")) {
      frames.push_back({line.substr(9, line.find(' ', 9) - 9), ""});
    } else if (!frames.empty() && !line.starts_with("status ")) {
      frames.back().listing += line + "\n";
    }
  }
  return frames;
}

class MqttTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar *dir = g_dir_make_tmp("scenetool-mqtt-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
  }
  void TearDown() override {
    broker_.reset();
    fs::remove_all(dir_);
  }

  fs::path Path(const std::string &name) const { return dir_ / name; }

  // Starts mosquitto on a free loopback port (the same one again after StopBroker), persistent.
  void StartBroker(const std::string &extra = "") {
    if (port_ < 0) port_ = FreePort();
    ASSERT_GT(port_, 0);
    const passwd *user = ::getpwuid(::geteuid());
    std::ofstream(Path("mosquitto.conf"))
        << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence true\n"
        << "persistence_location " << dir_.string() << "/\n"
        << "max_queued_messages 0\n"
        << "max_inflight_messages 0\n"
        // Run as root, the broker would change to a user that cannot write the directory.
        << "user " << (user != nullptr ? user->pw_name : "root") << "\n"
        << "log_dest stderr\n"
        << extra;
    broker_.emplace(std::vector<std::string>{"mosquitto", "-c", Path("mosquitto.conf").string()},
                    Path("broker.out"), Path("broker.log"));
    ASSERT_TRUE(WaitFor([&] { return Accepts(port_); }, 10s)) << ReadText(Path("broker.log"));
  }
  // SIGTERM: the broker saves its sessions and queued messages and ends.
  void StopBroker() {
    ASSERT_TRUE(broker_);
    EXPECT_EQ(broker_->stop(), 0);
    broker_.reset();
  }

  std::string Broker() const { return "127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> Tool(const std::string &command,
                                const std::vector<std::string> &args) const {
    // The fixture's broker unless args name brokers of their own.
    std::vector<std::string> all = {SCENETOOL_PATH, command, "--reconnect-max", "1"};
    if (std::find(args.begin(), args.end(), "--broker") == args.end()) {
      all.insert(all.end(), {"--broker", Broker()});
    }
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  std::unique_ptr<Process> Start(const std::string &name, const std::string &command,
                                 const std::vector<std::string> &args, bool piped = false) {
    return std::make_unique<Process>(Tool(command, args), Path(name + ".out"), Path(name + ".err"),
                                     piped);
  }
  std::string Out(const std::string &name) const { return ReadText(Path(name + ".out")); }
  std::string Err(const std::string &name) const { return ReadText(Path(name + ".err")); }

  // Waits until the subscriber's --dump holds count frames.
  bool DumpReaches(const std::string &name, size_t count, std::chrono::milliseconds limit = 30s) {
    return WaitFor([&] { return ParseDump(Out(name)).size() >= count; }, limit);
  }

  // A subscribed subscriber: its session exists before anything is published.
  std::unique_ptr<Process> Subscriber(const std::string &name, std::vector<std::string> args) {
    args.insert(args.end(), {"--client-id", name});
    auto subscriber = Start(name, "subscribe", args);
    const bool ready = WaitFor(
        [&] { return ReadText(Path("broker.log")).find("as " + name + " ") != std::string::npos; },
        10s);
    EXPECT_TRUE(ready) << Err(name);
    std::this_thread::sleep_for(200ms);  // its SUBSCRIBE follows the CONNECT
    return subscriber;
  }

  fs::path dir_;
  int port_ = -1;
  std::optional<Process> broker_;
};

// Scenes whose time is their number, as one XML line each, and their listings.
struct Frames {
  std::string stream;
  std::vector<std::string> listings;
};

Frames MakeFrames(int count, uint32_t seed, uint64_t first_time = 0, int max_events = 4) {
  libscene::testing::RandomSceneOptions options;
  options.complete_objects = true;  // an area needs a box, polygon and velocity on each
  options.max_objects = 4;
  options.max_events = max_events;
  options.max_classes = 3;  // classes travel in every payload format
  Frames frames;
  for (int i = 0; i < count; ++i) {
    auto scene = libscene::Scene::adopt(
        libscene::testing::RandomScene(seed + static_cast<uint32_t>(i), options).release());
    const uint64_t time = first_time + static_cast<uint64_t>(i);
    scene->set_time(time);
    const std::string xml = *scene->to_xml(8);
    frames.stream += xml + "\n";
    // The scene as its document carries it (a delete event has no parts in XML).
    frames.listings.push_back(
        scenetool::listing(*libscene::Scene::from_xml(xml, 8), scenetool::Order::kList));
  }
  return frames;
}

void ExpectListings(const std::vector<DumpedFrame> &got, const std::vector<std::string> &want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].listing, want[i]) << "frame " << i;
  }
}

TEST_F(MqttTest, TenThousandFramesArriveExactlyAndInOrder) {
  StartBroker();
  const Frames frames = MakeFrames(10000, 1);
  std::ofstream(Path("frames.xml")) << frames.stream;
  for (const char *format : {"xml", "area"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("sub-") + format;
    auto subscriber = Subscriber(name, {"--topic", "cam/1", "--dump", "--count", "10000"});
    auto publisher = Start("pub", "publish",
                           {"--topic", "cam/1", "--format", format, Path("frames.xml").string()});
    EXPECT_EQ(publisher->wait(), 0) << Err("pub");
    EXPECT_EQ(subscriber->wait(), 0) << Err(name);
    const auto got = ParseDump(Out(name));
    ExpectListings(got, frames.listings);
    EXPECT_NE(Out(name).find("frame on cam/1 (" + std::string(format)), std::string::npos);
  }
}

// camera -> ring -> publish -> broker -> subscribe -> ring -> consumer, with no code between.
TEST_F(MqttTest, TenThousandFramesGoFromRingToRingExactly) {
  constexpr int kFrames = 10000;
  const std::string source = "/scenetool-mqtt-a-" + std::to_string(::getpid());
  const std::string sink = "/scenetool-mqtt-b-" + std::to_string(::getpid());
  struct Unlink {
    const std::string &a, &b;
    ~Unlink() {
      libscene::Ring::unlink(a.c_str());
      libscene::Ring::unlink(b.c_str());
    }
  } unlink{source, sink};
  libscene::Ring::unlink(source.c_str());
  libscene::Ring::unlink(sink.c_str());
  auto producer = libscene::Ring::create(source.c_str(), kFrames + 100, 2048);
  ASSERT_TRUE(producer);
  StartBroker();
  auto subscriber = Subscriber(
      "sub", {"--topic", "cam/ring", "--ring", sink, "--slots", std::to_string(kFrames + 100),
              "--slot-bytes", "2048", "--count", std::to_string(kFrames)});
  std::optional<libscene::Ring> consumer;
  ASSERT_TRUE(
      WaitFor([&] { return (consumer = libscene::Ring::open(sink.c_str())).has_value(); }, 10s))
      << Err("sub");
  auto publisher =
      Start("pub", "publish",
            {"--topic", "cam/ring", "--client-id", "pub", "--format", "area", "--ring", source});
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(Path("broker.log")).find("as pub ") != std::string::npos; }, 10s))
      << Err("pub");
  std::this_thread::sleep_for(200ms);  // the publisher's cursor is set once connected

  libscene::testing::RandomSceneOptions options;
  options.complete_objects = true;
  options.max_objects = 4;
  std::vector<libscene::Scene> sent;
  for (int i = 0; i < kFrames; ++i) {
    auto scene = libscene::Scene::adopt(
        libscene::testing::RandomScene(static_cast<uint32_t>(i), options).release());
    scene->set_time(static_cast<uint64_t>(i));
    ASSERT_EQ(producer->publish(*scene), static_cast<uint64_t>(i));
    // What a consumer of the first ring reads: the scene through its area.
    sent.push_back(*libscene::Scene::from_area(*scene->to_area()));
  }
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  uint64_t cursor = 0, lost = 0;
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(consumer->wait(cursor, 5s));
    auto frame = consumer->read_next(cursor, &lost);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->lost, 0u);
    ASSERT_TRUE(libscene::testing::ScenesEqual(frame->scene.get(), sent[i].get())) << "frame " << i;
  }
  EXPECT_EQ(publisher->stop(), 0) << Err("pub");
  EXPECT_EQ(Stat(Err("pub"), "dropped").value_or(0), 0u);
}

TEST_F(MqttTest, FramesSurviveTheBrokerRestartingUnderTheBridges) {
  struct Case {
    int queue;
    bool loses;
  };
  for (const Case c : {Case{100000, false}, Case{50, true}}) {
    SCOPED_TRACE(c.queue);
    StartBroker();
    const Frames before = MakeFrames(500, 100, 0), during = MakeFrames(400, 200, 500),
                 after = MakeFrames(500, 300, 900);
    const std::string name = "sub-" + std::to_string(c.queue);
    auto subscriber = Subscriber(name, {"--topic", "cam/r", "--dump", "--stats"});
    auto publisher = Start("pub", "publish",
                           {"--topic", "cam/r", "--client-id", "pub", "--stats", "--queue",
                            std::to_string(c.queue), "-"},
                           true);
    ASSERT_TRUE(publisher->write(before.stream));
    ASSERT_TRUE(DumpReaches(name, 500)) << Err(name);

    StopBroker();
    std::this_thread::sleep_for(300ms);  // both bridges see the connection end
    ASSERT_TRUE(publisher->write(during.stream));
    std::this_thread::sleep_for(500ms);  // read and queued, or dropped
    StartBroker();
    ASSERT_TRUE(
        WaitFor([&] { return ReadText(Path("broker.log")).find("as pub ") != std::string::npos; },
                10s));  // reconnected
    ASSERT_TRUE(publisher->write(after.stream));
    publisher->close_input();
    ASSERT_EQ(publisher->wait(), 0) << Err("pub");

    const uint64_t dropped = Stat(Err("pub"), "dropped").value_or(~0ull);
    EXPECT_EQ(Stat(Err("pub"), "in"), 1400u);
    EXPECT_EQ(Stat(Err("pub"), "reconnects"), 1u);
    // One line when the broker went away and one when it was back, whatever the retries
    // between; the last status line of --stats says it is connected.
    const auto count = [](const std::string &text, const std::string &what) {
      size_t n = 0;
      for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(Err("pub"), "went away ("), 1u) << Err("pub");
    EXPECT_EQ(count(Err("pub"), " is back\n"), 1u) << Err("pub");
    EXPECT_NE(Err("pub").rfind("scenetool publish: connected to " + Broker() + "  in 1400 "),
              std::string::npos)
        << Err("pub");
    // The frames read while the broker was away beyond what the queue holds, no more.
    EXPECT_EQ(dropped, c.loses ? 400u - static_cast<uint64_t>(c.queue) : 0u);
    ASSERT_LE(dropped, 400u);
    if (dropped > 0) {
      EXPECT_NE(Err("pub").find("dropped " + std::to_string(dropped) + " frames"),
                std::string::npos);
    }
    ASSERT_TRUE(DumpReaches(name, 1400 - dropped)) << Err(name);
    std::this_thread::sleep_for(300ms);  // nothing more comes
    EXPECT_EQ(subscriber->stop(), 0);
    EXPECT_EQ(Stat(Err(name), "reconnects"), 1u);
    // The subscriber sees the frames the publisher dropped as a gap in their numbers.
    EXPECT_EQ(Stat(Err(name), "lost"), dropped) << Err(name);
    if (dropped > 0) {
      EXPECT_NE(Err(name).find("lost " + std::to_string(dropped) + " frames on cam/r (run "),
                std::string::npos)
          << Err(name);
    }
    EXPECT_EQ(count(Err(name), "went away ("), 1u) << Err(name);
    EXPECT_EQ(count(Err(name), " is back\n"), 1u) << Err(name);

    // Every frame but the dropped ones, in order; the dropped ones are the oldest that waited,
    // so they are one run of the frames sent while the broker was away.
    std::vector<std::string> want = before.listings;
    want.insert(want.end(), during.listings.begin(), during.listings.end());
    want.insert(want.end(), after.listings.begin(), after.listings.end());
    const auto got = ParseDump(Out(name));
    ASSERT_EQ(got.size(), 1400 - dropped);
    size_t skip = 0;
    while (skip < got.size() && got[skip].listing == want[skip]) ++skip;
    if (dropped > 0)
      want.erase(want.begin() + static_cast<ptrdiff_t>(skip),
                 want.begin() + static_cast<ptrdiff_t>(skip + dropped));
    ExpectListings(got, want);
    EXPECT_GE(skip, 500u);
    StopBroker();
  }
}

// A whole, valid area: only its byte order, as the message names it, is wrong.
std::string ForeignArea() {
  auto scene = libscene::Scene::create(8);
  scene->set_time(1);
  const auto area = *scene->to_area();
  return {reinterpret_cast<const char *>(area.data()), area.size()};
}

TEST_F(MqttTest, HostileMessagesAreRefusedCountedAndTheBridgeGoesOn) {
  StartBroker();
  auto subscriber =
      Subscriber("sub", {"--topic", "cam/h", "--dump", "--stats", "--max-payload", "100000"});
  std::mt19937 random(7);
  std::string noise(5000, '\0');
  for (char &c : noise) c = static_cast<char>(random());
  const std::string xml = "application/vnd.libscene.scene+xml";
  const std::string area = "application/vnd.libscene.area; byte-order=little";
  const std::string other_order = std::string("application/vnd.libscene.area; byte-order=") +
                                  (std::endian::native == std::endian::little ? "big" : "little");
  struct Message {
    std::string payload, content_type;
  };
  const std::vector<Message> messages = {
      {noise, ""},                      // no format
      {noise, area},                    // not an area
      {noise, xml},                     // NUL bytes
      {"<scene><frame></frame>", xml},  // not closed
      {"<!DOCTYPE s [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><scene>&b;</scene>", xml},
      {"<scene><frame time=\"1\"><object/></frame></scene>", xml},  // object without id
      {"<scene><frame time=\"1\"><object/></frame></scene>", xml},  // the same reason
      // Over the limit, yet within the packet size the broker was told (the room for a topic
      // and properties): the subscriber's own check refuses it.
      {std::string(150000, '<'), xml},
      {"<scene/>", "text/plain"},    // no scene format
      {ForeignArea(), other_order},  // misread if taken
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const fs::path payload = Path("payload" + std::to_string(i));
    std::ofstream(payload, std::ios::binary) << messages[i].payload;
    std::vector<std::string> args = {"mosquitto_pub",
                                     "-h",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(port_),
                                     "-V",
                                     "5",
                                     "-q",
                                     "1",
                                     "-t",
                                     "cam/h",
                                     "-f",
                                     payload.string()};
    if (!messages[i].content_type.empty()) {
      args.insert(args.end(), {"-D", "publish", "content-type", messages[i].content_type});
    }
    Process sender(args, Path("sender.out"), Path("sender.err"));
    ASSERT_EQ(sender.wait(), 0) << ReadText(Path("sender.err"));
  }
  // A good frame after all that still arrives.
  const Frames good = MakeFrames(1, 9);
  std::ofstream(Path("good.xml")) << good.stream;
  auto publisher = Start("pub", "publish", {"--topic", "cam/h", Path("good.xml").string()});
  EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  ASSERT_TRUE(DumpReaches("sub", 1)) << Err("sub");
  EXPECT_EQ(subscriber->stop(), 0);  // under the sanitizers, also: nothing leaked

  const std::string err = Err("sub");
  EXPECT_EQ(Stat(err, "refused"), messages.size());
  EXPECT_EQ(Stat(err, "out"), 1u);
  ExpectListings(ParseDump(Out("sub")), good.listings);
  for (const char *reason : {
           "refused 1 message: no format: neither a content type nor a format level",
           "refused 1 message: not exactly one complete scene area",
           "refused 1 message: a NUL byte, which no XML document holds",
           "refused 2 messages: not a scene XML document: object node has no id attribute",
           "refused 1 message: a payload over the limit of 100000 bytes",
           "refused 1 message: a content type that names no scene format",
           "refused 1 message: a scene area of the other byte order",
       }) {
    EXPECT_NE(err.find(reason), std::string::npos) << reason << "\n" << err;
  }
  // Each reason is told once as it happens, then counted at the end.
  EXPECT_EQ(err.find("refused a message on cam/h: not a scene XML document: object node"),
            err.rfind("refused a message on cam/h: not a scene XML document: object node"));
}

// Messages as a forger (or a publisher of another program) sends them, tagged by hand.
void SendTagged(const fs::path &dir, int port, const std::string &topic, const std::string &xml,
                const std::string &tag) {
  const fs::path payload = dir / "tagged.xml";
  std::ofstream(payload) << xml;
  Process sender({"mosquitto_pub",
                  "-h",
                  "127.0.0.1",
                  "-p",
                  std::to_string(port),
                  "-V",
                  "5",
                  "-q",
                  "1",
                  "-t",
                  topic,
                  "-f",
                  payload.string(),
                  "-D",
                  "publish",
                  "content-type",
                  "application/vnd.libscene.scene+xml; frac-bits=8",
                  "-D",
                  "publish",
                  "user-property",
                  "frame",
                  tag},
                 dir / "sender.out", dir / "sender.err");
  ASSERT_EQ(sender.wait(), 0) << ReadText(dir / "sender.err");
}

TEST_F(MqttTest, AForgedFrameNumberSilencesNoFeed) {
  StartBroker();
  auto subscriber = Subscriber("sub", {"--topic", "cam/f", "--dump", "--stats"});
  const Frames frames = MakeFrames(7, 70);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> all;
    std::istringstream in(frames.stream);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }();
  const std::string run = "00000000000000aa:";
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  const std::string a_day_ahead = std::to_string(std::stoll(now) + 86400000000LL);
  // Two genuine frames, a forged 2^64-1 (and a time a day ahead), four genuine frames, and a
  // genuine repeat.
  SendTagged(dir_, port_, "cam/f", lines[0], run + "0:" + now);
  SendTagged(dir_, port_, "cam/f", lines[1], run + "1:" + now);
  SendTagged(dir_, port_, "cam/f", lines[2], run + "18446744073709551615:" + a_day_ahead);
  for (int i = 3; i < 7; ++i) {
    SendTagged(dir_, port_, "cam/f", lines[i], run + std::to_string(i - 1) + ":" + now);
  }
  SendTagged(dir_, port_, "cam/f", lines[6], run + "5:" + now);
  ASSERT_TRUE(DumpReaches("sub", 7)) << Err("sub");
  std::this_thread::sleep_for(200ms);  // the repeat is dropped, not late
  EXPECT_EQ(subscriber->stop(), 0);
  const std::string err = Err("sub");
  ExpectListings(ParseDump(Out("sub")), frames.listings);
  EXPECT_EQ(Stat(err, "dropped"), 1u) << err;
  EXPECT_EQ(Stat(err, "lost"), 0u) << err;
  EXPECT_NE(err.find("frame 18446744073709551615 on cam/f (run 00000000000000aa) is far out of "
                     "line after frame 1: a new series"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("lost 0 frames on cam/f (run 00000000000000aa), 2 new series"),
            std::string::npos)
      << err;
  // The time a day ahead is not taken among the latencies.
  const std::smatch p99 = [&] {
    std::smatch match;
    std::regex_search(err, match, std::regex("p99 ([0-9.]+) ms"));
    return match;
  }();
  ASSERT_FALSE(p99.empty()) << err;
  EXPECT_LT(std::stod(p99[1].str()), 60000.0) << err;
}

// The peak resident memory of a running process, in bytes.
uint64_t PeakMemory(pid_t pid) {
  const std::string status = ReadText("/proc/" + std::to_string(pid) + "/status");
  std::smatch match;
  if (!std::regex_search(status, match, std::regex("VmHWM:\\s+([0-9]+) kB"))) return 0;
  return std::stoull(match[1].str()) << 10;
}

TEST_F(MqttTest, AHugeMessageStaysWithTheBrokerAndTheSubscribersMemoryWithinItsLimit) {
  StartBroker();
  auto subscriber = Subscriber("sub", {"--topic", "cam/big", "--dump", "--stats", "--threads", "2",
                                       "--max-payload", std::to_string(4 << 20)});
  {
    std::ofstream big(Path("big.xml"), std::ios::binary);
    const std::string block(1 << 20, ' ');
    big << "<scene>";
    for (int i = 0; i < 200; ++i) big << block;
    big << "</scene>";
  }
  Process sender({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-V", "5", "-q",
                  "1", "-t", "cam/big", "-f", Path("big.xml").string(), "-D", "publish",
                  "content-type", "application/vnd.libscene.scene+xml"},
                 Path("sender.out"), Path("sender.err"));
  ASSERT_EQ(sender.wait(), 0) << ReadText(Path("sender.err"));
  fs::remove(Path("big.xml"));
  const Frames good = MakeFrames(1, 3);
  std::ofstream(Path("good.xml")) << good.stream;
  auto publisher = Start("pub", "publish", {"--topic", "cam/big", Path("good.xml").string()});
  EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  ASSERT_TRUE(DumpReaches("sub", 1)) << Err("sub");
  const uint64_t peak = PeakMemory(subscriber->pid());
  EXPECT_EQ(subscriber->stop(), 0);
  ExpectListings(ParseDump(Out("sub")), good.listings);
  // The broker kept the message from the subscriber, which told it its largest packet: the
  // subscriber never held it, nor a copy of it.
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, uint64_t{64} << 20) << "peak " << (peak >> 20) << " MiB";
  EXPECT_NE(ReadText(Path("broker.log")).find("Dropping too large outgoing"), std::string::npos)
      << ReadText(Path("broker.log"));
}

TEST_F(MqttTest, ABrokerListIsTriedInTurnFromTheFirstConnectionOn) {
  // The subscriber starts before any broker is there, the first of its list never comes.
  port_ = FreePort();
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  auto subscriber = Start("sub", "subscribe",
                          {"--broker", "mqtt://" + closed + "," + Broker(), "--topic", "cam/l",
                           "--client-id", "sub", "--dump", "--stats", "--count", "5"});
  std::this_thread::sleep_for(500ms);
  StartBroker();
  ASSERT_TRUE(WaitFor(
      [&] { return ReadText(Path("broker.log")).find("as sub ") != std::string::npos; }, 20s))
      << Err("sub");
  std::this_thread::sleep_for(200ms);  // its SUBSCRIBE follows the CONNACK
  const Frames frames = MakeFrames(5, 50);
  std::ofstream(Path("frames.xml")) << frames.stream;
  auto publisher = Start("pub", "publish",
                         {"--broker", closed, "--broker", Broker(), "--stats", "--topic", "cam/l",
                          Path("frames.xml").string()});
  EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  ExpectListings(ParseDump(Out("sub")), frames.listings);
  // Each names the broker it is on.
  EXPECT_NE(Err("sub").rfind("scenetool subscribe: connected to " + Broker() + "  in 5 "),
            std::string::npos)
      << Err("sub");
  EXPECT_NE(Err("pub").rfind("scenetool publish: connected to " + Broker() + "  in 5 "),
            std::string::npos)
      << Err("pub");
}

TEST_F(MqttTest, EightPublishersReachOneWildcardSubscriber) {
  StartBroker();
  constexpr int kTopics = 8, kFrames = 300;
  auto subscriber = Subscriber(
      "sub", {"--topic", "site/+/meta", "--dump", "--count", std::to_string(kTopics * kFrames)});
  std::vector<Frames> frames;
  std::vector<std::unique_ptr<Process>> publishers;
  for (int t = 0; t < kTopics; ++t) {
    frames.push_back(MakeFrames(kFrames, 1000u * static_cast<uint32_t>(t)));
    const std::string file = Path("frames" + std::to_string(t)).string();
    std::ofstream(file) << frames.back().stream;
    publishers.push_back(Start("pub" + std::to_string(t), "publish",
                               {"--topic", "site/" + std::to_string(t) + "/meta", "--format",
                                t % 2 == 0 ? "xml" : "area", file}));
  }
  for (int t = 0; t < kTopics; ++t) {
    EXPECT_EQ(publishers[t]->wait(), 0) << Err("pub" + std::to_string(t));
  }
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  std::vector<std::vector<DumpedFrame>> by_topic(kTopics);
  for (const DumpedFrame &frame : ParseDump(Out("sub"))) {
    const int t = frame.topic[5] - '0';
    ASSERT_TRUE(t >= 0 && t < kTopics) << frame.topic;
    by_topic[t].push_back(frame);
  }
  for (int t = 0; t < kTopics; ++t) {
    SCOPED_TRACE(t);
    ExpectListings(by_topic[t], frames[t].listings);
  }
}

TEST_F(MqttTest, MqttThreeOneOneNamesTheFormatInTheTopic) {
  StartBroker();
  const Frames frames = MakeFrames(20, 40);
  std::ofstream(Path("frames.xml")) << frames.stream;
  auto subscriber =
      Subscriber("sub", {"--mqtt", "3.1.1", "--topic", "cam/old/#", "--json", "--count", "40"});
  for (const char *format : {"xml", "area"}) {
    auto publisher = Start(
        "pub", "publish",
        {"--mqtt", "3.1.1", "--topic", "cam/old", "--format", format, Path("frames.xml").string()});
    EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  }
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  const std::string out = Out("sub");
  size_t xml = 0, area = 0, status = 0;
  for (size_t at = out.find('\n'), from = 0; at != std::string::npos;
       from = at + 1, at = out.find('\n', from)) {
    const std::string line = out.substr(from, at - from);
    xml += line.starts_with("{\"topic\":\"cam/old/xml\",\"format\":\"xml\",\"scene\":{");
    area += line.starts_with("{\"topic\":\"cam/old/area-le\",\"format\":\"area\",\"scene\":{") ||
            line.starts_with("{\"topic\":\"cam/old/area-be\",\"format\":\"area\",\"scene\":{");
    status += line == "{\"topic\":\"cam/old/status\",\"status\":\"online\"}" ||
              line == "{\"topic\":\"cam/old/status\",\"status\":\"offline\"}";
  }
  EXPECT_EQ(xml, 20u);
  EXPECT_EQ(area, 20u);
  EXPECT_GE(status, 2u);
}

// The ONVIF form as the consumer's reader sees it: the scene written as ONVIF, read back.
std::string OnvifListing(const std::string &xml) {
  auto scene = libscene::Scene::from_xml(xml, 8);
  const int32_t length = onvif_serialize(scene->get(), nullptr, 0, 0, 0, 0);
  std::string text(static_cast<size_t>(std::max(length, 0)), '\0');
  EXPECT_EQ(onvif_serialize(scene->get(), text.data(), static_cast<uint32_t>(length) + 1, 0, 0, 0),
            length);
  OnvifReader *reader = onvif_reader_create(text.data(), text.size(), 8, 0, 0, nullptr);
  ::Scene *back = nullptr;
  EXPECT_EQ(onvif_reader_next(reader, &back, nullptr), 1);
  onvif_reader_free(reader);
  return scenetool::listing(*libscene::Scene::adopt(back), scenetool::Order::kList);
}

TEST_F(MqttTest, TheContentTypeCarriesTheFractionBits) {
  StartBroker();
  // Read with 12 fraction bits by the publisher; the subscriber's own default is 8.
  auto scene = libscene::Scene::create(12);
  scene->set_time(7);
  scene->set_pan(3 << 12 | 1);  // 3 + 1/4096: lost with 8 fraction bits
  const std::string xml = *scene->to_xml(10);
  std::ofstream(Path("frame.xml")) << xml << "\n";
  auto subscriber = Subscriber("sub", {"--topic", "cam/f", "--dump", "--count", "1"});
  auto publisher = Start("pub", "publish",
                         {"--topic", "cam/f", "--frac-bits", "12", Path("frame.xml").string()});
  EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  ExpectListings(ParseDump(Out("sub")), {scenetool::listing(*libscene::Scene::from_xml(xml, 12),
                                                            scenetool::Order::kList)});
  EXPECT_NE(Out("sub").find("12 fraction bits"), std::string::npos) << Out("sub");
}

TEST_F(MqttTest, OnvifPayloadsCarryEveryFrame) {
  StartBroker();
  // Events of random scenes (a delete with parts, a split of one) have no ONVIF form.
  const Frames frames = MakeFrames(200, 60, 0, 0);
  std::ofstream(Path("frames.xml")) << frames.stream;
  std::vector<std::string> want;
  for (size_t from = 0, end; (end = frames.stream.find('\n', from)) != std::string::npos;
       from = end + 1) {
    want.push_back(OnvifListing(frames.stream.substr(from, end - from)));
  }
  auto subscriber = Subscriber("sub", {"--topic", "cam/o", "--dump", "--count", "200"});
  auto publisher = Start("pub", "publish",
                         {"--topic", "cam/o", "--format", "onvif", Path("frames.xml").string()});
  EXPECT_EQ(publisher->wait(), 0) << Err("pub");
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  ExpectListings(ParseDump(Out("sub")), want);
  EXPECT_NE(Out("sub").find("frame on cam/o (onvif, "), std::string::npos);
}

TEST_F(MqttTest, NoClassesLeavesThemOutOfEveryPayload) {
  StartBroker();
  auto scene = libscene::Scene::create(8);
  scene->set_time(9);
  const SceneClass human = *libscene::make_class("Human", 0.92f);
  auto object = scene->add_object(1);
  object->set_box({1, 2, 3, 4});
  object->set_classes(std::span(&human, 1));
  std::ofstream(Path("frame.xml")) << *scene->to_xml(8) << "\n";
  for (const char *format : {"xml", "area", "onvif"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("sub-") + format;
    auto subscriber = Subscriber(name, {"--topic", "cam/n", "--dump", "--count", "2"});
    for (bool with : {true, false}) {
      std::vector<std::string> args = {"--topic", "cam/n", "--format", format};
      if (!with) args.push_back("--no-classes");
      args.push_back(Path("frame.xml").string());
      EXPECT_EQ(Start("pub", "publish", args)->wait(), 0) << Err("pub");
    }
    ASSERT_EQ(subscriber->wait(), 0) << Err(name);
    const auto got = ParseDump(Out(name));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].listing.find("class     Human  likelihood 0.92"), std::string::npos);
    EXPECT_EQ(got[1].listing.find("class"), std::string::npos) << got[1].listing;
  }
}

TEST_F(MqttTest, TheLastWillMarksALostPublisherOffline) {
  StartBroker();
  auto watcher = Subscriber("watch", {"--topic", "cam/w/status", "--dump"});
  auto publisher = Start("pub", "publish", {"--topic", "cam/w", "--keepalive", "5", "-"}, true);
  ASSERT_TRUE(WaitFor([&] { return Out("watch").find("online") != std::string::npos; }, 10s));
  publisher->signal(SIGKILL);  // no clean leave: the broker sends the will
  publisher->wait();
  EXPECT_TRUE(WaitFor(
      [&] { return Out("watch").find("status cam/w/status offline") != std::string::npos; }, 10s))
      << Out("watch");
  EXPECT_EQ(watcher->stop(), 0);
}

TEST_F(MqttTest, SigtermFlushesTheQueueAndExitsZero) {
  StartBroker();
  const Frames frames = MakeFrames(200, 70);
  auto subscriber = Subscriber("sub", {"--topic", "cam/t", "--dump"});
  auto publisher = Start("pub", "publish", {"--topic", "cam/t", "--stats", "-"}, true);
  ASSERT_TRUE(publisher->write(frames.stream));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(publisher->stop(), 0) << Err("pub");  // standard input is still open
  ASSERT_TRUE(DumpReaches("sub", 200)) << Err("sub");
  EXPECT_EQ(subscriber->stop(), 0);
  ExpectListings(ParseDump(Out("sub")), frames.listings);
}

TEST_F(MqttTest, BadUsageSaysWhatIsWrong) {
  StartBroker();
  const Frames frames = MakeFrames(1, 5);
  std::ofstream(Path("frame.xml")) << frames.stream;
  const std::string frame = Path("frame.xml").string();
  const std::string closed = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char *message;
  };
  const Case cases[] = {
      {{"publish", "--broker", closed, "--connect-timeout", "1", "--topic", "a", frame},
       1,
       "cannot reach the broker at"},
      {{"subscribe", "--broker", "mqtt://" + closed + "," + closed, "--connect-timeout", "1",
        "--topic", "a"},
       1,
       "cannot reach the broker at"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--simulate", "5", frame, frame},
       2,
       "--simulate takes one SOURCE at most"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--simulate", "5", "--rate", "0"},
       2,
       "--rate takes frames per second above 0"},
      {{"publish", "--broker", "mqtt://" + Broker() + ",host:0", "--topic", "a", frame},
       2,
       "bad broker 'mqtt://"},
      {{"subscribe", "--broker", Broker(), "--topic", "a/#/b"}, 2, "bad topic filter 'a/#/b'"},
      {{"subscribe", "--broker", Broker(), "--topic", "a/b+"}, 2, "bad topic filter"},
      {{"publish", "--broker", Broker(), "--topic", "a/+", frame}, 2, "bad topic 'a/+'"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--password-file",
        Path("missing").string(), frame},
       2,
       "cannot read the password file"},
      {{"publish", "--topic", "a", frame}, 2, "--broker HOST[:PORT] is required"},
      {{"publish", "--broker", "127.0.0.1:99999", "--topic", "a", frame}, 2, "bad broker"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--qos", "2", frame},
       2,
       "--qos takes 0 or 1"},
      {{"publish", "--broker", Broker(), "--topic", "a"}, 2, "missing SOURCE"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--format", "json", frame},
       2,
       "--format takes xml, area or onvif"},
      {{"publish", "--broker", Broker(), "--topic", "a", "--cert", frame, frame},
       2,
       "--cert and --key go together"},
      {{"subscribe", "--broker", Broker(), "--topic", "a", "--dump", "--json"},
       2,
       "exclude each other"},
      {{"publish", "--broker", Broker(), "--topic", "a", Path("missing").string()},
       1,
       "missing: cannot be opened"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> args = {SCENETOOL_PATH};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    Process tool(args, Path("tool.out"), Path("tool.err"));
    EXPECT_EQ(tool.wait(), c.exit_code);
    EXPECT_NE(ReadText(Path("tool.err")).find(c.message), std::string::npos)
        << ReadText(Path("tool.err"));
  }
}

TEST_F(MqttTest, TlsTrustsOnlyTheGivenAuthority) {
  // A certificate authority, a broker certificate for 127.0.0.1 signed by it, and a stranger.
  const auto openssl = [&](const std::string &command) {
    Process run({"/bin/sh", "-c", "cd '" + dir_.string() + "' && openssl " + command},
                Path("openssl.out"), Path("openssl.err"));
    ASSERT_EQ(run.wait(), 0) << command << "\n" << ReadText(Path("openssl.err"));
  };
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  openssl("req -x509 " + key + " -keyout ca.key -out ca.crt -days 1 -subj /CN=test-ca");
  openssl("req -x509 " + key + " -keyout other.key -out other.crt -days 1 -subj /CN=other");
  openssl("req " + key + " -keyout broker.key -out broker.csr -subj /CN=127.0.0.1");
  std::ofstream(Path("san.cnf")) << "subjectAltName=IP:127.0.0.1\n";
  openssl(
      "x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 1 "
      "-extfile san.cnf -out broker.crt");
  StartBroker("cafile " + Path("ca.crt").string() + "\ncertfile " + Path("broker.crt").string() +
              "\nkeyfile " + Path("broker.key").string() + "\n");
  const Frames frames = MakeFrames(20, 11);
  std::ofstream(Path("frames.xml")) << frames.stream;
  auto subscriber = Subscriber(
      "sub", {"--cafile", Path("ca.crt").string(), "--topic", "cam/s", "--dump", "--count", "20"});
  auto trusted =
      Start("pub", "publish",
            {"--cafile", Path("ca.crt").string(), "--topic", "cam/s", Path("frames.xml").string()});
  EXPECT_EQ(trusted->wait(), 0) << Err("pub");
  ASSERT_EQ(subscriber->wait(), 0) << Err("sub");
  ExpectListings(ParseDump(Out("sub")), frames.listings);
  auto stranger = Start(
      "stranger", "publish",
      {"--cafile", Path("other.crt").string(), "--topic", "cam/s", Path("frames.xml").string()});
  EXPECT_EQ(stranger->wait(), 1);
  EXPECT_NE(Err("stranger").find("cannot reach the broker at"), std::string::npos)
      << Err("stranger");
}

TEST_F(MqttTest, APasswordIsUsedAndNeverShown) {
  // The broker's password file is hashed in place, so the password never is an argument.
  const std::string password = "s3cret-Pa55";
  std::ofstream(Path("passwords")) << "camera:" << password << "\n";
  Process hash({"mosquitto_passwd", "-U", Path("passwords").string()}, Path("hash.out"),
               Path("hash.err"));
  ASSERT_EQ(hash.wait(), 0) << ReadText(Path("hash.err"));
  StartBroker("password_file " + Path("passwords").string() + "\n");
  // allow_anonymous true is overridden: a wrong password is refused.
  std::ofstream(Path("mine")) << password << "\n";
  std::ofstream(Path("wrong")) << "not-" << password << "\n";
  const Frames frames = MakeFrames(1, 3);
  std::ofstream(Path("frame.xml")) << frames.stream;
  for (const char *file : {"mine", "wrong"}) {
    SCOPED_TRACE(file);
    auto publisher = Start("pub", "publish",
                           {"--topic", "cam/p", "--username", "camera", "--password-file",
                            Path(file).string(), "--stats", Path("frame.xml").string()});
    const int code = publisher->wait();
    EXPECT_EQ(code, std::string_view(file) == "mine" ? 0 : 1) << Err("pub");
    EXPECT_EQ(Err("pub").find(password), std::string::npos);
    EXPECT_EQ(Out("pub").find(password), std::string::npos);
    if (code == 1) {
      EXPECT_NE(Err("pub").find("refused the connection"), std::string::npos);
    }
  }
}

}  // namespace
