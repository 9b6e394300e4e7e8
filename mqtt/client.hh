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
#include <thread>
#include <vector>

#include "mqtt/payload.hh"
#include "mqtt/thread_signals.hh"

namespace libscene::mqtt {

// The connection, checked and ready to use.
struct Settings {
  std::string program;  // the name that begins every line of the bridge ("scenetool publish")
  std::vector<BrokerAddress> brokers;  // never empty
  std::string topic;                   // a topic name (publish) or filter (subscribe)
  int qos = 1;
  std::string client_id;  // never empty
  int keepalive = 60;
  int protocol = MQTT_PROTOCOL_V5;
  std::string cafile, cert, key;
  std::string username;
  std::string password;  // from a file or the environment; never shown
  bool has_password = false;
  int reconnect_max = 30;
  int connect_timeout = 10;  // seconds the first connection is tried, round the list
  int session_expiry = 3600;
  uint32_t max_packet = 0;  // the largest packet the client takes (MQTT 5); 0: no limit told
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
  std::atomic<size_t> broker{0};       // which of the list: the one it is on, or tries next
};
void print_stats(const Settings &settings, const Counters &counters, std::string_view more = {});

// One libmosquitto client run by a network thread of its own, which goes round the broker list
// with capped exponential backoff whenever the connection is lost, keeping the client's session
// and its unacknowledged messages. Derived classes hear of connections, acknowledgements and
// messages in that thread.
class Client {
 public:
  explicit Client(const Settings &settings);
  // A derived class calls stop() in its own destructor: the network thread calls into it.
  virtual ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;

  // Starts the network thread and waits until a broker of the list took the client. A broker
  // that cannot be reached, closes the connection unanswered or answers that it is unavailable
  // (a cluster electing a leader) is retried, the next one first, for the connect timeout.
  // False after a message when none took it by then, or one refused the client.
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
  bool wait_for_answer();
  void network();
  bool connect_to(const BrokerAddress &broker);
  void pause(int seconds);
  void note_failure(std::string why, bool final);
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
  std::thread network_;
  std::atomic<bool> connected_{false};
  bool running_ = false;
  std::atomic<bool> stopping_{false};  // stop() began: a disconnection then is ours
  std::mutex first_mutex_;
  std::condition_variable first_answer_;  // also wakes a pause between attempts for stop()
  // Until the first connection: 0 when a broker took the client, -1 before, 1 when the
  // attempts are over (failure_ says why).
  int first_state_ = -1;
  std::string failure_;
  bool ever_connected_ = false;
  bool answered_ = false;          // the current attempt got its CONNACK
  size_t last_broker_ = SIZE_MAX;  // the one the client was connected to last
};

// Where the bridge's own lines go: stderr, unless set_diagnostics moved them (the subscriber
// moves the library's lines away from stderr and its own to a copy of the original).
FILE *diagnostics();
void set_diagnostics(FILE *file);
// One whole line there, printf-style (the newline is added), never torn by another thread's.
void say(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace libscene::mqtt
