// scenetool subscribe rtsp://...: the command layer over the RTSP client of rtsp/client.hh. It
// reads the options, checks the URL, loads the credentials, and wires the frames to a ring, a
// listing, JSON lines or only a count.
#include <gst/gst.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "mqtt/ordered_pool.hh"
#include "rtsp/client.hh"
#include "tools/files.hh"
#include "tools/listing.hh"
#include "tools/ring.hh"
#include "tools/rtsp.hh"
#include "tools/rtsp_common.hh"
#include "tools/stop.hh"

namespace scenetool {
namespace {

using libscene::rtsp::ClientOptions;
using namespace rtsp;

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

// The options as the command line gives them, before they are checked.
struct SubscribeLine {
  gchar *const *ring, *const *auth_file, *const *image, *const *transport;
  gboolean dump = FALSE, as_json = FALSE;
  int frac_bits = 8, count = 0, latency = 200, max_document = 16 << 20, reconnect_max = 10;
  int slots = 256, slot_bytes = 1 << 18, threads = libscene::mqtt::default_threads();
};

void add_options(CommandLine &line, SubscribeLine &given) {
  given.ring = &line.text(
      "ring", "Publish every good scene into the frame ring NAME (made, or taken over)", "NAME");
  given.auth_file = &line.text("auth-file",
                               "Authenticate as USER:PASSWORD, the first line of FILE (default: "
                               "$SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, else none)",
                               "FILE", true);
  given.image = &line.text(
      "image", "Scenes in pixels of a W x H image (default: ONVIF's normalized coordinates)",
      "WxH");
  given.transport = &line.text(
      "transport", "RTP inside the RTSP connection (tcp, the default) or over udp", "tcp|udp");
  line.add("threads", G_OPTION_ARG_INT, &given.threads,
           "Threads reading the documents, in order all the same (default: the cores, up to 8)",
           "N");
  line.add("slots", G_OPTION_ARG_INT, &given.slots, "Slots of a new --ring (default 256)", "N");
  line.add("slot-bytes", G_OPTION_ARG_INT, &given.slot_bytes,
           "Area bytes of a slot of a new --ring (default 262144)", "B");
  line.add("dump", G_OPTION_ARG_NONE, &given.dump, "List every scene on stdout");
  line.add("json", G_OPTION_ARG_NONE, &given.as_json,
           "Write every scene as one JSON line on stdout");
  line.add("frac-bits", G_OPTION_ARG_INT, &given.frac_bits,
           "Fraction bits of the scenes (default 8)", "F");
  line.add("count", G_OPTION_ARG_INT, &given.count, "Exit after N good frames", "N");
  line.add("latency", G_OPTION_ARG_INT, &given.latency,
           "Milliseconds to wait for a late packet before a document counts as lost (default "
           "200)",
           "MS");
  line.add("max-document", G_OPTION_ARG_INT, &given.max_document,
           "Drop documents longer than this (default 16777216)", "BYTES");
  line.add("reconnect-max", G_OPTION_ARG_INT, &given.reconnect_max,
           "Longest wait in seconds before connecting again (default 10)", "S");
}

// The URL, when it is a plain rtsp://HOST[:PORT]/PATH; false (said) otherwise.
bool check_url(CommandLine &line, const char *url) {
  GstUri *uri = gst_uri_from_string(url);
  const bool plain = uri != nullptr && gst_uri_get_host(uri) != nullptr &&
                     g_ascii_strcasecmp(gst_uri_get_scheme(uri), "rtsp") == 0;
  const bool userinfo = uri != nullptr && gst_uri_get_userinfo(uri) != nullptr;
  if (uri != nullptr) gst_uri_unref(uri);
  if (!plain) {
    line.usage_error("the URL is not rtsp://HOST[:PORT]/PATH");
    return false;
  }
  if (userinfo) {
    line.usage_error(
        "the URL holds a user name or password, which every user of the machine can read "
        "on a command line: give them with --auth-file or the environment");
    return false;
  }
  return true;
}

// The checked options; false (said) for a bad one.
bool check_options(CommandLine &line, const SubscribeLine &given, ClientOptions &options) {
  if ((*given.ring != nullptr) + given.dump + given.as_json > 1) {
    line.usage_error("--ring, --dump and --json exclude each other");
    return false;
  }
  if (!line.in_range("frac-bits", given.frac_bits, 0, 31) ||
      !line.in_range("count", given.count, 0) || !line.in_range("latency", given.latency, 0) ||
      !line.in_range("max-document", given.max_document, 1) ||
      !line.in_range("reconnect-max", given.reconnect_max, 1, 3600) ||
      !line.in_range("threads", given.threads, 1, 64) ||
      !line.in_range("slots", given.slots, 1, 1 << 24) ||
      !line.in_range("slot-bytes", given.slot_bytes, 72, 1 << 30)) {
    return false;
  }
  const char *transport = *given.transport;
  if (transport != nullptr && std::strcmp(transport, "tcp") != 0 &&
      std::strcmp(transport, "udp") != 0) {
    line.usage_error("--transport takes tcp or udp");
    return false;
  }
  ImageSize image;
  if (*given.image != nullptr && !parse_image(*given.image, image)) {
    line.usage_error("--image takes WIDTHxHEIGHT, both above 0");
    return false;
  }
  options.width = image.width;
  options.height = image.height;
  options.udp = transport != nullptr && std::strcmp(transport, "udp") == 0;
  options.frac_bits = static_cast<uint32_t>(given.frac_bits);
  options.count = static_cast<uint64_t>(given.count);
  options.latency_ms = given.latency;
  options.max_document = static_cast<unsigned>(given.max_document);
  options.reconnect_max_s = given.reconnect_max;
  options.threads = given.threads;
  return true;
}

// Where the frames go: the ring, a listing or JSON lines on stdout, or nowhere (counted).
void wire_sink(const SubscribeLine &given, libscene::Ring *ring, ClientOptions &options) {
  if (ring != nullptr) {
    options.take = [ring](const libscene::Scene &scene) -> const char * {
      return ring->publish(scene) ? nullptr : "a frame larger than a slot of the ring";
    };
    return;
  }
  if (given.dump) {
    options.show = [](const libscene::Scene &scene) {
      return "frame\n" + listing(scene, Order::kList);
    };
  } else if (given.as_json) {
    options.show = [](const libscene::Scene &scene) { return compact_json(scene) + "\n"; };
  }
  options.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace

int run_rtsp_subscribe(const std::string &name, int argc, char **argv) {
  CommandLine line(name, kSubscribe);
  SubscribeLine given;
  add_options(line, given);
  if (!line.parse(argc, argv, 1)) return kBadUsage;
  if (!start_gstreamer()) {
    say("%s: the ONVIF metadata elements cannot be registered", name.c_str());
    return kBadInput;
  }
  ClientOptions options;
  options.url = argv[1];
  if (!check_url(line, argv[1]) || !check_options(line, given, options)) return kBadUsage;
  std::string why;
  if (!load_credentials(*given.auth_file, options.credentials, why)) {
    say("%s: %s", name.c_str(), why.c_str());
    return kBadInput;
  }
  std::optional<libscene::Ring> sink_ring;
  if (*given.ring != nullptr) {
    sink_ring = sink_ring_named(*given.ring, given.slots, given.slot_bytes);
    if (!sink_ring) return kBadInput;
  }
  wire_sink(given, sink_ring ? &*sink_ring : nullptr, options);
  options.stopping = stop_requested;
  catch_stop_signals();
  return libscene::rtsp::receive(options) ? kDone : kBadInput;
}

}  // namespace scenetool
