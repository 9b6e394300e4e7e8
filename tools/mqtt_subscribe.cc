// scenetool subscribe: scenes from an MQTT topic filter, each read with the strict reader, into
// a listing or JSON lines. A message that holds no scene is counted and its reason reported
// once; it never stops the bridge.
#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <shared_mutex>
#include <unordered_map>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tools/files.hh"
#include "tools/listing.hh"
#include "tools/mqtt.hh"
#include "tools/mqtt_common.hh"
#include "tools/mqtt_pool.hh"

namespace scenetool {
namespace {

using namespace mqtt;
using Clock = std::chrono::steady_clock;

constexpr auto kStatsEvery = std::chrono::seconds(2);
// Publisher runs remembered for dropping repeated deliveries; a flood of made-up runs only
// clears the memory.
constexpr size_t kMaxRuns = 4096;
// Latencies kept for the median and 99th percentile of the last status line.
constexpr size_t kMaxSamples = size_t{1} << 20;
// XML up to this size is read in some 30 microseconds.
constexpr size_t kCheapDocument = 8192;

enum class Sink {
  kCount,
  kDump,
  kJson,
  kRing
};

struct SubscribeOptions {
  Sink sink = Sink::kCount;
  uint32_t frac_bits = 8;
  size_t max_payload = size_t{4} << 20;
  uint64_t count = 0;              // 0: no end
  int threads = 1;                 // workers reading the messages
  libscene::Ring *ring = nullptr;  // the sink, for --ring
};

// The strict XML reader writes "ERROR : " lines on stderr; the subscriber must not pass a
// peer's problems on to its own stderr, and wants the first line as the reason of a refusal.
// So while it runs stderr is /dev/null (the bridge's own lines go to a copy of the original),
// documents are read in parallel, and one that fails is read once more alone with stderr
// caught in a buffer.
class ReaderLines {
 public:
  ReaderLines() : quiet_(std::fopen("/dev/null", "w")) {
    const int copy = ::dup(STDERR_FILENO);
    own_ = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    if (quiet_ == nullptr || own_ == nullptr) return;
    capture_ = fmemopen(buffer_, sizeof buffer_ - 1, "w");
    set_diagnostics(own_);
    saved_ = stderr;
    stderr = quiet_;
  }
  ~ReaderLines() {
    if (saved_ != nullptr) stderr = saved_;
    set_diagnostics(nullptr);
    for (FILE *file : {quiet_, own_, capture_}) {
      if (file != nullptr) std::fclose(file);
    }
  }
  ReaderLines(const ReaderLines &) = delete;
  ReaderLines &operator=(const ReaderLines &) = delete;

  std::optional<libscene::Scene> read(std::string_view text, uint32_t frac_bits,
                                      std::string &first_line) {
    {
      std::shared_lock shared(mutex_);
      if (auto scene = libscene::Scene::from_xml(text, frac_bits)) return scene;
    }
    first_line = "the reader gave no reason";
    if (saved_ == nullptr || capture_ == nullptr) return std::nullopt;
    std::unique_lock alone(mutex_);
    std::rewind(capture_);
    stderr = capture_;
    auto scene = libscene::Scene::from_xml(text, frac_bits);
    std::fflush(capture_);
    stderr = quiet_;
    const long length = std::clamp<long>(std::ftell(capture_), 0, sizeof buffer_ - 1);
    std::string_view lines(buffer_, static_cast<size_t>(length));
    lines = lines.substr(0, lines.find('\n'));
    if (lines.starts_with("ERROR : ")) lines.remove_prefix(8);
    if (lines.empty()) return scene;
    // Counts in a line vary from document to document; the reason does not.
    first_line.clear();
    for (char c : lines) {
      const bool digit = c >= '0' && c <= '9';
      if (!digit || first_line.empty() || first_line.back() != 'N') first_line += digit ? 'N' : c;
    }
    return scene;
  }

