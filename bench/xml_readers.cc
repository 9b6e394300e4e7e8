// The peer readers: each reads the scene XML document into the plain scene with its library's
// usual way of reading, requiring the attributes the format requires.
#include <expat.h>
#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <pugixml.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include "peers.hh"

namespace bench {

namespace {

bool is(const char *a, const char *b) { return std::strcmp(a, b) == 0; }

// ---- pugixml: parse into a DOM, walk it, convert with std::from_chars --------------------
//
// The fastest honest use: pugixml's default parse (references decoded and attribute values
// normalised, as the scene reader does), one walk over the tree in which each element's
// attributes are visited once, numbers converted with std::from_chars, and every vector reserved
// from the count of the children it takes before it is filled.

class PugixmlReader final : public TextReader {
 public:
  bool read(const std::string &text, PlainScene &s) override {
    pugi::xml_document doc;
    if (!doc.load_buffer(text.data(), text.size())) return false;
    const pugi::xml_node frame = doc.child("scene").child("frame");
    static constexpr const char *kFrame[] = {"time", "pan", "tilt", "zoom"};
    const char *v[4];
    find(frame, kFrame, v);
    if (v[0] == nullptr) return false;
    s.time = int_from_chars<uint64_t>(v[0], end(v[0]));
    s.valid |= prop_bit(SCENE_PROP_TIME);
    constexpr std::pair<int32_t PlainScene::*, ScenePropId> kAngles[] = {
        {&PlainScene::pan, SCENE_PROP_PAN},
        {&PlainScene::tilt, SCENE_PROP_TILT},
        {&PlainScene::zoom, SCENE_PROP_ZOOM}};
    for (size_t i = 0; i < 3; ++i) {
      if (v[i + 1] == nullptr) continue;
      s.*kAngles[i].first = fixed(v[i + 1]);
      s.valid |= prop_bit(kAngles[i].second);
    }
    size_t objects = 0, children = 0;
    for (pugi::xml_node child = frame.first_child(); child;
         child = child.next_sibling(), ++children) {
      objects += is(child.name(), "object");
    }
    s.objects.reserve(objects);
    s.events.reserve(children - objects);
    for (pugi::xml_node child = frame.first_child(); child; child = child.next_sibling()) {
      if (!(is(child.name(), "object") ? read_object(child, s.objects.emplace_back())
                                       : read_event(child, s.events.emplace_back()))) {
        return false;
      }
    }
    document_to_list_order(s);
    return true;
  }

 private:
  static const char *end(const char *value) { return value + std::strlen(value); }
  static int32_t fixed(const char *value) { return fixed_from_chars(value, end(value)); }
  static int32_t integer(const char *value) { return int_from_chars<int32_t>(value, end(value)); }

  // The values of the attributes named in names, in one visit of the element's attributes: a
  // document holds them in the order asked for, so the name at the attribute's own position is
  // tried first. A missing one is NULL.
  template <size_t N>
  static void find(pugi::xml_node node, const char *const (&names)[N], const char *(&values)[N]) {
    std::fill(values, values + N, nullptr);
    size_t position = 0;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute(), ++position) {
      const char *name = a.name();
      if (position < N && is(name, names[position])) {
        values[position] = a.value();
        continue;
      }
      for (size_t i = 0; i < N; ++i) {
        if (is(name, names[i])) {
          values[i] = a.value();
          break;
        }
      }
    }
  }
  // All the named attributes as fixed-point values; false when one is missing.
  template <size_t N, class T>
  static bool fixed_all(pugi::xml_node node, const char *const (&names)[N], T *const (&out)[N]) {
    const char *v[N];
    find(node, names, v);
    for (size_t i = 0; i < N; ++i) {
      if (v[i] == nullptr) return false;
      *out[i] = static_cast<T>(fixed(v[i]));
    }
    return true;
  }
  static size_t count(pugi::xml_node node, const char *name = nullptr) {
    size_t n = 0;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      n += name == nullptr || is(child.name(), name);
    }
    return n;
  }

