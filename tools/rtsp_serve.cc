// scenetool serve --rtsp: scenes as the ONVIF metadata track of an RTSP session, so that a
// video-management system reads a scene feed as it reads a camera. One media is shared by every
// client: a client gets each frame from the one it joined at. The frames go from the source into
// the media's appsrc, which never blocks: when its queue is full (the media cannot send as fast
// as frames come) the oldest are dropped, so neither the source nor the ring ever waits for a
// client. A client that stops reading is dropped (see Clients).
#include <gio/gio.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "mqtt/ordered_pool.hh"
#include "tools/files.hh"
#include "tools/input.hh"
#include "tools/ring.hh"
#include "tools/rtsp.hh"
#include "tools/rtsp_common.hh"
#include "tools/stop.hh"

namespace scenetool {
namespace {

using namespace rtsp;

// Frames that wait in the media to be sent: a quarter of a second of a busy feed at full speed.
constexpr guint64 kQueueBytes = 8u << 20;
// A frame time this far behind the pipeline's clock, or ahead of it, starts a new mapping of
// frame times to RTP times (a producer restarted, recorded files played again).
constexpr GstClockTime kMaxDrift = GST_SECOND;
// A longer pause between recorded frames is cut to this.
constexpr auto kMaxFilePause = std::chrono::seconds(10);

constexpr char kNoFrames[] =
    "<?xml version=\"1.0\"?><tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>";

struct ServeOptions {
  int port = 0;
  std::string path = "/scene";
  std::string bind = "127.0.0.1";
  std::string video;  // "", "test" or a file
  ImageSize image;
  int mtu = 1400;
  bool loop = false;
  std::optional<Credentials> credentials;
};

// Where the frames go: the appsrc of the media that plays now, if any.
class Feed {
 public:
  ~Feed() { attach(nullptr); }

  void attach(GstElement *appsrc) {
    std::lock_guard lock(mutex_);
    if (appsrc_ != nullptr) gst_object_unref(appsrc_);
    appsrc_ = appsrc;
    // A new media's clock starts again from zero.
    anchored_ = false;
    last_pts_ = 0;
  }
  void detach(GstElement *appsrc) {
    std::lock_guard lock(mutex_);
    if (appsrc_ != appsrc || appsrc_ == nullptr) return;
    gst_object_unref(appsrc_);
    appsrc_ = nullptr;
  }

  // The bytes of the documents queued so far.
  uint64_t fed() const { return fed_.load(); }

  // Whether a media plays (it has a clock only then).
  bool playing() {
    std::lock_guard lock(mutex_);
    return running_time().has_value();
  }

  // Queues one document for the clients; false when no media plays. The buffer's time, which
  // the payloader turns into the RTP timestamp, follows the frame times (milliseconds) from
  // the first frame on, kept within kMaxDrift of the clock and never going back.
  bool push(std::string_view document, uint64_t frame_ms) {
    std::lock_guard lock(mutex_);
    const auto now = running_time();
    if (!now) return false;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    if (anchored_ && frame_ms >= anchor_ms_ &&
        frame_ms - anchor_ms_ < G_MAXUINT64 / GST_MSECOND - anchor_pts_ / GST_MSECOND) {
      pts = anchor_pts_ + (frame_ms - anchor_ms_) * GST_MSECOND;
    }
    if (pts == GST_CLOCK_TIME_NONE || pts > *now || pts + kMaxDrift < *now || pts < last_pts_) {
      anchored_ = true;
      anchor_ms_ = frame_ms;
      anchor_pts_ = std::max(*now, last_pts_);
      pts = anchor_pts_;
    }
    last_pts_ = pts;
    fed_.fetch_add(document.size());
    GstBuffer *buffer = gst_buffer_new_memdup(document.data(), document.size());
    GST_BUFFER_PTS(buffer) = pts;
    return gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer) == GST_FLOW_OK;
  }

