// The JSON form of dump --json read back into scenes, as strictly as the library reads scene
// XML: every member known, every required one present, every value of its type and within its
// field at the document's fraction bits; a fault is named with the line and column of the JSON
// object that holds it.
#include "tools/json_input.hh"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace scenetool {
namespace {

// Where each JSON object and array of a document begins, noted while json-glib parses it (the
// parser knows its place only then).
struct Places {
  // A stack of the starts not yet ended. In [{"id": 1}] the array is pushed, then the object; the
  // object's end takes the top entry, which is its own, and the array's end takes the one left.
  // The finished places go into at, keyed by address.
  std::vector<std::pair<guint, guint>> open;
  std::map<const void *, std::pair<guint, guint>> at;
};

void note_start(JsonParser *parser, gpointer data) {
  static_cast<Places *>(data)->open.emplace_back(json_parser_get_current_line(parser),
                                                 json_parser_get_current_pos(parser));
}

// The address of the object becomes known only here, while its place was noted at its start.
// Reader later puts the same address in Fault::where, which is how a fault finds its line and
// column.
void note_object_end(JsonParser *, JsonObject *object, gpointer data) {
  auto *places = static_cast<Places *>(data);
  if (places->open.empty()) return;
  places->at[object] = places->open.back();
  places->open.pop_back();
}

void note_array_end(JsonParser *, JsonArray *array, gpointer data) {
  auto *places = static_cast<Places *>(data);
  if (places->open.empty()) return;
  places->at[array] = places->open.back();
  places->open.pop_back();
}

// A refusal: where (the JSON object or array it is found in) and what.
struct Fault {
  const void *where;
  std::string what;
};

// Reads one JSON scene per scene() call and appends it to the caller's vector. Helpers answer
// false or null both for a fault and for some absent members, and fault_ tells which: its what is
// empty until something is refused. It is not cleared, so reading must end at the first fault, and
// a caller that gets null from member_object() or array() must look at fault_ before it goes on.
class Reader {
 public:
  explicit Reader(std::vector<libscene::Scene> &scenes) : scenes_(scenes) {}

  // The scene of one JSON object of dump --json.
  bool scene(JsonObject *object) {
    // The names file, frame and utc are let through as known, but their values are not looked at;
    // utc follows from time.
    if (!only(object, "scene",
              {"file", "frame", "frac_bits", "time", "utc", "pan", "tilt", "zoom", "objects",
               "events"}))
      return false;
    int64_t bits = 0;
    // The fraction bits come first, since fixed() needs them for the values below. They are set
    // anew for each scene, so the scenes of an array may differ in them.
    if (!integer(object, "scene", "frac_bits", 0, 31, bits, true)) return false;
    frac_bits_ = static_cast<uint32_t>(bits);
    auto scene = libscene::Scene::create(frac_bits_);
    if (!scene) return refuse(object, "no memory for a scene");
    if (json_object_has_member(object, "time")) {
      int64_t time = 0;
      if (!integer(object, "scene", "time", 0, std::numeric_limits<int64_t>::max(), time, true))
        return false;
      scene->set_time(static_cast<uint64_t>(time));
    }
    for (auto [name, set] : {std::pair{"pan", &libscene::Scene::set_pan},
                             std::pair{"tilt", &libscene::Scene::set_tilt},
                             std::pair{"zoom", &libscene::Scene::set_zoom}}) {
      // fixed() refuses a missing member, so an optional one is tested for here; when absent, it
      // stays unset in the scene.
      if (!json_object_has_member(object, name)) continue;
      int32_t value = 0;
      if (!fixed(object, "scene", name, value)) return false;
      ((*scene).*set)(value);
    }
    // The lists as the file held them: each record is put in front, as the XML reader does.
    JsonArray *objects = array(object, "scene", "objects");
    // A null without a fault means that the list is absent, which counts as empty; a null with a
    // fault means that the member is not an array.
    if (objects == nullptr && !fault_.what.empty()) return false;
    for (guint i = 0; objects != nullptr && i < json_array_get_length(objects); ++i) {
      JsonObject *item = element(objects, i, "objects");
      if (item == nullptr || !read_object(*scene, item)) return false;
    }
    JsonArray *events = array(object, "scene", "events");
    if (events == nullptr && !fault_.what.empty()) return false;
    for (guint i = 0; events != nullptr && i < json_array_get_length(events); ++i) {
      JsonObject *item = element(events, i, "events");
      if (item == nullptr || !read_event(*scene, item)) return false;
    }
    // Handed over only when all of it was read; a fault further up drops the half-filled scene
    // along with this function's local.
    scenes_.push_back(std::move(*scene));
    return true;
  }

