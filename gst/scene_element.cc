/*
 * Turns property values into checked settings, converts between scene coordinates, pixels and
 * milliseconds, and loads scenes from files. Properties are written under the object lock;
 * start_settings copies them into a second record, which a later property write does not touch. A
 * file goes through read_scene_file, which tells an area from XML by the first visible character
 * and an ONVIF stream from scene XML by the root element. Bad input gives an empty result: the
 * file and view functions leave the reason in the caller's string, and the two functions ending in
 * _setting post it on the element.
 */
#include "scene_element.hh"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libscene/onvif.h"

namespace gstscene {

// Each axis is decided by itself: with width 100, height 0 and a 1920x1080 picture the view is 100
// x 1080, so x counts percent and y counts pixels.
GstSceneView view_of(const Space &space, int picture_width, int picture_height) {
  return GstSceneView{0, 0, static_cast<double>(space.width != 0 ? space.width : picture_width),
                      static_cast<double>(space.height != 0 ? space.height : picture_height)};
}

// The scales are pixels per scene unit: a view 100 wide on 1920 pixels gives 19.2. The view's
// sides must not be 0, and neither must the picture's for the way back, which divides by the
// scales.
PixelMap::PixelMap(const GstSceneView &view, int width, int height)
    : view_(view), scale_x_(width / view.width), scale_y_(height / view.height) {}

// Works on the left, top, right and bottom edges. On 333 pixels for 100 units, a box at 10 of
// width 10 runs from 33.3 to 66.6, so from 33 to 67, and a neighbour at 20 starts at 67. Rounding
// the size would give 33 and leave a gap.
PixelBox pixel_box(const PixelMap &map, const libscene::Scene &scene, const SceneBox &box,
                   int picture_width, int picture_height) {
  // Edges are rounded, not the size, so that boxes side by side stay side by side.
  const auto edge = [](double pixel, int limit) {
    // The clamp comes before the cast because a negative double has no defined value as an
    // unsigned integer. It also cuts a box that runs from -5 to 15 down to 0 to 15.
    return static_cast<guint>(std::clamp(std::round(pixel), 0.0, static_cast<double>(limit)));
  };
  const double left = map.x(scene.real(box.x));
  const double top = map.y(scene.real(box.y));
  const guint x0 = edge(left, picture_width);
  const guint y0 = edge(top, picture_height);
  const guint x1 = edge(left + map.dx(scene.real(box.width)), picture_width);
  const guint y1 = edge(top + map.dy(scene.real(box.height)), picture_height);
  // Catches boxes outside the picture, those that round to nothing and negative sizes; the
  // unsigned subtractions below would wrap around for the last.
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

std::optional<TimeOffset> parse_time_offset(const char *text) {
  // An unset or empty property means an offset of 0, not an error.
  if (text == nullptr || *text == '\0') return TimeOffset{};
  if (std::strcmp(text, "auto") == 0) return TimeOffset{true, 0};
  char *end = nullptr;
  // The conversion sets errno on overflow but does not reset it on success, so an old value would
  // look like a failure.
  errno = 0;
  const gint64 ms = g_ascii_strtoll(text, &end, 10);
  // Refuses overflow, text without digits and trailing characters: "-250" is taken, "250ms" is
  // not.
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return TimeOffset{false, ms};
}

std::optional<int64_t> running_time_ms(const GstSegment &segment, GstClockTime pts) {
  if (!GST_CLOCK_TIME_IS_VALID(pts) || segment.format != GST_FORMAT_TIME) return std::nullopt;
  const GstClockTime running = gst_segment_to_running_time(&segment, GST_FORMAT_TIME, pts);
  // A pts outside the segment has no running time, and such a buffer gets no time here.
  if (!GST_CLOCK_TIME_IS_VALID(running)) return std::nullopt;
  // Adding half a millisecond before the integer division rounds to nearest: 1500000 ns gives 2
  // ms, 1499999 ns gives 1 ms.
  return static_cast<int64_t>((running + GST_MSECOND / 2) / GST_MSECOND);
}

// Splits the text around its number: "frame-%05d.xml" becomes "frame-", zero padding to width 5,
// and ".xml". The pointer part names the half being filled and moves to after_ once the number is
// found.
std::optional<Location> Location::parse(std::string_view text) {
  Location location;
  std::string *part = &location.before_;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      part->push_back(text[i]);
      continue;
    }
    // A doubled percent sign stands for one in the name, so "100%%.xml" is the single file
    // "100%.xml".
    if (i + 1 < text.size() && text[i + 1] == '%') {
      part->push_back('%');
      ++i;
      continue;
    }
    if (location.numbered_) return std::nullopt;  // a second conversion
    size_t j = i + 1;
    if (j < text.size() && text[j] == '0') {
      location.zero_ = true;
      ++j;
    }
    // Stopping once the width reaches 100 keeps a long run of digits from overflowing the int;
    // such a width is refused below anyway.
    while (j < text.size() && text[j] >= '0' && text[j] <= '9' && location.width_ < 100) {
      location.width_ = location.width_ * 10 + (text[j] - '0');
      ++j;
    }
    // 20 is the number of digits in the largest 64-bit index, so a wider field would add nothing
    // but padding.
    if (j >= text.size() || text[j] != 'd' || location.width_ > 20) return std::nullopt;
    location.numbered_ = true;
    part = &location.after_;
    // Leaves i on the "d"; the loop's increment then steps past it.
    i = j;
  }
  // An empty text names no file, but "%d" alone does: its files are "0", "1" and so on.
  if (location.before_.empty() && !location.numbered_) return std::nullopt;
  return location;
}

