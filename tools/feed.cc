// scenetool feed: a made-up camera feed, as a producer of the video-analytics chain would send
// it, for trying the other commands on more than one frame: people, vehicles and bikes that walk
// and drive through a 1920x1080 picture, tracked from frame to frame. The same arguments give
// the same feed.
#include <glib.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "libscene/onvif.h"
#include "tools/commands.hh"
#include "tools/files.hh"

namespace scenetool {
namespace {

constexpr double kWidth = 1920, kHeight = 1080;
constexpr uint32_t kFracBits = 4;  // pixels up to 2047
// 2026-01-01T12:00:00Z in milliseconds since 1970.
constexpr uint64_t kStart = 1767268800000;

struct Kind {
  const char *name;
  int objects;  // on the picture at once
  int fps;
};
// A minute of either stays within a few MB in all three forms.
constexpr Kind kKinds[] = {{"typical", 5, 2}, {"busy", 20, 1}};

struct Track {
  int32_t id;
  double x, y, w, h, vx, vy;  // pixels, pixels per second
  int what;                   // an index of kWhat
  double likelihood;
  double luma, cb, cr;
};

struct What {
  const char *type;
  double w, h, speed;
};
constexpr What kWhat[] = {
    {"Human", 40, 110, 80}, {"Vehicle", 220, 120, 300}, {"Bike", 70, 90, 160}};

class Feed {
 public:
  Feed(const Kind &kind, uint32_t seed) : kind_(kind), random_(g_rand_new_with_seed(seed)) {}
  ~Feed() { g_rand_free(random_); }
  Feed(const Feed &) = delete;
  Feed &operator=(const Feed &) = delete;

  // The scene of frame n: the tracks moved on, those gone deleted, new ones come in.
  std::optional<libscene::Scene> frame(int n) {
    auto scene = libscene::Scene::create(kFracBits);
    if (!scene) return std::nullopt;
    scene->set_time(kStart + static_cast<uint64_t>(n) * 1000 / static_cast<uint64_t>(kind_.fps));
    scene->set_pan(*scene->fixed<int32_t>(-12.5));
    scene->set_tilt(*scene->fixed<int32_t>(8));
    scene->set_zoom(*scene->fixed<int32_t>(1));
    const double step = 1.0 / kind_.fps;
    std::vector<Track> kept;
    for (Track &t : tracks_) {
      t.x += t.vx * step;
      t.y += t.vy * step;
      if (t.x + t.w < 0 || t.x > kWidth || t.y + t.h < 0 || t.y > kHeight) {
        auto gone = scene->add_event(SCENE_ACTION_DELETE);
        if (gone) gone->set_object_id(t.id);
        continue;
      }
      kept.push_back(t);
    }
    tracks_ = std::move(kept);
    while (static_cast<int>(tracks_.size()) < kind_.objects) tracks_.push_back(enter(n == 0));
    for (const Track &t : tracks_) {
      if (!add(*scene, t)) return std::nullopt;
    }
    return scene;
  }

 private:
  double uniform(double low, double high) { return g_rand_double_range(random_, low, high); }

  // A new track: anywhere on the first frame, else at the left or right edge, heading across.
  Track enter(bool anywhere) {
    Track t{};
    t.id = next_id_++;
    t.what = g_rand_int_range(random_, 0, 3);
    const What &what = kWhat[t.what];
    const double size = uniform(0.7, 1.3);
    t.w = std::round(what.w * size);
    t.h = std::round(what.h * size);
    const bool rightwards = g_rand_boolean(random_);
    t.x = anywhere ? uniform(0, kWidth - t.w) : rightwards ? -t.w + 1 : kWidth - 1;
    t.y = uniform(300, kHeight - t.h);
    t.vx = (rightwards ? 1 : -1) * what.speed * uniform(0.6, 1.4);
    t.vy = what.speed * uniform(-0.15, 0.15);
    t.likelihood = std::round(uniform(0.55, 0.99) * 100) / 100;
    t.luma = std::round(uniform(40, 220));
    t.cb = std::round(uniform(-60, 60));
    t.cr = std::round(uniform(-60, 60));
    return t;
  }

  // Pixels as the scene's fixed-point values, within the field (a box may reach past the edge).
  int16_t px(const libscene::Scene &scene, double value) const {
    return scene.fixed<int16_t>(std::round(value * 16) / 16).value_or(0);
  }

