// The ONVIF writer: builds the metadata stream document with the XML writer, prints it, drops it.
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "libscene/onvif.h"
#include "libscene/xml.h"
#include "onvif/onvif_names.hh"
#include "onvif/onvif_text.hh"
#include "scene/handles.hh"
#include "scene/scene_bits.hh"
#include "xml/xml_output.hh"

using namespace libscene::detail;

namespace {

constexpr bool has(uint64_t valid, ScenePropId id) { return (valid & prop_bit(id)) != 0; }

// The decimal places of the document's fixed-point values, the most the XML writer prints.
constexpr uint32_t kDocumentPlaces = 10;

// Whether the object tree can hold the event: a delete names one object (and has no parts, not
// even an empty list), a split one object and the two or more it became, a merge two or more
// objects and the one they became.
bool expressible(const SceneEvent *event) {
  const bool has_parts = has(event->valid, SCENE_PROP_EVENT_PARTS);
  const int32_t parts = has_parts ? event->part_count : 0;
  switch (event->action) {
    case SCENE_ACTION_DELETE: return !has_parts;
    case SCENE_ACTION_SPLIT:
    case SCENE_ACTION_MERGE: return parts >= 2;
    default: return false;
  }
}

// One document being built. The XML writer borrows every string value, so the texts live in
// a string chunk of this call until the document has been printed.
class Writer {
 public:
  Writer(const Scene *scene, XmlDoc *doc, uint32_t flags, double metres_per_second)
      : scene_(scene),
        doc_(doc),
        texts_(g_string_chunk_new(4096)),
        flags_(flags),
        metres_per_second_(metres_per_second) {}
  ~Writer() { g_string_chunk_free(texts_); }
  Writer(const Writer &) = delete;
  Writer &operator=(const Writer &) = delete;

  // Children are appended in document order: the writer itself puts a new child in front.
  class Children {
   public:
    Children(Writer &w, XmlNode *parent) : w_(w), parent_(parent) {}
    XmlNode *add(OnvifName element) {
      last_ = last_ == nullptr ? xml_add_child(w_.doc_, parent_, element)
                               : xml_add_sibling(w_.doc_, last_, element);
      return last_;
    }

   private:
    Writer &w_;
    XmlNode *parent_;
    XmlNode *last_ = nullptr;
  };

  void text(XmlNode *node, int32_t name, const char *value, size_t length) {
    xml_add_attr_s(doc_, node, name,
                   g_string_chunk_insert_len(texts_, value, static_cast<gssize>(length)));
  }
  void constant(XmlNode *node, int32_t name, const char *value) {
    xml_add_attr_s(doc_, node, name, value);
  }
  // The exact value of raw / 2^(F + extra_bits).
  // The exact value of raw / 2^(F + extra_bits). The document prints fixed-point values of F
  // bits with 10 places, exactly as long as F is 10 or less; other values go in as texts.
  void exact(XmlNode *node, int32_t name, int64_t raw, uint32_t extra_bits = 0) {
    if (extra_bits == 0 && scene_->frac_bits <= kDocumentPlaces && raw >= INT32_MIN &&
        raw <= INT32_MAX) {
      xml_add_attr_x(doc_, node, name, static_cast<int32_t>(raw));
      return;
    }
    char buffer[kOnvifTextSize];
    text(node, name, buffer, write_exact(buffer, raw, scene_->frac_bits + extra_bits));
  }
  void exacts(XmlNode *node, std::initializer_list<OnvifName> names,
              std::initializer_list<int64_t> raws, uint32_t extra_bits = 0) {
    const int64_t *raw = raws.begin();
    for (OnvifName name : names) exact(node, static_cast<int32_t>(name), *raw++, extra_bits);
  }
  void number(XmlNode *node, int32_t name, double value) {
    char buffer[kOnvifTextSize];
    text(node, name, buffer, write_double(buffer, value));
  }
  void integer(XmlNode *node, int32_t name, int32_t value) {
    xml_add_attr_i(doc_, node, name, value);
  }

  void frame(XmlNode *frame_node, uint32_t width, uint32_t height);

 private:
  void ptz(Children &frame, const char *utc_time);
  void object(Children &frame, const SceneObject *object);
  void shape(Children &appearance, const SceneObject *object);
  void colors(Children &appearance, const SceneObject *object);
  void classes(Children &appearance, const SceneObject *object);
  void points(XmlNode *polygon, OnvifName point, const SceneObject *object);
  void object_tree(Children &frame);

