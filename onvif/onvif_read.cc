// The ONVIF reader: parses a metadata stream document with our strict XML layer and turns each
// tt:Frame into a scene. Lenient where ONVIF is extensible (unknown elements and attributes are
// skipped), strict where the text is wrong (every refusal has a reason and a byte offset).
#include <glib.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "libscene/onvif.h"
#include "onvif/onvif_names.hh"
#include "onvif/onvif_text.hh"
#include "platform/xmlnode/xmlnode.hh"
#include "scene/handles.hh"
#include "scene/scene_internal.hh"

using namespace libscene::detail;

namespace {

// Reasons of refusal, the texts an OnvifError carries.
constexpr const char kNoText[] = "no text was given";
constexpr const char kBadArgument[] = "frac_bits above 31 or only one image dimension given";
constexpr const char kNotStream[] = "the root element is not tt:MetadataStream";
constexpr const char kNoUtcTime[] = "a tt:Frame has no UtcTime";
constexpr const char kBadUtcTime[] =
    "UtcTime is not an xs:dateTime from 1970 on within 64-bit milliseconds";
constexpr const char kNoObjectId[] = "a tt:Object has no ObjectId";
constexpr const char kBadObjectId[] = "an ObjectId is not an integer from 0 to 2147483647";
constexpr const char kDuplicateObject[] = "two tt:Object elements of a frame share an ObjectId";
constexpr const char kMissingNumber[] = "an element lacks a coordinate or colour attribute";
constexpr const char kNotANumber[] = "a number is not a finite xs:float";
constexpr const char kDoesNotFit[] = "a value does not fit its fixed-point field";
constexpr const char kBadGroupId[] = "ls:groupId is not a 32-bit integer";
constexpr const char kBadSplit[] = "a tt:Split needs one tt:from and at least one tt:to";
constexpr const char kBadMerge[] = "a tt:Merge needs at least one tt:from and one tt:to";
constexpr const char kNoPartId[] = "a part of a tt:Split or tt:Merge has no ObjectId";
constexpr const char kBadOrder[] = "ls:order is not an order of the frame's events";
constexpr const char kTooMany[] = "a frame holds more entries than a scene can";
constexpr const char kNoMemory[] = "out of memory";

enum class Space {
  kNone,
  kOnvif,
  kLibscene,
  kOther
};

// A namespace prefix in scope and what its URI is to the reader, told once when it is declared.
struct Binding {
  std::string_view prefix;  // empty for the default namespace
  Space space;
};

Space space_of(const char *uri) {
  if (std::strcmp(uri, kOnvifNamespace) == 0) return Space::kOnvif;
  if (std::strcmp(uri, kLibsceneOnvifNamespace) == 0) return Space::kLibscene;
  return uri[0] == '\0' ? Space::kNone : Space::kOther;
}

// One element being read: its attributes, its resolved name, and the namespace declarations it
// adds to those of its ancestors (taken back when it goes out of scope).
class Names;
class Element {
 public:
  Element(Names &names, const xmlnode *node);
  ~Element();
  Element(const Element &) = delete;
  Element &operator=(const Element &) = delete;

  const xmlnode *node() const { return node_; }
  bool is(Space space, std::string_view local) const { return space_ == space && local_ == local; }
  bool onvif(std::string_view local) const { return is(Space::kOnvif, local); }
  // An attribute without prefix (ONVIF's own attributes are unqualified), or NULL.
  const char *plain(const char *name) const;
  // An attribute of our namespace, whatever its prefix, or NULL.
  const char *ours(std::string_view local) const;

 private:
  Names &names_;
  const xmlnode *node_;
  size_t scope_;
  Space space_ = Space::kOther;
  std::string_view local_;
  xmlnode_attribute inline_[8];
  std::vector<xmlnode_attribute> more_;
  const xmlnode_attribute *attributes_ = inline_;
  unsigned count_ = 0;
};

class Names {
 public:
  size_t size() const { return bindings_.size(); }
  void push(std::string_view prefix, const char *uri) {
    bindings_.push_back({prefix, space_of(uri)});
  }
  void pop(size_t size) { bindings_.resize(size); }