  bool add(libscene::Scene &scene, const Track &t) const {
    auto object = scene.add_object(t.id);
    if (!object) return false;
    object->set_box({px(scene, t.x), px(scene, t.y), px(scene, t.w), px(scene, t.h)});
    // An outline a little inside the box: a head and shoulders, a body, or a car's shape.
    const ScenePoint outline[] = {{px(scene, t.x + t.w * 0.3), px(scene, t.y)},
                                  {px(scene, t.x + t.w * 0.7), px(scene, t.y)},
                                  {px(scene, t.x + t.w), px(scene, t.y + t.h * 0.4)},
                                  {px(scene, t.x + t.w), px(scene, t.y + t.h)},
                                  {px(scene, t.x), px(scene, t.y + t.h)},
                                  {px(scene, t.x), px(scene, t.y + t.h * 0.4)}};
    object->set_polygon(outline);
    object->set_velocity(
        {*scene.fixed<int32_t>(std::round(t.vx)), *scene.fixed<int32_t>(std::round(t.vy))});
    const SceneColor color{px(scene, t.luma), px(scene, t.cb), px(scene, t.cr), px(scene, 12),
                           px(scene, 6),      px(scene, 6),    px(scene, 0.75)};
    object->set_colors(std::span(&color, 1));
    auto best = libscene::make_class(kWhat[t.what].type, static_cast<float>(t.likelihood));
    if (best) object->set_classes(std::span(&*best, 1));
    return true;
  }

  const Kind &kind_;
  GRand *random_;
  std::vector<Track> tracks_;
  int32_t next_id_ = 1;
};

std::vector<std::byte> bytes_of(std::string_view text) {
  const auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  return {bytes.begin(), bytes.end()};
}

// The frames into each file that is named (nullptr: not asked for); false (said) when one
// cannot be written.
bool write_frames(const std::vector<libscene::Scene> &frames, const char *xml, const char *area,
                  const char *onvif) {
  std::string xml_text;
  std::vector<std::byte> areas;
  for (const libscene::Scene &scene : frames) {
    if (xml != nullptr) xml_text += scene.to_xml(kFracBits).value_or("") + "\n";
    if (area != nullptr) {
      auto bytes = scene.to_area();
      if (bytes) areas.insert(areas.end(), bytes->begin(), bytes->end());
    }
  }
  if (xml != nullptr && !write_file(xml, bytes_of(xml_text))) return false;
  if (area != nullptr && !write_file(area, areas)) return false;
  if (onvif != nullptr) {
    auto document = onvif_document(frames, {1920, 1080}, 0);
    if (!document) {
      report(onvif, "the frames cannot be written as ONVIF");
      return false;
    }
    if (!write_file(onvif, bytes_of(*document))) return false;
  }
  return true;
}

int run_feed(CommandLine &line, int argc, char **argv) {
  int seconds = 60, seed = 1;
  line.add("seconds", G_OPTION_ARG_INT, &seconds, "How long the feed runs (default 60)", "S");
  line.add("seed", G_OPTION_ARG_INT, &seed, "Another feed of the same kind (default 1)", "N");
  gchar *const &xml =
      line.text("xml", "Write the frames as XML, a document per line", "FILE", true);
  gchar *const &area = line.text("area", "Write the frames as areas, back to back", "FILE", true);
  gchar *const &onvif =
      line.text("onvif",
                "Write the frames as one ONVIF document (normalized: --image 1920x1080 reads "
                "pixels)",
                "FILE", true);
  if (!line.parse(argc, argv, 1) || !line.in_range("seconds", seconds, 1, 3600) ||
      !line.in_range("seed", seed, 0)) {
    return kBadUsage;
  }
  const Kind *kind = nullptr;
  for (const Kind &k : kKinds)
    if (std::string_view(argv[1]) == k.name) kind = &k;
  if (kind == nullptr) {
    line.usage_error("the kind of feed is typical or busy");
    return kBadUsage;
  }
  if (xml == nullptr && area == nullptr && onvif == nullptr) {
    line.usage_error("--xml, --area or --onvif names what to write");
    return kBadUsage;
  }
  Feed feed(*kind, static_cast<uint32_t>(seed));
  std::vector<libscene::Scene> frames;
  for (int n = 0; n < seconds * kind->fps; ++n) {
    auto scene = feed.frame(n);
    if (!scene) {
      report("feed", "out of memory");
      return kBadInput;
    }
    frames.push_back(std::move(*scene));
  }
  if (!write_frames(frames, xml, area, onvif)) return kBadInput;
  std::printf(
      "%s feed: %zu frames of %d seconds at %d per second, 1920x1080 pixels, %u fraction "
      "bits\n",
      kind->name, frames.size(), seconds, kind->fps, kFracBits);
  return kDone;
}

constexpr Command kCommands[] = {
    {.name = "feed",
     .parameters = "typical|busy",
     .brief = "Make a camera feed of many frames to try the other commands on",
     .summary = "Makes up a feed of a 1920x1080 camera: people, vehicles and bikes walking and "
                "driving through,\ntracked from frame to frame (typical: 5 at a time, 2 frames "
                "a second; busy: 20 at a time, 1\nframe a second), and writes its frames.",
     .description = "Coordinates are pixels (4 fraction bits), velocities pixels per second, "
                    "times milliseconds\nsince 1970 from 2026-01-01T12:00:00Z; each object has "
                    "a box, an outline, a velocity, a\ncolour entry of 8-bit YCbCr and its "
                    "class; an object that leaves the picture is deleted.\nThe same kind, "
                    "--seconds and --seed give the same feed.",
     .run = run_feed},
};

}  // namespace

std::span<const Command> feed_commands() { return kCommands; }

}  // namespace scenetool
