#include "tools/mqtt_common.hh"

#include <unistd.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "tools/files.hh"

namespace scenetool::mqtt {
namespace {

constexpr std::string_view kXmlType = "application/vnd.libscene.scene+xml";
constexpr std::string_view kAreaType = "application/vnd.libscene.area";
constexpr std::string_view kOnvifType = "application/vnd.onvif.metadata+xml";
constexpr bool kLittle = std::endian::native == std::endian::little;

// How long start() waits for the broker's answer to the first connection.
constexpr auto kFirstAnswerTimeout = std::chrono::seconds(10);

template <class Integer>
std::optional<Integer> parse_integer(std::string_view text) {
  Integer value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return {};
  return value;
}

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address has no port.
bool parse_broker(std::string_view text, std::string &host, int &port) {
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && (!rest.starts_with(':') || rest.size() == 1)) return false;
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return false;
  } else {
    host = text;
  }
  if (host.empty()) return false;
  if (!port_text.empty()) {
    const auto value = parse_integer<int>(port_text);
    if (!value || *value < 1 || *value > 65535) return false;
    port = *value;
  }
  return true;
}

// The first line of a file, without its line end.
std::optional<std::string> first_line(const std::string &path) {
  auto bytes = read_file(path, 1 << 16);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
  std::fill(bytes->begin(), bytes->end(), std::byte{0});
  text.resize(std::min(text.find('\n'), text.size()));
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

std::string made_up_client_id(const char *command) {
  std::random_device random;
  char id[64];
  std::snprintf(id, sizeof id, "scenetool-%s-%ld-%08x", command, static_cast<long>(::getpid()),
                random());
  return id;
}

}  // namespace

// ---- Payloads --------------------------------------------------------------------------------

std::optional<Format> format_named(std::string_view name) {
  if (name == "xml") return Format::kXml;
  if (name == "area") return Format::kArea;
  if (name == "onvif") return Format::kOnvif;
  return std::nullopt;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::kXml: return "xml";
    case Format::kArea: return "area";
    case Format::kOnvif: return "onvif";
  }
  return "";
}

std::string content_type(Format format, uint32_t frac_bits) {
  switch (format) {
    case Format::kXml: return std::string(kXmlType) + "; frac-bits=" + std::to_string(frac_bits);
    case Format::kArea:
      return std::string(kAreaType) + (kLittle ? "; byte-order=little" : "; byte-order=big");
    case Format::kOnvif:
      return std::string(kOnvifType) + "; frac-bits=" + std::to_string(frac_bits);
  }
  return {};
}

std::optional<PayloadKind> parse_content_type(std::string_view type) {
  const size_t semicolon = std::min(type.find(';'), type.size());
  const std::string_view base = trimmed(type.substr(0, semicolon));
  PayloadKind kind;
  if (base == kXmlType) {
    kind.format = Format::kXml;
  } else if (base == kAreaType) {
    kind.format = Format::kArea;
  } else if (base == kOnvifType) {
    kind.format = Format::kOnvif;
  } else {
    return std::nullopt;
  }
  // Parameters: "; name=value" each; unknown ones are left for later versions.
  std::string_view rest = type.substr(semicolon);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const size_t next = std::min(rest.find(';'), rest.size());
    const std::string_view parameter = trimmed(rest.substr(0, next));
    rest.remove_prefix(next);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view name = parameter.substr(0, equals), value = parameter.substr(equals + 1);
    if (kind.format != Format::kArea && name == "frac-bits") {
      kind.frac_bits = parse_integer<uint32_t>(value);
      if (!kind.frac_bits || *kind.frac_bits > 31) return std::nullopt;
    } else if (kind.format == Format::kArea && name == "byte-order") {
      if (value != "little" && value != "big") return std::nullopt;
      kind.foreign_order = (value == "little") != kLittle;
    }
  }
  return kind;
}

std::string_view topic_suffix(Format format) {
  if (format == Format::kArea) return kLittle ? "area-le" : "area-be";
  return format_name(format);
}

