// The reference scene deserializer (see reference.hh): parses a scene XML document with our parser layer, checks it and
// builds a new scene. Every problem is one line on stderr, followed by one line for each
// enclosing step that fails with it; the document is then refused whole.
//
// The reader is linear in the size of the document: each child list is walked once (plus once
// to count it where an array is sized by it), an object's colour entries are collected and set
// once, and object identifiers already taken are kept in a hash set instead of searching the
// object list for each new object.
#include <glib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "fuzz/reference/reference.hh"
#include "libscene/scene.h"
#include "fuzz/reference/xmlnode.hh"
#include "scene/scene_internal.hh"
#include "fuzz/reference/names.hh"
#include "fuzz/reference/numbers.hh"

namespace libscene::reference {

using detail::append_object;

namespace {

// ---- Lines on stderr ----------------------------------------------------------------------

// One line in one write, so that lines of readers running in parallel do not mix within a line.
void report(std::initializer_list<std::string_view> parts) noexcept {
  size_t length = 0;
  for (std::string_view part : parts) length += part.size();
  char local[256] = {};
  char *line = length <= sizeof local ? local : static_cast<char *>(g_try_malloc(length));
  if (line == nullptr) {
    // An element name too long to copy: the line goes out in pieces rather than not at all.
    for (std::string_view part : parts) std::fwrite(part.data(), 1, part.size(), stderr);
    return;
  }
  char *end = line;
  for (std::string_view part : parts) end = std::copy(part.begin(), part.end(), end);
  std::fwrite(line, 1, length, stderr);
  if (line != local) g_free(line);
}

void report(std::string_view line) noexcept { report({line}); }

// A line with a count in it.
void report_count(std::string_view before, size_t count, std::string_view after) noexcept {
  char digits[24];
  report({before, std::string_view(digits, write_xml_unsigned(digits, count)), after});
}

constexpr std::string_view kParseFailed =
    "ERROR : xmlnode_parse_string failed in scene_deserialize.\n";
constexpr std::string_view kFrameNoTime =
    "ERROR : frame node has no time attribute in scene_deserialize !\n";
constexpr std::string_view kFrameChildFailed =
    "ERROR : failed to process a child frame in scene_deserialize.\n";
constexpr std::string_view kObjectNoId =
    "ERROR : object node has no id attribute in deserialize_object !\n";
constexpr std::string_view kObjectNoChildren =
    "ERROR : object_child_count == 0 but should be at least 1 in deserialize_object.\n";
constexpr std::string_view kObjectItemFailed =
    "ERROR : failed to parse object item in deserialize_object.\n";
constexpr std::string_view kPolygonEmpty =
    "WARNING : vertices_count == 0 in deserialize_frame_child.\n";
constexpr std::string_view kEventNoId =
    "ERROR : event node has no id attribute in deserialize_event.\n";
constexpr std::string_view kPartNoId =
    "ERROR : part node has no id attribute in deserialize_event.\n";

// ---- Attributes -----------------------------------------------------------------------------

// A required attribute and the line that its absence writes.
struct Required {
  SceneXmlName name;
  std::string_view missing;
};

// The box's lines also serve the velocity.
constexpr Required kBoxAttrs[] = {
    {kXmlX, "ERROR : box has no \"x\" attribute in deserialize_object_box.\n"},
    {kXmlY, "ERROR : box has no \"y\" attribute in deserialize_object_box.\n"},
    {kXmlWidth, "ERROR : box has no \"width\" attribute in deserialize_object_box.\n"},
    {kXmlHeight, "ERROR : box has no \"height\" attribute in deserialize_object_box.\n"},
};
constexpr Required kVelocityAttrs[] = {kBoxAttrs[0], kBoxAttrs[1]};
constexpr Required kPointAttrs[] = {
    {kXmlX, "ERROR : polygon child has no \"x\" attribute in deserialize_frame_child.\n"},
    {kXmlY, "ERROR : polygon child has no \"y\" attribute in deserialize_frame_child.\n"},
};
constexpr Required kColorAttrs[] = {
    {kXmlY, "ERROR : box has no \"y\" attribute in deserialize_object_color.\n"},
    {kXmlCb, "ERROR : box has no \"cb\" attribute in deserialize_object_color.\n"},
    {kXmlCr, "ERROR : box has no \"cr\" attribute in deserialize_object_color.\n"},
    {kXmlYDev, "ERROR : box has no \"y_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCbDev, "ERROR : box has no \"cb_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCrDev, "ERROR : box has no \"cr_dev\" attribute in deserialize_object_color.\n"},
    {kXmlCoverage, "ERROR : box has no \"coverage\" attribute in deserialize_object_color.\n"},
};

// A lone attribute, such as the "id" of an event or a part.
const char *attribute(const xmlnode *node, SceneXmlName name) {
  return xmlnode_get_attribute_value(node, scene_xml_names[name]);
}

// The attributes of one element, fetched from the parser layer in one pass. A written document
// holds them in the order in which the reader asks for them, so the one at the position asked
// for is tried first and each lookup is then one comparison.
class Attributes {
 public:
  explicit Attributes(const xmlnode *node)
      : node_(node), count_(xmlnode_get_attributes(node, items_, kCapacity)) {}

