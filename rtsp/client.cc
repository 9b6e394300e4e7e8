// The RTSP client (rtsp/client.hh).
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp/gstrtsptransport.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "rtsp/client.hh"

#include "gst/onvifmeta.hh"
#include "libscene/onvif.h"
#include "mqtt/ordered_pool.hh"

namespace libscene::rtsp {
namespace {

using Clock = std::chrono::steady_clock;

// A document this short is read in the streaming thread when no worker is busy: handing it over
// would cost about as much.
constexpr size_t kCheapDocument = 8192;

// The depayloader's counters, and what each means to a user.
constexpr struct {
  // A property of the depayloader, read by this name with g_object_get. The entries' positions
  // index dropped_before_ and said_dropped_, which take their size from this table.
  const char *counter;
  const char *reason;
} kDropped[] = {
    {"lost", "a document with a lost packet"},
    {"unfinished", "a document without its last packet (no marker bit)"},
    {"oversized", "a document longer than --max-document"},
};

// Runs one subscription over as many connections as it takes. The caller's thread, in run, builds
// a pipeline, watches its bus and waits between attempts; GStreamer's streaming thread brings
// documents to on_new_sample, which submits them to the pool; read_document parses them and
// deliver hands the frames on in order. The pool, the totals and the reasons already said outlast
// a connection, while the pipeline and its elements are made anew for each.
class Receiver {
 public:
  explicit Receiver(const ClientOptions &options)
      : options_(options),
        pool_(
            options.threads, 4 * static_cast<size_t>(options.threads) + 16,
            [this](GstBuffer *&buffer) { return read_document(buffer); },
            [this](Parsed &parsed) { deliver(parsed); }) {}
  ~Receiver() { teardown(); }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  // False only when trying again would not help: the source has no metadata track, or elements are
  // missing. A stop or a reached count gives true.
  bool run() {
    auto pause = std::chrono::milliseconds(250);
    const auto longest = std::chrono::milliseconds(1000 * options_.reconnect_max_s);
    while (!stopping() && !counted()) {
      const uint64_t before = frames_;
      const Outcome outcome = connect_and_receive();
      // Before the checks below, since it drains the pool: only then does frames_ hold everything
      // this connection brought.
      teardown();
      if (outcome == Outcome::kNoTrack) return false;
      if (stopping() || counted()) break;
      // A connection that carried frames starts the waiting over.
      if (frames_ > before) {
        pause = std::chrono::milliseconds(250);
        last_failure_.clear();
      }
      // A server that stays away is said once, not at every attempt.
      if (failure_ != last_failure_) {
        say("%s: %s; connecting again (after at most %d s)", options_.who.c_str(), failure_.c_str(),
            options_.reconnect_max_s);
        last_failure_ = failure_;
      }
      const auto until = Clock::now() + pause;
      for (int step = 0; step < 100000 && !stopping() && Clock::now() < until; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      // With a maximum of 10 s the waits run 250 ms, 500 ms, 1 s, 2 s, 4 s, 8 s, then 10 s each
      // time.
      pause = std::min(pause * 2, longest);
    }
    std::fflush(stdout);
    // teardown has added the last connection's drops by now and drained the pool, so no worker
    // still changes these totals.
    say("%s: %llu frames, %llu documents refused, %llu dropped", options_.who.c_str(),
        static_cast<unsigned long long>(frames_.load()), static_cast<unsigned long long>(refused_),
        static_cast<unsigned long long>(dropped_total()));
    return true;
  }

 private:
  enum class Outcome {
    kStopped,
    kLost,
    kNoTrack
  };

  Outcome connect_and_receive() {
    pipeline_ = gst_pipeline_new("subscribe");
    GstElement *source = gst_element_factory_make("rtspsrc", nullptr);
    depay_ = gst_element_factory_make("onvifmetadepay", nullptr);
    GstElement *sink = gst_element_factory_make("appsink", nullptr);
    if (source == nullptr || depay_ == nullptr || sink == nullptr) {
      say("%s: GStreamer lacks rtspsrc or appsink (gstreamer1.0-plugins-good, -base)",
          options_.who.c_str());
      for (GstElement *e : {source, depay_, sink}) {
        if (e != nullptr) gst_object_unref(e);
      }
      depay_ = nullptr;
      return Outcome::kNoTrack;
    }
    g_object_set(source, "location", options_.url.c_str(), "latency",
                 static_cast<guint>(options_.latency_ms), "protocols",
                 options_.udp ? GST_RTSP_LOWER_TRANS_UDP : GST_RTSP_LOWER_TRANS_TCP, nullptr);
    if (options_.credentials) {
      g_object_set(source, "user-id", options_.credentials->user.c_str(), "user-pw",
                   options_.credentials->password.c_str(), nullptr);
    }
    g_object_set(depay_, "max-size", options_.max_document, nullptr);
    GstCaps *caps = gst_caps_new_empty_simple(gst::kOnvifMetaCaps);
    g_object_set(sink, "sync", FALSE, "caps", caps, nullptr);
    gst_caps_unref(caps);
    sink_ = GST_APP_SINK(sink);
    // Each document is read in the streaming thread that brings it: no hand-over to another
    // thread per frame, and a reader that falls behind holds the connection back (TCP) rather
    // than a queue growing.
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = on_new_sample;
    gst_app_sink_set_callbacks(sink_, &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), source, depay_, sink, nullptr);
    gst_element_link(depay_, sink);
    // The bin owns the elements once added; these references of our own keep both usable until
    // teardown has read the counters.
    gst_object_ref(depay_);
    gst_object_ref(sink_);
    // Connected before the pipeline starts, or the signals could pass unheard. on_pad_added links
    // the source later, once it has a pad.
    g_signal_connect(source, "select-stream", G_CALLBACK(on_select_stream), this);
    g_signal_connect(source, "pad-added", G_CALLBACK(on_pad_added), this);
    // Answers from the previous connection must not decide this one's outcome.
    offered_ = sdp_seen_ = false;
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstBus *bus = gst_element_get_bus(pipeline_);
    Outcome outcome = Outcome::kStopped;
    bool playing = false;
    while (!stopping() && !counted()) {
      // A timeout gives null, so a stop or the count is noticed within about 100 ms on a quiet
      // bus.
      GstMessage *message = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
      if (message == nullptr) continue;
      const bool lost = handle(message, playing);
      gst_message_unref(message);
      if (lost) {
        // No track is final only if the server described its streams and none was chosen. A server
        // that never answered leaves sdp_seen_ false and counts as lost, so run tries again.
        outcome = offered_ || !sdp_seen_ ? Outcome::kLost : Outcome::kNoTrack;
        break;
      }
    }
    gst_object_unref(bus);
    return outcome;
  }

