#include "mqtt/client.hh"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <optional>

#include "mqtt/payload.hh"

namespace libscene::mqtt {
namespace {

// CONNACK answers that say "not now" rather than "not you": a cluster node that is electing a
// leader or has no room answers so, and another node (or the same later) takes the client.
bool retryable(int protocol, int rc) {
  if (protocol != MQTT_PROTOCOL_V5) return rc == CONNACK_REFUSED_SERVER_UNAVAILABLE;
  return rc == MQTT_RC_SERVER_UNAVAILABLE || rc == MQTT_RC_SERVER_BUSY ||
         rc == MQTT_RC_QUOTA_EXCEEDED || rc == MQTT_RC_USE_ANOTHER_SERVER ||
         rc == MQTT_RC_SERVER_MOVED || rc == MQTT_RC_CONNECTION_RATE_EXCEEDED;
}

// How often the network thread looks whether it is to stop, in milliseconds.
constexpr int kLoopTimeout = 100;
constexpr auto kLeaveWait = std::chrono::seconds(2);

}  // namespace

Settings::~Settings() {
  // The password leaves no copy behind in freed memory.
  explicit_bzero(password.data(), password.size());
}

void print_stats(const Settings &settings, const Counters &c, std::string_view more) {
  const int64_t latency = c.latency_us.load();
  char latency_text[32] = "-";
  if (latency >= 0) {
    const double ms = static_cast<double>(latency) / 1000.0;
    std::snprintf(latency_text, sizeof latency_text, "%.3f ms", ms);
  }
  const size_t index = std::min(c.broker.load(), settings.brokers.size() - 1);
  const std::string where = settings.brokers[index].shown();
  say("%s: %s %s  in %llu  out %llu  dropped %llu  refused %llu  reconnects %llu  latency %s%.*s",
      settings.program.c_str(), c.connected.load() ? "connected to" : "broker away from",
      where.c_str(), static_cast<unsigned long long>(c.in.load()),
      static_cast<unsigned long long>(c.out.load()),
      static_cast<unsigned long long>(c.dropped.load()),
      static_cast<unsigned long long>(c.refused.load()),
      static_cast<unsigned long long>(c.reconnects.load()), latency_text,
      static_cast<int>(more.size()), more.data());
}

Client::Client(const Settings &settings) : settings_(settings) {
  mosquitto_lib_init();
  // A QoS 1 client keeps its session (subscriptions, frames not yet acknowledged) across
  // reconnections, and the broker keeps it for the session expiry.
  const bool persistent = settings.qos == 1 && settings.session_expiry > 0;
  mosq_ = mosquitto_new(settings.client_id.c_str(), !persistent, this);
  if (mosq_ == nullptr) return;
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, settings.protocol);
  // A frame is small and wanted now: no waiting to fill a segment.
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  // Frames are published from other threads than the network thread.
  mosquitto_threaded_set(mosq_, true);
  mosquitto_connect_v5_callback_set(mosq_, connect_callback);
  mosquitto_disconnect_v5_callback_set(mosq_, disconnect_callback);
  mosquitto_publish_v5_callback_set(mosq_, publish_callback);
  mosquitto_message_v5_callback_set(mosq_, message_callback);
  mosquitto_log_callback_set(mosq_, log_callback);
}

Client::~Client() {
  stop();
  if (mosq_ != nullptr) mosquitto_destroy(mosq_);
  mosquitto_lib_cleanup();
}

bool Client::fail(const std::string &what) const {
  say("%s: %s", settings_.program.c_str(), what.c_str());
  return false;
}

