// The scene serializer: builds the scene XML document with the XML writer, prints it, drops it.
#include <cstdint>
#include <initializer_list>
#include <memory>

#include "libscene/scene.h"
#include "libscene/xml.h"
#include "scene/handles.hh"
#include "scene/scene_bits.hh"
#include "scene_xml/scene_xml_names.hh"
#include "scene_xml/scene_xml_numbers.hh"

using namespace libscene::detail;

namespace {

// The namespace of the format: a fixed name of our own, written on every root and never read.
constexpr const char kSceneNamespace[] = "urn:libscene:scene:1";
constexpr const char kSchemaInstanceNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char kSchemaLocation[] = "vanu.xsd";

constexpr bool has(uint64_t valid, ScenePropId id) { return (valid & prop_bit(id)) != 0; }

// Fixed-point attributes in the order given; 16-bit values are widened with their sign.
void add_fixed(XmlDoc *doc, XmlNode *node, std::initializer_list<SceneXmlName> names,
               std::initializer_list<int32_t> values) {
  const int32_t *value = values.begin();
  for (SceneXmlName name : names) xml_add_attr_x(doc, node, static_cast<int32_t>(name), *value++);
}

// The writer puts each child in front of its siblings, so children are added in the reverse of
// their document order: under an object the colour entries from the last, then velocity, polygon
// and box; points from the last; parts from the first identifier, which so stands last.
void add_event(XmlDoc *doc, XmlNode *frame, const SceneEvent *event) {
  // An action without element is refused by the writer (-1 is no index below the name count),
  // and so is everything below the missing node; the document then fails as a whole.
  const uint32_t element =
      event->action < kXmlActionCount ? static_cast<uint32_t>(scene_xml_action_elements[event->action])
                                      : UINT32_MAX;
  XmlNode *node = xml_add_child(doc, frame, element);
  if (has(event->valid, SCENE_PROP_EVENT_ID)) xml_add_attr_i(doc, node, kXmlId, event->object_id);
  if (!has(event->valid, SCENE_PROP_EVENT_PARTS)) return;
  for (int32_t i = 0; i < event->part_count; ++i) {
    xml_add_attr_i(doc, xml_add_child(doc, node, kXmlPart), kXmlId, event->part_ids[i]);
  }
}

void add_object(XmlDoc *doc, XmlNode *frame, const SceneObject *object) {
  XmlNode *node = xml_add_child(doc, frame, kXmlObject);
  xml_add_attr_i(doc, node, kXmlId, object->id);
  const uint64_t valid = object->valid;
  if (has(valid, SCENE_PROP_GROUP_ID)) xml_add_attr_i(doc, node, kXmlGroupId, object->group_id);
  if (has(valid, SCENE_PROP_COLOR)) {
    for (int32_t i = object->color_count - 1; i >= 0; --i) {
      const SceneColor &c = object->colors[i];
      add_fixed(doc, xml_add_child(doc, node, kXmlColor),
                {kXmlY, kXmlCb, kXmlCr, kXmlYDev, kXmlCbDev, kXmlCrDev, kXmlCoverage},
                {c.y, c.cb, c.cr, c.y_dev, c.cb_dev, c.cr_dev, c.coverage});
    }
  }
  if (has(valid, SCENE_PROP_VELOCITY)) {
    add_fixed(doc, xml_add_child(doc, node, kXmlVelocity), {kXmlX, kXmlY},
              {object->velocity.x, object->velocity.y});
  }
  if (has(valid, SCENE_PROP_POLYGON)) {
    // Written also without points: the property is present.
    XmlNode *polygon = xml_add_child(doc, node, kXmlPolygon);
    for (int32_t i = object->point_count - 1; i >= 0; --i) {
      const ScenePoint &p = object->points[i];
      add_fixed(doc, xml_add_child(doc, polygon, kXmlPoint), {kXmlX, kXmlY}, {p.x, p.y});
    }
  }
  if (has(valid, SCENE_PROP_BOX)) {
    const SceneBox &b = object->box;
    add_fixed(doc, xml_add_child(doc, node, kXmlBox), {kXmlX, kXmlY, kXmlWidth, kXmlHeight},
              {b.x, b.y, b.width, b.height});
  }
}

}  // namespace

extern "C" int32_t scene_serialize(const Scene *scene, char *buffer, uint32_t size,
                                   uint32_t precision) noexcept {
  if (scene == nullptr) return -1;
  const XmlDocOwner doc(xml_create(scene_xml_names, kXmlNameCount, scene->frac_bits, precision));
  if (doc == nullptr) return -1;
  XmlDoc *d = doc.get();

  XmlNode *root = xml_add_root(d, kXmlScene);
  xml_add_attr_s(d, root, kXmlXmlns, kSceneNamespace);
  xml_add_attr_s(d, root, kXmlXmlnsXsi, kSchemaInstanceNamespace);
  xml_add_attr_s(d, root, kXmlSchemaLocation, kSchemaLocation);

  XmlNode *frame = xml_add_child(d, root, kXmlFrame);
  // The writer borrows the text, so it lives until the document has been printed.
  char time_text[32];
  if (has(scene->valid, SCENE_PROP_TIME)) {
    write_xml_unsigned(time_text, scene->time);
    xml_add_attr_s(d, frame, kXmlTime, time_text);
  }
  if (has(scene->valid, SCENE_PROP_PAN)) xml_add_attr_x(d, frame, kXmlPan, scene->pan);
  if (has(scene->valid, SCENE_PROP_TILT)) xml_add_attr_x(d, frame, kXmlTilt, scene->tilt);
  if (has(scene->valid, SCENE_PROP_ZOOM)) xml_add_attr_x(d, frame, kXmlZoom, scene->zoom);

  for (const SceneEvent *event = scene->first_event; event != nullptr; event = event->next) {
    add_event(d, frame, event);
  }
  for (const SceneObject *object = scene->first_object; object != nullptr; object = object->next) {
    add_object(d, frame, object);
  }

  if (xml_error(d) != 0) return -1;
  return xml_serialize(d, buffer, size);
}