// The width is a minimum: with width 2, index 7 gives "07" or " 7" depending on the zero flag, and
// index 123 stays "123".
std::string Location::path(uint64_t index) const {
  if (!numbered_) return before_;
  std::string number = std::to_string(index);
  if (number.size() < static_cast<size_t>(width_)) {
    number.insert(0, static_cast<size_t>(width_) - number.size(), zero_ ? '0' : ' ');
  }
  return before_ + number + after_;
}

void install_common_properties(GObjectClass *klass, const CommonBlurbs &blurbs) {
  // The static-strings flag makes GObject keep the blurb pointers without copying, so they must
  // outlive the class, as string literals do. The ready flag documents that changes belong before
  // the start, when start_settings takes its copy.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS |
                                              GST_PARAM_MUTABLE_READY);
  g_object_class_install_property(
      klass, kPropRingName,
      g_param_spec_string("ring-name", "Ring name", blurbs.ring_name, nullptr, flags));
  g_object_class_install_property(
      klass, kPropLocation,
      g_param_spec_string("location", "File location", blurbs.location, nullptr, flags));
  g_object_class_install_property(
      klass, kPropTimeOffset,
      g_param_spec_string("time-offset", "Time offset", blurbs.time_offset, "0", flags));
  // GObject does not write these defaults into the record without a construct flag, so the
  // defaults here and in Settings must be kept equal by hand.
  g_object_class_install_property(
      klass, kPropFracBits,
      g_param_spec_uint("frac-bits", "Fraction bits", blurbs.frac_bits, 0, 31, 8, flags));
  g_object_class_install_property(
      klass, kPropSceneWidth,
      g_param_spec_uint("scene-width", "Scene width",
                        "Scene coordinates across the picture, from its left edge (100: percent "
                        "of the width); 0: the picture's pixels",
                        0, G_MAXUINT16, 100, flags));
  g_object_class_install_property(
      klass, kPropSceneHeight,
      g_param_spec_uint("scene-height", "Scene height",
                        "Scene coordinates down the picture, from its top edge (100: percent of "
                        "the height); 0: the picture's pixels",
                        0, G_MAXUINT16, 100, flags));
}