  // The namespace of a qualified name and its local part. Unprefixed attributes have none;
  // unprefixed elements take the default namespace.
  Space resolve(std::string_view qname, bool element, std::string_view &local) const {
    const size_t colon = qname.find(':');
    const std::string_view prefix =
        colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
    local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    if (prefix.empty() && !element) return Space::kNone;
    for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b) {
      if (b->prefix == prefix) return b->space;
    }
    return prefix.empty() ? Space::kNone : Space::kOther;
  }

 private:
  std::vector<Binding> bindings_;
};

Element::Element(Names &names, const xmlnode *node)
    : names_(names), node_(node), scope_(names.size()) {
  count_ = xmlnode_get_attributes(node, inline_, std::size(inline_));
  if (count_ > std::size(inline_)) {
    more_.resize(count_);
    xmlnode_get_attributes(node, more_.data(), count_);
    attributes_ = more_.data();
  }
  for (unsigned i = 0; i < count_; ++i) {
    const std::string_view name = attributes_[i].name;
    if (name == "xmlns") names.push({}, attributes_[i].value);
    if (name.starts_with("xmlns:")) names.push(name.substr(6), attributes_[i].value);
  }
  space_ = names.resolve(node->name, true, local_);
}

Element::~Element() { names_.pop(scope_); }

const char *Element::plain(const char *name) const {
  for (unsigned i = 0; i < count_; ++i) {
    if (std::strcmp(name, attributes_[i].name) == 0) return attributes_[i].value;
  }
  return nullptr;
}

const char *Element::ours(std::string_view local) const {
  for (unsigned i = 0; i < count_; ++i) {
    std::string_view found;
    if (names_.resolve(attributes_[i].name, false, found) == Space::kLibscene && found == local) {
      return attributes_[i].value;
    }
  }
  return nullptr;
}

template <class F>
void for_each_child(const xmlnode *node, F &&f) {
  for (GList *l = node->children; l != nullptr; l = l->next)
    f(static_cast<const xmlnode *>(l->data));
}

// A coordinate axis from the document's values to the scene's: scene = scale * value + offset.
struct Axis {
  double scale = 1, offset = 0;
};
struct Mapping {
  Axis x, y;
};

// The mapping after tr, which takes an element's own coordinates to those of its parent.
Mapping then(const Mapping &outer, const Mapping &tr) {
  return {{outer.x.scale * tr.x.scale, outer.x.scale * tr.x.offset + outer.x.offset},
          {outer.y.scale * tr.y.scale, outer.y.scale * tr.y.offset + outer.y.offset}};
}

struct Fail {
  const xmlnode *node;
  const char *reason;
};

}  // namespace

struct OnvifReader {
  char *text;  // a NUL-terminated copy of the document
  size_t length;
  xmlnode *root;
  uint32_t frac_bits;
  uint32_t width, height;
  std::vector<std::pair<const xmlnode *, const xmlnode *>> frames;  // (tt:VideoAnalytics, tt:Frame)
  size_t next;
};