// TLS, credentials, the last will and the reconnection delays.
bool Client::configure() {
  const Settings &s = settings_;
  if (!s.cafile.empty()) {
    const int rc = mosquitto_tls_set(mosq_, s.cafile.c_str(), nullptr,
                                     s.cert.empty() ? nullptr : s.cert.c_str(),
                                     s.key.empty() ? nullptr : s.key.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      return fail("cannot use the TLS files (--cafile, --cert, --key): " +
                  std::string(mosquitto_strerror(rc)));
    }
  }
  if (!s.username.empty() || s.has_password) {
    mosquitto_username_pw_set(mosq_, s.username.empty() ? nullptr : s.username.c_str(),
                              s.has_password ? s.password.c_str() : nullptr);
  }
  if (!s.will_topic.empty()) {
    mosquitto_will_set_v5(mosq_, s.will_topic.c_str(), static_cast<int>(std::strlen(kOffline)),
                          kOffline, 1, true, nullptr);
  }
  return true;
}

bool Client::start() {
  if (mosq_ == nullptr) return fail("cannot make an MQTT client (out of memory?)");
  if (!configure()) return false;
  {
    const ThreadSignalsBlocked blocked;
    network_ = std::thread([this] { network(); });
  }
  running_ = true;
  return wait_for_answer();
}

bool Client::wait_for_answer() {
  std::unique_lock lock(first_mutex_);
  const auto limit = std::chrono::seconds(settings_.connect_timeout);
  if (!first_answer_.wait_for(lock, limit, [&] { return first_state_ >= 0; })) {
    first_state_ = 1;
    if (failure_.empty()) failure_ = "no answer within the connect timeout";
  }
  if (first_state_ == 0) return true;
  const std::string why = failure_;
  lock.unlock();
  stop();
  return fail(why);
}

// The attempt's CONNECT; false when the connection cannot even be opened.
bool Client::connect_to(const BrokerAddress &broker) {
  const Settings &s = settings_;
  mosquitto_property *properties = nullptr;
  if (s.protocol == MQTT_PROTOCOL_V5 && s.qos == 1 && s.session_expiry > 0) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(s.session_expiry));
  }
  if (s.protocol == MQTT_PROTOCOL_V5 && s.max_packet > 0) {
    // The broker sends no packet larger than this: a message over the limit is not even read.
    mosquitto_property_add_int32(&properties, MQTT_PROP_MAXIMUM_PACKET_SIZE, s.max_packet);
  }
  answered_ = false;
  errno = 0;
  const int rc = mosquitto_connect_bind_v5(mosq_, broker.host.c_str(), broker.port, s.keepalive,
                                           nullptr, properties);
  mosquitto_property_free_all(&properties);
  if (rc == MOSQ_ERR_SUCCESS) return true;
  note_failure("cannot reach the broker at " + broker.shown() + ": " +
                   (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)),
               false);
  return false;
}

// Until the first connection, why the latest attempt failed; final: no more attempts.
void Client::note_failure(std::string why, bool final) {
  std::lock_guard lock(first_mutex_);
  if (first_state_ >= 0) return;
  failure_ = std::move(why);
  if (final) {
    first_state_ = 1;
    first_answer_.notify_all();
  }
}

// A wait between attempts that stop() cuts short.
void Client::pause(int seconds) {
  std::unique_lock lock(first_mutex_);
  first_answer_.wait_for(lock, std::chrono::seconds(seconds),
                         [&] { return stopping_.load() || first_state_ == 1; });
}

// Round the broker list: the current one while it holds, then the next after the backoff
// (1 s, doubling up to --reconnect-max, from 1 s again once a broker took the client).
void Client::network() {
  const std::vector<BrokerAddress> &brokers = settings_.brokers;
  size_t index = 0;
  int delay = 1;
  for (;;) {
    counters_.broker.store(index);
    if (connect_to(brokers[index])) {
      // Until the connection ends; once the DISCONNECT of a stop went out the loop fails too.
      std::optional<std::chrono::steady_clock::time_point> left;
      while (mosquitto_loop(mosq_, kLoopTimeout, 1) == MOSQ_ERR_SUCCESS) {
        if (!stopping_.load()) continue;
        const auto now = std::chrono::steady_clock::now();
        if (!left) {
          left = now;
          mosquitto_disconnect_v5(mosq_, 0, nullptr);
        } else if (now - *left > kLeaveWait) {
          break;  // a broker that never takes the DISCONNECT
        }
      }
      if (answered_) delay = 1;
    }
    {
      std::lock_guard lock(first_mutex_);
      if (stopping_.load() || first_state_ == 1) return;
    }
    index = (index + 1) % brokers.size();
    pause(delay);
    delay = std::min(delay * 2, settings_.reconnect_max);
    if (stopping_.load()) return;
  }
}