void set_property(GObject *object, Settings &settings, guint id, const GValue *value,
                  GParamSpec *pspec) {
  // A string property can be set to NULL, from which a std::string must not be built; it is stored
  // as empty, which means unset.
  const auto text = [value] {
    const gchar *t = g_value_get_string(value);
    return std::string(t != nullptr ? t : "");
  };
  GST_OBJECT_LOCK(object);
  switch (id) {
    case kPropRingName: settings.ring_name = text(); break;
    case kPropLocation: settings.location = text(); break;
    case kPropTimeOffset: settings.time_offset = text(); break;
    case kPropFracBits: settings.frac_bits = g_value_get_uint(value); break;
    case kPropSceneWidth: settings.space.width = g_value_get_uint(value); break;
    case kPropSceneHeight: settings.space.height = g_value_get_uint(value); break;
    case kPropMode: settings.mode = g_value_get_enum(value); break;
    case kPropTolerance: settings.tolerance = g_value_get_uint64(value); break;
    case kPropFormat: settings.format = g_value_get_enum(value); break;
    case kPropRingSlots: settings.ring_slots = g_value_get_uint(value); break;
    case kPropRingSlotBytes: settings.ring_slot_bytes = g_value_get_uint(value); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

void get_property(GObject *object, const Settings &settings, guint id, GValue *value,
                  GParamSpec *pspec) {
  // Takes a reference, so the pointer stays valid until g_value_set_string has copied the text.
  // Empty goes back to NULL, the default of ring-name and location.
  const auto text = [](const std::string &t) { return t.empty() ? nullptr : t.c_str(); };
  GST_OBJECT_LOCK(object);
  switch (id) {
    case kPropRingName: g_value_set_string(value, text(settings.ring_name)); break;
    case kPropLocation: g_value_set_string(value, text(settings.location)); break;
    case kPropTimeOffset: g_value_set_string(value, settings.time_offset.c_str()); break;
    case kPropFracBits: g_value_set_uint(value, settings.frac_bits); break;
    case kPropSceneWidth: g_value_set_uint(value, settings.space.width); break;
    case kPropSceneHeight: g_value_set_uint(value, settings.space.height); break;
    case kPropMode: g_value_set_enum(value, settings.mode); break;
    case kPropTolerance: g_value_set_uint64(value, settings.tolerance); break;
    case kPropFormat: g_value_set_enum(value, settings.format); break;
    case kPropRingSlots: g_value_set_uint(value, settings.ring_slots); break;
    case kPropRingSlotBytes: g_value_set_uint(value, settings.ring_slot_bytes); break;
    default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec); break;
  }
  GST_OBJECT_UNLOCK(object);
}

std::optional<TimeOffset> start_settings(GstElement *element, const Settings &settings,
                                         Settings &running) {
  GST_OBJECT_LOCK(element);
  running = settings;
  GST_OBJECT_UNLOCK(element);
  // Parsed after the unlock: a bad offset posts an error message, and posting takes the object
  // lock, which is not recursive.
  return time_offset_setting(element, running.time_offset);
}

void add_pad_templates(GstElementClass *klass, const char *caps) {
  GstCaps *template_caps = gst_caps_from_string(caps);
  gst_element_class_add_pad_template(
      klass, gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, template_caps));
  gst_element_class_add_pad_template(
      klass, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, template_caps));
  // Each template holds its own reference to the caps, so the one from the parsing is dropped
  // here.
  gst_caps_unref(template_caps);
}

std::optional<TimeOffset> time_offset_setting(GstElement *element, const std::string &text) {
  auto offset = parse_time_offset(text.c_str());
  if (!offset) {
    GST_ELEMENT_ERROR(
        element, RESOURCE, SETTINGS,
        ("time-offset \"%s\" is neither a number of milliseconds nor \"auto\"", text.c_str()),
        (nullptr));
  }
  return offset;
}

std::optional<Location> location_setting(GstElement *element, const std::string &text) {
  auto location = Location::parse(text);
  if (!location) {
    GST_ELEMENT_ERROR(element, RESOURCE, SETTINGS,
                      ("location \"%s\" is not a file name with at most one %%d", text.c_str()),
                      (nullptr));
  }
  return location;
}

