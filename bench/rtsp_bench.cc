// The RTSP path: frames per second and latency from a frame ring on the camera's side through
// scenetool serve --rtsp, RTSP over loopback TCP and scenetool subscribe rtsp://... into a ring
// on the client's side, for the typical and the busy scene. The same scenes and sizes as
// scene_bench_mqtt, whose table is the one to set these numbers beside.
//
// This process publishes into the camera ring and reads the client ring. Each frame's time is
// the moment it was published, in microseconds (the server maps frame times onto RTP times and
// the ONVIF document carries them as its UtcTime; both pass a microsecond count through
// unchanged), so the latency of a frame is its arrival in the client ring less its time.
//
// Frames per second come from runs at full speed with at most 100 frames in flight (the window
// of the MQTT benchmark; fewer for the busy scene), the best of three, first arrival to last;
// latencies from a run at 500 frames per second.
//
// Usage: scene_bench_rtsp [FRAMES_TYPICAL [FRAMES_BUSY [MTU]]] (MTU of the server, default 1400)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tests/process_testing.hh"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using libscene::testing::Process;
using libscene::testing::ReadText;
using libscene::testing::WaitFor;

// Frames in flight: 100 as in the MQTT benchmark, fewer for large documents, whose 100 would
// overflow the server's queue (8 MiB), which then drops the oldest.
constexpr uint64_t kWindow = 100;
constexpr size_t kWindowBytes = size_t{4} << 20;
constexpr int kRuns = 3;
constexpr uint64_t kPacedFrames = 1000;
constexpr auto kInterval = std::chrono::microseconds(2000);

int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

double Percentile(std::vector<int64_t> samples, double share) {
  if (samples.empty()) return 0;
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(share * samples.size()));
  std::nth_element(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(index), samples.end());
  return samples[index] / 1000.0;
}

struct Result {
  uint64_t frames = 0;
  double rate = 0;
  double median_ms = 0, p99_ms = 0;
};