namespace {

// The byte offset of node's start tag: the n-th element of the tree in document order is the
// n-th start tag of the text, as markup of other kinds (comments, processing instructions,
// CDATA sections, end tags) is told apart by its second character and no '<' stands in
// attribute values or text.
size_t element_offset(const OnvifReader &reader, const xmlnode *target) {
  size_t index = 0;
  bool found = false;
  std::vector<GList *> stack;
  if (reader.root == target) found = true;
  if (!found && reader.root->children != nullptr) stack.push_back(reader.root->children);
  while (!found && !stack.empty()) {
    GList *&l = stack.back();
    if (l == nullptr) {
      stack.pop_back();
      continue;
    }
    const xmlnode *node = static_cast<const xmlnode *>(l->data);
    l = l->next;
    ++index;
    if (node == target) {
      found = true;
    } else if (node->children != nullptr) {
      stack.push_back(node->children);
    }
  }
  if (!found) return 0;
  const char *text = reader.text;
  const size_t n = reader.length;
  size_t seen = 0;
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != '<') continue;
    const char next = i + 1 < n ? text[i + 1] : '\0';
    const char *end = nullptr;
    if (next == '?') {
      end = std::strstr(text + i, "?>");
    } else if (std::strncmp(text + i, "<!--", 4) == 0) {
      end = std::strstr(text + i, "-->");
    } else if (std::strncmp(text + i, "<![CDATA[", 9) == 0) {
      end = std::strstr(text + i, "]]>");
    } else if (next != '/' && next != '!') {
      if (seen++ == index) return i;
      continue;
    } else {
      continue;
    }
    if (end == nullptr) break;
    i = static_cast<size_t>(end - text);
  }
  return 0;
}

// Reads one frame into a scene.
class FrameReader {
 public:
  FrameReader(const OnvifReader &reader, Names &names, Scene *scene)
      : reader_(reader), names_(names), scene_(scene) {
    if (reader.width != 0) {
      // Normalized coordinates (y up) to the pixels of the image (y down).
      base_.x = {reader.width / 2.0, reader.width / 2.0};
      base_.y = {-(reader.height / 2.0), reader.height / 2.0};
    }
  }

  std::optional<Fail> read(const xmlnode *frame_node);

 private:
  bool fail(const xmlnode *node, const char *reason) {
    fail_ = Fail{node, reason};
    return false;
  }

  bool number(const Element &e, const char *name, double &out);
  bool optional_number(const Element &e, const char *name, double &out);
  bool fixed(const Element &e, double value, int64_t lo, int64_t hi, int64_t &out);
  template <class T>
  bool fixed_as(const Element &e, double value, T &out) {
    int64_t raw;
    if (!fixed(e, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), raw))
      return false;
    out = static_cast<T>(raw);
    return true;
  }

  bool transformation(const xmlnode *node, Mapping &out);
  bool ptz(const xmlnode *node);
  bool object(const xmlnode *node, const Mapping &frame);
  bool appearance(const xmlnode *node, SceneObject *object, Mapping mapping);
  bool shape(const xmlnode *node, SceneObject *object, const Mapping &mapping);
  bool polygon(const xmlnode *node, SceneObject *object, const Mapping &mapping);
  bool colors(const xmlnode *node, std::vector<SceneColor> &colors);
  bool behaviour(const xmlnode *node, SceneObject *object, const Mapping &mapping);
  // Sets an array property from what was read; an empty one leaves the property present
  // without entries, as a set and a release of one entry do.
  template <class T>
  bool set_array(const xmlnode *node, SceneObject *object, ScenePropId id,
                 const std::vector<T> &items);
  bool object_tree(const xmlnode *node);
  bool part_id(const Element &e, int32_t &out);

  const OnvifReader &reader_;
  Names &names_;
  Scene *scene_;
  Mapping base_;
  Fail fail_{nullptr, nullptr};
  std::unordered_set<int32_t> ids_;  // of the objects read so far
};

bool FrameReader::optional_number(const Element &e, const char *name, double &out) {
  const char *text = e.plain(name);
  if (text == nullptr) return true;
  const std::optional<double> value = read_number(text);
  if (!value) return fail(e.node(), kNotANumber);
  out = *value;
  return true;
}

bool FrameReader::number(const Element &e, const char *name, double &out) {
  if (e.plain(name) == nullptr) return fail(e.node(), kMissingNumber);
  return optional_number(e, name, out);
}

