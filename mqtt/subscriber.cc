#include "mqtt/subscriber.hh"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "libscene/onvif.h"

namespace libscene::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStatsEvery = std::chrono::seconds(2);
// Publisher runs remembered for dropping repeated deliveries; a flood of made-up runs only
// clears the memory.
constexpr size_t kMaxRuns = 4096;
// Latencies kept for the median and 99th percentile of the last status line.
constexpr size_t kMaxSamples = size_t{1} << 20;
// A frame that entered its publisher longer ago than this, or this far in the future, has a
// clock of its own (or a forged time): its latency is not taken.
constexpr int64_t kLatencyPast = int64_t{3600} * 1000000;
constexpr int64_t kLatencyFuture = int64_t{10} * 1000000;
// Room in a packet for its fixed header, the longest topic, the packet id and properties.
constexpr size_t kPacketRoom = size_t{80} << 10;
// XML up to this size is read in some 30 microseconds.
constexpr size_t kCheapDocument = 8192;

// The reader's first line as a reason: counts in a line vary from document to document; the
// reason does not, so each run of digits becomes one N.
std::string reason_of(std::string_view lines) {
  lines = lines.substr(0, lines.find('\n'));
  if (lines.starts_with("ERROR : ")) lines.remove_prefix(8);
  std::string reason;
  for (char c : lines) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit || reason.empty() || reason.back() != 'N') reason += digit ? 'N' : c;
  }
  return reason;
}

}  // namespace

FrameNumbers::Arrival FrameNumbers::note(uint64_t number) {
  if (!started_) {
    started_ = true;
    top_ = number;
    seen_.set(0);
    return Arrival::kNew;
  }
  if (number > top_) {
    const uint64_t ahead = number - top_;
    if (ahead > kFarAhead) {
      ++restarts_;
      jump_lost_ = 0;
      top_ = number;
      seen_.reset();
      seen_.set(0);
      return Arrival::kRestart;
    }
    lost_ += ahead - 1;
    jump_lost_ = ahead > kWindow ? ahead - 1 : 0;
    seen_ = ahead >= kWindow ? std::bitset<kWindow>() : seen_ << ahead;
    seen_.set(0);
    top_ = number;
    return Arrival::kNew;
  }
  const uint64_t behind = top_ - number;
  if (behind < kWindow) {
    if (seen_.test(behind)) return Arrival::kRepeat;
    seen_.set(behind);
    if (lost_ > 0) --lost_;  // late, not lost
    return Arrival::kNew;
  }
  // Far behind: the latest jump was out of line, not the frames it seemed to skip.
  ++restarts_;
  lost_ -= std::min(lost_, jump_lost_);
  jump_lost_ = 0;
  top_ = number;
  seen_.reset();
  seen_.set(0);
  return Arrival::kRestart;
}

uint32_t packet_limit(size_t max_payload) {
  return static_cast<uint32_t>(std::min<size_t>(max_payload + kPacketRoom, 268435455));
}

ReaderLines::ReaderLines() : quiet_(std::fopen("/dev/null", "w")) {
  const int copy = ::dup(STDERR_FILENO);
  own_ = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
  if (quiet_ == nullptr || own_ == nullptr) return;
  capture_ = fmemopen(buffer_, sizeof buffer_ - 1, "w");
  set_diagnostics(own_);
  saved_ = stderr;
  stderr = quiet_;
}

ReaderLines::~ReaderLines() {
  if (saved_ != nullptr) stderr = saved_;
  set_diagnostics(nullptr);
  for (FILE *file : {quiet_, own_, capture_}) {
    if (file != nullptr) std::fclose(file);
  }
}

std::optional<libscene::Scene> ReaderLines::read(std::string_view text, uint32_t frac_bits,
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
  const std::string_view lines(buffer_, static_cast<size_t>(length));
  if (std::string reason = reason_of(lines); !reason.empty()) first_line = std::move(reason);
  return scene;
}

Subscriber::Subscriber(const Settings &settings, const SubscribeOptions &options)
    : Client(settings),
      options_(options),
      pool_(
          options.threads, 4 * static_cast<size_t>(options.threads) + 16,
          [this](Received &r) { return decode(std::move(r)); },
          [this](Received &r) { deliver(r); }) {
  if (handle() != nullptr) mosquitto_subscribe_v5_callback_set(handle(), subscribe_callback);
}

Subscriber::~Subscriber() { stop(); }

