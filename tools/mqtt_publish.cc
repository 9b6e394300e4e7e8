// scenetool publish: scenes from files or standard input onto an MQTT topic.
//
// A reader thread turns documents into payloads and appends them to a bounded queue; the main
// thread hands them to the connection while it is up, at most kWindow unacknowledged at a time,
// and prints the status lines. While the broker is there a full queue holds the reader back;
// while it is away the queue fills and its oldest frames are dropped and counted.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tools/files.hh"
#include "tools/mqtt.hh"
#include "tools/mqtt_common.hh"
#include "tools/mqtt_pool.hh"

namespace scenetool {
namespace {

using namespace mqtt;
using Clock = std::chrono::steady_clock;

// Frames handed to the connection and not yet acknowledged (QoS 1) or written (QoS 0).
constexpr size_t kWindow = 100;
// A document of a stream longer than this ends the stream: nothing could tell where the next
// one begins.
constexpr size_t kMaxDocument = size_t{64} << 20;
constexpr auto kStatsEvery = std::chrono::seconds(2);
// How long a leaving publisher waits for its "offline" status to be acknowledged.
constexpr auto kStatusWait = std::chrono::seconds(2);

// The documents of one file or of standard input. An XML stream holds one document per line
// (the serializer writes a document as one line); an area stream holds areas back to back, each
// as long as scene_area_length finds. The first bytes decide which.
class DocumentStream {
 public:
  explicit DocumentStream(const std::string &path) : path_(path) {}
  ~DocumentStream() {
    if (fd_ > STDIN_FILENO) ::close(fd_);
  }

  enum class Next {
    kDocument,
    kEnd,
    kBroken
  };

  bool open() {
    fd_ = path_ == "-" ? STDIN_FILENO : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) report(path_, std::string("cannot be opened: ") + std::strerror(errno));
    return fd_ >= 0;
  }

  // The next document in document; kBroken after a message when the rest cannot be read.
  Next next(std::span<const std::byte> &document, Form &form) {
    for (;;) {
      const std::span<const std::byte> rest = std::span(buffer_).subspan(start_);
      if (!form_ && !rest.empty()) form_ = detect_form(rest);
      if (form_ == Form::kXml) {
        const auto *begin = reinterpret_cast<const char *>(rest.data());
        const auto *newline = static_cast<const char *>(std::memchr(begin, '\n', rest.size()));
        if (newline != nullptr || (end_ && !rest.empty())) {
          size_t length = newline != nullptr ? static_cast<size_t>(newline - begin) : rest.size();
          start_ += length + (newline != nullptr ? 1 : 0);
          if (length > 0 && begin[length - 1] == '\r') --length;
          if (std::string_view(begin, length).find_first_not_of(" \t") == std::string_view::npos) {
            continue;  // a blank line
          }
          document = rest.first(length);
          form = Form::kXml;
          return Next::kDocument;
        }
      } else if (form_ == Form::kArea) {
        const int64_t length = scene_area_length(rest.data(), rest.size());
        if (length > 0) {
          start_ += static_cast<size_t>(length);
          document = rest.first(static_cast<size_t>(length));
          form = Form::kArea;
          return Next::kDocument;
        }
        if (end_ && !rest.empty()) {
          report(shown_name(path_), "ends with " + std::to_string(rest.size()) +
                                        " bytes that hold no complete scene area");
          return Next::kBroken;
        }
      }
      if (end_) return Next::kEnd;
      if (rest.size() > kMaxDocument) {
        report(shown_name(path_), "holds a document longer than 64 MiB");
        return Next::kBroken;
      }
      if (!fill()) return Next::kBroken;
    }
  }

 private:
  bool fill() {
    if (start_ > 0) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
      start_ = 0;
    }
    const size_t old = buffer_.size();
    buffer_.resize(old + (1 << 16));
    // Waits for input in short rounds, so that a stop signal ends the wait.
    pollfd input{fd_, POLLIN, 0};
    for (;;) {
      const int ready = ::poll(&input, 1, 100);
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
      if (stop_requested()) {
        buffer_.resize(old);
        end_ = true;
        return true;
      }
    }
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data() + old, 1 << 16);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(old + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      report(shown_name(path_), std::string("cannot be read: ") + std::strerror(errno));
      return false;
    }
    end_ = n == 0;
    return true;
  }

  std::string path_;
  int fd_ = -1;
  std::vector<std::byte> buffer_;
  size_t start_ = 0;
  bool end_ = false;
  std::optional<Form> form_;
};