  static bool read_object(pugi::xml_node node, PlainObject &o) {
    static constexpr const char *kObject[] = {"id", "groupId"};
    static constexpr const char *kBox[] = {"x", "y", "width", "height"};
    static constexpr const char *kPoint[] = {"x", "y"};
    const char *v[2];
    find(node, kObject, v);
    if (v[0] == nullptr) return false;
    o.id = integer(v[0]);
    if (v[1] != nullptr) o.group_id = integer(v[1]), o.valid |= prop_bit(SCENE_PROP_GROUP_ID);
    bool colors_reserved = false;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
      const char *name = child.name();
      if (is(name, "box")) {
        if (!fixed_all(child, kBox, {&o.box.x, &o.box.y, &o.box.width, &o.box.height}))
          return false;
        o.valid |= prop_bit(SCENE_PROP_BOX);
      } else if (is(name, "polygon")) {
        o.points.clear();
        o.points.reserve(count(child));
        for (pugi::xml_node point = child.first_child(); point; point = point.next_sibling()) {
          ScenePoint &p = o.points.emplace_back();
          if (!fixed_all(point, kPoint, {&p.x, &p.y})) return false;
        }
        o.valid |= prop_bit(SCENE_PROP_POLYGON);
      } else if (is(name, "velocity")) {
        if (!fixed_all(child, kPoint, {&o.velocity.x, &o.velocity.y})) return false;
        o.valid |= prop_bit(SCENE_PROP_VELOCITY);
      } else if (is(name, "colorYCbCr")) {
        if (!colors_reserved) o.colors.reserve(count(node, "colorYCbCr")), colors_reserved = true;
        SceneColor &c = o.colors.emplace_back();
        if (!fixed_all(child, kColorNames,
                       {&c.y, &c.cb, &c.cr, &c.y_dev, &c.cb_dev, &c.cr_dev, &c.coverage})) {
          return false;
        }
        o.valid |= prop_bit(SCENE_PROP_COLOR);
      } else if (is(name, "class")) {
        static constexpr const char *kClass[] = {"type", "likelihood"};
        const char *c[2];
        find(child, kClass, c);
        if (c[0] == nullptr || c[1] == nullptr) return false;
        o.classes.push_back({c[0], likelihood_from_chars(c[1], end(c[1]))});
        o.valid |= prop_bit(SCENE_PROP_CLASSES);
      } else {
        return false;
      }
    }
    return true;
  }

  static bool read_event(pugi::xml_node node, PlainEvent &e) {
    static constexpr const char *kId[] = {"id"};
    const char *id[1];
    find(node, kId, id);
    if (id[0] == nullptr) return false;
    e.object_id = integer(id[0]);
    e.valid |= prop_bit(SCENE_PROP_EVENT_ID);
    const char *name = node.name();
    if (is(name, "delete")) return e.action = SCENE_ACTION_DELETE, true;
    if (is(name, "split")) e.action = SCENE_ACTION_SPLIT;
    else if (is(name, "merge")) e.action = SCENE_ACTION_MERGE;
    else return false;
    e.parts.reserve(count(node));
    for (pugi::xml_node part = node.first_child(); part; part = part.next_sibling()) {
      find(part, kId, id);
      if (id[0] == nullptr) return false;
      e.parts.push_back(integer(id[0]));
    }
    if (!e.parts.empty()) e.valid |= prop_bit(SCENE_PROP_EVENT_PARTS);
    return true;
  }
};

// ---- The streaming readers: one start-element handler over two attribute layouts -------------

// Conversions as the C library does them: strtod, strtol and strtoull on NUL-terminated text.
int32_t fixed_from_text(const char *text) { return fixed_from_double(std::strtod(text, nullptr)); }
int32_t int_from_text(const char *text) {
  const long v = std::strtol(text, nullptr, 10);
  return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v);
}

// Builds the plain scene from start-element events. Attrs::find(name) gives the value of an
// attribute as NUL-terminated text, or NULL; the text may last only until the next find.
class SceneBuilder {
 public:
  explicit SceneBuilder(PlainScene &s) : s_(s) {}
  bool ok() const { return ok_; }

