// scenetool subscribe rtsp://...: the ONVIF metadata track of any RTSP source (ours or a
// camera's). Only that track is set up; each document is read with the strict ONVIF reader and
// its frames carried on into a ring, a listing or JSON lines. A document that holds no good
// frame is counted and its reason said once; one that a lost packet left incomplete is dropped
// by the depayloader and counted the same way. When the server goes away the client connects
// again, waiting longer each time up to --reconnect-max seconds.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp/gstrtsptransport.h>
#include <json-glib/json-glib.h>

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

#include "gst/onvifmeta.hh"
#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "mqtt/ordered_pool.hh"
#include "tools/files.hh"
#include "tools/listing.hh"
#include "tools/ring.hh"
#include "tools/rtsp.hh"
#include "tools/rtsp_common.hh"
#include "tools/stop.hh"

namespace scenetool {
namespace {

using namespace rtsp;
using Clock = std::chrono::steady_clock;

// A document this short is read in the streaming thread when no worker is busy: handing it over
// would cost about as much.
constexpr size_t kCheapDocument = 8192;

enum class Sink {
  kCount,
  kDump,
  kJson,
  kRing
};

struct SubscribeOptions {
  std::string url;
  Sink sink = Sink::kCount;
  libscene::Ring *ring = nullptr;
  uint32_t frac_bits = 8;
  ImageSize image;
  uint64_t count = 0;  // 0: no end
  bool udp = false;
  int latency_ms = 200;
  guint max_document = 16u << 20;
  int reconnect_max_s = 10;
  int threads = 1;  // workers reading the documents
  std::optional<Credentials> credentials;
};

// The depayloader's counters, and what each means to a user.
constexpr struct {
  const char *counter;
  const char *reason;
} kDropped[] = {
    {"lost", "a document with a lost packet"},
    {"unfinished", "a document without its last packet (no marker bit)"},
    {"oversized", "a document longer than --max-document"},
};

class Receiver {
 public:
  explicit Receiver(const SubscribeOptions &options)
      : options_(options),
        pool_(
            options.threads, 4 * static_cast<size_t>(options.threads) + 16,
            [this](GstBuffer *&buffer) { return read_document(buffer); },
            [this](Parsed &parsed) { deliver(parsed); }) {}
  ~Receiver() { teardown(); }
  Receiver(const Receiver &) = delete;
  Receiver &operator=(const Receiver &) = delete;

  int run() {
    auto pause = std::chrono::milliseconds(250);
    const auto longest = std::chrono::milliseconds(1000 * options_.reconnect_max_s);
    while (!stop_requested() && !counted()) {
      const uint64_t before = frames_;
      const Outcome outcome = connect_and_receive();
      teardown();
      if (outcome == Outcome::kNoTrack) return kBadInput;
      if (stop_requested() || counted()) break;
      // A connection that carried frames starts the waiting over.
      if (frames_ > before) {
        pause = std::chrono::milliseconds(250);
        last_failure_.clear();
      }
      // A server that stays away is said once, not at every attempt.
      if (failure_ != last_failure_) {
        say("scenetool subscribe: %s; connecting again (after at most %d s)", failure_.c_str(),
            options_.reconnect_max_s);
        last_failure_ = failure_;
      }
      const auto until = Clock::now() + pause;
      for (int step = 0; step < 100000 && !stop_requested() && Clock::now() < until; ++step) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      pause = std::min(pause * 2, longest);
    }
    std::fflush(stdout);
    say("scenetool subscribe: %llu frames, %llu documents refused, %llu dropped",
        static_cast<unsigned long long>(frames_.load()), static_cast<unsigned long long>(refused_),
        static_cast<unsigned long long>(dropped_total()));
    return kDone;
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
      say("scenetool subscribe: GStreamer lacks rtspsrc or appsink (gstreamer1.0-plugins-good, "
          "-base)");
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
    GstCaps *caps = gst_caps_new_empty_simple(libscene::gst::kOnvifMetaCaps);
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
    gst_object_ref(depay_);
    gst_object_ref(sink_);
    g_signal_connect(source, "select-stream", G_CALLBACK(on_select_stream), this);
    g_signal_connect(source, "pad-added", G_CALLBACK(on_pad_added), this);
    offered_ = sdp_seen_ = false;
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);