 private:
  std::shared_mutex mutex_;  // shared while reading quietly, alone while catching the lines
  FILE *quiet_;
  FILE *own_ = nullptr;
  FILE *capture_ = nullptr;
  FILE *saved_ = nullptr;
  char buffer_[4096] = {};
};

// A topic as it may be shown: a broker passes any UTF-8, control characters included.
std::string shown_topic(std::string_view topic) {
  gchar *escaped = g_strescape(std::string(topic).c_str(), nullptr);
  std::string text = escaped;
  g_free(escaped);
  return text;
}

// One received frame on its way through the pool: what the network thread found, then what a
// worker made of it.
struct Received {
  std::string topic;
  std::vector<std::byte> payload;
  PayloadKind kind;
  std::optional<FrameTag> tag;
  uint32_t frames = 0;                  // scenes read from it
  std::string text;                     // for --dump or --json
  std::vector<libscene::Scene> scenes;  // for --ring
};

class Subscriber : public Client {
 public:
  Subscriber(const Settings &settings, const SubscribeOptions &options)
      : Client(settings),
        options_(options),
        pool_(
            options.threads, 4 * static_cast<size_t>(options.threads) + 16,
            [this](Received &r) { return decode(std::move(r)); },
            [this](Received &r) { deliver(r); }) {
    if (handle() != nullptr) mosquitto_subscribe_v5_callback_set(handle(), subscribe_callback);
  }

  ~Subscriber() override { stop(); }

  int run() {
    auto next_stats = Clock::now() + kStatsEvery;
    std::unique_lock lock(mutex_);
    while (!stop_requested() && !failed_ && !counted()) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      if (settings().stats && Clock::now() >= next_stats) {
        lock.unlock();
        print_stats("subscribe", counters_);
        lock.lock();
        next_stats += kStatsEvery;
      }
    }
    lock.unlock();
    stop();
    pool_.drain();  // what the broker handed over is delivered before the end
    std::fflush(stdout);
    for (const auto &[reason, count] : reasons_) {
      say("scenetool subscribe: refused %llu message%s: %s", static_cast<unsigned long long>(count),
          count == 1 ? "" : "s", reason.c_str());
    }
    if (settings().stats) print_stats("subscribe", counters_, percentiles());
    return failed_ ? kBadInput : kDone;
  }

 protected:
  void on_connected(bool) override {
    // Under a kept session the broker still holds the subscription; asking again is harmless.
    mosquitto_subscribe_v5(handle(), nullptr, settings().topic.c_str(), settings().qos, 0, nullptr);
  }

  // The cheap checks here, in the network thread; the reading on the pool's workers.
  void on_message(const mosquitto_message &message, const mosquitto_property *properties) override {
    const std::string_view topic = message.topic != nullptr ? message.topic : "";
    const auto payload = std::span(static_cast<const std::byte *>(message.payload),
                                   static_cast<size_t>(std::max(message.payloadlen, 0)));
    if (last_level(topic) == kStatusLevel) {
      show_status(topic, payload);
      return;
    }
    counters_.in.fetch_add(1);
    if (payload.size() > options_.max_payload) {
      return refuse(
          topic, "a payload over the limit of " + std::to_string(options_.max_payload) + " bytes");
    }
    Received received;
    char *type = nullptr;
    if (mosquitto_property_read_string(properties, MQTT_PROP_CONTENT_TYPE, &type, false)) {
      auto kind = parse_content_type(type);
      std::free(type);
      if (!kind) return refuse(topic, "a content type that names no scene format");
      received.kind = *kind;
    } else if (auto kind = kind_from_topic(topic)) {
      received.kind = *kind;
    } else {
      return refuse(topic, "no format: neither a content type nor a format level");
    }
    char *name = nullptr, *value = nullptr;
    if (mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value,
                                            false)) {
      if (std::string_view(name) == kTagName) received.tag = parse_tag(value);
      std::free(name);
      std::free(value);
    }
    received.topic = topic;
    received.payload.assign(payload.begin(), payload.end());
    // An area, or a document of a few kilobytes, is read in microseconds: when no worker is busy
    // it costs less to read it here than to hand it over (listings and JSON cost more).
    const bool cheap =
        (received.kind.format == Format::kArea || received.payload.size() < kCheapDocument) &&
        (options_.sink == Sink::kCount || options_.sink == Sink::kRing);
    pool_.submit(std::move(received), cheap);
  }

 private:
  bool counted() const { return options_.count != 0 && counters_.out.load() >= options_.count; }

  static void subscribe_callback(mosquitto *, void *self, int, int count, const int *granted,
                                 const mosquitto_property *) {
    auto *subscriber = static_cast<Subscriber *>(self);
    if (count >= 1 && granted[0] < 0x80) return;
    say("scenetool subscribe: the broker refused the subscription to %s",
        shown_topic(subscriber->settings().topic).c_str());
    std::lock_guard lock(subscriber->mutex_);
    subscriber->failed_ = true;
    subscriber->wake_.notify_all();
  }