// value times 2^F, rounded to nearest with halves away from zero. An exact decimal of a
// fixed-point value reads as that value exactly (every such value is a double), so what the
// writer wrote comes back unchanged.
bool FrameReader::fixed(const Element &e, double value, int64_t lo, int64_t hi, int64_t &out) {
  const double scaled = std::round(std::ldexp(value, static_cast<int>(reader_.frac_bits)));
  if (!(scaled >= static_cast<double>(lo) && scaled <= static_cast<double>(hi))) {
    return fail(e.node(), kDoesNotFit);
  }
  out = static_cast<int64_t>(scaled);
  return true;
}

std::optional<Fail> FrameReader::read(const xmlnode *frame_node) {
  Element frame(names_, frame_node);
  const char *time_text = frame.plain("UtcTime");
  if (time_text == nullptr) return Fail{frame_node, kNoUtcTime};
  const std::optional<uint64_t> time = read_utc_time(time_text);
  if (!time) return Fail{frame_node, kBadUtcTime};
  scene_set_prop(scene_, SCENE_PROP_TIME, &*time, 1);

  // The frame's transformation applies to every object, wherever it stands among them.
  Mapping mapping = base_;
  bool ok = true;
  for_each_child(frame_node, [&](const xmlnode *child) {
    if (!ok || !std::string_view(child->name).ends_with("Transformation")) return;
    Element e(names_, child);
    if (e.onvif("Transformation")) {
      Mapping tr;
      ok = transformation(child, tr);
      mapping = then(base_, tr);
    }
  });
  // Objects are appended in document order and the list turned at the end, as if each had been
  // put in front with scene_add_object, without a search of the list per object.
  for_each_child(frame_node, [&](const xmlnode *child) {
    if (!ok) return;
    Element e(names_, child);
    if (e.onvif("PTZStatus")) {
      ok = ptz(child);
    } else if (e.onvif("Object")) {
      ok = object(child, mapping);
    } else if (e.onvif("ObjectTree")) {
      ok = object_tree(child);
    }
  });
  if (!ok) return fail_;
  reverse_list(scene_->first_object, scene_->last_object);
  return std::nullopt;
}

bool FrameReader::transformation(const xmlnode *node, Mapping &out) {
  out = {};
  bool ok = true;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element e(names_, child);
    if (e.onvif("Translate")) {
      ok = optional_number(e, "x", out.x.offset) && optional_number(e, "y", out.y.offset);
    } else if (e.onvif("Scale")) {
      ok = optional_number(e, "x", out.x.scale) && optional_number(e, "y", out.y.scale);
    }
  });
  return ok;
}

bool FrameReader::ptz(const xmlnode *node) {
  Element status(names_, node);
  // With one of pan and tilt only, our writer says which one the PanTilt holds.
  const char *holds = status.ours("holds");
  bool ok = true;
  for_each_child(node, [&](const xmlnode *position_node) {
    Element position(names_, position_node);
    if (!ok || !position.onvif("Position")) return;
    for_each_child(position_node, [&](const xmlnode *child) {
      if (!ok) return;
      Element e(names_, child);
      double x = 0, y = 0;
      int32_t value;
      if (e.onvif("PanTilt")) {
        ok = number(e, "x", x) && number(e, "y", y);
        const bool pan = holds == nullptr || std::strstr(holds, "pan") != nullptr;
        const bool tilt = holds == nullptr || std::strstr(holds, "tilt") != nullptr;
        if (ok && pan && (ok = fixed_as(e, x, value)))
          scene_set_prop(scene_, SCENE_PROP_PAN, &value, 1);
        if (ok && tilt && (ok = fixed_as(e, y, value)))
          scene_set_prop(scene_, SCENE_PROP_TILT, &value, 1);
      } else if (e.onvif("Zoom")) {
        ok = number(e, "x", x) && fixed_as(e, x, value);
        if (ok) scene_set_prop(scene_, SCENE_PROP_ZOOM, &value, 1);
      }
    });
  });
  return ok;
}