  const char *find(SceneXmlName name, unsigned position) const {
    const char *wanted = scene_xml_names[name];
    const unsigned fetched = std::min(count_, kCapacity);
    if (position < fetched && std::strcmp(items_[position].name, wanted) == 0) {
      return items_[position].value;
    }
    for (unsigned i = 0; i < fetched; ++i) {
      if (std::strcmp(items_[i].name, wanted) == 0) return items_[i].value;
    }
    // Names are unique on an element, so only those beyond the fetched ones are left.
    return count_ > kCapacity ? xmlnode_get_attribute_value(node_, wanted) : nullptr;
  }

 private:
  // More than any element of the format carries.
  static constexpr unsigned kCapacity = 12;
  const xmlnode *node_;
  xmlnode_attribute items_[kCapacity];
  unsigned count_;
};

// Looks the attributes up in the order given; the first one missing writes its line.
template <size_t N>
bool required(const xmlnode *node, const Required (&wanted)[N], const char *(&texts)[N]) {
  const Attributes attributes(node);
  for (size_t i = 0; i < N; ++i) {
    texts[i] = attributes.find(wanted[i].name, static_cast<unsigned>(i));
    if (texts[i] == nullptr) {
      report(wanted[i].missing);
      return false;
    }
  }
  return true;
}

bool is(const xmlnode *node, SceneXmlName name) {
  return std::strcmp(node->name, scene_xml_names[name]) == 0;
}

const xmlnode *node_of(const GList *entry) { return static_cast<const xmlnode *>(entry->data); }

// ---- Temporary storage ----------------------------------------------------------------------

// A heap array reused for every element of its kind during one call. Its size comes from the
// document, so it is checked: a count whose bytes overflow, that a setter could not take (count
// and byte size within 32 bits), or that the heap cannot give yields nothing.
template <class T>
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  ~Scratch() { g_free(items_); }

  T *reserve(size_t count) noexcept {
    if (count <= capacity_) return items_;
    if (count > kMaxCount) return nullptr;
    T *items = static_cast<T *>(g_try_malloc_n(count, sizeof(T)));
    if (items == nullptr) return nullptr;
    g_free(items_);
    items_ = items;
    capacity_ = count;
    return items_;
  }

 private:
  static constexpr size_t kMaxCount = std::min<size_t>(INT32_MAX, UINT32_MAX / sizeof(T));
  T *items_ = nullptr;
  size_t capacity_ = 0;
};

// The identifiers of the objects added in this call. Its capacity is fixed from the number of
// frame children (at most one object each), kept at least twice that, so linear probing stays
// short and the table never fills. Identifiers that are added are 0 or more: -1 marks a free
// slot.
class IdSet {
 public:
  IdSet() = default;
  IdSet(const IdSet &) = delete;
  IdSet &operator=(const IdSet &) = delete;
  ~IdSet() { g_free(slots_); }

  bool reserve(size_t count) noexcept {
    size_t capacity = 16;
    while (capacity < 2 * count) {
      if (capacity > SIZE_MAX / sizeof(int32_t) / 4) return false;
      capacity *= 2;
    }
    slots_ = static_cast<int32_t *>(g_try_malloc_n(capacity, sizeof(int32_t)));
    if (slots_ == nullptr) return false;
    std::memset(slots_, 0xff, capacity * sizeof(int32_t));
    mask_ = capacity - 1;
    return true;
  }

