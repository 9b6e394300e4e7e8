// scenetool record, query and replay: the command lines of the history store (history/). Frames
// from rings, an MQTT subscription and files go into a database; searches by time, place, class
// and object come out as lines, JSON or XML; a recorded stretch goes back into a ring with its
// original spacing.
#include <cstdio>
#include <string>
#include <string_view>

#include "tools/commands.hh"
#include "tools/files.hh"

#ifdef SCENETOOL_WITH_HISTORY
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "libscene/history.h"
#include "libscene/ring.hpp"
#include "libscene/scene.hpp"
#include "tools/document_stream.hh"
#include "tools/mqtt_options.hh"
#include "tools/ring.hh"
#include "tools/stop.hh"
#ifdef SCENETOOL_WITH_MQTT
#include "mqtt/subscriber.hh"
#endif
#endif

namespace scenetool {
namespace {

#ifdef SCENETOOL_WITH_HISTORY
using namespace std::chrono_literals;

// Deleter of the History pointer, so an early return still closes the database. It drops the
// status that closing gives, which is why run_record releases the pointer and closes by hand at
// its end.
struct CloseHistory {
  void operator()(SceneHistory *h) const noexcept { scene_history_close(h); }
};
using History = std::unique_ptr<SceneHistory, CloseHistory>;
// Deleter for a running query. The commands declare the query pointer after the History, so on
// return it is destroyed first, while the database it reads is still open.
struct FreeQuery {
  void operator()(SceneHistoryQuery *q) const noexcept { scene_history_query_free(q); }
};

// The database, or a line saying why not.
History open_history(const char *path, uint32_t mode) {
  // The open call writes its message here, since on failure there is no handle to ask for one, as
  // scene_history_message needs.
  char why[512];
  History h(scene_history_open(path, mode, why, sizeof why));
  if (!h) std::fprintf(stderr, "scenetool: %s\n", why);
  return h;
}

// ---- Times, ages and sizes --------------------------------------------------------------------

// A time as scene time (digits: milliseconds since 1970 in the tools) or as ISO 8601 (a date,
// or a date and time with an optional fraction and zone; UTC when it names none).
std::optional<uint64_t> parse_time(std::string_view text) {
  // Text of digits alone is read as milliseconds, even when it looks like a compact date: 20260101
  // is a time on the first day of 1970, not a day in 2026. A number too large for 64 bits is
  // refused.
  if (!text.empty() &&
      std::all_of(text.begin(), text.end(), [](char ch) { return g_ascii_isdigit(ch); })) {
    guint64 value = 0;
    if (!g_ascii_string_to_unsigned(std::string(text).c_str(), 10, 0, G_MAXUINT64, &value,
                                    nullptr)) {
      return std::nullopt;
    }
    return value;
  }
  std::string iso(text);
  // GLib's ISO parser wants a time of day, so a bare date of ten characters such as 2026-01-01
  // gets midnight added and then takes the UTC default below.
  if (iso.size() == 10) iso += "T00:00:00";
  GTimeZone *utc = g_time_zone_new_utc();
  // The UTC zone applies when the text names no zone of its own. The result is null for text that
  // is not ISO 8601, the empty string included.
  GDateTime *t = g_date_time_new_from_iso8601(iso.c_str(), utc);
  g_time_zone_unref(utc);
  if (t == nullptr) return std::nullopt;
  const gint64 seconds = g_date_time_to_unix(t);
  const gint microseconds = g_date_time_get_microsecond(t);
  g_date_time_unref(t);
  // Scene times are unsigned, so a date before 1970 is refused here; the cast below would turn it
  // into a huge number.
  if (seconds < 0) return std::nullopt;
  // Anything below a millisecond is cut off, not rounded: a fraction of .0409 s gives 40 ms.
  return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(microseconds / 1000);
}

// A scene time in milliseconds as ISO 8601 in UTC ("2026-01-01T14:00:00.040Z").
std::string iso_time(uint64_t ms) {
  GDateTime *t = g_date_time_new_from_unix_utc(static_cast<gint64>(ms / 1000));
  // GLib gives null for a second beyond the years it can represent. The dash keeps the column in
  // the output line, and the raw number is printed next to it.
  if (t == nullptr) return "-";
  gchar *text = g_date_time_format(t, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(t);
  char fraction[8];
  // Padded to three digits, as 40 ms must read .040 and not .40: 1767276000040 gives second
  // 1767276000 and remainder 40, so 2026-01-01T14:00:00.040Z.
  std::snprintf(fraction, sizeof fraction, ".%03u", static_cast<unsigned>(ms % 1000));
  std::string result = std::string(text) + fraction + "Z";
  g_free(text);
  return result;
}

// A number followed by one of units (name and factor); the factor of the first unit when the
// text has none. Empty on a bad text or an overflow.
std::optional<uint64_t> scaled(std::string_view text,
                               std::initializer_list<std::pair<std::string_view, uint64_t>> units) {
  // Counts the leading digits; the rest of the text, whatever it is, has to be a unit. A sign, a
  // space or a decimal point therefore ends in an empty result: "1.5h" leaves the unit ".5h",
  // which matches nothing.
  size_t digits = 0;
  while (digits < text.size() && g_ascii_isdigit(text[digits])) ++digits;
  if (digits == 0) return std::nullopt;
  guint64 value = 0;
  if (!g_ascii_string_to_unsigned(std::string(text.substr(0, digits)).c_str(), 10, 0, G_MAXUINT64,
                                  &value, nullptr)) {
    return std::nullopt;
  }
  const std::string_view unit = text.substr(digits);
  for (const auto &[name, factor] : units) {
    // The whole rest is compared, so "m" and "ms" cannot be confused whatever their order in the
    // list. The order matters for the first entry alone, which also serves a bare number.
    if (unit == name || (unit.empty() && name == units.begin()->first)) {
      // Tests before multiplying, because an unsigned product would wrap silently. With T (2 to
      // the 40th) the largest accepted number is 16777215. Factors must not be 0, as they divide
      // here.
      if (value > UINT64_MAX / factor) return std::nullopt;
      return value * factor;
    }
  }
  return std::nullopt;
}

// An age in milliseconds: "7d" is 7 x 86,400,000 = 604,800,000, and a bare "500" is 500 ms because
// ms comes first.
std::optional<uint64_t> parse_age(std::string_view text) {
  return scaled(text, {{"ms", 1},
                       {"s", 1000},
                       {"m", 60'000},
                       {"h", 3'600'000},
                       {"d", 86'400'000},
                       {"w", 604'800'000}});
}

// A size in bytes with binary units in capitals: "10G" is 10 x 2^30 = 10,737,418,240, and a bare
// number counts bytes through the empty first unit. "10g" and "10GB" are refused.
std::optional<uint64_t> parse_size(std::string_view text) {
  return scaled(
      text, {{"", 1}, {"K", 1ull << 10}, {"M", 1ull << 20}, {"G", 1ull << 30}, {"T", 1ull << 40}});
}

// ---- record -----------------------------------------------------------------------------------

struct RecordCommand {
  // These point at the places where the command line keeps its option texts, so they are
  // dereferenced after parsing; a null text there means that the option was not given. The command
  // line must outlive this struct.
  gchar *const *db = nullptr, *const *keep = nullptr, *const *max_size = nullptr;
  gchar *const *source = nullptr;
  gchar **rings = nullptr;
  int batch_ms = 1000, frac_bits = kAutoFracBits;
  gboolean stats = FALSE;
#ifdef SCENETOOL_WITH_MQTT
  ConnectionOptions connection;
#endif
  // GLib allocates the array of ring names for the caller, so it is freed here; g_strfreev accepts
  // null when no --ring was given. A copy of this struct would free the array twice.
  ~RecordCommand() { g_strfreev(rings); }
};

// Scenes that the MQTT subscriber's worker hands to the recording loop, with their topics.
class Inbox {
 public:
  void put(std::string topic, libscene::Scene scene) {
    std::lock_guard lock(mutex_);
    items_.emplace_back(std::move(topic), std::move(scene));
  }
  std::deque<std::pair<std::string, libscene::Scene>> take() {
    std::lock_guard lock(mutex_);
    // Takes the whole queue in one exchange and leaves an empty one, so the lock is held briefly
    // and the subscriber's thread does not wait while the loop writes the scenes to the database.
    return std::exchange(items_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<std::pair<std::string, libscene::Scene>> items_;
};

// The recorder's sources and its loop.
class Recorder {
 public:
  // The recorder borrows the handle, which run_record owns and closes; no method may be called
  // once that is done.
  Recorder(SceneHistory *h, bool stats) : h_(h), stats_(stats) {}

  bool failed() const { return failed_; }

  // As with record_area, true means carry on, not that the frame was stored: check also gives true
  // for a frame the store refused while it still accepts others.
  bool record(const char *source, const libscene::Scene &scene) {
    return check(scene_history_record(h_, source, scene.get()));
  }
  bool record_area(const char *source, std::span<const std::byte> area) {
    return check(scene_history_record_area(h_, source, area.data(), area.size()));
  }

  // Every document of a file ("-": standard input): XML, ONVIF (each of its frames) or areas.
  bool record_file(const std::string &path, const std::string &source, FracBits frac_bits) {
    DocumentStream stream(path);
    if (!stream.open()) return false;
    std::span<const std::byte> document;
    Form form = Form::kXml;
    for (uint64_t number = 1; !failed_ && !stop_requested(); ++number) {
      const auto next = stream.next(document, form);
      // Reaching the end of the input is success, and a broken stream is the failure. What was
      // recorded before the break stays recorded.
      if (next != DocumentStream::Next::kDocument) return next != DocumentStream::Next::kBroken;
      // An area goes to the store as its bytes, without a detour through a Scene. XML and ONVIF
      // have to be parsed by load_scenes, which may give several scenes for one document.
      if (form == Form::kArea) {
        if (!record_area(source.c_str(), document)) return false;
        continue;
      }
      std::string name = shown_name(path);
      // From the second document on, messages carry the number, such as "feed.xml (document 2)",
      // so that a fault in a long stream can be found. A single document keeps the plain name.
      if (number > 1) name += " (document " + std::to_string(number) + ")";
      const auto scenes = load_scenes(name, document, form, frac_bits);
      for (const libscene::Scene &scene : scenes ? *scenes : std::vector<libscene::Scene>{}) {
        if (!record(source.c_str(), scene)) return false;
      }
    }
    // A stop request also leaves the loop, and counts as success.
    return !failed_;
  }

  // A ring's frames: those it still holds that are newer than what the database has of it, so
  // a restarted recorder leaves no gap and repeats nothing, then every frame it gets.
  bool add_ring(const char *name) {
    auto ring = libscene::Ring::open(name);
    if (!ring) {
      report(std::string("ring ") + name,
             "cannot be opened (no such ring, no permission, or not a plain name such as /cam0)");
      return false;
    }
    const auto status = ring->status();
    if (!status) return false;
    // The newest frame of the source; a recorder keeps one source's frames in time order.
    uint64_t newest = 0;
    // Three outcomes: 1 with the newest time filled in, 0 when the database has no frame of this
    // source, and negative for an error. With 0, drain records everything that the ring holds.
    const int32_t any = scene_history_last_time(h_, name, &newest);
    if (any < 0) {
      std::fprintf(stderr, "scenetool record: %s\n", scene_history_message(h_));
      return false;
    }
    // The cursor starts at 0 so that reading begins with what the ring still holds. The buffer has
    // the size of a slot, taken from the ring's own status, and is reused for every frame.
    rings_.push_back(
        {name, std::move(*ring), 0, std::vector<std::byte>(status->slot_bytes), any == 1, newest});
    return true;
  }

  // Until a stop: the rings' new frames and the subscriber's scenes, the batch committed when
  // due, a status line every 2 s with --stats.
  void run(Inbox *inbox) {
    auto next_stats = std::chrono::steady_clock::now() + 2s;
    while (!stop_requested() && !failed_) {
      bool any = false;
      // The call to drain stands before the "or" on purpose: the other way round, the first ring
      // with frames would short-circuit the rest, and a busy ring could keep the others from being
      // read.
      for (RingSource &r : rings_) any = drain(r) || any;
      if (inbox) {
        for (auto &[topic, scene] : inbox->take()) {
          any = true;
          if (!record(topic.c_str(), scene)) break;
        }
      }
      // Asked in every round, with or without new frames, so that the last frames before a quiet
      // spell are committed when their time is up and do not wait for the next frame.
      if (!check(scene_history_flush_due(h_))) break;
      if (stats_ && std::chrono::steady_clock::now() >= next_stats) {
        print_stats();
        // Moved on from the planned time and not from now, so that a late round does not shift the
        // following status lines.
        next_stats += 2s;
      }
      // While frames keep coming the loop goes round without a pause; the waits below are for a
      // round that found nothing.
      if (any) continue;
      // One ring can be waited on directly, for at most 100 ms so that stops, due batches and the
      // inbox still get their turn. A thread cannot wait on several rings this way, so they are
      // polled every 10 ms, and an inbox alone every 50 ms.
      if (rings_.size() == 1) {
        rings_.front().ring.wait(rings_.front().cursor, 100ms);
      } else {
        std::this_thread::sleep_for(rings_.empty() ? 50ms : 10ms);
      }
    }
  }

  void print_stats() const {
    // The counts come from the store except the lost frames, which this class sums up from the
    // ring reads. Without store statistics no line is printed, and the recording goes on.
    SceneHistoryStats s{};
    if (scene_history_stats(h_, &s) != 0) return;
    std::fprintf(stderr,
                 "scenetool record: %" PRIu64 " frames, %" PRIu64 " objects, %" PRIu64
                 " batches, %" PRIu64 " waiting, %" PRIu64 " deleted, %" PRIu64 " lost; %" PRIu64
                 " frames in %.1f MiB\n",
                 s.frames, s.objects, s.batches, s.pending, s.deleted, lost_, s.stored_frames,
                 static_cast<double>(s.bytes) / (1 << 20));
  }

 private:
  // One ring and how far it has been read. While has_newest is set, frames up to the time in
  // newest are taken as already recorded; started tells whether a first read has been made.
  struct RingSource {
    std::string name;
    libscene::Ring ring;
    uint64_t cursor;
    std::vector<std::byte> buffer;
    bool has_newest;
    uint64_t newest;
    bool started = false;
  };

  // Turns a store status into "carry on or not". The message is printed before the store is called
  // again, as a further call may set another one, and nothing more is printed once the recorder
  // has failed.
  bool check(int32_t rc) {
    if (rc == 0) return true;
    if (!failed_) std::fprintf(stderr, "scenetool record: %s\n", scene_history_message(h_));
    // Only a stopped recording ends the recorder; a refused frame is skipped.
    failed_ = failed_ || scene_history_flush_due(h_) != 0;
    return !failed_;
  }

  // The frames the ring holds for us now; whether there were any.
  bool drain(RingSource &r) {
    bool any = false;
    // At most 1024 frames a call, so that a ring filled as fast as it is read cannot hold up the
    // other rings, the inbox and the commit of a due batch.
    for (int i = 0; i < 1024 && !failed_; ++i) {
      uint64_t lost = 0;
      const int64_t n =
          scene_ring_read_area(r.ring.get(), &r.cursor, &lost, r.buffer.data(), r.buffer.size());
      // Frames the ring went past before the first read were never ours to lose.
      if (r.started) lost_ += lost;
      r.started = true;
      // Nothing new, or a failed read, ends this call; frames read earlier in it still count as
      // activity for run.
      if (n <= 0) return any;
      any = true;
      const std::span<const std::byte> area(r.buffer.data(), static_cast<size_t>(n));
      if (r.has_newest) {
        // Frames recorded before a restart: the time decides.
        const auto scene = libscene::Scene::from_area(area);
        // Equal times are skipped too, as that frame is in the database. With 5000 as the newest,
        // frames at 4960 and 5000 are passed over and 5040 is recorded.
        if (scene && scene->time() <= r.newest) continue;
        // The first newer frame ends the comparison for good, so later frames are no longer
        // decoded just to learn their time.
        r.has_newest = false;
      }
      // The result can be ignored here: a failure sets failed_, which the loop condition reads
      // next.
      record_area(r.name.c_str(), area);
    }
    return any;
  }

  SceneHistory *h_;
  bool stats_;
  bool failed_ = false;
  uint64_t lost_ = 0;
  std::vector<RingSource> rings_;
};

// Registers the options and ties them to c. Text options live in the command line and c keeps
// their addresses, while rings and numbers are written straight into c, so both objects must stay
// in place until parsing is done.
void add_record(CommandLine &line, RecordCommand &c) {
  c.db =
      &line.text("db", "The database to record into (made when missing) (required)", "FILE", true);
  line.add("ring", G_OPTION_ARG_STRING_ARRAY, &c.rings,
           "Record the frame ring NAME (repeat for several): what it holds, then what it gets",
           "NAME");
#ifdef SCENETOOL_WITH_MQTT
  add_connection(line, c.connection, true);
#endif
  c.source =
      &line.text("source", "The source name of the FILEs' frames (default: the file name)", "NAME");
  c.keep =
      &line.text("keep", "Delete frames older than AGE before the newest (7d, 12h, 30m)", "AGE");
  c.max_size =
      &line.text("max-size", "Delete the oldest frames while the data passes SIZE (10G)", "SIZE");
  line.add("batch-ms", G_OPTION_ARG_INT, &c.batch_ms,
           "Milliseconds a frame waits at most before it is committed (default 1000)", "MS");
  line.add("frac-bits", G_OPTION_ARG_INT, &c.frac_bits,
           line.keep("Fraction bits for reading XML (default: the most, up to " +
                     std::to_string(kAutoFracBitsMost) +
                     ", at which every value fits; MQTT payloads whose content type names none: " +
                     std::to_string(kDefaultFracBits) + ")"),
           "F");
#ifndef SCENETOOL_WITH_MQTT
  line.add("stats", G_OPTION_ARG_NONE, &c.stats,
           "A status line on stderr every 2 s and at the end");
#endif
}

// The store's settings from the options; false after a usage error.
bool record_settings(const CommandLine &line, const RecordCommand &c,
                     SceneHistorySettings &settings) {
  if (*c.db == nullptr) {
    line.usage_error("--db FILE is required");
    return false;
  }
  if (*c.keep != nullptr) {
    const auto keep = parse_age(*c.keep);
    // Zero is what the settings hold when the option is missing, so a given 0 would silently act
    // as if --keep had not been written. The same goes for --max-size below.
    if (!keep || *keep == 0) {
      line.usage_error("--keep takes an age: a number and ms, s, m, h, d or w (7d)");
      return false;
    }
    settings.keep = *keep;
  }
  if (*c.max_size != nullptr) {
    const auto size = parse_size(*c.max_size);
    if (!size || *size == 0) {
      line.usage_error("--max-size takes bytes, or a number and K, M, G or T (10G)");
      return false;
    }
    settings.max_bytes = *size;
  }
  if (!line.in_range("batch-ms", c.batch_ms, 1, 60000) ||
      (c.frac_bits != kAutoFracBits && !line.in_range("frac-bits", c.frac_bits, 0, kMaxFracBits))) {
    return false;
  }
  settings.batch_ms = static_cast<uint32_t>(c.batch_ms);
  return true;
}

#ifdef SCENETOOL_WITH_MQTT
// The rings and the broker's frames until a stop; whether the subscription held, or none when
// the subscriber cannot start.
std::optional<bool> record_live(Recorder &recorder, const RecordCommand &c,
                                const std::optional<libscene::mqtt::Settings> &broker) {
  // Declared before the subscriber and the thread, so it is destroyed after them: the callback
  // below keeps a reference to it and runs on the subscriber's side.
  Inbox inbox;
  std::optional<libscene::mqtt::Subscriber> subscriber;
  std::thread network;
  bool subscribed = true;
  libscene::mqtt::SubscribeOptions options;
  if (broker) {
    prepare_signals();
    // Live payloads are read with one fixed number, so automatic becomes the default of 8 here,
    // whereas record_file passes the automatic setting on and lets each document decide.
    options.frac_bits =
        c.frac_bits == kAutoFracBits ? kDefaultFracBits : static_cast<uint32_t>(c.frac_bits);
    options.threads = 1;  // the scenes reach the inbox in the order they came
    options.stopping = stop_requested;
    options.show = [&inbox](std::string_view topic, libscene::mqtt::Format, size_t,
                            const libscene::Scene &scene) {
      // Runs on the subscriber's worker, so it copies the topic and the scene and leaves the
      // database alone; all store calls stay on the recording thread. The empty string means there
      // is nothing to show.
      inbox.put(std::string(topic), scene);
      return std::string();
    };
    subscriber.emplace(*broker, options);
    if (!subscriber->start()) return std::nullopt;
    network = std::thread([&] { subscribed = subscriber->run(); });
  }
  recorder.run(broker ? &inbox : nullptr);
  // After the join no more scenes can arrive, and the thread's write to subscribed can be read.
  // Both the last take and the return value depend on this order.
  if (network.joinable()) network.join();
  // What came in while the subscriber stopped.
  for (auto &[topic, scene] : inbox.take()) recorder.record(topic.c_str(), scene);
  return subscribed;
}
#endif

// Checks every option before the database is opened, so that a usage error does not create a file.
// Rings are opened next, then the files are read to their end, and only then does the live loop
// start.
int run_record(CommandLine &line, int argc, char **argv) {
  RecordCommand c;
  add_record(line, c);
  if (!line.parse(argc, argv, 0, INT_MAX)) return kBadUsage;
  SceneHistorySettings settings{1000, 0, 0};
  if (!record_settings(line, c, settings)) return kBadUsage;
  bool mqtt = false;
#ifdef SCENETOOL_WITH_MQTT
  std::optional<libscene::mqtt::Settings> broker;
  // Either option alone already asks for MQTT, so that settings_from can turn a half-given pair
  // into a usage error instead of it being ignored.
  mqtt = *c.connection.broker != nullptr || *c.connection.topic != nullptr;
  if (mqtt && !(broker = settings_from(line, c.connection, true))) return kBadUsage;
  // In a build with MQTT the flag arrives with the connection options; add_record registers
  // --stats itself only without MQTT.
  c.stats = c.connection.stats;
#endif
  const std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty() && c.rings == nullptr && !mqtt) {
    line.usage_error("nothing to record: give FILEs, --ring NAME or --broker and --topic");
    return kBadUsage;
  }
  History h = open_history(*c.db, SCENE_HISTORY_RECORD);
  if (!h) return kBadInput;
  scene_history_configure(h.get(), &settings);
  catch_stop_signals();
  Recorder recorder(h.get(), c.stats);
  bool whole = true;
  for (gchar **ring = c.rings; ring != nullptr && *ring != nullptr; ++ring) {
    if (!recorder.add_ring(*ring)) return kBadInput;
  }
  for (const std::string &path : files) {
    const std::string source = *c.source != nullptr ? *c.source : shown_name(path);
    const FracBits bits =
        c.frac_bits == kAutoFracBits ? FracBits() : FracBits(static_cast<uint32_t>(c.frac_bits));
    // The file is read before whole is tested, so one bad file does not keep the later ones from
    // being recorded, yet it still makes the exit code 1.
    whole = recorder.record_file(path, source, bits) && whole;
    if (recorder.failed()) break;
  }
  if (c.rings != nullptr || mqtt) {
#ifdef SCENETOOL_WITH_MQTT
    const std::optional<bool> subscribed = record_live(recorder, c, broker);
    if (!subscribed) return kBadInput;
    whole = *subscribed && whole;
#else
    recorder.run(nullptr);
#endif
  }
  // Commits the last, partly filled batch. After a failure this is skipped and counted as
  // committed, because check has already printed the reason and a second message would repeat it.
  const bool committed = recorder.failed() || scene_history_flush(h.get()) == 0;
  if (!committed) std::fprintf(stderr, "scenetool record: %s\n", scene_history_message(h.get()));
  // Comes after the final flush, so the totals include the last batch, and before the close, as it
  // still uses the handle.
  if (c.stats) recorder.print_stats();
  // Released first, so that the deleter does not close the handle again. A failed close counts as
  // a failed recording even when every frame went in.
  if (scene_history_close(h.release()) != 0 || !committed || recorder.failed()) return kBadInput;
  return whole ? kDone : kBadInput;
}

// ---- query ------------------------------------------------------------------------------------

struct QueryCommand {
  // As in RecordCommand, these are addresses of the command line's texts. An id of -1 means not
  // given and a limit of 0 means none; run_replay relies on these defaults when it fills in just a
  // few fields.
  gchar *const *db = nullptr, *const *source = nullptr, *const *from = nullptr,
               *const *to = nullptr, *const *region = nullptr, *const *cls = nullptr;
  double min_likelihood = 0;
  gint64 id = -1, limit = 0;
  gboolean track = FALSE, as_json = FALSE, as_xml = FALSE, count = FALSE;
};

void add_query(CommandLine &line, QueryCommand &c) {
  c.db = &line.text("db", "The database (required)", "FILE", true);
  c.source = &line.text("source", "Frames of this source only", "NAME");
  c.from = &line.text("from", "Frames from this time on (scene time or ISO 8601)", "T");
  c.to = &line.text("to", "Frames before this time (scene time or ISO 8601)", "T");
  c.region = &line.text("region", "Objects whose box overlaps this rectangle", "X,Y,W,H");
  c.cls = &line.text("class", "Objects whose best class is C", "C");
  line.add("min-likelihood", G_OPTION_ARG_DOUBLE, &c.min_likelihood,
           "With --class: a likelihood of at least L (default 0)", "L");
  line.add("id", G_OPTION_ARG_INT64, &c.id, "The object N", "N");
  line.add("track", G_OPTION_ARG_NONE, &c.track, "With --id: the object's path, a line per frame");
  line.add("limit", G_OPTION_ARG_INT64, &c.limit, "At most N frames", "N");
  line.add("json", G_OPTION_ARG_NONE, &c.as_json, "One JSON object per frame");
  line.add("xml", G_OPTION_ARG_NONE, &c.as_xml, "Each frame's scene as one line of scene XML");
  line.add("count", G_OPTION_ARG_NONE, &c.count, "Only the number of matching frames");
}

// The filter of the command's options; empty after a usage error.
std::optional<SceneHistoryFilter> filter_of(const CommandLine &line, const QueryCommand &c) {
  SceneHistoryFilter f{};
  if (*c.source != nullptr) f.fields |= SCENE_HISTORY_SOURCE, f.source = *c.source;
  // Both bounds go through the same steps: the text, the bit to set, and where the parsed time
  // goes. An unset bound stays open.
  for (auto [text, field, value] : {std::tuple{*c.from, SCENE_HISTORY_FROM, &f.from},
                                    std::tuple{*c.to, SCENE_HISTORY_TO, &f.to}}) {
    if (text == nullptr) continue;
    const auto t = parse_time(text);
    if (!t) {
      line.usage_error(std::string("bad time '") + text +
                       "': scene time (digits) or ISO 8601 (2026-01-01T14:00:00Z)");
      return std::nullopt;
    }
    f.fields |= field;
    *value = *t;
  }
  if (*c.region != nullptr) {
    double v[4];
    char end = 0;
    // The extra %c catches text after the fourth number: "1,2,3,4" converts four items, "1,2,3,4x"
    // five, and "1,2,3" three. The finite test is needed because sscanf also accepts "inf" and
    // "nan".
    if (std::sscanf(*c.region, "%lf,%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &v[3], &end) != 4 ||
        !std::all_of(v, v + 4, [](double d) { return std::isfinite(d); })) {
      line.usage_error(std::string("bad region '") + *c.region + "': X,Y,W,H");
      return std::nullopt;
    }
    f.fields |= SCENE_HISTORY_REGION;
    f.x = v[0], f.y = v[1], f.width = v[2], f.height = v[3];
  }
  if (*c.cls != nullptr) {
    f.fields |= SCENE_HISTORY_CLASS;
    f.class_type = *c.cls;
    f.min_likelihood = static_cast<float>(c.min_likelihood);
  } else if (c.min_likelihood != 0) {
    line.usage_error("--min-likelihood goes with --class");
    return std::nullopt;
  }
  if (c.id >= 0) {
    // The option is read as 64 bits, so a larger number is reported here instead of being cut to
    // some other object's id by the cast below.
    if (c.id > INT32_MAX) {
      line.usage_error("--id takes 0 to 2147483647");
      return std::nullopt;
    }
    f.fields |= SCENE_HISTORY_ID;
    f.id = static_cast<int32_t>(c.id);
  } else if (c.track) {
    line.usage_error("--track goes with --id");
    return std::nullopt;
  }
  // The flags are 0 or 1, so their sum is how many output forms were asked for. A track has a text
  // and a JSON form, and no other.
  if (c.as_json + c.as_xml + c.count > 1 || (c.track && (c.as_xml || c.count))) {
    line.usage_error("--json, --xml and --count exclude each other (--track takes --json)");
    return std::nullopt;
  }
  if (c.limit < 0) {
    line.usage_error("--limit takes 0 (no limit) or more");
    return std::nullopt;
  }
  // Among the query's outputs only XML needs the stored area, so the others ask the store to leave
  // it out. run_replay clears this bit again.
  if (!c.as_xml) f.fields |= SCENE_HISTORY_NO_AREA;
  return f;
}

std::string quoted(const char *text) {
  gchar *escaped = g_strescape(text, nullptr);
  std::string result = std::string("\"") + escaped + "\"";
  g_free(escaped);
  return result;
}

// A fixed-point value as the shortest text that reads back as the same double.
std::string real(int32_t raw, uint32_t frac_bits) {
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  // Divides by a power of two: raw 384 with 8 fraction bits is 1.5. Every 32-bit value is exact in
  // a double, and the GLib function writes a point in any locale, which JSON needs.
  return g_ascii_dtostr(text, sizeof text, std::ldexp(raw, -static_cast<int>(frac_bits)));
}

std::string box_json(const SceneBox &b, uint32_t f) {
  return "{\"x\":" + real(b.x, f) + ",\"y\":" + real(b.y, f) + ",\"width\":" + real(b.width, f) +
         ",\"height\":" + real(b.height, f) + "}";
}

std::string likelihood_text(float likelihood) {
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  // Nine significant digits are enough to get the same float back; the nearest float to 0.9 prints
  // as 0.899999976. The decimal point does not depend on the locale.
  return g_ascii_formatd(text, sizeof text, "%.9g", likelihood);
}

// One line of the answer.
std::string line_of(const SceneHistoryMatch &m, const QueryCommand &c) {
  std::string out;
  if (c.track) {
    // A track is tied to one id by filter_of, so the first object is the one asked for. Without an
    // object or a box the line still appears, with time and source alone.
    const SceneHistoryObject *o = m.object_count > 0 ? &m.objects[0] : nullptr;
    if (c.as_json) {
      out = "{\"source\":" + quoted(m.source) + ",\"time\":" + std::to_string(m.time);
      if (o && o->has_box) out += ",\"box\":" + box_json(o->box, m.frac_bits);
      return out + "}\n";
    }
    // For example "2026-01-01T14:00:00.040Z 1767276000040 /cam0 1.5 2 10 20": both forms of the
    // time, the source, then x, y, width and height.
    out = iso_time(m.time) + " " + std::to_string(m.time) + " " + m.source;
    if (o && o->has_box) {
      out += " " + real(o->box.x, m.frac_bits) + " " + real(o->box.y, m.frac_bits) + " " +
             real(o->box.width, m.frac_bits) + " " + real(o->box.height, m.frac_bits);
    }
    return out + "\n";
  }
  if (c.as_json) {
    out = "{\"source\":" + quoted(m.source) + ",\"time\":" + std::to_string(m.time) +
          ",\"frame\":" + std::to_string(m.frame) + ",\"objects\":[";
    for (int32_t i = 0; i < m.object_count; ++i) {
      const SceneHistoryObject &o = m.objects[i];
      out += std::string(i ? "," : "") + "{\"id\":" + std::to_string(o.id);
      if (o.has_box) out += ",\"box\":" + box_json(o.box, m.frac_bits);
      if (o.class_type) {
        out += ",\"class\":" + quoted(o.class_type) +
               ",\"likelihood\":" + likelihood_text(o.likelihood);
      }
      out += "}";
    }
    return out + "]}\n";
  }
  // The source ends in a colon and the objects follow, such as "/cam0: 7 (Car 0.5) 9", where
  // object 9 has no class.
  out = iso_time(m.time) + " " + std::to_string(m.time) + " " + m.source + ":";
  for (int32_t i = 0; i < m.object_count; ++i) {
    const SceneHistoryObject &o = m.objects[i];
    // Appended piece by piece: g++ 12 at -O3 warns (-Wrestrict) on " " + std::to_string(..).
    out.append(" ").append(std::to_string(o.id));
    if (o.class_type)
      out.append(" (")
          .append(o.class_type)
          .append(" ")
          .append(likelihood_text(o.likelihood))
          .append(")");
  }
  return out + "\n";
}

int run_query(CommandLine &line, int argc, char **argv) {
  QueryCommand c;
  add_query(line, c);
  if (!line.parse(argc, argv, 0)) return kBadUsage;
  if (*c.db == nullptr) {
    line.usage_error("--db FILE is required");
    return kBadUsage;
  }
  const auto filter = filter_of(line, c);
  if (!filter) return kBadUsage;
  History h = open_history(*c.db, SCENE_HISTORY_READ);
  if (!h) return kBadInput;
  // Without a limit the store counts by itself. With one, the loop below steps through the matches
  // and stops at the limit, so the number printed is at most that.
  if (c.count && c.limit == 0) {
    const int64_t n = scene_history_count(h.get(), &*filter);
    if (n < 0) {
      std::fprintf(stderr, "scenetool query: %s\n", scene_history_message(h.get()));
      return kBadInput;
    }
    std::printf("%" PRId64 "\n", n);
    return kDone;
  }
  std::unique_ptr<SceneHistoryQuery, FreeQuery> q(scene_history_query(h.get(), &*filter));
  if (!q) {
    std::fprintf(stderr, "scenetool query: %s\n", scene_history_message(h.get()));
    return kBadInput;
  }
  catch_stop_signals();
  SceneHistoryMatch m{};
  int64_t frames = 0;
  int32_t rc = 0;
  // The limit is tested before the next frame is fetched, so none is read in vain. The status is 1
  // for a frame, 0 at the end and negative for an error; a stop leaves it at 1, which ends the
  // command normally.
  while ((c.limit == 0 || frames < c.limit) && !stop_requested() &&
         (rc = scene_history_next(q.get(), &m)) == 1) {
    ++frames;
    if (c.count) continue;
    if (c.as_xml) {
      const auto scene =
          libscene::Scene::from_area({static_cast<const std::byte *>(m.area), m.area_size});
      const auto xml = scene ? scene->to_xml(std::min(m.frac_bits, 10u)) : std::nullopt;
      if (xml) std::fwrite(xml->data(), 1, xml->size(), stdout);
      // The line end is written even when the area gives no XML, so that output lines and matching
      // frames keep in step.
      std::fputc('\n', stdout);
    } else {
      const std::string text = line_of(m, c);
      std::fwrite(text.data(), 1, text.size(), stdout);
    }
    // Streamed: a person sees the first frames of a long answer at once.
    if (frames <= 16) std::fflush(stdout);
  }
  if (rc < 0) {
    std::fprintf(stderr, "scenetool query: %s\n", scene_history_message(h.get()));
    return kBadInput;
  }
  if (c.count) std::printf("%" PRId64 "\n", frames);
  return kDone;
}

// ---- replay -----------------------------------------------------------------------------------

// What a replay published, and what it could not.
struct Replayed {
  uint64_t frames = 0, refused = 0;
};

// The query's frames into the ring, at speed times their pace (0: as fast as the ring takes
// them), until a stop; the last scene_history_next status.
int32_t replay_frames(SceneHistoryQuery *q, libscene::Ring &ring, double speed, Replayed &done) {
  SceneHistoryMatch m{};
  int32_t rc = 0;
  uint64_t first = 0;
  // Taken once, before the first frame is fetched, so that frame is due at once and all later ones
  // are measured from the same moment.
  const auto start = std::chrono::steady_clock::now();
  while (!stop_requested() && (rc = scene_history_next(q, &m)) == 1) {
    // Refused frames count as well, or a first frame that the ring refused would let the next one
    // reset the origin.
    if (done.frames + done.refused == 0) first = m.time;
    // A speed of 0 skips the clock altogether, which also keeps it out of the division below.
    if (speed > 0) {
      // Each frame at its place on the recording's clock, so that pauses never add up.
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double, std::milli>(
                                       static_cast<double>(m.time - first) / speed));
      while (!stop_requested() && std::chrono::steady_clock::now() < due) {
        // Sleeps at most 100 ms at a time, so that a stop is noticed during a long gap in the
        // recording. If the due time passes between the test and this line, the duration is
        // negative and the sleep returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            due - std::chrono::steady_clock::now(), 100ms));
      }
    }
    const auto scene =
        libscene::Scene::from_area({static_cast<const std::byte *>(m.area), m.area_size});
    if (scene && ring.publish(*scene)) {
      ++done.frames;
    } else {
      ++done.refused;
    }
  }
  return rc;
}

int run_replay(CommandLine &line, int argc, char **argv) {
  // References, not copies: parse fills in the texts later, and these names then show them.
  gchar *const &db = line.text("db", "The database (required)", "FILE", true);
  gchar *const &ring_name = line.text("ring", "The frame ring to publish into (required)", "NAME");
  gchar *const &source = line.text("source", "Frames of this source only", "NAME");
  gchar *const &from = line.text("from", "From this time on (scene time or ISO 8601)", "T");
  gchar *const &to = line.text("to", "Before this time (scene time or ISO 8601)", "T");
  double speed = 1;
  int slots = 256, slot_bytes = 1 << 18;
  line.add("speed", G_OPTION_ARG_DOUBLE, &speed,
           "X times the original pace (default 1; 0: as fast as the ring takes them)", "X");
  line.add("slots", G_OPTION_ARG_INT, &slots, "Slots of a new --ring (default 256)", "N");
  line.add("slot-bytes", G_OPTION_ARG_INT, &slot_bytes,
           "Area bytes of a slot of a new --ring (default 262144)", "B");
  if (!line.parse(argc, argv, 0) || !line.in_range("slots", slots, 1, 1 << 24) ||
      !line.in_range("slot-bytes", slot_bytes, 72, 1 << 30)) {
    return kBadUsage;
  }
  if (db == nullptr || ring_name == nullptr) {
    line.usage_error("--db FILE and --ring NAME are required");
    return kBadUsage;
  }
  // Written as a negation so that NaN, for which every comparison is false, is refused along with
  // negative numbers; infinity needs the second test.
  if (!(speed >= 0) || !std::isfinite(speed)) {
    line.usage_error("--speed takes 0 or more");
    return kBadUsage;
  }
  // Borrows the query command's filter for the three options that both share, so times are read
  // and reported in the same way.
  QueryCommand times;
  times.source = &source;
  times.from = &from;
  times.to = &to;
  // filter_of dereferences every text pointer, so the options that replay lacks must point at a
  // null text and not be null themselves. This variable has to live until that call is done.
  gchar *none = nullptr;
  times.db = times.region = times.cls = &none;
  auto filter = filter_of(line, times);
  if (!filter) return kBadUsage;
  // filter_of leaves the areas out unless XML was asked for, but replay_frames rebuilds each scene
  // from its area, so the bit is cleared.
  filter->fields &= ~uint32_t{SCENE_HISTORY_NO_AREA};
  History h = open_history(db, SCENE_HISTORY_READ);
  if (!h) return kBadInput;
  // A ring left by an earlier replay or subscriber is taken over: its consumers carry on.
  auto ring = sink_ring_named(ring_name, slots, slot_bytes);
  if (!ring) return kBadInput;
  std::unique_ptr<SceneHistoryQuery, FreeQuery> q(scene_history_query(h.get(), &*filter));
  if (!q) {
    std::fprintf(stderr, "scenetool replay: %s\n", scene_history_message(h.get()));
    return kBadInput;
  }
  catch_stop_signals();
  Replayed done;
  const int32_t rc = replay_frames(q.get(), *ring, speed, done);
  if (rc < 0) {
    std::fprintf(stderr, "scenetool replay: %s\n", scene_history_message(h.get()));
    return kBadInput;
  }
  std::fprintf(stderr, "scenetool replay: %" PRIu64 " frames into %s", done.frames, ring_name);
  if (done.refused) std::fprintf(stderr, ", %" PRIu64 " too large for its slots", done.refused);
  std::fputc('\n', stderr);
  // A frame that did not reach the ring makes the exit code 1, though the replay carried on past
  // it. An interrupted replay without such frames ends with 0.
  return done.refused ? kBadInput : kDone;
}

#else

// Has the signature of the real commands and takes their place in the table, so that a build
// without the store still lists them and answers with the reason and exit code 1.
int without_history(CommandLine &line, int, char **) {
  std::fprintf(stderr,
               "%s: built without the history store (it needs libsqlite3-dev when scenetool is "
               "built)\n",
               line.name().c_str());
  return kBadInput;
}
// The table below names these three in either build, so it needs no conditional parts of its own.
constexpr auto run_record = without_history;
constexpr auto run_query = without_history;
constexpr auto run_replay = without_history;

#endif

// Ties each command's help text to the function that runs it. The descriptions state behaviour
// kept elsewhere, such as the exit codes, the inclusive --from and the commit on a stop, so a
// change there has to be carried over here.
constexpr Command kCommands[] = {
    {.name = "record",
     .parameters = "--db FILE [FILE...]",
     .brief = "Record scene feeds into a history database",
     .summary = "Records frames from frame rings, an MQTT subscription and files into FILE.",
     .description =
         "Sources, any number at once, each in its own form: --ring NAME (repeatable) records "
         "the frames\nthe ring still holds that are newer than what FILE has of it, then every "
         "frame it gets;\n--broker and --topic FILTER subscribe as scenetool subscribe does, "
         "each frame recorded under\nits topic; FILE operands (\"-\": standard input) are scene "
         "XML or ONVIF documents, one per line,\nor scene areas back to back, recorded under "
         "--source or the file's name. With rings or a\nbroker the recorder runs until SIGINT "
         "or SIGTERM, which commit every frame (exit 0).\n\n"
         "Frames are committed in batches at most --batch-ms old: a kill or power loss loses "
         "at most\nthat much. --keep and --max-size delete the oldest frames in small steps "
         "with each batch.\nOne recorder per database: a second is refused. A full disk stops "
         "the recording with one line,\nthe database intact (exit 1). See doc/history.md.\n\n"
         "Exit codes: 0 done, 1 a source or the database failed, 2 bad usage.",
     .run = run_record},
    {.name = "query",
     .parameters = "--db FILE",
     .brief = "Search a history database",
     .summary = "Prints the recorded frames that match, in time order, with their matching "
                "objects.",
     .description =
         "Times are scene times (milliseconds since 1970) or ISO 8601, UTC unless they name a "
         "zone:\n--from is included, --to is not; an empty or inverted range is an empty "
         "answer. --region\nmatches boxes that overlap X,Y,W,H (edges touching count). Without "
         "--region, --class or --id\nevery frame in the range matches with all its objects.\n\n"
         "A line per frame: its ISO time, scene time, source and matching objects (\"id (class\n"
         "likelihood)\"); --json a JSON object per frame; --xml the frame's scene; --count their "
         "number;\n--id N --track a line per frame with the object's box.\n\n"
         "Exit codes: 0 done, 1 the database cannot be read, 2 bad usage.",
     .run = run_query},
    {.name = "replay",
     .parameters = "--db FILE --ring NAME",
     .brief = "Play recorded frames into a frame ring",
     .summary = "Publishes the recorded frames into a frame ring with their original spacing.",
     .description =
         "The frames of --from to --to (and --source) in time order, each published when its "
         "time comes\non the recording's clock divided by --speed. The ring is made, or taken "
         "over from an earlier\nproducer, and stays for its consumers. SIGINT or SIGTERM stop "
         "the replay (exit 0).\n\n"
         "Exit codes: 0 done, 1 the database or the ring failed, 2 bad usage.",
     .run = run_replay},
};

}  // namespace

// The span points at a table that lasts as long as the program, so the caller may keep it.
std::span<const Command> history_commands() { return kCommands; }

}  // namespace scenetool