bool FrameReader::object(const xmlnode *node, const Mapping &frame) {
  Element e(names_, node);
  const char *id_text = e.plain("ObjectId");
  if (id_text == nullptr) return fail(node, kNoObjectId);
  const std::optional<int32_t> id = read_integer(id_text);
  if (!id || *id < 0) return fail(node, kBadObjectId);
  if (!ids_.insert(*id).second) return fail(node, kDuplicateObject);
  if (scene_->object_count == INT32_MAX) return fail(node, kTooMany);
  SceneObject *object = append_object(scene_, *id);
  if (const char *group = e.ours("groupId")) {
    const std::optional<int32_t> value = read_integer(group);
    if (!value) return fail(node, kBadGroupId);
    scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, &*value, 1);
  }
  bool ok = true;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element c(names_, child);
    if (c.onvif("Appearance")) {
      ok = appearance(child, object, frame);
    } else if (c.onvif("Behaviour")) {
      ok = behaviour(child, object, frame);
    }
  });
  return ok;
}

bool FrameReader::appearance(const xmlnode *node, SceneObject *object, Mapping mapping) {
  bool ok = true;
  // The appearance's own transformation takes its coordinates to the frame's.
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok || !std::string_view(child->name).ends_with("Transformation")) return;
    Element c(names_, child);
    if (c.onvif("Transformation")) {
      Mapping tr;
      ok = transformation(child, tr);
      mapping = then(mapping, tr);
    }
  });
  std::vector<SceneColor> colors_read;
  bool color = false;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element c(names_, child);
    if (c.onvif("Shape")) {
      ok = shape(child, object, mapping);
    } else if (c.onvif("Color")) {
      color = true;
      ok = colors(child, colors_read);
    }
  });
  return ok && (!color || set_array(node, object, SCENE_PROP_COLOR, colors_read));
}

template <class T>
bool FrameReader::set_array(const xmlnode *node, SceneObject *object, ScenePropId id,
                            const std::vector<T> &items) {
  if (items.size() > static_cast<size_t>(INT32_MAX / sizeof(T))) return fail(node, kTooMany);
  if (items.empty()) {
    const T none{};
    scene_set_obj_prop(object, id, &none, 1);
    scene_set_obj_prop(object, id, &none, 0);
  } else {
    scene_set_obj_prop(object, id, items.data(), static_cast<int32_t>(items.size()));
  }
  return true;
}

bool FrameReader::shape(const xmlnode *node, SceneObject *object, const Mapping &m) {
  Element e(names_, node);
  const char *box_flag = e.ours("box");
  const bool box = box_flag == nullptr || std::strcmp(box_flag, "false") != 0;
  bool ok = true, polygon_read = false;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element c(names_, child);
    if (c.onvif("BoundingBox") && box) {
      // The scene's box is a corner and a size: x and y from left and top, width and height
      // the differences to right and bottom, each within 16 bits.
      double l = 0, t = 0, r = 0, b = 0;
      int64_t left, top, right, bottom;
      ok = number(c, "left", l) && number(c, "top", t) && number(c, "right", r) &&
           number(c, "bottom", b) &&
           fixed(c, m.x.scale * l + m.x.offset, INT16_MIN, INT16_MAX, left) &&
           fixed(c, m.y.scale * t + m.y.offset, INT16_MIN, INT16_MAX, top) &&
           fixed(c, m.x.scale * r + m.x.offset, left + INT16_MIN, left + INT16_MAX, right) &&
           fixed(c, m.y.scale * b + m.y.offset, top + INT16_MIN, top + INT16_MAX, bottom);
      if (!ok) return;
      const SceneBox out{static_cast<int16_t>(left), static_cast<int16_t>(top),
                         static_cast<int16_t>(right - left), static_cast<int16_t>(bottom - top)};
      scene_set_obj_prop(object, SCENE_PROP_BOX, &out, 4);
    } else if (c.onvif("Polygon") && !polygon_read) {
      // The scene holds one polygon: the first one counts.
      polygon_read = true;
      ok = polygon(child, object, m);
    } else if (c.onvif("Extension")) {
      for_each_child(child, [&](const xmlnode *ext) {
        Element x(names_, ext);
        if (ok && x.is(Space::kLibscene, "Polygon") && !polygon_read) {
          polygon_read = true;
          ok = polygon(ext, object, m);
        }
      });
    }
  });
  return ok;
}

