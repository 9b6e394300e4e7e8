// The frame ring against other ways of handing a scene area from one process to another: a Unix
// domain socket (SOCK_SEQPACKET), a pipe, ZeroMQ over ipc:// and iceoryx (zero-copy shared-memory
// publish/subscribe, its RouDi daemon started here). A consumer process waits for each frame and
// ends with the same Scene on every side (every side pays scene_copy_from_area after checking the
// bytes with scene_area_length).
//
// BM_Ring_Latency/<side>/<scene>: one frame in flight; the producer stamps the scene's time with
//   CLOCK_MONOTONIC just before it sends, the consumer reads the clock once it holds the scene;
//   median and 99th percentile of that delay.
// BM_Ring_Throughput/<side>/<scene>: the producer sends flat out; frames per second that reach
//   the consumer as a Scene (the sides that never make the producer wait drop frames instead,
//   and say how many).
// BM_Ring_Paced/<side>/<scene>: the producer keeps at most kWindow frames ahead of the consumer,
//   so that no side drops any; frames per second that reach the consumer.
// BM_Ring_Publish/<side>/<scene>: one publication alone, against scene_copy_to_area alone.
// A table with ratios to the ring follows the benchmark output: for each figure the median over
// the repetitions (--benchmark_repetitions=5 makes it steadier on a busy machine), and then the
// goals: a publication at most 3 times scene_copy_to_area, one consumer's flat-out frames at
// least 3 times a Unix socket's.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zmq.h>
// The C binding's headers declare C functions without saying so to a C++ compiler.
extern "C" {
#include <iceoryx_binding_c/chunk.h>
#include <iceoryx_binding_c/log.h>
#include <iceoryx_binding_c/publisher.h>
#include <iceoryx_binding_c/runtime.h>
#include <iceoryx_binding_c/subscriber.h>
#include <iceoryx_binding_c/wait_set.h>
}

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libscene/ring.h"
#include "libscene/scene.h"

#ifndef LIBSCENE_BENCH_DOCS
#define LIBSCENE_BENCH_DOCS "docs"
#endif

namespace {

constexpr uint32_t kFracBits = 8;
constexpr uint32_t kEndBits = 16;  // the scene that ends a run
constexpr size_t kMaxSamples = 1 << 16;
constexpr uint32_t kSlotBytes = 256 * 1024;
constexpr uint64_t kWindow = 16;  // frames in flight in a throughput run, fewer than the ring holds

uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

[[noreturn]] void die(const char *what) {
  std::fprintf(stderr, "ring_bench: %s\n", what);
  std::exit(1);
}

// Shared between the producer and its consumer process (an anonymous shared mapping).
struct Control {
  std::atomic<uint64_t> consumed;  // frames the consumer has turned into scenes
  std::atomic<int> ready;
  std::atomic<int> done;
  uint64_t first_ns, last_ns, lost, checksum;
  uint64_t latency[kMaxSamples];
};

// A way from the producer to the consumer. prepare() runs in the producer before the consumer
// process starts; the consumer is this program run afresh (no library state of the producer
// carried over), which gets arg() and calls adopt() with it; the open_ functions run on their
// sides after that.
class Link {
 public:
  virtual ~Link() = default;
  virtual void prepare() {}
  virtual std::string arg() const { return ""; }
  virtual void adopt(const std::string &) {}
  virtual void open_producer() {}
  virtual void open_consumer() {}
  virtual void close_consumer() {}
  // ending: the end scene, sent again and again until the consumer has it; it may find the
  // consumer gone, and must then neither block nor fail.
  virtual void send(const ::Scene *scene, bool ending = false) = 0;
  // Blocks until a frame arrives; the scene built from it.
  virtual ::Scene *receive() = 0;
  virtual uint64_t lost() const { return 0; }