  const Fault &fault() const { return fault_; }

 private:
  bool refuse(const void *where, std::string what) {
    fault_ = {where, std::move(what)};
    return false;
  }

  // Every member of object is one of known.
  bool only(JsonObject *object, const char *what, std::initializer_list<const char *> known) {
    return only(object, what, std::span(known.begin(), known.size()));
  }
  bool only(JsonObject *object, const char *what, std::span<const char *const> known) {
    // The list cells are the caller's to free, but the names in them belong to the object, so
    // g_list_free() is enough and the unknown name is copied.
    GList *members = json_object_get_members(object);
    std::string unknown;
    for (GList *m = members; m != nullptr && unknown.empty(); m = m->next) {
      const std::string_view name = static_cast<const char *>(m->data);
      bool found = false;
      for (const char *k : known) found = found || name == k;
      if (!found) unknown = name;
    }
    g_list_free(members);
    if (unknown.empty()) return true;
    return refuse(object, std::string(what) + " has an unknown member \"" + unknown + "\"");
  }

  // The number member name (required, or false without a fault when absent).
  bool number(JsonObject *object, const char *what, const char *name, double &value,
              bool required = true) {
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr) {
      return required ? refuse(object, std::string(what) + " has no \"" + name + "\" member")
                      : false;
    }
    const GType type = JSON_NODE_HOLDS_VALUE(node) ? json_node_get_value_type(node) : G_TYPE_NONE;
    if (type != G_TYPE_INT64 && type != G_TYPE_DOUBLE)
      return refuse(object, std::string(what) + " \"" + name + "\" is not a number");
    // A text such as 12 arrives as an integer and 12.5 as a double; both count as numbers here,
    // unlike in integer(), which refuses 12.0.
    value = type == G_TYPE_INT64 ? static_cast<double>(json_node_get_int(node))
                                 : json_node_get_double(node);
    return true;
  }

