// Scenes onto an MQTT topic. A source thread hands documents over in their order; workers turn
// them into payloads (converting only what is not yet in the payload's format), which wait in a
// bounded queue; the connection takes them while it is up, at most kWindow unacknowledged at a
// time. While the broker is there a full queue holds the source back; while it is away the queue
// fills and its oldest frames are dropped and counted.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "libscene/scene.hpp"
#include "mqtt/client.hh"
#include "mqtt/ordered_pool.hh"
#include "mqtt/payload.hh"

namespace libscene::mqtt {

// A document read from a source, on its way to the workers.
struct Document {
  std::string name;  // for messages
  std::vector<std::byte> bytes;
  Format format = Format::kXml;  // the format it is in
  int64_t entered_us = 0;        // when it entered the publisher (now_us)
  uint32_t camera = 0;           // which simulated camera's topic it goes to (from 0)
};

struct PublishOptions {
  Format format = Format::kXml;           // of the payloads
  uint32_t frac_bits = 0;                 // of XML that goes out unread, named in its content type
  size_t queue = 1000;                    // frames held while the broker is away
  size_t queue_bytes = size_t{64} << 20;  // and their payloads' bytes at most (one frame always)
  int flush_seconds = 5;                  // to deliver what is queued after a stop
  int threads = 1;                        // workers converting the documents
  std::string status_topic;               // "online" and "offline" go there; empty for none
  // Simulated cameras: 0, every frame on the topic; N, camera I's frames on TOPIC/camI (I from
  // 1), each camera with frame numbers of its own.
  uint32_t cameras = 0;
  bool classes = true;  // false: payloads without the objects' classes
  // Reads a document to convert; empty (after a message) when it holds no scene.
  std::function<std::optional<libscene::Scene>(const Document &)> load;
  // One line about a document that cannot be published.
  std::function<void(std::string_view name, std::string_view what)> report;
  // Polled: whether the program was asked to stop (a signal).
  bool (*stopping)() = nullptr;
};

// A frame: its payload and tag.
struct Frame {
  std::vector<std::byte> payload;
  uint32_t frac_bits = 0;
  FrameTag tag;
  uint32_t camera = 0;
};

// The payload of one document in the payload's format; empty (after a report) when the document
// is no scene or the scene has no such form. A document already in that format goes out as it
// came, unread, unless classes are to be left out: every subscriber reads it with the strict reader
// anyway, and the camera's cores are better spent on its analytics.
std::optional<Frame> make_frame(const Document &document, const PublishOptions &options);

class Publisher : public Client {
 public:
  // Hands every document to submit(), in order; false when a source could not be read whole.
  using Source = std::function<bool(Publisher &)>;

  Publisher(const Settings &settings, const PublishOptions &options);
  ~Publisher() override;

  // Runs source on a thread of its own and publishes until it ended and everything was
  // delivered, or for at most the flush time after a stop. True when nothing was refused and
  // the source was read whole.
  bool run(const Source &source);

  // From the source thread. A document that goes out unread is only copied, on this thread:
  // handing it to a worker would cost more.
  void submit(Document document);
  bool stopping() const { return options_.stopping != nullptr && options_.stopping(); }
  // From the source thread: frames that went by before the source could read them.
  void note_dropped(uint64_t frames) { counters_.dropped.fetch_add(frames); }

 protected:
  void on_connected(bool first) override;
  void on_disconnected() override;
  void on_published(int mid) override;

 private:
  void complete(int64_t entered_us);
  bool wait_for_source();
  void enqueue(std::optional<Frame> &frame);
  bool full(size_t adding) const;
  void pump();
  void pump_frames();
  void leave();

  const PublishOptions &options_;
  const uint64_t instance_;
  std::vector<uint64_t> sequences_;  // the next frame number, per topic
  std::vector<std::string> topics_;

  std::mutex mutex_;
  std::condition_variable wake_;  // the end may have come
  std::condition_variable room_;  // the queue has room for a reader held back
  bool reader_waiting_ = false;
  std::deque<Frame> queue_;
  size_t queued_bytes_ = 0;                    // of the payloads in queue_
  std::unordered_map<int, int64_t> inflight_;  // message id -> when the frame entered
  std::unordered_set<int> early_;
  std::unordered_set<int> ignored_;
  std::atomic<bool> pumping_{false};
  bool source_done_ = false;
  OrderedPool<Document, std::optional<Frame>> pool_;  // last: its workers go first
};

}  // namespace libscene::mqtt