  template <class Attrs>
  void start(const char *name, const Attrs &a) {
    if (!ok_) return;
    if (is(name, "point")) {
      if (s_.objects.empty()) return fail();
      ScenePoint &p = s_.objects.back().points.emplace_back();
      ok_ = fixed_value(a, "x", p.x) && fixed_value(a, "y", p.y);
    } else if (is(name, "colorYCbCr")) {
      if (s_.objects.empty()) return fail();
      PlainObject &o = s_.objects.back();
      SceneColor &c = o.colors.emplace_back();
      for (int i = 0; i < 7 && ok_; ++i) {
        const char *v = a.find(kColorNames[i]);
        if (v == nullptr) return fail();
        set_color_value(c, i, static_cast<int16_t>(fixed_from_text(v)));
      }
      o.valid |= prop_bit(SCENE_PROP_COLOR);
    } else if (is(name, "class")) {
      if (s_.objects.empty()) return fail();
      PlainObject &o = s_.objects.back();
      const char *type = a.find("type");
      if (type == nullptr) return fail();
      PlainClass &k = o.classes.emplace_back();
      k.type = type;  // before the next find, which may reuse its text
      const char *likelihood = a.find("likelihood");
      if (likelihood == nullptr) return fail();
      k.likelihood = std::strtof(likelihood, nullptr);
      o.valid |= prop_bit(SCENE_PROP_CLASSES);
    } else if (is(name, "part")) {
      if (s_.events.empty()) return fail();
      PlainEvent &e = s_.events.back();
      if (e.action == SCENE_ACTION_DELETE) return;
      const char *id = a.find("id");
      if (id == nullptr) return fail();
      e.parts.push_back(int_from_text(id));
      e.valid |= prop_bit(SCENE_PROP_EVENT_PARTS);
    } else if (is(name, "box")) {
      if (s_.objects.empty()) return fail();
      PlainObject &o = s_.objects.back();
      ok_ = fixed_value(a, "x", o.box.x) && fixed_value(a, "y", o.box.y) &&
            fixed_value(a, "width", o.box.width) && fixed_value(a, "height", o.box.height);
      o.valid |= prop_bit(SCENE_PROP_BOX);
    } else if (is(name, "velocity")) {
      if (s_.objects.empty()) return fail();
      PlainObject &o = s_.objects.back();
      ok_ = fixed_value(a, "x", o.velocity.x) && fixed_value(a, "y", o.velocity.y);
      o.valid |= prop_bit(SCENE_PROP_VELOCITY);
    } else if (is(name, "polygon")) {
      if (s_.objects.empty()) return fail();
      s_.objects.back().points.clear();
      s_.objects.back().valid |= prop_bit(SCENE_PROP_POLYGON);
    } else if (is(name, "object")) {
      PlainObject &o = s_.objects.emplace_back();
      const char *id = a.find("id");
      if (id == nullptr) return fail();
      o.id = int_from_text(id);
      if (const char *group = a.find("groupId")) {
        o.group_id = int_from_text(group), o.valid |= prop_bit(SCENE_PROP_GROUP_ID);
      }
    } else if (is(name, "frame")) {
      const char *time = a.find("time");
      if (time == nullptr) return fail();
      s_.time = std::strtoull(time, nullptr, 10);
      s_.valid |= prop_bit(SCENE_PROP_TIME);
      if (const char *v = a.find("pan"))
        s_.pan = fixed_from_text(v), s_.valid |= prop_bit(SCENE_PROP_PAN);
      if (const char *v = a.find("tilt"))
        s_.tilt = fixed_from_text(v), s_.valid |= prop_bit(SCENE_PROP_TILT);
      if (const char *v = a.find("zoom"))
        s_.zoom = fixed_from_text(v), s_.valid |= prop_bit(SCENE_PROP_ZOOM);
    } else if (!is(name, "scene")) {
      PlainEvent &e = s_.events.emplace_back();
      const char *id = a.find("id");
      if (id == nullptr) return fail();
      e.object_id = int_from_text(id);
      e.valid |= prop_bit(SCENE_PROP_EVENT_ID);
      if (is(name, "delete")) e.action = SCENE_ACTION_DELETE;
      else if (is(name, "split")) e.action = SCENE_ACTION_SPLIT;
      else if (is(name, "merge")) e.action = SCENE_ACTION_MERGE;
      else fail();
    }
  }

