/* The public API used from plain C99: build, walk, copy and release scenes, move them through
 * the area, scene XML, the ONVIF form and a ring, and build a document with the XML writer. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libscene/onvif.h>
#include <libscene/ring.h>
#include <libscene/scene.h>
#include <libscene/xml.h>

static int checks, failures;

#define CHECK(cond)                                                            \
  do {                                                                         \
    ++checks;                                                                  \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

static Scene *build_scene(void) {
  Scene *scene = scene_create(8);
  uint64_t time = 1234567890123ULL;
  int32_t pan = 384; /* 1.5 */
  const ScenePoint polygon[3] = {{0, 0}, {256, 0}, {0, 256}};
  const SceneColor color = {100, 20, -20, 1, 2, 3, 50};
  const SceneBox box = {10, 20, 30, 40};
  const int32_t parts[2] = {1, 2};
  int32_t id;
  SceneEvent *event;

  scene_set_prop(scene, SCENE_PROP_TIME, &time, 1);
  scene_set_prop(scene, SCENE_PROP_PAN, &pan, 1);
  for (id = 1; id <= 3; ++id) {
    SceneObject *object = scene_add_object(scene, id);
    scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
    scene_set_obj_prop(object, SCENE_PROP_POLYGON, polygon, 3);
    scene_set_obj_prop(object, SCENE_PROP_COLOR, &color, 1);
  }
  event = scene_add_event(scene, SCENE_ACTION_SPLIT);
  id = 3;
  scene_set_evt_prop(event, SCENE_PROP_EVENT_ID, &id, 1);
  scene_set_evt_prop(event, SCENE_PROP_EVENT_PARTS, parts, 2);
  return scene;
}

static void walk_scene(const Scene *scene) {
  const uint64_t *time = NULL;
  const SceneObject *object;
  const SceneEvent *event;
  int32_t expected_id = 3;

  CHECK(scene_get_prop(scene, SCENE_PROP_TIME, &time) == 1 && *time == 1234567890123ULL);
  CHECK(scene_get_object_num(scene) == 3);
  for (object = scene_next_object(scene, NULL); object != NULL;
       object = scene_next_object(scene, object)) {
    const ScenePoint *points = NULL;
    const SceneBox *box = NULL;
    CHECK(scene_get_object_id(object) == expected_id--);
    CHECK(scene_get_obj_prop(object, SCENE_PROP_POLYGON, &points) == 3 && points[1].x == 256);
    CHECK(scene_get_obj_prop(object, SCENE_PROP_BOX, &box) == 4 && box->height == 40);
    CHECK(scene_get_obj_prop(object, SCENE_PROP_VELOCITY, &box) == -1);
  }
  CHECK(expected_id == 0);
  event = scene_next_event(scene, NULL);
  CHECK(event != NULL && scene_get_event_action(event) == SCENE_ACTION_SPLIT);
  CHECK(event != NULL && scene_evt_contains_obj_id(event, 2) == 1);
  CHECK(event != NULL && scene_evt_contains_obj_id(event, 4) == 0);
}

/* The scene into an area and back, with both readers. */
static void through_area(const Scene *scene) {
  const uint32_t size = scene_get_size(scene);
  unsigned char *area = malloc(size);
  Scene *back;
  CHECK(size > 0 && area != NULL);
  if (area == NULL) return;
  CHECK(scene_copy_to_area(scene, area, 1, 1, 0) == 0);
  CHECK(scene_area_length(area, size) > 0 && scene_area_length(area, size) < (int64_t)size);
  back = scene_copy_from_area_sized(area, size);
  CHECK(back != NULL);
  if (back != NULL) walk_scene(back);
  scene_unref(back);
  back = scene_copy_from_area(area);
  CHECK(back != NULL);
  if (back != NULL) walk_scene(back);
  scene_unref(back);
  CHECK(scene_copy_from_area_sized(area, 39) == NULL);
  free(area);
}

/* The scene as scene XML and back. */
static void through_xml(const Scene *scene) {
  char text[2048];
  const int32_t length = scene_serialize(scene, text, sizeof text, 4);
  Scene *back;
  CHECK(length > 0 && length < (int32_t)sizeof text);
  CHECK(scene_serialize(scene, NULL, 0, 4) == length);
  back = scene_deserialize(text, 8);
  CHECK(back != NULL);
  if (back != NULL) walk_scene(back);
  scene_unref(back);
}

