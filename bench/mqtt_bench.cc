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

#include "libscene/scene.hpp"
#include "tests/broker_testing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libscene::testing::FreePort;

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

pid_t Spawn(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
  return libscene::testing::SpawnWithFiles(args, out.c_str(), err.c_str());
}

// Waits at most limit for pid, then ends it with SIGTERM (and SIGKILL 5 s later).
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool termed = false;
  for (int round = 0; round < 100000; ++round) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, termed ? SIGKILL : SIGTERM);
      termed = true;
      limit = 5s;
    }
    std::this_thread::sleep_for(5ms);
  }
  return -1;
}

struct Result {
  uint64_t frames = 0;
  double rate = 0;  // frames per second, first frame to last at the subscriber
  double median_ms = 0, p99_ms = 0;
};

double Percentile(std::vector<int64_t> &samples, double share) {
  if (samples.empty()) return 0;
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(index), samples.end());
  return samples[index] / 1000.0;
}

// ---- The raw pair: publish and receive the payload bytes, nothing read --------------------------

class RawPair {
 public:
  RawPair(int port, int qos, std::string topic, const std::string &content_type)
      : qos_(qos), topic_(std::move(topic)), content_type_(content_type) {
    publisher_ = Make("bench-raw-pub");
    subscriber_ = Make("bench-raw-sub");
    mosquitto_message_v5_callback_set(subscriber_, OnMessage);
    mosquitto_publish_v5_callback_set(publisher_, OnPublish);
    for (mosquitto *m : {subscriber_, publisher_}) {
      mosquitto_connect_bind_v5(m, "127.0.0.1", port, 60, nullptr, nullptr);
      mosquitto_loop_start(m);
    }
    mosquitto_subscribe_v5(subscriber_, nullptr, topic_.c_str(), qos_, 0, nullptr);
    std::this_thread::sleep_for(300ms);
  }
  ~RawPair() {
    for (mosquitto *m : {subscriber_, publisher_}) {
      mosquitto_disconnect(m);
      mosquitto_loop_stop(m, false);
      mosquitto_destroy(m);
    }
  }

  // interval 0: as fast as the window lets; else one frame per interval.
  Result Run(const std::vector<std::byte> &payload, uint64_t frames,
             std::chrono::microseconds interval = {}) {
    {
      std::lock_guard lock(mutex_);
      expected_ = frames;
      received_ = 0;
      latencies_.clear();
    }
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < frames; ++i) {
      if (interval.count() > 0) std::this_thread::sleep_until(next += interval);
      {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, 10s, [&] { return inflight_ < 100; });
        ++inflight_;
      }
      char tag[80];
      std::snprintf(tag, sizeof tag, "%016x:%llu:%lld", 0x5ca1ab1e,
                    static_cast<unsigned long long>(i), static_cast<long long>(NowUs()));
      mosquitto_property *properties = nullptr;
      mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, content_type_.c_str());
      mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "frame", tag);
      mosquitto_publish_v5(publisher_, nullptr, topic_.c_str(), static_cast<int>(payload.size()),
                           payload.data(), qos_, false, properties);
      mosquitto_property_free_all(&properties);
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, 10s, [&] { return received_ >= expected_; });
    Result result;
    result.frames = received_;
    if (received_ > 1) result.rate = (received_ - 1) * 1e6 / static_cast<double>(last_ - first_);
    result.median_ms = Percentile(latencies_, 0.5);
    result.p99_ms = Percentile(latencies_, 0.99);
    return result;
  }

 private:
  mosquitto *Make(const char *id) {
    mosquitto *m = mosquitto_new(id, true, this);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge does
    return m;
  }
  static void OnPublish(mosquitto *, void *self, int, int, const mosquitto_property *) {
    auto *pair = static_cast<RawPair *>(self);
    std::lock_guard lock(pair->mutex_);
    --pair->inflight_;
    pair->wake_.notify_all();
  }
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *,
                        const mosquitto_property *properties) {
    auto *pair = static_cast<RawPair *>(self);
    char *name = nullptr, *value = nullptr;
    int64_t entered = 0;
    if (mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value,
                                            false)) {
      const char *last = std::strrchr(value, ':');
      entered = last != nullptr ? std::atoll(last + 1) : 0;
      std::free(name);
      std::free(value);
    }
    const int64_t now = NowUs();
    std::lock_guard lock(pair->mutex_);
    if (pair->received_ == 0) pair->first_ = now;
    pair->last_ = now;
    pair->latencies_.push_back(now - entered);
    if (++pair->received_ >= pair->expected_) pair->wake_.notify_all();
  }

  int qos_;
  std::string topic_, content_type_;
  mosquitto *publisher_ = nullptr, *subscriber_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  int inflight_ = 0;
  uint64_t received_ = 0, expected_ = 0;
  int64_t first_ = 0, last_ = 0;
  std::vector<int64_t> latencies_;
};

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
  const std::string err = ReadText(dir / "sub.err");
  Result result;
  std::smatch match;
  const std::regex line(
      "out ([0-9]+) .* median ([0-9.]+) ms  p99 ([0-9.]+) ms  rate ([0-9]+) frames/s");
  if (std::regex_search(err, match, line)) {
    result.frames = std::stoull(match[1]);
    result.median_ms = std::stod(match[2]);
    result.p99_ms = std::stod(match[3]);
    result.rate = std::stod(match[4]);
  } else {
    std::fprintf(stderr, "bench: no status line from the subscriber:\n%s%s", err.c_str(),
                 ReadText(dir / "pub.err").c_str());
  }
  return result;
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