 private:
  void fail() { ok_ = false; }
  template <class Attrs, class T>
  static bool fixed_value(const Attrs &a, const char *name, T &out) {
    const char *v = a.find(name);
    if (v == nullptr) return false;
    out = static_cast<T>(fixed_from_text(v));
    return true;
  }

  PlainScene &s_;
  bool ok_ = true;
};

// ---- expat: NUL-terminated name/value pairs ---------------------------------------------------

class ExpatReader final : public TextReader {
 public:
  ExpatReader() : parser_(XML_ParserCreate(nullptr)) {}
  ~ExpatReader() override { XML_ParserFree(parser_); }

  bool read(const std::string &text, PlainScene &s) override {
    SceneBuilder builder(s);
    XML_ParserReset(parser_, nullptr);
    XML_SetUserData(parser_, &builder);
    XML_SetStartElementHandler(parser_, on_start);
    const bool parsed =
        XML_Parse(parser_, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
    if (!parsed || !builder.ok()) return false;
    document_to_list_order(s);
    return true;
  }

 private:
  struct Attrs {
    const XML_Char **atts;
    const char *find(const char *name) const {
      for (const XML_Char **a = atts; *a != nullptr; a += 2) {
        if (is(a[0], name)) return a[1];
      }
      return nullptr;
    }
  };
  static void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **atts) {
    static_cast<SceneBuilder *>(data)->start(name, Attrs{atts});
  }
  XML_Parser parser_;
};

// ---- libxml2: SAX2 with (localname, prefix, URI, value, end) attributes ------------------------

class Libxml2Reader final : public TextReader {
 public:
  Libxml2Reader() {
    xmlInitParser();
    handler_.initialized = XML_SAX2_MAGIC;
    handler_.startElementNs = on_start;
  }

  bool read(const std::string &text, PlainScene &s) override {
    SceneBuilder builder(s);
    const int rc =
        xmlSAXUserParseMemory(&handler_, &builder, text.data(), static_cast<int>(text.size()));
    if (rc != 0 || !builder.ok()) return false;
    document_to_list_order(s);
    return true;
  }

 private:
  // Values are not NUL-terminated in the callback; each found one is copied out for strtod.
  struct Attrs {
    const xmlChar **attributes;
    int count;
    mutable char text[64];
    const char *find(const char *name) const {
      for (int i = 0; i < count; ++i) {
        const xmlChar **a = attributes + 5 * i;
        if (a[1] == nullptr && is(reinterpret_cast<const char *>(a[0]), name)) {
          const size_t n = std::min<size_t>(static_cast<size_t>(a[4] - a[3]), sizeof text - 1);
          std::memcpy(text, a[3], n);
          text[n] = '\0';
          return text;
        }
      }
      return nullptr;
    }
  };
  static void on_start(void *data, const xmlChar *localname, const xmlChar *, const xmlChar *, int,
                       const xmlChar **, int nb_attributes, int, const xmlChar **attributes) {
    static_cast<SceneBuilder *>(data)->start(reinterpret_cast<const char *>(localname),
                                             Attrs{attributes, nb_attributes, {}});
  }
  xmlSAXHandler handler_{};
};

}  // namespace

std::unique_ptr<TextReader> make_pugixml_reader() { return std::make_unique<PugixmlReader>(); }
std::unique_ptr<TextReader> make_libxml2_reader() { return std::make_unique<Libxml2Reader>(); }
std::unique_ptr<TextReader> make_expat_reader() { return std::make_unique<ExpatReader>(); }

}  // namespace bench