// A server and a client on their rings, and a thread that reads the client ring.
class Rig {
 public:
  Rig(const fs::path &dir, uint32_t slot_bytes, int mtu) : dir_(dir) {
    const std::string id = std::to_string(::getpid());
    camera_name_ = "/bench-rtsp-cam-" + id;
    client_name_ = "/bench-rtsp-client-" + id;
    libscene::Ring::unlink(camera_name_.c_str());
    libscene::Ring::unlink(client_name_.c_str());
    camera_ = libscene::Ring::create(camera_name_.c_str(), 1024, slot_bytes);
    if (!camera_) return;
    server_.emplace(std::vector<std::string>{SCENETOOL_PATH, "serve", "--rtsp", "0/bench", "--mtu",
                                             std::to_string(mtu), camera_name_},
                    dir_ / "serve.out", dir_ / "serve.err");
    std::string url;
    const std::regex announced("rtsp://127\\.0\\.0\\.1:[0-9]+/bench");
    if (!WaitFor(
            [&] {
              std::smatch match;
              const std::string err = ReadText(dir_ / "serve.err");
              if (!std::regex_search(err, match, announced)) return false;
              url = match.str();
              return true;
            },
            10s)) {
      return;
    }
    client_.emplace(
        std::vector<std::string>{SCENETOOL_PATH, "subscribe", url, "--ring", client_name_,
                                 "--slots", "4096", "--slot-bytes", std::to_string(slot_bytes)},
        dir_ / "sub.out", dir_ / "sub.err");
    ready_ = WaitFor(
        [&] {
          if (ReadText(dir_ / "serve.err").find(" plays /bench") == std::string::npos) return false;
          client_ring_ = libscene::Ring::open(client_name_.c_str());
          return client_ring_.has_value();
        },
        10s);
    if (ready_) reader_ = std::thread([this] { read(); });
  }
  ~Rig() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    if (client_) client_->stop();
    if (server_) server_->stop();
    libscene::Ring::unlink(camera_name_.c_str());
    libscene::Ring::unlink(client_name_.c_str());
  }
  bool ready() const { return ready_; }
  std::string errors() const { return ReadText(dir_ / "serve.err") + ReadText(dir_ / "sub.err"); }

  // interval 0: as fast as the window lets; else one frame per interval.
  Result run(libscene::Scene scene, uint64_t frames, uint64_t window,
             std::chrono::microseconds interval = {}) {
    {
      std::lock_guard lock(mutex_);
      latencies_.clear();
      first_us_ = last_us_ = 0;
    }
    const uint64_t start = received_.load();
    auto next = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    for (; sent < frames; ++sent) {
      if (interval.count() > 0) std::this_thread::sleep_until(next += interval);
      // A frame lost on the way would hold the window shut: after a second it counts as gone.
      {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 1s,
                               [&] { return sent - (received_.load() - start) < window; }))
          break;
      }
      scene.set_time(static_cast<uint64_t>(NowUs()));
      if (!camera_->publish(scene, {true, true, true})) break;
    }
    WaitFor([&] { return received_.load() - start >= sent; }, 5s);
    std::lock_guard lock(mutex_);
    Result result;
    result.frames = received_.load() - start;
    if (result.frames > 1 && last_us_ > first_us_) {
      result.rate =
          static_cast<double>(result.frames - 1) * 1e6 / static_cast<double>(last_us_ - first_us_);
    }
    result.median_ms = Percentile(latencies_, 0.5);
    result.p99_ms = Percentile(latencies_, 0.99);
    return result;
  }

 private:
  void read() {
    uint64_t cursor = 0;
    while (!done_) {
      if (!client_ring_->wait(cursor, 100ms)) continue;
      for (int i = 0; i < 4096; ++i) {
        auto frame = client_ring_->read_next(cursor);
        if (!frame) break;
        const int64_t now = NowUs();
        std::lock_guard lock(mutex_);
        latencies_.push_back(now - static_cast<int64_t>(frame->scene.time().value_or(0)));
        if (first_us_ == 0) first_us_ = now;
        last_us_ = now;
        received_.fetch_add(1);
        arrived_.notify_one();
      }
    }
  }

  fs::path dir_;
  std::string camera_name_, client_name_;
  std::optional<libscene::Ring> camera_, client_ring_;
  std::optional<Process> server_, client_;
  bool ready_ = false;
  std::atomic<bool> done_{false};
  std::atomic<uint64_t> received_{0};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<int64_t> latencies_;
  int64_t first_us_ = 0, last_us_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  const uint64_t typical_frames = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  const uint64_t busy_frames = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const int mtu = argc > 3 ? std::atoi(argv[3]) : 1400;
  const fs::path dir = fs::temp_directory_path() / ("scene-bench-rtsp-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::printf(
      "| scene | area bytes | ONVIF bytes | RTSP frames/s | lost | RTSP median ms | "
      "RTSP p99 ms |\n|---|---|---|---|---|---|---|\n");
  bool all_met = true;
  for (const char *name : {"typical", "busy"}) {
    const uint64_t frames = std::string_view(name) == "typical" ? typical_frames : busy_frames;
    const std::string text = ReadText(fs::path(LIBSCENE_BENCH_DOCS) / (std::string(name) + ".xml"));
    auto scene = libscene::Scene::from_xml(text.substr(0, text.find('\n')), 8);
    if (!scene) {
      std::fprintf(stderr, "bench: %s.xml holds no scene\n", name);
      return 1;
    }
    const size_t area = scene->to_area()->size();
    const int32_t onvif = onvif_serialize(scene->get(), nullptr, 0, 0, 0, ONVIF_SKIP_INEXPRESSIBLE);
    Rig rig(dir, static_cast<uint32_t>(std::max<size_t>(2 * area, 4096)), mtu);
    if (!rig.ready()) {
      std::fprintf(stderr, "bench: the server or the client did not start:\n%s",
                   rig.errors().c_str());
      return 1;
    }
    const uint64_t window =
        std::clamp<uint64_t>(kWindowBytes / static_cast<size_t>(std::max(onvif, 1)), 1, kWindow);
    Result best;
    for (int run = 0; run < kRuns; ++run) {
      const Result r = rig.run(*scene, frames, window);
      if (r.rate > best.rate || run == 0) best = r;
    }
    const Result paced = rig.run(*scene, kPacedFrames, window, kInterval);
    // One video frame at 30 frames per second.
    all_met = all_met && best.frames == frames && paced.median_ms < 1000.0 / 30;
    std::printf("| %s | %zu | %zu | %.0f | %llu | %.3f | %.3f |\n", name, area,
                static_cast<size_t>(onvif), best.rate,
                static_cast<unsigned long long>(frames - best.frames), paced.median_ms,
                paced.p99_ms);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::printf(
      "\nTarget: no frame lost and a median latency under one video frame at 30 frames per "
      "second (33.3 ms): %s\nThroughput: set beside scene_bench_mqtt's bridge frames/s.\n",
      all_met ? "met" : "NOT met");
  return 0;
}
