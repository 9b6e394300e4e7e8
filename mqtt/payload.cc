/*
 * Turns the facts about a message into text for the wire and back again. A sender labels a payload
 * through a content type or a topic suffix, and a receiver reads the same label back into a
 * PayloadKind; frame tags make the same round trip, as a property value or as a line ahead of the
 * payload. Both directions share the media type constants and the byte order of the machine, so a
 * change to one side has to be matched in the other. Broker lists, topics and client ids are
 * checked or built here too. Nothing is kept between calls, and bad input comes back as an empty
 * optional or false.
 */
#include "mqtt/payload.hh"

#include <glib.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <random>

namespace libscene::mqtt {
namespace {

constexpr std::string_view kXmlType = "application/vnd.libscene.scene+xml";
constexpr std::string_view kAreaType = "application/vnd.libscene.area";
constexpr std::string_view kOnvifType = "application/vnd.onvif.metadata+xml";
constexpr bool kLittle = std::endian::native == std::endian::little;

// The whole text must be the number: "8" passes, while "8 ", "+8", an empty text and a value too
// large for Integer give nothing.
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

// The parameters after the media type: "; name=value" each; unknown ones are left for later
// versions.
bool parse_parameters(std::string_view rest, PayloadKind &kind) {
  // Each turn starts on a semicolon, which is why one character is dropped first. A trailing
  // semicolon leaves an empty parameter without an equals sign, so the whole type is rejected.
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const size_t next = std::min(rest.find(';'), rest.size());
    const std::string_view parameter = trimmed(rest.substr(0, next));
    rest.remove_prefix(next);
    const size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) return false;
    const std::string_view name = parameter.substr(0, equals), value = parameter.substr(equals + 1);
    // Which parameters count depends on kind.format, so the caller sets it before this runs. A
    // name that belongs to another format is skipped like an unknown one.
    if (kind.format != Format::kArea && name == "frac-bits") {
      kind.frac_bits = parse_integer<uint32_t>(value);
      if (!kind.frac_bits || *kind.frac_bits > 31) return false;
    } else if (kind.format == Format::kArea && name == "byte-order") {
      if (value != "little" && value != "big") return false;
      // True when the sender's order differs from ours: "big" read on a little-endian machine
      // gives false != true, so the area is foreign.
      kind.foreign_order = (value == "little") != kLittle;
    }
  }
  return true;
}

}  // namespace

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
  // Reached only by a value outside the enumerators.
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
  // Without a semicolon this is the full length, so the parameter text below is empty and
  // frac_bits stays unset.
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
  if (!parse_parameters(type.substr(semicolon), kind)) return std::nullopt;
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
    // topic_suffix gives this machine's own suffix, so the other of the two means foreign order.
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

std::string shown_topic(std::string_view topic) {
  // g_strescape needs a terminated string, hence the copy, and its result must be freed with
  // g_free. Bytes above ASCII become octal escapes too, so an accented letter shows as two of
  // them.
  gchar *escaped = g_strescape(std::string(topic).c_str(), nullptr);
  std::string text = escaped;
  g_free(escaped);
  return text;
}

std::string tag_text(const FrameTag &tag) {
  char text[80];
  // The run is padded to 16 hex digits, the other two are plain decimal: run 0x1f, number 7, time
  // 1000 gives "000000000000001f:7:1000". The longest text is 58 characters, well within the
  // buffer.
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

std::string tag_line(const FrameTag &tag) {
  return std::string(kTagName) + "=" + tag_text(tag) + "\n";
}

std::optional<FrameTag> parse_tag_line(std::string_view payload, size_t &length) {
  // Must stay equal to kTagName plus "=", which tag_line writes.
  constexpr std::string_view kStart = "frame=";
  // 16 hex digits, 20 digits, a sign and 19 digits, two colons and the line end.
  constexpr size_t kLongest = kStart.size() + 16 + 20 + 20 + 3;
  if (!payload.starts_with(kStart)) return std::nullopt;
  // Only the first 65 bytes are searched, so a large document that happens to begin alike is not
  // scanned to its end.
  const size_t end = payload.substr(0, kLongest).find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto tag = parse_tag(payload.substr(kStart.size(), end - kStart.size()));
  // Counts the newline, so the document starts at this offset: "frame=1f:7:1000\n" gives 16.
  // Without a valid tag, length keeps its old value.
  if (tag) length = end + 1;
  return tag;
}

int64_t now_us() {
  using namespace std::chrono;
  // Wall-clock time, since the tag carries it to other processes where a steady clock would mean
  // nothing. A clock that is set back can make a difference of two readings negative.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool parse_broker(std::string_view text, std::string &host, int &port) {
  std::string_view port_text;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    // After the bracket comes either nothing or a colon with at least one character, so "[::1]"
    // passes and "[::1]:" does not.
    if (!rest.empty() && (!rest.starts_with(':') || rest.size() == 1)) return false;
    if (!rest.empty()) port_text = rest.substr(1);
  } else if (const size_t colon = text.find(':');
             colon != std::string_view::npos &&
             text.find(':', colon + 1) == std::string_view::npos) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return false;
  } else {
    // No colon, or two and more: the latter is a bare IPv6 address such as "fe80::1", whose last
    // group must not be taken for a port.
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

std::string BrokerAddress::shown() const {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool parse_brokers(std::string_view text, int default_port, std::vector<BrokerAddress> &list) {
  if (text.starts_with("mqtt://")) text.remove_prefix(7);
  // Gathered apart from list, so that a bad address late in the text leaves the caller's list
  // untouched.
  std::vector<BrokerAddress> found;
  for (;;) {
    const size_t comma = std::min(text.find(','), text.size());
    BrokerAddress broker{{}, default_port};
    if (!parse_broker(text.substr(0, comma), broker.host, broker.port)) return false;
    found.push_back(std::move(broker));
    if (comma == text.size()) break;
    // After a trailing comma the text is empty and the loop runs once more, where the empty host
    // fails the whole list.
    text.remove_prefix(comma + 1);
  }
  list.insert(list.end(), found.begin(), found.end());
  return true;
}

bool valid_topic(std::string_view topic, bool filter) {
  if (topic.empty() || topic.size() > 65535) return false;
  const std::string text(topic);
  // The wildcard checks stop at a NUL byte, while the UTF-8 check is given the size and covers the
  // whole topic. The length test above keeps that size within int.
  return (filter ? mosquitto_sub_topic_check(text.c_str())
                 : mosquitto_pub_topic_check(text.c_str())) == MOSQ_ERR_SUCCESS &&
         mosquitto_validate_utf8(text.c_str(), static_cast<int>(text.size())) == MOSQ_ERR_SUCCESS;
}

std::string made_up_client_id(std::string_view prefix) {
  std::random_device random;
  char id[64];
  // The precision both cuts the prefix to 32 bytes and keeps snprintf from reading past a view
  // that has no terminator; with it the id fits the buffer.
  std::snprintf(id, sizeof id, "%.*s-%ld-%08x",
                static_cast<int>(std::min<size_t>(prefix.size(), 32)), prefix.data(),
                static_cast<long>(::getpid()), random());
  return id;
}

}  // namespace libscene::mqtt
