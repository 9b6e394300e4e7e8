// scenetool ring and watch: create a frame ring, feed it from files, inspect it, and list its
// frames as they come.
#include <glib.h>
#include <json-glib/json-glib.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "libscene/ring.hpp"
#include "tools/commands.hh"
#include "tools/files.hh"
#include "tools/input.hh"
#include "tools/listing.hh"
#include "tools/ring.hh"
#include "tools/stop.hh"

namespace scenetool {

std::optional<libscene::Ring> sink_ring_named(const char *name, int slots, int slot_bytes) {
  auto ring =
      libscene::Ring::create(name, static_cast<uint32_t>(slots), static_cast<uint32_t>(slot_bytes));
  if (!ring) ring = libscene::Ring::take_over(name);
  if (!ring) {
    report(std::string("ring ") + name,
           "can be neither created nor taken over (not a plain name such as /cam0, no "
           "permission, or another producer holds it): " +
               std::string(std::strerror(errno)));
  }
  return ring;
}

namespace {

int ring_failed(const char *name, const std::string &what) {
  report(name, what);
  return kBadInput;
}

// What the library's errno says of a handle it did not give: a name or geometry it refuses gets
// the rules, anything else its reason.
std::string handle_failure(const char *what, const char *rules) {
  const int error = errno;
  if (error == EINVAL) return std::string(what) + " (" + rules + ")";
  return std::string(what) + ": " +
         (error == EBUSY ? "its producer still runs" : std::strerror(error));
}

int run_create(CommandLine &line, int argc, char **argv) {
  int slots = 16, slot_bytes = 65536;
  line.add("slots", G_OPTION_ARG_INT, &slots, "Frames the ring holds (default 16)", "N");
  line.add("slot-bytes", G_OPTION_ARG_INT, &slot_bytes, "Area bytes per slot (default 65536)", "B");
  gchar *const &mode_text = line.text("mode", "Permission bits in octal (default 600)", "MODE");
  if (!line.parse(argc, argv, 1) || !line.in_range("slots", slots, 1) ||
      !line.in_range("slot-bytes", slot_bytes, 1)) {
    return kBadUsage;
  }
  char *end = nullptr;
  const unsigned long mode = mode_text != nullptr ? std::strtoul(mode_text, &end, 8) : 0600;
  if (mode_text != nullptr && (*mode_text == '\0' || *end != '\0' || mode > 0777)) {
    line.usage_error("--mode takes octal permission bits, such as 640");
    return kBadUsage;
  }
  auto ring =
      libscene::Ring::create(argv[1], uint32_t(slots), uint32_t(slot_bytes), uint32_t(mode));
  if (!ring)
    return ring_failed(argv[1], handle_failure("cannot create the ring",
                                               "a plain name \"/name\" of at most 254 bytes, 1 "
                                               "to 16777216 slots of 72 to 1073741824 bytes"));
  std::printf("%s: %d slots of %d bytes\n", argv[1], slots, slot_bytes);
  return kDone;
}

// A scene to publish and what it came from: "FILE", or "FILE frame N" in a document of several.
struct Source {
  libscene::Scene scene;
  std::string name;
};

// The scenes of the files, every frame of each, read as the other commands read them.
std::optional<std::vector<Source>> load_all(const CommandLine &line, int count, char **paths,
                                            const ReadOptions &read, int &exit_code) {
  std::vector<Source> sources;
  for (int i = 0; i < count; ++i) {
    auto loaded = load(line, paths[i], read, exit_code);
    if (!loaded) return std::nullopt;
    const size_t frames = loaded->frames.size();
    for (size_t f = 0; f < frames; ++f) {
      std::string name = shown_name(paths[i]);
      if (frames > 1) name += " frame " + std::to_string(f + 1);
      sources.push_back({std::move(loaded->frames[f]), std::move(name)});
    }
  }
  return sources;
}

// The scene as a reader before libscene 0.2 takes it from a ring: without classes.
std::optional<libscene::Scene> without_classes(const libscene::Scene &scene) {
  auto copy = scene.clone();
  if (!copy) return std::nullopt;
  for (libscene::Object object : copy->objects()) object.set_classes({});
  return copy;
}

int run_publish(CommandLine &line, int argc, char **argv) {
  int interval = 0, repeat = 1;
  gboolean no_classes = FALSE;
  line.add("interval", G_OPTION_ARG_INT, &interval, "Milliseconds between frames (default 0)",
           "MS");
  line.add("repeat", G_OPTION_ARG_INT, &repeat, "Publish the files N times, 0: until interrupted",
           "N");
  line.add("no-classes", G_OPTION_ARG_NONE, &no_classes,
           "Leave the objects' classes out, for consumers before libscene 0.2");
  ReadOptions read;
  read.add_to(line);
  if (!line.parse(argc, argv, 2, INT_MAX) || !line.in_range("interval", interval, 0) ||
      !line.in_range("repeat", repeat, 0) || !read.check(line)) {
    return kBadUsage;
  }
  int exit_code = kDone;
  auto scenes = load_all(line, argc - 2, argv + 2, read, exit_code);
  if (!scenes) return exit_code;
  if (no_classes) {
    for (Source &source : *scenes) {
      auto bare = without_classes(source.scene);
      if (!bare) return kBadInput;
      source.scene = std::move(*bare);
    }
  }
  auto ring = libscene::Ring::take_over(argv[1]);
  if (!ring)
    return ring_failed(argv[1], handle_failure("cannot take the ring over",
                                               "a plain name \"/name\" of at most 254 bytes"));
  catch_stop_signals();
  for (int round = 0; (repeat == 0 || round < repeat) && !stop_requested(); ++round) {
    for (size_t i = 0; i < scenes->size() && !stop_requested(); ++i) {
      const Source &source = (*scenes)[i];
      auto frame = ring->publish(source.scene);
      if (!frame) return ring_failed(source.name.c_str(), "does not fit a slot of the ring");
      std::printf("frame %" PRIu64 ": %s\n", *frame, source.name.c_str());
      std::fflush(stdout);
      if (interval > 0) std::this_thread::sleep_for(std::chrono::milliseconds(interval));
    }
  }
  return kDone;
}

int run_status(CommandLine &line, int argc, char **argv) {
  if (!line.parse(argc, argv, 1)) return kBadUsage;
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

int run_unlink(CommandLine &line, int argc, char **argv) {
  if (!line.parse(argc, argv, 1)) return kBadUsage;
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

int run_watch(CommandLine &line, int argc, char **argv) {
  gboolean as_json = FALSE;
  int count = 0;
  line.add("json", G_OPTION_ARG_NONE, &as_json, "One JSON object per frame and line");
  gboolean wait = FALSE;
  line.add("count", G_OPTION_ARG_INT, &count, "Stop after N frames (default: at Ctrl-C)", "N");
  line.add("wait", G_OPTION_ARG_NONE, &wait,
           "Wait for the ring to be made, if it is not there yet (until Ctrl-C)");
  if (!line.parse(argc, argv, 1) || !line.in_range("count", count, 0)) return kBadUsage;
  catch_stop_signals();
  auto ring = libscene::Ring::open(argv[1]);
  if (!ring && wait) {
    report(argv[1], "waiting for the ring to be made");
    while (!ring && !stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ring = libscene::Ring::open(argv[1]);
    }
    if (!ring) return kDone;  // stopped while waiting
  }
  if (!ring) return ring_failed(argv[1], "cannot open the ring (absent, not readable, or no ring)");
  const SceneRingStatus status = *ring->status();
  uint64_t cursor = status.frames > status.slot_count ? status.frames - status.slot_count : 0;
  for (int shown = 0; (count == 0 || shown < count) && !stop_requested();) {
    if (!ring->wait(cursor, std::chrono::milliseconds(500))) continue;
    uint64_t lost = 0;
    auto frame = ring->read_next(cursor, &lost);
    if (!frame) {
      if (lost != 0) std::printf("%" PRIu64 " frame%s lost\n", lost, lost == 1 ? "" : "s");
      continue;
    }
    const std::string text = as_json ? json_line(*frame) : text_line(*frame);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    ++shown;
  }
  return kDone;
}

constexpr Command kRingCommands[] = {
    {.name = "create",
     .parameters = "NAME",
     .brief = "Make a frame ring (--slots N, --slot-bytes B)",
     .summary = "Creates the frame ring NAME (\"/name\") for a producer to take over.",
     .run = run_create},
    {.name = "publish",
     .parameters = "NAME FILE...",
     .brief = "Publish the scenes of files as frames",
     .summary = "Takes over the ring NAME as its producer and publishes the scene of each FILE "
                "(XML, ONVIF or area)\nas a frame, each frame of an ONVIF document; every box, "
                "polygon and velocity that all objects\nhave goes in.",
     .run = run_publish},
    {.name = "status",
     .parameters = "NAME",
     .brief = "Geometry, frames, last frame's age, producer",
     .summary = "Shows the geometry, frames and producer of the ring NAME.",
     .run = run_status},
    {.name = "unlink",
     .parameters = "NAME",
     .brief = "Remove the ring",
     .summary = "Removes the ring NAME; open handles keep it until they close.",
     .run = run_unlink},
};

constexpr Command kCommands[] = {
    {.name = "ring",
     .parameters = "create|publish|status|unlink NAME ...",
     .brief = "Create, feed and inspect a frame ring",
     .summary = "Makes a frame ring in shared memory, publishes scenes from files into it, "
                "shows its state.",
     .description = "'scenetool watch NAME' lists the frames of a ring as they come.",
     .commands = kRingCommands},
    {.name = "watch",
     .parameters = "NAME",
     .brief = "List the frames of a ring as they come",
     .summary = "Lists the frames of the ring NAME as they come, one line each, from the oldest "
                "one held;\nframes that went by unread are shown as lost. With --wait, a ring "
                "not made yet is waited for.",
     .run = run_watch},
};

}  // namespace

std::span<const Command> ring_commands() { return kCommands; }

}  // namespace scenetool
