// A fleet of simulated cameras (scenetool publish --simulate N, the typical scene as XML, QoS 1)
// into one wildcard subscriber (scenetool subscribe), through one mosquitto (MQTT 5) and through
// a three-node NATS cluster (MQTT 3.1.1, scripts/nats-cluster.sh's configuration), for 10, 100
// and 1000 cameras; next to each the raw pair: the same payloads on the same topics, sent and
// received through libmosquitto in this process with nothing read, as the broker's own limit.
//
// Frames per second come from runs at full speed (first frame to last at the subscriber);
// latencies (median, 99th percentile) from a second run at 10 frames per second per camera,
// from the frame entering the publisher to its arrival at the subscriber.
//
// Usage: scene_bench_fleet [FRAMES]   (frames of a run at full speed, default 20000)
// The brokers are started on free loopback ports and stopped at the end.
#include <pwd.h>

#include <regex>
#include <span>

#include "bench/mqtt_pairs.hh"

namespace {

using namespace libscene::bench;
using libscene::testing::Accepts;
using libscene::testing::FreePort;

constexpr double kPacedRate = 10;  // frames per second per camera
constexpr double kPacedSeconds = 3;

struct Broker {
  std::string name;
  std::vector<int> ports;  // MQTT, every node
  int protocol;
  std::string List() const {
    std::string list = "mqtt://";
    for (size_t i = 0; i < ports.size(); ++i) {
      list += (i > 0 ? ",127.0.0.1:" : "127.0.0.1:") + std::to_string(ports[i]);
    }
    return list;
  }
};

// The bridges: a subscriber on the filter, then N simulated cameras sending frames frames in
// all at rate frames per second each.
Result RunBridge(const fs::path &dir, const Broker &broker, const std::string &prefix,
                 const fs::path &scene, int cameras, uint64_t frames, double rate) {
  const std::string protocol = broker.protocol == MQTT_PROTOCOL_V5 ? "5" : "3.1.1";
  const std::vector<std::string> common = {"--broker",          broker.List(), "--mqtt", protocol,
                                           "--connect-timeout", "30",          "--stats"};
  std::vector<std::string> sub = {SCENETOOL_PATH, "subscribe",    "--topic",
                                  prefix + "/#",  "--count",      std::to_string(frames),
                                  "--client-id",  prefix + "-sub"};
  sub.insert(sub.end(), common.begin(), common.end());
  const pid_t subscriber = Spawn(sub, dir / "sub.out", dir / "sub.err");
  // Subscribed once its first status line is there.
  for (int i = 0; i < 400 && ReadText(dir / "sub.err").find(": connected") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(25ms);
  }
  std::this_thread::sleep_for(300ms);
  char rate_text[32];
  std::snprintf(rate_text, sizeof rate_text, "%g", rate);
  std::vector<std::string> pub = {
      SCENETOOL_PATH,  "publish",
      "--topic",       prefix,
      "--simulate",    std::to_string(cameras),
      "--rate",        rate_text,
      "--frames",      std::to_string(frames / static_cast<uint64_t>(cameras)),
      "--no-status",   "--queue",
      "100000",        "--client-id",
      prefix + "-pub", scene.string()};
  pub.insert(pub.end(), common.begin(), common.end());
  Reap(Spawn(pub, dir / "pub.out", dir / "pub.err"), 120s);
  Reap(subscriber, 30s);
  return SubscriberResult(dir);
}

Result RunRaw(const Broker &broker, const std::string &prefix,
              const std::vector<std::byte> &payload, int cameras, uint64_t frames,
              std::chrono::microseconds interval) {
  std::vector<std::string> topics;
  const std::string suffix = broker.protocol == MQTT_PROTOCOL_V5 ? "" : "/xml";
  for (int i = 1; i <= cameras; ++i) topics.push_back(prefix + "/cam" + std::to_string(i) + suffix);
  RawPair pair(broker.ports[0], 1, prefix + "/#", "application/vnd.libscene.scene+xml; frac-bits=8",
               broker.protocol, topics);
  return pair.Run(payload, frames, interval);
}

pid_t Start(const std::vector<std::string> &args, const fs::path &dir, const std::string &name) {
  return Spawn(args, dir / (name + ".out"), dir / (name + ".log"));
}

}  // namespace