  // On a worker: the scenes (an ONVIF document may hold several frames), and their text for
  // the sink.
  Received decode(Received received) {
    for (const libscene::Scene &scene : read(received.topic, received.kind, received.payload)) {
      ++received.frames;
      if (options_.sink == Sink::kDump) {
        received.text += "frame on " + shown_topic(received.topic) + " (" +
                         std::string(format_name(received.kind.format)) + ", " +
                         std::to_string(received.payload.size()) + " bytes)\n" +
                         listing(scene, Order::kList);
      } else if (options_.sink == Sink::kJson) {
        received.text += "{\"topic\":" + json_string(received.topic) + ",\"format\":\"" +
                         std::string(format_name(received.kind.format)) +
                         "\",\"scene\":" + compact_json(scene) + "}\n";
      } else if (options_.sink == Sink::kRing) {
        received.scenes.push_back(scene);
      }
    }
    return received;
  }

  // In the order of arrival, one at a time.
  void deliver(const Received &received) {
    if (received.frames == 0 || counted()) return;
    if (received.tag) {
      if (repeated(received.topic, *received.tag)) {
        counters_.dropped.fetch_add(1);
        return;
      }
      const int64_t now = now_us();
      const int64_t latency = now - received.tag->entered_us;
      counters_.latency_us.store(latency);
      std::lock_guard lock(mutex_);
      if (samples_.size() < kMaxSamples) samples_.push_back(latency);
      if (first_us_ == 0) first_us_ = now;
      last_us_ = now;
    }
    if (!received.text.empty()) {
      std::fwrite(received.text.data(), 1, received.text.size(), stdout);
      std::fflush(stdout);
    }
    uint32_t delivered = received.frames;
    for (const libscene::Scene &scene : received.scenes) {
      if (!publish_to_ring(received.topic, scene)) --delivered;
    }
    counters_.out.fetch_add(delivered);
    if (counted()) {
      std::lock_guard lock(mutex_);
      wake_.notify_all();
    }
  }

  // A ring slot holds an area: a box, polygon or velocity on every object or on none.
  bool publish_to_ring(std::string_view topic, const libscene::Scene &scene) {
    libscene::AreaParts parts{false, false, false};
    for (const libscene::Object object : scene.objects()) {
      parts.box |= object.box().has_value();
      parts.polygon |= object.polygon().has_value();
      parts.velocity |= object.velocity().has_value();
    }
    if (options_.ring->publish(scene, parts)) return true;
    refuse(topic,
           "a scene the ring cannot hold (larger than a slot, or a box, polygon or "
           "velocity on only some objects)");
    return false;
  }

  std::vector<libscene::Scene> read(std::string_view topic, const PayloadKind &kind,
                                    std::span<const std::byte> payload) {
    std::vector<libscene::Scene> scenes;
    const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
    const uint32_t frac_bits = kind.frac_bits.value_or(options_.frac_bits);
    if (kind.format == Format::kOnvif) {
      OnvifError error{};
      OnvifReader *reader = onvif_reader_create(text.data(), text.size(), frac_bits, 0, 0, &error);
      if (reader == nullptr) {
        refuse(topic, std::string("not an ONVIF metadata stream: ") + error.reason);
        return scenes;
      }
      ::Scene *raw = nullptr;
      int32_t status = 0;
      while ((status = onvif_reader_next(reader, &raw, &error)) == 1) {
        if (auto scene = libscene::Scene::adopt(raw)) scenes.push_back(std::move(*scene));
      }
      onvif_reader_free(reader);
      if (status < 0) refuse(topic, std::string("an ONVIF frame refused: ") + error.reason);
      return scenes;
    }
    if (kind.format == Format::kArea) {
      if (kind.foreign_order) {
        refuse(topic, "a scene area of the other byte order");
      } else if (scene_area_length(payload.data(), payload.size()) !=
                 static_cast<int64_t>(payload.size())) {
        refuse(topic, "not exactly one complete scene area");
      } else if (auto scene = libscene::Scene::from_area(payload)) {
        scenes.push_back(std::move(*scene));
      } else {
        refuse(topic, "a scene area whose counts are too large to read");
      }
      return scenes;
    }
    if (text.find('\0') != std::string_view::npos) {
      refuse(topic, "a NUL byte, which no XML document holds");
      return scenes;
    }
    std::string why;
    if (auto scene = reader_.read(text, frac_bits, why)) {
      scenes.push_back(std::move(*scene));
    } else {
      refuse(topic, "not a scene XML document: " + why);
    }
    return scenes;
  }