  // Adds a non-negative id; false when it was already there.
  bool insert(int32_t id) noexcept {
    // Fibonacci hashing spreads consecutive identifiers over the table.
    size_t slot = (static_cast<uint32_t>(id) * 0x9E3779B1u) & mask_;
    while (slots_[slot] != -1) {
      if (slots_[slot] == id) return false;
      slot = (slot + 1) & mask_;
    }
    slots_[slot] = id;
    return true;
  }

 private:
  int32_t *slots_ = nullptr;
  size_t mask_ = 0;
};

// ---- The reader -----------------------------------------------------------------------------

struct TreeDeleter {
  void operator()(xmlnode *root) const { xmlnode_free_tree(root); }
};
struct SceneDeleter {
  void operator()(Scene *scene) const { scene_delete(scene); }
};

// Objects are appended in document order and the list is turned once at the end: the same
// order as adding each in front, without a search of the list per object.
template <class Record>
void reverse_list(Record *&first, Record *&last) {
  for (Record *record = first; record != nullptr; record = record->prev) {
    std::swap(record->next, record->prev);
  }
  std::swap(first, last);
}

class Reader {
 public:
  explicit Reader(uint32_t frac_bits) : frac_bits_(frac_bits) {}
  Scene *read(const char *text) noexcept;

 private:
  bool read_frame_children(const xmlnode *frame);
  bool read_object(const xmlnode *element);
  bool read_box(SceneObject *object, const xmlnode *element);
  bool read_velocity(SceneObject *object, const xmlnode *element);
  bool read_polygon(SceneObject *object, const xmlnode *element);
  bool read_color(const xmlnode *element, SceneColor &entry);
  bool read_class(const xmlnode *element, SceneClass &candidate);
  bool read_event(const xmlnode *element);
  SceneObject *add_object(int32_t id);

  int32_t fixed(const char *text) const { return read_xml_fixed(text, frac_bits_); }
  int16_t fixed16(const char *text) const { return read_xml_fixed16(text, frac_bits_); }

  const uint32_t frac_bits_;
  Scene *scene_ = nullptr;  // none when no scene record could be had: everything then refuses
  IdSet ids_;
  Scratch<ScenePoint> points_;
  Scratch<SceneColor> colors_;
  Scratch<int32_t> parts_;
};

Scene *Reader::read(const char *text) noexcept {
  const std::unique_ptr<xmlnode, TreeDeleter> tree(text != nullptr ? xmlnode_parse_string(text)
                                                                   : nullptr);
  if (tree == nullptr) {
    report(kParseFailed);
    return nullptr;
  }
  const xmlnode *root = tree.get();
  if (!is(root, kXmlScene)) {
    report({"ERROR : root node name was \"", root->name, "\" but should be \"",
            scene_xml_names[kXmlScene], "\" in scene_deserialize.\n"});
    return nullptr;
  }
  const guint root_children = g_list_length(root->children);
  if (root_children != 1) {
    report_count("ERROR : scene_child_count was ", root_children,
                 " but should be 1 in scene_deserialize.\n");
    return nullptr;
  }
  const xmlnode *frame = node_of(root->children);
  if (!is(frame, kXmlFrame)) {
    report({"ERROR : scene frame node name was \"", frame->name, "\" but should be \"",
            scene_xml_names[kXmlFrame], "\" in scene_deserialize.\n"});
    return nullptr;
  }
  const Attributes frame_attributes(frame);
  const char *time_text = frame_attributes.find(kXmlTime, 0);
  if (time_text == nullptr) {
    report(kFrameNoTime);
    return nullptr;
  }

  std::unique_ptr<Scene, SceneDeleter> scene(scene_create(frac_bits_));
  scene_ = scene.get();
  const uint64_t time = read_xml_time(time_text);
  scene_set_prop(scene_, SCENE_PROP_TIME, &time, 1);
  unsigned position = 1;
  for (auto [name, id] : {std::pair{kXmlPan, SCENE_PROP_PAN}, std::pair{kXmlTilt, SCENE_PROP_TILT},
                          std::pair{kXmlZoom, SCENE_PROP_ZOOM}}) {
    if (const char *value_text = frame_attributes.find(name, position)) {
      ++position;
      const int32_t value = fixed(value_text);
      scene_set_prop(scene_, id, &value, 1);
    }
  }

  if (!read_frame_children(frame)) {
    report(kFrameChildFailed);
    return nullptr;
  }
  if (scene_ == nullptr) return nullptr;
  reverse_list(scene_->first_object, scene_->last_object);
  return scene.release();
}

bool Reader::read_frame_children(const xmlnode *frame) {
  if (frame->children == nullptr) return true;
  const guint count = g_list_length(frame->children);
  if (scene_ != nullptr && !ids_.reserve(count)) {
    report_count("ERROR : cannot allocate the identifiers of ", count,
                 " frame children in scene_deserialize.\n");
    return false;
  }
  for (const GList *entry = frame->children; entry != nullptr; entry = entry->next) {
    const xmlnode *child = node_of(entry);
    if (!(is(child, kXmlObject) ? read_object(child) : read_event(child))) return false;
  }
  return true;
}

// The scene keeps the first object of an identifier; a later one, or a negative identifier,
// gives none, and its element is still read with all its tests.
SceneObject *Reader::add_object(int32_t id) {
  if (scene_ == nullptr || id < 0 || !ids_.insert(id)) return nullptr;
  return append_object(scene_, id);
}

bool Reader::read_object(const xmlnode *element) {
  const Attributes attributes(element);
  const char *id_text = attributes.find(kXmlId, 0);
  if (id_text == nullptr) {
    report(kObjectNoId);
    return false;
  }
  SceneObject *object = add_object(read_xml_int(id_text));
  if (const char *group_text = attributes.find(kXmlGroupId, 1)) {
    const int32_t group = read_xml_int(group_text);
    scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, &group, 1);
  }
  if (element->children == nullptr) {
    report(kObjectNoChildren);
    return false;
  }