 private:
  std::optional<GstClockTime> running_time() {
    if (appsrc_ == nullptr) return std::nullopt;
    GstClock *clock = gst_element_get_clock(appsrc_);
    if (clock == nullptr) return std::nullopt;
    const GstClockTime now = gst_clock_get_time(clock);
    gst_object_unref(clock);
    const GstClockTime base = gst_element_get_base_time(appsrc_);
    return now > base ? now - base : 0;
  }

  std::mutex mutex_;
  std::atomic<uint64_t> fed_{0};
  GstElement *appsrc_ = nullptr;
  bool anchored_ = false;
  uint64_t anchor_ms_ = 0;
  GstClockTime anchor_pts_ = 0, last_pts_ = 0;
};

// Writes scenes as ONVIF documents, on several threads for a busy feed, and queues them in the
// order of the frames. What the object tree cannot hold is left out; a frame that cannot be
// written at all (it has no time) is left out and said once.
class Writer {
 public:
  Writer(Feed &feed, ImageSize image, int threads)
      : feed_(feed),
        image_(image),
        threads_(threads),
        pool_(
            threads, 4 * static_cast<size_t>(threads) + 16,
            [this](libscene::Scene &scene) { return write(scene); },
            [this](Written &written) { queue(written); }) {}

  void submit(libscene::Scene scene) { pool_.submit(std::move(scene), threads_ == 1); }
  void drain() { pool_.drain(); }

 private:
  struct Written {
    std::optional<std::string> document;
    uint64_t time = 0;
  };

  Written write(const libscene::Scene &scene) const {
    thread_local std::vector<char> buffer(1 << 16);
    Written written{std::nullopt, scene.time().value_or(0)};
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int32_t length =
          onvif_serialize(scene.get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                          image_.width, image_.height, ONVIF_SKIP_INEXPRESSIBLE);
      if (length < 0) break;
      if (static_cast<size_t>(length) < buffer.size()) {
        written.document.emplace(buffer.data(), static_cast<size_t>(length));
        break;
      }
      buffer.resize(static_cast<size_t>(length) + 1);
    }
    return written;
  }

  void queue(Written &written) {
    if (written.document) {
      feed_.push(*written.document, written.time);
    } else if (!refused_) {
      say("scenetool serve: a frame cannot be written as ONVIF (it has no time); such frames "
          "are left out");
      refused_ = true;
    }
  }

  Feed &feed_;
  ImageSize image_;
  int threads_ = 1;
  bool refused_ = false;  // only queue() touches it, one call at a time
  libscene::mqtt::OrderedPool<libscene::Scene, Written> pool_;  // last: its workers go first
};

// Every frame published into the ring from now on.
void feed_ring(libscene::Ring &ring, Writer &writer) {
  const auto status = ring.status();
  uint64_t cursor = status ? status->frames : 0;
  while (!stop_requested()) {
    if (!ring.wait(cursor, std::chrono::milliseconds(100))) continue;
    // Bounded by the frames that are there: each read moves the cursor on or ends the round.
    for (int frame = 0; frame < 1 << 16 && !stop_requested(); ++frame) {
      const uint64_t before = cursor;
      auto read = ring.read_next(cursor);
      if (!read) {
        if (cursor == before) break;
        continue;  // a damaged frame, skipped
      }
      writer.submit(std::move(read->scene));
    }
  }
  writer.drain();
}

// Sleeps up to pause, in steps that notice a stop.
bool pause_for(std::chrono::milliseconds pause) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (int step = 0; step < 100000 && !stop_requested(); ++step) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !stop_requested();
}

// The recorded scenes, paced by their times, once the first client plays; again and again with
// --loop.
void feed_files(Feed &feed, const std::vector<libscene::Scene> &scenes, Writer &writer, bool loop) {
  while (!feed.playing()) {
    if (!pause_for(std::chrono::milliseconds(50))) return;
  }
  do {
    std::optional<uint64_t> previous;
    for (const libscene::Scene &scene : scenes) {
      const uint64_t time = scene.time().value_or(0);
      if (previous && time > *previous) {
        const auto gap = std::min<uint64_t>(time - *previous, kMaxFilePause.count() * 1000);
        if (!pause_for(std::chrono::milliseconds(gap))) return;
      }
      previous = time;
      writer.submit(scene);
      if (stop_requested()) return;
    }
  } while (loop && pause_for(std::chrono::milliseconds(0)));
  say("scenetool serve: all %zu recorded frames sent", scenes.size());
}