void Client::stop() {
  if (!running_) return;
  running_ = false;
  stopping_.store(true);
  {
    std::lock_guard lock(first_mutex_);
    first_answer_.notify_all();
  }
  if (network_.joinable()) network_.join();
  connected_.store(false, std::memory_order_release);
}

void Client::connect_callback(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
  auto *client = static_cast<Client *>(self);
  const Settings &s = client->settings_;
  const size_t index = client->counters_.broker.load();
  const std::string where = s.brokers[index].shown();
  if (rc == 0) {
    const bool first = !client->ever_connected_;
    if (!first) {
      client->counters_.reconnects.fetch_add(1);
      if (index == client->last_broker_) {
        say("%s: the broker at %s is back", s.program.c_str(), where.c_str());
      } else {
        say("%s: now on the broker at %s", s.program.c_str(), where.c_str());
      }
    }
    client->ever_connected_ = true;
    client->answered_ = true;
    client->last_broker_ = index;
    client->connected_.store(true, std::memory_order_release);
    client->counters_.connected.store(true);
    client->on_connected(first);
    std::lock_guard lock(client->first_mutex_);
    if (client->first_state_ < 0) client->first_state_ = 0;
    client->first_answer_.notify_all();
    return;
  }
  const std::string why =
      "the broker at " + where + " refused the connection: " +
      (s.protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(rc) : mosquitto_connack_string(rc));
  client->note_failure(why, !retryable(s.protocol, rc));
}

void Client::disconnect_callback(mosquitto *, void *self, int rc, const mosquitto_property *) {
  auto *client = static_cast<Client *>(self);
  // One line when a connection ends, not one per failed attempt to make the next.
  const bool was_connected = client->connected_.exchange(false, std::memory_order_acq_rel);
  const Settings &s = client->settings_;
  const std::string where = s.brokers[client->counters_.broker.load()].shown();
  if (!client->stopping_.load()) {
    client->counters_.connected.store(false);
    if (was_connected) {
      say("%s: the broker at %s went away (%s); reconnecting", s.program.c_str(), where.c_str(),
          mosquitto_strerror(rc));
    }
  }
  if (!client->answered_) {
    // A node that is starting or electing a leader may close the connection unanswered.
    client->note_failure("cannot reach the broker at " + where +
                             ": the connection ended before the broker answered (" +
                             mosquitto_strerror(rc) + ")",
                         false);
  }
  client->on_disconnected();
}

void Client::log_callback(mosquitto *, void *self, int level, const char *text) {
  // A failed TLS handshake shows only here, and trying again changes nothing.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto *client = static_cast<Client *>(self);
  const std::string where = client->settings_.brokers[client->counters_.broker.load()].shown();
  client->note_failure("cannot reach the broker at " + where + ": " + text, true);
}

void Client::publish_callback(mosquitto *, void *self, int mid, int, const mosquitto_property *) {
  static_cast<Client *>(self)->on_published(mid);
}

void Client::message_callback(mosquitto *, void *self, const mosquitto_message *message,
                              const mosquitto_property *properties) {
  static_cast<Client *>(self)->on_message(*message, properties);
}

namespace {
std::mutex g_say_mutex;
std::atomic<FILE *> g_diagnostics{nullptr};
}  // namespace

FILE *diagnostics() {
  FILE *file = g_diagnostics.load();
  return file != nullptr ? file : stderr;
}

void set_diagnostics(FILE *file) { g_diagnostics.store(file); }

void say(const char *format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::lock_guard lock(g_say_mutex);
  FILE *to = diagnostics();
  std::vfprintf(to, format, arguments);
  std::fputc('\n', to);
  std::fflush(to);
  va_end(arguments);
}

}  // namespace libscene::mqtt