    GstBus *bus = gst_element_get_bus(pipeline_);
    Outcome outcome = Outcome::kStopped;
    bool playing = false;
    while (!stop_requested() && !counted()) {
      GstMessage *message = gst_bus_timed_pop(bus, 100 * GST_MSECOND);
      if (message == nullptr) continue;
      const bool lost = handle(message, playing);
      gst_message_unref(message);
      if (lost) {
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
          say("scenetool subscribe: %s offers no ONVIF metadata track (VND.ONVIF.METADATA)",
              options_.url.c_str());
        }
        failure_ = options_.url + ": " + (error != nullptr ? error->message : "error");
        if (failure_.ends_with('.')) failure_.pop_back();
        g_clear_error(&error);
        return true;
      }
      case GST_MESSAGE_EOS: failure_ = options_.url + " ended the stream"; return true;
      case GST_MESSAGE_STATE_CHANGED:
        if (GST_MESSAGE_SRC(message) == GST_OBJECT(pipeline_)) {
          GstState state;
          gst_message_parse_state_changed(message, nullptr, &state, nullptr);
          if (state == GST_STATE_PLAYING && !playing) {
            playing = true;
            last_failure_.clear();
            say("scenetool subscribe: receiving %s", options_.url.c_str());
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
    GstBuffer *buffer = gst_buffer_ref(gst_sample_get_buffer(sample));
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
    const bool metadata = media != nullptr && encoding != nullptr &&
                          g_ascii_strcasecmp(media, "application") == 0 &&
                          g_ascii_strcasecmp(encoding, libscene::gst::kOnvifEncoding) == 0;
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
      if (value == 0 && dropped_before_[i] == 0) continue;
      said_dropped_[i] = true;
      say("scenetool subscribe: dropped %s", kDropped[i].reason);
    }
  }

  void refuse(const std::string &reason) {
    ++refused_;
    if (reasons_[reason]++ == 0) say("scenetool subscribe: refused %s", reason.c_str());
  }

  // A document's frames, read on a worker: the scenes, and for --dump and --json their text.
  struct Parsed {
    std::vector<libscene::Scene> scenes;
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
                            options_.image.width, options_.image.height, &error);
    if (reader == nullptr) {
      parsed.refusal = std::string("a document that is no ONVIF metadata stream: ") + error.reason;
    } else {
      ::Scene *raw = nullptr;
      int32_t status = 0;
      while ((status = onvif_reader_next(reader, &raw, &error)) == 1) {
        auto scene = libscene::Scene::adopt(raw);
        if (!scene) continue;
        if (options_.sink == Sink::kDump) {
          parsed.texts.push_back("frame\n" + listing(*scene, Order::kList));
        } else if (options_.sink == Sink::kJson) {
          parsed.texts.push_back(compact_json(*scene) + "\n");
        }
        parsed.scenes.push_back(std::move(*scene));
      }
      onvif_reader_free(reader);
      if (status < 0) parsed.refusal = std::string("an ONVIF frame: ") + error.reason;
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    return parsed;
  }

  // In the order of arrival, one document at a time.
  void deliver(Parsed &parsed) {
    std::string out;
    for (size_t i = 0; i < parsed.scenes.size() && !counted(); ++i) {
      if (options_.sink == Sink::kRing && !options_.ring->publish(parsed.scenes[i])) {
        refuse("a frame larger than a slot of the ring");
        continue;
      }
      if (i < parsed.texts.size()) out += parsed.texts[i];
      ++frames_;
    }
    if (!parsed.refusal.empty()) refuse(parsed.refusal);
    if (!out.empty()) {
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
    }
  }

  bool counted() const { return options_.count != 0 && frames_.load() >= options_.count; }

