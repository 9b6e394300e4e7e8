// scenetool publish and subscribe on a three-node NATS cluster on free loopback ports, its
// configuration written by scripts/nats-cluster.sh: a fleet of simulated cameras into one
// wildcard subscriber while a node is killed and restarted. NATS speaks MQTT 3.1.1 here, so the
// frame tags travel in the payloads. Every wait is bounded in time.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker_testing.hh"
#include "tests/process_testing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libscene::testing::Accepts;
using libscene::testing::FreePorts;
using libscene::testing::Process;
using libscene::testing::ReadText;
using libscene::testing::Stat;
using libscene::testing::WaitFor;

class MqttClusterTest : public ::testing::Test {
 protected:
  static constexpr int kNodes = 3;

  void SetUp() override {
    if (!fs::exists("/usr/sbin/nats-server") && !fs::exists("/usr/bin/nats-server")) {
      GTEST_SKIP() << "nats-server is not installed (Debian package nats-server)";
    }
    gchar *dir = g_dir_make_tmp("scenetool-cluster-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    std::string mqtt, routes;
    const std::vector<int> ports = FreePorts(2 * kNodes);
    ASSERT_EQ(ports.size(), size_t{2 * kNodes});
    for (int n = 0; n < kNodes; ++n) {
      mqtt_[n] = ports[2 * n];
      route_[n] = ports[2 * n + 1];
      mqtt += (n > 0 ? "," : "") + std::to_string(mqtt_[n]);
      routes += (n > 0 ? "," : "") + std::to_string(route_[n]);
    }
    Process script({"bash", NATS_CLUSTER_SCRIPT, "--dir", dir_.string(), "--mqtt-ports", mqtt,
                    "--route-ports", routes, "--write-only"},
                   dir_ / "script.out", dir_ / "script.err");
    ASSERT_EQ(script.wait(), 0) << ReadText(dir_ / "script.err");
    for (int n = 0; n < kNodes; ++n) Start(n);
    for (int n = 0; n < kNodes; ++n) {
      ASSERT_TRUE(WaitFor([&] { return Accepts(mqtt_[n]); }, 10s)) << Log(n);
    }
  }
  void TearDown() override {
    for (auto &node : nodes_) node.reset();
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  void Start(int n) {
    const std::string name = "node" + std::to_string(n + 1);
    // A restarted node's log goes to a file of its own.
    nodes_[n].emplace(
        std::vector<std::string>{"nats-server", "-c", (dir_ / (name + ".conf")).string()},
        dir_ / (name + ".out"), dir_ / (name + "." + std::to_string(++starts_) + ".log"));
    logs_[n] = dir_ / (name + "." + std::to_string(starts_) + ".log");
  }
  void Kill(int n) {
    nodes_[n]->signal(SIGKILL);
    nodes_[n]->wait();
    nodes_[n].reset();
  }
  std::string Log(int n) const { return ReadText(logs_[n]); }

  // Every node, node first.
  std::string Brokers(int node) const {
    std::string list = "mqtt://";
    for (int n = 0; n < kNodes; ++n) {
      list += (n > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(mqtt_[(node + n) % kNodes]);
    }
    return list;
  }
  // The node whose MQTT port is port, or -1.
  int NodeOf(int port) const {
    for (int n = 0; n < kNodes; ++n) {
      if (mqtt_[n] == port) return n;
    }
    return -1;
  }
  // The tool on every node, node first; the client id is name.
  std::unique_ptr<Process> Tool(const std::string &name, const std::string &command, int node,
                                const std::vector<std::string> &args) {
    std::vector<std::string> all = {
        SCENETOOL_PATH,      command,       "--mqtt", "3.1.1",           "--broker",
        Brokers(node),       "--client-id", name,     "--reconnect-max", "1",
        "--connect-timeout", "30",          "--stats"};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<Process>(all, dir_ / (name + ".out"), dir_ / (name + ".err"));
  }
  std::string Err(const std::string &name) const { return ReadText(dir_ / (name + ".err")); }
  // The node that a bridge's first status line says it is connected to, or -1 before.
  int Connected(const std::string &name) const {
    const std::string err = Err(name);
    std::smatch on;
    if (!std::regex_search(err, on, std::regex(": connected to 127\\.0\\.0\\.1:([0-9]+)"))) {
      return -1;
    }
    return NodeOf(std::stoi(on[1].str()));
  }

  fs::path dir_;
  std::array<int, kNodes> mqtt_{}, route_{};
  std::array<std::optional<Process>, kNodes> nodes_;
  std::array<fs::path, kNodes> logs_;
  int starts_ = 0;
};

// 200 cameras at 10 frames a second for 2 s into one wildcard subscriber: every camera's frames
// complete, none lost, none repeated.
TEST_F(MqttClusterTest, TwoHundredCamerasReachOneWildcardSubscriber) {
  constexpr uint64_t kCameras = 200, kFrames = 20;
  auto subscriber = Tool("sub", "subscribe", 0,
                         {"--topic", "site/#", "--count", std::to_string(kCameras * kFrames)});
  ASSERT_TRUE(WaitFor([&] { return Connected("sub") >= 0; }, 30s)) << Err("sub") << Log(0);
  std::this_thread::sleep_for(300ms);  // its SUBSCRIBE follows the CONNACK
  auto publisher = Tool("pub", "publish", 1,
                        {"--topic", "site", "--simulate", std::to_string(kCameras), "--frames",
                         std::to_string(kFrames)});
  ASSERT_EQ(publisher->wait(30s), 0) << Err("pub");
  ASSERT_EQ(subscriber->wait(30s), 0) << Err("sub");
  const std::string err = Err("sub");
  EXPECT_EQ(Stat(err, "out"), kCameras * kFrames) << err;
  EXPECT_EQ(Stat(err, "lost"), 0u) << err;
  EXPECT_EQ(Stat(err, "dropped"), 0u) << err;
  EXPECT_EQ(Stat(Err("pub"), "dropped"), 0u) << Err("pub");
}

// Cameras at 10 frames a second into wildcard subscribers while the node they are on is killed
// mid-stream and started again: the bridges go on on another node (or the same, back) once the
// cluster has elected new leaders, which takes NATS some seconds. With a queue that holds the
// time away nothing is lost (the subscriber's session lives on the other nodes). With a queue
// of 20 frames the publisher's dropped frames are exactly the subscriber's lost ones (these
// cameras go on after the failover, so that every gap shows). Both fleets at once: one election
// for both.
TEST_F(MqttClusterTest, AFleetCarriesOnAcrossANodesDeath) {
  struct Fleet {
    const char *queue;
    bool loses;
    std::string sub, pub;
    std::unique_ptr<Process> subscriber, publisher;
  };
  constexpr int kCameras = 20;
  std::vector<Fleet> fleets;
  fleets.push_back({"100000", false, "big-sub", "big", nullptr, nullptr});
  fleets.push_back({"20", true, "small-sub", "small", nullptr, nullptr});
  for (Fleet &f : fleets) {
    f.subscriber = Tool(f.sub, "subscribe", 0, {"--topic", f.pub + "/#"});
  }
  for (const Fleet &f : fleets) {
    ASSERT_TRUE(WaitFor([&] { return Connected(f.sub) >= 0; }, 30s)) << Err(f.sub) << Log(0);
  }
  const int node = Connected(fleets[0].sub);
  std::this_thread::sleep_for(300ms);  // the SUBSCRIBEs follow the CONNACKs
  for (Fleet &f : fleets) {
    f.publisher = Tool(f.pub, "publish", node,
                       {"--topic", f.pub, "--simulate", std::to_string(kCameras), "--queue",
                        f.queue, "--flush-time", "60"});
  }
  std::this_thread::sleep_for(1s);
  Kill(node);
  std::this_thread::sleep_for(1s);
  Start(node);
  const auto reconnected = [&](const std::string &name) {
    return Stat(Err(name), "reconnects").value_or(0) >= 1 &&
           Err(name).rfind(": connected to") > Err(name).rfind("went away");
  };
  for (const Fleet &f : fleets) {
    ASSERT_TRUE(WaitFor([&] { return reconnected(f.pub); }, 60s)) << Err(f.pub);
  }
  std::this_thread::sleep_for(1500ms);
  for (Fleet &f : fleets) ASSERT_EQ(f.publisher->stop(), 0) << Err(f.pub);  // flushed
  for (Fleet &f : fleets) {
    SCOPED_TRACE(f.pub);
    const std::string published = Err(f.pub);
    const uint64_t in = Stat(published, "in").value_or(0);
    const uint64_t dropped = Stat(published, "dropped").value_or(~0ull);
    ASSERT_GT(in, uint64_t{kCameras} * 10 * 3) << published;  // over 3 s' worth
    if (f.loses) {
      EXPECT_GT(dropped, 0u) << published;
    } else {
      EXPECT_EQ(dropped, 0u) << published;
    }
    // What a dead node sent but never got acknowledged comes again after the cluster's ack
    // wait.
    EXPECT_TRUE(WaitFor([&] { return Stat(Err(f.sub), "out").value_or(0) >= in - dropped; }, 30s))
        << Err(f.sub);
    std::this_thread::sleep_for(300ms);  // nothing more comes
    EXPECT_EQ(f.subscriber->stop(), 0);
    const std::string received = Err(f.sub);
    // Every frame read either arrives or is counted lost, exactly. A frame that the dying node
    // took but never acknowledged is one the publisher cannot know about: when its queue then
    // overflows it counts that frame dropped although it arrives, so dropped may exceed lost
    // by the frames in flight, never the other way.
    const uint64_t out = Stat(received, "out").value_or(0),
                   lost = Stat(received, "lost").value_or(0);
    EXPECT_EQ(out + lost, in) << received;
    EXPECT_LE(lost, dropped) << received;
  }
  EXPECT_GE(Stat(Err(fleets[0].sub), "reconnects").value_or(0), 1u) << Err(fleets[0].sub);
}

}  // namespace