bool Subscriber::run() {
  auto next_stats = Clock::now() + kStatsEvery;
  std::unique_lock lock(mutex_);
  while (!stopping() && !failed_ && !counted()) {
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    if (settings().stats && Clock::now() >= next_stats) {
      lock.unlock();
      print_stats(settings(), counters_, lost_text());
      lock.lock();
      next_stats += kStatsEvery;
    }
  }
  lock.unlock();
  stop();
  pool_.drain();  // what the broker handed over is delivered before the end
  std::fflush(stdout);
  for (const auto &[reason, count] : reasons_) {
    say("%s: refused %llu message%s: %s", settings().program.c_str(),
        static_cast<unsigned long long>(count), count == 1 ? "" : "s", reason.c_str());
  }
  report_losses();
  if (settings().stats) print_stats(settings(), counters_, lost_text() + percentiles());
  return !failed_;
}

void Subscriber::on_connected(bool) {
  // Under a kept session the broker still holds the subscription; asking again is harmless.
  mosquitto_subscribe_v5(handle(), nullptr, settings().topic.c_str(), settings().qos, 0, nullptr);
}

// The format from the content type or the topic, and the frame tag. False after a refusal.
bool Subscriber::kind_of(std::string_view topic, const mosquitto_property *properties,
                         Received &received) {
  char *type = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_CONTENT_TYPE, &type, false)) {
    auto kind = parse_content_type(type);
    std::free(type);
    if (!kind) {
      refuse(topic, "a content type that names no scene format");
      return false;
    }
    received.kind = *kind;
  } else if (auto kind = kind_from_topic(topic)) {
    received.kind = *kind;
  } else {
    refuse(topic, "no format: neither a content type nor a format level");
    return false;
  }
  char *name = nullptr, *value = nullptr;
  if (mosquitto_property_read_string_pair(properties, MQTT_PROP_USER_PROPERTY, &name, &value,
                                          false)) {
    if (std::string_view(name) == kTagName) received.tag = parse_tag(value);
    std::free(name);
    std::free(value);
  }
  return true;
}

// The cheap checks here, in the network thread; the reading on the pool's workers.
void Subscriber::on_message(const mosquitto_message &message,
                            const mosquitto_property *properties) {
  const std::string_view topic = message.topic != nullptr ? message.topic : "";
  const auto payload = std::span(static_cast<const std::byte *>(message.payload),
                                 static_cast<size_t>(std::max(message.payloadlen, 0)));
  if (last_level(topic) == kStatusLevel) {
    show_status(topic, payload);
    return;
  }
  counters_.in.fetch_add(1);
  if (payload.size() > options_.max_payload) {
    return refuse(topic,
                  "a payload over the limit of " + std::to_string(options_.max_payload) + " bytes");
  }
  Received received;
  if (!kind_of(topic, properties, received)) return;
  received.topic = topic;
  // A publisher under MQTT 3.1.1 puts its tag before the document.
  size_t tag_length = 0;
  const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
  if (auto tag = parse_tag_line(text, tag_length); tag && !received.tag) received.tag = tag;
  received.payload.assign(payload.begin() + static_cast<ptrdiff_t>(tag_length), payload.end());
  // An area, or a document of a few kilobytes, is read in microseconds: when no worker is busy
  // it costs less to read it here than to hand it over (text for standard output costs more).
  const bool cheap =
      (received.kind.format == Format::kArea || received.payload.size() < kCheapDocument) &&
      !options_.show;
  pool_.submit(std::move(received), cheap);
}

void Subscriber::subscribe_callback(mosquitto *, void *self, int, int count, const int *granted,
                                    const mosquitto_property *) {
  auto *subscriber = static_cast<Subscriber *>(self);
  if (count >= 1 && granted[0] < 0x80) return;
  say("%s: the broker refused the subscription to %s", subscriber->settings().program.c_str(),
      shown_topic(subscriber->settings().topic).c_str());
  std::lock_guard lock(subscriber->mutex_);
  subscriber->failed_ = true;
  subscriber->wake_.notify_all();
}

// On a worker: the scenes (an ONVIF document may hold several frames), and their text.
Received Subscriber::decode(Received received) {
  for (const libscene::Scene &scene : read(received.topic, received.kind, received.payload)) {
    ++received.frames;
    if (options_.show) {
      received.text +=
          options_.show(received.topic, received.kind.format, received.payload.size(), scene);
    }
    if (options_.ring != nullptr) received.scenes.push_back(scene);
  }
  return received;
}

void Subscriber::note_latency(int64_t latency) {
  if (latency > kLatencyPast || latency < -kLatencyFuture) return;
  counters_.latency_us.store(latency);
  const int64_t now = now_us();
  std::lock_guard lock(mutex_);
  if (samples_.size() < kMaxSamples) samples_.push_back(latency);
  if (first_us_ == 0) first_us_ = now;
  last_us_ = now;
}