  // Both low and high are allowed values. With required false, a missing member gives false
  // without a fault and leaves value as it was, so the caller must tell that from a refusal by
  // looking at fault_.
  bool integer(JsonObject *object, const char *what, const char *name, int64_t low, int64_t high,
               int64_t &value, bool required) {
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr && !required) return false;
    if (node == nullptr)
      return refuse(object, std::string(what) + " has no \"" + name + "\" member");
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64)
      return refuse(object, std::string(what) + " \"" + name + "\" is not an integer");
    value = json_node_get_int(node);
    if (value < low || value > high)
      return refuse(object, std::string(what) + " \"" + name + "\" is " + std::to_string(value) +
                                ", not from " + std::to_string(low) + " to " +
                                std::to_string(high));
    return true;
  }

  // A fixed-point member: its real value at the scene's fraction bits, which must hold it.
  template <class T>
  bool fixed(JsonObject *object, const char *what, const char *name, T &value) {
    // T comes from the field written to and so picks the range. An int32_t such as pan holds 1.5
    // at 16 fraction bits, as 98304, but not at 31, where its values stay below 1.
    double real = 0;
    if (!number(object, what, name, real)) return false;
    const auto converted = libscene::to_fixed<T>(real, frac_bits_);
    if (!converted) {
      const auto range = libscene::fixed_range<T>(frac_bits_);
      return refuse(object, std::string(what) + " \"" + name + "\" does not fit " +
                                (sizeof(T) == 2 ? "16" : "32") + " bits at " +
                                std::to_string(frac_bits_) + " fraction bits (" +
                                g_ascii_dtostr_string(range.lowest) + " to " +
                                g_ascii_dtostr_string(range.highest) + ")");
    }
    value = *converted;
    return true;
  }

  // A record of fixed-point members, each one of names, all required.
  template <class T, size_t N>
  bool record(JsonObject *object, const char *what, const char *const (&names)[N],
              T *const (&out)[N]) {
    // names[i] belongs to out[i], so the two lists must keep the same order; lists of different
    // lengths do not compile, as both share N. A fault midway leaves earlier fields written, so
    // callers use the record only on true.
    if (!only(object, what, std::span<const char *const>(names))) return false;
    for (size_t i = 0; i < N; ++i)
      if (!fixed(object, what, names[i], *out[i])) return false;
    return true;
  }

  // g_ascii_dtostr() writes a point as the decimal sign in any locale, the way JSON text has it.
  static std::string g_ascii_dtostr_string(double value) {
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_dtostr(text, sizeof text, value);
  }

  // A member that holds an object (absent: null without a fault).
  JsonObject *member_object(JsonObject *object, const char *what, const char *name) {
    // The object returned belongs to the parser's tree and is not to be released. A member of the
    // wrong kind is reported at the object around it, since a plain value has no noted place of
    // its own.
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr) return nullptr;
    if (!JSON_NODE_HOLDS_OBJECT(node)) {
      refuse(object, std::string(what) + " \"" + name + "\" is not an object");
      return nullptr;
    }
    return json_node_get_object(node);
  }

  JsonArray *array(JsonObject *object, const char *what, const char *name) {
    JsonNode *node = json_object_get_member(object, name);
    if (node == nullptr) return nullptr;
    if (!JSON_NODE_HOLDS_ARRAY(node)) {
      refuse(object, std::string(what) + " \"" + name + "\" is not an array");
      return nullptr;
    }
    return json_node_get_array(node);
  }

  JsonObject *element(JsonArray *array, guint i, const char *what) {
    JsonNode *node = json_array_get_element(array, i);
    if (!JSON_NODE_HOLDS_OBJECT(node)) {
      refuse(array, std::string("an element of \"") + what + "\" is not an object");
      return nullptr;
    }
    return json_node_get_object(node);
  }

  // A member that lists records of fixed-point members (points, colour entries): each element
  // read by fields(element, entry); absent, it leaves entries empty. False means a fault.
  template <class T, class Fields>
  bool read_records(JsonObject *o, const std::string &what, const char *name,
                    std::vector<T> &entries, bool &found, Fields fields) {
    JsonArray *list = array(o, what.c_str(), name);
    if (list == nullptr) return fault_.what.empty();
    // The entries are made first and then filled in place by fields. An empty list still sets
    // found, so "polygon": [] is kept apart from no polygon at all.
    entries.resize(json_array_get_length(list));
    for (guint i = 0; i < entries.size(); ++i) {
      JsonObject *element_object = element(list, i, name);
      if (element_object == nullptr || !fields(element_object, entries[i])) return false;
    }
    found = true;
    return fault_.what.empty();
  }

  bool read_polygon(libscene::Object &object, JsonObject *o, const std::string &what, bool &any) {
    std::vector<ScenePoint> polygon;
    bool found = false;
    if (!read_records(o, what, "polygon", polygon, found, [this](JsonObject *p, ScenePoint &e) {
          static constexpr const char *kNames[] = {"x", "y"};
          return record(p, "point", kNames, {&e.x, &e.y});
        })) {
      return false;
    }
    // Set only when the member was there, so an empty polygon and a missing one stay different;
    // any tells read_object() that the object has some content.
    if (found) object.set_polygon(polygon);
    any = any || found;
    return true;
  }

  // Works as read_polygon() does, with seven required members per entry. The names and the
  // pointers must stay in step, or a value lands in another field.
  bool read_colors(libscene::Object &object, JsonObject *o, const std::string &what, bool &any) {
    std::vector<SceneColor> colors;
    bool found = false;
    if (!read_records(o, what, "colors", colors, found, [this](JsonObject *c, SceneColor &e) {
          static constexpr const char *kNames[] = {"y",      "cb",     "cr",      "y_dev",
                                                   "cb_dev", "cr_dev", "coverage"};
          return record(c, "color", kNames,
                        {&e.y, &e.cb, &e.cr, &e.y_dev, &e.cb_dev, &e.cr_dev, &e.coverage});
        })) {
      return false;
    }
    if (found) object.set_colors(colors);
    any = any || found;
    return true;
  }

  bool read_classes(libscene::Object &object, JsonObject *o, const std::string &what, bool &any) {
    JsonArray *candidates = array(o, what.c_str(), "classes");
    if (candidates == nullptr) return fault_.what.empty();
    std::vector<SceneClass> classes;
    for (guint i = 0; i < json_array_get_length(candidates); ++i) {
      JsonObject *c = element(candidates, i, "classes");
      if (c == nullptr || !only(c, "class", {"type", "likelihood"})) return false;
      const char *type = json_object_get_string_member_with_default(c, "type", nullptr);
      double likelihood = 0;
      if (type == nullptr) return refuse(c, "class has no \"type\" string");
      if (!number(c, "class", "likelihood", likelihood)) return false;
      // For 0.92, narrowing the double gives back the 0.92f that likelihood_value() wrote it from.
      // An empty result means that make_class() turned the type or the likelihood down.
      auto candidate = libscene::make_class(type, static_cast<float>(likelihood));
      if (!candidate)
        return refuse(c, "class is not 1 to 63 bytes of UTF-8 with a likelihood from 0 to 1");
      classes.push_back(*candidate);
    }
    if (classes.size() > SCENE_MAX_CLASSES)
      return refuse(candidates, "object has more than 16 classes");
    object.set_classes(classes);
    any = true;
    return fault_.what.empty();
  }

  bool read_object(libscene::Scene &scene, JsonObject *o) {
    if (!only(o, "object", {"id", "group_id", "box", "polygon", "velocity", "colors", "classes"}))
      return false;
    int64_t id = 0, group = 0;
    if (!integer(o, "object", "id", 0, INT32_MAX, id, true)) return false;
    // Tested before the object is added, so that ids stay unique within a scene; each scene of an
    // array starts afresh.
    if (scene.find_object(static_cast<int32_t>(id)))
      return refuse(o, "object id " + std::to_string(id) + " is an earlier object's");
    // The object joins the scene before its parts are read. Should one of them be refused, the
    // whole scene is dropped with it, so nothing needs undoing.
    auto object = scene.add_object(static_cast<int32_t>(id));
    if (!object) return refuse(o, "no memory for an object");
    const std::string what = "object " + std::to_string(id);
    if (integer(o, what.c_str(), "group_id", INT32_MIN, INT32_MAX, group, false))
      object->set_group_id(static_cast<int32_t>(group));
    if (!fault_.what.empty()) return false;
    bool any = false;
    if (JsonObject *b = member_object(o, what.c_str(), "box")) {
      SceneBox box;
      static constexpr const char *kNames[] = {"x", "y", "width", "height"};
      if (!record(b, "box", kNames, {&box.x, &box.y, &box.width, &box.height})) return false;
      object->set_box(box);
      any = true;
    }
    // A box that is not an object made member_object() return null, just as a missing one does, so
    // fault_ is asked before going on. The parts are read in this fixed order, whatever their
    // order in the file, and the first fault met is the one reported.
    if (!fault_.what.empty() || !read_polygon(*object, o, what, any)) return false;
    if (JsonObject *v = member_object(o, what.c_str(), "velocity")) {
      SceneVelocity velocity;
      static constexpr const char *kNames[] = {"x", "y"};
      if (!record(v, "velocity", kNames, {&velocity.x, &velocity.y})) return false;
      object->set_velocity(velocity);
      any = true;
    }
    if (!fault_.what.empty() || !read_colors(*object, o, what, any) ||
        !read_classes(*object, o, what, any)) {
      return false;
    }
    // refuse() returns false, so an object without any part ends in a fault. An empty polygon,
    // colour or class list counts as a part; a group_id alone does not.
    return any || refuse(o, what +
                                " holds nothing (an object has a box, polygon, velocity, "
                                "colour or class)");
  }

  bool read_event(libscene::Scene &scene, JsonObject *e) {
    if (!only(e, "event", {"action", "object_id", "parts"})) return false;
    const char *action = json_object_get_string_member_with_default(e, "action", "");
    const std::string_view name = action;
    // Any other name falls through to delete here, so the test below must come before kind is
    // used.
    const SceneEventAction kind = name == "split"   ? SCENE_ACTION_SPLIT
                                  : name == "merge" ? SCENE_ACTION_MERGE
                                                    : SCENE_ACTION_DELETE;
    if (name != "split" && name != "merge" && name != "delete")
      return refuse(e, "event \"action\" is none of \"split\", \"merge\", \"delete\"");
    int64_t object_id = 0;
    if (!integer(e, "event", "object_id", INT32_MIN, INT32_MAX, object_id, true)) return false;
    auto event = scene.add_event(kind);
    if (!event) return refuse(e, "no memory for an event");
    event->set_object_id(static_cast<int32_t>(object_id));
    JsonArray *parts = array(e, "event", "parts");
    if (parts == nullptr) return fault_.what.empty();
    std::vector<int32_t> ids;
    for (guint i = 0; i < json_array_get_length(parts); ++i) {
      JsonNode *node = json_array_get_element(parts, i);
      if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64 ||
          json_node_get_int(node) < INT32_MIN || json_node_get_int(node) > INT32_MAX)
        return refuse(parts, "a part of an event is not a 32-bit integer");
      ids.push_back(static_cast<int32_t>(json_node_get_int(node)));
    }
    // Entry 0 of the parts is the last one the file holds, as the XML reader takes them.
    std::reverse(ids.begin(), ids.end());
    // An empty list sets nothing, so "parts": [] reads like a missing member.
    if (!ids.empty()) event->set_parts(ids);
    return true;
  }

  std::vector<libscene::Scene> &scenes_;
  uint32_t frac_bits_ = 0;
  Fault fault_;
};

}  // namespace

