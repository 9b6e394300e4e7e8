// The bridge's wire conventions: how a payload names its format (MQTT 5 content type, or the
// topic's last level under MQTT 3.1.1), the frame tag, the status payloads, and the checks of a
// broker address and a topic.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace libscene::mqtt {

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

// A topic as it may be shown: a broker passes any UTF-8, control characters included.
std::string shown_topic(std::string_view topic);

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

// MQTT 3.1.1 has no user properties: there the tag leads the payload as one line of its own,
// "frame=RUN:NUMBER:MICROSECONDS\n", and the document follows.
std::string tag_line(const FrameTag &tag);
// The tag that leads payload, and the length of its line; none when payload begins otherwise.
std::optional<FrameTag> parse_tag_line(std::string_view payload, size_t &length);

// The status topic's payloads: a publisher marks its topic "online" when it connects, and
// "offline" when it leaves (or, as its last will, when the broker loses it).
constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";
constexpr char kStatusLevel[] = "status";

int64_t now_us();

// "HOST", "HOST:PORT", "[V6]" or "[V6]:PORT"; a bare IPv6 address has no port, and port keeps
// its value when none is given.
bool parse_broker(std::string_view text, std::string &host, int &port);

// One broker of a list: the bridge is on one at a time and goes to the next when it is lost.
struct BrokerAddress {
  std::string host;
  int port = 1883;
  std::string shown() const;  // "HOST:PORT", "[V6]:PORT"
};
// Adds the brokers of text to list: one address as parse_broker takes it, or several joined by
// commas, optionally after "mqtt://" ("mqtt://h1:1883,h2:1884"); a broker without a port gets
// default_port. False (list as it was) when one is bad.
bool parse_brokers(std::string_view text, int default_port, std::vector<BrokerAddress> &list);

// Whether topic is a valid topic name to publish on (filter false) or topic filter to subscribe
// to (filter true): UTF-8, 1 to 65535 bytes, + and # alone in their level and # only last, none
// of them in a name.
bool valid_topic(std::string_view topic, bool filter);

// "PREFIX-PID-RANDOM": a client id that no other client of the broker has.
std::string made_up_client_id(std::string_view prefix);

}  // namespace libscene::mqtt