std::optional<PayloadKind> kind_from_topic(std::string_view topic) {
  const std::string_view level = last_level(topic);
  PayloadKind kind;
  if (level == "xml") {
    kind.format = Format::kXml;
  } else if (level == "area-le" || level == "area-be") {
    kind.format = Format::kArea;
    kind.foreign_order = level != topic_suffix(Format::kArea);
  } else if (level == "onvif") {
    kind.format = Format::kOnvif;
  } else {
    return std::nullopt;
  }
  return kind;
}

std::string_view last_level(std::string_view topic) {
  const size_t slash = topic.rfind('/');
  return slash == std::string_view::npos ? topic : topic.substr(slash + 1);
}

std::string tag_text(const FrameTag &tag) {
  char text[80];
  std::snprintf(
      text, sizeof text, "%016llx:%llu:%lld", static_cast<unsigned long long>(tag.instance),
      static_cast<unsigned long long>(tag.sequence), static_cast<long long>(tag.entered_us));
  return text;
}

std::optional<FrameTag> parse_tag(std::string_view text) {
  const size_t first = text.find(':');
  const size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  FrameTag tag;
  const char *begin = text.data();
  if (std::from_chars(begin, begin + first, tag.instance, 16).ptr != begin + first) return {};
  const auto sequence = parse_integer<uint64_t>(text.substr(first + 1, second - first - 1));
  const auto entered = parse_integer<int64_t>(text.substr(second + 1));
  if (!sequence || !entered) return std::nullopt;
  tag.sequence = *sequence;
  tag.entered_us = *entered;
  return tag;
}

int64_t now_us() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// ---- Options ---------------------------------------------------------------------------------

ConnectionOptions::~ConnectionOptions() {
  for (gchar *text :
       {broker, topic, client_id, cafile, cert, key, username, password_file, protocol}) {
    g_free(text);
  }
}

Settings::~Settings() {
  // The password leaves no copy behind in freed memory.
  explicit_bzero(password.data(), password.size());
}

CommandLine::CommandLine(const char *name, const char *parameters, const char *summary,
                         const char *description)
    : name_(name),
      context_(g_option_context_new(parameters)),
      main_(g_option_group_new(nullptr, nullptr, nullptr, nullptr, nullptr)) {
  g_option_context_set_summary(context_, summary);
  if (description != nullptr) g_option_context_set_description(context_, description);
}

CommandLine::~CommandLine() {
  if (main_ != nullptr) g_option_group_unref(main_);
  g_option_context_free(context_);
}