std::string launch_line(const ServeOptions &options) {
  std::string line =
      "( appsrc name=scenes is-live=true format=time block=false leaky-type=downstream "
      "max-bytes=" +
      std::to_string(kQueueBytes) +
      " caps=application/x-onvif-metadata ! onvifmetapay name=pay0 pt=96 mtu=" +
      std::to_string(options.mtu);
  // Motion JPEG: every Debian GStreamer has its encoder, and any client decodes it. The file's
  // name is set on the element, never written into this line.
  if (options.video == "test") {
    line +=
        " videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=640,"
        "height=360,framerate=30/1 ! jpegenc ! rtpjpegpay name=pay1 pt=26";
  } else if (!options.video.empty()) {
    line +=
        " filesrc name=videofile ! decodebin ! videoconvert ! video/x-raw,format=I420 ! jpegenc ! "
        "rtpjpegpay name=pay1 pt=26";
  }
  return line + " )";
}

std::string peer_of(GstRTSPClient *client) {
  GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
  const char *ip = connection != nullptr ? gst_rtsp_connection_get_ip(connection) : nullptr;
  return ip != nullptr ? ip : "?";
}

// The clients, watched for one that does not keep up. gst-rtsp-server keeps what a client over
// TCP does not take in a queue without bound, so such a client would grow the server's memory by
// the feed; it is closed (it may connect again) when, with data waiting in its socket,
// - it acknowledged nothing for kStoppedSamples samples (a stopped or vanished client), or
// - for kSlowSamples samples its socket stayed backed up and it acknowledged less than half of
//   the bytes the feed brought meanwhile (a client that reads, but more slowly than frames come).
// A client that keeps up drains its socket and acknowledges what comes. Over UDP nothing waits
// for a client.
class Clients {
 public:
  static constexpr auto kSampleEvery = std::chrono::milliseconds(250);
  static constexpr int kStoppedSamples = 8;  // 2 seconds
  static constexpr int kSlowSamples = 20;    // 5 seconds

  ~Clients() {
    std::lock_guard lock(mutex_);
    for (auto &[client, watched] : clients_) g_object_unref(client);
  }

  void add(GstRTSPClient *client) {
    std::lock_guard lock(mutex_);
    clients_.emplace(GST_RTSP_CLIENT(g_object_ref(client)), Watched{peer_of(client)});
  }
  // From the client's own thread.
  void remove(GstRTSPClient *client) {
    std::lock_guard lock(mutex_);
    auto found = clients_.find(client);
    if (found == clients_.end()) return;
    say("scenetool serve: a client at %s left", found->second.peer.c_str());
    g_object_unref(found->first);
    clients_.erase(found);
  }