  // Whether a frame of this publisher run came already (at-least-once delivery repeats frames
  // whose acknowledgement was lost).
  bool repeated(std::string_view topic, const FrameTag &tag) {
    // Frames of one run come in long series: the last run's entry is kept at hand.
    if (latest_ == nullptr || tag.instance != latest_instance_ || topic != latest_topic_) {
      std::string run(topic);
      run += '\0';
      run += std::to_string(tag.instance);
      if (last_.size() >= kMaxRuns) last_.clear();
      auto [it, added] = last_.try_emplace(std::move(run), tag.sequence);
      latest_ = &it->second;
      latest_topic_ = topic;
      latest_instance_ = tag.instance;
      if (added) return false;
    }
    if (tag.sequence <= *latest_) return true;
    *latest_ = tag.sequence;
    return false;
  }

  void refuse(std::string_view topic, const std::string &reason) {
    counters_.refused.fetch_add(1);
    std::lock_guard lock(mutex_);
    if (reasons_[reason]++ > 0) return;
    say("scenetool subscribe: refused a message on %s: %s", shown_topic(topic).c_str(),
        reason.c_str());
  }

  void show_status(std::string_view topic, std::span<const std::byte> payload) {
    const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
    if (options_.sink == Sink::kCount || (text != kOnline && text != kOffline)) return;
    if (options_.sink == Sink::kDump) {
      std::printf("status %s %.*s\n", shown_topic(topic).c_str(), static_cast<int>(text.size()),
                  text.data());
    } else {
      std::printf("{\"topic\":%s,\"status\":\"%.*s\"}\n", json_string(topic).c_str(),
                  static_cast<int>(text.size()), text.data());
    }
    std::fflush(stdout);
  }

  static std::string json_string(std::string_view text) {
    JsonNode *node = json_node_init_string(json_node_alloc(), std::string(text).c_str());
    gchar *quoted = json_to_string(node, FALSE);
    std::string result = quoted;
    g_free(quoted);
    json_node_unref(node);
    return result;
  }

  // The scene's JSON object on one line.
  static std::string compact_json(const libscene::Scene &scene) {
    const std::string pretty = json(scene, Order::kList);
    JsonNode *node = json_from_string(pretty.c_str(), nullptr);
    if (node == nullptr) return "null";
    gchar *text = json_to_string(node, FALSE);
    std::string result = text;
    g_free(text);
    json_node_unref(node);
    return result;
  }

  std::string percentiles() {
    std::lock_guard lock(mutex_);
    if (samples_.empty()) return {};
    auto at = [&](double share) {
      const size_t index = std::min(
          samples_.size() - 1, static_cast<size_t>(share * static_cast<double>(samples_.size())));
      std::nth_element(samples_.begin(), samples_.begin() + static_cast<ptrdiff_t>(index),
                       samples_.end());
      return static_cast<double>(samples_[index]) / 1000.0;
    };
    char text[128];
    // Frames per second from the first frame to the last.
    const uint64_t frames = counters_.out.load();
    const double rate =
        frames > 1 && last_us_ > first_us_
            ? static_cast<double>(frames - 1) * 1e6 / static_cast<double>(last_us_ - first_us_)
            : 0.0;
    std::snprintf(text, sizeof text, "  median %.3f ms  p99 %.3f ms  rate %.0f frames/s", at(0.5),
                  at(0.99), rate);
    return text;
  }

  const SubscribeOptions &options_;
  ReaderLines reader_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool failed_ = false;
  std::map<std::string, uint64_t> reasons_;
  // Only deliver() uses these: the latest frame number of each publisher run, per topic.
  std::unordered_map<std::string, uint64_t> last_;
  uint64_t *latest_ = nullptr;
  std::string latest_topic_;
  uint64_t latest_instance_ = 0;
  std::vector<int64_t> samples_;
  int64_t first_us_ = 0, last_us_ = 0;    // when the first and the latest frame came
  OrderedPool<Received, Received> pool_;  // last: its workers go first
};

}  // namespace