  const Scene *scene_;
  XmlDoc *doc_;
  GStringChunk *texts_;
  uint32_t flags_;
  double metres_per_second_;  // of one unit of the scene's velocity; 0: not known
};

void Writer::frame(XmlNode *frame_node, uint32_t width, uint32_t height) {
  char time[kOnvifTextSize];
  const size_t time_length = write_utc_time(time, scene_->time);
  text(frame_node, kOnUtcTime, time, time_length);
  const char *utc_time = g_string_chunk_insert_len(texts_, time, static_cast<gssize>(time_length));
  Children children(*this, frame_node);
  ptz(children, utc_time);
  if (width != 0) {
    // Pixels (origin top left, y down) to normalized coordinates (-1 to 1, y up).
    XmlNode *transformation = children.add(kOnTransformation);
    Children parts(*this, transformation);
    XmlNode *translate = parts.add(kOnTranslate);
    constant(translate, kOnX, "-1");
    constant(translate, kOnY, "1");
    XmlNode *scale = parts.add(kOnScale);
    number(scale, kOnX, 2.0 / width);
    number(scale, kOnY, -2.0 / height);
  }
  // Objects from the last to the first: read back in document order with the front-inserting
  // scene_add_object, they come out in the order of this scene.
  for (const SceneObject *o = scene_->last_object; o != nullptr; o = o->prev) object(children, o);
  object_tree(children);
}

void Writer::ptz(Children &frame, const char *utc_time) {
  const uint64_t valid = scene_->valid;
  const bool pan = has(valid, SCENE_PROP_PAN), tilt = has(valid, SCENE_PROP_TILT);
  const bool zoom = has(valid, SCENE_PROP_ZOOM);
  if (!pan && !tilt && !zoom) return;
  XmlNode *status = frame.add(kOnPTZStatus);
  // PanTilt needs both values: with one of them missing, the status says which it holds.
  if (pan != tilt)
    constant(status, kOnLsHolds, pan ? (zoom ? "pan zoom" : "pan") : (zoom ? "tilt zoom" : "tilt"));
  Children children(*this, status);
  Children position(*this, children.add(kOnPosition));
  if (pan || tilt) {
    XmlNode *pan_tilt = position.add(kOnPanTilt);
    exacts(pan_tilt, {kOnX, kOnY}, {pan ? scene_->pan : 0, tilt ? scene_->tilt : 0});
    constant(pan_tilt, kOnSpace, kPanTiltSpace);
  }
  if (zoom) {
    XmlNode *zoom_node = position.add(kOnZoom);
    exact(zoom_node, kOnX, scene_->zoom);
    constant(zoom_node, kOnSpace, kZoomSpace);
  }
  constant(children.add(kOnUtcTimeElement), XML_NODE_VALUE, utc_time);
}

void Writer::object(Children &frame, const SceneObject *object) {
  XmlNode *node = frame.add(kOnObject);
  integer(node, kOnObjectId, object->id);
  const uint64_t valid = object->valid;
  if (has(valid, SCENE_PROP_GROUP_ID)) integer(node, kOnLsGroupId, object->group_id);
  Children children(*this, node);
  const bool shaped = has(valid, SCENE_PROP_BOX) || has(valid, SCENE_PROP_POLYGON);
  const bool classes = has(valid, SCENE_PROP_CLASSES) && (flags_ & ONVIF_NO_CLASSES) == 0;
  if (shaped || has(valid, SCENE_PROP_COLOR) || classes) {
    Children appearance(*this, children.add(kOnAppearance));
    if (shaped) shape(appearance, object);
    // Also without entries: the property is present.
    if (has(valid, SCENE_PROP_COLOR)) colors(appearance, object);
    if (classes) this->classes(appearance, object);
  }
  if (has(valid, SCENE_PROP_VELOCITY)) {
    // ONVIF carries a speed only, in metres per second; the vector, in the scene's units, goes
    // into our extension, and the speed only when the caller says what a unit is in m/s.
    Children behaviour(*this, children.add(kOnBehaviour));
    Children extension(*this, behaviour.add(kOnExtension));
    const int64_t x = object->velocity.x, y = object->velocity.y;
    exacts(extension.add(kOnLsVelocity), {kOnX, kOnY}, {x, y});
    if (metres_per_second_ > 0) {
      const double step = std::ldexp(1.0, -static_cast<int>(scene_->frac_bits));
      number(
          behaviour.add(kOnSpeed), XML_NODE_VALUE,
          std::hypot(static_cast<double>(x), static_cast<double>(y)) * step * metres_per_second_);
    }
  }
}

void Writer::shape(Children &appearance, const SceneObject *object) {
  XmlNode *node = appearance.add(kOnShape);
  Children children(*this, node);
  // ONVIF requires a bounding box and a centre of gravity in every shape. An object with a
  // polygon and no box gets the polygon's bounds, marked as no box of the scene.
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  if (has(object->valid, SCENE_PROP_BOX)) {
    const SceneBox &b = object->box;
    left = b.x;
    top = b.y;
    right = int64_t{b.x} + b.width;
    bottom = int64_t{b.y} + b.height;
  } else {
    constant(node, kOnLsBox, "false");
    for (int32_t i = 0; i < object->point_count; ++i) {
      const ScenePoint &p = object->points[i];
      left = i == 0 ? p.x : std::min<int64_t>(left, p.x);
      right = i == 0 ? p.x : std::max<int64_t>(right, p.x);
      top = i == 0 ? p.y : std::min<int64_t>(top, p.y);
      bottom = i == 0 ? p.y : std::max<int64_t>(bottom, p.y);
    }
  }
  exacts(children.add(kOnBoundingBox), {kOnLeft, kOnTop, kOnRight, kOnBottom},
         {left, top, right, bottom});
  // The centre, (left + right) / 2, takes one more fraction bit.
  exacts(children.add(kOnCenterOfGravity), {kOnX, kOnY}, {left + right, top + bottom}, 1);
  if (!has(object->valid, SCENE_PROP_POLYGON)) return;
  // A tt:Polygon has three points or more; fewer go into our extension.
  if (object->point_count >= 3) {
    points(children.add(kOnPolygon), kOnPoint, object);
  } else {
    points(Children(*this, children.add(kOnExtension)).add(kOnLsPolygon), kOnLsPoint, object);
  }
}

void Writer::points(XmlNode *polygon, OnvifName point, const SceneObject *object) {
  Children children(*this, polygon);
  for (int32_t i = 0; i < object->point_count; ++i) {
    exacts(children.add(point), {kOnX, kOnY}, {object->points[i].x, object->points[i].y});
  }
}

void Writer::colors(Children &appearance, const SceneObject *object) {
  Children clusters(*this, appearance.add(kOnColor));
  for (int32_t i = 0; i < object->color_count; ++i) {
    const SceneColor &c = object->colors[i];
    Children cluster(*this, clusters.add(kOnColorCluster));
    XmlNode *color = cluster.add(kOnColor);
    exacts(color, {kOnUpperX, kOnUpperY, kOnUpperZ}, {c.y, c.cb, c.cr});
    constant(color, kOnColorspace, kYCbCrColorspace);
    exact(cluster.add(kOnWeight), XML_NODE_VALUE, c.coverage);
    // The covariance holds the variances, the squares of the deviations, whose exact values
    // take twice the fraction bits; a square loses the sign, which our extension keeps.
    XmlNode *covariance = cluster.add(kOnCovariance);
    const int64_t y = c.y_dev, cb = c.cb_dev, cr = c.cr_dev;
    exacts(covariance, {kOnXX, kOnYY, kOnZZ}, {y * y, cb * cb, cr * cr}, scene_->frac_bits);
    constant(covariance, kOnColorspace, kYCbCrColorspace);
    if (y < 0 || cb < 0 || cr < 0)
      exacts(cluster.add(kOnLsDeviation), {kOnY, kOnCb, kOnCr}, {y, cb, cr});
  }
}

// The current form of ONVIF's classes, one tt:Type per candidate in array order, its text the
// type and its Likelihood the shortest text of the float.
void Writer::classes(Children &appearance, const SceneObject *object) {
  Children types(*this, appearance.add(kOnClass));
  for (int32_t i = 0; i < object->class_count; ++i) {
    const SceneClass &c = object->classes[i];
    XmlNode *type = types.add(kOnType);
    text(type, XML_NODE_VALUE, c.type, ::strnlen(c.type, sizeof c.type));
    char likelihood[kOnvifTextSize];
    text(type, kOnLikelihood, likelihood, write_float(likelihood, c.likelihood));
  }
}

void Writer::object_tree(Children &frame) {
  // The tree lists splits, then merges, then deletes; each kind from the last event to the
  // first. Where that is not the scene's order, ls:order gives each element's place counted
  // from the scene's last event.
  bool any = false;
  for (const SceneEvent *e = scene_->first_event; e != nullptr; e = e->next) {
    any = any || expressible(e);
  }
  if (!any) return;
  XmlNode *tree = frame.add(kOnObjectTree);
  Children elements(*this, tree);
  std::vector<int32_t> order;
  for (SceneEventAction action : {SCENE_ACTION_SPLIT, SCENE_ACTION_MERGE, SCENE_ACTION_DELETE}) {
    // Places count the events written: those left out have none.
    int32_t place = 0;
    for (const SceneEvent *e = scene_->last_event; e != nullptr; e = e->prev) {
      if (!expressible(e)) continue;
      const int32_t here = place++;
      if (e->action != action) continue;
      order.push_back(here);
      const bool id = has(e->valid, SCENE_PROP_EVENT_ID);
      if (action == SCENE_ACTION_DELETE) {
        XmlNode *node = elements.add(kOnDelete);
        if (id) integer(node, kOnObjectId, e->object_id);
        continue;
      }
      // A split goes from the event's object to its parts, a merge from its parts to it.
      Children ids(*this, elements.add(action == SCENE_ACTION_SPLIT ? kOnSplit : kOnMerge));
      auto add_self = [&](OnvifName side) {
        XmlNode *node = ids.add(side);
        if (id) integer(node, kOnObjectId, e->object_id);
      };
      auto add_parts = [&](OnvifName side) {
        for (int32_t i = 0; i < e->part_count; ++i)
          integer(ids.add(side), kOnObjectId, e->part_ids[i]);
      };
      if (action == SCENE_ACTION_SPLIT) {
        add_self(kOnFrom);
        add_parts(kOnTo);
      } else {
        add_parts(kOnFrom);
        add_self(kOnTo);
      }
    }
  }
  bool in_order = true;
  for (size_t i = 0; i < order.size(); ++i)
    in_order = in_order && order[i] == static_cast<int32_t>(i);
  if (in_order) return;
  std::string list;
  for (int32_t place : order) {
    if (!list.empty()) list += ' ';
    list += std::to_string(place);
  }
  text(tree, kOnLsOrder, list.c_str(), list.size());
}

bool events_expressible(const Scene *scene) {
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    if (!expressible(e)) return false;
  }
  return true;
}

