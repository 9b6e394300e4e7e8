#include "mqtt/publisher.hh"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "libscene/onvif.h"

namespace libscene::mqtt {
namespace {

using Clock = std::chrono::steady_clock;

// Frames handed to the connection and not yet acknowledged (QoS 1) or written (QoS 0).
constexpr size_t kWindow = 100;
constexpr auto kStatsEvery = std::chrono::seconds(2);
// How long a leaving publisher waits for its "offline" status to be acknowledged.
constexpr auto kStatusWait = std::chrono::seconds(2);

std::optional<std::string> as_text(const std::string &name, const libscene::Scene &scene,
                                   const PublishOptions &options) {
  std::optional<std::string> out;
  if (options.format == Format::kXml) {
    // Ten places are exact for up to ten fraction bits.
    out = scene.to_xml(std::min(scene.frac_bits(), 10u), {.classes = options.classes});
    if (!out) {
      options.report(name, "cannot be written as scene XML (an event of the unnamed action 3?)");
    }
    return out;
  }
  const uint32_t flags = options.classes ? 0 : ONVIF_NO_CLASSES;
  const int32_t length = onvif_serialize(scene.get(), nullptr, 0, 0, 0, flags);
  out.emplace(static_cast<size_t>(std::max(length, 0)), '\0');
  if (length < 0 || onvif_serialize(scene.get(), out->data(), static_cast<uint32_t>(length) + 1, 0,
                                    0, flags) != length) {
    options.report(name,
                   "cannot be written as ONVIF (no time, or an event the object tree cannot "
                   "hold: a split or merge of fewer than two parts, a delete with parts)");
    out.reset();
  }
  return out;
}

// An area holds a box, polygon or velocity for every object or for none: a scene where only
// some objects have one would lose them.
std::optional<std::vector<std::byte>> as_area(const std::string &name, const libscene::Scene &scene,
                                              const PublishOptions &options) {
  libscene::AreaParts parts{false, false, false, options.classes};
  for (const libscene::Object object : scene.objects()) {
    parts.box |= object.box().has_value();
    parts.polygon |= object.polygon().has_value();
    parts.velocity |= object.velocity().has_value();
  }
  for (const libscene::Object object : scene.objects()) {
    if ((parts.box && !object.box()) || (parts.polygon && !object.polygon()) ||
        (parts.velocity && !object.velocity())) {
      options.report(name, "object " + std::to_string(object.id()) +
                               " lacks a box, polygon or velocity that other objects have; an "
                               "area holds them for every object or for none");
      return std::nullopt;
    }
  }
  auto area = scene.to_area(parts);
  if (!area) options.report(name, "is too large for a scene area");
  return area;
}

}  // namespace

std::optional<Frame> make_frame(const Document &document, const PublishOptions &options) {
  Frame frame;
  frame.frac_bits = options.frac_bits;
  if (document.format == options.format && options.classes) {
    frame.payload = document.bytes;
    return frame;
  }
  auto scene = options.load(document);
  if (!scene) return std::nullopt;
  frame.frac_bits = scene->frac_bits();
  if (options.format == Format::kArea) {
    auto area = as_area(document.name, *scene, options);
    if (!area) return std::nullopt;
    frame.payload = std::move(*area);
    return frame;
  }
  if (scene->frac_bits() > 31) {
    options.report(document.name, "has more than 31 fraction bits, which XML cannot carry");
    return std::nullopt;
  }
  auto text = as_text(document.name, *scene, options);
  if (!text) return std::nullopt;
  const auto bytes = std::as_bytes(std::span(text->data(), text->size()));
  frame.payload.assign(bytes.begin(), bytes.end());
  return frame;
}

Publisher::Publisher(const Settings &settings, const PublishOptions &options)
    : Client(settings),
      options_(options),
      instance_(std::random_device{}() | uint64_t{std::random_device{}()} << 32),
      pool_(
          options.threads, 4 * static_cast<size_t>(options.threads) + 16,
          [this](Document &d) {
            auto frame = make_frame(d, options_);
            if (frame) {
              frame->tag.entered_us = d.entered_us;
              frame->camera = d.camera;
            }
            return frame;
          },
          [this](std::optional<Frame> &frame) { enqueue(frame); }) {
  for (uint32_t camera = 0; camera < std::max(options.cameras, 1u); ++camera) {
    std::string topic = settings.topic;
    if (options.cameras > 0) topic += "/cam" + std::to_string(camera + 1);
    if (settings.protocol == MQTT_PROTOCOL_V311) {
      topic += "/";
      topic += topic_suffix(options.format);
    }
    topics_.push_back(std::move(topic));
  }
  sequences_.assign(topics_.size(), 0);
}

Publisher::~Publisher() { stop(); }

void Publisher::submit(Document document) {
  const bool cheap = document.format == options_.format && options_.classes;
  pool_.submit(std::move(document), cheap);
}

bool Publisher::run(const Source &source) {
  std::atomic<bool> broken{false};
  std::thread reader;
  {
    const ThreadSignalsBlocked blocked;
    reader = std::thread([&] {
      broken = !source(*this);
      pool_.drain();
      std::lock_guard lock(mutex_);
      source_done_ = true;
      wake_.notify_all();
    });
  }
  const bool flushed = wait_for_source();
  reader.join();  // it ends soon after a stop too
  if (!flushed) {
    std::lock_guard lock(mutex_);
    const size_t lost = queue_.size() + inflight_.size();
    counters_.dropped.fetch_add(lost);
    say("%s: %zu frames not delivered within the %d s flush time", settings().program.c_str(), lost,
        options_.flush_seconds);
  }
  leave();
  if (settings().stats) print_stats(settings(), counters_);
  const uint64_t dropped = counters_.dropped.load();
  if (dropped > 0) {
    say("%s: dropped %llu frames", settings().program.c_str(),
        static_cast<unsigned long long>(dropped));
  }
  return counters_.refused.load() == 0 && !broken;
}

// Until the source ended and everything was delivered (true), or the flush time after a stop
// ran out (false); with the status lines meanwhile.
bool Publisher::wait_for_source() {
  auto next_stats = Clock::now() + kStatsEvery;
  std::optional<Clock::time_point> flush_deadline;
  for (;;) {
    pump();
    std::unique_lock lock(mutex_);
    if (queue_.empty() && inflight_.empty() && source_done_) return true;
    if (flush_deadline && Clock::now() >= *flush_deadline) return false;
    wake_.wait_for(lock, std::chrono::milliseconds(100));
    lock.unlock();
    if (stopping() && !flush_deadline) {
      flush_deadline = Clock::now() + std::chrono::seconds(options_.flush_seconds);
    }
    if (settings().stats && Clock::now() >= next_stats) {
      print_stats(settings(), counters_);
      next_stats += kStatsEvery;
    }
  }
}

void Publisher::on_connected(bool) {
  if (!options_.status_topic.empty()) {
    // Its acknowledgement comes through this thread too, so after the mid is noted.
    int mid = 0;
    if (mosquitto_publish_v5(handle(), &mid, options_.status_topic.c_str(),
                             static_cast<int>(std::strlen(kOnline)), kOnline, 1, true,
                             nullptr) == MOSQ_ERR_SUCCESS) {
      std::lock_guard lock(mutex_);
      ignored_.insert(mid);
    }
  }
  pump();
}

void Publisher::on_disconnected() {
  if (settings().qos == 0) {
    // A QoS 0 frame being written when the connection broke is gone, whether or not it got
    // out.
    std::lock_guard lock(mutex_);
    counters_.dropped.fetch_add(inflight_.size());
    inflight_.clear();
    early_.clear();
  }
  wake_.notify_all();
  room_.notify_all();  // a held-back reader drops the oldest frames now
}

void Publisher::on_published(int mid) {
  std::unique_lock lock(mutex_);
  if (ignored_.erase(mid) > 0) {
    // the status of on_connected
  } else if (auto it = inflight_.find(mid); it != inflight_.end()) {
    complete(it->second);
    inflight_.erase(it);
  } else {
    // Acknowledged before pump() could note it (a QoS 0 frame may be written inside
    // mosquitto_publish itself).
    early_.insert(mid);
  }
  if (inflight_.empty() && queue_.empty()) wake_.notify_all();  // perhaps the end
  lock.unlock();
  pump();
}

void Publisher::complete(int64_t entered_us) {
  counters_.out.fetch_add(1);
  counters_.latency_us.store(now_us() - entered_us);
}

// In document order, one at a time.
void Publisher::enqueue(std::optional<Frame> &frame) {
  if (!frame) {
    counters_.refused.fetch_add(1);
    return;
  }
  if (frame->camera >= topics_.size()) frame->camera = 0;
  frame->tag.instance = instance_;
  frame->tag.sequence = sequences_[frame->camera]++;
  if (settings().protocol == MQTT_PROTOCOL_V311) {
    const std::string line = tag_line(frame->tag);
    const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
    frame->payload.insert(frame->payload.begin(), bytes.begin(), bytes.end());
  }
  counters_.in.fetch_add(1);
  const size_t bytes = frame->payload.size();
  std::unique_lock lock(mutex_);
  // While the broker is there a full queue holds the reader back; while it is away the oldest
  // frames make room.
  while (full(bytes) && connected() && !stopping()) {
    reader_waiting_ = true;
    room_.wait_for(lock, std::chrono::milliseconds(100));
    reader_waiting_ = false;
  }
  while (full(bytes)) {
    queued_bytes_ -= queue_.front().payload.size();
    queue_.pop_front();
    counters_.dropped.fetch_add(1);
  }
  queued_bytes_ += bytes;
  queue_.push_back(std::move(*frame));
  lock.unlock();
  pump();
}

// Whether a frame of adding bytes finds no room; an empty queue takes any frame.
bool Publisher::full(size_t adding) const {
  return !queue_.empty() &&
         (queue_.size() >= options_.queue || queued_bytes_ + adding > options_.queue_bytes);
}

// Hands queued frames to the connection while it is up and the window has room. Whichever
// thread made the room calls it (a new frame, an acknowledgement, a connection, the main
// loop); one at a time, so frames go out in queue order.
void Publisher::pump() {
  for (;;) {
    if (pumping_.exchange(true, std::memory_order_acquire)) return;  // the holder looks again
    pump_frames();
    pumping_.store(false, std::memory_order_release);
    std::lock_guard lock(mutex_);
    if (!connected() || queue_.empty() || inflight_.size() >= kWindow) return;
  }
}

void Publisher::pump_frames() {
  for (;;) {
    Frame frame;
    {
      std::lock_guard lock(mutex_);
      if (!connected() || queue_.empty() || inflight_.size() >= kWindow) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= frame.payload.size();
      // A reader held back by a full queue; only then: a wake-up per frame would cost the
      // source and the network thread more than the frame itself.
      if (reader_waiting_) room_.notify_one();
    }
    mosquitto_property *properties = nullptr;
    if (settings().protocol == MQTT_PROTOCOL_V5) {
      mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE,
                                    content_type(options_.format, frame.frac_bits).c_str());
      mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, kTagName,
                                         tag_text(frame.tag).c_str());
    }
    int mid = 0;
    const int rc = mosquitto_publish_v5(handle(), &mid, topics_[frame.camera].c_str(),
                                        static_cast<int>(frame.payload.size()),
                                        frame.payload.data(), settings().qos, false, properties);
    mosquitto_property_free_all(&properties);
    std::lock_guard lock(mutex_);
    if (rc == MOSQ_ERR_NO_CONN) {
      queued_bytes_ += frame.payload.size();
      queue_.push_front(std::move(frame));  // the connection broke meanwhile: later
      return;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      counters_.refused.fetch_add(1);
      say("%s: a frame of %zu bytes was refused: %s", settings().program.c_str(),
          frame.payload.size(), mosquitto_strerror(rc));
      continue;
    }
    if (early_.erase(mid) > 0) {
      complete(frame.tag.entered_us);
    } else {
      inflight_.emplace(mid, frame.tag.entered_us);
    }
  }
}

// Marks the topic offline (a leaving client sends no will) and disconnects.
void Publisher::leave() {
  if (!options_.status_topic.empty() && connected()) {
    int mid = 0;
    const int rc =
        mosquitto_publish_v5(handle(), &mid, options_.status_topic.c_str(),
                             static_cast<int>(std::strlen(kOffline)), kOffline, 1, true, nullptr);
    std::unique_lock lock(mutex_);
    if (rc == MOSQ_ERR_SUCCESS) {
      wake_.wait_for(lock, kStatusWait, [&] { return early_.contains(mid); });
    }
  }
  stop();
}

}  // namespace libscene::mqtt
