#include "tools/listing.hh"

#include <glib.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace scenetool {
namespace {

// Appends numbers and words to one text; reals in their shortest exact form.
class Text {
 public:
  explicit Text(uint32_t frac_bits) : frac_bits_(frac_bits) {}

  Text &operator<<(std::string_view words) {
    text_ += words;
    return *this;
  }
  template <class Integer>
  requires std::is_integral_v<Integer> Text &operator<<(Integer value) {
    char buffer[24];
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return *this;
  }
  // A fixed-point value of the scene.
  Text &fixed(int64_t value) {
    char buffer[32];
    const double real = libscene::to_real(value, frac_bits_);
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, real).ptr);
    return *this;
  }
  // A likelihood in its shortest exact form as a float.
  Text &likelihood(float value) {
    char buffer[32];
    text_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
    return *this;
  }
  std::string take() { return std::move(text_); }

 private:
  uint32_t frac_bits_;
  std::string text_;
};

void list_object(Text &out, const libscene::Object &object) {
  out << "object " << object.id();
  if (auto group = object.group_id()) out << "  group " << *group;
  out << "\n";
  if (auto box = object.box()) {
    out << "  box       x ";
    out.fixed(box->x) << "  y ";
    out.fixed(box->y) << "  width ";
    out.fixed(box->width) << "  height ";
    out.fixed(box->height) << "\n";
  }
  if (auto polygon = object.polygon()) {
    out << "  polygon   ";
    if (polygon->empty()) out << "(no points)";
    for (size_t i = 0; i < polygon->size(); ++i) {
      out << (i == 0 ? "(" : " (");
      out.fixed((*polygon)[i].x) << ", ";
      out.fixed((*polygon)[i].y) << ")";
    }
    out << "\n";
  }
  if (auto velocity = object.velocity()) {
    out << "  velocity  x ";
    out.fixed(velocity->x) << "  y ";
    out.fixed(velocity->y) << "\n";
  }
  if (auto colors = object.colors()) {
    for (const SceneColor &c : *colors) {
      out << "  color     y ";
      out.fixed(c.y) << "  cb ";
      out.fixed(c.cb) << "  cr ";
      out.fixed(c.cr) << "  deviation ";
      out.fixed(c.y_dev) << " ";
      out.fixed(c.cb_dev) << " ";
      out.fixed(c.cr_dev) << "  coverage ";
      out.fixed(c.coverage) << "\n";
    }
  }
  if (auto classes = object.classes()) {
    if (classes->empty()) out << "  class     (none)\n";
    for (const SceneClass &c : *classes) {
      out << "  class     " << c.type << "  likelihood ";
      out.likelihood(c.likelihood) << "\n";
    }
  }
}

void list_event(Text &out, const libscene::Event &event, Order order) {
  out << "event ";
  if (event.action_name().empty()) {
    out << "(action " << event.action() << ")";
  } else {
    out << event.action_name();
  }
  if (auto object = event.object_id()) out << "  object " << *object;
  if (auto parts = event.parts()) {
    out << "  parts";
    const std::vector<int32_t> ids = in_order(*parts, order);
    for (size_t i = 0; i < ids.size(); ++i) out << (i == 0 ? " " : ", ") << ids[i];
    if (ids.empty()) out << " (none)";
  }
  out << "\n";
}

}  // namespace

std::string utc_time(uint64_t time) {
  constexpr uint64_t kFrom = 946684800000, kUntil = 4102444800000;  // 2000 and 2100, in ms
  if (time < kFrom || time >= kUntil) return {};
  GDateTime *moment = g_date_time_new_from_unix_utc(static_cast<gint64>(time / 1000));
  if (moment == nullptr) return {};
  gchar *text = g_date_time_format(moment, "%Y-%m-%dT%H:%M:%S");
  g_date_time_unref(moment);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03uZ", static_cast<unsigned>(time % 1000));
  std::string result = std::string(text != nullptr ? text : "") + millis;
  g_free(text);
  return result;
}

std::string listing(const libscene::Scene &scene, Order order) {
  Text out(scene.frac_bits());
  out << "scene  " << scene.object_count()
      << (scene.object_count() == 1 ? " object, " : " objects, ") << scene.event_count()
      << (scene.event_count() == 1 ? " event, " : " events, ") << scene.frac_bits()
      << " fraction bits\n";
  if (auto time = scene.time()) {
    out << "  time  " << *time;
    if (const std::string utc = utc_time(*time); !utc.empty()) out << "  (" << utc << ")";
    out << "\n";
  }
  const std::pair<const char *, std::optional<int32_t>> camera[] = {
      {"pan", scene.pan()}, {"tilt", scene.tilt()}, {"zoom", scene.zoom()}};
  for (const auto &[name, value] : camera) {
    if (!value) continue;
    out << "  " << name << (std::string_view(name).size() == 3 ? "   " : "  ");
    out.fixed(*value) << "\n";
  }
  for (const libscene::Object &object : in_order(scene.objects(), order)) list_object(out, object);
  for (const libscene::Event &event : in_order(scene.events(), order)) {
    list_event(out, event, order);
  }
  return out.take();
}

}  // namespace scenetool