namespace {

// The name of the document's root element: the first start tag after the declaration,
// processing instructions, comments and a doctype.
std::string_view root_name(std::string_view text) {
  size_t at = 0;
  while ((at = text.find('<', at)) != std::string_view::npos) {
    if (at + 1 < text.size() && (text[at + 1] == '?' || text[at + 1] == '!')) {
      // A comment may contain ">", so it is skipped to its own end mark; the other constructs end
      // at the first ">".
      const bool comment = text.substr(at, 4) == "<!--";
      const size_t end = text.find(comment ? "-->" : ">", at);
      if (end == std::string_view::npos) return {};
      at = end + 1;
      continue;
    }
    const size_t start = at + 1;
    const size_t end = text.find_first_of(" \t\r\n/>", start);
    // The name keeps its prefix, as in "tt:MetadataStream"; read_scene_file allows for that.
    return text.substr(start, end == std::string_view::npos ? end : end - start);
  }
  return {};
}

// All or nothing: one refused frame discards the frames before it, so a caller does not get part
// of a stream.
std::vector<libscene::Scene> read_onvif(const std::string &path, std::string_view text,
                                        uint32_t frac_bits, uint32_t width, uint32_t height,
                                        std::string *error) {
  std::vector<libscene::Scene> scenes;
  OnvifError why{};
  // Frees the reader on every way out; a null reader is not passed to the free function.
  std::unique_ptr<OnvifReader, decltype(&onvif_reader_free)> reader(
      onvif_reader_create(text.data(), text.size(), frac_bits, width, height, &why),
      onvif_reader_free);
  if (reader == nullptr) {
    *error = path + ": not an ONVIF metadata stream at byte " + std::to_string(why.offset) + ": " +
             why.reason;
    return scenes;
  }
  for (;;) {
    ::Scene *scene = nullptr;
    const int32_t read = onvif_reader_next(reader.get(), &scene, &why);
    if (read == 0) break;
    // The message counts frames from 0 and uses the number already read, so it must be built
    // before the list is cleared: a fault in the third frame reads "frame 2".
    if (read < 0) {
      *error = path + ": frame " + std::to_string(scenes.size()) + " refused at byte " +
               std::to_string(why.offset) + ": " + why.reason;
      scenes.clear();
      break;
    }
    scenes.push_back(*libscene::Scene::adopt(scene));
  }
  return scenes;
}

// Expects an empty error string on entry, since a non-empty one is how it recognises a failed
// check. The text must end in a NUL, as it is passed without a length.
std::vector<libscene::Scene> read_scene_xml(const std::string &path, const char *text,
                                            uint32_t frac_bits, std::string *error) {
  std::vector<libscene::Scene> scenes;
  // The checking pass first: its error says where the fault is, and scene_deserialize then
  // has nothing to write on stderr.
  SceneXmlFinding *findings = nullptr;
  const int32_t count = scene_check_xml(text, frac_bits, &findings);
  for (int32_t i = 0; i < count; ++i) {
    // Findings of lower severity do not stop the reading. With several errors the last one is
    // reported, as each overwrites the one before.
    if (findings[i].severity == SCENE_XML_ERROR) {
      *error = path + ":" + std::to_string(findings[i].line) + ":" +
               std::to_string(findings[i].column) + ": " + findings[i].message;
    }
  }
  scene_free_findings(findings);
  if (!error->empty()) return scenes;
  if (auto scene = libscene::Scene::adopt(scene_deserialize(text, frac_bits))) {
    scenes.push_back(std::move(*scene));
  } else {
    *error = path + ": not a scene XML document";
  }
  return scenes;
}

}  // namespace

std::vector<libscene::Scene> read_scene_file(const std::string &path, uint32_t frac_bits,
                                             uint32_t image_width, uint32_t image_height,
                                             std::string *error) {
  // Callers and read_scene_xml both judge success by this string being empty, so nothing may
  // remain from an earlier file.
  error->clear();
  gchar *contents = nullptr;
  gsize length = 0;
  GError *why = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, &length, &why)) {
    *error = why->message;
    g_error_free(why);
    return {};
  }
  // Owns the contents from here on; the view below points into them and must not outlive this
  // function.
  std::unique_ptr<gchar, GFreeDeleter> owned(contents);
  const std::string_view text(contents, length);
  const size_t first = text.find_first_not_of(" \t\r\n");
  // An empty or blank file also goes to the area reader, as it has no "<" to make it XML.
  if (first == std::string_view::npos || text[first] != '<') {
    if (auto scene = libscene::Scene::adopt(scene_copy_from_area_sized(contents, length))) {
      std::vector<libscene::Scene> scenes;
      scenes.push_back(std::move(*scene));
      return scenes;
    }
    *error = path + ": neither a scene area nor an XML document";
    return {};
  }
  const std::string_view root = root_name(text);
  // ":MetadataStream" has 15 characters, so the size test demands a prefix of at least one
  // character before the colon.
  if (root == "MetadataStream" || (root.size() > 15 && root.ends_with(":MetadataStream"))) {
    return read_onvif(path, text, frac_bits, image_width, image_height, error);
  }
  // Passing the bare pointer works because g_file_get_contents puts a NUL after the contents.
  return read_scene_xml(path, contents, frac_bits, error);
}