  // Colour entries are collected in document order and set once, after the last child.
  SceneColor *colors = nullptr;
  size_t color_count = 0;
  SceneClass classes[SCENE_MAX_CLASSES];
  int32_t class_count = 0;
  for (const GList *entry = element->children; entry != nullptr; entry = entry->next) {
    const xmlnode *child = node_of(entry);
    bool ok;
    if (is(child, kXmlBox)) {
      ok = read_box(object, child);
    } else if (is(child, kXmlPolygon)) {
      ok = read_polygon(object, child);
    } else if (is(child, kXmlVelocity)) {
      ok = read_velocity(object, child);
    } else if (is(child, kXmlColor)) {
      if (colors == nullptr) {
        // Room for every child of the object, the most entries it can have.
        const guint children = g_list_length(element->children);
        colors = colors_.reserve(children);
        if (colors == nullptr) {
          report_count("ERROR : cannot allocate ", children,
                       " colour entries in deserialize_object_color.\n");
          report(kObjectItemFailed);
          return false;
        }
      }
      ok = read_color(child, colors[color_count++]);
    } else if (is(child, kXmlClass)) {
      if (class_count == SCENE_MAX_CLASSES) {
        report("ERROR : more than 16 classes in deserialize_object_class.\n");
        ok = false;
      } else {
        ok = read_class(child, classes[class_count++]);
      }
    } else {
      report({"ERROR : Unknown child object \"", child->name,
              "\" encountered in deserialize_object\n"});
      return false;
    }
    if (!ok) {
      report(kObjectItemFailed);
      return false;
    }
  }
  if (color_count > 0) {
    scene_set_obj_prop(object, SCENE_PROP_COLOR, colors, static_cast<int32_t>(color_count));
  }
  if (class_count > 0) scene_set_obj_prop(object, SCENE_PROP_CLASSES, classes, class_count);
  return true;
}

bool Reader::read_box(SceneObject *object, const xmlnode *element) {
  const char *texts[4];
  if (!required(element, kBoxAttrs, texts)) return false;
  const SceneBox box{fixed16(texts[0]), fixed16(texts[1]), fixed16(texts[2]), fixed16(texts[3])};
  scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
  return true;
}

bool Reader::read_velocity(SceneObject *object, const xmlnode *element) {
  const char *texts[2];
  if (!required(element, kVelocityAttrs, texts)) return false;
  const SceneVelocity velocity{fixed(texts[0]), fixed(texts[1])};
  scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 2);
  return true;
}

