// The scene serializer: prints the scene XML document straight from the scene's records, with
// the text writer and the pieces of the exported XML writer, so the text is the one that writer
// gives for the same document, byte for byte and for every buffer size. No tree is built: the
// cost per object stays the same however many objects there are.
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "libscene/scene.h"
#include "platform/fixmath/fixmath.hh"
#include "scene/scene_bits.hh"
#include "scene_xml/scene_xml_names.hh"
#include "scene_xml/scene_xml_numbers.hh"
#include "xml/xml_output.hh"

using namespace libscene::detail;

namespace {

// The namespace of the format: a fixed name of our own, written on every root and never read.
constexpr std::string_view kSceneNamespace = "urn:libscene:scene:1";
constexpr std::string_view kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";
constexpr std::string_view kSchemaLocation = "vanu.xsd";

constexpr bool has(uint64_t valid, ScenePropId id) { return (valid & prop_bit(id)) != 0; }

// The names with their lengths, so that printing one costs no strlen.
constexpr auto kNames = [] {
  std::array<std::string_view, kXmlNameCount> names;
  for (uint32_t i = 0; i < kXmlNameCount; ++i) names[i] = scene_xml_names[i];
  return names;
}();

constexpr std::string_view name(uint32_t index) { return kNames[index]; }

// The document's pieces for one scene. Document order: objects from the last of the list to
// the first, then events likewise; under an object box, polygon, velocity, the colour entries
// from the first and the classes from the first; points from the first; parts from the last
// identifier.
class SceneWriter {
 public:
  SceneWriter(XmlOutput &out, uint32_t frac_bits, uint32_t precision, bool classes) noexcept
      : out_(out), frac_bits_(frac_bits), precision_(precision), classes_(classes) {}

  void scene(const Scene *scene) noexcept {
    out_.put(kXmlHeader);
    out_.open_tag(name(kXmlScene));
    string(kXmlXmlns, kSceneNamespace);
    string(kXmlXmlnsXsi, kSchemaInstanceNamespace);
    string(kXmlSchemaLocation, kSchemaLocation);
    out_.end_tag();
    out_.open_tag(name(kXmlFrame));
    if (has(scene->valid, SCENE_PROP_TIME)) {
      out_.attribute(name(kXmlTime), [time = scene->time](XmlOutput &o) {
        o.put_number([time](char *at) { return write_decimal(at, time); });
      });
    }
    if (has(scene->valid, SCENE_PROP_PAN)) fixed(kXmlPan, scene->pan);
    if (has(scene->valid, SCENE_PROP_TILT)) fixed(kXmlTilt, scene->tilt);
    if (has(scene->valid, SCENE_PROP_ZOOM)) fixed(kXmlZoom, scene->zoom);
    if (scene->last_object == nullptr && scene->last_event == nullptr) {
      out_.end_empty_tag();
    } else {
      out_.end_tag();
      for (const SceneObject *o = scene->last_object; o != nullptr; o = o->prev) object(o);
      for (const SceneEvent *e = scene->last_event; e != nullptr; e = e->prev) event(e);
      out_.close_tag(name(kXmlFrame));
    }
    out_.close_tag(name(kXmlScene));
  }

 private:
  void integer(SceneXmlName attr, int32_t value) noexcept {
    out_.attribute(name(attr), [value](XmlOutput &o) {
      o.put_number([value](char *at) { return fx_itoa(at, value); });
    });
  }

  void fixed(SceneXmlName attr, int32_t value) noexcept {
    out_.attribute(name(attr), [this, value](XmlOutput &o) {
      o.put_number([this, value](char *at) { return fx_xtoa(at, value, frac_bits_, precision_); });
    });
  }

  void string(SceneXmlName attr, std::string_view value) noexcept {
    out_.attribute(name(attr), [value](XmlOutput &o) { o.put(value); });
  }

  // An element whose attributes are fixed-point values, without children.
  template <size_t N>
  void fixed_element(SceneXmlName element, const SceneXmlName (&attrs)[N],
                     const int32_t (&values)[N]) noexcept {
    out_.open_tag(name(element));
    for (size_t i = 0; i < N; ++i) fixed(attrs[i], values[i]);
    out_.end_empty_tag();
  }

