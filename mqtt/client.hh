// The bridge's connection to a broker: its settings, one libmosquitto client with its own
// network thread and reconnection, the counters of its traffic, and where its lines go.
#pragma once

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "mqtt/thread_signals.hh"

namespace libscene::mqtt {

// The connection, checked and ready to use.
struct Settings {
  std::string program;  // the name that begins every line of the bridge ("scenetool publish")
  std::string host;
  int port = 1883;
  std::string topic;  // a topic name (publish) or filter (subscribe)
  int qos = 1;
  std::string client_id;  // never empty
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
  Settings() = default;
  Settings(const Settings &) = default;
  Settings(Settings &&) = default;
  Settings &operator=(const Settings &) = default;
  Settings &operator=(Settings &&) = default;
  ~Settings();
};

// Counters shown by --stats and at the end.
struct Counters {
  std::atomic<uint64_t> in{0}, out{0}, dropped{0}, refused{0}, reconnects{0};
  std::atomic<int64_t> latency_us{-1};
  std::atomic<bool> connected{false};  // to the broker, now
};
void print_stats(std::string_view program, const Counters &counters, std::string_view more = {});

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
  bool start();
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
  bool fail(const std::string &what) const;
  bool configure();
  bool wait_for_answer(const std::string &where);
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
  std::atomic<bool> stopping_{false};  // stop() began: a disconnection then is ours
  std::mutex first_mutex_;
  std::condition_variable first_answer_;
  // The first CONNACK's reason code, -1 before it came, kEndedUnanswered when the connection
  // failed first (ended_ says how).
  static constexpr int kEndedUnanswered = 0x10000;
  int first_rc_ = -1;
  std::string ended_;
  bool ever_connected_ = false;
};

// Where the bridge's own lines go: stderr, unless set_diagnostics moved them (the subscriber
// moves the library's lines away from stderr and its own to a copy of the original).
FILE *diagnostics();
void set_diagnostics(FILE *file);
// One whole line there, printf-style (the newline is added), never torn by another thread's.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace libscene::mqtt