 protected:
  // The area as a careful caller writes it for a byte stream: the size bound, then the area.
  std::vector<unsigned char> &area_of(const ::Scene *scene, uint32_t &size) {
    size = scene_get_size(scene);
    if (buffer_.size() < size) buffer_.resize(size);
    if (scene_copy_to_area(scene, buffer_.data(), 1, 1, 1) != 0) die("scene_copy_to_area failed");
    return buffer_;
  }
  static ::Scene *scene_of(const void *bytes, size_t size) {
    const int64_t length = scene_area_length(bytes, size);
    return length < 0 ? nullptr : scene_copy_from_area(bytes);
  }
  std::vector<unsigned char> buffer_;
};

class RingLink : public Link {
 public:
  RingLink() : name_("/libscene-bench-" + std::to_string(getpid())) {}
  ~RingLink() override {
    scene_ring_close(ring_);
    if (!name_.empty()) scene_ring_unlink(name_.c_str());
  }
  void prepare() override {
    scene_ring_unlink(name_.c_str());
    ring_ = scene_ring_create(name_.c_str(), 64, kSlotBytes, 0);
    if (ring_ == nullptr) die("cannot create the ring");
  }
  std::string arg() const override { return name_; }
  void adopt(const std::string &arg) override { name_ = arg; }
  void open_consumer() override {
    ring_ = scene_ring_open(name_.c_str());
    if (ring_ == nullptr) die("cannot open the ring");
  }
  void close_consumer() override {
    scene_ring_close(std::exchange(ring_, nullptr));
    name_.clear();
  }
  void send(const ::Scene *scene, bool) override {
    if (scene_ring_publish(ring_, scene, 1, 1, 1) < 0) die("publish failed");
  }
  ::Scene *receive() override {
    for (;;) {
      if (scene_ring_wait(ring_, cursor_, 1000) != 1) continue;
      uint64_t lost = 0;
      ::Scene *scene = scene_ring_read_next(ring_, &cursor_, &lost);
      lost_ += lost;
      if (scene != nullptr) return scene;
    }
  }
  uint64_t lost() const override { return lost_; }
  SceneRing *ring() const { return ring_; }

 private:
  std::string name_;
  SceneRing *ring_ = nullptr;
  uint64_t cursor_ = 0, lost_ = 0;
};

class SeqpacketLink : public Link {
 public:
  ~SeqpacketLink() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void prepare() override {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_) != 0) die("socketpair failed");
    const int bytes = 4 << 20;
    for (int fd : fds_) {
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
  }
  std::string arg() const override { return std::to_string(fds_[1]); }
  void adopt(const std::string &arg) override { fds_[1] = std::atoi(arg.c_str()); }
  void open_producer() override { close(std::exchange(fds_[1], -1)); }
  void open_consumer() override { buffer_.resize(kSlotBytes); }
  void send(const ::Scene *scene, bool ending) override {
    uint32_t size = 0;
    auto &area = area_of(scene, size);
    if (::send(fds_[0], area.data(), size, ending ? MSG_DONTWAIT | MSG_NOSIGNAL : 0) !=
            ssize_t(size) &&
        !ending)
      die("send failed");
  }
  ::Scene *receive() override {
    const ssize_t got = recv(fds_[1], buffer_.data(), buffer_.size(), 0);
    return got <= 0 ? nullptr : scene_of(buffer_.data(), size_t(got));
  }

 private:
  int fds_[2] = {-1, -1};
};

class PipeLink : public Link {
 public:
  ~PipeLink() override {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void prepare() override {
    if (pipe(fds_) != 0) die("pipe failed");
    fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);
  }
  std::string arg() const override { return std::to_string(fds_[0]); }
  void adopt(const std::string &arg) override { fds_[0] = std::atoi(arg.c_str()); }
  void open_producer() override { close(std::exchange(fds_[0], -1)); }
  void open_consumer() override { buffer_.resize(kSlotBytes); }
  // A length, then the area.
  void send(const ::Scene *scene, bool ending) override {
    uint32_t size = 0;
    auto &area = area_of(scene, size);
    iovec parts[2] = {{&size, sizeof size}, {area.data(), size}};
    // The end scene goes once: a second one could meet a closed pipe.
    if (ending && ended_) return;
    ended_ = ended_ || ending;
    if (writev(fds_[1], parts, 2) != ssize_t(sizeof size + size)) die("pipe write failed");
  }
  ::Scene *receive() override {
    uint32_t size = 0;
    if (!read_all(&size, sizeof size) || size > buffer_.size() || !read_all(buffer_.data(), size))
      return nullptr;
    return scene_of(buffer_.data(), size);
  }