// In the order of arrival, one at a time.
void Subscriber::deliver(const Received &received) {
  if (received.frames == 0 || counted()) return;
  if (received.tag) {
    if (repeated(received.topic, *received.tag)) {
      counters_.dropped.fetch_add(1);
      return;
    }
    note_latency(now_us() - received.tag->entered_us);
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
bool Subscriber::publish_to_ring(std::string_view topic, const libscene::Scene &scene) {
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

std::vector<libscene::Scene> Subscriber::read_onvif(std::string_view topic, std::string_view text,
                                                    uint32_t frac_bits) {
  std::vector<libscene::Scene> scenes;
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

std::optional<libscene::Scene> Subscriber::read_area(std::string_view topic,
                                                     const PayloadKind &kind,
                                                     std::span<const std::byte> payload) {
  if (kind.foreign_order) {
    refuse(topic, "a scene area of the other byte order");
  } else if (scene_area_length(payload.data(), payload.size()) !=
             static_cast<int64_t>(payload.size())) {
    refuse(topic, "not exactly one complete scene area");
  } else if (auto scene = libscene::Scene::from_area(payload)) {
    return scene;
  } else {
    refuse(topic, "a scene area whose counts are too large to read");
  }
  return std::nullopt;
}

std::vector<libscene::Scene> Subscriber::read(std::string_view topic, const PayloadKind &kind,
                                              std::span<const std::byte> payload) {
  const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
  const uint32_t frac_bits = kind.frac_bits.value_or(options_.frac_bits);
  if (kind.format == Format::kOnvif) return read_onvif(topic, text, frac_bits);
  std::vector<libscene::Scene> scenes;
  if (kind.format == Format::kArea) {
    if (auto scene = read_area(topic, kind, payload)) scenes.push_back(std::move(*scene));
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
// whose acknowledgement was lost); notes the gaps and numbers far out of line.
bool Subscriber::repeated(std::string_view topic, const FrameTag &tag) {
  // Frames of one run come in long series: the last run's entry is kept at hand.
  if (latest_ == nullptr || tag.instance != latest_instance_ || topic != latest_topic_) {
    std::string run(topic);
    run += '\0';
    run += std::to_string(tag.instance);
    std::lock_guard lock(mutex_);
    if (runs_.size() >= kMaxRuns) {
      for (const auto &entry : runs_) forgotten_lost_ += entry.second.lost();
      runs_.clear();
    }
    latest_ = &runs_[std::move(run)];
    latest_topic_ = topic;
    latest_instance_ = tag.instance;
  }
  const uint64_t before = latest_->top();
  const auto arrival = latest_->note(tag.sequence);
  if (arrival == FrameNumbers::Arrival::kRestart && latest_->restarts() <= 3) {
    say("%s: frame %llu on %s (run %016llx) is far out of line after frame %llu: a new series",
        settings().program.c_str(), static_cast<unsigned long long>(tag.sequence),
        shown_topic(topic).c_str(), static_cast<unsigned long long>(tag.instance),
        static_cast<unsigned long long>(before));
  }
  return arrival == FrameNumbers::Arrival::kRepeat;
}

// Frames that went by unseen, of every run; with mutex_ held.
uint64_t Subscriber::lost() const {
  uint64_t total = forgotten_lost_;
  for (const auto &[run, numbers] : runs_) total += numbers.lost();
  return total;
}

std::string Subscriber::lost_text() const {
  std::lock_guard lock(mutex_);
  return "  lost " + std::to_string(lost());
}

// At the end, one line per run that lost frames or began new series.
void Subscriber::report_losses() {
  std::lock_guard lock(mutex_);
  for (const auto &[run, numbers] : runs_) {
    if (numbers.lost() == 0 && numbers.restarts() == 0) continue;
    const size_t zero = run.find('\0');
    say("%s: lost %llu frames on %s (run %016llx), %llu new series", settings().program.c_str(),
        static_cast<unsigned long long>(numbers.lost()),
        shown_topic(std::string_view(run).substr(0, zero)).c_str(),
        std::stoull(run.substr(zero + 1)), static_cast<unsigned long long>(numbers.restarts()));
  }
}

void Subscriber::refuse(std::string_view topic, const std::string &reason) {
  counters_.refused.fetch_add(1);
  std::lock_guard lock(mutex_);
  if (reasons_[reason]++ > 0) return;
  say("%s: refused a message on %s: %s", settings().program.c_str(), shown_topic(topic).c_str(),
      reason.c_str());
}

void Subscriber::show_status(std::string_view topic, std::span<const std::byte> payload) {
  const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
  if (!options_.show_status || (text != kOnline && text != kOffline)) return;
  const std::string line = options_.show_status(topic, text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string Subscriber::percentiles() {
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

}  // namespace libscene::mqtt
