#include "mqtt/client.hh"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "mqtt/payload.hh"

namespace libscene::mqtt {
namespace {

// How long start() waits for the broker's answer to the first connection.
constexpr auto kFirstAnswerTimeout = std::chrono::seconds(10);

}  // namespace

Settings::~Settings() {
  // The password leaves no copy behind in freed memory.
  explicit_bzero(password.data(), password.size());
}

void print_stats(std::string_view program, const Counters &c, std::string_view more) {
  const int64_t latency = c.latency_us.load();
  char latency_text[32] = "-";
  if (latency >= 0) {
    const double ms = static_cast<double>(latency) / 1000.0;
    std::snprintf(latency_text, sizeof latency_text, "%.3f ms", ms);
  }
  say("%.*s: %s  in %llu  out %llu  dropped %llu  refused %llu  reconnects %llu  latency %s%.*s",
      static_cast<int>(program.size()), program.data(),
      c.connected.load() ? "connected" : "broker away",
      static_cast<unsigned long long>(c.in.load()), static_cast<unsigned long long>(c.out.load()),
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
  mosquitto_reconnect_delay_set(mosq_, 1, static_cast<unsigned>(s.reconnect_max), true);
  return true;
}

bool Client::start() {
  if (mosq_ == nullptr) return fail("cannot make an MQTT client (out of memory?)");
  if (!configure()) return false;
  const Settings &s = settings_;
  mosquitto_property *properties = nullptr;
  if (s.protocol == MQTT_PROTOCOL_V5 && s.qos == 1 && s.session_expiry > 0) {
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL,
                                 static_cast<uint32_t>(s.session_expiry));
  }
  errno = 0;
  const int rc =
      mosquitto_connect_bind_v5(mosq_, s.host.c_str(), s.port, s.keepalive, nullptr, properties);
  mosquitto_property_free_all(&properties);
  const std::string where = s.host + ":" + std::to_string(s.port);
  if (rc != MOSQ_ERR_SUCCESS) {
    return fail("cannot reach the broker at " + where + ": " +
                (rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc)));
  }
  {
    const ThreadSignalsBlocked blocked;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      return fail("cannot start the network thread");
    }
  }
  running_ = true;
  return wait_for_answer(where);
}

bool Client::wait_for_answer(const std::string &where) {
  std::unique_lock lock(first_mutex_);
  if (!first_answer_.wait_for(lock, kFirstAnswerTimeout, [&] { return first_rc_ >= 0; })) {
    lock.unlock();
    return fail("the broker at " + where + " did not answer within 10 s");
  }
  if (first_rc_ == kEndedUnanswered) {
    const std::string why = ended_;
    lock.unlock();
    return fail("cannot reach the broker at " + where + ": " + why);
  }
  if (first_rc_ != 0) {
    const int refused = first_rc_;
    lock.unlock();
    return fail("the broker at " + where + " refused the connection: " +
                (settings_.protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(refused)
                                                        : mosquitto_connack_string(refused)));
  }
  return true;
}

void Client::stop() {
  if (!running_) return;
  running_ = false;
  stopping_.store(true);
  mosquitto_disconnect_v5(mosq_, 0, nullptr);
  // The network thread ends at once when it was connected; force cuts a wait between
  // reconnection attempts short.
  mosquitto_loop_stop(mosq_, !connected());
  connected_.store(false, std::memory_order_release);
}

void Client::connect_callback(mosquitto *, void *self, int rc, int, const mosquitto_property *) {
  auto *client = static_cast<Client *>(self);
  if (rc == 0) {
    const bool first = !client->ever_connected_;
    if (!first) {
      client->counters_.reconnects.fetch_add(1);
      const Settings &s = client->settings_;
      say("%s: the broker at %s:%d is back", s.program.c_str(), s.host.c_str(), s.port);
    }
    client->ever_connected_ = true;
    client->connected_.store(true, std::memory_order_release);
    client->counters_.connected.store(true);
    client->on_connected(first);
  }
  std::lock_guard lock(client->first_mutex_);
  if (client->first_rc_ < 0) client->first_rc_ = rc;
  client->first_answer_.notify_all();
}

void Client::disconnect_callback(mosquitto *, void *self, int rc, const mosquitto_property *) {
  auto *client = static_cast<Client *>(self);
  // One line when a connection ends, not one per failed attempt to make the next.
  const bool was_connected = client->connected_.exchange(false, std::memory_order_acq_rel);
  if (!client->stopping_.load()) {
    client->counters_.connected.store(false);
    if (was_connected) {
      const Settings &s = client->settings_;
      say("%s: the broker at %s:%d went away (%s); reconnecting", s.program.c_str(), s.host.c_str(),
          s.port, mosquitto_strerror(rc));
    }
  }
  {
    // A TLS handshake that fails ends the first connection before any answer.
    std::lock_guard lock(client->first_mutex_);
    if (client->first_rc_ < 0) {
      client->first_rc_ = kEndedUnanswered;
      client->ended_ = std::string("the connection ended before the broker answered (") +
                       mosquitto_strerror(rc) + ")";
      client->first_answer_.notify_all();
    }
  }
  client->on_disconnected();
}

void Client::log_callback(mosquitto *, void *self, int level, const char *text) {
  // A failed TLS handshake shows only here: the first connection then never gets an answer.
  if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
  auto *client = static_cast<Client *>(self);
  std::lock_guard lock(client->first_mutex_);
  if (client->first_rc_ >= 0) return;
  client->first_rc_ = kEndedUnanswered;
  client->ended_ = text;
  client->first_answer_.notify_all();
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
