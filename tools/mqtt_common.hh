// What scenetool publish and scenetool subscribe share: the broker options, the connection with
// its reconnection, how a payload names its format, the frame tag, counters and signals.
#pragma once

#include <glib.h>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scenetool::mqtt {

// ---- Payloads --------------------------------------------------------------------------------

enum class Format {
  kXml,
  kArea,
  kOnvif
};

std::optional<Format> format_named(std::string_view name);
std::string_view format_name(Format format);

// What a message says of its payload: through its MQTT 5 content type, or for MQTT 3.1.1 the
// last level of its topic.
struct PayloadKind {
  Format format = Format::kXml;
  std::optional<uint32_t> frac_bits;  // of XML or ONVIF, when the content type names them
  bool foreign_order = false;         // an area written on a machine of the other byte order
};

// "application/vnd.libscene.scene+xml; frac-bits=8", "application/vnd.libscene.area;
// byte-order=little", "application/vnd.onvif.metadata+xml; frac-bits=8".
std::string content_type(Format format, uint32_t frac_bits);
std::optional<PayloadKind> parse_content_type(std::string_view type);

// The topic level that names the format under MQTT 3.1.1: "xml", "area-le" or "area-be",
// "onvif".
std::string_view topic_suffix(Format format);
std::optional<PayloadKind> kind_from_topic(std::string_view topic);

// The last level of a topic ("cam/1/status": "status").
std::string_view last_level(std::string_view topic);

// Carried by every frame under MQTT 5 as the user property "frame": which publisher run sent it,
// its number within that run, and when the frame entered the publisher (microseconds since the
// epoch), for the subscriber's latency and for dropping repeated deliveries.
struct FrameTag {
  uint64_t instance = 0;
  uint64_t sequence = 0;
  int64_t entered_us = 0;
};
constexpr char kTagName[] = "frame";
std::string tag_text(const FrameTag &tag);
std::optional<FrameTag> parse_tag(std::string_view text);

// The status topic's payloads: a publisher marks its topic "online" when it connects, and
// "offline" when it leaves (or, as its last will, when the broker loses it).
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr char kStatusLevel[] = "status";

int64_t now_us();

// ---- Options ---------------------------------------------------------------------------------

// The connection options of both commands, as the user gave them.
struct ConnectionOptions {
  gchar *broker = nullptr;
  gchar *topic = nullptr;
  int qos = 1;
  gchar *client_id = nullptr;
  int keepalive = 60;
  gchar *cafile = nullptr;
  gchar *cert = nullptr;
  gchar *key = nullptr;
  gchar *username = nullptr;
  gchar *password_file = nullptr;
  gchar *protocol = nullptr;
  int reconnect_max = 30;
  int session_expiry = 3600;
  gboolean stats = FALSE;
  ~ConnectionOptions();
};

// The connection, checked and ready to use.
struct Settings {
  std::string host;
  int port = 1883;
  std::string topic;  // a topic name (publish) or filter (subscribe)
  int qos = 1;
  std::string client_id;  // never empty: one is made up when the user gave none
  int keepalive = 60;
  int protocol = MQTT_PROTOCOL_V5;
  std::string cafile, cert, key;
  std::string username;
  std::string password;  // from a file or the environment; never shown
  bool has_password = false;
  int reconnect_max = 30;
  int session_expiry = 3600;
  bool stats = false;
  // The last will, set by the publisher.
  std::string will_topic;
  ~Settings();
};

// Parses a command's options: the shared entries and the command's own ones. --help is
// answered by GOption. Returns an exit code: 0 to go on, else the one to end with (after the
// message).
class CommandLine {
 public:
  CommandLine(const char *name, const char *parameters, const char *summary,
              const char *description);
  ~CommandLine();
  void add_connection(ConnectionOptions &options, bool filter);
  void add(const GOptionEntry *entries);  // ends with an entry whose long_name is NULL
  // Leaves the operands in argc/argv.
  bool parse(int &argc, char **&argv);
  // Whether value lies from low to high; if not, says so as a usage error.
  bool in_range(const char *option, int value, int low, int high = INT_MAX) const;
  // "scenetool NAME: what" and the hint to --help on stderr.
  void usage_error(std::string_view what) const;
  const char *name() const { return name_; }

 private:
  const char *name_;
  GOptionContext *context_;
  GOptionGroup *main_;
};

// Checks the connection options (topic, ranges, files, credentials); on failure reports and
// returns the exit code (2).
std::optional<Settings> settings_from(const CommandLine &line, const ConnectionOptions &options,
                                      bool filter, int &exit_code);

// ---- The connection --------------------------------------------------------------------------

// Counters shown by --stats and at the end.
struct Counters {
  std::atomic<uint64_t> in{0}, out{0}, dropped{0}, refused{0}, reconnects{0};
  std::atomic<int64_t> latency_us{-1};
};
void print_stats(const char *command, const Counters &counters, std::string_view more = {});

// One libmosquitto client run by its own network thread, which reconnects with capped
// exponential backoff. Derived classes hear of connections, acknowledgements and messages in
// that thread.
class Client {
 public:
  explicit Client(const Settings &settings);
  // A derived class calls stop() in its own destructor: the network thread calls into it.
  virtual ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Connects, starts the network thread and waits (bounded) for the broker's answer. False
  // after a message when the broker cannot be reached or refuses the client.
  bool start(const char *command);
  // Leaves cleanly (the broker then sends no will) and stops the network thread.
  void stop();

  mosquitto *handle() const { return mosq_; }
  const Settings &settings() const { return settings_; }
  bool connected() const { return connected_.load(std::memory_order_acquire); }

 protected:
  virtual void on_connected(bool first) = 0;
  virtual void on_disconnected() {}
  virtual void on_published(int /*mid*/) {}
  virtual void on_message(const mosquitto_message & /*message*/,
                          const mosquitto_property * /*properties*/) {}

  Counters counters_;

 private:
  static void connect_callback(mosquitto *, void *self, int rc, int flags,
                               const mosquitto_property *);
  static void disconnect_callback(mosquitto *, void *self, int rc, const mosquitto_property *);
  static void publish_callback(mosquitto *, void *self, int mid, int rc,
                               const mosquitto_property *);
  static void log_callback(mosquitto *, void *self, int level, const char *text);
  static void message_callback(mosquitto *, void *self, const mosquitto_message *message,
                               const mosquitto_property *properties);

  const Settings &settings_;
  mosquitto *mosq_ = nullptr;
  std::atomic<bool> connected_{false};
  bool running_ = false;
  std::mutex first_mutex_;
  std::condition_variable first_answer_;
  // The first CONNACK's reason code, -1 before it came, kEndedUnanswered when the connection
  // failed first (ended_ says how).
  static constexpr int kEndedUnanswered = 0x10000;
  int first_rc_ = -1;
  std::string ended_;
  bool ever_connected_ = false;
};

// ---- Signals ---------------------------------------------------------------------------------

// SIGINT and SIGTERM set a flag and interrupt a blocking read of the main thread; other threads
// are started with them blocked.
void catch_stop_signals();
bool stop_requested();
// Blocks the two signals in the calling thread while alive (threads started meanwhile inherit
// the mask).
class StopSignalsBlocked {
 public:
  StopSignalsBlocked();
  ~StopSignalsBlocked();

 private:
  sigset_t previous_;
};

// Where the bridge's own lines go: stderr, unless the subscriber moved the library's lines
// away from it (then a copy of the original stderr).
FILE *diagnostics();
void set_diagnostics(FILE *file);
// One whole line there, printf-style (the newline is added), never torn by another thread's.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace scenetool::mqtt