  // fed: the bytes the feed has brought so far.
  void sample(uint64_t fed) {
    std::vector<GstRTSPClient *> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto &[client, watched] : clients_) {
        const char *why = judge(client, watched, fed);
        if (why == nullptr) continue;
        say("scenetool serve: a client at %s %s; it is dropped", watched.peer.c_str(), why);
        dropped.push_back(GST_RTSP_CLIENT(g_object_ref(client)));
      }
    }
    for (GstRTSPClient *client : dropped) {
      gst_rtsp_client_close(client);
      g_object_unref(client);
    }
  }

 private:
  struct Watched {
    std::string peer;
    uint64_t acked = 0;  // bytes the client acknowledged, at the last sample
    int stopped = 0;     // samples in a row with data waiting and nothing acknowledged
    int slow = 0;        // samples in a row with the socket backed up
    uint64_t slow_acked = 0, slow_fed = 0;  // at the first of them
    bool dropped = false;
  };

  // Why the client is to be dropped, or nullptr.
  static const char *judge(GstRTSPClient *client, Watched &watched, uint64_t fed) {
    if (watched.dropped) return nullptr;
    GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
    GSocket *socket =
        connection != nullptr ? gst_rtsp_connection_get_write_socket(connection) : nullptr;
    if (socket == nullptr) return nullptr;
    const int fd = g_socket_get_fd(socket);
    int unsent = 0, capacity = 0;
    socklen_t length = sizeof capacity;
    tcp_info info{};
    socklen_t info_length = sizeof info;
    if (ioctl(fd, SIOCOUTQ, &unsent) != 0 ||
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &capacity, &length) != 0 ||
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &info_length) != 0) {
      return nullptr;
    }
    const uint64_t acked = info.tcpi_bytes_acked;
    watched.stopped = unsent > 0 && acked == watched.acked ? watched.stopped + 1 : 0;
    watched.acked = acked;
    // The kernel reports twice the size it was given, and takes that much.
    if (capacity > 0 && unsent >= capacity / 2) {
      if (watched.slow++ == 0) {
        watched.slow_acked = acked;
        watched.slow_fed = fed;
      }
    } else {
      watched.slow = 0;
    }
    const char *why = nullptr;
    if (watched.stopped >= kStoppedSamples) {
      why = "stopped taking frames";
    } else if (watched.slow >= kSlowSamples) {
      if (2 * (acked - watched.slow_acked) < fed - watched.slow_fed) {
        why = "takes frames more slowly than they come";
      } else {
        watched.slow = 0;  // it keeps up: judged afresh
      }
    }
    watched.dropped = why != nullptr;
    return why;
  }

  std::mutex mutex_;
  std::map<GstRTSPClient *, Watched> clients_;
};

struct Server {
  Feed feed;
  Clients clients;
  std::string video_file;
};

void on_unprepared(GstRTSPMedia *media, gpointer data) {
  GstElement *bin = gst_rtsp_media_get_element(media);
  GstElement *appsrc = gst_bin_get_by_name(GST_BIN(bin), "scenes");
  if (appsrc != nullptr) {
    static_cast<Server *>(data)->feed.detach(appsrc);
    gst_object_unref(appsrc);
  }
  gst_object_unref(bin);
}

void on_media_configure(GstRTSPMediaFactory *, GstRTSPMedia *media, gpointer data) {
  auto *server = static_cast<Server *>(data);
  GstElement *bin = gst_rtsp_media_get_element(media);
  if (GstElement *file = gst_bin_get_by_name(GST_BIN(bin), "videofile")) {
    g_object_set(file, "location", server->video_file.c_str(), nullptr);
    gst_object_unref(file);
  }
  GstElement *appsrc = gst_bin_get_by_name(GST_BIN(bin), "scenes");
  // The media answers its first client once every track has carried data; a ring may stay
  // quiet for long, so a document without frames goes first.
  gst_app_src_push_buffer(GST_APP_SRC(appsrc), gst_buffer_new_memdup(kNoFrames, strlen(kNoFrames)));
  server->feed.attach(appsrc);
  gst_object_unref(bin);
  g_signal_connect(media, "unprepared", G_CALLBACK(on_unprepared), data);
}

void on_play(GstRTSPClient *client, GstRTSPContext *context, gpointer) {
  const char *path = context->uri != nullptr ? context->uri->abspath : nullptr;
  say("scenetool serve: a client at %s plays %s", peer_of(client).c_str(),
      path != nullptr ? path : "?");
}

void on_closed(GstRTSPClient *client, gpointer clients) {
  static_cast<Clients *>(clients)->remove(client);
}

void on_client(GstRTSPServer *, GstRTSPClient *client, gpointer clients) {
  // Frames go out as many small interleaved messages: without this each would wait for the
  // client's acknowledgement of the one before.
  GstRTSPConnection *connection = gst_rtsp_client_get_connection(client);
  if (GSocket *socket =
          connection != nullptr ? gst_rtsp_connection_get_write_socket(connection) : nullptr) {
    g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
  }
  static_cast<Clients *>(clients)->add(client);
  g_signal_connect(client, "play-request", G_CALLBACK(on_play), nullptr);
  g_signal_connect(client, "closed", G_CALLBACK(on_closed), clients);
}