bool Reader::read_polygon(SceneObject *object, const xmlnode *element) {
  if (element->children == nullptr) {
    report(kPolygonEmpty);
    // An empty set releases the points of an earlier polygon of the object; the setter takes a
    // value pointer even for no points, and its refusal of the count 0 is expected.
    const ScenePoint none{};
    scene_set_obj_prop(object, SCENE_PROP_POLYGON, &none, 0);
    return true;
  }
  const guint count = g_list_length(element->children);
  ScenePoint *points = points_.reserve(count);
  if (points == nullptr) {
    report_count("ERROR : cannot allocate ", count, " points in deserialize_frame_child.\n");
    return false;
  }
  // Every child is a point, whatever its name.
  ScenePoint *point = points;
  for (const GList *entry = element->children; entry != nullptr; entry = entry->next) {
    const char *texts[2];
    if (!required(node_of(entry), kPointAttrs, texts)) return false;
    *point++ = {fixed16(texts[0]), fixed16(texts[1])};
  }
  scene_set_obj_prop(object, SCENE_PROP_POLYGON, points, static_cast<int32_t>(count));
  return true;
}

bool Reader::read_color(const xmlnode *element, SceneColor &entry) {
  const char *t[7];
  if (!required(element, kColorAttrs, t)) return false;
  entry = {fixed16(t[0]), fixed16(t[1]), fixed16(t[2]), fixed16(t[3]),
           fixed16(t[4]), fixed16(t[5]), fixed16(t[6])};
  return true;
}

// A type is 1 to 63 bytes of valid UTF-8 without a control character, as GLib judges them.
bool good_type(const char *type) {
  const size_t length = std::strlen(type);
  if (length == 0 || length > SCENE_CLASS_TYPE_MAX || !g_utf8_validate(type, -1, nullptr)) {
    return false;
  }
  for (const char *c = type; *c != '\0'; c = g_utf8_next_char(c)) {
    if (g_unichar_iscntrl(g_utf8_get_char(c))) return false;
  }
  return true;
}

// Both attributes are looked for before either value is judged.
bool Reader::read_class(const xmlnode *element, SceneClass &candidate) {
  constexpr Required kClassAttrs[] = {
      {kXmlType, "ERROR : class has no \"type\" attribute in deserialize_object_class.\n"},
      {kXmlLikelihood,
       "ERROR : class has no \"likelihood\" attribute in deserialize_object_class.\n"},
  };
  const char *texts[2];
  if (!required(element, kClassAttrs, texts)) return false;
  candidate = SceneClass{};
  if (!good_type(texts[0])) {
    report("ERROR : class has a bad \"type\" attribute in deserialize_object_class.\n");
    return false;
  }
  std::memcpy(candidate.type, texts[0], std::strlen(texts[0]));
  if (!read_xml_likelihood(texts[1], &candidate.likelihood)) {
    report("ERROR : class has a bad \"likelihood\" attribute in deserialize_object_class.\n");
    return false;
  }
  return true;
}

bool Reader::read_event(const xmlnode *element) {
  // The identifier is looked for before the name.
  const char *id_text = attribute(element, kXmlId);
  if (id_text == nullptr) {
    report(kEventNoId);
    return false;
  }
  SceneEventAction action;
  if (is(element, kXmlMerge)) {
    action = SCENE_ACTION_MERGE;
  } else if (is(element, kXmlSplit)) {
    action = SCENE_ACTION_SPLIT;
  } else if (is(element, kXmlDelete)) {
    action = SCENE_ACTION_DELETE;
  } else {
    report({"ERROR : UNKNOWN EVENT \"", element->name, "\".\n"});
    return false;
  }
  SceneEvent *event = scene_add_event(scene_, action);
  const int32_t object_id = read_xml_int(id_text);
  scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &object_id, 1);

  // A delete has no parts; an event without part children gets none (a fresh event has nothing
  // that an empty set would release).
  if (action == SCENE_ACTION_DELETE || element->children == nullptr) return true;
  const guint count = g_list_length(element->children);
  int32_t *parts = parts_.reserve(count);
  if (parts == nullptr) {
    report_count("ERROR : cannot allocate ", count, " part ids in deserialize_event.\n");
    return false;
  }
  // Every child is a part, whatever its name; entry 0 comes from the last child.
  int32_t *part = parts + count;
  for (const GList *entry = element->children; entry != nullptr; entry = entry->next) {
    const char *part_text = attribute(node_of(entry), kXmlId);
    if (part_text == nullptr) {
      report(kPartNoId);
      return false;
    }
    *--part = read_xml_int(part_text);
  }
  scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts, static_cast<int32_t>(count));
  return true;
}

}  // namespace

Scene *reference_deserialize(const char *text, uint32_t frac_bits) noexcept {
  return Reader(frac_bits).read(text);
}

}  // namespace libscene::reference
