/* A producer: builds the scene of one frame and hands it on in both forms, as scene XML text
 * and as a scene area, each written to a file here (a camera would send the text or put the
 * area in shared memory).
 *
 *   producer FRAME.xml FRAME.area
 */
#include <libscene/scene.h>

#include <stdio.h>
#include <stdlib.h>

enum {
  FRAC_BITS = 8
}; /* fixed-point values hold 8 fraction bits: 1.5 is 384 */

static int16_t fx(double real) { return (int16_t)(real * (1 << FRAC_BITS)); }

static int write_file(const char *path, const void *bytes, size_t size) {
  FILE *file = fopen(path, "wb");
  int ok = file != NULL && fwrite(bytes, 1, size, file) == size;
  if (file != NULL && fclose(file) != 0) ok = 0;
  if (!ok) fprintf(stderr, "producer: cannot write %s\n", path);
  return ok;
}

/* Two people walking; one of them was split off object 3 in this frame. */
static Scene *build_frame(void) {
  Scene *scene = scene_create(FRAC_BITS);
  const uint64_t time = 1718035200040u;
  const int32_t pan = fx(-32.5), zoom = fx(2);
  int i;
  if (scene == NULL) return NULL;
  scene_set_prop(scene, SCENE_PROP_TIME, &time, 1);
  scene_set_prop(scene, SCENE_PROP_PAN, &pan, 1);
  scene_set_prop(scene, SCENE_PROP_ZOOM, &zoom, 1);

  for (i = 0; i < 2; ++i) {
    const double left = 10 + 40 * i;
    SceneObject *object = scene_add_object(scene, i + 1);
    const int32_t group = 7;
    const SceneBox box = {fx(left), fx(20), fx(12.5), fx(40)};
    const ScenePoint outline[3] = {
        {fx(left), fx(60)}, {fx(left + 6.25), fx(20)}, {fx(left + 12.5), fx(60)}};
    const SceneVelocity velocity = {fx(1.25) * (i == 0 ? 1 : -1), 0};
    const SceneColor coat = {fx(80), fx(-4), fx(12), fx(6), fx(1.5), fx(2), fx(0.75)};
    if (object == NULL) continue;
    scene_set_obj_prop(object, SCENE_PROP_GROUP_ID, &group, 1);
    scene_set_obj_prop(object, SCENE_PROP_BOX, &box, 4);
    scene_set_obj_prop(object, SCENE_PROP_POLYGON, outline, 3);
    scene_set_obj_prop(object, SCENE_PROP_VELOCITY, &velocity, 2);
    scene_set_obj_prop(object, SCENE_PROP_COLOR, &coat, 1);
  }

  {
    SceneEvent *split = scene_add_event(scene, SCENE_ACTION_SPLIT);
    const int32_t source = 3, parts[2] = {1, 2};
    scene_set_evt_prop(split, SCENE_PROP_EVENT_ID, &source, 1);
    scene_set_evt_prop(split, SCENE_PROP_EVENT_PARTS, parts, 2);
  }
  return scene;
}

int main(int argc, char **argv) {
  Scene *scene;
  int32_t length;
  uint32_t size;
  char *text;
  unsigned char *area;
  int ok;

  if (argc != 3) {
    fprintf(stderr, "usage: producer FRAME.xml FRAME.area\n");
    return 2;
  }
  scene = build_frame();
  if (scene == NULL) return 1;

  /* Measure the text first, then print it with room for its NUL. */
  length = scene_serialize(scene, NULL, 0, 8);
  text = length >= 0 ? malloc((size_t)length + 1) : NULL;
  ok = text != NULL && scene_serialize(scene, text, (uint32_t)length + 1, 8) == length &&
       write_file(argv[1], text, (size_t)length);

  /* scene_get_size is enough for the area with any flags; the written area is shorter, and
   * scene_area_length tells exactly how long. */
  size = scene_get_size(scene);
  area = size > 0 ? malloc(size) : NULL;
  ok = ok && area != NULL && scene_copy_to_area(scene, area, 1, 1, 1) == 0 &&
       write_file(argv[2], area, (size_t)scene_area_length(area, size));

  free(area);
  free(text);
  scene_unref(scene);
  if (ok) printf("producer: wrote %s (%d bytes) and %s\n", argv[1], (int)length, argv[2]);
  return ok ? 0 : 1;
}