gboolean on_sample(gpointer data) {
  auto *server = static_cast<Server *>(data);
  server->clients.sample(server->feed.fed());
  return G_SOURCE_CONTINUE;
}

gboolean on_tick(gpointer loop) {
  if (stop_requested()) g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

gboolean on_cleanup(gpointer pool) {
  gst_rtsp_session_pool_cleanup(static_cast<GstRTSPSessionPool *>(pool));
  return G_SOURCE_CONTINUE;
}

template <class T>
struct Unref {
  void operator()(T *object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

// Serves until a stop signal; the exit code.
int serve(const ServeOptions &options, const std::function<void(Feed &)> &feed) {
  Server state;
  state.video_file = options.video != "test" ? options.video : "";
  Owned<GstRTSPServer> server(gst_rtsp_server_new());
  gst_rtsp_server_set_address(server.get(), options.bind.c_str());
  gst_rtsp_server_set_service(server.get(), std::to_string(options.port).c_str());

  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch_line(options).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &state);
  if (options.credentials) {
    Owned<GstRTSPAuth> auth(gst_rtsp_auth_new());
    gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_DIGEST);
    gst_rtsp_auth_set_realm(auth.get(), "scenetool");
    GstRTSPToken *token =
        gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
    gst_rtsp_auth_add_digest(auth.get(), options.credentials->user.c_str(),
                             options.credentials->password.c_str(), token);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server.get(), auth.get());
    gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                    G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                    G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  Owned<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server.get()));
  gst_rtsp_mount_points_add_factory(mounts.get(), options.path.c_str(), factory);
  g_signal_connect(server.get(), "client-connected", G_CALLBACK(on_client), &state.clients);

  GError *error = nullptr;
  GSource *source = gst_rtsp_server_create_source(server.get(), nullptr, &error);
  if (source == nullptr) {
    say("scenetool serve: cannot listen on %s port %d: %s", options.bind.c_str(), options.port,
        error != nullptr ? error->message : "unknown reason");
    g_clear_error(&error);
    return kBadInput;
  }
  g_source_attach(source, nullptr);
  const bool ipv6 = options.bind.find(':') != std::string::npos;
  say("scenetool serve: rtsp://%s%s%s:%d%s", ipv6 ? "[" : "", options.bind.c_str(), ipv6 ? "]" : "",
      gst_rtsp_server_get_bound_port(server.get()), options.path.c_str());

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  const guint tick = g_timeout_add(100, on_tick, loop);
  Owned<GstRTSPSessionPool> pool(gst_rtsp_server_get_session_pool(server.get()));
  const guint cleanup = g_timeout_add_seconds(2, on_cleanup, pool.get());
  const guint sample = g_timeout_add(Clients::kSampleEvery.count(), on_sample, &state);
  std::thread feeder([&] { feed(state.feed); });
  g_main_loop_run(loop);
  feeder.join();
  g_source_remove(sample);
  g_source_remove(cleanup);
  g_source_remove(tick);
  g_source_destroy(source);
  g_source_unref(source);
  g_main_loop_unref(loop);
  state.feed.attach(nullptr);
  return kDone;
}

// PORT or PORT/PATH.
bool parse_where(std::string_view where, ServeOptions &options) {
  const size_t slash = where.find('/');
  const std::string_view port = where.substr(0, slash);
  int value = -1;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (error != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
    return false;
  }
  options.port = value;
  if (slash == std::string_view::npos) return true;
  const std::string_view path = where.substr(slash);
  // A path of plain URL characters, so that the mount point is the one a client names.
  constexpr std::string_view kAllowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~/";
  if (path.size() < 2 || path.find_first_not_of(kAllowed) != std::string_view::npos) return false;
  options.path = path;
  return true;
}

}  // namespace