bool FrameReader::polygon(const xmlnode *node, SceneObject *object, const Mapping &m) {
  std::vector<ScenePoint> points;
  bool ok = true;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element c(names_, child);
    if (!c.onvif("Point") && !c.is(Space::kLibscene, "Point")) return;
    double x = 0, y = 0;
    ScenePoint p;
    ok = number(c, "x", x) && number(c, "y", y) && fixed_as(c, m.x.scale * x + m.x.offset, p.x) &&
         fixed_as(c, m.y.scale * y + m.y.offset, p.y);
    if (ok) points.push_back(p);
  });
  if (!ok) return false;
  return set_array(node, object, SCENE_PROP_POLYGON, points);
}

bool FrameReader::colors(const xmlnode *node, std::vector<SceneColor> &out) {
  bool ok = true;
  for_each_child(node, [&](const xmlnode *cluster_node) {
    Element cluster(names_, cluster_node);
    if (!ok || !cluster.onvif("ColorCluster")) return;
    SceneColor entry{};
    bool have_color = false, other_space = false;
    double dev[3] = {0, 0, 0};
    bool have_dev = false;
    for_each_child(cluster_node, [&](const xmlnode *child) {
      if (!ok) return;
      Element c(names_, child);
      double v[3] = {0, 0, 0};
      if (c.onvif("Color")) {
        const char *space = c.plain("Colorspace");
        // Colours of other spaces (RGB and the like) have no place in the scene.
        if (space != nullptr && std::strcmp(space, kYCbCrColorspace) != 0) other_space = true;
        ok = number(c, "X", v[0]) && number(c, "Y", v[1]) && number(c, "Z", v[2]) &&
             fixed_as(c, v[0], entry.y) && fixed_as(c, v[1], entry.cb) &&
             fixed_as(c, v[2], entry.cr);
        have_color = true;
      } else if (c.onvif("Weight")) {
        const std::optional<double> weight = read_number(xmlnode_get_text(child));
        ok = weight ? fixed_as(c, *weight, entry.coverage) : fail(child, kNotANumber);
      } else if (c.onvif("Covariance")) {
        ok = number(c, "XX", v[0]) && number(c, "YY", v[1]) && number(c, "ZZ", v[2]);
        for (int i = 0; ok && i < 3; ++i) {
          if (v[i] < 0) ok = fail(child, kNotANumber);
          dev[i] = std::sqrt(v[i]);
        }
        have_dev = true;
      } else if (c.is(Space::kLibscene, "Deviation")) {
        ok = number(c, "y", dev[0]) && number(c, "cb", dev[1]) && number(c, "cr", dev[2]);
        have_dev = true;
      }
    });
    if (!ok || !have_color || other_space) return;
    if (have_dev) {
      ok = fixed_as(cluster, dev[0], entry.y_dev) && fixed_as(cluster, dev[1], entry.cb_dev) &&
           fixed_as(cluster, dev[2], entry.cr_dev);
    }
    if (ok) out.push_back(entry);
  });
  return ok;
}

bool FrameReader::behaviour(const xmlnode *node, SceneObject *object, const Mapping &m) {
  bool ok = true;
  for_each_child(node, [&](const xmlnode *ext_node) {
    Element ext(names_, ext_node);
    if (!ok || !ext.onvif("Extension")) return;
    for_each_child(ext_node, [&](const xmlnode *child) {
      Element c(names_, child);
      if (!ok || !c.is(Space::kLibscene, "Velocity")) return;
      // A velocity is a difference of positions: it takes the scale, not the offset.
      double x = 0, y = 0;
      SceneVelocity v;
      ok = number(c, "x", x) && number(c, "y", y) && fixed_as(c, m.x.scale * x, v.x) &&
           fixed_as(c, m.y.scale * y, v.y);
      if (ok) scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &v, 2);
    });
  });
  return ok;
}