 private:
  bool read_all(void *to, size_t size) {
    auto *at = static_cast<unsigned char *>(to);
    while (size > 0) {
      const ssize_t got = read(fds_[0], at, size);
      if (got <= 0) return false;
      at += got;
      size -= size_t(got);
    }
    return true;
  }
  int fds_[2] = {-1, -1};
  bool ended_ = false;
};

class ZmqLink : public Link {
 public:
  ZmqLink() : endpoint_("ipc:///tmp/libscene-bench-" + std::to_string(getpid()) + ".ipc") {}
  ~ZmqLink() override {
    if (socket_ != nullptr) zmq_close(socket_);
    if (context_ != nullptr) zmq_ctx_term(context_);
  }
  std::string arg() const override { return endpoint_; }
  void adopt(const std::string &arg) override { endpoint_ = arg; }
  void open_consumer() override {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_PULL);
    if (zmq_bind(socket_, endpoint_.c_str()) != 0) die("zmq_bind failed");
    zmq_msg_init(&message_);
  }
  void open_producer() override {
    context_ = zmq_ctx_new();
    socket_ = zmq_socket(context_, ZMQ_PUSH);
    // End scenes left queued for a consumer that has gone are dropped at close.
    const int linger = 0, timeout_ms = 10000;
    zmq_setsockopt(socket_, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket_, ZMQ_SNDTIMEO, &timeout_ms, sizeof timeout_ms);
    if (zmq_connect(socket_, endpoint_.c_str()) != 0) die("zmq_connect failed");
  }
  void close_consumer() override {
    zmq_msg_close(&message_);
    zmq_close(std::exchange(socket_, nullptr));
    zmq_ctx_term(std::exchange(context_, nullptr));
    unlink(endpoint_.substr(6).c_str());
  }
  void send(const ::Scene *scene, bool ending) override {
    uint32_t size = 0;
    auto &area = area_of(scene, size);
    if (zmq_send(socket_, area.data(), size, ending ? ZMQ_DONTWAIT : 0) != int(size) && !ending)
      die("zmq_send failed");
  }
  ::Scene *receive() override {
    if (zmq_msg_recv(&message_, socket_, 0) < 0) return nullptr;
    return scene_of(zmq_msg_data(&message_), zmq_msg_size(&message_));
  }

 private:
  std::string endpoint_;
  void *context_ = nullptr;
  void *socket_ = nullptr;
  zmq_msg_t message_{};
};