  void object(const SceneObject *object) noexcept {
    const uint64_t valid = object->valid;
    const bool box = has(valid, SCENE_PROP_BOX), polygon = has(valid, SCENE_PROP_POLYGON),
               velocity = has(valid, SCENE_PROP_VELOCITY);
    const int32_t colors = has(valid, SCENE_PROP_COLOR) ? object->color_count : 0;
    const int32_t classes = has(valid, SCENE_PROP_CLASSES) ? object->class_count : 0;
    const bool others = box || polygon || velocity || colors > 0;
    // Without classes, an object that holds nothing else would be an object without children,
    // which readers refuse: it is left out.
    if (!classes_ && !others && classes > 0) return;
    out_.open_tag(name(kXmlObject));
    integer(kXmlId, object->id);
    if (has(valid, SCENE_PROP_GROUP_ID)) integer(kXmlGroupId, object->group_id);
    if (!others && classes <= 0) return out_.end_empty_tag();
    out_.end_tag();
    if (box) {
      const SceneBox &b = object->box;
      fixed_element(kXmlBox, {kXmlX, kXmlY, kXmlWidth, kXmlHeight}, {b.x, b.y, b.width, b.height});
    }
    if (polygon) {
      // Written also without points: the property is present.
      out_.open_tag(name(kXmlPolygon));
      if (object->point_count <= 0) {
        out_.end_empty_tag();
      } else {
        out_.end_tag();
        for (int32_t i = 0; i < object->point_count; ++i) {
          const ScenePoint &p = object->points[i];
          fixed_element(kXmlPoint, {kXmlX, kXmlY}, {p.x, p.y});
        }
        out_.close_tag(name(kXmlPolygon));
      }
    }
    if (velocity)
      fixed_element(kXmlVelocity, {kXmlX, kXmlY}, {object->velocity.x, object->velocity.y});
    for (int32_t i = 0; i < colors; ++i) {
      const SceneColor &c = object->colors[i];
      fixed_element(kXmlColor,
                    {kXmlY, kXmlCb, kXmlCr, kXmlYDev, kXmlCbDev, kXmlCrDev, kXmlCoverage},
                    {c.y, c.cb, c.cr, c.y_dev, c.cb_dev, c.cr_dev, c.coverage});
    }
    if (classes_) {
      for (int32_t i = 0; i < classes; ++i) candidate(object->classes[i]);
    }
    out_.close_tag(name(kXmlObject));
  }

  // The type is escaped; a stored one ends within its field, and the length is bounded by the
  // field all the same.
  void candidate(const SceneClass &c) noexcept {
    const std::string_view type(c.type, strnlen(c.type, SCENE_CLASS_TYPE_MAX));
    out_.open_tag(name(kXmlClass));
    out_.attribute(name(kXmlType), [type](XmlOutput &o) { o.put_escaped(type); });
    out_.attribute(name(kXmlLikelihood), [likelihood = c.likelihood](XmlOutput &o) {
      o.put_number([likelihood](char *at) { return write_xml_likelihood(at, likelihood); });
    });
    out_.end_empty_tag();
  }

  // The action has its element: scene_serialize refuses the scene before any byte otherwise.
  void event(const SceneEvent *event) noexcept {
    const std::string_view element =
        name(static_cast<uint32_t>(scene_xml_action_elements[event->action]));
    const int32_t parts = has(event->valid, SCENE_PROP_EVENT_PARTS) ? event->part_count : 0;
    out_.open_tag(element);
    if (has(event->valid, SCENE_PROP_EVENT_ID)) integer(kXmlId, event->object_id);
    if (parts <= 0) return out_.end_empty_tag();
    out_.end_tag();
    for (int32_t i = parts - 1; i >= 0; --i) {
      out_.open_tag(name(kXmlPart));
      integer(kXmlId, event->part_ids[i]);
      out_.end_empty_tag();
    }
    out_.close_tag(element);
  }

  XmlOutput &out_;
  const uint32_t frac_bits_;
  const uint32_t precision_;
  const bool classes_;
};

// An event whose action has no element cannot be written.
bool all_actions_named(const Scene *scene) noexcept {
  for (const SceneEvent *e = scene->first_event; e != nullptr; e = e->next) {
    if (e->action >= kXmlActionCount) return false;
  }
  return true;
}

}  // namespace

extern "C" int32_t scene_serialize_flags(const Scene *scene, char *buffer, uint32_t size,
                                         uint32_t precision, uint32_t flags) noexcept {
  if (scene == nullptr || scene->frac_bits > kFxMaxFracBits || precision > kFxMaxPrecision ||
      (buffer == nullptr && size != 0) || (flags & ~uint32_t{SCENE_XML_NO_CLASSES}) != 0 ||
      !all_actions_named(scene)) {
    errno = EINVAL;
    return -1;
  }
  XmlOutput out(buffer, size, XmlCut::kExactPrefix);
  SceneWriter(out, scene->frac_bits, precision, (flags & SCENE_XML_NO_CLASSES) == 0).scene(scene);
  return out.finish();
}

extern "C" int32_t scene_serialize(const Scene *scene, char *buffer, uint32_t size,
                                   uint32_t precision) noexcept {
  return scene_serialize_flags(scene, buffer, size, precision, 0);
}