int main(int argc, char **argv) {
  const uint64_t frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const fs::path dir =
      fs::temp_directory_path() / ("scene-bench-fleet-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::vector<pid_t> brokers;

  // One mosquitto.
  Broker mosquitto{"mosquitto", {FreePort()}, MQTT_PROTOCOL_V5};
  const passwd *user = ::getpwuid(::geteuid());
  std::ofstream(dir / "mosquitto.conf")
      << "listener " << mosquitto.ports[0] << " 127.0.0.1\nallow_anonymous true\n"
      << "max_queued_messages 0\nset_tcp_nodelay true\n"
      << "user " << (user != nullptr ? user->pw_name : "root") << "\n";
  brokers.push_back(
      Start({"mosquitto", "-c", (dir / "mosquitto.conf").string()}, dir, "mosquitto"));

  // Three NATS nodes, configured by the script users run.
  Broker cluster{"NATS cluster (3 nodes)", {}, MQTT_PROTOCOL_V311};
  std::string mqtt_ports, route_ports;
  for (int n = 0; n < 3; ++n) {
    cluster.ports.push_back(FreePort());
    mqtt_ports += (n > 0 ? "," : "") + std::to_string(cluster.ports.back());
    route_ports += (n > 0 ? "," : "") + std::to_string(FreePort());
  }
  const fs::path nats = dir / "nats";
  Reap(Spawn({"bash", NATS_CLUSTER_SCRIPT, "--dir", nats.string(), "--mqtt-ports", mqtt_ports,
              "--route-ports", route_ports, "--write-only"},
             dir / "script.out", dir / "script.err"),
       10s);
  for (int n = 1; n <= 3; ++n) {
    brokers.push_back(
        Start({"nats-server", "-c", (nats / ("node" + std::to_string(n) + ".conf")).string()}, dir,
              "node" + std::to_string(n)));
  }
  for (int port : {mosquitto.ports[0], cluster.ports[0], cluster.ports[1], cluster.ports[2]}) {
    for (int i = 0; i < 200 && !Accepts(port); ++i) std::this_thread::sleep_for(25ms);
  }
  mosquitto_lib_init();

  const std::string typical = ReadText(fs::path(LIBSCENE_BENCH_DOCS) / "typical.xml");
  const std::string line = typical.substr(0, typical.find('\n'));
  std::ofstream(dir / "typical.xml") << line << "\n";
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  const std::vector<std::byte> payload(bytes.begin(), bytes.end());

  std::printf(
      "| broker | cameras | bytes | bridge frames/s | raw frames/s | bridge/raw | bridge median ms "
      "| bridge p99 ms | raw median ms | raw p99 ms |\n"
      "|---|---|---|---|---|---|---|---|---|---|\n");
  bool all_met = true;
  int run = 0;
  for (const Broker *broker : {&mosquitto, &cluster}) {
    for (int cameras : {10, 100, 1000}) {
      const std::string prefix = "fleet" + std::to_string(run++);
      // Full speed: far more than any broker takes, so the queue holds the cameras back.
      const Result bridge = RunBridge(dir, *broker, prefix + "f", dir / "typical.xml", cameras,
                                      frames, 1e6 / cameras);
      const Result raw = RunRaw(*broker, prefix + "r", payload, cameras, frames, {});
      // At 10 frames per second per camera.
      const auto paced = static_cast<uint64_t>(cameras * kPacedRate * kPacedSeconds);
      const Result bridge_paced =
          RunBridge(dir, *broker, prefix + "p", dir / "typical.xml", cameras, paced, kPacedRate);
      const Result raw_paced =
          RunRaw(*broker, prefix + "q", payload, cameras, paced,
                 std::chrono::microseconds(static_cast<int64_t>(1e6 / (cameras * kPacedRate))));
      const double ratio = raw.rate > 0 ? bridge.rate / raw.rate : 0;
      all_met = all_met && ratio >= 0.7 && bridge.frames == frames;
      std::printf("| %s | %d | %zu | %.0f%s | %.0f%s | %.2f | %.3f | %.3f | %.3f | %.3f |\n",
                  broker->name.c_str(), cameras, payload.size(), bridge.rate,
                  bridge.frames == frames ? "" : " (lost some)", raw.rate,
                  raw.frames == frames ? "" : " (lost some)", ratio, bridge_paced.median_ms,
                  bridge_paced.p99_ms, raw_paced.median_ms, raw_paced.p99_ms);
      std::fflush(stdout);
    }
  }
  mosquitto_lib_cleanup();
  for (pid_t pid : brokers) ::kill(pid, SIGTERM);
  for (pid_t pid : brokers) Reap(pid, 10s);
  fs::remove_all(dir);
  std::printf("\nTarget: the bridges reach at least 70%% of the raw pair's frames/s: %s\n",
              all_met ? "met" : "NOT met");
  return 0;
}