bool FrameReader::part_id(const Element &e, int32_t &out) {
  const char *text = e.plain("ObjectId");
  if (text == nullptr) return fail(e.node(), kNoPartId);
  const std::optional<int32_t> id = read_integer(text);
  if (!id) return fail(e.node(), kBadObjectId);
  out = *id;
  return true;
}

struct EventRead {
  SceneEventAction action;
  bool has_id;
  int32_t id;
  std::vector<int32_t> parts;
};

bool FrameReader::object_tree(const xmlnode *node) {
  Element tree(names_, node);
  std::vector<EventRead> events;
  bool ok = true;
  for_each_child(node, [&](const xmlnode *child) {
    if (!ok) return;
    Element c(names_, child);
    const bool split = c.onvif("Split"), merge = c.onvif("Merge");
    if (c.onvif("Delete")) {
      EventRead event{SCENE_ACTION_DELETE, false, 0, {}};
      if (const char *text = c.plain("ObjectId")) {
        const std::optional<int32_t> id = read_integer(text);
        if (!id) {
          ok = fail(child, kBadObjectId);
          return;
        }
        event.has_id = true;
        event.id = *id;
      }
      events.push_back(std::move(event));
      return;
    }
    if (!split && !merge) return;
    // A split goes from the event's object to its parts, a merge from its parts to it.
    EventRead event{split ? SCENE_ACTION_SPLIT : SCENE_ACTION_MERGE, false, 0, {}};
    int selves = 0;
    for_each_child(child, [&](const xmlnode *side_node) {
      if (!ok) return;
      Element side(names_, side_node);
      const bool from = side.onvif("from"), to = side.onvif("to");
      if (!from && !to) return;
      if (from == split) {
        ++selves;
        if (const char *text = side.plain("ObjectId")) {
          const std::optional<int32_t> id = read_integer(text);
          if (!id) {
            ok = fail(side_node, kBadObjectId);
            return;
          }
          event.has_id = true;
          event.id = *id;
        }
      } else {
        int32_t id;
        ok = part_id(side, id);
        if (ok) event.parts.push_back(id);
      }
    });
    if (!ok) return;
    if (selves != 1 || event.parts.empty()) {
      ok = fail(child, split ? kBadSplit : kBadMerge);
      return;
    }
    events.push_back(std::move(event));
  });
  if (!ok) return false;
  // Our writer's order: each element's place counted from the scene's last event.
  std::vector<size_t> place(events.size());
  for (size_t i = 0; i < place.size(); ++i) place[i] = i;
  if (const char *order = tree.ours("order")) {
    std::vector<bool> taken(events.size(), false);
    const char *p = order;
    for (size_t i = 0; i < events.size(); ++i) {
      char *end;
      while (*p == ' ') ++p;
      if (*p < '0' || *p > '9') return fail(node, kBadOrder);
      const unsigned long long value = std::strtoull(p, &end, 10);
      if (value >= events.size() || taken[value]) return fail(node, kBadOrder);
      taken[value] = true;
      place[i] = static_cast<size_t>(value);
      p = end;
    }
    while (*p == ' ') ++p;
    if (*p != '\0') return fail(node, kBadOrder);
  }
  std::vector<const EventRead *> in_order(events.size());
  for (size_t i = 0; i < events.size(); ++i) in_order[place[i]] = &events[i];
  for (const EventRead *event : in_order) {
    SceneEvent *e = scene_add_event(scene_, event->action);
    if (e == nullptr) return fail(node, kTooMany);
    if (event->has_id) scene_set_evt_prop(e, SCENE_PROP_EVENT_ID, &event->id, 1);
    if (event->parts.size() > static_cast<size_t>(INT32_MAX / sizeof(int32_t)))
      return fail(node, kTooMany);
    if (!event->parts.empty()) {
      scene_set_evt_prop(e, SCENE_PROP_EVENT_PARTS, event->parts.data(),
                         static_cast<int32_t>(event->parts.size()));
    }
  }
  return true;
}

