// The JSON form of a scene, built with json-glib.
#include <json-glib/json-glib.h>

#include <charconv>
#include <cstdint>
#include <memory>

#include "tools/listing.hh"

namespace scenetool {
namespace {

template <class T>
struct GObjectDeleter {
  void operator()(T *object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter<T>>;

// Members of one object under construction, fixed-point values as reals.
class Members {
 public:
  Members(JsonBuilder *builder, uint32_t frac_bits) : builder_(builder), frac_bits_(frac_bits) {}

  void integer(const char *name, int64_t value) {
    json_builder_set_member_name(builder_, name);
    json_builder_add_int_value(builder_, value);
  }
  void real(const char *name, double value) {
    json_builder_set_member_name(builder_, name);
    json_builder_add_double_value(builder_, value);
  }
  void fixed(const char *name, int64_t value) { real(name, libscene::to_real(value, frac_bits_)); }
  void string(const char *name, const char *value) {
    json_builder_set_member_name(builder_, name);
    json_builder_add_string_value(builder_, value);
  }
  // Opens a member holding an object or an array; close() ends it.
  void open_object(const char *name) {
    if (name != nullptr) json_builder_set_member_name(builder_, name);
    json_builder_begin_object(builder_);
  }
  void open_array(const char *name) {
    json_builder_set_member_name(builder_, name);
    json_builder_begin_array(builder_);
  }
  void close_object() { json_builder_end_object(builder_); }
  void close_array() { json_builder_end_array(builder_); }
  void element(int64_t value) { json_builder_add_int_value(builder_, value); }

 private:
  JsonBuilder *builder_;
  uint32_t frac_bits_;
};

// The double nearest the float's shortest text, so that 0.92f is written 0.92, not as the
// float's exact binary value.
double likelihood_value(float likelihood) {
  char text[32];
  const char *end = std::to_chars(text, text + sizeof text, likelihood).ptr;
  double value = likelihood;
  std::from_chars(text, end, value);
  return value;
}

void add_object(Members &m, const libscene::Object &object) {
  m.open_object(nullptr);
  m.integer("id", object.id());
  if (auto group = object.group_id()) m.integer("group_id", *group);
  if (auto box = object.box()) {
    m.open_object("box");
    m.fixed("x", box->x);
    m.fixed("y", box->y);
    m.fixed("width", box->width);
    m.fixed("height", box->height);
    m.close_object();
  }
  if (auto polygon = object.polygon()) {
    m.open_array("polygon");
    for (const ScenePoint &point : *polygon) {
      m.open_object(nullptr);
      m.fixed("x", point.x);
      m.fixed("y", point.y);
      m.close_object();
    }
    m.close_array();
  }
  if (auto velocity = object.velocity()) {
    m.open_object("velocity");
    m.fixed("x", velocity->x);
    m.fixed("y", velocity->y);
    m.close_object();
  }
  if (auto colors = object.colors()) {
    m.open_array("colors");
    for (const SceneColor &c : *colors) {
      m.open_object(nullptr);
      m.fixed("y", c.y);
      m.fixed("cb", c.cb);
      m.fixed("cr", c.cr);
      m.fixed("y_dev", c.y_dev);
      m.fixed("cb_dev", c.cb_dev);
      m.fixed("cr_dev", c.cr_dev);
      m.fixed("coverage", c.coverage);
      m.close_object();
    }
    m.close_array();
  }
  if (auto classes = object.classes()) {
    m.open_array("classes");
    for (const SceneClass &c : *classes) {
      m.open_object(nullptr);
      m.string("type", c.type);
      m.real("likelihood", likelihood_value(c.likelihood));
      m.close_object();
    }
    m.close_array();
  }
  m.close_object();
}

void add_event(Members &m, const libscene::Event &event, Order order) {
  m.open_object(nullptr);
  if (event.action_name().empty()) {
    m.integer("action", event.action());
  } else {
    m.string("action", std::string(event.action_name()).c_str());
  }
  if (auto object = event.object_id()) m.integer("object_id", *object);
  if (auto parts = event.parts()) {
    m.open_array("parts");
    for (int32_t part : in_order(*parts, order)) m.element(part);
    m.close_array();
  }
  m.close_object();
}

}  // namespace

std::string json(const libscene::Scene &scene, Order order, const std::string &file, int frame) {
  GObjectPtr<JsonBuilder> builder(json_builder_new());
  Members m(builder.get(), scene.frac_bits());
  m.open_object(nullptr);
  if (!file.empty()) m.string("file", file.c_str());
  if (frame > 0) m.integer("frame", frame);
  m.integer("frac_bits", scene.frac_bits());
  if (auto time = scene.time()) {
    // JSON readers hold numbers as doubles anyway; a time beyond the int64 range goes as one.
    if (*time <= static_cast<uint64_t>(INT64_MAX)) {
      m.integer("time", static_cast<int64_t>(*time));
    } else {
      m.real("time", static_cast<double>(*time));
    }
    if (const std::string utc = utc_time(*time); !utc.empty()) m.string("utc", utc.c_str());
  }
  if (auto pan = scene.pan()) m.fixed("pan", *pan);
  if (auto tilt = scene.tilt()) m.fixed("tilt", *tilt);
  if (auto zoom = scene.zoom()) m.fixed("zoom", *zoom);
  m.open_array("objects");
  for (const libscene::Object &object : in_order(scene.objects(), order)) add_object(m, object);
  m.close_array();
  m.open_array("events");
  for (const libscene::Event &event : in_order(scene.events(), order)) add_event(m, event, order);
  m.close_array();
  m.close_object();

  GObjectPtr<JsonGenerator> generator(json_generator_new());
  JsonNode *root = json_builder_get_root(builder.get());
  json_generator_set_root(generator.get(), root);
  json_generator_set_pretty(generator.get(), TRUE);
  json_generator_set_indent(generator.get(), 2);
  gsize length = 0;
  gchar *text = json_generator_to_data(generator.get(), &length);
  std::string result(text, length);
  g_free(text);
  json_node_unref(root);
  result += '\n';
  return result;
}

std::string compact_json(const libscene::Scene &scene) {
  const std::string pretty = json(scene, Order::kList);
  JsonNode *node = json_from_string(pretty.c_str(), nullptr);
  if (node == nullptr) return "null";
  gchar *text = json_to_string(node, FALSE);
  std::string result = text;
  g_free(text);
  json_node_unref(node);
  return result;
}

}  // namespace scenetool
