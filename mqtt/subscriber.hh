// Scenes from an MQTT topic filter, each read with the strict reader, into a frame ring or text
// for standard output. A message that holds no scene is counted and its reason reported once; it
// never stops the bridge.
#pragma once

#include <bitset>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "mqtt/client.hh"
#include "mqtt/ordered_pool.hh"
#include "mqtt/payload.hh"

namespace libscene::mqtt {

struct SubscribeOptions {
  uint32_t frac_bits = 0;                // for XML whose content type names none
  size_t max_payload = size_t{4} << 20;  // longer payloads are refused
  uint64_t count = 0;                    // good frames to end after; 0: no end
  int threads = 1;                       // workers reading the messages
  libscene::Ring *ring = nullptr;        // where good scenes go, if anywhere
  // The text for standard output of one good scene that came on topic in a payload of bytes
  // bytes; made on a worker, written in the order of arrival. Empty: none.
  std::function<std::string(std::string_view topic, Format format, size_t bytes,
                            const libscene::Scene &scene)>
      show;
  // The text for standard output of a publisher's status; empty: none.
  std::function<std::string(std::string_view topic, std::string_view status)> show_status;
  // Polled: whether the program was asked to stop (a signal).
  bool (*stopping)() = nullptr;
};

// The strict XML reader writes "ERROR : " lines on stderr; the subscriber must not pass a
// peer's problems on to its own stderr, and wants the first line as the reason of a refusal.
// So while it runs stderr is /dev/null (the bridge's own lines go to a copy of the original),
// documents are read in parallel, and one that fails is read once more alone with stderr
// caught in a buffer.
class ReaderLines {
 public:
  ReaderLines();
  ~ReaderLines();
  ReaderLines(const ReaderLines &) = delete;
  ReaderLines &operator=(const ReaderLines &) = delete;

  std::optional<libscene::Scene> read(std::string_view text, uint32_t frac_bits,
                                      std::string &first_line);

 private:
  std::shared_mutex mutex_;  // shared while reading quietly, alone while catching the lines
  FILE *quiet_;
  FILE *own_ = nullptr;
  FILE *capture_ = nullptr;
  FILE *saved_ = nullptr;
  char buffer_[4096] = {};
};

// The frame numbers of one publisher run as they come: the highest so far, which of the
// kWindow numbers up to it came, and how many went by unseen. A number far out of line (a
// forgery, or a run that started again) begins a new series instead of making every later
// genuine frame look like a repeat.
class FrameNumbers {
 public:
  static constexpr uint64_t kWindow = 1024;
  // A gap larger than this is no loss the broker could have caused.
  static constexpr uint64_t kFarAhead = uint64_t{1} << 16;
  enum class Arrival {
    kNew,      // delivered
    kRepeat,   // came already: dropped
    kRestart,  // far out of line: delivered, a new series
  };
  Arrival note(uint64_t number);
  uint64_t lost() const { return lost_; }
  uint64_t restarts() const { return restarts_; }
  uint64_t top() const { return top_; }

 private:
  bool started_ = false;
  uint64_t top_ = 0;
  std::bitset<kWindow> seen_;  // bit i: top_ - i came
  uint64_t lost_ = 0;
  uint64_t jump_lost_ = 0;  // what the latest advance by more than the window added to lost_
  uint64_t restarts_ = 0;
};

// The largest packet a subscriber with this payload limit takes: the payload, the longest topic
// and room for the properties.
uint32_t packet_limit(size_t max_payload);

// One received frame on its way through the pool: what the network thread found, then what a
// worker made of it.
struct Received {
  std::string topic;
  std::vector<std::byte> payload;
  PayloadKind kind;
  std::optional<FrameTag> tag;
  uint32_t frames = 0;                  // scenes read from it
  std::string text;                     // for standard output
  std::vector<libscene::Scene> scenes;  // for the ring
};

class Subscriber : public Client {
 public:
  Subscriber(const Settings &settings, const SubscribeOptions &options);
  ~Subscriber() override;

  // Until a stop, a refused subscription or --count frames; false for a refused subscription.
  bool run();

 protected:
  void on_connected(bool first) override;
  void on_message(const mosquitto_message &message, const mosquitto_property *properties) override;

 private:
  bool counted() const { return options_.count != 0 && counters_.out.load() >= options_.count; }
  bool stopping() const { return options_.stopping != nullptr && options_.stopping(); }
  static void subscribe_callback(mosquitto *, void *self, int, int count, const int *granted,
                                 const mosquitto_property *);
  bool kind_of(std::string_view topic, const mosquitto_property *properties, Received &received);
  Received decode(Received received);
  void deliver(const Received &received);
  void note_latency(int64_t latency);
  bool publish_to_ring(std::string_view topic, const libscene::Scene &scene);
  std::vector<libscene::Scene> read(std::string_view topic, const PayloadKind &kind,
                                    std::span<const std::byte> payload);
  std::vector<libscene::Scene> read_onvif(std::string_view topic, std::string_view text,
                                          uint32_t frac_bits);
  std::optional<libscene::Scene> read_area(std::string_view topic, const PayloadKind &kind,
                                           std::span<const std::byte> payload);
  bool repeated(std::string_view topic, const FrameTag &tag);
  uint64_t lost() const;
  std::string lost_text() const;
  void report_losses();
  void refuse(std::string_view topic, const std::string &reason);
  void show_status(std::string_view topic, std::span<const std::byte> payload);
  std::string percentiles();

  const SubscribeOptions &options_;
  ReaderLines reader_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool failed_ = false;
  std::map<std::string, uint64_t> reasons_;
  // Only deliver() changes these (the status line reads them under mutex_): the frame numbers
  // of each publisher run, per topic ("TOPIC\0RUN").
  std::unordered_map<std::string, FrameNumbers> runs_;
  uint64_t forgotten_lost_ = 0;  // of runs cleared from runs_
  FrameNumbers *latest_ = nullptr;
  std::string latest_topic_;
  uint64_t latest_instance_ = 0;
  std::vector<int64_t> samples_;
  int64_t first_us_ = 0, last_us_ = 0;    // when the first and the latest frame came
  OrderedPool<Received, Received> pool_;  // last: its workers go first
};

}  // namespace libscene::mqtt
