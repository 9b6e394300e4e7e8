// The MQTT bridge through a local mosquitto: frames per second and end-to-end latency of
// scenetool publish -> broker -> scenetool subscribe, for the typical and the busy scene, as XML
// and as area payloads, at QoS 0 and 1; next to it the same payloads sent and received raw
// (libmosquitto in this process, no parse on either side, the same window of 100 frames in
// flight and the same frame tag) as the limit that the broker itself sets.
//
// Frames per second come from runs at full speed (the best of three; first frame to last at the
// subscriber);
// latencies from a second run at 500 frames per second, from the frame entering the publisher to
// its arrival at the subscriber.
//
// Usage: scene_bench_mqtt [FRAMES_TYPICAL [FRAMES_BUSY]]
// The broker is started on a free loopback port and stopped at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench/mqtt_pairs.hh"
#include "libscene/scene.hpp"
#include "tests/broker_testing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace libscene::bench;
using libscene::testing::FreePort;

// ---- The bridge pair: two scenetool processes --------------------------------------------------

// interval 0: the publisher reads the stream file as fast as the broker takes it; else the
// stream is fed to its standard input one document per interval.
Result RunBridge(const fs::path &dir, int port, int qos, const std::string &format,
                 const fs::path &stream, uint64_t frames, const std::string &topic,
                 std::chrono::microseconds interval = {}, size_t document_bytes = 0) {
  const std::string broker = "127.0.0.1:" + std::to_string(port);
  const std::string q = std::to_string(qos);
  const pid_t subscriber =
      Spawn({SCENETOOL_PATH, "subscribe", "--broker", broker, "--topic", topic, "--qos", q,
             "--session-expiry", "0", "--stats", "--count", std::to_string(frames)},
            dir / "sub.out", dir / "sub.err");
  std::this_thread::sleep_for(500ms);  // connected and subscribed
  const std::vector<std::string> args = {SCENETOOL_PATH,
                                         "publish",
                                         "--broker",
                                         broker,
                                         "--topic",
                                         topic,
                                         "--qos",
                                         q,
                                         "--session-expiry",
                                         "0",
                                         "--no-status",
                                         "--format",
                                         format,
                                         interval.count() > 0 ? "-" : stream.string()};
  if (interval.count() == 0) {
    Reap(Spawn(args, dir / "pub.out", dir / "pub.err"), 120s);
  } else {
    int input[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return {};
    const pid_t publisher = libscene::testing::SpawnWithFiles(args, (dir / "pub.out").c_str(),
                                                              (dir / "pub.err").c_str(), input[0]);
    ::close(input[0]);
    const std::string bytes = ReadText(stream);
    auto next = std::chrono::steady_clock::now();
    for (size_t at = 0, sent = 0; sent < frames && at + document_bytes <= bytes.size();
         at += document_bytes, ++sent) {
      std::this_thread::sleep_until(next += interval);
      if (::write(input[1], bytes.data() + at, document_bytes) < 0) break;
    }
    ::close(input[1]);
    Reap(publisher, 120s);
  }
  Reap(subscriber, 10s);
  return SubscriberResult(dir);
}

}  // namespace

constexpr int kRuns = 3;
constexpr uint64_t kPacedFrames = 1000;
constexpr std::chrono::microseconds kInterval(2000);