int run_subscribe(int argc, char **argv) {
  CommandLine line(
      "subscribe", "", "Reads the scenes published on an MQTT topic filter.",
      "Every message is read with the strict reader, in the format that its "
      "content type (MQTT 5)\nor the last level of its topic (MQTT 3.1.1: xml, "
      "area-le, area-be, onvif) names. A good\nscene is published into a frame "
      "ring (--ring), listed (--dump), written as one JSON line\n(--json) or only "
      "counted; a bad one is counted as refused, its reason reported once,\nand the "
      "bridge goes on. Messages on a topic ending in /status are publishers' status"
      "\n(\"online\", \"offline\"), listed but not counted. A frame delivered "
      "again after a reconnection\nis dropped and counted.\n\n"
      "Runs until SIGINT or SIGTERM (exit 0), or --count frames.\n\n"
      "Exit codes: 0 done, 1 broker unreachable or subscription refused, 2 bad usage.");
  ConnectionOptions connection;
  gchar *ring = nullptr;
  gboolean dump = FALSE, as_json = FALSE;
  int frac_bits = 8, max_payload = 4 << 20, count = 0, threads = default_threads();
  int slots = 256, slot_bytes = 1 << 18;
  line.add_connection(connection, true);
  const GOptionEntry entries[] = {
      {"ring", 0, 0, G_OPTION_ARG_STRING, &ring,
       "Publish every good scene into the frame ring NAME (made, or taken over)", "NAME"},
      {"slots", 0, 0, G_OPTION_ARG_INT, &slots, "Slots of a new --ring (default 256)", "N"},
      {"slot-bytes", 0, 0, G_OPTION_ARG_INT, &slot_bytes,
       "Area bytes of a slot of a new --ring (default 262144)", "B"},
      {"dump", 0, 0, G_OPTION_ARG_NONE, &dump, "List every scene on stdout", nullptr},
      {"json", 0, 0, G_OPTION_ARG_NONE, &as_json, "Write every scene as one JSON line on stdout",
       nullptr},
      {"frac-bits", 0, 0, G_OPTION_ARG_INT, &frac_bits,
       "Fraction bits for XML whose content type names none (default 8)", "F"},
      {"max-payload", 0, 0, G_OPTION_ARG_INT, &max_payload,
       "Refuse payloads longer than this (default 4194304)", "BYTES"},
      {"count", 0, 0, G_OPTION_ARG_INT, &count, "Exit after N good frames", "N"},
      {"threads", 0, 0, G_OPTION_ARG_INT, &threads,
       "Threads reading the messages, in order all the same (default: the cores, up to 8)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  line.add(entries);
  struct Free {
    gchar *&ring;
    ~Free() { g_free(ring); }
  } free_ring{ring};
  if (!line.parse(argc, argv)) return kBadUsage;
  int exit_code = kDone;
  auto settings = settings_from(line, connection, true, exit_code);
  if (!settings) return exit_code;
  if (argc > 1) {
    line.usage_error("takes no operands");
    return kBadUsage;
  }
  if ((ring != nullptr) + dump + as_json > 1) {
    line.usage_error("--ring, --dump and --json exclude each other");
    return kBadUsage;
  }
  SubscribeOptions options;
  options.sink = ring != nullptr ? Sink::kRing
                 : dump          ? Sink::kDump
                 : as_json       ? Sink::kJson
                                 : Sink::kCount;
  if (!line.in_range("frac-bits", frac_bits, 0, 31) ||
      !line.in_range("max-payload", max_payload, 1) || !line.in_range("count", count, 0) ||
      !line.in_range("threads", threads, 1, 64)) {
    return kBadUsage;
  }
  options.frac_bits = static_cast<uint32_t>(frac_bits);
  options.max_payload = static_cast<size_t>(max_payload);
  options.threads = threads;
  if (!line.in_range("slots", slots, 1, 1 << 24) ||
      !line.in_range("slot-bytes", slot_bytes, 72, 1 << 30)) {
    return kBadUsage;
  }
  // A ring left by an earlier subscriber is taken over: its consumers carry on.
  std::optional<libscene::Ring> sink_ring;
  if (ring != nullptr) {
    sink_ring = libscene::Ring::create(ring, static_cast<uint32_t>(slots),
                                       static_cast<uint32_t>(slot_bytes));
    if (!sink_ring) sink_ring = libscene::Ring::take_over(ring);
    if (!sink_ring) {
      report(std::string("ring ") + ring,
             "can be neither created nor taken over (not a plain name such as /cam0, no "
             "permission, or another producer holds it)");
      return kBadInput;
    }
    options.ring = &*sink_ring;
  }
  options.count = static_cast<uint64_t>(count);

  catch_stop_signals();
  Subscriber subscriber(*settings, options);
  if (!subscriber.start("subscribe")) return kBadInput;
  return subscriber.run();
}

}  // namespace scenetool
