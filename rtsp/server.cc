// The RTSP server. The frames go from the source into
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
#include <chrono>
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

#include "rtsp/server.hh"

#include "libscene/onvif.h"
#include "mqtt/ordered_pool.hh"

namespace libscene::rtsp {
namespace {

bool stopping(const ServerOptions &options) {
  return options.stopping != nullptr && options.stopping();
}

// Frames that wait in the media to be sent: a quarter of a second of a busy feed at full speed.
constexpr guint64 kQueueBytes = 8u << 20;
// A frame time this far behind the pipeline's clock, or ahead of it, starts a new mapping of
// frame times to RTP times (a producer restarted, recorded files played again).
constexpr GstClockTime kMaxDrift = GST_SECOND;
// A longer pause between recorded frames is cut to this.
constexpr auto kMaxFilePause = std::chrono::seconds(10);

constexpr char kNoFrames[] =
    "<?xml version=\"1.0\"?><tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>";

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
  Writer(Feed &feed, const ServerOptions &options, int threads)
      : feed_(feed),
        options_(options),
        threads_(threads),
        pool_(
            threads, 4 * static_cast<size_t>(threads) + 16,
            [this](Scene &scene) { return write(scene); },
            [this](Written &written) { queue(written); }) {}

  void submit(Scene scene) { pool_.submit(std::move(scene), threads_ == 1); }
  void drain() { pool_.drain(); }
  const ServerOptions &options() const { return options_; }

 private:
  struct Written {
    std::optional<std::string> document;
    uint64_t time = 0;
  };

  Written write(const Scene &scene) const {
    thread_local std::vector<char> buffer(1 << 16);
    Written written{std::nullopt, scene.time().value_or(0)};
    for (int attempt = 0; attempt < 2; ++attempt) {
      const int32_t length =
          onvif_serialize(scene.get(), buffer.data(), static_cast<uint32_t>(buffer.size()),
                          options_.width, options_.height, ONVIF_SKIP_INEXPRESSIBLE);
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
      say("%s: a frame cannot be written as ONVIF (it has no time); such frames are left out",
          options_.who.c_str());
      refused_ = true;
    }
  }