int main(int argc, char **argv) {
  const uint64_t typical_frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t busy_frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const fs::path dir = fs::temp_directory_path() / ("scene-bench-mqtt-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const int port = FreePort();
  const passwd *user = ::getpwuid(::geteuid());
  std::ofstream(dir / "mosquitto.conf")
      << "listener " << port << " 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
      << "set_tcp_nodelay true\n"
      << "user " << (user != nullptr ? user->pw_name : "root") << "\n";
  const pid_t broker = Spawn({"mosquitto", "-c", (dir / "mosquitto.conf").string()},
                             dir / "broker.out", dir / "broker.err");
  std::this_thread::sleep_for(500ms);
  mosquitto_lib_init();

  std::printf(
      "| scene | payload | QoS | bytes | bridge frames/s | raw frames/s | bridge/raw | "
      "bridge median ms | bridge p99 ms | raw median ms | raw p99 ms |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n");
  int topic = 0;
  bool all_met = true;
  for (const char *name : {"typical", "busy"}) {
    const uint64_t frames = std::string_view(name) == "typical" ? typical_frames : busy_frames;
    const std::string xml_text =
        ReadText(fs::path(LIBSCENE_BENCH_DOCS) / (std::string(name) + ".xml"));
    const std::string line = xml_text.substr(0, xml_text.find('\n'));
    auto scene = libscene::Scene::from_xml(line, 8);
    if (!scene) {
      std::fprintf(stderr, "bench: %s.xml holds no scene\n", name);
      return 1;
    }
    for (const char *format : {"xml", "area"}) {
      const bool area = std::string_view(format) == "area";
      std::vector<std::byte> payload;
      if (area) {
        payload = *scene->to_area();
      } else {
        const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
        payload.assign(bytes.begin(), bytes.end());
      }
      const fs::path stream = dir / (std::string(name) + "." + format);
      {
        std::ofstream out(stream, std::ios::binary);
        for (uint64_t i = 0; i < frames; ++i) {
          out.write(reinterpret_cast<const char *>(payload.data()),
                    static_cast<std::streamsize>(payload.size()));
          if (!area) out << '\n';
        }
      }
      const std::string type = area ? "application/vnd.libscene.area; byte-order=little"
                                    : "application/vnd.libscene.scene+xml; frac-bits=8";
      for (int qos : {0, 1}) {
        const std::string bridge_topic = "bench/bridge/" + std::to_string(topic);
        const std::string raw_topic = "bench/raw/" + std::to_string(topic++);
        // The best of three runs at full speed for each side: on a shared machine a run can
        // lose its cores to other work.
        Result bridge, raw;
        for (int run = 0; run < kRuns; ++run) {
          const Result b = RunBridge(dir, port, qos, format, stream, frames,
                                     bridge_topic + "/" + std::to_string(run));
          if (b.rate > bridge.rate || run == 0) bridge = b;
          RawPair pair(port, qos, raw_topic + "/" + std::to_string(run), type);
          const Result r = pair.Run(payload, frames);
          if (r.rate > raw.rate || run == 0) raw = r;
        }
        // Latency is measured apart, at a steady 500 frames per second: at full speed it only
        // shows how long the window's queue is.
        const size_t document = payload.size() + (area ? 0 : 1);
        const Result bridge_paced = RunBridge(dir, port, qos, format, stream, kPacedFrames,
                                              bridge_topic + "/paced", kInterval, document);
        Result raw_paced;
        {
          RawPair pair(port, qos, raw_topic + "/paced", type);
          raw_paced = pair.Run(payload, kPacedFrames, kInterval);
        }
        bridge.median_ms = bridge_paced.median_ms;
        bridge.p99_ms = bridge_paced.p99_ms;
        raw.median_ms = raw_paced.median_ms;
        raw.p99_ms = raw_paced.p99_ms;
        const double ratio = raw.rate > 0 ? bridge.rate / raw.rate : 0;
        all_met = all_met && ratio >= 0.7 && bridge.frames == frames;
        std::printf("| %s | %s | %d | %zu | %.0f%s | %.0f%s | %.2f | %.3f | %.3f | %.3f | %.3f |\n",
                    name, format, qos, payload.size(), bridge.rate,
                    bridge.frames == frames ? "" : " (lost some)", raw.rate,
                    raw.frames == frames ? "" : " (lost some)", ratio, bridge.median_ms,
                    bridge.p99_ms, raw.median_ms, raw.p99_ms);
        std::fflush(stdout);
      }
    }
  }
  mosquitto_lib_cleanup();
  ::kill(broker, SIGTERM);
  Reap(broker, 5s);
  fs::remove_all(dir);
  std::printf("\nTarget: the bridge pair reaches at least 70%% of the raw pair's frames/s: %s\n",
              all_met ? "met" : "NOT met");
  return 0;
}
