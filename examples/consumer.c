/* A consumer: reads the scene of one frame from a file, scene XML or a scene area, and walks
 * its objects and events.
 *
 *   consumer FRAME.xml|FRAME.area
 */
#include <libscene/scene.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

enum {
  FRAC_BITS = 8
}; /* what the producer uses; XML does not carry it */

/* The number a fixed-point value stands for. An area may carry any fraction bits. */
static double real(const Scene *scene, int32_t fixed) {
  return ldexp((double)fixed, scene->frac_bits > 1000 ? -1000 : -(int)scene->frac_bits);
}

static unsigned char *read_file(const char *path, size_t *size) {
  FILE *file = fopen(path, "rb");
  unsigned char *bytes = NULL;
  long end;
  if (file == NULL) return NULL;
  if (fseek(file, 0, SEEK_END) == 0 && (end = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
    bytes = malloc((size_t)end + 1);
    if (bytes != NULL && fread(bytes, 1, (size_t)end, file) == (size_t)end) {
      bytes[end] = '\0'; /* the XML reader takes a NUL-terminated text */
      *size = (size_t)end;
    } else {
      free(bytes);
      bytes = NULL;
    }
  }
  fclose(file);
  return bytes;
}

static void show(const Scene *scene) {
  const SceneObject *object = NULL;
  const SceneEvent *event = NULL;
  const uint64_t *time;
  if (scene_get_prop(scene, SCENE_PROP_TIME, &time) == 1) {
    printf("frame at %llu: %d objects, %d events\n", (unsigned long long)*time,
           (int)scene_get_object_num(scene), (int)scene_get_event_num(scene));
  }
  while ((object = scene_next_object(scene, object)) != NULL) {
    const SceneBox *box;
    const SceneVelocity *velocity;
    const SceneColor *colors;
    printf("  object %d", (int)scene_get_object_id(object));
    if (scene_get_obj_prop(object, SCENE_PROP_BOX, &box) == 4) {
      printf("  box %g,%g %gx%g", real(scene, box->x), real(scene, box->y), real(scene, box->width),
             real(scene, box->height));
    }
    if (scene_get_obj_prop(object, SCENE_PROP_VELOCITY, &velocity) == 2) {
      printf("  moving %g,%g", real(scene, velocity->x), real(scene, velocity->y));
    }
    if (scene_get_obj_prop(object, SCENE_PROP_COLOR, &colors) > 0) {
      printf("  luma %g", real(scene, colors[0].y));
    }
    printf("\n");
  }
  while ((event = scene_next_event(scene, event)) != NULL) {
    static const char *const names[] = {"deleted", "split", "merged"};
    const int32_t *id, *parts;
    const int32_t action = scene_get_event_action(event);
    int32_t count, i;
    if (scene_get_evt_prop(event, SCENE_PROP_EVENT_ID, &id) != 1) continue;
    printf("  object %d %s", (int)*id, action >= 0 && action < 3 ? names[action] : "(?)");
    count = scene_get_evt_prop(event, SCENE_PROP_EVENT_PARTS, &parts);
    for (i = 0; i < count; ++i) printf("%s%d", i == 0 ? " with " : ", ", (int)parts[i]);
    printf("\n");
  }
}

int main(int argc, char **argv) {
  size_t size = 0;
  unsigned char *bytes;
  Scene *scene = NULL;

  if (argc != 2) {
    fprintf(stderr, "usage: consumer FRAME.xml|FRAME.area\n");
    return 2;
  }
  bytes = read_file(argv[1], &size);
  if (bytes == NULL) {
    fprintf(stderr, "consumer: cannot read %s\n", argv[1]);
    return 1;
  }
  if (size > 0 && bytes[0] == '<') {
    scene = scene_deserialize((const char *)bytes, FRAC_BITS); /* lines on stderr if bad */
  } else if (scene_area_length(bytes, size) == (int64_t)size) {
    /* The file's bytes are a private copy that nobody writes, so the check and the read may be
     * two calls; memory another process still writes takes scene_copy_from_area_sized. The whole
     * file must be one area. */
    scene = scene_copy_from_area(bytes);
  }
  free(bytes);
  if (scene == NULL) {
    fprintf(stderr, "consumer: %s holds no scene\n", argv[1]);
    return 1;
  }
  show(scene);
  scene_unref(scene);
  return 0;
}