void CommandLine::add_connection(ConnectionOptions &o, bool filter) {
  const GOptionEntry entries[] = {
      {"broker", 0, 0, G_OPTION_ARG_STRING, &o.broker,
       "The broker, HOST[:PORT] (port 1883, with TLS 8883) (required)", "HOST[:PORT]"},
      {"topic", 0, 0, G_OPTION_ARG_STRING, &o.topic,
       filter ? "The topic filter to subscribe to; + and # are wildcards (required)"
              : "The topic to publish on (required)",
       filter ? "FILTER" : "TOPIC"},
      {"qos", 0, 0, G_OPTION_ARG_INT, &o.qos,
       "0: at most once; 1: at least once, with a persistent session (default 1)", "Q"},
      {"client-id", 0, 0, G_OPTION_ARG_STRING, &o.client_id,
       "The client id (default: made up); give one to keep a session across restarts", "ID"},
      {"keepalive", 0, 0, G_OPTION_ARG_INT, &o.keepalive,
       "Seconds between keep-alive messages (default 60)", "S"},
      {"session-expiry", 0, 0, G_OPTION_ARG_INT, &o.session_expiry,
       "Seconds the broker keeps a QoS 1 session after the client left (default 3600)", "S"},
      {"reconnect-max", 0, 0, G_OPTION_ARG_INT, &o.reconnect_max,
       "Longest wait between reconnection attempts, which double from 1 s (default 30)", "S"},
      {"mqtt", 0, 0, G_OPTION_ARG_STRING, &o.protocol, "Protocol version: 5 (default) or 3.1.1",
       "VERSION"},
      {"cafile", 0, 0, G_OPTION_ARG_FILENAME, &o.cafile,
       "Use TLS, trusting the certificate authorities in FILE", "FILE"},
      {"cert", 0, 0, G_OPTION_ARG_FILENAME, &o.cert, "Client certificate for TLS (with --key)",
       "FILE"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &o.key, "Private key of --cert", "FILE"},
      {"username", 0, 0, G_OPTION_ARG_STRING, &o.username,
       "User name (default: $SCENETOOL_MQTT_USERNAME)", "NAME"},
      {"password-file", 0, 0, G_OPTION_ARG_FILENAME, &o.password_file,
       "Read the password from the first line of FILE (default: $SCENETOOL_MQTT_PASSWORD)", "FILE"},
      {"stats", 0, 0, G_OPTION_ARG_NONE, &o.stats,
       "A status line on stderr every 2 s and at the end", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  add(entries);
}

void CommandLine::add(const GOptionEntry *entries) { g_option_group_add_entries(main_, entries); }

bool CommandLine::parse(int &argc, char **&argv) {
  g_option_context_set_main_group(context_, main_);
  main_ = nullptr;
  const std::string program = std::string("scenetool ") + name_;
  g_set_prgname(program.c_str());
  GError *error = nullptr;
  if (!g_option_context_parse(context_, &argc, &argv, &error)) {
    usage_error(error->message);
    g_error_free(error);
    return false;
  }
  return true;
}

void CommandLine::usage_error(std::string_view what) const {
  std::fprintf(stderr, "scenetool %s: %.*s\nTry 'scenetool %s --help'.\n", name_,
               static_cast<int>(what.size()), what.data(), name_);
}

bool CommandLine::in_range(const char *option, int value, int low, int high) const {
  if (value >= low && value <= high) return true;
  usage_error(std::string("--") + option +
              (high == INT_MAX
                   ? " must be at least " + std::to_string(low)
                   : " must lie between " + std::to_string(low) + " and " + std::to_string(high)));
  return false;
}

std::optional<Settings> settings_from(const CommandLine &line, const ConnectionOptions &o,
                                      bool filter, int &exit_code) {
  exit_code = kBadUsage;
  auto fail = [&](std::string_view what) {
    line.usage_error(what);
    return std::nullopt;
  };
  Settings s;
  if (o.broker == nullptr) return fail("--broker HOST[:PORT] is required");
  if (o.topic == nullptr) return fail("--topic is required");
  s.topic = o.topic;
  if (s.topic.empty() || s.topic.size() > 65535 ||
      (filter ? mosquitto_sub_topic_check(o.topic) : mosquitto_pub_topic_check(o.topic)) !=
          MOSQ_ERR_SUCCESS ||
      mosquitto_validate_utf8(o.topic, static_cast<int>(s.topic.size())) != MOSQ_ERR_SUCCESS) {
    return fail(filter ? std::string("bad topic filter '") + o.topic +
                             "': + and # stand alone in their level, # only last"
                       : std::string("bad topic '") + o.topic +
                             "': a topic to publish on "
                             "holds no + or #");
  }
  if (o.qos != 0 && o.qos != 1) return fail("--qos takes 0 or 1");
  s.qos = o.qos;
  if (!line.in_range("keepalive", o.keepalive, 5, 65535) ||
      !line.in_range("reconnect-max", o.reconnect_max, 1, 3600) ||
      !line.in_range("session-expiry", o.session_expiry, 0)) {
    return std::nullopt;
  }
  s.keepalive = o.keepalive;
  s.reconnect_max = o.reconnect_max;
  s.session_expiry = o.session_expiry;
  const std::string_view protocol = o.protocol != nullptr ? o.protocol : "5";
  if (protocol == "5") {
    s.protocol = MQTT_PROTOCOL_V5;
  } else if (protocol == "3.1.1") {
    s.protocol = MQTT_PROTOCOL_V311;
  } else {
    return fail("--mqtt takes 5 or 3.1.1");
  }
  if ((o.cert == nullptr) != (o.key == nullptr)) return fail("--cert and --key go together");
  if (o.cert != nullptr && o.cafile == nullptr) return fail("--cert needs --cafile");
  const bool tls = o.cafile != nullptr;
  if (tls) {
    s.cafile = o.cafile;
    if (o.cert != nullptr) s.cert = o.cert, s.key = o.key;
    s.port = 8883;
  }
  if (!parse_broker(o.broker, s.host, s.port)) {
    return fail(std::string("bad broker '") + o.broker + "': HOST or HOST:PORT, port 1 to 65535");
  }
  s.client_id = o.client_id != nullptr ? o.client_id : made_up_client_id(line.name());
  if (s.client_id.empty() || s.client_id.size() > 65535) return fail("bad --client-id");
  const char *username =
      o.username != nullptr ? o.username : std::getenv("SCENETOOL_MQTT_USERNAME");
  if (username != nullptr) s.username = username;
  if (o.password_file != nullptr) {
    auto password = first_line(o.password_file);
    if (!password) return fail(std::string("cannot read the password file ") + o.password_file);
    s.password = std::move(*password);
    s.has_password = true;
  } else if (const char *password = std::getenv("SCENETOOL_MQTT_PASSWORD")) {
    s.password = password;
    s.has_password = true;
  }
  if (s.has_password && s.username.empty() && s.protocol == MQTT_PROTOCOL_V311) {
    return fail("a password needs a user name under MQTT 3.1.1 (--username)");
  }
  s.stats = o.stats;
  exit_code = kDone;
  return s;
}

// ---- The connection --------------------------------------------------------------------------

void print_stats(const char *command, const Counters &c, std::string_view more) {
  const int64_t latency = c.latency_us.load();
  char latency_text[32] = "-";
  if (latency >= 0) {
    const double ms = static_cast<double>(latency) / 1000.0;
    std::snprintf(latency_text, sizeof latency_text, "%.3f ms", ms);
  }
  say("scenetool %s: in %llu  out %llu  dropped %llu  refused %llu  reconnects %llu  latency "
      "%s%.*s",
      command, static_cast<unsigned long long>(c.in.load()),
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

bool Client::start(const char *command) {
  auto fail = [&](const std::string &what) {
    say("scenetool %s: %s", command, what.c_str());
    return false;
  };
  if (mosq_ == nullptr) return fail("cannot make an MQTT client (out of memory?)");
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
    // The network thread leaves SIGINT and SIGTERM to the main thread.
    const StopSignalsBlocked blocked;
    if (mosquitto_loop_start(mosq_) != MOSQ_ERR_SUCCESS) {
      return fail("cannot start the network thread");
    }
  }
  running_ = true;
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
                (s.protocol == MQTT_PROTOCOL_V5 ? mosquitto_reason_string(refused)
                                                : mosquitto_connack_string(refused)));
  }
  return true;
}

void Client::stop() {
  if (!running_) return;
  running_ = false;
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
    if (!first) client->counters_.reconnects.fetch_add(1);
    client->ever_connected_ = true;
    client->connected_.store(true, std::memory_order_release);
    client->on_connected(first);
  }
  std::lock_guard lock(client->first_mutex_);
  if (client->first_rc_ < 0) client->first_rc_ = rc;
  client->first_answer_.notify_all();
}

void Client::disconnect_callback(mosquitto *, void *self, int rc, const mosquitto_property *) {
  auto *client = static_cast<Client *>(self);
  client->connected_.store(false, std::memory_order_release);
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

// ---- Signals ---------------------------------------------------------------------------------

namespace {
// Lock-free, so the handler may set it; read by every thread.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void on_stop_signal(int) { g_stop.store(true); }

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A broker that closes the socket under a write must not end the process.
  signal(SIGPIPE, SIG_IGN);
}

bool stop_requested() { return g_stop.load(); }

StopSignalsBlocked::StopSignalsBlocked() {
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

StopSignalsBlocked::~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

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

}  // namespace scenetool::mqtt