int32_t serialize(const Scene *scene, char *buffer, uint32_t size, uint32_t image_width,
                  uint32_t image_height, uint32_t flags, double metres_per_second) {
  if (scene == nullptr || scene->frac_bits > 31 || !has(scene->valid, SCENE_PROP_TIME) ||
      (image_width == 0) != (image_height == 0) || (size != 0 && buffer == nullptr) ||
      !(metres_per_second >= 0 && std::isfinite(metres_per_second))) {
    return -1;
  }
  if ((flags & ONVIF_SKIP_INEXPRESSIBLE) == 0 && !events_expressible(scene)) return -1;
  const XmlDocOwner doc(xml_create(onvif_names, kOnNameCount, scene->frac_bits, kDocumentPlaces));
  if (doc == nullptr) return -1;
  XmlDoc *d = doc.get();
  Writer writer(scene, d, flags, metres_per_second);
  XmlNode *root = xml_add_root(d, kOnMetadataStream);
  xml_add_attr_s(d, root, kOnXmlnsTt, kOnvifNamespace);
  xml_add_attr_s(d, root, kOnXmlnsLs, kLibsceneOnvifNamespace);
  XmlNode *analytics = xml_add_child(d, root, kOnVideoAnalytics);
  writer.frame(xml_add_child(d, analytics, kOnFrame), image_width, image_height);
  if (xml_error(d) != 0) return -1;
  return libscene::detail::print_document(d, buffer, size, libscene::detail::XmlCut::kExactPrefix);
}

}  // namespace

extern "C" int32_t onvif_serialize(const Scene *scene, char *buffer, uint32_t size,
                                   uint32_t image_width, uint32_t image_height,
                                   uint32_t flags) noexcept {
  try {
    return serialize(scene, buffer, size, image_width, image_height, flags, 0);
  } catch (...) {  // memory for the event order
    return -1;
  }
}

extern "C" int32_t onvif_serialize_speed(const Scene *scene, char *buffer, uint32_t size,
                                         uint32_t image_width, uint32_t image_height,
                                         uint32_t flags, double metres_per_second) noexcept {
  try {
    return serialize(scene, buffer, size, image_width, image_height, flags, metres_per_second);
  } catch (...) {
    return -1;
  }
}
