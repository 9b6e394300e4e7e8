// The broker connection options that the commands speaking to a broker share (publish,
// subscribe, record), checked into the bridge's settings. Defined in mqtt.cc.
#pragma once

#ifdef SCENETOOL_WITH_MQTT
#include <optional>

#include "mqtt/client.hh"
#include "tools/options.hh"

namespace scenetool {

struct ConnectionOptions {
  gchar **const *broker = nullptr;  // every --broker given
  gchar *const *topic = nullptr, *const *client_id = nullptr;
  gchar *const *protocol = nullptr, *const *cafile = nullptr, *const *cert = nullptr;
  gchar *const *key = nullptr, *const *username = nullptr, *const *password_file = nullptr;
  int qos = 1, keepalive = 60, reconnect_max = 30, session_expiry = 3600, connect_timeout = 10;
  gboolean stats = FALSE;
};

// --broker, --topic (a filter when filter is set), QoS, TLS, credentials and --stats.
void add_connection(CommandLine &line, ConnectionOptions &o, bool filter);

// The connection options checked; empty after a usage error.
std::optional<libscene::mqtt::Settings> settings_from(const CommandLine &line,
                                                      const ConnectionOptions &o, bool filter);

// The bridge's threads and a broker that closes the socket under a write must not end the
// process; the stop signals end the command's loop.
void prepare_signals();

}  // namespace scenetool
#endif