void set_error(OnvifError *error, size_t offset, const char *reason) {
  if (error != nullptr) *error = {offset, reason};
}

struct ReaderDeleter {
  void operator()(OnvifReader *reader) const { onvif_reader_free(reader); }
};

OnvifReader *create(const char *text, size_t length, uint32_t frac_bits, uint32_t width,
                    uint32_t height, OnvifError *error) {
  if (text == nullptr) return set_error(error, 0, kNoText), nullptr;
  if (frac_bits > 31 || (width == 0) != (height == 0))
    return set_error(error, 0, kBadArgument), nullptr;
  XmlParseError parse_error{0, nullptr};
  // Owned here until the reader holds it, so that a failed allocation below leaks nothing.
  XmlTreeOwner root_node(xmlnode_parse(text, length, &parse_error));
  if (root_node == nullptr)
    return set_error(error, parse_error.offset, parse_error.reason), nullptr;
  std::unique_ptr<OnvifReader, ReaderDeleter> reader(new OnvifReader{});
  reader->root = root_node.release();
  // Kept to find the offsets of elements that a frame is refused for.
  reader->text = g_strndup(text, length);  // holds no NUL: the parser refuses one
  reader->length = length;
  reader->frac_bits = frac_bits;
  reader->width = width;
  reader->height = height;
  Names names;
  Element root(names, reader->root);
  if (!root.onvif("MetadataStream")) return set_error(error, 0, kNotStream), nullptr;
  for_each_child(reader->root, [&](const xmlnode *analytics_node) {
    Element analytics(names, analytics_node);
    if (!analytics.onvif("VideoAnalytics")) return;
    for_each_child(analytics_node, [&](const xmlnode *frame_node) {
      Element frame(names, frame_node);
      if (frame.onvif("Frame")) reader->frames.emplace_back(analytics_node, frame_node);
    });
  });
  return reader.release();
}

int32_t next(OnvifReader *reader, Scene **out, OnvifError *error) {
  if (reader == nullptr || out == nullptr) return -1;
  if (reader->next >= reader->frames.size()) return 0;
  const auto [analytics_node, frame_node] = reader->frames[reader->next++];
  Scene *scene = scene_create(reader->frac_bits);
  if (scene == nullptr) return -1;
  Names names;
  Element root(names, reader->root);
  Element analytics(names, analytics_node);
  const std::optional<Fail> fail = FrameReader(*reader, names, scene).read(frame_node);
  if (fail) {
    scene_unref(scene);
    reader->next = reader->frames.size();
    set_error(error, element_offset(*reader, fail->node), fail->reason);
    return -1;
  }
  *out = scene;
  return 1;
}

}  // namespace

extern "C" OnvifReader *onvif_reader_create(const char *text, size_t length, uint32_t frac_bits,
                                            uint32_t image_width, uint32_t image_height,
                                            OnvifError *error) noexcept {
  try {
    return create(text, length, frac_bits, image_width, image_height, error);
  } catch (...) {  // memory for the frame list or the names in scope
    set_error(error, 0, kNoMemory);
    return nullptr;
  }
}

extern "C" int32_t onvif_reader_next(OnvifReader *reader, Scene **scene,
                                     OnvifError *error) noexcept {
  try {
    return next(reader, scene, error);
  } catch (...) {
    set_error(error, 0, kNoMemory);
    return -1;
  }
}

extern "C" void onvif_reader_free(OnvifReader *reader) noexcept {
  if (reader == nullptr) return;
  xmlnode_free_tree(reader->root);
  g_free(reader->text);
  delete reader;
}