std::optional<std::vector<libscene::Scene>> read_json_scenes(std::string_view name,
                                                             std::string_view text) {
  // Owns the JSON tree, so it has to outlive reader, whose fault points into that tree.
  std::unique_ptr<JsonParser, decltype(&g_object_unref)> parser(json_parser_new(), g_object_unref);
  Places places;
  // Connected before the load, because the signals are sent while the text is being parsed.
  g_signal_connect(parser.get(), "object-start", G_CALLBACK(note_start), &places);
  g_signal_connect(parser.get(), "array-start", G_CALLBACK(note_start), &places);
  g_signal_connect(parser.get(), "object-end", G_CALLBACK(note_object_end), &places);
  g_signal_connect(parser.get(), "array-end", G_CALLBACK(note_array_end), &places);
  GError *error = nullptr;
  if (!json_parser_load_from_data(parser.get(), text.data(), static_cast<gssize>(text.size()),
                                  &error)) {
    // json-glib's message is "<data>:LINE:COL: Parse error: what".
    std::string message = error != nullptr ? error->message : "is not JSON";
    g_clear_error(&error);
    std::string where(name);
    if (message.starts_with("<data>:")) {
      // Six characters go and the colon stays: a rest of ":3:7: Parse error: x" then puts ":3:7"
      // after the name and leaves "Parse error: x", whose prefix of 13 characters is taken off
      // below.
      message.erase(0, 6);
      const size_t end = message.find(": ");
      if (end != std::string::npos) {
        where += message.substr(0, end);
        message.erase(0, end + 2);
      }
    }
    if (message.starts_with("Parse error: ")) message.erase(0, 13);
    report(where, "error: not JSON: " + message);
    return std::nullopt;
  }
  std::vector<libscene::Scene> scenes;
  Reader reader(scenes);
  JsonNode *root = json_parser_get_root(parser.get());
  // One scene, or an array of them (the frames of a document, say).
  bool good = true;
  if (root != nullptr && JSON_NODE_HOLDS_OBJECT(root)) {
    good = reader.scene(json_node_get_object(root));
  } else if (root != nullptr && JSON_NODE_HOLDS_ARRAY(root)) {
    JsonArray *items = json_node_get_array(root);
    for (guint i = 0; good && i < json_array_get_length(items); ++i) {
      JsonNode *item = json_array_get_element(items, i);
      // The kind is tested first, as reader.scene() needs an object. A wrong element is reported
      // and returned on just below, because reader has no fault to show for it.
      good = JSON_NODE_HOLDS_OBJECT(item) && reader.scene(json_node_get_object(item));
      if (!JSON_NODE_HOLDS_OBJECT(item)) {
        report(name, "an element of the array is not a scene object");
        return std::nullopt;
      }
    }
  }
  // One refused scene refuses the whole text: the scenes already read are dropped.
  if (!good) {
    std::string where(name);
    if (auto at = places.at.find(reader.fault().where); at != places.at.end())
      where += ":" + std::to_string(at->second.first) + ":" + std::to_string(at->second.second);
    report(where, "error: " + reader.fault().what);
    return std::nullopt;
  }
  // An empty array ends here, and so does a root that is neither an object nor an array, since no
  // reading was tried and good stayed true.
  if (scenes.empty()) {
    report(name, "holds no scene (a JSON object of dump --json, or an array of them)");
    return std::nullopt;
  }
  return scenes;
}

}  // namespace scenetool