// The area goes straight into a loaned chunk, after its size bound (the chunk carries no length).
// Names carry the producer's process id: another run may share the RouDi daemon.
class IceoryxLink : public Link {
 public:
  std::string arg() const override { return instance_; }
  void adopt(const std::string &arg) override { instance_ = arg; }
  ~IceoryxLink() override {
    if (publisher_ != nullptr) iox_pub_deinit(publisher_);
  }
  void open_producer() override {
    iox_set_loglevel(Iceoryx_LogLevel_Warn);
    iox_runtime_init(("libscene-bench-producer-" + instance_).c_str());
    iox_pub_options_t options;
    iox_pub_options_init(&options);
    publisher_ =
        iox_pub_init(&publisher_storage_, "libscene", instance_.c_str(), "scene", &options);
    // The consumer's subscription reaches the publisher through RouDi; wait for it.
    for (int i = 0; i < 500 && !iox_pub_has_subscribers(publisher_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!iox_pub_has_subscribers(publisher_)) die("iceoryx: no subscriber");
  }
  void open_consumer() override {
    iox_set_loglevel(Iceoryx_LogLevel_Warn);
    iox_runtime_init(("libscene-bench-consumer-" + std::to_string(getpid())).c_str());
    iox_sub_options_t options;
    iox_sub_options_init(&options);
    subscriber_ =
        iox_sub_init(&subscriber_storage_, "libscene", instance_.c_str(), "scene", &options);
    waitset_ = iox_ws_init(&waitset_storage_);
    iox_ws_attach_subscriber_state(waitset_, subscriber_, SubscriberState_HAS_DATA, 0, nullptr);
  }
  void close_consumer() override {
    iox_ws_deinit(waitset_);
    iox_sub_deinit(subscriber_);
    iox_runtime_shutdown();
  }
  void send(const ::Scene *scene, bool) override {
    const uint32_t size = scene_get_size(scene);
    void *chunk = nullptr;
    if (iox_pub_loan_chunk(publisher_, &chunk, size + 8) != AllocationResult_SUCCESS)
      die("iceoryx: no chunk");
    std::memcpy(chunk, &size, sizeof size);
    if (scene_copy_to_area(scene, static_cast<unsigned char *>(chunk) + 8, 1, 1, 1) != 0)
      die("area failed");
    iox_pub_publish_chunk(publisher_, chunk);
  }
  ::Scene *receive() override {
    for (;;) {
      const void *chunk = nullptr;
      if (iox_sub_take_chunk(subscriber_, &chunk) == ChunkReceiveResult_SUCCESS) {
        uint32_t size = 0;
        std::memcpy(&size, chunk, sizeof size);
        ::Scene *scene = scene_of(static_cast<const unsigned char *>(chunk) + 8, size);
        iox_sub_release_chunk(subscriber_, chunk);
        return scene;
      }
      iox_notification_info_t events[4];
      uint64_t missed = 0;
      iox_ws_wait(waitset_, events, 4, &missed);
    }
  }

 private:
  iox_pub_storage_t publisher_storage_{};
  iox_pub_t publisher_ = nullptr;
  iox_sub_storage_t subscriber_storage_{};
  iox_sub_t subscriber_ = nullptr;
  iox_ws_storage_t waitset_storage_{};
  iox_ws_t waitset_ = nullptr;
  std::string instance_ = "bench-" + std::to_string(getpid());
};

// The RouDi daemon, for the iceoryx side only, started once and stopped at exit. One that
// another program started already serves as well (ours then ends at once).
class Roudi {
 public:
  static void ensure() {
    static Roudi roudi;
    (void)roudi;
  }

 private:
  Roudi() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("iox-roudi", "iox-roudi", "--log-level", "off", static_cast<char *>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
  }
  ~Roudi() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid_ = -1;
};

struct Side {
  const char *name;
  std::unique_ptr<Link> (*make_consumer)();
  void (*before)();  // in the producer, before its link is made
};

template <class T>
std::unique_ptr<Link> make() {
  return std::make_unique<T>();
}

const Side kSides[] = {
    {"ring", make<RingLink>, [] {}},           {"iceoryx", make<IceoryxLink>, Roudi::ensure},
    {"seqpacket", make<SeqpacketLink>, [] {}}, {"pipe", make<PipeLink>, [] {}},
    {"zmq_ipc", make<ZmqLink>, [] {}},
};

struct Scenes {
  std::map<std::string, ::Scene *> by_name;
  ::Scene *end = nullptr;
};
Scenes scenes;

// A sum over the scene's objects, so that the consumer really walks what it built.
uint64_t checksum(const ::Scene *scene) {
  uint64_t sum = uint64_t(scene->object_count) * 31 + uint64_t(scene->event_count);
  for (const SceneObject *o = scene->first_object; o != nullptr; o = o->next)
    sum = sum * 7 + uint64_t(o->id) + uint64_t(o->point_count);
  return sum;
}

// The consumer process: receives until the end scene, recording the delays of the first frames.
void consume(Link &link, Control &control) {
  link.open_consumer();
  control.ready.store(1, std::memory_order_release);
  uint64_t count = 0;
  for (;;) {
    ::Scene *scene = link.receive();
    const uint64_t now = now_ns();
    if (scene == nullptr) die("consumer: no scene");
    const bool end = scene->frac_bits == kEndBits;
    if (!end) {
      if (count == 0) control.first_ns = now;
      control.last_ns = now;
      if (count < kMaxSamples) control.latency[count] = now - scene->time;
      control.checksum += checksum(scene);
      ++count;
    }
    scene_unref(scene);
    control.consumed.store(count, std::memory_order_release);
    if (end) break;
  }
  control.lost = link.lost();
  link.close_consumer();
  control.done.store(1, std::memory_order_release);
}

const Side &side_named(const std::string &name) {
  for (const Side &side : kSides)
    if (name == side.name) return side;
  die("no such side");
}

// ring_bench --consume SIDE CONTROL_FD ARG: the consumer process.
int consumer_main(const std::string &side_name, int control_fd, const std::string &arg) {
  auto *control = static_cast<Control *>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, control_fd, 0));
  if (control == MAP_FAILED) die("consumer: no control block");
  std::unique_ptr<Link> link = side_named(side_name).make_consumer();
  link->adopt(arg);
  consume(*link, *control);
  return 0;
}

