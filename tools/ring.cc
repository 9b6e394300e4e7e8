// scenetool ring and watch: create a frame ring, feed it from files, inspect it, and list its
// frames as they come.
#include "tools/ring.hh"

#include <glib.h>
#include <json-glib/json-glib.h>
#include <signal.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libscene/ring.hpp"
#include "tools/files.hh"
#include "tools/listing.hh"

namespace scenetool {
namespace {

constexpr uint32_t kXmlFracBits = 8;

// Ctrl-C ends a watch or an endless publish between two frames.
volatile sig_atomic_t stopping = 0;
void stop(int) { stopping = 1; }
void stop_on_interrupt() {
  struct sigaction action {};
  action.sa_handler = stop;  // no SA_RESTART: a wait in progress returns at once
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Parses "scenetool PROGRAM" options with GOption (which also answers --help) and requires
// exactly operands operands after them (any number when operands is negative). False after telling
// the user of bad usage.
bool parse(const char *program, const char *parameters, const char *summary,
           const GOptionEntry *entries, int &argc, char **&argv, int operands) {
  GOptionContext *context = g_option_context_new(parameters);
  g_option_context_set_summary(context, summary);
  g_option_context_add_main_entries(context, entries, nullptr);
  const std::string name = std::string("scenetool ") + program;
  g_set_prgname(name.c_str());
  GError *error = nullptr;
  const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
  g_option_context_free(context);
  const char *what = nullptr;
  if (!parsed) what = error->message;
  else if (operands >= 0 && argc - 1 != operands)
    what = argc - 1 < operands ? "missing operand" : "too many operands";
  if (what != nullptr)
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), what, name.c_str());
  if (error != nullptr) g_error_free(error);
  return what == nullptr;
}

int ring_failed(const char *name, const char *what) {
  report(name, what);
  return kBadInput;
}

int run_create(int argc, char **argv) {
  int slots = 16, slot_bytes = 65536;
  gchar *mode_text = nullptr;
  const GOptionEntry entries[] = {
      {"slots", 0, 0, G_OPTION_ARG_INT, &slots, "Frames the ring holds (default 16)", "N"},
      {"slot-bytes", 0, 0, G_OPTION_ARG_INT, &slot_bytes, "Area bytes per slot (default 65536)",
       "B"},
      {"mode", 0, 0, G_OPTION_ARG_STRING, &mode_text, "Permission bits in octal (default 600)",
       "MODE"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse("ring create", "NAME",
             "Creates the frame ring NAME (\"/name\") for a producer to take over.", entries, argc,
             argv, 1))
    return kBadUsage;
  char *end = nullptr;
  const unsigned long mode = mode_text != nullptr ? std::strtoul(mode_text, &end, 8) : 0600;
  const bool mode_ok = mode_text == nullptr || (*mode_text != '\0' && *end == '\0' && mode <= 0777);
  g_free(mode_text);
  if (slots <= 0 || slot_bytes <= 0 || !mode_ok) {
    std::fprintf(stderr,
                 "scenetool ring create: --slots and --slot-bytes take positive numbers, "
                 "--mode octal permission bits\n");
    return kBadUsage;
  }
  auto ring =
      libscene::Ring::create(argv[1], uint32_t(slots), uint32_t(slot_bytes), uint32_t(mode));
  if (!ring)
    return ring_failed(argv[1],
                       "cannot create the ring (a plain name \"/name\" that is not taken, "
                       "1 to 16777216 slots of 72 to 1073741824 bytes)");
  std::printf("%s: %d slots of %d bytes\n", argv[1], slots, slot_bytes);
  return kDone;
}

// The area parts every object of the scene has: what can go into its area.
libscene::AreaParts parts_of(const libscene::Scene &scene) {
  libscene::AreaParts parts;
  for (const libscene::Object object : scene.objects()) {
    parts.box = parts.box && object.box().has_value();
    parts.polygon = parts.polygon && object.polygon().has_value();
    parts.velocity = parts.velocity && object.velocity().has_value();
  }
  return parts;
}

int run_publish(int argc, char **argv) {
  int interval = 0, repeat = 1;
  const GOptionEntry entries[] = {{"interval", 0, 0, G_OPTION_ARG_INT, &interval,
                                   "Milliseconds between frames (default 0)", "MS"},
                                  {"repeat", 0, 0, G_OPTION_ARG_INT, &repeat,
                                   "Publish the files N times, 0: until interrupted", "N"},
                                  {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse(
          "ring publish", "NAME FILE...",
          "Takes over the ring NAME as its producer and publishes the scene of each FILE (XML or "
          "area)\nas a frame; every box, polygon and velocity that all objects have goes in.",
          entries, argc, argv, -1))
    return kBadUsage;
  if (argc < 3 || interval < 0 || repeat < 0) {
    std::fprintf(stderr,
                 "scenetool ring publish: NAME and at least one FILE, and no negative numbers\n");
    return kBadUsage;
  }
  std::vector<libscene::Scene> scenes;
  for (int i = 2; i < argc; ++i) {
    auto bytes = read_file(argv[i], kDefaultMaxBytes);
    if (!bytes) return kBadInput;
    auto scene = load_scene(shown_name(argv[i]), *bytes, detect_form(*bytes), kXmlFracBits);
    if (!scene) return kBadInput;
    scenes.push_back(std::move(*scene));
  }
  auto ring = libscene::Ring::take_over(argv[1]);
  if (!ring)
    return ring_failed(argv[1],
                       "cannot take the ring over (absent, damaged, or its producer still runs)");
  stop_on_interrupt();
  for (int round = 0; (repeat == 0 || round < repeat) && !stopping; ++round) {
    for (size_t i = 0; i < scenes.size() && !stopping; ++i) {
      auto frame = ring->publish(scenes[i], parts_of(scenes[i]));
      if (!frame) return ring_failed(argv[i + 2], "does not fit a slot of the ring");
      std::printf("frame %" PRIu64 ": %s\n", *frame, shown_name(argv[i + 2]).c_str());
      std::fflush(stdout);
      if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  }
  return kDone;
}

int run_status(int argc, char **argv) {
  const GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse("ring status", "NAME", "Shows the geometry, frames and producer of the ring NAME.",
             entries, argc, argv, 1))
    return kBadUsage;
  auto ring = libscene::Ring::open(argv[1]);
  if (!ring) return ring_failed(argv[1], "cannot open the ring (absent, not readable, or no ring)");
  const SceneRingStatus s = *ring->status();
  std::printf("ring %s: %" PRIu32 " slots of %" PRIu32 " bytes\n", argv[1], s.slot_count,
              s.slot_bytes);
  std::printf("frames published: %" PRIu64 "\n", s.frames);
  if (s.last_frame_age_ns < 0) std::printf("last frame: none yet\n");
  else std::printf("last frame: %.3f s ago\n", double(s.last_frame_age_ns) / 1e9);
  std::printf("producer: process %" PRId32 " (%s)\n", s.producer_pid,
              s.producer_running ? "running" : "gone");
  return kDone;
}

int run_unlink(int argc, char **argv) {
  const GOptionEntry entries[] = {{nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse("ring unlink", "NAME", "Removes the ring NAME; open handles keep it until they close.",
             entries, argc, argv, 1))
    return kBadUsage;
  return libscene::Ring::unlink(argv[1]) ? kDone : ring_failed(argv[1], "no such ring");
}

// One frame as a line of JSON: {"frame":N,"lost":L,"scene":{...}}.
std::string json_line(const libscene::RingFrame &frame) {
  JsonParser *parser = json_parser_new();
  const std::string scene = json(frame.scene, Order::kList);
  json_parser_load_from_data(parser, scene.c_str(), gssize(scene.size()), nullptr);
  JsonObject *object = json_object_new();
  json_object_set_int_member(object, "frame", gint64(frame.frame));
  json_object_set_int_member(object, "lost", gint64(frame.lost));
  json_object_set_member(object, "scene", json_node_copy(json_parser_get_root(parser)));
  JsonNode *root = json_node_init_object(json_node_alloc(), object);
  gchar *text = json_to_string(root, FALSE);
  std::string line = std::string(text) + "\n";
  g_free(text);
  json_node_unref(root);
  json_object_unref(object);
  g_object_unref(parser);
  return line;
}

// "frame 12 (3 lost before it): time 1000, 2 objects, 1 event".
std::string text_line(const libscene::RingFrame &frame) {
  auto counted = [](int n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
  };
  const auto time = frame.scene.time();
  std::string line = "frame " + std::to_string(frame.frame);
  if (frame.lost != 0) line += " (" + std::to_string(frame.lost) + " lost before it)";
  line += ": time " + (time ? std::to_string(*time) : std::string("-")) + ", " +
          counted(frame.scene.object_count(), "object") + ", " +
          counted(frame.scene.event_count(), "event") + "\n";
  return line;
}

}  // namespace

int run_ring(int argc, char **argv) {
  static constexpr struct {
    const char *name;
    int (*run)(int, char **);
  } kActions[] = {{"create", run_create},
                  {"publish", run_publish},
                  {"status", run_status},
                  {"unlink", run_unlink}};
  const std::string_view action = argc >= 2 ? argv[1] : "";
  for (const auto &entry : kActions)
    if (action == entry.name) return entry.run(argc - 1, argv + 1);
  if (action == "--help" || action == "-h") {
    std::printf(
        "Usage: scenetool ring create|publish|status|unlink NAME [OPTION...] [FILE...]\n\n"
        "  create NAME --slots N --slot-bytes B   make a frame ring\n"
        "  publish NAME FILE...                   publish scenes from files as frames\n"
        "  status NAME                            geometry, frames, last frame's age, producer\n"
        "  unlink NAME                            remove the ring\n\n"
        "'scenetool ring ACTION --help' tells more; 'scenetool watch NAME' lists frames.\n");
    return kDone;
  }
  std::fprintf(stderr,
               "scenetool ring: create, publish, status or unlink\nTry 'scenetool ring --help'.\n");
  return kBadUsage;
}

int run_watch(int argc, char **argv) {
  gboolean as_json = FALSE;
  int count = 0;
  const GOptionEntry entries[] = {
      {"json", 0, 0, G_OPTION_ARG_NONE, &as_json, "One JSON object per frame and line", nullptr},
      {"count", 0, 0, G_OPTION_ARG_INT, &count, "Stop after N frames (default: at Ctrl-C)", "N"},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  if (!parse("watch", "NAME",
             "Lists the frames of the ring NAME as they come, one line each, from the oldest one "
             "held;\nframes that went by unread are shown as lost.",
             entries, argc, argv, 1))
    return kBadUsage;
  if (count < 0) {
    std::fprintf(stderr, "scenetool watch: --count takes a positive number\n");
    return kBadUsage;
  }
  auto ring = libscene::Ring::open(argv[1]);
  if (!ring) return ring_failed(argv[1], "cannot open the ring (absent, not readable, or no ring)");
  const SceneRingStatus status = *ring->status();
  uint64_t cursor = status.frames > status.slot_count ? status.frames - status.slot_count : 0;
  stop_on_interrupt();
  for (int shown = 0; (count == 0 || shown < count) && !stopping;) {
    if (!ring->wait(cursor, std::chrono::milliseconds(500))) continue;
    uint64_t lost = 0;
    auto frame = ring->read_next(cursor, &lost);
    if (!frame) {
      if (lost != 0) std::printf("%" PRIu64 " frame%s lost\n", lost, lost == 1 ? "" : "s");
      continue;
    }
    const std::string line = as_json ? json_line(*frame) : text_line(*frame);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    ++shown;
  }
  return kDone;
}

}  // namespace scenetool