  // True when the connection is over.
  bool handle(GstMessage *message, bool &playing) {
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_ERROR: {
        GError *error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        if (sdp_seen_ && !offered_) {
          say("%s: %s offers no ONVIF metadata track (VND.ONVIF.METADATA)", options_.who.c_str(),
              options_.url.c_str());
        }
        failure_ = options_.url + ": " + (error != nullptr ? error->message : "error");
        if (failure_.ends_with('.')) failure_.pop_back();
        g_clear_error(&error);
        return true;
      }
      case GST_MESSAGE_EOS: failure_ = options_.url + " ended the stream"; return true;
      case GST_MESSAGE_STATE_CHANGED:
        // Every element reports its own state changes on this bus; only the pipeline's tells that
        // the whole is playing.
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_)) {
          GstState state;
          gst_message_parse_state_changed(message, nullptr, &state, nullptr);
          if (state == GST_STATE_PLAYING && !playing) {
            playing = true;
            // A failure after this is news, even with the same words as the last one said.
            last_failure_.clear();
            say("%s: receiving %s", options_.who.c_str(), options_.url.c_str());
          }
        }
        return false;
      default: return false;
    }
  }

  static GstFlowReturn on_new_sample(GstAppSink *sink, gpointer self) {
    auto *receiver = static_cast<Receiver *>(self);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (sample == nullptr) return GST_FLOW_OK;
    // The sample only lends its buffer, so a reference is taken before the sample goes;
    // read_document gives it back.
    GstBuffer *buffer = gst_buffer_ref(gst_sample_get_buffer(sample));
    // Asked before submit, which hands the buffer over: a worker may already have released it
    // afterwards. 8191 bytes count as cheap, 8192 do not.
    const bool cheap = gst_buffer_get_size(buffer) < kCheapDocument;
    gst_sample_unref(sample);
    receiver->pool_.submit(buffer, cheap);
    receiver->report_dropped();
    return GST_FLOW_OK;
  }

  static gboolean on_select_stream(GstElement *, guint, GstCaps *caps, gpointer self) {
    auto *receiver = static_cast<Receiver *>(self);
    receiver->sdp_seen_ = true;
    const GstStructure *s = gst_caps_get_structure(caps, 0);
    const char *media = gst_structure_get_string(s, "media");
    const char *encoding = gst_structure_get_string(s, "encoding-name");
    // Either field may be missing, and g_ascii_strcasecmp takes no null. SDP encoding names ignore
    // case.
    const bool metadata = media != nullptr && encoding != nullptr &&
                          g_ascii_strcasecmp(media, "application") == 0 &&
                          g_ascii_strcasecmp(encoding, gst::kOnvifEncoding) == 0;
    // The first metadata track only: one depayloader takes one stream.
    if (!metadata || receiver->offered_) return FALSE;
    receiver->offered_ = true;
    return TRUE;
  }

  static void on_pad_added(GstElement *, GstPad *pad, gpointer self) {
    auto *receiver = static_cast<Receiver *>(self);
    GstPad *sink = gst_element_get_static_pad(receiver->depay_, "sink");
    if (!gst_pad_is_linked(sink)) gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }

  // The order matters: the NULL state stops the streaming threads, so nothing more is submitted;
  // draining then finishes what was; the counters are read while the depayloader still exists. A
  // second call, such as the destructor's after run, finds no pipeline and does nothing.
  void teardown() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    pool_.drain();  // what came before the end is delivered
    for (size_t i = 0; i < std::size(kDropped); ++i) {
      guint64 value = 0;
      g_object_get(depay_, kDropped[i].counter, &value, nullptr);
      dropped_before_[i] += value;
    }
    gst_object_unref(sink_);
    gst_object_unref(depay_);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    depay_ = nullptr;
    sink_ = nullptr;
  }

  uint64_t dropped_total() const {
    uint64_t total = 0;
    for (uint64_t value : dropped_before_) total += value;
    return total;
  }

  // Each kind of drop is said once, when it first happens.
  void report_dropped() {
    for (size_t i = 0; i < std::size(kDropped); ++i) {
      if (said_dropped_[i]) continue;
      guint64 value = 0;
      g_object_get(depay_, kDropped[i].counter, &value, nullptr);
      // A drop that no document followed was not seen here in its own connection; the earlier
      // total brings it up at the next document.
      if (value == 0 && dropped_before_[i] == 0) continue;
      said_dropped_[i] = true;
      say("%s: dropped %s", options_.who.c_str(), kDropped[i].reason);
    }
  }

  void refuse(const std::string &reason) {
    ++refused_;
    // The text itself is the key: its first use finds a count of 0 and is said, later ones are
    // only counted.
    if (reasons_[reason]++ == 0) say("%s: refused %s", options_.who.c_str(), reason.c_str());
  }

  // A document's frames, read on a worker: the scenes, and for --dump and --json their text.
  struct Parsed {
    std::vector<Scene> scenes;
    // Either empty or one for each scene, at the same index.
    std::vector<std::string> texts;
    std::string refusal;  // why the document, or one of its frames, was refused
  };

  // On a worker; takes the buffer's reference.
  Parsed read_document(GstBuffer *&buffer) {
    Parsed parsed;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      gst_buffer_unref(buffer);
      return parsed;
    }
    OnvifError error{};
    OnvifReader *reader =
        onvif_reader_create(reinterpret_cast<const char *>(map.data), map.size, options_.frac_bits,
                            options_.width, options_.height, &error);
    if (reader == nullptr) {
      parsed.refusal = std::string("a document that is no ONVIF metadata stream: ") + error.reason;
    } else {
      ::Scene *raw = nullptr;
      int32_t status = 0;
      // 1 brings a frame, a negative status a refusal, and 0 ends the document. Frames read before
      // a refusal stay in parsed and are still delivered.
      while ((status = onvif_reader_next(reader, &raw, &error)) == 1) {
        auto scene = Scene::adopt(raw);
        if (!scene) continue;
        // Shown before the scene is moved away below, and here rather than in deliver so that
        // several workers can share the cost.
        if (options_.show) parsed.texts.push_back(options_.show(*scene));
        parsed.scenes.push_back(std::move(*scene));
      }
      onvif_reader_free(reader);
      if (status < 0) parsed.refusal = std::string("an ONVIF frame: ") + error.reason;
    }
    // Only after the reader is freed, since it was given a pointer into this mapping.
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return parsed;
  }

  // In the order of arrival, one document at a time.
  void deliver(Parsed &parsed) {
    std::string out;
    // Checked for each scene, so the count is met exactly: with a count of 10 and 8 frames so far,
    // a document of 5 good scenes gives 2.
    for (size_t i = 0; i < parsed.scenes.size() && !counted(); ++i) {
      if (const char *why = options_.take ? options_.take(parsed.scenes[i]) : nullptr) {
        refuse(why);
        continue;
      }
      if (i < parsed.texts.size()) out += parsed.texts[i];
      ++frames_;
    }
    if (!parsed.refusal.empty()) refuse(parsed.refusal);
    if (!out.empty()) {
      if (options_.write) options_.write(out);
    }
  }

  bool stopping() const { return options_.stopping != nullptr && options_.stopping(); }
  bool counted() const { return options_.count != 0 && frames_.load() >= options_.count; }

  const ClientOptions &options_;
  GstElement *pipeline_ = nullptr;
  GstElement *depay_ = nullptr;
  GstAppSink *sink_ = nullptr;
  bool offered_ = false, sdp_seen_ = false;
  std::atomic<uint64_t> frames_{0};  // delivery counts, the main thread looks
  uint64_t refused_ = 0;
  uint64_t dropped_before_[std::size(kDropped)] = {};
  bool said_dropped_[std::size(kDropped)] = {};
  std::map<std::string, uint64_t> reasons_;
  std::string failure_, last_failure_;           // why the connection ended; the last one said
  mqtt::OrderedPool<GstBuffer *, Parsed> pool_;  // last: its workers go first
};

}  // namespace

// Needs start_gstreamer to have succeeded first: it initializes GStreamer and registers
// onvifmetadepay.
bool receive(const ClientOptions &options) {
  Receiver receiver(options);
  return receiver.run();
}

}  // namespace libscene::rtsp