int run_serve(CommandLine &line, int argc, char **argv) {
  gchar *const &where = line.text(
      "rtsp", "Serve on this port (0: any free one), under PATH (default /scene)", "PORT[/PATH]");
  gchar *const &bind = line.text(
      "bind", "Listen on this address (default 127.0.0.1; 0.0.0.0 or :: for every interface)",
      "ADDR");
  gchar *const &auth_file =
      line.text("auth-file",
                "Require RTSP digest authentication as USER:PASSWORD, the first line of FILE "
                "(default: $SCENETOOL_RTSP_USER and $SCENETOOL_RTSP_PASSWORD, else none)",
                "FILE", true);
  gchar *const &video = line.text(
      "video", "Add a video track on the same clock: a test pattern, or FILE sent as Motion JPEG",
      "test|FILE", true);
  gchar *const &image = line.text(
      "image", "The scenes count pixels of a W x H image (ONVIF gets normalized coordinates)",
      "WxH");
  int mtu = 1400, threads = libscene::mqtt::default_threads();
  FracBitsOption frac_bits;
  gboolean loop = FALSE;
  line.add("threads", G_OPTION_ARG_INT, &threads,
           "Threads writing the documents, in order all the same (default: the cores, up to 8)",
           "N");
  line.add("mtu", G_OPTION_ARG_INT, &mtu, "Largest RTP packet in bytes (default 1400)", "N");
  frac_bits.add_to(line);
  line.add("loop", G_OPTION_ARG_NONE, &loop, "Play recorded files again and again");
  if (!line.parse(argc, argv, 0, INT_MAX)) return kBadUsage;
  ServeOptions options;
  if (where == nullptr) {
    line.usage_error("--rtsp PORT[/PATH] is required");
    return kBadUsage;
  }
  if (!parse_where(where, options)) {
    line.usage_error("--rtsp takes PORT (0 to 65535) or PORT/PATH with a plain URL path");
    return kBadUsage;
  }
  if (bind != nullptr) {
    GInetAddress *address = g_inet_address_new_from_string(bind);
    if (address == nullptr) {
      line.usage_error("--bind takes an IP address");
      return kBadUsage;
    }
    g_object_unref(address);
    options.bind = bind;
  }
  if (image != nullptr && !parse_image(image, options.image)) {
    line.usage_error("--image takes WIDTHxHEIGHT, both above 0");
    return kBadUsage;
  }
  if (!line.in_range("mtu", mtu, 64, 65000) || !frac_bits.check(line) ||
      !line.in_range("threads", threads, 1, 64)) {
    return kBadUsage;
  }
  options.mtu = mtu;
  options.loop = loop;
  if (video != nullptr) options.video = video;
  if (argc < 2) {
    line.usage_error("missing SOURCE");
    return kBadUsage;
  }
  std::string why;
  if (!load_credentials(auth_file, options.credentials, why)) {
    say("scenetool serve: %s", why.c_str());
    return kBadInput;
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
    return kBadInput;
  }

  // A plain shared-memory name is a ring; anything else is a file ("./cam0" for a file there).
  const std::string_view first = argv[1];
  const bool ring_source = argc == 2 && first.size() > 1 && first[0] == '/' &&
                           first.find('/', 1) == std::string_view::npos;
  catch_stop_signals();
  if (ring_source) {
    auto ring = libscene::Ring::open(argv[1]);
    if (!ring) {
      report(std::string("ring ") + argv[1],
             "cannot be opened (none of that name, no permission, or not a ring)");
      return kBadInput;
    }
    return serve(options, [&](Feed &feed) {
      Writer writer(feed, options.image, threads);
      feed_ring(*ring, writer);
    });
  }
  std::vector<libscene::Scene> scenes;
  for (int i = 1; i < argc; ++i) {
    auto bytes = read_file(argv[i], kDefaultMaxBytes);
    if (!bytes) return kBadInput;
    auto frames = load_scenes(shown_name(argv[i]), *bytes, detect_form(*bytes), frac_bits.value,
                              options.image);
    if (!frames) return kBadInput;
    for (libscene::Scene &frame : *frames) scenes.push_back(std::move(frame));
  }
  return serve(options, [&](Feed &feed) {
    Writer writer(feed, options.image, 1);
    feed_files(feed, scenes, writer, options.loop);
    writer.drain();
  });
}

}  // namespace scenetool