  const SubscribeOptions &options_;
  GstElement *pipeline_ = nullptr;
  GstElement *depay_ = nullptr;
  GstAppSink *sink_ = nullptr;
  bool offered_ = false, sdp_seen_ = false;
  std::atomic<uint64_t> frames_{0};  // delivery counts, the main thread looks
  uint64_t refused_ = 0;
  uint64_t dropped_before_[std::size(kDropped)] = {};
  bool said_dropped_[std::size(kDropped)] = {};
  std::map<std::string, uint64_t> reasons_;
  std::string failure_, last_failure_;  // why the connection ended; the last one said
  libscene::mqtt::OrderedPool<GstBuffer *, Parsed> pool_;  // last: its workers go first
};

constexpr Command kSubscribe = {
    .name = "subscribe",
    .parameters = "rtsp://HOST[:PORT]/PATH",
    .brief = "",
    .summary = "Reads the ONVIF metadata track (VND.ONVIF.METADATA) of an RTSP source.",
    .description =
        "The source is a camera or scenetool serve; only its metadata track is set up. Every\n"
        "document is read with the strict ONVIF reader; its good frames are published into a\n"
        "frame ring (--ring), listed (--dump), written as JSON lines (--json) or only "
        "counted. A\nbad document is counted and its reason said once; so is one that a lost "
        "packet left\nincomplete. When the server goes away the client connects again. "
        "Credentials come from\n--auth-file or $SCENETOOL_RTSP_USER and "
        "$SCENETOOL_RTSP_PASSWORD, never from the URL.\n\n"
        "Runs until SIGINT or SIGTERM (exit 0), or --count frames. Exit codes: 0 done,\n"
        "1 the source offers no metadata track or the ring is unusable, 2 bad usage.",
};

}  // namespace

int run_rtsp_subscribe(const std::string &name, int argc, char **argv) {
  CommandLine line(name, kSubscribe);
  gchar *const &ring = line.text(
      "ring", "Publish every good scene into the frame ring NAME (made, or taken over)", "NAME");
  gchar *const &auth_file =
      line.text("auth-file",
                "Authenticate as USER:PASSWORD, the first line of FILE (default: "
                "$SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, else none)",
                "FILE", true);
  gchar *const &image = line.text(
      "image", "Scenes in pixels of a W x H image (default: ONVIF's normalized coordinates)",
      "WxH");
  gchar *const &transport = line.text(
      "transport", "RTP inside the RTSP connection (tcp, the default) or over udp", "tcp|udp");
  gboolean dump = FALSE, as_json = FALSE;
  int frac_bits = 8, count = 0, latency = 200, max_document = 16 << 20, reconnect_max = 10;
  int slots = 256, slot_bytes = 1 << 18, threads = libscene::mqtt::default_threads();
  line.add("threads", G_OPTION_ARG_INT, &threads,
           "Threads reading the documents, in order all the same (default: the cores, up to 8)",
           "N");
  line.add("slots", G_OPTION_ARG_INT, &slots, "Slots of a new --ring (default 256)", "N");
  line.add("slot-bytes", G_OPTION_ARG_INT, &slot_bytes,
           "Area bytes of a slot of a new --ring (default 262144)", "B");
  line.add("dump", G_OPTION_ARG_NONE, &dump, "List every scene on stdout");
  line.add("json", G_OPTION_ARG_NONE, &as_json, "Write every scene as one JSON line on stdout");
  line.add("frac-bits", G_OPTION_ARG_INT, &frac_bits, "Fraction bits of the scenes (default 8)",
           "F");
  line.add("count", G_OPTION_ARG_INT, &count, "Exit after N good frames", "N");
  line.add("latency", G_OPTION_ARG_INT, &latency,
           "Milliseconds to wait for a late packet before a document counts as lost (default "
           "200)",
           "MS");
  line.add("max-document", G_OPTION_ARG_INT, &max_document,
           "Drop documents longer than this (default 16777216)", "BYTES");
  line.add("reconnect-max", G_OPTION_ARG_INT, &reconnect_max,
           "Longest wait in seconds before connecting again (default 10)", "S");
  if (!line.parse(argc, argv, 1)) return kBadUsage;
  if (!start_gstreamer()) {
    say("%s: the ONVIF metadata elements cannot be registered", name.c_str());
    return kBadInput;
  }
  SubscribeOptions options;
  options.url = argv[1];
  GstUri *uri = gst_uri_from_string(argv[1]);
  const bool plain = uri != nullptr && gst_uri_get_host(uri) != nullptr &&
                     g_ascii_strcasecmp(gst_uri_get_scheme(uri), "rtsp") == 0;
  const bool userinfo = uri != nullptr && gst_uri_get_userinfo(uri) != nullptr;
  if (uri != nullptr) gst_uri_unref(uri);
  if (!plain) {
    line.usage_error("the URL is not rtsp://HOST[:PORT]/PATH");
    return kBadUsage;
  }
  if (userinfo) {
    line.usage_error(
        "the URL holds a user name or password, which every user of the machine can read "
        "on a command line: give them with --auth-file or the environment");
    return kBadUsage;
  }
  if ((ring != nullptr) + dump + as_json > 1) {
    line.usage_error("--ring, --dump and --json exclude each other");
    return kBadUsage;
  }
  options.sink = ring != nullptr ? Sink::kRing
                 : dump          ? Sink::kDump
                 : as_json       ? Sink::kJson
                                 : Sink::kCount;
  if (!line.in_range("frac-bits", frac_bits, 0, 31) || !line.in_range("count", count, 0) ||
      !line.in_range("latency", latency, 0) || !line.in_range("max-document", max_document, 1) ||
      !line.in_range("reconnect-max", reconnect_max, 1, 3600) ||
      !line.in_range("threads", threads, 1, 64) || !line.in_range("slots", slots, 1, 1 << 24) ||
      !line.in_range("slot-bytes", slot_bytes, 72, 1 << 30)) {
    return kBadUsage;
  }
  if (transport != nullptr && std::strcmp(transport, "tcp") != 0 &&
      std::strcmp(transport, "udp") != 0) {
    line.usage_error("--transport takes tcp or udp");
    return kBadUsage;
  }
  if (image != nullptr && !parse_image(image, options.image)) {
    line.usage_error("--image takes WIDTHxHEIGHT, both above 0");
    return kBadUsage;
  }
  options.udp = transport != nullptr && std::strcmp(transport, "udp") == 0;
  options.frac_bits = static_cast<uint32_t>(frac_bits);
  options.count = static_cast<uint64_t>(count);
  options.latency_ms = latency;
  options.max_document = static_cast<guint>(max_document);
  options.reconnect_max_s = reconnect_max;
  options.threads = threads;
  std::string why;
  if (!load_credentials(auth_file, options.credentials, why)) {
    say("%s: %s", name.c_str(), why.c_str());
    return kBadInput;
  }
  std::optional<libscene::Ring> sink_ring;
  if (ring != nullptr) {
    sink_ring = sink_ring_named(ring, slots, slot_bytes);
    if (!sink_ring) return kBadInput;
    options.ring = &*sink_ring;
  }
  catch_stop_signals();
  Receiver receiver(options);
  return receiver.run();
}

}  // namespace scenetool