/* Candidates set and read from C, and the filter on the best one. */
static void classes(void) {
  Scene *scene = scene_create(8);
  SceneObject *person = scene_add_object(scene, 1);
  SceneObject *car = scene_add_object(scene, 2);
  SceneClass candidates[2] = {{"Human", 0.92f}, {"Animal", 0.05f}};
  const SceneClass *out = NULL;
  const uint64_t time = 1;
  scene_set_prop(scene, SCENE_PROP_TIME, &time, 1);
  CHECK(scene_set_obj_prop(person, SCENE_PROP_CLASSES, candidates, 2) == 0);
  strcpy(candidates[0].type, "Vehicle");
  CHECK(scene_set_obj_prop(car, SCENE_PROP_CLASSES, candidates, 1) == 0);
  CHECK(scene_get_obj_prop(person, SCENE_PROP_CLASSES, &out) == 2 && out != NULL &&
        strcmp(out[1].type, "Animal") == 0);
  candidates[0].likelihood = 1.5f;
  CHECK(scene_set_obj_prop(car, SCENE_PROP_CLASSES, candidates, 1) == -1);
  CHECK(scene_next_object_of_class(scene, NULL, "Human", 0.9f) == person);
  CHECK(scene_next_object_of_class(scene, person, "Human", 0.9f) == NULL);
  CHECK(scene_next_object_of_class(scene, NULL, "Vehicle", 0.95f) == NULL);
  {
    char text[1024];
    const int32_t with = scene_serialize(scene, text, sizeof text, 2);
    Scene *back = scene_deserialize(text, 8);
    CHECK(with > 0 && strstr(text, "<class type=\"Human\" likelihood=\"0.92\"/>") != NULL);
    CHECK(back != NULL && scene_next_object_of_class(back, NULL, "Human", 0.92f) != NULL);
    scene_unref(back);
    CHECK(scene_serialize_flags(scene, text, sizeof text, 2, SCENE_XML_NO_CLASSES) < with &&
          strstr(text, "<class") == NULL);
  }
  {
    /* The area carries them only when asked. */
    unsigned char area[1024];
    Scene *back;
    CHECK(scene_get_size(scene) <= sizeof area);
    CHECK(scene_copy_to_area_flags(scene, area, SCENE_AREA_CLASSES) == 0);
    back = scene_copy_from_area_sized(area, sizeof area);
    CHECK(back != NULL && scene_next_object_of_class(back, NULL, "Vehicle", 0.9f) != NULL);
    scene_unref(back);
    CHECK(scene_copy_to_area(scene, area, 0, 0, 0) == 0);
    back = scene_copy_from_area_sized(area, sizeof area);
    CHECK(back != NULL && scene_next_object_of_class(back, NULL, "Vehicle", 0.0f) == NULL);
    scene_unref(back);
  }
  scene_unref(scene);
}

/* A small document from the XML writer, printed and read back through its getters. */
static void xml_writer(void) {
  static const char *const names[] = {"frame", "id", "x", "label"};
  char text[128];
  XmlDoc *doc = xml_create(names, 4, 8, 2);
  XmlNode *root = xml_add_root(doc, 0);
  CHECK(xml_add_attr_i(doc, root, 1, -7) == 0);
  CHECK(xml_add_attr_x(doc, root, 2, 384) == 0);
  CHECK(xml_add_attr_s(doc, root, 3, "a<b") == 0);
  CHECK(xml_error(doc) == 0);
  CHECK(xml_serialize(doc, text, sizeof text) > 0);
  CHECK(strcmp(text, "<?xml version=\"1.0\"?><frame id=\"-7\" x=\"1.5\" label=\"a&lt;b\"/>") == 0);
  CHECK(xml_get_attr_i(doc, root, 1) == -7 && xml_get_attr_x(doc, root, 2) == 384);
  CHECK(xml_get_attr_s(doc, xml_get_root(doc), 3) != NULL);
  CHECK(xml_get_attr_s(doc, root, 1) == NULL && xml_error(doc) == XML_ERROR_GET);
  xml_delete(doc);
}

/* A frame through a ring: published by one handle, read back by another. */
static void pass_through_ring(const Scene *scene) {
  char name[64];
  SceneRing *producer, *consumer;
  SceneRingStatus status;
  uint64_t cursor = 0, lost = 1;
  Scene *got;
  snprintf(name, sizeof name, "/libscene-c-api-%ld", (long)rand());
  producer = scene_ring_create(name, 4, 4096, 0);
  consumer = scene_ring_open(name);
  CHECK(producer != NULL && consumer != NULL);
  CHECK(scene_ring_publish(producer, scene, 1, 1, 0) == 0);
  CHECK(scene_ring_wait(consumer, 0, 0) == 1);
  got = scene_ring_read_next(consumer, &cursor, &lost);
  CHECK(got != NULL && cursor == 1 && lost == 0);
  if (got != NULL) {
    walk_scene(got);
    scene_unref(got);
  }
  CHECK(scene_ring_status(consumer, &status) == 0 && status.frames == 1 && status.slot_count == 4);
  scene_ring_close(consumer);
  scene_ring_close(producer);
  CHECK(scene_ring_unlink(name) == 0);
}

int main(void) {
  Scene *scene = build_scene();
  Scene *copy;
  CHECK(scene != NULL);
  walk_scene(scene);
  pass_through_ring(scene);
  /* The library that runs is the one these headers describe. */
  CHECK(strcmp(scene_version(), SCENE_VERSION_STRING) == 0);
  CHECK(SCENE_VERSION_NUMBER ==
        SCENE_VERSION_MAJOR * 10000 + SCENE_VERSION_MINOR * 100 + SCENE_VERSION_PATCH);
  through_area(scene);
  through_xml(scene);
  xml_writer();
  classes();

  copy = scene_copy(scene);
  CHECK(copy != NULL && copy != scene);
  scene_unref(scene); /* the copy shares nothing with its source */
  walk_scene(copy);

  {
    /* Out as ONVIF, in the pixels of a 640x480 image, and back. */
    char text[4096];
    const int32_t length = onvif_serialize(copy, text, sizeof text, 640, 480, 0);
    OnvifError error = {0, NULL};
    OnvifReader *reader;
    Scene *back = NULL;
    CHECK(length > 0 && length < (int32_t)sizeof text);
    reader = onvif_reader_create(text, (size_t)length, 8, 640, 480, &error);
    CHECK(reader != NULL && onvif_reader_next(reader, &back, &error) == 1);
    if (back != NULL) walk_scene(back);
    CHECK(onvif_reader_next(reader, &back, &error) == 0);
    onvif_reader_free(reader);
    scene_unref(back);
  }

  CHECK(scene_ref(copy) == copy);
  scene_unref(copy);
  scene_unref(copy);

  printf("c_api: %d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