struct Frame {
  std::vector<std::byte> payload;
  uint32_t frac_bits = 0;
  FrameTag tag;
};

// A document read from a source, on its way to the pool's workers.
struct Document {
  std::string name;  // for messages
  std::vector<std::byte> bytes;
  Form form = Form::kXml;
  int64_t entered_us = 0;
};

struct PublishOptions {
  Format format = Format::kXml;
  uint32_t frac_bits = 8;  // for reading XML input
  size_t queue = 1000;
  int flush_seconds = 5;
  int threads = 1;                 // workers reading and converting the documents
  libscene::Ring *ring = nullptr;  // the source, when it is a frame ring
  std::string ring_name;
  std::string status_topic;
};

// The payload of one document in the chosen format; nullopt (after a message) when the document
// is no scene or the scene has no such form.
// The format a document of a source is in.
Format given_format(std::span<const std::byte> document, Form form) {
  if (form == Form::kArea) return Format::kArea;
  const std::string_view text(reinterpret_cast<const char *>(document.data()), document.size());
  return is_onvif(text) ? Format::kOnvif : Format::kXml;
}

std::optional<Frame> make_frame(const std::string &name, std::span<const std::byte> document,
                                Form form, const PublishOptions &options) {
  Frame frame;
  auto keep_document = [&] {
    frame.payload.assign(document.begin(), document.end());
    return frame;
  };
  // A document already in the payload's format goes out as it came, unread: every subscriber
  // reads it with the strict reader anyway, and the camera's cores are better spent on its
  // analytics. (An area was found by scene_area_length, so it is whole.)
  frame.frac_bits = options.frac_bits;
  if (given_format(document, form) == options.format) return keep_document();
  auto scene = load_scene(name, document, form, options.frac_bits);
  if (!scene) return std::nullopt;
  frame.frac_bits = scene->frac_bits();
  if (options.format != Format::kArea && scene->frac_bits() > 31) {
    report(name, "has more than 31 fraction bits, which XML cannot carry");
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (options.format == Format::kXml) {
    // Ten places are exact for up to ten fraction bits.
    out = scene->to_xml(std::min(scene->frac_bits(), 10u));
    if (!out) report(name, "cannot be written as scene XML (an event of the unnamed action 3?)");
  } else if (options.format == Format::kOnvif) {
    const int32_t length = onvif_serialize(scene->get(), nullptr, 0, 0, 0, 0);
    out.emplace(static_cast<size_t>(std::max(length, 0)), '\0');
    if (length < 0 || onvif_serialize(scene->get(), out->data(), static_cast<uint32_t>(length) + 1,
                                      0, 0, 0) != length) {
      report(name,
             "cannot be written as ONVIF (no time, or an event the object tree cannot "
             "hold: a split or merge of fewer than two parts, a delete with parts)");
      out.reset();
    }
  }
  if (options.format != Format::kArea) {
    if (!out) return std::nullopt;
    const auto bytes = std::as_bytes(std::span(out->data(), out->size()));
    frame.payload.assign(bytes.begin(), bytes.end());
    return frame;
  }
  // An area holds a box, polygon or velocity for every object or for none: a scene where only
  // some objects have one would lose them.
  libscene::AreaParts parts{false, false, false};
  for (const libscene::Object object : scene->objects()) {
    parts.box |= object.box().has_value();
    parts.polygon |= object.polygon().has_value();
    parts.velocity |= object.velocity().has_value();
  }
  for (const libscene::Object object : scene->objects()) {
    if ((parts.box && !object.box()) || (parts.polygon && !object.polygon()) ||
        (parts.velocity && !object.velocity())) {
      report(name, "object " + std::to_string(object.id()) +
                       " lacks a box, polygon or velocity that other objects have; an area "
                       "holds them for every object or for none");
      return std::nullopt;
    }
  }
  auto area = scene->to_area(parts);
  if (!area) {
    report(name, "is too large for a scene area");
    return std::nullopt;
  }
  frame.payload = std::move(*area);
  return frame;
}

class Publisher : public Client {
 public:
  Publisher(const Settings &settings, const PublishOptions &options)
      : Client(settings),
        options_(options),
        instance_(std::random_device{}() | uint64_t{std::random_device{}()} << 32),
        pool_(
            options.threads, 4 * static_cast<size_t>(options.threads) + 16,
            [this](Document &d) {
              auto frame = make_frame(d.name, d.bytes, d.form, options_);
              if (frame) frame->tag.entered_us = d.entered_us;
              return frame;
            },
            [this](std::optional<Frame> &frame) { enqueue(frame); }) {
    topic_ = settings.topic;
    if (settings.protocol == MQTT_PROTOCOL_V311) {
      topic_ += "/";
      topic_ += topic_suffix(options.format);
    }
  }

  ~Publisher() override { stop(); }

  // Reads every source in its own thread; returns the exit code.
  int run(std::vector<std::string> sources) {
    std::thread reader;
    {
      const StopSignalsBlocked blocked;
      reader = std::thread([this, sources = std::move(sources)] { read_all(sources); });
    }
    auto next_stats = Clock::now() + kStatsEvery;
    std::optional<Clock::time_point> flush_deadline;
    bool flushed = false;
    for (;;) {
      pump();
      std::unique_lock lock(mutex_);
      if (queue_.empty() && inflight_.empty() && source_done_) {
        flushed = true;
        break;
      }
      if (flush_deadline && Clock::now() >= *flush_deadline) break;
      wake_.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      if (stop_requested() && !flush_deadline) {
        flush_deadline = Clock::now() + std::chrono::seconds(options_.flush_seconds);
      }
      if (settings().stats && Clock::now() >= next_stats) {
        print_stats("publish", counters_);
        next_stats += kStatsEvery;
      }
    }
    reader.join();  // it ends soon after a stop signal too
    if (!flushed) {
      std::lock_guard lock(mutex_);
      const size_t lost = queue_.size() + inflight_.size();
      counters_.dropped.fetch_add(lost);
      say("scenetool publish: %zu frames not delivered within the %d s flush time", lost,
          options_.flush_seconds);
    }
    leave();
    if (settings().stats) print_stats("publish", counters_);
    const uint64_t dropped = counters_.dropped.load();
    if (dropped > 0) {
      say("scenetool publish: dropped %llu frames", static_cast<unsigned long long>(dropped));
    }
    return counters_.refused.load() > 0 || source_broken_ ? kBadInput : kDone;
  }

 protected:
  void on_connected(bool) override {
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

  void on_disconnected() override {
    if (settings().qos == 0) {
      // A QoS 0 frame being written when the connection broke is gone, whether or not it got
      // out.
      std::lock_guard lock(mutex_);
      counters_.dropped.fetch_add(inflight_.size());
      inflight_.clear();
      early_.clear();
    }
    wake_.notify_all();
  }

  void on_published(int mid) override {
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

 private:
  void complete(int64_t entered_us) {
    counters_.out.fetch_add(1);
    counters_.latency_us.store(now_us() - entered_us);
  }

  void read_all(const std::vector<std::string> &sources) {
    if (options_.ring != nullptr) read_ring(*options_.ring);
    for (const std::string &path : sources) {
      DocumentStream stream(path);
      if (!stream.open()) {
        source_broken_ = true;
        continue;
      }
      std::span<const std::byte> document;
      Form form = Form::kXml;
      uint64_t number = 0;
      for (;;) {
        const auto next = stream.next(document, form);
        if (next == DocumentStream::Next::kBroken) source_broken_ = true;
        if (next != DocumentStream::Next::kDocument || stop_requested()) break;
        ++number;
        Document job{shown_name(path), {document.begin(), document.end()}, form, now_us()};
        if (number > 1) job.name += " (document " + std::to_string(number) + ")";
        // A document that goes out unread is only copied: handing it to a worker would cost
        // more.
        pool_.submit(std::move(job), given_format(document, form) == options_.format);
      }
    }
    pool_.drain();
    std::lock_guard lock(mutex_);
    source_done_ = true;
    wake_.notify_all();
  }

  // Every frame the ring publishes from now on, until a stop signal. Frames the ring went past
  // before they were read count as dropped.
  void read_ring(libscene::Ring &ring) {
    const auto status = ring.status();
    if (!status) return;
    uint64_t cursor = status->frames;
    std::vector<std::byte> area(status->slot_bytes);
    const bool cheap = options_.format == Format::kArea;
    while (!stop_requested()) {
      if (!ring.wait(cursor, std::chrono::milliseconds(100))) continue;
      uint64_t lost = 0;
      const int64_t length =
          scene_ring_read_area(ring.get(), &cursor, &lost, area.data(), area.size());
      counters_.dropped.fetch_add(lost);
      if (length <= 0) continue;
      Document job{"frame " + std::to_string(cursor - 1) + " of ring " + options_.ring_name,
                   {area.begin(), area.begin() + length},
                   Form::kArea,
                   now_us()};
      pool_.submit(std::move(job), cheap);
    }
  }

  // In document order, one at a time.
  void enqueue(std::optional<Frame> &frame) {
    if (!frame) {
      counters_.refused.fetch_add(1);
      return;
    }
    frame->tag.instance = instance_;
    frame->tag.sequence = sequence_++;
    counters_.in.fetch_add(1);
    std::unique_lock lock(mutex_);
    // While the broker is there a full queue holds the reader back; while it is away the oldest
    // frame makes room.
    while (queue_.size() == options_.queue && connected() && !stop_requested()) {
      wake_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (queue_.size() == options_.queue) {
      queue_.pop_front();
      counters_.dropped.fetch_add(1);
    }
    queue_.push_back(std::move(*frame));
    lock.unlock();
    pump();
  }

  // Hands queued frames to the connection while it is up and the window has room. Whichever
  // thread made the room calls it (a new frame, an acknowledgement, a connection, the main
  // loop); one at a time, so frames go out in queue order.
  void pump() {
    for (;;) {
      if (pumping_.exchange(true, std::memory_order_acquire)) return;  // the holder looks again
      pump_frames();
      pumping_.store(false, std::memory_order_release);
      std::lock_guard lock(mutex_);
      if (!connected() || queue_.empty() || inflight_.size() >= kWindow) return;
    }
  }

  void pump_frames() {
    for (;;) {
      Frame frame;
      {
        std::lock_guard lock(mutex_);
        if (!connected() || queue_.empty() || inflight_.size() >= kWindow) return;
        frame = std::move(queue_.front());
        queue_.pop_front();
        wake_.notify_all();  // a reader held back by a full queue
      }
      mosquitto_property *properties = nullptr;
      if (settings().protocol == MQTT_PROTOCOL_V5) {
        mosquitto_property_add_string(&properties, MQTT_PROP_CONTENT_TYPE,
                                      content_type(options_.format, frame.frac_bits).c_str());
        mosquitto_property_add_string_pair(&properties, MQTT_PROP_USER_PROPERTY, kTagName,
                                           tag_text(frame.tag).c_str());
      }
      int mid = 0;
      const int rc = mosquitto_publish_v5(handle(), &mid, topic_.c_str(),
                                          static_cast<int>(frame.payload.size()),
                                          frame.payload.data(), settings().qos, false, properties);
      mosquitto_property_free_all(&properties);
      std::lock_guard lock(mutex_);
      if (rc == MOSQ_ERR_NO_CONN) {
        queue_.push_front(std::move(frame));  // the connection broke meanwhile: later
        return;
      }
      if (rc != MOSQ_ERR_SUCCESS) {
        counters_.refused.fetch_add(1);
        say("scenetool publish: a frame of %zu bytes was refused: %s", frame.payload.size(),
            mosquitto_strerror(rc));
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
  void leave() {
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

  const PublishOptions &options_;
  const uint64_t instance_;
  uint64_t sequence_ = 0;
  std::string topic_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Frame> queue_;
  std::unordered_map<int, int64_t> inflight_;  // message id -> when the frame entered
  std::unordered_set<int> early_;
  std::unordered_set<int> ignored_;
  std::atomic<bool> pumping_{false};
  bool source_done_ = false;
  std::atomic<bool> source_broken_{false};
  OrderedPool<Document, std::optional<Frame>> pool_;  // last: its workers go first
};

}  // namespace

int run_publish(int argc, char **argv) {
  CommandLine line(
      "publish", "[SOURCE...]",
      "Publishes the scenes of each SOURCE on an MQTT topic, one message per frame.",
      "A SOURCE is a file or \"-\" (standard input): scene XML or ONVIF documents, "
      "one per line,\nor scene areas back to back. With --ring NAME the source is "
      "every frame that the frame ring\ngets from the publisher's start on, until SIGINT or "
      "SIGTERM; frames the ring went past unread count as\ndropped. A document in the "
      "payload's format goes out unread (subscribers read it strictly);\none to "
      "convert is read with the strict reader, and one that is no scene is "
      "reported,\ncounted as refused and skipped.\n\n"
      "The payload is scene XML (--format xml, any byte order), an ONVIF metadata "
      "stream (--format\nonvif) or a scene area (--format area, for consumers of "
      "the same byte order). Under MQTT 5 the "
      "content type names the format; under\nMQTT 3.1.1 the topic gets a last level "
      "naming it (TOPIC/xml, TOPIC/area-le, TOPIC/area-be, TOPIC/onvif).\n"
      "TOPIC/status holds \"online\" while the publisher is connected and "
      "\"offline\" after it left\nor was lost (its last will); both retained.\n\n"
      "While the broker is away, frames wait in a queue of --queue frames; when it "
      "is full the oldest\nis dropped and counted. SIGINT or SIGTERM: the queue is "
      "flushed for at most --flush-time\nseconds and the publisher exits 0.\n\n"
      "Exit codes: 0 done, 1 broker unreachable or input refused, 2 bad usage.");
  ConnectionOptions connection;
  gchar *format = nullptr, *ring = nullptr;
  int frac_bits = 8, queue = 1000, flush_seconds = 5, threads = default_threads();
  gboolean no_status = FALSE;
  line.add_connection(connection, false);
  const GOptionEntry entries[] = {
      {"format", 0, 0, G_OPTION_ARG_STRING, &format, "Payload: xml (default), area or onvif",
       "FORMAT"},
      {"ring", 0, 0, G_OPTION_ARG_STRING, &ring,
       "Publish every frame the frame ring NAME gets from now on, instead of SOURCEs", "NAME"},
      {"frac-bits", 0, 0, G_OPTION_ARG_INT, &frac_bits, "Fraction bits for reading XML (default 8)",
       "F"},
      {"queue", 0, 0, G_OPTION_ARG_INT, &queue,
       "Frames held while the broker is away (default 1000)", "N"},
      {"flush-time", 0, 0, G_OPTION_ARG_INT, &flush_seconds,
       "Seconds to deliver what is queued after SIGINT or SIGTERM (default 5)", "S"},
      {"threads", 0, 0, G_OPTION_ARG_INT, &threads,
       "Threads reading the documents, in order all the same (default: the cores, up to 8)", "N"},
      {"no-status", 0, 0, G_OPTION_ARG_NONE, &no_status,
       "Publish no status and no last will on TOPIC/status", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  line.add(entries);
  struct Free {
    gchar *&a, *&b;
    ~Free() { g_free(a), g_free(b); }
  } free_strings{format, ring};
  if (!line.parse(argc, argv)) return kBadUsage;
  int exit_code = kDone;
  auto settings = settings_from(line, connection, false, exit_code);
  if (!settings) return exit_code;

  PublishOptions options;
  const auto chosen = format_named(format != nullptr ? format : "xml");
  if (!chosen) {
    line.usage_error("--format takes xml, area or onvif");
    return kBadUsage;
  }
  options.format = *chosen;
  if ((ring != nullptr) == (argc >= 2)) {
    line.usage_error(ring != nullptr ? "--ring and a SOURCE exclude each other"
                                     : "missing SOURCE (a file or \"-\", or --ring NAME)");
    return kBadUsage;
  }
  if (!line.in_range("frac-bits", frac_bits, 0, 31) || !line.in_range("queue", queue, 1) ||
      !line.in_range("flush-time", flush_seconds, 0, 3600) ||
      !line.in_range("threads", threads, 1, 64)) {
    return kBadUsage;
  }
  options.frac_bits = static_cast<uint32_t>(frac_bits);
  options.queue = static_cast<size_t>(queue);
  options.threads = threads;
  options.flush_seconds = flush_seconds;
  if (!no_status) {
    options.status_topic = settings->topic + "/" + kStatusLevel;
    settings->will_topic = options.status_topic;
  }
  std::vector<std::string> sources(argv + 1, argv + argc);

  std::optional<libscene::Ring> source_ring;
  if (ring != nullptr) {
    source_ring = libscene::Ring::open(ring);
    if (!source_ring) {
      report(std::string("ring ") + ring,
             "cannot be opened (no such ring, no permission, or "
             "not a plain name such as /cam0)");
      return kBadInput;
    }
    options.ring = &*source_ring;
    options.ring_name = ring;
  }

  catch_stop_signals();
  Publisher publisher(*settings, options);
  if (!publisher.start("publish")) return kBadInput;
  return publisher.run(std::move(sources));
}

}  // namespace scenetool