  Feed &feed_;
  const ServerOptions &options_;
  int threads_ = 1;
  bool refused_ = false;                    // only queue() touches it, one call at a time
  mqtt::OrderedPool<Scene, Written> pool_;  // last: its workers go first
};

// Every frame published into the ring from now on.
void feed_ring(Ring &ring, Writer &writer) {
  const auto status = ring.status();
  uint64_t cursor = status ? status->frames : 0;
  const ServerOptions &options = writer.options();
  while (!stopping(options)) {
    if (!ring.wait(cursor, std::chrono::milliseconds(100))) continue;
    // Bounded by the frames that are there: each read moves the cursor on or ends the round.
    for (int frame = 0; frame < 1 << 16 && !stopping(options); ++frame) {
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
bool pause_for(std::chrono::milliseconds pause, const ServerOptions &options) {
  const auto until = std::chrono::steady_clock::now() + pause;
  for (int step = 0; step < 100000 && !stopping(options); ++step) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::milliseconds(0)) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
  }
  return !stopping(options);
}

// The recorded scenes, paced by their times, once the first client plays; again and again with
// --loop.
void feed_files(Feed &feed, const std::vector<Scene> &scenes, Writer &writer) {
  const ServerOptions &options = writer.options();
  while (!feed.playing()) {
    if (!pause_for(std::chrono::milliseconds(50), options)) return;
  }
  do {
    std::optional<uint64_t> previous;
    for (const Scene &scene : scenes) {
      const uint64_t time = scene.time().value_or(0);
      if (previous && time > *previous) {
        const auto gap = std::min<uint64_t>(time - *previous, kMaxFilePause.count() * 1000);
        if (!pause_for(std::chrono::milliseconds(gap), options)) return;
      }
      previous = time;
      writer.submit(scene);
      if (stopping(options)) return;
    }
  } while (options.loop && pause_for(std::chrono::milliseconds(0), options));
  say("%s: all %zu recorded frames sent", options.who.c_str(), scenes.size());
}

std::string launch_line(const ServerOptions &options) {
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

  explicit Clients(std::string who) : who_(std::move(who)) {}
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
    say("%s: a client at %s left", who_.c_str(), found->second.peer.c_str());
    g_object_unref(found->first);
    clients_.erase(found);
  }

  // fed: the bytes the feed has brought so far.
  const std::string &who() const { return who_; }

  void sample(uint64_t fed) {
    std::vector<GstRTSPClient *> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto &[client, watched] : clients_) {
        const char *why = judge(client, watched, fed);
        if (why == nullptr) continue;
        say("%s: a client at %s %s; it is dropped", who_.c_str(), watched.peer.c_str(), why);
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

  const std::string who_;
  std::mutex mutex_;
  std::map<GstRTSPClient *, Watched> clients_;
};

struct Server {
  explicit Server(const ServerOptions &options)
      : options(options),
        clients(options.who),
        video_file(options.video != "test" ? options.video : "") {}
  const ServerOptions &options;
  Feed feed;
  Clients clients;
  std::string video_file;
  GMainLoop *loop = nullptr;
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

void on_play(GstRTSPClient *client, GstRTSPContext *context, gpointer clients) {
  const char *path = context->uri != nullptr ? context->uri->abspath : nullptr;
  say("%s: a client at %s plays %s", static_cast<Clients *>(clients)->who().c_str(),
      peer_of(client).c_str(), path != nullptr ? path : "?");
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
  g_signal_connect(client, "play-request", G_CALLBACK(on_play), clients);
  g_signal_connect(client, "closed", G_CALLBACK(on_closed), clients);
}

gboolean on_sample(gpointer data) {
  auto *server = static_cast<Server *>(data);
  server->clients.sample(server->feed.fed());
  return G_SOURCE_CONTINUE;
}

gboolean on_tick(gpointer data) {
  auto *server = static_cast<Server *>(data);
  if (stopping(server->options)) g_main_loop_quit(server->loop);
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

// Digest authentication as the one user, who may see and make the media.
void require_auth(GstRTSPServer *server, GstRTSPMediaFactory *factory,
                  const Credentials &credentials) {
  Owned<GstRTSPAuth> auth(gst_rtsp_auth_new());
  gst_rtsp_auth_set_supported_methods(auth.get(), GST_RTSP_AUTH_DIGEST);
  gst_rtsp_auth_set_realm(auth.get(), "scenetool");
  GstRTSPToken *token =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", nullptr);
  gst_rtsp_auth_add_digest(auth.get(), credentials.user.c_str(), credentials.password.c_str(),
                           token);
  gst_rtsp_token_unref(token);
  gst_rtsp_server_set_auth(server, auth.get());
  gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                  G_TYPE_BOOLEAN, TRUE, nullptr);
}

// Serves until a stop; false when it cannot listen.
bool serve(const ServerOptions &options, const std::function<void(Feed &)> &feed) {
  Server state(options);
  Owned<GstRTSPServer> server(gst_rtsp_server_new());
  gst_rtsp_server_set_address(server.get(), options.bind.c_str());
  gst_rtsp_server_set_service(server.get(), std::to_string(options.port).c_str());

  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch_line(options).c_str());
  gst_rtsp_media_factory_set_shared(factory, TRUE);
  g_signal_connect(factory, "media-configure", G_CALLBACK(on_media_configure), &state);
  if (options.credentials) require_auth(server.get(), factory, *options.credentials);
  Owned<GstRTSPMountPoints> mounts(gst_rtsp_server_get_mount_points(server.get()));
  gst_rtsp_mount_points_add_factory(mounts.get(), options.path.c_str(), factory);
  g_signal_connect(server.get(), "client-connected", G_CALLBACK(on_client), &state.clients);

  GError *error = nullptr;
  GSource *source = gst_rtsp_server_create_source(server.get(), nullptr, &error);
  if (source == nullptr) {
    say("%s: cannot listen on %s port %d: %s", options.who.c_str(), options.bind.c_str(),
        options.port, error != nullptr ? error->message : "unknown reason");
    g_clear_error(&error);
    return false;
  }
  g_source_attach(source, nullptr);
  const bool ipv6 = options.bind.find(':') != std::string::npos;
  say("%s: rtsp://%s%s%s:%d%s", options.who.c_str(), ipv6 ? "[" : "", options.bind.c_str(),
      ipv6 ? "]" : "", gst_rtsp_server_get_bound_port(server.get()), options.path.c_str());

  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  state.loop = loop;
  const guint tick = g_timeout_add(100, on_tick, &state);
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
  return true;
}

}  // namespace

bool serve_ring(const ServerOptions &options, Ring &ring) {
  return serve(options, [&](Feed &feed) {
    Writer writer(feed, options, options.threads);
    feed_ring(ring, writer);
  });
}

bool serve_scenes(const ServerOptions &options, const std::vector<Scene> &scenes) {
  return serve(options, [&](Feed &feed) {
    Writer writer(feed, options, 1);
    feed_files(feed, scenes, writer);
    writer.drain();
  });
}

}  // namespace libscene::rtsp