// Positions are taken relative to the old origin, scaled and put at the new one; sizes and
// velocities are only scaled. From a view 100 wide at 0 to one 200 wide at 50, x 25 becomes 100
// and width 10 becomes 20. The old view's sides must not be 0.
std::optional<libscene::Scene> to_view(const libscene::Scene &scene, const GstSceneView &from,
                                       const GstSceneView &to, std::string *error) {
  if (from.x == to.x && from.y == to.y && from.width == to.width && from.height == to.height) {
    return scene;
  }
  // The changes go into a clone because the given scene may be shared with buffers already sent
  // on; a refusal midway leaves it untouched.
  auto moved = scene.clone();
  const double sx = to.width / from.width, sy = to.height / from.height;
  // With 8 fraction bits a signed 16-bit field ends just below 128, so x 25 moved from a width of
  // 100 to 1920, which is 480, is refused.
  const auto fit = [&](double real, int32_t id) -> std::optional<int16_t> {
    auto value = moved->fixed<int16_t>(real);
    if (!value) *error = coordinate_does_not_fit(id, real, moved->frac_bits());
    return value;
  };
  for (libscene::Object object : moved->objects()) {
    const int32_t id = object.id();
    if (auto box = object.box()) {
      auto x = fit((moved->real(box->x) - from.x) * sx + to.x, id);
      auto y = fit((moved->real(box->y) - from.y) * sy + to.y, id);
      auto w = fit(moved->real(box->width) * sx, id);
      auto h = fit(moved->real(box->height) * sy, id);
      // The four values are computed before this test, so if several do not fit, the error names
      // the last of them.
      if (!x || !y || !w || !h) return std::nullopt;
      object.set_box({*x, *y, *w, *h});
    }
    if (auto polygon = object.polygon(); polygon && !polygon->empty()) {
      std::vector<ScenePoint> points;
      points.reserve(polygon->size());
      for (const ScenePoint &point : *polygon) {
        auto x = fit((moved->real(point.x) - from.x) * sx + to.x, id);
        auto y = fit((moved->real(point.y) - from.y) * sy + to.y, id);
        if (!x || !y) return std::nullopt;
        points.push_back({*x, *y});
      }
      object.set_polygon(points);
    }
    // Velocities have 32-bit fields, so they bypass fit, which checks for 16 bits, and need their
    // own message.
    if (auto velocity = object.velocity()) {
      auto x = moved->fixed<int32_t>(moved->real(velocity->x) * sx);
      auto y = moved->fixed<int32_t>(moved->real(velocity->y) * sy);
      if (!x || !y) {
        *error = "object " + std::to_string(id) + ": its velocity does not fit 32 bits";
        return std::nullopt;
      }
      object.set_velocity({*x, *y});
    }
  }
  return moved;
}

std::string coordinate_does_not_fit(int32_t id, double value, uint32_t frac_bits) {
  char text[160];
  // The size limit cuts a text that is too long instead of writing past the buffer.
  std::snprintf(text, sizeof text,
                "object %d: the coordinate %g does not fit 16 bits at %u fraction bits (fewer "
                "fraction bits or a smaller scene-width and scene-height make it fit)",
                id, value, frac_bits);
  return text;
}

// One flag covers the whole scene, so a single object without a property clears it for all: two
// objects with boxes, one with a velocity, give box 1 and velocity 0. A scene without objects
// keeps all three at 1.
AreaFlags area_flags(const Scene *scene) {
  AreaFlags flags;
  for (const SceneObject *o = scene_next_object(scene, nullptr); o != nullptr;
       o = scene_next_object(scene, o)) {
    // The object's valid field has one bit per property, numbered by the SCENE_PROP constants; the
    // 64-bit 1 keeps the shift right for numbers above 31.
    if ((o->valid & (uint64_t{1} << SCENE_PROP_BOX)) == 0) flags.box = 0;
    if ((o->valid & (uint64_t{1} << SCENE_PROP_POLYGON)) == 0) flags.polygon = 0;
    if ((o->valid & (uint64_t{1} << SCENE_PROP_VELOCITY)) == 0) flags.velocity = 0;
  }
  return flags;
}

}  // namespace gstscene
