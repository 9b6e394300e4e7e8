// scenetool serve --rtsp: the command layer over the RTSP server of rtsp/server.hh. It reads the
// options, checks them, loads the credentials and the recorded scenes or opens the ring, and
// hands them to the server.
#include <gio/gio.h>

#include <charconv>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "mqtt/ordered_pool.hh"
#include "rtsp/server.hh"
#include "tools/files.hh"
#include "tools/input.hh"
#include "tools/rtsp.hh"
#include "tools/rtsp_common.hh"
#include "tools/stop.hh"

namespace scenetool {
namespace {

using libscene::rtsp::ServerOptions;
using namespace rtsp;

// The options as the command line gives them, before they are checked.
struct ServeLine {
  // Addresses of the text slots inside the CommandLine, not the texts themselves: the slots are
  // filled by parse, after these pointers were taken. A slot that is still null means that the
  // option was not given.
  gchar *const *where, *const *bind, *const *auth_file, *const *video, *const *image;
  int mtu = 1400, threads = libscene::mqtt::default_threads();
  FracBitsOption frac_bits;
  gboolean loop = FALSE;
};

// Registers addresses of members of given, so given must stay where it is until parse has run, and
// its values count only after that.
void add_options(CommandLine &line, ServeLine &given) {
  given.where = &line.text(
      "rtsp", "Serve on this port (0: any free one), under PATH (default /scene)", "PORT[/PATH]");
  given.bind = &line.text(
      "bind", "Listen on this address (default 127.0.0.1; 0.0.0.0 or :: for every interface)",
      "ADDR");
  given.auth_file =
      &line.text("auth-file",
                 "Require RTSP digest authentication as USER:PASSWORD, the first line of FILE "
                 "(default: $SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, else none)",
                 "FILE", true);
  given.video = &line.text(
      "video", "Add a video track on the same clock: a test pattern, or FILE sent as Motion JPEG",
      "test|FILE", true);
  given.image = &line.text(
      "image", "The scenes count pixels of a W x H image (ONVIF gets normalized coordinates)",
      "WxH");
  line.add("threads", G_OPTION_ARG_INT, &given.threads,
           "Threads writing the documents, in order all the same (default: the cores, up to 8)",
           "N");
  line.add("mtu", G_OPTION_ARG_INT, &given.mtu, "Largest RTP packet in bytes (default 1400)", "N");
  given.frac_bits.add_to(line);
  line.add("loop", G_OPTION_ARG_NONE, &given.loop, "Play recorded files again and again");
}

// PORT or PORT/PATH.
bool parse_where(std::string_view where, ServerOptions &options) {
  // "8554/cam/1" splits at the first slash into port 8554 and path "/cam/1"; the path keeps its
  // leading slash. Without a slash the whole text is the port and options.path keeps its default.
  const size_t slash = where.find('/');
  const std::string_view port = where.substr(0, slash);
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The end pointer must reach the end of the port text, which refuses "80x"; an empty port
  // already fails in from_chars. A minus sign is parsed as a number and caught by the range test.
  if (error != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return false;
  }
  options.port = value;
  if (slash == std::string_view::npos) return true;
  const std::string_view path = where.substr(slash);
  // A path of plain URL characters, so that the mount point is the one a client names.
  constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/";
  // A lone "/" is refused, as "8554/" names no path.
  if (path.size() < 2 || path.find_first_not_of(kAllowed) != std::string_view::npos) return false;
  options.path = path;
  return true;
}

// The checked options; false (said) for a bad one.
bool check_options(CommandLine &line, ServeLine &given, ServerOptions &options) {
  if (*given.where == nullptr) {
    line.usage_error("--rtsp PORT[/PATH] is required");
    return false;
  }
  if (!parse_where(*given.where, options)) {
    line.usage_error("--rtsp takes PORT (0 to 65535) or PORT/PATH with a plain URL path");
    return false;
  }
  if (*given.bind != nullptr) {
    // The address is parsed just to test it, and the text is what gets passed on. Host names such
    // as "localhost" do not parse and are refused.
    GInetAddress *address = g_inet_address_new_from_string(*given.bind);
    if (address == nullptr) {
      line.usage_error("--bind takes an IP address");
      return false;
    }
    g_object_unref(address);
    options.bind = *given.bind;
  }
  // Without --image the size keeps its defaults, and these are copied into the options below just
  // as a given size would be.
  ImageSize image;
  if (*given.image != nullptr && !parse_image(*given.image, image)) {
    line.usage_error("--image takes WIDTHxHEIGHT, both above 0");
    return false;
  }
  // These checks print their own message, so nothing more is said here.
  if (!line.in_range("mtu", given.mtu, 64, 65000) || !given.frac_bits.check(line) ||
      !line.in_range("threads", given.threads, 1, 64)) {
    return false;
  }
  options.width = image.width;
  options.height = image.height;
  options.mtu = given.mtu;
  options.threads = given.threads;
  options.loop = given.loop;
  if (*given.video != nullptr) options.video = *given.video;
  return true;
}

// The credentials, a warning for a server open to others without them, and GStreamer; false
// (said) when one fails.
bool prepare(const char *auth_file, ServerOptions &options) {
  std::string why;
  if (!load_credentials(auth_file, options.credentials, why)) {
    say("scenetool serve: %s", why.c_str());
    return false;
  }
  if (!options.credentials) {
    GInetAddress *address = g_inet_address_new_from_string(options.bind.c_str());
    if (address != nullptr && !g_inet_address_get_is_loopback(address)) {
      say("scenetool serve: listening on %s without authentication: whoever reaches it gets the "
          "scenes (--auth-file)",
          options.bind.c_str());
    }
    if (address != nullptr) g_object_unref(address);
  }
  if (!start_gstreamer()) {
    say("scenetool serve: the ONVIF metadata elements cannot be registered");
    return false;
  }
  return true;
}

// Every frame of the ring NAME.
int serve_ring_named(const ServerOptions &options, const char *name) {
  auto ring = libscene::Ring::open(name);
  if (!ring) {
    report(std::string("ring ") + name,
           "cannot be opened (none of that name, no permission, or not a ring)");
    return kBadInput;
  }
  return libscene::rtsp::serve_ring(options, *ring) ? kDone : kBadInput;
}

// The frames of the recorded files.
int serve_files(const ServerOptions &options, FracBits frac_bits, int argc, char **argv) {
  const ImageSize image{options.width, options.height};
  std::vector<libscene::Scene> scenes;
  for (int i = 1; i < argc; ++i) {
    auto bytes = read_file(argv[i], kDefaultMaxBytes);
    if (!bytes) return kBadInput;
    // The form is detected from the content of each file, so XML, ONVIF and area files can be
    // mixed in one call.
    auto frames = load_scenes(shown_name(argv[i]), *bytes, detect_form(*bytes), frac_bits, image);
    if (!frames) return kBadInput;
    for (libscene::Scene &frame : *frames) scenes.push_back(std::move(frame));
  }
  return libscene::rtsp::serve_scenes(options, scenes) ? kDone : kBadInput;
}

}  // namespace

// Goes from cheap checks to costly ones: options, operands, credentials and GStreamer, then the
// source. Usage errors return kBadUsage, everything from prepare on returns kBadInput when it
// fails.
int run_serve(CommandLine &line, int argc, char **argv) {
  ServeLine given;
  add_options(line, given);
  // The minimum is 0 operands, so a missing or wrong option is reported ahead of the missing
  // SOURCE, which is tested further down.
  if (!line.parse(argc, argv, 0, INT_MAX)) return kBadUsage;
  ServerOptions options;
  if (!check_options(line, given, options)) return kBadUsage;
  if (argc < 2) {
    line.usage_error("missing SOURCE");
    return kBadUsage;
  }
  if (!prepare(*given.auth_file, options)) return kBadInput;
  // The server gets the function itself and can ask it while running whether to stop, which is how
  // SIGINT and SIGTERM reach it.
  options.stopping = stop_requested;

  // A plain shared-memory name is a ring; anything else is a file ("./cam0" for a file there).
  const std::string_view first = argv[1];
  // "/cam0" alone is a ring. "/tmp/cam0" has a second slash and is a file, and so is "cam0"
  // without a slash. With two or more sources all of them are files, even one written like
  // "/cam0".
  const bool ring_source = argc == 2 && first.size() > 1 && first[0] == '/' &&
                           first.find('/', 1) == std::string_view::npos;
  // Installed before either kind of serving begins, so a signal during the loading of files is
  // also seen as a request to stop.
  catch_stop_signals();
  if (ring_source) return serve_ring_named(options, argv[1]);
  return serve_files(options, given.frac_bits.value, argc, argv);
}

}  // namespace scenetool
