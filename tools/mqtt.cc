// scenetool publish and subscribe: the command lines of the MQTT bridge (mqtt/). Scenes from
// files, standard input or a frame ring go to a topic; scenes from a topic filter go to a frame
// ring, a listing, JSON lines or only the counters.
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/commands.hh"
#include "tools/demo.hh"
#include "tools/files.hh"
#include "tools/mqtt_options.hh"
#include "tools/ring.hh"
#include "tools/rtsp.hh"

#ifdef SCENETOOL_WITH_MQTT
#include <json-glib/json-glib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "libscene/ring.hpp"
#include "mqtt/publisher.hh"
#include "mqtt/subscriber.hh"
#include "tools/document_stream.hh"
#include "tools/listing.hh"
#include "tools/stop.hh"
#endif

namespace scenetool {
namespace {

#ifdef SCENETOOL_WITH_MQTT
namespace mqtt = libscene::mqtt;

// ---- The connection options of the commands that speak to a broker ---------------------------

// The first line of a file, without its line end; the bytes read are wiped.
std::optional<std::string> first_line(const std::string &path) {
  // The text is a second copy of the file's bytes, so the buffer they were read into can be
  // overwritten before the function returns. A file that cannot be read gives nullopt, which
  // differs from an empty file: that one gives an empty text.
  auto bytes = read_file(path, 1 << 16);
  if (!bytes) return std::nullopt;
  std::string text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
  std::fill(bytes->begin(), bytes->end(), std::byte{0});
  // Without a newline, find returns npos, the largest size_t, so min keeps the whole text. With
  // one, "abc\r\nmore" is cut to "abc\r", and the next line takes the carriage return off, leaving
  // "abc".
  text.resize(std::min(text.find('\n'), text.size()));
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// The topic, QoS, ranges and protocol; an empty text when they are good, else the usage error.
std::string check_basics(const ConnectionOptions &o, bool filter, mqtt::Settings &s) {
  // The option fields are pointers to slots that parsing fills, so they are read through one more
  // dereference. A null slot means that the option was not given.
  if (*o.broker == nullptr) return "--broker HOST[:PORT] is required";
  if (*o.topic == nullptr) return "--topic is required";
  s.topic = *o.topic;
  // A filter may hold wildcards and a topic to publish on may not, so the same check serves both
  // commands and filter picks the rule and the wording of the error.
  if (!mqtt::valid_topic(s.topic, filter)) {
    return filter ? "bad topic filter '" + s.topic +
                        "': + and # stand alone in their level, # only last"
                  : "bad topic '" + s.topic + "': a topic to publish on holds no + or #";
  }
  if (o.qos != 0 && o.qos != 1) return "--qos takes 0 or 1";
  // These numbers are copied before settings_from has checked their ranges. That does no harm,
  // because a failed check there drops the whole Settings object.
  s.qos = o.qos;
  s.keepalive = o.keepalive;
  s.reconnect_max = o.reconnect_max;
  s.connect_timeout = o.connect_timeout;
  s.session_expiry = o.session_expiry;
  return {};
}

// TLS, the broker's address, the client id and the credentials; as check_basics.
std::string check_access(const CommandLine &line, const ConnectionOptions &o, mqtt::Settings &s) {
  const std::string_view protocol = *o.protocol != nullptr ? *o.protocol : "5";
  if (protocol != "5" && protocol != "3.1.1") return "--mqtt takes 5 or 3.1.1";
  s.protocol = protocol == "5" ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
  // Comparing the two null tests catches one option given without the other: a certificate alone
  // gives false != true. Both given or both absent pass.
  if ((*o.cert == nullptr) != (*o.key == nullptr)) return "--cert and --key go together";
  // Here --cafile is what turns TLS on, and a client certificate is only used in a TLS handshake.
  // This test also lets the next block copy the certificate and key inside the --cafile branch
  // without losing them.
  if (*o.cert != nullptr && *o.cafile == nullptr) return "--cert needs --cafile";
  if (*o.cafile != nullptr) {
    s.cafile = *o.cafile;
    if (*o.cert != nullptr) s.cert = *o.cert, s.key = *o.key;
  }
  // The list ends with a null pointer, and check_basics has already refused a missing one. The
  // default port depends on s.cafile, so this loop must come after the TLS options are copied:
  // "HOST" alone means port 1883 without TLS and 8883 with it.
  for (gchar *const *broker = *o.broker; *broker != nullptr; ++broker) {
    if (!mqtt::parse_brokers(*broker, s.cafile.empty() ? 1883 : 8883, s.brokers)) {
      return std::string("bad broker '") + *broker +
             "': HOST or HOST:PORT, port 1 to 65535, or mqtt://HOST:PORT,HOST:PORT,...";
    }
  }
  // The made-up id starts from the command's name with hyphens for blanks, so a name such as
  // "scenetool publish" gives "scenetool-publish".
  std::string made_up = line.name();
  std::replace(made_up.begin(), made_up.end(), ' ', '-');
  s.client_id = *o.client_id != nullptr ? *o.client_id : mqtt::made_up_client_id(made_up);
  // An MQTT string carries its length in two bytes, hence the limit of 65535. The empty case is
  // reached by giving --client-id an empty text, since only an absent option leads to a made-up
  // id.
  if (s.client_id.empty() || s.client_id.size() > 65535) return "bad --client-id";
  // The option wins over the environment even when its text is empty, because only a null slot
  // falls through to getenv. That gives a way to ignore the variable for one run.
  const char *username =
      *o.username != nullptr ? *o.username : std::getenv("SCENETOOL_MQTT_USERNAME");
  if (username != nullptr) s.username = username;
  // The file wins over the environment, and a file that cannot be read is an error instead of a
  // reason to try the variable. has_password is kept apart from the text because an empty password
  // is still a password: an empty file sets the flag and leaves the text empty.
  if (*o.password_file != nullptr) {
    auto password = first_line(*o.password_file);
    if (!password) return std::string("cannot read the password file ") + *o.password_file;
    s.password = std::move(*password);
    s.has_password = true;
  } else if (const char *password = std::getenv("SCENETOOL_MQTT_PASSWORD")) {
    s.password = password;
    s.has_password = true;
  }
  // MQTT 3.1.1 forbids a password without a user name in the connect packet, while MQTT 5 allows
  // it. The test has to wait until the protocol, the user name and the password are all settled
  // above.
  if (s.has_password && s.username.empty() && s.protocol == MQTT_PROTOCOL_V311) {
    return "a password needs a user name under MQTT 3.1.1 (--username)";
  }
  return {};
}

#endif

}  // namespace

#ifdef SCENETOOL_WITH_MQTT

// Registers the options publish and subscribe share. It must run before line.parse: text options
// keep the address of a slot inside line, and number options write straight into o. So o must stay
// where it is until parsing is done, and line must live as long as the slots are read.
void add_connection(CommandLine &line, ConnectionOptions &o, bool filter) {
  o.broker =
      &line.texts("broker",
                  "A broker, HOST[:PORT] (port 1883, with TLS 8883); several (--broker again, "
                  "or mqtt://H1:P1,H2:P2): the next is taken when one is lost (required)",
                  "HOST[:PORT]");
  o.topic = &line.text("topic",
                       filter ? "The topic filter to subscribe to; + and # are wildcards (required)"
                              : "The topic to publish on (required)",
                       filter ? "FILTER" : "TOPIC");
  // GLib writes the variable only when the option is given, so o.qos keeps the default it was
  // built with otherwise. The same goes for the other numbers here, and the defaults named in the
  // help texts have to be kept in step with those values by hand.
  line.add("qos", G_OPTION_ARG_INT, &o.qos,
           "0: at most once; 1: at least once, with a persistent session (default 1)", "Q");
  o.client_id = &line.text(
      "client-id", "The client id (default: made up); give one to keep a session across restarts",
      "ID");
  line.add("keepalive", G_OPTION_ARG_INT, &o.keepalive,
           "Seconds between keep-alive messages (default 60)", "S");
  line.add("session-expiry", G_OPTION_ARG_INT, &o.session_expiry,
           "Seconds the broker keeps a QoS 1 session after the client left (default 3600)", "S");
  line.add("reconnect-max", G_OPTION_ARG_INT, &o.reconnect_max,
           "Longest wait between reconnection attempts, which double from 1 s (default 30)", "S");
  line.add(
      "connect-timeout", G_OPTION_ARG_INT, &o.connect_timeout,
      "Seconds the first connection is tried, round the brokers, before giving up (default 10)",
      "S");
  o.protocol = &line.text("mqtt", "Protocol version: 5 (default) or 3.1.1", "VERSION");
  o.cafile =
      &line.text("cafile", "Use TLS, trusting the certificate authorities in FILE", "FILE", true);
  o.cert = &line.text("cert", "Client certificate for TLS (with --key)", "FILE", true);
  o.key = &line.text("key", "Private key of --cert", "FILE", true);
  o.username = &line.text("username", "User name (default: $SCENETOOL_MQTT_USERNAME)", "NAME");
  o.password_file = &line.text(
      "password-file",
      "Read the password from the first line of FILE (default: $SCENETOOL_MQTT_PASSWORD)", "FILE",
      true);
  line.add("stats", G_OPTION_ARG_NONE, &o.stats,
           "A status line on stderr every 2 s and at the end");
}

// The connection options checked; empty after a usage error.
std::optional<libscene::mqtt::Settings> settings_from(const CommandLine &line,
                                                      const ConnectionOptions &o, bool filter) {
  // The checks run from the basics over the ranges to access, and the first one that fails ends
  // the chain. Because check_access comes last, the password file is not opened for a command line
  // that is already known to be bad.
  mqtt::Settings s;
  s.program = line.name();
  std::string wrong = check_basics(o, filter, s);
  // A failed range check returns at once, without a text for usage_error below. The leading
  // wrong.empty() skips the ranges when check_basics has found an error, so that one mistake is
  // reported and not two.
  if (wrong.empty() && (!line.in_range("keepalive", o.keepalive, 5, 65535) ||
                        !line.in_range("reconnect-max", o.reconnect_max, 1, 3600) ||
                        !line.in_range("connect-timeout", o.connect_timeout, 1, 3600) ||
                        !line.in_range("session-expiry", o.session_expiry, 0))) {
    return std::nullopt;
  }
  if (wrong.empty()) wrong = check_access(line, o, s);
  if (!wrong.empty()) {
    line.usage_error(wrong);
    return std::nullopt;
  }
  s.stats = o.stats;
  return s;
}

// The bridge's threads and a broker that closes the socket under a write must not end the
// process; the stop signals end the command's loop.
void prepare_signals() {
  // Both commands call this just before they build their publisher or subscriber, so the handlers
  // are in place before the connection starts. The loops then learn of a stop by polling
  // stop_requested.
  catch_stop_signals();
  // The default action of SIGPIPE ends the process. Once it is ignored, a write to a closed socket
  // fails with EPIPE and the writer can deal with it. The setting holds for the whole process, so
  // it covers a closed pipe on standard output too.
  signal(SIGPIPE, SIG_IGN);
}

#endif

namespace {

#ifdef SCENETOOL_WITH_MQTT

// ---- publish ----------------------------------------------------------------------------------

mqtt::Format format_of(std::span<const std::byte> document, Form form) {
  // The form tells an area from XML, but not plain scene XML from ONVIF, so XML is told apart by
  // looking at its text. The view borrows the document's bytes and copies nothing.
  if (form == Form::kArea) return mqtt::Format::kArea;
  const std::string_view text(reinterpret_cast<const char *>(document.data()), document.size());
  return is_onvif(text) ? mqtt::Format::kOnvif : mqtt::Format::kXml;
}

// Every frame the ring publishes from now on, until a stop signal. Frames the ring went past
// before they were read count as dropped.
void read_ring(mqtt::Publisher &publisher, libscene::Ring &ring, const std::string &name) {
  const auto status = ring.status();
  if (!status) return;
  // Starting at the count of frames published so far skips the frames already in the ring. With 40
  // frames published, numbered 0 to 39, the first one read is number 40.
  uint64_t cursor = status->frames;
  // One buffer of a slot's size serves every read, so that any area that fits a slot fits here as
  // well.
  std::vector<std::byte> area(status->slot_bytes);
  while (!stop_requested()) {
    // The wait is cut to 100 ms so that a stop signal is noticed soon even when the ring gets no
    // new frames.
    if (!ring.wait(cursor, std::chrono::milliseconds(100))) continue;
    uint64_t lost = 0;
    const int64_t length =
        scene_ring_read_area(ring.get(), &cursor, &lost, area.data(), area.size());
    // Losses are noted before the length is looked at, so they count even when this read brought
    // no frame to submit.
    publisher.note_dropped(lost);
    if (length <= 0) continue;
    // The read has moved cursor past the frame it took, so cursor - 1 is that frame's number. Only
    // length bytes are copied out of area, because the next turn of the loop overwrites the
    // buffer.
    publisher.submit({"frame " + std::to_string(cursor - 1) + " of ring " + name,
                      {area.begin(), area.begin() + length},
                      mqtt::Format::kArea,
                      mqtt::now_us()});
  }
}

// Every document of a file or of standard input; false when it could not be read whole.
bool read_documents(mqtt::Publisher &publisher, const std::string &path) {
  DocumentStream stream(path);
  if (!stream.open()) return false;
  std::span<const std::byte> document;
  Form form = Form::kXml;
  for (uint64_t number = 1;; ++number) {
    const auto next = stream.next(document, form);
    // The loop ends on anything but a document. Only a broken stream makes the result false;
    // reaching the end is success, also for a source that held no document.
    if (next != DocumentStream::Next::kDocument) return next != DocumentStream::Next::kBroken;
    // A stop is not a failure of the input, so it returns true and the exit code stays 0. The
    // document just read is not submitted.
    if (stop_requested()) return true;
    std::string name = shown_name(path);
    // The number is shown from the second document on, so a file with one document keeps its plain
    // name. The third document of a.xml is named "a.xml (document 3)" when shown_name gives back
    // the path as it is.
    if (number > 1) name += " (document " + std::to_string(number) + ")";
    // The bytes are copied into the submitted document, because the span is only borrowed from the
    // stream and is set anew by each call of next.
    publisher.submit({std::move(name),
                      {document.begin(), document.end()},
                      format_of(document, form),
                      mqtt::now_us()});
  }
}

// The scene of every simulated camera: the first document of path, or the demo's sample.
std::optional<libscene::Scene> simulated_scene(const std::string &path, FracBits frac_bits) {
  if (path.empty()) return sample_scene();
  DocumentStream stream(path);
  if (!stream.open()) return std::nullopt;
  std::span<const std::byte> document;
  Form form = Form::kXml;
  // An empty source and a broken one both end here, since without a first document there is no
  // scene for the cameras to send.
  if (stream.next(document, form) != DocumentStream::Next::kDocument) {
    report(shown_name(path), "holds no document for --simulate");
    return std::nullopt;
  }
  return load_scene(shown_name(path), document, form, frac_bits);
}

// The fleet of --simulate: cameras cameras, each sending scene, its time now, every 1/rate s
// (spread over the period, camera after camera), frames frames each or until a stop.
bool simulate(mqtt::Publisher &publisher, std::optional<libscene::Scene> scene, uint32_t cameras,
              double rate, uint64_t frames) {
  // An empty scene means that simulated_scene failed, so the run counts as bad input. The scene is
  // taken by value because each frame below sets a new time in it.
  if (!scene) return false;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const double period_us = 1e6 / rate;
  // The product is taken in 64 bits. The largest options allowed, 2147483647 frames of 100000
  // cameras, come to about 2.1e14 and do not overflow.
  const uint64_t total = frames * cameras;  // 0: no end
  for (uint64_t next = 0; (total == 0 || next < total) && !stop_requested();) {
    // next counts the frames of the whole fleet. With 4 cameras at 10 frames a second the period
    // is 100000 us, so next = 5 is due 125000 us after the start: it is frame 1 of the camera with
    // index 1. Due times are reckoned from the start and not from the last frame, so delays do not
    // add up, and a loop that has fallen behind sends without sleeping until it has caught up.
    const double due_us = static_cast<double>(next) * period_us / cameras;
    const auto due = start + std::chrono::microseconds(static_cast<int64_t>(due_us));
    if (Clock::now() < due) {
      // A sleep lasts about 50 ms at most, so a low rate does not delay the answer to a stop
      // signal. The continue leaves next as it is, and the same frame is tried again.
      std::this_thread::sleep_until(std::min(due, Clock::now() + std::chrono::milliseconds(50)));
      continue;
    }
    const auto camera = static_cast<uint32_t>(next % cameras);
    const int64_t now = mqtt::now_us();
    // now_us counts microseconds and the scene's time is set in milliseconds, hence the division
    // by 1000. It must come before to_xml, or the document would carry the time of the frame
    // before. The undivided value goes along with the submitted document.
    scene->set_time(static_cast<uint64_t>(now / 1000));
    // The scene's own fraction bits are passed on, but 10 at most: 8 stays 8, and 16 becomes 10.
    const auto xml = scene->to_xml(std::min(scene->frac_bits(), 10u));
    if (!xml) return false;
    const auto bytes = std::as_bytes(std::span(xml->data(), xml->size()));
    // The name counts cameras from 1 and their frames from 0, so next = 5 with 4 cameras reads
    // "camera 2 frame 1". The camera field itself counts from 0.
    publisher.submit(
        {"camera " + std::to_string(camera + 1) + " frame " + std::to_string(next / cameras),
         {bytes.begin(), bytes.end()},
         mqtt::Format::kXml,
         now,
         camera});
    ++next;
  }
  return true;
}

// The values of one publish command line, with their defaults. Parsing writes into the numbers and
// flags in place, so the object must not move between add_publish and line.parse. format and ring
// are null until add_publish points them at their slots.
struct PublishCommand {
  ConnectionOptions connection;
  gchar *const *format = nullptr, *const *ring = nullptr;
  int frac_bits = static_cast<int>(kDefaultFracBits), queue = 1000, flush_seconds = 5;
  int queue_bytes = 64 << 20;
  int simulate = 0, frames = 0;
  double rate = 10;
  int threads = mqtt::default_threads();
  gboolean no_status = FALSE;
  gboolean no_classes = FALSE;
};

// Registers the shared connection options first and then those of publish. Nothing is checked
// here; publish_options does that after parsing, when the values can be judged together.
void add_publish(CommandLine &line, PublishCommand &c) {
  add_connection(line, c.connection, false);
  c.format = &line.text("format", "Payload: xml (default), area or onvif", "FORMAT");
  c.ring = &line.text(
      "ring", "Publish every frame the frame ring NAME gets from now on, instead of SOURCEs",
      "NAME");
  // This help text is put together at run time. line.keep holds on to it, because option entries
  // work with pointers to their texts and a temporary string would be gone before the help is
  // printed.
  line.add(
      "frac-bits", G_OPTION_ARG_INT, &c.frac_bits,
      line.keep("Fraction bits for reading XML (default " + std::to_string(kDefaultFracBits) + ")"),
      "F");
  line.add("queue", G_OPTION_ARG_INT, &c.queue,
           "Frames held while the broker is away (default 1000)", "N");
  line.add("queue-bytes", G_OPTION_ARG_INT, &c.queue_bytes,
           "Payload bytes held while the broker is away (default 67108864)", "B");
  line.add("flush-time", G_OPTION_ARG_INT, &c.flush_seconds,
           "Seconds to deliver what is queued after SIGINT or SIGTERM (default 5)", "S");
  line.add("threads", G_OPTION_ARG_INT, &c.threads,
           "Threads reading the documents, in order all the same (default: the cores, up to 8)",
           "N");
  line.add("simulate", G_OPTION_ARG_INT, &c.simulate,
           "N cameras' worth of the demo scene (or of SOURCE's first), camera I on TOPIC/camI",
           "N");
  line.add("rate", G_OPTION_ARG_DOUBLE, &c.rate,
           "Frames per second of each simulated camera (default 10)", "R");
  line.add("frames", G_OPTION_ARG_INT, &c.frames,
           "Frames of each simulated camera, then the end (default 0: until SIGINT or SIGTERM)",
           "N");
  line.add("no-status", G_OPTION_ARG_NONE, &c.no_status,
           "Publish no status and no last will on TOPIC/status");
  line.add("no-classes", G_OPTION_ARG_NONE, &c.no_classes,
           "Leave the objects' classes out of the payloads, for subscribers before libscene 0.2");
}

// The publisher's options from the command's; empty after a usage error.
std::optional<mqtt::PublishOptions> publish_options(const CommandLine &line,
                                                    const PublishCommand &c, int sources) {
  const auto chosen = mqtt::format_named(*c.format != nullptr ? *c.format : "xml");
  if (!chosen) {
    line.usage_error("--format takes xml, area or onvif");
    return std::nullopt;
  }
  // --simulate takes at most one SOURCE: the scene of every camera.
  const bool simulating = c.simulate != 0;
  // Adds up the kinds of source, and exactly one is wanted. "--ring R a.xml" gives 1 + 0 + 1 = 2
  // and is refused; "--simulate 3 a.xml" gives 0 + 1 + 0 = 1, because there the file is the scene
  // and not a source of its own; nothing at all gives 0.
  const int chosen_sources = (*c.ring != nullptr) + simulating + (sources > 0 && !simulating);
  if (chosen_sources != 1 || (simulating && sources > 1)) {
    line.usage_error(chosen_sources > 1 ? "--ring, --simulate and SOURCEs exclude each other"
                     : simulating
                         ? "--simulate takes one SOURCE at most (the scene)"
                         : "missing SOURCE (a file or \"-\", or --ring NAME, or --simulate N)");
    return std::nullopt;
  }
  // A negative --simulate also counts as simulating above, so it gets here and is refused by its
  // range. The ranges of --frames and --rate matter only to a simulation and are left alone
  // otherwise.
  if (c.simulate != 0 && (!line.in_range("simulate", c.simulate, 1, 100000) ||
                          !line.in_range("frames", c.frames, 0))) {
    return std::nullopt;
  }
  // The test is written as a negated range so that it refuses NaN too, for which both comparisons
  // are false. A rate above 0 is also what keeps the division in simulate finite.
  if (c.simulate != 0 && !(c.rate > 0 && c.rate <= 1e6)) {
    line.usage_error("--rate takes frames per second above 0, up to 1000000");
    return std::nullopt;
  }
  // These bounds come before the casts below. A negative number turned into size_t would become a
  // huge queue limit instead of an error.
  if (!line.in_range("frac-bits", c.frac_bits, 0, kMaxFracBits) ||
      !line.in_range("queue", c.queue, 1) || !line.in_range("queue-bytes", c.queue_bytes, 1) ||
      !line.in_range("flush-time", c.flush_seconds, 0, 3600) ||
      !line.in_range("threads", c.threads, 1, 64)) {
    return std::nullopt;
  }
  mqtt::PublishOptions options;
  options.format = *chosen;
  options.frac_bits = static_cast<uint32_t>(c.frac_bits);
  options.queue = static_cast<size_t>(c.queue);
  options.queue_bytes = static_cast<size_t>(c.queue_bytes);
  // This stays 0 when nothing is simulated, since c.simulate is 0 then.
  options.cameras = static_cast<uint32_t>(c.simulate);
  options.threads = c.threads;
  options.flush_seconds = c.flush_seconds;
  options.classes = !c.no_classes;
  options.stopping = stop_requested;
  options.report = [](std::string_view name, std::string_view what) { report(name, what); };
  // The fraction bits are captured by value because options is a local that is returned: a
  // reference to it would dangle by the time a document is loaded. Scene XML and ONVIF both go to
  // load_scene as kXml; only an area is told apart.
  options.load = [frac_bits = options.frac_bits](const mqtt::Document &d) {
    return load_scene(d.name, d.bytes, d.format == mqtt::Format::kArea ? Form::kArea : Form::kXml,
                      frac_bits);
  };
  return options;
}

// Parses, checks, opens the ring, then connects and feeds the publisher from one kind of source.
// The ring is opened before the connection, so a wrong ring name fails without reaching the
// broker.
int run_publish(CommandLine &line, int argc, char **argv) {
  PublishCommand c;
  add_publish(line, c);
  // Parsing leaves the operands behind in argv from index 1 on, which is why argc - 1 below is the
  // number of SOURCEs.
  if (!line.parse(argc, argv, 0, INT_MAX)) return kBadUsage;
  auto settings = settings_from(line, c.connection, false);
  if (!settings) return kBadUsage;
  auto options = publish_options(line, c, argc - 1);
  if (!options) return kBadUsage;
  // The last will and the status share one topic, so that the broker's "offline" for a lost
  // publisher replaces its "online". Both must be set before the Publisher is built from settings
  // and options.
  if (!c.no_status) {
    options->status_topic = settings->topic + "/" + mqtt::kStatusLevel;
    settings->will_topic = options->status_topic;
  }
  std::optional<libscene::Ring> ring;
  if (*c.ring != nullptr && !(ring = libscene::Ring::open(*c.ring))) {
    report(std::string("ring ") + *c.ring,
           "cannot be opened (no such ring, no permission, or not a plain name such as /cam0)");
    return kBadInput;
  }
  const std::vector<std::string> sources(argv + 1, argv + argc);
  const std::string ring_name = *c.ring != nullptr ? *c.ring : "";
  prepare_signals();
  mqtt::Publisher publisher(*settings, *options);
  if (!publisher.start()) return kBadInput;
  // The callback feeds the publisher and returns whether the input was read whole, and that result
  // picks the exit code. It borrows the locals of this function by reference, so they have to
  // outlive the run.
  const bool whole = publisher.run([&](mqtt::Publisher &p) {
    if (c.simulate != 0) {
      return simulate(p, simulated_scene(sources.empty() ? "" : sources[0], options->frac_bits),
                      static_cast<uint32_t>(c.simulate), c.rate, static_cast<uint64_t>(c.frames));
    }
    // publish_options has made sure that --ring comes without SOURCEs, so after the ring the loop
    // below finds an empty list and all stays true.
    if (ring) read_ring(p, *ring, ring_name);
    bool all = true;
    // read_documents stands to the left of &&, so the files after a failed one are still
    // published, while the failure is kept in all. The other way round, the first failure would
    // skip the rest.
    for (const std::string &path : sources) all = read_documents(p, path) && all;
    return all;
  });
  return whole ? kDone : kBadInput;
}

// ---- subscribe --------------------------------------------------------------------------------

std::string json_string(std::string_view text) {
  // JSON-GLib does the quoting and escaping, so a topic with a quotation mark or a backslash still
  // gives valid JSON. The view is copied into a string first because the C function needs a
  // terminating zero, which a string_view does not promise.
  JsonNode *node = json_node_init_string(json_node_alloc(), std::string(text).c_str());
  gchar *quoted = json_to_string(node, FALSE);
  // The text is copied before g_free, as json_to_string hands over memory that the caller must
  // release.
  std::string result = quoted;
  g_free(quoted);
  json_node_unref(node);
  return result;
}

// The listing for --dump: a heading with topic, format and size, then the scene in list order
// whatever the format of the message. listing ends its lines itself, so no newline is added.
std::string dump_scene(std::string_view topic, mqtt::Format format, size_t bytes,
                       const libscene::Scene &scene) {
  return "frame on " + mqtt::shown_topic(topic) + " (" + std::string(mqtt::format_name(format)) +
         ", " + std::to_string(bytes) + " bytes)\n" + listing(scene, Order::kList);
}

// The counterpart of dump_scene for --json. The size goes unused, but the parameter stays so that
// both functions fit options.show. compact_json writes no newline, so the one added here ends the
// record: {"topic":"a/b","format":"xml","scene":{...}}.
std::string json_scene(std::string_view topic, mqtt::Format format, size_t,
                       const libscene::Scene &scene) {
  return "{\"topic\":" + json_string(topic) + ",\"format\":\"" +
         std::string(mqtt::format_name(format)) + "\",\"scene\":" + compact_json(scene) + "}\n";
}

// Puts a publisher's status on a line of its own that starts with "status", where dump_scene's
// heading starts with "frame on".
std::string dump_status(std::string_view topic, std::string_view status) {
  return "status " + mqtt::shown_topic(topic) + " " + std::string(status) + "\n";
}

// The object has a "status" member where json_scene writes "format" and "scene", so a reader of
// the JSON lines can tell the two kinds apart by their members.
std::string json_status(std::string_view topic, std::string_view status) {
  return "{\"topic\":" + json_string(topic) + ",\"status\":\"" + std::string(status) + "\"}\n";
}

// The values of one subscribe command line. As with PublishCommand, parsing writes into them in
// place. The shifts give the defaults named in the help: 4 << 20 is 4194304 and 1 << 18 is 262144.
struct SubscribeCommand {
  ConnectionOptions connection;
  gchar *const *ring = nullptr;
  gboolean dump = FALSE, as_json = FALSE;
  int frac_bits = static_cast<int>(kDefaultFracBits), max_payload = 4 << 20, count = 0;
  int threads = mqtt::default_threads();
  int slots = 256, slot_bytes = 1 << 18;
};

// Passing true to add_connection makes the help of --topic speak of a filter; the matching true in
// run_subscribe lets the check accept wildcards. The two have to agree.
void add_subscribe(CommandLine &line, SubscribeCommand &c) {
  add_connection(line, c.connection, true);
  c.ring = &line.text(
      "ring", "Publish every good scene into the frame ring NAME (made, or taken over)", "NAME");
  line.add("slots", G_OPTION_ARG_INT, &c.slots, "Slots of a new --ring (default 256)", "N");
  line.add("slot-bytes", G_OPTION_ARG_INT, &c.slot_bytes,
           "Area bytes of a slot of a new --ring (default 262144)", "B");
  line.add("dump", G_OPTION_ARG_NONE, &c.dump, "List every scene on stdout");
  line.add("json", G_OPTION_ARG_NONE, &c.as_json, "Write every scene as one JSON line on stdout");
  line.add("frac-bits", G_OPTION_ARG_INT, &c.frac_bits,
           line.keep("Fraction bits for XML whose content type names none (default " +
                     std::to_string(kDefaultFracBits) + ")"),
           "F");
  line.add("max-payload", G_OPTION_ARG_INT, &c.max_payload,
           "Refuse payloads longer than this (default 4194304)", "BYTES");
  line.add("count", G_OPTION_ARG_INT, &c.count, "Exit after N good frames", "N");
  line.add("threads", G_OPTION_ARG_INT, &c.threads,
           "Threads reading the messages, in order all the same (default: the cores, up to 8)",
           "N");
}

// The subscriber's options from the command's; empty after a usage error.
std::optional<mqtt::SubscribeOptions> subscribe_options(const CommandLine &line,
                                                        const SubscribeCommand &c) {
  // Each output given adds 1, so two of them make at least 2 and are refused. A sum of 0 is
  // allowed: the scenes are then only read and counted.
  if ((*c.ring != nullptr) + c.dump + c.as_json > 1) {
    line.usage_error("--ring, --dump and --json exclude each other");
    return std::nullopt;
  }
  // The numbers are checked before the casts to unsigned types below. --slots and --slot-bytes are
  // checked even without --ring, so a bad value is refused although nothing would use it.
  if (!line.in_range("frac-bits", c.frac_bits, 0, kMaxFracBits) ||
      !line.in_range("max-payload", c.max_payload, 1) || !line.in_range("count", c.count, 0) ||
      !line.in_range("threads", c.threads, 1, 64) || !line.in_range("slots", c.slots, 1, 1 << 24) ||
      !line.in_range("slot-bytes", c.slot_bytes, 72, 1 << 30)) {
    return std::nullopt;
  }
  mqtt::SubscribeOptions options;
  options.frac_bits = static_cast<uint32_t>(c.frac_bits);
  options.max_payload = static_cast<size_t>(c.max_payload);
  options.threads = c.threads;
  options.count = static_cast<uint64_t>(c.count);
  options.stopping = stop_requested;
  // show stays unset with --ring and when only counting, so no scene is turned into text then.
  if (c.dump) options.show = dump_scene;
  if (c.as_json) options.show = json_scene;
  // Status lines: listed with --dump, as JSON otherwise, not at all when only counting.
  if (c.dump) options.show_status = dump_status;
  // With --ring the scenes go into the ring, yet status lines are still passed on, as JSON.
  if (c.as_json || *c.ring != nullptr) options.show_status = json_status;
  return options;
}

// The same course as run_publish: parse, check, prepare the ring, then connect. Usage errors
// return before a ring is made or the broker is contacted.
int run_subscribe(CommandLine &line, int argc, char **argv) {
  SubscribeCommand c;
  add_subscribe(line, c);
  if (!line.parse(argc, argv, 0, INT_MAX)) return kBadUsage;
  auto settings = settings_from(line, c.connection, true);
  if (!settings) return kBadUsage;
  if (argc > 1) {
    line.usage_error("takes no operands");
    return kBadUsage;
  }
  auto options = subscribe_options(line, c);
  if (!options) return kBadUsage;
  // The limit for a whole packet is derived from the payload limit, since an MQTT packet also
  // carries its header and topic. It can only be set here, after subscribe_options has checked
  // --max-payload.
  settings->max_packet = mqtt::packet_limit(options->max_payload);
  // A ring left by an earlier subscriber is taken over: its consumers carry on.
  std::optional<libscene::Ring> ring;
  if (*c.ring != nullptr) {
    ring = sink_ring_named(*c.ring, c.slots, c.slot_bytes);
    if (!ring) return kBadInput;
    // The options borrow the ring by address. ring is declared before subscriber, so it is
    // destroyed after it and the pointer stays good for the subscriber's whole life.
    options->ring = &*ring;
  }
  prepare_signals();
  mqtt::Subscriber subscriber(*settings, *options);
  if (!subscriber.start()) return kBadInput;
  return subscriber.run() ? kDone : kBadInput;
}

#else

// Stands in for both commands in a build without MQTT. It ignores its operands and returns the
// code for bad input, so a script sees a failure and not a quiet success.
int without_mqtt(CommandLine &line, int, char **) {
  std::fprintf(stderr,
               "%s: built without MQTT (the bridge needs libmosquitto-dev when scenetool is "
               "built)\n",
               line.name().c_str());
  return kBadInput;
}
// The two names keep the signature of the real functions, so run_any_subscribe and the command
// table compile unchanged in either build.
constexpr auto run_publish = without_mqtt;
constexpr auto run_subscribe = without_mqtt;

#endif

// An rtsp:// URL makes subscribe the RTSP client (tools/rtsp.hh).
int run_any_subscribe(CommandLine &line, int argc, char **argv) {
  // This choice must come before run_subscribe, which refuses operands and knows only the MQTT
  // options. It does not depend on the MQTT build, so RTSP sources go to their own client even
  // where without_mqtt answers for the rest.
  if (names_rtsp_source(argc, argv)) return run_rtsp_subscribe(line.name(), argc, argv);
  return run_subscribe(line, argc, argv);
}

// The table has static storage, so the span that mqtt_commands returns stays valid for the whole
// run. The texts repeat limits and defaults that are set in the code above and have to be changed
// together with them.
constexpr Command kCommands[] = {
    {.name = "publish",
     .parameters = "[SOURCE...]",
     .brief = "Publish scenes on an MQTT broker",
     .summary = "Publishes the scenes of each SOURCE on an MQTT topic, one message per frame.",
     .description =
         "A SOURCE is a file or \"-\" (standard input): scene XML or ONVIF documents, "
         "one per line,\nor scene areas back to back. With --ring NAME the source is "
         "every frame that the frame ring\ngets from the publisher's start on, until SIGINT or "
         "SIGTERM; frames the ring went past unread count as\ndropped. A document in the "
         "payload's format goes out unread (subscribers read it strictly);\none to "
         "convert is read with the strict reader, and one that is no scene is "
         "reported,\ncounted as refused and skipped.\n\n"
         "The payload is scene XML (--format xml, any byte order), an ONVIF metadata "
         "stream (--format\nonvif) or a scene area (--format area, for consumers of "
         "the same byte order). Under MQTT 5 the "
         "content type names the format; under\nMQTT 3.1.1 the topic gets a last level "
         "naming it (TOPIC/xml, TOPIC/area-le, TOPIC/area-be, TOPIC/onvif).\n"
         "TOPIC/status holds \"online\" while the publisher is connected and "
         "\"offline\" after it left\nor was lost (its last will); both retained.\n\n"
         "--simulate N is a fleet for sizing a site: N cameras in one process, each sending the "
         "demo\nscene or SOURCE's first (its time now) --rate times a second on TOPIC/camI (I from "
         "1), each with "
         "frame numbers\nof its own; --frames M ends after M frames of each.\n\n"
         "While the broker is away, frames wait in a queue of --queue frames and "
         "--queue-bytes bytes;\nwhen it is full the oldest is dropped and counted. SIGINT or "
         "SIGTERM: the queue is "
         "flushed for at most --flush-time\nseconds and the publisher exits 0.\n\n"
         "Exit codes: 0 done, 1 broker unreachable or input refused, 2 bad usage.",
     .run = run_publish},
    {.name = "subscribe",
     .parameters = "[rtsp://HOST[:PORT]/PATH]",
     .brief = "Read scenes from an MQTT broker or an RTSP source",
     .summary = "Reads the scenes published on an MQTT topic filter.",
     .description =
         "Every message is read with the strict reader, in the format that its "
         "content type (MQTT 5)\nor the last level of its topic (MQTT 3.1.1: xml, "
         "area-le, area-be, onvif) names. A good\nscene is published into a frame "
         "ring (--ring), listed (--dump), written as one JSON line\n(--json) or only "
         "counted; a bad one is counted as refused, its reason reported once,\nand the "
         "bridge goes on. Messages on a topic ending in /status are publishers' status"
         "\n(\"online\", \"offline\"), listed but not counted. A frame delivered "
         "again after a reconnection\nis dropped and counted.\n\n"
         "Runs until SIGINT or SIGTERM (exit 0), or --count frames.\n\n"
         "With an rtsp:// URL it reads the ONVIF metadata track of that RTSP source instead\n"
         "(a camera, or scenetool serve); 'scenetool subscribe rtsp://... --help' lists its "
         "options.\n\n"
         "Exit codes: 0 done, 1 broker unreachable or subscription refused, 2 bad usage.",
     .run = run_any_subscribe},
};

}  // namespace

std::span<const Command> mqtt_commands() { return kCommands; }

}  // namespace scenetool