// What the runs of one side on one scene measured, one entry per repetition.
struct Samples {
  std::vector<double> median_us, p99_us, fps, paced_fps, lost;
};
std::map<std::string, std::map<std::string, Samples>> results;  // scene -> side -> samples

// The table shows the median over the repetitions (--benchmark_repetitions) of each figure.
struct Result {
  double median_us = 0, p99_us = 0, fps = 0, paced_fps = 0, lost = 0;
};
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
Result summary(const Samples &s) {
  return {median(s.median_us), median(s.p99_us), median(s.fps), median(s.paced_fps),
          median(s.lost)};
}

enum class Mode {
  kLatency,
  kThroughput,
  kPaced
};

// Spins until ready() holds; gives up when the consumer process has ended or after a minute.
template <class Ready>
void await(pid_t consumer, Ready ready) {
  const uint64_t deadline = now_ns() + 60'000'000'000ull;
  for (uint64_t spins = 1; !ready(); ++spins) {
    if (spins % 4096 != 0) continue;
    if (waitpid(consumer, nullptr, WNOHANG) == consumer) die("the consumer process ended");
    if (now_ns() > deadline) die("the consumer did not keep up for a minute");
  }
}

void run_link(benchmark::State &state, const Side &side, const std::string &scene_name, Mode mode) {
  ::Scene *scene = scenes.by_name.at(scene_name);
  const int control_fd = memfd_create("ring-bench-control", 0);
  if (control_fd < 0 || ftruncate(control_fd, sizeof(Control)) != 0) die("no control block");
  auto *control = static_cast<Control *>(
      mmap(nullptr, sizeof(Control), PROT_READ | PROT_WRITE, MAP_SHARED, control_fd, 0));
  if (control == MAP_FAILED) die("mmap failed");
  new (control) Control{};
  side.before();
  std::unique_ptr<Link> link = side.make_consumer();
  link->prepare();
  const std::string fd_text = std::to_string(control_fd), arg = link->arg();
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "ring_bench", "--consume", side.name, fd_text.c_str(), arg.c_str(),
          static_cast<char *>(nullptr));
    _exit(127);
  }
  close(control_fd);
  link->open_producer();
  await(pid, [&] { return control->ready.load(std::memory_order_acquire) != 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the consumer is waiting

  uint64_t sent = 0;
  for (auto _ : state) {
    if (mode == Mode::kLatency) {
      // One frame in flight: the consumer has the previous one, and is back in its wait.
      await(pid, [&] { return control->consumed.load(std::memory_order_acquire) >= sent; });
      const uint64_t pause = now_ns() + 20000;
      while (now_ns() < pause) {
      }
    } else if (mode == Mode::kPaced) {
      await(pid,
            [&] { return sent - control->consumed.load(std::memory_order_acquire) < kWindow; });
    }
    uint64_t stamp = now_ns();
    scene_set_prop(scene, SCENE_PROP_TIME, &stamp, 1);
    link->send(scene);
    ++sent;
  }
  // The end scene, repeated until it is through (a lossy side may drop one behind a full queue).
  for (int i = 0; control->done.load(std::memory_order_acquire) == 0; ++i) {
    if ((i == 60000 || waitpid(pid, nullptr, WNOHANG) == pid) && control->done.load() == 0)
      die("the consumer did not finish");
    link->send(scenes.end, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  waitpid(pid, nullptr, 0);

  const uint64_t count = control->consumed.load();
  Samples &r = results[scene_name][side.name];
  if (mode == Mode::kLatency) {
    std::vector<uint64_t> delays(control->latency,
                                 control->latency + std::min<uint64_t>(count, kMaxSamples));
    std::sort(delays.begin(), delays.end());
    const double median_us = delays.empty() ? 0 : double(delays[delays.size() / 2]) / 1e3;
    const double p99_us = delays.empty() ? 0 : double(delays[delays.size() * 99 / 100]) / 1e3;
    r.median_us.push_back(median_us);
    r.p99_us.push_back(p99_us);
    state.counters["median_us"] = median_us;
    state.counters["p99_us"] = p99_us;
  } else {
    const double seconds = double(control->last_ns - control->first_ns) / 1e9;
    const double fps = count > 1 && seconds > 0 ? double(count - 1) / seconds : 0;
    (mode == Mode::kPaced ? r.paced_fps : r.fps).push_back(fps);
    if (mode == Mode::kThroughput) r.lost.push_back(double(sent - count));
    state.counters["consumer_fps"] = fps;
    state.counters["lost"] = double(sent - count);
  }
  benchmark::DoNotOptimize(control->checksum);
  munmap(control, sizeof(Control));
}

void register_all() {
  for (const auto &[scene_name, scene] : scenes.by_name) {
    (void)scene;
    for (const Side &side : kSides) {
      const std::string suffix = std::string("/") + side.name + "/" + scene_name;
      benchmark::RegisterBenchmark(("BM_Ring_Latency" + suffix).c_str(),
                                   [&side, name = scene_name](benchmark::State &s) {
                                     run_link(s, side, name, Mode::kLatency);
                                   })
          ->Iterations(10000)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("BM_Ring_Throughput" + suffix).c_str(),
                                   [&side, name = scene_name](benchmark::State &s) {
                                     run_link(s, side, name, Mode::kThroughput);
                                   })
          ->Iterations(100000)
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark(("BM_Ring_Paced" + suffix).c_str(),
                                   [&side, name = scene_name](benchmark::State &s) {
                                     run_link(s, side, name, Mode::kPaced);
                                   })
          ->Iterations(100000)
          ->Unit(benchmark::kMicrosecond);
    }
    // Publication alone: the ring against writing the area into a private block.
    benchmark::RegisterBenchmark(
        ("BM_Ring_Publish/ring/" + scene_name).c_str(), [name = scene_name](benchmark::State &s) {
          RingLink link;
          link.prepare();
          ::Scene *scene = scenes.by_name.at(name);
          for (auto _ : s)
            benchmark::DoNotOptimize(scene_ring_publish(link.ring(), scene, 1, 1, 1));
        });
    benchmark::RegisterBenchmark(
        ("BM_Ring_Publish/copy_to_area/" + scene_name).c_str(),
        [name = scene_name](benchmark::State &s) {
          ::Scene *scene = scenes.by_name.at(name);
          std::vector<unsigned char> area(scene_get_size(scene));
          for (auto _ : s) {
            benchmark::DoNotOptimize(scene_copy_to_area(scene, area.data(), 1, 1, 1));
            benchmark::ClobberMemory();
          }
        });
  }
}

// Keeps the time per iteration of the publication benchmarks for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string name = run.benchmark_name();
      for (const char *side : {"ring", "copy_to_area"}) {
        const std::string prefix = std::string("BM_Ring_Publish/") + side + "/";
        if (name.rfind(prefix, 0) == 0 && run.run_type == Run::RT_Iteration)
          publish_ns[name.substr(prefix.size())][side].push_back(run.GetAdjustedRealTime());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, std::vector<double>>> publish_ns;
};

void print_table(const TableReporter &reporter) {
  std::printf("\n%-8s %-10s %10s %9s %11s %11s %9s %11s %11s %11s\n", "scene", "side", "median_us",
              "p99_us", "flat_fps", "lost", "paced_fps", "median/ring", "ring_flat/x",
              "ring_paced/x");
  for (const auto &[scene_name, sides] : results) {
    const auto ring_found = sides.find("ring");
    const Result ring = ring_found != sides.end() ? summary(ring_found->second) : Result{};
    for (const Side &side : kSides) {
      const auto found = sides.find(side.name);
      if (found == sides.end()) continue;
      const Result r = summary(found->second);
      std::printf("%-8s %-10s %10.2f %9.2f %11.0f %11.0f %9.0f %11.2f %11.2f %11.2f\n",
                  scene_name.c_str(), side.name, r.median_us, r.p99_us, r.fps, r.lost, r.paced_fps,
                  ring.median_us > 0 ? r.median_us / ring.median_us : 0,
                  r.fps > 0 ? ring.fps / r.fps : 0,
                  r.paced_fps > 0 ? ring.paced_fps / r.paced_fps : 0);
    }
  }
  std::printf("\n%-8s %14s %18s %8s\n", "scene", "publish_ns", "copy_to_area_ns", "ratio");
  std::map<std::string, double> publish_ratio;
  for (const auto &[scene_name, sides] : reporter.publish_ns) {
    const auto ring = sides.find("ring"), copy = sides.find("copy_to_area");
    if (ring == sides.end() || copy == sides.end()) continue;
    const double ring_ns = median(ring->second), copy_ns = median(copy->second);
    publish_ratio[scene_name] = ring_ns / copy_ns;
    std::printf("%-8s %14.1f %18.1f %8.2f\n", scene_name.c_str(), ring_ns, copy_ns,
                ring_ns / copy_ns);
  }
  // The goals: a publication with no consumer waiting costs at most three area writes, and one
  // consumer takes at least three times the frames a Unix socket carries.
  std::printf("\n%-52s %8s %8s %8s\n", "goal", "scene", "value", "limit");
  const auto verdict = [](const char *what, const std::string &scene, double value, bool at_most) {
    const bool met = at_most ? value <= 3.0 : value >= 3.0;
    std::printf("%-52s %8s %8.2f %8s  %s\n", what, scene.c_str(), value,
                at_most ? "<= 3.00" : ">= 3.00", met ? "met" : "MISSED");
  };
  for (const auto &[scene_name, ratio] : publish_ratio)
    verdict("scene_ring_publish / scene_copy_to_area, time", scene_name, ratio, true);
  for (const auto &[scene_name, sides] : results) {
    const auto ring = sides.find("ring"), socket = sides.find("seqpacket");
    if (ring == sides.end() || socket == sides.end()) continue;
    const double socket_fps = summary(socket->second).fps;
    if (socket_fps > 0)
      verdict("ring / seqpacket socket, flat-out consumer fps", scene_name,
              summary(ring->second).fps / socket_fps, false);
  }
}

bool load(const std::string &dir, const std::string &name) {
  std::ifstream in(dir + "/" + name + ".xml", std::ios::binary);
  if (!in) return false;
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  ::Scene *scene = scene_deserialize(text.c_str(), kFracBits);
  if (scene == nullptr) return false;
  scenes.by_name[name] = scene;
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // A consumer that has gone shows as a failed write, not as the end of the producer.
  signal(SIGPIPE, SIG_IGN);
  if (argc == 5 && std::string(argv[1]) == "--consume")
    return consumer_main(argv[2], std::atoi(argv[3]), argv[4]);
  std::string dir = LIBSCENE_BENCH_DOCS;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--docs=", 0) == 0) dir = arg.substr(7);
    else argv[kept++] = argv[i];
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  for (const char *name : {"typical", "busy"}) {
    if (!load(dir, name)) {
      std::fprintf(stderr, "ring_bench: cannot read %s/%s.xml (run bench/gen_scenes.py %s)\n",
                   dir.c_str(), name, dir.c_str());
      return 1;
    }
  }
  scenes.end = scene_create(kEndBits);
  register_all();
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter);
  benchmark::Shutdown();
  return 0;
}
