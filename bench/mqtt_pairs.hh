// What the MQTT benchmarks share: processes started and reaped, results, percentiles, and the
// raw pair, which publishes and receives payload bytes through libmosquitto in this process with
// nothing read on either side (the same window of 100 frames in flight and the same frame tag as
// the bridge), as the limit that the broker itself sets.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>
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
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/broker_testing.hh"

namespace libscene::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

inline std::string ReadText(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline pid_t Spawn(const std::vector<std::string> &args, const fs::path &out, const fs::path &err) {
  return libscene::testing::SpawnWithFiles(args, out.c_str(), err.c_str());
}

// Waits at most limit for pid, then ends it with SIGTERM (and SIGKILL 5 s later).
inline int Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool termed = false;
  for (int round = 0; round < 100000; ++round) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, termed ? SIGKILL : SIGTERM);
      termed = true;
      deadline = std::chrono::steady_clock::now() + 5s;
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

inline double Percentile(std::vector<int64_t> &samples, double share) {
  if (samples.empty()) return 0;
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(index), samples.end());
  return samples[index] / 1000.0;
}

// ---- The raw pair: publish and receive the payload bytes, nothing read --------------------------

// Frames go to the topics in turn (a fleet of cameras, one topic each) and are received through
// the filter. Under MQTT 3.1.1 the tag leads the payload as a line, as the bridge sends it.
class RawPair {
 public:
  RawPair(int port, int qos, std::string topic, const std::string &content_type,
          int protocol = MQTT_PROTOCOL_V5, std::vector<std::string> topics = {})
      : qos_(qos),
        protocol_(protocol),
        filter_(std::move(topic)),
        topics_(std::move(topics)),
        content_type_(content_type) {
    if (topics_.empty()) topics_.push_back(filter_);
    publisher_ = Make("bench-raw-pub");
    subscriber_ = Make("bench-raw-sub");
    mosquitto_message_v5_callback_set(subscriber_, OnMessage);
    mosquitto_publish_v5_callback_set(publisher_, OnPublish);
    for (mosquitto *m : {subscriber_, publisher_}) {
      mosquitto_connect_bind_v5(m, "127.0.0.1", port, 60, nullptr, nullptr);
      mosquitto_loop_start(m);
    }
    std::this_thread::sleep_for(300ms);
    mosquitto_subscribe_v5(subscriber_, nullptr, filter_.c_str(), qos_, 0, nullptr);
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
      const std::string &topic = topics_[i % topics_.size()];
      if (protocol_ == MQTT_PROTOCOL_V5) {
        mosquitto_property *properties = nullptr;
        mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE, content_type_.c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, "frame", tag);
        mosquitto_publish_v5(publisher_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                             payload.data(), qos_, false, properties);
        mosquitto_property_free_all(&properties);
      } else {
        std::string tagged = std::string("frame=") + tag + "\n";
        tagged.append(reinterpret_cast<const char *>(payload.data()), payload.size());
        mosquitto_publish_v5(publisher_, nullptr, topic.c_str(), static_cast<int>(tagged.size()),
                             tagged.data(), qos_, false, nullptr);
      }
    }
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, 60s, [&] { return received_ >= expected_; });
    Result result;
    result.frames = received_;
    if (received_ > 1) result.rate = (received_ - 1) * 1e6 / static_cast<double>(last_ - first_);
    result.median_ms = Percentile(latencies_, 0.5);
    result.p99_ms = Percentile(latencies_, 0.99);
    return result;
  }

 private:
  mosquitto *Make(const char *id) {
    const std::string unique = std::string(id) + "-" + std::to_string(::getpid());
    mosquitto *m = mosquitto_new(unique.c_str(), true, this);
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, protocol_);
    mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);  // as the bridge does
    return m;
  }
  static void OnPublish(mosquitto *, void *self, int, int, const mosquitto_property *) {
    auto *pair = static_cast<RawPair *>(self);
    std::lock_guard lock(pair->mutex_);
    --pair->inflight_;
    pair->wake_.notify_all();
  }
  static void OnMessage(mosquitto *, void *self, const mosquitto_message *message,
                        const mosquitto_property *properties) {
    auto *pair = static_cast<RawPair *>(self);
    char *name = nullptr, *value = nullptr;
    int64_t entered = 0;
    if (pair->protocol_ != MQTT_PROTOCOL_V5) {
      // The tag line: the time after its last colon.
      const char *text = static_cast<const char *>(message->payload);
      const void *end = std::memchr(text, '\n', std::min(message->payloadlen, 80));
      const std::string line(text, end != nullptr ? static_cast<const char *>(end) : text);
      const size_t last = line.rfind(':');
      entered = last != std::string::npos ? std::atoll(line.c_str() + last + 1) : 0;
    } else if (mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name,
                                                   &value, false)) {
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

  int qos_, protocol_;
  std::string filter_;
  std::vector<std::string> topics_;
  std::string content_type_;
  mosquitto *publisher_ = nullptr, *subscriber_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  int inflight_ = 0;
  uint64_t received_ = 0, expected_ = 0;
  int64_t first_ = 0, last_ = 0;
  std::vector<int64_t> latencies_;
};

// The last status line of a subscriber that ran with --stats (dir/sub.err); an empty result,
// after the subscriber's and the publisher's lines on stderr, when there is none.
inline Result SubscriberResult(const fs::path &dir) {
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

}  // namespace libscene::bench
